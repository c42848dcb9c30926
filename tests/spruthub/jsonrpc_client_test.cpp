/*
 * Tests the JSON-RPC client of the hub, from the text of its messages to its TLS checks, mostly
 * over local sockets. A HubPeer process plays a scenario: the simulator holds whole conversations
 * through a WebSocket library, while the raw peer sends exact bytes, broken ones included. A test
 * points a client at the peer's port, opens it with SprutHubSession, and compares the answer or
 * the exact failure text. What the client wrote is then read from the peer's log, which is
 * complete only once the connection has ended, so the client is closed before that.
 */
#include "vorn_agent/spruthub/jsonrpc_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/spruthub/hub_peer.h"
#include "tests/support/failure_text.h"
#include "vorn_agent/core/failure.h"
#include "vorn_agent/core/platform.h"

namespace vorn::spruthub {
namespace {

using testpeer::HubPeer;
using testpeer::kRawPeer;

// Two digits make one byte: "8a80" gives 0x8a and 0x80. A single digit left at the end is ignored.
std::vector<unsigned char> bytes_of_hex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// One frame the client wrote, decoded by the test itself.
struct ClientFrame {
  // The final-frame bit and the opcode: 0x81 is a whole text message, 0x82 a binary one, 0x88 a
  // close and 0x8a a pong.
  unsigned char first = 0;
  // The top bit says that the payload is masked and the other seven are the length code, so 0xfe
  // means masked with code 126.
  unsigned char second = 0;
  std::size_t length_bytes = 0;  // 0, 2 or 8 extra length bytes
  // The real payload length, after any extra length bytes were read, not the seven-bit code.
  std::uint64_t length = 0;
  // The four masking bytes as sent, or empty for a frame without a mask.
  std::vector<unsigned char> key;
  std::string payload;  // unmasked
};

// Walks the bytes frame by frame: header, extra length, key, payload. A masked text of four bytes
// takes 2 + 4 + 4 = 10 bytes, and the next frame starts right after. If the bytes end inside a
// payload, the frame is still returned, with a payload shorter than its length.
std::vector<ClientFrame> decode_client_frames(const std::vector<unsigned char>& wire) {
  std::vector<ClientFrame> frames;
  std::size_t at = 0;
  while (at + 2 <= wire.size()) {
    ClientFrame frame;
    frame.first = wire[at];
    frame.second = wire[at + 1];
    at += 2;
    frame.length = frame.second & 0x7f;
    if (frame.length >= 126) {
      frame.length_bytes = frame.length == 126 ? 2 : 8;
      // The code was only a sign of how many bytes follow, so the length starts again from 0 and
      // is built with the highest byte first: 0x01 0x00 gives 256.
      frame.length = 0;
      for (std::size_t i = 0; i < frame.length_bytes; ++i)
        frame.length = (frame.length << 8) | wire[at++];
    }
    if ((frame.second & 0x80) != 0) {
      frame.key.assign(wire.begin() + static_cast<long>(at),
                       wire.begin() + static_cast<long>(at + 4));
      at += 4;
    }
    for (std::uint64_t i = 0; i < frame.length && at < wire.size(); ++i, ++at) {
      // The key repeats every four bytes. A mask of 0 leaves the byte as it is, so frames without
      // a key go through the same loop.
      const unsigned char mask = frame.key.empty() ? 0 : frame.key[i % 4];
      frame.payload += static_cast<char>(wire[at] ^ mask);
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

// By default the peer closes after its frames, so a client that waits for more sees the connection
// end. With "hold" it stays open, and the client has to be the one to finish.
Json raw_scenario(const Json& handshake, const Json& frames = Json::array(),
                  const char* after = "close") {
  return Json{{"handshake", handshake}, {"frames", frames}, {"after", after}};
}

TEST(SprutHubJsonRpcState, ConstructionMakesAFreshUuidAndStartsIdsAtOne) {
  SprutHubJsonRpc first("hub.local");
  SprutHubJsonRpc second("hub.local", 0, 2.5, true);
  // The fixed 4 is the version of a random UUID and the 8, 9, a or b its variant, so an id of any
  // other kind fails although it has the right length.
  const std::regex uuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(first.cid(), uuid4)) << first.cid();
  EXPECT_TRUE(std::regex_match(second.cid(), uuid4)) << second.cid();
  EXPECT_NE(first.cid(), second.cid());
  // Constructing a client opens no connection: hub.local is never looked up here and connected()
  // is false.
  EXPECT_EQ(first.next_id(), 1);
  EXPECT_EQ(first.port(), 7777);
  EXPECT_EQ(first.timeout(), 8.0);
  EXPECT_FALSE(first.secure());
  EXPECT_FALSE(first.connected());
  EXPECT_EQ(second.port(), 7777);  // 0 means the default
  EXPECT_EQ(second.timeout(), 2.5);
  EXPECT_TRUE(second.secure());
}

TEST(SprutHubJsonRpcEnvelope, MessagesNestThePayloadUnderDomainAndName) {
  SprutHubJsonRpc client("hub.local");
  // The cid is new for each client, so the expected texts have to be put together around it.
  const std::string cid = client.cid();
  struct Case {
    const char* method;
    Json payload;
    const char* token;
    std::string expected;
  } cases[] = {
      {"room.list", Json::object(), "",
       R"({"id":1,"cid":")" + cid + R"(","params":{"room":{"list":{}}}})"},
      {"accessory.list", Json{{"expand", "services,characteristics"}}, "tok-123456",
       R"({"id":1,"cid":")" + cid +
           R"(","params":{"accessory":{"list":{"expand":"services,characteristics"}}},"token":"tok-123456"})"},
      {"account.answer", Json{{"data", "Дом ü"}}, "",
       R"({"id":1,"cid":")" + cid + R"(","params":{"account":{"answer":{"data":"Дом ü"}}}})"},
      // Only the first full stop splits.
      {"a.b.c", Json::array(), "", R"({"id":1,"cid":")" + cid + R"(","params":{"a":{"b.c":[]}}})"},
  };
  for (const Case& c : cases) {
    // The comparison is on the dumped text, so the order of members counts, and so does that
    // Cyrillic letters are not escaped. With an empty token the member is left out rather than
    // sent empty.
    EXPECT_EQ(json::dump(client.message(c.method, c.payload, 1, c.token)), c.expected) << c.method;
  }
  // A name without a full stop cannot be split into domain and name. It is refused while the
  // message is built, before anything could be sent, and with a data error rather than a link
  // error.
  try {
    (void)client.message("roomlist", Json::object(), 1, "");
    ADD_FAILURE() << "no failure";
  } catch (const SprutHubDataError& e) {
    EXPECT_STREQ(e.what(), "Unsupported SprutHub method: roomlist");
  }
}

TEST(SprutHubJsonRpcEnvelope, UnwrapTakesTheNestedValueOrGivesTheResultBack) {
  // For room.list the value wanted is result.room.list. If that member exists it is returned even
  // when null; if any step of the way is missing or not an object, the whole result comes back,
  // and an answer without a result gives null.
  struct Case {
    const char* name;
    Json answer;
    Json expected;
  } cases[] = {
      {"nested list", Json::parse(R"({"id":1,"result":{"room":{"list":[{"id":1}]}}})"),
       Json::parse(R"([{"id":1}])")},
      {"nested null", Json::parse(R"({"id":1,"result":{"room":{"list":null}}})"), Json()},
      {"other members", Json::parse(R"({"id":1,"result":{"rooms":[1]}})"),
       Json::parse(R"({"rooms":[1]})")},
      {"domain not an object", Json::parse(R"({"id":1,"result":{"room":[1]}})"),
       Json::parse(R"({"room":[1]})")},
      {"list result", Json::parse(R"({"id":1,"result":[1,2]})"), Json::parse("[1,2]")},
      {"string result", Json::parse(R"({"id":1,"result":"x"})"), "x"},
      {"no result", Json::parse(R"({"id":1})"), Json()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SprutHubJsonRpc::unwrap_result("room.list", c.answer), c.expected) << c.name;
  }
}

TEST(SprutHubJsonRpcConversation, HandshakeAndRequestsReachAWebSocketLibrary) {
  // Each inner list is what the hub does for one request, so the two requests below use up the two
  // steps in order.
  HubPeer hub(Json::parse(R"({"steps": [
      [{"reply": {"result": {"room": {"list": [{"id": 1, "name": "Кухня"}]}}}}],
      [{"reply": {"result": {"accessory": {"list": []}}}}]]})"));
  SprutHubJsonRpc client("127.0.0.1", hub.port(), 5.0);
  {
    // The session connects when constructed and closes at the end of its block. The block is there
    // so that the connection is over before connected() and the log are checked.
    SprutHubSession session(client);
    EXPECT_EQ(client.request("room.list"), Json::parse(R"([{"id":1,"name":"Кухня"}])"));
    EXPECT_EQ(client.request("accessory.list", Json{{"expand", "services,characteristics"}},
                             "secret-token-1"),
              Json::array());
  }
  EXPECT_FALSE(client.connected());
  // The peer writes its log in another process, so the test waits for the closing entry instead of
  // reading at once. Four entries are the least: the handshake, two messages and the close.
  const std::vector<Json> log = hub.wait_for("event", "closed");
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0]["path"], "/spruthub");
  EXPECT_EQ(log[0]["subprotocol"], "json-rpc");
  const std::string authority = "127.0.0.1:" + std::to_string(hub.port());
  std::vector<std::string> names;
  for (const Json& header : log[0]["headers"]) names.push_back(header[0]);
  // Names and order are both compared, and the checks by index below rely on that order: 0 is
  // Host, 3 the key and 6 the Origin.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                             "Sec-WebSocket-Version", "Sec-WebSocket-Protocol",
                                             "Origin"}));
  EXPECT_EQ(log[0]["headers"][0][1], authority);
  // A WebSocket key is 16 random bytes in Base64, which makes 24 characters with the padding.
  EXPECT_EQ(log[0]["headers"][3][1].get<std::string>().size(), 24u);
  EXPECT_EQ(log[0]["headers"][6][1], "http://" + authority);
  const std::string cid = client.cid();
  EXPECT_EQ(log[1]["text"], R"({"id":1,"cid":")" + cid + R"(","params":{"room":{"list":{}}}})");
  EXPECT_EQ(
      log[2]["text"],
      R"({"id":2,"cid":")" + cid +
          R"(","params":{"accessory":{"list":{"expand":"services,characteristics"}}},"token":"secret-token-1"})");
  // A close frame without payload arrives as "no status" (1005).
  EXPECT_EQ(log.back()["event"], "closed");
  EXPECT_EQ(log.back()["code"], 1005);
  // The two requests used ids 1 and 2.
  EXPECT_EQ(client.next_id(), 3);
}

TEST(SprutHubJsonRpcConversation, OtherMessagesBeforeTheAnswerAreSkippedAndPingsAnswered) {
  // None of the messages before the last may be taken for the answer: the ids differ or are
  // missing, one is a list, one is binary. The text "1" does not match the number 1, but 1.0 does,
  // as the JSON library compares numbers by value.
  HubPeer hub(Json::parse(R"({"steps": [[
      {"ping": "are you there"},
      {"send": {"id": 99, "result": "other"}},
      {"send": {"event": "no id"}},
      {"send": [1, 2, 3]},
      {"send": {"id": "1", "result": "id as text"}},
      {"binary_hex": "7b7d"},
      {"fragmented": ["{\"id\":", "77, \"result\": ", "\"for someone else\"}"]},
      {"ping": ""},
      {"send": {"id": 1.0, "result": {"room": {"list": ["awaited"]}}}}]]})"));
  SprutHubJsonRpc client("127.0.0.1", hub.port(), 5.0);
  SprutHubSession session(client);
  EXPECT_EQ(client.request("room.list"), Json::parse(R"(["awaited"])"));
  std::vector<Json> pongs;
  for (const Json& entry : hub.log()) {
    if (entry["event"] == "pong") pongs.push_back(entry["payload"]);
  }
  // A pong carries back the payload of its ping, and the empty ping is answered as well.
  EXPECT_EQ(pongs, (std::vector<Json>{"are you there", ""}));
}

TEST(SprutHubJsonRpcConversation, ErrorAnswersFailWithCodeAndDetail) {
  // A missing code is shown as null. An empty message makes the client show the whole error object
  // instead, and an error that is not an object is shown as its text or its JSON.
  struct Case {
    Json error;
    const char* expected;
  } cases[] = {
      {Json::parse(R"({"code": -32601, "message": "Method not found"})"),
       "SprutHub API error -32601: Method not found"},
      {Json::parse(R"({"message": "no code"})"), "SprutHub API error null: no code"},
      {Json::parse(R"({"code": "E1", "message": ""})"),
       R"(SprutHub API error E1: {"code":"E1","message":""})"},
      {"plain text failure", "SprutHub API error null: plain text failure"},
      {Json::parse("[1]"), "SprutHub API error null: [1]"},
  };
  Json steps = Json::array();
  // One step per case, in the same order, so the request in round i of the loop below gets error
  // i.
  for (const Case& c : cases) steps.push_back(Json::array({Json{{"reply", {{"error", c.error}}}}}));
  // Empty errors do not count: the result is returned.
  steps.push_back(Json::array({Json{{"reply", {{"error", Json::object()}, {"result", 5}}}}}));
  steps.push_back(Json::array({Json{{"reply", {{"error", nullptr}, {"result", 6}}}}}));
  HubPeer hub(Json{{"steps", steps}});
  SprutHubJsonRpc client("127.0.0.1", hub.port(), 5.0);
  SprutHubSession session(client);
  // One session serves all the requests: an error answer ends the request, not the connection, so
  // the next one still gets its own reply.
  for (const Case& c : cases) {
    EXPECT_EQ(vorn::testing::failure_text([&] { client.request("room.list"); }), c.expected);
  }
  EXPECT_EQ(client.request("room.list"), 5);
  EXPECT_EQ(client.request("room.list"), 6);
}

TEST(SprutHubJsonRpcConversation, HubEndingTheConversationFailsCleanly) {
  // A close frame and a connection that just ends give different texts. The JSON case holds the
  // JSON library's own wording, with column 11 where "oops" begins, so a change of that library
  // may change the text.
  struct Case {
    const char* name;
    Json step;
    const char* expected;
  } cases[] = {
      {"close frame", Json::parse(R"([{"close": 1000}])"), "SprutHub WebSocket закрыл соединение."},
      {"cut connection", Json::parse(R"([{"drop": true}])"),
       "SprutHub WebSocket оборвал соединение."},
      {"not JSON", Json::parse(R"([{"text": "{\"id\": 1, oops"}])"),
       "SprutHub sent invalid JSON: [json.exception.parse_error.101] parse error at line 1, "
       "column 11: syntax error while parsing object key - invalid literal"},
  };
  for (const Case& c : cases) {
    // Each case spoils its connection, so each gets a new hub and client.
    HubPeer hub(Json{{"steps", Json::array({c.step})}});
    SprutHubJsonRpc client("127.0.0.1", hub.port(), 5.0);
    SprutHubSession session(client);
    EXPECT_EQ(vorn::testing::failure_text([&] { client.request("room.list"); }), c.expected)
        << c.name;
  }
}

TEST(SprutHubJsonRpcConversation, SessionClosesWhenTheConversationThrows) {
  HubPeer hub(Json::parse(R"({"steps": [[{"reply": {"error": {"code": 1, "message": "x"}}}]]})"));
  SprutHubJsonRpc client("127.0.0.1", hub.port(), 5.0);
  // The error leaves through the session's destructor, which closes the client on the way. The
  // code 1005 in the log shows that a real close frame was sent and the connection was not simply
  // dropped.
  EXPECT_THROW(
      {
        SprutHubSession session(client);
        client.request("room.list");
      },
      SprutHubLinkError);
  EXPECT_FALSE(client.connected());
  const std::vector<Json> log = hub.wait_for("event", "closed");
  EXPECT_EQ(log.back()["code"], 1005);
}

TEST(SprutHubJsonRpcConversation, RefusalAndSilenceAreLinkFailures) {
  std::uint16_t port = 0;
  {
    // This hub is started just to learn a port and is gone at the end of the block, so nothing
    // listens there and the connection is refused.
    HubPeer gone(Json::object());
    port = gone.port();
  }
  SprutHubJsonRpc client("127.0.0.1", port, 5.0);
  EXPECT_EQ(vorn::testing::failure_text([&] { client.connect(); }),
            "SprutHub WebSocket 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  EXPECT_FALSE(client.connected());
  // A hub that never answers: the read gives up after the client's time-out.
  HubPeer silent(Json::parse(R"({"then": [{"hold": true}]})"));
  // The hub holds the connection open and says nothing, so only the time-out can end the read; 0.3
  // s keeps the test short.
  SprutHubJsonRpc waiting("127.0.0.1", silent.port(), 0.3);
  SprutHubSession session(waiting);
  try {
    waiting.request("room.list");
    ADD_FAILURE() << "no failure";
  } catch (const SprutHubLinkError& e) {
    EXPECT_STREQ(e.what(), "SprutHub WebSocket: timed out");
  }
}

TEST(SprutHubJsonRpcFrames, ClientFramesCarryTheRightLengthCodeAndAFreshMask) {
  // The sizes lie on both sides of each change of form: 125 is the last to fit the code itself,
  // 126 the first with two extra bytes, 65535 the last of those and 65536 the first with eight.
  struct Case {
    std::size_t size;
    unsigned char code;
    std::size_t length_bytes;
  } cases[] = {{0, 0, 0}, {125, 125, 0}, {126, 126, 2}, {65535, 126, 2}, {65536, 127, 8}};
  HubPeer peer(raw_scenario("accept", Json::array(), "hold"), kRawPeer);
  SprutHubJsonRpc client("127.0.0.1", peer.port(), 5.0);
  client.connect();
  for (const Case& c : cases) client.send_frame(std::string(c.size, 'x'), 2);
  // The same text twice: with equal payloads, different keys show that the mask is made anew for
  // each frame.
  client.send_frame("same", 1);
  client.send_frame("same", 1);
  client.close();
  // Waits for the log entry of connection 0, which the peer writes when that connection ends;
  // without close() above it would not come.
  const std::vector<Json> log = peer.wait_for("connection", 0);
  ASSERT_EQ(log.size(), 1u);
  const std::vector<ClientFrame> frames =
      decode_client_frames(bytes_of_hex(log[0]["received_hex"]));
  // The three further frames are the two texts and the close.
  ASSERT_EQ(frames.size(), std::size(cases) + 3);
  std::set<std::vector<unsigned char>> keys;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].size);
    EXPECT_EQ(frames[i].first, 0x82);
    // The top bit must be set on each frame a client sends. For 126 bytes this expects 0x80 | 126,
    // which is 0xfe.
    EXPECT_EQ(frames[i].second, 0x80 | cases[i].code);
    EXPECT_EQ(frames[i].length_bytes, cases[i].length_bytes);
    EXPECT_EQ(frames[i].length, cases[i].size);
    EXPECT_EQ(frames[i].payload, std::string(cases[i].size, 'x'));
    keys.insert(frames[i].key);
  }
  const ClientFrame& text1 = frames[std::size(cases)];
  const ClientFrame& text2 = frames[std::size(cases) + 1];
  EXPECT_EQ(text1.first, 0x81);
  EXPECT_EQ(text1.payload, "same");
  EXPECT_EQ(text2.payload, "same");
  keys.insert(text1.key);
  keys.insert(text2.key);
  // A set keeps equal keys once, so its size falls short as soon as two of the seven frames shared
  // one.
  EXPECT_EQ(keys.size(), std::size(cases) + 2) << "a masking key was reused";
  // close() puts exactly 0x88, 0x80 and four mask bytes on the wire.
  const std::vector<unsigned char> wire = bytes_of_hex(log[0]["received_hex"]);
  ASSERT_GE(wire.size(), 6u);
  // Six bytes are the whole frame: two of header and four of mask, as there is no payload. A
  // status code would add two more.
  const std::vector<unsigned char> tail(wire.end() - 6, wire.end());
  EXPECT_EQ(tail[0], 0x88);
  EXPECT_EQ(tail[1], 0x80);
  EXPECT_EQ(frames.back().first, 0x88);
  EXPECT_EQ(frames.back().payload, "");
}

TEST(SprutHubJsonRpcFrames, HubFramesOfEveryLengthFormAndMaskedOnesAreRead) {
  // The binary frames go through each form of the length, with and without a mask, and are
  // skipped. So are the continuation without a message, the pong and the unknown opcode 3. A wrong
  // byte count in any of them would put the last frame out of step, and the answer would not be
  // found.
  HubPeer peer(raw_scenario("accept", Json::parse(R"([
      {"opcode": 2, "size": 125}, {"opcode": 2, "size": 126, "mask": true},
      {"opcode": 2, "size": 65535}, {"opcode": 2, "size": 65536, "mask": true},
      {"opcode": 0, "size": 3}, {"opcode": 10, "text": "pong"}, {"opcode": 3, "size": 1},
      {"opcode": 1, "text": "{\"id\":1,\"result\":{\"room\":{\"list\":[\"masked\"]}}}", "mask": true}
  ])")),
               kRawPeer);
  SprutHubJsonRpc client("127.0.0.1", peer.port(), 5.0);
  SprutHubSession session(client);
  EXPECT_EQ(client.request("room.list"), Json::parse(R"(["masked"])"));
}

// How reading a message fails when the hub sends `frames` after its
// handshake answer and then closes.
std::string failure_reading(const Json& frames) {
  // The failure comes from recv_json alone: no request is sent, so the peer's frames are all that
  // matters. The peer must outlive the call, since its end would cut the connection.
  HubPeer peer(raw_scenario("accept", frames), kRawPeer);
  SprutHubJsonRpc client("127.0.0.1", peer.port(), 5.0);
  SprutHubSession session(client);
  return vorn::testing::failure_text([&] { client.recv_json(); });
}

TEST(SprutHubJsonRpcFrames, BrokenFramesFailCleanly) {
  // In "810a7b226964223a" the header announces 10 bytes and 6 come. The length ending in
  // 010000000000 is 2 to the power of 40, or 1099511627776, and is refused on the header, as no
  // payload follows. The limit of 125 holds for pings, pongs and closes alike.
  struct Case {
    const char* name;
    Json frames;
    const char* expected;
  } cases[] = {
      {"cut in the middle", Json::parse(R"([{"raw_hex": "810a7b226964223a"}])"),
       "SprutHub WebSocket оборвал соединение."},
      {"cut in the length", Json::parse(R"([{"raw_hex": "817f0000"}])"),
       "SprutHub WebSocket оборвал соединение."},
      {"announced beyond the limit", Json::parse(R"([{"raw_hex": "817f0000010000000000"}])"),
       "SprutHub WebSocket: frame of 1099511627776 bytes exceeds the limit of 16777216"},
      {"not UTF-8", Json::parse(R"([{"opcode": 1, "hex": "22ff22"}])"),
       "SprutHub sent text that is not UTF-8: 'utf-8' codec can't decode byte 0xff in position 1: "
       "invalid start byte"},
      {"a ping of 126 bytes", Json::parse(R"([{"opcode": 9, "size": 126}])"),
       "SprutHub WebSocket: control frame of 126 bytes exceeds the limit of 125"},
      {"a ping of 1 MiB", Json::parse(R"([{"opcode": 9, "size": 1048576}])"),
       "SprutHub WebSocket: control frame of 1048576 bytes exceeds the limit of 125"},
      {"a long pong", Json::parse(R"([{"opcode": 10, "size": 200}])"),
       "SprutHub WebSocket: control frame of 200 bytes exceeds the limit of 125"},
      {"a long close", Json::parse(R"([{"opcode": 8, "size": 126}])"),
       "SprutHub WebSocket: control frame of 126 bytes exceeds the limit of 125"},
      {"a ping in fragments", Json::parse(R"([{"opcode": 9, "fin": false, "text": "x"}])"),
       "SprutHub WebSocket: a control frame came in fragments"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_reading(c.frames), c.expected) << c.name;
}

// The casts matter because char may be signed: a byte such as 0xd1 would otherwise be negative and
// index before the table.
std::string hex_of(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += kHex[static_cast<unsigned char>(c) >> 4];
    out += kHex[static_cast<unsigned char>(c) & 0x0f];
  }
  return out;
}

// The pongs among the frames the client wrote, by payload.
std::vector<std::string> pongs_sent(HubPeer& peer) {
  // The log entry comes when the connection ends, so callers must have closed their client first;
  // both do so by ending a block. If no entry comes in time the list is empty, which a test that
  // expects pongs reports as a difference.
  const std::vector<Json> log = peer.wait_for("connection", 0);
  std::vector<std::string> pongs;
  if (log.empty()) return pongs;
  for (const ClientFrame& frame : decode_client_frames(bytes_of_hex(log[0]["received_hex"]))) {
    // 0x8a is a pong in a single frame. The requests and the close frame the client also wrote are
    // passed over.
    if (frame.first == 0x8a) pongs.push_back(frame.payload);
  }
  return pongs;
}

// A message in several frames is read whole: a fragmented binary message and a
// stray continuation are skipped, control frames between fragments are
// handled at once, and the text is checked as UTF-8 on the whole (a fragment
// here ends inside the two bytes of "х").
TEST(SprutHubJsonRpcFragments, AFragmentedAnswerIsReadWholeAroundControlFrames) {
  const std::string answer = R"({"id":1,"result":{"room":{"list":["Кухня"]}}})";
  // The letter takes two bytes, so one past its start lies between them. A client that checked
  // each fragment for UTF-8 by itself would refuse the one that ends there.
  const std::size_t cut = answer.find("х") + 1;
  // The first four frames are one binary message with a ping inside it, and the fifth continues
  // nothing. The text message then comes in four parts, one of them empty and the last masked,
  // around a ping and a pong.
  const Json frames = Json::array({
      Json{{"opcode", 2}, {"fin", false}, {"size", 10}},
      Json{{"opcode", 9}, {"text", "inside binary"}},
      Json{{"opcode", 0}, {"fin", false}, {"size", 5}},
      Json{{"opcode", 0}, {"size", 3}},
      Json{{"opcode", 0}, {"size", 4}},  // no message open
      Json{{"opcode", 1}, {"fin", false}, {"hex", hex_of(answer.substr(0, 9))}},
      Json{{"opcode", 9}, {"text", "between"}},
      Json{{"opcode", 10}, {"text", "pong"}},
      Json{{"opcode", 0}, {"fin", false}, {"hex", hex_of(answer.substr(9, cut - 9))}},
      Json{{"opcode", 0}, {"fin", false}, {"text", ""}},
      Json{{"opcode", 0}, {"hex", hex_of(answer.substr(cut))}, {"mask", true}},
  });
  HubPeer peer(raw_scenario("accept", frames), kRawPeer);
  {
    SprutHubJsonRpc client("127.0.0.1", peer.port(), 5.0);
    SprutHubSession session(client);
    EXPECT_EQ(client.request("room.list"), Json::parse(R"(["Кухня"])"));
  }
  // Both pings are answered in order, though each came while a message was still open. The hub's
  // own pong gets no reply.
  EXPECT_EQ(pongs_sent(peer), (std::vector<std::string>{"inside binary", "between"}));
}

// A control frame the protocol does not allow fails the link unanswered: a
// hub's 1 MiB ping got a 1 MiB pong back, and a ping of 125 bytes, the
// longest allowed, is still answered.
TEST(SprutHubJsonRpcFrames, NothingIsEchoedForAControlFrameTooLong) {
  for (const std::size_t size : {std::size_t{125}, std::size_t{126}, std::size_t{1} << 20}) {
    HubPeer peer(raw_scenario("accept", Json::array({Json{{"opcode", 9}, {"size", size}}})),
                 kRawPeer);
    {
      SprutHubJsonRpc client("127.0.0.1", peer.port(), 5.0);
      SprutHubSession session(client);
      // The read fails for the ping of 125 bytes too, because after the pong the peer closes
      // without having sent a message. The pongs checked below are what tells the sizes apart.
      EXPECT_THROW(client.recv_json(), SprutHubLinkError) << size;
    }
    const std::vector<std::string> pongs = pongs_sent(peer);
    if (size <= 125) {
      EXPECT_EQ(pongs, std::vector<std::string>{std::string(size, 'a')}) << size;
    } else {
      EXPECT_TRUE(pongs.empty()) << size;
    }
  }
}

// A hub that answers nothing but pings, or continuations of no message, as
// fast as the link carries them, still meets the request's limit (2 s here,
// 60 s in the agent): no read ever waits, so the limit is checked on every
// frame. Before, a ping-only hub held a preview for as long as it liked.
TEST(SprutHubJsonRpcFrames, APingOrContinuationOnlyHubEndsAtTheRequestLimit) {
  for (const Json& frame :
       {Json{{"opcode", 9}, {"size", 125}}, Json{{"opcode", 0}, {"size", 4096}}}) {
    // The flood would last 20 s, so an end after 2 s cannot come from the peer stopping.
    const Json flood = {{"flood", frame}, {"seconds", 20}};
    HubPeer peer(raw_scenario("accept", Json::array({flood})), kRawPeer);
    // The 5 s are the time-out of a single read, which is not reached while bytes keep coming. The
    // last argument limits the whole request, and its 2 s appear in the failure text.
    SprutHubJsonRpc client("127.0.0.1", peer.port(), 5.0, false, std::chrono::seconds(2));
    SprutHubSession session(client);
    EXPECT_EQ(vorn::testing::failure_text([&] { (void)client.request("room.list"); }),
              "SprutHub WebSocket: no answer within 2 s")
        << frame.dump();
  }
}

TEST(SprutHubJsonRpcFragments, BrokenFragmentSequencesFailClearly) {
  constexpr const char* kInside =
      "SprutHub WebSocket: a new message began before the fragmented one ended";
  // A continuation announcing 16 MiB - 999 bytes after a first fragment of
  // 1000: refused on its header, before any of those bytes come.
  const std::string past_limit = "007f" + hex_of(std::string("\0\0\0\0\0\xff\xfc\x19", 8));
  // The limit counts for the message as a whole, text or binary, even though each frame alone
  // would pass. A close between fragments is an ordinary close, not a broken sequence, and JSON is
  // parsed after the parts are joined, so the column in the last case counts across both.
  struct Case {
    const char* name;
    Json frames;
    const char* expected;
  } cases[] = {
      {"text frame inside a text message",
       Json::parse(
           R"([{"opcode": 1, "fin": false, "text": "{\"id\":"}, {"opcode": 1, "text": "{}"}])"),
       kInside},
      {"binary frame inside a text message",
       Json::parse(R"([{"opcode": 1, "fin": false, "text": "{"}, {"opcode": 2, "size": 2}])"),
       kInside},
      {"text frame inside a binary message",
       Json::parse(R"([{"opcode": 2, "fin": false, "size": 2}, {"opcode": 1, "text": "{}"}])"),
       kInside},
      {"text fragments past the limit",
       Json::array(
           {Json{{"opcode", 1}, {"fin", false}, {"size", 1000}}, Json{{"raw_hex", past_limit}}}),
       "SprutHub WebSocket: message of 16777217 bytes exceeds the limit of 16777216"},
      {"binary fragments past the limit",
       Json::array(
           {Json{{"opcode", 2}, {"fin", false}, {"size", 1000}}, Json{{"raw_hex", past_limit}}}),
       "SprutHub WebSocket: message of 16777217 bytes exceeds the limit of 16777216"},
      {"cut after a fragment", Json::parse(R"([{"opcode": 1, "fin": false, "text": "{\"id\":1"}])"),
       "SprutHub WebSocket оборвал соединение."},
      {"close inside a message",
       Json::parse(R"([{"opcode": 1, "fin": false, "text": "{"}, {"opcode": 8, "text": ""}])"),
       "SprutHub WebSocket закрыл соединение."},
      {"fragments that are not JSON together",
       Json::parse(
           R"([{"opcode": 1, "fin": false, "text": "{\"id\":"}, {"opcode": 0, "text": "}"}])"),
       "SprutHub sent invalid JSON: [json.exception.parse_error.101] parse error at line 1, "
       "column 7: syntax error while parsing value - unexpected '}'; expected '[', '{', or a "
       "literal"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_reading(c.frames), c.expected) << c.name;
}

// The answers a conversation keeps may take kMaxConversationBuilt in memory
// together; messages that are not an answer are not kept and do not count.
// Each document here, a list of empty strings of 1.2 MiB, takes about 32 MiB.
TEST(SprutHubJsonRpcFrames, TheAnswersOfAConversationAreBoundedTogether) {
  std::string list = "[";
  for (std::size_t i = 0; i < 420000; ++i) list += i == 0 ? "\"\"" : ",\"\"";
  list += "]";
  // Builds an answer to the given id around the same long list, so messages differ only in whom
  // they answer.
  const auto message = [&](int id) {
    return Json{{"text", R"({"id":)" + std::to_string(id) + R"(,"result":)" + list + "}"}};
  };
  // The message for 99 comes first and is skipped. If it counted, it and the answer to 1 would
  // take about 64 MiB together and the first request would already fail the limit of 48; instead
  // the second answer is the one that goes over.
  HubPeer peer(raw_scenario("accept", Json::array({message(99), message(1), message(2)})),
               kRawPeer);
  SprutHubJsonRpc client("127.0.0.1", peer.port(), 5.0);
  SprutHubSession session(client);
  EXPECT_EQ(client.request("room.list").size(), 420000u);
  EXPECT_EQ(vorn::testing::failure_text([&] { client.request("accessory.list"); }),
            "SprutHub sent invalid JSON: [json.exception.parse_error.101] parse error: the JSON "
            "would take more than 48 MiB in memory");
}

TEST(SprutHubJsonRpcFrames, TooDeeplyNestedJsonIsRefused) {
  // The first 512 brackets stand at bytes 0 to 511 and are allowed, so the one at byte 512 is
  // refused.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  HubPeer peer(raw_scenario("accept", Json::array({Json{{"text", deep}}})), kRawPeer);
  SprutHubJsonRpc client("127.0.0.1", peer.port(), 5.0);
  SprutHubSession session(client);
  EXPECT_EQ(vorn::testing::failure_text([&] { client.recv_json(); }),
            "SprutHub sent JSON nested deeper than 512 levels at byte 512");
}

TEST(SprutHubJsonRpcHandshake, AnswersAreCheckedAsTheHubSendsThem) {
  // A missing accept header is tolerated and its letter case ignored, but a wrong value is
  // refused. The status "1010" begins with 101 and must still not pass for it.
  struct Case {
    const char* name;
    Json handshake;
    const char* after;
    const char* expected;  // empty: the handshake succeeds
  } cases[] = {
      {"right accept", "accept", "close", ""},
      {"accept in other letter case", "upper_accept", "close", ""},
      {"no accept header", "no_accept", "close", ""},
      {"wrong accept", "wrong_accept", "close",
       "SprutHub WebSocket ответил некорректным handshake."},
      {"closed before any byte", "none", "close", "SprutHub WebSocket не открылся: нет ответа"},
      {"refused", Json{{"status", "HTTP/1.1 403 Forbidden"}}, "close",
       "SprutHub WebSocket не открылся: HTTP/1.1 403 Forbidden"},
      {"101 without blanks", Json{{"status", "HTTP/1.1 1010"}}, "close",
       "SprutHub WebSocket не открылся: HTTP/1.1 1010"},
      // Reading stops past 32768 bytes although the hub neither ends the header
      // nor closes; without the cap this would wait for the time-out.
      {"endless header", Json{{"status", "HTTP/1.1 403 Forbidden"}, {"filler", 40000}}, "hold",
       "SprutHub WebSocket не открылся: HTTP/1.1 403 Forbidden"},
  };
  for (const Case& c : cases) {
    HubPeer peer(raw_scenario(c.handshake, Json::array(), c.after), kRawPeer);
    SprutHubJsonRpc client("127.0.0.1", peer.port(), 5.0);
    const std::string failure = vorn::testing::failure_text([&] { client.connect(); });
    // failure_text gives "(no failure)" when nothing was thrown, so an empty expectation is turned
    // into that text.
    EXPECT_EQ(failure, *c.expected ? c.expected : "(no failure)") << c.name;
    EXPECT_EQ(client.connected(), !*c.expected) << c.name;
    // Called after failed connects as well, where it must do nothing: the log then shows no bytes
    // after the handshake.
    client.close();
    // A failed connect sends no close frame; a successful one is closed with one.
    const std::vector<Json> log = peer.wait_for("connection", 0);
    ASSERT_EQ(log.size(), 1u) << c.name;
    // The log is in hex, so 12 characters are the six bytes of an empty close frame.
    EXPECT_EQ(log[0]["received_hex"].get<std::string>().size(), *c.expected ? 0u : 12u) << c.name;
  }
}

// Every truncated prefix of a recorded conversation (handshake answer, a ping,
// a message for someone else, an answer in three masked fragments with a ping
// between them) ends in a clean failure; the whole conversation succeeds.
TEST(SprutHubJsonRpcFrames, EveryTruncatedConversationFailsCleanly) {
  const Json frames = Json::parse(R"([
      {"opcode": 9, "text": "hi"},
      {"opcode": 1, "text": "{\"id\":42,\"result\":1}"},
      {"opcode": 1, "text": "{\"id\":1,\"result\":", "mask": true, "fin": false},
      {"opcode": 9, "text": "again"},
      {"opcode": 0, "text": "{\"room\":{\"list\":", "mask": true, "fin": false},
      {"opcode": 0, "text": "[\"done\"]}}}", "mask": true}
  ])");
  // With "prefixes" each new connection gets a longer cut of the same bytes. The loop counts its
  // connections in step with that, so prefix is the length of the current cut.
  HubPeer peer(Json{{"handshake", "accept"}, {"frames", frames}, {"prefixes", true}}, kRawPeer);
  // Handshake answer (129 bytes with the accept and protocol lines) plus the frames.
  std::size_t full = 0;
  for (std::size_t prefix = 0;; ++prefix) {
    SprutHubJsonRpc client("127.0.0.1", peer.port(), 3.0);
    try {
      // The session is made inside the try because its constructor connects, and a cut within the
      // handshake answer fails there already.
      SprutHubSession session(client);
      const Json result = client.request("room.list");
      EXPECT_EQ(result, Json::parse(R"(["done"])"));
      full = prefix;
      // The first success ends the loop, so each shorter cut has failed by then.
      break;
    } catch (const Failure&) {
      // The clean failure expected for every cut.
    }
    // Ends the test if no cut ever succeeds; the loop itself has no end.
    ASSERT_LT(prefix, 1000u) << "the conversation never completed";
  }
  // The handshake answer alone takes 129 bytes. A success at 150 or less would mean that an answer
  // was accepted before its frames had come.
  EXPECT_GT(full, 150u);
}

// The hub's certificate is made by the simulator for localhost, signed by a
// test CA. On Linux the CA is made here and trusted only through
// SSL_CERT_FILE. Under Wine it is the one in the system's store that
// tests/support/in-wine.sh --peers names in VORN_TEST_TRUSTED_CA (a program
// there can run no openssl, and has no SSL_CERT_FILE).
TEST(SprutHubJsonRpcTls, ConnectsWhenTheCertificateMatchesAndRefusesAnotherName) {
  testing::TempDir certs;
#if defined(_WIN32)
  // The CA has to be in the system's store before the program starts, so without the variable the
  // test is skipped rather than failed.
  const std::string ca = platform::env("VORN_TEST_TRUSTED_CA");
  if (ca.empty()) GTEST_SKIP() << "no CA the system trusts: set VORN_TEST_TRUSTED_CA";
#else
  const std::string ca = certs.path();
  // Makes a key and a self-signed CA certificate in the temporary folder. The simulator gets that
  // folder through --tls-ca, to sign its own certificate with the same CA.
  ASSERT_EQ(std::system(("sh -c \"cd '" + ca +
                         "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out "
                         "ca.pem -days 2 -subj /CN=vorn-test-ca -addext "
                         "basicConstraints=critical,CA:TRUE 2>/dev/null\"")
                            .c_str()),
            0);
  // This changes the environment of the whole test process, so it must come before the first TLS
  // connect, and it is taken back further down.
  ASSERT_EQ(::setenv("SSL_CERT_FILE", certs.file("ca.pem").c_str(), 1), 0);
#endif
  const Json scenario =
      Json::parse(R"({"then": [{"reply": {"result": {"room": {"list": ["tls"]}}}}]})");
  HubPeer hub(scenario, testpeer::kSimulator, {"--tls-names", "DNS:localhost", "--tls-ca", ca});
  {
    SprutHubJsonRpc client("localhost", hub.port(), 5.0, true);
    SprutHubSession session(client);
    EXPECT_EQ(client.request("room.list"), Json::parse(R"(["tls"])"));
  }
  // The same trusted certificate reached under an address it does not name.
  SprutHubJsonRpc other("127.0.0.1", hub.port(), 5.0, true);
  // rfind with position 0 can match at the start only, so this tests that the text begins with the
  // phrase, whatever detail follows.
  EXPECT_EQ(vorn::testing::failure_text([&] {
              other.connect();
            }).rfind("SprutHub TLS handshake failed: IP address mismatch", 0),
            0u);
  EXPECT_FALSE(other.connected());
  // Without the test CA the certificate is not trusted at all. The store of
  // a Windows program stays as it started: there a certificate for the
  // address from a CA in no store stands in for it.
#if defined(_WIN32)
  HubPeer stranger(scenario, testpeer::kSimulator, {"--tls-names", "DNS:localhost,IP:127.0.0.1"});
  const std::uint16_t untrusted_port = stranger.port();
#else
  ::unsetenv("SSL_CERT_FILE");
  // The same hub serves again: with the variable gone, its CA is unknown. Its certificate does not
  // name this address either, yet the missing issuer is the failure expected here.
  const std::uint16_t untrusted_port = hub.port();
#endif
  SprutHubJsonRpc untrusted("127.0.0.1", untrusted_port, 5.0, true);
  const std::string refused = vorn::testing::failure_text([&] { untrusted.connect(); });
  // Looks for the phrase anywhere in the text, and prints the whole text if it is not there.
  EXPECT_NE(refused.find("SprutHub TLS handshake failed: unable to get local issuer certificate"),
            std::string::npos)
      << refused;
}

}  // namespace
}  // namespace vorn::spruthub
