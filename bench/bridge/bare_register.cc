// bare-register: the reference for a registration storm. Issues CREATE_THING for N devices as
// synchronous requests (an asynchronous server-streaming call whose answer is read to its end),
// with the request the agent builds for a JSON registration {"id": ..., "title": ...}. It keeps
// --concurrency requests in flight on one completion queue, driven by one thread: a request that
// ends starts the next. Prints "register devices=N failed=F seconds=S max_in_flight=M".
// With --report-state 1 each device is then reported "offline" (one unary event trigger), as the
// agent does: the same gateway work as the agent's storm. As in the agent, the report does not
// hold the request's place: the next request starts at once, and the reports are counted until
// they are answered.
//
//   bare-register --gateway 127.0.0.1:9090 --devices 10000 --concurrency 64 [--prefix dev-] [--offset K]
//                 [--report-state 1]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <google/protobuf/struct.pb.h>
#include <grpcpp/grpcpp.h>

#include "bench/bridge/metadata.h"
#include "common.pb.h"
#include "gateway/gateway.grpc.pb.h"
#include "gateway/gateway.pb.h"

namespace {

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: bare-register --gateway h:p --devices N --concurrency C [--prefix dev-] [--offset K] "
               "[--report-state 1]\n");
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

// The "state" event the agent sends for a thing it has just made.
gateway::Trigger Offline(uint64_t thing) {
  google::protobuf::Struct state;
  (*state.mutable_fields())["status"].set_string_value("offline");
  (*state.mutable_fields())["reason"].set_string_value("");
  api::ValueUpdated v;
  v.set_timestamp(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count());
  *v.mutable_value()->mutable_struct_value() = state;
  gateway::Trigger t;
  t.mutable_id()->set_thingid(thing);
  t.mutable_id()->set_name("state");
  (void)v.SerializeToString(t.mutable_value());
  return t;
}


// One request: started, then read until the answer stream ends, then finished; or, with
// --report-state, the offline report of a thing made, until it is acknowledged. Each completion
// moves it one step; the tag is the request itself.
struct Request {
  enum Step { kStarting, kReading, kFinishing, kReporting } step = kStarting;
  grpc::ClientContext ctx;
  gateway::AgentCommand cmd;
  grpc::Status status;
  int answers = 0;
  uint64_t thing = 0;
  std::unique_ptr<grpc::ClientAsyncReader<gateway::AgentCommand>> reader;
  api::Ack ack;
  std::unique_ptr<grpc::ClientAsyncResponseReader<api::Ack>> report;
};

}  // namespace

int main(int argc, char** argv) {
  bench::TuneLibraries();
  std::string gw = "127.0.0.1:9090", prefix = "dev-";
  int devices = 1000, concurrency = 64, offset = 0;
  bool reportState = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) Usage();
    std::string v = argv[++i];
    if (a == "--gateway") gw = v;
    else if (a == "--devices") devices = std::atoi(v.c_str());
    else if (a == "--concurrency") concurrency = std::atoi(v.c_str());
    else if (a == "--prefix") prefix = v;
    else if (a == "--offset") offset = std::atoi(v.c_str());
    else if (a == "--report-state") reportState = v == "1";
    else Usage();
  }
  if (devices <= 0 || concurrency <= 0) Usage();
  auto stub = gateway::Gateway::NewStub(grpc::CreateChannel(gw, grpc::InsecureChannelCredentials()));
  grpc::CompletionQueue cq;
  int next = 0, in_flight = 0, max_in_flight = 0, failed = 0, reports = 0;

  auto start_one = [&] {
    char id[64];
    std::snprintf(id, sizeof id, "%s%06d", prefix.c_str(), next++ + offset);
    auto* r = new Request;
    bench::AddMetadata(r->ctx, "bare-register");
    r->ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    r->reader = stub->PrepareAsyncSendSyncCommandRequest(&r->ctx, CreateThing(id), &cq);
    r->reader->StartCall(r);
    max_in_flight = std::max(max_in_flight, ++in_flight);
  };

  auto begin = std::chrono::steady_clock::now();
  while (next < devices && in_flight < concurrency) start_one();
  void* tag = nullptr;
  bool ok = false;
  while ((in_flight > 0 || reports > 0) && cq.Next(&tag, &ok)) {
    auto* r = static_cast<Request*>(tag);
    switch (r->step) {
      case Request::kStarting:
      case Request::kReading:
        if (r->step == Request::kReading && ok) {
          ++r->answers;
          if (r->cmd.has_thing()) r->thing = r->cmd.thing().id().thingid();
        }
        if (ok) {
          r->step = Request::kReading;
          r->reader->Read(&r->cmd, r);
        } else {
          r->step = Request::kFinishing;
          r->reader->Finish(&r->status, r);
        }
        break;
      case Request::kFinishing:
        if (!r->status.ok() || r->answers == 0) ++failed;
        if (reportState && r->status.ok() && r->thing != 0) {
          auto* report = new Request;
          report->step = Request::kReporting;
          bench::AddMetadata(report->ctx, "bare-register");
          report->report = stub->AsyncSendEventTrigger(&report->ctx, Offline(r->thing), &cq);
          report->report->Finish(&report->ack, &report->status, report);
          ++reports;
        }
        delete r;
        --in_flight;
        if (next < devices) start_one();
        break;
      case Request::kReporting:
        if (!r->status.ok()) ++failed;
        delete r;
        --reports;
        break;
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  std::printf("register devices=%d failed=%d seconds=%.3f max_in_flight=%d\n", devices, failed, secs, max_in_flight);
  return failed == 0 ? 0 : 1;
}
