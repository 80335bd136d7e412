/* The value families of this build, in the engines' order. */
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

// ---- The list -------------------------------------------------------------------------------------

const YLValueFamily* const kFamilies[] = {
    &qarvi_sync_value_family,  &qarvi_regex_value_family,        &qarvi_database_value_family,
    &qarvi_graph_value_family, &qarvi_image_value_family,        &qarvi_websocket_value_family,
    &qarvi_task_value_family,  &qarvi_form_control_value_family,
};

// What Graph controls of form-control MAPs hand their members and methods to.
constexpr QarviGraphServices kGraphServices{qarvi_graph_value_is, qarvi_graph_get_member, qarvi_graph_invoke,
                                            qarvi_graph_error_init, qarvi_graph_error_free};

// Registers in array order, because that order is the one in which receivers are later tested. A
// failure aborts the process instead of returning false: this runs before main, where no caller
// could handle it, so the function returns nothing but true.
bool register_families() {
  for (const YLValueFamily* family : kFamilies) {
    if (!yl_value_family_register(family)) {
      std::fprintf(stderr, "fatal: the %s value family could not be registered\n", family->name);
      std::abort();
    }
  }
  // The table has static storage, so the pointer handed over stays valid for the life of the
  // process.
  qarvi_form_control_graph_services_install(&kGraphServices);
  return true;
}

}  // namespace

// The call makes this a dynamic initialiser, which is what runs the registration. C linkage keeps
// the symbol name unmangled, matching the linker option.
extern "C" const bool qarvi_value_families_registered = register_families();
