// The agent's side of the live preview on a large hub (bench/spruthub_hub.h):
// the three answers read into rooms, devices and topics, the live diagnostics,
// the live preview record and the proposal, as spruthub_live_result does it;
// and the readers alone per accessory, without the preview's windows. The
// argument multiplies the hub, to show how the cost grows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "bench/spruthub_hub.h"
#include "vorn_agent/core/json.h"
#include "vorn_agent/exec/scrub.h"
#include "vorn_agent/proposal/proposal.h"
#include "vorn_agent/spruthub/live_diagnostics.h"
#include "vorn_agent/spruthub/live_preview.h"
#include "vorn_agent/spruthub/payload_readers.h"

namespace {

using vorn::Json;
namespace sh = vorn::spruthub;
using vorn::bench::hub;
using vorn::bench::HubAnswers;

// The whole reading of the three answers as the live preview does it: rooms,
// devices and topics, the diagnostics, the live record and the proposal.
void BM_LiveResult(benchmark::State& state) {
  const HubAnswers answers = hub(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Json result =
        sh::spruthub_live_result("192.168.0.220", "ws://192.168.0.220:7777/spruthub", answers.rooms,
                                 answers.accessories, answers.service_types);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_LiveResult)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The readers and the diagnosis alone, without the live preview's windows of
// 600 devices and 120 diagnosed accessories: the cost per accessory.
void BM_ReadersPerAccessory(benchmark::State& state) {
  const HubAnswers answers = hub(static_cast<int>(state.range(0)));
  const Json& accessories = answers.accessories["accessories"];
  for (auto _ : state) {
    std::size_t found = 0;
    for (const Json& item : accessories) {
      found += sh::merge_topics(
                   {sh::collect_wb_topics(item, 24), sh::sprut_wb_topics_from_serial(item, 4)})
                   .size();
      found += sh::sprut_binding_hints(item, 20).size();
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_ReadersPerAccessory)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
