// The real program under load: many connections that stall, then thousands
// of mixed requests, after which its threads, descriptors and memory must be
// back where they were. Bounded in count and time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/http_client.h"

namespace vorn::testing {
namespace {

using Clock = std::chrono::steady_clock;

struct Resources {
  long threads = 0;
  long descriptors = 0;
  long resident_kib = 0;
};

long entries_in(const std::string& folder) {
  long n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

Resources resources_of(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  Resources r;
  r.threads = entries_in(proc + "/task");
  r.descriptors = entries_in(proc + "/fd");
  const std::string status = read_file(proc + "/status");
  const std::size_t at = status.find("VmRSS:");
  if (at != std::string::npos) r.resident_kib = std::atol(status.c_str() + at + 6);
  return r;
}

std::string resources_text(const Resources& r) {
  return std::to_string(r.threads) + " threads, " + std::to_string(r.descriptors) +
         " descriptors, " + std::to_string(r.resident_kib) + " KiB resident";
}

// Polls until `settled` holds for the agent's resources, at most `seconds`.
bool settles(pid_t pid, double seconds, const std::function<bool(const Resources&)>& settled) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!settled(resources_of(pid))) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

class AgentUnderLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(in_test_namespace()) << "run this test through tests/support/in-netns.sh";
    agent_ = std::make_unique<AgentProcess>(std::vector<std::string>{"--agent"});
    ASSERT_TRUE(wait_healthy(10)) << agent_->err();
  }

  std::unique_ptr<AgentProcess> agent_;
};

// 200 connections that send half a head and then nothing each hold a worker;
// /health is still answered at once, and once they are gone the workers end.
TEST_F(AgentUnderLoad, StalledConnectionsNeitherBlockHealthNorLeaveThreadsBehind) {
  const Resources idle = resources_of(agent_->pid());
  std::vector<std::unique_ptr<Connection>> stalled;
  for (int i = 0; i < 200; ++i) {
    stalled.push_back(std::make_unique<Connection>(kAgentPort));
    stalled.back()->send("POST /v1/start HTTP/1.1\r\nHost: 127.0.0.1:48731\r\nContent-");
  }
  ASSERT_TRUE(settles(agent_->pid(), 20, [&](const Resources& r) {
    return r.descriptors >= idle.descriptors + 200;
  })) << resources_text(resources_of(agent_->pid()));

  std::vector<double> waits;
  for (int i = 0; i < 200; ++i) {
    const auto start = Clock::now();
    const HttpAnswer answer = http_get(kAgentPort, "/health");
    waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    ASSERT_EQ(answer.status, 200) << answer.raw;
  }
  std::sort(waits.begin(), waits.end());
  std::printf("/health beside 200 stalled connections: median %.2f ms, p99 %.2f ms\n", waits[100],
              waits[197]);
  // Generous: a worker that waits for a stalled one takes the head time-out.
  EXPECT_LT(waits.back(), 10000.0);

  stalled.clear();
  EXPECT_TRUE(settles(agent_->pid(), 15,
                      [&](const Resources& r) {
                        return r.threads <= idle.threads + 2 &&
                               r.descriptors <= idle.descriptors + 2;
                      }))
      << "idle: " << resources_text(idle)
      << "; now: " << resources_text(resources_of(agent_->pid()));
}

// A burst of connections that all end at once, the last opened first: the
// workers that served them finish together and, beyond the idle ones kept,
// end, and seconds later the idle ones end too. Before each burst one body
// of 15 MiB, as the heap is given back when workers end. Whatever thread
// served which connection, the agent goes on answering; once the thread of
// serve() was among those that ended after a burst, and the agent with it
// (status 0, without a word), on Linux as under Wine.
TEST_F(AgentUnderLoad, OutlivesBurstsOfConnectionsThatEndTogether) {
  constexpr int kRounds = 3;
  constexpr int kBurst = 300;
  const std::string body = "{\"host\":\"" + std::string((std::size_t{15} << 20) - 12, 'a') + "\"}";
  const HeaderList page = {{"Host", "127.0.0.1:48731"}, {"Origin", "http://127.0.0.1:8000"},
                           {"Content-Type", "application/json"}};
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(http_post(kAgentPort, "/v1/audit", body, page, 60).status, 400);
    std::vector<std::unique_ptr<Connection>> burst;
    for (int i = 0; i < kBurst; ++i) {
      burst.push_back(std::make_unique<Connection>(kAgentPort));
      burst.back()->send("GET /health HTTP/1.1\r\nHost: 127.0");
    }
    // Taken in the order they came: once this one is answered, a worker
    // holds each of the burst (under Wine, where each thread takes some
    // milliseconds to start, after seconds).
    const auto start = Clock::now();
    ASSERT_EQ(exchange(kAgentPort, "GET /health HTTP/1.0\r\nHost: 127.0.0.1:48731\r\n\r\n", 60)
                  .status,
              200);
    std::printf("round %d: the burst held workers after %.1f s\n", round,
                std::chrono::duration<double>(Clock::now() - start).count());
    while (!burst.empty()) burst.pop_back();
    // The idle workers' time (2 s) and some.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    ASSERT_TRUE(agent_->running()) << "exit status " << agent_->wait_exit(0).value_or(-1) << "\n"
                                   << agent_->err();
    ASSERT_TRUE(health_answers());
  }
}

// One request of each kind the agent meets, and the status it must get.
struct Kind {
  const char* name;
  std::string request;
  int status;
  bool half_close = false;  // the client ends its side after the request
};

std::vector<Kind> request_kinds() {
  const std::string host = "Host: 127.0.0.1:48731\r\n";
  const std::string big(200 * 1024, ' ');
  return {
      {"health", "GET /health HTTP/1.0\r\n" + host + "\r\n", 200},
      {"status", "GET /v1/status HTTP/1.1\r\n" + host + "\r\n", 200},
      {"dashboard", "GET / HTTP/1.1\r\n" + host + "\r\n", 200},
      {"logo", "GET /logo.png HTTP/1.1\r\n" + host + "\r\n", 200},
      {"options", "OPTIONS /v1/audit HTTP/1.1\r\n" + host + "Origin: http://127.0.0.1:8000\r\n\r\n",
       200},
      {"start", request_text("POST", "/v1/start", {{"Host", "127.0.0.1:48731"}}, "{}"), 200},
      {"large body", request_text("POST", "/v1/start", {{"Host", "127.0.0.1:48731"}}, big + "{}"),
       200},
      {"bad json", request_text("POST", "/v1/start", {{"Host", "127.0.0.1:48731"}}, "{\"a\":"),
       400},
      {"no host", request_text("POST", "/v1/preflight", {{"Host", "127.0.0.1:48731"}}, "{}"), 400},
      {"unknown", request_text("POST", "/v1/nothing", {{"Host", "127.0.0.1:48731"}}, "{}"), 404},
      {"foreign host", "GET /health HTTP/1.1\r\nHost: example.invalid:48731\r\n\r\n", 403},
      {"put", "PUT /health HTTP/1.1\r\n" + host + "\r\n", 501},
      {"chunked",
       "POST /v1/start HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       501},
      {"bad line", "GET\r\n\r\n", 400},
      {"long header", "GET /health HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"body cut short",
       "POST /v1/start HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\n{\"a\":", 400, true},
  };
}

// Thousands of requests of every kind from 16 clients at once; afterwards the
// agent is back to its idle threads and descriptors, and its memory to within
// a few MiB of what it held before.
TEST_F(AgentUnderLoad, MixedRequestsLeaveNoThreadDescriptorOrMemoryBehind) {
  const std::vector<Kind> kinds = request_kinds();
  // One of each first, so that what is made once (the logo read, the log
  // candidates, the heap's arenas) is in the idle figures.
  for (const Kind& kind : kinds) {
    Connection connection(kAgentPort);
    connection.send(kind.request);
    if (kind.half_close) connection.shutdown_send();
    EXPECT_EQ(parse_answer(connection.read_to_eof(10)).status, kind.status) << kind.name;
  }
  ASSERT_TRUE(settles(agent_->pid(), 10, [](const Resources& r) { return r.threads <= 3; }));
  const Resources idle = resources_of(agent_->pid());

  constexpr int kClients = 16;
  constexpr int kPerClient = 625;  // 10,000 in all
  std::atomic<int> wrong{0};
  std::vector<std::string> first_wrong(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kPerClient; ++i) {
        const Kind& kind = kinds[(c * 7 + i) % kinds.size()];
        int status = -1;
        try {
          Connection connection(kAgentPort);
          connection.send(kind.request);
          if (kind.half_close) connection.shutdown_send();
          status = parse_answer(connection.read_to_eof(30)).status;
        } catch (const std::exception& e) {
          // A refusal before the whole request is sent may reset it.
          if (kind.status >= 400) continue;
          status = -1;
          if (first_wrong[c].empty()) first_wrong[c] = kind.name + std::string(": ") + e.what();
        }
        if (status != kind.status) {
          if (first_wrong[c].empty()) {
            first_wrong[c] = kind.name + std::string(": status ") + std::to_string(status);
          }
          ++wrong;
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  std::string report;
  for (const std::string& w : first_wrong) report += w.empty() ? "" : w + "; ";
  EXPECT_EQ(wrong.load(), 0) << report;

  const auto end = Clock::now();
  EXPECT_TRUE(settles(
      agent_->pid(), 10,
      [&](const Resources& r) {
        return r.threads <= idle.threads + 2 && r.descriptors <= idle.descriptors + 2 &&
               (!kResidentMemoryIsMeaningful || r.resident_kib <= idle.resident_kib + 5 * 1024);
      }))
      << "idle: " << resources_text(idle)
      << "; now: " << resources_text(resources_of(agent_->pid()));
  std::printf("before: %s; %.1f s after the last answer: %s\n", resources_text(idle).c_str(),
              std::chrono::duration<double>(Clock::now() - end).count(),
              resources_text(resources_of(agent_->pid())).c_str());
  EXPECT_EQ(http_get(kAgentPort, "/health").status, 200);
}

// A body of about `size` bytes: `open`, then `item` repeated with commas,
// then `close`.
std::string body_of(std::string_view open, std::string_view item, std::string_view close,
                    std::size_t size) {
  std::string text(open);
  text.reserve(size + item.size() + close.size() + 1);
  while (text.size() + item.size() + close.size() < size) {
    if (text.size() > open.size()) text += ',';
    text += item;
  }
  return text += close;
}

long status_kib(pid_t pid, std::string_view field) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find(std::string(field) + ":");
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + field.size() + 1);
}

// Hostile bodies of every shape the JSON reader meets, one of 15 MiB alone
// and 13 of 1.2 MiB at once (together inside the 16 MiB limit on bodies in
// flight): the agent's peak resident memory stays under 256 MiB above what it
// held before. Before, 13 bodies of empty strings at once took it to over
// 400 MiB (each built up to its 32 MiB), 13 of zeros to some 300 MiB. The
// peak is the kernel's own high-water mark, reset before each case.
TEST_F(AgentUnderLoad, HostileBodiesOfAnyShapeStayUnder256MiB) {
  if (!kResidentMemoryIsMeaningful) GTEST_SKIP() << "sanitizer build";
  constexpr std::size_t kAlone = std::size_t{15} << 20;
  constexpr std::size_t kEach = 1200 << 10;
  constexpr long kLimitKib = 256 * 1024;
  const struct {
    const char* shape;
    std::function<std::string(std::size_t)> body;
  } shapes[] = {
      {"nested a million deep", [](std::size_t) { return std::string(1000000, '['); }},
      {"a run of digits", [](std::size_t n) { return "[" + std::string(n - 2, '7') + "]"; }},
      {"one string", [](std::size_t n) { return "{\"pad\":\"" + std::string(n - 10, 'x') + "\"}"; }},
      {"a string that never closes",
       [](std::size_t n) { return "{\"pad\":\"" + std::string(n - 8, 'x'); }},
      {"zeros", [](std::size_t n) { return body_of("[", "0", "]", n); }},
      {"empty strings", [](std::size_t n) { return body_of("[", "\"\"", "]", n); }},
      {"empty objects", [](std::size_t n) { return body_of("[", "{}", "]", n); }},
      {"repeated members", [](std::size_t n) { return body_of("{", "\"a\":{}", "}", n); }},
  };
  // Each client sends all but the body's last byte, and once every client
  // has (or 2 s have passed: a body that waits its turn may not be taken in
  // yet) all send their last byte together, so that the agent reads the
  // bodies at the same moment.
  const auto post_all = [](const std::string& body, int clients) {
    const std::string request =
        request_text("POST", "/v1/start", {{"Host", "127.0.0.1:48731"}}, body);
    std::vector<int> statuses(clients, 0);
    std::mutex mutex;
    std::condition_variable all_sent;
    int sent = 0;
    std::vector<std::thread> senders;
    for (int i = 0; i < clients; ++i) {
      senders.emplace_back([&, i] {
        try {
          Connection connection(kAgentPort);
          connection.send(std::string_view(request).substr(0, request.size() - 1));
          {
            std::unique_lock lock(mutex);
            ++sent;
            all_sent.notify_all();
            all_sent.wait_for(lock, std::chrono::seconds(2), [&] { return sent == clients; });
          }
          connection.send(std::string_view(request).substr(request.size() - 1));
          statuses[i] = parse_answer(connection.read_to_eof(120)).status;
        } catch (const std::exception&) {
          statuses[i] = -1;
        }
      });
    }
    for (std::thread& t : senders) t.join();
    return statuses;
  };
  const std::string clear_peak = "/proc/" + std::to_string(agent_->pid()) + "/clear_refs";
  for (const auto& shape : shapes) {
    for (const auto& [clients, size] : {std::pair{1, kAlone}, std::pair{13, kEach}}) {
      SCOPED_TRACE(std::string(shape.shape) + ", " + std::to_string(clients) + " at once");
      const std::string body = shape.body(size);
      // "5" sets the high-water mark back to what is resident now.
      write_file(clear_peak, "5");
      const long before = status_kib(agent_->pid(), "VmRSS");
      for (const int status : post_all(body, clients)) EXPECT_GT(status, 0);
      const long peak = status_kib(agent_->pid(), "VmHWM");
      std::printf("%s, %d x %zu KiB: %ld KiB before, peak %ld KiB\n", shape.shape, clients,
                  body.size() >> 10, before, peak);
      EXPECT_GT(before, 0);
      EXPECT_LT(peak - before, kLimitKib);
    }
  }
  EXPECT_EQ(http_get(kAgentPort, "/health").status, 200);
}

}  // namespace
}  // namespace vorn::testing
