#pragma once

// Rows of the company, admin and notice tables for the tests of the charging run and the
// fan-out, written with plain SQL so that the code under test reads them like any other.

#include <cstdint>
#include <string>

#include "support/test_env.h"

namespace testsupport {

// Empties the tables a charging run reads and writes: company, company_bill, the charged days'
// keys, warning, admin.
void ClearChargeTables(const TestDatabase& db);

// A company row (t_money as written, e.g. "12.5"), created and updated at `at`.
void InsertCompany(const TestDatabase& db, int64_t id, const std::string& name,
                   const std::string& money, int state, const std::string& at);

// An administrator of company with the WeChat bindings wx ("openid/x|...").
void InsertAdmin(const TestDatabase& db, int64_t id, int64_t company, const std::string& name,
                 const std::string& wx, int state);

// n notice rows of company and kind ntype (0 WeChat, 1 SMS, 2 phone) in the existing table,
// created at `at`.
void InsertNotices(const TestDatabase& db, const std::string& table, int64_t company, int ntype,
                   int n, const std::string& at);

}  // namespace testsupport
