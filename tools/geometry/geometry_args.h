#pragma once
// Command line of ormelin_geometry. Pure parsing; main reads the files, prints and decides the exit status.

#include "tools/geometry/array_geometry.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace geometry {

struct TGeometryOptions {
  std::vector<TCapsule> Mics;                            // --mic, in the order given (reader order 0..3)
  std::string PositionsFile;                             // --positions
  std::optional<double> Square_mm;                       // --square SIDE_MM
  std::optional<double> Circle_mm;                       // --circle DIAMETER_MM
  std::array<int, kCapsules> PresetChannels{0, 1, 2, 3}; // --channels, for the presets
  std::string TemplatePath;                              // --template, else the default passed in
  std::string OutPath;                                   // --out; empty: write nothing
  bool Centre = false;                                   // --centre: reference point at the capsules' centroid
  double DelayError_samples = 0.1;                       // --delay-error
};

enum class TGeometryParse { Run, Help, Version, Error };

// `args` are the arguments after the program name; an option's value is the next argument or follows '='. The
// capsules come one way only: four --mic, or --positions, or one preset. On Error `error` holds one line.
// Capsule values (channel range, distinct positions, shape) are checked later by CheckCapsules.
TGeometryParse ParseGeometryArgs(const std::vector<std::string> &args, const std::string &defaultTemplate,
                                 TGeometryOptions &out, std::string &error);

std::string GeometryUsage(const std::string &defaultTemplate);

} // namespace geometry
