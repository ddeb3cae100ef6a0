#pragma once

// The service's start-up of logging and of the record packages, for the tests of the charging
// run and the fan-out. Built as test_support_records (it needs the record and bus modules).

#include <filesystem>
#include <memory>

#include "support/log_capture.h"
#include "support/test_env.h"

namespace testsupport {

// With conf:: already pointed at the servers: logs under logs_dir, then the record packages
// (declarations, cache handles, Orm_Init on db), the bus connection and the gateway requests
// without their waits, and the balance warning type 1002 loaded; returns once the type reload
// task has logged its banner. The returned capture holds every log record from before the first
// package on.
std::unique_ptr<LogCapture> StartRecordPackages(const TestDatabase& db,
                                                const std::filesystem::path& logs_dir);

}  // namespace testsupport
