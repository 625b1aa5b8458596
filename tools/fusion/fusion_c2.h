#pragma once
// What the fusion service tells counter-drone systems: each track as a Cursor on Target event for TAK (at most once
// a second per track, and a final event with stale = now when it ends), each placed station as a sensor marker
// (and, when asked, its current bearing as a line), and each track as a SAPIENT detection with its location and
// velocity. Turns the engine's tracks and the desk's stations into the c2 records and hands them to the senders
// through callbacks, so that it is tested without sockets. Owned by main; called by the fusion thread only (through
// the desk's Tick).

#include "tools/c2/cot_event.h"
#include "tools/c2/sapient_messages.h"
#include "tools/fusion/fusion_engine.h"
#include "tools/fusion/site_frame.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fusion_service {

struct TC2Config {
  bool cot = false;         // CoT events are made
  bool cotBearings = false; // each station's current bearing as a range-and-bearing line
  std::string cotAirType = "a-u-A-M-H-Q";
  std::string cotGroundType = "a-u-G-E-V";
  std::optional<double> groundHaeM; // the ground plane above the WGS 84 ellipsoid; none: hae unknown
  bool sapient = false;             // SAPIENT detections are made
  std::string sapientNodeId;        // the node's UUID: object ids are made from it
  double trackIntervalS = 1.0;      // at most one event per track this often
  double markerIntervalS = 30.0;    // stations' markers sent again this often (clients drop stale ones)
  double bearingIntervalS = 1.0;    // a station's bearing line at most this often
  double bearingFreshS = 3.0;       // a bearing older than this draws no line
  double bearingLineM = 1000.0;     // how long a bearing line is drawn
};

// One station as the outlets need it, copied out by the desk.
struct TC2Station {
  std::string id;
  bool geographic = false; // lat/lon known
  double latDeg = 0.0;
  double lonDeg = 0.0;
  double heightM = 0.0;                                         // above the ground plane
  double headingDeg = std::numeric_limits<double>::quiet_NaN(); // NaN: unknown
  bool haveBearing = false;
  double bearingUnixS = 0.0;
  double bearingDeg = std::numeric_limits<double>::quiet_NaN(); // geographic
  double elevationDeg = std::numeric_limits<double>::quiet_NaN();
  int alert = 0;
};

// Unix seconds as the c2 records' clock.
c2::SysClock::time_point UnixTime(double unixS);

// The CoT event of one track: type by kind, ce and le from the 95 % ellipse and height, hae from the ground's
// ellipsoid height when known. False when the frame cannot place it on the Earth (a local frame).
bool TrackCotEvent(const fusion::TTrack &track, const TSiteFrame &frame, const TC2Config &config, double nowUnixS,
                   c2::TCotEvent &event);

// The SAPIENT detection of one track: location (1-sigma errors from the 95 % ellipse), velocity, "UAV" in the air
// and a land vehicle on the ground, state lost once ended. False for a local frame.
bool TrackDetection(const fusion::TTrack &track, const TSiteFrame &frame, const TC2Config &config,
                    c2::TDetection &detection);

class TFusionC2 {
public:
  // `sendCot`: one CoT document for every destination; `reportSapient`: one detection for the SAPIENT node;
  // `report`: one line for the operator. Each may be empty when its output is off.
  TFusionC2(TC2Config config, std::function<void(const std::string &)> sendCot,
            std::function<void(c2::TDetection)> reportSapient, std::function<void(const std::string &)> report);

  // The tracks that changed in a tick (ids), with the engine's list after it.
  void OnTracks(const std::vector<fusion::TTrack> &tracks, const std::vector<std::uint64_t> &changed,
                const TSiteFrame &frame, double nowUnixS);
  // The stations at each tick: markers when due, bearing lines while they hear something.
  void OnStations(const std::vector<TC2Station> &stations, double nowUnixS);

  std::uint64_t CotEvents() const { return cotEvents_; }
  std::uint64_t Detections() const { return detections_; }

private:
  TC2Config config_;
  std::function<void(const std::string &)> sendCot_;
  std::function<void(c2::TDetection)> reportSapient_;
  std::function<void(const std::string &)> report_;
  std::map<std::uint64_t, double> trackSentS_; // track id -> when its latest event went out
  std::map<std::string, double> markerSentS_;  // station id -> when its marker went out
  std::map<std::string, double> lineSentS_;    // station id -> when its bearing line went out
  bool localTold_ = false;
  std::uint64_t cotEvents_ = 0;
  std::uint64_t detections_ = 0;
};

} // namespace fusion_service
