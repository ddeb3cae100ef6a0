#pragma once

#include "platform/base/error.h"

namespace ops {

// The start-up both programs share, in the service's order: the settings (conf::Load, with the
// HTTP layer's second file), the two log files, then the records and their caches (Device,
// Warning, Account, Company). The device cache ends the process with unreachable_status when
// Redis cannot be reached. A configuration that cannot be read is returned before anything is
// opened.
platform::Error Start_Records(const char* argv0, int unreachable_status);

}  // namespace ops
