/*
 * Carries out the commands' work on a location: picking the document to read with --latest, naming
 * a new backup, checking that it reads back and applying retention after it, and listing a
 * location for the backups command. Each entry point opens its store through openStore, which
 * sends s3 locations to the S3 store and every other to the folder store, and turns failures into
 * an exit code through Fail. NameBackup comes before the write and returns the NamedOutput that
 * CheckReadBack and ApplyRetention use afterwards. ApplyRetention removes nothing unless that
 * backup is found as the newest complete one of its origin.
 */
#include "cmd/named_backups.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>

#include "cmd/commands.h"
#include "cmd/outcome.h"
#include "cmd/restore.h"
#include "cmd/root.h"
#include "cmd/s3_location.h"
#include "cmd/utils.h"
#include "core/json/writer.h"
#include "core/types/time.h"

namespace tarn::cmd {

namespace {

// Whose backups --latest takes.
std::string originOf(const Options& options) {
  // A --from-host value is used as it stands, not passed through OriginOf, so it must match the
  // origin part of the stored names exactly.
  return options.FromHost.empty() ? OriginOf(options.APIHost, options.APIPort) : options.FromHost;
}

OrExit<std::unique_ptr<BackupStore>> openStore(const Options& options, std::string_view location) {
  // An s3 location is opened with the options; any other goes to the folder store, where a folder
  // not made yet simply holds no backups.
  auto [store, err] = IsS3(location) ? OpenS3Store(options, location) : OpenStore(location);
  if (err) return Fail(1, "Failed to open %s, error: %s", location, err);
  return std::move(store);
}

std::string dateOf(std::time_t t) {
  // Backup times are whole seconds, so they are scaled to nanoseconds for Time; 90 becomes
  // 90'000'000'000.
  return Time::FromUnixNano(static_cast<int64_t>(t) * 1'000'000'000).RFC3339();
}

}  // namespace

Result<Duration> ParseAge(std::string_view text) {
  // The size check sends a bare "d" or "w" to ParseDuration rather than reading an empty number.
  if (text.size() >= 2 && (text.back() == 'd' || text.back() == 'w')) {
    const std::string_view digits = text.substr(0, text.size() - 1);
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Up to about a hundred years: far beyond any retention, far within
    // the range of a duration.
    constexpr int64_t kMaxDays = 36'600;
    // Weeks become days before the bound is checked, so "2w" is 14 days and "5300w" (37,100 days)
    // is refused; 36,600 days times 86,400 s times 1e9 ns still fits in 64 bits.
    const int64_t days = text.back() == 'w' ? n * 7 : n;
    // from_chars must consume every digit, so "3.5d" stops at the dot and is refused; it also
    // accepts a leading "-", which n >= 0 turns away.
    if (ec == std::errc() && end == digits.data() + digits.size() && n >= 0 && days <= kMaxDays) {
      return Duration(days * 86'400 * 1'000'000'000);
    }
    return NewPlain("invalid age \"" + std::string(text) + "\": a number of days (30d) or weeks (2w)");
  }
  // Any other text, including "12h" or a one-letter "d", is read as a duration; "0d" and zero
  // durations pass.
  auto [d, err] = ParseDuration(text);
  if (err) return NewPlain("invalid age \"" + std::string(text) + "\": use days (30d), weeks (2w) or hours (12h)");
  if (d.Nanoseconds() < 0) return NewPlain("invalid age \"" + std::string(text) + "\": it cannot be negative");
  return d;
}

// An empty result is what callers take as a valid age.
std::string AgeProblem(std::string_view text) {
  auto [d, err] = ParseAge(text);
  return err ? err->Text() : std::string();
}

OrExit<std::string> ChooseBackup(const Options& options) {
  const bool location = NamesLocation(options.Input);
  // Without --latest and without a location the input is read as given; the two checks after this
  // one reject each half of a mismatched pair.
  if (!options.Latest && !location) return options.Input;
  if (!location) {
    return Fail(1, "--latest takes the newest backup of a location (a folder ending in \"/\"), and %s is none",
                options.Input);
  }
  if (!options.Latest) {
    return Fail(1, "%s is a location: add --latest to read the newest complete backup there", options.Input);
  }
  OrExit<std::unique_ptr<BackupStore>> store = openStore(options, options.Input);
  // openStore has already printed the failure, so only its exit code goes on.
  if (!store) return ExitCode{store.Code()};
  auto [backups, err] = (*store)->Backups();
  if (err) return Fail(1, "Failed to list the backups in %s, error: %s", options.Input, err);
  const std::string origin = originOf(options);
  const StoredBackup* latest = LatestComplete(backups, origin);
  if (latest == nullptr) {
    // The hint is added only when --from-host was not given, since then the origin came from
    // --host and --port.
    return Fail(1, "No complete backup of %s in %s%s", origin, options.Input,
                options.FromHost.empty() ? " (--from-host names another host's backups)" : "");
  }
  Verbose("Reading the newest complete backup of %s: %s", origin, latest->file);
  return (*store)->Where(latest->file);
}

OrExit<NamedOutput> NameBackup(const Options& options, bool partial) {
  OrExit<std::unique_ptr<BackupStore>> store = openStore(options, options.Output);
  if (!store) return ExitCode{store.Code()};
  NamedOutput out;
  out.store = std::move(*store);
  // Prepare runs first so that Exists below looks at the folder that will really take the backup.
  if (Err e = out.store->Prepare()) return Fail(1, "Failed to save backup to %s, error: %s", options.Output, e);
  BackupName name;
  name.origin = OriginOf(options.APIHost, options.APIPort);
  name.partial = partial;
  name.gzip = options.Gzip;
  name.encrypted = options.Encrypt;
  // Two backups of one second would have one name: the later one waits.
  for (int tries = 0;; ++tries) {
    name.time = std::time(nullptr);
    out.file = FormatBackupName(name);
    // Exists checks only this exact name, so a partial and a complete backup of one second have
    // different names and do not collide.
    auto [taken, err] = out.store->Exists(out.file);
    if (err) return Fail(1, "Failed to save backup to %s, error: %s", out.store->Where(out.file), err);
    if (!taken) break;
    if (tries == 2) return Fail(1, "Failed to save backup to %s, error: the name is taken", out.store->Where(out.file));
    // Sleeps to the start of the next second: at 0.3 s into a second it waits 0.7 s, so std::time
    // gives a new value on the next try.
    std::this_thread::sleep_for(std::chrono::nanoseconds(1'000'000'000 - Time::Now().UnixNano() % 1'000'000'000));
  }
  out.name = std::move(name);
  out.path = out.store->Where(out.file);
  return out;
}

int ApplyRetention(const Options& options, const NamedOutput& named, std::time_t now) {
  Retention rule;
  rule.keep = options.Keep;
  if (!options.KeepWithin.empty()) {
    auto [within, err] = ParseAge(options.KeepWithin);
    if (err) return Fail(1, "Invalid --keep-within: %s", err);
    rule.within = within;
  }
  // With no --keep and no usable --keep-within, nothing is listed and nothing is removed.
  if (!rule.Any()) return 0;
  auto [backups, err] = named.store->Backups();
  if (err)
    return Fail(1, "Backup written to %s, but the backups there could not be listed, error: %s", named.path, err);
  const std::string& origin = named.name.origin;
  // The new backup must be among them, as the newest complete one: else
  // something else writes there, and nothing is removed on a guess.
  const StoredBackup* newest = LatestComplete(backups, origin);
  if (newest == nullptr || newest->file != named.file) {
    return Fail(1, "Backup written to %s, but it is not the newest complete backup there: nothing was removed",
                named.path);
  }
  // Expired gives the backups oldest first, so removals and dry-run lines go from the oldest up.
  const std::vector<StoredBackup> expired = Expired(backups, origin, rule, now);
  if (expired.empty()) {
    Verbose("No backup of %s in %s is beyond the retention rule", origin, named.store->Location());
  }
  size_t failed = 0;
  // A failed removal is reported and counted, and the loop goes on with the rest rather than
  // stopping.
  for (const StoredBackup& b : expired) {
    if (options.DryRun) {
      Notice("Would remove %s (%s, %s)", named.store->Where(b.file), dateOf(b.name.time), DecimalSize(b.size));
      continue;
    }
    if (Err e = named.store->Remove(b.file)) {
      Error("Failed to remove %s, error: %s", named.store->Where(b.file), e);
      ++failed;
      continue;
    }
    Verbose("Removed %s (%s, %s)", named.store->Where(b.file), dateOf(b.name.time), DecimalSize(b.size));
  }
  // For example, 2 failures among 5 expired backups make the run end with exit code 1 after the
  // others were removed.
  if (failed > 0) {
    return Fail(1, "Backup written to %s, but %d of %d old backups could not be removed", named.path, failed,
                expired.size());
  }
  return 0;
}

Err CheckReadBack(const NamedOutput& named, uint64_t size, std::string_view digest) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  uint64_t total = 0;
  // The read is hashed piece by piece as the store hands it over, so the whole backup is never
  // held in memory.
  Err err = named.store->Read(named.file, [&state, &total](std::string_view piece) -> Err {
    total += piece.size();
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
    return nullptr;
  });
  if (err) return err;
  unsigned char got[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, got);
  // The digest is compared as the 32 raw bytes of SHA-256, not as hex text; a size mismatch alone
  // also fails.
  if (total != size || digest != std::string_view(reinterpret_cast<const char*>(got), sizeof got)) {
    return NewPlain("it does not read back as written");
  }
  return nullptr;
}

int backupsCmdJob(const Command&, const Options& options, const std::vector<std::string>& args) {
  // Exactly one argument is accepted, and it must end in "/" to name a location.
  if (args.size() != 1) {
    return Fail(1, "backups takes one LOCATION (a folder or s3://BUCKET/PREFIX/, ending in \"/\"), %d arguments given",
                args.size());
  }
  const std::string& location = args.front();
  if (!NamesLocation(location)) {
    return Fail(1, "%s is not a location: a folder or s3://BUCKET/PREFIX/ ends in \"/\"", location);
  }
  OrExit<std::unique_ptr<BackupStore>> store = openStore(options, location);
  if (!store) return store.Code();
  auto [backups, err] = (*store)->Backups();
  if (err) return Fail(1, "Failed to list the backups in %s, error: %s", location, err);
  std::string out;
  // The JSON form also carries the origin and the gzip flag, which the table leaves out.
  if (options.OutputFormat == "json") {
    json::Writer w(out);
    w.BeginObject();
    w.Key("location");
    w.String(location);
    w.Key("backups");
    w.BeginArray();
    for (const StoredBackup& b : backups) {
      w.BeginObject();
      w.Key("name");
      w.String(b.file);
      w.Key("host");
      w.String(b.name.origin);
      w.Key("date");
      w.String(dateOf(b.name.time));
      w.Key("size");
      w.Uint(b.size);
      w.Key("gzip");
      w.Bool(b.name.gzip);
      w.Key("encrypted");
      w.Bool(b.name.encrypted);
      w.Key("partial");
      w.Bool(b.name.partial);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    out += '\n';
  } else {
    // The name column is at least four wide so that the "NAME" header fits over short names.
    size_t width = 4;
    for (const StoredBackup& b : backups) width = std::max(width, b.file.size());
    auto padded = [width](std::string s) {
      s.resize(std::max(s.size(), width), ' ');
      return s;
    };
    if (backups.empty()) {
      out = "No backups in " + location + "\n";
    } else {
      out = padded("NAME") + "  DATE                  SIZE        ENCRYPTED  PARTIAL\n";
      for (const StoredBackup& b : backups) {
        std::string size = DecimalSize(b.size);
        // The size is padded to ten characters so the next columns line up under their headers.
        size.resize(std::max<size_t>(size.size(), 10), ' ');
        out += text::Sprintf("%s  %s  %s  %s  %s\n", padded(b.file), dateOf(b.name.time), size,
                             b.name.encrypted ? "yes      " : "no       ", b.name.partial ? "yes" : "no");
      }
    }
  }
  if (Err e = WriteStandardOutput(out)) return Fail(1, "Failed to write the list, error: %s", e);
  return 0;
}

}  // namespace tarn::cmd
