// A single hub's TAK and SAPIENT outlets: the station's marker, its bearing lines while it detects, and each
// detection event as SAPIENT direction reports from its opening to its end.
#include "tools/hub/hub_c2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using hub::TBearing;
using hub::TDetectionEvent;
using hub::THubC2;
using hub::THubC2Config;

const serve::SysClock::time_point kT0 = serve::SysClock::time_point(std::chrono::seconds(1'797'160'000));

geo::TSite Site(bool geographic) {
  geo::TSite s;
  s.geographic = geographic;
  s.geodetic = {51.5, -0.12, 4.0};
  s.enu = {10.0, 20.0, 3.0};
  s.headingDeg = 130.0;
  return s;
}

TBearing Bearing(serve::SysClock::time_point t, int alert) {
  TBearing b;
  b.soundTime = t;
  b.bearingDeg = 210.0;
  b.azimuthDeg = 80.0;
  b.elevationDeg = 12.0;
  b.spreadDeg = 1.5;
  b.alert = alert;
  b.dots = {0.2, 0.97, 0.5, 0.9};
  return b;
}

struct TOut {
  std::vector<std::string> cot;
  std::vector<c2::TDetection> sapient;
};

THubC2 Outlets(TOut &out, bool geographic, bool withUrl = true) {
  THubC2Config config;
  config.id = "north";
  config.site = Site(geographic);
  config.groundHaeM = 45.0;
  config.cot = true;
  config.sapient = true;
  config.sapientNodeId = c2::UuidFromName("hub:north");
  config.eventUrlBase = withUrl ? "http://hub.local:8080/api/events/" : "";
  return THubC2(
      config, [&out](const std::string &xml) { out.cot.push_back(xml); },
      [&out](c2::TDetection d) { out.sapient.push_back(std::move(d)); });
}

TEST(HubC2, TheStationIsAMarkerSentAgainEveryHalfMinute) {
  TOut out;
  THubC2 outlets = Outlets(out, true);
  for (int s = 0; s <= 65; ++s) {
    outlets.EverySecond(kT0 + std::chrono::seconds(s));
  }
  ASSERT_EQ(out.cot.size(), 3u); // at 0, 30 and 60 s
  EXPECT_NE(out.cot[0].find("type=\"a-f-G-E-S\""), std::string::npos);
  EXPECT_NE(out.cot[0].find("uid=\"ormelin-station-north\""), std::string::npos);
  EXPECT_NE(out.cot[0].find("hae=\"49"), std::string::npos); // ground 45 m + 4 m above it
  // A clock stepped back is not waited for.
  outlets.EverySecond(kT0 - 1h);
  EXPECT_EQ(out.cot.size(), 4u);
  // A site in east/north/up cannot be placed on the Earth: nothing goes to TAK.
  TOut local;
  THubC2 localOutlets = Outlets(local, false);
  localOutlets.EverySecond(kT0);
  localOutlets.OnBearing(Bearing(kT0, 2), nullptr);
  EXPECT_TRUE(local.cot.empty());
}

TEST(HubC2, AnEventIsReportedFromItsFirstBearingToItsEndWithTheClip) {
  TOut out;
  THubC2 outlets = Outlets(out, true);
  // Bearings at alert 1 outside an event: neither a line nor a report.
  outlets.OnBearing(Bearing(kT0, 1), nullptr);
  EXPECT_TRUE(out.cot.empty());
  EXPECT_TRUE(out.sapient.empty());
  TDetectionEvent event;
  event.id = 17;
  event.start = kT0 + 1s;
  outlets.OnEvent(event, true);
  // Seven bearings a second for two seconds: a line and a report each second.
  for (int i = 0; i < 14; ++i) {
    outlets.OnBearing(Bearing(kT0 + 1s + std::chrono::milliseconds(143 * i), 2), &event);
  }
  EXPECT_EQ(out.cot.size(), 2u);
  ASSERT_EQ(out.sapient.size(), 2u);
  const c2::TDetection d = out.sapient.front();
  ASSERT_TRUE(std::holds_alternative<c2::TRangeBearing>(d.where));
  const auto &rb = std::get<c2::TRangeBearing>(d.where);
  EXPECT_DOUBLE_EQ(rb.azimuthDeg, 210.0);
  EXPECT_DOUBLE_EQ(rb.elevationDeg, 12.0);
  EXPECT_DOUBLE_EQ(rb.azimuthErrorDeg, 1.5);
  EXPECT_DOUBLE_EQ(d.classConfidence, 0.97);
  EXPECT_EQ(d.objectClass, c2::TObjectClass::kUav);
  EXPECT_EQ(c2::CheckDetection(d), "");
  event.closed = true;
  event.end = kT0 + 3s;
  outlets.OnEvent(event, false);
  ASSERT_EQ(out.sapient.size(), 3u);
  const c2::TDetection last = out.sapient.back();
  EXPECT_TRUE(last.ended);
  EXPECT_EQ(last.fileUrl, "http://hub.local:8080/api/events/17/clip");
  // One object: every report of the event has the same key and start, so the same object_id.
  for (const c2::TDetection &r : out.sapient) {
    EXPECT_EQ(r.objectKey, d.objectKey);
    EXPECT_EQ(r.objectStart, event.start);
  }
  // The next event is a new object, and its first bearing is reported at once.
  TDetectionEvent next;
  next.start = kT0 + 10s;
  outlets.OnEvent(next, true);
  outlets.OnBearing(Bearing(kT0 + 10s, 2), &next);
  ASSERT_EQ(out.sapient.size(), 4u);
  EXPECT_NE(out.sapient.back().objectKey, d.objectKey);
}

TEST(HubC2, WithoutAHeadingNothingGeographicIsSaid) {
  TOut out;
  THubC2 outlets = Outlets(out, true, false);
  TDetectionEvent event;
  event.start = kT0;
  outlets.OnEvent(event, true);
  TBearing b = Bearing(kT0, 2);
  b.bearingDeg = std::nan("");
  outlets.OnBearing(b, &event);
  outlets.OnEvent(event, false);
  EXPECT_TRUE(out.cot.empty());
  EXPECT_TRUE(out.sapient.empty());
}

TEST(HubC2, TheNodeIsAnAcousticSensorAtTheSiteFacingItsHeading) {
  const c2::TNodeInfo node = hub::HubNodeInfo("north", Site(true), 45.0, 5s);
  EXPECT_TRUE(c2::IsUuid(node.nodeId));
  EXPECT_EQ(node.nodeId, hub::HubNodeInfo("north", Site(false), std::nullopt, 5s).nodeId); // stable per id
  EXPECT_DOUBLE_EQ(node.latitudeDeg, 51.5);
  EXPECT_DOUBLE_EQ(node.altitudeM, 49.0);
  EXPECT_DOUBLE_EQ(node.headingDeg, 130.0);
  EXPECT_TRUE(node.reportsRangeBearing);
  EXPECT_EQ(c2::CheckNodeInfo(node), "");
  // Without latitude/longitude the place is unknown, and the node can still register.
  const c2::TNodeInfo local = hub::HubNodeInfo("north", Site(false), std::nullopt, 5s);
  EXPECT_TRUE(std::isnan(local.latitudeDeg));
  EXPECT_EQ(c2::CheckNodeInfo(local), "");
}

} // namespace
