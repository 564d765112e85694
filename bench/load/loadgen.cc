// Load generator: simulates N MQTT devices. `register` publishes one registration per device on
// the root topic; `data` publishes open-loop at a fixed total rate, round-robin over the devices,
// each message carrying its send time (microseconds since the epoch) in the property "ts" beside
// four values (5 properties); `storm` publishes, for each device in turn, its registration and
// right after it a data message, so the second message arrives while the first is being handled;
// `seq` publishes, for each device in turn, the messages named by --steps: `register`, `data`,
// `online` (the connect signal 0x01) and `offline` (the disconnect signal 0x00).
//
//   loadgen register --broker 127.0.0.1:1883 --devices 1000 [--rate 2000]
//   loadgen data --broker 127.0.0.1:1883 --devices 1000 --rate 5000 --seconds 10 [--format json|proto]
//   loadgen storm --broker 127.0.0.1:1883 --devices 10000 --rate 20000
//   loadgen seq --broker 127.0.0.1:1883 --devices 3 --rate 10 --steps online,data,offline [--log]
// It prints "sent N failed F seconds S rate R max_late_ms L start_us T" when done; with --log
// first one line per message, "sent device=D step=K us=U" (U: send time, microseconds since the
// epoch). Send times are unique within a run (one microsecond apart at least), so that a receiver
// can tell every message apart by its "ts" and count duplicates.
//
// --qos 1 publishes at QoS 1: a message counts as sent once the broker has acknowledged it, and
// the run waits for those acknowledgements (at most 60 s) before it ends. SIGTERM or SIGINT end
// the sending early; the summary line still comes, for what was sent until then.

#include <google/protobuf/struct.pb.h>
#include <mosquitto.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

struct Options {
  std::string mode;
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string root = "/device";
  std::string prefix = "dev-";
  int devices = 1000;
  double rate = 1000;
  double seconds = 10;
  std::string format = "json";
  int offset = 0;
  int properties = 5;  // of ts, temperature, humidity, pressure, on: the first this many
  std::vector<std::string> steps;  // seq: the messages of each device, in order
  bool log = false;
  int qos = 0;
};

volatile sig_atomic_t stop_requested = 0;
std::atomic<uint64_t> acked{0};

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: loadgen register|data|storm|seq [--broker host:port] [--root /device] [--prefix dev-]\n"
               "       [--devices N] [--offset K] [--rate msgs/s] [--seconds S] [--format json|proto]\n"
               "       [--properties 1..5] [--steps register,data,online,offline] [--qos 0|1] [--log]\n");
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  if (argc < 2) Usage();
  Options o;
  o.mode = argv[1];
  if (o.mode != "register" && o.mode != "data" && o.mode != "storm" && o.mode != "seq") Usage();
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--log") {
      o.log = true;
      continue;
    }
    if (i + 1 >= argc) Usage();
    std::string v = argv[++i];
    if (a == "--broker") {
      auto colon = v.rfind(':');
      if (colon == std::string::npos) Usage();
      o.host = v.substr(0, colon);
      o.port = std::atoi(v.c_str() + colon + 1);
    } else if (a == "--root") o.root = v;
    else if (a == "--prefix") o.prefix = v;
    else if (a == "--devices") o.devices = std::atoi(v.c_str());
    else if (a == "--offset") o.offset = std::atoi(v.c_str());
    else if (a == "--rate") o.rate = std::atof(v.c_str());
    else if (a == "--seconds") o.seconds = std::atof(v.c_str());
    else if (a == "--format") o.format = v;
    else if (a == "--properties") o.properties = std::atoi(v.c_str());
    else if (a == "--qos") o.qos = std::atoi(v.c_str());
    else if (a == "--steps") {
      for (size_t start = 0; start <= v.size();) {
        size_t comma = std::min(v.find(',', start), v.size());
        o.steps.push_back(v.substr(start, comma - start));
        start = comma + 1;
      }
    } else Usage();
  }
  if (o.devices <= 0 || o.rate <= 0 || o.properties < 1 || o.properties > 5 || o.qos < 0 || o.qos > 1) Usage();
  if ((o.mode == "seq") != !o.steps.empty()) Usage();
  for (const auto& k : o.steps)
    if (k != "register" && k != "data" && k != "online" && k != "offline") Usage();
  return o;
}

std::string DeviceId(const Options& o, int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%06d", o.prefix.c_str(), i + o.offset);
  return buf;
}

int64_t NowMicros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Strictly increasing: two messages never carry the same send time.
int64_t UniqueMicros() {
  static int64_t last = 0;
  last = std::max(NowMicros(), last + 1);
  return last;
}

std::string DataPayload(const Options& o, uint64_t seq) {
  double t = static_cast<double>(seq % 1000) / 10.0;
  int64_t ts = UniqueMicros();
  const int n = o.properties;
  if (o.format == "proto") {
    google::protobuf::Struct s;
    auto& f = *s.mutable_fields();
    f["ts"].set_number_value(static_cast<double>(ts));
    if (n > 1) f["temperature"].set_number_value(20.0 + t / 10.0);
    if (n > 2) f["humidity"].set_number_value(40.0 + t / 5.0);
    if (n > 3) f["pressure"].set_number_value(1013.25);
    if (n > 4) f["on"].set_bool_value(seq % 2 == 0);
    return s.SerializeAsString();
  }
  // "ts" first: the bare bridge's gateway finds it at the head of the text.
  char buf[256];
  int len = std::snprintf(buf, sizeof buf, "{\"ts\":%lld", static_cast<long long>(ts));
  if (n > 1) len += std::snprintf(buf + len, sizeof buf - static_cast<size_t>(len), ",\"temperature\":%.2f", 20.0 + t / 10.0);
  if (n > 2) len += std::snprintf(buf + len, sizeof buf - static_cast<size_t>(len), ",\"humidity\":%.2f", 40.0 + t / 5.0);
  if (n > 3) len += std::snprintf(buf + len, sizeof buf - static_cast<size_t>(len), ",\"pressure\":1013.25");
  if (n > 4) len += std::snprintf(buf + len, sizeof buf - static_cast<size_t>(len), ",\"on\":%s", seq % 2 == 0 ? "true" : "false");
  len += std::snprintf(buf + len, sizeof buf - static_cast<size_t>(len), "}");
  return std::string(buf, static_cast<size_t>(len));
}

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  mosquitto_lib_init();
  mosquitto* m = mosquitto_new(nullptr, true, nullptr);
  if (!m) return 1;
  mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_max_inflight_messages_set(m, 0);
  mosquitto_publish_callback_set(m, [](mosquitto*, void*, int) { acked.fetch_add(1, std::memory_order_relaxed); });
  struct sigaction sa {};
  sa.sa_handler = [](int) { stop_requested = 1; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  if (mosquitto_connect(m, o.host.c_str(), o.port, 60) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "loadgen: cannot connect to %s:%d\n", o.host.c_str(), o.port);
    return 1;
  }
  mosquitto_loop_start(m);

  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  const auto interval = std::chrono::duration<double>(1.0 / o.rate);
  const int64_t start_us = NowMicros();
  const uint64_t per_device = o.mode == "seq" ? o.steps.size() : o.mode == "storm" ? 2 : 1;
  uint64_t total = o.mode == "data" ? static_cast<uint64_t>(o.rate * o.seconds)
                                    : per_device * static_cast<uint64_t>(o.devices);
  uint64_t sent = 0, failed = 0;
  double max_late_ms = 0;
  for (uint64_t k = 0; k < total && !stop_requested; ++k) {
    auto due = start + std::chrono::duration_cast<clock::duration>(interval * static_cast<double>(k));
    auto now = clock::now();
    if (now < due) std::this_thread::sleep_until(due);
    else max_late_ms = std::max(max_late_ms, std::chrono::duration<double, std::milli>(now - due).count());
    int dev = static_cast<int>((k / per_device) % static_cast<uint64_t>(o.devices));
    std::string id = DeviceId(o, dev);
    const std::string_view step = o.mode == "seq"    ? std::string_view(o.steps[k % per_device])
                                  : o.mode == "storm" ? (k % 2 == 0 ? "register" : "data")
                                                      : std::string_view(o.mode);
    std::string topic, payload;
    if (step == "register") {
      topic = o.root;
      payload = "{\"id\":\"" + id + "\",\"title\":\"Load " + id + "\"}";
    } else if (step == "data") {
      topic = o.root + "/" + id;
      payload = DataPayload(o, k);
    } else {
      topic = o.root + "/" + id + "/connection";
      payload.assign(1, step == "online" ? '\x01' : '\x00');
    }
    if (o.log)
      std::printf("sent device=%s step=%.*s us=%lld\n", id.c_str(), static_cast<int>(step.size()), step.data(),
                  static_cast<long long>(NowMicros()));
    int rc = mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), o.qos,
                               false);
    if (rc == MOSQ_ERR_SUCCESS) ++sent;
    else ++failed;
  }
  double elapsed = std::chrono::duration<double>(clock::now() - start).count();
  // Let the network thread drain what is queued before disconnecting.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (o.qos > 0) {
    // The callback also counts QoS 0 publications once written; at QoS 1 it counts acknowledgements.
    const auto until = clock::now() + std::chrono::seconds(60);
    while (acked.load() < sent && clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const uint64_t unacked = sent - std::min(sent, acked.load());
    sent -= unacked;
    failed += unacked;
  }
  mosquitto_disconnect(m);
  mosquitto_loop_stop(m, false);
  mosquitto_destroy(m);
  mosquitto_lib_cleanup();
  std::printf("sent %llu failed %llu seconds %.3f rate %.1f max_late_ms %.1f start_us %lld\n",
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(failed), elapsed,
              elapsed > 0 ? static_cast<double>(sent) / elapsed : 0.0, max_late_ms, static_cast<long long>(start_us));
  return failed == 0 ? 0 : 1;
}
