// IR executor members, methods, objects and closures. The rules every engine shares (value families,
// member writes, class and closure metadata, property definitions) are the VM object model's
// (vm/objects.h); what is the executor's own is how classes, methods and code blocks are found:
// in the one running module.
#include <cstdlib>
#include <vector>

#include "engines/ir_executor_internal.h"
#include "host/task_values.h"
#include "vm/objects.h"

namespace qarvi_irexec {

namespace {

/* This engine's code for failures of AWAIT and of completed TASK values. */
constexpr const char* kTaskCode = "YLR3033";

// The result is never null. A value that is not an object, or an object whose class has no name,
// gives "<object>", so callers can pass the result straight to a %s format or to the method
// lookup.
const char* class_name_of(const YLValue* object) {
  const YLObject* body = yl_value_as_object(object);
  return body != nullptr && body->class_name != nullptr ? body->class_name : "<object>";
}

// Properties are searched before methods, so a property hides a method of the same name when the
// member is read without parentheses.
Completion object_member(State& state, const YLValue* object, const char* name, YLSourceLocation location) {
  const YLObjectProperty* property = yl_object_find_property_const(object, name);
  // The copy gives the completion a value of its own, while the object keeps the one in its slot.
  if (property != nullptr) return normal(yl_value_copy(property->value));
  // Reading a method without calling it fails too. The lookup only selects the more helpful of two
  // messages, and both carry YLR3014.
  if (yl_ir_find_method(state.module, class_name_of(object), name, nullptr) != nullptr)
    return failed(
        runtime_error(state, "YLR3014", location, "METHOD '%s' must be invoked with parentheses", name));
  return failed(runtime_error(state, "YLR3014", location, "class '%s' has no property or method named '%s'",
                              class_name_of(object), name));
}

/* The class metadata of new objects: built once per class and run, then retained. */
YLClassMetadata* class_metadata(State& state, const YLIrClass* class_record, YLValue* error_out,
                                YLSourceLocation location) {
  // The cache is indexed by the record's position in the module's class array, so class_record
  // must point into that array and must not be a copy of a record. For example, a pointer to
  // classes[3] selects slot 3. Binding by reference lets the assignment further down fill the slot
  // itself.
  YLClassMetadata*& cached = state.class_cache[static_cast<size_t>(class_record - state.module->classes)];
  // The caller receives a reference of its own and must release it, whether the metadata came from
  // the cache or was just built.
  if (cached != nullptr) return yl_class_metadata_retain(cached);
  YLRuntimeStatus status = YL_RUNTIME_OK;
  YLClassMetadata* metadata = qarvi::vm::class_metadata_from_ir(state.module, class_record, &status);
  // A failure leaves the slot null, so the next object of this class tries the construction again
  // and reports its own error.
  if (metadata == nullptr) {
    *error_out =
        runtime_error(state, "YLR3014", location, "unable to construct runtime metadata for class '%s': %s",
                      class_record->name, yl_runtime_status_name(status));
    return nullptr;
  }
  // After this there are two references: the retained one belongs to the cache, the one from the
  // construction goes to the caller. Without the retain, the release in prepare_object would take
  // away the cache's hold.
  cached = yl_class_metadata_retain(metadata);
  return metadata;
}

// This is the callback that prepare_object hands to define_ir_class_properties. The engine
// argument is the State passed beside it, and each initializer runs with the new object as its
// receiver, without arguments or a closure.
Completion run_initializer(void* engine, const YLIrFunction* initializer, YLValue* object,
                           YLSourceLocation call_site) {
  return invoke_ir_function(*static_cast<State*>(engine), initializer, object, nullptr, 0, nullptr,
                            call_site);
}

}  // namespace

Completion member_get_value(State& state, const YLValue* value, const char* name, YLSourceLocation location) {
  if (value == nullptr) return failed(runtime_error(state, "YLR3014", location, "invalid member access"));
  Completion answer;
  // The value families are asked first, and true means that answer is already final, whether it
  // holds a value or an error. Only values they decline reach the OBJECT and MAP cases below.
  if (qarvi::vm::value_family_member_get(stack_of(state), value, name, YL_VALUE_FAMILY_ENGINE_DIRECT,
                                         location, &answer))
    return answer;
  if (value->kind == YL_VALUE_OBJECT) return object_member(state, value, name, location);
  // Unlike an object without the named property, a map never fails here: whatever map_entry_copy
  // gives for the name becomes a normal result.
  if (value->kind == YL_VALUE_MAP) return normal(qarvi::vm::map_entry_copy(value, name));
  return failed(runtime_error(state, "YLR3014", location, "member access requires MAP or OBJECT, received %s",
                              yl_value_kind_name(value->kind)));
}

// True means that target is filled and the caller still has to make the call. False means that
// answer is final, which is not the same as failure: a method of a value family has already run by
// then, and answer may hold its successful result.
bool resolve_method_call(State& state, const YLValue* receiver, const char* name, const YLValue* arguments,
                         size_t argument_count, YLSourceLocation location, CallTarget* target,
                         Completion* answer) {
  if (receiver == nullptr) {
    *answer = failed(runtime_error(state, "YLR3014", location,
                                   "method call requires OBJECT or MAP receiver, received %s", "no value"));
    return false;
  }
  if (qarvi::vm::value_family_invoke(stack_of(state), state.options.context, receiver, name, arguments,
                                     argument_count, YL_VALUE_FAMILY_ENGINE_DIRECT, location, answer))
    return false;
  if (receiver->kind == YL_VALUE_MAP) {
    // A method call on a map calls the code block stored under that name. The target keeps this
    // pointer and not a copy, so the member must stay in place until the target has been used.
    const YLValue* callee = qarvi::vm::map_string_member(receiver, name);
    if (callee == nullptr) {
      *answer =
          failed(runtime_error(state, "YLR3014", location, "MAP has no callable member named '%s'", name));
      return false;
    }
    YLValue error = yl_value_null();
    if (!resolve_codeblock(state, callee, &target->function, &error, location)) {
      *answer = failed(error);
      return false;
    }
    // The map itself does not become the receiver. The block is set up as invoke_codeblock does
    // it, with a null receiver and the code block value as the closure.
    target->receiver = nullptr;
    target->closure = callee;
    return true;
  }
  if (receiver->kind == YL_VALUE_OBJECT) {
    // The lookup goes by the class name the object carries at run time, so the receiver's actual
    // class decides which method runs.
    const YLIrFunction* method = yl_ir_find_method(state.module, class_name_of(receiver), name, nullptr);
    if (method == nullptr) {
      *answer = failed(runtime_error(state, "YLR3014", location, "class '%s' has no method named '%s'",
                                     class_name_of(receiver), name));
      return false;
    }
    *target = CallTarget{method, receiver, nullptr};
    return true;
  }
  *answer = failed(runtime_error(state, "YLR3014", location,
                                 "method call requires OBJECT or MAP receiver, received %s",
                                 yl_value_kind_name(receiver->kind)));
  return false;
}

// Success writes only function_out and failure writes only error_out, whose value the caller then
// owns. Argument counts are not checked here.
bool resolve_codeblock(State& state, const YLValue* value, const YLIrFunction** function_out,
                       YLValue* error_out, YLSourceLocation location) {
  const YLCodeblock* block = value != nullptr ? yl_value_as_codeblock(value) : nullptr;
  // A block of another code kind has no function in this module, so its index must not be used for
  // a lookup.
  if (block == nullptr || block->code_kind != YL_CODEBLOCK_IR) {
    *error_out = runtime_error(state, "YLR3015", location, "value is not a canonical IR code block");
    return false;
  }
  // The sign is tested before the cast because -1 would turn into the id 4294967295. A negative
  // index gives a null function instead and ends in the error below.
  const YLIrFunction* function =
      block->function_index >= 0
          ? yl_ir_function_by_id(state.module, static_cast<uint32_t>(block->function_index))
          : nullptr;
  // An id can exist and still name a function that is not a closure. make_closure applies the same
  // test when it creates a block.
  if (function == nullptr || function->kind != YL_IR_FUNCTION_KIND_CLOSURE) {
    *error_out = runtime_error(state, "YLR3015", location, "code block references invalid IR function @%u",
                               static_cast<unsigned>(block->function_index));
    return false;
  }
  *function_out = function;
  return true;
}

Completion invoke_codeblock(State& state, const YLValue* value, const YLValue* arguments,
                            size_t argument_count, YLSourceLocation location) {
  const YLIrFunction* function = nullptr;
  YLValue error = yl_value_null();
  if (!resolve_codeblock(state, value, &function, &error, location)) return failed(error);
  // The value serves twice: it has identified the function, and it is passed on as the closure of
  // the call.
  return invoke_ir_function(state, function, nullptr, arguments, argument_count, value, location);
}

// The object comes back with its properties defined and initialised, but Init has not been called.
// That step is left to the caller.
Completion prepare_object(State& state, const YLIrClass* class_record, YLSourceLocation location) {
  YLValue error = yl_value_null();
  YLClassMetadata* metadata = class_metadata(state, class_record, &error, location);
  if (metadata == nullptr) return failed(error);
  YLValue object = yl_value_object(metadata);
  // This gives back the reference obtained from class_metadata. The cache still holds its own.
  yl_class_metadata_release(metadata);
  Completion done = qarvi::vm::define_ir_class_properties(state.module, class_record, &object, 0,
                                                          stack_of(state), location, run_initializer, &state);
  if (done.status != YL_VM_COMPLETION_NORMAL) {
    // An initializer that fails leaves a partly built object, which is dropped here. The
    // completion already carries the error to report.
    yl_value_release(&object);
    return done;
  }
  return normal(object);
}

// This returns the bare ERROR value, so the caller wraps it in a completion. Code and wording
// match what evaluate_new reports in the tree interpreter.
YLValue no_init_error(const State& state, const YLIrClass* class_record, YLSourceLocation location) {
  return runtime_error(state, "YLR3002", location,
                       "class '%s' has no Init method and accepts no constructor arguments",
                       class_record->name);
}

Completion make_closure(State& state, Frame& frame, const YLIrInstruction& instruction,
                        YLSourceLocation location) {
  const YLIrFunction* target = yl_ir_function_by_id(state.module, instruction.a);
  if (target == nullptr || target->kind != YL_IR_FUNCTION_KIND_CLOSURE)
    return failed(
        runtime_error(state, "YLR3017", location, "IR closure target @%u is invalid", instruction.a));
  // The counts must agree before the loop, which pairs operands with capture slots purely by
  // order.
  if (instruction.operand_count != target->capture_count)
    return failed(runtime_error(
        state, "YLR3017", location, "IR closure @%u expects %zu captures but received %zu", instruction.a,
        static_cast<size_t>(target->capture_count), static_cast<size_t>(instruction.operand_count)));
  std::vector<YLCodeblockCapture> captures;
  // The size of captures doubles as the index of the next operand. With slots x (not a capture), a
  // (capture), t (not a capture), b (capture) and operands 4 and 7, a gets the cell of outer slot
  // 4 and b that of outer slot 7.
  for (uint64_t i = 0; i < target->slot_count && captures.size() < instruction.operand_count; ++i) {
    if (target->slots[i].storage != YL_IR_STORAGE_CAPTURE) continue;
    const uint32_t outer = instruction.operands[captures.size()];
    if (outer >= frame.cells.size())
      return failed(runtime_error(state, "YLR3017", location,
                                  "closure capture %zu references invalid outer slot $%u", captures.size(),
                                  outer));
    // The capture takes the cell and not the value in it, so the closure refers to the variable
    // itself.
    captures.push_back(YLCodeblockCapture{target->slots[i].name, frame.cells[outer]});
  }
  YLRuntimeStatus status = YL_RUNTIME_OK;
  YLCallableMetadata* metadata = qarvi::vm::callable_metadata_from_ir(target, &status);
  if (metadata == nullptr)
    return failed(runtime_error(state, "YLR3015", location,
                                "unable to construct closure metadata for '%s': %s", routine_name(target),
                                yl_runtime_status_name(status)));
  YLValue closure =
      yl_value_codeblock_ir(static_cast<int32_t>(target->id), metadata, captures.data(), captures.size());
  yl_callable_metadata_release(metadata);
  return normal(closure);
}

// The result is normal even when done is an error, because the fault is stored in the TASK and
// does not surface at the call. The function takes over done's value and releases it once the task
// has been created.
Completion completed_task(const State& state, Completion done, YLSourceLocation location) {
  const bool faulted = done.status != YL_VM_COMPLETION_NORMAL;
  char* message = nullptr;
  YLValue task = qarvi_task_create_completed(state.options.context, &done.value, faulted, &message);
  yl_value_release(&done.value);
  // The kind of the returned value is the only sign of success. The message is freed on both
  // paths, which is harmless when it is null.
  if (task.kind == YL_VALUE_NATIVE_RESOURCE) {
    std::free(message);
    return normal(task);
  }
  yl_value_release(&task);
  const char* fallback = faulted ? "cannot create faulted TASK" : "cannot create completed TASK";
  YLValue error = runtime_error(state, kTaskCode, location, "%s", message != nullptr ? message : fallback);
  std::free(message);
  return failed(error);
}

// There are three outcomes: a normal result, a failure that brings its own ERROR value and is
// passed on unchanged, and a failure described only by code and message, from which a new error is
// built. An empty code then becomes YLR3033.
Completion await_task(const State& state, const YLValue* task, YLSourceLocation location) {
  YLValue result = yl_value_null();
  char code[16] = "";
  char* message = nullptr;
  if (qarvi_task_await(state.options.context, task, -1, &result, code, sizeof code, &message)) {
    std::free(message);
    return normal(result);
  }
  if (result.kind == YL_VALUE_ERROR) {
    std::free(message);
    return failed(result);
  }
  yl_value_release(&result);
  YLValue error = runtime_error(state, code[0] != '\0' ? code : kTaskCode, location, "%s",
                                message != nullptr ? message : "AWAIT failed");
  std::free(message);
  return failed(error);
}

}  // namespace qarvi_irexec
