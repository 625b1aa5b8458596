#pragma once
// The TAK senders and the SAPIENT node one service owns (the hub or the fusion service): what its outlets hand their
// events to, started after the service's own set-up and stopped after the thread that feeds them. Start and Stop:
// the main thread; SendCot and Report: the thread that runs the outlets (each sender and the node queue safely).

#include "tools/c2/cot_sender.h"
#include "tools/c2/sapient_node.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace c2 {

struct TC2Links {
  std::vector<std::unique_ptr<TCotSender>> cot; // one per --cot destination
  std::unique_ptr<TSapientNode> sapient;        // null without --sapient

  // Queues one CoT document for every destination.
  void SendCot(const std::string &xml) const;
  // Queues one detection for the SAPIENT node; nothing without one.
  void Report(TDetection detection) const;
  // Starts every sender and the node, telling `log` where each goes. False at the first that cannot start, with
  // "--cot WHERE: WHY" or "--sapient: WHY" in `error`.
  bool Start(const std::function<void(const std::string &)> &log, std::string &error);
  void Stop();
};

} // namespace c2
