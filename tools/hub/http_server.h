#pragma once
// The hub's web server: the dashboard's files, the live event stream, the JSON API, the metrics and the station's
// clips, read-only but for one write: the label a person sets on an event. (Listing the events also gives each
// manual clip in the clip directory its event in the store, once, so that it can be labelled.) Owns the HTTP server and
// the thread that accepts on it; requests run on the server's worker threads, which use the hub state, the broadcast,
// the event store and the clip index (each safe for that). Start and Stop: the main thread.

#include "tools/hub/clip_index.h"
#include "tools/hub/event_store.h"
#include "tools/hub/hub_state.h"
#include "tools/hub/sse_broadcast.h"
#include "tools/serve/web_files.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace hub {

// Whether a label write may go ahead. `token`: the hub's (empty: none); `authorization`: the request's header;
// `queryToken`: true when the URL carries ?token= (never accepted for writes); `remoteAddr`: the client's address;
// `origin` and `hostHeader`: the request's headers (empty when absent). 0 when allowed, else the HTTP status (401,
// 403) with one line in `why`. Without a token only a client on loopback that asked for a loopback name may write,
// so that a page of another site cannot write through the browser of someone on the hub's machine.
int LabelWriteRefusal(const std::string &token, const std::string &authorization, bool queryToken,
                      const std::string &remoteAddr, const std::string &origin, const std::string &hostHeader,
                      std::string &why);

// Reads a label request's body {"label":"drone"|"not_drone"|"unsure","note":TEXT} ("note" may be left out). False
// and one line in `error` for anything else: not JSON, an unknown label, a note that is not a string or longer than
// kMaxLabelNoteBytes, other members.
bool ParseLabelBody(const std::string &body, TEventLabel &label, std::string &error);

// {"stem":...,"kind":"detection"|"site"|"manual","start":...,"end":...,"duration_s":22.0,"channels":4,"sample_rate":37500,
//  "complete":true}
std::string ClipJson(const TClipInfo &clip);

struct THttpConfig {
  std::string host = "127.0.0.1";
  int port = 8080;   // 0: any free port (tests), see Port()
  std::string token; // empty: no token asked
  std::map<std::string, serve::TStaticFile> files;
  int maxLiveClients = 32; // open /events streams at once; more are refused with 503
  std::string clipsDir;    // the station's clip directory; empty: no clips
  // The events' retention (--keep-days): a manual clip that ended before it gets no event, as it would be pruned.
  int keepDays = 90;
  // One line for the operator (a clip sidecar that cannot be read); called on the HTTP worker threads. May be empty.
  std::function<void(const std::string &)> report;
};

class THubHttp {
public:
  THubHttp(THttpConfig config, THubState &state, TSseBroadcast &broadcast, TEventStore &store);
  ~THubHttp(); // Stop()
  THubHttp(const THubHttp &) = delete;
  THubHttp &operator=(const THubHttp &) = delete;

  // Binds and starts serving. False and one line ("cannot listen on 127.0.0.1:8080: ...") on failure.
  bool Start(std::string &error);
  // Ends every stream (the broadcast must have been stopped first, or streams end at their next message),
  // stops accepting and joins.
  void Stop();
  int Port() const { return port_; }

private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
  std::thread thread_;
  int port_ = 0;
};

} // namespace hub
