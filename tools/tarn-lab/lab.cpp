// The helpers every tarn-lab command shares.
#include "lab.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "core/text/format.h"
#include "db/address.h"

namespace tarn::lab {

log::Logger Lab::Logger() const {
  // Without --log nothing is logged anywhere: the libraries' own default
  // would write to standard output, mixed with the command's JSON.
  if (log.empty()) return log::Logger::Discard("tarn-lab");
  return log::Logger::Create("tarn-lab", std::vector<std::string>{log});
}

// Exactly one way to reach Redis is chosen: sentinels (which need --master), cluster nodes, or
// else the --redis address. For example, --sentinel with no --master fails with ArgumentMissing
// "master" before any network work.
Result<db::Connection> Lab::Connect() const {
  db::Options options;
  if (!sentinel.empty() && !cluster.empty()) {
    return errors::ArgumentInvalid.With("cluster", "--cluster and --sentinel at once");
  }
  if (!sentinel.empty()) {
    if (master.empty()) return errors::ArgumentMissing.With("master");
    options.Sentinels = {sentinel};
    options.MasterName = master;
  } else if (!cluster.empty()) {
    options.Cluster = {cluster};
  } else {
    // HOST:PORT, [V6]:PORT or a bare host with the default port.
    auto [address, err] = db::ParseAddress(redis, "redis");
    if (err) return err;
    options.Host = address.host;
    options.Port = address.port;
  }
  // Checked after the address: a negative --db together with a bad --redis reports the address
  // error first.
  if (db < 0) return errors::ArgumentInvalid.With("db", static_cast<int64_t>(db));
  options.DBID = db;
  options.Username = user;
  options.Password = password;
  options.MaxRetries = retries;
  options.Logger = Logger();
  return db::Open(options);
}

// The body's result is the exit code; the connection is closed after the body returns, whatever
// code it gives.
int Lab::WithConnection(const std::function<int(db::Connection&)>& body) const {
  auto [conn, err] = Connect();
  if (err) return Fail(err);
  const int code = body(conn);
  conn.Close();
  return code;
}

int Fail(const Err& err) {
  // A null err still yields exit code 1, with a generic text.
  return FailText(err ? err->Text() : std::string("unknown failure"));
}

int FailText(std::string_view message) {
  std::fputs(text::Sprintf("%s\n", message).c_str(), stderr);
  std::fflush(stderr);
  return 1;
}

void PrintJSON(const std::string& json) {
  std::fwrite(json.data(), 1, json.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

Result<std::string> ReadInput(const std::string& path) {
  // Standard input is read to its end; only bad() counts as a failure, because reaching end of
  // input is expected.
  if (path == "-") {
    std::ostringstream buf;
    buf << std::cin.rdbuf();
    if (std::cin.bad()) return NewPlain("read standard input failed");
    return buf.str();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return NewPlain(text::Sprintf("open %s: cannot read the file", path));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return NewPlain(text::Sprintf("read %s failed", path));
  return data;
}

Result<std::map<std::string, std::string>> ParsePairs(const std::vector<std::string>& items, std::string_view what) {
  std::map<std::string, std::string> out;
  for (const auto& item : items) {
    const auto eq = item.find('=');
    // "=x" fails because eq is 0; "k=" gives k an empty value; "a=b=c" splits at the first "=", so
    // key a gets "b=c". A repeated key keeps its last value.
    if (eq == std::string::npos || eq == 0) return errors::ArgumentInvalid.With(std::string(what), item);
    out[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return out;
}

}  // namespace tarn::lab
