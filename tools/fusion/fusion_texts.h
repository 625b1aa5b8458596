#pragma once
// The texts the fusion service hands out: the MQTT track message, /api/tracks, /api/stations, /tracks.geojson and
// the Prometheus metrics. Pure functions of what they are given; called by the fusion thread (tracks, GeoJSON,
// MQTT) and by the HTTP worker threads (stations, metrics).
//
// Places are metres in the sites' frame (east, north, up; "up" null while a track has no height); with sites given
// as latitude/longitude every place also carries "lat", "lon" (degrees, 7 decimals) and, for a track, "height"
// (metres above the ground plane, null without height). Metres are written to 2 decimals, angles to 2, times as
// ISO 8601 UTC with milliseconds.

#include "tools/fusion/bearing_message.h"
#include "tools/fusion/fusion_engine.h"
#include "tools/fusion/site_frame.h"
#include "tools/geo/site.h"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fusion_service {

// "air" or "ground": what a track is taken for (a drone, or a machine on the ground that sounds like one).
const char *TrackKindName(const fusion::TTrack &track);
// Whether a track raises the drone alarm: an active track in the air. A ground track is listed and published but
// never alarms.
bool TrackAlarms(const fusion::TTrack &track);

// "2026-12-13T15:00:00.123Z" for Unix seconds.
std::string IsoFromUnix(double unixS);

// The frame and the picture under the map, as the texts describe them.
struct TFrameView {
  const TSiteFrame *frame = nullptr;
  // The map image's rectangle in the frame, metres: west, south, east, north; empty without one (or before the
  // frame is known).
  std::optional<std::array<double, 4>> mapImageM;
};

// One station as the API shows it; copied out by the fusion thread, written by the HTTP threads.
struct TStationView {
  std::string id;
  std::string siteJson;  // geo::SiteJson of the latest site; empty: none received
  bool placed = false;   // its bearings go to the engine
  fusion::TVec3 place{}; // in the frame, when placed
  double latDeg = 0.0;   // when placed in a geographic frame
  double lonDeg = 0.0;
  std::string problem; // why its bearings are not used; empty: none
  std::uint64_t bearingsReceived = 0;
  std::uint64_t bearingsUsed = 0;
  bool haveBearing = false; // `last` holds its latest bearing message
  TBearingMessage last;
};

// {"id":N,"state":"active"|"ended","t":ISO (tEmitUnixS),"east","north","up","lat","lon","height",
//  "velocity":{"east","north","up"},"speed_mps","course_deg","ellipse95":{"major_m","minor_m","azimuth_deg"},
//  "up95_m","stations":[...],"kind":"air"|"ground","alarm":bool}: the message on ormelin/ID/track.
std::string TrackMessageJson(const fusion::TTrack &track, const TSiteFrame &frame, double tEmitUnixS);

// The texts of track points already written, kept between rebuilds: a point never changes once the engine made
// it (it only drops the oldest beyond its limit), so each is formatted once, not on every rebuild of a long
// track's history. Owned by the thread that writes the texts (the fusion thread).
class TPointTextCache {
public:
  struct TPoint {
    double t = 0.0;
    std::string api;  // {"t":..,"east":..,"north":..,"up":..,"lat":..,"lon":..}
    std::string geo2; // [lon,lat] or [east,north]
    std::string geo3; // the same with the height, when the point has one
  };
  // The texts of `track`'s points, oldest first, brought up to date with its points.
  const std::deque<TPoint> &Points(const fusion::TTrack &track, const TSiteFrame &frame);
  // Forgets the tracks that are no longer listed.
  void Keep(const std::vector<fusion::TTrack> &tracks);

private:
  std::map<std::uint64_t, std::deque<TPoint>> tracks_;
};

// {"t":ISO,"frame":"geographic"|"local"|"unknown","origin":{"lat","lon"}|null,"map_image":{"west","south","east",
//  "north"}|null,"alarm":bool (an active air track),"tracks":[{"id","active","state","first","last",<the track
//  message's place, velocity, ellipse and stations>,"points":[{"t","east","north","up","lat","lon"}]}]}
// `cache`: the fusion thread's, so that each point is written once; null: all written afresh.
std::string TracksJson(const std::vector<fusion::TTrack> &tracks, const TFrameView &view, double nowUnixS,
                       TPointTextCache *cache = nullptr);

// A FeatureCollection: one LineString per track (properties kind "air" or "ground", id, active, stations, first, last;
// a track of one point repeats it) and one Point per placed station (kind "station", id). Coordinates are [lon, lat,
// height] with a geographic frame (height left out where unknown), else [east, north, up] metres of the local frame;
// the collection carries "frame" to say which.
std::string TracksGeoJson(const std::vector<fusion::TTrack> &tracks, const std::vector<TStationView> &stations,
                          const TFrameView &view, TPointTextCache *cache = nullptr);

// {"t":ISO,"frame":...,"origin":...,"mqtt":"connected"|"away" (when `mqttConnected` is
// given),"stations":[{"id","site":{...}|null,"placed","east","north","up","lat","lon",
//  "problem":null|"...","bearings_received","bearings_used","last_bearing":{"t","bearing","azimuth","elevation",
//  "spread","alert"}|null,"age_s":x|null,"alert":n|null}]}; age_s is nowUnixS minus the bearing's time.
std::string StationsJson(const std::vector<TStationView> &stations, const TFrameView &view, double nowUnixS,
                         std::optional<bool> mqttConnected = std::nullopt);

// Everything /metrics reports; gathered from the fusion thread's snapshot and the MQTT side's counters.
struct TServiceCounters {
  std::uint64_t stationsKnown = 0;  // ids heard from
  std::uint64_t stationsPlaced = 0; // in the engine
  std::uint64_t bearingsReceived = 0;
  std::uint64_t bearingsUsed = 0;
  std::uint64_t ignoredMalformed = 0;  // not a bearing message
  std::uint64_t ignoredNoHeading = 0;  // bearing null: the array's heading is unknown
  std::uint64_t ignoredNoSite = 0;     // the station has no usable site
  std::uint64_t ignoredOtherFrame = 0; // the station's site is of the other kind than the frame
  std::uint64_t ignoredLowAlert = 0;   // below --min-alert
  std::uint64_t ignoredClock = 0;      // its time lies too far from the service's clock
  std::uint64_t ignoredRefused = 0;    // the engine refused it (an unusable value)
  std::uint64_t ignoredRepeated = 0;   // stamped no later than the station's previous bearing
  std::uint64_t bearingsDropped = 0;   // the queue to the fusion thread was full
  std::uint64_t fixes = 0;
  std::uint64_t tracksActive = 0;
  std::uint64_t groundTracksActive = 0; // of tracksActive, on the ground
  std::uint64_t tracksStarted = 0;
  std::uint64_t tracksEnded = 0;
  std::uint64_t trackMessages = 0;        // handed to the broker
  std::uint64_t trackMessagesDropped = 0; // not sent: the broker was away
  bool mqttConnected = false;
  std::uint64_t mqttReconnects = 0;
};

// Prometheus text exposition format 0.0.4, names ormelin_fusion_...
std::string MetricsText(const TServiceCounters &c);

} // namespace fusion_service
