/*
 * Parses manifest text line by line into entries, keeping session lines aside, and then checks the
 * whole list in order: CheckGroups (each recording in one fold), CheckSessions, which depends on
 * that check having passed, contiguous fold numbers and an eval recording in every fold. The first
 * failure stops parsing with one line naming where it happened. FoldCount, TrainingOf and
 * EvaluationOf then pick entry indices per fold.
 */
#include "tools/train/manifest.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <sstream>

namespace train {
namespace {

// Splits off the next field at a single space; false when none is left.
bool NextField(const std::string &line, std::size_t &pos, std::string &field) {
  // Past the end of the line there is no field left.
  if (pos >= line.size()) {
    return false;
  }
  const std::size_t end = line.find(' ', pos);
  field = line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  // pos moves just past the single space, so a second space yields an empty field on the next
  // call.
  pos = end == std::string::npos ? line.size() : end + 1;
  // An empty field, from two spaces or a trailing space, reports failure.
  return !field.empty();
}

std::string At(int line) { return "manifest line " + std::to_string(line) + ": "; }

std::string FoldName(int fold) { return fold < 0 ? std::string("-") : std::to_string(fold); }

// A `session GROUP GROUP ...` line: the recordings that are cuts of one session.
struct TSession {
  std::vector<std::string> groups;
  int line = 0;
};

// Parses the groups after "session "; "" or the reason the line is malformed.
std::string ParseSession(const std::string &line, TSession &out) {
  // Starts just after "session "; for the bare line "session", pos already equals the size, no
  // group is read and the count check rejects it.
  std::size_t pos = std::string("session ").size();
  std::string group;
  std::set<std::string> distinct;
  while (pos < line.size()) {
    if (!NextField(line, pos, group)) {
      return "session groups must be separated by single spaces";
    }
    if (group.find('+') != std::string::npos) {
      return "a session names recordings, not mixes: '" + group + "'";
    }
    // Duplicates are dropped, so "session a a" has one distinct group and is rejected below.
    if (distinct.insert(group).second) {
      out.groups.push_back(group);
    }
  }
  if (out.groups.size() < 2) {
    return "a session line needs at least two different recordings";
  }
  return "";
}

// Every file made of a session's groups must sit in one fold. Runs after CheckGroups, so each group has one fold
// and its first line stands for all of its lines.
std::string CheckSessions(const std::vector<TManifestEntry> &entries, const std::vector<TSession> &sessions) {
  std::map<std::string, const TManifestEntry *> first;
  for (const auto &e : entries) {
    for (const auto &g : e.groups) {
      // Keeps each group's first entry; because CheckGroups passed, any entry of that group has
      // the same fold.
      first.emplace(g, &e);
    }
  }
  for (const auto &s : sessions) {
    const TManifestEntry *head = nullptr;
    std::string headGroup;
    for (const auto &g : s.groups) {
      const auto it = first.find(g);
      if (it == first.end()) {
        // A group that no file names is ignored.
        continue;
      }
      if (head == nullptr) {
        head = it->second;
        headGroup = g;
      } else if (it->second->fold != head->fold) {
        return At(s.line) + "recordings " + headGroup + " and " + g + " are cuts of one session, but " + headGroup +
               " is in fold " + FoldName(head->fold) + " (manifest line " + std::to_string(head->line) + ") and " + g +
               " in fold " + FoldName(it->second->fold) + " (line " + std::to_string(it->second->line) +
               "): a session must stay in one fold";
      }
    }
  }
  return "";
}

} // namespace

bool ParseManifest(const std::string &text, std::vector<TManifestEntry> &out, std::string &error) {
  out.clear();
  std::istringstream in(text);
  std::string line;
  std::vector<TSession> sessions;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // Drops the carriage return of a CRLF line so it does not end up in the path.
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line.empty() || line[0] == '#' || line.find_first_not_of(" \t") == std::string::npos) {
      continue;
    }
    // "sessions x" is not a session line; it is parsed as an entry and fails the class check.
    if (line.rfind("session ", 0) == 0 || line == "session") {
      TSession session;
      session.line = number;
      if (const std::string why = ParseSession(line, session); !why.empty()) {
        error = At(number) + why;
        return false;
      }
      sessions.push_back(std::move(session));
      continue;
    }
    TManifestEntry e;
    e.line = number;
    std::size_t pos = 0;
    std::string cls, role, fold, groups;
    // Five fields and then at least one character left, which becomes the path with any spaces it
    // holds.
    if (!NextField(line, pos, cls) || !NextField(line, pos, role) || !NextField(line, pos, fold) ||
        !NextField(line, pos, groups) || !NextField(line, pos, e.category) || pos >= line.size()) {
      error = At(number) + "needs CLASS ROLE FOLD GROUPS CATEGORY PATH separated by single spaces";
      return false;
    }
    e.path = line.substr(pos);
    if (cls != "target" && cls != "background") {
      error = At(number) + "class must be target or background, not '" + cls + "'";
      return false;
    }
    e.target = cls == "target";
    if (role != "train" && role != "eval") {
      error = At(number) + "role must be train or eval, not '" + role + "'";
      return false;
    }
    e.train = role == "train";
    if (fold != "-") {
      const auto res = std::from_chars(fold.data(), fold.data() + fold.size(), e.fold);
      // The pointer check rejects trailing characters such as "3a"; "-1" parses but fails the
      // range check, and only a lone "-" means no fold.
      if (res.ec != std::errc() || res.ptr != fold.data() + fold.size() || e.fold < 0 || e.fold >= kMaxFolds) {
        error = At(number) + "fold must be 0 to " + std::to_string(kMaxFolds - 1) + " or -, not '" + fold + "'";
        return false;
      }
    }
    std::size_t gpos = 0;
    // Splits on '+': "a+b" gives a and b; "a+" and "+b" leave an empty piece, which is rejected.
    while (gpos <= groups.size()) {
      const std::size_t plus = groups.find('+', gpos);
      const std::string g = groups.substr(gpos, plus == std::string::npos ? std::string::npos : plus - gpos);
      if (g.empty()) {
        error = At(number) + "empty recording name in the groups '" + groups + "'";
        return false;
      }
      e.groups.push_back(g);
      if (plus == std::string::npos) {
        break;
      }
      gpos = plus + 1;
    }
    out.push_back(std::move(e));
  }
  if (out.empty()) {
    error = "the manifest lists no recording";
    return false;
  }
  error = CheckGroups(out);
  if (error.empty()) {
    error = CheckSessions(out, sessions);
  }
  if (!error.empty()) {
    return false;
  }
  // With no folds at all k is 0, used is empty and the loop below does not run, so such a manifest
  // is accepted.
  const int k = FoldCount(out);
  std::set<int> used;
  for (const auto &e : out) {
    if (e.fold >= 0) {
      used.insert(e.fold);
    }
  }
  if (k == 1) {
    error = "the manifest uses only fold 0: cross-validation needs at least two folds";
    return false;
  }
  // Folds {0, 2} give k = 3 but only two folds used, which is rejected as a gap.
  if (static_cast<int>(used.size()) != k) {
    error = "the manifest's folds must be 0 to " + std::to_string(k - 1) + " without gaps";
    return false;
  }
  for (int f = 0; f < k; ++f) {
    bool evaluated = false;
    for (const auto &e : out) {
      // Each fold needs at least one eval entry, or its model could not be measured.
      evaluated = evaluated || (e.fold == f && !e.train);
    }
    if (!evaluated) {
      error = "fold " + std::to_string(f) + " has no eval recording: it could not be measured";
      return false;
    }
  }
  return true;
}

// A later entry naming a group with a different fold than its first entry fails; '-' is fold -1
// and compared like any other.
std::string CheckGroups(const std::vector<TManifestEntry> &entries) {
  std::map<std::string, const TManifestEntry *> first;
  for (const auto &e : entries) {
    for (const auto &g : e.groups) {
      const auto [it, inserted] = first.emplace(g, &e);
      if (!inserted && it->second->fold != e.fold) {
        return "recording " + g + " is in fold " + FoldName(it->second->fold) + " (manifest line " +
               std::to_string(it->second->line) + ") and in fold " + FoldName(e.fold) + " (line " +
               std::to_string(e.line) + "): a recording and its versions must stay in one fold";
      }
    }
  }
  return "";
}

int FoldCount(const std::vector<TManifestEntry> &entries) {
  int k = 0;
  for (const auto &e : entries) {
    // A '-' entry, fold -1, raises k to no more than 0.
    k = std::max(k, e.fold + 1);
  }
  return k;
}

std::vector<std::size_t> TrainingOf(const std::vector<TManifestEntry> &entries, int k) {
  std::vector<std::size_t> idx;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // fold -1 never equals a k of 0 or more, so '-' train entries train every fold's model; k < 0
    // takes every train entry.
    if (entries[i].train && (k < 0 || entries[i].fold != k)) {
      idx.push_back(i);
    }
  }
  return idx;
}

std::vector<std::size_t> EvaluationOf(const std::vector<TManifestEntry> &entries, int k) {
  std::vector<std::size_t> idx;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // With k = -1 this matches exactly the '-' eval entries.
    if (!entries[i].train && entries[i].fold == k) {
      idx.push_back(i);
    }
  }
  return idx;
}

} // namespace train
