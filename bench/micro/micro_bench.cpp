// Micro-benchmarks of the shared building blocks:
// - the backup document's encode and decode, beside nlohmann::json dump and
//   parse of the same text (TARN_BENCH_DOCUMENT names the document; run.sh
//   generates a large one);
// - the logger writing records to a file, and a record dropped by level;
// - the Go-style formatter;
// - one POST through the request helper, beside the same POST with bare
//   libcurl, both on a kept loopback connection (CPU of the calling thread
//   and wall time), and both against a server that leaves Nagle's algorithm
//   on.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "cmd/config.h"
#include "core/errors/errors.h"
#include "core/http/request.h"
#include "core/log/logger.h"
#include "core/log/stream.h"
#include "core/text/format.h"
#include "core/types/duration.h"
#include "notifier/emitter.h"

using namespace tarn;

namespace {

const std::string& Document() {
  static const std::string text = [] {
    const char* path = std::getenv("TARN_BENCH_DOCUMENT");
    if (!path) return std::string();
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }();
  return text;
}

bool NeedDocument(benchmark::State& state) {
  if (!Document().empty()) return true;
  state.SkipWithError("TARN_BENCH_DOCUMENT names no readable document");
  return false;
}

void BM_DocumentDecode(benchmark::State& state) {
  if (!NeedDocument(state)) return;
  for (auto _ : state) {
    cmd::Config c;
    if (Err e = c.UnmarshalJSON(Document())) {
      state.SkipWithError(e->Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Document().size()));
}
BENCHMARK(BM_DocumentDecode)->Unit(benchmark::kMillisecond);

void BM_DocumentEncode(benchmark::State& state) {
  if (!NeedDocument(state)) return;
  cmd::Config c;
  if (Err e = c.UnmarshalJSON(Document())) {
    state.SkipWithError(e->Text().c_str());
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    auto [text, err] = c.MarshalJSON();
    if (err) {
      state.SkipWithError(err->Text().c_str());
      return;
    }
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DocumentEncode)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  if (!NeedDocument(state)) return;
  for (auto _ : state) {
    auto j = nlohmann::json::parse(Document());
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Document().size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_NlohmannDump(benchmark::State& state) {
  if (!NeedDocument(state)) return;
  const auto j = nlohmann::json::parse(Document());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = j.dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

// A file stream that keeps INFO and above, buffered as the tool's log files
// are by default.
log::Logger FileLogger(const std::string& path) {
  log::StreamOptions o;
  o.filter = log::LevelSet::Parse("INFO");
  return log::Logger::Create("bench", log::NewFileStream(path, o));
}

std::string TempLogPath() {
  char dir[] = "/tmp/tarn-bench-log-XXXXXX";
  if (!::mkdtemp(dir)) return "/tmp/tarn-bench.log";
  return std::string(dir) + "/bench.log";
}

void BM_LogRecordToFile(benchmark::State& state) {
  const std::string path = TempLogPath();
  {
    log::Logger log = FileLogger(path).Child("bench", "write", {{"storage", "s3"}});
    int64_t i = 0;
    for (auto _ : state) log.Infof("Uploaded %s (%d bytes) in %v", "recording.wav", ++i, Duration(1500000));
    log.Flush();
  }
  std::remove(path.c_str());
  ::rmdir(path.substr(0, path.rfind('/')).c_str());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogRecordToFile);

void BM_LogRecordFilteredOut(benchmark::State& state) {
  const std::string path = TempLogPath();
  log::Logger log = FileLogger(path).Child("bench", "write", {{"storage", "s3"}});
  int64_t i = 0;
  for (auto _ : state) log.Debugf("Uploaded %s (%d bytes) in %v", "recording.wav", ++i, Duration(1500000));
  std::remove(path.c_str());
  ::rmdir(path.substr(0, path.rfind('/')).c_str());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogRecordFilteredOut);

void BM_SprintfMixed(benchmark::State& state) {
  const std::string name = "Recordings (S3)";
  int64_t n = 0;
  for (auto _ : state) {
    std::string s = text::Sprintf("Storage %q: %d items, %.2f%% used, default %t, purge after %v", name, ++n, 42.125,
                                  true, Duration(86400000000000));
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SprintfMixed);

void BM_SprintfError(benchmark::State& state) {
  Err e = errors::ArgumentInvalid.WithCause("tenant", std::string("Acme"), errors::NotFound.With("Tenant", "42"));
  for (auto _ : state) {
    std::string s = text::Sprintf("Failed to restore Tenants, error: %s", e);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SprintfError);

void BM_SnprintfBaseline(benchmark::State& state) {
  const std::string name = "Recordings (S3)";
  long n = 0;
  char buf[256];
  for (auto _ : state) {
    int len = std::snprintf(buf, sizeof buf, "Storage \"%s\": %ld items, %.2f%% used, default %s, purge after %s",
                            name.c_str(), ++n, 42.125, "true", "24h0m0s");
    std::string s(buf, static_cast<size_t>(len));
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SnprintfBaseline);

// Loopback servers for the request benchmarks: a small JSON answer, as the
// service's answers to an addition are. cpp-httplib writes an answer in two
// parts (head, then body); the usual server sets TCP_NODELAY, so the body
// goes out at once. The other one leaves Nagle's algorithm on, as some
// servers do: its body then waits for the client's acknowledgement of the
// head, which a kept connection delays.
struct Server {
  httplib::Server http;
  std::thread serving;
  std::string url;
  explicit Server(bool nodelay) {
    http.set_tcp_nodelay(nodelay);
    http.set_keep_alive_max_count(100000000);
    // Plain answers, as the sandbox gives: the helper asks for gzip, bare
    // libcurl does not, and compressing would measure zlib, not the calls.
    http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
      const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
      return httplib::Server::HandlerResponse::Unhandled;
    });
    http.Post("/api/v1/tenants", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"id":"8d2f8a4e-1b7c-4e8e-9a7d-2f1e0c3b4a59","name":"Acme"})", "application/json");
    });
    int port = http.bind_to_any_port("127.0.0.1");
    serving = std::thread([this] { http.listen_after_bind(); });
    while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/tenants";
  }
  ~Server() {
    http.stop();
    serving.join();
  }
};

Server& LoopbackServer() {
  static Server s(true);
  return s;
}

Server& NagleServer() {
  static Server s(false);
  return s;
}

const std::string kBody =
    R"({"id":"8d2f8a4e-1b7c-4e8e-9a7d-2f1e0c3b4a59","name":"Acme","messaging":{"provider":"sms"},"contact":null,"auth":{"type":"token"}})";

// One POST through the helper per iteration, on the connection the thread
// keeps. `sendOnce` is how a restore sends its additions.
void helperPosts(benchmark::State& state, Server& s, bool sendOnce) {
  http::Request r;
  r.url = s.url;
  r.method = "POST";
  r.authorization = "Bearer bench-token";
  r.userAgent = "bench";
  r.logger = log::Logger::Discard("bench");
  r.payload = [] { return Result<std::string>(kBody); };
  r.sendOnce = sendOnce;
  for (auto _ : state) {
    auto res = http::Send(r);
    if (res.err) {
      state.SkipWithError(res.err->Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(res.value);
  }
  http::CloseConnections();
}

void BM_RequestHelper(benchmark::State& state) {
  helperPosts(state, LoopbackServer(), false);
}
BENCHMARK(BM_RequestHelper)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RequestHelperSendOnce(benchmark::State& state) {
  helperPosts(state, LoopbackServer(), true);
}
BENCHMARK(BM_RequestHelperSendOnce)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RequestHelperNagleServer(benchmark::State& state) {
  helperPosts(state, NagleServer(), false);
}
BENCHMARK(BM_RequestHelperNagleServer)->UseRealTime()->Unit(benchmark::kMicrosecond);

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The same POST with bare libcurl: one easy handle set up once and reused,
// so its connection is kept as the helper's is; `fresh` opens and closes a
// connection per call instead.
void rawPosts(benchmark::State& state, Server& s, bool fresh) {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json");
  headers = curl_slist_append(headers, "Authorization: Bearer bench-token");
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, s.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (fresh) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, kBody.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(kBody.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    body.clear();
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      state.SkipWithError(curl_easy_strerror(rc));
      break;
    }
    benchmark::DoNotOptimize(body);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
}

void BM_RawCurl(benchmark::State& state) {
  rawPosts(state, LoopbackServer(), false);
}
BENCHMARK(BM_RawCurl)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RawCurlFresh(benchmark::State& state) {
  rawPosts(state, LoopbackServer(), true);
}
BENCHMARK(BM_RawCurlFresh)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RawCurlNagleServer(benchmark::State& state) {
  rawPosts(state, NagleServer(), false);
}
BENCHMARK(BM_RawCurlNagleServer)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A new connection starts in quick-acknowledgement mode: its answer does
// not wait.
void BM_RawCurlFreshNagleServer(benchmark::State& state) {
  rawPosts(state, NagleServer(), true);
}
BENCHMARK(BM_RawCurlFreshNagleServer)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The document's destinations are read through the registry, as in the
  // program.
  if (Err e = notifier::Init()) {
    std::fprintf(stderr, "%s\n", e->Text().c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
