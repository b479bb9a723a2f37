// quillon-sandbox: a local stand-in for the Quillon admin API (or, with
// --mode braelgate, for a Braelgate 2.x server). See README.md.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "core/types/duration.h"
#include "sandbox.h"

namespace {

const char* const kUsage = R"(Usage: quillon-sandbox [options]
  --mode quillon|braelgate   API to stand in for (default quillon)
  --host ADDRESS             address to listen on (default 127.0.0.1)
  --port N                   port to listen on (default 0: a free port)
  --user NAME                user accepted at login (default admin)
  --password TEXT            password accepted at login (default admin)
  --token TEXT               bearer token handed out (default: random)
  --config FILE              initial configuration (JSON, backup document shape)
  --faults FILE              fault settings (JSON)
  --state-file FILE          written with the state after every change
  --gzip                     compress every answer with gzip
  --latency DURATION         wait this long before every API answer (5ms, 1s)
  --tls-cert FILE            serve HTTPS with this PEM certificate (chain)...
  --tls-key FILE             ...and its PEM private key
  --client-ca FILE           require client certificates issued by these authorities
  --verbose                  print each request on standard error
The base URL is printed on standard output once the sandbox listens.
)";

bool readFile(const std::string& path, std::string& out) {
  std::ifstream f(path);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  sandbox::Settings settings;
  std::string host = "127.0.0.1", configFile, faultsFile, tlsCert, tlsKey, clientCA;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << a << "\n" << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--mode") {
      std::string m = value();
      if (m == "quillon") {
        settings.mode = sandbox::Mode::Quillon;
      } else if (m == "braelgate") {
        settings.mode = sandbox::Mode::Braelgate;
      } else {
        std::cerr << "unknown mode " << m << "\n";
        return 2;
      }
    } else if (a == "--host") {
      host = value();
    } else if (a == "--port") {
      port = std::atoi(value().c_str());
    } else if (a == "--user") {
      settings.user = value();
    } else if (a == "--password") {
      settings.password = value();
    } else if (a == "--token") {
      settings.token = value();
    } else if (a == "--config") {
      configFile = value();
    } else if (a == "--faults") {
      faultsFile = value();
    } else if (a == "--state-file") {
      settings.stateFile = value();
    } else if (a == "--gzip") {
      settings.gzip = true;
    } else if (a == "--latency") {
      std::string v = value();
      auto [d, err] = tarn::ParseDuration(v);
      if (err || d.Nanoseconds() < 0) {
        std::cerr << "invalid latency " << v << "\n";
        return 2;
      }
      settings.latencyMs = static_cast<int>(d.Milliseconds());
    } else if (a == "--tls-cert") {
      tlsCert = value();
    } else if (a == "--tls-key") {
      tlsKey = value();
    } else if (a == "--client-ca") {
      clientCA = value();
    } else if (a == "--verbose") {
      settings.verbose = true;
    } else if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "unknown option " << a << "\n" << kUsage;
      return 2;
    }
  }

  sandbox::Sandbox box(settings);
  std::string text = "{}";
  if (!configFile.empty() && !readFile(configFile, text)) {
    std::cerr << "cannot read " << configFile << "\n";
    return 1;
  }
  if (tarn::Err e = box.LoadConfig(text)) {
    std::cerr << "bad configuration " << configFile << ": " << e->Text() << "\n";
    return 1;
  }
  if (!faultsFile.empty()) {
    if (!readFile(faultsFile, text)) {
      std::cerr << "cannot read " << faultsFile << "\n";
      return 1;
    }
    if (tarn::Err e = box.LoadFaults(text)) {
      std::cerr << "bad fault settings " << faultsFile << ": " << e->Text() << "\n";
      return 1;
    }
  }

  // Signals are taken by one thread, so stopping never runs in a handler.
  // A shell starts a background job with SIGINT ignored, and an ignored
  // signal never reaches sigwait: take both back first.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Aborted connections (fault rules) and clients that leave early make
  // writes fail; that must not end the sandbox.
  signal(SIGPIPE, SIG_IGN);

  if (tlsCert.empty() != tlsKey.empty() || (!clientCA.empty() && tlsCert.empty())) {
    std::cerr << "--tls-cert and --tls-key go together; --client-ca needs them\n";
    return 2;
  }
  std::unique_ptr<httplib::Server> served;
  if (tlsCert.empty()) {
    served = std::make_unique<httplib::Server>();
  } else {
    auto tls = std::make_unique<httplib::SSLServer>(tlsCert.c_str(), tlsKey.c_str(),
                                                    clientCA.empty() ? nullptr : clientCA.c_str());
    if (!tls->is_valid()) {
      std::cerr << "cannot use the certificate " << tlsCert << " with the key " << tlsKey << "\n";
      return 1;
    }
    served = std::move(tls);
  }
  httplib::Server& server = *served;
  box.Install(server);
  if (port == 0) {
    port = server.bind_to_any_port(host);
    if (port <= 0) {
      std::cerr << "cannot listen on " << host << "\n";
      return 1;
    }
  } else if (!server.bind_to_port(host, port)) {
    std::cerr << "cannot listen on " << host << ":" << port << "\n";
    return 1;
  }

  // Stopping: hanging and waiting answers are woken, no connection is
  // accepted any more, the requests being answered get a short grace, and
  // then the kept connections are ended. A worker of the server waits for a
  // kept connection's next request for the whole keep-alive time-out before
  // it looks whether the server stopped; without this an idle client would
  // hold the end of the process that long.
  sandbox::WidenBacklog(port);

  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    {
      std::lock_guard<std::mutex> lock(doneMu);
      if (done) return;
    }
    box.Shutdown();
    server.stop();
    box.WaitIdle(std::chrono::seconds(1));
    // Shutting down the reading side wakes the idle workers and lets an
    // answer being written finish; a client that reads nothing of its answer
    // has the connection ended whole a second later.
    sandbox::EndConnections(port, SHUT_RD);
    std::unique_lock<std::mutex> lock(doneMu);
    if (!doneCv.wait_for(lock, std::chrono::seconds(1), [&] { return done; })) {
      sandbox::EndConnections(port, SHUT_RDWR);
    }
  });

  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::cout << (tlsCert.empty() ? "http://" : "https://") << shown << ":" << port << std::endl;
  server.listen_after_bind();
  {
    std::lock_guard<std::mutex> lock(doneMu);
    done = true;
  }
  doneCv.notify_all();
  // Stopped other than by a signal: release the signal thread too.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  return 0;
}
