/*
 * Reads the held-out sources text into named prefix lists, then splits manifest entries for one
 * source. ParseHeldOutSources goes through the text line by line, splits each line on whitespace,
 * and stops at the first bad line with that line's number in the error. GroupInSource is a plain
 * prefix test. SplitForSource applies it to every group of a train entry but only to the first
 * group of an eval entry.
 */
#include "tools/train/source_holdout.h"

#include <algorithm>
#include <set>
#include <sstream>

namespace train {

namespace {

// True only for a non-empty word made of ASCII letters, digits, '_', '-', '.' and '+'. Any other
// byte fails, including one of a multibyte UTF-8 character.
bool Plain(const std::string &w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == '+';
  });
}

} // namespace

bool ParseHeldOutSources(const std::string &text, std::vector<THeldOutSource> &out, std::string &error) {
  out.clear();
  std::istringstream in(text);
  std::string line;
  std::set<std::string> names;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) {
      w.push_back(s);
    }
    // Words from >> are never empty, so front().front() is valid here. A '#' counts as a comment
    // only at the start of the line's first word; a later word holding '#' fails the Plain check
    // instead.
    if (w.empty() || w.front().front() == '#') {
      continue;
    }
    const std::string where = "sources line " + std::to_string(number) + ": ";
    if (w.size() < 2) {
      error = where + "expected NAME PREFIX [PREFIX ...], got only \"" + w.front() + "\"";
      return false;
    }
    for (const std::string &s : w) {
      if (!Plain(s)) {
        error = where;
        error.append("\"").append(s).append("\" holds characters other than letters, digits, '_', '-', '.', '+'");
        return false;
      }
    }
    // Only names must be unique: the same prefix may appear in several sources, and an entry can
    // then belong to more than one.
    if (!names.insert(w.front()).second) {
      error = where + "the source " + w.front() + " is named twice";
      return false;
    }
    out.push_back({w.front(), std::vector<std::string>(w.begin() + 1, w.end())});
  }
  return true;
}

bool GroupInSource(const std::string &g, const THeldOutSource &s) {
  // compare(0, p.size(), p) clips to g's length, so a prefix longer than the group never matches.
  // For example, group "dsA-07" matches prefix "dsA-" but not "dsA-07x".
  return std::any_of(s.prefixes.begin(), s.prefixes.end(),
                     [&g](const std::string &p) { return g.compare(0, p.size(), p) == 0; });
}

THeldOutSplit SplitForSource(const std::vector<TManifestEntry> &entries, const THeldOutSource &s) {
  THeldOutSplit split;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TManifestEntry &e = entries[i];
    if (e.train) {
      const bool touches =
          std::any_of(e.groups.begin(), e.groups.end(), [&s](const std::string &g) { return GroupInSource(g, s); });
      if (!touches) {
        split.train.push_back(i);
      }
    } else if (!e.groups.empty() && GroupInSource(e.groups.front(), s)) {
      split.eval.push_back(i);
    }
  }
  return split;
}

} // namespace train
