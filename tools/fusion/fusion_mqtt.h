#pragma once
// The fusion service's MQTT client (libmosquitto) for one broker: subscribes to the stations' ormelin/+/site and
// ormelin/+/bearing (again after every reconnect), hands each message to a callback, and publishes the tracks on
// ormelin/ID/track (QoS 1, not retained) and ormelin/ID/availability ("online" retained on each connect; "offline"
// retained on Stop and as the last will). Like the hub's publisher it runs its own network thread, which
// reconnects after a loss or a failed attempt with a pause growing from 1 s to 30 s, and tells the operator once
// per change, not on every retry. Track messages made while the broker is away are dropped (a position minutes
// old is of no use to anyone), counted, and told once when it comes back.
// Start and Stop: the main thread; PublishTrack: the fusion thread; the callbacks run on the network thread;
// Connected and the counters: any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace fusion_service {

class TFusionMqtt {
public:
  // `onMessage`(topic, payload): a message of a subscribed topic; the views live only during the call, on the
  // network thread. `report`: one line for the operator (network thread, and Start). `id`: the service's topic id.
  TFusionMqtt(std::string host, int port, std::string id,
              std::function<void(std::string_view, std::string_view)> onMessage,
              std::function<void(const std::string &)> report);
  ~TFusionMqtt(); // Stop()
  TFusionMqtt(const TFusionMqtt &) = delete;
  TFusionMqtt &operator=(const TFusionMqtt &) = delete;

  // Starts the network thread; a broker that is not up yet is tried again and again. False and `error` only for
  // what cannot get better (empty host, bad port, a host name that does not resolve, library failure).
  bool Start(std::string &error);
  // Sends "offline", disconnects and joins the network thread.
  void Stop();

  // ormelin/ID/track, QoS 1, not retained. Not while Stop runs: the caller stops its publishing thread first.
  void PublishTrack(const std::string &payload);

  bool Connected() const;
  std::uint64_t Reconnects() const;      // connections made after the first
  std::uint64_t TracksPublished() const; // handed to libmosquitto
  std::uint64_t TracksDropped() const;   // made while the broker was away

private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

} // namespace fusion_service
