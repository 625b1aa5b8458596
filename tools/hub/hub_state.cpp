/*
 * Builds the hub's outward texts from a status snapshot: the status JSON, the Prometheus metrics,
 * and the result, spectrum and Server-Sent Events messages. StatusJson and MetricsText share
 * LastMessageAgeS, so both report the same age. Non-finite numbers become JSON null through
 * Number. THubState keeps one snapshot behind a mutex: Update applies a change under the lock, and
 * Snapshot returns a copy taken under it, so a reader never sees a half-applied update.
 */
#include "tools/hub/hub_state.h"

#include "tools/hub/bearing.h"
#include "tools/serve/iso_time.h"
#include "tools/serve/metric_text.h"

#include <cmath>
#include <cstdio>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace hub {

namespace {

using TWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// JSON has no NaN or infinity, so such values are written as null.
void Number(TWriter &w, double value) {
  if (std::isfinite(value)) {
    w.Double(value);
  } else {
    w.Null();
  }
}

} // namespace

// Any value outside the five known ones reads "Unknown".
std::string AlertName(int alert) {
  switch (alert) {
  case 0:
    return "NO_Drone";
  case 1:
    return "Probably_Drone";
  case 2:
    return "Detected_Drone";
  case -1:
    return "No_Array";
  case -2:
    return "Autocalibration";
  default:
    return "Unknown";
  }
}

// All three alert levels (0 to 2) count as the "hybrid" mode.
std::string ModeName(bool haveResult, int alert) {
  if (!haveResult) {
    return "unknown";
  }
  if (alert >= 0 && alert <= 2) {
    return "hybrid";
  }
  if (alert == -1) {
    return "no_array";
  }
  return alert == -2 ? "autocalibration" : "unknown";
}

// Clamped at 0, so a message stamped later than `now` reads as age 0 rather than a negative
// number.
double LastMessageAgeS(const TStatusSnapshot &s, SteadyClock::time_point now) {
  if (!s.haveResult) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return std::max(0.0, std::chrono::duration<double>(now - s.lastMessage).count());
}

// Before the first result, alert, azimuth, brd, age and bearing are all null and alert_name is
// "Unknown". Doubles are written with at most 6 decimals.
std::string StatusJson(const TStatusSnapshot &s, SteadyClock::time_point now, serve::SysClock::time_point wallNow) {
  rapidjson::StringBuffer buffer;
  TWriter w(buffer);
  w.SetMaxDecimalPlaces(6);
  w.StartObject();
  w.Key("station");
  w.String(s.resultUp ? "connected" : "disconnected");
  w.Key("spectrum");
  w.String(s.spectrumUp ? "connected" : "disconnected");
  w.Key("id");
  // Passing the length writes the whole id, even through an embedded NUL byte.
  w.String(s.id.c_str(), static_cast<rapidjson::SizeType>(s.id.size()));
  w.Key("alert");
  if (s.haveResult) {
    w.Int(s.alert);
  } else {
    w.Null();
  }
  w.Key("alert_name");
  const std::string name = s.haveResult ? AlertName(s.alert) : "Unknown";
  w.String(name.c_str());
  w.Key("azimuth");
  Number(w, s.haveResult ? s.azimuthDeg : std::nan(""));
  w.Key("dots");
  w.StartArray();
  for (const double d : s.dots) {
    Number(w, d);
  }
  w.EndArray();
  w.Key("brd");
  Number(w, s.haveResult ? s.brd : std::nan(""));
  w.Key("last_message_age_s");
  Number(w, LastMessageAgeS(s, now));
  w.Key("mode");
  const std::string mode = ModeName(s.haveResult, s.alert);
  w.String(mode.c_str());
  w.Key("t");
  const std::string t = serve::IsoUtc(wallNow);
  w.String(t.c_str());
  // The page draws a compass rose in north-up bearings only when the site's heading is known.
  w.Key("bearing");
  Number(w, s.haveResult ? SiteBearingDeg(s.site, s.azimuthDeg) : std::nan(""));
  w.Key("site");
  if (s.site) {
    const std::string site = geo::SiteJson(*s.site);
    // SiteJson's text is inserted as an already-formed object, without being parsed again.
    w.RawValue(site.c_str(), site.size(), rapidjson::kObjectType);
  } else {
    w.Null();
  }
  w.EndObject();
  return buffer.GetString();
}

std::string MetricsText(const TStatusSnapshot &s, SteadyClock::time_point now) {
  std::string out;
  out.reserve(2048);
  serve::AppendMetric(out, "ormelin_hub_messages_total", "counter", "Result messages received from the station.",
                      static_cast<double>(s.messages));
  serve::AppendMetric(out, "ormelin_hub_spectra_total", "counter", "Spectrum frames received from the station.",
                      static_cast<double>(s.spectra));
  serve::AppendMetric(out, "ormelin_hub_bad_frames_total", "counter", "Frames from the station that could not be used.",
                      static_cast<double>(s.badFrames));
  serve::AppendMetric(out, "ormelin_hub_alert_level", "gauge",
                      "Latest alert: 0 NO_Drone, 1 Probably_Drone, 2 Detected_Drone, -1 no array, -2 autocalibration.",
                      s.haveResult ? s.alert : std::nan(""));
  serve::AppendMetric(out, "ormelin_hub_azimuth_degrees", "gauge", "Latest averaged azimuth of the source.",
                      s.haveResult ? s.azimuthDeg : std::nan(""));
  serve::AppendMetric(out, "ormelin_hub_detections_total", "counter", "Detection events opened since the hub started.",
                      static_cast<double>(s.detections));
  serve::AppendMetric(out, "ormelin_hub_events_stored", "gauge", "Detection events kept in the event database.",
                      static_cast<double>(s.eventsStored));
  serve::AppendMetric(out, "ormelin_hub_station_connected", "gauge",
                      "1 while the hub holds the station's result connection.", s.resultUp ? 1.0 : 0.0);
  serve::AppendMetric(out, "ormelin_hub_spectrum_connected", "gauge",
                      "1 while the hub holds the station's spectrum connection.", s.spectrumUp ? 1.0 : 0.0);
  serve::AppendMetric(out, "ormelin_hub_last_message_age_seconds", "gauge", "Seconds since the latest result message.",
                      LastMessageAgeS(s, now));
  // Connections after the first, e.g. 3 connects give 2 reconnects. The zero case is guarded
  // because the counter is unsigned, and 0 - 1 would wrap around to a huge value.
  serve::AppendMetric(out, "ormelin_hub_reconnects_total", "counter",
                      "Connections to the station's result port after the first.",
                      static_cast<double>(s.connects > 0 ? s.connects - 1 : 0));
  serve::AppendMetric(out, "ormelin_hub_live_clients", "gauge", "Open live event streams.", s.liveClients);
  serve::AppendMetric(out, "ormelin_hub_labels_set_total", "counter",
                      "Labels set on events from the dashboard since the hub started.",
                      static_cast<double>(s.labelsSet));
  // MQTT metrics appear only when MQTT is configured. The bearing counters also need a site, since
  // bearings are only made with one.
  if (s.mqttConfigured) {
    serve::AppendMetric(out, "ormelin_hub_mqtt_connected", "gauge", "1 while the MQTT broker is connected.",
                        s.mqttConnected ? 1.0 : 0.0);
    serve::AppendMetric(out, "ormelin_hub_mqtt_reconnects_total", "counter",
                        "Connections to the MQTT broker after the first.", static_cast<double>(s.mqttReconnects));
    if (s.site) {
      serve::AppendMetric(out, "ormelin_hub_bearings_published_total", "counter",
                          "Bearing messages handed to the MQTT broker since the hub started.",
                          static_cast<double>(s.bearingsPublished));
      serve::AppendMetric(out, "ormelin_hub_bearings_dropped_total", "counter",
                          "Bearing messages dropped while the MQTT broker was away (stale directions are not queued).",
                          static_cast<double>(s.bearingsDropped));
    }
  }
  return out;
}

// Example: "{\"alert\":2}\n" loses the trailing newline and its brace, then gets
// ",\"t\":\"...Z\"}" appended. "{ }" becomes "{\"t\":\"...Z\"}" with no comma. Text that does not
// end in '}' gives an empty string.
std::string ResultEventJson(std::string_view stationText, serve::SysClock::time_point t) {
  // The station writes one compact object; strip white space after it and splice "t" before its brace.
  const auto blank = [&stationText](std::size_t i) {
    const char c = stationText[i];
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
  };
  std::size_t end = stationText.size();
  while (end > 0 && blank(end - 1)) {
    --end;
  }
  std::string out;
  if (end == 0 || stationText[end - 1] != '}') {
    return out;
  }
  std::size_t body = end - 1;
  // Skips blanks before the closing brace, so that "{ }" is still seen as an empty object and gets
  // no leading comma.
  while (body > 0 && blank(body - 1)) {
    --body;
  }
  const bool emptyObject = body > 0 && stationText[body - 1] == '{';
  out.reserve(end + 40);
  for (std::size_t i = 0; i < body; ++i) {
    const char c = stationText[i];
    out += (c == '\n' || c == '\r') ? ' ' : c; // an SSE data line must not break
  }
  out += emptyObject ? "\"t\":\"" : ",\"t\":\"";
  out += serve::IsoUtc(t);
  out += "\"}";
  return out;
}

// first_hz and bin_hz are written before the decimal limit is set, so they keep full precision.
// Only the levels are rounded.
std::string SpectrumEventJson(const std::vector<float> &levels, double firstHz, double binHz,
                              serve::SysClock::time_point t) {
  rapidjson::StringBuffer buffer;
  TWriter w(buffer);
  w.StartObject();
  w.Key("t");
  const std::string when = serve::IsoUtc(t);
  w.String(when.c_str());
  w.Key("first_hz");
  w.Double(firstHz);
  w.Key("bin_hz");
  w.Double(binHz);
  w.Key("levels");
  w.SetMaxDecimalPlaces(2); // hundredths of a dB are more than any display shows
  w.StartArray();
  for (const float level : levels) {
    Number(w, static_cast<double>(level));
  }
  w.EndArray();
  w.EndObject();
  return buffer.GetString();
}

// Example: name "status", data "{}" gives "event: status\ndata: {}\n\n". The blank line ends the
// message, so the data must not contain a newline.
std::string SseMessage(std::string_view name, std::string_view data) {
  std::string out;
  out.reserve(name.size() + data.size() + 16);
  out += "event: ";
  out += name;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
  return out;
}

THubState::THubState(std::string id) { snapshot_.id = std::move(id); }

// Returns a copy taken under the lock, so HTTP threads read it without holding the mutex
// afterwards.
TStatusSnapshot THubState::Snapshot() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return snapshot_;
}

} // namespace hub
