/*
 * Reads active companies from MySQL, updates them and keeps a JSON copy of each in Redis under its
 * decimal id. A read by id takes the copy when there is one and goes to the database otherwise. An
 * update writes the row first, then refreshes the copy, or deletes it when the refresh fails. Ids
 * whose deletion failed wait in a mutex-guarded set until a later deletion succeeds. The cache
 * handle must have been opened by Account_Init.
 */
#include "models/Account/Company.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>

#include "logs/LogPrintln.h"
#include "models/Account/AccountSchema.h"
#include "models/Orm.h"
#include "platform/base/mutex.h"
#include "platform/text/json.h"

namespace models {

using platform::DateTime;
using platform::Error;

// Opened by Account_Init; used by Redis_Company_Set and Redis_Company_Get.
platform::cache::RedisCache redisCache_Company;

namespace {

// One day; this also bounds how long a copy that could not be deleted can still be read.
constexpr auto kCopyExpiry = std::chrono::seconds(86400);

// Appends the time as a quoted RFC 3339 string, whose year has exactly four digits; hence the
// range check. On error nothing is appended.
Error AppendTime(std::string& out, const DateTime& t) {
  if (!t.IsZero()) {
    int year = t.Local().year;
    if (year < 0 || year > 9999) {
      return Error(
          "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside "
          "of range [0,9999]");
    }
  }
  platform::text::AppendJsonString(out, t.Rfc3339());
  return Error();
}

// Field names compared as the JSON decoder of the original compares them: without regard to
// case, the Kelvin sign counting as k and the long s as s.
std::string FoldKey(const std::string& k) {
  std::string out;
  for (size_t i = 0; i < k.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(k[i]);
    // The sign is three bytes in UTF-8: i moves on by two here and by one in the loop. compare
    // stops at the end of the string, so a cut-off sequence is just copied byte by byte.
    if (c == 0xE2 && k.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out.push_back('k');
      i += 2;
    } else if (c == 0xC5 && k.compare(i, 2, "\xC5\xBF") == 0) {
      out.push_back('s');
      i += 1;
    } else {
      // Only ASCII is lowered; other bytes pass unchanged, so multi-byte letters keep their case.
      out.push_back(c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c));
    }
  }
  return out;
}

enum class Member { kNone, kId, kMid, kName, kKey, kMoney, kState, kCreate, kUpdate };

Member MemberOf(const std::string& key) {
  // Names must be lower case here, since they are compared with the folded key: "T_Money" and
  // "t_money" both give kMoney.
  static const std::pair<const char*, Member> kMembers[] = {
      {"id", Member::kId},
      {"t_mid", Member::kMid},
      {"t_name", Member::kName},
      {"t_key", Member::kKey},
      {"t_money", Member::kMoney},
      {"t_state", Member::kState},
      {"createtime", Member::kCreate},
      {"updatetime", Member::kUpdate},
  };
  std::string folded = FoldKey(key);
  for (const auto& [name, m] : kMembers) {
    if (folded == name) return m;
  }
  return Member::kNone;
}

// Reads the members of the top-level object straight from the parser's events, so that a
// float member is rounded once, from its decimal text, to 32 bits. A member whose JSON type
// does not fit its field leaves the field as it is (zero).
class CopyReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  Company record;
  // Set only when the outermost value is an object; Company_FromJson rejects anything else.
  bool is_object = false;

  bool null() override { return Scalar(); }
  bool boolean(bool) override { return Scalar(); }
  // The parser reports negative integers here and the others through number_unsigned, so both must
  // fill the same fields.
  bool number_integer(number_integer_t v) override {
    if (Top()) {
      if (int64_t* f = IntField()) *f = v;
      if (current_ == Member::kMoney) record.T_money = static_cast<float>(v);
    }
    return Scalar();
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (Top()) {
      int64_t* f = IntField();
      // A value above INT64_MAX leaves the field unchanged instead of wrapping to a negative
      // number.
      if (f && v <= static_cast<uint64_t>(INT64_MAX)) *f = static_cast<int64_t>(v);
      if (current_ == Member::kMoney) record.T_money = static_cast<float>(v);
    }
    return Scalar();
  }
  bool number_float(number_float_t, const string_t& s) override {
    if (Top() && current_ == Member::kMoney) {
      float f = std::strtof(s.c_str(), nullptr);
      // A number too large for 32 bits, such as 1e39, becomes infinite in strtof and is ignored.
      if (!std::isinf(f)) record.T_money = f;
    }
    return Scalar();
  }
  bool string(string_t& s) override {
    if (Top()) {
      switch (current_) {
        case Member::kName:
          record.T_name = s;
          break;
        case Member::kKey:
          record.T_key = s;
          break;
        case Member::kCreate:
        case Member::kUpdate: {
          // Text that is not a valid time sets the zero time.
          auto t = DateTime::ParseRfc3339(s);
          (current_ == Member::kCreate ? record.CreateTime : record.UpdateTime) =
              t.value_or(DateTime());
          break;
        }
        default:
          break;
      }
    }
    return Scalar();
  }
  bool binary(binary_t&) override { return Scalar(); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) is_object = true;
    ++depth_;
    // A nested value belongs to no field. In {"T_money":{"Id":5}} the inner key is at depth 2, so
    // it is not looked up and record.Id stays 0.
    current_ = Member::kNone;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) current_ = MemberOf(k);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    current_ = Member::kNone;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // The elements of a top-level array are at depth 1 too; is_object keeps them out.
  bool Top() const { return depth_ == 1 && is_object; }
  // Each value at depth 1 uses up the current member, so the next one needs its own key.
  bool Scalar() {
    if (depth_ == 1) current_ = Member::kNone;
    return true;
  }
  int64_t* IntField() {
    switch (current_) {
      case Member::kId:
        return &record.Id;
      case Member::kMid:
        return &record.T_mid;
      case Member::kState:
        return &record.T_State;
      default:
        return nullptr;
    }
  }

  int depth_ = 0;
  Member current_ = Member::kNone;
};

}  // namespace

// On error the text is empty, never a partial object, so no caller can store half a record.
std::pair<std::string, Error> Company_ToJson(const Company& r) {
  std::string out = "{\"Id\":";
  out += std::to_string(r.Id);
  out += ",\"T_mid\":";
  out += std::to_string(r.T_mid);
  out += ",\"T_name\":";
  platform::text::AppendJsonString(out, r.T_name);
  out += ",\"T_key\":";
  platform::text::AppendJsonString(out, r.T_key);
  out += ",\"T_money\":";
  if (!platform::text::AppendJsonFloat32(out, r.T_money)) {
    std::string v = std::isnan(r.T_money) ? "NaN" : (r.T_money > 0 ? "+Inf" : "-Inf");
    return {std::string(), Error("json: unsupported value: " + v)};
  }
  out += ",\"T_State\":";
  out += std::to_string(r.T_State);
  out += ",\"CreateTime\":";
  if (Error e = AppendTime(out, r.CreateTime)) return {std::string(), e};
  out += ",\"UpdateTime\":";
  if (Error e = AppendTime(out, r.UpdateTime)) return {std::string(), e};
  out += "}";
  return {out, Error()};
}

// Malformed text gives a blank Company with Id 0, even when some members were read before the
// error.
Company Company_FromJson(const std::string& text) {
  CopyReader reader;
  if (!nlohmann::json::sax_parse(text, &reader) || !reader.is_object) return Company{};
  return reader.record;
}

// When the record has no JSON form, nothing is sent to Redis and the previous copy stays;
// Update_Company reacts to the returned error by deleting it.
Error Redis_Company_Set(const Company& r) {
  auto [json, err] = Company_ToJson(r);
  if (err) {
    std::cout << err.message() << std::flush;
    return err;
  }
  std::string key = std::to_string(r.Id);
  Error put = redisCache_Company.Put(key, json, kCopyExpiry);
  if (put) logs::Println("set key:", key, ",value:", platform::text::Bytes{json}, put);
  return put;
}

// The flag tells that a value was found, not that it parsed.
std::pair<Company, bool> Redis_Company_Get(const std::string& key) {
  // One GET: a missing key and a failure both read as no copy, as EXISTS then GET gave.
  auto value = redisCache_Company.Get(key);
  if (!value) return {Company{}, false};
  return {Company_FromJson(*value), true};
}

// cols limits what is written to the row, but the copy is made from all of m, so its other fields
// must be current as well. The result speaks for the database alone: true also when the copy could
// not be refreshed. When the database write fails, the copy is left alone.
bool Update_Company(const Company& m, const std::vector<std::string>& cols) {
  auto [n, err] = platform::orm::Update(DB(), CompanyModel(), m, cols);
  if (err) return false;
  logs::Println("Number of records updated in database:", n);
  // A copy that cannot be refreshed must not stay behind with the old balance.
  if (Redis_Company_Set(m)) Redis_Company_Drop(m.Id);
  return true;
}

// Drops the error: a failed query looks like having no active companies. Callers that must tell
// the two apart use the checked form.
std::vector<Company> Read_Company_All() { return Read_Company_All_Checked().first; }

std::pair<std::vector<Company>, platform::sql::SqlError> Read_Company_All_Checked() {
  auto [list, err] = platform::orm::QueryAll(DB(), CompanyModel(), {{"T_State", int64_t{1}}});
  if (err) return {{}, err};
  return {std::move(list), platform::sql::SqlError()};
}

// Pages by id rather than by offset, so rows added or removed between calls do not shift the next
// page. With ids 3, 7, 9 and limit 2, after_id 0 gives 3 and 7, and after_id 7 gives 9.
std::pair<std::vector<Company>, platform::sql::SqlError> Read_Company_Page(int64_t after_id,
                                                                           int64_t limit) {
  // Named columns, so the pool keeps the statement prepared for the next page.
  static const std::string sql = [] {
    const auto& m = CompanyModel();
    return "SELECT " + m.ColumnList() + " FROM " + m.QuotedName() + " WHERE " +
           m.Column("T_State") + " = ? AND " + m.Column("Id") + " > ? ORDER BY " + m.Column("Id") +
           " LIMIT ?";
  }();
  std::vector<Company> page;
  platform::sql::SqlError err = DB().QueryEach(
      sql, {int64_t{1}, after_id, limit},
      [&](const std::vector<std::string>& columns, const std::vector<platform::sql::Cell>& cells) {
        Company c;
        for (size_t i = 0; i < columns.size(); ++i) {
          // Cells are matched by column name, not position; a column the descriptor does not know
          // is skipped.
          const int f = CompanyModel().IndexOf(columns[i]);
          if (f >= 0) CompanyModel().Set(static_cast<size_t>(f), c, cells[i]);
        }
        page.push_back(std::move(c));
      });
  // Rows already collected are discarded, so a failed page is never taken for a short last one.
  if (err) return {{}, err};
  return {std::move(page), platform::sql::SqlError()};
}

std::pair<Company, Error> Read_Company_id(int64_t Id) {
  platform::cache::GetAlong copy = Company_Copy_Get(Id);
  copy.value = redisCache_Company.Get(copy.key);
  return Read_Company_id(Id, copy);
}

// Sends nothing to Redis: it only names the cache and key, and the caller fills in the value
// before passing it to Read_Company_id.
platform::cache::GetAlong Company_Copy_Get(int64_t Id) {
  return {&redisCache_Company, std::to_string(Id), std::nullopt};
}

std::pair<Company, Error> Read_Company_id(int64_t Id, const platform::cache::GetAlong& copy) {
  // A missing key and a failure both read as no copy, as Redis_Company_Get gives them.
  if (copy.value) return {Company_FromJson(*copy.value), Error()};
  // The T_State condition applies to this database path only; a copy is returned as stored. The
  // row read here is not put into the cache.
  auto [r, err] =
      platform::orm::QueryOne(DB(), CompanyModel(), {{"Id", Id}, {"T_State", int64_t{1}}});
  return {r, err};
}

namespace {
platform::Mutex g_stale_mu;
// Held in memory only, so the list is lost when the process ends. Being a set, it holds an id once
// however often its deletion fails.
std::set<int64_t> g_stale_copies GUARDED_BY(g_stale_mu);  // copies that may hold an old balance
}  // namespace

bool Redis_Company_Drop(int64_t Id) {
  // Delete returns an error, so the negation means success. The call comes before the lock, so a
  // slow Redis does not hold up other threads at the mutex.
  const bool gone = !redisCache_Company.Delete(std::to_string(Id));
  platform::MutexLock lock(g_stale_mu);
  if (gone) {
    g_stale_copies.erase(Id);
  } else {
    g_stale_copies.insert(Id);
  }
  return gone;
}

std::vector<int64_t> Redis_Company_DropPending() {
  std::vector<int64_t> ids;
  {
    platform::MutexLock lock(g_stale_mu);
    // Works on a snapshot, because Redis_Company_Drop takes the same mutex and must not be called
    // while it is held here.
    ids.assign(g_stale_copies.begin(), g_stale_copies.end());
  }
  std::vector<int64_t> left;
  // A time-out earlier in the run must not skip these: Redis may answer again by now.
  if (!ids.empty()) redisCache_Company.Recheck();
  for (int64_t id : ids) {
    // Redis_Company_Drop updates the set itself. With 4 and 9 pending and only 9 failing, 4 leaves
    // the set and the result is 9.
    if (!Redis_Company_Drop(id)) left.push_back(id);
  }
  return left;
}

}  // namespace models
