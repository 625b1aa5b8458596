#pragma once
// What a hub that knows its array's site tells a fusion service that triangulates several stations: one bearing
// message per result, with the geographic bearing, the elevation, the time the sound reached the array and the
// scatter of the station's azimuth. Pure (no clocks, sockets or threads); TBearingSource is owned and called by the
// hub's station thread.

#include "tools/geo/site.h"
#include "tools/serve/iso_time.h"
#include "tools/station_client/messages.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace hub {

// The sound a result describes reached the array about this long before the result reached the hub: half the
// station's direction average (4096 samples), its batches of blocks and the network. Measured end to end with the
// virtual array flying a drone past one station: the azimuths fit the true bearings best at 0.11 s (RMS 0.094
// degrees, against 0.35 at no delay and 0.28 at 0.2 s).
inline constexpr int kDefaultSoundDelayMs = 110;

// Scatter of the station's azimuth (degrees) over its last kWindow directions (about 1.1 s at one result every
// 137 ms). The second differences of the azimuths (each step unwrapped across the +-180 jump) take out a source
// that turns steadily; for independent noise of deviation sigma a second difference has variance 6 sigma^2, so
// spread = RMS(second differences) / sqrt(6), at least kFloorDeg. NaN until kMinValues azimuths.
class TAzimuthSpread {
public:
  static constexpr std::size_t kWindow = 8;
  static constexpr std::size_t kMinValues = 3;
  static constexpr double kFloorDeg = 0.05;

  void Push(double azimuthDeg); // a value that is not finite is ignored
  void Clear() { count_ = 0; }
  std::size_t Count() const { return count_ < kWindow ? count_ : kWindow; }
  double SpreadDeg() const;

private:
  std::array<double, kWindow> ring_{}; // degrees; the newest at (count_ - 1) % kWindow
  std::size_t count_ = 0;              // values pushed since the last Clear
};

// One message on ormelin/ID/bearing. Angles in degrees; NaN writes as null.
struct TBearing {
  serve::SysClock::time_point soundTime{}; // when the sound reached the array: arrival at the hub minus the delay
  double bearingDeg = std::numeric_limits<double>::quiet_NaN();   // clockwise from north; NaN: heading unknown
  double azimuthDeg = std::numeric_limits<double>::quiet_NaN();   // the array's own, from +x towards +y
  double elevationDeg = std::numeric_limits<double>::quiet_NaN(); // NaN: the station reports no polar angle
  double spreadDeg = std::numeric_limits<double>::quiet_NaN();    // NaN: too few directions yet
  int alert = 0;
  std::vector<double> dots;
  double brd = 0.0;
};

// {"t":"2026-12-13T15:00:00.123Z","bearing":deg|null,"azimuth":deg,"elevation":deg|null,"spread":deg|null,
//  "alert":2,"alert_name":"Detected_Drone","dots":[...],"brd":..}
std::string BearingJson(const TBearing &bearing);

// The geographic bearing of an azimuth at `site`; NaN without a site, without its heading or without an azimuth.
double SiteBearingDeg(const std::optional<geo::TSite> &site, double azimuthDeg);

struct TBearingConfig {
  std::optional<geo::TSite> site; // none: the hub offers no bearings
  bool reportPolar = false;       // the station's dir_def.json has "ReportPolar": 1 (dirs[1] is its polar angle)
  std::chrono::milliseconds soundDelay{kDefaultSoundDelayMs};
  int minAlert = 1; // results below this alert level give no bearing
};

// Turns the station's results into bearing messages and keeps the azimuth scatter.
class TBearingSource {
public:
  explicit TBearingSource(TBearingConfig config) : config_(std::move(config)) {}

  // Every result goes through here (its azimuth feeds the scatter). A bearing comes out with a site, in hybrid
  // mode, with an azimuth, at an alert of at least the minimum; `arrival` is when the hub received the result.
  std::optional<TBearing> OnResult(const station_client::TResultMessage &message, serve::SysClock::time_point arrival);
  // The station link dropped: directions from before say nothing about what comes next.
  void Reset() { spread_.Clear(); }

  double BearingOf(double azimuthDeg) const { return SiteBearingDeg(config_.site, azimuthDeg); }
  const TBearingConfig &Config() const { return config_; }

private:
  TBearingConfig config_;
  TAzimuthSpread spread_;
};

} // namespace hub
