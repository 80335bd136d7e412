// JSON table import: the source and its records checked, the columns inferred, the two statements
// built, and the table made and filled inside one transaction that any failure rolls back.
#include "database/json_import.h"

#include <sqlite3.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "database/postgres_provider.h"
#include "database/sqlite_provider.h"
#include "database/varno_statement.h"
#include "runtime/json.h"

namespace {

// Column codes; 0 until a column has seen a value that is not NULL.
enum Code : int { kNoCode = 0, kLogical, kInteger, kNumber, kDecimal, kString, kDate, kDateTime, kJson };
// Lies outside the codes of the enum so that check_values can tell a kind with no column type from
// a NULL. It is never stored in a column.
constexpr int kUnsupported = -1;

// The table starts at kLogical, so the index is the code minus one: kDecimal is 4 and reads entry
// 3, "DECIMAL". Both kNoCode and kUnsupported fall outside the range and give "UNKNOWN".
const char* code_name(int code) {
  static constexpr const char* kNames[] = {"LOGICAL", "INTEGER", "NUMBER",   "DECIMAL",
                                           "STRING",  "DATE",    "DATETIME", "JSON"};
  return code >= kLogical && code <= kJson ? kNames[code - kLogical] : "UNKNOWN";
}

// The column code of a value's kind: kNoCode for NULL, kUnsupported for kinds without a column type.
int code_of(YLValueKind kind) {
  switch (kind) {
    case YL_VALUE_NULL:
      return kNoCode;
    case YL_VALUE_LOGICAL:
      return kLogical;
    case YL_VALUE_INTEGER:
      return kInteger;
    case YL_VALUE_NUMBER:
      return kNumber;
    case YL_VALUE_DECIMAL:
      return kDecimal;
    case YL_VALUE_STRING:
      return kString;
    case YL_VALUE_DATE:
      return kDate;
    case YL_VALUE_DATETIME:
      return kDateTime;
    // Both containers are stored as JSON text, so one column may hold an array in one record and a
    // map in another.
    case YL_VALUE_ARRAY:
    case YL_VALUE_MAP:
      return kJson;
    default:
      return kUnsupported;
  }
}

// Column types per provider (SQLite, VarnoDB, PostgreSQL), by column code; row 0 is the primary key.
constexpr const char* kColumnTypes[][3] = {
    {"INTEGER PRIMARY KEY", "INTEGER PRIMARY KEY", "BIGINT PRIMARY KEY"},
    {"INTEGER", "BOOLEAN", "BOOLEAN"},
    {"INTEGER", "INTEGER", "BIGINT"},
    {"REAL", "DOUBLE", "DOUBLE PRECISION"},
    {"NUMERIC", "DECIMAL", "NUMERIC"},
    {"TEXT", "STRING", "TEXT"},
    {"TEXT", "DATE", "DATE"},
    {"TEXT", "DATETIME", "TIMESTAMP"},
    {"TEXT", "JSON", "JSONB"},
};

// The code must lie between 0 and kJson, because it indexes the table unchecked. Row 0 is the
// primary key, so a column still at kNoCode would be declared as a second primary key;
// check_records replaces that code before build_create gets here. A provider that is neither
// VarnoDB nor PostgreSQL gets the SQLite types.
const char* column_type(const QarviDatabaseConnection* c, int code) {
  const size_t provider = c->provider_kind == QARVI_DATABASE_PROVIDER_VARNODB      ? 1
                          : c->provider_kind == QARVI_DATABASE_PROVIDER_POSTGRESQL ? 2
                                                                                   : 0;
  return kColumnTypes[code][provider];
}

// An array and not a pointer, so that sizeof minus one gives the length, 6, without the
// terminating NUL.
constexpr char kRecNo[] = "rec_no";

// The result is always false, which lets a caller report and leave in one return statement. The
// attribute makes the compiler check the arguments against the format, and the native code is set
// to 0 because no database produced these errors.
__attribute__((format(printf, 4, 5))) bool fail(QarviDatabaseError* error, QarviDatabaseStatus status,
                                                const char* code, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  qdb_error_set_v(error, status, 0, code, format, arguments);
  va_end(arguments);
  return false;
}

bool out_of_memory(QarviDatabaseError* error, const char* message) {
  return fail(error, QARVI_DATABASE_OUT_OF_MEMORY, "QDB4009", "%s", message);
}

// Folds the ASCII letters alone and does not consult the locale; the bytes of multibyte UTF-8
// characters pass unchanged.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// "Id" equals "ID", but "É" and "é" stay different names: their second UTF-8 bytes, 0x89 and 0xA9,
// are not ASCII letters and are compared as they are.
bool same_ignoring_case(const char* a, size_t a_length, const char* b, size_t b_length) {
  if (a_length != b_length) return false;
  for (size_t i = 0; i < a_length; ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Well-formed UTF-8: no overlong form, no surrogate, nothing above U+10FFFF.
bool valid_utf8(const unsigned char* bytes, size_t length) {
  size_t i = 0;
  while (i < length) {
    const unsigned char lead = bytes[i];
    size_t extra = 0;
    uint32_t point = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // 0xC0 and 0xC1 could only start overlong two-byte forms, and 0x80 to 0xBF are continuation
    // bytes, so none of them is accepted as a lead.
    if (lead >= 0xc2 && lead <= 0xdf) {
      extra = 1;
      point = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      extra = 2;
      point = lead & 0x0fu;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      extra = 3;
      point = lead & 0x07u;
    } else {
      return false;
    }
    // Written as a subtraction because i is below length here and it cannot wrap. With length 5
    // and a three-byte lead at i = 3, two bytes remain and 2 <= 2 refuses the cut-off sequence
    // before the loop could read past the end.
    if (length - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      // Each continuation byte must have the form 10xxxxxx and adds six bits. E2 82 AC starts with
      // 0x2, becomes 0x82 and then 0x20AC, the euro sign.
      if ((bytes[i + k] & 0xc0u) != 0x80u) return false;
      point = (point << 6) | (bytes[i + k] & 0x3fu);
    }
    // The lead byte alone cannot rule out every bad form, so the finished code point is checked
    // too. E0 9F BF gives 0x7FF, which is under 0x800 and so overlong; ED A0 80 gives the
    // surrogate 0xD800; F4 90 80 80 gives 0x110000, past the last code point.
    const uint32_t smallest = extra == 1 ? 0x80u : extra == 2 ? 0x800u : 0x10000u;
    if (point < smallest || point > 0x10ffffu || (point >= 0xd800u && point <= 0xdfffu)) return false;
    i += extra + 1;
  }
  return true;
}

// A table or field name: what = "table" or "JSON field".
bool check_name(const char* what, const char* name, size_t length, QarviDatabaseError* error) {
  if (length == 0)
    return fail(error, QARVI_DATABASE_TYPE_ERROR, "QDB4302", "%s name must not be empty", what);
  // The limit counts bytes, not characters, and a name of exactly the limit passes. Checking it
  // before the scans bounds their work and keeps the length within the int that the "%.*s"
  // messages need.
  if (length > QDB_JSON_MAX_NAME_BYTES) {
    return fail(error, QARVI_DATABASE_TYPE_ERROR, "QDB4302", "%s name exceeds the %u-byte limit", what,
                QDB_JSON_MAX_NAME_BYTES);
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(name);
  if (!valid_utf8(bytes, length))
    return fail(error, QARVI_DATABASE_TYPE_ERROR, "QDB4302", "%s name is not valid UTF-8", what);
  for (size_t i = 0; i < length; ++i) {
    // This refuses NUL as well, so a name that passes has no NUL inside it and can be printed with
    // "%s" without being cut short.
    if (bytes[i] < 32 || bytes[i] == 127) {
      return fail(error, QARVI_DATABASE_TYPE_ERROR, "QDB4302",
                  "%s name contains a control character at byte %zu", what, i);
    }
  }
  return true;
}

// "REC_NO" and "Rec_No" are caught too, matching the way field names are compared with each other.
bool is_rec_no(const char* name, size_t length) {
  return same_ignoring_case(name, length, kRecNo, sizeof kRecNo - 1);
}

// The name points into the source value held by the Plan, so a Column is usable only while that
// Plan is alive and its source unchanged.
struct Column {
  const char* name;  // borrowed from the first record's key, NUL-terminated, checked
  size_t length;
  // Starts at kNoCode, is fixed by the first value that is not NULL, and does not change
  // afterwards except that check_records turns a remaining kNoCode into kString.
  int code;
};

// The decoded source, its records and the inferred columns.
class Plan {
 public:
  Plan() = default;
  // A copy would release the same source value twice, so copying is ruled out.
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;
  ~Plan() { yl_value_release(&source); }

  // A single MAP source is itself the only record, so the index is ignored then. For an array the
  // answer can be null, which shape_records and check_records test before later steps use it.
  const YLValue* record(size_t index) const { return single ? &source : yl_array_at(&source, index); }

  // The value stored under the column's name in a record: the exact key, else the one equal to it
  // ignoring ASCII case (checked records hold at most one), else none. Records usually keep the
  // first record's field order, so the entry at the column's own position is tried first.
  const YLValue* field(const YLValue* record, size_t column) const {
    const Column& wanted = columns[column];
    const size_t count = yl_map_count(record);
    const YLMapEntry* near = column < count ? yl_map_entry_at(record, column) : nullptr;
    if (near != nullptr && near->key.kind == YL_VALUE_STRING &&
        same_ignoring_case(yl_value_string_data(&near->key), yl_value_string_length(&near->key), wanted.name,
                           wanted.length)) {
      return &near->value;
    }
    for (size_t i = 0; i < count; ++i) {
      const YLMapEntry* entry = yl_map_entry_at(record, i);
      if (entry->key.kind == YL_VALUE_STRING &&
          same_ignoring_case(yl_value_string_data(&entry->key), yl_value_string_length(&entry->key),
                             wanted.name, wanted.length)) {
        return &entry->value;
      }
    }
    return nullptr;
  }

  // The column a field name belongs to, ignoring ASCII case, or column_count when none.
  size_t column_of(const char* name, size_t length) const {
    // Searches only the columns filled so far, so infer_columns can call it while the list is
    // still growing to compare a new name with the earlier ones.
    for (size_t i = 0; i < column_count; ++i)
      if (same_ignoring_case(name, length, columns[i].name, columns[i].length)) return i;
    return column_count;
  }

  // Begins as NULL so that the destructor has a valid value to release even when the import stops
  // before the source is loaded.
  YLValue source = yl_value_null();
  bool single = false;
  size_t record_count = 0;
  std::unique_ptr<Column[]> columns;
  size_t column_count = 0;
};

bool source_limit(QarviDatabaseError* error) {
  return fail(error, QARVI_DATABASE_TYPE_ERROR, "QDB4300", "JSON source exceeds the %u-byte limit",
              QDB_JSON_MAX_SOURCE_BYTES);
}

// The source as language values: JSON text decoded, or an ARRAY or MAP that must encode within the
// limit (the value itself is used, not its encoding).
bool load_source(const YLValue* source, YLValue* decoded, QarviDatabaseError* error) {
  char* message = nullptr;
  if (source->kind == YL_VALUE_STRING) {
    const char* text = yl_value_string_data(source);
    const size_t length = yl_value_string_length(source);
    // The decoder receives a pointer without a length, so a NUL in the middle would end the text
    // for it and whatever follows would be dropped unnoticed.
    if (std::memchr(text, '\0', length) != nullptr) {
      return fail(error, QARVI_DATABASE_TYPE_ERROR, "QDB4300",
                  "JSON source string contains an embedded NUL byte");
    }
    if (length > QDB_JSON_MAX_SOURCE_BYTES) return source_limit(error);
    if (yl_json_decode_value(text, decoded, &message)) return true;
    // The decoder's message is formatted into the error first and freed after, since this function
    // owns it.
    fail(error, QARVI_DATABASE_TYPE_ERROR, "QDB4300", "cannot decode CREATE TABLE JSON source: %s",
         message != nullptr ? message : "invalid JSON");
    std::free(message);
    return false;
  }
  char* text = nullptr;
  // The encoding is made only to be measured and to refuse values that JSON cannot express, such
  // as a cyclic one. The text is freed as soon as its length is known, before the limit is tested,
  // so neither outcome leaks it.
  if (!yl_json_encode_value(source, &text, &message)) {
    fail(error, QARVI_DATABASE_TYPE_ERROR, "QDB4300", "cannot encode CREATE TABLE JSON source: %s",
         message != nullptr ? message : "unsupported or cyclic value");
    std::free(message);
    return false;
  }
  const size_t length = std::strlen(text);
  std::free(text);
  if (length > QDB_JSON_MAX_SOURCE_BYTES) return source_limit(error);
  *decoded = yl_value_copy(*source);
  return true;
}

// Sets how records are reached, through `single` and `record_count`, and guarantees at least one
// record whose first is a nonempty map. infer_columns relies on that and reads record 0 without
// testing it again.
bool shape_records(Plan* plan, QarviDatabaseError* error) {
  if (plan->source.kind == YL_VALUE_MAP) {
    plan->single = true;
    plan->record_count = 1;
  } else if (plan->source.kind == YL_VALUE_ARRAY) {
    plan->record_count = yl_array_count(&plan->source);
    if (plan->record_count == 0) {
      return fail(error, QARVI_DATABASE_TYPE_ERROR, "QDB4301",
                  "JSON record array must contain at least one object");
    }
    if (plan->record_count > QDB_JSON_MAX_RECORDS) {
      return fail(error, QARVI_DATABASE_TYPE_ERROR, "QDB4301",
                  "JSON source contains %zu records; the limit is %u", plan->record_count,
                  QDB_JSON_MAX_RECORDS);
    }
  } else {
    return fail(error, QARVI_DATABASE_TYPE_ERROR, "QDB4301",
                "JSON source must contain one object or a nonempty array of objects");
  }
  const YLValue* first = plan->record(0);
  // Only the first record has to be nonempty, because the columns come from it. A later {} passes
  // check_records and becomes a row with a rec_no and NULL in the other columns.
  if (first == nullptr || first->kind != YL_VALUE_MAP || yl_map_count(first) == 0)
    return fail(error, QARVI_DATABASE_TYPE_ERROR, "QDB4301",
                "the first JSON record must be a nonempty object");
  return true;
}

// One column per field of the first record, in its order.
bool infer_columns(Plan* plan, QarviDatabaseError* error) {
  const YLValue* first = plan->record(0);
  const size_t count = yl_map_count(first);
  if (count > QDB_JSON_MAX_FIELDS) {
    return fail(error, QARVI_DATABASE_TYPE_ERROR, "QDB4302",
                "the first JSON record contains %zu fields; the limit is %u", count, QDB_JSON_MAX_FIELDS);
  }
  // The count is between 1 and the field limit here. The entries are uninitialized until the loop
  // fills them, and column_count says how many may be read.
  plan->columns.reset(new (std::nothrow) Column[count]);
  if (plan->columns == nullptr) return out_of_memory(error, "cannot allocate JSON table schema");
  for (size_t i = 0; i < count; ++i) {
    const YLValue& key = yl_map_entry_at(first, i)->key;
    if (key.kind != YL_VALUE_STRING)
      return fail(error, QARVI_DATABASE_TYPE_ERROR, "QDB4302", "JSON object field names must be strings");
    const char* name = yl_value_string_data(&key);
    const size_t length = yl_value_string_length(&key);
    if (!check_name("JSON field", name, length, error)) return false;
    if (is_rec_no(name, length)) {
      return fail(error, QARVI_DATABASE_TYPE_ERROR, "QDB4302",
                  "JSON field '%.*s' conflicts with the automatically generated rec_no primary key",
                  static_cast<int>(length), name);
    }
    // For {"Id": 1, "ID": 2} the second name finds column 0 while column_count is 1, so the two
    // differ and the record is refused. Such names would clash in a database that ignores case in
    // column names.
    const size_t earlier = plan->column_of(name, length);
    if (earlier != plan->column_count) {
      return fail(error, QARVI_DATABASE_TYPE_ERROR, "QDB4302",
                  "JSON fields '%s' and '%.*s' conflict case-insensitively", plan->columns[earlier].name,
                  static_cast<int>(length), name);
    }
    // The count grows only once the entry is filled. The type is left open even though the first
    // record's value is at hand, because check_records also visits that record and applies one
    // rule to all of them.
    plan->columns[plan->column_count++] = Column{name, length, kNoCode};
  }
  return true;
}

// The fields of one record: each names a column of its own. `field_of` receives, per column, the index of
// the record's key that names it (SIZE_MAX for none).
bool check_fields(const Plan& plan, size_t number, const YLValue* record, size_t* field_of,
                  QarviDatabaseError* error) {
  // The workspace is shared by all records, so the previous record's indexes must be cleared or
  // they would look like duplicates and point at the wrong entries.
  for (size_t c = 0; c < plan.column_count; ++c) field_of[c] = SIZE_MAX;
  const size_t count = yl_map_count(record);
  for (size_t i = 0; i < count; ++i) {
    const YLValue& key = yl_map_entry_at(record, i)->key;
    if (key.kind != YL_VALUE_STRING) {
      return fail(error, QARVI_DATABASE_TYPE_ERROR, "QDB4302",
                  "JSON record %zu contains a non-string field name", number);
    }
    const char* name = yl_value_string_data(&key);
    const size_t length = yl_value_string_length(&key);
    const int shown = static_cast<int>(length);
    if (!check_name("JSON field", name, length, error)) return false;
    if (is_rec_no(name, length)) {
      return fail(error, QARVI_DATABASE_TYPE_ERROR, "QDB4302",
                  "JSON record %zu contains reserved field '%.*s'", number, shown, name);
    }
    // Tries the column at the key's own position before searching, which saves a search per field
    // when records keep one order. With columns a and b, the record {"b": 1, "a": 2} misses at
    // position 0, finds column 1 by search and stores field_of[1] = 0.
    const size_t column = i < plan.column_count && same_ignoring_case(name, length, plan.columns[i].name,
                                                                      plan.columns[i].length)
                              ? i
                              : plan.column_of(name, length);
    // A record may leave a field out but may not add one: the column list was settled by the first
    // record.
    if (column == plan.column_count) {
      return fail(error, QARVI_DATABASE_TYPE_ERROR, "QDB4303",
                  "JSON record %zu introduces field '%.*s', which is absent from the first record", number,
                  shown, name);
    }
    // In {"a": 1, "A": 2} both keys lead to column 0, and the second finds it taken. This check is
    // what lets Plan::field stop at the first match it meets.
    if (field_of[column] != SIZE_MAX) {
      return fail(error, QARVI_DATABASE_TYPE_ERROR, "QDB4302",
                  "JSON record %zu contains case-conflicting duplicate field '%.*s'", number, shown, name);
    }
    field_of[column] = i;
  }
  return true;
}

// Every value of one record agrees with its column, which takes the first kind it sees.
bool check_values(Plan* plan, size_t number, const YLValue* record, const size_t* field_of,
                  QarviDatabaseError* error) {
  for (size_t c = 0; c < plan->column_count; ++c) {
    // A field the record lacks has nothing to check; row_parameters later binds NULL for it.
    if (field_of[c] == SIZE_MAX) continue;
    const YLValue& value = yl_map_entry_at(record, field_of[c])->value;
    const int code = code_of(value.kind);
    Column& column = plan->columns[c];
    // NULL fits every column and does not decide its type, so a column that starts with NULLs
    // takes its type from a later record.
    if (code == kNoCode) continue;
    if (code == kUnsupported) {
      return fail(error, QARVI_DATABASE_TYPE_ERROR, "QDB4303",
                  "JSON record %zu field '%s' has unsupported Qarvi type %s", number, column.name,
                  yl_value_kind_name(value.kind));
    }
    if (column.code == kNoCode) column.code = code;
    // Integers widen in one direction only. A column that saw 1.5 first accepts a later 2, but one
    // that saw 1 first is INTEGER and refuses 2.5. NUMBER and DECIMAL do not mix in either order.
    if (code == column.code || (code == kInteger && (column.code == kNumber || column.code == kDecimal)))
      continue;
    return fail(error, QARVI_DATABASE_TYPE_ERROR, "QDB4303",
                "JSON record %zu field '%s' has type %s but the inferred column type is %s", number,
                column.name, code_name(code), code_name(column.code));
  }
  return true;
}

bool check_records(Plan* plan, QarviDatabaseError* error) {
  // One index per column, allocated once and reused for every record.
  std::unique_ptr<size_t[]> field_of(new (std::nothrow) size_t[plan->column_count]);
  if (field_of == nullptr) return out_of_memory(error, "cannot allocate JSON record validation workspace");
  for (size_t index = 0; index < plan->record_count; ++index) {
    const YLValue* record = plan->record(index);
    // Messages count records from 1, which is also the rec_no that insert_records gives the same
    // record.
    const size_t number = index + 1;
    if (record == nullptr || record->kind != YL_VALUE_MAP) {
      return fail(error, QARVI_DATABASE_TYPE_ERROR, "QDB4301",
                  "JSON record %zu is %s; every record must be an object", number,
                  record == nullptr ? "missing" : yl_value_kind_name(record->kind));
    }
    // The order matters: check_fields fills field_of and check_values reads it, so the values are
    // looked at only after the names have passed.
    if (!check_fields(*plan, number, record, field_of.get(), error) ||
        !check_values(plan, number, record, field_of.get(), error)) {
      return false;
    }
  }
  // A column that held only NULLs becomes a string column. It must have some type by now, since
  // code 0 would select the primary key's declaration.
  for (size_t c = 0; c < plan->column_count; ++c)
    if (plan->columns[c].code == kNoCode) plan->columns[c].code = kString;
  return true;
}

// ---- Statements ---------------------------------------------------------------------------------

bool append(QdbSqlBuffer* sql, const char* text) {
  return qdb_sql_append(sql, text, std::strlen(text));
}

// A double-quoted identifier, each double quote inside doubled.
bool append_identifier(QdbSqlBuffer* sql, const char* name, size_t length) {
  // Copies the name in runs that end at each double quote. For a"b the loop appends a" and one
  // more quote, moves `run` to 2, and the last line adds b and the closing quote, giving "a""b"
  // inside the outer pair. A name without quotes goes in as one piece.
  if (!append(sql, "\"")) return false;
  size_t run = 0;
  for (size_t i = 0; i < length; ++i) {
    if (name[i] != '"') continue;
    if (!qdb_sql_append(sql, name + run, i + 1 - run) || !append(sql, "\"")) return false;
    run = i + 1;
  }
  return qdb_sql_append(sql, name + run, length - run) && append(sql, "\"");
}

// An owned statement text.
struct Sql {
  Sql() = default;
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;
  // Frees the text on every path, including a build that stopped halfway for lack of memory.
  ~Sql() { std::free(buffer.data); }
  QdbSqlBuffer buffer{};
};

// On SQLite, a table people with a string field name and an integer field age gives CREATE TABLE
// "people" ("rec_no" INTEGER PRIMARY KEY, "name" TEXT, "age" INTEGER). A false result means the
// buffer could not grow; what was written so far stays with the caller's Sql.
bool build_create(const QarviDatabaseConnection* c, const Plan& plan, const char* table, size_t table_length,
                  QdbSqlBuffer* sql) {
  if (!append(sql, "CREATE TABLE ") || !append_identifier(sql, table, table_length) || !append(sql, " (") ||
      !append_identifier(sql, kRecNo, sizeof kRecNo - 1) || !append(sql, " ") ||
      !append(sql, column_type(c, 0))) {
    return false;
  }
  for (size_t i = 0; i < plan.column_count; ++i) {
    const Column& column = plan.columns[i];
    if (!append(sql, ", ") || !append_identifier(sql, column.name, column.length) || !append(sql, " ") ||
        !append(sql, column_type(c, column.code))) {
      return false;
    }
  }
  return append(sql, ")");
}

// Two fields name and age give INSERT INTO "people" ("rec_no", "name", "age") VALUES (?, ?, ?).
// The order must stay the one row_parameters uses, because values are bound by position. The text
// is built once and run for each record.
bool build_insert(const Plan& plan, const char* table, size_t table_length, QdbSqlBuffer* sql) {
  if (!append(sql, "INSERT INTO ") || !append_identifier(sql, table, table_length) || !append(sql, " (") ||
      !append_identifier(sql, kRecNo, sizeof kRecNo - 1)) {
    return false;
  }
  for (size_t i = 0; i < plan.column_count; ++i) {
    if (!append(sql, ", ") || !append_identifier(sql, plan.columns[i].name, plan.columns[i].length))
      return false;
  }
  // This first placeholder belongs to rec_no, so there is always one more placeholder than there
  // are columns.
  if (!append(sql, ") VALUES (?")) return false;
  for (size_t i = 0; i < plan.column_count; ++i)
    if (!append(sql, ", ?")) return false;
  return append(sql, ")");
}

// Runs one statement of the import on the connection's provider; any result is dropped.
bool run_statement(QarviDatabaseConnection* c, const char* sql, const YLValue* parameters,
                   QarviDatabaseError* error) {
  if (c->provider_kind == QARVI_DATABASE_PROVIDER_VARNODB) {
    YLValue answer = yl_value_null();
    const bool ok = qdb_varnodb_execute(c, sql, parameters, &answer, error);
    // Released whether or not the statement succeeded.
    yl_value_release(&answer);
    return ok;
  }
  // A PostgreSQL connection without a client skips this branch and ends in the provider error
  // below, instead of passing a null client on.
  if (c->provider_kind == QARVI_DATABASE_PROVIDER_POSTGRESQL && c->postgresql != nullptr) {
    YLValue answer = yl_value_null();
    const bool ok = qarvi_postgresql_client_execute(c->postgresql, sql, parameters, &answer, error);
    yl_value_release(&answer);
    return ok;
  }
  if (c->provider_kind != QARVI_DATABASE_PROVIDER_SQLITE) {
    return qdb_fail(error, QARVI_DATABASE_PROVIDER_ERROR, 0, "QDB4004",
                    "database '%s' has no usable provider implementation", c->id);
  }
  sqlite3_stmt* statement = nullptr;
  if (!qdb_statement_take(c, sql, parameters, &statement, error)) return false;
  // Starting at SQLITE_ROW makes the loop step at least once; it then runs through any rows until
  // SQLite reports the end or an error.
  int step = SQLITE_ROW;
  while (step == SQLITE_ROW) step = sqlite3_step(statement);
  if (step != SQLITE_DONE) {
    // The message is read before the statement is given back, since sqlite3_errmsg describes the
    // latest call on the handle and a later one could replace it.
    qarvi_database_error_set_internal(error, QARVI_DATABASE_SQL_ERROR, step, "QDB4306",
                                      "SQLite CREATE TABLE JSON operation failed for '%s': %s", c->id,
                                      sqlite3_errmsg(c->handle));
  }
  // Reached after success and failure alike, so that a statement taken from the connection is
  // always returned to it.
  qdb_statement_give_back(c, statement);
  return step == SQLITE_DONE;
}

// Rolls the import's transaction back and keeps its failure, which names the rollback's failure too
// when that fails as well.
bool roll_back(QarviDatabaseConnection* c, QarviDatabaseError* error) {
  // The status, native code and error code are copied first, because the same record is written
  // again below while these values are still needed.
  const QarviDatabaseStatus status = error->status;
  const int32_t native_code = error->native_code;
  char code[QARVI_DATABASE_ERROR_CODE_SIZE];
  std::snprintf(code, sizeof code, "%s", error->code[0] != '\0' ? error->code : "QDB4306");
  char* message = error->message;
  // The message is detached from the record so that it outlives the rewriting of the record; this
  // function then owns it and frees it at the end.
  error->message = nullptr;
  const char* saved = message != nullptr ? message : "CREATE TABLE JSON operation failed";
  // ROLLBACK reports into a record of its own, so its failure cannot overwrite the one being kept.
  QarviDatabaseError rollback;
  qarvi_database_error_init(&rollback);
  if (run_statement(c, "ROLLBACK", nullptr, &rollback)) {
    qarvi_database_error_set_internal(error, status, native_code, code, "%s", saved);
  } else {
    // With both failed, the code becomes QDB4307 and the native code is the rollback's, while the
    // text still begins with the first failure.
    qarvi_database_error_set_internal(
        error, QARVI_DATABASE_SQL_ERROR, rollback.native_code, "QDB4307",
        "%s; transaction rollback also failed: %s", saved,
        rollback.message != nullptr ? rollback.message : "unknown rollback error");
  }
  qarvi_database_error_free(&rollback);
  std::free(message);
  return false;
}

bool contains_ignoring_case(const char* text, const char* part) {
  if (text == nullptr) return false;
  const size_t length = std::strlen(part);
  const size_t total = std::strlen(text);
  // The sum is compared, not a difference, because total minus length would wrap around when the
  // part is longer than the text.
  for (size_t at = 0; at + length <= total; ++at)
    if (same_ignoring_case(text + at, length, part, length)) return true;
  return false;
}

// Must be called after BEGIN. Every failure goes through roll_back, so on false the caller has
// nothing left to undo.
bool create_table(QarviDatabaseConnection* c, const char* sql, const char* table, size_t table_length,
                  QarviDatabaseError* error) {
  if (run_statement(c, sql, nullptr, error)) return true;
  // An existing table is recognized by the wording of the provider's message, which SQLite and
  // PostgreSQL both phrase this way. Only the code and text change here; roll_back below keeps
  // them as it finds them.
  if (contains_ignoring_case(error->message, "already exists")) {
    char* message = error->message;
    error->message = nullptr;
    qarvi_database_error_set_internal(error, QARVI_DATABASE_SQL_ERROR, error->native_code, "QDB4305",
                                      "table '%.*s' already exists: %s", static_cast<int>(table_length),
                                      table, message != nullptr ? message : "");
    std::free(message);
  }
  return roll_back(c, error);
}

// The parameters of one row: rec_no, then each column's value, containers as their JSON text.
bool row_parameters(const Plan& plan, const YLValue* record, int64_t rec_no, YLValue* row,
                    QarviDatabaseError* error) {
  *row = yl_value_array();
  // Room for rec_no and every column is reserved up front. If any step fails, the partly filled
  // row is left to insert_records, which releases it in each case.
  if (row->kind != YL_VALUE_ARRAY || !yl_array_reserve(row, plan.column_count + 1) ||
      !yl_array_append(row, yl_value_integer(rec_no))) {
    return out_of_memory(error, "cannot allocate rec_no parameter");
  }
  for (size_t c = 0; c < plan.column_count; ++c) {
    // A missing field and an explicit NULL end up the same, as a NULL parameter, so each row has
    // exactly one parameter per placeholder.
    const YLValue* value = plan.field(record, c);
    YLValue parameter = value != nullptr ? yl_value_copy(*value) : yl_value_null();
    if (parameter.kind == YL_VALUE_ARRAY || parameter.kind == YL_VALUE_MAP) {
      char* text = nullptr;
      char* message = nullptr;
      const bool encoded = yl_json_encode_value(&parameter, &text, &message);
      // The copied container is released before `parameter` is reused for its text, and before the
      // encoding result is tested, so the failure path does not leak it.
      yl_value_release(&parameter);
      if (!encoded) {
        fail(error, QARVI_DATABASE_TYPE_ERROR, "QDB4303", "cannot encode nested JSON value: %s",
             message != nullptr ? message : "encoding failed");
        std::free(message);
        return false;
      }
      const size_t length = std::strlen(text);
      const bool fits = length <= QDB_JSON_MAX_NESTED_BYTES;
      // The string is made only if the text fits, and the text is freed before either failure is
      // reported. The two flags keep the causes apart: too long is a refused record, not made is
      // lack of memory.
      const bool made = fits && yl_value_try_string_n(nullptr, text, length, &parameter);
      std::free(text);
      if (!fits) {
        return fail(error, QARVI_DATABASE_TYPE_ERROR, "QDB4303",
                    "nested JSON value exceeds the %u-byte limit", QDB_JSON_MAX_NESTED_BYTES);
      }
      if (!made) return out_of_memory(error, "cannot allocate JSON row parameters");
    }
    if (!yl_array_append(row, parameter)) return out_of_memory(error, "cannot allocate JSON row parameters");
  }
  return true;
}

bool insert_records(QarviDatabaseConnection* c, const Plan& plan, const char* sql,
                    QarviDatabaseError* error) {
  for (size_t index = 0; index < plan.record_count; ++index) {
    // Starts as NULL and is released in each round, so only one row of parameters exists at a
    // time, however many records there are.
    YLValue row = yl_value_null();
    const bool ok = row_parameters(plan, plan.record(index), static_cast<int64_t>(index) + 1, &row, error) &&
                    run_statement(c, sql, &row, error);
    yl_value_release(&row);
    // The first failing record undoes the rows before it and the table as well, since CREATE TABLE
    // ran in the same transaction.
    if (!ok) return roll_back(c, error);
  }
  return true;
}

// Everything the import checks and builds before it touches the database.
bool prepare_import(const QarviDatabaseConnection* c, const YLValue* table, const YLValue* source, Plan* plan,
                    Sql* create, Sql* insert, QarviDatabaseError* error) {
  const char* name = yl_value_string_data(table);
  const size_t length = yl_value_string_length(table);
  // Each step depends on the one before: the records need a loaded source, the columns need a
  // valid first record, and the value checks need the columns. The && chain and its negation stop
  // at the first failure, whose error is kept.
  if (!check_name("table", name, length, error) || !load_source(source, &plan->source, error) ||
      !shape_records(plan, error) || !infer_columns(plan, error) || !check_records(plan, error)) {
    return false;
  }
  // Must follow check_records, which settles the column types. The only failure left here is
  // memory, so both builders share one message.
  if (!build_create(c, *plan, name, length, &create->buffer) ||
      !build_insert(*plan, name, length, &insert->buffer))
    return out_of_memory(error, "cannot construct CREATE TABLE SQL");
  return true;
}

bool import(QarviDatabaseConnection* c, const YLValue* table, const YLValue* source, bool create_only,
            YLValue* result, QarviDatabaseError* error) {
  Plan plan;
  Sql create;
  Sql insert;
  // Runs before the transaction test, so a bad source is reported as such even while a transaction
  // is open.
  if (!prepare_import(c, table, source, &plan, &create, &insert, error)) return false;
  if (c->in_transaction) {
    return fail(error, QARVI_DATABASE_RUNTIME_ERROR, "QDB4010",
                "CreateTableFromJson cannot run inside the open transaction of database '%s'", c->id);
  }
  // A failed open or BEGIN returns without a rollback, because the import has no transaction to
  // undo yet.
  if (!qdb_open_connection(c, error) || !run_statement(c, "BEGIN", nullptr, error)) return false;
  // Both create_table and insert_records roll back by themselves, so returning is enough here; a
  // second ROLLBACK would find no transaction.
  if (!create_table(c, create.buffer.data, yl_value_string_data(table), yl_value_string_length(table), error))
    return false;
  if (!create_only && !insert_records(c, plan, insert.buffer.data, error)) return false;
  // A failed COMMIT may leave the transaction open, so it is rolled back explicitly to leave the
  // connection free for the next statement.
  if (!run_statement(c, "COMMIT", nullptr, error)) return roll_back(c, error);
  const size_t inserted = create_only ? 0 : plan.record_count;
  // rec_no counts from 1 without gaps, so the number of records is also the last key: three
  // records give 3 for both fields. With create_only both become 0.
  c->last_insert_id = static_cast<int64_t>(inserted);
  c->changes = static_cast<int32_t>(inserted);  // at most the record limit
  *result = yl_value_integer(static_cast<int64_t>(inserted));
  return true;
}

}  // namespace

extern "C" {

bool qdb_create_table_from_json(QarviDatabaseConnection* connection, const YLValue* table,
                                const YLValue* source, bool create_only, YLValue* result,
                                QarviDatabaseError* error) {
  *result = yl_value_null();
  // The rollback reads the failure back, so a caller without a record gets a scratch one.
  QarviDatabaseError scratch;
  qarvi_database_error_init(&scratch);
  // The result stays NULL unless the import reaches its very end, because only that last step
  // writes the count.
  const bool ok = import(connection, table, source, create_only, result, error != nullptr ? error : &scratch);
  qarvi_database_error_free(&scratch);
  return ok;
}

}  // extern "C"
