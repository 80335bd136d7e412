/* The IR builder: makes canonical IR modules record by record (tests, the IR assembler, the
 * linked-image builder and the compiler's lowering use it).
 *
 * A YLIrBuilder owns the module it builds until yl_ir_builder_finish hands it over (or
 * yl_ir_builder_discard frees it). Every text given to the builder is borrowed for the call and copied;
 * functions, blocks and classes are named by id, never by pointer, because tables grow.
 *
 * What the builder fills in for you (the creation invariants of canonical IR):
 *  - ids equal indexes; a block is named label "." id (cut to 127 characters) and the first block of a
 *    function becomes its entry block;
 *  - a new instruction gets its opcode's canonical flags, result/a/b/c none, zero constants and no
 *    texts, and, when the opcode defines a result, the function's next value id as its result;
 *  - nothing is appended to a block whose last instruction is a terminator;
 *  - every function, slot, class, property, method and instruction gets the builder's current span
 *    (its `span` field: source name, line 1, column 1, length 1 until you move it with
 *    yl_ir_builder_at); "ANY" stands in for a missing type name, "<function>" for a missing name.
 *
 * Misuse (an unknown function, block or class id, a full block, parameters after other slots, ...)
 * changes nothing: the call returns YL_IR_NONE (or false / NULL) and the first such failure is kept
 * in `error` for the caller to report.
 *
 * A typical function:
 *   YLIrBuilder b;
 *   yl_ir_builder_init(&b, "main.qv");
 *   uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "INTEGER");
 *   uint32_t bb = yl_ir_add_block(&b, f, "entry");
 *   uint32_t one = yl_ir_emit_const_integer(&b, f, bb, 1);
 *   yl_ir_emit_return(&b, f, bb, one);
 *   YLIrModule* module = yl_ir_builder_finish(&b);  // the caller now owns it (yl_ir_module_free)
 */
#ifndef QARVI_PROGRAM_IR_BUILDER_H
#define QARVI_PROGRAM_IR_BUILDER_H

#include "program/ir.h"

#ifdef __cplusplus
#include <initializer_list>
extern "C" {
#endif
#pragma GCC visibility push(default)

typedef struct YLIrBuilder {
  YLIrModule* module; /* the module being built (owned by the builder) */
  YLSourceSpan span;  /* span given to new records; location.path is borrowed and copied per record */
  const char* error;  /* first misuse seen, or NULL (a static text) */
} YLIrBuilder;

/* Starts a new module (format 1, no imports) named `source_name` ("<source>" when NULL); the span
 * starts at that name, offset 0, line 1, column 1, length 1. */
void yl_ir_builder_init(YLIrBuilder* builder, const char* source_name);

/* Hands the module over to the caller and leaves the builder empty (init again to reuse it). */
YLIrModule* yl_ir_builder_finish(YLIrBuilder* builder);

/* Frees the module being built and leaves the builder empty. */
void yl_ir_builder_discard(YLIrBuilder* builder);

/* Moves the current span to `line`:`column` (offset and length stay); `path` NULL keeps the file.
 * The builder keeps the path pointer (each new record copies the text), so it must stay valid while
 * it is the current path. Set `span.location.offset` and `span.length` directly when they matter. */
void yl_ir_builder_at(YLIrBuilder* builder, const char* path, int32_t line, int32_t column);

/* --- Module level ---------------------------------------------------------------------------- */

/* Appends a global (PUBLIC variable); returns its index (UINT64_MAX for a NULL or finished builder). */
uint64_t yl_ir_add_global(YLIrBuilder* builder, const char* name, const char* type_name);

/* Appends a class; `base_name` NULL means none. Returns the class id. */
uint32_t yl_ir_add_class(YLIrBuilder* builder, const char* name, const char* base_name);

/* Appends a property to a class; `initializer` is a function id or YL_IR_NONE. Returns its index. */
uint32_t yl_ir_add_property(YLIrBuilder* builder, uint32_t class_id, const char* name, const char* type_name,
                            uint32_t initializer);

/* Appends a function of `kind` (function, procedure or closure; use the two calls below for methods
 * and property initializers) with qualified name = name and no owner. Returns the function id. */
uint32_t yl_ir_add_function(YLIrBuilder* builder, uint32_t kind, const char* name, const char* return_type);

/* Appends a method function of the class (owner class, qualified name "Class.name") and the
 * class's method entry pointing at it. Returns the function id. */
uint32_t yl_ir_add_method(YLIrBuilder* builder, uint32_t class_id, const char* name, const char* return_type);

/* Appends a property-initializer function of the class for the named property (qualified name
 * "Class.property"); pass its id to yl_ir_add_property. Returns the function id. */
uint32_t yl_ir_add_property_initializer(YLIrBuilder* builder, uint32_t class_id, const char* property_name,
                                        const char* return_type);

/* Sets or clears the ASYNC bit of a function. */
bool yl_ir_set_async(YLIrBuilder* builder, uint32_t function_id, bool async);

/* The record behind an id (valid until the next call that adds a function); NULL when unknown. */
YLIrFunction* yl_ir_builder_function(YLIrBuilder* builder, uint32_t function_id);

/* --- Slots, iterators, blocks ---------------------------------------------------------------- */

/* Appends a parameter slot; parameters must come before every other slot. Returns the slot id. */
uint32_t yl_ir_add_parameter(YLIrBuilder* builder, uint32_t function_id, const char* name,
                             const char* type_name);

/* Appends a capture slot; captures come right after the parameters. Returns the slot id. */
uint32_t yl_ir_add_capture(YLIrBuilder* builder, uint32_t function_id, const char* name,
                           const char* type_name);

/* Appends a slot of storage receiver and makes it the function's receiver slot (once). */
uint32_t yl_ir_add_receiver(YLIrBuilder* builder, uint32_t function_id, const char* name,
                            const char* type_name);

/* Appends a slot of any other storage (local, private, public, static, catch, temporary); parameter,
 * capture and receiver storage go through the three calls above. Returns the slot id. */
uint32_t yl_ir_add_slot(YLIrBuilder* builder, uint32_t function_id, const char* name, const char* type_name,
                        uint32_t storage);

/* Reserves an iterator register; returns its index. */
uint32_t yl_ir_add_iterator(YLIrBuilder* builder, uint32_t function_id);

/* Appends a block named label "." id ("block" when the label is NULL); returns the block id. */
uint32_t yl_ir_add_block(YLIrBuilder* builder, uint32_t function_id, const char* label);

/* True when the block exists and its last instruction is a terminator. */
bool yl_ir_block_is_terminated(YLIrBuilder* builder, uint32_t function_id, uint32_t block_id);

/* --- Instructions ---------------------------------------------------------------------------- */

/* Appends a bare instruction (canonical flags, result assigned, everything else none) and returns it
 * for the caller to fill in; the pointer is valid until the next instruction is added to the
 * function. NULL for an unknown function, block or opcode, or a terminated block. */
YLIrInstruction* yl_ir_emit(YLIrBuilder* builder, uint32_t function_id, uint32_t block_id, uint32_t opcode);

/* Gives an instruction a copy of `count` operands (replacing any it had). */
void yl_ir_set_operands(YLIrInstruction* instruction, const uint32_t* operands, uint64_t count);

/* One call per opcode. Those whose opcode defines a result return the result value id; the others
 * return true on success. Every refusal returns YL_IR_NONE / false (see `error`). Texts are copied. */
uint32_t yl_ir_emit_const_null(YLIrBuilder* b, uint32_t fn, uint32_t bb);
uint32_t yl_ir_emit_const_logical(YLIrBuilder* b, uint32_t fn, uint32_t bb, bool value);
uint32_t yl_ir_emit_const_integer(YLIrBuilder* b, uint32_t fn, uint32_t bb, int64_t value);
uint32_t yl_ir_emit_const_number(YLIrBuilder* b, uint32_t fn, uint32_t bb, double value);
uint32_t yl_ir_emit_const_decimal(YLIrBuilder* b, uint32_t fn, uint32_t bb, const char* digits);
uint32_t yl_ir_emit_const_string(YLIrBuilder* b, uint32_t fn, uint32_t bb, const char* text);
uint32_t yl_ir_emit_load_slot(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t slot);
bool yl_ir_emit_store_slot(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t slot, uint32_t value);
uint32_t yl_ir_emit_load_global(YLIrBuilder* b, uint32_t fn, uint32_t bb, const char* name);
bool yl_ir_emit_store_global(YLIrBuilder* b, uint32_t fn, uint32_t bb, const char* name, uint32_t value);
uint32_t yl_ir_emit_unary(YLIrBuilder* b, uint32_t fn, uint32_t bb, const char* op, uint32_t operand);
uint32_t yl_ir_emit_binary(YLIrBuilder* b, uint32_t fn, uint32_t bb, const char* op, uint32_t left,
                           uint32_t right);
uint32_t yl_ir_emit_require_logical(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t value,
                                    const char* context);
bool yl_ir_emit_require_nonzero(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t value);
uint32_t yl_ir_emit_for_test(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t current, uint32_t end,
                             uint32_t step);
uint32_t yl_ir_emit_for_increment(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t current, uint32_t step);
uint32_t yl_ir_emit_make_array(YLIrBuilder* b, uint32_t fn, uint32_t bb, const uint32_t* elements,
                               uint64_t count);
uint32_t yl_ir_emit_make_map(YLIrBuilder* b, uint32_t fn, uint32_t bb, const uint32_t* keys_and_values,
                             uint64_t count);
uint32_t yl_ir_emit_index_get(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t receiver, uint32_t index);
bool yl_ir_emit_index_set(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t receiver, uint32_t index,
                          uint32_t value);
uint32_t yl_ir_emit_member_get(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t receiver,
                               const char* member);
bool yl_ir_emit_member_set(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t receiver, const char* member,
                           uint32_t value);
uint32_t yl_ir_emit_call_direct(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t callee_function,
                                const uint32_t* args, uint64_t count);
uint32_t yl_ir_emit_call_builtin(YLIrBuilder* b, uint32_t fn, uint32_t bb, const char* name,
                                 const uint32_t* args, uint64_t count);
uint32_t yl_ir_emit_call_dynamic(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t callee,
                                 const uint32_t* args, uint64_t count);
uint32_t yl_ir_emit_call_method(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t receiver,
                                const char* method, const uint32_t* args, uint64_t count);
uint32_t yl_ir_emit_new_object(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t class_id,
                               const char* class_name, const uint32_t* args, uint64_t count);
uint32_t yl_ir_emit_make_closure(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t closure_function,
                                 const uint32_t* capture_slots, uint64_t count);
bool yl_ir_emit_iter_init(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t iterator, uint32_t collection,
                          bool pairs);
uint32_t yl_ir_emit_iter_next(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t iterator,
                              uint32_t first_slot, uint32_t second_slot);
bool yl_ir_emit_print(YLIrBuilder* b, uint32_t fn, uint32_t bb, const uint32_t* values, uint64_t count);
bool yl_ir_emit_try_enter(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t catch_block,
                          uint32_t finally_block, uint32_t after_block);
bool yl_ir_emit_try_leave(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t target_block, uint32_t depth);
bool yl_ir_emit_catch_bind(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t slot);
bool yl_ir_emit_finally_end(YLIrBuilder* b, uint32_t fn, uint32_t bb);
bool yl_ir_emit_jump(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t target_block);
bool yl_ir_emit_branch(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t condition, uint32_t true_block,
                       uint32_t false_block);
bool yl_ir_emit_return(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t value);
bool yl_ir_emit_throw(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t value);
bool yl_ir_emit_unreachable(YLIrBuilder* b, uint32_t fn, uint32_t bb);
uint32_t yl_ir_emit_call_import(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t import_index,
                                const char* local_name, const uint32_t* args, uint64_t count);
uint32_t yl_ir_emit_new_import_object(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t import_index,
                                      const char* local_class_name, const uint32_t* args, uint64_t count);
uint32_t yl_ir_emit_call_native(YLIrBuilder* b, uint32_t fn, uint32_t bb, const char* module_name,
                                const char* function_name, const uint32_t* args, uint64_t count);
uint32_t yl_ir_emit_missing_import(YLIrBuilder* b, uint32_t fn, uint32_t bb, const char* import_name,
                                   const uint32_t* args, uint64_t count);
uint32_t yl_ir_emit_call_async_direct(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t callee_function,
                                      const uint32_t* args, uint64_t count);
uint32_t yl_ir_emit_await(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t task);

#pragma GCC visibility pop
#ifdef __cplusplus
}

/* C++ conveniences: operand lists as braced lists, e.g. yl_ir_emit_print(&b, f, bb, {x, y}). */
using YLIrValueList = std::initializer_list<uint32_t>;
inline uint32_t yl_ir_emit_make_array(YLIrBuilder* b, uint32_t fn, uint32_t bb, YLIrValueList elements) {
  return yl_ir_emit_make_array(b, fn, bb, elements.begin(), elements.size());
}
inline uint32_t yl_ir_emit_make_map(YLIrBuilder* b, uint32_t fn, uint32_t bb, YLIrValueList keys_and_values) {
  return yl_ir_emit_make_map(b, fn, bb, keys_and_values.begin(), keys_and_values.size());
}
inline uint32_t yl_ir_emit_call_direct(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t callee,
                                       YLIrValueList args) {
  return yl_ir_emit_call_direct(b, fn, bb, callee, args.begin(), args.size());
}
inline uint32_t yl_ir_emit_call_builtin(YLIrBuilder* b, uint32_t fn, uint32_t bb, const char* name,
                                        YLIrValueList args) {
  return yl_ir_emit_call_builtin(b, fn, bb, name, args.begin(), args.size());
}
inline uint32_t yl_ir_emit_call_dynamic(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t callee,
                                        YLIrValueList args) {
  return yl_ir_emit_call_dynamic(b, fn, bb, callee, args.begin(), args.size());
}
inline uint32_t yl_ir_emit_call_method(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t receiver,
                                       const char* method, YLIrValueList args) {
  return yl_ir_emit_call_method(b, fn, bb, receiver, method, args.begin(), args.size());
}
inline uint32_t yl_ir_emit_new_object(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t class_id,
                                      const char* class_name, YLIrValueList args) {
  return yl_ir_emit_new_object(b, fn, bb, class_id, class_name, args.begin(), args.size());
}
inline uint32_t yl_ir_emit_make_closure(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t closure_function,
                                        YLIrValueList capture_slots) {
  return yl_ir_emit_make_closure(b, fn, bb, closure_function, capture_slots.begin(), capture_slots.size());
}
inline bool yl_ir_emit_print(YLIrBuilder* b, uint32_t fn, uint32_t bb, YLIrValueList values) {
  return yl_ir_emit_print(b, fn, bb, values.begin(), values.size());
}
inline uint32_t yl_ir_emit_call_import(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t import_index,
                                       const char* local_name, YLIrValueList args) {
  return yl_ir_emit_call_import(b, fn, bb, import_index, local_name, args.begin(), args.size());
}
inline uint32_t yl_ir_emit_new_import_object(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t import_index,
                                             const char* local_class_name, YLIrValueList args) {
  return yl_ir_emit_new_import_object(b, fn, bb, import_index, local_class_name, args.begin(), args.size());
}
inline uint32_t yl_ir_emit_call_native(YLIrBuilder* b, uint32_t fn, uint32_t bb, const char* module_name,
                                       const char* function_name, YLIrValueList args) {
  return yl_ir_emit_call_native(b, fn, bb, module_name, function_name, args.begin(), args.size());
}
inline uint32_t yl_ir_emit_missing_import(YLIrBuilder* b, uint32_t fn, uint32_t bb, const char* import_name,
                                          YLIrValueList args) {
  return yl_ir_emit_missing_import(b, fn, bb, import_name, args.begin(), args.size());
}
inline uint32_t yl_ir_emit_call_async_direct(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t callee,
                                             YLIrValueList args) {
  return yl_ir_emit_call_async_direct(b, fn, bb, callee, args.begin(), args.size());
}
#endif

#endif
