/* The linked-image builder: merges the IR of every module of a linked YLVmLinker into one executable
 * module. Function, class and global references are renumbered, module-level names become
 * "module::name", and every import instruction is rewritten, from the linker's resolutions, into a
 * direct call, an object creation, a built-in call, a native call or a missing-import marker. The merged
 * IR is encoded and loaded back as an ordinary bytecode module, so the VM needs no notion of imports.
 *
 * Ownership: both builders return a new module holding one reference for the caller, or NULL. Out texts
 * are set to NULL first; on return they hold new heap texts that the caller frees with free(). The
 * linker and its modules are only read. */
#ifndef QARVI_PROGRAM_LINK_IMAGE_H
#define QARVI_PROGRAM_LINK_IMAGE_H

#include "program/bytecode.h"
#include "program/linker.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* The name the entry routine takes in an executable image. */
#define YL_LINKED_ENTRY_NAME "__ylang_linked_entry__"

/* Builds the executable image of a linked linker: the function or procedure `entry_routine` of
 * `entry_module` is renamed YL_LINKED_ENTRY_NAME, and `out_entry_name` (optional) receives a copy of
 * that name. On failure returns NULL and, when `out_error` is given, a description. */
YLBytecodeModule* yl_link_image_build(const YLVmLinker* linker, const YLBytecodeModule* entry_module,
                                      const char* entry_routine, char** out_entry_name, char** out_error);

/* Builds the session image: as the executable image, but every function and procedure keeps its
 * qualified name, so a session can export routines as module::symbol. */
YLBytecodeModule* yl_link_image_build_session(const YLVmLinker* linker, const YLBytecodeModule* module,
                                              char** out_error);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
