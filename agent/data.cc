// Device data and connection messages.

#include "agent/agent.h"
#include "device/encoding.h"
#include "device/factory.h"
#include "framework/logger/log.h"
#include "framework/utils/parser.h"
#include "wrap/zent-mqtt/topics.h"

namespace agent {

namespace {
logger::ProcessLogger& Log() { return logger::Logger(); }
}  // namespace

void genericAgent::HandleValueUpdates(std::string_view topic, std::string_view payload) {
  if (!ready()) return;
  // On the delivery thread for every message: the field is built only when it is written.
  if (Log().Enabled(logger::Level::Debug)) Log().Debug("Received data message", {{"topic", std::string(topic)}});
  auto levels = utils::SplitStringView(topic, '/');
  if (levels.size() < 2) return;
  std::string identifier(levels.back());
  SessionPtr sp = snapshot();
  const Session& s = *sp;
  if (!s.cache) return;
  auto found = s.cache->Find(identifier);
  if (!found) {
    Log().Info("New device connected", {{"identifier", identifier}});
    if (auto err = checkSize(payload)) {
      Log().Error("Error during registration", {{"identifier", identifier}, {"err", err}});
      return;
    }
    if (!postRegistration(s, identifier,
                          [this, sp, identifier, data = std::string(payload)] { registerFromData(*sp, identifier, data); })) {
      Log().Warn("Device is still registering", {{"identifier", identifier}});
    }
    return;
  }
  device::DevicePtr dev = std::move(*found);
  if (dev->Mode() != gateway::ComState::READY) {
    Log().Warn("Device is not ready", {{"thing-id", dev->ThingId()}, {"identifier", identifier}});
    return;
  }
  if (auto err = checkSize(payload)) {
    // Reported in the device's turn, so the state does not overtake its earlier messages.
    (void)post(thingKey(dev->ThingId()), [this, sp, dev, identifier, err] {
      const Session& s = *sp;
      Log().Error("Error receiving data", {{"thing-id", dev->ThingId()}, {"identifier", identifier}, {"error", err}});
      sendState(s, dev->ThingId(), "error", {thingstate::WithError(err)});
      dev->ResetDoOnce();
    });
    return;
  }
  std::string key = thingKey(dev->ThingId());
  // Most messages need nothing from the gateway but a send: when the device has nothing else in
  // flight, the message is handled here, without the hand-over to a worker.
  if (strand_->TryRunHere(key, [&] { return dataTask(sp, dev, identifier, payload, /*mustNotWait=*/true); })) return;
  (void)post(key, [this, sp, dev, identifier, data = std::string(payload)] {
    if (auto rest = dataTask(sp, dev, identifier, data, /*mustNotWait=*/false)) rest();
  });
}

void genericAgent::registerFromData(const Session& s, const std::string& identifier, const std::string& payload) {
  auto reg = device::UnmarshalRegistration(payload, identifier);
  if (!reg) {
    Log().Error("Error during registration", {{"identifier", identifier}, {"err", reg.error()}});
    return;
  }
  if (auto err = newRegistration(s, reg->thing, reg->identifier)) {
    Log().Error("Error during registration", {{"identifier", reg->identifier}, {"err", err}});
  }
}

utils::KeyedStrand::Task genericAgent::dataTask(const SessionPtr& sp, const device::DevicePtr& dev,
                                                const std::string& identifier, std::string_view payload,
                                                bool mustNotWait) {
  const Session& s = *sp;
  const uint64_t thing_id = dev->ThingId();
  // An earlier task of the device (a failed reconciliation) may have taken it out of READY.
  if (dev->Mode() != gateway::ComState::READY) {
    Log().Warn("Device is not ready", {{"thing-id", thing_id}, {"identifier", identifier}});
    return {};
  }
  auto state = device::UnmarshalState(payload, *dev);
  if (!state) {
    Log().Error("Error receiving data", {{"thing-id", thing_id}, {"identifier", identifier}, {"error", state.error()}});
    utils::KeyedStrand::Task report = [this, sp, dev, err = state.error()] {
      sendState(*sp, dev->ThingId(), "error", {thingstate::WithError(err)});
      dev->ResetDoOnce();
    };
    if (mustNotWait && !s.service->SendSlotFree()) return report;
    report();
    return {};
  }
  if (!state->commands.empty() || (mustNotWait && !s.service->SendSlotFree())) {
    return [this, sp, dev, identifier, state = std::move(*state)]() mutable { sendData(*sp, dev, identifier, state); };
  }
  sendData(s, dev, identifier, *state);
  return {};
}

void genericAgent::sendData(const Session& s, const device::DevicePtr& dev, const std::string& identifier,
                            device::State& state) {
  const uint64_t thing_id = dev->ThingId();
  auto& updates = state.updates;
  if (!state.commands.empty()) {
    dev->UpdateMode(gateway::ComState::INITIALIZE);
    for (const auto& command : state.commands) {
      const std::string& name = command.id().name();
      auto reply = s.service->SynchronousRequestCommand(command, opts_.syncTimeout);
      if (!reply) {
        Log().Error("Error while executing command",
                    {{"thing-id", thing_id},
                     {"identifier", identifier},
                     {"property", name},
                     {"command", gateway::CommandRequest::CommandType_Name(command.type())},
                     {"error", reply.error()}});
        if (!name.empty()) updates.erase(name);
        continue;
      }
      if (command.type() == gateway::CommandRequest::UPDATE_THING) continue;
      if (reply->empty() || !reply->front().has_property()) {
        // Nothing to store; the value is still sent.
        Log().Error("Error while saving property", {{"thing-id", thing_id},
                                                     {"identifier", identifier},
                                                     {"property", name},
                                                     {"error", "the reply holds no property"}});
        continue;
      }
      (void)dev->SaveProperty(reply->front().property());
    }
    dev->UpdateMode(gateway::ComState::READY);
  }
  if (!updates.empty()) {
    std::vector<baseagent::PropertyDelta> deltas;
    deltas.reserve(updates.size());
    for (auto& [name, vu] : updates) {
      deltas.push_back({name, std::move(*vu.mutable_value()), vu.timestamp()});
    }
    (void)s.service->UpdatePropertyValue(thing_id, std::move(deltas));
  }
  if (dev->EnableStatusUpdate()) sendState(s, thing_id, "online");
}

void genericAgent::HandleConnections(std::string_view topic, std::string_view payload) {
  if (!ready()) return;
  if (Log().Enabled(logger::Level::Debug)) {
    Log().Debug("Received connection message", {{"topic", std::string(topic)}});
  }
  auto levels = utils::SplitStringView(topic, '/');
  if (levels.size() < 3) return;
  SessionPtr sp = snapshot();
  const Session& s = *sp;
  if (!s.cache) return;
  auto found = s.cache->Find(levels[levels.size() - 2]);
  if (!found) return;
  device::DevicePtr dev = std::move(*found);
  const uint64_t thing_id = dev->ThingId();
  (void)post(thingKey(thing_id), [this, sp, dev = std::move(dev), data = std::string(payload)] { connectionTask(*sp, dev, data); });
}

void genericAgent::connectionTask(const Session& s, const device::DevicePtr& dev, const std::string& payload) {
  const uint64_t thing_id = dev->ThingId();
  std::string_view text;
  if (zmqtt::IsConnectSignal(payload)) {
    sendState(s, thing_id, "online");
    text = "Device connected";
  } else if (zmqtt::IsDisconnectSignal(payload)) {
    sendState(s, thing_id, "offline");
    dev->ResetDoOnce();
    text = "Device disconnected";
  }
  if (auto id = dev->MainIdentifier()) {
    Log().Debug(text, {{"thing-id", thing_id}, {"identifier", *id}});
  } else {
    Log().Debug(text, {{"thing-id", thing_id}});
  }
}

}  // namespace agent
