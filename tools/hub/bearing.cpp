/*
 * Turns the station's result messages into bearing messages for a fusion service and keeps a
 * running scatter of the station's azimuth. TBearingSource::OnResult pushes the first direction of
 * every result with a non-negative alert into its TAzimuthSpread. It builds a TBearing only when a
 * site is configured, the alert reaches the minimum and the azimuth is finite. BearingJson then
 * writes that bearing as JSON, with every non-finite number as null. The scatter is the only state
 * kept between calls, and Reset clears it.
 */
#include "tools/hub/bearing.h"

#include "tools/geo/geodesy.h"
#include "tools/hub/hub_state.h"
#include "tools/serve/iso_time.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cmath>

namespace hub {

namespace {

using TJsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

void WriteNumber(TJsonWriter &w, double v) {
  if (std::isfinite(v)) {
    w.Double(v);
  } else {
    w.Null();
  }
}

// A step between two azimuths folded into (-180, 180]: the station's azimuth jumps by 360 where it wraps.
double StepDeg(double from, double to) {
  // std::fmod keeps the sign of its first argument, so d lies in (-360, 360) before folding; from
  // 359 to 1: fmod(-358, 360) = -358, plus 360 gives a step of 2.
  double d = std::fmod(to - from, 360.0);
  if (d > 180.0) {
    d -= 360.0;
  } else if (d <= -180.0) {
    d += 360.0;
  }
  return d;
}

} // namespace

void TAzimuthSpread::Push(double azimuthDeg) {
  if (!std::isfinite(azimuthDeg)) {
    return;
  }
  // The slot is count_ modulo the window, so the ninth value overwrites the first.
  ring_[count_ % kWindow] = azimuthDeg;
  ++count_;
  // Dropping count_ from 16 back to 8 keeps every slot index, because 16 % 8 == 8 % 8, and keeps
  // Count() at the full window.
  if (count_ == 2 * kWindow) {
    count_ = kWindow; // keeps the same slot order and never overflows
  }
}

double TAzimuthSpread::SpreadDeg() const {
  const std::size_t n = Count();
  if (n < kMinValues) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  // Oldest first; the window's first value sits just after the newest once the ring is full.
  const std::size_t first = count_ - n;
  std::array<double, kWindow> steps{};
  for (std::size_t i = 0; i + 1 < n; ++i) {
    steps[i] = StepDeg(ring_[(first + i) % kWindow], ring_[(first + i + 1) % kWindow]);
  }
  double sum = 0.0;
  // n azimuths give n - 1 steps and n - 2 second differences, hence the divisor below; kMinValues
  // = 3 guarantees at least one.
  for (std::size_t i = 0; i + 2 < n; ++i) {
    const double second = steps[i + 1] - steps[i];
    sum += second * second;
  }
  const double rms = std::sqrt(sum / static_cast<double>(n - 2));
  // An RMS of 0.6 degrees gives 0.6 / 2.449 = 0.245; a source turning at a constant rate gives 0
  // and reports the floor of 0.05.
  return std::max(rms / std::sqrt(6.0), kFloorDeg);
}

std::string BearingJson(const TBearing &b) {
  rapidjson::StringBuffer buffer;
  TJsonWriter w(buffer);
  w.StartObject();
  w.Key("t");
  const std::string t = serve::IsoUtc(b.soundTime);
  w.String(t.c_str(), static_cast<rapidjson::SizeType>(t.size()));
  w.Key("bearing");
  WriteNumber(w, b.bearingDeg);
  w.Key("azimuth");
  WriteNumber(w, b.azimuthDeg);
  w.Key("elevation");
  WriteNumber(w, b.elevationDeg);
  w.Key("spread");
  WriteNumber(w, b.spreadDeg);
  w.Key("alert");
  w.Int(b.alert);
  w.Key("alert_name");
  const std::string name = AlertName(b.alert);
  w.String(name.c_str(), static_cast<rapidjson::SizeType>(name.size()));
  w.Key("dots");
  w.StartArray();
  for (const double d : b.dots) {
    WriteNumber(w, d);
  }
  w.EndArray();
  w.Key("brd");
  WriteNumber(w, b.brd);
  w.EndObject();
  return {buffer.GetString(), buffer.GetSize()};
}

double SiteBearingDeg(const std::optional<geo::TSite> &site, double azimuthDeg) {
  if (!site || !site->HeadingKnown() || !std::isfinite(azimuthDeg)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return geo::GeoBearingDeg(azimuthDeg, site->headingDeg, site->upsideDown);
}

std::optional<TBearing> TBearingSource::OnResult(const station_client::TResultMessage &message,
                                                 serve::SysClock::time_point arrival) {
  // Only dirs[0] is treated as the azimuth; without it the NaN is ignored by Push and blocks a
  // bearing below.
  const double azimuth = message.dirs.empty() ? std::numeric_limits<double>::quiet_NaN() : message.dirs[0];
  // alert < 0: the no-array test message or autocalibration, whose directions mean nothing.
  if (message.alert >= 0) {
    spread_.Push(azimuth);
  }
  // The scatter was already updated above, so a result at a low alert level still sharpens later
  // spreads without producing a message.
  if (!config_.site || message.alert < 0 || message.alert < config_.minAlert || !std::isfinite(azimuth)) {
    return std::nullopt;
  }
  TBearing b;
  // The time is shifted back by the configured delay, 110 ms by default, from the hub's arrival
  // time.
  b.soundTime = arrival - config_.soundDelay;
  b.azimuthDeg = azimuth;
  b.bearingDeg = BearingOf(azimuth);
  if (config_.reportPolar && message.dirs.size() >= 2 && std::isfinite(message.dirs[1])) {
    b.elevationDeg = geo::ElevationDeg(message.dirs[1], config_.site->upsideDown);
  }
  b.spreadDeg = spread_.SpreadDeg();
  b.alert = message.alert;
  b.dots = message.dots;
  b.brd = message.brd;
  return b;
}

} // namespace hub
