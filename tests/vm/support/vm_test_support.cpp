/*
 * Interprets prepared bytecode with a plain switch loop that calls the VM's operator, cell, frame
 * and try-handler functions directly, so tests can drive those without the VM's own dispatch.
 * Engine::call prepares a frame and lets a Run step through it; call.direct re-enters
 * Engine::call, so nested calls use the native stack. Each step returns true to go on or false to
 * stop, and on a stop Run's result holds the completion of the call. Engine borrows the bytecode
 * from Module, which must therefore outlive it, and keeps the public and static cells across
 * calls.
 */
#include "vm/support/vm_test_support.h"

#include "program/bytecode_writer.h"
#include "program/prepared_module.h"
#include "runtime/decimal.h"
#include "vm/operators.h"
#include "vm/try_handlers.h"

namespace vm_test {

using namespace qarvi::vm;

// A value that is not an error gives a descriptive text instead, so a failed comparison in a test
// shows what was really returned.
std::string error_code(const YLValue& value) {
  const YLRuntimeError* error = yl_value_as_error(&value);
  return error != nullptr ? error->code : "<not an error: " + text_of(value) + ">";
}

std::string error_message(const YLValue& value) {
  const YLRuntimeError* error = yl_value_as_error(&value);
  return error != nullptr ? error->message : "<not an error: " + text_of(value) + ">";
}

// Encodes the builder's IR with default options. The IR is freed once the bytecode exists, and
// function later reads the IR view held by the bytecode module instead.
Module::Module(YLIrBuilder* builder) {
  EXPECT_EQ(builder->error, nullptr) << builder->error;
  YLIrModule* ir = yl_ir_builder_finish(builder);
  YLBytecodeError error{};
  yl_bytecode_error_init(&error);
  module_ = yl_bytecode_from_ir(ir, nullptr, nullptr, &error);
  EXPECT_NE(module_, nullptr) << (error.message != nullptr ? error.message : "");
  yl_bytecode_error_free(&error);
  yl_ir_module_free(ir);
}

// Takes ownership of a module that is already loaded; the destructor frees it.
Module::Module(YLBytecodeModule* loaded) : module_(loaded) {
  EXPECT_NE(module_, nullptr);
}

Module::~Module() {
  yl_bytecode_module_free(module_);
}

const YLIrFunction* Module::function(uint32_t id) const {
  return yl_ir_function_by_id(yl_bytecode_ir_module(module_), id);
}

// The core only points at the two cell tables, which are members of this engine. Without
// with_arena the core's arena stays null, which lets a test run frames without one.
Engine::Engine(const Module& module, bool with_arena) {
  core.module = module.get();
  core.public_cells = &public_cells;
  core.static_cells = &static_cells;
  core.arena = with_arena ? yl_vm_frame_arena_create() : nullptr;
}

Engine::~Engine() {
  qarvi::runtime::persistent_table_free(&public_cells);
  qarvi::runtime::persistent_table_free(&static_cells);
  yl_vm_frame_arena_destroy(core.arena);
}

namespace {

// One running call of the test loop.
struct Run {
  Engine& engine;
  YLVmFrame& frame;
  // Filled by whichever step returns false, and read by Engine::call once the loop has stopped.
  YLVmCompletion result{};

  YLVmEngineCore* core() { return &engine.core; }

  // Offers the error to the frame's try handlers. True means the loop continues in this frame, at
  // the place the routing chose; false means the call ends with result.
  bool raise(YLValue error) { return qarvi::vm::route_throw(core(), &frame, error, &result); }

  bool raise_new(const YLIrInstruction& in, const char* code, const char* message) {
    return raise(
        make_runtime_error(yl_vm_core_stack(core()), code, source_loc_from_span(&in.span), "%s", message));
  }

  // Ends the call without consulting try handlers, unlike raise. It serves broken control flow,
  // where there may be no current instruction, so the location is that of the function.
  bool end(const char* code, const char* message) {
    result = yl_vm_completion_error(make_runtime_error(
        yl_vm_core_stack(core()), code, source_loc_from_span(&frame.function->span), "%s", message));
    return false;
  }

  // Returns a pointer to the register's value, or null after raising the error. On null, the
  // caller must return ok at once: true if the error was routed within this frame, false if the
  // call is over.
  const YLValue* read(const YLIrInstruction& in, uint32_t reg, bool* ok) {
    YLValue error = yl_value_null();
    const YLValue* value = register_get(core(), &frame, reg, &error, source_loc_from_span(&in.span));
    *ok = value != nullptr || raise(error);
    return value;
  }

  bool define(const YLIrInstruction& in, YLValue value) {
    return set_instruction_result(core(), &frame, &in, value, &result);
  }

  // Common exit of the operator cases: the completion becomes the instruction's result or an error
  // to route. The flag tells whether the instruction has a result register to fill.
  bool accept(const YLIrInstruction& in, YLVmCompletion completion) {
    return accept_operation_result(core(), &frame, &in, (in.flags & YL_IR_FLAG_DEFINES_RESULT) != 0, &result,
                                   completion);
  }

  // With 3 blocks, targets 0 to 2 are accepted. The index restarts at 0, and since run has already
  // advanced it for the jump itself, the next step is the target's first instruction.
  bool goto_block(uint32_t block) {
    if (block == YL_IR_NONE || block >= frame.function->block_count)
      return end("YLR3017", "invalid branch target");
    frame.current_block = block;
    frame.instruction_index = 0;
    return true;
  }

  // Gives null for a slot outside the function's range, so that frame.slot_cells is not read out
  // of bounds.
  YLRuntimeCell* slot_cell(uint32_t slot) {
    return slot < frame.function->slot_count ? frame.slot_cells[slot] : nullptr;
  }

  bool store(const YLIrInstruction& in, uint32_t slot, const YLValue& value) {
    YLValue error = yl_value_null();
    const char* name = slot < frame.function->slot_count ? frame.function->slots[slot].name : nullptr;
    // The cell gets its own copy, so the value in the source register or iterator stays with its
    // holder.
    if (cell_assign(yl_vm_core_stack(core()), slot_cell(slot), yl_value_copy(value), name, &error,
                    source_loc_from_span(&in.span)))
      return true;
    return raise(error);
  }

  bool execute(const YLBytecodePreparedInstruction& prepared);
  bool run();
};

bool Run::execute(const YLBytecodePreparedInstruction& prepared) {
  const YLIrInstruction& in = *prepared.instruction;
  const YLSourceLocation here = source_loc_from_span(&in.span);
  // Set by read alongside each null result; the cases below return it to tell a routed error from
  // a finished call.
  bool ok = true;
  switch (in.opcode) {
    case YL_IR_OP_NOP:
      return true;
    case YL_IR_OP_CONST_NULL:
      return define(in, yl_value_null());
    case YL_IR_OP_CONST_LOGICAL:
      return define(in, yl_value_logical(in.logical_value));
    case YL_IR_OP_CONST_INTEGER:
      return define(in, yl_value_integer(in.integer_value));
    case YL_IR_OP_CONST_NUMBER:
      return define(in, yl_value_number(in.number_value));
    case YL_IR_OP_CONST_STRING:
      return define(in, yl_value_string(in.text));
    case YL_IR_OP_CONST_DECIMAL:
      return define(in, yl_value_decimal(in.text != nullptr ? in.text : "0", nullptr));
    case YL_IR_OP_LOAD_SLOT: {
      YLRuntimeCell* cell = slot_cell(in.a);
      if (cell == nullptr) return raise_new(in, "YLR3017", "load.slot references invalid slot");
      // Copied because the cell keeps its value, and the register needs one it can release
      // independently.
      return define(in, yl_value_copy(cell->value));
    }
    case YL_IR_OP_STORE_SLOT: {
      const YLValue* value = read(in, in.b, &ok);
      return value == nullptr ? ok : store(in, in.a, *value);
    }
    case YL_IR_OP_LOAD_GLOBAL:
      // A global that was not set before is created here with type ANY, so a load never fails for
      // a missing name.
      return define(
          in,
          yl_value_copy(
              persistent_get_or_add(engine.core.public_cells, nullptr, in.text, YL_TYPE_ANY)->cell->value));
    case YL_IR_OP_UNARY: {
      const YLValue* a = read(in, in.a, &ok);
      if (a == nullptr) return ok;
      return accept(in, qarvi::vm::evaluate_unary_value(core(), in.text != nullptr ? in.text : "", a, here));
    }
    case YL_IR_OP_BINARY: {
      // Operands are read in order and the first failing one ends the step, so with two bad
      // registers only the error for a is raised.
      const YLValue* a = read(in, in.a, &ok);
      if (a == nullptr) return ok;
      const YLValue* b = read(in, in.b, &ok);
      if (b == nullptr) return ok;
      return accept(in, qarvi::vm::evaluate_binary_values(core(), in.text, a, b, here));
    }
    case YL_IR_OP_FOR_TEST: {
      const YLValue* a = read(in, in.a, &ok);
      if (a == nullptr) return ok;
      const YLValue* b = read(in, in.b, &ok);
      if (b == nullptr) return ok;
      const YLValue* c = read(in, in.c, &ok);
      if (c == nullptr) return ok;
      return accept(in, qarvi::vm::for_test_value(core(), a, b, c, here));
    }
    case YL_IR_OP_FOR_INCREMENT: {
      const YLValue* a = read(in, in.a, &ok);
      if (a == nullptr) return ok;
      const YLValue* b = read(in, in.b, &ok);
      if (b == nullptr) return ok;
      return accept(in, qarvi::vm::for_increment_value(core(), a, b, here));
    }
    case YL_IR_OP_INDEX_GET: {
      const YLValue* a = read(in, in.a, &ok);
      if (a == nullptr) return ok;
      const YLValue* b = read(in, in.b, &ok);
      if (b == nullptr) return ok;
      return accept(in, qarvi::vm::index_get_value(core(), a, b, here));
    }
    case YL_IR_OP_INDEX_SET: {
      const YLValue* a = read(in, in.a, &ok);
      if (a == nullptr) return ok;
      const YLValue* b = read(in, in.b, &ok);
      if (b == nullptr) return ok;
      const YLValue* c = read(in, in.c, &ok);
      if (c == nullptr) return ok;
      return accept(in, qarvi::vm::index_set_value(core(), a, b, c, here));
    }
    case YL_IR_OP_ITER_INIT: {
      const YLValue* collection = read(in, in.b, &ok);
      if (collection == nullptr) return ok;
      // Checked against the count the function declares, before the address of the iterator is
      // formed.
      if (in.a >= frame.function->iterator_count)
        return raise_new(in, "YLR3017", "iter.init references invalid iterator");
      YLValue error = yl_value_null();
      if (qarvi::vm::iterator_initialize(core(), &frame.iterators[in.a], collection, in.logical_value, &error,
                                         here))
        return true;
      return raise(error);
    }
    case YL_IR_OP_ITER_NEXT: {
      // The test against held_iterators comes first, as it guards the array access that reads
      // active.
      if (in.a >= frame.held_iterators || !frame.iterators[in.a].active)
        return raise_new(in, "YLR3017", "iter.next references uninitialized iterator");
      const YLValue* key = nullptr;
      const YLValue* value = nullptr;
      // At the end of the collection the result is false and the target slots keep their last
      // values.
      if (!qarvi::vm::iterator_next_item(&frame.iterators[in.a], &key, &value))
        return define(in, yl_value_logical(false));
      // logical_value selects the two-variable form: the key goes to slot b and the item to slot
      // c. Otherwise slot b takes the item and the key is ignored.
      if (in.logical_value) {
        if (!store(in, in.b, *key) || !store(in, in.c, *value)) return false;
      } else if (!store(in, in.b, *value)) {
        return false;
      }
      return define(in, yl_value_logical(true));
    }
    case YL_IR_OP_PRINT: {
      // Sized to the operand count and filled with nulls, so each entry is a valid value before
      // collection starts.
      std::vector<YLValue> values(in.operand_count, yl_value_null());
      YLValue error = yl_value_null();
      if (!collect_operand_values_into(core(), &frame, &in, values.data(), &error)) return raise(error);
      std::string line;
      for (size_t i = 0; i < values.size(); ++i) {
        // Texts are joined by single spaces, so values printing as 1 and 2 give "1 2", and no
        // operands give an empty line. Each value is released once its text is taken.
        line += (i > 0 ? " " : "") + text_of(values[i]);
        yl_value_release(&values[i]);
      }
      engine.trace.push_back(line);
      return true;
    }
    case YL_IR_OP_CALL_DIRECT: {
      std::vector<YLValue> arguments(in.operand_count, yl_value_null());
      YLValue error = yl_value_null();
      if (!collect_operand_values_into(core(), &frame, &in, arguments.data(), &error)) return raise(error);
      if (prepared.target_function == nullptr) {
        // The collected arguments belong to this step until Engine::call takes them over, so this
        // path has to release them itself.
        for (YLValue& argument : arguments) yl_value_release(&argument);
        return raise_new(in, "YLR3017", "call.direct references invalid function");
      }
      // The callee's completion passes through accept in the caller's frame, in the same way as
      // that of an operator.
      return accept(in, engine.call(prepared.target_function, std::move(arguments), nullptr, nullptr, here));
    }
    case YL_IR_OP_TRY_ENTER:
      // The four try instructions leave block changes and pending completions to the VM's handlers
      // and pass on their continue flag.
      return qarvi::vm::try_enter_execute(core(), &frame, in.a, in.b, in.c, here, &result);
    case YL_IR_OP_TRY_LEAVE:
      return qarvi::vm::try_leave_execute(core(), &frame, in.a, in.b, &result);
    case YL_IR_OP_CATCH_BIND:
      return qarvi::vm::catch_bind_execute(core(), &frame, in.a, here, &result);
    case YL_IR_OP_FINALLY_END:
      return qarvi::vm::finally_end_execute(core(), &frame, &result);
    case YL_IR_OP_JUMP:
      return goto_block(in.a);
    case YL_IR_OP_BRANCH: {
      const YLValue* condition = read(in, in.a, &ok);
      if (condition == nullptr) return ok;
      // There is no conversion to a truth value: a number or null raises YLR3004. True goes to
      // block b, false to block c.
      if (condition->kind != YL_VALUE_LOGICAL)
        return raise_new(in, "YLR3004", "branch condition must be LOGICAL");
      return goto_block(condition->as.logical ? in.b : in.c);
    }
    case YL_IR_OP_RETURN: {
      const YLValue* value = read(in, in.a, &ok);
      if (value == nullptr) return ok;
      // A copy, since the register remains the frame's and frame_free runs before the caller sees
      // the completion.
      return qarvi::vm::frame_return(core(), &frame, yl_value_copy(*value), &result);
    }
    case YL_IR_OP_THROW: {
      const YLValue* value = read(in, in.a, &ok);
      if (value == nullptr) return ok;
      return qarvi::vm::route_throw(core(), &frame, yl_value_copy(*value), &result);
    }
    case YL_IR_OP_UNREACHABLE:
      return raise_new(in, "YLR3011", "completed without returning a value");
    default:
      return raise_new(in, "YLR3017", "opcode not supported by the test loop");
  }
}

// Bounds are checked on every step because jumps and try handlers can change the block. In a block
// of 3 instructions, reaching index 3 ends the call with "fell through".
bool Run::run() {
  for (;;) {
    frame_release_sweep(&frame);
    const YLBytecodePreparedFunction* prepared = frame.prepared_function;
    if (frame.current_block >= prepared->block_count) return end("YLR3017", "invalid block");
    const YLBytecodePreparedBlock& block = prepared->blocks[frame.current_block];
    if (frame.instruction_index >= block.instruction_count) return end("YLR3017", "fell through");
    // The index advances before execution, so a jump or handler can overwrite it without it being
    // incremented afterwards.
    if (!execute(block.instructions[frame.instruction_index++])) return false;
  }
}

}  // namespace

// Takes over the arguments and releases them on both paths, also when the frame could not be
// prepared. In that case no instruction runs and the preparation error becomes the completion.
YLVmCompletion Engine::call(const YLIrFunction* function, std::vector<YLValue> arguments,
                            const YLValue* receiver, const YLValue* code_block, YLSourceLocation site) {
  YLVmFrame frame;
  YLValue error = yl_value_null();
  YLVmCompletion completion{};
  if (!frame_prepare(&core, &frame, function, receiver, arguments.data(), arguments.size(), code_block, site,
                     &error)) {
    completion = yl_vm_completion_error(error);
  } else {
    // Makes this frame current while its instructions run; nested calls do the same and restore it
    // on return.
    core.current_frame = &frame;
    Run run{*this, frame};
    run.run();
    completion = run.result;
    // The parent must be read before frame_free, and restoring it makes the caller's frame current
    // again for the instructions that follow.
    core.current_frame = frame.parent;
    frame_free(&frame);
  }
  for (YLValue& argument : arguments) yl_value_release(&argument);
  return completion;
}

}  // namespace vm_test
