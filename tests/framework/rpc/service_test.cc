// The outbound service against the scripted gateway: message building, tokens, failure
// reports, the synchronous request, and the limits.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/protoutils/protoutils.h"
#include "framework/rpc/service.h"
#include "framework/rpc/status.h"
#include "framework/utils/timer.h"
#include "tests/support/gateway/records.h"
#include "tests/support/logs/log_capture.h"
#include "tests/framework/rpc/stream_fixture.h"

namespace support {
namespace {

using gateway::AgentCommand;
using gateway::ComState;
using gatewaysim::ComStateCommand;

// Drives the outbound service over a real loopback connection and checks both ends: the ack a
// caller gets from its token and the records the scripted gateway keeps. SetUp binds the service
// to the fixture's client, and TearDown unbinds it before the base class waits for that client to
// stop. A send the gateway refuses shows up in its token and also in the client's
// communicationErrors queue, from which Reported takes one entry without waiting; an empty queue
// shows that the connection was spared. Tests that need other limits bind a service of their own
// to the same client.
class Service : public GatewayFixture {
 protected:
  void SetUp() override {
    // The base class has to go first: it dials the gateway and creates the client that Bind is
    // given.
    GatewayFixture::SetUp();
    service->Bind(client);
  }
  void TearDown() override {
    // Unbound while the client still exists; the base TearDown then expects its work to stop
    // within 5 seconds and drops its reference.
    service->Bind(nullptr);
    GatewayFixture::TearDown();
  }
  // Empty when nothing was reported. A popped status is gone from the queue, so a test that looks
  // at it more than once keeps the result.
  std::optional<grpc::Status> Reported() { return client->communicationErrors()->TryPop(); }

  std::shared_ptr<rpc::gatewayService> service = rpc::NewGatewayService();
};

TEST_F(Service, ValueUpdatesCarryNamedDeltasWithTheirTimes) {
  struct Case {
    const char* name;
    bool confirm;
    gateway::Delta::DeltaType type;
  };
  // Both calls build the same message and differ in the delta type, so one set of expectations
  // runs twice.
  for (const auto& c : {Case{"read", false, gateway::Delta::READ}, Case{"wrote", true, gateway::Delta::WROTE}}) {
    SCOPED_TRACE(c.name);
    // Without this the second round would find two updates where exactly one is required.
    gw.ClearRecords();
    std::vector<baseagent::PropertyDelta> deltas = {
        {"", Num(1), 5},            // skipped
        {"temp", Num(21.5), 1234},  // keeps its time
        {"hum", Num(40), 0},        // stamped now
        {"press", Num(1000), -3},   // stamped now
    };
    // Read before the message is built and again after its ack, so a time stamped by the service
    // must fall between the two.
    int64_t before = utils::UnixMilli();
    auto tok = c.confirm ? service->ConfirmPropertyWrite(7, deltas) : service->UpdatePropertyValue(7, deltas);
    auto ack = tok->Wait(5s);
    int64_t after = utils::UnixMilli();
    EXPECT_EQ(ack.status(), api::SUCCESS);
    auto rec = gw.Snapshot().value_updates;
    ASSERT_EQ(rec.size(), 1u);
    const auto& u = rec[0];
    // Four deltas go in and three come out: the unnamed one is left out and the others keep their
    // order.
    ASSERT_EQ(u.update.deltas_size(), 3);
    std::vector<std::string> names;
    for (const auto& d : u.update.deltas()) {
      names.push_back(d.id().name());
      EXPECT_EQ(d.id().thingid(), 7u);
      EXPECT_EQ(d.type(), c.type);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"temp", "hum", "press"}));
    // The values are looked at only once all three are known to have been decoded.
    ASSERT_TRUE(u.decoded[0] && u.decoded[1] && u.decoded[2]);
    EXPECT_EQ(u.values[0].timestamp(), 1234);
    EXPECT_EQ(u.values[0].value().number_value(), 21.5);
    // Indexes 1 and 2 are "hum" and "press": a time of 0 and a negative one (-3) both count as not
    // given.
    for (int i : {1, 2}) {
      EXPECT_GE(u.values[i].timestamp(), before);
      EXPECT_LE(u.values[i].timestamp(), after);
    }
  }
}

TEST_F(Service, AnUpdateWithoutDeltasIsRejectedWithoutACall) {
  // Two ways to end up with nothing to send: a list whose sole delta has no name, and an update
  // that was empty from the start.
  for (auto tok : {service->UpdatePropertyValue(7, {{"", Num(1), 0}}), service->UpdateValue(gateway::Update())}) {
    auto start = std::chrono::steady_clock::now();
    auto ack = tok->Wait(5s);
    // The token must already be settled: the wait may last 5 seconds but has to end within one.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(ack.status(), api::REJECTED);
    EXPECT_EQ(ack.msg(), "no deltas to transmit");
  }
  // A later call that did go out shows nothing else was sent before it.
  EXPECT_EQ(service->UpdatePropertyValue(7, {{"temp", Num(1), 0}})->Wait(5s).status(), api::SUCCESS);
  // The records were not cleared in this test, so one update in total means that neither rejected
  // call reached the gateway.
  EXPECT_EQ(gw.Snapshot().value_updates.size(), 1u);
}

TEST_F(Service, EventsStatesActionsAndRequestsGoOutWithTheMetadata) {
  // The reason is a format string with its argument; "boom" takes the place of the braces, as the
  // check on thing 7 shows.
  auto status = service->UpdateThingState(7, "warning", {thingstate::WithReason("write request error: {}", "boom")});
  auto plain = service->UpdateThingState(8, "online");
  google::protobuf::Value payload;
  payload.set_string_value("dev-2");
  auto event = service->TriggerEvent(9, "changed_identifier", payload);
  gateway::ActionResponse response;
  response.mutable_id()->set_thingid(7);
  response.mutable_id()->set_name("reboot");
  auto action = service->ResponseToAction(response);
  gateway::CommandRequest request;
  request.set_type(gateway::CommandRequest::DELETE_THING);
  request.mutable_id()->set_thingid(7);
  auto async = service->ASynchronousRequestCommand(request);
  // All five calls are started before the first wait, so the order in which they arrive is open
  // and nothing below relies on it.
  for (auto& t : {status, plain, event, action, async}) EXPECT_EQ(t->Wait(5s).status(), api::SUCCESS);

  auto rec = gw.Snapshot();
  std::map<uint64_t, gatewaysim::TriggerRecord> triggers;
  // Keyed by thing id because of that open order. The ids 7, 8 and 9 are distinct, so a missing
  // trigger shows as a size below 3.
  for (const auto& t : rec.triggers) triggers[t.trigger.id().thingid()] = t;
  ASSERT_EQ(triggers.size(), 3u);
  auto field = [](const gatewaysim::TriggerRecord& t, const std::string& k) {
    // The map's at() requires the key, so thing 8's empty reason is a field that was sent with an
    // empty string, not one left out.
    return t.value.value().struct_value().fields().at(k).string_value();
  };
  EXPECT_EQ(triggers[7].trigger.id().name(), "state");
  EXPECT_EQ(triggers[7].value.value().struct_value().fields_size(), 2);
  EXPECT_EQ(field(triggers[7], "status"), "warning");
  EXPECT_EQ(field(triggers[7], "reason"), "write request error: boom");
  EXPECT_GT(triggers[7].value.timestamp(), 0);
  EXPECT_EQ(field(triggers[8], "status"), "online");
  EXPECT_EQ(field(triggers[8], "reason"), "");
  EXPECT_EQ(triggers[9].trigger.id().name(), "changed_identifier");
  EXPECT_EQ(triggers[9].value.value().string_value(), "dev-2");
  ASSERT_EQ(rec.action_responses.size(), 1u);
  EXPECT_EQ(rec.action_responses[0].response.id().name(), "reboot");
  ASSERT_EQ(rec.async_requests.size(), 1u);
  EXPECT_EQ(rec.async_requests[0].request.type(), gateway::CommandRequest::DELETE_THING);

  // Three triggers, one action response and one asynchronous request. No stream is opened in this
  // test, so there is no further call to count.
  ASSERT_EQ(rec.calls.size(), 5u);
  for (const auto& call : rec.calls) {
    SCOPED_TRACE(gatewaysim::MethodName(call.method));
    // The count is exact, so an entry added or lost shows here. TestConfig sets no controller id,
    // which is why that value is empty.
    EXPECT_EQ(call.metadata.size(), 6u);
    EXPECT_EQ(gatewaysim::MetadataValue(call.metadata, "protocol_version"), "v2.0.0");
    EXPECT_EQ(gatewaysim::MetadataValue(call.metadata, "token"), "secret-token");
    EXPECT_EQ(gatewaysim::MetadataValue(call.metadata, "controller-id"), "");
  }
  EXPECT_FALSE(Reported());
}

TEST_F(Service, WaitRunsOutBeforeASlowAnswerAndStaysFailed) {
  gatewaysim::UnaryReply slow;
  slow.delay = 300ms;
  gw.SetUnaryReply(slow);
  auto tok = service->UpdatePropertyValue(7, {{"temp", Num(1), 0}});
  // 20 ms against an answer delayed by 300 ms: the wait gives up first, and its text differs from
  // that of a refused call.
  auto first = tok->Wait(20ms);
  EXPECT_EQ(first.status(), api::FAILURE);
  EXPECT_EQ(first.msg(), "took too long");
  // The update did reach the gateway, so the failure above comes from the wait and not from a call
  // that never went out.
  ASSERT_TRUE(gw.WaitFor([](const gatewaysim::Records& r) { return !r.value_updates.empty(); }, 5s));
  std::this_thread::sleep_for(400ms);  // the answer has come by now, and is dropped
  auto start = std::chrono::steady_clock::now();
  // The first wait settled the token, so this one returns at once with the same failure, although
  // the gateway has since answered with success.
  auto second = tok->Wait(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(second.status(), api::FAILURE);
  EXPECT_EQ(second.msg(), "took too long");
  EXPECT_FALSE(Reported()) << "a slow answer is not a failed call";
}

TEST_F(Service, AFailedCallFailsItsTokenAndEndsItsConnection) {
  gatewaysim::UnaryReply refuse;
  refuse.status = grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "agent disabled");
  // Set for this one method; a thing's state travels as an event trigger.
  gw.SetUnaryReply(gatewaysim::Method::kSendEventTrigger, refuse);
  auto ack = service->UpdateThingState(7, "online")->Wait(5s);
  EXPECT_EQ(ack.status(), api::FAILURE);
  // The expected text comes from the same conversion the service's errors use, so the test does
  // not fix its wording.
  EXPECT_EQ(ack.msg(), rpc::StatusError(refuse.status).Message());
  auto reported = Reported();
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->error_code(), grpc::StatusCode::FAILED_PRECONDITION);

  // Serving the stream, that report ends the connection's work with the call's status.
  Serve();
  // Reported already took the first failure off the queue, so a second failing call supplies the
  // one that ends initialize. Its token is not needed.
  service->UpdateThingState(7, "online");
  auto res = Served();
  // The outer optional says that initialize returned in time, the inner value that it returned an
  // error.
  ASSERT_TRUE(res && *res);
  EXPECT_EQ(rpc::ToStatus(*res).error_code(), grpc::StatusCode::FAILED_PRECONDITION);
}

TEST_F(Service, WithoutAConnectionEverySendFailsAtOnce) {
  auto unbound = rpc::NewGatewayService();
  for (auto tok : {unbound->UpdatePropertyValue(7, {{"temp", Num(1), 0}}), unbound->UpdateThingState(7, "online"),
                   unbound->ASynchronousRequestCommand({})}) {
    auto ack = tok->Wait(5s);
    EXPECT_EQ(ack.status(), api::FAILURE);
    EXPECT_EQ(ack.msg(), "not connected");
  }
  // The synchronous form has no token, so the error itself comes back to the caller.
  EXPECT_EQ(unbound->SynchronousRequestCommand({}, 1s).error(), rpc::ErrNotConnected);
  // A connection that ended refuses new calls the same way.
  conn->Calls()->Close();
  // The service is still bound here; it is the connection's closed calls that refuse the send.
  EXPECT_EQ(service->UpdateThingState(7, "online")->Wait(5s).msg(), "not connected");
  EXPECT_EQ(gw.Snapshot().calls.size(), 0u);
}

// Sends beyond the window wait in the service, in order, without holding the caller; none is
// dropped, and every byte they hold is in the budget until they end.
TEST_F(Service, SendsBeyondTheWindowWaitWithoutBlockingAndNoneIsDropped) {
  struct Case {
    const char* name;
    rpc::ServiceOptions opts;
    // Sends expected in flight at once; the rest of the four, 4 - onTheWire, must be queued.
    int64_t onTheWire;
  };
  gatewaysim::UnaryReply slow;
  // Long enough for the four sends and the checks on the counters to run while the first answers
  // are still outstanding.
  slow.delay = 1s;
  gw.SetUnaryReply(slow);
  // One byte is less than any of these messages needs. If a message over the byte limit could not
  // go even with nothing in flight, the second case would never send at all.
  for (const auto& c : {Case{"by count", {.maxInFlight = 2}, 2},
                        Case{"by bytes, one always goes", {.maxInFlight = 10, .maxInFlightBytes = 1}, 1}}) {
    SCOPED_TRACE(c.name);
    gw.ClearRecords();
    auto limited = rpc::NewGatewayService(c.opts);
    limited->Bind(client);
    std::vector<token::WaitTokenPtr> sent;
    auto start = std::chrono::steady_clock::now();
    // The ids 1 to 4 double as sequence numbers for the order check below.
    for (uint64_t id = 1; id <= 4; ++id) sent.push_back(limited->UpdateThingState(id, "online"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "a send never waits for a slot";
    // By count, 2 are in flight and 2 queued; by bytes, 1 and 3.
    EXPECT_EQ(limited->InFlight(), c.onTheWire);
    EXPECT_EQ(limited->Queued(), static_cast<size_t>(4 - c.onTheWire));
    EXPECT_GT(limited->Budget().Used(), 0);
    for (auto& t : sent) EXPECT_EQ(t->Wait(10s).status(), api::SUCCESS);
    auto triggers = gw.Snapshot().triggers;
    ASSERT_EQ(triggers.size(), 4u);
    std::vector<uint64_t> ids;
    for (const auto& t : triggers) ids.push_back(t.trigger.id().thingid());
    // One at a time, they must arrive in their order; two at a time, either of a pair may be first.
    if (c.onTheWire > 1) std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3, 4}));
    // The last slot and its bytes come back just after its token completes.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (limited->InFlight() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    // Read only after the loop above, since a completed token does not yet mean that its bytes
    // were given back.
    EXPECT_EQ(limited->Budget().Used(), 0);
    limited->Bind(nullptr);
  }
}

// A message the gateway would refuse for its size is not sent: it fails alone, and the connection
// goes on.
TEST_F(Service, AMessageOverTheSizeLimitFailsWithoutBeingSent) {
  auto limited = rpc::NewGatewayService({.maxMessageBytes = 200});
  limited->Bind(client);
  auto ack = limited->UpdatePropertyValue(7, {{"blob", protoutils::ToValue(std::string(300, 'x')), 0}})->Wait(5s);
  EXPECT_EQ(ack.status(), api::FAILURE);
  // The 300 characters plus a little encoding make a size in the three hundreds, so only its first
  // digit is checked and the exact overhead stays open.
  EXPECT_TRUE(ack.msg().starts_with("message over the gateway's size limit: 3")) << ack.msg();
  EXPECT_TRUE(ack.msg().ends_with(" bytes, at most 200")) << ack.msg();
  // The limit covers synchronous requests as well; 300 payload bytes exceed the 200 by themselves.
  gateway::CommandRequest big;
  big.mutable_payload()->assign(300, 'p');
  auto answer = limited->SynchronousRequestCommand(big, 5s);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(utils::Is(answer.error(), rpc::ErrMessageTooLarge));
  // The same service still delivers a small message, so the two refusals left it and the
  // connection usable.
  EXPECT_EQ(limited->UpdateThingState(7, "online")->Wait(5s).status(), api::SUCCESS);
  auto r = gw.Snapshot();
  EXPECT_TRUE(r.value_updates.empty());
  EXPECT_TRUE(r.sync_requests.empty());
  EXPECT_FALSE(Reported());
  limited->Bind(nullptr);
}

TEST_F(Service, ASendTheGatewayNeverAnswersExpiresAndEndsTheConnection) {
  // The send timeout of 300 ms is far below the 5 second wait, so it is the call that expires and
  // not the caller's patience.
  auto limited = rpc::NewGatewayService({.maxInFlight = 2, .sendTimeout = 300ms});
  limited->Bind(client);
  gatewaysim::UnaryReply hold;
  hold.never = true;
  gw.SetUnaryReply(hold);
  auto ack = limited->UpdateThingState(1, "online")->Wait(5s);
  EXPECT_EQ(ack.status(), api::FAILURE);
  auto reported = Reported();
  ASSERT_TRUE(reported);
  // This is the difference from a wait that runs out: an expired call is reported and so ends the
  // connection, an impatient caller is not.
  EXPECT_EQ(reported->error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // The slot comes back (released just after the token completes).
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (limited->InFlight() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(limited->InFlight(), 0);
  limited->Bind(nullptr);
}

// --- synchronous requests ---

AgentCommand Thing(uint64_t id) {
  AgentCommand c;
  c.mutable_thing()->mutable_id()->set_thingid(id);
  return c;
}
AgentCommand Property(const std::string& name) {
  AgentCommand c;
  c.mutable_property()->mutable_id()->set_name(name);
  return c;
}

TEST_F(Service, SynchronousAnswersAreCollected) {
  AgentCommand writes, action, empty;
  // The mutable_ calls select the payload even though its message stays empty. "empty" gets no
  // such call, so its payload is unset and is named "<nil>" in the error.
  writes.mutable_writes();
  action.mutable_action();
  struct Case {
    const char* name;
    gatewaysim::SyncReply reply;
    std::vector<std::string> want;  // payload names of the result
    std::string error;              // or the error text
  };
  // In the first case INITIALIZE drops Thing(1), and the two commands after it remain, giving two
  // names instead of three. READY and TERMINATED add nothing and drop nothing. An ERROR state, an
  // unsupported payload or a failed status turns the whole result into an error, even when a thing
  // was collected before it.
  const std::vector<Case> cases = {
      {"initialise discards", {{Thing(1), ComStateCommand(ComState::INITIALIZE), Thing(2), Property("temp")}},
       {"thing", "property"}, ""},
      {"other states ignored",
       {{Thing(1), ComStateCommand(ComState::READY), ComStateCommand(ComState::TERMINATED), gatewaysim::ConfigCommand(1, {})}},
       {"thing", "config"}, ""},
      {"error fails", {{Thing(1), ComStateCommand(ComState::ERROR, "thing refused")}}, {}, "thing refused"},
      {"writes unsupported", {{Thing(1), writes}}, {}, "command type not supported: writes"},
      {"action unsupported", {{action}}, {}, "command type not supported: action"},
      {"no payload unsupported", {{empty}}, {}, "command type not supported: <nil>"},
      {"empty answer", {}, {}, ""},
      {"failed answer", {{Thing(1)}, grpc::Status(grpc::StatusCode::INTERNAL, "broken")}, {},
       rpc::StatusError(grpc::Status(grpc::StatusCode::INTERNAL, "broken")).Message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler refers to the current case, so it is set anew each round; the request below
    // blocks until that handler's reply is in.
    gw.SetSyncHandler([&](const gatewaysim::CommandRequestRecord&, const utils::Context&) { return c.reply; });
    gateway::CommandRequest req;
    req.set_type(gateway::CommandRequest::CREATE_THING);
    auto res = service->SynchronousRequestCommand(req, 5s);
    // An empty error text stands for success, so the "empty answer" case must yield an empty list
    // and not an error.
    if (c.error.empty()) {
      ASSERT_TRUE(res) << res.error().Message();
      std::vector<std::string> names;
      for (const auto& cmd : *res) names.push_back(rpc::PayloadName(cmd));
      EXPECT_EQ(names, c.want);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Message(), c.error);
    }
    EXPECT_FALSE(Reported()) << "an answer, even a failed one, does not end the connection";
  }
  auto rec = gw.Snapshot();
  // Records add up over the cases: one request for each, including those whose answer was an
  // error.
  ASSERT_EQ(rec.sync_requests.size(), cases.size());
  EXPECT_EQ(gatewaysim::MetadataValue(rec.sync_requests[0].metadata, "id"), "agent-1");
}

TEST_F(Service, ASynchronousRequestIsBoundedByItsTimeoutAndByTheConnection) {
  gw.SetSyncHandler([](const gatewaysim::CommandRequestRecord&, const utils::Context& ctx) {
    // Holds the answer for up to 30 seconds unless the context ends first, so neither request
    // below gets a reply in time.
    ctx.WaitFor(30s);
    return gatewaysim::SyncReply{};
  });
  auto start = std::chrono::steady_clock::now();
  auto res = service->SynchronousRequestCommand({}, 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(res);
  EXPECT_EQ(rpc::ToStatus(res.error()).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_FALSE(Reported()) << "a slow answer must not end the connection";
  // The second half needs a connection that is still alive, since it ends it on purpose.
  EXPECT_FALSE(runCtx.Cancelled());

  std::thread canceller([&] {
    // Waits for the second request to be recorded, the first being still in the records, so that
    // the cancel hits a request already under way.
    gw.WaitFor([](const gatewaysim::Records& r) { return r.sync_requests.size() == 2; }, 5s);
    cancelRun();
  });
  start = std::chrono::steady_clock::now();
  // With a timeout of 60 seconds, a return within 3 can only come from the cancelled connection.
  res = service->SynchronousRequestCommand({}, 60s);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(res) << "an answer cut by the end of the connection is not a success";
}

TEST_F(Service, ASynchronousRequestThatCannotBeOpenedEndsTheConnection) {
  gw.Stop();
  // Returns once the channel has left READY. Without it the request might still start on a
  // connection that only looks alive, which is not the case tested here.
  ASSERT_TRUE(conn->Channel()->WaitForStateChange(GRPC_CHANNEL_READY, std::chrono::system_clock::now() + 5s));
  auto res = service->SynchronousRequestCommand({}, 5s);
  ASSERT_FALSE(res);
  EXPECT_EQ(rpc::ToStatus(res.error()).error_code(), grpc::StatusCode::UNAVAILABLE);
  auto reported = Reported();
  ASSERT_TRUE(reported);
  // A failed answer leaves the connection alone, but a request that could not be opened is
  // reported like a failed send.
  EXPECT_EQ(reported->error_code(), grpc::StatusCode::UNAVAILABLE);
}

// Synchronous requests have their own window: one slow request at the limit holds up the next
// request, not the sends.
TEST_F(Service, RequestsBeyondTheirWindowWaitTheirTurn) {
  auto limited = rpc::NewGatewayService({.maxRequests = 1});
  limited->Bind(client);
  // The cancel function serves as a one-time gate: handlers wait on the context until open() is
  // called. As a child of runCtx it also opens when the connection ends.
  auto [gate, open] = utils::Context::WithCancel(runCtx);
  gw.SetSyncHandler([gate](const gatewaysim::CommandRequestRecord&, const utils::Context&) {
    gate.WaitFor(10s);
    return gatewaysim::SyncReply{{Thing(1)}};
  });
  // Counted in the callbacks while this thread polls it, hence atomic.
  std::atomic<int> answered{0};
  for (int i = 0; i < 3; ++i) {
    limited->RequestCommand({}, 10s, [&](const baseagent::Answer& a) {
      EXPECT_TRUE(a) << a.error().Message();
      answered.fetch_add(1);
    });
  }
  ASSERT_TRUE(gw.WaitFor([](const gatewaysim::Records& r) { return r.sync_requests.size() == 1; }, 5s));
  // Three requests with room for one: one sits in its handler and two wait. The gate is still
  // shut, so the number holds still.
  EXPECT_EQ(limited->Queued(), 2u);
  EXPECT_EQ(limited->UpdateThingState(9, "online")->Wait(5s).status(), api::SUCCESS);
  // The gate stays open from here on, so the two queued requests pass their handlers without
  // waiting.
  open();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (answered.load() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(answered.load(), 3);
  EXPECT_EQ(gw.Snapshot().sync_requests.size(), 3u);
  limited->Bind(nullptr);
}

}  // namespace
}  // namespace support
