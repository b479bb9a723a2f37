// Encrypted and compressed backups through the real program: what lands on
// disk, and what restore does with it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "e2e/support.h"

namespace e2e {
namespace {

class StoredBackupTest : public E2ETest {};

const tarn::testing::Environment kPassphrase{{"TARN_BACKUP_PASSPHRASE", "a long and private passphrase"}};

// Every text of a JSON value that is long enough to be recognised.
void collectTexts(const json& v, std::vector<std::string>& out) {
  if (v.is_string() && v.get<std::string>().size() >= 8) out.push_back(v.get<std::string>());
  if (v.is_structured()) {
    for (const auto& e : v) collectTexts(e, out);
  }
}

TEST_F(StoredBackupTest, EncryptedBackupHoldsNothingInClearAndRestoresTheSameService) {
  auto source = StartSandbox(false, SampleConfig());
  auto target = StartSandbox(false);

  for (const std::string name : {"backup.enc", "backup.json.gz.enc"}) {
    SCOPED_TRACE(name);
    auto backup = Tarn(Args({{"backup", "--encrypt", "-o", name}, Connection(*source)}), {}, kPassphrase);
    ASSERT_EQ(backup.exitCode, 0) << backup.err;
    const std::string stored = dir_.Read(name);
    ASSERT_TRUE(stored.starts_with("\x89TARNENC"));
    std::vector<std::string> texts;
    collectTexts(json::parse(SampleConfig()), texts);
    ASSERT_FALSE(texts.empty());
    for (const auto& t : texts) EXPECT_EQ(stored.find(t), std::string::npos) << t;
  }
  // Compressed inside the encryption: smaller than without.
  EXPECT_LT(dir_.Read("backup.json.gz.enc").size(), dir_.Read("backup.enc").size());

  auto restore = Tarn(Args({{"restore", "-i", "backup.json.gz.enc"}, Connection(*target)}), {}, kPassphrase);
  ASSERT_EQ(restore.exitCode, 0) << restore.err;
  EXPECT_EQ(StateByID(*target), StateByID(*source));
}

TEST_F(StoredBackupTest, WrongPassphraseOrChangedByteFailsBeforeAnythingIsSent) {
  auto source = StartSandbox(false, SampleConfig());
  auto target = StartSandbox(false);
  auto backup = Tarn(Args({{"backup", "--encrypt", "-o", "b.enc"}, Connection(*source)}), {}, kPassphrase);
  ASSERT_EQ(backup.exitCode, 0) << backup.err;
  std::string changed = dir_.Read("b.enc");
  changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x20);
  dir_.Write("changed.enc", changed);
  dir_.Write("wrong.pass", "not the passphrase\n");
  std::filesystem::permissions(dir_ / "wrong.pass", std::filesystem::perms::owner_read);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    tarn::testing::Environment env;
    const char* says;
  };
  const Case cases[] = {
      {"wrong passphrase", {"-i", "b.enc", "--passphrase-file", "wrong.pass"}, {}, "wrong passphrase"},
      {"changed byte", {"-i", "changed.enc"}, kPassphrase, "changed"},
      {"no key for a key-file backup", {"-i", "b.enc", "--key-file", "wrong.pass"}, {}, "key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Tarn(Args({{"restore"}, c.args, Connection(*target)}), {}, c.env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.starts_with("Failed to read Quillon Configuration from ")) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_TRUE(RequestLines(*target).empty());
  }
}

TEST_F(StoredBackupTest, GzipByNameOrOptionAndReadByMagic) {
  auto source = StartSandbox(false, SampleConfig());
  const json sample = json::parse(SampleConfig());
  dir_.Write("key", std::string(64, 'c'));
  std::filesystem::permissions(dir_ / "key", std::filesystem::perms::owner_read);
  struct Case {
    std::vector<std::string> args;
    const char* file;
    bool encrypted;
  };
  const Case cases[] = {
      {{"-o", "b.json.gz"}, "b.json.gz", false},
      {{"--gzip", "-o", "b.json"}, "b.json", false},
      {{"--encrypt", "--key-file", "key", "-o", "b.bin"}, "b.bin", true},
      {{"--encrypt", "--key-file", "key", "-o", "b.json.gz.enc"}, "b.json.gz.enc", true},
      {{"--encrypt", "--key-file", "key", "-o", "b.enc.gz"}, "b.enc.gz", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = Tarn(Args({{"backup"}, c.args, Connection(*source)}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string stored = dir_.Read(c.file);
    EXPECT_EQ(stored.starts_with("\x1f\x8b"), !c.encrypted);
    // An encrypted file named as gzip would mislead zcat: said, not refused.
    const bool misnamed = c.encrypted && std::string_view(c.file).ends_with(".gz");
    EXPECT_EQ(r.err, misnamed ? "Warning: b.enc.gz is encrypted, so it is not gzip whatever its name says (zcat and "
                                "file will not read it); name it b.json.gz.enc\n"
                              : "");
    auto target = StartSandbox(false);
    // The reader goes by the content, not the name.
    std::vector<std::string> key =
        c.encrypted ? std::vector<std::string>{"--key-file", "key"} : std::vector<std::string>{};
    auto restore = Tarn(Args({{"restore"}, key, Connection(*target)}), stored);
    ASSERT_EQ(restore.exitCode, 0) << restore.err;
    EXPECT_EQ(StateByID(*target), StateByID(*source));
  }
  // The names that compress, compressed inside the encryption: smaller.
  EXPECT_LT(dir_.Read("b.json.gz.enc").size(), dir_.Read("b.bin").size());
  EXPECT_LT(dir_.Read("b.enc.gz").size(), dir_.Read("b.bin").size());

  // A key without --encrypt would leave the backup in clear: refused.
  auto r = Tarn(Args({{"backup", "--key-file", "key", "-o", "x.json"}, Connection(*source)}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("need --encrypt"), std::string::npos) << r.err;
  EXPECT_FALSE(dir_.Exists("x.json"));
}

// The encryption settings may come from the environment or the
// configuration file, like the connection's.
TEST_F(StoredBackupTest, EncryptionSettingsFromTheEnvironmentAndTheFile) {
  auto source = StartSandbox(false, SampleConfig());
  dir_.Write("key", std::string(64, 'c'));
  const tarn::testing::Environment encrypt{{"TARN_BACKUP_ENCRYPT", "true"}, {"TARN_BACKUP_KEY_FILE", "key"}};
  auto backup = Tarn(Args({{"backup", "-o", "b.bin"}, Connection(*source)}), {}, encrypt);
  ASSERT_EQ(backup.exitCode, 0) << backup.err;
  EXPECT_TRUE(dir_.Read("b.bin").starts_with("\x89TARNENC"));

  // The key from the configuration file (the home folder's .rimu-cli).
  dir_.Write(".rimu-cli", "key_file: key\n");
  auto valid = Tarn({"validate", "-i", "b.bin"});
  EXPECT_EQ(valid.exitCode, 0) << valid.err;
  dir_.Write(".rimu-cli", "key_file: missing.key\n");
  auto noKey = Tarn({"validate", "-i", "b.bin"});
  EXPECT_EQ(noKey.exitCode, 1);
  EXPECT_NE(noKey.err.find("missing.key"), std::string::npos) << noKey.err;
  // The size limit from the file, and from the environment, which wins.
  dir_.Write(".rimu-cli", "key_file: key\nmax_answer_size: 1KiB\n");
  auto limited = Tarn({"validate", "-i", "b.bin"});
  EXPECT_EQ(limited.exitCode, 1);
  EXPECT_NE(limited.err.find("beyond the limit of 1 KiB"), std::string::npos) << limited.err;
  limited = Tarn({"validate", "-i", "b.bin"}, {}, {{"RIMU_MAX_ANSWER_SIZE", "2KiB"}});
  EXPECT_EQ(limited.exitCode, 1);
  EXPECT_NE(limited.err.find("beyond the limit of 2 KiB"), std::string::npos) << limited.err;
  std::filesystem::remove(dir_ / ".rimu-cli");

  // A key file from the environment alone encrypts the backup (the option
  // alone is refused); encryption turned off there writes in clear.
  auto sealed =
      Tarn(Args({{"backup", "-o", "sealed.json"}, Connection(*source)}), {}, {{"TARN_BACKUP_KEY_FILE", "key"}});
  ASSERT_EQ(sealed.exitCode, 0) << sealed.err;
  EXPECT_TRUE(dir_.Read("sealed.json").starts_with("\x89TARNENC"));
  auto plain = Tarn(Args({{"backup", "-o", "plain.json"}, Connection(*source)}), {},
                    {{"TARN_BACKUP_KEY_FILE", "key"}, {"TARN_BACKUP_ENCRYPT", "false"}});
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_EQ(json::parse(dir_.Read("plain.json")).at("tenants").size(), 3u);
}

// Whoever may replace a stored encrypted backup, without being able to read
// it, must not get their own configuration restored: with a key or a
// passphrase file, a plain document is refused before anything is sent,
// and the refusal says how the key came.
TEST_F(StoredBackupTest, AKeyForReadingRefusesAPlainDocument) {
  auto target = StartSandbox(false, ExistingConfig().dump());
  const json before = StateByID(*target);
  dir_.Write("plain.json", SampleConfig());
  dir_.Write("key", std::string(64, 'c'));
  dir_.Write("pass", "a long and private passphrase\n");
  const std::string config = (dir_ / ".rimu-cli").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    tarn::testing::Environment env;
    const char* file;  // the configuration file's text, if any
    std::string remedy;
  };
  const Case cases[] = {
      {"key file option", {"--key-file", "key"}, {}, nullptr, "remove --key-file"},
      {"passphrase file option", {"--passphrase-file", "pass"}, {}, nullptr, "remove --passphrase-file"},
      {"key file from the environment",
       {},
       {{"TARN_BACKUP_KEY_FILE", "key"}},
       nullptr,
       "unset TARN_BACKUP_KEY_FILE or give --key-file ''"},
      {"passphrase file from the configuration file",
       {},
       {},
       "passphrase_file: pass\n",
       "remove passphrase_file from " + config + " or give --passphrase-file ''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file != nullptr) dir_.Write(".rimu-cli", c.file);
    auto r = Tarn(Args({{"restore", "--overwrite", "-i", "plain.json"}, c.args, Connection(*target)}), {}, c.env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Failed to read Quillon Configuration from plain.json, error: the document is not encrypted; " +
                         c.remedy + " to read it\n");
    EXPECT_EQ(StateByID(*target), before);
    std::filesystem::remove(dir_ / ".rimu-cli");
  }
  // An empty option sets the key of the environment aside.
  auto read = Tarn({"validate", "--key-file", "", "plain.json"}, {}, {{"TARN_BACKUP_KEY_FILE", "key"}});
  EXPECT_EQ(read.exitCode, 0) << read.err;
}

// Key and passphrase files decide what a backup is sealed with and what is
// accepted: like configuration files, they must be regular files that no
// other user, group or anyone else may change. A FIFO is refused at once
// instead of blocking the run.
TEST_F(StoredBackupTest, KeyAndPassphraseFilesAreCheckedLikeConfigurationFiles) {
  namespace fs = std::filesystem;
  auto source = StartSandbox(false, SampleConfig());
  dir_.Write("good.key", std::string(64, 'c'));
  fs::permissions(dir_ / "good.key", fs::perms::owner_read | fs::perms::owner_write);
  auto backup = Tarn(Args({{"backup", "--encrypt", "--key-file", "good.key", "-o", "b.enc"}, Connection(*source)}));
  ASSERT_EQ(backup.exitCode, 0) << backup.err;

  const fs::perms mine = fs::perms::owner_read | fs::perms::owner_write;
  for (const char* f : {"group.key", "others.key", "stranger.key"}) dir_.Write(f, std::string(64, 'c'));
  fs::permissions(dir_ / "group.key", mine | fs::perms::group_write);
  fs::permissions(dir_ / "others.key", mine | fs::perms::others_write);
  fs::permissions(dir_ / "stranger.key", mine);
  ASSERT_EQ(::chown((dir_ / "stranger.key").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::mkfifo((dir_ / "fifo.key").c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder.key");
  const uid_t me = ::geteuid();
  struct Case {
    const char* file;
    std::string why;
  };
  const Case cases[] = {
      {"group.key", "its group may write it"},
      {"others.key", "anyone may write it"},
      {"stranger.key", me == 65534 ? std::string() : "it belongs to user 65534, neither you nor root"},
      {"fifo.key", "it is not a regular file"},
      {"folder.key", "it is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    if (c.why.empty()) continue;
    const std::string refusal = std::string(c.file) + " is not used: " + c.why;
    for (const char* option : {"--key-file", "--passphrase-file"}) {
      auto sealing = Tarn(Args({{"backup", "--encrypt", option, c.file, "-o", "new.enc"}, Connection(*source)}));
      EXPECT_EQ(sealing.exitCode, 1);
      EXPECT_NE(sealing.err.find(refusal), std::string::npos) << sealing.err;
      EXPECT_FALSE(dir_.Exists("new.enc"));
    }
    auto reading = Tarn({"validate", "--key-file", c.file, "b.enc"});
    EXPECT_EQ(reading.exitCode, 1);
    EXPECT_EQ(reading.err, "Failed to read Quillon Configuration from b.enc, error: No key for the encrypted backup: " +
                               refusal + "\n");
  }
}

// A key or passphrase file that others may read, and a short passphrase for
// a new backup, are said on standard error; the backup is written all the
// same. Reading a backup never judges the passphrase's length.
TEST_F(StoredBackupTest, WarningsForExposedKeysAndShortPassphrases) {
  auto source = StartSandbox(false, SampleConfig());
  namespace fs = std::filesystem;
  const fs::perms privateFile = fs::perms::owner_read | fs::perms::owner_write;
  const fs::perms readable = privateFile | fs::perms::group_read | fs::perms::others_read;
  dir_.Write("short.pass", "abcde\n");
  dir_.Write("open.pass", "a long and private passphrase\n");
  dir_.Write("open.key", std::string(64, 'c'));
  dir_.Write("umlaut.pass", "p\xc3\xa4ssw\xc3\xb6rd\n");  // 8 characters, 10 bytes
  for (const char* f : {"short.pass", "umlaut.pass"}) fs::permissions(dir_ / f, privateFile);
  for (const char* f : {"open.pass", "open.key"}) fs::permissions(dir_ / f, readable);

  const std::string shortWarning = "Warning: the passphrase has 5 characters; use at least 12\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    tarn::testing::Environment env;
    std::string err;
  };
  const Case cases[] = {
      {"short, from the file", {"--passphrase-file", "short.pass"}, {}, shortWarning},
      {"short, from the environment", {}, {{"TARN_BACKUP_PASSPHRASE", "abcde"}}, shortWarning},
      {"characters, not bytes",
       {"--passphrase-file", "umlaut.pass"},
       {},
       "Warning: the passphrase has 8 characters; use at least 12\n"},
      {"twelve is enough", {}, {{"TARN_BACKUP_PASSPHRASE", "abcdefghijkl"}}, ""},
      {"readable passphrase file",
       {"--passphrase-file", "open.pass"},
       {},
       "Warning: open.pass holds a backup passphrase that anyone on this system can read (chmod 600 open.pass)\n"},
      {"readable key file",
       {"--key-file", "open.key"},
       {},
       "Warning: open.key holds a backup key that anyone on this system can read (chmod 600 open.key)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Tarn(Args({{"backup", "--encrypt", "-o", "b.enc"}, c.args, Connection(*source)}), {}, c.env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(dir_.Read("b.enc").starts_with("\x89TARNENC"));
  }

  // Reading: the short passphrase opens its backup without a word; the
  // readable file is still named.
  auto backup = Tarn(Args({{"backup", "--encrypt", "-o", "short.enc"}, Connection(*source)}), {},
                     {{"TARN_BACKUP_PASSPHRASE", "abcde"}});
  ASSERT_EQ(backup.exitCode, 0) << backup.err;
  auto read = Tarn({"validate", "--passphrase-file", "short.pass", "short.enc"});
  EXPECT_EQ(read.exitCode, 0) << read.err;
  EXPECT_EQ(read.err, "");
  read = Tarn({"validate", "--key-file", "open.key", "b.enc"});
  EXPECT_EQ(read.exitCode, 0) << read.err;
  EXPECT_EQ(read.err,
            "Warning: open.key holds a backup key that anyone on this system can read (chmod 600 open.key)\n");
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// The snapshot is plain: the undo command a failed restore prints sets a
// key of the environment aside, and runs as printed.
TEST_F(StoredBackupTest, TheUndoOfAnEncryptedRestoreReadsItsPlainSnapshot) {
  auto source = StartSandbox(false, SampleConfig());
  // The service cannot delete a commander, only replace it: the target has
  // one of its own.
  json seed = ExistingConfig();
  seed["defaultCommander"] = json::parse(SampleConfig())["defaultCommander"];
  seed["defaultCommander"]["dialogflow"]["language"] = "fr-FR";
  auto target = StartSandbox(false, seed.dump());
  const json before = StateByID(*target);
  dir_.Write("key", std::string(64, 'c'));
  const tarn::testing::Environment key{{"TARN_BACKUP_KEY_FILE", "key"}};
  auto backup = Tarn(Args({{"backup", "-o", "b.enc"}, Connection(*source)}), {}, key);
  ASSERT_EQ(backup.exitCode, 0) << backup.err;

  ASSERT_TRUE(target->SetFaults(R"({"rules":[{"method":"POST","path":"/api/v1/tenants","status":400}]})"));
  auto failed = Tarn(Args({{"restore", "--overwrite", "-i", "b.enc"}, Connection(*target)}), {}, key);
  ASSERT_EQ(failed.exitCode, 1) << failed.err;
  const std::string marker = "To undo it:            ";
  const size_t at = failed.err.find(marker);
  ASSERT_NE(at, std::string::npos) << failed.err;
  const std::string undo = failed.err.substr(at + marker.size(), failed.err.find('\n', at) - at - marker.size());
  EXPECT_TRUE(undo.ends_with(" --key-file ''")) << undo;

  ASSERT_TRUE(target->ClearFaults());
  tarn::testing::Environment env = key;
  env["RIMU_PASSWORD"] = "admin";
  auto undone = Shell(undo, {}, env);
  ASSERT_EQ(undone.exitCode, 0) << undone.err;
  EXPECT_EQ(StateByID(*target), before);
}

}  // namespace
}  // namespace e2e
