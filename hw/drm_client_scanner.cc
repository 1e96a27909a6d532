#include "hw/drm_client_scanner.h"

#include <algorithm>
#include <string_view>
#include <tuple>
#include <utility>

#include "hw/drm_engine_types.h"
#include "hw/procfs_files.h"

namespace idlewick {
namespace {

void AppendWidened(std::u16string& out, std::string_view s) {
  // fdinfo keys and values are ASCII in practice; widening each byte keeps
  // any other byte distinct without a decoding step that could fail.
  for (const char c : s) {
    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  }
}

}  // namespace

std::u16string DrmEnginePath(const DrmEngineInstance& instance) {
  std::u16string path = u"\\GPU Engine(pid_";
  AppendWidened(path, std::to_string(instance.pid));
  path += u"_client_";
  AppendWidened(path, std::to_string(instance.client.client_id));
  path += u"_pdev_";
  AppendWidened(path,
                instance.client.pdev.empty() ? "none" : instance.client.pdev);
  path += u"_drv_";
  AppendWidened(path, instance.client.driver);
  path += u"_eng_";
  AppendWidened(path, instance.engine);
  path += u"_engtype_";
  AppendWidened(path, DrmEngineType(instance.client.driver, instance.engine));
  path += u")\\Utilization Percentage";
  return path;
}

DrmClientScanner::DrmClientScanner(std::string proc_root, std::string dri_root)
    : proc_root_(std::move(proc_root)), dri_root_(std::move(dri_root)) {}

std::optional<DrmEngines> DrmClientScanner::Scan() {
  DrmEngines found;
  if (!procfs::HasRenderNode(dri_root_)) {
    // No GPU that DRM clients could use: nothing to find, nothing to walk.
    processes_.clear();
    return found;
  }
  std::vector<std::uint64_t> pids, fds;
  if (!procfs::ListNumericEntries(proc_root_, pids)) return std::nullopt;
  const bool full = scans_until_full_ == 0;
  scans_until_full_ = full ? kFullScanEvery - 1 : scans_until_full_ - 1;
  std::unordered_map<std::uint64_t, KnownProcess> processes;
  using Key = std::tuple<std::string, std::string, std::uint64_t, std::string>;
  std::map<Key, DrmEngineInstance> instances;
  // Reads one descriptor's fdinfo and records its engines; nullopt when it
  // cannot be read (closed since it was listed), else whether it is a DRM
  // client.
  const auto read_fd = [&](std::uint64_t pid, const std::string& dir,
                           std::uint64_t fd) -> std::optional<bool> {
    std::string path = dir + "/" + std::to_string(fd);
    if (!procfs::ReadFile(path, buffer_)) return std::nullopt;
    procfs::ClientEngines client = procfs::ParseClient(buffer_);
    if (client.key.driver.empty() || !client.has_client_id) return false;
    for (const std::string& engine : client.engines) {
      auto [it, inserted] = instances.try_emplace(
          Key{client.key.driver, client.key.pdev, client.key.client_id, engine});
      if (inserted) {
        it->second.client = client.key;
        it->second.engine = engine;
        it->second.pid = pid;
      }
      it->second.fdinfo_paths.push_back(path);
    }
    return true;
  };
  const auto fdinfo_dir = [&](std::uint64_t pid) {
    return proc_root_ + "/" + std::to_string(pid) + "/fdinfo";
  };
  for (const std::uint64_t pid : pids) {
    const auto before = full ? processes_.end() : processes_.find(pid);
    if (before != processes_.end() && before->second.scans >= kYoungScans) {
      // A settled process: only its DRM clients are read again, to see
      // whether they are still open.
      KnownProcess& now = processes[pid] = std::move(before->second);
      std::erase_if(now.fds, [&](const SeenFd& seen) {
        return seen.drm_client && !read_fd(pid, fdinfo_dir(pid), seen.fd).value_or(false);
      });
      continue;
    }
    const std::string dir = fdinfo_dir(pid);
    if (!procfs::ListNumericEntries(dir, fds)) continue;
    KnownProcess& now = processes[pid];
    now.scans = before == processes_.end() ? 1 : before->second.scans + 1;
    now.fds.reserve(fds.size());
    for (const std::uint64_t fd : fds) {
      if (before != processes_.end() && WasPlainFile(before->second.fds, fd)) {
        now.fds.push_back({fd, false});
      } else if (const std::optional<bool> client = read_fd(pid, dir, fd)) {
        now.fds.push_back({fd, *client});
      }
    }
  }
  for (auto& [key, instance] : instances) {
    std::u16string path = DrmEnginePath(instance);
    found.emplace(std::move(path), std::move(instance));
  }
  processes_ = std::move(processes);  // processes that exited drop out here
  return found;
}

// Whether the last scan saw `fd` (ascending in `seen`) and it was not a DRM
// client, so its fdinfo need not be read again.
bool DrmClientScanner::WasPlainFile(const std::vector<SeenFd>& seen, std::uint64_t fd) {
  const auto it = std::lower_bound(
      seen.begin(), seen.end(), fd,
      [](const SeenFd& a, std::uint64_t b) { return a.fd < b; });
  return it != seen.end() && it->fd == fd && !it->drm_client;
}

}  // namespace idlewick
