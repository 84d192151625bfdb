// The watchdog's judgement of one slot, tick by tick: what counts as stuck,
// and whose path gets marked; a relief that cannot be had at once; and its
// sleep while no blocking call is in progress, which every call must end,
// wherever it runs.

#include "blocking/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "blocking/blocking_calls.h"
#include "blocking/call.h"

namespace orvane::blocking {
namespace {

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

bool asleep(const BlockingCalls& calls, int watchdogs) {
  return eventually([&] { return calls.sleepingWatchers() == watchdogs; });
}

// A watchdog that never relieves anything.
bool noRelief(bool /*again*/) { return true; }

TEST(Watchdog, ClaimsOnlyTheSameCallSeenAtTwoTicks) {
  BlockingCalls calls;
  BlockingSlot slot;
  const ThreadBinding binding(calls, &slot);
  std::uint64_t seen = 0;
  {
    const BlockingCall a("first");
    EXPECT_FALSE(Watchdog::claimStuck(calls, slot, seen)) << "claimed at the first sight";
  }
  {
    // Another call by the next tick: not the same one.
    const BlockingCall b("second");
    EXPECT_FALSE(Watchdog::claimStuck(calls, slot, seen)) << "took a new call for the old one";
    calls.advanceTick();
    EXPECT_TRUE(Watchdog::claimStuck(calls, slot, seen)) << "the same call at two ticks was not claimed";
    EXPECT_TRUE(calls.marks.mayBlock("second"));
    EXPECT_FALSE(calls.marks.mayBlock("first"));
    EXPECT_FALSE(relieved()) << "relieved before the call returned";
  }
  EXPECT_TRUE(relieved()) << "the claimed call's thread was not told";
}

TEST(Watchdog, MarksTheStuckCallNotTheNextOne) {
  // Once claimed, the stuck call may return at any moment and its thread
  // goes on with its request, making further calls. The mark must name the
  // stuck call's path, whatever the thread does after the claim.
  BlockingCalls calls;
  BlockingSlot slot;
  std::uint64_t seen = 0;
  std::thread owner([&] {
    const ThreadBinding binding(calls, &slot);
    {
      const BlockingCall stuck("stuck");
      EXPECT_FALSE(Watchdog::claimStuck(calls, slot, seen));
      calls.advanceTick();
      calls.advanceTick();
      EXPECT_TRUE(Watchdog::claimStuck(calls, slot, seen));
    }
    ASSERT_TRUE(relieved());
    // The relieved thread's next call leaves the slot alone.
    const BlockingCall next("next");
    EXPECT_EQ(slot.state.load(), 0u);
    EXPECT_EQ(slot.path, "stuck");
  });
  owner.join();
  EXPECT_TRUE(calls.marks.mayBlock("stuck"));
  EXPECT_FALSE(calls.marks.mayBlock("next")) << "the call after the stuck one was marked";
}

TEST(Watchdog, SleepsWithoutCallsAndACallWakesItToCountTicks) {
  // This thread has no slot, as a pool thread has none: only the ticks say
  // whether its call was slow.
  BlockingCalls calls;
  const ThreadBinding binding(calls);
  const Watchdog watchdog(calls, noRelief);
  ASSERT_TRUE(asleep(calls, 1)) << "an idle watchdog never went to sleep";
  const std::uint64_t before = calls.tick();
  std::this_thread::sleep_for(std::chrono::milliseconds(10 * BlockingCalls::kTickMs));
  EXPECT_EQ(calls.tick(), before) << "an idle watchdog kept ticking";
  {
    const BlockingCall call("woke-it");
    EXPECT_TRUE(eventually([&] { return calls.tick() >= before + 2; })) << "a call did not wake the watchdog";
  }
  EXPECT_TRUE(calls.marks.mayBlock("woke-it")) << "a call held for two ticks was not marked slow";
  EXPECT_TRUE(asleep(calls, 1)) << "the watchdog stayed awake after the call ended";
}

TEST(Watchdog, LoopCallBegunWhileItSleepsIsClaimedStuck) {
  BlockingCalls calls;
  std::atomic<int> reliefs{0};
  Watchdog watchdog(calls, [&](bool /*again*/) {
    reliefs.fetch_add(1);
    return true;
  });
  std::thread loop([&] {
    watchdog.enter();
    if (asleep(calls, 1)) {
      {
        const BlockingCall call("slept-through");
        EXPECT_TRUE(eventually([&] { return reliefs.load() == 1; })) << "a call begun while asleep was not claimed";
      }
      EXPECT_TRUE(relieved());
    } else {
      ADD_FAILURE() << "the watchdog of an idle loop never went to sleep";
    }
    watchdog.leave();
  });
  loop.join();
  EXPECT_TRUE(calls.marks.mayBlock("slept-through"));
  EXPECT_EQ(reliefs.load(), 1);
}

TEST(Watchdog, AReliefThatFailsIsTriedAgainEachTickUntilItHolds) {
  // No thread can be started (a pids limit): the watchdog asks again,
  // tick after tick, and stops asking once a relief holds.
  BlockingCalls calls;
  std::atomic<int> asked{0};
  std::atomic<int> again{0};
  Watchdog watchdog(calls, [&](bool isAgain) {
    again.fetch_add(isAgain ? 1 : 0);
    return asked.fetch_add(1) + 1 >= 4;
  });
  std::thread loop([&] {
    watchdog.enter();
    {
      const BlockingCall call("no-threads");
      EXPECT_TRUE(eventually([&] { return asked.load() >= 4; })) << "a failed relief was not tried again";
      std::this_thread::sleep_for(std::chrono::milliseconds(5 * BlockingCalls::kTickMs));
    }
    watchdog.leave();
  });
  loop.join();
  EXPECT_EQ(asked.load(), 4) << "asked again after a relief held";
  EXPECT_EQ(again.load(), 3);
}

TEST(Watchdog, EveryWatchdogWakesForACallAndEndsWhenDestroyed) {
  BlockingCalls calls;
  {
    std::vector<std::unique_ptr<Watchdog>> watchdogs;
    for (int i = 0; i < 3; ++i) watchdogs.push_back(std::make_unique<Watchdog>(calls, noRelief));
    ASSERT_TRUE(asleep(calls, 3));
    {
      const ThreadBinding binding(calls);
      const BlockingCall call("wakes-all");
      EXPECT_TRUE(asleep(calls, 0)) << "a call woke only some of the watchdogs";
    }
    EXPECT_TRUE(asleep(calls, 3));
    // Destroyed one by one, each while the others sleep or are just woken.
  }
  EXPECT_EQ(calls.sleepingWatchers(), 0);
  // Destroyed at every moment of its tick: waiting, going to sleep, asleep.
  // A wake-up lost to the destructor leaves the join, and this test, hung.
  for (int round = 0; round < 200; ++round) {
    const Watchdog watchdog(calls, noRelief);
    std::this_thread::sleep_for(std::chrono::microseconds(round * 37 % (2 * BlockingCalls::kTickMs * 1000)));
  }
}

}  // namespace
}  // namespace orvane::blocking
