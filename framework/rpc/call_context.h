#pragma once
// The connection metadata and the gRPC call context every stream and call of a connection is
// made under.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/client_context.h>

#include "framework/agentconfig/config.h"
#include "framework/utils/context.h"

namespace rpc {

// Request metadata, in the order it is built. gRPC keeps a call's metadata sorted by key, so
// the entries go out in key order whatever this order is; only the content is exact. Keys are
// lower case (gRPC aborts on others).
using AgentMetadata = std::vector<std::pair<std::string, std::string>>;

// protocol_version "v2.0.0", type, id, token, controller-id, controller-secret; the controller
// entries are sent even when empty.
AgentMetadata BuildMetadata(const agentconfig::Config& cfg);

// A ClientContext that carries the metadata, never waits for the connection to become ready,
// takes the token's deadline, and is cancelled (TryCancel) when the token is. Build it on the
// heap or in the object that owns the call; it must outlive the call.
class CallContext {
 public:
  CallContext(const AgentMetadata& md, const utils::Context& token);
  ~CallContext();
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  grpc::ClientContext* get() { return &context; }
  grpc::ClientContext* operator->() { return &context; }

 private:
  // A cancellation may be running on another thread while this object goes away; the hook lets
  // the destructor wait it out before the ClientContext dies.
  struct Hook;
  grpc::ClientContext context;
  std::shared_ptr<Hook> hook;
  utils::CancelRegistration registration;
};

}  // namespace rpc
