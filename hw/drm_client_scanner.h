// Finds the engines of every DRM client open on the machine, for the GPU
// Engine object of the Linux counters (perf_counters.h), by walking
// <proc_root>/<pid>/fdinfo.
//
// A DRM client is one open file description of a DRM device; procfs_text.h
// reads its fdinfo. dup() and fork() share one client between descriptors
// and processes, so an engine instance is keyed by (driver, pdev, client id,
// engine), not by descriptor, and remembers every fdinfo file it was seen
// in: a collection reads just those, never the whole tree.
//
// Cost: walking every descriptor of every process is the expensive part,
// and only a scan does it. A scan reads the fdinfo of just the descriptors
// it has not seen before (and of the DRM clients it knows, to see whether
// they are still open), and lists a process's descriptors only in the first
// kYoungScans scans that see it, when programs open their GPU. Every
// kFullScanEvery-th scan, the first included, lists every process and reads
// every descriptor, and counts as each process's first listing again; it
// bounds how long a client goes unnoticed when a settled process opens it,
// or opens it on a descriptor number that was a plain file before. While
// <dri_root> holds no render node a scan walks nothing, finds nothing,
// forgets what it knew and does not count towards the full scan.
//
// Thread-safety: none; one thread at a time (the poller's).
#ifndef IDLEWICK_HW_DRM_CLIENT_SCANNER_H_
#define IDLEWICK_HW_DRM_CLIENT_SCANNER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "hw/procfs_text.h"

namespace idlewick {

// One engine of one DRM client, as a scan found it.
struct DrmEngineInstance {
  procfs::ClientKey client;
  std::string engine;
  std::uint64_t pid = 0;                  // lowest process holding the client
  std::vector<std::string> fdinfo_paths;  // every file the client was seen in
};

// The counter path of an instance: "\GPU Engine(pid_<pid>_client_<id>_pdev_
// <pdev or none>_drv_<driver>_eng_<engine>_engtype_<type>)\Utilization
// Percentage", with the type from drm_engine_types.h. Allocates.
std::u16string DrmEnginePath(const DrmEngineInstance& instance);

// Instances by counter path, in path order.
using DrmEngines = std::map<std::u16string, DrmEngineInstance, std::less<>>;

class DrmClientScanner {
 public:
  // A process's descriptors are listed in this many scans that see it.
  static constexpr int kYoungScans = 4;
  // One scan in this many is a full one. The GPU-engine source scans once
  // per refresh of its engines, every 51st sample (pdh_utilization_source.h):
  // at the poller's 100 ms a scan every 5.1 s, a full scan about every
  // 10 minutes of sampling (longer when the poller rests in between).
  static constexpr int kFullScanEvery = 120;

  DrmClientScanner(std::string proc_root, std::string dri_root);

  // Every engine of every DRM client open now. Nothing only when the process
  // list itself cannot be read (the scan then does not count); a process
  // whose descriptors cannot be read (another user's, or one that just
  // exited) is skipped. Allocates; throws only std::bad_alloc.
  std::optional<DrmEngines> Scan();

 private:
  // A descriptor of one process as the last scan found it.
  struct SeenFd {
    std::uint64_t fd = 0;
    bool drm_client = false;
  };

  // What the scans have learnt of one process.
  struct KnownProcess {
    std::vector<SeenFd> fds;  // ascending
    int scans = 0;            // scans that listed its descriptors
  };

  static bool WasPlainFile(const std::vector<SeenFd>& seen, std::uint64_t fd);

  const std::string proc_root_;
  const std::string dri_root_;
  // What the last scan found, by process id, for the next one.
  std::unordered_map<std::uint64_t, KnownProcess> processes_;
  int scans_until_full_ = 0;  // the first scan reads everything
  std::string buffer_;        // reused by every file read
};

}  // namespace idlewick

#endif  // IDLEWICK_HW_DRM_CLIENT_SCANNER_H_
