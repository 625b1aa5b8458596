/*
 * Turns ormelin_geometry's arguments into TGeometryOptions, taking each option as "--name=value"
 * or "--name value". Help and version return as soon as they are reached, but only if no earlier
 * argument has already failed. After the loop the options are cross-checked: exactly one capsule
 * source, exactly four --mic, and --channels only with a preset. A preset is then expanded into
 * Mics. The caller's options are written only when the result is Run.
 */
#include "tools/geometry/geometry_args.h"

#include <charconv>
#include <cmath>
#include <set>

namespace geometry {
namespace {

bool ParsePositive(const std::string &text, double &v) {
  double parsed = 0.0;
  const char *first = text.data();
  const char *last = first + text.size();
  const auto [p, ec] = std::from_chars(first, last, parsed);
  // from_chars must use the whole text, so "5mm", a leading space or '+', and an empty string all
  // fail. It does parse "inf" and "nan", which the isfinite test rejects. Example: "1e3" gives
  // 1000.
  if (ec != std::errc() || p != last || first == last || !std::isfinite(parsed) || parsed <= 0.0) {
    return false;
  }
  v = parsed;
  return true;
}

// Exactly four integers separated by single commas, with no spaces: "0,1,2,3" passes, while
// "0,1,2" and "0,1,2,3," fail. A leading '-' is accepted, because the channel range is not checked
// here.
bool ParseChannels(const std::string &text, std::array<int, kCapsules> &out) {
  std::array<int, kCapsules> ch{};
  const char *p = text.data();
  const char *last = p + text.size();
  for (std::size_t i = 0; i < kCapsules; ++i) {
    const auto [next, ec] = std::from_chars(p, last, ch[i]);
    if (ec != std::errc() || next == p) {
      return false;
    }
    p = next;
    if (i + 1 < kCapsules) {
      if (p == last || *p != ',') {
        return false;
      }
      ++p;
    }
  }
  if (p != last) {
    return false;
  }
  out = ch;
  return true;
}

} // namespace

std::string GeometryUsage(const std::string &defaultTemplate) {
  return "usage: ormelin_geometry CAPSULES [--out FILE] [options]\n"
         "Writes the station's dir_def.json for a four-capsule array from the capsules' measured positions, and\n"
         "prints the station's --alsa-channels, the aperture and the direction error to expect.\n"
         "capsules, one way only:\n"
         "  --mic CH:X,Y,Z         one capsule: ALSA capture channel CH (0..63) at X,Y,Z millimetres (any origin,\n"
         "                         x = azimuth 0, z up); give four: their order is Mic1..Mic4 of dir_def.json,\n"
         "                         the station's channels 0..3\n"
         "  --positions FILE       the four capsules as lines \"CH X Y Z\" (millimetres; '#' starts a comment)\n"
         "  --circle DIAMETER_MM   preset: four capsules evenly on a horizontal circle, centred on the reference\n"
         "                         point; capsule 1 on +x, then every 90 degrees counter-clockwise seen from above\n"
         "  --square SIDE_MM       preset: four capsules on the corners of a horizontal square, as --circle with\n"
         "                         the diameter SIDE x 1.414 (+x runs from the centre through capsule 1's corner)\n"
         "  --channels A,B,C,D     capture channels of the preset's capsules 1..4 (default 0,1,2,3)\n"
         "options:\n"
         "  --template FILE        dir_def.json whose other settings are copied (default " +
         defaultTemplate +
         ")\n"
         "  --out FILE             write dir_def.json there (replaced whole; default: write nothing)\n"
         "  --centre               put the reference point at the capsules' centroid instead of the origin of\n"
         "                         the measurements\n"
         "  --delay-error SAMPLES  RMS error assumed on each pair's time difference for the accuracy figures\n"
         "                         (default 0.1)\n"
         "  -h, --help             this text\n"
         "  --version              the program's version\n"
         "Exit status: 0 done, 1 the file could not be written, 2 bad input.\n";
}

TGeometryParse ParseGeometryArgs(const std::vector<std::string> &args, const std::string &defaultTemplate,
                                 TGeometryOptions &out, std::string &error) {
  TGeometryOptions o;
  o.TemplatePath = defaultTemplate;
  std::set<std::string> seen;
  bool haveChannels = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool inlineValue = false;
    // Only arguments starting with "--" are split, at the first '=': "--out=a=b" gives the value
    // "a=b", and "-h=x" stays a single name.
    if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inlineValue = true;
    }
    if (name == "-h" || name == "--help") {
      return TGeometryParse::Help;
    }
    if (name == "--version") {
      return TGeometryParse::Version;
    }
    if (name == "--centre" || name == "--center") {
      if (inlineValue) {
        error = "option " + name + " takes no value";
        return TGeometryParse::Error;
      }
      o.Centre = true;
      continue;
    }
    static const std::set<std::string> kValued{"--mic",      "--positions", "--square", "--circle",
                                               "--channels", "--template",  "--out",    "--delay-error"};
    if (kValued.count(name) == 0) {
      // Any unknown word starting with '-' is reported as an option; anything else is reported as
      // a stray argument.
      error = name.rfind("-", 0) == 0 ? "unknown option '" + name + "'" : "unexpected argument '" + name + "'";
      return TGeometryParse::Error;
    }
    if (!inlineValue) {
      if (i + 1 >= args.size()) {
        error = "option " + name + " needs a value";
        return TGeometryParse::Error;
      }
      // The next argument is taken as it is, even if it starts with '-': "--out --centre" names
      // the file "--centre".
      value = args[++i];
    }
    // --mic may repeat, and every other valued option may appear only once. --square and --circle
    // are tracked separately, so giving both is caught by the count of capsule sources below.
    if (name != "--mic" && !seen.insert(name).second) {
      error = "option " + name + " given twice";
      return TGeometryParse::Error;
    }
    if (name == "--mic") {
      TCapsule c;
      if (!ParseMicOption(value, c, error)) {
        return TGeometryParse::Error;
      }
      o.Mics.push_back(c);
    } else if (name == "--positions") {
      o.PositionsFile = value;
    } else if (name == "--square" || name == "--circle") {
      double size = 0.0;
      // The upper bound is kMaxCoordinate_mm, which is the 100000 that the message states.
      if (!ParsePositive(value, size) || size > kMaxCoordinate_mm) {
        error = name + " '" + value + "': expected a size in millimetres, above 0 and up to 100000";
        return TGeometryParse::Error;
      }
      (name == "--square" ? o.Square_mm : o.Circle_mm) = size;
    } else if (name == "--channels") {
      if (!ParseChannels(value, o.PresetChannels)) {
        error = "--channels '" + value + "': expected four capture channels A,B,C,D, e.g. 1,2,3,4";
        return TGeometryParse::Error;
      }
      haveChannels = true;
    } else if (name == "--template") {
      o.TemplatePath = value;
    } else if (name == "--out") {
      // An empty path would look the same as no --out, meaning nothing would be written, so
      // "--out=" is refused.
      if (value.empty()) {
        error = "--out needs a file name";
        return TGeometryParse::Error;
      }
      o.OutPath = value;
    } else if (name == "--delay-error") {
      if (!ParsePositive(value, o.DelayError_samples) || o.DelayError_samples > 100.0) {
        error = "--delay-error '" + value + "': expected a time-difference error in samples, above 0 and up to 100";
        return TGeometryParse::Error;
      }
    }
  }
  // Square_mm and Circle_mm count only if they were given. Example: four --mic plus --square 50
  // gives two sources, which is an error.
  const int ways =
      (o.Mics.empty() ? 0 : 1) + (o.PositionsFile.empty() ? 0 : 1) + (o.Square_mm ? 1 : 0) + (o.Circle_mm ? 1 : 0);
  if (ways == 0) {
    error = "no capsules: give four --mic CH:X,Y,Z, or --positions FILE, --square SIDE_MM or --circle DIAMETER_MM";
    return TGeometryParse::Error;
  }
  if (ways > 1) {
    error = "give the capsules one way only: --mic, --positions, --square or --circle";
    return TGeometryParse::Error;
  }
  // Only the count is checked here. Channel range, duplicate channels and spacing are not checked
  // in this function.
  if (!o.Mics.empty() && o.Mics.size() != kCapsules) {
    error = "four --mic options needed, got " + std::to_string(o.Mics.size());
    return TGeometryParse::Error;
  }
  // A separate flag is needed because PresetChannels already holds a default before parsing, so
  // its value cannot show whether --channels was given.
  if (haveChannels && !o.Square_mm && !o.Circle_mm) {
    error = "--channels applies to --square and --circle only (--mic and --positions name each capsule's channel)";
    return TGeometryParse::Error;
  }
  // After this step Mics holds four capsules for both presets and --mic; for --positions, Mics
  // stays empty and only the path is set.
  if (o.Square_mm) {
    o.Mics = SquarePreset(*o.Square_mm, o.PresetChannels);
  } else if (o.Circle_mm) {
    o.Mics = CirclePreset(*o.Circle_mm, o.PresetChannels);
  }
  out = std::move(o);
  return TGeometryParse::Run;
}

} // namespace geometry
