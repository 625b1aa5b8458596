// The fusion service's TAK and SAPIENT outlets: what a track and a station become, checked against the track and,
// for CoT, read back by a TAK library no one here wrote (node-cot, run with node).
#include "tools/fusion/fusion_c2.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef ORMELIN_TAK_DIR
#define ORMELIN_TAK_DIR ""
#endif

namespace {

using fusion_service::TC2Config;
using fusion_service::TC2Station;
using fusion_service::TFusionC2;
using fusion_service::TSiteFrame;

TSiteFrame Frame() { return TSiteFrame(geo::TGeodetic{51.5, -0.12, 0.0}); }

fusion::TTrack Track(std::uint64_t id, double upM, bool ground) {
  fusion::TTrack t;
  t.id = id;
  t.active = true;
  t.tFirst = 1'797'160'000.0;
  t.tLast = 1'797'160'030.0;
  t.pos = {100.0, 200.0, upM};
  t.vel = {6.0, 8.0, 0.5};
  t.hasUp = true;
  t.ellipseMajorM = 12.0;
  t.ellipseMinorM = 5.0;
  t.ellipseAzimuthDeg = 30.0;
  t.upSigma95M = 8.0;
  t.ground = ground;
  t.stations = {"east", "north", "west"};
  return t;
}

// node-cot's reading of each document in `xml`, one JSON line each; empty when node or the package is missing.
std::vector<std::string> NodeCot(const std::string &xml) {
  const std::string dir = ORMELIN_TAK_DIR;
  if (dir.empty() || !std::filesystem::exists(dir + "/node_modules/@tak-ps/node-cot")) {
    return {};
  }
  char path[] = "/tmp/ormelin-cot-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    return {};
  }
  close(fd);
  std::ofstream(path) << xml;
  const std::string command = "node " + dir + "/cot_to_geojson.mjs < " + path;
  std::vector<std::string> lines;
  if (FILE *p = popen(command.c_str(), "r"); p != nullptr) {
    std::string text;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) {
      text += buffer;
      if (!text.empty() && text.back() == '\n') {
        text.pop_back();
        lines.push_back(text);
        text.clear();
      }
    }
    pclose(p);
  }
  std::filesystem::remove(path);
  return lines;
}

TEST(FusionC2, AnAirTrackIsADroneOnTheEarthWithItsEllipseAndCourse) {
  const TSiteFrame frame = Frame();
  TC2Config config;
  config.cot = true;
  c2::TCotEvent event;
  ASSERT_TRUE(fusion_service::TrackCotEvent(Track(7, 40.0, false), frame, config, 1'797'160'031.0, event));
  EXPECT_EQ(event.uid, "ormelin-track-7");
  EXPECT_EQ(event.type, "a-u-A-M-H-Q");
  const geo::TGeodetic g = frame.ToGeodetic({100.0, 200.0, 40.0});
  EXPECT_NEAR(event.latDeg, g.latDeg, 1e-9);
  EXPECT_NEAR(event.lonDeg, g.lonDeg, 1e-9);
  EXPECT_GE(event.ceM, 12.0);             // the circle holds the 95 % ellipse
  EXPECT_EQ(event.haeM, c2::kCotUnknown); // no ellipsoid height of the ground given
  ASSERT_TRUE(event.courseDeg.has_value());
  EXPECT_NEAR(*event.courseDeg, std::atan2(6.0, 8.0) * 180.0 / M_PI, 1e-6);
  EXPECT_NEAR(*event.speedMps, 10.0, 1e-9);
  // With the ground's ellipsoid height, hae is it plus the height above ground.
  config.groundHaeM = 45.0;
  ASSERT_TRUE(fusion_service::TrackCotEvent(Track(7, 40.0, false), frame, config, 1'797'160'031.0, event));
  EXPECT_NEAR(event.haeM, 85.0, 1e-9);

  const std::vector<std::string> parsed = NodeCot(c2::CotEventXml(event));
  if (parsed.empty()) {
    GTEST_SKIP() << "node or @tak-ps/node-cot is missing (scripts/test installs them)";
  }
  rapidjson::Document d;
  d.Parse(parsed[0].c_str());
  ASSERT_TRUE(d.IsObject() && d["ok"].GetBool()) << parsed[0];
  const auto &coordinates = d["feature"]["geometry"]["coordinates"];
  EXPECT_NEAR(coordinates[0].GetDouble(), g.lonDeg, 1e-6);
  EXPECT_NEAR(coordinates[1].GetDouble(), g.latDeg, 1e-6);
  EXPECT_STREQ(d["feature"]["properties"]["type"].GetString(), "a-u-A-M-H-Q");
  EXPECT_STREQ(d["feature"]["id"].GetString(), "ormelin-track-7");
}

TEST(FusionC2, AGroundTrackIsAGroundTypeInCotAndNeverAUavInSapient) {
  const TSiteFrame frame = Frame();
  TC2Config config;
  c2::TCotEvent event;
  ASSERT_TRUE(fusion_service::TrackCotEvent(Track(3, 1.5, true), frame, config, 1'797'160'031.0, event));
  EXPECT_EQ(event.type, "a-u-G-E-V");
  c2::TDetection d;
  ASSERT_TRUE(fusion_service::TrackDetection(Track(3, 1.5, true), frame, config, d));
  EXPECT_EQ(d.objectClass, c2::TObjectClass::kLandVehicle);
  EXPECT_EQ(c2::CheckDetection(d), "");
  ASSERT_TRUE(fusion_service::TrackDetection(Track(4, 60.0, false), frame, config, d));
  EXPECT_EQ(d.objectClass, c2::TObjectClass::kUav);
  EXPECT_EQ(d.objectKey, "track-4");
  ASSERT_TRUE(std::holds_alternative<c2::TGeoLocation>(d.where));
  EXPECT_NEAR(std::get<c2::TGeoLocation>(d.where).eastErrorM, 12.0 / 2.4477, 1e-3);
  ASSERT_TRUE(d.velocity.has_value());
  EXPECT_DOUBLE_EQ(d.velocity->northMps, 8.0);
  // A local frame cannot be placed on the Earth: nothing is made.
  EXPECT_FALSE(fusion_service::TrackDetection(Track(4, 60.0, false), TSiteFrame(), config, d));
}

TEST(FusionC2, TracksGoOutAtMostOnceASecondAndAnEndedTrackHasItsLastWord) {
  const TSiteFrame frame = Frame();
  TC2Config config;
  config.cot = true;
  config.sapient = true;
  std::vector<std::string> cot;
  std::vector<c2::TDetection> sapient;
  std::vector<std::string> lines;
  TFusionC2 outlets(
      config, [&cot](const std::string &xml) { cot.push_back(xml); },
      [&sapient](c2::TDetection d) { sapient.push_back(std::move(d)); },
      [&lines](const std::string &line) { lines.push_back(line); });
  std::vector<fusion::TTrack> tracks{Track(1, 50.0, false)};
  // Four fixes a second for three seconds: three events.
  for (int i = 0; i < 12; ++i) {
    outlets.OnTracks(tracks, {1}, frame, 1'797'160'000.0 + 0.25 * i);
  }
  EXPECT_EQ(cot.size(), 3u);
  EXPECT_EQ(sapient.size(), 3u);
  tracks[0].active = false;
  outlets.OnTracks(tracks, {1}, frame, 1'797'160'003.1);
  ASSERT_EQ(cot.size(), 4u);
  EXPECT_TRUE(sapient.back().ended);
  // The final event is stale at once.
  const std::string &last = cot.back();
  const auto attr = [&last](const std::string &name) {
    const std::size_t at = last.find(name + "=\"");
    return last.substr(at + name.size() + 2, 24);
  };
  EXPECT_EQ(attr("stale"), attr("time"));
  // With a local frame nothing goes out, and the operator is told once.
  TFusionC2 local(
      config, [&cot](const std::string &xml) { cot.push_back(xml); }, {},
      [&lines](const std::string &line) { lines.push_back(line); });
  local.OnTracks(tracks, {1}, TSiteFrame(), 1.0);
  local.OnTracks(tracks, {1}, TSiteFrame(), 2.0);
  EXPECT_EQ(cot.size(), 4u);
  EXPECT_EQ(lines.size(), 1u);

  const std::vector<std::string> parsed = NodeCot(cot[0] + cot[3]);
  if (parsed.empty()) {
    GTEST_SKIP() << "node or @tak-ps/node-cot is missing";
  }
  for (const std::string &p : parsed) {
    EXPECT_NE(p.find("\"ok\":true"), std::string::npos) << p;
  }
}

TEST(FusionC2, StationsAreSensorMarkersAndTheirFreshBearingsLines) {
  TC2Config config;
  config.cot = true;
  config.cotBearings = true;
  std::vector<std::string> cot;
  TFusionC2 outlets(config, [&cot](const std::string &xml) { cot.push_back(xml); }, {}, {});
  TC2Station s;
  s.id = "north";
  s.geographic = true;
  s.latDeg = 51.501;
  s.lonDeg = -0.121;
  s.headingDeg = 130.0;
  s.haveBearing = true;
  s.bearingUnixS = 100.0;
  s.bearingDeg = 210.0;
  s.alert = 2;
  outlets.OnStations({s}, 100.5); // a marker and a line
  outlets.OnStations({s}, 100.9); // neither: the line went out under a second ago
  outlets.OnStations({s}, 101.6); // the line again
  outlets.OnStations({s}, 104.0); // the bearing is stale: nothing
  ASSERT_EQ(cot.size(), 3u);
  EXPECT_NE(cot[0].find("a-f-G-E-S"), std::string::npos);
  EXPECT_NE(cot[1].find("u-rb-a"), std::string::npos);
  EXPECT_NE(cot[2].find("u-rb-a"), std::string::npos);
  // A station placed only in a local frame is not sent.
  s.geographic = false;
  s.id = "local";
  outlets.OnStations({s}, 200.0);
  EXPECT_EQ(cot.size(), 3u);

  const std::vector<std::string> parsed = NodeCot(cot[0] + cot[1]);
  if (parsed.empty()) {
    GTEST_SKIP() << "node or @tak-ps/node-cot is missing";
  }
  for (const std::string &p : parsed) {
    EXPECT_NE(p.find("\"ok\":true"), std::string::npos) << p;
  }
}

} // namespace
