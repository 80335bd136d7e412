/* The driver's compile paths: turn one Qarvi source text (a file or bytes in memory) into tokens, a
 * syntax tree, a semantic model, IR or a bytecode module, and print the result, write a ".qbc" file or
 * run the program. They also fix how a compiled module's metadata (name, version, required
 * capabilities, imports, exports) is derived from its source.
 *
 * Every function writes its own messages (results to standard output, diagnostics to standard error,
 * always with the source excerpt; yl_driver_compile_module_memory_to to the stream it is given) and keeps
 * nothing between calls. A returned bytecode module holds one reference for the caller
 * (yl_bytecode_module_free). */
#ifndef QARVI_CLI_COMPILE_DRIVER_H
#define QARVI_CLI_COMPILE_DRIVER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "compiler/semantic_model.h"
#include "program/bytecode.h"
#include "program/ir.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Processing modes of yl_driver_process_file. */
enum {
  YL_DRIVER_SOURCE_TOKENS = 0,      /* the token listing */
  YL_DRIVER_SOURCE_TREE = 1,        /* the syntax tree */
  YL_DRIVER_SOURCE_CHECK = 2,       /* "Semantic check OK: ..." */
  YL_DRIVER_SOURCE_MODEL = 3,       /* the semantic model */
  YL_DRIVER_SOURCE_IR = 4,          /* the verified IR listing */
  YL_DRIVER_SOURCE_VERIFY_IR = 5,   /* "IR verification OK: ..." */
  YL_DRIVER_SOURCE_RUN_IR = 6,      /* run the IR on the IR executor */
  YL_DRIVER_SOURCE_DISASSEMBLE = 7, /* compile to bytecode and print its disassembly */
  YL_DRIVER_SOURCE_RUN_VM = 8,      /* compile to bytecode and run it on a VM */
  YL_DRIVER_SOURCE_INTERPRET = 9    /* run the syntax tree on the tree interpreter (also any mode above) */
};

/* Reads `path` and processes it by `mode` (above). Returns 0 on success or the program's own exit
 * status for the run modes; 1 when the file cannot be read, compiled, verified or run; 2 when a limit
 * setting (QARVI_MAX_STEPS, QARVI_MAX_CALL_DEPTH) is refused. Every path first applies the LOCK-block
 * and the named-thread source lowerings; a source that either rewrote runs on the VM in modes 6 and 9
 * too. */
int yl_driver_process_file(int mode, const char* path);

/* Reads and compiles `path` into a verified, loaded bytecode module. `module_name` and `version`
 * (NULL or empty: the source's MODULE declaration) override the declared metadata. NULL after
 * printing why (read error, diagnostics, bytecode error). */
YLBytecodeModule* yl_driver_compile_module(const char* path, const char* module_name, const char* version);

/* As yl_driver_compile_module for `length` bytes of source named `source_name`. Refuses, with a
 * message and NULL, a missing or empty name, NULL bytes, an embedded NUL byte and a length of
 * SIZE_MAX, before any compile stage runs. The bytes are copied. */
YLBytecodeModule* yl_driver_compile_module_memory(const char* source_name, const char* bytes, size_t length,
                                                  const char* module_name, const char* version);

/* As yl_driver_compile_module_memory, writing every message to `messages` instead of standard error;
 * NULL drops them (for callers that only want the module, or to know that there is none). */
YLBytecodeModule* yl_driver_compile_module_memory_to(FILE* messages, const char* source_name,
                                                     const char* bytes, size_t length,
                                                     const char* module_name, const char* version);

/* Compiles `source_path` and writes the module atomically to `output_path`, printing "Bytecode
 * emitted: ..." on success (status 0); 1 when compiling fails, the output's folder is missing
 * (yl_driver_require_output_folder) or writing fails. Nothing is written then. */
int yl_driver_emit_bytecode(const char* source_path, const char* output_path);

/* As yl_driver_emit_bytecode with the module name and version given; both must be non-empty, else
 * "error: module name and version must not be empty", and the version a semantic version (see
 * yl_driver_require_semantic_version), each with status 2. */
int yl_driver_emit_bytecode_module(const char* source_path, const char* output_path, const char* module_name,
                                   const char* version);

/* True when the folder that `output_path` goes into exists ("." for a bare name); otherwise prints
 * "error: cannot write 'PATH': folder 'FOLDER' does not exist" (or "'FOLDER' is not a folder") to
 * standard error and returns false. */
bool yl_driver_require_output_folder(const char* output_path);

/* True when `version` is a strict MAJOR.MINOR.PATCH version; otherwise prints "error: invalid WHAT
 * 'VERSION'; expected MAJOR.MINOR.PATCH, such as 1.0.0" to standard error and returns false. */
bool yl_driver_require_semantic_version(const char* what, const char* version);

/* The capability bits that calling or importing the built-in `name` (ASCII case-insensitive) requires;
 * 0 for every other name and for NULL. */
YLCapabilityMask yl_driver_capabilities_for_builtin(const char* name);

/* The capabilities a compiled module requires: the union over every call.builtin instruction of `ir`
 * and every BUILTIN import of `model` (may be NULL) of yl_driver_capabilities_for_builtin. */
YLCapabilityMask yl_driver_module_capabilities(const YLIrModule* ir, const YLSemanticModel* model);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
