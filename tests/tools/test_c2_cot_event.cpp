// CoT events: what TAK's node-cot reads back from the XML of a track, a sensor marker and a bearing line; hostile
// texts; refused and undefined numbers; times; destination URLs.

#include "tests/tools/test_c2_cot_support.h"
#include "tools/c2/cot_event.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace std::chrono_literals;
using c2::SysClock;
using cot_test::Find;
using cot_test::Num;
using cot_test::TakParse;
using cot_test::Text;

// These feed non-finite values to the writer, which must refuse them or leave them out, never
// print them.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// 2026-12-13T15:00:00.123Z
SysClock::time_point Noon() { return SysClock::time_point(1797174000123ms); }

// Every optional field is set, so a test can build a variant by resetting or changing a single
// field. The stale time is now plus staleAfter, and the first-seen time is 95 s before now.
c2::TCotTrackInput Track() {
  c2::TCotTrackInput t;
  t.uid = "ormelin-track-17";
  t.callsign = "Drone 17";
  t.now = Noon();
  t.staleAfter = 10s;
  t.latDeg = 52.0907374;
  t.lonDeg = 5.1214201;
  t.heightAboveGroundM = 45.5;
  t.groundHaeM = 47.25;
  t.ellipseSemiMajor95M = 120.0;
  t.ellipseSemiMinor95M = 40.0;
  t.ellipseMajorAxisDeg = 30.0;
  t.height95M = 12.5;
  t.courseDeg = 275.5;
  t.speedMps = 12.25;
  t.stations = {"north", "east"};
  t.alert = true;
  t.firstSeen = Noon() - 95s;
  return t;
}

// This is the smallest event the writer accepts: uid, type, times and position, with stale 30 s
// after start. The refusal tests break one field at a time from it.
c2::TCotEvent Plain() {
  c2::TCotEvent e;
  e.uid = "u1";
  e.type = "a-u-A";
  e.time = e.start = Noon();
  e.stale = Noon() + 30s;
  e.latDeg = 10.0;
  e.lonDeg = 20.0;
  return e;
}

// EXPECT is used rather than ASSERT because the helper returns a value. A refused event marks the
// test failed, and the test goes on with whatever xml holds.
std::string Xml(const c2::TCotEvent &event) {
  std::string xml;
  std::string error;
  EXPECT_TRUE(c2::WriteCotEventXml(event, xml, error)) << error;
  return xml;
}

TEST(CotEventXml, DroneTracksReadBackByTak) {
  const c2::TCotTrackInput alerted = Track();
  c2::TCotTrackInput quiet = Track();
  quiet.alert = false;
  quiet.groundHaeM.reset(); // no ground height: hae unknown, the height above ground only in the remarks
  quiet.courseDeg = -90.0;  // folded
  c2::TCotTrackInput landed = Track();
  landed.alert = false;
  landed.onGround = true;
  landed.heightAboveGroundM.reset();
  // The three events are written into one stream, and TakParse yields one document per event, in
  // order.
  const std::string xml =
      Xml(c2::MakeDroneTrack(alerted)) + Xml(c2::MakeDroneTrack(quiet)) + Xml(c2::MakeDroneTrack(landed));
  // rfind(..., 0) == 0 is a starts-with test: the XML declaration opens the stream.
  EXPECT_EQ(xml.rfind(R"(<?xml version="1.0" encoding="UTF-8")", 0), 0u);
  EXPECT_NE(xml.find(R"(<event version="2.0")"), std::string::npos);

  const auto docs = TakParse(xml);
  ASSERT_EQ(docs.size(), 3u);
  for (const auto &d : docs) {
    ASSERT_TRUE(d["ok"].GetBool()) << Text(d, {"error"});
  }
  const auto &a = docs[0];
  EXPECT_EQ(Text(a, {"feature", "id"}), "ormelin-track-17");
  // With alert set, the type takes the hostile form a-h-A-M-H-Q. The quiet track below keeps the
  // unknown form a-u-A-M-H-Q.
  EXPECT_EQ(Text(a, {"feature", "properties", "type"}), "a-h-A-M-H-Q");
  EXPECT_EQ(Text(a, {"feature", "properties", "how"}), "m-f");
  EXPECT_EQ(Text(a, {"feature", "properties", "callsign"}), "Drone 17");
  // Coordinates come back in longitude, latitude, height order.
  const rapidjson::Value *where = Find(a, {"feature", "geometry", "coordinates"});
  ASSERT_TRUE(where != nullptr && where->IsArray() && where->Size() == 3);
  EXPECT_NEAR((*where)[0].GetDouble(), 5.1214201, 1e-9);
  EXPECT_NEAR((*where)[1].GetDouble(), 52.0907374, 1e-9);
  // The height is the ground height plus the height above ground: 47.25 + 45.5 = 92.75.
  EXPECT_NEAR((*where)[2].GetDouble(), 47.25 + 45.5, 1e-9);
  // ce comes from the semi-major axis of the 95% ellipse, and le from height95M.
  EXPECT_DOUBLE_EQ(Num(a, {"point", "ce"}), 120.0);
  EXPECT_DOUBLE_EQ(Num(a, {"point", "le"}), 12.5);
  EXPECT_DOUBLE_EQ(Num(a, {"feature", "properties", "course"}), 275.5);
  EXPECT_DOUBLE_EQ(Num(a, {"feature", "properties", "speed"}), 12.25);
  EXPECT_EQ(Text(a, {"feature", "properties", "time"}), "2026-12-13T15:00:00.123Z");
  EXPECT_EQ(Text(a, {"feature", "properties", "start"}), "2026-12-13T15:00:00.123Z");
  // stale is the event time plus staleAfter, 10 s later.
  EXPECT_EQ(Text(a, {"feature", "properties", "stale"}), "2026-12-13T15:00:10.123Z");
  const std::string remarks = Text(a, {"feature", "properties", "remarks"});
  EXPECT_NE(remarks.find("by north, east"), std::string::npos) << remarks;
  // The first-seen time is 95 s before the event time: seconds 00.123 minus 95 s gives 58:25.123
  // in the minutes and seconds.
  EXPECT_NE(remarks.find("first seen 2026-12-13T14:58:25.123Z"), std::string::npos) << remarks;
  EXPECT_NE(remarks.find("120.0 m x 40.0 m"), std::string::npos) << remarks;
  EXPECT_NE(remarks.find("ALERT"), std::string::npos) << remarks;
  EXPECT_NE(remarks.find("height above ground 45.5 m"), std::string::npos) << remarks;

  const auto &q = docs[1];
  EXPECT_EQ(Text(q, {"feature", "properties", "type"}), "a-u-A-M-H-Q");
  // Without a ground height, both hae and le fall back to kCotUnknown, even though height95M is
  // still set.
  EXPECT_DOUBLE_EQ(Num(q, {"point", "hae"}), c2::kCotUnknown);
  EXPECT_DOUBLE_EQ(Num(q, {"point", "le"}), c2::kCotUnknown);
  // The course of -90 is folded into 0..360 by adding 360, which gives 270.
  EXPECT_DOUBLE_EQ(Num(q, {"feature", "properties", "course"}), 270.0);
  EXPECT_NE(Text(q, {"feature", "properties", "remarks"}).find("height above ground 45.5 m"), std::string::npos);
  EXPECT_EQ(Text(q, {"feature", "properties", "remarks"}).find("ALERT"), std::string::npos);

  const auto &g = docs[2];
  // A landed track without an alert takes the ground type, and its reset height above ground
  // leaves no height text in the remarks.
  EXPECT_EQ(Text(g, {"feature", "properties", "type"}), "a-u-G");
  EXPECT_EQ(Text(g, {"feature", "properties", "remarks"}).find("height above ground"), std::string::npos);
}

TEST(CotEventXml, SensorMarkerAndBearingLineReadBackByTak) {
  c2::TCotSensorMarkerInput m;
  m.uid = "ormelin-station-north";
  m.callsign = "Station north";
  m.now = Noon();
  m.latDeg = -33.85;
  m.lonDeg = 151.2;
  m.haeM = 30.0;
  m.headingDeg = 400.0; // folded to 40
  m.fovDeg = 360.0;
  m.rangeM = 800.0;
  c2::TCotBearingLineInput b;
  b.uid = "ormelin-bearing-north";
  b.callsign = "Station north bearing";
  b.now = Noon();
  b.latDeg = -33.85;
  b.lonDeg = 151.2;
  b.bearingDeg = -30.0; // folded to 330
  b.elevationDeg = 12.5;
  b.lengthM = 1500.0;
  // The marker and the line are written into one stream and read back as two documents.
  const auto docs = TakParse(Xml(c2::MakeSensorMarker(m)) + Xml(c2::MakeBearingLine(b)));
  ASSERT_EQ(docs.size(), 2u);
  const auto &s = docs[0];
  ASSERT_TRUE(s["ok"].GetBool()) << Text(s, {"error"});
  EXPECT_EQ(Text(s, {"feature", "properties", "type"}), "a-f-G-E-S");
  EXPECT_EQ(Text(s, {"feature", "properties", "how"}), "h-e");
  EXPECT_EQ(Text(s, {"feature", "properties", "callsign"}), "Station north");
  // A heading of 400 folds to 40 by subtracting 360, and the field of view of 360 passes through
  // unchanged.
  EXPECT_DOUBLE_EQ(Num(s, {"feature", "properties", "sensor", "azimuth"}), 40.0);
  EXPECT_DOUBLE_EQ(Num(s, {"feature", "properties", "sensor", "fov"}), 360.0);
  EXPECT_DOUBLE_EQ(Num(s, {"feature", "properties", "sensor", "range"}), 800.0);
  EXPECT_DOUBLE_EQ(Num(s, {"point", "hae"}), 30.0);
  // A sensor marker goes stale 2 minutes after its time, while a bearing line (checked below) goes
  // stale after 5 s.
  EXPECT_EQ(Text(s, {"feature", "properties", "stale"}), "2026-12-13T15:02:00.123Z");

  const auto &l = docs[1];
  ASSERT_TRUE(l["ok"].GetBool()) << Text(l, {"error"});
  EXPECT_EQ(Text(l, {"feature", "properties", "type"}), "u-rb-a");
  const rapidjson::Value *start = Find(l, {"feature", "geometry", "coordinates"});
  ASSERT_TRUE(start != nullptr && start->IsArray() && start->Size() == 3);
  EXPECT_DOUBLE_EQ((*start)[0].GetDouble(), 151.2);
  EXPECT_DOUBLE_EQ((*start)[1].GetDouble(), -33.85);
  // The range, bearing and inclination of a bearing line each come back as a value attribute of a
  // detail element.
  EXPECT_DOUBLE_EQ(Num(l, {"detail", "range", "_attributes", "value"}), 1500.0);
  EXPECT_DOUBLE_EQ(Num(l, {"detail", "bearing", "_attributes", "value"}), 330.0);
  EXPECT_DOUBLE_EQ(Num(l, {"detail", "inclination", "_attributes", "value"}), 12.5);
  EXPECT_EQ(Text(l, {"detail", "rangeUnits", "_attributes", "value"}), "1");       // metric
  EXPECT_EQ(Text(l, {"detail", "bearingUnits", "_attributes", "value"}), "0");     // degrees
  EXPECT_EQ(Text(l, {"detail", "northRef", "_attributes", "value"}), "0");         // true north
  EXPECT_EQ(Text(l, {"detail", "strokeColor", "_attributes", "value"}), "-65536"); // 0xFFFF0000
  EXPECT_EQ(Text(l, {"feature", "properties", "stale"}), "2026-12-13T15:00:05.123Z");
}

// Names set by users reach the XML: quotes, markup, entities, line breaks and control characters must neither break
// the document nor change what a TAK client shows, beyond the documented replacements.
TEST(CotEventXml, HostileTextsComeBackAsWritten) {
  c2::TCotEvent e = Plain();
  // Every XML-special character appears in the uid, and the uid must come back byte for byte.
  e.uid = R"(id"&<x>'y)";
  e.callsign = "Bob \"the <drone>\" & 'co'\nline\ttab";
  // The remarks hold closing tags, a CDATA terminator, entity text that must come back literally
  // and not decoded, CRLF and valid multibyte UTF-8, and all of it must come back unchanged.
  e.remarks = "</remarks></detail><script>&amp;]]>\n\tend\r\nZ\xC3\xBCrich \xE2\x9C\x88";
  c2::TCotEvent controls = Plain();
  controls.uid = "controls";
  // The callsign holds single-byte control characters and a two-byte control sequence between
  // letters. Each comes back as one space, which gives "a b c d e".
  controls.callsign = "a\x01"
                      "b\x1b"
                      "c\x7f"
                      "d\xC2\x85"
                      "e";
  // Invalid UTF-8 comes back as the three-byte replacement sequence: two stray bytes give two, the
  // cut lead byte one, the three-byte surrogate encoding three, and the final three-byte sequence
  // one.
  controls.remarks = "bad \xFF\xFE utf8 \xC3 cut \xED\xA0\x80 surrogate \xEF\xBF\xBF end";
  const std::string xml = Xml(e) + Xml(controls);
  // No raw control byte other than newline and tab may appear. Since the remarks still come back
  // with their carriage return, that byte must be written as a character reference.
  for (const char c : xml) {
    const auto u = static_cast<unsigned char>(c);
    EXPECT_FALSE(u < 0x20 && c != '\n' && c != '\t') << "control byte " << int(u) << " in " << xml;
  }
  const auto docs = TakParse(xml);
  ASSERT_EQ(docs.size(), 2u);
  ASSERT_TRUE(docs[0]["ok"].GetBool()) << Text(docs[0], {"error"});
  EXPECT_EQ(Text(docs[0], {"feature", "id"}), e.uid);
  EXPECT_EQ(Text(docs[0], {"feature", "properties", "callsign"}), e.callsign);
  EXPECT_EQ(Text(docs[0], {"feature", "properties", "remarks"}), e.remarks);

  ASSERT_TRUE(docs[1]["ok"].GetBool()) << Text(docs[1], {"error"});
  EXPECT_EQ(Text(docs[1], {"feature", "properties", "callsign"}), "a b c d e");
  EXPECT_EQ(Text(docs[1], {"feature", "properties", "remarks"}),
            "bad \xEF\xBF\xBD\xEF\xBF\xBD utf8 \xEF\xBF\xBD cut \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD surrogate "
            "\xEF\xBF\xBD end");
}

TEST(CotEventXml, RefusesWhatCannotBeShown) {
  // A refusal must leave the output string untouched, name the field in a one-line error, and make
  // CotEventXml return an empty string.
  const auto refused = [](const c2::TCotEvent &event, const char *expectInError) {
    std::string xml = "untouched";
    std::string error;
    EXPECT_FALSE(c2::WriteCotEventXml(event, xml, error));
    EXPECT_EQ(xml, "untouched");
    EXPECT_NE(error.find(expectInError), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(c2::CotEventXml(event), "");
  };
  c2::TCotEvent e = Plain();
  e.latDeg = kNaN;
  refused(e, "latitude");
  e = Plain();
  e.lonDeg = -kInf;
  refused(e, "longitude");
  e = Plain();
  // The latitude and longitude limits are checked just outside ±90 and ±180.
  e.latDeg = 90.0001;
  refused(e, "latitude");
  e = Plain();
  e.lonDeg = 180.5;
  refused(e, "longitude");
  e = Plain();
  e.uid.clear();
  refused(e, "uid");
  e = Plain();
  e.type.clear();
  refused(e, "type");
  e = Plain();
  // stale may not come before start; 1 ms earlier is enough to be refused.
  e.stale = e.start - 1ms;
  refused(e, "stale");
  e = Plain();
  e.type = "u-rb-a";
  // The first value of TCotRangeBearing is checked as the range and the second as the bearing. A
  // zero or non-finite range is refused, and so is an infinite bearing.
  e.rangeBearing = c2::TCotRangeBearing{0.0, 10.0, 0.0};
  refused(e, "range");
  e.rangeBearing = c2::TCotRangeBearing{kNaN, 10.0, 0.0};
  refused(e, "range");
  e.rangeBearing = c2::TCotRangeBearing{100.0, kInf, 0.0};
  refused(e, "bearing");
  e = Plain();
  e.uid = "line\nbreak";
  e.latDeg = kNaN;
  refused(e, "line?break"); // the uid in the message stays on one line

  // The edges themselves are fine.
  e = Plain();
  // The limits are inclusive: latitude -90, longitude 180, and a stale time equal to the start are
  // all accepted.
  e.latDeg = -90.0;
  e.lonDeg = 180.0;
  e.stale = e.start;
  EXPECT_FALSE(c2::CotEventXml(e).empty());
}

// Optional numbers that are non-finite or out of range never refuse the event. Each becomes
// unknown or is left out, and the fields around it are kept.
TEST(CotEventXml, UnusableOptionalNumbersHaveDefinedOutcomes) {
  c2::TCotEvent e = Plain();
  e.haeM = kNaN;
  e.ceM = -1.0;
  e.leM = 1e300;
  e.courseDeg = kNaN;
  e.speedMps = 3.0; // a speed without a course still goes in <track>
  e.heightAboveGroundM = kInf;
  // The outcomes show the order of TCotSensor: the NaN azimuth and the infinite range are dropped,
  // and the fov of 90 is kept.
  e.sensor = c2::TCotSensor{kNaN, 90.0, kInf};
  c2::TCotEvent noTrack = Plain();
  noTrack.uid = "u2";
  noTrack.courseDeg = kInf;
  noTrack.speedMps = kNaN;
  const std::string xml = Xml(e) + Xml(noTrack);
  // The text "nan" or "inf" would appear if a non-finite value were formatted into the XML.
  EXPECT_EQ(xml.find("nan"), std::string::npos);
  EXPECT_EQ(xml.find("inf"), std::string::npos);
  const auto docs = TakParse(xml);
  ASSERT_EQ(docs.size(), 2u);
  const auto &d = docs[0];
  ASSERT_TRUE(d["ok"].GetBool()) << Text(d, {"error"});
  // A NaN hae, a negative ce and an le of 1e300 all come back as kCotUnknown.
  EXPECT_DOUBLE_EQ(Num(d, {"point", "hae"}), c2::kCotUnknown);
  EXPECT_DOUBLE_EQ(Num(d, {"point", "ce"}), c2::kCotUnknown);
  EXPECT_DOUBLE_EQ(Num(d, {"point", "le"}), c2::kCotUnknown);
  EXPECT_EQ(Find(d, {"detail", "track", "_attributes", "course"}), nullptr);
  EXPECT_DOUBLE_EQ(Num(d, {"detail", "track", "_attributes", "speed"}), 3.0);
  // The infinite height above ground leaves no remarks element at all, since it is the only thing
  // that would fill one.
  EXPECT_EQ(Find(d, {"feature", "properties", "remarks"}), nullptr);
  EXPECT_EQ(Find(d, {"feature", "properties", "sensor", "azimuth"}), nullptr);
  EXPECT_EQ(Find(d, {"feature", "properties", "sensor", "range"}), nullptr);
  EXPECT_DOUBLE_EQ(Num(d, {"feature", "properties", "sensor", "fov"}), 90.0);
  ASSERT_TRUE(docs[1]["ok"].GetBool()) << Text(docs[1], {"error"});
  // When neither the course nor the speed is usable, the track element is left out entirely.
  EXPECT_EQ(Find(docs[1], {"detail", "track"}), nullptr);
}

// Milliseconds are truncated toward the past, not rounded to the nearest: -1 ms gives .999 of the
// previous day, and 999999 µs gives .999.
TEST(CotTime, IsUtcWithMillisecondsRoundedDown) {
  EXPECT_EQ(c2::CotTime(SysClock::time_point{}), "1970-01-01T00:00:00.000Z");
  // 1234567 ms is 1234 s and 567 ms, that is 20 min 34.567 s.
  EXPECT_EQ(c2::CotTime(SysClock::time_point(1234567ms)), "1970-01-01T00:20:34.567Z");
  EXPECT_EQ(c2::CotTime(SysClock::time_point(-1ms)), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(c2::CotTime(SysClock::time_point(std::chrono::microseconds(999999))), "1970-01-01T00:00:00.999Z");
  // 2024-02-29T23:59:59.500Z
  const auto leap = std::chrono::sys_days{std::chrono::year{2024} / 2 / 29} + 23h + 59min + 59s + 500ms;
  // A time on a leap day checks that the calendar conversion handles that day.
  EXPECT_EQ(c2::CotTime(leap), "2024-02-29T23:59:59.500Z");
}

TEST(ParseCotUrl, ReadsTheThreeTransports) {
  struct TCase {
    const char *text;
    c2::TCotTransport transport;
    const char *host;
    int port;
    const char *back;
  };
  // Schemes match without regard to case, ssl is read as tls, and an IPv6 host loses its brackets
  // when parsed. Text() writes the lowercase scheme and puts the brackets back. Ports 1 and 65535
  // are the inclusive limits.
  const TCase cases[] = {
      {"udp://239.2.3.1:6969", c2::TCotTransport::kUdp, "239.2.3.1", 6969, "udp://239.2.3.1:6969"},
      {"UDP://192.0.2.7:4242", c2::TCotTransport::kUdp, "192.0.2.7", 4242, "udp://192.0.2.7:4242"},
      {"tcp://tak-server.example:8087", c2::TCotTransport::kTcp, "tak-server.example", 8087,
       "tcp://tak-server.example:8087"},
      {"tls://10.0.0.5:8089", c2::TCotTransport::kTls, "10.0.0.5", 8089, "tls://10.0.0.5:8089"},
      {"ssl://tak_1:1", c2::TCotTransport::kTls, "tak_1", 1, "tls://tak_1:1"},
      {"udp://[ff02::1]:65535", c2::TCotTransport::kUdp, "ff02::1", 65535, "udp://[ff02::1]:65535"},
      {"tcp://[::1]:8087", c2::TCotTransport::kTcp, "::1", 8087, "tcp://[::1]:8087"},
  };
  for (const TCase &c : cases) {
    c2::TCotUrl url;
    std::string error;
    ASSERT_TRUE(c2::ParseCotUrl(c.text, url, error)) << c.text << ": " << error;
    EXPECT_EQ(url.transport, c.transport) << c.text;
    EXPECT_EQ(url.host, c.host) << c.text;
    EXPECT_EQ(url.port, c.port) << c.text;
    EXPECT_EQ(url.Text(), c.back) << c.text;
  }
}

TEST(ParseCotUrl, RefusesEverythingElseInOneLine) {
  // The refused texts cover a missing or unknown scheme, a malformed separator, an empty host,
  // ports that are missing, empty, zero, out of range, negative or non-numeric, trailing text,
  // unbracketed or malformed IPv6, spaces, user info, line breaks, and multicast over TCP or TLS.
  const char *bad[] = {
      "",
      "239.2.3.1:6969",
      "http://tak:8080",
      "udp//host:1",
      "udp://:6969",
      "udp://host",
      "udp://host:",
      "udp://host:0",
      "udp://host:65536",
      "udp://host:99999999999999999999999",
      "udp://host:-1",
      "udp://host:12ab",
      "tcp://host:8087/path",
      "tcp://host:8087 ",
      "udp://ff02::1:6969",
      "udp://[ff02::1:6969",
      "udp://[not-v6]:6969",
      "udp://[::1]6969",
      "udp://bad host:1",
      "udp://user@host:1",
      "udp://ho\nst:1",
      "tcp://239.2.3.1:8087",
      "tls://[ff02::1]:8089",
  };
  for (const char *text : bad) {
    c2::TCotUrl url;
    // The sentinel shows that a refused parse leaves the TCotUrl as it was.
    url.host = "sentinel";
    std::string error;
    EXPECT_FALSE(c2::ParseCotUrl(text, url, error)) << text;
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(url.host, "sentinel") << text;
  }
  c2::TCotUrl url;
  std::string error;
  EXPECT_FALSE(c2::ParseCotUrl("tcp://239.2.3.1:8087", url, error));
  EXPECT_NE(error.find("multicast"), std::string::npos) << error;
  EXPECT_FALSE(c2::ParseCotUrl("http://tak:8080", url, error));
  EXPECT_NE(error.find("'http'"), std::string::npos) << error;
}

} // namespace
