/*
 * Checks and describes a four-capsule microphone array. It parses capsule positions from an option
 * or a text file, validates channels, spacing and shape, and converts positions to and from the
 * distance/azimuth/polar form written to dir_def.json. It also sizes SM_Disp from the largest
 * delay and estimates direction accuracy. CheckCapsules fills a TArrayShape that DescribeLimits
 * turns into notes and warnings. DirectionErrors and AccuracyAtElevation build a TX4DirDefiner
 * from positions in metres and read the angle errors off the pseudo-inverse of the normal matrix
 * of its J_fun. SymmetricEigen serves both the shape check and the error estimate.
 */
#include "tools/geometry/array_geometry.h"

#include "dir_def_core/direction_settings.h"
#include "dir_def_core/x4_dir_definer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>

namespace geometry {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kDegToRad = kPi / 180.0;
constexpr double kInf = std::numeric_limits<double>::infinity();
// Eigenvalues of the normal matrix below this share of the largest are directions the delays do not see: their
// singular values are a million times smaller, so a parameter along them is not measured at all.
constexpr double kNullEigenShare = 1e-12;
// A parameter whose unit vector has at least this much of a null direction is unresolved.
constexpr double kNullComponent = 1e-6;
// Rounding of the values written to dir_def.json (cm and degrees): far below any measurement, and exact layouts
// come out as whole numbers.
constexpr double kFileQuantum = 1e-7;

using TMat3 = std::array<std::array<double, 3>, 3>;

// from_chars takes no leading '+', so one is skipped here. The parse must use the whole text, and
// a lone "+" or empty text fails.
bool ParseInt(const std::string &text, int &v) {
  const char *first = text.data();
  const char *last = first + text.size();
  if (first != last && *first == '+') {
    ++first;
  }
  const auto [p, ec] = std::from_chars(first, last, v);
  return ec == std::errc() && p == last && first != last;
}

bool ParseNumber(const std::string &text, double &v) {
  const char *first = text.data();
  const char *last = first + text.size();
  if (first != last && *first == '+') {
    ++first;
  }
  const auto [p, ec] = std::from_chars(first, last, v);
  return ec == std::errc() && p == last && first != last;
}

// Splits a positions line on whitespace, commas and colons alike, so "0: 10, 20, 30" and "0 10 20
// 30" both give four fields.
std::vector<std::string> Fields(std::string line) {
  std::replace_if(
      line.begin(), line.end(), [](char c) { return c == ',' || c == ':'; }, ' ');
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) {
    out.push_back(f);
  }
  return out;
}

// Channel and three coordinates from their texts; `what` starts the error line.
bool CapsuleFromFields(const std::vector<std::string> &f, const std::string &what, TCapsule &out, std::string &error) {
  if (f.size() != 4) {
    error = what + "expected a channel and three coordinates in millimetres, got " + std::to_string(f.size()) +
            " field" + (f.size() == 1 ? "" : "s");
    return false;
  }
  TCapsule c;
  if (!ParseInt(f[0], c.Channel)) {
    error = what + "channel '" + f[0] + "' is not a channel number (0..63)";
    return false;
  }
  for (std::size_t k = 0; k < 3; ++k) {
    if (!ParseNumber(f[k + 1], c.Pos_mm[k])) {
      error = what + "coordinate '" + f[k + 1] + "' is not a number";
      return false;
    }
  }
  out = c;
  return true;
}

double Distance(const TVec3 &a, const TVec3 &b) {
  const double dx = a[0] - b[0];
  const double dy = a[1] - b[1];
  const double dz = a[2] - b[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

double Dot(const TVec3 &a, const TVec3 &b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Eigen-decomposition of a symmetric 3x3 matrix by cyclic Jacobi rotations: values[i] with the unit vector in
// column i of `vectors`, ascending. A handful of sweeps reaches rounding for a 3x3.
void SymmetricEigen(TMat3 a, std::array<double, 3> &values, TMat3 &vectors) {
  TMat3 v{{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}};
  for (int sweep = 0; sweep < 50; ++sweep) {
    const double off = a[0][1] * a[0][1] + a[0][2] * a[0][2] + a[1][2] * a[1][2];
    const double diag = a[0][0] * a[0][0] + a[1][1] * a[1][1] + a[2][2] * a[2][2];
    // Convergence means the off-diagonal sum of squares is below 1e-30 of the diagonal's; at most
    // 50 sweeps are made.
    if (off <= 1e-30 * diag || off == 0.0) {
      break;
    }
    for (int p = 0; p < 2; ++p) {
      for (int q = p + 1; q < 3; ++q) {
        if (a[p][q] == 0.0) {
          continue;
        }
        // The rotation that zeroes a[p][q]: tan(2 phi) = 2 a_pq / (a_qq - a_pp), the smaller root for t.
        const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
        // c = cos(phi) and s = sin(phi) follow from t = tan(phi); for a large theta, t is about 1
        // / (2 theta), a small rotation.
        const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        for (int k = 0; k < 3; ++k) { // columns p, q of a R
          const double akp = a[k][p];
          const double akq = a[k][q];
          a[k][p] = c * akp - s * akq;
          a[k][q] = s * akp + c * akq;
        }
        for (int k = 0; k < 3; ++k) { // rows p, q of R^T (a R)
          const double apk = a[p][k];
          const double aqk = a[q][k];
          a[p][k] = c * apk - s * aqk;
          a[q][k] = s * apk + c * aqk;
        }
        for (int k = 0; k < 3; ++k) {
          const double vkp = v[k][p];
          const double vkq = v[k][q];
          v[k][p] = c * vkp - s * vkq;
          v[k][q] = s * vkp + c * vkq;
        }
      }
    }
  }
  std::array<int, 3> order{0, 1, 2};
  // Sorting by the final diagonal orders the pairs ascending; the columns of v move with them, so
  // each vector stays with its value.
  std::sort(order.begin(), order.end(), [&](int i, int j) { return a[i][i] < a[j][j]; });
  for (int i = 0; i < 3; ++i) {
    values[i] = a[order[i]][order[i]];
    for (int k = 0; k < 3; ++k) {
      vectors[k][i] = v[k][order[i]];
    }
  }
}

std::string Fixed(double v, int decimals) {
  std::ostringstream s;
  s.setf(std::ios::fixed);
  s.precision(decimals);
  s << v;
  return s.str();
}

// Example: 12.999999996 becomes 13, and -0.00000000004 becomes 0, not -0.
double RoundForFile(double v) {
  const double r = std::round(v / kFileQuantum) * kFileQuantum;
  return r == 0.0 ? 0.0 : r; // no "-0" in the file
}

// Direction errors with a definer whose MicXYZ is set; sigmaPath_m in metres.
TAngleErrors ErrorsWith(const dir_def_core::TX4DirDefiner &def, double sigmaPath_m, double azimuth_deg,
                        double elevation_deg) {
  dir_def_core::TX4DirDefiner::TMatrix j;
  // The definer takes azimuth, polar angle from +z (90 - elevation) and beta as zero, all in
  // radians.
  def.J_fun({azimuth_deg * kDegToRad, (90.0 - elevation_deg) * kDegToRad, 0.0}, j);
  // Normal matrix J^T J of (phi, theta, beta); beta's column is all ones.
  TMat3 f{};
  for (const auto &row : j) {
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        f[r][c] += row[r] * row[c];
      }
    }
  }
  std::array<double, 3> values{};
  TMat3 vectors{};
  SymmetricEigen(f, values, vectors);
  // values are ascending, so values[2] is the largest and sets the floor.
  const double floor = kNullEigenShare * values[2];
  // Variance of parameter p in path units: sum over the seen directions of v_p^2 / lambda, the pseudo-inverse; a
  // parameter with a share in a direction the delays do not see is not measured.
  std::array<double, 2> var{};
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < 3; ++i) {
      const double share = vectors[p][i];
      if (!(values[i] > floor)) {
        if (std::fabs(share) > kNullComponent) {
          // An unseen direction that touches phi or theta leaves that angle unmeasured: its
          // variance is infinite, and sqrt keeps it infinite in the result. A direction it does
          // not touch beyond kNullComponent is skipped.
          var[p] = kInf;
          break;
        }
        continue;
      }
      var[p] += share * share / values[i];
    }
  }
  // sqrt(var) is radians per metre of path error; times sigmaPath_m it gives radians, and dividing
  // by kDegToRad gives degrees. Example: var 4 and sigma 0.001 m give 2 * 0.001 = 0.002 rad, about
  // 0.115 degrees.
  const double scale = sigmaPath_m / kDegToRad;
  return {std::sqrt(var[0]) * scale, std::sqrt(var[1]) * scale};
}

// Takes a copy and sorts it; an even count averages the middle two, so {1, 3, 5, 7} gives 4.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

} // namespace

bool ParseMicOption(const std::string &text, TCapsule &out, std::string &error) {
  const auto colon = text.find(':');
  // Exactly one colon is allowed: "0:1,2,3" passes, while "0:1:2" and "1,2,3" are refused before
  // any number is read.
  if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) {
    error = "--mic '" + text + "': expected CHANNEL:X,Y,Z (millimetres), e.g. 0:0,0,100";
    return false;
  }
  // The coordinates are split on commas by hand, keeping empty pieces and spaces. So "0:1,,3"
  // gives an empty field and "0:1, 2,3" a field " 2", and ParseNumber refuses both.
  std::vector<std::string> f{text.substr(0, colon)};
  std::string coords = text.substr(colon + 1);
  std::size_t start = 0;
  for (;;) {
    const auto comma = coords.find(',', start);
    f.push_back(coords.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  return CapsuleFromFields(f, "--mic '" + text + "': ", out, error);
}

bool ParsePositionsText(const std::string &text, const std::string &name, std::vector<TCapsule> &out,
                        std::string &error) {
  std::vector<TCapsule> caps;
  std::istringstream in(text);
  int lineNo = 0;
  for (std::string line; std::getline(in, line);) {
    ++lineNo;
    // Text from '#' to the end of the line is a comment. Lines left blank are skipped but still
    // counted, so error line numbers match the file.
    line = line.substr(0, line.find('#'));
    const std::vector<std::string> f = Fields(line);
    if (f.empty()) {
      continue;
    }
    TCapsule c;
    if (!CapsuleFromFields(f, name + ":" + std::to_string(lineNo) + ": ", c, error)) {
      return false;
    }
    caps.push_back(c);
  }
  // `out` is replaced only when every line parses; empty text gives an empty list and true.
  out = std::move(caps);
  return true;
}

std::vector<TCapsule> CirclePreset(double diameter_mm, const std::array<int, kCapsules> &channels) {
  const double r = diameter_mm / 2.0;
  // Exact quarter turns: (r, 0), (0, r), (-r, 0), (0, -r), without cos(pi/2) rounding.
  const std::array<std::array<double, 2>, kCapsules> unit{{{1.0, 0.0}, {0.0, 1.0}, {-1.0, 0.0}, {0.0, -1.0}}};
  std::vector<TCapsule> caps(kCapsules);
  for (std::size_t i = 0; i < kCapsules; ++i) {
    // channels[i] goes to the i-th quarter turn, counter-clockwise from +x, all at z = 0.
    caps[i].Channel = channels[i];
    caps[i].Pos_mm = {r * unit[i][0], r * unit[i][1], 0.0};
  }
  return caps;
}

std::vector<TCapsule> SquarePreset(double side_mm, const std::array<int, kCapsules> &channels) {
  // The square's corners sit on the axes at half its diagonal. Side 100 gives diameter 141.4,
  // corners at 70.7 mm and neighbours 100 mm apart.
  return CirclePreset(side_mm * std::sqrt(2.0), channels);
}

std::array<TVec3, kCapsules> ShippedArray_mm() {
  // One capsule sits 100 mm up on +z and three at 100 mm radius in the x-y plane at 0, 120 and 240
  // degrees; s = 100 sin 60 = 86.6 mm.
  const double s = 100.0 * std::sqrt(3.0) / 2.0;
  return {{{0.0, 0.0, 100.0}, {100.0, 0.0, 0.0}, {-50.0, s, 0.0}, {-50.0, -s, 0.0}}};
}

std::string CheckCapsules(const std::vector<TCapsule> &caps, TArrayShape &shape) {
  // On any error the message is returned and `shape` is left as it was; an empty string means the
  // capsules passed and `shape` is filled.
  if (caps.size() != kCapsules) {
    return "four capsules needed, got " + std::to_string(caps.size());
  }
  for (std::size_t i = 0; i < caps.size(); ++i) {
    const std::string who = "capsule " + std::to_string(i + 1) + " (channel " + std::to_string(caps[i].Channel) + ")";
    if (caps[i].Channel < 0 || caps[i].Channel > kMaxChannel) {
      return who + ": channel must be from 0 to " + std::to_string(kMaxChannel);
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (caps[j].Channel == caps[i].Channel) {
        return who + ": channel already used by capsule " + std::to_string(j + 1);
      }
    }
    for (const double v : caps[i].Pos_mm) {
      if (!std::isfinite(v)) {
        return who + ": position is not a finite number";
      }
      if (std::fabs(v) > kMaxCoordinate_mm) {
        std::ostringstream value;
        value << v; // 1e+308, not three hundred digits
        return who + ": coordinate " + value.str() + " mm lies beyond " + Fixed(kMaxCoordinate_mm / 1000, 0) +
               " m (positions are millimetres)";
      }
    }
  }
  TArrayShape s;
  s.Aperture_mm = 0.0;
  s.Closest_mm = kInf;
  // One pass over the six pairs refuses any pair closer than kMinSpacing_mm and records the
  // closest distance, the widest pair and its distance as the aperture.
  for (int a = 0; a < kCapsules; ++a) {
    for (int b = a + 1; b < kCapsules; ++b) {
      const double d = Distance(caps[a].Pos_mm, caps[b].Pos_mm);
      if (d < kMinSpacing_mm) {
        return "capsules " + std::to_string(a + 1) + " and " + std::to_string(b + 1) + " lie " + Fixed(d, 1) +
               " mm apart, under " + Fixed(kMinSpacing_mm, 0) + " mm: the same capsule measured twice?";
      }
      if (d > s.Aperture_mm) {
        s.Aperture_mm = d;
        s.WidestA = a;
        s.WidestB = b;
      }
      s.Closest_mm = std::min(s.Closest_mm, d);
    }
  }
  TVec3 centre{};
  for (const TCapsule &c : caps) {
    for (int k = 0; k < 3; ++k) {
      centre[k] += c.Pos_mm[k] / kCapsules;
    }
  }
  TMat3 scatter{};
  std::array<TVec3, kCapsules> rel{};
  for (int i = 0; i < kCapsules; ++i) {
    for (int k = 0; k < 3; ++k) {
      rel[i][k] = caps[i].Pos_mm[k] - centre[k];
    }
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        scatter[r][c] += rel[i][r] * rel[i][c];
      }
    }
  }
  std::array<double, 3> values{};
  TMat3 vectors{};
  // The scatter matrix's eigenvectors about the centre: the smallest value's vector is the normal
  // of the best-fit plane, and the largest value's is the direction of the best-fit line through
  // the centre.
  SymmetricEigen(scatter, values, vectors);
  const TVec3 normal{vectors[0][0], vectors[1][0], vectors[2][0]};
  const TVec3 along{vectors[0][2], vectors[1][2], vectors[2][2]};
  // Tolerance grows with the array: it is the larger of a fixed floor and a share of the aperture.
  s.Tolerance_mm = std::max(kFlatTolerance_mm, kFlatTolerance_rel * s.Aperture_mm);
  double offLine = 0.0;
  for (const TVec3 &p : rel) {
    // Distance to the plane is the component along the normal. Distance to the line is the length
    // of what is left after removing the component along it.
    s.OffPlane_mm = std::max(s.OffPlane_mm, std::fabs(Dot(p, normal)));
    const double t = Dot(p, along);
    const TVec3 perp{p[0] - t * along[0], p[1] - t * along[1], p[2] - t * along[2]};
    offLine = std::max(offLine, std::sqrt(Dot(perp, perp)));
  }
  if (offLine < s.Tolerance_mm) {
    return "the four capsules lie on one line (all within " + Fixed(offLine, 1) +
           " mm of it): such an array cannot tell directions around that line apart";
  }
  s.Planar = s.OffPlane_mm < s.Tolerance_mm;
  // The eigenvector's sign is arbitrary, so it is turned to point up (z >= 0); adding 0.0 turns a
  // -0 component into +0 for printing.
  const double sign = normal[2] < 0 ? -1.0 : 1.0;
  s.Normal = {sign * normal[0] + 0.0, sign * normal[1] + 0.0, sign * normal[2] + 0.0};
  shape = s;
  return {};
}

std::vector<TCapsule> Centred(std::vector<TCapsule> caps) {
  TVec3 centre{};
  for (const TCapsule &c : caps) {
    for (int k = 0; k < 3; ++k) {
      centre[k] += c.Pos_mm[k] / static_cast<double>(caps.size());
    }
  }
  for (TCapsule &c : caps) {
    for (int k = 0; k < 3; ++k) {
      c.Pos_mm[k] -= centre[k];
    }
  }
  return caps;
}

// L is the distance in centimetres (mm / 10), Fi the azimuth from +x in [0, 360) and Tetta the
// angle from +z, all rounded by RoundForFile. Example: (0, 100, 0) mm gives L 10, Fi 90, Tetta 90.
TSrcMirophoneLocation ToMicLocation(const TVec3 &pos_mm) {
  const double r = std::sqrt(Dot(pos_mm, pos_mm));
  TSrcMirophoneLocation loc;
  loc.L = RoundForFile(r / 10.0);
  // A capsule at the origin has no direction, so only L is set.
  if (r == 0.0) {
    return loc; // Fi 0, Tetta 0
  }
  double fi = std::atan2(pos_mm[1], pos_mm[0]) / kDegToRad;
  if (fi < 0) {
    fi += 360.0;
  }
  fi = RoundForFile(fi);
  // Rounding can carry 359.99999999 up to 360, which is folded to 0 to keep Fi below 360.
  loc.Fi = fi >= 360.0 ? 0.0 : fi;
  // Clamping keeps rounding in z / r from pushing acos outside [-1, 1] and returning NaN.
  loc.Tetta = RoundForFile(std::acos(std::clamp(pos_mm[2] / r, -1.0, 1.0)) / kDegToRad);
  return loc;
}

TVec3 FromMicLocation(const TSrcMirophoneLocation &loc) {
  // Inverse of ToMicLocation: L goes back to millimetres, then the spherical form becomes x, y, z.
  const double l = loc.L * 10.0;
  const double fi = loc.Fi * kDegToRad;
  const double te = loc.Tetta * kDegToRad;
  return {l * std::sin(te) * std::cos(fi), l * std::sin(te) * std::sin(fi), l * std::cos(te)};
}

double NeededSmDisp(double aperture_m, double fs_hz, double vSound_mps) {
  // The largest delay in samples plus 5 %, plus one sample, rounded up. Example: 0.2 m at 48000 Hz
  // and 343 m/s is 27.99 samples, 29.39 with the margin and 30.39 plus one, so 31.
  return std::ceil(aperture_m / vSound_mps * fs_hz * 1.05 + 1.0);
}

TSmDispPlan PlanSmDisp(int templateValue, int frameSize, double aperture_m, double fs_hz, double vSound_mps) {
  TSmDispPlan plan;
  plan.Value = templateValue;
  // Some inputs cannot size anything: a non-positive or non-finite rate or speed, or a FrameSize
  // that is not a power of two from 8 to kMaxFrameSize. These keep the template value with no note
  // or error.
  const bool usable = std::isfinite(fs_hz) && fs_hz > 0 && std::isfinite(vSound_mps) && vSound_mps > 0 &&
                      frameSize >= 8 && frameSize <= dir_def_core::kMaxFrameSize && (frameSize & (frameSize - 1)) == 0;
  if (!usable) {
    return plan;
  }
  const double needed = NeededSmDisp(aperture_m, fs_hz, vSound_mps);
  // A template value that is already large enough is kept as it is, even when it is far larger
  // than needed.
  if (needed <= templateValue) {
    return plan;
  }
  // Example: FrameSize 64 gives a largest lag of 26. The 31 above would not fit, so Error is set
  // and Value stays at the template's.
  const int maxLag = frameSize / 2 - 6;
  const std::string why = "the capsules lie up to " + Fixed(aperture_m * 1000, 1) + " mm apart, " +
                          Fixed(aperture_m / vSound_mps * fs_hz, 1) + " samples of delay at " + Fixed(fs_hz, 0) +
                          " Hz and " + Fixed(vSound_mps, 1) + " m/s";
  if (needed > maxLag) {
    plan.Error = why + ": SM_Disp would need " + Fixed(needed, 0) + " samples, more than FrameSize " +
                 std::to_string(frameSize) + " allows (FrameSize/2 - 6 = " + std::to_string(maxLag) +
                 "); use a template with a larger FrameSize, or a smaller array";
    return plan;
  }
  plan.Value = static_cast<int>(needed);
  plan.Note = "SM_Disp raised from " + std::to_string(templateValue) + " to " + std::to_string(plan.Value) + ": " +
              why + " (5 % margin for cold air, plus 1)";
  return plan;
}

double DirectionBandTop_hz(double fltMax_hz, double fs_hz) { return std::min(fltMax_hz / 2.0, fs_hz / 2.0); }

TLimitNotes DescribeLimits(const TArrayShape &shape, double fs_hz, double vSound_mps, double fltMax_hz) {
  TLimitNotes out;
  if (shape.Planar) {
    // When the shape comes from CheckCapsules the normal points up (z >= 0), so testing n[2]
    // against cos 10 degrees is enough to find a near-horizontal plane.
    const TVec3 &n = shape.Normal;
    // Within 10 degrees of horizontal the mirror is plainly above/below.
    const bool horizontal = n[2] > std::cos(10.0 * kDegToRad);
    std::string mirror = horizontal ? "a source above the capsules' plane cannot be told from its mirror image "
                                      "below it (elevation only up/down-symmetric)"
                                    : "a source on one side of the capsules' plane (normal " + Fixed(n[0], 2) + "," +
                                          Fixed(n[1], 2) + "," + Fixed(n[2], 2) +
                                          ") cannot be told from its mirror image on the other side";
    out.Notes.push_back("planar array (all capsules within " + Fixed(shape.OffPlane_mm, 1) +
                        " mm of one plane): azimuth is fine, but " + mirror);
  }
  const double aperture_m = shape.Aperture_mm / 1000.0;
  const double maxDelay = aperture_m / vSound_mps * fs_hz;
  // Example: a 20 mm aperture at 16000 Hz and 343 m/s is 0.93 samples, under one.
  if (maxDelay < 1.0) {
    out.Warnings.push_back("aperture too small: the capsules lie at most " + Fixed(shape.Aperture_mm, 1) +
                           " mm apart, a largest delay of " + Fixed(maxDelay, 2) + " sample at " + Fixed(fs_hz, 0) +
                           " Hz, under one sample: expect coarse directions");
  }
  const double top_hz = DirectionBandTop_hz(fltMax_hz, fs_hz);
  // Half a wavelength at the band top: 343 m/s at 8000 Hz gives 21.4 mm. from_hz is the frequency
  // where half a wavelength equals the aperture.
  const double halfWave_mm = vSound_mps / top_hz / 2.0 * 1000.0;
  if (top_hz > 0 && shape.Aperture_mm > halfWave_mm) {
    const double from_hz = vSound_mps / (2.0 * aperture_m);
    out.Warnings.push_back(
        "spatial aliasing: capsules up to " + Fixed(shape.Aperture_mm, 1) + " mm apart, more than half a wavelength (" +
        Fixed(halfWave_mm, 1) + " mm) at " + Fixed(top_hz, 0) +
        " Hz, the top of the direction band (F_flt_max/2); the widest pair aliases above " + Fixed(from_hz, 0) +
        " Hz, where a narrow-band sound can lock onto a wrong correlation peak (broadband sound rarely does)");
  }
  return out;
}

TAngleErrors DirectionErrors(const std::array<TVec3, kCapsules> &mics_m, double sigmaPath_m, double azimuth_deg,
                             double elevation_deg) {
  dir_def_core::TX4DirDefiner def;
  def.MicXYZ.assign(mics_m.begin(), mics_m.end());
  return ErrorsWith(def, sigmaPath_m, azimuth_deg, elevation_deg);
}

TAccuracy AccuracyAtElevation(const std::array<TVec3, kCapsules> &mics_m, double sigmaPath_m, double elevation_deg) {
  dir_def_core::TX4DirDefiner def;
  def.MicXYZ.assign(mics_m.begin(), mics_m.end());
  std::vector<double> az;
  std::vector<double> el;
  az.reserve(360);
  el.reserve(360);
  // The full circle is covered in one-degree steps at this elevation: 360 directions, with one
  // definer shared by all of them.
  for (int a = 0; a < 360; ++a) {
    const TAngleErrors e = ErrorsWith(def, sigmaPath_m, a, elevation_deg);
    az.push_back(e.Azimuth_deg);
    el.push_back(e.Elevation_deg);
  }
  TAccuracy acc;
  acc.AzimuthMedian_deg = Median(az);
  acc.AzimuthWorst_deg = *std::max_element(az.begin(), az.end());
  acc.ElevationMedian_deg = Median(el);
  acc.ElevationWorst_deg = *std::max_element(el.begin(), el.end());
  return acc;
}

std::array<TVec3, kCapsules> PositionsMetres(const std::vector<TCapsule> &caps) {
  std::array<TVec3, kCapsules> out{};
  // Copies at most four capsules, converting mm to metres; slots with no capsule stay at the
  // origin.
  for (std::size_t i = 0; i < kCapsules && i < caps.size(); ++i) {
    for (int k = 0; k < 3; ++k) {
      out[i][k] = caps[i].Pos_mm[k] / 1000.0;
    }
  }
  return out;
}

} // namespace geometry
