// The thing client on Paho against a real broker (mosquitto) and a scripted one.

#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <iostream>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/broker/mosquitto.h"
#include "tests/support/broker/probe.h"
#include "tests/support/broker/scripted.h"
#include "tests/wrap/zent-mqtt/fake_library.h"
#include "wrap/zent-mqtt/dialer.h"
#include "wrap/zent-mqtt/log.h"

namespace zmqtt {
namespace {

using fakes::Reports;
using support::Mosquitto;
using support::MosquittoOptions;
using support::Probe;
using support::ScriptedBroker;
using utils::Context;

// Paho and OpenSSL may write to a socket that the broker has just closed.
[[maybe_unused]] const bool kSigpipeIgnored = [] {
  // Runs during static initialisation, before main, so the setting is in force before a test opens
  // its first socket. With the signal ignored such a write returns an error to the library; by
  // default it would end the whole test process.
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Messages seen by the three message callbacks, as "kind topic payload".
class Inbox {
 public:
  // The thing id, the second argument of the value and connection callbacks, is left out because
  // the topic already contains it. A registration callback gets no topic, so its entry is the word
  // and the payload.
  void Register(ThingClient& c) {
    c.SubscribeToRegistrations([this](std::string_view p) { Add("registration " + std::string(p)); });
    c.SubscribeToValueUpdates([this](std::string_view t, std::string_view, std::string_view p) {
      Add("value " + std::string(t) + " " + std::string(p));
    });
    c.SubscribeToConnectionUpdates([this](std::string_view t, std::string_view, std::string_view p) {
      Add("connection " + std::string(t) + " " + std::string(p));
    });
  }
  // Looks for an exact match and returns false once the timeout passes. The predicate is tested
  // before the first sleep, so an entry that arrived earlier counts. Entries are not removed, so
  // waiting twice for the same text is met by its first arrival; a test that needs a new message
  // must use a distinct topic or payload.
  bool WaitFor(const std::string& entry, std::chrono::seconds timeout = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return std::find(got_.begin(), got_.end(), entry) != got_.end(); });
  }
  // Returns a copy made under the lock, so a test can compare the list while messages still
  // arrive.
  std::vector<std::string> Got() const {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  // Called on whichever thread the client delivers on, while the test thread waits or reads; both
  // sides go through mu_.
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    got_.push_back(std::move(s));
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

// Kept on the heap by Dial because the error callback holds the address of reports: the Session
// must not move once the dial has begun. Members are destroyed in reverse order, so client goes
// before reports.
struct Session {
  Reports reports;  // outlives the client, whose callbacks write to it
  std::shared_ptr<ThingClient> client;
  utils::Error err;
};

// Left empty, both strings are still handed to the dialer; the "no login" case depends on that
// meaning an anonymous connection.
struct Login {
  std::string username, password;
};

// Does not return null: a failed dial gives a Session with err set, and the refusal tests still
// use its client. The random client id keeps clients apart, since an MQTT broker drops the older
// of two connections that use the same id.
std::unique_ptr<Session> Dial(const std::string& url, std::shared_ptr<const utils::TLSConfig> tls = nullptr,
                              Timing timing = {}, Login login = {}) {
  auto s = std::make_unique<Session>();
  // The deadline bounds a dial that neither succeeds nor reports a failed attempt, so a stuck
  // broker costs a test 30 s and not the whole run.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30s);
  // A refusal ends the dial at once: tests of refusals look at the first attempt only.
  auto [client, err] = NewMQTTDialer(url, "/device")
                           .ClientID("it-" + utils::RandToken(4))
                           .TLS(std::move(tls))
                           .Login(login.username, login.password)
                           .OnError([r = &s->reports, cancel](const utils::Error& k, const utils::Error& c) {
                             // Recorded before the cancellation, so the report is there when the
                             // dial returns. Other kinds, such as a refused subscription, do not
                             // cancel and leave the dial to its retries.
                             r->Error(k, c);
                             if (k == ErrReconnecting()) cancel();
                           })
                           .OnStatus(s->reports.StatusSink())
                           .Timings(timing)
                           .DialContext(ctx);
  s->client = std::move(client);
  s->err = err;
  return s;
}

// Records a failure and returns null in place of using ASSERT_*, which needs a function returning
// void. Callers must therefore check the pointer with ASSERT_TRUE before they use it.
std::unique_ptr<Mosquitto> StartBroker(MosquittoOptions options = {}) {
  auto b = Mosquitto::Start(options);
  if (!b) {
    ADD_FAILURE() << b.error().Message();
    return nullptr;
  }
  return std::move(*b);
}

// A second MQTT client, separate from the one under test. It is given just the port, no
// certificate and no login, so the tests use it with plain brokers. Null on failure, as with
// StartBroker.
std::unique_ptr<Probe> ConnectProbe(const Mosquitto& broker) {
  auto p = Probe::Connect(broker.Port());
  if (!p) {
    ADD_FAILURE() << p.error().Message();
    return nullptr;
  }
  return std::move(*p);
}

// Six messages go out and four entries must come in. The two marked "ignored" have shapes that
// none of the client's filters match: "+" stands for exactly one level, so "/device/+" does not
// cover "/device/abc/config", and "/device/+/connection" does not cover
// "/device/abc/x/connection".
TEST(ClientOnBroker, RoutesTheThreeTopicKinds) {
  auto broker = StartBroker();
  ASSERT_TRUE(broker);
  auto s = Dial(broker->Address());
  ASSERT_FALSE(s->err) << s->err.Message();
  Inbox inbox;
  inbox.Register(*s->client);
  auto probe = ConnectProbe(*broker);
  ASSERT_TRUE(probe);

  ASSERT_FALSE(probe->Publish("/device", "{\"identifier\":\"abc\"}"));
  ASSERT_FALSE(probe->Publish("/device/abc", "{\"t\":1}"));
  ASSERT_FALSE(probe->Publish("/device/abc/connection", "\x01"));
  ASSERT_FALSE(probe->Publish("/device/abc/config", "ignored"));
  ASSERT_FALSE(probe->Publish("/device/abc/x/connection", "ignored"));
  ASSERT_FALSE(probe->Publish("/device/end", "last"));
  // One publisher's messages arrive in order: the last one closes the list.
  ASSERT_TRUE(inbox.WaitFor("value /device/end last"));
  // Comparing the whole list, and not looking for single entries, is what shows that the two
  // ignored messages were dropped: they were published before "last" and would stand in front of
  // it.
  EXPECT_EQ(inbox.Got(), (std::vector<std::string>{"registration {\"identifier\":\"abc\"}", "value /device/abc {\"t\":1}",
                                                   "connection /device/abc/connection \x01", "value /device/end last"}));
}

// The Inbox is registered once, before the broker goes. The message at the end must reach those
// same callbacks, so both the broker-side subscriptions and the client's own listeners have to
// survive the loss.
TEST(ClientOnBroker, SubscriptionsComeBackAfterABrokerRestart) {
  auto broker = StartBroker();
  ASSERT_TRUE(broker);
  auto s = Dial(broker->Address());
  ASSERT_FALSE(s->err) << s->err.Message();
  Inbox inbox;
  inbox.Register(*s->client);

  broker->Kill();
  // Both reports are awaited before the restart, so the client has certainly noticed the loss; a
  // restart that came too early could blur the old connection with the new one.
  ASSERT_TRUE(s->reports.WaitFor("status disconnected"));
  ASSERT_TRUE(s->reports.WaitForKind(ErrConnectionLost()));
  EXPECT_TRUE(s->client->IsConnected()) << "reconnecting on its own";
  ASSERT_FALSE(broker->Restart());
  // The library retries after 1 s, then at growing intervals up to 5 s.
  ASSERT_TRUE(s->reports.WaitFor("status connected", 2, 30s));
  // The dialer announces "status connecting" for its own attempts, and there was one. A second
  // would mean that the dial loop, and not the reconnection underneath, had brought the client
  // back.
  auto lines = s->reports.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "status connecting"), 1) << "reconnection is the library's";

  // The probe connects after the restart, as its connection could not have outlived the killed
  // broker.
  auto probe = ConnectProbe(*broker);
  ASSERT_TRUE(probe);
  ASSERT_FALSE(probe->Publish("/device/back", "again"));
  EXPECT_TRUE(inbox.WaitFor("value /device/back again"));
}

// A list of brokers: the first that answers wins, on the first connection and after each loss,
// and the client names the one it is on.
TEST(ClientOnBroker, AServerListConnectsToTheFirstThatAnswersAndFailsOver) {
  // The list starts with a port on which nothing listens, followed by a and b. The first
  // connection must therefore skip a refused address and settle on a, although b would answer as
  // well.
  auto a = StartBroker();
  auto b = StartBroker();
  ASSERT_TRUE(a && b);
  const std::string closed = "127.0.0.1:" + std::to_string(support::FreePort());
  auto s = Dial(closed + "," + a->Address() + "," + b->Address());
  ASSERT_FALSE(s->err) << s->err.Message();
  EXPECT_EQ(s->client->Server(), "tcp://" + a->Address());
  // The dial returns once subscribed, which may be just before the status is reported.
  ASSERT_TRUE(s->reports.WaitFor("status connected"));
  Inbox inbox;
  inbox.Register(*s->client);

  // One failover: the broker to take down, the one to bring back beforehand (null for none), and
  // the one the client must land on.
  struct Step {
    Mosquitto* stop;
    Mosquitto* restart;
    Mosquitto* next;
  };
  // From a to b, then back to a once b goes: any node of the list, in list order.
  for (const Step& step : {Step{a.get(), nullptr, b.get()}, Step{b.get(), a.get(), a.get()}}) {
    SCOPED_TRACE("failing over to " + step.next->Address());
    // Taken before the broker stops, so that the wait below asks for one more connection than
    // there has been so far and cannot be met by an old report.
    size_t connected = s->reports.Count("status connected");
    // In the second step a is still down from the first. It has to be back before b stops, or no
    // node of the list would answer.
    if (step.restart) {
      ASSERT_FALSE(step.restart->Restart());
    }
    auto start = utils::Clock::now();
    step.stop->Stop();
    ASSERT_TRUE(s->reports.WaitFor("status connected", connected + 1, 30s)) << ::testing::PrintToString(s->reports.Lines());
    std::cout << "failover to " << step.next->Address() << " subscribed after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(utils::Clock::now() - start).count() << " ms\n";
    EXPECT_EQ(s->client->Server(), "tcp://" + step.next->Address());
    auto probe = ConnectProbe(*step.next);
    ASSERT_TRUE(probe);
    // The port makes the topic differ between the steps. The Inbox keeps old entries, so a shared
    // topic would let the first step's message satisfy the second step's wait.
    const std::string topic = "/device/on-" + std::to_string(step.next->Port());
    ASSERT_FALSE(probe->Publish(topic, "x"));
    EXPECT_TRUE(inbox.WaitFor("value " + topic + " x")) << "subscribed again on the new node";
  }
  EXPECT_EQ(s->reports.Count("status connecting"), 1u) << "reconnection stays inside the client";

  // Closing while every node is away stops the reconnection; destroying the client joins it.
  a->Stop();
  ASSERT_TRUE(s->reports.WaitFor("status disconnected", 2));
  EXPECT_TRUE(s->client->IsConnected()) << "reconnecting on its own";
  // IsConnected stays true while the client tries to reconnect, so it is Close, and not the lost
  // connection, that must turn it false here.
  s->client->Close();
  EXPECT_FALSE(s->client->IsConnected());
  // Destroyed explicitly while the brokers are stopped and the inbox still exists, so that a
  // reconnection thread that failed to end would hang the test at this point.
  s->client.reset();
}

// The dial runs on its own thread because it blocks until it connects or its context ends; the
// test thread then chooses the moment of the cancellation. result is written by that thread and
// read after the join.
TEST(ClientOnBroker, CancellingADialToAClosedPortReturnsTheLastError) {
  int port = support::FreePort();
  Reports reports;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::pair<std::shared_ptr<ThingClient>, utils::Error> result;
  std::thread dial([&] {
    result = NewMQTTDialer("127.0.0.1:" + std::to_string(port), "/device")
                 .OnError(reports.ErrorSink())
                 .OnStatus(reports.StatusSink())
                 .DialContext(ctx);
  });
  // Two reported failures show that the loop retries, and leave it in or near a pause between
  // attempts when the cancellation comes.
  ASSERT_TRUE(reports.WaitForKind(ErrReconnecting(), 2));
  auto start = utils::Clock::now();
  cancel();
  dial.join();
  EXPECT_LT(utils::Clock::now() - start, 1s) << "at most one 500 ms pause";
  auto causes = reports.Causes();
  // Once an attempt has failed, the dial returns the latest cause and not the cancellation, so the
  // caller learns why there was no connection.
  EXPECT_EQ(result.second, causes.back());
  EXPECT_FALSE(result.first->IsConnected());
  EXPECT_EQ(reports.Count("status connecting"), reports.Kinds().size()) << "each attempt announced and reported";
}

// Counterpart of the previous test: the cancellation falls inside an attempt and no earlier
// attempt has failed, so there is no cause to return but the cancellation itself.
TEST(ClientOnBroker, CancellingAnUnansweredAttemptReturnsTheCancellation) {
  auto silent = ScriptedBroker::Start(ScriptedBroker::Mode::Silent);
  ASSERT_TRUE(silent) << silent.error().Message();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Reports reports;
  std::pair<std::shared_ptr<ThingClient>, utils::Error> result;
  std::thread dial([&] {
    result = NewMQTTDialer((*silent)->Address(), "/device").OnError(reports.ErrorSink()).DialContext(ctx);
  });
  // Polls with a limit until the broker has seen the connection. Cancelling sooner could end the
  // dial before its attempt began, which is another case.
  auto until = utils::Clock::now() + 20s;
  while ((*silent)->Connections() == 0 && utils::Clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ((*silent)->Connections(), 1);
  auto start = utils::Clock::now();
  cancel();
  dial.join();
  EXPECT_LT(utils::Clock::now() - start, 1s);
  EXPECT_EQ(result.second, utils::ErrCanceled());
  EXPECT_TRUE(reports.Lines().empty()) << "a cancelled attempt is not reported";
  result.first->Close();
}

// "/device" is the last filter the client subscribes to, so refusing that one shows that the two
// accepted before it do not make a connection: the client still has to give up and disconnect.
TEST(ClientOnBroker, ARefusedSubscriptionDisconnectsAndIsReported) {
  auto refusing = ScriptedBroker::Start(ScriptedBroker::Mode::Answer, {"/device"});
  ASSERT_TRUE(refusing) << refusing.error().Message();
  auto& b = **refusing;
  Timing t;
  t.retry_pause = 20s;  // holds the dial after the failure until the deadline ends it
  Reports reports;
  // The 3 s deadline falls inside the 20 s pause after the failure, so exactly one attempt is
  // made. That is what allows the exact counts of disconnects and filters below.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 3s);
  auto result = NewMQTTDialer(b.Address(), "/device")
                    .OnError(reports.ErrorSink())
                    .OnStatus(reports.StatusSink())
                    .Timings(t)
                    .DialContext(ctx);

  EXPECT_EQ(result.second, ErrSubscribing());
  EXPECT_EQ(b.Disconnects(), 1) << "the client disconnects itself";
  EXPECT_EQ(b.Filters(), (std::vector<std::string>{"/device/+/connection", "/device/+", "/device"}))
      << "one SUBSCRIBE per filter";
  // 0x80 is the SUBACK return code for failure in MQTT 3.1.1; the cause must pass it on.
  EXPECT_NE(reports.Causes().back().Message().find("0x80"), std::string::npos) << reports.Causes().back().Message();
  // rfind with position 0 can match at the very start alone, so a result of 0 means that the line
  // begins with this prefix.
  EXPECT_EQ(reports.Lines().back().rfind("error subscription-failed: ", 0), 0u);
  // A connection whose subscriptions fail is announced neither as connected nor, afterwards, as
  // disconnected.
  EXPECT_EQ(reports.Count("status connected") + reports.Count("status disconnected"), 0u);
  EXPECT_FALSE(result.first->IsConnected());
}

TEST(ClientOnBroker, PublishesWithQoS1AndCompletesTheToken) {
  auto broker = StartBroker();
  ASSERT_TRUE(broker);
  auto probe = ConnectProbe(*broker);
  ASSERT_TRUE(probe);
  // A broker delivers at the lower of the publisher's and the subscriber's QoS. Subscribing at 2
  // lets the publisher's 1 show through; subscribing at 1 would make a QoS 2 publication look the
  // same.
  ASSERT_FALSE(probe->Subscribe("/device/+/write", 2));
  auto s = Dial(broker->Address());
  ASSERT_FALSE(s->err) << s->err.Message();

  // Ten bytes: six for {"v":", then 0x00 and 0xff, then two for the closing quote and brace. The
  // length is given because building the string from the literal alone would stop at the zero
  // byte.
  const std::string payload("{\"v\":\"\x00\xff\"}", 10);
  auto token = s->client->Publish("/device/abc/write", payload);
  ASSERT_TRUE(token.Wait(Context::Background(), 10s));
  EXPECT_FALSE(token.Error()) << token.Error().Message();
  auto got = probe->WaitForTopic("/device/abc/write");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, payload);
  EXPECT_EQ(got->qos, 1);
  EXPECT_FALSE(got->retain);
}

TEST(ClientOnBroker, PublishingWithoutABrokerFailsThroughTheToken) {
  auto broker = StartBroker();
  ASSERT_TRUE(broker);
  auto s = Dial(broker->Address());
  ASSERT_FALSE(s->err) << s->err.Message();

  // A paused broker keeps the connection but never acknowledges: the wait times out.
  broker->Pause();
  auto unanswered = s->client->Publish("/device/a/write", "1");
  // False means that the wait ran out, not that the publication failed: the token has no error
  // yet, and the same token is waited on again after the broker resumes.
  EXPECT_FALSE(unanswered.Wait(Context::Background(), 300ms));
  EXPECT_FALSE(unanswered.Error());
  broker->Resume();
  EXPECT_TRUE(unanswered.Wait(Context::Background(), 10s));
  EXPECT_FALSE(unanswered.Error()) << unanswered.Error().Message();

  broker->Stop();
  ASSERT_TRUE(s->reports.WaitFor("status disconnected"));
  // With the connection down, Publish still returns a token; the failure arrives through it,
  // within the wait, and not as an exception.
  auto failed = s->client->Publish("/device/a/write", "2");
  ASSERT_TRUE(failed.Wait(Context::Background(), 5s));
  EXPECT_TRUE(failed.Error());
}

TEST(ClientOnBroker, TLS) {
  // Three brokers with TLS on: one that authenticates itself alone, one that also demands a client
  // certificate, and one held to TLS 1.1. The cases differ from the first, which connects, in what
  // the client trusts, presents or dials.
  auto server_auth = StartBroker({.tls = true, .require_certificate = false, .extra_config = ""});
  auto mutual = StartBroker({.tls = true, .require_certificate = true, .extra_config = ""});
  auto legacy = StartBroker({.tls = true, .require_certificate = false, .tls_1_1_only = true, .extra_config = ""});
  ASSERT_TRUE(server_auth && mutual && legacy);
  struct Case {
    const char* name;
    Mosquitto* broker;
    // by_ip dials the numeric address in place of localhost. The CA is the right one in that case,
    // so the refusal must come from checking the name against the certificate.
    bool by_ip;
    bool other_ca;
    bool client_cert;
    bool connects;
  };
  const Case cases[] = {
      {"trusted CA", server_auth.get(), false, false, false, true},
      {"unrelated CA", server_auth.get(), false, true, false, false},
      {"address not named in the certificate", server_auth.get(), true, false, false, false},
      {"client certificate required and given", mutual.get(), false, false, true, true},
      {"client certificate required, none given", mutual.get(), false, false, false, false},
      {"broker speaks TLS 1.1 at most", legacy.get(), false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& files = c.broker->TLS();
    auto tls = std::make_shared<utils::TLSConfig>();
    tls->ca_file = c.other_ca ? files.other_ca_file : files.ca_file;
    if (c.client_cert) {
      tls->cert_file = files.client_cert;
      tls->key_file = files.client_key;
    }
    auto s = Dial(c.by_ip ? c.broker->Address() : c.broker->LocalhostAddress(), tls);
    if (c.connects) {
      EXPECT_FALSE(s->err) << s->err.Message();
      EXPECT_TRUE(s->client->IsConnected());
      EXPECT_TRUE(s->reports.WaitFor("status connected"));
    } else {
      EXPECT_TRUE(s->err);
      // Dial cancels its context on the first refusal, so this checks that the handshake's error
      // is returned and not the cancellation that followed it.
      EXPECT_NE(s->err, utils::ErrCanceled()) << "the attempt's own error";
      EXPECT_FALSE(s->client->IsConnected());
      EXPECT_EQ(s->reports.Kinds().front(), ErrReconnecting());
    }
  }
  // OpenSSL's default security level alone already fails a TLS 1.1 handshake, later on; the
  // client's own floor leaves the broker no suite to choose, whatever the machine's settings.
  EXPECT_NE(legacy->Log().find("no shared cipher"), std::string::npos) << legacy->Log();
}

// A broker that wants a login: the right one connects; a refusal says why in words, not only the
// code (mosquitto answers a wrong or missing login with "not authorized"; the scripted broker
// gives the other codes a broker may answer).
TEST(ClientOnBroker, LoginAndRefusalsInWords) {
  // The password contains a space, so the comparison also covers a value that must be passed on
  // whole.
  auto broker = StartBroker({.extra_config = "", .users = {{"agent", "s3cret pass"}}});
  auto scripted = ScriptedBroker::Start(ScriptedBroker::Mode::Answer);
  ASSERT_TRUE(broker && scripted);
  struct Case {
    const char* name;
    std::string url;
    Login login;
    // Set before every dial, but it matters just for the rows that use the scripted broker's
    // address; the rows on mosquitto leave it at 0.
    int connack;  // the scripted broker's answer
    std::string want;  // empty: connects
  };
  const Case cases[] = {
      {"right login", broker->Address(), {"agent", "s3cret pass"}, 0, ""},
      {"wrong password", broker->Address(), {"agent", "wrong"}, 0,
       "the broker refused the connection: not authorized (CONNACK return code 5)"},
      {"no login", broker->Address(), {}, 0,
       "the broker refused the connection: not authorized (CONNACK return code 5)"},
      {"bad user name or password", (*scripted)->Address(), {"u", "p"}, 4,
       "the broker refused the connection: bad user name or password (CONNACK return code 4)"},
      {"identifier rejected", (*scripted)->Address(), {}, 2,
       "the broker refused the connection: identifier rejected (CONNACK return code 2)"},
      {"server unavailable", (*scripted)->Address(), {}, 3,
       "the broker refused the connection: server unavailable (CONNACK return code 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (*scripted)->SetConnackCode(c.connack);
    auto s = Dial(c.url, nullptr, {}, c.login);
    if (c.want.empty()) {
      EXPECT_FALSE(s->err) << s->err.Message();
      EXPECT_TRUE(s->reports.WaitFor("status connected"));
    } else {
      // The whole message is compared, so both the wording and the numeric code in brackets are
      // part of what the client promises.
      EXPECT_EQ(s->err.Message(), c.want);
      EXPECT_FALSE(s->client->IsConnected());
    }
  }
}

// "dd.mm.yyyy hh:mm:ss.mmm<TAB>level<TAB>[paho] message\n", the message without Paho's own time.
bool IsLibraryLogLine(std::string_view l) {
  // A shape in which "d" stands for one digit and other characters for themselves, the final tab
  // included.
  constexpr std::string_view time = "dd.dd.dddd dd:dd:dd.ddd\t";
  // The length check comes first because digits indexes as far as the shape reaches. The first
  // newline must also be the last character, so a chunk of two lines is refused.
  if (l.size() < time.size() || !l.ends_with('\n') || l.find('\n') != l.size() - 1) return false;
  // Needs s to be at least as long as shape; characters beyond the shape are not looked at.
  auto digits = [](std::string_view s, std::string_view shape) {
    for (size_t i = 0; i < shape.size(); ++i) {
      // std::isdigit is undefined for negative values, which a plain char may have; hence the
      // cast.
      if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
    }
    return true;
  };
  if (!digits(l, time)) return false;
  l.remove_prefix(time.size());
  bool level = false;
  for (std::string_view name : {"debug\t", "warn\t", "error\t"}) {
    if (l.starts_with(name)) {
      l.remove_prefix(name.size());
      level = true;
    }
  }
  if (!level || !l.starts_with("[paho] ")) return false;
  // Seven is the length of "[paho] ".
  l.remove_prefix(7);
  // The message needs at least one character before the newline and must not start with eight
  // digits and a space. "hello\n" passes; "12345678 hello\n" fails. The size test keeps digits
  // within the text, so a short message is accepted without that check.
  return l.size() > 1 && !(l.size() > 9 && digits(l, "dddddddd "));
}

TEST(ClientOnBroker, RoutesTheLibraryLog) {
  auto broker = StartBroker();
  ASSERT_TRUE(broker);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  // The sink is set for the whole process and refers to local variables, so it must be replaced
  // before this test returns. It is set ahead of the dial to catch the first lines.
  SetLibraryLogSink([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
    cv.notify_all();
  });
  Reports reports;
  auto [client, err] = NewMQTTDialer(broker->Address(), "/device").Logging(true).DialContext(Context::Background());
  ASSERT_FALSE(err) << err.Message();
  // Held through the loop as well as the wait, since the library may go on logging from its
  // threads while the lines are checked.
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !lines.empty(); }));
  for (const auto& l : lines) EXPECT_TRUE(IsLibraryLogLine(l)) << l;
  // Released before the sink is replaced, so that a call already waiting for mu can finish.
  lock.unlock();
  // An empty sink takes over from here: the client is still alive and may log while it is
  // destroyed, when the locals are going away.
  SetLibraryLogSink([](std::string_view) {});
}

}  // namespace
}  // namespace zmqtt
