// Times the store's read paths on a generated store (see run.sh).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "registry/registry_logic/templates.h"
#include "registry/storage_driver/storage_driver.h"

namespace {

void BM_GetListVms(benchmark::State& state) {
  // DoNotOptimize keeps the compiler from dropping a call whose result is otherwise unused.
  for (auto _ : state) benchmark::DoNotOptimize(registry_logic::GetListVms());
}

void BM_GetVmInline(benchmark::State& state) {
  // The mode is set before the loop, so the switch is not part of the measured time.
  registry_logic::SetListReaders(registry_logic::ListReaders::kInline);
  for (auto _ : state) benchmark::DoNotOptimize(registry_logic::GetVm("vm00000"));
}

void BM_GetVmThreadPerList(benchmark::State& state) {
  registry_logic::SetListReaders(registry_logic::ListReaders::kThreadPerList);
  for (auto _ : state) benchmark::DoNotOptimize(registry_logic::GetVm("vm00000"));
  // The mode outlasts the function, so it goes back to inline and no later benchmark inherits a
  // thread per list.
  registry_logic::SetListReaders(registry_logic::ListReaders::kInline);
}

// Every template assembled in full, as a list that assembles each template would.
void BM_AssembleAllInline(benchmark::State& state) {
  registry_logic::SetListReaders(registry_logic::ListReaders::kInline);
  for (auto _ : state) {
    // The directory is listed again in every iteration, so the listing's cost is part of the
    // result here and in the thread-per-list variant. The two differ just in reader mode, which
    // makes their times comparable.
    for (const auto& id : storage_driver::ListVmsDir())
      benchmark::DoNotOptimize(registry_logic::GetVm(id));
  }
}

void BM_AssembleAllThreadPerList(benchmark::State& state) {
  registry_logic::SetListReaders(registry_logic::ListReaders::kThreadPerList);
  for (auto _ : state) {
    for (const auto& id : storage_driver::ListVmsDir())
      benchmark::DoNotOptimize(registry_logic::GetVm(id));
  }
  registry_logic::SetListReaders(registry_logic::ListReaders::kInline);
}

BENCHMARK(BM_GetListVms)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetVmInline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetVmThreadPerList)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AssembleAllInline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AssembleAllThreadPerList)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const char* store = std::getenv("KIVO_BENCH_STORE");
  if (store == nullptr) return 2;
  // Must come before the benchmarks run, because the store path reaches them through this shared
  // setting and not as an argument.
  storage_driver::basePath.Store(store);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
