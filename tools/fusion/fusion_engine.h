#pragma once
// The fusion engine: stations at known places report bearings of what they hear; the engine turns them into
// position fixes and tracks. Pure: no sockets, threads or clocks; the caller passes the time in. Not thread-safe:
// one thread (the fusion service's loop) owns an engine and makes every call.
//
// Times: seconds on one clock for bearings and `now` (Unix time in the service). A bearing's tSound is when the
// sound reached the station; it left the drone range / speedOfSound earlier. Fixes are made on a grid of emission
// times t = k * fixIntervalS: for each station the bearing at its hearing time t + range / c is taken (with the
// travel-time correction on; else the bearing at t itself), iterating position and hearing times.
//
// A fix for emission time t is made by Advance(now) as soon as every station heard from within the last maxLagS
// has reported up to its hearing times for t (from where the tracks are expected and where new bearings cross),
// at the latest once now >= t + maxLagS. A silent station is not waited for.
//
// Tracks: stations are given to the track whose prediction their bearing fits best (confirmed tracks first); two
// or more make a triangulated position update, one a bearing-only update. Stations left over whose bearings
// meet make a tentative track, listed (Started) after confirmFixes positions. A track ends (Ended) after
// trackEndS without an update from two or more stations; ids are never reused.

#include "tools/fusion/bearing_history.h"
#include "tools/fusion/small_matrix.h"
#include "tools/fusion/track_filter.h"
#include "tools/fusion/triangulate.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <vector>

namespace fusion {

struct TBearing {
  double tSound = 0.0;     // s, when the sound reached the station
  double bearingDeg = 0.0; // geographic, degrees from north clockwise (any finite value; wrapped into [0, 360))
  double elevationDeg = std::numeric_limits<double>::quiet_NaN(); // above horizontal, [-90, 90]; NaN: none
  double spreadDeg = 1.0; // station's 1-sigma scatter of the bearing, degrees, [0, 180)
  int alert = 0;          // station's alert level; below TFusionConfig::minAlert the bearing is not used
};

struct TFusionConfig {
  double speedOfSound = 343.0;  // m/s
  bool travelTime = true;       // false: every station's bearing is taken at the emission time itself
  double fixIntervalS = 0.25;   // one fix per this much emission time
  double maxLagS = 3.0;         // a fix for emission time t is made at the latest when now >= t + maxLagS
  double maxRangeM = 2000.0;    // intersections farther from a station are not a drone it heard
  double minSpreadDeg = 0.2;    // floor of a station's spread
  int minAlert = 1;             // bearings with a lower alert are ignored
  double trackEndS = 10.0;      // a track without an update from two or more stations for this long ends
  double keepEndedS = 600.0;    // ended tracks stay listed this long
  double accelSigma = 3.0;      // Kalman process noise, m/s^2
  std::size_t maxPoints = 7200; // history points kept per track

  double historyS = 30.0;          // bearings kept per station, s
  std::size_t maxSamples = 1024;   // and at most this many
  double holdS = 0.3;              // a station's bearing is held at most this long beyond its samples
  double gapS = 0.6;               // samples farther apart than this are not interpolated across
  double strayJumpDeg = 10.0;      // nor samples whose bearings differ more (or by 4 x their spreads)
  double minCrossingDeg = 3.0;     // rays closer than this to parallel give no position
  double gateSigma = 4.0;          // a bearing within this many sigma of a track's prediction is its
  std::size_t confirmFixes = 4;    // a new track is listed after this many position fixes, none missed twice
  double initialSpeedSigma = 15.0; // m/s per axis, velocity uncertainty of a new track
  double maxAheadS = 10.0;         // bearings this far ahead of the latest Advance time are refused
  std::size_t maxStations = 64;
  std::size_t maxActiveTracks = 32; // no new track beyond this many active ones
  std::size_t maxTracks = 256;      // listed tracks, active and ended; the oldest ended go first

  // Air or ground, from the filtered height above the ground plane (the stations' "up" is metres above it): a new
  // track is on the ground below groundHeightM; an airborne one lands below groundHeightM - groundHysteresisM / 2
  // and a ground one takes off above groundHeightM + groundHysteresisM / 2, so that a height wavering around the
  // threshold does not flip the kind on every fix. A track without a height (no station reports elevations)
  // stays in the air: what cannot be told apart from a drone is not hidden. Nor does a height from fewer than two
  // stations, or whose 95 % half-width exceeds groundHeightM, change the kind (see GroundKind).
  double groundHeightM = 12.0;
  double groundHysteresisM = 6.0;
};

// One line naming the first unusable setting; empty when all are usable.
std::string CheckConfig(const TFusionConfig &config);

// The kind of a track after an update: true for the ground. `first`: the track's first update (no kind yet);
// `wasGround`: its kind before; `heightM`: its filtered height above the ground plane. Only a `measured` height
// decides: one fixed by two or more stations whose 95 % half-width is within the threshold. A track updated from a
// single station's bearing coasts, its height drifting with its climb rate, and a height known only to tens of
// metres cannot tell a drone at 30 m from a machine; then the kind stays as it was (and a new track is taken for a
// drone), so that a drone whose track dives while one station follows it is not grounded by the drift.
bool GroundKind(bool first, bool wasGround, bool measured, double heightM, double thresholdM, double hysteresisM);

struct TTrackPoint {
  double t = 0.0; // emission time, s
  TVec3 pos{};    // filtered position, m
  bool hasUp = false;
  bool ground = false; // the track's kind after this update
};

struct TTrack {
  std::uint64_t id = 0;
  bool active = false;
  double tFirst = 0.0, tLast = 0.0; // emission times of the first and latest update
  TVec3 pos{}, vel{};               // filtered state at tLast, m and m/s
  bool hasUp = false;               // height measured (pos[2], vel[2] meaningless when false)
  double ellipseMajorM = 0.0, ellipseMinorM = 0.0, ellipseAzimuthDeg = 0.0; // 95 % horizontal ellipse
  double upSigma95M = std::numeric_limits<double>::quiet_NaN();             // NaN without height
  bool ground = false;               // a machine on the ground, not a drone (see TFusionConfig::groundHeightM)
  std::vector<std::string> stations; // stations of the latest update, by id
  std::deque<TTrackPoint> points;    // filtered positions after each update, oldest first
};

struct TTrackChange {
  std::uint64_t id = 0;
  enum EKind { Started, Updated, Ended } kind = Updated;
};

// Counters for /metrics, since construction.
struct TFusionCounters {
  std::uint64_t fixes = 0;            // emission times processed
  std::uint64_t positionUpdates = 0;  // track updates from a triangulated position
  std::uint64_t bearingUpdates = 0;   // track updates from a single station's bearing
  std::uint64_t bearingsReceived = 0; // AddBearing calls
  std::uint64_t bearingsUsed = 0;     // kept for fixes
  std::uint64_t bearingsIgnored = 0;  // alert below minAlert
  std::uint64_t bearingsRefused = 0;  // unknown station, unusable value, out of time order
  std::uint64_t tracksStarted = 0;    // confirmed
  std::uint64_t tracksEnded = 0;
  std::uint64_t tentativeDropped = 0; // crossings that did not go on to make a track
};

class TFusionEngine {
public:
  // An unusable config (see CheckConfig) is replaced by the defaults; ConfigProblem() says why.
  explicit TFusionEngine(TFusionConfig config = {});

  // New or moved station (a move drops its bearings). False, with LastRefusal(), for an empty id, a place
  // that is not finite, or one station more than maxStations.
  bool SetStation(const std::string &id, const TVec3 &place);
  // False when unknown. Tracks keep the id in their station lists.
  bool RemoveStation(const std::string &id);

  // False, with LastRefusal(), for an unknown station or an unusable value (not finite, elevation outside
  // [-90, 90], spread outside [0, 180), a time not after the station's previous bearing or more than maxAheadS
  // after the latest Advance time). A bearing below minAlert is not used but counts as the station having
  // reported up to its time: true.
  bool AddBearing(const std::string &station, const TBearing &b);

  // Makes every fix that is due at `now`; the track changes they made, in order.
  std::vector<TTrackChange> Advance(double now);

  // Active tracks first, then ended ones; by id (ascending) within each.
  const std::vector<TTrack> &Tracks() const { return tracks_; }
  const TFusionCounters &Counters() const { return counters_; }
  const TFusionConfig &Config() const { return config_; }
  const std::string &ConfigProblem() const { return configProblem_; }
  // One line: why the latest refused call was refused.
  const std::string &LastRefusal() const { return lastRefusal_; }
  std::size_t StationCount() const { return stations_.size(); }
  // Emission time of the next fix; NaN before the first Advance.
  double NextFixTime() const;

private:
  struct TStation {
    std::string id;
    TVec3 place{};
    TBearingHistory history;
    double heardUntil = -std::numeric_limits<double>::infinity(); // newest tSound received, used or not
  };
  // Engine-side state of tracks_[i], kept at the same index.
  struct TTrackWork {
    TTrackFilter filter;
    double tLastMulti = 0.0;   // emission time of the latest update from two or more stations
    std::size_t positions = 0; // position updates from bearings inside the stations' data (the start included)
  };
  // A track not yet confirmed: hidden from Tracks(), without id, until confirmFixes positions (none missed twice
  // in a row).
  struct TTentative {
    TTrack track;
    TTrackWork work;
  };
  // A station's bearing at its hearing time for the fix being planned.
  struct TObservation {
    std::size_t station = 0;
    TBearingSample sample;
  };
  // What one fix does to one track (track == kNewTrack: starts one).
  struct TUpdate {
    std::size_t track = 0;
    bool position = false;
    TTriangulation fix;                     // when position
    std::vector<TObservation> observations; // stations taken; the bearings applied one by one when !position
  };
  struct TGroup {
    std::vector<TObservation> observations;
    TTriangulation fix;
  };
  struct TPlan {
    bool complete = false;
    std::vector<TUpdate> updates;
  };

  static constexpr std::size_t kNewTrack = static_cast<std::size_t>(-1);

  // Confirmed tracks and tentative ones in one index space: tracks_ first, then tentative_.
  std::size_t TrackCount() const { return tracks_.size() + tentative_.size(); }
  bool IsTentative(std::size_t i) const { return i >= tracks_.size(); }
  TTrack &TrackAt(std::size_t i) { return IsTentative(i) ? tentative_[i - tracks_.size()].track : tracks_[i]; }
  const TTrack &TrackAt(std::size_t i) const {
    return IsTentative(i) ? tentative_[i - tracks_.size()].track : tracks_[i];
  }
  TTrackWork &WorkAt(std::size_t i) { return IsTentative(i) ? tentative_[i - tracks_.size()].work : work_[i]; }
  const TTrackWork &WorkAt(std::size_t i) const {
    return IsTentative(i) ? tentative_[i - tracks_.size()].work : work_[i];
  }
  std::size_t FindStation(const std::string &id) const; // index or stations_.size()
  double HearingTime(double t, const TVec3 &pos, const TStation &s) const;
  TRay RayOf(const TObservation &o) const;
  // Travel-time iteration from `guess`, then dropping the worst-fitting station while three or more do not
  // agree. True when `fix` is a position whose rays agree; `observations` comes back as its stations.
  bool Locate(double t, TVec3 guess, std::vector<TObservation> &observations, TTriangulation &fix) const;
  // Groups of free stations whose bearings of emission t meet at one point, largest first, each with its
  // position. `freeStations` carry their seed bearings (see Plan); every seed crossing goes to `expected`.
  std::vector<TGroup> FindGroups(double t, std::vector<TObservation> freeStations, std::vector<TVec3> &expected) const;
  TPlan Plan(double t, double now) const;
  void Apply(double t, const TPlan &plan, std::vector<TTrackChange> &changes);
  void Publish(std::size_t i, double t, const std::vector<TObservation> &observations);
  // Whether a position update counts towards confirming a tentative track.
  static bool Confirming(const TUpdate &u);
  void ConfirmOrDrop(double t, std::vector<TTrackChange> &changes);
  void EndAndPrune(double t, std::vector<TTrackChange> &changes);
  void SortTracks();
  bool Refuse(std::string why);

  TFusionConfig config_;
  TTriangulateOptions triangulateOptions_;
  std::string configProblem_;
  std::string lastRefusal_;
  std::vector<TStation> stations_; // sorted by id: every pass over stations is in the same order
  std::vector<TTrack> tracks_;
  std::vector<TTrackWork> work_;
  std::vector<TTentative> tentative_;
  std::uint64_t nextId_ = 1;
  double latestNow_ = -std::numeric_limits<double>::infinity(); // latest Advance time
  bool gridSet_ = false;
  std::int64_t nextFix_ = 0; // next fix at emission time nextFix_ * fixIntervalS
  TFusionCounters counters_;
};

} // namespace fusion
