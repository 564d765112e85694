// bare-bridge: the reference the agent is measured against, as lean as the job allows. An MQTT
// subscriber on root/+ (Paho C, QoS 0) that forwards every message as one asynchronous unary
// value update carrying the payload untouched (one delta named "raw"). The call is started on the
// MQTT delivery thread through the generic stub, with the request's wire bytes written directly
// (no message objects, nothing decoded), and completes on one completion queue polled by one
// thread. At most --max-in-flight calls run; beyond that a message is dropped and counted. What it
// reaches is the practical limit of broker + gRPC on this machine.
//
//   bare-bridge --broker tcp://127.0.0.1:1883 --gateway 127.0.0.1:9090 [--root /device]
//               [--max-in-flight 10000] [--hop threads] [--collect cq|delivery] [--pad bytes]
//               [--self-rate msg/s]
//
// --collect delivery: the MQTT delivery thread also collects the completions that are ready after
// each call it starts (a poll that does not wait), and the completion-queue thread only collects
// what is left once messages stop coming for a while. An answer then wakes no thread of its own:
// one wake per message instead of two, for a later view of the answers.
//
// --pad N adds N bytes to every request in a field the gateway skips: the gateway connection then
// carries as many bytes per message as the agent's decoded updates do, without any decoding.
//
// --hop N hands every message to a pool of N threads before its call, the way a program hands
// each message to a task; the difference it makes is the price of that hand-over alone.
//
// --self-rate R sends R updates a second of its own, without a broker: load for a gateway that
// another client is measured against.
//
// Prints "subscribed" once the subscription is in place. SIGINT/SIGTERM stop it; it then prints
// "bridge received=R sent=S dropped=D failed=F".

#include <MQTTAsync.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <grpc/slice.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>

#include "bench/bridge/metadata.h"
#include <grpcpp/grpcpp.h>

namespace {

constexpr char kMethod[] = "/gateway.Gateway/SendValueUpdate";

struct Bridge {
  std::unique_ptr<grpc::GenericStub> stub;
  grpc::CompletionQueue cq;
  bool collect_on_delivery = false;
  std::atomic<bool> stopping{false};
  std::atomic<int64_t> last_message_ns{0};
  std::string filter;
  int64_t max_in_flight = 10000;
  size_t pad = 0;
  std::atomic<int64_t> in_flight{0};
  std::atomic<uint64_t> received{0}, sent{0}, dropped{0}, failed{0};
  MQTTAsync client = nullptr;
};

struct Call {
  grpc::ClientContext ctx;
  grpc::ByteBuffer resp;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<grpc::ByteBuffer>> reader;
};

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

uint8_t* PutVarint(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

// The wire form of gateway.Update{deltas: [{id: {thingId: 1, name: "raw"}, type: READ, value:
// payload}]}, written straight into one slice: the payload is copied once and nothing else is
// allocated.
grpc::ByteBuffer UpdateBytes(const void* payload, size_t len, size_t pad) {
  static constexpr uint8_t kHead[] = {
      0x0a, 0x07,                    // Delta.id, 7 bytes
      0x08, 0x01,                    //   ID.thingId = 1
      0x12, 0x03, 'r', 'a', 'w',     //   ID.name = "raw"
      0x10, 0x01,                    // Delta.type = READ
  };
  const size_t delta = sizeof kHead + 1 + VarintSize(len) + len;  // + Delta.value
  const size_t padding = pad ? 1 + VarintSize(pad) + pad : 0;       // Update field 15, unknown
  const size_t total = 1 + VarintSize(delta) + delta + padding;     // Update.deltas
  grpc_slice s = grpc_slice_malloc(total);
  uint8_t* p = GRPC_SLICE_START_PTR(s);
  *p++ = 0x0a;
  p = PutVarint(p, delta);
  std::memcpy(p, kHead, sizeof kHead);
  p += sizeof kHead;
  *p++ = 0x1a;
  p = PutVarint(p, len);
  std::memcpy(p, payload, len);
  p += len;
  if (pad) {
    *p++ = 0x7a;
    p = PutVarint(p, pad);
    std::memset(p, 0, pad);
  }
  grpc::Slice slice(s, grpc::Slice::STEAL_REF);
  return grpc::ByteBuffer(&slice, 1);
}

void Send(Bridge& b, const void* payload, size_t len) {
  if (b.in_flight.fetch_add(1, std::memory_order_relaxed) >= b.max_in_flight) {
    b.in_flight.fetch_sub(1, std::memory_order_relaxed);
    b.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto* call = new Call;
  bench::AddMetadata(call->ctx, "bare-bridge");
  call->reader = b.stub->PrepareUnaryCall(&call->ctx, kMethod, UpdateBytes(payload, len, b.pad), &b.cq);
  call->reader->StartCall();
  call->reader->Finish(&call->resp, &call->status, call);
  b.sent.fetch_add(1, std::memory_order_relaxed);
}

void Complete(Bridge& b, void* tag, bool ok) {
  auto* call = static_cast<Call*>(tag);
  if (!ok || !call->status.ok()) b.failed.fetch_add(1, std::memory_order_relaxed);
  b.in_flight.fetch_sub(1, std::memory_order_relaxed);
  delete call;
}

int64_t NowNs() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// --collect delivery, on the MQTT delivery thread: what is ready now, without waiting.
void CollectReady(Bridge& b) {
  void* tag = nullptr;
  bool ok = false;
  while (b.cq.AsyncNext(&tag, &ok, gpr_time_0(GPR_CLOCK_MONOTONIC)) == grpc::CompletionQueue::GOT_EVENT)
    Complete(b, tag, ok);
  b.last_message_ns.store(NowNs(), std::memory_order_relaxed);
}

void PollCq(Bridge& b) {
  void* tag = nullptr;
  bool ok = false;
  if (b.collect_on_delivery) {
    // A thread waiting in the queue is woken by every answer; this one looks only after 20 ms
    // without messages, at the answers nobody collected.
    while (!b.stopping.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (b.in_flight.load() == 0 || NowNs() - b.last_message_ns.load() < 20'000'000) continue;
      while (b.cq.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + std::chrono::milliseconds(20)) ==
             grpc::CompletionQueue::GOT_EVENT)
        Complete(b, tag, ok);
    }
  }
  while (b.cq.Next(&tag, &ok)) Complete(b, tag, ok);
}

// Hands each message to one of N threads through one queue (a mutex, a condition variable and a
// notify per message), as a task executor would.
class Pool {
 public:
  Pool(int n, Bridge& b) : b_(b) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~Pool() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void Post(std::string payload) {
    {
      std::lock_guard l(mu_);
      q_.push_back(std::move(payload));
    }
    cv_.notify_one();
  }

 private:
  void Work() {
    for (;;) {
      std::string p;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return stop_ || !q_.empty(); });
        if (q_.empty()) return;
        p = std::move(q_.front());
        q_.pop_front();
      }
      Send(b_, p.data(), p.size());
    }
  }
  Bridge& b_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

Pool* pool = nullptr;

int OnMessage(void* context, char* topic, int, MQTTAsync_message* m) {
  auto& b = *static_cast<Bridge*>(context);
  b.received.fetch_add(1, std::memory_order_relaxed);
  if (pool) {
    pool->Post(std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)));
  } else {
    Send(b, m->payload, static_cast<size_t>(m->payloadlen));
    if (b.collect_on_delivery) CollectReady(b);
  }
  MQTTAsync_freeMessage(&m);
  MQTTAsync_free(topic);
  return 1;
}

void OnSubscribed(void*, MQTTAsync_successData*) {
  std::printf("subscribed\n");
  std::fflush(stdout);
}

void OnFailure(void*, MQTTAsync_failureData* f) {
  std::fprintf(stderr, "bare-bridge: MQTT operation failed: %d\n", f ? f->code : -1);
}

void OnConnected(void* context, char*) {
  auto& b = *static_cast<Bridge*>(context);
  MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
  ro.onSuccess = OnSubscribed;
  ro.onFailure = OnFailure;
  ro.context = &b;
  MQTTAsync_subscribe(b.client, b.filter.c_str(), 0, &ro);
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: bare-bridge --broker tcp://h:p --gateway h:p [--root /device] [--max-in-flight N]\n"
               "                   [--hop threads] [--collect cq|delivery] [--pad bytes] [--self-rate msg/s]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  bench::TuneLibraries();
  std::string broker = "tcp://127.0.0.1:1883", gw = "127.0.0.1:9090", root = "/device";
  int hop = 0;
  double self_rate = 0;
  Bridge b;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) Usage();
    std::string v = argv[++i];
    if (a == "--broker") broker = v;
    else if (a == "--gateway") gw = v;
    else if (a == "--root") root = v;
    else if (a == "--max-in-flight") b.max_in_flight = std::atoll(v.c_str());
    else if (a == "--hop") hop = std::atoi(v.c_str());
    else if (a == "--pad") b.pad = static_cast<size_t>(std::atoll(v.c_str()));
    else if (a == "--self-rate") self_rate = std::atof(v.c_str());
    else if (a == "--collect" && (v == "cq" || v == "delivery")) b.collect_on_delivery = v == "delivery";
    else Usage();
  }
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  auto channel = grpc::CreateChannel(gw, grpc::InsecureChannelCredentials());
  b.stub = std::make_unique<grpc::GenericStub>(channel);
  b.filter = root + "/+";
  std::thread poller([&b] { PollCq(b); });
  std::unique_ptr<Pool> workers;
  if (hop > 0) {
    workers = std::make_unique<Pool>(hop, b);
    pool = workers.get();
  }
  std::jthread self;
  if (self_rate > 0) {
    // Load of its own at a fixed rate, no broker: a five-value device payload, paced in 1 ms
    // slices; only the gateway's load counts (the payload's "ts" is left at 0).
    self = std::jthread([&b, self_rate](std::stop_token st) {
      static constexpr char kPayload[] = R"({"ts":0,"p0":1.5,"p1":2.5,"p2":3.5,"p3":4.5,"p4":5.5})";
      const auto start = std::chrono::steady_clock::now();
      uint64_t done = 0;
      while (!st.stop_requested()) {
        const double due = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * self_rate;
        for (; done < static_cast<uint64_t>(due); ++done) {
          b.received.fetch_add(1, std::memory_order_relaxed);
          Send(b, kPayload, sizeof kPayload - 1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::printf("subscribed\n");  // ready, as the MQTT mode says it
    std::fflush(stdout);
  } else {
    if (MQTTAsync_create(&b.client, broker.c_str(), "bare-bridge", MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
        MQTTASYNC_SUCCESS)
      return 1;
    MQTTAsync_setCallbacks(b.client, &b, nullptr, OnMessage, nullptr);
    MQTTAsync_setConnected(b.client, &b, OnConnected);
    MQTTAsync_connectOptions co = MQTTAsync_connectOptions_initializer;
    co.keepAliveInterval = 30;
    co.cleansession = 1;
    co.automaticReconnect = 1;
    co.onFailure = OnFailure;
    co.context = &b;
    if (MQTTAsync_connect(b.client, &co) != MQTTASYNC_SUCCESS) {
      std::fprintf(stderr, "bare-bridge: cannot connect to %s\n", broker.c_str());
      return 1;
    }
  }
  int sig = 0;
  sigwait(&sigs, &sig);
  if (self_rate > 0) {
    self.request_stop();
    self.join();
  } else {
    MQTTAsync_disconnectOptions dco = MQTTAsync_disconnectOptions_initializer;
    dco.timeout = 500;
    MQTTAsync_disconnect(b.client, &dco);
    MQTTAsync_destroy(&b.client);
  }
  pool = nullptr;
  workers.reset();
  // Let the calls still running end (they hold the bridge), then close the queue.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (b.in_flight.load() > 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::printf("bridge received=%llu sent=%llu dropped=%llu failed=%llu\n",
              static_cast<unsigned long long>(b.received.load()), static_cast<unsigned long long>(b.sent.load()),
              static_cast<unsigned long long>(b.dropped.load()), static_cast<unsigned long long>(b.failed.load()));
  std::fflush(stdout);
  if (b.in_flight.load() > 0) std::quick_exit(0);
  b.stopping.store(true);
  b.cq.Shutdown();
  poller.join();
  return 0;
}
