#pragma once

#include <filesystem>
#include <string>

#include "tests/support/agent_process.h"
#include "tests/support/build_paths.h"
#include "vorn_agent/core/json.h"

// The gateway payload the fake cloud serves in the install tests: the
// stand-in gateway of tests/fixtures/gateway/bundle (its program files, its
// configuration and its unit) with credentials made for the test.
namespace vorn::wirenboard::testing {

// Canary secrets: no answer, failure text or log line may hold them.
inline constexpr const char* kInstallToken = "job tok/Ж-canary-7731";
inline constexpr const char* kGatewayToken = "gw-token-canary-5150";
inline constexpr const char* kGatewayId = "gw-test-1";

// An /v1/install body for `mode` on the SSH target `target`, for the job
// kInstallToken on the cloud at `install_url`.
inline Json install_job(Json target, const char* mode, const std::string& install_url) {
  target["install_mode"] = mode;
  target["token"] = kInstallToken;
  target["install_url"] = install_url;
  return target;
}

inline Json gateway_payload(const std::string& gateway_id = kGatewayId,
                            const std::string& gateway_token = kGatewayToken) {
  const std::string bundle = vorn::testing::source_path("/tests/fixtures/gateway/bundle");
  using vorn::testing::read_file;
  Json files = Json::object();
  files["server.py"] = read_file(bundle + "/server.py");
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(bundle + "/gateway_runtime")) {
    if (!entry.is_regular_file() || entry.path().extension() != ".py") continue;
    files[std::filesystem::relative(entry.path(), bundle).string()] = read_file(entry.path());
  }
  Json credentials = {
      {"gatewayId", gateway_id}, {"gatewayToken", gateway_token}, {"apiBase", "http://127.0.0.1"}};
  return Json{{"gateway_id", gateway_id},
              {"cloud_json", credentials.dump(2)},
              {"config_json", read_file(bundle + "/config.json")},
              {"service_text", read_file(bundle + "/vorn-gateway.service")},
              {"gateway_files", files}};
}

}  // namespace vorn::wirenboard::testing
