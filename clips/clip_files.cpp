/*
 * Names, writes and prunes the files of one clip directory. ClipStem builds a prefix plus UTC-time
 * stem from nanoseconds, and StemTime and IsClipStem recognise such stems. EnforceQuota and
 * RemoveLeftovers delete only names that pass IsClipStem. TFlacWriter and WriteFileAtomically both
 * write under a dot-prefixed ".part" name and rename it only on success, so a final name appears
 * only for a finished file. Failures come back as a one-line message, and an empty string means
 * success.
 */
#include "clips/clip_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace clips {

namespace fs = std::filesystem;

namespace {

// Splits unix nanoseconds into UTC calendar fields and milliseconds.
bool UtcFields(std::int64_t unixNs, std::tm &tm, int &ms) {
  std::int64_t secs = unixNs / 1'000'000'000;
  // The remainder is made non-negative so times before the epoch still round down: -1 ns gives
  // secs -1 and rest 999999999, which reads as 23:59:59.999 on the previous day.
  std::int64_t rest = unixNs % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    --secs;
  }
  ms = static_cast<int>(rest / 1'000'000);
  const auto t = static_cast<std::time_t>(secs);
  return gmtime_r(&t, &tm) != nullptr;
}

// The part of a clip stem after its prefix (its time), "" for names that are not clip stems.
std::string StemTime(const std::string &stem) {
  for (const char *prefix : {kDetectionPrefix, kSitePrefix, kManualPrefix}) {
    const std::size_t n = std::strlen(prefix);
    if (stem.compare(0, n, prefix) == 0) {
      return stem.substr(n);
    }
  }
  return "";
}

std::string ErrnoText(int err) { return std::strerror(err); }

} // namespace

std::string IsoUtc(std::int64_t unixNs) {
  std::tm tm{};
  int ms = 0;
  if (!UtcFields(unixNs, tm, ms)) {
    // Used only when gmtime_r cannot represent the seconds.
    return "1970-01-01T00:00:00.000Z";
  }
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return text;
}

const char *ClipKindName(TClipKind kind) {
  switch (kind) {
  case TClipKind::Detection:
    return "detection";
  case TClipKind::Site:
    return "site";
  case TClipKind::Manual:
    return "manual";
  }
  // Reached only for values outside the three enumerators.
  return "detection";
}

std::string ClipStem(TClipKind kind, std::int64_t unixNs) {
  std::tm tm{};
  int ms = 0;
  UtcFields(unixNs, tm, ms);
  const char *prefix = kind == TClipKind::Detection ? kDetectionPrefix
                       : kind == TClipKind::Site    ? kSitePrefix
                                                    : kManualPrefix;
  char text[64];
  std::snprintf(text, sizeof text, "%s%04d%02d%02dT%02d%02d%02d.%03dZ", prefix, tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return text;
}

bool IsClipStem(const std::string &stem) {
  const std::string t = StemTime(stem);
  // yyyymmddThhmmss.mmmZ, optionally followed by "-N" when two clips began in the same millisecond.
  if (t.size() < 20 || t[8] != 'T' || t[15] != '.' || t[19] != 'Z') {
    return false;
  }
  for (std::size_t i = 0; i < 19; ++i) {
    if (i != 8 && i != 15 && (t[i] < '0' || t[i] > '9')) {
      return false;
    }
  }
  // A "-N" suffix needs at least one digit after the dash, and only digits, so "-2" passes while
  // "-" or "-x" fail.
  return t.size() == 20 || (t[20] == '-' && t.size() > 21 &&
                            std::all_of(t.begin() + 21, t.end(), [](char c) { return c >= '0' && c <= '9'; }));
}

TFlacWriter::~TFlacWriter() { Discard(); }

std::string TFlacWriter::Open(const std::string &dir, const std::string &stem, int channels, int rateHz) {
  Discard();
  // The leading dot and ".part" ending are the pattern RemoveLeftovers looks for after a crash.
  TempPath_ = dir + "/." + stem + ".flac.part";
  FinalPath_ = dir + "/" + stem + ".flac";
  SF_INFO info{};
  info.samplerate = rateHz;
  info.channels = channels;
  info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  SNDFILE *f = sf_open(TempPath_.c_str(), SFM_WRITE, &info);
  if (f == nullptr) {
    std::string why = TempPath_ + ": " + sf_strerror(nullptr);
    // Cleared so a later Discard does not try to remove a file this call did not open.
    TempPath_.clear();
    return why;
  }
  File_.reset(f);
  Frames_ = 0;
  return "";
}

std::string TFlacWriter::Write(const short *interleaved, long long frames) {
  if (File_ == nullptr) {
    return "no clip file open";
  }
  const sf_count_t done = sf_writef_short(File_.get(), interleaved, frames);
  // On a short write Frames_ is left unchanged, so it counts only frames the library accepted.
  if (done != frames) {
    return TempPath_ + ": " + sf_strerror(File_.get());
  }
  Frames_ += frames;
  return "";
}

std::string TFlacWriter::Commit() {
  if (File_ == nullptr) {
    return "no clip file open";
  }
  // The encoder writes its last frames and the stream header on close; a failure there is a failed clip.
  const int closed = sf_close(File_.release());
  if (closed != 0) {
    std::string why = TempPath_ + ": " + sf_error_number(closed);
    // File_ is already empty here, so Discard only removes the temporary file.
    Discard();
    return why;
  }
  if (std::rename(TempPath_.c_str(), FinalPath_.c_str()) != 0) {
    std::string why = FinalPath_ + ": " + ErrnoText(errno);
    Discard();
    return why;
  }
  // With the path cleared, the destructor's Discard leaves the renamed file alone.
  TempPath_.clear();
  return "";
}

void TFlacWriter::Discard() {
  File_.reset();
  if (!TempPath_.empty()) {
    std::remove(TempPath_.c_str());
    TempPath_.clear();
  }
}

std::string WriteFileAtomically(const std::string &dir, const std::string &name, const std::string &text) {
  const std::string temp = dir + "/." + name + ".part";
  const std::string final_path = dir + "/" + name;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return temp + ": " + ErrnoText(errno);
  }
  std::size_t done = 0;
  int err = 0;
  // Loops because write may store fewer bytes than asked; EINTR retries without counting anything.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // A close error is kept only when no write error came first, so the first failure is reported.
  if (::close(fd) != 0 && err == 0) {
    err = errno;
  }
  if (err == 0 && std::rename(temp.c_str(), final_path.c_str()) != 0) {
    err = errno;
  }
  if (err != 0) {
    // Any failure removes the temporary file, and the message names the final path.
    std::remove(temp.c_str());
    return final_path + ": " + ErrnoText(err);
  }
  return "";
}

int EnforceQuota(const std::string &dir, std::uint64_t maxBytes) {
  // Clip time -> (stem, bytes of its files); the time order is the stems' order after the prefix.
  std::map<std::string, std::pair<std::string, std::uint64_t>> byTime;
  std::uint64_t total = 0;
  std::error_code ec;
  for (const fs::directory_entry &e : fs::directory_iterator(dir, ec)) {
    const fs::path &p = e.path();
    const std::string ext = p.extension().string();
    if (ext != ".flac" && ext != ".json") {
      continue;
    }
    const std::string stem = p.stem().string();
    if (!IsClipStem(stem)) {
      continue;
    }
    std::error_code size_ec;
    const std::uint64_t bytes = e.file_size(size_ec);
    if (size_ec) {
      continue; // removed meanwhile
    }
    // The key puts both files of a stem in one slot, and ordering by time first mixes the three
    // prefixes in time order.
    auto &slot = byTime[StemTime(stem) + "|" + stem];
    slot.first = stem;
    slot.second += bytes;
    total += bytes;
  }
  int removed = 0;
  // The loop stops as soon as the total fits, so maxBytes 0 removes every clip found.
  for (auto it = byTime.begin(); it != byTime.end() && total > maxBytes; ++it) {
    // The sidecar goes first, so a reader never finds a sidecar whose sound has gone.
    std::remove((dir + "/" + it->second.first + ".json").c_str());
    std::remove((dir + "/" + it->second.first + ".flac").c_str());
    // The min keeps the unsigned total from wrapping if sizes changed since they were read.
    total -= std::min(total, it->second.second);
    ++removed;
  }
  return removed;
}

int RemoveLeftovers(const std::string &dir) {
  int removed = 0;
  std::error_code ec;
  for (const fs::directory_entry &e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    // For ".det-20261213T121530.250Z.flac.part" the two stem() calls strip ".part" and then
    // ".flac", leaving the clip stem to check.
    if (name.size() > 5 && name[0] == '.' && name.ends_with(".part") &&
        IsClipStem(fs::path(name.substr(1)).stem().stem().string())) {
      std::error_code rm_ec;
      // Entries that cannot be removed are skipped and not counted.
      removed += fs::remove(e.path(), rm_ec) ? 1 : 0;
    }
  }
  return removed;
}

std::string CheckWritableDir(const std::string &dir) {
  std::error_code ec;
  // Its error is ignored; is_directory decides whether the path can be used.
  fs::create_directories(dir, ec);
  if (!fs::is_directory(dir, ec)) {
    return dir + ": not a directory" + (ec ? " (" + ec.message() + ")" : std::string());
  }
  // This name is not a clip stem, so RemoveLeftovers never touches it; it is removed right after
  // the check.
  const std::string probe = dir + "/.write-probe.part";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return dir + ": cannot write there (" + ErrnoText(errno) + ")";
  }
  ::close(fd);
  std::remove(probe.c_str());
  return "";
}

} // namespace clips
