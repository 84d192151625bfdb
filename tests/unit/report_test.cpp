/*
 * Checks the JSON text that appendReport adds to a string by comparing whole outputs, so a change
 * in key order, number format, escaping or the closing newline fails. Records come either from
 * getStorage with a fake statfs call or are filled in by hand, which reaches values no real
 * measurement would give.
 */
#include "storage/report.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "storage/measure.h"

namespace orvane::storage {
namespace {

// Fails with an errno value for an empty path, leaving `out` unset; the failed record must then
// show zeros and the error's text.
int rootFigures(const char* path, blocking::StatfsFigures& out) {
  if (path[0] == '\0') return ENOENT;
  out = {4096, 25'600'000, 9'876'543};
  return 0;
}

TEST(AppendReport, MeasuredAndFailedPathByteForByte) {
  const std::vector<StorageInfo> records = {getStorage("/", rootFigures), getStorage("", rootFigures)};
  std::string out;
  appendReport(out, records);
  // Used is total minus available: 25,600,000 - 9,876,543 = 15,723,457 blocks of 4096 bytes. A GB
  // here is 2^30 bytes.
  const std::string expected =
      "[{\"path\":\"/\",\"totalBytes\":104857600000,\"usedBytes\":64403279872,"
      "\"availableBytes\":40454320128,\"totalGB\":97.65625,\"usedGB\":59.980228424072266,"
      "\"availableGB\":37.676021575927734,\"percentUsed\":61.419753906249994},"
      "{\"path\":\"\",\"totalBytes\":0,\"usedBytes\":0,\"availableBytes\":0,\"totalGB\":0,"
      "\"usedGB\":0,\"availableGB\":0,\"percentUsed\":0,\"error\":\"no such file or "
      "directory\"}]\n";
  EXPECT_EQ(out, expected);
}

TEST(AppendReport, EscapesPathAndErrorAndWritesFullRange) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  StorageInfo info;
  info.Path = "/a<b>&\"c\\\t\xFF";
  info.TotalBytes = kMax;
  info.UsedBytes = kMax;
  info.AvailableBytes = 0;
  // As a double, 2^64 - 1 rounds to 2^64, and 2^64 / 2^30 is exactly 17179869184.
  info.TotalGB = bytesToGB(kMax);
  info.UsedGB = bytesToGB(kMax);
  info.PercentUsed = 100;
  info.Error = "x\"y";
  std::string out = "prefix";
  appendReport(out, {info});
  EXPECT_EQ(out,
            "prefix[{\"path\":\"/a\\u003cb\\u003e\\u0026\\\"c\\\\\\t\\ufffd\","
            "\"totalBytes\":18446744073709551615,\"usedBytes\":18446744073709551615,"
            "\"availableBytes\":0,\"totalGB\":17179869184,\"usedGB\":17179869184,"
            "\"availableGB\":0,\"percentUsed\":100,\"error\":\"x\\\"y\"}]\n");
}

// The repeated "/b" must be neither merged nor sorted, and the error key appears only where Error
// is set.
TEST(AppendReport, OneObjectPerRecordInOrder) {
  std::vector<StorageInfo> records(3);
  records[0].Path = "/b";
  records[1].Path = "/a";
  records[2].Path = "/b";
  records[2].Error = "stale file handle";
  std::string out;
  appendReport(out, records);
  const std::string zeros =
      "\"totalBytes\":0,\"usedBytes\":0,\"availableBytes\":0,\"totalGB\":0,\"usedGB\":0,"
      "\"availableGB\":0,\"percentUsed\":0";
  EXPECT_EQ(out, "[{\"path\":\"/b\"," + zeros + "},{\"path\":\"/a\"," + zeros + "},{\"path\":\"/b\"," + zeros +
                     ",\"error\":\"stale file handle\"}]\n");
}

}  // namespace
}  // namespace orvane::storage
