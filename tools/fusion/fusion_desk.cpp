/*
 * Turns the stations' site and bearing messages into fusion engine calls, and the engine's tracks
 * into messages and web texts. AddStation registers a numbered slot first. SetSite, SiteGone and
 * SiteRefused then place or unplace the station in the shared frame and the engine, and AddBearing
 * filters bearings and forwards them. Tick advances the engine and feeds the track messages and
 * the outlets, and Publish copies whatever the dirty flags mark into a TFusionSnapshots, which
 * guards its copies with one mutex for the reader threads. Station problems reach the operator
 * through report_ once per change.
 */
#include "tools/fusion/fusion_desk.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace fusion_service {
namespace {

// A hub sends a null spread when it has too few results to measure one: a cautious value that still lets the
// station's bearing count.
constexpr double kDefaultSpreadDeg = 5.0;

std::string Metres(const fusion::TVec3 &p) {
  std::ostringstream s;
  s.setf(std::ios::fixed);
  s.precision(1);
  s << "east " << p[0] << " m, north " << p[1] << " m, up " << p[2] << " m";
  return s.str();
}

} // namespace

// Readers that arrive before the first Publish get well-formed empty documents, with a null time
// and origin and the frame "unknown".
TFusionSnapshots::TFusionSnapshots()
    : tracks_(std::make_shared<const std::string>(
          R"({"t":null,"frame":"unknown","origin":null,"map_image":null,"tracks":[]})")),
      geo_(std::make_shared<const std::string>(
          R"({"type":"FeatureCollection","frame":"unknown","origin":null,"features":[]})")) {}

// The strings are wrapped before the lock is taken, so the allocation stays outside it. A reader
// still holding the old pointer keeps its text alive after the swap.
void TFusionSnapshots::SetTracks(std::string tracksJson, std::string geoJson) {
  auto tracks = std::make_shared<const std::string>(std::move(tracksJson));
  auto geo = std::make_shared<const std::string>(std::move(geoJson));
  const std::lock_guard lock(mutex_);
  tracks_ = std::move(tracks);
  geo_ = std::move(geo);
}

void TFusionSnapshots::SetStations(std::vector<TStationView> stations, const TSiteFrame &frame,
                                   std::optional<std::array<double, 4>> mapImageM) {
  const std::lock_guard lock(mutex_);
  stations_ = std::move(stations);
  frame_ = frame;
  mapImageM_ = mapImageM;
}

void TFusionSnapshots::SetCounters(const TServiceCounters &counters) {
  const std::lock_guard lock(mutex_);
  counters_ = counters;
}

std::shared_ptr<const std::string> TFusionSnapshots::TracksJson() const {
  const std::lock_guard lock(mutex_);
  return tracks_;
}

std::shared_ptr<const std::string> TFusionSnapshots::GeoJson() const {
  const std::lock_guard lock(mutex_);
  return geo_;
}

// Built under the lock from the stored copies with the caller's time, so the bearings' ages are
// computed at the moment of the request.
std::string TFusionSnapshots::StationsJson(double nowUnixS, std::optional<bool> mqttConnected) const {
  const std::lock_guard lock(mutex_);
  return fusion_service::StationsJson(stations_, TFrameView{&frame_, mapImageM_}, nowUnixS, mqttConnected);
}

TServiceCounters TFusionSnapshots::Counters() const {
  const std::lock_guard lock(mutex_);
  return counters_;
}

// An --origin may make the frame geographic from the start, so the map image can be placed at
// once. Otherwise Place calls UpdateMapImage once a first site has fixed the frame kind.
TFusionDesk::TFusionDesk(TDeskConfig config, std::function<void(const std::string &)> report)
    : config_(config), report_(std::move(report)), engine_(config_.engine), frame_(config_.origin) {
  if (frame_.Geographic()) {
    UpdateMapImage();
  }
}

// Station numbers index stations_ directly. An unknown number gives null, and each handler below
// then does nothing.
TFusionDesk::TStation *TFusionDesk::Find(std::uint32_t station) {
  return station < stations_.size() ? &stations_[station] : nullptr;
}

// Resizing to station + 1 creates default slots for any skipped numbers. For example,
// AddStation(3) on an empty list makes four slots, and slots 0 to 2 keep an empty id and stay
// unplaced.
void TFusionDesk::AddStation(std::uint32_t station, const std::string &id) {
  if (station >= stations_.size()) {
    stations_.resize(station + 1);
  }
  TStation &s = stations_[station];
  s.view.id = id;
  SetProblem(s, "no site received yet (ormelin/" + id + "/site)");
  stationsDirty_ = true;
}

// A line is reported only when it is non-empty and differs from the last one told, so the same
// refusal arriving twice gives one line. The start-up text returns before reported is updated, so
// any later problem is still told.
void TFusionDesk::SetProblem(TStation &s, std::string problem) {
  s.view.problem = std::move(problem);
  stationsDirty_ = true;
  // The start-up state of every station is told in the line that places it, not on its own.
  if (s.view.problem.rfind("no site received yet", 0) == 0) {
    return;
  }
  if (!s.view.problem.empty() && s.view.problem != s.reported && report_) {
    report_("station " + s.view.id + ": " + s.view.problem);
  }
  s.reported = s.view.problem;
}

// Runs at most once, because mapImageTold_ is set before the range check. An extent that is out of
// range is therefore told once and never retried. The function waits for both an extent and a
// known frame kind.
void TFusionDesk::UpdateMapImage() {
  if (!config_.mapExtent || frame_.Kind() == EFrameKind::kUnknown || mapImageTold_) {
    return;
  }
  mapImageTold_ = true;
  // The extent is W,S,E,N. In a geographic frame the corners are converted to east/north metres at
  // height 0, giving {swEast, swNorth, neEast, neNorth}. In an east/north/up frame the numbers are
  // taken as metres.
  const auto &[w, s, e, n] = *config_.mapExtent;
  if (frame_.Geographic()) {
    if (w < -180.0 || e > 180.0 || s < -90.0 || n > 90.0) {
      if (report_) {
        report_("the sites are given as lat/lon, but --map-extent is not longitudes and latitudes: the map image "
                "is not shown");
      }
      return;
    }
    const fusion::TVec3 sw = frame_.ToEnu(geo::TGeodetic{s, w, 0.0});
    const fusion::TVec3 ne = frame_.ToEnu(geo::TGeodetic{n, e, 0.0});
    mapImageM_ = std::array<double, 4>{sw[0], sw[1], ne[0], ne[1]};
  } else {
    mapImageM_ = std::array<double, 4>{w, s, e, n};
  }
  // Every published view carries the map image, so all three are marked dirty.
  geoDirty_ = tracksDirty_ = stationsDirty_ = true;
}

// Removing the station drops its history in the engine. Resetting lastSoundS lets the next bearing
// pass the repeat check in AddBearing.
void TFusionDesk::Unplace(TStation &s) {
  if (s.view.placed) {
    engine_.RemoveStation(s.view.id);
    s.view.placed = false;
    s.lastSoundS = -std::numeric_limits<double>::infinity(); // the engine forgot its bearings
    --counters_.stationsPlaced;
    geoDirty_ = true;
  }
}

// Needs s->site to be set. frame_.Place may fix the frame kind with this first site, which is why
// the frame line and the map image come before the heading and engine steps.
void TFusionDesk::Place(TStation &s) {
  const geo::TSite &site = *s.site;
  fusion::TVec3 place{};
  const EFrameKind before = frame_.Kind();
  const TSiteFrame::EPlace placed = frame_.Place(site, place);
  if (placed == TSiteFrame::EPlace::kOtherKind) {
    Unplace(s);
    SetProblem(s, std::string("its site is given as ") + (site.geographic ? "lat/lon" : "east/north/up") +
                      ", but the frame is " + (frame_.Geographic() ? "lat/lon" : "east/north/up") +
                      " (set by the first site): the station is ignored");
    return;
  }
  // The frame is told only by the call that fixed it, that is, when the kind was unknown before.
  if (report_ && before == EFrameKind::kUnknown) {
    if (placed == TSiteFrame::EPlace::kPlacedNewOrigin) {
      std::ostringstream line;
      line.precision(9);
      line << "frame: lat/lon sites, origin at the first one (" << s.view.id << "): " << site.geodetic.latDeg << ", "
           << site.geodetic.lonDeg << " (give --origin LAT,LON to fix it)";
      report_(line.str());
    } else {
      report_("frame: east/north/up sites, in metres as given");
    }
  }
  UpdateMapImage();
  if (!site.HeadingKnown()) {
    Unplace(s);
    SetProblem(s, "its site has no heading: its bearings cannot be turned into geographic ones and are ignored");
    return;
  }
  // An already placed station at the same place skips the engine call, the "station at" line and
  // the republishing.
  const bool moved = !s.view.placed || s.view.place != place;
  if (!moved) {
    return;
  }
  if (!engine_.SetStation(s.view.id, place)) {
    Unplace(s);
    SetProblem(s, "not placed: " + engine_.LastRefusal());
    return;
  }
  // stationsPlaced counts transitions only, so it matches the decrement in Unplace.
  if (!s.view.placed) {
    ++counters_.stationsPlaced;
  }
  s.view.placed = true;
  s.view.place = place;
  if (frame_.Geographic()) {
    const geo::TGeodetic g = frame_.ToGeodetic(place);
    s.view.latDeg = g.latDeg;
    s.view.lonDeg = g.lonDeg;
  }
  // Both are cleared, so if the same problem comes back later it is told again.
  s.view.problem.clear();
  s.reported.clear();
  geoDirty_ = stationsDirty_ = true;
  if (report_) {
    report_("station " + s.view.id + " at " + Metres(place));
  }
}

void TFusionDesk::SetSite(std::uint32_t station, const geo::TSite &site) {
  TStation *s = Find(station);
  if (s == nullptr) {
    return;
  }
  // The site and its JSON are stored before placing, so the station view shows the site even when
  // Place refuses it.
  s->site = site;
  s->view.siteJson = geo::SiteJson(site);
  stationsDirty_ = true;
  Place(*s);
}

void TFusionDesk::SiteGone(std::uint32_t station) {
  TStation *s = Find(station);
  if (s == nullptr) {
    return;
  }
  s->site.reset();
  s->view.siteJson.clear();
  Unplace(*s);
  SetProblem(*s, "its site was withdrawn (empty retained site message): the station is ignored");
}

void TFusionDesk::SiteRefused(std::uint32_t station, const std::string &why) {
  TStation *s = Find(station);
  if (s == nullptr) {
    return;
  }
  s->site.reset();
  s->view.siteJson.clear();
  Unplace(*s);
  SetProblem(*s, "its site message is unusable (" + why + "): the station is ignored");
}

void TFusionDesk::AddBearing(std::uint32_t station, const TBearingMessage &message, double nowUnixS) {
  TStation *s = Find(station);
  if (s == nullptr) {
    return;
  }
  TStationView &v = s->view;
  // Every message for a known station is counted and shown as the latest bearing, including those
  // ignored below.
  ++v.bearingsReceived;
  v.haveBearing = true;
  v.last = message;
  stationsDirty_ = true;
  if (!v.placed) {
    // An unplaced station's bearing is charged to the first matching cause: a frame mismatch, then
    // a missing heading, otherwise no site.
    if (s->site && frame_.Kind() != EFrameKind::kUnknown &&
        s->site->geographic != (frame_.Kind() == EFrameKind::kGeographic)) {
      ++counters_.ignoredOtherFrame;
    } else if (s->site && !s->site->HeadingKnown()) {
      ++counters_.ignoredNoHeading;
    } else {
      ++counters_.ignoredNoSite;
    }
    return;
  }
  if (!std::isfinite(message.bearingDeg)) {
    ++counters_.ignoredNoHeading;
    SetProblem(*s, "its hub sends bearings without a direction (null): the array's heading is not known there");
    return;
  }
  // For example, with maxClockOffsetS 10, a stamp 25 s behind now is counted and named "stamped
  // -25 s". The prefix test keeps a drifting offset from rewriting the problem on every message.
  if (std::abs(message.tUnixS - nowUnixS) > config_.maxClockOffsetS) {
    ++counters_.ignoredClock;
    std::ostringstream line;
    line.setf(std::ios::fixed);
    line.precision(0);
    line << "its bearings are stamped " << message.tUnixS - nowUnixS
         << " s from this machine's clock: they are ignored until the clocks agree (NTP)";
    if (v.problem.rfind("its bearings are stamped", 0) != 0) {
      SetProblem(*s, line.str());
    }
    return;
  }
  // Equal stamps are dropped. A NaN time passes the clock test, because comparisons with NaN are
  // false, and also ends up here.
  if (!(message.tUnixS > s->lastSoundS)) {
    // A station works its sound off in batches of blocks, and two results of one batch reach the hub together
    // and carry one time (and, the direction being averaged per batch, one direction): the first stands. Quiet,
    // as it happens several times a second; counted.
    ++counters_.ignoredRepeated;
    return;
  }
  fusion::TBearing b;
  b.tSound = message.tUnixS;
  b.bearingDeg = message.bearingDeg;
  b.elevationDeg = message.elevationDeg;
  // A null spread arrives as a non-finite value and becomes 5°.
  b.spreadDeg = std::isfinite(message.spreadDeg) ? message.spreadDeg : kDefaultSpreadDeg;
  b.alert = message.alert;
  if (!engine_.AddBearing(v.id, b)) {
    ++counters_.ignoredRefused;
    if (v.problem.rfind("bearing refused", 0) != 0) {
      SetProblem(*s, "bearing refused by the fusion: " + engine_.LastRefusal());
    }
    return;
  }
  // lastSoundS moves only after the engine accepts the bearing, so a refused bearing does not
  // block later ones.
  s->lastSoundS = message.tUnixS;
  if (!v.problem.empty()) {
    v.problem.clear(); // a bearing went through: what went wrong before is over
    s->reported.clear();
  }
  // Low-alert bearings still went to the engine, which records their time but keeps no sample, so
  // they are counted here as ignored rather than used.
  if (message.alert < config_.engine.minAlert) {
    ++counters_.ignoredLowAlert;
    return;
  }
  ++counters_.bearingsUsed;
  ++v.bearingsUsed;
  // For example, a stamp of 100 at now 100.5, with maxLagS 2 and fixIntervalS 0.5, keeps Busy true
  // until 102.5. Taking the min stops a stamp ahead of now from stretching this time.
  pendingUntilS_ = std::max(pendingUntilS_,
                            std::min(message.tUnixS, nowUnixS) + config_.engine.maxLagS + config_.engine.fixIntervalS);
}

bool TFusionDesk::Stale(double nowUnixS) const {
  // For example, with fixIntervalS 0.5 and the last tick at 10, now 11.1 is stale. Before the
  // first Tick it is always stale.
  return lastTickS_ < 0.0 || nowUnixS - lastTickS_ > 2.0 * config_.engine.fixIntervalS;
}

void TFusionDesk::Tick(double nowUnixS, std::vector<std::string> &messages) {
  lastTickS_ = nowUnixS;
  const std::vector<fusion::TTrackChange> changes = engine_.Advance(nowUnixS);
  const std::vector<fusion::TTrack> &tracks = engine_.Tracks();
  // One message per track and tick, with its state after the tick: several fixes may have been made at once.
  std::vector<std::uint64_t> done;
  // Changes can name one track several times, and done keeps one message per track. A change whose
  // track is no longer in the list gets no message.
  for (const fusion::TTrackChange &c : changes) {
    if (std::find(done.begin(), done.end(), c.id) != done.end()) {
      continue;
    }
    done.push_back(c.id);
    const auto t = std::find_if(tracks.begin(), tracks.end(), [&c](const fusion::TTrack &x) { return x.id == c.id; });
    if (t != tracks.end()) {
      // Stamped with the time the drone was at the reported place (when the sound left it), not the time sent:
      // the place lags the clock by the sound's travel and the fix's wait for every station's bearing.
      messages.push_back(TrackMessageJson(*t, frame_, t->tLast));
    }
  }
  // The outlets get every track, the ids changed in this tick, and a station list rebuilt each
  // tick. Height and heading are filled only while a site is held.
  if (config_.outlets != nullptr) {
    config_.outlets->OnTracks(tracks, done, frame_, nowUnixS);
    c2Stations_.clear();
    for (const TStation &s : stations_) {
      TC2Station c;
      c.id = s.view.id;
      c.geographic = s.view.placed && frame_.Geographic();
      c.latDeg = s.view.latDeg;
      c.lonDeg = s.view.lonDeg;
      if (s.site) {
        c.heightM = s.site->geographic ? s.site->geodetic.heightM : s.site->enu[2];
        c.headingDeg = s.site->headingDeg;
      }
      c.haveBearing = s.view.haveBearing;
      c.bearingUnixS = s.view.last.tUnixS;
      c.bearingDeg = s.view.last.bearingDeg;
      c.elevationDeg = s.view.last.elevationDeg;
      c.alert = s.view.last.alert;
      c2Stations_.push_back(std::move(c));
    }
    config_.outlets->OnStations(c2Stations_, nowUnixS);
  }
  // A change in the track count with no listed change, such as a pruned ended track, also triggers
  // a rebuild.
  if (!changes.empty() || tracks.size() != listedTracks_) {
    tracksDirty_ = true;
    listedTracks_ = tracks.size();
  }
}

bool TFusionDesk::Busy(double nowUnixS) const {
  const std::vector<fusion::TTrack> &tracks = engine_.Tracks();
  // The engine keeps active tracks ahead of ended ones (EndAndPrune sorts them), so the first
  // track alone tells whether any is active.
  return (!tracks.empty() && tracks.front().active) || nowUnixS < pendingUntilS_;
}

// The desk's own counts are merged with the engine's, and the active and ground counts are
// recounted from the list on each call.
TServiceCounters TFusionDesk::Counters() const {
  TServiceCounters c = counters_;
  c.stationsKnown = stations_.size();
  const fusion::TFusionCounters &e = engine_.Counters();
  c.fixes = e.fixes;
  c.tracksStarted = e.tracksStarted;
  c.tracksEnded = e.tracksEnded;
  c.tracksActive = 0;
  c.groundTracksActive = 0;
  for (const fusion::TTrack &t : engine_.Tracks()) {
    c.tracksActive += t.active ? 1 : 0;
    c.groundTracksActive += t.active && t.ground ? 1 : 0;
  }
  return c;
}

void TFusionDesk::Publish(TFusionSnapshots &snapshots, double nowUnixS) {
  const TFrameView view{&frame_, mapImageM_};
  // The geo text gets only the placed stations. The counters are handed over on every call,
  // whatever is dirty.
  if (tracksDirty_ || geoDirty_) {
    std::vector<TStationView> placed;
    for (const TStation &s : stations_) {
      if (s.view.placed) {
        placed.push_back(s.view);
      }
    }
    pointTexts_.Keep(engine_.Tracks());
    snapshots.SetTracks(TracksJson(engine_.Tracks(), view, nowUnixS, &pointTexts_),
                        TracksGeoJson(engine_.Tracks(), placed, view, &pointTexts_));
    tracksDirty_ = geoDirty_ = false;
  }
  if (stationsDirty_) {
    std::vector<TStationView> all;
    all.reserve(stations_.size());
    for (const TStation &s : stations_) {
      all.push_back(s.view);
    }
    snapshots.SetStations(std::move(all), frame_, mapImageM_);
    stationsDirty_ = false;
  }
  snapshots.SetCounters(Counters());
}

} // namespace fusion_service
