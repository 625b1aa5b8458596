#include "app/stop_signal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// Shared with the signal handler, so lock-free atomics of plain values only.
std::atomic<int> g_event_fd{-1};
std::atomic<int> g_signals{0};
std::atomic<bool> g_requested{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

void WakeAll() {
  const std::uint64_t one = 1;
  const int fd = g_event_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    // write(2) is async-signal-safe; a full counter would only mean the waiters are already woken.
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
  }
}

extern "C" void OnStopSignal(int sig) {
  if (g_signals.fetch_add(1, std::memory_order_relaxed) >= 1) {
    ::_exit(128 + sig); // the second signal: the operator does not want to wait for the clean stop
  }
  const int saved = errno;
  g_requested.store(true, std::memory_order_release);
  WakeAll();
  errno = saved;
}

// The request events' descriptors, each shared with its signal's handler (SIGHUP: reload, SIGUSR1: manual clip).
std::atomic<int> g_reload_fd{-1};
std::atomic<int> g_manual_clip_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void PostRequest(const std::atomic<int> &slot) {
  const int saved = errno;
  const std::uint64_t one = 1;
  const int fd = slot.load(std::memory_order_relaxed);
  if (fd >= 0) {
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one); // async-signal-safe
  }
  errno = saved;
}

extern "C" void OnReloadSignal(int) { PostRequest(g_reload_fd); }
extern "C" void OnManualClipSignal(int) { PostRequest(g_manual_clip_fd); }

// A request signal's event (left readable once written until TakeRequest reads it, so requests that come before
// main looks add up to one) and its handler. Throws std::runtime_error naming `what` when the event cannot be made
// or a handler for the signal is already installed.
int InstallRequest(int signo, std::atomic<int> &slot, void (*handler)(int), const char *what) {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    throw std::runtime_error(std::string("cannot create the ") + what + " event");
  }
  int none = -1;
  if (!slot.compare_exchange_strong(none, fd)) {
    ::close(fd);
    throw std::runtime_error(std::string("a second ") + what + " signal handler");
  }
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(signo, &sa, nullptr);
  return fd;
}

// Ignored rather than the default, which would end the process: a request that races the station's exit must not
// turn a clean stop into a death by signal (which a service manager would restart).
void RemoveRequest(int signo, std::atomic<int> &slot, int fd) {
  std::signal(signo, SIG_IGN);
  slot.store(-1, std::memory_order_relaxed);
  ::close(fd);
}

bool TakeRequest(int fd) {
  std::uint64_t count = 0;
  return ::read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count) && count > 0;
}

// Polls the stop event and up to three more descriptors (-1: none); true when one of them is readable.
bool PollFor(int fd, int timeout_ms, std::initializer_list<int> also = {}) {
  pollfd pfds[4] = {{fd, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
  nfds_t count = 1;
  for (const int other : also) {
    if (count < 4) {
      pfds[count++].fd = other; // a negative descriptor is ignored by poll(2)
    }
  }
  for (;;) {
    const int ready = ::poll(pfds, count, timeout_ms);
    if (ready >= 0 || errno != EINTR) {
      return ready > 0;
    }
    if (g_requested.load(std::memory_order_acquire)) {
      return true;
    }
  }
}

} // namespace

TStopSignal::TStopSignal() {
  // Semaphore-free eventfd left readable once written: every poller sees the request, none consumes it.
  Fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (Fd_ < 0) {
    throw std::runtime_error("cannot create the stop event");
  }
  int none = -1;
  if (!g_event_fd.compare_exchange_strong(none, Fd_)) {
    ::close(Fd_);
    throw std::runtime_error("a second stop signal handler");
  }
  g_signals.store(0, std::memory_order_relaxed);
  g_requested.store(false, std::memory_order_relaxed);
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

TStopSignal::~TStopSignal() {
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
  g_event_fd.store(-1, std::memory_order_relaxed);
  ::close(Fd_);
}

bool TStopSignal::Requested() const { return g_requested.load(std::memory_order_acquire); }

void TStopSignal::Raise() {
  g_requested.store(true, std::memory_order_release);
  WakeAll();
}

bool TStopSignal::WaitFor(std::chrono::milliseconds limit) const { return WaitFor(limit, {}); }

bool TStopSignal::WaitFor(std::chrono::milliseconds limit, std::initializer_list<int> also) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (Requested()) {
      return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    if (PollFor(Fd_, static_cast<int>(left.count()), also) && !Requested()) {
      return false; // one of `also` is readable
    }
  }
}

void TStopSignal::Wait() const {
  while (!Requested()) {
    PollFor(Fd_, -1);
  }
}

TReloadSignal::TReloadSignal() : Fd_(InstallRequest(SIGHUP, g_reload_fd, OnReloadSignal, "reload")) {}

TReloadSignal::~TReloadSignal() { RemoveRequest(SIGHUP, g_reload_fd, Fd_); }

bool TReloadSignal::Take() { return TakeRequest(Fd_); }

void TReloadSignal::Raise() { OnReloadSignal(SIGHUP); }

TManualClipSignal::TManualClipSignal()
    : Fd_(InstallRequest(SIGUSR1, g_manual_clip_fd, OnManualClipSignal, "manual clip")) {}

TManualClipSignal::~TManualClipSignal() { RemoveRequest(SIGUSR1, g_manual_clip_fd, Fd_); }

bool TManualClipSignal::Take() { return TakeRequest(Fd_); }

void TManualClipSignal::Raise() { OnManualClipSignal(SIGUSR1); }
