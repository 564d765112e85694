/*
 * Drives a libmosquitto client through blocking calls. Connect registers the static callbacks and
 * starts the library's network thread; from then on the callbacks run there, record what they see
 * in connack_, done_mids_ and messages_ under mu_, and wake cv_. The calling thread waits on cv_
 * until the state it needs is recorded, so a reply that arrives before the wait begins is still
 * found. Recorded entries are not removed again.
 */
#include "tests/support/broker/probe.h"

#include <mosquitto.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>

namespace support {
namespace {

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

utils::Result<std::unique_ptr<Probe>> Probe::Connect(int port, std::chrono::milliseconds timeout, const ProbeWill* will) {
  InitLibrary();
  std::unique_ptr<Probe> p(new Probe());
  // The probe's address is the user data that libmosquitto hands back to the callbacks as `self`,
  // so the object has to stay where it is. A null client id asks for a generated one, which
  // requires the clean session flag to be true.
  p->mosq_ = mosquitto_new(nullptr, true, p.get());
  if (!p->mosq_) return utils::Fail(utils::Error::New("mosquitto_new failed"));
  mosquitto_int_option(p->mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(p->mosq_, OnConnect);
  mosquitto_subscribe_callback_set(p->mosq_, OnSubscribe);
  mosquitto_publish_callback_set(p->mosq_, OnPublish);
  mosquitto_message_callback_set(p->mosq_, OnMessage);
  // The will travels inside the CONNECT packet, so it has to be set before mosquitto_connect.
  if (will && mosquitto_will_set(p->mosq_, will->topic.c_str(), static_cast<int>(will->payload.size()),
                                 will->payload.data(), will->qos, false) != MOSQ_ERR_SUCCESS) {
    return utils::Fail(utils::Error::New("probe: will refused"));
  }
  // Success here means the TCP connection is open and CONNECT was sent. The broker's answer is
  // read later, by the loop thread.
  if (int rc = mosquitto_connect(p->mosq_, "127.0.0.1", port, 30); rc != MOSQ_ERR_SUCCESS) {
    return utils::Fail(utils::Errorf("probe connect: {}", mosquitto_strerror(rc)));
  }
  if (int rc = mosquitto_loop_start(p->mosq_); rc != MOSQ_ERR_SUCCESS) {
    return utils::Fail(utils::Errorf("probe loop: {}", mosquitto_strerror(rc)));
  }
  // Declared after p, so on the error returns the lock is released before p's destructor stops the
  // network thread, which may want mu_ in a callback.
  std::unique_lock lock(p->mu_);
  // connack_ starts at -1 and return codes are 0 or more, so this holds once any answer has come,
  // a refusal included.
  if (!p->cv_.wait_for(lock, timeout, [&] { return p->connack_ >= 0; })) {
    return utils::Fail(utils::Error::New("probe: no CONNACK"));
  }
  if (p->connack_ != 0) return utils::Fail(utils::Errorf("probe: connection refused ({})", p->connack_));
  lock.unlock();
  return p;
}

// Shutting the socket down rather than closing it leaves the descriptor to the library, so its
// number cannot be reused while the network thread still polls it. mosq_ stays set for the
// destructor.
void Probe::Drop() {
  if (!mosq_) return;
  // The library is told nothing: it finds the socket shut and gives up, sending no DISCONNECT.
  if (int fd = mosquitto_socket(mosq_); fd >= 0) shutdown(fd, SHUT_RDWR);
}

Probe::~Probe() {
  if (!mosq_) return;
  mosquitto_disconnect(mosq_);
  // The thread uses the client, so it must have ended before mosquitto_destroy. With force set, it
  // is cancelled instead of being left to finish by itself.
  mosquitto_loop_stop(mosq_, true);
  mosquitto_destroy(mosq_);
}

void Probe::OnConnect(struct mosquitto*, void* self, int rc) {
  auto* p = static_cast<Probe*>(self);
  std::lock_guard lock(p->mu_);
  p->connack_ = rc;
  p->cv_.notify_all();
}

void Probe::OnSubscribe(struct mosquitto*, void* self, int mid, int, const int*) {
  auto* p = static_cast<Probe*>(self);
  std::lock_guard lock(p->mu_);
  p->done_mids_.push_back(mid);
  p->cv_.notify_all();
}

// The library numbers subscriptions and publications from one counter per client, so a single list
// of finished ids serves both.
void Probe::OnPublish(struct mosquitto*, void* self, int mid) { OnSubscribe(nullptr, self, mid, 0, nullptr); }

void Probe::OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* m) {
  auto* p = static_cast<Probe*>(self);
  // The library frees the message after the callback, so it is copied. The payload goes by length
  // because it may hold zero bytes.
  ProbeMessage msg{m->topic, std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)),
                   m->qos, m->retain};
  std::lock_guard lock(p->mu_);
  p->messages_.push_back(std::move(msg));
  p->cv_.notify_all();
}

utils::Error Probe::WaitMid(int mid, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  bool ok = cv_.wait_for(lock, timeout, [&] {
    return std::find(done_mids_.begin(), done_mids_.end(), mid) != done_mids_.end();
  });
  return ok ? utils::Error() : utils::Errorf("probe: message {} not acknowledged", mid);
}

utils::Error Probe::Subscribe(const std::string& filter, int qos) {
  int mid = 0;
  if (int rc = mosquitto_subscribe(mosq_, &mid, filter.c_str(), qos); rc != MOSQ_ERR_SUCCESS) {
    return utils::Errorf("probe subscribe: {}", mosquitto_strerror(rc));
  }
  return WaitMid(mid, std::chrono::seconds(10));
}

utils::Error Probe::Publish(const std::string& topic, std::string_view payload, int qos, bool retain) {
  int mid = 0;
  if (int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                                 retain);
      rc != MOSQ_ERR_SUCCESS) {
    return utils::Errorf("probe publish: {}", mosquitto_strerror(rc));
  }
  return WaitMid(mid, std::chrono::seconds(10));
}

// Each wake-up scans again from the oldest message, so a repeated call with the same predicate
// returns the same message at once. `pred` runs with mu_ held and must not call back into the
// probe. The result is empty on a timeout.
std::optional<ProbeMessage> Probe::WaitFor(std::function<bool(const ProbeMessage&)> pred,
                                           std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<ProbeMessage> found;
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& m : messages_) {
      if (!pred || pred(m)) {
        found = m;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<ProbeMessage> Probe::WaitForTopic(const std::string& topic, std::chrono::milliseconds timeout) {
  return WaitFor([&](const ProbeMessage& m) { return m.topic == topic; }, timeout);
}

std::vector<ProbeMessage> Probe::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

}  // namespace support
