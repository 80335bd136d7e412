// IR lowering behaviour: literals, call resolution, routine endings, loop exits through TRY, slots and
// the module-wide numbering of temporaries and closures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "compiler/ast.h"
#include "compiler/lowering/pipeline.h"
#include "support/printable.h"

namespace {

using lowering_test::diagnostic_lines;
using lowering_test::Pipeline;

// Runs small source programs, or one hand-built syntax tree, through lowering and checks the
// resulting IR module by its opcodes, slots, captures and names. Most tests build a Pipeline,
// check its diagnostics and verifier result, fetch a routine by its short name and then compare
// its flattened instruction text or the operands of one instruction. The helpers return pointers
// into the module, so they are used only while the Pipeline that produced it is in scope. A
// missing module or routine gives null or empty results here, which the later expectations then
// report.
const YLIrFunction* function_named(const YLIrModule* module, const char* name) {
  for (uint64_t i = 0; module != nullptr && i < module->function_count; ++i) {
    if (std::strcmp(module->functions[i].name, name) == 0) return &module->functions[i];
  }
  return nullptr;
}

// Flattens the blocks in index order, which is layout order and not execution order when a routine
// branches. The pointers are borrowed from the function, and a null function gives an empty list.
std::vector<const YLIrInstruction*> instructions_of(const YLIrFunction* function) {
  std::vector<const YLIrInstruction*> all;
  for (uint64_t b = 0; function != nullptr && b < function->block_count; ++b) {
    for (uint64_t i = 0; i < function->blocks[b].instruction_count; ++i)
      all.push_back(&function->blocks[b].instructions[i]);
  }
  return all;
}

// The opcode names of a function's instructions in block order, separated by spaces.
std::string opcodes_of(const YLIrFunction* function) {
  std::string text;
  for (const YLIrInstruction* instruction : instructions_of(function)) {
    if (!text.empty()) text += ' ';
    text += yl_ir_opcode_name(instruction->opcode);
  }
  return text;
}

// Returns the earliest match in block order. Null means that the opcode does not occur, which the
// TRY tests use to prove that no catch binding was emitted.
const YLIrInstruction* first_with(const YLIrFunction* function, uint32_t opcode) {
  for (const YLIrInstruction* instruction : instructions_of(function)) {
    if (instruction->opcode == opcode) return instruction;
  }
  return nullptr;
}

// A lowered, verified module of a source the analysis accepts.
#define EXPECT_CLEAN(run)                                                                        \
  do {                                                                                           \
    ASSERT_FALSE(yl_diag_has_errors(&(run).front_end())) << diagnostic_lines((run).front_end()); \
    ASSERT_NE((run).module(), nullptr) << diagnostic_lines((run).lowering());                    \
    EXPECT_TRUE((run).verified()) << (run).verifier_findings();                                  \
  } while (0)

// --- Literals (hand-made trees reach texts the lexer never writes) --------------------------------

struct LiteralCase {
  // The spelling handed to the literal node, including quotes, dots and any decimal suffix,
  // because the lowering picks the constant's type from this text.
  const char* text;
  uint32_t opcode;
  const char* constant;  // the expected value as text
};

// Tests are listed by the case's text, not by the bytes of the record.
void PrintTo(const LiteralCase& c, std::ostream* out) {
  *out << fixture::printable(c.text);
}

// The opcode decides which field of the instruction holds the value, so the switch must read the
// matching one. Decimals and strings both keep theirs as text and share the default branch, which
// is how 10.50M can be checked with its trailing zero intact.
std::string constant_text(const YLIrInstruction& instruction) {
  switch (instruction.opcode) {
    case YL_IR_OP_CONST_INTEGER:
      return std::to_string(instruction.integer_value);
    case YL_IR_OP_CONST_NUMBER: {
      char buffer[64];
      // Seventeen significant digits are enough to tell any two doubles apart, while %g drops
      // trailing zeros: 10.0 prints as 10 and 2.5E-1 as 0.25.
      std::snprintf(buffer, sizeof buffer, "%.17g", instruction.number_value);
      return buffer;
    }
    case YL_IR_OP_CONST_LOGICAL:
      return instruction.logical_value ? "true" : "false";
    case YL_IR_OP_CONST_NULL:
      return "null";
    default:
      return instruction.text != nullptr ? instruction.text : "<none>";
  }
}

class LoweringLiterals : public testing::TestWithParam<LiteralCase> {};

// Builds PROGRAM, FUNCTION_DECL, BLOCK, RETURN and LITERAL by hand and lowers the tree directly,
// so no lexer or parser can reject or change the literal's text first.
TEST_P(LoweringLiterals, LowersToTheConstantOfItsText) {
  YLSourceLocation at{"lit.qarvi", 0, 1, 1};
  YLAstNode* program = yl_ast_new(YL_AST_PROGRAM, nullptr, at);
  YLAstNode* routine = yl_ast_new(YL_AST_FUNCTION_DECL, "F", at);
  YLAstNode* body = yl_ast_new(YL_AST_BLOCK, nullptr, at);
  YLAstNode* ret = yl_ast_new(YL_AST_RETURN, nullptr, at);
  yl_ast_add_child(ret, yl_ast_new(YL_AST_LITERAL, GetParam().text, at));
  yl_ast_add_child(body, ret);
  yl_ast_add_child(routine, body);
  // The nodes are linked from the leaf upwards into one tree under program, so the single
  // yl_ast_free on the root at the end is the only release of nodes in the test.
  yl_ast_add_child(program, routine);
  YLDiag diagnostics;
  yl_diag_init(&diagnostics);
  YLIrModule* module = yl_ir_lower_program(program, nullptr, &diagnostics);
  ASSERT_NE(module, nullptr) << diagnostic_lines(diagnostics);
  // The operand of RETURN is lowered before the return itself, so the literal's constant is the
  // first instruction of the routine's first block.
  const YLIrInstruction& constant = module->functions[0].blocks[0].instructions[0];
  // Comparing opcode names instead of numbers makes a failure readable.
  EXPECT_STREQ(yl_ir_opcode_name(constant.opcode), yl_ir_opcode_name(GetParam().opcode));
  EXPECT_EQ(constant_text(constant), GetParam().constant);
  yl_ir_module_free(module);
  yl_diag_free(&diagnostics);
  yl_ast_free(program);
}

// The cases cover the choices made from the text: a point or exponent gives a number, an M suffix
// in either case gives a decimal without the suffix, and an unknown escape such as \q keeps just
// its letter. The smallest 64-bit integer is included because its digits without the minus sign
// would exceed the signed range.
INSTANTIATE_TEST_SUITE_P(
    Texts, LoweringLiterals,
    testing::Values(
        LiteralCase{"10", YL_IR_OP_CONST_INTEGER, "10"},
        LiteralCase{"-9223372036854775808", YL_IR_OP_CONST_INTEGER, "-9223372036854775808"},
        LiteralCase{"10.0", YL_IR_OP_CONST_NUMBER, "10"}, LiteralCase{"1e3", YL_IR_OP_CONST_NUMBER, "1000"},
        LiteralCase{"2.5E-1", YL_IR_OP_CONST_NUMBER, "0.25"},
        LiteralCase{"10.50M", YL_IR_OP_CONST_DECIMAL, "10.50"},
        LiteralCase{"7m", YL_IR_OP_CONST_DECIMAL, "7"},
        LiteralCase{"\"a\\tb\\\"c\\\\\"", YL_IR_OP_CONST_STRING, "a\tb\"c\\"},
        LiteralCase{"'it\\'s\\q'", YL_IR_OP_CONST_STRING, "it'sq"},
        LiteralCase{"\"\\b\\f\\n\\r\"", YL_IR_OP_CONST_STRING, "\b\f\n\r"},
        LiteralCase{"\"\"", YL_IR_OP_CONST_STRING, ""}, LiteralCase{".t.", YL_IR_OP_CONST_LOGICAL, "true"},
        LiteralCase{"True", YL_IR_OP_CONST_LOGICAL, "true"},
        LiteralCase{".F.", YL_IR_OP_CONST_LOGICAL, "false"},
        LiteralCase{"false", YL_IR_OP_CONST_LOGICAL, "false"},
        LiteralCase{"Nil", YL_IR_OP_CONST_NULL, "null"}, LiteralCase{".NULL.", YL_IR_OP_CONST_NULL, "null"},
        LiteralCase{".nil.", YL_IR_OP_CONST_NULL, "null"}, LiteralCase{"null", YL_IR_OP_CONST_NULL, "null"}));

// --- Call resolution ------------------------------------------------------------------------------

TEST(LoweringCalls, ModuleRoutineWinsOverBuiltinAndSlotsAreCalledDynamically) {
  // UPPER is a built-in too; the analysis objects to the duplicate, the lowering prefers the routine.
  Pipeline run(
      "FUNCTION Upper(x)\n  RETURN x\nENDFUNC\n"
      "ASYNC FUNCTION Later()\n  RETURN 1\nENDFUNC\n"
      "FUNCTION Main()\n  LOCAL f\n  f = {|a| a}\n  RETURN Upper(f(1)) + LEN(\"ab\") + AWAIT "
      "Later()\nENDFUNC\n");
  // EXPECT_CLEAN would stop here on the analysis error for the duplicate name, so only the module
  // and its verification are checked.
  ASSERT_NE(run.module(), nullptr) << diagnostic_lines(run.lowering());
  EXPECT_TRUE(run.verified()) << run.verifier_findings();
  const YLIrFunction* main = function_named(run.module(), "Main");
  // The argument f(1) gives const.integer, load.slot and call.dynamic, and its result feeds
  // call.direct for Upper. LEN("ab") follows as const.string and call.builtin, and the first
  // binary adds the two. The async call is awaited before the second addition.
  EXPECT_EQ(opcodes_of(main),
            "make.closure store.slot const.integer load.slot call.dynamic call.direct const.string "
            "call.builtin binary "
            "call.async.direct await binary return");
  // A direct call identifies its target by function id in a, whereas a built-in call carries the
  // name in text.
  EXPECT_EQ(first_with(main, YL_IR_OP_CALL_DIRECT)->a, function_named(run.module(), "Upper")->id);
  EXPECT_STREQ(first_with(main, YL_IR_OP_CALL_BUILTIN)->text, "LEN");
}

TEST(LoweringCalls, MethodAndCalleeExpressionsEvaluateTheArgumentsFirst) {
  Pipeline run("FUNCTION Main(obj)\n  RETURN obj.Run(1) + obj.Get()(2)\nENDFUNC\n");
  EXPECT_CLEAN(run);
  // In obj.Get()(2) the constant 2 comes first, then obj is loaded and Get is called, and only
  // then is its result called dynamically. A side effect in an argument therefore happens before
  // the callee is evaluated.
  EXPECT_EQ(
      opcodes_of(function_named(run.module(), "Main")),
      "const.integer load.slot call.method const.integer load.slot call.method call.dynamic binary return");
}

TEST(LoweringCalls, ImportsBecomeImportCallsAndImportedClassesImportObjects) {
  Pipeline run(
      "MODULE app\nIMPORT FUNCTION Tax FROM shop.tax\nIMPORT CLASS Ledger FROM shop.books\n"
      "FUNCTION Main()\n  RETURN Tax(NEW Ledger())\nENDFUNC\n");
  EXPECT_CLEAN(run);
  EXPECT_EQ(run.module()->import_count, 2u);
  const YLIrFunction* main = function_named(run.module(), "Main");
  const YLIrInstruction* call = first_with(main, YL_IR_OP_CALL_IMPORT);
  ASSERT_NE(call, nullptr);
  // The operand a indexes the module's imports in declaration order, so Tax is 0 and the class
  // Ledger, imported second, is 1.
  EXPECT_EQ(call->a, 0u);
  EXPECT_STREQ(call->text, "Tax");
  EXPECT_STREQ(call->text2, "FUNCTION");
  const YLIrInstruction* made = first_with(main, YL_IR_OP_NEW_IMPORT_OBJECT);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->a, 1u);
  EXPECT_STREQ(made->text, "Ledger");
}

// A code block that calls an enclosing variable by name captures it (the analysis accepts such a call);
// a name that a routine answers to, or that a block parameter hides, is not captured.
TEST(LoweringCalls, CodeBlocksCaptureTheVariablesTheyCallByName) {
  // The call Helper(x) resolves to the routine and captures nothing, but the argument (helper)
  // reads the parameter as a value, and that read is what puts helper in the capture list. The
  // outer g is captured through g(x), not through the inner block that has its own g.
  Pipeline run(
      "FUNCTION Helper(x)\n  RETURN x\nENDFUNC\n"
      "FUNCTION Compose(f, g, helper)\n  RETURN {|x| f(g(x)) + Helper(x) + {|g| g(x)}(helper)}\nENDFUNC\n");
  EXPECT_CLEAN(run);
  const YLIrFunction* outer = function_named(run.module(), "$closure0");
  ASSERT_NE(outer, nullptr);
  // This must hold before the slots are compared, since the expected list has exactly one name per
  // capture.
  ASSERT_EQ(outer->capture_count, 3u);
  std::vector<std::string> captured;
  // Captures share the slot table with parameters, so they are picked out by storage kind; their
  // slot order is also checked: f, g, helper.
  for (uint64_t i = 0; i < outer->slot_count; ++i) {
    if (outer->slots[i].storage == YL_IR_STORAGE_CAPTURE) captured.push_back(outer->slots[i].name);
  }
  EXPECT_EQ(captured, (std::vector<std::string>{"f", "g", "helper"}));
  EXPECT_EQ(opcodes_of(outer).find("call.direct") != std::string::npos, true);
  const YLIrFunction* inner = function_named(run.module(), "$closure1");
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->capture_count, 1u);  // x from the outer block; its own g is a parameter
}

// --- Routine endings and unreachable statements ---------------------------------------------------

TEST(LoweringBodies, EndingsWithoutReturnFollowTheRoutineKind) {
  Pipeline run(
      "CLASS C\n  METHOD Typed() AS INTEGER\n    IF .T.\n      RETURN 1\n    ELSE\n      RETURN 2\n    "
      "ENDIF\n"
      "  ENDMETHOD\n  METHOD Plain()\n  ENDMETHOD\nENDCLASS\n"
      "FUNCTION F(n)\n  IF n\n    RETURN 1\n  ELSE\n    RETURN 2\n  ENDIF\nENDFUNC\n"
      "PROCEDURE P\nENDPROC\n");
  EXPECT_CLEAN(run);
  // A missing routine yields an empty string here, which fails each of the expectations below
  // instead of crashing.
  auto last_opcodes = [&](const char* name) { return opcodes_of(function_named(run.module(), name)); };
  EXPECT_EQ(last_opcodes("P"), "const.null return");
  EXPECT_EQ(last_opcodes("Plain"), "const.null return");
  // F and Typed return on both arms of the IF, so control cannot fall off their end. The opcode is
  // searched for rather than matched in full because the branches add instructions of their own.
  EXPECT_NE(last_opcodes("F").find("unreachable"), std::string::npos);
  EXPECT_NE(last_opcodes("Typed").find("unreachable"), std::string::npos);
}

TEST(LoweringBodies, UntypedMethodsReturnAnyAsUntypedFunctionsDo) {
  Pipeline run(
      "CLASS C\n  PROPERTY content\n  METHOD Peek()\n    RETURN THIS.content\n  ENDMETHOD\n"
      "  METHOD Typed() AS INTEGER\n    RETURN 1\n  ENDMETHOD\n  METHOD Plain()\n  ENDMETHOD\nENDCLASS\n"
      "FUNCTION F()\n  RETURN 1\nENDFUNC\nPROCEDURE P\nENDPROC\n");
  EXPECT_CLEAN(run);
  // Methods and functions without a declared type report ANY, a declared type is kept as written,
  // and a procedure reports VOID. The lookup uses short names, so the routine names in this
  // program have to be distinct.
  struct Case {
    const char* routine;
    const char* return_type;
  } cases[] = {{"Peek", "ANY"}, {"Plain", "ANY"}, {"Typed", "INTEGER"}, {"F", "ANY"}, {"P", "VOID"}};
  for (const Case& c : cases) {
    const YLIrFunction* function = function_named(run.module(), c.routine);
    ASSERT_NE(function, nullptr) << c.routine;
    EXPECT_STREQ(function->return_type, c.return_type) << c.routine;
  }
  // A method body that reaches its end still returns NULL rather than failing.
  EXPECT_EQ(opcodes_of(function_named(run.module(), "Plain")), "const.null return");
}

TEST(LoweringBodies, StatementsAfterATerminatorAreNotLowered) {
  // The names after RETURN and EXIT are unknown: lowering them would be an error.
  Pipeline run(
      "FUNCTION Main()\n  LOCAL i\n  FOR i = 1 TO 3\n    EXIT\n    ? unknown1\n  NEXT\n  RETURN 1\n  ? "
      "unknown2\n"
      "ENDFUNC\n");
  ASSERT_NE(run.module(), nullptr) << diagnostic_lines(run.lowering());
  // A count of zero shows that neither unknown name reached the lowering. The front end's own
  // diagnostics are left out of this check.
  EXPECT_EQ(run.lowering().count, 0u);
  EXPECT_TRUE(run.verified()) << run.verifier_findings();
}

// --- Loops and handlers ---------------------------------------------------------------------------

TEST(LoweringTry, ExitThroughFinallyLeavesTheHandlerAndCatchWithoutVariableBindsNothing) {
  Pipeline run(
      "PROCEDURE Main(items)\n  LOCAL item\n  FOR EACH item IN items\n    TRY\n      EXIT\n    FINALLY\n     "
      " ? item\n"
      "    ENDTRY\n  NEXT\n  TRY\n    ? 1\n  CATCH\n  ENDTRY\nENDPROC\n");
  EXPECT_CLEAN(run);
  const YLIrFunction* main = function_named(run.module(), "Main");
  // Leaves are collected in block order, so the EXIT in the first loop comes before those of the
  // second TRY.
  std::vector<const YLIrInstruction*> leaves;
  for (const YLIrInstruction* instruction : instructions_of(main)) {
    if (instruction->opcode == YL_IR_OP_TRY_LEAVE) leaves.push_back(instruction);
  }
  // EXIT (to foreach.after), then the second TRY's body and catch (to try.after); all at depth 0.
  ASSERT_EQ(leaves.size(), 3u);
  // The operand a of a leave is an index into the function's blocks. EXIT has to target the block
  // after the loop, not merely the end of the TRY, while still passing through FINALLY.
  EXPECT_STREQ(main->blocks[leaves[0]->a].name, "foreach.after.3");
  for (const YLIrInstruction* leave : leaves) EXPECT_EQ(leave->b, 0u);
  EXPECT_EQ(first_with(main, YL_IR_OP_CATCH_BIND), nullptr);
  EXPECT_NE(first_with(main, YL_IR_OP_FINALLY_END), nullptr);
}

TEST(LoweringTry, CatchVariableGetsACatchSlotAndIsBound) {
  Pipeline run("PROCEDURE Main\n  TRY\n    ? 1\n  CATCH problem\n    ? problem.Message\n  ENDTRY\nENDPROC\n");
  EXPECT_CLEAN(run);
  const YLIrFunction* main = function_named(run.module(), "Main");
  // Main has no parameters or locals, so the catch variable is the only slot. CATCH_BIND names
  // that slot by its index, 0.
  ASSERT_EQ(main->slot_count, 1u);
  EXPECT_STREQ(main->slots[0].name, "problem");
  EXPECT_STREQ(main->slots[0].type_name, "OBJECT");
  EXPECT_EQ(main->slots[0].storage, uint32_t{YL_IR_STORAGE_CATCH});
  EXPECT_EQ(first_with(main, YL_IR_OP_CATCH_BIND)->a, 0u);
}

// --- Slots, globals and numbering -----------------------------------------------------------------

TEST(LoweringSlots, TemporariesAndClosuresAreNumberedAcrossTheModule) {
  // AND in the first closure and OR in B each need a temporary. Closures are numbered where they
  // are met, A's first, but their bodies are lowered after the ordinary routines. B therefore
  // takes $tmp0 although $closure0 stands earlier in the source, and the closure takes $tmp1.
  Pipeline run(
      "FUNCTION A(x, y)\n  RETURN {|| x AND y}\nENDFUNC\n"
      "FUNCTION B(x, y)\n  LOCAL f\n  f = {|| 1}\n  RETURN x OR y\nENDFUNC\n");
  EXPECT_CLEAN(run);
  const YLIrFunction* b = function_named(run.module(), "B");
  // Temporaries are appended after the declared slots, giving x, y, f, $tmp0 here, so the last
  // slot is the one to look at.
  EXPECT_STREQ(b->slots[b->slot_count - 1].name, "$tmp0");  // B is lowered before the closures
  ASSERT_NE(function_named(run.module(), "$closure0"), nullptr);
  EXPECT_STREQ(function_named(run.module(), "$closure0")->qualified_name, "A.$closure0");
  EXPECT_STREQ(function_named(run.module(), "$closure1")->qualified_name, "B.$closure1");
  const YLIrFunction* first = function_named(run.module(), "$closure0");
  EXPECT_STREQ(first->slots[first->slot_count - 1].name, "$tmp1");
  EXPECT_EQ(first->capture_count, 2u);
}

TEST(LoweringSlots, FirstDeclarationWinsForSlotsAndGlobals) {
  Pipeline run(
      "PUBLIC gTotal AS INTEGER\nPUBLIC gTotal AS STRING\n"
      "PROCEDURE Main(a AS INTEGER)\n  LOCAL a AS STRING, b AS NUMBER\n  PRIVATE b\n  PUBLIC gInner AS "
      "LOGICAL\nENDPROC\n");
  // Only the existence of the module is asserted, because the source repeats declarations on
  // purpose and the test is about what the lowering keeps.
  ASSERT_NE(run.module(), nullptr) << diagnostic_lines(run.lowering());
  const YLIrModule* module = run.module();
  // The second gTotal adds no entry and does not change the type, while PUBLIC inside Main does
  // add a global, so the table holds gTotal and gInner.
  ASSERT_EQ(module->global_count, 2u);
  EXPECT_STREQ(module->global_types[0], "INTEGER");
  EXPECT_STREQ(module->global_names[1], "gInner");
  const YLIrFunction* main = function_named(module, "Main");
  // The slots are a, b and gInner. The parameter a keeps INTEGER despite the later LOCAL a AS
  // STRING, and b stays a local despite PRIVATE b.
  ASSERT_EQ(main->slot_count, 3u);
  EXPECT_STREQ(main->slots[0].type_name, "INTEGER");
  EXPECT_EQ(main->slots[0].storage, uint32_t{YL_IR_STORAGE_PARAMETER});
  EXPECT_EQ(main->slots[1].storage, uint32_t{YL_IR_STORAGE_LOCAL});
  EXPECT_EQ(main->slots[2].storage, uint32_t{YL_IR_STORAGE_PUBLIC});
  EXPECT_EQ(main->parameter_count, 1u);
}

TEST(LoweringSlots, ReceiverComesFirstAndBarePropertiesGoThroughIt) {
  Pipeline run(
      "CLASS Base\n  PROPERTY Size AS INTEGER = 1\nENDCLASS\n"
      "CLASS Box AS Base\n  METHOD Grow(by AS INTEGER)\n    Size = Size + by\n  ENDMETHOD\nENDCLASS\n");
  EXPECT_CLEAN(run);
  const YLIrFunction* grow = function_named(run.module(), "Grow");
  // The receiver occupies slot 0 but is not counted as a parameter: there are two slots, THIS and
  // by, and parameter_count is 1.
  ASSERT_EQ(grow->slot_count, 2u);
  EXPECT_EQ(grow->receiver_slot, 0u);
  EXPECT_STREQ(grow->slots[0].name, "THIS");
  EXPECT_STREQ(grow->slots[0].type_name, "Box");
  EXPECT_EQ(grow->parameter_count, 1u);
  // The value Size + by is computed first, and only then is THIS loaded again for member.set. Size
  // is found although it is declared in Base and not in Box.
  EXPECT_EQ(opcodes_of(grow), "load.slot member.get load.slot binary load.slot member.set const.null return");
  const YLIrFunction* initializer = function_named(run.module(), "$property$Size");
  ASSERT_NE(initializer, nullptr);
  // The initializer belongs to the class that declares the property, so its qualified name starts
  // with Base even though Box inherits it.
  EXPECT_STREQ(initializer->qualified_name, "Base.$property$Size");
  EXPECT_STREQ(initializer->return_type, "INTEGER");
}

}  // namespace

namespace {

// Lowering follows the tree recursively; the deepest chains the parser builds lower without trouble.
TEST(LoweringDepth, LongOperatorChainLowersAndVerifies) {
  std::string chain = "a";
  // Adds 3000 operators over 3001 operands, which makes an expression tree about 3000 levels deep
  // without any brackets.
  for (int i = 0; i < 3000; ++i) chain += " + a";
  Pipeline run("FUNCTION Main()\n  LOCAL a\n  a = 1\n  RETURN " + chain + "\nENDFUNC\n");
  EXPECT_CLEAN(run);
}

}  // namespace
