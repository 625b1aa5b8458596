#pragma once
// The site file of an array: where it stands and which way it faces. A JSON object with either
//   "lat", "lon" (degrees, WGS 84) and "height" (metres above the ground), or
//   "east", "north", "up" (metres in a local frame the user picks for all arrays of an area),
// and optionally "heading" (compass bearing of the array's +x axis, degrees, 0 <= heading < 360; without it the
// array's directions cannot be turned into geographic ones) and "upside_down" (true when the array hangs with its
// +z axis down). The same object, written by SiteJson, is what the hub publishes for the fusion service. Pure.

#include "tools/geo/geodesy.h"

#include <limits>
#include <string>
#include <string_view>

namespace geo {

struct TSite {
  bool geographic = false;                                      // true: lat/lon/height given; false: east/north/up
  TGeodetic geodetic;                                           // when geographic
  TVec3 enu{};                                                  // when not geographic
  double headingDeg = std::numeric_limits<double>::quiet_NaN(); // NaN: not known
  bool upsideDown = false;

  bool HeadingKnown() const { return headingDeg == headingDeg; }
};

// False and one line in `error` ("site: ...") for anything but the object above: not JSON, a member missing or of
// the wrong type, both kinds of place or a mix of them, values out of range (latitude beyond 90, longitude beyond
// 180, a heading outside 0 .. 360, numbers that are not finite, heights beyond +-20 km, east/north beyond
// +-1000 km), unknown members (a misspelt "heading" would otherwise be dropped silently).
bool ParseSite(std::string_view text, TSite &out, std::string &error);

// Reads and parses a site file; the error names the file.
bool LoadSiteFile(const std::string &path, TSite &out, std::string &error);

// {"lat":..,"lon":..,"height":..,"heading":..|null,"upside_down":false} or {"east":..,"north":..,"up":..,...};
// ParseSite reads it back to the same site (heading null is read as unknown).
std::string SiteJson(const TSite &site);

} // namespace geo
