/*
 * Builds Cursor on Target XML from a TCotEvent and parses CoT destination URLs. WriteCotEventXml
 * first checks uid, type, coordinates, time order and any range and bearing, then appends the
 * event, point and detail elements to a string: text goes through AppendEscaped, which escapes XML
 * metacharacters and replaces ill-formed UTF-8, control characters and noncharacters, while
 * numbers go through Number, fixed-point and independent of the locale. MakeDroneTrack,
 * MakeSensorMarker and MakeBearingLine fill a TCotEvent for three kinds of map object, and
 * CotEventXml wraps the writer, returning empty on error. ParseCotUrl checks scheme, host and port
 * into a TCotUrl, which Text writes back.
 */
#include "tools/c2/cot_event.h"

#include "tools/serve/iso_time.h"

#include <arpa/inet.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace c2 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD in UTF-8
constexpr double kLargestKnown = 9999999.0;               // beyond this a hae, ce or le is written as unknown

// CoT's range-and-bearing display units, as ATAK numbers them.
constexpr int kRangeUnitsMetric = 1;
constexpr int kBearingUnitsDegrees = 0;
constexpr int kNorthRefTrue = 0;
constexpr double kBearingLineWeight = 3.0; // stroke width of a range-and-bearing line, as ATAK draws its own

// The length of the UTF-8 sequence at text[at] and its code point; 0 for a byte that does not start a well-formed
// sequence (a stray continuation, an overlong form, a surrogate, beyond U+10FFFF, cut short).
std::size_t Utf8Sequence(std::string_view text, std::size_t at, char32_t &codePoint) {
  // Offsets are relative to `at`; the caller guarantees the lead byte exists, and the length check
  // below comes before any continuation byte is read.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80; // allowed range of the second byte
  unsigned char high = 0xBF;
  // Leads C0 and C1 would only give overlong two-byte forms and F5..FF lie past the range, so both
  // fall to the else branch. E.g. C3 A9: length 2, code point (0x03 << 6) | 0x29 = 0xE9.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0Fu;
    // E0 80..9F would encode a code point below U+0800, and ED A0..BF a surrogate.
    low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07u;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF; // nothing beyond U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is rejected whole; the caller then replaces only its
  // lead byte and carries on from the next byte.
  if (at + length > text.size()) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char c = byte(i);
    // Only the second byte has a narrowed range; later ones may be any continuation byte 80..BF.
    if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) {
      return 0;
    }
    codePoint = (codePoint << 6) | (c & 0x3Fu);
  }
  return length;
}

// Appends `text` escaped for XML, inside a double-quoted attribute or as element text (see CotEventXml).
void AppendEscaped(std::string &out, std::string_view text, bool attribute) {
  // Advances one byte for ASCII and one whole sequence otherwise, so a multi-byte character is
  // copied or replaced but never split.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += attribute ? "&quot;" : "\"";
        break;
      // A parser turns tab, line feed and carriage return in an attribute into spaces, and a carriage return in
      // text into a line feed; their references survive.
      case '\t':
        out += attribute ? "&#9;" : "\t";
        break;
      case '\n':
        out += attribute ? "&#10;" : "\n";
        break;
      // A carriage return becomes a reference in both places, since in text too a parser would
      // turn it into a line feed.
      case '\r':
        out += "&#13;";
        break;
      default:
        // XML 1.0 allows no C0 control other than tab, line feed and carriage return, not even as
        // a reference.
        out += c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c);
      }
      ++i;
      continue;
    }
    char32_t codePoint = 0;
    const std::size_t length = Utf8Sequence(text, i, codePoint);
    // One replacement per bad byte: E2 82 followed by 'A' gives U+FFFD for E2, another for 82,
    // then 'A'.
    if (length == 0) {
      out += kReplacement;
      ++i;
    } else {
      // These arrive as C2 80..C2 9F and become a single space.
      if (codePoint >= 0x80 && codePoint <= 0x9F) { // C1 control characters
        out += ' ';
      } else if (codePoint == 0xFFFE || codePoint == 0xFFFF) { // not characters in XML
        out += kReplacement;
      } else {
        out.append(text.substr(i, length));
      }
      i += length;
    }
  }
}

// Fixed-point text with at most `decimals` decimals, trailing zeros dropped but one kept ("52.1", "45.0"). to_chars
// does not follow the locale, so a program that set one with a decimal comma still writes a dot.
std::string Number(double value, int decimals) {
  char text[400]; // the longest double in fixed notation (about 310 digits) with the decimals
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  if (ec != std::errc()) {
    return "0.0";
  }
  std::string s(text, end);
  const std::size_t dot = s.find('.');
  if (dot == std::string::npos) {
    return s + ".0";
  }
  std::size_t last = s.size();
  // Keeps at least one digit after the dot: 52.1000000 with 7 decimals becomes 52.1, 45.00 with 2
  // becomes 45.0.
  while (last > dot + 2 && s[last - 1] == '0') {
    --last;
  }
  s.resize(last);
  return s;
}

// Degrees folded into [0, 360).
double Fold360(double deg) {
  // fmod keeps the sign of deg: -30 gives -30, then 330.
  double r = std::fmod(deg, 360.0);
  if (r < 0.0) {
    r += 360.0;
  }
  return r >= 360.0 ? 0.0 : r; // fmod of a tiny negative number plus 360 rounds to 360
}

// Non-finite values, magnitudes over kLargestKnown and negatives where nonNegative is set become
// kCotUnknown, which Number then writes like any other value.
double KnownOrUnknown(double value, bool nonNegative) {
  if (!std::isfinite(value) || std::fabs(value) > kLargestKnown || (nonNegative && value < 0.0)) {
    return kCotUnknown;
  }
  return value;
}

void Attribute(std::string &out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  AppendEscaped(out, value, true);
  out += '"';
}

void ValueElement(std::string &out, std::string_view name, const std::string &value) {
  out += '<';
  out += name;
  out += " value=\"";
  out += value; // numbers only: nothing to escape
  out += "\"/>";
}

// A colour as CoT writes it: the ARGB bits read as a signed 32-bit number (Java's int).
std::string SignedArgb(std::uint32_t argb) {
  // E.g. 0xFFFF0000 (opaque red) gives 4294901760 - 4294967296 = -65536; values below 0x80000000
  // are written as they are.
  return std::to_string(static_cast<std::int64_t>(argb) - (argb >= 0x80000000u ? 0x100000000LL : 0));
}

std::string Shown(std::string_view text) {
  std::string s;
  // At most 200 bytes for error messages, with control bytes shown as '?'.
  for (const char c : text.substr(0, 200)) {
    s += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
  }
  return s;
}

bool IsMulticast(const std::string &host) {
  unsigned char a[16];
  // IPv4 multicast is 224..239 in the first octet; IPv6 multicast starts with byte 0xFF.
  if (inet_pton(AF_INET, host.c_str(), a) == 1) {
    return a[0] >= 224 && a[0] <= 239;
  }
  if (inet_pton(AF_INET6, host.c_str(), a) == 1) {
    return a[0] == 0xFF;
  }
  return false;
}

bool HostCharOk(char c) {
  // Letters, digits, '-', '.' and '_' cover host names and dotted IPv4; any other character makes
  // ParseCotUrl refuse the host.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

} // namespace

std::string CotTime(SysClock::time_point t) { return serve::IsoUtc(t); }

bool WriteCotEventXml(const TCotEvent &event, std::string &xml, std::string &error) {
  // An empty uid gets its own message below instead of this prefix.
  const std::string who = "CoT event '" + Shown(event.uid) + "'";
  if (event.uid.empty()) {
    error = "CoT event without a uid";
    return false;
  }
  if (event.type.empty()) {
    error = who + " has no type";
    return false;
  }
  // NaN fails isfinite, so the range test never sees it.
  if (!std::isfinite(event.latDeg) || std::fabs(event.latDeg) > 90.0) {
    error = who + ": latitude " + std::to_string(event.latDeg) + " is not a number in -90..90";
    return false;
  }
  if (!std::isfinite(event.lonDeg) || std::fabs(event.lonDeg) > 180.0) {
    error = who + ": longitude " + std::to_string(event.lonDeg) + " is not a number in -180..180";
    return false;
  }
  // A stale equal to start passes.
  if (event.stale < event.start) {
    error = who + ": stale " + CotTime(event.stale) + " is before start " + CotTime(event.start);
    return false;
  }
  if (event.rangeBearing) {
    const TCotRangeBearing &rb = *event.rangeBearing;
    if (!std::isfinite(rb.rangeM) || rb.rangeM <= 0.0) {
      error = who + ": range " + std::to_string(rb.rangeM) + " m is not a positive number";
      return false;
    }
    if (!std::isfinite(rb.bearingDeg)) {
      error = who + ": bearing " + std::to_string(rb.bearingDeg) + " is not a number";
      return false;
    }
  }

  // Attributes go in a fixed order: uid, type, how when given, then time, start and stale.
  std::string out = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><event version="2.0")";
  Attribute(out, "uid", event.uid);
  Attribute(out, "type", event.type);
  if (!event.how.empty()) {
    Attribute(out, "how", event.how);
  }
  Attribute(out, "time", CotTime(event.time));
  Attribute(out, "start", CotTime(event.start));
  Attribute(out, "stale", CotTime(event.stale));
  out += "><point";
  // 7 decimals of a degree: about a centimetre.
  Attribute(out, "lat", Number(event.latDeg, 7));
  Attribute(out, "lon", Number(event.lonDeg, 7));
  // hae may be negative; a negative ce or le is written as unknown.
  Attribute(out, "hae", Number(KnownOrUnknown(event.haeM, false), 2));
  Attribute(out, "ce", Number(KnownOrUnknown(event.ceM, true), 2));
  Attribute(out, "le", Number(KnownOrUnknown(event.leM, true), 2));
  out += "/><detail>";

  if (!event.callsign.empty()) {
    out += "<contact";
    Attribute(out, "callsign", event.callsign);
    out += "/>";
  }
  // An optional holding a non-finite value counts as absent, and the track element is written only
  // if course or speed remains.
  const bool course = event.courseDeg && std::isfinite(*event.courseDeg);
  const bool speed = event.speedMps && std::isfinite(*event.speedMps);
  if (course || speed) {
    out += "<track";
    if (course) {
      Attribute(out, "course", Number(Fold360(*event.courseDeg), 2));
    }
    if (speed) {
      Attribute(out, "speed", Number(*event.speedMps, 2));
    }
    out += "/>";
  }
  if (event.sensor) {
    const TCotSensor &s = *event.sensor;
    out += "<sensor";
    // Each sensor attribute is left out when its value is not finite, so an empty sensor element
    // can result.
    if (std::isfinite(s.azimuthDeg)) {
      Attribute(out, "azimuth", Number(Fold360(s.azimuthDeg), 2));
    }
    if (std::isfinite(s.fovDeg)) {
      Attribute(out, "fov", Number(s.fovDeg, 2));
    }
    if (std::isfinite(s.rangeM)) {
      Attribute(out, "range", Number(s.rangeM, 1));
    }
    out += "/>";
  }
  if (event.rangeBearing) {
    const TCotRangeBearing &rb = *event.rangeBearing;
    // Range, bearing and inclination are child elements with a value attribute, followed by fixed
    // unit codes.
    ValueElement(out, "range", Number(rb.rangeM, 2));
    ValueElement(out, "bearing", Number(Fold360(rb.bearingDeg), 2));
    if (std::isfinite(rb.inclinationDeg)) {
      ValueElement(out, "inclination", Number(rb.inclinationDeg, 2));
    }
    ValueElement(out, "rangeUnits", std::to_string(kRangeUnitsMetric));
    ValueElement(out, "bearingUnits", std::to_string(kBearingUnitsDegrees));
    ValueElement(out, "northRef", std::to_string(kNorthRefTrue));
  }
  if (event.colorArgb) {
    // With a range and bearing the colour is the line's stroke and gets a weight; otherwise it is
    // a color element with an argb attribute.
    if (event.rangeBearing) {
      ValueElement(out, "strokeColor", SignedArgb(*event.colorArgb));
      ValueElement(out, "strokeWeight", Number(kBearingLineWeight, 1));
    } else {
      out += "<color";
      Attribute(out, "argb", SignedArgb(*event.colorArgb));
      out += "/>";
    }
  }
  // The height is appended on a new line of the caller's remarks, e.g. "height above ground 42.5
  // m"; remarks are element text, so tabs and line feeds stay literal.
  std::string remarks = event.remarks;
  if (event.heightAboveGroundM && std::isfinite(*event.heightAboveGroundM)) {
    if (!remarks.empty()) {
      remarks += '\n';
    }
    remarks += "height above ground " + Number(*event.heightAboveGroundM, 1) + " m";
  }
  if (!remarks.empty()) {
    out += "<remarks>";
    AppendEscaped(out, remarks, false);
    out += "</remarks>";
  }
  out += "</detail></event>";
  // xml is assigned only on success; on any error it keeps what it held.
  xml = std::move(out);
  return true;
}

std::string CotEventXml(const TCotEvent &event) {
  std::string xml;
  std::string error;
  // The reason is dropped; callers that need it use WriteCotEventXml.
  return WriteCotEventXml(event, xml, error) ? xml : std::string();
}

TCotEvent MakeDroneTrack(const TCotTrackInput &track) {
  TCotEvent e;
  e.uid = track.uid;
  // alert sets affiliation 'h', otherwise 'u'; onGround picks the ground type, e.g. a-u-G, else an
  // alerting airborne track is a-h-A-M-H-Q.
  const char affiliation = track.alert ? 'h' : 'u';
  e.type = track.onGround ? std::string("a-") + affiliation + "-G" : std::string("a-") + affiliation + "-A-M-H-Q";
  e.how = "m-f";
  e.time = track.now;
  e.start = track.now;
  e.stale = track.now + track.staleAfter;
  e.latDeg = track.latDeg;
  e.lonDeg = track.lonDeg;
  // hae is ground hae plus height above ground, so it is set only when both are known, and le only
  // together with it; otherwise haeM stays as TCotEvent initialises it.
  if (track.groundHaeM && track.heightAboveGroundM) {
    e.haeM = *track.groundHaeM + *track.heightAboveGroundM;
    if (track.height95M) {
      e.leM = *track.height95M;
    }
  }
  // ce is the semi-major axis of the 95 % ellipse.
  e.ceM = track.ellipseSemiMajor95M;
  e.callsign = track.callsign;
  e.courseDeg = track.courseDeg;
  e.speedMps = track.speedMps;
  e.heightAboveGroundM = track.heightAboveGroundM;

  std::string remarks = track.onGround ? "Machine on the ground" : "Drone";
  remarks += " located acoustically";
  // Stations are joined with commas, e.g. "Drone located acoustically by north, east".
  if (!track.stations.empty()) {
    remarks += " by ";
    for (std::size_t i = 0; i < track.stations.size(); ++i) {
      remarks += (i == 0 ? "" : ", ") + track.stations[i];
    }
  }
  remarks += "\nfirst seen " + CotTime(track.firstSeen);
  // The ellipse line is always written, its axis angle folded into [0, 360).
  remarks += "\n95 % ellipse " + Number(track.ellipseSemiMajor95M, 1) + " m x " + Number(track.ellipseSemiMinor95M, 1) +
             " m (semi-axes), major axis at " + Number(Fold360(track.ellipseMajorAxisDeg), 1) + " deg";
  if (track.alert) {
    remarks += "\nALERT";
  }
  e.remarks = std::move(remarks);
  return e;
}

TCotEvent MakeSensorMarker(const TCotSensorMarkerInput &marker) {
  TCotEvent e;
  e.uid = marker.uid;
  e.type = "a-f-G-E-S";
  e.how = "h-e";
  e.time = marker.now;
  e.start = marker.now;
  e.stale = marker.now + marker.staleAfter;
  e.latDeg = marker.latDeg;
  e.lonDeg = marker.lonDeg;
  if (marker.haeM) {
    e.haeM = *marker.haeM;
  }
  e.callsign = marker.callsign;
  e.remarks = marker.remarks;
  // The marker's heading becomes the sensor's azimuth, which the writer folds into [0, 360).
  e.sensor = TCotSensor{marker.headingDeg, marker.fovDeg, marker.rangeM};
  return e;
}

TCotEvent MakeBearingLine(const TCotBearingLineInput &line) {
  TCotEvent e;
  e.uid = line.uid;
  e.type = "u-rb-a";
  e.how = "m-f";
  e.time = line.now;
  e.start = line.now;
  e.stale = line.now + line.staleAfter;
  e.latDeg = line.latDeg;
  e.lonDeg = line.lonDeg;
  if (line.haeM) {
    e.haeM = *line.haeM;
  }
  e.callsign = line.callsign;
  e.remarks = line.remarks;
  // The line's length is the range, which the writer refuses unless it is finite and positive.
  e.rangeBearing = TCotRangeBearing{line.lengthM, line.bearingDeg, line.elevationDeg};
  e.colorArgb = line.colorArgb;
  return e;
}

std::string TCotUrl::Text() const {
  const char *scheme = transport == TCotTransport::kUdp ? "udp" : transport == TCotTransport::kTcp ? "tcp" : "tls";
  const bool v6 = host.find(':') != std::string::npos;
  return std::string(scheme) + "://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool ParseCotUrl(const std::string &text, TCotUrl &out, std::string &error) {
  const std::string what = "CoT destination '" + Shown(text) + "'";
  const std::size_t sep = text.find("://");
  if (sep == std::string::npos) {
    error = what + " is not a URL: expected udp://HOST:PORT, tcp://HOST:PORT or tls://HOST:PORT";
    return false;
  }
  std::string scheme = text.substr(0, sep);
  for (char &c : scheme) {
    c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  TCotUrl url;
  if (scheme == "udp") {
    url.transport = TCotTransport::kUdp;
  } else if (scheme == "tcp") {
    url.transport = TCotTransport::kTcp;
  } else if (scheme == "tls" || scheme == "ssl") {
    url.transport = TCotTransport::kTls;
  } else {
    error = what + ": unknown scheme '" + Shown(scheme) + "' (udp, tcp, tls or ssl)";
    return false;
  }
  const std::string rest = text.substr(sep + 3);
  std::string after; // ":PORT..."
  // A bracketed host must parse as IPv6; an unbracketed one may hold at most one colon, the
  // port's.
  if (!rest.empty() && rest[0] == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string::npos) {
      error = what + ": '[' without ']' around the IPv6 address";
      return false;
    }
    url.host = rest.substr(1, close - 1);
    unsigned char a[16];
    if (inet_pton(AF_INET6, url.host.c_str(), a) != 1) {
      error = what + ": '" + Shown(url.host) + "' is not an IPv6 address";
      return false;
    }
    after = rest.substr(close + 1);
  } else {
    const std::size_t colon = rest.find(':');
    if (colon != std::string::npos && rest.find(':', colon + 1) != std::string::npos) {
      error = what + ": an IPv6 address goes in brackets (udp://[ff02::1]:6969)";
      return false;
    }
    url.host = rest.substr(0, colon);
    after = colon == std::string::npos ? std::string() : rest.substr(colon);
    if (url.host.empty()) {
      error = what + ": the host is empty";
      return false;
    }
    // Host names are not resolved here; only their characters are checked.
    for (const char c : url.host) {
      if (!HostCharOk(c)) {
        error = what + ": the host '" + Shown(url.host) + "' holds '" + Shown(std::string(1, c)) +
                "', which no host name or IPv4 address has";
        return false;
      }
    }
  }
  // Both branches leave `after` starting at the port's colon, or empty when no port was given.
  if (after.empty() || after[0] != ':') {
    error = what + (after.empty() ? ": no port (HOST:PORT)" : ": unexpected '" + Shown(after) + "' after the host");
    return false;
  }
  const std::string portText = after.substr(1);
  std::size_t digits = 0;
  // Only ASCII digits count: a sign, a space or anything after the digits is refused.
  while (digits < portText.size() && portText[digits] >= '0' && portText[digits] <= '9') {
    ++digits;
  }
  if (digits == 0) {
    error = what + ": the port '" + Shown(portText) + "' is not a number";
    return false;
  }
  if (digits < portText.size()) {
    error = what + ": unexpected '" + Shown(portText.substr(digits)) + "' after the port";
    return false;
  }
  long port = 0;
  // Accumulation stops once the value passes 65535, so long input cannot overflow: "99999999999"
  // stops at 99999 and is refused; "0" is refused too.
  for (std::size_t i = 0; i < digits && port <= 65535; ++i) {
    port = port * 10 + (portText[i] - '0');
  }
  if (port < 1 || port > 65535) {
    error = what + ": the port " + Shown(portText) + " is outside 1..65535";
    return false;
  }
  url.port = static_cast<int>(port);
  // TCP and TLS destinations may not be multicast addresses.
  if (url.transport != TCotTransport::kUdp && IsMulticast(url.host)) {
    error = what + ": " + url.host + " is a multicast address, which only udp:// can send to";
    return false;
  }
  // out is assigned only when every check passed.
  out = std::move(url);
  return true;
}

} // namespace c2
