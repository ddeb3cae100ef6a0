#pragma once

// Record descriptors over platform::sql: column naming, column definitions and DDL texts, the
// registry of declared records, schema synchronisation, and the generic record operations.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/datetime.h"
#include "platform/sql/sql.h"

namespace platform::orm {

using sql::SqlError;

// Column kinds: integer (32-bit column, int64_t in memory), bigint, varchar(size), longtext,
// numeric(digits, decimals) read into a float, datetime (whole seconds, local wall clock).
enum class Kind { kInt, kBigInt, kVarchar, kLongText, kDecimal, kDateTime };

struct FieldOptions {
  std::string column = "";  // explicit column name; empty: derived by ColumnName
  bool null = false;        // NULL allowed
  std::optional<std::string> default_value =
      std::nullopt;  // explicit default as SQL literal: "1", "'x'"
  bool pk = false;
  bool auto_increment = false;
  bool index = false;  // one-column index "<table>_<column>"; never on longtext
  // Bare words of the original declaration that mean nothing; reported when declared.
  std::vector<std::string> ignored_words = {};
};

struct Field {
  std::string name;    // field name, e.g. "T_pid"
  std::string column;  // e.g. "t_pid"
  Kind kind = Kind::kInt;
  int size = 0;  // varchar length
  int digits = 0, decimals = 0;
  FieldOptions options;
};

// A part of a composite index: a field (or column) name and, for text, a prefix length.
struct IndexPart {
  std::string field;
  int prefix = 0;  // characters; 0: the whole column
};

// An index over several columns, created by name like the one-column ones.
struct CompositeIndex {
  std::string name;
  std::vector<IndexPart> parts;
  bool unique = false;  // the server refuses a second row with the same values
};

// The name-independent part of a record descriptor.
class Table {
 public:
  explicit Table(std::string name) : name_(std::move(name)) {}
  virtual ~Table() = default;

  const std::string& name() const { return name_; }
  const std::vector<Field>& fields() const { return fields_; }
  // By field name or column name (exact); nullptr when unknown.
  const Field* Find(std::string_view field_or_column) const;
  int IndexOf(std::string_view field_or_column) const;  // -1 when unknown
  // "`column`" of a field, for statements written by hand; an unknown name is a bug and aborts.
  std::string Column(std::string_view field) const;
  // "`table`".
  std::string QuotedName() const;
  // "`c1`, `c2`, ...": every column in field order, for a select of whole records.
  std::string ColumnList() const;
  const Field* PrimaryKey() const;
  const std::vector<CompositeIndex>& composite_indexes() const { return composite_; }

 protected:
  Field& AddField(Field f) {
    fields_.push_back(std::move(f));
    return fields_.back();
  }
  void AddComposite(CompositeIndex i) { composite_.push_back(std::move(i)); }

 private:
  std::string name_;
  std::vector<Field> fields_;
  std::vector<CompositeIndex> composite_;
};

// A descriptor of record type T: fields in declaration order with their accessors.
// Build it once (e.g. in a function-local static) with the chainable adders.
template <class T>
class Model : public Table {
 public:
  explicit Model(std::string table) : Table(std::move(table)) {}

  Model& Int(std::string name, int64_t T::*m, FieldOptions o = {}) {
    return Add(std::move(name), Kind::kInt, 0, std::move(o), m);
  }
  Model& BigInt(std::string name, int64_t T::*m, FieldOptions o = {}) {
    return Add(std::move(name), Kind::kBigInt, 0, std::move(o), m);
  }
  Model& Varchar(std::string name, std::string T::*m, int size, FieldOptions o = {}) {
    return Add(std::move(name), Kind::kVarchar, size, std::move(o), m);
  }
  Model& LongText(std::string name, std::string T::*m, FieldOptions o = {}) {
    return Add(std::move(name), Kind::kLongText, 0, std::move(o), m);
  }
  Model& Decimal(std::string name, float T::*m, int digits, int decimals, FieldOptions o = {}) {
    return Add(std::move(name), Kind::kDecimal, 0, std::move(o), m, digits, decimals);
  }
  Model& Time(std::string name, DateTime T::*m, FieldOptions o = {}) {
    return Add(std::move(name), Kind::kDateTime, 0, std::move(o), m);
  }
  // An index over fields declared before it.
  Model& Index(std::string name, std::vector<IndexPart> parts) {
    AddComposite({std::move(name), std::move(parts)});
    return *this;
  }
  Model& UniqueIndex(std::string name, std::vector<IndexPart> parts) {
    AddComposite({std::move(name), std::move(parts), /*unique=*/true});
    return *this;
  }

  // The value written for field i of r, and the reading of one cell into field i of r.
  sql::Value Get(size_t i, const T& r) const { return get_[i](r); }
  void Set(size_t i, T& r, const sql::Cell& c) const { set_[i](r, c); }

 private:
  template <class M>
  Model& Add(std::string name, Kind kind, int size, FieldOptions o, M T::*m, int digits = 0,
             int decimals = 0);

  std::vector<std::function<sql::Value(const T&)>> get_;
  std::vector<std::function<void(T&, const sql::Cell&)>> set_;
};

// ---- naming and DDL -------------------------------------------------------------------------

// "_" before every upper-case ASCII letter that is not first and is preceded somewhere by a
// character other than "_", then lower-cased: T_Ntype -> t__ntype, T_devName -> t_dev_name.
std::string ColumnName(std::string_view field);
// SQL type alone: "integer", "varchar(256)", "numeric(12, 2)" ...
std::string ColumnType(const Field& f);
// Type plus constraints, as in CREATE TABLE.
std::string ColumnDefinition(const Field& f);
// "CREATE TABLE IF NOT EXISTS `t` (\n    `c` def,\n    ...\n) ENGINE=<engine>;"
std::string CreateTableSql(const Table& t, const std::string& engine);
// "CREATE INDEX `t_c` ON `t` (`c`);" for each indexed field, in field order, then
// "CREATE [UNIQUE ]INDEX `name` ON `t` (`c1`, `c2`(n));" for each composite index.
std::vector<std::string> CreateIndexSql(const Table& t);
std::string IndexName(const Table& t, const Field& f);
// "ALTER TABLE `t` ADD COLUMN `c` <type>[ NOT NULL] <default clause>" (no key words).
std::string AddColumnSql(const Table& t, const Field& f);

// ---- declaration and schema sync ------------------------------------------------------------

// Adds t to the registry (declaration order) and prints, for each ignored word, the line
// "[ORM]YYYY/MM/DD HH:MM:SS unsupport orm tag <word>" on stdout. t must outlive the registry.
void Declare(const Table& t);
// "[ORM]" and the local time as YYYY/MM/DD HH:MM:SS: how the layer's lines on standard output
// begin.
std::string StdoutPrefix();
std::vector<const Table*> Declared();
void ClearDeclaredForTest();

// The server's default storage engine (information_schema.engines SUPPORT='DEFAULT'), or
// "INNODB" when it reports none.
std::string DefaultEngine(sql::Executor& db);

// Creates missing tables with their indexes, adds missing columns and missing indexes of
// existing tables; never retypes or drops. Stops at the first failing statement or look-up
// and returns its error (the caller decides whether to say anything).
SqlError SyncSchema(sql::Executor& db, const std::vector<const Table*>& tables,
                    const std::string& engine);

// ---- value conversions ----------------------------------------------------------------------

// The double nearest the shortest decimal text of v (0.12f -> 0.12).
double AmountToDouble(float v);
// Zero -> NULL, else the time; the sql layer sends local "YYYY-MM-DD HH:MM:SS".
sql::Value TimeValue(const DateTime& t);
// Local wall-clock text -> time; NULL, zero dates and malformed text give the zero value.
DateTime ParseLocalTime(const sql::Cell& c);
// A cell as an integer (NULL and text that is not one give 0) or as a float (strtof: NULL and
// empty text give 0).
int64_t CellInt(const sql::Cell& c);
float CellFloat(const sql::Cell& c);

// ---- generic record operations --------------------------------------------------------------

inline constexpr const char* kNoRow = "<QuerySeter> no row found";
inline constexpr const char* kMissedPk = "missed pk value";

// An equality condition; name is a field name or a column name.
struct Cond {
  std::string name;
  sql::Value value;
};

// Order terms: field or column names, "-" in front for descending ("-Id").
using OrderBy = std::vector<std::string>;

// Type-erased cores of the templates below (work on the column lists and row maps).
namespace detail {
std::pair<int64_t, SqlError> Insert(sql::Executor& db, const Table& t,
                                    std::vector<sql::Value> values, const Clock& clock = SystemNow);
std::pair<int64_t, SqlError> Update(sql::Executor& db, const Table& t,
                                    const std::vector<sql::Value>& values,
                                    const std::vector<std::string>& names,
                                    const Clock& clock = SystemNow);
sql::QueryResult Select(sql::Executor& db, const Table& t, const std::vector<Cond>& where,
                        const OrderBy& order, bool one);
}  // namespace detail

template <class T>
std::vector<sql::Value> Values(const Model<T>& m, const T& r) {
  std::vector<sql::Value> v;
  v.reserve(m.fields().size());
  for (size_t i = 0; i < m.fields().size(); ++i) v.push_back(m.Get(i, r));
  return v;
}

template <class T>
T FromRow(const Model<T>& m, const sql::Row& row) {
  T r{};
  for (size_t i = 0; i < m.fields().size(); ++i) {
    auto it = row.find(m.fields()[i].column);
    if (it != row.end()) m.Set(i, r, it->second);
  }
  return r;
}

// Writes every column (the auto key only when non-zero); create_time and update_time are set
// to now (the clock's) when zero. Returns the new key (or the given one).
template <class T>
std::pair<int64_t, SqlError> Insert(sql::Executor& db, const Model<T>& m, const T& r,
                                    const Clock& clock = SystemNow) {
  return detail::Insert(db, m, Values(m, r), clock);
}

// Writes the named fields (field or column names) plus update_time = now unless named; never
// create_time; matched by the primary key. Key 0 -> "missed pk value" without a statement.
// Returns the number of rows changed.
template <class T>
std::pair<int64_t, SqlError> Update(sql::Executor& db, const Model<T>& m, const T& r,
                                    const std::vector<std::string>& names,
                                    const Clock& clock = SystemNow) {
  return detail::Update(db, m, Values(m, r), names, clock);
}

// One row whose named columns equal r's values, read into r; "<QuerySeter> no row found".
template <class T>
SqlError Read(sql::Executor& db, const Model<T>& m, T& r, const std::vector<std::string>& names);

// WHERE the conditions AND-ed, ORDER BY, LIMIT 1.
template <class T>
std::pair<T, SqlError> QueryOne(sql::Executor& db, const Model<T>& m,
                                const std::vector<Cond>& where, const OrderBy& order = {}) {
  auto res = detail::Select(db, m, where, order, true);
  if (res.err) return {T{}, res.err};
  if (res.rows.empty()) return {T{}, SqlError(kNoRow, ErrorCode::kNotFound)};
  return {FromRow(m, res.rows.front()), SqlError()};
}

// All matching rows, no limit.
template <class T>
std::pair<std::vector<T>, SqlError> QueryAll(sql::Executor& db, const Model<T>& m,
                                             const std::vector<Cond>& where = {},
                                             const OrderBy& order = {}) {
  auto res = detail::Select(db, m, where, order, false);
  std::vector<T> out;
  if (res.err) return {out, res.err};
  out.reserve(res.rows.size());
  for (const auto& row : res.rows) out.push_back(FromRow(m, row));
  return {out, SqlError()};
}

// ---- template bodies ------------------------------------------------------------------------

template <class T>
template <class M>
Model<T>& Model<T>::Add(std::string name, Kind kind, int size, FieldOptions o, M T::*m, int digits,
                        int decimals) {
  Field f;
  f.column = o.column.empty() ? ColumnName(name) : o.column;
  f.name = std::move(name);
  f.kind = kind;
  f.size = size;
  f.digits = digits;
  f.decimals = decimals;
  f.options = std::move(o);
  AddField(std::move(f));
  if constexpr (std::is_same_v<M, int64_t>) {
    get_.push_back([m](const T& r) { return sql::Value(r.*m); });
    set_.push_back([m](T& r, const sql::Cell& c) { r.*m = CellInt(c); });
  } else if constexpr (std::is_same_v<M, std::string>) {
    get_.push_back([m](const T& r) { return sql::Value(r.*m); });
    set_.push_back([m](T& r, const sql::Cell& c) { r.*m = c.value_or(std::string()); });
  } else if constexpr (std::is_same_v<M, float>) {
    get_.push_back([m](const T& r) { return sql::Value(AmountToDouble(r.*m)); });
    set_.push_back([m](T& r, const sql::Cell& c) { r.*m = CellFloat(c); });
  } else {
    static_assert(std::is_same_v<M, DateTime>);
    get_.push_back([m](const T& r) { return TimeValue(r.*m); });
    set_.push_back([m](T& r, const sql::Cell& c) { r.*m = ParseLocalTime(c); });
  }
  return *this;
}

template <class T>
SqlError Read(sql::Executor& db, const Model<T>& m, T& r, const std::vector<std::string>& names) {
  std::vector<Cond> where;
  for (const auto& n : names) {
    int i = m.IndexOf(n);
    if (i < 0) return SqlError("wrong field/column name `" + n + "`");
    where.push_back({m.fields()[i].column, m.Get(i, r)});
  }
  auto res = detail::Select(db, m, where, {}, true);
  if (res.err) return res.err;
  if (res.rows.empty()) return SqlError(kNoRow, ErrorCode::kNotFound);
  r = FromRow(m, res.rows.front());
  return SqlError();
}

}  // namespace platform::orm
