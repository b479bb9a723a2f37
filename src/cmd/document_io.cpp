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

Result<std::string> open(std::string_view sealed, const Header& h, const Key& key, bool withPassphrase) {
  const std::string_view bound = sealed.substr(0, kBoundSize);
  Wiped<crypto_secretstream_xchacha20poly1305_state> state;
  if (crypto_secretstream_xchacha20poly1305_init_pull(&state.value, bytesOf(sealed.substr(kBoundSize)), key.bytes) !=
      0) {
    return DocumentDecrypt.With("the encrypted backup header is damaged");
  }
  // What was opened is wiped unless the whole file opens.
  Secret out;
  size_t at = kHeaderSize;
  constexpr size_t abytes = crypto_secretstream_xchacha20poly1305_ABYTES;
  for (int index = 0;; ++index) {
    const size_t left = sealed.size() - at;
    if (left < abytes) return DocumentDecrypt.With("the file is cut short");
    const size_t n = std::min<size_t>(left, size_t{h.chunk} + abytes);
    const size_t start = out.text.size();
    out.text.resize(start + n - abytes);
    unsigned char tag = 0;
    unsigned long long written = 0;
    if (crypto_secretstream_xchacha20poly1305_pull(
            &state.value, reinterpret_cast<unsigned char*>(out.text.data() + start), &written, &tag,
            bytesOf(sealed.substr(at, n)), n, bytesOf(bound), bound.size()) != 0) {
      if (index == 0) {
        return DocumentDecrypt.With(withPassphrase ? "wrong passphrase, or the file was changed"
                                                   : "wrong key, or the file was changed");
      }
      return DocumentDecrypt.With("the file was changed or damaged");
    }
    out.text.resize(start + written);
    at += n;
    if (tag == crypto_secretstream_xchacha20poly1305_TAG_FINAL) {
      if (at != sealed.size()) return DocumentDecrypt.With("data follows the end of the encrypted backup");
      return std::move(out.text);
    }
    if (n != size_t{h.chunk} + abytes) return DocumentDecrypt.With("the file is cut short");
  }
}

// A fresh salt and the key of a passphrase.
[[nodiscard]] Err passphraseKey(Key& key, std::string& salt, std::string_view passphrase, const KdfLimits& kdf) {
  salt.assign(crypto_pwhash_SALTBYTES, '\0');
  randombytes_buf(salt.data(), salt.size());
  return deriveKey(key, passphrase, salt, kdf.opsLimit, kdf.memLimit);
}

Result<std::string> inflateDocument(std::string_view data, uint64_t maxSize) {
  auto r = http::Gunzip(data, maxSize > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(maxSize));
  if (r.err && !Is(r.err, http::TooLarge)) return WrapMessage("The compressed backup is damaged", r.err);
  return r;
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

Result<DecodedDocument> DecodeDocument(std::string_view bytes, const ReadOptions& options) {
  DecodedDocument doc;
  std::string plain;
  if (IsEncryptedDocument(bytes)) {
    if (!sodiumReady()) return DocumentKey.With("the cryptography library cannot start");
    auto [h, herr] = readHeader(bytes);
    if (herr) return herr;
    Key key;
    Result<std::string> opened;
    if (h.kind == kKindKey) {
      if (options.key.keyFile.empty()) {
        return DocumentKey.With("this backup was encrypted with a key file: give --key-file");
      }
      if (Err e = readKeyFile(options.key.keyFile, key)) return e;
      opened = open(bytes, h, key, false);
    } else {
      if (!options.key.keyFile.empty() && options.key.passphraseFile.empty() && environmentPassphrase().text.empty()) {
        return DocumentKey.With("this backup was encrypted with a passphrase, not a key file");
      }
      auto [pass, perr] = readPassphrase(options.key, false);
      if (perr) return perr;
      if (Err e = deriveKey(key, pass.text, h.salt, h.ops, h.mem)) return e;
      opened = open(bytes, h, key, true);
    }
    if (opened.err) return opened.err;
    plain = std::move(opened.value);
    bytes = plain;
    doc.encrypted = true;
  }
  if (!doc.encrypted && (!options.key.keyFile.empty() || !options.key.passphraseFile.empty())) {
    // Whoever can replace a stored encrypted backup, without being able to
    // read it, must not be able to have their own configuration restored.
    return DocumentNotEncrypted.With(options.withoutKey.empty() ? std::string("give no key") : options.withoutKey);
  }
  if (http::IsGzip(bytes)) {
    auto [text, err] = inflateDocument(bytes, options.maxSize);
    if (!plain.empty()) sodium_memzero(plain.data(), plain.size());
    if (err) return err;
    doc.text = std::move(text);
    doc.compressed = true;
    return doc;
  }
  if (bytes.size() > options.maxSize) return http::TooLarge.With(FormatSize(options.maxSize));
  doc.text = plain.empty() ? std::string(bytes) : std::move(plain);
  return doc;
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
  fs::Fd file;
  int fd = STDIN_FILENO;
  const std::string name = path.empty() ? "/dev/stdin" : path;
  if (!path.empty()) {
    file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return FromErrno(errno, "open", name);
    fd = file.get();
  } else if (::isatty(fd) == 1) {
    // Waiting for a document typed by hand helps nobody.
    return NewPlain(
        "standard input is a terminal; give the document as a file (tarn-cli restore backup.json) "
        "or through a pipe (zcat backup.json.gz | tarn-cli restore)");
  }
  // A stored document is never much larger than its text (gzip and the
  // container add a few bytes per block): stop reading a huge input early.
  const uint64_t readLimit =
      options.maxSize > UINT64_MAX / 2 ? UINT64_MAX : options.maxSize + options.maxSize / 8 + 4096;
  std::string data;
  // A file's size is known: no room is taken twice while it is read.
  if (struct stat st{}; ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), readLimit)) + 1);
  }
  const int errnum = fs::ReadAll(fd, data, readLimit);
  if (errnum == EFBIG) return http::TooLarge.With(FormatSize(options.maxSize));
  if (errnum != 0) return FromErrno(errnum, "read", name);
  return DecodeDocument(data, options);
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
