#include "framework/rpc/connection.h"

#include <algorithm>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "framework/utils/files.h"
#include "framework/utils/security.h"

namespace rpc {

bool CallTracker::Enter() {
  std::lock_guard lock(mu);
  if (closed) return false;
  ++count;
  return true;
}

void CallTracker::Leave() {
  bool wake;
  {
    std::lock_guard lock(mu);
    wake = --count == 0 && closed;
  }
  if (wake) idle.notify_all();
}

void CallTracker::Close() {
  std::lock_guard lock(mu);
  closed = true;
}

bool CallTracker::WaitIdle(utils::Duration timeout) {
  std::unique_lock lock(mu);
  return idle.wait_for(lock, timeout, [&] { return count == 0; });
}

int64_t CallTracker::InFlight() const {
  std::lock_guard lock(mu);
  return count;
}

Connection::Connection(std::shared_ptr<grpc::Channel> ch, std::unique_ptr<gateway::Gateway::StubInterface> s,
                       std::shared_ptr<grpc::Channel> bulkCh,
                       std::unique_ptr<gateway::Gateway::StubInterface> bulkS)
    : channel(std::move(ch)), stub(std::move(s)), bulkChannel(std::move(bulkCh)), bulkStub(std::move(bulkS)) {}

Connection::~Connection() {
  calls->Close();
  // Every call was cancelled with its connection token before the last reference went, so
  // the library completes them promptly.
  while (!calls->WaitIdle(std::chrono::seconds(1))) {
  }
  bulkStub.reset();
  bulkChannel.reset();
  stub.reset();
  channel.reset();
}

utils::Result<ConnectionPtr> Dial(const utils::Context& ctx, const std::string& address, const DialOptions& opts) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(duration_cast<milliseconds>(opts.keepaliveTime).count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS,
              static_cast<int>(duration_cast<milliseconds>(opts.keepaliveTimeout).count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // 0 = unlimited: idle streams keep being probed.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // gRPC gives up a connection attempt after its minimum connect timeout (20 s by default),
  // which would end a dial to a peer that accepts and never answers early, as a plain
  // failure. Raised past the dial's limit, the limit ends the dial, with its own error.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS,
              static_cast<int>(duration_cast<milliseconds>(opts.timeout + std::chrono::seconds(1)).count()));
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (opts.tls) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = opts.tls->ca;
    ssl.pem_cert_chain = opts.tls->cert;
    ssl.pem_private_key = opts.tls->key;
    creds = grpc::SslCredentials(ssl);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  auto channel = grpc::CreateCustomChannel(address, creds, args);

  // The library's own "wait until connected" waits out the whole limit on a refused port, so
  // the state machine is driven here and a transient failure ends the attempt.
  auto [dialCtx, cancel] = utils::Context::WithTimeout(ctx, opts.timeout);
  utils::Error err;
  auto state = channel->GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      // A refused handshake (unknown CA, wrong host name) ends here as well; gRPC keeps the reason.
      err = utils::Errorf("{}connection to {} failed", opts.tls ? "TLS " : "", address);
      break;
    }
    if (auto e = dialCtx.Err()) {
      err = e;
      break;
    }
    // Short slices so that a cancelled token ends the wait promptly.
    channel->WaitForStateChange(state, std::chrono::system_clock::now() + std::chrono::milliseconds(50));
    state = channel->GetState(true);
  }
  cancel();
  if (err) return utils::Fail(err);
  auto stub = gateway::Gateway::NewStub(channel);
  std::shared_ptr<grpc::Channel> bulk;
  std::unique_ptr<gateway::Gateway::StubInterface> bulkStub;
  if (opts.bulkChannel) {
    // Its own subchannel (the pool is local to each channel): a second TCP connection.
    bulk = grpc::CreateCustomChannel(address, creds, args);
    bulkStub = gateway::Gateway::NewStub(bulk);
  }
  return std::make_shared<Connection>(std::move(channel), std::move(stub), std::move(bulk), std::move(bulkStub));
}

utils::Result<TLSCredentials> LoadTLSCredentials(const std::string& caFile, const std::string& certFile,
                                                 const std::string& keyFile) {
  // The checks the broker's files get; gRPC itself would only fail every handshake.
  if (auto checked = utils::LoadTLSFiles(caFile, certFile, keyFile); !checked) return utils::Fail(checked.error());
  TLSCredentials c;
  for (auto [path, field] : {std::pair{&caFile, &c.ca}, std::pair{&certFile, &c.cert}, std::pair{&keyFile, &c.key}}) {
    if (path->empty()) continue;
    auto text = utils::ReadFile(*path);
    if (!text) return utils::Fail(text.error());
    *field = std::move(*text);
  }
  return c;
}

std::jthread Release(ConnectionPtr conn, utils::Duration grace) {
  if (!conn) return {};
  conn->Calls()->Close();
  if (conn->Calls()->WaitIdle(grace)) {
    conn.reset();
    return {};
  }
  return std::jthread([c = std::move(conn)]() mutable { c.reset(); });
}

}  // namespace rpc
