// What every POST does with its body before the route is matched: parse it,
// remember the values under secret-looking names, and mask a short answer.
// A body of 200,000 secret-named members ({"o0": {"key0": "v00000000", ...},
// "o1": ...})
// against the same body under other names ("val0"): remembering each secret
// once searched and sorted all before it, which made the first quadratic.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "vorn_agent/core/json.h"
#include "vorn_agent/core/request_secrets.h"

namespace {

// `members` members in objects of at most 50,000 ("o0", "o1", ...): an
// object holds at most 100,000.
std::string body_text(int members, const char* name) {
  constexpr int kPerObject = 50000;
  std::string text = "{";
  char value[16];
  for (int i = 0; i < members; ++i) {
    if (i % kPerObject == 0) {
      text += (i ? "},\"o" : "\"o") + std::to_string(i / kPerObject) + "\":{";
    } else {
      text += ",";
    }
    std::snprintf(value, sizeof value, "v%08d", i);
    text += "\"" + std::string(name) + std::to_string(i) + "\":\"" + value + "\"";
  }
  return text + "}}";
}

void run(benchmark::State& state, const char* name) {
  const std::string text = body_text(static_cast<int>(state.range(0)), name);
  for (auto _ : state) {
    const vorn::secrets::Scope scope;
    const vorn::Json body = vorn::json::parse(text);
    vorn::secrets::remember_members(body);
    vorn::Json answer = {{"ok", false}, {"detail", "not found"}};
    vorn::secrets::mask(answer);
    benchmark::DoNotOptimize(answer);
  }
}

void BM_SecretNamedMembers(benchmark::State& state) { run(state, "key"); }
BENCHMARK(BM_SecretNamedMembers)->Arg(8000)->Arg(32000)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_OtherNamedMembers(benchmark::State& state) { run(state, "val"); }
BENCHMARK(BM_OtherNamedMembers)->Arg(8000)->Arg(32000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
