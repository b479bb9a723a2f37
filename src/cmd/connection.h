// How the commands reach a service: the options of the service client and
// of the legacy client built from the command's settings, and the warning
// for credentials about to cross a network in clear.
//
// Thread-safety: main thread only (reads the process-wide options).
#pragma once

#include "clientlib/client.h"
#include "cmd/braelclient/client.h"
#include "cmd/root.h"

namespace tarn::cmd {

// The service client's options: address, port, TLS settings, the log, and
// the time-out when one was given (else the client's own default).
tarnclient::Options ServiceClientOptions(const Options& options);
// The legacy client's options, on the same terms.
braelclient::Options LegacyClientOptions(const Options& options);

// Prints, once per run, a warning on standard error when the login would
// send credentials over plain HTTP to a host that is not this machine.
void WarnIfCredentialsInClear(const Options& options);

// Makes the service client and logs in, saying so with -v and warning when
// the credentials would cross a network in clear. A failed login comes back
// as it is: 404 Not Found marks a Braelgate 2.x server, which each command
// treats in its own way.
Result<tarnclient::Client> LoginToService(const Options& options);

}  // namespace tarn::cmd
