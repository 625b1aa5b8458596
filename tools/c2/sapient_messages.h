#pragma once
// SAPIENT (BSI Flex 335 v2.0) edge-node messages, built from plain records: what the node is (TNodeInfo), what it
// detected (TDetection), and the Registration, StatusReport and DetectionReport a fusion node (a "DMM") expects
// from an acoustic sensor; plus report and object ids (ULIDs), node ids (UUIDs) and the TCP framing (a 4-byte
// little-endian length before each serialised SapientMessage). Pure: no sockets, threads or clocks; times are
// passed in. TSapientNode (sapient_node.h) sends these; the hub and the fusion service fill the records.
//
// Units and frames: degrees and metres throughout; azimuths from true north, clockwise; elevations above the
// horizontal; latitude/longitude on WGS 84 with the altitude on the datum the node info names.

#include "sapient_msg/bsi_flex_335_v2_0/sapient_message.pb.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace c2 {

namespace sapient = sapient_msg::bsi_flex_335_v2_0;
using SysClock = std::chrono::system_clock;

inline constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();

// What the node reports about itself; SapientMessage's "system" field and one status entry.
enum class TNodeState {
  kOk,      // detecting normally
  kWarning, // detecting, but degraded (the note says how)
  kError,   // not detecting (no samples from the array, a fault); the note says why
};

// Which vertical datum the node's and its detections' altitudes are given on.
enum class TAltitudeDatum { kWgs84Ellipsoid, kWgs84Geoid };

// What the node is, for its Registration and StatusReports. Made once by the service that owns the node.
struct TNodeInfo {
  std::string nodeId;    // UUID text ("8-4-4-4-12" hex digits), the same on every start: see UuidFromName
  std::string name;      // "Ormelin hub, north gate"
  std::string shortName; // for a DMM's screens; empty: omitted
  std::string manufacturer = "Ormelin";
  std::string model = "Ormelin acoustic drone detector";
  std::string softwareVersion; // empty: omitted
  // Where the node stands; NaN latitude: not known (no node location and no field of view are sent).
  double latitudeDeg = kUnknown;
  double longitudeDeg = kUnknown;
  double altitudeM = kUnknown; // NaN: not known
  TAltitudeDatum altitudeDatum = TAltitudeDatum::kWgs84Ellipsoid;
  // The field of view as a cone around headingDeg; 360 for an array that hears all round. NaN heading: no field of
  // view is sent (an array whose orientation is unknown).
  double headingDeg = kUnknown;
  double fieldOfViewDeg = 360.0;
  double rangeM = kUnknown; // how far it detects a drone; NaN: not stated
  // The kinds of detection the node sends (at least one): bearings from one array (the hub) or located tracks
  // with velocities (the fusion service).
  bool reportsRangeBearing = true;
  bool reportsLocation = false;
  std::chrono::milliseconds statusInterval{5000}; // declared in the Registration; the node sends at this pace
  std::chrono::milliseconds maxLatency{2000};     // from hearing a drone to its report, as declared
};

// Direction from the node: what one array measures.
struct TRangeBearing {
  double azimuthDeg = 0.0;           // true north, clockwise, any finite value (sent wrapped into [0, 360))
  double elevationDeg = kUnknown;    // [-90, 90]; NaN: not known
  double azimuthErrorDeg = kUnknown; // 1-sigma, >= 0; NaN: not known
  double elevationErrorDeg = kUnknown;
  double rangeM = kUnknown; // NaN: not known (a single array does not measure it)
  double rangeErrorM = kUnknown;
};

// A located object: what the fusion service computes from several arrays.
struct TGeoLocation {
  double latitudeDeg = 0.0;
  double longitudeDeg = 0.0;
  double altitudeM = kUnknown; // on TNodeInfo::altitudeDatum; NaN: not known
  // 1-sigma errors in metres (east, north, up); sent in the coordinates' own units (degrees for latitude and
  // longitude). NaN: not known.
  double eastErrorM = kUnknown;
  double northErrorM = kUnknown;
  double altitudeErrorM = kUnknown;
};

// Velocity in m/s, east-north-up.
struct TEnuVelocity {
  double eastMps = 0.0;
  double northMps = 0.0;
  double upMps = kUnknown; // NaN: not known
  double eastErrorMps = kUnknown;
  double northErrorMps = kUnknown;
  double upErrorMps = kUnknown;
};

// What the object is. A drone is never reported as a land vehicle and a machine on the ground never as a UAV.
enum class TObjectClass {
  kUav,         // "Air Vehicle" / "UAV Rotary Wing"
  kLandVehicle, // "Land Vehicle": a machine on the ground (a mower, a tractor, a car)
};

// One detection of an event or a track, as handed to TSapientNode::Report.
struct TDetection {
  // The object's identity: the same key and start for every detection of one event or track ("event-17" with the
  // event's start, "track-4" with the track's birth); the object_id ULID is made from them (ObjectUlid).
  std::string objectKey;
  SysClock::time_point objectStart{};
  SysClock::time_point time{}; // when the object was observed there; the message's timestamp
  std::variant<TRangeBearing, TGeoLocation> where;
  std::optional<TEnuVelocity> velocity; // with a location only
  TObjectClass objectClass = TObjectClass::kUav;
  double classConfidence = kUnknown;     // [0, 1]; NaN: not stated
  double detectionConfidence = kUnknown; // [0, 1]; NaN: not stated
  bool ended = false;                    // the event closed or the track ended: state "lost"
  std::string fileUrl;                   // a recording of the event; empty: none
  std::string fileType = "audio/flac";
};

// Taxonomy names (the SAPIENT core class tree) used for the classes above.
inline constexpr const char *kAirVehicleClass = "Air Vehicle";
inline constexpr const char *kUavSubClass = "UAV Rotary Wing";
inline constexpr const char *kLandVehicleClass = "Land Vehicle";
inline constexpr const char *kIcdVersion = "BSI Flex 335 v2.0";
inline constexpr const char *kModeName = "Default";

// ---- Ids ----------------------------------------------------------------------------------------------------------

// ULIDs: 48 bits of Unix time in milliseconds and 80 random bits, as 26 Crockford base-32 characters. Within one
// millisecond (and when the clock steps back) each id is the previous one plus one, so the ids of one generator
// sort in the order they were made. Not thread-safe: one owner (the node's thread) makes every call.
class TUlidGenerator {
public:
  // Fills `size` bytes with random bits. The default reads the kernel's generator (getrandom).
  using TRandomFill = std::function<void(std::uint8_t *out, std::size_t size)>;
  TUlidGenerator();
  explicit TUlidGenerator(TRandomFill random);

  std::string Next(SysClock::time_point now);

private:
  TRandomFill random_;
  std::uint64_t lastMs_ = 0;
  std::uint8_t lastRandom_[10] = {}; // big-endian 80 bits
  bool started_ = false;
};

// 26 characters of Crockford base 32 (upper case), the first at most '7'. The time field in ms when `ms` is given.
bool IsUlid(std::string_view text, std::uint64_t *ms = nullptr);
// The object_id of a detection: the time field from `start`, the 80 other bits from a SHA-256 of the node id and
// the key, so that every report of one event or track, before and after a reconnection or a restart, names it
// alike.
std::string ObjectUlid(std::string_view nodeId, std::string_view key, SysClock::time_point start);

// Lower-case "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
bool IsUuid(std::string_view text);
// A name-based (version 5) UUID in Ormelin's own namespace: a stable node id from, say, "hub:north-gate".
std::string UuidFromName(std::string_view name);

// ---- Messages -----------------------------------------------------------------------------------------------------

// Empty when the node info can be registered, else one line: an id that is not a UUID, an empty name, no kind of
// detection, a status interval not above zero, a place out of range.
std::string CheckNodeInfo(const TNodeInfo &node);
// Empty when the detection can be sent, else one line saying what is wrong (an empty key, a value not finite or out
// of range, a velocity without a location, a confidence outside [0, 1]).
std::string CheckDetection(const TDetection &detection);

// The node's Registration: an acoustic node, its capabilities, the status it sends, and one mode whose detection
// definitions list the coordinates it uses and the classes it reports (Air Vehicle / UAV Rotary Wing, Land Vehicle).
sapient::SapientMessage RegistrationMessage(const TNodeInfo &node, SysClock::time_point now);
// What a StatusReport says besides the node info: the state with a note for a warning or error; `changed`: info
// NEW (the first report after registering, or the state changed), else UNCHANGED; `goodbye`: SYSTEM_GOODBYE, the
// node is about to disconnect.
struct TStatus {
  TNodeState state = TNodeState::kOk;
  std::string note;
  bool changed = true;
  bool goodbye = false;
};
// A StatusReport: system state, mode, the node's place and field of view when known, and for a warning or error a
// status entry (internal fault or not detecting) carrying the note.
sapient::SapientMessage StatusReportMessage(const TNodeInfo &node, const TStatus &status, std::string reportId,
                                            SysClock::time_point now);
// A DetectionReport of a checked detection (CheckDetection), stamped with the detection's time.
sapient::SapientMessage DetectionReportMessage(const TNodeInfo &node, const TDetection &detection,
                                               std::string reportId);
// The answer to a Task the node cannot carry out: a TaskAck REJECTED with `reason`.
sapient::SapientMessage TaskRejectionMessage(const TNodeInfo &node, std::string taskId, std::string reason,
                                             SysClock::time_point now);

// "registration", "registration_ack", ... or "empty" for a message without content; for report lines.
std::string ContentName(const sapient::SapientMessage &message);

// ---- Framing ------------------------------------------------------------------------------------------------------

inline constexpr std::size_t kMaxFrameBytes = 1 << 20; // what the node accepts from a DMM

// Appends the 4-byte little-endian length and the serialised message to `out`.
void AppendFrame(const sapient::SapientMessage &message, std::string &out);

// Splits a byte stream from a DMM into messages. Bytes are pushed as they arrive, messages taken out with Next.
// A length above the limit is refused before anything is allocated for it; the stream cannot be followed after
// that (kBadLength stays). A frame whose bytes do not parse is skipped (kBadMessage) and the stream goes on.
// One owner thread.
class TFrameDecoder {
public:
  enum class TResult {
    kNeedMore,   // no complete frame yet
    kMessage,    // `out` holds the next message
    kBadMessage, // a frame that is not a SapientMessage was skipped; `error` says so
    kBadLength,  // a length above the limit; `error` says so; every later call returns this
  };

  explicit TFrameDecoder(std::size_t maxFrameBytes = kMaxFrameBytes) : maxFrameBytes_(maxFrameBytes) {}

  void Push(const char *data, std::size_t size);
  TResult Next(sapient::SapientMessage &out, std::string &error);
  std::size_t Buffered() const { return buffer_.size() - offset_; }

private:
  std::size_t maxFrameBytes_;
  std::string buffer_;
  std::size_t offset_ = 0; // start of the unread bytes in buffer_
  bool broken_ = false;
  std::uint64_t badLength_ = 0;
};

} // namespace c2
