#pragma once
// The metadata every call to the gateway carries, as the agent sends it, and the library setting
// the agent makes at start, for the lean references.

#include <absl/synchronization/mutex.h>
#include <grpcpp/client_context.h>

namespace bench {

inline void AddMetadata(grpc::ClientContext& ctx, const char* id) {
  ctx.AddMetadata("controller-id", "");
  ctx.AddMetadata("controller-secret", "");
  ctx.AddMetadata("id", id);
  ctx.AddMetadata("protocol_version", "v2.0.0");
  ctx.AddMetadata("token", "bench");
  ctx.AddMetadata("type", "bench");
}

// As the agent does at start: the distribution's Abseil checks every mutex for lock-order
// cycles, a good share of each gRPC call's CPU that a lean client would not pay either.
inline void TuneLibraries() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

}  // namespace bench
