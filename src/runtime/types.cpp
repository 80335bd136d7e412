// Declared types: names, the alias table and the static assignability rule.
#include "runtime/types.h"

#include <array>
#include <string_view>

#include "runtime/platform.h"

namespace {

// Maps type kinds to names, maps declared spellings back to kinds, and decides which static type
// may be stored in which. A kind is the index into this table, so the names must stay in the order
// of the enum values, with YL_TYPE_KIND_COUNT as the bound. Lookup by name goes through the
// separate alias table, where several spellings lead to one kind. The assignability rule works on
// kinds alone, trying its general cases before the JSON and NULL ones.
constexpr std::array<const char*, YL_TYPE_KIND_COUNT> kTypeNames = {
    "<error>", "UNKNOWN",   "ANY",      "VOID",  "NULL",  "LOGICAL", "INTEGER",       "NUMBER",    "DECIMAL",
    "STRING",  "DATE",      "DATETIME", "ARRAY", "MAP",   "JSON",    "OBJECT",        "CODEBLOCK", "DATABASE",
    "GRAPH",   "WEBSOCKET", "TASK",     "FILE",  "IMAGE", "MUTEX",   "ATOMICINTEGER", "CHANNEL",   "REGEX"};

struct TypeAlias {
  const char* name;
  YLTypeKind kind;
};

// Every accepted spelling. "<error>" and "UNKNOWN" are deliberately absent: no declaration names them.
constexpr TypeAlias kAliases[] = {
    {"ANY", YL_TYPE_ANY},
    {"DYNAMIC", YL_TYPE_ANY},
    {"VOID", YL_TYPE_VOID},
    {"NULL", YL_TYPE_NULL},
    {"NIL", YL_TYPE_NULL},
    {"LOGICAL", YL_TYPE_LOGICAL},
    {"BOOL", YL_TYPE_LOGICAL},
    {"BOOLEAN", YL_TYPE_LOGICAL},
    {"INTEGER", YL_TYPE_INTEGER},
    {"INT", YL_TYPE_INTEGER},
    {"NUMBER", YL_TYPE_NUMBER},
    {"NUMERIC", YL_TYPE_NUMBER},
    {"FLOAT", YL_TYPE_NUMBER},
    {"DOUBLE", YL_TYPE_NUMBER},
    {"DECIMAL", YL_TYPE_DECIMAL},
    {"MONEY", YL_TYPE_DECIMAL},
    {"STRING", YL_TYPE_STRING},
    {"CHAR", YL_TYPE_STRING},
    {"CHARACTER", YL_TYPE_STRING},
    {"TEXT", YL_TYPE_STRING},
    {"DATE", YL_TYPE_DATE},
    {"DATETIME", YL_TYPE_DATETIME},
    {"TIMESTAMP", YL_TYPE_DATETIME},
    {"ARRAY", YL_TYPE_ARRAY},
    {"MAP", YL_TYPE_MAP},
    {"DICTIONARY", YL_TYPE_MAP},
    {"JSON", YL_TYPE_JSON},
    {"OBJECT", YL_TYPE_OBJECT},
    {"CODEBLOCK", YL_TYPE_CODEBLOCK},
    {"BLOCK", YL_TYPE_CODEBLOCK},
    {"DATABASE", YL_TYPE_DATABASE},
    {"DB", YL_TYPE_DATABASE},
    {"GRAPH", YL_TYPE_GRAPH},
    {"CHART", YL_TYPE_GRAPH},
    {"WEBSOCKET", YL_TYPE_WEBSOCKET},
    {"WSCLIENT", YL_TYPE_WEBSOCKET},
    {"TASK", YL_TYPE_TASK},
    {"FUTURE", YL_TYPE_TASK},
    {"FILE", YL_TYPE_FILE},
    {"FILEHANDLE", YL_TYPE_FILE},
    {"IMAGE", YL_TYPE_IMAGE},
    {"PICTURE", YL_TYPE_IMAGE},
    {"MUTEX", YL_TYPE_MUTEX},
    {"ATOMICINTEGER", YL_TYPE_ATOMICINTEGER},
    {"ATOMIC", YL_TYPE_ATOMICINTEGER},
    {"CHANNEL", YL_TYPE_CHANNEL},
    {"REGEX", YL_TYPE_REGEX},
    {"PATTERN", YL_TYPE_REGEX},
};

// An open kind matches in either direction, so a type left undetermined by an earlier error does
// not cause further mismatches.
bool is_open_kind(YLTypeKind kind) {
  return kind == YL_TYPE_ERROR || kind == YL_TYPE_UNKNOWN || kind == YL_TYPE_ANY;
}

// JSON itself is not listed because equal kinds are accepted before this is asked. DATE, DATETIME
// and OBJECT fall to the default and are refused.
bool json_can_carry(YLTypeKind kind) {
  switch (kind) {
    case YL_TYPE_NULL:
    case YL_TYPE_LOGICAL:
    case YL_TYPE_INTEGER:
    case YL_TYPE_NUMBER:
    case YL_TYPE_DECIMAL:
    case YL_TYPE_STRING:
    case YL_TYPE_ARRAY:
    case YL_TYPE_MAP:
      return true;
    default:
      return false;
  }
}

// Reference-like types: a variable of one of these may hold NULL (no object, no resource yet).
bool accepts_null(YLTypeKind kind) {
  // Relies on enum order: DATABASE (17) to REGEX (26) must stay contiguous, and a kind added
  // between them accepts NULL too. CODEBLOCK (16), ARRAY and MAP lie outside.
  return kind == YL_TYPE_OBJECT || (kind >= YL_TYPE_DATABASE && kind <= YL_TYPE_REGEX);
}

}  // namespace

extern "C" const char* yl_type_name(YLTypeKind kind) {
  // The kind is unsigned, so this one comparison covers every bad index.
  return kind < YL_TYPE_KIND_COUNT ? kTypeNames[kind] : "<invalid-type>";
}

extern "C" YLTypeKind yl_type_from_name(const char* name) {
  if (name == nullptr || name[0] == '\0') return YL_TYPE_UNKNOWN;
  for (const TypeAlias& alias : kAliases) {
    // The whole text must match: "int" finds INTEGER, while " int" with a leading space gives
    // UNKNOWN.
    if (yl_ascii_iequal(alias.name, name)) return alias.kind;
  }
  return YL_TYPE_UNKNOWN;
}

extern "C" bool yl_type_is_assignable(YLTypeKind target, YLTypeKind source) {
  if (is_open_kind(target) || is_open_kind(source)) return true;
  if (target == source) return true;
  // Widening goes one way and only from INTEGER: NUMBER into INTEGER is refused, and so are NUMBER
  // and DECIMAL into each other.
  if ((target == YL_TYPE_NUMBER || target == YL_TYPE_DECIMAL) && source == YL_TYPE_INTEGER) return true;
  // Has to precede the NULL test: NULL into JSON is true here, but accepts_null(JSON) would refuse
  // it.
  if (target == YL_TYPE_JSON) return json_can_carry(source);
  if (source == YL_TYPE_NULL) return accepts_null(target);
  return false;
}
