/* The textual IR listing: the IR section of a bytecode disassembly and the driver's IR listing.
 *
 * The printer only reads the module (which stays the caller's) and writes to the caller's stream; it
 * prints whatever the records hold without checking them, so unverified IR prints too. */
#ifndef QARVI_PROGRAM_IR_PRINT_H
#define QARVI_PROGRAM_IR_PRINT_H

#include <stdio.h>

#include "program/ir.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Writes the listing of `module` to `stream` (standard output when NULL); a NULL module prints
 * "<null-ir-module>\n" alone. Write errors are not reported. */
void yl_ir_print(const YLIrModule* module, FILE* stream);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
