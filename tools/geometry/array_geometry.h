#pragma once
// Geometry of a four-capsule array as its builder measured it, and what the station's direction finder makes of
// it: the microphone locations of dir_def.json, the checks a usable array must pass, the lag window it needs and
// the direction error to expect from a given time-difference error. Pure functions, callable from any thread; used
// by ormelin_geometry and its tests.

#include "app/dir_def_params.h"

#include <array>
#include <string>
#include <vector>

namespace geometry {

inline constexpr int kCapsules = 4;
inline constexpr int kMaxChannel = 63;             // ALSA capture channels 0..63
inline constexpr double kMinSpacing_mm = 5.0;      // closer capsules are one capsule measured twice
inline constexpr double kMaxCoordinate_mm = 1e5;   // 100 m: larger is a typing error, not an array
inline constexpr double kFlatTolerance_mm = 2.0;   // a ruler's error: capsules this close to a plane or line lie on it
inline constexpr double kFlatTolerance_rel = 0.02; // ... or this share of the aperture, whichever is larger

using TVec3 = std::array<double, 3>;

struct TCapsule {
  int Channel = 0; // 0-based ALSA capture channel
  TVec3 Pos_mm{};  // x, y, z, millimetres, in the builder's frame
};

// "CH:X,Y,Z" (channel, millimetres). False with a one-line reason in `error`.
bool ParseMicOption(const std::string &text, TCapsule &out, std::string &error);

// One capsule per line, "CH X Y Z" (millimetres), the fields separated by white space, ',' or ':'; '#' starts a
// comment; blank lines are skipped. Errors read "NAME:LINE: reason". Any number of capsules is returned: the count
// is checked by CheckCapsules.
bool ParsePositionsText(const std::string &text, const std::string &name, std::vector<TCapsule> &out,
                        std::string &error);

// Four capsules evenly spaced on a horizontal circle (z = 0) centred on the reference point: capsule 1 (channels[0])
// on +x, the others every 90 degrees counter-clockwise seen from above (towards +y).
std::vector<TCapsule> CirclePreset(double diameter_mm, const std::array<int, kCapsules> &channels);
// The same layout for a square of the given side: its corners lie on a circle of diameter side * sqrt(2), so +x
// runs from the centre through the corner of capsule 1.
std::vector<TCapsule> SquarePreset(double side_mm, const std::array<int, kCapsules> &channels);

// The array the station ships with (settings/dir_def.json), millimetres: Mic1 100 mm straight above the reference
// point, Mic2..Mic4 on a 100 mm radius in the horizontal plane at azimuth 0, 120 and 240 degrees.
std::array<TVec3, kCapsules> ShippedArray_mm();

struct TArrayShape {
  bool Planar = false;
  TVec3 Normal{0.0, 0.0, 1.0}; // unit normal of the best-fitting plane, z >= 0
  double OffPlane_mm = 0.0;    // largest distance of a capsule from that plane
  double Tolerance_mm = 0.0;   // flatness tolerance applied (kFlatTolerance_mm or _rel of the aperture)
  double Aperture_mm = 0.0;    // largest distance between two capsules
  int WidestA = 0;             // that pair, 0-based in reader order
  int WidestB = 1;
  double Closest_mm = 0.0; // smallest distance between two capsules
};

// "" when the capsules make a usable array for the direction finder; otherwise ONE line naming the first fault:
// not four capsules, a channel outside 0..kMaxChannel or used twice, a position not finite or beyond
// kMaxCoordinate_mm, two capsules closer than kMinSpacing_mm, all four on one line. Fills `shape` on success.
std::string CheckCapsules(const std::vector<TCapsule> &caps, TArrayShape &shape);

// Capsule positions moved so that their centroid is the reference point.
std::vector<TCapsule> Centred(std::vector<TCapsule> caps);

// A capsule's location as dir_def.json holds it: L in cm, Fi (azimuth from +x towards +y) in [0, 360) degrees,
// Tetta (polar angle from +z) in [0, 180] degrees, each rounded to 1e-7 so that exact layouts give whole numbers.
// A capsule at the reference point is L 0, Fi 0, Tetta 0.
TSrcMirophoneLocation ToMicLocation(const TVec3 &pos_mm);
// The inverse, as the direction finder converts it: millimetres from cm and degrees.
TVec3 FromMicLocation(const TSrcMirophoneLocation &loc);

// Smallest "SM_Disp" (samples) for an array `aperture_m` wide: the largest pair delay aperture / vSound * fs, 5 %
// more for air colder than the file's speed of sound (-5 % is about -35 C from 20 C), plus the one sample the
// station's start-up check keeps as margin, rounded up. Kept as a double: a huge aperture must not overflow.
double NeededSmDisp(double aperture_m, double fs_hz, double vSound_mps);

struct TSmDispPlan {
  int Value = 0;     // SM_Disp to write
  std::string Note;  // one line when Value was raised above the template's
  std::string Error; // one line when no SM_Disp the frame size allows is large enough
};
// The template's SM_Disp, raised to NeededSmDisp when smaller; never lowered. The lag window must fit the frame
// (SM_Disp <= FrameSize / 2 - 6). A template whose FSampling, VSound or FrameSize is unusable is left for the
// station's own check to name: the template value comes back unchanged.
TSmDispPlan PlanSmDisp(int templateValue, int frameSize, double aperture_m, double fs_hz, double vSound_mps);

// Top of the band the direction finder correlates, Hz: its band-pass filter's edges are normalised by twice the
// sampling rate, so the band ends at F_flt_max / 2 (and never above fs / 2).
double DirectionBandTop_hz(double fltMax_hz, double fs_hz);

struct TLimitNotes {
  std::vector<std::string> Notes;    // facts of the layout the user must know (the planar mirror)
  std::vector<std::string> Warnings; // apertures too small or too large for the settings
};
// One line each: the planar limit; an aperture whose largest delay is under one sample; spacing above half a
// wavelength at the top of the direction band (spatial aliasing). fs, vSound, fltMax as in the settings.
TLimitNotes DescribeLimits(const TArrayShape &shape, double fs_hz, double vSound_mps, double fltMax_hz);

// One-sigma direction errors, degrees; +infinity where the geometry cannot resolve the angle at all.
struct TAngleErrors {
  double Azimuth_deg = 0.0;
  double Elevation_deg = 0.0;
};

// Least-squares propagation through the locator's own model (the source 100 m from the reference point, the six
// pair path differences, and the common offset beta it fits with the two angles): each pair's path difference
// carries an independent error of sigmaPath_m (metres), all pairs weighted alike. Direction: azimuth from +x
// towards +y, elevation above the x-y plane, degrees. mics_m: reader order, metres.
TAngleErrors DirectionErrors(const std::array<TVec3, kCapsules> &mics_m, double sigmaPath_m, double azimuth_deg,
                             double elevation_deg);

struct TAccuracy {
  double AzimuthMedian_deg = 0.0;
  double AzimuthWorst_deg = 0.0;
  double ElevationMedian_deg = 0.0;
  double ElevationWorst_deg = 0.0;
};
// DirectionErrors over the azimuths 0, 1, .., 359 degrees at one elevation: the median and the largest.
TAccuracy AccuracyAtElevation(const std::array<TVec3, kCapsules> &mics_m, double sigmaPath_m, double elevation_deg);

// Reader-order positions in metres.
std::array<TVec3, kCapsules> PositionsMetres(const std::vector<TCapsule> &caps);

} // namespace geometry
