#pragma once
// The clip directory's files: names, the 4-channel FLAC writer, the JSON sidecar and the quota. Pure file work,
// no threads; the recorder thread (TClipRecorder) is the only caller in the station, tests call it directly.
//
// A clip is STEM.flac (four channels, 16-bit; channel k = reader channel k) and STEM.json (the sidecar), with
// STEM = "det-", "site-" or "man-" and the UTC time of the first sample, e.g. det-20261213T121530.250Z. Both are
// written under a hidden temporary name (".STEM.flac.part") and renamed when complete, the sidecar last: readers see a
// clip exactly when both final names exist.

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace clips {

inline constexpr const char *kDetectionPrefix = "det-";
inline constexpr const char *kSitePrefix = "site-";
inline constexpr const char *kManualPrefix = "man-";

// What a clip holds: the sound of a detection, a stretch of the site's background, or the last seconds an operator
// asked for (SIGUSR1). The sidecar's "kind" is "detection", "site" or "manual".
enum class TClipKind { Detection, Site, Manual };
const char *ClipKindName(TClipKind kind);

// "2026-12-13T12:15:30.250Z" for nanoseconds since the Unix epoch (UTC, milliseconds).
std::string IsoUtc(std::int64_t unixNs);
// "det-20261213T121530.250Z" for a detection clip starting at `unixNs`, "site-..." for a site clip, "man-..." for a
// manual one.
std::string ClipStem(TClipKind kind, std::int64_t unixNs);
inline std::string ClipStem(bool detection, std::int64_t unixNs) {
  return ClipStem(detection ? TClipKind::Detection : TClipKind::Site, unixNs);
}
// True for the stems this directory's files are named with (what quota and cleaning may delete).
bool IsClipStem(const std::string &stem);

// Closes (and thereby finishes) a libsndfile handle.
struct TSndFileClose {
  void operator()(SNDFILE *f) const { sf_close(f); }
};

// One FLAC under its temporary name until Commit() renames it. Destroying an uncommitted writer removes the
// temporary file, so no half file is ever left under the final name.
class TFlacWriter {
public:
  TFlacWriter() = default;
  ~TFlacWriter();
  TFlacWriter(const TFlacWriter &) = delete;
  TFlacWriter &operator=(const TFlacWriter &) = delete;

  // Opens `dir`/.`stem`.flac.part for `channels` channels at `rateHz`. "" on success, else why not.
  std::string Open(const std::string &dir, const std::string &stem, int channels, int rateHz);
  // Appends `frames` interleaved frames. "" on success, else why not (a full disk, an I/O error).
  std::string Write(const short *interleaved, long long frames);
  // Closes the file and renames it to `dir`/`stem`.flac. "" on success.
  std::string Commit();
  // Closes and removes the temporary file, if any.
  void Discard();
  bool IsOpen() const { return File_ != nullptr; }
  long long Frames() const { return Frames_; }

private:
  std::unique_ptr<SNDFILE, TSndFileClose> File_;
  std::string TempPath_;
  std::string FinalPath_;
  long long Frames_ = 0;
};

// Writes `text` to `dir`/`name` through a temporary name and a rename. "" on success, else why not.
std::string WriteFileAtomically(const std::string &dir, const std::string &name, const std::string &text);

// Removes whole clips (both files), oldest first by the time in their stem, until the clips in `dir` take at most
// `maxBytes`. Returns the number of clips removed. Files that are not clips are never touched.
int EnforceQuota(const std::string &dir, std::uint64_t maxBytes);

// Removes temporary files a stopped or crashed recorder left behind (".det-*", ".site-*", ".man-*"). Returns how
// many.
int RemoveLeftovers(const std::string &dir);

// "" when `dir` exists (or could be made) and a file can be created in it; else one line of why not.
std::string CheckWritableDir(const std::string &dir);

} // namespace clips
