// A private S3-compatible server for tests: moto_server on a free loopback
// port, with signature checks on. It starts with three unsigned calls
// allowed (INITIAL_NO_AUTH_ACTION_COUNT=3), which make an IAM user, its
// access key and an allow-all policy; from then on every request must be
// signed with that key, and a wrong secret is refused
// (SignatureDoesNotMatch). The server stops when the object goes away.
//
// moto's signature check rebuilds the canonical path of keys with '&',
// '+', '=', '%' or non-ASCII bytes otherwise than S3 does (boto3 is refused
// too), so tests of such keys take a server without signature checks
// (Options::signatures false).
//
// Needs python3 with moto 5 and boto3 (scripts/setup.sh test checks them).
//
// Thread-safety: one thread drives an S3Server; clients may talk to the
// server from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/errors/result.h"
#include "core/s3/client.h"
#include "support/process.h"

namespace tarn::testing {

class S3Server {
 public:
  struct Options {
    // Signatures are checked, with the key the server makes; false: any
    // key is taken.
    bool signatures = true;
  };
  S3Server() : S3Server(Options{}) {}
  // Starts the server and makes the access key; on failure ok() is false
  // and error() says why.
  explicit S3Server(Options options);
  ~S3Server();
  S3Server(const S3Server&) = delete;
  S3Server& operator=(const S3Server&) = delete;

  bool ok() const { return pid_ > 0 && !keyID_.empty(); }
  const std::string& error() const { return error_; }
  // "http://127.0.0.1:PORT".
  std::string endpoint() const;
  int port() const { return port_; }
  const std::string& keyID() const { return keyID_; }
  const std::string& secret() const { return secret_; }
  const std::string& region() const { return region_; }

  // Client settings for this server with its key (region us-east-1).
  s3::Settings Settings() const;
  // Creates a bucket (signed with the server's key).
  Err CreateBucket(const std::string& name) const;

  // Runs `script` with the python3 that has boto3, its arguments after it;
  // the environment names the server and the key (AWS_ENDPOINT_URL,
  // AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_DEFAULT_REGION).
  RunResult Python(const std::string& script, const std::vector<std::string>& args = {},
                   const std::string& input = {}) const;

  void Stop();

 private:
  bool start();
  Err makeKey();

  Options options_;
  std::string python_;
  std::string error_;
  std::string keyID_;
  std::string secret_;
  std::string region_ = "us-east-1";
  int port_ = 0;
  pid_t pid_ = -1;
};

// The python3 interpreter (an absolute path) that imports moto and boto3;
// empty, with `why` set, when there is none.
std::string PythonWithMoto(std::string* why);

}  // namespace tarn::testing
