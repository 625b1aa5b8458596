#pragma once
// The station's stop request: SIGTERM or SIGINT (or the program itself, through Raise) asks every part to end
// cleanly; a second signal ends the process at once (status 128 + signal number). main owns the one instance
// for the process' lifetime; any thread may read it, and blocking calls add Fd() to their poll so that a stop
// request ends their wait at once.

#include <chrono>
#include <initializer_list>

class TStopSignal {
public:
  // Installs the SIGTERM and SIGINT handlers. Throws std::runtime_error when the event descriptor cannot be made
  // or a second instance exists.
  TStopSignal();
  // Restores the default handlers.
  ~TStopSignal();
  TStopSignal(const TStopSignal &) = delete;
  TStopSignal &operator=(const TStopSignal &) = delete;

  // Readable (POLLIN) from the first stop request on.
  int Fd() const { return Fd_; }
  bool Requested() const;
  // A stop request from the program itself (a failed engine, a test); not counted as a signal.
  void Raise();
  // Sleeps until a stop request (true) or until `limit` has passed (false).
  bool WaitFor(std::chrono::milliseconds limit) const;
  // As above, and also ends (false) as soon as one of `also` (descriptors, -1 for none) is readable.
  bool WaitFor(std::chrono::milliseconds limit, std::initializer_list<int> also) const;
  // Sleeps until a stop request.
  void Wait() const;

private:
  int Fd_ = -1;
};

// The station's reload request: SIGHUP asks main to read its settings again. The handler only writes an eventfd,
// which stays readable until main takes the request, so several signals before main looks make one reload and
// none is lost. main owns the one instance and installs it first thing, so that a SIGHUP never ends the station
// (its default action); only the main thread takes requests.
class TReloadSignal {
public:
  // Installs the SIGHUP handler. Throws std::runtime_error when the event descriptor cannot be made or a second
  // instance exists.
  TReloadSignal();
  // Leaves SIGHUP ignored: the process is ending.
  ~TReloadSignal();
  TReloadSignal(const TReloadSignal &) = delete;
  TReloadSignal &operator=(const TReloadSignal &) = delete;

  // Readable (POLLIN) while a request is pending.
  int Fd() const { return Fd_; }
  // True (once) when a request came since the last call; clears it.
  bool Take();
  // A request from the program itself, as if SIGHUP had come (tests).
  void Raise();

private:
  int Fd_ = -1;
};

// The operator's manual clip request: SIGUSR1 (`systemctl kill -s USR1 ormelin`) asks main for a clip of the last
// seconds of sound. The handler only writes an eventfd, which stays readable until main takes the request, so several
// signals before main looks make one request. main owns the one instance and installs it first thing, so that a
// SIGUSR1 never ends the station (its default action); only the main thread takes requests.
class TManualClipSignal {
public:
  // Installs the SIGUSR1 handler. Throws std::runtime_error when the event descriptor cannot be made or a second
  // instance exists.
  TManualClipSignal();
  // Leaves SIGUSR1 ignored: the process is ending.
  ~TManualClipSignal();
  TManualClipSignal(const TManualClipSignal &) = delete;
  TManualClipSignal &operator=(const TManualClipSignal &) = delete;

  // Readable (POLLIN) while a request is pending.
  int Fd() const { return Fd_; }
  // True (once) when a request came since the last call; clears it.
  bool Take();
  // A request from the program itself, as if SIGUSR1 had come (tests).
  void Raise();

private:
  int Fd_ = -1;
};
