/*
 * Holds the process-wide registry and counts broker reconnections: subscribed reported twice in a
 * row counts once, and the first connection not at all.
 */
#include "framework/ops/metrics.h"

namespace ops {

constinit Registry registry;

void SetBroker(BrokerState s) noexcept {
  const int was = registry.broker.exchange(static_cast<int>(s), std::memory_order_relaxed);
  if (s == BrokerState::kSubscribed && was != static_cast<int>(BrokerState::kSubscribed) &&
      registry.brokerConnections.fetch_add(1, std::memory_order_relaxed) > 0) {
    Add(Counter::kBrokerReconnects);
  }
}

}  // namespace ops
