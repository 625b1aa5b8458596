#pragma once
// A web page's files held in memory and the bearer-token check: what the hub's and the fusion service's web servers
// share. Pure: called by whichever thread loads the page (start-up) or checks a request (the server's workers).

#include <filesystem>
#include <map>
#include <string>

namespace serve {

// The Content-Type served for a page file by its extension; empty for a file that is not served.
std::string ContentTypeFor(const std::filesystem::path &path);

struct TStaticFile {
  std::string contentType;
  std::string body;
};

// Reads the dashboard's files from `dir` (index.html, hub.js, hub.css, and any other .html/.js/.css/.svg/.png/
// .ico there) into memory, keyed by their URL path ("/" for index.html). False and one line when index.html
// is missing or a file cannot be read.
bool LoadWebFiles(const std::string &dir, std::map<std::string, TStaticFile> &files, std::string &error);

// True when the request carries the token, as "Authorization: Bearer TOKEN" or as the query parameter
// token=TOKEN. Compares in time independent of where the texts differ.
bool TokenMatches(const std::string &expected, const std::string &authorizationHeader, const std::string &queryToken);

} // namespace serve
