#pragma once
// Sends CoT events to one TAK destination: UDP datagrams (unicast or the mesh's multicast), a TCP stream to a TAK
// Server, or the same stream in TLS with a client certificate. Events are queued by any thread and written by the
// sender's own thread, which reconnects after failures; a service with several destinations makes one sender each.

#include "tools/c2/cot_event.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace c2 {

struct TCotSenderOptions {
  TCotUrl url;
  // tls:// only. The client certificate (PEM; it may hold the chain after it) and its private key (PEM, not
  // encrypted: the sender runs unattended), both or neither; TAK Server's TLS port asks for them.
  std::string certFile;
  std::string keyFile;
  // tls:// only: the CA certificate(s) (PEM) the server's certificate must chain to; the server's name is then
  // checked against the host of the URL as well. Empty: the server is not verified (one report line at Start).
  std::string caFile;
  // udp:// to a multicast group: how many routers a datagram may cross. 1 keeps the events on the local network,
  // where TAK's mesh multicast is meant to stay, unless the operator widens it on purpose.
  int multicastTtl = 1;
  // udp:// to an IPv4 multicast group: the address of the interface the datagrams leave by. Empty: the routing
  // table's choice.
  std::string multicastInterface;
  // Events waiting to be written; beyond this the oldest is dropped (and counted): fresh positions matter more.
  std::size_t queueLimit = 256;
  // Pause before each new connection attempt after a failure: doubled after each further failure up to the
  // maximum, back to the minimum after a connection that stayed up for kStableConnection.
  std::chrono::milliseconds reconnectMin{500};
  std::chrono::milliseconds reconnectMax{10000};
  // A TCP connect or TLS handshake that has not finished by then has failed.
  std::chrono::milliseconds connectTimeout{10000};
};

// The options of a sender to `url` (one of ParseCotUrl's forms), with the TLS files (any may be empty) taken for a
// tls:// URL only. False with ParseCotUrl's line in `error`.
bool CotSenderOptionsFor(const std::string &url, const std::string &certFile, const std::string &keyFile,
                         const std::string &caFile, TCotSenderOptions &out, std::string &error);

// One destination and its thread. Start and Stop: the owner's controlling thread. Send and the counters: any thread;
// Send never waits for the network (it only queues). Report lines come from the sender's thread (and the "not
// verified" line from Start): one per change (connected, lost, refused, an event too large for a datagram), never
// one per retry. Over TCP and TLS an event written in the moment the connection dies can be lost unseen: the
// stream has no acknowledgement, and TAK Server sends none. The host is resolved at each connection attempt (a
// server that moved is found again); Stop waits for a resolution under way, up to the resolver's own timeout.
class TCotSender {
public:
  // A connection that lasted this long counts as a success for the reconnection pause.
  static constexpr std::chrono::seconds kStableConnection{5};
  // How long Stop lets the queued events out over a live connection.
  static constexpr std::chrono::seconds kStopDrain{1};

  // `report`: one line for the operator; it must not call back into the sender.
  TCotSender(TCotSenderOptions options, std::function<void(const std::string &)> report);
  ~TCotSender(); // Stop()
  TCotSender(const TCotSender &) = delete;
  TCotSender &operator=(const TCotSender &) = delete;

  // Checks the options, loads the TLS files and starts the thread. A destination that is not up yet is not an
  // error: it is tried again and again. False and one line in `error` for what cannot get better: already
  // started, an empty host, a port outside 1..65535, certificate or key or CA file options on a url that is not
  // tls://, a certificate without its key or the other way round, a file that cannot be read or does not match,
  // an encrypted key, a TTL outside 1..255, an interface that is not an IPv4 address, a queue limit of 0, reconnect
  // pauses that are not positive or a maximum below the minimum. Start may be called again after Stop.
  bool Start(std::string &error);
  // Lets queued events out for up to kStopDrain over a live connection, closes it and joins the thread. Events
  // still queued stay for the next Start.
  void Stop();

  // Queues one event (a complete document, e.g. from CotEventXml). Before Start and after Stop it waits in the
  // queue as well.
  void Send(std::string xml);

  std::uint64_t Sent() const;     // events written whole (to the socket: TCP or UDP may still lose them)
  std::uint64_t Dropped() const;  // pushed out of a full queue, or refused or failed by a UDP send
  std::uint64_t Connects() const; // connections made (UDP: sockets opened)
  std::uint64_t Attempts() const; // connection attempts, successful or not
  bool Connected() const;
  const std::string &Where() const { return where_; } // "tcp://host:port", for report lines

private:
  // The queue, the wake-up descriptors, the TLS context, the counters, and the sender's thread with its work
  // (cot_sender.cpp).
  struct TWorker;

  const TCotSenderOptions options_;
  const std::function<void(const std::string &)> report_;
  const std::string where_;
  const std::unique_ptr<TWorker> worker_;
};

} // namespace c2
