/*
 * Builds the SAPIENT protobuf messages an acoustic node sends (registration, status report,
 * detection report, task rejection), checks node and detection values first, makes the ids those
 * messages carry, and frames messages on a byte stream. Each message starts from Envelope, which
 * stamps the time and the node id. Report ids come from TUlidGenerator as increasing ULIDs. Object
 * ids are ULIDs derived from the node id, the object key and the object's start time, so every
 * report of one object carries the same id. Node ids are name-based UUIDs. The Check functions
 * return an empty string or one error line, and the builders do not check again. AppendFrame
 * writes a 4-byte little-endian length and then the message; TFrameDecoder takes bytes through
 * Push and hands out whole messages through Next.
 */
#include "tools/c2/sapient_messages.h"

#include <openssl/evp.h>

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

namespace c2 {
namespace {

// Crockford base32 alphabet: the index of a character is its 5-bit value, and I, L, O and U are
// not in it.
constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// The ULID time field has 48 bits; later times are clamped to this value.
constexpr std::uint64_t kMaxUlidMs = (std::uint64_t{1} << 48) - 1;
// 26 characters of 5 bits make 130 bits, two more than the 128 encoded, so EncodeUlid pads at the
// top.
constexpr std::size_t kUlidChars = 26;
// Ormelin's namespace for name-based node ids (a random version 4 UUID, fixed for good).
constexpr std::array<std::uint8_t, 16> kOrmelinNamespace = {0xca, 0xd2, 0x4c, 0x27, 0x1e, 0x31, 0x41, 0x58,
                                                            0xb8, 0xcc, 0x3f, 0xa9, 0x1a, 0xe8, 0xa7, 0x13};
// Metres per degree of latitude on a sphere of the Earth's mean radius (6371008.8 m): the errors of a location are
// a metre or more, far above the sphere's departure from the ellipsoid.
constexpr double kMetresPerDegree = 6371008.8 * M_PI / 180.0;
// cos(latitude) is not taken below this (89.4 degrees) when turning an east error into degrees of longitude.
constexpr double kMinCosLatitude = 0.01;

// Value of Crockford character `c` (either case), or -1.
int CrockfordValue(char c) {
  // Only upper case is in the alphabet, so lower case is folded to it first.
  if (c >= 'a' && c <= 'z') {
    c = static_cast<char>(c - 'a' + 'A');
  }
  const char *p = std::strchr(kCrockford, c);
  // strchr also finds the string's terminator, so '\0' would map to 32 without the explicit test.
  return c != '\0' && p != nullptr ? static_cast<int>(p - kCrockford) : -1;
}

// 128 bits (big-endian) as 26 characters: the first character carries the top 3 bits.
std::string EncodeUlid(const std::array<std::uint8_t, 16> &bytes) {
  std::string out(kUlidChars, '0');
  for (std::size_t i = 0; i < kUlidChars; ++i) {
    int value = 0;
    for (int b = 0; b < 5; ++b) {
      // Example: for i = 0 the indexes are -2, -1, 0, 1, 2, so the first character holds two zero
      // bits and bits 0..2 (a value of 0..7); for i = 25, b = 4 reaches bit 127.
      const int index = static_cast<int>(i) * 5 + b - 2; // bit index from the top of the 128 bits
      // index / 8 picks the byte and 7 - index % 8 the bit within it, counting from the most
      // significant bit.
      const int bit = index < 0 ? 0 : (bytes[static_cast<std::size_t>(index / 8)] >> (7 - index % 8)) & 1;
      value = value << 1 | bit;
    }
    out[i] = kCrockford[value];
  }
  return out;
}

// Layout: bytes 0..5 hold the 48-bit time, big-endian, and bytes 6..15 the 10 bytes of `random`.
// Example: ms = 0x010203040506 gives 01 02 03 04 05 06; i = 0 shifts by 40.
std::array<std::uint8_t, 16> UlidBytes(std::uint64_t ms, const std::uint8_t random[10]) {
  std::array<std::uint8_t, 16> bytes{};
  for (int i = 0; i < 6; ++i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  }
  std::memcpy(bytes.data() + 6, random, 10);
  return bytes;
}

std::uint64_t UnixMs(SysClock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Times before the epoch become 0, and times past 48 bits become kMaxUlidMs.
  return ms < 0 ? 0 : std::min(static_cast<std::uint64_t>(ms), kMaxUlidMs);
}

void KernelRandom(std::uint8_t *out, std::size_t size) {
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop goes on from `got`; EINTR is retried
  // and any other error leaves the loop.
  while (got < size) {
    const ssize_t n = ::getrandom(out + got, size - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < size) {
    // getrandom is there on every kernel this runs on; should it fail, the library's device still gives entropy.
    std::random_device device;
    for (; got < size; ++got) {
      // Each call of the device gives an unsigned int, and only its low byte is kept.
      out[got] = static_cast<std::uint8_t>(device());
    }
  }
}

// Digest of `data` with `md` (SHA-256, SHA-1); false only if OpenSSL fails.
bool Digest(const EVP_MD *md, std::string_view data, std::uint8_t *out) {
  // `out` must have room for the longest digest; the callers pass EVP_MAX_MD_SIZE bytes. The
  // length written to `size` is not used.
  unsigned int size = 0;
  return EVP_Digest(data.data(), data.size(), out, &size, md, nullptr) == 1;
}

bool Finite(double v) { return std::isfinite(v); }
// NaN means "not given". An infinity counts as given, so the checks reject it through Finite.
bool Known(double v) { return !std::isnan(v); }

double WrapDegrees(double deg) {
  double w = std::fmod(deg, 360.0);
  // Example: -90 gives fmod -90, which becomes 270.
  if (w < 0.0) {
    w += 360.0;
  }
  return w >= 360.0 ? 0.0 : w; // fmod of a value just below zero can round up to 360
}

std::string Number(double v) {
  char text[32];
  // Ten significant digits, used both for capability values and for the numbers in error lines.
  std::snprintf(text, sizeof text, "%.10g", v);
  return text;
}

void SetTime(google::protobuf::Timestamp &out, SysClock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t seconds = ns / 1000000000;
  std::int64_t nanos = ns % 1000000000;
  // Example: -1.5 s is ns = -1500000000, giving seconds -1 and nanos -500000000, then seconds -2
  // and nanos 500000000.
  if (nanos < 0) { // Timestamp's nanos are never negative
    nanos += 1000000000;
    seconds -= 1;
  }
  out.set_seconds(seconds);
  out.set_nanos(static_cast<std::int32_t>(nanos));
}

// Every message shares this envelope: the timestamp given and the node's id.
sapient::SapientMessage Envelope(const TNodeInfo &node, SysClock::time_point t) {
  sapient::SapientMessage message;
  SetTime(*message.mutable_timestamp(), t);
  message.set_node_id(node.nodeId);
  return message;
}

// Geoid altitudes use WGS84_G; any other datum setting reports WGS84_E.
sapient::LocationDatum Datum(const TNodeInfo &node) {
  return node.altitudeDatum == TAltitudeDatum::kWgs84Geoid ? sapient::LOCATION_DATUM_WGS84_G
                                                           : sapient::LOCATION_DATUM_WGS84_E;
}

bool NodePlaceKnown(const TNodeInfo &node) { return Known(node.latitudeDeg) && Known(node.longitudeDeg); }
// A field of view needs a place to stand at and a heading to point along.
bool FieldOfViewKnown(const TNodeInfo &node) { return NodePlaceKnown(node) && Known(node.headingDeg); }

void SetDuration(sapient::Registration::Duration &out, std::chrono::milliseconds d) {
  out.set_units(sapient::Registration::TIME_UNITS_SECONDS);
  // Always in seconds, as a float: 1500 ms becomes 1.5.
  out.set_value(static_cast<float>(std::chrono::duration<double>(d).count()));
}

void SetLocationType(sapient::Registration::LocationType &out, const TNodeInfo &node) {
  out.set_location_units(sapient::LOCATION_COORDINATE_SYSTEM_LAT_LNG_DEG_M);
  out.set_location_datum(Datum(node));
}

void SetRangeBearingType(sapient::Registration::LocationType &out) {
  out.set_range_bearing_units(sapient::RANGE_BEARING_COORDINATE_SYSTEM_DEGREES_M);
  out.set_range_bearing_datum(sapient::RANGE_BEARING_DATUM_TRUE);
}

void AddCapability(sapient::Registration &reg, const char *category, const char *type, const std::string &value,
                   const char *units) {
  sapient::Registration::Capability *c = reg.add_capabilities();
  c->set_category(category);
  c->set_type(type);
  // An empty value or a null `units` leaves that field unset.
  if (!value.empty()) {
    c->set_value(value);
  }
  if (units != nullptr) {
    c->set_units(units);
  }
}

// The classes both kinds of detection report: a drone as Air Vehicle / UAV Rotary Wing (the sound of rotors is what
// the station recognises), a machine on the ground as Land Vehicle. Confidences are probabilities of the one class
// reported.
void AddClasses(sapient::Registration::DetectionDefinition &def) {
  sapient::Registration::DetectionClassDefinition *classes = def.add_detection_class_definition();
  // SINGLE_CLASS: each detection's confidence is for the one class it reports, as
  // DetectionReportMessage fills it.
  classes->set_confidence_definition(sapient::Registration::CONFIDENCE_DEFINITION_SINGLE_CLASS);
  sapient::Registration::ClassDefinition *air = classes->add_class_definition();
  air->set_type(kAirVehicleClass);
  air->set_units("probability");
  sapient::Registration::SubClass *uav = air->add_sub_class();
  uav->set_type(kUavSubClass);
  uav->set_units("probability");
  // The UAV subclass is level 1 under Air Vehicle, matching the subclass each UAV detection
  // carries.
  uav->set_level(1);
  sapient::Registration::ClassDefinition *land = classes->add_class_definition();
  land->set_type(kLandVehicleClass);
  land->set_units("probability");
}

void SetGeometricError(sapient::Registration::DetectionDefinition &def, const char *units) {
  sapient::Registration::GeometricError *e = def.mutable_geometric_error();
  // Declares that the errors are standard deviations sent with each detection, as
  // DetectionReportMessage does.
  e->set_type("Standard Deviation");
  e->set_units(units);
  e->set_variation_type("Reported with each detection");
}

void SetNodeLocation(sapient::Location &out, const TNodeInfo &node) {
  // x is the longitude and y the latitude; the altitude is left unset when it is NaN.
  out.set_x(node.longitudeDeg);
  out.set_y(node.latitudeDeg);
  if (Known(node.altitudeM)) {
    out.set_z(node.altitudeM);
  }
  out.set_coordinate_system(sapient::LOCATION_COORDINATE_SYSTEM_LAT_LNG_DEG_M);
  out.set_datum(Datum(node));
}

std::string CheckRange(double v, double lo, double hi, const char *what) {
  // NaN fails Finite, so a value checked here must be given.
  if (!Finite(v) || v < lo || v > hi) {
    return std::string(what) + " " + Number(v) + " is outside " + Number(lo) + " .. " + Number(hi);
  }
  return "";
}

std::string CheckOptional(double v, double lo, double hi, const char *what) {
  // A NaN value counts as absent and passes.
  return Known(v) ? CheckRange(v, lo, hi, what) : "";
}

std::string CheckError(double v, const char *what) {
  // A NaN error passes as absent; an infinity or a negative error fails.
  if (Known(v) && (!Finite(v) || v < 0.0)) {
    return std::string(what) + " " + Number(v) + " is not a finite value >= 0";
  }
  return "";
}

} // namespace

// ---- Ids ----------------------------------------------------------------------------------------------------------

TUlidGenerator::TUlidGenerator() : random_(&KernelRandom) {}
// Takes any fill function in place of the kernel's random source, for example one that gives known
// bytes.
TUlidGenerator::TUlidGenerator(TRandomFill random) : random_(std::move(random)) {}

std::string TUlidGenerator::Next(SysClock::time_point now) {
  std::uint64_t ms = UnixMs(now);
  // A time at or before the last id's, whether the same millisecond or a clock that stepped back,
  // keeps lastMs_, so the ids stay in increasing order.
  if (started_ && ms <= lastMs_) {
    // The same millisecond, or the clock stepped back: the previous id plus one keeps the order. When the 80 bits
    // are all ones the next millisecond starts.
    int i = 9;
    for (; i >= 0; --i) {
      // Adds one to the 80-bit random part as a big-endian number. Example: last byte 0xff becomes
      // 0x00 and the carry goes to byte 8; the loop stops at the first byte that does not wrap.
      if (++lastRandom_[i] != 0) {
        break;
      }
    }
    if (i >= 0) {
      return EncodeUlid(UlidBytes(lastMs_, lastRandom_));
    }
    // All 80 bits wrapped to zero, so the id moves to the next millisecond and the random part is
    // drawn afresh below.
    ms = std::min(lastMs_ + 1, kMaxUlidMs);
  }
  // A fresh millisecond gets new random bits; these are also the base the next same-millisecond id
  // counts up from.
  random_(lastRandom_, sizeof lastRandom_);
  lastMs_ = ms;
  started_ = true;
  return EncodeUlid(UlidBytes(lastMs_, lastRandom_));
}

bool IsUlid(std::string_view text, std::uint64_t *ms) {
  // The first character carries only the top 3 bits, so a value above 7 would need more than 128
  // bits.
  if (text.size() != kUlidChars || CrockfordValue(text[0]) < 0 || CrockfordValue(text[0]) > 7) {
    return false;
  }
  std::uint64_t time = 0;
  for (std::size_t i = 0; i < kUlidChars; ++i) {
    const int v = CrockfordValue(text[i]);
    if (v < 0) {
      return false;
    }
    // The first 10 characters make 50 bits, and a first value of at most 7 leaves the top two bits
    // zero, so `time` fits in 48 bits.
    if (i < 10) {
      time = time << 5 | static_cast<std::uint64_t>(v);
    }
  }
  if (ms != nullptr) {
    *ms = time;
  }
  return true;
}

std::string ObjectUlid(std::string_view nodeId, std::string_view key, SysClock::time_point start) {
  std::string input(nodeId);
  // Without the separator, ("ab", "c") and ("a", "bc") would hash the same input.
  input.push_back('\0'); // keeps ("ab", "c") apart from ("a", "bc")
  input.append(key);
  std::uint8_t digest[EVP_MAX_MD_SIZE] = {};
  // UlidBytes takes the first 10 bytes of the SHA-256 digest in place of random bits, so the same
  // node, key and start always give the same id, and its time part sorts by start.
  Digest(EVP_sha256(), input, digest);
  return EncodeUlid(UlidBytes(UnixMs(start), digest));
}

bool IsUuid(std::string_view text) {
  // Takes only the 36-character form with lower-case hex and dashes at 8, 13, 18 and 23; upper
  // case and braces are refused.
  if (text.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') {
        return false;
      }
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string UuidFromName(std::string_view name) {
  // Name-based UUID: SHA-1 of the 16 namespace bytes followed by the name. Only the first 16 bytes
  // of the 20-byte digest are used, and the same name always gives the same id.
  std::string input(reinterpret_cast<const char *>(kOrmelinNamespace.data()), kOrmelinNamespace.size());
  input.append(name);
  std::uint8_t digest[EVP_MAX_MD_SIZE] = {};
  Digest(EVP_sha1(), input, digest);
  // The version nibble (byte 6) and the variant bits (byte 8) overwrite part of the hash.
  digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0f) | 0x50); // version 5
  digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3f) | 0x80); // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 form that IsUuid accepts.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out.push_back('-');
    }
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

// ---- Checks -------------------------------------------------------------------------------------------------------

std::string CheckNodeInfo(const TNodeInfo &node) {
  // Returns the first failure found, in this order, so a description with several faults reports
  // one at a time.
  if (!IsUuid(node.nodeId)) {
    return "SAPIENT node id '" + node.nodeId + "' is not a lower-case UUID (xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx)";
  }
  if (node.name.empty()) {
    return "SAPIENT node name is empty";
  }
  // At least one kind is needed: RegistrationMessage adds one detection definition for each kind
  // reported.
  if (!node.reportsRangeBearing && !node.reportsLocation) {
    return "SAPIENT node reports neither bearings nor locations";
  }
  if (node.statusInterval.count() <= 0) {
    return "SAPIENT status interval " + std::to_string(node.statusInterval.count()) + " ms is not above zero";
  }
  if (node.maxLatency.count() < 0) {
    return "SAPIENT maximum latency " + std::to_string(node.maxLatency.count()) + " ms is negative";
  }
  // Latitude and longitude are both given or both left out, so NodePlaceKnown can test them
  // together.
  if (Known(node.latitudeDeg) != Known(node.longitudeDeg)) {
    return "SAPIENT node has a latitude without a longitude or the other way round";
  }
  std::string e;
  // The chain stops at the first non-empty line. The field of view uses CheckRange and so must be
  // given; the other values may be NaN.
  if (!(e = CheckOptional(node.latitudeDeg, -90.0, 90.0, "SAPIENT node latitude")).empty() ||
      !(e = CheckOptional(node.longitudeDeg, -180.0, 180.0, "SAPIENT node longitude")).empty() ||
      !(e = CheckOptional(node.altitudeM, -20000.0, 20000.0, "SAPIENT node altitude (m)")).empty() ||
      !(e = CheckOptional(node.headingDeg, 0.0, 360.0, "SAPIENT node heading")).empty() ||
      !(e = CheckRange(node.fieldOfViewDeg, 0.0, 360.0, "SAPIENT node field of view")).empty() ||
      !(e = CheckOptional(node.rangeM, 0.0, 1e6, "SAPIENT node range (m)")).empty()) {
    return e;
  }
  return "";
}

std::string CheckDetection(const TDetection &d) {
  if (d.objectKey.empty()) {
    return "SAPIENT detection without an object key";
  }
  std::string e;
  if (const auto *rb = std::get_if<TRangeBearing>(&d.where)) {
    // Any finite azimuth is taken, since DetectionReportMessage wraps it into 0..360.
    if (!Finite(rb->azimuthDeg)) {
      return "SAPIENT detection azimuth " + Number(rb->azimuthDeg) + " is not finite";
    }
    if (!(e = CheckOptional(rb->elevationDeg, -90.0, 90.0, "SAPIENT detection elevation")).empty() ||
        !(e = CheckError(rb->azimuthErrorDeg, "SAPIENT detection azimuth error")).empty() ||
        !(e = CheckError(rb->elevationErrorDeg, "SAPIENT detection elevation error")).empty() ||
        !(e = CheckError(rb->rangeM, "SAPIENT detection range")).empty() ||
        !(e = CheckError(rb->rangeErrorM, "SAPIENT detection range error")).empty()) {
      return e;
    }
    if (d.velocity) {
      // A velocity is refused with a bearing; only a location detection may carry one.
      return "SAPIENT detection has a velocity but no location";
    }
  } else {
    // The only other alternative is a location, whose latitude and longitude must both be given.
    const auto &loc = std::get<TGeoLocation>(d.where);
    if (!(e = CheckRange(loc.latitudeDeg, -90.0, 90.0, "SAPIENT detection latitude")).empty() ||
        !(e = CheckRange(loc.longitudeDeg, -180.0, 180.0, "SAPIENT detection longitude")).empty() ||
        !(e = CheckOptional(loc.altitudeM, -20000.0, 20000.0, "SAPIENT detection altitude (m)")).empty() ||
        !(e = CheckError(loc.eastErrorM, "SAPIENT detection east error")).empty() ||
        !(e = CheckError(loc.northErrorM, "SAPIENT detection north error")).empty() ||
        !(e = CheckError(loc.altitudeErrorM, "SAPIENT detection altitude error")).empty()) {
      return e;
    }
  }
  if (d.velocity) {
    const TEnuVelocity &v = *d.velocity;
    // East and north speeds are required, while the up speed may be NaN.
    if (!Finite(v.eastMps) || !Finite(v.northMps) || (Known(v.upMps) && !Finite(v.upMps))) {
      return "SAPIENT detection velocity is not finite";
    }
    if (!(e = CheckError(v.eastErrorMps, "SAPIENT detection east velocity error")).empty() ||
        !(e = CheckError(v.northErrorMps, "SAPIENT detection north velocity error")).empty() ||
        !(e = CheckError(v.upErrorMps, "SAPIENT detection up velocity error")).empty()) {
      return e;
    }
  }
  if (!(e = CheckOptional(d.classConfidence, 0.0, 1.0, "SAPIENT class confidence")).empty() ||
      !(e = CheckOptional(d.detectionConfidence, 0.0, 1.0, "SAPIENT detection confidence")).empty()) {
    return e;
  }
  return "";
}

// ---- Messages -----------------------------------------------------------------------------------------------------

sapient::SapientMessage RegistrationMessage(const TNodeInfo &node, SysClock::time_point now) {
  sapient::SapientMessage message = Envelope(node, now);
  sapient::Registration &reg = *message.mutable_registration();
  sapient::Registration::NodeDefinition *def = reg.add_node_definition();
  // One node definition: an acoustic node with a microphone-array subtype.
  def->set_node_type(sapient::Registration::NODE_TYPE_ACOUSTIC);
  def->add_node_sub_type("Microphone array");
  reg.set_icd_version(kIcdVersion);
  reg.set_name(node.name);
  if (!node.shortName.empty()) {
    reg.set_short_name(node.shortName);
  }

  // The field of view is always declared; the detection range only when it is known.
  AddCapability(reg, "Acoustic", "Field of view", Number(node.fieldOfViewDeg), "degrees");
  if (Known(node.rangeM)) {
    AddCapability(reg, "Acoustic", "Detection range", Number(node.rangeM), "m");
  }
  if (node.reportsRangeBearing) {
    AddCapability(reg, "Acoustic", "Bearing", "azimuth and elevation", "degrees");
  }
  if (node.reportsLocation) {
    AddCapability(reg, "Acoustic", "Location", "triangulated from several arrays", "degrees, m");
  }

  sapient::Registration::StatusDefinition &status = *reg.mutable_status_definition();
  SetDuration(*status.mutable_status_interval(), node.statusInterval);
  // The node location and field-of-view definitions are declared only when the status reports will
  // carry them, under the same tests that StatusReportMessage uses.
  if (NodePlaceKnown(node)) {
    SetLocationType(*status.mutable_location_definition(), node);
  }
  if (FieldOfViewKnown(node)) {
    SetRangeBearingType(*status.mutable_field_of_view_definition());
  }
  // These two types match the status entries StatusReportMessage adds for a warning (internal
  // fault) and an error (not detecting).
  for (const char *type : {"Internal fault", "Not detecting"}) {
    sapient::Registration::StatusReport *entry = status.add_status_report();
    entry->set_category(sapient::Registration::STATUS_REPORT_CATEGORY_STATUS);
    entry->set_type(type);
    entry->set_units("text");
    entry->set_on_change(true);
  }

  sapient::Registration::ModeDefinition &mode = *reg.add_mode_definition();
  mode.set_mode_name(kModeName);
  mode.set_mode_type(sapient::Registration::MODE_TYPE_PERMANENT);
  mode.set_mode_description("Listening all the time");
  // The permanent mode needs no time to settle.
  SetDuration(*mode.mutable_settle_time(), std::chrono::milliseconds(0));
  SetDuration(*mode.mutable_maximum_latency(), node.maxLatency);
  mode.set_scan_type(sapient::Registration::SCAN_TYPE_FIXED);
  // An event or track keeps its object id while it lasts; a broken one comes back under a new id.
  mode.set_tracking_type(sapient::Registration::TRACKING_TYPE_TRACKLET);
  // One detection definition for each kind of report the node makes; CheckNodeInfo ensures there
  // is at least one.
  if (node.reportsRangeBearing) {
    sapient::Registration::DetectionDefinition &rb = *mode.add_detection_definition();
    SetRangeBearingType(*rb.mutable_location_type());
    AddClasses(rb);
    SetGeometricError(rb, "degrees");
  }
  if (node.reportsLocation) {
    sapient::Registration::DetectionDefinition &loc = *mode.add_detection_definition();
    SetLocationType(*loc.mutable_location_type(), node);
    AddClasses(loc);
    // Velocities are declared only for location detections, matching CheckDetection's rule.
    sapient::Registration::VelocityType &velocity = *loc.mutable_velocity_type();
    velocity.mutable_enu_velocity_units()->set_east_north_rate_units(sapient::SPEED_UNITS_MS);
    velocity.mutable_enu_velocity_units()->set_up_rate_units(sapient::SPEED_UNITS_MS);
    velocity.set_location_datum(Datum(node));
    SetGeometricError(loc, "degrees (latitude, longitude), m (altitude)");
  }
  // The node takes no tasks (none at a time); the region definition is there because a mode must have one.
  sapient::Registration::TaskDefinition &task = *mode.mutable_task();
  task.set_concurrent_tasks(0);
  sapient::Registration::RegionDefinition &region = *task.mutable_region_definition();
  region.add_region_type(sapient::Registration::REGION_TYPE_AREA_OF_INTEREST);
  // The area of interest uses the same latitude/longitude units and datum as the node's locations.
  SetLocationType(*region.add_region_area(), node);

  sapient::Registration::ConfigurationData &config = *reg.add_config_data();
  config.set_manufacturer(node.manufacturer);
  config.set_model(node.model);
  if (!node.softwareVersion.empty()) {
    config.set_software_version(node.softwareVersion);
  }
  return message;
}

sapient::SapientMessage StatusReportMessage(const TNodeInfo &node, const TStatus &status, std::string reportId,
                                            SysClock::time_point now) {
  sapient::SapientMessage message = Envelope(node, now);
  sapient::StatusReport &report = *message.mutable_status_report();
  report.set_report_id(std::move(reportId));
  switch (status.state) {
  case TNodeState::kOk:
    report.set_system(sapient::StatusReport::SYSTEM_OK);
    break;
  case TNodeState::kWarning:
    report.set_system(sapient::StatusReport::SYSTEM_WARNING);
    break;
  case TNodeState::kError:
    report.set_system(sapient::StatusReport::SYSTEM_ERROR);
    break;
  }
  // Goodbye replaces whatever system state was set just above.
  if (status.goodbye) { // the last word before disconnecting, whatever the state was
    report.set_system(sapient::StatusReport::SYSTEM_GOODBYE);
  }
  // INFO_NEW when the caller marks the status as changed, INFO_UNCHANGED otherwise.
  report.set_info(status.changed ? sapient::StatusReport::INFO_NEW : sapient::StatusReport::INFO_UNCHANGED);
  report.set_mode(kModeName);
  if (NodePlaceKnown(node)) {
    SetNodeLocation(*report.mutable_node_location(), node);
  }
  if (FieldOfViewKnown(node)) {
    sapient::RangeBearingCone &cone = *report.mutable_field_of_view()->mutable_range_bearing();
    // The heading is wrapped into 0..360, so 360 is sent as 0.
    cone.set_azimuth(WrapDegrees(node.headingDeg));
    cone.set_horizontal_extent(node.fieldOfViewDeg);
    if (Known(node.rangeM)) {
      cone.set_range(node.rangeM);
    }
    cone.set_coordinate_system(sapient::RANGE_BEARING_COORDINATE_SYSTEM_DEGREES_M);
    cone.set_datum(sapient::RANGE_BEARING_DATUM_TRUE);
  }
  // An OK status carries no status entry; a warning reports an internal fault and an error reports
  // not detecting, and both carry the note when there is one.
  if (status.state != TNodeState::kOk) {
    sapient::StatusReport::Status &entry = *report.add_status();
    const bool error = status.state == TNodeState::kError;
    entry.set_status_level(error ? sapient::StatusReport::STATUS_LEVEL_ERROR_STATUS
                                 : sapient::StatusReport::STATUS_LEVEL_WARNING_STATUS);
    entry.set_status_type(error ? sapient::StatusReport::STATUS_TYPE_NOT_DETECTING
                                : sapient::StatusReport::STATUS_TYPE_INTERNAL_FAULT);
    if (!status.note.empty()) {
      entry.set_status_value(status.note);
    }
  }
  return message;
}

sapient::SapientMessage DetectionReportMessage(const TNodeInfo &node, const TDetection &d, std::string reportId) {
  // The timestamp is the detection's own time, not the time of sending.
  sapient::SapientMessage message = Envelope(node, d.time);
  sapient::DetectionReport &report = *message.mutable_detection_report();
  report.set_report_id(std::move(reportId));
  // Derived, not stored: every report of one object with the same key and start gets the same
  // object id.
  report.set_object_id(ObjectUlid(node.nodeId, d.objectKey, d.objectStart));
  if (d.ended) {
    // An ended object is reported with the state "lost".
    report.set_state("lost");
  }
  if (const auto *rb = std::get_if<TRangeBearing>(&d.where)) {
    sapient::RangeBearing &out = *report.mutable_range_bearing();
    out.set_azimuth(WrapDegrees(rb->azimuthDeg));
    if (Known(rb->elevationDeg)) {
      out.set_elevation(rb->elevationDeg);
    }
    if (Known(rb->rangeM)) {
      out.set_range(rb->rangeM);
    }
    if (Known(rb->azimuthErrorDeg)) {
      out.set_azimuth_error(rb->azimuthErrorDeg);
    }
    // An elevation or range error is sent only together with its value; an error for a value left
    // out is dropped.
    if (Known(rb->elevationErrorDeg) && Known(rb->elevationDeg)) {
      out.set_elevation_error(rb->elevationErrorDeg);
    }
    if (Known(rb->rangeErrorM) && Known(rb->rangeM)) {
      out.set_range_error(rb->rangeErrorM);
    }
    out.set_coordinate_system(sapient::RANGE_BEARING_COORDINATE_SYSTEM_DEGREES_M);
    out.set_datum(sapient::RANGE_BEARING_DATUM_TRUE);
  } else {
    const auto &loc = std::get<TGeoLocation>(d.where);
    sapient::Location &out = *report.mutable_location();
    out.set_x(loc.longitudeDeg);
    out.set_y(loc.latitudeDeg);
    if (Known(loc.altitudeM)) {
      out.set_z(loc.altitudeM);
    }
    // The errors go in the coordinates' units: degrees of longitude shrink with cos(latitude).
    const double cosLat = std::max(std::cos(loc.latitudeDeg * M_PI / 180.0), kMinCosLatitude);
    if (Known(loc.eastErrorM)) {
      out.set_x_error(loc.eastErrorM / (kMetresPerDegree * cosLat));
    }
    if (Known(loc.northErrorM)) {
      out.set_y_error(loc.northErrorM / kMetresPerDegree);
    }
    if (Known(loc.altitudeErrorM) && Known(loc.altitudeM)) {
      out.set_z_error(loc.altitudeErrorM);
    }
    out.set_coordinate_system(sapient::LOCATION_COORDINATE_SYSTEM_LAT_LNG_DEG_M);
    out.set_datum(Datum(node));
  }
  if (Known(d.detectionConfidence)) {
    report.set_detection_confidence(static_cast<float>(d.detectionConfidence));
  }
  sapient::DetectionReport::DetectionReportClassification &cls = *report.add_classification();
  // A UAV goes under Air Vehicle with the UAV subclass at level 1; any other class goes under Land
  // Vehicle. A known class confidence is set on the subclass as well as on the class.
  if (d.objectClass == TObjectClass::kUav) {
    cls.set_type(kAirVehicleClass);
    sapient::DetectionReport::SubClass &sub = *cls.add_sub_class();
    sub.set_type(kUavSubClass);
    sub.set_level(1);
    if (Known(d.classConfidence)) {
      sub.set_confidence(static_cast<float>(d.classConfidence));
    }
  } else {
    cls.set_type(kLandVehicleClass);
  }
  if (Known(d.classConfidence)) {
    cls.set_confidence(static_cast<float>(d.classConfidence));
  }
  // A file is attached only when it has a URL; its type is copied as given.
  if (!d.fileUrl.empty()) {
    sapient::AssociatedFile &file = *report.add_associated_file();
    file.set_type(d.fileType);
    file.set_url(d.fileUrl);
  }
  if (d.velocity) {
    const TEnuVelocity &v = *d.velocity;
    // Only location detections reach this point with a velocity, because CheckDetection refuses a
    // velocity with a bearing.
    sapient::ENUVelocity &out = *report.mutable_enu_velocity();
    out.set_east_rate(v.eastMps);
    out.set_north_rate(v.northMps);
    if (Known(v.upMps)) {
      out.set_up_rate(v.upMps);
    }
    if (Known(v.eastErrorMps)) {
      out.set_east_rate_error(v.eastErrorMps);
    }
    if (Known(v.northErrorMps)) {
      out.set_north_rate_error(v.northErrorMps);
    }
    if (Known(v.upErrorMps) && Known(v.upMps)) {
      out.set_up_rate_error(v.upErrorMps);
    }
  }
  return message;
}

sapient::SapientMessage TaskRejectionMessage(const TNodeInfo &node, std::string taskId, std::string reason,
                                             SysClock::time_point now) {
  sapient::SapientMessage message = Envelope(node, now);
  sapient::TaskAck &ack = *message.mutable_task_ack();
  ack.set_task_id(std::move(taskId));
  ack.set_task_status(sapient::TaskAck::TASK_STATUS_REJECTED);
  // The reason goes in as the single reason of a rejected task acknowledgement.
  ack.add_reason(std::move(reason));
  return message;
}

std::string ContentName(const sapient::SapientMessage &message) {
  // A name for the message's content, e.g. for log lines; a message with no content set gives
  // "empty".
  switch (message.content_case()) {
  case sapient::SapientMessage::kRegistration:
    return "registration";
  case sapient::SapientMessage::kRegistrationAck:
    return "registration_ack";
  case sapient::SapientMessage::kStatusReport:
    return "status_report";
  case sapient::SapientMessage::kDetectionReport:
    return "detection_report";
  case sapient::SapientMessage::kTask:
    return "task";
  case sapient::SapientMessage::kTaskAck:
    return "task_ack";
  case sapient::SapientMessage::kAlert:
    return "alert";
  case sapient::SapientMessage::kAlertAck:
    return "alert_ack";
  case sapient::SapientMessage::kError:
    return "error";
  case sapient::SapientMessage::CONTENT_NOT_SET:
    break;
  }
  return "empty";
}

// ---- Framing ------------------------------------------------------------------------------------------------------

void AppendFrame(const sapient::SapientMessage &message, std::string &out) {
  // Frame: a 4-byte little-endian length followed by the serialized message. Example: 300 bytes
  // gives the prefix 2c 01 00 00.
  const std::size_t size = message.ByteSizeLong();
  assert(size <= 0xffffffffu); // the node's own messages are a few hundred bytes
  const auto length = static_cast<std::uint32_t>(size);
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<char>(length >> (8 * i) & 0xff));
  }
  message.AppendToString(&out);
}

void TFrameDecoder::Push(const char *data, std::size_t size) {
  if (broken_) {
    return;
  }
  // When everything has been consumed the buffer restarts empty. Otherwise it is compacted only
  // when more than 64 KiB has been consumed and that is over half the buffer, so each erase moves
  // less data than it frees.
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  } else if (offset_ > 65536 && offset_ * 2 > buffer_.size()) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  buffer_.append(data, size);
}

// kNeedMore until the 4-byte length and the whole payload are buffered. A length above the limit
// breaks the decoder for good: the buffer is freed, Push ignores any further bytes, and every
// later call returns kBadLength with the same line.
TFrameDecoder::TResult TFrameDecoder::Next(sapient::SapientMessage &out, std::string &error) {
  const auto badLength = [&] {
    error = "a frame of " + std::to_string(badLength_) + " bytes, above the limit of " +
            std::to_string(maxFrameBytes_) + " bytes";
    return TResult::kBadLength;
  };
  if (broken_) {
    return badLength();
  }
  if (Buffered() < 4) {
    return TResult::kNeedMore;
  }
  const auto *p = reinterpret_cast<const unsigned char *>(buffer_.data() + offset_);
  // Read as little-endian into 64 bits, matching the prefix AppendFrame writes.
  const std::uint64_t length =
      std::uint64_t{p[0]} | std::uint64_t{p[1]} << 8 | std::uint64_t{p[2]} << 16 | std::uint64_t{p[3]} << 24;
  if (length > maxFrameBytes_) {
    broken_ = true;
    badLength_ = length;
    buffer_.clear();
    buffer_.shrink_to_fit();
    offset_ = 0;
    return badLength();
  }
  // Buffered() is at least 4 here, so the subtraction cannot go below zero.
  if (Buffered() - 4 < length) {
    return TResult::kNeedMore;
  }
  const char *payload = buffer_.data() + offset_ + 4;
  // The frame is consumed before parsing, so after kBadMessage the next call goes on with the
  // following frame.
  offset_ += 4 + static_cast<std::size_t>(length);
  if (!out.ParseFromArray(payload, static_cast<int>(length))) {
    error = "a frame of " + std::to_string(length) + " bytes that is not a SapientMessage";
    return TResult::kBadMessage;
  }
  return TResult::kMessage;
}

} // namespace c2
