#include "usable-cpus.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#include <unistd.h>
#endif

namespace {

#if defined(__linux__)

// CPUs in the affinity mask, or 0 where it cannot be read. The mask is
// read each time: `taskset -p` can change it while R runs.
unsigned affinity_cpus() {
  for (int cpus = 1024; cpus <= (1 << 16); cpus *= 4) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return count > 0 ? static_cast<unsigned>(count) : 0;
    }
    CPU_FREE(set);
  }
  return 0;
}

// The first line of a small file, or "" if it cannot be read.
std::string first_line(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return "";
  char line[256];
  const bool read = std::fgets(line, sizeof line, file) != nullptr;
  std::fclose(file);
  if (!read) return "";
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The quota in CPUs (quota over period) of one cgroup directory, version 2
// ("max 100000" or "150000 100000" in cpu.max) or version 1
// (cpu.cfs_quota_us, -1 when unset, over cpu.cfs_period_us); 0 when none.
double directory_quota(const std::string& directory) {
  const std::string v2 = first_line(directory + "/cpu.max");
  if (!v2.empty()) {
    double quota = 0, period = 0;
    if (std::sscanf(v2.c_str(), "%lf %lf", &quota, &period) == 2 && quota > 0 &&
        period > 0) {
      return quota / period;
    }
    return 0;
  }
  const std::string quota_text = first_line(directory + "/cpu.cfs_quota_us");
  const std::string period_text = first_line(directory + "/cpu.cfs_period_us");
  if (quota_text.empty() || period_text.empty()) return 0;
  const double quota = std::atof(quota_text.c_str());
  const double period = std::atof(period_text.c_str());
  return quota > 0 && period > 0 ? quota / period : 0;
}

// The tightest quota on the way from the process's cgroup up to the root
// of the hierarchy mounted at `mount`; 0 when none is set.
double hierarchy_quota(const std::string& mount, std::string path) {
  double tightest = 0;
  for (;;) {
    const double quota = directory_quota(mount + path);
    if (quota > 0 && (tightest == 0 || quota < tightest)) tightest = quota;
    if (path.empty() || path == "/") break;
    const std::size_t slash = path.find_last_of('/');
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
  return tightest;
}

// The CPU quota of the process's cgroups in CPUs, 0 when none is set. In a
// container the cgroup's path seen in /proc/self/cgroup is often the
// host's, while the container sees its own cgroup at the mount's root: the
// walk up to the root covers both.
double cgroup_quota() {
  std::FILE* file = std::fopen("/proc/self/cgroup", "r");
  if (file == nullptr) return 0;
  double tightest = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    // "hierarchy:controllers:path"; version 2 has hierarchy 0 and no
    // controllers.
    char* first = std::strchr(line, ':');
    char* second = first == nullptr ? nullptr : std::strchr(first + 1, ':');
    if (second == nullptr) continue;
    std::string path(second + 1);
    while (!path.empty() && path.back() == '\n') path.pop_back();
    const std::string controllers(first + 1, second);
    double quota = 0;
    if (controllers.empty()) {
      quota = hierarchy_quota("/sys/fs/cgroup", path);
    } else if (("," + controllers + ",").find(",cpu,") != std::string::npos) {
      quota = hierarchy_quota("/sys/fs/cgroup/" + controllers, path);
      if (quota == 0) quota = hierarchy_quota("/sys/fs/cgroup/cpu", path);
    }
    if (quota > 0 && (tightest == 0 || quota < tightest)) tightest = quota;
  }
  std::fclose(file);
  return tightest;
}

// A cgroup's quota changes rarely and costs a few file reads: it is read
// once per process (a forked child reads its own).
unsigned quota_cpus() {
  static pid_t read_in = 0;
  static unsigned cpus = 0;
  if (read_in != getpid()) {
    const double quota = cgroup_quota();
    cpus = quota > 0 ? static_cast<unsigned>(std::ceil(quota)) : 0;
    read_in = getpid();
  }
  return cpus;
}

#endif  // __linux__

}  // namespace

unsigned usable_cpus() {
  unsigned cpus = std::thread::hardware_concurrency();
#if defined(__linux__)
  const unsigned allowed = affinity_cpus();
  if (allowed != 0 && (cpus == 0 || allowed < cpus)) cpus = allowed;
  const unsigned quota = quota_cpus();
  if (quota != 0 && (cpus == 0 || quota < cpus)) cpus = quota;
#endif
  return cpus == 0 ? 1 : cpus;
}
