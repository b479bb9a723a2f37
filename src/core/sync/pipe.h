// An unbuffered in-memory pipe linking two stages that run on different
// threads: a write returns only once the reading side has taken every byte
// of it, so a stage that stops reading holds the stage before it.
//
// Either side can end the pipe: closing the writing side gives the reader the
// end of the stream (or a failure, with CloseWithError); closing the reading
// side makes every pending and later write fail, so a writer never waits on
// a reader that has gone away.
//
// Thread-safety: the two ends may be used from different threads; closing is
// safe from any thread and may be repeated (the first close wins).
#pragma once

#include <memory>
#include <utility>

#include "core/sync/io.h"

namespace tarn::sync {

namespace detail {
struct PipeState;
}

// The error of a write or read on a pipe whose other side has been closed
// without a failure of its own ("io: read/write on closed pipe").
const Err& ErrClosedPipe();

// The reading side of a pipe.
class PipeReader final : public io::Reader {
 public:
  explicit PipeReader(std::shared_ptr<detail::PipeState> state) : state_(std::move(state)) {}
  // Closes the reading side (without failure) unless it is closed already.
  ~PipeReader() override;
  // Takes bytes of the pending write; 0 with no error once the writer has
  // closed normally; the writer's failure when it closed with one.
  Result<size_t> Read(std::span<char> buf) override;
  // Later writes fail with ErrClosedPipe.
  void Close() { CloseWithError(nullptr); }
  // Later writes fail with `err` (ErrClosedPipe when null).
  void CloseWithError(const Err& err);

 private:
  std::shared_ptr<detail::PipeState> state_;
};

// The writing side of a pipe.
class PipeWriter final : public io::Writer {
 public:
  explicit PipeWriter(std::shared_ptr<detail::PipeState> state) : state_(std::move(state)) {}
  // Closes the writing side (the reader sees the end) unless closed already.
  ~PipeWriter() override;
  // Blocks until the reader has taken all of `data`, or fails with the
  // reader's close error.
  [[nodiscard]] Err Write(std::string_view data) override;
  // The reader sees the end of the stream after the bytes written so far.
  void Close() { CloseWithError(nullptr); }
  // The reader sees `err` (the end of the stream when null).
  void CloseWithError(const Err& err);

 private:
  std::shared_ptr<detail::PipeState> state_;
};

// Makes a new pipe; each end is held by the stage that uses it.
std::pair<std::shared_ptr<PipeReader>, std::shared_ptr<PipeWriter>> NewPipe();

}  // namespace tarn::sync
