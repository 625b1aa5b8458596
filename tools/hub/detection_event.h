#pragma once
// One detection event: the time from the alert's rise to Detected_Drone until it has stayed below for the
// close delay, or the span of a manual clip, so that it can be labelled like one. Plain value; made by the event
// tracker (and by the web part for manual clips), stored by the event store, sent by the web and MQTT parts.

#include "tools/serve/iso_time.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace hub {

struct TDetectionEvent {
  std::int64_t id = 0; // row of the event store; 0 until stored
  serve::SysClock::time_point start{};
  serve::SysClock::time_point end{}; // when the alert fell below Detected_Drone for good; meaningful once closed
  bool closed = false;
  int peakLevel = 0;      // highest alert level seen during the event
  double peakScore = 0.0; // highest channel score seen during the event
  // Azimuths in degrees; NaN while none was known (the station sends null before its first direction).
  double azimuthStart = std::numeric_limits<double>::quiet_NaN();
  double azimuthMedian = std::numeric_limits<double>::quiet_NaN();
  double azimuthEnd = std::numeric_limits<double>::quiet_NaN();
  // Empty for an event of the alert. For an event the hub made for a manual clip (one the operator asked the station
  // for, kind "manual"): that clip's stem, which is then the event's clip, and start and end are the clip's span.
  std::string clipStem;
};

// What a person said an event was, set on the dashboard. `label` is one of kEventLabels.
struct TEventLabel {
  std::string label;
  std::string note; // what it was, in the person's words; may be empty
  serve::SysClock::time_point time{};
};

inline constexpr const char *kEventLabels[] = {"drone", "not_drone", "unsure"};
inline constexpr std::size_t kMaxLabelNoteBytes = 500;

// {"label":"not_drone","note":"a lawn mower","time":"...Z"}
std::string LabelJson(const TEventLabel &label);

// {"id":1,"start":"...Z","end":"...Z"|null,"peak_level":2,"peak_score":0.01,"azimuth_start":12.5|null,
//  "azimuth_median":...,"azimuth_end":...}: NaN as null, "end" null while the event is open.
std::string EventJson(const TDetectionEvent &event);

} // namespace hub
