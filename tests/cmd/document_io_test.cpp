// The stored forms of a backup document: gzip, the encrypted container, and
// the one reader that peels them off.
#include "cmd/document_io.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/http/gzip.h"
#include "support/tempdir.h"

namespace tarn::cmd {
namespace {

using tarn::testing::TempDir;

// The cheapest key derivation, so the tests spend no seconds on it; the
// container stores the limits, so the reader follows them.
const KdfLimits kFast{crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};

const std::string kDoc = R"({"backupDate":"2026-01-02T03:04:05Z","overwrite":false,"proxy":"http://u:s3cret@p:3128"})";

std::string withPassphraseFile(const TempDir& dir, const std::string& pass) {
  dir.Write("pass", pass + "\n");
  return (dir / "pass").string();
}

// Stored bytes of a whole container chunk (64 KiB of text and its tag).
constexpr size_t kChunk = 64 * 1024 + crypto_secretstream_xchacha20poly1305_ABYTES;

// A document of about 300 KiB of random names, which gzip shrinks little:
// compressed, it still spans several container chunks.
const std::string& bigDocument() {
  static const std::string doc = [] {
    const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string s = "{\"tenants\":[";
    uint64_t x = 0x9e3779b97f4a7c15;
    while (s.size() < 300 * 1024) {
      s.append("{\"name\":\"");
      for (int i = 0; i < 48; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        s.push_back(alphabet[x % 62]);
      }
      s.append("\"},");
    }
    s.back() = ']';
    s.push_back('}');
    return s;
  }();
  return doc;
}

// How stored bytes are cut into pieces: pieces of `step` bytes, or pieces
// that end at `ends` (and at the end).
struct Pieces {
  std::string name;
  size_t step = 0;
  std::vector<size_t> ends;
};

Pieces inOnePiece() {
  return {"whole", 0, {}};
}

Pieces every(size_t step) {
  std::string name = std::to_string(step);
  name.append("-byte pieces");
  return {name, step, {}};
}

// Cuts on each side of where the layers change: the gzip and container
// magic, the container header and every chunk.
Pieces acrossBoundaries(size_t size) {
  Pieces p{"across the boundaries", 0, {1, 2, 3, 7, 8, 9, 71, 72, 73}};
  for (size_t end = 72 + kChunk; end <= size + 1; end += kChunk) {
    p.ends.insert(p.ends.end(), {end - 1, end, end + 1});
  }
  return p;
}

// What a decoder made of stored bytes.
struct Decoded {
  std::string text;
  Err err;
  bool atFinish = false;  // the error came from Finish
  bool encrypted = false;
  bool compressed = false;
};

// Feeds `stored` to `decoder` in `pieces`, up to the first error, and
// finishes it.
void feedIn(DocumentDecoder& decoder, std::string_view stored, const Pieces& pieces, Decoded& d) {
  size_t at = 0;
  size_t next = 0;
  while (at < stored.size()) {
    size_t end = stored.size();
    if (pieces.step > 0) {
      end = std::min(end, at + pieces.step);
    } else {
      while (next < pieces.ends.size() && pieces.ends[next] <= at) ++next;
      if (next < pieces.ends.size()) end = std::min(end, pieces.ends[next]);
    }
    d.err = decoder.Feed(stored.substr(at, end - at));
    if (d.err) return;
    at = end;
  }
  d.err = decoder.Finish();
  d.atFinish = true;
  d.encrypted = decoder.encrypted();
  d.compressed = decoder.compressed();
}

ByteSink into(Decoded& d) {
  return [&d](std::string_view piece) -> Err {
    d.text.append(piece);
    return nullptr;
  };
}

Decoded decodeIn(std::string_view stored, const ReadOptions& options, const Pieces& pieces) {
  Decoded d;
  auto [decoder, err] = DocumentDecoder::New(options, into(d));
  if (err) {
    d.err = err;
    return d;
  }
  feedIn(*decoder, stored, pieces, d);
  return d;
}

// A stored form of a document: its layers and the key that seals it.
struct StoredForm {
  const char* name;
  bool gzip;
  bool encrypt;
  std::string keyFile;
  std::string passFile;

  WriteOptions writeOptions() const {
    WriteOptions w;
    w.gzip = gzip;
    w.encrypt = encrypt;
    w.key = {keyFile, passFile};
    w.kdf = kFast;
    return w;
  }
};

TEST(DocumentIOTest, EveryStoredFormReadsBackWithItsLayers) {
  TempDir dir;
  const std::string pass = withPassphraseFile(dir, "correct horse");
  dir.Write("key", std::string(32, '\x07'));
  dir.Write("hexkey", std::string(64, 'a') + "\n");
  const StoredForm cases[] = {
      {"plain", false, false, "", ""},
      {"gzip", true, false, "", ""},
      {"passphrase", false, true, "", pass},
      {"raw key file", false, true, (dir / "key").string(), ""},
      {"hex key file", false, true, (dir / "hexkey").string(), ""},
      {"gzip then passphrase", true, true, "", pass},
  };
  for (const StoredForm& c : cases) {
    SCOPED_TRACE(c.name);
    const WriteOptions w = c.writeOptions();
    auto [stored, err] = EncodeDocument(kDoc, w);
    ASSERT_FALSE(err) << err->Text();
    EXPECT_EQ(IsEncryptedDocument(stored), c.encrypt);
    if (c.encrypt) {
      EXPECT_EQ(stored.find("s3cret"), std::string::npos);
    }
    ReadOptions r;
    r.key = w.key;
    auto [doc, rerr] = DecodeDocument(stored, r);
    ASSERT_FALSE(rerr) << rerr->Text();
    EXPECT_EQ(doc.text, kDoc);
    EXPECT_EQ(doc.encrypted, c.encrypt);
    EXPECT_EQ(doc.compressed, c.gzip);
  }
}

TEST(DocumentIOTest, AnyChangedByteCutOrAdditionFailsToOpen) {
  auto [sealed, err] = SealDocument(kDoc, "pw", "", kFast);
  ASSERT_FALSE(err);
  ASSERT_FALSE(OpenDocument(sealed, "pw", "").err);
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::string changed = sealed;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    EXPECT_TRUE(OpenDocument(changed, "pw", "").err) << "byte " << i;
  }
  for (size_t n = 0; n < sealed.size(); ++n) {
    EXPECT_TRUE(OpenDocument(sealed.substr(0, n), "pw", "").err) << "cut to " << n;
  }
  EXPECT_TRUE(OpenDocument(sealed + "x", "pw", "").err);

  auto wrong = OpenDocument(sealed, "PW", "");
  ASSERT_TRUE(wrong.err);
  EXPECT_TRUE(Is(wrong.err, DocumentDecrypt));
  EXPECT_NE(wrong.err->Text().find("wrong passphrase"), std::string::npos) << wrong.err->Text();
}

TEST(DocumentIOTest, AFileCutAtAChunkBoundaryDoesNotPassForComplete) {
  // Three chunks; dropping the last whole chunk leaves a stream that
  // authenticates chunk by chunk but lacks its final tag.
  const std::string big(150 * 1024, 'x');
  auto [sealed, err] = SealDocument(big, "", std::string(32, 'k'), {});
  ASSERT_FALSE(err);
  const size_t chunk = 64 * 1024 + crypto_secretstream_xchacha20poly1305_ABYTES;
  const std::string twoChunks = sealed.substr(0, 72 + 2 * chunk);
  auto r = OpenDocument(twoChunks, "", std::string(32, 'k'));
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err->Text().find("cut short"), std::string::npos) << r.err->Text();
  EXPECT_EQ(OpenDocument(sealed, "", std::string(32, 'k')).value, big);
}

TEST(DocumentIOTest, HostileOrForeignHeadersAreRefusedBeforeAnyWork) {
  auto [sealed, err] = SealDocument(kDoc, "pw", "", kFast);
  ASSERT_FALSE(err);
  auto patched = [&](size_t at, std::string bytes) {
    std::string s = sealed;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  struct Case {
    const char* name;
    std::string input;
    const Error* id;
    const char* says;
  };
  const Case cases[] = {
      {"newer format", patched(8, "\x02"), &DocumentFormat, "format 2"},
      {"memory limit of 1 TiB", patched(24, std::string("\0\0\0\0\0\x01\0\0", 8)), &DocumentFormat, "memory"},
      {"a billion passes", patched(16, std::string("\0\xca\x9a\x3b\0\0\0\0", 8)), &DocumentFormat, "passes"},
      {"unknown key kind", patched(9, "\x09"), &DocumentFormat, "damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = OpenDocument(c.input, "pw", "");
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(Is(r.err, *c.id)) << r.err->Text();
    EXPECT_NE(r.err->Text().find(c.says), std::string::npos) << r.err->Text();
  }
}

TEST(DocumentIOTest, KeysMustMatchTheWayTheBackupWasSealed) {
  TempDir dir;
  dir.Write("short", "0123");
  dir.Write("key", std::string(32, 'k'));
  const std::string pass = withPassphraseFile(dir, "pw");
  auto [byKey, err] = SealDocument(kDoc, "", std::string(32, 'k'), {});
  ASSERT_FALSE(err);
  auto [byPass, perr] = SealDocument(kDoc, "pw", "", kFast);
  ASSERT_FALSE(perr);

  ReadOptions passOnly;
  passOnly.key.passphraseFile = pass;
  auto r = DecodeDocument(byKey, passOnly);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err->Text().find("--key-file"), std::string::npos) << r.err->Text();

  ReadOptions keyOnly;
  keyOnly.key.keyFile = (dir / "key").string();
  r = DecodeDocument(byPass, keyOnly);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err->Text().find("passphrase"), std::string::npos) << r.err->Text();

  ReadOptions shortKey;
  shortKey.key.keyFile = (dir / "short").string();
  r = DecodeDocument(byKey, shortKey);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(Is(r.err, DocumentKey));
  EXPECT_EQ(DecodeDocument(byKey, keyOnly).value.text, kDoc);
}

TEST(DocumentIOTest, DecompressionStopsAtTheSizeLimit) {
  // 64 MiB of blanks gzip to about 64 KiB; with a 1 MiB limit the reader
  // stops early instead of inflating it all.
  auto [bomb, err] = http::Gzip(std::string(64 << 20, ' '));
  ASSERT_FALSE(err);
  ReadOptions r;
  r.maxSize = 1 << 20;
  auto d = DecodeDocument(bomb, r);
  ASSERT_TRUE(d.err);
  EXPECT_TRUE(Is(d.err, http::TooLarge));
  EXPECT_NE(d.err->Text().find("1 MiB"), std::string::npos) << d.err->Text();
  // A plain document over the limit is refused the same way.
  EXPECT_TRUE(Is(DecodeDocument(std::string(2 << 20, ' '), r).err, http::TooLarge));

  // And inside the encryption too.
  auto [sealed, serr] = SealDocument(bomb, "", std::string(32, 'k'), {});
  ASSERT_FALSE(serr);
  TempDir dir;
  dir.Write("key", std::string(32, 'k'));
  r.key.keyFile = (dir / "key").string();
  EXPECT_TRUE(Is(DecodeDocument(sealed, r).err, http::TooLarge));
}

TEST(DocumentIOTest, TheDecoderReadsEveryStoredFormInPiecesOfAnySize) {
  TempDir dir;
  const std::string pass = withPassphraseFile(dir, "correct horse");
  dir.Write("key", std::string(32, '\x07'));
  const std::string& text = bigDocument();
  const StoredForm forms[] = {
      {"plain", false, false, "", ""},
      {"gzip", true, false, "", ""},
      {"key file", false, true, (dir / "key").string(), ""},
      {"passphrase", false, true, "", pass},
      {"gzip then passphrase", true, true, "", pass},
  };
  for (const StoredForm& f : forms) {
    SCOPED_TRACE(f.name);
    const WriteOptions w = f.writeOptions();
    auto [stored, err] = EncodeDocument(text, w);
    ASSERT_FALSE(err) << err->Text();
    // Each form spans at least three chunks, so the pieces cross them.
    ASSERT_GT(stored.size(), 72 + 2 * kChunk);
    ReadOptions r;
    r.key = w.key;
    auto whole = DecodeDocument(stored, r);
    ASSERT_FALSE(whole.err) << whole.err->Text();
    EXPECT_TRUE(whole.value.text == text);
    const Pieces plans[] = {inOnePiece(), every(1), every(7), acrossBoundaries(stored.size())};
    for (const Pieces& pieces : plans) {
      SCOPED_TRACE(pieces.name);
      Decoded d = decodeIn(stored, r, pieces);
      ASSERT_FALSE(d.err) << d.err->Text();
      EXPECT_TRUE(d.text == text) << d.text.size() << " bytes of " << text.size();
      EXPECT_EQ(d.encrypted, f.encrypt);
      EXPECT_EQ(d.compressed, f.gzip);
    }
  }
}

TEST(DocumentIOTest, ShortDocumentsAreToldApartWhenTheyEnd) {
  // Fewer bytes than a magic holds: the decoder waits for them, then
  // decides as the whole reader does.
  struct Case {
    const char* name;
    std::string stored;
    const char* text;  // or, when null, a failure that says `says`
    const char* says;
  };
  const Case cases[] = {
      {"empty", "", "", nullptr},
      {"one byte", "{", "{", nullptr},
      {"the first byte of the gzip magic", "\x1f", "\x1f", nullptr},
      {"the start of the container magic", "\x89TAR", "\x89TAR", nullptr},
      {"the gzip magic alone", "\x1f\x8b", nullptr, "The compressed backup is damaged"},
      {"the container magic alone", "\x89TARNENC", nullptr, "cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = DecodeDocument(c.stored, {});
    Decoded d = decodeIn(c.stored, {}, every(1));
    if (c.text != nullptr) {
      ASSERT_FALSE(d.err) << d.err->Text();
      EXPECT_EQ(d.text, c.text);
      EXPECT_EQ(whole.value.text, c.text);
      EXPECT_FALSE(d.encrypted || d.compressed);
    } else {
      ASSERT_TRUE(d.err && whole.err);
      EXPECT_TRUE(d.atFinish);
      EXPECT_NE(d.err->Text().find(c.says), std::string::npos) << d.err->Text();
      EXPECT_EQ(d.err->Text(), whole.err->Text());
    }
  }
}

TEST(DocumentIOTest, TheDecoderFailsAsTheWholeReaderDoesAndAsEarlyAsItCan) {
  TempDir dir;
  dir.Write("key", std::string(32, 'k'));
  dir.Write("other", std::string(32, 'o'));
  const std::string keyFile = (dir / "key").string();
  const std::string& text = bigDocument();
  const std::string rawKey(32, 'k');
  auto [sealed, err] = SealDocument(text, "", rawKey, {});
  ASSERT_FALSE(err);
  auto [gz, gerr] = http::Gzip(text);
  ASSERT_FALSE(gerr);
  auto [sealedGz, sgerr] = SealDocument(gz, "", rawKey, {});
  ASSERT_FALSE(sgerr);
  auto [sealedCutGz, cgerr] = SealDocument(gz.substr(0, gz.size() / 2), "", rawKey, {});
  ASSERT_FALSE(cgerr);
  // A text of whole chunks ends with a full chunk: what follows it is
  // told apart from a changed last chunk.
  const std::string even(2 * 64 * 1024, 'e');
  auto [sealedEven, eerr] = SealDocument(even, "", rawKey, {});
  ASSERT_FALSE(eerr);
  auto [otherKey, oerr] = SealDocument(text, "", std::string(32, 'o'), {});
  ASSERT_FALSE(oerr);
  std::string flipped = sealed;
  flipped[72 + kChunk + 100] ^= 0x01;
  std::string emptyGzipMembers;
  for (int i = 0; i < 1000; ++i) emptyGzipMembers.append(http::Gzip("").value);

  ReadOptions withKey;
  withKey.key.keyFile = keyFile;
  withKey.withoutKey = "remove --key-file";
  ReadOptions small = withKey;
  small.maxSize = 100 * 1024;
  ReadOptions smallPlain;
  smallPlain.maxSize = 100 * 1024;
  ReadOptions tiny;
  tiny.maxSize = 1000;

  struct Case {
    const char* name;
    std::string stored;
    ReadOptions options;
    const Error* id;  // null: any error
    const char* says;
    bool atFinish;
    size_t textBefore;            // the text given out before the failure, at most
    const std::string* original;  // what the text given out is the start of
  };
  const Case cases[] = {
      // Cut within a chunk, the chunk no longer authenticates; cut within
      // its tag, it is not even a chunk.
      {"container cut in a chunk", sealed.substr(0, 72 + kChunk + 1000), withKey, &DocumentDecrypt,
       "changed or damaged", true, 64 * 1024, &text},
      {"container cut in a tag", sealed.substr(0, 72 + kChunk + 10), withKey, &DocumentDecrypt, "cut short", true,
       64 * 1024, &text},
      {"container cut at a chunk boundary", sealed.substr(0, 72 + 2 * kChunk), withKey, &DocumentDecrypt, "cut short",
       true, 2 * 64 * 1024, &text},
      {"container header cut", sealed.substr(0, 40), withKey, &DocumentDecrypt, "cut short", true, 0, &text},
      {"gzip cut short", gz.substr(0, gz.size() - 10), ReadOptions{}, nullptr, "The compressed backup is damaged", true,
       text.size(), &text},
      {"gzip cut short inside the container", sealedCutGz, withKey, nullptr, "The compressed backup is damaged", true,
       text.size(), &text},
      {"a byte changed in the second chunk", flipped, withKey, &DocumentDecrypt, "changed or damaged", false, 64 * 1024,
       &text},
      {"a byte after a short last chunk", sealed + "x", withKey, &DocumentDecrypt, "changed or damaged", true,
       text.size(), &text},
      {"a byte after a full last chunk", sealedEven + "x", withKey, &DocumentDecrypt, "data follows the end", false,
       2 * 64 * 1024, &even},
      {"another key", otherKey, withKey, &DocumentDecrypt, "wrong key", false, 0, &text},
      {"plain over the limit", text, smallPlain, &http::TooLarge, "100 KiB", false, 100 * 1024, &text},
      {"gzip over the limit", gz, smallPlain, &http::TooLarge, "100 KiB", false, 100 * 1024, &text},
      {"encrypted over the limit", sealed, small, &http::TooLarge, "100 KiB", false, 100 * 1024, &text},
      {"gzip then encrypted over the limit", sealedGz, small, &http::TooLarge, "100 KiB", false, 100 * 1024, &text},
      {"endless empty gzip members", emptyGzipMembers, tiny, &http::TooLarge, "1000 bytes", false, 0, &text},
      {"plain with a key file", text, withKey, &DocumentNotEncrypted, "remove --key-file", false, 0, &text},
      {"empty with a key file", "", withKey, &DocumentNotEncrypted, "remove --key-file", true, 0, &text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = DecodeDocument(c.stored, c.options);
    ASSERT_TRUE(whole.err);
    for (const Pieces& pieces : {inOnePiece(), every(1000)}) {
      SCOPED_TRACE(pieces.name);
      Decoded d = decodeIn(c.stored, c.options, pieces);
      ASSERT_TRUE(d.err);
      if (c.id != nullptr) {
        EXPECT_TRUE(Is(d.err, *c.id)) << d.err->Text();
      }
      EXPECT_NE(d.err->Text().find(c.says), std::string::npos) << d.err->Text();
      EXPECT_EQ(d.err->Text(), whole.err->Text());
      EXPECT_EQ(d.atFinish, c.atFinish);
      EXPECT_LE(d.text.size(), c.textBefore);
      EXPECT_TRUE(c.original->compare(0, d.text.size(), d.text) == 0);
    }
  }
}

TEST(DocumentIOTest, ASecondReadingUsesTheKeyOfTheFirstAndTheSameDocument) {
  TempDir dir;
  const std::string pass = withPassphraseFile(dir, "correct horse");
  dir.Write("key", std::string(32, '\x07'));
  const std::string& text = bigDocument();
  const StoredForm forms[] = {
      {"passphrase, gzip", true, true, "", pass},
      {"key file", false, true, (dir / "key").string(), ""},
  };
  for (const StoredForm& f : forms) {
    SCOPED_TRACE(f.name);
    const WriteOptions w = f.writeOptions();
    auto [stored, err] = EncodeDocument(text, w);
    ASSERT_FALSE(err) << err->Text();
    // The same text sealed again with the same key or passphrase.
    auto [resealed, rerr] = EncodeDocument(text, w);
    ASSERT_FALSE(rerr) << rerr->Text();
    ReadOptions r;
    r.key = w.key;
    Decoded first;
    auto [decoder, nerr] = DocumentDecoder::New(r, into(first));
    ASSERT_FALSE(nerr);
    feedIn(*decoder, stored, every(7), first);
    ASSERT_FALSE(first.err) << first.err->Text();

    // Neither the key nor the passphrase is there any more: a reader that
    // looked for them would fail.
    std::filesystem::rename(dir / "pass", dir / "pass.gone");
    std::filesystem::rename(dir / "key", dir / "key.gone");
    Decoded second;
    auto [again, aerr] = decoder->Again(into(second));
    ASSERT_FALSE(aerr);
    feedIn(*again, stored, acrossBoundaries(stored.size()), second);
    ASSERT_FALSE(second.err) << second.err->Text();
    EXPECT_TRUE(second.text == text);
    EXPECT_TRUE(second.encrypted);
    EXPECT_EQ(second.compressed, f.gzip);
    // Again of Again still holds the key.
    Decoded third;
    auto [third_decoder, terr] = again->Again(into(third));
    ASSERT_FALSE(terr);
    feedIn(*third_decoder, stored, inOnePiece(), third);
    ASSERT_FALSE(third.err) << third.err->Text();
    EXPECT_TRUE(third.text == text);

    // Another document in its place, even of the same text and key, or a
    // plain one, is not taken for the one read first.
    const std::string swaps[] = {resealed, text};
    for (const std::string& swapped : swaps) {
      Decoded changed;
      auto [other, oerr] = decoder->Again(into(changed));
      ASSERT_FALSE(oerr);
      feedIn(*other, swapped, inOnePiece(), changed);
      ASSERT_TRUE(changed.err);
      EXPECT_TRUE(Is(changed.err, DocumentDecrypt)) << changed.err->Text();
      EXPECT_NE(changed.err->Text().find("changed since it was first read"), std::string::npos) << changed.err->Text();
      EXPECT_TRUE(changed.text.empty());
    }
    std::filesystem::rename(dir / "pass.gone", dir / "pass");
    std::filesystem::rename(dir / "key.gone", dir / "key");
  }

  // A plain document read first: an encrypted one in its place is refused
  // without asking for a key.
  Decoded plain;
  auto [decoder, err] = DocumentDecoder::New({}, into(plain));
  ASSERT_FALSE(err);
  feedIn(*decoder, kDoc, inOnePiece(), plain);
  ASSERT_FALSE(plain.err);
  auto [sealed, serr] = SealDocument(kDoc, "pw", "", kFast);
  ASSERT_FALSE(serr);
  Decoded changed;
  auto [again, aerr] = decoder->Again(into(changed));
  ASSERT_FALSE(aerr);
  feedIn(*again, sealed, inOnePiece(), changed);
  ASSERT_TRUE(changed.err);
  EXPECT_TRUE(Is(changed.err, DocumentDecrypt)) << changed.err->Text();
}

TEST(DocumentIOTest, FilesAndPipesAreReadInPieces) {
  TempDir dir;
  dir.Write("key", std::string(32, 'k'));
  const std::string& text = bigDocument();
  WriteOptions w;
  w.gzip = true;
  w.encrypt = true;
  w.key.keyFile = (dir / "key").string();
  auto [stored, err] = EncodeDocument(text, w);
  ASSERT_FALSE(err) << err->Text();
  dir.Write("backup.json.gz.enc", stored);
  const std::string path = (dir / "backup.json.gz.enc").string();
  ReadOptions r;
  r.key = w.key;

  Decoded d;
  auto [decoder, nerr] = DocumentDecoder::New(r, into(d));
  ASSERT_FALSE(nerr);
  ASSERT_FALSE(ReadDocumentTo(path, *decoder));
  EXPECT_TRUE(d.text == text);
  EXPECT_TRUE(decoder->encrypted() && decoder->compressed());

  auto [doc, rerr] = ReadDocument(path, r);
  ASSERT_FALSE(rerr) << rerr->Text();
  EXPECT_TRUE(doc.text == text);
  EXPECT_TRUE(doc.encrypted && doc.compressed);

  // A pipe gives what its writer wrote, in whatever pieces.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    std::string_view rest = stored;
    for (size_t n = 1; !rest.empty(); n = n * 3 % 100000 + 1) {
      const ssize_t wrote = ::write(fds[1], rest.data(), std::min(n, rest.size()));
      if (wrote <= 0) break;
      rest.remove_prefix(static_cast<size_t>(wrote));
    }
    ::close(fds[1]);
  });
  Decoded piped;
  auto [fromPipe, perr] = DocumentDecoder::New(r, into(piped));
  ASSERT_FALSE(perr);
  const Err pipeErr = ReadDocumentTo(fds[0], "the pipe", *fromPipe);
  writer.join();
  ::close(fds[0]);
  ASSERT_FALSE(pipeErr) << pipeErr->Text();
  EXPECT_TRUE(piped.text == text);

  // A file that is not there is named in the failure, and so is a file
  // that cannot be read.
  auto missing = ReadDocument((dir / "missing.json").string(), r);
  ASSERT_TRUE(missing.err);
  EXPECT_NE(missing.err->Text().find("missing.json"), std::string::npos) << missing.err->Text();
  auto [folder, ferr] = DocumentDecoder::New({}, into(d));
  ASSERT_FALSE(ferr);
  const Err folderErr = ReadDocumentTo(dir.path().string(), *folder);
  ASSERT_TRUE(folderErr);
  EXPECT_NE(folderErr->Text().find(dir.path().string()), std::string::npos) << folderErr->Text();
}

}  // namespace
}  // namespace tarn::cmd
