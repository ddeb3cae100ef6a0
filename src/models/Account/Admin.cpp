/*
 * Reads administrators with T_State 1, singly, by company or as one snapshot of the whole table,
 * and starts the account records. The snapshot streams rows sorted by company and packs each
 * company's ids once its last row has passed. Account_Init also opens the Redis cache that the
 * company code reads and writes, so it has to run before that code.
 */
#include "models/Account/Admin.h"

#include <chrono>
#include <iostream>

#include "conf/config.h"
#include "logs/LogPrintln.h"
#include "models/Account/AccountSchema.h"
#include "models/Account/Company.h"
#include "models/Cache.h"
#include "models/Orm.h"

namespace models {

using platform::Error;

// Opened by Account_Init and never used afterwards; its opening still reports.
platform::cache::RedisCache redisCache_Admin;

// The record doubles as the search criteria: the fields named in the Read call are filled first.
// It is returned on failure too, so callers must check the error, not the record.
std::pair<Admin, Error> Read_Admin_Byid(int64_t Id) {
  Admin r;
  r.Id = Id;
  r.T_State = 1;
  platform::sql::SqlError err = platform::orm::Read(DB(), AdminModel(), r, {"Id", "T_State"});
  if (err) {
    logs::Println("Read_Admin_Byid", err);
    return {r, err};
  }
  return {r, Error()};
}

// A failed query gives an empty list, the same as a company without active administrators.
std::vector<Admin> Read_Admin_Tpid_List(int64_t CompanyID) {
  auto [list, err] = platform::orm::QueryAll(
      DB(), AdminModel(), {{"T_State", int64_t{1}}, {"T_pid", CompanyID}}, {"-Id"});
  if (err) return {};
  return list;
}

std::pair<AdminIdsByCompany, Error> Read_Admin_Active_All() {
  // Two columns, streamed in company order: the snapshot holds every active administrator of
  // the platform, packed as it arrives.
  AdminIdsByCompany out;
  int64_t pid = 0;
  // The group being collected: ids belong to company pid, and pid means nothing while ids is
  // empty.
  std::vector<int64_t> ids;
  Error bad;
  // The sort order is what the grouping below relies on: Add refuses companies out of ascending
  // order, and Id DESC puts the highest id first in each group.
  static const std::string sql = [] {
    const auto& m = AdminModel();
    const std::string pid = m.Column("T_pid");
    return "SELECT " + m.Column("Id") + ", " + pid + " FROM " + m.QuotedName() + " WHERE " +
           m.Column("T_State") + " = ? AND " + pid + " IS NOT NULL ORDER BY " + pid + ", " +
           m.Column("Id") + " DESC";
  }();
  const std::string& id_column = AdminModel().Find("Id")->column;
  const std::string& pid_column = AdminModel().Find("T_pid")->column;
  platform::sql::SqlError err = DB().QueryEach(
      sql, {int64_t{1}},
      [&](const std::vector<std::string>& columns, const std::vector<platform::sql::Cell>& cells) {
        if (bad) return;
        if (columns.size() != 2 || columns[0] != id_column || columns[1] != pid_column) {
          bad = Error("admin: ID or t_pid missing");
          return;
        }
        const int64_t p = platform::orm::CellInt(cells[1]);
        // A change of company closes the group. Rows (Id 9, pid 4), (7, 4), (3, 5) add company 4
        // with 9, 7 when the third row arrives.
        if (!ids.empty() && p != pid) {
          if (!out.Add(pid, ids)) bad = Error("admin: rows not in company order");
          ids.clear();
        }
        pid = p;
        ids.push_back(platform::orm::CellInt(cells[0]));
      });
  if (err) return {AdminIdsByCompany(), err};
  // The last company has no following row to close its group, so it is added here.
  if (!bad && !ids.empty() && !out.Add(pid, ids)) bad = Error("admin: rows not in company order");
  if (bad) return {AdminIdsByCompany(), bad};
  out.Shrink();
  return {std::move(out), Error()};
}

void Account_Init() {
  namespace cache = platform::cache;
  platform::orm::Declare(AdminModel());
  std::cout << cache::ConfigTextForDisplay("redis_Vesk_User_Admin", conf::Redis_address,
                                           conf::Redis_dbNum)
            << std::endl;
  if (Error err = redisCache_Admin.Open(Cache_Config("redis_Vesk_User_Admin"),
                                        std::chrono::seconds(conf::Redis_Timeout))) {
    std::cout << "failed to init redis " << err.message() << std::endl;
  }

  platform::orm::Declare(CompanyModel());
  // A failure is logged; the handle then fails its operations as on a Redis error.
  (void)Open_Cache(redisCache_Company, "redis_Company");
}

}  // namespace models
