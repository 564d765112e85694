// The command stream against the scripted gateway: opening, dispatch and acknowledgement,
// held actions, and how the connection's work ends.

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/rpc/status.h"
#include "tests/support/gateway/records.h"
#include "tests/support/logs/log_capture.h"
#include "tests/framework/rpc/stream_fixture.h"

namespace support {
namespace {

using gateway::AgentCommand;
using gateway::ComState;
using gatewaysim::ActionCommand;
using gatewaysim::ComStateCommand;

// Checks how the client reads commands, hands them to the agent, acknowledges them and ends. Serve
// opens the stream on a second thread and returns after the opening ack, so that ack has index 0
// and those for commands start at 1. Tests then either use Send, which waits for the ack of one
// command, or push directly and hold the agent's replies to look at the states in between. Served
// gives the result of initialize once the work has ended. Writes builds one command with a write
// to thing 7 for each name, in the order given.
AgentCommand Writes(const std::vector<std::string>& properties) {
  AgentCommand c;
  auto* ws = c.mutable_writes();
  for (const auto& p : properties) {
    auto* w = ws->add_writes();
    w->mutable_id()->set_thingid(7);
    w->mutable_id()->set_name(p);
    *w->mutable_value() = Num(1);
  }
  return c;
}

std::string ActionId(const AgentCall& c) { return c.command.action().request().action_id(); }

using CommandStream = GatewayFixture;

TEST_F(CommandStream, OpensWithTheMetadataAndASuccessAck) {
  Serve();
  auto rec = gw.Snapshot();
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].method, gatewaysim::Method::kReceiveCommand);
  const std::map<std::string, std::string> want = {
      {"protocol_version", "v2.0.0"}, {"type", "generic"},   {"id", "agent-1"},
      {"token", "secret-token"},      {"controller-id", ""}, {"controller-secret", ""},
  };
  // Compared as a whole map, so an unexpected key fails as well as a missing one, while the order
  // of the entries does not matter.
  std::map<std::string, std::string> got(rec.calls[0].metadata.begin(), rec.calls[0].metadata.end());
  EXPECT_EQ(got, want);
  ASSERT_EQ(rec.acks.size(), 1u);
  EXPECT_EQ(rec.acks[0].ack.status(), api::SUCCESS);
  EXPECT_EQ(rec.acks[0].ack.msg(), "");
  // The opening ack comes from the client itself; the agent is not asked.
  EXPECT_TRUE(agent->Calls().empty());
}

TEST_F(CommandStream, DispatchesEachPayloadAndAcknowledgesItsResult) {
  LogCapture logs;
  // Fails writes to "b", the write to "offline" and TERMINATED states.
  agent->SetAnswer([](const AgentCall& c) -> utils::Error {
    if (c.kind == "write" && c.command.write().id().name() == "b") return utils::Error::New("write b failed");
    if (c.kind == "write" && c.command.write().id().name() == "offline") return utils::Error::New("device offline");
    if (c.kind == "communicationStatus" && c.command.communicationstatus().status() == ComState::TERMINATED)
      return utils::Error::New("not now");
    return nullptr;
  });
  Serve();

  AgentCommand thing, property, del, config, configNoValue, configEmpty, nothing;
  thing.mutable_thing()->mutable_id()->set_thingid(7);
  property.mutable_property()->mutable_id()->set_name("temp");
  del = gatewaysim::DeleteCommand(7, "temp");
  google::protobuf::Struct cfgValue;
  (*cfgValue.mutable_fields())["identifier"].set_string_value("dev-1");
  config = gatewaysim::ConfigCommand(7, cfgValue);
  // An id without any value, against a value that decodes to an empty struct in the next line. The
  // two have different error texts, and neither reaches the agent.
  configNoValue.mutable_config()->mutable_id()->set_thingid(7);
  configEmpty = gatewaysim::ConfigCommand(7, google::protobuf::Struct());

  struct Case {
    const char* name;
    AgentCommand command;
    std::vector<std::string> calls;  // handler calls, by kind
    api::ResponseStatus status;
    std::string msg;
  };
  // An empty call list with a failure means the command was turned down before the agent saw it.
  // In "writes, second fails" the write to "c" is still made after "b" failed, and the ack carries
  // b's error. A command with no writes succeeds without a call.
  const std::vector<Case> cases = {
      {"thing", thing, {"thing"}, api::SUCCESS, ""},
      {"property", property, {"property"}, api::SUCCESS, ""},
      {"delete", del, {"delete"}, api::SUCCESS, ""},
      {"write", gatewaysim::WriteCommand(7, "a", Num(1)), {"write"}, api::SUCCESS, ""},
      {"failing write", gatewaysim::WriteCommand(7, "offline", Num(1)), {"write"}, api::FAILURE, "device offline"},
      {"writes, second fails", Writes({"a", "b", "c"}), {"write", "write", "write"}, api::FAILURE, "write b failed"},
      {"no writes", Writes({}), {}, api::SUCCESS, ""},
      {"action while not initialising", ActionCommand(7, "reboot", "r1", Num(0)), {"action"}, api::SUCCESS, ""},
      {"config", config, {"config"}, api::SUCCESS, ""},
      {"config without value", configNoValue, {}, api::FAILURE, "configuration not found"},
      {"config with empty value", configEmpty, {}, api::FAILURE, "empty configuration"},
      {"state", ComStateCommand(ComState::READY), {"communicationStatus"}, api::SUCCESS, ""},
      {"state refused", ComStateCommand(ComState::TERMINATED), {"communicationStatus"}, api::FAILURE, "not now"},
      {"no payload", nothing, {}, api::FAILURE, "command type not supported: <nil>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the earlier calls, so Kinds below lists this case alone.
    agent->Clear();
    auto ack = Send(c.command);
    EXPECT_EQ(ack.status(), c.status);
    EXPECT_EQ(ack.msg(), c.msg);
    EXPECT_EQ(agent->Kinds(), c.calls);
    // TryPop does not wait, so a failure has to be in the queue by the time its ack arrives.
    // Popping it each round also leaves the queue empty for the next case.
    auto reported = runtimeErrors->TryPop();
    if (c.status == api::FAILURE) {
      ASSERT_TRUE(reported.has_value());
      EXPECT_EQ(reported->Message(), c.msg);
    } else {
      EXPECT_FALSE(reported.has_value());
    }
  }
  auto unsupported = logs.With("Command type not supported");
  // Of all the failures in the table, only the command without a payload logs this line.
  ASSERT_EQ(unsupported.size(), 1u);
  EXPECT_EQ(unsupported[0].level, "error");
  EXPECT_EQ(unsupported[0].fields["type"], "<nil>");
  EXPECT_EQ(gw.Snapshot().open_streams, 1);  // failures never end the stream
}

TEST_F(CommandStream, OneCommandAtATimeAcknowledgedAfterItsHandler) {
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  agent->SetAnswer([&](const AgentCall&) -> utils::Error {
    std::unique_lock lock(gateMu);
    // Holds the handler, and with it the reading of further commands, until the test opens the
    // gate.
    gateCv.wait(lock, [&] { return open; });
    return nullptr;
  });
  Serve();
  AgentCommand first, second;
  first.mutable_thing()->mutable_id()->set_thingid(1);
  second.mutable_thing()->mutable_id()->set_thingid(2);
  ASSERT_TRUE(gw.Push(first));
  ASSERT_TRUE(gw.Push(second));
  ASSERT_TRUE(agent->WaitCount("thing", 1));
  // While the first handler runs, nothing is acknowledged and the second is not read.
  EXPECT_FALSE(gw.WaitAcks(2, 200ms));
  EXPECT_EQ(agent->Count("thing"), 1u);
  {
    // The flag changes under the mutex the handler waits with; otherwise the wake-up could fall
    // between its check and its sleep and be lost.
    std::lock_guard lock(gateMu);
    open = true;
  }
  gateCv.notify_all();
  // The opening ack and one for each of the two commands.
  ASSERT_TRUE(gw.WaitAcks(3, 5s));
  auto calls = agent->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].command.thing().id().thingid(), 1u);
  EXPECT_EQ(calls[1].command.thing().id().thingid(), 2u);
  EXPECT_EQ(calls[0].thread, calls[1].thread);
}

TEST_F(CommandStream, WritesWaitingForAnswersDoNotHoldTheStreamAndAcksKeepCommandOrder) {
  agent->SetAnswer([](const AgentCall& c) -> utils::Error {
    if (c.kind == "write" && c.command.write().id().name() == "b") return utils::Error::New("write b failed");
    return nullptr;
  });
  // From here the agent takes each call but keeps back its answer until ReleaseReplies, which
  // returns how many it let go.
  agent->HoldReplies(true);
  Serve();
  AgentCommand write, thing;
  write.mutable_write()->mutable_id()->set_thingid(7);
  write.mutable_write()->mutable_id()->set_name("a");
  thing.mutable_thing()->mutable_id()->set_thingid(1);
  ASSERT_TRUE(gw.Push(write));
  ASSERT_TRUE(gw.Push(Writes({"b", "c"})));
  ASSERT_TRUE(gw.Push(thing));
  // Read and handled while the writes wait; acknowledged only after them.
  ASSERT_TRUE(agent->WaitCount("thing", 1));
  // One write from the first command and two from the second, all started although none has been
  // answered.
  EXPECT_EQ(agent->Count("write"), 3u);
  EXPECT_FALSE(gw.WaitAcks(2, 200ms));
  EXPECT_EQ(agent->ReleaseReplies(), 3u);
  ASSERT_TRUE(gw.WaitAcks(4, 5s));
  auto acks = gw.Snapshot().acks;
  // Index 1 is the write to "a", 2 the pair "b" and "c", and 3 the thing. The thing was handled
  // first of all to finish, yet its ack comes last.
  EXPECT_EQ(acks[1].ack.status(), api::SUCCESS);
  EXPECT_EQ(acks[2].ack.status(), api::FAILURE);
  EXPECT_EQ(acks[2].ack.msg(), "write b failed");
  EXPECT_EQ(acks[3].ack.status(), api::SUCCESS);

  // At most kUnanswered commands are read ahead of their acknowledgements.
  const size_t limit = rpc::grpcClient::kUnanswered;
  for (size_t i = 0; i < limit + 10; ++i) ASSERT_TRUE(gw.Push(write));
  // The 3 writes from before plus as many as may be unanswered; the other 10 must stay unread,
  // which the next line gives 200 ms to disprove.
  ASSERT_TRUE(agent->WaitCount("write", 3 + limit));
  EXPECT_FALSE(agent->WaitCount("write", 3 + limit + 1, 200ms));
  // Turned off before the release: the 10 remaining writes are read only as acks go out, and they
  // would otherwise be held in turn.
  agent->HoldReplies(false);
  size_t released = agent->ReleaseReplies();
  EXPECT_EQ(released, limit);
  // The 4 acks from before, then one for each of the limit + 10 writes.
  ASSERT_TRUE(gw.WaitAcks(4 + limit + 10, 5s));
  EXPECT_EQ(agent->Count("write"), 3 + limit + 10);
}

TEST_F(CommandStream, ActionsHeldWhileInitialisingAreReplayedPerThingBeforeTheReadyAck) {
  // Each action fails, so a replayed error that leaked into an ack or the runtime queue would show
  // up below.
  agent->SetAnswer([&](const AgentCall& c) -> utils::Error {
    if (c.kind != "action") return nullptr;
    return utils::Error::New("replayed actions' errors go nowhere");
  });
  Serve();

  EXPECT_EQ(Send(ComStateCommand(ComState::INITIALIZE)).status(), api::SUCCESS);
  // Thing 9's action lies between the two for thing 7, so the replay has to sort them by thing and
  // keep a1 before a2.
  for (auto [thing, id] : std::vector<std::pair<uint64_t, std::string>>{{7, "a1"}, {9, "b1"}, {7, "a2"}}) {
    auto ack = Send(ActionCommand(thing, "run", id, Num(0)));
    // A held action is acknowledged when it is queued, before the agent has seen it, so its later
    // error cannot change this ack.
    EXPECT_EQ(ack.status(), api::SUCCESS) << id;
  }
  EXPECT_EQ(agent->Count("action"), 0u);

  // The first actions wait for an answer, as a publication waits for the broker.
  agent->HoldReplies(true);
  // Five by now: the opening, INITIALIZE and three actions. READY's ack is therefore at index 5
  // and that of the action pushed after it at 6.
  size_t acksBefore = gw.Snapshot().acks.size();
  ASSERT_TRUE(gw.Push(ComStateCommand(ComState::READY)));
  // a1 and b1 are under way; a2 is not, because it waits for a1's answer.
  ASSERT_TRUE(agent->WaitCount("action", 2));  // thing 7's first and thing 9's, side by side
  // Meant for thing 9 while b1 is still unanswered, so it would show if a new action could
  // overtake the replay.
  ASSERT_TRUE(gw.Push(ActionCommand(9, "run", "after", Num(0))));
  EXPECT_FALSE(gw.WaitAcks(acksBefore + 1, 200ms)) << "READY acknowledged before the replay ended";
  EXPECT_EQ(agent->Count("action"), 2u) << "a command read before the replay ended";
  // Lets a2 and "after" be answered at once; only a1 and b1 are left for the release.
  agent->HoldReplies(false);
  EXPECT_EQ(agent->ReleaseReplies(), 2u);
  ASSERT_TRUE(gw.WaitAcks(acksBefore + 2, 5s));
  EXPECT_EQ(gw.Snapshot().acks[acksBefore].ack.status(), api::SUCCESS);
  // The command after READY, read once the replay ended.
  EXPECT_EQ(gw.Snapshot().acks[acksBefore + 1].ack.msg(), "replayed actions' errors go nowhere");

  std::map<uint64_t, std::vector<std::string>> perThing;
  // Grouped by thing, since the order is fixed within a thing but open between things.
  for (const auto& c : agent->Calls()) {
    if (c.kind == "action") perThing[c.command.action().id().thingid()].push_back(ActionId(c));
  }
  EXPECT_EQ(perThing[7], (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(perThing[9], (std::vector<std::string>{"b1", "after"}));
  // HandleComState ran before the replay.
  auto kinds = agent->Kinds();
  auto ready = std::find(kinds.begin(), kinds.end(), "communicationStatus");
  ASSERT_NE(ready, kinds.end());
  // The three replayed actions and the one pushed after READY.
  EXPECT_EQ(std::count(ready, kinds.end(), "action"), 4);
  auto reported = runtimeErrors->TryPop();  // only the action after READY's, acknowledged as such
  ASSERT_TRUE(reported.has_value());
  EXPECT_EQ(reported->Message(), "replayed actions' errors go nowhere");
  // Had the replayed errors been queued, three more would be waiting here.
  EXPECT_TRUE(runtimeErrors->TryPop() == std::nullopt);

  // A second round queues and replays again; READY without held actions only reaches the agent.
  agent->Clear();
  Send(ComStateCommand(ComState::INITIALIZE));
  Send(ActionCommand(7, "run", "a3", Num(0)));
  EXPECT_EQ(agent->Count("action"), 0u);
  Send(ComStateCommand(ComState::READY));
  // Send returned with READY's ack, so a3 must have been replayed by then; no extra wait is
  // needed.
  EXPECT_EQ(agent->Count("action"), 1u);
  agent->Clear();
  Send(ComStateCommand(ComState::READY));
  EXPECT_EQ(agent->Kinds(), (std::vector<std::string>{"communicationStatus"}));
}

TEST_F(CommandStream, CancellingTheConnectionEndsItsWorkWithoutError) {
  Serve();
  // Ends the connection's context only; the process context it derives from stays alive.
  cancelRun();
  auto res = Served();
  ASSERT_TRUE(res.has_value());
  // initialize returned, and without an error: a cancelled connection is an ordinary end.
  EXPECT_FALSE(*res) << res->Message();
  EXPECT_TRUE(client->WaitStopped(2s));
  EXPECT_TRUE(gw.WaitFor([](const gatewaysim::Records& r) { return r.open_streams == 0; }, 5s));
}

TEST_F(CommandStream, TheFirstReportEndsTheWorkAndReportsNeverBlock) {
  Serve();
  // One report is enough to end the work. The calls run on this thread, so one that waited for a
  // reader would hang the test here.
  for (int i = 0; i < 10; ++i) client->ReportCommunicationError(grpc::Status(grpc::StatusCode::INTERNAL, "call failed"));
  auto res = Served();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(rpc::ToStatus(*res).error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(rpc::ToStatus(*res).error_message(), "call failed");
}

TEST_F(CommandStream, AFullRuntimeQueueDoesNotHoldTheStreamOnceTheProcessEnds) {
  // Has to be replaced before Serve, whose thread passes the queue to initialize. With room for
  // one error, the second finds it full.
  runtimeErrors = std::make_shared<rpc::ErrorQueue>(1);  // nobody reads it
  agent->SetAnswer([](const AgentCall&) { return utils::Error::New("refused"); });
  Serve();
  AgentCommand thing;
  thing.mutable_thing();
  Send(thing);  // fills the queue
  // Pushed without Send, which would wait for an ack that the full queue may hold back.
  ASSERT_TRUE(gw.Push(thing));
  // The handler has been called for the second command, so what remains to wait for is room in the
  // queue.
  ASSERT_TRUE(agent->WaitCount("thing", 2));
  // The connection's context derives from this one, so the cancel ends both.
  cancelProcess();
  EXPECT_TRUE(Served(2s).has_value());
  EXPECT_TRUE(client->WaitStopped(2s));
}

// The status the gateway ends the stream with and the code initialize must report. They differ for
// a plain end, where OK becomes UNKNOWN.
struct EndCase {
  const char* name;
  grpc::Status end;
  grpc::StatusCode code;
};

// GoogleTest finds this by the argument's type and prints the case's name in its messages instead
// of the raw bytes.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class StreamEnd : public GatewayFixture, public ::testing::WithParamInterface<EndCase> {};

TEST_P(StreamEnd, TheGatewayEndingTheStreamIsReported) {
  Serve();
  ASSERT_TRUE(gw.EndStream(GetParam().end));
  auto res = Served();
  ASSERT_TRUE(res.has_value());
  // Even an OK end is an error to the caller, since the client did not ask for the stream to stop.
  ASSERT_TRUE(*res);
  EXPECT_EQ(rpc::ToStatus(*res).error_code(), GetParam().code);
}

// GoogleTest wants unique test names without spaces, so the suffix is not taken from the name
// field ("plain end"). The function tells only index 0 from the rest; a third case needs a suffix
// of its own.
INSTANTIATE_TEST_SUITE_P(Ends, StreamEnd,
                         ::testing::Values(EndCase{"plain end", grpc::Status::OK, grpc::StatusCode::UNKNOWN},
                                           EndCase{"refused", {grpc::StatusCode::NOT_FOUND, "unknown agent"},
                                                   grpc::StatusCode::NOT_FOUND}),
                         [](const auto& info) { return info.index == 0 ? std::string("PlainEnd") : "NotFound"; });

}  // namespace
}  // namespace support
