// The store against real SQLite files in a temporary folder of each test; the disk faults on a
// small tmpfs of their own (skipped where mounting is not permitted).

#include "store/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/utils/timer.h"
#include "tests/support/env/test_env.h"
#include "tests/support/logs/log_capture.h"

namespace {

namespace fs = std::filesystem;
using store::Kind;
using store::Message;
using store::Store;

// Two tests look the drop report up by this text, so it has to match the wording the store logs.
constexpr const char* kDropped = "Stored device messages dropped";

// The topic is built from the key, so the key is copied and only the payload is moved. The default
// time is taken anew on each call. No seq is given here: the tests read it from the messages that
// Peek returns.
Message Msg(std::string key, std::string payload, int64_t receivedMs = utils::UnixMilli(), Kind kind = Kind::Data) {
  return Message{key, kind, "/device/" + key, std::move(payload), receivedMs};
}

// A failed open is reported with EXPECT, because ASSERT cannot be used in a function that returns
// a value. The caller then gets nullptr and has to check it before going on.
std::unique_ptr<Store> OpenOk(store::Options opts) {
  auto s = Store::Open(std::move(opts));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
  return s ? std::move(*s) : nullptr;
}

// Without the second argument appends are batched, and only a commit puts them in the file.
store::Options In(const std::string& dir, bool durable = false) {
  store::Options o;
  o.dir = dir;
  o.durableAppend = durable;
  return o;
}

// The cases that hold whether appends are batched or written one by one.
class Appends : public ::testing::TestWithParam<bool> {
 protected:
  // Hides the free function of the same name, so that the tests of this suite take the append mode
  // from their parameter. The :: is needed, or the call would look only at this member.
  store::Options In(const std::string& dir) const { return ::In(dir, GetParam()); }
};

std::vector<std::string> Payloads(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.payload);
  return out;
}

// A tmpfs of `size` mounted on a folder of its own for the test's life.
class Tmpfs {
 public:
  // A refused mount, as for a user without the privilege, is only recorded. The tests ask
  // mounted() and skip, since writing to path() would otherwise go to the ordinary disk.
  explicit Tmpfs(const std::string& options) {
    path_ = tmp_.path() + "/mnt";
    fs::create_directory(path_);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0) mounted_ = true;
  }
  // The body runs before the members are destroyed, so the mount is gone when tmp_ goes.
  // MNT_DETACH detaches it even while a file on it is still open.
  ~Tmpfs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& path() const { return path_; }

  // Writes `name` until the disk is full.
  void Fill(const std::string& name) const {
    const int fd = ::open((path_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A failed ASSERT leaves only this function: the calling test goes on.
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    // A short write still counts as progress, and the loop goes round again. It ends when write
    // returns -1 for lack of space.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }

 private:
  support::TempDir tmp_;
  std::string path_;
  bool mounted_ = false;
};

TEST_P(Appends, KeepEachKeysOrderAndHandOutAtLeastOnceAcrossAReopen) {
  support::TempDir tmp;
  const std::string dir = tmp.path() + "/store";  // created by Open
  // The length is given because the data starts with a zero byte: built from the literal alone,
  // the string would be empty. It checks that payloads are kept as bytes, not as text.
  const std::string binary("\0\x01\xff{}", 5);
  const int64_t t0 = utils::UnixMilli();
  {
    auto s = OpenOk(In(dir));
    ASSERT_TRUE(s);
    // The store has made the folder itself, open to its owner and to nobody else.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    ASSERT_TRUE(s->Append(Msg("a", "a1", t0 + 1, Kind::Registration)));
    ASSERT_TRUE(s->Append(Msg("b", "b1")));
    ASSERT_TRUE(s->Append(Msg("a", binary, t0 + 2, Kind::Connection)));
    ASSERT_TRUE(s->Append(Msg("a", "a3")));
    // Commits the four messages so far. The two that follow may still be in memory, so the reads
    // below have to join the file and the batch in order.
    ASSERT_TRUE(s->Flush());
    ASSERT_TRUE(s->Append(Msg("b", "b2")));
    ASSERT_TRUE(s->Append(Msg("a", "a4")));  // batched still, or written alone

    EXPECT_TRUE(s->HasBacklog("a"));
    EXPECT_FALSE(s->HasBacklog("c"));
    auto keys = s->KeysWithBacklog();
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));

    // The limit of 2 leaves a3 and a4 behind, which shows that a later Peek starts after what was
    // handed out.
    auto first = s->Peek("a", 2);
    ASSERT_EQ(Payloads(first), (std::vector<std::string>{"a1", binary}));
    EXPECT_EQ(first[0].kind, Kind::Registration);
    EXPECT_EQ(first[0].topic, "/device/a");
    EXPECT_EQ(first[0].receivedMs, t0 + 1);
    EXPECT_EQ(first[1].kind, Kind::Connection);
    EXPECT_LT(first[0].seq, first[1].seq);
    // Handed out: the next Peek goes on behind them, into the batch.
    auto rest = s->Peek("a", 10);
    EXPECT_EQ(Payloads(rest), (std::vector<std::string>{"a3", "a4"}));
    EXPECT_TRUE(s->Peek("a", 10).empty());

    s->Remove(first[0].seq);
    // Release makes the message available again, while Remove ends it. Of key a, a3 and a4 are
    // still handed out, so the next Peek finds the binary one alone.
    s->Release(first[1].seq);
    s->Remove(first[0].seq);  // twice: ignored
    EXPECT_EQ(Payloads(s->Peek("a", 10)), (std::vector<std::string>{binary}));
    // Six were appended and one removed. Messages handed out still count until they are removed.
    EXPECT_EQ(s->Read().messages, 5u);
    // Closed with everything of a handed out and nothing of it removed but a1.
  }
  auto s = OpenOk(In(dir));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Read().messages, 5u);
  EXPECT_EQ(Payloads(s->Peek("b", 10)), (std::vector<std::string>{"b1", "b2"}));
  auto a = s->Peek("a", 10);
  // That a message was handed out is not remembered across a reopen: a3 and a4, never released,
  // come again, and only the removed a1 stays away.
  ASSERT_EQ(Payloads(a), (std::vector<std::string>{binary, "a3", "a4"}));
  EXPECT_EQ(a[0].kind, Kind::Connection);
  EXPECT_EQ(a[0].receivedMs, t0 + 2);
  ASSERT_TRUE(s->Append(Msg("a", "a5")));
  // The three messages in `a` are still handed out, so only the new one is returned.
  auto a5 = s->Peek("a", 10);
  ASSERT_EQ(Payloads(a5), (std::vector<std::string>{"a5"}));
  // Numbers go on rising after a reopen. If they started again, a Remove by seq could hit another
  // message and the order within a key would be lost.
  EXPECT_GT(a5[0].seq, a.back().seq);

  for (const auto& m : a) s->Remove(m.seq);
  s->Remove(a5[0].seq);
  EXPECT_FALSE(s->HasBacklog("a"));
  EXPECT_TRUE(s->HasBacklog("b"));
  ASSERT_TRUE(s->Flush());
  // The old store has to be closed first. In a plain assignment the new one would be opened while
  // the old still held the lock on the folder, and Open would refuse.
  s.reset();
  s = OpenOk(In(dir));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->HasBacklog("a"));
  // Only b1 and b2 are left, so the removals of key a reached the file.
  EXPECT_EQ(s->Read().messages, 2u);
}

// A kill -9 right after a commit: what was committed is there, and the lock went with the process.
TEST(Store, KeepsWhatWasCommittedWhenTheProcessIsKilled) {
  support::TempDir tmp;
  // The fork comes before this test opens a store, so the child shares no store, lock or writer
  // thread with its parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto s = Store::Open(In(tmp.path()));
    // _exit skips the child's copy of the test program's cleanup and reporting. The codes 2 and 3
    // show up in the parent's failure message and tell a failed open from a failed flush.
    if (!s) ::_exit(2);
    for (int i = 0; i < 100; ++i) (*s)->Append(Msg("k" + std::to_string(i % 3), std::to_string(i)));
    if (!(*s)->Flush()) ::_exit(3);
    (*s)->Append(Msg("k0", "batched"));
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  // Waiting also makes sure that the child is gone, and its lock with it, before the parent opens
  // the same folder.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  auto s = OpenOk(In(tmp.path()));
  ASSERT_TRUE(s);
  EXPECT_GE(s->Read().messages, 100u);
  // The last append was made after the flush, so it may or may not have been committed before the
  // kill: 100 and 101 are both right.
  EXPECT_LE(s->Read().messages, 101u);
  auto k1 = s->Peek("k1", 1000);
  // Key k1 got the numbers with i % 3 == 1, which are 1, 4, 7 up to 97: 33 of them, in that order.
  ASSERT_EQ(k1.size(), 33u);
  for (size_t i = 0; i < k1.size(); ++i) EXPECT_EQ(k1[i].payload, std::to_string(1 + 3 * i));
}

// Written one by one, an append is in the file once Append returns: a kill -9 then loses none,
// not even while the writer is busy with removals.
TEST(Store, WithDurableAppendsAKillLosesNothingAppended) {
  support::TempDir tmp;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Durable appends, and no Flush anywhere in the child: what the parent finds was written by
    // Append itself.
    auto s = Store::Open(In(tmp.path(), true));
    if (!s) ::_exit(2);
    for (int i = 0; i < 300; ++i) (*s)->Append(Msg("k" + std::to_string(i % 3), "old-" + std::to_string(i)));
    // Queues 300 removals just before the new appends, so that the two compete for the file.
    for (const auto& key : (*s)->KeysWithBacklog()) {
      for (const auto& m : (*s)->Peek(key, 1000)) (*s)->Remove(m.seq);
    }
    for (int i = 0; i < 600; ++i) (*s)->Append(Msg("k" + std::to_string(i % 3), std::to_string(i)));
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  auto s = OpenOk(In(tmp.path(), true));
  ASSERT_TRUE(s);
  // The removals may not have been committed: those come again (at least once).
  EXPECT_GE(s->Read().messages, 600u);
  // 600 new messages have to be there. Up to 300 old ones may be there as well, if none of their
  // removals was committed.
  EXPECT_LE(s->Read().messages, 900u);
  for (int k = 0; k < 3; ++k) {
    std::vector<std::string> fresh;
    // At most 100 old and 200 new messages belong to one key, so the limit of 1000 cuts nothing
    // off.
    for (const auto& m : s->Peek("k" + std::to_string(k), 1000)) {
      if (!m.payload.starts_with("old-")) fresh.push_back(m.payload);
    }
    ASSERT_EQ(fresh.size(), 200u) << k;
    // Key k got k, k + 3, k + 6 and so on: for k = 2 the last is 2 + 3 * 199 = 599.
    for (size_t i = 0; i < fresh.size(); ++i) EXPECT_EQ(fresh[i], std::to_string(k + 3 * i));
  }
}

TEST_P(Appends, OverTheStoresBytesTheKeyHoldingMostLosesItsOldestFirst) {
  support::TempDir tmp;
  support::LogCapture logs;
  auto o = In(tmp.path());
  o.maxBytes = 6000;
  o.maxAgeSeconds = int64_t{100} * 365 * 86400;  // the fixed times below never expire
  // Only Flush commits, so that the drops come in one go.
  o.commitInterval = o.checkInterval = std::chrono::hours(1);
  auto s = OpenOk(o);
  ASSERT_TRUE(s);
  const int64_t t0 = 1'700'000'000'000;  // 2023-11-14T22:13:20.000Z
  std::vector<Message> big, small;
  // The payload's digit tells the messages apart, and the times lie one second apart so that the
  // log's oldest and newest can be checked exactly.
  for (int i = 0; i < 10; ++i) big.push_back(Msg("big", std::string(1000, char('0' + i)), t0 + i * 1000));
  for (int i = 0; i < 3; ++i) small.push_back(Msg("small", std::string(100, 's'), t0 + i));
  ASSERT_TRUE(s->Append(big[0]));
  // Taken before the limit is passed. It is the oldest message of the key holding most, so it
  // would be the first to go if it were not handed out.
  const auto out = s->Peek("big", 1);  // handed out: it stays
  ASSERT_EQ(out.size(), 1u);
  for (int i = 1; i < 10; ++i) ASSERT_TRUE(s->Append(big[i]));
  for (const auto& m : small) ASSERT_TRUE(s->Append(m));
  ASSERT_TRUE(s->Flush());

  // big1 .. big5 go: then the store fits, and big still holds more than small.
  const auto f = s->Read();
  // By payload alone, 10 * 1000 + 3 * 100 = 10300 bytes are stored. Dropping four leaves 6300,
  // still over 6000, and dropping five leaves 5300.
  EXPECT_EQ(f.droppedFull, 5u);
  EXPECT_EQ(f.messages, 8u);
  EXPECT_LE(f.bytes, o.maxBytes);
  // The store's count has to agree exactly with the sum over the messages left: big0, big6 to big9
  // and the three small ones.
  EXPECT_EQ(f.bytes, 5 * store::Bytes(big[0]) + 3 * store::Bytes(small[0]));
  EXPECT_EQ(s->Peek("small", 10).size(), 3u);
  auto left = s->Peek("big", 10);
  // big0 is missing only because it is still handed out. The Release below brings it back.
  EXPECT_EQ(Payloads(left), (std::vector<std::string>{std::string(1000, '6'), std::string(1000, '7'),
                                                      std::string(1000, '8'), std::string(1000, '9')}));
  s->Release(out[0].seq);
  EXPECT_EQ(Payloads(s->Peek("big", 1)), (std::vector<std::string>{big[0].payload}));

  auto lines = logs.With(kDropped);
  ASSERT_EQ(lines.size(), 1u) << logs.Text();
  EXPECT_EQ(lines[0].level, "warn");
  EXPECT_EQ(lines[0].Field("count"), "5");
  EXPECT_EQ(lines[0].Field("full"), "5");
  // These are the received times of big1 and big5, one and five seconds after t0, not the time of
  // the drop.
  EXPECT_EQ(lines[0].Field("oldest"), "2023-11-14T22:13:21.000Z");
  EXPECT_EQ(lines[0].Field("newest"), "2023-11-14T22:13:25.000Z");

  // More drops within the minute are counted, not logged again yet.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->Append(Msg("big", std::string(1000, 'x'), t0 + 20000 + i)));
  ASSERT_TRUE(s->Flush());
  EXPECT_EQ(s->Read().droppedFull, 8u);
  EXPECT_EQ(logs.Count(kDropped), 1u);
}

TEST_P(Appends, ExpiredMessagesAreDroppedOnTheirOwn) {
  support::TempDir tmp;
  support::LogCapture logs;
  auto o = In(tmp.path());
  o.maxAgeSeconds = 3600;
  auto s = OpenOk(o);
  ASSERT_TRUE(s);
  const int64_t now = utils::UnixMilli();
  // Two hours old against a limit of one hour, so the margin does not depend on how fast the test
  // runs.
  const int64_t old = now - 2 * 3600 * 1000;
  ASSERT_TRUE(s->Append(Msg("a", "old-1", old)));
  ASSERT_TRUE(s->Append(Msg("a", "old-2", old + 1)));
  ASSERT_TRUE(s->Append(Msg("a", "fresh", now)));
  ASSERT_TRUE(s->Append(Msg("b", "old-3", old + 2)));
  // No flush: the writer's own check drops them.
  ASSERT_TRUE(logs.WaitCount(kDropped, 1, std::chrono::seconds(30))) << logs.Text();
  const auto f = s->Read();
  EXPECT_EQ(f.droppedExpired, 3u);
  EXPECT_EQ(f.messages, 1u);
  // The oldest time has moved on to the message that is left and does not keep that of a dropped
  // one.
  EXPECT_EQ(f.oldestMs, now);
  EXPECT_EQ(logs.With(kDropped)[0].Field("expired"), "3");
  // The key's only message expired, so the key must leave the backlog with it.
  EXPECT_FALSE(s->HasBacklog("b"));
  EXPECT_EQ(Payloads(s->Peek("a", 10)), (std::vector<std::string>{"fresh"}));
}

// Writes a store with a few messages and closes it.
void WriteStore(const std::string& dir) {
  // There is no Flush: closing the store at the end of the function commits what is still batched,
  // and leaves the file free for the caller to damage.
  auto s = OpenOk(In(dir));
  ASSERT_TRUE(s);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(s->Append(Msg("k" + std::to_string(i % 7), std::string(300, 'p'))));
}

// sqlite3_open creates a file that is not there yet. One case below relies on this to make a
// database the store never wrote.
void Sql(const std::string& file, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST(Store, SetsAsideAFileItCannotUseAndStartsANewOne) {
  const struct {
    const char* name;
    // Gets the folder as well as the file, because some cases first let a real store write there
    // and then spoil the result.
    std::function<void(const std::string& dir, const std::string& file)> spoil;
  } cases[] = {
      {"garbage", [](const std::string&, const std::string& file) { std::ofstream(file) << std::string(8192, '#'); }},
      {"pages after the first overwritten",
       [](const std::string& dir, const std::string& file) {
         WriteStore(dir);
         const auto size = fs::file_size(file);
         // Opening for both in and out keeps the content, where out alone would empty the file.
         std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
         // The first page, with SQLite's file header, stays as it was, and the file keeps its
         // size. It still looks like a database from its start.
         f.seekp(4096);
         f << std::string(size - 4096, '\x5a');
       }},
      {"unknown schema version",
       [](const std::string& dir, const std::string& file) {
         WriteStore(dir);
         // The tables and messages stay whole, so only the version number can be the reason to
         // refuse the file.
         Sql(file, "PRAGMA user_version = 7");
       }},
      {"another program's database",
       [](const std::string&, const std::string& file) { Sql(file, "CREATE TABLE t(x); INSERT INTO t VALUES(1);"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir tmp;
    const std::string file = tmp.path() + "/messages.db";
    c.spoil(tmp.path(), file);
    // The capture starts after the file was spoiled, so it holds only what opening that file logs.
    support::LogCapture logs;
    {
      auto s = OpenOk(In(tmp.path()));
      ASSERT_TRUE(s);
      EXPECT_EQ(s->Read().messages, 0u);
      // Not flushed: closing the store at the end of this block has to write it, and the reopen
      // below looks for it.
      ASSERT_TRUE(s->Append(Msg("a", "after")));
    }
    auto lines = logs.With("Store file set aside");
    ASSERT_EQ(lines.size(), 1u) << logs.Text();
    EXPECT_EQ(lines[0].level, "error");
    EXPECT_EQ(lines[0].Field("path"), file);
    const std::string aside = lines[0].Field("moved-to");
    EXPECT_TRUE(aside.starts_with(file + ".bad-")) << aside;
    // The unusable file is moved, not deleted, so what it held can still be examined.
    EXPECT_TRUE(fs::exists(aside));
    // The new file works, across a reopen too.
    auto s = OpenOk(In(tmp.path()));
    ASSERT_TRUE(s);
    EXPECT_EQ(Payloads(s->Peek("a", 10)), (std::vector<std::string>{"after"}));
    // Still one line after the second open, so the store accepted the file it had made itself.
    EXPECT_EQ(logs.Count("Store file set aside"), 1u);
  }
}

// Damage that opening does not see (table pages; the key index is whole) is found by a read: the
// file goes aside, what it held is counted lost, and what was batched goes into a new file.
TEST_P(Appends, AFileFoundDamagedWhileOpenIsSetAsideAndANewOneStarted) {
  support::TempDir tmp;
  const std::string file = tmp.path() + "/messages.db";
  {
    auto s = OpenOk(In(tmp.path()));
    ASSERT_TRUE(s);
    // 300 payloads of 1000 bytes, at most four to a page of 4096, spread over at least 75 pages.
    // That gives the damage below plenty to hit.
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(s->Append(Msg("k" + std::to_string(i % 3), std::string(1000, 'p'))));
  }
  {
    // Every table leaf but the last gets a page type that is none.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    const auto pages = fs::file_size(file) / 4096;
    std::vector<std::streamoff> leaves;
    // Starts at the second page: the first begins with the file header, so its first byte is no
    // page type.
    for (std::streamoff p = 1; p < static_cast<std::streamoff>(pages); ++p) {
      f.seekg(p * 4096);
      // 0x0d marks a table leaf in SQLite's file format. Index pages have other types, so the key
      // index is left whole.
      if (f.get() == 0x0d) leaves.push_back(p * 4096);
    }
    ASSERT_GT(leaves.size(), 10u);
    leaves.pop_back();
    for (auto at : leaves) {
      f.seekp(at);
      f.put('\x00');
    }
  }
  support::LogCapture logs;
  auto s = OpenOk(In(tmp.path()));
  ASSERT_TRUE(s);
  EXPECT_EQ(logs.Count("Store file set aside"), 0u) << "opening found it already: the test shows nothing";
  // The count comes from what opening could read, so it is still 300 although most rows are out of
  // reach. The Peek that follows has to read the rows and meets the damage.
  EXPECT_EQ(s->Read().messages, 300u);
  (void)s->Peek("k0", 1000);
  ASSERT_TRUE(s->Append(Msg("a", "after")));
  ASSERT_TRUE(s->Flush());
  auto lines = logs.With("Store file set aside");
  ASSERT_EQ(lines.size(), 1u) << logs.Text();
  EXPECT_EQ(lines[0].Field("path"), file);
  const auto f = s->Read();
  EXPECT_EQ(f.messages, 1u);
  // All 300 count as lost to the disk, those on the undamaged leaf too, because the whole file is
  // set aside.
  EXPECT_EQ(f.droppedDisk, 300u);
  EXPECT_FALSE(s->HasBacklog("k0"));
  EXPECT_EQ(Payloads(s->Peek("a", 10)), (std::vector<std::string>{"after"}));
  s.reset();
  s = OpenOk(In(tmp.path()));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Read().messages, 1u);
}

TEST(Store, RefusesADirItCannotUse) {
  support::TempDir tmp;
  const std::string file = tmp.Write("plain", "x");
  EXPECT_EQ(Store::Open(In(file)).error().Message(), "store-dir " + file + " is not a directory");
  // The parent is a plain file, so creating the folder fails with ENOTDIR, a different path from
  // the one above.
  const std::string below = file + "/store";
  EXPECT_EQ(Store::Open(In(below)).error().Message(), "store-dir " + below + " cannot be created: Not a directory");

  auto first = OpenOk(In(tmp.path()));
  ASSERT_TRUE(first);
  // The lock also keeps out a second store in the same process, which is why the pid named is the
  // test's own.
  EXPECT_EQ(Store::Open(In(tmp.path())).error().Message(),
            "store-dir " + tmp.path() + " is in use by another agent (pid " + std::to_string(::getpid()) + ")");
  first.reset();
  // The store opened here is a temporary. It is closed at the end of the statement and frees the
  // folder again.
  EXPECT_TRUE(Store::Open(In(tmp.path())).has_value()) << "the lock goes with the store";

  // Permission bits do not stop root, so they are tried only as another user. Root gets a
  // read-only mount instead, which refuses it too.
  if (::geteuid() != 0) {
    const std::string ro = tmp.path() + "/ro";
    fs::create_directory(ro);
    ::chmod(ro.c_str(), 0500);
    EXPECT_EQ(Store::Open(In(ro)).error().Message(), "store-dir " + ro + " is not writable: Permission denied");
    return;
  }
  Tmpfs ro("size=1m,ro");
  if (!ro.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  EXPECT_EQ(Store::Open(In(ro.path())).error().Message(),
            "store-dir " + ro.path() + " is not writable: Read-only file system");
}

TEST(Store, RefusesAFullDiskAtOpen) {
  Tmpfs disk("size=2m");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  disk.Fill("filler");
  const std::string dir = disk.path() + "/store";
  // The folder is there already, so Open gets past that step and fails on writing into it.
  fs::create_directory(dir);
  auto s = Store::Open(In(dir));
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Message().starts_with("store-dir " + dir + ": the disk is full")) << s.error().Message();
}

TEST_P(Appends, AFullDiskRefusesThemUntilSpaceComesBack) {
  Tmpfs disk("size=8m");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  support::LogCapture logs;
  auto o = In(disk.path() + "/store");
  // The store tries again by itself at this interval. A short one keeps the wait for "Store writes
  // again" brief.
  o.retryInterval = std::chrono::milliseconds(50);
  // Opened before the disk is filled, since a full disk would make Open itself fail.
  auto s = OpenOk(o);
  ASSERT_TRUE(s);
  disk.Fill("filler");

  // Batches go in until the disk refuses one; that batch stays in memory. Written one by one,
  // the message the disk refuses stays in memory, and those after it are refused.
  uint64_t accepted = 0, refused = 0;
  const std::string payload(2000, 'p');
  bool failed = false;
  // The bound only keeps the test from running for ever: 1000 * 50 * 2000 bytes is about 100 MB,
  // far more than the 8 MB disk holds.
  for (int round = 0; round < 1000 && !failed; ++round) {
    for (int i = 0; i < 50; ++i) {
      const bool took = s->Append(Msg("k" + std::to_string(i % 5), payload));
      // The bool adds 0 or 1, so the two counters together cover every append of the loop.
      accepted += took;
      refused += !took;
    }
    failed = !s->Flush();
  }
  ASSERT_TRUE(failed) << "the disk never filled";
  EXPECT_TRUE(s->Read().failed);
  EXPECT_FALSE(s->Append(Msg("k0", payload)));
  // The refusals of the loop and the one just above. A message kept in memory was accepted and is
  // not counted as dropped.
  EXPECT_EQ(s->Read().droppedDisk, refused + 1);
  auto lines = logs.With("Store cannot write");
  ASSERT_EQ(lines.size(), 1u) << logs.Text();
  EXPECT_EQ(lines[0].Field("path"), o.dir.string() + "/messages.db");
  EXPECT_NE(lines[0].Field("error").find("full"), std::string::npos) << lines[0].Field("error");

  // Frees the space and makes no call on the store: its own retry has to notice.
  fs::remove(disk.path() + "/filler");
  ASSERT_TRUE(logs.WaitCount("Store writes again", 1, std::chrono::seconds(30))) << logs.Text();
  EXPECT_FALSE(s->Read().failed);
  ASSERT_TRUE(s->Append(Msg("k0", "after")));
  ASSERT_TRUE(s->Flush());
  // The retries failed again in between, but one outage is logged once.
  EXPECT_EQ(logs.Count("Store cannot write"), 1u);

  // Nothing that was taken is lost, across a reopen too.
  s.reset();
  s = OpenOk(o);
  ASSERT_TRUE(s);
  // The accepted messages and "after". This includes what was held in memory while the disk was
  // full.
  EXPECT_EQ(s->Read().messages, accepted + 1);
  uint64_t peeked = 0;
  // Reads the messages themselves, so the test does not rest on the store's counter alone.
  for (const auto& key : s->KeysWithBacklog()) peeked += s->Peek(key, 1'000'000).size();
  EXPECT_EQ(peeked, accepted + 1);
}

// Producers on several threads, a replayer peeking and removing, commits every millisecond:
// every message comes out once, in its key's order.
TEST_P(Appends, ConcurrentWithPeeksAndRemovesKeepEveryKeysOrder) {
  support::TempDir tmp;
  auto o = In(tmp.path());
  o.commitInterval = std::chrono::milliseconds(1);
  o.batchMessages = 64;
  auto s = OpenOk(o);
  ASSERT_TRUE(s);
  constexpr int kThreads = 4, kPerThread = 2000, kKeysPerThread = 5;
  std::atomic<int> producing{kThreads};
  // Declared after the store and the counter, so the threads are joined before either is
  // destroyed, even when a failed ASSERT leaves the test early.
  std::vector<std::jthread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each key belongs to one thread, so its order is known: t0-2 gets 2, 7, 12 and so on, in
        // steps of kKeysPerThread.
        const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i % kKeysPerThread);
        EXPECT_TRUE(s->Append(Msg(key, std::to_string(i))));
        if (i % 500 == 0) {
          EXPECT_TRUE(s->Flush());
        }
      }
      producing.fetch_sub(1);
    });
  }
  std::map<std::string, int> last;
  std::set<uint64_t> releasedOnce;
  int received = 0;
  while (received < kThreads * kPerThread) {
    // Read before the scan. If it were read after, a producer could append and finish in between,
    // and an empty scan would be taken for the end.
    const bool done = producing.load() == 0;
    bool any = false;
    for (const auto& key : s->KeysWithBacklog()) {
      auto got = s->Peek(key, 7);
      any = any || !got.empty();
      for (const auto& m : got) {
        // Some go back once, with the rest of their batch, and must come again first.
        if (m.payload.back() == '3' && releasedOnce.insert(m.seq).second) {
          s->Release(m.seq);
          // Nothing behind a released message may be used, or the order would break. If 3, 8, 13
          // are handed out, 3 goes back and the rest with it. The next round takes 3 and 8, then
          // releases 13.
          break;
        }
        const int n = std::stoi(m.payload);
        // The first message of a key only sets the starting point. Each later one has to follow by
        // exactly one step, which catches a loss, a repeat and a swap alike.
        auto [it, fresh] = last.try_emplace(key, n);
        if (!fresh) {
          ASSERT_EQ(n, it->second + kKeysPerThread) << key;
          it->second = n;
        }
        s->Remove(m.seq);
        ++received;
      }
      // What was not taken after a release goes back too.
      for (const auto& m : got) s->Release(m.seq);
    }
    // Ends the loop when messages were lost, so that the count below fails instead of the test
    // spinning for ever.
    if (!any && done && s->KeysWithBacklog().empty()) break;
  }
  EXPECT_EQ(received, kThreads * kPerThread);
  // Commits the last removals, so that the count has to come down to zero.
  ASSERT_TRUE(s->Flush());
  EXPECT_EQ(s->Read().messages, 0u);
  EXPECT_TRUE(s->KeysWithBacklog().empty());
}

// Runs each TEST_P above twice, with false named Batched and true named Durable.
INSTANTIATE_TEST_SUITE_P(Store, Appends, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Durable" : "Batched"; });

}  // namespace
