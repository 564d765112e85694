// gateway-sim: a gateway an agent can connect to on this machine. It prints what the agent sends,
// one line per message, and pushes commands typed (or piped) on standard input.

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>

#include "tools/gateway-sim/scripted_gateway.h"

namespace {

// Used twice: CLI11 shows it under --help, and the help command prints it through Err. The command
// lines mirror the branches in Execute and the output lines mirror the format strings in Printer,
// so a change to either side must be repeated here.
constexpr const char* kCommandHelp = R"(Commands on standard input, one per line:
  write <thing-id> <property> <json-value>     push a write, e.g. write 1 level 42
  config <thing-id> <json-object>              push a configuration, e.g. config 1 {"identifier":"dev-1","format":"json"}
  action <thing-id> <name> [json-input]        push an action request with a fresh action id
  delete <thing-id> [property]                 push a deletion of a thing or of one property
  comstate <ERROR|INITIALIZE|READY|TERMINATED> [message]
                                               push a communication state
  end <grpc-code-number> [message]             end the agent's command stream with that status
                                               (0 OK, 5 NOT_FOUND, 9 FAILED_PRECONDITION, 14 UNAVAILABLE)
  help                                         show this text
Output lines (standard output, one per message from the agent):
  stream <n> opened metadata=<json>            (token and controller-secret are masked)
  ack stream=<n> status=<status> msg=<json-text>
  value thing=<id> property=<name> kind=<READ|WROTE|UNCHANGED> timestamp=<ms> value=<json>
  event thing=<id> name=<name> timestamp=<ms> value=<json>
  action-response thing=<id> action=<name> action-id=<id> status=<status> output=<json>
  request sync|async type=<type> thing=<id> name=<name> payload=<json>
)";

// Shared by Out and Err. Listener calls arrive on gRPC threads while the input thread and main
// also print, and without one lock for both streams their lines could mix on a terminal.
std::mutex out_mu;

// Writes by length, so a zero byte inside the text does not cut the line short. The flush matters
// when standard output is a pipe or a file: stdio would otherwise hold lines back until its buffer
// fills.
void Out(const std::string& line) {
  std::lock_guard l(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Prompts, confirmations and errors go to standard error, which leaves standard output with
// nothing but message lines for a script to parse.
void Err(const std::string& line) {
  std::lock_guard l(out_mu);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Yields "?" when the message cannot be expressed as JSON, so one odd message costs its own text
// and not the output line.
std::string Json(const google::protobuf::Message& m) {
  std::string out;
  if (!google::protobuf::util::MessageToJsonString(m, &out).ok()) return "?";
  return out;
}

std::string ValueJson(const google::protobuf::Value& v) {
  // A Value with no kind set has no JSON form. It prints as none, which keeps it apart from an
  // explicit JSON null, printed as null.
  if (v.kind_case() == google::protobuf::Value::KIND_NOT_SET) return "none";
  return Json(v);
}

// Goes through a protobuf string value to borrow its JSON escaping: a line break in the text comes
// out as \n, and the result stays on one output line.
std::string Quoted(const std::string& s) {
  google::protobuf::Value v;
  v.set_string_value(s);
  return Json(v);
}

std::string MetadataJson(const gatewaysim::Metadata& md) {
  // A Struct holds one value per key, so when the agent sends a key twice the later value is the
  // one shown.
  google::protobuf::Struct s;
  for (const auto& [k, v] : md) {
    // An empty credential is left visible as "". Masking it too would hide the difference between
    // an agent that sent a token and one that sent a blank.
    bool secret = (k == "token" || k == "controller-secret") && !v.empty();
    (*s.mutable_fields())[k].set_string_value(secret ? "***" : v);
  }
  return Json(s);
}

// Visitor for the Event variant: std::visit in main picks the overload for the record type. It
// keeps no state, so calls from several threads meet only at the lock in Out.
struct Printer {
  void operator()(const gatewaysim::CallRecord& c) const {
    // Only the opening of a command stream gets a line here. The other methods are reported
    // through their own record types, and a line for their CallRecord would show the same message
    // twice.
    if (c.method == gatewaysim::Method::kReceiveCommand)
      Out(fmt::format("stream {} opened metadata={}", c.stream, MetadataJson(c.metadata)));
  }
  void operator()(const gatewaysim::AckRecord& a) const {
    Out(fmt::format("ack stream={} status={} msg={}", a.stream, api::ResponseStatus_Name(a.ack.status()),
                    Quoted(a.ack.msg())));
  }
  void operator()(const gatewaysim::ValueUpdateRecord& u) const {
    // Prints one line per delta. The values and decoded lists run parallel to the deltas, because
    // SendValueUpdate appends to both for each delta, even when decoding fails.
    for (int i = 0; i < u.update.deltas_size(); ++i) {
      const auto& d = u.update.deltas(i);
      const auto& vu = u.values[i];
      Out(fmt::format("value thing={} property={} kind={} timestamp={} value={}", d.id().thingid(), d.id().name(),
                      gateway::Delta::DeltaType_Name(d.type()), vu.timestamp(),
                      u.decoded[i] ? ValueJson(vu.value()) : "undecodable"));
    }
  }
  void operator()(const gatewaysim::TriggerRecord& t) const {
    Out(fmt::format("event thing={} name={} timestamp={} value={}", t.trigger.id().thingid(), t.trigger.id().name(),
                    t.value.timestamp(), t.decoded ? ValueJson(t.value.value()) : "undecodable"));
  }
  void operator()(const gatewaysim::ActionResponseRecord& a) const {
    Out(fmt::format("action-response thing={} action={} action-id={} status={} output={}",
                    a.response.id().thingid(), a.response.id().name(), a.executed.action_id(),
                    api::ResponseStatus_Name(a.executed.status()),
                    a.decoded ? ValueJson(a.executed.output()) : "undecodable"));
  }
  // The payload is a Struct and not a Value, so it is printed with Json directly. An empty one
  // gives {} where ValueJson could have given none.
  void operator()(const gatewaysim::CommandRequestRecord& r) const {
    Out(fmt::format("request {} type={} thing={} name={} payload={}", r.sync ? "sync" : "async",
                    gateway::CommandRequest::CommandType_Name(r.request.type()), r.request.id().thingid(),
                    r.request.id().name(), r.decoded ? Json(r.payload) : "undecodable"));
  }
};

// The rest of the line after the first `n` words.
std::string Rest(std::istringstream& in) {
  // Reads to the end of the line and drops leading blanks. For "write 1 level  42", after three
  // words have been taken, the remainder "  42" becomes "42". Inner and trailing blanks stay, so
  // JSON text and messages may contain spaces.
  std::string rest;
  std::getline(in, rest);
  auto start = rest.find_first_not_of(" \t");
  return start == std::string::npos ? "" : rest.substr(start);
}

// Reports the parse error itself, so callers just return on false. The target may be a Value,
// which takes any JSON, or a Struct, which takes an object.
template <typename M>
bool ParseJson(const std::string& text, M* out) {
  auto st = google::protobuf::util::JsonStringToMessage(text, out);
  if (!st.ok()) Err(fmt::format("error: bad JSON {}: {}", Quoted(text), st.ToString()));
  return st.ok();
}

// A success means the gateway accepted the command for a stream. It does not mean the agent has
// received it; that shows up later as an ack line.
void Pushed(bool ok, const std::string& what) {
  if (ok)
    Err("pushed " + what);
  else
    Err("error: no agent command stream is open");
}

// Runs one input line. Each branch checks its words before it touches the gateway, so a malformed
// line pushes nothing. The action counter belongs to the caller because it has to survive from
// line to line.
void Execute(gatewaysim::ScriptedGateway& gw, const std::string& line, uint64_t& action_seq) {
  std::istringstream in(line);
  std::string verb;
  // Blank lines and lines starting with # are skipped, which lets a piped script carry comments.
  if (!(in >> verb) || verb.starts_with("#")) return;
  if (verb == "help") {
    Err(kCommandHelp);
    return;
  }
  if (verb == "end") {
    int code = -1;
    // gRPC status codes run from 0 to 16, and the range check comes before the cast to the enum.
    // "end 5 gone" ends the stream with code 5 and the message "gone".
    if (!(in >> code) || code < 0 || code > 16) {
      Err("error: usage: end <grpc-code-number> [message]");
      return;
    }
    auto msg = Rest(in);
    bool ok = gw.EndStream(grpc::Status(static_cast<grpc::StatusCode>(code), msg));
    Pushed(ok, fmt::format("end of stream with status {}", code));
    return;
  }
  if (verb == "comstate") {
    std::string name;
    gateway::ComState::ComStatus status{};
    // The generated parser matches the enum names exactly, so READY is accepted and ready gets the
    // usage text.
    if (!(in >> name) || !gateway::ComState::ComStatus_Parse(name, &status)) {
      Err("error: usage: comstate <ERROR|INITIALIZE|READY|TERMINATED> [message]");
      return;
    }
    Pushed(gw.Push(gatewaysim::ComStateCommand(status, Rest(in))), "comstate " + name);
    return;
  }
  uint64_t thing = 0;
  // Checked before the thing id is read, so a mistyped verb is reported as unknown and not as
  // lacking an id.
  if (verb != "write" && verb != "config" && verb != "action" && verb != "delete") {
    Err(fmt::format("error: unknown command {} (try help)", Quoted(verb)));
    return;
  }
  if (!(in >> thing)) {
    Err(fmt::format("error: {} needs a thing id (try help)", verb));
    return;
  }
  if (verb == "write") {
    std::string property;
    google::protobuf::Value value;
    if (!(in >> property)) {
      Err("error: usage: write <thing-id> <property> <json-value>");
      return;
    }
    if (!ParseJson(Rest(in), &value)) return;
    Pushed(gw.Push(gatewaysim::WriteCommand(thing, property, value)), "write");
  } else if (verb == "config") {
    google::protobuf::Struct config;
    if (!ParseJson(Rest(in), &config)) return;
    Pushed(gw.Push(gatewaysim::ConfigCommand(thing, config)), "config");
  } else if (verb == "action") {
    std::string name;
    if (!(in >> name)) {
      Err("error: usage: action <thing-id> <name> [json-input]");
      return;
    }
    google::protobuf::Value input;
    auto text = Rest(in);
    // With no input given the action carries an explicit JSON null, not a Value without a kind.
    if (text.empty()) {
      input.set_null_value(google::protobuf::NULL_VALUE);
    } else if (!ParseJson(text, &input)) {
      return;
    }
    // The counter moves only after the input has parsed, so a rejected line uses up no id. The
    // first accepted action of a run is sim-1, the next sim-2, and an id is used up even if no
    // stream is open.
    auto id = fmt::format("sim-{}", ++action_seq);
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    Pushed(gw.Push(gatewaysim::ActionCommand(thing, name, id, input, now)), "action " + id);
  } else {
    // The property is optional: when the read fails the string stays empty, and the deletion then
    // addresses the thing itself.
    std::string property;
    in >> property;
    Pushed(gw.Push(gatewaysim::DeleteCommand(thing, property)), "delete");
  }
}

// Reads standard input line by line until EOF or until `stop_fd` becomes readable.
void ReadCommands(gatewaysim::ScriptedGateway& gw, int stop_fd) {
  // Holds input that has no line end yet. If one read ends in "write 1 le" and the next brings
  // "vel 42" with its line break, the command runs once, whole.
  std::string buf;
  uint64_t action_seq = 0;
  bool eof = false;
  while (!eof) {
    // Watching both descriptors with no timeout lets main end this thread while it waits for
    // input; a plain blocking read could not be woken that way.
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop descriptor is looked at first, so input that is ready at the same moment is no
    // longer executed. Any event counts, not just readable data.
    if (fds[1].revents != 0) return;
    // Also lets a hang-up through, since that sets revents without POLLIN. The read below then
    // returns 0 and ends the loop.
    if (fds[0].revents == 0) continue;
    char chunk[4096];
    ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // End of input and a failed read are treated alike: the lines already buffered still run, then
    // the loop ends.
    if (n <= 0) {
      eof = true;
    } else {
      buf.append(chunk, static_cast<size_t>(n));
    }
    for (auto pos = buf.find('\n'); pos != std::string::npos; pos = buf.find('\n')) {
      auto line = buf.substr(0, pos);
      buf.erase(0, pos + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      Execute(gw, line, action_seq);
    }
  }
  // Reached only after end of input. It runs a last line that has no line break; on a stop request
  // the function has already returned and such a rest is dropped.
  if (!buf.empty()) Execute(gw, buf, action_seq);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"A gateway to run an agent against: prints what the agent sends and pushes commands read from "
               "standard input.\n\n" +
               std::string(kCommandHelp)};
  std::string listen = "127.0.0.1:9090";
  app.add_option("--listen", listen, "address to serve on (host:port)")->capture_default_str();
  std::string tls_cert, tls_key, tls_client_ca;
  app.add_option("--tls-cert", tls_cert, "serve TLS with this certificate chain (PEM file)");
  app.add_option("--tls-key", tls_key, "the private key of --tls-cert (PEM file)");
  app.add_option("--tls-client-ca", tls_client_ca, "with TLS: require client certificates signed by this CA (PEM file)");
  // Returns from main on a bad option or --help, before signals are changed or a port is opened.
  CLI11_PARSE(app, argc, argv);

  // Signals are taken by sigwait below; every thread started from here inherits the mask. A
  // shell starts background jobs with SIGINT ignored, and an ignored signal never reaches sigwait.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // Must come before the gateway starts its threads. A thread without this mask could be handed
  // SIGTERM, and the default action would end the process without the orderly stop below.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // Writing to a closed pipe or socket then fails with an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  gatewaysim::ScriptedGateway::Options opts;
  opts.listen = listen;
  opts.tls_cert_file = tls_cert;
  opts.tls_key_file = tls_key;
  opts.tls_client_ca_file = tls_client_ca;
  gatewaysim::ScriptedGateway gw(opts);
  // Set before Start so that the first agent to connect already gets it. Each new stream sends
  // INITIALIZE, then READY, ahead of typed commands.
  gw.SetGreeting({gatewaysim::ComStateCommand(gateway::ComState::INITIALIZE),
                  gatewaysim::ComStateCommand(gateway::ComState::READY)});
  // Called on whichever thread records the message, possibly on several at once.
  gw.SetListener([](const gatewaysim::Event& ev) { std::visit(Printer{}, ev); });
  if (auto err = gw.Start()) {
    Err(fmt::format("gateway-sim: {}", err.Message()));
    return 1;
  }
  // Asks the gateway for its address instead of echoing the option: with port 0 the system chooses
  // the port, and this line is where the user learns it.
  Err(fmt::format("gateway-sim listening on {} (type help for commands)", gw.Address()));

  // Carries the stop request from main to the input thread, which polls the read end.
  int stop_pipe[2];
  if (pipe(stop_pipe) != 0) {
    Err("gateway-sim: cannot create pipe");
    return 1;
  }
  // The thread uses gw and stop_pipe by reference, so it has to be joined before either goes away.
  std::thread reader([&] { ReadCommands(gw, stop_pipe[0]); });

  int sig = 0;
  // Main sleeps here until SIGINT or SIGTERM. The end of standard input finishes just the reader,
  // so a piped script can run out while the gateway keeps serving.
  sigwait(&sigs, &sig);
  Err(fmt::format("gateway-sim: stopping on signal {}", sig));
  char byte = 1;
  if (write(stop_pipe[1], &byte, 1) != 1) Err("gateway-sim: cannot wake the input reader");
  // Joined before the gateway stops, so no command is being pushed while the streams are shut
  // down.
  reader.join();
  gw.Stop();
  Err("gateway-sim: stopped");
  close(stop_pipe[0]);
  close(stop_pipe[1]);
  return 0;
}
