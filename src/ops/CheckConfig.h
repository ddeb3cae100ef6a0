#pragma once

// --check-config of fee-alert and fee-charge: the configuration as the service reads it, each
// setting with where it came from, the three servers, and the database user's rights on the
// service's tables. Creates no table, no log file and no key.

#include <ostream>

namespace ops {

// Reads the configuration (conf::Load with argv0), reports on out and returns the exit
// status: 0 when everything holds, 1 otherwise (also for a file that cannot be parsed).
int Check_Config(const char* argv0, std::ostream& out);

}  // namespace ops
