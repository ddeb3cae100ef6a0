/*
 * Builds MySQL statements from table descriptors and runs them through an sql::Executor. Tables
 * enter a registry guarded by a mutex; SyncSchema takes a list of tables and brings the database
 * up to it, using the same DDL builders that are callable on their own. The generic Insert, Update
 * and Select put column names in backquotes into the statement and pass values as "?" parameters,
 * so the order of params must follow the order of the marks. Values travel in the order of
 * Table::fields(), which ties a value's index to its field. Database errors are handed back to the
 * caller, except in DefaultEngine, which falls back to a fixed name.
 */
#include "platform/orm/orm.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>

#include "platform/base/local_time.h"
#include "platform/base/mutex.h"

namespace platform::orm {

// ---- descriptor ------------------------------------------------------------------------------

int Table::IndexOf(std::string_view name) const {
  // Field names are searched in full before column names, so a name that is one field's name and
  // another field's column finds the former.
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].name == name) return static_cast<int>(i);
  }
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].column == name) return static_cast<int>(i);
  }
  return -1;
}

// The pointer leads into the table's own fields and is valid only as long as they are.
const Field* Table::Find(std::string_view name) const {
  int i = IndexOf(name);
  return i < 0 ? nullptr : &fields_[i];
}

// An unknown name ends the process here, whereas Update and Select report it as an error.
std::string Table::Column(std::string_view field) const {
  const Field* f = Find(field);
  if (!f) {
    std::fprintf(stderr, "orm: %s has no field %.*s\n", name_.c_str(),
                 static_cast<int>(field.size()), field.data());
    std::abort();
  }
  return "`" + f->column + "`";
}

std::string Table::QuotedName() const { return "`" + name_ + "`"; }

// Same order as fields(), so the columns of a SELECT line up with the descriptor.
std::string Table::ColumnList() const {
  std::string out;
  for (const auto& f : fields_) {
    if (!out.empty()) out += ", ";
    out += "`" + f.column + "`";
  }
  return out;
}

const Field* Table::PrimaryKey() const {
  for (const auto& f : fields_) {
    if (f.options.pk || f.options.auto_increment) return &f;
  }
  return nullptr;
}

// ---- naming and DDL -------------------------------------------------------------------------

std::string ColumnName(std::string_view field) {
  std::string out;
  out.reserve(field.size() + 4);
  bool seen_other = false;  // a character other than '_' came before
  for (size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    // Each capital after the first real character gets its own underscore: "UserName" gives
    // "user_name" and "UserID" gives "user_i_d". Leading underscores add none, so "_Name" gives
    // "_name".
    if (i > 0 && c >= 'A' && c <= 'Z' && seen_other) out.push_back('_');
    if (c != '_') seen_other = true;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

std::string ColumnType(const Field& f) {
  switch (f.kind) {
    case Kind::kInt:
      return "integer";
    case Kind::kBigInt:
      return "bigint";
    case Kind::kVarchar:
      return "varchar(" + std::to_string(f.size) + ")";
    case Kind::kLongText:
      return "longtext";
    case Kind::kDecimal:
      return "numeric(" + std::to_string(f.digits) + ", " + std::to_string(f.decimals) + ")";
    case Kind::kDateTime:
      return "datetime";
  }
  return "";
}

namespace {

// auto_increment alone makes a key, since ColumnDefinition then adds PRIMARY KEY by itself.
bool IsKey(const Field& f) { return f.options.pk || f.options.auto_increment; }

// "DEFAULT v" or "" (no clause). Keys never get one, also when added to an existing table.
std::string DefaultClause(const Field& f) {
  if (IsKey(f)) return "";
  // Goes into the statement as it stands, so a text default must bring its own SQL quotes.
  if (f.options.default_value) return "DEFAULT " + *f.options.default_value;
  if (f.options.null) return "";
  switch (f.kind) {
    case Kind::kInt:
    case Kind::kBigInt:
    case Kind::kDecimal:
      return "DEFAULT 0";
    case Kind::kVarchar:
      return "DEFAULT ''";
    // MySQL takes no literal default for longtext; a datetime gets one only when default_value is
    // set.
    case Kind::kLongText:
    case Kind::kDateTime:
      return "";
  }
  return "";
}

std::string Quote(std::string_view name) {
  std::string out = "`";
  out.append(name);
  out.push_back('`');
  return out;
}

// A primary key has its index already, and MySQL can index longtext only with a prefix length,
// which a composite index can give.
bool Indexed(const Field& f) { return f.options.index && !IsKey(f) && f.kind != Kind::kLongText; }

}  // namespace

// The key forms return early and so skip the null option and the default. A varchar of size 32
// that is not nullable becomes "varchar(32) NOT NULL DEFAULT ''".
std::string ColumnDefinition(const Field& f) {
  std::string def = ColumnType(f);
  if (f.options.auto_increment) return def + " AUTO_INCREMENT NOT NULL PRIMARY KEY";
  if (f.options.pk) return def + " NOT NULL PRIMARY KEY";
  if (!f.options.null) def += " NOT NULL";
  std::string d = DefaultClause(f);
  if (!d.empty()) def += " " + d;
  return def;
}

std::string CreateTableSql(const Table& t, const std::string& engine) {
  std::string out = "CREATE TABLE IF NOT EXISTS " + Quote(t.name()) + " (\n";
  bool first = true;
  for (const auto& f : t.fields()) {
    if (!first) out += ",\n";
    first = false;
    out += "    " + Quote(f.column) + " " + ColumnDefinition(f);
  }
  out += "\n) ENGINE=" + engine + ";";
  return out;
}

// SyncSchema looks for an existing index by this name, so with another naming scheme it would
// create each single-column index a second time.
std::string IndexName(const Table& t, const Field& f) { return t.name() + "_" + f.column; }

namespace {

// Every index of t with its name, in the order CreateIndexSql gives them.
std::vector<std::pair<std::string, std::string>> NamedIndexSql(const Table& t) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : t.fields()) {
    if (!Indexed(f)) continue;
    std::string name = IndexName(t, f);
    out.emplace_back(name, "CREATE INDEX " + Quote(name) + " ON " + Quote(t.name()) + " (" +
                               Quote(f.column) + ");");
  }
  for (const CompositeIndex& i : t.composite_indexes()) {
    std::string cols;
    for (const IndexPart& p : i.parts) {
      const Field* f = t.Find(p.field);
      if (!cols.empty()) cols += ", ";
      // A part that matches no field is used as the column name itself, leaving the database to
      // accept or refuse it.
      cols += Quote(f ? f->column : p.field);
      // A prefix of 20 on title gives "`title`(20)"; zero indexes the whole column.
      if (p.prefix > 0) cols += "(" + std::to_string(p.prefix) + ")";
    }
    out.emplace_back(i.name, std::string(i.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") +
                                 Quote(i.name) + " ON " + Quote(t.name()) + " (" + cols + ");");
  }
  return out;
}

}  // namespace

std::vector<std::string> CreateIndexSql(const Table& t) {
  std::vector<std::string> out;
  for (auto& [name, sql] : NamedIndexSql(t)) out.push_back(std::move(sql));
  return out;
}

// Starts from ColumnType, not ColumnDefinition, so an added key column gets neither AUTO_INCREMENT
// nor PRIMARY KEY. For other columns the default also fills the rows already in the table.
std::string AddColumnSql(const Table& t, const Field& f) {
  std::string out =
      "ALTER TABLE " + Quote(t.name()) + " ADD COLUMN " + Quote(f.column) + " " + ColumnType(f);
  if (!f.options.null) out += " NOT NULL";
  out += " " + DefaultClause(f);
  return out;
}

// ---- declaration ----------------------------------------------------------------------------

namespace {

Mutex registry_mu;
std::vector<const Table*>& Registry() REQUIRES(registry_mu) {
  // Built on first use and never freed, so no destructor runs on it at process exit.
  static auto* r = new std::vector<const Table*>();
  return *r;
}

}  // namespace

std::string StdoutPrefix() {
  const std::tm tm = LocalTm(std::time(nullptr));
  char buf[64];
  std::snprintf(buf, sizeof buf, "[ORM]%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Only the pointer is kept, so the table must live as long as the registry is used. Declaring a
// table twice lists it twice.
void Declare(const Table& t) {
  for (const auto& f : t.fields()) {
    for (const auto& w : f.options.ignored_words) {
      std::string line = StdoutPrefix() + " unsupport orm tag " + w + "\n";
      // One call per line keeps it in one piece when threads share stdout; the flush shows it at
      // once even if stdout is a pipe.
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
  }
  MutexLock lk(registry_mu);
  Registry().push_back(&t);
}

// Returns a copy made under the lock, so the caller can walk it while others declare tables.
std::vector<const Table*> Declared() {
  MutexLock lk(registry_mu);
  return Registry();
}

void ClearDeclaredForTest() {
  MutexLock lk(registry_mu);
  Registry().clear();
}

// ---- schema sync ----------------------------------------------------------------------------

std::string DefaultEngine(sql::Executor& db) {
  // The alias "e" fixes the key under which the row is searched, as "n" does for Names.
  auto r = db.Query("SELECT ENGINE AS e FROM information_schema.engines WHERE SUPPORT = 'DEFAULT'");
  if (!r.err && !r.rows.empty()) {
    auto it = r.rows.front().find("e");
    if (it != r.rows.front().end() && it->second && !it->second->empty()) return *it->second;
  }
  return "INNODB";
}

namespace {

// Collects column "n" of each row, so every query passed in must use that alias. NULL cells are
// skipped, and names are added to what out already holds.
SqlError Names(sql::Executor& db, const std::string& q, const std::vector<sql::Value>& params,
               std::set<std::string>& out) {
  auto r = db.Query(q, params);
  if (r.err) return r.err;
  for (const auto& row : r.rows) {
    auto it = row.find("n");
    if (it != row.end() && it->second) out.insert(*it->second);
  }
  return SqlError();
}

SqlError Run(sql::Executor& db, const std::string& stmt) { return db.Exec(stmt).err; }

}  // namespace

// Only adds: existing columns and indexes are never altered or dropped. The first error stops the
// run and leaves the earlier statements in effect; a later run continues, because it checks the
// database again for each table, column and index.
SqlError SyncSchema(sql::Executor& db, const std::vector<const Table*>& tables,
                    const std::string& engine) {
  std::set<std::string> existing;
  if (auto e = Names(db,
                     "SELECT TABLE_NAME AS n FROM information_schema.tables WHERE TABLE_TYPE = "
                     "'BASE TABLE' AND TABLE_SCHEMA = DATABASE()",
                     {}, existing)) {
    return e;
  }
  for (const Table* t : tables) {
    if (!existing.count(t->name())) {
      if (auto e = Run(db, CreateTableSql(*t, engine))) return e;
      // A table just created has no secondary indexes, so they are made without a check.
      for (const auto& s : CreateIndexSql(*t)) {
        if (auto e = Run(db, s)) return e;
      }
      continue;
    }
    std::set<std::string> columns;
    if (auto e = Names(db,
                       "SELECT COLUMN_NAME AS n FROM information_schema.columns WHERE "
                       "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
                       {t->name()}, columns)) {
      return e;
    }
    for (const auto& f : t->fields()) {
      if (columns.count(f.column)) continue;
      if (auto e = Run(db, AddColumnSql(*t, f))) return e;
    }
    // Comes after the columns, since an index may cover one that was only just added.
    for (const auto& [index, create] : NamedIndexSql(*t)) {
      // The statistics view has a row per indexed column, which the set folds into one name. Only
      // the name is compared, so an index of that name over other columns stays as it is.
      std::set<std::string> found;
      if (auto e = Names(db,
                         "SELECT INDEX_NAME AS n FROM information_schema.statistics WHERE "
                         "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? AND INDEX_NAME = ?",
                         {t->name(), index}, found)) {
        return e;
      }
      if (found.count(index)) continue;
      if (auto e = Run(db, create)) return e;
    }
  }
  return SqlError();
}

// ---- value conversions ----------------------------------------------------------------------

double AmountToDouble(float v) {
  // Goes through the shortest decimal text that reads back as the same float: 0.1f becomes 0.1,
  // while a plain cast would give 0.10000000149. The buffer is far longer than such a text, which
  // leaves room for the terminator.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  *res.ptr = '\0';
  return std::strtod(buf, nullptr);
}

// A zero time is stored as NULL; Select turns a zero time in a condition into IS NULL to match.
sql::Value TimeValue(const DateTime& t) {
  if (t.IsZero()) return sql::Value(nullptr);
  return sql::Value(t);
}

DateTime ParseLocalTime(const sql::Cell& c) {
  if (!c) return DateTime();
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  int n = std::sscanf(c->c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s);
  // Takes a full date and time or a date alone, with the time then 00:00:00; a partly given time
  // is refused. MySQL's "0000-00-00" fails on the year and gives the zero time. Fractions of a
  // second are left unread.
  if ((n != 6 && n != 3) || y <= 0 || mo < 1 || mo > 12 || d < 1 || d > 31) return DateTime();
  return DateTime::FromUnix(static_cast<int64_t>(LocalMktime(y, mo, d, h, mi, s).value_or(-1)));
}

int64_t CellInt(const sql::Cell& c) {
  if (!c) return 0;
  int64_t v = 0;
  const char* b = c->data();
  const char* e = b + c->size();
  // from_chars does not accept a leading "+". It stops at the first character that does not fit,
  // so "12.50" gives 12; a number out of range gives 0.
  if (b != e && *b == '+') ++b;
  auto r = std::from_chars(b, e, v);
  if (r.ec != std::errc()) return 0;
  return v;
}

float CellFloat(const sql::Cell& c) {
  if (!c || c->empty()) return 0;
  return std::strtof(c->c_str(), nullptr);
}

namespace detail {

// ---- generic operations ---------------------------------------------------------------------

namespace {

// Says whether a key counts as not set: 0, empty text or NULL. Insert then leaves an automatic key
// to the database, and Update refuses to run.
bool IsZeroKey(const sql::Value& v) {
  if (std::holds_alternative<int64_t>(v)) return std::get<int64_t>(v) == 0;
  if (std::holds_alternative<std::string>(v)) return std::get<std::string>(v).empty();
  return std::holds_alternative<std::nullptr_t>(v);
}

bool IsStamp(const Field& f, const char* column) {
  return f.kind == Kind::kDateTime && f.column == column;
}

}  // namespace

// values must hold one entry per field, in field order. It is taken by value because time stamps
// are filled in and the entries are moved out.
std::pair<int64_t, SqlError> Insert(sql::Executor& db, const Table& t,
                                    std::vector<sql::Value> values, const Clock& clock) {
  std::string cols, marks;
  std::vector<sql::Value> params;
  // Read once, so create_time and update_time of a new row are equal.
  const DateTime now(clock());
  bool db_key = false;
  int64_t given_key = 0;
  for (size_t i = 0; i < t.fields().size(); ++i) {
    const Field& f = t.fields()[i];
    sql::Value& v = values[i];
    if (f.options.auto_increment && IsZeroKey(v)) {
      db_key = true;  // left to the database
      continue;
    }
    // Has to be read before v is moved into params. A text key leaves this at 0, which is then
    // what the caller gets.
    if (IsKey(f) && std::holds_alternative<int64_t>(v)) given_key = std::get<int64_t>(v);
    // A time the caller has set is kept; only NULL is replaced.
    if ((IsStamp(f, "create_time") || IsStamp(f, "update_time")) &&
        std::holds_alternative<std::nullptr_t>(v)) {
      v = sql::Value(now);
    }
    if (!cols.empty()) {
      cols += ", ";
      marks += ", ";
    }
    cols += Quote(f.column);
    marks += "?";
    params.push_back(std::move(v));
  }
  auto r =
      db.Exec("INSERT INTO " + Quote(t.name()) + " (" + cols + ") VALUES (" + marks + ")", params);
  if (r.err) return {0, r.err};
  return {db_key ? r.last_insert_id : given_key, SqlError()};
}

// values covers all fields, while names picks those to write. With no names, a table that has
// update_time gets just that column set to the current time.
std::pair<int64_t, SqlError> Update(sql::Executor& db, const Table& t,
                                    const std::vector<sql::Value>& values,
                                    const std::vector<std::string>& names, const Clock& clock) {
  int pk = -1;
  for (size_t i = 0; i < t.fields().size(); ++i) {
    if (IsKey(t.fields()[i])) pk = static_cast<int>(i);
  }
  if (pk < 0 || IsZeroKey(values[pk])) return {0, SqlError(kMissedPk)};

  std::vector<int> set;
  bool has_update_time = false;
  for (const auto& n : names) {
    int i = t.IndexOf(n);
    if (i < 0) return {0, SqlError("wrong field/column name `" + n + "`")};
    const Field& f = t.fields()[i];
    // The key and create_time are passed over without an error, so a caller may name every field.
    if (IsStamp(f, "create_time") || i == pk) continue;
    if (IsStamp(f, "update_time")) has_update_time = true;
    // A field named twice, perhaps once by field and once by column name, is assigned once; the
    // order of first mention is kept.
    if (std::find(set.begin(), set.end(), i) == set.end()) set.push_back(i);
  }
  std::string assign;
  std::vector<sql::Value> params;
  for (int i : set) {
    if (!assign.empty()) assign += ", ";
    assign += Quote(t.fields()[i].column) + " = ?";
    params.push_back(values[i]);
  }
  if (!has_update_time) {
    for (const auto& f : t.fields()) {
      if (!IsStamp(f, "update_time")) continue;
      if (!assign.empty()) assign += ", ";
      assign += Quote(f.column) + " = ?";
      params.push_back(sql::Value(DateTime(clock())));
    }
  }
  // Nothing is left to write and the table has no update_time: no statement is sent, and the
  // result is 0 rows without an error.
  if (assign.empty()) return {0, SqlError()};
  // Must come last, because the mark in the WHERE clause follows those of the assignments.
  params.push_back(values[pk]);
  auto r = db.Exec("UPDATE " + Quote(t.name()) + " SET " + assign + " WHERE " +
                       Quote(t.fields()[pk].column) + " = ?",
                   params);
  if (r.err) return {0, r.err};
  return {r.rows_affected, SqlError()};
}

// Conditions are joined by AND. With uid = 7, order "-id" and one set, the statement ends in
// "WHERE `uid` = ? ORDER BY `id` DESC LIMIT 1" and has the single parameter 7. An unknown name
// gives an error before anything is sent.
sql::QueryResult Select(sql::Executor& db, const Table& t, const std::vector<Cond>& where,
                        const OrderBy& order, bool one) {
  std::string q = "SELECT " + t.ColumnList() + " FROM " + Quote(t.name());
  std::vector<sql::Value> params;
  std::string conds;
  for (const auto& c : where) {
    const Field* f = t.Find(c.name);
    if (!f) {
      sql::QueryResult r;
      r.err = SqlError("wrong field/column name `" + c.name + "`");
      return r;
    }
    if (!conds.empty()) conds += " AND ";
    bool is_null =
        std::holds_alternative<std::nullptr_t>(c.value) ||
        (std::holds_alternative<DateTime>(c.value) && std::get<DateTime>(c.value).IsZero());
    // In SQL "= NULL" matches no row, so this form is needed; it has no mark and adds no
    // parameter.
    if (is_null) {
      conds += Quote(f->column) + " IS NULL";
    } else {
      conds += Quote(f->column) + " = ?";
      params.push_back(c.value);
    }
  }
  if (!conds.empty()) q += " WHERE " + conds;
  std::string ord;
  for (const auto& o : order) {
    bool desc = !o.empty() && o[0] == '-';
    const Field* f = t.Find(desc ? std::string_view(o).substr(1) : std::string_view(o));
    if (!f) {
      sql::QueryResult r;
      r.err = SqlError("wrong field/column name `" + o + "`");
      return r;
    }
    if (!ord.empty()) ord += ", ";
    ord += Quote(f->column) + (desc ? " DESC" : " ASC");
  }
  if (!ord.empty()) q += " ORDER BY " + ord;
  if (one) q += " LIMIT 1";
  return db.Query(q, params);
}

}  // namespace detail

}  // namespace platform::orm
