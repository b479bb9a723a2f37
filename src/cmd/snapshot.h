// Where the snapshot taken before a restore that deletes is kept: a new
// file in $XDG_STATE_HOME/tarn-cli/snapshots (else
// ~/.local/state/tarn-cli/snapshots). A snapshot is what an "undo" puts
// back, so the folder must be the user's own: it and every folder above it
// belong to the user or root and no one else may write them (a shared
// folder with the sticky bit, such as /tmp, is allowed above the user's
// own folders). Snapshot files are new files, never links.
#pragma once

#include <string>
#include <string_view>

#include "cmd/backup.h"
#include "core/errors/result.h"

namespace tarn::cmd {

// Writes the document that `produce` makes as a new snapshot of `host` in
// the snapshot folder (made, owner only, when missing) and gives its path;
// a snapshot that could not be written whole is removed.
Result<std::string> WriteDefaultSnapshot(std::string_view host, const DocumentProducer& produce);

// Fails unless `dir` and every folder above it are owned by the user or
// root and writable by no one else (sticky folders owned by root aside).
[[nodiscard]] Err CheckPrivateFolder(const std::string& dir);

}  // namespace tarn::cmd
