/*
 * Keeps detection events and their labels in one SQLite file, behind a private implementation
 * whose mutex is taken by every call that touches the connection. OpenMode checks the path, opens
 * the connection and has CheckOrCreateSchema create, check or upgrade the layout. A writable store
 * then closes the events left open and prepares the persistent save, since, count and prune
 * statements, which each call reuses and TStmtUse resets; the rarer queries prepare a statement
 * per call. Times are stored as integer milliseconds (ToMs, read back clamped by FromMs), and
 * unknown numbers are stored as NULL and read back as NaN.
 */
#include "tools/hub/event_store.h"
#include "tools/serve/iso_time.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>

namespace hub {

namespace {

// "ORML": marks the file as ours (SQLite's application_id header field); kSchema is the layout's version.
constexpr int kApplicationId = 0x4F524D4C;
// Layout 1: events; layout 2 adds the labels set on the dashboard; layout 3 the stem of the manual clip an event was
// made for (NULL for the alert's events; unique, so that a clip gets one event however many requests list it).
constexpr int kSchema = 3;
// How long a statement waits for a file another connection has locked before it fails as busy.
constexpr int kBusyTimeoutMs = 2000;

// Deleters that let the unique_ptr aliases below close the connection and finalise statements on
// every return path.
struct TDbClose {
  void operator()(sqlite3 *db) const { sqlite3_close(db); }
};
struct TStmtFinalize {
  void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using TDb = std::unique_ptr<sqlite3, TDbClose>;
using TStmt = std::unique_ptr<sqlite3_stmt, TStmtFinalize>;

// Resets a statement after use, whatever path the use took, so that it holds no read lock on the file.
class TStmtUse {
public:
  explicit TStmtUse(sqlite3_stmt *s) : s_(s) {}
  // Clearing the bindings as well means that a parameter a later use leaves unbound reads as NULL,
  // never as the previous call's value.
  ~TStmtUse() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  TStmtUse(const TStmtUse &) = delete;
  TStmtUse &operator=(const TStmtUse &) = delete;

private:
  sqlite3_stmt *s_;
};

// The unique index on clip_stem still allows any number of NULL stems, because SQLite treats NULLs
// in a unique index as distinct; so every alert event can keep NULL, while no two rows share a
// stem. That is what makes kAddClipEvent's INSERT OR IGNORE skip a clip that has its event.
constexpr const char *kCreate = "CREATE TABLE IF NOT EXISTS events("
                                "id INTEGER PRIMARY KEY, start_ms INTEGER NOT NULL, end_ms INTEGER, "
                                "closed INTEGER NOT NULL, peak_level INTEGER NOT NULL, peak_score REAL, "
                                "azimuth_start REAL, azimuth_median REAL, azimuth_end REAL, saved_ms INTEGER NOT NULL, "
                                "clip_stem TEXT);"
                                "CREATE INDEX IF NOT EXISTS events_start ON events(start_ms);"
                                "CREATE UNIQUE INDEX IF NOT EXISTS events_clip_stem ON events(clip_stem);";
// event_id is the primary key, so an event has at most one label and SetLabel's INSERT OR REPLACE
// overwrites the previous one.
constexpr const char *kCreateLabels = "CREATE TABLE IF NOT EXISTS labels("
                                      "event_id INTEGER PRIMARY KEY, label TEXT NOT NULL, note TEXT NOT NULL, "
                                      "time_ms INTEGER NOT NULL);";
// Layout 2 brought up to date (layout 1 takes kCreateLabels first).
constexpr const char *kAddClipStem = "ALTER TABLE events ADD COLUMN clip_stem TEXT;"
                                     "CREATE UNIQUE INDEX IF NOT EXISTS events_clip_stem ON events(clip_stem);";
// NULL id: SQLite picks the next row id.
constexpr const char *kSave =
    "INSERT OR REPLACE INTO events(id, start_ms, end_ms, closed, peak_level, peak_score, azimuth_start, "
    "azimuth_median, azimuth_end, saved_ms, clip_stem) VALUES(?,?,?,?,?,?,?,?,?,?,?)";
// An event for a manual clip, unless that clip has one already.
constexpr const char *kAddClipEvent =
    "INSERT OR IGNORE INTO events(start_ms, end_ms, closed, peak_level, peak_score, azimuth_start, azimuth_median, "
    "azimuth_end, saved_ms, clip_stem) VALUES(?,?,1,?,?,?,?,?,?,?)";
// Prepared in both modes, so Count works on a read-only store too.
constexpr const char *kCount = "SELECT COUNT(*) FROM events";
// Only closed events go; an open event is kept however old its start is.
constexpr const char *kPrune = "DELETE FROM events WHERE closed = 1 AND end_ms < ?";
// The labels table has no foreign key, so the labels of deleted events are removed by this
// separate statement.
constexpr const char *kPruneLabels = "DELETE FROM labels WHERE event_id NOT IN (SELECT id FROM events)";
// The columns EventFromRow reads; an older layout opened read-only has no clip_stem and reads NULL in its place.
std::string EventColumns(bool hasClipStem) {
  // The order must match the indices EventFromRow reads, 0 to 9; kEventColumnCount is their
  // number.
  return std::string("id, start_ms, end_ms, closed, peak_level, peak_score, azimuth_start, azimuth_median, "
                     "azimuth_end, ") +
         (hasClipStem ? "clip_stem" : "NULL");
}
constexpr int kEventColumnCount = 10;

// The inner query keeps the newest `limit` rows, and the outer one puts them back in ascending
// order. Example: starts of 1, 2, 3 and 4 ms, since 0 and limit 2: the inner query gives 4 and 3,
// the result is 3 then 4. id breaks ties between equal start times.
std::string SinceSql(bool hasClipStem) {
  return "SELECT * FROM (SELECT " + EventColumns(hasClipStem) +
         " FROM events WHERE start_ms >= ? ORDER BY start_ms DESC, id DESC LIMIT ?) ORDER BY start_ms, id";
}
// An event still open in the file was left by a run that stopped without closing it: it ends where the alert
// fell if that was known, else at its last save, the last moment the run is known to have been alive.
constexpr const char *kCloseLeftOpen =
    "UPDATE events SET closed = 1, end_ms = MAX(start_ms, COALESCE(end_ms, saved_ms)) WHERE closed = 0";

std::int64_t ToMs(serve::SysClock::time_point t) {
  // Floors instead of truncating, so a time just before the epoch rounds down: -1.5 ms becomes -2,
  // not -1.
  return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

// Clamped to the clock's range: a row edited by hand must not overflow the conversion.
serve::SysClock::time_point FromMs(std::int64_t ms) {
  // The bounds are the clock's own range expressed in whole milliseconds, so any stored value,
  // even INT64_MAX, converts back without overflow.
  constexpr std::int64_t kMax =
      std::chrono::duration_cast<std::chrono::milliseconds>(serve::SysClock::duration::max()).count();
  constexpr std::int64_t kMin =
      std::chrono::duration_cast<std::chrono::milliseconds>(serve::SysClock::duration::min()).count();
  return serve::SysClock::time_point(std::chrono::milliseconds(std::clamp(ms, kMin, kMax)));
}

// NaN and both infinities are stored as NULL, so an infinite value reads back as NaN.
void BindReal(sqlite3_stmt *s, int column, double v) {
  if (std::isfinite(v)) {
    sqlite3_bind_double(s, column, v);
  } else {
    sqlite3_bind_null(s, column);
  }
}

// NULL becomes NaN, the same value TDetectionEvent uses for an azimuth that was never known.
double ColumnReal(sqlite3_stmt *s, int column) {
  return sqlite3_column_type(s, column) == SQLITE_NULL ? std::numeric_limits<double>::quiet_NaN()
                                                       : sqlite3_column_double(s, column);
}

std::string ColumnText(sqlite3_stmt *s, int column);

// The event of a row whose first columns are EventColumns().
TDetectionEvent EventFromRow(sqlite3_stmt *s) {
  TDetectionEvent e;
  e.id = sqlite3_column_int64(s, 0);
  e.start = FromMs(sqlite3_column_int64(s, 1));
  // A NULL end_ms leaves `end` at the default time point, which Save reads as "the alert has not
  // fallen".
  if (sqlite3_column_type(s, 2) != SQLITE_NULL) {
    e.end = FromMs(sqlite3_column_int64(s, 2));
  }
  e.closed = sqlite3_column_int(s, 3) != 0;
  e.peakLevel = sqlite3_column_int(s, 4);
  e.peakScore = ColumnReal(s, 5);
  e.azimuthStart = ColumnReal(s, 6);
  e.azimuthMedian = ColumnReal(s, 7);
  e.azimuthEnd = ColumnReal(s, 8);
  // A NULL clip_stem, which every alert event has, comes back as the empty string.
  e.clipStem = ColumnText(s, 9);
  return e;
}

std::string ColumnText(sqlite3_stmt *s, int column) {
  // The byte count is read after the text so that it matches the text just fetched and keeps any
  // embedded NUL bytes; NULL gives an empty string.
  const unsigned char *text = sqlite3_column_text(s, column);
  return text != nullptr ? std::string(reinterpret_cast<const char *>(text),
                                       static_cast<std::size_t>(sqlite3_column_bytes(s, column)))
                         : std::string();
}

// Reads label, note and time from three consecutive columns starting at `first`: 1 in Labels,
// kEventColumnCount in Labelled.
TEventLabel LabelFromRow(sqlite3_stmt *s, int first) {
  TEventLabel l;
  l.label = ColumnText(s, first);
  l.note = ColumnText(s, first + 1);
  l.time = FromMs(sqlite3_column_int64(s, first + 2));
  return l;
}

} // namespace

struct TEventStore::TImpl {
  std::string path;
  // Mutable so that the const queries (Since, Count, Find, Labels and the others) can lock it.
  mutable std::mutex mutex;
  // Declared before the statements: they must be finalised before the connection closes.
  TDb db;
  // save and prune stay null in a read-only store; Save and Prune check readOnly before touching
  // them.
  TStmt save;
  TStmt since;
  TStmt count;
  TStmt prune;
  bool readOnly = false;
  bool hasLabels = true;   // false only for an older layout opened read-only
  bool hasClipStem = true; // likewise

  // Uses the connection's latest error message, so it must be called straight after the failing
  // SQLite call, before another one replaces that message.
  std::string Error(const std::string &what) const { return path + ": " + what + ": " + sqlite3_errmsg(db.get()); }

  // sqlite3_exec runs every semicolon-separated statement in `sql` and stops at the first failure,
  // which lets the BEGIN ... COMMIT strings below go through in one call.
  bool Exec(const char *sql, const std::string &what, std::string &error) const {
    if (sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      error = Error(what);
      return false;
    }
    return true;
  }

  bool Prepare(const char *sql, TStmt &out, std::string &error) const {
    sqlite3_stmt *raw = nullptr;
    const int rc = sqlite3_prepare_v3(db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    // Stored even on failure, so a statement `out` held before is finalised and `out` never keeps
    // a stale one.
    out.reset(raw);
    if (rc != SQLITE_OK) {
      error = Error("cannot prepare a statement");
      return false;
    }
    return true;
  }

  // A single-integer pragma; the first read of the file, so a non-database file fails here.
  bool PragmaInt(const char *sql, int &value, std::string &error) const {
    TStmt s;
    if (!Prepare(sql, s, error)) {
      if (sqlite3_errcode(db.get()) == SQLITE_NOTADB) {
        error = path + ": file is not a database";
      }
      return false;
    }
    if (sqlite3_step(s.get()) != SQLITE_ROW) {
      error = sqlite3_errcode(db.get()) == SQLITE_NOTADB ? path + ": file is not a database"
                                                         : Error("cannot read the database header");
      return false;
    }
    value = sqlite3_column_int(s.get(), 0);
    return true;
  }

  // Makes a new file ours, or checks that an existing one is, bringing an older layout up to date.
  bool CheckOrCreateSchema(std::string &error) {
    // A newly created or zero-length file reads 0 for all three values.
    int appId = 0;
    int version = 0;
    int tables = 0;
    if (!PragmaInt("PRAGMA application_id", appId, error) || !PragmaInt("PRAGMA user_version", version, error) ||
        !PragmaInt("SELECT COUNT(*) FROM sqlite_master", tables, error)) {
      return false;
    }
    // All three at zero means a file with nothing in it, which a read-only store cannot fill, so
    // it is refused.
    if (appId == 0 && version == 0 && tables == 0) {
      if (readOnly) {
        error = path + ": not an Ormelin event database (empty)";
        return false;
      }
      // Tables, application id and version are set in one transaction, so a failure leaves no
      // half-made layout behind once the rollback runs.
      const std::string create = std::string("BEGIN;") + kCreate + kCreateLabels +
                                 "PRAGMA application_id = " + std::to_string(kApplicationId) +
                                 ";PRAGMA user_version = " + std::to_string(kSchema) + ";COMMIT;";
      if (!Exec(create.c_str(), "cannot create the event table", error)) {
        sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
      }
      return true;
    }
    // Any other id is refused, including that of a file that has tables but was never marked.
    if (appId != kApplicationId) {
      error = path + ": not an Ormelin event database";
      return false;
    }
    // A read-only store uses an older layout as it is; the two flags steer the later queries away
    // from the missing table and column.
    if ((version == 1 || version == 2) && readOnly) {
      hasLabels = version >= 2;
      hasClipStem = false;
      return true;
    }
    if (version == 1 || version == 2) {
      // Layout 1 first gets the labels table, then both older layouts get clip_stem; the new
      // version is written in the same transaction, so a failed upgrade leaves the old version and
      // is tried again at the next open.
      const std::string migrate = std::string("BEGIN;") + (version == 1 ? kCreateLabels : "") + kAddClipStem +
                                  "PRAGMA user_version = " + std::to_string(kSchema) + ";COMMIT;";
      if (!Exec(migrate.c_str(), "cannot bring the database up to layout 3", error)) {
        sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
      }
      return true;
    }
    // A newer or unknown layout is refused instead of being written in this layout.
    if (version != kSchema) {
      error = path + ": Ormelin event database of layout " + std::to_string(version) + ", this hub reads layout " +
              std::to_string(kSchema);
      return false;
    }
    return true;
  }
};

// Private, so a store can only come from Open or OpenReadOnly, which return it only after the
// schema is checked.
TEventStore::TEventStore() : impl_(std::make_unique<TImpl>()) {}

TEventStore::~TEventStore() = default;

std::unique_ptr<TEventStore> TEventStore::Open(const std::string &path, std::string &error) {
  return OpenMode(path, false, error);
}

std::unique_ptr<TEventStore> TEventStore::OpenReadOnly(const std::string &path, std::string &error) {
  return OpenMode(path, true, error);
}

std::unique_ptr<TEventStore> TEventStore::OpenMode(const std::string &path, bool readOnly, std::string &error) {
  if (path.empty()) {
    error = "no event database file given";
    return nullptr;
  }
  // SQLite would only say "unable to open database file"; the missing folder is the usual reason.
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::error_code ec;
  // An empty parent means a bare file name in the current directory. The error_code overloads
  // report a failure through `ec` instead of throwing.
  if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) {
    error = "cannot open " + path + ": folder " + parent.string() + " does not exist";
    return nullptr;
  }
  // Read-only opening cannot create the file, so a missing one is named here instead of in
  // SQLite's more general message.
  if (readOnly && !std::filesystem::is_regular_file(path, ec)) {
    error = "cannot open " + path + ": no such file";
    return nullptr;
  }
  // Plain new, because make_unique cannot reach the private constructor.
  std::unique_ptr<TEventStore> store(new TEventStore());
  TImpl &m = *store->impl_;
  m.path = path;
  m.readOnly = readOnly;
  sqlite3 *raw = nullptr;
  // The store's own mutex serialises every use, so SQLite's per-connection mutex is not needed.
  const int flags =
      (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Owned before rc is checked: sqlite3_open_v2 can hand back a connection even when it fails, and
  // that connection must still be closed.
  m.db.reset(raw);
  if (rc != SQLITE_OK) {
    error = "cannot open " + path + ": " + (raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    return nullptr;
  }
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  if (!m.CheckOrCreateSchema(error)) {
    return nullptr;
  }
  // A read-only store prepares only the two queries it can serve, with the column list that
  // matches its layout.
  if (readOnly) {
    if (!m.Prepare(SinceSql(m.hasClipStem).c_str(), m.since, error) || !m.Prepare(kCount, m.count, error)) {
      return nullptr;
    }
    return store;
  }
  // WAL lets the HTTP threads' reads (and an operator's sqlite3 shell) run beside the writes. Where the file
  // system cannot do it, SQLite keeps its rollback journal, which is slower but correct.
  sqlite3_exec(raw, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  // Runs at every writable open, before this run saves anything. Example: an open row with start
  // 10:00, end_ms NULL and saved_ms 10:05 is closed at 10:05; with end_ms 10:03 it closes at
  // 10:03; MAX keeps the end from falling before the start.
  if (!m.Exec(kCloseLeftOpen, "cannot close the events a previous run left open", error) ||
      !m.Prepare(kSave, m.save, error) || !m.Prepare(SinceSql(true).c_str(), m.since, error) ||
      !m.Prepare(kCount, m.count, error) || !m.Prepare(kPrune, m.prune, error)) {
    return nullptr;
  }
  return store;
}

bool TEventStore::Save(TDetectionEvent &event, std::string &error) {
  if (impl_->readOnly) {
    error = impl_->path + ": opened for reading only";
    return false;
  }
  // 0 means "not stored yet"; a negative id can never name a row.
  if (event.id < 0) {
    error = impl_->path + ": cannot save event " + std::to_string(event.id) + ": not an event id";
    return false;
  }
  const std::lock_guard lock(impl_->mutex);
  sqlite3_stmt *s = impl_->save.get();
  const TStmtUse use(s);
  // With NULL SQLite picks a new id; with a given id the row is replaced whole, which is why every
  // column is bound on every save.
  if (event.id == 0) {
    sqlite3_bind_null(s, 1);
  } else {
    sqlite3_bind_int64(s, 1, event.id);
  }
  sqlite3_bind_int64(s, 2, ToMs(event.start));
  // An open event's end is where the alert fell below, while it waits for the close delay; the default time
  // means it has not fallen.
  if (event.closed || event.end != serve::SysClock::time_point{}) {
    sqlite3_bind_int64(s, 3, ToMs(event.end));
  } else {
    sqlite3_bind_null(s, 3);
  }
  sqlite3_bind_int(s, 4, event.closed ? 1 : 0);
  sqlite3_bind_int(s, 5, event.peakLevel);
  BindReal(s, 6, event.peakScore);
  BindReal(s, 7, event.azimuthStart);
  BindReal(s, 8, event.azimuthMedian);
  BindReal(s, 9, event.azimuthEnd);
  // saved_ms records the last moment this run is known to have been alive, which kCloseLeftOpen
  // falls back on.
  sqlite3_bind_int64(s, 10, ToMs(serve::SysClock::now()));
  // An empty stem goes in as NULL so that alert events never collide on the unique clip_stem
  // index.
  if (event.clipStem.empty()) {
    sqlite3_bind_null(s, 11);
  } else {
    sqlite3_bind_text(s, 11, event.clipStem.c_str(), static_cast<int>(event.clipStem.size()), SQLITE_TRANSIENT);
  }
  if (sqlite3_step(s) != SQLITE_DONE) {
    error = impl_->Error("cannot save event " + std::to_string(event.id));
    return false;
  }
  // After INSERT OR REPLACE this is the new id, or the given id when the row was replaced.
  event.id = sqlite3_last_insert_rowid(impl_->db.get());
  return true;
}

std::vector<TDetectionEvent> TEventStore::Since(serve::SysClock::time_point since, std::size_t limit,
                                                std::string &error) const {
  std::vector<TDetectionEvent> events;
  // Returns before locking or querying, since nothing can be asked for.
  if (limit == 0) {
    return events;
  }
  const std::lock_guard lock(impl_->mutex);
  sqlite3_stmt *s = impl_->since.get();
  const TStmtUse use(s);
  sqlite3_bind_int64(s, 1, ToMs(since));
  // A size_t above INT64_MAX is clamped so it never wraps to a negative LIMIT, which SQLite takes
  // as no limit at all: SIZE_MAX becomes INT64_MAX.
  constexpr auto kMaxLimit = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  sqlite3_bind_int64(s, 2, static_cast<std::int64_t>(std::min(limit, kMaxLimit)));
  int rc = 0;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    events.push_back(EventFromRow(s));
  }
  // Rows read before the failure are dropped, so a cut-short list is never returned as if it were
  // complete.
  if (rc != SQLITE_DONE) {
    error = impl_->Error("cannot read events");
    events.clear();
  }
  return events;
}

std::int64_t TEventStore::Count() const {
  const std::lock_guard lock(impl_->mutex);
  sqlite3_stmt *s = impl_->count.get();
  const TStmtUse use(s);
  // -1 when the file cannot be read: the metrics show it rather than a plausible 0.
  return sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
}

std::int64_t TEventStore::Prune(serve::SysClock::time_point before, std::string &error) {
  if (impl_->readOnly) {
    error = impl_->path + ": opened for reading only";
    return -1;
  }
  const std::lock_guard lock(impl_->mutex);
  sqlite3_stmt *s = impl_->prune.get();
  const TStmtUse use(s);
  // The comparison is strict, so an event that ended exactly at `before` is kept.
  sqlite3_bind_int64(s, 1, ToMs(before));
  if (sqlite3_step(s) != SQLITE_DONE) {
    error = impl_->Error("cannot delete old events");
    return -1;
  }
  // The number of rows this DELETE removed.
  const std::int64_t gone = sqlite3_changes64(impl_->db.get());
  // The labels are cleared only when some event went; that pass also removes any label left
  // without its event by an earlier prune.
  if (gone > 0 && !impl_->Exec(kPruneLabels, "cannot delete the labels of old events", error)) {
    return -1;
  }
  return gone;
}

std::optional<TDetectionEvent> TEventStore::Find(std::int64_t id, std::string &error) const {
  const std::lock_guard lock(impl_->mutex);
  TStmt s;
  // The column list follows the layout, so Find works on an older read-only file too.
  if (!impl_->Prepare(("SELECT " + EventColumns(impl_->hasClipStem) + " FROM events WHERE id = ?").c_str(), s, error)) {
    return std::nullopt;
  }
  sqlite3_bind_int64(s.get(), 1, id);
  const int rc = sqlite3_step(s.get());
  if (rc == SQLITE_ROW) {
    return EventFromRow(s.get());
  }
  // No row and no error returns empty with `error` untouched, which is how a caller tells "no such
  // event" from a failure.
  if (rc != SQLITE_DONE) {
    error = impl_->Error("cannot read event " + std::to_string(id));
  }
  return std::nullopt;
}

TEventStore::ELabelSave TEventStore::SetLabel(std::int64_t eventId, const TEventLabel &label, std::string &error) {
  if (impl_->readOnly) {
    error = impl_->path + ": opened for reading only";
    return ELabelSave::Failed;
  }
  const std::lock_guard lock(impl_->mutex);
  // One statement: the row goes in only when the event exists, so a label never outlives a pruned event.
  TStmt s;
  // The label text is stored as given. Example: eventId 7 with no such event makes the SELECT
  // yield no row, the step still reports done, nothing changes, and NoEvent is returned.
  if (!impl_->Prepare("INSERT OR REPLACE INTO labels(event_id, label, note, time_ms) "
                      "SELECT id, ?, ?, ? FROM events WHERE id = ?",
                      s, error)) {
    return ELabelSave::Failed;
  }
  sqlite3_bind_text(s.get(), 1, label.label.c_str(), static_cast<int>(label.label.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(s.get(), 2, label.note.c_str(), static_cast<int>(label.note.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(s.get(), 3, ToMs(label.time));
  sqlite3_bind_int64(s.get(), 4, eventId);
  if (sqlite3_step(s.get()) != SQLITE_DONE) {
    error = impl_->Error("cannot save the label of event " + std::to_string(eventId));
    return ELabelSave::Failed;
  }
  return sqlite3_changes64(impl_->db.get()) > 0 ? ELabelSave::Saved : ELabelSave::NoEvent;
}

std::map<std::int64_t, TEventLabel> TEventStore::Labels(std::int64_t firstId, std::int64_t lastId,
                                                        std::string &error) const {
  std::map<std::int64_t, TEventLabel> out;
  const std::lock_guard lock(impl_->mutex);
  // An older read-only layout has no labels table, so the answer is empty with no error.
  if (!impl_->hasLabels) {
    return out;
  }
  TStmt s;
  if (!impl_->Prepare("SELECT event_id, label, note, time_ms FROM labels WHERE event_id BETWEEN ? AND ?", s, error)) {
    return out;
  }
  // BETWEEN includes both ends; firstId greater than lastId matches nothing.
  sqlite3_bind_int64(s.get(), 1, firstId);
  sqlite3_bind_int64(s.get(), 2, lastId);
  int rc = 0;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    out[sqlite3_column_int64(s.get(), 0)] = LabelFromRow(s.get(), 1);
  }
  if (rc != SQLITE_DONE) {
    error = impl_->Error("cannot read labels");
    out.clear();
  }
  return out;
}

std::vector<std::pair<TDetectionEvent, TEventLabel>> TEventStore::Labelled(std::string &error) const {
  std::vector<std::pair<TDetectionEvent, TEventLabel>> out;
  const std::lock_guard lock(impl_->mutex);
  if (!impl_->hasLabels) {
    return out;
  }
  TStmt s;
  // The join keeps only labelled events; the label columns follow the event columns, so
  // LabelFromRow starts at kEventColumnCount.
  const std::string sql = "SELECT " + EventColumns(impl_->hasClipStem) +
                          ", labels.label, labels.note, labels.time_ms FROM events JOIN labels ON "
                          "labels.event_id = events.id ORDER BY start_ms, id";
  if (!impl_->Prepare(sql.c_str(), s, error)) {
    return out;
  }
  int rc = 0;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    out.emplace_back(EventFromRow(s.get()), LabelFromRow(s.get(), kEventColumnCount));
  }
  if (rc != SQLITE_DONE) {
    error = impl_->Error("cannot read labels");
    out.clear();
  }
  return out;
}

bool TEventStore::AddClipEvent(TDetectionEvent &event, std::string &error) {
  if (impl_->readOnly) {
    error = impl_->path + ": opened for reading only";
    return false;
  }
  if (event.clipStem.empty()) {
    error = impl_->path + ": an event for a clip needs the clip's stem";
    return false;
  }
  const std::lock_guard lock(impl_->mutex);
  TStmt s;
  if (!impl_->Prepare(kAddClipEvent, s, error)) {
    return false;
  }
  sqlite3_stmt *st = s.get();
  sqlite3_bind_int64(st, 1, ToMs(event.start));
  // An end before the start is raised to the start: start 12:00:05 with end 12:00:03 is stored
  // with end 12:00:05.
  sqlite3_bind_int64(st, 2, ToMs(std::max(event.start, event.end)));
  sqlite3_bind_int(st, 3, event.peakLevel);
  BindReal(st, 4, event.peakScore);
  BindReal(st, 5, event.azimuthStart);
  BindReal(st, 6, event.azimuthMedian);
  BindReal(st, 7, event.azimuthEnd);
  sqlite3_bind_int64(st, 8, ToMs(serve::SysClock::now()));
  sqlite3_bind_text(st, 9, event.clipStem.c_str(), static_cast<int>(event.clipStem.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(st) != SQLITE_DONE) {
    error = impl_->Error("cannot save the event of clip " + event.clipStem);
    return false;
  }
  // INSERT OR IGNORE skips a row whose stem is already in the unique index; zero changes then
  // means false with `error` left empty.
  if (sqlite3_changes64(impl_->db.get()) == 0) {
    return false; // the clip has its event already
  }
  // The caller's event is brought in line with the row just stored: its new id, closed, and the
  // raised end.
  event.id = sqlite3_last_insert_rowid(impl_->db.get());
  event.closed = true;
  event.end = std::max(event.start, event.end);
  return true;
}

std::vector<std::string> TEventStore::ClipEventStems(std::string &error) const {
  std::vector<std::string> out;
  const std::lock_guard lock(impl_->mutex);
  // Older layouts opened read-only have no clip_stem column and so no events of manual clips.
  if (!impl_->hasClipStem) {
    return out;
  }
  TStmt s;
  if (!impl_->Prepare("SELECT clip_stem FROM events WHERE clip_stem IS NOT NULL", s, error)) {
    return out;
  }
  int rc = 0;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    out.push_back(ColumnText(s.get(), 0));
  }
  if (rc != SQLITE_DONE) {
    error = impl_->Error("cannot read the events of clips");
    out.clear();
  }
  return out;
}

} // namespace hub
