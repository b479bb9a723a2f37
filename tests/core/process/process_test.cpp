#include "core/process/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "support/env_guard.h"
#include "support/tempdir.h"

namespace tarn::process {
namespace {

TEST(Process, CollectsBothStreamsAndTheExitStatus) {
  auto out = process::Run("/bin/sh", {"-c", "printf 'to out'; printf 'to err' >&2"});
  EXPECT_TRUE(out.ok());
  EXPECT_EQ(out.error, nullptr);
  EXPECT_EQ(out.exitCode, 0);
  EXPECT_EQ(out.stdoutText, "to out");
  EXPECT_EQ(out.stderrText, "to err");

  auto failed = process::Run("/bin/sh", {"-c", "echo partial; echo why >&2; exit 3"});
  EXPECT_EQ(failed.failure, Failure::Wait);
  EXPECT_EQ(failed.exitCode, 3);
  ASSERT_NE(failed.error, nullptr);
  EXPECT_EQ(failed.error->Text(), "exit status 3");
  EXPECT_EQ(failed.stdoutText, "partial\n");
  EXPECT_EQ(failed.stderrText, "why\n");
}

TEST(Process, LargeOutputOnBothStreamsDoesNotStall) {
  // Far more than a pipe buffer on each stream, interleaved: a reader that
  // drained only one stream at a time would deadlock here.
  auto out =
      process::Run("/bin/sh", {"-c",
                               "i=0; while [ $i -lt 40 ]; do head -c 65536 /dev/zero; head -c 65536 /dev/zero >&2; "
                               "i=$((i+1)); done"});
  EXPECT_TRUE(out.ok()) << (out.error ? out.error->Text() : "");
  EXPECT_EQ(out.stdoutText.size(), 40u * 65536u);
  EXPECT_EQ(out.stderrText.size(), 40u * 65536u);
}

TEST(Process, StartFailuresSignalsAndTimeOutsAreFailures) {
  auto missing = process::Run("/nonexistent/program", {"x"});
  EXPECT_EQ(missing.failure, Failure::Start);
  ASSERT_NE(missing.error, nullptr);

  auto signalled = process::Run("/bin/sh", {"-c", "kill -TERM $$"});
  EXPECT_EQ(signalled.failure, Failure::Wait);
  ASSERT_NE(signalled.error, nullptr);
  EXPECT_EQ(signalled.error->Text().rfind("signal: ", 0), 0u);

  // The child's own child is in its process group and goes too, so the run
  // returns instead of waiting for the pipes.
  Options opts;
  opts.timeout = Duration(200'000'000);
  auto slow = process::Run("/bin/sh", {"-c", "sleep 60 & sleep 60; echo never"}, opts);
  EXPECT_EQ(slow.failure, Failure::Wait);
  ASSERT_NE(slow.error, nullptr);
  EXPECT_NE(slow.error->Text().find("killed"), std::string::npos);
  EXPECT_EQ(slow.stdoutText, "");
  EXPECT_TRUE(slow.timedOut);
  EXPECT_EQ(slow.signal, SIGKILL);
  EXPECT_EQ(slow.exitCode, -1);

  EXPECT_FALSE(signalled.timedOut);
  EXPECT_EQ(signalled.signal, SIGTERM);
  EXPECT_EQ(signalled.exitCode, -1);
}

TEST(Process, EnvironmentAndWorkingFolder) {
  testing::TempDir dir("tarn-process");
  testing::EnvGuard inherited("TARN_PROCESS_TEST", "inherited");
  const std::string show = "printf '%s|%s|' \"${TARN_PROCESS_TEST-unset}\" \"${ONLY-unset}\"; pwd -P";

  // By default the program gets this process's environment and folder.
  auto same = process::Run("/bin/sh", {"-c", show});
  ASSERT_TRUE(same.ok()) << same.error->Text();
  EXPECT_EQ(same.stdoutText,
            "inherited|unset|" + std::filesystem::canonical(std::filesystem::current_path()).string() + "\n");

  // A given environment is the whole of it.
  Options o;
  o.environment = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"};
  o.workingDir = dir.path().string();
  auto given = process::Run("/bin/sh", {"-c", show}, o);
  ASSERT_TRUE(given.ok()) << given.error->Text();
  EXPECT_EQ(given.stdoutText, "unset|this|" + std::filesystem::canonical(dir.path()).string() + "\n");

  o.workingDir = (dir / "missing").string();
  auto nowhere = process::Run("/bin/sh", {"-c", show}, o);
  EXPECT_EQ(nowhere.failure, Failure::Start);
  EXPECT_EQ(nowhere.stdoutText, "");
}

TEST(Process, StandardInputIsFedWhileTheOutputIsDrained) {
  // Far more than a pipe buffer in and out: writing all the input before
  // reading would deadlock with a program that echoes as it reads.
  std::string big;
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += "line " + std::to_string(i) + "\n";
  Options o;
  o.input = big;
  auto echoed = process::Run("/bin/sh", {"-c", "tee /dev/stderr"}, o);
  ASSERT_TRUE(echoed.ok()) << echoed.error->Text();
  EXPECT_TRUE(echoed.stdoutText == big) << echoed.stdoutText.size() << " of " << big.size() << " bytes";
  EXPECT_TRUE(echoed.stderrText == big) << echoed.stderrText.size() << " of " << big.size() << " bytes";

  // Empty input is an immediate end of file.
  o.input = "";
  auto empty = process::Run("/bin/cat", {}, o);
  EXPECT_TRUE(empty.ok());
  EXPECT_EQ(empty.stdoutText, "");

  // A program that leaves without reading its input is not a failure, and
  // the input it left does not end this process (SIGPIPE).
  o.input = big;
  auto ignored = process::Run("/bin/sh", {"-c", "echo done"}, o);
  EXPECT_TRUE(ignored.ok()) << ignored.error->Text();
  EXPECT_EQ(ignored.stdoutText, "done\n");
}

TEST(Process, StandardInputIsEmptyAndTheCommandLineReadsAsTyped) {
  auto out = process::Run("/bin/cat", {});
  EXPECT_TRUE(out.ok());
  EXPECT_EQ(out.stdoutText, "");
  EXPECT_EQ(CommandLine("/usr/bin/mediainfo", {"--output=Audio;%Duration%", "http://127.0.0.1/a.mp3"}),
            "/usr/bin/mediainfo --output=Audio;%Duration% http://127.0.0.1/a.mp3");
}

}  // namespace
}  // namespace tarn::process
