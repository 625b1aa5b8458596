#include "tools/hub/mqtt_publisher.h"

#include "tools/hub/hub_state.h"
#include "tools/mqtt_link/mqtt_link.h"
#include "tools/serve/iso_time.h"

#include <mosquitto.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cassert>
#include <cmath>
#include <deque>
#include <mutex>
#include <utility>

namespace hub {
namespace {

using TJsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

constexpr int kQos = 1;
constexpr int kBearingQos = 0; // many a second, each soon stale: no acknowledgement, no resend
constexpr std::size_t kMaxIdChars = 64;

// The default writer refuses NaN and infinities and would leave an unfinished document behind.
void WriteNumber(TJsonWriter &w, double v) {
  if (std::isfinite(v)) {
    w.Double(v);
  } else {
    w.Null();
  }
}

void WriteString(TJsonWriter &w, const std::string &s) {
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

// The members EventJson writes, so that the dashboard's API and MQTT carry the same event shape.
// Home Assistant's MQTT discovery record for one entity of the station's device.
std::string DiscoveryJson(const std::string &id, bool binarySensor) {
  const std::string node = "ormelin_" + id;
  rapidjson::StringBuffer buffer;
  TJsonWriter w(buffer);
  w.StartObject();
  if (binarySensor) {
    w.Key("name");
    w.String("Drone detected");
    w.Key("unique_id");
    WriteString(w, node + "_drone");
    w.Key("device_class");
    w.String("sound");
    w.Key("value_template");
    w.String("{{ 'ON' if value_json.alert == 2 else 'OFF' }}");
    w.Key("payload_on");
    w.String("ON");
    w.Key("payload_off");
    w.String("OFF");
  } else {
    w.Key("name");
    w.String("Drone azimuth");
    w.Key("unique_id");
    WriteString(w, node + "_azimuth");
    w.Key("icon");
    w.String("mdi:compass-outline");
    // A null azimuth renders as "None", which Home Assistant shows as unknown.
    w.Key("value_template");
    w.String("{{ value_json.azimuth }}");
    w.Key("unit_of_measurement");
    w.String("\xC2\xB0");
    w.Key("state_class");
    w.String("measurement");
  }
  w.Key("state_topic");
  WriteString(w, "ormelin/" + id + "/state");
  w.Key("availability_topic");
  WriteString(w, "ormelin/" + id + "/availability");
  w.Key("payload_available");
  w.String("online");
  w.Key("payload_not_available");
  w.String("offline");
  w.Key("device");
  w.StartObject();
  w.Key("identifiers");
  w.StartArray();
  WriteString(w, node);
  w.EndArray();
  w.Key("name");
  WriteString(w, "Ormelin " + id);
  w.Key("manufacturer");
  w.String("Ormelin");
  w.Key("model");
  w.String("Acoustic drone detection station");
  w.EndObject();
  w.EndObject();
  return {buffer.GetString(), buffer.GetSize()};
}

} // namespace

TStateThrottle::TStateThrottle(std::chrono::milliseconds interval) : interval_(interval) {}

bool TStateThrottle::ShouldPublish(int alert, std::chrono::steady_clock::time_point now) {
  if (any_ && alert == lastAlert_ && now - lastSent_ < interval_) {
    return false;
  }
  any_ = true;
  lastAlert_ = alert;
  lastSent_ = now;
  return true;
}

std::string MqttStateJson(const TMqttState &state) {
  rapidjson::StringBuffer buffer;
  TJsonWriter w(buffer);
  w.StartObject();
  w.Key("alert");
  w.Int(state.alert);
  w.Key("alert_name");
  const std::string name = AlertName(state.alert);
  w.String(name.c_str(), static_cast<rapidjson::SizeType>(name.size()));
  w.Key("azimuth");
  WriteNumber(w, state.azimuthDeg);
  w.Key("dots");
  w.StartArray();
  for (const double d : state.dots) {
    WriteNumber(w, d);
  }
  w.EndArray();
  w.Key("brd");
  WriteNumber(w, state.brd);
  w.Key("t");
  WriteString(w, serve::IsoUtc(state.t));
  if (state.withBearing) {
    w.Key("bearing");
    WriteNumber(w, state.bearingDeg);
  }
  w.EndObject();
  return {buffer.GetString(), buffer.GetSize()};
}

std::string MqttEventJson(const TDetectionEvent &event, bool open) {
  // The event's own document with "state" put in front of its members.
  std::string text = EventJson(event);
  text.insert(1, open ? "\"state\":\"open\"," : "\"state\":\"closed\",");
  return text;
}

std::string MqttTopicId(const std::string &id) {
  std::string out;
  for (const char c : id) {
    if (out.size() == kMaxIdChars) {
      break;
    }
    const bool kept =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out += kept ? c : '_';
  }
  return out;
}

// The publisher's state shared between the station thread (Start, Stop, Publish*) and the network thread (the
// link's loop, which runs the hooks below). The connection itself, its reconnects and its report lines are the
// link's; what is kept while the broker is away and the order of what goes out after a connect are ours.
struct TMqttPublisher::TImpl final : mqtt_link::TMqttLinkHooks {
  // kSyncing: connected, availability and discovery handed over, waiting for the broker to acknowledge the last
  // of them. Only then go the state and the queued events: by that time libmosquitto has queued again whatever it
  // still held from the previous connection, so an older state it resends cannot land after the newest.
  enum class TPhase { kDown, kSyncing, kReady };

  TImpl(std::string host, int port, const std::string &id, std::function<void(const std::string &)> report)
      : id_(MqttTopicId(id)), stateTopic_("ormelin/" + id_ + "/state"), eventTopic_("ormelin/" + id_ + "/event"),
        availabilityTopic_("ormelin/" + id_ + "/availability"), siteTopic_("ormelin/" + id_ + "/site"),
        bearingTopic_("ormelin/" + id_ + "/bearing"),
        droneTopic_("homeassistant/binary_sensor/ormelin_" + id_ + "/drone/config"),
        azimuthTopic_("homeassistant/sensor/ormelin_" + id_ + "/azimuth/config"),
        droneConfig_(DiscoveryJson(id_, true)), azimuthConfig_(DiscoveryJson(id_, false)),
        link_(mqtt_link::TMqttLinkOptions{.host = std::move(host),
                                          .port = port,
                                          .id = id_,
                                          .clientIdPrefix = "ormelin-hub-",
                                          .name = "MQTT publisher",
                                          .emptyIdError = "MQTT station id is empty",
                                          .willTopic = availabilityTopic_,
                                          .connectedNote = ""},
              *this, std::move(report)) {}

  static int Publish(mosquitto *mosq, const std::string &topic, const std::string &payload, bool retain,
                     int *mid = nullptr, int qos = kQos) {
    return mqtt_link::Publish(mosq, topic, payload, qos, retain, mid);
  }

  // Sends the latest state and the queued events; returns how many events were dropped meanwhile.
  std::uint64_t FinishSyncLocked(mosquitto *mosq) {
    phase_ = TPhase::kReady;
    if (hasState_) {
      Publish(mosq, stateTopic_, lastState_, true);
    }
    for (const std::string &event : events_) {
      Publish(mosq, eventTopic_, event, false);
    }
    events_.clear();
    return std::exchange(droppedEvents_, 0);
  }

  void ReportDropped(std::uint64_t dropped) const {
    if (dropped > 0) {
      link_.Report("MQTT broker " + link_.Where() + ": " + std::to_string(dropped) +
                   " events from while it was away were dropped (the latest " + std::to_string(kMaxQueuedEvents) +
                   " were kept)");
    }
  }

  // Network thread: availability, the site and discovery first; the state and events once they are acknowledged.
  void OnConnected(mosquitto *mosq) override {
    const std::lock_guard lock(mutex_);
    phase_ = TPhase::kSyncing;
    syncMid_ = -1;
    Publish(mosq, availabilityTopic_, "online", true);
    if (!site_.empty()) {
      Publish(mosq, siteTopic_, site_, true);
    }
    Publish(mosq, droneTopic_, droneConfig_, true);
    if (Publish(mosq, azimuthTopic_, azimuthConfig_, true, &syncMid_) != MOSQ_ERR_SUCCESS) {
      droppedAtConnect_ = FinishSyncLocked(mosq); // no acknowledgement will come to wait for
    }
  }

  // Network thread: the drop count goes after the link's "connected" line.
  void AfterConnected() override { ReportDropped(std::exchange(droppedAtConnect_, 0)); }

  // Network thread.
  void OnPublished(mosquitto *mosq, int mid) override {
    std::uint64_t dropped = 0;
    {
      const std::lock_guard lock(mutex_);
      if (phase_ != TPhase::kSyncing || mid != syncMid_ || link_.Stopping()) {
        return;
      }
      dropped = FinishSyncLocked(mosq);
    }
    ReportDropped(dropped);
  }

  // Network thread.
  void OnDisconnected() override {
    const std::lock_guard lock(mutex_);
    phase_ = TPhase::kDown;
  }

  // Station thread, from the link's Stop. Under mutex_, so that a sync finishing on the network thread cannot put
  // the state after "offline".
  void OnStop(mosquitto *mosq) override {
    const std::lock_guard lock(mutex_);
    if (phase_ != TPhase::kDown) {
      Publish(mosq, availabilityTopic_, "offline", true);
    }
  }

  const std::string id_;
  const std::string stateTopic_, eventTopic_, availabilityTopic_, siteTopic_, bearingTopic_, droneTopic_, azimuthTopic_;
  const std::string droneConfig_, azimuthConfig_;

  std::atomic<std::uint64_t> bearingsPublished_{0};
  std::atomic<std::uint64_t> bearingsDropped_{0};
  std::string site_;                   // set by SetSite before Start; read by the network thread on each connect
  std::uint64_t droppedAtConnect_ = 0; // network thread only: from OnConnected to AfterConnected

  std::mutex mutex_; // guards the members below
  TPhase phase_ = TPhase::kDown;
  int syncMid_ = -1;
  std::string lastState_;
  bool hasState_ = false;
  std::deque<std::string> events_; // at most kMaxQueuedEvents, oldest first
  std::uint64_t droppedEvents_ = 0;

  // Last: its network thread, which calls the hooks above, is joined before the members above go away.
  mqtt_link::TMqttLink link_;
};

TMqttPublisher::TMqttPublisher(std::string host, int port, std::string id,
                               std::function<void(const std::string &)> report)
    : impl_(std::make_unique<TImpl>(std::move(host), port, id, std::move(report))) {}

TMqttPublisher::~TMqttPublisher() { Stop(); }

bool TMqttPublisher::Start(std::string &error) { return impl_->link_.Start(error); }

void TMqttPublisher::Stop() {
  TImpl &m = *impl_;
  m.link_.Stop();
  const std::lock_guard lock(m.mutex_);
  m.phase_ = TImpl::TPhase::kDown;
}

void TMqttPublisher::PublishState(const TMqttState &state) {
  TImpl &m = *impl_;
  std::string payload = MqttStateJson(state);
  const std::lock_guard lock(m.mutex_);
  m.lastState_ = std::move(payload);
  m.hasState_ = true;
  if (mosquitto *mosq = m.link_.Handle(); m.phase_ == TImpl::TPhase::kReady && mosq != nullptr) {
    TImpl::Publish(mosq, m.stateTopic_, m.lastState_, true);
  }
}

void TMqttPublisher::PublishEvent(const TDetectionEvent &event, bool open) {
  TImpl &m = *impl_;
  std::string payload = MqttEventJson(event, open);
  const std::lock_guard lock(m.mutex_);
  if (mosquitto *mosq = m.link_.Handle(); m.phase_ == TImpl::TPhase::kReady && mosq != nullptr) {
    TImpl::Publish(mosq, m.eventTopic_, payload, false);
    return;
  }
  m.events_.push_back(std::move(payload));
  if (m.events_.size() > kMaxQueuedEvents) {
    m.events_.pop_front();
    ++m.droppedEvents_;
  }
}

void TMqttPublisher::SetSite(std::string siteJson) {
  // Before Start: the network thread that reads it does not run yet.
  assert(impl_->link_.Handle() == nullptr);
  impl_->site_ = std::move(siteJson);
}

bool TMqttPublisher::PublishBearing(const TBearing &bearing) {
  TImpl &m = *impl_;
  const std::string payload = BearingJson(bearing);
  bool sent = false;
  {
    const std::lock_guard lock(m.mutex_);
    // While syncing the link is up: a QoS 0 message has no order to keep with the held-back state and events.
    if (mosquitto *mosq = m.link_.Handle(); m.phase_ != TImpl::TPhase::kDown && mosq != nullptr) {
      sent = TImpl::Publish(mosq, m.bearingTopic_, payload, false, nullptr, kBearingQos) == MOSQ_ERR_SUCCESS;
    }
  }
  (sent ? m.bearingsPublished_ : m.bearingsDropped_).fetch_add(1, std::memory_order_relaxed);
  return sent;
}

std::uint64_t TMqttPublisher::BearingsPublished() const {
  return impl_->bearingsPublished_.load(std::memory_order_relaxed);
}

std::uint64_t TMqttPublisher::BearingsDropped() const {
  return impl_->bearingsDropped_.load(std::memory_order_relaxed);
}

bool TMqttPublisher::Connected() const { return impl_->link_.Connected(); }

std::uint64_t TMqttPublisher::Reconnects() const { return impl_->link_.Reconnects(); }

} // namespace hub
