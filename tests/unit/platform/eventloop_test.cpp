#include "platform/eventloop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/tick.h"

namespace {

using platform::EventLoop;

TEST(EventLoop, CurrentIsTheFirstLoopAlive) {
  EventLoop a;
  EventLoop b;
  EXPECT_EQ(&EventLoop::Current(), &a);
}

TEST(EventLoop, TimersRepeatUntilKilledAndRestartWithNewPeriods) {
  platform::ManualClock clock;
  EventLoop loop;
  int owner = 0, other = 0;
  int fired = 0, otherFired = 0;
  loop.SetTimer(&owner, 1, 10, [&] { ++fired; });
  loop.SetTimer(&other, 1, 10, [&] { ++otherFired; });
  ASSERT_TRUE(loop.RunUntil([&] { return fired >= 3; }, 2000));
  loop.KillTimer(&owner, 1);
  int now = fired;
  loop.RunUntil([] { return false; }, 60);
  EXPECT_EQ(fired, now);
  EXPECT_GT(otherFired, 3);  // the same id of another owner lives on
  // Setting an existing (owner, id) replaces its callback.
  std::string which;
  loop.SetTimer(&other, 1, 5, [&] { which = "new"; });
  ASSERT_TRUE(loop.RunUntil([&] { return which == "new"; }, 2000));
  loop.KillTimers(&other);
}

TEST(ManualClock, TimersFireAtTheirTimeOnTheClockAndAcrossTheWrap) {
  // Started just short of the 32-bit wrap, which the timers cross.
  platform::ManualClock clock(0xFFFFFF00u);
  EventLoop loop;
  EXPECT_EQ(platform::GetTickCount(), 0xFFFFFF00u);
  int owner = 0;
  std::vector<uint32_t> firedAt;
  loop.SetTimer(&owner, 1, 200, [&] { firedAt.push_back(platform::GetTickCount()); });
  struct Step {
    uint32_t advance;
    size_t fired;  // timer events so far
  };
  const Step steps[] = {
      {0, 0},     {199, 0},  {1, 1},  // due 200 ms after it was set
      {199, 1},   {1, 2},             // and every 200 ms after that
      {1000, 3},                      // five periods late: one event, not five
      {199, 3},   {1, 4},             // the next is a period after the late one
  };
  for (const Step& st : steps) {
    clock.Advance(st.advance);
    loop.RunOnce(0);
    ASSERT_EQ(firedAt.size(), st.fired) << "at " << platform::GetTickCount() - 0xFFFFFF00u;
  }
  EXPECT_EQ(firedAt, (std::vector<uint32_t>{0xFFFFFFC8u, 0x90u, 0x478u, 0x540u}));
  loop.KillTimers(&owner);
}

TEST(ManualClock, AWaitRunsTheClockInsteadOfSleeping) {
  platform::ManualClock clock(5000);
  EventLoop loop;
  int owner = 0;
  std::vector<std::pair<int, uint32_t>> events;
  loop.SetTimer(&owner, 1, 10000, [&] { events.push_back({1, platform::GetTickCount()}); });
  loop.SetTimer(&owner, 2, 30000, [&] { events.push_back({2, platform::GetTickCount()}); });
  // A turn that may wait for ever waits until the next timer is due.
  loop.RunOnce(-1);
  EXPECT_EQ(events, (std::vector<std::pair<int, uint32_t>>{{1, 15000}}));
  loop.RunOnce(-1);
  loop.RunOnce(-1);
  EXPECT_EQ(events, (std::vector<std::pair<int, uint32_t>>{{1, 15000}, {1, 25000}, {1, 35000}, {2, 35000}}));
  loop.KillTimers(&owner);
  // A bounded wait is spent on the clock too; a turn that must not wait
  // leaves it alone.
  EXPECT_FALSE(loop.RunUntil([] { return false; }, 4000));
  EXPECT_EQ(platform::GetTickCount(), 39000u);
  loop.RunOnce(0);
  EXPECT_EQ(platform::GetTickCount(), 39000u);
}

TEST(ManualClock, InputThatArrivesStopsTheClock) {
  platform::ManualClock clock(0);
  EventLoop loop;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int inputs = 0;
  loop.WatchFd(fds[0], POLLIN, [&](short) {
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    ++inputs;
  });
  int owner = 0, fired = 0;
  loop.SetTimer(&owner, 1, 1000, [&] { ++fired; });
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  loop.RunOnce(-1);
  EXPECT_EQ(inputs, 1);
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(platform::GetTickCount(), 0u);
  // Work posted from another thread wakes the loop the same way.
  std::thread poster([&loop] { loop.Post([] {}); });
  poster.join();
  loop.RunOnce(-1);
  EXPECT_EQ(platform::GetTickCount(), 0u);
  EXPECT_EQ(fired, 0);
  // Nothing more: the wait is the timer's.
  loop.RunOnce(-1);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(platform::GetTickCount(), 1000u);
  loop.KillTimers(&owner);
  loop.UnwatchFd(fds[0]);
  close(fds[0]);
  close(fds[1]);
}

TEST(ManualClock, GoingAwayGivesTheRealClockBack) {
  EXPECT_EQ(platform::InstalledManualClock(), nullptr);
  {
    platform::ManualClock outer(10);
    {
      platform::ManualClock inner(20);
      EXPECT_EQ(platform::GetTickCount(), 20u);
    }
    EXPECT_EQ(platform::GetTickCount(), 10u);
  }
  EXPECT_EQ(platform::InstalledManualClock(), nullptr);
}

TEST(EventLoop, ATimerNeverFiresInsideItself) {
  EventLoop loop;
  int owner = 0;
  int depth = 0, maxDepth = 0, fired = 0;
  loop.SetTimer(&owner, 7, 1, [&] {
    ++depth;
    ++fired;
    maxDepth = std::max(maxDepth, depth);
    // A nested wait (a modal step inside a timer) turns the loop again.
    for (int i = 0; i < 5; ++i) loop.RunOnce(3);
    --depth;
  });
  ASSERT_TRUE(loop.RunUntil([&] { return fired >= 3; }, 2000));
  EXPECT_EQ(maxDepth, 1);
  loop.KillTimers(&owner);
}

TEST(EventLoop, DeferredWorkRunsOnTheNextTurnAfterInput) {
  EventLoop loop;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::vector<std::string> order;
  loop.WatchFd(fds[0], POLLIN, [&](short) {
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    order.push_back("input");
  });
  loop.Defer([&] {
    order.push_back("deferred");
    loop.Defer([&] { order.push_back("deferred again"); });
  });
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  loop.RunOnce(0);
  EXPECT_EQ(order, (std::vector<std::string>{"input", "deferred"}));
  loop.RunOnce(1000);  // returns at once: deferred work is waiting
  EXPECT_EQ(order.back(), "deferred again");
  loop.UnwatchFd(fds[0]);
  close(fds[0]);
  close(fds[1]);
}

TEST(EventLoop, AWatchWithNoEventsIsNotPolled) {
  EventLoop loop;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);  // the read end now polls as hung up for ever
  int calls = 0;
  loop.WatchFd(fds[0], 0, [&](short) { ++calls; });
  int owner = 0;
  bool done = false;
  loop.SetTimer(&owner, 1, 30, [&] { done = true; });
  int turns = 0;
  while (!done) {
    loop.RunOnce(-1);
    ++turns;
  }
  EXPECT_EQ(calls, 0);
  EXPECT_LE(turns, 3);  // slept until the timer, no spinning
  loop.SetFdEvents(fds[0], POLLIN);
  loop.RunOnce(0);
  EXPECT_EQ(calls, 1);
  loop.UnwatchFd(fds[0]);
  close(fds[0]);
}

TEST(EventLoop, ModalRunsNestAndReturnTheirValues) {
  EventLoop loop;
  std::vector<int> results;
  loop.Defer([&] {
    loop.Defer([&] { loop.EndModal(2); });
    results.push_back(loop.RunModal());
    loop.EndModal(1);
  });
  results.push_back(loop.RunModal());
  EXPECT_EQ(results, (std::vector<int>{2, 1}));
}

TEST(EventLoop, PostedWorkArrivesFromOtherThreads) {
  EventLoop loop;
  std::atomic<int> sum{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&loop, &sum] {
      for (int i = 0; i < 100; ++i) loop.Post([&sum] { sum += 1; });
    });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(loop.RunUntil([&] { return sum == 400; }, 2000));
  // Posting to a loop that is gone does nothing.
  EventLoop* gone = new EventLoop;
  delete gone;
  EXPECT_FALSE(EventLoop::PostIfAlive(gone, [] {}));
  EXPECT_TRUE(EventLoop::PostIfAlive(&loop, [] {}));
}

TEST(EventLoop, TerminationSignalsBecomeLoopEvents) {
  EventLoop loop;
  std::vector<int> got;
  loop.OnTerminationSignal([&](int signo) { got.push_back(signo); });
  raise(SIGHUP);
  raise(SIGTERM);
  ASSERT_TRUE(loop.RunUntil([&] { return got.size() == 2; }, 2000));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{SIGHUP, SIGTERM}));
}

}  // namespace
