#pragma once
// The fusion service's inner loop: what the MQTT network thread receives is read there (bearings without
// allocating, sites) and handed through a bounded, mutex-guarded queue to the fusion thread, which owns the desk
// and its engine. The fusion thread advances the engine every fix interval while there is work (an active track,
// or bearings not fused yet) and otherwise waits on the condition variable without a timeout: no polling when
// idle. Start, Stop: the main thread; OnMessage: the MQTT network thread; the counters: any thread.

#include "tools/fusion/bearing_message.h"
#include "tools/fusion/fusion_desk.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace fusion_service {

enum class ETopic { kOther, kSite, kBearing };

// "ormelin/ID/site" and "ormelin/ID/bearing" -> the kind and ID (a view into `topic`); kOther for anything else
// (more levels, an empty ID).
ETopic StationTopic(std::string_view topic, std::string_view &id);

struct TServiceConfig {
  std::string ownId = "fusion";  // this service's topic id: messages under it are not a station's
  std::size_t maxQueued = 4096;  // bearings waiting for the fusion thread; more are dropped and counted
  std::size_t maxStations = 256; // station ids told apart; messages of more are dropped and counted
  // With outlets that must hear from the service while nothing happens (TAK's station markers go stale), the idle
  // fusion thread ticks this often; 0: it sleeps until a message comes.
  double heartbeatS = 0.0;
};

class TFusionService {
public:
  // `publishTrack`: hands a message for ormelin/ID/track on (the fusion thread calls it); `report`: one line for
  // the operator, called on the fusion and MQTT threads (it must be safe for that).
  TFusionService(TServiceConfig config, TDeskConfig desk, TFusionSnapshots &snapshots,
                 std::function<void(const std::string &)> publishTrack,
                 std::function<void(const std::string &)> report);
  ~TFusionService(); // Stop()
  TFusionService(const TFusionService &) = delete;
  TFusionService &operator=(const TFusionService &) = delete;

  void Start();
  void Stop();

  // A message of a subscribed topic (the MQTT network thread).
  void OnMessage(std::string_view topic, std::string_view payload);

  std::uint64_t BearingsReceived() const { return received_.load(std::memory_order_relaxed); }
  std::uint64_t BearingsMalformed() const { return malformed_.load(std::memory_order_relaxed); }
  std::uint64_t BearingsDropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Times the fusion thread woke from its idle wait, and whether it waits there now (a test sees that it does not
  // spin when there is nothing to do).
  std::uint64_t IdleWakes() const { return idleWakes_.load(std::memory_order_relaxed); }
  bool Idle() const;

private:
  struct TQueuedBearing {
    std::uint32_t station = 0;
    TBearingMessage message;
  };
  struct TControl {
    enum class EKind { kStation, kSite, kSiteGone, kSiteRefused } kind = EKind::kStation;
    std::uint32_t station = 0;
    std::string text; // the id (kStation) or why the site was refused
    geo::TSite site;
  };
  struct TIdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // MQTT network thread.
  bool StationNumber(std::string_view id, std::uint32_t &number);
  void PushControl(TControl control);
  void Report(const std::string &line) const;
  // Fusion thread.
  void Run();

  const TServiceConfig config_;
  TFusionDesk desk_; // the fusion thread's, once started
  TFusionSnapshots &snapshots_;
  const std::function<void(const std::string &)> publishTrack_;
  const std::function<void(const std::string &)> report_;
  const double fixIntervalS_;

  // The MQTT network thread's own.
  TBearingParser parser_;
  std::unordered_map<std::string, std::uint32_t, TIdHash, std::equal_to<>> numbers_;
  std::vector<bool> malformedTold_; // by station number: told since its last good message
  bool ownIdTold_ = false;
  bool tooManyTold_ = false;

  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> malformed_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> idleWakes_{0};

  mutable std::mutex mutex_;     // guards the members below
  std::condition_variable wake_; // the fusion thread's idle wait
  std::vector<TQueuedBearing> bearings_;
  std::vector<TControl> controls_;
  bool idle_ = false; // the fusion thread waits without a timeout: a new message must wake it
  bool stop_ = false;
  bool droppedTold_ = false;      // bearings dropped since the fusion thread last took the queue
  bool sitesDroppedTold_ = false; // the same for site messages

  std::thread thread_; // the fusion thread, started by Start and joined by Stop
};

} // namespace fusion_service
