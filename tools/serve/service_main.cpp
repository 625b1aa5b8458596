/*
 * Startup helpers for a service's main thread. The parsers (ParsePort, SplitHostPort,
 * TokenFromFile) are pure; ReadTokenFile and FindWebDir read the filesystem, and ServingLine
 * builds the operator's message from the token choice and IsLoopbackHost. TStopSignals turns
 * SIGINT, SIGTERM and SIGHUP into reads from a signalfd. Open must run before WaitForStop, and
 * before other threads start so that they inherit the blocked mask.
 */
#include "tools/serve/service_main.h"

#include "tools/station_client/whole_number.h"

#include <malloc.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace serve {

void UseOneMallocArena() { mallopt(M_ARENA_MAX, 1); }

bool ParsePort(const std::string &text, int &out) {
  long long value = 0;
  // ParseWholeNumber enforces 1 .. 65535, so the cast to int below cannot overflow.
  if (!station_client::ParseWholeNumber(text, 1, 65535, value)) {
    return false;
  }
  out = static_cast<int>(value);
  return true;
}

bool SplitHostPort(const std::string &text, std::string &host, int &port) {
  std::string h;
  std::string p;
  // Bracketed form: "[::1]:8080" gives host "::1" and port text "8080"; the ']' must be followed
  // at once by ':' and at least one more character.
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else {
    // Unbracketed text must hold exactly one colon, so a bare IPv6 address such as "::1:80" is
    // refused rather than split at its last colon.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon) {
      return false;
    }
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
  }
  // An empty host (":8080", "[]:80") fails here, as does any port text ParsePort refuses.
  if (h.empty() || !ParsePort(p, port)) {
    return false;
  }
  for (const char c : h) {
    if (c == ' ' || c == '/' || c == '\t') {
      return false;
    }
  }
  host = h;
  return true;
}

bool TokenFromFile(const std::string &text, std::string &token) {
  // With no newline, find returns npos and substr keeps the whole text.
  const std::size_t lineEnd = text.find('\n');
  std::string line = text.substr(0, lineEnd);
  // Only space, tab and CR are trimmed; CR covers a file saved with CRLF line ends.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!line.empty() && blank(line.back())) {
    line.pop_back();
  }
  std::size_t first = 0;
  while (first < line.size() && blank(line[first])) {
    ++first;
  }
  token = line.substr(first);
  return !token.empty();
}

bool TStopSignals::Open(std::string &error) {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
    sigaddset(&signals, s);
  }
  // The signals must be blocked before the signalfd is made, or they would still take their
  // default action instead of queueing for the fd.
  if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) {
    error = std::string("pthread_sigmask: ") + std::strerror(errno);
    return false;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // Non-blocking, so the read loop in WaitForStop ends once the queue is drained.
  fd_ = station_client::TFd(::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!fd_.Valid()) {
    error = std::string("signalfd: ") + std::strerror(errno);
    return false;
  }
  return true;
}

void TStopSignals::WaitForStop(const std::function<void(const std::string &)> &log) const {
  for (;;) {
    pollfd fd{fd_.Get(), POLLIN, 0};
    // On EINTR the code falls through to the non-blocking reads, which find nothing, and polls
    // again.
    if (::poll(&fd, 1, -1) < 0 && errno != EINTR) {
      log(std::string("poll: ") + std::strerror(errno));
      return;
    }
    signalfd_siginfo info{};
    bool stop = false;
    // Drains every queued signal; one SIGINT or SIGTERM among them is enough to stop, while
    // SIGHUPs alone go back to waiting.
    while (::read(fd_.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      stop = stop || info.ssi_signo != SIGHUP;
    }
    if (stop) {
      return;
    }
  }
}

bool ReadTokenFile(const std::string &path, std::string &token, std::string &error, std::string &warning) {
  warning.clear();
  std::error_code ec;
  // The file is read whatever its size; the 1 MiB limit (1 << 20 bytes) is checked afterwards, and
  // " (over 1 MiB)" is added only when file_size itself succeeded.
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (ec || size > (std::uintmax_t{1} << 20) || !in) {
    error = "cannot read the token file " + path + (!ec && size > (std::uintmax_t{1} << 20) ? " (over 1 MiB)" : "");
    return false;
  }
  if (!TokenFromFile(text.str(), token)) {
    error = "the token file " + path + " holds no token on its first line";
    return false;
  }
  struct stat info {};
  // A failed stat gives no warning; only the others-read bit is tested, not group access.
  if (::stat(path.c_str(), &info) == 0 && (info.st_mode & S_IROTH) != 0) {
    warning = "warning: the token file " + path + " is readable by every user of this machine";
  }
  return true;
}

std::string FindWebDir(const std::string &given, const std::string &name, const std::string &sourceDir) {
  namespace fs = std::filesystem;
  if (!given.empty()) {
    return given;
  }
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // Tried in order: web/ beside the executable, then the share folder one level above the
    // executable's folder; a candidate counts only if it holds index.html.
    for (const fs::path &candidate :
         {exe.parent_path() / "web", exe.parent_path().parent_path() / "share" / "ormelin" / name / "web"}) {
      if (fs::is_regular_file(candidate / "index.html", ec)) {
        return candidate.string() + "/";
      }
    }
  }
  return sourceDir;
}

bool IsLoopbackHost(const std::string &host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

std::string ServingLine(const std::string &what, const std::string &url, bool tokenGiven, const std::string &host) {
  if (tokenGiven) {
    return what + " at " + url + " (a token is required: open " + url + "?token=...)";
  }
  if (IsLoopbackHost(host)) {
    return what + " at " + url + " (loopback only, no token: give --http 0.0.0.0:PORT with --token-file to share it)";
  }
  return what + " at " + url + " without a token: anyone who reaches this address can watch";
}

} // namespace serve
