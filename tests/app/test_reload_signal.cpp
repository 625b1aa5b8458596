// The reload request (SIGHUP) and the manual clip request (SIGUSR1): raised in this process, each is taken once, wakes
// a stop wait at once through the extra descriptor, and never ends the process (neither with the handler installed
// nor after it is gone).
#include "app/stop_signal.h"

#include <chrono>
#include <csignal>
#include <stdexcept>

#include <poll.h>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

bool Readable(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  return ::poll(&pfd, 1, 0) == 1;
}

TEST(TReloadSignal, SighupIsTakenOnceAndWakesTheStopWaitWithoutStopping) {
  {
    TStopSignal stop;
    TReloadSignal reload;
    EXPECT_FALSE(reload.Take());
    EXPECT_FALSE(Readable(reload.Fd()));
    // Nothing pending: the wait runs to its limit.
    EXPECT_FALSE(stop.WaitFor(1ms, {reload.Fd()}));

    ASSERT_EQ(std::raise(SIGHUP), 0); // delivered to this thread before raise returns
    ASSERT_EQ(std::raise(SIGHUP), 0);
    EXPECT_TRUE(Readable(reload.Fd()));
    // A limit no test would wait for: only the pending request can end this wait early.
    EXPECT_FALSE(stop.WaitFor(std::chrono::hours(1), {-1, reload.Fd()}));
    EXPECT_FALSE(stop.Requested());
    EXPECT_TRUE(reload.Take()); // two signals, one reload
    EXPECT_FALSE(reload.Take());
    EXPECT_FALSE(Readable(reload.Fd()));

    reload.Raise();
    stop.Raise();
    EXPECT_TRUE(stop.WaitFor(std::chrono::hours(1), {reload.Fd()})) << "a stop request wins over a reload";
    EXPECT_TRUE(reload.Take());
  }
  ASSERT_EQ(std::raise(SIGHUP), 0); // ignored once the handler is gone: the process lives on
  SUCCEED();
}

TEST(TReloadSignal, ASecondInstanceIsRefused) {
  TReloadSignal first;
  EXPECT_THROW(TReloadSignal second, std::runtime_error);
  first.Raise();
  EXPECT_TRUE(first.Take());
}

TEST(TManualClipSignal, SigusrOneIsTakenOnceAndWakesTheStopWaitWithoutStopping) {
  {
    TStopSignal stop;
    TReloadSignal reload;
    TManualClipSignal manual;
    EXPECT_FALSE(manual.Take());
    ASSERT_EQ(std::raise(SIGUSR1), 0); // its default action would end the process
    ASSERT_EQ(std::raise(SIGUSR1), 0);
    EXPECT_TRUE(Readable(manual.Fd()));
    EXPECT_FALSE(Readable(reload.Fd())); // a manual clip request is no reload
    EXPECT_FALSE(stop.WaitFor(std::chrono::hours(1), {reload.Fd(), manual.Fd()}));
    EXPECT_FALSE(stop.Requested());
    EXPECT_TRUE(manual.Take()); // two signals before main looked: one request
    EXPECT_FALSE(manual.Take());
    EXPECT_FALSE(reload.Take());
    manual.Raise();
    EXPECT_TRUE(manual.Take());
    EXPECT_THROW(TManualClipSignal second, std::runtime_error);
  }
  ASSERT_EQ(std::raise(SIGUSR1), 0); // ignored once the handler is gone
  SUCCEED();
}

} // namespace
