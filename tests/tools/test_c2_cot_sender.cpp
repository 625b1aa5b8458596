// TCotSender against receivers on loopback: UDP datagrams, a TCP server that goes away and comes back, TLS servers
// with certificates made here by the openssl program (a test CA, a server and a client it signed, and a server of
// another CA). What arrives is read back by TAK's node-cot as well.

#include "tests/tools/test_c2_cot_support.h"
#include "tests/tools/test_process_support.h"
#include "tools/c2/cot_event.h"
#include "tools/c2/cot_sender.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace {

using namespace std::chrono_literals;
using cot_test::TakParse;
using cot_test::Text;
using cot_test::WaitUntil;
using process_test::TFd;

// The sender's report lines, collected from its thread.
class TLines {
public:
  // The callback captures this, so the TLines must outlive any sender that reports into it. The
  // mutex is needed because reports arrive on the sender's thread while the test reads.
  std::function<void(const std::string &)> Sink() {
    return [this](const std::string &line) {
      const std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
  }
  // Counts lines that contain the piece, each line at most once however often the piece appears in
  // it.
  std::size_t Count(const std::string &piece) const {
    const std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const std::string &l : lines_) {
      n += l.find(piece) != std::string::npos ? 1 : 0;
    }
    return n;
  }
  std::string All() const {
    const std::lock_guard lock(mutex_);
    std::string all;
    for (const std::string &l : lines_) {
      all += l + "\n";
    }
    return all;
  }

private:
  // mutable lets the const readers take the lock.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A port of 0 lets the kernel choose the port when binding.
sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

// The getsockname result is not checked, so a failed call yields 0 from the zero-initialised
// address.
int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  return ntohs(a.sin_port);
}

// A listening TCP socket on 127.0.0.1 (`port` 0: the kernel's choice).
TFd Listen(int port) {
  // SO_REUSEADDR lets Listen(port) bind the same port again right after the old listener has
  // closed, which the reconnect test needs.
  TFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in a = Loopback(port);
  // On failure the function returns an empty TFd, which callers detect with ASSERT_GE(Get(), 0).
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 || ::listen(fd.Get(), 8) != 0) {
    return TFd();
  }
  return fd;
}

TFd Accept(int listenFd, std::chrono::milliseconds patience = 20s) {
  pollfd p{listenFd, POLLIN, 0};
  // poll bounds the wait, so a sender that never connects fails the test after the patience runs
  // out instead of hanging in accept.
  if (::poll(&p, 1, static_cast<int>(patience.count())) != 1) {
    return TFd();
  }
  return TFd(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
}

std::size_t Events(const std::string &stream) {
  std::size_t n = 0;
  // Each closing tag ends one event, so the count is the number of whole events received.
  for (std::size_t at = stream.find("</event>"); at != std::string::npos; at = stream.find("</event>", at + 1)) {
    ++n;
  }
  return n;
}

// Reads a TCP stream until it holds `count` whole events, the peer closes or the patience runs out.
std::string ReadEvents(int fd, std::size_t count, std::chrono::milliseconds patience = 20s) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // All reads share one deadline. A recv can bring more than the count asked for, and the extra
  // bytes are kept.
  while (Events(got) < count) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
      break;
    }
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A return of 0 means that the peer closed, and a negative return means an error; either way
    // the bytes read so far are returned.
    if (n <= 0) {
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// A small event with its number in the uid.
std::string Numbered(int i, std::size_t remarksBytes = 0) {
  c2::TCotEvent e;
  e.uid = "e-" + std::to_string(i);
  e.type = "a-u-A-M-H-Q";
  // Fixed times make the same i always give the same XML, so what arrives can be compared to
  // freshly built strings. The latitude differs with i.
  e.time = e.start = c2::SysClock::time_point(1797174000123ms);
  e.stale = e.start + 10s;
  e.latDeg = 52.0 + i * 1e-4;
  e.lonDeg = 5.0;
  e.courseDeg = 90.0;
  e.speedMps = 5.0;
  e.remarks = std::string(remarksBytes, 'r');
  return c2::CotEventXml(e);
}

c2::TCotSenderOptions Options(const std::string &url) {
  c2::TCotSenderOptions o;
  std::string error;
  EXPECT_TRUE(c2::ParseCotUrl(url, o.url, error)) << error;
  o.reconnectMin = 20ms; // short pauses keep the reconnections quick; the doubling is the same
  o.reconnectMax = 200ms;
  return o;
}

TEST(TCotSender, UdpDatagramsArriveWholeOnePerEvent) {
  // The 4 MiB receive buffer keeps the kernel from dropping any of the 21 datagrams, one of them
  // about 60 KB, before the loop reads them.
  TFd rx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int buf = 4 << 20;
  ::setsockopt(rx.Get(), SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  const sockaddr_in a = Loopback(0);
  ASSERT_EQ(::bind(rx.Get(), reinterpret_cast<const sockaddr *>(&a), sizeof a), 0);
  TLines lines;
  c2::TCotSender sender(Options("udp://127.0.0.1:" + std::to_string(PortOf(rx.Get()))), lines.Sink());
  std::string error;
  ASSERT_TRUE(sender.Start(error)) << error;

  std::vector<std::string> sent;
  for (int i = 0; i < 20; ++i) {
    sent.push_back(Numbered(i, i == 7 ? 60000 : 0)); // one close to the largest datagram
    sender.Send(sent.back());
  }
  // 70000 bytes exceed the largest UDP payload, so both such sends are dropped. The report line
  // appears only once, and the event after them still goes out.
  sender.Send(std::string(70000, 'x')); // cannot be one datagram
  sender.Send(std::string(70000, 'y'));
  sent.push_back(Numbered(20));
  sender.Send(sent.back());

  std::vector<std::string> got;
  while (got.size() < sent.size()) {
    pollfd p{rx.Get(), POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) {
      break;
    }
    // The buffer is larger than any datagram that can arrive, so none is truncated, and each recv
    // yields exactly one event.
    std::string d(70000, '\0');
    const ssize_t n = ::recv(rx.Get(), d.data(), d.size(), 0);
    ASSERT_GT(n, 0);
    d.resize(static_cast<std::size_t>(n));
    got.push_back(std::move(d));
  }
  // Equality means that every deliverable event arrived, whole, once and in order, with the two
  // oversized ones skipped.
  EXPECT_EQ(got, sent);
  // The counters are updated on the sender's thread, so they are polled rather than read once.
  EXPECT_TRUE(WaitUntil([&] { return sender.Sent() == sent.size(); }));
  EXPECT_EQ(sender.Dropped(), 2u);
  EXPECT_EQ(lines.Count("does not fit in one datagram"), 1u) << lines.All();
  EXPECT_EQ(lines.Count("sending"), 1u) << lines.All();
  sender.Stop();

  std::string all;
  for (const std::string &d : got) {
    all += d;
  }
  const auto docs = TakParse(all);
  ASSERT_EQ(docs.size(), sent.size());
  for (std::size_t i = 0; i < docs.size(); ++i) {
    ASSERT_TRUE(docs[i]["ok"].GetBool()) << Text(docs[i], {"error"});
    EXPECT_EQ(Text(docs[i], {"feature", "id"}), "e-" + std::to_string(i));
  }
}

// The server takes three events and goes away; 300 events are sent while it is gone, of which the queue keeps the
// newest 256; the server listens again on the same port and receives those, in order, over the new connection.
TEST(TCotSender, TcpReconnectsAndKeepsTheNewestEvents) {
  // The kernel picks the port, which is kept so that the listener can return on the same port
  // later.
  TFd listener = Listen(0);
  ASSERT_GE(listener.Get(), 0);
  const int port = PortOf(listener.Get());
  TLines lines;
  c2::TCotSender sender(Options("tcp://127.0.0.1:" + std::to_string(port)), lines.Sink());
  std::string error;
  ASSERT_TRUE(sender.Start(error)) << error;
  TFd conn = Accept(listener.Get());
  ASSERT_GE(conn.Get(), 0);
  std::string first;
  for (int i = 0; i < 3; ++i) {
    first += Numbered(i);
    sender.Send(Numbered(i));
  }
  // The TCP stream is just the three events back to back, with nothing between them.
  EXPECT_EQ(ReadEvents(conn.Get(), 3), first);
  EXPECT_TRUE(WaitUntil([&] { return sender.Sent() == 3; }));

  // The listener first: a reconnection must not reach its backlog in between.
  listener.Reset();
  // Closing the accepted connection is what the sender notices as being closed by the server.
  conn.Reset();
  // Waiting for the disconnect makes the following sends queue up instead of going to the dying
  // socket.
  ASSERT_TRUE(WaitUntil([&] { return !sender.Connected(); })) << lines.All();
  std::string expected;
  // Of the 300 events, numbered 3 to 302, the queue keeps the newest 256, that is 47 to 302, and
  // drops 44.
  for (int i = 3; i < 303; ++i) {
    sender.Send(Numbered(i));
    if (i >= 303 - 256) {
      expected += Numbered(i);
    }
  }
  EXPECT_EQ(sender.Dropped(), 300u - 256u);
  // Let it fail a few times against the closed port: the refusals are told once.
  const std::uint64_t attempts = sender.Attempts();
  ASSERT_TRUE(WaitUntil([&] { return sender.Attempts() >= attempts + 3; })) << lines.All();

  listener = Listen(port);
  ASSERT_GE(listener.Get(), 0) << "port " << port << " was taken meanwhile";
  conn = Accept(listener.Get());
  ASSERT_GE(conn.Get(), 0) << lines.All();
  // After reconnecting, the sender sends all 256 queued events over the new connection, in order.
  const std::string again = ReadEvents(conn.Get(), 256);
  EXPECT_EQ(again, expected);
  EXPECT_TRUE(WaitUntil([&] { return sender.Sent() == 3 + 256; }));
  // Connects counts the first connection and the one after the server came back.
  EXPECT_EQ(sender.Connects(), 2u);
  EXPECT_EQ(lines.Count("connected"), 2u) << lines.All();
  EXPECT_EQ(lines.Count("lost: closed by the server"), 1u) << lines.All();
  EXPECT_EQ(lines.Count("refused: Connection refused"), 1u) << lines.All();

  // Stop lets what is still queued out first.
  std::string last;
  for (int i = 303; i < 308; ++i) {
    last += Numbered(i);
    sender.Send(Numbered(i));
  }
  sender.Stop();
  // The events are already in the socket by the time Stop returns, so they can still be read after
  // it.
  EXPECT_EQ(ReadEvents(conn.Get(), 5), last);
  EXPECT_EQ(sender.Sent(), 3u + 256u + 5u);

  const auto docs = TakParse(first + again + last);
  ASSERT_EQ(docs.size(), 3u + 256u + 5u);
  for (const auto &d : docs) {
    ASSERT_TRUE(d["ok"].GetBool()) << Text(d, {"error"});
  }
  // docs[3] is the first event after the reconnect: 303 - 256 = 47.
  EXPECT_EQ(Text(docs[3], {"feature", "id"}), "e-47");
  EXPECT_EQ(Text(docs.back(), {"feature", "id"}), "e-307");
}

TEST(TCotSender, EventsSentBeforeStartGoOutOnceStarted) {
  TFd listener = Listen(0);
  ASSERT_GE(listener.Get(), 0);
  TLines lines;
  c2::TCotSenderOptions o = Options("tcp://127.0.0.1:" + std::to_string(PortOf(listener.Get())));
  // With a limit of 2, the four sends before Start keep events 2 and 3 and drop 0 and 1.
  o.queueLimit = 2;
  c2::TCotSender sender(o, lines.Sink());
  for (int i = 0; i < 4; ++i) {
    sender.Send(Numbered(i));
  }
  EXPECT_EQ(sender.Dropped(), 2u);
  std::string error;
  ASSERT_TRUE(sender.Start(error)) << error;
  // A second Start is refused while the sender is already running.
  EXPECT_FALSE(sender.Start(error));
  EXPECT_NE(error.find("already started"), std::string::npos) << error;
  TFd conn = Accept(listener.Get());
  ASSERT_GE(conn.Get(), 0);
  EXPECT_EQ(ReadEvents(conn.Get(), 2), Numbered(2) + Numbered(3));
  sender.Stop();
  sender.Stop(); // twice is harmless
}

// ---- TLS ----

// Certificates made once for the TLS cases: a test CA; a server certificate for localhost and 127.0.0.1 and a client
// certificate, both signed by it; a server certificate for another name signed by it; a server certificate of
// another CA; the client key encrypted.
class TCotSenderTls : public ::testing::Test {
protected:
  // This runs once for all tests of the fixture. Any failing openssl command clears made_, and its
  // output goes to openssl.log for SetUp to show.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<cot_test::TScratchDir>();
    const std::string d = dir_->Path().string();
    const std::string log = d + "/openssl.log";
    const auto run = [&](const std::string &command) {
      if (std::system((command + " >>'" + log + "' 2>&1").c_str()) != 0) {
        made_ = false;
      }
    };
    // The keys are P-256 EC keys, and -nodes leaves them unencrypted.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // Two self-signed CAs are made, valid for 2 days: the one the client trusts and one it must
    // not trust.
    for (const char *ca : {"ca", "rogue-ca"}) {
      run("openssl req -x509 " + ec + " -days 2 -subj '/CN=Ormelin test " + ca + "' -keyout '" + d + "/" + ca +
          ".key' -out '" + d + "/" + ca + ".pem'");
    }
    // Each leaf gets its extension file, then a key and a CSR, then a signature by the chosen CA.
    // -CAcreateserial creates the serial file on the first signing.
    const auto leaf = [&](const std::string &name, const std::string &ca, const std::string &ext) {
      std::ofstream(d + "/" + name + ".ext") << ext << "\n";
      run("openssl req -new " + ec + " -subj '/CN=" + name + "' -keyout '" + d + "/" + name + ".key' -out '" + d + "/" +
          name + ".csr'");
      run("openssl x509 -req -days 2 -in '" + d + "/" + name + ".csr' -CA '" + d + "/" + ca + ".pem' -CAkey '" + d +
          "/" + ca + ".key' -CAcreateserial -extfile '" + d + "/" + name + ".ext' -out '" + d + "/" + name + ".pem'");
    };
    const std::string server = "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    leaf("server", "ca", server + "subjectAltName=DNS:localhost,IP:127.0.0.1");
    leaf("client", "ca", "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth");
    // This certificate is signed by the trusted CA but names another host, so it must fail name
    // checking alone.
    leaf("other-name", "ca", server + "subjectAltName=DNS:otherhost.example");
    // This one has the right names but a CA the client does not trust, so it must fail on trust
    // alone.
    leaf("rogue-server", "rogue-ca", server + "subjectAltName=DNS:localhost,IP:127.0.0.1");
    // An encrypted copy of the client key, made for the case where Start must refuse such a key.
    run("openssl pkey -in '" + d + "/client.key' -aes256 -passout pass:secret -out '" + d + "/client-encrypted.key'");
    // The log is read only when something failed.
    if (!made_) {
      log_ = cot_test::FileText(log);
    }
  }
  static void TearDownTestSuite() { dir_.reset(); }

  // Each test fails at once, with the openssl output, when the certificates could not be made.
  void SetUp() override { ASSERT_TRUE(made_) << "openssl could not make the certificates:\n" << log_; }

  static std::string File(const std::string &name) { return (dir_->Path() / name).string(); }

  static inline std::unique_ptr<cot_test::TScratchDir> dir_;
  static inline bool made_ = true;
  static inline std::string log_;
};

// A TLS server on 127.0.0.1 on its own thread: accepts connections one after another, does the handshake with its
// certificate (requiring a client certificate of `clientCa` when given) and keeps what the connections sent.
class TTlsServer {
public:
  // The listener gets a kernel-chosen port, and the eventfd is what the destructor uses to stop
  // the server thread.
  TTlsServer(const std::string &cert, const std::string &key, const std::string &clientCa)
      : listener_(Listen(0)), stop_(::eventfd(0, EFD_CLOEXEC)), ctx_(SSL_CTX_new(TLS_server_method())) {
    // ok_ is true only when the socket, the eventfd, the context, the certificate chain and the
    // key were all set up.
    ok_ = listener_.Get() >= 0 && stop_.Get() >= 0 && ctx_ &&
          SSL_CTX_use_certificate_chain_file(ctx_.get(), cert.c_str()) == 1 &&
          SSL_CTX_use_PrivateKey_file(ctx_.get(), key.c_str(), SSL_FILETYPE_PEM) == 1;
    // With a client CA given, a handshake without a client certificate that this CA signed fails.
    if (ok_ && !clientCa.empty()) {
      ok_ = SSL_CTX_load_verify_locations(ctx_.get(), clientCa.c_str(), nullptr) == 1;
      SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    // The thread starts only when everything is set up, so a server that is not Ok() has no thread
    // to join.
    if (ok_) {
      thread_ = std::thread([this] { Run(); });
    }
  }
  // Writing 1 to the eventfd makes it readable, which every wait in Run treats as stop. The join
  // then waits for Run to return.
  ~TTlsServer() {
    const std::uint64_t one = 1;
    if (::write(stop_.Get(), &one, sizeof one) < 0) {
      ADD_FAILURE() << "cannot stop the TLS server";
    }
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  // Copying is disabled because the thread holds this pointer.
  TTlsServer(const TTlsServer &) = delete;
  TTlsServer &operator=(const TTlsServer &) = delete;

  bool Ok() const { return ok_; }
  int Port() const { return PortOf(listener_.Get()); }
  // A copy is made under the lock, because Run appends from its own thread.
  std::string Received() const {
    const std::lock_guard lock(mutex_);
    return received_;
  }
  // The acquire load pairs with the release increment in Run.
  int Handshakes() const { return handshakes_.load(std::memory_order_acquire); }

private:
  struct TCtxFree {
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
  };
  struct TSslFree {
    void operator()(SSL *s) const { SSL_free(s); }
  };

  // False when stopped; true when `fd` is readable.
  bool WaitReadable(int fd) const {
    // Both descriptors are polled without a timeout. Any event on the stop descriptor returns
    // false, even when fd is readable too.
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
    return ::poll(p, 2, -1) > 0 && p[1].revents == 0;
  }

  void Run() {
    // A client that refuses the certificate closes mid-handshake, and OpenSSL's next write would raise SIGPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The signal mask applies to this thread only, so the rest of the test process keeps its own
    // SIGPIPE handling.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // Connections are served one after another. A failed accept just waits for the next one.
    while (WaitReadable(listener_.Get())) {
      TFd conn(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.Get() < 0) {
        continue;
      }
      // ssl is declared after conn, so it is freed before the socket closes.
      std::unique_ptr<SSL, TSslFree> ssl(SSL_new(ctx_.get()));
      SSL_set_fd(ssl.get(), conn.Get());
      // A failed handshake drops the connection. Clearing the error queue keeps old errors from
      // affecting later OpenSSL calls on this thread.
      if (SSL_accept(ssl.get()) != 1) {
        ERR_clear_error();
        continue;
      }
      // Only completed handshakes are counted.
      handshakes_.fetch_add(1, std::memory_order_release);
      char buf[4096];
      for (;;) {
        // Bytes that OpenSSL has already decrypted do not make the socket readable, so the server
        // polls only when nothing is pending; otherwise it could block with data in hand.
        if (SSL_pending(ssl.get()) == 0 && !WaitReadable(conn.Get())) {
          return;
        }
        const int n = SSL_read(ssl.get(), buf, sizeof buf);
        // A return of 0 or less ends this connection, when the peer closes or on an error, and the
        // server goes back to accepting.
        if (n <= 0) {
          ERR_clear_error();
          break;
        }
        const std::lock_guard lock(mutex_);
        received_.append(buf, static_cast<std::size_t>(n));
      }
    }
  }

  TFd listener_;
  TFd stop_; // eventfd: the destructor ends Run through it
  std::unique_ptr<SSL_CTX, TCtxFree> ctx_;
  bool ok_ = false;
  mutable std::mutex mutex_;
  std::string received_; // guarded by mutex_
  std::atomic<int> handshakes_{0};
  std::thread thread_; // last: started once everything above exists
};

// The host name localhost is what certificate verification checks against the server's names.
c2::TCotSenderOptions TlsOptions(int port) { return Options("tls://localhost:" + std::to_string(port)); }

TEST_F(TCotSenderTls, ServerRequiringTheClientCertificateReceivesTheEvent) {
  // Passing ca.pem as the client CA makes the server demand the client certificate that the same
  // CA signed.
  TTlsServer server(File("server.pem"), File("server.key"), File("ca.pem"));
  ASSERT_TRUE(server.Ok());
  c2::TCotSenderOptions o = TlsOptions(server.Port());
  o.certFile = File("client.pem");
  o.keyFile = File("client.key");
  o.caFile = File("ca.pem");
  TLines lines;
  c2::TCotSender sender(o, lines.Sink());
  std::string error;
  ASSERT_TRUE(sender.Start(error)) << error;
  c2::TCotTrackInput t;
  t.uid = "tls-track";
  t.callsign = "Drone over TLS";
  t.latDeg = 48.8566;
  t.lonDeg = 2.3522;
  t.stations = {"a", "b"};
  // The exact bytes sent are compared with what the server decrypted.
  const std::string xml = c2::CotEventXml(c2::MakeDroneTrack(t));
  sender.Send(xml);
  ASSERT_TRUE(WaitUntil([&] { return server.Received() == xml; })) << server.Received() << "\n" << lines.All();
  EXPECT_EQ(lines.Count("connected (TLS, server verified)"), 1u) << lines.All();
  EXPECT_EQ(lines.Count("not verified"), 0u) << lines.All();
  sender.Stop();

  const auto docs = TakParse(server.Received());
  ASSERT_EQ(docs.size(), 1u);
  ASSERT_TRUE(docs[0]["ok"].GetBool()) << Text(docs[0], {"error"});
  EXPECT_EQ(Text(docs[0], {"feature", "id"}), "tls-track");
  EXPECT_EQ(Text(docs[0], {"feature", "properties", "callsign"}), "Drone over TLS");
}

// A server whose certificate the CA did not sign, or signed for another name, is refused, and told once however
// often the sender tries again.
TEST_F(TCotSenderTls, RefusesServersTheCaDoesNotVouchFor) {
  struct TCase {
    const char *cert;
    const char *why;
  };
  // The rogue server fails on trust and the other-name server on its name. Both give the general
  // refusal line plus their own reason.
  for (const TCase c : {TCase{"rogue-server", "not trusted"}, TCase{"other-name", "hostname mismatch"}}) {
    // No client CA is given, so the server does not ask for a client certificate, and only the
    // server's certificate is tested.
    TTlsServer server(File(std::string(c.cert) + ".pem"), File(std::string(c.cert) + ".key"), "");
    ASSERT_TRUE(server.Ok());
    c2::TCotSenderOptions o = TlsOptions(server.Port());
    o.caFile = File("ca.pem");
    TLines lines;
    c2::TCotSender sender(o, lines.Sink());
    std::string error;
    ASSERT_TRUE(sender.Start(error)) << error;
    sender.Send(Numbered(1));
    // At least three attempts prove that the refusal line is not repeated on each retry.
    ASSERT_TRUE(WaitUntil([&] { return sender.Attempts() >= 3; })) << lines.All();
    sender.Stop();
    EXPECT_EQ(lines.Count("refused: the server's certificate is not trusted"), 1u) << c.cert << "\n" << lines.All();
    EXPECT_EQ(lines.Count(c.why), 1u) << c.cert << "\n" << lines.All();
    EXPECT_EQ(lines.Count("connected"), 0u) << lines.All();
    EXPECT_EQ(sender.Connects(), 0u);
    EXPECT_EQ(sender.Sent(), 0u);
    EXPECT_EQ(server.Received(), "");
  }
}

TEST_F(TCotSenderTls, WithoutCaConnectsAndSaysTheServerIsNotVerified) {
  TTlsServer server(File("rogue-server.pem"), File("rogue-server.key"), "");
  ASSERT_TRUE(server.Ok());
  TLines lines;
  c2::TCotSender sender(TlsOptions(server.Port()), lines.Sink());
  std::string error;
  ASSERT_TRUE(sender.Start(error)) << error;
  // The warning is given at Start, before any event is sent or any connection is made.
  EXPECT_EQ(lines.Count("no CA file given: the server's certificate is not verified"), 1u) << lines.All();
  sender.Send(Numbered(5));
  ASSERT_TRUE(WaitUntil([&] { return server.Received() == Numbered(5); })) << lines.All();
  EXPECT_EQ(lines.Count("connected (TLS, server not verified)"), 1u) << lines.All();
}

TEST_F(TCotSenderTls, StartRefusesUnusableOptionsInOneLine) {
  struct TCase {
    std::string url;
    std::string cert, key, ca;
    int ttl;
    std::size_t queue;
    const char *expect;
  };
  const std::string client = File("client.pem");
  const std::string key = File("client.key");
  // A TTL of 1 and a queue of 256 are the accepted values for the cases that test other options. A
  // certificate without a key and a key without a certificate are both refused, and a file that is
  // not a certificate is refused as a CA file.
  const TCase cases[] = {
      {"tls://localhost:1", client, "", "", 1, 256, "needs its key"},
      {"tls://localhost:1", "", key, "", 1, 256, "needs its key"},
      {"tls://localhost:1", File("missing.pem"), key, "", 1, 256, "No such file"},
      {"tls://localhost:1", client, File("client-encrypted.key"), "", 1, 256, "encrypted key is not supported"},
      {"tls://localhost:1", client, File("server.key"), "", 1, 256, "does not belong"},
      {"tls://localhost:1", "", "", File("client.ext"), 1, 256, "CA file"},
      {"tcp://localhost:1", "", "", File("ca.pem"), 1, 256, "tls:// only"},
      {"udp://127.0.0.1:1", "", "", "", 0, 256, "TTL 0"},
      {"udp://127.0.0.1:1", "", "", "", 256, 256, "TTL 256"},
      {"udp://127.0.0.1:1", "", "", "", 1, 0, "queue limit"},
  };
  for (const TCase &c : cases) {
    c2::TCotSenderOptions o = Options(c.url);
    o.certFile = c.cert;
    o.keyFile = c.key;
    o.caFile = c.ca;
    o.multicastTtl = c.ttl;
    o.queueLimit = c.queue;
    TLines lines;
    c2::TCotSender sender(o, lines.Sink());
    std::string error;
    EXPECT_FALSE(sender.Start(error)) << c.expect;
    EXPECT_NE(error.find(c.expect), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
  c2::TCotSenderOptions o = Options("udp://127.0.0.1:1");
  // The multicast interface must be given as an IPv4 address; an interface name is refused.
  o.multicastInterface = "eth0";
  c2::TCotSender sender(o, nullptr);
  std::string error;
  EXPECT_FALSE(sender.Start(error));
  EXPECT_NE(error.find("not an IPv4 address"), std::string::npos) << error;
}

} // namespace
