/* The value families of this build, registered in the order in which every engine tests a receiver:
 * MUTEX, ATOMICINTEGER and CHANNEL values, REGEX values (method calls only), DATABASE, GRAPH, IMAGE and
 * WEBSOCKET values, TASK values, then form-control MAPs (an OBJECT is answered by its class).
 *
 * The list registers itself before `main` (a static initialiser of this file). A static library drops an
 * object file that nothing references, initialiser and all, so every program linked with the library is
 * linked with `--require-defined=qarvi_value_families_registered` (the `qarvi` target's link options):
 * the linker then takes this file, or fails, and no family can go missing unnoticed. */
#ifndef QARVI_BUILTINS_VALUE_FAMILIES_H
#define QARVI_BUILTINS_VALUE_FAMILIES_H

#include <stdbool.h>

#include "runtime/value_families.h"

#ifdef __cplusplus
extern "C" {
#endif

/* True once the list is registered (a failed registration ends the process with a "fatal: " line). */
extern const bool qarvi_value_families_registered;

/* The families of folders above the built-in layer, each defined in its own folder. */
extern const YLValueFamily qarvi_database_value_family;  /* database/database_value.cpp */
extern const YLValueFamily qarvi_websocket_value_family; /* net/websocket_value.cpp */

#ifdef __cplusplus
}
#endif

#endif
