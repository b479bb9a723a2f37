// Writing a backup file, in process: a signal during the write removes the
// temporary file and ends the run by that signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cmd/backup.h"
#include "support/tempdir.h"

namespace tarn::cmd {
namespace {

namespace fs = std::filesystem;

// The temporary files in `dir`.
std::vector<fs::path> temporaries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(e.path());
  }
  return out;
}

TEST(OutputFileTest, EndingSignalsRemoveTheTemporaryFile) {
  tarn::testing::TempDir dir("tarn-output");
  // Large enough that the write is still going on when the child is
  // stopped: it is stopped as soon as the temporary file has bytes.
  const std::string text(256u << 20, 'x');
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    dir.Write("out.json", "GOOD");
    const std::string path = (dir / "out.json").string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(sig, SIG_DFL);
      _exit(WriteBackupFile(path, text) ? 1 : 0);
    }
    // Wait for the temporary file to receive bytes, then stop the child
    // there and signal it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool writing = false;
    while (!writing && std::chrono::steady_clock::now() < deadline) {
      for (const auto& t : temporaries(dir.path())) {
        struct stat st {};
        if (::stat(t.c_str(), &st) == 0 && st.st_size > 0) writing = true;
      }
    }
    ::kill(child, SIGSTOP);
    EXPECT_TRUE(writing) << "the temporary file never received bytes";
    EXPECT_EQ(temporaries(dir.path()).size(), 1u);
    ::kill(child, sig);
    ::kill(child, SIGCONT);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(temporaries(dir.path()), std::vector<fs::path>{});
    EXPECT_EQ(dir.Read("out.json"), "GOOD");
  }
}

}  // namespace
}  // namespace tarn::cmd
