#pragma once
// The durable store of device messages: what the agent took from the broker and could not hand
// to the gateway at once, kept in an SQLite file (WAL, every commit synced) until the gateway has
// acknowledged it.
//
// Writes are batched: Append only queues the message in memory; the writer thread commits the
// batch in one transaction per commit interval (or sooner when it is large). A crash of the
// process loses nothing committed; a power loss may lose the last commit interval.
//
// With `durableAppend`, Append writes the message to the file itself, in a transaction of its
// own that is not synced: once Append returns, a crash of the process cannot lose it. The
// writer thread syncs the file (a checkpoint on a connection of its own, so Append never waits
// for the disk) at most `commitInterval` after a write, so a power loss still loses at most that
// interval. Removals, limits and expiry stay batched, in small transactions so that Append
// never waits long behind them.
//
// Order: every message gets a sequence number when it is appended; a key's messages are handed
// out in that order. Delivery is at least once: a message handed out by Peek is not handed out
// again until it is Released, and after a restart everything not Removed comes back.
//
// Limits: over `maxBytes`, the key holding the most bytes loses its oldest messages first; a
// message older than `maxAgeSeconds` (by its receive time) is dropped on its own. Messages
// handed out and not yet Removed or Released are not dropped. Every drop is counted by reason,
// and summarised in the log at most once per `summaryInterval`.
//
// A disk that fails or fills puts the store into a failed state (logged, and counted as drops
// for the reason "disk"): Append refuses, the batch already taken stays in memory, and the writer
// tries again every `retryInterval` until a commit works. A file found damaged while open is set
// aside and a new one started; what it held is counted as dropped for "disk".
//
// Threads: every public operation may be called from any thread. Append, HasBacklog, Remove,
// Release and Figures take one short lock and never touch the disk; Peek and Flush read or wait
// for the disk and are not for threads that must not block. Nothing throws.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "framework/utils/error.h"

struct sqlite3;

namespace store {
namespace detail {
struct Statements;
}

enum class Kind : uint8_t { Registration, Data, Connection };

struct Message {
  std::string key;  // the device the message is filed under
  Kind kind = Kind::Data;
  std::string topic;
  std::string payload;
  int64_t receivedMs = 0;  // when the agent took it from the broker, Unix milliseconds
  uint64_t seq = 0;        // set by Append
};

// What a message counts against `maxBytes`: its key, topic and payload, plus the row around them.
inline constexpr int64_t kRowOverhead = 32;
inline int64_t Bytes(const Message& m) {
  return static_cast<int64_t>(m.key.size() + m.topic.size() + m.payload.size()) + kRowOverhead;
}

struct Options {
  std::filesystem::path dir;  // created with mode 0700 when missing
  int64_t maxBytes = int64_t{1} << 30;
  int64_t maxAgeSeconds = 86400;
  std::chrono::milliseconds commitInterval{20};
  // Append writes to the file before it returns (for a broker session that acknowledges a
  // message once the handler has taken it): see above.
  bool durableAppend = false;
  // A batch of this many messages is committed without waiting for the interval.
  size_t batchMessages = 4096;
  // Bytes waiting for their commit beyond which Append refuses (the disk cannot keep up).
  int64_t maxPendingBytes = int64_t{64} << 20;
  // Free space on the disk below which Open refuses.
  int64_t minFreeBytes = int64_t{1} << 20;
  // In the failed state: how often the writer tries again.
  std::chrono::milliseconds retryInterval{5000};
  // How often the writer looks for expired messages and owed log lines.
  std::chrono::milliseconds checkInterval{1000};
  std::chrono::milliseconds summaryInterval{60000};
};

enum class DropReason : uint8_t { Full, Expired, Disk };

struct Figures {
  uint64_t messages = 0;  // kept, committed or not, handed out or not
  int64_t bytes = 0;
  int64_t oldestMs = 0;   // receive time of the oldest message; 0 when empty
  uint64_t droppedFull = 0;
  uint64_t droppedExpired = 0;
  uint64_t droppedDisk = 0;  // refused by Append, lost at close, or lost with a damaged file
  bool failed = false;       // the disk failed; Append refuses
};

class Store {
 public:
  // Opens (or creates) the store in `opts.dir`. Refuses, with a text that names store-dir and
  // the reason, a dir that is not a directory, cannot be written, sits on a full disk or is in
  // use by another process. A store file that is not a database or has a schema this code does
  // not know is logged, renamed aside with a timestamp suffix and replaced by a new one. Reads
  // one figure per key, never the messages.
  static utils::Result<std::unique_ptr<Store>> Open(Options opts);
  // What Open would refuse about `opts.dir` (creating it when missing, as Open does), without
  // opening the store: nothing in the folder changes, and a store another agent holds is
  // refused as Open refuses it.
  static utils::Error Check(const Options& opts);
  // Commits what is batched, then closes.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Takes the message into the batch and sets its seq; never waits for the disk. False, and the
  // message is not kept, in the failed state or while the batch is over `maxPendingBytes`.
  // With `durableAppend`: writes it to the file first (not synced), waiting at most for one of
  // the writer's small transactions; the write that finds the disk failing keeps the message in
  // the batch (the writer tries it again) and puts the store into the failed state.
  bool Append(Message m);

  // True while `key` has messages kept (handed out or not).
  bool HasBacklog(std::string_view key) const;
  // Messages kept for `key` (handed out or not).
  uint64_t Backlog(std::string_view key) const;
  // The keys that have messages kept, in no particular order.
  std::vector<std::string> KeysWithBacklog() const;

  // Up to `max` of the oldest messages of `key` that are not handed out, in order, committed or
  // still batched; they count as handed out from then on. Empty when there are none (or the file
  // cannot be read).
  std::vector<Message> Peek(std::string_view key, size_t max);
  // The gateway took the message: it leaves the store with the next commit. Only for a seq
  // handed out by Peek; others are ignored.
  void Remove(uint64_t seq);
  // The message was handed out but not delivered: the next Peek of its key hands it out again
  // (before the younger ones).
  void Release(uint64_t seq);

  // Blocks until what was appended and removed before the call is committed and the limits are
  // applied; in the failed state, tries the disk once more at once. False when the commit failed.
  bool Flush();

  Figures Read() const;
  const std::filesystem::path& Path() const { return file_; }

 private:
  struct Key {
    uint64_t count = 0;   // kept, handed out or not
    int64_t bytes = 0;
    int64_t frontMs = 0;  // receive time of its first message
    uint64_t cursor = 0;  // every seq up to here was handed out, or is in `released`
    std::set<uint64_t> released;
    // Removed and not yet deleted: the key and its cursor stay until then, so that a Peek does
    // not hand them out again.
    uint64_t removing = 0;
  };
  struct Out {  // a message handed out
    std::string key;
    int64_t bytes = 0;
  };
  struct Pending {
    Message m;
    int64_t bytes = 0;
    bool removed = false;  // removed before it was committed
  };
  struct Drop {
    uint64_t seq;
    std::string key;
    int64_t bytes;
    int64_t receivedMs;
  };
  struct Summary;
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using KeyMap = std::unordered_map<std::string, Key, KeyHash, std::equal_to<>>;

  Store(Options opts, std::filesystem::path file, int lockFd, sqlite3* db, std::unique_ptr<detail::Statements> st);
  // The folder made usable and locked: the lock file's descriptor.
  static utils::Result<int> LockDir(const Options& opts);
  void Run(std::stop_token stop);
  // One transaction: the batch, the removals, the limits. False when the disk failed. With
  // `durableAppend` it does a bounded share of the removals and drops and leaves `more_` set
  // when work is left.
  bool Cycle(bool expire);
  // Append's write with `durableAppend`, under dbMu_: true once the row is in the file.
  bool Insert(const Message& m, int64_t bytes);
  // Under mu_: the message counts as kept under its key.
  void Count(const Message& m, int64_t bytes);
  // Under mu_: the disk failed; logged when due. True when the caller must log `error`.
  bool Failing(std::chrono::steady_clock::time_point now);
  // The writer's checkpoint, which syncs what Append wrote; on its own connection, opened when
  // missing or after a renewal. False when it could not sync everything.
  bool Sync(sqlite3*& conn, uint64_t& renewals);
  bool Evict(std::vector<Drop>& drops, const std::set<uint64_t>& out, int64_t total,
             std::vector<std::pair<std::string, int64_t>> keyBytes, size_t limit);
  // False on a read error; `capped` when it stopped at `limit` drops.
  bool Expire(std::vector<Drop>& drops, const std::set<uint64_t>& out, const std::vector<std::string>& keys,
              int64_t cutoffMs, size_t limit, bool& capped);
  // Rows of `key` after `after` in order: seq, bytes, receive time. False on a read error.
  bool Oldest(const std::string& key, uint64_t after, std::vector<Drop>& rows);
  void Forget(KeyMap::iterator it);  // under mu_: drops the key once nothing of it is left in the file
  void CountDrops(DropReason reason, uint64_t n, int64_t oldestMs, int64_t newestMs);  // under mu_
  void Summarise(bool force);  // takes mu_ for the figures, logs without it
  // Under dbMu_: the file turned out to be unusable; it is set aside, and what it held is lost.
  void Renew(std::string reason);
  // Under dbMu_: opens the file again after a renewal; false while it cannot be opened.
  bool Reopen();

  const Options opts_;
  const std::filesystem::path file_;
  const int lockFd_;

  // The connection and its statements; taken before mu_ when both are held, and held across
  // every read and every transaction, so that a Peek sees each message either batched or
  // committed.
  std::mutex dbMu_;
  sqlite3* db_;  // null while the file cannot be opened again
  std::unique_ptr<detail::Statements> st_;
  std::optional<std::string> renew_;  // a read found the file unusable: why
  uint64_t renewals_ = 0;              // files set aside: the writer's checkpoint connection follows
  // Appends waiting for dbMu_: the writer lets them in between its transactions.
  std::atomic<int> appendsWaiting_{0};

  mutable std::mutex mu_;
  std::condition_variable_any wake_;     // the writer: a batch to start or a large one, a flush
  std::condition_variable_any flushed_;  // Flush: a cycle ended
  KeyMap keys_;
  std::unordered_map<uint64_t, Out> out_;
  std::vector<Pending> pending_;  // in seq order; every committed seq is below these
  int64_t pendingBytes_ = 0;
  std::chrono::steady_clock::time_point pendingSince_;
  std::vector<std::pair<uint64_t, std::string>> removes_;  // seq, key
  uint64_t nextSeq_ = 1;
  uint64_t messages_ = 0;
  int64_t bytes_ = 0;
  bool failed_ = false;
  std::chrono::steady_clock::time_point retryAt_;
  std::chrono::steady_clock::time_point nextExpiry_;
  std::optional<std::chrono::steady_clock::time_point> failureLogged_;
  bool recoveryOwed_ = false;  // a failure was logged: its recovery is too
  // With `durableAppend`: written to the file and not yet synced, since when.
  bool syncOwed_ = false;
  std::chrono::steady_clock::time_point unsyncedSince_;
  bool more_ = false;        // the last cycle left removals or drops for the next one
  bool expireMore_ = false;  // ... among them expired messages
  uint64_t flushWanted_ = 0;
  uint64_t flushDone_ = 0;
  bool closed_ = false;
  uint64_t dropped_[3] = {};
  std::unique_ptr<Summary> summary_;  // drops not yet in the log

  std::jthread writer_;  // last: started once the rest is made
};

}  // namespace store
