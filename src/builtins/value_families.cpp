/* The value families of this build, in the engines' order, and the placeholder of the one not built. */
#include "builtins/value_families.h"

#include <cstdio>
#include <cstdlib>

#include "builtins/core/form_controls.h"
#include "builtins/library/regex.h"
#include "gui/graph_value.h"
#include "gui/image_value.h"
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

constexpr Unbuilt kWebSocket{"WEBSOCKET",
                             {"QWS5010", "WebSocket member access failed"},
                             {"QWS5010", "WebSocket method invocation failed"}};

constexpr const char* kWebSocketTypes[] = {"qarvi.websocket.client", nullptr};

constexpr YLValueFamily kWebSocketFamily = placeholder<kWebSocket>(kWebSocketTypes);

// ---- The list -------------------------------------------------------------------------------------

const YLValueFamily* const kFamilies[] = {
    &qarvi_sync_value_family,  &qarvi_regex_value_family,        &qarvi_database_value_family,
    &qarvi_graph_value_family, &qarvi_image_value_family,        &kWebSocketFamily,
    &qarvi_task_value_family,  &qarvi_form_control_value_family,
};

// What Graph controls of form-control MAPs hand their members and methods to.
constexpr QarviGraphServices kGraphServices{qarvi_graph_value_is, qarvi_graph_get_member, qarvi_graph_invoke,
                                            qarvi_graph_error_init, qarvi_graph_error_free};

bool register_families() {
  for (const YLValueFamily* family : kFamilies) {
    if (!yl_value_family_register(family)) {
      std::fprintf(stderr, "fatal: the %s value family could not be registered\n", family->name);
      std::abort();
    }
  }
  qarvi_form_control_graph_services_install(&kGraphServices);
  return true;
}

}  // namespace

extern "C" const bool qarvi_value_families_registered = register_families();
