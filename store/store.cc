#include "store/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <queue>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "framework/logger/log.h"
#include "framework/ops/metrics.h"
#include "framework/utils/threads.h"
#include "framework/utils/timer.h"

namespace store {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr int kSchemaVersion = 1;
constexpr const char* kFileName = "messages.db";
constexpr const char* kLockName = "lock";
// Rows read at a time when the writer looks for the oldest messages of a key.
constexpr int kChunk = 64;
// With appends written one by one, the writer holds the connection Append needs: it drops at
// most this many messages per transaction (a few milliseconds), and makes way for a waiting
// Append after this many removals.
constexpr size_t kDurableShare = 256;
constexpr size_t kDurableMinRemovals = 16;

// The messages' key index also holds the seq, the size and the receive time, so that the
// figures of every key come from the index alone when the store opens.
constexpr const char* kSchema = R"(
CREATE TABLE messages(
  seq INTEGER PRIMARY KEY,
  key TEXT NOT NULL,
  kind INTEGER NOT NULL,
  topic TEXT NOT NULL,
  payload BLOB NOT NULL,
  received_ms INTEGER NOT NULL,
  bytes INTEGER NOT NULL);
CREATE INDEX messages_by_key ON messages(key, seq, bytes, received_ms);
PRAGMA user_version = 1;
)";

std::string ErrnoText(int err) { return std::system_category().message(err); }

std::string UtcStamp(std::chrono::system_clock::time_point t, const char* format) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}

// "2026-12-15T08:12:54.016Z"
std::string MillisText(int64_t ms) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
  return fmt::format("{}.{:03}Z", UtcStamp(t, "%Y-%m-%dT%H:%M:%S"), ((ms % 1000) + 1000) % 1000);
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(utils::Now().time_since_epoch()).count();
}

bool IsFull(int rc) { return (rc & 0xff) == SQLITE_FULL; }
// The file is not a store this code can use: set it aside rather than refuse to start.
bool IsUnusable(int rc) { return (rc & 0xff) == SQLITE_NOTADB || (rc & 0xff) == SQLITE_CORRUPT; }

// A statement that is reset (and its bindings cleared) when the guard goes.
class Use {
 public:
  explicit Use(sqlite3_stmt* s) : s_(s) {}
  ~Use() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  sqlite3_stmt* operator*() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

void BindText(sqlite3_stmt* s, int i, std::string_view v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
}
std::string ColumnText(sqlite3_stmt* s, int i) {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(s, i));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, i))) : std::string();
}

// Why a store file could not be opened, and whether setting it aside may help.
struct OpenFailure {
  bool unusable = false;
  int rc = SQLITE_OK;
  std::string reason;
};

std::optional<OpenFailure> Fails(sqlite3* db, int rc, std::string_view doing) {
  if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return std::nullopt;
  return OpenFailure{IsUnusable(rc), rc, fmt::format("{}: {}", doing, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc))};
}

std::optional<OpenFailure> Exec(sqlite3* db, const char* sql) {
  return Fails(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql);
}

// One integer from a query.
std::optional<OpenFailure> QueryInt(sqlite3* db, const char* sql, int64_t& out) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) out = sqlite3_column_int64(s, 0);
  }
  sqlite3_finalize(s);
  return Fails(db, rc, sql);
}

}  // namespace

namespace detail {

struct Statements {
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* remove = nullptr;
  sqlite3_stmt* after = nullptr;   // a key's messages after a seq, in order
  sqlite3_stmt* bySeq = nullptr;
  sqlite3_stmt* oldest = nullptr;  // a key's seq, bytes and receive time after a seq, in order
  sqlite3_stmt* front = nullptr;   // a key's first receive time

  ~Statements() {
    for (auto* s : {insert, remove, after, bySeq, oldest, front}) sqlite3_finalize(s);
  }
  std::optional<OpenFailure> Prepare(sqlite3* db) {
    const std::pair<sqlite3_stmt**, const char*> all[] = {
        {&insert, "INSERT INTO messages(seq, key, kind, topic, payload, received_ms, bytes) VALUES(?, ?, ?, ?, ?, ?, ?)"},
        {&remove, "DELETE FROM messages WHERE seq = ?"},
        {&after,
         "SELECT seq, kind, topic, payload, received_ms FROM messages WHERE key = ?1 AND seq > ?2 ORDER BY seq LIMIT ?3"},
        {&bySeq, "SELECT seq, kind, topic, payload, received_ms FROM messages WHERE seq = ?"},
        {&oldest, "SELECT seq, bytes, received_ms FROM messages WHERE key = ?1 AND seq > ?2 ORDER BY seq LIMIT ?3"},
        {&front, "SELECT received_ms FROM messages WHERE key = ? ORDER BY seq LIMIT 1"},
    };
    for (auto [stmt, sql] : all) {
      if (auto f = Fails(db, sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, stmt, nullptr), sql)) {
        f->unusable = true;  // a schema of our version without our table or columns
        return f;
      }
    }
    return std::nullopt;
  }
};

}  // namespace detail

using detail::Statements;

struct Store::Summary {
  uint64_t count = 0;
  uint64_t byReason[3] = {};
  int64_t oldestMs = 0, newestMs = 0;
  std::optional<SteadyClock::time_point> written;
};

namespace {

// What the store file holds, read from its key index.
struct Loaded {
  std::vector<std::pair<std::string, std::tuple<uint64_t, int64_t, int64_t>>> keys;  // count, bytes, oldest
  uint64_t nextSeq = 1;
};

// Opens the file, checks its schema (creating it in a new file) and reads the figures of its keys.
std::optional<OpenFailure> OpenFile(const fs::path& file, bool durable, sqlite3*& db, Loaded& loaded) {
  db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return Fails(db, rc, "open");
  sqlite3_extended_result_codes(db, 1);
  // An operator's sqlite3 reading the file may hold a lock for a moment.
  sqlite3_busy_timeout(db, 2000);

  int64_t version = 0;
  if (auto f = QueryInt(db, "PRAGMA user_version", version)) return f;
  if (version == 0) {
    int64_t objects = 0;
    if (auto f = QueryInt(db, "SELECT count(*) FROM sqlite_master", objects)) return f;
    if (objects != 0) return OpenFailure{true, SQLITE_OK, "a database without a schema version"};
  } else if (version != kSchemaVersion) {
    return OpenFailure{true, SQLITE_OK, fmt::format("unknown schema version {}", version)};
  }

  sqlite3_stmt* s = nullptr;
  rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode = WAL", -1, &s, nullptr);
  std::string mode;
  if (rc == SQLITE_OK && (rc = sqlite3_step(s)) == SQLITE_ROW) mode = ColumnText(s, 0);
  sqlite3_finalize(s);
  if (auto f = Fails(db, rc, "PRAGMA journal_mode = WAL")) return f;
  if (mode != "wal") return OpenFailure{false, SQLITE_OK, fmt::format("journal mode {} instead of wal", mode)};
  // Every commit is synced: commits are batched (a few a second under load), so this costs
  // little, and a power loss then loses at most the batch not yet committed. Appends written
  // one by one are not: the writer's checkpoints sync them, on a connection of their own, so
  // the connection Append uses never checkpoints either.
  if (auto f = Exec(db, durable ? "PRAGMA synchronous = NORMAL" : "PRAGMA synchronous = FULL")) return f;
  if (durable) sqlite3_wal_autocheckpoint(db, 0);
  // Room for the key index of a large backlog: the default 2 MiB makes every commit and every
  // read of thousands of devices go to the file for the same pages again.
  if (auto f = Exec(db, "PRAGMA cache_size = -16384")) return f;
  // The WAL file is cut back after a checkpoint instead of keeping its largest size.
  if (auto f = Exec(db, "PRAGMA journal_size_limit = 67108864")) return f;
  if (version == 0) {
    if (auto f = Exec(db, "BEGIN IMMEDIATE")) return f;
    if (auto f = Exec(db, kSchema)) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return f;
    }
    if (auto f = Exec(db, "COMMIT")) return f;
  }

  rc = sqlite3_prepare_v2(db, "SELECT key, count(*), sum(bytes), min(received_ms) FROM messages GROUP BY key", -1, &s,
                          nullptr);
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      loaded.keys.push_back({ColumnText(s, 0),
                             {static_cast<uint64_t>(sqlite3_column_int64(s, 1)), sqlite3_column_int64(s, 2),
                              sqlite3_column_int64(s, 3)}});
    }
  }
  sqlite3_finalize(s);
  if (auto f = Fails(db, rc, "reading the keys")) {
    f->unusable = f->unusable || (rc & 0xff) == SQLITE_ERROR;  // a table of our version without our columns
    return f;
  }
  int64_t last = 0;
  if (auto f = QueryInt(db, "SELECT coalesce(max(seq), 0) FROM messages", last)) return f;
  loaded.nextSeq = static_cast<uint64_t>(last) + 1;
  return std::nullopt;
}

// Renames the file (and its WAL) to "<file>.bad-<UTC time>"; the shared-memory index goes.
utils::Error SetAside(const fs::path& file, const std::string& reason) {
  const std::string base = file.string() + ".bad-" + UtcStamp(utils::Now(), "%Y%m%dT%H%M%SZ");
  std::string target = base;
  std::error_code ec;
  for (int i = 1; fs::exists(target, ec); ++i) target = fmt::format("{}-{}", base, i);
  if (::rename(file.c_str(), target.c_str()) != 0) {
    return utils::Errorf("cannot move {} aside: {}", file.string(), ErrnoText(errno));
  }
  const std::string wal = file.string() + "-wal";
  if (fs::exists(wal, ec)) (void)::rename(wal.c_str(), (target + "-wal").c_str());
  fs::remove(file.string() + "-shm", ec);
  logger::Logger().Error("Store file set aside", {{"path", file.string()}, {"moved-to", target}, {"reason", reason}});
  return nullptr;
}

// Opens the file with its statements; a file that cannot be used is set aside once and a new one
// started.
std::optional<OpenFailure> OpenUsable(const fs::path& file, bool durable, sqlite3*& db,
                                      std::unique_ptr<Statements>& st, Loaded& loaded) {
  for (int attempt = 0;; ++attempt) {
    loaded = Loaded{};
    st = std::make_unique<Statements>();
    auto failure = OpenFile(file, durable, db, loaded);
    if (!failure) failure = st->Prepare(db);
    if (!failure) return std::nullopt;
    st.reset();
    sqlite3_close_v2(db);
    db = nullptr;
    if (IsFull(failure->rc) || !failure->unusable || attempt > 0) return failure;
    if (auto e = SetAside(file, failure->reason)) return OpenFailure{false, SQLITE_OK, e.Message()};
  }
}

}  // namespace

utils::Result<int> Store::LockDir(const Options& opts) {
  const fs::path dir = opts.dir;
  const std::string name = dir.string();
  if (dir.empty()) return utils::Fail(utils::Errorf("store-dir is empty"));

  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return utils::Fail(utils::Errorf("store-dir {} is not a directory", name));
  } else if (errno == ENOENT || errno == ENOTDIR) {
    std::error_code ec;
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return utils::Fail(utils::Errorf("store-dir {} cannot be created: {}", name, ErrnoText(errno)));
    }
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return utils::Fail(utils::Errorf("store-dir {} is not a directory", name));
    }
  } else {
    return utils::Fail(utils::Errorf("store-dir {}: {}", name, ErrnoText(errno)));
  }
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return utils::Fail(utils::Errorf("store-dir {} is not writable: {}", name, ErrnoText(errno)));
  }

  const fs::path lockPath = dir / kLockName;
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOSPC) return utils::Fail(utils::Errorf("store-dir {}: the disk is full", name));
    return utils::Fail(utils::Errorf("store-dir {} is not writable: {}", name, ErrnoText(err)));
  }
  auto refuse = [fd](utils::Error e) {
    ::close(fd);
    return utils::Fail(std::move(e));
  };
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) return refuse(utils::Errorf("store-dir {}: cannot lock {}: {}", name, lockPath.string(), ErrnoText(err)));
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    std::string pid = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    return refuse(utils::Errorf("store-dir {} is in use by another agent{}", name,
                                pid.empty() ? std::string() : fmt::format(" (pid {})", pid)));
  }
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    const int err = errno;
    if (err == ENOSPC) return refuse(utils::Errorf("store-dir {}: the disk is full", name));
    return refuse(utils::Errorf("store-dir {}: cannot write {}: {}", name, lockPath.string(), ErrnoText(err)));
  }
  struct statvfs vfs{};
  if (::fstatvfs(fd, &vfs) == 0) {
    const auto free = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
    if (free < opts.minFreeBytes) {
      return refuse(utils::Errorf("store-dir {}: the disk is full ({} bytes free)", name, free));
    }
  }

  return fd;
}

utils::Error Store::Check(const Options& opts) {
  auto fd = LockDir(opts);
  if (!fd) return fd.error();
  ::close(*fd);
  return {};
}

utils::Result<std::unique_ptr<Store>> Store::Open(Options opts) {
  auto locked = LockDir(opts);
  if (!locked) return utils::Fail(locked.error());
  const int fd = *locked;
  const fs::path dir = opts.dir;
  const std::string name = dir.string();
  auto refuse = [fd](utils::Error e) {
    ::close(fd);
    return utils::Fail(std::move(e));
  };
  const fs::path file = dir / kFileName;
  sqlite3* db = nullptr;
  std::unique_ptr<Statements> statements;
  Loaded loaded;
  if (auto failure = OpenUsable(file, opts.durableAppend, db, statements, loaded)) {
    if (IsFull(failure->rc)) return refuse(utils::Errorf("store-dir {}: the disk is full", name));
    return refuse(utils::Errorf("store-dir {}: cannot open {}: {}", name, file.string(), failure->reason));
  }
  auto s = std::unique_ptr<Store>(new Store(std::move(opts), file, fd, db, std::move(statements)));
  for (auto& [key, figures] : loaded.keys) {
    auto& k = s->keys_[key];
    std::tie(k.count, k.bytes, k.frontMs) = figures;
    s->messages_ += k.count;
    s->bytes_ += k.bytes;
  }
  s->nextSeq_ = loaded.nextSeq;
  s->writer_ = std::jthread([self = s.get()](std::stop_token stop) { self->Run(std::move(stop)); });
  return s;
}

Store::Store(Options opts, fs::path file, int lockFd, sqlite3* db, std::unique_ptr<Statements> st)
    : opts_(std::move(opts)),
      file_(std::move(file)),
      lockFd_(lockFd),
      db_(db),
      st_(std::move(st)),
      nextExpiry_(SteadyClock::now() + opts_.checkInterval),
      summary_(std::make_unique<Summary>()) {}

Store::~Store() {
  if (writer_.joinable()) {
    writer_.request_stop();
    writer_.join();
  }
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  flushed_.notify_all();
  st_.reset();  // statements before their connection
  sqlite3_close_v2(db_);
  ::close(lockFd_);  // releases the lock
}

void Store::Count(const Message& m, int64_t bytes) {
  auto it = keys_.find(std::string_view(m.key));
  if (it == keys_.end()) it = keys_.emplace(m.key, Key{}).first;
  Key& k = it->second;
  k.frontMs = k.count == 0 ? m.receivedMs : std::min(k.frontMs, m.receivedMs);
  ++k.count;
  k.bytes += bytes;
  ++messages_;
  bytes_ += bytes;
}

bool Store::Failing(SteadyClock::time_point now) {
  const bool log = !failed_ && (!failureLogged_ || now - *failureLogged_ >= opts_.summaryInterval);
  if (log) {
    failureLogged_ = now;
    recoveryOwed_ = true;
  }
  failed_ = true;
  retryAt_ = now + opts_.retryInterval;
  return log;
}

bool Store::Insert(const Message& m, int64_t bytes) {
  Use s(st_->insert);
  sqlite3_bind_int64(*s, 1, static_cast<int64_t>(m.seq));
  BindText(*s, 2, m.key);
  sqlite3_bind_int(*s, 3, static_cast<int>(m.kind));
  BindText(*s, 4, m.topic);
  sqlite3_bind_blob(*s, 5, m.payload.data(), static_cast<int>(m.payload.size()), SQLITE_STATIC);
  sqlite3_bind_int64(*s, 6, m.receivedMs);
  sqlite3_bind_int64(*s, 7, bytes);
  return sqlite3_step(*s) == SQLITE_DONE;
}

bool Store::Append(Message m) {
  const int64_t bytes = Bytes(m);
  auto refused = [&] {
    CountDrops(DropReason::Disk, 1, m.receivedMs, m.receivedMs);
    return false;
  };
  std::unique_lock<std::mutex> db;
  if (opts_.durableAppend) {
    {
      // Refused without waiting for the connection.
      std::lock_guard lock(mu_);
      if (closed_ || failed_) return refused();
    }
    appendsWaiting_.fetch_add(1, std::memory_order_relaxed);
    db = std::unique_lock(dbMu_);
    appendsWaiting_.fetch_sub(1, std::memory_order_relaxed);
  }
  bool direct = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || failed_ || pendingBytes_ + bytes > opts_.maxPendingBytes) return refused();
    m.seq = nextSeq_++;
    // Written at once unless something is batched before it (what a failing disk left, or a
    // file to open again): the batch's seqs stay above every committed one.
    direct = db.owns_lock() && pending_.empty() && db_ && !renew_;
  }
  std::string error;
  if (direct) {
    if (Insert(m, bytes)) {
      bool wake = false;
      {
        std::lock_guard lock(mu_);
        Count(m, bytes);
        if (bytes_ > opts_.maxBytes && bytes_ - bytes <= opts_.maxBytes && pending_.empty() && removes_.empty()) {
          pendingSince_ = SteadyClock::now();  // the limit is applied a commit interval later
          wake = true;
        }
        if (!syncOwed_) {
          syncOwed_ = true;
          unsyncedSince_ = SteadyClock::now();
          wake = true;  // the writer starts the sync interval
        }
      }
      db.unlock();
      if (wake) wake_.notify_one();
      return true;
    }
    error = fmt::format("{} ({})", sqlite3_errmsg(db_), sqlite3_extended_errcode(db_));
    if (IsUnusable(sqlite3_extended_errcode(db_))) renew_ = error;
  }
  bool wake = false;
  bool failedNow = false;
  {
    std::lock_guard lock(mu_);
    Count(m, bytes);
    const auto now = SteadyClock::now();
    if (pending_.empty() && removes_.empty()) {
      pendingSince_ = now;
      wake = true;  // the writer starts the commit interval
    }
    pending_.push_back({std::move(m), bytes, false});
    pendingBytes_ += bytes;
    wake = wake || pending_.size() == opts_.batchMessages;
    if (!error.empty()) {
      // Kept in the batch, which the writer tries again; refused from now on until it works.
      failedNow = Failing(now);
      if (renew_) retryAt_ = now;
      wake = true;
    }
  }
  if (db.owns_lock()) db.unlock();
  if (failedNow) logger::Logger().Error("Store cannot write", {{"path", file_.string()}, {"error", error}});
  if (wake) wake_.notify_one();
  return true;
}

bool Store::HasBacklog(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find(key);
  return it != keys_.end() && it->second.count > 0;
}

uint64_t Store::Backlog(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find(key);
  return it == keys_.end() ? 0 : it->second.count;
}

std::vector<std::string> Store::KeysWithBacklog() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  keys.reserve(keys_.size());
  for (const auto& [key, k] : keys_) {
    if (k.count > 0) keys.push_back(key);
  }
  return keys;
}

std::vector<Message> Store::Peek(std::string_view key, size_t max) {
  std::vector<Message> got;
  if (max == 0) return got;
  // A waiting Append goes first: the broker's delivery waits for it.
  while (appendsWaiting_.load(std::memory_order_relaxed) > 0) std::this_thread::yield();
  std::lock_guard db(dbMu_);
  std::vector<uint64_t> again;
  uint64_t cursor = 0;
  {
    std::lock_guard lock(mu_);
    auto it = keys_.find(key);
    if (it == keys_.end()) return got;
    for (uint64_t seq : it->second.released) {
      if (again.size() == max) break;
      again.push_back(seq);
    }
    cursor = it->second.cursor;
  }
  auto row = [&got, key](sqlite3_stmt* s) {
    const int kind = sqlite3_column_int(s, 1);
    got.push_back(Message{std::string(key), static_cast<Kind>(kind >= 0 && kind <= 2 ? kind : 1), ColumnText(s, 2),
                          ColumnText(s, 3), sqlite3_column_int64(s, 4), static_cast<uint64_t>(sqlite3_column_int64(s, 0))});
  };
  // Every committed seq is below every batched one, and everything handed out again is below the
  // cursor: committed released ones, batched released ones, committed ones after the cursor, then
  // batched ones after it is their order. A read error stops the list there.
  bool ok = true;
  std::vector<uint64_t> batchedAgain;
  if (!db_) batchedAgain = again;  // what is kept is all in the batch
  for (uint64_t seq : db_ ? again : std::vector<uint64_t>{}) {
    Use s(st_->bySeq);
    sqlite3_bind_int64(*s, 1, static_cast<int64_t>(seq));
    const int rc = sqlite3_step(*s);
    if (rc == SQLITE_ROW) {
      row(*s);
    } else if (rc == SQLITE_DONE) {
      batchedAgain.push_back(seq);
    } else {
      ok = false;
      break;
    }
  }
  auto fromBatch = [&](auto&& wanted) {
    std::lock_guard lock(mu_);
    for (const Pending& p : pending_) {
      if (got.size() == max) break;
      if (!p.removed && p.m.key == key && wanted(p.m.seq)) got.push_back(p.m);
    }
  };
  if (ok && !batchedAgain.empty()) {
    fromBatch([&](uint64_t seq) { return std::binary_search(batchedAgain.begin(), batchedAgain.end(), seq); });
  }
  if (ok && db_ && got.size() < max) {
    Use s(st_->after);
    BindText(*s, 1, key);
    sqlite3_bind_int64(*s, 2, static_cast<int64_t>(cursor));
    sqlite3_bind_int64(*s, 3, static_cast<int64_t>(max - got.size()));
    int rc;
    while ((rc = sqlite3_step(*s)) == SQLITE_ROW) row(*s);
    ok = rc == SQLITE_DONE;
  }
  if (ok && got.size() < max) {
    const uint64_t after = got.empty() ? cursor : std::max(cursor, got.back().seq);
    fromBatch([after](uint64_t seq) { return seq > after; });
  }
  if (!ok) {
    logger::Logger().Debug("Store cannot read", {{"path", file_.string()}, {"error", std::string(sqlite3_errmsg(db_))}});
    if (IsUnusable(sqlite3_extended_errcode(db_))) renew_ = sqlite3_errmsg(db_);
  }

  std::lock_guard lock(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return {};
  for (const Message& m : got) {
    out_[m.seq] = Out{m.key, Bytes(m)};
    it->second.released.erase(m.seq);
    it->second.cursor = std::max(it->second.cursor, m.seq);
  }
  return got;
}

void Store::Remove(uint64_t seq) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    auto o = out_.find(seq);
    if (o == out_.end()) return;
    auto it = keys_.find(std::string_view(o->second.key));
    const int64_t bytes = o->second.bytes;
    if (it != keys_.end()) {
      --it->second.count;
      it->second.bytes -= bytes;
    }
    --messages_;
    bytes_ -= bytes;
    auto p = std::lower_bound(pending_.begin(), pending_.end(), seq,
                              [](const Pending& a, uint64_t s) { return a.m.seq < s; });
    if (p != pending_.end() && p->m.seq == seq) {
      p->removed = true;
    } else {
      if (pending_.empty() && removes_.empty()) {
        pendingSince_ = SteadyClock::now();
        wake = true;
      }
      if (it != keys_.end()) ++it->second.removing;
      removes_.emplace_back(seq, std::move(o->second.key));
      wake = wake || removes_.size() == opts_.batchMessages;
    }
    out_.erase(o);
    if (it != keys_.end()) Forget(it);
  }
  if (wake) wake_.notify_one();
}

void Store::Release(uint64_t seq) {
  std::lock_guard lock(mu_);
  auto o = out_.find(seq);
  if (o == out_.end()) return;
  auto it = keys_.find(std::string_view(o->second.key));
  if (it != keys_.end()) it->second.released.insert(seq);
  out_.erase(o);
}

bool Store::Flush() {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  const uint64_t wanted = ++flushWanted_;
  wake_.notify_one();
  flushed_.wait(lock, [&] { return flushDone_ >= wanted || closed_; });
  return !failed_ && flushDone_ >= wanted;
}

Figures Store::Read() const {
  std::lock_guard lock(mu_);
  Figures f;
  f.messages = messages_;
  f.bytes = bytes_;
  for (const auto& [_, k] : keys_) {
    if (k.count > 0 && (f.oldestMs == 0 || k.frontMs < f.oldestMs)) f.oldestMs = k.frontMs;
  }
  f.droppedFull = dropped_[static_cast<size_t>(DropReason::Full)];
  f.droppedExpired = dropped_[static_cast<size_t>(DropReason::Expired)];
  f.droppedDisk = dropped_[static_cast<size_t>(DropReason::Disk)];
  f.failed = failed_;
  return f;
}

void Store::Forget(KeyMap::iterator it) {
  if (it->second.count == 0 && it->second.removing == 0) keys_.erase(it);
}

void Store::CountDrops(DropReason reason, uint64_t n, int64_t oldestMs, int64_t newestMs) {
  if (n == 0) return;
  const auto r = static_cast<size_t>(reason);
  dropped_[r] += n;
  static constexpr ops::Counter kCounters[] = {ops::Counter::kStoreDroppedFull, ops::Counter::kStoreDroppedExpired,
                                               ops::Counter::kStoreDroppedDisk};
  ops::Add(kCounters[r], n);
  Summary& s = *summary_;
  s.oldestMs = s.count == 0 ? oldestMs : std::min(s.oldestMs, oldestMs);
  s.newestMs = s.count == 0 ? newestMs : std::max(s.newestMs, newestMs);
  s.count += n;
  s.byReason[r] += n;
}

void Store::Summarise(bool force) {
  Summary owed;
  {
    std::lock_guard lock(mu_);
    Summary& s = *summary_;
    const auto now = SteadyClock::now();
    if (s.count == 0 || (!force && s.written && now - *s.written < opts_.summaryInterval)) return;
    owed = s;
    s = Summary{};
    s.written = now;
  }
  logger::Logger().Warn("Stored device messages dropped",
                        {{"count", owed.count},
                         {"full", owed.byReason[static_cast<size_t>(DropReason::Full)]},
                         {"expired", owed.byReason[static_cast<size_t>(DropReason::Expired)]},
                         {"disk", owed.byReason[static_cast<size_t>(DropReason::Disk)]},
                         {"oldest", MillisText(owed.oldestMs)},
                         {"newest", MillisText(owed.newestMs)}});
}

void Store::Run(std::stop_token stop) {
  utils::NameThisThread("store-writer");
  sqlite3* checkpoints = nullptr;  // with durableAppend: the connection the syncs run on
  uint64_t renewals = 0;
  // With durableAppend, after a cycle: syncs what is written once that is due, without holding
  // the connection Append uses.
  auto syncIfDue = [&](bool now) {
    {
      std::lock_guard lock(mu_);
      if (!syncOwed_ || (!now && SteadyClock::now() < unsyncedSince_ + opts_.commitInterval)) return;
      syncOwed_ = false;
    }
    if (Sync(checkpoints, renewals)) return;
    std::lock_guard lock(mu_);
    if (!syncOwed_) {
      syncOwed_ = true;  // tried again an interval later
      unsyncedSince_ = SteadyClock::now();
    }
  };
  auto more = [this] {
    std::lock_guard lock(mu_);
    return more_;
  };
  for (;;) {
    bool flush = false;
    bool expire = false;
    bool commit = false;
    {
      std::unique_lock lock(mu_);
      const auto now = SteadyClock::now();
      auto deadline = std::min(now + opts_.checkInterval, nextExpiry_);
      const bool work = !pending_.empty() || !removes_.empty() || bytes_ > opts_.maxBytes;
      const bool owed = syncOwed_;
      if (failed_) {
        deadline = std::min(deadline, retryAt_);
      } else if (work) {
        deadline = std::min(deadline, pendingSince_ + opts_.commitInterval);
      }
      if (owed) deadline = std::min(deadline, unsyncedSince_ + opts_.commitInterval);
      wake_.wait_until(lock, stop, deadline, [&] {
        return more_ || flushWanted_ > flushDone_ ||
               (!work && (!pending_.empty() || !removes_.empty() || bytes_ > opts_.maxBytes)) ||
               (!owed && syncOwed_) ||
               (!failed_ && (pending_.size() >= opts_.batchMessages || removes_.size() >= opts_.batchMessages));
      });
      if (stop.stop_requested()) break;
      const auto woke = SteadyClock::now();
      flush = flushWanted_ > flushDone_;
      // In the failed state only a flush or the retry tries the disk.
      expire = flush || (!failed_ && (expireMore_ || woke >= nextExpiry_));
      commit = flush || expire || more_;
      if (!commit && (!pending_.empty() || !removes_.empty() || bytes_ > opts_.maxBytes)) {
        commit = failed_ ? woke >= retryAt_
                         : woke >= pendingSince_ + opts_.commitInterval || pending_.size() >= opts_.batchMessages ||
                               removes_.size() >= opts_.batchMessages;
      }
      if (expire && !expireMore_) nextExpiry_ = woke + opts_.checkInterval;
    }
    if (commit) Cycle(expire);
    if (opts_.durableAppend) {
      syncIfDue(flush);
      // Appends waiting for the connection go first, before the rest of the work.
      while (appendsWaiting_.load(std::memory_order_relaxed) > 0) std::this_thread::yield();
    }
    if (!commit) Summarise(false);
  }
  // Closing: what is batched goes in, once more if the disk failed before.
  bool ok = Cycle(true);
  while (ok && more()) ok = Cycle(true);
  if (!ok) {
    std::lock_guard lock(mu_);
    uint64_t lost = 0;
    int64_t oldest = 0, newest = 0;
    for (const Pending& p : pending_) {
      if (p.removed) continue;
      oldest = lost == 0 ? p.m.receivedMs : std::min(oldest, p.m.receivedMs);
      newest = lost == 0 ? p.m.receivedMs : std::max(newest, p.m.receivedMs);
      ++lost;
    }
    CountDrops(DropReason::Disk, lost, oldest, newest);
  }
  if (opts_.durableAppend) syncIfDue(true);
  sqlite3_close_v2(checkpoints);
  Summarise(true);
}

bool Store::Sync(sqlite3*& conn, uint64_t& renewals) {
  if (conn && renewals != renewals_) {
    sqlite3_close_v2(conn);  // it holds the file set aside
    conn = nullptr;
  }
  if (!conn) {
    renewals = renewals_;
    if (sqlite3_open_v2(file_.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
        Exec(conn, "PRAGMA synchronous = NORMAL") || Exec(conn, "PRAGMA journal_size_limit = 67108864")) {
      logger::Logger().Debug("Store cannot open its file to sync it",
                             {{"path", file_.string()}, {"error", std::string(conn ? sqlite3_errmsg(conn) : "")}});
      sqlite3_close_v2(conn);
      conn = nullptr;
      return false;
    }
  }
  // A checkpoint syncs the log before it copies it into the file, and the file after; it runs
  // beside Append's writes.
  int frames = 0, copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(conn, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
  if (rc != SQLITE_OK) {
    logger::Logger().Debug("Store cannot sync its file", {{"path", file_.string()}, {"error", std::string(sqlite3_errmsg(conn))}});
    return false;
  }
  return copied >= frames;
}

bool Store::Oldest(const std::string& key, uint64_t after, std::vector<Drop>& rows) {
  rows.clear();
  Use s(st_->oldest);
  BindText(*s, 1, key);
  sqlite3_bind_int64(*s, 2, static_cast<int64_t>(after));
  sqlite3_bind_int(*s, 3, kChunk);
  int rc;
  while ((rc = sqlite3_step(*s)) == SQLITE_ROW) {
    rows.push_back({static_cast<uint64_t>(sqlite3_column_int64(*s, 0)), key, sqlite3_column_int64(*s, 1),
                    sqlite3_column_int64(*s, 2)});
  }
  return rc == SQLITE_DONE;
}

bool Store::Expire(std::vector<Drop>& drops, const std::set<uint64_t>& out, const std::vector<std::string>& keys,
                   int64_t cutoffMs, size_t limit, bool& capped) {
  std::vector<Drop> rows;
  capped = false;
  for (const std::string& key : keys) {
    // From the front while the messages are older than the cutoff; those handed out stay.
    uint64_t after = 0;
    bool more = true;
    while (more) {
      if (!Oldest(key, after, rows)) return false;
      more = rows.size() == static_cast<size_t>(kChunk);
      for (Drop& r : rows) {
        after = r.seq;
        if (r.receivedMs >= cutoffMs) {
          more = false;
          break;
        }
        if (out.contains(r.seq)) continue;
        drops.push_back(std::move(r));
        if (drops.size() >= limit) {
          capped = true;  // the next cycle goes on
          return true;
        }
      }
    }
  }
  return true;
}

bool Store::Evict(std::vector<Drop>& drops, const std::set<uint64_t>& out, int64_t total,
                  std::vector<std::pair<std::string, int64_t>> keyBytes, size_t limit) {
  // The key holding the most bytes loses its oldest message, until the store fits.
  auto less = [&keyBytes](size_t a, size_t b) { return keyBytes[a].second < keyBytes[b].second; };
  std::priority_queue<size_t, std::vector<size_t>, decltype(less)> biggest(less);
  for (size_t i = 0; i < keyBytes.size(); ++i) biggest.push(i);
  std::vector<uint64_t> after(keyBytes.size(), 0);
  std::vector<std::vector<Drop>> chunks(keyBytes.size());
  std::vector<size_t> next(keyBytes.size(), 0);
  while (total > opts_.maxBytes && !biggest.empty() && drops.size() < limit) {
    const size_t i = biggest.top();
    biggest.pop();
    auto& chunk = chunks[i];
    bool found = false;
    while (!found) {
      if (next[i] == chunk.size()) {
        if (!Oldest(keyBytes[i].first, after[i], chunk)) return false;
        next[i] = 0;
        if (chunk.empty()) break;
        after[i] = chunk.back().seq;
      }
      Drop& r = chunk[next[i]++];
      if (out.contains(r.seq)) continue;
      found = true;
      total -= r.bytes;
      keyBytes[i].second -= r.bytes;
      drops.push_back(std::move(r));
    }
    if (found) biggest.push(i);  // a key without a message to drop leaves the queue
  }
  return true;
}

void Store::Renew(std::string reason) {
  st_.reset();
  sqlite3_close_v2(db_);
  db_ = nullptr;
  renew_.reset();
  ++renewals_;
  if (auto e = SetAside(file_, reason)) logger::Logger().Error("Store file cannot be set aside", {{"error", e}});
  {
    // What was committed went with the file: what is batched is all that is left.
    std::lock_guard lock(mu_);
    uint64_t kept = 0;
    for (const Pending& p : pending_) kept += !p.removed;
    int64_t oldest = 0;
    for (const auto& [_, k] : keys_) oldest = oldest == 0 ? k.frontMs : std::min(oldest, k.frontMs);
    CountDrops(DropReason::Disk, messages_ - kept, oldest, NowMs());
    keys_.clear();
    out_.clear();  // handed out again: at least once
    removes_.clear();
    messages_ = 0;
    bytes_ = 0;
    for (const Pending& p : pending_) {
      if (p.removed) continue;
      auto it = keys_.find(std::string_view(p.m.key));
      if (it == keys_.end()) it = keys_.emplace(p.m.key, Key{}).first;
      Key& k = it->second;
      k.frontMs = k.count == 0 ? p.m.receivedMs : std::min(k.frontMs, p.m.receivedMs);
      ++k.count;
      k.bytes += p.bytes;
      ++messages_;
      bytes_ += p.bytes;
    }
  }
  Reopen();
}

bool Store::Reopen() {
  sqlite3* db = nullptr;
  std::unique_ptr<Statements> st;
  Loaded loaded;
  if (auto failure = OpenUsable(file_, opts_.durableAppend, db, st, loaded)) {
    logger::Logger().Debug("Store cannot open its file", {{"path", file_.string()}, {"error", failure->reason}});
    return false;
  }
  db_ = db;
  st_ = std::move(st);
  std::lock_guard lock(mu_);
  for (auto& [key, figures] : loaded.keys) {
    auto& k = keys_[key];
    const auto [count, bytes, oldest] = figures;
    k.frontMs = k.count == 0 ? oldest : std::min(k.frontMs, oldest);
    k.count += count;
    k.bytes += bytes;
    messages_ += count;
    bytes_ += bytes;
  }
  nextSeq_ = std::max(nextSeq_, loaded.nextSeq);
  retryAt_ = SteadyClock::now();  // the batch goes into the new file at once
  return true;
}

bool Store::Cycle(bool expire) {
  std::lock_guard db(dbMu_);
  if (renew_) {
    Renew(std::move(*renew_));
  } else if (!db_) {
    Reopen();
  }
  std::vector<Pending> batch;
  std::vector<std::pair<uint64_t, std::string>> removes;
  std::set<uint64_t> out;
  std::vector<std::string> expiring;
  std::vector<std::pair<std::string, int64_t>> keyBytes;
  int64_t total = 0;
  uint64_t flushing = 0;
  const int64_t cutoffMs = NowMs() - opts_.maxAgeSeconds * 1000;
  // Appends wait for the connection while this runs: with durableAppend, a share at a time.
  const size_t share = opts_.durableAppend ? kDurableShare : SIZE_MAX;
  bool more = false, expireCapped = false, evictCapped = false;
  {
    std::lock_guard lock(mu_);
    batch.swap(pending_);
    removes.swap(removes_);
    flushing = flushWanted_;
    total = bytes_;
    // Appends and backlog checks wait for this lock: the keys are walked only when a limit may
    // apply, not every commit.
    if (expire || total > opts_.maxBytes) {
      for (const auto& [seq, _] : out_) out.insert(seq);
      for (const auto& [key, k] : keys_) {
        if (expire && k.count > 0 && k.frontMs < cutoffMs) expiring.push_back(key);
        if (total > opts_.maxBytes) keyBytes.emplace_back(key, k.bytes);
      }
    }
  }

  std::vector<Drop> expired, full;
  std::set<std::string> touched;
  std::string error;
  int rc = db_ ? sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) : SQLITE_CANTOPEN;
  bool ok = rc == SQLITE_OK;
  for (size_t i = 0; ok && i < batch.size(); ++i) {
    if (!batch[i].removed) ok = Insert(batch[i].m, batch[i].bytes);
  }
  auto erase = [&](uint64_t seq) {
    Use s(st_->remove);
    sqlite3_bind_int64(*s, 1, static_cast<int64_t>(seq));
    return (rc = sqlite3_step(*s)) == SQLITE_DONE;
  };
  size_t removed = 0;
  for (; ok && removed < removes.size(); ++removed) {
    if (opts_.durableAppend && removed >= kDurableMinRemovals &&
        appendsWaiting_.load(std::memory_order_relaxed) > 0) {
      more = true;  // the rest in the next transaction, after the Append
      break;
    }
    ok = erase(removes[removed].first);
    touched.insert(removes[removed].second);
  }
  auto eraseAll = [&](const std::vector<Drop>& drops) {
    for (size_t i = 0; ok && i < drops.size(); ++i) {
      ok = erase(drops[i].seq);
      touched.insert(drops[i].key);
    }
  };
  if (ok && !expiring.empty()) {
    ok = Expire(expired, out, expiring, cutoffMs, share, expireCapped);
    eraseAll(expired);
    for (const Drop& d : expired) total -= d.bytes;
  }
  if (ok && total > opts_.maxBytes) {
    // Expired drops first: the keys' bytes without them.
    for (const Drop& d : expired) {
      for (auto& kb : keyBytes) {
        if (kb.first == d.key) kb.second -= d.bytes;
      }
    }
    ok = Evict(full, out, total, std::move(keyBytes), share);
    evictCapped = full.size() >= share;
    eraseAll(full);
  }
  std::vector<std::pair<std::string, std::optional<int64_t>>> fronts;
  for (auto t = touched.begin(); ok && t != touched.end(); ++t) {
    Use s(st_->front);
    BindText(*s, 1, *t);
    rc = sqlite3_step(*s);
    ok = rc == SQLITE_ROW || rc == SQLITE_DONE;
    fronts.emplace_back(*t, rc == SQLITE_ROW ? std::optional(sqlite3_column_int64(*s, 0)) : std::nullopt);
  }
  if (ok) ok = (rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr)) == SQLITE_OK;
  bool unusable = false;
  if (!ok && !db_) {
    error = fmt::format("cannot open {} again", file_.string());
  } else if (!ok) {
    error = fmt::format("{} ({})", sqlite3_errmsg(db_), sqlite3_extended_errcode(db_));
    unusable = IsUnusable(sqlite3_extended_errcode(db_));
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }

  bool failedNow = false, recovered = false;
  {
    std::lock_guard lock(mu_);
    const auto now = SteadyClock::now();
    if (!ok) {
      // Nothing of the transaction happened: the batch and the removals wait for the next try.
      batch.insert(batch.end(), std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
      pending_ = std::move(batch);
      removes.insert(removes.end(), std::make_move_iterator(removes_.begin()), std::make_move_iterator(removes_.end()));
      removes_ = std::move(removes);
      failedNow = Failing(now);
      more_ = expireMore_ = false;
    } else {
      for (const Pending& p : batch) pendingBytes_ -= p.bytes;
      for (auto [drops, reason] : {std::pair{&expired, DropReason::Expired}, std::pair{&full, DropReason::Full}}) {
        int64_t oldest = 0, newest = 0;
        for (const Drop& d : *drops) {
          auto it = keys_.find(std::string_view(d.key));
          if (it != keys_.end()) {
            --it->second.count;
            it->second.bytes -= d.bytes;
            it->second.released.erase(d.seq);
          }
          --messages_;
          bytes_ -= d.bytes;
          oldest = &d == drops->data() ? d.receivedMs : std::min(oldest, d.receivedMs);
          newest = &d == drops->data() ? d.receivedMs : std::max(newest, d.receivedMs);
        }
        CountDrops(reason, drops->size(), oldest, newest);
      }
      for (size_t i = 0; i < removed; ++i) {
        auto it = keys_.find(std::string_view(removes[i].second));
        if (it != keys_.end() && it->second.removing > 0) --it->second.removing;
      }
      removes_.insert(removes_.begin(), std::make_move_iterator(removes.begin() + static_cast<ptrdiff_t>(removed)),
                      std::make_move_iterator(removes.end()));
      for (auto& [key, front] : fronts) {
        auto it = keys_.find(std::string_view(key));
        if (it == keys_.end()) continue;
        if (front) {
          it->second.frontMs = *front;
        } else {
          // Nothing committed is left: the batched ones, if any, are the front.
          for (const Pending& p : pending_) {
            if (!p.removed && p.m.key == key) {
              it->second.frontMs = p.m.receivedMs;
              break;
            }
          }
        }
        Forget(it);
      }
      if (failed_) recovered = recoveryOwed_;
      recoveryOwed_ = recoveryOwed_ && !recovered;
      failed_ = false;
      more_ = more || expireCapped || evictCapped;
      expireMore_ = expireCapped;
      const bool wrote = !batch.empty() || removed > 0 || !expired.empty() || !full.empty();
      if (opts_.durableAppend && wrote && !syncOwed_) {
        syncOwed_ = true;
        unsyncedSince_ = now;
      }
    }
  }
  // Logged before a flush returns, so that its caller finds the lines.
  if (failedNow) logger::Logger().Error("Store cannot write", {{"path", file_.string()}, {"error", error}});
  if (unusable) Renew(error);
  if (recovered) logger::Logger().Info("Store writes again", {{"path", file_.string()}});
  Summarise(false);
  {
    std::lock_guard lock(mu_);
    // A flush waits for the whole of the work, not for a share of it.
    if (!more_) flushDone_ = std::max(flushDone_, flushing);
  }
  flushed_.notify_all();
  return ok;
}

}  // namespace store
