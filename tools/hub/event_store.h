#pragma once
// The detection events on disk: one SQLite database file, kept across restarts, pruned to a retention limit.
// Written by the hub's station thread (events) and the HTTP threads (labels, events of manual clips), read by the HTTP
// threads and the export run: every call takes the store's own lock.

#include "tools/hub/detection_event.h"
#include "tools/serve/iso_time.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hub {

class TEventStore {
public:
  // Opens (creating when missing, parent folder included not) the database at `path`. Events a previous run
  // left open are closed at the last time they were saved. nullptr and one line in `error` on failure
  // ("cannot open events.db: ...", "events.db is not an Ormelin event database").
  // An older layout is brought up to date (labels, clip stems added), keeping its events.
  static std::unique_ptr<TEventStore> Open(const std::string &path, std::string &error);
  // For reading only (the export run, beside a running hub): the file must exist; nothing is changed in it, events
  // left open stay open, and an older layout reads as one without labels (layout 1) and without events of manual
  // clips (layouts 1 and 2).
  static std::unique_ptr<TEventStore> OpenReadOnly(const std::string &path, std::string &error);
  ~TEventStore();
  TEventStore(const TEventStore &) = delete;
  TEventStore &operator=(const TEventStore &) = delete;

  // Inserts the event when its id is 0 (and sets the id), otherwise updates that row. False and one line
  // in `error` when the database refuses (disk full, file removed, read-only).
  bool Save(TDetectionEvent &event, std::string &error);

  // Events that started at or after `since`, oldest first, at most `limit` (the newest `limit` of them).
  std::vector<TDetectionEvent> Since(serve::SysClock::time_point since, std::size_t limit, std::string &error) const;

  // Number of events stored.
  std::int64_t Count() const;

  // Deletes closed events that ended before `before`, with their labels; returns how many events went (-1 and
  // `error` on failure).
  std::int64_t Prune(serve::SysClock::time_point before, std::string &error);

  // The event with that id; empty when there is none (or on failure, with `error` set).
  std::optional<TDetectionEvent> Find(std::int64_t id, std::string &error) const;

  // Stores a closed event for the manual clip `event.clipStem` (start, end and summary as given) unless that clip has
  // one already: true with `event.id` set when it was added; false with `error` empty when the clip had its event,
  // with one line in `error` when the database refuses.
  bool AddClipEvent(TDetectionEvent &event, std::string &error);
  // The stems of every clip that has its event.
  std::vector<std::string> ClipEventStems(std::string &error) const;

  enum class ELabelSave { Saved, NoEvent, Failed };
  // Sets (or replaces) the label of an event. Failed with one line in `error` when the database refuses.
  ELabelSave SetLabel(std::int64_t eventId, const TEventLabel &label, std::string &error);
  // The labels of the events with ids in [firstId, lastId], by event id.
  std::map<std::int64_t, TEventLabel> Labels(std::int64_t firstId, std::int64_t lastId, std::string &error) const;
  // Every labelled event with its label, oldest first.
  std::vector<std::pair<TDetectionEvent, TEventLabel>> Labelled(std::string &error) const;

private:
  TEventStore();
  static std::unique_ptr<TEventStore> OpenMode(const std::string &path, bool readOnly, std::string &error);
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

} // namespace hub
