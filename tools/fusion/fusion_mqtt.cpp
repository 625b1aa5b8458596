#include "tools/fusion/fusion_mqtt.h"

#include "tools/mqtt_link/mqtt_link.h"

#include <mosquitto.h>

#include <utility>

namespace fusion_service {
namespace {

constexpr int kTrackQos = 1;
constexpr int kSiteQos = 1;    // retained and rare: each one counts
constexpr int kBearingQos = 0; // as the hubs send them: many, and the next one comes in 150 ms

} // namespace

// The subscriptions, the message callback and the track counters; the connection, its reconnects and its report
// lines are the link's. The hooks run on the link's network thread, OnStop on the main thread inside Stop.
struct TFusionMqtt::TImpl final : mqtt_link::TMqttLinkHooks {
  TImpl(std::string host, int port, std::string id, std::function<void(std::string_view, std::string_view)> onMessage,
        std::function<void(const std::string &)> report)
      : onMessage_(std::move(onMessage)), trackTopic_("ormelin/" + id + "/track"),
        availabilityTopic_("ormelin/" + id + "/availability"),
        link_(mqtt_link::TMqttLinkOptions{.host = std::move(host),
                                          .port = port,
                                          .id = std::move(id),
                                          .clientIdPrefix = "ormelin-fusion-",
                                          .name = "MQTT client",
                                          .emptyIdError = "MQTT: the service's id is empty",
                                          .willTopic = availabilityTopic_,
                                          .connectedNote = "; reading ormelin/+/site and ormelin/+/bearing"},
              *this, std::move(report)) {}

  void OnConnected(mosquitto *mosq) override {
    // A clean session forgets the subscriptions: they are made again on every connect, before "online", so that
    // whoever sees "online" knows that what it publishes now is read.
    int sub = mosquitto_subscribe(mosq, nullptr, "ormelin/+/site", kSiteQos);
    if (sub == MOSQ_ERR_SUCCESS) {
      sub = mosquitto_subscribe(mosq, nullptr, "ormelin/+/bearing", kBearingQos);
    }
    if (sub != MOSQ_ERR_SUCCESS) {
      link_.Report("MQTT broker " + link_.Where() + ": cannot subscribe: " + mqtt_link::ErrorText(sub));
    }
    mqtt_link::Publish(mosq, availabilityTopic_, "online", kTrackQos, true);
  }

  // Connected() is true by now: PublishTrack counts nothing more for this outage.
  void AfterConnected() override {
    const std::uint64_t dropped = droppedOutage_.exchange(0, std::memory_order_relaxed);
    if (dropped > 0) {
      link_.Report("MQTT broker " + link_.Where() + ": " + std::to_string(dropped) +
                   " track messages made while it was away were not sent");
    }
  }

  void OnMessage(const mosquitto_message &m) override {
    if (onMessage_ && m.topic != nullptr && m.payloadlen >= 0) {
      onMessage_(std::string_view(m.topic),
                 std::string_view(static_cast<const char *>(m.payload), static_cast<std::size_t>(m.payloadlen)));
    }
  }

  void OnStop(mosquitto *mosq) override {
    if (link_.Connected()) {
      mqtt_link::Publish(mosq, availabilityTopic_, "offline", kTrackQos, true);
    }
  }

  void CountDropped() {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    droppedOutage_.fetch_add(1, std::memory_order_relaxed);
  }

  const std::function<void(std::string_view, std::string_view)> onMessage_;
  const std::string trackTopic_, availabilityTopic_;
  std::atomic<std::uint64_t> published_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> droppedOutage_{0}; // since the broker went away
  // Last: its network thread, which calls the hooks above, is joined before the members above go away.
  mqtt_link::TMqttLink link_;
};

TFusionMqtt::TFusionMqtt(std::string host, int port, std::string id,
                         std::function<void(std::string_view, std::string_view)> onMessage,
                         std::function<void(const std::string &)> report)
    : impl_(std::make_unique<TImpl>(std::move(host), port, std::move(id), std::move(onMessage), std::move(report))) {}

TFusionMqtt::~TFusionMqtt() { Stop(); }

bool TFusionMqtt::Start(std::string &error) { return impl_->link_.Start(error); }

void TFusionMqtt::Stop() { impl_->link_.Stop(); }

void TFusionMqtt::PublishTrack(const std::string &payload) {
  TImpl &m = *impl_;
  mosquitto *handle = m.link_.Handle();
  if (handle == nullptr || !m.link_.Connected()) {
    m.CountDropped();
    return;
  }
  if (mqtt_link::Publish(handle, m.trackTopic_, payload, kTrackQos, false) == MOSQ_ERR_SUCCESS) {
    m.published_.fetch_add(1, std::memory_order_relaxed);
  } else {
    m.CountDropped();
  }
}

bool TFusionMqtt::Connected() const { return impl_->link_.Connected(); }

std::uint64_t TFusionMqtt::Reconnects() const { return impl_->link_.Reconnects(); }

std::uint64_t TFusionMqtt::TracksPublished() const { return impl_->published_.load(std::memory_order_relaxed); }

std::uint64_t TFusionMqtt::TracksDropped() const { return impl_->dropped_.load(std::memory_order_relaxed); }

} // namespace fusion_service
