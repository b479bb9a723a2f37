#include "core/process/process.h"

#include <gtest/gtest.h>

#include <string>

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
