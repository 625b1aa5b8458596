/*
 * Turns fusion tracks and station snapshots into CoT events and SAPIENT detections and hands them
 * to the callbacks given at construction. TrackCotEvent and TrackDetection place one track on the
 * Earth through the site frame. OnTracks picks the changed tracks, rate-limits each id and calls
 * both. OnStations sends markers and bearing lines on their own intervals. Across calls, only
 * three maps of last send times per track or station id, two counters and a one-time local-frame
 * notice persist.
 */
#include "tools/fusion/fusion_c2.h"

#include <chrono>
#include <cmath>
#include <utility>

namespace fusion_service {

namespace {

// sqrt of the chi-square 95 % quantile with two degrees of freedom: a 95 % semi-axis over this is one sigma.
constexpr double kSigmasIn95Ellipse = 2.4477;
// Two-sided 95 % point of a normal: a 95 % height bound over this is one sigma.
constexpr double kSigmasIn95Height = 1.96;
constexpr double kMinCourseSpeedMps = 0.1; // slower than this, a course says nothing

std::string TrackUid(std::uint64_t id) { return "ormelin-track-" + std::to_string(id); }

} // namespace

// Non-finite seconds become the epoch, which avoids an undefined duration cast; 1.5 gives the
// epoch plus 1.5 s at the clock's resolution.
c2::SysClock::time_point UnixTime(double unixS) {
  const auto since = std::chrono::duration<double>(std::isfinite(unixS) ? unixS : 0.0);
  return c2::SysClock::time_point(std::chrono::duration_cast<c2::SysClock::duration>(since));
}

bool TrackCotEvent(const fusion::TTrack &track, const TSiteFrame &frame, const TC2Config &config, double nowUnixS,
                   c2::TCotEvent &event) {
  if (!frame.Geographic()) {
    return false;
  }
  // Without a height the track is placed on the ground plane (up = 0).
  const geo::TGeodetic g = frame.ToGeodetic({track.pos[0], track.pos[1], track.hasUp ? track.pos[2] : 0.0});
  c2::TCotTrackInput in;
  in.uid = TrackUid(track.id);
  in.callsign = std::string(track.ground ? "Ground " : "Drone ") + std::to_string(track.id);
  in.now = UnixTime(nowUnixS);
  in.latDeg = g.latDeg;
  in.lonDeg = g.lonDeg;
  // Height is set only when known; groundHaeM may still be empty, leaving the ellipsoid height
  // unknown.
  if (track.hasUp) {
    in.heightAboveGroundM = track.pos[2];
    in.height95M = track.upSigma95M;
    in.groundHaeM = config.groundHaeM;
  }
  in.ellipseSemiMajor95M = track.ellipseMajorM;
  in.ellipseSemiMinor95M = track.ellipseMinorM;
  in.ellipseMajorAxisDeg = track.ellipseAzimuthDeg;
  // Example: vel (3, 4) gives 5 m/s and course atan2(3, 4) = 36.87 deg; vel (-1, 0) gives -90,
  // wrapped to 270.
  const double groundSpeed = std::hypot(track.vel[0], track.vel[1]);
  in.speedMps = groundSpeed;
  // Below 0.1 m/s the direction of the velocity is noise, so no course is set.
  if (groundSpeed >= kMinCourseSpeedMps) {
    double course = std::atan2(track.vel[0], track.vel[1]) * 180.0 / M_PI;
    in.courseDeg = course < 0.0 ? course + 360.0 : course;
  }
  in.stations = track.stations;
  // Only an active airborne track raises the alert.
  in.alert = !track.ground && track.active;
  in.onGround = track.ground;
  in.firstSeen = UnixTime(track.tFirst);
  event = c2::MakeDroneTrack(in);
  // Set after the event is built, so the configured air or ground type wins over anything the
  // builder chose.
  event.type = track.ground ? config.cotGroundType : config.cotAirType;
  if (!track.active) {
    event.stale = event.time; // the last word on an ended track: clients drop it now
  }
  return true;
}

bool TrackDetection(const fusion::TTrack &track, const TSiteFrame &frame, const TC2Config &config,
                    c2::TDetection &detection) {
  if (!frame.Geographic()) {
    return false;
  }
  const geo::TGeodetic g = frame.ToGeodetic({track.pos[0], track.pos[1], track.hasUp ? track.pos[2] : 0.0});
  c2::TGeoLocation where;
  where.latitudeDeg = g.latDeg;
  where.longitudeDeg = g.lonDeg;
  // Altitude needs both a measured height and the ground's ellipsoid height; otherwise it is left
  // out.
  if (track.hasUp && config.groundHaeM) {
    where.altitudeM = *config.groundHaeM + track.pos[2];
    where.altitudeErrorM = track.upSigma95M / kSigmasIn95Height;
  }
  // The ellipse's axes need not lie east and north: the larger one bounds both, on the safe side.
  where.eastErrorM = track.ellipseMajorM / kSigmasIn95Ellipse;
  where.northErrorM = track.ellipseMajorM / kSigmasIn95Ellipse;
  c2::TEnuVelocity v;
  v.eastMps = track.vel[0];
  v.northMps = track.vel[1];
  if (track.hasUp) {
    v.upMps = track.vel[2];
  }
  // Reset first, so fields not set below hold their defaults rather than values from an earlier
  // detection.
  detection = c2::TDetection{};
  detection.objectKey = "track-" + std::to_string(track.id);
  detection.objectStart = UnixTime(track.tFirst);
  detection.time = UnixTime(track.tLast);
  detection.where = where;
  detection.velocity = v;
  detection.objectClass = track.ground ? c2::TObjectClass::kLandVehicle : c2::TObjectClass::kUav;
  // Located by several arrays that each took it for a drone; whether it flies is the height's call.
  detection.classConfidence = 0.9;
  // One station gives 0.65, two 0.8, three 0.95; four or more cap at 1.
  detection.detectionConfidence = std::min(1.0, 0.5 + 0.15 * static_cast<double>(track.stations.size()));
  detection.ended = !track.active;
  return true;
}

TFusionC2::TFusionC2(TC2Config config, std::function<void(const std::string &)> sendCot,
                     std::function<void(c2::TDetection)> reportSapient, std::function<void(const std::string &)> report)
    : config_(std::move(config)), sendCot_(std::move(sendCot)), reportSapient_(std::move(reportSapient)),
      report_(std::move(report)) {}

void TFusionC2::OnTracks(const std::vector<fusion::TTrack> &tracks, const std::vector<std::uint64_t> &changed,
                         const TSiteFrame &frame, double nowUnixS) {
  // The frame check comes after this, so the local-frame notice appears only when some output is
  // wanted.
  if (changed.empty() || (!config_.cot && !config_.sapient)) {
    return;
  }
  if (!frame.Geographic()) {
    // Reported once per object, not on every tick.
    if (!localTold_ && report_) {
      localTold_ = true;
      report_("tracks are not sent to TAK or SAPIENT: the stations' sites are east/north/up, not latitude/longitude");
    }
    return;
  }
  for (const std::uint64_t id : changed) {
    // A changed id missing from the list is skipped.
    const auto t = std::find_if(tracks.begin(), tracks.end(), [id](const fusion::TTrack &x) { return x.id == id; });
    if (t == tracks.end()) {
      continue;
    }
    const auto sent = trackSentS_.find(id);
    // An ended track always has its last word; otherwise at most one event per interval.
    if (t->active && sent != trackSentS_.end() && nowUnixS - sent->second < config_.trackIntervalS) {
      continue;
    }
    if (t->active) {
      // Recorded before the outputs run, so a failed CoT write still counts against the interval.
      // An ended track's entry is erased, so the map holds live tracks only.
      trackSentS_[id] = nowUnixS;
    } else {
      trackSentS_.erase(id);
    }
    // The two outputs are independent: a CoT write error is reported and the detection is still
    // made.
    if (config_.cot && sendCot_) {
      c2::TCotEvent event;
      if (TrackCotEvent(*t, frame, config_, nowUnixS, event)) {
        std::string xml;
        std::string error;
        if (c2::WriteCotEventXml(event, xml, error)) {
          sendCot_(xml);
          ++cotEvents_;
        } else if (report_) {
          report_("track " + std::to_string(id) + " not sent to TAK: " + error);
        }
      }
    }
    if (config_.sapient && reportSapient_) {
      c2::TDetection d;
      if (TrackDetection(*t, frame, config_, d)) {
        reportSapient_(std::move(d));
        ++detections_;
      }
    }
  }
}

// Only CoT is produced here; markers go out whether or not a station has a bearing.
void TFusionC2::OnStations(const std::vector<TC2Station> &stations, double nowUnixS) {
  if (!config_.cot || !sendCot_) {
    return;
  }
  // Unlike in OnTracks, write errors here are dropped without a report.
  const auto send = [this](const c2::TCotEvent &event) {
    std::string xml;
    std::string error;
    if (c2::WriteCotEventXml(event, xml, error)) {
      sendCot_(xml);
      ++cotEvents_;
    }
  };
  for (const TC2Station &s : stations) {
    if (!s.geographic) {
      continue;
    }
    // With no ground ellipsoid height, the marker and the line carry no height.
    const std::optional<double> hae =
        config_.groundHaeM ? std::optional<double>(*config_.groundHaeM + s.heightM) : std::nullopt;
    const auto marker = markerSentS_.find(s.id);
    // A station not seen before sends at once, then once every markerIntervalS.
    if (marker == markerSentS_.end() || nowUnixS - marker->second >= config_.markerIntervalS) {
      markerSentS_[s.id] = nowUnixS;
      c2::TCotSensorMarkerInput in;
      in.uid = "ormelin-station-" + s.id;
      in.callsign = "Station " + s.id;
      in.now = UnixTime(nowUnixS);
      // Markers stay valid for three intervals, so a missed send does not make clients drop them:
      // 30 s gives 90000 ms.
      in.staleAfter = std::chrono::milliseconds(static_cast<long long>(3000.0 * config_.markerIntervalS));
      in.latDeg = s.latDeg;
      in.lonDeg = s.lonDeg;
      in.haeM = hae;
      // An unknown heading goes out as 0 and is flagged in the remarks.
      in.headingDeg = std::isfinite(s.headingDeg) ? s.headingDeg : 0.0;
      in.remarks = std::string("Ormelin acoustic array") +
                   (std::isfinite(s.headingDeg) ? "" : " (heading unknown: no bearings)");
      send(c2::MakeSensorMarker(in));
    }
    // A line needs lines enabled, a finite bearing, alert 1 or more and a bearing no older than
    // bearingFreshS.
    if (!config_.cotBearings || !s.haveBearing || s.alert < 1 || !std::isfinite(s.bearingDeg) ||
        nowUnixS - s.bearingUnixS > config_.bearingFreshS) {
      continue;
    }
    const auto line = lineSentS_.find(s.id);
    // Rate-limited per station, apart from the marker's own timing.
    if (line != lineSentS_.end() && nowUnixS - line->second < config_.bearingIntervalS) {
      continue;
    }
    lineSentS_[s.id] = nowUnixS;
    c2::TCotBearingLineInput in;
    in.uid = "ormelin-bearing-" + s.id;
    in.callsign = "Station " + s.id + " bearing";
    in.now = UnixTime(nowUnixS);
    in.latDeg = s.latDeg;
    in.lonDeg = s.lonDeg;
    in.haeM = hae;
    in.bearingDeg = s.bearingDeg;
    // A missing elevation draws the line level.
    in.elevationDeg = std::isfinite(s.elevationDeg) ? s.elevationDeg : 0.0;
    in.lengthM = config_.bearingLineM;
    in.remarks = "alert " + std::to_string(s.alert);
    send(c2::MakeBearingLine(in));
  }
}

} // namespace fusion_service
