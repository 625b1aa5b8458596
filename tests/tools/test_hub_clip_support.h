#pragma once
// Clips as the station writes them, made in the tests: a 4-channel 16-bit FLAC (channel k a sine of its own
// frequency and loudness, so a test can tell the channels apart) and its sidecar.

#include "tools/serve/iso_time.h"

#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace hub_test {

inline constexpr int kClipRate = 37500;
inline constexpr int kClipChannels = 4;

// Channel k: a sine at ChannelHz(k), amplitude ChannelAmplitude(k) of full scale.
inline double ChannelHz(int k) { return 1000.0 * (k + 1); }
inline double ChannelAmplitude(int k) { return 0.1 * (k + 1); }

struct TResultSpec {
  double offsetS = 0.0;
  int alert = 2;
  std::vector<double> dots{0.0, 0.0, 0.0, 0.0};
  double azimuthDeg = 90.0;
};

// "det-", "site-" or "man-" (for kinds "detection", "site", "manual") followed by the start time as the station
// writes it in stems.
inline std::string StemFor(const std::string &kind, serve::SysClock::time_point start) {
  std::string iso = serve::IsoUtc(start); // 2026-12-13T12:15:30.250Z
  std::string compact;
  for (const char c : iso) {
    if (c != '-' && c != ':') {
      compact += c;
    }
  }
  return (kind == "detection" ? "det-" : kind == "manual" ? "man-" : "site-") + compact;
}

// Writes STEM.flac and STEM.json into `dir`; returns the stem.
inline std::string WriteClip(const std::filesystem::path &dir, const std::string &kind,
                             serve::SysClock::time_point start, double seconds,
                             const std::vector<TResultSpec> &results = {}, bool writeFlac = true) {
  const std::string stem = StemFor(kind, start);
  const auto frames = static_cast<sf_count_t>(seconds * kClipRate);
  if (writeFlac) {
    SF_INFO info{};
    info.samplerate = kClipRate;
    info.channels = kClipChannels;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open((dir / (stem + ".flac")).c_str(), SFM_WRITE, &info);
    if (f != nullptr) {
      std::vector<short> buffer(static_cast<std::size_t>(frames * kClipChannels));
      for (sf_count_t i = 0; i < frames; ++i) {
        for (int k = 0; k < kClipChannels; ++k) {
          const double v = ChannelAmplitude(k) * std::sin(2.0 * std::numbers::pi * ChannelHz(k) * i / kClipRate);
          buffer[static_cast<std::size_t>(i * kClipChannels + k)] = static_cast<short>(std::lround(v * 32767.0));
        }
      }
      sf_writef_short(f, buffer.data(), frames);
      sf_close(f);
    }
  }
  const auto end = start + std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
  std::ofstream j(dir / (stem + ".json"));
  j << "{\"format\":\"ormelin-clip\",\"version\":1,\"kind\":\"" << kind << "\",\"audio\":\"" << stem
    << ".flac\",\"sample_rate\":" << kClipRate << ",\"channels\":" << kClipChannels << ",\"frames\":" << frames
    << ",\"start\":\"" << serve::IsoUtc(start) << "\",\"end\":\"" << serve::IsoUtc(end) << "\",\"preroll_s\":5.0,";
  if (kind == "detection") {
    j << "\"alert_start\":\"" << serve::IsoUtc(start + std::chrono::seconds(5)) << "\",";
  }
  j << "\"station\":{\"program\":\"ormelin_station\",\"version\":\"test\"},\"settings\":{\"dir\":\"/etc/ormelin/\","
       "\"classifier\":\"trees\",\"training\":\"t.json\",\"trees\":\"trees.json\",\"border\":0.9999},\"results\":[";
  for (std::size_t i = 0; i < results.size(); ++i) {
    const TResultSpec &r = results[i];
    const auto t = start + std::chrono::milliseconds(static_cast<long long>(r.offsetS * 1000.0));
    j << (i > 0 ? "," : "") << "{\"t\":\"" << serve::IsoUtc(t) << "\",\"offset_s\":" << r.offsetS
      << ",\"message\":{\"alert\":" << r.alert << ",\"brd\":0.9999,\"dots\":[";
    for (std::size_t k = 0; k < r.dots.size(); ++k) {
      j << (k > 0 ? "," : "");
      if (std::isfinite(r.dots[k])) {
        j << r.dots[k];
      } else {
        j << "null";
      }
    }
    j << "],\"dirs\":[";
    if (std::isfinite(r.azimuthDeg)) {
      j << r.azimuthDeg;
    } else {
      j << "null"; // as the station sends a direction it has not found yet
    }
    j << ",45.0]}}";
  }
  j << "],\"complete\":true}\n";
  return stem;
}

} // namespace hub_test
