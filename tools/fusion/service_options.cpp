/*
 * Turns the service's command line into a TServiceOptions and supplies its help text, with small
 * validators the parser shares. ParseServiceOptions walks the arguments once and takes each value
 * either as the next argument or after '='. It checks each value with ParseDecimal,
 * ParseDecimalList, CotTypeText, TileTemplateUsable or the host:port and whole-number helpers, and
 * fills a local copy. Options that depend on one another are checked only after the walk, so their
 * order on the command line does not matter. The caller's options are written only when parsing
 * ends in Run; on Help or Error they stay as they were.
 */
#include "tools/fusion/service_options.h"

#include "tools/serve/service_main.h"
#include "tools/station_client/whole_number.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace fusion_service {

std::string ServiceUsage() {
  return "usage: ormelin_fusion --mqtt HOST:PORT [options]\n"
         "Fuses the bearings that several Ormelin hubs publish over MQTT into positions and tracks of drones:\n"
         "publishes the tracks back to the broker and serves a live map, a JSON and GeoJSON API and metrics.\n"
         "  --mqtt HOST:PORT          the broker the hubs publish to (required); reads ormelin/+/site and\n"
         "                            ormelin/+/bearing\n"
         "  --http ADDR:PORT          where the web server listens (default 127.0.0.1:8090)\n"
         "  --token-file FILE         require 'Authorization: Bearer TOKEN' (or ?token=TOKEN) on every request;\n"
         "                            the token is the file's first line (default: $CREDENTIALS_DIRECTORY/\n"
         "                            fusion.token when systemd passes one with LoadCredential=fusion.token:FILE)\n"
         "  --id ID                   the service's topics: ormelin/ID/track, ormelin/ID/availability (default\n"
         "                            fusion)\n"
         "  --origin LAT,LON          origin of the local frame for sites given as lat/lon (default: the first such\n"
         "                            site received)\n"
         "  --map-image FILE          a picture drawn under the map (PNG, JPEG, GIF, WebP or SVG) ...\n"
         "  --map-extent W,S,E,N      ... covering this rectangle: longitudes and latitudes in degrees with sites\n"
         "                            given as lat/lon, metres east and north with sites given as east/north/up\n"
         "  --no-travel-time          do not correct for the sound's travel time from the drone to the arrays\n"
         "  --min-alert N             use bearings of alert level N and above: 0, 1 (default) or 2\n"
         "  --track-end S             a track without a fix for S seconds ends (default 10)\n"
         "  --web-dir DIR             the map page's files (default: beside the program, else\n"
         "                            /usr/share/ormelin/fusion/web)\n"
         "  --ground-below M          a track lower than M metres above the stations' ground is a machine on the\n"
         "                            ground, not a drone: listed, never an alarm (default 12)\n"
         "  --ground-hysteresis M     a track changes kind only M/2 metres beyond that height (default 6)\n"
         "  --cot URL                 send Cursor on Target to a TAK network (repeatable): udp://HOST:PORT\n"
         "                            (udp://239.2.3.1:6969 is the TAK mesh), tcp://HOST:PORT or tls://HOST:PORT\n"
         "                            (a TAK Server)\n"
         "  --cot-cert FILE, --cot-key FILE, --cot-ca FILE\n"
         "                            client certificate and key (PEM) for tls://, and the CA that signed the server\n"
         "  --cot-bearings            also draw each station's current bearing as a line\n"
         "  --cot-type TYPE           CoT type of a drone (default a-u-A-M-H-Q)\n"
         "  --cot-ground-type TYPE    CoT type of a machine on the ground (default a-u-G-E-V)\n"
         "  --ground-hae M            the ground's height above the WGS 84 ellipsoid, for CoT's hae (default:\n"
         "                            unknown, the height above ground goes in the remarks)\n"
         "  --sapient HOST:PORT       report to a SAPIENT (BSI Flex 335 v2.0) fusion node as an edge node\n"
         "  --sapient-status S        seconds between SAPIENT status reports (default 5)\n"
         "  --tiles URL_TEMPLATE      draw the map over XYZ tiles, e.g. http://tiles.example/{z}/{x}/{y}.png\n"
         "  --tiles-attribution TEXT  the credit the tile server asks to show\n"
         "Pages: / (map), /api/tracks, /api/stations, /tracks.geojson, /metrics, /map-image.\n"
         "Exit status: 0 stopped by SIGINT/SIGTERM, 1 cannot start (port taken, page files,\n"
         "map image or token file unreadable), 2 bad options.\n";
}

// Accepts only ASCII letters, digits and '-', 1 to 64 characters, with no dash at either end:
// "a-u-A-M-H-Q" passes, "-a" and "a-" fail, while an inner double dash such as "a--b" still
// passes.
bool CotTypeText(const std::string &text) {
  if (text.empty() || text.size() > 64 || text.front() == '-' || text.back() == '-') {
    return false;
  }
  for (const char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) {
      return false;
    }
  }
  return true;
}

bool TileTemplateUsable(const std::string &url) {
  // rfind with position 0 can only match at the start, so this is a prefix test: a leading blank
  // or another scheme fails.
  const bool scheme = url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
  // The page puts the URL into an image's src: quotes, blanks and angle brackets have no place in it.
  const bool clean = url.find_first_of("\"'<> \t\r\n\\") == std::string::npos;
  // Each of the three placeholders must appear at least once; a template lacking {y} is refused
  // even if it is otherwise well formed.
  return scheme && clean && url.size() <= 2048 && url.find("{z}") != std::string::npos &&
         url.find("{x}") != std::string::npos && url.find("{y}") != std::string::npos;
}

bool ParseDecimal(const std::string &text, double &out) {
  if (text.empty() || text.size() > 40) {
    return false;
  }
  // The whitelist runs before strtod so that only plain decimal or exponent notation gets through;
  // it does not check the order of the characters, which the end check below does.
  for (const char c : text) {
    const bool ok = (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
    if (!ok) {
      return false; // strtod would take "inf", "nan", hex and leading blanks
    }
  }
  errno = 0;
  char *end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // A partial parse fails here: "1-2" passes the whitelist but strtod stops at the '-', and "e"
  // alone consumes nothing. Overflow such as "1e400" sets ERANGE and is refused too. On any
  // failure `out` is left unchanged.
  if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(value)) {
    return false;
  }
  out = value;
  return true;
}

// Every comma starts a new field and each field must parse on its own, so an empty field ("1,,2"
// or a trailing comma) fails. The count is compared only after all fields parsed, so "1,2,3" with
// count 2 fails. `out` changes only on success.
bool ParseDecimalList(const std::string &text, std::size_t count, std::vector<double> &out) {
  std::vector<double> values;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    double v = 0.0;
    if (!ParseDecimal(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start), v)) {
      return false;
    }
    values.push_back(v);
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  if (values.size() != count) {
    return false;
  }
  out = std::move(values);
  return true;
}

EServiceParse ParseServiceOptions(const std::vector<std::string> &args, TServiceOptions &out, std::string &error) {
  // Parsing fills this local copy; `out` is assigned only at the end, so a Help or Error return
  // leaves the caller's options untouched.
  TServiceOptions o;
  bool haveExtent = false;
  // Index 0 is the program name. A later occurrence of an option overwrites an earlier one, except
  // --cot, which collects every URL.
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    // Help returns at once, but only if no earlier argument has already failed.
    if (name == "-h" || name == "--help") {
      return EServiceParse::Help;
    }
    // The two value-less flags are matched before any '=' is split off. So "--no-travel-time=x"
    // reaches the unknown-name check as "--no-travel-time" and gets the takes-no-value message.
    if (name == "--no-travel-time") {
      o.travelTime = false;
      continue;
    }
    if (name == "--cot-bearings") {
      o.cotBearings = true;
      continue;
    }
    const std::size_t eq = name.find('=');
    // Only names starting with "--" are split, at the first '=': "--id=a=b" gives the value "a=b",
    // while "-h=1" stays one unknown name. An inline value may be empty, as in "--id=".
    const bool inlineValue = name.rfind("--", 0) == 0 && eq != std::string::npos;
    if (inlineValue) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // The names that take a value, scanned linearly. Every name listed here needs its own branch
    // below, because a listed name with no branch would be accepted and then ignored.
    static const char *const kNames[] = {
        "--mqtt",       "--http",      "--token-file",     "--id",      "--origin",           "--map-image",
        "--map-extent", "--min-alert", "--track-end",      "--web-dir", "--ground-below",     "--ground-hysteresis",
        "--cot",        "--cot-cert",  "--cot-key",        "--cot-ca",  "--cot-type",         "--cot-ground-type",
        "--ground-hae", "--sapient",   "--sapient-status", "--tiles",   "--tiles-attribution"};
    bool known = false;
    for (const char *k : kNames) {
      known = known || name == k;
    }
    if (!known) {
      error = (name == "--no-travel-time" || name == "--cot-bearings") ? name + " takes no value"
                                                                       : "unknown option '" + name + "'";
      return EServiceParse::Error;
    }
    // Without '=', the next argument is the value whatever it looks like, so "--mqtt --http" takes
    // "--http" as the broker address rather than reporting a missing value.
    if (!inlineValue) {
      if (i + 1 >= args.size()) {
        error = name + " needs a value";
        return EServiceParse::Error;
      }
      value = args[++i];
    }
    if (name == "--mqtt") {
      if (!serve::SplitHostPort(value, o.mqttHost, o.mqttPort)) {
        error = "--mqtt takes HOST:PORT (e.g. 127.0.0.1:1883), not '" + value + "'";
        return EServiceParse::Error;
      }
    } else if (name == "--http") {
      if (!serve::SplitHostPort(value, o.httpHost, o.httpPort)) {
        error = "--http takes ADDR:PORT (e.g. 127.0.0.1:8090 or 0.0.0.0:8090), not '" + value + "'";
        return EServiceParse::Error;
      }
    } else if (name == "--token-file" || name == "--map-image") {
      if (value.empty()) {
        error = name + " needs a file name";
        return EServiceParse::Error;
      }
      (name == "--token-file" ? o.tokenFile : o.mapImage) = value;
    } else if (name == "--web-dir") {
      if (value.empty()) {
        error = "--web-dir needs a folder";
        return EServiceParse::Error;
      }
      // A trailing '/' is ensured: "web" becomes "web/", and "web/" stays as given.
      o.webDir = value.back() == '/' ? value : value + "/";
    } else if (name == "--id") {
      // The id is a topic level of its own: MQTT's wildcards and separator would change what it means.
      bool clean = !value.empty() && value.size() <= 64;
      for (const char c : value) {
        clean = clean &&
                ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
      }
      if (!clean) {
        error = "--id takes 1 .. 64 letters, digits, '-' or '_', not '" + value + "'";
        return EServiceParse::Error;
      }
      o.id = value;
    } else if (name == "--origin") {
      std::vector<double> v;
      // The range checks run only after the list parsed with exactly two values, so v[0] and v[1]
      // exist. "91,0" and "0,181" are refused, while the bounds themselves are accepted.
      if (!ParseDecimalList(value, 2, v) || v[0] < -90.0 || v[0] > 90.0 || v[1] < -180.0 || v[1] > 180.0) {
        error = "--origin takes LAT,LON in degrees (-90 .. 90, -180 .. 180), not '" + value + "'";
        return EServiceParse::Error;
      }
      o.haveOrigin = true;
      o.originLatDeg = v[0];
      o.originLonDeg = v[1];
    } else if (name == "--map-extent") {
      std::vector<double> v;
      if (!ParseDecimalList(value, 4, v)) {
        error = "--map-extent takes four numbers W,S,E,N, not '" + value + "'";
        return EServiceParse::Error;
      }
      // Only the order is checked, not a degree range, because the extent may be in metres. The
      // negated comparison also refuses equal sides, e.g. 5,0,5,1.
      if (!(v[0] < v[2] && v[1] < v[3])) {
        error = "--map-extent W,S,E,N needs W < E and S < N, not '" + value + "'";
        return EServiceParse::Error;
      }
      o.mapExtent = {v[0], v[1], v[2], v[3]};
      // Kept in its own flag because the pairing check with --map-image runs after the loop.
      haveExtent = true;
    } else if (name == "--min-alert") {
      long long level = 0;
      if (!station_client::ParseWholeNumber(value, 0, 2, level)) {
        error = "--min-alert takes 0, 1 or 2, not '" + value + "'";
        return EServiceParse::Error;
      }
      o.minAlert = static_cast<int>(level);
    } else if (name == "--ground-below" || name == "--ground-hysteresis" || name == "--ground-hae") {
      double m = 0.0;
      const bool hysteresis = name == "--ground-hysteresis";
      // One branch serves three options with different bounds: --ground-below -1000 .. 1000,
      // --ground-hysteresis 0 .. 1000 and --ground-hae -1000 .. 10000 metres. The error text picks
      // the same bounds from `hysteresis` and `high`.
      const double low = hysteresis ? 0.0 : -1000.0;
      const double high = name == "--ground-hae" ? 10000.0 : 1000.0;
      if (!ParseDecimal(value, m) || m < low || m > high) {
        error = name + " takes metres " + (hysteresis ? "0" : "-1000") + " .. " + (high > 1000.0 ? "10000" : "1000") +
                ", not '" + value + "'";
        return EServiceParse::Error;
      }
      if (name == "--ground-below") {
        o.groundHeightM = m;
      } else if (hysteresis) {
        o.groundHysteresisM = m;
      } else {
        // haveGroundHae records that a height was given, since 0 is itself a valid height.
        o.haveGroundHae = true;
        o.groundHaeM = m;
      }
    } else if (name == "--cot") {
      o.cotUrls.push_back(value); // checked by main against the CoT URL forms, with the sender's own line
    } else if (name == "--cot-cert" || name == "--cot-key" || name == "--cot-ca") {
      if (value.empty()) {
        error = name + " needs a file name";
        return EServiceParse::Error;
      }
      (name == "--cot-cert" ? o.cotCert : name == "--cot-key" ? o.cotKey : o.cotCa) = value;
    } else if (name == "--cot-type" || name == "--cot-ground-type") {
      if (!CotTypeText(value)) {
        error = name + " takes a CoT type such as a-u-A-M-H-Q (letters, digits and '-'), not '" + value + "'";
        return EServiceParse::Error;
      }
      (name == "--cot-type" ? o.cotType : o.cotGroundType) = value;
    } else if (name == "--sapient") {
      if (!serve::SplitHostPort(value, o.sapientHost, o.sapientPort)) {
        error = "--sapient takes HOST:PORT of the fusion node, not '" + value + "'";
        return EServiceParse::Error;
      }
    } else if (name == "--sapient-status") {
      double s = 0.0;
      if (!ParseDecimal(value, s) || s < 0.5 || s > 600.0) {
        error = "--sapient-status takes seconds 0.5 .. 600, not '" + value + "'";
        return EServiceParse::Error;
      }
      o.sapientStatusS = s;
    } else if (name == "--tiles") {
      if (!TileTemplateUsable(value)) {
        error = "--tiles takes an http:// or https:// URL with {z}, {x} and {y}, not '" + value + "'";
        return EServiceParse::Error;
      }
      o.tilesUrl = value;
    } else if (name == "--tiles-attribution") {
      // Only the length is limited. An empty value leaves the field empty, which the check after
      // the loop treats as not given.
      if (value.size() > 300) {
        error = "--tiles-attribution takes at most 300 characters";
        return EServiceParse::Error;
      }
      o.tilesAttribution = value;
    } else if (name == "--track-end") {
      double s = 0.0;
      if (!ParseDecimal(value, s) || s < 0.5 || s > 3600.0) {
        error = "--track-end takes seconds 0.5 .. 3600, not '" + value + "'";
        return EServiceParse::Error;
      }
      o.trackEndS = s;
    }
  }
  // Cross-option rules run after every argument is read, so "--cot-bearings" may come before or
  // after "--cot". They are checked in this fixed order and only the first broken one is reported.
  if (o.cotBearings && o.cotUrls.empty()) {
    error = "--cot-bearings needs --cot URL";
    return EServiceParse::Error;
  }
  // Certificate and key must come as a pair; --cot-ca on its own is allowed.
  if ((!o.cotCert.empty() || !o.cotKey.empty()) && (o.cotCert.empty() || o.cotKey.empty())) {
    error = "--cot-cert and --cot-key go together";
    return EServiceParse::Error;
  }
  if (!o.tilesAttribution.empty() && o.tilesUrl.empty()) {
    error = "--tiles-attribution needs --tiles URL_TEMPLATE";
    return EServiceParse::Error;
  }
  if (o.mqttHost.empty()) {
    error = "--mqtt HOST:PORT is required";
    return EServiceParse::Error;
  }
  // Image and extent must be given together: an image needs a place, and an extent alone has
  // nothing to place.
  if (!o.mapImage.empty() && !haveExtent) {
    error = "--map-image needs --map-extent W,S,E,N: where the picture lies";
    return EServiceParse::Error;
  }
  if (o.mapImage.empty() && haveExtent) {
    error = "--map-extent needs --map-image FILE";
    return EServiceParse::Error;
  }
  out = o;
  return EServiceParse::Run;
}

} // namespace fusion_service
