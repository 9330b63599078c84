// Locks, events and threads of the OS layer.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "sys/clock.h"
#include "sys/event.h"
#include "sys/lock.h"
#include "sys/thread.h"
#include "tests/sys/thread_helper.h"
#include "tests/support/test_support.h"

namespace {

using test::Runner;

constexpr int kLong = 10000;  // upper bound of every wait that should end

struct EventDeleter {
  void operator()(SysEvent* e) const { SysEventClose(e); }
};
using Event = std::unique_ptr<SysEvent, EventDeleter>;

struct LockDeleter {
  void operator()(SysLock* l) const { SysLockDestroy(l); }
};
using Lock = std::unique_ptr<SysLock, LockDeleter>;

// TryEnter on another thread: whether it got the lock (released at once).
bool TryFromOtherThread(SysLock* lock) {
  auto r = Runner::Start([lock]() -> unsigned {
    if (!SysLockTryEnter(lock)) return 0;
    SysLockLeave(lock);
    return 1;
  });
  unsigned code = 0;
  EXPECT_TRUE(SysThreadWaitEnded(r->thread(), kLong));
  EXPECT_TRUE(SysThreadGetExitCode(r->thread(), &code));
  return code == 1;
}

TEST(SysLock, IsRecursiveAndExcludesOtherThreadsUntilFullyReleased) {
  Lock lock(SysLockCreate());
  ASSERT_NE(lock, nullptr);
  EXPECT_TRUE(TryFromOtherThread(lock.get()));

  SysLockEnter(lock.get());
  SysLockEnter(lock.get());
  EXPECT_TRUE(SysLockTryEnter(lock.get()));  // the owner may always re-enter
  EXPECT_FALSE(TryFromOtherThread(lock.get()));
  SysLockLeave(lock.get());
  SysLockLeave(lock.get());
  EXPECT_FALSE(TryFromOtherThread(lock.get()));  // still held once
  SysLockLeave(lock.get());
  EXPECT_TRUE(TryFromOtherThread(lock.get()));
}

// Whether a thread holds the lock, asked from that thread and from another:
// the engine's lock-rule checks rest on this answer.
bool HeldFromOtherThread(SysLock* lock) {
  auto r = Runner::Start([lock]() -> unsigned { return SysLockHeldByCaller(lock) ? 1 : 0; });
  unsigned code = 2;
  EXPECT_TRUE(SysThreadWaitEnded(r->thread(), kLong));
  EXPECT_TRUE(SysThreadGetExitCode(r->thread(), &code));
  return code == 1;
}

TEST(SysLock, KnowsWhetherTheCallingThreadHoldsIt) {
  EXPECT_FALSE(SysLockHeldByCaller(nullptr));
  Lock lock(SysLockCreate());
  ASSERT_NE(lock, nullptr);
  EXPECT_FALSE(SysLockHeldByCaller(lock.get()));

  SysLockEnter(lock.get());
  ASSERT_TRUE(SysLockTryEnter(lock.get()));
  EXPECT_TRUE(SysLockHeldByCaller(lock.get()));
  EXPECT_FALSE(HeldFromOtherThread(lock.get()));
  SysLockLeave(lock.get());
  EXPECT_TRUE(SysLockHeldByCaller(lock.get()));  // still held once
  SysLockLeave(lock.get());
  EXPECT_FALSE(SysLockHeldByCaller(lock.get()));

  // Held by another thread: not by this one, and that thread knows it holds it.
  Event holding(SysEventCreate(true, "holding"));
  Event release(SysEventCreate(true, "release"));
  std::atomic<bool> heldThere{false};
  auto r = Runner::Start([&]() -> unsigned {
    if (!SysLockTryEnter(lock.get())) return 1;
    heldThere = SysLockHeldByCaller(lock.get());
    SysEventSet(holding.get());
    SysEventWait(release.get(), kLong);
    SysLockLeave(lock.get());
    return 0;
  });
  ASSERT_TRUE(SysEventWait(holding.get(), kLong));
  EXPECT_TRUE(heldThere);
  EXPECT_FALSE(SysLockHeldByCaller(lock.get()));
  SysEventSet(release.get());
  ASSERT_TRUE(SysThreadWaitEnded(r->thread(), kLong));
  unsigned code = 1;
  EXPECT_TRUE(SysThreadGetExitCode(r->thread(), &code));
  EXPECT_EQ(code, 0u);
  EXPECT_FALSE(SysLockHeldByCaller(lock.get()));
}

TEST(SysLock, EnterWaitsForTheOwnerToLeave) {
  Lock lock(SysLockCreate());
  std::atomic<bool> released{false};
  std::atomic<bool> sawReleased{false};
  Event waiting(SysEventCreate(true, "waiting"));
  SysLockEnter(lock.get());
  auto r = Runner::Start([&]() -> unsigned {
    SysEventSet(waiting.get());
    SysLockEnter(lock.get());
    sawReleased = released.load();
    SysLockLeave(lock.get());
    return 0;
  });
  ASSERT_TRUE(SysEventWait(waiting.get(), kLong));
  released = true;
  SysLockLeave(lock.get());
  ASSERT_TRUE(SysThreadWaitEnded(r->thread(), kLong));
  EXPECT_TRUE(sawReleased);
}

TEST(SysEvent, AutoResetIsTakenByOneWaitManualResetStaysSet) {
  Event autoReset(SysEventCreate(false, "auto"));
  Event manual(SysEventCreate(true, "manual"));
  ASSERT_NE(autoReset, nullptr);
  ASSERT_NE(manual, nullptr);

  EXPECT_FALSE(SysEventWait(autoReset.get(), 0));  // created not signalled
  EXPECT_FALSE(SysEventWait(manual.get(), 0));
  EXPECT_FALSE(SysEventWait(autoReset.get(), 20));  // a timed wait that runs out

  EXPECT_TRUE(SysEventSet(autoReset.get()));
  EXPECT_TRUE(SysEventSet(autoReset.get()));  // signals do not add up
  EXPECT_TRUE(SysEventWait(autoReset.get(), 0));
  EXPECT_FALSE(SysEventWait(autoReset.get(), 0));

  EXPECT_TRUE(SysEventSet(manual.get()));
  EXPECT_TRUE(SysEventWait(manual.get(), 0));
  EXPECT_TRUE(SysEventWait(manual.get(), 20));
  EXPECT_TRUE(SysEventWait(manual.get(), -1));
}

TEST(SysEvent, SetWakesWaitersOneForAutoAllForManual) {
  for (bool manualReset : {false, true}) {
    SCOPED_TRACE(manualReset ? "manual" : "auto");
    Event event(SysEventCreate(manualReset, "e"));
    std::atomic<int> started{0};
    std::atomic<int> woken{0};
    auto waiter = [&]() -> unsigned {
      ++started;
      if (SysEventWait(event.get(), -1)) ++woken;
      return 0;
    };
    auto a = Runner::Start(waiter);
    auto b = Runner::Start(waiter);
    ASSERT_TRUE(test::WaitFor([&] { return started == 2; }, kLong));
    SysEventSet(event.get());
    ASSERT_TRUE(test::WaitFor([&] { return woken >= 1; }, kLong));
    if (manualReset) {
      EXPECT_TRUE(test::WaitFor([&] { return woken == 2; }, kLong));
    } else {
      SysSleep(50);
      EXPECT_EQ(woken, 1);  // one signal releases one waiter
      SysEventSet(event.get());
      EXPECT_TRUE(test::WaitFor([&] { return woken == 2; }, kLong));
    }
  }
}

// The pump's start: the starting thread waits for the pump's signal and
// closes the event at once, while the setter may still be inside its set.
// A set that touches the event after its signal is a use after free (the
// asan and tsan builds see it).
TEST(SysEvent, AWaiterMayCloseTheEventAsSoonAsItHasTheSignal) {
  for (bool manualReset : {false, true}) {
    SCOPED_TRACE(manualReset ? "manual" : "auto");
    for (int round = 0; round < 100; ++round) {
      SysEvent* event = SysEventCreate(manualReset, "e");
      ASSERT_NE(event, nullptr);
      auto setter = Runner::Start([event]() -> unsigned {
        // Mostly after the waiter has begun to wait, which is when a set
        // has a waiter to wake (the race needs no exact timing to be seen
        // by tsan, only a set that wakes).
        SysSleep(1);
        SysEventSet(event);
        return 0;
      });
      ASSERT_TRUE(SysEventWait(event, kLong));
      SysEventClose(event);
      ASSERT_TRUE(SysThreadWaitEnded(setter->thread(), kLong));
    }
  }
}

TEST(SysThread, SuspendedStartThenExitCodeOfTheProcedure) {
  std::atomic<bool> ran{false};
  Event proceed(SysEventCreate(true, "proceed"));
  Runner r([&]() -> unsigned {
    ran = true;
    SysEventWait(proceed.get(), kLong);
    return 42;
  });
  ASSERT_NE(r.thread(), nullptr);
  unsigned code = 0;
  SysSleep(20);
  EXPECT_FALSE(ran);  // nothing runs before the resume
  ASSERT_TRUE(SysThreadGetExitCode(r.thread(), &code));
  EXPECT_EQ(code, kSysStillActive);
  EXPECT_EQ(kSysStillActive, 259u);
  EXPECT_TRUE(SysThreadSetPriority(r.thread(), SysPriority::AboveNormal));
  EXPECT_FALSE(SysThreadWaitEnded(r.thread(), 10));

  ASSERT_TRUE(SysThreadResume(r.thread()));
  ASSERT_TRUE(test::WaitFor([&] { return ran.load(); }, kLong));
  ASSERT_TRUE(SysThreadGetExitCode(r.thread(), &code));
  EXPECT_EQ(code, kSysStillActive);  // running, blocked on the event
  EXPECT_FALSE(SysThreadWaitEnded(r.thread(), 10));

  SysEventSet(proceed.get());
  ASSERT_TRUE(SysThreadWaitEnded(r.thread(), kLong));
  EXPECT_TRUE(SysThreadWaitEnded(r.thread(), 0));
  ASSERT_TRUE(SysThreadGetExitCode(r.thread(), &code));
  EXPECT_EQ(code, 42u);
}

TEST(SysThread, CloseLeavesTheThreadRunning) {
  Event proceed(SysEventCreate(true, "proceed"));
  std::atomic<bool> finished{false};
  struct Args {
    SysEvent* proceed;
    std::atomic<bool>* finished;
  } args{proceed.get(), &finished};
  SysThread* t = SysThreadCreateSuspended(
      [](void* p) -> unsigned {
        Args* a = static_cast<Args*>(p);
        SysEventWait(a->proceed, kLong);
        *a->finished = true;
        return 0;
      },
      &args);
  ASSERT_NE(t, nullptr);
  SysThreadResume(t);
  SysThreadClose(t);
  SysEventSet(proceed.get());
  EXPECT_TRUE(test::WaitFor([&] { return finished.load(); }, kLong));
}

// Terminate ends a thread wherever it waits, with the given exit code.
TEST(SysThread, TerminateEndsABlockedThreadWithTheGivenCode) {
  Event never(SysEventCreate(true, "never"));
  Lock held(SysLockCreate());
  SysLockEnter(held.get());
  struct Case {
    const char* name;
    std::function<void()> block;
  } cases[] = {
      {"sleep", [] { SysSleep(10 * 60 * 1000); }},
      {"event wait", [&] { SysEventWait(never.get(), -1); }},
      {"entering a lock held elsewhere", [&] { SysLockEnter(held.get()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> blocking{false};
    std::atomic<bool> passed{false};
    Runner r([&]() -> unsigned {
      blocking = true;
      c.block();
      passed = true;
      return 0;
    });
    SysThreadResume(r.thread());
    ASSERT_TRUE(test::WaitFor([&] { return blocking.load(); }, kLong));
    SysSleep(20);  // let it reach its wait (terminating earlier is fine too)
    EXPECT_TRUE(SysThreadTerminate(r.thread(), 7));
    EXPECT_TRUE(SysThreadWaitEnded(r.thread(), kLong));
    unsigned code = 0;
    EXPECT_TRUE(SysThreadGetExitCode(r.thread(), &code));
    EXPECT_EQ(code, 7u);
    EXPECT_FALSE(passed);
  }
  SysLockLeave(held.get());
}

TEST(SysThread, TerminateBeforeResumeEndsTheThreadUnrun) {
  // Several rounds, each after a thread that ran to its end: on POSIX the
  // later rounds are set aside a kept worker (handed its thread only at the
  // resume or the termination) rather than a new one.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      Runner done([]() -> unsigned { return 0; });
      ASSERT_TRUE(SysThreadResume(done.thread()));
      ASSERT_TRUE(SysThreadWaitEnded(done.thread(), kLong));
    }
    std::atomic<bool> ran{false};
    Runner r([&]() -> unsigned {
      ran = true;
      return 0;
    });
    ASSERT_TRUE(SysThreadTerminate(r.thread(), 3));
    ASSERT_TRUE(SysThreadWaitEnded(r.thread(), kLong));
    unsigned code = 0;
    EXPECT_TRUE(SysThreadGetExitCode(r.thread(), &code));
    EXPECT_EQ(code, 3u);
    EXPECT_FALSE(ran);
  }
}

#ifndef _WIN32
// POSIX ends threads by cancellation, never inside a SysLock: the thread is
// ended at its first cancellation point after it has left the lock.
TEST(SysThread, PosixTerminateWaitsUntilTheThreadHasLeftItsLock) {
  Lock lock(SysLockCreate());
  Event holding(SysEventCreate(true, "holding"));
  Event release(SysEventCreate(true, "release"));
  std::atomic<bool> left{false};
  std::atomic<bool> pastSleep{false};
  Runner target([&]() -> unsigned {
    SysLockEnter(lock.get());
    SysLockEnter(lock.get());  // recursion keeps it deferred until the last leave
    SysEventSet(holding.get());
    SysEventWait(release.get(), -1);  // a cancellation point, but the lock is held
    SysSleep(1);
    SysLockLeave(lock.get());
    SysSleep(1);  // still held once
    SysLockLeave(lock.get());
    left = true;
    SysSleep(10 * 60 * 1000);
    pastSleep = true;
    return 0;
  });
  SysThreadResume(target.thread());
  ASSERT_TRUE(SysEventWait(holding.get(), kLong));

  std::atomic<bool> terminated{false};
  auto terminator = Runner::Start([&]() -> unsigned {
    bool ok = SysThreadTerminate(target.thread(), 9);
    terminated = true;
    return ok ? 1 : 0;
  });
  SysSleep(50);
  EXPECT_FALSE(terminated);  // the target still holds the lock
  EXPECT_FALSE(SysThreadWaitEnded(target.thread(), 0));
  EXPECT_FALSE(SysLockTryEnter(lock.get()));

  SysEventSet(release.get());
  ASSERT_TRUE(SysThreadWaitEnded(terminator->thread(), kLong));
  unsigned code = 0;
  ASSERT_TRUE(SysThreadGetExitCode(terminator->thread(), &code));
  EXPECT_EQ(code, 1u);
  ASSERT_TRUE(SysThreadGetExitCode(target.thread(), &code));
  EXPECT_EQ(code, 9u);
  EXPECT_TRUE(left);
  EXPECT_FALSE(pastSleep);
  ASSERT_TRUE(SysLockTryEnter(lock.get()));  // free again
  SysLockLeave(lock.get());
}
#endif

TEST(SysClock, TickCountAdvancesOverASleep) {
  std::uint32_t before = SysTickCount();
  SysSleep(50);
  std::uint32_t elapsed = SysTickCount() - before;
  // A lower bound only (tick granularity may be 16 ms); no upper bound.
  EXPECT_GE(elapsed, 30u);
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = static_cast<int>(y - era * 400);
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

TEST(SysClock, WallClockFieldsAgreeWithEachOther) {
  SysSystemTime utc{}, local{};
  std::int64_t before = SysTimeSeconds();
  SysGetUtcTime(&utc);
  SysGetLocalTime(&local);
  std::int64_t after = SysTimeSeconds();

  for (const SysSystemTime* t : {&utc, &local}) {
    EXPECT_GE(t->Year, 2020);
    EXPECT_TRUE(t->Month >= 1 && t->Month <= 12);
    EXPECT_TRUE(t->Day >= 1 && t->Day <= 31);
    EXPECT_LE(t->Hour, 23);
    EXPECT_LE(t->Minute, 59);
    EXPECT_LE(t->Second, 59);
    EXPECT_LE(t->Milliseconds, 999);
    std::int64_t days = DaysFromCivil(t->Year, t->Month, t->Day);
    EXPECT_EQ(t->DayOfWeek, (days + 4) % 7);  // 1970-01-01 was a Thursday
  }
  std::int64_t utcSeconds =
      DaysFromCivil(utc.Year, utc.Month, utc.Day) * 86400 + utc.Hour * 3600 + utc.Minute * 60 + utc.Second;
  EXPECT_GE(utcSeconds, before);
  EXPECT_LE(utcSeconds, after);
  std::int64_t localSeconds = DaysFromCivil(local.Year, local.Month, local.Day) * 86400 +
                              local.Hour * 3600 + local.Minute * 60 + local.Second;
  EXPECT_LE(std::llabs(localSeconds - utcSeconds), 14 * 3600 + 60);  // a real time zone
}

}  // namespace
