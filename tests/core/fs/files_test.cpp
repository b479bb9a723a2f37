// Following symbolic links under the protected-symlinks rule, on real
// folders. Links owned by another user need root (lchown); without it those
// cases are skipped.
#include "core/fs/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "support/tempdir.h"

namespace tarn::fs {
namespace {

namespace stdfs = std::filesystem;

constexpr uid_t kOther = 4242;  // a user that owns nothing else here

class FollowLinksTest : public ::testing::Test {
 protected:
  // A folder `name` with `mode`, owned by `owner` (root only), holding a
  // link "link" to `target`, owned by `linkOwner`.
  std::string linkIn(const std::string& name, mode_t mode, uid_t owner, uid_t linkOwner, const std::string& target) {
    const stdfs::path folder = dir_ / name;
    stdfs::create_directories(folder);
    EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
    const stdfs::path link = folder / "link";
    stdfs::create_symlink(target, link);
    if (::geteuid() == 0) {
      EXPECT_EQ(::chown(folder.c_str(), owner, owner), 0);
      EXPECT_EQ(::lchown(link.c_str(), linkOwner, linkOwner), 0);
    }
    return link.string();
  }

  tarn::testing::TempDir dir_{"tarn-files"};
};

TEST_F(FollowLinksTest, SharedStickyFoldersFollowOnlyTheUsersAndTheOwnersLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "links owned by another user need root";
  dir_.Write("victim", "root's file");
  const std::string victim = (dir_ / "victim").string();
  const uid_t me = ::geteuid();
  struct Case {
    const char* name;
    mode_t mode;
    uid_t folderOwner;
    uid_t linkOwner;
    bool followed;
  };
  const Case cases[] = {
      {"shared-other-link", 01777, me, kOther, false},        {"shared-my-link", 01777, me, me, true},
      {"shared-owners-link", 01777, kOther, kOther, true},    {"not-sticky", 0777, me, kOther, true},
      {"sticky-not-world-writable", 01775, me, kOther, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string link = linkIn(c.name, c.mode, c.folderOwner, c.linkOwner, victim);
    auto [target, err] = FollowLinks(link);
    if (c.followed) {
      ASSERT_EQ(err, nullptr) << err->Text();
      EXPECT_EQ(target, victim);
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->Text(), "open " + link + ": the symbolic link " + link +
                                 " is not followed: it lies in a shared sticky folder and belongs to neither you "
                                 "nor the folder's owner");
    }
  }

  // A chain is checked link by link: a private link that leads to a planted
  // one is refused too.
  const std::string planted = (dir_ / "shared-other-link/link").string();
  stdfs::create_symlink(planted, dir_ / "mine");
  EXPECT_NE(FollowLinks((dir_ / "mine").string()).err, nullptr);
}

TEST_F(FollowLinksTest, RelativeTargetsChainsLoopsAndPlainFiles) {
  dir_.Write("a/real", "x");
  stdfs::create_symlink("real", dir_ / "a/rel");          // relative to its own folder
  stdfs::create_symlink(dir_ / "a/rel", dir_ / "chain");  // a link to a link
  stdfs::create_symlink("missing", dir_ / "a/dangling");  // names a file yet to be made
  stdfs::create_symlink("loop2", dir_ / "loop1");
  stdfs::create_symlink("loop1", dir_ / "loop2");
  const std::string base = dir_.path().string();
  EXPECT_EQ(FollowLinks(base + "/a/rel").value, base + "/a/real");
  EXPECT_EQ(FollowLinks(base + "/chain").value, base + "/a/real");
  EXPECT_EQ(FollowLinks(base + "/a/dangling").value, base + "/a/missing");
  EXPECT_EQ(FollowLinks(base + "/a/real").value, base + "/a/real");
  EXPECT_EQ(FollowLinks(base + "/nothing").value, base + "/nothing");
  auto loop = FollowLinks(base + "/loop1");
  ASSERT_NE(loop.err, nullptr);
  EXPECT_EQ(loop.err->Text(), "open " + base + "/loop1: too many levels of symbolic links");
}

}  // namespace
}  // namespace tarn::fs

// ReadAll: everything up to the limit, EFBIG past it, and the bytes intact
// across many reads, appended to what the string held.
TEST(ReadAllTest, ReadsToTheEndOrStopsPastTheLimit) {
  struct Case {
    size_t length;
    size_t limit;
    int want;
  };
  const Case cases[] = {{0, 0, 0}, {100000, 100000, 0}, {100001, 100000, EFBIG}, {300000, SIZE_MAX, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " bytes, limit " << c.limit);
    std::string sent(c.length, '\0');
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(tarn::fs::WriteAll(fileno(file), sent), 0);
    ASSERT_EQ(::lseek(fileno(file), 0, SEEK_SET), 0);
    std::string got = "kept:";
    const int e = tarn::fs::ReadAll(fileno(file), got, c.limit);
    std::fclose(file);
    EXPECT_EQ(e, c.want);
    if (c.want == 0) {
      EXPECT_EQ(got, "kept:" + sent);
    }
  }
  std::string none;
  EXPECT_EQ(tarn::fs::ReadAll(-1, none), EBADF);
}
