// Starts tools/quillon-sandbox for a test: on a free loopback port, with an
// initial configuration and fault settings, stopped when the object goes
// away. The control calls (state, faults, requests seen) talk to the
// sandbox's "/_sandbox/" endpoints.
//
// Thread-safety: one thread drives a SandboxProcess.
#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace tarn::testing {

#ifdef TARN_BINARY_DIR
// The sandbox program of this build.
inline std::string SandboxProgram() {
  return TARN_BINARY_DIR "/tools/quillon-sandbox/quillon-sandbox";
}
#endif

class SandboxProcess {
 public:
  struct Options {
    std::string program;  // required (SandboxProgram() in test programs)
    bool legacy = false;  // --mode braelgate
    std::string user = "admin";
    std::string password = "admin";
    std::string config;  // initial configuration (JSON text); empty: none
    std::string faults;  // fault settings (JSON text); empty: none
    std::vector<std::string> extraArgs;
    // HTTPS: the sandbox's certificate and key, and the authorities whose
    // client certificates it requires (empty: none required).
    std::string tlsCert;
    std::string tlsKey;
    std::string clientCA;
    // How the control calls verify an HTTPS sandbox and prove who they are.
    std::string caFile;
    std::string clientCert;
    std::string clientKey;
  };

  explicit SandboxProcess(Options options);
  ~SandboxProcess();
  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;

  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (or "https://...").
  const std::string& url() const { return url_; }
  const Options& options() const { return options_; }

  // The state dump (JSON text); empty when it cannot be read.
  std::string State() const;
  // Replaces the state with a configuration (JSON text); false on failure.
  bool SetState(const std::string& config) const;
  // Replaces the fault settings (JSON text); false on failure.
  bool SetFaults(const std::string& faults) const;
  bool ClearFaults() const;
  // The requests seen on the API so far (JSON array text).
  std::string Requests() const;
  bool ClearRequests() const;
  // What the API saw: {"requests","connections","inFlight","maxInFlight"}
  // (JSON text; empty when it cannot be read).
  std::string Stats() const;
  bool ClearStats() const;

  // Stops the sandbox (SIGTERM, then SIGKILL) and waits for it.
  void Stop();

  // Sends `signal` and waits up to `limit` for the sandbox to end by itself.
  // Returns its wait status (as waitpid gives it), or -1 when it was still
  // running by then; either way it is stopped afterwards.
  int SignalAndWait(int signal, std::chrono::milliseconds limit);

 private:
  // A client for the control calls.
  httplib::Client client() const;

  Options options_;
  TempDir dir_{"tarn-sandbox"};
  std::string error_;
  std::string url_;
  int port_ = 0;
  pid_t pid_ = -1;
  int out_ = -1;
};

}  // namespace tarn::testing
