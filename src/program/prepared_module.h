/* Prepared modules: the flat dispatch tables built once after a bytecode module is decoded, in which
 * every call, closure and object-creation instruction already carries its target function or class
 * and every built-in call its catalog id, plus the name lookups the VM uses (routines, classes, and
 * methods along the base-class chain; names compare ignoring ASCII case).
 *
 * Ownership: the tables belong to their YLBytecodeModule and every pointer in them is borrowed from
 * the module's IR. They never change after loading, so any number of threads may read them. */
#ifndef QARVI_PROGRAM_PREPARED_MODULE_H
#define QARVI_PROGRAM_PREPARED_MODULE_H

#include <stdbool.h>
#include <stdint.h>

#include "program/bytecode.h"
#include "program/ir.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

typedef struct YLBytecodePreparedInstruction {
  const YLIrInstruction* instruction;
  const YLIrFunction* target_function; /* call.direct, make.closure, call.async.direct; else NULL */
  const YLIrClass* target_class;       /* new.object; else NULL */
  uint32_t builtin_id;                 /* call.builtin: catalog id (0 unknown); else 0 */
} YLBytecodePreparedInstruction;

typedef struct YLBytecodePreparedBlock {
  const YLIrBlock* block;
  YLBytecodePreparedInstruction* instructions; /* one per instruction, in order */
  uint64_t instruction_count;
} YLBytecodePreparedBlock;

typedef struct YLBytecodePreparedFunction {
  const YLIrFunction* function;
  YLBytecodePreparedBlock* blocks; /* one per block, in block-id order */
  uint64_t block_count;
} YLBytecodePreparedFunction;

typedef struct YLBytecodePreparedMethod {
  const char* class_name;
  const char* method_name;
  const YLIrClass* owner_class;
  const YLIrFunction* target_function; /* NULL when the method's function id is out of range */
} YLBytecodePreparedMethod;

typedef struct YLBytecodePreparedModule {
  YLBytecodePreparedFunction* functions; /* one per IR function, id order */
  uint64_t function_count;
  const YLIrFunction** callable_functions; /* kinds function and procedure, id order */
  uint64_t callable_count;
  const YLIrClass** classes; /* id order */
  uint64_t class_count;
  YLBytecodePreparedMethod* methods; /* classes in id order, each class's methods in order */
  uint64_t method_count;
  uint64_t total_instructions;
} YLBytecodePreparedModule;

/* Frees the module's previous tables, builds new ones and attaches them. False (status 10, "YLB5301",
 * offset 0; the module left without tables) for a missing module or IR, or a size overflow. */
bool yl_bytecode_prepare_module(YLBytecodeModule* module, YLBytecodeError* error);

/* Frees every array of the tables (the IR stays). NULL is ignored. */
void yl_bytecode_prepared_module_free(YLBytecodePreparedModule* prepared);

/* The module's tables; NULL for NULL. */
const YLBytecodePreparedModule* yl_bytecode_prepared_module(const YLBytecodeModule* module);

/* The prepared function with that id; NULL for a missing module or tables or an id out of range. */
const YLBytecodePreparedFunction* yl_bytecode_prepared_function(const YLBytecodeModule* module,
                                                                uint32_t function_id);

/* The first function or procedure named `name` (ASCII case ignored); never a method, closure or
 * initializer. NULL when none matches or an argument is missing. */
const YLIrFunction* yl_bytecode_find_function(const YLBytecodeModule* module, const char* name);

/* The first class named `name` (ASCII case ignored); NULL otherwise. */
const YLIrClass* yl_bytecode_find_class(const YLBytecodeModule* module, const char* name);

/* The function of the first method named `method_name` on the class `class_name` or, failing that,
 * along its base-class chain (at most class count + 1 classes, so a cyclic chain ends). Clears
 * `out_class` (optional) first and stores the declaring class there on a match. */
const YLIrFunction* yl_bytecode_find_method(const YLBytecodeModule* module, const char* class_name,
                                            const char* method_name, const YLIrClass** out_class);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
