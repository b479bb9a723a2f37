// Named backups in a location: a folder (a path ending in "/") that holds
// the backups of one or more services, each under a name that says whose
// backup it is, when it was taken and how it is stored:
//
//   HOST[-PORT]-YYYYMMDDTHHMMSSZ[.partial].json[.gz][.enc]
//
// (the port only when it is not 443; the time in UTC, when the backup
// started to be written; ".partial" when some parts could not be read or
// were left out). Retention, listing and --latest only ever look at names
// of this form: every other file of the location is left alone.
//
// Thread-safety: pure functions, and a store used by one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/result.h"
#include "core/types/byte_sink.h"
#include "core/types/duration.h"

namespace tarn::cmd {

struct Options;

// Whether an output or input names a location (a folder, ending in "/")
// rather than one file.
bool NamesLocation(std::string_view where);

// The parts of a backup's name.
struct BackupName {
  std::string origin;  // "HOST" or "HOST-PORT", as OriginOf gives it
  std::time_t time = 0;
  bool partial = false;
  bool gzip = false;
  bool encrypted = false;
};

// "HOST" or "HOST-PORT" of the service the options name; characters that
// have no place in a file name (":" of an IPv6 address, "/") become "_".
std::string OriginOf(std::string_view host, int64_t port);
std::string FormatBackupName(const BackupName& name);
// The parts of `name`, or nothing when it is not a backup's name.
std::optional<BackupName> ParseBackupName(std::string_view name);

// A backup found in a location.
struct StoredBackup {
  std::string file;  // its name in the location
  BackupName name;
  uint64_t size = 0;
};

// Puts `backups` newest first (by time, then by name).
void SortNewestFirst(std::vector<StoredBackup>& backups);

// A place that holds backups.
class BackupStore {
 public:
  virtual ~BackupStore() = default;
  // The text that names the location ("backups/", "s3://bucket/prefix/").
  virtual std::string Location() const = 0;
  // What a file of the location is called for the user and for the commands
  // that open it: a path.
  virtual std::string Where(std::string_view file) const = 0;
  // The backups of the location, newest first (names of other forms are
  // not backups and are left out).
  virtual Result<std::vector<StoredBackup>> Backups() const = 0;
  // Whether a file of that name is there.
  virtual Result<bool> Exists(std::string_view file) const = 0;
  virtual Err Remove(std::string_view file) = 0;
  // Writes the backup `file` from what `produce` makes, piece by piece; it
  // appears there only once complete (`complete` is set then), and a
  // failed write leaves nothing behind.
  [[nodiscard]] virtual Err Write(std::string_view file, const std::function<Err(const ByteSink&)>& produce,
                                  std::atomic<bool>* complete) = 0;
  // Hands the stored bytes of `file` to `sink` piece by piece.
  [[nodiscard]] virtual Err Read(std::string_view file, const ByteSink& sink) const = 0;
  // Makes the location ready to take a new backup: a folder that is not
  // there yet is made (with the folders above it), open to the user only.
  virtual Err Prepare() = 0;
};

// The store of a location (NamesLocation); a folder that does not exist
// yet holds no backups, and is made by Prepare.
Result<std::unique_ptr<BackupStore>> OpenStore(std::string_view location);

// The newest complete backup of `origin` in `backups` (newest first), or
// null.
const StoredBackup* LatestComplete(const std::vector<StoredBackup>& backups, std::string_view origin);

// Which backups a backup run keeps: the `keep` newest complete ones and
// those taken within `within` of `now` (either rule keeps a backup; zero
// or less: the rule is not used), plus every backup newer than the oldest
// complete one kept. The newest complete backup is always kept.
struct Retention {
  int64_t keep = 0;
  Duration within;
  bool Any() const { return keep > 0 || within.Nanoseconds() > 0; }
};
// The backups of `origin` among `backups` (newest first) that the rule
// removes, oldest first.
std::vector<StoredBackup> Expired(const std::vector<StoredBackup>& backups, std::string_view origin,
                                  const Retention& rule, std::time_t now);

}  // namespace tarn::cmd
