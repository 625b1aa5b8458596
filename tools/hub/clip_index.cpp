/*
 * Reads the station's clip directory: ClipStemOf accepts sidecar file names, ReadSmallFile and
 * ParseClipSidecar read a sidecar's head and optionally its results. TClipIndex::Clips lists the
 * directory under its mutex and caches each stem's parsed head, keyed by modification time and
 * size, so unchanged sidecars are not parsed again. MatchClip and ClipWithStem search the
 * start-sorted list that Clips returns. ManualClipEvent and BestChannel summarise the parsed
 * results of one clip for event listing and export.
 */
#include "tools/hub/clip_index.h"
#include "tools/serve/iso_time.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

namespace hub {

namespace {

namespace fs = std::filesystem;

// A sidecar holds every result of at most 120 s of clip; far below this.
constexpr std::size_t kMaxSidecarBytes = 32u << 20;

// null, strings and any other non-number become NaN, which callers test with isfinite.
double NumberOrNaN(const rapidjson::Value &v) {
  return v.IsNumber() ? v.GetDouble() : std::numeric_limits<double>::quiet_NaN();
}

// False when the field is missing, is not a string or does not parse as UTC ISO 8601 time.
bool TimeField(const rapidjson::Value &doc, const char *name, serve::SysClock::time_point &out) {
  const auto it = doc.FindMember(name);
  return it != doc.MemberEnd() && it->value.IsString() && serve::ParseIsoUtc(it->value.GetString(), out);
}

} // namespace

bool ReadSmallFile(const std::string &path, std::size_t maxBytes, std::string &out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  // The size comes from seeking to the end; tellg returns -1 on failure, which the size < 0 test
  // refuses.
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0 || static_cast<std::uintmax_t>(size) > maxBytes) {
    return false;
  }
  in.seekg(0);
  out.assign(static_cast<std::size_t>(size), '\0');
  in.read(out.data(), size);
  // A short read, such as a file truncated after the size was taken, leaves the stream failed and
  // returns false.
  return static_cast<bool>(in);
}

bool ParseClipSidecar(std::string_view text, const std::string &stem, TClipInfo &info,
                      std::vector<TClipResult> *results, std::string &error) {
  // Fields are checked in a fixed order and the first failure sets `error`; `info` is assigned
  // only at the very end, so it is untouched on every failure.
  rapidjson::Document doc;
  doc.Parse(text.data(), text.size());
  if (doc.HasParseError() || !doc.IsObject()) {
    error = "not JSON";
    return false;
  }
  const auto format = doc.FindMember("format");
  const auto version = doc.FindMember("version");
  if (format == doc.MemberEnd() || !format->value.IsString() ||
      std::string(format->value.GetString()) != "ormelin-clip" || version == doc.MemberEnd() ||
      !version->value.IsInt() || version->value.GetInt() != 1) {
    error = "not an Ormelin clip sidecar of version 1";
    return false;
  }
  TClipInfo c;
  c.stem = stem;
  const auto kind = doc.FindMember("kind");
  if (kind == doc.MemberEnd() || !kind->value.IsString()) {
    error = "no kind";
    return false;
  }
  const std::string kindText = kind->value.GetString();
  if (kindText != "detection" && kindText != "site" && kindText != "manual") {
    error = "unknown kind '" + kindText + "'";
    return false;
  }
  c.detection = kindText == "detection";
  c.manual = kindText == "manual";
  const auto rate = doc.FindMember("sample_rate");
  const auto channels = doc.FindMember("channels");
  const auto frames = doc.FindMember("frames");
  // Both fields must be integers: a sample rate of 1000 to 655350 Hz, a channel count of 1 to 64.
  if (rate == doc.MemberEnd() || !rate->value.IsInt() || rate->value.GetInt() < 1000 || rate->value.GetInt() > 655350) {
    error = "sample_rate missing or outside 1000 .. 655350 Hz";
    return false;
  }
  if (channels == doc.MemberEnd() || !channels->value.IsInt() || channels->value.GetInt() < 1 ||
      channels->value.GetInt() > 64) {
    error = "channels missing or outside 1 .. 64";
    return false;
  }
  c.sampleRate = rate->value.GetInt();
  c.channels = channels->value.GetInt();
  // frames is optional and stays 0 when missing, not an integer or negative.
  if (frames != doc.MemberEnd() && frames->value.IsInt64() && frames->value.GetInt64() >= 0) {
    c.frames = frames->value.GetInt64();
  }
  // end == start is accepted; only an end before the start is refused.
  if (!TimeField(doc, "start", c.start) || !TimeField(doc, "end", c.end) || c.end < c.start) {
    error = "start or end missing, not UTC ISO 8601, or end before start";
    return false;
  }
  const auto complete = doc.FindMember("complete");
  // A clip counts as complete unless "complete" is present as a boolean false; a non-boolean value
  // counts as true.
  c.complete = complete == doc.MemberEnd() || !complete->value.IsBool() || complete->value.GetBool();
  if (results != nullptr) {
    results->clear();
    const auto list = doc.FindMember("results");
    if (list != doc.MemberEnd() && list->value.IsArray()) {
      // Malformed result entries are skipped one by one rather than failing the whole sidecar.
      for (const rapidjson::Value &r : list->value.GetArray()) {
        if (!r.IsObject()) {
          continue;
        }
        const auto offset = r.FindMember("offset_s");
        const auto message = r.FindMember("message");
        if (offset == r.MemberEnd() || !offset->value.IsNumber() || message == r.MemberEnd() ||
            !message->value.IsObject()) {
          continue;
        }
        TClipResult out;
        out.offsetS = offset->value.GetDouble();
        const rapidjson::Value &m = message->value;
        const auto alert = m.FindMember("alert");
        // A missing or non-integer alert becomes 0.
        out.alert = alert != m.MemberEnd() && alert->value.IsInt() ? alert->value.GetInt() : 0;
        const auto dots = m.FindMember("dots");
        if (dots != m.MemberEnd() && dots->value.IsArray()) {
          for (const rapidjson::Value &d : dots->value.GetArray()) {
            out.dots.push_back(NumberOrNaN(d));
          }
        }
        const auto dirs = m.FindMember("dirs");
        out.azimuthDeg = dirs != m.MemberEnd() && dirs->value.IsArray() && !dirs->value.Empty()
                             ? NumberOrNaN(dirs->value[0])
                             : std::numeric_limits<double>::quiet_NaN();
        results->push_back(std::move(out));
      }
    }
  }
  info = std::move(c);
  return true;
}

std::string ClipStemOf(const std::string &fileName) {
  static const std::string kExt = ".json";
  // The name must be longer than ".json", so ".json" alone yields no stem.
  if (fileName.size() <= kExt.size() || fileName.compare(fileName.size() - kExt.size(), kExt.size(), kExt) != 0) {
    return "";
  }
  std::string stem = fileName.substr(0, fileName.size() - kExt.size());
  // Requiring one of the three prefixes also excludes names starting with '.'.
  if (stem.rfind("det-", 0) != 0 && stem.rfind("site-", 0) != 0 && stem.rfind("man-", 0) != 0) {
    return "";
  }
  // With '/' not allowed, dir_ + stem cannot reach outside the clip directory.
  for (const char c : stem) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) {
      return "";
    }
  }
  return stem;
}

int MatchClip(const std::vector<TClipInfo> &clips, serve::SysClock::time_point start, serve::SysClock::time_point end,
              std::chrono::milliseconds tolerance) {
  // An event whose end precedes its start is treated as zero length at its start.
  if (end < start) {
    end = start;
  }
  int best = -1;
  serve::SysClock::duration bestOverlap{};
  serve::SysClock::duration bestDistance{};
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const TClipInfo &c = clips[i];
    if (!c.detection) {
      continue;
    }
    // Event 10..12 s against a clip spanning 11..30 s with a tolerance of 2 s: min(12, 32) -
    // max(10, 9) = 2 s of overlap; zero still counts.
    const serve::SysClock::duration overlap = std::min(end, c.end + tolerance) - std::max(start, c.start - tolerance);
    if (overlap < serve::SysClock::duration::zero()) {
      continue;
    }
    const serve::SysClock::duration distance = c.start > start ? c.start - start : start - c.start;
    // Strict comparisons keep the earlier index when overlap and distance both tie.
    if (best < 0 || overlap > bestOverlap || (overlap == bestOverlap && distance < bestDistance)) {
      best = static_cast<int>(i);
      bestOverlap = overlap;
      bestDistance = distance;
    }
  }
  return best;
}

int ClipWithStem(const std::vector<TClipInfo> &clips, const std::string &stem) {
  for (std::size_t i = 0; i < clips.size(); ++i) {
    if (clips[i].stem == stem) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

TDetectionEvent ManualClipEvent(const TClipInfo &clip, const std::vector<TClipResult> &results) {
  TDetectionEvent e;
  e.start = clip.start;
  e.end = clip.end;
  e.closed = true;
  e.clipStem = clip.stem;
  e.peakScore = std::numeric_limits<double>::quiet_NaN();
  for (const TClipResult &r : results) {
    e.peakLevel = std::max(e.peakLevel, r.alert);
    for (const double d : r.dots) {
      if (std::isfinite(d) && !(d <= e.peakScore)) { // true for any d while peakScore is still NaN
        e.peakScore = d;
      }
    }
    if (std::isfinite(r.azimuthDeg)) {
      // azimuthStart takes the first finite azimuth and azimuthEnd the last; both stay at their
      // defaults when none is finite.
      if (std::isnan(e.azimuthStart)) {
        e.azimuthStart = r.azimuthDeg;
      }
      e.azimuthEnd = r.azimuthDeg;
    }
  }
  return e;
}

int BestChannel(const std::vector<TClipResult> &results, int channels) {
  // The first pass uses only results at alert 2; the second, reached only when the first found no
  // finite score, uses all.
  for (const bool detectedOnly : {true, false}) {
    std::vector<double> sum(static_cast<std::size_t>(std::max(channels, 0)), 0.0);
    std::vector<int> count(sum.size(), 0);
    bool any = false;
    for (const TClipResult &r : results) {
      if (detectedOnly && r.alert != 2) {
        continue;
      }
      // Scores past `channels` are ignored, and a negative `channels` gives empty sums, so both
      // passes find nothing and 0 is returned.
      for (std::size_t k = 0; k < r.dots.size() && k < sum.size(); ++k) {
        if (std::isfinite(r.dots[k])) {
          sum[k] += r.dots[k];
          ++count[k];
          any = true;
        }
      }
    }
    if (!any) {
      continue;
    }
    int best = -1;
    double bestMean = 0.0;
    for (std::size_t k = 0; k < sum.size(); ++k) {
      if (count[k] == 0) {
        continue;
      }
      const double mean = sum[k] / count[k];
      // On equal means the lower channel wins.
      if (best < 0 || mean > bestMean) {
        best = static_cast<int>(k);
        bestMean = mean;
      }
    }
    return best;
  }
  return 0;
}

TClipIndex::TClipIndex(std::string dir) : dir_(std::move(dir)) {
  // The trailing slash lets every path be built as dir_ + stem + extension.
  if (!dir_.empty() && dir_.back() != '/') {
    dir_ += '/';
  }
}

std::vector<TClipInfo> TClipIndex::Clips(std::vector<std::string> *skipped) {
  std::vector<TClipInfo> out;
  if (dir_.empty()) {
    return out;
  }
  // The lock covers both the listing and the replacement of entries_, so concurrent callers never
  // mix two listings in the cache.
  const std::lock_guard lock(mutex_);
  std::unordered_map<std::string, TEntry> seen;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string stem = ClipStemOf(it->path().filename().string());
    if (stem.empty()) {
      continue;
    }
    // The station renames the FLAC into place before the sidecar: a sidecar without its FLAC is being deleted.
    std::error_code fileEc;
    // A sidecar whose FLAC is missing is left out without a skip line.
    if (!fs::is_regular_file(dir_ + stem + ".flac", fileEc) || !it->is_regular_file(fileEc)) {
      continue;
    }
    const auto mtime = fs::last_write_time(it->path(), fileEc);
    const std::uintmax_t size = fs::file_size(it->path(), fileEc);
    if (fileEc) {
      continue; // vanished meanwhile
    }
    TEntry entry;
    entry.mtimeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
    entry.size = size;
    const auto known = entries_.find(stem);
    // An unchanged file reuses the cached result, including a failed read; its skip line is
    // therefore reported only once per version of the file.
    if (known != entries_.end() && known->second.mtimeNs == entry.mtimeNs && known->second.size == entry.size) {
      entry.info = known->second.info;
    } else {
      std::string text;
      std::string error;
      TClipInfo info;
      if (!ReadSmallFile(it->path().string(), kMaxSidecarBytes, text)) {
        if (!fs::exists(it->path(), fileEc)) {
          continue; // deleted between the listing and the read
        }
        // Reached when the file still exists but is unreadable or above the size limit; a parse
        // failure sets its own `error` instead.
        error = "cannot be read or is larger than 32 MiB";
      } else if (ParseClipSidecar(text, stem, info, nullptr, error)) {
        entry.info = std::move(info);
      }
      if (!entry.info && skipped != nullptr) {
        skipped->push_back("clip " + dir_ + stem + ".json skipped: " + error);
      }
    }
    seen.emplace(stem, std::move(entry));
  }
  // Replacing the whole map drops stems that were not seen in this listing.
  entries_ = std::move(seen);
  for (const auto &[stem, entry] : entries_) {
    if (entry.info) {
      out.push_back(*entry.info);
    }
  }
  // Sorted by start time, with the stem as a tie-breaker, because the map's iteration order is
  // unspecified.
  std::sort(out.begin(), out.end(), [](const TClipInfo &a, const TClipInfo &b) {
    return a.start != b.start ? a.start < b.start : a.stem < b.stem;
  });
  return out;
}

} // namespace hub
