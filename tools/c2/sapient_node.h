#pragma once
// A SAPIENT edge node: one TCP connection to a fusion node (a "DMM") kept up by one thread of its own. It connects,
// registers (Registration, then waits for the RegistrationAck), sends a StatusReport every status interval and a
// DetectionReport for each detection handed to Report; when the DMM goes away or refuses, it tries again after a
// pause that doubles from reconnectMin to reconnectMax (back to reconnectMin after an accepted registration) and
// registers anew. The hub and the fusion service each own one.
//
// Threads: Start, Stop and the destructor from the owner's controlling thread; Report, SetState and Counters from
// any thread; the report lines come from the node's thread. The node's thread has no polling loop: it blocks in
// poll() on its socket and an eventfd until the next status report is due, bytes arrive, or Report, SetState or Stop
// writes the eventfd.

#include "tools/c2/sapient_messages.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace c2 {

struct TSapientNodeOptions {
  std::string host; // the DMM: a name or an address, IPv4 or IPv6
  int port = 0;
  TNodeInfo node; // its statusInterval paces the status reports
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds ackTimeout{10000}; // for the RegistrationAck, from sending the Registration
  std::chrono::milliseconds reconnectMin{1000};
  std::chrono::milliseconds reconnectMax{30000};
  std::size_t queueCapacity = 512; // detections waiting to be sent; beyond it the oldest are dropped
};

// Readable from any thread; each value is loaded on its own, so together they are a close, not an exact, picture.
struct TSapientNodeCounters {
  bool registered = false;              // connected, and the DMM accepted the registration
  std::uint64_t registrations = 0;      // registrations the DMM accepted
  std::uint64_t statusReportsSent = 0;  // written in full to the socket
  std::uint64_t detectionsSent = 0;     // written in full to the socket
  std::uint64_t detectionsDropped = 0;  // the oldest ones, from a full queue
  std::uint64_t detectionsRejected = 0; // refused by CheckDetection
  std::uint64_t errorsReceived = 0;     // Error messages from the DMM
};

class TSapientNode {
public:
  // `report`: one line for the operator per change of the link (reachable, registered, refused, lost) and for what
  // the DMM says wrong; retries repeat nothing. Called from the node's thread; it must not call back into the node.
  TSapientNode(TSapientNodeOptions options, std::function<void(const std::string &)> report);
  ~TSapientNode(); // Stop()
  TSapientNode(const TSapientNode &) = delete;
  TSapientNode &operator=(const TSapientNode &) = delete;

  // Starts the node's thread. A DMM that is not up yet is not an error: it is tried again and again. False and one
  // line in `error` for what cannot get better: already started, an empty host, a port outside 1..65535, a node
  // info CheckNodeInfo refuses, timeouts or pauses not above zero, a queue of no room, no eventfd. A host name is
  // resolved at each attempt on the node's thread; a resolver that hangs holds Stop up as long.
  bool Start(std::string &error);
  // Sends a goodbye status report if registered (without waiting for the socket), closes and joins. Start may be
  // called again afterwards.
  void Stop();

  // Queues one detection; it is sent once the node is registered, now or after the next registration. Never
  // waits on the network: a short lock around the queue. A detection CheckDetection refuses is counted and dropped
  // (the first one is reported).
  void Report(TDetection detection);
  // The node's state for the status reports; a change is reported at once, not only at the next interval.
  void SetState(TNodeState state, std::string note = {});

  TSapientNodeCounters Counters() const;
  const std::string &Where() const { return where_; } // "host:port", for report lines

private:
  // Move-only owner of one descriptor (the socket, the eventfd).
  class TFd {
  public:
    TFd() = default;
    explicit TFd(int fd) : fd_(fd) {}
    TFd(TFd &&other) noexcept;
    TFd &operator=(TFd &&other) noexcept;
    TFd(const TFd &) = delete;
    TFd &operator=(const TFd &) = delete;
    ~TFd() { Reset(); }
    int Get() const { return fd_; }
    void Reset(int fd = -1);

  private:
    int fd_ = -1;
  };

  // What the operator was last told about the link, so that a retry that ends the same way says nothing.
  enum class TLink { kNone, kUnreachable, kRegistered, kLost, kRefused, kNoAck, kClosedBeforeAck, kBadStream };
  enum class TConnect { kConnected, kFailed, kStopped };
  enum class TFrameKind { kOther, kStatus, kDetection }; // what a written frame counts as
  struct TSession;

  void Run();
  TConnect Connect(TFd &socket);
  // One connection from the Registration on; true when the DMM accepted the registration during it.
  bool Serve(TFd &socket);
  bool ReadReplies(TSession &s, bool &accepted);                    // false: the connection ends
  bool Handle(TSession &s, const sapient::SapientMessage &message); // false: the connection ends
  void TellDropped(const TSession &s, const std::string &why);
  void QueueMessage(TSession &s, const sapient::SapientMessage &message, TFrameKind kind,
                    std::optional<TDetection> detection);
  void QueueStatus(TSession &s, bool goodbye);
  void QueueDetections(TSession &s, std::size_t most);
  std::size_t QueuedDetections() const;
  void Requeue(TSession &s);
  bool WritePending(TSession &s, std::string &why);             // false: the socket failed, `why` says how
  bool WaitOrStop(std::chrono::steady_clock::time_point until); // false: Stop was called
  void DrainWake() const;
  void Wake() const;
  void Tell(TLink link, const std::string &line); // the line only when the link changes
  void Say(const std::string &line) const;
  void SayRejected(); // the first refused detection's line, once
  bool Stopping() const { return stopping_.load(std::memory_order_acquire); }

  const TSapientNodeOptions options_;
  const std::function<void(const std::string &)> report_;
  const std::string where_;

  // eventfd for the object's life (Report may come before Start or after Stop): Report, SetState and Stop write
  // it, the node's thread reads it.
  const TFd wake_;
  const int wakeErrno_; // why it could not be made, for Start's error
  std::thread thread_;  // the node's thread: started by Start, joined by Stop
  std::atomic<bool> stopping_{false};

  // The detections waiting, oldest first; Report pushes, the node's thread takes them once registered.
  mutable std::mutex queueMutex_;
  std::deque<TDetection> queue_;
  std::string rejectedLine_; // the first refused detection's line, for the node's thread to report
  bool rejectedOnce_ = false;

  // The state for the status reports; SetState writes, the node's thread reads when stateDirty_ is set.
  mutable std::mutex stateMutex_;
  TNodeState state_ = TNodeState::kOk;
  std::string stateNote_;
  std::atomic<bool> stateDirty_{false};

  // Counters: stored by the node's thread (dropped, rejected by Report), loaded anywhere. Each is a count on its
  // own that orders nothing else, so relaxed at both ends.
  std::atomic<bool> registered_{false};
  std::atomic<std::uint64_t> registrations_{0};
  std::atomic<std::uint64_t> statusSent_{0};
  std::atomic<std::uint64_t> detectionsSent_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> rejected_{0};
  std::atomic<std::uint64_t> errors_{0};

  // The node's thread only.
  TLink link_ = TLink::kNone;
  bool malformedTold_ = false; // a garbled frame was reported since the last registration
  bool taskTold_ = false;      // a refused task was reported since the last registration
  std::string lastErrorTold_;  // the DMM's last reported Error text since the last registration
  TUlidGenerator ulids_;
};

} // namespace c2
