/*
 * Names, lists and prunes backup files kept in a local folder. FormatBackupName builds
 * ORIGIN-STAMP[.partial].json[.gz][.enc], and ParseBackupName takes such a name apart again.
 * FolderStore is the BackupStore for a folder path ending in "/", and OpenStore only makes one for
 * such a path. Backups keeps only regular files whose names parse and sorts them newest first.
 * LatestComplete and Expired depend on that order.
 */
#include "cmd/location.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "cmd/backup.h"
#include "core/fs/fd.h"

namespace tarn::cmd {

namespace {

// These suffixes are listed in the order FormatBackupName appends them; ParseBackupName strips
// them in the reverse order.
constexpr std::string_view kPartialMark = ".partial";
constexpr std::string_view kJSON = ".json";
constexpr std::string_view kGzip = ".gz";
constexpr std::string_view kEncrypted = ".enc";
// "YYYYMMDDTHHMMSSZ"
constexpr size_t kStampSize = 16;

bool consumeSuffix(std::string_view& s, std::string_view suffix) {
  if (!s.ends_with(suffix)) return false;
  s.remove_suffix(suffix.size());
  return true;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects digits that allDigits has already checked; at most four are passed at a time, so the int
// cannot overflow.
int number(std::string_view digits) {
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

// Formats in UTC, so a time of 0 gives "19700101T000000Z".
std::string stamp(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::time_t> parseStamp(std::string_view s) {
  if (s.size() != kStampSize || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  if (!allDigits(s.substr(0, 8)) || !allDigits(s.substr(9, 6))) return std::nullopt;
  std::tm tm{};
  tm.tm_year = number(s.substr(0, 4)) - 1900;
  tm.tm_mon = number(s.substr(4, 2)) - 1;
  tm.tm_mday = number(s.substr(6, 2));
  tm.tm_hour = number(s.substr(9, 2));
  tm.tm_min = number(s.substr(11, 2));
  tm.tm_sec = number(s.substr(13, 2));
  const std::tm asGiven = tm;
  // timegm normalizes out-of-range fields, so a nonexistent date shows up as a changed field: day
  // 30 in February is moved into March, so its month and day no longer match asGiven.
  const std::time_t t = ::timegm(&tm);
  // A date that does not exist (month 13, February 30) is no stamp.
  if (t == -1 || tm.tm_mon != asGiven.tm_mon || tm.tm_mday != asGiven.tm_mday || tm.tm_hour != asGiven.tm_hour ||
      tm.tm_min != asGiven.tm_min || tm.tm_sec != asGiven.tm_sec) {
    return std::nullopt;
  }
  return t;
}

// A local folder.
class FolderStore final : public BackupStore {
 public:
  explicit FolderStore(std::string folder) : folder_(std::move(folder)) {}

  std::string Location() const override { return folder_; }
  // Joins with no separator, since folder_ always ends in "/" (OpenStore checks this).
  std::string Where(std::string_view file) const override { return folder_ + std::string(file); }

  Result<std::vector<StoredBackup>> Backups() const override {
    std::vector<StoredBackup> out;
    DIR* dir = ::opendir(folder_.c_str());
    // A folder that is not there yet holds no backups.
    if (dir == nullptr && errno == ENOENT) return out;
    if (dir == nullptr) return FromErrno(errno, "open", folder_);
    // readdir returns null both at the end and on failure, so errno is cleared first to tell the
    // two apart.
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
      auto name = ParseBackupName(e->d_name);
      if (!name) continue;
      // Only plain files are backups: a link or a folder that happens to
      // have such a name is not this program's, and is never removed.
      struct stat st {};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      out.push_back(StoredBackup{e->d_name, std::move(*name), static_cast<uint64_t>(st.st_size)});
    }
    // Saved before closedir, which may change errno.
    const int readErr = errno;
    ::closedir(dir);
    if (readErr != 0) return FromErrno(readErr, "read", folder_);
    SortNewestFirst(out);
    return out;
  }

  Result<bool> Exists(std::string_view file) const override {
    struct stat st {};
    // lstat counts a dangling link as existing, so a name that is taken is never reused.
    if (::lstat(Where(file).c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return FromErrno(errno, "stat", Where(file));
  }

  Err Remove(std::string_view file) override {
    // A file that is already gone counts as removed, so a second Remove of the same file succeeds.
    if (::unlink(Where(file).c_str()) != 0 && errno != ENOENT) return FromErrno(errno, "remove", Where(file));
    return nullptr;
  }

  Err Write(std::string_view file, const std::function<Err(const ByteSink&)>& produce,
            std::atomic<bool>* complete) override {
    return WriteBackupFile(Where(file), produce, complete);
  }

  Err Read(std::string_view file, const ByteSink& sink) const override {
    const std::string path = Where(file);
    const fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return FromErrno(errno, "open", path);
    std::string buf(64 * 1024, '\0');
    for (;;) {
      // Reads in 64 KiB pieces and retries on EINTR. The first error from the sink stops reading
      // and is returned.
      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return FromErrno(errno, "read", path);
      if (n == 0) return nullptr;
      if (Err e = sink(std::string_view(buf.data(), static_cast<size_t>(n)))) return e;
    }
  }

  Err Prepare() override {
    // Creates each ancestor in turn: "a/b/" makes "a" and then "a/b". The search starts at 1, so a
    // leading "/" is never created. Folders that already exist are accepted.
    for (size_t slash = folder_.find('/', 1); slash != std::string::npos; slash = folder_.find('/', slash + 1)) {
      const std::string part = folder_.substr(0, slash);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return FromErrno(errno, "create", part);
    }
    return nullptr;
  }

 private:
  std::string folder_;
};

}  // namespace

bool NamesLocation(std::string_view where) {
  return where.ends_with('/');
}

void SortNewestFirst(std::vector<StoredBackup>& backups) {
  std::sort(backups.begin(), backups.end(), [](const StoredBackup& a, const StoredBackup& b) {
    // Backups with the same time are ordered by file name, descending, so the order is always the
    // same.
    return a.name.time != b.name.time ? a.name.time > b.name.time : a.file > b.file;
  });
}

// Turns each character outside letters, digits, '.', '-' and '_' into '_', and adds the port
// unless it is 443: host "a b" with port 8080 gives "a_b-8080".
std::string OriginOf(std::string_view host, int64_t port) {
  std::string out;
  for (char c : host) {
    const bool fits =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    out += fits ? c : '_';
  }
  if (port != 443) {
    out += '-';
    out += std::to_string(port);
  }
  return out;
}

std::string FormatBackupName(const BackupName& name) {
  std::string out = name.origin + "-" + stamp(name.time);
  if (name.partial) out += kPartialMark;
  out += kJSON;
  if (name.gzip) out += kGzip;
  if (name.encrypted) out += kEncrypted;
  return out;
}

std::optional<BackupName> ParseBackupName(std::string_view s) {
  BackupName name;
  name.encrypted = consumeSuffix(s, kEncrypted);
  name.gzip = consumeSuffix(s, kGzip);
  if (!consumeSuffix(s, kJSON)) return std::nullopt;
  name.partial = consumeSuffix(s, kPartialMark);
  // ORIGIN "-" STAMP, with a non-empty origin.
  if (s.size() < kStampSize + 2 || s[s.size() - kStampSize - 1] != '-') return std::nullopt;
  const auto time = parseStamp(s.substr(s.size() - kStampSize));
  if (!time) return std::nullopt;
  name.time = *time;
  name.origin = std::string(s.substr(0, s.size() - kStampSize - 1));
  // An origin that starts with '.' is rejected.
  if (name.origin.front() == '.') return std::nullopt;  // a hidden file, such as a write in progress
  return name;
}

Result<std::unique_ptr<BackupStore>> OpenStore(std::string_view location) {
  if (!NamesLocation(location)) return NewPlain("not a location (a folder ends in \"/\"): " + std::string(location));
  return std::unique_ptr<BackupStore>(std::make_unique<FolderStore>(std::string(location)));
}

const StoredBackup* LatestComplete(const std::vector<StoredBackup>& backups, std::string_view origin) {
  // The list is sorted newest first, so the first complete match is the latest.
  for (const StoredBackup& b : backups) {
    if (b.name.origin == origin && !b.name.partial) return &b;
  }
  return nullptr;
}

std::vector<StoredBackup> Expired(const std::vector<StoredBackup>& backups, std::string_view origin,
                                  const Retention& rule, std::time_t now) {
  std::vector<StoredBackup> expired;
  if (!rule.Any()) return expired;
  std::vector<const StoredBackup*> own;
  for (const StoredBackup& b : backups) {
    if (b.name.origin == origin) own.push_back(&b);
  }
  // The oldest complete backup the count keeps (at least the newest one);
  // without any complete backup, nothing goes.
  const int64_t keep = std::max<int64_t>(rule.keep, 1);
  size_t horizon = own.size();
  int64_t complete = 0;
  for (size_t i = 0; i < own.size() && complete < keep; ++i) {
    if (!own[i]->name.partial) {
      horizon = i;
      ++complete;
    }
  }
  if (complete == 0) return expired;
  // Whole seconds; 0 means no backup is kept for being recent.
  const int64_t within = rule.within.Nanoseconds() / 1'000'000'000;
  for (size_t i = horizon + 1; i < own.size(); ++i) {
    const bool recent = within > 0 && now - own[i]->name.time <= within;
    if (!recent) expired.push_back(*own[i]);
  }
  // The expired list is given oldest first.
  std::reverse(expired.begin(), expired.end());
  return expired;
}

}  // namespace tarn::cmd
