#include "tools/hub/http_server.h"
#include "tools/serve/http_listen.h"

#include <httplib.h>

#include "tools/serve/iso_time.h"
#include "tools/serve/web_files.h"
#include "tools/station_client/connection.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace hub {

namespace {

using namespace std::chrono_literals;

// Worker threads of the server: each open /events stream holds one for its whole life.
constexpr int kSpareWorkers = 8;
// A browser that stops reading for this long is dropped rather than holding a worker.
constexpr auto kWriteTimeout = 5s;
// A comment line on a quiet stream lets proxies and browsers see that the hub is alive.
constexpr auto kKeepAliveInterval = 15s;
constexpr std::size_t kDefaultEventLimit = 1000;
constexpr std::size_t kMostEventLimit = 10000;
// A label's body: {"label":"not_drone","note":...} with a note of at most 500 bytes, even when all of it is
// written as \u escapes, fits in this.
constexpr std::size_t kMaxLabelBodyBytes = 4096;
// What the server reads of any body; larger ones are refused by the server itself (413) before a handler runs.
constexpr std::size_t kMaxPayloadBytes = 65536;
constexpr std::size_t kMaxSidecarBytes = 32u << 20;
// The FLAC goes out in pieces of this size, read from the file as the client takes them.
constexpr std::size_t kClipChunkBytes = 64u << 10;
const char *const kJson = "application/json";

std::string ErrorJson(const std::string &message) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartObject();
  w.Key("error");
  w.String(message.c_str(), static_cast<rapidjson::SizeType>(message.size()));
  w.EndObject();
  return buffer.GetString();
}

// The span a clip is matched against: an open event runs until now.
serve::SysClock::time_point MatchEnd(const TDetectionEvent &e, serve::SysClock::time_point now) {
  return e.closed ? e.end : std::max(e.start, now);
}

// The clip of an event in `clips`, -1 for none: a manual clip's event has its own, a detection event the detection clip
// that overlaps it most.
int ClipOfEvent(const std::vector<TClipInfo> &clips, const TDetectionEvent &event, serve::SysClock::time_point now) {
  return event.clipStem.empty() ? MatchClip(clips, event.start, MatchEnd(event, now))
                                : ClipWithStem(clips, event.clipStem);
}

// The events with their kind, clip and label added after the members EventJson writes.
std::string EventsJson(const std::vector<TDetectionEvent> &events, const std::vector<TClipInfo> &clips,
                       const std::map<std::int64_t, TEventLabel> &labels) {
  const serve::SysClock::time_point now = serve::SysClock::now();
  std::string out = "{\"events\":[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    std::string one = EventJson(events[i]);
    one.pop_back(); // its closing brace
    one += events[i].clipStem.empty() ? ",\"kind\":\"detection\"" : ",\"kind\":\"manual\"";
    const int clip = ClipOfEvent(clips, events[i], now);
    if (clip >= 0) {
      one += ",\"clip\":" + ClipJson(clips[static_cast<std::size_t>(clip)]);
    }
    if (const auto label = labels.find(events[i].id); label != labels.end()) {
      one += ",\"label\":" + LabelJson(label->second);
    }
    out += one;
    out += '}';
  }
  out += "]}";
  return out;
}

void JsonError(httplib::Response &res, int status, const std::string &message) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(ErrorJson(message), kJson);
}

// "/api/events/ID/SUFFIX" -> ID; 0 when the path is not of that form.
std::int64_t EventIdIn(const std::string &path, const std::string &suffix) {
  static const std::string kPrefix = "/api/events/";
  if (path.size() <= kPrefix.size() + suffix.size() || path.compare(0, kPrefix.size(), kPrefix) != 0 ||
      path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return 0;
  }
  const std::string digits = path.substr(kPrefix.size(), path.size() - kPrefix.size() - suffix.size());
  if (digits.empty() || digits.size() > 18 || digits.front() == '0' ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  return std::stoll(digits);
}

bool IsLoopbackAddress(const std::string &addr) {
  return addr == "::1" || addr.rfind("127.", 0) == 0 || addr.rfind("::ffff:127.", 0) == 0;
}

// The host part of a Host header ("127.0.0.1:8080", "[::1]:8080", "localhost").
std::string HostPart(const std::string &hostHeader) {
  if (!hostHeader.empty() && hostHeader.front() == '[') {
    const std::size_t close = hostHeader.find(']');
    return close == std::string::npos ? hostHeader : hostHeader.substr(1, close - 1);
  }
  return hostHeader.substr(0, hostHeader.find(':'));
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return text;
}

} // namespace

int LabelWriteRefusal(const std::string &token, const std::string &authorization, bool queryToken,
                      const std::string &remoteAddr, const std::string &origin, const std::string &hostHeader,
                      std::string &why) {
  if (!token.empty()) {
    if (authorization.empty() && queryToken) {
      why = "a label takes the token in the Authorization header (Bearer), not in the URL";
      return 401;
    }
    if (!serve::TokenMatches(token, authorization, "")) {
      why = "a label needs the token: Authorization: Bearer TOKEN";
      return 401;
    }
  } else {
    const std::string host = Lower(HostPart(hostHeader));
    if (!IsLoopbackAddress(remoteAddr) || !(host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0)) {
      why = "this hub has no token file: labels are taken only from this machine (http://127.0.0.1:PORT/)";
      return 403;
    }
  }
  if (!origin.empty()) {
    const std::string o = Lower(origin);
    const std::string h = Lower(hostHeader);
    if (h.empty() || (o != "http://" + h && o != "https://" + h)) {
      why = "the request comes from another site's page (Origin " + origin + ")";
      return 403;
    }
  }
  return 0;
}

bool ParseLabelBody(const std::string &body, TEventLabel &label, std::string &error) {
  rapidjson::Document doc;
  doc.Parse(body.c_str(), body.size());
  if (doc.HasParseError() || !doc.IsObject()) {
    error = R"(the body must be a JSON object: {"label":"drone"|"not_drone"|"unsure","note":"..."})";
    return false;
  }
  TEventLabel out;
  for (const auto &member : doc.GetObject()) {
    const std::string name(member.name.GetString(), member.name.GetStringLength());
    if (name == "label") {
      if (!member.value.IsString()) {
        error = "label must be one of drone, not_drone, unsure";
        return false;
      }
      out.label.assign(member.value.GetString(), member.value.GetStringLength());
    } else if (name == "note") {
      if (member.value.IsNull()) {
        continue;
      }
      if (!member.value.IsString()) {
        error = "note must be a string";
        return false;
      }
      out.note.assign(member.value.GetString(), member.value.GetStringLength());
    } else {
      error = "unknown member '" + name.substr(0, 40) + "' (only label and note)";
      return false;
    }
  }
  if (std::none_of(std::begin(kEventLabels), std::end(kEventLabels),
                   [&out](const char *l) { return out.label == l; })) {
    error = "label must be one of drone, not_drone, unsure";
    return false;
  }
  if (out.note.size() > kMaxLabelNoteBytes) {
    error = "note is longer than " + std::to_string(kMaxLabelNoteBytes) + " bytes";
    return false;
  }
  if (out.note.find('\0') != std::string::npos) {
    error = "note holds a NUL character";
    return false;
  }
  label = std::move(out);
  return true;
}

std::string ClipJson(const TClipInfo &clip) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.SetMaxDecimalPlaces(3);
  w.StartObject();
  w.Key("stem");
  w.String(clip.stem.c_str(), static_cast<rapidjson::SizeType>(clip.stem.size()));
  w.Key("kind");
  w.String(clip.detection ? "detection" : clip.manual ? "manual" : "site");
  w.Key("start");
  const std::string start = serve::IsoUtc(clip.start);
  w.String(start.c_str(), static_cast<rapidjson::SizeType>(start.size()));
  w.Key("end");
  const std::string end = serve::IsoUtc(clip.end);
  w.String(end.c_str(), static_cast<rapidjson::SizeType>(end.size()));
  w.Key("duration_s");
  w.Double(clip.DurationS());
  w.Key("channels");
  w.Int(clip.channels);
  w.Key("sample_rate");
  w.Int(clip.sampleRate);
  w.Key("complete");
  w.Bool(clip.complete);
  w.EndObject();
  return {buffer.GetString(), buffer.GetSize()};
}

struct THubHttp::TImpl {
  TImpl(THttpConfig c, THubState &s, TSseBroadcast &b, TEventStore &e)
      : config(std::move(c)), state(s), broadcast(b), store(e), clips(config.clipsDir) {}
  THttpConfig config;
  THubState &state;
  TSseBroadcast &broadcast;
  TEventStore &store;
  TClipIndex clips;
  httplib::Server server;
  std::atomic<int> liveClients{0}; // changed by the worker threads serving streams
  void Routes();
  void Stream(const httplib::Request &req, httplib::Response &res);
  std::vector<TClipInfo> Clips();
  // Gives each manual clip of `list` that ended within the retention its event in the store (once: the store refuses
  // a second, and the stems known to have one are remembered).
  void AddManualEvents(const std::vector<TClipInfo> &list);
  std::mutex manualMutex; // guards the two below; held while a listing adds events, so two never race
  bool manualLoaded = false;
  std::set<std::string> manualKnown; // stems of the manual clips that have their event
  // The clip of event `id`, or false with the 404/503 answer already in `res`.
  bool ClipOf(const httplib::Request &req, httplib::Response &res, TClipInfo &clip);
  void ServeClip(const httplib::Request &req, httplib::Response &res);
  void ServeSidecar(const httplib::Request &req, httplib::Response &res);
  void Label(const httplib::Request &req, httplib::Response &res);
};

std::vector<TClipInfo> THubHttp::TImpl::Clips() {
  std::vector<std::string> skipped;
  std::vector<TClipInfo> list = clips.Clips(&skipped);
  if (config.report) {
    for (const std::string &line : skipped) {
      config.report(line);
    }
  }
  return list;
}

void THubHttp::TImpl::AddManualEvents(const std::vector<TClipInfo> &list) {
  const serve::SysClock::time_point cutoff = serve::SysClock::now() - std::chrono::hours(24) * config.keepDays;
  const std::lock_guard lock(manualMutex);
  std::string error;
  if (!manualLoaded) {
    for (std::string &stem : store.ClipEventStems(error)) {
      manualKnown.insert(std::move(stem));
    }
    if (!error.empty()) {
      if (config.report) {
        config.report(error);
      }
      return;
    }
    manualLoaded = true;
  }
  for (const TClipInfo &clip : list) {
    if (!clip.manual || clip.end < cutoff || manualKnown.count(clip.stem) != 0) {
      continue;
    }
    // The results give the event its peak and azimuths; a sidecar gone meanwhile leaves them unknown.
    std::vector<TClipResult> results;
    std::string text;
    TClipInfo again;
    if (ReadSmallFile(clips.SidecarPath(clip), kMaxSidecarBytes, text)) {
      ParseClipSidecar(text, clip.stem, again, &results, error);
    }
    TDetectionEvent event = ManualClipEvent(clip, results);
    error.clear();
    if (store.AddClipEvent(event, error)) {
      if (config.report) {
        config.report("event " + std::to_string(event.id) + " made for the manual clip " + clip.stem);
      }
    } else if (!error.empty()) {
      if (config.report) {
        config.report(error);
      }
      continue; // tried again with the next listing
    }
    manualKnown.insert(clip.stem);
  }
}

bool THubHttp::TImpl::ClipOf(const httplib::Request &req, httplib::Response &res, TClipInfo &clip) {
  const std::int64_t id = std::stoll(req.matches[1].str());
  std::string error;
  const std::optional<TDetectionEvent> event = store.Find(id, error);
  if (!error.empty()) {
    JsonError(res, 503, error);
    return false;
  }
  if (!event) {
    JsonError(res, 404, "no event " + std::to_string(id));
    return false;
  }
  const std::vector<TClipInfo> list = Clips();
  const int match = ClipOfEvent(list, *event, serve::SysClock::now());
  if (match < 0) {
    JsonError(res, 404, "event " + std::to_string(id) + " has no clip");
    return false;
  }
  clip = list[static_cast<std::size_t>(match)];
  return true;
}

void THubHttp::TImpl::ServeClip(const httplib::Request &req, httplib::Response &res) {
  TClipInfo clip;
  if (!ClipOf(req, res, clip)) {
    return;
  }
  // Opened once: the station may delete the clip meanwhile, and the open file stays readable until closed.
  auto fd = std::make_shared<station_client::TFd>(::open(clips.FlacPath(clip).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!fd->Valid() || ::fstat(fd->Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    JsonError(res, 404, "the clip " + clip.stem + " is gone");
    return;
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  // This cpp-httplib takes a range's end as given, so "bytes=100-" on a shorter file or an end beyond it would
  // promise bytes the file does not have. The request object is the server's own non-const one, handed to us as
  // const: the ranges are brought within the file here, and one that starts beyond it is answered with 416.
  auto &ranges = const_cast<httplib::Request &>(req).ranges;
  for (auto &[first, last] : ranges) {
    const auto end = static_cast<ssize_t>(size);
    if (first >= end || (first < 0 && last <= 0) || size == 0) {
      ranges.clear();
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      JsonError(res, 416, "the clip " + clip.stem + " has " + std::to_string(size) + " bytes");
      return;
    }
    if (first >= 0 && last >= end) {
      last = end - 1; // a suffix range ("bytes=-N", first -1) longer than the file is the whole file already
    }
  }
  res.set_header("Cache-Control", "no-cache");
  res.set_header("Accept-Ranges", "bytes");
  res.set_header("Content-Disposition", "inline; filename=\"" + clip.stem + ".flac\"");
  res.set_content_provider(
      size, "audio/flac", [fd, size](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
        if (offset >= size) {
          return false; // a range beyond the file: drop the connection rather than send made-up bytes
        }
        length = std::min({length, size - offset, kClipChunkBytes});
        std::vector<char> buffer(length);
        const ssize_t got = ::pread(fd->Get(), buffer.data(), length, static_cast<off_t>(offset));
        if (got <= 0) {
          return false; // the file shrank under us: end the response short, the client sees the failure
        }
        return sink.write(buffer.data(), static_cast<std::size_t>(got));
      });
}

void THubHttp::TImpl::ServeSidecar(const httplib::Request &req, httplib::Response &res) {
  TClipInfo clip;
  if (!ClipOf(req, res, clip)) {
    return;
  }
  std::string text;
  if (!ReadSmallFile(clips.SidecarPath(clip), kMaxSidecarBytes, text)) {
    JsonError(res, 404, "the clip " + clip.stem + " is gone");
    return;
  }
  res.set_header("Cache-Control", "no-cache");
  res.set_content(text, kJson);
}

void THubHttp::TImpl::Label(const httplib::Request &req, httplib::Response &res) {
  const std::int64_t id = EventIdIn(req.path, "/label");
  if (req.body.size() > kMaxLabelBodyBytes) {
    JsonError(res, 400, "the body is larger than " + std::to_string(kMaxLabelBodyBytes) + " bytes");
    return;
  }
  TEventLabel label;
  std::string error;
  if (!ParseLabelBody(req.body, label, error)) {
    JsonError(res, 400, error);
    return;
  }
  label.time = serve::SysClock::now();
  switch (store.SetLabel(id, label, error)) {
  case TEventStore::ELabelSave::NoEvent:
    JsonError(res, 404, "no event " + std::to_string(id));
    return;
  case TEventStore::ELabelSave::Failed:
    JsonError(res, 503, error);
    return;
  case TEventStore::ELabelSave::Saved:
    break;
  }
  state.Update([](TStatusSnapshot &s) { ++s.labelsSet; });
  res.set_header("Cache-Control", "no-store");
  res.set_content("{\"id\":" + std::to_string(id) + ",\"label\":" + LabelJson(label) + "}", kJson);
}

void THubHttp::TImpl::Routes() {
  server.set_payload_max_length(kMaxPayloadBytes); // only a label has a body
  server.set_read_timeout(5, 0);
  server.set_write_timeout(kWriteTimeout);
  server.set_keep_alive_max_count(100);
  server.new_task_queue = [this] {
    // The server owns and deletes its task queue.
    return new httplib::ThreadPool(static_cast<std::size_t>(config.maxLiveClients + kSpareWorkers));
  };
  server.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
                   "connect-src 'self'; frame-ancestors 'none'");
    // The one write: a label on an event. Its body is read only once this has let it through.
    const bool labelWrite = req.method == "POST" && EventIdIn(req.path, "/label") != 0;
    if (req.method != "GET" && req.method != "HEAD" && !labelWrite) {
      res.status = 405;
      res.set_header("Allow", "GET, HEAD");
      res.set_content("405 the hub is read-only\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (labelWrite) {
      std::string why;
      const int refusal =
          LabelWriteRefusal(config.token, req.get_header_value("Authorization"), req.has_param("token"),
                            req.remote_addr, req.get_header_value("Origin"), req.get_header_value("Host"), why);
      if (refusal != 0) {
        if (refusal == 401) {
          res.set_header("WWW-Authenticate", "Bearer");
        }
        JsonError(res, refusal, why);
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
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
    const serve::TStaticFile *f = &file; // config outlives the server
    server.Get(path, [f](const httplib::Request &, httplib::Response &res) {
      res.set_header("Cache-Control", "no-cache");
      res.set_content(f->body, f->contentType.c_str());
    });
  }
  server.Get("/api/status", [this](const httplib::Request &, httplib::Response &res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(StatusJson(state.Snapshot(), SteadyClock::now(), serve::SysClock::now()), "application/json");
  });
  server.Get("/metrics", [this](const httplib::Request &, httplib::Response &res) {
    res.set_content(MetricsText(state.Snapshot(), SteadyClock::now()), "text/plain; version=0.0.4; charset=utf-8");
  });
  server.Get("/api/events", [this](const httplib::Request &req, httplib::Response &res) {
    res.set_header("Cache-Control", "no-store");
    serve::SysClock::time_point since = serve::SysClock::now() - std::chrono::hours(24);
    if (req.has_param("since") && !serve::ParseIsoUtc(req.get_param_value("since"), since)) {
      res.status = 400;
      res.set_content(ErrorJson("since takes an ISO 8601 time, e.g. 2026-12-09T15:00:00Z"), "application/json");
      return;
    }
    std::size_t limit = kDefaultEventLimit;
    if (req.has_param("limit")) {
      const std::string text = req.get_param_value("limit");
      char *end = nullptr;
      const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
      if (text.empty() || end != text.c_str() + text.size() || value < 1 || value > kMostEventLimit) {
        res.status = 400;
        res.set_content(ErrorJson("limit takes a whole number 1 .. 10000"), "application/json");
        return;
      }
      limit = static_cast<std::size_t>(value);
    }
    // Listed first, so that a manual clip written since the last request is among the events.
    const std::vector<TClipInfo> clipList = Clips();
    AddManualEvents(clipList);
    std::string error;
    const std::vector<TDetectionEvent> events = store.Since(since, limit, error);
    std::map<std::int64_t, TEventLabel> labels;
    if (error.empty() && !events.empty()) {
      const auto [lo, hi] =
          std::minmax_element(events.begin(), events.end(), [](const auto &a, const auto &b) { return a.id < b.id; });
      labels = store.Labels(lo->id, hi->id, error);
    }
    if (!error.empty()) {
      res.status = 503;
      res.set_content(ErrorJson(error), "application/json");
      return;
    }
    res.set_content(EventsJson(events, clipList, labels), "application/json");
  });
  server.Get(R"(/api/events/([1-9][0-9]{0,17})/clip)",
             [this](const httplib::Request &req, httplib::Response &res) { ServeClip(req, res); });
  server.Get(R"(/api/events/([1-9][0-9]{0,17})/clip\.json)",
             [this](const httplib::Request &req, httplib::Response &res) { ServeSidecar(req, res); });
  server.Post(R"(/api/events/([1-9][0-9]{0,17})/label)",
              [this](const httplib::Request &req, httplib::Response &res) { Label(req, res); });
  server.Get("/events", [this](const httplib::Request &req, httplib::Response &res) { Stream(req, res); });
  server.set_error_handler([](const httplib::Request &, httplib::Response &res) {
    if (res.body.empty() && res.status == 413) {
      res.set_content(ErrorJson("the body is larger than " + std::to_string(kMaxLabelBodyBytes) + " bytes"), kJson);
    } else if (res.body.empty()) {
      res.set_content(std::to_string(res.status) + (res.status == 404 ? " no such page\n" : "\n"),
                      "text/plain; charset=utf-8");
    }
  });
}

void THubHttp::TImpl::Stream(const httplib::Request &, httplib::Response &res) {
  if (liveClients.fetch_add(1, std::memory_order_relaxed) >= config.maxLiveClients) {
    liveClients.fetch_sub(1, std::memory_order_relaxed);
    res.status = 503;
    res.set_content("503 too many live viewers\n", "text/plain; charset=utf-8");
    return;
  }
  state.Update([](TStatusSnapshot &s) { ++s.liveClients; });
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Accel-Buffering", "no");
  // The reader's position lives with the stream; the first chunk tells the browser how fast to come back and
  // what the hub knows right now, so a page shows the state at once.
  struct TReader {
    std::uint64_t position = 0;
    std::uint64_t skipped = 0;
    bool greeted = false;
    std::string message;
  };
  auto reader = std::make_shared<TReader>();
  reader->position = broadcast.Tail();
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, reader](std::size_t, httplib::DataSink &sink) {
        if (!reader->greeted) {
          reader->greeted = true;
          const std::string hello =
              "retry: 2000\n\n" +
              SseMessage("status", StatusJson(state.Snapshot(), SteadyClock::now(), serve::SysClock::now()));
          return sink.write(hello.data(), hello.size());
        }
        switch (broadcast.Next(reader->position, reader->message,
                               std::chrono::duration_cast<std::chrono::milliseconds>(kKeepAliveInterval),
                               reader->skipped)) {
        case TSseBroadcast::ENext::Message:
          return sink.write(reader->message.data(), reader->message.size());
        case TSseBroadcast::ENext::Timeout: {
          static const char kComment[] = ": keep-alive\n\n";
          return sink.write(kComment, sizeof kComment - 1);
        }
        case TSseBroadcast::ENext::Stopped:
          break;
        }
        sink.done();
        return false;
      },
      [this](bool) {
        liveClients.fetch_sub(1, std::memory_order_relaxed);
        state.Update([](TStatusSnapshot &s) { --s.liveClients; });
      });
}

THubHttp::THubHttp(THttpConfig config, THubState &state, TSseBroadcast &broadcast, TEventStore &store)
    : impl_(std::make_unique<TImpl>(std::move(config), state, broadcast, store)) {
  impl_->Routes();
}

THubHttp::~THubHttp() { Stop(); }

bool THubHttp::Start(std::string &error) {
  const THttpConfig &c = impl_->config;
  port_ = serve::ListenInBackground(impl_->server, c.host, c.port, thread_, error);
  return port_ > 0;
}

void THubHttp::Stop() {
  if (thread_.joinable()) {
    impl_->server.stop();
    thread_.join();
  }
}

} // namespace hub
