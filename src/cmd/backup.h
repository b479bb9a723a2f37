// The `backup` command: reads every part of a service's configuration (or,
// when the login shows an older Braelgate 2.x server, of that server) into a
// Config and writes the backup document to standard output or to a file.
//
// A part that cannot be read is reported and left empty; the document is
// written all the same. A file is written through a temporary file in the
// same folder and renamed over the target once complete (mode 0600), so a
// failed run never leaves a truncated file in place of a good one.
//
// Thread-safety: main thread only (uses the process-wide log and options).
#pragma once

#include <string_view>

#include "clientlib/client.h"
#include "cmd/braelclient/client.h"
#include "cmd/config.h"
#include "cmd/root.h"
#include "core/errors/result.h"

namespace tarn::cmd {

// Logs in to the service named by `options` and reads its configuration.
// Fails only when the client cannot be made or the login fails with
// anything but a not-found answer (which hands over to ReadConfigFromBRAEL).
Result<Config> ReadConfigFrom(const Options& options);
// Reads the configuration of a Braelgate 2.x server; never fails once the
// client exists. The legacy requests keep their own 10-second time-out.
Result<Config> ReadConfigFromBRAEL(const Options& options);

// The settings of a service client for `options`: address, port, TLS,
// `Timeout` and the process-wide log (backup, restore and diff).
tarnclient::Options ServiceClientOptions(const Options& options);
// The settings of a legacy client for `options`, without a time-out: the
// legacy client's own 10-second default applies.
braelclient::Options LegacyClientOptions(const Options& options);

// Whether an output setting means standard output: empty, "-", or "stdout"
// in any letter case.
bool IsStandardOutput(std::string_view output);
// Writes `text` to the file `path`: a regular (or new) file through a
// temporary file renamed over it, mode 0600; anything else (a pipe, a
// device) directly. Fails with the operating system's error.
Err WriteBackupFile(const std::string& path, std::string_view text);

}  // namespace tarn::cmd
