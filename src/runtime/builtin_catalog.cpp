// The built-in catalog: one constant row per built-in routine, in id order.
#include "runtime/builtin_catalog.h"

#include "runtime/platform.h"

namespace {

// Builds the built-in catalog by including one row table several times, each time with other macro
// definitions: here to count rows, then to fill the internal rows and the public definitions. Both
// arrays therefore share one order, and an id minus 1 is the index into either. Lookups by name
// yield an id, and the group lookup follows that id to its row.
constexpr size_t kTableRows = 0
#define YL_BUILTIN_CORE(...) +1
#define YL_BUILTIN_GROUP(...) +1
#include "runtime/builtin_table.def"
#undef YL_BUILTIN_GROUP
#undef YL_BUILTIN_CORE
    ;
static_assert(kTableRows == YL_BUILTIN_DEFINITION_COUNT, "the built-in table holds every catalog row");

// The words of the table's traits and needs columns.
namespace traits {
// The names must match the words in the table's columns, because kRows puts the namespace in front
// of each word.
constexpr uint8_t NONE = 0;
constexpr uint8_t REPEATABLE = YL_BUILTIN_REPEATABLE;
constexpr uint8_t REPEATABLE_EXPANDS = YL_BUILTIN_REPEATABLE | YL_BUILTIN_EXPANDS;
}  // namespace traits

namespace needs {
constexpr uint64_t NONE = 0;
constexpr uint64_t READ = YL_BUILTIN_NEEDS_FILE_READ;
constexpr uint64_t WRITE = YL_BUILTIN_NEEDS_FILE_WRITE;
constexpr uint64_t READ_WRITE = READ | WRITE;
// Composite words include the bits they build on, so a row needs to name only one of them.
constexpr uint64_t APP_DATA = READ_WRITE | YL_BUILTIN_NEEDS_APP_DATA_ACCESS;
constexpr uint64_t NETWORK = YL_BUILTIN_NEEDS_NETWORK_ACCESS;
constexpr uint64_t POSTGRESQL = NETWORK | YL_BUILTIN_NEEDS_POSTGRESQL_ACCESS;
constexpr uint64_t TOTP = YL_BUILTIN_NEEDS_TOTP_CODES;
}  // namespace needs

// Keeps only the columns that the public definitions drop.
constexpr YLBuiltinRow kRows[YL_BUILTIN_DEFINITION_COUNT] = {
#define YL_BUILTIN_CORE(NAME, routine, min, max, result, traits_word, needs_word, floor) \
  {YL_BUILTIN_CORE_ROUTINES, floor, traits::traits_word, needs::needs_word},
#define YL_BUILTIN_GROUP(NAME, group, min, max, result, traits_word, needs_word, floor) \
  {YL_BUILTIN_GROUP_##group, floor, traits::traits_word, needs::needs_word},
#include "runtime/builtin_table.def"
#undef YL_BUILTIN_GROUP
#undef YL_BUILTIN_CORE
};

}  // namespace

extern "C" const YLBuiltinDefinition yl_builtin_definitions[YL_BUILTIN_DEFINITION_COUNT] = {
#define UNBOUNDED YL_BUILTIN_UNBOUNDED_ARGUMENTS
#define YL_BUILTIN_CORE(NAME, routine, min, max, result, ...) {#NAME, min, max, YL_TYPE_##result},
#define YL_BUILTIN_GROUP(NAME, group, min, max, result, ...) {#NAME, min, max, YL_TYPE_##result},
#include "runtime/builtin_table.def"
#undef YL_BUILTIN_GROUP
#undef YL_BUILTIN_CORE
#undef UNBOUNDED
};

extern "C" const size_t yl_builtin_definition_count = YL_BUILTIN_DEFINITION_COUNT;

// A linear scan in id order; 0 is free to mean "not found" because ids start at 1.
extern "C" uint32_t yl_builtin_id_for_name(const char* name) {
  if (name == nullptr) return 0;
  for (uint32_t index = 0; index < YL_BUILTIN_DEFINITION_COUNT; ++index) {
    if (yl_ascii_iequal(yl_builtin_definitions[index].name, name)) return index + 1;
  }
  return 0;
}

extern "C" const YLBuiltinDefinition* yl_builtin_definition_for_id(uint32_t id) {
  // Without the test for 0, id - 1 would wrap to a huge index.
  if (id == 0 || id > YL_BUILTIN_DEFINITION_COUNT) return nullptr;
  return &yl_builtin_definitions[id - 1];
}

extern "C" const YLBuiltinRow* yl_builtin_row_for_id(uint32_t id) {
  if (id == 0 || id > YL_BUILTIN_DEFINITION_COUNT) return nullptr;
  return &kRows[id - 1];
}

extern "C" int yl_builtin_group_for_name(const char* name) {
  const YLBuiltinRow* row = yl_builtin_row_for_id(yl_builtin_id_for_name(name));
  // An unknown name travels as id 0 and a null row to -1, which keeps it apart from group 0, the
  // core routines.
  return row != nullptr ? row->group : -1;
}

extern "C" bool yl_builtin_allows_callable_shadowing(const char* name) {
  if (name == nullptr) return false;
  // Starts at the first shadowable id, so a reserved name runs through the loop unmatched and
  // gives false.
  for (uint32_t id = YL_BUILTIN_FIRST_SHADOWABLE_ID; id <= YL_BUILTIN_DEFINITION_COUNT; ++id) {
    if (yl_ascii_iequal(yl_builtin_definitions[id - 1].name, name)) return true;
  }
  return false;
}
