#pragma once
// A source flying a path in a world frame shared by several virtual arrays, and the geometry that places it in
// one array's own frame. Pure functions, any thread; the scene renders with them and the benchmarks take their
// ground truth from them.
//
// World frame: east, north, up in metres (TVec3 = {E, N, U}). Path time in seconds: the path's T = 0 is an
// instant the arrays agree on (ormelin_array_sim --path-start).
//
// Array frame of an array standing at `siteEnu` whose +x axis points at compass bearing H (`headingDeg`,
// clockwise from north): x = (sin H, cos H, 0), y = (-cos H, sin H, 0) (90 degrees counter-clockwise of x seen
// from above), z = up. An array hung upside down (turned half a turn about its x axis, +z pointing down) has y and
// z negated. Azimuths are measured in the array's x-y plane from +x towards +y and polar angles from +z (the
// station's convention), so a direction at array azimuth A has the compass bearing H - A (upright) or H + A
// (upside down).

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

using TVec3 = std::array<double, 3>; // world: east, north, up; array frame: x, y, z; metres

struct TWaypoint {
  TVec3 enuM{};
  double timeS = 0.0; // path time
};

// Straight legs between waypoints, each flown at constant speed. Valid paths (ParsePath, CheckPath) have at
// least two waypoints with finite coordinates and strictly ascending times.
struct TPath {
  std::vector<TWaypoint> waypoints;

  bool Empty() const { return waypoints.empty(); }
  double StartS() const { return waypoints.front().timeS; } // first waypoint's time
  double EndS() const { return waypoints.back().timeS; }    // last waypoint's time
};

// "E,N,U" in metres, three finite numbers.
bool ParsePoint(std::string_view text, TVec3 &out);

// "E,N,U@T;E,N,U@T;..." (metres, seconds). On failure `error` holds one line naming the bad waypoint (counted
// from 1) and `out` is unchanged.
bool ParsePath(std::string_view text, TPath &out, std::string &error);

// Empty when the path is valid, else one line.
std::string CheckPath(const TPath &path);

// Position at path time t: the first waypoint before the first time, the last after the last one.
TVec3 PathPosition(const TPath &path, double t);
// Velocity in m/s at path time t: zero before the first and from the last waypoint's time on; at a waypoint, the
// leg that starts there.
TVec3 PathVelocity(const TPath &path, double t);
// Fastest leg's speed, m/s.
double PathMaxSpeed(const TPath &path);
// Nearest and farthest distance (m) of the whole path (every leg, not only the waypoints) from `point`.
double PathMinDistanceM(const TPath &path, const TVec3 &point);
double PathMaxDistanceM(const TPath &path, const TVec3 &point);

// Where an array stands and how it is turned (frames above).
struct TArrayPose {
  TVec3 siteEnu{};         // the array's origin, world metres
  double headingDeg = 0.0; // compass bearing of the array's +x axis, degrees clockwise from north
  bool upsideDown = false; // +z points down (the array turned about its x axis)

  // Array-frame coordinates (metres) to the world point; and a world point to array-frame coordinates relative
  // to the site.
  TVec3 ToWorld(const TVec3 &arrayXyz) const;
  TVec3 ToArray(const TVec3 &worldEnu) const;
};

struct TArrayDirection {
  double azimuthDeg = 0.0; // [0, 360), x-y plane from +x towards +y
  double polarDeg = 0.0;   // 0 .. 180 from +z
  double distanceM = 0.0;  // from the site; 0 gives azimuth and polar angle 0
};

// Direction and distance of a world point as the array sees it.
TArrayDirection DirectionInArray(const TArrayPose &pose, const TVec3 &pointEnu);

// Compass bearing (degrees clockwise from north, [0, 360)) of the direction the array reports at `azimuthDeg`;
// and the compass bearing from one world point to another (0 when they share E and N).
double BearingFromAzimuthDeg(const TArrayPose &pose, double azimuthDeg);
double BearingDeg(const TVec3 &fromEnu, const TVec3 &toEnu);

// Sound travel: the source's sound that reaches the point `listenerEnu` at path time tHeard left the source at
// tEmit = tHeard - travel, where travel = |P(tEmit) - listener| / soundSpeed (m/s). Solved by Newton's method
// (falling back to the fixed-point iteration, a contraction while the path is slower than sound) to 1e-12 s.
// `guessS` (a travel time close by, e.g. the previous sample's; negative: none) only speeds it up.
double TravelTimeS(const TPath &path, const TVec3 &listenerEnu, double tHeard, double soundSpeed, double guessS = -1.0);
double EmissionTime(const TPath &path, const TVec3 &listenerEnu, double tHeard, double soundSpeed);

// The direction in the array frame that the sound arriving at the array's origin at path time tHeard came from
// (where the source was when it emitted that sound): what an ideal direction finder at the site reports then.
TArrayDirection HeardDirection(const TPath &path, const TArrayPose &pose, double tHeard, double soundSpeed);

} // namespace sim
