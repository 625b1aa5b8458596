/*
 * Builds the fusion service's texts (the MQTT track message, the tracks and stations JSON, the
 * GeoJSON and the Prometheus metrics), each with a rapidjson writer over its own string buffer.
 * Small helpers such as Num, Place, Position, TrackState and FrameMembers write only members or
 * values, so the caller must open the object or array before calling them and close it afterwards.
 * Track points go through TPointTextCache, which formats each point once into an API object and
 * GeoJSON positions, keeps them per track id and splices them into later documents as raw values.
 * The cache holds tracks until Keep is given a list without them.
 */
#include "tools/fusion/fusion_texts.h"

#include "tools/serve/iso_time.h"
#include "tools/serve/metric_text.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string_view>
#include <type_traits>

namespace fusion_service {
namespace {

using TJsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

constexpr int kMetreDecimals = 2;
constexpr int kAngleDecimals = 2;
constexpr int kDegreeDecimals = 7; // latitude/longitude: about 1 cm
// Below this a track counts as standing still and has no course.
constexpr double kMinCourseSpeedMps = 0.1;

// Rounded to `decimals` and written in the shortest form that reads back to the rounded value; NaN and
// infinities as null (the default writer would refuse them and leave a broken document behind).
void Num(TJsonWriter &w, double v, int decimals) {
  if (!std::isfinite(v)) {
    w.Null();
    return;
  }
  // Scaling, rounding and scaling back: with decimals 2, v = 3.14159 gives 314.159, rounds to 314
  // and is written as 3.14.
  const double scale = std::pow(10.0, decimals);
  double r = std::round(v * scale) / scale;
  // A small negative value such as -0.004 rounds to -0.0, which compares equal to 0.0; assigning
  // 0.0 drops the sign.
  if (r == 0.0) {
    r = 0.0; // no "-0.0"
  }
  w.Double(r);
}

// Passes the length explicitly, so the view need not be null-terminated and embedded nulls are
// kept.
void Str(TJsonWriter &w, std::string_view s) { w.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); }

// IsoFromUnix writes a non-finite time as the epoch, so every time member is a string and never
// null.
void Iso(TJsonWriter &w, double unixS) { Str(w, IsoFromUnix(unixS)); }

// Chosen at compile time: ids that convert to string_view are written as they are, others go
// through std::to_string, so a station id is always a JSON string.
template <class T> void StationId(TJsonWriter &w, const T &id) {
  if constexpr (std::is_convertible_v<const T &, std::string_view>) {
    Str(w, std::string_view(id));
  } else {
    Str(w, std::to_string(id));
  }
}

template <class C> void StationList(TJsonWriter &w, const C &ids) {
  w.StartArray();
  for (const auto &id : ids) {
    StationId(w, id);
  }
  w.EndArray();
}

// "east", "north", "up" (null without height) of a place, then "lat"/"lon" (and "height" when asked) in a
// geographic frame.
void Place(TJsonWriter &w, const TSiteFrame &frame, const fusion::TVec3 &p, bool hasUp, bool withHeight) {
  // Writes members into an object the caller has opened. Without a height "up" is null but still
  // present, so every place has the same keys.
  w.Key("east");
  Num(w, p[0], kMetreDecimals);
  w.Key("north");
  Num(w, p[1], kMetreDecimals);
  w.Key("up");
  Num(w, hasUp ? p[2] : NAN, kMetreDecimals);
  if (frame.Geographic()) {
    // Without a height the point is converted at up 0, so "lat" and "lon" are still written while
    // "height" stays null.
    const geo::TGeodetic g = frame.ToGeodetic({p[0], p[1], hasUp ? p[2] : 0.0});
    w.Key("lat");
    Num(w, g.latDeg, kDegreeDecimals);
    w.Key("lon");
    Num(w, g.lonDeg, kDegreeDecimals);
    if (withHeight) {
      w.Key("height");
      Num(w, hasUp ? p[2] : NAN, kMetreDecimals);
    }
  }
}

// The members a track's message and its API entry share, after "id" and "state".
void TrackState(TJsonWriter &w, const fusion::TTrack &t, const TSiteFrame &frame) {
  // withHeight is true only here, so tracks carry "height" and points and stations do not.
  Place(w, frame, t.pos, t.hasUp, true);
  w.Key("velocity");
  w.StartObject();
  w.Key("east");
  Num(w, t.vel[0], kMetreDecimals);
  w.Key("north");
  Num(w, t.vel[1], kMetreDecimals);
  w.Key("up");
  Num(w, t.hasUp ? t.vel[2] : NAN, kMetreDecimals);
  w.EndObject();
  // Over what is known: with a height the speed through the air, else over the ground.
  const double ground = std::hypot(t.vel[0], t.vel[1]);
  // Example: velocity (3, 4, 12) with a height gives ground 5 and speed 13; without a height the
  // speed is 5.
  const double speed = t.hasUp ? std::hypot(ground, t.vel[2]) : ground;
  w.Key("speed_mps");
  Num(w, speed, kMetreDecimals);
  w.Key("course_deg");
  double course = NAN;
  if (ground >= kMinCourseSpeedMps) {
    // atan2(east, north) measures clockwise from north: (1, 0) gives 90, and (-1, 0) gives -90,
    // which becomes 270, keeping the course in [0, 360).
    course = std::atan2(t.vel[0], t.vel[1]) * 180.0 / M_PI;
    course = course < 0.0 ? course + 360.0 : course;
  }
  Num(w, course, kAngleDecimals);
  w.Key("ellipse95");
  w.StartObject();
  w.Key("major_m");
  Num(w, t.ellipseMajorM, kMetreDecimals);
  w.Key("minor_m");
  Num(w, t.ellipseMinorM, kMetreDecimals);
  w.Key("azimuth_deg");
  Num(w, t.ellipseAzimuthDeg, kAngleDecimals);
  w.EndObject();
  w.Key("up95_m");
  // The vertical 95% extent is null without a height, just like "up".
  Num(w, t.hasUp ? t.upSigma95M : NAN, kMetreDecimals);
  w.Key("stations");
  StationList(w, t.stations);
  w.Key("kind");
  // The same functions decide the top-level alarm and the GeoJSON kind, so all the texts agree
  // about a track.
  w.String(TrackKindName(t));
  w.Key("alarm");
  w.Bool(TrackAlarms(t));
}

// view.frame is dereferenced without a check, so it must be set before any text that uses
// FrameMembers is written.
void FrameMembers(TJsonWriter &w, const TFrameView &view) {
  w.Key("frame");
  w.String(FrameKindName(view.frame->Kind()));
  w.Key("origin");
  if (view.frame->Geographic()) {
    w.StartObject();
    w.Key("lat");
    Num(w, view.frame->Origin().latDeg, kDegreeDecimals);
    w.Key("lon");
    Num(w, view.frame->Origin().lonDeg, kDegreeDecimals);
    w.EndObject();
  } else {
    w.Null();
  }
}

// Copies the buffer with its size, so the result stays valid after the buffer is cleared or
// destroyed.
std::string Text(const rapidjson::StringBuffer &buffer) { return {buffer.GetString(), buffer.GetSize()}; }

// GeoJSON position of a place: [lon, lat(, height)] or [east, north(, up)].
void Position(TJsonWriter &w, const TSiteFrame &frame, const fusion::TVec3 &p, bool hasUp) {
  w.StartArray();
  if (frame.Geographic()) {
    const geo::TGeodetic g = frame.ToGeodetic({p[0], p[1], hasUp ? p[2] : 0.0});
    Num(w, g.lonDeg, kDegreeDecimals);
    Num(w, g.latDeg, kDegreeDecimals);
  } else {
    Num(w, p[0], kMetreDecimals);
    Num(w, p[1], kMetreDecimals);
  }
  if (hasUp) {
    Num(w, p[2], kMetreDecimals);
  }
  w.EndArray();
}

// The counters are far below 2^53, where a double still holds every whole number.
void Metric(std::string &out, const char *name, const char *type, const char *help, std::uint64_t value) {
  // The sample is written as a double, which holds these counts exactly.
  serve::AppendMetric(out, name, type, help, static_cast<double>(value));
}

// Each text gets its own writer: a rapidjson writer is complete after one root value, so reusing
// it would not start a second document. The buffer is taken out before each Clear.
TPointTextCache::TPoint PointTexts(const fusion::TTrackPoint &p, const TSiteFrame &frame) {
  TPointTextCache::TPoint out;
  out.t = p.t;
  rapidjson::StringBuffer buffer;
  {
    TJsonWriter w(buffer);
    w.StartObject();
    w.Key("t");
    Iso(w, p.t);
    Place(w, frame, p.pos, p.hasUp, false);
    w.EndObject();
    out.api = Text(buffer);
  }
  buffer.Clear();
  {
    TJsonWriter w(buffer);
    Position(w, frame, p.pos, false);
    out.geo2 = Text(buffer);
  }
  // geo3 stays empty for a point without a height. TracksGeoJson reads it only when every point of
  // the track has one.
  if (p.hasUp) {
    buffer.Clear();
    TJsonWriter w(buffer);
    Position(w, frame, p.pos, true);
    out.geo3 = Text(buffer);
  }
  return out;
}

} // namespace

const std::deque<TPointTextCache::TPoint> &TPointTextCache::Points(const fusion::TTrack &track,
                                                                   const TSiteFrame &frame) {
  // operator[] creates an empty list for an unseen id, so the first call formats every point.
  std::deque<TPoint> &list = tracks_[track.id];
  // The engine drops its oldest points beyond its limit and appends new ones; nothing in between changes.
  while (!list.empty() && (track.points.empty() || list.front().t < track.points.front().t)) {
    list.pop_front();
  }
  // Walks back from the end over points newer than the last cached one. Example: cached t 2..5 and
  // points t 2..7 (six of them) give from = 4, so t 6 and 7 are appended and both sides hold six.
  std::size_t from = track.points.size();
  if (list.empty()) {
    from = 0;
  } else {
    while (from > 0 && track.points[from - 1].t > list.back().t) {
      --from;
    }
  }
  for (std::size_t i = from; i < track.points.size(); ++i) {
    list.push_back(PointTexts(track.points[i], frame));
  }
  // Any count mismatch, such as a repeated time that stops the backward walk early, rebuilds the
  // whole list from the track.
  if (list.size() != track.points.size()) {
    // Not the shape the engine keeps (a point replaced, a time repeated): written afresh.
    list.clear();
    for (const fusion::TTrackPoint &p : track.points) {
      list.push_back(PointTexts(p, frame));
    }
  }
  // The reference points into tracks_ and stays valid until Keep erases this id; a later Points
  // call for the same track changes the deque.
  return list;
}

void TPointTextCache::Keep(const std::vector<fusion::TTrack> &tracks) {
  // Linear search of tracks for each cached id. erase returns the next iterator, so the loop
  // advances only when the id is kept.
  for (auto it = tracks_.begin(); it != tracks_.end();) {
    const bool listed =
        std::any_of(tracks.begin(), tracks.end(), [&it](const fusion::TTrack &t) { return t.id == it->first; });
    it = listed ? std::next(it) : tracks_.erase(it);
  }
}

const char *TrackKindName(const fusion::TTrack &track) { return track.ground ? "ground" : "air"; }

// Ended tracks and ground tracks never alarm.
bool TrackAlarms(const fusion::TTrack &track) { return track.active && !track.ground; }

std::string IsoFromUnix(double unixS) {
  // Rounded to microseconds before conversion to the clock's duration; non-finite times become the
  // epoch.
  const auto since = std::chrono::duration<double>(std::isfinite(unixS) ? unixS : 0.0);
  return serve::IsoUtc(serve::SysClock::time_point(
      std::chrono::duration_cast<serve::SysClock::duration>(std::chrono::round<std::chrono::microseconds>(since))));
}

std::string TrackMessageJson(const fusion::TTrack &track, const TSiteFrame &frame, double tEmitUnixS) {
  rapidjson::StringBuffer buffer;
  TJsonWriter w(buffer);
  w.StartObject();
  w.Key("id");
  // Members are written in a fixed order: id, state, the emit time, then the shared track state.
  w.Int64(static_cast<std::int64_t>(track.id));
  w.Key("state");
  w.String(track.active ? "active" : "ended");
  w.Key("t");
  Iso(w, tEmitUnixS);
  TrackState(w, track, frame);
  w.EndObject();
  return Text(buffer);
}

std::string TracksJson(const std::vector<fusion::TTrack> &tracks, const TFrameView &view, double nowUnixS,
                       TPointTextCache *cache) {
  TPointTextCache local;
  // Without a caller's cache, the local one starts empty, so every point is formatted and then
  // discarded at return.
  TPointTextCache &points = cache != nullptr ? *cache : local;
  rapidjson::StringBuffer buffer;
  TJsonWriter w(buffer);
  const TSiteFrame &frame = *view.frame;
  w.StartObject();
  w.Key("t");
  Iso(w, nowUnixS);
  FrameMembers(w, view);
  w.Key("map_image");
  if (view.mapImageM) {
    const auto &m = *view.mapImageM;
    w.StartObject();
    w.Key("west");
    Num(w, m[0], kMetreDecimals);
    w.Key("south");
    Num(w, m[1], kMetreDecimals);
    w.Key("east");
    Num(w, m[2], kMetreDecimals);
    w.Key("north");
    Num(w, m[3], kMetreDecimals);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("alarm");
  // True when any track alarms; an empty list gives false.
  w.Bool(std::any_of(tracks.begin(), tracks.end(), TrackAlarms));
  w.Key("tracks");
  w.StartArray();
  for (const fusion::TTrack &t : tracks) {
    w.StartObject();
    w.Key("id");
    w.Int64(static_cast<std::int64_t>(t.id));
    w.Key("active");
    w.Bool(t.active);
    w.Key("state");
    w.String(t.active ? "active" : "ended");
    w.Key("first");
    Iso(w, t.tFirst);
    w.Key("last");
    Iso(w, t.tLast);
    TrackState(w, t, frame);
    w.Key("points");
    w.StartArray();
    for (const TPointTextCache::TPoint &p : points.Points(t, frame)) {
      // The cached object text is inserted as it is, without being parsed again; kObjectType tells
      // the writer what kind of value it is.
      w.RawValue(p.api.data(), p.api.size(), rapidjson::kObjectType);
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return Text(buffer);
}

std::string TracksGeoJson(const std::vector<fusion::TTrack> &tracks, const std::vector<TStationView> &stations,
                          const TFrameView &view, TPointTextCache *cache) {
  TPointTextCache local;
  TPointTextCache &points = cache != nullptr ? *cache : local;
  rapidjson::StringBuffer buffer;
  TJsonWriter w(buffer);
  const TSiteFrame &frame = *view.frame;
  w.StartObject();
  w.Key("type");
  w.String("FeatureCollection");
  FrameMembers(w, view);
  w.Key("features");
  w.StartArray();
  for (const fusion::TTrack &t : tracks) {
    // Tracks without points are skipped, so no LineString is ever empty.
    if (t.points.empty()) {
      continue;
    }
    w.StartObject();
    w.Key("type");
    w.String("Feature");
    w.Key("geometry");
    w.StartObject();
    w.Key("type");
    w.String("LineString");
    w.Key("coordinates");
    w.StartArray();
    // Every position of a line has the same number of values: the height only when all points have one.
    bool allUp = true;
    // Relies on Points returning one text per track point in the same order, which its size check
    // ensures.
    for (const auto &p : t.points) {
      allUp = allUp && p.hasUp;
    }
    const std::deque<TPointTextCache::TPoint> &texts = points.Points(t, frame);
    for (const TPointTextCache::TPoint &p : texts) {
      const std::string &text = allUp ? p.geo3 : p.geo2;
      w.RawValue(text.data(), text.size(), rapidjson::kArrayType);
    }
    // A LineString needs at least two positions, so a single point is written twice.
    if (texts.size() == 1) {
      const std::string &text = allUp ? texts.front().geo3 : texts.front().geo2; // a line needs two positions
      w.RawValue(text.data(), text.size(), rapidjson::kArrayType);
    }
    w.EndArray();
    w.EndObject();
    w.Key("properties");
    w.StartObject();
    w.Key("kind");
    w.String(TrackKindName(t));
    w.Key("id");
    w.Int64(static_cast<std::int64_t>(t.id));
    w.Key("active");
    w.Bool(t.active);
    w.Key("stations");
    StationList(w, t.stations);
    w.Key("first");
    Iso(w, t.tFirst);
    w.Key("last");
    Iso(w, t.tLast);
    w.EndObject();
    w.EndObject();
  }
  for (const TStationView &s : stations) {
    // Only placed stations have a place; the others are left out of the map.
    if (!s.placed) {
      continue;
    }
    w.StartObject();
    w.Key("type");
    w.String("Feature");
    w.Key("geometry");
    w.StartObject();
    w.Key("type");
    w.String("Point");
    w.Key("coordinates");
    // Station positions always include the third value.
    Position(w, frame, s.place, true);
    w.EndObject();
    w.Key("properties");
    w.StartObject();
    w.Key("kind");
    w.String("station");
    w.Key("id");
    Str(w, s.id);
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return Text(buffer);
}

std::string StationsJson(const std::vector<TStationView> &stations, const TFrameView &view, double nowUnixS,
                         std::optional<bool> mqttConnected) {
  rapidjson::StringBuffer buffer;
  TJsonWriter w(buffer);
  const TSiteFrame &frame = *view.frame;
  w.StartObject();
  w.Key("t");
  Iso(w, nowUnixS);
  FrameMembers(w, view);
  if (mqttConnected) {
    w.Key("mqtt");
    w.String(*mqttConnected ? "connected" : "away");
  }
  w.Key("stations");
  w.StartArray();
  for (const TStationView &s : stations) {
    w.StartObject();
    w.Key("id");
    Str(w, s.id);
    w.Key("site");
    // siteJson is spliced in as a raw object; empty means no site was received, and null is
    // written.
    if (s.siteJson.empty()) {
      w.Null();
    } else {
      w.RawValue(s.siteJson.data(), s.siteJson.size(), rapidjson::kObjectType);
    }
    w.Key("placed");
    w.Bool(s.placed);
    if (s.placed) {
      // Placed stations get east, north and up, and lat/lon in a geographic frame, but no "height"
      // member.
      Place(w, frame, s.place, true, false);
    }
    w.Key("problem");
    if (s.problem.empty()) {
      w.Null();
    } else {
      Str(w, s.problem);
    }
    w.Key("bearings_received");
    w.Uint64(s.bearingsReceived);
    w.Key("bearings_used");
    w.Uint64(s.bearingsUsed);
    w.Key("last_bearing");
    if (s.haveBearing) {
      const TBearingMessage &b = s.last;
      w.StartObject();
      w.Key("t");
      Iso(w, b.tUnixS);
      w.Key("bearing");
      Num(w, b.bearingDeg, kAngleDecimals);
      w.Key("azimuth");
      Num(w, b.azimuthDeg, kAngleDecimals);
      w.Key("elevation");
      Num(w, b.elevationDeg, kAngleDecimals);
      w.Key("spread");
      Num(w, b.spreadDeg, kAngleDecimals);
      w.Key("alert");
      w.Int(b.alert);
      w.EndObject();
    } else {
      w.Null();
    }
    w.Key("age_s");
    // Three decimals: with now 100.5 and a bearing at 98.25 the age is 2.25. Without a bearing it
    // is null.
    Num(w, s.haveBearing ? nowUnixS - s.last.tUnixS : NAN, 3);
    w.Key("alert");
    if (s.haveBearing) {
      w.Int(s.last.alert);
    } else {
      w.Null();
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return Text(buffer);
}

std::string MetricsText(const TServiceCounters &c) {
  std::string out;
  // Reserved up front so that appending the metric lines rarely reallocates.
  out.reserve(4096);
  Metric(out, "ormelin_fusion_stations", "gauge", "Stations whose bearings go to the fusion (placed in the frame).",
         c.stationsPlaced);
  Metric(out, "ormelin_fusion_stations_known", "gauge", "Stations heard from over MQTT.", c.stationsKnown);
  Metric(out, "ormelin_fusion_bearings_received_total", "counter", "Bearing messages received.", c.bearingsReceived);
  Metric(out, "ormelin_fusion_bearings_used_total", "counter", "Bearings handed to the fusion.", c.bearingsUsed);
  // The labelled family is written by hand: Metric writes one unlabelled sample, so HELP and TYPE
  // appear once here, followed by one line per reason.
  out += "# HELP ormelin_fusion_bearings_ignored_total Bearings not used, by reason.\n"
         "# TYPE ormelin_fusion_bearings_ignored_total counter\n";
  const std::pair<const char *, std::uint64_t> ignored[] = {
      {"malformed", c.ignoredMalformed},    {"no_heading", c.ignoredNoHeading},  {"no_site", c.ignoredNoSite},
      {"other_frame", c.ignoredOtherFrame}, {"low_alert", c.ignoredLowAlert},    {"clock", c.ignoredClock},
      {"refused", c.ignoredRefused},        {"repeated_time", c.ignoredRepeated}};
  for (const auto &[reason, count] : ignored) {
    out += "ormelin_fusion_bearings_ignored_total{reason=\"";
    out += reason;
    out += "\"} ";
    out += std::to_string(count);
    out += '\n';
  }
  Metric(out, "ormelin_fusion_bearings_dropped_total", "counter",
         "Bearings dropped because the fusion thread's queue was full.", c.bearingsDropped);
  Metric(out, "ormelin_fusion_fixes_total", "counter", "Position fixes computed.", c.fixes);
  Metric(out, "ormelin_fusion_tracks_active", "gauge", "Tracks being followed now.", c.tracksActive);
  Metric(out, "ormelin_fusion_ground_tracks_active", "gauge",
         "Tracks being followed now that are machines on the ground, not drones.", c.groundTracksActive);
  Metric(out, "ormelin_fusion_drone_alarm", "gauge", "1 while a track in the air is followed.",
         c.tracksActive > c.groundTracksActive ? 1 : 0);
  Metric(out, "ormelin_fusion_tracks_started_total", "counter", "Tracks started.", c.tracksStarted);
  Metric(out, "ormelin_fusion_tracks_ended_total", "counter", "Tracks ended.", c.tracksEnded);
  Metric(out, "ormelin_fusion_track_messages_total", "counter", "Track messages handed to the MQTT broker.",
         c.trackMessages);
  Metric(out, "ormelin_fusion_track_messages_dropped_total", "counter",
         "Track messages not sent because the MQTT broker was away.", c.trackMessagesDropped);
  Metric(out, "ormelin_fusion_mqtt_connected", "gauge", "1 while the MQTT broker is connected.",
         c.mqttConnected ? 1U : 0U);
  Metric(out, "ormelin_fusion_mqtt_reconnects_total", "counter", "Connections to the MQTT broker after the first.",
         c.mqttReconnects);
  return out;
}

} // namespace fusion_service
