/* The call protocol: entering and leaving frames, the return-type check and invoke_vm_function. */
#include "vm/call_protocol.h"

#include <pthread.h>

#include "vm/console_output.h"
#include "vm/dispatch.h"
#include "vm/profiler.h"

using namespace qarvi::vm;

namespace qarvi::vm {

namespace {

/* Native nesting of invoke_vm_function calls made from outside the loop (method and code-block calls
 * of other components); past it the call fails instead of exhausting the native stack. */
constexpr uint32_t kMaxNativeNesting = 2000;

// Wording for error messages only; every kind other than a method or closure reads as "function".
const char* kind_word(const YLIrFunction* function) {
  if (function->kind == YL_IR_FUNCTION_KIND_METHOD) return "method";
  if (function->kind == YL_IR_FUNCTION_KIND_CLOSURE) return "code block";
  return "function";
}

FILE* trace_stream(const YLVmEngineSession* s) {
  return s->config.error_stream != nullptr ? s->config.error_stream : stderr;
}

/* The lowest stack address from which this thread may start another outside call: a quarter of its
 * stack stays in reserve for the code below the check. 0 when the stack bounds are unknown. Outside
 * calls nest natively (a built-in calling back into the loop), and their frames are far larger in
 * instrumented builds, so the count limit alone cannot keep them inside the stack. */
uintptr_t native_stack_floor() {
  // Computed once per thread, since each thread has its own stack. For an 8 MiB stack the floor
  // lies 2 MiB above its lowest address, so outside calls may start while the frame address is
  // still in the upper 6 MiB.
  thread_local const uintptr_t floor = [] {
    pthread_attr_t attributes;
    // On failure the floor is 0. No frame address is below that, so the stack check in
    // invoke_vm_function then passes and the nesting count alone limits the calls.
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return uintptr_t{0};
    void* lowest = nullptr;
    size_t size = 0;
    uintptr_t answer = 0;
    if (pthread_attr_getstack(&attributes, &lowest, &size) == 0)
      answer = reinterpret_cast<uintptr_t>(lowest) + size / 4;
    pthread_attr_destroy(&attributes);
    return answer;
  }();
  return floor;
}

/* Keeps the native nesting of outside calls counted for the duration of one call. */
struct NestingGuard {
  // The count goes up here and down in the destructor, so it balances however the guarded scope is
  // left. The cache must outlive the guard.
  explicit NestingGuard(YLVmDispatchCache* cache) : cache(cache) { ++cache->native_nesting; }
  ~NestingGuard() { --cache->native_nesting; }
  YLVmDispatchCache* cache;
};

/* Copies the arguments a call takes from the caller's registers into the scratch array. */
const YLValue* gather_arguments(YLVmDispatchCache* cache, const CallArguments& arguments) {
  // Without a call instruction the values already form a plain array and are handed on uncopied.
  if (arguments.call == nullptr) return arguments.values;
  // The scratch array only grows and is shared by all calls of the session, so the returned
  // pointer holds only until the next gathering. Operands {5, 2} put register 5 in scratch[0] and
  // register 2 in scratch[1]. The values are assigned without yl_value_copy, so the scratch owns
  // nothing and must not release them.
  if (cache->scratch.size() < arguments.count) cache->scratch.resize(arguments.count);
  for (uint64_t i = 0; i < arguments.count; ++i)
    cache->scratch[i] = arguments.values[arguments.call->operands[i]];
  return cache->scratch.data();
}

/* The register plan of a function with direct registers, asked for once after its first frame. */
void ask_register_plan(YLVmEngineSession* s, FunctionCode* code) {
  const YLIrFunction* function = code->function;
  // Async functions and those without direct registers leave here every time, keep a null plan and
  // so always enter through prepare_general.
  if (code->register_plan_asked || !code->direct_registers ||
      (function->flags & YL_IR_FUNCTION_FLAG_ASYNC) != 0)
    return;
  code->register_plan = frame_quick_plan(&s->core, function);
  // Set even when the plan came back null, so a function that has none is not asked about again
  // after each general entry.
  code->register_plan_asked = true;
  code->owned_cells = code->register_plan != nullptr && frame_plan_owned_cells(code->register_plan);
  code->immediate_cells = code->register_plan != nullptr && frame_plan_immediate_cells(code->register_plan);
  // Read by rests() when a frame ends. Iterators or a try block rule resting out, as does a plan
  // whose cells are not owned; such frames go through frame_release instead.
  code->may_rest = code->owned_cells && function->iterator_count == 0 && !code->has_try;
}

}  // namespace

YLValue abort_error(YLVmEngineSession* s, YLSourceLocation location) {
  return vm_session_error(s, "YLR3022", location, "execution was aborted by the YVM debugger hook");
}

// Reached from check_return when the value's kind is not among those kept as they are. Expects a
// normal completion and leaves either a value that fits the return rule or an error, with the
// refused value released.
__attribute__((noinline)) void check_return_slow(YLVmEngineSession* s, const FunctionCode* code,
                                                 YLVmCompletion* completion) {
  // A value returned under this rule is dropped without an error, and the caller sees null.
  if (code->return_rule == ReturnRule::kNull) {
    yl_value_release(&completion->value);
    completion->value = yl_value_null();
    return;
  }
  if (runtime_type_assignable(code->return_type, &completion->value)) return;
  const YLIrFunction* function = code->function;
  // The message reads the kind of the returned value, so the error is built before that value is
  // released.
  YLValue error =
      vm_session_error(s, "YLR3004", source_loc_from_span(&function->span),
                       "%s '%s' returned %s but declares %s", kind_word(function), function->qualified_name,
                       yl_value_kind_name(completion->value.kind), yl_type_name(code->return_type));
  yl_value_release(&completion->value);
  *completion = yl_vm_completion_error(error);
}

// `passed` lands in the receiver field for kMethod and in the code block field for kCodeBlock; for
// kRoutine both stay null. The argument count comes from the call instruction's operands, and the
// frame and block restarted are those of `record`.
template <RestartShape Shape>
__attribute__((noinline)) bool restart_from_registers(YLVmEngineSession* s, FrameRecord* record,
                                                      const FunctionCode* code, const YLValue* registers,
                                                      const YLIrInstruction* call, const YLValue* passed,
                                                      const YLSourceLocation* call_site) {
  const FrameRestart<Shape, ArgumentRegisters> restart{
      Shape == RestartShape::kMethod ? passed : nullptr, Shape == RestartShape::kCodeBlock ? passed : nullptr,
      ArgumentRegisters{registers, call->operands}, call->operand_count, call_site};
  return frame_restart(&s->core, &record->frame, code->register_plan, code->function, restart,
                       &record->block);
}

// The counterpart for call groups: arguments are read from the caller's cells through the group's
// slot list and count, so no register has to be loaded first.
template <RestartShape Shape>
__attribute__((noinline)) bool restart_from_slots(YLVmEngineSession* s, FrameRecord* record,
                                                  const FunctionCode* code, YLRuntimeCell* const* cells,
                                                  const CallGroup* group, const YLValue* passed,
                                                  const YLSourceLocation* call_site) {
  const FrameRestart<Shape, ArgumentSlots> restart{
      Shape == RestartShape::kMethod ? passed : nullptr, Shape == RestartShape::kCodeBlock ? passed : nullptr,
      ArgumentSlots{cells, group->argument_slots}, group->argument_count, call_site};
  return frame_restart(&s->core, &record->frame, code->register_plan, code->function, restart,
                       &record->block);
}

// The template bodies are in this source file while inline functions in the header call them, so
// each shape used there must be instantiated here or linking fails.
template bool restart_from_registers<RestartShape::kRoutine>(YLVmEngineSession*, FrameRecord*,
                                                             const FunctionCode*, const YLValue*,
                                                             const YLIrInstruction*, const YLValue*,
                                                             const YLSourceLocation*);
template bool restart_from_registers<RestartShape::kMethod>(YLVmEngineSession*, FrameRecord*,
                                                            const FunctionCode*, const YLValue*,
                                                            const YLIrInstruction*, const YLValue*,
                                                            const YLSourceLocation*);
template bool restart_from_registers<RestartShape::kCodeBlock>(YLVmEngineSession*, FrameRecord*,
                                                               const FunctionCode*, const YLValue*,
                                                               const YLIrInstruction*, const YLValue*,
                                                               const YLSourceLocation*);
// No kRoutine version is needed for slots, because restart_group chooses only between a method and
// a code block.
template bool restart_from_slots<RestartShape::kMethod>(YLVmEngineSession*, FrameRecord*, const FunctionCode*,
                                                        YLRuntimeCell* const*, const CallGroup*,
                                                        const YLValue*, const YLSourceLocation*);
template bool restart_from_slots<RestartShape::kCodeBlock>(YLVmEngineSession*, FrameRecord*,
                                                           const FunctionCode*, YLRuntimeCell* const*,
                                                           const CallGroup*, const YLValue*,
                                                           const YLSourceLocation*);

// The slow way into a frame, taken for calls from outside the loop, for observed calls and when no
// register tier fits. It only prepares: on failure commit_entry is not reached, so depth and top
// slot stay as they were and enter_frame releases the constructor's object.
__attribute__((noinline)) bool prepare_general(YLVmEngineSession* s, FrameSlot* next, Call call,
                                               YLSourceLocation call_site, YLVmCompletion* completion) {
  // The depth grows only in commit_entry, so with a limit of 100 a call made at depth 99 enters
  // and one made at depth 100 fails. The test precedes any change to the slot, so a refused call
  // leaves the resting record usable.
  if (s->depth >= s->config.call_depth_limit) {
    *completion = yl_vm_completion_error(vm_session_error(s, "YLR3008", call_site,
                                                          "call depth limit of %zu was exceeded",
                                                          static_cast<size_t>(s->config.call_depth_limit)));
    return false;
  }
  FunctionCode* code = call.target;
  const YLValue* arguments = gather_arguments(s->dispatch, call.arguments);
  /* the record takes another frame: what rested in it may no longer restart there */
  next->block()->resting = nullptr;
  YLValue error = yl_value_null();
  const auto prepare = code->direct_registers ? frame_prepare_direct : frame_prepare;
  if (!prepare(&s->core, next->frame(), code->function, call.receiver, arguments, call.arguments.count,
               call.code_block, call_site, &error)) {
    *completion = yl_vm_completion_error(error);
    return false;
  }
  // Asked only after a successful preparation. A non-null plan therefore proves that the function
  // passed the general checks once, which answer_constant_call relies on.
  ask_register_plan(s, code);
  return true;
}

// Runs after the frame has been committed, so the depth printed already counts this call. A false
// answer does not undo the entry: the frame stays on the stack, and commit_entry marks it aborted
// so that the loop ends it.
__attribute__((noinline)) bool report_entry(YLVmEngineSession* s, FrameSlot* entered,
                                            YLSourceLocation call_site, YLVmCompletion* completion) {
  YLVmFrame* frame = entered->frame();
  const YLIrFunction* function = frame->function;
  if (s->config.trace_calls)
    vm_write_trace(trace_stream(s), "[yvm-dispatch] enter %s depth=%zu\n", function->qualified_name,
                   static_cast<size_t>(s->depth));
  if (s->config.profiling || s->config.profile_sink != nullptr)
    profile_emit(s, YL_VM_PROFILE_EVENT_ENTER, frame, 0);
  if (s->config.debug_hook != nullptr &&
      !debug_emit(s, YL_VM_DEBUG_EVENT_ENTER, frame, nullptr, function->entry_block, 0)) {
    *completion = yl_vm_completion_error(abort_error(s, call_site));
    return false;
  }
  return true;
}

// finish_frame calls this before leave_frame, while the frame, its call site and the depth still
// belong to the ending call.
__attribute__((noinline)) void report_exit(YLVmEngineSession* s, FrameSlot* fs, YLVmCompletion* completion) {
  YLVmFrame* frame = fs->frame();
  if (s->config.profiling || s->config.profile_sink != nullptr)
    profile_emit(s, YL_VM_PROFILE_EVENT_LEAVE, frame, 0);
  // The hook hears of every leave, also one by error, but its abort replaces only a normal
  // completion; an error already under way is kept.
  if (s->config.debug_hook != nullptr &&
      !debug_emit(s, YL_VM_DEBUG_EVENT_LEAVE, frame, nullptr, frame->current_block,
                  frame->instruction_index) &&
      completion->status == YL_VM_COMPLETION_NORMAL) {
    yl_value_release(&completion->value);
    *completion = yl_vm_completion_error(abort_error(s, frame->call_site));
  }
  // The trace comes last, so a return that the debugger has just aborted is printed as "throw".
  if (s->config.trace_calls)
    vm_write_trace(trace_stream(s), "[yvm-dispatch] leave %s depth=%zu flow=%s\n",
                   frame->function->qualified_name, static_cast<size_t>(s->depth),
                   completion->status == YL_VM_COMPLETION_NORMAL ? "return" : "throw");
}

namespace {

/* Whether constant calls that end at step `after` may be answered now, with `margin` bytes of stack
 * above the floor (measured at the caller's frame, hence in line). */
__attribute__((always_inline)) inline bool constant_answers_fit(const YLVmEngineSession* s, uint64_t after,
                                                                uintptr_t margin) {
  // OR with 1023 gives the last step of the current block of 1,024. From step 1020 a two-step call
  // ends at 1022 and fits; from 1022 it would end at 1024, past 1023, and is refused so that the
  // ordinary path meets the collection point.
  return s->depth < s->config.call_depth_limit && s->dispatch->native_nesting < kMaxNativeNesting &&
         after <= s->config.step_limit && after <= (s->steps | 1023u) &&
         reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) >= native_stack_floor() + margin;
}

}  // namespace

// Every test comes before the first change, so a false answer leaves the session's steps untouched
// and the caller can make the ordinary call instead.
bool answer_constant_call(YLVmEngineSession* s, const YLIrFunction* function, YLValue* value) {
  if (s->dispatch == nullptr || !calls_are_plain(s->config)) return false;
  FunctionCode* code = function_code(s, function);
  const uint64_t after = s->steps + 2;
  // The plan is tested as proof of an earlier general entry, not used to build a frame.
  if (!code->returns_constant || code->register_plan == nullptr || !constant_answers_fit(s, after, 0))
    return false;
  // With returns_constant set, the entry instruction is the one that makes the result, so its
  // immediate is all that is needed.
  Op* constant = code->entry_op;
  switch (constant->code) {
    case YL_IR_OP_CONST_INTEGER:
      *value = yl_value_integer(constant->imm.integer);
      break;
    case YL_IR_OP_CONST_NUMBER:
      *value = yl_value_number(constant->imm.number);
      break;
    case YL_IR_OP_CONST_LOGICAL:
      *value = yl_value_logical(constant->imm.logical);
      break;
    case YL_IR_OP_CONST_STRING:
      // The string value is made on the first answer and kept in the instruction; later answers
      // copy it. Missing text counts as an empty string. The caller gets its own copy to release,
      // and the kept one stays.
      if (constant->imm.constant == nullptr)
        constant->imm.constant = code->string_constant(
            constant->prepared->instruction->text != nullptr ? constant->prepared->instruction->text : "");
      *value = yl_value_copy(*constant->imm.constant);
      break;
    default:
      *value = yl_value_null();
      break;
  }
  s->steps = after;
  count_constant_answers(1);
  return true;
}

// Counts the steps of a whole batch but produces no values; those are left to the caller. At step
// 100, three calls move the counter to 106. From step 0, 511 calls end at 1022 and fit, while 512
// would reach 1024 and are refused together.
bool answer_constant_calls(YLVmEngineSession* s, uint64_t count) {
  // The calls answered one at a time would run a few frames deeper than this: the margin leaves the
  // last bytes above the floor to them.
  constexpr uintptr_t kDeeperFrames = 16 * 1024;
  if (s->dispatch == nullptr || !calls_are_plain(s->config)) return false;
  const uint64_t after = s->steps + 2 * count;
  if (!constant_answers_fit(s, after, kDeeperFrames)) return false;
  s->steps = after;
  count_constant_answers(count);
  return true;
}

}  // namespace qarvi::vm

extern "C" {

// Runs in a fixed order: activate the module state, check the nesting limits, enter a frame, run
// the loop until it has a completion, then restore the previous state. Failures come back as error
// completions, and the arguments remain the caller's.
YLVmCompletion invoke_vm_function(YLVmEngineSession* session, YLVmModuleState* state,
                                  const YLIrFunction* function, const YLValue* receiver,
                                  const YLValue* arguments, size_t argument_count, const YLValue* code_block,
                                  YLSourceLocation call_site) {
  // Answered before the session is touched, so there is no state to restore on this path.
  if (function == nullptr)
    return yl_vm_completion_error(
        make_runtime_error(nullptr, "YLR3017", call_site, "YVM call target is missing"));
  // Created on the first call and kept in the session, so later calls reuse its decoded code and
  // frame slots.
  if (session->dispatch == nullptr) session->dispatch = new YLVmDispatchCache();
  YLVmDispatchCache* cache = session->dispatch;
  // Kept for the end of the call. After this point no branch returns early, because each must pass
  // the restoring steps at the bottom.
  YLVmModuleState* remembered = session->current_state;
  module_state_activate(session, state != nullptr ? state : remembered);
  YLVmCompletion completion = yl_vm_completion_normal(yl_value_null());
  // Both limits are tested before the guard counts this call, so a refused call does not change
  // the nesting. The count is compared first, then the stack address.
  if (cache->native_nesting >= qarvi::vm::kMaxNativeNesting) {
    completion = yl_vm_completion_error(
        vm_session_error(session, "YLR3008", call_site, "native call nesting limit of %u was exceeded",
                         static_cast<unsigned>(qarvi::vm::kMaxNativeNesting)));
  } else if (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < qarvi::vm::native_stack_floor()) {
    completion = yl_vm_completion_error(vm_session_error(
        session, "YLR3008", call_site, "native call nesting of %u exhausted the thread's stack reserve",
        static_cast<unsigned>(cache->native_nesting)));
  } else {
    // Lives only in this branch, so the count is back down before the module state is restored.
    qarvi::vm::NestingGuard nesting(cache);
    // Code is looked up in the session's active module, so this must follow module_state_activate.
    // The null call instruction marks the arguments as a plain array, which sends enter_frame to
    // the general preparation.
    const qarvi::vm::Call call{qarvi::vm::function_code(session, function), receiver, code_block,
                               qarvi::vm::CallArguments{arguments, nullptr, argument_count}};
    const qarvi::vm::Entry entry =
        qarvi::vm::enter_frame(session, nullptr, nullptr, call, yl_value_null(), call_site,
                               qarvi::vm::calls_are_plain(session->config), &completion);
    // Without a slot, entering failed and the completion already holds the error. An aborted entry
    // still goes to the loop, since its frame is on the stack and has to be ended.
    if (entry.slot != nullptr)
      completion = qarvi::vm::run_loop(session, cache->top - 1, entry.aborted, completion);
  }
  // Works on whichever state the session has active, so it comes before the switch back to the
  // remembered one.
  module_state_sync(session);
  module_state_activate(session, remembered);
  return completion;
}

}  // extern "C"
