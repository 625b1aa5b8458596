#pragma once
// Synthetic stations hearing drones with known truth, for the fusion engine's tests: each station reports at its
// own regular times; a report at tSound carries the bearing and elevation of where the drone was when the sound
// left it (tEmit + range(tEmit) / c = tSound), plus Gaussian noise of the station's spread. The reports of all
// stations are then fed to the engine in time order, with Advance called as a live service would.

#include "tools/fusion/angles.h"
#include "tools/fusion/fusion_engine.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace fusion_test {

using fusion::TVec3;
using TTruth = std::function<TVec3(double)>;

// A drone circling at 12 m/s on a 64 m radius around `centre`, its height swinging between 30 and 80 m.
inline TTruth Circle(const TVec3 &centre, double radiusM = 64.0, double speed = 12.0) {
  return [=](double t) {
    const double a = speed / radiusM * t;
    return TVec3{centre[0] + radiusM * std::sin(a), centre[1] + radiusM * std::cos(a),
                 55.0 + 25.0 * std::sin(2.0 * std::numbers::pi * t / 40.0)};
  };
}

struct TSceneStation {
  std::string id;
  TVec3 place{};
  TTruth drone;                                // what it hears
  double spreadDeg = 0.5;                      // noise of its bearings and elevations (also what it reports)
  bool elevation = true;                       // reports elevations
  double rateHz = 10.0;                        // reports per second
  double phaseS = 0.0;                         // first report offset within the period
  std::vector<std::pair<double, double>> deaf; // [from, to) without drone reports
  bool quietReports = true; // while deaf it still reports, at alert 0 (as a station does that hears nothing)
};

struct THeard {
  std::string station;
  fusion::TBearing bearing;
};

// The reports of one station for tSound in [t0, t1).
inline std::vector<THeard> Hear(const TSceneStation &s, double t0, double t1, std::mt19937 &rng,
                                double speedOfSound = 343.0) {
  std::vector<THeard> out;
  std::normal_distribution<double> noise(0.0, s.spreadDeg);
  const double period = 1.0 / s.rateHz;
  for (double tSound = t0 + s.phaseS; tSound < t1; tSound += period) {
    const bool deaf = std::any_of(s.deaf.begin(), s.deaf.end(),
                                  [&](const auto &w) { return tSound >= w.first && tSound < w.second; });
    THeard h;
    h.station = s.id;
    h.bearing.tSound = tSound;
    h.bearing.spreadDeg = s.spreadDeg;
    if (deaf) {
      if (!s.quietReports) {
        continue;
      }
      h.bearing.alert = 0;
      h.bearing.bearingDeg = std::uniform_real_distribution<double>(0.0, 360.0)(rng);
      out.push_back(h);
      continue;
    }
    double tEmit = tSound;
    for (int i = 0; i < 6; ++i) {
      tEmit = tSound - fusion::Distance(s.drone(tEmit), s.place) / speedOfSound;
    }
    const TVec3 x = s.drone(tEmit);
    h.bearing.alert = 2;
    h.bearing.bearingDeg = fusion::WrapDeg360(fusion::BearingDeg(s.place, x) + noise(rng));
    if (s.elevation) {
      const double up = std::atan2(x[2] - s.place[2], fusion::HorizontalDistance(x, s.place)) * fusion::kDegPerRad;
      h.bearing.elevationDeg = up + noise(rng);
    }
    out.push_back(h);
  }
  return out;
}

// All stations' reports for [t0, t1), in time order.
inline std::vector<THeard> HearAll(const std::vector<TSceneStation> &stations, double t0, double t1,
                                   unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::vector<THeard> all;
  for (const TSceneStation &s : stations) {
    const std::vector<THeard> one = Hear(s, t0, t1, rng);
    all.insert(all.end(), one.begin(), one.end());
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const THeard &a, const THeard &b) { return a.bearing.tSound < b.bearing.tSound; });
  return all;
}

// Everything a run saw: per track id, the (now, point) of each update, the changes, and the final list.
struct TRun {
  struct TSeen {
    double now = 0.0;
    fusion::TTrackPoint point;
    std::vector<std::string> stations;
    bool active = true;
  };
  std::map<std::uint64_t, std::vector<TSeen>> updates;
  std::vector<std::pair<double, fusion::TTrackChange>> changes;
  std::vector<fusion::TTrack> finalTracks;
};

// Feeds the reports (all delivered the moment they are made) and calls Advance every stepS until tEnd.
inline TRun Fly(fusion::TFusionEngine &engine, const std::vector<THeard> &heard, double tEnd, double stepS = 0.05) {
  TRun run;
  std::size_t next = 0;
  for (double now = 0.0; now <= tEnd; now += stepS) {
    while (next < heard.size() && heard[next].bearing.tSound <= now) {
      engine.AddBearing(heard[next].station, heard[next].bearing);
      ++next;
    }
    for (const fusion::TTrackChange &c : engine.Advance(now)) {
      run.changes.emplace_back(now, c);
      for (const fusion::TTrack &t : engine.Tracks()) {
        if (t.id == c.id && c.kind != fusion::TTrackChange::Ended) {
          run.updates[c.id].push_back({now, t.points.back(), t.stations, t.active});
        }
      }
    }
  }
  run.finalTracks = engine.Tracks();
  return run;
}

struct TErrors {
  double horizontalRms = 0.0;
  double verticalRms = 0.0;
  std::size_t count = 0;
};

// RMS error of the updates of one track against its truth, skipping those before tFrom (emission time).
inline TErrors ErrorsOf(const std::vector<TRun::TSeen> &seen, const TTruth &truth, double tFrom) {
  TErrors e;
  double h2 = 0.0;
  double v2 = 0.0;
  std::size_t vn = 0;
  for (const TRun::TSeen &s : seen) {
    if (s.point.t < tFrom) {
      continue;
    }
    const TVec3 x = truth(s.point.t);
    h2 += std::pow(fusion::HorizontalDistance(x, s.point.pos), 2);
    ++e.count;
    if (s.point.hasUp) {
      v2 += std::pow(x[2] - s.point.pos[2], 2);
      ++vn;
    }
  }
  e.horizontalRms = e.count > 0 ? std::sqrt(h2 / static_cast<double>(e.count)) : NAN;
  e.verticalRms = vn > 0 ? std::sqrt(v2 / static_cast<double>(vn)) : NAN;
  return e;
}

} // namespace fusion_test
