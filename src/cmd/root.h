// The command tree of tarn-cli: the options record, the three commands, the
// version text and the entry point.
//
// `tarn-cli` runs one command per process. Execute() parses the command
// line into `CmdOptions` and the per-command settings, answers help, version
// and completion requests itself, and for `backup` and `restore` runs
// initConfig() and then the command's handler.
//
// Thread-safety: everything here is written on the main thread before a
// handler starts and only read afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/duration.h"

namespace tarn::cmd {

// The command-line options.
struct Options {
  std::string ConfigFile;      // --config: explicit configuration file
  std::string LogDestination;  // --log: log destination given on the command line
  std::string APIHost;         // --host: host name or address of the service
  int64_t APIPort = 0;         // --port: port of the service
  Duration Timeout;            // --timeout: time-out of every request to the service
  bool TimeoutGiven = false;   // --timeout (or the file's "timeout") was given
  std::string Username;        // --user: login user
  std::string Password;        // --password: login password
  bool UseSSL = false;         // --tls: HTTPS whatever the port (port 443 chooses it too)
  std::string CACert;          // --ca-cert: PEM bundle of the authorities to trust
  std::string ClientCert;      // --client-cert: PEM client certificate (mutual TLS)
  std::string ClientKey;       // --client-key: its PEM private key
  int64_t Jobs = 4;            // --jobs: parallel requests of a run (1: strictly one after another)
  Duration RetryBudget;        // --retry-budget: longest total wait between attempts of a run (0: none)
  bool Quiet = false;          // --quiet: no progress line
  bool AllowPartial = false;   // backup --allow-partial: replace the output file even when parts failed
  bool Overwrite = false;      // --overwrite (parsed; not used by the commands)
  bool Verbose = false;        // --verbose: echo progress messages to standard error
  bool Debug = false;          // --debug, as given on the command line
  uint64_t MaxAnswerSize = 0;  // --max-answer-size: largest answer or document after decompression
  bool Encrypt = false;        // backup --encrypt
  bool Gzip = false;           // backup --gzip (or an output name ending in ".gz")
  bool Redact = false;         // backup --redact: secrets replaced by placeholders
  std::string PassphraseFile;  // --passphrase-file: first line is the backup passphrase
  std::string KeyFile;         // --key-file: 32-byte key of an encrypted backup

  // Comparing a document with a service (restore, diff, validate, backup).
  bool DryRun = false;       // restore --dry-run: print the plan, change nothing
  bool ExitCode = false;     // restore --exit-code: a dry run with a plan exits 2
  bool Sync = false;         // restore --sync: touch only what differs
  bool Prune = false;        // restore --prune: a sync deletes what the document lacks
  std::string Snapshot;      // restore --snapshot: where the snapshot goes
  bool NoSnapshot = false;   // restore --no-snapshot
  bool AssumeYes = false;    // restore --yes: ask nothing before a restore that deletes
  std::string OutputFormat;  // diff --output-format: "text" or "json"
  std::string Parts;         // --parts: the parts to work on (all when empty)
  std::string Skip;          // --skip: parts left out
};

// The default of --max-answer-size: 1 GiB.
inline constexpr uint64_t kDefaultMaxAnswerSize = uint64_t{1} << 30;
// Bounds of --timeout and --jobs.
inline constexpr Duration kMaxTimeout = Duration(24LL * 3600 * 1'000'000'000);
inline constexpr int kMaxJobs = 64;

// The process-wide options, filled by the parser (and by initConfig() for
// the connection settings that the command line does not give).
extern Options CmdOptions;

// Defaults of the per-command settings.
inline constexpr std::string_view defaultOutput = "stdout";
inline constexpr std::string_view defaultInput = "stdin";
// Where `backup` writes (--output) and where `restore` reads (--input).
extern std::string BackupOutput;
extern std::string RestoreInput;

inline constexpr std::string_view VERSION = "1.0.16";
// VERSION, or VERSION+stamp.commit when built from a "dev..." or
// "feature..." branch (case-insensitive).
std::string Version();
// The rule of Version() over given build-time values.
std::string VersionFrom(std::string_view branch, std::string_view stamp, std::string_view commit);

struct Command;
// A command handler: the command and its positional arguments (ignored by
// backup and restore). Handlers end the process themselves on failure.
using Handler = void (*)(const Command& command, const std::vector<std::string>& args);

// A command record.
struct Command {
  std::string_view Use;    // name
  std::string_view Short;  // one-line help
  std::string_view Long;   // long help
  Handler Run;             // null: not runnable
};

extern const Command rootCmd;
extern const Command backupCmd;
extern const Command restoreCmd;
extern const Command diffCmd;
extern const Command validateCmd;

// Whether the option `--name` was given on the command line.
bool OptionGiven(std::string_view name);

// Runs the command tree on the process arguments. Command-line errors end
// the process with code 1; otherwise the log is flushed and Execute returns.
void Execute(int argc, char** argv);
// The same on explicit arguments (without the program name).
void Execute(const std::vector<std::string>& args);

}  // namespace tarn::cmd
