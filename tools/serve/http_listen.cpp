/*
 * Binds a cpp-httplib server to a fixed or any free port with only SO_REUSEADDR set on each
 * socket, then runs its accept loop on the caller's thread object and returns the bound port, or 0
 * with a message.
 */
#include "tools/serve/http_listen.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace serve {

int ListenInBackground(httplib::Server &server, const std::string &host, int port, std::thread &thread,
                       std::string &error) {
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Cleared so that a bind failing without setting errno reports "address not usable" instead of
  // an older error.
  errno = 0;
  int bound = 0;
  if (port == 0) {
    bound = server.bind_to_any_port(host);
  } else {
    bound = server.bind_to_port(host, port) ? port : -1;
  }
  if (bound <= 0) {
    const int saved = errno;
    error = "cannot listen on " + host + ":" + std::to_string(port) + ": " +
            (saved != 0 ? std::string(std::strerror(saved)) : std::string("address not usable"));
    return 0;
  }
  thread = std::thread([&server] { server.listen_after_bind(); });
  // Polls at most 1000 times, 1 ms apart; after about a second the port is returned whether or not
  // the server reports running.
  for (int i = 0; i < 1000 && !server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return bound;
}

} // namespace serve
