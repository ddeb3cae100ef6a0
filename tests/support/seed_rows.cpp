/*
 * Writes and clears test rows by pasting values into SQL text and running it through
 * TestDatabase::Exec. Each Exec opens its own connection, so no transaction spans two statements,
 * and a failure halfway leaves the earlier ones in place. Names and bindings go through SqlQuote;
 * money, times and table names are inserted as given, so callers must pass text that is valid
 * there.
 */
#include "support/seed_rows.h"

namespace testsupport {

void ClearChargeTables(const TestDatabase& db) {
  for (const char* t : {"company", "company_bill", "fee_alert_charge_day", "warning", "admin"}) {
    // These tables must already exist: DELETE on a missing one makes Exec throw.
    db.Exec(std::string("DELETE FROM ") + t);
  }
  // Tables of the delivery records: created again on first use.
  for (const char* t : {"warning_delivery", "warning_delivery_claim", "warning_delivery_stored"}) {
    // IF EXISTS lets this pass when no delivery has been recorded yet.
    db.Exec(std::string("DROP TABLE IF EXISTS ") + t);
  }
}

void InsertCompany(const TestDatabase& db, int64_t id, const std::string& name,
                   const std::string& money, int state, const std::string& at) {
  db.Exec(
      "INSERT INTO company (ID, t_mid, t_name, t_key, t_money, t__state, create_time, "
      "update_time) VALUES (" +
      std::to_string(id) + ", 0, " + SqlQuote(name) + ", '', " + money + ", " +
      std::to_string(state) + ", '" + at + "', '" + at + "')");
}

void InsertAdmin(const TestDatabase& db, int64_t id, int64_t company, const std::string& name,
                 const std::string& wx, int state) {
  db.Exec(
      "INSERT INTO admin (ID, t_uuid, t_pid, t_pids, t_power, t_user, t_pass, t_name, t_phone, "
      "t_mail, t_wx, t__state) VALUES (" +
      std::to_string(id) + ", '', " + std::to_string(company) + ", '', 0, '', '', " +
      SqlQuote(name) + ", '', '', " + SqlQuote(wx) + ", " + std::to_string(state) + ")");
}

void InsertNotices(const TestDatabase& db, const std::string& table, int64_t company, int ntype,
                   int n, const std::string& at) {
  // With n at 0 or below nothing is written.
  for (int i = 0; i < n; ++i) {
    db.Exec("INSERT INTO `" + table +
            "` (t_pid, t_tp, t__ntype, t__notice, t__remark, create_time) VALUES (" +
            std::to_string(company) + ", 1, " + std::to_string(ntype) + ", 'x', '', '" + at + "')");
  }
}

}  // namespace testsupport
