#pragma once
// One gateway connection: the channel, the stub on it, and the count of calls and streams still
// running on it. The channel is destroyed only after every call on it has completed, and never
// on a gRPC callback thread: calls hold no reference to the connection, only the count.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <grpcpp/channel.h>

#include "framework/utils/context.h"
#include "framework/utils/error.h"
#include "gateway/gateway.grpc.pb.h"

namespace rpc {

// Counts the calls in flight on one connection; refuses new ones once closed.
class CallTracker {
 public:
  // False once Close was called: no new call may start on the connection.
  bool Enter();
  void Leave();
  void Close();
  // True when no call is left within `timeout`.
  bool WaitIdle(utils::Duration timeout);
  int64_t InFlight() const;

 private:
  mutable std::mutex mu;
  std::condition_variable idle;
  int64_t count = 0;
  bool closed = false;
};

class Connection {
 public:
  Connection(std::shared_ptr<grpc::Channel> channel, std::unique_ptr<gateway::Gateway::StubInterface> stub,
             std::shared_ptr<grpc::Channel> bulkChannel = nullptr,
             std::unique_ptr<gateway::Gateway::StubInterface> bulkStub = nullptr);
  // Closes the tracker and waits for the calls left (they were cancelled with their connection
  // token) before the stub and then the channel go.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  gateway::Gateway::StubInterface* Stub() const { return stub.get(); }
  // The stub bulk sends use: on a channel of its own when the dial made one, so that their
  // frames and answers never queue before live ones on the same connection.
  gateway::Gateway::StubInterface* BulkStub() const { return bulkStub ? bulkStub.get() : stub.get(); }
  const std::shared_ptr<grpc::Channel>& Channel() const { return channel; }
  const std::shared_ptr<CallTracker>& Calls() const { return calls; }

 private:
  std::shared_ptr<grpc::Channel> channel;  // declared first: destroyed after the stub
  std::unique_ptr<gateway::Gateway::StubInterface> stub;
  std::shared_ptr<grpc::Channel> bulkChannel;  // as above
  std::unique_ptr<gateway::Gateway::StubInterface> bulkStub;
  std::shared_ptr<CallTracker> calls = std::make_shared<CallTracker>();
};

using ConnectionPtr = std::shared_ptr<Connection>;

// TLS to the gateway, as PEM texts.
struct TLSCredentials {
  std::string ca;    // the gateway's certificate must chain to one of these
  std::string cert;  // the client's certificate chain for mutual TLS; empty: none
  std::string key;   // its private key
};

// Reads and checks the gateway's TLS files as the broker's are checked: a CA file with at least
// one certificate, a client key that matches its certificate and has no pass phrase. A file that
// cannot be read is named in the error.
utils::Result<TLSCredentials> LoadTLSCredentials(const std::string& caFile, const std::string& certFile,
                                                 const std::string& keyFile);

struct DialOptions {
  utils::Duration timeout = std::chrono::seconds(30);
  utils::Duration keepaliveTime = std::chrono::seconds(180);
  utils::Duration keepaliveTimeout = std::chrono::seconds(30);
  // Set: the channel uses TLS and checks the gateway's certificate and host name. Unset: plain
  // text, and the token crosses the network in clear.
  std::optional<TLSCredentials> tls;
  // Also make a second channel to the same address for bulk sends; it connects with its first
  // call.
  bool bulkChannel = false;
};

// One connection attempt to `address` (plain text, or TLS with opts.tls). Blocks until the
// connection is ready, at most `timeout` (then it fails with the context's deadline error, also
// for a peer that accepts and never answers); fails at once when the connection is refused or
// unreachable, or its TLS handshake fails, and when `ctx` ends. Each dial makes a fresh
// connection (no subchannel sharing between dials).
utils::Result<ConnectionPtr> Dial(const utils::Context& ctx, const std::string& address, const DialOptions& opts = {});

// Drops the caller's reference to `conn`. Waits up to `grace` for its calls to end; if some are
// still running, the last reference moves to the returned thread, which waits for them, so the
// caller is never held up longer than `grace`. The caller joins that thread later (the calls were
// cancelled with their connection token, so it ends soon), before the poller of those calls goes.
std::jthread Release(ConnectionPtr conn, utils::Duration grace);

}  // namespace rpc
