// The JSON reader on an object of many members against an array of the same
// values: with an index per object the two grow alike (ordered_json's own
// insert scans every member first, which made 200,000 members quadratic).
#include <benchmark/benchmark.h>

#include <string>

#include "vorn_agent/core/json.h"

namespace {

std::string object_text(int members) {
  std::string text = "{";
  for (int i = 0; i < members; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return text + "}";
}

std::string array_text(int members) {
  std::string text = "[";
  for (int i = 0; i < members; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\"";
  return text + "]";
}

void BM_ObjectOfManyMembers(benchmark::State& state) {
  const std::string text = object_text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vorn::json::parse(text));
}
BENCHMARK(BM_ObjectOfManyMembers)->Arg(200000)->Arg(400000)->Unit(benchmark::kMillisecond);

void BM_ArrayOfAsManyStrings(benchmark::State& state) {
  const std::string text = array_text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vorn::json::parse(text));
}
BENCHMARK(BM_ArrayOfAsManyStrings)->Arg(200000)->Arg(400000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
