/*
 * Pins down the wait between failed accepts and the exact log line that reports one. The delay
 * tests feed in the previous delay and check the next, while the line tests pass the time as Unix
 * seconds, so no clock is involved.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/server.h"
#include "scoped_env.h"

namespace orvane::net {
namespace {

TEST(AcceptDelayMs, FiveMillisecondsDoublingUpToOneSecond) {
  struct Case {
    int previous;
    int next;
  };
  // 501 and 999 are not reached from zero; they show that doubling is capped, as 1002 and 1998
  // both become 1000.
  const Case kCases[] = {{0, 5},     {5, 10},    {10, 20},    {20, 40},     {40, 80},    {80, 160},
                         {160, 320}, {320, 640}, {640, 1000}, {1000, 1000}, {999, 1000}, {501, 1000}};
  for (const Case& c : kCases) EXPECT_EQ(acceptDelayMs(c.previous), c.next) << "after " << c.previous;

  // A run of failures, starting from none.
  std::vector<int> run;
  // Each result is the next input, and the loop ends by length: eight doublings up to 640, then
  // three at the cap.
  for (int delay = 0; run.size() < 11;) run.push_back(delay = acceptDelayMs(delay));
  EXPECT_EQ(run, (std::vector<int>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000}));
}

// The line's time is local time; the zone is fixed for the test.
class AcceptErrorLine : public ::testing::Test {
 protected:
  void SetUp() override { zone_.set("UTC"); }
  testing::ScopedEnv zone_{"TZ"};
};

TEST_F(AcceptErrorLine, LocalTimeErrorAndDelayWithItsUnit) {
  const std::string error = "accept tcp [::]:6060: accept4: too many open files";
  struct Case {
    int delayMs;
    long long unixSeconds;
    std::string line;
  };
  const Case kCases[] = {
      {5, 0, "1970/01/01 00:00:00 http: Accept error: " + error + "; retrying in 5ms\n"},
      {10, 981173106, "2001/02/03 04:05:06 http: Accept error: " + error + "; retrying in 10ms\n"},
      {640, 1797292799, "2026/12/14 23:59:59 http: Accept error: " + error + "; retrying in 640ms\n"},
      {1000, 1797292799, "2026/12/14 23:59:59 http: Accept error: " + error + "; retrying in 1s\n"},
  };
  for (const Case& c : kCases) EXPECT_EQ(acceptErrorLine(error, c.delayMs, c.unixSeconds), c.line);
}

TEST_F(AcceptErrorLine, FollowsTheLocalZone) {
  // POSIX zone offsets count westward as positive, hence the minus sign for east.
  zone_.set("UTC-2");  // two hours east of UTC
  EXPECT_EQ(acceptErrorLine("e", 5, 0), "1970/01/01 02:00:00 http: Accept error: e; retrying in 5ms\n");
}

}  // namespace
}  // namespace orvane::net
