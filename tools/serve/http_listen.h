#pragma once
// Binding a cpp-httplib server and serving it on a thread of its own: the hub's web server and the fusion service's
// share it. Called by the owner's thread (Start), which later stops the server and joins the thread.

#include <httplib.h>

#include <string>
#include <thread>

namespace serve {

// Binds `server` to host:port (port 0: any free port) with SO_REUSEADDR only (cpp-httplib's default also sets
// SO_REUSEPORT, with which a second server on the same port binds too and the kernel splits the requests between
// the two), then starts `thread` on listen_after_bind and waits until the server runs, so that a quick stop cannot
// miss it. Returns the bound port, or 0 with "cannot listen on HOST:PORT: REASON" in `error`.
int ListenInBackground(httplib::Server &server, const std::string &host, int port, std::thread &thread,
                       std::string &error);

} // namespace serve
