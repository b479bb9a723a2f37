#include "cmd/restore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "clientlib/client.h"
#include "cmd/backup.h"
#include "cmd/commands.h"
#include "cmd/config.h"
#include "cmd/connection.h"
#include "cmd/document_io.h"
#include "cmd/document_stream.h"
#include "cmd/outcome.h"
#include "cmd/redact.h"
#include "cmd/root.h"
#include "cmd/s3_location.h"
#include "cmd/settings.h"
#include "cmd/snapshot.h"
#include "cmd/utils.h"
#include "core/fs/files.h"
#include "core/http/request.h"
#include "core/http/status_errors.h"

namespace tarn::cmd {

bool IsStandardInput(std::string_view input) {
  return NamesStandardStream(input, defaultInput);
}

const tarn::Error LegacyRestoreUnsupported(
    405, "error.restore.legacy",
    "%s looks like a Braelgate 2.x server: tarn-cli can read it (backup, diff) but cannot restore into it");

[[nodiscard]] Err WriteStandardOutput(std::string_view text) {
  if (const int e = fs::WriteAll(STDOUT_FILENO, text)) return FromErrno(e, "write", "/dev/stdout");
  return nullptr;
}

std::string InputName(const Options& options) {
  return IsStandardInput(options.Input) ? std::string("standard input") : options.Input;
}

OrExit<PartSet> SelectedParts(const Options& options) {
  auto [parts, err] = ParseParts(options.Parts, options.Skip);
  if (err) return Fail(1, "Invalid part selection: %s", err);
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
Mode restoreMode(const Options& options, const Config& document) {
  if (options.Sync) return Mode::Sync;
  if (options.Given("overwrite")) return options.Overwrite ? Mode::Overwrite : Mode::Additive;
  return document.Overwrite ? Mode::Overwrite : Mode::Additive;
}

std::string padded(std::string_view s, size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// Ends a run that fails before its first change. A failure that an
// interrupt caused (a read it stopped) ends the run as the interrupt does,
// with 128 + the signal; any other with code 1.
template <typename... A>
ExitCode failBeforeChanges(log::Format format, const A&... args) {
  if (const int sig = Interrupted(); sig != 0) {
    return Fail(128 + sig, "Restore interrupted by %s: nothing was changed", sig == SIGINT ? "SIGINT" : "SIGTERM");
  }
  return Fail(1, format, args...);
}

// The identifiers of the entries a service already holds, per part, as
// sorted hashes (8 bytes an entry, whatever the service's size): the
// additions of an additive restore that will be refused. Two identifiers
// that share a 64-bit hash would mark one addition too many in a plan.
using Existing = std::array<std::vector<uint64_t>, kAllParts.size()>;

uint64_t idHash(std::string_view id) {
  return std::hash<std::string_view>()(id);
}

// Prints the plan on standard output as it is made, marking the additions
// of entries that `existing` holds, and gives the number of requests. The
// steps of lists left in the document are made as they are read again.
OrExit<size_t> printPlan(const Options& options, const std::vector<PartPlan>& plans, const Existing* existing) {
  // Written in pieces of about this size: a plan of any length is never
  // held whole.
  constexpr size_t kPiece = 64 * 1024;
  std::string out;
  Err writeFailure;
  auto flush = [&out, &writeFailure](size_t atLeast) {
    if (writeFailure || out.size() < atLeast) return;
    writeFailure = WriteStandardOutput(out);
    out.clear();
  };
  size_t requests = 0, posts = 0, deletes = 0, conflicts = 0;
  const std::vector<uint64_t> none;
  for (const auto& plan : plans) {
    const auto& held = existing != nullptr ? (*existing)[static_cast<size_t>(plan.part)] : none;
    for (const auto& phase : plan.phases) {
      Err err = ForEachStep(phase, [&](const Step& step) -> Err {
        const bool conflict = step.kind == StepKind::Add && !step.id.empty() &&
                              std::binary_search(held.begin(), held.end(), idHash(step.id));
        conflicts += conflict;
        for (const auto& r : step.requests) {
          out += padded(r.method, 6) + " /api/v1/" + r.path + "  " + text::Sprintf("%q", step.name);
          if (!step.id.empty()) out += " " + step.id;
          if (conflict) out += "  (already exists: will conflict)";
          out += '\n';
          ++requests;
          (r.method == "DELETE" ? deletes : posts) += 1;
        }
        flush(kPiece);
        return writeFailure;
      });
      if (writeFailure) return Fail(1, "Failed to write the plan, error: %s", writeFailure);
      if (err) return FailReading(options, err);
    }
  }
  if (requests == 0) {
    out += "Plan: no request\n";
  } else {
    out += text::Sprintf("Plan: %d requests (%d POST, %d DELETE)", requests, posts, deletes);
    if (conflicts > 0) {
      out +=
          text::Sprintf("; %d will conflict with entries that already exist (restore --sync updates them)", conflicts);
    }
    out += '\n';
  }
  flush(0);
  if (writeFailure) return Fail(1, "Failed to write the plan, error: %s", writeFailure);
  return requests;
}

// What the service holds of the parts an additive restore adds to, read
// entry by entry.
OrExit<Existing> existingEntries(const Options& options, const tarnclient::Client& client, const Config& document,
                                 PartSet parts) {
  Existing out;
  for (Part p : kAllParts) {
    // The single slots are set, never refused.
    const PartKind& kind = KindOf(p);
    if (!parts.Has(p) || !kind.slotKey.empty() || !HoldsPart(document, p)) continue;
    std::vector<uint64_t>& ids = out[static_cast<size_t>(p)];
    const EntrySink sink{
        .restart = [&ids] { ids.clear(); },
        .entry = [&ids](const Entry& label, const SecretMembers&, const std::function<Err(json::Writer&)>&) -> Err {
          ids.push_back(idHash(label.id));
          return nullptr;
        },
    };
    if (Err err = kind.stream(client, sink)) {
      return failBeforeChanges("Failed to plan the restore to %s, error: %s", options.APIHost, err);
    }
    std::sort(ids.begin(), ids.end());
  }
  return out;
}

// Whether a plan deletes anything.
bool deletes(const std::vector<PartPlan>& plans) {
  for (const auto& plan : plans) {
    for (const auto& phase : plan.phases) {
      if (phase.source.replacements > 0 || (phase.source.deletes && phase.source.count > 0)) return true;
      for (const auto& step : phase.steps) {
        for (const auto& r : step.requests) {
          if (r.method == "DELETE") return true;
        }
      }
    }
  }
  return false;
}

// Writes the service's current configuration as a backup document before
// a restore that deletes; ends the run, with nothing changed, on failure.
// Gives the snapshot's path.
OrExit<std::string> takeSnapshot(const Options& options, const tarnclient::Client& client) {
  // Interrupted already: the executor will start nothing, so nothing is
  // deleted and no snapshot is needed.
  if (Interrupted() != 0) return std::string();
  // Read and written entry by entry, as a backup is: a snapshot of any
  // size costs a few buffers.
  StreamedLists streamed;
  auto [current, err] = ReadPartsStreamed(client, PartSet::All(), streamed);
  if (err) {
    return failBeforeChanges(
        "Failed to read the current configuration of %s for the snapshot, nothing was changed. Error: %s",
        options.APIHost, err);
  }
  current.BackupDate = Time::Now();
  // Every part is held, empty ones too: restoring the snapshot with
  // --overwrite empties what was empty.
  for (Part p : kAllParts) current.Parts.emplace_back(PartName(p));
  const DocumentProducer produce = [&](const ByteSink& out) { return WriteStreamedDocument(current, streamed, out); };
  std::string path = options.Snapshot;
  if (path.empty()) {
    auto [written, werr] = WriteDefaultSnapshot(options.APIHost, produce);
    if (werr) return failBeforeChanges("Failed to write the snapshot, nothing was changed. Error: %s", werr);
    path = std::move(written);
  } else if (Err werr = IsS3(path) ? WriteS3(options, path, produce) : WriteBackupFile(path, produce)) {
    return failBeforeChanges("Failed to write the snapshot to %s, nothing was changed. Error: %s", path, werr);
  }
  Notice("Snapshot of the current configuration written to %s", path);
  return path;
}

// What a second signal writes before it ends the run: set before the first
// request is sent and never changed while the handlers are armed.
std::string secondSignalText;
std::atomic<bool> secondSignalReady{false};

void onSignal(int sig) {
  if (Interrupted() != 0) {
    // A second signal ends the run at once, saying so and how to go on
    // (write and _exit are safe in a signal handler; the text is ready).
    if (secondSignalReady.load()) (void)fs::WriteAll(STDERR_FILENO, secondSignalText);
    ::_exit(128 + sig);
  }
  RequestInterrupt(sig);
  // Waits between attempts end now, and nothing more is sent.
  http::InterruptCalls();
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

namespace {

// "N more tenants already exist on the service", per part, after a run
// whose additions were refused; then how to update such entries.
void reportMoreConflicts(const RunCounts& counts) {
  bool any = false;
  for (Part p : kAllParts) {
    const size_t n = counts.moreConflicts[static_cast<size_t>(p)];
    if (n == 0) continue;
    Notice("%s more %s already exist on the service", Thousands(n), PartName(p));
    any = true;
  }
  if (any) Notice("Entries that already exist are updated by `restore --sync`");
}

// Prints each line of `text` as a message of its own.
void noticeLines(std::string_view text) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    Notice("%s", text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
}

// The question asked on a terminal before a restore that deletes: what
// goes and what is replaced, part by part. Empty when nothing does.
std::string destructionSummary(const std::string& host, const std::vector<PartPlan>& plans) {
  std::string out;
  for (const auto& plan : plans) {
    size_t deleted = 0, replaced = 0, added = 0;
    for (const auto& phase : plan.phases) {
      for (const auto& step : phase.steps) {
        (step.kind == StepKind::Delete ? deleted : step.kind == StepKind::Replace ? replaced : added) += 1;
      }
      // Steps still to be made delete, or add and replace.
      if (phase.source.deletes) {
        deleted += phase.source.count;
      } else {
        replaced += phase.source.replacements;
        added += phase.source.count - phase.source.replacements;
      }
    }
    if (deleted + replaced == 0) continue;
    std::string line;
    for (const auto& [n, what] : {std::pair{deleted, "deleted"}, {replaced, "replaced"}, {added, "added"}}) {
      if (n > 0) line += (line.empty() ? "" : ", ") + Thousands(n) + " " + what;
    }
    out += text::Sprintf("  %s: %s\n", PartName(plan.part), line);
  }
  if (out.empty()) return out;
  return text::Sprintf("This restore changes %s:\n", host) + out;
}

// The plans of the parts in play.
OrExit<std::vector<PartPlan>> planAll(const Options& options, const Planner& planner, PartSet inPlay) {
  std::vector<PartPlan> plans;
  for (Part p : kAllParts) {
    if (!inPlay.Has(p)) continue;
    auto [plan, perr] = planner(p);
    if (perr) return failBeforeChanges("Failed to plan the restore to %s, error: %s", options.APIHost, perr);
    plans.push_back(std::move(plan));
  }
  return plans;
}

// Asks before a destructive restore on a terminal; false, with nothing
// changed, when the answer is not yes.
bool confirmed(const Options& options, const std::vector<PartPlan>& plans) {
  if (options.AssumeYes || !CanAsk()) return true;
  const std::string summary = destructionSummary(options.APIHost, plans);
  return summary.empty() || Confirm(summary);
}

ExitCode cancelled() {
  return Fail(1, "Restore cancelled: nothing was changed");
}

}  // namespace

int restoreCmdJob(const Command&, const Options& options, const std::vector<std::string>&) {
  Log.Child("command", "restore").Infof("Restoring Quillon configuration from %s", options.Input);
  const auto started = std::chrono::steady_clock::now();
  const OrExit<PartSet> selected = SelectedParts(options);
  if (!selected) return selected.Code();
  const PartSet parts = *selected;

  const bool fromStandardInput = IsStandardInput(options.Input);
  // The tenants stay in the document until they are pushed.
  OrExit<Config> loaded = LoadDocument(options, ListReading::Deferred);
  if (!loaded) return loaded.Code();
  Config& config = *loaded;
  const std::string inputFile = fromStandardInput ? std::string() : options.Input;
  // Placeholders pushed as passwords and keys would break every secret of
  // the service.
  if (IsRedacted(config)) {
    return Fail(1,
                "Refusing to restore %s: it is a redacted backup (its secrets are placeholders); restore a complete "
                "one",
                InputName(options));
  }
  KeepParts(config, parts);
  const Mode mode = restoreMode(options, config);
  const PartSet inPlay = PartsInPlay(config, parts, mode, options.Prune);
  auto [client, err] = ConnectForRestore(options);
  if (err) return Fail(1, "Failed to restore Quillon Configuration to %s, \n%s", options.APIHost, err);
  catchInterruptions();

  // A sync plans from the comparison of the document with the service's
  // selected parts, read entry by entry first.
  std::optional<Comparisons> compared;
  if (mode == Mode::Sync) {
    Err documentFailure;
    auto [done, cerr] = CompareWithService(config, client, inPlay, false, documentFailure);
    if (documentFailure) return FailReading(options, documentFailure);
    if (cerr) return failBeforeChanges("Failed to restore Quillon Configuration to %s, \n%s", options.APIHost, cerr);
    compared = std::move(done);
  }
  const Planner planner = MakePlanner(client, config, mode, compared ? &*compared : nullptr, options.Prune);

  std::string snapshot;
  bool destructive = false;
  auto snapshotIfDestructive = [&]() -> std::optional<ExitCode> {
    if (!destructive || options.NoSnapshot) return std::nullopt;
    OrExit<std::string> taken = takeSnapshot(options, client);
    if (!taken) return ExitCode{taken.Code()};
    snapshot = std::move(*taken);
    return std::nullopt;
  };
  if (options.DryRun || mode == Mode::Sync) {
    OrExit<std::vector<PartPlan>> plans = planAll(options, planner, inPlay);
    if (!plans) return plans.Code();
    if (options.DryRun) {
      // An additive restore of entries the service holds will be refused:
      // the plan says so before anything is sent.
      std::optional<Existing> existing;
      if (mode == Mode::Additive) {
        OrExit<Existing> held = existingEntries(options, client, config, parts);
        if (!held) return held.Code();
        existing = std::move(*held);
      }
      const OrExit<size_t> requests = printPlan(options, *plans, existing ? &*existing : nullptr);
      if (!requests) return requests.Code();
      return options.ExitCode && *requests > 0 ? 2 : 0;
    }
    destructive = deletes(*plans);
    if (options.Prune && !confirmed(options, *plans)) return cancelled();
    if (auto end = snapshotIfDestructive()) return *end;
  } else if (mode == Mode::Overwrite) {
    // An overwrite deletes whatever the service holds in the parts it pushes.
    destructive = std::any_of(kAllParts.begin(), kAllParts.end(),
                              [&](Part p) { return inPlay.Has(p) && OverwriteDeletes(config, p); });
    // On a terminal the operator sees what goes before it goes; the parts
    // are read again right before their deletions.
    if (destructive && !options.AssumeYes && CanAsk()) {
      OrExit<std::vector<PartPlan>> plans = planAll(options, planner, inPlay);
      if (!plans) return plans.Code();
      if (!confirmed(options, *plans)) return cancelled();
    }
    if (auto end = snapshotIfDestructive()) return *end;
  }

  // From here on a failed or interrupted run says how to finish or undo it;
  // the text is ready before the first write, for a second signal too.
  const WayOut wayOut = MakeWayOut(options, inputFile, mode == Mode::Overwrite || options.Prune, snapshot, destructive);
  secondSignalText = (::isatty(STDERR_FILENO) == 1 ? "\r\x1b[K" : "") +
                     std::string(
                         "Restore stopped at once by a second signal: requests in flight may or may not have "
                         "taken effect\n") +
                     wayOut.Text();
  secondSignalReady.store(true);

  RunCounts counts;
  Err failure = Execute(client, config, inPlay, planner, counts, static_cast<int>(options.Jobs));
  const int sig = Interrupted();
  const std::string summary = text::Sprintf("Restore summary: %d done, %d failed, %d not attempted", counts.done,
                                            counts.failed, counts.notAttempted);
  if (sig != 0) {
    Fatal("Restore interrupted by %s: no new request was started", sig == SIGINT ? "SIGINT" : "SIGTERM");
    if (failure) Error("Failed to restore Quillon Configuration to %s, \n%s", options.APIHost, failure);
    reportMoreConflicts(counts);
    Notice("%s", summary);
    if (counts.Attempted() > 0) noticeLines(wayOut.Text());
    return 128 + sig;
  }
  if (failure) {
    Fatal("Failed to restore Quillon Configuration to %s, \n%s", options.APIHost, failure);
    reportMoreConflicts(counts);
    if (ServiceGone()) {
      Notice("%s stopped answering (nothing listens at its address): no entry was attempted after that",
             options.APIHost);
    }
    if (http::RetryBudgetExhausted()) {
      Notice("The retry budget (--retry-budget %s) is spent: no entry was attempted after it",
             options.RetryBudget.String());
    }
    Notice("%s", summary);
    if (counts.Attempted() > 0) noticeLines(wayOut.Text());
    return 1;
  }
  if (ShowSummary(options)) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    Notice("Restore complete: %s added, %s replaced, %s deleted, %s unchanged (%s)", Thousands(counts.added),
           Thousands(counts.replaced), Thousands(counts.deleted), Thousands(counts.unchanged), ElapsedText(seconds));
  } else {
    Log.Infof("%s", summary);
  }
  return 0;
}

}  // namespace tarn::cmd
