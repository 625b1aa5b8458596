// The fusion service's pure parts: its command line, the bearing message reader, the station topics, the frame
// the sites are placed in, the texts made from hand-built tracks, and the desk driven on a made-up timeline by
// three stations hearing a circling drone.

#include "tests/tools/test_fusion_core_scene.h"
#include "tools/fusion/bearing_message.h"
#include "tools/fusion/fusion_desk.h"
#include "tools/fusion/fusion_http.h"
#include "tools/fusion/fusion_service.h"
#include "tools/fusion/fusion_texts.h"
#include "tools/fusion/service_options.h"
#include "tools/fusion/site_frame.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace fusion_service;

// Parses the text into a rapidjson document. A parse error is recorded as a non-fatal expectation
// that carries the text, and the document is still returned, so the test goes on to its own
// checks.
rapidjson::Document Json(const std::string &text) {
  rapidjson::Document d;
  d.Parse(text.c_str(), text.size());
  EXPECT_FALSE(d.HasParseError()) << text;
  return d;
}

// Taking args by value lets the program name go in front without touching the caller's list. That
// makes the vector read like a full command line whose first entry is the program's name.
EServiceParse Parse(std::vector<std::string> args, TServiceOptions &o, std::string &error) {
  args.insert(args.begin(), "ormelin_fusion");
  return ParseServiceOptions(args, o, error);
}

// ---- command line

TEST(ServiceOptions, DefaultsAndEveryOption) {
  // One options object serves both runs below, so the second run's checks only look at fields that
  // it sets itself.
  TServiceOptions o;
  std::string error;
  // Only --mqtt is needed; an empty command line fails naming it, as the next test shows. Its
  // value splits at the colon, so "broker:1884" gives host "broker" and port 1884. Everything
  // checked after this is a default.
  ASSERT_EQ(Parse({"--mqtt", "broker:1884"}, o, error), EServiceParse::Run) << error;
  EXPECT_EQ(o.mqttHost, "broker");
  EXPECT_EQ(o.mqttPort, 1884);
  EXPECT_EQ(o.httpHost, "127.0.0.1");
  EXPECT_EQ(o.httpPort, 8090);
  EXPECT_EQ(o.id, "fusion");
  EXPECT_TRUE(o.travelTime);
  EXPECT_EQ(o.minAlert, 1);
  EXPECT_EQ(o.trackEndS, 10.0);
  EXPECT_FALSE(o.haveOrigin);

  // Both "--opt value" and "--opt=value" are accepted. Here the = form carries an extent whose
  // first number starts with a minus sign.
  ASSERT_EQ(Parse({"--mqtt=127.0.0.1:1883", "--http", "0.0.0.0:9000", "--token-file", "/etc/t", "--id", "north-2",
                   "--origin", "52.1,-4.25", "--map-image", "m.png", "--map-extent=-4.3,52.0,-4.2,52.2",
                   "--no-travel-time", "--min-alert", "2", "--track-end", "2.5", "--web-dir", "/w"},
                  o, error),
            EServiceParse::Run)
      << error;
  EXPECT_EQ(o.httpHost, "0.0.0.0");
  EXPECT_EQ(o.httpPort, 9000);
  EXPECT_EQ(o.tokenFile, "/etc/t");
  EXPECT_EQ(o.id, "north-2");
  EXPECT_TRUE(o.haveOrigin);
  EXPECT_DOUBLE_EQ(o.originLatDeg, 52.1);
  EXPECT_DOUBLE_EQ(o.originLonDeg, -4.25);
  EXPECT_EQ(o.mapImage, "m.png");
  // The extent is read as west, south, east, north: longitudes -4.3 and -4.2 and latitudes 52.0
  // and 52.2.
  EXPECT_EQ(o.mapExtent, (std::array<double, 4>{-4.3, 52.0, -4.2, 52.2}));
  EXPECT_FALSE(o.travelTime);
  EXPECT_EQ(o.minAlert, 2);
  EXPECT_EQ(o.trackEndS, 2.5);
  // A trailing slash is added to the web directory, so "/w" is kept as "/w/".
  EXPECT_EQ(o.webDir, "/w/");
  EXPECT_EQ(Parse({"--min-alert", "x", "-h"}, o, error), EServiceParse::Error); // in order: the error first
  // Help is only returned when everything before it parses; here a valid --mqtt comes first.
  EXPECT_EQ(Parse({"--mqtt", "b:1", "--help"}, o, error), EServiceParse::Help);
}

// For each case the parse must fail and the error must contain the given fragment. The error must
// also have no newline, so it stays one log line.
TEST(ServiceOptions, EveryBadValueIsOneLineNamingTheOption) {
  // Cases in order: no --mqtt, no port, port 0, port above 65535, and an option at the end with no
  // value. Then an id holding a topic separator or wildcard, or an empty id. Origins must be two
  // finite numbers with latitude within ±90 and no leading space. The map image and the extent
  // need each other, and west must be below east. --min-alert refuses 3 and -1, and --track-end
  // refuses 0 and infinity.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "--mqtt"},
      {{"--mqtt", "nohost"}, "--mqtt"},
      {{"--mqtt", "h:0"}, "--mqtt"},
      {{"--mqtt", "h:1", "--http", "h:70000"}, "--http"},
      {{"--mqtt", "h:1", "--http"}, "needs a value"},
      {{"--mqtt", "h:1", "--bogus", "1"}, "unknown option '--bogus'"},
      {{"--mqtt", "h:1", "--id", "a/b"}, "--id"},
      {{"--mqtt", "h:1", "--id", "+"}, "--id"},
      {{"--mqtt", "h:1", "--id", ""}, "--id"},
      {{"--mqtt", "h:1", "--origin", "91,0"}, "--origin"},
      {{"--mqtt", "h:1", "--origin", "52"}, "--origin"},
      {{"--mqtt", "h:1", "--origin", "52,5,1"}, "--origin"},
      {{"--mqtt", "h:1", "--origin", "nan,5"}, "--origin"},
      {{"--mqtt", "h:1", "--origin", " 52,5"}, "--origin"},
      {{"--mqtt", "h:1", "--map-image", "m.png"}, "--map-extent"},
      {{"--mqtt", "h:1", "--map-extent", "0,0,1,1"}, "--map-image"},
      {{"--mqtt", "h:1", "--map-image", "m", "--map-extent", "1,0,0,1"}, "W < E"},
      {{"--mqtt", "h:1", "--map-image", "m", "--map-extent", "0,0,1"}, "four numbers"},
      {{"--mqtt", "h:1", "--min-alert", "3"}, "--min-alert"},
      {{"--mqtt", "h:1", "--min-alert", "-1"}, "--min-alert"},
      {{"--mqtt", "h:1", "--track-end", "0"}, "--track-end"},
      {{"--mqtt", "h:1", "--track-end", "inf"}, "--track-end"},
      {{"--mqtt", "h:1", "--no-travel-time=yes"}, "takes no value"},
      {{"--mqtt", "h:1", "--token-file", ""}, "--token-file"},
  };
  for (const auto &[args, part] : cases) {
    // Fresh options and error text for each case, so nothing from a previous failure can match the
    // fragment.
    TServiceOptions o;
    std::string error;
    EXPECT_EQ(Parse(args, o, error), EServiceParse::Error) << part;
    EXPECT_NE(error.find(part), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

// Plain and exponent forms are accepted: "1e3" gives 1000. Refused are empty text, trailing
// characters, hex, inf and nan, leading space, values that overflow a double, and a doubled sign.
TEST(ServiceOptions, DecimalsTakeOnlyPlainFiniteNumbers) {
  double v = 0.0;
  EXPECT_TRUE(ParseDecimal("-4.25", v));
  EXPECT_EQ(v, -4.25);
  EXPECT_TRUE(ParseDecimal("1e3", v));
  EXPECT_EQ(v, 1000.0);
  for (const char *bad : {"", "1.5x", "0x10", "inf", "nan", " 1", "1e999", "--1"}) {
    EXPECT_FALSE(ParseDecimal(bad, v)) << bad;
  }
  std::vector<double> list;
  // The second argument is the number of values wanted, three here. An empty field ("1,,3") or a
  // trailing comma ("1,2,") is refused.
  EXPECT_TRUE(ParseDecimalList("1,2.5,-3", 3, list));
  EXPECT_EQ(list, (std::vector<double>{1.0, 2.5, -3.0}));
  EXPECT_FALSE(ParseDecimalList("1,,3", 3, list));
  EXPECT_FALSE(ParseDecimalList("1,2,", 3, list));
}

// ---- the bearing message and the topics

TEST(TBearingParser, ReadsTheHubsMessageAndItsNulls) {
  // A null return means the message was read. Otherwise the return is the text of the reason.
  TBearingParser parser;
  TBearingMessage m;
  ASSERT_EQ(parser.Parse(R"({"t":"2026-12-13T15:00:00.125Z","bearing":271.5,"azimuth":-12.25,"elevation":18.5,)"
                         R"("spread":2.5,"alert":2,"alert_name":"Detected_Drone","dots":[0.1,0.2,0.3,null],)"
                         R"("brd":0.01})",
                         m),
            nullptr);
  // The fraction of the ISO time survives: the whole-second time plus 0.125 s.
  EXPECT_DOUBLE_EQ(m.tUnixS, 1797174000.125);
  EXPECT_DOUBLE_EQ(m.bearingDeg, 271.5);
  // The azimuth is kept as sent, negative included, unlike the bearing, which is wrapped (see -10
  // below).
  EXPECT_DOUBLE_EQ(m.azimuthDeg, -12.25);
  EXPECT_DOUBLE_EQ(m.elevationDeg, 18.5);
  EXPECT_DOUBLE_EQ(m.spreadDeg, 2.5);
  // alert_name, dots and brd are accepted without failing the parse; no field of the message is
  // checked for them here.
  EXPECT_EQ(m.alert, 2);

  // The same parser again: nothing of the previous message survives.
  ASSERT_EQ(parser.Parse(R"( {"alert":1,"elevation":null,"spread":null,"bearing":null,"t":"2026-12-13T15:00:01Z",)"
                         R"("new_member":{"nested":[1,{"t":5}]}} )",
                         m),
            nullptr);
  // Explicit nulls become NaN. The azimuth, absent this time, is NaN too rather than the -12.25
  // from the first message. That is the reset that the comment above asks for.
  EXPECT_TRUE(std::isnan(m.bearingDeg));
  EXPECT_TRUE(std::isnan(m.azimuthDeg));
  EXPECT_TRUE(std::isnan(m.elevationDeg));
  EXPECT_TRUE(std::isnan(m.spreadDeg));
  // Members the reader does not know, nested ones included, are skipped without error, even one
  // that holds its own "t".
  EXPECT_EQ(m.alert, 1);
  // A time with no fraction gives a whole number of seconds, one second after the first message's
  // whole second.
  EXPECT_DOUBLE_EQ(m.tUnixS, 1797174001.0);

  ASSERT_EQ(parser.Parse(R"({"t":"2026-12-13T15:00:00Z","bearing":-10,"alert":0})", m), nullptr);
  // Negative bearings are wrapped into [0, 360): -10 becomes 350.
  EXPECT_DOUBLE_EQ(m.bearingDeg, 350.0);
}

TEST(TBearingParser, RefusesWhatIsNotABearingWithAReason) {
  // A valid time member, spliced into the cases that test other members.
  const std::string t = R"("t":"2026-12-13T15:00:00Z")";
  // The time must be an ISO 8601 string, and a number or null is refused with its own reason. The
  // alert must be an integer, so 1.5 and true fail. Elevation above 90 and negative spread fail,
  // and a bearing of 1e9 is out of range. Text after the object or an unclosed object is not JSON.
  // 5000 spaces are refused for length, the reason naming the 4096 limit, before any parsing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty"},
      {"not json", "not JSON"},
      {"[1,2]", "not a JSON object"},
      {"42", "not a JSON object"},
      {R"({"bearing":1,"alert":2})", "\"t\" is missing"},
      {"{" + t + R"(,"alert":2})", "\"bearing\" is missing"},
      {"{" + t + R"(,"bearing":1})", "\"alert\" is missing"},
      {R"({"t":"yesterday","bearing":1,"alert":2})", "ISO 8601"},
      {R"({"t":12,"bearing":1,"alert":2})", "time text"},
      {R"({"t":null,"bearing":1,"alert":2})", "\"t\" is null"},
      {"{" + t + R"(,"bearing":"north","alert":2})", "wrong type"},
      {"{" + t + R"(,"bearing":[1],"alert":2})", "wrong type"},
      {"{" + t + R"(,"bearing":1,"alert":1.5})", "not a level"},
      {"{" + t + R"(,"bearing":1,"alert":true})", "wrong type"},
      {"{" + t + R"(,"bearing":1,"alert":2,"elevation":91})", "elevation"},
      {"{" + t + R"(,"bearing":1,"alert":2,"spread":-1})", "spread"},
      {"{" + t + R"(,"bearing":1e9,"alert":2})", "out of range"},
      {"{" + t + R"(,"bearing":1,"alert":2} x)", "not JSON"},
      {"{" + t + R"(,"bearing":1,"alert":2)", "not JSON"},
      {std::string(5000, ' '), "4096"},
  };
  // One parser reads every case, so a refusal must not leave it unable to give the next reason.
  TBearingParser parser;
  for (const auto &[text, reason] : cases) {
    TBearingMessage m;
    // The reason is compared as text; only a fragment of it has to match.
    const char *why = parser.Parse(text, m);
    ASSERT_NE(why, nullptr) << text;
    EXPECT_NE(std::string(why).find(reason), std::string::npos) << text << " -> " << why;
  }
}

TEST(StationTopic, TakesTheStationsTwoTopicsOnly) {
  // Filled with the station id when the topic is one of the two station topics.
  std::string_view id;
  // A topic has three levels: the prefix, the station id and "bearing" or "site".
  EXPECT_EQ(StationTopic("ormelin/north/bearing", id), ETopic::kBearing);
  EXPECT_EQ(id, "north");
  EXPECT_EQ(StationTopic("ormelin/a_b-1/site", id), ETopic::kSite);
  EXPECT_EQ(id, "a_b-1");
  // Refused: another last level, an empty id, two or four levels, another prefix, a trailing slash
  // and a prefix in another case.
  for (const char *other : {"ormelin/north/state", "ormelin//bearing", "ormelin/bearing", "ormelin/a/b/site",
                            "homeassistant/x/site", "ormelin/north/bearing/", "Ormelin/n/site"}) {
    EXPECT_EQ(StationTopic(other, id), ETopic::kOther) << other;
  }
}

// ---- the frame

geo::TSite GeoSite(double lat, double lon, double height, double heading = 0.0) {
  // The flag marks the site as latitude/longitude/height; enu is left at its default.
  geo::TSite s;
  s.geographic = true;
  s.geodetic = {lat, lon, height};
  s.headingDeg = heading;
  return s;
}

geo::TSite LocalSite(double e, double n, double up, double heading = 0.0) {
  // geographic is left at its default, which the frame treats as an east/north/up site, as the
  // tests below show.
  geo::TSite s;
  s.enu = {e, n, up};
  s.headingDeg = heading;
  return s;
}

TEST(TSiteFrame, FirstGeographicSiteIsTheOriginOnTheGround) {
  // A frame starts with no kind; the first site placed fixes it.
  TSiteFrame frame;
  EXPECT_EQ(frame.Kind(), EFrameKind::kUnknown);
  fusion::TVec3 p{};
  // The first geographic site becomes the origin, so its own place is east 0, north 0 and its
  // height as up.
  EXPECT_EQ(frame.Place(GeoSite(52.0, 5.0, 4.0), p), TSiteFrame::EPlace::kPlacedNewOrigin);
  EXPECT_NEAR(p[0], 0.0, 1e-6);
  EXPECT_NEAR(p[1], 0.0, 1e-6);
  EXPECT_NEAR(p[2], 4.0, 1e-6); // up is the height above the ground plane
  // 0.001 degrees of latitude north: about 111.25 m at 52 degrees (WGS 84 meridian arc).
  EXPECT_EQ(frame.Place(GeoSite(52.001, 5.0, 2.0), p), TSiteFrame::EPlace::kPlaced);
  // 111.25 m north of the origin; the small tolerance allows for the meridian arc calculation.
  EXPECT_NEAR(p[1], 111.25, 0.1);
  EXPECT_NEAR(p[0], 0.0, 0.01);
  // ToGeodetic inverts Place: the placed point turns back into latitude 52.001 and height 2.
  const geo::TGeodetic back = frame.ToGeodetic(p);
  EXPECT_NEAR(back.latDeg, 52.001, 1e-9);
  EXPECT_NEAR(back.heightM, 2.0, 1e-6);
  // Once the frame is geographic, a local site is refused and the kind stays geographic.
  EXPECT_EQ(frame.Place(LocalSite(1, 2, 3), p), TSiteFrame::EPlace::kOtherKind);
  EXPECT_EQ(frame.Kind(), EFrameKind::kGeographic);
}

TEST(TSiteFrame, GivenOriginAndLocalFrames) {
  // A given origin makes the frame geographic before any site arrives.
  TSiteFrame given(geo::TGeodetic{52.0, 5.0, 123.0}); // the origin's height is not used: the ground is 0
  EXPECT_TRUE(given.Geographic());
  EXPECT_EQ(given.Origin().heightM, 0.0);
  fusion::TVec3 p{};
  // With the origin given, a site on it is only placed, not a new origin, and its height 3 is its
  // up.
  EXPECT_EQ(given.Place(GeoSite(52.0, 5.0, 3.0), p), TSiteFrame::EPlace::kPlaced);
  EXPECT_NEAR(p[2], 3.0, 1e-6);
  EXPECT_EQ(given.Place(LocalSite(0, 0, 0), p), TSiteFrame::EPlace::kOtherKind);

  TSiteFrame local;
  // In a local frame the site's east/north/up is taken over unchanged.
  EXPECT_EQ(local.Place(LocalSite(-250.5, 80.0, 6.0), p), TSiteFrame::EPlace::kPlaced);
  EXPECT_EQ(p, (fusion::TVec3{-250.5, 80.0, 6.0}));
  EXPECT_EQ(local.Kind(), EFrameKind::kLocal);
  // The first local site fixes the kind, so geographic sites are refused from then on.
  EXPECT_EQ(local.Place(GeoSite(52, 5, 0), p), TSiteFrame::EPlace::kOtherKind);
  EXPECT_STREQ(FrameKindName(local.Kind()), "local");
}

// ---- texts from a hand-built track

fusion::TTrack HandTrack() {
  // Every field the texts read is set by hand. pos's up of 55.123 shows the rounding, and velocity
  // 3, -4, 1 gives a known speed and course.
  fusion::TTrack t;
  t.id = 7;
  t.active = true;
  t.tFirst = 1797174000.0;
  t.tLast = 1797174002.5;
  t.pos = {30.0, 40.0, 55.123};
  t.vel = {3.0, -4.0, 1.0};
  t.hasUp = true;
  t.ellipseMajorM = 12.345;
  t.ellipseMinorM = 4.5;
  t.ellipseAzimuthDeg = 33.0;
  t.upSigma95M = 6.0;
  t.stations = {"east", "north", "west"};
  // The first point has a height (true) and the second has none, so both forms appear in the
  // lists.
  t.points.push_back({1797174000.0, {20.0, 50.0, 50.0}, true});
  t.points.push_back({1797174002.5, {30.0, 40.0, 55.123}, false});
  return t;
}

TEST(FusionTexts, TrackMessageInAGeographicFrame) {
  TSiteFrame frame(geo::TGeodetic{52.0, 5.0, 0.0});
  // The message's t is formatted from the third argument, three seconds after tFirst, not from
  // tLast, and carries milliseconds.
  const auto d = Json(TrackMessageJson(HandTrack(), frame, 1797174003.0));
  EXPECT_EQ(d["id"].GetInt(), 7);
  EXPECT_STREQ(d["state"].GetString(), "active");
  EXPECT_STREQ(d["t"].GetString(), "2026-12-13T15:00:03.000Z");
  EXPECT_DOUBLE_EQ(d["east"].GetDouble(), 30.0);
  EXPECT_DOUBLE_EQ(d["up"].GetDouble(), 55.12); // metres to the centimetre
  // height equals up because the given origin puts the ground at 0.
  EXPECT_DOUBLE_EQ(d["height"].GetDouble(), 55.12);
  const geo::TGeodetic g = frame.ToGeodetic({30.0, 40.0, 55.123});
  // lat and lon come from the frame's own ToGeodetic of pos, within 1e-7 degrees.
  EXPECT_NEAR(d["lat"].GetDouble(), g.latDeg, 1e-7);
  EXPECT_NEAR(d["lon"].GetDouble(), g.lonDeg, 1e-7);
  EXPECT_DOUBLE_EQ(d["velocity"]["north"].GetDouble(), -4.0);
  EXPECT_DOUBLE_EQ(d["velocity"]["up"].GetDouble(), 1.0);
  // The norm of (3, -4, 1) is √26 ≈ 5.10 m/s.
  EXPECT_NEAR(d["speed_mps"].GetDouble(), std::sqrt(26.0), 0.005); // through the air: 3-4-1
  // East 3, south 4: the course is 180 - atan(3/4).
  EXPECT_NEAR(d["course_deg"].GetDouble(), 180.0 - std::atan2(3.0, 4.0) * 180.0 / M_PI, 0.005);
  // 12.345 is given to two decimals as 12.35.
  EXPECT_DOUBLE_EQ(d["ellipse95"]["major_m"].GetDouble(), 12.35);
  EXPECT_DOUBLE_EQ(d["ellipse95"]["azimuth_deg"].GetDouble(), 33.0);
  EXPECT_DOUBLE_EQ(d["up95_m"].GetDouble(), 6.0);
  ASSERT_EQ(d["stations"].Size(), 3u);
  EXPECT_STREQ(d["stations"][1].GetString(), "north");
}

TEST(FusionTexts, WithoutHeightOrLatLonTheyAreNullOrLeftOut) {
  TSiteFrame local;
  fusion::TVec3 p{};
  // Placing one local site makes the frame local, so no latitude or longitude can be made.
  local.Place(LocalSite(0, 0, 0), p);
  fusion::TTrack t = HandTrack();
  t.hasUp = false;
  t.active = false;
  t.vel = {0.0, 0.05, 9.0}; // standing still over the ground: no course; vel[2] means nothing without height
  const auto d = Json(TrackMessageJson(t, local, 1797174003.0));
  // An inactive track's state is "ended".
  EXPECT_STREQ(d["state"].GetString(), "ended");
  EXPECT_TRUE(d["up"].IsNull());
  EXPECT_TRUE(d["velocity"]["up"].IsNull());
  EXPECT_TRUE(d["up95_m"].IsNull());
  // A horizontal speed of 0.05 m/s gets no course.
  EXPECT_TRUE(d["course_deg"].IsNull());
  // The speed here is from east and north only: 0.05, not the 9 m/s up, because the track has no
  // height.
  EXPECT_NEAR(d["speed_mps"].GetDouble(), 0.05, 1e-9);
  // In a local frame the geographic members are left out, not written as null.
  EXPECT_FALSE(d.HasMember("lat") || d.HasMember("lon") || d.HasMember("height"));
}

TEST(FusionTexts, TracksListCarriesPointsFrameAndMapImage) {
  TSiteFrame frame(geo::TGeodetic{52.0, 5.0, 0.0});
  const std::vector<fusion::TTrack> tracks{HandTrack()};
  // TFrameView pairs the frame with an optional picture extent in metres, west, south, east,
  // north: here ±100 east and ±50 north.
  const auto d = Json(TracksJson(tracks, TFrameView{&frame, std::array<double, 4>{-100, -50, 100, 50}}, 1797174003.0));
  EXPECT_STREQ(d["frame"].GetString(), "geographic");
  EXPECT_DOUBLE_EQ(d["origin"]["lat"].GetDouble(), 52.0);
  EXPECT_DOUBLE_EQ(d["map_image"]["west"].GetDouble(), -100.0);
  ASSERT_EQ(d["tracks"].Size(), 1u);
  const auto &t = d["tracks"][0];
  EXPECT_TRUE(t["active"].GetBool());
  // first and last are tFirst and tLast, formatted with milliseconds.
  EXPECT_STREQ(t["first"].GetString(), "2026-12-13T15:00:00.000Z");
  EXPECT_STREQ(t["last"].GetString(), "2026-12-13T15:00:02.500Z");
  ASSERT_EQ(t["points"].Size(), 2u);
  EXPECT_STREQ(t["points"][1]["t"].GetString(), "2026-12-13T15:00:02.500Z");
  EXPECT_DOUBLE_EQ(t["points"][0]["up"].GetDouble(), 50.0);
  // Each point's up follows its own flag: 50 for the first point and null for the second.
  EXPECT_TRUE(t["points"][1]["up"].IsNull());
  EXPECT_TRUE(t["points"][0].HasMember("lat") && t["points"][0].HasMember("lon"));
  // Points carry lat and lon but no height member.
  EXPECT_FALSE(t["points"][0].HasMember("height"));

  TSiteFrame unknown;
  // With an unknown frame and no tracks, frame is "unknown", origin and map_image are null, and
  // the tracks array is empty.
  const auto e = Json(TracksJson({}, TFrameView{&unknown, std::nullopt}, 0.0));
  EXPECT_STREQ(e["frame"].GetString(), "unknown");
  EXPECT_TRUE(e["origin"].IsNull() && e["map_image"].IsNull());
  EXPECT_EQ(e["tracks"].Size(), 0u);
}

TEST(FusionTexts, GeoJsonIsLonLatWithLinesAndStationPoints) {
  TSiteFrame frame(geo::TGeodetic{52.0, 5.0, 0.0});
  TStationView placed;
  placed.id = "north";
  placed.placed = true;
  placed.place = {0.0, 111.25, 3.0};
  TStationView notPlaced;
  notPlaced.id = "nowhere";
  fusion::TTrack one = HandTrack();
  one.id = 8;
  one.points.resize(1);
  // Two tracks and one placed station give three features: lines first, then points. The unplaced
  // station is left out.
  const auto d = Json(TracksGeoJson({HandTrack(), one}, {placed, notPlaced}, TFrameView{&frame, std::nullopt}));
  EXPECT_STREQ(d["type"].GetString(), "FeatureCollection");
  const auto &features = d["features"];
  ASSERT_EQ(features.Size(), 3u);
  const auto &line = features[0];
  EXPECT_STREQ(line["geometry"]["type"].GetString(), "LineString");
  EXPECT_EQ(line["properties"]["id"].GetInt(), 7);
  EXPECT_STREQ(line["properties"]["kind"].GetString(), "air");
  EXPECT_STREQ(line["properties"]["first"].GetString(), "2026-12-13T15:00:00.000Z");
  const auto &c0 = line["geometry"]["coordinates"][0];
  ASSERT_EQ(c0.Size(), 2u); // the second point has no height, so no position of the line carries one
  // The height is given as 0 because it does not matter to latitude and longitude.
  EXPECT_NEAR(c0[0].GetDouble(), frame.ToGeodetic({20.0, 50.0, 0.0}).lonDeg, 1e-7); // longitude first
  EXPECT_NEAR(c0[1].GetDouble(), frame.ToGeodetic({20.0, 50.0, 0.0}).latDeg, 1e-7);
  // One point: the line repeats it, so that it is still a valid LineString.
  const auto &single = features[1]["geometry"]["coordinates"];
  ASSERT_EQ(single.Size(), 2u);
  EXPECT_EQ(single[0][0].GetDouble(), single[1][0].GetDouble());
  // This single point has a height, so each of its positions has three numbers.
  ASSERT_EQ(single[0].Size(), 3u);
  EXPECT_DOUBLE_EQ(single[0][2].GetDouble(), 50.0);
  const auto &station = features[2];
  EXPECT_STREQ(station["geometry"]["type"].GetString(), "Point");
  EXPECT_STREQ(station["properties"]["id"].GetString(), "north");
  // The station 111.25 m north of the origin is back at latitude 52.001.
  EXPECT_NEAR(station["geometry"]["coordinates"][1].GetDouble(), 52.001, 1e-6);
  EXPECT_DOUBLE_EQ(station["geometry"]["coordinates"][2].GetDouble(), 3.0);

  TSiteFrame local;
  fusion::TVec3 p{};
  local.Place(LocalSite(0, 0, 0), p);
  // In a local frame the GeoJSON coordinates stay in metres, and the collection says "local".
  const auto l = Json(TracksGeoJson({HandTrack()}, {}, TFrameView{&local, std::nullopt}));
  EXPECT_STREQ(l["frame"].GetString(), "local");
  EXPECT_DOUBLE_EQ(l["features"][0]["geometry"]["coordinates"][0][0].GetDouble(), 20.0); // metres east
}

TEST(FusionTexts, StationsCarrySiteProblemAndTheBearingsAge) {
  TSiteFrame frame(geo::TGeodetic{52.0, 5.0, 0.0});
  TStationView s;
  s.id = "west";
  // The site text is embedded as an object, so its heading 90 can be read back as a number.
  s.siteJson = geo::SiteJson(GeoSite(52.0, 4.999, 2.0, 90.0));
  s.placed = true;
  s.place = {-68.6, 0.0, 2.0};
  s.bearingsReceived = 10;
  s.bearingsUsed = 8;
  s.haveBearing = true;
  s.last.tUnixS = 1797174000.0;
  s.last.bearingDeg = 45.0;
  s.last.alert = 2;
  TStationView quiet;
  quiet.id = "quiet";
  quiet.problem = "no site received yet";
  // now is 1.5 s after the last bearing's time, which gives age_s 1.5.
  const auto d = Json(StationsJson({s, quiet}, TFrameView{&frame, std::nullopt}, 1797174001.5));
  const auto &w = d["stations"][0];
  EXPECT_STREQ(w["id"].GetString(), "west");
  EXPECT_DOUBLE_EQ(w["site"]["heading"].GetDouble(), 90.0);
  EXPECT_DOUBLE_EQ(w["east"].GetDouble(), -68.6);
  EXPECT_TRUE(w.HasMember("lat"));
  EXPECT_TRUE(w["problem"].IsNull());
  EXPECT_DOUBLE_EQ(w["last_bearing"]["bearing"].GetDouble(), 45.0);
  // The elevation of the last bearing is never set here and comes out as null.
  EXPECT_TRUE(w["last_bearing"]["elevation"].IsNull());
  EXPECT_DOUBLE_EQ(w["age_s"].GetDouble(), 1.5);
  EXPECT_EQ(w["alert"].GetInt(), 2);
  EXPECT_EQ(w["bearings_used"].GetInt(), 8);
  const auto &q = d["stations"][1];
  // A station with neither site nor bearing gets nulls in these members, placed false, no east
  // member and its problem text.
  EXPECT_TRUE(q["site"].IsNull() && q["last_bearing"].IsNull() && q["age_s"].IsNull() && q["alert"].IsNull());
  EXPECT_FALSE(q["placed"].GetBool());
  EXPECT_FALSE(q.HasMember("east"));
  EXPECT_STREQ(q["problem"].GetString(), "no site received yet");
}

// The counters are written in the Prometheus text format: families with # HELP and # TYPE lines
// before their samples.
TEST(FusionTexts, MetricsAreOneFamilyEachWithHelpAndType) {
  TServiceCounters c;
  c.bearingsReceived = 140;
  c.ignoredNoHeading = 3;
  c.ignoredClock = 2;
  c.mqttConnected = true;
  c.tracksActive = 1;
  const std::string text = MetricsText(c);
  EXPECT_NE(text.find("\normelin_fusion_bearings_received_total 140\n"), std::string::npos);
  EXPECT_NE(text.find("ormelin_fusion_bearings_ignored_total{reason=\"no_heading\"} 3\n"), std::string::npos);
  EXPECT_NE(text.find("ormelin_fusion_bearings_ignored_total{reason=\"clock\"} 2\n"), std::string::npos);
  EXPECT_NE(text.find("\normelin_fusion_mqtt_connected 1\n"), std::string::npos);
  EXPECT_NE(text.find("\normelin_fusion_tracks_active 1\n"), std::string::npos);
  // The one track is in the air: the drone alarm is up. Once it is known to be on the ground, it is down.
  EXPECT_NE(text.find("\normelin_fusion_drone_alarm 1\n"), std::string::npos);
  c.groundTracksActive = 1;
  EXPECT_NE(MetricsText(c).find("\normelin_fusion_drone_alarm 0\n"), std::string::npos);
  // Every sample belongs to a family announced just before with # HELP and # TYPE.
  std::size_t samples = 0;
  std::string family;
  // Walks the text line by line. Each # TYPE line sets the current family, and each sample line
  // must start with that family's name. Labelled samples count one each.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.rfind("# TYPE ", 0) == 0) {
      family = line.substr(7, line.find(' ', 7) - 7);
    } else if (line[0] != '#') {
      ++samples;
      EXPECT_EQ(line.rfind(family, 0), 0u) << line;
    }
  }
  // All samples together, labelled variants included.
  EXPECT_EQ(samples, 23u);
}

TEST(FusionTexts, MapImagesAreKnownByTheirFirstBytes) {
  // The type comes from the file name and the first bytes; an empty result means not a known
  // image.
  EXPECT_EQ(ImageContentType("a.bin", std::string("\x89PNG\r\n\x1a\n....", 12)), "image/png");
  EXPECT_EQ(ImageContentType("a", "\xff\xd8\xff\xe0"), "image/jpeg");
  EXPECT_EQ(ImageContentType("a", "GIF89a.."), "image/gif");
  EXPECT_EQ(ImageContentType("a", std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16)), "image/webp");
  EXPECT_EQ(ImageContentType("map.svg", "<svg/>"), "image/svg+xml");
  EXPECT_EQ(ImageContentType("map.txt", "hello"), "");
}

// ---- the desk on a made-up timeline

constexpr double kT0 = 1797174000.0; // 2026-12-13T15:00:00Z

// Three stations around a drone circling at 12 m/s, 64 m around (200, 120) in the first station's frame; their
// sites are given as lat/lon around (52, 5), the first of them the frame's origin.
struct TScene {
  // The frame the stations' metres are turned into lat/lon with; its origin is station a's place.
  geo::TLocalFrame frame{geo::TGeodetic{52.0, 5.0, 0.0}};
  std::vector<fusion_test::TSceneStation> stations;
  fusion_test::TTruth drone;

  // Each station reports rateHz bearings a second: 7 by default.
  explicit TScene(double rateHz = 7.0) {
    const fusion_test::TTruth circle = fusion_test::Circle({200.0, 120.0, 0.0});
    // Shifts the circle's clock so that its time 0 is kT0.
    drone = [circle](double t) { return circle(t - kT0); };
    for (const auto &[id, place] :
         {std::pair{"a", fusion::TVec3{0.0, 0.0, 2.0}}, std::pair{"b", fusion::TVec3{420.0, 10.0, 3.0}},
          std::pair{"c", fusion::TVec3{180.0, 380.0, 2.0}}}) {
      fusion_test::TSceneStation s;
      s.id = id;
      s.place = place;
      s.drone = drone;
      // A spread of 0.7 degrees for every station's bearings.
      s.spreadDeg = 0.7;
      s.rateHz = rateHz;
      stations.push_back(s);
    }
  }
  // Turns station i's metres into a geographic site through the frame. The height is then set to
  // the scene's up, so after placing, the desk sees the same up again. Every site gets heading 10.
  geo::TSite Site(std::size_t i) const {
    geo::TSite s;
    s.geographic = true;
    const geo::TVec3 p{stations[i].place[0], stations[i].place[1], stations[i].place[2]};
    s.geodetic = frame.ToGeodetic(p);
    s.geodetic.heightM = p[2];
    s.headingDeg = 10.0;
    return s;
  }
};

// Copies a simulated bearing into the message form the desk takes, timed at tSound. The azimuth is
// left at its default.
TBearingMessage Message(const fusion::TBearing &b) {
  TBearingMessage m;
  m.tUnixS = b.tSound;
  m.bearingDeg = b.bearingDeg;
  m.elevationDeg = b.elevationDeg;
  m.spreadDeg = b.spreadDeg;
  m.alert = b.alert;
  return m;
}

// Delivers the stations' reports 0.2 s after they are made and ticks every 0.25 s, as the service does.
std::vector<std::string> Fly(TFusionDesk &desk, const std::vector<fusion_test::THeard> &heard, double from, double to) {
  std::vector<std::string> messages;
  std::size_t next = 0;
  // Ticks from `from` to `to` inclusive.
  for (double now = from; now <= to; now += 0.25) {
    // A report is delivered at the first tick at least 0.2 s after its tSound. The index only
    // moves forward, so heard must be in order of tSound.
    while (next < heard.size() && heard[next].bearing.tSound + 0.2 <= now) {
      // The station index is its letter's offset: 'a' is 0, 'b' 1 and 'c' 2, matching the
      // AddStation calls.
      desk.AddBearing(static_cast<std::uint32_t>(heard[next].station[0] - 'a'), Message(heard[next].bearing), now);
      ++next;
    }
    // Tick appends the track messages of this step to messages.
    desk.Tick(now, messages);
  }
  return messages;
}

TEST(TFusionDesk, ThreeStationsGiveOneTrackNearTheDroneAndItsTexts) {
  const TScene scene;
  std::vector<std::string> lines;
  TDeskConfig config;
  // The callback collects the lines the desk tells the operator.
  TFusionDesk desk(config, [&lines](const std::string &line) { lines.push_back(line); });
  for (std::uint32_t i = 0; i < 3; ++i) {
    desk.AddStation(i, scene.stations[i].id);
    // The sites are given before any bearing, so every report can be placed.
    desk.SetSite(i, scene.Site(i));
  }
  // Nothing heard yet: nothing to tick for.
  EXPECT_FALSE(desk.Busy(kT0));
  const auto heard = fusion_test::HearAll(scene.stations, kT0, kT0 + 30.0);
  // Flying one second past the last hearing lets the last reports arrive after their 0.2 s delay.
  const std::vector<std::string> messages = Fly(desk, heard, kT0, kT0 + 31.0);

  ASSERT_EQ(desk.Engine().Tracks().size(), 1u);
  const fusion::TTrack &track = desk.Engine().Tracks().front();
  EXPECT_TRUE(track.active);
  EXPECT_TRUE(desk.Busy(kT0 + 31.0));
  const fusion::TVec3 truth = scene.drone(track.tLast);
  // Within 10 m of the true place at the track's last time.
  EXPECT_LT(fusion::HorizontalDistance(track.pos, truth), 10.0);
  ASSERT_TRUE(track.hasUp);
  EXPECT_NEAR(track.pos[2], truth[2], 10.0);

  // One message per tick with a change, each a whole track message; the last one is the track now.
  ASSERT_GT(messages.size(), 60u);
  const auto last = Json(messages.back());
  EXPECT_EQ(last["id"].GetUint64(), track.id);
  EXPECT_STREQ(last["state"].GetString(), "active");
  // east is written to the centimetre, so it may be up to 0.005 m off pos.
  EXPECT_NEAR(last["east"].GetDouble(), track.pos[0], 0.006);
  EXPECT_EQ(last["stations"].Size(), 3u);

  TFusionSnapshots snapshots;
  // Publish copies the desk's state at this time into the snapshots, which then give the texts and
  // counters.
  desk.Publish(snapshots, kT0 + 31.0);
  const auto tracks = Json(*snapshots.TracksJson());
  EXPECT_STREQ(tracks["frame"].GetString(), "geographic");
  EXPECT_NEAR(tracks["origin"]["lat"].GetDouble(), 52.0, 1e-9);
  ASSERT_EQ(tracks["tracks"].Size(), 1u);
  EXPECT_EQ(tracks["tracks"][0]["points"].Size(), track.points.size());
  const auto stations = Json(snapshots.StationsJson(kT0 + 31.0));
  ASSERT_EQ(stations["stations"].Size(), 3u);
  // Station b, placed 420 m east.
  EXPECT_NEAR(stations["stations"][1]["east"].GetDouble(), 420.0, 0.01);
  EXPECT_GT(stations["stations"][1]["bearings_used"].GetInt(), 200);
  const auto geojson = Json(*snapshots.GeoJson());
  EXPECT_EQ(geojson["features"].Size(), 4u); // the track and three stations
  const TServiceCounters c = snapshots.Counters();
  EXPECT_EQ(c.stationsPlaced, 3u);
  EXPECT_EQ(c.tracksStarted, 1u);
  EXPECT_EQ(c.tracksActive, 1u);
  EXPECT_GT(c.fixes, 100u);
  // All three stations were usable, so no bearing was ignored for these reasons.
  EXPECT_EQ(c.ignoredRefused + c.ignoredClock + c.ignoredNoHeading, 0u);

  // The drone goes quiet: the track ends after --track-end, its last message says so, and then there is nothing
  // left to tick for.
  std::vector<std::string> tail;
  double now = kT0 + 31.0;
  // Ticks until the desk is no longer busy, with a cap of 60 s so that a desk that stays busy
  // cannot loop forever.
  for (; desk.Busy(now) && now < kT0 + 60.0; now += 0.25) {
    desk.Tick(now, tail);
  }
  // The track has ended and the desk has gone idle less than 19 s after the reports stopped.
  EXPECT_LT(now, kT0 + 50.0);
  ASSERT_FALSE(tail.empty());
  EXPECT_STREQ(Json(tail.back())["state"].GetString(), "ended");
  EXPECT_FALSE(desk.Engine().Tracks().front().active);
  // What the operator was told: the frame once and each station's place.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_NE(lines[0].find("frame: lat/lon sites, origin at the first one (a)"), std::string::npos) << lines[0];
}

TEST(TFusionDesk, StationsThatCannotBeUsedAreCountedAndToldOnce) {
  const TScene scene;
  std::vector<std::string> lines;
  TFusionDesk desk(TDeskConfig{}, [&lines](const std::string &line) { lines.push_back(line); });
  // Counts the operator lines containing the fragment, so "told once" can be checked.
  const auto told = [&lines](const std::string &part) {
    return std::count_if(lines.begin(), lines.end(),
                         [&part](const std::string &l) { return l.find(part) != std::string::npos; });
  };
  // a gives a geographic site and so fixes a lat/lon frame for the stations after it.
  desk.AddStation(0, "a");
  desk.SetSite(0, scene.Site(0)); // a geographic frame
  desk.AddStation(1, "local");
  // An east/north/up site in a lat/lon frame cannot be placed.
  desk.SetSite(1, LocalSite(10, 10, 0));
  desk.AddStation(2, "noheading");
  geo::TSite blind = scene.Site(1);
  // A site without heading cannot be placed, so its bearings cannot be used.
  blind.headingDeg = NAN;
  desk.SetSite(2, blind);
  desk.AddStation(3, "nulls");
  desk.SetSite(3, scene.Site(2));
  desk.AddStation(4, "silent"); // never sends a site
  desk.AddStation(5, "skewed");
  desk.SetSite(5, scene.Site(1));

  TBearingMessage m;
  m.bearingDeg = 45.0;
  m.alert = 2;
  for (int i = 0; i < 5; ++i) {
    // Five rounds one second apart; each bearing is stamped 0.2 s before now.
    const double now = kT0 + i;
    m.tUnixS = now - 0.2;
    // Stations 1, 2 and 4 send usable bearings but have no usable site: the other frame, no
    // heading and no site yet.
    for (std::uint32_t s : {1u, 2u, 4u}) {
      desk.AddBearing(s, m, now);
    }
    TBearingMessage nullBearing = m;
    nullBearing.bearingDeg = NAN;
    desk.AddBearing(3, nullBearing, now);
    TBearingMessage late = m;
    late.tUnixS = now - 60.0;
    // Stamped 60 s before it arrives, so it is refused for the clock.
    desk.AddBearing(5, late, now);
    TBearingMessage quiet = m;
    quiet.alert = 0;
    // An alert of 0 stays below the default minimum and is counted, not told.
    desk.AddBearing(0, quiet, now);
  }
  // Two results of one batch of the station reach the hub together and carry one time: the second is counted,
  // not told (it would be, several times a second).
  TBearingMessage again = m;
  again.alert = 0;
  again.tUnixS = kT0 + 4 - 0.2;
  // The last round already sent station a a bearing stamped kT0 + 3.8. Both of these carry that
  // same time, so both count as repeats: 2. Low-alert stays at 5.
  desk.AddBearing(0, again, kT0 + 4);
  desk.AddBearing(0, again, kT0 + 4);
  const TServiceCounters c = desk.Counters();
  EXPECT_EQ(c.ignoredRepeated, 2u);
  EXPECT_EQ(told("station a: "), 0);
  EXPECT_EQ(c.ignoredOtherFrame, 5u);
  // 5 bearings from the station without heading and 5 null bearings.
  EXPECT_EQ(c.ignoredNoHeading, 10u); // the site without heading and the null bearings
  EXPECT_EQ(c.ignoredNoSite, 5u);
  EXPECT_EQ(c.ignoredClock, 5u);
  EXPECT_EQ(c.ignoredLowAlert, 5u);
  EXPECT_EQ(c.bearingsUsed, 0u);
  EXPECT_EQ(c.stationsPlaced, 3u); // a, nulls, skewed
  EXPECT_EQ(c.stationsKnown, 6u);
  EXPECT_FALSE(desk.Busy(kT0 + 5.0)); // nothing it could fuse came in
  EXPECT_EQ(told("station local: its site is given as east/north/up, but the frame is lat/lon"), 1);
  EXPECT_EQ(told("station noheading: its site has no heading"), 1);
  EXPECT_EQ(told("station nulls: its hub sends bearings without a direction"), 1);
  // The skew is given in whole seconds with its sign.
  EXPECT_EQ(told("station skewed: its bearings are stamped -60 s"), 1);
  EXPECT_EQ(told("station silent"), 0);

  TFusionSnapshots snapshots;
  desk.Publish(snapshots, kT0 + 5.0);
  const auto d = Json(snapshots.StationsJson(kT0 + 5.0));
  // Station 4 is silent; its problem names the topic its site is awaited on.
  EXPECT_NE(std::string(d["stations"][4]["problem"].GetString()).find("no site received yet (ormelin/silent/site)"),
            std::string::npos);
  // A station's received count includes bearings that were all ignored.
  EXPECT_EQ(d["stations"][3]["bearings_received"].GetInt(), 5);

  // A site withdrawn, a bad one, and a move: each placed or unplaced, and told.
  desk.SiteGone(3);
  desk.SiteRefused(5, "site: not JSON");
  fusion::TVec3 before = scene.stations[0].place;
  geo::TSite moved = scene.Site(0);
  // 0.0001 degrees of latitude is about 11.1 m north.
  moved.geodetic.latDeg += 0.0001;
  desk.SetSite(0, moved);
  desk.SetSite(0, moved); // the same again (a retained message after a reconnect): not told twice
  EXPECT_EQ(desk.Counters().stationsPlaced, 1u);
  EXPECT_EQ(told("station nulls: its site was withdrawn"), 1);
  EXPECT_EQ(told("station skewed: its site message is unusable (site: not JSON)"), 1);
  // Once for a's first place and once for the move; the repeated site is not told.
  EXPECT_EQ(told("station a at "), 2);
  desk.Publish(snapshots, kT0 + 6.0);
  const auto after = Json(snapshots.StationsJson(kT0 + 6.0));
  // The new place is read only after another Publish.
  EXPECT_NEAR(after["stations"][0]["north"].GetDouble(), before[1] + 11.1, 0.1);
}

TEST(TFusionDesk, MapExtentBecomesMetresOnceTheFrameIsKnown) {
  TDeskConfig config;
  // Degrees, west, south, east, north: 0.001 degrees around the origin on each side.
  config.mapExtent = std::array<double, 4>{4.999, 51.999, 5.001, 52.001};
  std::vector<std::string> lines;
  TFusionDesk desk(config, [&lines](const std::string &line) { lines.push_back(line); });
  TFusionSnapshots snapshots;
  desk.Publish(snapshots, kT0);
  // The extent cannot be turned into metres until a site fixes the frame.
  EXPECT_TRUE(Json(*snapshots.TracksJson())["map_image"].IsNull()); // no frame yet
  desk.AddStation(0, "a");
  desk.SetSite(0, GeoSite(52.0, 5.0, 2.0));
  desk.Publish(snapshots, kT0);
  const auto d = Json(*snapshots.TracksJson());
  EXPECT_NEAR(d["map_image"]["west"].GetDouble(), -68.6, 0.2); // 0.001 degrees of longitude at 52 degrees
  // 0.001 degrees of latitude: 111.25 m.
  EXPECT_NEAR(d["map_image"]["north"].GetDouble(), 111.25, 0.2);

  // Metres given for a picture under lat/lon sites: not shown, and said so.
  config.mapExtent = std::array<double, 4>{-500, -500, 500, 500};
  TFusionDesk wrong(config, [&lines](const std::string &line) { lines.push_back(line); });
  wrong.AddStation(0, "a");
  wrong.SetSite(0, GeoSite(52.0, 5.0, 2.0));
  wrong.Publish(snapshots, kT0);
  EXPECT_TRUE(Json(*snapshots.TracksJson())["map_image"].IsNull());
  // Told once, although the site made the frame known only once here.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string &l) {
                            return l.find("--map-extent is not longitudes and latitudes") != std::string::npos;
                          }),
            1);
}

// ---- the service's queue, without its thread: what it takes and what it drops

TEST(TFusionService, QueueIsBoundedAndMessagesAreSortedByTopic) {
  TFusionSnapshots snapshots;
  TServiceConfig config;
  // Five messages may wait in the queue, and at most two stations are taken.
  config.maxQueued = 5;
  config.maxStations = 2;
  std::vector<std::string> lines;
  TFusionService service(config, TDeskConfig{}, snapshots, nullptr,
                         [&lines](const std::string &line) { lines.push_back(line); });
  const std::string bearing = R"({"t":"2026-12-13T15:00:00Z","bearing":1,"alert":2})";
  // Eight bearings from a: five fit the queue and three are dropped.
  for (int i = 0; i < 8; ++i) {
    service.OnMessage("ormelin/a/bearing", bearing);
  }
  // Refused by the reader and told with its reason, but still counted as received.
  service.OnMessage("ormelin/a/bearing", "{}");
  // A site message is not counted as a bearing.
  service.OnMessage("ormelin/b/site", R"({"east":1,"north":2,"up":3,"heading":0})");
  service.OnMessage("ormelin/c/bearing", bearing);      // a third station: over the limit
  service.OnMessage("ormelin/fusion/bearing", bearing); // this service's own id
  service.OnMessage("ormelin/a/state", bearing);        // not a topic of the fusion
  // 8 + 1 + 1 + 1 bearing topics; the state and site topics are not counted.
  EXPECT_EQ(service.BearingsReceived(), 11u);
  EXPECT_EQ(service.BearingsMalformed(), 2u); // "{}" and the own id
  EXPECT_EQ(service.BearingsDropped(), 4u);   // three over the queue's bound, one of the third station
  std::string all;
  // All lines are joined so that each fragment can be found wherever it was told.
  for (const std::string &l : lines) {
    all += l + "\n";
  }
  EXPECT_NE(all.find("falls behind"), std::string::npos) << all;
  EXPECT_NE(all.find("more than 2 stations"), std::string::npos) << all;
  EXPECT_NE(all.find("station a: a bearing message is unusable (\"t\" is missing)"), std::string::npos) << all;
  EXPECT_NE(all.find("--id fusion"), std::string::npos) << all;
}

} // namespace
