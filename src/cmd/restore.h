// The `restore` command: reads a backup document from standard input or a
// file and pushes every part of it to a service (Config::Restore, declared
// with the document in config.h): the proxy, the notification destinations,
// the storages, the default commander and the tenants, in that order. A
// failed push does not stop the others; all failures are reported together.
//
// Thread-safety: main thread only (uses the process-wide log and options).
#pragma once

#include <string>
#include <string_view>

#include "core/errors/result.h"

namespace tarn::cmd {

// Whether an input setting means standard input: empty, "-", or "stdin" in
// any letter case.
bool IsStandardInput(std::string_view input);

}  // namespace tarn::cmd
