/* The VM's object model at run time: building OBJECT values of the module's classes (class metadata,
 * properties with initializers and declared types, the Init routine), member reads, method calls on
 * objects, MAPs and native-resource values, code-block calls and the metadata of closures.
 *
 * Ownership: receivers, arguments and code blocks are borrowed for the duration of a call (a routine
 * call copies what it keeps); every completion's value and every returned metadata reference belong to
 * the caller. Everything runs on the thread that drives the engine session. */
#ifndef QARVI_VM_OBJECTS_H
#define QARVI_VM_OBJECTS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "runtime/value_families.h"
#include "vm/engine_session.h"

namespace qarvi::vm {

/* Builds an OBJECT of `class_record` (a class of the current module state): metadata, properties, then
 * Init with the arguments. A failed construction releases the partly built object. */
YLVmCompletion construct_object(YLVmEngineSession* session, const YLIrClass* class_record,
                                const YLValue* arguments, size_t argument_count, YLSourceLocation location);

/* Defines the properties of `class_record` and its base classes (base first) on `object`, running each
 * initializer as a method of the object; the completion's value is NULL on success. */
YLVmCompletion define_class_properties(YLVmEngineSession* session, const YLIrClass* class_record,
                                       YLValue* object, uint64_t depth, YLSourceLocation location);

/* Steps before Init: the class metadata (cached per module state), the new OBJECT and its properties.
 * Once a class's properties are known to start as constants, later objects copy those of the first
 * (its layout, kept per module state) whenever the constant initializers would all be answered
 * without a frame. The completion holds the object on success. */
YLVmCompletion vm_object_prepare(YLVmEngineSession* session, const YLIrClass* class_record,
                                 YLSourceLocation location);

/* The failure of a construction without Init that was given arguments (YLR3002). */
YLValue vm_object_no_init_error(YLVmEngineSession* session, const YLIrClass* class_record,
                                YLSourceLocation location);

/* A new reference to the member `name` of the receiver (NULL receiver: the missing-register error). */
YLVmCompletion member_get_value(YLVmEngineSession* session, const YLValue* receiver, const char* name,
                                YLSourceLocation location);

/* Calls the method `name` of the receiver with the arguments and answers its result. */
YLVmCompletion invoke_method(YLVmEngineSession* session, const YLValue* receiver, const char* name,
                             const YLValue* arguments, size_t argument_count, YLSourceLocation location);

/* Calls a VM CODEBLOCK with the arguments and its captured cells and answers its result. */
YLVmCompletion invoke_codeblock(YLVmEngineSession* session, const YLValue* value, const YLValue* arguments,
                                size_t argument_count, YLSourceLocation location);

/* True when the value is an OBJECT whose class or a base class has a method `name`. */
bool object_has_method(YLVmEngineSession* session, const YLValue* value, const char* name);

/* New callable metadata (one reference for the caller) describing the closure function, or NULL with
 * the YLR3015 error in *error_slot (when given). */
YLCallableMetadata* callable_metadata_for_closure(YLVmEngineSession* session, const YLIrFunction* function,
                                                  YLValue* error_slot, YLSourceLocation location);

/* make.closure of `target` (function id `id`, already checked to be a closure) in the running frame:
 * pairs each capture slot of the target with the cell of the frame's slot named by the next operand
 * (shared, not copied) and builds the CODEBLOCK. True with it in *out, false with the ERROR value. */
bool make_closure_value(YLVmEngineSession* session, const struct YLVmFrame* frame,
                        const YLIrInstruction* instruction, const YLIrFunction* target, uint32_t id,
                        YLSourceLocation location, YLValue* out);

/* The module state that owns a value of the given module identity: the current state for (0, 0), else
 * the state of that module id; NULL when none is linked. */
YLVmModuleState* vm_owning_module_state(YLVmEngineSession* session, uint64_t high, uint64_t low);

/* Resolves the method of an OBJECT receiver: its owning module state and the method's function. False
 * with the error in *error_out. */
bool vm_resolve_object_method(YLVmEngineSession* session, const YLValue* receiver, const char* name,
                              YLVmModuleState** state_out, const YLIrFunction** function_out,
                              YLValue* error_out, YLSourceLocation location);

/* The callable member of a MAP receiver: true with *callee_out pointing at the stored value (borrowed
 * from the MAP), or false with *answer_out holding the answer of the form-control method that ran with
 * the arguments, or the error. */
bool vm_map_callable_member(YLVmEngineSession* session, const YLValue* map, const char* name,
                            const YLValue* arguments, size_t argument_count, const YLValue** callee_out,
                            YLVmCompletion* answer_out, YLSourceLocation location);

/* Resolves the closure of a code-block value: its owning module state and function. False with the
 * error in *error_out. */
bool vm_resolve_codeblock(YLVmEngineSession* session, const YLValue* value, YLVmModuleState** state_out,
                          const YLIrFunction** function_out, YLValue* error_out, YLSourceLocation location);

/* ---- Shared with the engines that run without a VM session ------------------------------------------
 * The rules of the object model that do not depend on how an engine finds its code: errors carry
 * `stack` (NULL: no frames). */

/* A member read on a value of a registered family (runtime/value_families.h): true with the answer in
 * *out, a failure becoming an ERROR value with the family's code and message, else its defaults for
 * `engine`; false (nothing done) when no family serves the receiver or the family declines the name. */
bool value_family_member_get(const YLCallStackLink* stack, const YLValue* receiver, const char* name,
                             YLValueFamilyEngine engine, YLSourceLocation location, YLVmCompletion* out);

/* The same for a method call, in `context` (NULL: the current one) with lent arguments; the family works
 * on a reference of its own to the receiver. A NULL `out` drops the answer. */
bool value_family_invoke(const YLCallStackLink* stack, YLExecutionContext* context, const YLValue* receiver,
                         const char* name, const YLValue* arguments, size_t argument_count,
                         YLValueFamilyEngine engine, YLSourceLocation location, YLVmCompletion* out);

/* The entry of a MAP under the STRING key `name` (exact bytes), borrowed; NULL when there is none. */
const YLValue* map_string_member(const YLValue* map, const char* name);

/* A new reference to that entry, NULL when there is none: the member read of a MAP no family serves. */
YLValue map_entry_copy(const YLValue* map, const char* name);

/* member.set: the MAP entry or OBJECT property `name` of the target (changed in place) becomes a copy of
 * `value`, a typed property checking it first. NULL on success, else the ERROR value. */
YLValue member_set_value(const YLCallStackLink* stack, const YLValue* target, const char* name,
                         const YLValue* value, YLSourceLocation location);

/* True when a property of this declared type (NULL, empty or "ANY") takes any value as it is. */
static inline bool property_untyped(const char* type_name) {
  return type_name == NULL || type_name[0] == '\0' ||
         (type_name[0] == 'A' && type_name[1] == 'N' && type_name[2] == 'Y' && type_name[3] == '\0');
}

/* New class metadata (one reference for the caller) describing an IR class of `ir`: its properties and
 * the methods' return types and parameter names. NULL with *status set when the runtime refuses it. */
YLClassMetadata* class_metadata_from_ir(const YLIrModule* ir, const YLIrClass* class_record,
                                        YLRuntimeStatus* status);

/* New callable metadata (one reference for the caller) describing an IR closure function. NULL with
 * *status set when the runtime refuses it. */
YLCallableMetadata* callable_metadata_from_ir(const YLIrFunction* function, YLRuntimeStatus* status);

}  // namespace qarvi::vm

extern "C" {

/* Runs a property initializer of an object for the engine that builds it. */
typedef YLVmCompletion (*YLPropertyInitializerRun)(void* engine, const YLIrFunction* initializer,
                                                   YLValue* object, YLSourceLocation call_site);

}  // extern "C"

namespace qarvi::vm {

/* define_class_properties over the classes of `ir`, each initializer run by `run` with `engine`. */
YLVmCompletion define_ir_class_properties(const YLIrModule* ir, const YLIrClass* class_record,
                                          YLValue* object, uint64_t depth, const YLCallStackLink* stack,
                                          YLSourceLocation location, YLPropertyInitializerRun run,
                                          void* engine);

}  // namespace qarvi::vm

#endif
