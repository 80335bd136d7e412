/* Console output of the VM: PRINT lines and call-trace lines, each written and flushed whole under the
 * process-wide output guard, so lines of different VMs and task workers never interleave.
 *
 * Ownership: streams and values are borrowed; nothing is kept. Any thread may write. */
#ifndef QARVI_VM_CONSOLE_OUTPUT_H
#define QARVI_VM_CONSOLE_OUTPUT_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* The process-wide output guard. */
void yl_vm_output_guard_acquire(void);
void yl_vm_output_guard_release(void);

#pragma GCC visibility pop

#ifdef __cplusplus
}

namespace qarvi::vm {

/* PRINT: the values' texts separated by one blank, a newline, a flush; false when any of it failed or
 * the stream's error indicator is set. */
bool vm_print_line(FILE* out, const YLValue* values, uint64_t count);

/* One call-trace line, formatted and flushed. */
void vm_write_trace(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace qarvi::vm
#endif

#endif
