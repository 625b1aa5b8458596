// ormelin_geometry: dir_def.json from four measured capsule positions. Reads the capsules and a template
// dir_def.json, checks the array, writes the file and prints the station's channel list and the accuracy to expect.

#include "dir_def_core/direction_settings.h"
#include "tools/geometry/array_geometry.h"
#include "tools/geometry/dir_def_text.h"
#include "tools/geometry/geometry_args.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef ORMELIN_SETTINGS_DIR
#define ORMELIN_SETTINGS_DIR "settings/"
#endif
#ifndef ORMELIN_VERSION
#define ORMELIN_VERSION "unknown"
#endif

namespace {

constexpr int kExitWriteFailed = 1;
constexpr int kExitBadInput = 2;

int Refuse(const std::string &line) {
  std::fprintf(stderr, "ormelin_geometry: %s\n", line.c_str());
  return kExitBadInput;
}

bool ReadText(const std::string &path, std::string &text, std::string &error) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    error = "is a directory";
    return false;
  }
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    error = errno != 0 ? std::strerror(errno) : "cannot open";
    return false;
  }
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) {
    error = "read error";
    return false;
  }
  text = s.str();
  return true;
}

// Written beside the target and renamed over it, so a station reloading its settings never reads half a file.
bool WriteWhole(const std::string &path, const std::string &text, std::string &error) {
  const std::string temp = path + ".tmp." + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) {
      error = std::strerror(errno);
      return false;
    }
    out << text;
    out.close();
    if (out.fail()) {
      error = std::strerror(errno);
      std::remove(temp.c_str());
      return false;
    }
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    error = std::strerror(errno);
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

std::string Num(double v, int decimals) {
  if (!std::isfinite(v)) {
    return "-";
  }
  if (v > 999.0) {
    return ">999";
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string AccuracyRow(const std::string &label, const geometry::TAccuracy &a) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "  %-24s %7s %7s   %7s %7s\n", label.c_str(), Num(a.AzimuthMedian_deg, 2).c_str(),
                Num(a.AzimuthWorst_deg, 2).c_str(), Num(a.ElevationMedian_deg, 2).c_str(),
                Num(a.ElevationWorst_deg, 2).c_str());
  return buf;
}

} // namespace

int main(int argc, char **argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string defaultTemplate = std::string(ORMELIN_SETTINGS_DIR) + "dir_def.json";
  geometry::TGeometryOptions opt;
  std::string error;
  switch (geometry::ParseGeometryArgs(args, defaultTemplate, opt, error)) {
  case geometry::TGeometryParse::Help:
    std::fputs(geometry::GeometryUsage(defaultTemplate).c_str(), stdout);
    return 0;
  case geometry::TGeometryParse::Version:
    std::puts("ormelin_geometry " ORMELIN_VERSION);
    return 0;
  case geometry::TGeometryParse::Error:
    return Refuse(error + " (see --help)");
  case geometry::TGeometryParse::Run:
    break;
  }

  std::vector<geometry::TCapsule> caps = opt.Mics;
  if (!opt.PositionsFile.empty()) {
    std::string text;
    if (!ReadText(opt.PositionsFile, text, error)) {
      return Refuse("cannot read --positions " + opt.PositionsFile + ": " + error);
    }
    if (!geometry::ParsePositionsText(text, opt.PositionsFile, caps, error)) {
      return Refuse(error);
    }
  }
  if (opt.Centre) {
    caps = geometry::Centred(caps);
  }
  geometry::TArrayShape shape;
  if (const std::string why = geometry::CheckCapsules(caps, shape); !why.empty()) {
    return Refuse(why);
  }

  std::string templateText;
  if (!ReadText(opt.TemplatePath, templateText, error)) {
    return Refuse("cannot read template " + opt.TemplatePath + ": " + error);
  }
  if (const std::string why = geometry::CheckTemplateText(templateText); !why.empty()) {
    return Refuse("template " + opt.TemplatePath + ": " + why);
  }
  // The station's own reader, so the numbers checked are the ones it will use.
  TDirDefParams params;
  params.LoadJS(opt.TemplatePath);
  std::vector<TSrcMirophoneLocation> mics;
  for (const geometry::TCapsule &c : caps) {
    mics.push_back(geometry::ToMicLocation(c.Pos_mm));
  }
  params.Mics = mics;
  const double aperture_m = shape.Aperture_mm / 1000.0;
  const geometry::TSmDispPlan plan =
      geometry::PlanSmDisp(params.SM_Disp, params.FrameSize, aperture_m, params.FSampling, params.VSound);
  if (!plan.Error.empty()) {
    return Refuse(plan.Error);
  }
  params.SM_Disp = plan.Value;
  if (const std::string why = dir_def_core::CheckDirectionSettings(params); !why.empty()) {
    return Refuse("template " + opt.TemplatePath + " with this array: " + why);
  }

  std::string json;
  if (!geometry::ComposeDirDef(templateText, mics, plan.Value, json, error)) {
    return Refuse("template " + opt.TemplatePath + ": " + error);
  }
  if (!opt.OutPath.empty() && !WriteWhole(opt.OutPath, json, error)) {
    std::fprintf(stderr, "ormelin_geometry: cannot write %s: %s\n", opt.OutPath.c_str(), error.c_str());
    return kExitWriteFailed;
  }

  std::string channels;
  for (const geometry::TCapsule &c : caps) {
    channels += (channels.empty() ? "" : ",") + std::to_string(c.Channel);
  }
  if (opt.OutPath.empty()) {
    std::printf("No --out: nothing written (settings from %s)\n", opt.TemplatePath.c_str());
  } else {
    std::printf("Wrote %s (settings from %s)\n", opt.OutPath.c_str(), opt.TemplatePath.c_str());
  }
  for (std::size_t m = 0; m < mics.size(); ++m) {
    std::printf("  Mic%zu = capture channel %d: L %.4f cm, Fi %.4f, Tetta %.4f degrees\n", m + 1, caps[m].Channel,
                mics[m].L, mics[m].Fi, mics[m].Tetta);
  }
  std::printf("Run the station with: --alsa-channels %s\n", channels.c_str());
  std::printf("Aperture: %.1f mm (Mic%d-Mic%d), a largest delay of %.1f samples at %.0f Hz and %.1f m/s; "
              "SM_Disp %d\n",
              shape.Aperture_mm, shape.WidestA + 1, shape.WidestB + 1, aperture_m / params.VSound * params.FSampling,
              params.FSampling, params.VSound, plan.Value);
  const double sigmaPath_m = opt.DelayError_samples * params.VSound / params.FSampling;
  std::printf("Expected direction error of one frame set, 1 sigma, degrees, over azimuth 0..359, for each pair's time\n"
              "difference off by %.2f sample (%.2f mm of path; the locator's sub-sample peak on broadband sound; the\n"
              "errors scale with it, and the station's block mean over OutAvgLen frame sets is steadier):\n",
              opt.DelayError_samples, sigmaPath_m * 1000.0);
  std::printf("  %-24s %15s   %15s\n", "", "azimuth", "elevation");
  std::printf("  %-24s %7s %7s   %7s %7s\n", "", "median", "worst", "median", "worst");
  const auto ours = geometry::PositionsMetres(caps);
  std::array<geometry::TVec3, geometry::kCapsules> shipped{};
  for (std::size_t m = 0; m < shipped.size(); ++m) {
    for (int k = 0; k < 3; ++k) {
      shipped[m][k] = geometry::ShippedArray_mm()[m][k] / 1000.0;
    }
  }
  bool unresolved = false;
  for (const double elevation : {0.0, 30.0}) {
    const geometry::TAccuracy a = geometry::AccuracyAtElevation(ours, sigmaPath_m, elevation);
    unresolved = unresolved || !std::isfinite(a.AzimuthWorst_deg) || !std::isfinite(a.ElevationWorst_deg);
    std::fputs(AccuracyRow("this array, elevation " + std::to_string(static_cast<int>(elevation)), a).c_str(), stdout);
  }
  for (const double elevation : {0.0, 30.0}) {
    const geometry::TAccuracy a = geometry::AccuracyAtElevation(shipped, sigmaPath_m, elevation);
    std::fputs(AccuracyRow("shipped array, elev. " + std::to_string(static_cast<int>(elevation)), a).c_str(), stdout);
  }
  if (unresolved) {
    std::puts("  (-: not resolved by this geometry; a planar array does not see elevation at its own plane)");
  }
  // Last, where a terminal leaves them in sight; stdout first so that a shared log keeps this order.
  std::fflush(stdout);
  if (!plan.Note.empty()) {
    std::fprintf(stderr, "ormelin_geometry: note: %s\n", plan.Note.c_str());
  }
  const geometry::TLimitNotes limits =
      geometry::DescribeLimits(shape, params.FSampling, params.VSound, params.F_flt_max);
  for (const std::string &line : limits.Notes) {
    std::fprintf(stderr, "ormelin_geometry: note: %s\n", line.c_str());
  }
  for (const std::string &line : limits.Warnings) {
    std::fprintf(stderr, "ormelin_geometry: warning: %s\n", line.c_str());
  }
  return 0;
}
