/*
 * Turns the hub's bearings, detection events and a once-a-second tick into CoT documents and
 * SAPIENT detections, handed to the two callbacks given at construction. Three optional timestamps
 * throttle the sensor marker, the bearing line and the open event's reports independently of each
 * other. lastBearing_ holds the open event's latest bearing, so that the report sent when the
 * event closes still carries a direction. Opening an event clears the report throttle, and closing
 * one sends a final report and then forgets the bearing. CoT goes out only when it is enabled and
 * the site has a geographic position.
 */
#include "tools/hub/hub_c2.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace hub {

namespace {

// Fractional seconds of a clock duration, e.g. 1500 ms gives 1.5.
double Seconds(serve::SysClock::duration d) { return std::chrono::duration<double>(d).count(); }

// Due with nothing sent yet; otherwise when the interval has passed. Example: last send at 12.0 s,
// now 12.8 s, interval 1.0: 0.8 < 1.0, so not due.
bool Due(const std::optional<serve::SysClock::time_point> &last, serve::SysClock::time_point now, double intervalS) {
  // A clock stepped back counts as due: waiting for it to catch up could silence the outlet for hours.
  return !last || now < *last || Seconds(now - *last) >= intervalS;
}

// Height above the ellipsoid: the ground's HAE plus the site's geodetic height, e.g. 52.0 + 3.5 =
// 55.5 m. It is unknown unless both the ground height and a geographic site are given.
std::optional<double> SiteHae(const geo::TSite &site, std::optional<double> groundHaeM) {
  if (!groundHaeM || !site.geographic) {
    return std::nullopt;
  }
  return *groundHaeM + site.geodetic.heightM;
}

} // namespace

// Position fields are filled only from a geographic site, altitude only when SiteHae yields one,
// and heading only when the site knows it. Otherwise they stay at their defaults.
c2::TNodeInfo HubNodeInfo(const std::string &id, const geo::TSite &site, std::optional<double> groundHaeM,
                          std::chrono::milliseconds statusInterval) {
  c2::TNodeInfo node;
  node.nodeId = c2::UuidFromName("hub:" + id);
  node.name = "Ormelin hub " + id;
  // substr takes at most 32 bytes; a shorter id is kept whole.
  node.shortName = id.substr(0, 32);
  node.reportsRangeBearing = true;
  node.reportsLocation = false;
  node.statusInterval = statusInterval;
  if (site.geographic) {
    node.latitudeDeg = site.geodetic.latDeg;
    node.longitudeDeg = site.geodetic.lonDeg;
    if (const std::optional<double> hae = SiteHae(site, groundHaeM)) {
      node.altitudeM = *hae;
    }
  }
  if (site.HeadingKnown()) {
    node.headingDeg = site.headingDeg;
  }
  node.fieldOfViewDeg = 360.0; // the array hears all round
  return node;
}

THubC2::THubC2(THubC2Config config, std::function<void(const std::string &)> sendCot,
               std::function<void(c2::TDetection)> reportSapient)
    : config_(std::move(config)), sendCot_(std::move(sendCot)), reportSapient_(std::move(reportSapient)) {}

// When there is no sender, or the event cannot be written as XML, nothing is sent.
void THubC2::SendCot(const c2::TCotEvent &event) {
  std::string xml;
  std::string error;
  if (sendCot_ && c2::WriteCotEventXml(event, xml, error)) {
    sendCot_(xml);
  }
}

// The object key comes from the event's start in milliseconds since the epoch, so every report of
// one event shares it. Class confidence is the largest finite dot, capped at 1: {0.3, NaN, 0.8}
// gives 0.8, {1.4} gives 1.0, and {-0.2} leaves it unset because best stays below 0.
c2::TDetection THubC2::Detection(const TDetectionEvent &event, const TBearing &bearing) const {
  c2::TDetection d;
  const auto startMs = std::chrono::duration_cast<std::chrono::milliseconds>(event.start.time_since_epoch()).count();
  d.objectKey = "event-" + std::to_string(startMs);
  d.objectStart = event.start;
  d.time = bearing.soundTime;
  c2::TRangeBearing rb;
  rb.azimuthDeg = bearing.bearingDeg;
  rb.elevationDeg = bearing.elevationDeg;
  rb.azimuthErrorDeg = bearing.spreadDeg;
  if (std::isfinite(bearing.elevationDeg)) {
    rb.elevationErrorDeg = bearing.spreadDeg;
  }
  d.where = rb;
  d.objectClass = c2::TObjectClass::kUav;
  double best = -1.0;
  for (const double dot : bearing.dots) {
    best = std::isfinite(dot) ? std::max(best, dot) : best;
  }
  if (best >= 0.0) {
    d.classConfidence = std::min(best, 1.0);
  }
  return d;
}

// Returns before anything else, including storing the bearing, when the bearing is not finite. The
// bearing is kept only while an event is open, so that OnEvent's closing report uses that event's
// direction.
void THubC2::OnBearing(const TBearing &bearing, const TDetectionEvent *event) {
  if (!std::isfinite(bearing.bearingDeg)) {
    return; // no heading: nothing geographic to say
  }
  if (event != nullptr) {
    lastBearing_ = bearing;
  }
  const serve::SysClock::time_point now = bearing.soundTime;
  // The line is drawn while an event is open, or on an alert of 2 without one, and at most once
  // per lineIntervalS.
  if (CotPlaced() && (event != nullptr || bearing.alert >= 2) && Due(lineSent_, now, config_.lineIntervalS)) {
    lineSent_ = now;
    c2::TCotBearingLineInput in;
    in.uid = "ormelin-bearing-" + config_.id;
    in.callsign = "Station " + config_.id + " bearing";
    in.now = now;
    in.latDeg = config_.site.geodetic.latDeg;
    in.lonDeg = config_.site.geodetic.lonDeg;
    in.haeM = SiteHae(config_.site, config_.groundHaeM);
    in.bearingDeg = bearing.bearingDeg;
    // An unknown elevation draws a horizontal line.
    in.elevationDeg = std::isfinite(bearing.elevationDeg) ? bearing.elevationDeg : 0.0;
    in.lengthM = config_.lineLengthM;
    in.remarks = "alert " + std::to_string(bearing.alert);
    SendCot(c2::MakeBearingLine(in));
  }
  // SAPIENT reports go out only during an open event, at most once per reportIntervalS.
  if (config_.sapient && reportSapient_ && event != nullptr && Due(reportSent_, now, config_.reportIntervalS)) {
    reportSent_ = now;
    reportSapient_(Detection(*event, bearing));
  }
}

void THubC2::OnEvent(const TDetectionEvent &event, bool open) {
  if (open) {
    reportSent_.reset(); // the new event's first bearing goes out at once
    lastBearing_.reset();
    return;
  }
  if (config_.sapient && reportSapient_ && lastBearing_) {
    c2::TDetection d = Detection(event, *lastBearing_);
    d.ended = true;
    // The clip URL needs both a base and a stored event (id > 0): base ".../api/events/" with id 7
    // gives ".../api/events/7/clip".
    if (!config_.eventUrlBase.empty() && event.id > 0) {
      d.fileUrl = config_.eventUrlBase + std::to_string(event.id) + "/clip";
    }
    reportSapient_(std::move(d));
  }
  // Cleared even when no report was sent, so that a later event never closes with this event's
  // bearing.
  lastBearing_.reset();
}

void THubC2::EverySecond(serve::SysClock::time_point now) {
  if (!CotPlaced() || !Due(markerSent_, now, config_.markerIntervalS)) {
    return;
  }
  markerSent_ = now;
  c2::TCotSensorMarkerInput in;
  in.uid = "ormelin-station-" + config_.id;
  in.callsign = "Station " + config_.id;
  in.now = now;
  // Stale after three intervals (30 s gives 90000 ms), so one or two lost markers do not make the
  // station vanish.
  in.staleAfter = std::chrono::milliseconds(static_cast<long long>(3000.0 * config_.markerIntervalS));
  in.latDeg = config_.site.geodetic.latDeg;
  in.lonDeg = config_.site.geodetic.lonDeg;
  in.haeM = SiteHae(config_.site, config_.groundHaeM);
  // An unknown heading is sent as 0, and the remark says that bearings are not available.
  in.headingDeg = config_.site.HeadingKnown() ? config_.site.headingDeg : 0.0;
  in.remarks =
      std::string("Ormelin acoustic array") + (config_.site.HeadingKnown() ? "" : " (heading unknown: no bearings)");
  SendCot(c2::MakeSensorMarker(in));
}

} // namespace hub
