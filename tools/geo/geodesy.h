#pragma once
// Latitude/longitude on the WGS 84 ellipsoid and a local east/north/up frame in metres, and the directions an
// array reports turned into geographic ones. Pure; any thread.
//
// Heights: a site's "height" is metres above the ground, and the ground under all the sites of one area is taken
// as one horizontal plane: "up" is that height, and the ellipsoid height used in the conversions is the height
// itself. Over the few kilometres an area of arrays spans, the plane departs from the ellipsoid by well under a
// metre (about d^2 / 2R: 0.3 m at 2 km), far below the accuracy of acoustic bearings.

#include <array>

namespace geo {

using TVec3 = std::array<double, 3>; // east, north, up in metres

struct TGeodetic {
  double latDeg = 0.0;  // -90 .. 90, north positive
  double lonDeg = 0.0;  // -180 .. 180, east positive
  double heightM = 0.0; // above the ground plane (see above)
};

// The local frame's origin: the tangent plane touches the ellipsoid at `origin`; east, north and up follow it.
class TLocalFrame {
public:
  explicit TLocalFrame(const TGeodetic &origin);
  TVec3 ToEnu(const TGeodetic &p) const;
  TGeodetic ToGeodetic(const TVec3 &enu) const;
  const TGeodetic &Origin() const { return origin_; }

private:
  TGeodetic origin_;
  std::array<double, 3> originEcef_{};
  double sinLat_ = 0.0, cosLat_ = 1.0, sinLon_ = 0.0, cosLon_ = 1.0;
};

// Earth-centred, earth-fixed coordinates of a geodetic point (metres), and back (Bowring's method with two
// refinements: well under a millimetre anywhere near the surface).
std::array<double, 3> GeodeticToEcef(const TGeodetic &p);
TGeodetic EcefToGeodetic(const std::array<double, 3> &ecef);

// Degrees folded into [0, 360); NaN and infinities give NaN.
double WrapDeg360(double deg);

// The geographic bearing (degrees from north, clockwise, [0, 360)) of a direction the array reports as
// `azimuthDeg` (in its x-y plane from +x towards +y), for an array whose +x axis points at compass bearing
// `headingDeg`. Seen from above, +y lies 90 degrees counter-clockwise of +x on an upright array, so the bearing
// is heading - azimuth; an array hung upside down (turned about its x axis, +z pointing down) mirrors that:
// heading + azimuth.
double GeoBearingDeg(double azimuthDeg, double headingDeg, bool upsideDown);

// Elevation above the horizontal plane (degrees, -90 .. 90) of a direction at `polarDeg` from the array's +z
// axis: 90 - polar upright, polar - 90 upside down.
double ElevationDeg(double polarDeg, bool upsideDown);

} // namespace geo
