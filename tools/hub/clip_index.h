#pragma once
// The station's clip directory as the hub sees it, read-only: which clips exist (a STEM.flac beside its STEM.json
// sidecar), their times, and which one belongs to a detection event. The sidecar reader and the matching are pure;
// TClipIndex keeps what it has read of the directory and is called by the HTTP worker threads (its own lock) and
// by the export run.

#include "tools/hub/detection_event.h"
#include "tools/serve/iso_time.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace hub {

// What the hub keeps of one clip: the sidecar's head, not its results.
struct TClipInfo {
  std::string stem;       // file name without .json/.flac; taken from the directory listing, never from a request
  bool detection = false; // "kind": "detection"
  bool manual = false;    // "kind": "manual" (the operator asked the station for it); neither: a site clip
  serve::SysClock::time_point start{};
  serve::SysClock::time_point end{};
  int sampleRate = 0; // Hz
  int channels = 0;
  std::int64_t frames = 0;
  bool complete = true;
  double DurationS() const { return std::chrono::duration<double>(end - start).count(); }
};

// One result message of a clip's span.
struct TClipResult {
  double offsetS = 0.0; // seconds from the clip's first sample
  int alert = 0;
  std::vector<double> dots; // channel scores; NaN where the station sent null
  double azimuthDeg = 0.0;  // NaN: none
};

// Reads a sidecar's text. False and one line in `error` ("not an Ormelin clip sidecar", "bad start time", ...)
// when it is not one this hub understands; `results` may be null when they are not wanted.
bool ParseClipSidecar(std::string_view text, const std::string &stem, TClipInfo &info,
                      std::vector<TClipResult> *results, std::string &error);

// The stem a sidecar's file name stands for: "det-...Z", "site-...Z" or "man-...Z" of letters, digits, '.', '-', '_'
// only, not starting with '.' (the station's temporary names). Empty when the name is no clip's.
std::string ClipStemOf(const std::string &fileName);

// How far the station's clock and its recording may disagree with the times of the hub's events.
inline constexpr std::chrono::milliseconds kClipMatchTolerance{2000};

// The detection clip for an event spanning [start, end]: the one whose span, widened by `tolerance` on each side,
// overlaps the event's the most (a zero-length event inside a clip counts); on a tie the one starting nearest the
// event. -1 when none overlaps. Site and manual clips never match.
int MatchClip(const std::vector<TClipInfo> &clips, serve::SysClock::time_point start, serve::SysClock::time_point end,
              std::chrono::milliseconds tolerance = kClipMatchTolerance);

// The index in `clips` of the clip with that stem, -1 when there is none.
int ClipWithStem(const std::vector<TClipInfo> &clips, const std::string &stem);

// The event the hub keeps for a manual clip, so that it can be listed and labelled like a detection: the clip's span
// and stem, the highest alert level and channel score of its results (0 and NaN without any), and the first and last
// azimuth among them. The median is left unknown: the event tracker takes it over the alert's rise only, which a
// manual clip need not have.
TDetectionEvent ManualClipEvent(const TClipInfo &clip, const std::vector<TClipResult> &results);

// The channel an export takes from a detection clip: the highest mean score over the results at Detected_Drone
// (over all results when none was at that level), among `channels`; 0 when no result carries a finite score.
int BestChannel(const std::vector<TClipResult> &results, int channels);

class TClipIndex {
public:
  // `dir`: the station's clip directory; an empty one gives no clips.
  explicit TClipIndex(std::string dir);

  // The usable clips (both files present, sidecar readable), oldest first. Lists the directory on each call and
  // reads only sidecars that are new or changed since the last call; clips that vanished are forgotten.
  // `skipped` (may be null) gets one line per sidecar that could not be read, once per file version.
  std::vector<TClipInfo> Clips(std::vector<std::string> *skipped = nullptr);

  const std::string &Dir() const { return dir_; }
  std::string FlacPath(const TClipInfo &clip) const { return dir_ + clip.stem + ".flac"; }
  std::string SidecarPath(const TClipInfo &clip) const { return dir_ + clip.stem + ".json"; }

private:
  struct TEntry {
    std::int64_t mtimeNs = 0;
    std::uintmax_t size = 0;
    std::optional<TClipInfo> info; // empty: the sidecar could not be read
  };
  std::string dir_; // ends with '/'
  std::mutex mutex_;
  std::unordered_map<std::string, TEntry> entries_; // by stem
};

// Reads a whole (small) file; false when it cannot be read or is larger than `maxBytes`.
bool ReadSmallFile(const std::string &path, std::size_t maxBytes, std::string &out);

} // namespace hub
