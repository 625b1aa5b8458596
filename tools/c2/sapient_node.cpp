#include "tools/c2/sapient_node.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace c2 {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Frames waiting for the socket at most (detections are taken from the queue up to it); more detections wait in the
// queue, where the oldest can be dropped, until these are out.
constexpr std::size_t kDetectionBatch = 16;
constexpr std::size_t kReadChunk = 65536;

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string Seconds(std::chrono::milliseconds d) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(d.count()) / 1000.0);
  return text;
}

// Milliseconds for poll() until `until`, rounded up so that the wake-up is never early; 0 once it is past.
int PollTimeoutMs(SteadyClock::time_point now, SteadyClock::time_point until) {
  if (until <= now) {
    return 0;
  }
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

std::string Joined(const google::protobuf::RepeatedPtrField<std::string> &texts) {
  std::string out;
  for (const std::string &t : texts) {
    if (!out.empty()) {
      out += "; ";
    }
    out += t;
  }
  return out;
}

} // namespace

// One connection's state, from the Registration to the end: the node's thread only.
struct TSapientNode::TSession {
  struct TFrame {
    std::string bytes;
    TFrameKind kind = TFrameKind::kOther;
    std::optional<TDetection> detection; // for a detection frame: put back in the queue if it never went out
  };

  int fd = -1;
  TFrameDecoder decoder;
  std::deque<TFrame> out;       // frames waiting for the socket, front first
  std::size_t frontWritten = 0; // bytes of out.front() already written
  bool registered = false;      // the DMM accepted the registration on this connection
  bool statusChanged = true;    // the next status report says INFO_NEW
  SteadyClock::time_point ackDeadline{};
  SteadyClock::time_point nextStatus{};
};

TSapientNode::TFd::TFd(TFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TSapientNode::TFd &TSapientNode::TFd::operator=(TFd &&other) noexcept {
  if (this != &other) {
    Reset(std::exchange(other.fd_, -1));
  }
  return *this;
}

void TSapientNode::TFd::Reset(int fd) {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

TSapientNode::TSapientNode(TSapientNodeOptions options, std::function<void(const std::string &)> report)
    : options_(std::move(options)), report_(std::move(report)),
      where_(options_.host + ":" + std::to_string(options_.port)), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      wakeErrno_(errno) {}

TSapientNode::~TSapientNode() { Stop(); }

bool TSapientNode::Start(std::string &error) {
  if (thread_.joinable()) {
    error = "SAPIENT node for " + where_ + " is already started";
    return false;
  }
  if (options_.host.empty()) {
    error = "SAPIENT DMM host is empty";
    return false;
  }
  if (options_.port < 1 || options_.port > 65535) {
    error = "SAPIENT DMM port " + std::to_string(options_.port) + " is outside 1..65535";
    return false;
  }
  if (std::string e = CheckNodeInfo(options_.node); !e.empty()) {
    error = std::move(e);
    return false;
  }
  if (options_.connectTimeout.count() <= 0 || options_.ackTimeout.count() <= 0 || options_.reconnectMin.count() <= 0 ||
      options_.reconnectMax < options_.reconnectMin) {
    error = "SAPIENT node: the connect and acknowledgement timeouts and the reconnect pauses must be above zero, "
            "the longest pause no shorter than the first";
    return false;
  }
  if (options_.queueCapacity < 1) {
    error = "SAPIENT node: the detection queue must hold at least one detection";
    return false;
  }
  if (wake_.Get() < 0) {
    error = "SAPIENT node: cannot create an eventfd: " + ErrnoText(wakeErrno_);
    return false;
  }
  stopping_.store(false, std::memory_order_release);
  link_ = TLink::kNone;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void TSapientNode::Stop() {
  if (!thread_.joinable()) {
    return;
  }
  stopping_.store(true, std::memory_order_release);
  Wake();
  thread_.join();
  registered_.store(false, std::memory_order_release);
}

void TSapientNode::Report(TDetection detection) {
  std::string problem = CheckDetection(detection);
  {
    const std::lock_guard lock(queueMutex_);
    if (!problem.empty()) {
      rejected_.fetch_add(1, std::memory_order_relaxed);
      if (!rejectedOnce_) {
        rejectedOnce_ = true;
        rejectedLine_ = problem + "; dropped (further ones are counted, not reported)";
      } else {
        return;
      }
    } else {
      if (queue_.size() >= options_.queueCapacity) {
        queue_.pop_front();
        dropped_.fetch_add(1, std::memory_order_relaxed);
      }
      queue_.push_back(std::move(detection));
    }
  }
  Wake();
}

void TSapientNode::SetState(TNodeState state, std::string note) {
  {
    const std::lock_guard lock(stateMutex_);
    if (state == state_ && note == stateNote_) {
      return;
    }
    state_ = state;
    stateNote_ = std::move(note);
  }
  stateDirty_.store(true, std::memory_order_release);
  Wake();
}

TSapientNodeCounters TSapientNode::Counters() const {
  TSapientNodeCounters c;
  c.registered = registered_.load(std::memory_order_acquire);
  c.registrations = registrations_.load(std::memory_order_relaxed);
  c.statusReportsSent = statusSent_.load(std::memory_order_relaxed);
  c.detectionsSent = detectionsSent_.load(std::memory_order_relaxed);
  c.detectionsDropped = dropped_.load(std::memory_order_relaxed);
  c.detectionsRejected = rejected_.load(std::memory_order_relaxed);
  c.errorsReceived = errors_.load(std::memory_order_relaxed);
  return c;
}

void TSapientNode::Wake() const {
  const std::uint64_t one = 1;
  // A full counter (EAGAIN) already means "awake"; a wake before Start or after Stop only makes the next run look
  // at its queue once more.
  if (wake_.Get() >= 0) {
    [[maybe_unused]] const ssize_t n = ::write(wake_.Get(), &one, sizeof one);
  }
}

void TSapientNode::DrainWake() const {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(wake_.Get(), &count, sizeof count);
}

void TSapientNode::Say(const std::string &line) const {
  if (report_) {
    report_(line);
  }
}

void TSapientNode::Tell(TLink link, const std::string &line) {
  if (link != link_) {
    link_ = link;
    Say(line);
  }
}

void TSapientNode::SayRejected() {
  std::string line;
  {
    const std::lock_guard lock(queueMutex_);
    line.swap(rejectedLine_);
  }
  if (!line.empty()) {
    Say(line);
  }
}

void TSapientNode::Run() {
  std::chrono::milliseconds pause = options_.reconnectMin;
  while (!Stopping()) {
    TFd socket;
    const TConnect connect = Connect(socket);
    if (connect == TConnect::kStopped) {
      break;
    }
    if (connect == TConnect::kConnected) {
      const bool accepted = Serve(socket);
      socket.Reset();
      if (Stopping()) {
        break;
      }
      if (accepted) {
        pause = options_.reconnectMin;
      }
    }
    SayRejected();
    if (!WaitOrStop(SteadyClock::now() + pause)) {
      break;
    }
    pause = std::min(pause * 2, options_.reconnectMax);
  }
  registered_.store(false, std::memory_order_release);
}

bool TSapientNode::WaitOrStop(SteadyClock::time_point until) {
  for (;;) {
    const SteadyClock::time_point now = SteadyClock::now();
    if (Stopping()) {
      return false;
    }
    if (now >= until) {
      return true;
    }
    pollfd fd{wake_.Get(), POLLIN, 0};
    if (::poll(&fd, 1, PollTimeoutMs(now, until)) > 0) {
      // Detections and state changes wait for the registration; only Stop cuts the pause short.
      DrainWake();
      SayRejected();
    }
  }
}

TSapientNode::TConnect TSapientNode::Connect(TFd &socket) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo *found = nullptr;
  const int rc = ::getaddrinfo(options_.host.c_str(), std::to_string(options_.port).c_str(), &hints, &found);
  if (rc != 0) {
    Tell(TLink::kUnreachable,
         "SAPIENT DMM " + where_ + " not reachable: cannot resolve the host (" + ::gai_strerror(rc) + "); retrying");
    return TConnect::kFailed;
  }
  const std::unique_ptr<addrinfo, void (*)(addrinfo *)> addresses(found, &::freeaddrinfo);
  int err = ECONNREFUSED;
  for (const addrinfo *a = addresses.get(); a != nullptr; a = a->ai_next) {
    TFd s(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (s.Get() < 0) {
      err = errno;
      continue;
    }
    bool connected = ::connect(s.Get(), a->ai_addr, a->ai_addrlen) == 0;
    if (!connected && errno != EINPROGRESS) {
      err = errno;
      continue;
    }
    const SteadyClock::time_point deadline = SteadyClock::now() + options_.connectTimeout;
    while (!connected) {
      pollfd fds[2] = {{s.Get(), POLLOUT, 0}, {wake_.Get(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, PollTimeoutMs(SteadyClock::now(), deadline));
      if (Stopping()) {
        return TConnect::kStopped;
      }
      if (ready < 0 && errno != EINTR) {
        err = errno;
        break;
      }
      if (ready == 0) {
        err = ETIMEDOUT;
        break;
      }
      if (fds[1].revents != 0) {
        DrainWake();
      }
      if (fds[0].revents != 0) {
        int soError = 0;
        socklen_t len = sizeof soError;
        ::getsockopt(s.Get(), SOL_SOCKET, SO_ERROR, &soError, &len);
        if (soError != 0) {
          err = soError;
          break;
        }
        connected = true;
      }
    }
    if (connected) {
      // Reports are small and each should leave at once, not wait for the next one.
      const int on = 1;
      ::setsockopt(s.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      socket = std::move(s);
      return TConnect::kConnected;
    }
  }
  Tell(TLink::kUnreachable, "SAPIENT DMM " + where_ + " not reachable: " + ErrnoText(err) + "; retrying");
  return TConnect::kFailed;
}

void TSapientNode::QueueMessage(TSession &s, const sapient::SapientMessage &message, TFrameKind kind,
                                std::optional<TDetection> detection) {
  TSession::TFrame frame;
  AppendFrame(message, frame.bytes);
  frame.kind = kind;
  frame.detection = std::move(detection);
  s.out.push_back(std::move(frame));
}

void TSapientNode::QueueStatus(TSession &s, bool goodbye) {
  TStatus status;
  {
    const std::lock_guard lock(stateMutex_);
    status.state = state_;
    status.note = stateNote_;
  }
  status.changed = s.statusChanged;
  status.goodbye = goodbye;
  s.statusChanged = false;
  const SysClock::time_point now = SysClock::now();
  QueueMessage(s, StatusReportMessage(options_.node, status, ulids_.Next(now), now), TFrameKind::kStatus, std::nullopt);
}

std::size_t TSapientNode::QueuedDetections() const {
  const std::lock_guard lock(queueMutex_);
  return queue_.size();
}

void TSapientNode::QueueDetections(TSession &s, std::size_t most) {
  std::vector<TDetection> batch;
  {
    const std::lock_guard lock(queueMutex_);
    while (!queue_.empty() && batch.size() < most) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
  }
  for (TDetection &d : batch) {
    const sapient::SapientMessage message = DetectionReportMessage(options_.node, d, ulids_.Next(SysClock::now()));
    QueueMessage(s, message, TFrameKind::kDetection, std::move(d));
  }
}

// Detections that did not get out whole go back to the front of the queue, in their order, for the next
// registration; they are older than everything queued, so a full queue drops them first.
void TSapientNode::Requeue(TSession &s) {
  const std::lock_guard lock(queueMutex_);
  for (auto it = s.out.rbegin(); it != s.out.rend(); ++it) {
    if (!it->detection) {
      continue;
    }
    if (queue_.size() >= options_.queueCapacity) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    queue_.push_front(std::move(*it->detection));
  }
  s.out.clear();
  s.frontWritten = 0;
}

bool TSapientNode::WritePending(TSession &s, std::string &why) {
  while (!s.out.empty()) {
    TSession::TFrame &front = s.out.front();
    const ssize_t n = ::send(s.fd, front.bytes.data() + s.frontWritten, front.bytes.size() - s.frontWritten,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return true;
      }
      why = ErrnoText(errno);
      return false;
    }
    s.frontWritten += static_cast<std::size_t>(n);
    if (s.frontWritten < front.bytes.size()) {
      continue;
    }
    if (front.kind == TFrameKind::kStatus) {
      statusSent_.fetch_add(1, std::memory_order_relaxed);
    } else if (front.kind == TFrameKind::kDetection) {
      detectionsSent_.fetch_add(1, std::memory_order_relaxed);
    }
    s.out.pop_front();
    s.frontWritten = 0;
  }
  return true;
}

// What one message from the DMM does; false ends the connection (the line is told).
bool TSapientNode::Handle(TSession &s, const sapient::SapientMessage &message) {
  switch (message.content_case()) {
  case sapient::SapientMessage::kRegistrationAck: {
    if (s.registered) {
      return true; // a repeated acknowledgement changes nothing
    }
    const sapient::RegistrationAck &ack = message.registration_ack();
    if (!ack.acceptance()) {
      const std::string reasons = Joined(ack.ack_response_reason());
      Tell(TLink::kRefused, "SAPIENT DMM " + where_ + " refused the registration: " +
                                (reasons.empty() ? std::string("no reason given") : reasons) + "; retrying");
      return false;
    }
    s.registered = true;
    registered_.store(true, std::memory_order_release);
    registrations_.fetch_add(1, std::memory_order_relaxed);
    malformedTold_ = false;
    taskTold_ = false;
    lastErrorTold_.clear();
    Tell(TLink::kRegistered,
         "SAPIENT DMM " + where_ + " registered node " + options_.node.nodeId + " (" + options_.node.name + ")");
    // The first status report goes out at once and says NEW, whatever SetState did before.
    stateDirty_.store(false, std::memory_order_release);
    s.statusChanged = true;
    s.nextStatus = SteadyClock::now();
    return true;
  }
  case sapient::SapientMessage::kError: {
    errors_.fetch_add(1, std::memory_order_relaxed);
    std::string text = Joined(message.error().error_message());
    if (text.empty()) {
      text = "no description";
    }
    // The same complaint about every report would be a storm; a new one is told.
    if (text != lastErrorTold_) {
      lastErrorTold_ = text;
      Say("SAPIENT DMM " + where_ + " reported an error: " + text);
    }
    return true;
  }
  case sapient::SapientMessage::kTask: {
    const std::string taskId = message.task().task_id();
    QueueMessage(s, TaskRejectionMessage(options_.node, taskId, "this node takes no tasks", SysClock::now()),
                 TFrameKind::kOther, std::nullopt);
    if (!taskTold_) {
      taskTold_ = true;
      Say("SAPIENT DMM " + where_ + " sent a task (" + taskId + "); refused: this node takes no tasks");
    }
    return true;
  }
  case sapient::SapientMessage::CONTENT_NOT_SET:
    if (!malformedTold_) {
      malformedTold_ = true;
      Say("SAPIENT DMM " + where_ + " sent a message without content; ignored (further ones are not reported)");
    }
    return true;
  default:
    return true; // alerts, acknowledgements and the like are not for an edge node that sends none
  }
}

void TSapientNode::TellDropped(const TSession &s, const std::string &why) {
  if (s.registered) {
    Tell(TLink::kLost, "SAPIENT DMM " + where_ + " lost: " + why + "; reconnecting");
  } else {
    Tell(TLink::kClosedBeforeAck, "SAPIENT DMM " + where_ +
                                      " dropped the connection before acknowledging the registration (" + why +
                                      "); retrying");
  }
}

// One read (a DMM that floods gets no more than one chunk per wake-up) and the messages it completes; false ends
// the connection, with its line told.
bool TSapientNode::ReadReplies(TSession &s, bool &accepted) {
  char chunk[kReadChunk];
  ssize_t n = 0;
  do {
    n = ::recv(s.fd, chunk, sizeof chunk, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  const int readError = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK ? errno : 0;
  if (n > 0) {
    s.decoder.Push(chunk, static_cast<std::size_t>(n));
  }
  for (;;) {
    sapient::SapientMessage message;
    std::string error;
    const TFrameDecoder::TResult r = s.decoder.Next(message, error);
    if (r == TFrameDecoder::TResult::kNeedMore) {
      break;
    }
    if (r == TFrameDecoder::TResult::kBadLength) {
      Tell(TLink::kBadStream, "SAPIENT DMM " + where_ + " sent " + error + "; reconnecting");
      return false;
    }
    if (r == TFrameDecoder::TResult::kBadMessage) {
      if (!malformedTold_) {
        malformedTold_ = true;
        Say("SAPIENT DMM " + where_ + " sent " + error + "; ignored (further ones are not reported)");
      }
      continue;
    }
    const bool wasRegistered = s.registered;
    if (!Handle(s, message)) {
      return false;
    }
    accepted = accepted || (s.registered && !wasRegistered);
  }
  // The end is told after what arrived before it: a refusal usually comes just before the DMM closes.
  if (n == 0 || readError != 0) {
    TellDropped(s, n == 0 ? std::string("the DMM closed the connection") : ErrnoText(readError));
    return false;
  }
  return true;
}

bool TSapientNode::Serve(TFd &socket) {
  TSession s;
  s.fd = socket.Get();
  QueueMessage(s, RegistrationMessage(options_.node, SysClock::now()), TFrameKind::kOther, std::nullopt);
  s.ackDeadline = SteadyClock::now() + options_.ackTimeout;
  bool accepted = false;
  std::string why;
  for (;;) {
    if (Stopping()) {
      // The DMM hears that the node leaves on purpose, unless a frame is half written (the goodbye would garble
      // it); what does not fit in the socket now is not waited for.
      if (s.registered && s.frontWritten == 0) {
        Requeue(s);
        QueueStatus(s, true);
        WritePending(s, why);
      }
      break;
    }
    SteadyClock::time_point now = SteadyClock::now();
    if (s.registered) {
      if (stateDirty_.exchange(false, std::memory_order_acq_rel)) {
        s.statusChanged = true;
        s.nextStatus = now;
      }
      if (now >= s.nextStatus) {
        // A DMM that stops reading gets no pile of status reports: one waits at most.
        if (std::none_of(s.out.begin(), s.out.end(),
                         [](const TSession::TFrame &f) { return f.kind == TFrameKind::kStatus; })) {
          QueueStatus(s, false);
        }
        s.nextStatus = now + options_.node.statusInterval;
      }
      if (s.out.size() < kDetectionBatch) {
        QueueDetections(s, kDetectionBatch - s.out.size());
      }
    } else if (now >= s.ackDeadline) {
      Tell(TLink::kNoAck, "SAPIENT DMM " + where_ + " did not acknowledge the registration within " +
                              Seconds(options_.ackTimeout) + "; retrying");
      break;
    }
    SayRejected();
    if (!WritePending(s, why)) {
      TellDropped(s, why);
      break;
    }

    if (s.registered && s.out.empty() && QueuedDetections() > 0) {
      continue; // all written at once: the next batch goes before sleeping
    }

    pollfd fds[2] = {{s.fd, static_cast<short>(POLLIN | (s.out.empty() ? 0 : POLLOUT)), 0}, {wake_.Get(), POLLIN, 0}};
    now = SteadyClock::now();
    const int ready = ::poll(fds, 2, PollTimeoutMs(now, s.registered ? s.nextStatus : s.ackDeadline));
    if (Stopping()) {
      continue; // said goodbye at the top
    }
    if (ready < 0) {
      continue; // EINTR; poll fails otherwise only for bad arguments
    }
    if (fds[1].revents != 0) {
      DrainWake();
    }
    if ((fds[0].revents & ~POLLOUT) == 0) { // nothing to read: only room to write, or only a wake-up
      continue;
    }

    if (!ReadReplies(s, accepted)) {
      break;
    }
  }
  registered_.store(false, std::memory_order_release);
  Requeue(s);
  return accepted;
}

} // namespace c2
