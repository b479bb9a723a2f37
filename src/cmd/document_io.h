// How a backup document is stored: plain JSON, gzip-compressed, encrypted,
// or compressed and then encrypted. One writer (`backup`) and one reader
// (`restore` and every other command that reads a document).
//
// The encrypted container (docs/encrypted-backups.md) is a 72-byte header
// (magic, format version, key kind, chunk size, Argon2id limits and salt,
// the secretstream header) followed by XChaCha20-Poly1305 secretstream
// chunks; the fixed part of the header is authenticated with every chunk
// and the last chunk carries the final tag, so a changed, cut or extended
// file fails to open. The key comes from a passphrase through Argon2id, or
// is the 32 bytes of a key file.
//
// The reader recognises each layer by its magic, so the file name plays no
// part: gzip inside the encryption, or gzip alone, or plain JSON.
//
// Thread-safety: pure functions, except that reading a passphrase may ask
// on the controlling terminal.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/errors/result.h"
#include "core/fs/fd.h"
#include "core/types/byte_sink.h"

namespace tarn::cmd {

struct Options;

// Where the key of an encrypted document comes from. A key file wins; then
// the passphrase file; then TARN_BACKUP_PASSPHRASE; then the terminal.
struct KeySource {
  std::string keyFile;         // 32 raw bytes, or 64 hexadecimal digits
  std::string passphraseFile;  // the first line is the passphrase
};

// The environment variable that may hold the passphrase.
inline constexpr std::string_view kPassphraseVariable = "TARN_BACKUP_PASSPHRASE";
// Moves the passphrase of the environment, if any, into memory that is
// wiped when the process ends, and removes it from the environment (and
// its bytes from the environment's memory), so that no program started
// later sees it and no copy outlives its use. Called once at start-up.
void TakePassphraseFromEnvironment();
// A new backup sealed with a shorter passphrase gets a warning.
inline constexpr int kMinPassphraseLength = 12;

// The errors of the container.
extern const Error DocumentKey;      // 400 "error.document.key": no usable key or passphrase
extern const Error DocumentDecrypt;  // 400 "error.document.decrypt": wrong key, or the file was changed
extern const Error DocumentFormat;   // 400 "error.document.format": not a container this version reads
// 400 "error.document.plain": a key or passphrase file was given and the
// document is not encrypted.
extern const Error DocumentNotEncrypted;

// Key derivation cost of new encrypted documents (Argon2id).
struct KdfLimits {
  uint64_t opsLimit = 0;
  uint64_t memLimit = 0;
};
// libsodium's "moderate" limits: about a second and 256 MiB.
KdfLimits DefaultKdfLimits();

struct WriteOptions {
  bool gzip = false;
  bool encrypt = false;
  KeySource key;
  KdfLimits kdf = DefaultKdfLimits();
};

// Whether a backup file is compressed for its name alone (without --gzip):
// the name ends in ".gz", or, encrypted, in ".gz.enc" (compressed, then
// encrypted, as the suffixes read from the inside out).
bool CompressedByName(std::string_view name, bool encrypt);
// The warning for an encrypted backup named as if it were gzip ("b.enc.gz"),
// which misleads zcat and file(1); empty for any other name.
std::string MisleadingNameWarning(std::string_view name, bool encrypt);

// Makes the stored form of a document text given in pieces: compressed
// when asked, then encrypted when asked; the stored bytes go to `out` as
// they are made, so that memory holds a chunk, not the document.
class DocumentEncoder {
 public:
  // Reads the key from `options.key` when the document is encrypted (a
  // passphrase may be asked on the terminal), and fails as EncodeDocument.
  static Result<std::unique_ptr<DocumentEncoder>> New(const WriteOptions& options, ByteSink out);
  ~DocumentEncoder();
  DocumentEncoder(const DocumentEncoder&) = delete;
  DocumentEncoder& operator=(const DocumentEncoder&) = delete;

  [[nodiscard]] Err Write(std::string_view text);
  // The text is complete: writes what the layers still hold.
  [[nodiscard]] Err Finish();

 private:
  DocumentEncoder();
  struct Layers;
  std::unique_ptr<Layers> layers_;
  ByteSink out_;  // when there is no compression
};

// The stored form of a whole document text (DocumentEncoder in one go).
Result<std::string> EncodeDocument(std::string_view text, const WriteOptions& options);

struct ReadOptions {
  // With a key file or a passphrase file, only an encrypted document is
  // read: a plain one is refused (DocumentNotEncrypted).
  KeySource key;
  // How to read without the key ("remove --key-file"), said when a plain
  // document is refused.
  std::string withoutKey;
  // The largest document text accepted after decompression.
  uint64_t maxSize = UINT64_MAX;
};

// A document as read, with the layers it came in.
struct DecodedDocument {
  std::string text;
  bool encrypted = false;
  bool compressed = false;
};

// Peels the layers off stored bytes given in pieces: decrypts when the
// container magic is there (the key is read from `options.key` only then),
// inflates when the gzip magic is there (before or inside the encryption),
// within `options.maxSize`. The text goes to `out` as it is made, so that
// memory holds a container chunk and an inflation buffer, not the document.
//
// Each chunk of an encrypted document is authenticated before its text goes
// out, but only Finish tells whether the document was whole: what `out` got
// is to be trusted once Finish succeeded. Decrypted text is wiped once `out`
// has had it; `out` keeps a copy only where it must.
//
// The stored bytes may be at most an eighth larger than `maxSize` allows for
// the text, plus 4 KiB (gzip and the container add a few bytes per block):
// more fails as too large, so that an endless input that decodes to nothing
// ends. The first error ends the decoding; later calls give it again.
class DocumentDecoder {
 public:
  static Result<std::unique_ptr<DocumentDecoder>> New(const ReadOptions& options, ByteSink out);
  ~DocumentDecoder();
  DocumentDecoder(const DocumentDecoder&) = delete;
  DocumentDecoder& operator=(const DocumentDecoder&) = delete;

  // The next stored bytes, in pieces of any size.
  [[nodiscard]] Err Feed(std::string_view stored);
  // The stored bytes have ended: fails when the container or the gzip
  // stream is cut short.
  [[nodiscard]] Err Finish();

  // The layers found, once the first bytes told them (at the latest after
  // Finish).
  bool encrypted() const;
  bool compressed() const;

  // A new decoder that reads the same stored document again from its start
  // (once to check it, once to use it), with the key this one read: no
  // passphrase is asked and no key derived again. Asked of a decoder that
  // has read the document (at least its start), so that the document must
  // come with the layers and the container header this one found, or the
  // decoding fails (DocumentDecrypt): it changed in between. The key stays
  // in wiped memory that the decoders share.
  Result<std::unique_ptr<DocumentDecoder>> Again(ByteSink out) const;

 private:
  DocumentDecoder();
  struct Layers;
  std::unique_ptr<Layers> layers_;
};

// Decodes a whole stored document (DocumentDecoder in one go).
Result<DecodedDocument> DecodeDocument(std::string_view bytes, const ReadOptions& options);

// A stored document's file, open for reading.
struct StoredFile {
  fs::Fd file;  // closed with it (standard input is not)
  int fd = STDIN_FILENO;
  std::string name;  // in errors: the path, or "/dev/stdin"
};
// Opens the file `path`, or standard input when it is empty (refused when
// it is a terminal: nobody types a document by hand).
[[nodiscard]] Err OpenStoredFile(const std::string& path, StoredFile& in);

// Reads the file `path` (as OpenStoredFile opens it) to its end through
// `decoder`, in pieces of 64 KiB, and finishes the decoder.
[[nodiscard]] Err ReadDocumentTo(const std::string& path, DocumentDecoder& decoder);
// The same from the open file `fd`, which `name` names in errors; each
// stored piece goes to `passed` (when given) before the decoder has it.
[[nodiscard]] Err ReadDocumentTo(int fd, const std::string& name, DocumentDecoder& decoder,
                                 const ByteSink& passed = nullptr);

// Reads the whole document of the file `path` (as ReadDocumentTo).
Result<DecodedDocument> ReadDocument(const std::string& path, const ReadOptions& options);
// The read options that a run's options give (--key-file,
// --passphrase-file, --max-answer-size).
ReadOptions CommandReadOptions(const Options& options);

// Whether `bytes` start with the container magic.
bool IsEncryptedDocument(std::string_view bytes);

// The low-level container, for tests and fuzzing: seals `plain` with a
// passphrase or a raw 32-byte key (exactly one is non-empty), and opens it.
Result<std::string> SealDocument(std::string_view plain, std::string_view passphrase, std::string_view rawKey,
                                 const KdfLimits& kdf);
Result<std::string> OpenDocument(std::string_view sealed, std::string_view passphrase, std::string_view rawKey);

}  // namespace tarn::cmd
