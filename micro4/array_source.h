#pragma once
// A live four-channel source that the station supervises: the network array (TMicrophone) or a sound card captured
// through ALSA (alsa_array::TAlsaArray). Beside the reads of TAbstractSamplesSrc it tells the station's main thread
// how the stream fares (time since the last block, why it went quiet, its counters), and it can be stopped.
//
// Threads: the owner (the station's main thread, or a test) constructs, calls Start(), Stop(), Teardown() and
// destroys it; the supervision queries may be called from any thread; the reads follow TAbstractSamplesSrc.

#include "micro4/samples_src.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace micro4 {

class TArraySource : public TAbstractSamplesSrc {
public:
  TArraySource() = default;
  // Sources are owned through this type (std::unique_ptr<TArraySource>), so the destructor is virtual here.
  virtual ~TArraySource() = default;
  TArraySource(const TArraySource &) = delete;
  TArraySource &operator=(const TArraySource &) = delete;

  // Stops the source's thread and joins it; blocking reads then return. Final: the object cannot start again.
  virtual void Stop() = 0;
  // Orderly goodbye to the device after Stop() (the network array's TEARDOWN), waiting at most `limit`; returns
  // how many sessions answered. Nothing to do for most sources.
  virtual int Teardown(std::chrono::milliseconds limit) {
    (void)limit;
    return 0;
  }
  // Without progress lines of its own start (a station retrying a lost array says so once itself). Owner thread,
  // before Start().
  virtual void SetQuiet(bool quiet) = 0;

  // Where the sound comes from, for the operator's lines: "192.168.1.100:554", "alsa hw:CARD=Array,DEV=0".
  virtual std::string Describe() const = 0;
  // Why Start() failed when the device answered but cannot be used as it is (a sound card without four channels or
  // the rate asked for): the one line to print, naming what the device offers. Empty when Start() succeeded or the
  // device was only absent or silent (worth retrying).
  virtual std::string StartRefusal() const { return ""; }

  // Time since the source last published a complete block, counted from its start. Any thread.
  virtual std::chrono::nanoseconds SinceLastBlock() const = 0;
  // Why no block came for `quiet` (the station calls it once it decided the source is lost): the text after
  // "lost: ", e.g. "no datagram for 2 s" or "device gone (No such device)". Any thread.
  virtual std::string LostDetail(std::chrono::nanoseconds quiet) const = 0;
  // The stream's counters for the operator's status line, e.g. "1200 blocks, 0 incomplete dropped, 0 bad
  // datagrams" or "1200 blocks, 2 overruns (about 40 ms of sound lost)". Any thread.
  virtual std::string CountersText() const = 0;
  // Entry of the block store the source publishes next (readers started mid-stream begin there). Any thread.
  virtual int32_t CurrentWriteBlock() const = 0;
};

} // namespace micro4
