#include "tools/geo/geodesy.h"

#include <cmath>
#include <numbers>

namespace geo {
namespace {

// WGS 84.
constexpr double kA = 6378137.0;
constexpr double kF = 1.0 / 298.257223563;
constexpr double kB = kA * (1.0 - kF);
constexpr double kE2 = kF * (2.0 - kF);                  // first eccentricity squared
constexpr double kEp2 = kE2 / ((1.0 - kF) * (1.0 - kF)); // second eccentricity squared

constexpr double kRadPerDeg = std::numbers::pi / 180.0;

} // namespace

std::array<double, 3> GeodeticToEcef(const TGeodetic &p) {
  const double lat = p.latDeg * kRadPerDeg;
  const double lon = p.lonDeg * kRadPerDeg;
  const double sinLat = std::sin(lat);
  const double n = kA / std::sqrt(1.0 - kE2 * sinLat * sinLat);
  const double r = (n + p.heightM) * std::cos(lat);
  return {r * std::cos(lon), r * std::sin(lon), (n * (1.0 - kE2) + p.heightM) * sinLat};
}

TGeodetic EcefToGeodetic(const std::array<double, 3> &ecef) {
  const double x = ecef[0], y = ecef[1], z = ecef[2];
  const double p = std::hypot(x, y);
  TGeodetic out;
  out.lonDeg = std::atan2(y, x) / kRadPerDeg;
  // Bowring's starting value, then the iteration on the reduced latitude converges in two steps near the surface.
  double beta = std::atan2(z * kA, p * kB);
  double lat = 0.0;
  for (int i = 0; i < 3; ++i) {
    const double sb = std::sin(beta), cb = std::cos(beta);
    lat = std::atan2(z + kEp2 * kB * sb * sb * sb, p - kE2 * kA * cb * cb * cb);
    beta = std::atan((1.0 - kF) * std::tan(lat));
  }
  const double sinLat = std::sin(lat);
  const double n = kA / std::sqrt(1.0 - kE2 * sinLat * sinLat);
  // Near the poles p / cos(lat) loses precision; the z form holds there.
  if (std::abs(std::cos(lat)) > 1e-3) {
    out.heightM = p / std::cos(lat) - n;
  } else {
    out.heightM = z / sinLat - n * (1.0 - kE2);
  }
  out.latDeg = lat / kRadPerDeg;
  return out;
}

TLocalFrame::TLocalFrame(const TGeodetic &origin)
    : origin_(origin), originEcef_(GeodeticToEcef(origin)), sinLat_(std::sin(origin.latDeg * kRadPerDeg)),
      cosLat_(std::cos(origin.latDeg * kRadPerDeg)), sinLon_(std::sin(origin.lonDeg * kRadPerDeg)),
      cosLon_(std::cos(origin.lonDeg * kRadPerDeg)) {}

TVec3 TLocalFrame::ToEnu(const TGeodetic &p) const {
  // The ground plane: the point's ellipsoid position at the origin's height, then its own height straight up.
  TGeodetic onPlane = p;
  onPlane.heightM = origin_.heightM;
  const auto e = GeodeticToEcef(onPlane);
  const double dx = e[0] - originEcef_[0], dy = e[1] - originEcef_[1], dz = e[2] - originEcef_[2];
  const double east = -sinLon_ * dx + cosLon_ * dy;
  const double north = -sinLat_ * cosLon_ * dx - sinLat_ * sinLon_ * dy + cosLat_ * dz;
  return {east, north, p.heightM};
}

TGeodetic TLocalFrame::ToGeodetic(const TVec3 &enu) const {
  // ToEnu keeps the east and north components of a point on the ellipsoid (at the origin's height); start from
  // the tangent-plane point (e, n, 0) and correct with the residual until ToEnu gives (e, n) back.
  const double e = enu[0], n = enu[1];
  const double dx = -sinLon_ * e - sinLat_ * cosLon_ * n;
  const double dy = cosLon_ * e - sinLat_ * sinLon_ * n;
  const double dz = cosLat_ * n;
  TGeodetic g = EcefToGeodetic({originEcef_[0] + dx, originEcef_[1] + dy, originEcef_[2] + dz});
  // The tangent-plane point lies above the ellipsoid by about d^2 / 2R; two correction steps make the round trip
  // exact to well under a millimetre over tens of kilometres.
  for (int i = 0; i < 2; ++i) {
    g.heightM = origin_.heightM;
    const TVec3 back = ToEnu(g);
    const double de = e - back[0], dn = n - back[1];
    const double ddx = -sinLon_ * de - sinLat_ * cosLon_ * dn;
    const double ddy = cosLon_ * de - sinLat_ * sinLon_ * dn;
    const double ddz = cosLat_ * dn;
    const auto ecef = GeodeticToEcef(g);
    g = EcefToGeodetic({ecef[0] + ddx, ecef[1] + ddy, ecef[2] + ddz});
  }
  g.heightM = enu[2];
  return g;
}

double WrapDeg360(double deg) {
  if (!std::isfinite(deg)) {
    return std::nan("");
  }
  double w = std::fmod(deg, 360.0);
  if (w < 0.0) {
    w += 360.0;
  }
  // fmod of a tiny negative value plus 360 rounds to 360 itself.
  return w >= 360.0 ? 0.0 : w;
}

double GeoBearingDeg(double azimuthDeg, double headingDeg, bool upsideDown) {
  return WrapDeg360(upsideDown ? headingDeg + azimuthDeg : headingDeg - azimuthDeg);
}

double ElevationDeg(double polarDeg, bool upsideDown) { return upsideDown ? polarDeg - 90.0 : 90.0 - polarDeg; }

} // namespace geo
