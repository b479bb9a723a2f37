// The structured write and read of a Storage against a real redis-server
// (TARN_BENCH_REDIS=host:port) or a Redis Cluster (TARN_BENCH_CLUSTER=
// host:port,...), each beside a "Raw" twin that sends the same Redis
// commands with hiredis alone (on a cluster, each to the master of its key's
// slot). The difference is the layer's own cost: walking the description,
// building the field map, parsing the answer, and routing.
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "db/client.h"
#include "db/connection.h"
#include "storage/storage.h"

namespace {

using tarn::db::Connection;
using tarn::storage::Storage;

struct Target {
  std::string host = "127.0.0.1";
  int port = 6379;
};

Target target() {
  Target t;
  if (const char* env = std::getenv("TARN_BENCH_REDIS")) {
    std::string s(env);
    auto colon = s.rfind(':');
    t.host = s.substr(0, colon);
    t.port = std::stoi(s.substr(colon + 1));
  }
  return t;
}

const char* clusterSeeds() {
  return std::getenv("TARN_BENCH_CLUSTER");
}

Connection& conn() {
  static Connection c = [] {
    tarn::db::Options o;
    if (clusterSeeds()) {
      o.Cluster = {clusterSeeds()};
    } else {
      o.Host = target().host;
      o.Port = target().port;
    }
    o.Logger = tarn::log::Logger::Discard("bench");
    auto [c, err] = tarn::db::Open(o);
    if (err) {
      std::fprintf(stderr, "cannot reach redis: %s\n", err->Text().c_str());
      std::exit(1);
    }
    return c;
  }();
  return c;
}

redisContext* raw() {
  static redisContext* c = redisConnect(target().host.c_str(), target().port);
  return c;
}

// On a cluster: one connection per master and the master of every slot,
// read once with CLUSTER SLOTS from the first seed.
redisContext* rawFor(const std::string& key) {
  if (!clusterSeeds()) return raw();
  static const std::vector<redisContext*> owners = [] {
    std::string seed(clusterSeeds());
    seed = seed.substr(0, seed.find(','));
    const auto colon = seed.rfind(':');
    redisContext* first = redisConnect(seed.substr(0, colon).c_str(), std::stoi(seed.substr(colon + 1)));
    auto* r = static_cast<redisReply*>(redisCommand(first, "CLUSTER SLOTS"));
    if (!r || r->type != REDIS_REPLY_ARRAY) std::abort();
    std::map<int, redisContext*> byPort;
    std::vector<redisContext*> slots(16384, nullptr);
    for (size_t i = 0; i < r->elements; ++i) {
      const redisReply* range = r->element[i];
      const int port = static_cast<int>(range->element[2]->element[1]->integer);
      auto& c = byPort[port];
      if (!c) c = redisConnect(seed.substr(0, colon).c_str(), port);
      for (long long s = range->element[0]->integer; s <= range->element[1]->integer; ++s) slots[s] = c;
    }
    freeReplyObject(r);
    redisFree(first);
    return slots;
  }();
  return owners[static_cast<size_t>(tarn::db::KeySlot(key))];
}

void rawCommand(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  redisContext* c = args.size() > 1 && args[0] != "SCAN" ? rawFor(args[1]) : raw();
  auto* r = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data()));
  if (!r) std::abort();
  freeReplyObject(r);
}

Storage sample() {
  Storage s;
  s.ID = tarn::Uuid::Parse("0f8fad5b-d9cb-469f-a165-70867728950e").value;
  s.Name = "Main";
  s.PurgeDelay = tarn::Duration(std::chrono::minutes(5));
  s.Provider = "gcs";
  s.Config = std::map<std::string, std::string>{
      {"bucket", "media-eu"}, {"region", "europe-west1"}, {"project", "quillon"}, {"prefix", "content/"}};
  return s;
}

// Redis commands sent per operation; run.sh turns it into commands per
// second of wall-clock time.
void commandsPerSecond(benchmark::State& state, int perOp) {
  state.counters["commands"] = perOp;
}

void BM_SetStructuredValue(benchmark::State& state) {
  const Storage s = sample();
  for (auto _ : state) {
    if (auto err = conn().SetStructuredValue("config", s)) state.SkipWithError(err->Text().c_str());
  }
  commandsPerSecond(state, 4);  // two index SETs, DEL, HMSET
}

void BM_RawSetStructuredValue(benchmark::State& state) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (auto _ : state) {
    rawCommand({"SET", "index:config:storages:name:main:" + id, "\"" + id + "\""});
    rawCommand({"SET", "index:config:storages:provider:gcs:" + id, "\"" + id + "\""});
    rawCommand({"DEL", "config:storages:" + id});
    rawCommand({"HMSET", "config:storages:" + id, "config[bucket]", "\"media-eu\"", "config[prefix]", "\"content/\"",
                "config[project]", "\"quillon\"", "config[region]", "\"europe-west1\"", "id", id, "name", "\"Main\"",
                "provider", "\"gcs\"", "purgedelay", "300000000000"});
  }
  commandsPerSecond(state, 4);
}

void BM_GetStructuredValue(benchmark::State& state) {
  (void)conn().SetStructuredValue("config", sample());
  for (auto _ : state) {
    Storage s;
    if (auto err = conn().GetStructuredValue("config", "0f8fad5b-d9cb-469f-a165-70867728950e", s)) {
      state.SkipWithError(err->Text().c_str());
    }
    benchmark::DoNotOptimize(s);
  }
  commandsPerSecond(state, 1);  // HGETALL
}

void BM_RawGetStructuredValue(benchmark::State& state) {
  for (auto _ : state) rawCommand({"HGETALL", "config:storages:0f8fad5b-d9cb-469f-a165-70867728950e"});
  commandsPerSecond(state, 1);
}

void BM_GetStructuredValueBy(benchmark::State& state) {
  // On a cluster the index search scans masters until one has the key, a
  // number of SCANs that depends on where the key landed: no fair twin.
  if (clusterSeeds()) return state.SkipWithError("one server only");
  (void)conn().SetStructuredValue("config", sample());
  for (auto _ : state) {
    Storage s;
    if (auto err = conn().GetStructuredValueBy("config", "name", "main", s)) state.SkipWithError(err->Text().c_str());
    benchmark::DoNotOptimize(s);
  }
  commandsPerSecond(state, 2);  // SCAN (one page here), HGETALL
}

void BM_RawGetStructuredValueBy(benchmark::State& state) {
  if (clusterSeeds()) return state.SkipWithError("one server only");
  for (auto _ : state) {
    rawCommand({"SCAN", "0", "MATCH", "index:config:storages:name:main:*"});
    rawCommand({"HGETALL", "config:storages:0f8fad5b-d9cb-469f-a165-70867728950e"});
  }
  commandsPerSecond(state, 2);
}

}  // namespace

BENCHMARK(BM_SetStructuredValue)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_RawSetStructuredValue)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_GetStructuredValue)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_RawGetStructuredValue)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_GetStructuredValueBy)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_RawGetStructuredValueBy)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
