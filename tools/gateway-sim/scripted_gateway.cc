#include "tools/gateway-sim/scripted_gateway.h"

#include "framework/utils/files.h"

#include <algorithm>
#include <deque>

#include <grpc/grpc.h>

#include "framework/kinds/type.h"

namespace gatewaysim {
namespace {

using Clock = std::chrono::steady_clock;

// Copies keys and values, since gRPC's string references point into memory of the call and the
// records outlive it. A key sent twice yields two entries.
Metadata ReadMetadata(const grpc::CallbackServerContext* ctx) {
  Metadata md;
  for (const auto& [k, v] : ctx->client_metadata()) {
    std::string key(k.data(), k.size());
    // Leaves out what the gRPC library adds by itself, so records show the metadata the agent
    // chose to send.
    if (key == "user-agent" || key.starts_with("grpc-")) continue;
    md.emplace_back(std::move(key), std::string(v.data(), v.size()));
  }
  return md;
}

// One status for each call that ends because of Stop, whatever its kind.
grpc::Status Stopped() { return {grpc::StatusCode::UNAVAILABLE, "gateway stopped"}; }

// Gives a pointer into the Struct, or null when the key is absent. The pointer is good only while
// the Struct lives and is not changed.
const google::protobuf::Value* FieldOf(const google::protobuf::Struct& s, const std::string& key) {
  auto it = s.fields().find(key);
  return it == s.fields().end() ? nullptr : &it->second;
}

}  // namespace

// The first entry wins when a key occurs more than once, and a missing key is distinct from an
// empty value. Keys are compared exactly; gRPC metadata keys are lower case.
std::optional<std::string> MetadataValue(const Metadata& md, std::string_view key) {
  for (const auto& [k, v] : md)
    if (k == key) return v;
  return std::nullopt;
}

std::string_view MethodName(Method m) {
  switch (m) {
    case Method::kReceiveCommand:
      return "ReceiveCommand";
    case Method::kSendValueUpdate:
      return "SendValueUpdate";
    case Method::kSendActionResponse:
      return "SendActionResponse";
    case Method::kSendEventTrigger:
      return "SendEventTrigger";
    case Method::kSendSyncCommandRequest:
      return "SendSyncCommandRequest";
    case Method::kSendAsyncCommandRequest:
      return "SendAsyncCommandRequest";
  }
  // Reached only by a value outside the enum. The switch has no default, so compilers can warn
  // when a new method lacks a case.
  return "?";
}

gateway::AgentCommand ComStateCommand(gateway::ComState::ComStatus status, const std::string& msg) {
  gateway::AgentCommand c;
  c.mutable_communicationstatus()->set_status(status);
  c.mutable_communicationstatus()->set_msg(msg);
  return c;
}

gateway::AgentCommand WriteCommand(uint64_t thing_id, const std::string& property,
                                   const google::protobuf::Value& value) {
  gateway::AgentCommand c;
  c.mutable_write()->mutable_id()->set_thingid(thing_id);
  c.mutable_write()->mutable_id()->set_name(property);
  *c.mutable_write()->mutable_value() = value;
  return c;
}

gateway::AgentCommand ConfigCommand(uint64_t thing_id, const google::protobuf::Struct& value) {
  gateway::AgentCommand c;
  c.mutable_config()->mutable_id()->set_thingid(thing_id);
  *c.mutable_config()->mutable_value() = value;
  return c;
}

gateway::AgentCommand ThingCommand(uint64_t thing_id) {
  gateway::AgentCommand c;
  c.mutable_thing()->mutable_id()->set_thingid(thing_id);
  return c;
}

gateway::AgentCommand PropertyCommand(uint64_t thing_id, const std::string& name) {
  gateway::AgentCommand c;
  c.mutable_property()->mutable_id()->set_thingid(thing_id);
  c.mutable_property()->mutable_id()->set_name(name);
  c.mutable_property()->set_type(kinds::DataType::kFloat64);
  return c;
}

gateway::AgentCommand ActionCommand(uint64_t thing_id, const std::string& action, const std::string& action_id,
                                    const google::protobuf::Value& input, int64_t timestamp) {
  gateway::AgentCommand c;
  c.mutable_action()->mutable_id()->set_thingid(thing_id);
  c.mutable_action()->mutable_id()->set_name(action);
  auto* req = c.mutable_action()->mutable_request();
  req->set_action_id(action_id);
  req->set_timestamp(timestamp);
  *req->mutable_input() = input;
  return c;
}

gateway::AgentCommand DeleteCommand(uint64_t thing_id, const std::string& name) {
  gateway::AgentCommand c;
  // Protobuf appends the underscore because delete is a C++ keyword.
  c.mutable_delete_()->mutable_id()->set_thingid(thing_id);
  c.mutable_delete_()->mutable_id()->set_name(name);
  return c;
}

// The command stream. gRPC operations are never started while stream_mu_ is held: the library
// may run a reaction inline on the calling thread.
class ScriptedGateway::CommandStream : public grpc::ServerBidiReactor<api::Ack, gateway::AgentCommand>,
                                       public std::enable_shared_from_this<CommandStream> {
 public:
  // The greeting becomes the start of the queue, so commands pushed later line up behind it.
  CommandStream(ScriptedGateway* gw, int number, std::vector<gateway::AgentCommand> greeting)
      : gw_(gw), number_(number), queue_(greeting.begin(), greeting.end()) {}

  // Called once, after the stream is in the gateway's list. Until then Push only queues, because
  // started_ is false. With a greeting of two commands, this writes the first, OnWriteDone writes
  // the second, and the next OnWriteDone finds the queue empty.
  void Begin() {
    StartRead(&ack_);
    bool write = false;
    {
      std::lock_guard l(mu_);
      started_ = true;
      write = TakeNextLocked();
    }
    if (write) StartWrite(&current_);
  }

  // True means queued, not delivered. gRPC allows one write at a time, so a command that arrives
  // during a write waits for OnWriteDone to pick it up.
  bool Push(const gateway::AgentCommand& cmd) {
    bool write = false;
    {
      std::lock_guard l(mu_);
      // Once an end has been asked for the queue takes no more, otherwise steady pushing could put
      // off the end without limit.
      if (finish_status_) return false;
      queue_.push_back(cmd);
      write = started_ && !in_flight_ && TakeNextLocked();
    }
    if (write) StartWrite(&current_);
    return true;
  }

  // Ends the stream once queued commands are written; false when an end was already asked for.
  bool RequestFinish(const grpc::Status& status) {
    std::optional<grpc::Status> finish;
    {
      std::lock_guard l(mu_);
      if (finish_status_) return false;
      finish_status_ = status;
      // With a write in flight or commands still queued, the status is just kept, and OnWriteDone
      // finishes the stream after the last one. When idle there is no such callback to come, so
      // the end has to start here.
      if (!in_flight_ && queue_.empty()) finish = TakeFinishLocked();
    }
    if (finish) Finish(*finish);
    return true;
  }

  // Lets NewestStream pass over a stream that still has an open call but accepts no more commands.
  bool Ending() const {
    std::lock_guard l(mu_);
    return finish_status_.has_value();
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // The agent closed its side (or the call is gone): nothing more will be acknowledged.
      RequestFinish(grpc::Status::OK);
      return;
    }
    // Must come before the next StartRead, which reuses ack_ for the following message.
    gw_->Record(AckRecord{number_, ack_}, &Records::acks);
    {
      std::lock_guard l(mu_);
      // Ends the read chain once Finish has been taken.
      if (finish_called_) return;
    }
    StartRead(&ack_);
  }

  void OnWriteDone(bool ok) override {
    bool write = false;
    std::optional<grpc::Status> finish;
    {
      std::lock_guard l(mu_);
      // Cleared first, because TakeNextLocked refuses to start a write while this is set.
      in_flight_ = false;
      if (!ok) {
        // After a failed write no later one can succeed, so the rest is dropped. That empties the
        // queue and lets the finish go ahead below. A status requested earlier is kept; otherwise
        // the stream ends as cancelled.
        queue_.clear();
        if (!finish_status_) finish_status_ = grpc::Status::CANCELLED;
      }
      // The next command has priority over the end. Only when there is nothing left to write is
      // the finish taken, which is how a requested end waits for the queue.
      write = TakeNextLocked();
      if (!write && finish_status_) finish = TakeFinishLocked();
    }
    if (write) StartWrite(&current_);
    if (finish) Finish(*finish);
  }

  // If a write is in flight, its OnWriteDone does the finishing; if the stream is idle,
  // RequestFinish does it at once.
  void OnCancel() override { RequestFinish(grpc::Status::CANCELLED); }

  // The last callback gRPC makes for this object. Forget drops the list's reference, so members
  // must not be used after it.
  void OnDone() override { gw_->Forget(&ScriptedGateway::streams_, this); }

 private:
  // Claims the front command for writing; the caller holds mu_ and calls StartWrite after
  // releasing it. Setting in_flight_ under the lock keeps two threads from both starting a write.
  bool TakeNextLocked() {
    if (in_flight_ || queue_.empty() || finish_called_) return false;
    current_ = std::move(queue_.front());
    queue_.pop_front();
    in_flight_ = true;
    return true;
  }
  // Hands out the status once, with mu_ held by the caller. Several paths can reach the end
  // together, and gRPC accepts a single Finish per call.
  std::optional<grpc::Status> TakeFinishLocked() {
    if (finish_called_) return std::nullopt;
    finish_called_ = true;
    return finish_status_;
  }

  ScriptedGateway* gw_;
  const int number_;
  api::Ack ack_;  // only the read chain touches it
  // Guards the queue and the flags. The gateway's mu_ may be held when this is taken, as in
  // NewestStream, so it must not be held while calling back into the gateway; the reverse order
  // could deadlock.
  mutable std::mutex mu_;
  std::deque<gateway::AgentCommand> queue_;
  // StartWrite gets a pointer to it, so it must stay unchanged until OnWriteDone.
  gateway::AgentCommand current_;  // the write in flight
  // Keeps a Push that arrives between registration and Begin from starting a write early.
  bool started_ = false;
  bool in_flight_ = false;
  bool finish_called_ = false;
  // Set means an end was requested; finish_called_ tells whether it has been carried out.
  std::optional<grpc::Status> finish_status_;
};

// A call with a single answer. The configured reply, a timer, a cancellation and Stop may all try
// to complete it, from different threads.
class ScriptedGateway::UnaryCall : public grpc::ServerUnaryReactor,
                                   public std::enable_shared_from_this<UnaryCall> {
 public:
  UnaryCall(ScriptedGateway* gw, api::Ack* response) : gw_(gw), response_(response) {}

  // The first completion wins.
  void Complete(const grpc::Status& status, const api::Ack& ack) {
    {
      std::lock_guard l(mu_);
      // Latecomers leave here without touching response_. A delayed reply may fire after the call
      // is over, when gRPC's response memory is no longer valid.
      if (done_) return;
      done_ = true;
    }
    // Filled before Finish, which sends it. With an error status gRPC sends no response message,
    // so it is left alone.
    if (status.ok()) *response_ = ack;
    Finish(status);
  }

  // A cancelled call still needs its Finish before gRPC reports OnDone. This is also what ends a
  // call whose reply is set to never come.
  void OnCancel() override { Complete(grpc::Status::CANCELLED, {}); }
  void OnDone() override { gw_->Forget(&ScriptedGateway::unary_calls_, this); }

 private:
  ScriptedGateway* gw_;
  api::Ack* response_;
  std::mutex mu_;
  bool done_ = false;
};

// A call answered by a list of commands and a status. It goes from waiting for the reply, to
// writing, to finished; the phase decides who may call Finish.
class ScriptedGateway::SyncCall : public grpc::ServerWriteReactor<gateway::AgentCommand>,
                                  public std::enable_shared_from_this<SyncCall> {
 public:
  SyncCall(ScriptedGateway* gw, const utils::Context& parent) : gw_(gw) {
    // A child of the gateway's root context: a handler sees it end when its own call is cancelled
    // and also when the gateway stops.
    std::tie(ctx_, cancel_) = utils::Context::WithCancel(parent);
  }
  ~SyncCall() override { cancel_(); }

  const utils::Context& Ctx() const { return ctx_; }

  // Writes the reply; a reply after the call ended is dropped.
  void Deliver(SyncReply reply) {
    {
      std::lock_guard l(mu_);
      // Accepts one reply, and only while the call still waits. If OnCancel has already finished
      // the call, the reply of a late handler ends here.
      if (phase_ != Phase::kWaiting) return;
      phase_ = Phase::kWriting;
      // A context that has ended overrides what the handler returned: no commands are sent, and
      // the status tells a stopping gateway from a cancelled call.
      if (ctx_.Cancelled()) reply = SyncReply{{}, gw_->Stopping() ? Stopped() : grpc::Status::CANCELLED};
      // Kept in the object because gRPC writes straight from these commands after Deliver has
      // returned.
      reply_ = std::move(reply);
    }
    Next();
  }

  void OnWriteDone(bool ok) override {
    // Next then skips the remaining commands and finishes as cancelled.
    if (!ok) failed_ = true;
    Next();
  }

  void OnCancel() override {
    // Done before the phase is looked at, so a running handler is told to stop whether or not this
    // method finishes the call.
    cancel_();
    bool finish = false;
    {
      std::lock_guard l(mu_);
      // A handler still running may never return in time: end the call now, drop its reply.
      if (phase_ == Phase::kWaiting) {
        phase_ = Phase::kFinished;
        finish = true;
      }
    }
    // In the writing phase Finish is left to the write chain, which reaches it through
    // OnWriteDone. Calling it here as well would finish the call twice.
    if (finish) Finish(grpc::Status::CANCELLED);
  }

  void OnDone() override { gw_->Forget(&ScriptedGateway::sync_calls_, this); }

 private:
  enum class Phase { kWaiting, kWriting, kFinished };

  // Only the write chain runs this, one step at a time.
  void Next() {
    // Sends commands in order. With two, Deliver starts the first, OnWriteDone the second, and the
    // third pass finishes; with none, the first pass finishes at once.
    if (!failed_ && next_ < reply_.commands.size()) {
      // The vector is not changed after Deliver, so the pointer holds until the write is done.
      StartWrite(&reply_.commands[next_++]);
      return;
    }
    {
      std::lock_guard l(mu_);
      phase_ = Phase::kFinished;
    }
    Finish(failed_ ? grpc::Status::CANCELLED : reply_.status);
  }

  ScriptedGateway* gw_;
  utils::Context ctx_;
  utils::CancelFunc cancel_;
  // Guards phase_. The reply, next_ and failed_ belong to the write chain, whose steps follow one
  // another.
  std::mutex mu_;
  Phase phase_ = Phase::kWaiting;
  SyncReply reply_;
  size_t next_ = 0;
  bool failed_ = false;
};

class ScriptedGateway::Service final : public gateway::Gateway::CallbackService {
 public:
  explicit Service(ScriptedGateway* gw) : gw_(gw) {}

  grpc::ServerBidiReactor<api::Ack, gateway::AgentCommand>* ReceiveCommand(
      grpc::CallbackServerContext* ctx) override {
    // The reactor returned to gRPC stays owned by the gateway's list, so Service has nothing to
    // release.
    return gw_->OpenStream(ReadMetadata(ctx));
  }

  grpc::ServerUnaryReactor* SendValueUpdate(grpc::CallbackServerContext* ctx, const gateway::Update* req,
                                            api::Ack* resp) override {
    ValueUpdateRecord rec;
    rec.update = *req;
    rec.peer = ctx->peer();
    for (const auto& d : req->deltas()) {
      api::ValueUpdated vu;
      rec.decoded.push_back(vu.ParseFromString(d.value()));
      rec.values.push_back(std::move(vu));
    }
    return Unary(ctx, Method::kSendValueUpdate, std::move(rec), &Records::value_updates, resp);
  }

  grpc::ServerUnaryReactor* SendActionResponse(grpc::CallbackServerContext* ctx, const gateway::ActionResponse* req,
                                               api::Ack* resp) override {
    ActionResponseRecord rec;
    rec.response = *req;
    // A failed decode does not reject the call. The record keeps the raw request with decoded set
    // to false, and the agent gets the configured answer.
    rec.decoded = rec.executed.ParseFromString(req->actionexecuted());
    return Unary(ctx, Method::kSendActionResponse, std::move(rec), &Records::action_responses, resp);
  }

  grpc::ServerUnaryReactor* SendEventTrigger(grpc::CallbackServerContext* ctx, const gateway::Trigger* req,
                                             api::Ack* resp) override {
    TriggerRecord rec;
    rec.trigger = *req;
    rec.peer = ctx->peer();
    rec.decoded = rec.value.ParseFromString(req->value());
    return Unary(ctx, Method::kSendEventTrigger, std::move(rec), &Records::triggers, resp);
  }

  grpc::ServerUnaryReactor* SendAsyncCommandRequest(grpc::CallbackServerContext* ctx,
                                                    const gateway::CommandRequest* req, api::Ack* resp) override {
    return Unary(ctx, Method::kSendAsyncCommandRequest, CommandRecord(*req, false), &Records::async_requests, resp);
  }

  grpc::ServerWriteReactor<gateway::AgentCommand>* SendSyncCommandRequest(
      grpc::CallbackServerContext* ctx, const gateway::CommandRequest* req) override {
    auto rec = CommandRecord(*req, true);
    // Taken here because OpenSync gets the record but not the server context.
    rec.metadata = ReadMetadata(ctx);
    return gw_->OpenSync(std::move(rec));
  }

 private:
  // Shared by the sync and async requests, whose payload is a serialized Struct. The flag is what
  // tells them apart once they are recorded.
  static CommandRequestRecord CommandRecord(const gateway::CommandRequest& req, bool sync) {
    CommandRequestRecord rec;
    rec.request = req;
    rec.decoded = rec.payload.ParseFromString(req.payload());
    rec.sync = sync;
    return rec;
  }

  // The record type and the list type share R, so passing a record with the wrong list does not
  // compile.
  template <typename R>
  grpc::ServerUnaryReactor* Unary(grpc::CallbackServerContext* ctx, Method m, R rec,
                                  std::vector<R> Records::*list, api::Ack* resp) {
    rec.metadata = ReadMetadata(ctx);
    return gw_->AnswerUnary(m, std::move(rec), list, resp);
  }

  ScriptedGateway* gw_;
};

ScriptedGateway::ScriptedGateway() : ScriptedGateway(Options{}) {}

ScriptedGateway::ScriptedGateway(Options opts) : opts_(std::move(opts)) {
  // The parent of each sync call's context; ending it once reaches all running handlers.
  std::tie(root_, cancel_root_) = utils::Context::WithCancel(utils::Context::Background());
}

ScriptedGateway::~ScriptedGateway() { Stop(); }

utils::Error ScriptedGateway::Start() {
  {
    std::lock_guard l(mu_);
    if (started_) return utils::Errorf("gateway already started");
    // Set before anything that can fail, and under the lock, so an instance gets a single start
    // even if two threads try.
    started_ = true;
  }
  service_ = std::make_unique<Service>(this);
  grpc::ServerBuilder builder;
  // Filled in by BuildAndStart with the port actually bound. It stays 0 when binding fails, which
  // the check below relies on.
  int port = 0;
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (!opts_.tls_cert_file.empty()) {
    auto cert = utils::ReadFile(opts_.tls_cert_file);
    auto key = utils::ReadFile(opts_.tls_key_file);
    if (!cert || !key) return utils::Errorf("cannot read {}", !cert ? cert.error() : key.error());
    // Naming a client CA is what turns on client certificates: with one, a client must present a
    // certificate that it verifies; without one, none is requested.
    grpc::SslServerCredentialsOptions ssl(opts_.tls_client_ca_file.empty()
                                              ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                                              : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_key_cert_pairs.push_back({*key, *cert});
    if (!opts_.tls_client_ca_file.empty()) {
      auto ca = utils::ReadFile(opts_.tls_client_ca_file);
      if (!ca) return utils::Errorf("cannot read {}", ca.error());
      ssl.pem_root_certs = *ca;
    }
    creds = grpc::SslServerCredentials(ssl);
  }
  builder.AddListeningPort(opts_.listen, creds, &port);
  builder.RegisterService(service_.get());
  // Accept the agent's keep-alive pings, also without calls, and never answer them with
  // GOAWAY "too_many_pings".
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10);
  // In gRPC, zero strikes means no limit.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  server_ = builder.BuildAndStart();
  if (!server_ || port == 0) {
    server_.reset();
    return utils::Errorf("cannot listen on {}", opts_.listen);
  }
  {
    // Locked because Port may be called from other threads while the server is coming up.
    std::lock_guard l(mu_);
    port_ = port;
  }
  // Started last, so a failed start leaves no thread behind. A call may arrive just before this;
  // its delayed reply waits in timers_ and is found on the loop's first pass.
  timer_thread_ = std::jthread([this](std::stop_token st) { TimerLoop(st); });
  return {};
}

void ScriptedGateway::Stop() {
  std::vector<std::shared_ptr<CommandStream>> streams;
  std::vector<std::shared_ptr<UnaryCall>> unary;
  {
    std::lock_guard l(mu_);
    // The first caller does the work and later ones return at once, so the destructor may follow
    // an explicit Stop.
    if (stopping_) return;
    // Set under the same lock that copies the lists. A call registered earlier is in a copy and is
    // ended below; one registered later sees the flag and ends itself, so none slips between.
    stopping_ = true;
    streams = streams_;
    unary = unary_calls_;
  }
  // Sync calls are not ended directly: their handlers see the context end and return, and Deliver
  // then replaces the reply with the stopped status.
  cancel_root_();
  // Runs on copies without mu_, because ending a call can lead to Forget, which takes that lock.
  for (auto& s : streams) s->RequestFinish(Stopped());
  for (auto& u : unary) u->Complete(Stopped(), {});
  // Releases the extra references, so that Forget can free the calls.
  streams.clear();
  unary.clear();
  if (server_) {
    // Let ended calls finish on their own first: a forced shutdown could cut a status that is
    // still on its way to the client. Then close the connections at once; a client that is not
    // polling would otherwise keep the server waiting for its goodbye.
    {
      std::unique_lock l(mu_);
      // Forget notifies as each call leaves its list. The wait is bounded by stop_grace, since a
      // handler or a client may be slow.
      cv_.wait_for(l, opts_.stop_grace, [&] {
        return streams_.empty() && unary_calls_.empty() && sync_calls_.empty();
      });
    }
    // A deadline of now makes gRPC cancel whatever calls remain. Their OnCancel methods then
    // finish them, including sync calls whose handler is still running.
    server_->Shutdown(std::chrono::system_clock::now());
  }
  if (timer_thread_.joinable()) {
    timer_thread_.request_stop();
    timer_thread_.join();
  }
  {
    std::lock_guard l(timer_mu_);
    // Replies that were still pending hold references to their calls; dropping them here releases
    // those.
    timers_.clear();
  }
  std::vector<HandlerThread> threads;
  {
    std::lock_guard l(mu_);
    // Swapped out so that the joins happen without mu_: a returning handler runs Deliver, which
    // may ask Stopping and needs that lock.
    threads.swap(handler_threads_);
  }
  threads.clear();  // joins: handlers return once their context ends
  // The server goes before the service, because it was given only a raw pointer to it.
  server_.reset();
  service_.reset();
}

std::string ScriptedGateway::Address() const {
  // Splits at the last colon, so an IPv6 host in brackets stays whole: "[::1]:0" with bound port
  // 41234 gives "[::1]:41234". Without a colon the loopback address stands in for the host.
  auto colon = opts_.listen.rfind(':');
  auto host = colon == std::string::npos ? std::string("127.0.0.1") : opts_.listen.substr(0, colon);
  return host + ":" + std::to_string(Port());
}

int ScriptedGateway::Port() const {
  std::lock_guard l(mu_);
  return port_;
}

bool ScriptedGateway::Stopping() const {
  std::lock_guard l(mu_);
  return stopping_;
}

void ScriptedGateway::SetGreeting(std::vector<gateway::AgentCommand> commands) {
  std::lock_guard l(mu_);
  // Affects streams opened from now on; an open stream already has its own copy.
  greeting_ = std::move(commands);
}

// Searches from the back, where new streams are added, so after a reconnect commands go to the new
// stream even if the old one has yet to close. The returned reference keeps the stream alive after
// the lock is released.
std::shared_ptr<ScriptedGateway::CommandStream> ScriptedGateway::NewestStream() const {
  std::lock_guard l(mu_);
  for (auto it = streams_.rbegin(); it != streams_.rend(); ++it)
    if (!(*it)->Ending()) return *it;
  return nullptr;
}

bool ScriptedGateway::Push(const gateway::AgentCommand& cmd) {
  auto s = NewestStream();
  // Can still be false with a stream found, because an end may be requested between the search and
  // the push.
  return s && s->Push(cmd);
}

bool ScriptedGateway::EndStream(const grpc::Status& status) {
  auto s = NewestStream();
  return s && s->RequestFinish(status);
}

void ScriptedGateway::SetSyncHandler(SyncHandler handler) {
  std::lock_guard l(mu_);
  // Each call copies the handler when it arrives, so a change does not touch calls under way. An
  // empty handler brings back DefaultSyncReply.
  sync_handler_ = std::move(handler);
}

void ScriptedGateway::SetUnaryReply(const UnaryReply& reply) {
  std::lock_guard l(mu_);
  // The general reply also discards replies set per method. To combine both, set the general one
  // first and the exceptions after it.
  unary_replies_.clear();
  unary_default_ = reply;
}

void ScriptedGateway::SetUnaryReply(Method method, const UnaryReply& reply) {
  std::lock_guard l(mu_);
  unary_replies_[method] = reply;
}

void ScriptedGateway::SetListener(Listener listener) {
  std::lock_guard l(mu_);
  listener_ = std::move(listener);
}

// Plays a simple gateway: it answers a creation request with the commands that make the agent
// create the object. Updates and deletions get a reply without commands.
SyncReply ScriptedGateway::DefaultSyncReply(const CommandRequestRecord& rec) {
  SyncReply reply;
  const auto& req = rec.request;
  const auto& payload = rec.payload;
  switch (req.type()) {
    case gateway::CommandRequest::CREATE_THING: {
      uint64_t id = 0;
      {
        std::lock_guard l(mu_);
        // Taken under the lock because sync requests can be handled in parallel; two things must
        // not get the same id.
        id = next_thing_id_++;
      }
      gateway::AgentCommand thing_cmd;
      auto* thing = thing_cmd.mutable_thing();
      thing->mutable_id()->set_thingid(id);
      // Sorts the payload: {"@type":"Lamp","color":"red","configuration":{"a":1}} gives a thing of
      // type Lamp with attribute color, and a configuration {"a":1}. An @type that is not a string
      // stays among the attributes.
      for (const auto& [k, v] : payload.fields()) {
        if (k == "configuration") continue;
        if (k == "@type" && v.has_string_value()) {
          thing->add_type(v.string_value());
          continue;
        }
        (*thing->mutable_attributes()->mutable_fields())[k] = v;
      }
      reply.commands.push_back(std::move(thing_cmd));
      gateway::AgentCommand config_cmd;
      auto* config = config_cmd.mutable_config();
      config->mutable_id()->set_thingid(id);
      // Creates the value even if nothing is copied into it, so a thing made without a
      // configuration gets an empty object and not a missing field.
      config->mutable_value();
      if (const auto* c = FieldOf(payload, "configuration"); c && c->has_struct_value())
        *config->mutable_value() = c->struct_value();
      reply.commands.push_back(std::move(config_cmd));
      break;
    }
    case gateway::CommandRequest::CREATE_PROPERTY: {
      gateway::AgentCommand cmd;
      auto* prop = cmd.mutable_property();
      prop->mutable_id()->set_thingid(req.id().thingid());
      const auto* name = FieldOf(payload, "name");
      // A name in the payload goes before the one in the request id, which is the fallback when it
      // is missing or not a string.
      prop->mutable_id()->set_name(name && name->has_string_value() ? name->string_value() : req.id().name());
      // A type name that FromString does not know becomes a default-constructed DataType. Without
      // a type string the field is not set at all.
      if (const auto* type = FieldOf(payload, "type"); type && type->has_string_value())
        prop->set_type(kinds::DataType::FromString(type->string_value()).value_or(kinds::DataType()).Int32());
      for (const auto& [k, v] : payload.fields())
        if (k != "name" && k != "type") (*prop->mutable_attributes()->mutable_fields())[k] = v;
      reply.commands.push_back(std::move(cmd));
      break;
    }
    case gateway::CommandRequest::UPDATE_THING:
    case gateway::CommandRequest::DELETE_THING:
    case gateway::CommandRequest::DELETE_PROPERTY:
    case gateway::CommandRequest::UPDATE_PROPERTY:
      break;
    default:
      reply.status = grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unsupported command type");
  }
  return reply;
}

// A full copy, so the caller can read it without the lock while new messages arrive.
Records ScriptedGateway::Snapshot() const {
  std::lock_guard l(mu_);
  return records_;
}

void ScriptedGateway::ClearRecords() {
  std::lock_guard l(mu_);
  // Streams that are open now will still reach Forget, which lowers this count; starting again
  // from zero would make it negative.
  int open = records_.open_streams;
  int openings = records_.stream_openings;
  records_ = Records{};
  // Stream numbers keep counting, so acks of old and new streams stay apart.
  records_.open_streams = open;
  records_.stream_openings = openings;
}

bool ScriptedGateway::WaitFor(const std::function<bool(const Records&)>& pred,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock l(mu_);
  // The predicate runs with mu_ held, so it must not call gateway methods that lock it, such as
  // Snapshot. It is tested before the first wait, so a condition that already holds returns at
  // once. False means it did not hold by the timeout.
  return cv_.wait_for(l, timeout, [&] { return pred(records_); });
}

bool ScriptedGateway::WaitAcks(size_t n, std::chrono::milliseconds timeout) const {
  // Counts acks from all streams together, since the last ClearRecords.
  return WaitFor([n](const Records& r) { return r.acks.size() >= n; }, timeout);
}

bool ScriptedGateway::WaitStreamOpen(std::chrono::milliseconds timeout) const {
  // Asks whether a stream is open now; one that opened and closed earlier does not count.
  return WaitFor([](const Records& r) { return r.open_streams > 0; }, timeout);
}

bool ScriptedGateway::WaitStreamOpenings(int n, std::chrono::milliseconds timeout) const {
  // Counts openings, closed streams included, and ClearRecords does not reset it. That suits
  // waiting for a reconnect: read the count, then wait for one more.
  return WaitFor([n](const Records& r) { return r.stream_openings >= n; }, timeout);
}

// Stores the record first, then wakes waiters, then informs the listener.
template <typename R>
void ScriptedGateway::Record(R rec, std::vector<R> Records::*list) {
  Listener listener;
  {
    std::lock_guard l(mu_);
    (records_.*list).push_back(rec);
    listener = listener_;
  }
  cv_.notify_all();
  // Called on a copy and without mu_, so a listener may use the gateway itself. It runs on the
  // thread that took the message, and a slow listener holds that thread up.
  if (listener) listener(Event(std::move(rec)));
}

// Removes a finished call from the list given by the member pointer, so one function serves the
// three kinds of call. The notification lets Stop see its lists run empty.
template <typename C>
void ScriptedGateway::Forget(std::vector<std::shared_ptr<C>> ScriptedGateway::*list, const C* call) {
  std::shared_ptr<C> keep;  // the call may be freed only after this returns to gRPC
  {
    std::lock_guard l(mu_);
    auto& v = this->*list;
    auto it = std::find_if(v.begin(), v.end(), [&](const auto& p) { return p.get() == call; });
    if (it == v.end()) return;
    keep = std::move(*it);
    v.erase(it);
    // Only command streams are counted as open.
    if constexpr (std::is_same_v<C, CommandStream>) records_.open_streams--;
  }
  cv_.notify_all();
}

grpc::ServerBidiReactor<api::Ack, gateway::AgentCommand>* ScriptedGateway::OpenStream(Metadata md) {
  std::shared_ptr<CommandStream> stream;
  CallRecord call{Method::kReceiveCommand, std::move(md), 0};
  bool stopping = false;
  Listener listener;
  {
    std::lock_guard l(mu_);
    // The number, the record and the place in streams_ are assigned under one lock, so the order
    // of the list matches the numbering and the newest stream is last.
    call.stream = ++records_.stream_openings;
    records_.open_streams++;
    records_.calls.push_back(call);
    stream = std::make_shared<CommandStream>(this, call.stream, greeting_);
    streams_.push_back(stream);
    stopping = stopping_;
    listener = listener_;
  }
  cv_.notify_all();
  // Comes before Begin starts reading, so the listener hears of the opening before any ack of that
  // stream.
  if (listener) listener(Event(call));
  stream->Begin();
  // After Begin, so a stream that opens during Stop still gets its greeting written, followed by
  // the stopped status.
  if (stopping) stream->RequestFinish(Stopped());
  return stream.get();
}

// Registers and records the call, then answers it now, later or not at all, as the reply
// configured for the method says.
template <typename R>
grpc::ServerUnaryReactor* ScriptedGateway::AnswerUnary(Method m, R rec, std::vector<R> Records::*list,
                                                       api::Ack* resp) {
  auto call = std::make_shared<UnaryCall>(this, resp);
  UnaryReply reply;
  bool stopping = false;
  {
    std::lock_guard l(mu_);
    // Unary calls carry stream number 0, as they belong to no command stream.
    records_.calls.push_back(CallRecord{m, rec.metadata, 0});
    unary_calls_.push_back(call);
    auto it = unary_replies_.find(m);
    // A reply set for this method goes before the general one. It is copied under the lock, so a
    // later change does not affect this call.
    reply = it != unary_replies_.end() ? it->second : unary_default_;
    stopping = stopping_;
  }
  // Recorded before the answer goes out, so a client that has its response can rely on the message
  // being in a Snapshot.
  Record(std::move(rec), list);
  if (stopping) {
    call->Complete(Stopped(), {});
  } else if (reply.never) {
    // Held until the client gives up or Stop.
  } else if (reply.delay.count() > 0) {
    // The captured reference keeps the call object alive until the timer fires, even if the client
    // has gone by then; Complete then finds it done and does nothing.
    Schedule(Clock::now() + reply.delay, [call, reply] { call->Complete(reply.status, reply.ack); });
  } else {
    call->Complete(reply.status, reply.ack);
  }
  return call.get();
}

grpc::ServerWriteReactor<gateway::AgentCommand>* ScriptedGateway::OpenSync(CommandRequestRecord rec) {
  auto call = std::make_shared<SyncCall>(this, root_);
  SyncHandler handler;
  bool stopping = false;
  {
    std::lock_guard l(mu_);
    records_.calls.push_back(CallRecord{Method::kSendSyncCommandRequest, rec.metadata, 0});
    sync_calls_.push_back(call);
    handler = sync_handler_;
    stopping = stopping_;
  }
  // Passes a copy, because the record is still needed for the reply below.
  Record(rec, &Records::sync_requests);
  if (stopping) {
    call->Deliver(SyncReply{{}, Stopped()});
  } else if (!handler) {
    // Runs on the gRPC thread directly, as building the default reply waits for nothing but a
    // short lock.
    call->Deliver(DefaultSyncReply(rec));
  } else {
    // A custom handler may block: it gets a thread of its own.
    StartHandlerThread([call, handler = std::move(handler), rec = std::move(rec)] {
      // The call is captured by reference count, so its context stays valid for the handler even
      // after the client has gone.
      call->Deliver(handler(rec, call->Ctx()));
    });
  }
  return call.get();
}

void ScriptedGateway::StartHandlerThread(std::function<void()> fn) {
  // Shared between the thread and its list entry, so the thread can still set it when the vector
  // moves or drops the entry.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Finished threads are joined with this lock held. That cannot deadlock, because only threads
  // past their handler are picked, and these no longer need the lock.
  std::lock_guard l(mu_);
  // Threads whose handler returned are joined here, so a long run does not pile them up.
  std::erase_if(handler_threads_, [](const HandlerThread& t) { return t.done->load(); });
  handler_threads_.push_back(HandlerThread{done, std::jthread([fn = std::move(fn), done] {
                                             fn();
                                             // The last step, after the handler has returned:
                                             // setting it sooner could make the cleanup above wait
                                             // for a running handler.
                                             done->store(true);
                                           })});
}

void ScriptedGateway::Schedule(Clock::time_point at, std::function<void()> fn) {
  {
    std::lock_guard l(timer_mu_);
    timers_.push_back(Timed{at, std::move(fn)});
    // Tells a sleeping TimerLoop that the list has changed, since the new entry may be due before
    // the one it waits for.
    timer_gen_++;
  }
  timer_cv_.notify_all();
}

// Runs due functions one after another on a single thread, so a slow one delays those behind it.
// Entries with the same time run in the order they were scheduled, because min_element returns the
// first of equals.
void ScriptedGateway::TimerLoop(std::stop_token st) {
  std::unique_lock l(timer_mu_);
  while (!st.stop_requested()) {
    auto next = std::min_element(timers_.begin(), timers_.end(),
                                 [](const Timed& a, const Timed& b) { return a.at < b.at; });
    if (next == timers_.end()) {
      // Sleeps until something is scheduled or a stop is requested; the stop token wakes this wait
      // by itself.
      timer_cv_.wait(l, st, [&] { return !timers_.empty(); });
      continue;
    }
    if (next->at > Clock::now()) {
      // Copied because the wait releases the lock, and a Schedule in that time may reallocate the
      // vector and invalidate next.
      auto at = next->at;
      auto gen = timer_gen_;
      // Ends at the due time, on a stop or on a new entry. Waiting for a reply due in 500 ms, the
      // loop wakes when one due in 100 ms is added and picks that one instead.
      timer_cv_.wait_until(l, st, at, [&] { return timer_gen_ != gen; });
      continue;
    }
    // Moved out before the entry is erased, since the erase destroys the stored function.
    auto fn = std::move(next->fn);
    timers_.erase(next);
    // Released during the call, so the function can schedule another timer and other threads are
    // not held up while it runs.
    l.unlock();
    fn();
    l.lock();
  }
}

}  // namespace gatewaysim
