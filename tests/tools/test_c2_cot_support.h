#pragma once
// Helpers of the CoT tests: what the TAK library node-cot (tests/tools/tak, run with node) makes of the XML the
// tests produce, a scratch directory, and a bounded wait.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef ORMELIN_TAK_DIR
#error "ORMELIN_TAK_DIR: the folder of the node-cot helper (tests/tools/tak)"
#endif

namespace cot_test {

using namespace std::chrono_literals;

inline std::string FileText(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh directory under the system's temporary one, removed with its contents on destruction.
class TScratchDir {
public:
  TScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ormelin-cot-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  ~TScratchDir() {
    std::error_code ec;
    if (!path_.empty()) {
      std::filesystem::remove_all(path_, ec);
    }
  }
  TScratchDir(const TScratchDir &) = delete;
  TScratchDir &operator=(const TScratchDir &) = delete;
  const std::filesystem::path &Path() const { return path_; }

private:
  std::filesystem::path path_;
};

// One parsed line of cot_to_geojson.mjs per document in `xml` (documents back to back, as on a TCP stream):
// {"ok":true,"feature":...,"point":...,"detail":...} or {"ok":false,"error":...}. Empty, with a test failure, when
// node or the helper's packages are missing (scripts/test installs both).
inline std::vector<rapidjson::Document> TakParse(const std::string &xml) {
  std::vector<rapidjson::Document> docs;
  const std::filesystem::path dir = ORMELIN_TAK_DIR;
  if (!std::filesystem::exists(dir / "node_modules" / "@tak-ps" / "node-cot")) {
    ADD_FAILURE() << "node-cot is not installed: run 'npm ci' in " << dir.string() << " (scripts/test does)";
    return docs;
  }
  const TScratchDir scratch;
  const auto in = scratch.Path() / "in.xml";
  const auto out = scratch.Path() / "out.jsonl";
  const auto err = scratch.Path() / "err.txt";
  std::ofstream(in, std::ios::binary) << xml;
  const std::string command = "cd '" + dir.string() + "' && node cot_to_geojson.mjs < '" + in.string() + "' > '" +
                              out.string() + "' 2> '" + err.string() + "'";
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "node cot_to_geojson.mjs failed: " << FileText(err);
    return docs;
  }
  std::istringstream lines(FileText(out));
  std::string line;
  while (std::getline(lines, line)) {
    rapidjson::Document d;
    d.Parse(line.c_str());
    if (d.HasParseError() || !d.IsObject()) {
      ADD_FAILURE() << "not JSON from node: " << line;
      continue;
    }
    docs.push_back(std::move(d));
  }
  return docs;
}

// Members of a parsed line, with a readable failure rather than a crash when something is missing.
inline const rapidjson::Value *Find(const rapidjson::Value &v, std::initializer_list<const char *> path) {
  const rapidjson::Value *at = &v;
  for (const char *key : path) {
    if (!at->IsObject() || !at->HasMember(key)) {
      return nullptr;
    }
    at = &(*at)[key];
  }
  return at;
}

inline std::string Text(const rapidjson::Value &v, std::initializer_list<const char *> path) {
  const rapidjson::Value *at = Find(v, path);
  return at != nullptr && at->IsString() ? at->GetString() : std::string("<missing>");
}

inline double Num(const rapidjson::Value &v, std::initializer_list<const char *> path) {
  const rapidjson::Value *at = Find(v, path);
  if (at == nullptr) {
    return -12345.0;
  }
  if (at->IsNumber()) {
    return at->GetDouble();
  }
  return at->IsString() ? std::atof(at->GetString()) : -12345.0;
}

// Polls `done` until it holds or `patience` runs out (loopback work finishes in milliseconds; the patience is for a
// loaded machine, not a measure of speed).
template <class F> bool WaitUntil(F done, std::chrono::milliseconds patience = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

} // namespace cot_test
