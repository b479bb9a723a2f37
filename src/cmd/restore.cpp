#include "cmd/restore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include "clientlib/client.h"
#include "cmd/backup.h"
#include "cmd/commands.h"
#include "cmd/config.h"
#include "cmd/connection.h"
#include "cmd/document_io.h"
#include "cmd/redact.h"
#include "cmd/root.h"
#include "cmd/settings.h"
#include "cmd/utils.h"
#include "core/fs/files.h"
#include "core/http/status_errors.h"

namespace tarn::cmd {

bool IsStandardInput(std::string_view input) {
  if (input.empty() || input == "-") return true;
  if (input.size() != defaultInput.size()) return false;
  for (size_t i = 0; i < input.size(); ++i) {
    char c = input[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != defaultInput[i]) return false;
  }
  return true;
}

const tarn::Error LegacyRestoreUnsupported(
    405, "error.restore.legacy",
    "%s looks like a Braelgate 2.x server: tarn-cli can read it (backup, diff) but cannot restore into it");

[[nodiscard]] Err WriteStandardOutput(std::string_view text) {
  if (const int e = fs::WriteAll(STDOUT_FILENO, text)) return FromErrno(e, "write", "/dev/stdout");
  return nullptr;
}

std::string LoadDocumentText() {
  std::string path;
  if (IsStandardInput(RestoreInput)) {
    RestoreInput = "standard input";
  } else {
    Verbose("Reading Backup configuration from %s", RestoreInput);
    path = RestoreInput;
  }
  // Encrypted and compressed documents are opened here, before anything
  // is sent: a wrong key or a changed byte ends the run now.
  auto [doc, err] = ReadDocument(path, CommandReadOptions());
  if (err) Die(1, "Failed to read Quillon Configuration from %s, error: %s", RestoreInput, err);
  return std::move(doc.text);
}

Config LoadDocument() {
  const std::string data = LoadDocumentText();
  Config config;
  if (Err e = config.UnmarshalJSON(data)) Die(1, "Failed to Unmarshal Quillon Configuration, error: %s", e);
  return config;
}

PartSet SelectedPartsOrDie() {
  auto [parts, err] = ParseParts(CmdOptions.Parts, CmdOptions.Skip);
  if (err) Die(1, "Invalid part selection: %s", err);
  return parts;
}

Result<tarnclient::Client> ConnectForRestore(const Options& options) {
  // Without --timeout the client's own default applies to the pushes.
  auto [client, err] = LoginToService(options);
  // An API without the login path is a Braelgate 2.x server, which has no
  // write side.
  if (err && Is(err, http::errors::NotFound)) return LegacyRestoreUnsupported.With(options.APIHost);
  if (err) return err;
  return client;
}

namespace {

// The mode a restore runs in: --sync; else --overwrite when given, in
// either sense; else the document's "overwrite".
Mode restoreMode(const Config& document) {
  if (CmdOptions.Sync) return Mode::Sync;
  if (OptionGiven("overwrite")) return CmdOptions.Overwrite ? Mode::Overwrite : Mode::Additive;
  return document.Overwrite ? Mode::Overwrite : Mode::Additive;
}

std::string padded(std::string_view s, size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// Prints the plan on standard output and gives the number of requests.
size_t printPlan(const std::vector<PartPlan>& plans) {
  std::string out;
  size_t requests = 0, posts = 0, deletes = 0;
  for (const auto& plan : plans) {
    for (const auto& phase : plan.phases) {
      for (const auto& step : phase.steps) {
        for (const auto& r : step.requests) {
          out += padded(r.method, 6) + " /api/v1/" + r.path + "  " + text::Sprintf("%q", step.name);
          if (!step.id.empty()) out += " " + step.id;
          out += '\n';
          ++requests;
          (r.method == "DELETE" ? deletes : posts) += 1;
        }
      }
    }
  }
  if (requests == 0) {
    out += "Plan: no request\n";
  } else {
    out += text::Sprintf("Plan: %d requests (%d POST, %d DELETE)\n", requests, posts, deletes);
  }
  if (Err werr = WriteStandardOutput(out)) Die(1, "Failed to write the plan, error: %s", werr);
  return requests;
}

// Whether a plan deletes anything.
bool deletes(const std::vector<PartPlan>& plans) {
  for (const auto& plan : plans) {
    for (const auto& phase : plan.phases) {
      for (const auto& step : phase.steps) {
        for (const auto& r : step.requests) {
          if (r.method == "DELETE") return true;
        }
      }
    }
  }
  return false;
}

// The default snapshot file: a new file named after the host and the time
// in $XDG_STATE_HOME/tarn-cli/snapshots (else ~/.local/state/...).
Result<std::string> defaultSnapshotPath(const std::string& host) {
  std::string base;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg != '\0') {
    base = xdg;
  } else {
    const std::string home = HomeDirectory();
    if (home.empty()) return NewPlain("neither XDG_STATE_HOME nor the home folder is known");
    base = home + "/.local/state";
  }
  std::string dir = base + "/tarn-cli/snapshots";
  // Create each missing folder, owner only: snapshots hold credentials.
  for (size_t slash = 1; slash != std::string::npos;) {
    slash = dir.find('/', slash + 1);
    const std::string prefix = dir.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return FromErrno(errno, "mkdir", prefix);
  }
  std::string name;
  for (char c : host) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    name += plain ? c : '_';
  }
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::string path = dir + "/" + name + "-" + stamp + ".json";
  // Two runs in the same second keep both snapshots.
  for (int n = 2; ::access(path.c_str(), F_OK) == 0; ++n) {
    path = dir + "/" + name + "-" + stamp + "-" + std::to_string(n) + ".json";
  }
  return path;
}

// Writes the service's current configuration as a backup document before
// a restore that deletes; ends the run, with nothing changed, on failure.
void takeSnapshot(const tarnclient::Client& client) {
  // Interrupted already: the executor will start nothing, so nothing is
  // deleted and no snapshot is needed.
  if (Interrupted() != 0) return;
  auto [current, err] = ReadParts(client, PartSet::All());
  if (err) {
    Die(1, "Failed to read the current configuration of %s for the snapshot, nothing was changed. Error: %s",
        CmdOptions.APIHost, err);
  }
  current.BackupDate = Time::Now();
  auto [text, merr] = current.MarshalJSON();
  if (merr) Die(1, "Failed to write the snapshot, nothing was changed. Error: %s", merr);
  std::string path = CmdOptions.Snapshot;
  if (path.empty()) {
    auto [chosen, perr] = defaultSnapshotPath(CmdOptions.APIHost);
    if (perr) Die(1, "Failed to write the snapshot, nothing was changed. Error: %s", perr);
    path = std::move(chosen);
  }
  if (Err werr = WriteBackupFile(path, text)) {
    Die(1, "Failed to write the snapshot to %s, nothing was changed. Error: %s", path, werr);
  }
  Notice("Snapshot of the current configuration written to %s", path);
}

void onSignal(int sig) {
  if (Interrupted() != 0) {
    // A second signal ends the run at once.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  RequestInterrupt(sig);
}

void catchInterruptions() {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a request in flight finishes, nothing new starts.
  sa.sa_flags = 0;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

void restoreCmdJob(const Command&, const std::vector<std::string>&) {
  Log.Child("command", "restore").Infof("Restoring Quillon configuration from %s", RestoreInput);
  const PartSet parts = SelectedPartsOrDie();
  if (CmdOptions.Sync && OptionGiven("overwrite")) Die(1, "--sync and --overwrite cannot be used together");
  if (CmdOptions.Prune && !CmdOptions.Sync) Die(1, "--prune needs --sync");
  if (CmdOptions.ExitCode && !CmdOptions.DryRun) Die(1, "--exit-code needs --dry-run");

  Config config = LoadDocument();
  // Placeholders pushed as passwords and keys would break every secret of
  // the service.
  if (IsRedacted(config)) {
    Die(1, "Refusing to restore %s: it is a redacted backup (its secrets are placeholders); restore a complete one",
        RestoreInput);
  }
  KeepParts(config, parts);
  const Mode mode = restoreMode(config);

  auto [client, err] = ConnectForRestore(CmdOptions);
  if (err) Die(1, "Failed to restore Quillon Configuration to %s, \n%s", CmdOptions.APIHost, err);
  catchInterruptions();

  // A sync plans from the whole of the service's selected parts, read first.
  std::optional<Config> service;
  if (mode == Mode::Sync) {
    PartSet held = PartSet::All();
    for (Part p : kAllParts) {
      if (!parts.Has(p) || !HoldsPart(config, p)) held.Remove(p);
    }
    auto [read, rerr] = ReadParts(client, held);
    if (rerr) Die(1, "Failed to restore Quillon Configuration to %s, \n%s", CmdOptions.APIHost, rerr);
    service = std::move(read);
  }
  const Planner planner = MakePlanner(client, config, mode, service ? &*service : nullptr, CmdOptions.Prune);

  if (CmdOptions.DryRun || mode == Mode::Sync) {
    std::vector<PartPlan> plans;
    for (Part p : kAllParts) {
      if (!parts.Has(p) || !HoldsPart(config, p)) continue;
      auto [plan, perr] = planner(p);
      if (perr) Die(1, "Failed to plan the restore to %s, error: %s", CmdOptions.APIHost, perr);
      plans.push_back(std::move(plan));
    }
    if (CmdOptions.DryRun) {
      const size_t requests = printPlan(plans);
      Exit(CmdOptions.ExitCode && requests > 0 ? 2 : 0);
    }
    if (deletes(plans) && !CmdOptions.NoSnapshot) takeSnapshot(client);
  } else if (mode == Mode::Overwrite && !CmdOptions.NoSnapshot) {
    // An overwrite deletes whatever the service holds in the parts it pushes.
    auto holdsEntries = [](const auto& list) {
      return std::any_of(list.begin(), list.end(), [](const auto& p) { return p != nullptr; });
    };
    const bool deleting = (parts.Has(Part::Destinations) && HoldsPart(config, Part::Destinations)) ||
                          (parts.Has(Part::Storages) && holdsEntries(config.Storages)) ||
                          (parts.Has(Part::Tenants) && holdsEntries(config.Tenants));
    if (deleting) takeSnapshot(client);
  }

  RunCounts counts;
  Err failure = Execute(client, config, parts, planner, counts, static_cast<int>(CmdOptions.Jobs));
  const int sig = Interrupted();
  const std::string summary = text::Sprintf("Restore summary: %d done, %d failed, %d not attempted", counts.done,
                                            counts.failed, counts.notAttempted);
  if (sig != 0) {
    Fatal("Restore interrupted by %s: no new request was started", sig == SIGINT ? "SIGINT" : "SIGTERM");
    if (failure) Error("Failed to restore Quillon Configuration to %s, \n%s", CmdOptions.APIHost, failure);
    Notice("%s", summary);
    Exit(128 + sig);
  }
  if (failure) {
    Fatal("Failed to restore Quillon Configuration to %s, \n%s", CmdOptions.APIHost, failure);
    Notice("%s", summary);
    Exit(1);
  }
  Verbose("%s", summary);
}

}  // namespace tarn::cmd
