// Files written for the user: whole writes, symbolic links followed only
// where the kernel's protected-symlinks rule would follow them, and folders
// synced after a rename.
//
// The rule: a symbolic link in a folder that is sticky and writable by
// everyone (/tmp, a shared drop folder) is followed only when it belongs to
// the user or to the folder's owner. Otherwise another user could plant a
// link there and have a file of the user's replaced or appended to. The
// kernel applies the rule to open(), but not to readlink() followed by
// rename(), which is how a file is replaced safely; FollowLinks applies it
// whatever the system's setting.
//
// Thread-safety: the functions keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors/result.h"

namespace tarn::fs {

// Writes all of `data` to `fd`, going on after short writes and
// interruptions. Gives 0 or the errno of the failure.
int WriteAll(int fd, std::string_view data);

// Reads `fd` to its end, appending to `into` and going on after
// interruptions. Gives 0, the errno of a failed read, or EFBIG as soon as
// more than `limit` bytes have come. The bytes go straight into `into`: a
// caller that reserves `limit` + 1 bytes first leaves no other copy of them
// in memory (for secrets).
int ReadAll(int fd, std::string& into, size_t limit = SIZE_MAX);

// The path that `path` names once the symbolic links it ends in are
// followed (a relative link from the folder that holds it), each one only
// where the rule above allows it; `path` itself when it is no link or does
// not exist. A refused link fails with an error naming `path` and saying
// why; more than 40 links fail with ELOOP. Links in the folders along the
// path are left to the kernel.
Result<std::string> FollowLinks(const std::string& path);

// The folder that holds `path` ("." for a bare name, "/" for "/x").
std::string FolderOf(const std::string& path);

// Syncs the folder `dir`, so that a file renamed into it stays there after
// a crash. A file system that cannot sync folders is no failure.
[[nodiscard]] Err SyncFolder(const std::string& dir);

}  // namespace tarn::fs
