// The VarnoDB statement adapter: the placeholder scanner and literals, Execute, and the readers of
// counts, row sets and column names in answers.
#include "database/varno_statement.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "database/varno_client.h"
#include "runtime/decimal.h"
#include "runtime/json.h"

namespace {

// The first allocation made by reserve, which doubles from here, so a growing statement is
// reallocated a few times rather than on each append.
constexpr size_t kInitialCapacity = 512;
// Shared by refused values, failed JSON encoding and a wrong number of placeholders. Running out
// of memory is reported under QDB4009 instead.
constexpr const char* kCode = "QDB4207";

// Makes room for `extra` more bytes plus the terminating NUL. For an empty buffer and 600 bytes,
// needed is 601 and the capacity goes from 512 to 1024. On false the buffer keeps its old block
// and contents, so its owner still has to free `data`.
bool reserve(QdbSqlBuffer* buffer, size_t extra) {
  // Tested by subtraction because length + extra + 1 could wrap around and make a huge request
  // look small.
  if (extra > SIZE_MAX - buffer->length - 1) return false;
  const size_t needed = buffer->length + extra + 1;
  if (needed <= buffer->capacity) return true;
  size_t capacity = buffer->capacity != 0 ? buffer->capacity : kInitialCapacity;
  while (capacity < needed) {
    // Doubling beyond this point would wrap around, at worst to 0, and the loop would then not
    // end.
    if (capacity > SIZE_MAX / 2) return false;
    capacity *= 2;
  }
  // A failed realloc leaves the old block allocated, so the result goes into its own pointer
  // first; storing it straight into `data` would lose that block.
  auto* grown = static_cast<char*>(std::realloc(buffer->data, capacity));
  if (grown == nullptr) return false;
  buffer->data = grown;
  buffer->capacity = capacity;
  return true;
}

// `bytes` must not point into the buffer itself, since reserve may move the block before the copy.
// The NUL is rewritten after each append and is not counted in `length`, so the next append
// overwrites it.
bool append(QdbSqlBuffer* buffer, const char* bytes, size_t length) {
  if (!reserve(buffer, length)) return false;
  std::memcpy(buffer->data + buffer->length, bytes, length);
  buffer->length += length;
  buffer->data[buffer->length] = '\0';
  return true;
}

bool append(QdbSqlBuffer* buffer, std::string_view text) {
  return append(buffer, text.data(), text.size());
}

// How appending a literal went: refusals record their own error, exhaustion is the caller's to report.
enum class Literal { kAppended, kRefused, kNoMemory };

// The buffer functions fail when the buffer cannot grow, so false becomes kNoMemory, for which no
// error has been recorded yet.
Literal appended(bool ok) {
  return ok ? Literal::kAppended : Literal::kNoMemory;
}

// Records the error here, which is why placeholder() adds nothing for kRefused. `kind` fills the
// %s of a format that has one; other formats leave the extra argument unused.
Literal refuse(QarviDatabaseError* error, const char* format, const char* kind = nullptr) {
  qarvi_database_error_set_internal(error, QARVI_DATABASE_TYPE_ERROR, 0, kCode, format, kind);
  return Literal::kRefused;
}

// Encodes an ARRAY or MAP as JSON and quotes the text like a string, so {"a":"it's"} becomes
// '{"a":"it''s"}'. An encoding failure is a refusal carrying the encoder's message, while a failed
// append is kNoMemory.
Literal append_json_literal(QdbSqlBuffer* out, const YLValue* value, QarviDatabaseError* error) {
  char* text = nullptr;
  char* message = nullptr;
  if (!yl_json_encode_value(value, &text, &message)) {
    qarvi_database_error_set_internal(
        error, QARVI_DATABASE_TYPE_ERROR, 0, kCode, "cannot encode %s VarnoDB parameter as JSON: %s",
        yl_value_kind_name(value->kind), message != nullptr ? message : "encoding failed");
    std::free(message);
    return Literal::kRefused;
  }
  const bool ok = qdb_sql_append_quoted(out, text, std::strlen(text));
  std::free(text);
  return appended(ok);
}

Literal append_text_literal(QdbSqlBuffer* out, const YLValue* value, QarviDatabaseError* error) {
  const char* text = yl_value_string_data(value);
  const size_t length = yl_value_string_length(value);
  // A NUL byte would end the statement text early and bind a shorter value than the one given.
  if (std::memchr(text, '\0', length) != nullptr) {
    return refuse(error, "VarnoDB text parameters must not contain embedded NUL bytes");
  }
  return appended(qdb_sql_append_quoted(out, text, length));
}

// NULL, logicals and numbers are written bare; text, dates and JSON are quoted. Pieces go straight
// into `out`, so after a failure it may hold half a literal and must be discarded, as
// qdb_varnodb_bind_sql does.
Literal append_literal(QdbSqlBuffer* out, const YLValue* value, QarviDatabaseError* error) {
  // Enough for both formats: a 64-bit integer takes at most 20 characters and %.17g at most 24,
  // plus the NUL.
  char number[64];
  switch (value->kind) {
    case YL_VALUE_NULL:
      return appended(append(out, "NULL"));
    case YL_VALUE_LOGICAL:
      return appended(append(out, value->as.logical ? "TRUE" : "FALSE"));
    case YL_VALUE_INTEGER:
      std::snprintf(number, sizeof number, "%" PRId64, value->as.integer);
      return appended(append(out, number));
    case YL_VALUE_NUMBER:
      // Infinity and NaN would be printed as words such as inf and nan, which are not numeric
      // literals.
      if (!std::isfinite(value->as.number))
        return refuse(error, "cannot bind a non-finite NUMBER to VarnoDB SQL");
      // Seventeen significant digits are enough to read the same double back; 0.1 is written as
      // 0.10000000000000001.
      std::snprintf(number, sizeof number, "%.17g", value->as.number);
      return appended(append(out, number));
    case YL_VALUE_DECIMAL: {
      char* digits = yl_decimal_to_string(value);
      // A null text counts as exhaustion. free accepts null, so both outcomes share the same path.
      const bool ok = digits != nullptr && append(out, digits);
      std::free(digits);
      return appended(ok);
    }
    case YL_VALUE_STRING:
    case YL_VALUE_DATE:
    case YL_VALUE_DATETIME:
      return append_text_literal(out, value, error);
    case YL_VALUE_ARRAY:
    case YL_VALUE_MAP:
      return append_json_literal(out, value, error);
    default:
      return refuse(error, "cannot bind Qarvi %s value as a VarnoDB SQL parameter",
                    yl_value_kind_name(value->kind));
  }
}

bool tag_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The length of the dollar-quote tag at `at` ("$", tag characters, "$"), or 0 when none starts there.
size_t dollar_tag_length(std::string_view sql, size_t at) {
  // For "$fn$ body" at 0, `end` stops at 3 and the length is 4; "$$" gives 2; "$1 " stops at the
  // space and gives 0.
  size_t end = at + 1;
  while (end < sql.size() && tag_character(sql[end])) ++end;
  return end < sql.size() && sql[end] == '$' ? end - at + 1 : 0;
}

enum class ScanState { kNormal, kString, kIdentifier, kLineComment, kBlockComment, kDollarBody };

// One binding run: scan walks `sql` once, copy moves pieces over unchanged and placeholder writes
// literals in place of "?". Output is kept apart from input, so a "?" or a quote inside a bound
// value is not scanned again. There is no destructor; whoever runs scan must free or hand on
// `out.data`, also after a failure.
struct Binder {
  std::string_view sql;
  const YLValue* parameters;  // an ARRAY, or nullptr for none
  size_t parameter_count;
  size_t placeholders = 0;
  QdbSqlBuffer out{};
  QarviDatabaseError* error;

  bool out_of_memory(const char* message) {
    return qdb_fail(error, QARVI_DATABASE_OUT_OF_MEMORY, 0, "QDB4009", "%s", message);
  }

  bool copy(size_t at, size_t length) {
    return append(&out, sql.data() + at, length) || out_of_memory("cannot allocate VarnoDB SQL text");
  }

  bool placeholder() {
    // Checked before the array is read, so `placeholders` is a valid index below. With no
    // parameters the count is 0 and the first "?" fails here.
    if (placeholders == parameter_count) {
      qarvi_database_error_set_internal(error, QARVI_DATABASE_SQL_ERROR, 0, kCode,
                                        "VarnoDB SQL has more placeholders than supplied parameters");
      return false;
    }
    const YLValue* item = yl_array_at(parameters, placeholders);
    const YLValue null_value = yl_value_null();
    placeholders += 1;
    const Literal literal = append_literal(&out, item != nullptr ? item : &null_value, error);
    // A refusal has already filled the error, so only exhaustion is reported here.
    if (literal == Literal::kNoMemory) return out_of_memory("cannot encode VarnoDB SQL parameters");
    return literal == Literal::kAppended;
  }

  // Copies the text, binding each placeholder; false on the first failure.
  bool scan() {
    // With the parameters [5], "SELECT '?', ?" becomes "SELECT '?', 5": the first "?" is met in
    // kString and copied, the second in kNormal and bound.
    ScanState state = ScanState::kNormal;
    std::string_view tag;
    size_t i = 0;
    while (i < sql.size()) {
      const char c = sql[i];
      // The NUL stands for the position past the end, so the two-character tests below fail on the
      // last byte without bounds checks of their own.
      const char next = i + 1 < sql.size() ? sql[i + 1] : '\0';
      // The number of bytes copied and skipped at the bottom of the loop; a case raises it to take
      // a longer token whole.
      size_t step = 1;
      switch (state) {
        case ScanState::kNormal:
          if (c == '\'') {
            state = ScanState::kString;
          } else if (c == '"') {
            state = ScanState::kIdentifier;
          } else if (c == '-' && next == '-') {
            state = ScanState::kLineComment;
          } else if (c == '/' && next == '*') {
            // Both characters of "/*" are copied here, so its star can never close the comment: SQL
            // servers read "/*/" as an opening only, and a parameter bound after it would sit inside
            // their comment, where a "*/" in its text would end the comment early.
            step = 2;
            state = ScanState::kBlockComment;
          } else if (c == '$' && (step = dollar_tag_length(sql, i)) != 0) {
            tag = sql.substr(i, step);
            state = ScanState::kDollarBody;
          } else if (c == '?') {
            if (!placeholder()) return false;
            // The "?" is passed over without a copy, because placeholder has already written the
            // literal in its place.
            ++i;
            continue;
          }
          // The "$" test above leaves 0 in `step` when no tag starts there. Without this reset the
          // loop would copy nothing and stay on the same "$" forever.
          if (step == 0) step = 1;
          break;
        case ScanState::kString:
        case ScanState::kIdentifier: {
          const char quote = state == ScanState::kString ? '\'' : '"';
          // A doubled quote is content, so both characters are taken and the state stays: in
          // 'it''s ?' the "?" is still inside the string.
          if (c == quote && next == quote) {
            step = 2;
          } else if (c == quote) {
            state = ScanState::kNormal;
          }
          break;
        }
        case ScanState::kLineComment:
          if (c == '\n') state = ScanState::kNormal;
          break;
        case ScanState::kBlockComment:
          if (c == '*' && next == '/') {
            step = 2;
            state = ScanState::kNormal;
          }
          break;
        case ScanState::kDollarBody: {
          // The whole body goes in one step. For "$a$ ? $a$" the opening tag was copied before, so
          // i is 3, the closing tag is found at 6 and the step is 6 + 3 - 3 = 6.
          const size_t end = sql.find(tag, i);
          // A body without its closing tag runs to the end of the text and is copied as it stands;
          // a "?" in it is not counted.
          step = end == std::string_view::npos ? sql.size() - i : end + tag.size() - i;
          state = ScanState::kNormal;
          break;
        }
      }
      if (!copy(i, step)) return false;
      i += step;
    }
    // Too many parameters can be detected only once the whole text has been read; too few are
    // caught in placeholder().
    if (placeholders < parameter_count) {
      qarvi_database_error_set_internal(error, QARVI_DATABASE_SQL_ERROR, 0, kCode,
                                        "VarnoDB SQL contains %zu placeholder%s but received %zu parameter%s",
                                        placeholders, placeholders == 1 ? "" : "s", parameter_count,
                                        parameter_count == 1 ? "" : "s");
      return false;
    }
    // An empty statement appends nothing and leaves `data` null; this allocates the block, so
    // success yields a real, empty string.
    if (!reserve(&out, 0)) return out_of_memory("cannot allocate VarnoDB SQL text");
    out.data[out.length] = '\0';
    return true;
  }
};

// The first INTEGER under one of the names in this MAP alone.
const YLValue* integer_under(const YLValue* map, const char* const* names) {
  for (const char* const* name = names; *name != nullptr; ++name) {
    // A value of another kind does not end the search: with "changes" as a STRING and "row_count"
    // as an INTEGER, the latter is returned.
    const YLValue* value = qdb_varnodb_map_entry(map, *name);
    if (value != nullptr && value->kind == YL_VALUE_INTEGER) return value;
  }
  return nullptr;
}

void copy_name(const char* text, size_t length, char* buffer) {
  // Leaves one byte for the NUL, so a name of 200 bytes is cut to its first 127.
  if (length > QDB_VARNODB_COLUMN_NAME_SIZE - 1) length = QDB_VARNODB_COLUMN_NAME_SIZE - 1;
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
}

}  // namespace

extern "C" {

// The order is the precedence: an answer map with "changes" 2 and "row_count" 5 reports 2. The
// closing nullptr ends the search in integer_under.
const char* const qdb_varnodb_change_names[] = {"affected_rows", "rows_affected", "changes", "row_count",
                                                nullptr};
const char* const qdb_varnodb_insert_id_names[] = {"last_insert_id", "insert_id", "last_id", nullptr};

bool qdb_sql_append(QdbSqlBuffer* buffer, const char* text, size_t length) {
  return append(buffer, text, length);
}

// Copies runs that end in a quote and then adds a second quote. For it's, the run is "it'", then
// "'" and the rest "s", giving 'it''s'. A failure part-way leaves an unfinished literal in the
// buffer.
bool qdb_sql_append_quoted(QdbSqlBuffer* buffer, const char* text, size_t length) {
  if (!append(buffer, "'")) return false;
  size_t run = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] != '\'') continue;
    if (!append(buffer, text + run, i + 1 - run) || !append(buffer, "'")) return false;
    run = i + 1;
  }
  return append(buffer, text + run, length - run) && append(buffer, "'");
}

bool qdb_varnodb_bind_sql(const char* sql, const YLValue* parameters, char** out, QarviDatabaseError* error) {
  if (out != nullptr) *out = nullptr;
  if (sql == nullptr || out == nullptr) return false;
  const bool none = parameters == nullptr || parameters->kind == YL_VALUE_NULL;
  if (!none && parameters->kind != YL_VALUE_ARRAY) {
    return qdb_fail(error, QARVI_DATABASE_TYPE_ERROR, 0, kCode,
                    "VarnoDB parameters must be supplied as an ARRAY");
  }
  Binder binder{sql, none ? nullptr : parameters, none ? 0 : yl_array_count(parameters), 0, {}, error};
  // scan leaves its partial text behind on failure, so it is freed here; on success the same block
  // passes to the caller.
  if (!binder.scan()) {
    std::free(binder.out.data);
    return false;
  }
  *out = binder.out.data;
  return true;
}

bool qdb_varnodb_send_bound(QarviDatabaseConnection* connection, const char* sql, const YLValue* parameters,
                            YLValue* answer, QarviDatabaseError* error) {
  *answer = yl_value_null();
  char* bound = nullptr;
  if (!qdb_varnodb_bind_sql(sql, parameters, &bound, error)) return false;
  // The client must already be open, since nothing here opens it. The bound text is needed just
  // for this call and is freed whether or not it succeeds.
  const bool sent = qarvi_varnodb_client_sql(connection->varnodb, bound, answer, error);
  std::free(bound);
  return sent;
}

bool qdb_varnodb_execute(QarviDatabaseConnection* connection, const char* sql, const YLValue* parameters,
                         YLValue* result, QarviDatabaseError* error) {
  *result = yl_value_null();
  YLValue answer = yl_value_null();
  if (!qdb_varnodb_send_bound(connection, sql, parameters, &answer, error)) return false;
  const int64_t changes = qdb_varnodb_response_integer(&answer, qdb_varnodb_change_names);
  // An answer without an inserted id gives 0, so a successful UPDATE, say, replaces the id of an
  // earlier INSERT.
  connection->last_insert_id = qdb_varnodb_response_integer(&answer, qdb_varnodb_insert_id_names);
  // The field has 32 bits while the result keeps the full count: 3,000,000,000 rows give
  // 2147483647 here and 3000000000 in *result.
  connection->changes = changes > INT32_MAX   ? INT32_MAX
                        : changes < INT32_MIN ? INT32_MIN
                                              : static_cast<int32_t>(changes);
  yl_value_release(&answer);
  *result = yl_value_integer(changes);
  return true;
}

int64_t qdb_varnodb_response_integer(const YLValue* answer, const char* const* names) {
  // Nesting is bounded by the JSON decoder's depth limit.
  for (const YLValue* current = answer; current != nullptr && current->kind == YL_VALUE_MAP;
       current = qdb_varnodb_map_entry(current, "last_result")) {
    const YLValue* found = integer_under(current, names);
    if (found != nullptr) return found->as.integer;
  }
  return 0;
}

// Searches depth first and stops at the first "rows" ARRAY, even an empty one. *row_set is written
// just before returning true, so it is untouched when nothing is found.
bool qdb_varnodb_find_rows_in_map(const YLValue* answer, QdbVarnoRowSet* row_set) {
  if (answer == nullptr || answer->kind != YL_VALUE_MAP) return false;
  const YLValue* rows = qdb_varnodb_map_entry(answer, "rows");
  if (rows != nullptr && rows->kind == YL_VALUE_ARRAY) {
    *row_set = QdbVarnoRowSet{answer, rows, qdb_varnodb_map_entry(answer, "columns")};
    return true;
  }
  const YLValue* last = qdb_varnodb_map_entry(answer, "last_result");
  if (last != nullptr && qdb_varnodb_find_rows_in_map(last, row_set)) return true;
  const YLValue* results = qdb_varnodb_map_entry(answer, "results");
  if (results == nullptr || results->kind != YL_VALUE_ARRAY) return false;
  // The test comes before the decrement because `i` is unsigned: three elements are visited as 2,
  // 1, 0 and an empty array not at all.
  for (size_t i = yl_array_count(results); i-- > 0;) {
    const YLValue* element = yl_array_at(results, i);
    const YLValue* inner = element;
    if (element->kind == YL_VALUE_MAP) {
      const YLValue* result = qdb_varnodb_map_entry(element, "result");
      const YLValue* response = qdb_varnodb_map_entry(element, "response");
      // An element may wrap its answer. "response" is consulted only when "result" is absent, and
      // an element with neither is searched itself; an element that is not a MAP fails the kind
      // check in the recursive call.
      inner = result != nullptr ? result : response != nullptr ? response : element;
    }
    if (qdb_varnodb_find_rows_in_map(inner, row_set)) return true;
  }
  return false;
}

void qdb_varnodb_column_name(const YLValue* columns, size_t index,
                             char buffer[QDB_VARNODB_COLUMN_NAME_SIZE]) {
  const YLValue* column =
      columns != nullptr && columns->kind == YL_VALUE_ARRAY ? yl_array_at(columns, index) : nullptr;
  if (column != nullptr && column->kind == YL_VALUE_MAP) {
    // `column` is re-pointed from the describing MAP to the name inside it, so both forms of
    // column share the STRING test below.
    const YLValue* name = qdb_varnodb_map_entry(column, "name");
    column = name != nullptr ? name : qdb_varnodb_map_entry(column, "column");
  }
  if (column != nullptr && column->kind == YL_VALUE_STRING) {
    copy_name(yl_value_string_data(column), yl_value_string_length(column), buffer);
    return;
  }
  // Covers a missing column list, an element without a usable name and a name of another kind;
  // index 0 gives "column1".
  std::snprintf(buffer, QDB_VARNODB_COLUMN_NAME_SIZE, "column%zu", index + 1);
}

}  // extern "C"
