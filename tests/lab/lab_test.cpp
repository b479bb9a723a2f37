// tarn-lab end to end: each command family once through the real program,
// checked by what it prints and by what the real servers saw.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/http_server.h"
#include "support/process.h"
#include "support/redis_cluster.h"
#include "support/redis_server.h"
#include "support/tempdir.h"

namespace {

using nlohmann::json;
using tarn::testing::HttpServer;
using tarn::testing::RedisServer;
using tarn::testing::RunOptions;
using tarn::testing::RunResult;
using tarn::testing::TempDir;

// Path of the built tarn-lab binary, pasted together at compile time from the build-directory
// macro. Every Lab test and the deployment test run this one program.
const std::string kLab = TARN_BINARY_DIR "/tools/tarn-lab/tarn-lab";

// Text attached to failed assertions. startError is appended straight after stderr, so a program
// that never started still explains why.
std::string describe(const RunResult& r) {
  return "exit " + std::to_string(r.exitCode) + "\nstdout: " + r.out + "\nstderr: " + r.err + r.startError;
}

// Runs a program with the shared base environment and optional standard input. args is taken by
// value and moved into the options, so callers can pass braced lists directly. Timeout and working
// directory stay at RunOptions' defaults.
RunResult runProgram(const std::string& program, std::vector<std::string> args, const std::string& input = {}) {
  RunOptions options;
  options.args = std::move(args);
  options.env = tarn::testing::BaseEnvironment();
  options.input = input;
  return tarn::testing::Run(program, options);
}

// The output lines of a run, each parsed as JSON.
std::vector<json> jsonLines(const std::string& out) {
  // Splits on line feeds and parses each non-empty piece. For "{\"a\":1}\n\n2", the empty piece
  // between the feeds is skipped and the final piece without a feed is read up to out.size(),
  // giving two values. Text that is not JSON makes json::parse throw, which fails the test.
  std::vector<json> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    if (end > start) lines.push_back(json::parse(out.substr(start, end - start)));
    // When the last piece had no line feed, start becomes out.size() + 1 and the loop ends.
    start = end + 1;
  }
  return lines;
}

// Fixture: one Redis server shared by every test in the suite and emptied before each test, plus a
// fresh temporary directory per test.
class Lab : public ::testing::Test {
 protected:
  // Created once per suite and deleted in TearDownTestSuite, which nulls the pointer.
  static void SetUpTestSuite() { redis_ = new RedisServer(); }
  static void TearDownTestSuite() {
    delete redis_;
    redis_ = nullptr;
  }
  void SetUp() override {
    // An ASSERT in SetUp keeps the test body from running, so a server that failed to start
    // reports its error instead of the body dereferencing a dead server.
    ASSERT_TRUE(redis_->ok()) << redis_->error();
    // Tests such as the pattern ones expect exactly their own keys, so data left by an earlier
    // test would break them.
    ASSERT_EQ(redisCli({"FLUSHALL"}), "OK");
  }

  // tarn-lab against the private server.
  RunResult lab(std::vector<std::string> args, const std::string& input = {}) const {
    // --redis goes in front of the command words, as a global option.
    args.insert(args.begin(), {"--redis", redis_->address()});
    return runProgram(kLab, std::move(args), input);
  }
  // The JSON a successful run printed.
  json labJSON(const std::vector<std::string>& args, const std::string& input = {}) const {
    auto r = lab(args, input);
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    // On a failed run, null is returned without parsing stderr, so the caller's comparisons fail
    // cleanly.
    if (r.exitCode != 0) return nullptr;
    auto lines = jsonLines(r.out);
    EXPECT_EQ(lines.size(), 1u) << r.out;
    // If nothing was printed, null is returned instead of reading front() of an empty vector.
    return lines.empty() ? json() : lines.front();
  }
  // A raw command through redis-cli, its output without the last line feed.
  static std::string redisCli(const std::vector<std::string>& command) {
    // --no-raw makes redis-cli print typed, quoted replies such as "(integer) 0", and the
    // expectations below compare against that form.
    std::vector<std::string> args = {"-h", redis_->host(), "-p", std::to_string(redis_->port()), "--no-raw"};
    args.insert(args.end(), command.begin(), command.end());
    // redis-cli's exit code is ignored; only its standard output is used.
    auto r = runProgram("/usr/bin/redis-cli", args);
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  static RedisServer* redis_;
  // Inputs are written and outputs read through dir_ / name, and paths are passed to tarn-lab as
  // strings.
  TempDir dir_{"tarn-lab"};
};
RedisServer* Lab::redis_ = nullptr;

// ---- records ----

TEST_F(Lab, RecordsAreSavedAsHashesAndReadBackByKeyAndByIndex) {
  struct Case {
    std::string type, id, record, hash, index, indexValue;
  };
  const std::string storageID = "6c1b2ae4-0d1c-4b8e-9d8e-4c4f1a2b3c4d";
  // With --prefix lab, keys take the form lab:<type>s:<id>. For example, pagerduty with id pd-1
  // becomes lab:pagerdutys:pd-1.
  const std::vector<Case> cases = {
      {"storage", storageID,
       R"({"id":")" + storageID +
           R"(","name":"Media","provider":"s3","purgeDelay":60000,"config":{"bucket":"b1","region":"eu"}})",
       "lab:storages:" + storageID, "name", "Media"},
      {"slack", "hook-1",
       R"({"type":"slack","URL":"http://127.0.0.1:9/hook","id":"hook-1","topic":"ops","channel":"#ops"})",
       "lab:slacks:hook-1", "topic", "ops"},
      {"pagerduty", "pd-1", R"({"type":"pagerduty","id":"pd-1","topic":"pager","routingKey":"R0UT1NG"})",
       "lab:pagerdutys:pd-1", "topic", "pager"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    dir_.Write(c.type + ".json", c.record);
    // The record is given as a file path; save prints the stored record, which the lookups below
    // must reproduce exactly.
    json saved = labJSON({"record", "save", c.type, (dir_ / (c.type + ".json")).string(), "--prefix", "lab"});
    ASSERT_TRUE(saved.is_object());
    EXPECT_EQ(saved["id"], c.id);
    // Stored as a hash, seen with the server's own commands.
    EXPECT_EQ(redisCli({"TYPE", c.hash}), "hash");
    EXPECT_NE(redisCli({"HGETALL", c.hash}), "");

    EXPECT_EQ(labJSON({"record", "get", c.type, c.id, "--prefix", "lab"}), saved);
    // get-by finds the record through the indexed field, here name or topic, rather than by id.
    EXPECT_EQ(labJSON({"record", "get-by", c.type, c.index, c.indexValue, "--prefix", "lab"}), saved);
  }
}

TEST_F(Lab, RecordsTakeTheirTypesOwnPrefixWhenNoneIsGiven) {
  const std::string record = R"({"type":"discord","URL":"http://127.0.0.1:9/d","id":"d-1","topic":"alerts"})";
  // "-" reads the record from standard input. Without --prefix, the key falls under
  // config:notifier:destinations:discords.
  json saved = labJSON({"record", "save", "discord", "-"}, record);
  EXPECT_EQ(saved["id"], "d-1");
  EXPECT_EQ(redisCli({"TYPE", "config:notifier:destinations:discords:d-1"}), "hash");
  EXPECT_EQ(labJSON({"record", "get", "discord", "d-1"}), saved);
}

// ---- values and keys ----

TEST_F(Lab, ScalarValuesRoundTripInTheirStoredForms) {
  struct Case {
    std::string kind, value;
    json printed;
  };
  // printed is what tarn-lab prints, which may differ from the input. An int is printed as a JSON
  // number, a time is cut to whole seconds, and "1h30m" comes back as "1h30m0s".
  const std::vector<Case> cases = {
      {"string", "hello world", "hello world"},
      {"int", "-42", -42},
      {"bool", "true", true},
      // Times are kept to the second.
      {"time", "2024-05-06T07:08:09.123456789Z", "2024-05-06T07:08:09Z"},
      {"duration", "1h30m", "1h30m0s"},
      {"url", "https://example.test/a?b=c", "https://example.test/a?b=c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string key = "lab:value:" + c.kind;
    // set prints the value as stored, and get must print the same thing back.
    EXPECT_EQ(labJSON({"value", "set", c.kind, key, c.value}), c.printed);
    EXPECT_EQ(labJSON({"value", "get", c.kind, key}), c.printed);
  }
  // Values are stored as their text between double quotes.
  EXPECT_EQ(redisCli({"GET", "lab:value:string"}), R"("\"hello world\"")");
  // An int is also kept as quoted text. The outer quotes and backslashes come from --no-raw.
  EXPECT_EQ(redisCli({"GET", "lab:value:int"}), R"("\"-42\"")");
}

TEST_F(Lab, KeysAreFoundAndDeletedByPattern) {
  // b is written before a, so getting lab:k:a then lab:k:b back shows the listing is ordered by
  // name rather than by insertion.
  for (const std::string k : {"lab:k:b", "lab:k:a", "lab:other"}) {
    ASSERT_EQ(lab({"value", "set", "string", k, "x"}).exitCode, 0);
  }
  EXPECT_EQ(labJSON({"keys", "find", "lab:k:*"}), json({"lab:k:a", "lab:k:b"}));
  // delete prints the keys it removed. lab:other does not match the glob and survives.
  EXPECT_EQ(labJSON({"keys", "delete", "lab:k:*"}), json({"lab:k:a", "lab:k:b"}));
  EXPECT_EQ(labJSON({"keys", "find", "lab:*"}), json({"lab:other"}));
  EXPECT_EQ(redisCli({"EXISTS", "lab:k:a"}), "(integer) 0");
  // Deleting nothing is a success.
  const auto none = lab({"keys", "delete", "lab:k:*"});
  EXPECT_EQ(none.exitCode, 0) << describe(none);
  // An empty result is printed as an empty JSON array, with nothing on standard error.
  EXPECT_EQ(none.out, "[]\n");
  EXPECT_EQ(none.err, "");
}

// ---- events ----

TEST_F(Lab, PublishedEventsReachASubscriberThatStopsAfterCount) {
  // Written by the thread and read only after join.
  RunResult subscriber;
  // Listens on two channels; --count 2 makes the subscriber exit after its second message, which
  // lets join return.
  std::thread t([&] { subscriber = lab({"subscribe", "lab-events", "other", "--count", "2"}); });
  // Publish once the subscriber is listening, as the server reports it.
  for (int i = 0; i < 500 && redisCli({"PUBSUB", "NUMSUB", "lab-events"}).find("(integer) 1") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  json first = labJSON({"publish", "lab-events", "created", R"({"id":7,"name":"a"})"});
  EXPECT_EQ(first["event"], "created");
  // data is the payload as a string; it is parsed before comparing so spacing does not matter.
  EXPECT_EQ(json::parse(first["data"].get<std::string>()), json::parse(R"({"id":7,"name":"a"})"));
  labJSON({"publish", "lab-events", "deleted", R"("x")"});
  t.join();

  ASSERT_EQ(subscriber.exitCode, 0) << describe(subscriber);
  auto lines = jsonLines(subscriber.out);
  ASSERT_EQ(lines.size(), 2u) << subscriber.out;
  EXPECT_EQ(lines[0]["channel"], "lab-events");
  EXPECT_EQ(lines[0]["event"], "created");
  EXPECT_EQ(json::parse(lines[0]["data"].get<std::string>()), json::parse(R"({"id":7,"name":"a"})"));
  EXPECT_EQ(lines[1]["event"], "deleted");
  // A JSON string payload keeps its quotes inside data.
  EXPECT_EQ(lines[1]["data"], R"("x")");
}

// ---- destinations ----

TEST_F(Lab, EmitDeliversToTheDestinationAndReportsAFailedDelivery) {
  HttpServer hooks;
  // Two webhook routes on a local server: /ok answers 200, /broken answers 500.
  hooks.Post("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  hooks.Post("/broken", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("boom", "text/plain");
  });
  hooks.Start();

  dir_.Write("ok.json", R"({"type":"slack","URL":")" + hooks.URL("/ok") + R"(","id":"s1","channel":"#ops"})");
  // --param name=value is echoed back under params and also reaches the request body.
  json out = labJSON({"emit", (dir_ / "ok.json").string(), "--status", "error", "--message", "disk full", "--param",
                      "applicationName=lab"});
  EXPECT_EQ(out["type"], "slack");
  EXPECT_EQ(out["id"], "s1");
  EXPECT_EQ(out["params"]["applicationName"], "lab");
  auto requests = hooks.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/ok");
  json body = json::parse(requests[0].body);
  // The channel comes from the record. The message and the parameter only need to appear somewhere
  // in the body text.
  EXPECT_EQ(body["channel"], "#ops");
  EXPECT_NE(requests[0].body.find("disk full"), std::string::npos);
  EXPECT_NE(requests[0].body.find("lab"), std::string::npos);

  dir_.Write("broken.json", R"({"type":"discord","URL":")" + hooks.URL("/broken") + R"(","id":"d1"})");
  auto failed = lab({"emit", (dir_ / "broken.json").string(), "--status", "ok", "--message", "m"});
  // A 500 answer is a failed delivery: exit 1, an empty stdout and an error on stderr, even though
  // the request reached the server.
  EXPECT_EQ(failed.exitCode, 1) << describe(failed);
  EXPECT_EQ(failed.out, "");
  EXPECT_NE(failed.err, "");
  ASSERT_FALSE(hooks.Requests().empty());
  // Requests() accumulates over the server's life, so the newest entry is the one checked.
  EXPECT_EQ(hooks.Requests().back().path, "/broken");
}

TEST_F(Lab, NoLogOnStandardOutputUnlessAskedFor) {
  // A delivery that cannot connect: the run fails, and standard output
  // holds nothing but what the command prints.
  dir_.Write("closed.json", R"({"type":"slack","URL":"http://127.0.0.1:1/x","id":"s1","channel":"#c"})");
  const std::vector<std::string> emit = {"emit", (dir_ / "closed.json").string(), "--status", "ok", "--message", "m"};
  auto quiet = lab(emit);
  EXPECT_EQ(quiet.exitCode, 1) << describe(quiet);
  EXPECT_EQ(quiet.out, "");
  EXPECT_NE(quiet.err, "");

  std::vector<std::string> logged = emit;
  // --log stdout sends log records to standard output.
  logged.insert(logged.end(), {"--log", "stdout"});
  auto withLog = lab(logged);
  EXPECT_EQ(withLog.exitCode, 1) << describe(withLog);
  // jsonLines throws on any line that is not JSON, so this also checks that every log line is a
  // JSON record.
  const auto records = jsonLines(withLog.out);
  ASSERT_FALSE(records.empty()) << describe(withLog);
  EXPECT_EQ(records.front()["name"], "tarn-lab");
}

TEST_F(Lab, DestinationSaveCompletesAndStoresTheRecord) {
  // The record has no id or topic; save fills both in.
  const std::string slack = R"({"type":"slack","URL":"http://127.0.0.1:9/x","channel":"#c"})";
  json generated = labJSON({"destination", "save", "-"}, slack);
  ASSERT_TRUE(generated["id"].is_string());
  // 36 is the length of a hyphenated textual UUID.
  EXPECT_EQ(generated["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(generated["topic"], "default");
  EXPECT_EQ(redisCli({"TYPE", "config:notifier:destinations:slacks:" + generated["id"].get<std::string>()}), "hash");

  // --option id=... replaces the generated id.
  json chosen = labJSON({"destination", "save", "-", "--option", "id=chosen-id"}, slack);
  EXPECT_EQ(chosen["id"], "chosen-id");
  // Hash fields hold JSON-encoded values, hence the quoted "#c" inside redis-cli's own quoting.
  EXPECT_EQ(redisCli({"HGET", "config:notifier:destinations:slacks:chosen-id", "channel"}), R"("\"#c\"")");
  // Saving also creates an index key of the form index:<record key>:topic:<value>, using the
  // defaulted topic.
  EXPECT_EQ(redisCli({"EXISTS", "index:config:notifier:destinations:slacks:topic:default:chosen-id"}), "(integer) 1");
}

// ---- storages ----

TEST_F(Lab, StoragesAreSavedFoundDefaultedAndDeleted) {
  const std::string a = "11111111-1111-4111-8111-111111111111";
  const std::string b = "22222222-2222-4222-8222-222222222222";
  dir_.Write("a.json", R"({"id":")" + a + R"(","name":"first","provider":"s3","default":true})");
  dir_.Write("b.json", R"({"id":")" + b + R"(","name":"second","provider":"gcs"})");
  EXPECT_EQ(labJSON({"storage", "save", (dir_ / "a.json").string()})["id"], a);
  EXPECT_EQ(labJSON({"storage", "create", (dir_ / "b.json").string()})["id"], b);
  // The default flag on a is recorded under config:default:storage as a's id, JSON-encoded.
  EXPECT_EQ(redisCli({"GET", "config:default:storage"}), "\"\\\"" + a + "\\\"\"");

  // --query field=value filters the listing; only b uses gcs.
  EXPECT_EQ(labJSON({"storage", "find", "--query", "provider=gcs"}), json({b}));
  json all = labJSON({"storage", "find"});
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(labJSON({"storage", "default"})["id"], a);

  dir_.Write("b2.json", R"({"id":")" + b + R"(","name":"renamed","provider":"gcs"})");
  EXPECT_EQ(labJSON({"storage", "update", b, (dir_ / "b2.json").string()})["name"], "renamed");
  // The name index follows the update, so get-by finds the new name.
  EXPECT_EQ(labJSON({"record", "get-by", "storage", "name", "renamed"})["id"], b);

  // The default storage is refused; another one goes.
  auto refused = lab({"storage", "delete", a});
  EXPECT_EQ(refused.exitCode, 1) << describe(refused);
  EXPECT_NE(refused.err, "");
  EXPECT_EQ(labJSON({"storage", "delete", b})["id"], b);
  // Only the default storage remains after b is deleted.
  EXPECT_EQ(labJSON({"storage", "find"}), json({a}));
  EXPECT_EQ(redisCli({"EXISTS", "config:storages:" + b}), "(integer) 0");

  // Another storage made the default through the command.
  EXPECT_EQ(labJSON({"storage", "default", (dir_ / "b.json").string()})["id"], b);
  EXPECT_EQ(labJSON({"storage", "default"})["id"], b);
}

// ---- uploads and media ----

std::string hexOf(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // Two lowercase hex digits per byte, high nibble first. For example, "0" (0x30) becomes "30".
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The file a file: URL names.
std::string fileOfURL(const json& url) {
  const std::string text = url.get<std::string>();
  // rfind(prefix, 0) == 0 is a starts-with test. The prefix is stripped below even when this check
  // fails.
  EXPECT_EQ(text.rfind("file://", 0), 0u) << text;
  return text.substr(std::string("file://").size());
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file in binary mode; a file that cannot be opened gives an empty string.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(Lab, UploadDecryptsADownloadAndStoresStandardInput) {
  std::string plain;
  // Builds at least 300,000 bytes of distinct numbered lines, so any decryption error shows up in
  // the comparison.
  for (int i = 0; plain.size() < 300'000; ++i) plain += "line " + std::to_string(i) + "\n";
  dir_.Write("plain", plain);
  // Filled before Start. The handler uses at(), which throws for a size it does not hold.
  std::map<std::string, std::string> ciphers;  // path to encrypted bytes
  HttpServer server;
  server.Get("/secret/(.+)", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(ciphers.at(req.matches[1].str()), "text/plain");
  });

  // The key on the command line, or in a file.
  struct Case {
    std::string key;
    bool inFile;
  };
  // bits is the key length times 8: the 16-character key gives aes-128, the 32-character one
  // aes-256. The first key goes on the command line, the second in a file.
  const std::vector<Case> cases = {{"0123456789abcdef", false}, {"0123456789abcdef0123456789abcdef", true}};
  for (const auto& c : cases) {
    const std::string bits = std::to_string(c.key.size() * 8);
    // Each plaintext is encrypted in CTR mode with no salt, the key as hex and an all-zero IV. The
    // ciphertext is served under /secret/<bits>.
    auto enc = runProgram("/usr/bin/openssl",
                          {"enc", "-aes-" + bits + "-ctr", "-nosalt", "-K", hexOf(c.key), "-iv", std::string(32, '0'),
                           "-in", (dir_ / "plain").string(), "-out", (dir_ / ("cipher" + bits)).string()});
    ASSERT_EQ(enc.exitCode, 0) << describe(enc);
    ciphers[bits] = dir_.Read("cipher" + bits);
  }
  server.Start();

  const std::string out = (dir_ / "uploads").string();
  for (const auto& c : cases) {
    const std::string bits = std::to_string(c.key.size() * 8);
    SCOPED_TRACE(bits);
    std::vector<std::string> args = {"upload",      server.URL("/secret/" + bits),
                                     "--owner",     "alice",
                                     "--name",      "notes",
                                     "--algorithm", "AESCTR",
                                     "--dir",       out};
    if (c.inFile) {
      // The key file holds the hex key followed by a line feed.
      dir_.Write("key", hexOf(c.key) + "\n");
      args.insert(args.end(), {"--key-file", (dir_ / "key").string()});
    } else {
      args.insert(args.end(), {"--key", hexOf(c.key)});
    }
    json up = labJSON(args);
    ASSERT_TRUE(up["url"].is_string()) << up;
    const std::string stored = fileOfURL(up["url"]);
    EXPECT_EQ(stored.rfind(out + "/", 0), 0u) << stored;
    // EXPECT_TRUE with == keeps a mismatch from printing 300 KB of text.
    EXPECT_TRUE(readFile(stored) == plain);
    // No --type is given, so the type matches the Content-Type the server sent.
    EXPECT_EQ(up["type"], "text/plain");
  }

  // "-" uploads standard input with no algorithm; the file must hold exactly that text.
  json fromStdin = labJSON(
      {"upload", "-", "--owner", "bob", "--name", "memo.txt", "--type", "text/plain", "--dir", out}, "held in memory");
  EXPECT_EQ(readFile(fileOfURL(fromStdin["url"])), "held in memory");
  EXPECT_EQ(fromStdin["name"], "memo.txt");
}

TEST_F(Lab, ThumbnailAndDurationOfAGeneratedVideo) {
  // ffmpeg generates a 2-second, 10 fps, 320x240 test pattern.
  auto made = runProgram("/usr/bin/ffmpeg",
                         {"-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10",
                          "-t", "2", "-pix_fmt", "yuv420p", (dir_ / "clip.mp4").string()});
  ASSERT_EQ(made.exitCode, 0) << describe(made);
  const std::string clip = dir_.Read("clip.mp4");
  HttpServer server;
  server.Get("/clip.mp4", [&](const httplib::Request&, httplib::Response& res) { res.set_content(clip, "video/mp4"); });
  server.Start();

  const std::string jpeg = (dir_ / "thumb.jpg").string();
  json thumb = labJSON({"thumbnail", server.URL("/clip.mp4"), "--type", "video/mp4", "-o", jpeg});
  EXPECT_EQ(thumb["type"], "image/jpeg");
  const std::string image = readFile(jpeg);
  ASSERT_GT(image.size(), 2u);
  // FF D8 is the start-of-image marker every JPEG file begins with.
  EXPECT_EQ(image.substr(0, 2), "\xFF\xD8");
  // The reported length is the size of the file written to -o.
  EXPECT_EQ(thumb["length"], image.size());

  json duration = labJSON({"duration", server.URL("/clip.mp4"), "--type", "video/mp4"});
  // 2000 ms follows from the -t 2 used to make the clip.
  EXPECT_EQ(duration["milliseconds"], 2000) << duration;
  EXPECT_EQ(duration["duration"], "2s");
}

// ---- failures ----

TEST_F(Lab, FailuresExitWithOneAndTheErrorOnStandardError) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string errPart;
  };
  // An empty errPart always matches, because find("") returns 0, so those cases only check that
  // stderr is not empty.
  const std::vector<Case> cases = {
      {"missing record", {"record", "get", "slack", "nobody"}, ""},
      {"unknown record type", {"record", "get", "carrier", "x"}, "carrier"},
      {"int that is not a number", {"value", "set", "int", "lab:n", "ten"}, "ten"},
      {"missing value", {"value", "get", "string", "lab:absent"}, "lab:absent"},
      {"storage id that is not a UUID", {"storage", "delete", "not-a-uuid"}, ""},
      {"key that is not hexadecimal",
       {"upload", "-", "--owner", "o", "--algorithm", "AESCTR", "--key", "zz", "--dir", dir_.path().string()},
       ""},
      {"payload that is not JSON", {"publish", "c", "e", "{not json"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = lab(c.args);
    EXPECT_EQ(r.exitCode, 1) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
    EXPECT_NE(r.err.find(c.errPart), std::string::npos) << r.err;
  }

  // A server that cannot be reached.
  auto unreachable = runProgram(
      kLab, {"--redis", "127.0.0.1:" + std::to_string(tarn::testing::FreeLoopbackPort()), "keys", "find", "*"});
  EXPECT_EQ(unreachable.exitCode, 1) << describe(unreachable);
  EXPECT_EQ(unreachable.out, "");
  EXPECT_NE(unreachable.err, "");
}

// ---- deployments beyond one server ----

// Every command runs the same against a cluster; --sentinel and --cluster
// are checked before anything is sent.
TEST(LabDeployments, CommandsRunAgainstAClusterAndBadDeploymentOptionsAreRefused) {
  // A three-node cluster outside the fixture, so SetUp's FLUSHALL does not apply; the keys use
  // their own lab:spread prefix.
  tarn::testing::RedisCluster cluster(3);
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  auto labOn = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--cluster", cluster.seeds()});
    return runProgram(kLab, std::move(args));
  };
  // Six keys under one prefix; find must report all six, whichever node holds each.
  for (int i = 0; i < 6; ++i) {
    auto r = labOn({"value", "set", "int", "lab:spread:" + std::to_string(i), std::to_string(i)});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
  }
  auto found = labOn({"keys", "find", "lab:spread:*"});
  ASSERT_EQ(found.exitCode, 0) << describe(found);
  EXPECT_EQ(json::parse(found.out).size(), 6u) << found.out;
  auto deleted = labOn({"keys", "delete", "lab:spread:*"});
  ASSERT_EQ(deleted.exitCode, 0) << describe(deleted);
  auto none = labOn({"keys", "find", "lab:spread:*"});
  EXPECT_EQ(json::parse(none.out).size(), 0u) << none.out;

  struct Case {
    std::vector<std::string> args;
    std::string errPart;
  };
  // Each case names the option at fault in the expected error: --sentinel without --master,
  // --sentinel together with --cluster, a cluster address with a bad port, and --db used with
  // --cluster.
  const Case cases[] = {
      {{"--sentinel", "127.0.0.1:1", "keys", "find", "*"}, "master"},
      {{"--sentinel", "127.0.0.1:1", "--master", "m", "--cluster", cluster.seeds(), "keys", "find", "*"}, "cluster"},
      {{"--cluster", "127.0.0.1:x", "keys", "find", "*"}, "cluster"},
      {{"--cluster", cluster.seeds(), "--db", "1", "keys", "find", "*"}, "db"},
  };
  for (const auto& c : cases) {
    auto r = runProgram(kLab, c.args);
    EXPECT_EQ(r.exitCode, 1) << describe(r);
    EXPECT_NE(r.err.find(c.errPart), std::string::npos) << r.err;
  }
}

}  // namespace
