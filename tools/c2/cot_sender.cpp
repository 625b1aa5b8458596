#include "tools/c2/cot_sender.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace c2 {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxDatagramBytes = 65507; // the largest UDP payload over IPv4
constexpr int kReadsPerWake = 64;                // reads of what the server sends before the queue gets a turn
// Keepalive and unacknowledged-data limits of a TCP connection: a TAK Server that vanished without closing is noticed
// within about a minute, not after the kernel's quarter of an hour of retransmissions.
constexpr int kKeepIdleS = 30;
constexpr int kKeepIntervalS = 10;
constexpr int kKeepCount = 3;
constexpr unsigned kUserTimeoutMs = 60000;

// A file descriptor closed on destruction.
class TFd {
public:
  TFd() = default;
  explicit TFd(int fd) : fd_(fd) {}
  TFd(TFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  TFd &operator=(TFd &&other) noexcept {
    if (this != &other) {
      Reset(std::exchange(other.fd_, -1));
    }
    return *this;
  }
  TFd(const TFd &) = delete;
  TFd &operator=(const TFd &) = delete;
  ~TFd() { Reset(); }
  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

private:
  int fd_ = -1;
};

struct TSslCtxFree {
  void operator()(SSL_CTX *ctx) const { SSL_CTX_free(ctx); }
};
struct TSslFree {
  void operator()(SSL *ssl) const { SSL_free(ssl); }
};
struct TAddrInfoFree {
  void operator()(addrinfo *ai) const { freeaddrinfo(ai); }
};
using TSslCtx = std::unique_ptr<SSL_CTX, TSslCtxFree>;
using TSsl = std::unique_ptr<SSL, TSslFree>;

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

using TAddrInfoList = std::unique_ptr<addrinfo, TAddrInfoFree>;

// The addresses of host:port for sockets of `socktype`; null with "cannot resolve HOST: WHY" in `why`.
TAddrInfoList Resolve(const std::string &host, int port, int socktype, std::string &why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo *found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    why = "cannot resolve " + host + ": " + (rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc));
    return nullptr;
  }
  return TAddrInfoList(found);
}

// The newest error on this thread's OpenSSL queue as a short text ("certificate verify failed"); the queue is
// cleared.
std::string SslQueueText() {
  const unsigned long e = ERR_peek_last_error();
  std::string text;
  if (e == 0) {
    text = "unknown TLS error";
  } else if (const char *reason = ERR_reason_error_string(e)) {
    text = reason;
  } else {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

bool IsIpLiteral(const std::string &host) {
  unsigned char a[16];
  return inet_pton(AF_INET, host.c_str(), a) == 1 || inet_pton(AF_INET6, host.c_str(), a) == 1;
}

// An unreadable file is told with the system's reason, not OpenSSL's "system lib".
bool Readable(const std::string &path, std::string &why) {
  if (::access(path.c_str(), R_OK) != 0) {
    why = ErrnoText(errno);
    return false;
  }
  return true;
}

// A PEM key with a password: "BEGIN ENCRYPTED PRIVATE KEY" (PKCS #8) or "Proc-Type: 4,ENCRYPTED" (the older form).
bool EncryptedPem(const std::string &path) {
  std::ifstream in(path);
  std::string line;
  for (int i = 0; i < 4 && std::getline(in, line); ++i) {
    if (line.find("ENCRYPTED") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Resets an eventfd to not readable.
void Consume(int eventFd) {
  std::uint64_t value = 0;
  while (::read(eventFd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

void Signal(int eventFd) {
  const std::uint64_t one = 1;
  // Fails only when the counter would overflow, and then the descriptor is readable anyway.
  while (::write(eventFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

} // namespace

struct TCotSender::TWorker {
  TWorker(const TCotSenderOptions &options, const std::function<void(const std::string &)> &report,
          const std::string &where)
      : options(options), report(report), where(where), wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        stopFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!wakeFd || !stopFd) {
      fdError = ErrnoText(errno);
    }
  }

  bool Stopping() const { return stopping.load(std::memory_order_acquire); }
  void Report(const std::string &line) const {
    if (report) {
      report(line);
    }
  }
  bool BuildTls(std::string &error);
  void Run(); // the sender's thread

  const TCotSenderOptions &options;
  const std::function<void(const std::string &)> &report;
  const std::string &where;

  // Any thread (Send) and the sender's thread.
  std::mutex mutex;
  std::deque<std::string> queue; // oldest first; guarded by mutex
  // eventfds made once at construction: Send signals wakeFd after queuing, the sender's thread consumes it while
  // idle; Stop signals stopFd, which every wait of the sender's thread watches, and consumes it after the join.
  TFd wakeFd;
  TFd stopFd;
  std::string fdError; // why they could not be made; Start refuses then

  // Written by Start before the thread runs, read-only while it runs.
  TSslCtx sslCtx;
  bool verifyServer = false;

  // Statistics for any thread: nothing else is published through them, so they are relaxed.
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> connects{0};
  std::atomic<std::uint64_t> attempts{0};
  std::atomic<bool> connected{false}; // release by the sender's thread, acquire by readers
  std::atomic<bool> stopping{false};  // release by Stop before stopFd is signalled, acquire by the sender's thread
  std::thread thread;                 // started by Start, joined by Stop (owner's thread)

private:
  // What the operator was last told, so that retries do not repeat it.
  enum class TLink { kNone, kUp, kLost, kRefused };
  enum class TWait { kReady, kStop, kTimeout };
  // What a wait does when Stop comes: give up at once (connecting, pausing), or go on until the drain deadline
  // (writing what is queued over a live connection).
  enum class TOnStop { kAbort, kDrain };

  struct TConnection {
    TFd fd;
    TSsl ssl;              // tls:// once the handshake is done
    sockaddr_storage to{}; // udp://: the destination
    socklen_t toLength = 0;
    bool multicast = false; // udp:// to a group
  };

  bool Open(TConnection &c, std::string &why);
  bool OpenUdp(TConnection &c, std::string &why);
  bool ConnectTcp(TConnection &c, std::string &why);
  bool Handshake(TConnection &c, std::string &why);
  std::string Serve(TConnection &c);
  std::string ServeUdp(TConnection &c);
  bool WriteStream(TConnection &c, std::string &why);
  bool ReadIncoming(TConnection &c, std::string &why);
  TWait WaitFd(int fd, short events, Clock::time_point deadline, TOnStop onStop);
  bool Pause(std::chrono::milliseconds pause);
  bool TakePending();
  void StartDrain();
  void NoteConnected(const TConnection &c);
  void NoteFailure(TLink kind, const std::string &why);

  // The sender's thread only; reset at each Run.
  TLink link_ = TLink::kNone;
  std::string lastWhy_;
  bool oversizeTold_ = false;
  std::string pending_; // the event being written, taken off the queue; kept across a reconnection
  bool hasPending_ = false;
  bool draining_ = false; // Stop came during Serve: write out what is queued until drainDeadline_
  Clock::time_point drainDeadline_{};
};

TCotSender::TCotSender(TCotSenderOptions options, std::function<void(const std::string &)> report)
    : options_(std::move(options)), report_(std::move(report)), where_(options_.url.Text()),
      worker_(std::make_unique<TWorker>(options_, report_, where_)) {}

TCotSender::~TCotSender() { Stop(); }

bool TCotSender::Start(std::string &error) {
  TWorker &w = *worker_;
  const std::string what = "CoT " + where_;
  const TCotSenderOptions &o = options_;
  if (w.thread.joinable()) {
    error = what + " is already started";
    return false;
  }
  if (!w.fdError.empty()) {
    error = what + ": cannot make the wake-up descriptors: " + w.fdError;
    return false;
  }
  if (o.url.host.empty()) {
    error = "CoT destination without a host";
    return false;
  }
  if (o.url.port < 1 || o.url.port > 65535) {
    error = what + ": port " + std::to_string(o.url.port) + " is outside 1..65535";
    return false;
  }
  if (o.url.transport != TCotTransport::kTls && (!o.certFile.empty() || !o.keyFile.empty() || !o.caFile.empty())) {
    error = what + ": a certificate, key or CA file applies to tls:// only";
    return false;
  }
  if (o.multicastTtl < 1 || o.multicastTtl > 255) {
    error = what + ": multicast TTL " + std::to_string(o.multicastTtl) + " is outside 1..255";
    return false;
  }
  in_addr interface {};
  if (!o.multicastInterface.empty() && inet_pton(AF_INET, o.multicastInterface.c_str(), &interface) != 1) {
    error = what + ": multicast interface '" + o.multicastInterface + "' is not an IPv4 address";
    return false;
  }
  if (o.queueLimit == 0) {
    error = what + ": the queue limit is 0";
    return false;
  }
  if (o.reconnectMin.count() <= 0 || o.reconnectMax < o.reconnectMin || o.connectTimeout.count() <= 0) {
    error = what + ": the reconnection pauses and the connect timeout must be positive, the maximum pause at least "
                   "the minimum";
    return false;
  }
  w.sslCtx.reset();
  w.verifyServer = false;
  if (o.url.transport == TCotTransport::kTls && !w.BuildTls(error)) {
    return false;
  }
  w.stopping.store(false, std::memory_order_release);
  w.thread = std::thread([&w] { w.Run(); });
  return true;
}

bool TCotSender::TWorker::BuildTls(std::string &error) {
  const std::string what = "CoT " + where;
  if (options.certFile.empty() != options.keyFile.empty()) {
    error = what + ": a client certificate needs its key and a key its certificate";
    return false;
  }
  ERR_clear_error();
  TSslCtx ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    error = what + ": cannot make a TLS context: " + SslQueueText();
    return false;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // An encrypted key would make OpenSSL ask for its password on the terminal; the sender runs unattended.
  SSL_CTX_set_default_passwd_cb(ctx.get(), [](char *, int, int, void *) { return 0; });
  std::string why;
  if (!options.certFile.empty()) {
    if (!Readable(options.certFile, why) ||
        SSL_CTX_use_certificate_chain_file(ctx.get(), options.certFile.c_str()) != 1) {
      error = what + ": cannot load the client certificate " + options.certFile + ": " +
              (why.empty() ? SslQueueText() : why);
      return false;
    }
    const std::string mismatch =
        what + ": the private key " + options.keyFile + " does not belong to the certificate " + options.certFile;
    if (!Readable(options.keyFile, why) ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      const unsigned long e = ERR_peek_last_error();
      if (!why.empty()) {
        error = what + ": cannot load the private key " + options.keyFile + ": " + why;
      } else if (ERR_GET_LIB(e) == ERR_LIB_X509 && ERR_GET_REASON(e) == X509_R_KEY_VALUES_MISMATCH) {
        error = mismatch;
      } else if (EncryptedPem(options.keyFile)) {
        error = what + ": the private key " + options.keyFile +
                " is encrypted; an encrypted key is not supported (the sender runs unattended)";
      } else {
        error = what + ": cannot load the private key " + options.keyFile + ": " + SslQueueText();
      }
      ERR_clear_error();
      return false;
    }
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
      ERR_clear_error();
      error = mismatch;
      return false;
    }
  }
  if (!options.caFile.empty()) {
    if (!Readable(options.caFile, why) ||
        SSL_CTX_load_verify_locations(ctx.get(), options.caFile.c_str(), nullptr) != 1) {
      error = what + ": cannot load the CA file " + options.caFile + ": " + (why.empty() ? SslQueueText() : why);
      return false;
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    verifyServer = true;
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    Report(what + ": no CA file given: the server's certificate is not verified");
  }
  sslCtx = std::move(ctx);
  return true;
}

void TCotSender::Stop() {
  TWorker &w = *worker_;
  if (!w.thread.joinable()) {
    return;
  }
  w.stopping.store(true, std::memory_order_release);
  Signal(w.stopFd.Get());
  w.thread.join();
  Consume(w.stopFd.Get());
  w.connected.store(false, std::memory_order_release);
}

void TCotSender::Send(std::string xml) {
  TWorker &w = *worker_;
  {
    const std::lock_guard lock(w.mutex);
    if (w.queue.size() >= options_.queueLimit && !w.queue.empty()) {
      w.queue.pop_front();
      w.dropped.fetch_add(1, std::memory_order_relaxed);
    }
    w.queue.push_back(std::move(xml));
  }
  if (w.wakeFd) {
    Signal(w.wakeFd.Get());
  }
}

std::uint64_t TCotSender::Sent() const { return worker_->sent.load(std::memory_order_relaxed); }
std::uint64_t TCotSender::Dropped() const { return worker_->dropped.load(std::memory_order_relaxed); }
std::uint64_t TCotSender::Connects() const { return worker_->connects.load(std::memory_order_relaxed); }
std::uint64_t TCotSender::Attempts() const { return worker_->attempts.load(std::memory_order_relaxed); }
bool TCotSender::Connected() const { return worker_->connected.load(std::memory_order_acquire); }

void TCotSender::TWorker::Run() {
  // OpenSSL writes to its socket with write(), which raises SIGPIPE when the server has gone; blocked here, the
  // signal stays pending on this thread alone (and goes with it) instead of ending the program. The plain TCP
  // writes use MSG_NOSIGNAL.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  link_ = TLink::kNone;
  lastWhy_.clear();
  oversizeTold_ = false;
  draining_ = false;
  auto pause = options.reconnectMin;
  while (!Stopping()) {
    attempts.fetch_add(1, std::memory_order_relaxed);
    TConnection c;
    std::string why;
    if (!Open(c, why)) {
      if (Stopping()) {
        break;
      }
      NoteFailure(TLink::kRefused, why);
      if (!Pause(pause)) {
        break;
      }
      pause = std::min(pause * 2, options.reconnectMax);
      continue;
    }
    connects.fetch_add(1, std::memory_order_relaxed);
    connected.store(true, std::memory_order_release);
    NoteConnected(c);
    const auto upSince = Clock::now();
    why = Serve(c);
    connected.store(false, std::memory_order_release);
    if (draining_) {
      if (c.ssl) {
        SSL_shutdown(c.ssl.get()); // one try at a close_notify; the socket is non-blocking
      }
      break;
    }
    NoteFailure(TLink::kLost, why);
    if (Clock::now() - upSince >= kStableConnection) {
      pause = options.reconnectMin;
    }
    if (!Pause(pause)) {
      break;
    }
    pause = std::min(pause * 2, options.reconnectMax);
  }
  if (hasPending_) {
    // Not written before Stop: first in line at the next Start.
    const std::lock_guard lock(mutex);
    queue.push_front(std::move(pending_));
    hasPending_ = false;
  }
}

void TCotSender::TWorker::NoteConnected(const TConnection &c) {
  if (options.url.transport == TCotTransport::kUdp) {
    // A UDP socket opens whatever the network does: "sending" is told at the first open and after failures to
    // resolve the host; after a failed send, ServeUdp tells it when a datagram goes again.
    if (link_ == TLink::kNone || link_ == TLink::kRefused) {
      link_ = TLink::kUp;
      lastWhy_.clear();
      Report("CoT " + where + " sending" +
             (c.multicast ? " (multicast, TTL " + std::to_string(options.multicastTtl) + ")" : std::string()));
    }
    return;
  }
  link_ = TLink::kUp;
  lastWhy_.clear();
  std::string note;
  if (options.url.transport == TCotTransport::kTls) {
    note = verifyServer ? " (TLS, server verified)" : " (TLS, server not verified)";
  }
  Report("CoT " + where + " connected" + note);
}

// One line per change: a connection lost, or attempts failing for a reason not told yet; retries failing for the
// same reason say nothing.
void TCotSender::TWorker::NoteFailure(TLink kind, const std::string &why) {
  if (link_ != TLink::kUp && kind == link_ && why == lastWhy_) {
    return;
  }
  const bool udp = options.url.transport == TCotTransport::kUdp;
  if (link_ == TLink::kUp && kind == TLink::kLost) {
    Report("CoT " + where + (udp ? " cannot send: " : " lost: ") + why + (udp ? "; retrying" : "; reconnecting"));
  } else {
    Report("CoT " + where + " refused: " + why + "; retrying");
  }
  link_ = kind;
  lastWhy_ = why;
}

bool TCotSender::TWorker::Pause(std::chrono::milliseconds pause) {
  return WaitFd(-1, 0, Clock::now() + pause, TOnStop::kAbort) != TWait::kStop;
}

// Waits for `events` on `fd` (none when fd < 0), for the deadline and for Stop. With kDrain, Stop starts the drain
// and the wait goes on until the drain deadline.
TCotSender::TWorker::TWait TCotSender::TWorker::WaitFd(int fd, short events, Clock::time_point deadline,
                                                       TOnStop onStop) {
  for (;;) {
    const Clock::time_point until = draining_ ? std::min(deadline, drainDeadline_) : deadline;
    const auto now = Clock::now();
    if (now >= until) {
      return TWait::kTimeout;
    }
    const auto leftMs = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    const int timeoutMs = leftMs > 3600000 ? 3600000 : static_cast<int>(leftMs);
    pollfd fds[2] = {{fd, events, 0}, {draining_ ? -1 : stopFd.Get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, timeoutMs);
    if (n < 0 && errno != EINTR) {
      return TWait::kTimeout; // not seen in practice (EFAULT, EINVAL, ENOMEM); treated as a failed wait
    }
    if (n <= 0) {
      continue;
    }
    if (fds[1].revents != 0) {
      if (onStop == TOnStop::kAbort) {
        return TWait::kStop;
      }
      StartDrain();
      continue;
    }
    if (fds[0].revents != 0) {
      return TWait::kReady;
    }
  }
}

void TCotSender::TWorker::StartDrain() {
  if (!draining_) {
    draining_ = true;
    drainDeadline_ = Clock::now() + kStopDrain;
  }
}

bool TCotSender::TWorker::TakePending() {
  if (!hasPending_) {
    const std::lock_guard lock(mutex);
    if (!queue.empty()) {
      pending_ = std::move(queue.front());
      queue.pop_front();
      hasPending_ = true;
    }
  }
  return hasPending_;
}

bool TCotSender::TWorker::Open(TConnection &c, std::string &why) {
  switch (options.url.transport) {
  case TCotTransport::kUdp:
    return OpenUdp(c, why);
  case TCotTransport::kTcp:
    return ConnectTcp(c, why);
  case TCotTransport::kTls:
    return ConnectTcp(c, why) && Handshake(c, why);
  }
  return false;
}

bool TCotSender::TWorker::OpenUdp(TConnection &c, std::string &why) {
  const TAddrInfoList list = Resolve(options.url.host, options.url.port, SOCK_DGRAM, why);
  if (!list) {
    return false;
  }
  const addrinfo *found = list.get();
  const addrinfo &a = *found;
  TFd fd(::socket(a.ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    why = "cannot open a UDP socket: " + ErrnoText(errno);
    return false;
  }
  std::memcpy(&c.to, a.ai_addr, a.ai_addrlen);
  c.toLength = a.ai_addrlen;
  int set = 0;
  if (a.ai_family == AF_INET) {
    const auto *v4 = reinterpret_cast<const sockaddr_in *>(a.ai_addr);
    c.multicast = IN_MULTICAST(ntohl(v4->sin_addr.s_addr));
    if (c.multicast) {
      const int ttl = options.multicastTtl;
      set = ::setsockopt(fd.Get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
      in_addr interface {};
      if (set == 0 && !options.multicastInterface.empty() &&
          inet_pton(AF_INET, options.multicastInterface.c_str(), &interface) == 1) {
        set = ::setsockopt(fd.Get(), IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
      }
    }
  } else if (a.ai_family == AF_INET6) {
    const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(a.ai_addr);
    c.multicast = IN6_IS_ADDR_MULTICAST(&v6->sin6_addr);
    if (c.multicast) {
      const int hops = options.multicastTtl;
      set = ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
    }
  }
  if (set != 0) {
    why = "cannot set up multicast: " + ErrnoText(errno);
    return false;
  }
  c.fd = std::move(fd);
  return true;
}

bool TCotSender::TWorker::ConnectTcp(TConnection &c, std::string &why) {
  const TAddrInfoList list = Resolve(options.url.host, options.url.port, SOCK_STREAM, why);
  if (!list) {
    return false;
  }
  const addrinfo *found = list.get();
  const auto deadline = Clock::now() + options.connectTimeout;
  why = "no address";
  // Each address in turn ("localhost" may give ::1 before 127.0.0.1); the last failure is the one told.
  for (const addrinfo *a = found; a != nullptr; a = a->ai_next) {
    TFd fd(::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
      why = "cannot open a TCP socket: " + ErrnoText(errno);
      continue;
    }
    if (::connect(fd.Get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        why = ErrnoText(errno);
        continue;
      }
      const TWait waited = WaitFd(fd.Get(), POLLOUT, deadline, TOnStop::kAbort);
      if (waited == TWait::kStop) {
        why.clear();
        return false;
      }
      if (waited == TWait::kTimeout) {
        why = "connection timed out";
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        err = errno;
      }
      if (err != 0) {
        why = ErrnoText(err);
        continue;
      }
    }
    // Events are whole documents written at once: no reason to hold one back for Nagle.
    const int on = 1;
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalS, sizeof kKeepIntervalS);
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof kUserTimeoutMs);
    c.fd = std::move(fd);
    return true;
  }
  return false;
}

bool TCotSender::TWorker::Handshake(TConnection &c, std::string &why) {
  ERR_clear_error();
  TSsl ssl(SSL_new(sslCtx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), c.fd.Get()) != 1) {
    why = "cannot start TLS: " + SslQueueText();
    return false;
  }
  const std::string &host = options.url.host;
  const bool ip = IsIpLiteral(host);
  if (!ip) {
    SSL_set_tlsext_host_name(ssl.get(), host.c_str()); // SNI: a server with several names picks the certificate
  }
  if (verifyServer) {
    const int named = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str())
                         : SSL_set1_host(ssl.get(), host.c_str());
    if (named != 1) {
      why = "cannot set the name to check: " + SslQueueText();
      return false;
    }
  }
  const auto deadline = Clock::now() + options.connectTimeout;
  for (;;) {
    ERR_clear_error();
    const int r = SSL_connect(ssl.get());
    if (r == 1) {
      break;
    }
    const int err = SSL_get_error(ssl.get(), r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      const TWait waited = WaitFd(c.fd.Get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, TOnStop::kAbort);
      if (waited == TWait::kStop) {
        why.clear();
        return false;
      }
      if (waited == TWait::kTimeout) {
        why = "TLS handshake timed out";
        return false;
      }
      continue;
    }
    const long verified = SSL_get_verify_result(ssl.get());
    if (verifyServer && verified != X509_V_OK) {
      ERR_clear_error();
      why = std::string("the server's certificate is not trusted: ") + X509_verify_cert_error_string(verified);
    } else if (err == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0) {
      why = errno != 0 ? "TLS handshake: " + ErrnoText(errno) : "TLS handshake: the server closed the connection";
    } else {
      why = "TLS handshake: " + SslQueueText();
    }
    return false;
  }
  c.ssl = std::move(ssl);
  return true;
}

std::string TCotSender::TWorker::Serve(TConnection &c) {
  if (options.url.transport == TCotTransport::kUdp) {
    return ServeUdp(c);
  }
  std::string why;
  for (;;) {
    // What the server sent first: a connection it closed is seen before an event is written into it.
    pollfd peek{c.fd.Get(), POLLIN, 0};
    if (::poll(&peek, 1, 0) > 0 && !ReadIncoming(c, why)) {
      return why;
    }
    if (TakePending()) {
      if (!WriteStream(c, why)) {
        return why;
      }
      continue;
    }
    if (draining_) {
      return {};
    }
    pollfd fds[3] = {{wakeFd.Get(), POLLIN, 0}, {stopFd.Get(), POLLIN, 0}, {c.fd.Get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return "poll: " + ErrnoText(errno);
    }
    if (fds[1].revents != 0) {
      StartDrain();
    }
    if (fds[0].revents != 0) {
      Consume(wakeFd.Get());
    }
    if (fds[2].revents != 0 && !ReadIncoming(c, why)) {
      return why;
    }
  }
}

// Writes pending_ whole; false with `why` when the connection failed (pending_ is kept for the next one) or the
// drain ran out of time (why empty).
bool TCotSender::TWorker::WriteStream(TConnection &c, std::string &why) {
  std::size_t done = 0;
  while (done < pending_.size()) {
    short wantEvents = POLLOUT;
    if (c.ssl) {
      ERR_clear_error();
      std::size_t written = 0;
      const int r = SSL_write_ex(c.ssl.get(), pending_.data() + done, pending_.size() - done, &written);
      if (r == 1) {
        done += written;
        continue;
      }
      const int err = SSL_get_error(c.ssl.get(), r);
      if (err == SSL_ERROR_WANT_READ) {
        wantEvents = POLLIN;
      } else if (err != SSL_ERROR_WANT_WRITE) {
        why = err == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0 ? ErrnoText(errno) : SslQueueText();
        return false;
      }
    } else {
      const ssize_t n = ::send(c.fd.Get(), pending_.data() + done, pending_.size() - done, MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        why = ErrnoText(errno);
        return false;
      }
    }
    if (WaitFd(c.fd.Get(), wantEvents, Clock::time_point::max(), TOnStop::kDrain) != TWait::kReady) {
      why = draining_ ? std::string() : "poll failed"; // draining: the time ran out and Run stops
      return false;
    }
  }
  hasPending_ = false;
  pending_.clear();
  sent.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Reads and drops what the server sent (TAK Server passes on other clients' events and pings); false with `why` when
// it closed the connection or the connection failed.
bool TCotSender::TWorker::ReadIncoming(TConnection &c, std::string &why) {
  char buf[4096];
  for (int i = 0; i < kReadsPerWake; ++i) {
    if (c.ssl) {
      ERR_clear_error();
      std::size_t n = 0;
      const int r = SSL_read_ex(c.ssl.get(), buf, sizeof buf, &n);
      if (r == 1) {
        continue;
      }
      const int err = SSL_get_error(c.ssl.get(), r);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        return true;
      }
      const unsigned long e = ERR_peek_last_error();
      if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && e == 0 && errno == 0) ||
          ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        why = "closed by the server";
      } else {
        why = err == SSL_ERROR_SYSCALL && e == 0 ? ErrnoText(errno) : SslQueueText();
      }
      return false;
    }
    const ssize_t n = ::recv(c.fd.Get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      continue;
    }
    if (n == 0) {
      why = "closed by the server";
      return false;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return true;
    }
    why = ErrnoText(errno);
    return false;
  }
  return true;
}

std::string TCotSender::TWorker::ServeUdp(TConnection &c) {
  for (;;) {
    if (TakePending()) {
      if (pending_.size() > kMaxDatagramBytes) {
        if (!oversizeTold_) {
          oversizeTold_ = true;
          Report("CoT " + where + ": an event of " + std::to_string(pending_.size()) +
                 " bytes does not fit in one datagram; dropped (told once)");
        }
        dropped.fetch_add(1, std::memory_order_relaxed);
        hasPending_ = false;
        pending_.clear();
        continue;
      }
      const ssize_t n = ::sendto(c.fd.Get(), pending_.data(), pending_.size(), MSG_NOSIGNAL,
                                 reinterpret_cast<const sockaddr *>(&c.to), c.toLength);
      if (n >= 0) {
        sent.fetch_add(1, std::memory_order_relaxed);
        hasPending_ = false;
        pending_.clear();
        if (link_ == TLink::kLost) {
          link_ = TLink::kUp;
          lastWhy_.clear();
          Report("CoT " + where + " sending again");
        }
        continue;
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (WaitFd(c.fd.Get(), POLLOUT, Clock::time_point::max(), TOnStop::kDrain) != TWait::kReady) {
          return {};
        }
        continue;
      }
      // A datagram that could not go is not worth keeping: the next position replaces it.
      const std::string why = ErrnoText(errno);
      dropped.fetch_add(1, std::memory_order_relaxed);
      hasPending_ = false;
      pending_.clear();
      return why;
    }
    if (draining_) {
      return {};
    }
    pollfd fds[2] = {{wakeFd.Get(), POLLIN, 0}, {stopFd.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return "poll: " + ErrnoText(errno);
    }
    if (fds[1].revents != 0) {
      StartDrain();
    }
    if (fds[0].revents != 0) {
      Consume(wakeFd.Get());
    }
  }
}

bool CotSenderOptionsFor(const std::string &url, const std::string &certFile, const std::string &keyFile,
                         const std::string &caFile, TCotSenderOptions &out, std::string &error) {
  TCotSenderOptions options;
  if (!ParseCotUrl(url, options.url, error)) {
    return false;
  }
  if (options.url.transport == TCotTransport::kTls) {
    options.certFile = certFile;
    options.keyFile = keyFile;
    options.caFile = caFile;
  }
  out = std::move(options);
  return true;
}

} // namespace c2
