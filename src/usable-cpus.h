// How many CPUs this process may run on: those of its affinity mask
// (taskset, a batch scheduler's cpuset), and no more than its cgroup's CPU
// quota where one is set (containers, systemd's CPUQuota), rounded up.
// Starting more threads than that only makes them take turns on the same
// CPUs. R-free.
#pragma once

// At least 1.
unsigned usable_cpus();
