// The report's number writer against the alternatives for its digit work,
// over the values a report holds (figures in GB, percentages):
// - BM_Number: writeJsonNumber, Dragonbox's shortest digits written by
//   pointer in the ECMAScript layout (what the report uses);
// - BM_NumberToCharsWriter: the writer it replaced (std::to_chars, then the
//   layout appended to a string), kept in tests/unit/json_number_reference.h;
// - BM_DigitsToChars: std::to_chars in scientific form alone, the digit work
//   of that writer without any layout;
// - BM_DigitsFmt: fmt's shortest form of a double through its public API
//   (format_to with a compiled "{}"), without the ECMAScript layout, which
//   would cost more on top. Built when CMake finds fmt.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "../../tests/unit/json_number_reference.h"
#include "report_records.h"
#include "storage/json.h"

#ifdef ORVANE_BENCH_FMT
#include <fmt/compile.h>
#include <fmt/format.h>
#endif

namespace {

const std::vector<double>& reportValues() {
  static const std::vector<double> values = [] {
    std::vector<double> v;
    for (const auto& info : orvane::bench::sampleRecords(1000)) {
      if (!info.Error.empty()) continue;
      for (const double x : {info.TotalGB, info.UsedGB, info.AvailableGB, info.PercentUsed}) {
        v.push_back(x);
      }
    }
    return v;
  }();
  return values;
}

template <class Write>
void numberLoop(benchmark::State& state, Write write) {
  const std::vector<double>& values = reportValues();
  char buf[64];
  for (auto _ : state) {
    for (const double v : values) {
      char* end = write(buf, v);
      benchmark::DoNotOptimize(end);
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(values.size()));
}

void BM_Number(benchmark::State& state) {
  numberLoop(state, [](char* p, double v) { return orvane::storage::writeJsonNumber(p, v); });
}
BENCHMARK(BM_Number);

void BM_NumberToCharsWriter(benchmark::State& state) {
  std::string out;
  numberLoop(state, [&out](char* p, double v) {
    out.clear();
    orvane::storage::reference::appendJsonNumber(out, v);
    return p + out.size();
  });
}
BENCHMARK(BM_NumberToCharsWriter);

void BM_DigitsToChars(benchmark::State& state) {
  numberLoop(state, [](char* p, double v) { return std::to_chars(p, p + 32, v, std::chars_format::scientific).ptr; });
}
BENCHMARK(BM_DigitsToChars);

#ifdef ORVANE_BENCH_FMT
void BM_DigitsFmt(benchmark::State& state) {
  numberLoop(state, [](char* p, double v) { return fmt::format_to(p, FMT_COMPILE("{}"), v); });
}
BENCHMARK(BM_DigitsFmt);
#endif

}  // namespace
