/*
 * Copy moves chunks from a Reader to a Writer through one reused buffer until the end of the
 * stream or a failure; ReadAll is Copy into a string, keeping the bytes read before a failure.
 */
#include "core/sync/io.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tarn::io {

Result<size_t> StringReader::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), data_.size());
  if (n > 0) std::memcpy(buf.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

Result<int64_t> Copy(Writer& dst, Reader& src, size_t chunkSize) {
  // A chunk size of zero becomes one, so each Read gets room for at least a byte.
  std::vector<char> buf(chunkSize == 0 ? 1 : chunkSize);
  int64_t total = 0;
  for (;;) {
    auto [n, err] = src.Read(buf);
    if (err) return {total, err};
    if (n == 0) return total;
    if (Err werr = dst.Write(std::string_view(buf.data(), n))) return {total, werr};
    total += static_cast<int64_t>(n);
  }
}

Result<std::string> ReadAll(Reader& src) {
  std::string out;
  StringWriter w(out);
  auto r = Copy(w, src);
  if (r.err) return {std::move(out), r.err};
  return out;
}

}  // namespace tarn::io
