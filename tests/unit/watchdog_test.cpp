// The watchdog's judgement of one slot, tick by tick: what counts as stuck,
// and whose name gets marked; and its sleep while no blocking call is in
// progress, which every call must end, wherever it runs.

#include "net/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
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

// Polls `done` until it holds, for 30 s at most: waits for a state, not a
// measure of time.
template <class Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

bool asleep(int watchdogs) {
  return eventually([&] { return sys::sleepingWatchers() == watchdogs; });
}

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

TEST(Watchdog, SleepsWithoutCallsAndACallWakesItToCountTicks) {
  // This thread has no slot, as a pool thread has none: only the ticks say
  // whether its call was slow.
  const Names names{"woke-it"};
  const Watchdog watchdog([] {});
  ASSERT_TRUE(asleep(1)) << "an idle watchdog never went to sleep";
  const std::uint64_t before = sys::tick();
  std::this_thread::sleep_for(std::chrono::milliseconds(10 * sys::kTickMs));
  EXPECT_EQ(sys::tick(), before) << "an idle watchdog kept ticking";
  {
    const sys::BlockingCall call("woke-it");
    EXPECT_TRUE(eventually([&] { return sys::tick() >= before + 2; })) << "a call did not wake the watchdog";
  }
  EXPECT_TRUE(sys::mayBlock("woke-it")) << "a call held for two ticks was not marked slow";
  EXPECT_TRUE(asleep(1)) << "the watchdog stayed awake after the call ended";
}

TEST(Watchdog, LoopCallBegunWhileItSleepsIsClaimedStuck) {
  const Names names{"slept-through"};
  std::atomic<int> reliefs{0};
  Watchdog watchdog([&] { reliefs.fetch_add(1); });
  std::thread loop([&] {
    watchdog.enter();
    if (asleep(1)) {
      {
        const sys::BlockingCall call("slept-through");
        EXPECT_TRUE(eventually([&] { return reliefs.load() == 1; })) << "a call begun while asleep was not claimed";
      }
      EXPECT_TRUE(sys::relieved());
    } else {
      ADD_FAILURE() << "the watchdog of an idle loop never went to sleep";
    }
    watchdog.leave();
  });
  loop.join();
  EXPECT_TRUE(sys::mayBlock("slept-through"));
  EXPECT_EQ(reliefs.load(), 1);
}

TEST(Watchdog, EveryWatchdogWakesForACallAndEndsWhenDestroyed) {
  {
    std::vector<std::unique_ptr<Watchdog>> watchdogs;
    for (int i = 0; i < 3; ++i) watchdogs.push_back(std::make_unique<Watchdog>([] {}));
    ASSERT_TRUE(asleep(3));
    {
      const sys::BlockingCall call("wakes-all");
      EXPECT_TRUE(asleep(0)) << "a call woke only some of the watchdogs";
    }
    EXPECT_TRUE(asleep(3));
    // Destroyed one by one, each while the others sleep or are just woken.
  }
  EXPECT_EQ(sys::sleepingWatchers(), 0);
  // Destroyed at every moment of its tick: waiting, going to sleep, asleep.
  // A wake-up lost to the destructor leaves the join, and this test, hung.
  for (int round = 0; round < 200; ++round) {
    const Watchdog watchdog([] {});
    std::this_thread::sleep_for(std::chrono::microseconds(round * 37 % (2 * sys::kTickMs * 1000)));
  }
}

}  // namespace
}  // namespace orvane::net
