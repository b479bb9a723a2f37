/*
 * Helpers for the end-to-end tests: they load the demo configuration and an older seed
 * configuration, start sandbox service processes, and run the program in four ways (directly,
 * after a shell prelude, inside a shell script, or on a terminal through script). They also turn
 * sandbox state, recorded requests and JSON log lines into values that tests can compare. The
 * runners that take an environment build it in the same order: the base environment, then the
 * caller's variables, then HOME set to the test folder, then the fixture's env_, which wins over
 * all of them.
 */
#include "e2e/support.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace e2e {

// Returns the demo file's whole text unparsed; callers parse it when they need JSON.
std::string SampleConfig() {
  std::ifstream in(TARN_SOURCE_DIR "/scripts/demo-config.json");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

json ExistingConfig() {
  return json::parse(R"({
    "proxy": "http://old.example:1",
    "destinations": [{"type":"slack","URL":null,"id":"old-slack","topic":"default","channel":"#old"}],
    "storages": [{"name":"Old","default":false,"provider":"local","config":{},"type":"storage",
                  "id":"0e3b7c1e-3f4a-4d55-9c1a-6a5f7b0d2c11","purgeDelay":300000}],
    "tenants": [{"id":"8d2f8a4e-1b7c-4e8e-9a7d-2f1e0c3b4a59","name":"Old tenant","messaging":null,
                 "contact":null,"auth":{"type":"basic"}}]
  })");
}

std::unique_ptr<SandboxProcess> StartSandbox(bool legacy, const std::string& config, const std::string& faults) {
  SandboxProcess::Options o;
  o.program = tarn::testing::SandboxProgram();
  o.legacy = legacy;
  o.config = config;
  o.faults = faults;
  auto s = std::make_unique<SandboxProcess>(o);
  // A sandbox that fails to start is a non-fatal failure; the process is still returned, so the
  // test goes on and fails at its own checks.
  EXPECT_TRUE(s->ok()) << s->error();
  return s;
}

RunResult E2ETest::Tarn(const std::vector<std::string>& args, const std::string& input,
                        const tarn::testing::Environment& env) const {
  tarn::testing::RunOptions o;
  o.args = args;
  o.env = tarn::testing::BaseEnvironment();
  for (const auto& [k, v] : env) o.env[k] = v;
  // HOME is set after the caller's variables, so the home configuration file is always looked for
  // in the test folder.
  o.env["HOME"] = dir_.path().string();
  for (const auto& [k, v] : env_) o.env[k] = v;
  o.cwd = dir_.path();
  o.input = input;
  o.timeout = std::chrono::milliseconds(120'000);
  return tarn::testing::Run(TarnProgram(), o);
}

RunResult E2ETest::TarnUnder(const std::string& prelude, const std::vector<std::string>& args) const {
  tarn::testing::RunOptions o;
  // The prelude runs in the same shell as the program, and exec replaces that shell. "$0" is bound
  // to the program and "$@" to args, so what the prelude sets carries over to the program.
  o.args = {"-c", prelude + "; exec \"$0\" \"$@\"", TarnProgram()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = tarn::testing::BaseEnvironment();
  o.env["HOME"] = dir_.path().string();
  o.cwd = dir_.path();
  o.timeout = std::chrono::milliseconds(120'000);
  return tarn::testing::Run("/bin/sh", o);
}

RunResult E2ETest::Shell(const std::string& script, const std::vector<std::string>& args,
                         const tarn::testing::Environment& env) const {
  tarn::testing::RunOptions o;
  o.args = {"-c", script, TarnProgram()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = tarn::testing::BaseEnvironment();
  // Puts the built program's folder first on PATH, so a printed command line naming the program
  // runs as printed.
  o.env["PATH"] = std::string(TARN_BINARY_DIR "/src/cmd:") + o.env["PATH"];
  for (const auto& [k, v] : env) o.env[k] = v;
  o.env["HOME"] = dir_.path().string();
  for (const auto& [k, v] : env_) o.env[k] = v;
  o.cwd = dir_.path();
  o.timeout = std::chrono::milliseconds(180'000);
  return tarn::testing::Run("/bin/sh", o);
}

RunResult E2ETest::OnTerminal(const std::vector<std::string>& args, const std::string& typed,
                              const tarn::testing::Environment& env) const {
  // script(1) gives the program a terminal and passes what is typed to it;
  // it runs the command line through $SHELL.
  auto quoted = [](const std::string& word) {
    std::string out = "'";
    // Wraps the word in single quotes and turns each embedded quote into '\'', so it's becomes
    // 'it'\''s'.
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  std::string command = quoted(TarnProgram());
  for (const auto& a : args) command += " " + quoted(a);
  tarn::testing::RunOptions o;
  // -q silences script's own messages, -e returns the child's exit code, and /dev/null throws away
  // the typescript.
  o.args = {"-qec", command, "/dev/null"};
  o.env = tarn::testing::BaseEnvironment();
  for (const auto& [k, v] : env) o.env[k] = v;
  o.env["HOME"] = dir_.path().string();
  o.env["SHELL"] = "/bin/sh";
  o.env["TERM"] = "dumb";
  for (const auto& [k, v] : env_) o.env[k] = v;
  o.cwd = dir_.path();
  o.input = typed;
  o.timeout = std::chrono::milliseconds(120'000);
  RunResult r = tarn::testing::Run("/usr/bin/script", o);
  std::string out;
  for (size_t i = 0; i < r.out.size(); ++i) {
    // The terminal turns each newline into CR LF; only a CR directly before LF is dropped, so a
    // lone CR stays.
    if (r.out[i] == '\r' && i + 1 < r.out.size() && r.out[i + 1] == '\n') continue;
    out += r.out[i];
  }
  r.out = std::move(out);
  return r;
}

std::vector<std::string> E2ETest::Connection(const SandboxProcess& s, const std::string& user,
                                             const std::string& password) {
  return {"--host", s.host(), "--port", std::to_string(s.port()), "--user", user, "--password", password};
}

std::vector<std::string> Args(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

json State(const SandboxProcess& s) {
  std::string text = s.State();
  EXPECT_FALSE(text.empty()) << "the sandbox state cannot be read";
  // Unreadable state gives an empty object instead of a parse exception, so the later comparison
  // fails with a readable diff.
  return text.empty() ? json::object() : json::parse(text);
}

json ByID(json list) {
  if (!list.is_array()) return list;
  // Entries without an id compare as "" and sort first; the stable sort keeps their order among
  // themselves.
  std::stable_sort(list.begin(), list.end(),
                   [](const json& a, const json& b) { return a.value("id", "") < b.value("id", ""); });
  return list;
}

json StateByID(const SandboxProcess& s) {
  json state = State(s);
  // Sorts each top-level member, so the order in which the service lists items never affects
  // equality.
  for (auto it = state.begin(); it != state.end(); ++it) *it = ByID(*it);
  return state;
}

std::vector<std::string> RequestLines(const SandboxProcess& s) {
  std::vector<std::string> out;
  std::string text = s.Requests();
  if (text.empty()) return out;
  for (const auto& r : json::parse(text)) {
    // Each record must carry method and path; at() throws if one is absent.
    out.push_back(r.at("method").get<std::string>() + " " + r.at("path").get<std::string>());
  }
  return out;
}

std::vector<json> LogRecords(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // Parsing without exceptions marks a bad line as discarded; it is reported and skipped instead
    // of stopping the read.
    json record = json::parse(line, nullptr, false);
    EXPECT_FALSE(record.is_discarded()) << "not a JSON line: " << line;
    if (!record.is_discarded()) out.push_back(std::move(record));
  }
  return out;
}

std::vector<std::string> Messages(const std::vector<json>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.value("msg", ""));
  return out;
}

bool HasMessage(const std::vector<json>& records, const std::string& prefix) {
  for (const auto& r : records) {
    if (r.value("msg", "").starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace e2e
