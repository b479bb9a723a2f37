// The structured read of a record from a hash of arbitrary fields, through a
// private redis-server on a free loopback port (started once per run; it
// goes away with the fuzzer, even when the fuzzer crashes).
//
// Input: the first byte picks the record, the rest are "field=value" lines
// written into the hash before the read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log/stream.h"
#include "db/client.h"
#include "db/connection.h"
#include "db/describe.h"
#include "fuzz_input.h"
#include "notifier/persistence.h"
#include "storage/storage.h"

namespace {

// A nested record, described as "Part" below and added to the type registry that only the Wide
// read receives.
struct Part {
  std::string Label;
  int32_t Count = 0;
};

// A field of every kind the layer reads.
struct Wide {
  // The field tagged "key" in Wide's description; the other tags in use are "index", "omitempty",
  // "ptr" and "redacted".
  std::string ID;
  bool Flag = false;
  int8_t I8 = 0;
  int16_t I16 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  tarn::Uuid Owner;
  tarn::Url Link;
  tarn::Time When;
  tarn::db::Timestamp Stamp;
  tarn::Duration Wait;
  Part Nested;
  std::shared_ptr<Part> Ref;
  std::optional<tarn::Url> MaybeURL;
  std::optional<tarn::Time> MaybeTime;
  std::vector<std::string> Words;
  std::vector<bool> Bits;
  std::vector<double> Ratios;
  std::vector<float> Floats;
  std::vector<Part> Items;
  std::vector<std::shared_ptr<Part>> ItemRefs;
  std::array<int16_t, 3> Triple{};
  std::map<std::string, std::string> Labels;
  std::map<std::string, uint16_t> Hits;
  std::map<std::string, std::shared_ptr<Part>> PartsByName;
  std::optional<std::vector<std::string>> Maybe;
  tarn::db::Any Extra;
  tarn::db::Any ExtraRef;
  // Tagged "redacted", so the read's trace records show it hidden.
  std::string Secret;
};

}  // namespace

template <>
struct tarn::db::Describe<Part> {
  static constexpr std::string_view name = "Part";
  static constexpr auto fields = std::make_tuple(field("Label", &Part::Label), field("Count", &Part::Count));
};

// Lists every member of Wide, so fuzzed hash fields can reach each kind of value the layer reads.
template <>
struct tarn::db::Describe<Wide> {
  static constexpr std::string_view name = "Wide";
  static constexpr auto fields = std::make_tuple(
      field("ID", &Wide::ID, "key"), field("Flag", &Wide::Flag, "index"), field("I8", &Wide::I8),
      field("I16", &Wide::I16), field("I64", &Wide::I64), field("U8", &Wide::U8), field("U32", &Wide::U32),
      field("U64", &Wide::U64), field("Owner", &Wide::Owner), field("Link", &Wide::Link), field("When", &Wide::When),
      field("Stamp", &Wide::Stamp), field("Wait", &Wide::Wait), field("Nested", &Wide::Nested),
      field("Ref", &Wide::Ref), field("MaybeURL", &Wide::MaybeURL), field("MaybeTime", &Wide::MaybeTime),
      field("Words", &Wide::Words), field("Bits", &Wide::Bits), field("Ratios", &Wide::Ratios),
      field("Floats", &Wide::Floats), field("Items", &Wide::Items), field("ItemRefs", &Wide::ItemRefs),
      field("Triple", &Wide::Triple), field("Labels", &Wide::Labels), field("Hits", &Wide::Hits),
      field("PartsByName", &Wide::PartsByName), field("Maybe", &Wide::Maybe, "omitempty"), field("Extra", &Wide::Extra),
      field("ExtraRef", &Wide::ExtraRef, "ptr"), field("Secret", &Wide::Secret, "redacted"));
};

namespace {

// Takes every record, so that the read's trace records (which show the hash
// with its redacted fields hidden) are formatted, and keeps none.
class Discard final : public tarn::log::Stream {
 public:
  bool Accepts(tarn::log::Level, std::string_view, std::string_view) override { return true; }
  tarn::Err Write(const tarn::log::Record&) override { return nullptr; }
  std::string String() const override { return "Stream to nowhere"; }
};

// Holds the redis-server child's pid, and is -1 until fork. StopServer signals it only when it is
// positive, so a failed fork (also -1) is never signalled.
pid_t server = -1;
std::string serverDir;
// The connection every Read uses: it is empty until StartServer connects and is reset by
// StopServer.
std::optional<tarn::db::Connection> conn;

// Binds port 0 on loopback, reads back the port the kernel chose, and closes the socket so that
// redis-server can bind it. Returns 0 when bind or getsockname fails.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

void StopServer() {
  // Closes the connection before the server is killed.
  conn.reset();
  if (server > 0) {
    // SIGTERM lets the server exit, and waitpid reaps it, so StopServer returns only once the
    // server is gone.
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
  }
  std::error_code ec;
  // The error_code overload reports failure in ec instead of throwing, which matters inside an
  // atexit handler.
  std::filesystem::remove_all(serverDir, ec);
}

void StartServer() {
  setenv("LOG_LEVEL", "TRACE", 1);
  const int port = FreePort();
  // The directory is named by the fuzzer's pid, so parallel fuzzing processes each get their own.
  serverDir = std::filesystem::temp_directory_path() / ("tarn-fuzz-redis-" + std::to_string(getpid()));
  const std::string& dir = serverDir;
  std::filesystem::create_directories(dir);
  const std::string portText = std::to_string(port);
  server = fork();
  if (server == 0) {
    // The server must not outlive the fuzzer, which may end by a crash.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // With no snapshots and no append-only file, the data lives only in memory and nothing
    // persists between runs.
    execlp("redis-server", "redis-server", "--port", portText.c_str(), "--bind", "127.0.0.1", "--save", "",
           "--appendonly", "no", "--dir", dir.c_str(), "--loglevel", "warning", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Registered in the parent only, since the child either execs or exits at once; it stops the
  // server and removes the directory on a normal exit.
  std::atexit(StopServer);
  tarn::db::Options options;
  options.Port = port;
  // No retries inside Open: the loop below does its own waiting.
  options.MaxRetries = 0;
  options.Logger = tarn::log::Logger::Create("fuzz", std::make_shared<Discard>());
  // Tries up to 100 times, 50 ms apart, which gives redis-server about five seconds to start
  // listening before the run aborts.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto opened = tarn::db::Open(options);
    if (!opened.err) {
      conn = std::move(opened.value);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "redis-server did not start on port %d\n", port);
  std::abort();
}

// Writes `fields` into a fresh hash and reads it back as `Record`. Only crashes and sanitizer
// findings count, since the read's result is dropped.
template <typename Record>
void Read(std::string_view typeName, const std::vector<std::pair<std::string, std::string>>& fields,
          const tarn::db::TypeRegistry* registry) {
  // For example, typeName "wide" gives "fuzz:wides:k". DEL clears the previous input's hash, so
  // each read sees only this input's fields.
  const std::string key = "fuzz:" + std::string(typeName) + "s:k";
  (void)conn->Client->Command({"DEL", key});
  // HSET needs at least one field-value pair, so an empty list leaves no hash at all.
  if (!fields.empty()) {
    std::vector<std::string_view> args = {"HSET", key};
    // HSET sets a repeated field name in order, so its last value stays.
    for (const auto& [f, v] : fields) {
      args.push_back(f);
      args.push_back(v);
    }
    auto [reply, err] = conn->Client->Command(std::span<const std::string_view>(args));
    // A refused write aborts the run with the server's error text.
    if (err) tarn::fuzz::Check(false, "HSET failed", err->Text());
  }
  Record r{};
  (void)conn->GetStructuredValue("fuzz", "k", r, registry);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  StartServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the record type, so an empty input has nothing to read.
  if (size == 0) return 0;
  std::string_view rest = tarn::fuzz::AsText(data + 1, size - 1);
  std::vector<std::pair<std::string, std::string>> fields;
  // Splits on newlines and keeps at most 64 fields. A line without '=' is skipped and not counted,
  // and the last line needs no newline.
  while (!rest.empty() && fields.size() < 64) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Splits at the first '=': "a=b=c" gives field "a" with value "b=c", and "=x" gives an empty
    // field name.
    fields.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  // Built once, on the first input; only the Wide read is given it, for Part.
  static const tarn::db::TypeRegistry registry = [] {
    tarn::db::TypeRegistry r;
    r.Add<Part>();
    return r;
  }();
  // For example, a first byte of 6 gives 6 % 4 = 2, the Slack record.
  switch (data[0] % 4) {
    case 0:
      Read<Wide>("wide", fields, &registry);
      break;
    case 1:
      Read<tarn::storage::Storage>("storage", fields, nullptr);
      break;
    case 2:
      Read<tarn::notifier::Slack>("slack", fields, nullptr);
      break;
    default:
      Read<tarn::notifier::PagerDuty>("pagerduty", fields, nullptr);
      break;
  }
  return 0;
}
