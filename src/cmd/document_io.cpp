#include "cmd/document_io.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

#include "cmd/root.h"
#include "cmd/settings.h"
#include "cmd/signal_guard.h"
#include "core/fs/fd.h"
#include "core/fs/files.h"
#include "core/http/gzip.h"
#include "core/text/ascii.h"
#include "core/text/format.h"
#include "core/types/size.h"

namespace tarn::cmd {

const Error DocumentKey(400, "error.document.key", "No key for the encrypted backup: %s");
const Error DocumentDecrypt(400, "error.document.decrypt", "Cannot decrypt the backup: %s");
const Error DocumentFormat(400, "error.document.format", "Not a backup this version can read: %s");
const Error DocumentNotEncrypted(400, "error.document.plain", "the document is not encrypted; %s to read it");

namespace {

// Layout of the header (integers little-endian):
//   0  8  magic "\x89TARNENC" (a first byte that no JSON or gzip starts with)
//   8  1  format version (1)
//   9  1  key kind: 1 passphrase through Argon2id v1.3, 2 a 32-byte key
//  10  2  reserved, zero
//  12  4  plaintext bytes per chunk
//  16  8  Argon2id operations limit (zero with a key)
//  24  8  Argon2id memory limit in bytes (zero with a key)
//  32 16  Argon2id salt (zero with a key)
//  48 24  secretstream header
// The first 48 bytes are the additional data of every chunk.
constexpr std::string_view kMagic{"\x89TARNENC", 8};
constexpr uint8_t kVersion = 1;
constexpr uint8_t kKindPassphrase = 1;
constexpr uint8_t kKindKey = 2;
constexpr size_t kBoundSize = 48;
constexpr size_t kHeaderSize = kBoundSize + crypto_secretstream_xchacha20poly1305_HEADERBYTES;
constexpr uint32_t kChunkSize = 64 * 1024;
constexpr uint32_t kMaxChunkSize = 16 * 1024 * 1024;
// A hostile header must not make the reader spend minutes or gigabytes on
// the key: libsodium's "sensitive" limits are the most a writer uses.
constexpr uint64_t kMaxOpsLimit = 16;
constexpr uint64_t kMaxMemLimit = uint64_t{1} << 30;

static_assert(crypto_pwhash_SALTBYTES == 16);
static_assert(kHeaderSize == 72);

void putLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint64_t getLE(std::string_view in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[at + static_cast<size_t>(i)]);
  return v;
}

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// A value that is wiped when it goes (a libsodium stream state).
template <typename T>
struct Wiped {
  T value{};
  Wiped() = default;
  ~Wiped() { sodium_memzero(&value, sizeof value); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
};

// A key that is wiped when it goes.
struct Key {
  unsigned char bytes[crypto_secretstream_xchacha20poly1305_KEYBYTES];
  Key() { sodium_memzero(bytes, sizeof bytes); }
  ~Key() { sodium_memzero(bytes, sizeof bytes); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
};

// A text that is wiped when it goes (passphrases, key file contents).
struct Secret {
  std::string text;
  Secret() = default;
  explicit Secret(std::string t) : text(std::move(t)) {}
  Secret(Secret&& o) noexcept : text(std::move(o.text)) {}
  Secret& operator=(Secret&& o) noexcept {
    wipe();
    text = std::move(o.text);
    return *this;
  }
  ~Secret() { wipe(); }
  void wipe() {
    if (!text.empty()) sodium_memzero(text.data(), text.size());
    text.clear();
  }
};

[[nodiscard]] Err deriveKey(Key& key, std::string_view passphrase, std::string_view salt, uint64_t ops, uint64_t mem) {
  if (crypto_pwhash(key.bytes, sizeof key.bytes, passphrase.data(), passphrase.size(), bytesOf(salt), ops,
                    static_cast<size_t>(mem), crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return DocumentKey.With(
        text::Sprintf("the key derivation needs %s of memory and could not have it", FormatSize(mem)));
  }
  return nullptr;
}

// A whole small file holding `what`; fails with the operating system's
// error. The file decides what a backup is sealed with and which documents
// are accepted, so it is checked as a configuration file is: it must be a
// regular file (a FIFO would block the run, a device read forever) that
// neither another user nor the group or others may change. One that anyone
// may read gets a warning: it unlocks every backup made with it.
Result<Secret> readSmallFile(const std::string& path, size_t limit, std::string_view what) {
  // Non-blocking, so that opening a FIFO without a writer does not wait.
  const fs::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return FromErrno(errno, "open", path);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return FromErrno(errno, "stat", path);
  std::string untrusted;
  if (!S_ISREG(info.st_mode)) {
    untrusted = "it is not a regular file";
  } else {
    untrusted = UntrustedBecause(info, ::geteuid());
  }
  if (!untrusted.empty()) {
    return NewPlain(text::Sprintf("%s is not used: %s", path, untrusted));
  }
  WarnIfOthersRead(path, info, what);
  Secret s;
  s.text.reserve(limit + 1);
  const int e = fs::ReadAll(fd.get(), s.text, limit);
  if (e == EFBIG) return NewPlain(text::Sprintf("%s: longer than %d bytes", path, limit));
  if (e != 0) return FromErrno(e, "read", path);
  return s;
}

// The key of a key file: 32 raw bytes, or 64 hexadecimal digits with an
// optional line feed.
[[nodiscard]] Err readKeyFile(const std::string& path, Key& key) {
  auto [file, err] = readSmallFile(path, 256, "a backup key");
  if (err) return DocumentKey.With(err->Text());
  std::string_view t = file.text;
  if (t.size() == sizeof key.bytes) {
    std::memcpy(key.bytes, t.data(), sizeof key.bytes);
    return nullptr;
  }
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  if (t.size() == 2 * sizeof key.bytes) {
    bool ok = true;
    for (size_t i = 0; i < sizeof key.bytes; ++i) {
      const int hi = ascii::HexValue(t[2 * i]);
      const int lo = ascii::HexValue(t[2 * i + 1]);
      ok = ok && hi >= 0 && lo >= 0;
      key.bytes[i] = static_cast<unsigned char>(((hi < 0 ? 0 : hi) << 4) | (lo < 0 ? 0 : lo));
    }
    if (ok) return nullptr;
  }
  return DocumentKey.With(text::Sprintf("the key file %s holds neither 32 bytes nor 64 hexadecimal digits", path));
}

// The terminal whose echo a prompt turned off, and its settings before:
// what a signal puts back before the run ends.
int promptFd = -1;
struct termios promptSaved {};

void restoreEcho() {
  if (promptFd >= 0) ::tcsetattr(promptFd, TCSANOW, &promptSaved);
}

// While it lives, the echo of `fd` is off, and the ending signals turn it
// back on before they end the run.
class EchoOff {
 public:
  EchoOff(int fd, const struct termios& saved) {
    promptSaved = saved;
    promptFd = fd;
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  ~EchoOff() {
    ::tcsetattr(promptFd, TCSAFLUSH, &promptSaved);
    promptFd = -1;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  EndingSignalGuard<restoreEcho> signals_{SIGINT, SIGTERM, SIGHUP, SIGQUIT};
};

// Reads one line from the controlling terminal without echo.
Result<Secret> askTerminal(const char* prompt) {
  const fs::Fd fd(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!fd) return NewPlain("no terminal to ask on");
  struct termios old {};
  std::optional<EchoOff> echoOff;
  if (::tcgetattr(fd.get(), &old) == 0) echoOff.emplace(fd.get(), old);
  (void)!::write(fd.get(), prompt, std::strlen(prompt));
  Secret line;
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line.text.push_back(c);
  }
  c = 0;
  echoOff.reset();
  if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
  return line;
}

// The passphrase: from the passphrase file, the environment or the
// terminal (twice when it protects a new backup).
// The passphrase the environment gave (TakePassphraseFromEnvironment).
Secret& environmentPassphrase() {
  static Secret held;
  return held;
}

Result<Secret> readPassphrase(const KeySource& source, bool confirm) {
  Secret pass;
  if (!source.passphraseFile.empty()) {
    auto [file, err] = readSmallFile(source.passphraseFile, 4096, "a backup passphrase");
    if (err) return DocumentKey.With(err->Text());
    std::string_view t = file.text;
    t = t.substr(0, t.find('\n'));
    if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
    pass = Secret(std::string(t));
  } else if (!environmentPassphrase().text.empty()) {
    pass = Secret(environmentPassphrase().text);
  } else {
    auto [typed, err] = askTerminal("Backup passphrase: ");
    if (err) {
      return DocumentKey.With(
          text::Sprintf("give --passphrase-file or --key-file, or set %s (%s)", kPassphraseVariable, err->Text()));
    }
    if (confirm && !typed.text.empty()) {
      auto [again, aerr] = askTerminal("Repeat the passphrase: ");
      if (aerr || again.text != typed.text) return DocumentKey.With("the two passphrases differ");
    }
    pass = std::move(typed);
  }
  if (pass.text.empty()) return DocumentKey.With("the passphrase is empty");
  return pass;
}

// Seals a text given in pieces: the header first, then one chunk each
// time a full chunk is held and more follows; the last chunk (empty only
// for an empty text) carries the final tag.
class Sealer {
 public:
  Sealer(const Key& key, uint8_t kind, std::string_view salt, const KdfLimits& kdf, ByteSink out)
      : out_(std::move(out)) {
    bound_.append(kMagic);
    bound_.push_back(static_cast<char>(kVersion));
    bound_.push_back(static_cast<char>(kind));
    putLE(bound_, 0, 2);
    putLE(bound_, kChunkSize, 4);
    putLE(bound_, kdf.opsLimit, 8);
    putLE(bound_, kdf.memLimit, 8);
    bound_.append(salt);
    unsigned char header[crypto_secretstream_xchacha20poly1305_HEADERBYTES];
    crypto_secretstream_xchacha20poly1305_init_push(&state_.value, header, key.bytes);
    header_ = bound_;
    header_.append(reinterpret_cast<const char*>(header), sizeof header);
    held_.reserve(kChunkSize);
  }
  ~Sealer() { sodium_memzero(held_.data(), held_.size()); }
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;

  [[nodiscard]] Err Write(std::string_view plain) {
    while (!plain.empty()) {
      if (held_.size() == kChunkSize) {
        if (Err e = push(false)) return e;
      }
      const size_t n = std::min<size_t>(kChunkSize - held_.size(), plain.size());
      held_.append(plain.substr(0, n));
      plain.remove_prefix(n);
    }
    return nullptr;
  }
  [[nodiscard]] Err Finish() { return push(true); }

 private:
  [[nodiscard]] Err push(bool last) {
    if (!header_.empty()) {
      if (Err e = out_(header_)) return e;
      header_.clear();
    }
    sealed_.resize(held_.size() + crypto_secretstream_xchacha20poly1305_ABYTES);
    crypto_secretstream_xchacha20poly1305_push(
        &state_.value, reinterpret_cast<unsigned char*>(sealed_.data()), nullptr, bytesOf(held_), held_.size(),
        bytesOf(bound_), bound_.size(),
        last ? crypto_secretstream_xchacha20poly1305_TAG_FINAL : crypto_secretstream_xchacha20poly1305_TAG_MESSAGE);
    sodium_memzero(held_.data(), held_.size());
    held_.clear();
    return out_(sealed_);
  }

  Wiped<crypto_secretstream_xchacha20poly1305_state> state_;
  ByteSink out_;
  std::string bound_;   // the fixed part of the header, bound to every chunk
  std::string header_;  // the whole header, until it is written
  std::string held_;    // plain text of the next chunk
  std::string sealed_;
};

Result<std::string> seal(std::string_view plain, const Key& key, uint8_t kind, std::string_view salt,
                         const KdfLimits& kdf) {
  std::string out;
  const size_t chunks = plain.size() / kChunkSize + 1;
  out.reserve(kHeaderSize + plain.size() + chunks * crypto_secretstream_xchacha20poly1305_ABYTES);
  Sealer sealer(key, kind, salt, kdf, [&out](std::string_view bytes) -> Err {
    out.append(bytes);
    return nullptr;
  });
  if (Err e = sealer.Write(plain)) return e;
  if (Err e = sealer.Finish()) return e;
  return out;
}

struct Header {
  uint8_t kind = 0;
  uint32_t chunk = 0;
  uint64_t ops = 0;
  uint64_t mem = 0;
  std::string_view salt;
};

Result<Header> readHeader(std::string_view sealed) {
  if (!IsEncryptedDocument(sealed)) return DocumentFormat.With("no encrypted backup header");
  if (sealed.size() < kHeaderSize) return DocumentDecrypt.With("the file is cut short");
  Header h;
  const auto version = static_cast<uint8_t>(sealed[8]);
  if (version != kVersion) {
    return DocumentFormat.With(text::Sprintf("encrypted backup format %d (this version reads format %d)",
                                             static_cast<int>(version), static_cast<int>(kVersion)));
  }
  h.kind = static_cast<uint8_t>(sealed[9]);
  h.chunk = static_cast<uint32_t>(getLE(sealed, 12, 4));
  h.ops = getLE(sealed, 16, 8);
  h.mem = getLE(sealed, 24, 8);
  h.salt = sealed.substr(32, crypto_pwhash_SALTBYTES);
  if (getLE(sealed, 10, 2) != 0 || (h.kind != kKindPassphrase && h.kind != kKindKey) || h.chunk == 0 ||
      h.chunk > kMaxChunkSize) {
    return DocumentFormat.With("the encrypted backup header is damaged");
  }
  if (h.kind == kKindPassphrase) {
    if (h.ops < crypto_pwhash_OPSLIMIT_MIN || h.mem < crypto_pwhash_MEMLIMIT_MIN) {
      return DocumentFormat.With("the encrypted backup header is damaged");
    }
    if (h.ops > kMaxOpsLimit || h.mem > kMaxMemLimit) {
      return DocumentFormat.With(text::Sprintf("the key derivation asks for more than %d passes or %s of memory",
                                               kMaxOpsLimit, FormatSize(kMaxMemLimit)));
    }
  }
  return h;
}

constexpr size_t kAbytes = crypto_secretstream_xchacha20poly1305_ABYTES;

// Opens the chunks that follow a container header, given in pieces of any
// size: a chunk is authenticated before its plain text goes to `out`, and
// that text is wiped once `out` has had it. Holds one stored chunk at most,
// and none while the pieces bring whole chunks.
class Opener {
 public:
  Opener(const Header& h, bool withPassphrase, ByteSink out)
      : chunk_(size_t{h.chunk} + kAbytes), withPassphrase_(withPassphrase), out_(std::move(out)) {}
  ~Opener() { sodium_memzero(plain_.data(), plain_.size()); }
  Opener(const Opener&) = delete;
  Opener& operator=(const Opener&) = delete;

  // Starts the stream of the whole container `header` with `key`.
  [[nodiscard]] Err Start(std::string_view header, const Key& key) {
    bound_ = header.substr(0, kBoundSize);
    if (crypto_secretstream_xchacha20poly1305_init_pull(&state_.value, bytesOf(header.substr(kBoundSize)), key.bytes) !=
        0) {
      return DocumentDecrypt.With("the encrypted backup header is damaged");
    }
    return nullptr;
  }

  [[nodiscard]] Err Feed(std::string_view sealed) {
    while (!sealed.empty()) {
      if (ended_) return DocumentDecrypt.With("data follows the end of the encrypted backup");
      if (held_.empty() && sealed.size() >= chunk_) {
        if (Err e = pull(sealed.substr(0, chunk_), false)) return e;
        sealed.remove_prefix(chunk_);
        continue;
      }
      if (held_.capacity() < chunk_) held_.reserve(chunk_);
      const size_t n = std::min(chunk_ - held_.size(), sealed.size());
      held_.append(sealed.substr(0, n));
      sealed.remove_prefix(n);
      if (held_.size() == chunk_) {
        Err e = pull(held_, false);
        held_.clear();
        if (e) return e;
      }
    }
    return nullptr;
  }

  // The stored bytes have ended: the chunk held is the last one, and must
  // carry the final tag.
  [[nodiscard]] Err Finish() {
    if (ended_) return nullptr;
    if (held_.size() < kAbytes) return DocumentDecrypt.With("the file is cut short");
    Err e = pull(held_, true);
    held_.clear();
    return e;
  }

 private:
  // Opens one chunk; `last` when no more follows.
  [[nodiscard]] Err pull(std::string_view sealed, bool last) {
    if (plain_.size() < chunk_ - kAbytes) plain_.assign(chunk_ - kAbytes, '\0');
    unsigned char tag = 0;
    unsigned long long written = 0;
    if (crypto_secretstream_xchacha20poly1305_pull(&state_.value, reinterpret_cast<unsigned char*>(plain_.data()),
                                                   &written, &tag, bytesOf(sealed), sealed.size(), bytesOf(bound_),
                                                   bound_.size()) != 0) {
      if (opened_ == 0) {
        return DocumentDecrypt.With(withPassphrase_ ? "wrong passphrase, or the file was changed"
                                                    : "wrong key, or the file was changed");
      }
      return DocumentDecrypt.With("the file was changed or damaged");
    }
    ++opened_;
    Err e;
    if (tag == crypto_secretstream_xchacha20poly1305_TAG_FINAL) {
      ended_ = true;
    } else if (last) {
      e = DocumentDecrypt.With("the file is cut short");
    }
    if (!e && written > 0) e = out_(std::string_view(plain_.data(), static_cast<size_t>(written)));
    sodium_memzero(plain_.data(), static_cast<size_t>(written));
    return e;
  }

  Wiped<crypto_secretstream_xchacha20poly1305_state> state_;
  const size_t chunk_;  // stored bytes of a whole chunk
  const bool withPassphrase_;
  ByteSink out_;
  std::string bound_;  // the fixed part of the header, bound to every chunk
  std::string held_;   // stored bytes of the next chunk, while they come in pieces
  std::string plain_;  // the text of the chunk being opened
  size_t opened_ = 0;  // chunks opened
  bool ended_ = false;
};

// Opens a whole container whose header `h` read.
Result<std::string> open(std::string_view sealed, const Header& h, const Key& key, bool withPassphrase) {
  // What was opened is wiped unless the whole file opens.
  Secret out;
  out.text.reserve(sealed.size());
  Opener opener(h, withPassphrase, [&out](std::string_view text) -> Err {
    out.text.append(text);
    return nullptr;
  });
  if (Err e = opener.Start(sealed.substr(0, kHeaderSize), key)) return e;
  if (Err e = opener.Feed(sealed.substr(kHeaderSize))) return e;
  if (Err e = opener.Finish()) return e;
  return std::move(out.text);
}

// The key of an encrypted document whose header `h` read, from `source` as
// the header's key kind asks.
[[nodiscard]] Err documentKey(const KeySource& source, const Header& h, Key& key) {
  if (h.kind == kKindKey) {
    if (source.keyFile.empty()) return DocumentKey.With("this backup was encrypted with a key file: give --key-file");
    return readKeyFile(source.keyFile, key);
  }
  if (!source.keyFile.empty() && source.passphraseFile.empty() && environmentPassphrase().text.empty()) {
    return DocumentKey.With("this backup was encrypted with a passphrase, not a key file");
  }
  auto [pass, err] = readPassphrase(source, false);
  if (err) return err;
  return deriveKey(key, pass.text, h.salt, h.ops, h.mem);
}

// A fresh salt and the key of a passphrase.
[[nodiscard]] Err passphraseKey(Key& key, std::string& salt, std::string_view passphrase, const KdfLimits& kdf) {
  salt.assign(crypto_pwhash_SALTBYTES, '\0');
  randombytes_buf(salt.data(), salt.size());
  return deriveKey(key, passphrase, salt, kdf.opsLimit, kdf.memLimit);
}

}  // namespace

KdfLimits DefaultKdfLimits() {
  return {crypto_pwhash_OPSLIMIT_MODERATE, crypto_pwhash_MEMLIMIT_MODERATE};
}

bool IsEncryptedDocument(std::string_view bytes) {
  return bytes.substr(0, kMagic.size()) == kMagic;
}

Result<std::string> SealDocument(std::string_view plain, std::string_view passphrase, std::string_view rawKey,
                                 const KdfLimits& kdf) {
  if (!sodiumReady()) return DocumentKey.With("the cryptography library cannot start");
  Key key;
  if (!rawKey.empty()) {
    if (rawKey.size() != sizeof key.bytes) return DocumentKey.With("a key has 32 bytes");
    std::memcpy(key.bytes, rawKey.data(), sizeof key.bytes);
    return seal(plain, key, kKindKey, std::string(crypto_pwhash_SALTBYTES, '\0'), KdfLimits{});
  }
  if (passphrase.empty()) return DocumentKey.With("the passphrase is empty");
  std::string salt;
  if (Err e = passphraseKey(key, salt, passphrase, kdf)) return e;
  return seal(plain, key, kKindPassphrase, salt, kdf);
}

Result<std::string> OpenDocument(std::string_view sealed, std::string_view passphrase, std::string_view rawKey) {
  if (!sodiumReady()) return DocumentKey.With("the cryptography library cannot start");
  auto [h, err] = readHeader(sealed);
  if (err) return err;
  Key key;
  if (h.kind == kKindKey) {
    if (rawKey.size() != sizeof key.bytes) return DocumentKey.With("this backup was encrypted with a key file");
    std::memcpy(key.bytes, rawKey.data(), sizeof key.bytes);
    return open(sealed, h, key, false);
  }
  if (passphrase.empty()) return DocumentKey.With("this backup was encrypted with a passphrase");
  if (Err e = deriveKey(key, passphrase, h.salt, h.ops, h.mem)) return e;
  return open(sealed, h, key, true);
}

bool CompressedByName(std::string_view name, bool encrypt) {
  return name.ends_with(".gz") || (encrypt && name.ends_with(".gz.enc"));
}

std::string MisleadingNameWarning(std::string_view name, bool encrypt) {
  if (!encrypt || !name.ends_with(".gz")) return {};
  std::string_view stem = name.substr(0, name.size() - 3);
  if (stem.ends_with(".enc")) stem.remove_suffix(4);
  if (stem.ends_with(".json")) stem.remove_suffix(5);
  return text::Sprintf(
      "%s is encrypted, so it is not gzip whatever its name says (zcat and file will not read it); "
      "name it %s.json.gz.enc",
      name, stem);
}

struct DocumentEncoder::Layers {
  Key key;
  std::unique_ptr<Sealer> sealer;
  std::unique_ptr<http::Deflater> deflater;
};

DocumentEncoder::DocumentEncoder() : layers_(std::make_unique<Layers>()) {}
DocumentEncoder::~DocumentEncoder() = default;

Result<std::unique_ptr<DocumentEncoder>> DocumentEncoder::New(const WriteOptions& options, ByteSink out) {
  std::unique_ptr<DocumentEncoder> encoder(new DocumentEncoder());
  Layers& l = *encoder->layers_;
  ByteSink inner = std::move(out);
  if (options.encrypt) {
    if (!sodiumReady()) return DocumentKey.With("the cryptography library cannot start");
    if (!options.key.keyFile.empty()) {
      if (Err e = readKeyFile(options.key.keyFile, l.key)) return e;
      l.sealer = std::make_unique<Sealer>(l.key, kKindKey, std::string(crypto_pwhash_SALTBYTES, '\0'), KdfLimits{},
                                          std::move(inner));
    } else {
      auto [pass, err] = readPassphrase(options.key, true);
      if (err) return err;
      // A short passphrase falls to guessing whatever the key derivation
      // costs; it still seals, as the operator chose it, but not silently.
      const auto characters = std::count_if(pass.text.begin(), pass.text.end(),
                                            [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; });
      if (characters < kMinPassphraseLength) {
        Warn(text::Sprintf("the passphrase has %d characters; use at least %d", characters, kMinPassphraseLength));
      }
      std::string salt;
      if (Err e = passphraseKey(l.key, salt, pass.text, options.kdf)) return e;
      l.sealer = std::make_unique<Sealer>(l.key, kKindPassphrase, salt, options.kdf, std::move(inner));
    }
    inner = [sealer = l.sealer.get()](std::string_view bytes) { return sealer->Write(bytes); };
  }
  if (options.gzip)
    l.deflater = std::make_unique<http::Deflater>(std::move(inner));
  else
    encoder->out_ = std::move(inner);
  return encoder;
}

Err DocumentEncoder::Write(std::string_view text) {
  if (text.empty()) return nullptr;
  return layers_->deflater ? layers_->deflater->Write(text) : out_(text);
}

Err DocumentEncoder::Finish() {
  if (layers_->deflater) {
    if (Err e = layers_->deflater->Finish()) return e;
  }
  return layers_->sealer ? layers_->sealer->Finish() : nullptr;
}

Result<std::string> EncodeDocument(std::string_view text, const WriteOptions& options) {
  std::string out;
  auto [encoder, err] = DocumentEncoder::New(options, [&out](std::string_view bytes) -> Err {
    out.append(bytes);
    return nullptr;
  });
  if (err) return err;
  if (Err e = encoder->Write(text)) return e;
  if (Err e = encoder->Finish()) return e;
  return out;
}

namespace {

// The key an encrypted document was opened with, and its container header:
// what a second reading of the same document uses instead of asking again.
struct HeldKey {
  Key key;
  std::string header;
  bool withPassphrase = false;
};

[[nodiscard]] Err changedSinceRead() {
  return DocumentDecrypt.With("the file changed since it was first read");
}

}  // namespace

struct DocumentDecoder::Layers {
  ReadOptions options;
  ByteSink out;
  // Left by an earlier reading of the same document (Again).
  std::shared_ptr<const HeldKey> key;
  std::optional<bool> wasEncrypted;

  // The outer layer: the first bytes until they tell whether the container
  // is there, then its header, then its chunks; or no container.
  enum class Stage { kStart, kHeader, kSealed, kPlain } stage = Stage::kStart;
  std::string held;  // the first bytes, then the header as it comes
  std::unique_ptr<Opener> opener;
  bool encrypted = false;

  // The inner layer: gzip or not, told by the first two bytes of the text
  // within the container (or of the file).
  bool innerKnown = false;
  std::string innerHeld;  // the first byte, while it may start the gzip magic
  std::unique_ptr<http::Inflater> inflater;
  bool compressed = false;
  ByteSink toOut;
  bool outFailed = false;  // the last error came from `out` or the size limit

  uint64_t storedLimit = UINT64_MAX;
  uint64_t storedCount = 0;
  uint64_t emitted = 0;
  Err failed;
  bool finished = false;

  [[nodiscard]] Err feed(std::string_view bytes);
  [[nodiscard]] Err finish();
  [[nodiscard]] Err startPlain();
  [[nodiscard]] Err startContainer();
  [[nodiscard]] Err header(std::string_view bytes);
  [[nodiscard]] Err inner(std::string_view bytes);
  [[nodiscard]] Err pass(std::string_view bytes);
  [[nodiscard]] Err innerFinish();
  [[nodiscard]] Err emit(std::string_view text);
};

Err DocumentDecoder::Layers::feed(std::string_view bytes) {
  if (stage == Stage::kStart) {
    const size_t n = std::min(kMagic.size() - held.size(), bytes.size());
    held.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (held.size() < kMagic.size() && kMagic.starts_with(held)) return nullptr;
    if (Err e = held == kMagic ? startContainer() : startPlain()) return e;
  }
  switch (stage) {
    case Stage::kHeader:
      return header(bytes);
    case Stage::kSealed:
      return opener->Feed(bytes);
    default:
      return inner(bytes);
  }
}

Err DocumentDecoder::Layers::finish() {
  switch (stage) {
    case Stage::kStart:
      // Fewer bytes than the container magic has.
      if (Err e = startPlain()) return e;
      break;
    case Stage::kHeader:
      return readHeader(held).err;  // cut short
    case Stage::kSealed:
      if (Err e = opener->Finish()) return e;
      break;
    case Stage::kPlain:
      break;
  }
  return innerFinish();
}

Err DocumentDecoder::Layers::startPlain() {
  if (wasEncrypted.value_or(false)) return changedSinceRead();
  if (!options.key.keyFile.empty() || !options.key.passphraseFile.empty()) {
    // Whoever can replace a stored encrypted backup, without being able to
    // read it, must not be able to have their own configuration restored.
    return DocumentNotEncrypted.With(options.withoutKey.empty() ? std::string("give no key") : options.withoutKey);
  }
  stage = Stage::kPlain;
  std::string first;
  first.swap(held);
  return inner(first);
}

Err DocumentDecoder::Layers::startContainer() {
  if (wasEncrypted.has_value() && !*wasEncrypted) return changedSinceRead();
  if (!sodiumReady()) return DocumentKey.With("the cryptography library cannot start");
  encrypted = true;
  stage = Stage::kHeader;
  held.reserve(kHeaderSize);
  return nullptr;
}

Err DocumentDecoder::Layers::header(std::string_view bytes) {
  const size_t n = std::min(kHeaderSize - held.size(), bytes.size());
  held.append(bytes.substr(0, n));
  bytes.remove_prefix(n);
  if (held.size() < kHeaderSize) return nullptr;
  auto [h, err] = readHeader(held);
  if (err) return err;
  if (key) {
    if (key->header != held) return changedSinceRead();
  } else {
    auto fresh = std::make_shared<HeldKey>();
    fresh->header = held;
    fresh->withPassphrase = h.kind == kKindPassphrase;
    if (Err e = documentKey(options.key, h, fresh->key)) return e;
    key = std::move(fresh);
  }
  opener = std::make_unique<Opener>(h, key->withPassphrase, [this](std::string_view text) { return inner(text); });
  if (Err e = opener->Start(held, key->key)) return e;
  stage = Stage::kSealed;
  return opener->Feed(bytes);
}

Err DocumentDecoder::Layers::inner(std::string_view bytes) {
  if (!innerKnown) {
    if (bytes.empty()) return nullptr;
    if (innerHeld.empty() && bytes.size() == 1 && bytes[0] == '\x1f') {
      innerHeld.assign(bytes);
      return nullptr;
    }
    const char magic[2] = {innerHeld.empty() ? bytes[0] : innerHeld[0],
                           innerHeld.empty() ? (bytes.size() > 1 ? bytes[1] : '\0') : bytes[0]};
    innerKnown = true;
    compressed = http::IsGzip(std::string_view(magic, sizeof magic));
    if (compressed) inflater = std::make_unique<http::Inflater>(true);
    if (!innerHeld.empty()) {
      Err e = pass(innerHeld);
      sodium_memzero(innerHeld.data(), innerHeld.size());
      innerHeld.clear();
      if (e) return e;
    }
  }
  return pass(bytes);
}

Err DocumentDecoder::Layers::pass(std::string_view bytes) {
  if (!inflater) return emit(bytes);
  if (bytes.empty()) return nullptr;
  Err e = inflater->Feed(bytes, toOut);
  if (e && !outFailed) return WrapMessage("The compressed backup is damaged", e);
  return e;
}

Err DocumentDecoder::Layers::innerFinish() {
  if (!innerKnown) {
    // No text, or one byte.
    innerKnown = true;
    Err e = emit(innerHeld);
    sodium_memzero(innerHeld.data(), innerHeld.size());
    innerHeld.clear();
    return e;
  }
  if (inflater && !inflater->Complete()) {
    return WrapMessage("The compressed backup is damaged", NewPlain("unexpected EOF"));
  }
  return nullptr;
}

Err DocumentDecoder::Layers::emit(std::string_view text) {
  if (text.empty()) return nullptr;
  if (text.size() > options.maxSize - emitted) {
    outFailed = true;
    return http::TooLarge.With(FormatSize(options.maxSize));
  }
  emitted += text.size();
  Err e = out(text);
  if (e) outFailed = true;
  return e;
}

DocumentDecoder::DocumentDecoder() : layers_(std::make_unique<Layers>()) {}
DocumentDecoder::~DocumentDecoder() = default;

Result<std::unique_ptr<DocumentDecoder>> DocumentDecoder::New(const ReadOptions& options, ByteSink out) {
  std::unique_ptr<DocumentDecoder> decoder(new DocumentDecoder());
  Layers& l = *decoder->layers_;
  l.options = options;
  l.out = std::move(out);
  l.toOut = [&l](std::string_view text) { return l.emit(text); };
  // A stored document is never much larger than its text (gzip and the
  // container add a few bytes per block).
  l.storedLimit = options.maxSize > UINT64_MAX / 2 ? UINT64_MAX : options.maxSize + options.maxSize / 8 + 4096;
  return decoder;
}

Err DocumentDecoder::Feed(std::string_view stored) {
  Layers& l = *layers_;
  if (l.failed) return l.failed;
  if (l.finished) return l.failed = NewPlain("the stored document was already finished");
  if (stored.size() > l.storedLimit - l.storedCount) {
    return l.failed = http::TooLarge.With(FormatSize(l.options.maxSize));
  }
  l.storedCount += stored.size();
  l.failed = l.feed(stored);
  return l.failed;
}

Err DocumentDecoder::Finish() {
  Layers& l = *layers_;
  if (l.failed || l.finished) return l.failed;
  l.finished = true;
  l.failed = l.finish();
  return l.failed;
}

bool DocumentDecoder::encrypted() const {
  return layers_->encrypted;
}

bool DocumentDecoder::compressed() const {
  return layers_->compressed;
}

Result<std::unique_ptr<DocumentDecoder>> DocumentDecoder::Again(ByteSink out) const {
  auto again = New(layers_->options, std::move(out));
  if (again.err) return again.err;
  Layers& l = *again.value->layers_;
  l.key = layers_->key;
  if (layers_->stage != Layers::Stage::kStart) l.wasEncrypted = layers_->encrypted;
  return std::move(again.value);
}

namespace {

// Appends `piece` to `text`, with room for no more than `limit` bytes in all
// (the usual doubling could take twice the limit). A text that outgrows its
// room moves, and the room it leaves is wiped: it may hold decrypted text.
void appendWithin(std::string& text, std::string_view piece, uint64_t limit) {
  const size_t need = text.size() + piece.size();
  if (need > text.capacity()) {
    std::string bigger;
    bigger.reserve(static_cast<size_t>(std::min<uint64_t>(limit, std::max(need, text.capacity() * 2))));
    bigger.append(text);
    sodium_memzero(text.data(), text.size());
    text.swap(bigger);
  }
  text.append(piece);
}

// A whole document in memory: `read` gives the stored bytes to the decoder
// and finishes it; `storedSize`, when known, makes room for the text at once.
Result<DecodedDocument> decodeWhole(const ReadOptions& options, uint64_t storedSize,
                                    const std::function<Err(DocumentDecoder&)>& read) {
  // What was decoded is wiped unless the whole document decodes.
  Secret text;
  text.text.reserve(static_cast<size_t>(std::min(storedSize, options.maxSize)));
  auto [decoder, err] = DocumentDecoder::New(options, [&text, &options](std::string_view piece) -> Err {
    appendWithin(text.text, piece, options.maxSize);
    return nullptr;
  });
  if (err) return err;
  if (Err e = read(*decoder)) return e;
  DecodedDocument doc;
  doc.text = std::move(text.text);
  doc.encrypted = decoder->encrypted();
  doc.compressed = decoder->compressed();
  return doc;
}

// The stored document `path` opened for reading: standard input when empty,
// refused when it is a terminal.
constexpr size_t kReadPiece = 64 * 1024;

}  // namespace

Err OpenStoredFile(const std::string& path, StoredFile& in) {
  in.name = path.empty() ? "/dev/stdin" : path;
  if (!path.empty()) {
    in.file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.file) return FromErrno(errno, "open", in.name);
    in.fd = in.file.get();
  } else if (::isatty(in.fd) == 1) {
    // Waiting for a document typed by hand helps nobody.
    return NewPlain(
        "standard input is a terminal; give the document as a file (tarn-cli restore backup.json) "
        "or through a pipe (zcat backup.json.gz | tarn-cli restore)");
  }
  return nullptr;
}

Result<DecodedDocument> DecodeDocument(std::string_view bytes, const ReadOptions& options) {
  return decodeWhole(options, bytes.size(), [bytes](DocumentDecoder& decoder) -> Err {
    if (Err e = decoder.Feed(bytes)) return e;
    return decoder.Finish();
  });
}

Err ReadDocumentTo(int fd, const std::string& name, DocumentDecoder& decoder, const ByteSink& passed) {
  std::string piece(kReadPiece, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0) {
      const int errnum = errno;
      if (errnum == EINTR) continue;
      return FromErrno(errnum, "read", name);
    }
    if (n == 0) return decoder.Finish();
    const std::string_view stored(piece.data(), static_cast<size_t>(n));
    if (passed) {
      if (Err e = passed(stored)) return e;
    }
    if (Err e = decoder.Feed(stored)) return e;
  }
}

Err ReadDocumentTo(const std::string& path, DocumentDecoder& decoder) {
  StoredFile in;
  if (Err e = OpenStoredFile(path, in)) return e;
  return ReadDocumentTo(in.fd, in.name, decoder);
}

ReadOptions CommandReadOptions(const Options& options) {
  ReadOptions o;
  o.key.keyFile = options.KeyFile;
  o.key.passphraseFile = options.PassphraseFile;
  o.maxSize = options.MaxAnswerSize == 0 ? kDefaultMaxAnswerSize : options.MaxAnswerSize;
  // How the key came, as how to take it back.
  const bool byKey = !o.key.keyFile.empty();
  const std::string option = byKey ? "key-file" : "passphrase-file";
  const std::string origin = options.Origin(option);
  if (origin.starts_with("--")) {
    o.withoutKey = "remove " + origin;
  } else if (origin == (byKey ? "TARN_BACKUP_KEY_FILE" : "TARN_BACKUP_PASSPHRASE_FILE")) {
    o.withoutKey = text::Sprintf("unset %s or give --%s ''", origin, option);
  } else if (!origin.empty()) {
    o.withoutKey =
        text::Sprintf("remove %s from %s or give --%s ''", byKey ? "key_file" : "passphrase_file", origin, option);
  }
  return o;
}

Result<DecodedDocument> ReadDocument(const std::string& path, const ReadOptions& options) {
  StoredFile in;
  if (Err e = OpenStoredFile(path, in)) return e;
  uint64_t storedSize = 0;
  if (struct stat st{}; ::fstat(in.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    storedSize = static_cast<uint64_t>(st.st_size);
  }
  return decodeWhole(options, storedSize,
                     [&in](DocumentDecoder& decoder) { return ReadDocumentTo(in.fd, in.name, decoder); });
}

void TakePassphraseFromEnvironment() {
  const std::string name(kPassphraseVariable);
  char* value = std::getenv(name.c_str());
  if (value == nullptr) return;
  if (*value != '\0') {
    environmentPassphrase().text.reserve(std::strlen(value));
    environmentPassphrase().text.assign(value);
  }
  // The entry "NAME=value" leaves the environment, then its bytes are wiped
  // where the process's start put them (what /proc shows of it).
  char* entry = value - name.size() - 1;
  const size_t length = name.size() + 1 + std::strlen(value);
  ::unsetenv(name.c_str());
  sodium_memzero(entry, length);
}

}  // namespace tarn::cmd
