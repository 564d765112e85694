// Fire-and-forget value updates through the outbound service, beside a bare asynchronous unary
// client of the same stub on the same connection, against the scripted gateway on loopback.
// Both keep the same number of calls in flight (the window) and send the same metadata, so the
// ratio shows what the service itself costs. Threads are counted in /proc/self/task while the
// window is full: the count must not grow with the window.
//
//   cmake -S . -B build-bench -G Ninja -DAGENT_BENCH=ON && cmake --build build-bench --target bench_rpc
//   build-bench/bin/bench_rpc --benchmark_min_time=2

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <absl/synchronization/mutex.h>
#include <benchmark/benchmark.h>
#include <grpcpp/support/client_callback.h>

#include "framework/rpc/grpc_client.h"
#include "framework/rpc/service.h"
#include "tools/gateway-sim/scripted_gateway.h"

namespace {

int Threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

agentconfig::Config Config() {
  agentconfig::Config c;
  c.Id = "bench-agent";
  c.Type = "generic";
  c.Token = "bench-token";
  c.Gateway = "127.0.0.1:0";
  return c;
}

struct World {
  World() {
    if (auto err = gw.Start()) {
      std::fprintf(stderr, "gateway: %s\n", err.Message().c_str());
      std::abort();
    }
    auto c = rpc::Dial(utils::Context::Background(), gw.Address());
    if (!c) {
      std::fprintf(stderr, "dial: %s\n", c.error().Message().c_str());
      std::abort();
    }
    conn = *c;
    std::tie(ctx, cancel) = utils::Context::WithCancel(utils::Context::Background());
    client = rpc::newGrpcClient(rpc::BuildMetadata(Config()), nullptr, conn, ctx);
    service->Bind(client);
  }
  ~World() {
    cancel();
    service->Bind(nullptr);
    client.reset();
    rpc::Release(std::move(conn), std::chrono::seconds(5));
    gw.Stop();
  }
  gatewaysim::ScriptedGateway gw;
  rpc::ConnectionPtr conn;
  utils::Context ctx;
  utils::CancelFunc cancel;
  std::shared_ptr<rpc::grpcClient> client;
  std::shared_ptr<rpc::gatewayService> service = rpc::NewGatewayService();
};

World& TheWorld() {
  static World* w = new World;  // lives for the process: the gRPC objects go at exit with it
  return *w;
}

std::map<std::string, double> rates;

std::vector<baseagent::PropertyDelta> Deltas() {
  google::protobuf::Value v;
  v.set_number_value(21.5);
  return {{"temperature", v, 0}};
}

// Waits while `inflight` is at the window; samples the thread count when it is full.
template <typename F>
void Throttle(const F& inflight, int64_t window, int& maxThreads, int64_t& samples) {
  while (inflight() >= window) {
    if ((samples++ & 1023) == 0) maxThreads = std::max(maxThreads, Threads());
    std::this_thread::yield();
  }
}

void Report(benchmark::State& state, const char* name, int maxThreads, double seconds) {
  state.SetItemsProcessed(state.iterations());
  state.counters["threads"] = maxThreads;
  double rate = static_cast<double>(state.iterations()) / seconds;
  rates[std::string(name) + "/" + std::to_string(state.range(0))] = rate;
}

void BM_ServiceUpdatePropertyValue(benchmark::State& state) {
  auto& w = TheWorld();
  const int64_t window = state.range(0);
  auto deltas = Deltas();
  int maxThreads = Threads();
  int64_t samples = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    Throttle([&] { return w.service->InFlight() + static_cast<int64_t>(w.service->Queued()); }, window, maxThreads,
             samples);
    benchmark::DoNotOptimize(w.service->UpdatePropertyValue(7, deltas));
  }
  while (w.service->InFlight() > 0 || w.service->Queued() > 0) std::this_thread::yield();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Sends beyond the window wait in the service; none is dropped.
  state.counters["queued_at_end"] = static_cast<double>(w.service->Queued());
  Report(state, "service", maxThreads, seconds);
  w.gw.ClearRecords();
}

// The bare client: one heap object per call, freed in the completion.
struct BareCall {
  grpc::ClientContext ctx;
  gateway::Update request;
  api::Ack response;
};

void BM_MinimalAsyncClient(benchmark::State& state) {
  auto& w = TheWorld();
  const int64_t window = state.range(0);
  auto md = rpc::BuildMetadata(Config());
  auto update = rpc::ToUpdate(7, Deltas(), gateway::Delta::READ);
  auto* stub = w.conn->Stub();
  std::atomic<int64_t> inflight{0};
  int maxThreads = Threads();
  int64_t samples = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    Throttle([&] { return inflight.load(std::memory_order_relaxed); }, window, maxThreads, samples);
    auto* call = new BareCall;
    for (const auto& [k, v] : md) call->ctx.AddMetadata(k, v);
    call->ctx.set_wait_for_ready(false);
    call->request = update;
    inflight.fetch_add(1, std::memory_order_relaxed);
    stub->async()->SendValueUpdate(&call->ctx, &call->request, &call->response, [call, &inflight](grpc::Status) {
      delete call;
      inflight.fetch_sub(1, std::memory_order_relaxed);
    });
  }
  while (inflight.load() > 0) std::this_thread::yield();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Report(state, "minimal", maxThreads, seconds);
  w.gw.ClearRecords();
}

BENCHMARK(BM_MinimalAsyncClient)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServiceUpdatePropertyValue)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // As the runner does at start: the distribution's Abseil checks every mutex for lock cycles.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  TheWorld();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const char* window : {"64", "1024"}) {
    auto s = rates.find(std::string("service/") + window);
    auto m = rates.find(std::string("minimal/") + window);
    if (s != rates.end() && m != rates.end()) {
      std::printf("window %s: service %.0f calls/s, minimal client %.0f calls/s, ratio %.2f\n", window, s->second,
                  m->second, s->second / m->second);
    }
  }
  return 0;
}
