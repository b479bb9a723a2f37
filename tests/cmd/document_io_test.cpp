// The stored forms of a backup document: gzip, the encrypted container, and
// the one reader that peels them off.
#include "cmd/document_io.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <string>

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

TEST(DocumentIOTest, EveryStoredFormReadsBackWithItsLayers) {
  TempDir dir;
  const std::string pass = withPassphraseFile(dir, "correct horse");
  dir.Write("key", std::string(32, '\x07'));
  dir.Write("hexkey", std::string(64, 'a') + "\n");
  struct Case {
    const char* name;
    bool gzip;
    bool encrypt;
    std::string keyFile;
    std::string passFile;
  };
  const Case cases[] = {
      {"plain", false, false, "", ""},
      {"gzip", true, false, "", ""},
      {"passphrase", false, true, "", pass},
      {"raw key file", false, true, (dir / "key").string(), ""},
      {"hex key file", false, true, (dir / "hexkey").string(), ""},
      {"gzip then passphrase", true, true, "", pass},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteOptions w;
    w.gzip = c.gzip;
    w.encrypt = c.encrypt;
    w.key = {c.keyFile, c.passFile};
    w.kdf = kFast;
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

}  // namespace
}  // namespace tarn::cmd
