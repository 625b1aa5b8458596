#pragma once
// ormelin_hub --export-labels: turns the labels set on the dashboard into a training set. One mono 16-bit FLAC per
// clip at the clip's rate: target/ the clips of events labelled drone (detection and manual clips alike),
// background/ those labelled not_drone and every site clip; manifest.tsv lists them. Runs on the main thread of a hub
// started only for this; reads the event database and the clip directory, writes only below the output folder.

#include "tools/hub/event_store.h"

#include <string>
#include <vector>

namespace hub {

struct TExportSummary {
  int target = 0;
  int background = 0;
  // One line each: labelled events without a clip, manual clips without a label, clips that could not be read.
  std::vector<std::string> notes;
};

// The output folder is created when missing; its target/, background/ and manifest.tsv are replaced whole, nothing
// else in it is touched. False and one line in `error` when the folder cannot be used (not creatable, the clip
// directory itself or inside it), the clip directory cannot be listed, or the labels cannot be read.
bool ExportLabels(const TEventStore &store, const std::string &clipsDir, const std::string &outDir,
                  TExportSummary &summary, std::string &error);

// The channel of the audio file `path` with the highest RMS over the whole file (the lowest on a tie): what an export
// takes from a manual clip, whose scores may all be low. False and one line in `error` when it cannot be read.
bool LoudestChannel(const std::string &path, int &channel, std::string &error);

// Writes channel `channel` of the audio file `from` as a mono 16-bit FLAC `to` at the same rate. False and one
// line in `error` when `from` cannot be read, has no such channel, or `to` cannot be written.
bool ExtractChannel(const std::string &from, int channel, const std::string &to, std::string &error);

} // namespace hub
