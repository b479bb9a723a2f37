#include "cmd/backup.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <type_traits>

#include "clientlib/client.h"
#include "cmd/braelclient/client.h"
#include "cmd/commands.h"
#include "cmd/connection.h"
#include "cmd/document_io.h"
#include "cmd/named_backups.h"
#include "cmd/outcome.h"
#include "cmd/parts.h"
#include "cmd/progress.h"
#include "cmd/redact.h"
#include "cmd/restore.h"
#include "cmd/s3_location.h"
#include "cmd/settings.h"
#include "cmd/utils.h"
#include "core/fs/files.h"
#include "core/http/request.h"
#include "core/http/status_errors.h"
#include "core/sync/ordered_pool.h"

namespace tarn::cmd {

namespace {

// The names of the selected parts that were read, for the document's
// "parts": what it holds, empty parts included.
std::vector<std::string> partsRead(PartSet selected, const std::vector<std::string>& failed, bool legacy) {
  std::vector<std::string> out;
  for (Part part : kAllParts) {
    const PartKind& kind = KindOf(part);
    if (!selected.Has(part) || (legacy && kind.readLegacy == nullptr)) continue;
    if (std::find(failed.begin(), failed.end(), kind.readerName) != failed.end()) continue;
    out.emplace_back(kind.name);
  }
  return out;
}

// A run that could read no part at all is a failure, not an empty backup:
// writing it would replace a good backup with nothing and report success.
// The parts chosen by --parts and --skip (checked before the run starts).
PartSet selectedParts(const Options& options) {
  auto [parts, err] = ParseParts(options.Parts, options.Skip);
  return err ? PartSet::All() : parts;
}

const tarn::Error NothingRetrieved(500, "error.backup.empty", "No part of the configuration could be retrieved");

// One part of the configuration: its messages, how it is read into the
// document (on a worker), and which failures only mean "there is none".
struct PartReader {
  const PartKind& kind;
  std::function<Err()> read;
  std::function<bool(const Err&)> absent;
};

}  // namespace

Err SpooledList::Add(const SecretMembers& secrets, const std::function<Err(json::Writer&)>& write) {
  if (failure) return failure;
  if (redact) RedactSecrets(secrets);
  text.clear();
  if (count > 0) text += ',';
  json::Writer w(text);
  if (Err e = write(w)) {
    // Not the service's failure: the whole backup fails, as a document
    // that cannot be written does.
    marshalFailure = errors::JSONMarshal.Wrap(e);
    return marshalFailure;
  }
  ++count;
  // Nor is a spool that cannot be written: the backup cannot be saved.
  if (Err e = spool.Append(text)) failure = e;
  return failure;
}

void SpooledList::Restart() {
  if (!failure) failure = spool.Clear();
  count = 0;
}

DocumentList SpooledList::List() {
  return {count, [this](const ByteSink& out) { return spool.ReadTo(out); }};
}

EntrySink SpooledList::Sink() {
  return {
      .restart = [this] { Restart(); },
      .entry = [this](const Entry&, const SecretMembers& secrets,
                      const std::function<Err(json::Writer&)>& write) { return Add(secrets, write); },
  };
}

namespace {

// The parts that both kinds of server have, in document order: read with
// the part's reader for the client's kind. With `streamed`, the list parts
// of a service are read entry by entry into it instead of into `config`.
template <typename Client>
std::vector<PartReader> commonParts(const Client& client, Config& config, PartSet selected,
                                    StreamedLists* streamed = nullptr) {
  std::vector<PartReader> parts;
  for (Part p : kAllParts) {
    const PartKind& kind = KindOf(p);
    if (!selected.Has(p) || kind.readLegacy == nullptr) continue;
    if constexpr (!std::is_same_v<Client, braelclient::Client>) {
      if (streamed != nullptr && kind.stream != nullptr) {
        SpooledList& list = (*streamed)[p];
        parts.push_back({kind,
                         [&client, &kind, &list]() -> Err {
                           const EntrySink sink = list.Sink();
                           Err err = kind.stream(client, sink);
                           // A part that failed is left out, as one read whole.
                           if (err) list.Restart();
                           return err;
                         },
                         nullptr});
        continue;
      }
    }
    parts.push_back({kind,
                     [&client, &config, &kind]() -> Err {
                       if constexpr (std::is_same_v<Client, braelclient::Client>) {
                         return kind.readLegacy(client, config);
                       } else {
                         return kind.read(client, config);
                       }
                     },
                     nullptr});
  }
  return parts;
}

// Reads the parts, side by side with several jobs, and reports them in
// document order whatever the order they end in: each part's announcement,
// then its failure. Gives the names of the parts that failed.
std::vector<std::string> readParts(const std::vector<PartReader>& parts, int64_t jobs) {
  std::vector<Err> errs(parts.size());
  std::vector<std::string> failed;
  // A few parts take all the time: the rate is that of the bytes read.
  Progress progress("Reading the configuration", parts.size(), http::BytesReceived);
  sync::RunOrdered(
      parts.size(), static_cast<int>(jobs), [&](size_t i) { errs[i] = parts[i].read(); },
      [&](size_t i) {
        progress.Add();
        const Err& err = errs[i];
        if (!err) return;
        if (parts[i].absent && parts[i].absent(err)) return;
        Error(parts[i].kind.readFailed, err);
        failed.emplace_back(parts[i].kind.readerName);
      },
      [&](size_t i) { Verbose(parts[i].kind.retrieving); });
  return failed;
}

}  // namespace

Result<Config> ReadPartsStreamed(const tarnclient::Client& client, PartSet parts, StreamedLists& streamed) {
  Config head;
  for (Part p : kAllParts) {
    if (!parts.Has(p)) continue;
    const PartKind& kind = KindOf(p);
    if (kind.stream == nullptr) {
      if (Err e = kind.read(client, head)) return e;
      continue;
    }
    SpooledList& list = streamed[p];
    const EntrySink sink = list.Sink();
    if (Err e = kind.stream(client, sink)) return e;
    if (list.marshalFailure) return list.marshalFailure;
    if (list.failure) return list.failure;
  }
  return head;
}

Result<Config> ReadConfigFrom(const Options& options, std::vector<std::string>* failedParts, StreamedLists* streamed) {
  auto [client, login] = LoginToService(options);
  if (login) {
    // An API that does not know the login path is an older Braelgate 2.x
    // server.
    if (Is(login, http::errors::NotFound)) {
      Log.Infof("We might be trying to connect to Braelgate 2.x");
      Verbose("The login at %s answered 404 Not Found: reading it as a Braelgate 2.x server through the legacy API",
              options.APIHost);
      return ReadConfigFromBRAEL(options, failedParts);
    }
    return login;
  }

  Config config;
  const PartSet selected = selectedParts(options);
  if (streamed != nullptr) {
    for (Part p : kAllParts) {
      if (KindOf(p).stream != nullptr) (*streamed)[p].redact = options.Redact;
    }
  }
  std::vector<PartReader> parts = commonParts(client, config, selected, streamed);
  const size_t common = parts.size();
  if (selected.Has(Part::Commander))
    parts.push_back({KindOf(Part::Commander),
                     [&client, &config]() -> Err {
                       auto [commander, err] = client.GetDefaultCommander();
                       if (!err) config.Commander = std::move(commander);
                       return err;
                     },
                     [](const Err& e) {
                       // A service without a default commander answers "not found".
                       if (!Is(e, errors::NotFound)) return false;
                       Log.Infof("No default commander found");
                       return true;
                     }});
  std::vector<std::string> failed = readParts(parts, options.Jobs);
  const auto commonFailed = std::count_if(
      failed.begin(), failed.end(), [](const std::string& name) { return name != KindOf(Part::Commander).readerName; });
  if (common > 0 && static_cast<size_t>(commonFailed) == common && !config.Commander) return NothingRetrieved.New();
  config.Parts = partsRead(selected, failed, false);
  if (failedParts) *failedParts = std::move(failed);
  config.BackupDate = Time::Now();
  return config;
}

Result<Config> ReadConfigFromBRAEL(const Options& options, std::vector<std::string>* failedParts) {
  auto [client, err] = braelclient::New(LegacyClientOptions(options));
  if (err) return err;

  Config config;
  const PartSet selected = selectedParts(options);
  const std::vector<PartReader> parts = commonParts(client, config, selected);
  std::vector<std::string> failed = readParts(parts, options.Jobs);
  if (!parts.empty() && failed.size() == parts.size()) return NothingRetrieved.New();
  config.Parts = partsRead(selected, failed, true);
  if (failedParts) *failedParts = std::move(failed);
  config.BackupDate = Time::Now();
  return config;
}

bool IsStandardOutput(std::string_view output) {
  return NamesStandardStream(output, defaultOutput);
}

namespace {

// "a", "a and b", "a, b and c".
std::string listOf(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// What a signal during a backup writes before it ends the run; ready before
// the handlers are armed.
// What a signal says, prepared before the first request: plain arrays,
// which no destructor at exit can take from under a late signal.
struct SignalText {
  char text[8192];
  size_t size = 0;
  void Set(std::string_view t) {
    size = std::min(t.size(), sizeof text);
    std::memcpy(text, t.data(), size);
  }
};
SignalText interruptedText;
SignalText completeText;
// Set once the whole document is in place (renamed over the target, or
// written out on standard output).
std::atomic<bool> outputComplete{false};
// Set while the document goes up to a bucket, and the signal that came
// then: an upload is aborted before the run ends, so that no incomplete
// upload is left behind.
std::atomic<bool> uploading{false};
std::atomic<int> uploadSignal{0};

void onBackupSignal(int sig) {
  int none = 0;
  if (uploading.load() && !outputComplete.load() && uploadSignal.compare_exchange_strong(none, sig)) {
    // The upload's requests fail now and the upload is aborted; a second
    // signal ends the run at once.
    http::InterruptCalls();
    return;
  }
  // WriteAll calls only write: safe in a signal handler.
  const SignalText& said = outputComplete.load() ? completeText : interruptedText;
  (void)fs::WriteAll(STDERR_FILENO, std::string_view(said.text, said.size));
  ::_exit(128 + sig);
}

// SIGINT, SIGTERM and SIGHUP end a backup saying that the output was left
// as it was (the file is replaced only once complete), or, once the new
// document is in place, that it is complete; a signal that was ignored
// stays ignored.
void catchBackupInterruptions(const std::string& output, bool toStdout) {
  const std::string clear = ::isatty(STDERR_FILENO) == 1 ? "\r\x1b[K" : "";
  std::string text = clear + "Backup interrupted; ";
  if (toStdout) {
    text += "the document on standard output is incomplete\n";
    completeText.Set(clear + "Backup interrupted after the whole document was written on standard output\n");
  } else {
    text += output + (IsS3(output) ? " left as it was\n" : exists(output) ? " left unchanged\n" : " not written\n");
    completeText.Set(clear + "Backup interrupted after " + output + " was written in full\n");
  }
  interruptedText.Set(text);
  struct sigaction sa {};
  sa.sa_handler = onBackupSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    ::sigaction(sig, nullptr, &old);
    if (old.sa_handler != SIG_IGN) ::sigaction(sig, &sa, nullptr);
  }
}

// The number of parts that hold something and of entries (each list
// entry, the proxy and the commander) of a document: `head`, with the list
// parts in `streamed` counted from there.
std::pair<size_t, size_t> partsAndEntries(const Config& head, const StreamedLists& streamed) {
  size_t parts = 0, entries = 0;
  for (Part p : kAllParts) {
    const auto list = streamed.find(p);
    const size_t n = list != streamed.end() ? list->second.count : KindOf(p).size(head);
    if (list != streamed.end() ? n == 0 : !HoldsPart(head, p)) continue;
    ++parts;
    entries += n;
  }
  return {parts, entries};
}

// The lists of the document: those read entry by entry from their spools,
// the others from `head`.
DocumentLists documentLists(const Config& head, StreamedLists& streamed) {
  DocumentLists lists = ListsOf(head);
  auto take = [&streamed](Part p, DocumentList& into) {
    if (auto it = streamed.find(p); it != streamed.end()) into = it->second.List();
  };
  take(Part::Storages, lists.storages);
  take(Part::Tenants, lists.tenants);
  take(Part::Destinations, lists.destinations);
  return lists;
}

}  // namespace

Err WriteStreamedDocument(const Config& head, StreamedLists& streamed, const ByteSink& out) {
  return WriteDocument(head, documentLists(head, streamed), out);
}

namespace {

// The one line that ends a successful backup on a terminal or with -v.
void reportBackup(const Options& options, const Config& config, const StreamedLists& streamed, size_t bytes,
                  const std::string& where, std::chrono::steady_clock::time_point started) {
  if (!ShowSummary(options)) return;
  const auto [parts, entries] = partsAndEntries(config, streamed);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  Notice("Backup complete: %d %s, %s %s, %s written to %s (%s)", parts, parts == 1 ? "part" : "parts",
         Thousands(entries), entries == 1 ? "entry" : "entries", DecimalSize(bytes), where, ElapsedText(seconds));
}

}  // namespace

int backupCmdJob(const Command&, const Options& given, const std::vector<std::string>&) {
  Options options = given;
  // A key given without --encrypt would leave the backup in clear while the
  // user believes it protected: on the command line it is refused; from the
  // environment or a configuration file it encrypts the backup, unless
  // encryption is turned off there or on the command line.
  if (!options.Encrypt && (options.Given("key-file") || options.Given("passphrase-file"))) {
    return Fail(1, "Failed to backup %s. Error: %s", options.APIHost,
                NewPlain("--key-file and --passphrase-file need --encrypt"));
  }
  if (!options.Encrypt && options.Origin("encrypt").empty() &&
      (!options.KeyFile.empty() || !options.PassphraseFile.empty())) {
    options.Encrypt = true;
    Verbose("The backup is encrypted: %s sets %s",
            options.Origin(options.KeyFile.empty() ? "passphrase-file" : "key-file"),
            options.KeyFile.empty() ? "a passphrase file" : "a key file");
  }
  std::string output = options.Output;
  const bool toLocation = !IsStandardOutput(output) && NamesLocation(output);
  if (!toLocation && (options.Keep > 0 || !options.KeepWithin.empty())) {
    return Fail(1, "Failed to backup %s. Error: %s", options.APIHost,
                NewPlain("--keep and --keep-within need an output location (-o FOLDER/)"));
  }
  Log.Child("command", "backup").Infof("Backing up Quillon configuration to %s", output);
  const auto started = std::chrono::steady_clock::now();
  if (const OrExit<PartSet> selected = SelectedParts(options); !selected) return selected.Code();
  const bool toStdout = IsStandardOutput(output);
  catchBackupInterruptions(output, toStdout);
  std::vector<std::string> failed;
  StreamedLists streamed;
  auto [config, err] = ReadConfigFrom(options, &failed, &streamed);
  if (err) return Fail(Is(err, NothingRetrieved) ? 1 : 2, "Failed to backup %s. Error: %s", options.APIHost, err);
  for (const auto& [part, list] : streamed) {
    if (list.marshalFailure) return Fail(1, "Failed to Marshal Quillon Data, Error: %s", list.marshalFailure);
    if (list.failure) {
      return Fail(1, "Failed to save backup to %s, error: %s", toStdout ? "standard output" : output, list.failure);
    }
  }
  // The lists read entry by entry were redacted as they came; this covers
  // the rest, and marks the document.
  if (options.Redact) Redact(config);
  const std::string partial = failed.empty() ? std::string() : "Partial backup: could not read the " + listOf(failed);
  // In a location the backup gets a name of its own, which replaces nothing.
  std::optional<NamedOutput> named;
  if (toLocation) {
    OrExit<NamedOutput> n = NameBackup(options, !partial.empty() || !selectedParts(options).IsAll());
    if (!n) return n.Code();
    named = std::move(*n);
    output = named->path;
    catchBackupInterruptions(output, false);
  }

  WriteOptions stored;
  stored.gzip = options.Gzip || (!toStdout && CompressedByName(output, options.Encrypt));
  if (const std::string w = MisleadingNameWarning(output, options.Encrypt); !w.empty()) Warn(w);
  stored.encrypt = options.Encrypt;
  stored.key.keyFile = options.KeyFile;
  stored.key.passphraseFile = options.PassphraseFile;
  // The encoder is made (and the key read) before anything is written; it
  // writes to the target the output gives it.
  const ByteSink* target = nullptr;
  auto [encoder, eerr] =
      DocumentEncoder::New(stored, [&target](std::string_view bytes) -> Err { return (*target)(bytes); });
  if (eerr) return Fail(1, "Failed to encode the backup, error: %s", eerr);
  const DocumentLists lists = documentLists(config, streamed);
  uint64_t bytes = 0;
  // What was written, to check that a named backup reads back as written
  // before older ones are removed.
  crypto_hash_sha256_state digest;
  crypto_hash_sha256_init(&digest);
  auto produce = [&](const ByteSink& out) -> Err {
    const ByteSink counted = [&out, &bytes, &digest](std::string_view piece) {
      bytes += piece.size();
      crypto_hash_sha256_update(&digest, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
      return out(piece);
    };
    target = &counted;
    if (Err e = WriteDocument(config, lists, [&encoder](std::string_view text) { return encoder->Write(text); })) {
      return e;
    }
    return encoder->Finish();
  };
  // A record that cannot be written fails the document, whatever the output.
  auto marshalFailed = [](const Err& e) { return Is(e, errors::JSONMarshal); };

  if (toStdout) {
    // A full disk behind a redirection must not pass for a backup. A
    // compressed or encrypted document is binary and gets no line feed.
    const bool plain = !stored.gzip && !stored.encrypt;
    Err werr = WriteToDescriptor(STDOUT_FILENO, "/dev/stdout", [&](const ByteSink& out) -> Err {
      if (Err e = produce(out)) return e;
      return plain ? out("\n") : nullptr;
    });
    if (werr && marshalFailed(werr)) return Fail(1, "Failed to Marshal Quillon Data, Error: %s", werr);
    if (werr) return Fail(1, "Failed to save backup to %s, error: %s", "standard output", werr);
    outputComplete.store(true);
    if (!partial.empty()) return Fail(kExitPartial, "%s", partial);
    reportBackup(options, config, streamed, bytes, "standard output", started);
    return 0;
  }
  const bool remote = IsS3(output);
  // A partial document must not replace a complete one unless asked to.
  if (!partial.empty() && !options.AllowPartial && !named) {
    auto [there, xerr] = remote ? S3Exists(options, output) : Result<bool>(exists(output));
    if (xerr) return Fail(1, "Failed to save backup to %s, error: %s", output, xerr);
    if (there) return Fail(kExitPartial, "%s; %s was kept as it was (--allow-partial replaces it)", partial, output);
  }
  Verbose("Saving Backup Data to %s", output);
  uploading.store(remote);
  Err werr;
  if (named) {
    werr = named->store->Write(named->file, produce, &outputComplete);
  } else if (remote) {
    werr = WriteS3(options, output, produce);
    if (!werr) outputComplete.store(true);
  } else {
    werr = WriteBackupFile(output, produce, &outputComplete);
  }
  uploading.store(false);
  if (werr) {
    if (const int sig = uploadSignal.load(); sig != 0) {
      return Fail(128 + sig, "Backup interrupted; %s left as it was", output);
    }
    if (marshalFailed(werr)) return Fail(1, "Failed to Marshal Quillon Data, Error: %s", werr);
    return Fail(1, "Failed to save backup to %s, error: %s", output, werr);
  }
  if (!partial.empty()) return Fail(kExitPartial, "%s; written to %s all the same", partial, output);
  reportBackup(options, config, streamed, bytes, output, started);
  if (!named) return 0;
  unsigned char written[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&digest, written);
  if (Err e = CheckReadBack(*named, bytes, std::string_view(reinterpret_cast<const char*>(written), sizeof written))) {
    return Fail(1, "Backup written to %s, but reading it back failed: %s; no backup was removed", output, e);
  }
  return ApplyRetention(options, *named, std::time(nullptr));
}

}  // namespace tarn::cmd
