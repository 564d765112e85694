// Device data and connection messages.

#include "agent/agent.h"
#include "device/encoding.h"
#include "device/factory.h"
#include "framework/logger/log.h"
#include "wrap/zent-mqtt/topics.h"

namespace agent {

namespace {
logger::ProcessLogger& Log() { return logger::Logger(); }
}  // namespace

void genericAgent::HandleValueUpdates(std::string_view topic, std::string_view topicIdentifier,
                                      std::string_view payload) {
  const bool up = ready();
  if (!up && !store_) return;
  // On the delivery thread for every message: the field is built only when it is written.
  if (Log().Enabled(logger::Level::Debug)) Log().Debug("Received data message", {{"topic", std::string(topic)}});
  // A topic with an empty device level names no device.
  if (topicIdentifier.empty()) return;
  // Kept for later while the gateway is away, and behind the device's stored messages.
  auto kept = [&] { return keep(store::Kind::Data, topic, topicIdentifier, payload); };
  if (!up || backlog(topicIdentifier)) {
    if (store_ && kept()) return;
    if (!up) return;
  }
  std::string identifier(topicIdentifier);
  SessionPtr sp = snapshot();
  const Session& s = *sp;
  if (!s.cache) {
    (void)kept();  // the connection is closing
    return;
  }
  auto found = s.cache->Find(identifier);
  if (!found) {
    Log().Info("New device connected", {{"identifier", identifier}});
    if (auto err = checkSize(payload)) {
      Log().Error("Error during registration", {{"identifier", identifier}, {"err", err}});
      return;
    }
    auto charge = admit(s, utils::ByteBudget::Named(identifier), identifier, payload.size(), kept);
    if (!charge) return;
    if (!postRegistration(s, identifier,
                          [this, sp, identifier, data = std::string(payload),
                           charge = std::make_shared<utils::ByteBudget::Charge>(std::move(charge))](Mark mark) {
                            charge->Reset();
                            registerDevice(sp, data, identifier, std::move(mark));
                          })) {
      // With a store it waits for the registration in progress.
      if (!kept()) Log().Warn("Device is still registering", {{"identifier", identifier}});
      return;
    }
    // With a store its values follow the registration it caused.
    (void)kept();
    return;
  }
  device::DevicePtr dev = std::move(*found);
  dev->Seen().Received(utils::UnixMilli());
  if (dev->Mode() != gateway::ComState::READY) {
    // A device whose registration or reconciliation is in progress: with a store its message
    // waits for it.
    if (dev->Mode() == gateway::ComState::INITIALIZE && kept()) return;
    Log().Warn("Device is not ready", {{"thing-id", dev->ThingId()}, {"identifier", identifier}});
    return;
  }
  if (auto err = checkSize(payload)) {
    // Reported in the device's turn, so the state does not overtake its earlier messages.
    post(thingKey(dev->ThingId()), [this, sp, dev, identifier, err] {
      const Session& s = *sp;
      Log().Error("Error receiving data", {{"thing-id", dev->ThingId()}, {"identifier", identifier}, {"error", err}});
      sendState(s, dev->ThingId(), "error", {thingstate::WithError(err)});
      dev->ResetDoOnce();
    });
    return;
  }
  auto charge = admit(s, dev->ThingId(), identifier, payload.size(), kept);
  if (!charge) return;
  std::string key = thingKey(dev->ThingId());
  // Most messages need nothing from the gateway but a send: when the device has nothing else in
  // flight and this thread keeps up, the message is handled here, without the hand-over to a
  // worker. Once this thread would be mostly busy, devices' messages go to their turns on the
  // workers instead, so that one thread is not the limit. Its sends hold their own bytes from
  // here on.
  // One clock reading stands for the message's arrival and the start of its work here.
  const auto arrived = utils::LoadGauge::Clock::now();
  auto task = [&] {
    dataTask(sp, dev, identifier, payload, charge, liveOrigin(store::Kind::Data, topic, identifier, payload));
    intake_.Spent(utils::LoadGauge::Clock::now() - arrived);
    return utils::KeyedStrand::Task();
  };
  if (!intake_.Arrive(arrived) && strand_->TryRunHere(key, task)) return;
  post(key, [this, sp, dev, identifier, data = std::string(payload),
             charge = std::make_shared<utils::ByteBudget::Charge>(std::move(charge)),
             origin = liveOrigin(store::Kind::Data, topic, identifier, payload)]() mutable {
    dataTask(sp, dev, identifier, data, *charge, std::move(origin));
  });
}

void genericAgent::dataTask(const SessionPtr& sp, const device::DevicePtr& dev, const std::string& identifier,
                            std::string_view payload, utils::ByteBudget::Charge& charge, Origin origin) {
  const Session& s = *sp;
  auto state = decode(s, dev, identifier, payload, origin.at);
  if (!state) return origin.Finish(true);
  if (!state->commands.empty()) {
    // The device's turn waits for a place in the request window holding the payload only, not
    // the decoded message: a flood of such messages waits small. The flow then runs in the
    // device's next turn, on a worker, never here.
    flows_->Submit(0, [this, sp, dev, identifier, wake = strand_->Suspend(thingKey(dev->ThingId())),
                       data = std::string(payload), charge = std::move(charge),
                       origin = std::move(origin)](bool open) mutable {
      auto slot = std::make_shared<utils::Window::Slot>(flows_, 0);
      if (!open) return origin.Finish(false);  // the agent is going away
      wake([this, sp = std::move(sp), dev = std::move(dev), identifier = std::move(identifier),
            data = std::make_shared<std::string>(std::move(data)),
            charge = std::make_shared<utils::ByteBudget::Charge>(std::move(charge)), slot = std::move(slot),
            origin = std::make_shared<Origin>(std::move(origin))] {
        dataFlow(sp, dev, identifier, std::move(*data), std::move(*charge), std::move(*slot), std::move(*origin));
      });
    });
    return;
  }
  charge.Reset();  // the sends hold their own bytes
  sendValues(s, dev, identifier, *state, std::move(origin));
}

std::optional<device::State> genericAgent::decode(const Session& s, const device::DevicePtr& dev,
                                                  const std::string& identifier, std::string_view payload, int64_t at) {
  const uint64_t thing_id = dev->ThingId();
  // An earlier task of the device (a failed reconciliation) may have taken it out of READY.
  if (dev->Mode() != gateway::ComState::READY) {
    Log().Warn("Device is not ready", {{"thing-id", thing_id}, {"identifier", identifier}});
    return std::nullopt;
  }
  auto state = device::UnmarshalState(payload, *dev, static_cast<size_t>(config_->Limits.maxNewProperties));
  if (!state) {
    Log().Error("Error receiving data", {{"thing-id", thing_id}, {"identifier", identifier}, {"error", state.error()}});
    sendState(s, thing_id, "error", {thingstate::WithError(state.error())}, at);
    dev->ResetDoOnce();
    return std::nullopt;
  }
  return std::move(*state);
}

utils::Flow genericAgent::dataFlow(SessionPtr sp, device::DevicePtr dev, std::string identifier, std::string payload,
                                   utils::ByteBudget::Charge charge, utils::Window::Slot slot, Origin origin) {
  const Session& s = *sp;
  const uint64_t thing_id = dev->ThingId();
  const std::string key = thingKey(thing_id);
  // Decoded again: cheap next to the requests it waits for, and what waited was the payload only.
  auto decoded = decode(s, dev, identifier, std::exchange(payload, {}), origin.at);
  if (!decoded) {
    origin.Finish(true);
    co_return;
  }
  device::State& state = *decoded;
  auto& updates = state.updates;
  dev->UpdateMode(gateway::ComState::INITIALIZE);
  for (auto& command : state.commands) {
    const std::string name = command.id().name();
    const auto type = command.type();
    auto reply = co_await request(s, key, std::move(command));
    if (!reply) {
      Log().Error("Error while executing command",
                  {{"thing-id", thing_id},
                   {"identifier", identifier},
                   {"property", name},
                   {"command", gateway::CommandRequest::CommandType_Name(type)},
                   {"error", reply.error()}});
      if (!name.empty()) updates.erase(name);
      continue;
    }
    if (type == gateway::CommandRequest::UPDATE_THING) {
      // Only now the device writes in the new format: a refused switch counts again next time.
      if (state.format) (void)device::ApplyFormat(*dev, *state.format);
      continue;
    }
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
  slot.Release();
  charge.Reset();
  // Stored while the device's properties were being made, its later messages go on now.
  if (store_) kickReplay(identifier);
  sendValues(s, dev, identifier, state, std::move(origin));
}

void genericAgent::sendValues(const Session& s, const device::DevicePtr& dev, const std::string& identifier,
                              device::State& state, Origin origin) {
  baseagent::BulkSends bulk(origin.bulk);
  auto& updates = state.updates;
  if (!updates.empty()) {
    // What the update will weigh once encoded (a few dozen bytes per delta besides its name and
    // value): a message the gateway would refuse is refused here, for this device only.
    constexpr size_t kDeltaBytes = 64;
    size_t size = 0;
    for (const auto& [name, vu] : updates) size += 2 * name.size() + vu.value().ByteSizeLong() + kDeltaBytes;
    if (const auto limit = static_cast<size_t>(s.service->MessageLimit()); size > limit) {
      auto err = utils::Errorf("values of about {} bytes once encoded are over the gateway message limit of {} bytes",
                               size, limit);
      Log().Error("Error receiving data", {{"thing-id", dev->ThingId()}, {"identifier", identifier}, {"error", err}});
      sendState(s, dev->ThingId(), "error", {thingstate::WithError(err)}, origin.at);
      dev->ResetDoOnce();
      return origin.Finish(true);
    }
  }
  if (!updates.empty()) {
    std::vector<baseagent::PropertyDelta> deltas;
    deltas.reserve(updates.size());
    for (auto& [name, vu] : updates) {
      // A replayed value carries the time its message came, unless the device stamped it.
      const int64_t stamp = vu.timestamp() > 0 ? vu.timestamp() : origin.at;
      deltas.emplace_back(name, std::move(*vu.mutable_value()), stamp);
    }
    origin.FinishWith(s.service->UpdatePropertyValue(dev->ThingId(), std::move(deltas)));
  }
  sendOnlineOnce(s, dev, origin.at);
  origin.Finish(true);
}

void genericAgent::HandleConnections(std::string_view topic, std::string_view identifier, std::string_view payload) {
  const bool up = ready();
  if (!up && !store_) return;
  if (Log().Enabled(logger::Level::Debug)) {
    Log().Debug("Received connection message", {{"topic", std::string(topic)}});
  }
  if (identifier.empty()) return;
  // Kept for later while the gateway is away, and behind the device's stored messages.
  auto kept = [&] { return keep(store::Kind::Connection, topic, identifier, payload); };
  if (!up || backlog(identifier)) {
    if (store_ && kept()) return;
    if (!up) return;
  }
  SessionPtr sp = snapshot();
  const Session& s = *sp;
  if (!s.cache) {
    (void)kept();  // the connection is closing
    return;
  }
  auto found = s.cache->Find(identifier);
  if (!found) {
    // With a store a device's signal waits for its registration in progress.
    if (s.cache->IsRegistering(identifier)) (void)kept();
    return;
  }
  device::DevicePtr dev = std::move(*found);
  dev->Seen().Received(utils::UnixMilli());
  const uint64_t thing_id = dev->ThingId();
  // Never refused: a state report is not lost for want of memory (a signal is a byte or two).
  post(thingKey(thing_id), [this, sp, dev = std::move(dev), data = std::string(payload),
                            origin = liveOrigin(store::Kind::Connection, topic, identifier, payload)]() mutable {
    connectionTask(*sp, dev, data, std::move(origin));
  });
}

void genericAgent::connectionTask(const Session& s, const device::DevicePtr& dev, const std::string& payload,
                                  Origin origin) {
  baseagent::BulkSends bulk(origin.bulk);
  const uint64_t thing_id = dev->ThingId();
  std::string_view text;
  if (zmqtt::IsConnectSignal(payload)) {
    origin.FinishWith(sendState(s, thing_id, "online", {}, origin.at));
    text = "Device connected";
  } else if (zmqtt::IsDisconnectSignal(payload)) {
    origin.FinishWith(sendState(s, thing_id, "offline", {}, origin.at));
    dev->ResetDoOnce();
    text = "Device disconnected";
  }
  origin.Finish(true);
  if (auto id = dev->MainIdentifier()) {
    Log().Debug(text, {{"thing-id", thing_id}, {"identifier", *id}});
  } else {
    Log().Debug(text, {{"thing-id", thing_id}});
  }
}

}  // namespace agent
