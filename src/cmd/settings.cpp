// initConfig and the configuration reader behind it.
#include "cmd/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <span>

#include "cmd/cli.h"
#include "cmd/root.h"
#include "cmd/utils.h"
#include "core/fs/fd.h"
#include "core/fs/files.h"
#include "core/log/logger.h"
#include "core/text/ascii.h"
#include "core/text/format.h"

namespace tarn::cmd {

namespace {

constexpr std::string_view kExtensions[] = {"json", "toml", "yaml",   "yml",    "properties", "props",
                                            "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};

std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Joins a folder and a name; "." gives the bare name, as paths read from
// the current folder are usually written.
std::string join(std::string_view dir, std::string_view name) {
  if (dir.empty() || dir == ".") return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool parseNumber(std::string_view text, double& out) {
  if (text.empty()) return false;
  if (text.front() == '+') text.remove_prefix(1);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

[[nodiscard]] Err parseError(std::string_view text) {
  return NewPlain("While parsing config: " + std::string(text));
}

Result<ConfigValues> parseYAML(std::string_view text) {
  ConfigValues values;
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    if (!root || root.IsNull()) return values;
    if (!root.IsMap()) {
      return parseError(text::Sprintf("line %d: the document is not a map of keys and values", root.Mark().line + 1));
    }
    for (const auto& entry : root) {
      if (!entry.first.IsScalar()) continue;
      ConfigValue value;
      const YAML::Node& node = entry.second;
      if (node.IsScalar()) {
        value.text = node.Scalar();
        // Plain (unquoted) scalars may be YAML booleans or numbers.
        if (node.Tag() == "?") {
          bool b = false;
          if (YAML::convert<bool>::decode(node, b)) {
            value.kind = ConfigValue::Kind::Bool;
            value.boolean = b;
          } else if (parseNumber(value.text, value.number)) {
            value.kind = ConfigValue::Kind::Number;
          }
        }
      } else if (!node.IsNull()) {
        value.kind = ConfigValue::Kind::Other;
      }
      values.insert_or_assign(lowerCase(entry.first.Scalar()), std::move(value));
    }
  } catch (const YAML::Exception& e) {
    return parseError(e.what());
  }
  return values;
}

bool isKeyChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
}

// KEY=VALUE lines; blank lines and "#" comments are skipped; "export " may
// precede the key; values may be quoted ('...' as written, "..." with
// \n, \t, \" and \\ escapes) or bare (a " #" starts a comment).
Result<ConfigValues> parseDotenv(std::string_view text) {
  ConfigValues values;
  int lineNo = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++lineNo;
    std::string_view line = ascii::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = ascii::TrimSpace(line.substr(7));
    auto bad = [&](std::string_view why) {
      return parseError(text::Sprintf("line %d: %s: %q", lineNo, why, ascii::TrimSpace(raw)));
    };
    size_t k = 0;
    while (k < line.size() && isKeyChar(line[k])) ++k;
    const std::string_view key = line.substr(0, k);
    std::string_view rest = ascii::TrimSpace(line.substr(k));
    if (key.empty() || rest.empty() || rest.front() != '=') return bad("expected KEY=VALUE");
    rest = ascii::TrimSpace(rest.substr(1));
    std::string value;
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
      const char quote = rest.front();
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        const char c = rest[i];
        if (c == quote) {
          closed = true;
          break;
        }
        if (quote == '"' && c == '\\' && i + 1 < rest.size()) {
          const char e = rest[++i];
          value += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
          continue;
        }
        value += c;
      }
      if (!closed) return bad("unterminated quoted value");
      const std::string_view after = ascii::TrimSpace(rest.substr(i + 1));
      if (!after.empty() && after.front() != '#') return bad("unexpected text after the quoted value");
    } else {
      const size_t comment = rest.find(" #");
      value = std::string(ascii::TrimSpace(rest.substr(0, comment)));
    }
    ConfigValue v;
    v.text = std::move(value);
    values.insert_or_assign(lowerCase(key), std::move(v));
  }
  return values;
}

// --- initConfig ------------------------------------------------------------

const char* envValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

const ConfigValue* fileValue(const ConfigValues& values, std::span<const std::string_view> keys) {
  for (std::string_view key : keys) {
    const auto it = values.find(key);
    if (it != values.end()) return &it->second;
  }
  return nullptr;
}

const ConfigValue* fileValue(const ConfigValues& values, std::string_view key) {
  return fileValue(values, std::span<const std::string_view>(&key, 1));
}

bool resolveBool(const Options& options, const ConfigValues& values, std::string_view option, const char* env,
                 bool fromCommandLine) {
  if (options.Given(option)) return fromCommandLine;
  if (const char* v = envValue(env)) return TextIsTrue(v);
  if (const ConfigValue* v = fileValue(values, lowerCase(env))) return ValueIsTrue(*v);
  return false;
}

// A setting a configuration file may hold: its key in a YAML file and its
// name in the environment and in a .env file (empty: none).
struct KnownKey {
  std::string_view key;
  std::string_view env;
};

std::vector<KnownKey> knownKeys() {
  std::vector<KnownKey> keys = {{"debug", "DEBUG"}, {"verbose", "VERBOSE"}, {"log_destination", "LOG_DESTINATION"}};
  cli::ForEachFlag([&](const cli::Flag& f) {
    for (size_t i = 0; i < f.keys.size(); ++i) keys.push_back({f.keys[i], i == 0 ? f.env : std::string_view()});
  });
  return keys;
}

// A YAML file: keys that are no setting are reported, with the closest
// setting when one is close, and otherwise ignored.
void checkYAMLKeys(const ConfigValues& values, const std::string& file) {
  std::vector<std::string_view> names;
  for (const KnownKey& k : knownKeys()) names.push_back(k.key);
  for (const auto& [key, value] : values) {
    if (std::find(names.begin(), names.end(), key) != names.end()) continue;
    const auto close = cli::Similar(key, names);
    Warn(close.empty() ? text::Sprintf("unknown key %q in %s is ignored", key, file)
                       : text::Sprintf("unknown key %q in %s is ignored; did you mean %q?", key, file, close.front()));
  }
}

// A .env file often belongs to another program in the same folder: only
// the names this tool reads from the environment count, under their file
// keys; a name close to one of them is reported. Gives the names read and
// the names ignored.
ConfigValues dotenvSettings(const ConfigValues& values, const std::string& file, std::vector<std::string>& read,
                            std::vector<std::string>& ignored) {
  const std::vector<KnownKey> keys = knownKeys();
  std::vector<std::string> lowered;
  for (const KnownKey& k : keys) lowered.push_back(k.env.empty() ? std::string() : lowerCase(k.env));
  std::vector<std::string_view> names;
  for (const std::string& l : lowered) {
    if (!l.empty()) names.push_back(l);
  }
  ConfigValues out;
  for (const auto& [key, value] : values) {
    const auto it = std::find(lowered.begin(), lowered.end(), key);
    if (it != lowered.end()) {
      const KnownKey& k = keys[static_cast<size_t>(it - lowered.begin())];
      read.emplace_back(k.env);
      out.insert_or_assign(std::string(k.key), value);
      continue;
    }
    std::string upper(key);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ignored.push_back(upper);
    const auto close = cli::Similar(key, names);
    if (!close.empty()) {
      std::string closeUpper(close.front());
      for (char& c : closeUpper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      Warn(text::Sprintf("%s in %s is not a setting of tarn-cli and is ignored; did you mean %s?", upper, file,
                         closeUpper));
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out.empty() ? "none" : out;
}

// The options that the command line did not give but that have a setting
// come from their environment variable, then from the file; their defaults
// stay otherwise. Fails on a value that does not read.
[[nodiscard]] Err applyFlagSettings(Options& options, const cli::Node& command, const ConfigValues& values,
                                    const std::string& file, std::vector<std::string>& fromEnv) {
  options.Origins.clear();
  for (const cli::Flag* f : command.AllFlags()) {
    if ((f->env.empty() && f->keys.empty()) || options.Given(f->name)) continue;
    std::string value;
    std::string where;
    if (const char* v = f->env.empty() ? nullptr : envValue(std::string(f->env).c_str())) {
      value = v;
      where = f->env;
      fromEnv.emplace_back(f->env);
      if (f->kind == cli::Kind::Bool) value = TextIsTrue(value) ? "true" : "false";
    } else if (const ConfigValue* fv = fileValue(values, f->keys)) {
      if (fv->kind == ConfigValue::Kind::Other) {
        return NewPlain(text::Sprintf("invalid %s in %s: not a single value", f->name, file));
      }
      value = f->kind == cli::Kind::Bool ? (ValueIsTrue(*fv) ? "true" : "false") : fv->text;
      where = file;
    } else {
      continue;
    }
    const std::string_view text = f->kind == cli::Kind::String ? std::string_view(value) : ascii::TrimSpace(value);
    if (std::string why = cli::Store(*f, text, options); !why.empty()) {
      return NewPlain(text::Sprintf("invalid %s %q in %s: %s", f->name, value, where, why));
    }
    options.Origins.insert_or_assign(std::string(f->name), where);
    // A time-out from a file applies to every request, as the option does.
    if (f->name == "timeout") options.TimeoutGiven = true;
  }
  return nullptr;
}

}  // namespace

Result<ConfigValues> ParseConfig(std::string_view text, ConfigFormat format) {
  return format == ConfigFormat::YAML ? parseYAML(text) : parseDotenv(text);
}

Result<ConfigValues> ReadConfigFile(const std::string& path, ConfigFormat format, struct stat* info) {
  const fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return FromErrno(errno, "open", path);
  // The file read, not whatever the name points at a moment later.
  if (info != nullptr && ::fstat(fd.get(), info) != 0) return FromErrno(errno, "stat", path);
  std::string text;
  if (const int e = fs::ReadAll(fd.get(), text)) return FromErrno(e, "read", path);
  return ParseConfig(text, format);
}

std::string FindConfigFile(const std::vector<std::string>& folders, std::string_view name,
                           const std::vector<std::string>& skip) {
  auto wanted = [&](const std::string& path) {
    return isFile(path) && std::find(skip.begin(), skip.end(), path) == skip.end();
  };
  for (const std::string& dir : folders) {
    for (std::string_view ext : kExtensions) {
      std::string candidate = join(dir, std::string(name) + "." + std::string(ext));
      if (wanted(candidate)) return candidate;
    }
    std::string bare = join(dir, name);
    if (wanted(bare)) return bare;
  }
  return {};
}

std::string UntrustedBecause(const struct stat& info, uid_t user) {
  if (info.st_uid != user && info.st_uid != 0) {
    return text::Sprintf("it belongs to user %d, neither you nor root", static_cast<int>(info.st_uid));
  }
  if ((info.st_mode & S_IWOTH) != 0) return "anyone may write it";
  if ((info.st_mode & S_IWGRP) != 0) return "its group may write it";
  return {};
}

void Warn(std::string_view text) {
  const std::string line = "Warning: " + std::string(text) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

void WarnIfOthersRead(const std::string& path, const struct stat& info, std::string_view what) {
  if ((info.st_mode & S_IROTH) == 0) return;
  Warn(text::Sprintf("%s holds %s that anyone on this system can read (chmod 600 %s)", path, what, path));
}

bool TextIsTrue(std::string_view text) {
  return text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True";
}

bool ValueIsTrue(const ConfigValue& value) {
  switch (value.kind) {
    case ConfigValue::Kind::Bool:
      return value.boolean;
    case ConfigValue::Kind::Number:
      return value.number != 0;
    case ConfigValue::Kind::Text:
      return TextIsTrue(value.text);
    case ConfigValue::Kind::Other:
      break;
  }
  return false;
}

std::string HomeDirectory() {
  if (const char* home = envValue("HOME")) return home;
#ifdef _WIN32
  if (const char* profile = envValue("USERPROFILE")) return profile;
  const char* drive = envValue("HOMEDRIVE");
  const char* path = envValue("HOMEPATH");
  if (drive != nullptr && path != nullptr) return std::string(drive) + path;
#endif
  return {};
}

Err initConfig(Options& options, const cli::Node& command) {
  const std::string home = HomeDirectory();
  if (home.empty()) return NewPlain("HOMEDRIVE, HOMEPATH, or USERPROFILE are blank");

  // The configuration file: the explicit one, else "config" in the
  // configuration folder, else ".rimu-cli" (YAML) and then ".env" (dotenv)
  // in that folder, the home folder and the current folder.
  std::string configFile;
  ConfigValues values;
  std::string fileReport;            // what -v says about the file
  std::vector<std::string> ignored;  // files found but not trusted
  // Reads the file; false when it is not trusted. A file named on the
  // command line must be trusted: the run would go elsewhere without it.
  // A file that cannot be read or parsed ends the search with `failure`.
  Err failure;
  auto read = [&](const std::string& path, ConfigFormat format, bool named) {
    struct stat info {};
    auto [v, err] = ReadConfigFile(path, format, &info);
    if (err) {
      failure = NewPlain(err->Text());
      return true;
    }
    if (const std::string why = UntrustedBecause(info, ::geteuid()); !why.empty()) {
      if (named) {
        failure = NewPlain(text::Sprintf("%s is not used: %s", path, why));
        return true;
      }
      Warn(text::Sprintf("%s is ignored: %s", path, why));
      ignored.push_back(path);
      return false;
    }
    configFile = path;
    if (format == ConfigFormat::YAML) {
      checkYAMLKeys(v, path);
      values = std::move(v);
      fileReport = path;
    } else {
      std::vector<std::string> names, otherNames;
      values = dotenvSettings(v, path, names, otherNames);
      fileReport =
          text::Sprintf("%s (settings read: %s; other names ignored: %s)", path, joined(names), joined(otherNames));
    }
    if (fileValue(values, "password") != nullptr) WarnIfOthersRead(path, info, "a password");
    return true;
  };
  if (!options.ConfigFile.empty()) {
    read(options.ConfigFile, ConfigFormat::YAML, true);
  } else {
    // A file that is not trusted is passed over, as if it were not there.
    auto search = [&](const std::vector<std::string>& folders, std::string_view name, ConfigFormat format) {
      for (std::string f = FindConfigFile(folders, name, ignored); !f.empty();
           f = FindConfigFile(folders, name, ignored)) {
        if (read(f, format, false)) return true;
      }
      return false;
    };
    std::vector<std::string> folders;
    const char* xdg = envValue("XDG_CONFIG_HOME");
    folders.push_back(xdg != nullptr ? join(xdg, "tarn-cli") : join(join(home, ".config"), "tarn-cli"));
    if (!search(folders, "config", ConfigFormat::YAML)) {
      folders.push_back(home);
      folders.push_back(".");
      if (!search(folders, ".rimu-cli", ConfigFormat::YAML)) search(folders, ".env", ConfigFormat::Dotenv);
    }
  }
  if (failure) return failure;
  if (!ignored.empty()) fileReport += (fileReport.empty() ? "none; ignored: " : "; ignored: ") + joined(ignored);

  std::vector<std::string> fromEnv;
  for (const auto& [option, env] : {std::pair{"debug", "DEBUG"}, {"verbose", "VERBOSE"}, {"log", "LOG_DESTINATION"}}) {
    if (!options.Given(option) && envValue(env) != nullptr) fromEnv.emplace_back(env);
  }
  const bool debug = resolveBool(options, values, "debug", "DEBUG", options.Debug);
  const bool verbose = resolveBool(options, values, "verbose", "VERBOSE", options.Verbose);
  std::string logDestination = options.LogDestination;
  if (!options.Given("log")) {
    if (const char* v = envValue("LOG_DESTINATION")) {
      logDestination = v;
    } else if (const ConfigValue* f = fileValue(values, "log_destination")) {
      logDestination = f->text;
    }
  }
  options.TimeoutGiven = options.Given("timeout");
  if (Err err = applyFlagSettings(options, command, values, configFile, fromEnv)) return err;
  // Echoed with -v only: the log is not open yet.
  Verbose("Configuration file: %s", fileReport.empty() ? std::string("none") : fileReport);
  Verbose("Settings from the environment: %s", joined(fromEnv));

  // Loggers made later (the service clients' among them) read these.
  log::Configure(log::RunSettings{debug, logDestination});

  if (!logDestination.empty()) {
    Log = log::Logger::Create("tarn-cli");
  } else if (debug) {
    Log = log::Logger::Create("tarn-cli", std::vector<std::string>{"tarn-cli.log"});
  } else {
    Log = log::Logger::Discard("tarn-cli");
  }

  Log.Infof("%s", std::string(80, '-'));
  Log.Infof("Starting %s version %s", "tarn-cli", Version());
  Log.Infof("Configuration file: %s", configFile);
  Log.Infof("Log Destination: %s", Log.String());
  Log.Infof("Verbose: %t", verbose);
  return nullptr;
}

}  // namespace tarn::cmd
