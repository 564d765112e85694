#pragma once
// The interface every agent implements and the runner drives. Initialize and Close are called
// once per gateway connection, any number of times per process, on the runner's thread; the
// handlers are called by the command dispatch, one command at a time. A returned error becomes a
// FAILURE acknowledgement carrying its text.

#include <memory>

#include "framework/baseagent/service.h"

namespace baseagent {

class BaseAgent {
 public:
  virtual ~BaseAgent() = default;
  virtual utils::Error Close() = 0;
  virtual utils::Error HandleAction(const gateway::Action& action) = 0;
  virtual utils::Error HandleComState(const gateway::ComState& state) = 0;
  virtual utils::Error HandleConfiguration(const gateway::Config& config) = 0;
  virtual utils::Error HandleDelete(const gateway::Delete& del) = 0;
  virtual utils::Error HandleProperty(const gateway::Property& property) = 0;
  virtual utils::Error HandleThing(const gateway::Thing& thing) = 0;
  virtual utils::Error HandleWrite(const gateway::Write& write) = 0;
  // Must not send through `service` before it returns.
  virtual utils::Error Initialize(const utils::Context& ctx, ServicePtr service) = 0;
};

using BaseAgentPtr = std::shared_ptr<BaseAgent>;

class Runnable {
 public:
  virtual ~Runnable() = default;
  // Blocks until the process is to end.
  virtual void Run(BaseAgentPtr agent, const utils::Context& ctx) = 0;
};

}  // namespace baseagent
