// Gateway commands that reach a single device: configurations, properties, writes, deletions
// and actions.

#include <optional>

#include <google/protobuf/util/message_differencer.h>

#include "agent/agent.h"
#include "device/encoding.h"
#include "framework/builders/builders.h"
#include "framework/constants/errors.h"
#include "framework/logger/log.h"
#include "framework/protoutils/protoutils.h"

namespace agent {

namespace {
logger::ProcessLogger& Log() { return logger::Logger(); }

utils::Error NotHere(std::string_view what, uint64_t thing_id) {
  return utils::Errorf("error handling {}: device with id {} does not exist in this agent", what, thing_id);
}

utils::Result<device::DevicePtr> Lookup(const CachePtr& cache, uint64_t thing_id) {
  // There is no cache before Initialize and after Close; the handlers then answer as for an
  // unknown device.
  if (!cache) return utils::Fail(constants::ErrNotFound);
  return cache->Get(thing_id);
}

// The pointer leads into `s` and is valid while `s` lives unchanged; null means the field is
// absent.
const google::protobuf::Value* Field(const google::protobuf::Struct& s, const char* key) {
  auto it = s.fields().find(key);
  return it == s.fields().end() ? nullptr : &it->second;
}
}  // namespace

utils::Error genericAgent::HandleConfiguration(const gateway::Config& config) {
  const uint64_t thing_id = config.id().thingid();
  // A gateway that knows many things announces each at start: its fields are built only when
  // debug lines are written.
  if (Log().Enabled(logger::Level::Debug)) {
    Log().Debug("Handling configuration", {{"thing-id", thing_id}, {"property", config.id().name()}});
  }
  SessionPtr sp = snapshot();
  const Session& s = *sp;
  auto found = Lookup(s.cache, thing_id);
  if (!found) return NotHere("config", thing_id);
  const device::DevicePtr& dev = *found;
  if (auto err = device::ValidateConfiguration(&config)) {
    Log().Error("Configuration error", {{"err", err}});
    return err;
  }
  auto current = dev->CloneConfiguration();
  // The identifier the device goes by now; a refused one leaves it in place.
  const auto held = dev->MainIdentifier();
  const auto wanted = device::ConfigurationIdentifier(config.value());

  // A device that keeps its identifier has the gateway told so; one without any is unusable.
  auto refuse = [&](const utils::Error& err) {
    if (!held) {
      sendState(s, thing_id, "error", {thingstate::WithError(err)});
      return err;
    }
    (void)s.service->TriggerEvent(thing_id, "changed_identifier", protoutils::ToValue(err.Message()));
    google::protobuf::Struct restore;
    auto& conf = *(*restore.mutable_fields())["configuration"].mutable_struct_value();
    (*conf.mutable_fields())["identifier"].set_string_value(*held);
    auto request = builders::SingleCommandBuilder()
                       .CreateCommand(thing_id, "", gateway::CommandRequest::UPDATE_THING, restore)
                       .Get();
    // Its answer changes nothing here: the command stream does not wait for it.
    s.service->RequestCommand(*request, opts_.syncTimeout, [](const baseagent::Answer&) {});
    return err;
  };

  if (initializing() || !current) {
    if (!wanted) {
      // With no identifier to keep, stored all the same: the device has its format, and its
      // writes and actions fail for want of an identifier.
      if (!held) (void)dev->SaveConfiguration(config);
      return refuse(wanted.error());
    }
    const std::string& identifier = *wanted;
    if (auto other = s.cache->Find(identifier); other && (*other)->ThingId() != thing_id) {
      // Stored without the identifier: the thing's writes and actions must not reach the device
      // that holds it. One with an identifier of its own keeps that.
      if (!held) {
        gateway::Config without = config;
        without.mutable_value()->mutable_fields()->erase("identifier");
        (void)dev->SaveConfiguration(without);
      }
      auto err = utils::Errorf("identifier <{}> is already used by device id {}", identifier, (*other)->ThingId());
      sendState(s, thing_id, "error", {thingstate::WithError(err)});
      return err;
    }
    (void)dev->SaveConfiguration(config);
    s.cache->UpdateIdentifiers(thing_id, identifier);
    return {};
  }

  if (!wanted) return refuse(wanted.error());
  static const google::protobuf::Value kAbsent;
  const google::protobuf::Value* old_id = current->has_value() ? Field(current->value(), "identifier") : nullptr;
  const google::protobuf::Value* new_id = Field(config.value(), "identifier");
  if (google::protobuf::util::MessageDifferencer::Equals(old_id ? *old_id : kAbsent, new_id ? *new_id : kAbsent)) {
    return {};
  }
  const std::string& identifier = *wanted;
  if (auto other = s.cache->Find(identifier); other && (*other)->ThingId() != thing_id) {
    return refuse(utils::Errorf("identifier cannot be updated: <{}> is already used by device id {}", identifier,
                                (*other)->ThingId()));
  }

  (void)dev->SaveConfiguration(config);
  std::string stored = dev->MainIdentifier().value_or("");
  s.cache->UpdateIdentifiers(thing_id, stored);
  (void)s.service->TriggerEvent(
      thing_id, "changed_identifier",
      protoutils::ToValue(fmt::format("updated identifier: {} is used for MQTT communication", stored)));
  return {};
}

utils::Error genericAgent::HandleProperty(const gateway::Property& property) {
  const uint64_t thing_id = property.id().thingid();
  if (Log().Enabled(logger::Level::Debug)) {
    Log().Debug("Handling property",
                {{"thing-id", property.id().ShortDebugString()}, {"property", property.id().name()}});
  }
  SessionPtr sp = snapshot();
  const Session& s = *sp;
  auto found = Lookup(s.cache, thing_id);
  if (!found) return NotHere("property", thing_id);
  (void)(*found)->SaveProperty(property);
  return {};
}

void genericAgent::HandleWrite(const gateway::Write& write, baseagent::Reply reply) {
  const uint64_t thing_id = write.id().thingid();
  const std::string& name = write.id().name();
  Log().Debug("Write property", {{"thing-id", thing_id}, {"property", name}});
  SessionPtr sp = snapshot();
  auto found = Lookup(sp->cache, thing_id);
  if (!found) return reply(NotHere("write", thing_id));
  const device::DevicePtr& dev = *found;

  // The result comes later, after `write` may be gone, so the callback owns copies of the name and
  // value. The agent is held weakly, as the answer can outlive it, while `sp` keeps the service
  // alive. A write that cannot be encoded takes the same error path, at once.
  publish(*sp, config_->PostTopics->Write, dev->MarshalWrite(write),
          [weak = weak_from_this(), sp, thing_id, name, value = write.value(),
           reply = std::move(reply)](utils::Error err) {
            auto self = weak.lock();
            if (err) {
              Log().Warn("Error writing property", {{"thing-id", thing_id}, {"property", name}, {"err", err}});
              // Sending a state needs the agent's sendState, so the warning is left out once the
              // agent is gone; the reply is given either way.
              if (self) {
                self->sendState(*sp, thing_id, "warning",
                                {thingstate::WithReason("write request error: {}", err.Message())});
              }
              return reply(err);
            }
            (void)sp->service->ConfirmPropertyWrite(thing_id, {baseagent::PropertyDelta{name, value, 0}});
            // The gateway is told the new value before the command is answered.
            reply({});
          });
}

// The name decides the scope: with one, that property goes and the thing stays; an empty name
// removes the whole thing from the cache.
utils::Error genericAgent::HandleDelete(const gateway::Delete& del) {
  const uint64_t thing_id = del.id().thingid();
  const std::string& name = del.id().name();
  Log().Debug("Handling deletion", {{"thing-id", thing_id}, {"property", name}});
  SessionPtr sp = snapshot();
  const Session& s = *sp;
  auto found = Lookup(s.cache, thing_id);
  if (!found) return NotHere("delete", thing_id);
  if (!name.empty()) {
    Log().Warn("Deleting property", {{"thing-id", thing_id}, {"property", name}});
    return (*found)->DeleteProperty(name);
  }
  Log().Warn("Deleting thing", {{"thing-id", thing_id}});
  // Drops the thing's last timestamp, so the clock's map does not keep entries for deleted things.
  // A later report under this id starts from the current time.
  if (s.stamps) s.stamps->Forget(thing_id);
  return s.cache->Delete(thing_id);
}

// Of the actions, "manual_configuration" alone does work: it publishes the device's configuration
// and answers once the broker has. The outcome goes out twice, as an action response for the
// gateway and through `reply`.
void genericAgent::HandleAction(const gateway::Action& action, baseagent::Reply reply) {
  // Without a request or an action id there is nothing to respond to, so this counts as done.
  if (!action.has_request() || action.request().action_id().empty()) return reply({});
  const uint64_t thing_id = action.id().thingid();
  const std::string& name = action.id().name();
  const std::string& action_id = action.request().action_id();
  Log().Debug("Action request", {{"thing-id", thing_id}, {"action", name}});
  SessionPtr sp = snapshot();
  auto found = Lookup(sp->cache, thing_id);
  if (!found) return reply(NotHere("action", thing_id));
  const device::DevicePtr& dev = *found;

  // Accepted without doing anything, and without an action response.
  if (name == "connect" || name == "disconnect") return reply({});
  if (name != "manual_configuration") return reply(utils::Errorf("action {} is not supported", name));

  // Copied because `action` may be gone when the broker answers. An absent input stays distinct
  // from an empty one and is passed on as null.
  std::optional<google::protobuf::Value> input;
  if (action.request().has_input()) input = action.request().input();
  // The lambda copies the strings behind the `name` and `action_id` references. It needs the
  // session but not the agent, so a late answer still reaches the service after the agent is gone.
  publish(*sp, config_->PostTopics->Config, dev->MarshalConfiguration(),
          [sp, thing_id, name, action_id, input = std::move(input), reply = std::move(reply)](utils::Error err) {
            if (err) {
              Log().Error("Error while processing action",
                          {{"thing-id", thing_id}, {"action", name}, {"action-id", action_id}, {"err", err}});
              (void)sp->service->ResponseToAction(protoutils::ActionResponse(thing_id, action_id, name, api::FAILURE,
                                                                             protoutils::ToValue(err.Message())));
              return reply(err);
            }
            Log().Debug("Action correctly processed",
                        {{"thing-id", thing_id}, {"action", name}, {"action-id", action_id}});
            (void)sp->service->ResponseToAction(
                protoutils::ActionResponse(thing_id, action_id, name, api::SUCCESS, input ? &*input : nullptr));
            reply({});
          });
}

}  // namespace agent
