/*
 * Both ends share one PipeState: a write publishes a pointer to the caller's bytes, then waits on
 * the shared condition variable until the reader has copied all of them or either side closes.
 * Nothing is buffered; the reader copies straight out of the writer's memory, and writeMu queues
 * concurrent writes so a second one cannot replace a pending chunk.
 */
#include "core/sync/pipe.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace tarn::sync {

namespace detail {
struct PipeState {
  std::mutex writeMu;  // one write at a time, so chunks never interleave
  std::mutex mu;
  std::condition_variable cv;
  const char* data = nullptr;  // the pending write, owned by the writer
  size_t size = 0;
  bool readerClosed = false;
  Err readerErr;
  bool writerClosed = false;
  Err writerErr;
};
}  // namespace detail

const Err& ErrClosedPipe() {
  static const Err err = NewPlain("io: read/write on closed pipe");
  return err;
}

PipeReader::~PipeReader() {
  CloseWithError(nullptr);
}

Result<size_t> PipeReader::Read(std::span<char> buf) {
  auto& s = *state_;
  std::unique_lock lock(s.mu);
  for (;;) {
    // Once the reading side is closed, reads fail even while bytes are still pending.
    if (s.readerClosed) return ErrClosedPipe();
    if (s.size > 0) {
      if (buf.empty()) return size_t{0};
      size_t n = std::min(buf.size(), s.size);
      std::memcpy(buf.data(), s.data, n);
      s.data += n;
      s.size -= n;
      // The writer waits for its whole chunk, so it is woken only when the last byte goes.
      if (s.size == 0) s.cv.notify_all();
      return n;
    }
    // Pending bytes are delivered before a writer's close is reported.
    if (s.writerClosed) {
      if (s.writerErr) return s.writerErr;
      return size_t{0};
    }
    s.cv.wait(lock);
  }
}

void PipeReader::CloseWithError(const Err& err) {
  auto& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.readerClosed) return;
  s.readerClosed = true;
  // A null error becomes ErrClosedPipe, so a writer always gets a failure.
  s.readerErr = err ? err : ErrClosedPipe();
  s.cv.notify_all();
}

PipeWriter::~PipeWriter() {
  CloseWithError(nullptr);
}

Err PipeWriter::Write(std::string_view data) {
  auto& s = *state_;
  std::lock_guard writeLock(s.writeMu);
  std::unique_lock lock(s.mu);
  if (s.writerClosed) return ErrClosedPipe();
  if (s.readerClosed) return s.readerErr;
  if (data.empty()) return nullptr;
  s.data = data.data();
  s.size = data.size();
  s.cv.notify_all();
  // A close during the write ends the wait: if 4 bytes of a 10-byte write are read and then the
  // reader closes, the writer gets the reader's error.
  s.cv.wait(lock, [&] { return s.size == 0 || s.readerClosed || s.writerClosed; });
  bool taken = s.size == 0;
  // The bytes belong to the caller again: the reader must not touch them.
  s.data = nullptr;
  s.size = 0;
  if (taken) return nullptr;
  if (s.readerClosed) return s.readerErr;
  return ErrClosedPipe();
}

void PipeWriter::CloseWithError(const Err& err) {
  auto& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.writerClosed) return;
  s.writerClosed = true;
  s.writerErr = err;
  s.cv.notify_all();
}

std::pair<std::shared_ptr<PipeReader>, std::shared_ptr<PipeWriter>> NewPipe() {
  auto state = std::make_shared<detail::PipeState>();
  return {std::make_shared<PipeReader>(state), std::make_shared<PipeWriter>(state)};
}

}  // namespace tarn::sync
