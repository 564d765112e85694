/*
 * Drives the scripted gateway through a gRPC client stub and checks both sides: what the client
 * receives and what the gateway recorded. The fixture gives each test a freshly started gateway
 * and a channel to it. A test scripts a greeting, reply or handler, makes its calls and then
 * compares a snapshot of the records. Where a call is still running, the test first waits for the
 * record it needs, since the client can be ahead of the gateway. Calls that must be held open run
 * on a second thread, and their status is read after the join.
 */
#include "tools/gateway-sim/scripted_gateway.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "framework/builders/builders.h"
#include "framework/protoutils/protoutils.h"

namespace {

using namespace std::chrono_literals;
using gatewaysim::Records;
using gatewaysim::ScriptedGateway;

// Bounds the calls' deadlines and the waits on records alike, so a gateway that hangs fails the
// test instead of blocking it.
constexpr auto kWait = 10s;

class ScriptedGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start returns an error or nothing, so false means it is listening; only then is Address()
    // used.
    ASSERT_FALSE(gw_.Start());
    channel_ = grpc::CreateChannel(gw_.Address(), grpc::InsecureChannelCredentials());
    stub_ = gateway::Gateway::NewStub(channel_);
  }

  // A gRPC client context serves a single call, so each call takes a new one and keeps it alive
  // until the call ends.
  std::unique_ptr<grpc::ClientContext> Ctx(const std::string& id = "agent-1") {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->AddMetadata("protocol_version", "v2.0.0");
    ctx->AddMetadata("id", id);
    ctx->set_deadline(std::chrono::system_clock::now() + kWait);
    return ctx;
  }

  // Runs a synchronous request to its end.
  std::vector<gateway::AgentCommand> Sync(const gateway::CommandRequest& req, grpc::Status* status) {
    // Messages are read until the stream ends, and Finish then tells how it ended. A caller on
    // another thread must be joined before `status` is read.
    auto ctx = Ctx();
    auto reader = stub_->SendSyncCommandRequest(ctx.get(), req);
    std::vector<gateway::AgentCommand> out;
    gateway::AgentCommand cmd;
    while (reader->Read(&cmd)) out.push_back(cmd);
    *status = reader->Finish();
    return out;
  }

  // Declared first, so the stub and the channel are gone before the gateway is destroyed.
  ScriptedGateway gw_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<gateway::Gateway::Stub> stub_;
};

TEST_F(ScriptedGatewayTest, CommandStreamCarriesPushesAcksAndChosenEnd) {
  gw_.SetGreeting({gatewaysim::ComStateCommand(gateway::ComState::INITIALIZE)});
  auto ctx = Ctx();
  auto stream = stub_->ReceiveCommand(ctx.get());
  // Sent before any command arrives, so it becomes acks[0] and the answer to the push acks[1].
  api::Ack ack;
  ack.set_status(api::SUCCESS);
  ASSERT_TRUE(stream->Write(ack));

  gateway::AgentCommand cmd;
  ASSERT_TRUE(stream->Read(&cmd));
  EXPECT_EQ(cmd.communicationstatus().status(), gateway::ComState::INITIALIZE);

  // The greeting has been read, so a stream is open to take the push.
  ASSERT_TRUE(gw_.Push(gatewaysim::WriteCommand(7, "level", protoutils::ToValue(3))));
  ASSERT_TRUE(stream->Read(&cmd));
  EXPECT_EQ(cmd.write().id().thingid(), 7u);
  EXPECT_EQ(cmd.write().value().number_value(), 3);

  ack.set_status(api::FAILURE);
  ack.set_msg("no such device");
  ASSERT_TRUE(stream->Write(ack));
  // Write returns before the gateway has read the ack, so a snapshot taken without this wait could
  // miss the second one.
  ASSERT_TRUE(gw_.WaitAcks(2, kWait));

  auto rec = gw_.Snapshot();
  EXPECT_EQ(rec.stream_openings, 1);
  EXPECT_EQ(rec.open_streams, 1);
  ASSERT_EQ(rec.acks.size(), 2u);
  EXPECT_EQ(rec.acks[0].ack.status(), api::SUCCESS);
  EXPECT_EQ(rec.acks[1].ack.msg(), "no such device");
  // Streams are numbered from 1, not 0.
  EXPECT_EQ(rec.acks[1].stream, 1);
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].method, gatewaysim::Method::kReceiveCommand);
  EXPECT_EQ(gatewaysim::MetadataValue(rec.calls[0].metadata, "id"), "agent-1");
  EXPECT_EQ(gatewaysim::MetadataValue(rec.calls[0].metadata, "protocol_version"), "v2.0.0");
  // gRPC adds this entry by itself; the records are expected to leave it out.
  for (const auto& [k, v] : rec.calls[0].metadata) EXPECT_NE(k, "user-agent");

  // The status given here must reach the client unchanged, code and message.
  ASSERT_TRUE(gw_.EndStream(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown agent")));
  EXPECT_FALSE(stream->Read(&cmd));
  auto status = stream->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "unknown agent");
  // The client may learn of the end before the gateway has updated its count.
  EXPECT_TRUE(gw_.WaitFor([](const Records& r) { return r.open_streams == 0; }, kWait));
  EXPECT_FALSE(gw_.Push(cmd)) << "no stream is open";
}

TEST_F(ScriptedGatewayTest, StopEndsOpenStreamAndHeldCallsPromptly) {
  auto ctx = Ctx();
  auto stream = stub_->ReceiveCommand(ctx.get());
  // Without this wait, Stop could run before the gateway has seen the stream at all.
  ASSERT_TRUE(gw_.WaitStreamOpen(kWait));

  gatewaysim::UnaryReply delayed;
  // Longer than the call's 10 s deadline and the 5 s limit below, so an UNAVAILABLE in time can
  // only come from Stop.
  delayed.delay = 60s;
  gw_.SetUnaryReply(delayed);
  grpc::Status unary_status;
  // Joined on leaving the scope even when an assertion returns early, while `unary_status`,
  // declared before it, still exists.
  std::jthread caller([&] {
    api::Ack ack;
    auto uctx = Ctx();
    unary_status = stub_->SendValueUpdate(uctx.get(), gateway::Update(), &ack);
  });
  // The update is recorded while its reply is still being delayed, which shows that the call is
  // held in the gateway.
  ASSERT_TRUE(gw_.WaitFor([](const Records& r) { return r.value_updates.size() == 1; }, kWait));

  auto start = std::chrono::steady_clock::now();
  gw_.Stop();
  gateway::AgentCommand cmd;
  EXPECT_FALSE(stream->Read(&cmd));
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  caller.join();
  EXPECT_EQ(unary_status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// With no handler set, the gateway answers a create from the request's own payload.
TEST_F(ScriptedGatewayTest, DefaultAnswersCreateThingThenProperty) {
  auto payload = builders::StructBuilder()
                     .AddKeyValue("@type", "mqtt.generic")
                     .AddKeyValue("title", "Lamp")
                     .AddKeyValue("configuration", builders::StructBuilder()
                                                       .AddKeyValue("identifier", "imei-1")
                                                       .AddKeyValue("format", "json")
                                                       .Get())
                     .Take();
  auto create = builders::SingleCommandBuilder()
                    .CreateCommand(0, "", gateway::CommandRequest::CREATE_THING, payload)
                    .Get();
  grpc::Status status;
  auto reply = Sync(*create, &status);
  ASSERT_TRUE(status.ok()) << status.error_message();
  // One create gives two messages: the thing, then its configuration taken from the nested struct.
  ASSERT_EQ(reply.size(), 2u);
  ASSERT_TRUE(reply[0].has_thing());
  // The command was built with 0; the gateway assigns 1, which the property request below then
  // uses.
  EXPECT_EQ(reply[0].thing().id().thingid(), 1u);
  EXPECT_EQ(reply[0].thing().attributes().fields().at("title").string_value(), "Lamp");
  ASSERT_TRUE(reply[1].has_config());
  EXPECT_EQ(reply[1].config().id().thingid(), 1u);
  EXPECT_EQ(reply[1].config().value().fields().at("identifier").string_value(), "imei-1");
  EXPECT_EQ(reply[1].config().value().fields().at("format").string_value(), "json");

  auto prop = builders::SingleCommandBuilder()
                  .CreateCommand(1, "temp", gateway::CommandRequest::CREATE_PROPERTY,
                                 builders::StructBuilder().AddKeyValue("name", "temp").AddKeyValue("type", "float64").Get())
                  .Get();
  reply = Sync(*prop, &status);
  ASSERT_TRUE(status.ok());
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0].property().id().name(), "temp");
  // The type goes out as the text "float64" and comes back as the number 12.
  EXPECT_EQ(reply[0].property().type(), 12);

  // Both calls have run to their end, so their records are complete without a wait.
  auto rec = gw_.Snapshot();
  ASSERT_EQ(rec.sync_requests.size(), 2u);
  EXPECT_TRUE(rec.sync_requests[0].decoded);
  EXPECT_EQ(rec.sync_requests[0].payload.fields().at("title").string_value(), "Lamp");
  EXPECT_EQ(gatewaysim::MetadataValue(rec.sync_requests[0].metadata, "id"), "agent-1");
}

TEST_F(ScriptedGatewayTest, CustomHandlerAnswersAndIsCancelledByStop) {
  // Updates are refused at once and other requests block, so one handler serves both halves of the
  // test.
  gw_.SetSyncHandler([](const gatewaysim::CommandRequestRecord& req, const utils::Context& ctx) {
    if (req.request.type() == gateway::CommandRequest::UPDATE_THING)
      return gatewaysim::SyncReply{{gatewaysim::ComStateCommand(gateway::ComState::ERROR, "busy")},
                                   grpc::Status(grpc::StatusCode::INTERNAL, "refused")};
    ctx.Wait();  // never answers by itself
    return gatewaysim::SyncReply{};
  });
  gateway::CommandRequest update;
  update.set_type(gateway::CommandRequest::UPDATE_THING);
  grpc::Status status;
  auto reply = Sync(update, &status);
  // A failed call still delivers the messages sent before its status.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0].communicationstatus().msg(), "busy");

  // A handler blocked on its context ends when the gateway stops, and so does the call.
  gateway::CommandRequest create;
  create.set_type(gateway::CommandRequest::CREATE_THING);
  // Reuses `status`, which the thread writes, so it is not looked at again before the join.
  std::jthread caller([&] { Sync(create, &status); });
  // The refused update was the first record; the second shows that the create has reached the
  // gateway.
  ASSERT_TRUE(gw_.WaitFor([](const Records& r) { return r.sync_requests.size() == 2; }, kWait));
  auto start = std::chrono::steady_clock::now();
  gw_.Stop();
  caller.join();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(ScriptedGatewayTest, UnaryCallsRecordDecodedBytesAndFollowTheScriptedReply) {
  api::ID id;
  id.set_thingid(3);
  id.set_name("temp");
  const auto value = protoutils::ToValue(21.5);
  auto update = builders::UpdateBuilder().AddTimedDelta(id, 1234, gateway::Delta::READ, &value).Get();
  api::Ack ack;
  auto ctx = Ctx();
  ASSERT_TRUE(stub_->SendValueUpdate(ctx.get(), update, &ack).ok());
  // With no reply scripted, a unary call succeeds.
  EXPECT_EQ(ack.status(), api::SUCCESS);

  auto action = protoutils::ActionResponse(3, "a-1", "reboot", api::SUCCESS, protoutils::ToValue("done"));
  ctx = Ctx();
  ASSERT_TRUE(stub_->SendActionResponse(ctx.get(), action, &ack).ok());

  auto rec = gw_.Snapshot();
  ASSERT_EQ(rec.value_updates.size(), 1u);
  // Checked before values[0] is used, and a missing entry fails here.
  ASSERT_TRUE(rec.value_updates[0].decoded.at(0));
  EXPECT_EQ(rec.value_updates[0].values[0].timestamp(), 1234);
  EXPECT_EQ(rec.value_updates[0].values[0].value().number_value(), 21.5);
  ASSERT_EQ(rec.action_responses.size(), 1u);
  EXPECT_EQ(rec.action_responses[0].executed.action_id(), "a-1");
  EXPECT_EQ(rec.action_responses[0].executed.output().string_value(), "done");

  // A call the gateway never answers ends at the client's deadline.
  gatewaysim::UnaryReply never;
  never.never = true;
  // Set for this one method only, leaving the others as they were.
  gw_.SetUnaryReply(gatewaysim::Method::kSendEventTrigger, never);
  ctx = Ctx();
  // Replaces the 10 s deadline of Ctx(), which the call would otherwise wait out in full.
  ctx->set_deadline(std::chrono::system_clock::now() + 200ms);
  EXPECT_EQ(stub_->SendEventTrigger(ctx.get(), gateway::Trigger(), &ack).error_code(),
            grpc::StatusCode::DEADLINE_EXCEEDED);

  gatewaysim::UnaryReply refuse;
  refuse.status = grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "bad token");
  // Set without a method, it applies to a call that has no reply of its own.
  gw_.SetUnaryReply(refuse);
  ctx = Ctx();
  EXPECT_EQ(stub_->SendAsyncCommandRequest(ctx.get(), gateway::CommandRequest(), &ack).error_code(),
            grpc::StatusCode::FAILED_PRECONDITION);
}

}  // namespace
