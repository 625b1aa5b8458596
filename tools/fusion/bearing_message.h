#pragma once
// The bearing message a hub publishes on ormelin/ID/bearing, read without building a document and without
// allocating once warm: {"t":"2026-12-13T15:00:00.123Z","bearing":deg|null,"azimuth":deg,"elevation":deg|null,
// "spread":deg|null,"alert":0..2,"alert_name":"...","dots":[...],"brd":x}. Members it does not know are passed
// over, so a hub that adds one does not stop the fusion. Owned and called by one thread (the MQTT network thread).

#include <cstddef>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

namespace fusion_service {

struct TBearingMessage {
  static constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  double tUnixS = 0.0;         // UTC time the sound reached the array, seconds since 1970
  double bearingDeg = kNone;   // from north, clockwise, [0, 360); NaN: null (the array's heading is unknown)
  double azimuthDeg = kNone;   // in the array's own frame; NaN: absent or null
  double elevationDeg = kNone; // -90 .. 90; NaN: null
  double spreadDeg = kNone;    // 1-sigma scatter of the bearing, >= 0; NaN: null
  int alert = 0;               // 0 .. 2
};

// Sizes that bound what one message may cost.
inline constexpr std::size_t kMaxBearingBytes = 4096;

class TBearingParser {
public:
  TBearingParser();
  ~TBearingParser();
  TBearingParser(const TBearingParser &) = delete;
  TBearingParser &operator=(const TBearingParser &) = delete;

  // Copies `payload` into the parser's own buffer and reads it in place. nullptr when `out` was filled, else a
  // short reason (a static text: "not JSON", "\"t\" is missing", ...); `out` is then unspecified.
  const char *Parse(std::string_view payload, TBearingMessage &out);

private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

} // namespace fusion_service
