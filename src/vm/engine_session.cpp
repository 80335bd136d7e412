/* Engine sessions: session state, the run protocol of one-shot runs and session calls, PUBLIC
 * variables of persistent sessions and the process exit code of a returned value. */
#include "vm/engine_session.h"

#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "runtime/collector.h"
#include "runtime/platform.h"
#include "vm/call_protocol.h"
#include "vm/dispatch_cache.h"
#include "vm/profiler.h"

using namespace qarvi::vm;

namespace {

// Runs bytecode either once, on a session that lives for a single call, or repeatedly on a session
// kept between calls with its PUBLIC variables. Both ways enter the execution context, build the
// module state in session_init, call invoke_vm_function and turn its completion into a result that
// starts out as a failure. While a module state is current, the session holds working copies of
// its tables, so module_state_sync must write them back before another state is loaded or the
// states are freed. The busy flag and the current frame keep a kept session from being called,
// read, changed or destroyed while it runs. The context is left at the end only by the function
// that entered it.
constexpr uint32_t kNoBlock = 0xFFFFFFFFu;

// Falls back to "<bytecode>" when the module has no IR or its IR has no source name, so locations
// built from it have a path to show.
const char* module_source_name(const YLBytecodeModule* module) {
  const YLIrModule* ir = yl_bytecode_ir_module(module);
  return ir != nullptr && ir->source_name != nullptr ? ir->source_name : "<bytecode>";
}

YLSourceLocation default_location(const YLBytecodeModule* module) {
  return YLSourceLocation{module != nullptr ? module_source_name(module) : "<bytecode>", 0, 1, 1};
}

// Makes an error without a call stack, for failures outside any frame; vm_session_error is the
// counterpart that attaches the session's stack. The format attribute lets the compiler check the
// arguments against the format string.
YLValue error_at(YLSourceLocation location, const char* code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

YLValue error_at(YLSourceLocation location, const char* code, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  YLValue error = qarvi::runtime::make_runtime_errorv(nullptr, code, location, format, arguments);
  va_end(arguments);
  return error;
}

/* Enters `context` unless it is current already; *entered tells whether the caller must leave it. */
bool enter_context(YLExecutionContext* context, bool* entered, YLValue* error,
                   const YLBytecodeModule* module) {
  *entered = false;
  const YLSourceLocation location = default_location(module);
  if (context == nullptr || yl_execution_context_runtime(context) == nullptr) {
    *error = error_at(location, "YLR3016", "an execution context is required");
    return false;
  }
  YLExecutionContext* current = yl_execution_context_current();
  // *entered stays false here: an outer caller entered this context and must be the one to leave
  // it, or it would lose the context in the middle of its work.
  if (current == context) return true;
  // Another active context is refused rather than replaced, so a call made under one context
  // cannot silently switch the thread to a second one.
  if (current != nullptr) {
    *error = error_at(location, "YLR3016", "a different execution context is active on this thread");
    return false;
  }
  const YLRuntimeStatus status = yl_execution_context_enter(context);
  if (status != YL_RUNTIME_OK) {
    *error = error_at(location, "YLR3016", "unable to enter execution context: %s",
                      yl_runtime_status_name(status));
    return false;
  }
  *entered = true;
  return true;
}

// Works on the session's own copy of the configuration. Zero limits, null streams and an empty
// entry name mean "use the default", so a zero step limit does not mean unlimited.
void apply_config_defaults(YLVmEngineConfig* config) {
  if (config->entry_name == nullptr || config->entry_name[0] == '\0') config->entry_name = "Main";
  if (config->output_stream == nullptr) config->output_stream = stdout;
  if (config->error_stream == nullptr) config->error_stream = stderr;
  if (config->step_limit == 0) config->step_limit = YL_VM_DEFAULT_STEP_LIMIT;
  if (config->call_depth_limit == 0) config->call_depth_limit = YL_VM_DEFAULT_CALL_DEPTH_LIMIT;
}

// Copies the state's tables into the session by value, then points the core at the session's
// copies, not at the state's. Changes made while running therefore reach the state only through
// module_state_sync, and the session record must stay at its address while the core is in use.
void load_state(YLVmEngineSession* session, YLVmModuleState* state) {
  session->current_state = state;
  session->module = state->module;
  session->ir_module = state->ir_module;
  session->prepared = state->prepared;
  session->public_cells = state->public_cells;
  session->static_cells = state->static_cells;
  session->class_metadata = state->class_metadata;
  session->class_layouts = state->class_layouts;
  session->class_count = state->class_count;
  std::memcpy(session->active_module_id_hex, state->module_id_hex, sizeof(session->active_module_id_hex));
  session->core.module_state = state;
  session->core.module = state->module;
  session->core.public_cells = &session->public_cells;
  session->core.static_cells = &session->static_cells;
}

/* Session creation steps 3 to 6 on a zeroed record; false with the ERROR value in *error. */
bool session_init(YLVmEngineSession* session, YLExecutionContext* context, const YLBytecodeModule* module,
                  const YLVmEngineConfig* config, YLValue* error) {
  session->execution_context = context;
  session->start_ns = yl_platform_monotonic_time_ns();
  // With no configuration the zeroed record stays as it is, and apply_config_defaults then fills
  // in every field it handles.
  if (config != nullptr) session->config = *config;
  apply_config_defaults(&session->config);
  const YLIrModule* ir = yl_bytecode_ir_module(module);
  const YLBytecodePreparedModule* prepared = yl_bytecode_prepared_module(module);
  // The IR must have exactly the format version this engine was built with, and the prepared image
  // must exist. No module state has been allocated yet, but both callers still run
  // executor_cleanup, which finds zero states to free.
  if (ir == nullptr || ir->format_version != YL_IR_FORMAT_VERSION || prepared == nullptr) {
    *error = vm_engine_session_error_value(module, "YLR3023",
                                           "bytecode module has no valid prepared YVM dispatch image");
    return false;
  }
  auto* state = static_cast<YLVmModuleState*>(yl_xcalloc(1, sizeof(YLVmModuleState)));
  state->module = module;
  state->ir_module = ir;
  state->prepared = prepared;
  state->class_count = ir->class_count;
  // A module without classes keeps null tables and a count of zero, so the loops over classes do
  // nothing.
  if (ir->class_count > 0) {
    state->class_metadata =
        static_cast<YLClassMetadata**>(yl_xcalloc(ir->class_count, sizeof(YLClassMetadata*)));
    state->class_layouts =
        static_cast<YLVmClassLayout*>(yl_xcalloc(ir->class_count, sizeof(YLVmClassLayout)));
  }
  yl_bytecode_module_id_hex(module, state->module_id_hex);
  // Each global gets its cell before any code runs, with a null owner, which is what find_public
  // looks for. This must come before load_state, since the session would otherwise copy a table
  // without these cells.
  for (uint64_t i = 0; i < ir->global_count; ++i)
    persistent_get_or_add(&state->public_cells, nullptr, ir->global_names[i],
                          normalized_declared_type(ir->global_types[i]));
  session->module_states = state;
  session->module_state_count = 1;
  session->core.arena = yl_vm_frame_arena_create();
  load_state(session, state);
  module_state_sync(session);
  return true;
}

/* Frees the module states with their tables and class slots, the decoded code and the frame arena. */
void executor_cleanup(YLVmEngineSession* session) {
  // The session's copies are the current ones for the active state. Without this step the loop
  // below would free the tables as they stood at the last sync.
  module_state_sync(session);
  for (uint64_t i = 0; i < session->module_state_count; ++i) {
    YLVmModuleState* state = &session->module_states[i];
    qarvi::runtime::persistent_table_free(&state->public_cells);
    qarvi::runtime::persistent_table_free(&state->static_cells);
    for (uint64_t c = 0; c < state->class_count; ++c) {
      yl_class_metadata_release(state->class_metadata[c]);
      yl_object_layout_free(state->class_layouts[c].properties);
    }
    std::free(state->class_metadata);
    std::free(state->class_layouts);
  }
  std::free(session->module_states);
  session->module_states = nullptr;
  session->module_state_count = 0;
  session->current_state = nullptr;
  // These copies shared their storage with the tables just freed, so they are blanked to leave no
  // dangling pointers in the session.
  session->public_cells = YLPersistentCellTable{};
  session->static_cells = YLPersistentCellTable{};
  session->class_metadata = nullptr;
  session->class_layouts = nullptr;
  // Every frame must have ended by now, because the frame slots and their storage blocks go with
  // the cache.
  yl_vm_dispatch_cache_destroy(session->dispatch);
  session->dispatch = nullptr;
  yl_vm_frame_arena_destroy(session->core.arena);
  session->core = YLVmEngineCore{};
}

// Resets the caller's profile record for one run, so the figures of a kept session cover its
// latest call and not its lifetime. The size word is written again because the memset clears it
// too.
void clear_profile(YLVmProfile* profile) {
  if (profile == nullptr) return;
  std::memset(profile, 0, sizeof(*profile));
  profile->words[YL_VM_PROFILE_SIZE_WORD] = YL_VM_PROFILE_SIZE;
  profile->words[YL_VM_PROFILE_MODULES] = 1;
}

// Elapsed time counts from start_ns. A session call resets that at its start, while a one-shot run
// takes it in session_init, so its figure includes building the module state.
void finish_profile(YLVmEngineSession* session) {
  YLVmProfile* profile = session->config.profile;
  if (profile == nullptr) return;
  profile->words[YL_VM_PROFILE_INSTRUCTIONS] = session->steps;
  profile->words[YL_VM_PROFILE_ELAPSED_NS] = yl_platform_monotonic_time_ns() - session->start_ns;
}

// Takes ownership of the error and releases the value the result held before, so that neither
// leaks.
void result_failure(YLVmExecutionResult* result, YLValue error) {
  yl_value_release(&result->value);
  result->success = false;
  result->value = error;
  result->exit_code = 1;
}

/* Fills the result from the entry call's completion and reports a failure to profile and hook. */
void take_completion(YLVmEngineSession* session, YLVmExecutionResult* result, YLVmCompletion completion) {
  result->steps = session->steps;
  // The value moves into the result without a copy, and the result's owner must release it.
  // Success and exit code are separate matters: a run that returns 3 succeeds with exit code 3.
  if (completion.status == YL_VM_COMPLETION_NORMAL) {
    result->success = true;
    result->value = completion.value;
    result->exit_code = vm_entry_process_exit_code(&completion.value);
    return;
  }
  result_failure(result, completion.value);
}

// Called once the result holds its error. The profile event is emitted in every case, the debugger
// event only with a hook; the hook's answer is ignored, as the run has already failed.
void report_failure(YLVmEngineSession* session) {
  profile_emit(session, YL_VM_PROFILE_EVENT_FAILURE, nullptr, 0);
  if (session->config.debug_hook != nullptr)
    debug_emit(session, YL_VM_DEBUG_EVENT_RUN_ERROR, nullptr, nullptr, kNoBlock, 0);
}

// Starts the result as a failure with exit code 1, so an early return has only to store its error
// value.
void start_result(YLVmExecutionResult* result) {
  result->success = false;
  result->value = yl_value_null();
  result->steps = 0;
  result->exit_code = 1;
}

/* Asks the runtime for a collection and runs it when possible. */
void collect_in(YLRuntime* runtime) {
  if (runtime == nullptr) return;
  yl_runtime_request_collection(runtime);
  yl_runtime_maybe_collect(runtime);
}

// Searches the session's working table, ignoring ASCII case, and skips cells that have an owner.
// The answer points into the table's entries, so use it at once and do not keep it across code
// that may add cells.
YLPersistentCell* find_public(YLVmEngineSession* session, const char* name) {
  for (uint64_t i = 0; i < session->public_cells.count; ++i) {
    YLPersistentCell* entry = &session->public_cells.entries[i];
    if (entry->owner == nullptr && yl_ascii_iequal(entry->name, name)) return entry;
  }
  return nullptr;
}

}  // namespace

extern "C" {

// The context is entered only while the session is being built; later calls enter it again from
// the pointer kept in the session. On failure the answer is NULL and the error goes to *error_out,
// or is released when the caller gave no place for it.
YLVmEngineSession* yl_vm_engine_session_create(YLExecutionContext* context, const YLBytecodeModule* module,
                                               const YLVmEngineConfig* config, YLValue* error_out) {
  if (error_out != nullptr) *error_out = yl_value_null();
  bool entered = false;
  YLValue error = yl_value_null();
  if (!enter_context(context, &entered, &error, module)) {
    if (error_out != nullptr)
      *error_out = error;
    else
      yl_value_release(&error);
    return nullptr;
  }
  // Plain calloc is used so that exhausted memory can be reported as YLR3020. The zeroing matters
  // as well: session_init and executor_cleanup both rely on unset fields being null or zero.
  auto* session = static_cast<YLVmEngineSession*>(std::calloc(1, sizeof(YLVmEngineSession)));
  if (session == nullptr) {
    error = vm_engine_session_error_value(module, "YLR3020", "out of memory creating persistent YVM engine");
  } else if (!session_init(session, context, module, config, &error)) {
    // A failed session_init leaves cleanup to its caller, and executor_cleanup accepts a record
    // that was only partly filled.
    executor_cleanup(session);
    std::free(session);
    session = nullptr;
  }
  if (session == nullptr) {
    if (error_out != nullptr)
      *error_out = error;
    else
      yl_value_release(&error);
  }
  if (entered) yl_execution_context_leave(context);
  return session;
}

// Matches the plain or the qualified name, ignoring ASCII case, and the first hit in callable
// order wins. If two classes both have a method of the same plain name, that name finds the
// earlier one, so pass the qualified name to tell them apart.
const YLIrFunction* yl_vm_engine_session_find_function(const YLVmEngineSession* session, const char* name) {
  if (session == nullptr || name == nullptr || name[0] == '\0' || session->prepared == nullptr)
    return nullptr;
  const YLBytecodePreparedModule* prepared = session->prepared;
  for (uint64_t i = 0; i < prepared->callable_count; ++i) {
    const YLIrFunction* function = prepared->callable_functions[i];
    if (yl_ascii_iequal(function->name, name) || yl_ascii_iequal(function->qualified_name, name))
      return function;
  }
  return nullptr;
}

// The flag covers a whole session call, including its debugger events, and the frame check covers
// code still on the frame chain. A NULL session counts as not busy.
bool yl_vm_engine_session_is_busy(const YLVmEngineSession* session) {
  return session != nullptr && (session->busy != 0 || session->core.current_frame != nullptr);
}

YLVmExecutionResult* yl_vm_engine_session_call_with_receiver(
    YLVmExecutionResult* result, YLVmEngineSession* session, const YLIrFunction* function,
    const YLValue* receiver, const YLValue* arguments, size_t argument_count) {
  // The checks that follow run before the context is entered and before any counter is reset, so a
  // refused call leaves the session and its profile untouched.
  start_result(result);
  if (session == nullptr) {
    result->value = vm_engine_session_error_value(nullptr, "YLR3020", "persistent YVM engine is required");
    return result;
  }
  const YLBytecodeModule* module = session->module;
  if (yl_vm_engine_session_is_busy(session)) {
    result->value =
        vm_engine_session_error_value(module, "YLR3020", "persistent YVM engine is already executing");
    return result;
  }
  // Kinds are compared by their order in the enum: everything up to METHOD may be called here,
  // whereas a one-shot run stops at PROCEDURE.
  if (function == nullptr || function->kind > YL_IR_FUNCTION_KIND_METHOD) {
    result->value =
        vm_engine_session_error_value(module, "YLR3001", "requested session routine is not callable");
    return result;
  }
  // The count must match exactly: a routine with two parameters called with one argument fails
  // with YLR3002, with no filling in of missing ones.
  if (argument_count != function->parameter_count) {
    result->value = vm_engine_session_error_value(
        module, "YLR3002", "callback argument count does not match routine parameters");
    return result;
  }
  if (argument_count > 0 && arguments == nullptr) {
    result->value = vm_engine_session_error_value(module, "YLR3002", "callback arguments are required");
    return result;
  }
  bool entered = false;
  YLValue error = yl_value_null();
  if (!enter_context(session->execution_context, &entered, &error, module)) {
    result->value = error;
    return result;
  }
  // Set before the first debugger event, so a hook that calls back into this session gets the
  // "already executing" error instead of disturbing the run.
  session->busy = 1;
  session->core.current_frame = nullptr;
  // Steps and depth start again for each call, while the PUBLIC cells are left alone and carry
  // their values from one call to the next.
  session->steps = 0;
  session->depth = 0;
  session->start_ns = yl_platform_monotonic_time_ns();
  clear_profile(session->config.profile);
  const bool hooked = session->config.debug_hook != nullptr;
  // A false answer from the hook aborts the run before the routine is entered. The end event, the
  // profile and the clean-up below still take place.
  if (hooked && !debug_emit(session, YL_VM_DEBUG_EVENT_RUN_START, nullptr, nullptr, kNoBlock, 0)) {
    result->value = error_at(qarvi::vm::source_loc_from_span(&function->span), "YLR3022",
                             "execution was aborted by the YVM debugger hook");
    report_failure(session);
  } else {
    YLVmModuleState* state = session->current_state;
    // A method runs in the module state its object came from. An identity of zero in both halves
    // means none is recorded, so the current state is kept, as it is when the lookup finds no
    // owner.
    if (receiver != nullptr && receiver->kind == YL_VALUE_OBJECT) {
      const YLObject* object = yl_value_as_object(receiver);
      if (object != nullptr && (object->module_id_high != 0 || object->module_id_low != 0)) {
        YLVmModuleState* owner =
            module_state_find_identity(session, object->module_id_high, object->module_id_low);
        if (owner != nullptr) state = owner;
      }
    }
    const YLVmCompletion completion =
        invoke_vm_function(session, state, function, receiver, arguments, argument_count, nullptr,
                           qarvi::vm::source_loc_from_span(&function->span));
    take_completion(session, result, completion);
    if (!result->success) report_failure(session);
  }
  if (hooked) debug_emit(session, YL_VM_DEBUG_EVENT_RUN_END, nullptr, nullptr, kNoBlock, 0);
  finish_profile(session);
  // Stores the working tables back in the current state, so that what the call added or changed is
  // there for the next activation or clean-up.
  module_state_sync(session);
  session->busy = 0;
  // Runs after busy is cleared but before the context is left, so the runtime being collected is
  // still the thread's current one.
  collect_in(yl_execution_context_runtime(session->execution_context));
  if (entered) yl_execution_context_leave(session->execution_context);
  return result;
}

YLVmExecutionResult* yl_vm_engine_session_call(YLVmExecutionResult* result, YLVmEngineSession* session,
                                               const YLIrFunction* function, const YLValue* arguments,
                                               size_t argument_count) {
  return yl_vm_engine_session_call_with_receiver(result, session, function, nullptr, arguments,
                                                 argument_count);
}

YLRuntimeStatus yl_vm_engine_session_get_global(YLVmEngineSession* session, const char* name,
                                                YLValue* value_out) {
  // The output is set to null before the other checks, so after any failure the caller holds a
  // value it can release.
  if (value_out == nullptr) return YL_RUNTIME_INVALID_ARGUMENT;
  *value_out = yl_value_null();
  if (session == nullptr || name == nullptr || name[0] == '\0') return YL_RUNTIME_INVALID_ARGUMENT;
  if (yl_vm_engine_session_is_busy(session)) return YL_RUNTIME_BUSY;
  bool entered = false;
  YLValue error = yl_value_null();
  // There is no way to hand an error value out of this function, so it is released and only the
  // status tells of the context failure.
  if (!enter_context(session->execution_context, &entered, &error, session->module)) {
    yl_value_release(&error);
    return YL_RUNTIME_WRONG_THREAD;
  }
  const YLPersistentCell* entry = find_public(session, name);
  YLRuntimeStatus status = YL_RUNTIME_NOT_FOUND;
  // An entry whose cell is not there yet is reported as not found. Otherwise the caller gets its
  // own copy, to be released separately from the variable.
  if (entry != nullptr && entry->cell != nullptr) {
    *value_out = yl_value_copy(entry->cell->value);
    status = YL_RUNTIME_OK;
  }
  if (entered) yl_execution_context_leave(session->execution_context);
  return status;
}

YLRuntimeStatus yl_vm_engine_session_set_global(YLVmEngineSession* session, const char* name,
                                                const YLValue* value, YLValue* error_out) {
  if (error_out != nullptr) *error_out = yl_value_null();
  if (session == nullptr || name == nullptr || name[0] == '\0' || value == nullptr)
    return YL_RUNTIME_INVALID_ARGUMENT;
  if (yl_vm_engine_session_is_busy(session)) return YL_RUNTIME_BUSY;
  bool entered = false;
  YLValue error = yl_value_null();
  if (!enter_context(session->execution_context, &entered, &error, session->module)) {
    if (error_out != nullptr)
      *error_out = error;
    else
      yl_value_release(&error);
    return YL_RUNTIME_WRONG_THREAD;
  }
  YLPersistentCell* entry = find_public(session, name);
  // Assigning does not create variables: an unknown name gives NOT_FOUND with *error_out left
  // null, so check the status and not only the error.
  YLRuntimeStatus status = YL_RUNTIME_NOT_FOUND;
  if (entry != nullptr) {
    const YLSourceLocation location{
        session->module != nullptr ? module_source_name(session->module) : "<widget-binding>", 0, 1, 1};
    // The store receives a copy, so the caller's value remains its own. A refused assignment gives
    // NATIVE_ERROR with the reason in the error value.
    if (cell_assign(nullptr, entry->cell, yl_value_copy(*value), name, &error, location)) {
      status = YL_RUNTIME_OK;
    } else {
      status = YL_RUNTIME_NATIVE_ERROR;
      if (error_out != nullptr)
        *error_out = error;
      else
        yl_value_release(&error);
    }
  }
  if (entered) yl_execution_context_leave(session->execution_context);
  return status;
}

// On BUSY or WRONG_THREAD nothing has been freed: the session is still alive and the caller must
// destroy it later.
YLRuntimeStatus yl_vm_engine_session_destroy(YLVmEngineSession* session) {
  if (session == nullptr) return YL_RUNTIME_OK;
  if (yl_vm_engine_session_is_busy(session)) return YL_RUNTIME_BUSY;
  bool entered = false;
  YLValue error = yl_value_null();
  if (!enter_context(session->execution_context, &entered, &error, session->module)) {
    yl_value_release(&error);
    return YL_RUNTIME_WRONG_THREAD;
  }
  executor_cleanup(session);
  // The collection follows the clean-up so that it can reclaim what the session held. The record
  // itself is freed last, because these lines still read the context from it.
  collect_in(yl_execution_context_runtime(session->execution_context));
  if (entered) yl_execution_context_leave(session->execution_context);
  std::free(session);
  return YL_RUNTIME_OK;
}

YLVmExecutionResult* yl_vm_engine_execute_in_context(YLVmExecutionResult* result, YLExecutionContext* context,
                                                     const YLBytecodeModule* module,
                                                     const YLVmEngineConfig* config) {
  start_result(result);
  bool entered = false;
  YLValue error = yl_value_null();
  if (!enter_context(context, &entered, &error, module)) {
    result->value = error;
    return result;
  }
  // The session sits on this function's native stack. The core's pointers into it hold because it
  // stays in place until executor_cleanup has run.
  YLVmEngineSession session{};
  if (!session_init(&session, context, module, config, &error)) {
    result->value = error;
    executor_cleanup(&session);
    if (entered) yl_execution_context_leave(context);
    return result;
  }
  clear_profile(session.config.profile);
  const bool hooked = session.config.debug_hook != nullptr;
  const YLSourceLocation location = default_location(module);
  const char* entry_name = session.config.entry_name;
  const YLIrFunction* entry = yl_bytecode_find_function(module, entry_name);
  // The debugger's start event comes before the entry checks, so an abort takes precedence over a
  // missing entry, and a missing entry still produces start and end events.
  if (hooked && !debug_emit(&session, YL_VM_DEBUG_EVENT_RUN_START, nullptr, nullptr, kNoBlock, 0)) {
    result->value = error_at(location, "YLR3022", "execution was aborted by the YVM debugger hook");
  } else if (entry == nullptr || entry->kind > YL_IR_FUNCTION_KIND_PROCEDURE) {
    result->value = error_at(location, "YLR3001", "entry routine '%s' was not found in bytecode module '%s'",
                             entry_name, yl_bytecode_module_name(module));
  } else if (entry->parameter_count > 0) {
    result->value = error_at(qarvi::vm::source_loc_from_span(&entry->span), "YLR3002",
                             "entry routine '%s' must not declare parameters", entry_name);
  } else {
    const YLVmCompletion completion =
        invoke_vm_function(&session, session.current_state, entry, nullptr, nullptr, 0, nullptr, location);
    take_completion(&session, result, completion);
  }
  // One test reports the failures of all the branches above, whether abort, bad entry or run-time
  // error, so none of them reports on its own.
  if (!result->success) report_failure(&session);
  if (hooked) debug_emit(&session, YL_VM_DEBUG_EVENT_RUN_END, nullptr, nullptr, kNoBlock, 0);
  finish_profile(&session);
  // Clean-up must follow the last event and the profile, which both still read the session.
  executor_cleanup(&session);
  collect_in(yl_runtime_current());
  if (entered) yl_execution_context_leave(context);
  return result;
}

}  // extern "C"

namespace qarvi::vm {

// For failures reported without a running frame: the location is the module's default one, and the
// message is passed as fixed text, not as a format.
YLValue vm_engine_session_error_value(const YLBytecodeModule* module, const char* code, const char* message) {
  return yl_value_error(code, message, default_location(module));
}

YLValue vm_session_error(YLVmEngineSession* session, const char* code, YLSourceLocation location,
                         const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  YLValue error = qarvi::runtime::make_runtime_errorv(yl_vm_core_stack(&session->core), code, location,
                                                      format, arguments);
  va_end(arguments);
  return error;
}

// Reduces a whole number to the range 0 to 255: 300 gives 44 and -1 gives 255. Any other value,
// such as 2.5, an infinity or a string, gives 0.
int32_t vm_entry_process_exit_code(const YLValue* value) {
  int64_t whole = 0;
  if (value->kind == YL_VALUE_INTEGER) {
    whole = value->as.integer;
  } else if (value->kind == YL_VALUE_NUMBER) {
    const double number = value->as.number;
    // The cast below is undefined outside the 64-bit range, hence these bounds. The lower one,
    // -2^63, is itself allowed; the upper one, 2^63, is not, as the largest integer is 2^63 - 1.
    if (!std::isfinite(number) || std::trunc(number) != number || number < -9223372036854775808.0 ||
        number >= 9223372036854775808.0)
      return 0;
    whole = static_cast<int64_t>(number);
  } else {
    return 0;
  }
  // In C++ the remainder takes the sign of the dividend: -300 % 256 is -44, and adding 256 gives
  // 212. An exact multiple such as -256 leaves 0 and needs no correction.
  const int64_t remainder = whole % 256;
  return static_cast<int32_t>(remainder < 0 ? remainder + 256 : remainder);
}

void module_state_sync(YLVmEngineSession* session) {
  YLVmModuleState* state = session->current_state;
  if (state == nullptr) return;
  state->public_cells = session->public_cells;
  state->static_cells = session->static_cells;
  state->class_metadata = session->class_metadata;
  state->class_layouts = session->class_layouts;
  state->class_count = session->class_count;
}

// The old state is synced before the new one is loaded, since loading overwrites the working
// copies. Activating the current state must do nothing, because a reload would replace the live
// copies with the older ones stored in it.
void module_state_activate(YLVmEngineSession* session, YLVmModuleState* state) {
  if (state == nullptr || state == session->current_state) return;
  module_state_sync(session);
  load_state(session, state);
}

YLVmModuleState* module_state_find_identity(YLVmEngineSession* session, uint64_t high, uint64_t low) {
  for (uint64_t i = 0; i < session->module_state_count; ++i) {
    const YLBytecodeModule* module = session->module_states[i].module;
    if (yl_bytecode_module_id_high64(module) == high && yl_bytecode_module_id_low64(module) == low)
      return &session->module_states[i];
  }
  // With a single module state that state is the answer even when the identity differs. NULL is
  // therefore possible only with no states or with several, and callers must handle it.
  return session->module_state_count == 1 ? &session->module_states[0] : nullptr;
}

}  // namespace qarvi::vm
