#pragma once
// What the hub's and the fusion service's main threads do alike: take SIGINT, SIGTERM and SIGHUP through a
// signalfd (so that no other thread sees them) and wait for a stop, and tell the operator where the page is and
// who can see it. Main thread only.

#include "tools/station_client/connection.h"

#include <functional>
#include <string>

namespace serve {

class TStopSignals {
public:
  // Blocks SIGINT, SIGTERM and SIGHUP in this thread (and so in every thread started after it), ignores SIGPIPE (a
  // browser gone mid-write shows up as a failed write) and opens the signalfd. False with one line on failure.
  bool Open(std::string &error);
  // Returns when SIGINT or SIGTERM came (SIGHUP is taken and ignored: nothing to reload), or the wait failed
  // (reported through `log`).
  void WaitForStop(const std::function<void(const std::string &)> &log) const;

private:
  station_client::TFd fd_;
};

// Puts every thread's allocations in the one malloc arena; called first thing in main. These services keep a
// small heap (under 2 MB live) but run tens of threads (HTTP connections, MQTT, links). With glibc's arena per
// thread each arena kept its own high-water mark, and a hub's resident memory climbed about 120 kB a minute for
// the first quarter of an hour of faults and viewers (measured with the network soak). Their threads allocate per
// request, not per sample: sharing costs nothing.
void UseOneMallocArena();

// True for the names and addresses of this machine's loopback interface.
bool IsLoopbackHost(const std::string &host);

// Reads the token from the first line of a token file (at most 1 MiB). False with one line for a file that cannot
// be read or holds no token; `warning` is set (else cleared) when every user of the machine may read the file.
bool ReadTokenFile(const std::string &path, std::string &token, std::string &error, std::string &warning);

// The folder of a program's web page: `given` when set, else web/ beside the program, else the installed
// ../share/ormelin/NAME/web, else `sourceDir` (the source tree it was built from). Ends with '/'.
std::string FindWebDir(const std::string &given, const std::string &name, const std::string &sourceDir);

// "WHAT at URL (...)": whether a token is asked, or the page is on loopback only, or open to anyone who reaches it.
std::string ServingLine(const std::string &what, const std::string &url, bool tokenGiven, const std::string &host);

// "8080" -> 8080: a port 1 .. 65535 written as a plain whole number.
bool ParsePort(const std::string &text, int &out);

// Splits "HOST:PORT" (a host name, a dotted IPv4 address or "[v6]") into its parts; false when malformed.
bool SplitHostPort(const std::string &text, std::string &host, int &port);

// The token in a token file's text: the first line, surrounding white space removed. False when empty.
bool TokenFromFile(const std::string &text, std::string &token);

} // namespace serve
