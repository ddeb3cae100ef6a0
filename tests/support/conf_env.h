#pragma once

// The settings (conf::) of a test process that talks to the private servers.

#include <string>

namespace testsupport {

// conf:: pointed at the private Redis (db 0, no password) and at database on the private MySQL
// server, with these pool limits.
void PointConfAt(const std::string& database, int max_idle, int max_open);

}  // namespace testsupport
