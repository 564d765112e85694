#pragma once
// A library client driven by the test: connects, subscribes and publishes as scripted, records
// what the thing client asked of it, and fires the library handlers on demand.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "wrap/zent-mqtt/api.h"
#include "wrap/zent-mqtt/library.h"

namespace zmqtt::fakes {

class FakeLibrary : public LibraryClient {
 public:
  struct Published {
    std::string topic, payload;
    int qos;
    bool retain;
  };

  // Scripts; the defaults succeed. `connect` gets the attempt number (from 1), `subscribe` the
  // filter and the subscription number (from 1, counted over the client's life).
  std::function<std::shared_ptr<Completion>(int attempt)> connect;
  std::function<std::shared_ptr<Completion>(const std::string& filter, int n)> subscribe;
  std::function<std::shared_ptr<Completion>()> publish;

  void SetHandlers(Handlers h) override {
    std::lock_guard lock(mu_);
    handlers_ = std::move(h);
  }

  // A successful attempt connects and then fires the connected handler, as the library does.
  std::shared_ptr<Completion> Connect() override {
    int n = ++connects_;
    auto c = connect ? connect(n) : Completion::Done({});
    if (c->IsDone() && !c->Err()) {
      connected_ = true;
      FireConnected();
    }
    return c;
  }

  std::shared_ptr<Completion> Disconnect(std::chrono::milliseconds quiesce) override {
    std::lock_guard lock(mu_);
    disconnects_.push_back(quiesce);
    connected_ = false;
    cv_.notify_all();
    return Completion::Done({});
  }

  std::shared_ptr<Completion> Subscribe(const std::string& filter, int qos) override {
    int n;
    {
      std::lock_guard lock(mu_);
      subscriptions_.push_back({filter, qos});
      n = static_cast<int>(subscriptions_.size());
      cv_.notify_all();
    }
    return subscribe ? subscribe(filter, n) : Completion::Done({});
  }

  std::shared_ptr<Completion> Publish(const std::string& topic, std::string_view payload, int qos,
                                      bool retain) override {
    {
      std::lock_guard lock(mu_);
      published_.push_back({topic, std::string(payload), qos, retain});
    }
    return publish ? publish() : Completion::Done({});
  }

  bool IsConnected() const override { return connected_; }

  // --- driving the handlers, as the library's threads would

  void FireConnected(const std::string& server = "tcp://fake:1883") {
    connected_ = true;
    Handlers h = Current();
    if (h.connected) h.connected(server);
  }
  void DropConnection(utils::Error cause) {
    connected_ = false;
    Handlers h = Current();
    if (h.connection_lost) h.connection_lost(std::move(cause));
  }
  void Deliver(std::string_view topic, std::string_view payload) {
    Handlers h = Current();
    if (h.message) h.message(topic, payload);
  }

  // --- what was asked

  std::vector<std::pair<std::string, int>> Subscriptions() const {
    std::lock_guard lock(mu_);
    return subscriptions_;
  }
  std::vector<std::chrono::milliseconds> Disconnects() const {
    std::lock_guard lock(mu_);
    return disconnects_;
  }
  std::vector<Published> PublishedMessages() const {
    std::lock_guard lock(mu_);
    return published_;
  }
  int Connects() const { return connects_; }
  bool WaitForSubscriptions(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return subscriptions_.size() >= n; });
  }
  bool WaitForDisconnects(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return disconnects_.size() >= n; });
  }

 private:
  Handlers Current() const {
    std::lock_guard lock(mu_);
    return handlers_;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Handlers handlers_;
  std::atomic<bool> connected_{false};
  std::atomic<int> connects_{0};
  std::vector<std::pair<std::string, int>> subscriptions_;
  std::vector<std::chrono::milliseconds> disconnects_;
  std::vector<Published> published_;
};

// What a client reported through its status and error callbacks, in order, as lines such as
// "status connected" or "error reconnection-failed: <cause>".
class Reports {
 public:
  void Status(const std::string& s) {
    std::lock_guard lock(mu_);
    lines_.push_back("status " + s);
    cv_.notify_all();
  }
  void Error(const utils::Error& kind, const utils::Error& cause) {
    std::lock_guard lock(mu_);
    lines_.push_back("error " + kind.Message() + ": " + cause.Message());
    kinds_.push_back(kind);
    causes_.push_back(cause);
    cv_.notify_all();
  }
  // Callbacks to hand to a dialer or client.
  StatusCallback StatusSink() {
    return [this](const zmqtt::Status& s) { Status(s); };
  }
  ErrorCallback ErrorSink() {
    return [this](const utils::Error& k, const utils::Error& c) { Error(k, c); };
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<utils::Error> Kinds() const {
    std::lock_guard lock(mu_);
    return kinds_;
  }
  std::vector<utils::Error> Causes() const {
    std::lock_guard lock(mu_);
    return causes_;
  }
  size_t Count(const std::string& line) const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
  }
  // Waits until `line` has been reported `n` times.
  bool WaitFor(const std::string& line, size_t n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout,
                        [&] { return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line)) >= n; });
  }
  // Waits until some error of `kind` has been reported `n` times.
  bool WaitForKind(const utils::Error& kind, size_t n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return static_cast<size_t>(std::count(kinds_.begin(), kinds_.end(), kind)) >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<utils::Error> kinds_;
  std::vector<utils::Error> causes_;
};

}  // namespace zmqtt::fakes
