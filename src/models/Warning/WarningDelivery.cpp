/*
 * Keeps the delivery state of warnings in three tables, each keyed by company, type and warning
 * time. One holds the outcome per administrator and binding, one the claim of whoever is
 * delivering now, and one the proof that the warning was stored. A deliverer takes the claim under
 * an owner name, renews it while working, records outcomes and releases it under the same name.
 * Uniqueness rests on the primary keys, so it holds between processes and not just between
 * threads.
 */
#include "models/Warning/WarningDelivery.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <type_traits>

#include "logs/LogPrintln.h"
#include "models/Orm.h"
#include "models/Warning/WarningSchema.h"
#include "platform/orm/orm.h"

namespace models {
namespace {

using platform::sql::SqlError;
using platform::sql::Value;

constexpr unsigned kNoSuchTable = 1146;
constexpr unsigned kDuplicateKey = 1062;

// The binding columns hold what the notice records hold: an openid of up to 256 characters.
constexpr const char* kCreateDelivery =
    "CREATE TABLE IF NOT EXISTS `warning_delivery` ("
    "`t_pid` bigint NOT NULL, `t_tp` bigint NOT NULL, `t_ut` datetime NOT NULL, "
    "`admin_id` bigint NOT NULL, `openid` varchar(256) NOT NULL, "
    "`outcome` varchar(16) NOT NULL, `tries` int NOT NULL DEFAULT 0, `update_time` datetime, "
    "PRIMARY KEY (`t_pid`, `t_tp`, `t_ut`, `admin_id`, `openid`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
// The key leaves out the owner, so a warning has at most one claim row, and inserting it decides
// who delivers.
constexpr const char* kCreateClaim =
    "CREATE TABLE IF NOT EXISTS `warning_delivery_claim` ("
    "`t_pid` bigint NOT NULL, `t_tp` bigint NOT NULL, `t_ut` datetime NOT NULL, "
    "`claimed_by` varchar(128) NOT NULL, `claimed_at` datetime NOT NULL, "
    "PRIMARY KEY (`t_pid`, `t_tp`, `t_ut`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
// Separate from the warning table so that its primary key can refuse a second store of the same
// company, type and time.
constexpr const char* kCreateStored =
    "CREATE TABLE IF NOT EXISTS `warning_delivery_stored` ("
    "`t_pid` bigint NOT NULL, `t_tp` bigint NOT NULL, `t_ut` datetime NOT NULL, "
    "`warning_id` bigint NOT NULL, `create_time` datetime, "
    "PRIMARY KEY (`t_pid`, `t_tp`, `t_ut`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

// Runs op; a table missing (a database older than these tables) is created and op run again.
template <class Op>
auto WithTables(const Op& op) {
  // The operation may run twice, so it must reset whatever it sets outside itself, as Store_Once
  // does with stored.
  auto r = op();
  // Operations return either a bare SqlError or a result with an err member; this picks the error
  // out of both without copying it.
  const SqlError& err = [&]() -> const SqlError& {
    if constexpr (std::is_same_v<decltype(r), SqlError>) {
      return r;
    } else {
      return r.err;
    }
  }();
  if (err.number() != kNoSuchTable) return r;
  // A table that cannot be created fails the operation run again.
  (void)DB().Exec(kCreateDelivery);
  (void)DB().Exec(kCreateClaim);
  (void)DB().Exec(kCreateStored);
  // Run again once only: if a table is still missing, the caller gets that error instead of a
  // loop.
  return op();
}

// The order matches the key placeholders in the statements here. Callers append or prepend their
// other values to suit, so a reordering has to be made in all of them.
std::vector<Value> KeyValues(const DeliveryKey& k) { return {k.T_pid, k.T_tp, k.T_Ut}; }

// The stored text of each outcome; any other stored text reads as not delivered (sent again).
struct DeliveryName {
  Delivery d;
  const char* text;
};
constexpr DeliveryName kDeliveryNames[] = {
    {Delivery::kDelivered, "delivered"},
    {Delivery::kRefused, "refused"},
    {Delivery::kNotDelivered, "not_delivered"},
};

// An unknown text falls to the side of sending again, since reading it as delivered would silence
// the notice for good.
Delivery Parse(const std::string& s) {
  for (const DeliveryName& n : kDeliveryNames) {
    if (s == n.text) return n.d;
  }
  return Delivery::kNotDelivered;
}

}  // namespace

const char* Delivery_Text(Delivery d) {
  for (const DeliveryName& n : kDeliveryNames) {
    if (n.d == d) return n.text;
  }
  return "not_delivered";
}

// On failure the list is empty and the error is set, so an empty list means that nothing is
// recorded only when there is no error.
std::pair<std::vector<DeliveryRow>, SqlError> Read_Deliveries(const DeliveryKey& k) {
  auto got = WithTables([&] {
    return DB().Query(
        "SELECT `admin_id`, `openid`, `outcome` FROM `warning_delivery` WHERE `t_pid` = ? AND "
        "`t_tp` = ? AND `t_ut` = ? ORDER BY `admin_id` DESC, `openid`",
        KeyValues(k));
  });
  std::vector<DeliveryRow> rows;
  if (got.err) return {rows, got.err};
  for (const auto& r : got.rows) {
    DeliveryRow d;
    d.admin_id = platform::orm::CellInt(r.at("admin_id"));
    d.openid = r.at("openid").value_or("");
    d.outcome = Parse(r.at("outcome").value_or(""));
    rows.push_back(std::move(d));
  }
  return {rows, SqlError()};
}

// One row per binding, however often it is tried. A first try that fails writes not_delivered with
// tries 1; a second that succeeds turns the same row into delivered with tries 2.
SqlError Put_Delivery(const DeliveryKey& k, int64_t admin_id, const std::string& openid,
                      Delivery outcome, const platform::Clock& clock) {
  std::vector<Value> v = KeyValues(k);
  v.insert(v.end(),
           {admin_id, openid, std::string(Delivery_Text(outcome)), platform::DateTime(clock())});
  return WithTables([&] {
    return DB()
        .Exec(
            "INSERT INTO `warning_delivery` (`t_pid`, `t_tp`, `t_ut`, `admin_id`, `openid`, "
            "`outcome`, `tries`, `update_time`) VALUES (?, ?, ?, ?, ?, ?, 1, ?) ON DUPLICATE KEY "
            "UPDATE `outcome` = VALUES(`outcome`), `tries` = `tries` + 1, "
            "`update_time` = VALUES(`update_time`)",
            v)
        .err;
  });
}

// Deleting a row that does not exist is no error, so the call can be repeated.
SqlError Drop_Delivery(const DeliveryKey& k, int64_t admin_id, const std::string& openid) {
  std::vector<Value> v = KeyValues(k);
  v.insert(v.end(), {admin_id, openid});
  return WithTables([&] {
    return DB()
        .Exec(
            "DELETE FROM `warning_delivery` WHERE `t_pid` = ? AND `t_tp` = ? AND `t_ut` = ? AND "
            "`admin_id` = ? AND `openid` = ?",
            v)
        .err;
  });
}

namespace {

// One try of Store_Warning_Once, inside its transaction; sets stored when it wrote the warning.
SqlError Store_Once(platform::sql::Tx& tx, const Warning& w, const platform::Clock& clock,
                    bool& stored) {
  // Cleared on each try, so a value from an earlier run of the transaction cannot survive into
  // this one.
  stored = false;
  // The warning goes in first because the key row needs its id. Both belong to one transaction, so
  // neither is kept without the other.
  auto [id, insert_err] = platform::orm::Insert(tx, WarningModel(), w, clock);
  if (insert_err) return insert_err;
  const platform::sql::ExecResult key = tx.Exec(
      "INSERT INTO `warning_delivery_stored` (`t_pid`, `t_tp`, `t_ut`, `warning_id`, "
      "`create_time`) VALUES (?, ?, ?, ?, ?)",
      {w.T_pid, w.T_tp, w.T_Ut, id, platform::DateTime(clock())});
  if (!key.err) {
    stored = true;
    return SqlError();
  }
  // InnoDB undoes only the failed statement on a duplicate key, so the transaction, with the new
  // warning in it, is still open for the update below.
  if (key.err.number() != kDuplicateKey) return key.err;
  // Stored already, unless that warning row has since been deleted: then this one takes its
  // place (else the warning would be delivered again by every later run).
  static const std::string replace_sql =
      "UPDATE `warning_delivery_stored` k SET k.`warning_id` = ? WHERE k.`t_pid` = ? AND "
      "k.`t_tp` = ? AND k.`t_ut` = ? AND NOT EXISTS (SELECT 1 FROM " +
      WarningModel().QuotedName() + " w WHERE w.`ID` = k.`warning_id`)";
  const platform::sql::ExecResult replaced = tx.Exec(replace_sql, {id, w.T_pid, w.T_tp, w.T_Ut});
  if (replaced.err) return replaced.err;
  // Suppose the key row names warning 40 and the insert above made 57. If 40 still exists, no row
  // changes and 57 is dropped; if 40 was deleted, the key row now names 57 and both are committed.
  stored = replaced.rows_affected == 1;
  if (!stored) tx.EndWithoutCommit();  // the row just inserted goes again
  return SqlError();
}

}  // namespace

// Gives true only when this call stored the warning. False without an error means that it was
// stored before, and false with an error that the outcome must be treated as failed.
std::pair<bool, SqlError> Store_Warning_Once(const Warning& w, const platform::Clock& clock) {
  bool stored = false;
  const SqlError err = WithTables([&] {
    // At the charge's isolation level: no switch of the session's level between the two.
    return DB().Transaction([&](platform::sql::Tx& tx) { return Store_Once(tx, w, clock, stored); },
                            platform::sql::Isolation::kReadCommitted);
  });
  if (err) logs::PrintlnError("Add_Warning err:", err);
  // The flag is set before the commit, so a commit that fails must still turn the answer to false.
  return {stored && !err, err};
}

// The insert takes a free claim, and the update takes over one that is stale or already this
// owner's. False without an error means that someone else holds it.
std::pair<bool, SqlError> Claim_Delivery(const DeliveryKey& k, const std::string& owner,
                                         platform::TimePoint now,
                                         std::chrono::seconds stale_after) {
  // The datetime columns hold whole seconds and MySQL rounds fractions, so the times are cut down
  // first; otherwise 12:00:00.6 could be stored as a second later.
  const platform::DateTime at(std::chrono::floor<std::chrono::seconds>(now));
  // With now at 12:10:00 and stale_after of 600 seconds the limit is 12:00:00: a claim last
  // renewed at 12:00:00 can be taken, one renewed at 12:00:01 cannot.
  const platform::DateTime stale(std::chrono::floor<std::chrono::seconds>(now - stale_after));
  std::vector<Value> ins = KeyValues(k);
  ins.insert(ins.end(), {owner, at});
  const platform::sql::ExecResult first = WithTables([&] {
    return DB().Exec(
        "INSERT INTO `warning_delivery_claim` (`t_pid`, `t_tp`, `t_ut`, `claimed_by`, "
        "`claimed_at`) VALUES (?, ?, ?, ?, ?)",
        ins);
  });
  if (!first.err) return {true, SqlError()};
  if (first.err.number() != kDuplicateKey) return {false, first.err};
  // Held already: taken over only from a holder silent for too long (or from this owner).
  std::vector<Value> upd = {owner, at};
  for (const Value& x : KeyValues(k)) upd.push_back(x);
  upd.insert(upd.end(), {stale, owner});
  // No table check is needed here, as the duplicate key has just shown that the table exists. Of
  // two callers after the same stale claim, the first moves claimed_at to the present, so the
  // condition no longer holds for the second.
  const platform::sql::ExecResult r = DB().Exec(
      "UPDATE `warning_delivery_claim` SET `claimed_by` = ?, `claimed_at` = ? WHERE "
      "`t_pid` = ? AND `t_tp` = ? AND `t_ut` = ? AND (`claimed_at` <= ? OR `claimed_by` = ?)",
      upd);
  if (r.err) return {false, r.err};
  return {r.rows_affected == 1, SqlError()};
}

// Must be called again before the stale_after used by other claimants has passed. The owner
// condition keeps a former holder from extending a claim that someone else has taken over.
void Renew_Delivery(const DeliveryKey& k, const std::string& owner, platform::TimePoint now) {
  std::vector<Value> v = {platform::DateTime(std::chrono::floor<std::chrono::seconds>(now))};
  for (const Value& x : KeyValues(k)) v.push_back(x);
  v.push_back(owner);
  const platform::sql::ExecResult r = DB().Exec(
      "UPDATE `warning_delivery_claim` SET `claimed_at` = ? WHERE `t_pid` = ? AND `t_tp` = ? AND "
      "`t_ut` = ? AND `claimed_by` = ?",
      v);
  if (r.err) logs::PrintlnError("Renew_Delivery err:", k.T_pid, k.T_Ut.LocalText(), r.err);
}

// Deletes only a claim still held under this name, so a holder who finishes late does not remove
// its successor's.
void Release_Delivery(const DeliveryKey& k, const std::string& owner) {
  std::vector<Value> v = KeyValues(k);
  v.push_back(owner);
  const platform::sql::ExecResult r = DB().Exec(
      "DELETE FROM `warning_delivery_claim` WHERE `t_pid` = ? AND `t_tp` = ? AND `t_ut` = ? AND "
      "`claimed_by` = ?",
      v);
  // Left behind, the claim only delays the next recovery until its lease runs out.
  if (r.err) logs::PrintlnError("Release_Delivery err:", k.T_pid, k.T_Ut.LocalText(), r.err);
}

// Every call gives a new name, such as "host:4711:52034:1" and then "host:4711:52034:2", so the
// caller must keep the string for renewing and releasing. Two deliveries within one process thus
// exclude each other too.
std::string Claim_Owner() {
  static const std::string base = [] {
    // Zero-filled and passed one byte short, so the name is always terminated. The longest owner
    // is 63 + 10 + 6 + 20 characters and three colons, 102 in all, within the 128 of claimed_by.
    char host[64] = {};
    gethostname(host, sizeof host - 1);
    return std::string(host) + ":" + std::to_string(getpid()) + ":" +
           std::to_string(std::random_device{}() % 1000000);
  }();
  // Atomic, so threads that ask at the same moment get different numbers.
  static std::atomic<uint64_t> n{0};
  return base + ":" + std::to_string(++n);
}

}  // namespace models
