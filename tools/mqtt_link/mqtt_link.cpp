#include "tools/mqtt_link/mqtt_link.h"

#include <mosquitto.h>

#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

namespace mqtt_link {
namespace {

constexpr int kKeepaliveS = 15;
// Pause before each new attempt, doubled after each failure up to the maximum, back to the minimum on success.
constexpr std::chrono::seconds kReconnectMin{1};
constexpr std::chrono::seconds kReconnectMax{30};
// The network loop's select timeout; Stop wakes it earlier through libmosquitto's internal socket pair.
constexpr int kLoopTimeoutMs = 500;
// How long Stop lets the loop write the last messages and the DISCONNECT.
constexpr std::chrono::seconds kDrainLimit{2};
constexpr int kWillQos = 1;
constexpr std::size_t kMaxPayloadBytes = 268435455; // the MQTT remaining-length limit

// libmosquitto's texts end in a full stop; the report lines go on after them.
std::string Trimmed(const char *text) {
  std::string s = text != nullptr ? text : "unknown error";
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) {
    s.pop_back();
  }
  return s;
}

std::string LinkError(int rc, int err) {
  if (rc == MOSQ_ERR_ERRNO) {
    return std::error_code(err, std::generic_category()).message();
  }
  return Trimmed(mosquitto_strerror(rc));
}

// Once per process and never undone: the library stays usable until exit.
void InitLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

} // namespace

int Publish(mosquitto *mosq, const std::string &topic, std::string_view payload, int qos, bool retain, int *mid) {
  if (payload.size() > kMaxPayloadBytes) {
    return MOSQ_ERR_PAYLOAD_SIZE;
  }
  return mosquitto_publish(mosq, mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain);
}

std::string ErrorText(int rc) { return Trimmed(mosquitto_strerror(rc)); }

void TMqttLink::TDeleter::operator()(mosquitto *m) const { mosquitto_destroy(m); }

TMqttLink::TMqttLink(TMqttLinkOptions options, TMqttLinkHooks &hooks, std::function<void(const std::string &)> report)
    : options_(std::move(options)), hooks_(hooks), report_(std::move(report)),
      where_(options_.host + ":" + std::to_string(options_.port)) {}

TMqttLink::~TMqttLink() { Stop(); }

void TMqttLink::Report(const std::string &line) const {
  if (report_) {
    report_(line);
  }
}

std::uint64_t TMqttLink::Reconnects() const {
  const std::uint64_t connects = connects_.load(std::memory_order_acquire);
  return connects > 0 ? connects - 1 : 0;
}

// The network thread is ours rather than mosquitto_loop_start's: libmosquitto 2.0's own thread waits for ever,
// never retrying, when the first connect attempt fails at once (a broker that is down at start-up); ours also lets
// Stop cut the pause between attempts short.
bool TMqttLink::Start(std::string &error) {
  if (mosq_) {
    error = options_.name + " for " + where_ + " is already started";
    return false;
  }
  if (options_.host.empty()) {
    error = "MQTT broker host is empty";
    return false;
  }
  if (options_.port < 1 || options_.port > 65535) {
    error = "MQTT broker port " + std::to_string(options_.port) + " is outside 1..65535";
    return false;
  }
  if (options_.id.empty()) {
    error = options_.emptyIdError;
    return false;
  }
  InitLibraryOnce();
  const std::string clientId = options_.clientIdPrefix + options_.id;
  std::unique_ptr<mosquitto, TDeleter> mosq(mosquitto_new(clientId.c_str(), true, this));
  if (!mosq) {
    error = "MQTT: cannot create a client: " + std::error_code(errno, std::generic_category()).message();
    return false;
  }
  mosquitto_connect_callback_set(mosq.get(), &OnConnectCb);
  mosquitto_disconnect_callback_set(mosq.get(), &OnDisconnectCb);
  mosquitto_message_callback_set(mosq.get(), &OnMessageCb);
  mosquitto_publish_callback_set(mosq.get(), &OnPublishCb);
  // The owner publishes from its own thread while the network thread runs the loop: packets are only queued there.
  mosquitto_threaded_set(mosq.get(), true);
  const char offline[] = "offline";
  int rc = mosquitto_will_set(mosq.get(), options_.willTopic.c_str(), sizeof offline - 1, offline, kWillQos, true);
  if (rc != MOSQ_ERR_SUCCESS) {
    error = "MQTT: cannot set the last will: " + Trimmed(mosquitto_strerror(rc));
    return false;
  }
  stopping_.store(false, std::memory_order_release);
  link_ = TLink::kNone;
  connectedOnce_ = false;
  rc = mosquitto_connect_async(mosq.get(), options_.host.c_str(), options_.port, kKeepaliveS);
  const int err = errno;
  if (rc == MOSQ_ERR_ERRNO) {
    // Refused or unreachable for now: the network thread tries again after its first pause.
    link_ = TLink::kUnreachable;
    Report("MQTT broker " + where_ + " not reachable: " + LinkError(rc, err) + "; retrying");
  } else if (rc == MOSQ_ERR_EAI) {
    error = "MQTT broker " + where_ + ": cannot resolve the host name (" + gai_strerror(err) + ")";
    return false;
  } else if (rc != MOSQ_ERR_SUCCESS) {
    error = "MQTT broker " + where_ + ": " + LinkError(rc, err);
    return false;
  }
  mosq_ = std::move(mosq);
  handle_.store(mosq_.get(), std::memory_order_release);
  thread_ = std::thread([this, handle = mosq_.get()] { Run(handle); });
  return true;
}

void TMqttLink::Stop() {
  if (!mosq_) {
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    stopping_.store(true, std::memory_order_release);
  }
  // A clean disconnect suppresses the will, so the owner says "offline" itself; it goes out before the DISCONNECT.
  hooks_.OnStop(mosq_.get());
  mosquitto_disconnect(mosq_.get());
  wake_.notify_all();
  thread_.join();
  handle_.store(nullptr, std::memory_order_release);
  mosq_.reset();
  connected_.store(false, std::memory_order_release);
}

void TMqttLink::OnConnect(mosquitto *mosq, int rc) {
  if (rc != 0) {
    if (link_ != TLink::kRefused) {
      link_ = TLink::kRefused;
      Report("MQTT broker " + where_ + " refused the connection: " + Trimmed(mosquitto_connack_string(rc)) +
             "; retrying");
    }
    return;
  }
  if (stopping_.load(std::memory_order_acquire)) {
    // Stop came while this attempt was under way: leave cleanly without announcing anything.
    mosquitto_disconnect(mosq);
    return;
  }
  connectedOnce_ = true;
  connects_.fetch_add(1, std::memory_order_release);
  hooks_.OnConnected(mosq);
  connected_.store(true, std::memory_order_release);
  if (link_ != TLink::kUp) {
    link_ = TLink::kUp;
    Report("MQTT broker " + where_ + " connected" + options_.connectedNote);
  }
  hooks_.AfterConnected();
}

void TMqttLink::OnDisconnect(int rc) {
  const int err = errno;
  connected_.store(false, std::memory_order_release);
  hooks_.OnDisconnected();
  if (rc != 0) {
    NoteDown(rc, err);
  }
}

// A connection lost or an attempt failed: told once per change, not on every retry.
void TMqttLink::NoteDown(int rc, int err) {
  if (stopping_.load(std::memory_order_acquire)) {
    return;
  }
  if (link_ == TLink::kUp) {
    link_ = TLink::kLost;
    Report("MQTT broker " + where_ + " lost: " + LinkError(rc, err) + "; reconnecting");
  } else if (link_ == TLink::kNone) {
    link_ = TLink::kUnreachable;
    Report("MQTT broker " + where_ + " not reachable: " + LinkError(rc, err) + "; retrying");
  }
}

// The network thread: runs libmosquitto's loop, and after a loss or a failed attempt waits and tries again.
void TMqttLink::Run(mosquitto *mosq) {
  std::chrono::seconds pause = kReconnectMin;
  std::chrono::steady_clock::time_point drainUntil{};
  bool draining = false;
  for (;;) {
    const int rc = mosquitto_loop(mosq, kLoopTimeoutMs, 1);
    if (stopping_.load(std::memory_order_acquire)) {
      // Stop has queued the last messages and the DISCONNECT; the socket closes once they are written.
      const auto now = std::chrono::steady_clock::now();
      if (!draining) {
        draining = true;
        drainUntil = now + kDrainLimit;
      }
      if (rc != MOSQ_ERR_SUCCESS || now > drainUntil) {
        return;
      }
      continue;
    }
    if (connectedOnce_) {
      connectedOnce_ = false;
      pause = kReconnectMin;
    }
    if (rc == MOSQ_ERR_SUCCESS) {
      continue;
    }
    {
      std::unique_lock lock(mutex_);
      if (wake_.wait_for(lock, pause, [&] { return stopping_.load(std::memory_order_acquire); })) {
        continue; // one more turn sends the DISCONNECT if a connection came up meanwhile
      }
    }
    pause = std::min(pause * 2, kReconnectMax);
    const int again = mosquitto_reconnect_async(mosq);
    if (again != MOSQ_ERR_SUCCESS) {
      NoteDown(again, errno);
    }
  }
}

void TMqttLink::OnConnectCb(mosquitto *mosq, void *obj, int rc) { static_cast<TMqttLink *>(obj)->OnConnect(mosq, rc); }

void TMqttLink::OnDisconnectCb(mosquitto *, void *obj, int rc) { static_cast<TMqttLink *>(obj)->OnDisconnect(rc); }

void TMqttLink::OnMessageCb(mosquitto *, void *obj, const mosquitto_message *message) {
  if (message != nullptr) {
    static_cast<TMqttLink *>(obj)->hooks_.OnMessage(*message);
  }
}

void TMqttLink::OnPublishCb(mosquitto *mosq, void *obj, int mid) {
  static_cast<TMqttLink *>(obj)->hooks_.OnPublished(mosq, mid);
}

} // namespace mqtt_link
