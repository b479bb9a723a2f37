/*
 * Stores uploads as files under root/owner, named with a running counter and a cleaned-up content
 * name, and tracks deletion with a sibling mark file per upload that holds a due time. Upload
 * streams into a .partial file and renames it into place. MarkPurgeableIn writes marks for an
 * owner's finished files, and Purge scans the whole root for due marks, deleting each upload and
 * its mark. PurgeAll empties the root. Marking and both purges share mu_, while Upload does not
 * take the lock and gets unique names from the atomic counter.
 */
#include "local-provider/local_storage_provider.h"

#include <cctype>
#include <fstream>
#include <system_error>
#include <vector>

#include "core/text/format.h"

namespace tarn::localprovider {

namespace fs = std::filesystem;

namespace {

// Marks live beside the uploads: "<file>.purge-at" holds the due time in
// nanoseconds since the epoch.
constexpr std::string_view kMarkSuffix = ".purge-at";

bool isMark(const fs::path& p) {
  return p.filename().string().ends_with(kMarkSuffix);
}

// A file name that cannot leave the owner's folder.
std::string safeName(std::string_view name) {
  std::string out;
  for (char c : name) {
    // Path separators and control bytes become '_', so "a/b" gives "a_b". Empty, "." and ".."
    // become "file", and a name ending in the mark suffix gets a trailing '_' so no upload is
    // taken for a mark.
    out += (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
  }
  if (out.empty() || out == "." || out == "..") out = "file";
  if (out.ends_with(kMarkSuffix)) out += "_";
  return out;
}

bool validOwner(std::string_view owner) {
  // Owners may hold only letters and digits, so root_ / owner cannot leave the root or name a
  // nested path.
  if (owner.empty()) return false;
  for (char c : owner) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

// By default the clock that decides due times is the system clock; SetClock swaps it.
LocalStorageProvider::LocalStorageProvider(fs::path root, std::string baseURL)
    : root_(std::move(root)), baseURL_(std::move(baseURL)), now_([] { return Clock::now(); }) {}

Result<std::optional<Url>> LocalStorageProvider::Upload(const Context&, const Content& content,
                                                        const std::string& ownerID, io::Reader& stream) {
  if (!validOwner(ownerID)) return errors::ArgumentInvalid.With("owner", ownerID);
  std::error_code ec;
  fs::path dir = root_ / ownerID;
  fs::create_directories(dir, ec);
  if (ec) return NewPlain(text::Sprintf("mkdir %s: %s", dir.string(), ec.message()));

  // The counter prefix keeps names unique when two uploads share a content name, for example
  // "1-report.pdf" and "2-report.pdf".
  std::string name = text::Sprintf("%d-%s", ++counter_, safeName(content.Name));
  fs::path final = dir / name;
  fs::path partial = dir / (name + ".partial");
  {
    // The upload is written under a .partial name and renamed only after the whole copy succeeds,
    // so half-written files never appear under the final name. MarkPurgeableIn skips .partial
    // files.
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) return NewPlain(text::Sprintf("open %s failed", partial.string()));
    io::FunctionWriter writer([&](std::string_view chunk) -> Err {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      return out ? nullptr : NewPlain(text::Sprintf("write %s failed", partial.string()));
    });
    auto copied = io::Copy(writer, stream);
    out.close();
    // On a copy error the partial file is removed and the copy's error is returned.
    if (copied.err) {
      fs::remove(partial, ec);
      return copied.err;
    }
  }
  fs::rename(partial, final, ec);
  if (ec) return NewPlain(text::Sprintf("rename %s: %s", final.string(), ec.message()));

  // With no base URL the result is a file: URL holding the stored path. Otherwise the owner and
  // the escaped file name are appended to the base URL.
  if (baseURL_.empty()) {
    Url url;
    url.Scheme = "file";
    url.Path = final.string();
    return std::optional<Url>(std::move(url));
  }
  auto [url, err] = Url::Parse(baseURL_ + "/" + ownerID + "/" + PathEscape(name));
  if (err) return err;
  return std::optional<Url>(std::move(url));
}

Result<int64_t> LocalStorageProvider::MarkPurgeableIn(const Context&, const std::string& ownerID, Duration delay) {
  if (!validOwner(ownerID)) return {0, errors::ArgumentInvalid.With("owner", ownerID)};
  std::lock_guard lock(mu_);
  fs::path dir = root_ / ownerID;
  std::error_code ec;
  // An owner with no folder has nothing to mark, which gives 0 and no error.
  if (!fs::is_directory(dir, ec)) return int64_t{0};
  // The due time is now plus the delay, stored in nanoseconds since the epoch. Marking again
  // truncates the mark, so the new due time replaces the old one.
  const auto due = now_() + std::chrono::duration_cast<Clock::duration>(delay.Chrono());
  const int64_t dueNs = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
  int64_t marked = 0;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file() || isMark(entry.path()) || entry.path().extension() == ".partial") continue;
    std::ofstream mark(entry.path().string() + std::string(kMarkSuffix), std::ios::trunc);
    mark << dueNs;
    // A failed mark stops the loop and returns the count made so far with the error.
    if (!mark) return {marked, NewPlain(text::Sprintf("cannot mark %s", entry.path().string()))};
    ++marked;
  }
  return marked;
}

Result<int64_t> LocalStorageProvider::Purge(const Context&) {
  std::lock_guard lock(mu_);
  const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now_().time_since_epoch()).count();
  int64_t purged = 0;
  std::error_code ec;
  std::vector<fs::path> marks;
  // Marks are collected first and deleted afterwards, so removing files does not disturb the
  // directory walk.
  for (const auto& entry : fs::recursive_directory_iterator(root_, ec)) {
    if (entry.is_regular_file() && isMark(entry.path())) marks.push_back(entry.path());
  }
  for (const auto& mark : marks) {
    std::ifstream in(mark);
    int64_t dueNs = 0;
    // A mark that cannot be read, or is not yet due, is left as it is. A mark due at exactly now
    // is purged.
    if (!(in >> dueNs) || dueNs > nowNs) continue;
    std::string upload = mark.string();
    // The upload's path is the mark's path without the suffix: "abc/3-x.txt.purge-at" gives
    // "abc/3-x.txt".
    upload.resize(upload.size() - kMarkSuffix.size());
    // Only uploads actually removed are counted. The mark is removed even when its upload was
    // already gone.
    if (fs::remove(upload, ec)) ++purged;
    fs::remove(mark, ec);
  }
  return purged;
}

Err LocalStorageProvider::PurgeAll(const Context&) {
  std::lock_guard lock(mu_);
  std::error_code ec;
  // Everything inside the root is removed, but the root itself stays.
  for (const auto& entry : fs::directory_iterator(root_, ec)) fs::remove_all(entry.path(), ec);
  if (ec) return NewPlain(text::Sprintf("purge %s: %s", root_.string(), ec.message()));
  return nullptr;
}

}  // namespace tarn::localprovider
