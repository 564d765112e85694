#pragma once
// A scripted gateway: the Gateway service on a loopback port, for tests and for the simulator
// people run. It records every call (metadata, acks, requests with their nested bytes decoded),
// pushes commands on the open command stream, ends that stream with a chosen status, and answers
// synchronous requests with a replaceable handler. Waits are condition-variable based.
//
// Threads: gRPC callback threads record and answer; a custom synchronous handler runs on a
// thread of its own per request; delayed unary answers run on one timer thread. The listener
// is called on gRPC threads, outside every lock. All public methods are thread-safe.
//
// Metadata: gRPC hands the server the request metadata sorted by key (the C++ client also keeps
// its outgoing metadata sorted), so the recorded order is key order, arrival order within a
// key. Transport entries ("user-agent", "grpc-*") are left out.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <google/protobuf/struct.pb.h>
#include <grpcpp/grpcpp.h>

#include "common.pb.h"
#include "framework/utils/context.h"
#include "framework/utils/error.h"
#include "gateway/gateway.grpc.pb.h"
#include "gateway/gateway.pb.h"

namespace gatewaysim {

using Metadata = std::vector<std::pair<std::string, std::string>>;
// The value of the first entry with `key`; none when absent.
std::optional<std::string> MetadataValue(const Metadata& md, std::string_view key);

enum class Method {
  kReceiveCommand,
  kSendValueUpdate,
  kSendActionResponse,
  kSendEventTrigger,
  kSendSyncCommandRequest,
  kSendAsyncCommandRequest,
};
std::string_view MethodName(Method m);

// One call or stream as it arrived.
struct CallRecord {
  Method method;
  Metadata metadata;
  int stream = 0;  // for kReceiveCommand: the stream's number, from 1
};

// An ack received on command stream `stream` (numbered from 1 in opening order).
struct AckRecord {
  int stream = 0;
  api::Ack ack;
};

struct ValueUpdateRecord {
  gateway::Update update;
  // values[i] is update.deltas(i).value decoded; decoded[i] false when those bytes did not parse.
  std::vector<api::ValueUpdated> values;
  std::vector<bool> decoded;
  Metadata metadata;
  std::string peer;  // the client's address: which of its connections the update came on
};

struct TriggerRecord {
  gateway::Trigger trigger;
  api::ValueUpdated value;
  bool decoded = false;
  Metadata metadata;
  std::string peer;  // as in ValueUpdateRecord
};

struct ActionResponseRecord {
  gateway::ActionResponse response;
  api::ActionExecuted executed;
  bool decoded = false;
  Metadata metadata;
};

struct CommandRequestRecord {
  gateway::CommandRequest request;
  google::protobuf::Struct payload;
  bool decoded = false;  // false when the payload bytes did not parse as a Struct
  bool sync = false;     // SendSyncCommandRequest rather than SendAsyncCommandRequest
  Metadata metadata;
};

// Everything recorded so far, in arrival order per list.
struct Records {
  std::vector<CallRecord> calls;
  std::vector<AckRecord> acks;
  std::vector<ValueUpdateRecord> value_updates;
  std::vector<TriggerRecord> triggers;
  std::vector<ActionResponseRecord> action_responses;
  std::vector<CommandRequestRecord> sync_requests;
  std::vector<CommandRequestRecord> async_requests;
  int stream_openings = 0;  // command streams opened
  int open_streams = 0;     // command streams open now
};

using Event = std::variant<CallRecord, AckRecord, ValueUpdateRecord, TriggerRecord, ActionResponseRecord,
                           CommandRequestRecord>;
using Listener = std::function<void(const Event&)>;

// Commands as the gateway pushes them.
gateway::AgentCommand ComStateCommand(gateway::ComState::ComStatus status, const std::string& msg = "");
gateway::AgentCommand WriteCommand(uint64_t thing_id, const std::string& property, const google::protobuf::Value& value);
gateway::AgentCommand ConfigCommand(uint64_t thing_id, const google::protobuf::Struct& value);
// A thing announced by its id alone, as the gateway announces known things.
gateway::AgentCommand ThingCommand(uint64_t thing_id);
// A property of type float64.
gateway::AgentCommand PropertyCommand(uint64_t thing_id, const std::string& name);
gateway::AgentCommand ActionCommand(uint64_t thing_id, const std::string& action, const std::string& action_id,
                                    const google::protobuf::Value& input, int64_t timestamp = 0);
gateway::AgentCommand DeleteCommand(uint64_t thing_id, const std::string& name = "");

// The answer to a synchronous request: commands written in order, then the stream ends with
// `status`.
struct SyncReply {
  std::vector<gateway::AgentCommand> commands;
  grpc::Status status = grpc::Status::OK;
};
// `ctx` ends when the client gives up on the call or the gateway stops; a handler that waits
// must wait on it (ctx.WaitFor) so that Stop stays bounded.
using SyncHandler = std::function<SyncReply(const CommandRequestRecord& req, const utils::Context& ctx)>;

// How unary calls are answered.
struct UnaryReply {
  UnaryReply() { ack.set_status(api::SUCCESS); }
  grpc::Status status = grpc::Status::OK;  // not OK: the call fails with it, no ack
  api::Ack ack;                            // SUCCESS by default
  std::chrono::milliseconds delay{0};      // answer this much later
  bool never = false;                      // hold the call until the client cancels or Stop
};

class ScriptedGateway {
 public:
  struct Options {
    std::string listen = "127.0.0.1:0";  // port 0: a free port, see Address()
    // How long Stop waits for calls to end before it cancels them.
    std::chrono::milliseconds stop_grace{2000};
    // TLS: the server's certificate chain and key (PEM files); empty: plain text.
    std::string tls_cert_file = {};
    std::string tls_key_file = {};
    // With TLS: clients must present a certificate signed by this CA (PEM file); empty: no client
    // certificate is asked for.
    std::string tls_client_ca_file = {};
  };

  ScriptedGateway();
  explicit ScriptedGateway(Options opts);
  ~ScriptedGateway();  // stops
  ScriptedGateway(const ScriptedGateway&) = delete;
  ScriptedGateway& operator=(const ScriptedGateway&) = delete;

  // Binds and serves. Fails when the address cannot be bound or the gateway already ran.
  utils::Error Start();
  // Ends open streams (UNAVAILABLE), cancels pending handlers and held calls, shuts the server
  // down within the grace period. Idempotent.
  void Stop();
  // "<listen host>:<bound port>" once started ("127.0.0.1:<port>" by default).
  std::string Address() const;
  int Port() const;

  // --- scripting (any time, also before Start) ---
  // Commands sent first on every new command stream (the simulator sends INITIALIZE, READY).
  void SetGreeting(std::vector<gateway::AgentCommand> commands);
  // Writes `cmd` on the newest open command stream; false when none is open.
  bool Push(const gateway::AgentCommand& cmd);
  // Ends the newest open command stream with `status` once the commands pushed before are
  // written; false when none is open.
  bool EndStream(const grpc::Status& status);
  // Answers synchronous requests; an empty handler restores the default answers.
  void SetSyncHandler(SyncHandler handler);
  // For every unary method, or one of them.
  void SetUnaryReply(const UnaryReply& reply);
  void SetUnaryReply(Method method, const UnaryReply& reply);
  // Called with every record as it is made; set before Start.
  void SetListener(Listener listener);

  // The default answers: CREATE_THING gives a Thing with a new id (1, 2, ...) and a Config
  // holding "identifier" and "format" from the payload's "configuration"; CREATE_PROPERTY gives
  // the Property named by the payload's "name" with its "type"; UPDATE_THING and DELETE_* end
  // at once with OK; other types end with UNIMPLEMENTED.
  SyncReply DefaultSyncReply(const CommandRequestRecord& req);

  // --- observation ---
  Records Snapshot() const;
  void ClearRecords();
  // Waits until `pred` holds on the records (checked under the lock: it must not call back into
  // the gateway) or `timeout` passes; true when it holds.
  bool WaitFor(const std::function<bool(const Records&)>& pred, std::chrono::milliseconds timeout) const;
  bool WaitAcks(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until a command stream is open.
  bool WaitStreamOpen(std::chrono::milliseconds timeout) const;
  bool WaitStreamOpenings(int n, std::chrono::milliseconds timeout) const;

 private:
  class Service;
  class CommandStream;
  class UnaryCall;
  class SyncCall;
  friend class Service;
  friend class CommandStream;
  friend class UnaryCall;
  friend class SyncCall;

  template <typename R>
  void Record(R rec, std::vector<R> Records::*list);
  template <typename C>
  void Forget(std::vector<std::shared_ptr<C>> ScriptedGateway::*list, const C* call);
  grpc::ServerBidiReactor<api::Ack, gateway::AgentCommand>* OpenStream(Metadata md);
  template <typename R>
  grpc::ServerUnaryReactor* AnswerUnary(Method m, R rec, std::vector<R> Records::*list, api::Ack* resp);
  grpc::ServerWriteReactor<gateway::AgentCommand>* OpenSync(CommandRequestRecord rec);
  std::shared_ptr<CommandStream> NewestStream() const;
  bool Stopping() const;
  void Schedule(std::chrono::steady_clock::time_point at, std::function<void()> fn);
  void TimerLoop(std::stop_token st);
  void StartHandlerThread(std::function<void()> fn);

  Options opts_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Records records_;
  std::vector<gateway::AgentCommand> greeting_;
  SyncHandler sync_handler_;
  std::map<Method, UnaryReply> unary_replies_;
  UnaryReply unary_default_;
  Listener listener_;
  uint64_t next_thing_id_ = 1;

  // Live calls, kept until their OnDone.
  std::vector<std::shared_ptr<CommandStream>> streams_;
  std::vector<std::shared_ptr<UnaryCall>> unary_calls_;
  std::vector<std::shared_ptr<SyncCall>> sync_calls_;
  bool started_ = false;
  bool stopping_ = false;
  int port_ = 0;

  // Cancelled by Stop: handlers wait on children of it.
  utils::Context root_;
  utils::CancelFunc cancel_root_;

  struct Timed {
    std::chrono::steady_clock::time_point at;
    std::function<void()> fn;
  };
  std::mutex timer_mu_;
  std::condition_variable_any timer_cv_;
  std::vector<Timed> timers_;
  uint64_t timer_gen_ = 0;  // bumped by Schedule, so the timer thread rechecks its next due time
  struct HandlerThread {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<HandlerThread> handler_threads_;

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::jthread timer_thread_;
};

}  // namespace gatewaysim
