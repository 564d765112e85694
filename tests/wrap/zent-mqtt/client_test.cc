// The thing client against a scripted library client: connect loop, subscriptions, routing,
// reports and lifecycle, without a broker.

#include <gtest/gtest.h>

#include <MQTTAsync.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "tests/wrap/zent-mqtt/fake_library.h"
#include "wrap/zent-mqtt/dialer.h"
#include "wrap/zent-mqtt/log.h"
#include "wrap/zent-mqtt/paho_client.h"

namespace zmqtt {
namespace {

using fakes::FakeLibrary;
using fakes::Reports;
using utils::Context;

// A 20 ms pause lets a test go through several attempts quickly, while the waits stay long enough
// not to expire on a slow machine. Tests of timeouts shorten the one wait they are about.
Timing Fast() {
  Timing t;
  t.connect_wait = 2s;
  t.retry_pause = 20ms;
  t.subscribe_wait = 2s;
  t.subscription_watch = 10s;
  return t;
}

// Gives the same fake whatever options are asked for, so the test can script it beforehand and
// question it afterwards. The closure shares ownership of the fake for as long as the factory
// exists.
zmqtt::Factory Serve(std::shared_ptr<FakeLibrary> lib) {
  return [lib](const ClientOptions&) -> utils::Result<std::shared_ptr<LibraryClient>> { return lib; };
}

// Blocks until the client is subscribed or ctx ends, so tests that cancel call it on a second
// thread. The sinks write to reports, which therefore has to outlive the client. The fixed address
// is not contacted: the factory supplies the fake.
std::pair<std::shared_ptr<ThingClient>, utils::Error> Dial(const std::shared_ptr<FakeLibrary>& lib, Reports& reports,
                                                           const Context& ctx, Timing timing = Fast()) {
  return NewMQTTDialer("broker:1883", "/device")
      .ClientID("test")
      .OnError(reports.ErrorSink())
      .OnStatus(reports.StatusSink())
      .Factory(Serve(lib))
      .Timings(timing)
      .DialContext(ctx);
}

// An operation still under way: it ends when the test calls Complete on it, or not at all.
// Completion::Done is the opposite, finished from the start.
std::shared_ptr<Completion> Pending() { return std::make_shared<Completion>(); }

TEST(NormalizeURL, Table) {
  struct Case {
    const char* url;
    bool tls;
    const char* want;
  };
  const Case cases[] = {
      {"broker:1883", false, "tcp://broker:1883"},
      {"tcp://broker:1883", false, "tcp://broker:1883"},
      {"ssl://broker:8883", false, "tcp://broker:8883"},
      {"tcp://broker:1883", true, "ssl://broker:1883"},
      {"broker:8883", true, "ssl://broker:8883"},
      {"ssl://broker:8883", true, "ssl://broker:8883"},
      // The library's other names of the two schemes.
      {"mqtt://broker:1883", false, "tcp://broker:1883"},
      {"mqtts://broker:8883", false, "tcp://broker:8883"},
      {"mqtt://broker:1883", true, "ssl://broker:1883"},
      {"mqtts://broker:8883", true, "ssl://broker:8883"},
      {"ws://b", true, "ssl://ws://b"},
      {"TCP://b", false, "tcp://TCP://b"},
      {"", false, "tcp://"},
      // Only a leading scheme counts.
      {"b/tcp://x", true, "ssl://b/tcp://x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeURL(c.url, c.tls), c.want) << c.url << " tls=" << c.tls;
  }
}

// What start-up refuses rather than dialling for ever.
TEST(ValidateBrokerURL, Table) {
  struct Case {
    std::string url;
    std::string want;  // empty: accepted
  };
  // Accepted addresses come first, then the refusals by cause: port, scheme, host, brackets. The
  // port is judged as text, so a trailing space or a minus sign is refused as much as 0 or 65536.
  // The messages quote the address as given, spaces included, so that the user can find it in the
  // settings.
  const Case cases[] = {
      {"127.0.0.1:1883", ""},
      {"broker.example", ""},  // the library's default port
      {"tcp://broker.example:1883", ""},
      {"ssl://broker-1.example:8883", ""},
      {"mqtt://b_1:1", ""},
      {"mqtts://b:65535", ""},
      {"[::1]:1883", ""},
      {"tcp://[fe80::1]", ""},
      {"127.0.0.1:abc", R"(invalid broker "127.0.0.1:abc": the port must be a number from 1 to 65535)"},
      {"b:0", R"(invalid broker "b:0": the port must be a number from 1 to 65535)"},
      {"b:65536", R"(invalid broker "b:65536": the port must be a number from 1 to 65535)"},
      {"b:-1", R"(invalid broker "b:-1": the port must be a number from 1 to 65535)"},
      {"b:1883 ", R"(invalid broker "b:1883 ": the port must be a number from 1 to 65535)"},
      {"b:", R"(invalid broker "b:": the port is missing after the colon)"},
      {"ws://b:80", R"(invalid broker "ws://b:80": the scheme ws:// is not supported (tcp://, ssl://, mqtt:// or mqtts://))"},
      {"TCP://b:1", R"(invalid broker "TCP://b:1": the scheme TCP:// is not supported (tcp://, ssl://, mqtt:// or mqtts://))"},
      {"http://b", R"(invalid broker "http://b": the scheme http:// is not supported (tcp://, ssl://, mqtt:// or mqtts://))"},
      {"tcp://", R"(invalid broker "tcp://": the host is missing)"},
      {":1883", R"(invalid broker ":1883": the host is missing)"},
      {"b/x:1", R"(invalid broker "b/x:1": the host holds characters no host name has)"},
      {"b c:1", R"(invalid broker "b c:1": the host holds characters no host name has)"},
      {"::1:1883", R"(invalid broker "::1:1883": an IPv6 address goes between [ and ])"},
      {"[::1:1883", R"(invalid broker "[::1:1883": an IPv6 address goes between [ and ])"},
      {"[::1]1883", R"(invalid broker "[::1]1883": expected host:port)"},
      // Never quoted back: the password would be printed.
      {"tcp://user:pw-secret@b:1883",
       "invalid broker: a user name or password in the address is not supported (use broker-username and "
       "broker-password)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // An accepted address gives an empty error, whose message is the empty string; one comparison
    // thus serves both outcomes.
    EXPECT_EQ(ValidateBrokerURL(c.url).Message(), c.want);
    EXPECT_EQ(ValidateBrokerList(c.url).Message(), c.want) << "one address is a list of one";
  }
}

TEST(ValidateBrokerList, Table) {
  struct Case {
    std::string list;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"a:1883,b:1883,c", ""},
      {"tcp://a:1,mqtt://b:2,c:3", ""},
      {"ssl://a:8883,mqtts://b:8883,c:8883", ""},
      // Each address as a single one; the error quotes the one at fault.
      {"a:1,b:0", R"(invalid broker "b:0": the port must be a number from 1 to 65535)"},
      {"a:1, b:2", R"(invalid broker " b:2": the host holds characters no host name has)"},
      {"a:1,ws://b:2", R"(invalid broker "ws://b:2": the scheme ws:// is not supported (tcp://, ssl://, mqtt:// or mqtts://))"},
      {"a:1,tcp://u:pw-secret@b:2",
       "invalid broker: a user name or password in the address is not supported (use broker-username and "
       "broker-password)"},
      {"a:1,,b:2", R"(invalid broker "a:1,,b:2": an address of the list is empty)"},
      {"a:1,", R"(invalid broker "a:1,": an address of the list is empty)"},
      {",", R"(invalid broker ",": an address of the list is empty)"},
      // One TLS setting serves every address.
      {"tcp://a:1,ssl://b:2",
       R"(invalid broker "tcp://a:1,ssl://b:2": the addresses mix tcp:// and ssl://; one scheme serves them all (TLS when broker-ca is set))"},
      {"a:1,mqtts://b:2,mqtt://c:3",
       R"(invalid broker "a:1,mqtts://b:2,mqtt://c:3": the addresses mix mqtt:// and mqtts://; one scheme serves them all (TLS when broker-ca is set))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(ValidateBrokerList(c.list).Message(), c.want);
  }
}

// Four dials through one recording factory: a plain address, the same again, one with TLS and a
// fixed id, and a list with TLS. The options are checked afterwards by index, so the order of the
// dials matters.
TEST(Dialer, HandsTheFixedOptionsToTheFactory) {
  std::vector<ClientOptions> seen;
  auto lib = std::make_shared<FakeLibrary>();
  auto factory = [&](const ClientOptions& o) -> utils::Result<std::shared_ptr<LibraryClient>> {
    // Copied, because the dialer's options are inspected after the dial is over.
    seen.push_back(o);
    return lib;
  };
  auto tls = std::make_shared<utils::TLSConfig>();
  tls->ca_file = "/ca.pem";

  // The second Factory call passes null and must leave the first in force; otherwise this dial
  // would not be recorded in seen.
  auto plain = NewMQTTDialer("broker:1883", "/device").Factory(factory).Factory(nullptr).Timings(Fast());
  auto [c1, e1] = plain.DialContext(Context::Background());
  ASSERT_FALSE(e1) << e1.Message();
  EXPECT_EQ(plain.URL(), "tcp://broker:1883");
  // Read after the dial, when an id has been generated for a dialer that was given none. It is
  // compared below with the one the factory received.
  std::string first_id = plain.ClientID();
  // All the dials share one fake library client, so this one is closed before the next takes it
  // over.
  c1->Close();
  auto [c2, e2] = NewMQTTDialer("broker:1883", "/device").Factory(factory).Timings(Fast()).DialContext(Context::Background());
  ASSERT_FALSE(e2) << e2.Message();
  c2->Close();
  auto secure = NewMQTTDialer("tcp://broker:1883", "/device").ClientID("agent-1").TLS(tls).Factory(factory).Timings(Fast());
  auto [c3, e3] = secure.DialContext(Context::Background());
  ASSERT_FALSE(e3) << e3.Message();
  c3->Close();
  // A list: every address normalised alike, in order.
  auto list = NewMQTTDialer("a:1883,tcp://b:1883,c", "/device").TLS(tls).Factory(factory).Timings(Fast());
  auto [c4, e4] = list.DialContext(Context::Background());
  ASSERT_FALSE(e4) << e4.Message();

  // An assertion and not an expectation, since the lines below index up to seen[3].
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].server_uri, "tcp://broker:1883");
  EXPECT_TRUE(seen[0].server_uris.empty()) << "a single address is no list";
  EXPECT_EQ(seen[0].client_id, first_id);
  EXPECT_EQ(seen[0].tls, nullptr);
  // Protocol level 4 is MQTT 3.1.1.
  EXPECT_EQ(seen[0].mqtt_version, 4);
  EXPECT_TRUE(seen[0].clean_session);
  EXPECT_TRUE(seen[0].automatic_reconnect);
  EXPECT_EQ(seen[0].min_retry_interval, 1s);
  EXPECT_EQ(seen[0].max_retry_interval, 5s);
  EXPECT_EQ(seen[0].keep_alive, 30s);
  EXPECT_EQ(seen[0].connect_timeout, 30s);
  for (const auto* o : {&seen[0], &seen[1]}) {
    // Generated ids are 16 lower-case hexadecimal digits; a given id such as "agent-1" is passed
    // on unchanged.
    EXPECT_EQ(o->client_id.size(), 16u);
    EXPECT_EQ(o->client_id.find_first_not_of("0123456789abcdef"), std::string::npos) << o->client_id;
  }
  EXPECT_NE(seen[0].client_id, seen[1].client_id) << "a new id on each dial";
  EXPECT_EQ(seen[2].server_uri, "ssl://broker:1883");
  EXPECT_EQ(seen[2].client_id, "agent-1");
  EXPECT_EQ(seen[2].tls, tls);
  EXPECT_EQ(secure.URL(), "ssl://broker:1883");
  // With a list, server_uri holds the first address and server_uris all of them, the first
  // included. "c" gets a scheme but no port.
  EXPECT_EQ(seen[3].server_uri, "ssl://a:1883");
  EXPECT_EQ(seen[3].server_uris, (std::vector<std::string>{"ssl://a:1883", "ssl://b:1883", "ssl://c"}));
  EXPECT_EQ(list.URL(), "ssl://a:1883,ssl://b:1883,ssl://c");
}

// Starts from default options, then adds a list of servers, then TLS files, then a version limit,
// checking at each stage what the library would be given.
TEST(PahoConnectOptions, Mapping) {
  ClientOptions o;
  auto plain = PahoConnectOptions(o);
  EXPECT_EQ(plain.get_mqtt_version(), MQTTVERSION_3_1_1);
  EXPECT_TRUE(plain.is_clean_session());
  EXPECT_TRUE(plain.get_automatic_reconnect());
  EXPECT_EQ(plain.get_min_retry_interval(), 1s);
  EXPECT_EQ(plain.get_max_retry_interval(), 5s);
  EXPECT_EQ(plain.get_keep_alive_interval(), 30s);
  EXPECT_EQ(plain.get_connect_timeout(), 30s);
  EXPECT_TRUE(plain.get_ssl_options().get_trust_store().empty());
  // Without a list the servers stay unset and the single address is the one that counts; automatic
  // reconnection is then left to the library.
  EXPECT_EQ(plain.get_servers(), nullptr);

  // A list goes to the library whole; the client then reconnects by itself.
  ClientOptions several = o;
  several.server_uris = {"tcp://a:1883", "tcp://b:1883"};
  auto listed = PahoConnectOptions(several);
  ASSERT_NE(listed.get_servers(), nullptr);
  EXPECT_EQ(listed.get_servers()->size(), 2u);
  EXPECT_EQ((*listed.get_servers())[1], "tcp://b:1883");
  // Two reconnection loops must not run side by side, so the library's is off as soon as a list is
  // given.
  EXPECT_FALSE(listed.get_automatic_reconnect());

  auto tls = std::make_shared<utils::TLSConfig>();
  tls->ca_file = "/ca.pem";
  tls->cert_file = "/client.pem";
  tls->key_file = "/client.key";
  o.tls = tls;
  auto secure = PahoConnectOptions(o);
  const auto& ssl = secure.get_ssl_options();
  EXPECT_EQ(ssl.get_trust_store(), "/ca.pem");
  EXPECT_EQ(ssl.get_key_store(), "/client.pem");
  EXPECT_EQ(ssl.get_private_key(), "/client.key");
  // This and the next check are separate settings: the certificate has to name the host that was
  // dialled, and it has to chain to the trust store.
  EXPECT_TRUE(ssl.get_verify()) << "host name verification";
  EXPECT_TRUE(ssl.get_enable_server_cert_auth());
  EXPECT_EQ(ssl.get_ssl_version(), MQTT_SSL_VERSION_TLS_1_2) << "TLS 1.2 at the lowest";
  EXPECT_EQ(ssl.get_enabled_cipher_suites(), "DEFAULT:!SSLv3:!TLSv1") << "no suite older versions could use";

  // The library cannot cap the version below 1.3: such a range is refused, not widened.
  auto capped = std::make_shared<utils::TLSConfig>(*tls);
  // The lowest version is already 1.2 by default, which is why the message names the range 0x0303
  // to 0x0303, TLS 1.2 at both ends.
  capped->max_version = utils::kTLS12;
  o.tls = capped;
  // The refusal comes when the client is created, before any connection, so a setting that cannot
  // be honoured is not dropped silently.
  auto refused = NewPahoClient(o);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "error creating mqtt client: TLS versions 0x0303 to 0x0303 cannot be applied");
}

// Messages are put straight into the client, with no broker filtering them first. Topics that no
// subscription would bring in, such as "/other", therefore test the client's own routing.
TEST(Client, RoutesMessagesByTopicShape) {
  auto lib = std::make_shared<FakeLibrary>();
  Reports reports;
  auto [client, err] = Dial(lib, reports, Context::Background());
  ASSERT_FALSE(err) << err.Message();
  std::vector<std::string> got;  // the delivery thread is this one
  client->SubscribeToRegistrations([&](std::string_view p) { got.push_back("registration " + std::string(p)); });
  client->SubscribeToValueUpdates([&](std::string_view t, std::string_view id, std::string_view p) {
    // The id is put in brackets so that an empty one shows: "/device/" gives "[]", which is still
    // a value update.
    got.push_back("value " + std::string(t) + " [" + std::string(id) + "] " + std::string(p));
  });
  client->SubscribeToConnectionUpdates([&](std::string_view t, std::string_view id, std::string_view p) {
    got.push_back("connection " + std::string(t) + " [" + std::string(id) + "] " + std::string(p));
  });

  struct Case {
    const char* topic;
    std::string want;  // empty: reaches nobody
  };
  // The id is exactly one level and may be empty. "/device/abc/connection" has the id "abc",
  // whereas "/device/a/b/connection" has a level too many and reaches nobody. The prefix must end
  // at a level boundary, so "/devicex/abc" does not match, and a missing leading slash is not
  // forgiven.
  const Case cases[] = {
      {"/device", "registration p"},
      {"/device/abc", "value /device/abc [abc] p"},
      {"/device/", "value /device/ [] p"},
      {"/device/abc/connection", "connection /device/abc/connection [abc] p"},
      {"/device//connection", "connection /device//connection [] p"},
      {"/device/abc/config", ""},
      {"/device/abc/write", ""},
      {"/device/a/b/connection", ""},
      {"/devicex/abc", ""},
      {"device/abc", ""},
      {"/other", ""},
  };
  for (const auto& c : cases) {
    got.clear();
    // Deliver runs the callbacks on this thread before it returns, so got can be read right after
    // it without a lock or a wait.
    lib->Deliver(c.topic, "p");
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty()) << c.topic << " reached " << got.front();
    } else {
      EXPECT_EQ(got, std::vector<std::string>{c.want}) << c.topic;
    }
  }
}

TEST(Client, BroadcastsInRegistrationOrderAndDropsWithoutListeners) {
  auto lib = std::make_shared<FakeLibrary>();
  Reports reports;
  auto [client, err] = Dial(lib, reports, Context::Background());
  ASSERT_FALSE(err) << err.Message();

  lib->Deliver("/device/abc", "early");  // nobody registered yet: dropped
  std::vector<std::string> got;
  // Kept in a variable so that the same callback can be registered twice.
  ValueCallback first = [&](std::string_view, std::string_view, std::string_view p) {
    got.push_back("1:" + std::string(p));
  };
  client->SubscribeToValueUpdates(first);
  client->SubscribeToValueUpdates(
      [&](std::string_view, std::string_view, std::string_view p) { got.push_back("2:" + std::string(p)); });
  // Registering again is not merged with the first time: the callback runs once per registration,
  // in order, hence 1, 2, 1 below.
  client->SubscribeToValueUpdates(first);
  // Three bytes with the length given, since the first is zero; payloads must not be cut there or
  // treated as text.
  const std::string binary("\x00\x01\xff", 3);
  lib->Deliver("/device/abc", binary);
  // "early" is missing from the list: a message without listeners is not stored for those who
  // register later.
  EXPECT_EQ(got, (std::vector<std::string>{"1:" + binary, "2:" + binary, "1:" + binary}));
}

TEST(Client, DialReturnsOnceTheThreeSubscriptionsAreInPlace) {
  auto lib = std::make_shared<FakeLibrary>();
  std::vector<std::shared_ptr<Completion>> ops;
  std::mutex mu;
  // Each subscription is left open and kept in ops, from where the acknowledging thread completes
  // it. The client calls this on its own threads, so mu guards the list.
  lib->subscribe = [&](const std::string&, int) {
    std::lock_guard lock(mu);
    ops.push_back(Pending());
    return ops.back();
  };
  // Completes each subscription a little later, as a broker would.
  std::jthread acker([&](std::stop_token stop) {
    // Counts the operations completed so far and is also the index of the next one. The
    // subscriptions are completed in the order they were made, one per 20 ms at most.
    size_t acked = 0;
    // The stop request comes from the jthread's destructor, so the thread ends even if fewer than
    // three subscriptions are ever made and the test fails early.
    while (!stop.stop_requested() && acked < 3) {
      std::this_thread::sleep_for(20ms);
      std::lock_guard lock(mu);
      if (acked < ops.size()) ops[acked++]->Complete({});
    }
  });
  Reports reports;
  auto [client, err] = Dial(lib, reports, Context::Background());
  ASSERT_FALSE(err) << err.Message();
  {
    std::lock_guard lock(mu);
    // Checked right after the dial returns: had it returned on the connection alone, fewer than
    // three operations would exist or some would still be open.
    ASSERT_EQ(ops.size(), 3u);
    for (const auto& op : ops) EXPECT_TRUE(op->IsDone());
  }
  auto subs = lib->Subscriptions();
  // The order is fixed, the connection filter first and the registrations last, and all three ask
  // for QoS 0.
  EXPECT_EQ(subs, (std::vector<std::pair<std::string, int>>{{"/device/+/connection", 0}, {"/device/+", 0}, {"/device", 0}}));
  // The status may be reported shortly after the dial returns, so the exact list is compared once
  // it has arrived.
  ASSERT_TRUE(reports.WaitFor("status connected"));
  EXPECT_EQ(reports.Lines(), (std::vector<std::string>{"status connecting", "status connected"}));
  EXPECT_TRUE(client->IsConnected());
}

TEST(Client, FailedAttemptsAreReportedAndRetried) {
  auto lib = std::make_shared<FakeLibrary>();
  auto refused = utils::Error::New("connection refused");
  // n counts the connection attempts from 1: the first two are refused and the third succeeds,
  // which gives the three "status connecting" lines below.
  lib->connect = [&](int n) { return Completion::Done(n < 3 ? refused : utils::Error()); };
  Reports reports;
  auto [client, err] = Dial(lib, reports, Context::Background());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(reports.WaitFor("status connected"));
  EXPECT_EQ(reports.Lines(), (std::vector<std::string>{
                                 "status connecting", "error reconnection-failed: connection refused",
                                 "status connecting", "error reconnection-failed: connection refused",
                                 "status connecting", "status connected"}));
  EXPECT_EQ(reports.Kinds().front(), ErrReconnecting());
  // The cause reaches the error callback as the library gave it, with the kind passed separately;
  // the two are joined in the recorded line.
  EXPECT_EQ(reports.Causes().front(), refused);
}

TEST(Client, CancellingTheDialReturnsWithinOnePause) {
  struct Case {
    const char* name;
    // Together the two flags give three behaviours: every attempt fails, the first fails and the
    // rest hang, or all of them hang.
    bool first_attempt_fails;  // later attempts never complete
    bool all_attempts_fail;
  };
  const Case cases[] = {
      {"failing attempts: the last attempt's error", true, true},
      {"timed-out attempts keep the last error", true, false},
      {"no attempt failed: the cancellation error", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lib = std::make_shared<FakeLibrary>();
    std::vector<utils::Error> failures;
    // Runs on the dialling side and fills failures; the test reads that list after the join. An
    // attempt that is not refused stays open until connect_wait gives up on it.
    lib->connect = [&](int n) {
      if (c.all_attempts_fail || (n == 1 && c.first_attempt_fails)) {
        failures.push_back(utils::Errorf("refused #{}", n));
        return Completion::Done(failures.back());
      }
      return Pending();
    };
    Timing t = Fast();
    // A long pause and a short attempt, so that the cancellation probably falls in the pause and
    // the bound of 400 ms below has a meaning.
    t.retry_pause = 500ms;
    t.connect_wait = 100ms;
    Reports reports;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::pair<std::shared_ptr<ThingClient>, utils::Error> result;
    std::thread dial([&] { result = Dial(lib, reports, ctx, t); });
    // Two failed or timed-out attempts, then cancel in the middle of a pause or an attempt.
    ASSERT_TRUE(reports.WaitForKind(ErrReconnecting(), 2));
    auto start = utils::Clock::now();
    cancel();
    dial.join();
    // Less than the 500 ms pause: the cancellation has to wake the loop, as sitting out a pause
    // that had just begun would take longer.
    EXPECT_LT(utils::Clock::now() - start, 400ms);
    ASSERT_NE(result.first, nullptr);
    EXPECT_FALSE(result.first->IsConnected());
    if (c.first_attempt_fails) {
      // In the second case attempt 1 fails with "refused #1" and attempt 2 times out after 100 ms.
      // The dial returns "refused #1": a timeout is reported, but does not replace the last real
      // error.
      EXPECT_EQ(result.second, failures.back());
    } else {
      // Here the attempts ended by timeout alone, so no error was kept and the cancellation is
      // what remains to be returned.
      EXPECT_EQ(result.second, utils::ErrCanceled());
    }
    if (!c.all_attempts_fail) {
      // A timed-out attempt is reported with the timeout as its cause.
      EXPECT_EQ(reports.Causes().back(), ErrTimeout());
    }
  }
}

TEST(Client, SubscriptionFailureDisconnectsAndReports) {
  struct Case {
    const char* name;
    bool refuse;  // else the second subscription never completes
  };
  for (const auto& c : {Case{"refused", true}, Case{"timed out", false}}) {
    SCOPED_TRACE(c.name);
    auto lib = std::make_shared<FakeLibrary>();
    auto refusal = utils::Error::New("granted qos 0x80");
    // n counts the subscriptions from 1, so it is the second filter, "/device/+", that is refused
    // or left without an answer.
    lib->subscribe = [&](const std::string&, int n) {
      if (n != 2) return Completion::Done({});
      return c.refuse ? Completion::Done(refusal) : Pending();
    };
    // Later attempts hang, so that the dial's outcome is the subscription failure.
    lib->connect = [](int n) { return n == 1 ? Completion::Done({}) : Pending(); };
    Timing t = Fast();
    t.subscribe_wait = 100ms;
    Reports reports;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::pair<std::shared_ptr<ThingClient>, utils::Error> result;
    std::thread dial([&] { result = Dial(lib, reports, ctx, t); });
    // A second "status connecting" means that the failed attempt has been fully dealt with and the
    // next has begun, so the cancellation cannot disturb what is checked below.
    ASSERT_TRUE(reports.WaitFor("status connecting", 2)) << "the dial goes on after the failure";
    cancel();
    dial.join();

    EXPECT_EQ(result.second, ErrSubscribing()) << result.second.Message() << " " << ::testing::PrintToString(reports.Lines());
    EXPECT_EQ(lib->Subscriptions().size(), 2u) << "the third filter is not tried";
    // One disconnect, with a timeout of zero: nothing is worth waiting for on a connection that
    // could not be subscribed.
    EXPECT_EQ(lib->Disconnects(), std::vector<std::chrono::milliseconds>{0ms});
    EXPECT_FALSE(result.first->IsConnected());
    // The failure has its own kind. It is not reported a second time as a failed reconnection,
    // although the dial goes on retrying.
    EXPECT_EQ(reports.Kinds(), std::vector<utils::Error>{ErrSubscribing()});
    EXPECT_EQ(reports.Causes().front(), c.refuse ? refusal : ErrTimeout());
    EXPECT_EQ(reports.Count("status disconnected"), 0u);
    EXPECT_EQ(reports.Count("status connected"), 0u);
  }
}

TEST(Client, LostConnectionIsReportedAndEveryReconnectionSubscribesAgain) {
  auto lib = std::make_shared<FakeLibrary>();
  Reports reports;
  auto [client, err] = Dial(lib, reports, Context::Background());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(reports.WaitFor("status connected"));

  auto cause = utils::Error::New("socket closed");
  // Scripts what the library does on a loss. No new dial follows: the client has to tell the
  // outside world, and then wait for the library to report a connection.
  lib->DropConnection(cause);
  ASSERT_TRUE(reports.WaitForKind(ErrConnectionLost()));
  EXPECT_TRUE(client->IsConnected()) << "the library is reconnecting on its own";
  // The library announcing a connection it restored by itself. The client must answer by
  // subscribing again, as a clean session leaves nothing behind on the broker.
  lib->FireConnected();
  ASSERT_TRUE(reports.WaitFor("status connected", 2));
  // The order is part of the contract: the status changes to disconnected before the cause is
  // reported, and no second "status connecting" appears.
  EXPECT_EQ(reports.Lines(), (std::vector<std::string>{"status connecting", "status connected", "status disconnected",
                                                       "error connection-lost: socket closed", "status connected"}));
  EXPECT_EQ(reports.Causes().back(), cause);
  // Three filters for the dial and three more for the reconnection.
  EXPECT_EQ(lib->Subscriptions().size(), 6u);
  EXPECT_EQ(lib->Connects(), 1) << "reconnection is the library's";
}

TEST(Client, CloseDisconnectsOnceAndStopsReconnection) {
  {
    SCOPED_TRACE("never connected");
    auto lib = std::make_shared<FakeLibrary>();
    Reports reports;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    lib->connect = [&](int) {
      // Cancels from inside the attempt, so the dial ends after this one refusal and hands back a
      // client that has not been connected.
      cancel();
      return Completion::Done(utils::Error::New("refused"));
    };
    auto [client, err] = Dial(lib, reports, ctx);
    client->Close();
    // Without a connection there is nothing to end, so Close must not call the library's
    // disconnect.
    EXPECT_TRUE(lib->Disconnects().empty());
  }
  {
    SCOPED_TRACE("connected, closed twice");
    auto lib = std::make_shared<FakeLibrary>();
    Reports reports;
    auto [client, err] = Dial(lib, reports, Context::Background());
    ASSERT_TRUE(reports.WaitFor("status connected"));
    client->Close();
    client->Close();
    // A single entry after two calls: the second Close does nothing.
    EXPECT_EQ(lib->Disconnects(), std::vector<std::chrono::milliseconds>{0ms});
    EXPECT_FALSE(client->IsConnected());
    // A disconnection the caller asked for is not reported as a lost one.
    EXPECT_EQ(reports.Count("status disconnected"), 0u);
  }
  {
    SCOPED_TRACE("reconnecting");
    auto lib = std::make_shared<FakeLibrary>();
    Reports reports;
    auto [client, err] = Dial(lib, reports, Context::Background());
    ASSERT_TRUE(reports.WaitFor("status connected"));
    lib->DropConnection(utils::Error::New("gone"));
    ASSERT_TRUE(reports.WaitFor("status disconnected"));
    client->Close();
    EXPECT_EQ(lib->Disconnects().size(), 1u) << "disconnecting ends the library's reconnection loop";
    EXPECT_FALSE(client->IsConnected());
    // Should the library still get through, the connection is dropped at once.
    lib->FireConnected();
    // The first disconnect is Close's. The second is the client turning down the late connection,
    // without subscribing (still three) and without reporting it (still one "status connected").
    ASSERT_TRUE(lib->WaitForDisconnects(2));
    EXPECT_EQ(lib->Subscriptions().size(), 3u);
    EXPECT_EQ(reports.Count("status connected"), 1u);
  }
}

TEST(Client, CanBeDestroyedInsideItsOwnCallbacks) {
  // Covers the two ways into user code: the status callbacks and the message callbacks. In both,
  // the last reference is dropped while the client is still in the middle of the call.
  for (bool in_message : {false, true}) {
    SCOPED_TRACE(in_message ? "message callback" : "status callback");
    auto lib = std::make_shared<FakeLibrary>();
    Reports reports;
    std::shared_ptr<ThingClient> client = Dial(lib, reports, Context::Background()).first;
    ASSERT_TRUE(reports.WaitFor("status connected"));
    // Weak references let the test see when the client and the library client are gone without
    // keeping either of them alive.
    std::weak_ptr<LibraryClient> weak_lib = lib;
    std::weak_ptr<ThingClient> weak = client;
    std::atomic<bool> ran{false};
    auto drop = [&] {
      // Runs the client's destructor inside its own callback. A destructor that waited there for
      // the callback to end would wait for itself.
      client.reset();
      // Set after the reset, so a true value shows that the destructor has returned and not merely
      // that the callback began.
      ran = true;
    };
    if (in_message) {
      client->SubscribeToRegistrations([&](std::string_view) { drop(); });
      // Delivered from a separate thread, as the library would do, so the client is destroyed on a
      // thread that is not the test's.
      std::thread([&] { lib->Deliver("/device", "x"); }).join();
    } else {
      client->SubscribeToStatusUpdates([&](const Status& s) {
        // The client is already connected when this is registered. The loss brings a disconnected
        // status, which is passed over, and the reconnection then brings the one that drops the
        // client.
        if (s == StatusConnected) drop();
      });
      lib->DropConnection(utils::Error::New("gone"));
      lib->FireConnected();
    }
    auto until = utils::Clock::now() + 10s;
    while (!ran && utils::Clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(ran);
    EXPECT_TRUE(weak.expired());
    // The teardown finishes elsewhere and releases the library client.
    lib.reset();
    until = utils::Clock::now() + 10s;
    while (!weak_lib.expired() && utils::Clock::now() < until) std::this_thread::sleep_for(5ms);
    // Once the test's own reference is dropped, the teardown holds the last one. If it never
    // finished, the fake would stay alive and the 10 s would run out.
    EXPECT_TRUE(weak_lib.expired());
  }
}

// A dialled client whose publications stay under way until the test completes `op`.
struct PendingPublications {
  // The body runs after the members below have been initialised, so lib and op exist and the hook
  // can be set before the dial.
  PendingPublications() {
    // The closure holds its own reference to the one shared operation. Every publication gets that
    // same operation, so completing op ends them all.
    lib->publish = [op = op] { return op; };
    utils::Error err;
    std::tie(client, err) = Dial(lib, reports, Context::Background());
    // ASSERT_* cannot be used in a constructor, so a failure is merely recorded here and the tests
    // check client before using it.
    EXPECT_FALSE(err) << err.Message();
  }
  std::shared_ptr<FakeLibrary> lib = std::make_shared<FakeLibrary>();
  std::shared_ptr<Completion> op = Pending();
  // Declared before client and so destroyed after it, since the client's callbacks write to it.
  Reports reports;
  std::shared_ptr<ThingClient> client;
};

TEST(Client, PublishesWithQoS1WithoutRetain) {
  PendingPublications p;
  auto& [lib, op, reports, client] = p;
  ASSERT_TRUE(client);
  // The payload is the seven characters of {"a":1} and a zero byte, eight in all; it must arrive
  // with that last byte.
  auto token = client->Publish("/device/abc/write", std::string("{\"a\":1}\0", 8));
  EXPECT_FALSE(token.Wait(Context::Background(), 10ms));
  EXPECT_FALSE(token.Error());
  auto failure = utils::Error::New("no ack");
  // Completed from another thread, as an acknowledgement would be. The copies of op and failure
  // let the detached thread run without touching the test's variables.
  std::thread([op, failure] { op->Complete(failure); }).detach();
  EXPECT_TRUE(token.Wait(Context::Background(), 10s));
  // True from Wait means that the publication has ended, not that it went well; the outcome is
  // read from Error.
  EXPECT_EQ(token.Error(), failure);
  auto sent = lib->PublishedMessages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].topic, "/device/abc/write");
  EXPECT_EQ(sent[0].payload, std::string("{\"a\":1}\0", 8));
  EXPECT_EQ(sent[0].qos, 1);
  EXPECT_FALSE(sent[0].retain);
}

// The wait a publisher relies on: it ends with the publication, with the caller's context
// (cancelled, or past its deadline), or at the limit, whichever comes first; it never polls.
TEST(Client, APublicationWaitEndsWithTheContextOrTheLimit) {
  PendingPublications p;
  ASSERT_TRUE(p.client);
  auto token = p.client->Publish("/device/abc/write", "x");
  // Returns whether the publication ended and how long the wait took. All four waits use one
  // token, so a wait that gives up must leave it fit for the next.
  auto timed = [&](const Context& ctx, utils::Duration limit) {
    auto start = utils::Clock::now();
    bool done = token.Wait(ctx, limit);
    return std::pair{done, utils::Clock::now() - start};
  };

  auto [done, took] = timed(Context::Background(), 50ms);
  EXPECT_FALSE(done) << "the limit";
  EXPECT_GE(took, 50ms);

  // The limit passed below is 30 s, so returning within 10 s can be due to nothing but the 50 ms
  // deadline. The next two waits separate their causes in the same way.
  auto [deadline, cancel_deadline] = Context::WithTimeout(Context::Background(), 50ms);
  std::tie(done, took) = timed(deadline, 30s);
  EXPECT_FALSE(done) << "the context's deadline";
  EXPECT_LT(took, 10s);

  auto [cancelled, cancel] = Context::WithCancel(Context::Background());
  std::jthread canceller([cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  std::tie(done, took) = timed(cancelled, 30s);
  EXPECT_FALSE(done) << "the context's cancellation";
  EXPECT_LT(took, 10s);

  std::jthread completer([op = p.op] {
    std::this_thread::sleep_for(50ms);
    op->Complete({});
  });
  // The same token that ran into a limit, a deadline and a cancellation now reports completion:
  // none of those had marked it as ended.
  std::tie(done, took) = timed(Context::Background(), 30s);
  EXPECT_TRUE(done) << "the publication";
  EXPECT_LT(took, 10s);
  EXPECT_FALSE(token.Error());
  cancel_deadline();
}

// The same wait without a thread: one call, from the first ending; the others are taken off
// (no timer left behind), and whatever comes later changes nothing.
TEST(Client, APublicationOnDoneCallsOnceWithTheFirstEnding) {
  // One set of timers serves all the cases, so a timer left behind by one of them shows up in the
  // count of pending timers.
  auto timers = std::make_shared<utils::Timers>();
  struct Case {
    const char* name;
    // The ending under test is the one due within 50 ms, or the one triggered by hand; the limit
    // is otherwise 30 s, far beyond the 10 s the test allows.
    utils::Duration limit, deadline;  // deadline 0: none
    bool completeFirst, cancelFirst;
    // Triggers the ending from another thread and joins it, so the trigger has run when the
    // function returns. "nothing" is for cases that end by time or had ended beforehand.
    std::function<void(Completion&, const utils::CancelFunc&)> end;  // after OnDone
    bool completed;
  };
  auto nothing = [](Completion&, const utils::CancelFunc&) {};
  const Case cases[] = {
      {"the limit", 50ms, 0ms, false, false, nothing, false},
      {"the context's deadline", 30s, 50ms, false, false, nothing, false},
      {"the context's cancellation", 30s, 0ms, false, false,
       [](Completion&, const utils::CancelFunc& cancel) { std::jthread([cancel] { cancel(); }).join(); }, false},
      {"the publication", 30s, 0ms, false, false,
       [](Completion& op, const utils::CancelFunc&) {
         std::jthread([&op] { op.Complete(utils::Error::New("refused")); }).join();
       },
       true},
      {"already complete", 30s, 0ms, true, false, nothing, true},
      {"already cancelled", 30s, 0ms, false, true, nothing, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto op = Pending();
    auto [ctx, cancel] = c.deadline > 0ms ? Context::WithTimeout(Context::Background(), c.deadline)
                                          : Context::WithCancel(Context::Background());
    // Done before OnDone is called: an ending that has already happened must still produce the
    // call, and not be missed.
    if (c.completeFirst) op->Complete(utils::Error::New("refused"));
    if (c.cancelFirst) cancel();
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<bool, utils::Error>> calls;
    auto start = utils::Clock::now();
    op->OnDone(ctx, c.limit, timers, [&](bool completed, const utils::Error& err) {
      // The call may come from a timer, from the thread that completes or cancels, or from within
      // OnDone itself, so the lock must not be held around OnDone.
      std::lock_guard lock(mu);
      calls.emplace_back(completed, err);
      cv.notify_all();
    });
    c.end(*op, cancel);
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !calls.empty(); }));
    }
    EXPECT_LT(utils::Clock::now() - start, 10s);
    // Every other ending, late.
    op->Complete({});
    cancel();
    // Leaves time for a second call to show itself, and is longer than the 50 ms used for the
    // limit and the deadline.
    std::this_thread::sleep_for(60ms);
    std::lock_guard lock(mu);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, c.completed);
    // When the publication ended the wait, the error is that of the first Complete; the later
    // Complete without an error has not replaced it. For the other endings no error is passed,
    // just false.
    EXPECT_EQ(calls[0].second ? calls[0].second.Message() : "", c.completed ? "refused" : "");
    // A wait that ended by completion or cancellation had a 30 s timer running; zero here means
    // that it was taken off and not left to expire.
    EXPECT_EQ(timers->Pending(), 0u);
  }
  // Timers gone first: the limit no longer counts, the publication still ends the wait.
  auto op = Pending();
  bool called = false;
  // The exchange gives up the test's own reference to the timers and leaves the variable null.
  op->OnDone(Context::Background(), 10ms, std::exchange(timers, nullptr), [&](bool completed, const utils::Error&) {
    called = completed;
  });
  op->Complete({});
  // Checked without a wait: the callback has run by the time Complete returns.
  EXPECT_TRUE(called);
}

TEST(Client, AFailingFactoryStillGivesAClient) {
  auto broken = utils::Error::New("bad uri");
  Reports reports;
  auto [client, err] = NewMQTTDialer("broker:1883", "/device")
                           .OnStatus(reports.StatusSink())
                           .Factory([&](const ClientOptions&) -> utils::Result<std::shared_ptr<LibraryClient>> {
                             // Fails before there is a library client at all, unlike a refused
                             // connection, where there is one to try again.
                             return utils::Fail(broken);
                           })
                           .DialContext(Context::Background());
  // The context here does not end, so returning at all shows that a factory failure is final and
  // is not retried.
  EXPECT_EQ(err, broken);
  ASSERT_NE(client, nullptr);
  EXPECT_FALSE(client->IsConnected());
  auto token = client->Publish("/device/a/write", "x");
  // A wait of zero still returns true, so the token was complete when Publish returned it. Callers
  // can publish through such a client without a special case.
  EXPECT_TRUE(token.Wait(Context::Background(), 0ms));
  EXPECT_TRUE(token.Error());
  client->Close();
  // Not even "status connecting": no attempt was begun.
  EXPECT_TRUE(reports.Lines().empty());
}

TEST(LibraryLog, LineFormatAndLevels) {
  // The line shows local time, so the zone is fixed to get the same text on every machine; tzset
  // makes the C library take up the change.
  setenv("TZ", "UTC", 1);
  tzset();
  using namespace std::chrono;
  // 1 February 2024, 03:04:05.006. Day and month differ, so a swapped order would show in
  // "01.02.2024", and the small values check the padding with zeros.
  auto t = sys_days{2024y / 2 / 1} + 3h + 4min + 5s + 6ms;
  EXPECT_EQ(FormatLogLine(t, LogLevel::Debug, "[paho] hello"), "01.02.2024 03:04:05.006\tdebug\t[paho] hello\n");
  // A trailing newline in the message is taken off before the line's own is added, so "one" and
  // "one\n" end alike; "two\n\n" keeps one of its two.
  EXPECT_EQ(FormatLogLine(t, LogLevel::Warn, "one\n"), "01.02.2024 03:04:05.006\twarn\tone\n");
  EXPECT_EQ(FormatLogLine(t, LogLevel::Error, "two\n\n"), "01.02.2024 03:04:05.006\terror\ttwo\n\n")
      << "only one trailing newline is dropped";

  // The library's trace levels fall into two groups, tracing as debug and the failures as error;
  // none of those listed becomes a warning.
  const std::pair<int, LogLevel> levels[] = {
      {MQTTASYNC_TRACE_MAXIMUM, LogLevel::Debug}, {MQTTASYNC_TRACE_MEDIUM, LogLevel::Debug},
      {MQTTASYNC_TRACE_MINIMUM, LogLevel::Debug}, {MQTTASYNC_TRACE_PROTOCOL, LogLevel::Debug},
      {MQTTASYNC_TRACE_ERROR, LogLevel::Error},   {MQTTASYNC_TRACE_SEVERE, LogLevel::Error},
      {MQTTASYNC_TRACE_FATAL, LogLevel::Error},
  };
  for (auto [trace, level] : levels) EXPECT_EQ(LevelForTrace(trace), level) << trace;
}

}  // namespace
}  // namespace zmqtt
