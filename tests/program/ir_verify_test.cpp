/*
 * Checks yl_ir_verify by comparing the exact, ordered list of diagnostics it reports for IR
 * modules that are valid or broken in a known way. The first part damages a copy of one shared
 * valid module per table row, writing to its fields directly because the faults must get past the
 * builder. The middle part builds small modules for duplicate names, message length and the
 * findings limit. The last part builds control-flow graphs, one function each, to test which
 * values count as defined on every path. Expected lists are compared whole, so an extra, absent or
 * reordered finding fails the test.
 */
#include "program/ir_verify.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "program/ir_builder.h"
#include "program/support/ir_test_support.h"

namespace {

using irtest::Diagnostics;
using irtest::Finding;
using irtest::findings_of;
using irtest::make_valid_module;
using irtest::ModulePtr;

// Replaces a heap-owned string in the module. The old text is freed and the new one duplicated, so
// the module can later free the field like its other strings. A null value leaves the field null,
// which rows use for absent text as opposed to empty text. The old text is freed first, so value
// must not point into the field being replaced.
void set_text(char*& field, const char* value) {
  std::free(field);
  field = value != nullptr ? strdup(value) : nullptr;
}

// The reference points into the block's instruction table. Growing that table, as append_raw does,
// may move it, so finish using a reference before appending to the same block. Indexes are not
// checked.
YLIrInstruction& instruction(YLIrModule* m, uint32_t fn, uint32_t bb, uint64_t index) {
  return m->functions[fn].blocks[bb].instructions[index];
}

// Appends a raw instruction (canonical flags, no result) to a block, bypassing the builder's refusal.
YLIrInstruction& append_raw(YLIrModule* m, uint32_t fn, uint32_t bb, uint32_t opcode, int line) {
  YLIrBlock& block = m->functions[fn].blocks[bb];
  // The reserve function takes a void**, so the typed pointer travels through a local. It must be
  // written back afterwards, because growing the table may have moved it.
  void* items = block.instructions;
  yl_ir_table_reserve(&items, &block.instruction_capacity, block.instruction_count + 1,
                      sizeof(YLIrInstruction));
  block.instructions = static_cast<YLIrInstruction*>(items);
  // The count goes up only after the reserve has made room for one more entry.
  YLIrInstruction& added = block.instructions[block.instruction_count++];
  added.opcode = opcode;
  added.flags = yl_ir_opcode_flags(opcode);
  // YL_IR_NONE marks an operand or result as unused. Callers overwrite the operands they need
  // through the returned reference, as the row with a jump followed by a return does with a.
  added.result = added.a = added.b = added.c = YL_IR_NONE;
  // The path is a separate heap copy, because each span owns its path. The row that clears a
  // span's file frees it with std::free.
  added.span = YLSourceSpan{{strdup("valid.qv"), 0, line, 1}, 1};
  return added;
}

// Runs the verifier into a fresh list and converts the items to findings in report order. It also
// checks that each item has error severity, so tests that use this helper need not. Pass ok to get
// the verifier's return value; null skips it. The module is only read and stays with the caller.
std::vector<Finding> verify(const YLIrModule* module, bool* ok = nullptr) {
  Diagnostics diagnostics;
  bool result = yl_ir_verify(module, &diagnostics.list);
  if (ok != nullptr) *ok = result;
  for (uint64_t i = 0; i < diagnostics.list.count; ++i) {
    EXPECT_EQ(diagnostics.list.items[i].severity, YL_DIAG_ERROR);
  }
  return findings_of(diagnostics.list);
}

// This is the baseline for the mutation table: if the unmodified module had findings of its own,
// they would show up in the rows as well.
TEST(IrVerifyTest, ValidModuleVerifiesCleanly) {
  ModulePtr module = make_valid_module();
  bool ok = false;
  EXPECT_EQ(verify(module.get(), &ok), std::vector<Finding>{});
  EXPECT_TRUE(ok);
}

// With neither module nor list, the call must simply return false. With a list, the null module
// gives one finding without a location. The flag starts as true so that the final check proves the
// verifier returned false.
TEST(IrVerifyTest, NoListChecksNothingAndNullModuleIsReported) {
  EXPECT_FALSE(yl_ir_verify(nullptr, nullptr));
  bool ok = true;
  EXPECT_EQ(verify(nullptr, &ok),
            (std::vector<Finding>{{"YLI4100", 0, 0, "cannot verify a null IR module"}}));
  EXPECT_FALSE(ok);
}

// The return value must depend on the current run and not on whether the list was empty. The clean
// run returns true despite the earlier warning, and the broken run returns false.
TEST(IrVerifyTest, FindingsAppendToAListThatAlreadyHoldsDiagnostics) {
  Diagnostics diagnostics;
  yl_diag_add_ex(&diagnostics.list, YL_DIAG_WARNING, "X1", 1, YLSourceLocation{nullptr, 0, 1, 1}, "earlier");
  ModulePtr module = make_valid_module();
  EXPECT_TRUE(yl_ir_verify(module.get(), &diagnostics.list));  // only this run's findings count
  module->format_version = 0;
  EXPECT_FALSE(yl_ir_verify(module.get(), &diagnostics.list));
  // One earlier warning plus one format version finding make 2; the clean run added nothing and
  // the verifier did not clear the list.
  EXPECT_EQ(diagnostics.list.count, 2u);
}

// One row of the table: apply damages a fresh module in place, and expected holds the complete
// findings in order. An empty expected list means the change is legal and the module must still
// verify, as with a base class name that differs only in case.
struct Mutation {
  const char* name;
  std::function<void(YLIrModule*)> apply;
  std::vector<Finding> expected;
};

// Every row breaks the valid module in one place (see ir_test_support.cpp for its lines).
const std::vector<Mutation>& mutations() {
  // Each expected finding is code, line, column and message. Module and block findings have no
  // location and show 0, 0, while function, class and instruction findings carry their own. One
  // change can have several effects: once const.logical no longer defines %3, the value is also
  // reported as declared but not defined, and the branch as reading it too early. Rows that damage
  // a definition must therefore list these follow-ups too.
  static const std::vector<Mutation> table = {
      {"format version",
       [](YLIrModule* m) { m->format_version = 2; },
       {{"YLI4101", 0, 0, "unsupported IR format version 2; expected 1"}}},
      {"no source name",
       [](YLIrModule* m) { set_text(m->source_name, nullptr); },
       {{"YLI4102", 0, 0, "IR module has no source name"}}},
      {"empty source name",
       [](YLIrModule* m) { set_text(m->source_name, ""); },
       {{"YLI4102", 0, 0, "IR module has no source name"}}},
      {"global without type",
       [](YLIrModule* m) { set_text(m->global_types[1], ""); },
       {{"YLI4102", 0, 0, "global table entry 1 has incomplete metadata"}}},
      {"global names differing in case",
       [](YLIrModule* m) { set_text(m->global_names[1], "COUNTER"); },
       {{"YLI4102", 0, 0, "global name 'Counter' appears more than once"}}},
      {"class id",
       [](YLIrModule* m) { m->classes[1].id = 5; },
       {{"YLI4120", 5, 1, "class table entry 1 has invalid metadata"}}},
      {"class without name",
       [](YLIrModule* m) { set_text(m->classes[1].name, ""); },
       {{"YLI4120", 5, 1, "class table entry 1 has invalid metadata"}}},
      {"unknown base",
       [](YLIrModule* m) { set_text(m->classes[1].base_name, "Nope"); },
       {{"YLI4120", 5, 1, "class 'Derived' extends unknown class 'Nope'"}}},
      {"base found ignoring case", [](YLIrModule* m) { set_text(m->classes[1].base_name, "bASE"); }, {}},
      {"property without type",
       [](YLIrModule* m) { set_text(m->classes[0].properties[0].type_name, ""); },
       {{"YLI4120", 3, 1, "class 'Base' has incomplete property metadata"}}},
      {"property initializer",
       [](YLIrModule* m) { m->classes[0].properties[0].initializer = 99; },
       {{"YLI4120", 3, 1, "property 'Base.Size' references invalid initializer @99"}}},
      {"method on a plain function",
       [](YLIrModule* m) { m->classes[0].methods[0].function_id = 0; },
       {{"YLI4120", 4, 1, "method 'Base.Describe' references a mismatched function @0"}}},
      {"method of another class",
       [](YLIrModule* m) { set_text(m->functions[1].owner_class, "Derived"); },
       {{"YLI4120", 4, 1, "method 'Base.Describe' references a mismatched function @1"}}},
      {"method owner differing in case",
       [](YLIrModule* m) { set_text(m->functions[1].owner_class, "BASE"); },
       {}},
      {"method function out of range",
       [](YLIrModule* m) { m->classes[0].methods[0].function_id = 99; },
       {{"YLI4120", 4, 1, "class 'Base' has invalid method metadata"}}},
      {"method without name",
       [](YLIrModule* m) { set_text(m->classes[0].methods[0].name, nullptr); },
       {{"YLI4120", 4, 1, "class 'Base' has invalid method metadata"}}},
      {"function id",
       [](YLIrModule* m) { m->functions[0].id = 7; },
       {{"YLI4103", 10, 1, "function table entry 0 has noncanonical ID @7"}}},
      {"function without return type",
       [](YLIrModule* m) { set_text(m->functions[0].return_type, ""); },
       {{"YLI4104", 10, 1, "function @0 has incomplete metadata"}}},
      {"function named by its name without qualified name",
       [](YLIrModule* m) {
         // Without a qualified name, messages fall back to the plain name. The metadata finding
         // identifies the function only as @0, so it cannot show this.
         set_text(m->functions[0].qualified_name, nullptr);
         // The oversized parameter count provokes a second finding whose message does contain the
         // function's name, here 'Main'.
         m->functions[0].parameter_count = 9;
       },
       {{"YLI4104", 10, 1, "function @0 has incomplete metadata"},
        {"YLI4106", 10, 1, "function 'Main' parameter/capture counts exceed its slot count"}}},
      {"unknown function flags",
       [](YLIrModule* m) { m->functions[0].flags = 7; },
       {{"YLI4104", 10, 1, "function 'Main' contains unknown flag bits 0x00000006"}}},
      {"async closure",
       [](YLIrModule* m) { m->functions[3].flags = YL_IR_FUNCTION_FLAG_ASYNC; },
       {{"YLI4104", 70, 1, "function 'lambda' uses ASYNC on an unsupported IR function kind"}}},
      {"async property initializer",
       [](YLIrModule* m) { m->functions[2].flags = YL_IR_FUNCTION_FLAG_ASYNC; },
       {{"YLI4104", 60, 1, "function 'Base.Size' uses ASYNC on an unsupported IR function kind"}}},
      {"async method", [](YLIrModule* m) { m->functions[1].flags = YL_IR_FUNCTION_FLAG_ASYNC; }, {}},
      {"entry block out of range",
       [](YLIrModule* m) { m->functions[0].entry_block = 9; },
       {{"YLI4105", 10, 1, "function 'Main' has no valid entry block"}}},
      {"captures beyond the slots",
       [](YLIrModule* m) { m->functions[0].capture_count = 5; },
       {{"YLI4106", 10, 1, "function 'Main' parameter/capture counts exceed its slot count"}}},
      {"receiver of local storage",
       [](YLIrModule* m) { m->functions[0].receiver_slot = 1; },
       {{"YLI4106", 10, 1, "function 'Main' has an invalid receiver slot"}}},
      {"receiver out of range",
       [](YLIrModule* m) { m->functions[1].receiver_slot = 3; },
       {{"YLI4106", 50, 1, "function 'Base.Describe' has an invalid receiver slot"}}},
      {"slot id",
       [](YLIrModule* m) { m->functions[0].slots[1].id = 4; },
       {{"YLI4106", 10, 1, "slot table entry 1 has noncanonical ID $4"}}},
      {"slot without type",
       [](YLIrModule* m) { set_text(m->functions[0].slots[1].type_name, ""); },
       {{"YLI4106", 10, 1, "slot $1 has incomplete metadata"}}},
      {"slot names differing in case",
       [](YLIrModule* m) {
         // Collides with an earlier slot whose name differs only in case. The finding uses the
         // later slot's spelling and location, so the line is set to 19 to make clear which of the
         // two slots was reported.
         set_text(m->functions[0].slots[4].name, "KEY");
         m->functions[0].slots[4].span.location.line = 19;
       },
       {{"YLI4106", 19, 1, "function 'Main' contains duplicate slot name 'KEY'"}}},
      {"block id",
       [](YLIrModule* m) { m->functions[0].blocks[2].id = 8; },
       {{"YLI4105", 0, 0, "block table entry 2 has noncanonical ID bb8"}}},
      {"block without name",
       [](YLIrModule* m) { set_text(m->functions[0].blocks[2].name, ""); },
       {{"YLI4105", 0, 0, "block bb2 has no name"}}},
      {"empty block",
       [](YLIrModule* m) {
         YLIrFunction& f = m->functions[0];
         void* items = f.blocks;
         // Room for the extra block has to be reserved before it is written, and the table pointer
         // stored back because it may have moved.
         yl_ir_table_reserve(&items, &f.block_capacity, f.block_count + 1, sizeof(YLIrBlock));
         f.blocks = static_cast<YLIrBlock*>(items);
         // The ID must equal the block's index, 4, and the name must be present, or the row would
         // also report a noncanonical ID or an unnamed block. What remains is a block with no
         // instructions, which gives two findings: it is empty and it lacks a terminator.
         f.blocks[f.block_count] = YLIrBlock{4, strdup("extra.4"), nullptr, 0, 0};
         ++f.block_count;
       },
       {{"YLI4105", 0, 0, "block bb4 in function 'Main' is empty"},
        {"YLI4105", 0, 0, "block bb4 in function 'Main' has no terminator"}}},
      {"block without terminator",
       [](YLIrModule* m) { instruction(m, 0, 2, 1).opcode = YL_IR_OP_NOP; },
       {{"YLI4108", 36, 1, "nop has flags 0x9 but canonical flags are 0x0"}}},
      {"terminator flag missing",
       [](YLIrModule* m) {
         // Opcode and flags must change together here. The row above changes only the opcode: the
         // flags 0x9 stay, so it reports a flag mismatch and no absent terminator. With the flags
         // cleared too, nop is canonical and the block really has no terminator.
         YLIrInstruction& ret = instruction(m, 0, 2, 1);
         ret.opcode = YL_IR_OP_NOP;
         ret.flags = 0;
         // Drops the value that the return used to read, since nop takes no operand.
         ret.a = YL_IR_NONE;
       },
       {{"YLI4105", 0, 0, "block bb2 in function 'Main' has no terminator"}}},
      {"instruction after a terminator",
       [](YLIrModule* m) { append_raw(m, 0, 2, YL_IR_OP_UNREACHABLE, 37); },
       {{"YLI4105", 36, 1, "terminator return is not the last instruction in bb2"},
        {"YLI4105", 37, 1, "instruction appears after a terminator in bb2"}}},
      {"jump followed by return",
       [](YLIrModule* m) {
         // The return is turned into a jump without touching its flags, which works because both
         // opcodes have the same canonical flags. Otherwise the row would also report a flag
         // mismatch.
         YLIrInstruction& jump = instruction(m, 0, 2, 1);
         jump.opcode = YL_IR_OP_JUMP;
         // Block 2 is the block itself, a valid target, so the only faults left are about
         // position.
         jump.a = 2;
         // Operand 12 is a valid value, so the appended return adds no finding about its operand.
         // Both terminators are reported: the first for not being last, the second for following
         // it.
         append_raw(m, 0, 2, YL_IR_OP_RETURN, 37).a = 12;
       },
       {{"YLI4105", 36, 1, "terminator jump is not the last instruction in bb2"},
        {"YLI4105", 37, 1, "instruction appears after a terminator in bb2"}}},
      {"one instruction with several faults reports them in check order",
       [](YLIrModule* m) {
         // Five faults in one instruction fix the order of checks: flags, span, operator text,
         // then left and right operand. The location is shown as 13, 0 because the column was
         // zeroed, and the other checks still run after the span has failed.
         YLIrInstruction& binary = instruction(m, 0, 0, 2);
         set_text(binary.text, nullptr);
         binary.a = 30;
         binary.b = YL_IR_NONE;
         binary.flags = 4;
         binary.span.location.column = 0;
         // The order depends on the opcode. For member.get the receiver is checked before the
         // name, whereas binary checks its text before its operands. Being in function 1, these
         // findings come after those of function 0.
         YLIrInstruction& member = instruction(m, 1, 0, 1);
         member.a = 8;
         set_text(member.text, "");
       },
       {{"YLI4108", 13, 0, "binary has flags 0x4 but canonical flags are 0x6"},
        {"YLI4107", 13, 0, "binary is missing a valid source span"},
        {"YLI4113", 13, 0, "binary requires an operator spelling"},
        {"YLI4109", 13, 0, "left operand in binary references invalid value %30 in function 'Main'"},
        {"YLI4109", 13, 0, "right operand in binary references invalid value %4294967295 in function 'Main'"},
        {"YLI4109", 52, 1, "receiver in member.get references invalid value %8 in function 'Base.Describe'"},
        {"YLI4113", 52, 1, "member.get requires a member name"}}},
      {"invalid opcode",
       [](YLIrModule* m) { instruction(m, 0, 0, 1).opcode = 99; },
       {{"YLI4108", 12, 1, "instruction 1 has invalid opcode value 99"},
        {"YLI4112", 10, 1, "function 'Main' declares value %1 but no instruction defines it"}}},
      {"noncanonical flags",
       [](YLIrModule* m) { instruction(m, 0, 0, 1).flags = 6; },
       {{"YLI4108", 12, 1, "const.integer has flags 0x6 but canonical flags are 0x4"}}},
      {"span without line",
       [](YLIrModule* m) { instruction(m, 0, 0, 1).span.location.line = 0; },
       {{"YLI4107", 0, 1, "const.integer is missing a valid source span"}}},
      {"span without column",
       [](YLIrModule* m) { instruction(m, 0, 0, 1).span.location.column = 0; },
       {{"YLI4107", 12, 0, "const.integer is missing a valid source span"}}},
      {"span without file",
       [](YLIrModule* m) {
         YLSourceLocation& at = instruction(m, 0, 0, 1).span.location;
         // The span owns its path, so the old string is freed before the pointer is cleared. The
         // cast is needed because the field is declared const.
         std::free(const_cast<char*>(at.path));
         at.path = nullptr;
       },
       {{"YLI4107", 12, 1, "const.integer is missing a valid source span"}}},
      {"result out of range",
       [](YLIrModule* m) { instruction(m, 0, 0, 4).result = 50; },
       {{"YLI4109", 15, 1, "const.logical defines invalid result value %50"},
        {"YLI4112", 10, 1, "function 'Main' declares value %3 but no instruction defines it"},
        {"YLI4125", 16, 1,
         "branch can read value %3 before it is definitely defined on every path in function 'Main'"}}},
      {"result missing",
       [](YLIrModule* m) { instruction(m, 0, 0, 4).result = YL_IR_NONE; },
       {{"YLI4109", 15, 1, "const.logical defines invalid result value %4294967295"},
        {"YLI4112", 10, 1, "function 'Main' declares value %3 but no instruction defines it"},
        {"YLI4125", 16, 1,
         "branch can read value %3 before it is definitely defined on every path in function 'Main'"}}},
      {"value defined twice",
       [](YLIrModule* m) { instruction(m, 0, 0, 1).result = 0; },
       {{"YLI4112", 12, 1, "value %0 is defined more than once in function 'Main'"},
        {"YLI4112", 10, 1, "function 'Main' declares value %1 but no instruction defines it"},
        {"YLI4125", 13, 1,
         "binary can read value %1 before it is definitely defined on every path in function 'Main'"},
        {"YLI4125", 20, 1,
         "make.map can read value %1 before it is definitely defined on every path in function 'Main'"}}},
      {"result on a store",
       [](YLIrModule* m) { instruction(m, 0, 0, 3).result = 3; },
       {{"YLI4109", 14, 1, "store.slot must not define result value %3"}}},
      {"invalid value operand",
       [](YLIrModule* m) { instruction(m, 0, 0, 2).b = 40; },
       {{"YLI4109", 13, 1, "right operand in binary references invalid value %40 in function 'Main'"}}},
      {"invalid slot",
       [](YLIrModule* m) { instruction(m, 0, 0, 0).a = 9; },
       {{"YLI4110", 11, 1, "source in load.slot references invalid slot $9 in function 'Main'"}}},
      {"store to no slot",
       [](YLIrModule* m) { instruction(m, 0, 0, 3).a = YL_IR_NONE; },
       {{"YLI4110", 14, 1,
         "destination in store.slot references invalid slot $4294967295 in function 'Main'"}}},
      {"invalid block",
       [](YLIrModule* m) { instruction(m, 0, 0, 5).c = 9; },
       {{"YLI4111", 16, 1, "false target in branch references invalid block bb9 in function 'Main'"}}},
      {"invalid optional block",
       [](YLIrModule* m) { instruction(m, 0, 1, 3).b = 9; },
       {{"YLI4111", 23, 1,
         "finally target in try.enter references invalid optional block bb9 in function 'Main'"}}},
      {"missing built-in name",
       [](YLIrModule* m) { set_text(instruction(m, 0, 1, 4).text, nullptr); },
       {{"YLI4113", 24, 1, "call.builtin requires a built-in name"}}},
      {"odd map operands",
       [](YLIrModule* m) {
         // Three operands cannot form key/value pairs. The values themselves are valid and already
         // defined at this point, so the odd count is the only finding.
         uint32_t operands[] = {1, 2, 1};
         yl_ir_set_operands(&instruction(m, 0, 1, 0), operands, 3);
       },
       {{"YLI4114", 20, 1, "make.map requires key/value operand pairs"}}},
      {"direct call target",
       [](YLIrModule* m) { instruction(m, 0, 1, 5).a = 9; },
       {{"YLI4115", 25, 1, "direct call references invalid function @9"}}},
      {"async direct call target",
       [](YLIrModule* m) {
         // The asynchronous form shares the target check and its message with the plain direct
         // call. An unset target is no special case: YL_IR_NONE fails the range check and is
         // printed as 4294967295.
         YLIrInstruction& call = instruction(m, 0, 1, 5);
         call.opcode = YL_IR_OP_CALL_ASYNC_DIRECT;
         call.a = YL_IR_NONE;
       },
       {{"YLI4115", 25, 1, "direct call references invalid function @4294967295"}}},
      {"class reference",
       [](YLIrModule* m) { instruction(m, 0, 1, 6).a = 2; },
       {{"YLI4116", 26, 1, "new.object references invalid class @2"}}},
      {"closure over a method",
       [](YLIrModule* m) { instruction(m, 0, 1, 7).a = 1; },
       {{"YLI4117", 27, 1, "make.closure target @1 is not a closure function"},
        {"YLI4117", 27, 1, "make.closure supplies 1 captures but @1 expects 0"}}},
      {"closure function out of range",
       [](YLIrModule* m) { instruction(m, 0, 1, 7).a = 9; },
       {{"YLI4115", 27, 1, "make.closure references invalid function @9"}}},
      {"closure capture slot",
       [](YLIrModule* m) {
         // Still supplies one capture, the number the closure expects, so the count check passes
         // and only the slot number 7 is at fault.
         uint32_t slots[] = {7};
         yl_ir_set_operands(&instruction(m, 0, 1, 7), slots, 1);
       },
       {{"YLI4110", 27, 1, "capture in make.closure references invalid slot $7 in function 'Main'"}}},
      {"iterator",
       [](YLIrModule* m) { instruction(m, 0, 1, 1).a = 1; },
       {{"YLI4118", 21, 1, "iter.init references invalid iterator 1"}}},
      {"optional second destination",
       [](YLIrModule* m) { instruction(m, 0, 1, 2).c = 9; },
       {{"YLI4110", 22, 1,
         "second destination in iter.next references invalid optional slot $9 in function 'Main'"}}},
      {"values-only iteration", [](YLIrModule* m) { instruction(m, 0, 1, 2).c = YL_IR_NONE; }, {}},
      {"try without handlers",
       [](YLIrModule* m) { instruction(m, 0, 1, 3).a = YL_IR_NONE; },
       {{"YLI4119", 23, 1, "try.enter requires a catch or finally target"}}},
      {"try.leave without depth",
       [](YLIrModule* m) { instruction(m, 0, 1, 11).b = YL_IR_NONE; },
       {{"YLI4124", 31, 1, "try.leave requires a canonical target handler depth"}}},
      {"import index",
       [](YLIrModule* m) { instruction(m, 0, 1, 8).a = 5; },
       {{"YLI4126", 28, 1, "call.import references invalid import @5 (module has 1 imports)"}}},
      {"native function name",
       [](YLIrModule* m) { set_text(instruction(m, 0, 1, 9).text2, ""); },
       {{"YLI4113", 29, 1, "call.native requires module and function names"}}},
      {"operand list entry",
       [](YLIrModule* m) { instruction(m, 0, 1, 10).operands[1] = 77; },
       {{"YLI4109", 30, 1, "operand 1 in print references invalid value %77 in function 'Main'"}}},
      {"member name",
       [](YLIrModule* m) { set_text(instruction(m, 1, 0, 1).text, nullptr); },
       {{"YLI4113", 52, 1, "member.get requires a member name"}}},
      {"qualified name in messages",
       [](YLIrModule* m) { instruction(m, 1, 0, 2).a = 9; },
       {{"YLI4109", 53, 1, "operand in unary references invalid value %9 in function 'Base.Describe'"}}},
      {"catch block reads a value from before the try",
       [](YLIrModule* m) { instruction(m, 0, 3, 2).a = 4; },
       {{"YLI4125", 42, 1,
         "throw can read value %4 before it is definitely defined on every path in function 'Main'"}}},
  };
  return table;
}

// Each row gets a fresh module, so no damage carries over to the next. The checks do not abort, so
// one failing row does not hide the others, and the trace gives the name of the row. The return
// value must be true exactly when no finding is expected.
TEST(IrVerifyTest, EachMutationReportsExactlyItsFindingsInOrder) {
  for (const Mutation& mutation : mutations()) {
    SCOPED_TRACE(mutation.name);
    ModulePtr module = make_valid_module();
    mutation.apply(module.get());
    bool ok = true;
    EXPECT_EQ(verify(module.get(), &ok), mutation.expected);
    EXPECT_EQ(ok, mutation.expected.empty());
  }
}

// Compares the location fields that Finding leaves out. A module-level finding has a null path,
// offset 0 and length 1, while an instruction finding takes path, offset and length from its span.
TEST(IrVerifyTest, LocationsCarryTheSpanFileAndLength) {
  ModulePtr module = make_valid_module();
  YLIrInstruction& binary = instruction(module.get(), 0, 0, 2);
  binary.b = 40;
  binary.span.length = 0;
  binary.span.location.offset = 123;
  module->format_version = 3;
  Diagnostics diagnostics;
  EXPECT_FALSE(yl_ir_verify(module.get(), &diagnostics.list));
  // Must be an assertion that stops the test, because items[0] and items[1] are read next. The
  // format version finding comes first, before the instruction's.
  ASSERT_EQ(diagnostics.list.count, 2u);
  const YLDiagItem& unspanned = diagnostics.list.items[0];
  EXPECT_EQ(unspanned.location.path, nullptr);
  EXPECT_EQ(unspanned.location.offset, 0u);
  EXPECT_EQ(unspanned.span_length, 1u);
  const YLDiagItem& spanned = diagnostics.list.items[1];
  EXPECT_STREQ(spanned.location.path, "valid.qv");
  EXPECT_EQ(spanned.location.offset, 123u);
  EXPECT_EQ(spanned.span_length, 1u);  // a zero length counts as 1
  // The operand and the format version are still broken, so the second run again puts the binary's
  // finding at index 1, now with its real length.
  binary.span.length = 9;
  Diagnostics again;
  yl_ir_verify(module.get(), &again.list);
  EXPECT_EQ(again.list.items[1].span_length, 9u);
}

// Names are compared ignoring case, and each matching pair is reported under the spelling of its
// earlier entry. Here the pairs are 0-2 and 0-4 ('Total'), 1-3 ('x') and 2-4 ('TOTAL'). That
// order, by first entry and then by second, is the expected list, so three equal names give three
// findings.
TEST(IrVerifyTest, EqualGlobalNamesReportOncePerPair) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "g.qv");
  for (const char* name : {"Total", "x", "TOTAL", "X", "total"}) yl_ir_add_global(&b, name, "ANY");
  ModulePtr module(yl_ir_builder_finish(&b));
  const Finding total{"YLI4102", 0, 0, "global name 'Total' appears more than once"};
  const Finding x{"YLI4102", 0, 0, "global name 'x' appears more than once"};
  const Finding upper{"YLI4102", 0, 0, "global name 'TOTAL' appears more than once"};
  EXPECT_EQ(verify(module.get()), (std::vector<Finding>{total, total, x, upper}));
}

TEST(IrVerifyTest, DuplicateSlotsReportAtEveryLaterSlot) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "s.qv");
  uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_PROCEDURE, "P", nullptr);
  for (int line : {2, 3, 4}) {
    // The builder's position has to be set before the slot is added, so that each slot gets a
    // different line in its span.
    yl_ir_builder_at(&b, nullptr, line, 1);
    yl_ir_add_slot(&b, f, line == 3 ? "A" : "a", "ANY", YL_IR_STORAGE_LOCAL);
  }
  uint32_t bb = yl_ir_add_block(&b, f, "entry");
  // Gives the function a block that ends in a terminator, so that the duplicate slots are the only
  // thing to report.
  yl_ir_emit_return(&b, f, bb, yl_ir_emit_const_null(&b, f, bb));
  ModulePtr module(yl_ir_builder_finish(&b));
  EXPECT_EQ(verify(module.get()),
            (std::vector<Finding>{{"YLI4106", 3, 1, "function 'P' contains duplicate slot name 'A'"},
                                  {"YLI4106", 4, 1, "function 'P' contains duplicate slot name 'a'"},
                                  {"YLI4106", 4, 1, "function 'P' contains duplicate slot name 'a'"}}));
}

// In full the message would have 1037 characters: 13 before the name, 1000 of name and 24 after
// it. Cut to 767, it keeps the opening and 754 characters of the name and loses the closing words.
TEST(IrVerifyTest, MessagesAreCutTo767Characters) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "long.qv");
  std::string name(1000, 'n');
  yl_ir_add_global(&b, name.c_str(), "ANY");
  yl_ir_add_global(&b, name.c_str(), "ANY");
  ModulePtr module(yl_ir_builder_finish(&b));
  std::vector<Finding> found = verify(module.get());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].message.size(), 767u);
  EXPECT_EQ(found[0].message.substr(0, 14), "global name 'n");
}

// A few bytes of image can declare billions of values or thousands of equal names; the run stops
// after 100,000 findings with one closing finding instead of exhausting memory.
TEST(IrVerifyTest, HugeValueCountsStopAtTheFindingsLimit) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "huge.qv");
  uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "F", nullptr);
  uint32_t bb = yl_ir_add_block(&b, f, "entry");
  // This is %0 and the next constant is %1. Redirecting the second one's result to %0 below leaves
  // %1 without a definition and defines %0 twice.
  uint32_t value = yl_ir_emit_const_null(&b, f, bb);
  yl_ir_emit_const_null(&b, f, bb);
  yl_ir_emit_return(&b, f, bb, value);
  ModulePtr module(yl_ir_builder_finish(&b));
  module->functions[0].blocks[0].instructions[1].result = value;  // defined twice
  // Declares values %0 to %4294967293, of which only %0 has a definition. The findings are then
  // one for the duplicate and 99,999 for %1 to %99999, which makes 100,000. The closing finding
  // brings the list to 100,001, and from index 1 on the index equals the value number.
  module->functions[0].register_count = 0xFFFFFFFEu;

  Diagnostics diagnostics;
  EXPECT_FALSE(yl_ir_verify(module.get(), &diagnostics.list));
  std::vector<Finding> found = findings_of(diagnostics.list);
  ASSERT_EQ(found.size(), 100001u);
  EXPECT_EQ(found[0], (Finding{"YLI4112", 1, 1, "value %0 is defined more than once in function 'F'"}));
  EXPECT_EQ(found[1],
            (Finding{"YLI4112", 1, 1, "function 'F' declares value %1 but no instruction defines it"}));
  EXPECT_EQ(found[99999].message, "function 'F' declares value %99999 but no instruction defines it");
  EXPECT_EQ(found[100000], (Finding{"YLI4100", 0, 0, "IR verification stopped after 100000 findings"}));
}

TEST(IrVerifyTest, ManyEqualNamesStopAtTheFindingsLimit) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "names.qv");
  // The number of pairs is 500 * 499 / 2. At least 448 equal names are needed to pass the limit,
  // since 447 give only 99,681 pairs.
  for (int i = 0; i < 500; ++i) yl_ir_add_global(&b, "Same", "ANY");  // 124,750 pairs
  ModulePtr module(yl_ir_builder_finish(&b));
  std::vector<Finding> found = verify(module.get());
  ASSERT_EQ(found.size(), 100001u);
  EXPECT_EQ(found[99999].message, "global name 'Same' appears more than once");
  EXPECT_EQ(found[100000].message, "IR verification stopped after 100000 findings");
}

// --- Definite definition --------------------------------------------------------------------------

// A procedure under construction: one function in a fresh module, each instruction on its own line.
class DefinitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    yl_ir_builder_init(&b, "flow.qv");
    f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_PROCEDURE, "Flow", nullptr);
    slot = yl_ir_add_slot(&b, f, "v", "ANY", YL_IR_STORAGE_LOCAL);
  }
  // These tests verify the module while the builder still owns it and never call finish, so the
  // builder has to release it here.
  void TearDown() override { yl_ir_builder_discard(&b); }

  uint32_t block(const char* label) { return yl_ir_add_block(&b, f, label); }
  // The position holds for everything emitted afterwards until the next call, not just for the
  // next instruction.
  void line(int number) { yl_ir_builder_at(&b, nullptr, number, 1); }
  // Verifies the module in place, without finishing the builder. The error check comes first
  // because a refused emit would leave a different graph from the one the test describes.
  std::vector<Finding> run() {
    EXPECT_EQ(b.error, nullptr);
    return verify(b.module);
  }
  // Builds the expected finding for a read that some path reaches without a definition. The column
  // is 1, matching what line() sets.
  static Finding undefined(int at, const char* opcode, int value) {
    return {"YLI4125", at, 1,
            std::string(opcode) + " can read value %" + std::to_string(value) +
                " before it is definitely defined on every path in function 'Flow'"};
  }

  YLIrBuilder b;
  uint32_t f = 0;
  uint32_t slot = 0;
};

// Where paths meet, only values defined on all of them survive. Left leaves with %0 and %1, right
// with %0 alone, so join starts with %0 and its read of %1 is reported.
TEST_F(DefinitionTest, ValueFromOneArmIsUndefinedAfterTheMerge) {
  uint32_t entry = block("entry"), left = block("left"), right = block("right"), join = block("join");
  uint32_t condition = yl_ir_emit_const_logical(&b, f, entry, true);
  yl_ir_emit_branch(&b, f, entry, condition, left, right);
  uint32_t only_left = yl_ir_emit_const_integer(&b, f, left, 1);
  yl_ir_emit_jump(&b, f, left, join);
  yl_ir_emit_jump(&b, f, right, join);
  line(9);
  yl_ir_emit_return(&b, f, join, only_left);
  EXPECT_EQ(run(), std::vector<Finding>{undefined(9, "return", 1)});
}

// The counterpart of the test above: %0 and %1 are defined before the branch, so both arms carry
// them and the merge keeps them.
TEST_F(DefinitionTest, ValueFromBeforeTheBranchReachesTheMerge) {
  uint32_t entry = block("entry"), left = block("left"), right = block("right"), join = block("join");
  uint32_t shared = yl_ir_emit_const_integer(&b, f, entry, 1);
  uint32_t condition = yl_ir_emit_const_logical(&b, f, entry, true);
  yl_ir_emit_branch(&b, f, entry, condition, left, right);
  yl_ir_emit_jump(&b, f, left, join);
  yl_ir_emit_jump(&b, f, right, join);
  yl_ir_emit_return(&b, f, join, shared);
  EXPECT_EQ(run(), std::vector<Finding>{});
}

TEST_F(DefinitionTest, ValueDefinedInBothArmsIsDefinedAfterTheMerge) {
  uint32_t entry = block("entry"), left = block("left"), right = block("right"), join = block("join");
  uint32_t condition = yl_ir_emit_const_logical(&b, f, entry, true);
  yl_ir_emit_branch(&b, f, entry, condition, left, right);
  uint32_t in_left = yl_ir_emit_const_integer(&b, f, left, 1);
  yl_ir_emit_jump(&b, f, left, join);
  line(4);
  yl_ir_emit_const_integer(&b, f, right, 2);
  yl_ir_emit_jump(&b, f, right, join);
  yl_ir_emit_return(&b, f, join, in_left);
  // The builder gives each constant its own value, so the right arm's %2 is renamed to %1 by hand.
  // The value count drops from 3 to 2, or %2 would be reported as declared but not defined. The
  // duplicate definition is still an error, but join may read %1 because both arms define it.
  YLIrFunction& flow = b.module->functions[f];
  flow.blocks[right].instructions[0].result = in_left;  // the same value from the other arm
  flow.register_count = 2;
  EXPECT_EQ(
      run(),
      (std::vector<Finding>{{"YLI4112", 4, 1, "value %1 is defined more than once in function 'Flow'"}}));
}

// The header is entered from entry with nothing defined and from the body with %0 and %1, so it
// starts empty. It then defines %0 itself, and exit therefore sees %0 but not %1: the loop may end
// without its body ever running.
TEST_F(DefinitionTest, LoopCarriedValueFromTheBodyIsUndefinedInTheHeader) {
  uint32_t entry = block("entry"), header = block("loop"), body = block("body"), exit = block("exit");
  yl_ir_emit_jump(&b, f, entry, header);
  line(5);
  uint32_t condition = yl_ir_emit_const_logical(&b, f, header, true);
  line(6);
  yl_ir_emit_branch(&b, f, header, condition, body, exit);
  uint32_t in_body = yl_ir_emit_const_integer(&b, f, body, 1);
  yl_ir_emit_jump(&b, f, body, header);
  line(8);
  yl_ir_emit_return(&b, f, exit, in_body);
  EXPECT_EQ(run(), std::vector<Finding>{undefined(8, "return", 1)});
}

TEST_F(DefinitionTest, ReadsAreReportedOncePerValueInAscendingOrder) {
  uint32_t entry = block("entry"), later = block("later");
  yl_ir_emit_jump(&b, f, entry, later);
  // The nested call runs first, so the constant precedes the return and takes %0. The two
  // constants emitted into the dead block below are therefore %1 and %2.
  yl_ir_emit_return(&b, f, later, yl_ir_emit_const_null(&b, f, later));
  // Values 0 and 1 are defined only in an unreachable block; the reads name them high to low and twice.
  uint32_t dead = block("dead");
  uint32_t v1 = yl_ir_emit_const_integer(&b, f, dead, 1);
  uint32_t v2 = yl_ir_emit_const_integer(&b, f, dead, 2);
  yl_ir_emit_return(&b, f, dead, v2);
  // Turns the return into a print so that it can hold a list of reads; the return emitted further
  // down then ends the block. The pointer must not be used after that emit, which may move the
  // instruction table.
  YLIrInstruction* ret = &b.module->functions[f].blocks[later].instructions[1];
  ret->opcode = YL_IR_OP_PRINT;
  ret->flags = yl_ir_opcode_flags(YL_IR_OP_PRINT);
  uint32_t reads[] = {v2, v1, v2};
  yl_ir_set_operands(ret, reads, 3);
  line(7);
  yl_ir_emit_return(&b, f, later, v1);
  EXPECT_EQ(run(), (std::vector<Finding>{undefined(1, "print", 1), undefined(1, "print", 2),
                                         undefined(7, "return", 1)}));
}

// No edge leads to the dead block, so flow analysis leaves it out, but the checks on slots,
// operands and the like cover blocks whether or not they are reachable. Only slot 0 exists, which
// makes slot 5 invalid.
TEST_F(DefinitionTest, UnreachableBlocksAreNotAnalysedButStillChecked) {
  uint32_t entry = block("entry"), dead = block("dead");
  uint32_t value = yl_ir_emit_const_null(&b, f, entry);
  yl_ir_emit_return(&b, f, entry, value);
  uint32_t late = yl_ir_emit_const_null(&b, f, dead);
  yl_ir_emit_store_slot(&b, f, dead, 5, late);  // invalid slot: still reported
  uint32_t reads_late = yl_ir_emit_load_slot(&b, f, dead, slot);
  (void)reads_late;
  line(4);
  yl_ir_emit_throw(&b, f, dead, late);
  EXPECT_EQ(
      run(),
      (std::vector<Finding>{
          {"YLI4110", 1, 1, "destination in store.slot references invalid slot $5 in function 'Flow'"}}));
}

// Catch and finally blocks start with no defined values, not even those set before try.enter in
// the same block. Value %0 is thus reported in both handlers, yet accepted in the block after
// them, which the protected block reaches through try.leave.
TEST_F(DefinitionTest, HandlerBlocksStartWithNothingDefined) {
  uint32_t entry = block("entry"), protected_block = block("try"), handler = block("catch"),
           cleanup = block("finally"), after = block("after");
  uint32_t before = yl_ir_emit_const_integer(&b, f, entry, 1);
  yl_ir_emit_try_enter(&b, f, entry, handler, cleanup, after);
  yl_ir_emit_jump(&b, f, entry, protected_block);
  yl_ir_emit_try_leave(&b, f, protected_block, after, 0);
  line(5);
  yl_ir_emit_catch_bind(&b, f, handler, slot);
  yl_ir_emit_throw(&b, f, handler, before);  // read in the catch block
  line(6);
  yl_ir_emit_print(&b, f, cleanup, {before});  // read in the finally block
  yl_ir_emit_finally_end(&b, f, cleanup);
  line(7);
  yl_ir_emit_return(&b, f, after, before);  // the normal path defines it
  EXPECT_EQ(run(), (std::vector<Finding>{undefined(5, "throw", 0), undefined(6, "print", 0)}));
}

// Shows the accepted way to carry data into a handler: store it in a slot before try.enter and
// load it in the catch block. The load defines a new value inside the handler, so the throw reads
// nothing from outside.
TEST_F(DefinitionTest, ValuesReachHandlersThroughSlots) {
  uint32_t entry = block("entry"), handler = block("catch"), after = block("after");
  uint32_t before = yl_ir_emit_const_integer(&b, f, entry, 1);
  yl_ir_emit_store_slot(&b, f, entry, slot, before);
  yl_ir_emit_try_enter(&b, f, entry, handler, YL_IR_NONE, after);
  yl_ir_emit_jump(&b, f, entry, after);
  yl_ir_emit_throw(&b, f, handler, yl_ir_emit_load_slot(&b, f, handler, slot));
  yl_ir_emit_return(&b, f, after, before);
  EXPECT_EQ(run(), std::vector<Finding>{});
}

// The entry block can be reached by the back edge, where %0 is defined, but also by calling the
// function, where nothing is. The call counts as a path of its own, so the block starts empty and
// the branch is reported.
TEST_F(DefinitionTest, EntryBlockReachedAgainStartsEmpty) {
  uint32_t entry = block("entry"), next = block("next");
  line(3);
  uint32_t condition = yl_ir_emit_const_logical(&b, f, next, true);
  // The entry block reads a value defined in a block that jumps back to it.
  yl_ir_emit_branch(&b, f, entry, condition, next, next);
  yl_ir_emit_jump(&b, f, next, entry);
  EXPECT_EQ(run(), std::vector<Finding>{undefined(3, "branch", 0)});
}

}  // namespace
