/*
 * Tests the in-memory pipe from NewPipe, whose reader and writer ends pass bytes between threads.
 * A write waits until the reader takes the bytes or the reading end closes. Closing the writer
 * makes reads return zero bytes with no error, while CloseWithError on either end hands that error
 * to the other side. Dropping an end closes it. The last test checks io::Copy between a string
 * reader, a string writer and a writer built from a function.
 */
#include "core/sync/pipe.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/sync/io.h"

namespace tarn::sync {
namespace {

TEST(Pipe, CarriesEveryByteInOrderAndEndsWhenTheWriterCloses) {
  auto [r, w] = NewPipe();
  std::string big(200'000, '\0');
  // Every byte value appears, zero among them, so the pipe must carry binary data unchanged.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
  std::thread writer([&, w = w] {
    // Several writes, some smaller and some larger than the reader's buffer.
    EXPECT_EQ(w->Write(std::string_view(big).substr(0, 10)), nullptr);
    EXPECT_EQ(w->Write(std::string_view(big).substr(10)), nullptr);
    // An empty write returns no error and does not end the stream.
    EXPECT_EQ(w->Write(""), nullptr);
    w->Close();
  });
  std::string got;
  char buf[4096];
  for (;;) {
    auto [n, err] = r->Read(buf);
    ASSERT_EQ(err, nullptr);
    // Zero bytes with no error is the end, seen only after the writer's Close.
    if (n == 0) break;
    got.append(buf, n);
  }
  writer.join();
  EXPECT_EQ(got, big);
  // The end stays the end.
  auto again = r->Read(buf);
  EXPECT_EQ(again.value, 0u);
  EXPECT_EQ(again.err, nullptr);
}

TEST(Pipe, ClosingTheReadingSideReleasesABlockedWriterWithTheFailure) {
  auto [r, w] = NewPipe();
  Err failure = NewPlain("uploader gave up");
  Err writeErr;
  // The write may start before or after CloseWithError; either way it must return that failure.
  std::thread writer([&, w = w] { writeErr = w->Write("nobody will read this"); });
  // The writer stays blocked until the reader goes away.
  r->CloseWithError(failure);
  writer.join();
  // The blocked writer gets the reader's own error, not the closed-pipe error.
  EXPECT_EQ(writeErr, failure);
  // Later writes fail the same way, and reads fail with the closed-pipe error.
  EXPECT_EQ(w->Write("more"), failure);
  char buf[8];
  EXPECT_EQ(r->Read(buf).err, ErrClosedPipe());
}

TEST(Pipe, WriterFailureReachesTheReaderAfterTheBytesWritten) {
  auto [r, w] = NewPipe();
  Err failure = NewPlain("download broke");
  std::thread writer([&, w = w] {
    EXPECT_EQ(w->Write("abc"), nullptr);
    w->CloseWithError(failure);
    w->Close();  // the first close wins
  });
  // ReadAll returns the bytes written before the failure together with that failure.
  auto [all, err] = io::ReadAll(*r);
  writer.join();
  EXPECT_EQ(all, "abc");
  EXPECT_EQ(err, failure);
}

TEST(Pipe, DroppingAnEndClosesIt) {
  auto [r, w] = NewPipe();
  // Dropping the writer acts like Close: the reader sees a clean end.
  w.reset();
  char buf[4];
  auto res = r->Read(buf);
  EXPECT_EQ(res.value, 0u);
  EXPECT_EQ(res.err, nullptr);

  auto [r2, w2] = NewPipe();
  // With the reader gone, writes fail with ErrClosedPipe, and a later Close of the writer does not
  // change that.
  r2.reset();
  EXPECT_EQ(w2->Write("x"), ErrClosedPipe());
  w2->Close();
  EXPECT_EQ(w2->Write("x"), ErrClosedPipe());
}

TEST(Copy, MovesAWholeStreamAndReportsTheFailingSide) {
  std::string src(100'001, 'z');
  io::StringReader reader(src);
  std::string out;
  io::StringWriter writer(out);
  // The value is the total byte count written, here all 100'001 bytes.
  auto res = io::Copy(writer, reader, 4096);
  EXPECT_EQ(res.err, nullptr);
  EXPECT_EQ(res.value, 100'001);
  EXPECT_EQ(out, src);

  io::StringReader reader2(src);
  Err failure = NewPlain("disk full");
  size_t calls = 0;
  // The writer fails on its second call, so with 1000-byte steps only the first 1000 bytes count
  // as written and its error comes back unchanged.
  io::FunctionWriter failing([&](std::string_view) -> Err { return ++calls == 2 ? failure : nullptr; });
  auto res2 = io::Copy(failing, reader2, 1000);
  EXPECT_EQ(res2.err, failure);
  EXPECT_EQ(res2.value, 1000);
}

}  // namespace
}  // namespace tarn::sync
