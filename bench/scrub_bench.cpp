// Throughput of secret masking and SSH output cleaning on 1 MiB of output of
// the kind the agent reads from controllers: shell and log lines, secrets in
// several notations, JSON documents, OpenSSH notices, Cyrillic text and long
// lines.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "vorn_agent/core/regex.h"
#include "vorn_agent/exec/scrub.h"

namespace {

std::string mixed_ssh_output(std::size_t size) {
  static const char* const kLines[] = {
      "drwxr-xr-x  2 root root  4096 Jan 12 10:22 /etc/wb-mqtt-serial.d",
      "-rw-r--r--  1 root root 18231 Jan 12 10:22 /etc/wb-mqtt-serial.conf",
      "Jan 12 10:22:31 wirenboard systemd[1]: Started wb-mqtt-serial.service - Wiren Board serial.",
      "Jan 12 10:22:32 wirenboard mosquitto[612]: New client connected from 127.0.0.1:40220 as "
      "wb-rules (p2, c1, k60).",
      "12K\t/mnt/data/etc/wb-rules",
      "1.5G /mnt/data/.docker",
      "total 12",
      "mqtt_password=s3cr3t-Value_42 retain=false",
      "token: 9f8e7d6c5b4a39281706f5e4d3c2b1a0",
      R"({"gatewayToken":"gw_5a4b3c2d1e0f","host":"192.168.0.220","port":8088,"enabled":true})",
      R"({"id": "wb-gateway", "secret": "a value with blanks", "key": "k-1", "mode": "auto"})",
      "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ3YiJ9.c2lnbmF0dXJl-x_y",
      "** WARNING: connection is not using a post-quantum key exchange algorithm.",
      "** This session may be vulnerable to \"store now, decrypt later\" attacks.",
      "** The server may need to be upgraded. See https://openssh.com/pq.html",
      "Warning: Permanently added '192.168.0.220' (ED25519) to the list of known hosts.",
      "root@192.168.0.220's password: ",
      "Устройство wb-mr6c подключено к шине: адрес 32, скорость 9600, чётность N",
      "Ошибка чтения регистра 0x10 — устройство не отвечает, повтор через 5 с",
      "    indented continuation line with a trailing blank ",
      "",
      "Linux wirenboard-AK3ZRXVT 5.10.35-wb153 #1 SMP PREEMPT armv7l GNU/Linux",
      "ii  wb-mqtt-serial   2.114.1   armhf   Wiren Board modbus device driver",
  };
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kLines) - 1);
  std::uniform_int_distribution<int> roll(0, 99);
  std::string out;
  out.reserve(size + 4096);
  while (out.size() < size) {
    if (roll(rng) == 0) {
      // A long line: a dump of settings on one line.
      for (int i = 0; i < 40; ++i) {
        out += "param_" + std::to_string(i) + "=" + std::to_string(rng()) + "; ";
      }
      out += "level=debug\n";
      continue;
    }
    out += kLines[pick(rng)];
    out += roll(rng) < 10 ? "\r\n" : "\n";
  }
  out.resize(size);
  return out;
}

const std::string& corpus() {
  static const std::string text = mixed_ssh_output(1 << 20);
  return text;
}

void BM_scrub(benchmark::State& state) {
  const std::string& text = corpus();
  for (auto _ : state) {
    benchmark::DoNotOptimize(vorn::exec::scrub(std::string_view(text)));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_scrub)->Unit(benchmark::kMillisecond);

// Baseline: the two patterns applied by PCRE2 (JIT) over the whole text.
void BM_scrub_plain_regex(benchmark::State& state) {
  static const vorn::core::Regex assignment(
      R"re(("?(?:gatewayToken|gateway_token|token|password|secret|key)"?\s*[:=]\s*)("[^"]+"|[^\s,}]+))re",
      vorn::core::Regex::kCaseless);
  static const vorn::core::Regex bearer(R"re((Bearer\s+)[A-Za-z0-9._~+/=-]+)re",
                                        vorn::core::Regex::kCaseless);
  const auto mask = [](const vorn::core::Regex::Match& m, std::string& out) {
    out.append(m.group(1));
    out.append("***");
  };
  const std::string& text = corpus();
  for (auto _ : state) {
    benchmark::DoNotOptimize(bearer.replace_all(assignment.replace_all(text, mask), mask));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_scrub_plain_regex)->Unit(benchmark::kMillisecond);

void BM_clean_ssh_output(benchmark::State& state) {
  const std::string& text = corpus();
  for (auto _ : state) {
    benchmark::DoNotOptimize(vorn::exec::clean_ssh_output(std::string_view(text)));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_clean_ssh_output)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
