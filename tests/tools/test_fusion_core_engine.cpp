// The fusion engine on synthetic stations with known truth: one drone circling inside a 300 m triangle of three
// stations, with and without the travel-time correction, two drones heard by two disjoint pairs, a station
// dropping out, silence, and bad input.
#include "test_fusion_core_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <set>

namespace {

using fusion::CheckConfig;
using fusion::GroundKind;
using fusion::TFusionConfig;
using fusion::TFusionEngine;
using fusion::TTrackChange;
using fusion::TVec3;
using fusion_test::Circle;
using fusion_test::ErrorsOf;
using fusion_test::Fly;
using fusion_test::HearAll;
using fusion_test::TRun;
using fusion_test::TSceneStation;
using fusion_test::TTruth;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A 300 m triangle with its point to the south: station C sees the circle's centre due north, so its bearings
// swing across north on every loop.
const TVec3 kA{0.0, 259.8076, 0.0};
const TVec3 kB{300.0, 259.8076, 0.0};
const TVec3 kC{150.0, 0.0, 0.0};
const TVec3 kCentre{150.0, 173.2051, 0.0};

std::vector<TSceneStation> Triangle(const TTruth &drone, bool elevation = true) {
  std::vector<TSceneStation> s(3);
  const char *ids[] = {"a", "b", "c"};
  const TVec3 places[] = {kA, kB, kC};
  for (std::size_t i = 0; i < 3; ++i) {
    s[i].id = ids[i];
    s[i].place = places[i];
    s[i].drone = drone;
    s[i].elevation = elevation;
    s[i].phaseS = 0.031 * static_cast<double>(i); // the stations' clocks tick apart
  }
  return s;
}

void AddStations(TFusionEngine &engine, const std::vector<TSceneStation> &stations) {
  for (const TSceneStation &s : stations) {
    ASSERT_TRUE(engine.SetStation(s.id, s.place)) << engine.LastRefusal();
  }
}

std::set<std::uint64_t> IdsOf(const TRun &run) {
  std::set<std::uint64_t> ids;
  for (const auto &[now, change] : run.changes) {
    ids.insert(change.id);
  }
  return ids;
}

// ---- One drone, three stations ----

TEST(FusionEngine, FollowsACircleWithOneTrackAndItsHeight) {
  const TTruth drone = Circle(kCentre);
  std::vector<TSceneStation> stations = Triangle(drone);
  // The stations start to hear one after another; the first fix is wanted within 3 s of the second.
  stations[0].deaf = {{0.0, 1.0}};
  stations[1].deaf = {{0.0, 3.0}};
  stations[2].deaf = {{0.0, 6.0}};
  const auto heard = HearAll(stations, 0.0, 70.0);
  // Station C's bearings cross north on every loop.
  std::size_t nearNorthWest = 0;
  std::size_t nearNorthEast = 0;
  for (const auto &h : heard) {
    if (h.station == "c" && h.bearing.alert > 0) {
      nearNorthWest += h.bearing.bearingDeg > 350.0 ? 1 : 0;
      nearNorthEast += h.bearing.bearingDeg < 10.0 ? 1 : 0;
    }
  }
  ASSERT_GT(nearNorthWest, 20u);
  ASSERT_GT(nearNorthEast, 20u);

  TFusionEngine engine;
  AddStations(engine, stations);
  const TRun run = Fly(engine, heard, 72.0);

  ASSERT_EQ(IdsOf(run).size(), 1u);
  const std::uint64_t id = *IdsOf(run).begin();
  ASSERT_FALSE(run.changes.empty());
  EXPECT_EQ(run.changes.front().second.kind, TTrackChange::Started);
  const double firstFixNow = run.changes.front().first;
  EXPECT_LE(firstFixNow - 3.0, 3.0) << "first fix at " << firstFixNow << " s, second station from 3 s";

  const auto &seen = run.updates.at(id);
  const auto e = ErrorsOf(seen, drone, seen.front().point.t + 5.0);
  std::printf("circle, 3 stations, 0.5 deg: first fix %.2f s after the second station, %zu updates, horizontal "
              "RMS %.2f m, height RMS %.2f m\n",
              firstFixNow - 3.0, e.count, e.horizontalRms, e.verticalRms);
  EXPECT_GT(e.count, 200u); // about one fix per 0.25 s over 60 s
  EXPECT_LT(e.horizontalRms, 2.0);
  EXPECT_LT(e.verticalRms, 3.0);
  // Most fixes use all three stations once all hear.
  std::size_t three = 0;
  for (const auto &s : seen) {
    three += s.stations.size() == 3 ? 1 : 0;
  }
  EXPECT_GT(three, seen.size() * 8 / 10);

  ASSERT_EQ(run.finalTracks.size(), 1u);
  const fusion::TTrack &track = run.finalTracks.front();
  EXPECT_TRUE(track.active);
  EXPECT_TRUE(track.hasUp);
  EXPECT_NEAR(std::hypot(track.vel[0], track.vel[1]), 12.0, 1.5);
  EXPECT_GT(track.ellipseMajorM, 0.0);
  EXPECT_GE(track.ellipseMajorM, track.ellipseMinorM);
  EXPECT_LT(track.ellipseMajorM, 5.0);
  EXPECT_TRUE(std::isfinite(track.upSigma95M));
  EXPECT_EQ(track.stations, (std::vector<std::string>{"a", "b", "c"}));
  const auto &counters = engine.Counters();
  EXPECT_EQ(counters.tracksStarted, 1u);
  EXPECT_EQ(counters.bearingsRefused, 0u);
  EXPECT_GT(counters.bearingsIgnored, 0u); // the alert-0 reports while deaf
}

TEST(FusionEngine, WithoutElevationsFixesInTheHorizontalOnly) {
  const TTruth drone = Circle(kCentre);
  const auto stations = Triangle(drone, false);
  TFusionEngine engine;
  AddStations(engine, stations);
  const TRun run = Fly(engine, HearAll(stations, 0.0, 40.0, 2), 42.0);
  ASSERT_EQ(IdsOf(run).size(), 1u);
  const auto &seen = run.updates.begin()->second;
  const auto e = ErrorsOf(seen, drone, seen.front().point.t + 5.0);
  EXPECT_LT(e.horizontalRms, 2.0);
  EXPECT_TRUE(std::isnan(e.verticalRms));
  EXPECT_FALSE(run.finalTracks.front().hasUp);
  EXPECT_TRUE(std::isnan(run.finalTracks.front().upSigma95M));
}

TEST(FusionEngine, TravelTimeCorrectionRemovesTheLag) {
  // The 300 m triangle around the 12 m/s circle (sound takes 0.1 to 0.7 s), and one twice the size around a
  // 15 m/s circle (0.2 to 1.2 s).
  struct TScene {
    double scale;
    double speed;
  };
  for (const TScene scene : {TScene{1.0, 12.0}, TScene{2.0, 15.0}}) {
    const TVec3 centre{kCentre[0] * scene.scale, kCentre[1] * scene.scale, 0.0};
    const TTruth drone = Circle(centre, 64.0 * scene.scale, scene.speed);
    auto stations = Triangle(drone);
    for (auto &s : stations) {
      s.place = {s.place[0] * scene.scale, s.place[1] * scene.scale, 0.0};
    }
    const auto heard = HearAll(stations, 0.0, 60.0, 3);
    double rms[2] = {};
    for (const bool correct : {true, false}) {
      TFusionConfig config;
      config.travelTime = correct;
      TFusionEngine engine(config);
      AddStations(engine, stations);
      const TRun run = Fly(engine, heard, 62.0);
      ASSERT_EQ(IdsOf(run).size(), 1u) << (correct ? "with" : "without") << " the correction";
      const auto &seen = run.updates.begin()->second;
      rms[correct ? 0 : 1] = ErrorsOf(seen, drone, seen.front().point.t + 5.0).horizontalRms;
    }
    std::printf("%.0f m triangle, %.0f m/s: horizontal RMS %.2f m with the travel-time correction, %.2f m without\n",
                300.0 * scene.scale, scene.speed, rms[0], rms[1]);
    EXPECT_LT(rms[0], 1.5 * scene.scale);
    EXPECT_GT(rms[1], 3.0 * rms[0]);
  }
}

// ---- Several drones, stations coming and going ----

TEST(FusionEngine, TwoDronesHeardByDisjointPairsMakeTwoTracks) {
  // Pair west hears a drone north of it; pair east, 1.2 km away, one south of it.
  const TTruth west = Circle({150.0, 150.0, 0.0}, 40.0, 10.0);
  const TTruth east = Circle({1350.0, -150.0, 0.0}, 40.0, 10.0);
  std::vector<TSceneStation> stations(4);
  const char *ids[] = {"w1", "w2", "e1", "e2"};
  const TVec3 places[] = {{0.0, 0.0, 0.0}, {300.0, 0.0, 0.0}, {1200.0, 0.0, 0.0}, {1500.0, 0.0, 0.0}};
  for (std::size_t i = 0; i < 4; ++i) {
    stations[i].id = ids[i];
    stations[i].place = places[i];
    stations[i].drone = i < 2 ? west : east;
    stations[i].phaseS = 0.023 * static_cast<double>(i);
  }
  TFusionEngine engine;
  AddStations(engine, stations);
  const TRun run = Fly(engine, HearAll(stations, 0.0, 40.0, 4), 42.0);
  ASSERT_EQ(run.updates.size(), 2u);
  ASSERT_EQ(engine.Counters().tracksStarted, 2u);
  for (const auto &[id, seen] : run.updates) {
    const bool isWest = seen.back().point.pos[0] < 750.0;
    const auto e = ErrorsOf(seen, isWest ? west : east, seen.front().point.t + 5.0);
    EXPECT_LT(e.horizontalRms, 2.0) << "track " << id;
    for (const auto &s : seen) {
      EXPECT_EQ(s.stations, isWest ? (std::vector<std::string>{"w1", "w2"}) : (std::vector<std::string>{"e1", "e2"}));
    }
  }
}

TEST(FusionEngine, StationDroppingOutKeepsTheTrack) {
  const TTruth drone = Circle(kCentre);
  for (const bool quiet : {true, false}) {
    auto stations = Triangle(drone);
    // Station b hears nothing for 20 s: with alert-0 reports, or with its link gone.
    stations[1].deaf = {{15.0, 35.0}};
    stations[1].quietReports = quiet;
    TFusionEngine engine;
    AddStations(engine, stations);
    const TRun run = Fly(engine, HearAll(stations, 0.0, 50.0, 5), 52.0);
    ASSERT_EQ(IdsOf(run).size(), 1u) << (quiet ? "alert-0 reports" : "silent link");
    const auto &seen = run.updates.begin()->second;
    std::size_t pairs = 0;
    for (const auto &s : seen) {
      if (s.point.t > 16.5 && s.point.t < 34.0) {
        EXPECT_EQ(s.stations, (std::vector<std::string>{"a", "c"})) << "at " << s.point.t;
        ++pairs;
      }
    }
    EXPECT_GT(pairs, 60u); // fixes go on through the outage
    EXPECT_LT(ErrorsOf(seen, drone, seen.front().point.t + 5.0).horizontalRms, 2.5);
    EXPECT_EQ(run.finalTracks.front().stations, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(run.finalTracks.front().active);
  }
}

TEST(FusionEngine, SilenceEndsTheTrackAndItLeavesTheListLater) {
  const TTruth drone = Circle(kCentre);
  auto stations = Triangle(drone);
  for (auto &s : stations) {
    s.deaf = {{20.0, 1e9}};
  }
  TFusionConfig config;
  config.keepEndedS = 30.0;
  TFusionEngine engine(config);
  AddStations(engine, stations);
  const TRun run = Fly(engine, HearAll(stations, 0.0, 70.0, 6), 70.0);
  ASSERT_EQ(IdsOf(run).size(), 1u);
  const auto ended = std::find_if(run.changes.begin(), run.changes.end(),
                                  [](const auto &c) { return c.second.kind == TTrackChange::Ended; });
  ASSERT_NE(ended, run.changes.end());
  // Last update for an emission just before 20 s; the end comes trackEndS after it.
  EXPECT_GT(ended->first, 29.5);
  EXPECT_LT(ended->first, 31.0);
  EXPECT_EQ(engine.Counters().tracksEnded, 1u);
  EXPECT_TRUE(run.finalTracks.empty()); // 30 s after its last update it is gone
}

TEST(FusionEngine, EndedTracksStayListedAfterActiveOnes) {
  const TTruth first = Circle(kCentre);
  const TTruth second = Circle({kCentre[0] + 20.0, kCentre[1] - 10.0, 0.0}, 50.0, 9.0);
  auto stations = Triangle(first);
  auto later = Triangle(second);
  for (auto &s : stations) {
    s.deaf = {{15.0, 1e9}};
  }
  for (auto &s : later) {
    s.deaf = {{0.0, 30.0}};
  }
  auto heard = HearAll(stations, 0.0, 30.0, 7);
  const auto heardLater = HearAll(later, 30.0, 45.0, 8);
  heard.insert(heard.end(), heardLater.begin(), heardLater.end());
  TFusionEngine engine;
  AddStations(engine, stations);
  const TRun run = Fly(engine, heard, 45.0);
  ASSERT_EQ(run.finalTracks.size(), 2u);
  EXPECT_TRUE(run.finalTracks[0].active);
  EXPECT_FALSE(run.finalTracks[1].active);
  EXPECT_GT(run.finalTracks[0].id, run.finalTracks[1].id);
}

TEST(FusionEngine, StrayBearingsNeitherBreakTheTrackNorStartOthers) {
  const TTruth drone = Circle(kCentre);
  for (const bool elevation : {true, false}) {
    const auto stations = Triangle(drone, elevation);
    auto heard = HearAll(stations, 0.0, 50.0, 14);
    // One report in eight points anywhere (a reflection, a second sound).
    std::mt19937 rng(15);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::size_t strays = 0;
    for (auto &h : heard) {
      if (uniform(rng) < 0.125) {
        h.bearing.bearingDeg = 360.0 * uniform(rng);
        ++strays;
      }
    }
    ASSERT_GT(strays, 150u);
    TFusionEngine engine;
    AddStations(engine, stations);
    const TRun run = Fly(engine, heard, 52.0);
    ASSERT_EQ(IdsOf(run).size(), 1u) << (elevation ? "3-D" : "2-D");
    const auto &seen = run.updates.begin()->second;
    const auto e = ErrorsOf(seen, drone, seen.front().point.t + 5.0);
    EXPECT_LT(e.horizontalRms, 2.5) << (elevation ? "3-D" : "2-D");
    EXPECT_GT(e.count, 150u);
  }
}

TEST(FusionEngine, ABriefCrossingStartsNoTrack) {
  // Two stations hear something for half a second, and their bearings cross: too short to be a drone's flight.
  const TTruth still = [](double) { return TVec3{150.0, 150.0, 40.0}; };
  auto stations = Triangle(still);
  stations.pop_back();
  for (auto &s : stations) {
    s.deaf = {{0.0, 5.0}, {5.45, 1e9}};
  }
  TFusionEngine engine;
  AddStations(engine, stations);
  const TRun run = Fly(engine, HearAll(stations, 0.0, 20.0, 16), 20.0);
  EXPECT_TRUE(run.changes.empty());
  EXPECT_TRUE(engine.Tracks().empty());
  EXPECT_EQ(engine.Counters().tracksStarted, 0u);
  EXPECT_GE(engine.Counters().tentativeDropped, 1u);
  EXPECT_GT(engine.Counters().positionUpdates, 0u);
}

// ---- The fix schedule ----

TEST(FusionEngine, FixesAnEmissionAsSoonAsEveryStationHasHeardIt) {
  const TTruth drone = Circle(kCentre);
  const auto stations = Triangle(drone);
  TFusionEngine engine;
  AddStations(engine, stations);
  const TRun run = Fly(engine, HearAll(stations, 0.0, 30.0, 9), 30.0);
  ASSERT_EQ(run.updates.size(), 1u);
  const auto &seen = run.updates.begin()->second;
  double worst = 0.0;
  for (const auto &s : seen) {
    worst = std::max(worst, s.now - s.point.t);
  }
  // Sound needs at most 0.75 s to the farthest station; reports come every 0.1 s, Advance every 0.05 s.
  EXPECT_LT(worst, 1.0);
  // One fix per interval of emission time, none skipped once running.
  const auto &points = run.finalTracks.front().points;
  ASSERT_GT(points.size(), 100u);
  for (std::size_t i = 1; i < points.size(); ++i) {
    EXPECT_NEAR(points[i].t - points[i - 1].t, 0.25, 1e-9);
  }
}

TEST(FusionEngine, BearingsAddedBeforeTheFirstAdvanceAreFixed) {
  const TTruth drone = Circle(kCentre);
  const auto stations = Triangle(drone);
  TFusionEngine engine;
  AddStations(engine, stations);
  for (const auto &h : HearAll(stations, 100.0, 120.0, 10)) {
    ASSERT_TRUE(engine.AddBearing(h.station, h.bearing)) << engine.LastRefusal();
  }
  const auto changes = engine.Advance(300.0); // long after: the track has ended, and is still listed
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.front().kind, TTrackChange::Started);
  ASSERT_EQ(engine.Tracks().size(), 1u);
  const auto &track = engine.Tracks().front();
  EXPECT_LT(track.tFirst, 101.0);
  EXPECT_FALSE(track.active); // ended: nothing heard after 120 s
  EXPECT_GT(track.points.size(), 60u);
}

TEST(FusionEngine, IdenticalInputGivesIdenticalTracks) {
  const TTruth drone = Circle(kCentre);
  const auto stations = Triangle(drone);
  const auto heard = HearAll(stations, 0.0, 20.0, 11);
  TFusionEngine one;
  TFusionEngine two;
  AddStations(one, stations);
  AddStations(two, stations);
  const TRun a = Fly(one, heard, 22.0);
  const TRun b = Fly(two, heard, 22.0);
  ASSERT_EQ(a.finalTracks.size(), b.finalTracks.size());
  for (std::size_t i = 0; i < a.finalTracks.size(); ++i) {
    ASSERT_EQ(a.finalTracks[i].points.size(), b.finalTracks[i].points.size());
    for (std::size_t k = 0; k < a.finalTracks[i].points.size(); ++k) {
      EXPECT_EQ(a.finalTracks[i].points[k].pos, b.finalTracks[i].points[k].pos);
    }
  }
}

TEST(FusionEngine, KeepsItsHistoriesBounded) {
  const TTruth drone = Circle(kCentre);
  const auto stations = Triangle(drone);
  TFusionConfig config;
  config.maxPoints = 50;
  config.maxSamples = 64; // 6.4 s at 10 reports per second: still more than lag plus the sound's flight
  config.historyS = 10.0;
  TFusionEngine engine(config);
  ASSERT_TRUE(engine.ConfigProblem().empty()) << engine.ConfigProblem();
  AddStations(engine, stations);
  const TRun run = Fly(engine, HearAll(stations, 0.0, 60.0, 12), 60.0);
  ASSERT_EQ(run.finalTracks.size(), 1u);
  EXPECT_EQ(run.finalTracks.front().points.size(), 50u);
  EXPECT_LT(ErrorsOf(run.updates.begin()->second, drone, 10.0).horizontalRms, 2.0);
}

// ---- Bad input ----

TEST(FusionEngine, RefusesBadInputWithOneLine) {
  TFusionEngine engine;
  const auto oneLine = [&](bool result) {
    EXPECT_FALSE(result);
    EXPECT_FALSE(engine.LastRefusal().empty());
    EXPECT_EQ(engine.LastRefusal().find('\n'), std::string::npos);
  };
  oneLine(engine.SetStation("", {0.0, 0.0, 0.0}));
  oneLine(engine.SetStation("x", {kNaN, 0.0, 0.0}));
  ASSERT_TRUE(engine.SetStation("s", {0.0, 0.0, 0.0}));
  fusion::TBearing ok;
  ok.tSound = 10.0;
  ok.bearingDeg = 45.0;
  ok.alert = 2;
  oneLine(engine.AddBearing("nobody", ok));
  EXPECT_NE(engine.LastRefusal().find("nobody"), std::string::npos);
  for (const auto &change : std::vector<std::function<void(fusion::TBearing &)>>{
           [](auto &b) { b.tSound = kNaN; }, [](auto &b) { b.tSound = INFINITY; }, [](auto &b) { b.bearingDeg = kNaN; },
           [](auto &b) { b.elevationDeg = 95.0; }, [](auto &b) { b.elevationDeg = -INFINITY; },
           [](auto &b) { b.spreadDeg = -1.0; }, [](auto &b) { b.spreadDeg = kNaN; },
           [](auto &b) { b.spreadDeg = 180.0; }}) {
    fusion::TBearing bad = ok;
    change(bad);
    oneLine(engine.AddBearing("s", bad));
  }
  ASSERT_TRUE(engine.AddBearing("s", ok)) << engine.LastRefusal();
  oneLine(engine.AddBearing("s", ok)); // same time again
  fusion::TBearing earlier = ok;
  earlier.tSound = 9.0;
  oneLine(engine.AddBearing("s", earlier));
  // Usable oddities are taken: a bearing outside [0, 360), zero spread, elevation NaN.
  fusion::TBearing odd = ok;
  odd.tSound = 10.1;
  odd.bearingDeg = -30.0;
  odd.spreadDeg = 0.0;
  EXPECT_TRUE(engine.AddBearing("s", odd)) << engine.LastRefusal();
  EXPECT_EQ(engine.Counters().bearingsReceived, 13u);
  EXPECT_EQ(engine.Counters().bearingsRefused, 11u);
  EXPECT_EQ(engine.Counters().bearingsUsed, 2u);
  // A clock far ahead of the service's is refused rather than locking the station out.
  engine.Advance(11.0);
  fusion::TBearing ahead = ok;
  ahead.tSound = 30.0;
  oneLine(engine.AddBearing("s", ahead));
  EXPECT_NE(engine.LastRefusal().find("ahead"), std::string::npos);
  ahead.tSound = 15.0;
  EXPECT_TRUE(engine.AddBearing("s", ahead)) << engine.LastRefusal();
  oneLine(engine.RemoveStation("nobody"));
  EXPECT_TRUE(engine.RemoveStation("s"));
  EXPECT_EQ(engine.StationCount(), 0u);
  EXPECT_TRUE(engine.Advance(kNaN).empty());
  EXPECT_FALSE(engine.LastRefusal().empty());
}

TEST(FusionEngine, ReplacesAnUnusableConfigByTheDefaults) {
  for (const auto &change : std::vector<std::function<void(TFusionConfig &)>>{
           [](auto &c) { c.speedOfSound = 0.0; }, [](auto &c) { c.fixIntervalS = kNaN; },
           [](auto &c) { c.maxLagS = -1.0; }, [](auto &c) { c.historyS = 5.0; }, [](auto &c) { c.maxTracks = 1; },
           [](auto &c) { c.minCrossingDeg = 90.0; }}) {
    TFusionConfig bad;
    change(bad);
    EXPECT_FALSE(fusion::CheckConfig(bad).empty());
    TFusionEngine engine(bad);
    EXPECT_FALSE(engine.ConfigProblem().empty());
    EXPECT_EQ(engine.Config().speedOfSound, 343.0);
    EXPECT_EQ(engine.Config().fixIntervalS, 0.25);
  }
  EXPECT_TRUE(fusion::CheckConfig({}).empty());
}

TEST(FusionEngine, IgnoresLowAlertsAndLimitsStations) {
  const TTruth drone = Circle(kCentre);
  auto stations = Triangle(drone);
  TFusionConfig config;
  config.minAlert = 3; // above anything the scene reports
  config.maxStations = 3;
  TFusionEngine engine(config);
  AddStations(engine, stations);
  EXPECT_FALSE(engine.SetStation("d", {0.0, 0.0, 0.0}));
  EXPECT_TRUE(engine.SetStation("a", {1.0, 0.0, 0.0})); // a move is not a new station
  EXPECT_TRUE(engine.SetStation("a", kA));
  const TRun run = Fly(engine, HearAll(stations, 0.0, 10.0, 13), 10.0);
  EXPECT_TRUE(run.changes.empty());
  EXPECT_EQ(engine.Counters().bearingsUsed, 0u);
  EXPECT_EQ(engine.Counters().bearingsIgnored, engine.Counters().bearingsReceived);
}

} // namespace

TEST(FusionEngine, GroundKindStartsAtTheThresholdAndChangesOnlyBeyondTheHysteresis) {
  // Threshold 12 m, hysteresis 6 m: a new track below 12 m is on the ground; an airborne one lands below 9 m and a
  // ground one takes off above 15 m.
  EXPECT_TRUE(GroundKind(true, false, true, 11.9, 12.0, 6.0));
  EXPECT_FALSE(GroundKind(true, false, true, 12.0, 12.0, 6.0));
  EXPECT_FALSE(GroundKind(false, false, true, 9.5, 12.0, 6.0));
  EXPECT_TRUE(GroundKind(false, false, true, 8.9, 12.0, 6.0));
  EXPECT_TRUE(GroundKind(false, true, true, 14.9, 12.0, 6.0));
  EXPECT_FALSE(GroundKind(false, true, true, 15.1, 12.0, 6.0));
  // Without a height a new track is taken for a drone; a known kind is kept.
  EXPECT_FALSE(GroundKind(true, false, false, 0.0, 12.0, 6.0));
  EXPECT_TRUE(GroundKind(false, true, false, 0.0, 12.0, 6.0));
  EXPECT_TRUE(GroundKind(false, true, true, std::nan(""), 12.0, 6.0));
  // A threshold or hysteresis that is not a number of metres is refused.
  TFusionConfig bad;
  bad.groundHysteresisM = -1.0;
  EXPECT_NE(CheckConfig(bad), "");
  bad = TFusionConfig{};
  bad.groundHeightM = std::nan("");
  EXPECT_NE(CheckConfig(bad), "");
}

TEST(FusionEngine, AMachineOnTheGroundAndADroneAboveAreTwoTracksOfTheirKinds) {
  // Three stations on 3 m masts hear a drone circling at 30 .. 80 m and a machine driving at 1.5 m; each pair of
  // tracks is told apart by its height, every update of each.
  const TTruth drone = Circle({0.0, 60.0, 0.0}, 64.0, 12.0);
  const TTruth machine = [](double t) { return TVec3{-120.0 + 8.0 * t, -40.0, 1.5}; };
  const TVec3 places[] = {{-150.0, -86.6, 3.0}, {0.0, 173.2, 3.0}, {150.0, -86.6, 3.0}};
  std::vector<TSceneStation> stations;
  for (int k = 0; k < 3; ++k) {
    for (int which = 0; which < 2; ++which) {
      TSceneStation s;
      s.id = std::string(which == 0 ? "d" : "m") + std::to_string(k);
      s.place = places[k];
      s.drone = which == 0 ? drone : machine;
      s.spreadDeg = 0.5;
      s.phaseS = 0.017 * k + 0.05 * which;
      stations.push_back(s);
    }
  }
  // Each array hears both; the engine sees them as two stations per place so that each bearing names its source.
  TFusionEngine engine;
  AddStations(engine, stations);
  const TRun run = Fly(engine, HearAll(stations, 0.0, 30.0, 7), 31.0);
  ASSERT_EQ(run.updates.size(), 2u);
  for (const auto &[id, seen] : run.updates) {
    const bool low = seen.back().point.pos[2] < 20.0;
    std::size_t wrong = 0;
    for (const auto &s : seen) {
      wrong += s.point.ground != low ? 1 : 0;
    }
    EXPECT_EQ(wrong, 0u) << "track " << id << (low ? " (machine)" : " (drone)");
  }
}
