#pragma once
// The fusion service's web server (cpp-httplib): the map page, /api/tracks, /api/stations, /api/map,
// /tracks.geojson, /metrics and /map-image, read-only. Access as the hub's: with a token every request but the page's
// own scripts and styles needs it (Authorization: Bearer, or ?token= on these GETs); other methods than GET and HEAD
// get 405, unknown paths 404. Owns the server and the thread that accepts on it; requests run on the server's worker
// threads, which read the fusion thread's snapshots. Start and Stop: the main thread.

#include "tools/fusion/fusion_desk.h"
#include "tools/fusion/fusion_texts.h"
#include "tools/serve/web_files.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace fusion_service {

struct TFusionHttpConfig {
  std::string host = "127.0.0.1";
  int port = 8090;   // 0: any free port (tests), see Port()
  std::string token; // empty: no token asked
  std::map<std::string, serve::TStaticFile> files;
  serve::TStaticFile mapImage; // empty body: no /map-image
  // XYZ tiles the page draws under the map (--tiles, --tiles-attribution): the URL template with {z}, {x}, {y}
  // (and optionally {s}) and the credit the tile server asks for. Empty: no tiles, and the page asks nothing of any
  // other server. A template that TileTemplateUsable refuses makes Start fail.
  std::string tilesUrl;
  std::string tilesAttribution;
  // The counts /metrics reports, gathered at the request (HTTP worker threads).
  std::function<TServiceCounters()> counters;
};

// The content type of a map image from its first bytes (PNG, JPEG, GIF, WebP) or, for SVG, its name; empty when
// it is none of these.
std::string ImageContentType(const std::string &name, const std::string &bytes);

// {"tiles":{"url":TEMPLATE,"attribution":TEXT}} or {"tiles":null}: what /api/map tells the page. Text that is not
// UTF-8 has its stray bytes replaced by '?'.
std::string MapJson(const std::string &tilesUrl, const std::string &tilesAttribution);

// The Content-Security-Policy source that lets the page load images from a tile template's server:
// "https://tile.example.org:8443" (scheme, host, port); a "{s}." subdomain becomes "*."; a host with any other
// placeholder, or anything unexpected, falls back to the scheme alone ("https:"). Empty for a template that is not
// http(s).
std::string TileImageSource(const std::string &tilesUrl);

class TFusionHttp {
public:
  TFusionHttp(TFusionHttpConfig config, const TFusionSnapshots &snapshots);
  ~TFusionHttp(); // Stop()
  TFusionHttp(const TFusionHttp &) = delete;
  TFusionHttp &operator=(const TFusionHttp &) = delete;

  // Binds and starts serving. False and one line ("cannot listen on 127.0.0.1:8090: ...", "tiles: ...") on
  // failure.
  bool Start(std::string &error);
  void Stop();
  int Port() const { return port_; }

private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
  std::thread thread_;
  int port_ = 0;
};

} // namespace fusion_service
