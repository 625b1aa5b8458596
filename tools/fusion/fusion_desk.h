#pragma once
// What the fusion thread does with what the stations send: places their sites in one frame, hands their bearings
// to the fusion engine, advances it, makes the track messages, and keeps the texts the web server hands out. No
// threads, sockets or clocks of its own: the caller passes the time in (Unix seconds), so tests drive it on a
// made-up timeline. Owned and called by one thread (TFusionService's fusion thread, or a test's); the texts it
// publishes go to a TFusionSnapshots that the HTTP threads read.

#include "tools/fusion/bearing_message.h"
#include "tools/fusion/fusion_c2.h"
#include "tools/fusion/fusion_engine.h"
#include "tools/fusion/fusion_texts.h"
#include "tools/fusion/site_frame.h"
#include "tools/geo/site.h"

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fusion_service {

// The fusion thread's latest texts and counts, read by the HTTP threads. Texts are shared immutable strings, so a
// reader holds the lock only to take a reference.
class TFusionSnapshots {
public:
  TFusionSnapshots();
  void SetTracks(std::string tracksJson, std::string geoJson);
  void SetStations(std::vector<TStationView> stations, const TSiteFrame &frame,
                   std::optional<std::array<double, 4>> mapImageM);
  void SetCounters(const TServiceCounters &counters);

  std::shared_ptr<const std::string> TracksJson() const;
  std::shared_ptr<const std::string> GeoJson() const;
  // Written at the call, so that the bearings' ages are those of now.
  std::string StationsJson(double nowUnixS, std::optional<bool> mqttConnected = std::nullopt) const;
  TServiceCounters Counters() const;

private:
  mutable std::mutex mutex_;
  std::shared_ptr<const std::string> tracks_;
  std::shared_ptr<const std::string> geo_;
  std::vector<TStationView> stations_;
  TSiteFrame frame_;
  std::optional<std::array<double, 4>> mapImageM_;
  TServiceCounters counters_;
};

struct TDeskConfig {
  fusion::TFusionConfig engine;
  std::optional<geo::TGeodetic> origin;           // --origin
  std::optional<std::array<double, 4>> mapExtent; // --map-extent W,S,E,N as given
  // A bearing whose time lies further than this from the service's clock cannot be fused with the others (the
  // station's clock is off): it is counted and named once.
  double maxClockOffsetS = 10.0;
  // The TAK and SAPIENT outlets, main's (outliving the desk); null: none. Called on the desk's thread.
  TFusionC2 *outlets = nullptr;
};

class TFusionDesk {
public:
  // `report`: one line for the operator, once per change (a frame chosen, a station refused, a station's
  // problem); called on the desk's thread.
  TFusionDesk(TDeskConfig config, std::function<void(const std::string &)> report);

  // Stations are numbered by the caller (0, 1, ... in the order first heard); AddStation comes first.
  void AddStation(std::uint32_t station, const std::string &id);
  void SetSite(std::uint32_t station, const geo::TSite &site);
  void SiteGone(std::uint32_t station);                            // its retained site message was cleared
  void SiteRefused(std::uint32_t station, const std::string &why); // a site message that is not a site
  void AddBearing(std::uint32_t station, const TBearingMessage &message, double nowUnixS);

  // Advances the engine to `now`; the messages for ormelin/ID/track of the tracks that changed are appended to
  // `messages`.
  void Tick(double nowUnixS, std::vector<std::string> &messages);

  // True when the engine has not been advanced for a while (the fusion thread was idle): it takes bearings only up
  // to a little beyond its latest time, so it is advanced to now before new bearings go in.
  bool Stale(double nowUnixS) const;

  // True while ticking has something to do: a track is active, or a bearing was taken that the engine may not
  // have fused yet.
  bool Busy(double nowUnixS) const;

  // Hands the texts and counts to `snapshots` when something changed since the last call.
  void Publish(TFusionSnapshots &snapshots, double nowUnixS);

  const fusion::TFusionEngine &Engine() const { return engine_; }
  const TSiteFrame &Frame() const { return frame_; }
  TServiceCounters Counters() const;

private:
  struct TStation {
    TStationView view;
    std::optional<geo::TSite> site;
    std::string reported; // the latest problem line told to the operator
    // Sound time of the latest bearing the engine took, Unix seconds; -infinity before the first.
    double lastSoundS = -std::numeric_limits<double>::infinity();
  };
  TStation *Find(std::uint32_t station);
  void Place(TStation &s);
  void Unplace(TStation &s);
  void SetProblem(TStation &s, std::string problem);
  void UpdateMapImage();

  TDeskConfig config_;
  std::function<void(const std::string &)> report_;
  fusion::TFusionEngine engine_;
  TSiteFrame frame_;
  std::optional<std::array<double, 4>> mapImageM_;
  bool mapImageTold_ = false;
  std::vector<TStation> stations_; // by the caller's station number
  TPointTextCache pointTexts_;
  TServiceCounters counters_;   // the desk's part
  double pendingUntilS_ = -1.0; // Busy while now is before this, for bearings taken
  double lastTickS_ = -1.0;     // time of the latest Tick; negative before the first
  bool tracksDirty_ = true;
  bool stationsDirty_ = true;
  bool geoDirty_ = true;
  std::size_t listedTracks_ = 0;
  std::vector<TC2Station> c2Stations_; // the outlets' view of the stations, rebuilt each tick
};

} // namespace fusion_service
