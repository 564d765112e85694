#pragma once
// The metadata every call to the gateway carries, as the agent sends it, for the lean references.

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

}  // namespace bench
