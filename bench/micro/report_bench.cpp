// Throughput of the storage report writer: a 10-record report, as /storage
// answers for ten configured paths, written into a reused buffer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "storage/measure.h"
#include "storage/report.h"
#include "storage/storage_info.h"

namespace {

using orvane::storage::StorageInfo;

std::vector<StorageInfo> tenRecords() {
  const char* paths[] = {"/",     "/tmp", "/usr", "/var", "/etc",
                         "/proc", "/sys", "/dev", "/run", "/home"};
  std::vector<StorageInfo> records;
  std::uint64_t total = 512ULL * 1024 * 1024 * 1024;
  for (const char* p : paths) {
    StorageInfo info;
    info.Path = p;
    info.TotalBytes = total;
    info.AvailableBytes = total / 3 + 12345;
    info.UsedBytes = total - info.AvailableBytes;
    info.TotalGB = orvane::storage::bytesToGB(info.TotalBytes);
    info.UsedGB = orvane::storage::bytesToGB(info.UsedBytes);
    info.AvailableGB = orvane::storage::bytesToGB(info.AvailableBytes);
    info.PercentUsed =
        static_cast<double>(info.UsedBytes) / static_cast<double>(info.TotalBytes) * 100.0;
    records.push_back(info);
    total = total / 2 + 4096 * 7919;
  }
  // One failed measurement, as a path that does not exist gives.
  records[9].Path = "/home/nobody/missing";
  records[9].TotalBytes = records[9].UsedBytes = records[9].AvailableBytes = 0;
  records[9].TotalGB = records[9].UsedGB = records[9].AvailableGB = records[9].PercentUsed = 0;
  records[9].Error = "statfs /home/nobody/missing: no such file or directory";
  return records;
}

void BM_AppendReport10(benchmark::State& state) {
  const std::vector<StorageInfo> records = tenRecords();
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    orvane::storage::appendReport(out, records);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    bytes += out.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(records.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["reports/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AppendReport10);

// The same into a fresh string each time, so the allocation is counted too.
void BM_AppendReport10Fresh(benchmark::State& state) {
  const std::vector<StorageInfo> records = tenRecords();
  for (auto _ : state) {
    std::string out;
    orvane::storage::appendReport(out, records);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(records.size()));
  state.counters["reports/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AppendReport10Fresh);

}  // namespace
