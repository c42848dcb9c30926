// Wall time of each step of one controller's life with the VORN Gateway
// (backup, install with a fresh Python environment, audit, preflight, a
// refused install, replace, connect, removal, audit), through the real
// program against the fake cloud over HTTPS; and the program's resident
// memory when it is idle again after that (libcurl and its TLS loaded).
//
//   build/bench/run_host_bench gateway_life_host_bench [RUNS]
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/http_client.h"
#include "tests/testhost/testhost.h"
#include "tests/wirenboard/gateway_fixture.h"
#include "vorn_agent/core/fd.h"

namespace {

using vorn::Json;
namespace testhost = vorn::testhost;
namespace fixture = vorn::wirenboard::testing;

constexpr const char* kReset =
    "systemctl stop vorn-gateway >/dev/null 2>&1; rm -rf /opt/vorn-gateway /root/vorn-backups "
    "/tmp/vorn-install /etc/systemd/system/vorn-gateway.service "
    "/etc/systemd/system/*.wants/vorn-gateway.service";

long resident_kib(pid_t pid) {
  const std::string status =
      vorn::core::read_whole_file("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// The largest parts of a process's resident memory, by mapping name
// ("[anon]" for heap and stacks), in KiB.
void print_largest_mappings(pid_t pid) {
  const std::string smaps = vorn::core::read_whole_file("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> by_name;
  std::string name;
  std::size_t start = 0;
  while (start < smaps.size()) {
    std::size_t end = smaps.find('\n', start);
    if (end == std::string::npos) end = smaps.size();
    const std::string line = smaps.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("Rss:")) {
      by_name[name.empty() ? "[anon]" : name] += std::atol(line.c_str() + 4);
    } else if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
               line.find('-') < line.find(' ')) {
      const std::size_t path = line.find_first_of("/[");
      name = path == std::string::npos ? "" : line.substr(path);
    }
  }
  std::vector<std::pair<long, std::string>> sorted;
  for (const auto& [mapping, kib] : by_name) sorted.emplace_back(kib, mapping);
  std::sort(sorted.rbegin(), sorted.rend());
  for (std::size_t i = 0; i < sorted.size() && i < 10; ++i) {
    std::printf("  %6ld KiB  %s\n", sorted[i].first, sorted[i].second.c_str());
  }
}

struct Step {
  const char* name;
  std::string path;
  Json body;
  int status;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const testhost::Host& host = testhost::host("wblife");
  const testhost::HostLock lock(host);
  vorn::testing::FakeCloud cloud(vorn::testing::FakeCloud::Tls::good);
  cloud.set_payload(fixture::gateway_payload());

  const Json target = {{"host", host.address}, {"password", testhost::password()}};
  const auto job = [&](const char* mode) {
    Json body = fixture::install_job(target, mode, cloud.install_url());
    if (std::string(mode) == "remove_gateway") body["backup_confirmed"] = true;
    return body;
  };
  const std::vector<Step> steps = {
      {"backup", "/v1/backup", target, 200},
      {"install_new (fresh venv)", "/v1/install", job("install_new"), 200},
      {"audit", "/v1/audit", target, 200},
      {"preflight", "/v1/preflight", Json{{"host", host.address}}, 200},
      {"install_new refused", "/v1/install", job("install_new"), 400},
      {"replace_after_backup", "/v1/install", job("replace_after_backup"), 200},
      {"connect_existing", "/v1/install", job("connect_existing"), 200},
      {"remove_gateway", "/v1/install", job("remove_gateway"), 200},
      {"audit after removal", "/v1/audit", target, 200},
  };

  vorn::testing::AgentProcess agent({"--agent"}, {"SSL_CERT_FILE=" + cloud.ca_file()});
  if (!vorn::testing::wait_healthy(10)) throw std::runtime_error("the agent did not start");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long idle_before = resident_kib(agent.pid());

  std::vector<std::vector<double>> seconds(steps.size());
  std::vector<double> totals;
  for (int run = 0; run < runs; ++run) {
    testhost::run_in(host, kReset);
    double total = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const auto start = std::chrono::steady_clock::now();
      const auto answer =
          vorn::testing::http_post(vorn::testing::kAgentPort, steps[i].path, steps[i].body.dump(),
                                   {{"Host", "127.0.0.1:48731"}}, 240);
      const double took =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (answer.status != steps[i].status) {
        std::fprintf(stderr, "%s answered %d: %s\n", steps[i].name, answer.status,
                     answer.body.c_str());
        return 1;
      }
      seconds[i].push_back(took);
      total += took;
    }
    totals.push_back(total);
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const long idle_after = resident_kib(agent.pid());

  const auto print_row = [](const char* name, const std::vector<double>& values) {
    std::printf("| %s |", name);
    for (const double value : values) std::printf(" %.2f s |", value);
    std::printf("\n");
  };
  for (std::size_t i = 0; i < steps.size(); ++i) print_row(steps[i].name, seconds[i]);
  print_row("whole life", totals);
  std::printf("idle VmRSS before any request: %.2f MiB\n", static_cast<double>(idle_before) / 1024);
  std::printf("idle VmRSS 5 s after the last life (HTTPS cloud calls made): %.2f MiB\n",
              static_cast<double>(idle_after) / 1024);
  print_largest_mappings(agent.pid());
  testhost::run_in(host, kReset);
  return 0;
}
