/*
 * Drives the station link on its own thread and fans each result and spectrum frame out to the
 * status snapshot, the SSE broadcast, MQTT, the C2 outlets and the event store. Start creates a
 * non-blocking eventfd and starts Run; Stop writes to that eventfd so Poll reports a wake-up, then
 * joins. Run polls the link, which reports through the On… handlers, until it is woken or fails,
 * and calls EverySecond about once a second. EventChanged is the one place detection events are
 * saved and announced. It keeps eventId_ so that later saves of the same event reuse its row.
 */
#include "tools/hub/hub_station.h"
#include "tools/serve/iso_time.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <sys/eventfd.h>
#include <unistd.h>

namespace hub {

namespace {

using namespace std::chrono_literals;

// An open event is written to disk on open and close, and in between at most this often.
constexpr auto kSaveInterval = 5s;
// lastPrune_ starts at the clock's zero, so the first tick prunes at once, and pruning repeats
// hourly after that.
constexpr auto kPruneInterval = 1h;

// The first direction is taken as the azimuth, or NaN when the message has none.
double Azimuth(const station_client::TResultMessage &m) {
  return m.dirs.empty() ? std::numeric_limits<double>::quiet_NaN() : m.dirs[0];
}

} // namespace

// link_ and bearings_ read config_, not the moved-from parameter. This is correct only while
// config_ is declared before them, because members are initialized in declaration order.
THubStation::THubStation(TStationConfig config, THubState &state, TSseBroadcast &broadcast, TEventStore &store,
                         TMqttPublisher *mqtt, std::function<void(const std::string &)> report)
    : config_(std::move(config)), state_(state), broadcast_(broadcast), store_(store), mqtt_(mqtt),
      report_(std::move(report)),
      link_(config_.host, config_.jsonPort, config_.spectrPort, station_client::TRetryPolicy{500ms, 10s}, *this),
      bearings_(config_.bearing) {}

THubStation::~THubStation() { Stop(); }

// The stored-event count and the site go into the snapshot before the thread starts, so the first
// status message already has them.
bool THubStation::Start(std::string &error) {
  wakeFd_ = station_client::TFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wakeFd_.Valid()) {
    error = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  state_.Update([this](TStatusSnapshot &s) {
    s.eventsStored = store_.Count();
    s.site = config_.bearing.site;
  });
  thread_ = std::thread([this] { Run(); });
  return true;
}

// Does nothing when no thread is running, so a second call and the destructor's call are harmless.
// eventfd takes an 8-byte counter, hence the uint64_t.
void THubStation::Stop() {
  if (!thread_.joinable()) {
    return;
  }
  const std::uint64_t one = 1;
  if (::write(wakeFd_.Get(), &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
    report_(std::string("cannot wake the station thread: ") + std::strerror(errno));
  }
  thread_.join();
}

void THubStation::Run() {
  SteadyClock::time_point nextSecond = SteadyClock::now() + 1s;
  for (;;) {
    std::string error;
    // A link error is reported and ends the loop, the same as a wake-up. Either way the open event
    // is closed and the link closed.
    const bool woken = link_.Poll(wakeFd_.Get(), nextSecond, error);
    if (!error.empty()) {
      report_(error);
      break;
    }
    if (woken) {
      break;
    }
    const SteadyClock::time_point now = SteadyClock::now();
    if (now >= nextSecond) {
      EverySecond(now);
      // The next tick is counted from now, not from the missed deadline, so a stall does not cause
      // a burst of catch-up ticks.
      nextSecond = now + 1s;
    }
  }
  // An event still open when the hub stops is closed now (ending at its last message): a later run must not
  // find it open.
  if (tracker_.IsOpen()) {
    // force = true makes EventChanged save even when Tick reports no change, as long as unsaved
    // updates remain.
    EventChanged(tracker_.Tick(serve::SysClock::now() + std::chrono::hours(1)), true);
  }
  link_.Close();
}

void THubStation::OnLinkReport(const std::string &line) { report_("station " + line); }

// When the result connection is lost, the bearing state is reset, so no average carries across a
// reconnect.
void THubStation::OnConnectionChange(bool resultUp, bool spectrumUp) {
  const std::uint64_t connects = link_.Connects();
  if (!resultUp) {
    bearings_.Reset();
  }
  state_.Update([&](TStatusSnapshot &s) {
    s.resultUp = resultUp;
    s.spectrumUp = spectrumUp;
    s.connects = connects;
  });
}

void THubStation::OnBadFrame(station_client::EPort, const std::string &line) {
  report_(line);
  state_.Update([](TStatusSnapshot &s) { ++s.badFrames; });
}

// The tracker sees the result before the outlets are called, so a result that opens an event hands
// them that event. Event times use the wall clock, while lastMessage uses the link's own clock for
// the age.
void THubStation::OnResult(std::string_view text, const station_client::TResultMessage &message,
                           station_client::Clock::time_point now) {
  const serve::SysClock::time_point wall = serve::SysClock::now();
  const double azimuth = Azimuth(message);
  const std::optional<TBearing> bearing = bearings_.OnResult(message, wall);
  if (bearing && mqtt_ != nullptr) {
    mqtt_->PublishBearing(*bearing);
  }
  // The publisher's counters are read before Update, so the state's lock is not held while calling
  // into the publisher.
  const std::uint64_t bearingsPublished = mqtt_ != nullptr ? mqtt_->BearingsPublished() : 0;
  const std::uint64_t bearingsDropped = mqtt_ != nullptr ? mqtt_->BearingsDropped() : 0;
  state_.Update([&](TStatusSnapshot &s) {
    s.haveResult = true;
    s.alert = message.alert;
    s.brd = message.brd;
    s.dots = message.dots;
    s.azimuthDeg = azimuth;
    s.lastMessage = now;
    ++s.messages;
    s.bearingsPublished = bearingsPublished;
    s.bearingsDropped = bearingsDropped;
  });
  broadcast_.Publish(SseMessage("result", ResultEventJson(text, wall)));
  EventChanged(tracker_.OnResult(wall, message.alert, message.dots, azimuth), false);
  if (bearing && config_.outlets != nullptr) {
    config_.outlets->OnBearing(*bearing, tracker_.IsOpen() ? &tracker_.Current() : nullptr);
  }
  // The throttle decides, by alert and time, whether this state is sent to MQTT.
  if (mqtt_ != nullptr && throttle_.ShouldPublish(message.alert, now)) {
    TMqttState m;
    m.alert = message.alert;
    m.brd = message.brd;
    m.dots = message.dots;
    m.azimuthDeg = azimuth;
    m.t = wall;
    m.withBearing = bearings_.Config().site.has_value();
    m.bearingDeg = bearings_.BearingOf(azimuth);
    mqtt_->PublishState(m);
  }
}

void THubStation::OnSpectrum(const std::vector<float> &levels, station_client::Clock::time_point) {
  state_.Update([](TStatusSnapshot &s) { ++s.spectra; });
  broadcast_.Publish(SseMessage(
      "spectrum", SpectrumEventJson(levels, config_.firstHz, station_client::kSpectrumBinHz, serve::SysClock::now())));
}

// Saves happen on an opening or closing, when forced, or when there are unsaved updates that are
// at least kSaveInterval old. Example: saved at 10 s, updated at 12 s, so the event is only marked
// dirty; the tick at 15 s saves it. Opening resets eventId_ to 0, so Save creates a new row and
// returns its id. A failed save keeps the old id, clears dirty_ and restarts the interval. Each
// store error is reported once until it changes.
void THubStation::EventChanged(ETrackerChange change, bool force) {
  // Nothing to do unless the tracker changed, or a forced save has unsaved updates.
  if (change == ETrackerChange::None && !(force && dirty_)) {
    return;
  }
  const SteadyClock::time_point now = SteadyClock::now();
  if (change == ETrackerChange::Updated) {
    dirty_ = true;
  }
  const bool edge = change == ETrackerChange::Opened || change == ETrackerChange::Closed;
  if (change == ETrackerChange::Opened) {
    eventId_ = 0; // a new row
  }
  TDetectionEvent event = tracker_.Current();
  event.id = eventId_;
  if (edge || force || (dirty_ && now - lastSaved_ >= kSaveInterval)) {
    std::string error;
    if (!store_.Save(event, error)) {
      if (error != lastStoreError_) {
        report_("cannot store the detection event: " + error);
        lastStoreError_ = error;
      }
    } else {
      lastStoreError_.clear();
      eventId_ = event.id;
    }
    lastSaved_ = now;
    dirty_ = false;
  }
  // Only an opening or a closing updates the counts and is announced over SSE, MQTT and the
  // outlets.
  if (!edge) {
    return;
  }
  const bool open = change == ETrackerChange::Opened;
  const std::int64_t stored = store_.Count();
  state_.Update([&](TStatusSnapshot &s) {
    s.eventsStored = stored;
    if (open) {
      ++s.detections;
    }
  });
  broadcast_.Publish(SseMessage("detection", MqttEventJson(event, open))); // the same document as on MQTT
  if (mqtt_ != nullptr) {
    mqtt_->PublishEvent(event, open);
  }
  if (config_.outlets != nullptr) {
    config_.outlets->OnEvent(event, open);
  }
}

// The tracker's tick runs first, so a timed-out event is closed and announced before the status is
// published.
void THubStation::EverySecond(SteadyClock::time_point now) {
  EventChanged(tracker_.Tick(serve::SysClock::now()), false);
  if (config_.outlets != nullptr) {
    config_.outlets->EverySecond(serve::SysClock::now());
  }
  if (dirty_ && now - lastSaved_ >= kSaveInterval) {
    EventChanged(ETrackerChange::None, true);
  }
  if (mqtt_ != nullptr) {
    const bool connected = mqtt_->Connected();
    const std::uint64_t reconnects = mqtt_->Reconnects();
    state_.Update([&](TStatusSnapshot &s) {
      s.mqttConnected = connected;
      s.mqttReconnects = reconnects;
    });
  }
  if (lastPrune_ == SteadyClock::time_point{} || now - lastPrune_ >= kPruneInterval) {
    lastPrune_ = now;
    std::string error;
    // The cutoff is keepDays × 24 h before now, e.g. 90 days is 2160 h. Prune returns a negative
    // number on failure and the count of deleted rows otherwise.
    const std::int64_t gone = store_.Prune(serve::SysClock::now() - std::chrono::hours(24) * config_.keepDays, error);
    if (gone < 0) {
      report_("cannot prune old events: " + error);
    } else if (gone > 0) {
      report_("deleted " + std::to_string(gone) + " events older than " + std::to_string(config_.keepDays) + " days");
    }
    const std::int64_t stored = store_.Count();
    state_.Update([&](TStatusSnapshot &s) { s.eventsStored = stored; });
  }
  // The status goes to live clients once a tick, after all of this tick's updates, so clients see
  // the latest counts.
  broadcast_.Publish(SseMessage("status", StatusJson(state_.Snapshot(), now, serve::SysClock::now())));
}

} // namespace hub
