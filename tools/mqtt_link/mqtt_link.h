#pragma once
// The connection core shared by the station tools' MQTT clients (the hub's publisher, the fusion service's
// client): one libmosquitto handle, the network thread that runs its loop and reconnects with a growing pause
// (1 s doubling to 30 s, back to 1 s after a success), the operator's report lines about the link (one per change,
// never one per retry), the last will, and the short drain that lets the final messages and the DISCONNECT out
// on Stop. What a client sends and receives stays in the client; it hooks in through TMqttLinkHooks.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

struct mosquitto;
struct mosquitto_message;

namespace mqtt_link {

// What a client does at the link's turning points. All but OnStop run on the network thread, from inside
// libmosquitto's loop; they may publish with the handle they are given and call TMqttLink::Report, Where and
// Stopping, but not Start or Stop.
class TMqttLinkHooks {
public:
  virtual ~TMqttLinkHooks() = default;
  // The broker accepted the connection (not called once Stop has begun). Subscribe and say "online" here: it is
  // queued before Connected() turns true and before the "connected" line.
  virtual void OnConnected(mosquitto *mosq) = 0;
  // Right after: Connected() is true and "connected" has been reported; for the lines that follow it.
  virtual void AfterConnected() {}
  // The connection closed, cleanly or not; Connected() is already false.
  virtual void OnDisconnected() {}
  // A message of a subscribed topic; it lives only during the call.
  virtual void OnMessage(const mosquitto_message & /*message*/) {}
  // The broker acknowledged message `mid` (QoS 1), or a QoS 0 message was written.
  virtual void OnPublished(mosquitto * /*mosq*/, int /*mid*/) {}
  // Called by Stop on Stop's thread after Stopping() turned true and before the DISCONNECT is queued: the last
  // word to the broker (an "offline" message), which the drain still delivers.
  virtual void OnStop(mosquitto *mosq) = 0;
};

struct TMqttLinkOptions {
  std::string host;
  int port = 1883;
  std::string id;             // the client's topic id; the client id is clientIdPrefix + id
  std::string clientIdPrefix; // "ormelin-hub-"
  std::string name;           // for the "already started" error: "MQTT publisher"
  std::string emptyIdError;   // Start's error when `id` is empty
  std::string willTopic;      // "offline", retained, QoS 1, as the last will
  std::string connectedNote;  // appended to the "connected" line ("; reading ...")
};

// Publishes one message; the MQTT remaining-length limit is checked first. Any thread: libmosquitto only
// queues the packet for the network thread.
int Publish(mosquitto *mosq, const std::string &topic, std::string_view payload, int qos, bool retain,
            int *mid = nullptr);
// libmosquitto's text for `rc` without its closing full stop, so that a report line can go on after it.
std::string ErrorText(int rc);

// One broker connection with its own network thread. Start and Stop: the owner's controlling thread (the hub's
// station thread, the fusion service's main thread); the hooks and report lines come from the network thread (and
// "not reachable" from Start, OnStop from Stop); Connected, Reconnects, Handle and Stopping: any thread. The owner
// stops it before its hooks go away.
class TMqttLink {
public:
  // `report`: one line for the operator (connected, lost, refused, not reachable), once per change and not on
  // every retry. It must not call back into the link.
  TMqttLink(TMqttLinkOptions options, TMqttLinkHooks &hooks, std::function<void(const std::string &)> report);
  ~TMqttLink(); // Stop()
  TMqttLink(const TMqttLink &) = delete;
  TMqttLink &operator=(const TMqttLink &) = delete;

  // Starts the network thread. A broker that is not up yet is not an error: it is tried again and again. False
  // and `error` only for what cannot get better (already started, empty host or id, port outside 1..65535, a
  // host name that does not resolve, library failure). Start may be called again after Stop.
  bool Start(std::string &error);
  // Runs OnStop, disconnects, lets the loop drain for up to 2 s and joins the network thread.
  void Stop();

  // The handle while started, else null. Publishing with it is safe from any thread until Stop returns; the
  // owner makes sure its publishing threads are done with it by then.
  mosquitto *Handle() const { return handle_.load(std::memory_order_acquire); }
  bool Connected() const { return connected_.load(std::memory_order_acquire); }
  bool Stopping() const { return stopping_.load(std::memory_order_acquire); }
  std::uint64_t Reconnects() const;                   // connections made after the first
  const std::string &Where() const { return where_; } // "host:port", for report lines
  void Report(const std::string &line) const;

private:
  // What the operator was last told, so that retries do not repeat it.
  enum class TLink { kNone, kUnreachable, kUp, kLost, kRefused };

  void Run(mosquitto *mosq);
  void OnConnect(mosquitto *mosq, int rc);
  void OnDisconnect(int rc);
  void NoteDown(int rc, int err);
  static void OnConnectCb(mosquitto *mosq, void *obj, int rc);
  static void OnDisconnectCb(mosquitto *mosq, void *obj, int rc);
  static void OnMessageCb(mosquitto *mosq, void *obj, const mosquitto_message *message);
  static void OnPublishCb(mosquitto *mosq, void *obj, int mid);

  struct TDeleter {
    void operator()(mosquitto *m) const;
  };

  const TMqttLinkOptions options_;
  TMqttLinkHooks &hooks_;
  const std::function<void(const std::string &)> report_;
  const std::string where_;

  std::unique_ptr<mosquitto, TDeleter> mosq_; // set by Start, reset by Stop (owner's thread)
  std::atomic<mosquitto *> handle_{nullptr};  // mosq_'s, for the owner's publishing threads
  std::atomic<bool> connected_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> connects_{0};
  // Written by Start before the network thread runs, then by that thread only.
  TLink link_ = TLink::kNone;
  bool connectedOnce_ = false; // a connection came up since Run last reset its pause
  std::thread thread_;         // the network thread, started by Start and joined by Stop

  std::mutex mutex_;             // with wake_ and stopping_:
  std::condition_variable wake_; // Stop cuts the pause between attempts short
};

} // namespace mqtt_link
