/*
 * Runs moto's server module under a Python that can import moto and boto3, as a local S3 and IAM
 * endpoint for tests. PythonWithMoto resolves the real interpreter; the constructor then picks a
 * free port, and start launches the server and polls until it accepts connections. When signatures
 * are checked, makeKey spends the server's unsigned calls to create a user, its access key and an
 * allow-all policy. Settings, CreateBucket and Python all pass on that key, region_ and the
 * endpoint. Stop ends the child with SIGTERM, then SIGKILL.
 */
#include "support/s3_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/http/request.h"
#include "core/s3/xml.h"
#include "support/redis_server.h"

namespace tarn::testing {

namespace {

// Only tests that a TCP connection succeeds; nothing is sent.
bool listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The environment a python3 (from pyenv or the system) needs to start.
Environment pythonEnvironment() {
  // Starts from BaseEnvironment and adds HOME and the pyenv variables only when they are set, so a
  // pyenv shim can locate its interpreter.
  Environment env = BaseEnvironment();
  for (const char* name : {"HOME", "PYENV_ROOT", "PYENV_VERSION"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  return env;
}

std::string findInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  // Without PATH, a default search list is used.
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // An empty PATH entry means the current folder, e.g. "/a::/b" tries /a, . and /b in that
    // order; the first executable match wins.
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// The three unsigned calls that open the server: the IAM user, its key
// and an allow-all policy. moto routes a call to IAM by the credential
// scope of its Authorization header, which it does not check yet.
constexpr char kBootstrapAuthorization[] =
    "AWS4-HMAC-SHA256 Credential=bootstrap/20240101/us-east-1/iam/aws4_request, SignedHeaders=host, "
    "Signature=0000";

}  // namespace

std::string PythonWithMoto(std::string* why) {
  // `why` must not be null; it receives the reason on failure.
  const std::string shim = findInPath("python3");
  if (shim.empty()) {
    *why = "python3 is not on the PATH";
    return {};
  }
  RunOptions run;
  run.env = pythonEnvironment();
  // The script both checks the imports and prints sys.executable, so later runs use the resolved
  // interpreter directly rather than a shim.
  run.args = {"-c", "import sys, moto, moto.server, boto3; print(sys.executable)"};
  run.timeout = std::chrono::milliseconds(60'000);
  RunResult r = Run(shim, run);
  if (r.exitCode != 0) {
    *why = "python3 (" + shim + ") cannot import moto and boto3 (scripts/setup.sh test says how to get them): " +
           r.err.substr(r.err.size() > 300 ? r.err.size() - 300 : 0);
    return {};
  }
  std::string exe = r.out;
  while (!exe.empty() && (exe.back() == '\n' || exe.back() == '\r')) exe.pop_back();
  return exe;
}

S3Server::S3Server(Options options) : options_(options) {
  python_ = PythonWithMoto(&error_);
  if (python_.empty()) return;
  // Another process may take the port between the probe and the bind; a
  // few attempts make that harmless.
  for (int attempt = 0; attempt < 3 && pid_ <= 0; ++attempt) {
    // Up to three ports are tried; the loop ends once a server runs.
    port_ = FreeLoopbackPort();
    if (port_ != 0) start();
  }
  if (pid_ <= 0) return;
  // Without signature checks, any credentials are accepted, so fixed ones are set and no IAM calls
  // are made.
  if (!options_.signatures) {
    keyID_ = "AKIDEXAMPLE";
    secret_ = "unchecked-secret";
    return;
  }
  if (Err e = makeKey()) {
    error_ = "moto_server: cannot make the access key: " + e->Text();
    // Stopping sets pid_ to -1, so no server without a usable key keeps running.
    Stop();
  }
}

S3Server::~S3Server() {
  Stop();
}

std::string S3Server::endpoint() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

bool S3Server::start() {
  std::vector<std::string> args = {python_, "-m", "moto.server", "-H", "127.0.0.1", "-p", std::to_string(port_)};
  Environment env = pythonEnvironment();
  // Three unsigned calls, matching the three IAM calls makeKey sends, are allowed before
  // signatures are required.
  if (options_.signatures) env["INITIAL_NO_AUTH_ACTION_COUNT"] = "3";
  const pid_t pid = StartServer(args, &env, error_);
  if (pid < 0) return false;
  pid_ = pid;
  // Waits up to 60 seconds, checking every 50 ms; a child that exits is reaped and reported.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "moto_server exited early (port " + std::to_string(port_) + ")";
      return false;
    }
    if (listening(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error_ = "moto_server did not listen on port " + std::to_string(port_);
  Stop();
  return false;
}

Err S3Server::makeKey() {
  // Each IAM call is a form-encoded POST to the root with the bootstrap Authorization header and a
  // single attempt; it returns the answer body.
  auto iam = [&](const std::string& form) -> Result<std::string> {
    http::Request r;
    r.method = "POST";
    r.url = endpoint() + "/";
    r.authorization = kBootstrapAuthorization;
    r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    // The payload callback holds its own copy of the form and returns it on each call.
    r.payload = [form]() -> Result<std::string> { return form; };
    r.timeout = std::chrono::seconds(30);
    r.attempts = 1;
    auto res = http::Send(r);
    if (res.err) return res.err;
    return res.value.Data;
  };
  // The user must exist before its key and its policy can be made.
  if (auto r = iam("Action=CreateUser&UserName=tarn&Version=2010-05-08"); r.err) return r.err;
  auto key = iam("Action=CreateAccessKey&UserName=tarn&Version=2010-05-08");
  if (key.err) return key.err;
  auto doc = s3::xml::Parse(key.value);
  if (doc.err) return doc.err;
  // The key sits at CreateAccessKeyResult/AccessKey; a missing element at either level gives an
  // error.
  const s3::xml::Element* result = doc.value.Child("CreateAccessKeyResult");
  const s3::xml::Element* access = result ? result->Child("AccessKey") : nullptr;
  if (!access) return NewPlain("no access key in the answer");
  keyID_ = access->ChildText("AccessKeyId");
  secret_ = access->ChildText("SecretAccessKey");
  // {"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"*","Resource":"*"}]}
  const std::string policy =
      "%7B%22Version%22%3A%222012-10-17%22%2C%22Statement%22%3A%5B%7B%22Effect%22%3A%22Allow%22%2C%22Action%22%3A%22%"
      "2A%22%2C%22Resource%22%3A%22%2A%22%7D%5D%7D";
  auto put = iam("Action=PutUserPolicy&UserName=tarn&PolicyName=all&PolicyDocument=" + policy + "&Version=2010-05-08");
  if (put.err) {
    // After a failed policy call, keyID_ is empty while secret_ keeps the value read above.
    keyID_.clear();
    return put.err;
  }
  // Checked after the policy call, so an empty key still gets a policy attempt but fails here.
  if (keyID_.empty() || secret_.empty()) return NewPlain("empty access key in the answer");
  return nullptr;
}

s3::Settings S3Server::Settings() const {
  s3::Settings s;
  s.accessKeyID = keyID_;
  s.secretAccessKey = secret_;
  s.region = region_;
  s.endpoint = endpoint();
  s.timeout = std::chrono::seconds(60);
  return s;
}

Err S3Server::CreateBucket(const std::string& name) const {
  http::Request r;
  r.method = "PUT";
  r.url = endpoint() + "/" + name;
  // Signed with the key from makeKey, for the s3 service in region_.
  r.aws = http::AwsSigning{keyID_, secret_, "", region_, "s3"};
  r.headers = {{"Content-Length", "0"}, {"Accept-Encoding", "identity"}};
  r.timeout = std::chrono::seconds(30);
  r.attempts = 1;
  auto res = http::Send(r);
  // The answer body is appended to the error text.
  if (res.err) return NewPlain("cannot create bucket " + name + ": " + res.err->Text() + ": " + res.value.Data);
  return nullptr;
}

RunResult S3Server::Python(const std::string& script, const std::vector<std::string>& args,
                           const std::string& input) const {
  RunOptions run;
  run.env = pythonEnvironment();
  // These variables point boto3 in the script at this server, with its key and region.
  run.env["AWS_ENDPOINT_URL"] = endpoint();
  run.env["AWS_ACCESS_KEY_ID"] = keyID_;
  run.env["AWS_SECRET_ACCESS_KEY"] = secret_;
  run.env["AWS_DEFAULT_REGION"] = region_;
  run.args = {"-c", script};
  // Extra arguments follow the script, so the script reads them from sys.argv[1:].
  run.args.insert(run.args.end(), args.begin(), args.end());
  run.input = input;
  // Up to 120 seconds; `input` goes to the script's standard input.
  run.timeout = std::chrono::milliseconds(120'000);
  return Run(python_, run);
}

void S3Server::Stop() {
  // Shuts down as RedisServer::Stop does: SIGTERM, up to 10 seconds of polling every 10 ms, then
  // SIGKILL and a blocking wait, but without waiting for the port to close.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

}  // namespace tarn::testing
