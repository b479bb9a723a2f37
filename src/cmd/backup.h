// The `backup` command: reads every part of a service's configuration (or,
// when the login shows an older Braelgate 2.x server, of that server) into a
// Config and writes the backup document to standard output or to a file.
//
// A part that cannot be read is reported and left empty; such a partial
// backup still writes its document but ends with code 3, and keeps an
// existing output file unless --allow-partial is given. A file is written
// through a temporary file in the same folder and renamed over the target
// once complete, so a failed run never leaves a truncated file in place of a
// good one (output_file.cpp).
//
// Thread-safety: main thread only (uses the process-wide log and options).
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "clientlib/client.h"
#include "cmd/braelclient/client.h"
#include "cmd/config.h"
#include "cmd/connection.h"
#include "cmd/root.h"
#include "core/errors/result.h"

namespace tarn::cmd {

// Logs in to the service named by `options` and reads its configuration,
// the parts side by side with several jobs. Fails only when the client
// cannot be made, the login fails with anything but a not-found answer
// (which hands over to ReadConfigFromBRAEL), or no part at all could be
// read. The names of the parts that failed go to `failedParts`.
Result<Config> ReadConfigFrom(const Options& options, std::vector<std::string>* failedParts = nullptr);
// Reads the configuration of a Braelgate 2.x server; fails only when the
// client cannot be made or no part could be read. Its requests keep their
// own 10-second time-out unless one was given.
Result<Config> ReadConfigFromBRAEL(const Options& options, std::vector<std::string>* failedParts = nullptr);

// The exit code of a backup in which some parts could not be read.
inline constexpr int kExitPartial = 3;

// Whether an output setting means standard output: empty, "-", or "stdout"
// in any letter case.
bool IsStandardOutput(std::string_view output);
// Writes `text` to the file `path`: a regular (or new) file through a
// temporary file renamed over it, the folder synced after; anything else (a
// pipe, a device) directly. A new file gets mode 0600, a replaced one keeps
// its mode and (where allowed) its owner. Symbolic links are followed only
// as fs::FollowLinks allows. When no temporary file can be made in the
// folder but the file is writable, it is rewritten in place with a warning.
// SIGINT, SIGTERM and SIGHUP during the write remove the temporary file and
// end the run. `replaced`, when given, is set as soon as the new file is in
// place (the rename and the setting happen with those signals held back, so
// a signal handler sees one or the other state, never between). Fails with
// the operating system's error.
[[nodiscard]] Err WriteBackupFile(const std::string& path, std::string_view text,
                                  std::atomic<bool>* replaced = nullptr);

}  // namespace tarn::cmd
