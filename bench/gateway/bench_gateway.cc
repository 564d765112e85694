// bench-gateway: a lean gateway for load runs. It keeps no records, only counters: value updates
// and their deltas, thing-state events, thing creations per identifier, and the publish-to-arrival
// latency of every message that carries its send time. Synchronous answers can be held back by a
// fixed delay, like a gateway that takes a while to create things.
//
//   bench-gateway --listen 127.0.0.1:9090 [--sync-delay-ms 10] [--trace samples.txt]
//                 [--slow-sync-ms 3000] [--slow-ack-ms 2500] [--watch known-] [--values FILE]
//                 [--known FILE]
//
// SIGUSR1 starts a new measurement window (counters and latencies cleared); SIGUSR2 prints one
// line "stats key=value ..." for the window so far on standard output; SIGHUP turns the gateway
// slow from then on: synchronous answers wait --slow-sync-ms instead of --sync-delay-ms, and every
// unary call (values, events, action responses, asynchronous requests) is acknowledged only after
// --slow-ack-ms (it is counted when it arrives). SIGINT/SIGTERM stop.
//
// Things created with an identifier that starts with the --watch prefix are followed one by one:
// their creation, state events and value updates are printed as they arrive, as
// "watch created identifier=I thing=T", "watch state thing=T status=S us=U" and
// "watch value thing=T us=U lat_us=L" (U: arrival time, microseconds since the epoch).
//
// --values FILE writes one line per value update that carries a "ts" delta, as it arrives:
// "TS STAMP_MS ARRIVAL_US IDENTIFIER" (the "ts" value, the timestamp the agent gave that delta,
// the arrival time, and the identifier its thing was created with, "?" for a thing created
// before this process). The file is flushed with every "stats" line and complete once the
// process has ended; deliveries across gateway restarts are counted from it.
//
// --known FILE makes the gateway remember the things it created (their Thing, Config and Property
// commands), as a gateway that keeps its records does: every new command stream gets them between
// INITIALIZE and READY. The file is read at start (absent: none known) and written when the
// process stops, so that the next process announces them too. The stream's acknowledgements are
// timed: "stats" carries init_commands (written on the latest stream, INITIALIZE and READY
// included), init_things (the Thing commands among them), init_acks, and the arrival of its first
// and last acknowledgement, init_first_ack_us and init_last_ack_us (the last once every command
// written was acknowledged). The acknowledgement a client sends on opening the stream answers no
// command and is not counted.
//
// Send times: an update whose delta is named "ts" carries it as a number (what the agent sends
// for the load generator's payload); a delta named "raw" carries the device payload untouched (the
// bare bridge): JSON with "ts": at its head, or a binary Struct with field "ts".

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/struct.pb.h>
#include <grpcpp/grpcpp.h>

#include "common.pb.h"
#include "framework/kinds/type.h"
#include "gateway/gateway.grpc.pb.h"
#include "gateway/gateway.pb.h"

namespace {

int64_t NowMicros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

void StoreMin(std::atomic<int64_t>& a, int64_t v) {
  int64_t cur = a.load(std::memory_order_relaxed);
  while ((cur == 0 || v < cur) && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

void StoreMax(std::atomic<int64_t>& a, int64_t v) {
  int64_t cur = a.load(std::memory_order_relaxed);
  while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

// Send time of a bare payload: JSON text or a binary Struct.
int64_t RawSendTime(std::string_view payload) {
  if (!payload.empty() && payload.front() == '{') {
    auto pos = payload.find("\"ts\":");
    if (pos == std::string_view::npos) return 0;
    return std::strtoll(payload.data() + pos + 5, nullptr, 10);
  }
  google::protobuf::Struct s;
  if (!s.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) return 0;
  auto it = s.fields().find("ts");
  return it == s.fields().end() ? 0 : static_cast<int64_t>(it->second.number_value());
}

// The latest command stream's announcement and its acknowledgements.
std::atomic<int64_t> init_commands{0}, init_things{0}, init_acks{0}, init_first_ack_us{0}, init_last_ack_us{0};

class Stats {
 public:
  static constexpr size_t kMaxSamples = 20'000'000;

  Stats() : samples_(new int32_t[kMaxSamples]), arrivals_(new int64_t[kMaxSamples]) {}

  void Reset() {
    updates.store(0);
    update_bytes.store(0);
    deltas.store(0);
    states.store(0);
    offline.store(0);
    online.store(0);
    async_requests.store(0);
    sync_requests.store(0);
    creates.store(0);
    properties.store(0);
    first_update_us.store(0);
    last_update_us.store(0);
    first_create_us.store(0);
    last_create_done_us.store(0);
    last_offline_us.store(0);
    sync_in_flight_max.store(sync_in_flight.load());
    n_samples_.store(0);
    std::lock_guard l(ids_mu_);
    created_ids_.clear();
  }

  void Latency(int64_t sent_us, int64_t now_us) {
    if (sent_us <= 0) return;
    size_t i = n_samples_.fetch_add(1, std::memory_order_relaxed);
    if (i < kMaxSamples) {
      samples_[i] = static_cast<int32_t>(std::clamp<int64_t>(now_us - sent_us, 0, INT32_MAX));
      arrivals_[i] = now_us;
    }
  }

  void Created(const std::string& identifier) {
    std::lock_guard l(ids_mu_);
    ++created_ids_[identifier];
  }

  // "arrival_us latency_us" per sample of the window, for a look at when the slow ones came.
  void Trace(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return;
    size_t n = std::min(n_samples_.load(), kMaxSamples);
    for (size_t i = 0; i < n; ++i)
      std::fprintf(f, "%lld %d\n", static_cast<long long>(arrivals_[i]), samples_[i]);
    std::fclose(f);
  }

  std::string Line() {
    size_t n = std::min(n_samples_.load(), kMaxSamples);
    std::vector<int32_t> lat(samples_.get(), samples_.get() + n);
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double p) -> int64_t {
      if (lat.empty()) return -1;
      size_t k = static_cast<size_t>(p * static_cast<double>(lat.size() - 1) + 0.5);
      return lat[std::min(k, lat.size() - 1)];
    };
    size_t ids = 0, dup = 0;
    {
      std::lock_guard l(ids_mu_);
      ids = created_ids_.size();
      for (const auto& [id, c] : created_ids_) dup += static_cast<size_t>(c - 1);
    }
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  "stats now_us=%lld updates=%llu update_bytes=%llu deltas=%llu states=%llu offline=%llu online=%llu async=%llu "
                  "sync=%llu sync_in_flight_max=%lld "
                  "creates=%llu create_ids=%zu create_dups=%zu properties=%llu first_update_us=%lld "
                  "last_update_us=%lld first_create_us=%lld last_create_done_us=%lld last_offline_us=%lld "
                  "lat_n=%zu p50_us=%lld p99_us=%lld p999_us=%lld max_us=%lld init_commands=%lld init_things=%lld init_acks=%lld "
                  "init_first_ack_us=%lld init_last_ack_us=%lld",
                  static_cast<long long>(NowMicros()), U(updates), U(update_bytes), U(deltas), U(states), U(offline), U(online),
                  U(async_requests), U(sync_requests), L(sync_in_flight_max), U(creates), ids, dup, U(properties),
                  L(first_update_us), L(last_update_us), L(first_create_us), L(last_create_done_us), L(last_offline_us), n,
                  static_cast<long long>(pct(0.5)), static_cast<long long>(pct(0.99)),
                  static_cast<long long>(pct(0.999)), static_cast<long long>(lat.empty() ? -1 : lat.back()),
                  L(init_commands), L(init_things), L(init_acks), L(init_first_ack_us), L(init_last_ack_us));
    return buf;
  }

  // update_bytes: the serialized size of the value updates, for a reference that sends as much.
  std::atomic<uint64_t> updates{0}, update_bytes{0}, deltas{0}, states{0}, offline{0}, online{0}, async_requests{0},
      sync_requests{0}, creates{0}, properties{0};
  std::atomic<int64_t> first_update_us{0}, last_update_us{0}, first_create_us{0}, last_create_done_us{0},
      last_offline_us{0};
  // Synchronous requests being answered now, and the most at once in the window: shows how many
  // requests a client really keeps in flight.
  std::atomic<int64_t> sync_in_flight{0}, sync_in_flight_max{0};

 private:
  static unsigned long long U(const std::atomic<uint64_t>& a) { return a.load(); }
  static long long L(const std::atomic<int64_t>& a) { return a.load(); }

  std::unique_ptr<int32_t[]> samples_;
  std::unique_ptr<int64_t[]> arrivals_;
  std::atomic<size_t> n_samples_{0};
  std::mutex ids_mu_;
  std::unordered_map<std::string, int> created_ids_;
};

Stats stats;
std::atomic<uint64_t> next_thing_id{1};

// Runs functions after a delay. Delays only ever grow (the gateway turns slow, never fast again),
// so arrival order is due order.
class DelayLine {
 public:
  DelayLine() : thread_([this] { Loop(); }) {}
  ~DelayLine() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // From now on runs everything at once, held or not: a server shutting down must not keep calls.
  void Release() {
    {
      std::lock_guard l(mu_);
      release_ = true;
    }
    cv_.notify_all();
  }
  void Post(std::chrono::microseconds delay, std::function<void()> fn) {
    {
      std::lock_guard l(mu_);
      q_.push_back({std::chrono::steady_clock::now() + delay, std::move(fn)});
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock l(mu_);
    while (true) {
      if (q_.empty()) {
        if (stop_) return;
        cv_.wait(l);
        continue;
      }
      if (!release_ && !stop_ && std::chrono::steady_clock::now() < q_.front().due) {
        cv_.wait_until(l, q_.front().due);
        continue;
      }
      auto fn = std::move(q_.front().fn);
      q_.pop_front();
      l.unlock();
      fn();
      l.lock();
    }
  }

  struct Item {
    std::chrono::steady_clock::time_point due;
    std::function<void()> fn;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> q_;
  bool stop_ = false;
  bool release_ = false;
  std::thread thread_;
};

// Delays of synchronous answers and unary acknowledgements; zero answers at once.
std::atomic<int64_t> sync_delay_us{0}, ack_delay_us{0};
DelayLine* sync_line = nullptr;
DelayLine* ack_line = nullptr;

// Things followed one by one (--watch).
std::string watch_prefix;
std::mutex watch_mu;
std::vector<uint64_t> watched;

// Value lines (--values), and the identifier of every thing created, for them.
FILE* values_file = nullptr;
std::mutex values_mu;
std::unordered_map<uint64_t, std::string> thing_identifiers;

void ValueLine(uint64_t thing, int64_t ts, int64_t stamp_ms, int64_t now) {
  std::lock_guard l(values_mu);
  auto it = thing_identifiers.find(thing);
  std::fprintf(values_file, "%lld %lld %lld %s\n", static_cast<long long>(ts), static_cast<long long>(stamp_ms),
               static_cast<long long>(now), it == thing_identifiers.end() ? "?" : it->second.c_str());
}

bool Watched(uint64_t thing) {
  if (watch_prefix.empty()) return false;
  std::lock_guard l(watch_mu);
  return std::find(watched.begin(), watched.end(), thing) != watched.end();
}

void WatchLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void WatchLine(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::lock_guard l(watch_mu);
  std::fputs(buf, stdout);
  std::fflush(stdout);
}

const google::protobuf::Value* Field(const google::protobuf::Struct& s, const char* key) {
  auto it = s.fields().find(key);
  return it == s.fields().end() ? nullptr : &it->second;
}

// Things created (--known): per thing, its Thing and Config commands, then its Property commands.
bool remember = false;
std::mutex known_mu;
std::map<uint64_t, std::vector<gateway::AgentCommand>> known;

void Remember(uint64_t thing, const gateway::AgentCommand& c) {
  std::lock_guard l(known_mu);
  known[thing].push_back(c);
}

std::shared_ptr<const std::vector<gateway::AgentCommand>> KnownCommands() {
  auto all = std::make_shared<std::vector<gateway::AgentCommand>>();
  std::lock_guard l(known_mu);
  for (const auto& [id, cmds] : known) all->insert(all->end(), cmds.begin(), cmds.end());
  return all;
}

// The file holds length-prefixed AgentCommand messages.
bool LoadKnown(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return errno == ENOENT;
  google::protobuf::io::FileInputStream in(fd);
  in.SetCloseOnDelete(true);
  google::protobuf::io::CodedInputStream coded(&in);
  coded.SetTotalBytesLimit(INT32_MAX);
  uint64_t last = 0;
  uint32_t size = 0;
  while (coded.ReadVarint32(&size)) {
    gateway::AgentCommand c;
    auto limit = coded.PushLimit(static_cast<int>(size));
    if (!c.ParseFromCodedStream(&coded)) return false;
    coded.PopLimit(limit);
    uint64_t id = c.has_thing() ? c.thing().id().thingid()
                  : c.has_config() ? c.config().id().thingid()
                                   : c.property().id().thingid();
    if (c.has_config()) {
      const auto* ident = Field(c.config().value(), "identifier");
      if (ident && ident->has_string_value()) thing_identifiers[id] = ident->string_value();
    }
    last = std::max(last, id);
    known[id].push_back(std::move(c));
  }
  next_thing_id.store(last + 1);
  return true;
}

bool SaveKnown(const std::string& path) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  {
    google::protobuf::io::FileOutputStream out(fd);
    google::protobuf::io::CodedOutputStream coded(&out);
    std::lock_guard l(known_mu);
    for (const auto& [id, cmds] : known)
      for (const auto& c : cmds) {
        coded.WriteVarint32(static_cast<uint32_t>(c.ByteSizeLong()));
        c.SerializeToCodedStream(&coded);
      }
  }
  ::close(fd);
  return ::rename(tmp.c_str(), path.c_str()) == 0;
}

class CommandStream final : public grpc::ServerBidiReactor<api::Ack, gateway::AgentCommand> {
 public:
  CommandStream() : known_(remember ? KnownCommands() : nullptr) {
    init_.mutable_communicationstatus()->set_status(gateway::ComState::INITIALIZE);
    ready_.mutable_communicationstatus()->set_status(gateway::ComState::READY);
    total_ = 2 + (known_ ? known_->size() : 0);
    init_commands.store(static_cast<int64_t>(total_));
    init_things.store(known_ ? std::count_if(known_->begin(), known_->end(),
                                             [](const gateway::AgentCommand& c) { return c.has_thing(); })
                             : 0);
    init_acks.store(0);
    init_first_ack_us.store(0);
    init_last_ack_us.store(0);
    StartWrite(&init_);
    StartRead(&ack_);
  }
  void OnWriteDone(bool ok) override {
    if (!ok || ++written_ >= total_) return;
    if (written_ == total_ - 1) {
      StartWrite(&ready_);
    } else {
      // The announcement goes out in full frames rather than one flush per command: a gateway
      // paced by its own writes would make every client look as slow.
      StartWrite(&(*known_)[written_ - 1], grpc::WriteOptions().set_buffer_hint());
    }
  }
  void OnReadDone(bool ok) override {
    if (ok) {
      if (!opened_) {
        opened_ = true;
      } else if (acks_ < total_) {
        int64_t now = NowMicros();
        if (acks_ == 0) init_first_ack_us.store(now);
        if (++acks_ == total_) init_last_ack_us.store(now);
        init_acks.store(static_cast<int64_t>(acks_));
      }
      StartRead(&ack_);
    } else {
      Finish(grpc::Status::OK);
    }
  }
  void OnDone() override { delete this; }

 private:
  std::shared_ptr<const std::vector<gateway::AgentCommand>> known_;
  gateway::AgentCommand init_, ready_;
  size_t total_ = 2;
  size_t written_ = 0;
  size_t acks_ = 0;
  bool opened_ = false;
  api::Ack ack_;
};

class SyncAnswer final : public grpc::ServerWriteReactor<gateway::AgentCommand> {
 public:
  explicit SyncAnswer(const gateway::CommandRequest* req) : type_(req->type()) {
    stats.sync_requests.fetch_add(1, std::memory_order_relaxed);
    StoreMax(stats.sync_in_flight_max, stats.sync_in_flight.fetch_add(1, std::memory_order_relaxed) + 1);
    google::protobuf::Struct payload;
    (void)payload.ParseFromString(req->payload());
    if (type_ == gateway::CommandRequest::CREATE_THING) {
      StoreMin(stats.first_create_us, NowMicros());
      stats.creates.fetch_add(1, std::memory_order_relaxed);
      uint64_t id = next_thing_id.fetch_add(1);
      auto& thing = *commands_.emplace_back().mutable_thing();
      thing.mutable_id()->set_thingid(id);
      for (const auto& [k, v] : payload.fields()) {
        if (k == "configuration") continue;
        if (k == "@type" && v.has_string_value()) {
          thing.add_type(v.string_value());
          continue;
        }
        (*thing.mutable_attributes()->mutable_fields())[k] = v;
      }
      auto& config = *commands_.emplace_back().mutable_config();
      config.mutable_id()->set_thingid(id);
      config.mutable_value();
      if (const auto* c = Field(payload, "configuration"); c && c->has_struct_value()) {
        *config.mutable_value() = c->struct_value();
        if (const auto* ident = Field(c->struct_value(), "identifier"); ident && ident->has_string_value()) {
          stats.Created(ident->string_value());
          if (values_file) {
            std::lock_guard l(values_mu);
            thing_identifiers[id] = ident->string_value();
          }
          if (!watch_prefix.empty() && ident->string_value().starts_with(watch_prefix)) {
            {
              std::lock_guard l(watch_mu);
              watched.push_back(id);
            }
            WatchLine("watch created identifier=%s thing=%llu\n", ident->string_value().c_str(),
                      static_cast<unsigned long long>(id));
          }
        }
      }
    } else if (type_ == gateway::CommandRequest::CREATE_PROPERTY) {
      stats.properties.fetch_add(1, std::memory_order_relaxed);
      auto& prop = *commands_.emplace_back().mutable_property();
      prop.mutable_id()->set_thingid(req->id().thingid());
      const auto* name = Field(payload, "name");
      prop.mutable_id()->set_name(name && name->has_string_value() ? name->string_value() : req->id().name());
      if (const auto* t = Field(payload, "type"); t && t->has_string_value())
        prop.set_type(kinds::DataType::FromString(t->string_value()).value_or(kinds::DataType()).Int32());
      for (const auto& [k, v] : payload.fields())
        if (k != "name" && k != "type") (*prop.mutable_attributes()->mutable_fields())[k] = v;
    }
    if (remember)
      for (const auto& c : commands_) Remember(c.has_property() ? c.property().id().thingid()
                                               : c.has_thing()  ? c.thing().id().thingid()
                                                                : c.config().id().thingid(), c);
    if (int64_t d = sync_delay_us.load(std::memory_order_relaxed); d > 0) {
      sync_line->Post(std::chrono::microseconds(d), [this] { Next(); });
    } else {
      Next();
    }
  }
  void OnWriteDone(bool ok) override {
    if (!ok) {
      End(grpc::Status::CANCELLED);
      return;
    }
    Next();
  }
  void OnDone() override {
    if (type_ == gateway::CommandRequest::CREATE_THING) StoreMax(stats.last_create_done_us, NowMicros());
    delete this;
  }

 private:
  void Next() {
    if (next_ < commands_.size()) {
      StartWrite(&commands_[next_++]);
    } else {
      End(grpc::Status::OK);
    }
  }
  // A request counts as in flight until its answer ends, not until the server is done with the
  // call, which comes after the client already has the end.
  void End(const grpc::Status& s) {
    stats.sync_in_flight.fetch_sub(1, std::memory_order_relaxed);
    Finish(s);
  }

  gateway::CommandRequest::CommandType type_;
  std::vector<gateway::AgentCommand> commands_;
  size_t next_ = 0;
};

class Service final : public gateway::Gateway::CallbackService {
  grpc::ServerBidiReactor<api::Ack, gateway::AgentCommand>* ReceiveCommand(grpc::CallbackServerContext*) override {
    return new CommandStream;
  }

  grpc::ServerUnaryReactor* SendValueUpdate(grpc::CallbackServerContext* ctx, const gateway::Update* req,
                                            api::Ack* resp) override {
    int64_t now = NowMicros();
    StoreMin(stats.first_update_us, now);
    StoreMax(stats.last_update_us, now);
    stats.updates.fetch_add(1, std::memory_order_relaxed);
    stats.update_bytes.fetch_add(req->ByteSizeLong(), std::memory_order_relaxed);
    stats.deltas.fetch_add(static_cast<uint64_t>(req->deltas_size()), std::memory_order_relaxed);
    int64_t sent = 0;
    for (const auto& d : req->deltas()) {
      if (d.id().name() == "ts") {
        api::ValueUpdated v;
        if (v.ParseFromString(d.value())) {
          sent = static_cast<int64_t>(v.value().number_value());
          if (values_file) ValueLine(d.id().thingid(), sent, v.timestamp(), now);
        }
        break;
      }
      if (d.id().name() == "raw") {
        sent = RawSendTime(d.value());
        break;
      }
    }
    stats.Latency(sent, now);
    if (!req->deltas().empty() && Watched(req->deltas(0).id().thingid()))
      WatchLine("watch value thing=%llu us=%lld lat_us=%lld\n",
                static_cast<unsigned long long>(req->deltas(0).id().thingid()), static_cast<long long>(now),
                static_cast<long long>(sent > 0 ? now - sent : -1));
    return Ok(ctx, resp);
  }

  grpc::ServerUnaryReactor* SendActionResponse(grpc::CallbackServerContext* ctx, const gateway::ActionResponse*,
                                               api::Ack* resp) override {
    return Ok(ctx, resp);
  }

  grpc::ServerUnaryReactor* SendEventTrigger(grpc::CallbackServerContext* ctx, const gateway::Trigger* req,
                                             api::Ack* resp) override {
    if (req->id().name() == "state") {
      stats.states.fetch_add(1, std::memory_order_relaxed);
      api::ValueUpdated v;
      if (v.ParseFromString(req->value())) {
        const auto* status = Field(v.value().struct_value(), "status");
        if (status && status->string_value() == "offline") {
          stats.offline.fetch_add(1, std::memory_order_relaxed);
          StoreMax(stats.last_offline_us, NowMicros());
        } else if (status && status->string_value() == "online") {
          stats.online.fetch_add(1, std::memory_order_relaxed);
        }
        if (status && Watched(req->id().thingid()))
          WatchLine("watch state thing=%llu status=%s us=%lld\n",
                    static_cast<unsigned long long>(req->id().thingid()), status->string_value().c_str(),
                    static_cast<long long>(NowMicros()));
      }
    }
    return Ok(ctx, resp);
  }

  grpc::ServerWriteReactor<gateway::AgentCommand>* SendSyncCommandRequest(grpc::CallbackServerContext*,
                                                                          const gateway::CommandRequest* req) override {
    return new SyncAnswer(req);
  }

  grpc::ServerUnaryReactor* SendAsyncCommandRequest(grpc::CallbackServerContext* ctx, const gateway::CommandRequest*,
                                                    api::Ack* resp) override {
    stats.async_requests.fetch_add(1, std::memory_order_relaxed);
    return Ok(ctx, resp);
  }

  static grpc::ServerUnaryReactor* Ok(grpc::CallbackServerContext* ctx, api::Ack* resp) {
    resp->set_status(api::SUCCESS);
    auto* r = ctx->DefaultReactor();
    if (int64_t d = ack_delay_us.load(std::memory_order_relaxed); d > 0) {
      ack_line->Post(std::chrono::microseconds(d), [r] { r->Finish(grpc::Status::OK); });
    } else {
      r->Finish(grpc::Status::OK);
    }
    return r;
  }
};

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: bench-gateway [--listen host:port] [--sync-delay-ms D] [--trace FILE]\n"
               "                     [--slow-sync-ms D] [--slow-ack-ms D] [--watch PREFIX] [--values FILE]\n"
               "                     [--known FILE]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:9090";
  double delay_ms = 0, slow_sync_ms = -1, slow_ack_ms = 0;
  std::string trace, values, known_file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) Usage();
    if (a == "--listen") listen = argv[++i];
    else if (a == "--sync-delay-ms") delay_ms = std::atof(argv[++i]);
    else if (a == "--trace") trace = argv[++i];
    else if (a == "--slow-sync-ms") slow_sync_ms = std::atof(argv[++i]);
    else if (a == "--slow-ack-ms") slow_ack_ms = std::atof(argv[++i]);
    else if (a == "--watch") watch_prefix = argv[++i];
    else if (a == "--values") values = argv[++i];
    else if (a == "--known") known_file = argv[++i];
    else Usage();
  }
  if (!values.empty()) {
    values_file = std::fopen(values.c_str(), "w");
    if (!values_file) {
      std::fprintf(stderr, "bench-gateway: cannot write %s\n", values.c_str());
      return 1;
    }
    // Lines are short and many: a large buffer keeps the writes off the answers' path.
    std::setvbuf(values_file, nullptr, _IOFBF, 1 << 20);
  }
  if (!known_file.empty()) {
    remember = true;
    if (!LoadKnown(known_file)) {
      std::fprintf(stderr, "bench-gateway: cannot read %s\n", known_file.c_str());
      return 1;
    }
  }
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGHUP}) sigaddset(&sigs, s);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  if (slow_sync_ms < 0) slow_sync_ms = delay_ms;
  if (slow_sync_ms < delay_ms) Usage();  // delays only grow: see DelayLine
  // Answers are held on their own lines, so that held acknowledgements never delay a synchronous
  // answer that is due earlier, nor the other way round.
  DelayLine sync_delays, ack_delays;
  sync_line = &sync_delays;
  ack_line = &ack_delays;
  sync_delay_us.store(static_cast<int64_t>(delay_ms * 1000));
  Service service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "bench-gateway: cannot listen on %s\n", listen.c_str());
    return 1;
  }
  std::printf("listening port=%d\n", port);
  std::fflush(stdout);
  for (;;) {
    int sig = 0;
    sigwait(&sigs, &sig);
    if (sig == SIGUSR1) {
      stats.Reset();
    } else if (sig == SIGHUP) {
      sync_delay_us.store(static_cast<int64_t>(slow_sync_ms * 1000));
      ack_delay_us.store(static_cast<int64_t>(slow_ack_ms * 1000));
      std::printf("slow sync_ms=%g ack_ms=%g\n", slow_sync_ms, slow_ack_ms);
      std::fflush(stdout);
    } else if (sig == SIGUSR2) {
      if (!trace.empty()) stats.Trace(trace);
      if (values_file) {
        std::lock_guard l(values_mu);
        std::fflush(values_file);
      }
      std::printf("%s\n", stats.Line().c_str());
      std::fflush(stdout);
    } else {
      break;
    }
  }
  // Held answers are let go at once: every call ends before the server does.
  sync_delay_us.store(0);
  ack_delay_us.store(0);
  sync_delays.Release();
  ack_delays.Release();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server->Wait();
  if (values_file) std::fclose(values_file);
  if (remember && !SaveKnown(known_file)) {
    std::fprintf(stderr, "bench-gateway: cannot write %s\n", known_file.c_str());
    return 1;
  }
  return 0;
}
