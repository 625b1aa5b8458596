#pragma once
// What a single hub tells counter-drone systems, so that a site with one array shows on TAK and reaches a SAPIENT
// fusion node too: the station as a sensor marker with its heading (sent again every markerIntervalS), its bearing
// as a line while it detects (at most once a second), and each detection event as SAPIENT DetectionReports with
// the direction (azimuth, elevation when reported, errors from the spread), from its opening to its end (with the
// clip's URL). Builds the c2 records and hands them on through callbacks (main's senders), so that it is tested
// without sockets. Owned by main; called on the hub's station thread only.

#include "tools/c2/cot_event.h"
#include "tools/c2/sapient_messages.h"
#include "tools/geo/site.h"
#include "tools/hub/bearing.h"
#include "tools/hub/detection_event.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace hub {

struct THubC2Config {
  std::string id;                   // the station's id: uids and names
  geo::TSite site;                  // where the array stands; CoT needs latitude/longitude
  std::optional<double> groundHaeM; // the ground under the site above the WGS 84 ellipsoid; none: hae unknown
  bool cot = false;
  bool sapient = false;
  std::string sapientNodeId; // the node's UUID, for object ids
  std::string eventUrlBase;  // "http://HOST:PORT/api/events/": the event's clip is ID/clip there; empty: none
  double markerIntervalS = 30.0;
  double lineIntervalS = 1.0;
  double reportIntervalS = 1.0; // SAPIENT reports of an open event at most this often
  double lineLengthM = 1000.0;
};

// The SAPIENT node description of a hub at `site`: an acoustic node reporting directions, with its place and
// heading when the site gives them.
c2::TNodeInfo HubNodeInfo(const std::string &id, const geo::TSite &site, std::optional<double> groundHaeM,
                          std::chrono::milliseconds statusInterval);

class THubC2 {
public:
  // `sendCot`: one CoT document for every destination; `reportSapient`: one detection for the node; either may be
  // empty when off.
  THubC2(THubC2Config config, std::function<void(const std::string &)> sendCot,
         std::function<void(c2::TDetection)> reportSapient);

  // Each bearing the hub makes; `event`: the open detection event, null when none is open.
  void OnBearing(const TBearing &bearing, const TDetectionEvent *event);
  // A detection event opened or closed.
  void OnEvent(const TDetectionEvent &event, bool open);
  // Once a second (the station thread's clock tick): the marker when due.
  void EverySecond(serve::SysClock::time_point now);

private:
  bool CotPlaced() const { return config_.cot && config_.site.geographic; }
  void SendCot(const c2::TCotEvent &event);
  c2::TDetection Detection(const TDetectionEvent &event, const TBearing &bearing) const;

  THubC2Config config_;
  std::function<void(const std::string &)> sendCot_;
  std::function<void(c2::TDetection)> reportSapient_;
  std::optional<serve::SysClock::time_point> markerSent_;
  std::optional<serve::SysClock::time_point> lineSent_;
  std::optional<serve::SysClock::time_point> reportSent_;
  std::optional<TBearing> lastBearing_; // the latest bearing of the open event
};

} // namespace hub
