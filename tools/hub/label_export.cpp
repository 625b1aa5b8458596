/*
 * Builds a labelled training set from the stored event labels and the clip directory. ExportLabels
 * first clears the output folder's target/, background/ and manifest.tsv. It then maps each drone
 * or not_drone label to one clip: by stem for manual events, by best time overlap for the others.
 * Every clip that is neither a detection nor a manual clip is added as background. Each chosen
 * clip goes through exportClip, which picks a channel and has ExtractChannel write it as mono
 * FLAC. The rows gathered on the way are written last, as manifest.tsv.
 */
#include "tools/hub/label_export.h"

#include "tools/hub/clip_index.h"
#include "tools/serve/iso_time.h"

#include <sndfile.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

namespace hub {

namespace {

namespace fs = std::filesystem;

// Upper bound on a sidecar read by ReadSmallFile: 32 << 20 = 33,554,432 bytes.
constexpr std::size_t kMaxSidecarBytes = 32u << 20;
// Frames per libsndfile read; the interleaved buffers below hold this many frames times the
// channel count.
constexpr sf_count_t kFramesPerRead = 8192;

// Deleter that closes the SNDFILE whenever a TSnd goes out of scope, so every early error return
// closes its file.
struct TSndClose {
  void operator()(SNDFILE *f) const { sf_close(f); }
};
using TSnd = std::unique_ptr<SNDFILE, TSndClose>;

// A TSV field: the note is free text, so tabs and line breaks become spaces.
std::string Field(std::string text) {
  // Keeps the manifest at one line per row with fixed columns; a note "a\tb" is written as "a b".
  for (char &c : text) {
    if (c == '\t' || c == '\n' || c == '\r') {
      c = ' ';
    }
  }
  return text;
}

// Whether `inner` is `outer` or lies below it (both made absolute, links resolved as far as they exist).
bool Within(const fs::path &inner, const fs::path &outer) {
  std::error_code ec;
  const fs::path a = fs::weakly_canonical(fs::absolute(inner, ec), ec).lexically_normal();
  const fs::path b = fs::weakly_canonical(fs::absolute(outer, ec), ec).lexically_normal();
  // The appended "" gives both paths a trailing separator. Inner /d/clips/out under outer /d/clips
  // gives "out/", so true. /d/clipsX gives "../clipsX/", so false. Equal paths give ".", so true.
  // A path with no relation gives an empty result, so false.
  const fs::path rel = (a / "").lexically_relative(b / "");
  return !rel.empty() && *rel.begin() != "..";
}

// One manifest line, filled by ExportLabels and appended by exportClip only after its FLAC has
// been written.
struct TRow {
  std::string file; // relative to the output folder
  std::string label;
  std::string note;
  std::string eventId; // empty for site clips
  std::string stem;
  int channel = 0;
  std::string start;
  std::string end;
};

} // namespace

// The data goes to "<to>.part" and is renamed only when every step succeeded; on any failure the
// .part is removed, so `to` never holds a partial file.
bool ExtractChannel(const std::string &from, int channel, const std::string &to, std::string &error) {
  SF_INFO inInfo{};
  TSnd in(sf_open(from.c_str(), SFM_READ, &inInfo));
  if (!in) {
    error = "cannot read " + from + ": " + sf_strerror(nullptr);
    return false;
  }
  // Checked against the header's count so that the strided read below stays inside each frame.
  if (channel < 0 || channel >= inInfo.channels) {
    error = from + " has no channel " + std::to_string(channel) + " (" + std::to_string(inInfo.channels) + " channels)";
    return false;
  }
  SF_INFO outInfo{};
  outInfo.samplerate = inInfo.samplerate;
  outInfo.channels = 1;
  outInfo.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  const std::string part = to + ".part";
  TSnd out(sf_open(part.c_str(), SFM_WRITE, &outInfo));
  if (!out) {
    error = "cannot write " + part + ": " + sf_strerror(nullptr);
    return false;
  }
  // libsndfile interleaves frames: sample c of frame i sits at i * channels + c. With 2 channels,
  // channel 1 of frame 3 is at index 7.
  std::vector<short> frames(static_cast<std::size_t>(kFramesPerRead * inInfo.channels));
  std::vector<short> mono(static_cast<std::size_t>(kFramesPerRead));
  sf_count_t got = 0;
  bool ok = true;
  while ((got = sf_readf_short(in.get(), frames.data(), kFramesPerRead)) > 0) {
    for (sf_count_t i = 0; i < got; ++i) {
      mono[static_cast<std::size_t>(i)] = frames[static_cast<std::size_t>(i * inInfo.channels + channel)];
    }
    if (sf_writef_short(out.get(), mono.data(), got) != got) {
      error = "cannot write " + part + ": " + sf_strerror(out.get());
      ok = false;
      break;
    }
  }
  // A read of 0 frames ends the loop both at end of file and on error, so sf_error tells the two
  // apart.
  if (ok && sf_error(in.get()) != SF_ERR_NO_ERROR) {
    error = "cannot read " + from + ": " + sf_strerror(in.get());
    ok = false;
  }
  out.reset(); // flushes the FLAC stream before it is renamed into place
  std::error_code ec;
  if (ok) {
    fs::rename(part, to, ec);
    if (ec) {
      error = "cannot rename " + part + ": " + ec.message();
      ok = false;
    }
  }
  // The removal error is ignored so that `error` keeps the first failure.
  if (!ok) {
    fs::remove(part, ec);
  }
  return ok;
}

bool LoudestChannel(const std::string &path, int &channel, std::string &error) {
  SF_INFO info{};
  TSnd in(sf_open(path.c_str(), SFM_READ, &info));
  if (!in) {
    error = "cannot read " + path + ": " + sf_strerror(nullptr);
    return false;
  }
  if (info.channels < 1) {
    error = path + " has no channel";
    return false;
  }
  const auto channels = static_cast<std::size_t>(info.channels);
  std::vector<float> frames(static_cast<std::size_t>(kFramesPerRead) * channels);
  std::vector<double> energy(channels, 0.0); // sums of squares: over one file they order the channels as RMS does
  sf_count_t got = 0;
  while ((got = sf_readf_float(in.get(), frames.data(), kFramesPerRead)) > 0) {
    for (std::size_t i = 0; i < static_cast<std::size_t>(got) * channels; ++i) {
      const double v = frames[i];
      // Index i belongs to channel i % channels; with 3 channels, index 7 adds to channel 1.
      energy[i % channels] += v * v;
    }
  }
  if (sf_error(in.get()) != SF_ERR_NO_ERROR) {
    error = "cannot read " + path + ": " + sf_strerror(in.get());
    return false;
  }
  // max_element returns the first maximum, so a tie (an all-silent file included) picks the lowest
  // channel.
  channel = static_cast<int>(std::max_element(energy.begin(), energy.end()) - energy.begin());
  return true;
}

bool ExportLabels(const TEventStore &store, const std::string &clipsDir, const std::string &outDir,
                  TExportSummary &summary, std::string &error) {
  // Reset so that counts and notes from an earlier call never carry over.
  summary = TExportSummary{};
  std::error_code ec;
  if (outDir.empty()) {
    error = "no output folder given";
    return false;
  }
  if (!fs::is_directory(clipsDir, ec)) {
    error = "cannot read the clip directory " + clipsDir + ": not a folder";
    return false;
  }
  // The removal below deletes whole subtrees of the output folder, so an output folder that is the
  // clip directory, or lies inside it, is refused first.
  if (Within(outDir, clipsDir)) {
    error = "the output folder " + outDir + " lies in the clip directory " + clipsDir + ", which the hub never writes";
    return false;
  }
  fs::create_directories(outDir, ec);
  if (!fs::is_directory(outDir, ec)) {
    error = "cannot use the output folder " + outDir + (ec ? ": " + ec.message() : ": not a folder");
    return false;
  }
  const fs::path out(outDir);
  // remove_all on a missing path is not an error, so a new or empty output folder passes.
  for (const char *name : {"target", "background", "manifest.tsv"}) {
    fs::remove_all(out / name, ec);
    if (ec) {
      error = "cannot replace " + (out / name).string() + ": " + ec.message();
      return false;
    }
  }
  for (const char *name : {"target", "background"}) {
    if (!fs::create_directory(out / name, ec)) {
      error = "cannot create " + (out / name).string() + (ec ? ": " + ec.message() : "");
      return false;
    }
  }

  // Failure is read from a non-empty `error`, not from the returned list.
  const auto labelled = store.Labelled(error);
  if (!error.empty()) {
    return false;
  }
  TClipIndex index(clipsDir);
  // Problems found while listing clips become notes, not a failure of the export.
  const std::vector<TClipInfo> clips = index.Clips(&summary.notes);
  std::vector<TRow> rows;
  std::set<std::string> taken; // stems already exported (two events may fall in one clip)
  // Returns false with one note on any failure. The row is appended only after its FLAC exists, so
  // the manifest lists only written files. Detection clips use BestChannel on the sidecar scores,
  // manual clips LoudestChannel, and site clips keep channel 0.
  const auto exportClip = [&](const TClipInfo &clip, TRow row) {
    std::string why;
    std::string text;
    if (clip.detection) {
      // The channel with the drone loudest in the station's own scores.
      TClipInfo again;
      std::vector<TClipResult> results;
      if (!ReadSmallFile(index.SidecarPath(clip), kMaxSidecarBytes, text) ||
          !ParseClipSidecar(text, clip.stem, again, &results, why)) {
        summary.notes.push_back("clip " + clip.stem + " left out: its sidecar is gone or unreadable");
        return false;
      }
      row.channel = BestChannel(results, clip.channels);
    } else if (clip.manual && !LoudestChannel(index.FlacPath(clip), row.channel, why)) {
      summary.notes.push_back("clip " + clip.stem + " left out: " + why);
      return false;
    }
    if (!ExtractChannel(index.FlacPath(clip), row.channel, (out / row.file).string(), why)) {
      summary.notes.push_back("clip " + clip.stem + " left out: " + why);
      return false;
    }
    rows.push_back(std::move(row));
    return true;
  };
  // Filled before the unsure filter below, so a manual clip labelled unsure does not draw the "has
  // no label" note.
  std::set<std::string> manualLabelled; // manual clips whose event has a label (unsure included)
  for (const auto &[event, label] : labelled) {
    if (!event.clipStem.empty()) {
      manualLabelled.insert(event.clipStem);
    }
    const bool drone = label.label == "drone";
    if (!drone && label.label != "not_drone") {
      continue; // unsure: neither target nor background
    }
    // An open event runs up to now, and never before its start if the clock has stepped back:
    // start 12:00 with now 11:59 gives end 12:00.
    const serve::SysClock::time_point end = event.closed ? event.end : std::max(event.start, serve::SysClock::now());
    // A manual clip's event has its own clip; an alert's event the detection clip that overlaps it most.
    const int match = event.clipStem.empty() ? MatchClip(clips, event.start, end) : ClipWithStem(clips, event.clipStem);
    if (match < 0) {
      summary.notes.push_back("event " + std::to_string(event.id) + " (" + label.label + ") has no clip in " +
                              clipsDir + "; left out");
      continue;
    }
    const TClipInfo &clip = clips[static_cast<std::size_t>(match)];
    // The stem is claimed before the export is tried, so the first labelled event for a clip wins
    // even if its export then fails.
    if (!taken.insert(clip.stem).second) {
      summary.notes.push_back("event " + std::to_string(event.id) + " shares the clip " + clip.stem +
                              " with an event exported already; left out");
      continue;
    }
    TRow row;
    row.file = std::string(drone ? "target/" : "background/") + clip.stem + ".flac";
    row.label = label.label;
    row.note = label.note;
    row.eventId = std::to_string(event.id);
    row.stem = clip.stem;
    row.start = serve::IsoUtc(clip.start);
    row.end = serve::IsoUtc(clip.end);
    if (exportClip(clip, row)) {
      ++(drone ? summary.target : summary.background);
    }
  }
  // Second pass over all clips: reports manual clips that carry no label, and exports the
  // remaining site clips as background labelled "site".
  for (const TClipInfo &clip : clips) {
    if (clip.manual && manualLabelled.count(clip.stem) == 0) {
      summary.notes.push_back("manual clip " + clip.stem + " has no label; not exported");
    }
    if (clip.detection || clip.manual) {
      continue;
    }
    TRow row;
    row.file = "background/" + clip.stem + ".flac";
    row.label = "site";
    row.stem = clip.stem;
    row.start = serve::IsoUtc(clip.start);
    row.end = serve::IsoUtc(clip.end);
    if (exportClip(clip, row)) {
      ++summary.background;
    }
  }

  // Written to a .part file and renamed into place, so a reader never sees half a manifest; the
  // header is written even when no row exists.
  const fs::path manifest = out / "manifest.tsv";
  const fs::path part = out / "manifest.tsv.part";
  {
    std::ofstream m(part, std::ios::binary | std::ios::trunc);
    m << "file\tlabel\tnote\tevent_id\tclip_stem\tchannel\tstart\tend\n";
    for (const TRow &r : rows) {
      m << r.file << '\t' << r.label << '\t' << Field(r.note) << '\t' << r.eventId << '\t' << r.stem << '\t'
        << r.channel << '\t' << r.start << '\t' << r.end << '\n';
    }
    // Flushed before the state check so that buffered write errors show up in `m`.
    m.flush();
    if (!m) {
      error = "cannot write " + part.string();
      fs::remove(part, ec);
      return false;
    }
  }
  fs::rename(part, manifest, ec);
  if (ec) {
    error = "cannot rename " + part.string() + ": " + ec.message();
    return false;
  }
  return true;
}

} // namespace hub
