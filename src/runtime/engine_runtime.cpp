/* What every execution engine calls below itself: run-time errors with call stacks, persistent cells,
 * typed stores and ordering. */
#include "runtime/engine_runtime.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/decimal.h"
#include "runtime/native_resource.h"
#include "runtime/platform.h"

namespace {

// Builds ERROR values, looks up and creates persistent cells, guards stores into typed cells and
// orders pairs of values. Errors flow from make_runtime_error to make_runtime_errorv, which
// formats the text with format_message and then walks the caller links to add frames. A store goes
// through cell_assign, then runtime_type_assignable and, for types without a rule of their own,
// runtime_static_type, which maps the value's kind to a type and looks native resources up in a
// family table. compare_values chooses one comparison from the two kinds. Nothing is kept between
// calls; the caller holds the cell table and passes it in.
constexpr size_t kMessageBufferSize = 512;
constexpr uint64_t kFirstTableCapacity = 8;
// 2^63 is the first double above the INTEGER range. The largest INTEGER, 2^63 - 1, has no double
// of its own, so range checks use this bound with >= instead.
constexpr double kTwoPow63 = 9223372036854775808.0;

bool is_text_kind(YLValueKind kind) {
  return kind == YL_VALUE_STRING || kind == YL_VALUE_DATE || kind == YL_VALUE_DATETIME;
}

/* Native-resource families by type name. The families that hand their payload only to the runtime and
 * thread that may use it claim a resource only while it is open and reachable from here; FILE and
 * REGEX values are claimed by type name alone, closed or not. */
struct NativeFamily {
  const char* type_name;
  YLTypeKind type;
  bool needs_reachable_payload;
};

constexpr NativeFamily kNativeFamilies[] = {
    {"qarvi.database.connection", YL_TYPE_DATABASE, true},
    {"qarvi.database.sqlite", YL_TYPE_DATABASE, true},
    {"qarvi.graph", YL_TYPE_GRAPH, true},
    {"QARVI.IMAGE", YL_TYPE_IMAGE, true},
    {"qarvi.websocket.client", YL_TYPE_WEBSOCKET, true},
    {"qarvi.mutex", YL_TYPE_MUTEX, true},
    {"qarvi.atomic_integer", YL_TYPE_ATOMICINTEGER, true},
    {"qarvi.channel", YL_TYPE_CHANNEL, true},
    {"qarvi.task", YL_TYPE_TASK, true},
    {"QARVI.FILE", YL_TYPE_FILE, false},
    {"QARVI.REGEX", YL_TYPE_REGEX, false},
};

// The first row whose name matches exactly, case included, decides. A matching row that needs its
// payload but cannot get it answers ANY at once, so such a resource fits no specific native type.
YLTypeKind native_resource_static_type(const YLValue* value) {
  const YLNativeResource* resource = yl_value_as_native_resource(value);
  if (resource == nullptr || resource->type_name == nullptr) return YL_TYPE_ANY;
  for (const NativeFamily& family : kNativeFamilies) {
    if (std::strcmp(resource->type_name, family.type_name) != 0) continue;
    if (family.needs_reachable_payload && yl_native_resource_payload(value) == nullptr) return YL_TYPE_ANY;
    return family.type;
  }
  return YL_TYPE_ANY;
}

/* Orders a NUMBER x against an INTEGER n exactly, also for INTEGERs no double holds. */
int compare_number_with_integer(double x, int64_t n) {
  // NaN must leave before the cast below, because converting it to int64_t is undefined; the two
  // range checks after it serve the same purpose. -2^63 itself fits, hence the strict < there.
  if (std::isnan(x)) return 0;
  if (x >= kTwoPow63) return 1;
  if (x < -kTwoPow63) return -1;
  const auto truncated = static_cast<int64_t>(x);
  // Comparing as integers keeps the low bits: for x = 9007199254740992.0 and n = 9007199254740993
  // the answer is -1, while n converted to double would round to x and look equal.
  if (truncated != n) return truncated > n ? 1 : -1;
  // Only the fraction can still differ. The conversion back is exact because truncated came from a
  // double: 2.5 against 2 gives 1, and -2.5 against -2 gives -1.
  const auto whole = static_cast<double>(truncated);
  if (x > whole) return 1;
  if (x < whole) return -1;
  return 0;
}

int sign_of(int value) {
  return (value > 0) - (value < 0);
}

}  // namespace

extern "C" {

char* format_message(const char* format, va_list arguments) {
  char buffer[kMessageBufferSize];
  va_list again;
  // The first vsnprintf uses up `arguments`, so the copy for a second pass has to be taken before
  // it.
  va_copy(again, arguments);
  const int length = std::vsnprintf(buffer, sizeof buffer, format != nullptr ? format : "", arguments);
  char* text = nullptr;
  if (length < 0) {
    text = yl_xstrdup(YL_RUNTIME_ERROR_DEFAULT_MESSAGE);
  } else if (static_cast<size_t>(length) < kMessageBufferSize) {
    text = yl_xstrdup(buffer);
  } else {
    // The buffer holds 511 characters and the NUL. A text of 512 characters gets 513 bytes and is
    // formatted again from the copy; a NULL format cannot reach this point, since it formats as an
    // empty text.
    const size_t size = static_cast<size_t>(length) + 1;
    text = static_cast<char*>(yl_xmalloc(size));
    std::vsnprintf(text, size, format, again);
  }
  va_end(again);
  return text;
}

YLValue make_runtime_error(const YLCallStackLink* stack, const char* code, YLSourceLocation location,
                           const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  YLValue error = qarvi::runtime::make_runtime_errorv(stack, code, location, format, arguments);
  va_end(arguments);
  return error;
}

YLPersistentCell* persistent_get_or_add(YLPersistentCellTable* table, const char* owner, const char* name,
                                        YLTypeKind declared_type) {
  if (table == nullptr) return nullptr;
  const char* wanted = name != nullptr ? name : "";
  // A linear search, so the cost of a lookup grows with the table. A NULL owner matches only
  // entries without an owner, which keeps a PUBLIC name apart from a STATIC of the same name.
  for (uint64_t i = 0; i < table->count; ++i) {
    YLPersistentCell* entry = &table->entries[i];
    const bool owner_matches = owner == nullptr
                                   ? entry->owner == nullptr
                                   : entry->owner != nullptr && yl_ascii_iequal(entry->owner, owner);
    if (owner_matches && yl_ascii_iequal(entry->name, wanted)) return entry;
  }
  if (table->count == table->capacity) {
    const uint64_t capacity = table->capacity == 0 ? kFirstTableCapacity : table->capacity * 2;
    // Growing may move the array, so entry pointers handed out earlier must not be kept across a
    // call that can add an entry. The cells are separate objects and stay where they are.
    auto* grown =
        static_cast<YLPersistentCell*>(yl_xrealloc(table->entries, capacity * sizeof(YLPersistentCell)));
    std::memset(grown + table->capacity, 0, (capacity - table->capacity) * sizeof(YLPersistentCell));
    table->entries = grown;
    table->capacity = capacity;
  }
  YLPersistentCell* entry = &table->entries[table->count++];
  entry->owner = owner != nullptr ? yl_xstrdup(owner) : nullptr;
  entry->name = yl_xstrdup(wanted);
  entry->cell = yl_runtime_cell_new(declared_type, yl_value_null());
  return entry;
}

// The result is never ERROR or UNKNOWN: both are replaced here, by ANY and OBJECT.
YLTypeKind normalized_declared_type(const char* type_name) {
  if (type_name == nullptr || type_name[0] == '\0' || std::strcmp(type_name, "<error>") == 0)
    return YL_TYPE_ANY;
  const YLTypeKind type = yl_type_from_name(type_name);
  if (type == YL_TYPE_ERROR) return YL_TYPE_ANY;
  if (type == YL_TYPE_UNKNOWN) return YL_TYPE_OBJECT;
  return type;
}

// DECIMAL and JSON have rules by value kind, which a single static type could not express; for
// instance, a DECIMAL variable refuses a NUMBER but takes an INTEGER. A NULL pointer counts as a
// NULL value.
bool runtime_type_assignable(YLTypeKind declared_type, const YLValue* value) {
  const YLValueKind kind = value != nullptr ? value->kind : YLValueKind{YL_VALUE_NULL};
  switch (declared_type) {
    case YL_TYPE_DECIMAL:
      return kind == YL_VALUE_INTEGER || kind == YL_VALUE_DECIMAL;
    case YL_TYPE_JSON:
      return kind <= YL_VALUE_STRING || kind == YL_VALUE_ARRAY || kind == YL_VALUE_MAP;
    default:
      return yl_type_is_assignable(declared_type, qarvi::runtime::runtime_static_type(value));
  }
}

bool cell_assign(const YLCallStackLink* stack, YLRuntimeCell* cell, YLValue value, const char* variable_name,
                 YLValue* error_out, YLSourceLocation location) {
  const char* name = variable_name != nullptr ? variable_name : "<variable>";
  if (cell == nullptr) {
    yl_value_release(&value);
    if (error_out != nullptr)
      *error_out = make_runtime_error(stack, "YLR3003", location, "variable '%s' has no runtime cell", name);
    return false;
  }
  const YLTypeKind declared = cell->declared_type;
  const bool accepts_all =
      declared == YL_TYPE_ERROR || declared == YL_TYPE_UNKNOWN || declared == YL_TYPE_ANY;
  if (!accepts_all && !runtime_type_assignable(declared, &value)) {
    if (error_out != nullptr)
      *error_out = make_runtime_error(stack, "YLR3004", location, "cannot assign %s to %s variable '%s'",
                                      yl_value_kind_name(value.kind), yl_type_name(declared), name);
    yl_value_release(&value);
    return false;
  }
  // The new value is in place before the old one is released, so the cell never holds a released
  // value while the release runs.
  YLValue old = cell->value;
  cell->value = value;
  yl_value_release(&old);
  return true;
}

bool compare_values(const YLValue* left, const YLValue* right, int* order) {
  if (left == nullptr || right == nullptr || order == nullptr) return false;
  const YLValueKind lk = left->kind;
  const YLValueKind rk = right->kind;
  // This pair must be refused before the DECIMAL branch below, which would otherwise pass it to
  // yl_decimal_compare.
  if ((lk == YL_VALUE_DECIMAL && rk == YL_VALUE_NUMBER) || (lk == YL_VALUE_NUMBER && rk == YL_VALUE_DECIMAL))
    return false;
  if (lk == YL_VALUE_DECIMAL || rk == YL_VALUE_DECIMAL) {
    bool ok = false;
    const int result = yl_decimal_compare(left, right, &ok);
    if (!ok) return false;
    *order = sign_of(result);
    return true;
  }
  if (lk == YL_VALUE_INTEGER && rk == YL_VALUE_INTEGER) {
    *order = (left->as.integer > right->as.integer) - (left->as.integer < right->as.integer);
    return true;
  }
  if (lk == YL_VALUE_NUMBER && rk == YL_VALUE_NUMBER) {
    const double a = left->as.number;
    const double b = right->as.number;
    *order = a < b ? -1 : (a > b ? 1 : 0);
    return true;
  }
  if (lk == YL_VALUE_NUMBER && rk == YL_VALUE_INTEGER) {
    *order = compare_number_with_integer(left->as.number, right->as.integer);
    return true;
  }
  if (lk == YL_VALUE_INTEGER && rk == YL_VALUE_NUMBER) {
    *order = -compare_number_with_integer(right->as.number, left->as.integer);
    return true;
  }
  // Different text kinds compare with each other by their bytes, as strcmp sees them; only the
  // sign of its result is defined, so it is reduced to -1, 0 or 1.
  if (is_text_kind(lk) && is_text_kind(rk)) {
    *order = sign_of(std::strcmp(yl_value_string_data(left), yl_value_string_data(right)));
    return true;
  }
  return false;
}

}  // extern "C"

namespace qarvi::runtime {

YLValue make_runtime_errorv(const YLCallStackLink* stack, const char* code, YLSourceLocation location,
                            const char* format, va_list arguments) {
  char* message = format_message(format, arguments);
  YLValue error = yl_value_error(code, message, location);
  std::free(message);
  YLRuntimeError* body = yl_value_as_error(&error);
  YLSourceLocation current = location;
  for (const YLCallStackLink* link = stack; link != nullptr && body != nullptr; link = link->parent) {
    const char* routine = link->routine_name;
    yl_runtime_error_add_frame(body, routine != nullptr && routine[0] != '\0' ? routine : "<routine>",
                               current);
    current = link->call_site;
  }
  return error;
}

// Zeroing at the end leaves a table that can be filled again, starting from the first capacity. A
// PUBLIC entry's NULL owner needs no test, as free ignores NULL.
void persistent_table_free(YLPersistentCellTable* table) {
  if (table == nullptr) return;
  for (uint64_t i = 0; i < table->count; ++i) {
    std::free(table->entries[i].owner);
    std::free(table->entries[i].name);
    yl_runtime_cell_release(table->entries[i].cell);
  }
  std::free(table->entries);
  *table = YLPersistentCellTable{};
}

YLTypeKind runtime_static_type(const YLValue* value) {
  if (value == nullptr) return YL_TYPE_NULL;
  switch (value->kind) {
    case YL_VALUE_NULL:
      return YL_TYPE_NULL;
    case YL_VALUE_LOGICAL:
      return YL_TYPE_LOGICAL;
    case YL_VALUE_INTEGER:
      return YL_TYPE_INTEGER;
    case YL_VALUE_NUMBER:
      return YL_TYPE_NUMBER;
    case YL_VALUE_DECIMAL:
      return YL_TYPE_DECIMAL;
    case YL_VALUE_STRING:
      return YL_TYPE_STRING;
    case YL_VALUE_DATE:
      return YL_TYPE_DATE;
    case YL_VALUE_DATETIME:
      return YL_TYPE_DATETIME;
    case YL_VALUE_ARRAY:
      return YL_TYPE_ARRAY;
    case YL_VALUE_MAP:
      return YL_TYPE_MAP;
    case YL_VALUE_CODEBLOCK:
      return YL_TYPE_CODEBLOCK;
    case YL_VALUE_OBJECT:
      return YL_TYPE_OBJECT;
    case YL_VALUE_ERROR:
      return YL_TYPE_OBJECT;
    case YL_VALUE_NATIVE_RESOURCE:
      return native_resource_static_type(value);
    default:
      return YL_TYPE_ANY;
  }
}

}  // namespace qarvi::runtime
