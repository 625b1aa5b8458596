// The virtual array's world scene: a source flying a path heard by an array standing somewhere in a shared east/
// north/up frame. Geometry is checked against hand-worked cases and brute-force solves written here; the rendered
// sound sample by sample against the closed form of a tone travelling to each microphone.

#include "tests/tools/test_sim_support.h"
#include "tools/array_sim/options.h"
#include "tools/array_sim/scene_mix.h"
#include "tools/sim/scene.h"
#include "tools/sim/wav_io.h"
#include "tools/sim/world_path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace {

using namespace sim_test;

sim::TPath Path(const std::string &text) {
  sim::TPath p;
  std::string error;
  EXPECT_TRUE(sim::ParsePath(text, p, error)) << error;
  return p;
}

double Dist(const sim::TVec3 &a, const sim::TVec3 &b) { return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]); }

// Emission time by bisection of the increasing te + |P(te) - L| / c - tHeard.
double BruteEmissionTime(const sim::TPath &path, const sim::TVec3 &listener, double tHeard) {
  double lo = tHeard - 30.0;
  double hi = tHeard;
  for (int i = 0; i < 100; ++i) {
    const double mid = 0.5 * (lo + hi);
    (mid + Dist(sim::PathPosition(path, mid), listener) / kSound > tHeard ? hi : lo) = mid;
  }
  return 0.5 * (lo + hi);
}

// World position of a microphone at array coordinates (x, y, z), written out from the frame's definition.
sim::TVec3 MicInWorld(const sim::TArrayPose &pose, double x, double y, double z) {
  const double h = pose.headingDeg * kPi / 180.0;
  const double f = pose.upsideDown ? -1.0 : 1.0;
  const sim::TVec3 ax = {std::sin(h), std::cos(h), 0.0};
  const sim::TVec3 ay = {-f * std::cos(h), f * std::sin(h), 0.0};
  const sim::TVec3 az = {0.0, 0.0, f};
  return {pose.siteEnu[0] + x * ax[0] + y * ay[0] + z * az[0], pose.siteEnu[1] + x * ax[1] + y * ay[1] + z * az[1],
          pose.siteEnu[2] + x * ax[2] + y * ay[2] + z * az[2]};
}

sim::TSceneConfig PathScene(const std::string &path, sim::ESourceKind kind = sim::ESourceKind::Tone) {
  sim::TSceneConfig cfg;
  cfg.source.kind = kind;
  cfg.source.toneHz = 1500.0;
  cfg.path = Path(path);
  cfg.snrDb = std::numeric_limits<double>::infinity();
  return cfg;
}

double Rms(const std::vector<double> &v, double fromS, double toS) {
  const auto from = static_cast<std::size_t>(fromS * kFs);
  const auto to = std::min(v.size(), static_cast<std::size_t>(toS * kFs));
  double e = 0.0;
  for (std::size_t i = from; i < to; ++i) {
    e += v[i] * v[i];
  }
  return std::sqrt(e / static_cast<double>(to - from));
}

std::array<std::vector<double>, 4> RenderAll(const sim::TSceneConfig &cfg, const TDirDefParams &g, double seconds) {
  sim::TScene scene(cfg, g);
  std::array<std::vector<double>, 4> out;
  scene.Render(static_cast<std::size_t>(seconds * kFs), out);
  return out;
}

std::string Refusal(const sim::TSceneConfig &cfg, const TDirDefParams &g) {
  try {
    sim::TScene scene(cfg, g);
  } catch (const std::invalid_argument &e) {
    return e.what();
  }
  return {};
}

} // namespace

TEST(ParsePath, ReadsWaypointsAndNamesTheBadOne) {
  sim::TPath p;
  std::string error;
  ASSERT_TRUE(sim::ParsePath("-100,20.5,30@0; 0,0,40@12.5;1e2,0,40@20", p, error)) << error;
  ASSERT_EQ(p.waypoints.size(), 3U);
  EXPECT_EQ(p.waypoints[0].enuM, (sim::TVec3{-100.0, 20.5, 30.0}));
  EXPECT_EQ(p.waypoints[2].enuM, (sim::TVec3{100.0, 0.0, 40.0}));
  EXPECT_EQ(p.waypoints[1].timeS, 12.5);
  EXPECT_EQ(p.StartS(), 0.0);
  EXPECT_EQ(p.EndS(), 20.0);

  struct TBad {
    const char *text;
    const char *names;
  };
  for (const TBad bad : {TBad{"", "waypoint 1"}, TBad{"0,0,0@0", "at least two waypoints"},
                         TBad{"0,0,0@0;1,2@1", "waypoint 2 '1,2@1'"}, TBad{"0,0,0@0;1,2,3,4@1", "waypoint 2"},
                         TBad{"0,0,0@0;1,1,1@x", "waypoint 2"}, TBad{"0,0,0@0;1,1,1", "waypoint 2"},
                         TBad{"0,0,0@0;1,1,1@1;", "waypoint 3 ''"}, TBad{"0,0,0@0;nan,1,1@1", "waypoint 2"},
                         TBad{"0,0,0@0;1,1,1@inf", "waypoint 2"}, TBad{"0,0,0@0;1,1,1@2;2,2,2@2", "waypoint 3 at T=2"},
                         TBad{"0,0,0@5;1,1,1@4", "waypoint 2 at T=4 s is not later than waypoint 1"}}) {
    error.clear();
    EXPECT_FALSE(sim::ParsePath(bad.text, p, error)) << bad.text;
    EXPECT_NE(error.find(bad.names), std::string::npos) << bad.text << ": " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
    EXPECT_EQ(p.waypoints.size(), 3U) << "unchanged on failure";
  }
  sim::TVec3 v{};
  EXPECT_TRUE(sim::ParsePoint("1,-2,3.5", v));
  EXPECT_EQ(v, (sim::TVec3{1.0, -2.0, 3.5}));
  for (const char *bad : {"1,2", "1,2,3,", "1,,3", "a,b,c", "1,2,3,4", ""}) {
    EXPECT_FALSE(sim::ParsePoint(bad, v)) << bad;
  }
}

TEST(PathPosition, InterpolatesLegsAndHoldsTheEnds) {
  const sim::TPath p = Path("0,0,10@2;100,0,10@12;100,50,30@14");
  const auto near = [](const sim::TVec3 &a, const sim::TVec3 &b) { return Dist(a, b) < 1e-9; };
  EXPECT_TRUE(near(sim::PathPosition(p, -5.0), {0, 0, 10}));
  EXPECT_TRUE(near(sim::PathPosition(p, 2.0), {0, 0, 10}));
  EXPECT_TRUE(near(sim::PathPosition(p, 4.5), {25, 0, 10}));
  EXPECT_TRUE(near(sim::PathPosition(p, 12.0), {100, 0, 10}));
  EXPECT_TRUE(near(sim::PathPosition(p, 13.0), {100, 25, 20}));
  EXPECT_TRUE(near(sim::PathPosition(p, 14.0), {100, 50, 30}));
  EXPECT_TRUE(near(sim::PathPosition(p, 1e6), {100, 50, 30}));
  EXPECT_TRUE(near(sim::PathVelocity(p, 1.0), {0, 0, 0}));
  EXPECT_TRUE(near(sim::PathVelocity(p, 2.0), {10, 0, 0}));
  EXPECT_TRUE(near(sim::PathVelocity(p, 12.0), {0, 25, 10})); // a corner belongs to the leg that starts there
  EXPECT_TRUE(near(sim::PathVelocity(p, 14.0), {0, 0, 0}));
  EXPECT_NEAR(sim::PathMaxSpeed(p), std::hypot(25.0, 10.0), 1e-12);

  // Nearest and farthest distance against a fine walk along the path.
  for (const sim::TVec3 &point : {sim::TVec3{50, -20, 0}, sim::TVec3{120, 30, 25}, sim::TVec3{-10, 5, 10}}) {
    double lo = 1e300;
    double hi = 0.0;
    for (double t = 2.0; t <= 14.0; t += 1e-4) {
      const double d = Dist(sim::PathPosition(p, t), point);
      lo = std::min(lo, d);
      hi = std::max(hi, d);
    }
    EXPECT_NEAR(sim::PathMinDistanceM(p, point), lo, 1e-3);
    EXPECT_NEAR(sim::PathMaxDistanceM(p, point), hi, 1e-3);
  }
}

TEST(TArrayPose, AzimuthAndBearingFollowTheArraysFrame) {
  struct TCase {
    double heading;
    bool upsideDown;
    sim::TVec3 offset; // source relative to the site, E N U
    double azimuth, polar;
  };
  const TCase cases[] = {
      {90, false, {0, 100, 0}, 90, 90},                          // +x east, +y north
      {90, false, {100, 0, 0}, 0, 90},                           // along +x
      {0, false, {-100, 0, 0}, 90, 90},                          // +x north, +y west
      {0, false, {0, 0, 100}, 0, 0},                             // straight up is +z
      {90, true, {0, 100, 0}, 270, 90},                          // upside down: +y south
      {0, true, {-100, 0, 0}, 270, 90},                          // +y east: west is -y
      {0, true, {0, 0, 100}, 0, 180},                            // up is -z
      {0, true, {0, 0, -100}, 0, 0},                             // below the hanging array is +z
      {45, false, {100, 100, 100 * std::numbers::sqrt2}, 0, 45}, // along +x, 45 degrees up
      {300, false, {0, -100, -100}, 120, 135},                   // bearing 180: 300 - 180
  };
  const sim::TVec3 site = {1000, -2000, 15};
  for (const TCase &c : cases) {
    const sim::TArrayPose pose{site, c.heading, c.upsideDown};
    const sim::TVec3 p = {site[0] + c.offset[0], site[1] + c.offset[1], site[2] + c.offset[2]};
    const sim::TArrayDirection d = sim::DirectionInArray(pose, p);
    const std::string what = "heading " + std::to_string(c.heading) + (c.upsideDown ? " upside down" : "");
    EXPECT_NEAR(d.polarDeg, c.polar, 1e-9) << what;
    if (c.polar != 0.0 && c.polar != 180.0) {
      EXPECT_NEAR(std::remainder(d.azimuthDeg - c.azimuth, 360.0), 0.0, 1e-9) << what;
    }
    EXPECT_NEAR(d.distanceM, Dist(site, p), 1e-9);
  }
  // Any orientation: the reported azimuth turned back into a bearing points at the source, and array coordinates
  // go to the world and back.
  for (const bool upsideDown : {false, true}) {
    for (double heading = -30; heading < 400; heading += 37) {
      const sim::TArrayPose pose{site, heading, upsideDown};
      for (double bearing = 5; bearing < 360; bearing += 41) {
        const double b = bearing * kPi / 180.0;
        const sim::TVec3 p = {site[0] + 300 * std::sin(b), site[1] + 300 * std::cos(b), site[2] + 40};
        const double az = sim::DirectionInArray(pose, p).azimuthDeg;
        EXPECT_NEAR(std::remainder(sim::BearingFromAzimuthDeg(pose, az) - bearing, 360.0), 0.0, 1e-9);
        EXPECT_NEAR(sim::BearingDeg(site, p), bearing, 1e-9);
        const sim::TVec3 a = pose.ToArray(p);
        EXPECT_LT(Dist(pose.ToWorld(a), p), 1e-9);
        EXPECT_LT(Dist(pose.ToWorld({1, 2, 3}), MicInWorld(pose, 1, 2, 3)), 1e-12);
      }
    }
  }
}

TEST(TravelTime, MatchesBruteForceSolveAcrossCornersAndEnds) {
  // Fast legs (up to 120 m/s) with sharp corners, heard from near and far.
  const sim::TPath p = Path("-300,50,20@1;0,-80,60@4;250,150,10@7;260,140,10@7.2;-100,0,100@10");
  for (const sim::TVec3 &listener : {sim::TVec3{0, 0, 0}, sim::TVec3{400, -900, 5}, sim::TVec3{-250, 40, 20}}) {
    double guess = -1.0;
    for (double t = -1.0; t < 16.0; t += 0.0173) {
      const double expected = BruteEmissionTime(p, listener, t);
      const double te = sim::EmissionTime(p, listener, t, kSound);
      ASSERT_NEAR(te, expected, 1e-9) << "t=" << t;
      // The result satisfies the definition, and a warm start lands on the same root.
      EXPECT_NEAR(te + Dist(sim::PathPosition(p, te), listener) / kSound, t, 1e-9);
      const double travel = sim::TravelTimeS(p, listener, t, kSound, guess);
      EXPECT_NEAR(t - travel, expected, 1e-9) << "t=" << t;
      guess = travel;
    }
  }
  // Before the path the source waits at its first waypoint.
  EXPECT_NEAR(sim::TravelTimeS(p, {0, 0, 0}, -50.0, kSound), Dist({-300, 50, 20}, {0, 0, 0}) / kSound, 1e-12);
}

// Every rendered sample of a tone flying a turning path is the emitted tone at its emission time, scaled by
// levelDistanceM / distance: the absolute travel time, the delays between microphones, Doppler and the level at
// once. Checked for an upright and a hanging array, with the path clock offset from the scene's.
TEST(TSceneWorldPath, EverySampleIsTheToneAtItsEmissionTime) {
  const TDirDefParams g = TestGeometry();
  const double hz = 1500.0;
  for (const bool upsideDown : {false, true}) {
    sim::TSceneConfig cfg = PathScene("60,80,30@1;100,40,50@2.5;20,-60,10@4");
    cfg.arrayPose = {{5, -3, 2}, upsideDown ? 200.0 : 37.0, upsideDown};
    cfg.pathOffsetS = 0.25;
    cfg.levelDistanceM = 80.0;
    sim::TScene scene(cfg, g);
    std::array<std::vector<double>, 4> out;
    scene.Render(static_cast<std::size_t>(4.5 * kFs), out);
    const auto mics = sim::MicrophonePositionsM(g);
    double worst = 0.0;
    std::size_t checked = 0;
    for (std::size_t m = 0; m < 4; ++m) {
      const sim::TVec3 mic = MicInWorld(cfg.arrayPose, mics[m][0], mics[m][1], mics[m][2]);
      for (std::size_t n = 0; n < out[m].size(); n += 7) {
        const double tau = static_cast<double>(n) / kFs + cfg.pathOffsetS;
        const double te = BruteEmissionTime(cfg.path, mic, tau);
        if (te < cfg.path.StartS() + 0.1 || te > cfg.path.EndS() - 0.1) {
          continue; // fading in or out, or silent
        }
        // Emitted sample k leaves at path time T0 + k / fs; the tone's phase counts from k = 0.
        const double k = (te - cfg.path.StartS()) * kFs;
        const double amplitude =
            std::sqrt(2.0) * cfg.levelRms * cfg.levelDistanceM / Dist(sim::PathPosition(cfg.path, te), mic);
        const double expected = amplitude * std::sin(2 * kPi * hz * k / kFs);
        worst = std::max(worst, std::fabs(out[m][n] - expected) / amplitude);
        ++checked;
      }
    }
    EXPECT_GT(checked, 4 * 2.5 * kFs / 7); // the whole flight but its fades
    // 1e-3 of the amplitude: a timing error of 0.004 sample at this frequency would show.
    EXPECT_LT(worst, 1e-3) << (upsideDown ? "upside down" : "upright");
    // The ground truth getters at the end of the render: the sound reaching the origin now, and the delays.
    const double tau = 4.5 + cfg.pathOffsetS;
    const double te = BruteEmissionTime(cfg.path, cfg.arrayPose.siteEnu, tau);
    const sim::TArrayDirection truth = sim::DirectionInArray(cfg.arrayPose, sim::PathPosition(cfg.path, te));
    EXPECT_NEAR(scene.SourceAzimuthDeg(), truth.azimuthDeg, 1e-6);
    EXPECT_NEAR(scene.SourcePolarDeg(), truth.polarDeg, 1e-6);
    EXPECT_NEAR(scene.SourceDistanceM(), truth.distanceM, 1e-6);
    for (int m = 0; m < 4; ++m) {
      const auto &a = mics[static_cast<std::size_t>(m)];
      const double delay = (te - BruteEmissionTime(cfg.path, MicInWorld(cfg.arrayPose, a[0], a[1], a[2]), tau)) * kFs;
      EXPECT_NEAR(scene.DelaySamples(m), delay, 1e-4) << "mic " << m;
    }
  }
}

// Lag (samples) at which channel b best matches channel a over [from, to): negative when b hears first.
int BestLag(const std::vector<double> &a, const std::vector<double> &b, std::size_t from, std::size_t to, int maxLag) {
  int best = 0;
  double bestValue = -1e300;
  for (int lag = -maxLag; lag <= maxLag; ++lag) {
    double acc = 0.0;
    for (std::size_t n = from; n < to; ++n) {
      acc += a[n] * b[static_cast<std::size_t>(static_cast<long>(n) + lag)];
    }
    if (acc > bestValue) {
      bestValue = acc;
      best = lag;
    }
  }
  return best;
}

TEST(TSceneWorldPath, MicrophoneFacingTheSourceHearsItFirst) {
  // Square array (mics on +x, +y, -x, -y); a hovering noise source 500 m due north. Heading 90 puts +x east and
  // +y north: mic 1 first, mic 3 last, 0.2 m / 343 m/s = 21.9 samples apart. Hanging upside down, +y points south.
  struct TCase {
    double heading;
    bool upsideDown;
    int first, last;
  };
  for (const TCase c : {TCase{90, false, 1, 3}, TCase{90, true, 3, 1}, TCase{0, false, 0, 2}, TCase{180, true, 2, 0},
                        TCase{270, false, 3, 1}}) {
    sim::TSceneConfig cfg = PathScene("0,500,0@0;0,500,0@10", sim::ESourceKind::Noise);
    cfg.arrayPose.headingDeg = c.heading;
    cfg.arrayPose.upsideDown = c.upsideDown;
    cfg.pathOffsetS = 3.0;
    const auto out = RenderAll(cfg, SquareGeometry(), 2.0);
    const std::size_t from = 2000;
    const std::size_t to = 12000;
    EXPECT_EQ(BestLag(out[static_cast<std::size_t>(c.last)], out[static_cast<std::size_t>(c.first)], from, to, 40), -22)
        << "heading " << c.heading << (c.upsideDown ? " upside down" : "");
  }
}

TEST(TSceneWorldPath, LevelFallsWithDistance) {
  for (const double distance : {25.0, 100.0, 400.0, 1600.0}) {
    sim::TSceneConfig cfg = PathScene("0,0,0@0;0,0,0@30", sim::ESourceKind::Drone);
    cfg.path.waypoints[0].enuM = {distance * 0.6, distance * 0.8, 0.0};
    cfg.path.waypoints[1].enuM = cfg.path.waypoints[0].enuM;
    cfg.pathOffsetS = 10.0; // the drone has been hovering there for 10 s
    const auto out = RenderAll(cfg, TestGeometry(), 2.0);
    for (std::size_t m = 0; m < 4; ++m) {
      EXPECT_NEAR(20 * std::log10(Rms(out[m], 0.0, 2.0) / (cfg.levelRms * cfg.levelDistanceM / distance)), 0.0, 0.5)
          << distance << " m, mic " << m;
    }
  }
}

TEST(TSceneWorldPath, SourceSoundsOnlyBetweenItsFirstAndLastWaypoint) {
  // 200 m away from T = 1 to T = 2 (path time): heard 0.583 s later.
  const double travel = 200.0 / kSound;
  sim::TSceneConfig cfg = PathScene("120,160,0@1;120,160,0@2");
  const auto out = RenderAll(cfg, TestGeometry(), 3.5);
  const double amplitude = cfg.levelRms * cfg.levelDistanceM / 200.0;
  EXPECT_LT(Rms(out[0], 0.0, 1.0 + travel - 0.01), 1e-6);
  EXPECT_NEAR(Rms(out[0], 1.1 + travel, 1.9 + travel), amplitude, 0.01 * amplitude);
  EXPECT_LT(Rms(out[0], 2.0 + travel + 0.01, 3.5), 1e-6);

  // Started 0.2 s into what it hears of the flight, the array hears the drone from its first sample; started after the
  // flight or long before it, nothing.
  cfg.pathOffsetS = 1.2 + travel;
  EXPECT_NEAR(Rms(RenderAll(cfg, TestGeometry(), 0.3)[2], 0.0, 0.3), amplitude, 0.01 * amplitude);
  for (const double offset : {2.0 + travel + 0.06, -1e6}) {
    cfg.pathOffsetS = offset;
    EXPECT_LT(Rms(RenderAll(cfg, TestGeometry(), 0.5)[1], 0.0, 0.5), 1e-6) << offset;
  }
  // A schedule still applies, in scene time: a 0.2 s gap heard 0.583 s later.
  cfg.pathOffsetS = 0.0;
  std::string error;
  ASSERT_TRUE(sim::ParsePresentList("0-1.4,1.6-", cfg.presence, error)) << error;
  const auto gapped = RenderAll(cfg, TestGeometry(), 3.0);
  EXPECT_LT(Rms(gapped[0], 1.4 + travel + 0.01, 1.6 + travel - 0.01), 1e-6);
  EXPECT_NEAR(Rms(gapped[0], 1.1 + travel, 1.35 + travel), amplitude, 0.01 * amplitude);
}

TEST(TSceneWorldPath, SameSeedGivesSameSamplesHoweverSplit) {
  sim::TSceneConfig cfg = PathScene("-80,30,20@0;90,10,40@3;0,-70,5@5", sim::ESourceKind::Drone);
  cfg.snrDb = 25.0;
  cfg.arrayPose = {{3, 4, 1}, 123.0, true};
  cfg.pathOffsetS = 1.0;
  const auto whole = RenderAll(cfg, TestGeometry(), 0.2);
  sim::TScene pieces(cfg, TestGeometry());
  std::array<std::vector<double>, 4> part;
  std::size_t done = 0;
  for (const std::size_t n : {1UL, 399UL, 400UL, 3000UL, 3700UL}) {
    pieces.Render(n, part);
    for (std::size_t m = 0; m < 4; ++m) {
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(part[m][i], whole[m][done + i]) << "mic " << m << " sample " << done + i;
      }
    }
    done += n;
  }
}

TEST(TSceneWorldPath, RefusesPathsItCannotRender) {
  const TDirDefParams g = TestGeometry();
  struct TCase {
    const char *path;
    const char *why;
  };
  for (const TCase c : {TCase{"0,0,100@0;0,3001,0@100", "reaches 3001 m"},
                        TCase{"-100,0.5,0@0;100,0.5,0@100", "passes 0.5 m from the array's site"},
                        TCase{"0,100,0@0;1000,100,0@5", "path leg 1 -> 2 flies at 200 m/s"}}) {
    EXPECT_NE(Refusal(PathScene(c.path), g).find(c.why), std::string::npos)
        << c.path << ": " << Refusal(PathScene(c.path), g);
  }
  sim::TSceneConfig cfg = PathScene("0,100,0@0;10,100,0@10");
  EXPECT_EQ(sim::CheckSceneConfig(cfg, g), "");
  cfg.levelDistanceM = 0.0;
  EXPECT_NE(sim::CheckSceneConfig(cfg, g).find("level distance"), std::string::npos);
  cfg.levelDistanceM = 100.0;
  cfg.arrayPose.headingDeg = std::nan("");
  EXPECT_NE(sim::CheckSceneConfig(cfg, g).find("heading"), std::string::npos);
  cfg.arrayPose.headingDeg = 0.0;
  cfg.path.waypoints[1].timeS = -1.0;
  EXPECT_NE(sim::CheckSceneConfig(cfg, g).find("waypoint 2"), std::string::npos);
  cfg.path.waypoints[1].timeS = 10.0;

  sim::TScene scene(cfg, g);
  EXPECT_NE(scene.SetPathOffsetS(std::nan("")).find("path's clock"), std::string::npos);
  EXPECT_NE(scene.SetPathOffsetS(1.7e9).find("path's clock"), std::string::npos);
  EXPECT_EQ(scene.SetPathOffsetS(-5.0), "");

  // A four-channel recording is played as recorded: it cannot be placed on a path.
  const std::string four = (std::filesystem::temp_directory_path() / "ormelin_test_sim_path_four.wav").string();
  {
    sim::TWavWriter w;
    std::string error;
    ASSERT_TRUE(w.Open(four, static_cast<int>(kFs), 4, error)) << error;
    const std::vector<std::int16_t> frames(4UL * 300UL, 100);
    ASSERT_TRUE(w.Write(frames.data(), 300));
  }
  cfg.source.kind = sim::ESourceKind::Wav;
  cfg.source.wavPath = four;
  EXPECT_NE(Refusal(cfg, g).find("cannot fly a path"), std::string::npos);
  std::filesystem::remove(four);
}

TEST(ParseArraySimOptions, ReadsPathOptionsAndRejectsConflicts) {
  array_sim::TArraySimOptions o;
  std::string error;
  ASSERT_EQ(array_sim::ParseArraySimOptions({"sim", "--path", "-100,0,50@0;100,0,50@20", "--site=10,-20,1.5",
                                             "--heading", "250", "--upside-down", "--path-start", "1767225600.25",
                                             "--level-distance", "50"},
                                            "/d/", o, error),
            array_sim::EParseResult::Run)
      << error;
  ASSERT_TRUE(o.scene.PathMode());
  EXPECT_EQ(o.scene.path.waypoints.size(), 2U);
  EXPECT_EQ(o.scene.arrayPose.siteEnu, (sim::TVec3{10, -20, 1.5}));
  EXPECT_EQ(o.scene.arrayPose.headingDeg, 250.0);
  EXPECT_TRUE(o.scene.arrayPose.upsideDown);
  ASSERT_TRUE(o.pathStartUnixS.has_value());
  EXPECT_EQ(*o.pathStartUnixS, 1767225600.25);
  EXPECT_EQ(o.scene.levelDistanceM, 50.0);

  ASSERT_EQ(array_sim::ParseArraySimOptions({"sim", "--path", "0,10,0@0;0,20,0@1"}, "/d/", o, error),
            array_sim::EParseResult::Run);
  EXPECT_EQ(o.scene.arrayPose.siteEnu, (sim::TVec3{0, 0, 0}));
  EXPECT_EQ(o.scene.arrayPose.headingDeg, 0.0);
  EXPECT_FALSE(o.scene.arrayPose.upsideDown);
  EXPECT_FALSE(o.pathStartUnixS.has_value());
  EXPECT_EQ(o.scene.levelDistanceM, 100.0);

  const std::string path = "0,10,0@0;0,20,0@1";
  struct TBad {
    std::vector<std::string> args;
    const char *says;
  };
  const TBad bad[] = {
      {{"sim", "--path", path, "--azimuth", "30"}, "--path cannot be combined with --azimuth"},
      {{"sim", "--rotate", "5", "--path", path}, "--path cannot be combined with --rotate"},
      {{"sim", "--path", path, "--distance", "20"}, "--distance"},
      {{"sim", "--path", path, "--polar", "20"}, "--polar"},
      {{"sim", "--site", "1,2,3"}, "--site needs --path"},
      {{"sim", "--upside-down"}, "--upside-down needs --path"},
      {{"sim", "--path-start", "1767225600"}, "--path-start needs --path"},
      {{"sim", "--heading", "10"}, "--heading needs --path"},
      {{"sim", "--level-distance", "10"}, "--level-distance needs --path"},
      {{"sim", "--path", "0,0,0@0"}, "at least two waypoints"},
      {{"sim", "--path", "0,0,0@0;1,1@1"}, "waypoint 2"},
      {{"sim", "--path", path, "--site", "1,2"}, "expected E,N,U in metres"},
      {{"sim", "--path", path, "--heading", "north"}, "compass bearing"},
      {{"sim", "--path", path, "--path-start", "-1"}, "Unix time"},
      {{"sim", "--path", path, "--path-start", "yesterday"}, "Unix time"},
      {{"sim", "--path", path, "--level-distance", "0"}, "positive number of metres"},
      {{"sim", "--path", path, "--upside-down=yes"}, "takes no value"},
      {{"sim", "--path"}, "needs a value"},
  };
  for (const TBad &b : bad) {
    error.clear();
    EXPECT_EQ(array_sim::ParseArraySimOptions(b.args, "/d/", o, error), array_sim::EParseResult::Error) << b.says;
    EXPECT_NE(error.find(b.says), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
  EXPECT_NE(array_sim::ArraySimUsage("/d/").find("--path-start UNIX_TIME"), std::string::npos);
}

// A second source on its own path (--second-*): parsed into its own level, summed into the first scene.

namespace {

array_sim::TArraySimOptions Options(std::vector<std::string> args) {
  args.insert(args.begin(), "sim");
  array_sim::TArraySimOptions o;
  std::string error;
  EXPECT_EQ(array_sim::ParseArraySimOptions(args, "/d/", o, error), array_sim::EParseResult::Run) << error;
  return o;
}

std::array<std::vector<double>, 4> RenderMix(array_sim::TSceneMix &mix, std::size_t samples) {
  std::array<std::vector<double>, 4> all;
  std::array<std::vector<double>, 4> block;
  for (std::size_t done = 0; done < samples; done += 400) {
    mix.Render(std::min<std::size_t>(400, samples - done), block);
    for (std::size_t m = 0; m < 4; ++m) {
      all[m].insert(all[m].end(), block[m].begin(), block[m].end());
    }
  }
  return all;
}

// Largest |normalised cross-correlation| of a and b over lags -maxLag .. maxLag.
double PeakCorrelation(const std::vector<double> &a, const std::vector<double> &b, int maxLag) {
  double peak = 0.0;
  const auto n = static_cast<long>(a.size());
  for (int lag = -maxLag; lag <= maxLag; ++lag) {
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (long i = maxLag; i < n - maxLag; ++i) {
      const double x = a[static_cast<std::size_t>(i)];
      const double y = b[static_cast<std::size_t>(i + lag)];
      ab += x * y;
      aa += x * x;
      bb += y * y;
    }
    peak = std::max(peak, std::fabs(ab) / std::sqrt(aa * bb));
  }
  return peak;
}

} // namespace

TEST(ParseArraySimOptions, ReadsTheSecondSourceAndRefusesWhatItCannotPlay) {
  const std::string path = "0,100,50@0;100,0,50@10";
  const std::string road = "-100,-40,1.5@0;100,-40,1.5@25";
  array_sim::TArraySimOptions o =
      Options({"--path", path, "--level-distance", "180", "--level", "2000", "--second-path", road, "--second-source",
               "tone:2500", "--second-level-distance=50", "--second-level", "700"});
  ASSERT_TRUE(o.second.has_value());
  EXPECT_EQ(o.second->source.kind, sim::ESourceKind::Tone);
  EXPECT_EQ(o.second->source.toneHz, 2500.0);
  ASSERT_EQ(o.second->path.waypoints.size(), 2U);
  EXPECT_EQ(o.second->path.waypoints[1].enuM, (sim::TVec3{100, -40, 1.5}));
  EXPECT_EQ(o.second->levelDistanceM, 50.0);
  EXPECT_EQ(o.second->levelRms, 700.0);

  // Left out: a drone as loud as the first source at the first's level distance.
  o = Options({"--path", path, "--level-distance", "180", "--level", "2000", "--second-path", road});
  ASSERT_TRUE(o.second.has_value());
  EXPECT_EQ(o.second->source.kind, sim::ESourceKind::Drone);
  EXPECT_EQ(o.second->levelDistanceM, 180.0);
  EXPECT_EQ(o.second->levelRms, 2000.0);
  EXPECT_EQ(o.second->pitchFactor, 1.0);

  // An SNR of its own over the first's sensor noise (sigma = 3000 / 10^(20/20) = 300): 26 dB is RMS 300 x 10^1.3.
  o = Options({"--path", path, "--snr", "20", "--second-path", road, "--second-snr", "26"});
  ASSERT_TRUE(o.second.has_value());
  EXPECT_NEAR(o.second->levelRms, 300.0 * std::pow(10.0, 1.3), 1e-9);
  EXPECT_FALSE(Options({"--path", path}).second.has_value());

  struct TBad {
    std::vector<std::string> args;
    const char *says;
  };
  const TBad bad[] = {
      {{"sim", "--second-path", road}, "--second-path needs --path"},
      {{"sim", "--path", path, "--second-source", "drone"}, "--second-source needs --second-path"},
      {{"sim", "--path", path, "--second-snr", "10"}, "--second-snr needs --second-path"},
      {{"sim", "--second-level-distance", "10"}, "--second-level-distance needs --second-path"},
      {{"sim", "--path", path, "--second-path", road, "--second-level", "9", "--second-snr", "3"},
       "cannot be combined"},
      {{"sim", "--path", path, "--snr", "off", "--second-path", road, "--second-snr", "3"}, "needs a finite --snr"},
      {{"sim", "--path", path, "--second-path", road, "--ground-reflection", "random"}, "ground's coefficient"},
      {{"sim", "--path", path, "--second-path", road, "--reverb", "random"}, "RT60_S"},
      {{"sim", "--path", path, "--second-path", "1,2@3"}, "--second-path: bad path: waypoint 1"},
      {{"sim", "--path", path, "--second-path", road, "--second-source", "drone:9"}, "--second-source: bad source"},
      {{"sim", "--path", path, "--second-path", road, "--second-level-distance", "-5"}, "positive number of metres"},
      {{"sim", "--path", path, "--second-path", road, "--second-snr", "loud"}, "expected a number of dB"},
  };
  for (const TBad &b : bad) {
    std::string error;
    EXPECT_EQ(array_sim::ParseArraySimOptions(b.args, "/d/", o, error), array_sim::EParseResult::Error) << b.says;
    EXPECT_NE(error.find(b.says), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }

  // What only the scenes can judge: named as the second source's.
  const TDirDefParams g = TestGeometry();
  EXPECT_EQ(array_sim::CheckSceneMix(Options({"--path", path, "--second-path", road}), g), "");
  EXPECT_EQ(array_sim::CheckSceneMix(Options({"--path", path, "--second-path", road, "--second-pitch", "1.5"}), g)
                .rfind("second source: a pitch factor needs a wav", 0),
            0U);
  EXPECT_NE(array_sim::CheckSceneMix(Options({"--path", path, "--site", "0,0,3", "--ground-reflection", "0.5",
                                              "--array-height", "2", "--second-path", "-100,-40,0.5@0;100,-40,1.5@9"}),
                                     g)
                .find("second source: path waypoint 1 at up 0.5 m is not above the ground (1 m"),
            std::string::npos);
  EXPECT_THROW(
      array_sim::TSceneMix(
          Options({"--path", path, "--second-path", road, "--second-source", "wav:/nonexistent/machine.wav"}), g),
      std::invalid_argument);
  EXPECT_NE(array_sim::ArraySimUsage("/d/").find("--second-path"), std::string::npos);
}

TEST(TSceneMix, WithoutASecondSourceRendersTheSceneSampleForSample) {
  const TDirDefParams g = TestGeometry();
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {},
           {"--source", "noise", "--azimuth", "70", "--chain", "random", "--reverb", "0.2", "--seed", "9"},
           {"--path", "-80,30,20@0;90,10,40@3", "--site", "1,2,3", "--ground-reflection", "0.6", "--array-height", "3",
            "--air-absorption", "--chain", "random", "--snr", "15", "--seed", "4"}}) {
    const array_sim::TArraySimOptions o = Options(args);
    array_sim::TSceneMix mix(o, g);
    EXPECT_FALSE(mix.HasSecond());
    sim::TScene alone(o.scene, g);
    ASSERT_EQ(mix.SetPathOffsetS(0.5), alone.SetPathOffsetS(0.5));
    const auto mixed = RenderMix(mix, 9000);
    std::array<std::vector<double>, 4> single;
    alone.Render(9000, single);
    for (std::size_t m = 0; m < 4; ++m) {
      ASSERT_EQ(mixed[m], single[m]) << "mic " << m << " with " << args.size() << " arguments";
    }
  }
}

TEST(TSceneMix, SecondSourceIsHeardFromItsOwnPathWithItsGroundEcho) {
  // The first source a 1500 Hz tone in the air, the second a 2500 Hz tone driving along a road 1.5 m above the
  // ground (up 0: the array stands 3 m above it on a site at up 3). What the mix adds to the first scene alone
  // must be, at every microphone, the second tone at its emission time plus 0.6 x the same from its image 1.5 m
  // below the ground, each with its own spreading (closed form here, emission times by bisection).
  const TDirDefParams g = TestGeometry();
  const std::vector<std::string> first = {
      "--source", "tone:1500", "--path", "0,60,40@0;0,-60,40@6", "--site", "5,-3,3",         "--heading",
      "37",       "--snr",     "off",    "--ground-reflection",  "0.6",    "--array-height", "3"};
  std::vector<std::string> both = first;
  both.insert(both.end(), {"--second-path", "-60,40,1.5@1.5;60,20,1.5@9.5", "--second-source", "tone:2500",
                           "--second-level", "800", "--second-level-distance", "50"});
  const array_sim::TArraySimOptions o = Options(both);
  array_sim::TSceneMix mix(o, g);
  ASSERT_TRUE(mix.HasSecond());
  array_sim::TSceneMix alone(Options(first), g);
  ASSERT_EQ(mix.SetPathOffsetS(1.25), "");
  ASSERT_EQ(alone.SetPathOffsetS(1.25), "");
  // The array starts before the road's first waypoint, so the tone's phase counts from that waypoint's time.
  const std::size_t samples = static_cast<std::size_t>(3.0 * kFs);
  const auto mixed = RenderMix(mix, samples);
  const auto firstOnly = RenderMix(alone, samples);

  const sim::TPath road = o.second->path;
  sim::TPath image = road;
  for (sim::TWaypoint &w : image.waypoints) {
    w.enuM[2] = -w.enuM[2];
  }
  const auto mics = sim::MicrophonePositionsM(g);
  const double amplitude = std::sqrt(2.0) * 800.0;
  double worst = 0.0;
  std::size_t checked = 0;
  for (std::size_t m = 0; m < 4; ++m) {
    const sim::TVec3 mic = MicInWorld(o.scene.arrayPose, mics[m][0], mics[m][1], mics[m][2]);
    for (std::size_t n = 0; n < samples; n += 7) {
      const double tau = static_cast<double>(n) / kFs + 1.25;
      const double te = BruteEmissionTime(road, mic, tau);
      const double ti = BruteEmissionTime(image, mic, tau);
      if (te < road.StartS() + 0.1 || ti < road.StartS() + 0.1) {
        continue; // fading in
      }
      const auto tone = [&](double t) { return std::sin(2 * kPi * 2500.0 * (t - road.StartS())); };
      const double expected = amplitude * 50.0 / Dist(sim::PathPosition(road, te), mic) * tone(te) +
                              0.6 * amplitude * 50.0 / Dist(sim::PathPosition(image, ti), mic) * tone(ti);
      worst = std::max(worst, std::fabs(mixed[m][n] - firstOnly[m][n] - expected) / amplitude);
      ++checked;
    }
  }
  EXPECT_GT(checked, 4 * 2.0 * kFs / 7);
  EXPECT_LT(worst, 1e-3);
}

TEST(TSceneMix, TwoVirtualDronesOnOnePathAreTwoDrones) {
  // Same path, same level, same --seed: were the second a copy of the first, the two would correlate fully.
  const TDirDefParams g = TestGeometry();
  const std::string path = "-90,40,30@0;90,40,30@15";
  const std::vector<std::string> first = {"--path", path, "--snr", "off", "--seed", "3"};
  std::vector<std::string> both = first;
  both.insert(both.end(), {"--second-path", path});
  array_sim::TSceneMix mix(Options(both), g);
  array_sim::TSceneMix alone(Options(first), g);
  ASSERT_EQ(mix.SetPathOffsetS(2.0), "");
  ASSERT_EQ(alone.SetPathOffsetS(2.0), "");
  const std::size_t samples = static_cast<std::size_t>(1.5 * kFs);
  const auto mixed = RenderMix(mix, samples);
  const auto firstOnly = RenderMix(alone, samples);
  for (std::size_t m : {0UL, 3UL}) {
    std::vector<double> second(samples);
    for (std::size_t i = 0; i < samples; ++i) {
      second[i] = mixed[m][i] - firstOnly[m][i];
    }
    EXPECT_LT(PeakCorrelation(firstOnly[m], second, 200), 0.1) << "mic " << m;
    EXPECT_NEAR(20 * std::log10(Rms(second, 0.0, 1.5) / Rms(firstOnly[m], 0.0, 1.5)), 0.0, 1.5) << "mic " << m;
  }
  EXPECT_NE(array_sim::SecondSourceSeed(3), 3U);
  EXPECT_NE(array_sim::SecondSourceSeed(3), 4U);
  EXPECT_NE(array_sim::SecondSourceSeed(3), array_sim::SecondSourceSeed(4));
}

TEST(TSceneMix, RecordingChainActsOnceOnTheSum) {
  const TDirDefParams g = TestGeometry();
  const std::vector<std::string> chained = {
      "--path", "0,40,20@0;0,40,20@10", "--chain", "gain=6,clip=5000,rumble=-20", "--snr", "25", "--seed", "8"};
  // A silent second source: the chain taken out of the first scene runs as the scene ran it, sample for sample.
  std::vector<std::string> quiet = chained;
  quiet.insert(quiet.end(), {"--second-path", "0,-40,20@0;0,-40,20@10", "--second-source", "silence"});
  array_sim::TSceneMix withSilence(Options(quiet), g);
  array_sim::TSceneMix alone(Options(chained), g);
  const auto a = RenderMix(withSilence, 20000);
  const auto b = RenderMix(alone, 20000);
  for (std::size_t m = 0; m < 4; ++m) {
    ASSERT_EQ(a[m], b[m]) << "mic " << m;
  }
  // A loud second source: the sum is clipped at 5000, once (clipped apart, the two could reach 10000).
  std::vector<std::string> loud = chained;
  loud.insert(loud.end(), {"--second-path", "0,-40,20@0;0,-40,20@10", "--second-level", "20000"});
  array_sim::TSceneMix mix(Options(loud), g);
  double peak = 0.0;
  for (const auto &ch : RenderMix(mix, 20000)) {
    for (const double v : ch) {
      peak = std::max(peak, std::fabs(v));
    }
  }
  EXPECT_GT(peak, 4999.0);
  EXPECT_LE(peak, 5000.0);
}
