/*
 * Turns each message from the MQTT network thread into a queued bearing or a control record (new
 * station, site set, site gone, site refused); both queues sit under one mutex. The fusion thread
 * in Run swaps both queues out, applies the controls and then the bearings to the desk, and ticks
 * the desk on a fix-interval grid while it is busy. It then hands the track messages to
 * publishTrack and publishes the snapshots. Station ids get dense numbers on the network thread,
 * and each number's kStation control is queued before any bearing that uses it.
 */
#include "tools/fusion/fusion_service.h"

#include "tools/geo/site.h"

#include <chrono>

namespace fusion_service {
namespace {

// Station controls bypass this cap, so controls_ can grow past it by new stations, which
// maxStations bounds.
constexpr std::size_t kMaxControls = 1024; // site messages waiting; only a flood of them reaches this
constexpr std::size_t kMaxSiteBytes = 4096;

// Wall-clock seconds since the epoch; every time given to the desk and the tick schedule comes
// from here.
double NowUnixS() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

} // namespace

// Example: "ormelin/st1/bearing" gives rest "st1/bearing", slash 3, id "st1" and kBearing;
// "ormelin//site" has slash 0 and gives kOther. With more levels, `id` is still set, but the
// result is kOther.
ETopic StationTopic(std::string_view topic, std::string_view &id) {
  constexpr std::string_view kPrefix = "ormelin/";
  if (topic.substr(0, kPrefix.size()) != kPrefix) {
    return ETopic::kOther;
  }
  const std::string_view rest = topic.substr(kPrefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == 0 || slash == std::string_view::npos) {
    return ETopic::kOther;
  }
  const std::string_view level = rest.substr(slash + 1);
  id = rest.substr(0, slash);
  if (level == "bearing") {
    return ETopic::kBearing;
  }
  if (level == "site") {
    return ETopic::kSite;
  }
  return ETopic::kOther;
}

// desk_ is declared before fixIntervalS_, so the engine exists when its interval is read. The
// reserves let the network thread queue up to maxQueued bearings without growing the vector.
TFusionService::TFusionService(TServiceConfig config, TDeskConfig desk, TFusionSnapshots &snapshots,
                               std::function<void(const std::string &)> publishTrack,
                               std::function<void(const std::string &)> report)
    : config_(std::move(config)), desk_(desk, report), snapshots_(snapshots), publishTrack_(std::move(publishTrack)),
      report_(std::move(report)), fixIntervalS_(desk_.Engine().Config().fixIntervalS) {
  bearings_.reserve(config_.maxQueued);
  malformedTold_.reserve(config_.maxStations);
  numbers_.reserve(config_.maxStations);
}

TFusionService::~TFusionService() { Stop(); }

void TFusionService::Report(const std::string &line) const {
  if (report_) {
    report_(line);
  }
}

// Publishing once before the thread starts gives readers a snapshot before the first tick;
// clearing stop_ lets a stopped service start again.
void TFusionService::Start() {
  if (thread_.joinable()) {
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    stop_ = false;
  }
  desk_.Publish(snapshots_, NowUnixS());
  thread_ = std::thread([this] { Run(); });
}

void TFusionService::Stop() {
  if (!thread_.joinable()) {
    return;
  }
  {
    // Set under the mutex so the waiting fusion thread cannot miss it between its check and its
    // wait.
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool TFusionService::Idle() const {
  const std::lock_guard lock(mutex_);
  return idle_;
}

// Numbers are handed out 0, 1, 2… in order of first sight, and malformedTold_ grows in step so it
// can be indexed by number. Once maxStations ids are known, every new id is refused, and this is
// reported only once for the service's lifetime.
bool TFusionService::StationNumber(std::string_view id, std::uint32_t &number) {
  if (const auto it = numbers_.find(id); it != numbers_.end()) {
    number = it->second;
    return true;
  }
  if (numbers_.size() >= config_.maxStations) {
    if (!tooManyTold_) {
      tooManyTold_ = true;
      Report("more than " + std::to_string(config_.maxStations) + " stations: messages of '" + std::string(id) +
             "' and any further ones are dropped");
    }
    return false;
  }
  number = static_cast<std::uint32_t>(numbers_.size());
  numbers_.emplace(std::string(id), number);
  malformedTold_.push_back(false);
  TControl c;
  c.kind = TControl::EKind::kStation;
  c.station = number;
  c.text = std::string(id);
  PushControl(std::move(c));
  return true;
}

// The notify happens only when the fusion thread is in its idle wait; while it is busy, it picks
// the queue up at its next tick. Report and notify run outside the lock.
void TFusionService::PushControl(TControl control) {
  bool wake = false;
  bool tell = false;
  {
    const std::lock_guard lock(mutex_);
    // A new station's number always goes through: the bearings that follow it refer to it.
    if (controls_.size() >= kMaxControls && control.kind != TControl::EKind::kStation) {
      tell = !sitesDroppedTold_;
      sitesDroppedTold_ = true;
    } else {
      controls_.push_back(std::move(control));
      wake = idle_;
    }
  }
  if (tell) {
    Report("more than " + std::to_string(kMaxControls) +
           " site messages came faster than the fusion thread took them: the newest are dropped");
  }
  if (wake) {
    wake_.notify_one();
  }
}

void TFusionService::OnMessage(std::string_view topic, std::string_view payload) {
  std::string_view id;
  const ETopic kind = StationTopic(topic, id);
  if (kind == ETopic::kOther) {
    return;
  }
  // Every bearing counts as received, including own-id and dropped ones, so received covers
  // malformed, dropped and queued ones.
  if (kind == ETopic::kBearing) {
    received_.fetch_add(1, std::memory_order_relaxed);
  }
  if (id == config_.ownId) {
    if (!ownIdTold_) {
      ownIdTold_ = true;
      Report("messages on ormelin/" + config_.ownId + "/ come from a station named like this service (--id " +
             config_.ownId + "): ignored");
    }
    if (kind == ETopic::kBearing) {
      malformed_.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  std::uint32_t station = 0;
  if (!StationNumber(id, station)) {
    if (kind == ETopic::kBearing) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  if (kind == ETopic::kSite) {
    TControl c;
    c.station = station;
    // An empty payload is how a retained site is cleared, so it means the station's site is gone.
    if (payload.empty()) {
      c.kind = TControl::EKind::kSiteGone;
    } else if (payload.size() > kMaxSiteBytes) {
      c.kind = TControl::EKind::kSiteRefused;
      c.text = "larger than 4096 bytes";
    } else {
      std::string error;
      if (geo::ParseSite(payload, c.site, error)) {
        c.kind = TControl::EKind::kSite;
      } else {
        c.kind = TControl::EKind::kSiteRefused;
        c.text = std::move(error);
      }
    }
    PushControl(std::move(c));
    return;
  }

  TQueuedBearing q;
  q.station = station;
  if (const char *why = parser_.Parse(payload, q.message); why != nullptr) {
    malformed_.fetch_add(1, std::memory_order_relaxed);
    if (!malformedTold_[station]) {
      malformedTold_[station] = true;
      Report("station " + std::string(id) + ": a bearing message is unusable (" + why +
             "); such messages are "
             "ignored and counted");
    }
    return;
  }
  // Cleared after a good message, so the next failure of this station is reported again.
  malformedTold_[station] = false;
  bool wake = false;
  bool tell = false;
  {
    const std::lock_guard lock(mutex_);
    // When the queue is full, the newest bearing is dropped. Run clears droppedTold_ when it takes
    // the queue, so at most one report is made per batch.
    if (bearings_.size() >= config_.maxQueued) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      tell = !droppedTold_;
      droppedTold_ = true;
    } else {
      bearings_.push_back(q);
      wake = idle_;
    }
  }
  if (tell) {
    Report("the fusion thread falls behind: bearings are dropped (counted in ormelin_fusion_bearings_dropped_total)");
  }
  if (wake) {
    wake_.notify_one();
  }
}

void TFusionService::Run() {
  std::vector<TQueuedBearing> bearings;
  bearings.reserve(config_.maxQueued);
  std::vector<TControl> controls;
  std::vector<std::string> messages;
  double nextTickS = 0.0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (stop_) {
          return;
        }
        const double now = NowUnixS();
        // While the desk is busy, the loop sleeps until nextTickS, and the tick itself takes in
        // what has queued meanwhile.
        if (desk_.Busy(now)) {
          if (now >= nextTickS) {
            break;
          }
          // Messages that come meanwhile wait for the tick; they do not wake this wait.
          wake_.wait_for(lock, std::chrono::duration<double>(nextTickS - now));
          continue;
        }
        // From idle, queued work is fixed at once.
        if (!bearings_.empty() || !controls_.empty()) {
          nextTickS = now; // from idle: fix at once, then on the interval
          break;
        }
        idle_ = true;
        if (config_.heartbeatS > 0.0) {
          const bool woken =
              wake_.wait_for(lock, std::chrono::duration<double>(config_.heartbeatS)) == std::cv_status::no_timeout;
          idle_ = false;
          idleWakes_.fetch_add(1, std::memory_order_relaxed);
          if (!woken && !stop_) {
            nextTickS = NowUnixS(); // the heartbeat's tick
            break;
          }
          continue;
        }
        wake_.wait(lock);
        idle_ = false;
        idleWakes_.fetch_add(1, std::memory_order_relaxed);
      }
      // Swapping leaves the network thread this thread's empty, still-reserved vectors, so neither
      // side allocates in steady state.
      bearings.swap(bearings_);
      controls.swap(controls_);
      droppedTold_ = false;
      sitesDroppedTold_ = false;
    }
    const double now = NowUnixS();
    // Controls go first, so a station's AddStation runs before any of its bearings in the same
    // batch.
    for (TControl &c : controls) {
      switch (c.kind) {
      case TControl::EKind::kStation:
        desk_.AddStation(c.station, c.text);
        break;
      case TControl::EKind::kSite:
        desk_.SetSite(c.station, c.site);
        break;
      case TControl::EKind::kSiteGone:
        desk_.SiteGone(c.station);
        break;
      case TControl::EKind::kSiteRefused:
        desk_.SiteRefused(c.station, c.text);
        break;
      }
    }
    controls.clear();
    // When the desk reports Stale and there are new bearings, it is ticked before they are added.
    if (!bearings.empty() && desk_.Stale(now)) {
      desk_.Tick(now, messages);
    }
    for (const TQueuedBearing &b : bearings) {
      desk_.AddBearing(b.station, b.message, now);
    }
    bearings.clear();
    // Example with a 1 s interval: nextTickS is 10.0 and now is 10.2, so it ticks and the next is
    // 11.0. After a stall to 15.3, 11.0 <= 15.3 gives 16.3 instead.
    if (now >= nextTickS) {
      desk_.Tick(now, messages);
      // On the interval's grid; after a stall (a suspended machine) the next tick is one interval from now.
      nextTickS += fixIntervalS_;
      if (nextTickS <= now) {
        nextTickS = now + fixIntervalS_;
      }
    }
    // Called outside the mutex, on this thread.
    for (const std::string &m : messages) {
      publishTrack_(m);
    }
    messages.clear();
    // Runs on every pass, so snapshot readers see each batch and each tick.
    desk_.Publish(snapshots_, now);
  }
}

} // namespace fusion_service
