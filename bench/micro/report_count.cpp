// Writes the report of RECORDS sample records REPS times into a reused
// string, for instruction counts under callgrind (bench/instructions.sh):
// the count inside appendReport divided by REPS is the cost of one report.
//
// Usage: orvane_report_count RECORDS REPS
#include <cstdio>
#include <cstdlib>
#include <string>

#include "report_records.h"
#include "storage/report.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s RECORDS REPS\n", argv[0]);
    return 2;
  }
  const auto records = orvane::bench::sampleRecords(std::strtoul(argv[1], nullptr, 10));
  const long reps = std::atol(argv[2]);
  std::string out;
  std::size_t bytes = 0;
  for (long i = 0; i < reps; ++i) {
    out.clear();
    orvane::storage::appendReport(out, records);
    bytes += out.size();
  }
  std::printf("%zu bytes per report\n", bytes / static_cast<std::size_t>(reps > 0 ? reps : 1));
  return 0;
}
