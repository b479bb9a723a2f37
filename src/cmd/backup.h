// The `backup` command: reads every part of a service's configuration (or,
// when the login shows an older Braelgate 2.x server, of that server) into a
// Config and writes the backup document to standard output or to a file.
//
// A part that cannot be read is reported and left empty; such a partial
// backup still writes its document but ends with code 3, and keeps an
// existing output file unless --allow-partial is given. A file is written
// through a temporary file in the same folder and renamed over the target
// once complete, so a failed run never leaves a truncated file in place of a
// good one (output_file.cpp).
//
// Thread-safety: main thread only (uses the process-wide log and options).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "clientlib/client.h"
#include "cmd/braelclient/client.h"
#include "cmd/config.h"
#include "cmd/connection.h"
#include "cmd/parts.h"
#include "cmd/root.h"
#include "core/errors/result.h"
#include "core/fs/spool.h"
#include "core/types/secrets.h"

namespace tarn::cmd {

// A list part as a backup reads it: its entries' written forms, joined by
// commas, in a spool.
struct SpooledList {
  fs::Spool spool;
  size_t count = 0;
  bool redact = false;  // each entry's secrets are replaced first
  // The written form of the entry being added.
  std::string text;
  // A spool that could not be written; an entry that could not be
  // written. Either fails the whole backup, not only the part.
  Err failure;
  Err marshalFailure;

  // Adds an entry (EntrySink::entry).
  [[nodiscard]] Err Add(const SecretMembers& secrets, const std::function<Err(json::Writer&)>& write);
  // Forgets the entries added (EntrySink::restart).
  void Restart();
  // The entries as a document's list.
  DocumentList List();
  // What a part's reader gives its entries to (Add and Restart).
  EntrySink Sink();
};
using StreamedLists = std::map<Part, SpooledList>;

// Logs in to the service named by `options` and reads its configuration,
// the parts side by side with several jobs. Fails only when the client
// cannot be made, the login fails with anything but a not-found answer
// (which hands over to ReadConfigFromBRAEL), or no part at all could be
// read. The names of the parts that failed go to `failedParts`.
//
// With `streamed`, the list parts of a service (not of a Braelgate 2.x
// server) are read entry by entry into it instead of into the Config, each
// entry written (and redacted, with --redact) as soon as it is read, so
// that memory holds one entry whatever the service's size.
Result<Config> ReadConfigFrom(const Options& options, std::vector<std::string>* failedParts = nullptr,
                              StreamedLists* streamed = nullptr);
// Reads the selected parts of the service behind `client` one after the
// other, the list parts entry by entry into `streamed` and the others into
// the Config given; fails at the first part that cannot be read (a missing
// default commander is not a failure) or an entry that cannot be spooled.
Result<Config> ReadPartsStreamed(const tarnclient::Client& client, PartSet parts, StreamedLists& streamed);
// Writes the document of `head` and the lists of `streamed`.
[[nodiscard]] Err WriteStreamedDocument(const Config& head, StreamedLists& streamed, const ByteSink& out);

// Reads the configuration of a Braelgate 2.x server; fails only when the
// client cannot be made or no part could be read. Its requests keep their
// own 10-second time-out unless one was given.
Result<Config> ReadConfigFromBRAEL(const Options& options, std::vector<std::string>* failedParts = nullptr);

// The exit code of a backup in which some parts could not be read.
inline constexpr int kExitPartial = 3;

// Whether an output setting means standard output: empty, "-", or "stdout"
// in any letter case.
bool IsStandardOutput(std::string_view output);
// Writes `text` to the file `path`: a regular (or new) file through a
// temporary file renamed over it, the folder synced after; anything else (a
// pipe, a device) directly. A new file gets mode 0600, a replaced one keeps
// its mode and (where allowed) its owner. Symbolic links are followed only
// as fs::FollowLinks allows. When no temporary file can be made in the
// folder but the file is writable, it is rewritten in place with a warning.
// SIGINT, SIGTERM and SIGHUP during the write remove the temporary file and
// end the run. `replaced`, when given, is set as soon as the new file is in
// place (the rename and the setting happen with those signals held back, so
// a signal handler sees one or the other state, never between). Fails with
// the operating system's error.
[[nodiscard]] Err WriteBackupFile(const std::string& path, std::string_view text,
                                  std::atomic<bool>* replaced = nullptr);
// Makes a document piece by piece into the sink it is given.
using DocumentProducer = std::function<Err(const ByteSink& out)>;
// The same with the text made while it is written, so that it is never
// whole in memory. A failure of `produce` fails the write as a failed
// write would (a file being replaced is left as it was) and is returned.
[[nodiscard]] Err WriteBackupFile(const std::string& path, const DocumentProducer& produce,
                                  std::atomic<bool>* replaced = nullptr);
// Makes a document into the open descriptor `fd` (standard output, a
// pipe), in pieces of 64 KiB; a failed write names `path`. `size`, when
// given, receives the number of bytes written.
[[nodiscard]] Err WriteToDescriptor(int fd, const std::string& path, const DocumentProducer& produce,
                                    uint64_t* size = nullptr);

}  // namespace tarn::cmd
