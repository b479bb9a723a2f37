// The command tree of tarn-cli: the options record, the commands, the
// version text and the entry point.
//
// `tarn-cli` runs one command per process. Execute() parses the command
// line into an `Options` record of its own, answers help, version and
// completion requests itself, and for a runnable command resolves the
// settings (initConfig) and calls the command's handler with the options.
// Handlers return the run's exit code; only main() ends the process.
//
// Thread-safety: an Options record is filled on the main thread before a
// handler starts and only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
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
  int64_t Jobs = 8;            // --jobs: parallel requests of a run (1: strictly one after another)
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

  // Named backups in a location (an output or input ending in "/").
  int64_t Keep = 0;        // backup --keep: complete backups of the host kept in the location (0: all)
  std::string KeepWithin;  // backup --keep-within: age within which every backup is kept ("30d")
  bool Latest = false;     // restore, diff, validate --latest: the newest complete backup of the location
  std::string FromHost;    // --from-host: whose backups --latest looks at (default: the --host and --port)
  std::string S3Endpoint;  // --s3-endpoint: S3-compatible endpoint URL of s3:// documents (over AWS_ENDPOINT_URL_S3)
  std::string S3Region;    // --s3-region: region of s3:// documents (over AWS_REGION)

  std::string Output;  // backup --output: where the document goes ("stdout" by default)
  std::string Input;   // --input (or FILE): where the document is read from ("stdin" by default)

  // The options given on the command line, by long name (a switch without
  // a value of its own, such as --help, only when true).
  std::set<std::string, std::less<>> GivenFlags;
  // Where each setting that the command line does not give got its value:
  // the environment variable's name or the configuration file's path.
  std::map<std::string, std::string, std::less<>> Origins;

  // Whether `--name` was given on the command line.
  bool Given(std::string_view name) const { return GivenFlags.contains(name); }
  // Where the option `name` got its value in this run: "--name" from the
  // command line, the environment variable's name, the configuration
  // file's path; empty when it has its default.
  std::string Origin(std::string_view name) const;
};

// The default of --max-answer-size: 1 GiB.
inline constexpr uint64_t kDefaultMaxAnswerSize = uint64_t{1} << 30;
// Bounds of --timeout and --jobs.
inline constexpr Duration kMaxTimeout = Duration(24LL * 3600 * 1'000'000'000);
inline constexpr int kMaxJobs = 64;
// The most backups --keep keeps.
inline constexpr int kMaxKeep = 100'000;

// Defaults of --output and --input.
inline constexpr std::string_view defaultOutput = "stdout";
inline constexpr std::string_view defaultInput = "stdin";

inline constexpr std::string_view VERSION = "1.0.16";
// VERSION, or VERSION+stamp.commit when built from a "dev..." or
// "feature..." branch (case-insensitive).
std::string Version();
// The rule of Version() over given build-time values.
std::string VersionFrom(std::string_view branch, std::string_view stamp, std::string_view commit);

struct Command;
// A command handler: the command, the run's options and its positional
// arguments (the document's name is already in `options.Input`). Gives the
// run's exit code, its last message printed.
using Handler = int (*)(const Command& command, const Options& options, const std::vector<std::string>& args);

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
extern const Command backupsCmd;

// Runs the command tree on the process arguments and gives the exit code:
// 1 for a command-line or settings error, else the command's; the log is
// flushed first.
int Execute(int argc, char** argv);
// The same on explicit arguments (without the program name).
int Execute(const std::vector<std::string>& args);

}  // namespace tarn::cmd
