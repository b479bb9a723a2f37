// What the commands do with a location (location.h): backup names its new
// backup there and then applies the retention rule; restore, diff and
// validate take the newest complete backup of a host with --latest; the
// backups command lists what a location holds.
//
// Thread-safety: called from the main thread of a run.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/exit_code.h"
#include "cmd/location.h"
#include "core/errors/result.h"
#include "core/types/duration.h"

namespace tarn::cmd {

struct Options;

// An age: a number of days ("30d") or weeks ("2w"), or a duration
// ("12h", "90m").
Result<Duration> ParseAge(std::string_view text);
// Why a --keep-within value is not an age (empty when it is one).
std::string AgeProblem(std::string_view text);

// The document a command reads: the input itself, or,
// with --latest, the newest complete backup in the input's location of the
// host the run names (--from-host, else --host and --port). A location
// without --latest, and --latest without a location, end the run.
OrExit<std::string> ChooseBackup(const Options& options);

// The new backup of a run in the location `options.Output`.
struct NamedOutput {
  std::unique_ptr<BackupStore> store;
  BackupName name;
  std::string file;  // its name in the location
  std::string path;  // where it is written
};
// Names the new backup (`partial`: the document lacks parts); a name that
// is taken (a backup of the same second) waits for the next second.
OrExit<NamedOutput> NameBackup(const Options& options, bool partial);

// After the backup `named` was written (and read back as written), removes
// the backups of its host that the rule of `options` (--keep,
// --keep-within) no longer keeps, or with --dry-run lists them. Gives 0, or
// the exit code of a run whose removals failed.
int ApplyRetention(const Options& options, const NamedOutput& named, std::time_t now);

// Whether the new backup reads back as exactly `size` bytes whose SHA-256
// is `digest` (32 bytes): as it was written.
Err CheckReadBack(const NamedOutput& named, uint64_t size, std::string_view digest);

}  // namespace tarn::cmd
