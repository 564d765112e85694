/*
 * Builds the connection metadata and ties a call's context to a token through a mutex-guarded
 * pointer that the cancel callback and destructor share.
 */
#include "framework/rpc/call_context.h"

#include <chrono>
#include <mutex>

namespace rpc {

AgentMetadata BuildMetadata(const agentconfig::Config& cfg) {
  return {
      {"protocol_version", "v2.0.0"},      {"type", cfg.Type},
      {"id", cfg.Id},                      {"token", cfg.Token},
      {"controller-id", cfg.ControllerId}, {"controller-secret", cfg.ControllerSecret},
  };
}

struct CallContext::Hook {
  std::mutex mu;
  grpc::ClientContext* target = nullptr;
};

CallContext::CallContext(const AgentMetadata& md, const utils::Context& token) : hook(std::make_shared<Hook>()) {
  for (const auto& [k, v] : md) context.AddMetadata(k, v);
  context.set_wait_for_ready(false);
  if (auto deadline = token.Deadline()) {
    // Carries the time left over to gRPC's system clock: 5 s left becomes now plus 5 s.
    auto left = *deadline - utils::Clock::now();
    context.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  // Must precede OnCancel: a callback run at once would find null and cancel nothing.
  hook->target = &context;
  // Runs at once when the token is already cancelled: the call then fails as soon as it starts.
  registration = token.OnCancel([h = hook] {
    std::lock_guard lock(h->mu);
    if (h->target) h->target->TryCancel();
  });
}

CallContext::~CallContext() {
  registration.Reset();
  // A callback that locks later finds null and does nothing; its own reference keeps the mutex
  // alive.
  std::lock_guard lock(hook->mu);
  hook->target = nullptr;
}

}  // namespace rpc
