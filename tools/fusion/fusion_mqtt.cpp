#include "tools/fusion/fusion_mqtt.h"

#include <mosquitto.h>

#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace fusion_service {
namespace {

constexpr int kKeepaliveS = 15;
// Pause before each new attempt, doubled after each failure up to the maximum, back to the minimum on success.
constexpr std::chrono::seconds kReconnectMin{1};
constexpr std::chrono::seconds kReconnectMax{30};
// The network loop's select timeout; Stop wakes it earlier through libmosquitto's internal socket pair.
constexpr int kLoopTimeoutMs = 500;
// How long Stop lets the loop write "offline" and the DISCONNECT.
constexpr std::chrono::seconds kDrainLimit{2};
constexpr int kTrackQos = 1;
constexpr int kSiteQos = 1;    // retained and rare: each one counts
constexpr int kBearingQos = 0; // as the hubs send them: many, and the next one comes in 150 ms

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

struct TMosquittoDeleter {
  void operator()(mosquitto *m) const { mosquitto_destroy(m); }
};
using TMosquittoPtr = std::unique_ptr<mosquitto, TMosquittoDeleter>;

} // namespace

struct TFusionMqtt::TImpl {
  // What the operator was last told, so that retries do not repeat it.
  enum class TLink { kNone, kUnreachable, kUp, kLost, kRefused };

  TImpl(std::string host, int port, std::string id, std::function<void(std::string_view, std::string_view)> onMessage,
        std::function<void(const std::string &)> report)
      : host_(std::move(host)), port_(port), id_(std::move(id)), onMessage_(std::move(onMessage)),
        report_(std::move(report)), where_(host_ + ":" + std::to_string(port_)),
        trackTopic_("ormelin/" + id_ + "/track"), availabilityTopic_("ormelin/" + id_ + "/availability") {}

  void Report(const std::string &line) const {
    if (report_) {
      report_(line);
    }
  }

  void OnConnect(mosquitto *mosq, int rc) {
    if (rc != 0) {
      if (link_ != TLink::kRefused) {
        link_ = TLink::kRefused;
        Report("MQTT broker " + where_ + " refused the connection: " + Trimmed(mosquitto_connack_string(rc)) +
               "; retrying");
      }
      return;
    }
    if (stopping_.load(std::memory_order_acquire)) {
      mosquitto_disconnect(mosq); // Stop came while this attempt was under way
      return;
    }
    connectedOnce_ = true;
    connects_.fetch_add(1, std::memory_order_relaxed);
    // A clean session forgets the subscriptions: they are made again on every connect.
    int sub = mosquitto_subscribe(mosq, nullptr, "ormelin/+/site", kSiteQos);
    if (sub == MOSQ_ERR_SUCCESS) {
      sub = mosquitto_subscribe(mosq, nullptr, "ormelin/+/bearing", kBearingQos);
    }
    if (sub != MOSQ_ERR_SUCCESS) {
      Report("MQTT broker " + where_ + ": cannot subscribe: " + Trimmed(mosquitto_strerror(sub)));
    }
    mosquitto_publish(mosq, nullptr, availabilityTopic_.c_str(), 6, "online", kTrackQos, true);
    connected_.store(true, std::memory_order_release);
    if (link_ != TLink::kUp) {
      link_ = TLink::kUp;
      Report("MQTT broker " + where_ + " connected; reading ormelin/+/site and ormelin/+/bearing");
    }
    const std::uint64_t dropped = droppedOutage_.exchange(0, std::memory_order_relaxed);
    if (dropped > 0) {
      Report("MQTT broker " + where_ + ": " + std::to_string(dropped) +
             " track messages made while it was away were not sent");
    }
  }

  void OnDisconnect(int rc) {
    const int err = errno;
    connected_.store(false, std::memory_order_release);
    if (rc != 0) {
      NoteDown(rc, err);
    }
  }

  void OnMessage(const mosquitto_message *m) {
    if (onMessage_ && m != nullptr && m->topic != nullptr && m->payloadlen >= 0) {
      onMessage_(std::string_view(m->topic),
                 std::string_view(static_cast<const char *>(m->payload), static_cast<std::size_t>(m->payloadlen)));
    }
  }

  // A connection lost or an attempt failed: told once per change, not on every retry.
  void NoteDown(int rc, int err) {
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
  // Ours rather than mosquitto_loop_start's: libmosquitto 2.0's own thread never retries when the first attempt
  // fails at once (a broker that is down at start-up), and ours lets Stop cut the pause short.
  void Run(mosquitto *mosq) {
    std::chrono::seconds pause = kReconnectMin;
    std::chrono::steady_clock::time_point drainUntil{};
    bool draining = false;
    for (;;) {
      const int rc = mosquitto_loop(mosq, kLoopTimeoutMs, 1);
      if (stopping_.load(std::memory_order_acquire)) {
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

  static void OnConnectCb(mosquitto *mosq, void *obj, int rc) { static_cast<TImpl *>(obj)->OnConnect(mosq, rc); }
  static void OnDisconnectCb(mosquitto *, void *obj, int rc) { static_cast<TImpl *>(obj)->OnDisconnect(rc); }
  static void OnMessageCb(mosquitto *, void *obj, const mosquitto_message *m) {
    static_cast<TImpl *>(obj)->OnMessage(m);
  }

  const std::string host_;
  const int port_;
  const std::string id_;
  const std::function<void(std::string_view, std::string_view)> onMessage_;
  const std::function<void(const std::string &)> report_;
  const std::string where_;
  const std::string trackTopic_, availabilityTopic_;

  TMosquittoPtr mosq_;                       // set by Start, reset by Stop; the callbacks use the handle they are given
  std::atomic<mosquitto *> handle_{nullptr}; // mosq_'s, for PublishTrack on the fusion thread
  std::atomic<bool> connected_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> connects_{0};
  std::atomic<std::uint64_t> published_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> droppedOutage_{0}; // since the broker went away
  // Written by Start before the network thread runs, then by that thread only.
  TLink link_ = TLink::kNone;
  bool connectedOnce_ = false;
  std::thread thread_; // the network thread

  std::mutex mutex_; // with wake_: Stop cuts the pause between attempts short
  std::condition_variable wake_;
};

TFusionMqtt::TFusionMqtt(std::string host, int port, std::string id,
                         std::function<void(std::string_view, std::string_view)> onMessage,
                         std::function<void(const std::string &)> report)
    : impl_(std::make_unique<TImpl>(std::move(host), port, std::move(id), std::move(onMessage), std::move(report))) {}

TFusionMqtt::~TFusionMqtt() { Stop(); }

bool TFusionMqtt::Start(std::string &error) {
  TImpl &m = *impl_;
  if (m.mosq_) {
    error = "MQTT client for " + m.where_ + " is already started";
    return false;
  }
  if (m.host_.empty()) {
    error = "MQTT broker host is empty";
    return false;
  }
  if (m.port_ < 1 || m.port_ > 65535) {
    error = "MQTT broker port " + std::to_string(m.port_) + " is outside 1..65535";
    return false;
  }
  if (m.id_.empty()) {
    error = "MQTT: the service's id is empty";
    return false;
  }
  InitLibraryOnce();
  const std::string clientId = "ormelin-fusion-" + m.id_;
  TMosquittoPtr mosq(mosquitto_new(clientId.c_str(), true, &m));
  if (!mosq) {
    error = "MQTT: cannot create a client: " + std::error_code(errno, std::generic_category()).message();
    return false;
  }
  mosquitto_connect_callback_set(mosq.get(), &TImpl::OnConnectCb);
  mosquitto_disconnect_callback_set(mosq.get(), &TImpl::OnDisconnectCb);
  mosquitto_message_callback_set(mosq.get(), &TImpl::OnMessageCb);
  // The fusion thread publishes while the network thread runs the loop: packets are only queued there.
  mosquitto_threaded_set(mosq.get(), true);
  const char offline[] = "offline";
  int rc = mosquitto_will_set(mosq.get(), m.availabilityTopic_.c_str(), sizeof offline - 1, offline, kTrackQos, true);
  if (rc != MOSQ_ERR_SUCCESS) {
    error = "MQTT: cannot set the last will: " + Trimmed(mosquitto_strerror(rc));
    return false;
  }
  m.stopping_.store(false, std::memory_order_release);
  m.link_ = TImpl::TLink::kNone;
  m.connectedOnce_ = false;
  rc = mosquitto_connect_async(mosq.get(), m.host_.c_str(), m.port_, kKeepaliveS);
  const int err = errno;
  if (rc == MOSQ_ERR_ERRNO) {
    m.link_ = TImpl::TLink::kUnreachable;
    m.Report("MQTT broker " + m.where_ + " not reachable: " + LinkError(rc, err) + "; retrying");
  } else if (rc == MOSQ_ERR_EAI) {
    error = "MQTT broker " + m.where_ + ": cannot resolve the host name (" + gai_strerror(err) + ")";
    return false;
  } else if (rc != MOSQ_ERR_SUCCESS) {
    error = "MQTT broker " + m.where_ + ": " + LinkError(rc, err);
    return false;
  }
  m.mosq_ = std::move(mosq);
  m.handle_.store(m.mosq_.get(), std::memory_order_release);
  m.thread_ = std::thread([&m, handle = m.mosq_.get()] { m.Run(handle); });
  return true;
}

void TFusionMqtt::Stop() {
  TImpl &m = *impl_;
  if (!m.mosq_) {
    return;
  }
  {
    const std::lock_guard lock(m.mutex_);
    m.stopping_.store(true, std::memory_order_release);
  }
  // A clean disconnect suppresses the will, so the service says it itself; it goes out before the DISCONNECT.
  if (m.connected_.load(std::memory_order_acquire)) {
    mosquitto_publish(m.mosq_.get(), nullptr, m.availabilityTopic_.c_str(), 7, "offline", kTrackQos, true);
  }
  mosquitto_disconnect(m.mosq_.get());
  m.wake_.notify_all();
  m.thread_.join();
  m.handle_.store(nullptr, std::memory_order_release);
  m.mosq_.reset();
  m.connected_.store(false, std::memory_order_release);
}

void TFusionMqtt::PublishTrack(const std::string &payload) {
  TImpl &m = *impl_;
  mosquitto *handle = m.handle_.load(std::memory_order_acquire);
  if (handle == nullptr || !m.connected_.load(std::memory_order_acquire)) {
    m.dropped_.fetch_add(1, std::memory_order_relaxed);
    m.droppedOutage_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const int rc = mosquitto_publish(handle, nullptr, m.trackTopic_.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), kTrackQos, false);
  if (rc == MOSQ_ERR_SUCCESS) {
    m.published_.fetch_add(1, std::memory_order_relaxed);
  } else {
    m.dropped_.fetch_add(1, std::memory_order_relaxed);
    m.droppedOutage_.fetch_add(1, std::memory_order_relaxed);
  }
}

bool TFusionMqtt::Connected() const { return impl_->connected_.load(std::memory_order_acquire); }

std::uint64_t TFusionMqtt::Reconnects() const {
  const std::uint64_t connects = impl_->connects_.load(std::memory_order_relaxed);
  return connects > 0 ? connects - 1 : 0;
}

std::uint64_t TFusionMqtt::TracksPublished() const { return impl_->published_.load(std::memory_order_relaxed); }

std::uint64_t TFusionMqtt::TracksDropped() const { return impl_->dropped_.load(std::memory_order_relaxed); }

} // namespace fusion_service
