// In-process cost of the command line: what `zelkctl --help` and a full `install` line cost before any
// outside work starts. Whole-process start-up is measured by bench/startup.sh.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>
#include <vector>

#include "zelkctl/cli.hpp"
#include "zelkctl/run.hpp"

namespace {

void BM_help(benchmark::State& state) {
  const std::vector<std::string> args{"--help"};
  for (auto _ : state) {
    std::ostringstream out;
    benchmark::DoNotOptimize(zelkctl::run(args, out, "/nonexistent/last-run.json"));
    benchmark::DoNotOptimize(out.str().size());
  }
}
BENCHMARK(BM_help);

void BM_parse_install(benchmark::State& state) {
  const std::vector<std::string> args{"install", "-s",   "-t", "--platform=rpi", "-d", "/data", "-i", "4.1.38",
                                      "-c",      "ACME", "-u", "dev-42",         "-P", "secret"};
  for (auto _ : state) benchmark::DoNotOptimize(zelkctl::cli::parse(args));
}
BENCHMARK(BM_parse_install);

}  // namespace

BENCHMARK_MAIN();
