/*
 * Reads, checks and writes the JSON site object of one array with rapidjson. LoadSiteFile reads a
 * bounded number of bytes from disk and hands the text to ParseSite. ParseSite refuses unknown
 * members first, then picks the geographic or the local place from the members present and
 * range-checks each value through Number. SiteJson writes a site back with the same member names.
 * Every failure leaves `out` as it was and puts one line in `error`.
 */
#include "tools/geo/site.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace geo {
namespace {

constexpr double kMaxHeightM = 20000.0;
constexpr double kMaxLocalM = 1.0e6;
// LoadSiteFile reads one byte more than this, so a file of exactly this size passes and anything
// larger is refused without reading the rest.
constexpr std::size_t kMaxFileBytes = std::size_t{64} * 1024;

// Reads member `key` as a finite number in [lo, hi], both ends included. A missing member, a
// non-number and a value outside the range each set their own message and return false; on a range
// failure `out` already holds the refused value.
bool Number(const rapidjson::Value &doc, const char *key, double lo, double hi, double &out, std::string &error) {
  const auto it = doc.FindMember(key);
  if (it == doc.MemberEnd()) {
    error = std::string("site: \"") + key + "\" is missing";
    return false;
  }
  if (!it->value.IsNumber()) {
    error = std::string("site: \"") + key + "\" is not a number";
    return false;
  }
  out = it->value.GetDouble();
  if (!std::isfinite(out) || out < lo || out > hi) {
    std::ostringstream s;
    s << "site: \"" << key << "\" must lie in " << lo << " .. " << hi;
    error = s.str();
    return false;
  }
  return true;
}

} // namespace

bool ParseSite(std::string_view text, TSite &out, std::string &error) {
  rapidjson::Document doc;
  doc.Parse(text.data(), text.size());
  if (doc.HasParseError()) {
    error = std::string("site: not JSON (") + rapidjson::GetParseError_En(doc.GetParseError()) + " at byte " +
            std::to_string(doc.GetErrorOffset()) + ")";
    return false;
  }
  if (!doc.IsObject()) {
    error = "site: not a JSON object";
    return false;
  }
  // Every member name is checked before any value is read, so an unknown member is reported even
  // when the place members are also wrong.
  for (const auto &m : doc.GetObject()) {
    const std::string_view key(m.name.GetString(), m.name.GetStringLength());
    if (key != "lat" && key != "lon" && key != "height" && key != "east" && key != "north" && key != "up" &&
        key != "heading" && key != "upside_down") {
      error = "site: unknown member \"" + std::string(key) +
              "\" (known: lat, lon, height or east, north, up; heading; upside_down)";
      return false;
    }
  }
  // Any one member of a group selects that group. A group given only in part, such as "lat" alone,
  // then fails in Number as missing.
  const bool anyGeo = doc.HasMember("lat") || doc.HasMember("lon") || doc.HasMember("height");
  const bool anyLocal = doc.HasMember("east") || doc.HasMember("north") || doc.HasMember("up");
  if (anyGeo && anyLocal) {
    error = "site: give either lat, lon, height or east, north, up, not both";
    return false;
  }
  if (!anyGeo && !anyLocal) {
    error = "site: no place: give lat, lon, height or east, north, up";
    return false;
  }
  TSite site;
  site.geographic = anyGeo;
  if (anyGeo) {
    // The calls short-circuit in order, so the error names the first bad member of the group.
    if (!Number(doc, "lat", -90.0, 90.0, site.geodetic.latDeg, error) ||
        !Number(doc, "lon", -180.0, 180.0, site.geodetic.lonDeg, error) ||
        !Number(doc, "height", -kMaxHeightM, kMaxHeightM, site.geodetic.heightM, error)) {
      return false;
    }
  } else if (!Number(doc, "east", -kMaxLocalM, kMaxLocalM, site.enu[0], error) ||
             !Number(doc, "north", -kMaxLocalM, kMaxLocalM, site.enu[1], error) ||
             !Number(doc, "up", -kMaxHeightM, kMaxHeightM, site.enu[2], error)) {
    return false;
  }
  const auto heading = doc.FindMember("heading");
  // A null heading counts as absent and leaves headingDeg NaN, which is how SiteJson writes an
  // unknown heading.
  if (heading != doc.MemberEnd() && !heading->value.IsNull()) {
    if (!Number(doc, "heading", 0.0, 360.0, site.headingDeg, error)) {
      return false;
    }
    // Number accepts 360 because its range is closed; it is refused here, so a known heading
    // always lies in [0, 360).
    if (site.headingDeg >= 360.0) {
      error = "site: \"heading\" must lie in 0 .. 360 (360 excluded; north is 0)";
      return false;
    }
  }
  const auto upside = doc.FindMember("upside_down");
  if (upside != doc.MemberEnd()) {
    if (!upside->value.IsBool()) {
      error = "site: \"upside_down\" must be true or false";
      return false;
    }
    site.upsideDown = upside->value.GetBool();
  }
  // The site is assigned only after every check, so a failed parse never leaves a half-filled
  // `out`.
  out = site;
  return true;
}

bool LoadSiteFile(const std::string &path, TSite &out, std::string &error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read the site file " + path;
    return false;
  }
  std::string text;
  text.resize(kMaxFileBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // gcount gives the bytes actually read: the whole file when it is smaller than the buffer.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxFileBytes) {
    error = path + ": a site file is a small JSON object (this one is larger than 64 KiB)";
    return false;
  }
  if (!ParseSite(text, out, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

std::string SiteJson(const TSite &site) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartObject();
  if (site.geographic) {
    w.Key("lat");
    w.Double(site.geodetic.latDeg);
    w.Key("lon");
    w.Double(site.geodetic.lonDeg);
    w.Key("height");
    w.Double(site.geodetic.heightM);
  } else {
    w.Key("east");
    w.Double(site.enu[0]);
    w.Key("north");
    w.Double(site.enu[1]);
    w.Key("up");
    w.Double(site.enu[2]);
  }
  w.Key("heading");
  if (site.HeadingKnown()) {
    w.Double(site.headingDeg);
  } else {
    w.Null();
  }
  w.Key("upside_down");
  w.Bool(site.upsideDown);
  w.EndObject();
  return {buffer.GetString(), buffer.GetSize()};
}

} // namespace geo
