// The watchdog's judgement of one slot, tick by tick: what counts as stuck,
// and whose name gets marked.

#include "net/watchdog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "sys/blocking_call.h"

namespace orvane::net {
namespace {

// Clears the marks of the names a test uses, before and after it.
struct Names {
  explicit Names(std::initializer_list<const char*> names) : names_(names.begin(), names.end()) { clear(); }
  ~Names() { clear(); }
  void clear() {
    for (const std::string& n : names_) sys::markFast(sys::blockingKey(n));
  }
  std::vector<std::string> names_;
};

TEST(Watchdog, ClaimsOnlyTheSameCallSeenAtTwoTicks) {
  const Names names{"first", "second"};
  sys::BlockingSlot slot;
  sys::watchedBy(&slot);
  std::uint64_t seen = 0;
  {
    const sys::BlockingCall a("first");
    EXPECT_FALSE(Watchdog::claimStuck(slot, seen)) << "claimed at the first sight";
  }
  {
    // Another call by the next tick: not the same one.
    const sys::BlockingCall b("second");
    EXPECT_FALSE(Watchdog::claimStuck(slot, seen)) << "took a new call for the old one";
    sys::advanceTick();
    EXPECT_TRUE(Watchdog::claimStuck(slot, seen)) << "the same call at two ticks was not claimed";
    EXPECT_TRUE(sys::mayBlock("second"));
    EXPECT_FALSE(sys::mayBlock("first"));
    EXPECT_FALSE(sys::relieved()) << "relieved before the call returned";
  }
  EXPECT_TRUE(sys::relieved()) << "the claimed call's thread was not told";
  sys::watchedBy(nullptr);
}

TEST(Watchdog, MarksTheStuckCallNotTheNextOne) {
  // Once claimed, the stuck call may return at any moment and its thread
  // goes on with its request, making further calls. The mark must name the
  // stuck call's path, whatever the thread does after the claim.
  const Names names{"stuck", "next"};
  sys::BlockingSlot slot;
  std::uint64_t seen = 0;
  std::thread owner([&] {
    sys::watchedBy(&slot);
    {
      const sys::BlockingCall stuck("stuck");
      EXPECT_FALSE(Watchdog::claimStuck(slot, seen));
      sys::advanceTick();
      sys::advanceTick();
      EXPECT_TRUE(Watchdog::claimStuck(slot, seen));
    }
    ASSERT_TRUE(sys::relieved());
    // The relieved thread's next call leaves the slot alone.
    const sys::BlockingCall next("next");
    EXPECT_EQ(slot.state.load(), 0u);
    EXPECT_EQ(slot.key.load(), sys::blockingKey("stuck"));
  });
  owner.join();
  EXPECT_TRUE(sys::mayBlock("stuck"));
  EXPECT_FALSE(sys::mayBlock("next")) << "the call after the stuck one was marked";
}

}  // namespace
}  // namespace orvane::net
