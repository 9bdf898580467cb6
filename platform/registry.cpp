// The registry over one SQLite database of the machine, and hive files through libhivex.
#include "platform/registry.h"
#include "platform/bytes.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <hivex.h>
#include <mutex>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/machine.h"
#include "platform/process.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace plat::registry {

// Lets the implementation build keys without widening Key's public interface.
struct KeyAccess {
  static Key make(int64_t id, Root root, std::string path, Access access, bool created) {
    return Key(id, root, std::move(path), access, created);
  }
};

namespace {

// These ids are those of the two rows that kSchema inserts with parent 0. The root keys are thus
// present from the first open, and changing a number here needs the same change there.
constexpr int64_t kLocalMachineId = 1;
constexpr int64_t kCurrentUserId = 2;
// Long enough for any other process's transaction, short enough that a wedged peer
// shows up as an error rather than a hang.
constexpr int kBusyTimeoutMs = 15000;
// The limits count UTF-16 units, not bytes of the stored UTF-8: a name of 200 "é" takes 400 bytes
// and is still within 255.
constexpr size_t kMaxKeyNameUnits = 255;
constexpr size_t kMaxValueNameUnits = 16383;
// Windows refuses deeper key trees; a damaged hive could otherwise loop for ever.
constexpr int kMaxDepth = 512;

// -1 asks the platform, 0 forces an ordinary user and 1 an administrator. Atomic because
// set_admin_override() may run while other threads check rights.
std::atomic<int> g_admin_override{-1};

bool administrator() {
  const int o = g_admin_override.load();
  return o < 0 ? plat::is_administrator() : o != 0;
}

int64_t root_id(Root root) { return root == Root::LocalMachine ? kLocalMachineId : kCurrentUserId; }

std::string root_name(Root root) {
  return root == Root::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

// Names as stored: well-formed UTF-8, so hive files and UTF-16 callers get them back intact.
std::string clean_name(std::string_view name) {
  return text::is_valid_utf8(name) ? std::string(name)
                                   : text::utf16_to_utf8(text::utf8_to_utf16(name));
}

// Gives the form kept in the folded columns. Key and value lookups compare this alone, so names
// that differ only in case are one name. A change to the folding would make stored rows
// unreachable wherever it maps a name differently.
std::string fold(std::string_view name) { return text::to_upper_windows(clean_name(name)); }

// Splits on backslashes and checks each part. "A\B" and "A\B\" both give {A, B}; "\A" and "A\\B"
// are refused as bad paths. The empty path gives an empty list, which callers take to mean the
// base key itself. Just one trailing backslash is dropped, so "A\\" still fails on its empty last
// part.
Result<std::vector<std::string>> split_path(std::string_view path) {
  std::vector<std::string> parts;
  if (path.empty())
    return parts;
  if (path.front() == '\\')
    return fail(kBadPathname, std::string(path));
  if (path.back() == '\\')
    path.remove_suffix(1);
  size_t start = 0;
  while (true) {
    const size_t end = path.find('\\', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty())
      return fail(kBadPathname, std::string(path));
    if (part.find('\0') != std::string_view::npos ||
        text::utf8_to_utf16(part).size() > kMaxKeyNameUnits)
      return fail(kInvalidParameter, std::string(path));
    parts.push_back(clean_name(part));
    if (end == std::string_view::npos)
      break;
    start = end + 1;
  }
  return parts;
}

// Lookups here go by id; this text serves the messages and becomes the base path for keys opened
// below. It keeps the caller's spelling, which may differ in case from the stored names.
std::string join_path(const std::string &base, std::string_view sub) {
  if (!sub.empty() && sub.back() == '\\')
    sub.remove_suffix(1);
  if (base.empty())
    return std::string(sub);
  if (sub.empty())
    return base;
  return base + "\\" + std::string(sub);
}

Status check_value_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos ||
      text::utf8_to_utf16(name).size() > kMaxValueNameUnits)
    return fail(kInvalidParameter, std::string(name.substr(0, 64)));
  return {};
}

// ---- SQLite plumbing ----

uint32_t sqlite_to_win(int rc) {
  // The low byte is the primary result code, so extended codes such as SQLITE_BUSY_SNAPSHOT map
  // with their family. Two results steer other code: kBusy makes transact() try again, and
  // kAlreadyExists is how store_tree() recognises a duplicate name.
  switch (rc & 0xFF) {
  case SQLITE_BUSY:
  case SQLITE_LOCKED:
  case SQLITE_PROTOCOL: // the WAL index changed under a starved reader: contention too
    return kBusy;
  case SQLITE_FULL:
    return kDiskFull;
  case SQLITE_CORRUPT:
  case SQLITE_NOTADB:
    return kBadDb;
  case SQLITE_READONLY:
  case SQLITE_PERM:
  case SQLITE_AUTH:
    return kAccessDenied;
  case SQLITE_CANTOPEN:
    return kOpenFailed;
  case SQLITE_IOERR:
    return kIoDevice;
  case SQLITE_NOMEM:
    return kNotEnoughMemory;
  case SQLITE_CONSTRAINT:
    return kAlreadyExists;
  default:
    return kGenFailure;
  }
}

// Call this before another statement runs on db, since sqlite3_errmsg() describes the most recent
// call; callers build the Error first and roll back afterwards.
Error db_error(sqlite3 *db, int rc) {
  return fail(sqlite_to_win(rc),
              std::string("registry database: ") + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

// A prepared statement, finalized when it goes out of scope.
class Stmt {
public:
  // A failed prepare is kept in rc_ and leaves s_ null. Binding may still be called, and step()
  // then returns that first error, so callers check once, after step().
  Stmt(sqlite3 *db, const char *sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr);
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt &) = delete;
  Stmt &operator=(const Stmt &) = delete;

  Stmt &bind(int i, int64_t v) {
    keep(sqlite3_bind_int64(s_, i, v));
    return *this;
  }
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, which lets callers bind a
  // temporary such as the result of fold(name). Parameters count from 1, while result columns
  // count from 0.
  Stmt &bind(int i, std::string_view v) {
    keep(sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Stmt &bind_blob(int i, std::span<const uint8_t> v) {
    // A null pointer would bind NULL; an empty value is a zero-length blob.
    keep(v.empty()
             ? sqlite3_bind_zeroblob(s_, i, 0)
             : sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  // SQLITE_ROW or SQLITE_DONE; anything else is an error (also earlier prepare/bind errors).
  int step() {
    if (rc_ != SQLITE_OK)
      return rc_;
    return sqlite3_step(s_);
  }
  int64_t int64(int col) { return sqlite3_column_int64(s_, col); }
  // The text is fetched before the byte count because sqlite3_column_bytes() gives the length of
  // the form the column was last converted to. The result is a copy, as SQLite's pointer ends with
  // the next step or the finalize.
  std::string str(int col) {
    const auto *p = sqlite3_column_text(s_, col);
    return p ? std::string(reinterpret_cast<const char *>(p),
                           static_cast<size_t>(sqlite3_column_bytes(s_, col)))
             : std::string();
  }
  std::vector<uint8_t> blob(int col) {
    const auto *p = static_cast<const uint8_t *>(sqlite3_column_blob(s_, col));
    const int n = sqlite3_column_bytes(s_, col);
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
  }
  Error error(int rc) const { return db_error(db_, rc); }

private:
  // The first error wins; a bind on a statement that failed to prepare would otherwise cover the
  // cause with a misuse code.
  void keep(int rc) {
    if (rc_ == SQLITE_OK)
      rc_ = rc;
  }
  sqlite3 *db_;
  sqlite3_stmt *s_ = nullptr;
  int rc_ = SQLITE_OK;
};

// Runs a statement that returns no rows.
Status exec(sqlite3 *db, const char *sql) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK)
    return db_error(db, rc);
  return {};
}

// This can run at each open because it skips what already exists. The unique indexes on (parent,
// folded) and (key, folded) make names case-blind and turn duplicates into errors. AUTOINCREMENT
// never reuses an id, so a handle to a deleted key cannot come to point at a later key. Values are
// listed by id, which is creation order. No foreign keys tie the tables together, so the code has
// to delete values along with their key.
const char *const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS reg_keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL,
  folded TEXT NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS reg_keys_by_name ON reg_keys(parent, folded);
CREATE TABLE IF NOT EXISTS reg_values(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key INTEGER NOT NULL,
  name TEXT NOT NULL,
  folded TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS reg_values_by_name ON reg_values(key, folded);
CREATE TABLE IF NOT EXISTS reg_hives(
  folded TEXT PRIMARY KEY,
  key INTEGER NOT NULL,
  file TEXT NOT NULL);
INSERT OR IGNORE INTO reg_keys(id, parent, name, folded) VALUES
  (1, 0, 'HKEY_LOCAL_MACHINE', 'HKEY_LOCAL_MACHINE'),
  (2, 0, 'HKEY_CURRENT_USER', 'HKEY_CURRENT_USER');
)sql";

// The process's one connection. Deliberately never destroyed, so registry use from static
// destructors elsewhere stays safe.
struct Connection {
  // Guards the other members. transact() holds it for the whole transaction, as the single
  // connection can carry only one at a time.
  std::mutex mu;
  sqlite3 *db = nullptr;
  fs::path path;
  pid_t pid = 0;
};

Connection &connection() {
  static Connection *c = new Connection;
  return *c;
}

// Opens (or reuses) the connection for the current machine; c.mu must be held.
Result<sqlite3 *> open_db(Connection &c) {
  auto machine = current_machine();
  if (!machine.ok())
    return machine.error();
  const fs::path path = (*machine)->registry_db();
  const pid_t pid = getpid();
  if (c.db && c.pid == pid && c.path == path)
    return c.db;
  // A connection inherited through fork() is left untouched: closing it here could
  // disturb the parent's locks and journal. One for the other machine is closed.
  if (c.db && c.pid == pid)
    sqlite3_close_v2(c.db);
  // Cleared before anything below can fail, so that an error leaves no closed or inherited handle
  // that a later call could take for open.
  c.db = nullptr;

  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  sqlite3 *db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e = fail(sqlite_to_win(rc), "registry database " + path.string() + ": " +
                                          (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_close_v2(db);
    return e;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // WAL lets readers go on while one process writes; FULL sync makes each commit durable.
  Status s = exec(db, "PRAGMA journal_mode=WAL");
  if (s.ok())
    s = exec(db, "PRAGMA synchronous=FULL");
  if (s.ok())
    s = exec(db, "BEGIN IMMEDIATE");
  if (s.ok()) {
    // The schema goes in under the write lock, so two processes that open a new database together
    // cannot see half of it.
    s = exec(db, kSchema);
    if (s.ok())
      s = exec(db, "COMMIT");
    else
      (void)exec(db, "ROLLBACK");
  }
  if (!s.ok()) {
    Error e = s.error();
    e.what += " (" + path.string() + ")";
    sqlite3_close_v2(db);
    return e;
  }
  c.db = db;
  c.path = path;
  c.pid = pid;
  return db;
}

// Runs fn(db) inside one transaction (IMMEDIATE for writes, so two writers never deadlock
// upgrading their locks); commits when fn succeeds, rolls back otherwise.
template <class F>
auto transact_once(Connection &c, bool write, F &fn)
    -> decltype(fn(static_cast<sqlite3 *>(nullptr))) {
  auto db = open_db(c);
  if (!db.ok())
    return db.error();
  if (Status s = exec(*db, write ? "BEGIN IMMEDIATE" : "BEGIN"); !s.ok())
    return s.error();
  // fn's statements are finalized when it returns, before COMMIT or ROLLBACK runs. Its error text
  // has been built by then too, so the rollback cannot overwrite it.
  auto result = fn(*db);
  if (!result.ok()) {
    (void)exec(*db, "ROLLBACK");
    return result;
  }
  // A commit that fails may leave the transaction open, and the next BEGIN on this connection
  // would then be refused; hence the rollback.
  if (Status s = exec(*db, "COMMIT"); !s.ok()) {
    (void)exec(*db, "ROLLBACK");
    return s.error();
  }
  return result;
}

// As transact_once, but a transaction that lost to another process is run again from the start
// (it changed nothing) until kBusyTimeoutMs has passed: SQLite's own busy wait does not cover
// every contention (a starved WAL reader gives up at once), and the Windows registry never
// fails a write because another program writes at the same time.
template <class F>
auto transact(bool write, F &&fn) -> decltype(fn(static_cast<sqlite3 *>(nullptr))) {
  // fn may run several times, so it must not build on what an earlier pass left in captured
  // variables. It must not call transact() itself either, directly or through a Key method:
  // std::mutex is not recursive, and the thread would wait for itself.
  Connection &c = connection();
  std::lock_guard lock(c.mu);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto result = transact_once(c, write, fn);
    if (result.ok() || result.error().code != kBusy || std::chrono::steady_clock::now() >= deadline)
      return result;
    std::this_thread::sleep_for(pause);
    // The waits grow 1, 2, 4 and so on to 64 ms and then stay at 100. The deadline is looked at
    // only after an attempt, so the last attempt may run past it.
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

// ---- Key table helpers (inside a transaction) ----

Result<bool> key_exists(sqlite3 *db, int64_t id) {
  Stmt q(db, "SELECT 1 FROM reg_keys WHERE id = ?");
  q.bind(1, id);
  const int rc = q.step();
  if (rc == SQLITE_ROW)
    return true;
  if (rc == SQLITE_DONE)
    return false;
  return q.error(rc);
}

// The handle's key must still exist: 1018 once it was deleted.
Status live(sqlite3 *db, int64_t id) {
  auto e = key_exists(db, id);
  if (!e.ok())
    return e.error();
  if (!*e)
    return fail(kKeyDeleted);
  return {};
}

Result<std::optional<int64_t>> find_child(sqlite3 *db, int64_t parent, const std::string &name) {
  Stmt q(db, "SELECT id FROM reg_keys WHERE parent = ? AND folded = ?");
  q.bind(1, parent).bind(2, fold(name));
  const int rc = q.step();
  if (rc == SQLITE_ROW)
    return std::optional<int64_t>(q.int64(0));
  if (rc == SQLITE_DONE)
    return std::optional<int64_t>();
  return q.error(rc);
}

// A sibling with the same folded name breaks the unique index and gives kAlreadyExists. The new id
// is read back from the connection, which works because the mutex keeps other threads' inserts off
// it.
Result<int64_t> insert_key(sqlite3 *db, int64_t parent, const std::string &name) {
  Stmt q(db, "INSERT INTO reg_keys(parent, name, folded) VALUES (?, ?, ?)");
  q.bind(1, parent).bind(2, name).bind(3, fold(name));
  const int rc = q.step();
  if (rc != SQLITE_DONE)
    return q.error(rc);
  return sqlite3_last_insert_rowid(db);
}

Status put_value(sqlite3 *db, int64_t key, std::string_view name, uint32_t type,
                 std::span<const uint8_t> data) {
  // An existing value keeps its place in the enumeration order and its stored spelling.
  Stmt q(db, "INSERT INTO reg_values(key, name, folded, type, data) VALUES (?, ?, ?, ?, ?) "
             "ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data");
  const std::string clean = clean_name(name);
  q.bind(1, key).bind(2, clean).bind(3, fold(clean)).bind(4, type).bind_blob(5, data);
  const int rc = q.step();
  if (rc != SQLITE_DONE)
    return q.error(rc);
  return {};
}

Result<int64_t> resolve(sqlite3 *db, int64_t base, const std::vector<std::string> &parts,
                        std::string_view what) {
  int64_t id = base;
  for (const auto &p : parts) {
    auto child = find_child(db, id, p);
    if (!child.ok())
      return child.error();
    if (!*child)
      return fail(kFileNotFound, std::string(what));
    id = **child;
  }
  return id;
}

Result<std::vector<int64_t>> subtree_ids(sqlite3 *db, int64_t top) {
  // The recursion gives the starting id first and its descendants after it; delete_from() depends
  // on the top being element 0. The top is returned even when no such row exists, because it comes
  // from VALUES and not from the table.
  Stmt q(db, "WITH RECURSIVE sub(id) AS (VALUES(?) UNION ALL "
             "SELECT k.id FROM reg_keys k JOIN sub ON k.parent = sub.id) SELECT id FROM sub");
  q.bind(1, top);
  std::vector<int64_t> ids;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW)
    ids.push_back(q.int64(0));
  if (rc != SQLITE_DONE)
    return q.error(rc);
  return ids;
}

Result<bool> is_hive_key(sqlite3 *db, int64_t id) {
  Stmt q(db, "SELECT 1 FROM reg_hives WHERE key = ?");
  q.bind(1, id);
  const int rc = q.step();
  if (rc == SQLITE_ROW)
    return true;
  if (rc == SQLITE_DONE)
    return false;
  return q.error(rc);
}

// Deletes the keys (and their values). Refused (5) when one of them is a loaded hive's key.
Status delete_ids(sqlite3 *db, const std::vector<int64_t> &ids) {
  // A loaded hive's key may go only through unload_hive(), which brings the file up to date first;
  // deleting it here would leave a reg_hives row that points at nothing. All ids are checked
  // before the first delete.
  for (int64_t id : ids) {
    auto hive = is_hive_key(db, id);
    if (!hive.ok())
      return hive.error();
    if (*hive)
      return fail(kAccessDenied, "a loaded hive's key");
  }
  for (int64_t id : ids) {
    Stmt v(db, "DELETE FROM reg_values WHERE key = ?");
    v.bind(1, id);
    if (int rc = v.step(); rc != SQLITE_DONE)
      return v.error(rc);
    Stmt k(db, "DELETE FROM reg_keys WHERE id = ?");
    k.bind(1, id);
    if (int rc = k.step(); rc != SQLITE_DONE)
      return k.error(rc);
  }
  return {};
}

Result<std::vector<NamedValue>> read_values(sqlite3 *db, int64_t key,
                                            std::optional<uint32_t> index = {}) {
  // With an index, OFFSET picks a single row: index 2 skips two rows in id order and returns the
  // third. An index past the end gives an empty list, not an error, which enum_value() turns into
  // kNoMoreItems. The count starts afresh at each call, so a value deleted between two calls
  // shifts the later ones down by one.
  Stmt q(db, index ? "SELECT name, type, data FROM reg_values WHERE key = ? ORDER BY id "
                     "LIMIT 1 OFFSET ?"
                   : "SELECT name, type, data FROM reg_values WHERE key = ? ORDER BY id");
  q.bind(1, key);
  if (index)
    q.bind(2, int64_t(*index));
  std::vector<NamedValue> out;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW)
    out.push_back({q.str(0), static_cast<uint32_t>(q.int64(1)), q.blob(2)});
  if (rc != SQLITE_DONE)
    return q.error(rc);
  return out;
}

Result<std::vector<std::pair<int64_t, std::string>>>
read_children(sqlite3 *db, int64_t key, std::optional<uint32_t> index = {}) {
  // Subkeys come in the order of their folded names, not of creation, so a key created during an
  // enumeration may land before the caller's index and shift the rest.
  Stmt q(db, index ? "SELECT id, name FROM reg_keys WHERE parent = ? ORDER BY folded "
                     "LIMIT 1 OFFSET ?"
                   : "SELECT id, name FROM reg_keys WHERE parent = ? ORDER BY folded");
  q.bind(1, key);
  if (index)
    q.bind(2, int64_t(*index));
  std::vector<std::pair<int64_t, std::string>> out;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW)
    out.emplace_back(q.int64(0), q.str(1));
  if (rc != SQLITE_DONE)
    return q.error(rc);
  return out;
}

// Any change under HKEY_LOCAL_MACHINE needs administrator rights.
Status may_change(Root root) {
  if (root == Root::LocalMachine && !administrator())
    return fail(kAccessDenied, root_name(root));
  return {};
}

Result<Key> open_from(Root root, int64_t base, bool check_base, const std::string &base_path,
                      std::string_view path, Access access) {
  // Rights are checked before the path is looked at: without administrator rights, a write open
  // under HKEY_LOCAL_MACHINE is refused whether the key exists or not.
  if (has(access, Access::Write))
    if (Status s = may_change(root); !s.ok())
      return s.error();
  auto parts = split_path(path);
  if (!parts.ok())
    return parts.error();
  const std::string full = join_path(base_path, path);
  return transact(false, [&](sqlite3 *db) -> Result<Key> {
    // Paths that start at a root need no such check. A base held by a handle may have been deleted
    // since it was opened, even by another process.
    if (check_base)
      if (Status s = live(db, base); !s.ok())
        return s.error();
    auto id = resolve(db, base, *parts, root_name(root) + "\\" + full);
    if (!id.ok())
      return id.error();
    return KeyAccess::make(*id, root, full, access, false);
  });
}

Result<Key> create_from(Root root, int64_t base, bool check_base, bool base_writable,
                        const std::string &base_path, std::string_view path, Access access) {
  // This covers the access asked for on the returned handle. A read-only request passes here and
  // meets may_change() further down only if a key really has to be made.
  if (has(access, Access::Write))
    if (Status s = may_change(root); !s.ok())
      return s.error();
  auto parts = split_path(path);
  if (!parts.ok())
    return parts.error();
  const std::string full = join_path(base_path, path);
  return transact(true, [&](sqlite3 *db) -> Result<Key> {
    if (check_base)
      if (Status s = live(db, base); !s.ok())
        return s.error();
    int64_t id = base;
    bool created = false;
    // Example: creating "A\B\C" when only A exists steps onto A, inserts B below it and C below B.
    // As this is one transaction, a failure at C takes B back as well. If all parts exist, nothing
    // is inserted and created stays false.
    for (const auto &p : *parts) {
      auto child = find_child(db, id, p);
      if (!child.ok())
        return child.error();
      if (*child) {
        id = **child;
        continue;
      }
      // For a handle this is its own Write access. Existing parts can be passed through without
      // it; it matters from the first missing part on.
      if (!base_writable)
        return fail(kAccessDenied, root_name(root) + "\\" + full);
      if (Status s = may_change(root); !s.ok())
        return s.error();
      auto made = insert_key(db, id, p);
      if (!made.ok())
        return made.error();
      id = *made;
      created = true;
    }
    return KeyAccess::make(id, root, full, access, created);
  });
}

Status delete_from(Root root, int64_t base, bool check_base, std::string_view path, bool tree) {
  if (Status s = may_change(root); !s.ok())
    return s;
  auto parts = split_path(path);
  if (!parts.ok())
    return parts.error();
  // An empty path means the base key itself, which may be emptied (tree) but not deleted through
  // this call.
  if (parts->empty() && !tree)
    return fail(kInvalidParameter, "empty subkey");
  return transact(true, [&](sqlite3 *db) -> Status {
    if (check_base)
      if (Status s = live(db, base); !s.ok())
        return s;
    auto id = resolve(db, base, *parts, root_name(root) + "\\" + std::string(path));
    if (!id.ok())
      return id.error();
    auto ids = subtree_ids(db, *id);
    if (!ids.ok())
      return ids.error();
    if (parts->empty()) {
      // Emptying the key itself: its values and every subtree go, the key stays.
      ids->erase(ids->begin());
      Stmt v(db, "DELETE FROM reg_values WHERE key = ?");
      v.bind(1, *id);
      if (int rc = v.step(); rc != SQLITE_DONE)
        return v.error(rc);
      return delete_ids(db, *ids);
    }
    if (!tree && ids->size() > 1)
      return fail(kAccessDenied, std::string(path) + " has subkeys");
    return delete_ids(db, *ids);
  });
}

// ---- Hives ----

struct TreeNode {
  // Stays empty for the top node: a loaded hive goes by the name it is mounted under, not by the
  // one stored in the file.
  std::string name;
  std::vector<NamedValue> values;
  std::vector<TreeNode> children;
};

// Whether two trees hold the same keys and values (the root's own name aside). Subkeys are
// compared in name order, values in their stored order.
bool same_tree(const TreeNode &a, const TreeNode &b) {
  if (a.values.size() != b.values.size() || a.children.size() != b.children.size())
    return false;
  for (size_t i = 0; i < a.values.size(); ++i) {
    const NamedValue &x = a.values[i], &y = b.values[i];
    if (x.name != y.name || x.type != y.type || x.data != y.data)
      return false;
  }
  // Both sides are sorted because the database lists children by folded name and the hive file in
  // its own order. The names are then compared as spelled, so a change of case alone counts as a
  // difference.
  auto sorted = [](const TreeNode &node) {
    std::vector<const TreeNode *> out;
    for (const TreeNode &child : node.children)
      out.push_back(&child);
    std::sort(out.begin(), out.end(), [](const TreeNode *l, const TreeNode *r) {
      return text::to_upper_windows(l->name) < text::to_upper_windows(r->name);
    });
    return out;
  };
  auto ca = sorted(a), cb = sorted(b);
  for (size_t i = 0; i < ca.size(); ++i)
    if (ca[i]->name != cb[i]->name || !same_tree(*ca[i], *cb[i]))
      return false;
  return true;
}

Error hive_error(int err, const fs::path &file, const std::string &doing) {
  // An err of 0 means that the code here noticed the damage and no system call failed; it ends in
  // kBadDb without a system message.
  if (err == ENOENT || err == ENOTDIR)
    return fail(kFileNotFound, "hive file " + file.string());
  if (err == EACCES || err == EPERM)
    return fail(kAccessDenied, "hive file " + file.string());
  return fail(kBadDb, "hive file " + file.string() + " is damaged or not a hive (" + doing +
                          (err ? std::string(": ") + std::strerror(err) : std::string()) + ")");
}

struct HiveCloser {
  hive_h *h;
  ~HiveCloser() {
    if (h)
      hivex_close(h);
  }
};

// Reads a hive node and everything below it into memory, so a damaged file is found out
// before anything enters the database.
Status read_hive_node(hive_h *h, hive_node_h node, TreeNode &out, int depth, const fs::path &file) {
  if (depth > kMaxDepth)
    return hive_error(0, file, "key tree too deep or looping");
  // errno is cleared before each hivex call in this function because hive_error() chooses its code
  // by it. A value left from earlier, say ENOENT, would report a damaged hive as a missing file.
  errno = 0;
  // The array ends with a 0 entry and belongs to the caller, as do the name and data buffers
  // fetched below, so each early return has to free what it holds at that point.
  hive_value_h *vals = hivex_node_values(h, node);
  if (!vals)
    return hive_error(errno, file, "reading values");
  for (size_t i = 0; vals[i]; ++i) {
    errno = 0;
    char *key = hivex_value_key(h, vals[i]);
    if (!key) {
      free(vals);
      return hive_error(errno, file, "reading a value name");
    }
    hive_type t{};
    size_t len = 0;
    errno = 0;
    char *data = hivex_value_value(h, vals[i], &t, &len);
    if (!data && len != 0) {
      free(key);
      free(vals);
      return hive_error(errno, file, "reading a value");
    }
    NamedValue v{key, static_cast<uint32_t>(t),
                 std::vector<uint8_t>(reinterpret_cast<uint8_t *>(data),
                                      reinterpret_cast<uint8_t *>(data) + (data ? len : 0))};
    free(key);
    free(data);
    out.values.push_back(std::move(v));
  }
  free(vals);
  errno = 0;
  hive_node_h *kids = hivex_node_children(h, node);
  if (!kids)
    return hive_error(errno, file, "reading subkeys");
  Status s;
  // An error leaves the loop and not the function, so that kids is freed in one place below. A
  // child is appended even when reading it failed; the callers drop the whole tree in that case.
  for (size_t i = 0; kids[i] && s.ok(); ++i) {
    errno = 0;
    char *name = hivex_node_name(h, kids[i]);
    if (!name) {
      s = hive_error(errno, file, "reading a key name");
      break;
    }
    TreeNode child;
    child.name = name;
    free(name);
    s = read_hive_node(h, kids[i], child, depth + 1, file);
    out.children.push_back(std::move(child));
  }
  free(kids);
  return s;
}

Status store_tree(sqlite3 *db, int64_t id, const TreeNode &node, const fs::path &file) {
  for (const auto &v : node.values) {
    Status s = put_value(db, id, v.name, v.type, v.data);
    if (!s.ok())
      return s.error().code == kAlreadyExists ? hive_error(0, file, "duplicate value name") : s;
  }
  for (const auto &c : node.children) {
    // Two subkeys whose names fold alike break the unique index. That is reported as a damaged
    // file, since kAlreadyExists from load_hive() means that the mount name is taken.
    auto made = insert_key(db, id, c.name);
    if (!made.ok())
      return made.error().code == kAlreadyExists ? hive_error(0, file, "duplicate key name")
                                                 : Status(made.error());
    if (Status s = store_tree(db, *made, c, file); !s.ok())
      return s;
  }
  return {};
}

Status read_tree(sqlite3 *db, int64_t id, TreeNode &out) {
  auto vals = read_values(db, id);
  if (!vals.ok())
    return vals.error();
  out.values = std::move(*vals);
  auto kids = read_children(db, id);
  if (!kids.ok())
    return kids.error();
  for (auto &[kid, name] : *kids) {
    TreeNode child;
    child.name = name;
    if (Status s = read_tree(db, kid, child); !s.ok())
      return s;
    out.children.push_back(std::move(child));
  }
  return {};
}

// Makes the hive node match the tree: its values replaced, missing subkeys added, subkeys
// that are gone deleted.
Status write_hive_node(hive_h *h, hive_node_h node, const TreeNode &tree, const fs::path &file) {
  // The entries point into tree and own nothing, so tree must outlive the call; the casts are
  // there because hivex's struct has no const pointers. The call replaces the node's whole value
  // list, so values deleted from the registry vanish from the file without a separate step.
  std::vector<hive_set_value> set;
  set.reserve(tree.values.size());
  for (const auto &v : tree.values)
    set.push_back(hive_set_value{const_cast<char *>(v.name.c_str()), static_cast<hive_type>(v.type),
                                 v.data.size(),
                                 reinterpret_cast<char *>(const_cast<uint8_t *>(v.data.data()))});
  if (hivex_node_set_values(h, node, set.size(), set.data(), 0) != 0)
    return hive_error(errno, file, "writing values");

  errno = 0;
  hive_node_h *kids = hivex_node_children(h, node);
  if (!kids)
    return hive_error(errno, file, "reading subkeys");
  std::vector<std::pair<hive_node_h, std::string>> existing;
  for (size_t i = 0; kids[i]; ++i) {
    char *name = hivex_node_name(h, kids[i]);
    if (!name) {
      free(kids);
      return hive_error(errno, file, "reading a key name");
    }
    existing.emplace_back(kids[i], name);
    free(name);
  }
  free(kids);
  auto wanted = [&](const std::string &name) {
    for (const auto &c : tree.children)
      if (text::iequals_windows(c.name, name))
        return true;
    return false;
  };
  // Example: with A and B in the file and A and C in the tree, B is deleted with all that lies
  // below it, A is kept and descended into, and C is added. Names match without regard to case.
  for (const auto &[kid, name] : existing)
    if (!wanted(name) && hivex_node_delete_child(h, kid) != 0)
      return hive_error(errno, file, "deleting a key");
  for (const auto &c : tree.children) {
    hive_node_h kid = 0;
    for (const auto &[e, name] : existing)
      if (text::iequals_windows(c.name, name))
        kid = e;
    if (!kid) {
      errno = 0;
      kid = hivex_node_add_child(h, node, c.name.c_str());
      if (!kid)
        return hive_error(errno, file, "adding key " + c.name);
    }
    if (Status s = write_hive_node(h, kid, c, file); !s.ok())
      return s;
  }
  return {};
}

// The flags let one helper serve both a plain file and, with O_DIRECTORY, a directory. errno is
// saved over close(), which may change it before the error is built.
Status fsync_path(const fs::path &p, int flags) {
  const int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0)
    return fail_errno(p.string());
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) {
    errno = err;
    return fail_errno(p.string());
  }
  return {};
}

// Commits the hive into a temporary file beside it and renames that over the original.
Status commit_hive(hive_h *h, const fs::path &file) {
  // The temporary file lies in the same directory and so on the same file system, which rename()
  // needs to replace the hive in one step. For a hive SYSTEM the name is ".SYSTEM.duplora-tmp".
  const fs::path tmp = file.parent_path() / ("." + file.filename().string() + ".duplora-tmp");
  if (hivex_commit(h, tmp.c_str(), 0) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    errno = err;
    return fail_errno("writing hive " + tmp.string());
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0)
    ::chmod(tmp.c_str(), st.st_mode & 07777);
  // The data must be on disk before the rename: the other way round, a crash could leave the
  // hive's name on a file whose contents never arrived. The directory is synced last to make the
  // rename itself durable; by then the new file is in place, so a failure there does not fail the
  // commit.
  Status s = fsync_path(tmp, O_RDONLY);
  if (s.ok() && ::rename(tmp.c_str(), file.c_str()) != 0)
    s = fail_errno("replacing hive " + file.string());
  if (!s.ok()) {
    ::unlink(tmp.c_str());
    return s;
  }
  (void)fsync_path(file.parent_path().empty() ? fs::path(".") : file.parent_path(),
                   O_RDONLY | O_DIRECTORY);
  return {};
}

Status check_hive_args(Root root, std::string_view name) {
  // Hives go directly below HKEY_LOCAL_MACHINE, so the name must be a single part. Malformed
  // arguments are reported before missing rights.
  if (root != Root::LocalMachine || name.empty() || name.find('\\') != std::string_view::npos)
    return fail(kInvalidParameter, std::string(name));
  if (!administrator())
    return fail(kPrivilegeNotHeld, "loading or unloading hive " + std::string(name));
  return {};
}

} // namespace

// ---- Key ----

Result<Key> Key::open(Root root, std::string_view path, Access access) {
  return open_from(root, root_id(root), false, "", path, access);
}

Result<Key> Key::create(Root root, std::string_view path, Access access) {
  return create_from(root, root_id(root), false, true, "", path, access);
}

Result<Key> Key::open_subkey(std::string_view path, Access access) const {
  return open_from(root_, id_, true, path_, path, access);
}

Result<Key> Key::create_subkey(std::string_view path, Access access) const {
  return create_from(root_, id_, true, has(access_, Access::Write), path_, path, access);
}

Result<std::string> Key::enum_subkey(uint32_t index) const {
  return transact(false, [&](sqlite3 *db) -> Result<std::string> {
    if (Status s = live(db, id_); !s.ok())
      return s.error();
    auto kids = read_children(db, id_, index);
    if (!kids.ok())
      return kids.error();
    if (kids->empty())
      return fail(kNoMoreItems);
    return kids->front().second;
  });
}

Result<std::vector<std::string>> Key::subkeys() const {
  return transact(false, [&](sqlite3 *db) -> Result<std::vector<std::string>> {
    if (Status s = live(db, id_); !s.ok())
      return s.error();
    auto kids = read_children(db, id_);
    if (!kids.ok())
      return kids.error();
    std::vector<std::string> names;
    for (auto &k : *kids)
      names.push_back(std::move(k.second));
    return names;
  });
}

Result<NamedValue> Key::enum_value(uint32_t index) const {
  return transact(false, [&](sqlite3 *db) -> Result<NamedValue> {
    if (Status s = live(db, id_); !s.ok())
      return s.error();
    auto vals = read_values(db, id_, index);
    if (!vals.ok())
      return vals.error();
    if (vals->empty())
      return fail(kNoMoreItems);
    return std::move(vals->front());
  });
}

Result<std::vector<NamedValue>> Key::values() const {
  return transact(false, [&](sqlite3 *db) -> Result<std::vector<NamedValue>> {
    if (Status s = live(db, id_); !s.ok())
      return s.error();
    return read_values(db, id_);
  });
}

Result<Value> Key::query_value(std::string_view name, std::optional<size_t> capacity,
                               size_t *needed) const {
  return transact(false, [&](sqlite3 *db) -> Result<Value> {
    if (Status s = live(db, id_); !s.ok())
      return s.error();
    Stmt q(db, "SELECT type, data FROM reg_values WHERE key = ? AND folded = ?");
    q.bind(1, id_).bind(2, fold(name));
    const int rc = q.step();
    if (rc == SQLITE_DONE)
      return fail(kFileNotFound, std::string(name));
    if (rc != SQLITE_ROW)
      return q.error(rc);
    // The size is handed out before the capacity test, so a caller that gets kMoreData knows what
    // to ask again with: 10 bytes stored and a capacity of 4 give kMoreData and *needed = 10. When
    // the value is missing, *needed is left as it was.
    Value v{static_cast<uint32_t>(q.int64(0)), q.blob(1)};
    if (needed)
      *needed = v.data.size();
    if (capacity && *capacity < v.data.size())
      return fail(kMoreData, std::string(name));
    return v;
  });
}

Status Key::set_value(std::string_view name, uint32_t type, std::span<const uint8_t> data) {
  // The handle's access is checked first and then the rights of the moment, so a handle opened for
  // writing under HKEY_LOCAL_MACHINE can no longer write once administrator rights are gone.
  if (!has(access_, Access::Write))
    return fail(kAccessDenied, std::string(name));
  if (Status s = may_change(root_); !s.ok())
    return s;
  if (Status s = check_value_name(name); !s.ok())
    return s;
  return transact(true, [&](sqlite3 *db) -> Status {
    if (Status s = live(db, id_); !s.ok())
      return s;
    return put_value(db, id_, name, type, data);
  });
}

Status Key::delete_value(std::string_view name) {
  if (!has(access_, Access::Write))
    return fail(kAccessDenied, std::string(name));
  if (Status s = may_change(root_); !s.ok())
    return s;
  return transact(true, [&](sqlite3 *db) -> Status {
    if (Status s = live(db, id_); !s.ok())
      return s;
    Stmt q(db, "DELETE FROM reg_values WHERE key = ? AND folded = ?");
    q.bind(1, id_).bind(2, fold(name));
    if (int rc = q.step(); rc != SQLITE_DONE)
      return q.error(rc);
    // A DELETE that matches nothing still ends in SQLITE_DONE; only the change count tells that
    // the value was not there.
    if (sqlite3_changes(db) == 0)
      return fail(kFileNotFound, std::string(name));
    return {};
  });
}

namespace {
// Type and size must both fit, and nothing is converted: a REG_DWORD of 3 bytes gives
// kDatatypeMismatch, while a REG_QWORD read as a dword gives kUnsupportedType.
template <class T> Result<T> get_fixed(const Key &key, std::string_view name, uint32_t type) {
  auto v = key.query_value(name);
  if (!v.ok())
    return v.error();
  if (v->type != type)
    return fail(kUnsupportedType, std::string(name));
  if (v->data.size() != sizeof(T))
    return fail(kDatatypeMismatch, std::string(name));
  return static_cast<T>(le_n(v->data.data(), sizeof(T)));
}

template <class T> std::vector<uint8_t> le_bytes(T value) {
  std::vector<uint8_t> out(sizeof(T));
  put_le_n(out.data(), value, sizeof(T));
  return out;
}
} // namespace

Result<uint32_t> Key::get_dword(std::string_view name) const {
  return get_fixed<uint32_t>(*this, name, kRegDword);
}

Status Key::set_dword(std::string_view name, uint32_t value) {
  return set_value(name, kRegDword, le_bytes(value));
}

Result<uint64_t> Key::get_qword(std::string_view name) const {
  return get_fixed<uint64_t>(*this, name, kRegQword);
}

Status Key::set_qword(std::string_view name, uint64_t value) {
  return set_value(name, kRegQword, le_bytes(value));
}

Result<std::string> Key::get_string(std::string_view name) const {
  auto v = query_value(name);
  if (!v.ok())
    return v.error();
  if (v->type != kRegSz && v->type != kRegExpandSz)
    return fail(kUnsupportedType, std::string(name));
  // Stored data need not end in a NUL and may hold more after one; the string is cut at the first
  // NUL if there is one.
  std::u16string units = text::from_utf16le_bytes(v->data);
  if (const size_t nul = units.find(u'\0'); nul != std::u16string::npos)
    units.resize(nul);
  return text::utf16_to_utf8(units);
}

Status Key::set_string(std::string_view name, std::string_view value, uint32_t type) {
  if ((type != kRegSz && type != kRegExpandSz) || value.find('\0') != std::string_view::npos)
    return fail(kInvalidParameter, std::string(name));
  std::u16string units = text::utf8_to_utf16(value);
  // The terminator is part of the stored data, so "ab" becomes 6 bytes. An embedded NUL is refused
  // above because get_string() would cut the text there.
  units.push_back(u'\0');
  return set_value(name, type, text::utf16le_bytes(units));
}

Result<std::vector<std::string>> Key::get_multi_string(std::string_view name) const {
  auto v = query_value(name);
  if (!v.ok())
    return v.error();
  if (v->type != kRegMultiSz)
    return fail(kUnsupportedType, std::string(name));
  const std::u16string units = text::from_utf16le_bytes(v->data);
  std::vector<std::string> out;
  size_t start = 0;
  // Example: the units a, NUL, b, c, NUL, NUL give "a" and "bc", and the empty string at unit 5
  // ends the list. A list whose terminators are missing is read up to the end of the data.
  while (start < units.size()) {
    size_t end = units.find(u'\0', start);
    if (end == std::u16string::npos)
      end = units.size();
    if (end == start)
      break; // the empty string that ends the list
    out.push_back(text::utf16_to_utf8(std::u16string_view(units).substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

Status Key::set_multi_string(std::string_view name, const std::vector<std::string> &strings) {
  std::u16string units;
  for (const auto &s : strings) {
    // An empty string would read back as the end of the list and hide the strings after it.
    if (s.empty() || s.find('\0') != std::string::npos)
      return fail(kInvalidParameter, std::string(name));
    units += text::utf8_to_utf16(s);
    units.push_back(u'\0');
  }
  units.push_back(u'\0');
  return set_value(name, kRegMultiSz, text::utf16le_bytes(units));
}

Status Key::delete_subkey(std::string_view path) {
  return delete_from(root_, id_, true, path, false);
}

Status Key::delete_subtree(std::string_view path) {
  return delete_from(root_, id_, true, path, true);
}

Status delete_key(Root root, std::string_view path) {
  if (path.empty())
    return fail(kAccessDenied, root_name(root));
  return delete_from(root, root_id(root), false, path, false);
}

Status delete_tree(Root root, std::string_view path) {
  // An empty path would otherwise reach delete_from() as a request to empty the whole root.
  if (path.empty())
    return fail(kAccessDenied, root_name(root));
  return delete_from(root, root_id(root), false, path, true);
}

Status load_hive(Root root, std::string_view name, const fs::path &file) {
  if (Status s = check_hive_args(root, name); !s.ok())
    return s;
  if (text::utf8_to_utf16(name).size() > kMaxKeyNameUnits)
    return fail(kInvalidParameter, std::string(name));
  std::error_code ec;
  // The path is stored in absolute form because unload_hive() may run later in a process with
  // another working directory.
  const fs::path abs = fs::absolute(file, ec);
  if (ec)
    return fail(kInvalidParameter, file.string());

  errno = 0;
  // The file is read completely before the transaction begins, so the database's write lock is not
  // held meanwhile and a damaged hive leaves no trace in the tables.
  HiveCloser h{hivex_open(abs.c_str(), 0)};
  if (!h.h)
    return hive_error(errno, abs, "opening");
  TreeNode tree;
  errno = 0;
  const hive_node_h top = hivex_root(h.h);
  if (!top)
    return hive_error(errno, abs, "finding the root key");
  if (Status s = read_hive_node(h.h, top, tree, 0, abs); !s.ok())
    return s;

  const std::string key_name = clean_name(name);
  return transact(true, [&](sqlite3 *db) -> Status {
    auto existing = find_child(db, kLocalMachineId, key_name);
    if (!existing.ok())
      return existing.error();
    if (*existing)
      return fail(kAlreadyExists, "HKEY_LOCAL_MACHINE\\" + key_name);
    auto id = insert_key(db, kLocalMachineId, key_name);
    if (!id.ok())
      return id.error();
    if (Status s = store_tree(db, *id, tree, abs); !s.ok())
      return s;
    Stmt q(db, "INSERT INTO reg_hives(folded, key, file) VALUES (?, ?, ?)");
    q.bind(1, fold(key_name)).bind(2, *id).bind(3, abs.string());
    if (int rc = q.step(); rc != SQLITE_DONE)
      return q.error(rc);
    return {};
  });
}

Status unload_hive(Root root, std::string_view name) {
  if (Status s = check_hive_args(root, name); !s.ok())
    return s;
  // One write transaction spans reading the tree, writing the file and dropping the key,
  // so no change made meanwhile by another process can slip past the file.
  return transact(true, [&](sqlite3 *db) -> Status {
    Stmt q(db, "SELECT key, file FROM reg_hives WHERE folded = ?");
    q.bind(1, fold(name));
    const int rc = q.step();
    if (rc == SQLITE_DONE)
      return fail(kInvalidParameter, "no hive loaded at HKEY_LOCAL_MACHINE\\" + std::string(name));
    if (rc != SQLITE_ROW)
      return q.error(rc);
    const int64_t id = q.int64(0);
    const fs::path file = q.str(1);

    TreeNode tree;
    if (Status s = read_tree(db, id, tree); !s.ok())
      return s;
    // A hive that was only read is left untouched: the file may belong to a source disk, which
    // must never be written.
    bool changed = true;
    {
      errno = 0;
      HiveCloser r{hivex_open(file.c_str(), 0)};
      if (!r.h)
        return hive_error(errno, file, "opening");
      errno = 0;
      const hive_node_h top = hivex_root(r.h);
      if (!top)
        return hive_error(errno, file, "finding the root key");
      TreeNode on_disk;
      if (Status s = read_hive_node(r.h, top, on_disk, 0, file); !s.ok())
        return s;
      changed = !same_tree(tree, on_disk);
    }
    if (changed) {
      errno = 0;
      // Edits made through this handle stay in memory and reach a file only in commit_hive(), so
      // an error before that leaves the hive file as it was.
      HiveCloser h{hivex_open(file.c_str(), HIVEX_OPEN_WRITE)};
      if (!h.h)
        return hive_error(errno, file, "opening for writing");
      errno = 0;
      const hive_node_h top = hivex_root(h.h);
      if (!top)
        return hive_error(errno, file, "finding the root key");
      if (Status s = write_hive_node(h.h, top, tree, file); !s.ok())
        return s;
      if (Status s = commit_hive(h.h, file); !s.ok())
        return s;
    }
    // The reg_hives row has to go before the keys, as delete_ids() refuses ids that it still finds
    // there. The file was written earlier, so a failed write returns before this point, and the
    // rollback leaves the hive loaded.
    Stmt d(db, "DELETE FROM reg_hives WHERE key = ?");
    d.bind(1, id);
    if (int drc = d.step(); drc != SQLITE_DONE)
      return d.error(drc);
    auto ids = subtree_ids(db, id);
    if (!ids.ok())
      return ids.error();
    return delete_ids(db, *ids);
  });
}

void set_admin_override(std::optional<bool> is_admin) {
  // An empty argument gives the decision back to the platform. The override holds for the whole
  // process and also for keys already open, as rights are checked again at each change.
  g_admin_override.store(is_admin ? (*is_admin ? 1 : 0) : -1);
}

} // namespace plat::registry
