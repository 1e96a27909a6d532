/*
 * Wraps the raw POSIX calls the Linux counters make on /proc and /dev/dri: reading an open
 * descriptor from offset zero into a reused string, opening and reading a whole file, and listing
 * a directory either to find a render node or to collect its numeric names in ascending order.
 * Each function opens and closes its own descriptor or directory stream within the call, except
 * ReadFrom, which leaves the caller's descriptor open.
 */
#include "hw/procfs_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <system_error>

namespace idlewick::procfs {
namespace {

bool IsAllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool ReadFrom(int fd, std::string& out, bool first_line_only) {
  std::size_t used = 0;
  bool ok = true;
  // Starts at the string's capacity, at least 1024 bytes, and doubles when full up to
  // kMaxFileBytes; a longer file is cut off at the cap and still reports success.
  out.resize(out.capacity() < 1024 ? 1024 : out.capacity());
  while (true) {
    if (used == out.size()) {
      if (out.size() >= kMaxFileBytes) break;
      out.resize(std::min(kMaxFileBytes, out.size() * 2));
    }
    // pread, not read: the offset stays where it was.
    const ssize_t n = ::pread(fd, out.data() + used, out.size() - used,
                              static_cast<off_t>(used));
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    const std::size_t start = used;
    used += static_cast<std::size_t>(n);
    // Only this read's bytes are searched, since earlier ones held no newline; the read may
    // overshoot past the line, so parsers must stop at the newline themselves.
    if (first_line_only &&
        std::string_view(out.data() + start, used - start).find('\n') !=
            std::string_view::npos) {
      break;
    }
  }
  out.resize(used);
  return ok;
}

bool ReadFile(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ReadFrom(fd, out, /*first_line_only=*/false);
  ::close(fd);
  return ok;
}

bool HasRenderNode(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(d)) {
    if (std::string_view(entry->d_name).substr(0, 7) == "renderD") {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

bool ListNumericEntries(const std::string& dir, std::vector<std::uint64_t>& out) {
  out.clear();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name(entry->d_name);
    std::uint64_t n = 0;
    // The digit test turns away "." and ".." and names like "12abc"; a number too large for 64
    // bits fails from_chars and is skipped.
    if (IsAllDigits(name) &&
        std::from_chars(name.data(), name.data() + name.size(), n).ec ==
            std::errc{}) {
      out.push_back(n);
    }
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return true;
}

}  // namespace idlewick::procfs
