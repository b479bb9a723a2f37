// Reading a backup document in pieces. The stored bytes (a file, standard
// input or an object in a bucket) go through the document's layers
// (decryption, decompression) into a streaming JSON reader, so that the
// whole text is never held: the document is checked from end to end (its
// JSON, every record) before anything is done with it, and its lists
// (storages, tenants, destinations), which grow with the service, may be
// left where they are and read a second time, one by one, as a restore
// pushes them.
//
// The second reading opens the same stored bytes again: the file that was
// read (the same open file), or, for standard input and a bucket, an
// unnamed temporary file that kept the stored bytes as they passed (still
// encrypted when the document is). It goes through the layers again with
// the key of the first (no passphrase is asked twice).
//
// Thread-safety: a DeferredList is used by one thread at a time; the lists
// of one document may be read at the same time.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "clientlib/tenant.h"
#include "cmd/config.h"
#include "cmd/exit_code.h"
#include "cmd/parts.h"
#include "core/errors/result.h"
#include "core/json/reader.h"
#include "core/types/byte_sink.h"

namespace tarn::cmd {

struct Options;

// A list of a document (its storages, tenants or destinations) that stays
// in its stored bytes.
template <typename T>
class DeferredList {
 public:
  virtual ~DeferredList() = default;

  // What the first reading found: the list's elements (absent ones
  // included), the present ones, and whether one of them holds a redaction
  // placeholder.
  size_t elements = 0;
  size_t present = 0;
  bool redacted = false;

  // The next record (null for an absent one), in document order, from the
  // first: the list is read again from its start at the first call and at
  // the first after Rewind. Fails when the stored bytes no longer give what
  // the first reading found (the file changed).
  virtual Result<std::shared_ptr<T>> Next() = 0;
  // The next call to Next reads the list again from its start.
  virtual void Rewind() = 0;
};

// How a document's lists (storages, tenants, destinations) are read.
enum class ListReading {
  Held,      // into Config::Storages, Tenants and Destinations
  Deferred,  // those longer than a limit into Config::DeferredStorages and
             // the others, the rest held
};

// The text of a list's records that a deferred reading holds at most: a
// list within it is held (a few hundred destinations), so that a short
// list costs no second reading of a long document; a longer one is left
// in the document, whatever its length.
inline constexpr size_t kHeldListText = 256 * 1024;

// The backup document named by `options.Input` (standard input, a file or
// s3://bucket/key; compressed and encrypted documents are opened), read
// in pieces and checked whole. The run ends, code 1, when it cannot be
// read ("Failed to read Quillon Configuration from ...") or decoded
// ("Failed to Unmarshal Quillon Configuration, ..."), with the messages
// that reading the whole text gives. A deferred reading leaves the lists
// whose records' text passes `heldLimit` in the document (0: every list
// with an element).
OrExit<Config> LoadDocument(const Options& options, ListReading lists = ListReading::Held,
                            size_t heldLimit = kHeldListText);

// Ends the run, code 1, for a document that could not be read: "Failed to
// read Quillon Configuration from INPUT, error: ...".
ExitCode FailReading(const Options& options, const Err& err);

// Reads the deferred lists of `config`, if any, into its held ones.
[[nodiscard]] Err HoldLists(Config& config);

// Reads the document named by `options.Input` as LoadDocument does and
// gives its text to `text`, piece by piece: for a check of the text itself.
// The run ends, code 1, when the document cannot be read or opened; else
// gives the failure `text` returned, which ended the reading (null when
// none).
OrExit<Err> ReadDocumentText(const Options& options, const ByteSink& text);

// The failure of a document whose root (`field` empty) or list member
// (`field` "tenants", for one) is of the wrong kind: the one reading the
// whole document gives.
Err WrongKindError(const json::Value& v, std::string_view field);

// Reads `v`, an element of the document's list `part` (storages, tenants
// or destinations), as reading the whole document reads it, and gives
// whether it holds a redaction placeholder. One that does not read fails
// as the whole document fails.
Result<bool> ReadListEntry(Part part, const json::Value& v);

}  // namespace tarn::cmd
