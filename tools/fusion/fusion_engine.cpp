#include "tools/fusion/fusion_engine.h"

#include "tools/fusion/angles.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace fusion {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// 99.9 % quantile of chi-square with 2 degrees of freedom (-2 ln 0.001): a crossing this far from a track's
// prediction is another drone.
constexpr double kChi2Two999 = 13.815510557964274;
// 95 % half-width of a Gaussian in sigmas.
constexpr double kZ95 = 1.959963984540054;

// Upper 99 % quantile of chi-square with k degrees of freedom (Wilson-Hilferty; within 1 % from k = 1).
double Chi2Quantile99(int k) {
  if (k <= 0) {
    return kInf;
  }
  const double h = 2.0 / (9.0 * k);
  return k * std::pow(1.0 - h + 2.326347874 * std::sqrt(h), 3.0);
}

std::string Num(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", v);
  return text;
}

bool Finite(const TVec3 &v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

TVec3 PositionOf(const TTrackFilter::TState &x) { return {x.v[0], x.v[1], x.v[2]}; }

// Whether a station's bearing passes within gate2 (chi-square, 1 dof) of a point with covariance `cov` (m^2):
// the point's uncertainty seen from the station adds to the bearing's spread.
bool BearingFits(const TVec3 &station, const TBearingSample &s, const TVec3 &pos, const TMat3 &cov, double gate2) {
  TTrackFilter::TState x;
  TTrackFilter::TCov p;
  for (std::size_t i = 0; i < 3; ++i) {
    x.v[i] = pos[i];
    for (std::size_t j = 0; j < 3; ++j) {
      p(i, j) = cov(i, j);
    }
  }
  double nu = 0.0;
  double var = 0.0;
  return TTrackFilter::BearingInnovation(x, p, station, s.bearingDeg, s.spreadDeg, nu, var) && nu * nu <= gate2 * var;
}

// Squared Mahalanobis distance of two horizontal positions with the sum of their covariances.
double HorizontalDistance2(const TVec3 &a, const TMat3 &ca, const TVec3 &b, const TMat3 &cb) {
  TMat<2, 2> c;
  for (std::size_t i = 0; i < 2; ++i) {
    for (std::size_t j = 0; j < 2; ++j) {
      c(i, j) = ca(i, j) + cb(i, j);
    }
  }
  TMat<2, 2> l;
  if (!Cholesky(c, l)) {
    return kInf;
  }
  TMat<2, 1> d;
  d.v = {a[0] - b[0], a[1] - b[1]};
  const TMat<2, 1> w = CholeskySolve(l, d);
  return d.v[0] * w.v[0] + d.v[1] * w.v[1];
}

TMat3 PositionBlock(const TTrackFilter::TCov &p) {
  TMat3 c;
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      c(i, j) = p(i, j);
    }
  }
  return c;
}

} // namespace

bool GroundKind(bool first, bool wasGround, bool measured, double heightM, double thresholdM, double hysteresisM) {
  if (!measured || !std::isfinite(heightM)) {
    return first ? false : wasGround; // nothing new to tell by
  }
  if (first) {
    return heightM < thresholdM;
  }
  return wasGround ? heightM <= thresholdM + 0.5 * hysteresisM : heightM < thresholdM - 0.5 * hysteresisM;
}

std::string CheckConfig(const TFusionConfig &c) {
  const auto positive = [](double v) { return std::isfinite(v) && v > 0.0; };
  if (!positive(c.speedOfSound)) {
    return "speed of sound must be a positive number of m/s, not " + Num(c.speedOfSound);
  }
  if (!positive(c.fixIntervalS) || c.fixIntervalS < 0.01) {
    return "fix interval must be at least 0.01 s, not " + Num(c.fixIntervalS);
  }
  if (!std::isfinite(c.maxLagS) || c.maxLagS < 0.0) {
    return "maximum lag must be zero or more seconds, not " + Num(c.maxLagS);
  }
  if (!positive(c.maxRangeM)) {
    return "maximum range must be a positive number of metres, not " + Num(c.maxRangeM);
  }
  if (!positive(c.minSpreadDeg) || c.minSpreadDeg >= 90.0) {
    return "minimum spread must be between 0 and 90 degrees, not " + Num(c.minSpreadDeg);
  }
  if (!positive(c.trackEndS) || !std::isfinite(c.keepEndedS) || c.keepEndedS < 0.0) {
    return "track end and keep times must be positive seconds";
  }
  if (!positive(c.accelSigma) || !positive(c.initialSpeedSigma)) {
    return "acceleration and initial speed sigmas must be positive";
  }
  if (c.maxPoints < 1 || c.maxSamples < 2 || c.confirmFixes < 1 || c.maxStations < 1 || c.maxActiveTracks < 1 ||
      c.maxTracks < c.maxActiveTracks) {
    return "point, sample, confirmation, station and track limits must be at least 1 (samples 2), and maxTracks "
           "at least maxActiveTracks";
  }
  if (!positive(c.maxAheadS)) {
    return "maximum time ahead must be a positive number of seconds, not " + Num(c.maxAheadS);
  }
  if (!positive(c.strayJumpDeg)) {
    return "stray jump must be a positive number of degrees, not " + Num(c.strayJumpDeg);
  }
  if (!positive(c.gapS) || !std::isfinite(c.holdS) || c.holdS < 0.0) {
    return "gap must be positive and hold zero or more seconds";
  }
  if (!std::isfinite(c.groundHeightM) || std::abs(c.groundHeightM) > 1000.0 || !std::isfinite(c.groundHysteresisM) ||
      c.groundHysteresisM < 0.0 || c.groundHysteresisM > 1000.0) {
    return "ground height must be a number of metres within +-1000 and its hysteresis 0 .. 1000 m";
  }
  if (!positive(c.minCrossingDeg) || c.minCrossingDeg >= 90.0 || !positive(c.gateSigma)) {
    return "minimum crossing must be between 0 and 90 degrees and the gate positive";
  }
  const double needS = c.maxLagS + c.maxRangeM / c.speedOfSound + c.fixIntervalS;
  if (!positive(c.historyS) || c.historyS < needS) {
    return "bearing history of " + Num(c.historyS) + " s is shorter than the maximum lag plus the sound's travel " +
           "over the maximum range (" + Num(needS) + " s)";
  }
  return {};
}

TFusionEngine::TFusionEngine(TFusionConfig config) : configProblem_(CheckConfig(config)) {
  config_ = configProblem_.empty() ? config : TFusionConfig{};
  triangulateOptions_.maxRangeM = config_.maxRangeM;
  triangulateOptions_.minSpreadDeg = config_.minSpreadDeg;
  triangulateOptions_.minCrossingDeg = config_.minCrossingDeg;
}

bool TFusionEngine::Refuse(std::string why) {
  lastRefusal_ = std::move(why);
  return false;
}

std::size_t TFusionEngine::FindStation(const std::string &id) const {
  const auto it = std::lower_bound(stations_.begin(), stations_.end(), id,
                                   [](const TStation &s, const std::string &key) { return s.id < key; });
  return it != stations_.end() && it->id == id ? static_cast<std::size_t>(it - stations_.begin()) : stations_.size();
}

bool TFusionEngine::SetStation(const std::string &id, const TVec3 &place) {
  if (id.empty()) {
    return Refuse("station id is empty");
  }
  if (!Finite(place)) {
    return Refuse("station " + id + ": place is not finite");
  }
  const std::size_t i = FindStation(id);
  if (i < stations_.size()) {
    TStation &s = stations_[i];
    if (s.place != place) {
      // Bearings heard from the old place would cross at the wrong points.
      s.place = place;
      s.history.Clear();
      s.heardUntil = -kInf;
    }
    return true;
  }
  if (stations_.size() >= config_.maxStations) {
    return Refuse("station " + id + ": already " + std::to_string(stations_.size()) + " stations, the most kept");
  }
  TStation s{id, place,
             TBearingHistory(config_.maxSamples, config_.historyS, config_.holdS, config_.gapS, config_.strayJumpDeg),
             -kInf};
  const auto it = std::lower_bound(stations_.begin(), stations_.end(), id,
                                   [](const TStation &x, const std::string &key) { return x.id < key; });
  stations_.insert(it, std::move(s));
  return true;
}

bool TFusionEngine::RemoveStation(const std::string &id) {
  const std::size_t i = FindStation(id);
  if (i == stations_.size()) {
    return Refuse("remove: unknown station " + id);
  }
  stations_.erase(stations_.begin() + static_cast<std::ptrdiff_t>(i));
  return true;
}

bool TFusionEngine::AddBearing(const std::string &station, const TBearing &b) {
  ++counters_.bearingsReceived;
  const std::size_t i = FindStation(station);
  const auto refused = [&](std::string why) {
    ++counters_.bearingsRefused;
    return Refuse("bearing from " + station + ": " + std::move(why));
  };
  if (i == stations_.size()) {
    return refused("unknown station");
  }
  if (!std::isfinite(b.tSound)) {
    return refused("time is not finite");
  }
  if (!std::isfinite(b.bearingDeg)) {
    return refused("bearing is not finite");
  }
  if (!std::isnan(b.elevationDeg) && !(std::fabs(b.elevationDeg) <= 90.0)) {
    return refused("elevation " + Num(b.elevationDeg) + " is outside [-90, 90] degrees");
  }
  if (!std::isfinite(b.spreadDeg) || b.spreadDeg < 0.0 || b.spreadDeg >= 180.0) {
    return refused("spread " + Num(b.spreadDeg) + " is outside [0, 180) degrees");
  }
  if (std::isfinite(latestNow_) && b.tSound > latestNow_ + config_.maxAheadS) {
    // A clock running ahead would otherwise lock the station out until real time catches up with it.
    return refused("time " + Num(b.tSound) + " is more than " + Num(config_.maxAheadS) + " s ahead of now (" +
                   Num(latestNow_) + ")");
  }
  TStation &s = stations_[i];
  if (!(b.tSound > s.heardUntil)) {
    return refused("time " + Num(b.tSound) + " is not after the previous bearing's " + Num(s.heardUntil));
  }
  s.heardUntil = b.tSound;
  if (b.alert < config_.minAlert) {
    ++counters_.bearingsIgnored;
    return true;
  }
  TBearingSample sample;
  sample.tSound = b.tSound;
  sample.bearingDeg = WrapDeg360(b.bearingDeg);
  sample.elevationDeg = b.elevationDeg;
  sample.spreadDeg = std::max(b.spreadDeg, config_.minSpreadDeg);
  s.history.Push(sample); // after heardUntil, so after every kept sample
  ++counters_.bearingsUsed;
  return true;
}

double TFusionEngine::NextFixTime() const {
  return gridSet_ ? static_cast<double>(nextFix_) * config_.fixIntervalS : kNaN;
}

double TFusionEngine::HearingTime(double t, const TVec3 &pos, const TStation &s) const {
  return config_.travelTime ? t + Distance(pos, s.place) / config_.speedOfSound : t;
}

TRay TFusionEngine::RayOf(const TObservation &o) const {
  TRay ray;
  ray.place = stations_[o.station].place;
  ray.bearingDeg = o.sample.bearingDeg;
  ray.elevationDeg = o.sample.elevationDeg;
  ray.spreadDeg = o.sample.spreadDeg;
  return ray;
}

bool TFusionEngine::Locate(double t, TVec3 guess, std::vector<TObservation> &observations, TTriangulation &fix) const {
  std::vector<TRay> rays;
  std::vector<TObservation> taken;
  // The sound of emission t reached each station at t + range / c: a better position moves each hearing time,
  // which moves the bearing taken. Two or three rounds settle to well under a millisecond.
  const int rounds = config_.travelTime ? 3 : 1;
  for (;;) {
    fix = TTriangulation{};
    TVec3 x = guess;
    for (int round = 0; round < rounds; ++round) {
      rays.clear();
      taken.clear();
      for (const TObservation &o : observations) {
        const TStation &s = stations_[o.station];
        const std::optional<TBearingSample> sample = s.history.At(HearingTime(t, x, s));
        if (sample) {
          taken.push_back({o.station, *sample});
          rays.push_back(RayOf(taken.back()));
        }
      }
      fix = Triangulate(rays, triangulateOptions_, &x);
      if (!fix.Ok()) {
        break;
      }
      x = fix.pos;
    }
    observations = taken;
    const bool agree = fix.Ok() && fix.chi2 <= Chi2Quantile99(fix.dof);
    if (taken.size() < 3) {
      // Two stations with elevations check each other's heights; rays passing far above one another are two
      // sounds (or one stray bearing), not a position.
      return agree;
    }
    // With three or more rays one station that does not fit (it hears something else, or a reflection) is
    // dropped, and the rest tried again.
    std::size_t worst = taken.size();
    if (fix.Ok() && !agree) {
      worst = static_cast<std::size_t>(std::max_element(fix.residuals.begin(), fix.residuals.end()) -
                                       fix.residuals.begin());
    } else if (fix.status == ETriangulation::Behind || fix.status == ETriangulation::TooFar) {
      worst = fix.culprit;
    }
    if (worst == taken.size()) {
      return agree;
    }
    observations.erase(observations.begin() + static_cast<std::ptrdiff_t>(worst));
  }
}

std::vector<TFusionEngine::TGroup> TFusionEngine::FindGroups(double t, std::vector<TObservation> freeStations,
                                                             std::vector<TVec3> &expected) const {
  std::vector<TGroup> groups;
  const double gate2 = config_.gateSigma * config_.gateSigma;
  std::vector<TRay> rays;
  std::vector<TObservation> members;
  TTriangulation fix;
  while (freeStations.size() >= 2) {
    TGroup best;
    double bestSpread = kInf;
    for (std::size_t i = 0; i < freeStations.size(); ++i) {
      for (std::size_t j = i + 1; j < freeStations.size(); ++j) {
        // The seeds' bearings are of different emissions (each station heard its own range late), so their
        // crossing is only a first guess: its hearing times give the bearings of one emission.
        rays = {RayOf(freeStations[i]), RayOf(freeStations[j])};
        const TTriangulation seed = Triangulate(rays, triangulateOptions_);
        if (!seed.Ok()) {
          continue;
        }
        if (groups.empty()) {
          expected.push_back(seed.pos); // waited for even while its hearing times are not all in
        }
        members = {freeStations[i], freeStations[j]};
        if (!Locate(t, seed.pos, members, fix)) {
          continue;
        }
        bool more = false;
        for (std::size_t k = 0; k < freeStations.size(); ++k) {
          const TStation &s = stations_[freeStations[k].station];
          if (k == i || k == j || HorizontalDistance(s.place, fix.pos) > config_.maxRangeM) {
            continue;
          }
          const std::optional<TBearingSample> sample = s.history.At(HearingTime(t, fix.pos, s));
          if (sample && BearingFits(s.place, *sample, fix.pos, fix.cov, gate2)) {
            members.push_back({freeStations[k].station, *sample});
            more = true;
          }
        }
        if (more) {
          std::vector<TObservation> all = members;
          TTriangulation allFix;
          if (Locate(t, fix.pos, all, allFix) && all.size() > 2) {
            members = std::move(all);
            fix = std::move(allFix);
          } else {
            members.resize(2);
          }
        }
        // Most stations first; among equals the tightest crossing (a ghost crossing of rays from two drones
        // usually lies far off, with a wide ellipse).
        const double spread = fix.cov(0, 0) + fix.cov(1, 1);
        if (members.size() > best.observations.size() ||
            (members.size() == best.observations.size() && spread < bestSpread)) {
          best.observations = members;
          best.fix = fix;
          bestSpread = spread;
        }
      }
    }
    if (best.observations.empty()) {
      break;
    }
    std::erase_if(freeStations, [&](const TObservation &o) {
      return std::any_of(best.observations.begin(), best.observations.end(),
                         [&](const TObservation &b) { return b.station == o.station; });
    });
    groups.push_back(std::move(best));
  }
  return groups;
}

TFusionEngine::TPlan TFusionEngine::Plan(double t, double now) const {
  TPlan plan;
  const std::size_t nTracks = TrackCount();
  const std::size_t nStations = stations_.size();
  std::vector<TTrackFilter::TState> xs(nTracks);
  std::vector<TTrackFilter::TCov> ps(nTracks);
  for (std::size_t i = 0; i < nTracks; ++i) {
    if (TrackAt(i).active) {
      WorkAt(i).filter.PredictTo(t, xs[i], ps[i]);
    }
  }

  // Each active track is offered every station whose bearing at its hearing time passes the gate; each station
  // goes to the track it fits best (a station reports one direction, its strongest). The cost adds ln S to the
  // normalised innovation so that a sharp track wins over a coasting one that merely admits everything.
  struct TCandidate {
    bool tentative; // confirmed tracks choose first
    double cost;
    std::size_t track;
    TObservation observation;
  };
  std::vector<TCandidate> candidates;
  const double gate2 = config_.gateSigma * config_.gateSigma;
  for (std::size_t i = 0; i < nTracks; ++i) {
    if (!TrackAt(i).active) {
      continue;
    }
    const TVec3 pos = PositionOf(xs[i]);
    for (std::size_t s = 0; s < nStations; ++s) {
      const TStation &station = stations_[s];
      if (HorizontalDistance(pos, station.place) > config_.maxRangeM) {
        continue;
      }
      const std::optional<TBearingSample> sample = station.history.At(HearingTime(t, pos, station));
      double nu = 0.0;
      double var = 0.0;
      if (!sample ||
          !TTrackFilter::BearingInnovation(xs[i], ps[i], station.place, sample->bearingDeg, sample->spreadDeg, nu,
                                           var) ||
          nu * nu > gate2 * var) {
        continue;
      }
      candidates.push_back({IsTentative(i), nu * nu / var + std::log(var), i, {s, *sample}});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const TCandidate &a, const TCandidate &b) {
    return a.tentative != b.tentative ? b.tentative : a.cost < b.cost;
  });
  std::vector<bool> taken(nStations, false);
  std::vector<std::vector<TObservation>> byTrack(nTracks);
  for (const TCandidate &c : candidates) {
    if (!taken[c.observation.station]) {
      taken[c.observation.station] = true;
      byTrack[c.track].push_back(c.observation);
    }
  }
  std::vector<std::size_t> updateOf(nTracks, kNewTrack); // index into plan.updates
  for (std::size_t i = 0; i < nTracks; ++i) {
    if (byTrack[i].empty()) {
      continue;
    }
    std::sort(byTrack[i].begin(), byTrack[i].end(),
              [](const TObservation &a, const TObservation &b) { return a.station < b.station; });
    TUpdate u;
    u.track = i;
    if (byTrack[i].size() >= 2) {
      std::vector<TObservation> observations = byTrack[i];
      TTriangulation fix;
      // Each bearing passed the gate on its own; the position they make must pass it too (bearings read at the
      // corrected hearing times can differ from those gated).
      if (Locate(t, PositionOf(xs[i]), observations, fix) &&
          HorizontalDistance2(fix.pos, fix.cov, PositionOf(xs[i]), PositionBlock(ps[i])) < kChi2Two999) {
        u.position = true;
        u.fix = std::move(fix);
        u.observations = std::move(observations);
      }
    }
    if (!u.position) {
      // One station, or crossings refused (the drone on the line between two stations): the bearings one by one.
      u.observations = byTrack[i];
    }
    updateOf[i] = plan.updates.size();
    plan.updates.push_back(std::move(u));
  }

  // Positions whose bearings are due: where active tracks are expected and where new groups cross.
  std::vector<TVec3> expected;
  for (std::size_t i = 0; i < nTracks; ++i) {
    if (TrackAt(i).active) {
      expected.push_back(PositionOf(xs[i]));
    }
  }
  // A station's bearing at t itself seeds the search: where the drone was is not known yet, so neither is when
  // its sound arrived. (Seeding a station that starts to hear only after t with its first bearing would fix far
  // crossings earlier, ghosts among them, at emissions whose near crossings no station had heard yet.)
  std::vector<TObservation> freeStations;
  for (std::size_t s = 0; s < nStations; ++s) {
    if (!taken[s]) {
      if (const std::optional<TBearingSample> sample = stations_[s].history.At(t)) {
        freeStations.push_back({s, *sample});
      }
    }
  }
  // The stations no track took: groups whose bearings meet at one point make new tracks. A crossing at a track
  // that this fix has no position for joins it; one at a track that has its position (stations of one drone
  // that disagree) starts nothing.
  for (TGroup &group : FindGroups(t, std::move(freeStations), expected)) {
    TTriangulation &fix = group.fix;
    std::size_t join = kNewTrack;
    double joinD2 = kChi2Two999;
    bool onTrack = false;
    for (std::size_t i = 0; i < nTracks; ++i) {
      if (!TrackAt(i).active) {
        continue;
      }
      const double d2 = HorizontalDistance2(fix.pos, fix.cov, PositionOf(xs[i]), PositionBlock(ps[i]));
      const bool open = updateOf[i] == kNewTrack || !plan.updates[updateOf[i]].position;
      if (open && d2 < joinD2) {
        join = i;
        joinD2 = d2;
      }
      onTrack = onTrack || d2 < kChi2Two999;
    }
    if (join == kNewTrack && onTrack) {
      continue;
    }
    if (join != kNewTrack) {
      std::vector<TObservation> merged = group.observations;
      if (updateOf[join] != kNewTrack) {
        for (const TObservation &o : plan.updates[updateOf[join]].observations) {
          merged.push_back(o);
        }
      }
      TTriangulation joined;
      if (!Locate(t, PositionOf(xs[join]), merged, joined)) {
        joined = std::move(fix);
        merged = std::move(group.observations);
      }
      if (updateOf[join] == kNewTrack) {
        updateOf[join] = plan.updates.size();
        plan.updates.push_back({});
      }
      TUpdate &u = plan.updates[updateOf[join]];
      u.track = join;
      u.position = true;
      u.fix = std::move(joined);
      u.observations = std::move(merged);
      continue;
    }
    TUpdate u;
    u.track = kNewTrack;
    u.position = true;
    u.fix = std::move(fix);
    u.observations = std::move(group.observations);
    plan.updates.push_back(std::move(u));
  }

  // Ready when every station heard from within the lag has reported up to the latest hearing time any expected
  // position needs from it, and past t by the hold: its bearing at t, which seeds new crossings, is then known.
  plan.complete = true;
  for (const TStation &s : stations_) {
    if (s.heardUntil < now - config_.maxLagS) {
      continue; // silent: not waited for
    }
    double need = t + config_.holdS;
    for (const TVec3 &pos : expected) {
      need = std::max(need, HearingTime(t, pos, s));
    }
    if (s.heardUntil < need) {
      plan.complete = false;
      break;
    }
  }
  return plan;
}

void TFusionEngine::Publish(std::size_t i, double t, const std::vector<TObservation> &observations) {
  TTrack &track = TrackAt(i);
  const TTrackFilter &f = WorkAt(i).filter;
  track.tLast = t;
  track.pos = f.Position();
  track.vel = f.Velocity();
  track.hasUp = f.HasUp();
  const TEllipse e = HorizontalEllipse95(f.Covariance());
  track.ellipseMajorM = e.majorM;
  track.ellipseMinorM = e.minorM;
  track.ellipseAzimuthDeg = e.azimuthDeg;
  track.upSigma95M = track.hasUp ? kZ95 * std::sqrt(f.Covariance()(2, 2)) : kNaN;
  const bool measured = track.hasUp && observations.size() >= 2 &&
                        track.upSigma95M <= std::max(config_.groundHeightM, 1.0);
  track.ground = GroundKind(track.points.empty(), track.ground, measured, track.pos[2], config_.groundHeightM,
                            config_.groundHysteresisM);
  track.stations.clear();
  for (const TObservation &o : observations) {
    track.stations.push_back(stations_[o.station].id);
  }
  std::sort(track.stations.begin(), track.stations.end());
  track.points.push_back({t, track.pos, track.hasUp, track.ground});
  while (track.points.size() > config_.maxPoints) {
    track.points.pop_front();
  }
}

bool TFusionEngine::Confirming(const TUpdate &u) {
  // Bearings held beyond the ends of a station's data repeat what the fixes beside them had: a burst of a few
  // samples would otherwise make several fixes of one sound.
  return u.position && std::none_of(u.observations.begin(), u.observations.end(),
                                    [](const TObservation &o) { return o.sample.held; });
}

void TFusionEngine::Apply(double t, const TPlan &plan, std::vector<TTrackChange> &changes) {
  for (const TUpdate &u : plan.updates) {
    if (u.track == kNewTrack) {
      const auto active = std::count_if(tracks_.begin(), tracks_.end(), [](const TTrack &x) { return x.active; });
      if (static_cast<std::size_t>(active) + tentative_.size() >= config_.maxActiveTracks) {
        continue;
      }
      TTentative fresh{TTrack{}, TTrackWork{TTrackFilter(config_.accelSigma), t, Confirming(u) ? 1u : 0u}};
      fresh.track.active = true;
      fresh.track.tFirst = t;
      fresh.work.filter.Start(t, u.fix.pos, u.fix.cov, u.fix.hasUp, config_.initialSpeedSigma);
      tentative_.push_back(std::move(fresh));
      Publish(TrackCount() - 1, t, u.observations);
      ++counters_.positionUpdates;
      continue;
    }
    TTrackWork &work = WorkAt(u.track);
    work.filter.Predict(t);
    std::size_t applied = 0;
    if (u.position) {
      if (work.filter.UpdatePosition(u.fix.pos, u.fix.cov, u.fix.hasUp)) {
        applied = u.observations.size();
        work.positions += Confirming(u) ? 1 : 0;
        ++counters_.positionUpdates;
      }
    } else {
      for (const TObservation &o : u.observations) {
        if (work.filter.UpdateBearing(stations_[o.station].place, o.sample.bearingDeg, o.sample.spreadDeg)) {
          ++applied;
          ++counters_.bearingUpdates;
        }
      }
    }
    if (applied == 0) {
      continue;
    }
    if (applied >= 2) {
      work.tLastMulti = t;
    }
    Publish(u.track, t, u.observations);
    if (!IsTentative(u.track)) {
      changes.push_back({tracks_[u.track].id, TTrackChange::Updated});
    }
  }
  ConfirmOrDrop(t, changes);
}

void TFusionEngine::ConfirmOrDrop(double t, std::vector<TTrackChange> &changes) {
  // A crossing made by one stray bearing (a reflection, a second sound) seldom repeats at the next fixes: a
  // track is listed once confirmFixes positions have come without two fixes missed in a row.
  std::size_t keep = 0;
  for (std::size_t k = 0; k < tentative_.size(); ++k) {
    TTentative &c = tentative_[k];
    if (c.work.positions >= config_.confirmFixes) {
      c.track.id = nextId_++;
      tracks_.push_back(std::move(c.track));
      work_.push_back(c.work);
      ++counters_.tracksStarted;
      changes.push_back({tracks_.back().id, TTrackChange::Started});
    } else if (t - c.work.tLastMulti > 1.5 * config_.fixIntervalS) {
      ++counters_.tentativeDropped;
    } else {
      if (keep != k) {
        tentative_[keep] = std::move(c);
      }
      ++keep;
    }
  }
  tentative_.erase(tentative_.begin() + static_cast<std::ptrdiff_t>(keep), tentative_.end());
}

void TFusionEngine::EndAndPrune(double t, std::vector<TTrackChange> &changes) {
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    // Only one station hearing does not keep a track: along its ray the position is not observed.
    if (tracks_[i].active && t - work_[i].tLastMulti > config_.trackEndS) {
      tracks_[i].active = false;
      ++counters_.tracksEnded;
      changes.push_back({tracks_[i].id, TTrackChange::Ended});
    }
  }
  std::size_t ended = 0;
  for (const TTrack &track : tracks_) {
    ended += track.active ? 0 : 1;
  }
  const std::size_t excess = tracks_.size() > config_.maxTracks ? tracks_.size() - config_.maxTracks : 0;
  // Ended tracks leave the list after keepEndedS, and the oldest ones early when the list is full.
  double cutoff = t - config_.keepEndedS;
  if (excess > 0 && ended > 0) {
    std::vector<double> lasts;
    for (const TTrack &track : tracks_) {
      if (!track.active) {
        lasts.push_back(track.tLast);
      }
    }
    std::sort(lasts.begin(), lasts.end());
    cutoff = std::max(cutoff, std::nextafter(lasts[std::min(excess, lasts.size()) - 1], kInf));
  }
  std::size_t keep = 0;
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    if (tracks_[i].active || tracks_[i].tLast >= cutoff) {
      if (keep != i) {
        tracks_[keep] = std::move(tracks_[i]);
        work_[keep] = work_[i];
      }
      ++keep;
    }
  }
  if (keep != tracks_.size()) {
    tracks_.resize(keep);
    work_.resize(keep);
  }
  // A track that ended moves behind the active ones; a new one may have been appended behind ended ones.
  const auto before = [](const TTrack &a, const TTrack &b) { return a.active != b.active ? a.active : a.id < b.id; };
  if (!std::is_sorted(tracks_.begin(), tracks_.end(), before)) {
    SortTracks();
  }
}

void TFusionEngine::SortTracks() {
  std::vector<std::size_t> order(tracks_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
    return tracks_[a].active != tracks_[b].active ? tracks_[a].active : tracks_[a].id < tracks_[b].id;
  });
  std::vector<TTrack> tracks;
  std::vector<TTrackWork> work;
  tracks.reserve(order.size());
  work.reserve(order.size());
  for (const std::size_t i : order) {
    tracks.push_back(std::move(tracks_[i]));
    work.push_back(work_[i]);
  }
  tracks_ = std::move(tracks);
  work_ = std::move(work);
}

std::vector<TTrackChange> TFusionEngine::Advance(double now) {
  std::vector<TTrackChange> changes;
  if (!std::isfinite(now)) {
    Refuse("advance: time is not finite");
    return changes;
  }
  latestNow_ = std::max(latestNow_, now);
  const double dt = config_.fixIntervalS;
  const auto earliestSample = [this](double from) {
    double earliest = kInf;
    for (const TStation &s : stations_) {
      const double first = s.history.FirstTimeAtOrAfter(from);
      if (std::isfinite(first)) {
        earliest = std::min(earliest, first);
      }
    }
    return earliest;
  };
  // New crossings are seeded by bearings at the emission time itself, so no emission before a station's first
  // bearing (less the hold) can start a track.
  if (!gridSet_) {
    // From the oldest bearing kept, so that bearings added before the first call are fixed too.
    const double start = std::min(now - config_.maxLagS, earliestSample(-kInf) - config_.holdS);
    nextFix_ = static_cast<std::int64_t>(std::ceil(start / dt));
    gridSet_ = true;
  }
  for (;;) {
    const bool anyActive =
        !tentative_.empty() || std::any_of(tracks_.begin(), tracks_.end(), [](const TTrack &x) { return x.active; });
    if (!anyActive) {
      // No track to carry: jump over emission times no kept bearing can serve (after a long silence this would
      // otherwise be one empty fix per interval).
      const double earliest = earliestSample(static_cast<double>(nextFix_) * dt - config_.holdS);
      const double target = std::isfinite(earliest) ? earliest - config_.holdS : now - config_.maxLagS;
      nextFix_ = std::max(nextFix_, static_cast<std::int64_t>(std::floor(target / dt)));
    }
    const double t = static_cast<double>(nextFix_) * dt;
    const bool late = now >= t + config_.maxLagS;
    if (!late && t > now) {
      break;
    }
    const TPlan plan = Plan(t, now);
    if (!late && !plan.complete) {
      break;
    }
    Apply(t, plan, changes);
    EndAndPrune(t, changes);
    ++counters_.fixes;
    ++nextFix_;
  }
  return changes;
}

} // namespace fusion
