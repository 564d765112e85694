// The device page of the mqtt-agent program (GET /devices and GET /) after a scripted session
// against the scripted gateway and a real broker: what each device shows, one device by
// identifier, pages, refusals of other paths and methods, a stalled client that does not hold
// the agent up, and the page as a real browser (headless chromium) renders it.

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
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/broker/probe.h"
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

  // Empty when the agent is up, subscribed and serving its endpoint; else what failed.
  std::string Start() {
    if (auto err = peers.Start(); !err.empty()) return err;
    agent = std::make_unique<support::AgentProcess>(
        std::vector<std::string>{"--id", "page", "--token", "secret", "--gateway", peers.gw.Address(), "--broker",
                                 peers.broker->Address(), "--metrics-address", "127.0.0.1:0"},
        support::AgentProcessOptions{.env = {}, .ownGroup = false, .mergeErrors = true});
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
  ASSERT_FALSE(s.device->Publish("/device/sensor-1", R"({"temperature":21.5})", 1));
  EXPECT_TRUE(s.peers.gw.WaitFor([](const gatewaysim::Records& r) { return !r.value_updates.empty(); }, 20s))
      << s.agent->Output();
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

}  // namespace
