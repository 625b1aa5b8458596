#pragma once
// Cursor on Target (CoT) events as TAK clients and servers (ATAK, WinTAK, iTAK, TAK Server) read them: a plain
// record, its XML text, the records the hub and the fusion service publish (a drone track, the station's sensor
// marker, a bearing line), and the destination URLs the sender takes. Pure (no sockets, clocks or threads); any
// thread.
//
// Units: degrees (latitude and longitude on WGS 84; angles clockwise from true north), metres, metres per second.
// Heights on the point are metres above the WGS 84 ellipsoid (hae), as CoT has them; the stations know heights above
// the ground, which TAK has no attribute for (see TCotEvent::heightAboveGroundM).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace c2 {

using SysClock = std::chrono::system_clock;

// CoT's "not known" for hae, ce and le.
inline constexpr double kCotUnknown = 9999999.0;

// TAK's sensor detail: ATAK draws the field of view as a cone from the marker.
struct TCotSensor {
  double azimuthDeg = 0.0; // centre of the field of view, clockwise from true north
  double fovDeg = 360.0;   // its horizontal width
  double rangeM = 0.0;     // how far the cone is drawn
};

// TAK's range-and-bearing line (event type "u-rb-a"): from the event's point, `rangeM` along `bearingDeg`. Written
// with metric range units, bearings in degrees and true north as the reference, so that clients show the values as
// they are here.
struct TCotRangeBearing {
  double rangeM = 0.0;
  double bearingDeg = 0.0;     // clockwise from true north
  double inclinationDeg = 0.0; // above the horizontal
};

// One event. Texts are plain (CotEventXml escapes them); numbers in the units of their names.
struct TCotEvent {
  std::string uid;  // stable per thing shown: a later event with the same uid replaces it on every client
  std::string type; // "a-u-A-M-H-Q", "a-f-G-E-S", "u-rb-a", ...
  std::string how = "m-f";
  SysClock::time_point time{};     // when the event was made
  SysClock::time_point start{};    // from when it holds
  SysClock::time_point stale{};    // when clients stop showing it as current; not before start
  double latDeg = 0.0;             // -90 .. 90
  double lonDeg = 0.0;             // -180 .. 180
  double haeM = kCotUnknown;       // above the WGS 84 ellipsoid
  double ceM = kCotUnknown;        // horizontal error radius
  double leM = kCotUnknown;        // vertical error of haeM
  std::string callsign;            // the name clients label it with (<contact>); none when empty
  std::string remarks;             // free text shown in the details
  std::optional<double> courseDeg; // <track>: direction of travel, clockwise from true north
  std::optional<double> speedMps;  // <track>: ground speed
  // Height above the ground. TAK's <height> detail is the vertical size of a drawn item (a building, an extruded
  // shape), not an altitude, so it would draw a drone as a 45 m tall marker; instead the height is appended to
  // the remarks ("height above ground 45 m"), which every client shows in the item's details.
  std::optional<double> heightAboveGroundM;
  std::optional<TCotSensor> sensor;
  std::optional<TCotRangeBearing> rangeBearing; // with type "u-rb-a"
  // Colour as 0xAARRGGBB: a marker's <color argb>, a range-and-bearing line's <strokeColor>.
  std::optional<std::uint32_t> colorArgb;
};

// The complete document: <?xml ...?><event version="2.0" ...><point .../><detail>...</detail></event>, on one line
// without a trailing newline, times in ISO 8601 UTC with milliseconds and "Z". Every text is escaped for XML;
// control characters other than tab and line feed become spaces (XML cannot carry them at all), tab, line feed and
// carriage return in attributes and carriage return in text are written as character references so that parsers keep
// them, and bytes that are not UTF-8 become U+FFFD. False with one line in `error` (and `xml` untouched) for an empty
// uid or type, a latitude or longitude that is not finite or out of range, a stale time before start, and a
// range-and-bearing line whose range is not a positive finite number or whose bearing is not finite. Other numbers
// that are not finite have a defined outcome: hae, ce and le become kCotUnknown (so do negative ce and le); a
// course, speed, height above ground, inclination or sensor value is left out; the course and the bearings are
// folded into [0, 360).
bool WriteCotEventXml(const TCotEvent &event, std::string &xml, std::string &error);
// The same, the text alone: empty when the event is refused.
std::string CotEventXml(const TCotEvent &event);

// "2026-12-13T15:00:00.123Z": UTC, milliseconds, rounded down.
std::string CotTime(SysClock::time_point t);

// What the fusion service knows of one drone track.
struct TCotTrackInput {
  std::string uid;      // stable per track ("ormelin-track-17")
  std::string callsign; // "Drone 17"
  SysClock::time_point now{};
  std::chrono::milliseconds staleAfter{10000}; // clients grey the track out when no update came for this long
  double latDeg = 0.0;
  double lonDeg = 0.0;
  std::optional<double> heightAboveGroundM; // none: the track's height was not measured
  // Height of the ground above the WGS 84 ellipsoid under the track, where the site knows it; with the height above
  // ground it gives the point's hae. None: hae is left unknown (the height above ground is in the remarks still).
  std::optional<double> groundHaeM;
  double ellipseSemiMajor95M = 0.0; // 95 % horizontal error ellipse
  double ellipseSemiMinor95M = 0.0;
  double ellipseMajorAxisDeg = 0.0; // bearing of the major axis
  std::optional<double> height95M;  // 95 % half-width of the height
  std::optional<double> courseDeg;
  std::optional<double> speedMps;
  std::vector<std::string> stations; // the stations that located it
  bool alert = false;                // the track raised the alert
  bool onGround = false;             // a machine on the ground, not a drone in the air
  SysClock::time_point firstSeen{};
};

// A track as TAK shows drones: type "a-u-A-M-H-Q" (unknown affiliation, air, rotary-wing unmanned) in the air,
// "a-u-G" (a ground track) on the ground, with "h" (hostile, drawn red) instead of "u" (unknown, yellow) once the
// track raised the alert. ce is the 95 % ellipse's semi-major axis: a circle that holds the whole ellipse, so it
// errs on the large side whether a client reads ce as one sigma (as CoT defines it) or as CE90 (as ATAK labels it);
// le is the height's 95 % half-width likewise. The remarks say the stations, the first time seen, the ellipse and
// "ALERT"; how is "m-f" (machine, fused).
TCotEvent MakeDroneTrack(const TCotTrackInput &track);

// What the hub knows of its station to show it as a sensor on the map.
struct TCotSensorMarkerInput {
  std::string uid;      // "ormelin-station-north"
  std::string callsign; // "Station north"
  SysClock::time_point now{};
  std::chrono::milliseconds staleAfter{120000};
  double latDeg = 0.0;
  double lonDeg = 0.0;
  std::optional<double> haeM; // the array's height above the ellipsoid, when the site knows it
  double headingDeg = 0.0;    // where the array's +x axis points: the centre of the drawn field of view
  double fovDeg = 360.0;      // the array hears all round
  double rangeM = 1000.0;     // how far the field of view is drawn
  std::string remarks;
};

// Type "a-f-G-E-S" (friendly ground equipment, sensor), how "h-e" (a place entered by a person), with TAK's sensor
// detail for the heading.
TCotEvent MakeSensorMarker(const TCotSensorMarkerInput &marker);

// A bearing of one station during a detection.
struct TCotBearingLineInput {
  std::string uid;      // one per station, so that the line moves rather than multiplies ("ormelin-bearing-north")
  std::string callsign; // "Station north bearing"
  SysClock::time_point now{};
  std::chrono::milliseconds staleAfter{5000}; // the line goes away this long after the last bearing
  double latDeg = 0.0;                        // the station
  double lonDeg = 0.0;
  std::optional<double> haeM;
  double bearingDeg = 0.0;
  double elevationDeg = 0.0;
  double lengthM = 1000.0; // a bearing has no range: the line is drawn this long
  std::string remarks;
  std::optional<std::uint32_t> colorArgb = 0xFFFF0000u; // red
};

// Type "u-rb-a", how "m-f", from the station along the bearing.
TCotEvent MakeBearingLine(const TCotBearingLineInput &line);

enum class TCotTransport { kUdp, kTcp, kTls };

struct TCotUrl {
  TCotTransport transport = TCotTransport::kUdp;
  std::string host; // a name, an IPv4 address or an IPv6 address (without the brackets of the URL)
  int port = 0;
  // Back as "udp://239.2.3.1:6969", "tcp://[::1]:8087", for report lines.
  std::string Text() const;
};

// udp://HOST:PORT (unicast or multicast, e.g. the TAK mesh's udp://239.2.3.1:6969), tcp://HOST:PORT, tls://HOST:PORT
// or ssl://HOST:PORT (the same); the scheme in any case, an IPv6 address in brackets. False with one line in `error`
// (and `out` untouched) for anything else: another or no scheme, an empty or malformed host, a port that is missing,
// not a number or outside 1..65535, anything after the port, a multicast address with tcp or tls.
bool ParseCotUrl(const std::string &text, TCotUrl &out, std::string &error);

} // namespace c2
