// The pure SAPIENT parts: ULIDs and UUIDs, the message builders (also decoded by Python's protobuf), the framing.

#include "tools/c2/sapient_messages.h"

#include "tests/tools/test_c2_sapient_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

namespace c2 {
namespace {

using namespace std::chrono_literals;

// Crockford base-32 digits in order of value, so a character's index here is the value it stands
// for; I, L, O and U are left out.
constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Pins the clock a generator or builder sees to an exact millisecond count after the epoch.
SysClock::time_point AtMs(std::int64_t ms) { return SysClock::time_point(std::chrono::milliseconds(ms)); }

// The time field written out digit by digit: ten base-32 digits of the millisecond count.
std::string TimeDigits(std::uint64_t ms) {
  // Ten digits of five bits hold 50 bits; the loop keeps the low 50 bits of ms and drops anything
  // above them.
  std::string s(10, '0');
  // Filled from the right with ms mod 32, so the most significant digit comes first; for example,
  // ms = 33 gives "0000000011".
  for (int i = 9; i >= 0; --i) {
    s[static_cast<std::size_t>(i)] = kAlphabet[ms % 32];
    ms /= 32;
  }
  return s;
}

// A random source that writes the same byte everywhere, making ids predictable: 0x00 gives all-'0'
// random digits and 0xff gives all-'Z' ones.
TUlidGenerator::TRandomFill Fixed(std::uint8_t byte) {
  return [byte](std::uint8_t *out, std::size_t size) { std::memset(out, byte, size); };
}

TEST(TUlidGenerator, EncodesTimeAndRandomBitsInCrockfordBase32) {
  // Time zero and zero random bytes give 26 '0' digits, which shows that nothing but those two
  // inputs enters the id.
  EXPECT_EQ(TUlidGenerator(Fixed(0x00)).Next(AtMs(0)), std::string(26, '0'));
  // 40 bits of ones in the time field (the clock's range ends long before 48 bits), 80 in the random one.
  EXPECT_EQ(TUlidGenerator(Fixed(0xff)).Next(AtMs((std::int64_t{1} << 40) - 1)), "00" + std::string(24, 'Z'));
  // The generator's time prefix must match this file's independent digit-by-digit encoding of the
  // same millisecond count.
  const std::string id = TUlidGenerator(Fixed(0x00)).Next(AtMs(1469918176385));
  EXPECT_EQ(id.substr(0, 10), "01ARYZ6S41");
  EXPECT_EQ(id.substr(0, 10), TimeDigits(1469918176385));

  // A default generator draws real random bits, so only the length, the alphabet, the time prefix
  // and IsUlid's decoded time can be checked.
  TUlidGenerator generator;
  const std::int64_t nowMs = 1767225600123; // 2026-01-01
  const std::string random = generator.Next(AtMs(nowMs));
  ASSERT_EQ(random.size(), 26u);
  EXPECT_EQ(random.find_first_not_of(kAlphabet), std::string::npos) << random;
  EXPECT_EQ(random.substr(0, 10), TimeDigits(nowMs));
  std::uint64_t ms = 0;
  // IsUlid also reports the decoded millisecond count through its pointer, which must round-trip
  // to the time that was given.
  ASSERT_TRUE(IsUlid(random, &ms));
  EXPECT_EQ(ms, static_cast<std::uint64_t>(nowMs));
}

TEST(TUlidGenerator, IdsSortInTheOrderTheyWereMade) {
  // Five hundred ids in one millisecond must keep ascending, and a clock stepping back 5 s must
  // not give a smaller id than the last one.
  TUlidGenerator generator;
  std::vector<std::string> ids;
  const std::int64_t t = 1767225600000;
  for (int i = 0; i < 500; ++i) {
    ids.push_back(generator.Next(AtMs(t))); // one millisecond
  }
  ids.push_back(generator.Next(AtMs(t - 5000))); // the clock stepped back
  ids.push_back(generator.Next(AtMs(t + 1)));
  ids.push_back(generator.Next(AtMs(t + 86400000)));
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // Sorted is not enough: the set size shows that no two ids are equal.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  for (std::size_t i = 0; i + 1 < 500; ++i) {
    EXPECT_EQ(ids[i].substr(0, 10), TimeDigits(t)); // within the millisecond only the random bits count up
  }
  // The id made after the clock stepped back keeps the time prefix t and not t - 5000.
  EXPECT_EQ(ids[500].substr(0, 10), TimeDigits(t)); // not back in time
}

TEST(TUlidGenerator, RandomBitsRunningOutMoveToTheNextMillisecond) {
  // With all-ones random bits the first id already has the largest random part, so the second id
  // in that millisecond can only grow by moving its time on to 1001.
  TUlidGenerator generator(Fixed(0xff));
  const std::string first = generator.Next(AtMs(1000));
  const std::string second = generator.Next(AtMs(1000));
  EXPECT_LT(first, second);
  std::uint64_t ms = 0;
  ASSERT_TRUE(IsUlid(second, &ms));
  EXPECT_EQ(ms, 1001u);
}

TEST(TUlidGenerator, IsUlidRefusesWhatIsNotOne) {
  // IsUlid needs exactly 26 digits; 25 or 27 fail, and so does the empty string.
  EXPECT_TRUE(IsUlid("01ARYZ6S41TSV4RRFFQ69G5FAV"));
  EXPECT_TRUE(IsUlid("01aryz6s41tsv4rrffq69g5fav")); // Crockford reads either case
  EXPECT_FALSE(IsUlid("01ARYZ6S41TSV4RRFFQ69G5FA"));
  EXPECT_FALSE(IsUlid("01ARYZ6S41TSV4RRFFQ69G5FAVV"));
  // Twenty-six digits carry 130 bits for a 128-bit id, so a leading digit above 7 cannot fit.
  EXPECT_FALSE(IsUlid("81ARYZ6S41TSV4RRFFQ69G5FAV")); // beyond 48 bits of time
  EXPECT_FALSE(IsUlid("01ARYZ6S41TSV4RRFFQ69G5FAU")); // U, I, L and O are not digits
  EXPECT_FALSE(IsUlid("01ARYZ6S41TSV4RRFFQ69G5FAI"));
  EXPECT_FALSE(IsUlid(""));
}

TEST(ObjectUlid, NamesOneEventAlikeAndOthersApart) {
  // ObjectUlid depends only on node, key and start: the same three give the same id, a change to
  // any one gives another, and its time part is the start.
  const std::string node = UuidFromName("hub:test");
  const auto start = AtMs(1767225600000);
  const std::string id = ObjectUlid(node, "event-17", start);
  std::uint64_t ms = 0;
  ASSERT_TRUE(IsUlid(id, &ms));
  EXPECT_EQ(ms, 1767225600000u);
  EXPECT_EQ(ObjectUlid(node, "event-17", start), id);
  EXPECT_NE(ObjectUlid(node, "event-18", start), id);
  EXPECT_NE(ObjectUlid(UuidFromName("hub:other"), "event-17", start), id);
  // "ab"+"c" and "a"+"bc" join to the same text, so these inputs must be kept apart rather than
  // simply concatenated.
  EXPECT_NE(ObjectUlid("ab", "c", start), ObjectUlid("a", "bc", start));
}

TEST(Uuid, NameBasedIdsAreStableVersion5) {
  // Name-based ids are the same on every call, carry version '5' at index 14 and one of 8, 9, a or
  // b at index 19.
  const std::string id = UuidFromName("hub:north-gate");
  EXPECT_TRUE(IsUuid(id)) << id;
  EXPECT_EQ(id, UuidFromName("hub:north-gate"));
  EXPECT_NE(id, UuidFromName("hub:south-gate"));
  EXPECT_EQ(id[14], '5');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;

  EXPECT_TRUE(IsUuid("cad24c27-1e31-4158-b8cc-3fa91ae8a713"));
  // IsUuid takes only lower-case hex in hyphenated 8-4-4-4-12 groups; upper case, missing hyphens,
  // a short id or a non-hex digit all fail.
  EXPECT_FALSE(IsUuid("CAD24C27-1E31-4158-B8CC-3FA91AE8A713"));
  EXPECT_FALSE(IsUuid("cad24c271e314158b8cc3fa91ae8a713"));
  EXPECT_FALSE(IsUuid("cad24c27-1e31-4158-b8cc-3fa91ae8a71"));
  EXPECT_FALSE(IsUuid("cad24c27-1e31-4158-b8cc-3fa91ae8a71g"));
}

// ---- Builders -----------------------------------------------------------------------------------------------------

TNodeInfo HubNode() {
  // A range-and-bearing node with a known position, a heading of 10 degrees and a 300 m range.
  TNodeInfo node;
  node.nodeId = UuidFromName("hub:test");
  node.name = "Ormelin hub, test";
  node.latitudeDeg = 51.5;
  node.longitudeDeg = -1.25;
  node.altitudeM = 80.0;
  node.headingDeg = 370.0 - 360.0;
  node.rangeM = 300.0;
  return node;
}

TNodeInfo FusionNode() {
  // Reports locations rather than range and bearing and gives no position of its own, so its
  // status reports carry no node location.
  TNodeInfo node;
  node.nodeId = UuidFromName("fusion:test");
  node.name = "Ormelin fusion, test";
  node.reportsRangeBearing = false;
  node.reportsLocation = true;
  node.altitudeDatum = TAltitudeDatum::kWgs84Geoid;
  return node;
}

TDetection Bearing(double azimuthDeg, TObjectClass cls = TObjectClass::kUav) {
  // One bearing-only detection of "event-1", taken 1.5 s after the object's start; elevation,
  // range and velocity are not given.
  TDetection d;
  d.objectKey = "event-1";
  d.objectStart = AtMs(1767225600000);
  d.time = AtMs(1767225601500);
  TRangeBearing rb;
  rb.azimuthDeg = azimuthDeg;
  rb.azimuthErrorDeg = 3.0;
  d.where = rb;
  d.objectClass = cls;
  d.classConfidence = 0.8;
  return d;
}

TDetection Located(double latDeg, double lonDeg) {
  // A geolocated detection with errors in metres and a velocity whose first three values are the
  // east, north and up rates that the location test reads back.
  TDetection d;
  d.objectKey = "track-4";
  d.objectStart = AtMs(1767225600000);
  d.time = AtMs(1767225602000);
  TGeoLocation loc;
  loc.latitudeDeg = latDeg;
  loc.longitudeDeg = lonDeg;
  loc.altitudeM = 60.0;
  loc.eastErrorM = 10.0;
  loc.northErrorM = 20.0;
  loc.altitudeErrorM = 5.0;
  d.where = loc;
  d.velocity = TEnuVelocity{3.0, -4.0, 0.5, 1.0, 1.0, 0.5};
  return d;
}

// What the node or a detection does not know is left out rather than sent as zero; azimuths go out in [0, 360).
TEST(SapientMessages, UnknownsStayOutAndAzimuthsWrap) {
  // With no heading there is no field of view to report, but the node's location is still sent.
  TNodeInfo headless = HubNode();
  headless.headingDeg = kUnknown;
  EXPECT_FALSE(StatusReportMessage(headless, TStatus{}, "x", AtMs(0)).status_report().has_field_of_view());
  EXPECT_TRUE(StatusReportMessage(headless, TStatus{}, "x", AtMs(0)).status_report().has_node_location());
  EXPECT_FALSE(StatusReportMessage(FusionNode(), TStatus{}, "x", AtMs(0)).status_report().has_node_location());
  const auto fusion = RegistrationMessage(FusionNode(), AtMs(0)).registration();
  EXPECT_FALSE(fusion.status_definition().has_location_definition());
  EXPECT_FALSE(fusion.status_definition().has_field_of_view_definition());
  TNodeInfo both = HubNode();
  both.reportsLocation = true;
  // A node that reports both range-bearing and location registers two detection definitions in its
  // first mode.
  EXPECT_EQ(RegistrationMessage(both, AtMs(0)).registration().mode_definition(0).detection_definition_size(), 2);

  // -10 wraps to 350, 720 wraps to 0, and 359.5 is already in range and stays as it is.
  for (const auto &[given, sent] :
       std::vector<std::pair<double, double>>{{-10.0, 350.0}, {720.0, 0.0}, {359.5, 359.5}}) {
    const auto message = DetectionReportMessage(HubNode(), Bearing(given), "x");
    EXPECT_DOUBLE_EQ(message.detection_report().range_bearing().azimuth(), sent) << given;
  }
  TDetection d = Bearing(45.0);
  std::get<TRangeBearing>(d.where).elevationErrorDeg = 2.0; // without an elevation it means nothing
  const auto rb = DetectionReportMessage(HubNode(), d, "x").detection_report().range_bearing();
  EXPECT_FALSE(rb.has_elevation());
  EXPECT_FALSE(rb.has_elevation_error());
  EXPECT_FALSE(rb.has_range());
  // Bearing sets only the class confidence, so no detection confidence goes out.
  EXPECT_FALSE(DetectionReportMessage(HubNode(), d, "x").detection_report().has_detection_confidence());
}

TEST(SapientMessages, ObjectIdStaysWithTheEventAndTimestampIsTheDetectionTime) {
  // The object id comes from the node id, the object key and the object's start, so two reports
  // with different times and azimuths share one id.
  const TNodeInfo node = HubNode();
  TDetection first = Bearing(10.0);
  TDetection later = Bearing(12.0);
  later.time = first.time + 7s;
  later.ended = true;
  later.fileUrl = "http://hub.local/clips/e1.flac";
  const auto a = DetectionReportMessage(node, first, "01ARYZ6S41TSV4RRFFQ69G5FAV");
  const auto b = DetectionReportMessage(node, later, "01ARYZ6S41TSV4RRFFQ69G5FAW");
  EXPECT_EQ(a.detection_report().object_id(), b.detection_report().object_id());
  EXPECT_EQ(a.detection_report().object_id(), ObjectUlid(node.nodeId, "event-1", first.objectStart));
  // The timestamp is the detection time: 1767225601500 ms splits into 1767225601 s and 500000000
  // ns.
  EXPECT_EQ(a.timestamp().seconds(), 1767225601);
  EXPECT_EQ(a.timestamp().nanos(), 500000000);
  // Seven seconds later gives 1767225608 s.
  EXPECT_EQ(b.timestamp().seconds(), 1767225608);
  EXPECT_EQ(a.detection_report().state(), "");
  // An ended detection is sent with the state "lost"; one still running is sent with an empty
  // state.
  EXPECT_EQ(b.detection_report().state(), "lost");
  ASSERT_EQ(b.detection_report().associated_file_size(), 1);
  EXPECT_EQ(b.detection_report().associated_file(0).url(), "http://hub.local/clips/e1.flac");
  // The file type expected for this .flac URL is "audio/flac".
  EXPECT_EQ(b.detection_report().associated_file(0).type(), "audio/flac");
}

TEST(SapientMessages, LocationErrorsGoInDegreesOfTheirAxis) {
  // Metres in one degree of a great circle on a sphere of radius 6371008.8 m, about 111195 m.
  const double metresPerDegree = 2.0 * M_PI * 6371008.8 / 360.0;
  for (const double lat : {0.0, 60.0, -45.0}) {
    const auto loc = DetectionReportMessage(FusionNode(), Located(lat, 7.5), "x").detection_report();
    ASSERT_TRUE(loc.has_location());
    EXPECT_DOUBLE_EQ(loc.location().x(), 7.5);
    EXPECT_DOUBLE_EQ(loc.location().y(), lat);
    // The north error of 20 m becomes about 1.8e-4 degrees of latitude at every latitude.
    EXPECT_NEAR(loc.location().y_error(), 20.0 / metresPerDegree, 1e-12);
    // The east error divides by cos(lat) because a degree of longitude narrows away from the
    // equator; at 60 degrees a 10 m error also comes to about 1.8e-4 degrees.
    EXPECT_NEAR(loc.location().x_error(), 10.0 / (metresPerDegree * std::cos(lat * M_PI / 180.0)), 1e-12) << lat;
    // The altitude error stays in metres.
    EXPECT_DOUBLE_EQ(loc.location().z_error(), 5.0);
    EXPECT_EQ(loc.location().datum(), sapient::LOCATION_DATUM_WGS84_G);
    EXPECT_DOUBLE_EQ(loc.enu_velocity().east_rate(), 3.0);
    EXPECT_DOUBLE_EQ(loc.enu_velocity().north_rate(), -4.0);
    EXPECT_DOUBLE_EQ(loc.enu_velocity().up_rate(), 0.5);
  }
  // At the pole a degree of longitude has no width; the error stays finite.
  const auto pole = DetectionReportMessage(FusionNode(), Located(90.0, 0.0), "x").detection_report();
  EXPECT_TRUE(std::isfinite(pole.location().x_error()));
}

TEST(SapientMessages, CheckDetectionRefusesWhatCannotBeSent) {
  // CheckDetection returns an empty string for a detection it accepts and a message for one it
  // refuses.
  EXPECT_EQ(CheckDetection(Bearing(10.0)), "");
  EXPECT_EQ(CheckDetection(Located(51.0, -1.0)), "");
  const auto refused = [](TDetection d) { return !CheckDetection(d).empty(); };
  TDetection d = Bearing(10.0);
  d.objectKey.clear();
  EXPECT_TRUE(refused(d));
  EXPECT_TRUE(refused(Bearing(std::nan(""))));
  EXPECT_TRUE(refused(Bearing(INFINITY)));
  d = Bearing(10.0);
  // An elevation of 95 degrees is outside plus or minus 90.
  std::get<TRangeBearing>(d.where).elevationDeg = 95.0;
  EXPECT_TRUE(refused(d));
  d = Bearing(10.0);
  std::get<TRangeBearing>(d.where).azimuthErrorDeg = -1.0;
  EXPECT_TRUE(refused(d));
  d = Bearing(10.0);
  // A velocity with all its fields at their defaults is refused.
  d.velocity = TEnuVelocity{};
  EXPECT_TRUE(refused(d));
  d = Bearing(10.0);
  d.classConfidence = 1.5;
  EXPECT_TRUE(refused(d));
  // Latitude 91 and longitude -180.5 are each outside their ranges.
  EXPECT_TRUE(refused(Located(91.0, 0.0)));
  EXPECT_TRUE(refused(Located(0.0, -180.5)));
  d = Located(10.0, 10.0);
  d.velocity->eastMps = std::nan("");
  EXPECT_TRUE(refused(d));
}

TEST(SapientMessages, CheckNodeInfoRefusesWhatCannotBeRegistered) {
  // CheckNodeInfo follows the same rule: an empty string means the node can be registered.
  EXPECT_EQ(CheckNodeInfo(HubNode()), "");
  EXPECT_EQ(CheckNodeInfo(FusionNode()), "");
  TNodeInfo n = HubNode();
  // Upper case is refused, as IsUuid refuses it.
  n.nodeId = "CAD24C27-1E31-4158-B8CC-3FA91AE8A713";
  EXPECT_NE(CheckNodeInfo(n), "");
  n = HubNode();
  n.name.clear();
  EXPECT_NE(CheckNodeInfo(n), "");
  n = HubNode();
  // The hub does not report locations, so turning off range-bearing leaves it with nothing to
  // report.
  n.reportsRangeBearing = false;
  EXPECT_NE(CheckNodeInfo(n), "");
  n = HubNode();
  n.statusInterval = 0ms;
  EXPECT_NE(CheckNodeInfo(n), "");
  n = HubNode();
  n.longitudeDeg = kUnknown;
  EXPECT_NE(CheckNodeInfo(n), "");
  n = HubNode();
  // A 400-degree field of view is wider than a full circle.
  n.fieldOfViewDeg = 400.0;
  EXPECT_NE(CheckNodeInfo(n), "");
}

// Every builder's output, decoded by Python's protobuf and checked against the definitions' own field options.
TEST(SapientMessages, PythonDecodesAndValidatesEveryKindOfMessage) {
  // Eight frames back to back; the checker's summaries come back in the same order, so s[i] is the
  // i-th frame appended here.
  std::string frames;
  const TNodeInfo hub = HubNode();
  const TNodeInfo fusion = FusionNode();
  TUlidGenerator ulids;
  const auto now = AtMs(1767225600000);
  AppendFrame(RegistrationMessage(hub, now), frames);
  AppendFrame(RegistrationMessage(fusion, now), frames);
  AppendFrame(StatusReportMessage(hub, TStatus{}, ulids.Next(now), now), frames);
  AppendFrame(
      StatusReportMessage(fusion, TStatus{TNodeState::kError, "array silent", false, false}, ulids.Next(now), now),
      frames);
  AppendFrame(DetectionReportMessage(hub, Bearing(-20.0), ulids.Next(now)), frames);
  AppendFrame(DetectionReportMessage(hub, Bearing(30.0, TObjectClass::kLandVehicle), ulids.Next(now)), frames);
  AppendFrame(DetectionReportMessage(fusion, Located(51.5, -1.2), ulids.Next(now)), frames);
  AppendFrame(TaskRejectionMessage(hub, "01ARYZ6S41TSV4RRFFQ69G5FAV", "no tasks", now), frames);

  const sapient_test::TPythonCheck check = sapient_test::RunPythonCheck(frames);
  ASSERT_EQ(check.exitStatus, 0) << check.errors;
  const auto s = sapient_test::Summaries(check);
  // Exactly one summary per frame, none lost or merged.
  ASSERT_EQ(s.size(), 8u);

  for (int i : {0, 1}) {
    const auto &reg = *s[static_cast<std::size_t>(i)];
    EXPECT_EQ(sapient_test::Content(reg), "registration");
    EXPECT_EQ(std::string(reg["icd_version"].GetString()), "BSI Flex 335 v2.0");
    EXPECT_EQ(sapient_test::Strings(reg["node_types"]), std::vector<std::string>{"NODE_TYPE_ACOUSTIC"});
    EXPECT_EQ(sapient_test::Strings(reg["classes"]), (std::vector<std::string>{"Air Vehicle", "Land Vehicle"}));
    EXPECT_EQ(sapient_test::Strings(reg["sub_classes"]), std::vector<std::string>{"Air Vehicle/UAV Rotary Wing/1"});
    // Neither node sets a status interval, so 5 s is the value both registrations send when none
    // is set.
    EXPECT_DOUBLE_EQ(reg["status_interval_s"].GetDouble(), 5.0);
  }
  EXPECT_EQ(std::string((*s[0])["node_id"].GetString()), hub.nodeId);
  EXPECT_EQ(sapient_test::Strings((*s[0])["detection_coordinates"]), std::vector<std::string>{"range_bearing_units"});
  EXPECT_EQ(sapient_test::Strings((*s[1])["detection_coordinates"]), std::vector<std::string>{"location_units"});
  EXPECT_TRUE((*s[1])["velocity_type"].GetBool());

  EXPECT_EQ(std::string((*s[2])["system"].GetString()), "SYSTEM_OK");
  EXPECT_DOUBLE_EQ((*s[2])["node_location"][0].GetDouble(), 51.5);
  EXPECT_EQ(std::string((*s[3])["system"].GetString()), "SYSTEM_ERROR");
  EXPECT_EQ(std::string((*s[3])["status"][0][1].GetString()), "array silent");

  const auto &drone = *s[4];
  EXPECT_EQ(std::string(drone["coordinates"].GetString()), "range_bearing");
  // The azimuth of -20 degrees arrives wrapped to 340.
  EXPECT_DOUBLE_EQ(drone["azimuth"].GetDouble(), 340.0);
  // No elevation was given, so the decoder sees the field as absent.
  EXPECT_TRUE(drone["elevation"].IsNull());
  EXPECT_EQ(std::string(drone["classification"][0]["type"].GetString()), "Air Vehicle");
  EXPECT_EQ(std::string(drone["classification"][0]["sub_classes"][0][0].GetString()), "UAV Rotary Wing");
  EXPECT_EQ(std::string((*s[5])["classification"][0]["type"].GetString()), "Land Vehicle");
  // The land vehicle class is sent with no sub-class.
  EXPECT_EQ((*s[5])["classification"][0]["sub_classes"].Size(), 0u);
  // Both detections come from Bearing with the same key and start, so they share an object id even
  // though their classes differ.
  EXPECT_EQ(std::string(drone["object_id"].GetString()), std::string((*s[5])["object_id"].GetString()));

  const auto &track = *s[6];
  EXPECT_EQ(std::string(track["coordinates"].GetString()), "location");
  EXPECT_DOUBLE_EQ(track["latitude"].GetDouble(), 51.5);
  EXPECT_DOUBLE_EQ(track["longitude"].GetDouble(), -1.2);
  EXPECT_DOUBLE_EQ(track["velocity"][1].GetDouble(), -4.0);
  EXPECT_EQ(std::string(s[7]->operator[]("task_status").GetString()), "TASK_STATUS_REJECTED");
}

// The checker itself: a message that breaks the definitions' rules does not pass.
TEST(SapientMessages, PythonCheckerRefusesWhatBreaksTheDefinitions) {
  // Three rule breaks in one message: a node id that is not a UUID, a report id that is not a
  // ULID, and a missing mandatory datum; each must be named.
  sapient::SapientMessage bad = DetectionReportMessage(HubNode(), Bearing(1.0), "not a ulid");
  bad.set_node_id("node-1");
  bad.mutable_detection_report()->mutable_range_bearing()->clear_datum();
  std::string frames;
  AppendFrame(bad, frames);
  const sapient_test::TPythonCheck check = sapient_test::RunPythonCheck(frames);
  // Exit status 1 means the frame decoded but broke the rules.
  EXPECT_EQ(check.exitStatus, 1);
  EXPECT_NE(check.errors.find("node_id: 'node-1' is not a UUID"), std::string::npos) << check.errors;
  EXPECT_NE(check.errors.find("report_id: 'not a ulid' is not a ULID"), std::string::npos) << check.errors;
  EXPECT_NE(check.errors.find("range_bearing.datum: mandatory field is missing"), std::string::npos) << check.errors;
}

// ---- Framing ------------------------------------------------------------------------------------------------------

std::string LittleEndian(std::uint32_t v) {
  // Least significant byte first; for example, 0x01020304 becomes bytes 04 03 02 01.
  std::string s;
  for (int i = 0; i < 4; ++i) {
    s.push_back(static_cast<char>(v >> (8 * i) & 0xff));
  }
  return s;
}

TEST(TFrameDecoder, FramesCarryALittleEndianLength) {
  const auto message = RegistrationMessage(HubNode(), AtMs(0));
  std::string frame;
  AppendFrame(message, frame);
  const std::string payload = message.SerializeAsString();
  // A payload over 256 bytes gives the length a non-zero second byte, so a byte-order mistake
  // would show.
  ASSERT_GT(payload.size(), 256u); // the length needs more than its first byte
  EXPECT_EQ(frame, LittleEndian(static_cast<std::uint32_t>(payload.size())) + payload);
}

TEST(TFrameDecoder, TakesFramesHoweverTheBytesArrive) {
  // An empty message serializes to no bytes, so its frame is just four zero bytes of length.
  std::vector<sapient::SapientMessage> sent = {RegistrationMessage(HubNode(), AtMs(0)),
                                               DetectionReportMessage(HubNode(), Bearing(1.0), "a"),
                                               sapient::SapientMessage(), // an empty frame is a message too
                                               StatusReportMessage(HubNode(), TStatus{}, "b", AtMs(0))};
  std::string stream;
  for (const auto &m : sent) {
    AppendFrame(m, stream);
  }
  // Steps of 1 and 3 split frames inside their length bytes; 1000 and the whole stream deliver
  // several frames in one push.
  for (const std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{1000}, stream.size()}) {
    TFrameDecoder decoder;
    std::vector<std::string> got;
    for (std::size_t i = 0; i < stream.size(); i += step) {
      decoder.Push(stream.data() + i, std::min(step, stream.size() - i));
      sapient::SapientMessage m;
      std::string error;
      TFrameDecoder::TResult r;
      while ((r = decoder.Next(m, error)) == TFrameDecoder::TResult::kMessage) {
        got.push_back(m.SerializeAsString());
        m.Clear();
      }
      // After every push, everything complete must have been taken; any result other than
      // kNeedMore fails the test.
      ASSERT_EQ(r, TFrameDecoder::TResult::kNeedMore) << error;
    }
    ASSERT_EQ(got.size(), sent.size()) << step;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(got[i], sent[i].SerializeAsString()) << step << " " << i;
    }
    // Once the last frame has been read, nothing is left over in the decoder.
    EXPECT_EQ(decoder.Buffered(), 0u);
  }
}

TEST(TFrameDecoder, RefusesALengthAboveTheLimitBeforeItsBytesArrive) {
  TFrameDecoder decoder;
  // 4294967295 is far over the default limit of 1048576 bytes; the decoder refuses it on the
  // length alone and names both numbers on one line.
  const std::string huge = LittleEndian(0xffffffffu);
  decoder.Push(huge.data(), huge.size());
  sapient::SapientMessage m;
  std::string error;
  EXPECT_EQ(decoder.Next(m, error), TFrameDecoder::TResult::kBadLength);
  EXPECT_NE(error.find("4294967295"), std::string::npos) << error;
  EXPECT_NE(error.find("1048576"), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos);
  const std::string more(100, 'x');
  // After a bad length the stream has no frame boundaries left, so bytes pushed later are dropped
  // and every later Next gives kBadLength again.
  decoder.Push(more.data(), more.size());
  EXPECT_EQ(decoder.Buffered(), 0u); // nothing kept after the stream is lost
  EXPECT_EQ(decoder.Next(m, error), TFrameDecoder::TResult::kBadLength);
}

TEST(TFrameDecoder, WaitsForALengthAtTheLimitAndRefusesOneByteMore) {
  // With a limit of 16, a length of exactly 16 is allowed, and with only 8 of its bytes there the
  // decoder waits.
  TFrameDecoder atLimit(16);
  std::string frame = LittleEndian(16) + std::string(8, '\0');
  atLimit.Push(frame.data(), frame.size());
  sapient::SapientMessage m;
  std::string error;
  EXPECT_EQ(atLimit.Next(m, error), TFrameDecoder::TResult::kNeedMore);

  TFrameDecoder above(16);
  // A length of 17 is refused at once, before any payload arrives.
  frame = LittleEndian(17);
  above.Push(frame.data(), frame.size());
  EXPECT_EQ(above.Next(m, error), TFrameDecoder::TResult::kBadLength);
}

TEST(TFrameDecoder, SkipsAFrameThatIsNotAMessageAndGoesOn) {
  // The 0xff bytes cannot be read as a message, but the length still marks where the frame ends.
  std::string stream = LittleEndian(5) + std::string(5, '\xff'); // wire type 7 does not exist
  AppendFrame(StatusReportMessage(HubNode(), TStatus{}, "c", AtMs(0)), stream);
  TFrameDecoder decoder;
  decoder.Push(stream.data(), stream.size());
  sapient::SapientMessage m;
  std::string error;
  // The bad frame is reported with its 5-byte size and dropped, and the status report after it
  // still decodes.
  EXPECT_EQ(decoder.Next(m, error), TFrameDecoder::TResult::kBadMessage);
  EXPECT_NE(error.find("5 bytes"), std::string::npos) << error;
  m.Clear();
  ASSERT_EQ(decoder.Next(m, error), TFrameDecoder::TResult::kMessage);
  EXPECT_EQ(ContentName(m), "status_report");
  // Both frames have been taken, so with no bytes left the decoder waits for more.
  EXPECT_EQ(decoder.Next(m, error), TFrameDecoder::TResult::kNeedMore);
}

} // namespace
} // namespace c2
