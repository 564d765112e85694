// The operator's monitoring of the mqtt-agent program, against the scripted gateway and a real
// broker: the device page (GET /devices and GET /: what each device shows, one device by
// identifier, pages, refusals of other paths and methods, a stalled client that does not hold
// the agent up, the page as headless chromium renders it), the shipped dashboard against a real
// scrape, and the shipped alert rules in a real Prometheus.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/broker/probe.h"
#include "tests/support/proxy/tcp_proxy.h"
#include "tests/support/env/test_env.h"
#include "tests/support/net/loopback.h"
#include "tests/support/process/agent_process.h"
#include "tests/support/process/peers.h"
#include "tests/support/process/program.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// From a device: markup, both quotes and an event handler that would retitle the page.
const std::string kHostile = "<img src=x onerror=\"document.title='pwned'\">";

struct Reply {
  int status = 0;
  std::string head, body;
};

// One request on a fresh connection, read to the server's close.
Reply Http(int port, const std::string& request) {
  Reply r;
  int fd = support::DialLoopback(port);
  if (fd < 0) return r;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return r;
  }
  std::string all;
  auto until = std::chrono::steady_clock::now() + 20s;
  for (char buf[8192];;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) == 0) {
      if (std::chrono::steady_clock::now() >= until) break;
      continue;
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  auto end = all.find("\r\n\r\n");
  if (all.size() < 12 || end == std::string::npos) return r;
  r.status = std::atoi(all.substr(9, 3).c_str());
  r.head = all.substr(0, end + 2);
  r.body = all.substr(end + 4);
  return r;
}

Reply Get(int port, const std::string& target, const std::string& method = "GET") {
  return Http(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

std::string UrlEncode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The endpoint's port, from the "Metrics endpoint listening" line.
int EndpointPort(const support::AgentProcess& agent) {
  if (!agent.WaitOutput("Metrics endpoint listening", 20s)) return 0;
  auto out = agent.Output();
  const std::string marker = "Metrics endpoint listening\t";
  auto at = out.find(marker) + marker.size();
  return json::parse(out.substr(at, out.find('\n', at) - at))["port"].get<int>();
}

// The program with its endpoint, and its two peers.
struct Session {
  support::ProgramPeers peers;
  std::unique_ptr<support::AgentProcess> agent;
  std::unique_ptr<support::Probe> device;
  int port = 0;

  // Between the agent and the gateway, when asked for.
  std::unique_ptr<support::TcpProxy> proxy;

  // Empty when the agent is up, subscribed and serving its endpoint; else what failed.
  // With a store in a folder of the session's own when `storeDir` is set.
  std::string Start(bool throughProxy = false, const std::string& storeDir = "") {
    if (auto err = peers.Start(); !err.empty()) return err;
    std::string gateway = peers.gw.Address();
    if (throughProxy) {
      auto p = support::TcpProxy::Start(peers.gw.Port());
      if (!p) return p.error().Message();
      proxy = std::move(*p);
      gateway = proxy->Address();
    }
    std::vector<std::string> args{"--id",     "page", "--token", "secret", "--gateway", gateway, "--broker",
                                  peers.broker->Address(), "--metrics-address", "127.0.0.1:0"};
    if (!storeDir.empty()) args.insert(args.end(), {"--store-dir", storeDir});
    agent = std::make_unique<support::AgentProcess>(
        std::move(args), support::AgentProcessOptions{.env = {}, .ownGroup = false, .mergeErrors = true});
    port = EndpointPort(*agent);
    if (port == 0) return "no endpoint: " + agent->Output();
    if (!agent->WaitOutput("Connected to MQTT broker", 20s)) return "not connected: " + agent->Output();
    auto probe = support::Probe::Connect(peers.broker->Port());
    if (!probe) return probe.error().Message();
    device = std::move(*probe);
    return {};
  }

  // Registers `identifier` and waits for its thing: thing ids follow the order of the calls.
  std::string Register(const std::string& identifier) {
    const size_t before = peers.gw.Snapshot().triggers.size();
    if (auto e = device->Publish("/device", json{{"identifier", identifier}}.dump(), 1)) return e.Message();
    if (!peers.gw.WaitFor([&](const gatewaysim::Records& r) { return r.triggers.size() > before; }, 20s)) {
      return "no thing for " + identifier + ": " + agent->Output();
    }
    return {};
  }

  // GET /devices (with `query`) until `pred` holds on its JSON.
  bool WaitDevices(const std::string& query, const std::function<bool(const json&)>& pred, json* last) {
    auto until = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      auto r = Get(port, "/devices" + query);
      if (r.status == 200) {
        *last = json::parse(r.body);
        if (pred(*last)) return true;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(50ms);
    }
  }
};

const json* Entry(const json& page, const std::string& identifier) {
  for (const auto& d : page["devices"])
    if (d["identifier"] == identifier) return &d;
  return nullptr;
}

TEST(DevicePage, ShowsEachDeviceOfASession) {
  Session s;
  ASSERT_EQ(s.Start(), "");
  for (const auto& id : {std::string("sensor-1"), std::string("sensor-2"), kHostile}) ASSERT_EQ(s.Register(id), "");
  // sensor-1: its registration, two data messages and its connect signal.
  ASSERT_FALSE(s.device->Publish("/device/sensor-1", R"({"temperature":21.5})", 1));
  ASSERT_FALSE(s.device->Publish("/device/sensor-1", R"({"temperature":21.75})", 1));
  ASSERT_FALSE(s.device->Publish("/device/sensor-1/connection", std::string(1, '\x01'), 1));

  json page;
  ASSERT_TRUE(s.WaitDevices("", [](const json& p) {
    const json* d = Entry(p, "sensor-1");
    return d && (*d)["messages_received"] == 4 && (*d)["last_state"] == "online";
  }, &page)) << page.dump(2) << s.agent->Output();
  ASSERT_EQ(page["devices"].size(), 3u) << page.dump(2);
  EXPECT_EQ(page["total"], 3);
  EXPECT_TRUE(page["next_after"].is_null());
  const std::vector<std::string> order{"sensor-1", "sensor-2", kHostile};
  for (size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(order[i]);
    const auto& d = page["devices"][i];
    EXPECT_EQ(d["identifier"], order[i]);
    EXPECT_EQ(d["thing_id"], i + 1);
    EXPECT_EQ(d["format"], "json");
    EXPECT_EQ(d["mode"], "READY");
    EXPECT_TRUE(d["last_message_at"].is_string());
    // No store is configured: no stored count.
    EXPECT_FALSE(d.contains("stored_messages"));
  }
  EXPECT_EQ(page["devices"][1]["messages_received"], 1);
  EXPECT_EQ(page["devices"][1]["last_state"], "offline");

  // One device by identifier, the hostile one too; an unknown one gives none.
  struct Lookup {
    std::string identifier;
    std::vector<uint64_t> things;
  };
  for (const auto& l : {Lookup{kHostile, {3}}, Lookup{"sensor-2", {2}}, Lookup{"nobody", {}}}) {
    SCOPED_TRACE(l.identifier);
    auto r = Get(s.port, "/devices?identifier=" + UrlEncode(l.identifier));
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = json::parse(r.body);
    std::vector<uint64_t> things;
    for (const auto& d : j["devices"]) things.push_back(d["thing_id"]);
    EXPECT_EQ(things, l.things);
  }
  // Pages of two.
  auto first = json::parse(Get(s.port, "/devices?limit=2").body);
  ASSERT_EQ(first["devices"].size(), 2u);
  EXPECT_EQ(first["next_after"], 2);
  auto second = json::parse(Get(s.port, "/devices?limit=2&after=2").body);
  ASSERT_EQ(second["devices"].size(), 1u);
  EXPECT_EQ(second["devices"][0]["identifier"], kHostile);
  EXPECT_TRUE(second["next_after"].is_null());

  // The HTML page: the same rows, the device's text as text, nothing that may run or load.
  auto html = Get(s.port, "/");
  ASSERT_EQ(html.status, 200);
  EXPECT_NE(html.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << html.head;
  EXPECT_NE(html.head.find("Content-Security-Policy: default-src 'none'"), std::string::npos) << html.head;
  EXPECT_NE(html.body.find("&lt;img src=x onerror=&quot;document.title=&#39;pwned&#39;&quot;&gt;"), std::string::npos)
      << html.body;
  EXPECT_EQ(html.body.find("<img"), std::string::npos) << html.body;
  EXPECT_NE(html.body.find("<meta http-equiv=\"refresh\""), std::string::npos);
  EXPECT_EQ(html.body.find("src=\"http"), std::string::npos);

  // Other paths, other methods, a bad query.
  struct Refusal {
    std::string method, target;
    int status;
  };
  for (const auto& r : {Refusal{"GET", "/nope", 404}, Refusal{"GET", "/devices/", 404}, Refusal{"GET", "/index.html", 404},
                        Refusal{"POST", "/devices", 405}, Refusal{"DELETE", "/", 405}, Refusal{"PUT", "/metrics", 405},
                        Refusal{"GET", "/devices?limit=0", 400}, Refusal{"GET", "/?after=x", 400}}) {
    SCOPED_TRACE(r.method + " " + r.target);
    auto reply = Get(s.port, r.target, r.method);
    EXPECT_EQ(reply.status, r.status) << reply.head << reply.body;
    if (r.status == 405) {
      EXPECT_NE(reply.head.find("Allow: GET, HEAD\r\n"), std::string::npos) << reply.head;
    }
  }
  auto head = Get(s.port, "/devices", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST(DevicePage, AStalledClientDoesNotHoldTheAgentUp) {
  Session s;
  ASSERT_EQ(s.Start(), "");
  // More stalled clients than the endpoint has workers: half a request, no request at all, and a
  // request whose answer is never read.
  std::vector<int> stalled;
  for (const char* start : {"GET /devices HTTP/1.1\r\nHost: 127", "", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
                            "GET /metrics HTTP/1.1\r\n"}) {
    int fd = support::DialLoopback(s.port);
    ASSERT_GE(fd, 0);
    if (*start) {
      ASSERT_GT(send(fd, start, std::strlen(start), MSG_NOSIGNAL), 0);
    }
    stalled.push_back(fd);
  }
  // The agent serves its devices meanwhile.
  ASSERT_EQ(s.Register("sensor-1"), "");
  // Sent again until it arrives: data that meets the registration still being saved is dropped.
  bool delivered = false;
  for (int attempt = 0; attempt < 10 && !delivered; ++attempt) {
    ASSERT_FALSE(s.device->Publish("/device/sensor-1", R"({"temperature":21.5})", 1));
    delivered = s.peers.gw.WaitFor([](const gatewaysim::Records& r) { return !r.value_updates.empty(); }, 2s);
  }
  EXPECT_TRUE(delivered) << s.agent->Output();
  // And the endpoint answers again once the stalled clients are let go.
  json page;
  EXPECT_TRUE(s.WaitDevices("", [](const json& p) { return p["total"] == 1; }, &page)) << page.dump();
  for (int fd : stalled) close(fd);
  EXPECT_EQ(Get(s.port, "/healthz").status, 200);
}

// The PNG's width and height (its IHDR chunk); zeros when it is no PNG.
std::pair<uint32_t, uint32_t> PngSize(const std::string& png) {
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  auto be = [&](size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  return {be(16), be(20)};
}

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Debian's chromium, headless, in a profile of its own that talks to nothing but the page.
std::vector<std::string> Chromium(const std::string& profile) {
  std::vector<std::string> args{"chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                "--user-data-dir=" + profile};
  // The browser's sandbox refuses to run as root.
  if (geteuid() == 0) args.push_back("--no-sandbox");
  return args;
}

TEST(DevicePage, RendersTheDevicesInABrowser) {
  Session s;
  ASSERT_EQ(s.Start(), "");
  for (const auto& id : {std::string("sensor-1"), std::string("sensor-2"), kHostile}) ASSERT_EQ(s.Register(id), "");
  ASSERT_FALSE(s.device->Publish("/device/sensor-1", R"({"temperature":21.5})", 1));
  ASSERT_FALSE(s.device->Publish("/device/sensor-1/connection", std::string(1, '\x01'), 1));
  json page;
  ASSERT_TRUE(s.WaitDevices("", [](const json& p) {
    const json* d = Entry(p, "sensor-1");
    return d && (*d)["last_state"] == "online";
  }, &page)) << page.dump();

  support::TempDir dir;
  const std::string url = fmt::format("http://127.0.0.1:{}/", s.port);
  // The document as the browser built it, once loaded.
  auto dumpArgs = Chromium(dir.path() + "/profile-dom");
  dumpArgs.insert(dumpArgs.end(), {"--dump-dom", url});
  support::Program dump(dumpArgs);
  ASSERT_TRUE(dump.Started());
  ASSERT_EQ(dump.Wait(90s), 0) << dump.Output();
  const std::string dom = dump.Output();
  EXPECT_NE(dom.find("<title>mqtt-agent: devices</title>"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("pwned</title>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<table id=\"devices\">"), std::string::npos) << dom;
  // The rows, the hostile identifier as text (the serialised DOM escapes text, never an element).
  EXPECT_EQ(support::CountLines(dom, "<tr><td class=\"id\">"), 3) << dom;
  for (const std::string id : {"sensor-1", "sensor-2", "&lt;img src=x onerror=\"document.title='pwned'\"&gt;"})
    EXPECT_NE(dom.find("<td class=\"id\">" + id + "</td>"), std::string::npos) << id << "\n" << dom;
  EXPECT_EQ(dom.find("<img"), std::string::npos) << dom;

  // A screenshot of the page.
  const auto shot = std::filesystem::path(dir.path()) / "device-page.png";
  auto shotArgs = Chromium(dir.path() + "/profile-shot");
  shotArgs.insert(shotArgs.end(), {"--hide-scrollbars", "--window-size=1000,320", "--screenshot=" + shot.string(), url});
  support::Program screenshot(shotArgs);
  ASSERT_TRUE(screenshot.Started());
  ASSERT_EQ(screenshot.Wait(90s), 0) << screenshot.Output();
  const std::string png = Slurp(shot);
  EXPECT_EQ(PngSize(png), std::make_pair(1000u, 320u)) << screenshot.Output();
  // A page with a table of text compresses far worse than a blank one (a few hundred bytes).
  EXPECT_GT(png.size(), 8000u);
  // Kept on request, for the README.
  if (const char* keep = std::getenv("DEVICE_PAGE_SCREENSHOT")) std::filesystem::copy_file(shot, keep,
                                                                                          std::filesystem::copy_options::overwrite_existing);
}

std::string SourceFile(const std::string& relative) { return Slurp(std::filesystem::path(AGENT_SOURCE_DIR) / relative); }

// Every PromQL expression of the dashboard: panel queries, the variables' queries, annotations.
void Expressions(const json& node, std::vector<std::string>& out) {
  if (node.is_object()) {
    for (const auto& [k, v] : node.items()) {
      if ((k == "expr" || k == "definition") && v.is_string()) {
        out.push_back(v.get<std::string>());
      } else if (k == "query" && v.is_object() && v.contains("query") && v["query"].is_string()) {
        out.push_back(v["query"].get<std::string>());
      } else {
        Expressions(v, out);
      }
    }
  } else if (node.is_array()) {
    for (const auto& v : node) Expressions(v, out);
  }
}

// The metric names a scrape exports: the families it declares, with a histogram's series.
std::set<std::string> Exported(const std::string& scrape) {
  std::set<std::string> names;
  std::istringstream in(scrape);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string hash, kind, name, type;
    if (!(words >> hash >> kind >> name >> type) || hash != "#" || kind != "TYPE") continue;
    names.insert(name);
    if (type == "histogram") {
      for (const char* suffix : {"_bucket", "_sum", "_count"}) names.insert(name + suffix);
    }
  }
  return names;
}

// A session whose every figure has moved: two devices, data and a connection signal.
std::string Busy(Session& s, const std::string& storeDir = "") {
  if (auto e = s.Start(/*throughProxy=*/false, storeDir); !e.empty()) return e;
  for (const char* id : {"sensor-1", "sensor-2"}) {
    if (auto e = s.Register(id); !e.empty()) return e;
  }
  if (auto e = s.device->Publish("/device/sensor-1", R"({"temperature":21.5})", 1)) return e.Message();
  if (auto e = s.device->Publish("/device/sensor-1/connection", std::string(1, '\x01'), 1)) return e.Message();
  if (!s.peers.gw.WaitFor([](const gatewaysim::Records& r) { return !r.value_updates.empty(); }, 20s)) {
    return "no values: " + s.agent->Output();
  }
  return {};
}

TEST(Dashboard, QueriesOnlyWhatTheAgentExports) {
  Session s;
  support::TempDir storeDir;
  // With a store: its figures are exported only then.
  ASSERT_EQ(Busy(s, storeDir.path() + "/store"), "");
  auto scrape = Get(s.port, "/metrics");
  ASSERT_EQ(scrape.status, 200);
  auto exported = Exported(scrape.body);
  const auto dashboard = json::parse(SourceFile("packaging/mqtt-agent-dashboard.json"));
  std::vector<std::string> exprs;
  Expressions(dashboard, exprs);
  ASSERT_FALSE(exprs.empty());
  std::set<std::string> queried;
  for (const auto& e : exprs) {
    for (size_t at = e.find("mqtt_agent_"); at != std::string::npos; at = e.find("mqtt_agent_", at + 1)) {
      const size_t end = e.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_", at);
      queried.insert(e.substr(at, end - at));
      at = end == std::string::npos ? e.size() : end;
    }
  }
  for (const auto& name : queried) EXPECT_TRUE(exported.contains(name)) << name << " is not exported";
  // What an operator looks for, each in some panel.
  for (const char* wanted : {"mqtt_agent_messages_received_total", "mqtt_agent_values_sent_total",
                             "mqtt_agent_gateway_call_seconds_bucket", "mqtt_agent_sends_in_flight",
                             "mqtt_agent_sends_queued", "mqtt_agent_queued_bytes", "mqtt_agent_memory_budget_bytes",
                             "mqtt_agent_store_bytes", "mqtt_agent_store_oldest_seconds", "mqtt_agent_data_refused_total",
                             "mqtt_agent_store_dropped_total", "mqtt_agent_gateway_state", "mqtt_agent_broker_state"}) {
    EXPECT_TRUE(queried.contains(wanted)) << wanted << " is on no panel";
  }
  // Every panel reads the data source the operator picks, and has a place of its own.
  std::set<int> ids;
  for (const auto& p : dashboard["panels"]) {
    SCOPED_TRACE(p.value("title", ""));
    EXPECT_TRUE(ids.insert(p["id"].get<int>()).second);
    ASSERT_TRUE(p.contains("gridPos"));
    if (p["type"] == "row") continue;
    EXPECT_EQ(p["datasource"]["uid"], "${datasource}");
    EXPECT_FALSE(p["targets"].empty());
  }

  // The exposition passes Prometheus's own checks.
  support::TempDir dir;
  {
    std::ofstream f(dir.path() + "/scrape.txt");
    f << scrape.body;
  }
  support::Program lint({"sh", "-c", "promtool check metrics < '" + dir.path() + "/scrape.txt'"});
  ASSERT_TRUE(lint.Started());
  EXPECT_EQ(lint.Wait(60s), 0) << lint.Output() << scrape.body;
}

// Prometheus's HTTP API: the `data` of an answer whose status is success, or null.
json PromApi(int port, const std::string& target) {
  auto r = Get(port, target);
  if (r.status != 200) return nullptr;
  auto j = json::parse(r.body, nullptr, false);
  if (j.is_discarded() || j["status"] != "success") return nullptr;
  return j["data"];
}

// The alert of that name as Prometheus reports it, or null.
json Alert(int port, const std::string& name) {
  auto data = PromApi(port, "/api/v1/alerts");
  if (data.is_null()) return nullptr;
  for (const auto& a : data["alerts"])
    if (a["labels"]["alertname"] == name) return a;
  return nullptr;
}

// Debian's prometheus on loopback, scraping the agent every second with the shipped rules,
// evaluated every second.
struct Prometheus {
  support::TempDir dir;
  std::unique_ptr<support::Program> server;
  int port = 0;

  // `rules`: the rules file's text. Empty when it serves; else what failed.
  std::string Start(int agentPort, const std::string& rules) {
    {
      std::ofstream f(dir.path() + "/rules.yml");
      f << rules;
      std::ofstream c(dir.path() + "/prometheus.yml");
      c << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
        << "rule_files: [" << dir.path() << "/rules.yml]\n"
        << "scrape_configs:\n  - job_name: mqtt-agent\n    static_configs:\n      - targets: ['127.0.0.1:" << agentPort
        << "']\n";
    }
    // A free port may be taken again before the server binds it: another try then.
    for (int attempt = 0; attempt < 3; ++attempt) {
      port = support::FreePort();
      server = std::make_unique<support::Program>(std::vector<std::string>{
          "prometheus", "--config.file=" + dir.path() + "/prometheus.yml", "--storage.tsdb.path=" + dir.path() + "/data",
          "--web.listen-address=127.0.0.1:" + std::to_string(port), "--storage.tsdb.retention.time=1h"});
      if (!server->Started()) return "cannot start prometheus";
      bool ended = false;
      for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
        if (Get(port, "/-/ready").status == 200) return {};
        if (server->Wait(100ms)) {
          ended = true;
          break;
        }
      }
      if (!ended) break;
    }
    return "prometheus is not ready: " + server->Output();
  }
};

// The shipped rules, with `alert`'s `for:` shortened so that a test sees it fire.
std::string RulesWithFor(const std::string& alert, const std::string& duration) {
  std::string rules = SourceFile("packaging/mqtt-agent-alerts.yml");
  auto at = rules.find("alert: " + alert + "\n");
  if (at == std::string::npos) return {};
  auto f = rules.find("for: ", at);
  auto next = rules.find("- alert:", at + 1);
  if (f == std::string::npos || (next != std::string::npos && f > next)) return {};
  auto eol = rules.find('\n', f);
  return rules.replace(f, eol - f, "for: " + duration);
}

// With the gateway gone, Prometheus shows the gateway alert pending, then firing; with the
// gateway back, the alert clears.
TEST(Alerting, GatewayAwayFiresInARealPrometheusAndClears) {
  Session s;
  ASSERT_EQ(s.Start(/*throughProxy=*/true), "");
  const std::string rules = RulesWithFor("MqttAgentGatewayDisconnected", "4s");
  ASSERT_FALSE(rules.empty());
  Prometheus prom;
  ASSERT_EQ(prom.Start(s.port, rules), "");

  // The agent is scraped and READY: no alert yet.
  auto scraped = [&] {
    auto d = PromApi(prom.port, "/api/v1/query?query=" + UrlEncode("mqtt_agent_gateway_state == 2"));
    return !d.is_null() && !d["result"].empty();
  };
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!scraped() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(scraped()) << prom.server->Output();
  EXPECT_TRUE(Alert(prom.port, "MqttAgentGatewayDisconnected").is_null());

  // Every query of the dashboard is one Prometheus takes.
  std::vector<std::string> exprs;
  Expressions(json::parse(SourceFile("packaging/mqtt-agent-dashboard.json")), exprs);
  for (auto e : exprs) {
    SCOPED_TRACE(e);
    for (auto [from, to] : {std::pair<std::string, std::string>{"$__rate_interval", "1m"}, {"$instance", ".*"}}) {
      for (size_t at; (at = e.find(from)) != std::string::npos;) e.replace(at, from.size(), to);
    }
    const std::string api = e.starts_with("label_values(") ? "/api/v1/label/instance/values" : "/api/v1/query?query=" + UrlEncode(e);
    EXPECT_FALSE(PromApi(prom.port, api).is_null()) << Get(prom.port, api).body;
  }

  // The gateway ends the stream and stays away: every new connection is reset.
  ASSERT_TRUE(s.peers.gw.EndStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away")));
  s.proxy->Reset();
  std::set<std::string> seen;
  json firing;
  until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    auto a = Alert(prom.port, "MqttAgentGatewayDisconnected");
    if (!a.is_null()) {
      seen.insert(a["state"].get<std::string>());
      if (a["state"] == "firing") {
        firing = a;
        break;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(seen.contains("pending")) << "never seen pending";
  ASSERT_FALSE(firing.is_null()) << s.agent->Output() << prom.server->Output();
  std::cout << "Prometheus reports: " << firing.dump(2) << "\n";
  EXPECT_EQ(firing["labels"]["severity"], "critical");
  EXPECT_EQ(firing["labels"]["job"], "mqtt-agent");
  EXPECT_EQ(firing["annotations"]["summary"],
            "mqtt-agent on 127.0.0.1:" + std::to_string(s.port) + " has not been served by the gateway for a minute");
  EXPECT_NE(firing["annotations"]["description"].get<std::string>().find("not READY (connecting)"), std::string::npos)
      << firing.dump(2);

  // The gateway is back: the alert clears.
  s.proxy->Pass();
  until = std::chrono::steady_clock::now() + 60s;
  while (!Alert(prom.port, "MqttAgentGatewayDisconnected").is_null() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(Alert(prom.port, "MqttAgentGatewayDisconnected").is_null()) << s.agent->Output();
  EXPECT_TRUE(scraped());
}

}  // namespace
