/*
 * Forwards CoT documents to every TAK sender and detections to the SAPIENT node when there is one,
 * and starts and stops them all. Start goes through the senders in order and then the node,
 * returning at the first failure with its flag prefixed; senders already started are not stopped
 * here.
 */
#include "tools/c2/c2_links.h"

#include <utility>

namespace c2 {

void TC2Links::SendCot(const std::string &xml) const {
  for (const auto &sender : cot) {
    sender->Send(xml);
  }
}

void TC2Links::Report(TDetection detection) const {
  if (sapient) {
    sapient->Report(std::move(detection));
  }
}

bool TC2Links::Start(const std::function<void(const std::string &)> &log, std::string &error) {
  for (const auto &sender : cot) {
    if (!sender->Start(error)) {
      error = "--cot " + sender->Where() + ": " + error;
      return false;
    }
    log("sending Cursor on Target to " + sender->Where());
  }
  if (sapient) {
    if (!sapient->Start(error)) {
      error = "--sapient: " + error;
      return false;
    }
    log("reporting to the SAPIENT fusion node at " + sapient->Where());
  }
  return true;
}

void TC2Links::Stop() {
  for (const auto &sender : cot) {
    sender->Stop();
  }
  if (sapient) {
    sapient->Stop();
  }
}

} // namespace c2
