/*
 * Keeps a dashboard in memory and guards it with a bearer token. ContentTypeFor decides which
 * files of a folder are loaded and with what Content-Type, LoadWebFiles reads them once into a map
 * keyed by URL path, and TokenMatches checks a request's token from either the Authorization
 * header or the query.
 */
#include "tools/serve/web_files.h"

#include <fstream>
#include <sstream>

namespace serve {

std::string ContentTypeFor(const std::filesystem::path &path) {
  const std::string ext = path.extension().string();
  if (ext == ".html") {
    return "text/html; charset=utf-8";
  }
  if (ext == ".js") {
    return "text/javascript; charset=utf-8";
  }
  if (ext == ".css") {
    return "text/css; charset=utf-8";
  }
  if (ext == ".svg") {
    return "image/svg+xml";
  }
  if (ext == ".png") {
    return "image/png";
  }
  if (ext == ".ico") {
    return "image/x-icon";
  }
  // The comparison is case-sensitive, so ".HTML" or ".Js" files are not served.
  return "";
}

bool LoadWebFiles(const std::string &dir, std::map<std::string, TStaticFile> &files, std::string &error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_regular_file(fs::path(dir) / "index.html", ec)) {
    error = "no dashboard in " + dir + " (index.html missing)";
    return false;
  }
  // Cleared only after index.html is found, so a missing dashboard leaves the map as it was; a
  // read failure later in the loop returns with only some files in it.
  files.clear();
  // Lists the top level only, not subfolders; a listing error ends the loop and is reported after
  // it.
  for (const fs::directory_entry &entry : fs::directory_iterator(dir, ec)) {
    const std::string type = ContentTypeFor(entry.path());
    if (type.empty() || !entry.is_regular_file(ec)) {
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    if (!in) {
      error = "cannot read " + entry.path().string();
      return false;
    }
    const std::string name = entry.path().filename().string();
    // index.html is served at "/"; any other file by its name, e.g. hub.js at "/hub.js".
    files[name == "index.html" ? "/" : "/" + name] = TStaticFile{type, body.str()};
  }
  if (ec) {
    error = "cannot list " + dir + ": " + ec.message();
    return false;
  }
  return true;
}

bool TokenMatches(const std::string &expected, const std::string &authorizationHeader, const std::string &queryToken) {
  const auto same = [&expected](const std::string &given) {
    // Differences are folded over the whole expected length, so the time taken does not tell where they are.
    unsigned diff = given.size() == expected.size() ? 0U : 1U;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const char g = i < given.size() ? given[i] : '\0';
      diff |= static_cast<unsigned>(static_cast<unsigned char>(g) ^ static_cast<unsigned char>(expected[i]));
    }
    return diff == 0;
  };
  // An empty expected token turns the check off: every request passes, with or without a token.
  if (expected.empty()) {
    return true;
  }
  static const std::string kBearer = "Bearer ";
  // The header needs "Bearer " plus at least one character; either source matching is enough.
  const bool headerOk = authorizationHeader.size() > kBearer.size() &&
                        authorizationHeader.compare(0, kBearer.size(), kBearer) == 0 &&
                        same(authorizationHeader.substr(kBearer.size()));
  const bool queryOk = !queryToken.empty() && same(queryToken);
  return headerOk || queryOk;
}

} // namespace serve
