// The built-in catalog: one constant row per built-in routine, in id order.
#include "runtime/builtin_catalog.h"

#include "runtime/platform.h"

namespace {

constexpr size_t kTableRows = 0
#define YL_BUILTIN_CORE(...) +1
#define YL_BUILTIN_GROUP(...) +1
#include "runtime/builtin_table.def"
#undef YL_BUILTIN_GROUP
#undef YL_BUILTIN_CORE
    ;
static_assert(kTableRows == YL_BUILTIN_DEFINITION_COUNT, "the built-in table holds every catalog row");

}  // namespace

extern "C" const YLBuiltinDefinition yl_builtin_definitions[YL_BUILTIN_DEFINITION_COUNT] = {
#define UNBOUNDED YL_BUILTIN_UNBOUNDED_ARGUMENTS
#define YL_BUILTIN_CORE(NAME, name, min, max, result) {#NAME, min, max, YL_TYPE_##result},
#define YL_BUILTIN_GROUP(NAME, min, max, result, group) {#NAME, min, max, YL_TYPE_##result},
#include "runtime/builtin_table.def"
#undef YL_BUILTIN_GROUP
#undef YL_BUILTIN_CORE
#undef UNBOUNDED
};

extern "C" const size_t yl_builtin_definition_count = YL_BUILTIN_DEFINITION_COUNT;

extern "C" uint32_t yl_builtin_id_for_name(const char* name) {
  if (name == nullptr) return 0;
  for (uint32_t index = 0; index < YL_BUILTIN_DEFINITION_COUNT; ++index) {
    if (yl_ascii_iequal(yl_builtin_definitions[index].name, name)) return index + 1;
  }
  return 0;
}

extern "C" const YLBuiltinDefinition* yl_builtin_definition_for_id(uint32_t id) {
  if (id == 0 || id > YL_BUILTIN_DEFINITION_COUNT) return nullptr;
  return &yl_builtin_definitions[id - 1];
}

extern "C" bool yl_builtin_allows_callable_shadowing(const char* name) {
  if (name == nullptr) return false;
  for (uint32_t id = YL_BUILTIN_FIRST_SHADOWABLE_ID; id <= YL_BUILTIN_DEFINITION_COUNT; ++id) {
    if (yl_ascii_iequal(yl_builtin_definitions[id - 1].name, name)) return true;
  }
  return false;
}
