#pragma once
// What the SAPIENT tests share: running tests/tools/sapient/check_sapient.py (Debian's /usr/bin/python3 with
// python3-protobuf and the modules protoc generated from the shared definitions) over the bytes a DMM received,
// and reading its one-JSON-object-per-message summary.

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace sapient_test {

struct TPythonCheck {
  int exitStatus = -1;
  std::vector<std::string> lines; // one JSON object per message
  std::string errors;             // what the script wrote on stderr
};

inline std::string ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the checker over `frames` (4-byte little-endian lengths and serialised SapientMessages, back to back).
inline TPythonCheck RunPythonCheck(const std::string &frames) {
  TPythonCheck result;
  const std::string base = testing::TempDir() + "sapient_frames_" + std::to_string(::getpid()) + "_" +
                           testing::UnitTest::GetInstance()->current_test_info()->name();
  const std::string framesPath = base + ".bin";
  const std::string errorsPath = base + ".err";
  {
    std::ofstream out(framesPath, std::ios::binary | std::ios::trunc);
    out.write(frames.data(), static_cast<std::streamsize>(frames.size()));
  }
  const std::string command = std::string("/usr/bin/python3 ") + ORMELIN_SOURCE_DIR +
                              "/tests/tools/sapient/check_sapient.py " + ORMELIN_SAPIENT_PYTHON_DIR + " " + framesPath +
                              " 2>" + errorsPath;
  FILE *pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    result.errors = "cannot run " + command;
    return result;
  }
  std::string output;
  std::array<char, 4096> chunk{};
  std::size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
    output.append(chunk.data(), n);
  }
  const int status = ::pclose(pipe);
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.errors = ReadAll(errorsPath);
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t end = output.find('\n', start);
    result.lines.push_back(output.substr(start, end == std::string::npos ? std::string::npos : end - start));
    start = end == std::string::npos ? output.size() : end + 1;
  }
  ::unlink(framesPath.c_str());
  ::unlink(errorsPath.c_str());
  return result;
}

// The summaries of one check, parsed; a test failure for a line that is not JSON.
inline std::vector<std::unique_ptr<rapidjson::Document>> Summaries(const TPythonCheck &check) {
  std::vector<std::unique_ptr<rapidjson::Document>> out;
  for (const std::string &line : check.lines) {
    auto doc = std::make_unique<rapidjson::Document>();
    doc->Parse(line.c_str());
    EXPECT_FALSE(doc->HasParseError()) << line;
    if (!doc->HasParseError()) {
      out.push_back(std::move(doc));
    }
  }
  return out;
}

inline std::string Content(const rapidjson::Document &d) { return d["content"].GetString(); }

// The strings of an array member.
inline std::vector<std::string> Strings(const rapidjson::Value &array) {
  std::vector<std::string> out;
  for (const auto &v : array.GetArray()) {
    out.emplace_back(v.GetString());
  }
  return out;
}

} // namespace sapient_test
