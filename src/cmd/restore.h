// The `restore` command: reads a backup document from standard input or a
// file and pushes every part of it to a service through the restore engine
// (plan.h): the proxy, the notification destinations, the storages, the
// default commander and the tenants, in that order. A failed push does not
// stop the others; all failures are reported together.
//
// Modes: additive (the default), overwrite (the document's "overwrite", or
// --overwrite given either way), sync (--sync, with --prune). --dry-run
// prints the plan instead. A restore that deletes first writes a snapshot
// of the service. SIGINT/SIGTERM start no new request and end the run
// with a summary.
//
// Thread-safety: main thread only (uses the process-wide log).
#pragma once

#include <string>
#include <string_view>

#include "clientlib/client.h"
#include "cmd/config.h"
#include "cmd/execute.h"
#include "cmd/exit_code.h"
#include "cmd/root.h"
#include "core/errors/result.h"

namespace tarn::cmd {

// Whether an input setting means standard input: empty, "-", or "stdin" in
// any letter case.
bool IsStandardInput(std::string_view input);

// How messages name the document of `options.Input`: its path, or
// "standard input".
std::string InputName(const Options& options);
// The parts chosen by --parts and --skip; the run ends, code 1, on an
// unknown name.
OrExit<PartSet> SelectedParts(const Options& options);

// The failure of a restore into a Braelgate 2.x server (what: the host).
extern const tarn::Error LegacyRestoreUnsupported;
// Makes the service client of a restore and logs in.
Result<tarnclient::Client> ConnectForRestore(const Options& options);

// Writes text to standard output; fails with the operating system's error.
[[nodiscard]] Err WriteStandardOutput(std::string_view text);

}  // namespace tarn::cmd
