/* The linked run: builds the executable image of a linked module set and runs its entry routine on a
 * VM.
 *
 * Ownership: the VM and the linker stay the caller's and are only used for the call; the image module
 * lives for the run only. The result owns its value (yl_vm_execution_result_free). */
#ifndef QARVI_VM_LINKED_RUN_H
#define QARVI_VM_LINKED_RUN_H

#include "program/linker.h"
#include "vm/vm.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Runs `entry_routine` (NULL or "": "Main") of the module named `entry_module_name` of the linked
 * linker on the VM and fills `result` (returned as well). A linker that is missing or not linked, an
 * unknown entry module and an image that cannot be built fail with "YLR3023" (0 steps, exit code 1);
 * everything else is yl_vm_execute's. */
YLVmExecutionResult* yl_vm_execute_linked(YLVmExecutionResult* result, YLVm* vm, const YLVmLinker* linker,
                                          const char* entry_module_name, const char* entry_routine);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
