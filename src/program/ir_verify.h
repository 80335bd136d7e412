/* The IR verifier: decides whether an IR module is well formed enough to be encoded, prepared and
 * executed (canonical tables, complete metadata, valid references, one terminator per block, values
 * defined before every read on every path).
 *
 * The verifier only reads the module; it appends one error diagnostic per finding to the caller's list
 * (whose locations borrow the module's span file names, so keep the module alive while the list is
 * used) and keeps going, so one run reports every finding it can see. */
#ifndef QARVI_PROGRAM_IR_VERIFY_H
#define QARVI_PROGRAM_IR_VERIFY_H

#include <stdbool.h>

#include "program/ir.h"
#include "runtime/diagnostics.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Verifies `module`, adding its findings (codes "YLI4100" to "YLI4126") to `diagnostics`. Returns true
 * when the run added no diagnostic. A NULL list returns false without looking at the module; a NULL
 * module adds "cannot verify a null IR module" and returns false. Allocation failure ends the process
 * (status 2). */
bool yl_ir_verify(const YLIrModule* module, YLDiag* diagnostics);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
