// In-process cost of the shared runtime's start-up: the one real call, in a fresh process, and the parts
// of it that can be repeated.
#include <benchmark/benchmark.h>

#include <any>
#include <string>

#include <re2/re2.h>

#include "common/lru_cache.hpp"
#include "pkg/models/models.hpp"
#include "pkg/runtime/startup.hpp"

namespace {

// The whole start-up, steps 1 to 11. It runs once per process, so this is one cold measurement: run the
// binary several times (see README.md) for a spread.
void BM_startSharedRuntime(benchmark::State& state) {
  for (auto _ : state) zelkctl::runtime::startSharedRuntime();
}
BENCHMARK(BM_startSharedRuntime)->Iterations(1)->Unit(benchmark::kMicrosecond);

// The e-mail pattern, which the start-up leaves to be compiled on first use.
void BM_email_pattern_compile(benchmark::State& state) {
  for (auto _ : state) {
    RE2 pattern(zelkctl::models::kEmailPattern, RE2::Quiet);
    benchmark::DoNotOptimize(pattern.ok());
  }
}
BENCHMARK(BM_email_pattern_compile)->Unit(benchmark::kMicrosecond);

// One cache with its reaping task: building it, starting the task, stopping and joining it.
void BM_cache_with_reaping_task(benchmark::State& state) {
  for (auto _ : state) {
    zelkctl::ExpiringLruCache<std::string, std::any> cache(100, std::chrono::hours(24));
    cache.startReaping(std::chrono::minutes(15));
  }
}
BENCHMARK(BM_cache_with_reaping_task)->Unit(benchmark::kMicrosecond);

}  // namespace
