// The file-system calls the Linux counters make on /proc and /dev/dri:
// reading a whole small file, or an open one again from its start, and
// listing a folder's numeric entries (process ids, descriptor numbers) or
// looking for a DRM render node in it.
//
// Failure: every function returns false when a call fails; nothing throws
// but std::bad_alloc. For /proc/<pid> entries failing is routine: the
// process may belong to another user or have exited.
//
// Thread-safety: no shared state; each call touches only its arguments.
#ifndef IDLEWICK_HW_PROCFS_FILES_H_
#define IDLEWICK_HW_PROCFS_FILES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace idlewick::procfs {

// Files read here are a few hundred bytes (DRM fdinfo) or one line (the
// head of /proc/stat); the cap only bounds a runaway.
inline constexpr std::size_t kMaxFileBytes = std::size_t{1} << 16;

// Reads the open file `fd` from its start into `out` (reusing its capacity),
// stopping after the first newline when `first_line_only`, or at
// kMaxFileBytes. The file's offset is left alone, so a file kept open is
// simply read again next time.
bool ReadFrom(int fd, std::string& out, bool first_line_only);

// Reads `path` into `out` (reusing its capacity).
bool ReadFile(const std::string& path, std::string& out);

// Whether `dir` holds a DRM render node ("renderD*"); false when it cannot
// be listed.
bool HasRenderNode(const std::string& dir);

// The entries of `dir` whose names are decimal numbers, ascending, into
// `out`; false when `dir` cannot be listed.
bool ListNumericEntries(const std::string& dir, std::vector<std::uint64_t>& out);

}  // namespace idlewick::procfs

#endif  // IDLEWICK_HW_PROCFS_FILES_H_
