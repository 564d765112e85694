#pragma once
// A command stream client on a real loopback connection to the scripted gateway, with a
// recording agent behind it.

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "framework/rpc/call_context.h"
#include "framework/rpc/connection.h"
#include "framework/rpc/grpc_client.h"
#include "tests/framework/rpc/recording_agent.h"
#include "tools/gateway-sim/scripted_gateway.h"

namespace support {

using namespace std::chrono_literals;

inline agentconfig::Config TestConfig() {
  agentconfig::Config cfg;
  cfg.Id = "agent-1";
  cfg.Type = "generic";
  cfg.Token = "secret-token";
  cfg.Gateway = "127.0.0.1:1";
  return cfg;
}

class GatewayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(gw.Start());
    auto c = rpc::Dial(utils::Context::Background(), gw.Address());
    ASSERT_TRUE(c) << c.error().Message();
    conn = *c;
    std::tie(processCtx, cancelProcess) = utils::Context::WithCancel(utils::Context::Background());
    std::tie(runCtx, cancelRun) = utils::Context::WithCancel(processCtx);
    client = rpc::newGrpcClient(rpc::BuildMetadata(TestConfig()), agent, conn, runCtx);
  }

  void TearDown() override {
    if (cancelProcess) cancelProcess();
    if (serving.joinable()) serving.join();
    if (client) {
      EXPECT_TRUE(client->WaitStopped(5s));
    }
    client.reset();
    rpc::Release(std::move(conn), 5s);
    gw.Stop();
  }

  // Opens the stream on a thread of its own and waits for the first ack.
  void Serve() {
    serving = std::thread([this] {
      auto err = client->initialize(runCtx, processCtx, runtimeErrors);
      std::lock_guard lock(mu);
      result = err;
      served = true;
      cv.notify_all();
    });
    ASSERT_TRUE(gw.WaitAcks(1, 5s));
  }

  // The result of initialize once it returned; nullopt when it did not within `timeout`.
  std::optional<utils::Error> Served(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, timeout, [&] { return served; })) return std::nullopt;
    return result;
  }

  // Pushes a command and returns its acknowledgement.
  api::Ack Send(const gateway::AgentCommand& cmd) {
    size_t n = gw.Snapshot().acks.size();
    EXPECT_TRUE(gw.Push(cmd));
    EXPECT_TRUE(gw.WaitAcks(n + 1, 5s));
    auto acks = gw.Snapshot().acks;
    return acks.size() > n ? acks[n].ack : api::Ack();
  }

  gatewaysim::ScriptedGateway gw;
  std::shared_ptr<RecordingAgent> agent = std::make_shared<RecordingAgent>();
  std::shared_ptr<rpc::ErrorQueue> runtimeErrors = std::make_shared<rpc::ErrorQueue>(16);
  rpc::ConnectionPtr conn;
  utils::Context processCtx, runCtx;
  utils::CancelFunc cancelProcess, cancelRun;
  std::shared_ptr<rpc::grpcClient> client;
  std::thread serving;

  std::mutex mu;
  std::condition_variable cv;
  bool served = false;
  utils::Error result;
};

}  // namespace support
