/*
 * Moves a sound source along a straight-leg path of timed waypoints and places an array at a site
 * with a heading and an optional upside-down mount. Paths are parsed from "E,N,U@T;..." text and
 * must pass CheckPath (at least two finite waypoints, strictly increasing times) before any query.
 * PathState underlies the position, velocity and travel-time queries, holding the position at the
 * first or last waypoint outside the path's time span. The pose converts between east-north-up and
 * array axes. HeardDirection chains these: it solves for the emission time, then takes the path
 * position at that time as seen from the array.
 */
#include "tools/sim/world_path.h"

#include "tools/sim/sources.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <sstream>

namespace sim {

namespace {

constexpr double kDegToRad = std::numbers::pi / 180.0;

TVec3 Sub(const TVec3 &a, const TVec3 &b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double Dot(const TVec3 &a, const TVec3 &b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double Norm(const TVec3 &a) { return std::sqrt(Dot(a, a)); }

double Wrap360(double deg) {
  // floor keeps w in [0, 360), but rounding can give exactly 360 (for -1e-17, 360 - 1e-17 rounds
  // to 360), so that case maps to 0.
  const double w = deg - 360.0 * std::floor(deg / 360.0);
  return w >= 360.0 ? 0.0 : w;
}

std::string Num(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

// Position and velocity at path time t (one leg lookup for both).
void PathState(const TPath &path, double t, TVec3 &pos, TVec3 &vel) {
  // Needs a path that passes CheckPath: front() and back() of an empty list are undefined, and
  // equal times would make dt zero.
  const auto &w = path.waypoints;
  vel = {0.0, 0.0, 0.0};
  if (!(t > w.front().timeS)) { // NaN lands here too: a defined place
    pos = w.front().enuM;
    // Exactly at the first time the velocity is the first leg's; before it the source stands still
    // with zero velocity.
    if (t == w.front().timeS && w.size() > 1) {
      const double dt = w[1].timeS - w[0].timeS;
      vel = {(w[1].enuM[0] - w[0].enuM[0]) / dt, (w[1].enuM[1] - w[0].enuM[1]) / dt,
             (w[1].enuM[2] - w[0].enuM[2]) / dt};
    }
    return;
  }
  // At or after the last waypoint the source stays there with zero velocity.
  if (t >= w.back().timeS) {
    pos = w.back().enuM;
    return;
  }
  // First waypoint later than t; the leg runs from the one before it.
  const auto after = std::upper_bound(w.begin(), w.end(), t, [](double v, const TWaypoint &p) { return v < p.timeS; });
  // t lies strictly between the first and last times here, so `after` is neither begin nor end and
  // both waypoints exist.
  const TWaypoint &a = *(after - 1);
  const TWaypoint &b = *after;
  const double dt = b.timeS - a.timeS;
  const double f = (t - a.timeS) / dt;
  for (std::size_t i = 0; i < 3; ++i) {
    const double d = b.enuM[i] - a.enuM[i];
    pos[i] = a.enuM[i] + f * d;
    vel[i] = d / dt;
  }
}

} // namespace

bool ParsePoint(std::string_view text, TVec3 &out) {
  TVec3 p{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto comma = text.find(',');
    // The first two numbers must end at a comma and the third must not: "1,2" fails at i = 1, and
    // "1,2,3,4" fails at i = 2 because a comma remains.
    if ((i < 2) == (comma == std::string_view::npos) || !ParseDouble(text.substr(0, comma), p[i])) {
      return false;
    }
    text = i < 2 ? text.substr(comma + 1) : std::string_view{};
  }
  out = p;
  return true;
}

std::string CheckPath(const TPath &path) {
  const auto &w = path.waypoints;
  if (w.size() < 2) {
    return "a path needs at least two waypoints, not " + std::to_string(w.size());
  }
  for (std::size_t i = 0; i < w.size(); ++i) {
    const TWaypoint &p = w[i];
    if (!std::isfinite(p.enuM[0]) || !std::isfinite(p.enuM[1]) || !std::isfinite(p.enuM[2]) ||
        !std::isfinite(p.timeS)) {
      return "path waypoint " + std::to_string(i + 1) + " is not a finite position and time";
    }
    // Strictly increasing times give every leg a positive duration, so PathState and PathMaxSpeed
    // never divide by zero.
    if (i > 0 && !(p.timeS > w[i - 1].timeS)) {
      return "path waypoint " + std::to_string(i + 1) + " at T=" + Num(p.timeS) + " s is not later than waypoint " +
             std::to_string(i) + " at T=" + Num(w[i - 1].timeS) + " s";
    }
  }
  return {};
}

bool ParsePath(std::string_view text, TPath &out, std::string &error) {
  TPath path;
  std::string_view rest = text;
  while (true) {
    const auto semi = rest.find(';');
    // An empty item, as after a trailing ';', has no '@' and is reported as a bad waypoint.
    const std::string_view item = rest.substr(0, semi);
    const auto at = item.find('@');
    TWaypoint p;
    if (at == std::string_view::npos || !ParsePoint(item.substr(0, at), p.enuM) ||
        !ParseDouble(item.substr(at + 1), p.timeS)) {
      error = "bad path: waypoint " + std::to_string(path.waypoints.size() + 1) + " '" + std::string(item) +
              "' is not E,N,U@T (metres east, north, up; seconds)";
      return false;
    }
    path.waypoints.push_back(p);
    if (semi == std::string_view::npos) {
      break;
    }
    rest = rest.substr(semi + 1);
  }
  if (const std::string why = CheckPath(path); !why.empty()) {
    error = "bad path: " + why;
    return false;
  }
  // On any failure `out` keeps its old value.
  out = std::move(path);
  return true;
}

TVec3 PathPosition(const TPath &path, double t) {
  TVec3 pos{};
  TVec3 vel{};
  PathState(path, t, pos, vel);
  return pos;
}

TVec3 PathVelocity(const TPath &path, double t) {
  TVec3 pos{};
  TVec3 vel{};
  PathState(path, t, pos, vel);
  return vel;
}

double PathMaxSpeed(const TPath &path) {
  double fastest = 0.0;
  const auto &w = path.waypoints;
  for (std::size_t i = 1; i < w.size(); ++i) {
    // Motion along a leg is uniform, so each leg's length over its duration is its exact speed.
    fastest = std::max(fastest, Norm(Sub(w[i].enuM, w[i - 1].enuM)) / (w[i].timeS - w[i - 1].timeS));
  }
  return fastest;
}

double PathMinDistanceM(const TPath &path, const TVec3 &point) {
  const auto &w = path.waypoints;
  // An empty path gives 0.
  double nearest = w.empty() ? 0.0 : Norm(Sub(w.front().enuM, point));
  for (std::size_t i = 1; i < w.size(); ++i) {
    const TVec3 leg = Sub(w[i].enuM, w[i - 1].enuM);
    const double len2 = Dot(leg, leg);
    // Projects the point onto the leg and clamps to its ends (f > 1 picks the leg's end). A
    // zero-length leg uses its start.
    const double f = len2 > 0.0 ? std::clamp(Dot(Sub(point, w[i - 1].enuM), leg) / len2, 0.0, 1.0) : 0.0;
    const TVec3 closest = {w[i - 1].enuM[0] + f * leg[0], w[i - 1].enuM[1] + f * leg[1], w[i - 1].enuM[2] + f * leg[2]};
    nearest = std::min(nearest, Norm(Sub(closest, point)));
  }
  return nearest;
}

double PathMaxDistanceM(const TPath &path, const TVec3 &point) {
  // The distance to a point is convex along a straight leg: the farthest point of a leg is one of its ends.
  double farthest = 0.0;
  for (const TWaypoint &p : path.waypoints) {
    farthest = std::max(farthest, Norm(Sub(p.enuM, point)));
  }
  return farthest;
}

TVec3 TArrayPose::ToWorld(const TVec3 &a) const {
  // The heading is clockwise from north: at H = 90 the array's x axis points east.
  const double h = headingDeg * kDegToRad;
  const double sh = std::sin(h);
  const double ch = std::cos(h);
  const double flip = upsideDown ? -1.0 : 1.0;
  // x axis (sin H, cos H, 0); y axis flip * (-cos H, sin H, 0); z axis flip * (0, 0, 1).
  return {siteEnu[0] + a[0] * sh - flip * a[1] * ch, siteEnu[1] + a[0] * ch + flip * a[1] * sh,
          siteEnu[2] + flip * a[2]};
}

TVec3 TArrayPose::ToArray(const TVec3 &w) const {
  const double h = headingDeg * kDegToRad;
  const double sh = std::sin(h);
  const double ch = std::cos(h);
  const double flip = upsideDown ? -1.0 : 1.0;
  const TVec3 d = Sub(w, siteEnu);
  // The inverse of ToWorld: dotting d with each array axis.
  return {d[0] * sh + d[1] * ch, flip * (-d[0] * ch + d[1] * sh), flip * d[2]};
}

TArrayDirection DirectionInArray(const TArrayPose &pose, const TVec3 &pointEnu) {
  const TVec3 a = pose.ToArray(pointEnu);
  TArrayDirection d;
  d.distanceM = Norm(a);
  // At distance zero the angles stay as TArrayDirection initializes them.
  if (d.distanceM > 0.0) {
    // Azimuth turns from array x toward array y; the polar angle is measured from array z.
    d.azimuthDeg = Wrap360(std::atan2(a[1], a[0]) / kDegToRad);
    d.polarDeg = std::acos(std::clamp(a[2] / d.distanceM, -1.0, 1.0)) / kDegToRad;
  }
  return d;
}

double BearingFromAzimuthDeg(const TArrayPose &pose, double azimuthDeg) {
  // Bearings turn clockwise while azimuth turns from x toward y. Upside down mirrors y, so the
  // sign flips. Heading 90, azimuth 30 gives bearing 60, or 120 upside down.
  return Wrap360(pose.upsideDown ? pose.headingDeg + azimuthDeg : pose.headingDeg - azimuthDeg);
}

double BearingDeg(const TVec3 &fromEnu, const TVec3 &toEnu) {
  // atan2(east, north) is the compass bearing, clockwise from north.
  return Wrap360(std::atan2(toEnu[0] - fromEnu[0], toEnu[1] - fromEnu[1]) / kDegToRad);
}

double TravelTimeS(const TPath &path, const TVec3 &listenerEnu, double tHeard, double soundSpeed, double guessS) {
  TVec3 pos{};
  TVec3 vel{};
  double d = guessS;
  // A negative or NaN guess starts from the distance at the heard time over the speed of sound.
  if (!(d >= 0.0)) {
    PathState(path, tHeard, pos, vel);
    d = Norm(Sub(pos, listenerEnu)) / soundSpeed;
  }
  // g(d) = d - |P(tHeard - d) - L| / c is increasing (slope 1 + u.v / c with |v| < c): one root. Newton converges
  // in a step or two within a leg; across a corner the slope jumps, so after a few tries plain fixed-point steps
  // d <- |P(tHeard - d) - L| / c finish the job (a contraction by |v| / c).
  constexpr int kNewtonSteps = 8;
  constexpr int kMaxSteps = 200;
  for (int it = 0; it < kMaxSteps; ++it) {
    PathState(path, tHeard - d, pos, vel);
    const TVec3 r = Sub(pos, listenerEnu);
    const double dist = Norm(r);
    const double g = d - dist / soundSpeed;
    double slope = 1.0;
    // Newton's slope is used only for the first eight steps. A slope below 0.1 falls back to 1,
    // the plain fixed-point step d = dist / c. A source receding at 34 m/s with c = 340 gives a
    // slope of 1.1.
    if (it < kNewtonSteps && dist > 0.0) {
      slope = 1.0 + Dot(r, vel) / (dist * soundSpeed);
      if (slope < 0.1) {
        slope = 1.0;
      }
    }
    const double step = g / slope;
    d -= step;
    // Stops once a step is at most 1e-12 s; otherwise returns the last d after 200 steps.
    if (std::fabs(step) <= 1e-12) {
      break;
    }
  }
  return d;
}

double EmissionTime(const TPath &path, const TVec3 &listenerEnu, double tHeard, double soundSpeed) {
  return tHeard - TravelTimeS(path, listenerEnu, tHeard, soundSpeed);
}

TArrayDirection HeardDirection(const TPath &path, const TArrayPose &pose, double tHeard, double soundSpeed) {
  // The travel time is solved to the array's site, so every microphone shares one emission time.
  return DirectionInArray(pose, PathPosition(path, EmissionTime(path, pose.siteEnu, tHeard, soundSpeed)));
}

} // namespace sim
