// Per-message cost of state decoding and the memory of cached devices.
//
//   cmake -S . -B build-bench -G Ninja -DAGENT_BENCH=ON -DBUILD_TESTING=OFF
//   cmake --build build-bench --target device_bench && build-bench/bin/device_bench

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/cache.h"
#include "device/device.h"
#include "device/encoding.h"
#include "device/factory.h"

namespace {

using google::protobuf::Struct;

// The five keys must match the names that StateDevice saves, since Decode expects exactly five
// updates and no commands from this payload.
constexpr const char* kState = R"({"temperature":21.5,"humidity":40.25,"on":true,"label":"boiler-1","count":17})";

gateway::Property Prop(uint64_t thing, const std::string& name, int32_t type) {
  gateway::Property p;
  p.mutable_id()->set_thingid(thing);
  p.mutable_id()->set_name(name);
  p.set_type(type);
  return p;
}

// UnmarshalState gets no format argument, so the "format" entry set here is how a benchmark tells
// the device which encoding its payloads use.
gateway::Config Config(uint64_t thing, const std::string& identifier, const std::string& format) {
  gateway::Config c;
  c.mutable_id()->set_thingid(thing);
  (*c.mutable_value()->mutable_fields())["identifier"].set_string_value(identifier);
  (*c.mutable_value()->mutable_fields())["format"].set_string_value(format);
  return c;
}

// A READY device that already holds the five properties of kState.
device::DevicePtr StateDevice(const std::string& format) {
  api::ID id;
  id.set_thingid(1);
  auto dev = device::NewAsyncGeneric(id);
  dev->SaveConfiguration(Config(1, "boiler-1", format));
  // The properties are saved before any decoding, so that a payload yields value updates only.
  // "count" is declared as a float although the payload holds the integer 17.
  dev->SaveProperty(Prop(1, "temperature", kinds::DataType::kFloat64));
  dev->SaveProperty(Prop(1, "humidity", kinds::DataType::kFloat64));
  dev->SaveProperty(Prop(1, "on", kinds::DataType::kBoolean));
  dev->SaveProperty(Prop(1, "label", kinds::DataType::kString));
  dev->SaveProperty(Prop(1, "count", kinds::DataType::kFloat64));
  return dev;
}

// Shared body of the two state benchmarks. The device is built once, ahead of the timed loop, so
// an iteration measures decoding and the check of its result, not the setup.
void Decode(benchmark::State& st, const std::string& payload, const std::string& format) {
  auto dev = StateDevice(format);
  for (auto _ : st) {
    auto r = device::UnmarshalState(payload, *dev);
    // The order matters: !r is tested first, so a failed decode is never dereferenced. A command
    // or a count other than five means that the device and the payload no longer match.
    if (!r || !r->commands.empty() || r->updates.size() != 5) st.SkipWithError("unexpected decoding");
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(st.iterations());
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(payload.size()));
}

void BM_UnmarshalStateJson(benchmark::State& st) { Decode(st, kState, "json"); }
BENCHMARK(BM_UnmarshalStateJson);

// Carries the same five values as kState in a binary Struct, so the two results differ by
// encoding. Serialization happens once, before Decode starts its loop.
void BM_UnmarshalStateProto(benchmark::State& st) {
  Struct s;
  (*s.mutable_fields())["temperature"].set_number_value(21.5);
  (*s.mutable_fields())["humidity"].set_number_value(40.25);
  (*s.mutable_fields())["on"].set_bool_value(true);
  (*s.mutable_fields())["label"].set_string_value("boiler-1");
  (*s.mutable_fields())["count"].set_number_value(17);
  Decode(st, s.SerializeAsString(), "proto");
}
BENCHMARK(BM_UnmarshalStateProto);

void BM_UnmarshalRegistration(benchmark::State& st) {
  const std::string payload = R"({"IMEI":"356938035643809","title":"Boiler","description":"Basement"})";
  for (auto _ : st) benchmark::DoNotOptimize(device::UnmarshalRegistration(payload, ""));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_UnmarshalRegistration);

// The second number in statm is the resident size in pages, hence the multiplication: 2500 pages
// of 4096 bytes give 10240000. If the file can't be opened or parsed, the result is 0.
size_t ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Devices as a registration leaves them (thing, three properties with values, configuration),
// cached with their identifiers. Reports the process's resident and heap growth per device.
void BM_CachedDeviceMemory(benchmark::State& st) {
  const auto n = static_cast<uint64_t>(st.range(0));
  for (auto _ : st) {
    // Hands free heap pages back to the system first. Otherwise new devices could fill pages that
    // are already resident, and the growth would look too small.
    malloc_trim(0);
    size_t rss0 = ResidentBytes();
    // uordblks counts bytes in use inside malloc's arenas. Blocks that malloc maps directly are
    // not in it, so heap and resident growth need not agree.
    size_t heap0 = mallinfo2().uordblks;
    auto cache = agent::NewCache(device::GenericModel());
    for (uint64_t id = 1; id <= n; ++id) {
      // One answer for the thing, three for its properties and one for its configuration, in the
      // shape NewSyncGeneric takes in a single call.
      std::vector<gateway::AgentCommand> reply(5);
      reply[0].mutable_thing()->mutable_id()->set_thingid(id);
      *reply[1].mutable_property() = Prop(id, "temperature", kinds::DataType::kFloat64);
      *reply[2].mutable_property() = Prop(id, "humidity", kinds::DataType::kFloat64);
      *reply[3].mutable_property() = Prop(id, "on", kinds::DataType::kBoolean);
      // Adding 100000 keeps the length constant: id 1 gives "sensor-100001" and id 100000 gives
      // "sensor-200000", both 13 characters, so string storage doesn't vary between devices.
      std::string identifier = "sensor-" + std::to_string(100000 + id);
      *reply[4].mutable_config() = Config(id, identifier, "json");
      auto built = device::NewSyncGeneric(reply);
      google::protobuf::Value v;
      v.set_number_value(21.5);
      (void)built.device->UpdatePropertyValue("temperature", v);
      (void)built.device->UpdatePropertyValue("humidity", v);
      v.set_bool_value(true);
      (void)built.device->UpdatePropertyValue("on", v);
      (void)cache->Save(id, built.device);
      cache->UpdateIdentifiers(id, identifier);
    }
    // Read while the cache is still in scope, after each loop pass has destroyed its reply and
    // other temporaries.
    size_t rss1 = ResidentBytes();
    size_t heap1 = mallinfo2().uordblks;
    st.counters["rss_bytes_per_device"] = static_cast<double>(rss1 - rss0) / static_cast<double>(n);
    st.counters["heap_bytes_per_device"] = static_cast<double>(heap1 - heap0) / static_cast<double>(n);
    benchmark::DoNotOptimize(cache);
  }
}
// Fixed at one iteration because the counters are assigned, not summed: a further pass would
// overwrite them and start from a heap already used by the one before.
BENCHMARK(BM_CachedDeviceMemory)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same devices built the way a registration builds them, one part at a time, with the heap
// growth of each part per device: the device object (NewSyncGeneric from a thing answer), its
// configuration, three properties from their create answers with values, the cache entries
// (thing, identifier both ways), and a per-thing timestamp entry of the map the agent keeps.
void BM_CachedDeviceBreakdown(benchmark::State& st) {
  const auto n = static_cast<uint64_t>(st.range(0));
  auto heap = [] { return mallinfo2().uordblks; };
  for (auto _ : st) {
    malloc_trim(0);
    std::vector<device::DevicePtr> devs;
    // The vectors are reserved and the identifiers filled before h0, so that this scaffolding is
    // not charged to a part.
    devs.reserve(n);
    std::vector<std::string> identifiers;
    identifiers.reserve(n);
    for (uint64_t id = 1; id <= n; ++id) identifiers.push_back("sensor-" + std::to_string(100000 + id));
    auto cache = agent::NewCache(device::GenericModel());
    std::unordered_map<uint64_t, int64_t> stamps;
    size_t h0 = heap();
    for (uint64_t id = 1; id <= n; ++id) {
      // Only the thing answer is passed here; configuration and properties follow in their own
      // loops so that each can be measured alone.
      std::vector<gateway::AgentCommand> reply(1);
      reply[0].mutable_thing()->mutable_id()->set_thingid(id);
      devs.push_back(device::NewSyncGeneric(reply).device);
    }
    size_t h1 = heap();
    // Ids start at 1 and the vector at 0, hence id - 1 in this and the later loops.
    for (uint64_t id = 1; id <= n; ++id) {
      (void)devs[id - 1]->SaveConfiguration(Config(id, identifiers[id - 1], "json"));
    }
    size_t h2 = heap();
    for (uint64_t id = 1; id <= n; ++id) {
      auto& dev = *devs[id - 1];
      (void)dev.SaveProperty(Prop(id, "temperature", kinds::DataType::kFloat64));
      (void)dev.SaveProperty(Prop(id, "humidity", kinds::DataType::kFloat64));
      (void)dev.SaveProperty(Prop(id, "on", kinds::DataType::kBoolean));
      google::protobuf::Value v;
      v.set_number_value(21.5);
      (void)dev.UpdatePropertyValue("temperature", v);
      (void)dev.UpdatePropertyValue("humidity", v);
      v.set_bool_value(true);
      (void)dev.UpdatePropertyValue("on", v);
    }
    size_t h3 = heap();
    // The devices already exist and devs still holds them, so this step is charged with what the
    // cache adds.
    for (uint64_t id = 1; id <= n; ++id) {
      (void)cache->Save(id, devs[id - 1]);
      cache->UpdateIdentifiers(id, identifiers[id - 1]);
    }
    size_t h4 = heap();
    // The growth covers the map's nodes and its final bucket array; arrays dropped while rehashing
    // are freed again.
    for (uint64_t id = 1; id <= n; ++id) stamps[id] = static_cast<int64_t>(id);
    size_t h5 = heap();
    // For example, growth from 1000000 to 51000000 bytes over 100000 devices gives 500 bytes per
    // device.
    auto per = [n](size_t a, size_t b) { return static_cast<double>(b - a) / static_cast<double>(n); };
    st.counters["device"] = per(h0, h1);
    st.counters["config"] = per(h1, h2);
    st.counters["properties"] = per(h2, h3);
    st.counters["cache"] = per(h3, h4);
    st.counters["stamps"] = per(h4, h5);
    // Each part starts at the snapshot where the previous one ended, so the five parts add up to
    // this total.
    st.counters["total"] = per(h0, h5);
    benchmark::DoNotOptimize(cache);
  }
}
BENCHMARK(BM_CachedDeviceBreakdown)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
