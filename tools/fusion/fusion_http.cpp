/*
 * Builds the fusion service's read-only web server: the page's static files, track and station
 * JSON, GeoJSON, Prometheus-style metrics, the tile settings and an optional map image. TImpl
 * holds the config, a reference to the snapshots and the httplib server. Routes runs once, in the
 * constructor, and fixes the Content-Security-Policy and the /api/map body. It also installs a
 * pre-routing handler that sets headers and checks the method and token ahead of every route.
 * Start listens on a background thread, and Stop stops the server and joins that thread.
 */
#include "tools/fusion/fusion_http.h"

#include "tools/fusion/service_options.h"
#include "tools/serve/http_listen.h"
#include "tools/serve/web_files.h"

#include <httplib.h>
#include <rapidjson/encodings.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cctype>
#include <chrono>
#include <cstring>

namespace fusion_service {
namespace {

using namespace std::chrono_literals;

// Size of the thread pool the server creates for handling requests (see new_task_queue in Routes).
constexpr std::size_t kWorkers = 8;
constexpr auto kWriteTimeout = 5s;
const char *const kJson = "application/json";

// Wall-clock seconds since the Unix epoch, with a fraction, the same clock the engine's bearings
// use.
double NowUnixS() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// The size test comes first, so compare never reaches past the end. `at` places the magic at an
// offset, as with "WEBP" at byte 8 of a RIFF header.
bool StartsWith(const std::string &bytes, const char *magic, std::size_t at = 0) {
  const std::size_t n = std::strlen(magic);
  return bytes.size() >= at + n && bytes.compare(at, n, magic) == 0;
}

// Each Validate call consumes one code point and fails on a bad sequence. The loop therefore walks
// the whole text; an empty string is valid.
bool ValidUtf8(const std::string &text) {
  rapidjson::MemoryStream in(text.data(), text.size());
  rapidjson::StringBuffer sink;
  while (in.Tell() < text.size()) {
    if (!rapidjson::UTF8<>::Validate(in, sink)) {
      return false;
    }
  }
  return true;
}

// The command line's bytes as JSON can carry them: a string that is not UTF-8 keeps its ASCII, the rest becomes
// '?', so the page still shows what it can.
std::string JsonSafe(const std::string &text) {
  if (ValidUtf8(text)) {
    return text;
  }
  // Only the non-ASCII bytes are replaced, so "caf" followed by a stray 0xE9 becomes "caf?".
  std::string out = text;
  for (char &c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      c = '?';
    }
  }
  return out;
}

} // namespace

// Writes {"tiles":null} without a tile URL, else {"tiles":{"url":...,"attribution":...}}. The
// attribution is dropped whenever the URL is empty, and lengths are passed so embedded NUL bytes
// stay in.
std::string MapJson(const std::string &tilesUrl, const std::string &tilesAttribution) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartObject();
  w.Key("tiles");
  if (tilesUrl.empty()) {
    w.Null();
  } else {
    const std::string url = JsonSafe(tilesUrl);
    const std::string attribution = JsonSafe(tilesAttribution);
    w.StartObject();
    w.Key("url");
    w.String(url.data(), static_cast<rapidjson::SizeType>(url.size()));
    w.Key("attribution");
    w.String(attribution.data(), static_cast<rapidjson::SizeType>(attribution.size()));
    w.EndObject();
  }
  w.EndObject();
  return {buffer.GetString(), buffer.GetSize()};
}

std::string TileImageSource(const std::string &tilesUrl) {
  std::string scheme;
  if (tilesUrl.rfind("https://", 0) == 0) {
    scheme = "https";
  } else if (tilesUrl.rfind("http://", 0) == 0) {
    scheme = "http";
  } else {
    return "";
  }
  const std::size_t start = scheme.size() + 3;
  const std::size_t end = tilesUrl.find_first_of("/?#", start);
  std::string host = tilesUrl.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (const std::size_t at = host.rfind('@'); at != std::string::npos) {
    host.erase(0, at + 1); // a policy source has no user part
  }
  if (host.rfind("{s}.", 0) == 0) {
    host.replace(0, 3, "*"); // a, b, c... of the same server: the policy's wildcard covers them
  }
  // A policy source takes letters, digits, dots, dashes and a port; an IPv6 literal, a placeholder left in the
  // host or anything else would not parse and must not break the header either.
  bool plain = !host.empty() && host.front() != '.' && host.front() != ':';
  for (std::size_t i = 0; plain && i < host.size(); ++i) {
    const char c = host[i];
    plain =
        std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == ':' || (c == '*' && i == 0);
  }
  // A host that fails the check falls back to the bare scheme, which still lets tiles load over
  // it.
  return plain ? scheme + "://" + host : scheme + ":";
}

// Identifies PNG, JPEG, GIF and WebP by their leading bytes whatever the name. SVG has no fixed
// signature, so it goes by a ".svg" suffix on a name longer than the suffix. Anything else gives
// "".
std::string ImageContentType(const std::string &name, const std::string &bytes) {
  if (StartsWith(bytes, "\x89PNG\r\n\x1a\n")) {
    return "image/png";
  }
  if (StartsWith(bytes, "\xff\xd8\xff")) {
    return "image/jpeg";
  }
  if (StartsWith(bytes, "GIF87a") || StartsWith(bytes, "GIF89a")) {
    return "image/gif";
  }
  if (StartsWith(bytes, "RIFF") && StartsWith(bytes, "WEBP", 8)) {
    return "image/webp";
  }
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".svg") == 0) {
    return "image/svg+xml";
  }
  return "";
}

struct TFusionHttp::TImpl {
  TImpl(TFusionHttpConfig c, const TFusionSnapshots &s) : config(std::move(c)), snapshots(s) {}
  TFusionHttpConfig config;
  const TFusionSnapshots &snapshots;
  httplib::Server server;
  bool tilesUsable = true; // false: a template Start refuses
  std::string policy;      // Content-Security-Policy, fixed at construction
  std::string mapJson;     // /api/map, fixed at construction
  void Routes();
};

void TFusionHttp::TImpl::Routes() {
  // An empty tile URL counts as usable: the page simply runs without tiles, and the policy stays
  // limited to 'self' and data:.
  tilesUsable = config.tilesUrl.empty() || TileTemplateUsable(config.tilesUrl);
  const bool tiles = !config.tilesUrl.empty() && tilesUsable;
  mapJson = MapJson(tiles ? config.tilesUrl : "", config.tilesAttribution);
  // Images from the tile server only when the operator named one: offline, the page loads nothing from elsewhere.
  policy = "default-src 'self'; img-src 'self' data:";
  if (tiles) {
    policy += ' ';
    policy += TileImageSource(config.tilesUrl);
  }
  policy += "; style-src 'self'; script-src 'self'; connect-src 'self'; frame-ancestors 'none'";
  // With no route accepting a body, 4096 bytes only caps whatever a client sends.
  server.set_payload_max_length(4096); // nothing here takes a body
  server.set_read_timeout(5, 0);
  server.set_write_timeout(kWriteTimeout);
  server.set_keep_alive_max_count(100);
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); }; // the server owns and deletes it
  // Runs ahead of every route. The security headers are therefore on 401 and 405 answers too, and
  // a non-GET method is refused before any token is checked.
  server.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Content-Security-Policy", policy);
    if (req.method != "GET" && req.method != "HEAD") {
      res.status = 405;
      res.set_header("Allow", "GET, HEAD");
      res.set_content("405 the fusion service is read-only\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    // The page's own scripts and styles hold no data, and a browser fetches them without the page's ?token=.
    const bool asset = req.path != "/" && config.files.count(req.path) != 0;
    if (!asset &&
        !serve::TokenMatches(config.token, req.get_header_value("Authorization"), req.get_param_value("token"))) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Bearer");
      res.set_content("401 a token is required: Authorization: Bearer TOKEN, or ?token=TOKEN\n",
                      "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  for (const auto &[path, file] : config.files) {
    // The map is held in the config member, and the server member is declared after it, so the
    // server and its handlers are destroyed first.
    const serve::TStaticFile *f = &file; // config outlives the server
    server.Get(path, [f](const httplib::Request &, httplib::Response &res) {
      res.set_header("Cache-Control", "no-cache");
      res.set_content(f->body, f->contentType.c_str());
    });
  }
  server.Get("/api/tracks", [this](const httplib::Request &, httplib::Response &res) {
    // Holding the shared pointer keeps this text alive for the handler even if the snapshots swap
    // in a newer one meanwhile.
    const std::shared_ptr<const std::string> text = snapshots.TracksJson();
    res.set_header("Cache-Control", "no-store");
    res.set_content(*text, kJson);
  });
  server.Get("/tracks.geojson", [this](const httplib::Request &, httplib::Response &res) {
    const std::shared_ptr<const std::string> text = snapshots.GeoJson();
    res.set_header("Cache-Control", "no-store");
    res.set_content(*text, "application/geo+json");
  });
  server.Get("/api/stations", [this](const httplib::Request &, httplib::Response &res) {
    res.set_header("Cache-Control", "no-store");
    // Without a counters callback the MQTT state is unknown, and nullopt is passed rather than a
    // guess.
    const std::optional<bool> mqtt =
        config.counters ? std::optional<bool>(config.counters().mqttConnected) : std::nullopt;
    res.set_content(snapshots.StationsJson(NowUnixS(), mqtt), kJson);
  });
  server.Get("/api/map", [this](const httplib::Request &, httplib::Response &res) {
    res.set_header("Cache-Control", "no-cache");
    res.set_content(mapJson, kJson);
  });
  server.Get("/metrics", [this](const httplib::Request &, httplib::Response &res) {
    // The callback's counters are preferred when one is set; otherwise the snapshots' own counters
    // are used.
    res.set_content(MetricsText(config.counters ? config.counters() : snapshots.Counters()),
                    "text/plain; version=0.0.4; charset=utf-8");
  });
  // The route exists only with an image body; without one, /map-image falls to the 404 error
  // handler.
  if (!config.mapImage.body.empty()) {
    server.Get("/map-image", [this](const httplib::Request &, httplib::Response &res) {
      res.set_header("Cache-Control", "no-cache");
      res.set_content(config.mapImage.body, config.mapImage.contentType.c_str());
    });
  }
  // Only empty bodies are filled, so the 401 and 405 texts set in the pre-routing handler are
  // kept.
  server.set_error_handler([](const httplib::Request &, httplib::Response &res) {
    if (res.body.empty()) {
      res.set_content(std::to_string(res.status) + (res.status == 404 ? " no such page\n" : "\n"),
                      "text/plain; charset=utf-8");
    }
  });
}

TFusionHttp::TFusionHttp(TFusionHttpConfig config, const TFusionSnapshots &snapshots)
    : impl_(std::make_unique<TImpl>(std::move(config), snapshots)) {
  // Routes runs here rather than in Start, so tilesUsable, the policy and the map JSON are already
  // set when Start checks them.
  impl_->Routes();
}

TFusionHttp::~TFusionHttp() { Stop(); }

// Refuses before listening when the tile template was found unusable, so no server thread is
// started.
bool TFusionHttp::Start(std::string &error) {
  const TFusionHttpConfig &c = impl_->config;
  if (!impl_->tilesUsable) {
    // The template itself is not repeated: it may hold what does not belong in a log line.
    error = "tiles: the URL template is not an http:// or https:// URL with {z}, {x} and {y}";
    return false;
  }
  // A positive port means the server is listening; on failure `error` is filled in by
  // ListenInBackground.
  port_ = serve::ListenInBackground(impl_->server, c.host, c.port, thread_, error);
  return port_ > 0;
}

// Before Start or after a previous Stop the thread is not joinable, and nothing happens; the
// destructor relies on this.
void TFusionHttp::Stop() {
  if (thread_.joinable()) {
    impl_->server.stop();
    thread_.join();
  }
}

} // namespace fusion_service
