// Backups kept in a bucket of a real S3-compatible server on loopback
// (moto_server, with signature checks), with the real program: named
// backups and retention, --latest, single objects read back by boto3, a
// multipart upload, and the failures that must remove nothing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "e2e/support.h"
#include "support/http_server.h"
#include "support/s3_server.h"

namespace e2e {
namespace {

using tarn::testing::S3Server;

// A TCP relay to `port` on loopback that passes at most `bytesPerSecond`
// towards the server: an upload through it lasts long enough to be
// interrupted half-way.
class SlowRelay {
 public:
  // The listener binds loopback with port 0, leaving the kernel to choose a port, which
  // getsockname then reads back. On any failure the constructor returns with port_ still 0 and no
  // accepter thread.
  SlowRelay(int port, size_t bytesPerSecond) : target_(port), rate_(bytesPerSecond) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    // Each accepted client gets its own connection to the target and two pump threads, one per
    // direction; only the client-to-server direction is throttled.
    accepter_ = std::thread([this] {
      for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // accept fails once the destructor shuts the listener down, and that ends the loop.
        if (client < 0) return;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in t{};
        t.sin_family = AF_INET;
        t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        t.sin_port = htons(static_cast<uint16_t>(target_));
        if (::connect(server, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
          ::close(client);
          ::close(server);
          // A failed connect to the target drops only that client; the relay keeps accepting.
          continue;
        }
        // pipes_ is guarded because the destructor joins it from another thread.
        std::lock_guard lock(mu_);
        pipes_.emplace_back([this, client, server] { pump(client, server, rate_); });
        pipes_.emplace_back([this, client, server] { pump(server, client, 0); });
      }
    });
  }
  // Shutting the listener down wakes the blocked accept so the accepter can be joined. Only then
  // is pipes_ complete, and each pump ends when its connection closes.
  ~SlowRelay() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    accepter_.join();
    std::lock_guard lock(mu_);
    for (auto& t : pipes_) t.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Copies `from` to `to` until either ends, `rate` bytes a second at most
  // (0: as fast as they come).
  static void pump(int from, int to, size_t rate) {
    char buf[16 * 1024];
    for (;;) {
      // Each throttled read takes rate/50 bytes and is followed by a 20 ms sleep, giving 50 chunks
      // a second. At 2'000'000 the chunk would be 40'000 bytes, but min caps it at the 16'384-byte
      // buffer, so about 819 kB a second get through.
      const ssize_t n = ::read(from, buf, rate > 0 ? std::min(sizeof buf, rate / 50) : sizeof buf);
      // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE. A
      // short send also ends the copy.
      if (n <= 0 || ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      if (rate > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::shutdown(to, SHUT_WR);
    ::shutdown(from, SHUT_RD);
  }

  int target_;
  size_t rate_;
  int listener_ = -1;
  int port_ = 0;
  std::thread accepter_;
  std::mutex mu_;
  std::vector<std::thread> pipes_;
};

class S3BackupsTest : public E2ETest {
 protected:
  void SetUp() override {
    // The virtual signatures() decides whether the server checks request signatures, so a subclass
    // can switch the checks off.
    s3_ = std::make_unique<S3Server>(S3Server::Options{.signatures = signatures()});
    ASSERT_TRUE(s3_->ok()) << s3_->error();
    // ASSERT_FALSE shows that CreateBucket returns false when it succeeds.
    ASSERT_FALSE(s3_->CreateBucket("backups"));
    // Credentials, endpoint and region for the program's runs; tests add entries to this map or
    // copy it with changes.
    s3env_["AWS_ACCESS_KEY_ID"] = s3_->keyID();
    s3env_["AWS_SECRET_ACCESS_KEY"] = s3_->secret();
    s3env_["AWS_ENDPOINT_URL_S3"] = s3_->endpoint();
    s3env_["AWS_REGION"] = "us-east-1";
  }
  virtual bool signatures() const { return true; }

  // The keys under `prefix` of the bucket, sorted, as boto3 lists them.
  std::vector<std::string> keys(const std::string& prefix = "") const {
    // The script prints one key per line. The loop below splits on newlines and drops empty lines,
    // and sorting makes comparisons independent of listing order.
    auto r = s3_->Python(
        "import boto3, sys\n"
        "s3 = boto3.client('s3')\n"
        "for o in s3.list_objects_v2(Bucket='backups', Prefix=sys.argv[1]).get('Contents', []):\n"
        "    print(o['Key'])\n",
        {prefix});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> out;
    std::string line;
    for (char c : r.out) {
      if (c != '\n') {
        line += c;
      } else if (!line.empty()) {
        out.push_back(std::move(line));
        line.clear();
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The open multipart uploads of the bucket.
  std::string openUploads() const {
    // The printed count comes back with its newline, so an empty list reads "0\n".
    auto r = s3_->Python(
        "import boto3\n"
        "s3 = boto3.client('s3')\n"
        "print(len(s3.list_multipart_uploads(Bucket='backups').get('Uploads', [])))\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  }
  std::string object(const std::string& key) const {
    // The object is written as raw bytes, so compressed or encrypted content comes back unchanged.
    auto r = s3_->Python(
        "import boto3, sys\n"
        "sys.stdout.buffer.write(boto3.client('s3').get_object(Bucket='backups', Key=sys.argv[1])['Body'].read())\n",
        {key});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  }

  std::unique_ptr<S3Server> s3_;
  // The settings of the runs that use the bucket.
  tarn::testing::Environment s3env_;
};

// moto checks the signature of a listing by a prefix with "/" against a
// query it rebuilds otherwise than S3 does, and refuses boto3's as well as
// ours: the listings are tested on a server that takes any key.
class UnsignedS3BackupsTest : public S3BackupsTest {
 protected:
  bool signatures() const override { return false; }
};

TEST_F(UnsignedS3BackupsTest, KeepsTheThreeNewestAndRestoresTheLatest) {
  auto source = StartSandbox(false, SampleConfig());
  const auto conn = Connection(*source);
  // Not backups of this host, or not in this prefix: never touched.
  ASSERT_EQ(
      s3_->Python("import boto3\n"
                  "s3 = boto3.client('s3')\n"
                  "s3.put_object(Bucket='backups', Key='daily/notes.txt', Body=b'mine')\n"
                  "s3.put_object(Bucket='backups', Key='daily/elsewhere-20200101T000000Z.json', Body=b'{}')\n"
                  "s3.put_object(Bucket='backups', Key='daily/old/" +
                  source->host() + "-" + std::to_string(source->port()) + "-20200101T000000Z.json', Body=b'{}')\n")
          .exitCode,
      0);
  for (int i = 0; i < 5; ++i) {
    // Five gzip backups are made with --keep 3, so retention must leave only this host's three
    // newest.
    auto r = Tarn(Args({{"backup", "-o", "s3://backups/daily/", "--keep", "3", "--gzip"}, conn}), "", s3env_);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  // Backups of this host are named after its host and port.
  const std::string origin = source->host() + "-" + std::to_string(source->port()) + "-";
  std::vector<std::string> own;
  for (const std::string& k : keys("daily/")) {
    if (k.starts_with("daily/" + origin)) own.push_back(k);
  }
  ASSERT_EQ(own.size(), 3u);
  for (const std::string& k : own) EXPECT_TRUE(k.ends_with(".json.gz")) << k;
  // The 6 keys are this host's 3 plus the 3 pre-seeded objects, since the daily/ prefix also
  // matches daily/old/.
  EXPECT_EQ(keys("daily/").size(), 6u);
  EXPECT_EQ(object("daily/notes.txt"), "mine");

  auto list = Tarn({"backups", "s3://backups/daily/", "--output-format", "json"}, "", s3env_);
  ASSERT_EQ(list.exitCode, 0) << list.err;
  const json listed = json::parse(list.out);
  // The listing counts 4 backups. Its first entry is the newest of this host's, which sorts last
  // in `own`.
  ASSERT_EQ(listed.at("backups").size(), 4u);
  EXPECT_EQ("daily/" + listed["backups"][0]["name"].get<std::string>(), own.back());

  auto empty = StartSandbox(false);
  // --latest with --from-host picks the newest backup named after the source; --yes skips
  // confirmation.
  auto restored = Tarn(Args({{"restore", "s3://backups/daily/", "--latest", "--from-host",
                              source->host() + "-" + std::to_string(source->port()), "--yes"},
                             Connection(*empty)}),
                       "", s3env_);
  ASSERT_EQ(restored.exitCode, 0) << restored.err;
  EXPECT_EQ(StateByID(*empty), StateByID(*source));
}

TEST_F(S3BackupsTest, SingleObjectsGoBothWaysWithBoto3) {
  auto source = StartSandbox(false, SampleConfig());
  const auto conn = Connection(*source);
  // The passphrase is used by --encrypt and later by validate.
  s3env_["TARN_BACKUP_PASSPHRASE"] = "a long enough passphrase";
  auto plain = Tarn(Args({{"backup", "-o", "s3://backups/one/config.json"}, conn}), "", s3env_);
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  auto local = Tarn(Args({{"backup", "-o", "local.json"}, conn}), "", s3env_);
  ASSERT_EQ(local.exitCode, 0) << local.err;
  const json fromBucket = json::parse(object("one/config.json"));
  json fromFile = json::parse(dir_.Read("local.json"));
  // Only the backup date may differ, so the file's date is replaced with the bucket's before
  // comparing.
  fromFile["backupDate"] = fromBucket["backupDate"];
  EXPECT_EQ(fromBucket, fromFile);

  // Encrypted and compressed in the bucket, checked offline from there.
  auto sealed = Tarn(Args({{"backup", "-o", "s3://backups/one/config.json.gz.enc", "--encrypt"}, conn}), "", s3env_);
  ASSERT_EQ(sealed.exitCode, 0) << sealed.err;
  // validate reads the sealed object straight from the bucket.
  auto checked = Tarn({"validate", "s3://backups/one/config.json.gz.enc"}, "", s3env_);
  EXPECT_EQ(checked.exitCode, 0) << checked.err;

  // A document put there by boto3 is restored.
  ASSERT_EQ(s3_->Python("import boto3, sys\n"
                        "boto3.client('s3').put_object(Bucket='backups', Key='one/by-boto3.json', "
                        "Body=sys.stdin.buffer.read())\n",
                        {}, dir_.Read("local.json"))
                .exitCode,
            0);
  auto empty = StartSandbox(false);
  auto restored = Tarn(Args({{"restore", "s3://backups/one/by-boto3.json", "--yes"}, Connection(*empty)}), "", s3env_);
  ASSERT_EQ(restored.exitCode, 0) << restored.err;
  EXPECT_EQ(StateByID(*empty), StateByID(*source));
}

TEST_F(S3BackupsTest, ALargeDocumentGoesUpInPartsAndAnInterruptedOneLeavesNothing) {
  // Enough tenants for a document of more than one part of 8 MiB.
  json config = json::parse(SampleConfig());
  const json model = config.at("tenants").at(0);
  // 100 copies with names of 100'000 characters add about 10 MB, more than one 8 MiB part.
  for (int i = 0; i < 100; ++i) {
    json t = model;
    char id[40];
    // %012d pads i to twelve digits, so i = 7 ends the id in 000000000007 and every tenant gets a
    // distinct id.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    t["id"] = id;
    t["name"] = "tenant " + std::to_string(i) + " " + std::string(100'000, 'x');
    config["tenants"].push_back(t);
  }
  auto source = StartSandbox(false, config.dump());
  auto r = Tarn(Args({{"backup", "-o", "s3://backups/big/config.json"}, Connection(*source)}), "", s3env_);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string stored = object("big/config.json");
  // 9u << 20 is 9 MiB, so the stored object must have taken more than one part.
  EXPECT_GT(stored.size(), 9u << 20);
  EXPECT_EQ(json::parse(stored).at("tenants").size(), config.at("tenants").size());

  // Interrupted once its upload has begun: the upload is aborted, the old
  // object stays.
  std::string why;
  // An empty result means no usable interpreter was found, and `why` explains the reason.
  const std::string python = tarn::testing::PythonWithMoto(&why);
  ASSERT_FALSE(python.empty()) << why;
  // The upload goes through a relay of 2 MB/s: its parts take seconds.
  SlowRelay relay(s3_->port(), 2'000'000);
  tarn::testing::Environment env = s3env_;
  // The run's environment is a copy of s3env_ with the S3 endpoint pointed at the relay.
  env["AWS_ENDPOINT_URL_S3"] = relay.URL();
  env["AWS_ENDPOINT_URL"] = s3_->endpoint();
  // The program and its arguments arrive as $0 and $@ and run in the background. A Python loop
  // polls every 20 ms until a multipart upload is open, then the shell sends SIGTERM and waits for
  // the program.
  auto cut = Shell("\"$0\" \"$@\" & pid=$!\n" + python +
                       " -c 'import boto3, time\n"
                       "s3 = boto3.client(\"s3\")\n"
                       "while not s3.list_multipart_uploads(Bucket=\"backups\").get(\"Uploads\"): time.sleep(0.02)'\n"
                       "kill -TERM $pid\nwait $pid\n",
                   Args({{"backup", "-o", "s3://backups/big/config.json"}, Connection(*source)}), env);
  // 143 is 128 plus SIGTERM's 15, the status a shell reports for a child ended by that signal.
  EXPECT_EQ(cut.exitCode, 143) << cut.err;
  EXPECT_NE(cut.err.find("Backup interrupted; s3://backups/big/config.json left as it was"), std::string::npos)
      << cut.err;
  // No multipart upload is left open, so the interrupted one was aborted.
  EXPECT_EQ(openUploads(), "0\n");
  // The object still holds the bytes of the first upload.
  EXPECT_EQ(object("big/config.json"), stored);
}

TEST_F(S3BackupsTest, FailuresEndWithOneLineAndRemoveNothing) {
  auto source = StartSandbox(false, SampleConfig());
  const auto conn = Connection(*source);
  // Two backups give the two keys that every failing case must leave untouched.
  for (int i = 0; i < 2; ++i) {
    auto r = Tarn(Args({{"backup", "-o", "s3://backups/daily/"}, conn}), "", s3env_);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  const auto before = keys();
  ASSERT_EQ(before.size(), 2u);

  // A local HTTP server answers every path with 500 and an S3-style XML error body.
  tarn::testing::HttpServer failing;
  failing
      .Any(".*",
           [](const httplib::Request&, httplib::Response& res) {
             res.status = 500;
             res.set_content("<Error><Code>InternalError</Code><Message>boom</Message></Error>", "application/xml");
           })
      .Start();
  struct Case {
    std::string name;
    tarn::testing::Environment env;
    std::string where;
    std::string message;
  };
  // Copies s3env_ and overrides only the given settings.
  auto with = [this](std::initializer_list<std::pair<const std::string, std::string>> changes) {
    tarn::testing::Environment e = s3env_;
    for (const auto& [k, v] : changes) e[k] = v;
    return e;
  };
  // Each case changes one setting; port 9 on loopback stands for an unreachable endpoint.
  const Case cases[] = {
      {"wrong secret", with({{"AWS_SECRET_ACCESS_KEY", "not-the-secret"}}), "s3://backups/daily/", "credentials"},
      {"unreachable", with({{"AWS_ENDPOINT_URL_S3", "http://127.0.0.1:9"}}), "s3://backups/daily/", "AWS_ENDPOINT_URL"},
      {"missing bucket", s3env_, "s3://nosuchbucket/daily/", "does not exist"},
      {"5xx", with({{"AWS_ENDPOINT_URL_S3", failing.URL()}}), "s3://backups/daily/", "500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // --keep 1 would remove older backups after a successful upload, and --timeout 2s bounds the
    // runs that cannot connect.
    auto r = Tarn(Args({{"backup", "-o", c.where, "--keep", "1", "--timeout", "2s"}, conn}), "", c.env);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The error stream holds exactly one line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // The wrong secret never appears in the output.
    EXPECT_EQ(r.err.find("not-the-secret"), std::string::npos) << r.err;
    // After each failure the bucket holds exactly the keys it had before.
    EXPECT_EQ(keys(), before);
  }
}

}  // namespace
}  // namespace e2e
