#include "cmd/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "clientlib/client.h"
#include "cmd/braelclient/client.h"
#include "cmd/commands.h"
#include "cmd/document_io.h"
#include "cmd/plan.h"
#include "cmd/restore.h"
#include "cmd/utils.h"
#include "core/http/status_errors.h"

namespace tarn::cmd {

namespace {

// The messages of each part, shared by the service and the legacy reader.
constexpr const char* kRetrievingProxy = "Retrieving the Proxy";
constexpr const char* kRetrievingDestinations = "Retrieving the Notifier Destinations";
constexpr const char* kRetrievingStorages = "Retrieving the Storages";
constexpr const char* kRetrievingTenants = "Retrieving the Tenants";
constexpr const char* kRetrievingCommander = "Retrieving the Default Commander";
constexpr const char* kProxyFailed = "Failed to retrieve proxy from Quillon, error: %s";
constexpr const char* kDestinationsFailed = "Failed to retrieve Notifier Destinations from Quillon, error: %s";
constexpr const char* kStoragesFailed = "Failed to retrieve Storages from Quillon, error: %s";
constexpr const char* kTenantsFailed = "Failed to retrieve Tenants from Quillon, error: %s";
constexpr const char* kCommanderFailed = "Failed to retrieve Default Commander from Quillon, error: %s";

// A port that does not fit the client's integer would silently become
// another port; -1 makes the address invalid instead, as any negative port
// is.
int clientPort(int64_t port) {
  if (port < 0 || port > INT_MAX) return -1;
  return static_cast<int>(port);
}

// The document holds shared records; the service client gives plain ones,
// the legacy client shared ones already.
template <typename T>
std::vector<std::shared_ptr<T>> shared(std::vector<T>&& values) {
  std::vector<std::shared_ptr<T>> out;
  out.reserve(values.size());
  for (auto& v : values) out.push_back(std::make_shared<T>(std::move(v)));
  return out;
}
template <typename T>
std::vector<std::shared_ptr<T>> shared(std::vector<std::shared_ptr<T>>&& values) {
  return std::move(values);
}

// A run that could read no part at all is a failure, not an empty backup:
// writing it would replace a good backup with nothing and report success.
const tarn::Error NothingRetrieved(500, "error.backup.empty", "No part of the configuration could be retrieved");

// Reads one part: announces it, and on failure reports it and stores an
// empty value. Gives whether it failed. A part left out by --parts/--skip
// is not read (nor counted as failed).
template <typename Get, typename Store>
bool readPart(bool selected, const char* retrieving, const char* failed, Get get, Store store) {
  if (!selected) return false;
  Verbose(retrieving);
  auto [value, err] = get();
  if (err) {
    store(decltype(value){});
    Error(failed, err);
    return true;
  }
  store(std::move(value));
  return false;
}

// The parts chosen by --parts and --skip (checked before the run starts).
PartSet selectedParts(const Options& options) {
  auto [parts, err] = ParseParts(options.Parts, options.Skip);
  return err ? PartSet::All() : parts;
}

// Whether every common part that was read failed: nothing to write.
bool allFailed(const Options& options, int failed) {
  const PartSet parts = selectedParts(options);
  int selected = 0;
  for (Part p : {Part::Proxy, Part::Destinations, Part::Storages, Part::Tenants}) selected += parts.Has(p);
  return selected > 0 && failed == selected;
}

// Reads the four parts that both kinds of server have, reporting each
// failure and leaving that part empty. Gives how many parts failed.
template <typename Client>
int readCommonParts(const Client& client, Config& config, PartSet parts) {
  int failed = 0;
  failed += readPart(
      parts.Has(Part::Proxy), kRetrievingProxy, kProxyFailed, [&] { return client.GetProxy(); },
      [&](std::string proxy) { config.Proxy = std::move(proxy); });
  failed += readPart(
      parts.Has(Part::Destinations), kRetrievingDestinations, kDestinationsFailed,
      [&] { return client.GetNotifierDestinations(); }, [&](auto list) { config.Destinations = std::move(list); });
  failed += readPart(
      parts.Has(Part::Storages), kRetrievingStorages, kStoragesFailed, [&] { return client.GetStorages(); },
      [&](auto list) { config.Storages = shared(std::move(list)); });
  failed += readPart(
      parts.Has(Part::Tenants), kRetrievingTenants, kTenantsFailed, [&] { return client.GetTenants(); },
      [&](auto list) { config.Tenants = shared(std::move(list)); });
  return failed;
}

// Writes the whole text; gives 0 or the errno of the failure.
int writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

tarnclient::Options ServiceClientOptions(const Options& options) {
  tarnclient::Options co;
  co.Address = options.APIHost;
  co.Port = clientPort(options.APIPort);
  co.UseSSL = options.UseSSL;
  co.Timeout = options.Timeout;
  co.Logger = Log;
  return co;
}

braelclient::Options LegacyClientOptions(const Options& options) {
  braelclient::Options bo;
  bo.Address = options.APIHost;
  bo.Port = options.APIPort;
  bo.UseSSL = options.UseSSL;
  bo.User = options.Username;
  bo.Password = options.Password;
  bo.Logger = Log;
  // No time-out on purpose: the legacy client's own default applies.
  return bo;
}

Result<Config> ReadConfigFrom(const Options& options) {
  Verbose("Authenticating to %s as %s", options.APIHost, options.Username);
  tarnclient::Options co = ServiceClientOptions(options);
  auto [client, err] = tarnclient::New(co);
  if (err) return err;
  if (Err login = client.Login(options.Username, options.Password)) {
    // An API that does not know the login path is an older Braelgate 2.x
    // server.
    if (Is(login, http::errors::NotFound)) {
      Log.Infof("We might be trying to connect to Braelgate 2.x");
      Verbose("The login at %s answered 404 Not Found: reading it as a Braelgate 2.x server through the legacy API",
              options.APIHost);
      return ReadConfigFromBRAEL(options);
    }
    return login;
  }

  Config config;
  const int failed = readCommonParts(client, config, selectedParts(options));
  if (selectedParts(options).Has(Part::Commander)) {
    Verbose(kRetrievingCommander);
    auto [commander, cerr] = client.GetDefaultCommander();
    config.Commander = cerr ? std::nullopt : std::move(commander);
    if (cerr) {
      // A service without a default commander answers "not found".
      if (Is(cerr, errors::NotFound)) {
        Log.Infof("No default commander found");
      } else {
        Error(kCommanderFailed, cerr);
      }
    }
  }
  if (allFailed(options, failed) && !config.Commander) return NothingRetrieved.New();
  config.BackupDate = Time::Now();
  return config;
}

Result<Config> ReadConfigFromBRAEL(const Options& options) {
  auto [client, err] = braelclient::New(LegacyClientOptions(options));
  if (err) return err;

  Config config;
  if (allFailed(options, readCommonParts(client, config, selectedParts(options)))) return NothingRetrieved.New();
  config.BackupDate = Time::Now();
  return config;
}

bool IsStandardOutput(std::string_view output) {
  if (output.empty() || output == "-") return true;
  if (output.size() != defaultOutput.size()) return false;
  for (size_t i = 0; i < output.size(); ++i) {
    char c = output[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != defaultOutput[i]) return false;
  }
  return true;
}

Err WriteBackupFile(const std::string& path, std::string_view text) {
  std::string target = path;
  struct stat st {};
  // Write through a symbolic link to the file it names, as opening it would,
  // rather than replacing the link.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return FromErrno(EISDIR, "open", path);
    // A pipe or a device: there is no file to replace, so write directly.
    int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return FromErrno(errno, "open", path);
    if (int errnum = writeAll(fd, text)) {
      ::close(fd);
      return FromErrno(errnum, "write", path);
    }
    if (::close(fd) != 0) return FromErrno(errno, "close", path);
    return nullptr;
  }

  // A regular or new file: write a temporary file beside it and rename it
  // over the target once complete, so the old contents stay until then.
  std::string dir = ".";
  std::string base = target;
  if (auto slash = target.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : target.substr(0, slash);
    base = target.substr(slash + 1);
  }
  std::string temp = (dir == "/" ? "" : dir) + "/." + base + ".tmp-XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return FromErrno(errno, "open", path);
  auto fail = [&](int errnum, std::string_view op) {
    ::close(fd);
    ::unlink(temp.c_str());
    return FromErrno(errnum, op, path);
  };
  // Backups hold credentials: owner only, whatever the umask.
  if (::fchmod(fd, 0600) != 0) return fail(errno, "chmod");
  if (int errnum = writeAll(fd, text)) return fail(errnum, "write");
  if (::fsync(fd) != 0) return fail(errno, "sync");
  if (::close(fd) != 0) {
    int errnum = errno;
    ::unlink(temp.c_str());
    return FromErrno(errnum, "close", path);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int errnum = errno;
    ::unlink(temp.c_str());
    return FromErrno(errnum, "rename", path);
  }
  return nullptr;
}

void backupCmdJob(const Command&, const std::vector<std::string>&) {
  // A key given without --encrypt would leave the backup in clear while the
  // user believes it protected.
  if (!CmdOptions.Encrypt && (!CmdOptions.KeyFile.empty() || !CmdOptions.PassphraseFile.empty())) {
    Die(1, "Failed to backup %s. Error: %s", CmdOptions.APIHost,
        NewPlain("--key-file and --passphrase-file need --encrypt"));
  }
  Log.Child("command", "backup").Infof("Backing up Quillon configuration to %s", BackupOutput);
  SelectedPartsOrDie();
  auto [config, err] = ReadConfigFrom(CmdOptions);
  if (err) Die(Is(err, NothingRetrieved) ? 1 : 2, "Failed to backup %s. Error: %s", CmdOptions.APIHost, err);
  auto [json, merr] = config.MarshalJSON();
  if (merr) Die(1, "Failed to Marshal Quillon Data, Error: %s", merr);

  const bool toStdout = IsStandardOutput(BackupOutput);
  WriteOptions stored;
  stored.gzip = CmdOptions.Gzip || (!toStdout && BackupOutput.ends_with(".gz"));
  stored.encrypt = CmdOptions.Encrypt;
  stored.key.keyFile = CmdOptions.KeyFile;
  stored.key.passphraseFile = CmdOptions.PassphraseFile;
  std::string text;
  if (stored.gzip || stored.encrypt) {
    auto [encoded, eerr] = EncodeDocument(json, stored);
    if (eerr) Die(1, "Failed to encode the backup, error: %s", eerr);
    text = std::move(encoded);
  } else {
    text = std::move(json);
  }

  if (toStdout) {
    // A full disk behind a redirection must not pass for a backup. The line
    // feed goes separately: appending it could copy the whole document. A
    // compressed or encrypted document is binary and gets none.
    int errnum = writeAll(STDOUT_FILENO, text);
    if (errnum == 0 && !stored.gzip && !stored.encrypt) errnum = writeAll(STDOUT_FILENO, "\n");
    if (errnum != 0) {
      Die(1, "Failed to save backup to %s, error: %s", "standard output", FromErrno(errnum, "write", "/dev/stdout"));
    }
    return;
  }
  Verbose("Saving Backup Data to %s", BackupOutput);
  if (Err werr = WriteBackupFile(BackupOutput, text)) {
    Die(1, "Failed to save backup to %s, error: %s", BackupOutput, werr);
  }
}

}  // namespace tarn::cmd
