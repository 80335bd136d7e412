// The PostgreSQL client's statement side: the placeholder rewrite, parameters as texts, result fields as
// values by their column type, and the row shapes of execute, the queries and ping.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "database/postgres_provider_internal.h"
#include "database/result_rows.h"
#include "runtime/decimal.h"
#include "runtime/json.h"
#include "runtime/platform.h"

using qarvi::database::pq;

namespace {

// Column type OIDs of the types that have a value kind of their own.
constexpr Oid kBoolOid = 16;
// The values below are the type numbers PQftype reports for PostgreSQL's built-in types, which is
// why no catalog lookup comes before the switch in qdb_postgresql_field_value.
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kJsonOid = 114;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kDateOid = 1082;
constexpr Oid kTimestampOid = 1114;
constexpr Oid kTimestampTzOid = 1184;
constexpr Oid kNumericOid = 1700;
constexpr Oid kJsonbOid = 3802;

// The largest value of a 32-bit signed int, because libpq takes parameter lengths as int.
// ParameterSet::build tests each text against it before narrowing the size.
constexpr size_t kMaxParameterBytes = 2147483647u;

// Zero takes the plural as well: "0 placeholders", "1 placeholder", "2 placeholders".
const char* plural(size_t count) {
  return count == 1 ? "" : "s";
}

// Names both totals, so it suits callers that have seen the whole text. The early stop in
// PlaceholderRewriter::run cannot use it, as the rest of the SQL is still uncounted there.
bool count_mismatch(size_t placeholders, size_t parameters, QarviDatabaseError* error) {
  return qdb_fail(error, QARVI_DATABASE_SQL_ERROR, 0, "QDB4407",
                  "PostgreSQL SQL has %zu placeholder%s but %zu parameter%s were supplied", placeholders,
                  plural(placeholders), parameters, plural(parameters));
}

bool rewrite_out_of_memory(QarviDatabaseError* error) {
  return qdb_fail(error, QARVI_DATABASE_OUT_OF_MEMORY, 0, "QDB4009",
                  "cannot rewrite PostgreSQL SQL parameters");
}

bool is_tag_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The length of the dollar-quote tag ("$", letters, digits or "_", "$") at `at`, or 0 when none starts there.
size_t dollar_tag_length(std::string_view sql, size_t at) {
  // Starting after the first "$", the loop ends at once on "$$", giving length 2, while "$fn$"
  // gives 4. For "$1 " it stops at the space and gives 0, so that "$" is copied as plain text.
  size_t end = at + 1;
  while (end < sql.size() && is_tag_char(sql[end])) ++end;
  return end < sql.size() && sql[end] == '$' ? end - at + 1 : 0;
}

// The scan of the rewrite: copies the text, numbering each "?" of the normal state.
class PlaceholderRewriter {
 public:
  // The view is kept, not copied, so the SQL text must outlive the rewriter.
  PlaceholderRewriter(std::string_view sql, size_t parameters) : sql_(sql), parameters_(parameters) {}

  // Looks at one character at a time. The start of a quoted or comment region goes to a copier,
  // which answers where to resume, so a "?" inside a region never reaches the "?" branch. With two
  // parameters, "a = ? AND b = '?' OR c = ?" becomes "a = $1 AND b = '?' OR c = $2". After a
  // failure the output may hold part of the text and has to be discarded.
  bool run(std::string* out, QarviDatabaseError* error) {
    // The spare bytes cover twelve placeholders: nine grow by one byte and three by two, 15 in
    // all. Beyond that the string simply reallocates.
    out->reserve(sql_.size() + 16);
    size_t i = 0;
    while (i < sql_.size()) {
      const char c = sql_[i];
      if (c == '\'') {
        i = copy_literal(i, out);
      } else if (c == '"') {
        i = copy_identifier(i, out);
      } else if (c == '-' && next_is(i, '-')) {
        i = copy_line_comment(i, out);
      } else if (c == '/' && next_is(i, '*')) {
        i = copy_block_comment(i, out);
      } else if (c == '$' && dollar_tag_length(sql_, i) != 0) {
        i = copy_dollar_quoted(i, out);
      } else if (c == '?') {
        // The count rises before the test: with two parameters the third "?" makes it 3 and ends
        // the scan there.
        if (++placeholders_ > parameters_)
          return qdb_fail(error, QARVI_DATABASE_SQL_ERROR, 0, "QDB4407",
                          "PostgreSQL SQL has more placeholders than supplied parameters");
        out->push_back('$');
        // Numbers follow the order of appearance, so "$n" takes array element n - 1. A value used
        // twice needs two "?" and two array elements.
        out->append(std::to_string(placeholders_));
        ++i;
      } else {
        out->push_back(c);
        ++i;
      }
    }
    // A surplus of "?" has already failed inside the loop, so a mismatch here means too few, for
    // example 1 placeholder but 3 parameters.
    return placeholders_ == parameters_ || count_mismatch(placeholders_, parameters_, error);
  }

 private:
  // The bound means the last character never forms a pair, so a trailing "-" or "/" is copied as
  // ordinary text.
  bool next_is(size_t i, char c) const { return i + 1 < sql_.size() && sql_[i + 1] == c; }

  // Each copier takes the position of the opening character and answers the position after the state.
  size_t copy_literal(size_t i, std::string* out) const {
    // The opening quote is copied before the loop so that it is not taken for the closing one. An
    // unterminated literal runs to the end of the SQL, and the position answered then ends the
    // scan in run.
    out->push_back(sql_[i++]);
    while (i < sql_.size()) {
      const char c = sql_[i];
      if (c == '\\' && i + 1 < sql_.size()) {
        out->append(sql_.substr(i, 2));
        i += 2;
      } else if (c == '\'' && next_is(i, '\'')) {
        // A doubled quote stands for one quote inside the literal. Both characters are consumed
        // together, or the first would end the literal and a later "?" in it would be numbered.
        out->append("''");
        i += 2;
      } else {
        out->push_back(c);
        ++i;
        if (c == '\'') break;
      }
    }
    return i;
  }

  // Works like copy_literal, except that a backslash is an ordinary character here. Only a doubled
  // quote carries a quote inside the name.
  size_t copy_identifier(size_t i, std::string* out) const {
    out->push_back(sql_[i++]);
    while (i < sql_.size()) {
      const char c = sql_[i];
      if (c == '"' && next_is(i, '"')) {
        out->append("\"\"");
        i += 2;
      } else {
        out->push_back(c);
        ++i;
        if (c == '"') break;
      }
    }
    return i;
  }

  size_t copy_line_comment(size_t i, std::string* out) const {
    const size_t newline = sql_.find('\n', i);
    // The newline is copied with the comment and scanning resumes on the next line. Without a
    // newline the comment reaches the end of the SQL.
    const size_t end = newline == std::string_view::npos ? sql_.size() : newline + 1;
    out->append(sql_.substr(i, end - i));
    return end;
  }

  // Nested comments, read as the server reads them: the "*" of an opening "/*" never begins a closing
  // "*/", so "/*/" opens a comment and does not close it. (Were it closed there, a "?" the server takes
  // for comment would be numbered as a placeholder and valid statements refused.)
  size_t copy_block_comment(size_t i, std::string* out) const {
    const size_t start = i;
    size_t depth = 1;
    i += 2;
    while (i < sql_.size() && depth > 0) {
      if (sql_[i] == '*' && next_is(i, '/')) {
        --depth;
        i += 2;
      } else if (sql_[i] == '/' && next_is(i, '*')) {
        ++depth;
        i += 2;
      } else {
        ++i;
      }
    }
    // The region is copied in one piece, up to the end of the SQL if the comment is never closed.
    out->append(sql_.substr(start, i - start));
    return i;
  }

  size_t copy_dollar_quoted(size_t i, std::string* out) const {
    const size_t tag_length = dollar_tag_length(sql_, i);
    const std::string_view tag = sql_.substr(i, tag_length);
    // The search starts behind the opening tag, which would otherwise match itself. Only the
    // identical tag closes the body, so "$$" may appear inside "$fn$ ... $fn$".
    const size_t close = sql_.find(tag, i + tag_length);
    const size_t end = close == std::string_view::npos ? sql_.size() : close + tag_length;
    out->append(sql_.substr(i, end - i));
    return end;
  }

  std::string_view sql_;
  size_t parameters_;
  size_t placeholders_ = 0;
};

// The texts of one statement's parameters; a NULL entry stands for SQL NULL.
class ParameterSet {
 public:
  // A null pointer or a NULL value means no parameters: the vectors stay empty, count() is 0, and
  // the rewrite then refuses SQL that holds a placeholder.
  bool build(const YLValue* parameters, QarviDatabaseError* error) {
    if (parameters == nullptr || parameters->kind == YL_VALUE_NULL) return true;
    if (parameters->kind != YL_VALUE_ARRAY)
      return qdb_fail(error, QARVI_DATABASE_TYPE_ERROR, 0, "QDB4407",
                      "PostgreSQL parameters must be supplied as an ARRAY");
    const size_t count = yl_array_count(parameters);
    if (count > QARVI_POSTGRESQL_MAX_PARAMETERS)
      return qdb_fail(error, QARVI_DATABASE_TYPE_ERROR, 0, "QDB4407", "PostgreSQL parameter count exceeds %u",
                      QARVI_POSTGRESQL_MAX_PARAMETERS);
    // All vectors get their final size before the conversion, because convert writes by index.
    texts_.resize(count);
    present_.resize(count);
    pointers_.resize(count);
    lengths_.resize(count);
    // Format 0 is libpq's text format, so every parameter travels as text.
    formats_.assign(count, 0);
    for (size_t i = 0; i < count; ++i) {
      if (!convert(*yl_array_at(parameters, i), i, error)) return false;
      if (texts_[i].size() > kMaxParameterBytes)
        return qdb_fail(error, QARVI_DATABASE_TYPE_ERROR, 0, "QDB4407",
                        "PostgreSQL parameter %zu is too large", i + 1);
    }
    // The pointers go last: the texts no longer move.
    for (size_t i = 0; i < count; ++i) {
      // A null pointer is SQL NULL, while an empty string keeps a pointer to its terminator, so
      // the two stay distinct on the server.
      pointers_[i] = present_[i] ? texts_[i].c_str() : nullptr;
      lengths_[i] = static_cast<int>(texts_[i].size());
    }
    return true;
  }

  // The cast cannot overflow for an accepted array, since build caps the count at the parameter
  // limit.
  int count() const { return static_cast<int>(pointers_.size()); }
  // These pointers lead into texts_, so the set must stay alive and unchanged until PQexecParams
  // returns.
  const char* const* values() const { return pointers_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  // Writes the text form of one value into its own slot. The server turns that text into the type
  // it infers for the placeholder, as run_statement passes no parameter types. The slot counts as
  // present unless the value is NULL.
  bool convert(const YLValue& value, size_t index, QarviDatabaseError* error) {
    std::string& text = texts_[index];
    present_[index] = true;
    switch (value.kind) {
      case YL_VALUE_NULL:
        present_[index] = false;
        return true;
      case YL_VALUE_LOGICAL:
        text = value.as.logical != 0 ? "true" : "false";
        return true;
      case YL_VALUE_INTEGER:
        text = std::to_string(value.as.integer);
        return true;
      case YL_VALUE_NUMBER: {
        // An infinity or NaN is refused here instead of being sent as whatever word snprintf
        // prints for it.
        if (!std::isfinite(value.as.number))
          return qdb_fail(error, QARVI_DATABASE_TYPE_ERROR, 0, "QDB4407",
                          "cannot bind a non-finite NUMBER to PostgreSQL");
        char digits[32];
        // Seventeen significant digits are enough to read the same double back, so 0.1 goes out as
        // 0.10000000000000001. The longest form, such as -1.7976931348623157e+308, has 24
        // characters and fits the buffer.
        std::snprintf(digits, sizeof digits, "%.17g", value.as.number);
        text = digits;
        return true;
      }
      case YL_VALUE_DECIMAL: {
        // The text is released with std::free on every path, and a null answer is reported as
        // running out of memory.
        std::unique_ptr<char, decltype(&std::free)> digits(yl_decimal_to_string(&value), &std::free);
        if (digits == nullptr) return encode_failed(index, error);
        text = digits.get();
        return true;
      }
      case YL_VALUE_ARRAY:
      // A container becomes a single JSON text, not a PostgreSQL array and not several parameters.
      // Only the outermost ARRAY is spread over the placeholders.
      case YL_VALUE_MAP:
        return encode_json(value, &text, error);
      case YL_VALUE_STRING:
      case YL_VALUE_DATE:
      case YL_VALUE_DATETIME: {
        const char* data = yl_value_string_data(&value);
        const size_t length = yl_value_string_length(&value);
        // libpq reads a text-format parameter as a C string, so a NUL inside would silently cut
        // the value short. The length test keeps memchr away from an empty value's pointer.
        if (length != 0 && std::memchr(data, '\0', length) != nullptr)
          return qdb_fail(error, QARVI_DATABASE_TYPE_ERROR, 0, "QDB4407",
                          "PostgreSQL text parameters must not contain embedded NUL bytes");
        text.assign(data != nullptr ? data : "", length);
        return true;
      }
      default:
        return qdb_fail(error, QARVI_DATABASE_TYPE_ERROR, 0, "QDB4407",
                        "cannot bind Qarvi %s as a PostgreSQL parameter", yl_value_kind_name(value.kind));
    }
  }

  // Both buffers are freed whether or not the encoding worked. The one that was not set is still
  // null, which std::free accepts.
  static bool encode_json(const YLValue& value, std::string* text, QarviDatabaseError* error) {
    char* encoded = nullptr;
    char* message = nullptr;
    const bool ok = yl_json_encode_value(&value, &encoded, &message);
    if (ok)
      text->assign(encoded);
    else
      qdb_fail(error, QARVI_DATABASE_TYPE_ERROR, 0, "QDB4407", "cannot encode PostgreSQL JSON parameter: %s",
               message != nullptr ? message : "encoding failed");
    std::free(encoded);
    std::free(message);
    return ok;
  }

  // The index counts from 0 but the message counts from 1, matching the "$n" numbers.
  static bool encode_failed(size_t index, QarviDatabaseError* error) {
    return qdb_fail(error, QARVI_DATABASE_OUT_OF_MEMORY, 0, "QDB4009",
                    "cannot encode PostgreSQL parameter %zu", index + 1);
  }

  std::vector<std::string> texts_;
  std::vector<bool> present_;
  std::vector<const char*> pointers_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
};

// Lets a unique_ptr release a result through the loaded libpq on every return path. The deleter is
// not called for a null pointer.
struct ResultClear {
  void operator()(PGresult* result) const { pq().PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultClear>;

// A clock reading below the start gives 0, where the unsigned subtraction would wrap to a huge
// number. Otherwise 2500000 ns gives 2.5 ms.
double elapsed_ms(uint64_t started_ns) {
  const uint64_t now = yl_platform_monotonic_time_ns();
  return now < started_ns ? 0.0 : static_cast<double>(now - started_ns) / 1000000.0;
}

// Opens when needed, converts and rewrites, and runs the statement: the result in *out, or false with
// the error filled. `operation` names it in messages ("execute" or "query").
bool run_statement(QarviPostgreSQLClient* client, const char* sql, const YLValue* parameters,
                   const char* operation, Result* out, QarviDatabaseError* error) {
  // The open comes first, so a connection failure is reported ahead of any parameter or
  // placeholder error.
  if (!qarvi_postgresql_client_open(client, error)) return false;
  try {
    ParameterSet set;
    // The parameters are converted before the rewrite because the rewrite needs their count.
    if (!set.build(parameters, error)) return false;
    char* rewritten = nullptr;
    if (!qarvi_postgresql_rewrite_placeholders(sql, static_cast<size_t>(set.count()), &rewritten, error))
      return false;
    // Takes over the malloc'ed text at once, so it is freed after the call and on an exception
    // alike.
    std::unique_ptr<char, decltype(&std::free)> text(rewritten, &std::free);
    const uint64_t started = yl_platform_monotonic_time_ns();
    // The null type list leaves parameter types to the server. The final 0 asks for text results,
    // which is the form qdb_postgresql_field_value parses. The call blocks until the statement is
    // done.
    out->reset(pq().PQexecParams(client->connection, text.get(), set.count(), nullptr, set.values(),
                                 set.lengths(), set.formats(), 0));
    // Counts every statement handed to libpq, including one that fails. Errors in opening,
    // converting or rewriting return earlier and leave both figures as they were.
    ++client->request_count;
    client->last_elapsed_ms = elapsed_ms(started);
  } catch (const std::bad_alloc&) {
    return qdb_fail(error, QARVI_DATABASE_OUT_OF_MEMORY, 0, "QDB4009",
                    "cannot allocate PostgreSQL parameters");
  }
  // Null means libpq had no result to give. A statement the server rejects still yields a result,
  // so callers must check its status themselves.
  if (*out == nullptr)
    return qdb_postgresql_libpq_failed(client->connection, QARVI_DATABASE_SQL_ERROR, "QDB4406", operation,
                                       error);
  return true;
}

// The affected-row count libpq reports; anything but a plain non-negative number counts as 0.
int64_t affected_rows(const PGresult* result) {
  // The cast is needed because PQcmdTuples takes a non-const pointer. The text it answers belongs
  // to the result and is not freed here.
  const char* text = pq().PQcmdTuples(const_cast<PGresult*>(result));
  const size_t length = text != nullptr ? std::strlen(text) : 0;
  int64_t count = 0;
  const auto [end, failure] = std::from_chars(text, text + length, count, 10);
  // An UPDATE of three rows reports "3" and gives 3, while CREATE TABLE reports an empty text and
  // gives 0.
  if (length == 0 || failure != std::errc() || end != text + length || count < 0) return 0;
  return count;
}

// The whole text has to be consumed: "42" is accepted, while "42x", an empty text and a number
// beyond 64 bits are refused.
bool whole_integer(const char* text, size_t length, int64_t* out) {
  const auto [end, failure] = std::from_chars(text, text + length, *out, 10);
  return length != 0 && failure == std::errc() && end == text + length;
}

// from_chars ignores the locale and also reads "NaN" and "Infinity". The isfinite test refuses
// those two, and the field then comes back as a STRING.
bool whole_finite_double(const char* text, size_t length, double* out) {
  const auto [end, failure] = std::from_chars(text, text + length, *out);
  return length != 0 && failure == std::errc() && end == text + length && std::isfinite(*out);
}

bool string_of(const char* text, size_t length, YLValue* value) {
  return yl_value_try_string_n(nullptr, text, length, value);
}

using qarvi::database::ColumnNames;
using qarvi::database::header_row;
using qarvi::database::reserve_exactly;

bool out_of_memory(const char* what, QarviDatabaseError* error) {
  return qdb_fail(error, QARVI_DATABASE_OUT_OF_MEMORY, 0, "QDB4009", "cannot allocate PostgreSQL %s", what);
}

// The column names of a result, made once and shared by every row.
bool read_names(const PGresult* result, ColumnNames* names) {
  return names->read(pq().PQnfields(result), [result](int column) { return pq().PQfname(result, column); });
}

// A row as a MAP of column names to values.
bool map_row(const PGresult* result, int row, const ColumnNames& names, YLValue* out) {
  return qarvi::database::map_row(
      names,
      [result, row](int column, YLValue* value) {
        return qdb_postgresql_field_value(result, row, column, value);
      },
      out);
}

// Needs no names, because a value's place in the ARRAY is its column number.
bool array_row(const PGresult* result, int row, YLValue* out) {
  return qarvi::database::array_row(
      pq().PQnfields(result),
      [result, row](int column, YLValue* value) {
        return qdb_postgresql_field_value(result, row, column, value);
      },
      out);
}

// Every row, as MAPs or (table) as ARRAYs after the optional header row.
bool all_rows(const PGresult* result, bool table, bool header, YLValue* out, QarviDatabaseError* error) {
  const int rows = pq().PQntuples(result);
  ColumnNames names;
  YLValue list = yl_value_array();
  // One condition covers three steps, in order: the list, the names, then the room. Three rows
  // with a header reserve 4 slots. Releasing the list is the only cleanup, as the names release
  // themselves.
  if (list.kind != YL_VALUE_ARRAY || !read_names(result, &names) ||
      !reserve_exactly(&list, rows + (table && header ? 1 : 0))) {
    yl_value_release(&list);
    return out_of_memory(table && header ? "table header" : "result", error);
  }
  // The header goes in before the row loop, so a table without rows still answers its column
  // names.
  if (table && header) {
    YLValue row = yl_value_null();
    if (!header_row(names, &row) || !yl_array_append(&list, row)) {
      yl_value_release(&list);
      return out_of_memory("table header", error);
    }
  }
  for (int r = 0; r < rows; ++r) {
    YLValue row = yl_value_null();
    const bool made = table ? array_row(result, r, &row) : map_row(result, r, names, &row);
    if (!made || !yl_array_append(&list, row)) {
      // Gives up the rows gathered so far. The output is assigned only after the last row, so a
      // caller never receives a partial list.
      yl_value_release(&list);
      return out_of_memory("result", error);
    }
  }
  *out = list;
  return true;
}

}  // namespace

bool qdb_postgresql_field_value(const PGresult* result, int row, int column, YLValue* value) {
  *value = yl_value_null();
  const qarvi::database::LibpqFunctions& libpq = pq();
  // Must come before PQgetvalue, which answers an empty string for SQL NULL. Without this test
  // NULL and "" would look the same.
  if (libpq.PQgetisnull(result, row, column)) return true;
  const char* text = libpq.PQgetvalue(result, row, column);
  const size_t length = static_cast<size_t>(libpq.PQgetlength(result, row, column));
  switch (libpq.PQftype(result, column)) {
    // In text format the server writes "t" or "f". Anything that does not start like a true value
    // counts as false.
    case kBoolOid:
      *value = yl_value_logical(length != 0 && (text[0] == 't' || text[0] == 'T' || text[0] == '1'));
      return true;
    case kInt8Oid:
    case kInt2Oid:
    case kInt4Oid: {
      int64_t number = 0;
      // A text that does not parse leaves the switch and is answered as a STRING of its bytes, so
      // an odd value does not fail the query. The float, JSON and numeric cases do the same.
      if (!whole_integer(text, length, &number)) break;
      *value = yl_value_integer(number);
      return true;
    }
    case kFloat4Oid:
    case kFloat8Oid: {
      double number = 0;
      if (!whole_finite_double(text, length, &number)) break;
      *value = yl_value_number(number);
      return true;
    }
    case kJsonOid:
    case kJsonbOid: {
      YLValue decoded = yl_value_null();
      // Relies on libpq ending each field with a NUL, as no length is passed. Decoding into a
      // local keeps the output NULL until it succeeds.
      if (!yl_json_decode_value(text, &decoded, nullptr)) break;
      *value = decoded;
      return true;
    }
    case kDateOid:
      *value = yl_value_date(text);
      return true;
    case kTimestampOid:
    // Both timestamp types share one value kind, and the server's text is passed on without any
    // time zone conversion here.
    case kTimestampTzOid:
      *value = yl_value_datetime(text);
      return true;
    case kNumericOid: {
      bool ok = false;
      // The digits go straight to the decimal type and never through a double, which would round
      // long numbers.
      YLValue decimal = yl_value_decimal_n(text, length, &ok);
      if (!ok) break;
      *value = decimal;
      return true;
    }
    // Types without a case of their own, such as text or uuid, are answered as STRING.
    default:
      break;
  }
  return string_of(text, length, value);
}

extern "C" {

bool qarvi_postgresql_rewrite_placeholders(const char* sql, size_t parameter_count, char** out,
                                           QarviDatabaseError* error) {
  // Cleared before any check, so a caller that ignores the answer finds NULL and not an old
  // pointer.
  if (out != nullptr) *out = nullptr;
  const size_t length = sql != nullptr ? std::strlen(sql) : 0;
  if (out == nullptr || sql == nullptr || parameter_count > QARVI_POSTGRESQL_MAX_PARAMETERS ||
      length > QARVI_POSTGRESQL_MAX_SQL_BYTES)
    return qdb_fail(error, QARVI_DATABASE_INVALID_ARGUMENT, 0, "QDB4407",
                    "invalid PostgreSQL SQL or parameter count");
  // Empty SQL has no placeholders, so supplied parameters are already a mismatch. Empty SQL with
  // none goes on and yields an empty string.
  if (length == 0 && parameter_count != 0) return count_mismatch(0, parameter_count, error);
  std::string rewritten;
  try {
    if (!PlaceholderRewriter({sql, length}, parameter_count).run(&rewritten, error)) return false;
  } catch (const std::bad_alloc&) {
    return rewrite_out_of_memory(error);
  }
  *out = static_cast<char*>(std::malloc(rewritten.size() + 1));
  if (*out == nullptr) return rewrite_out_of_memory(error);
  // The extra byte carries the terminator. The buffer comes from malloc, so the caller releases it
  // with std::free, as run_statement does.
  std::memcpy(*out, rewritten.c_str(), rewritten.size() + 1);
  return true;
}

bool qarvi_postgresql_client_execute(QarviPostgreSQLClient* client, const char* sql,
                                     const YLValue* parameters, YLValue* result, QarviDatabaseError* error) {
  if (result != nullptr) *result = yl_value_null();
  if (client == nullptr || sql == nullptr || result == nullptr) return false;
  Result answer;
  if (!run_statement(client, sql, parameters, "execute", &answer, error)) return false;
  const ExecStatusType status = pq().PQresultStatus(answer.get());
  // A plain INSERT answers COMMAND_OK; a SELECT or a RETURNING clause answers TUPLES_OK. Both
  // succeed here, and any rows are dropped in favour of the count.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
    return qdb_postgresql_result_failed(answer.get(), "execute", error);
  *result = yl_value_integer(affected_rows(answer.get()));
  return true;
}

// The flags are tried in a fixed order: value, then one, then table. An earlier flag makes the
// later ones irrelevant, and header matters only together with table.
bool qarvi_postgresql_client_query(QarviPostgreSQLClient* client, const char* sql, const YLValue* parameters,
                                   bool one, bool value, bool table, bool header, YLValue* result,
                                   QarviDatabaseError* error) {
  if (result != nullptr) *result = yl_value_null();
  if (client == nullptr || sql == nullptr || result == nullptr) return false;
  Result answer;
  if (!run_statement(client, sql, parameters, "query", &answer, error)) return false;
  const PGresult* rows = answer.get();
  // Only a statement that returns rows passes, so an INSERT without RETURNING is reported as a
  // failed query although execute accepts it.
  if (pq().PQresultStatus(rows) != PGRES_TUPLES_OK) return qdb_postgresql_result_failed(rows, "query", error);
  if (value) {
    // Without a row or column the answer is a successful NULL, which a caller cannot tell from a
    // stored NULL.
    if (pq().PQntuples(rows) == 0 || pq().PQnfields(rows) == 0) return true;
    return qdb_postgresql_field_value(rows, 0, 0, result) || out_of_memory("row", error);
  }
  if (one) {
    // No row is a success that leaves NULL, while a row gives a MAP. Further rows are ignored.
    if (pq().PQntuples(rows) == 0) return true;
    ColumnNames names;
    return (read_names(rows, &names) && map_row(rows, 0, names, result)) || out_of_memory("row", error);
  }
  return all_rows(rows, table, header, result, error);
}

// Goes the normal query path, so it opens a closed connection and counts as a request. On success
// the result is a MAP with "ok" set to INTEGER 1.
bool qarvi_postgresql_client_ping(QarviPostgreSQLClient* client, YLValue* result, QarviDatabaseError* error) {
  return qarvi_postgresql_client_query(client, "SELECT 1 AS ok", nullptr, true, false, false, false, result,
                                       error);
}

}  // extern "C"
