// lean-stream: the reference for the command stream, as lean as the job allows. It opens
// ReceiveCommand, acknowledges its opening and then every command with SUCCESS, in order, and
// reports every Thing it is announced "offline" with one asynchronous SendEventTrigger (the event
// the agent sends for a thing it learns of). Everything runs on one completion queue polled by
// one thread: a read that completes starts the next read at once and queues its acknowledgement
// behind the one being written; no command is decoded beyond its kind. At most --max-in-flight
// reports are under way; the others wait for a place. It does no other work: what it reaches is
// the practical limit of a stream client on this machine.
//
//   lean-stream --gateway 127.0.0.1:9090 [--max-in-flight 1000]
//
// Prints "ready" once READY is acknowledged. SIGINT/SIGTERM stop it; it then prints
// "stream commands=C acks=A offline=O failed=F".

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include <google/protobuf/struct.pb.h>
#include <grpcpp/grpcpp.h>

#include "bench/bridge/metadata.h"
#include "common.pb.h"
#include "gateway/gateway.grpc.pb.h"
#include "gateway/gateway.pb.h"

namespace {

// The "state" event the agent sends for a thing it learns of.
gateway::Trigger Offline(uint64_t thing) {
  api::ValueUpdated v;
  v.set_timestamp(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
  auto& state = *v.mutable_value()->mutable_struct_value()->mutable_fields();
  state["status"].set_string_value("offline");
  state["reason"].set_string_value("");
  gateway::Trigger t;
  t.mutable_id()->set_thingid(thing);
  t.mutable_id()->set_name("state");
  (void)v.SerializeToString(t.mutable_value());
  return t;
}

struct Tag {
  virtual ~Tag() = default;
  virtual void Proceed(bool ok) = 0;
};

struct Client;

// One offline report; deletes itself when it is answered.
struct Report final : Tag {
  Report(Client& c, uint64_t thing);
  void Proceed(bool ok) override;
  Client& client;
  grpc::ClientContext ctx;
  api::Ack ack;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<api::Ack>> reader;
};

struct Op final : Tag {
  Op(Client& c, void (Client::*f)(bool)) : client(c), fn(f) {}
  void Proceed(bool ok) override { (client.*fn)(ok); }
  Client& client;
  void (Client::*fn)(bool);
};

struct Client {
  std::unique_ptr<gateway::Gateway::Stub> stub;
  grpc::CompletionQueue cq;
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientAsyncReaderWriter<api::Ack, gateway::AgentCommand>> rw;
  gateway::AgentCommand command;
  api::Ack ack;
  grpc::Status status;
  Op started{*this, &Client::Started}, read{*this, &Client::Read}, written{*this, &Client::Written},
      finished{*this, &Client::Finished};
  // Acknowledgements owed, beyond the one being written; all SUCCESS, so a count is enough.
  uint64_t owed = 0;
  bool writing = false, open = true, done = false;
  // Position of READY's acknowledgement among all of them (the opening one first), once read.
  uint64_t acksQueued = 0, readyAt = 0;
  uint64_t commands = 0, acks = 0, offline = 0, failed = 0;
  int64_t maxInFlight = 1000, inFlight = 0;
  std::deque<uint64_t> waiting;

  void Open() {
    bench::AddMetadata(ctx, "lean-stream");
    ack.set_status(api::SUCCESS);
    rw = stub->PrepareAsyncReceiveCommand(&ctx, &cq);
    rw->StartCall(&started);
  }

  void Started(bool ok) {
    if (!ok) return End();
    ++acksQueued;
    Ack();  // the opening one
    rw->Read(&command, &read);
  }

  void Read(bool ok) {
    if (!ok) return End();
    ++commands;
    if (command.has_thing()) ReportOffline(command.thing().id().thingid());
    ++acksQueued;
    if (command.has_communicationstatus() && command.communicationstatus().status() == gateway::ComState::READY)
      readyAt = acksQueued;
    Ack();
    rw->Read(&command, &read);
  }

  void Ack() {
    if (writing) {
      ++owed;
      return;
    }
    writing = true;
    rw->Write(ack, &written);
  }

  void Written(bool ok) {
    writing = false;
    if (!ok) return;  // the stream is broken: its read fails too, and ends it
    if (++acks == readyAt) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
    if (owed > 0) {
      --owed;
      writing = true;
      rw->Write(ack, &written);
    }
  }

  void ReportOffline(uint64_t thing) {
    if (inFlight >= maxInFlight) {
      waiting.push_back(thing);
      return;
    }
    ++inFlight;
    new Report(*this, thing);
  }

  void Reported(bool ok) {
    if (ok) ++offline;
    else ++failed;
    --inFlight;
    if (!waiting.empty()) {
      uint64_t next = waiting.front();
      waiting.pop_front();
      ReportOffline(next);
    }
  }

  // The stream failed or was cancelled, and no read is under way: its status.
  void End() {
    if (!open) return;
    open = false;
    rw->Finish(&status, &finished);
  }

  void Finished(bool) { done = true; }
};

Report::Report(Client& c, uint64_t thing) : client(c) {
  bench::AddMetadata(ctx, "lean-stream");
  reader = c.stub->AsyncSendEventTrigger(&ctx, Offline(thing), &c.cq);
  reader->Finish(&ack, &status, this);
}

void Report::Proceed(bool ok) {
  client.Reported(ok && status.ok());
  delete this;
}

[[noreturn]] void Usage() {
  std::fprintf(stderr, "usage: lean-stream --gateway h:p [--max-in-flight N]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  bench::TuneLibraries();
  std::string gw = "127.0.0.1:9090";
  Client c;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) Usage();
    std::string v = argv[++i];
    if (a == "--gateway") gw = v;
    else if (a == "--max-in-flight") c.maxInFlight = std::atoll(v.c_str());
    else Usage();
  }
  if (c.maxInFlight <= 0) Usage();
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  c.stub = gateway::Gateway::NewStub(grpc::CreateChannel(gw, grpc::InsecureChannelCredentials()));
  c.Open();
  // The queue closes once the stream has finished and no report is under way.
  std::thread poller([&c] {
    void* tag = nullptr;
    bool ok = false, closed = false;
    while (c.cq.Next(&tag, &ok)) {
      static_cast<Tag*>(tag)->Proceed(ok);
      if (!closed && c.done && c.inFlight == 0) {
        closed = true;
        c.cq.Shutdown();
      }
    }
  });
  int sig = 0;
  sigwait(&sigs, &sig);
  // Ends the stream's read; its completions then finish it on the queue's thread.
  c.ctx.TryCancel();
  poller.join();
  std::printf("stream commands=%llu acks=%llu offline=%llu failed=%llu\n",
              static_cast<unsigned long long>(c.commands), static_cast<unsigned long long>(c.acks),
              static_cast<unsigned long long>(c.offline), static_cast<unsigned long long>(c.failed));
  std::fflush(stdout);
  return 0;
}
