// The hub's bearings in-process: the azimuth scatter against a direct computation, the bearing message built from
// results and its text, the status and state documents with and without a site, and the options that shape them;
// the program itself refuses a file that is not a site.

#include "tools/hub/bearing.h"
#include "tools/hub/hub_state.h"
#include "tools/hub/mqtt_publisher.h"
#include "tools/hub/options.h"
#include "tools/serve/iso_time.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using serve::SysClock;

rapidjson::Document Json(const std::string &text) {
  rapidjson::Document d;
  d.Parse(text.c_str());
  EXPECT_FALSE(d.HasParseError()) << text;
  return d;
}

// The scatter written out plainly: unwrap the window's azimuths into one continuous track, take its second
// differences, RMS / sqrt(6), at least the floor.
double DirectSpread(const std::vector<double> &all) {
  const std::size_t n = std::min<std::size_t>(all.size(), 8);
  if (n < 3) {
    return std::nan("");
  }
  std::vector<double> track(all.end() - static_cast<std::ptrdiff_t>(n), all.end());
  for (std::size_t i = 1; i < n; ++i) {
    while (track[i] - track[i - 1] > 180.0) {
      track[i] -= 360.0;
    }
    while (track[i] - track[i - 1] <= -180.0) {
      track[i] += 360.0;
    }
  }
  double sum = 0.0;
  for (std::size_t i = 0; i + 2 < n; ++i) {
    const double d2 = track[i + 2] - 2.0 * track[i + 1] + track[i];
    sum += d2 * d2;
  }
  return std::max(std::sqrt(sum / static_cast<double>(n - 2)) / std::sqrt(6.0), 0.05);
}

// A value folded into the station's azimuth range (-90, 270].
double StationAzimuth(double deg) { return std::fmod(std::fmod(deg + 90.0, 360.0) + 360.0, 360.0) - 90.0; }

TEST(TAzimuthSpread, MatchesTheDirectComputationAcrossTheWrap) {
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0.0, 3.0);
  for (const double turn : {0.0, 2.5, -11.0}) {
    for (const double start : {100.0, 265.0, -80.0, 178.0}) {
      hub::TAzimuthSpread spread;
      std::vector<double> pushed;
      for (int i = 0; i < 20; ++i) {
        pushed.push_back(StationAzimuth(start + turn * i + noise(random)));
        spread.Push(pushed.back());
        const double want = DirectSpread(pushed);
        EXPECT_TRUE(std::isnan(want) ? std::isnan(spread.SpreadDeg()) : std::abs(spread.SpreadDeg() - want) < 1e-9)
            << turn << " " << start << " " << i;
      }
    }
  }
}

TEST(TAzimuthSpread, SteadyTurnGivesTheFloorAndNoiseItsDeviation) {
  // Turning steadily across the station's jump from 270 to -90 and across +-180: no scatter.
  for (const double start : {250.0, 170.0, -60.0}) {
    for (const double turn : {4.0, -4.0}) {
      hub::TAzimuthSpread spread;
      for (int i = 0; i < 12; ++i) {
        spread.Push(StationAzimuth(start + turn * i));
      }
      EXPECT_DOUBLE_EQ(spread.SpreadDeg(), hub::TAzimuthSpread::kFloorDeg) << start << " " << turn;
      spread.Push(std::nan("")); // no direction: nothing pushed
      EXPECT_DOUBLE_EQ(spread.SpreadDeg(), hub::TAzimuthSpread::kFloorDeg);
    }
  }
  // Over many windows the mean of spread^2 estimates sigma^2, also where the values wrap (269 -> -90).
  for (const double centre : {40.0, 269.0, 180.0}) {
    for (const double sigma : {0.5, 2.0, 6.0}) {
      std::mt19937 random(11);
      std::normal_distribution<double> noise(0.0, sigma);
      hub::TAzimuthSpread spread;
      double sum = 0.0;
      for (int i = 0; i < 4008; ++i) {
        spread.Push(StationAzimuth(centre + noise(random)));
        sum += i >= 8 ? spread.SpreadDeg() * spread.SpreadDeg() : 0.0;
      }
      EXPECT_NEAR(std::sqrt(sum / 4000), sigma, 0.04 * sigma) << centre << " " << sigma;
    }
  }
}

geo::TSite Site(double heading, bool upsideDown) {
  geo::TSite site;
  site.geographic = true;
  site.geodetic = {45.5, 7.25, 3.0};
  site.headingDeg = heading;
  site.upsideDown = upsideDown;
  return site;
}

station_client::TResultMessage Result(int alert, double azimuth, double second = 45.0) {
  return {alert, 0.003, {0.01, 0.02, 0.03, 0.04}, {azimuth, second}};
}

TEST(TBearingSource, BearingsOnlyWithASiteInHybridModeWithADirectionAndEnoughAlert) {
  const auto arrival = serve::SysClock::time_point{} + 1000h + 500ms;
  hub::TBearingConfig config;
  config.site = Site(90.0, false);
  config.soundDelay = 200ms;
  hub::TBearingSource source(config);
  EXPECT_FALSE(source.OnResult(Result(0, 10.0), arrival)); // below the default minimum 1
  EXPECT_FALSE(source.OnResult(Result(0, 20.0), arrival));
  EXPECT_FALSE(source.OnResult(Result(-1, 10.0), arrival));
  EXPECT_FALSE(source.OnResult(Result(2, std::nan("")), arrival));
  const std::optional<hub::TBearing> b = source.OnResult(Result(1, 30.0), arrival);
  ASSERT_TRUE(b);
  EXPECT_DOUBLE_EQ(b->bearingDeg, 60.0); // +x east, 30 degrees towards +y (north)
  EXPECT_DOUBLE_EQ(b->azimuthDeg, 30.0);
  EXPECT_TRUE(std::isnan(b->elevationDeg));                       // the station does not report its polar angle
  EXPECT_DOUBLE_EQ(b->spreadDeg, hub::TAzimuthSpread::kFloorDeg); // 10, 20, 30: steady, the others not counted
  EXPECT_EQ(b->soundTime, arrival - 200ms);
  EXPECT_EQ(b->alert, 1);

  // Upside down with the polar angle reported; a heading-less site still gives bearing messages (bearing null).
  config.site = Site(90.0, true);
  config.reportPolar = true;
  config.minAlert = 0;
  hub::TBearingSource down(config);
  const std::optional<hub::TBearing> d = down.OnResult(Result(0, 30.0, 120.0), arrival);
  ASSERT_TRUE(d);
  EXPECT_DOUBLE_EQ(d->bearingDeg, 120.0);
  EXPECT_DOUBLE_EQ(d->elevationDeg, 30.0);
  EXPECT_TRUE(std::isnan(d->spreadDeg)); // one direction so far
  config.site->headingDeg = std::nan("");
  const std::optional<hub::TBearing> n = hub::TBearingSource(config).OnResult(Result(2, 30.0, 60.0), arrival);
  ASSERT_TRUE(n);
  EXPECT_TRUE(std::isnan(n->bearingDeg));
  EXPECT_DOUBLE_EQ(n->elevationDeg, -30.0);

  config.site.reset();
  EXPECT_FALSE(hub::TBearingSource(config).OnResult(Result(2, 30.0), arrival)); // no site, no bearings
}

TEST(BearingJson, WritesTheLayoutWithSoundTimeAndNulls) {
  hub::TBearing b;
  b.soundTime = serve::SysClock::time_point{} + 24h * 20800 + 123ms;
  b.bearingDeg = 271.25;
  b.azimuthDeg = -1.25;
  b.alert = 2;
  b.dots = {0.5, std::nan("")};
  b.brd = 0.25;
  EXPECT_EQ(hub::BearingJson(b), "{\"t\":\"2026-12-13T00:00:00.123Z\",\"bearing\":271.25,\"azimuth\":-1.25,"
                                 "\"elevation\":null,\"spread\":null,\"alert\":2,\"alert_name\":\"Detected_Drone\","
                                 "\"dots\":[0.5,null],\"brd\":0.25}");
  b.elevationDeg = 12.5;
  b.spreadDeg = 0.75;
  const rapidjson::Document d = Json(hub::BearingJson(b));
  EXPECT_EQ(d["elevation"].GetDouble(), 12.5);
  EXPECT_EQ(d["spread"].GetDouble(), 0.75);
}

TEST(HubTexts, StatusAndStateCarryTheSiteAndItsBearingOnlyWithASite) {
  const auto now = hub::SteadyClock::now();
  hub::TStatusSnapshot s;
  s.haveResult = true;
  s.alert = 2;
  s.azimuthDeg = 30.0;
  s.lastMessage = now;
  const std::string without = hub::StatusJson(s, now, serve::SysClock::now());
  rapidjson::Document d = Json(without);
  EXPECT_TRUE(d["bearing"].IsNull());
  EXPECT_TRUE(d["site"].IsNull());
  // After every member there was before.
  EXPECT_EQ(without.substr(without.find("Z\",") + 2), ",\"bearing\":null,\"site\":null}");

  s.site = Site(350.0, false);
  d = Json(hub::StatusJson(s, now, serve::SysClock::now()));
  EXPECT_DOUBLE_EQ(d["bearing"].GetDouble(), 320.0);
  EXPECT_EQ(d["site"]["heading"].GetDouble(), 350.0);
  EXPECT_EQ(d["site"]["lat"].GetDouble(), 45.5);
  EXPECT_FALSE(d["site"]["upside_down"].GetBool());
  s.azimuthDeg = std::nan("");
  EXPECT_TRUE(Json(hub::StatusJson(s, now, serve::SysClock::now()))["bearing"].IsNull());
  s.site->headingDeg = std::nan("");
  s.azimuthDeg = 30.0;
  d = Json(hub::StatusJson(s, now, serve::SysClock::now()));
  EXPECT_TRUE(d["bearing"].IsNull());
  EXPECT_TRUE(d["site"]["heading"].IsNull());

  // Metrics of the bearing messages appear with a broker and a site.
  s.mqttConfigured = true;
  s.bearingsDropped = 3;
  EXPECT_NE(hub::MetricsText(s, now).find("ormelin_hub_bearings_dropped_total 3\n"), std::string::npos);
  s.site.reset();
  EXPECT_EQ(hub::MetricsText(s, now).find("bearings"), std::string::npos);

  // The MQTT state message stays as it was without a site and ends in "bearing" with one.
  hub::TMqttState state;
  state.alert = 2;
  state.azimuthDeg = 30.0;
  const std::string before = hub::MqttStateJson(state);
  EXPECT_EQ(before.find("bearing"), std::string::npos);
  state.withBearing = true;
  EXPECT_EQ(hub::MqttStateJson(state), before.substr(0, before.size() - 1) + ",\"bearing\":null}");
  state.bearingDeg = 320.0;
  EXPECT_EQ(Json(hub::MqttStateJson(state))["bearing"].GetDouble(), 320.0);
}

TEST(HubOptions, SiteAndTheBearingOptionsWithTheirRanges) {
  hub::THubOptions o;
  std::string error;
  ASSERT_EQ(hub::ParseHubOptions({"ormelin_hub", "--station", "h"}, o, error), hub::EHubParse::Run) << error;
  EXPECT_TRUE(o.siteFile.empty());
  EXPECT_EQ(o.soundDelayMs, hub::kDefaultSoundDelayMs);
  EXPECT_EQ(o.bearingMinAlert, 1);
  ASSERT_EQ(hub::ParseHubOptions({"ormelin_hub", "--station", "h", "--site", "/etc/ormelin/site.json",
                                  "--sound-delay-ms=5000", "--bearing-min-alert", "0"},
                                 o, error),
            hub::EHubParse::Run)
      << error;
  EXPECT_EQ(o.siteFile, "/etc/ormelin/site.json");
  EXPECT_EQ(o.soundDelayMs, 5000);
  EXPECT_EQ(o.bearingMinAlert, 0);
  for (const char *bad : {"--site=", "--site", "--sound-delay-ms=5001", "--sound-delay-ms=-1", "--bearing-min-alert=3",
                          "--bearing-min-alert=1.5"}) {
    error.clear();
    EXPECT_EQ(hub::ParseHubOptions({"ormelin_hub", "--station", "h", "--site", "s", bad}, o, error),
              hub::EHubParse::Error)
        << bad;
    EXPECT_FALSE(error.empty() || error.find('\n') != std::string::npos) << error;
  }
  EXPECT_EQ(hub::ParseHubOptions({"ormelin_hub", "--station", "h", "--bearing-min-alert=2"}, o, error),
            hub::EHubParse::Error);
  EXPECT_NE(error.find("--site"), std::string::npos) << error; // it shapes bearings, which need a site
  EXPECT_NE(hub::HubUsage().find("default " + std::to_string(hub::kDefaultSoundDelayMs) + ")"), std::string::npos);
}

#ifdef ORMELIN_HUB_PATH
// Runs the program to its end; its exit status, and what it wrote on standard error.
int RunHub(const std::string &args, std::string &stderrText) {
  const std::string command = std::string(ORMELIN_HUB_PATH) + " " + args + " 2>&1 >/dev/null";
  FILE *pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return -1;
  }
  for (char line[512]; std::fgets(line, sizeof line, pipe) != nullptr;) {
    stderrText += line;
  }
  const int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(HubProgram, AFileThatIsNotASiteStopsItWithTheLoadersLine) {
  const fs::path dir = fs::temp_directory_path() / ("ormelin_hub_site_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "typo.json") << R"({"lat": 45.5, "lon": 7.25, "height": 3, "headin": 90})";
  for (const auto &[file, says] :
       {std::pair{"typo.json", "unknown member \"headin\""}, {"missing.json", "cannot read the site file"}}) {
    std::string text;
    EXPECT_EQ(RunHub("--station 127.0.0.1 --site " + (dir / file).string(), text), 1) << text;
    EXPECT_NE(text.find(says), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
  fs::remove_all(dir);
}
#endif

} // namespace
