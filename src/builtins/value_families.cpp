/* The value families of this build, in the engines' order, and the placeholders of those not built. */
#include "builtins/value_families.h"

#include <cstdio>
#include <cstdlib>

#include "builtins/core/form_controls.h"
#include "builtins/library/regex.h"
#include "runtime/value_families.h"
#include "vm/task_calls.h"

namespace {

// ---- Families not built into this program ---------------------------------------------------------

/* What a placeholder says: the family's word in messages and its defaults. */
struct Unbuilt {
  const char* word;
  YLValueFamilyDefaults member_failure;
  YLValueFamilyDefaults method_failure;
};

void say_unbuilt(const Unbuilt& family, const YLValueFamilyDefaults& failure, const char* name,
                 YLValueFamilyError* error) {
  yl_value_family_error_set(error, failure.code,
                            "%s: '%s' cannot be served, the %s value family is not available in this engine "
                            "build",
                            failure.message, name, family.word);
}

template <const Unbuilt& family>
uint32_t unbuilt_member(const YLValue*, const char* name, YLValue*, YLValueFamilyError* error) {
  say_unbuilt(family, family.member_failure, name, error);
  return YL_VALUE_FAMILY_FAILED;
}

template <const Unbuilt& family>
uint32_t unbuilt_method(YLExecutionContext*, const YLValue*, const char* name, const YLValue*, size_t,
                        YLValue*, YLValueFamilyError* error) {
  say_unbuilt(family, family.method_failure, name, error);
  return YL_VALUE_FAMILY_FAILED;
}

template <const Unbuilt& family>
constexpr YLValueFamily placeholder(const char* const* type_names) {
  return YLValueFamily{family.word,
                       YL_VALUE_FAMILY_NATIVE_RESOURCES,
                       type_names,
                       nullptr,
                       unbuilt_member<family>,
                       unbuilt_method<family>,
                       family.member_failure,
                       family.method_failure,
                       nullptr};
}

constexpr Unbuilt kGraph{
    "GRAPH", {"QGR5006", "graph member access failed"}, {"QGR5006", "graph method invocation failed"}};
constexpr Unbuilt kImage{
    "IMAGE", {"QIM6106", "image member access failed"}, {"QIM6106", "image method invocation failed"}};

constexpr const char* kGraphTypes[] = {"qarvi.graph", nullptr};
constexpr const char* kImageTypes[] = {"QARVI.IMAGE", nullptr};

constexpr YLValueFamily kGraphFamily = placeholder<kGraph>(kGraphTypes);
constexpr YLValueFamily kImageFamily = placeholder<kImage>(kImageTypes);

// ---- The list -------------------------------------------------------------------------------------

const YLValueFamily* const kFamilies[] = {
    &qarvi_sync_value_family,
    &qarvi_regex_value_family,
    &qarvi_database_value_family,
    &kGraphFamily,
    &kImageFamily,
    &qarvi_websocket_value_family,
    &qarvi_task_value_family,
    &qarvi_form_control_value_family,
};

bool register_families() {
  for (const YLValueFamily* family : kFamilies) {
    if (!yl_value_family_register(family)) {
      std::fprintf(stderr, "fatal: the %s value family could not be registered\n", family->name);
      std::abort();
    }
  }
  return true;
}

}  // namespace

extern "C" const bool qarvi_value_families_registered = register_families();
