// Loggers and streams end to end inside the process: children and fields,
// the "err" member, filtering before formatting, files (lazy opening,
// folders, modes, failures), buffering and flushing, destinations and their
// descriptions.
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/errors/errors.h"
#include "core/json/writer.h"
#include "core/log/logger.h"
#include "core/log/stream.h"
#include "core/text/format.h"
#include "support/env_guard.h"
#include "support/tempdir.h"

// Counts allocations made by the current thread while counting is on, to
// show that a filtered-out record allocates nothing.
namespace {
// These are thread-local, so allocations made by other threads, such as a background flusher, are
// never counted.
thread_local bool countAllocations = false;
thread_local size_t allocations = 0;
}  // namespace

// Replaces the global operator new for the whole binary. A size of 0 is turned into 1 because
// malloc(0) may return null, and that would throw bad_alloc for a valid request.
void* operator new(std::size_t size) {
  if (countAllocations) ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Memory comes from malloc, so both delete forms must release it with free.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace tarn::log {
namespace {

using testing::EnvGuard;
using testing::TempDir;

// The logger's environment, cleared for each test.
class LogTest : public ::testing::Test {
 protected:
  EnvGuard level_{"LOG_LEVEL", nullptr};
  EnvGuard debug_{"DEBUG", nullptr};
  EnvGuard converter_{"LOG_CONVERTER", nullptr};
  EnvGuard source_{"LOG_SOURCEINFO", nullptr};
  EnvGuard destination_{"LOG_DESTINATION", nullptr};
  EnvGuard frequency_{"LOG_FLUSHFREQUENCY", nullptr};
  // Each test gets its own folder, and path() joins file names under it.
  TempDir dir_{"tarn-log"};

  std::string path(std::string_view name) const { return (dir_ / name).string(); }

  // Unbuffered by default, so each accepted record reaches the file at once and reads need no
  // flush.
  static StreamOptions options(std::string_view filter, bool unbuffered = true) {
    StreamOptions o;
    o.filter = LevelSet::Parse(filter);
    o.unbuffered = unbuffered;
    return o;
  }

  // Parses each line on its own. nlohmann throws on a line that is not one complete JSON value,
  // which fails the test.
  std::vector<nlohmann::json> records(std::string_view name) const {
    std::vector<nlohmann::json> out;
    std::istringstream in(dir_.Read(name));
    for (std::string l; std::getline(in, l);) out.push_back(nlohmann::json::parse(l));
    return out;
  }
};

// The filter gives INFO to main and DEBUG to the command topic, so only the child's Debugf passes.
// The expected four records are root 1, child debug, renamed and root again.
TEST_F(LogTest, RootFieldsChildrenAndFilterByTopic) {
  Logger root = Logger::Create("tarn-cli", NewFileStream(path("run.log"), options("INFO;DEBUG:{command}")));
  root.Debugf("dropped: main is at INFO");
  root.Infof("root %d", 1);
  // The child takes topic command and scope backup, and adds an output field on top of the root
  // fields.
  Logger child = root.Child("command", "backup", {{"output", std::string("stdout")}});
  child.Debugf("child %s", "debug");
  child.With("name", std::string("renamed")).Infof("renamed");
  root.Infof("root again");

  const auto r = records("run.log");
  ASSERT_EQ(r.size(), 4u) << dir_.Read("run.log");
  EXPECT_EQ(r[0]["msg"], "root 1");
  EXPECT_EQ(r[0]["name"], "tarn-cli");
  EXPECT_EQ(r[0]["topic"], "main");
  EXPECT_EQ(r[0]["scope"], "main");
  EXPECT_EQ(r[0]["tid"], 0);
  EXPECT_EQ(r[0]["v"], 0);
  EXPECT_EQ(r[0]["pid"], ::getpid());
  EXPECT_TRUE(r[0]["hostname"].is_string());
  EXPECT_EQ(r[0]["level"], 30);
  EXPECT_FALSE(r[0].contains("output"));

  EXPECT_EQ(r[1]["msg"], "child debug");
  EXPECT_EQ(r[1]["level"], 20);
  EXPECT_EQ(r[1]["topic"], "command");
  EXPECT_EQ(r[1]["scope"], "backup");
  EXPECT_EQ(r[1]["output"], "stdout");
  EXPECT_EQ(r[2]["name"], "renamed");
  EXPECT_EQ(r[2]["topic"], "command");
  // The parent is unchanged by its children.
  EXPECT_EQ(r[3]["name"], "tarn-cli");
  EXPECT_EQ(r[3]["topic"], "main");
}

// At ERROR and FATAL, an Err that is the last argument is attached as "err". At WARN it is only
// formatted into the text, and it is also not attached when it is followed by another argument, as
// in "not last".
TEST_F(LogTest, ErrorArgumentAtErrorAndAbove) {
  Logger log = Logger::Create("tarn-cli", NewFileStream(path("run.log"), options("TRACE")));
  const Err err = errors::ArgumentMissing.With("user");
  log.Errorf("Failed to retrieve proxy from Quillon, error: %s", err);
  log.Fatalf("fatal <%s>", err);
  log.Warnf("a warning: %s", err);
  log.Errorf("not last: %s %d", err, 3);
  // There is one placeholder for two arguments, so "name" fills it and err is left over. It is
  // attached but does not appear in msg.
  log.Errorf("Invalid value for index %s", "name", err);

  const auto r = records("run.log");
  ASSERT_EQ(r.size(), 5u);
  // An error beyond the message's placeholders is attached, not formatted.
  EXPECT_EQ(r[4]["msg"], "Invalid value for index name");
  EXPECT_TRUE(r[4].contains("err"));
  EXPECT_EQ(r[0]["msg"], "Failed to retrieve proxy from Quillon, error: Argument user is missing");
  std::string want;
  json::Writer w(want);
  err->WriteJSON(w);
  // The attached member must equal what the error's own WriteJSON produces.
  EXPECT_EQ(r[0]["err"], nlohmann::json::parse(want));
  EXPECT_EQ(r[0]["err"]["type"], "error");
  EXPECT_EQ(r[1]["level"], 60);
  EXPECT_TRUE(r[1].contains("err"));
  EXPECT_FALSE(r[2].contains("err"));
  EXPECT_FALSE(r[3].contains("err"));
  // The raw file keeps the HTML-safe escapes.
  EXPECT_NE(dir_.Read("run.log").find("fatal \\u003cArgument user is missing\\u003e"), std::string::npos);
}

// A value that notes whether it was ever formatted.
struct Probe {
  // Mutable so that FormatValue, which receives a const reference, can still count calls.
  mutable int formatted = 0;
};
void FormatValue(std::string& out, const text::Spec&, const Probe& p) {
  ++p.formatted;
  out += "probe";
}

// Four kinds of dropped record: a Discard logger, a stream whose ERROR filter rejects INFO, a
// child topic that is filtered out, and a default Logger. Zero formats and zero allocations show
// that filtering happens before any argument is touched.
TEST_F(LogTest, FilteredRecordsAreNeitherFormattedNorAllocated) {
  const std::string big(1000, 'x');
  Probe probe;
  Logger discard = Logger::Discard("tarn-cli");
  Logger quiet = Logger::Create("tarn-cli", NewFileStream(path("quiet.log"), options("ERROR")));
  Logger child = quiet.Child("tarnclient", "request");

  // The big string, the probe and the loggers are all made before counting starts, so only the
  // four logging calls are measured.
  allocations = 0;
  countAllocations = true;
  discard.Infof("%s %v %d", big, probe, 42);
  quiet.Infof("%s %v", big, probe);
  child.Debugf("%v %s", probe, big);
  Logger().Fatalf("%v", probe);
  countAllocations = false;

  EXPECT_EQ(probe.formatted, 0);
  EXPECT_EQ(allocations, 0u);
  // No record passed the filter, so the file was never created.
  EXPECT_FALSE(dir_.Exists("quiet.log"));
  EXPECT_FALSE(discard.Enabled(Level::Always));
}

TEST_F(LogTest, FileOpensLazilyWithFoldersAndModes) {
  // A umask of 0 lets the exact creation modes show: 0777 for folders and 0600 for the file.
  const mode_t old = ::umask(0);
  {
    Logger log = Logger::Create("t", NewFileStream(path("a/b/run.log"), options("WARN")));
    log.Infof("filtered");
    // A filtered record creates nothing, not even the parent folders.
    EXPECT_FALSE(dir_.Exists("a"));
    log.Warnf("written");
  }
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u);
  ASSERT_EQ(::stat(path("a/b/run.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A later logger appends.
  Logger::Create("t", NewFileStream(path("a/b/run.log"), options("WARN"))).Errorf("appended");
  EXPECT_EQ(records("a/b/run.log").size(), 2u);
}

// INFO and WARN records stay buffered until an ERROR record or Flush writes them. Ten 500-byte
// records overflow the buffer, so more than 4 but fewer than 14 lines are on disk until the last
// holder releases the stream.
TEST_F(LogTest, BufferedFileFlushesOnErrorOnFlushAndWhenFull) {
  auto stream = NewFileStream(path("run.log"), options("INFO", /*unbuffered=*/false));
  Logger log = Logger::Create("t", stream);
  log.Infof("first");
  EXPECT_EQ(dir_.Read("run.log"), "") << "an INFO record stays in the buffer";
  log.Warnf("second");
  EXPECT_EQ(dir_.Read("run.log"), "");
  log.Errorf("third");
  EXPECT_EQ(records("run.log").size(), 3u) << "ERROR flushes everything before it";

  log.Infof("fourth");
  EXPECT_EQ(records("run.log").size(), 3u);
  log.Flush();
  EXPECT_EQ(records("run.log").size(), 4u);

  // Filling the buffer writes out what it held.
  const std::string chunk(500, 'z');
  for (int i = 0; i < 10; ++i) log.Infof("%s", chunk);
  const size_t written = records("run.log").size();
  EXPECT_GT(written, 4u);
  EXPECT_LT(written, 14u);
  // The test and the logger both hold the stream, so both must let go before the final write
  // happens and the total reaches 4 + 10 = 14.
  stream.reset();
  log = Logger();
  EXPECT_EQ(records("run.log").size(), 14u) << "the last records are written when the stream goes away";
}

TEST_F(LogTest, UnbufferedFileWritesEachRecord) {
  Logger log = Logger::Create("t", NewFileStream(path("run.log"), options("INFO", /*unbuffered=*/true)));
  log.Infof("one");
  EXPECT_EQ(records("run.log").size(), 1u);
}

TEST_F(LogTest, BackgroundFlush) {
  StreamOptions o = options("INFO", /*unbuffered=*/false);
  o.flushFrequency = std::chrono::milliseconds(20);
  Logger log = Logger::Create("t", NewFileStream(path("run.log"), o));
  log.Infof("flushed by the background task");
  // Eventually written without any call from this thread.
  for (int i = 0; i < 3000 && dir_.Read("run.log").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(records("run.log").size(), 1u);
}

// A file stands where a folder is needed, so mkdir fails. The error is printed once on stderr, the
// failing stream is dropped, and the other destination still gets all 3 records.
TEST_F(LogTest, AFailingDestinationIsReportedOnceThenDropped) {
  dir_.Write("blocker", "a file where a folder should be");
  auto failing = NewFileStream(path("blocker/run.log"), options("INFO"));
  auto kept = NewFileStream(path("kept.log"), options("INFO"));
  Logger log = Logger::Create("t", NewMultiStream({failing, kept}));
  ::testing::internal::CaptureStderr();
  log.Infof("lost 1");
  log.Infof("lost 2");
  log.Errorf("lost 3");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Logger error: mkdir " + path("blocker") + ": not a directory; no more records go to " +
                     path("blocker/run.log") + "\n");
  EXPECT_EQ(records("kept.log").size(), 3u) << "the other destination goes on";

  // Dropped for the rest of the run, even once it could be written.
  std::filesystem::remove(dir_ / "blocker");
  ::testing::internal::CaptureStderr();
  // Even after the blocking file is removed, the dropped stream is never tried again, so nothing
  // is printed and no file appears.
  log.Infof("not tried");
  log.Flush();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(dir_.Exists("blocker/run.log"));
}

// Each stream applies its own filter. Enabled is true when any stream accepts the level: INFO
// through a, and DEBUG through neither.
TEST_F(LogTest, MultiStreamWritesEachAcceptingStream) {
  auto a = NewFileStream(path("a.log"), options("INFO"));
  auto b = NewFileStream(path("b.log"), options("ERROR"));
  Logger log = Logger::Create("t", NewMultiStream({a, b}));
  log.Infof("info");
  log.Errorf("error");
  log.Debugf("debug");
  EXPECT_EQ(records("a.log").size(), 2u);
  ASSERT_EQ(records("b.log").size(), 1u);
  EXPECT_EQ(records("b.log")[0]["msg"], "error");
  EXPECT_TRUE(log.Enabled(Level::Info));
  EXPECT_FALSE(log.Enabled(Level::Debug));
}

// An empty destination list falls back to LOG_DESTINATION, and an unset or empty value means
// stdout. A true DEBUG makes file and stdout streams unbuffered with a DEBUG filter. stderr is
// always unbuffered, and the gcp names mean unbuffered stdout.
TEST_F(LogTest, DestinationDescriptions) {
  struct Case {
    std::vector<std::string> destinations;
    const char* debug;
    const char* env;  // LOG_DESTINATION
    std::string want;
  };
  const Case cases[] = {
      {{"tarn-cli.log"}, "true", nullptr, "Logger(Unbuffered Stream to tarn-cli.log, Filter: DEBUG)"},
      {{"tarn-cli.log"}, nullptr, nullptr, "Logger(Stream to tarn-cli.log, Filter: INFO)"},
      {{"stdout"}, nullptr, nullptr, "Logger(Stream to stdout, Filter: INFO)"},
      {{" STDOUT "}, "1", nullptr, "Logger(Unbuffered Stream to stdout, Filter: DEBUG)"},
      {{"stderr"}, nullptr, nullptr, "Logger(Unbuffered Stream to stderr, Filter: INFO)"},
      {{"nil"}, nullptr, nullptr, "Logger(Stream to nil)"},
      {{"Null"}, nullptr, nullptr, "Logger(Stream to nil)"},
      {{"void"}, nullptr, nullptr, "Logger(Stream to nil)"},
      {{"nether"}, nullptr, nullptr, "Logger(Stream to nil)"},
      {{"blackhole"}, nullptr, nullptr, "Logger(Stream to nil)"},
      {{"gcp"}, nullptr, nullptr, "Logger(Unbuffered Stream to stdout, Filter: INFO)"},
      {{"GoogleCloud"}, nullptr, nullptr, "Logger(Unbuffered Stream to stdout, Filter: INFO)"},
      {{"stackdriver"}, nullptr, nullptr, "Logger(Unbuffered Stream to stdout, Filter: INFO)"},
      {{"file://logs/run.log"}, nullptr, nullptr, "Logger(Stream to logs/run.log, Filter: INFO)"},
      {{" Run.LOG "}, nullptr, nullptr, "Logger(Stream to Run.LOG, Filter: INFO)"},
      {{"stdout,run.log"}, nullptr, nullptr, "Logger(MultiStream)"},
      {{"stdout", "stderr"}, nullptr, nullptr, "Logger(MultiStream)"},
      {{}, nullptr, nullptr, "Logger(Stream to stdout, Filter: INFO)"},
      {{}, nullptr, "", "Logger(Stream to stdout, Filter: INFO)"},
      {{}, nullptr, "stderr", "Logger(Unbuffered Stream to stderr, Filter: INFO)"},
      {{}, nullptr, "nil,stderr", "Logger(MultiStream)"},
  };
  for (const auto& c : cases) {
    EnvGuard debug("DEBUG", c.debug);
    EnvGuard env("LOG_DESTINATION", c.env);
    EXPECT_EQ(Logger::Create("t", c.destinations).String(), c.want)
        << (c.destinations.empty() ? "(env)" : c.destinations.front());
  }
  // A default Logger has nowhere to write.
  EXPECT_EQ(Logger().String(), "Logger(Stream to nil)");
}

// The stackdriver destination uses the GCP form, with a numeric severity and message copied from
// msg.
TEST_F(LogTest, StackdriverWritesTheCloudFormOnStdout) {
  ::testing::internal::CaptureStdout();
  Logger::Create("t", {"stackdriver"}).Warnf("to the cloud");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const auto j = nlohmann::json::parse(out);
  EXPECT_EQ(j["severity"], 400);
  EXPECT_EQ(j["message"], "to the cloud");
  EXPECT_EQ(j["msg"], "to the cloud");
}

TEST_F(LogTest, StderrDestination) {
  ::testing::internal::CaptureStderr();
  Logger log = Logger::Create("t", {"stderr"});
  log.Infof("one");
  log.Debugf("not at INFO");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // A single newline, at the very end, shows that only the INFO record was written.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  EXPECT_EQ(nlohmann::json::parse(err)["msg"], "one");
}

TEST_F(LogTest, ConverterAndSourceInfoFromEnvironment) {
  EnvGuard converter("LOG_CONVERTER", "cloudwatch");
  EnvGuard source("LOG_SOURCEINFO", "on");
  {
    // Files open relative to the working folder; use absolute paths.
    Logger log = Logger::Create("t", {path("plain.log") + ",file://" + path("url.log")});
    log.Errorf("hello");
  }
  const auto plain = records("plain.log");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0]["severity"], "ERROR");
  EXPECT_EQ(plain[0]["file"], "stream_test.cpp");
  EXPECT_TRUE(plain[0]["line"].is_number());
  const auto url = records("url.log");
  ASSERT_EQ(url.size(), 1u);
  EXPECT_EQ(url[0]["severity"], "ERROR");
  EXPECT_FALSE(url[0].contains("file")) << "no source fields on file:// streams";
}

// LOG_LEVEL is set after the stream is made but before its first record. The filter read then
// shows as WARN in the description.
TEST_F(LogTest, FilterFromEnvironmentOnFirstUse) {
  // A stream made without a filter reads LOG_LEVEL when first used.
  StreamOptions o;
  o.unbuffered = true;
  auto stream = NewFileStream(path("run.log"), o);
  EnvGuard level("LOG_LEVEL", "WARN");
  Logger log = Logger::Create("t", stream);
  log.Infof("dropped");
  log.Warnf("kept");
  EXPECT_EQ(records("run.log").size(), 1u);
  EXPECT_EQ(log.String(), "Logger(Unbuffered Stream to " + path("run.log") + ", Filter: WARN)");
}

// Four threads each write 200 records through one buffered stream while it flushes every 1 ms. The
// scope joins the threads and ends the logger, so all 800 lines are on disk before they are
// parsed.
TEST_F(LogTest, ConcurrentWritersNeverInterleave) {
  StreamOptions o = options("INFO", /*unbuffered=*/false);
  o.flushFrequency = std::chrono::milliseconds(1);
  {
    Logger log = Logger::Create("t", NewFileStream(path("run.log"), o));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&log, t] {
        Logger child = log.Child("worker", std::to_string(t));
        for (int i = 0; i < 200; ++i) child.Infof("%d %s", i, std::string(100, 'a' + t));
      });
    }
    for (auto& th : threads) th.join();
  }
  // Every line parses: no record was cut by another.
  EXPECT_EQ(records("run.log").size(), 800u);
}

}  // namespace
}  // namespace tarn::log
