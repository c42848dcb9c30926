#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/build_paths.h"
#include "tests/support/peer_process.h"
#include "tests/support/temp_dir.h"
#include "vorn_agent/core/json.h"

// A hub stand-in for one test: the WebSocket simulator (Debian's
// python3-websockets) or the raw-socket peer, playing a JSON scenario and
// recording what the client sent.
namespace vorn::spruthub::testpeer {

inline const char* const kSimulator = vorn::testing::source_path("/tests/peers/hub_simulator.py");
inline const char* const kRawPeer = vorn::testing::source_path("/tests/peers/raw_ws_peer.py");
// Debian's interpreter, which carries python3-websockets; PATH may name another.
inline constexpr const char* kPython = "/usr/bin/python3";

class HubPeer {
 public:
  explicit HubPeer(const Json& scenario, const char* program = kSimulator,
                   const std::vector<std::string>& extra = {}) {
    {
      std::ofstream out(dir_.file("scenario.json"));
      out << scenario.dump();
    }
    std::vector<std::string> argv = {kPython,      program,
                                     "--scenario", dir_.file("scenario.json"),
                                     "--log-file", dir_.file("log.jsonl")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<testing::PeerProcess>(argv);
  }

  std::uint16_t port() const { return process_->port(); }

  std::vector<Json> log() const {
    std::vector<Json> entries;
    std::ifstream in(dir_.file("log.jsonl"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) entries.push_back(Json::parse(line));
    }
    return entries;
  }

  // The log once it holds `count` entries whose `key` member equals `value`
  // (the peer writes them when a connection ends); gives up after 10 s and
  // returns what there is, so the test's own checks report the fault.
  std::vector<Json> wait_for(const std::string& key, const Json& value, std::size_t count = 1) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      std::vector<Json> entries = log();
      std::size_t seen = 0;
      for (const Json& entry : entries) {
        if (entry.contains(key) && (value.is_null() || entry[key] == value)) ++seen;
      }
      if (seen >= count || std::chrono::steady_clock::now() > until) return entries;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The texts of the messages the hub received, in order, parsed.
  std::vector<Json> received_messages() const {
    std::vector<Json> out;
    for (const Json& entry : log()) {
      if (entry.value("event", "") == "message" && entry.contains("text")) {
        out.push_back(Json::parse(entry["text"].get<std::string>()));
      }
    }
    return out;
  }

  const testing::TempDir& dir() const { return dir_; }

 private:
  testing::TempDir dir_;
  std::unique_ptr<testing::PeerProcess> process_;
};

}  // namespace vorn::spruthub::testpeer
