#pragma once
// The interface every agent implements and the runner drives. Initialize and Close are called
// once per gateway connection, any number of times per process, on the runner's thread; the
// handlers are called by the command dispatch, one command at a time. A returned error becomes a
// FAILURE acknowledgement carrying its text.
//
// Writes and actions wait for the broker, and READY for the broker dial: they answer through a
// Reply instead, so that no thread waits with them; after writes and actions the dispatch goes on
// with the next commands meanwhile (acknowledgements still leave in command order). The handlers
// run on the completion thread of the gateway connection and must not block.

#include <functional>
#include <memory>

#include "framework/baseagent/service.h"

namespace baseagent {

// Called once, from any thread, with the handler's result; it must not block.
using Reply = std::function<void(utils::Error)>;

class BaseAgent {
 public:
  virtual ~BaseAgent() = default;
  virtual utils::Error Close() = 0;
  virtual void HandleAction(const gateway::Action& action, Reply reply) = 0;
  virtual utils::Error HandleComState(const gateway::ComState& state) = 0;
  // What the dispatch calls: the same, answering through `reply`. READY may open the broker
  // connection, which can take long: an agent that dials overrides this to answer once the dial
  // has ended, without holding the dispatch's thread meanwhile.
  virtual void HandleComState(const gateway::ComState& state, Reply reply) { reply(HandleComState(state)); }
  virtual utils::Error HandleConfiguration(const gateway::Config& config) = 0;
  virtual utils::Error HandleDelete(const gateway::Delete& del) = 0;
  virtual utils::Error HandleProperty(const gateway::Property& property) = 0;
  virtual utils::Error HandleThing(const gateway::Thing& thing) = 0;
  virtual void HandleWrite(const gateway::Write& write, Reply reply) = 0;
  // Must not send through `service` before it returns.
  virtual utils::Error Initialize(const utils::Context& ctx, ServicePtr service) = 0;
  // On a termination signal, before the gateway connection is cancelled: an agent that has
  // device messages acknowledged on its behalf stops taking them and waits, at most `limit`,
  // until those it took are answered. On the signal thread; by default nothing.
  virtual void Drain(utils::Duration /*limit*/) {}
};

using BaseAgentPtr = std::shared_ptr<BaseAgent>;

class Runnable {
 public:
  virtual ~Runnable() = default;
  // Blocks until the process is to end.
  virtual void Run(BaseAgentPtr agent, const utils::Context& ctx) = 0;
};

}  // namespace baseagent
