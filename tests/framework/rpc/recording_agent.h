/*
 * Handlers pack their payload into a command and pass it to one recording step, which stores the
 * call, wakes waiting tests and then asks the current answer function for the result. Calls with a
 * reply go one step further: the result is either sent at once or queued until the test releases
 * it. One mutex guards the shared state, but answers and replies run outside it, so they may call
 * back into the agent.
 */
#pragma once
// A BaseAgent that records every call it gets (payloads wrapped in an AgentCommand, kind =
// payload name, or "initialize"/"close") and answers through a replaceable function. Writes and
// actions, which answer through a reply, can be held and answered later.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/baseagent/agent.h"
#include "framework/rpc/grpc_client.h"
#include "gateway/gateway.pb.h"

namespace support {

struct AgentCall {
  std::string kind;
  gateway::AgentCommand command;
  std::thread::id thread;
};

class RecordingAgent final : public baseagent::BaseAgent {
 public:
  // Decides each handler's result; runs on the caller's thread, outside the agent's lock.
  using Answer = std::function<utils::Error(const AgentCall&)>;

  // Applies to calls recorded from now on; a call already in progress has taken its copy of the
  // previous answer.
  void SetAnswer(Answer a) {
    std::lock_guard lock(mu);
    answer = std::move(a);
  }

  utils::Error Close() override { return record("close", {}); }
  void HandleAction(const gateway::Action& a, baseagent::Reply reply) override {
    recordReply("action", Wrap(&gateway::AgentCommand::mutable_action, a), std::move(reply));
  }
  utils::Error HandleComState(const gateway::ComState& s) override {
    return record("communicationStatus", Wrap(&gateway::AgentCommand::mutable_communicationstatus, s));
  }
  utils::Error HandleConfiguration(const gateway::Config& cfg) override {
    return record("config", Wrap(&gateway::AgentCommand::mutable_config, cfg));
  }
  utils::Error HandleDelete(const gateway::Delete& d) override {
    return record("delete", Wrap(&gateway::AgentCommand::mutable_delete_, d));
  }
  utils::Error HandleProperty(const gateway::Property& p) override {
    return record("property", Wrap(&gateway::AgentCommand::mutable_property, p));
  }
  utils::Error HandleThing(const gateway::Thing& t) override {
    return record("thing", Wrap(&gateway::AgentCommand::mutable_thing, t));
  }
  void HandleWrite(const gateway::Write& w, baseagent::Reply reply) override {
    recordReply("write", Wrap(&gateway::AgentCommand::mutable_write, w), std::move(reply));
  }
  utils::Error Initialize(const utils::Context& ctx, baseagent::ServicePtr s) override {
    {
      // Stored before the call is recorded, so an answer or a waiting test that sees "initialize"
      // can already use Service() and Connection().
      std::lock_guard lock(mu);
      service = std::move(s);
      connection = ctx;
    }
    return record("initialize", {});
  }

  // While held, writes and actions are answered only by ReleaseReplies.
  void HoldReplies(bool hold) {
    // Switching this off does not send replies already held; those still need ReleaseReplies.
    std::lock_guard lock(mu);
    holding = hold;
  }
  // Answers the held writes and actions, in the order they came; how many there were.
  size_t ReleaseReplies() {
    std::vector<std::pair<baseagent::Reply, utils::Error>> due;
    {
      std::lock_guard lock(mu);
      // Swapping empties the list under the lock and lets the replies run without it. A second
      // call with nothing new returns 0, and holding stays as it was.
      due.swap(held);
    }
    for (auto& [reply, err] : due) reply(err);
    return due.size();
  }

  std::vector<AgentCall> Calls() const {
    std::lock_guard lock(mu);
    return calls;
  }
  std::vector<std::string> Kinds() const {
    std::vector<std::string> k;
    for (const auto& c : Calls()) k.push_back(c.kind);
    return k;
  }
  size_t Count(const std::string& kind) const {
    size_t n = 0;
    for (const auto& c : Calls()) n += c.kind == kind;
    return n;
  }
  bool WaitFor(const std::function<bool(const std::vector<AgentCall>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock lock(mu);
    // The predicate runs with the mutex held, so it must use the list it is given: calling Calls()
    // or Count() from it would lock the same mutex twice. After a timeout the result is the
    // predicate's last value.
    return cv.wait_for(lock, timeout, [&] { return pred(calls); });
  }
  bool WaitCount(const std::string& kind, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    return WaitFor(
        [&](const std::vector<AgentCall>& cs) {
          size_t k = 0;
          for (const auto& c : cs) k += c.kind == kind;
          return k >= n;
        },
        timeout);
  }
  // Forgets only the recorded calls; held replies, the answer and the service stay.
  void Clear() {
    std::lock_guard lock(mu);
    calls.clear();
  }
  baseagent::ServicePtr Service() const {
    std::lock_guard lock(mu);
    return service;
  }
  utils::Context Connection() const {
    std::lock_guard lock(mu);
    return connection;
  }

 private:
  // The payload in a command, as the stream carried it.
  template <typename Payload>
  static gateway::AgentCommand Wrap(Payload* (gateway::AgentCommand::*field)(), const Payload& p) {
    // The field is named by its mutable accessor, which also marks it as present, so even an empty
    // payload shows which kind of command it was.
    gateway::AgentCommand c;
    *(c.*field)() = p;
    return c;
  }

  utils::Error record(const std::string& kind, gateway::AgentCommand c) {
    AgentCall call{kind, std::move(c), std::this_thread::get_id()};
    Answer a;
    {
      // The call is stored before its answer runs. A test can therefore see a call whose answer is
      // still blocking, which is how it knows that the blocked state is reached.
      std::lock_guard lock(mu);
      calls.push_back(call);
      a = answer;
    }
    cv.notify_all();
    // Without an answer function the call succeeds, as a null error stands for success.
    return a ? a(call) : nullptr;
  }

  void recordReply(const std::string& kind, gateway::AgentCommand c, baseagent::Reply reply) {
    // The result is decided when the call arrives, even if the reply is held. Holding is checked
    // only afterwards, so a hold set while the answer runs still catches this call.
    auto err = record(kind, std::move(c));
    {
      std::lock_guard lock(mu);
      if (holding) {
        held.emplace_back(std::move(reply), std::move(err));
        return;
      }
    }
    reply(std::move(err));
  }

  mutable std::mutex mu;
  bool holding = false;
  std::vector<std::pair<baseagent::Reply, utils::Error>> held;
  mutable std::condition_variable cv;
  std::vector<AgentCall> calls;
  Answer answer;
  baseagent::ServicePtr service;
  utils::Context connection;
};

}  // namespace support
