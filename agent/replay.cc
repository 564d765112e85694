// Device messages kept in the store while the gateway could not take them, and their replay.
//
// A device's stored messages replay one at a time, in the order they came, through the paths a
// live message takes; the next one starts when the gateway has answered what the previous one
// produced, which is also when it leaves the store. A turn reads a batch of the device's oldest
// messages and replays them. While a device has stored messages its new ones are stored behind
// them; such a device, sending now, replays at once, one message in flight as a live device has.
// The backlogs no device is adding to (what an outage left) take turns, a bounded number at a
// time: their sends stay well inside the send window and add little to a live send's wait, so a
// device without a backlog never waits behind them.

#include "agent/agent.h"

#include <algorithm>
#include <deque>
#include <iterator>

#include "device/encoding.h"
#include "framework/logger/log.h"
#include "framework/ops/metrics.h"

namespace agent {

namespace {
logger::ProcessLogger& Log() { return logger::Logger(); }

// Refusals by the gateway after which a stored message is given up.
constexpr int kMaxAttempts = 3;

// Devices sending now that replay at a time, for each turn of the backlogs.
constexpr size_t kLiveTurnsPerTurn = 8;
// Stored messages a turn reads at once, and replays before the device goes back in line.
constexpr size_t kReplayBatch = 32;

std::string replayKey(const std::string& key) { return "replay/" + key; }
}  // namespace

bool genericAgent::keep(store::Kind kind, std::string_view topic, std::string_view key, std::string_view payload,
                        int64_t at) {
  if (!store_) return false;
  store::Message m;
  m.key = std::string(key);
  m.kind = kind;
  m.topic = std::string(topic);
  m.payload = std::string(payload);
  m.receivedMs = at > 0 ? at : utils::UnixMilli();
  if (!store_->Append(std::move(m))) return false;
  if (ready()) kickReplay(std::string(key));
  return true;
}

Origin genericAgent::liveOrigin(store::Kind kind, std::string_view topic, std::string_view key,
                                std::string_view payload) {
  if (!store_) return {};
  Origin o;
  o.done = [this, weak = weak_from_this(), kind, topic = std::string(topic), key = std::string(key),
            payload = std::string(payload), at = utils::UnixMilli()](bool taken) {
    if (taken) return;
    // Behind what the device sent meanwhile, which the store already keeps; the value still
    // carries the time it came.
    if (auto self = weak.lock()) (void)keep(kind, topic, key, payload, at);
  };
  return o;
}

void genericAgent::replayAll() {
  if (!store_) return;
  {
    // Whatever a former connection's replay had taken and not finished is due again.
    std::lock_guard lock(replayMu_);
    registeredFor_.clear();
  }
  // The shortest backlogs first: a device that only has what it sent while the gateway was
  // initialising is live again soonest, and the long backlogs take turns after them.
  std::vector<std::pair<uint64_t, std::string>> keys;
  for (auto& key : store_->KeysWithBacklog()) {
    const uint64_t n = store_->Backlog(key);
    keys.emplace_back(n, std::move(key));
  }
  std::sort(keys.begin(), keys.end());
  for (const auto& [n, key] : keys) kickReplay(key, false);
}

void genericAgent::kickReplay(const std::string& key, bool live) {
  {
    std::lock_guard lock(replayMu_);
    auto [it, fresh] = replaying_.try_emplace(key);
    ReplayState& st = it->second;
    if (st.running) {
      st.kicked = true;  // the running turn looks again before it ends
      st.live = st.live || live;
      return;
    }
    if (!fresh) {
      // In line already. A device that sends now moves to the first line; the place it leaves
      // behind is passed over.
      if (!live || st.live) return;
      st.live = true;
      replayLive_.push_back(key);
    } else {
      st.live = live;
      (live ? replayLive_ : replayBacklog_).push_back(key);
    }
  }
  pumpReplay();
}

void genericAgent::pumpReplay() {
  for (;;) {
    std::string key;
    {
      std::lock_guard lock(replayMu_);
      const size_t turns = std::max<size_t>(1, opts_.replayTurns);
      // The first entry of `line` still waiting there; passed-over places are dropped.
      auto take = [&](std::deque<std::string>& line, bool live) {
        while (!line.empty()) {
          std::string k = std::move(line.front());
          line.pop_front();
          auto it = replaying_.find(k);
          if (it == replaying_.end() || it->second.running || it->second.live != live) continue;
          ReplayState& st = it->second;
          st.running = true;
          st.kicked = false;
          st.fromBacklog = !live;
          ++(live ? replayRunningLive_ : replayRunningBacklog_);
          key = std::move(k);
          return true;
        }
        return false;
      };
      // A device sending now replays first, as its live messages would go: one in flight, its
      // new ones behind its stored ones; many of them at a time, still well inside the send
      // window. The backlogs that no device adds to take turns, a few at a time.
      bool got = replayRunningLive_ < kLiveTurnsPerTurn * turns && take(replayLive_, true);
      if (!got && replayRunningBacklog_ < turns) got = take(replayBacklog_, false);
      if (!got) return;
    }
    post(replayKey(key), [this, sp = snapshot(), key] { replayTurn(sp, key); });
  }
}

void genericAgent::endTurn(const std::string& key, bool more) {
  {
    std::lock_guard lock(replayMu_);
    auto it = replaying_.find(key);
    if (it == replaying_.end() || !it->second.running) return;
    ReplayState& st = it->second;
    st.running = false;
    --(st.fromBacklog ? replayRunningBacklog_ : replayRunningLive_);
    // Under the lock: a message stored after this look kicks the device again.
    if (st.kicked || (more && store_->HasBacklog(key))) {
      st.kicked = false;
      (st.live ? replayLive_ : replayBacklog_).push_back(key);
    } else {
      replaying_.erase(it);
    }
  }
  pumpReplay();
}

void genericAgent::replayTurn(SessionPtr sp, std::string key) {
  if (!ready() || !sp->cache || sp->ctx.Cancelled()) return endTurn(key, false);
  auto got = store_->Peek(key, kReplayBatch);
  if (got.empty()) return endTurn(key, false);
  auto batch = std::make_shared<std::deque<store::Message>>(std::make_move_iterator(got.begin()),
                                                            std::make_move_iterator(got.end()));
  replayNext(std::move(sp), std::move(key), std::move(batch));
}

void genericAgent::replayNext(SessionPtr sp, std::string key, std::shared_ptr<std::deque<store::Message>> batch) {
  if (batch->empty()) return endTurn(key, true);
  if (!ready() || !sp->cache || sp->ctx.Cancelled()) {
    for (const auto& rest : *batch) store_->Release(rest.seq);
    return endTurn(key, false);
  }
  store::Message m = std::move(batch->front());
  batch->pop_front();
  const uint64_t seq = m.seq;
  replayOne(sp, std::move(m), [this, weak = weak_from_this(), sp, key, seq, batch](Replayed outcome) {
    auto self = weak.lock();
    if (!self) return;
    // Mostly called on the gateway connection's completion thread, which every send's answer
    // waits for: the store's bookkeeping is done on a worker.
    post(replayKey(key), [this, weak, sp, key, seq, batch, outcome] {
      if (auto alive = weak.lock()) replayed(sp, key, seq, batch, outcome);
    });
  });
}

void genericAgent::replayed(const SessionPtr& sp, const std::string& key, uint64_t seq,
                            const std::shared_ptr<std::deque<store::Message>>& batch, Replayed outcome) {
  auto next = [&] { replayNext(sp, key, batch); };
  if (outcome == Replayed::kTaken) {
    store_->Remove(seq);
    ops::Add(ops::Counter::kReplayed);
    {
      std::lock_guard lock(replayMu_);
      failures_.erase(seq);
      registeredFor_.erase(seq);
    }
    return next();
  }
  // Refused while the connection lives on: the gateway does not want it. A failed send also
  // ends the connection, which may not show yet: the count starts again with every connection.
  bool give_up = false;
  if (outcome == Replayed::kRefused && ready() && !sp->ctx.Cancelled()) {
    std::lock_guard lock(replayMu_);
    give_up = ++failures_[seq] >= kMaxAttempts;
    if (give_up) failures_.erase(seq);
  }
  if (give_up) {
    Log().Warn("Stored device message given up", {{"identifier", key}, {"attempts", kMaxAttempts}});
    store_->Remove(seq);
    return next();
  }
  // It and the rest of the batch stay, in order, for a later turn.
  store_->Release(seq);
  for (const auto& rest : *batch) store_->Release(rest.seq);
  endTurn(key, false);
}

void genericAgent::replayOne(const SessionPtr& sp, store::Message m, std::function<void(Replayed)> finish) {
  const Session& s = *sp;
  const std::string& identifier = m.key;
  auto found = s.cache->Find(identifier);
  // The live paths tell whether the gateway took the message.
  auto done = [finish](bool taken) { finish(taken ? Replayed::kTaken : Replayed::kRefused); };
  // Waits for the registration in progress, whose end starts the replay again.
  auto later = [&] { finish(Replayed::kLater); };
  switch (m.kind) {
    case store::Kind::Registration: {
      auto reg = device::UnmarshalRegistration(m.payload, "");
      if (!reg) {
        Log().Error("Error during registration", {{"err", reg.error()}});
        return done(true);
      }
      if (found) {
        device::DevicePtr dev = std::move(*found);
        const std::string key = thingKey(dev->ThingId());
        // After the device's flow in progress; the next message after this one's.
        post(key, [this, sp, dev, thing = std::move(reg->thing)] { reRegistration(sp, dev, thing); });
        post(key, [done] { done(true); });
        return;
      }
      bool fresh = postRegistration(
          s, reg->identifier,
          [this, sp, data = std::move(m.payload)](Mark mark) { registerDevice(sp, data, "", std::move(mark)); },
          [finish, sp] { finish(sp->ctx.Cancelled() ? Replayed::kLater : Replayed::kTaken); });
      if (!fresh) later();
      return;
    }
    case store::Kind::Data: {
      if (!found) {
        if (s.cache->IsRegistering(identifier)) return later();
        bool first = false;
        {
          std::lock_guard lock(replayMu_);
          first = registeredFor_.insert(m.seq).second;
        }
        // A device that was never registered registers from its data, as a live one does; its
        // values follow. A device whose registration failed gets no second one from it.
        if (!first) return done(true);
        Log().Info("New device connected", {{"identifier", identifier}});
        (void)postRegistration(s, identifier, [this, sp, identifier, data = m.payload](Mark mark) {
          registerDevice(sp, data, identifier, std::move(mark));
        });
        return later();
      }
      device::DevicePtr dev = std::move(*found);
      const std::string key = thingKey(dev->ThingId());
      auto task = [this, sp, dev, m = std::move(m), done]() mutable {
        utils::ByteBudget::Charge none;
        dataTask(sp, dev, m.key, m.payload, none, Origin{m.receivedMs, done, true});
      };
      // When the device has nothing else under way, here, without the hand-over to a worker:
      // the replay of a device waits for each message, so every hand-over slows its backlog.
      if (strand_->TryRunHere(key, [&] {
            task();
            return utils::KeyedStrand::Task();
          })) {
        return;
      }
      post(key, std::move(task));
      return;
    }
    case store::Kind::Connection: {
      if (!found) {
        if (s.cache->IsRegistering(identifier)) return later();
        return done(true);  // a device nobody knows: nothing to report
      }
      device::DevicePtr dev = std::move(*found);
      post(thingKey(dev->ThingId()), [this, sp, dev, m = std::move(m), done]() mutable {
        connectionTask(*sp, dev, m.payload, Origin{m.receivedMs, done, true});
      });
      return;
    }
  }
  done(true);
}

}  // namespace agent
