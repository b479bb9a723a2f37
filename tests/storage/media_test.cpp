/*
 * Tests the storage's media helpers (thumbnails, preview URLs, play times) and its purge
 * operations against real files. The suite fixture makes a 1.5-second 320x240 video and a
 * 12.345-second tone with ffmpeg once. It serves them from a loopback HTTP server and points
 * TMPDIR at a private folder, so each test can check that no temporary files remain. Every test
 * gets a fresh Storage that logs into a captured log, and most assertions read that log to see
 * which programs ran and which refusals were reported. The purge tests need no fixture and drive a
 * local provider whose clock the test sets by hand.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/process/process.h"
#include "core/sync/context_logger.h"
#include "local-provider/local_storage_provider.h"
#include "storage/internal.h"
#include "storage/media.h"
#include "storage/storage.h"
#include "storage/upload.h"
#include "support/captured_log.h"
#include "support/http_server.h"
#include "support/tempdir.h"

namespace tarn::storage {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The width of a baseline or progressive JPEG, from its frame header; -1
// when the bytes are no JPEG.
int jpegWidth(const std::string& jpg) {
  // The first two bytes must be the start marker, and anything shorter than four bytes is rejected
  // before any indexing.
  if (jpg.size() < 4 || static_cast<unsigned char>(jpg[0]) != 0xFF || static_cast<unsigned char>(jpg[1]) != 0xD8)
    return -1;
  size_t i = 2;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(jpg[k]); };
  // Each step reads a marker, a big-endian segment length and, for a frame header, the width at
  // offsets 7 and 8; the loop only runs while nine bytes remain past i, so those reads stay inside
  // the string.
  while (i + 9 < jpg.size()) {
    if (byte(i) != 0xFF) return -1;
    unsigned char marker = byte(i + 1);
    size_t len = (byte(i + 2) << 8) | byte(i + 3);
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) return (byte(i + 7) << 8) | byte(i + 8);
    // Skips the two marker bytes plus the segment, whose length counts its own two length bytes: a
    // segment of length 16 at offset 2 moves i to 20.
    i += 2 + len;
  }
  return -1;
}

// Real media made by ffmpeg once for the suite, served over loopback; a
// private TMPDIR shows what the helpers leave behind.
class Media : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir("media");
    tmp_ = new testing::TempDir("media-tmp");
    // Set before any test runs so that the storage code's temporary folders land in tmp_, which
    // tmpEmpty inspects.
    setenv("TMPDIR", tmp_->path().c_str(), 1);
    const std::string ffmpeg = "/usr/bin/ffmpeg";
    // A 320-pixel-wide, 1.5-second clip: the tests expect a 240-pixel thumbnail and a play time of
    // 1'500'000'000 ns.
    auto video =
        process::Run(ffmpeg, {"-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10",
                              "-t", "1.5", "-pix_fmt", "yuv420p", (dir_->path() / "clip.mp4").string()});
    ASSERT_TRUE(video.ok()) << video.stderrText;
    // A 12.345-second tone, matched by the 12'345'000'000 ns expected in PlayTimes.
    auto audio = process::Run(
        ffmpeg, {"-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
                 "sine=frequency=440:sample_rate=8000:duration=12.345", (dir_->path() / "tone.wav").string()});
    ASSERT_TRUE(audio.ok()) << audio.stderrText;
    server_ = new testing::HttpServer();
    // Serves files from dir_ by name; a name that is not there, such as none.mp3, gets 404.
    server_->Get(R"(/media/([a-z0-9.]+))", [](const httplib::Request& req, httplib::Response& res) {
      auto path = dir_->path() / req.matches[1].str();
      if (!fs::exists(path)) {
        res.status = 404;
        return;
      }
      res.set_content(readFile(path), "application/octet-stream");
    });
    // Plain text for the "not media" play-time case, which must fall back to one second.
    server_->Get("/text", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("this is no media at all", "text/plain");
    });
    server_->Start();
  }
  // Deleting the server first stops it before the folders it serves go, and removing TMPDIR keeps
  // later suites out of the deleted folder.
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
    delete tmp_;
    unsetenv("TMPDIR");
  }
  // Each test gets its own storage without an uploader, logging into its own captured log.
  void SetUp() override {
    storage_.Name = "media";
    storage_.Provider = "local";
    storage_.Logger = logs_.Logger();
  }

  // Content known only by a loopback URL, so the helpers must fetch it or hand the URL to a
  // program.
  static Content remote(const std::string& path, const std::string& type) {
    Content c;
    c.Type = type;
    c.URL = Url::Parse(server_->URL(path)).value;
    return c;
  }
  // Content held in memory; the first thumbnail test shows it being written to a temporary file
  // before use.
  static Content inMemory(const std::string& file, const std::string& type) {
    Content c;
    c.Type = type;
    c.Data = readFile(dir_->path() / file);
    return c;
  }
  bool tmpEmpty() const { return fs::is_empty(tmp_->path()); }
  // Looks for the log line announcing a program run, which begins with the program path, so
  // passing only a path checks that the program ran at all.
  bool ran(const std::string& program) const { return !logs_.Matching("Executing: " + program).empty(); }

  static testing::TempDir* dir_;
  static testing::TempDir* tmp_;
  static testing::HttpServer* server_;
  testing::CapturedLog logs_;
  Storage storage_;
};
testing::TempDir* Media::dir_ = nullptr;
testing::TempDir* Media::tmp_ = nullptr;
testing::HttpServer* Media::server_ = nullptr;

// The thumbnail is 240 pixels wide because ffmpeg scales the 320-pixel source to width 240,
// keeping the ratio; one temporary folder named storage-* under TMPDIR and one written video file
// are logged, and nothing remains afterwards.
TEST_F(Media, ThumbnailOfAVideoHeldInMemoryUsesATemporaryFileThatIsRemoved) {
  auto thumb = storage_.GetThumbnail(Context(), inMemory("clip.mp4", "video/mp4"));
  ASSERT_TRUE(thumb.has_value()) << logs_.Text();
  EXPECT_EQ(thumb->Type, "image/jpeg");
  EXPECT_EQ(thumb->Name, "upload-thumbnail.jpg");
  EXPECT_EQ(thumb->Length, static_cast<int64_t>(thumb->Data.size()));
  EXPECT_FALSE(thumb->URL.has_value());
  EXPECT_EQ(jpegWidth(thumb->Data), 240);

  auto created = logs_.Matching("Temporary folder created: ");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_NE(created[0].find(tmp_->path().string() + "/storage-"), std::string::npos);
  ASSERT_EQ(logs_.Matching("Wrote ").size(), 1u);
  EXPECT_NE(logs_.Matching("Wrote ")[0].find("/video."), std::string::npos);
  EXPECT_TRUE(tmpEmpty());
}

// A URL goes to ffmpeg without a download; ffmpeg takes one frame, scales it and writes MJPEG to
// standard output.
TEST_F(Media, ThumbnailOfAVideoURLIsFetchedByFfmpeg) {
  auto thumb = storage_.GetThumbnail(Context(), remote("/media/clip.mp4", "video/mp4"));
  ASSERT_TRUE(thumb.has_value()) << logs_.Text();
  EXPECT_EQ(jpegWidth(thumb->Data), 240);
  EXPECT_EQ(logs_.Matching("Content is a URL, no need to download it").size(), 1u);
  EXPECT_TRUE(ran("/usr/bin/ffmpeg -hide_banner -v error -y -i " + server_->URL("/media/clip.mp4") +
                  " -vframes 1 -filter:v scale=240:-1 -an -f mjpeg -"));
}

TEST_F(Media, NoThumbnailWhenThereIsNothingToWorkOn) {
  // Not a video; no content at all; a URL the programs must not be given.
  Content noContent;
  noContent.Type = "video/mp4";
  Content local = noContent;
  local.URL = Url::Parse("file://" + (dir_->path() / "clip.mp4").string()).value;
  Content concat = noContent;
  concat.URL = Url::Parse("concat:/etc/passwd").value;
  // Expected counts: the image is refused once as unsupported and the empty content once as having
  // nothing, while both the file and the concat URL hit the http/https rule, hence two.
  for (const Content& c : {remote("/media/clip.mp4", "image/png"), noContent, local, concat}) {
    EXPECT_FALSE(storage_.GetThumbnail(Context(), c).has_value());
  }
  EXPECT_FALSE(ran("/usr/bin/ffmpeg"));
  EXPECT_EQ(logs_.Matching("Unsupported content type: image/png, thumbnail was not computed").size(), 1u);
  EXPECT_EQ(logs_.Matching("No content to get thumbnail from").size(), 1u);
  EXPECT_EQ(logs_.Matching("only http and https URLs are processed").size(), 2u);
}

// ffmpeg does run on the written garbage and fails; its stderr is logged and the temporary folder
// is still removed.
TEST_F(Media, AVideoFfmpegCannotReadGivesNoThumbnailAndItsErrors) {
  Content broken;
  broken.Type = "video/mp4";
  broken.Data = "definitely not an mp4 file";
  EXPECT_FALSE(storage_.GetThumbnail(Context(), broken).has_value());
  EXPECT_EQ(logs_.Matching("Failed to execute ffmpeg").size(), 1u);
  EXPECT_EQ(logs_.Matching("ffmpeg errors: ").size(), 1u);
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(Media, PreviewURLs) {
  // Stays set through the test until the default-URL checks at its end replace and remove it.
  setenv("DEFAULT_THUMBNAIL_URL", "https://thumbs.test/video-icon.png", 1);
  // Images are their own preview; audio has none.
  Content image = remote("/media/photo.png", "image/png");
  EXPECT_EQ(storage_.GetThumbnailURL(Context(), image, "owner"), image.URL);
  EXPECT_FALSE(storage_.GetThumbnailURL(Context(), remote("/media/tone.wav", "audio/mpeg"), "owner").has_value());
  EXPECT_EQ(logs_.Matching("Unsupported content type: audio/mpeg, nothing was done").size(), 1u);

  // A video without an uploader, or whose thumbnail cannot be made, falls
  // back to the default.
  Content broken;
  broken.Type = "video/mp4";
  broken.Data = "garbage";
  // Without an uploader the clip's thumbnail is made but cannot be stored, while the garbage never
  // yields one; both end at the default, and only the clip logs the upload failure, hence one
  // match.
  for (const Content& c : {remote("/media/clip.mp4", "video/mp4"), broken}) {
    auto url = storage_.GetThumbnailURL(Context(), c, "owner");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->String(), "https://thumbs.test/video-icon.png");
  }
  EXPECT_EQ(logs_.Matching("Failed to upload thumbnail to storage").size(), 1u);

  // With a provider the thumbnail is uploaded under the owner's hash.
  testing::TempDir uploads("uploads");
  auto provider = std::make_shared<localprovider::LocalStorageProvider>(uploads.path(), "https://cdn.test");
  storage_.Uploader = provider;
  auto url = storage_.GetThumbnailURL(Context(), remote("/media/clip.mp4", "video/mp4"), "owner");
  ASSERT_TRUE(url.has_value());
  // The URL must begin with the provider's base and the owner's hash; the file it names is then
  // read back from the upload folder.
  EXPECT_EQ(url->String().rfind("https://cdn.test/" + hashOwnerID("owner") + "/", 0), 0u);
  auto stored = uploads.path() / hashOwnerID("owner") / fs::path(url->Path).filename();
  EXPECT_EQ(jpegWidth(readFile(stored)), 240);

  // An unusable setting gives the built-in icon, an HTTPS URL.
  setenv("DEFAULT_THUMBNAIL_URL", "ftp://files.test/icon.png", 1);
  // The ftp setting is not taken: the fallback has the https scheme, just as it has with no
  // setting at all.
  EXPECT_EQ(DefaultThumbnailURL().Scheme, "https");
  unsetenv("DEFAULT_THUMBNAIL_URL");
  EXPECT_EQ(DefaultThumbnailURL().Scheme, "https");
}

TEST_F(Media, PlayTimes) {
  struct Case {
    const char* name;
    Content content;
    Duration want;
  };
  Content local;
  local.Type = "audio/wav";
  local.URL = Url::Parse("file://" + (dir_->path() / "tone.wav").string()).value;
  Content empty;
  empty.Type = "audio/wav";
  // Durations are in nanoseconds, so 12'345'000'000 is 12.345 s; media that cannot be measured
  // falls back to Second, while images and content without a type get zero.
  const Case cases[] = {
      {"audio by URL", remote("/media/tone.wav", "audio/wav"), Duration(12'345'000'000)},
      {"video by URL", remote("/media/clip.mp4", "video/mp4"), Duration(1'500'000'000)},
      {"audio in memory", inMemory("tone.wav", "audio/wav"), Duration(12'345'000'000)},
      {"not media", remote("/text", "audio/mpeg"), Second},
      {"missing", remote("/media/none.mp3", "audio/mpeg"), Second},
      {"local file URL refused", local, Second},
      {"nothing to measure", empty, Second},
      {"an image", remote("/media/tone.wav", "image/png"), Duration(0)},
      {"no type", remote("/media/tone.wav", ""), Duration(0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(storage_.GetDuration(Context(), c.content), c.want) << c.name << "\n" << logs_.Text();
  }
  // The Audio or Video section of mediainfo's output is chosen from the content type.
  EXPECT_TRUE(ran("/usr/bin/mediainfo --output=Audio;%Duration% " + server_->URL("/media/tone.wav")));
  EXPECT_TRUE(ran("/usr/bin/mediainfo --output=Video;%Duration% " + server_->URL("/media/clip.mp4")));
  // Five runs: three measured files plus the text page and the missing file.
  EXPECT_EQ(logs_.Matching("Executing: /usr/bin/mediainfo").size(), 5u);  // not for images, refusals or nothing
  EXPECT_TRUE(tmpEmpty());
}

// Both calls log through the logger carried by the context, so the storage's own captured log must
// stay empty.
TEST_F(Media, TheContextLoggerWinsOverTheStoragesOwn) {
  testing::CapturedLog other;
  Context ctx = WithLogger(Context(), other.Logger());
  EXPECT_EQ(storage_.GetDuration(ctx, remote("/media/tone.wav", "image/png")), Duration(0));
  EXPECT_FALSE(storage_.GetThumbnail(ctx, remote("/x", "text/plain")).has_value());
  EXPECT_EQ(other.Matching("Unsupported content type").size(), 1u);
  EXPECT_TRUE(logs_.Lines().empty());
}

// With no purger each operation returns the unsupported error naming its method and a zero count;
// MarkPurgeableIn reports itself as MarkPurgeable.
TEST(Purge, WithoutAPurgerEveryOperationIsUnsupported) {
  Storage s;
  auto check = [](const Err& err, const char* method) {
    auto e = As<Error>(err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->id, "error.unsupported");
    EXPECT_EQ(e->what, "method");
    EXPECT_EQ(std::get<std::string>(e->value), method);
  };
  auto marked = s.MarkPurgeable(Context(), "owner");
  EXPECT_EQ(marked.value, 0);
  check(marked.err, "MarkPurgeable");
  check(s.MarkPurgeableIn(Context(), "owner", Second).err, "MarkPurgeable");
  auto purged = s.Purge(Context());
  EXPECT_EQ(purged.value, 0);
  check(purged.err, "Purge");
  check(s.PurgeAll(Context()), "PurgeAll");
}

TEST(Purge, ThePurgerSeesTheOwnerHashAndTheStoragesDelay) {
  testing::TempDir root("purge");
  auto provider = std::make_shared<localprovider::LocalStorageProvider>(root.path());
  // A shared time point that the test moves forward by hand to drive the provider's clock.
  auto now = std::make_shared<localprovider::LocalStorageProvider::Clock::time_point>(
      localprovider::LocalStorageProvider::Clock::now());
  provider->SetClock([now] { return *now; });
  Storage s;
  s.Uploader = provider;
  s.Purger = provider;
  // 300'000'000'000 ns is five minutes, the step the clock takes later.
  s.PurgeDelay = Duration(300'000'000'000);
  for (const char* name : {"a.txt", "b.txt"}) {
    Content c;
    c.Name = name;
    c.Data = "data";
    ASSERT_EQ(s.Upload(Context(), c, "bob", {}).err, nullptr);
  }
  Content other;
  other.Name = "c.txt";
  other.Data = "keep";
  ASSERT_EQ(s.Upload(Context(), other, "carol", {}).err, nullptr);

  auto marked = s.MarkPurgeable(Context(), "bob");
  ASSERT_EQ(marked.err, nullptr);
  EXPECT_EQ(marked.value, 2);
  EXPECT_EQ(s.Purge(Context()).value, 0);  // not due yet
  *now += std::chrono::minutes(5);
  // Moving the clock by exactly the delay makes both of bob's files due, while carol's unmarked
  // file stays.
  auto purged = s.Purge(Context());
  ASSERT_EQ(purged.err, nullptr);
  EXPECT_EQ(purged.value, 2);
  EXPECT_TRUE(fs::is_empty(root.path() / hashOwnerID("bob")));
  EXPECT_FALSE(fs::is_empty(root.path() / hashOwnerID("carol")));
  // PurgeAll removes everything, the owners' folders included.
  ASSERT_EQ(s.PurgeAll(Context()), nullptr);
  EXPECT_TRUE(fs::is_empty(root.path()));
}

}  // namespace
}  // namespace tarn::storage
