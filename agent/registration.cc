// Device registration: from MQTT (registration messages, first data of unknown devices) and
// from the gateway (thing commands).

#include "agent/agent.h"
#include <google/protobuf/util/message_differencer.h>

#include "device/encoding.h"
#include "framework/builders/builders.h"
#include "framework/constants/errors.h"
#include "framework/logger/log.h"
#include "framework/ops/metrics.h"

namespace agent {

namespace {
logger::ProcessLogger& Log() { return logger::Logger(); }

// Removes the registration mark on every way out, and gives back the registration's slot; then
// tells `ended`, if any.
class RegistrationMark {
 public:
  RegistrationMark(CachePtr cache, std::string id, std::function<void()> ended)
      : cache_(std::move(cache)), id_(std::move(id)), ended_(std::move(ended)) {}
  ~RegistrationMark() {
    slot.Release();
    cache_->DeleteRegistration(id_);
    if (ended_) ended_();
  }
  RegistrationMark(const RegistrationMark&) = delete;
  RegistrationMark& operator=(const RegistrationMark&) = delete;

  utils::Window::Slot slot;

 private:
  CachePtr cache_;
  std::string id_;
  std::function<void()> ended_;
};
}  // namespace

void genericAgent::HandleRegistrations(std::string_view payload) {
  const bool up = ready();
  if (!up && !store_) return;
  Log().Debug("Received registration message");
  if (auto err = checkSize(payload)) {
    Log().Error("Error during registration", {{"err", err}});
    return;
  }
  auto reg = device::UnmarshalRegistration(payload, "");
  if (!reg) {
    Log().Error("Error during registration", {{"err", reg.error()}});
    return;
  }
  // Kept for later while the gateway is away, and behind the device's stored messages.
  auto kept = [&] { return keep(store::Kind::Registration, config_->RootTopic.String(), reg->identifier, payload); };
  if (!up || backlog(reg->identifier)) {
    if (store_ && kept()) return;
    if (!up) return;
  }
  SessionPtr sp = snapshot();
  const Session& s = *sp;
  if (!s.cache) {
    (void)kept();  // the connection is closing
    return;
  }
  auto found = s.cache->Find(reg->identifier);
  if (!found) {
    auto charge = admit(s, utils::ByteBudget::Named(reg->identifier), reg->identifier, payload.size(), kept);
    if (!charge) return;
    // The task keeps the payload, not the decoded thing: a few dozen bytes instead of a Struct's
    // hundreds while a storm of registrations waits, and decoding it again costs little next to
    // the gateway request it waits for.
    bool fresh = postRegistration(s, reg->identifier,
                                  [this, sp, data = std::string(payload),
                                   charge = std::make_shared<utils::ByteBudget::Charge>(std::move(charge))](Mark mark) {
                                    charge->Reset();
                                    registerDevice(sp, data, "", std::move(mark));
                                  });
    // With a store it waits for the registration in progress.
    if (!fresh && !kept()) Log().Warn("Device is still registering", {{"identifier", reg->identifier}});
    return;
  }
  const device::DevicePtr& dev = *found;
  dev->Seen().Received(utils::UnixMilli());
  Log().Info("Existing device reconnected", {{"thing-id", dev->ThingId()}, {"identifier", reg->identifier}});
  if (dev->Mode() == gateway::ComState::INITIALIZE) {
    if (!kept()) {
      Log().Warn("Device is still registering", {{"thing-id", dev->ThingId()}, {"identifier", reg->identifier}});
    }
    return;
  }
  post(thingKey(dev->ThingId()), [this, sp, dev, thing = std::move(reg->thing)] { reRegistration(sp, dev, thing); });
}

bool genericAgent::postRegistration(const Session& s, const std::string& identifier, std::function<void(Mark)> work,
                                    std::function<void()> ended) {
  // Test and mark in one step: exactly one task creates the thing, and messages meeting the
  // mark are turned away at once instead of queueing behind it (or, with a store, kept behind it).
  if (!s.cache->TryAddRegistration(identifier)) return false;
  if (store_) {
    // The device's messages kept while it registered go on once the mark is gone.
    ended = [this, weak = weak_from_this(), identifier, ended = std::move(ended)] {
      if (ended) ended();
      if (auto self = weak.lock(); self && ready()) kickReplay(identifier);
    };
  }
  auto mark = std::make_shared<RegistrationMark>(s.cache, identifier, std::move(ended));
  // Beyond the window a registration waits here with its payload only, not as a started flow
  // holding its request: a storm of new devices costs little memory, and the flows in flight
  // meet no queue at the gateway's door.
  flows_->Submit(0, [this, mark, key = identifierKey(identifier), work = std::move(work)](bool open) mutable {
    mark->slot = utils::Window::Slot(flows_, 0);
    if (!open) return;  // the agent is going away
    post(key, [mark = Mark(std::move(mark)), work = std::move(work)] { work(mark); });
  });
  return true;
}

// Under the registration mark of the identifier (postRegistration) until it ends. A registration
// from a data message names the identifier of its topic, which the payload must match.
utils::Flow genericAgent::registerDevice(SessionPtr sp, std::string payload, std::string topicIdentifier,
                                         [[maybe_unused]] Mark mark) {
  const Session& s = *sp;
  const bool fromData = !topicIdentifier.empty();
  std::string identifier;
  gateway::CommandRequest create;
  {
    // Scoped: neither the payload nor the decoded thing is kept while the gateway answers.
    auto reg = device::UnmarshalRegistration(std::exchange(payload, {}), topicIdentifier);
    if (!reg) {
      if (fromData) {
        Log().Error("Error during registration", {{"identifier", topicIdentifier}, {"err", reg.error()}});
      } else {
        Log().Error("Error during registration", {{"err", reg.error()}});
      }
      co_return;
    }
    identifier = reg->identifier;
    create = *builders::SingleCommandBuilder()
                  .CreateCommand(0, "", gateway::CommandRequest::CREATE_THING, reg->thing)
                  .Get();
  }
  auto fail = [&](const utils::Error& err) {
    if (fromData) {
      Log().Error("Error during registration", {{"identifier", identifier}, {"err", err}});
    } else {
      Log().Error("Error during registration", {{"err", err}});
    }
  };
  // The message may have missed the cache just before an earlier registration of the same
  // identifier saved its device and dropped its mark: the thing exists, so it is not made again.
  if (s.cache->Find(identifier)) {
    Log().Debug("Device already registered", {{"identifier", identifier}});
    co_return;
  }
  auto reply = co_await request(s, identifierKey(fromData ? topicIdentifier : identifier), std::move(create));
  if (!reply) {
    fail(reply.error());
    co_return;
  }

  Log().Debug("Registering new device", {{"identifier", identifier}});
  auto made = device::NewSyncGeneric(*reply);
  if (made.error) {
    if (made.device) {
      Log().Error("Removing device due to a critical error",
                  {{"thing-id", made.device->ThingId()}, {"identifier", identifier}});
      auto del = builders::SingleCommandBuilder()
                     .CreateCommand(made.device->ThingId(), "", gateway::CommandRequest::DELETE_THING, nullptr)
                     .Get();
      (void)s.service->ASynchronousRequestCommand(*del);
    }
    fail(made.error);
    co_return;
  }
  const auto& dev = made.device;
  // "offline" before the device can be found: a connection message then reports after it.
  sendState(s, dev->ThingId(), "offline");
  (void)s.cache->Save(dev->ThingId(), dev);
  // Its first message, and the "offline" reported before it could be found.
  dev->Seen().Received(utils::UnixMilli());
  dev->Seen().Reported("offline", utils::UnixMilli());
  if (auto main_id = dev->MainIdentifier()) s.cache->UpdateIdentifiers(dev->ThingId(), *main_id);
  dev->UpdateMode(gateway::ComState::READY);
  ops::Add(ops::Counter::kThingsCreated);
}

utils::Flow genericAgent::reRegistration(SessionPtr sp, device::DevicePtr dev, google::protobuf::Struct thing) {
  const Session& s = *sp;
  const uint64_t thing_id = dev->ThingId();
  dev->UpdateMode(gateway::ComState::INITIALIZE);
  auto current = dev->CloneConfiguration();
  if (!current || !current->has_value() || current->value().fields().empty()) {
    Log().Error("Configuration error", {{"err", constants::ErrConfigNotFound}});
    dev->UpdateMode(gateway::ComState::TERMINATED);
    co_return;
  }
  google::protobuf::Struct incoming;
  if (auto it = thing.fields().find("configuration");
      it != thing.fields().end() && it->second.has_struct_value()) {
    incoming = it->second.struct_value();
  }
  google::protobuf::Struct changed;
  const auto& have = current->value().fields();
  for (const char* key : {"identifier", "format"}) {
    auto in = incoming.fields().find(key);
    if (in == incoming.fields().end()) continue;  // nothing new for this key
    auto old = have.find(key);
    if (old == have.end() || !google::protobuf::util::MessageDifferencer::Equals(old->second, in->second)) {
      (*changed.mutable_fields())[key] = in->second;
    }
  }
  if (!changed.fields().empty()) {
    for (const auto& [k, v] : changed.fields()) (*current->mutable_value()->mutable_fields())[k] = v;
    google::protobuf::Struct payload;
    *(*payload.mutable_fields())["configuration"].mutable_struct_value() = changed;
    auto update = builders::SingleCommandBuilder()
                      .CreateCommand(thing_id, "", gateway::CommandRequest::UPDATE_THING, payload)
                      .Get();
    auto reply = co_await request(s, thingKey(thing_id), *update);
    if (!reply) {
      Log().Error("Configuration error", {{"thing-id", thing_id}, {"err", reply.error()}});
      dev->UpdateMode(gateway::ComState::TERMINATED);
      co_return;
    }
    (void)dev->SaveConfiguration(*current);
    if (changed.fields().contains("identifier")) {
      if (auto main_id = dev->MainIdentifier()) s.cache->UpdateIdentifiers(thing_id, *main_id);
    }
  }
  dev->ResetDoOnce();
  sendState(s, thing_id, "offline");
  dev->UpdateMode(gateway::ComState::READY);
  ops::Add(ops::Counter::kReRegistrations);
}

utils::Error genericAgent::HandleThing(const gateway::Thing& thing) {
  const uint64_t thing_id = thing.id().thingid();
  // The whole ID (thing id and name), in its text form; made only for debug lines, which a known
  // fleet's announcement would otherwise pay for with every thing.
  const bool debug = Log().Enabled(logger::Level::Debug);
  const std::string id_text = debug ? thing.id().ShortDebugString() : std::string();
  if (debug) Log().Debug("Handle thing creation", {{"thing-id", id_text}});
  SessionPtr sp = snapshot();
  const Session& s = *sp;
  if (!s.cache) return utils::Errorf("error handling thing: agent is not initialized");
  auto found = s.cache->Get(thing_id);
  if (!found) {
    if (debug) Log().Debug("New device", {{"info", id_text}});
    auto dev = device::NewAsyncGeneric(thing.id());
    if (auto err = s.cache->Save(thing_id, dev)) return err;
    {
      // A known fleet's announcement brings one report per thing, as fast as the gateway sends
      // the commands: on the bulk lane, where there is one, they keep pace with the announcement
      // on a thread other than the command stream's, and are through when READY comes. Their
      // timestamps still tell the gateway which of a thing's reports is newer.
      baseagent::BulkSends bulk;
      sendState(s, thing_id, "offline");
    }
    if (debug) Log().Debug("Device registered", {{"thing-id", thing_id}});
    return {};
  }
  if (debug) Log().Debug("Existing device", {{"thing-id", thing_id}});
  (*found)->ResetDoOnce();
  (void)(*found)->UpdateAttributes(thing.attributes());
  return {};
}

}  // namespace agent
