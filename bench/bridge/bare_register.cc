// bare-register: the reference for a registration storm. Issues CREATE_THING for N devices as
// synchronous requests (answer stream read to its end), --concurrency at a time, with the request
// the agent builds for a JSON registration {"id": ..., "title": ...}. Prints
// "register devices=N failed=F seconds=S".
//
//   bare-register --gateway 127.0.0.1:9090 --devices 10000 --concurrency 16 [--prefix dev-] [--offset K]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/struct.pb.h>
#include <grpcpp/grpcpp.h>

#include "common.pb.h"
#include "gateway/gateway.grpc.pb.h"
#include "gateway/gateway.pb.h"

namespace {

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: bare-register --gateway h:p --devices N --concurrency C [--prefix dev-] [--offset K]\n");
  std::exit(2);
}

gateway::CommandRequest CreateThing(const std::string& id) {
  google::protobuf::Struct thing;
  auto& f = *thing.mutable_fields();
  f["@type"].set_string_value("mqtt.generic");
  f["title"].set_string_value("Load " + id);
  auto& config = *f["configuration"].mutable_struct_value()->mutable_fields();
  config["format"].set_string_value("json");
  config["identifier"].set_string_value(id);
  gateway::CommandRequest req;
  req.mutable_id()->set_thingid(0);
  req.set_type(gateway::CommandRequest::CREATE_THING);
  (void)thing.SerializeToString(req.mutable_payload());
  return req;
}

}  // namespace

int main(int argc, char** argv) {
  std::string gw = "127.0.0.1:9090", prefix = "dev-";
  int devices = 1000, concurrency = 16, offset = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) Usage();
    std::string v = argv[++i];
    if (a == "--gateway") gw = v;
    else if (a == "--devices") devices = std::atoi(v.c_str());
    else if (a == "--concurrency") concurrency = std::atoi(v.c_str());
    else if (a == "--prefix") prefix = v;
    else if (a == "--offset") offset = std::atoi(v.c_str());
    else Usage();
  }
  if (devices <= 0 || concurrency <= 0) Usage();
  auto stub = gateway::Gateway::NewStub(grpc::CreateChannel(gw, grpc::InsecureChannelCredentials()));
  std::atomic<int> next{0}, failed{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < concurrency; ++w) {
    workers.emplace_back([&] {
      for (int k = next.fetch_add(1); k < devices; k = next.fetch_add(1)) {
        char id[64];
        std::snprintf(id, sizeof id, "%s%06d", prefix.c_str(), k + offset);
        auto req = CreateThing(id);
        grpc::ClientContext ctx;
        ctx.AddMetadata("controller-id", "");
        ctx.AddMetadata("controller-secret", "");
        ctx.AddMetadata("id", "bare-register");
        ctx.AddMetadata("protocol_version", "v2.0.0");
        ctx.AddMetadata("token", "bench");
        ctx.AddMetadata("type", "bench");
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
        auto reader = stub->SendSyncCommandRequest(&ctx, req);
        gateway::AgentCommand cmd;
        int got = 0;
        while (reader->Read(&cmd)) ++got;
        if (!reader->Finish().ok() || got == 0) failed.fetch_add(1);
      }
    });
  }
  for (auto& t : workers) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("register devices=%d failed=%d seconds=%.3f\n", devices, failed.load(), secs);
  return failed.load() == 0 ? 0 : 1;
}
