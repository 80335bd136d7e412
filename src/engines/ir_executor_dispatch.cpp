// The IR executor's instruction loop: one pass per instruction of the current frame, the 47 opcodes.
#include <cstdio>

#include "engines/engine_options.h"
#include "engines/ir_executor_internal.h"
#include "runtime/decimal.h"
#include "runtime/native_module.h"
#include "runtime/platform.h"
#include "vm/frame.h"
#include "vm/objects.h"

namespace qarvi_irexec {

namespace {

// Used for texts that are compared, printed or handed on as a C string, so the code after it needs
// no null test of its own.
const char* or_empty(const char* text) {
  return text != nullptr ? text : "";
}

// Keeps a null import name from reaching a %s in the import errors; the message then names
// "<import>" instead.
const char* or_import(const char* text) {
  return text != nullptr ? text : "<import>";
}

/* The PUBLIC cell of `name`, made on first use with the type of the module global of that name. */
YLRuntimeCell* global_cell(State& state, const char* name) {
  // The names are matched without regard to ASCII case and the first match wins. A name the module
  // doesn't list keeps a null type name, which goes through normalized_declared_type like any
  // other.
  const char* type_name = nullptr;
  for (uint64_t i = 0; i < state.module->global_count; ++i) {
    if (yl_ascii_iequal(state.module->global_names[i], name)) {
      type_name = state.module->global_types[i];
      break;
    }
  }
  // The null owner is also what slot_cell passes for a PUBLIC slot, so a global and a PUBLIC slot
  // of the same name work on one shared cell.
  return persistent_get_or_add(&state.public_cells, nullptr, name, normalized_declared_type(type_name))->cell;
}

/* Immediate values built in place (their constructors are out-of-line functions). */
inline YLValue integer_value(int64_t x) {
  YLValue value{};
  value.kind = YL_VALUE_INTEGER;
  value.as.integer = x;
  return value;
}

// Stores exactly 1 or 0, whatever truth value the caller computed.
inline YLValue logical_value(bool x) {
  YLValue value{};
  value.kind = YL_VALUE_LOGICAL;
  value.as.logical = x ? 1 : 0;
  return value;
}

// Call it only after is_numeric has accepted the value: every kind but INTEGER and NUMBER goes to
// the decimal test. For a NUMBER, -0.0 counts as zero and NaN does not, since NaN compares unequal
// to 0.0.
bool is_zero(const YLValue* value) {
  switch (value->kind) {
    case YL_VALUE_INTEGER:
      return value->as.integer == 0;
    case YL_VALUE_NUMBER:
      return value->as.number == 0.0;
    default:
      return yl_decimal_is_zero(value);
  }
}

// The kinds is_zero can judge; keep the two in step when a numeric kind is added.
bool is_numeric(const YLValue* value) {
  return value->kind == YL_VALUE_INTEGER || value->kind == YL_VALUE_NUMBER || value->kind == YL_VALUE_DECIMAL;
}

// Builds the array from copies, so the items stay the caller's to release. If an append fails, the
// partly filled array is released and *ok is false; the caller then must not use the returned
// value.
YLValue make_array(const std::vector<YLValue>& items, bool* ok) {
  YLValue array = yl_value_array();
  for (const YLValue& item : items) {
    if (!yl_array_append(&array, yl_value_copy(item))) {
      yl_value_release(&array);
      *ok = false;
      return array;
    }
  }
  *ok = true;
  return array;
}

// Reads the items as key, value, key, value. Four items make two entries, while three fail the
// parity test before anything is stored. A failed store ends the loop, and the partly built map is
// released.
YLValue make_map(const std::vector<YLValue>& items, bool* ok) {
  YLValue map = yl_value_map();
  *ok = items.size() % 2 == 0;
  // Stepping by two is in range only because *ok already vouches for an even count; that is why
  // the loop tests *ok first.
  for (size_t i = 0; *ok && i < items.size(); i += 2)
    *ok = yl_map_set(&map, yl_value_copy(items[i]), yl_value_copy(items[i + 1]));
  if (!*ok) yl_value_release(&map);
  return map;
}

// Turns the two ways a native call can fail into one Completion: an error value it raised, or a
// status other than YL_RUNTIME_OK. The arguments remain the frame's and are released by the case
// that called this.
Completion call_native(State& state, const YLIrInstruction& instruction,
                       const std::vector<YLValue>& arguments, YLSourceLocation location) {
  YLValue result = yl_value_null();
  YLValue raised = yl_value_null();
  const YLRuntimeStatus status =
      yl_runtime_invoke_native(state.options.context, instruction.text, instruction.text2, arguments.data(),
                               arguments.size(), &result, &raised);
  // A raised value is looked at before the status, so the error the native function gave reaches
  // the program's CATCH instead of the generic YLR3025. Any result delivered beside it is dropped
  // here.
  if (raised.kind != YL_VALUE_NULL) {
    yl_value_release(&result);
    return failed(raised);
  }
  if (status != YL_RUNTIME_OK) {
    yl_value_release(&result);
    return failed(runtime_error(state, "YLR3025", location, "native call %s::%s failed: %s",
                                instruction.text != nullptr ? instruction.text : "<module>",
                                instruction.text2 != nullptr ? instruction.text2 : "<function>",
                                yl_runtime_status_name(status)));
  }
  return normal(result);
}

/* iter.next: stores the next snapshot entry into the destination slots. */
Completion iterate(State& state, Frame& frame, const YLIrInstruction& instruction,
                   YLSourceLocation location) {
  // Iterators start out value-initialized in prepare_frame, so one that iter.init has not set up
  // is inactive and is refused here together with an index out of range.
  const uint32_t index = instruction.a;
  if (index >= frame.iterators.size() || !frame.iterators[index].active)
    return failed(
        runtime_error(state, "YLR3017", location, "iter.next references uninitialized iterator %u", index));
  YLVmIterator& iterator = frame.iterators[index];
  // At the end the slots keep their last values and the position stays put, so asking again gives
  // FALSE again. With two entries, positions 0 and 1 store and answer TRUE, and position 2 answers
  // FALSE.
  if (iterator.position >= iterator.count) return normal(yl_value_logical(false));
  const bool pairs = iterator.with_keys != 0;
  const uint64_t position = iterator.position;
  const YLIrFunction* function = frame.function;
  YLValue error = yl_value_null();
  if (instruction.b >= frame.cells.size())
    return failed(runtime_error(state, "YLR3017", location,
                                "iter.next references invalid destination slot $%u", instruction.b));
  // With keys, slot b takes the key and slot c the value; without them slot b takes the value and
  // c is not looked at.
  const YLValue first = pairs ? iterator.keys[position] : iterator.values[position];
  if (!cell_assign(stack_of(state), frame.cells[instruction.b], yl_value_copy(first),
                   function->slots[instruction.b].name, &error, location))
    return failed(error);
  if (pairs) {
    if (instruction.c >= frame.cells.size())
      return failed(runtime_error(state, "YLR3017", location, "iter.next references invalid second slot $%u",
                                  instruction.c));
    // The first slot has already been written by now, so a failure here leaves the new key beside
    // the old value.
    if (!cell_assign(stack_of(state), frame.cells[instruction.c], yl_value_copy(iterator.values[position]),
                     function->slots[instruction.c].name, &error, location))
      return failed(error);
  }
  // Moves on only after every store has succeeded; a failed store leaves the iterator at the same
  // entry.
  iterator.position = position + 1;
  return normal(yl_value_logical(true));
}

// For faults in the block structure, where there may be no instruction to point at, so the
// function's span is used. Each format passed in must take a %u and then a %s. The callers put the
// error straight into *ended, so this frame's handlers don't see it, though those of a calling
// frame can.
YLValue block_error(const State& state, const Frame& frame, const char* format, uint32_t block,
                    const char* name) {
  return runtime_error(state, "YLR3017", location_of(frame.function->span), format, block, name);
}

}  // namespace

/* The steps of one pass, with control leaving through these: RAISE throws at the instruction, RESUME
 * follows an unwinding routine's answer, and every other way out of a case goes on with the next pass. */
#define RAISE(error_value)                                          \
  do {                                                              \
    if (route_throw(state, frame, (error_value), ended)) goto next; \
    return true;                                                    \
  } while (0)
// The helpers and run_frame use opposite answers: a helper returns true to go on in this frame,
// while run_frame returns true when the frame has ended. This macro does the turning round, so
// don't return a helper's answer directly.
#define RESUME(goes_on)     \
  do {                      \
    if (goes_on) goto next; \
    return true;            \
  } while (0)
// Declares a pointer to the value inside the register, which still owns it; copy the value to keep
// it. It expands to two statements, so it can't be the body of an if without braces.
#define READ(name, reg)                                                \
  const YLValue* name = register_get(state, frame, (reg), &error, at); \
  if (name == nullptr) RAISE(error)
// Hands the value over to the register. On failure register_define_error releases it, so the case
// must not release it again.
#define DEFINE(value)                                                                       \
  do {                                                                                      \
    if (!register_set(state, frame, instruction.result, (value), &error, at)) RAISE(error); \
  } while (0)
// Leaves the case on both of its paths, which is why the cases ending in it need no break.
#define ACCEPT(completion) RESUME(accept_operation_result(state, frame, instruction, (completion), ended))
// Fills frame.arguments with copies of the operands. From then on every way out of the case has to
// call release_arguments; when collecting itself fails, the list is already empty.
#define COLLECT() \
  if (!collect_arguments(state, frame, instruction, &error, at)) RAISE(error)
/* ENTER for an ASYNC routine: it runs like any other and its completion (a failed entry's included)
 * becomes a TASK when it reaches this frame. */
#define ENTER_ASYNC(function, receiver, closure)                                            \
  do {                                                                                      \
    const bool entered_ = push_frame(state, (function), (receiver), frame.arguments.data(), \
                                     frame.arguments.size(), (closure), at, &error);        \
    release_arguments(frame);                                                               \
    if (!entered_) ACCEPT(completed_task(state, failed(error), at));                        \
    frame.waits_for_task = true;                                                            \
    frame.waiting = &instruction;                                                           \
    return false;                                                                           \
  } while (0)
/* Makes the callee the current frame; this frame's instruction waits for its completion. */
#define ENTER(function, receiver, closure)                                                  \
  do {                                                                                      \
    const bool entered_ = push_frame(state, (function), (receiver), frame.arguments.data(), \
                                     frame.arguments.size(), (closure), at, &error);        \
    release_arguments(frame);                                                               \
    if (!entered_) RAISE(error);                                                            \
    frame.waiting = &instruction;                                                           \
    return false;                                                                           \
  } while (0)

// Runs `frame` until it ends or calls. True means it ended and *ended holds its completion; false
// means a callee was pushed and is now the current frame. All progress is kept in the frame, so a
// later call picks up at the instruction after the one that waited.
bool run_frame(State& state, Frame& frame, Completion* ended) {
  const YLIrFunction* function = frame.function;
  const YLIrModule* module = state.module;
  YLValue error = yl_value_null();
  /* the block being run, looked up again only when the frame moves to another one */
  uint32_t block_id = YL_IR_NONE;
  const YLIrBlock* block = nullptr;
  const InstructionPlan* block_plan = nullptr;
  for (;;) {
    // A register whose last counted read came in the previous instruction is released only now.
    // That is what keeps the pointers made by READ valid for the whole of an instruction.
    release_pending_registers(frame);
    // A jump back to the start of the same block changes only the index, so the cached block and
    // plan pointers stay right and the lookup is skipped.
    if (frame.block != block_id) {
      if (frame.block == YL_IR_NONE || frame.block >= function->block_count) {
        *ended = failed(block_error(state, frame, "IR frame entered invalid block bb%u in function '%s'",
                                    frame.block, routine_name(function)));
        return true;
      }
      block_id = frame.block;
      block = &function->blocks[block_id];
      // The plan keeps the instructions of all blocks in one array. If block 0 has 3 instructions,
      // block 1 starts at 3, and its instruction 1 is entry 4.
      block_plan = frame.plan->instructions.data() + frame.plan->block_start[block_id];
    }
    const uint64_t index = frame.index;
    // A block must end in an instruction that moves control elsewhere; running past its last one
    // is an error and never slides into the next block.
    if (index >= block->instruction_count) {
      *ended = failed(block_error(state, frame, "IR block bb%u ('%s') fell through without a terminator",
                                  block->id, or_empty(block->name)));
      return true;
    }
    const YLIrInstruction& instruction = block->instructions[index];
    const InstructionPlan& planned = block_plan[index];
    const YLSourceLocation& at = planned.location;
    // Advanced before the instruction runs, so a frame resumed after a call goes on behind it.
    // Jumps and handler entries overwrite the value with 0.
    frame.index = index + 1;
    const char* text = or_empty(instruction.text);
    // Each pass costs one step, a NOP included, and the count lives in the state, so all frames
    // draw on the same budget. The error goes through route_throw like any other, which means this
    // frame's handlers get to see it.
    if (!qarvi::engines::engine_take_step(&state.steps, state.options.step_limit))
      RAISE(runtime_error(state, "YLR3007", at, "execution step limit of %zu was exceeded",
                          static_cast<size_t>(state.options.step_limit)));
    switch (instruction.opcode) {
      case YL_IR_OP_NOP:
        break;
      case YL_IR_OP_CONST_NULL:
        DEFINE(yl_value_null());
        break;
      case YL_IR_OP_CONST_LOGICAL:
        DEFINE(yl_value_logical(instruction.logical_value));
        break;
      case YL_IR_OP_CONST_INTEGER:
        DEFINE(yl_value_integer(instruction.integer_value));
        break;
      case YL_IR_OP_CONST_NUMBER:
        DEFINE(yl_value_number(instruction.number_value));
        break;
      case YL_IR_OP_CONST_DECIMAL: {
        const char* digits = instruction.text != nullptr ? instruction.text : "0";
        bool ok = false;
        YLValue value = yl_value_decimal(digits, &ok);
        // The value is released even though the conversion failed, and the error quotes the text
        // as the IR gave it.
        if (!ok) {
          yl_value_release(&value);
          RAISE(runtime_error(state, "YLR3004", at, "invalid DECIMAL constant '%s' in canonical IR", digits));
        }
        DEFINE(value);
        break;
      }
      case YL_IR_OP_CONST_STRING:
        DEFINE(yl_value_string(text));
        break;
      case YL_IR_OP_LOAD_SLOT:
        if (instruction.a >= frame.cells.size())
          RAISE(runtime_error(state, "YLR3017", at, "load.slot references invalid slot $%u", instruction.a));
        // The cell keeps its own reference; the register gets a copy, so a later store to the slot
        // doesn't change what was loaded.
        DEFINE(copy_of(frame.cells[instruction.a]->value));
        break;
      case YL_IR_OP_STORE_SLOT: {
        READ(value, instruction.b);
        if (instruction.a >= frame.cells.size())
          RAISE(runtime_error(state, "YLR3017", at, "store.slot references invalid slot $%u", instruction.a));
        YLRuntimeCell* cell = frame.cells[instruction.a];
        // Quick path for a value whose kind the declared type takes as it is. Anything else goes
        // through cell_assign, which can refuse the value.
        if (qarvi::vm::cell_takes_without_check(cell->declared_type, value->kind)) {
          // The new copy is stored before the old value is released, so a value that was kept
          // alive only through the old one survives the store. Kinds below YL_VALUE_DECIMAL need
          // no release and skip the call.
          YLValue old = cell->value;
          store_value(&cell->value, copy_of(*value));
          if (old.kind >= YL_VALUE_DECIMAL) yl_value_release(&old);
        } else if (!cell_assign(stack_of(state), cell, yl_value_copy(*value),
                                function->slots[instruction.a].name, &error, at)) {
          RAISE(error);
        }
        break;
      }
      case YL_IR_OP_LOAD_GLOBAL:
        // The cell is found by name on each load, and made if this is the first use of the name,
        // so loading a global never fails for want of a cell.
        DEFINE(yl_value_copy(global_cell(state, text)->value));
        break;
      case YL_IR_OP_STORE_GLOBAL: {
        READ(value, instruction.a);
        if (!cell_assign(stack_of(state), global_cell(state, text), yl_value_copy(*value), text, &error, at))
          RAISE(error);
        break;
      }
      case YL_IR_OP_UNARY: {
        READ(operand, instruction.a);
        // planned.op was decoded from the text when the plan was built, so the operator's spelling
        // isn't parsed on each pass; the text is passed along as well.
        ACCEPT(qarvi::vm::evaluate_unary_with_stack(stack_of(state), planned.op, text, operand, at));
      }
      case YL_IR_OP_BINARY: {
        READ(left, instruction.a);
        READ(right, instruction.b);
        if (left->kind == YL_VALUE_INTEGER && right->kind == YL_VALUE_INTEGER) {
          int64_t answer = 0;
          YLValueKind kind = YL_VALUE_NULL;
          // When this declines, nothing has been defined or raised and the general evaluator below
          // handles the pair. On success `kind` tells how to read the answer: anything but INTEGER
          // is a truth value, so 1 gives TRUE and 0 gives FALSE.
          if (yl_vm_integer_binary(planned.op, left->as.integer, right->as.integer, &answer, &kind)) {
            DEFINE(kind == YL_VALUE_INTEGER ? integer_value(answer) : logical_value(answer != 0));
            break;
          }
        }
        ACCEPT(qarvi::vm::evaluate_binary_with_stack(stack_of(state), planned.op, text, left, right, at));
      }
      case YL_IR_OP_REQUIRE_LOGICAL: {
        READ(value, instruction.a);
        if (value->kind != YL_VALUE_LOGICAL)
          RAISE(runtime_error(state, "YLR3004", at, "%s must evaluate to LOGICAL, received %s",
                              instruction.text != nullptr ? instruction.text : "condition",
                              yl_value_kind_name(value->kind)));
        // No copy is needed: the check above leaves only a LOGICAL, which is held in place and
        // owns nothing.
        DEFINE(*value);
        break;
      }
      case YL_IR_OP_REQUIRE_NONZERO: {
        READ(value, instruction.a);
        if (!is_numeric(value))
          RAISE(runtime_error(state, "YLR3004", at, "nonzero check requires a numeric value, received %s",
                              yl_value_kind_name(value->kind)));
        // Only a check: the instruction defines no register, and a nonzero value simply lets the
        // run go on.
        if (is_zero(value)) RAISE(runtime_error(state, "YLR3005", at, "numeric value must not be zero"));
        break;
      }
      case YL_IR_OP_FOR_TEST: {
        READ(current, instruction.a);
        READ(end, instruction.b);
        READ(step, instruction.c);
        ACCEPT(qarvi::vm::for_test_with_stack(stack_of(state), current, end, step, at));
      }
      case YL_IR_OP_FOR_INCREMENT: {
        READ(current, instruction.a);
        READ(step, instruction.b);
        ACCEPT(qarvi::vm::for_increment_with_stack(stack_of(state), current, step, at));
      }
      case YL_IR_OP_MAKE_ARRAY:
      case YL_IR_OP_MAKE_MAP: {
        COLLECT();
        const bool is_array = instruction.opcode == YL_IR_OP_MAKE_ARRAY;
        bool ok = false;
        // Both builders copy what they take, so the collected arguments are released whether or
        // not the construction worked.
        YLValue made = is_array ? make_array(frame.arguments, &ok) : make_map(frame.arguments, &ok);
        release_arguments(frame);
        if (!ok)
          RAISE(runtime_error(state, "YLR3013", at, "%s construction failed", is_array ? "ARRAY" : "MAP"));
        DEFINE(made);
        break;
      }
      case YL_IR_OP_INDEX_GET: {
        READ(container, instruction.a);
        READ(index, instruction.b);
        ACCEPT(qarvi::vm::index_get_with_stack(stack_of(state), container, index, at));
      }
      case YL_IR_OP_INDEX_SET: {
        READ(container, instruction.a);
        READ(index, instruction.b);
        READ(value, instruction.c);
        ACCEPT(qarvi::vm::index_set_with_stack(stack_of(state), container, index, value, at));
      }
      case YL_IR_OP_MEMBER_GET: {
        READ(receiver, instruction.a);
        ACCEPT(member_get_value(state, receiver, text, at));
      }
      case YL_IR_OP_MEMBER_SET: {
        READ(target, instruction.a);
        READ(value, instruction.b);
        // This helper reports failure through its return value: NULL means the member was set, and
        // anything else is the error to throw.
        const YLValue failure = qarvi::vm::member_set_value(stack_of(state), target, text, value, at);
        if (failure.kind != YL_VALUE_NULL) RAISE(failure);
        break;
      }
      case YL_IR_OP_CALL_DIRECT: {
        COLLECT();
        // The arguments have been collected by now, so an unknown function id must release them
        // before raising.
        const YLIrFunction* target = yl_ir_function_by_id(module, instruction.a);
        if (target == nullptr) {
          release_arguments(frame);
          RAISE(runtime_error(state, "YLR3017", at, "%s references invalid function @%u", "call.direct",
                              instruction.a));
        }
        ENTER(target, nullptr, nullptr);
      }
      case YL_IR_OP_CALL_BUILTIN: {
        COLLECT();
        Completion done;
        qarvi::vm::call_builtin_by_id(&done, &state.hooks, planned.op, text, frame.arguments.data(),
                                      frame.arguments.size(), at);
        release_arguments(frame);
        ACCEPT(done);
      }
      case YL_IR_OP_CALL_DYNAMIC: {
        READ(callee, instruction.a);
        COLLECT();
        const YLIrFunction* target = nullptr;
        // `callee` still points into its register. It stays valid through ENTER because pending
        // registers are released only on the next pass, and slot_cell takes its own reference to
        // each captured cell.
        if (!resolve_codeblock(state, callee, &target, &error, at)) {
          release_arguments(frame);
          RAISE(error);
        }
        ENTER(target, nullptr, callee);
      }
      case YL_IR_OP_CALL_METHOD: {
        READ(receiver, instruction.a);
        COLLECT();
        CallTarget target;
        Completion answer;
        // False means there is no IR routine to enter: `answer` already holds the outcome, a
        // result or an error, and the arguments are no longer needed.
        if (!resolve_method_call(state, receiver, text, frame.arguments.data(), frame.arguments.size(), at,
                                 &target, &answer)) {
          release_arguments(frame);
          ACCEPT(answer);
        }
        // The method is known only after the lookup, so the ASYNC flag has to be tested here; a
        // direct async call has an opcode of its own.
        if ((target.function->flags & YL_IR_FUNCTION_FLAG_ASYNC) != 0)
          ENTER_ASYNC(target.function, target.receiver, target.closure);
        ENTER(target.function, target.receiver, target.closure);
      }
      case YL_IR_OP_NEW_OBJECT: {
        COLLECT();
        const YLIrClass* class_record = yl_ir_class_by_id(module, instruction.a);
        if (class_record == nullptr) {
          release_arguments(frame);
          RAISE(
              runtime_error(state, "YLR3017", at, "new.object references invalid class @%u", instruction.a));
        }
        // The object exists before Init is looked up. From here on each failing path has to
        // release both the object and the arguments.
        Completion made = prepare_object(state, class_record, at);
        if (made.status != YL_VM_COMPLETION_NORMAL) {
          release_arguments(frame);
          RAISE(made.value);
        }
        const YLIrFunction* init = yl_ir_find_method(module, class_record->name, "Init", nullptr);
        if (init == nullptr) {
          // Noted before the release empties the list. A class without Init takes no arguments,
          // and passing any raises an error after the new object is released.
          const bool refused = !frame.arguments.empty();
          release_arguments(frame);
          if (refused) {
            yl_value_release(&made.value);
            RAISE(no_init_error(state, class_record, at));
          }
          DEFINE(made.value);
          break;
        }
        // The frame holds the object while Init runs, and resume_caller later delivers it as the
        // result. It is written out instead of using ENTER because a failed push must also drop
        // the object.
        frame.constructed = made.value;
        const bool entered = push_frame(state, init, &frame.constructed, frame.arguments.data(),
                                        frame.arguments.size(), nullptr, at, &error);
        release_arguments(frame);
        if (!entered) {
          // resume_caller takes a `constructed` that isn't NULL to mean that an Init has ended, so
          // it must not stay set when no Init was entered.
          yl_value_release(&frame.constructed);
          RAISE(error);
        }
        frame.waiting = &instruction;
        return false;
      }
      case YL_IR_OP_MAKE_CLOSURE:
        ACCEPT(make_closure(state, frame, instruction, at));
      case YL_IR_OP_ITER_INIT: {
        if (instruction.a >= frame.iterators.size())
          RAISE(
              runtime_error(state, "YLR3017", at, "iter.init references invalid iterator %u", instruction.a));
        READ(collection, instruction.b);
        // logical_value says whether keys are wanted, which decides later if iter.next fills one
        // slot or two.
        if (!qarvi::vm::iterator_initialize_with_stack(stack_of(state), &frame.iterators[instruction.a],
                                                       collection, instruction.logical_value, &error, at))
          RAISE(error);
        break;
      }
      case YL_IR_OP_ITER_NEXT:
        ACCEPT(iterate(state, frame, instruction, at));
      case YL_IR_OP_PRINT: {
        COLLECT();
        const bool printed = qarvi::engines::engine_print_line(
            state.options.output_stream, frame.arguments.data(), frame.arguments.size());
        release_arguments(frame);
        if (!printed) RAISE(runtime_error(state, "YLR3013", at, "console output failed"));
        break;
      }
      case YL_IR_OP_TRY_ENTER:
        RESUME(try_enter(state, frame, instruction, at, ended));
      case YL_IR_OP_TRY_LEAVE:
        // a is the block to go on in, and b the number of handlers that are to remain active
        // there.
        RESUME(try_leave(state, frame, instruction.a, instruction.b, ended));
      case YL_IR_OP_CATCH_BIND:
        RESUME(catch_bind(state, frame, instruction.a, at, ended));
      case YL_IR_OP_FINALLY_END:
        RESUME(finally_end(state, frame, ended));
      case YL_IR_OP_JUMP:
        // Tested before the frame is changed, so the error is raised at the jump itself and a
        // handler of this frame can catch it.
        if (instruction.a >= function->block_count)
          RAISE(runtime_error(state, "YLR3017", at, "IR branch target bb%u is invalid in function '%s'",
                              instruction.a, routine_name(function)));
        frame.block = instruction.a;
        frame.index = 0;
        break;
      case YL_IR_OP_BRANCH: {
        READ(condition, instruction.a);
        if (condition->kind != YL_VALUE_LOGICAL)
          RAISE(runtime_error(state, "YLR3004", at, "branch condition must be LOGICAL, received %s",
                              yl_value_kind_name(condition->kind)));
        // b is the target for TRUE and c the one for FALSE; only the target chosen is checked.
        const uint32_t target = condition->as.logical ? instruction.b : instruction.c;
        if (target >= function->block_count)
          RAISE(runtime_error(state, "YLR3017", at, "IR branch target bb%u is invalid in function '%s'",
                              target, routine_name(function)));
        frame.block = target;
        frame.index = 0;
        break;
      }
      case YL_IR_OP_RETURN: {
        READ(value, instruction.a);
        // Copied because the register still owns its value and clear_frame will release it when
        // the frame ends.
        RESUME(frame_return(state, frame, yl_value_copy(*value), ended));
      }
      case YL_IR_OP_THROW: {
        READ(value, instruction.a);
        // The throw needs a value of its own: the register keeps its reference, and route_throw
        // takes over what it is given.
        RAISE(yl_value_copy(*value));
      }
      case YL_IR_OP_UNREACHABLE:
        RAISE(runtime_error(state, "YLR3011", at, "function '%s' completed without returning a value",
                            routine_name(function)));
      case YL_IR_OP_CALL_IMPORT:
      case YL_IR_OP_NEW_IMPORT_OBJECT:
        // The operands are read even though the call can't happen, so an undefined operand is
        // reported ahead of YLR3024.
        COLLECT();
        release_arguments(frame);
        RAISE(runtime_error(state, "YLR3024", at,
                            "import '%s' requires execution through a linked module set",
                            or_import(instruction.text)));
      case YL_IR_OP_CALL_NATIVE: {
        COLLECT();
        Completion done = call_native(state, instruction, frame.arguments, at);
        release_arguments(frame);
        ACCEPT(done);
      }
      case YL_IR_OP_MISSING_IMPORT:
        COLLECT();
        release_arguments(frame);
        RAISE(runtime_error(state, "YLR3024", at, "optional import '%s' is not available",
                            or_import(instruction.text)));
      case YL_IR_OP_CALL_ASYNC_DIRECT: {
        COLLECT();
        // Same lookup as call.direct, but a callee that throws hands its error to the TASK instead
        // of raising it here.
        const YLIrFunction* target = yl_ir_function_by_id(module, instruction.a);
        if (target == nullptr) {
          release_arguments(frame);
          RAISE(runtime_error(state, "YLR3017", at, "%s references invalid function @%u", "call.async.direct",
                              instruction.a));
        }
        ENTER_ASYNC(target, nullptr, nullptr);
      }
      case YL_IR_OP_AWAIT: {
        READ(task, instruction.a);
        ACCEPT(await_task(state, task, at));
      }
      default:
        RAISE(runtime_error(state, "YLR3017", at, "unknown canonical IR opcode %u", instruction.opcode));
    }
  // RAISE and RESUME jump here because a continue inside their do-while would leave only the
  // macro, not start the next pass.
  next:;
  }
}

#undef ENTER
#undef COLLECT
#undef ACCEPT
#undef DEFINE
#undef READ
#undef RESUME
#undef RAISE

}  // namespace qarvi_irexec
