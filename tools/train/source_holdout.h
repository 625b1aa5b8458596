#pragma once
// Held-out sources: how well a model does on a kind of sound it never heard at all. The folds keep each recording
// (and each recording session) on one side, but every fold's model still hears the other flights of the same data
// set, recorder and place; a station meets drones, microphones and sites of its own. Holding a whole source out
// (every flight of one data set, the propeller bench, the synthetic multirotor, the chainsaws ...) measures that.
//
// Sources file (ormelin_train --holdout-sources FILE), one source per line:
//
//   NAME PREFIX [PREFIX ...]
//
// A manifest entry belongs to the source when one of its groups starts with one of the PREFIXes. The model of a
// held-out source is fitted on the train entries none of whose groups belong to it (so a flight mixed with a
// held-out background is left out too), and scores the eval entries whose first group (the sound the scene is
// about) belongs to it. Blank lines and lines starting with '#' are ignored. Pure parsing and bookkeeping.

#include "tools/train/manifest.h"

#include <cstddef>
#include <string>
#include <vector>

namespace train {

struct THeldOutSource {
  std::string name;
  std::vector<std::string> prefixes;
};

// Parses the whole text; false with one line naming the line number in `error` (a line without a prefix, a name
// used twice, a name or prefix with characters other than letters, digits, '_', '-', '.', '+').
bool ParseHeldOutSources(const std::string &text, std::vector<THeldOutSource> &out, std::string &error);

// True when group `g` belongs to `s`.
bool GroupInSource(const std::string &g, const THeldOutSource &s);

struct THeldOutSplit {
  std::vector<std::size_t> train; // entries that train the source's model
  std::vector<std::size_t> eval;  // entries it scores
};

// The split for source `s` over `entries` (indices ascending). No entry of `train` has a group of `s`.
THeldOutSplit SplitForSource(const std::vector<TManifestEntry> &entries, const THeldOutSource &s);

} // namespace train
