// Configuration sources of a command run: the command line, the
// environment and an optional configuration file (YAML or dotenv), and
// initConfig(), which resolves them, creates the process-wide log and
// writes its start-up records.
//
// Precedence of every setting: the option given on the command line, else
// its environment variable when set and not empty, else the key of the
// configuration file, else the option's default.
//
// Thread-safety: main thread only, before a command handler starts.
#pragma once

#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/root.h"
#include "core/errors/result.h"

namespace tarn::cmd {

namespace cli {
struct Node;
}

// Resolves the settings of `command` into `options` (the values the command
// line does not give, and where each came from), configures the loggers,
// creates `Log` and writes the start-up records. Fails, with the text to
// print after "Error: ", when the home directory is unknown, a
// configuration file cannot be read or parsed or is not to be trusted, or a
// setting from the environment or the file is invalid.
[[nodiscard]] Err initConfig(Options& options, const cli::Node& command);

// One value read from a configuration file.
struct ConfigValue {
  enum class Kind { Text, Bool, Number, Other };
  Kind kind = Kind::Text;
  std::string text;  // the scalar as written (empty for Other)
  bool boolean = false;
  double number = 0;
};

// The keys of a configuration file, lower-cased.
using ConfigValues = std::map<std::string, ConfigValue, std::less<>>;

enum class ConfigFormat { YAML, Dotenv };

// Reads and parses a configuration file. Fails with the operating system's
// text ("open x.yaml: no such file or directory") or with
// "While parsing config: " and the parser's text. `info`, when given,
// receives the owner and mode of the file that was read.
Result<ConfigValues> ReadConfigFile(const std::string& path, ConfigFormat format, struct stat* info = nullptr);
// Parses configuration text.
Result<ConfigValues> ParseConfig(std::string_view text, ConfigFormat format);

// The first existing file among, for each folder in turn, `name` followed by
// "." and each known extension, then the bare `name`, leaving out the paths
// in `skip`; empty when none.
std::string FindConfigFile(const std::vector<std::string>& folders, std::string_view name,
                           const std::vector<std::string>& skip = {});

// Why a configuration file with this owner and mode is not to be trusted
// (another user than `user` or root owns it, or its group or others may
// write it): anyone who could change it could send the password elsewhere.
// Empty when it may be trusted.
std::string UntrustedBecause(const struct stat& info, uid_t user);

// Prints "Warning: " and the text on standard error (the log may not be
// open yet).
void Warn(std::string_view text);
// Warns when others than the owner and the group may read `path` (its
// `info` as read), which holds `what` ("a password", "the backup key"):
// the warning names the file and how to close it (chmod 600).
void WarnIfOthersRead(const std::string& path, const struct stat& info, std::string_view what);

// A boolean from a text: "1", "t", "T", "TRUE", "true" and "True" are true.
bool TextIsTrue(std::string_view text);
// A boolean from a file value: a YAML boolean is itself, a number is true
// when not zero, a text follows TextIsTrue.
bool ValueIsTrue(const ConfigValue& value);

// The user's home folder (HOME; on Windows USERPROFILE, then HOMEDRIVE and
// HOMEPATH); empty when none is known.
std::string HomeDirectory();

}  // namespace tarn::cmd
