// bare-bridge: the reference the agent is measured against. An MQTT subscriber on root/+ that
// forwards every message as one asynchronous unary value update carrying the payload untouched
// (delta "raw"), with at most --max-in-flight calls running; beyond that a message is dropped and
// counted. It decodes nothing and keeps no state: what it reaches is the practical limit of
// broker + gRPC on this machine.
//
//   bare-bridge --broker tcp://127.0.0.1:1883 --gateway 127.0.0.1:9090 [--root /device]
//               [--max-in-flight 10000]
//
// SIGINT/SIGTERM stop it; it then prints "bridge received=R sent=S dropped=D failed=F".

#include <MQTTAsync.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "common.pb.h"
#include "gateway/gateway.grpc.pb.h"
#include "gateway/gateway.pb.h"

namespace {

struct Bridge {
  std::unique_ptr<gateway::Gateway::Stub> stub;
  // Completion-queue calls (--api cq) complete on this queue, polled by one thread.
  std::unique_ptr<grpc::CompletionQueue> cq;
  std::string filter;
  int64_t max_in_flight = 10000;
  std::atomic<int64_t> in_flight{0};
  std::atomic<uint64_t> received{0}, sent{0}, dropped{0}, failed{0};
  MQTTAsync client = nullptr;
};

// The request metadata every call to the gateway carries.
void AddMetadata(grpc::ClientContext& ctx) {
  ctx.AddMetadata("controller-id", "");
  ctx.AddMetadata("controller-secret", "");
  ctx.AddMetadata("id", "bare-bridge");
  ctx.AddMetadata("protocol_version", "v2.0.0");
  ctx.AddMetadata("token", "bench");
  ctx.AddMetadata("type", "bench");
}

class Call final : public grpc::ClientUnaryReactor {
 public:
  explicit Call(Bridge& b) : b_(b) { AddMetadata(ctx); }
  void OnDone(const grpc::Status& s) override {
    if (!s.ok()) b_.failed.fetch_add(1, std::memory_order_relaxed);
    b_.in_flight.fetch_sub(1, std::memory_order_relaxed);
    delete this;
  }
  grpc::ClientContext ctx;
  gateway::Update req;
  api::Ack resp;

 private:
  Bridge& b_;
};

struct CqCall {
  grpc::ClientContext ctx;
  gateway::Update req;
  api::Ack resp;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<api::Ack>> reader;
};

void PollCq(Bridge& b) {
  void* tag = nullptr;
  bool ok = false;
  while (b.cq->Next(&tag, &ok)) {
    auto* call = static_cast<CqCall*>(tag);
    if (!ok || !call->status.ok()) b.failed.fetch_add(1, std::memory_order_relaxed);
    b.in_flight.fetch_sub(1, std::memory_order_relaxed);
    delete call;
  }
}

void FillUpdate(gateway::Update& u, const MQTTAsync_message* m) {
  auto* d = u.add_deltas();
  d->mutable_id()->set_thingid(1);
  d->mutable_id()->set_name("raw");
  d->set_type(gateway::Delta::READ);
  d->set_value(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
}

// --hop N: hands every message to a pool of N threads (one mutex, one condition variable, a
// notify per message) before the call, the way the agent hands each message to a task. The
// difference it makes is the price of that hand-over alone.
class Pool {
 public:
  explicit Pool(int n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { Work(); });
  }
  void Post(std::function<void()> fn) {
    {
      std::lock_guard l(mu_);
      q_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return !q_.empty(); });
        fn = std::move(q_.front());
        q_.pop_front();
      }
      fn();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  std::vector<std::thread> threads_;
};

Pool* pool = nullptr;

void Send(Bridge& b, std::string payload) {
  if (b.in_flight.fetch_add(1, std::memory_order_relaxed) >= b.max_in_flight) {
    b.in_flight.fetch_sub(1, std::memory_order_relaxed);
    b.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto* call = new Call(b);
  auto* d = call->req.add_deltas();
  d->mutable_id()->set_thingid(1);
  d->mutable_id()->set_name("raw");
  d->set_type(gateway::Delta::READ);
  d->set_value(std::move(payload));
  b.stub->async()->SendValueUpdate(&call->ctx, &call->req, &call->resp, call);
  call->StartCall();
  b.sent.fetch_add(1, std::memory_order_relaxed);
}

int OnMessage(void* context, char* topic, int, MQTTAsync_message* m) {
  auto& b = *static_cast<Bridge*>(context);
  b.received.fetch_add(1, std::memory_order_relaxed);
  if (pool) {
    pool->Post([&b, p = std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen))]() mutable {
      Send(b, std::move(p));
    });
    MQTTAsync_freeMessage(&m);
    MQTTAsync_free(topic);
    return 1;
  }
  if (b.in_flight.fetch_add(1, std::memory_order_relaxed) >= b.max_in_flight) {
    b.in_flight.fetch_sub(1, std::memory_order_relaxed);
    b.dropped.fetch_add(1, std::memory_order_relaxed);
  } else if (b.cq) {
    auto* call = new CqCall;
    AddMetadata(call->ctx);
    FillUpdate(call->req, m);
    call->reader = b.stub->AsyncSendValueUpdate(&call->ctx, call->req, b.cq.get());
    call->reader->Finish(&call->resp, &call->status, call);
    b.sent.fetch_add(1, std::memory_order_relaxed);
  } else {
    auto* call = new Call(b);
    FillUpdate(call->req, m);
    b.stub->async()->SendValueUpdate(&call->ctx, &call->req, &call->resp, call);
    call->StartCall();
    b.sent.fetch_add(1, std::memory_order_relaxed);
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
               "                   [--api callback|cq] [--hop threads]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string broker = "tcp://127.0.0.1:1883", gw = "127.0.0.1:9090", root = "/device", api = "callback";
  int hop = 0;
  Bridge b;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) Usage();
    std::string v = argv[++i];
    if (a == "--broker") broker = v;
    else if (a == "--gateway") gw = v;
    else if (a == "--root") root = v;
    else if (a == "--max-in-flight") b.max_in_flight = std::atoll(v.c_str());
    else if (a == "--api") api = v;
    else if (a == "--hop") hop = std::atoi(v.c_str());
    else Usage();
  }
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  b.stub = gateway::Gateway::NewStub(grpc::CreateChannel(gw, grpc::InsecureChannelCredentials()));
  b.filter = root + "/+";
  std::unique_ptr<Pool> workers;
  if (hop > 0) {
    workers = std::make_unique<Pool>(hop);
    pool = workers.get();
  }
  std::thread poller;
  if (api == "cq") {
    b.cq = std::make_unique<grpc::CompletionQueue>();
    poller = std::thread([&b] { PollCq(b); });
  } else if (api != "callback") {
    Usage();
  }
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
  int sig = 0;
  sigwait(&sigs, &sig);
  MQTTAsync_disconnectOptions dco = MQTTAsync_disconnectOptions_initializer;
  dco.timeout = 500;
  MQTTAsync_disconnect(b.client, &dco);
  MQTTAsync_destroy(&b.client);
  std::printf("bridge received=%llu sent=%llu dropped=%llu failed=%llu\n",
              static_cast<unsigned long long>(b.received.load()), static_cast<unsigned long long>(b.sent.load()),
              static_cast<unsigned long long>(b.dropped.load()), static_cast<unsigned long long>(b.failed.load()));
  std::fflush(stdout);
  // Calls still running hold references to the bridge; leave without unwinding them.
  if (poller.joinable()) poller.detach();
  (void)workers.release();
  std::quick_exit(0);
}
