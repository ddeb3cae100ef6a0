#pragma once

#include "platform/base/error.h"

namespace ops {

// glibc malloc arenas for both programs (platform::CapMallocArenas, first thing in main). With
// one per thread, a run's memory grew with its companies (each worker's arena keeps its freed
// pages); with one in all, the HTTP loops queue on its lock. Two keep both: bench/README.md.
inline constexpr int kMallocArenas = 2;

// The start-up both programs share, in the service's order: the settings (conf::Load, with the
// HTTP layer's second file), the two log files, then the records and their caches (Device,
// Warning, Account, Company). The device cache ends the process with unreachable_status when
// Redis cannot be reached. A configuration that cannot be read is returned before anything is
// opened.
platform::Error Start_Records(const char* argv0, int unreachable_status);

}  // namespace ops
