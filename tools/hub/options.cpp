/*
 * Turns the hub's command line into THubOptions and builds its usage text. ParseHubOptions walks
 * the arguments after the program name and accepts each option as "--name value" or
 * "--name=value". It checks each name against a fixed list, validates the value and stores it in a
 * local THubOptions. Once every argument is read, it checks the combinations between options. The
 * caller's options are written only when the result is Run, so a failed or help parse leaves them
 * as they were. HubUsage fills the default sound delay into the usage text.
 */
#include "tools/hub/options.h"
#include "tools/serve/service_main.h"
#include "tools/station_client/whole_number.h"

#include <cmath>
#include <cstdlib>

namespace hub {

namespace {

// A plain decimal number within [low, high]: no blanks, no hex, no "inf" or "nan".
bool ParseMetres(const std::string &text, double low, double high, double &out) {
  // The character filter comes before strtod because strtod alone would accept leading blanks, hex
  // such as "0x10", and "inf" or "nan". The 40-character cap bounds what strtod sees.
  if (text.empty() || text.size() > 40 || text.find_first_not_of("0123456789.+-eE") != std::string::npos) {
    return false;
  }
  char *end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // Strings that pass the filter can still be malformed, so strtod must consume all of them. For
  // "1.2.3" it stops at the second '.', and for "5-3" at the '-', so both fail. "1e999" overflows
  // to infinity and is rejected by isfinite. Both bounds are inclusive.
  if (end != text.c_str() + text.size() || !std::isfinite(value) || value < low || value > high) {
    return false;
  }
  // out is written only on success, so a rejected value leaves the caller's default in place.
  out = value;
  return true;
}

// The usage text; SOUND_DELAY_MS stands for kDefaultSoundDelayMs.
constexpr const char *kUsage =
    "usage: ormelin_hub --station HOST [options]\n"
    "       ormelin_hub --export-labels DIR --clips CLIPDIR [--db FILE]\n"
    "Client of a running Ormelin station that serves everyone else: a live web dashboard, a JSON API, an\n"
    "event stream, Prometheus metrics, the history of detection events (SQLite) and MQTT. Reconnects by\n"
    "itself when the station goes away. Read-only: nothing on the web changes the station.\n"
    "  --station HOST        station address (required)\n"
    "  --json-port PORT      station's result port (default 33377)\n"
    "  --spectr-port PORT    station's spectrum port (default 33399)\n"
    "  --settings DIR/       read F_min (the spectrum's lower edge) from DIR/detect.json (default 4000 Hz);\n"
    "                        with --site, elevations when DIR/dir_def.json has \"ReportPolar\": 1\n"
    "  --http ADDR:PORT      where the web server listens (default 127.0.0.1:8080)\n"
    "  --mqtt HOST:PORT      publish state and events to this MQTT broker\n"
    "  --id NAME             station name in MQTT topics and on the page (default: the host name)\n"
    "  --db FILE             event database (default: events.db in $STATE_DIRECTORY or the working directory)\n"
    "  --keep-days N         delete events older than N days (default 90)\n"
    "  --token-file FILE     require 'Authorization: Bearer TOKEN' (or ?token=TOKEN) on every request;\n"
    "                        the token is the file's first line (default: $CREDENTIALS_DIRECTORY/hub.token\n"
    "                        when systemd passes one with LoadCredential=hub.token:FILE)\n"
    "  --web DIR             dashboard files (default: beside the program, else /usr/share/ormelin/hub/web)\n"
    "  --clips DIR           the station's clip directory (its --clips): events list their clip, the page plays\n"
    "                        it; only read, never written\n"
    "  --export-labels DIR   write the clips labelled on the page to DIR/target (drone), DIR/background\n"
    "                        (not a drone, and every site clip) as mono FLAC with DIR/manifest.tsv, then exit\n"
    "  --site FILE           where the array stands and which way it faces (JSON: lat, lon, height or east,\n"
    "                        north, up; heading; upside_down): geographic bearings on the page and in the\n"
    "                        status, and with --mqtt the topics ormelin/ID/site and ormelin/ID/bearing\n"
    "  --sound-delay-ms MS   the sound reached the array this long before its result reached the hub\n"
    "                        (0 .. 5000, default SOUND_DELAY_MS); the time of each bearing message\n"
    "  --bearing-min-alert N lowest alert level (0 .. 2, default 1) that gives a bearing message\n"
    "  --cot URL             with --site given as lat/lon: the station as a sensor on TAK and its bearing as a\n"
    "                        line while it detects (repeatable): udp://HOST:PORT (udp://239.2.3.1:6969 is\n"
    "                        the TAK mesh), tcp://HOST:PORT or tls://HOST:PORT (a TAK Server)\n"
    "  --cot-cert FILE, --cot-key FILE, --cot-ca FILE\n"
    "                        client certificate and key (PEM) for tls://, and the CA that signed the server\n"
    "  --ground-hae M        the ground's height above the WGS 84 ellipsoid under the site (default unknown)\n"
    "  --sapient HOST:PORT   report detections to a SAPIENT (BSI Flex 335 v2.0) fusion node as an edge node\n"
    "  --sapient-status S    seconds between SAPIENT status reports (default 5)\n"
    "Pages: / (dashboard), /events (Server-Sent Events), /api/status, /api/events?since=ISO8601, /metrics,\n"
    "/api/events/ID/clip (FLAC), /api/events/ID/clip.json, POST /api/events/ID/label.\n"
    "Exit status: 0 stopped by SIGINT/SIGTERM, 1 cannot start (port taken, database or site file\n"
    "unusable), 2 bad options.\n";

} // namespace

std::string HubUsage() {
  std::string text = kUsage;
  const std::string mark = "SOUND_DELAY_MS";
  // Only the first occurrence of the mark is replaced. If the mark were missing from kUsage, find
  // would return npos and replace would throw std::out_of_range.
  text.replace(text.find(mark), mark.size(), std::to_string(kDefaultSoundDelayMs));
  return text;
}

EHubParse ParseHubOptions(const std::vector<std::string> &args, THubOptions &out, std::string &error) {
  THubOptions o;
  // Kept so that the check after the loop can name the offending option. If both bearing options
  // are given, the one that comes later on the command line is named.
  std::string bearingOption; // the last option given that only matters with --site
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    // Help is checked before the '=' split, so "--help=1" becomes an unknown option. An option
    // that already failed earlier in the arguments returns Error before help is reached.
    if (name == "-h" || name == "--help") {
      return EHubParse::Help;
    }
    const std::size_t eq = name.find('=');
    // Only "--" names are split, and the split is at the first '='. "--id=a=b" gives name "--id"
    // and value "a=b". "--station=" gives an empty value, which each option's own check then
    // rejects.
    const bool inlineValue = name.rfind("--", 0) == 0 && eq != std::string::npos;
    if (inlineValue) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    static const char *const kNames[] = {"--station",
                                         "--json-port",
                                         "--spectr-port",
                                         "--settings",
                                         "--http",
                                         "--mqtt",
                                         "--id",
                                         "--db",
                                         "--keep-days",
                                         "--token-file",
                                         "--web",
                                         "--clips",
                                         "--export-labels",
                                         "--site",
                                         "--sound-delay-ms",
                                         "--bearing-min-alert",
                                         "--cot",
                                         "--cot-cert",
                                         "--cot-key",
                                         "--cot-ca",
                                         "--ground-hae",
                                         "--sapient",
                                         "--sapient-status"};
    // An unknown name stops parsing before any value is consumed, so a misspelt option never
    // swallows the next argument.
    bool known = false;
    for (const char *k : kNames) {
      known = known || name == k;
    }
    if (!known) {
      error = "unknown option '" + name + "'";
      return EHubParse::Error;
    }
    // Without an inline value, the next argument is always taken as the value, even if it starts
    // with "--". For example, "--station --id x" sets station to "--id" and then reads "x" as an
    // option name, which fails as unknown.
    if (!inlineValue) {
      if (i + 1 >= args.size()) {
        error = name + " needs a value";
        return EHubParse::Error;
      }
      value = args[++i];
    }
    if (name == "--station") {
      if (value.empty()) {
        error = "--station needs an address";
        return EHubParse::Error;
      }
      o.station = value;
    } else if (name == "--json-port" || name == "--spectr-port") {
      // The same port parser serves both options; the ternary picks which field it writes into.
      if (!serve::ParsePort(value, name == "--json-port" ? o.jsonPort : o.spectrPort)) {
        error = name + " takes a port 1 .. 65535, not '" + value + "'";
        return EHubParse::Error;
      }
    } else if (name == "--settings") {
      if (value.empty()) {
        error = "--settings needs a folder";
        return EHubParse::Error;
      }
      // A trailing '/' is added when missing, so "cfg" becomes "cfg/" while "cfg/" stays as it is.
      // Folder options all keep this form.
      o.settingsDir = value.back() == '/' ? value : value + "/";
    } else if (name == "--http") {
      if (!serve::SplitHostPort(value, o.httpHost, o.httpPort)) {
        error = "--http takes ADDR:PORT (e.g. 127.0.0.1:8080 or 0.0.0.0:8080), not '" + value + "'";
        return EHubParse::Error;
      }
    } else if (name == "--mqtt") {
      if (!serve::SplitHostPort(value, o.mqttHost, o.mqttPort)) {
        error = "--mqtt takes HOST:PORT (e.g. 127.0.0.1:1883), not '" + value + "'";
        return EHubParse::Error;
      }
    } else if (name == "--id") {
      // The length counts bytes, so a name with non-ASCII characters reaches the 64 limit with
      // fewer than 64 letters.
      if (value.empty() || value.size() > 64) {
        error = "--id takes a name of 1 .. 64 characters";
        return EHubParse::Error;
      }
      o.id = value;
    } else if (name == "--db") {
      if (value.empty()) {
        error = "--db needs a file name";
        return EHubParse::Error;
      }
      o.db = value;
    } else if (name == "--keep-days") {
      long long days = 0;
      // The upper bound of 36500 days is about one hundred years.
      if (!station_client::ParseWholeNumber(value, 1, 36500, days)) {
        error = "--keep-days takes a whole number of days 1 .. 36500, not '" + value + "'";
        return EHubParse::Error;
      }
      o.keepDays = static_cast<int>(days);
    } else if (name == "--token-file") {
      if (value.empty()) {
        error = "--token-file needs a file name";
        return EHubParse::Error;
      }
      o.tokenFile = value;
    } else if (name == "--clips" || name == "--export-labels") {
      if (value.empty()) {
        error = name + " needs a folder";
        return EHubParse::Error;
      }
      // A reference to the chosen field lets both folder options share the empty check and the
      // slash rule.
      std::string &target = name == "--clips" ? o.clipsDir : o.exportLabels;
      target = value.back() == '/' ? value : value + "/";
    } else if (name == "--site") {
      if (value.empty()) {
        error = "--site needs a file name";
        return EHubParse::Error;
      }
      o.siteFile = value;
    } else if (name == "--sound-delay-ms") {
      long long ms = 0;
      if (!station_client::ParseWholeNumber(value, 0, 5000, ms)) {
        error = "--sound-delay-ms takes a whole number of milliseconds 0 .. 5000, not '" + value + "'";
        return EHubParse::Error;
      }
      o.soundDelayMs = static_cast<int>(ms);
      // Remembered because this option is only allowed together with --site, which may come later
      // on the command line.
      bearingOption = name;
    } else if (name == "--bearing-min-alert") {
      long long level = 0;
      if (!station_client::ParseWholeNumber(value, 0, 2, level)) {
        error = "--bearing-min-alert takes an alert level 0 .. 2, not '" + value + "'";
        return EHubParse::Error;
      }
      o.bearingMinAlert = static_cast<int>(level);
      bearingOption = name;
    } else if (name == "--cot") {
      // Every URL is appended as given, even an empty one. Repeating --cot adds another URL
      // instead of replacing the earlier one.
      o.cotUrls.push_back(value); // main checks the form, with the sender's own line
    } else if (name == "--cot-cert" || name == "--cot-key" || name == "--cot-ca") {
      if (value.empty()) {
        error = name + " needs a file name";
        return EHubParse::Error;
      }
      (name == "--cot-cert" ? o.cotCert : name == "--cot-key" ? o.cotKey : o.cotCa) = value;
    } else if (name == "--ground-hae") {
      // The same decimal rules as the metre values apply, so "1e3" is accepted and "0x10" is not.
      if (!ParseMetres(value, -1000.0, 10000.0, o.groundHaeM)) {
        error = "--ground-hae takes metres -1000 .. 10000, not '" + value + "'";
        return EHubParse::Error;
      }
      // A separate flag marks that a height was given, since any value in range, including 0, is a
      // valid height.
      o.haveGroundHae = true;
    } else if (name == "--sapient") {
      if (!serve::SplitHostPort(value, o.sapientHost, o.sapientPort)) {
        error = "--sapient takes HOST:PORT of the fusion node, not '" + value + "'";
        return EHubParse::Error;
      }
    } else if (name == "--sapient-status") {
      // Seconds are read with the same decimal parser, so fractions such as 0.5 are accepted.
      if (!ParseMetres(value, 0.5, 600.0, o.sapientStatusS)) {
        error = "--sapient-status takes seconds 0.5 .. 600, not '" + value + "'";
        return EHubParse::Error;
      }
    } else if (name == "--web") {
      if (value.empty()) {
        error = "--web needs a folder";
        return EHubParse::Error;
      }
      o.webDir = value.back() == '/' ? value : value + "/";
    }
  }
  // Export mode needs no station, only the clip folder. Every other run needs --station.
  if (!o.exportLabels.empty()) {
    if (o.clipsDir.empty()) {
      error = "--export-labels needs --clips DIR, the station's clip directory";
      return EHubParse::Error;
    }
  } else if (o.station.empty()) {
    error = "--station HOST is required";
    return EHubParse::Error;
  }
  // The cross-checks run after the loop, so the order of the options on the command line does not
  // matter. For example, "--cot URL --site F" passes just as "--site F --cot URL" does.
  if (!o.cotUrls.empty() && o.siteFile.empty()) {
    error = "--cot needs --site FILE: TAK shows the station where it stands";
    return EHubParse::Error;
  }
  if ((!o.cotCert.empty() || !o.cotKey.empty() || !o.cotCa.empty()) && o.cotUrls.empty()) {
    error = "--cot-cert, --cot-key and --cot-ca need --cot tls://HOST:PORT";
    return EHubParse::Error;
  }
  if (!bearingOption.empty() && o.siteFile.empty()) {
    error = bearingOption + " shapes the bearing messages, which need --site FILE";
    return EHubParse::Error;
  }
  // The whole struct is copied at once, so the caller never sees a partly filled THubOptions.
  out = o;
  return EHubParse::Run;
}

} // namespace hub
