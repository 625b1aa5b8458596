// TSapientNode against a small DMM on a loopback port inside the test: registration, status and detection reports,
// the DMM going away and coming back, refusals, garbage, oversized lengths, errors and tasks. What the node sent is
// also decoded by Python's protobuf.

#include "tools/c2/sapient_node.h"

#include "tests/free_port.h"
#include "tests/tools/test_c2_sapient_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace c2 {
namespace {

using namespace std::chrono_literals;

// Waits for `done` up to a bound that only a hang reaches; the tests assert what happened, never how fast.
bool WaitUntil(const std::function<bool()> &done, std::chrono::seconds bound = 20s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Prefixes the payload with its length as four bytes, low byte first, which is the order Serve
// decodes. For example, a 5-byte payload goes out as 05 00 00 00 followed by the five bytes.
std::string Frame(const std::string &payload) {
  std::string s;
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) {
    s.push_back(static_cast<char>(n >> (8 * i) & 0xff));
  }
  return s + payload;
}

// A DMM on 127.0.0.1:port, one client at a time, on a thread of its own. It splits frames by itself (not with the
// code under test), keeps every whole frame it received, and answers a Registration as its behaviour says.
class TFakeDmm {
public:
  // Answer reads this afresh for each Registration, so a test can change the reply between the
  // node's attempts.
  enum class TBehaviour {
    kAccept,           // acknowledges, accepted
    kRefuse,           // acknowledges, refused with two reasons, and closes
    kSilent,           // never answers
    kGarbleThenAccept, // a frame that is no message and one without content, then accepts
    kOversize,         // a length of 4 GiB - 1
    kComplain,         // accepts, then two identical Errors, a different one and a Task
  };

  // The port stays fixed for the object's life, so Listen after Close binds the same port the node
  // keeps dialling.
  explicit TFakeDmm(int port) : port_(port) {}
  // Closing here means the serving thread is joined before the fields it reads are destroyed.
  ~TFakeDmm() { Close(); }

  // Starts listening afresh, with nothing recorded yet.
  void Listen(TBehaviour behaviour) {
    // The previous thread is joined before the recordings are cleared; otherwise it could append
    // to the fresh, empty vectors.
    Close();
    {
      const std::lock_guard lock(mutex_);
      messages_.clear();
      bytes_.clear();
      unparsed_ = 0;
    }
    // This is stored before the thread starts. The release pairs with the acquire load in Answer.
    behaviour_.store(behaviour, std::memory_order_release);
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR lets the same port be bound again right after Close, while the old connection
    // may still linger.
    const int on = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    // A failed ASSERT returns from this void method early, so no thread starts and Close has
    // nothing to join.
    ASSERT_EQ(::bind(listen_, reinterpret_cast<const sockaddr *>(&a), sizeof a), 0) << port_;
    ASSERT_EQ(::listen(listen_, 4), 0);
    // This pipe is the stop signal: Close writes one byte to its write end, and the poll in Serve
    // wakes on the read end.
    ASSERT_EQ(::pipe(stop_), 0);
    thread_ = std::thread([this] { Serve(); });
  }

  // The DMM goes away: its connection and its listening socket close.
  void Close() {
    // The join happens only while a thread runs, so Close may be called twice, as happens when a
    // test closes and the destructor closes again.
    if (thread_.joinable()) {
      [[maybe_unused]] const ssize_t n = ::write(stop_[1], "x", 1);
      thread_.join();
    }
    // Each descriptor is reset to -1, so a second Close does not close a number that has since
    // been reused.
    for (int *fd : {&listen_, &stop_[0], &stop_[1]}) {
      if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
      }
    }
  }

  // This changes only the reply to the next Registration; the current connection stays open.
  void SetBehaviour(TBehaviour b) { behaviour_.store(b, std::memory_order_release); }

  // Copies are taken under the lock, so callers can iterate while Serve keeps appending.
  std::vector<sapient::SapientMessage> Messages() const {
    const std::lock_guard lock(mutex_);
    return messages_;
  }
  // These are the raw bytes of every whole frame since the last Listen, length prefixes included,
  // in the form the Python check reads.
  std::string Bytes() const {
    const std::lock_guard lock(mutex_);
    return bytes_;
  }
  std::size_t Count(sapient::SapientMessage::ContentCase c) const {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(messages_.begin(), messages_.end(), [c](const auto &m) { return m.content_case() == c; }));
  }
  // Counts frames whose payload failed to parse as a SapientMessage.
  int Unparsed() const {
    const std::lock_guard lock(mutex_);
    return unparsed_;
  }

private:
  // Polls the stop pipe, the listener and the client if there is one. Passing 2 instead of 3
  // leaves the empty client slot out.
  void Serve() {
    int client = -1;
    std::string buffer;
    for (;;) {
      pollfd fds[3] = {{stop_[0], POLLIN, 0}, {listen_, POLLIN, 0}, {client, POLLIN, 0}};
      // A failed poll, such as one interrupted by a signal, is simply retried.
      if (::poll(fds, client >= 0 ? 3 : 2, -1) < 0) {
        continue;
      }
      // The stop signal wins over any pending data or connection.
      if (fds[0].revents != 0) {
        break;
      }
      // A new connection replaces the old one. The buffer is cleared so a partial frame from the
      // old stream is not joined to the new one.
      if (fds[1].revents != 0) {
        const int accepted = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0) {
          if (client >= 0) {
            ::close(client);
          }
          client = accepted;
          buffer.clear();
        }
        continue;
      }
      // The loop goes back to poll unless the client has something to read.
      if (client < 0 || fds[2].revents == 0) {
        continue;
      }
      char chunk[4096];
      const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
      // Zero means the node closed the connection and a negative value means an error. Either way
      // the client is dropped and the listener waits for the node to reconnect.
      if (n <= 0) {
        ::close(client);
        client = -1;
        continue;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
      // Takes out every whole frame now buffered; a partial frame stays until more bytes arrive.
      while (buffer.size() >= 4) {
        const auto *p = reinterpret_cast<const unsigned char *>(buffer.data());
        // The top byte is widened to size_t before the shift so a value of 0x80 or more does not
        // overflow int. For example, bytes 05 00 00 00 give 5.
        const std::size_t length = p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::size_t>(p[3]) << 24;
        if (buffer.size() < 4 + length) {
          break;
        }
        sapient::SapientMessage m;
        const bool parsed = m.ParseFromArray(buffer.data() + 4, static_cast<int>(length));
        {
          const std::lock_guard lock(mutex_);
          // Bytes are recorded whether or not they parsed, so Bytes() holds exactly what the node
          // wrote.
          bytes_.append(buffer, 0, 4 + length);
          if (parsed) {
            messages_.push_back(m);
          } else {
            ++unparsed_;
          }
        }
        // The frame is removed before answering, so the loop continues with whatever follows it.
        buffer.erase(0, 4 + length);
        // Only a parsed Registration gets an answer. A false answer closes the connection and
        // discards anything buffered after it, and the break leaves the frame loop because the
        // client is gone.
        if (parsed && m.has_registration() && !Answer(client)) {
          ::close(client);
          client = -1;
          buffer.clear();
          break;
        }
      }
    }
    if (client >= 0) {
      ::close(client);
    }
  }

  // False: the DMM closes the connection.
  bool Answer(int client) const {
    // MSG_NOSIGNAL makes a send to a node that has already gone fail instead of raising SIGPIPE in
    // the test process. The result is ignored.
    const auto send = [client](const std::string &bytes) {
      [[maybe_unused]] const ssize_t n = ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    };
    // A refusal carries two reasons; the refusal test expects the node to join them with "; ".
    const auto ack = [&](bool accepted) {
      sapient::SapientMessage m;
      m.set_node_id("0c6f8a52-2b35-4f1e-9a53-6c1d2e3f4a5b");
      m.mutable_registration_ack()->set_acceptance(accepted);
      if (!accepted) {
        m.mutable_registration_ack()->add_ack_response_reason("node type not wanted here");
        m.mutable_registration_ack()->add_ack_response_reason("ask the operator");
      }
      send(Frame(m.SerializeAsString()));
    };
    const auto error = [&](const std::string &text) {
      sapient::SapientMessage m;
      m.mutable_error()->set_packet("?");
      m.mutable_error()->add_error_message(text);
      send(Frame(m.SerializeAsString()));
    };
    switch (behaviour_.load(std::memory_order_acquire)) {
    case TBehaviour::kAccept:
      ack(true);
      return true;
    case TBehaviour::kRefuse:
      ack(false);
      return false;
    case TBehaviour::kSilent:
      return true;
    case TBehaviour::kGarbleThenAccept:
      // The five 0xff bytes do not parse as a SapientMessage. The empty frame that follows does
      // parse, as a message with no content, and only the first of the two should produce a line.
      send(Frame(std::string(5, '\xff')));
      send(Frame(""));
      ack(true);
      return true;
    case TBehaviour::kOversize:
      // Four 0xff bytes with no payload read as the length 4294967295. This is above the limit the
      // oversize test expects, so the node must drop the connection rather than wait for the
      // payload.
      send(std::string(4, '\xff'));
      return true;
    // The first two errors are identical so the test can check that the node reports a repeat only
    // once. The Task should come back as a rejected TaskAck.
    case TBehaviour::kComplain: {
      ack(true);
      error("detection_report.object_id: not a ULID");
      error("detection_report.object_id: not a ULID");
      error("status_report.mode: unknown mode");
      sapient::SapientMessage task;
      task.mutable_task()->set_task_id("01ARYZ6S41TSV4RRFFQ69G5FAV");
      send(Frame(task.SerializeAsString()));
      return true;
    }
    }
    return true;
  }

  const int port_;
  // This is atomic because the test thread sets it while Serve reads it.
  std::atomic<TBehaviour> behaviour_{TBehaviour::kAccept};
  // listen_ and stop_ are opened and closed only on the test thread; Serve uses them only between
  // Listen and the join in Close.
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  // This mutex guards messages_, bytes_ and unparsed_, which Serve writes and the test thread
  // reads.
  mutable std::mutex mutex_;
  std::vector<sapient::SapientMessage> messages_;
  std::string bytes_;
  int unparsed_ = 0;
};

// The operator's lines, from the node's thread.
class TLines {
public:
  // The callback captures this, so the TLines must outlive any node given the sink; the nodes in
  // the tests are locals and are destroyed before the fixture.
  std::function<void(const std::string &)> Sink() {
    return [this](const std::string &line) {
      const std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
  }
  // Matches substrings, so a count of "ignored" includes every line that contains that word
  // anywhere.
  int Count(const std::string &text) const {
    const std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                          [&](const std::string &l) { return l.find(text) != std::string::npos; }));
  }
  std::string All() const {
    const std::lock_guard lock(mutex_);
    std::string out;
    for (const auto &l : lines_) {
      out += l + "\n";
    }
    return out;
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Uses short timings so tests that wait for reconnection finish quickly: a status report every 100
// ms and reconnects between 20 and 200 ms.
TSapientNodeOptions Options(int port) {
  TSapientNodeOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  o.node.nodeId = UuidFromName("hub:node-test");
  o.node.name = "Ormelin hub, node test";
  o.node.latitudeDeg = 51.5;
  o.node.longitudeDeg = -1.25;
  o.node.headingDeg = 0.0;
  o.node.statusInterval = 100ms;
  o.ackTimeout = 5s;
  o.reconnectMin = 20ms;
  o.reconnectMax = 200ms;
  return o;
}

// A fixed object start time lets the tests compute, through ObjectUlid, the object id the node
// should derive from a key and this start.
const auto kStart = SysClock::time_point(std::chrono::milliseconds(1767225600000));

// Only the key, the azimuth and the class vary between detections; the time of each detection is
// taken when it is built.
TDetection Detection(const std::string &key, double azimuthDeg, TObjectClass cls = TObjectClass::kUav) {
  TDetection d;
  d.objectKey = key;
  d.objectStart = kStart;
  d.time = SysClock::now();
  TRangeBearing rb;
  rb.azimuthDeg = azimuthDeg;
  rb.azimuthErrorDeg = 4.0;
  d.where = rb;
  d.objectClass = cls;
  d.classConfidence = 0.9;
  return d;
}

using Content = sapient::SapientMessage::ContentCase;

// Returns the object ids of the detection reports in the order the DMM received them.
std::vector<std::string> DetectionObjectIds(const TFakeDmm &dmm) {
  std::vector<std::string> ids;
  for (const auto &m : dmm.Messages()) {
    if (m.has_detection_report()) {
      ids.push_back(m.detection_report().object_id());
    }
  }
  return ids;
}

// Each test gets its own free port. dmm_ is declared after port_, so port_ is already set when
// dmm_ is constructed from it.
class SapientNodeTest : public ::testing::Test {
protected:
  int port_ = ormelin_test::PickFreePort();
  TFakeDmm dmm_{port_};
  TLines lines_;
};

TEST_F(SapientNodeTest, RegistersReportsAndRegistersAgainAfterTheDmmComesBack) {
  dmm_.Listen(TFakeDmm::TBehaviour::kAccept);
  const TSapientNodeOptions options = Options(port_);
  TSapientNode node(options, lines_.Sink());
  std::string error;
  ASSERT_TRUE(node.Start(error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return node.Counters().registered; })) << lines_.All();
  // Waiting for two status reports shows that periodic reporting runs, not only the first report
  // after registering.
  ASSERT_TRUE(WaitUntil([&] { return dmm_.Count(Content::kStatusReport) >= 2; }));

  // All three detections share one key, so they describe one object.
  node.Report(Detection("event-1", 10.0));
  node.Report(Detection("event-1", 12.0));
  node.Report(Detection("event-1", 14.0, TObjectClass::kLandVehicle));
  ASSERT_TRUE(WaitUntil([&] { return dmm_.Count(Content::kDetectionReport) == 3; }));
  // The DMM may hold a frame before the node has counted it as written.
  EXPECT_TRUE(WaitUntil([&] { return node.Counters().detectionsSent == 3; }));

  // The error state should reach the DMM as a status report whose system is SYSTEM_ERROR.
  node.SetState(TNodeState::kError, "no samples from the array");
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto &m : dmm_.Messages()) {
      if (m.has_status_report() && m.status_report().system() == sapient::StatusReport::SYSTEM_ERROR) {
        return true;
      }
    }
    return false;
  }));

  // The DMM goes away; what is reported meanwhile waits for the next registration.
  dmm_.Close();
  // The node must notice the loss first, so that the two event-2 detections are queued while it is
  // not registered.
  ASSERT_TRUE(WaitUntil([&] { return !node.Counters().registered; }));
  node.Report(Detection("event-2", 200.0));
  node.Report(Detection("event-2", 202.0));
  dmm_.Listen(TFakeDmm::TBehaviour::kAccept);
  // A registrations count of 2 shows a fresh registration on the new connection.
  ASSERT_TRUE(WaitUntil([&] { return node.Counters().registrations == 2; })) << lines_.All();
  // Listen cleared the recordings, so this counts only the second connection: the two queued
  // event-2 detections.
  ASSERT_TRUE(WaitUntil([&] { return dmm_.Count(Content::kDetectionReport) == 2; })) << lines_.All();
  node.Report(Detection("event-3", 300.0));
  ASSERT_TRUE(WaitUntil([&] { return dmm_.Count(Content::kDetectionReport) == 3; }));
  // This snapshot is taken before Stop, so the Python check sees the second connection without the
  // goodbye.
  const std::string afterRestart = dmm_.Bytes();
  const std::vector<std::string> ids = DetectionObjectIds(dmm_);
  // The same key and start give the same object id, whether the detection was queued or sent live.
  EXPECT_EQ(ids[0], ObjectUlid(options.node.nodeId, "event-2", kStart));
  EXPECT_EQ(ids[1], ids[0]);
  EXPECT_EQ(ids[2], ObjectUlid(options.node.nodeId, "event-3", kStart));

  node.Stop();
  // The last word was a goodbye.
  ASSERT_TRUE(WaitUntil([&] {
    const auto messages = dmm_.Messages();
    return !messages.empty() && messages.back().has_status_report() &&
           messages.back().status_report().system() == sapient::StatusReport::SYSTEM_GOODBYE;
  }));
  const TSapientNodeCounters c = node.Counters();
  EXPECT_FALSE(c.registered);
  // The total is 3 from the first connection, plus the 2 queued ones, plus 1 afterwards, giving 6.
  EXPECT_EQ(c.detectionsSent, 6u);
  EXPECT_EQ(c.detectionsDropped, 0u);
  EXPECT_EQ(lines_.Count("registered node " + options.node.nodeId), 2) << lines_.All();
  // One outage gives exactly one "lost" line. "not reachable" appears at most once, because a
  // reconnect may succeed on the first try.
  EXPECT_EQ(lines_.Count("lost"), 1) << lines_.All();
  EXPECT_LE(lines_.Count("not reachable"), 1) << lines_.All();

  // The second connection as Python reads it: a registration first, then reports that pass the definitions' checks.
  const sapient_test::TPythonCheck check = sapient_test::RunPythonCheck(afterRestart);
  ASSERT_EQ(check.exitStatus, 0) << check.errors;
  const auto s = sapient_test::Summaries(check);
  // The minimum is one registration, at least one status report and three detections, which is
  // five.
  ASSERT_GE(s.size(), 5u);
  EXPECT_EQ(sapient_test::Content(*s[0]), "registration");
  EXPECT_EQ(sapient_test::Strings((*s[0])["node_types"]), std::vector<std::string>{"NODE_TYPE_ACOUSTIC"});
  std::vector<std::string> objectIds;
  std::set<std::string> reportIds;
  for (const auto &d : s) {
    EXPECT_EQ(std::string((*d)["node_id"].GetString()), options.node.nodeId);
    if (sapient_test::Content(*d) == "detection_report") {
      objectIds.emplace_back((*d)["object_id"].GetString());
      reportIds.insert((*d)["report_id"].GetString());
      EXPECT_EQ(std::string((*d)["coordinates"].GetString()), "range_bearing");
      // Only detections sent as kUav reach this connection, because the kLandVehicle one went on
      // the first connection.
      EXPECT_EQ(std::string((*d)["classification"][0]["type"].GetString()), "Air Vehicle");
    }
  }
  ASSERT_EQ(objectIds.size(), 3u);
  EXPECT_EQ(objectIds[0], objectIds[1]);
  EXPECT_NE(objectIds[0], objectIds[2]);
  // Each report has its own report id, even where the object id repeats.
  EXPECT_EQ(reportIds.size(), 3u);
  EXPECT_EQ(dmm_.Unparsed(), 0);
}

TEST_F(SapientNodeTest, RefusedRegistrationIsToldOnceAndTriedAgain) {
  dmm_.Listen(TFakeDmm::TBehaviour::kRefuse);
  TSapientNode node(Options(port_), lines_.Sink());
  std::string error;
  ASSERT_TRUE(node.Start(error)) << error;
  node.Report(Detection("event-1", 10.0));
  // Three registrations show that the node keeps retrying after a refusal. The refusal line must
  // still appear only once.
  ASSERT_TRUE(WaitUntil([&] { return dmm_.Count(Content::kRegistration) >= 3; }));
  EXPECT_FALSE(node.Counters().registered);
  // The queued detection is held back while the node is not registered.
  EXPECT_EQ(dmm_.Count(Content::kDetectionReport), 0u);
  EXPECT_EQ(lines_.Count("refused the registration: node type not wanted here; ask the operator"), 1) << lines_.All();

  // The DMM switches to accepting without closing, so the node's next retry is accepted.
  dmm_.SetBehaviour(TFakeDmm::TBehaviour::kAccept);
  ASSERT_TRUE(WaitUntil([&] { return dmm_.Count(Content::kDetectionReport) == 1; })) << lines_.All();
  // Only the accepted registration counts, so refused attempts leave the count at 1.
  EXPECT_EQ(node.Counters().registrations, 1u);
}

TEST_F(SapientNodeTest, MissingAcknowledgementIsToldOnce) {
  dmm_.Listen(TFakeDmm::TBehaviour::kSilent);
  TSapientNodeOptions options = Options(port_);
  // A short acknowledgement timeout keeps the retries quick; the expected line below shows this
  // value formatted as 0.05 s.
  options.ackTimeout = 50ms;
  TSapientNode node(options, lines_.Sink());
  std::string error;
  ASSERT_TRUE(node.Start(error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return dmm_.Count(Content::kRegistration) >= 3; }));
  EXPECT_EQ(lines_.Count("did not acknowledge the registration within 0.05 s"), 1) << lines_.All();
  EXPECT_FALSE(node.Counters().registered);
}

TEST_F(SapientNodeTest, GarbledRepliesAreToldOnceAndTheNodeGoesOn) {
  dmm_.Listen(TFakeDmm::TBehaviour::kGarbleThenAccept);
  TSapientNode node(Options(port_), lines_.Sink());
  std::string error;
  ASSERT_TRUE(node.Start(error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return node.Counters().registered; })) << lines_.All();
  node.Report(Detection("event-1", 10.0));
  ASSERT_TRUE(WaitUntil([&] { return dmm_.Count(Content::kDetectionReport) == 1; }));
  EXPECT_EQ(lines_.Count("a frame of 5 bytes that is not a SapientMessage; ignored"), 1) << lines_.All();
  // Exactly one line contains "ignored", so the empty message produced none.
  EXPECT_EQ(lines_.Count("ignored"), 1) << lines_.All(); // the empty message after it is not told again
}

TEST_F(SapientNodeTest, OversizedLengthDropsTheConnectionWithOneLine) {
  dmm_.Listen(TFakeDmm::TBehaviour::kOversize);
  TSapientNode node(Options(port_), lines_.Sink());
  std::string error;
  ASSERT_TRUE(node.Start(error)) << error;
  // Three or more registrations show the node reconnected after each oversized length, yet it
  // wrote the line only once.
  ASSERT_TRUE(WaitUntil([&] { return dmm_.Count(Content::kRegistration) >= 3; })); // it reconnected
  EXPECT_EQ(lines_.Count("a frame of 4294967295 bytes, above the limit of 1048576 bytes; reconnecting"), 1)
      << lines_.All();
  dmm_.SetBehaviour(TFakeDmm::TBehaviour::kAccept);
  ASSERT_TRUE(WaitUntil([&] { return node.Counters().registered; })) << lines_.All();
}

TEST_F(SapientNodeTest, ErrorsAreToldWithoutRepeatsAndTasksRefused) {
  dmm_.Listen(TFakeDmm::TBehaviour::kComplain);
  TSapientNode node(Options(port_), lines_.Sink());
  std::string error;
  ASSERT_TRUE(node.Start(error)) << error;
  // The TaskAck is the last of the node's answers, since the Task was sent after the three errors.
  ASSERT_TRUE(WaitUntil([&] { return dmm_.Count(Content::kTaskAck) == 1; })) << lines_.All();
  // All three Errors count, the repeat included, even though the repeat produces no line.
  EXPECT_EQ(node.Counters().errorsReceived, 3u);
  EXPECT_EQ(lines_.Count("reported an error: detection_report.object_id: not a ULID"), 1) << lines_.All();
  EXPECT_EQ(lines_.Count("reported an error: status_report.mode: unknown mode"), 1) << lines_.All();
  EXPECT_EQ(lines_.Count("refused: this node takes no tasks"), 1) << lines_.All();
  EXPECT_TRUE(node.Counters().registered); // complaints do not end the connection
  for (const auto &m : dmm_.Messages()) {
    if (m.has_task_ack()) {
      EXPECT_EQ(m.task_ack().task_id(), "01ARYZ6S41TSV4RRFFQ69G5FAV");
      EXPECT_EQ(m.task_ack().task_status(), sapient::TaskAck::TASK_STATUS_REJECTED);
    }
  }
}

TEST_F(SapientNodeTest, FullQueueDropsTheOldestAndSendsTheRestOnRegistering) {
  TSapientNodeOptions options = Options(port_);
  options.queueCapacity = 3;
  TSapientNode node(options, lines_.Sink());
  std::string error;
  // Start succeeds with nothing listening; the node keeps retrying in the background.
  ASSERT_TRUE(node.Start(error)) << error; // nothing listens yet
  for (int i = 0; i < 5; ++i) {
    node.Report(Detection("d" + std::to_string(i), 10.0 * i));
  }
  // With capacity 3, five reports drop the oldest two, d0 and d1. The count is checked at once,
  // right after Report returns.
  EXPECT_EQ(node.Counters().detectionsDropped, 2u);
  // The node has failed to connect at least once before anything starts listening.
  ASSERT_TRUE(WaitUntil([&] { return lines_.Count("not reachable") == 1; }));
  dmm_.Listen(TFakeDmm::TBehaviour::kAccept);
  ASSERT_TRUE(WaitUntil([&] { return dmm_.Count(Content::kDetectionReport) == 3; })) << lines_.All();
  EXPECT_EQ(DetectionObjectIds(dmm_), (std::vector<std::string>{ObjectUlid(options.node.nodeId, "d2", kStart),
                                                                ObjectUlid(options.node.nodeId, "d3", kStart),
                                                                ObjectUlid(options.node.nodeId, "d4", kStart)}));
  // The DMM may hold a frame before the node has counted it as written.
  EXPECT_TRUE(WaitUntil([&] { return node.Counters().detectionsSent == 3; }));
}

// More detections than go out in one batch all leave at once; with no status report due for ten minutes nothing
// else would wake the node for the rest.
TEST_F(SapientNodeTest, SendsEveryBatchWithoutWaitingForTheNextStatusReport) {
  dmm_.Listen(TFakeDmm::TBehaviour::kAccept);
  TSapientNodeOptions options = Options(port_);
  options.node.statusInterval = 600s;
  TSapientNode node(options, lines_.Sink());
  std::string error;
  ASSERT_TRUE(node.Start(error)) << error;
  // With a 600 s interval, only the status report sent on registering arrives in this test.
  ASSERT_TRUE(WaitUntil([&] { return dmm_.Count(Content::kStatusReport) == 1; }));
  for (int i = 0; i < 100; ++i) {
    node.Report(Detection("event-" + std::to_string(i), i));
  }
  ASSERT_TRUE(WaitUntil([&] { return dmm_.Count(Content::kDetectionReport) == 100; }))
      << dmm_.Count(Content::kDetectionReport);
  EXPECT_EQ(node.Counters().detectionsDropped, 0u);
}

TEST_F(SapientNodeTest, BadDetectionsAreCountedAndToldOnce) {
  dmm_.Listen(TFakeDmm::TBehaviour::kAccept);
  TSapientNode node(Options(port_), lines_.Sink());
  std::string error;
  ASSERT_TRUE(node.Start(error)) << error;
  // A NaN azimuth and an empty key should both be rejected; only event-2 reaches the DMM.
  node.Report(Detection("event-1", std::nan("")));
  node.Report(Detection("", 10.0));
  node.Report(Detection("event-2", 20.0));
  ASSERT_TRUE(WaitUntil([&] { return dmm_.Count(Content::kDetectionReport) == 1; }));
  EXPECT_EQ(node.Counters().detectionsRejected, 2u);
  ASSERT_TRUE(WaitUntil([&] { return lines_.Count("azimuth nan is not finite") == 1; })) << lines_.All();
  // Two detections were rejected, yet exactly one line contains "dropped".
  EXPECT_EQ(lines_.Count("dropped"), 1) << lines_.All();
}

TEST_F(SapientNodeTest, StopEndsEveryWait) {
  {
    // The first block stops the node while it waits 600 s for an acknowledgement; the second is
    // destroyed during a 600 s reconnect pause. A hang in either would stall the test.
    dmm_.Listen(TFakeDmm::TBehaviour::kSilent);
    TSapientNodeOptions options = Options(port_);
    options.ackTimeout = 600s;
    TSapientNode node(options, lines_.Sink());
    std::string error;
    ASSERT_TRUE(node.Start(error)) << error;
    ASSERT_TRUE(WaitUntil([&] { return dmm_.Count(Content::kRegistration) == 1; }));
    node.Stop(); // while waiting for the acknowledgement
    // The DMM is closed inside the block so that the second block finds nothing listening.
    dmm_.Close();
  }
  {
    TSapientNodeOptions options = Options(port_);
    options.reconnectMin = 600s;
    options.reconnectMax = 600s;
    TSapientNode node(options, lines_.Sink());
    std::string error;
    ASSERT_TRUE(node.Start(error)) << error;
    ASSERT_TRUE(WaitUntil([&] { return lines_.Count("not reachable") == 1; }));
    // The destructor stops it during its pause.
  }
  SUCCEED();
}

TEST(TSapientNode, StartRefusesWhatCannotWork) {
  // Besides refusing, each error must be a single line with no newline in it.
  const auto refused = [](TSapientNodeOptions o) {
    TSapientNode node(std::move(o), nullptr);
    std::string error;
    const bool started = node.Start(error);
    EXPECT_EQ(error.find('\n'), std::string::npos);
    return !started && !error.empty();
  };
  // The refused cases are an empty host, port 0, port 65536, a node id of "node-1", a reconnectMax
  // of 1 ms below the 20 ms reconnectMin, and a queue capacity of 0.
  TSapientNodeOptions o = Options(5000);
  o.host.clear();
  EXPECT_TRUE(refused(o));
  o = Options(0);
  EXPECT_TRUE(refused(o));
  o = Options(65536);
  EXPECT_TRUE(refused(o));
  o = Options(5000);
  o.node.nodeId = "node-1";
  EXPECT_TRUE(refused(o));
  o = Options(5000);
  o.reconnectMax = 1ms;
  EXPECT_TRUE(refused(o));
  o = Options(5000);
  o.queueCapacity = 0;
  EXPECT_TRUE(refused(o));

  // Valid options start, and a second Start on the same node is refused with "already started".
  TSapientNode node(Options(ormelin_test::PickFreePort()), nullptr);
  std::string error;
  ASSERT_TRUE(node.Start(error)) << error;
  EXPECT_FALSE(node.Start(error));
  EXPECT_NE(error.find("already started"), std::string::npos);
}

} // namespace
} // namespace c2
