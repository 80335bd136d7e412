/* The textual disassembly of a bytecode module: a header comment block (versions, identity, sizes,
 * flags), the import and export tables, then the IR listing.
 *
 * Only reads the module (borrowed) and writes to the caller's stream. */
#ifndef QARVI_PROGRAM_BYTECODE_DISASM_H
#define QARVI_PROGRAM_BYTECODE_DISASM_H

#include <stdio.h>

#include "program/bytecode.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Writes the disassembly of `module` to `stream` (standard output when NULL); a NULL module or one
 * without IR prints "<invalid Qarvi bytecode module>" alone. Write errors are not reported. */
void yl_bytecode_disassemble(const YLBytecodeModule* module, FILE* stream);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
