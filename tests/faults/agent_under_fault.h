#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/http_client.h"
#include "vorn_agent/core/json.h"

// The real program serving requests whose peers (hubs or clouds) misbehave,
// all at once, with /health asked again and again while they are in progress.
namespace vorn::faults {

struct FaultyRequest {
  std::string route;
  Json body;
};

struct FaultRun {
  std::vector<testing::HttpAnswer> answers;  // in the order of the requests
  int health_checks = 0;                     // while any request was in progress
  int health_failures = 0;
};

// POSTs every request on a connection of its own to the agent's port, all at
// once, and asks /health every 100 ms until every answer is in. The local
// client gives up after `timeout_seconds` (that answer then has status 0 and
// says so in `raw`), so a request that hangs still ends the case.
inline FaultRun post_while_checking_health(const std::vector<FaultyRequest>& requests,
                                           double timeout_seconds) {
  std::vector<std::future<testing::HttpAnswer>> pending;
  for (const FaultyRequest& request : requests) {
    pending.push_back(std::async(std::launch::async, [&request, timeout_seconds] {
      try {
        return testing::http_post(testing::kAgentPort, request.route, request.body.dump(),
                                  {{"Host", "127.0.0.1:48731"}}, timeout_seconds);
      } catch (const std::exception& error) {
        testing::HttpAnswer none;
        none.raw = std::string("no answer: ") + error.what();
        return none;
      }
    }));
  }
  FaultRun run;
  for (std::future<testing::HttpAnswer>& answer : pending) {
    while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      ++run.health_checks;
      if (!testing::health_answers()) ++run.health_failures;
    }
    run.answers.push_back(answer.get());
  }
  return run;
}

// The local API's failure answer with exactly `detail`.
inline void expect_failure(const testing::HttpAnswer& answer, const std::string& detail) {
  EXPECT_EQ(answer.status, 400) << answer.raw;
  if (answer.status != 400) return;
  EXPECT_EQ(json::parse(answer.body), (Json{{"ok", false}, {"detail", detail}})) << answer.body;
}

// /health was asked while the requests were in progress, never failed, and
// still answers.
inline void expect_served_throughout(const FaultRun& run) {
  EXPECT_GT(run.health_checks, 0);
  EXPECT_EQ(run.health_failures, 0) << "of " << run.health_checks;
  EXPECT_TRUE(testing::health_answers());
}

}  // namespace vorn::faults
