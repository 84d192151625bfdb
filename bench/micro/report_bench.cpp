// Throughput of the storage report writer: reports of 1, 10, 100 and 1000
// records, as /storage answers for that many configured paths, written into
// a reused buffer, and a 10-record one into a fresh string.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "report_records.h"
#include "storage/report.h"
#include "storage/storage_info.h"

namespace {

using orvane::storage::StorageInfo;

void BM_AppendReport(benchmark::State& state) {
  const std::vector<StorageInfo> records = orvane::bench::sampleRecords(static_cast<std::size_t>(state.range(0)));
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    orvane::storage::appendReport(out, records);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    bytes += out.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(records.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["reports/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AppendReport)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

// The same into a fresh string each time, so the allocation is counted too.
void BM_AppendReport10Fresh(benchmark::State& state) {
  const std::vector<StorageInfo> records = orvane::bench::sampleRecords(10);
  for (auto _ : state) {
    std::string out;
    orvane::storage::appendReport(out, records);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(records.size()));
  state.counters["reports/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AppendReport10Fresh);

}  // namespace
