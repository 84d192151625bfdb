/*
 * Checks how getStorage turns block counts into a record of bytes, gigabytes and a percentage, and
 * how it reports failure. One group of tests passes FakeStatfs::call in place of the system call,
 * so exact figures, overflow and error numbers can be set at will. The fake keeps its state in
 * static members, which the InjectedStatfs fixture clears before each test. The other group asks
 * the real kernel, where sizes differ by machine, so it checks relations between figures or
 * compares them with a direct statfs call.
 */
#include "storage/measure.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace orvane::storage {
namespace {

// The cap at which byte counts saturate, 2^64 - 1.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Stands in for statfs: answers with the figures or error number set by the
// test and remembers how it was called.
struct FakeStatfs {
  // Static because call is a plain function with no object to carry state. The values therefore
  // outlive a test and have to be reset.
  static inline blocking::StatfsFigures figures{};
  static inline int error = 0;
  static inline int calls = 0;
  static inline std::string lastPath;

  static int call(const char* path, blocking::StatfsFigures& out) {
    ++calls;
    lastPath = path;
    if (error != 0) return error;
    out = figures;
    return 0;
  }
};

class InjectedStatfs : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeStatfs::figures = {};
    FakeStatfs::error = 0;
    FakeStatfs::calls = 0;
    FakeStatfs::lastPath.clear();
  }

  // Replaces only the figures. An error number set earlier in the same test would still win over
  // them.
  static StorageInfo measure(std::uint64_t bsize, std::uint64_t blocks, std::uint64_t bavail) {
    FakeStatfs::figures = {bsize, blocks, bavail};
    return getStorage("/mnt/data", FakeStatfs::call);
  }
};

// A failed record keeps the path as it was given, carries the error text and has zero in every
// figure. The sign is checked separately because -0.0 compares equal to 0.0.
void expectFailed(const StorageInfo& info, const std::string& path, const std::string& error) {
  EXPECT_EQ(info.Path, path);
  EXPECT_EQ(info.Error, error);
  EXPECT_EQ(info.TotalBytes, 0u);
  EXPECT_EQ(info.UsedBytes, 0u);
  EXPECT_EQ(info.AvailableBytes, 0u);
  for (const double d : {info.TotalGB, info.UsedGB, info.AvailableGB, info.PercentUsed}) {
    EXPECT_EQ(d, 0.0);
    EXPECT_FALSE(std::signbit(d)) << "negative zero";
  }
}

TEST_F(InjectedStatfs, FiguresFromBlockCounts) {
  struct Case {
    const char* name;
    std::uint64_t bsize, blocks, bavail;
    std::uint64_t total, used, available;
    double totalGB, usedGB, availableGB, percentUsed;
  };
  // In the first case 4096 * 1,000,000 gives 4,096,000,000 bytes in total and 4096 * 250,000 gives
  // 1,024,000,000 available; the difference, 3,072,000,000, is 75 % of the total. In the last case
  // 150 blocks would be 614,400 bytes, so available is cut to the total of 409,600 and used
  // becomes 0 instead of wrapping below zero.
  const Case kCases[] = {
      {"a quarter available", 4096, 1'000'000, 250'000,  //
       4'096'000'000, 3'072'000'000, 1'024'000'000, 3.814697265625, 2.86102294921875, 0.95367431640625, 75},
      // Scaling by 100 before dividing would give 37.16708010183158.
      {"percentage divided before it is scaled", 4096, 244'190'646, 153'432'113,  //
       1'000'204'886'016, 371'746'951'168, 628'457'934'848, 931.5133895874023, 346.2163276672363, 585.297061920166,
       37.16708010183159},
      {"full is exactly 100", 4096, 244'190'646, 0,  //
       1'000'204'886'016, 1'000'204'886'016, 0, 931.5133895874023, 931.5133895874023, 0, 100},
      {"empty is exactly 0", 4096, 244'190'646, 244'190'646,  //
       1'000'204'886'016, 0, 1'000'204'886'016, 931.5133895874023, 0, 931.5133895874023, 0},
      {"more available than the total is capped at the total", 4096, 100, 150,  //
       409'600, 0, 409'600, 0.0003814697265625, 0, 0.0003814697265625, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const StorageInfo info = measure(c.bsize, c.blocks, c.bavail);
    EXPECT_EQ(info.Path, "/mnt/data");
    EXPECT_EQ(info.Error, "");
    EXPECT_EQ(info.TotalBytes, c.total);
    EXPECT_EQ(info.UsedBytes, c.used);
    EXPECT_EQ(info.AvailableBytes, c.available);
    // The doubles are compared exactly, without a tolerance, so reordering the arithmetic in a way
    // that moves even the last bit fails here.
    EXPECT_EQ(info.TotalGB, c.totalGB);
    EXPECT_EQ(info.UsedGB, c.usedGB);
    EXPECT_EQ(info.AvailableGB, c.availableGB);
    EXPECT_EQ(info.PercentUsed, c.percentUsed);
    EXPECT_FALSE(std::signbit(info.PercentUsed));
  }
}

TEST_F(InjectedStatfs, ZeroSizeGivesZeroPercentNotNaN) {
  struct Case {
    std::uint64_t bsize, blocks, bavail;
  };
  // Pseudo file systems report no blocks; a zero block size has the same
  // effect on the total.
  for (const Case c : {Case{4096, 0, 0}, Case{0, 1000, 10}, Case{0, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << c.bsize << "/" << c.blocks << "/" << c.bavail);
    const StorageInfo info = measure(c.bsize, c.blocks, c.bavail);
    EXPECT_EQ(info.Error, "");
    EXPECT_EQ(info.TotalBytes, 0u);
    EXPECT_EQ(info.UsedBytes, 0u);
    EXPECT_EQ(info.AvailableBytes, 0u);
    EXPECT_EQ(info.PercentUsed, 0.0);
    EXPECT_FALSE(std::signbit(info.PercentUsed));
  }
}

TEST_F(InjectedStatfs, ProductsPastSixtyFourBitsSaturate) {
  // Total overflows, available fits: used is what is left below the cap.
  StorageInfo info = measure(8, std::uint64_t{1} << 62, std::uint64_t{1} << 60);
  // 8 * 2^62 is 2^65 and saturates, while 8 * 2^60 is 2^63 and fits.
  EXPECT_EQ(info.TotalBytes, kMax);
  EXPECT_EQ(info.AvailableBytes, std::uint64_t{1} << 63);
  EXPECT_EQ(info.UsedBytes, kMax - (std::uint64_t{1} << 63));
  // Used is 2^63 - 1, which rounds to 2^63 as a double, and the cap rounds to 2^64, so the share
  // is exactly one half.
  EXPECT_EQ(info.PercentUsed, 50.0);

  // Both overflow: both saturate, so nothing counts as used.
  info = measure(kMax, kMax, kMax - 1);
  EXPECT_EQ(info.TotalBytes, kMax);
  EXPECT_EQ(info.AvailableBytes, kMax);
  EXPECT_EQ(info.UsedBytes, 0u);
  EXPECT_EQ(info.PercentUsed, 0.0);
}

TEST_F(InjectedStatfs, AnyFiguresGiveConsistentBoundedRecord) {
  // Values around the places where arithmetic changes: (2^32 - 1) squared still fits in 64 bits,
  // 2^32 squared is the first square that does not, and past 2^53 a double no longer holds every
  // integer. Three nested loops try all 729 combinations.
  constexpr std::uint64_t kValues[] = {
      0,        1,   4096, 0xFFFFFFFFu, std::uint64_t{1} << 32, std::uint64_t{1} << 53, (std::uint64_t{1} << 63) + 1,
      kMax - 1, kMax};
  for (const std::uint64_t bsize : kValues) {
    for (const std::uint64_t blocks : kValues) {
      for (const std::uint64_t bavail : kValues) {
        const StorageInfo info = measure(bsize, blocks, bavail);
        SCOPED_TRACE(testing::Message() << bsize << "/" << blocks << "/" << bavail);
        ASSERT_EQ(info.Error, "");
        ASSERT_LE(info.AvailableBytes, info.TotalBytes);
        // The sum could wrap in 64 bits, but with available already known to be at most the total,
        // equality here means used is exactly the difference.
        ASSERT_EQ(info.UsedBytes + info.AvailableBytes, info.TotalBytes);
        ASSERT_FALSE(std::isnan(info.PercentUsed));
        ASSERT_GE(info.PercentUsed, 0.0);
        ASSERT_LE(info.PercentUsed, 100.0);
        ASSERT_EQ(info.TotalGB, bytesToGB(info.TotalBytes));
        ASSERT_EQ(info.UsedGB, bytesToGB(info.UsedBytes));
        ASSERT_EQ(info.AvailableGB, bytesToGB(info.AvailableBytes));
      }
    }
  }
}

TEST_F(InjectedStatfs, PathReachesStatfsUnchanged) {
  // Blanks, non-ASCII bytes and a path past the small-string buffer.
  const std::string kPaths[] = {" x ", "rel/dir", "/m\xC3\xA4nt/\xFF", std::string(300, 'a'), ""};
  for (const std::string& path : kPaths) {
    // SetUp runs once per test, not once per path, so the count is cleared here.
    FakeStatfs::calls = 0;
    const StorageInfo info = getStorage(path, FakeStatfs::call);
    EXPECT_EQ(FakeStatfs::calls, 1);
    EXPECT_EQ(FakeStatfs::lastPath, path);
    EXPECT_EQ(info.Path, path);
  }
}

// A C string ends at its first zero byte, so passing this path on would measure "/tmp" while the
// record named something else.
TEST_F(InjectedStatfs, ZeroByteIsRefusedWithoutSystemCall) {
  // The explicit length keeps the zero byte and what follows; without it the string would stop
  // after "/tmp".
  const std::string path("/tmp\0/x", 7);
  const StorageInfo info = getStorage(path, FakeStatfs::call);
  EXPECT_EQ(FakeStatfs::calls, 0);
  expectFailed(info, path, "invalid argument");
  EXPECT_EQ(info.Path.size(), 7u);
}

TEST_F(InjectedStatfs, FailureIsReportedOnceWithoutRetry) {
  struct Case {
    int error;
    const char* text;
  };
  // EINTR is included because it is the error a caller might be tempted to retry. The last case
  // expects the bare number as the text.
  for (const Case c : {Case{EINTR, "interrupted system call"}, Case{EACCES, "permission denied"},
                       Case{ESTALE, "stale file handle"}, Case{58, "errno 58"}}) {
    FakeStatfs::calls = 0;
    FakeStatfs::error = c.error;
    // Leftover figures must not leak into a failed record.
    FakeStatfs::figures = {4096, 1000, 10};
    const StorageInfo info = getStorage("/net/share", FakeStatfs::call);
    EXPECT_EQ(FakeStatfs::calls, 1);
    expectFailed(info, "/net/share", c.text);
  }
}

// Values from 2^63 up would turn negative if they passed through a signed type. Dividing by 2^30
// only changes the exponent, so the one rounding is the conversion to double: 2^53 + 1 becomes
// 2^53 and gives 2^23.
TEST(BytesToGB, ConvertsThroughTheUnsignedValue) {
  struct Case {
    std::uint64_t bytes;
    double gb;
  };
  constexpr Case kCases[] = {
      {0, 0.0},
      {1, 1.0 / 1073741824.0},
      {1073741824, 1.0},
      {std::uint64_t{1} << 53, 8'388'608.0},
      {(std::uint64_t{1} << 53) + 1, 8'388'608.0},  // rounds to even
      {std::uint64_t{1} << 63, 8'589'934'592.0},
      {kMax, 17'179'869'184.0},  // converts to 2^64
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(bytesToGB(c.bytes), c.gb) << c.bytes;
  }
}

// The real statfs.

TEST(RealStatfs, RootIsConsistent) {
  const StorageInfo info = getStorage("/");
  EXPECT_EQ(info.Path, "/");
  EXPECT_EQ(info.Error, "");
  EXPECT_GT(info.TotalBytes, 0u);
  EXPECT_EQ(info.UsedBytes + info.AvailableBytes, info.TotalBytes);
  EXPECT_GE(info.PercentUsed, 0.0);
  EXPECT_LE(info.PercentUsed, 100.0);
  EXPECT_EQ(info.TotalGB, bytesToGB(info.TotalBytes));
}

// Mount points of file systems on a block device, from /proc/self/mounts:
// local ones, whose statfs cannot hang. Those whose names need escapes are
// left out.
std::vector<std::string> localMountPoints() {
  std::vector<std::string> points;
  std::ifstream mounts("/proc/self/mounts");
  std::string source;
  std::string point;
  std::string rest;
  // The two extractions take the first two fields, and getline consumes the rest of the line so
  // that the next round starts at a new mount. If the file cannot be opened the list stays empty.
  while (mounts >> source >> point && std::getline(mounts, rest)) {
    if (source.starts_with("/dev/") && point.find('\\') == std::string::npos) points.push_back(point);
  }
  return points;
}

// Blocks free but reserved for the privileged user are not available to
// others: "available" is f_bavail, and used is everything else, the reserve
// included. Checked against the kernel's own figures on the local file
// systems (and "/"), the reserve's share wherever one is kept (ext4's
// default is 5 %).
TEST(RealStatfs, AvailableIsWhatOthersMayUseAndTheReserveCountsAsUsed) {
  std::vector<std::string> paths = localMountPoints();
  paths.push_back("/");
  int checked = 0;
  for (const std::string& path : paths) {
    // The figures of a busy file system move; a measurement is compared with
    // the kernel's figures only when they were the same just before and after.
    for (int attempt = 0; attempt < 100; ++attempt) {
      struct statfs before = {};
      struct statfs after = {};
      // A path that statfs cannot read is given up without being counted; only changed figures
      // lead to another attempt.
      if (::statfs(path.c_str(), &before) != 0) break;
      const StorageInfo info = getStorage(path);
      if (::statfs(path.c_str(), &after) != 0) break;
      if (before.f_bavail != after.f_bavail || before.f_blocks != after.f_blocks) continue;
      const auto bsize = static_cast<std::uint64_t>(before.f_bsize);
      EXPECT_EQ(info.Error, "") << path;
      EXPECT_EQ(info.TotalBytes, static_cast<std::uint64_t>(before.f_blocks) * bsize) << path;
      EXPECT_EQ(info.AvailableBytes, static_cast<std::uint64_t>(before.f_bavail) * bsize) << path;
      EXPECT_EQ(info.UsedBytes, static_cast<std::uint64_t>(before.f_blocks - before.f_bavail) * bsize) << path;
      // With 1000 blocks, 300 free and 250 available, used is 750 blocks, more than the 700 that
      // are really occupied.
      if (before.f_bfree > before.f_bavail) {
        EXPECT_GT(info.UsedBytes, static_cast<std::uint64_t>(before.f_blocks - before.f_bfree) * bsize) << path;
      }
      ++checked;
      break;
    }
  }
  // Without this the test would pass even if every path had been skipped.
  EXPECT_GT(checked, 0) << "no file system held still for a measurement";
}

TEST(RealStatfs, ProcReportsNoSizeAndZeroPercent) {
  const StorageInfo info = getStorage("/proc");
  ASSERT_EQ(info.Error, "");
  EXPECT_EQ(info.TotalBytes, 0u);
  EXPECT_EQ(info.PercentUsed, 0.0);
}

TEST(RealStatfs, MissingAndEmptyPathsAreNotFound) {
  // The empty path is not special to getStorage; it gets the same error as a missing one. The
  // relative name is looked up in the working directory.
  for (const std::string path : {"/nonexistent-orvane-dir/x", "", "nonexistent-orvane-relative"}) {
    expectFailed(getStorage(path), path, "no such file or directory");
  }
}

class RealStatfsWithFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "orvane_measure_XXXXXX";
    // mkstemp writes the final name over the X characters, so it needs the string's own writable
    // buffer.
    const int fd = ::mkstemp(tmpl.data());
    ASSERT_GE(fd, 0) << "mkstemp: errno " << errno;
    ::close(fd);
    // Set only once the file exists. If the assertion above fails, TearDown still runs, finds the
    // name empty and removes nothing.
    file_ = tmpl;
  }
  void TearDown() override {
    if (!file_.empty()) ::unlink(file_.c_str());
  }
  std::string file_;
};

TEST_F(RealStatfsWithFile, PathBelowRegularFileIsNotADirectory) {
  const std::string path = file_ + "/below";
  expectFailed(getStorage(path), path, "not a directory");
}

TEST_F(RealStatfsWithFile, FileIsMeasuredAsItsFileSystem) {
  // The trailing slash is kept so that a file directly under the root yields "/" and not an empty
  // path.
  const std::string dir = file_.substr(0, file_.rfind('/') + 1);
  const StorageInfo ofFile = getStorage(file_);
  const StorageInfo ofDir = getStorage(dir);
  ASSERT_EQ(ofFile.Error, "");
  ASSERT_EQ(ofDir.Error, "");
  EXPECT_EQ(ofFile.Path, file_);
  EXPECT_EQ(ofDir.Path, dir);
  // Used space may move between the two calls; the size does not.
  EXPECT_EQ(ofFile.TotalBytes, ofDir.TotalBytes);
}

}  // namespace
}  // namespace orvane::storage
