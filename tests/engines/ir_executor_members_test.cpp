// The IR executor's members, methods, objects, closures and native calls, and its operators (the VM's,
// reached through the IR executor's own frames).
#include <gtest/gtest.h>

#include <string>

#include "engines/support/ir_run.h"
#include "runtime/native_module.h"
#include "runtime/native_resource.h"
#include "runtime/platform.h"
#include "support/entered_runtime.h"

namespace {

using irtest::compile;
using irtest::finish;
using irtest::Module;
using irtest::Outcome;
using irtest::run;

// The base fixture supplies the entered context, which
// NativeCallsReachTheRuntimesModulesAndForeignCodeBlocksAreRefused uses directly as context_.
class IrExecutorMembers : public fixture::EnteredRuntime {
 protected:
  // Compiles and runs in one go. The module lives until this method returns, and the Outcome is
  // handed back by value, so callers hold no pointer into the IR.
  Outcome run_source(const std::string& source) {
    Module module = compile(source);
    // A source that does not compile stops here with a default Outcome. Running a null module
    // would instead report YLR3017, which could be mistaken for an error of the program under
    // test.
    return module != nullptr ? run(module.get()) : Outcome{};
  }
};

// One expression's answer: its value's text, or the code and message of its error.
std::string answer_of(const Outcome& outcome) {
  // Folding both results into one string lets a table keep a single expected answer per row: "3.5"
  // for a value, "YLR3005 division by zero" for an error.
  return outcome.success ? outcome.value : outcome.code + " " + outcome.message;
}

// Class members are found whatever their letter case, so SIZE reads size, while map keys must
// match exactly. The read and the call of an absent map key also differ: m.name gives NULL when
// only "Name" exists, but m.run(1) is an error.
TEST_F(IrExecutorMembers, MemberReadsTellPropertiesFromMethodsAndMapKeysExactly) {
  // The prefix declares size AS INTEGER with a value of 2, so the plain read, the read through
  // Peek and the refused STRING assignment all work on the same property.
  const std::string classes =
      "CLASS Box\n  PROPERTY size AS INTEGER = 2\n  METHOD Peek()\n    RETURN THIS.size\n  "
      "ENDMETHOD\nENDCLASS\n";
  struct Case {
    // Goes in after a two-space indent inside Main, so only the second and later lines of a body
    // carry their own indentation.
    const char* body;
    const char* answer;
  } cases[] = {
      {"RETURN NEW Box().SIZE", "2"},
      {"RETURN NEW Box().Peek()", "2"},
      {"RETURN NEW Box().Peek", "YLR3014 METHOD 'Peek' must be invoked with parentheses"},
      {"RETURN NEW Box().colour", "YLR3014 class 'Box' has no property or method named 'colour'"},
      {"RETURN NEW Box().Fly()", "YLR3014 class 'Box' has no method named 'Fly'"},
      {"LOCAL b\n  b = NEW Box()\n  b.size = \"big\"\n  RETURN b",
       "YLR3004 cannot assign STRING to property 'size' of type INTEGER"},
      {"LOCAL b\n  b = NEW Box()\n  b.weight = 1\n  RETURN b",
       "YLR3014 class 'Box' has no writable property named 'weight'"},
      {"LOCAL n\n  n = 3\n  RETURN n.size", "YLR3014 member access requires MAP or OBJECT, received INTEGER"},
      {"LOCAL n\n  n = 3\n  RETURN n.Run()",
       "YLR3014 method call requires OBJECT or MAP receiver, received INTEGER"},
      {"LOCAL m\n  m = {\"Name\": 1}\n  RETURN m.Name", "1"},
      {"LOCAL m\n  m = {\"Name\": 1}\n  RETURN m.name", "NULL"},
      {"LOCAL m\n  m = {\"Run\": {|x| x + 1}}\n  RETURN m.Run(1)", "2"},
      {"LOCAL m\n  m = {\"Run\": {|x| x + 1}}\n  RETURN m.run(1)",
       "YLR3014 MAP has no callable member named 'run'"},
      {"LOCAL m\n  m = {\"Run\": 5}\n  RETURN m.Run()", "YLR3015 value is not a canonical IR code block"},
      {"LOCAL m\n  m = {}\n  m.Count = 4\n  RETURN m[\"Count\"]", "4"},
  };
  for (const Case& c : cases) {
    // Each row is compiled as a separate program, so a row that writes a property or a map cannot
    // influence the next one.
    const Outcome outcome = run_source(classes + "FUNCTION Main()\n  " + c.body + "\nENDFUNC\n");
    // The body is streamed because all rows fail at this same line.
    EXPECT_EQ(answer_of(outcome), c.answer) << c.body;
  }
}

TEST_F(IrExecutorMembers, ObjectsInitialiseBaseClassesFirstThenRunInit) {
  // The initialisers call Note, which prints as it runs, so the output records the order. Base.a
  // comes before Mid.b although only Mid is created, and Init then sees both properties already
  // set along with its argument 7.
  const Outcome outcome = run_source(
      "CLASS Base\n  PROPERTY a = Note(\"Base.a\")\nENDCLASS\n"
      "CLASS Mid AS Base\n  PROPERTY b = Note(\"Mid.b\")\n  METHOD Init(x)\n    ? \"Init\", x, THIS.a, "
      "THIS.b\n"
      "  ENDMETHOD\nENDCLASS\n"
      "CLASS Plain\n  PROPERTY p = 1\nENDCLASS\n"
      "FUNCTION Note(text)\n  ? text\n  RETURN text\nENDFUNC\n"
      "FUNCTION Main()\n  LOCAL m\n  m = NEW Mid(7)\n  ? NEW Plain().p\n  RETURN NEW Plain(1)\nENDFUNC\n");
  // What was printed before the failure is kept, so one run shows both the working NEW Plain().p,
  // which prints 1, and the refused NEW Plain(1).
  EXPECT_EQ(outcome.output, "Base.a\nMid.b\nInit 7 Base.a Mid.b\n1\n");
  EXPECT_EQ(outcome.code, "YLR3002");
  EXPECT_EQ(outcome.message, "class 'Plain' has no Init method and accepts no constructor arguments");
}

TEST_F(IrExecutorMembers, APropertyRepeatedAlongTheChainOrOfTheWrongTypeFailsTheCreation) {
  // the analysis refuses the repeated name, so only IR reaches the run-time check
  YLIrBuilder b;
  yl_ir_builder_init(&b, "dup.qarvi");
  const uint32_t base = yl_ir_add_class(&b, "Base", "");
  // Base says "Name" and Dog says "name". They collide because property names ignore letter case,
  // and the message quotes the derived class's spelling and the class being created.
  yl_ir_add_property(&b, base, "Name", "ANY", YL_IR_NONE);
  const uint32_t dog = yl_ir_add_class(&b, "Dog", "Base");
  yl_ir_add_property(&b, dog, "name", "ANY", YL_IR_NONE);
  const uint32_t main = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "ANY");
  const uint32_t bb = yl_ir_add_block(&b, main, "entry");
  // The inner emit is an argument, so it appends the creation to the block before the return that
  // uses its register.
  yl_ir_emit_return(&b, main, bb, yl_ir_emit_new_object(&b, main, bb, dog, "Dog", nullptr, 0));
  Module module = finish(&b);
  EXPECT_EQ(answer_of(run(module.get())), "YLR3014 property 'name' is duplicated in class hierarchy 'Dog'");

  // The initialiser runs as a function called Pet.$property$Legs that declares the property's
  // type. A wrong value is therefore reported as a bad return from that function, not as a bad
  // assignment, and is placed at the PROPERTY line, 2:3.
  const Outcome typed = run_source(
      "CLASS Pet\n  PROPERTY Legs AS INTEGER = Four()\nENDCLASS\nFUNCTION Four()\n  RETURN "
      "\"four\"\nENDFUNC\n"
      "FUNCTION Main()\n  RETURN NEW Pet()\nENDFUNC\n");
  EXPECT_EQ(typed.code, "YLR3004");
  EXPECT_EQ(typed.message, "function 'Pet.$property$Legs' returned STRING but declares INTEGER");
  EXPECT_EQ(typed.where, "2:3");
}

// A block body is one expression, so only IR writes a captured variable from inside its closure.
TEST_F(IrExecutorMembers, ClosuresShareTheCellsTheyCapture) {
  // Main sets n to 1, calls the closure with 10 and reads n again. The answer 11 needs the closure
  // to write Main's own cell; a captured copy would leave n at 1.
  YLIrBuilder b;
  yl_ir_builder_init(&b, "capture.qarvi");
  const uint32_t main = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "ANY");
  const uint32_t bump = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_CLOSURE, "bump", "ANY");
  const uint32_t by = yl_ir_add_parameter(&b, bump, "by", "ANY");
  const uint32_t shared = yl_ir_add_capture(&b, bump, "n", "ANY");
  // The variable bb stands for bump's block here and is reassigned to Main's block further down,
  // so each emit has to pair it with the matching function.
  uint32_t bb = yl_ir_add_block(&b, bump, "entry");
  // C++ leaves open which of the two loads is emitted first. That does not matter, because the
  // operands are passed on by register number.
  const uint32_t sum = yl_ir_emit_binary(&b, bump, bb, "+", yl_ir_emit_load_slot(&b, bump, bb, shared),
                                         yl_ir_emit_load_slot(&b, bump, bb, by));
  yl_ir_emit_store_slot(&b, bump, bb, shared, sum);
  yl_ir_emit_return(&b, bump, bb, yl_ir_emit_const_null(&b, bump, bb));
  const uint32_t n = yl_ir_add_slot(&b, main, "n", "ANY", YL_IR_STORAGE_LOCAL);
  bb = yl_ir_add_block(&b, main, "entry");
  yl_ir_emit_store_slot(&b, main, bb, n, yl_ir_emit_const_integer(&b, main, bb, 1));
  // Passes one slot of Main for the one capture bump declares; the count and order here have to
  // agree with the captures added to bump.
  const uint32_t closure = yl_ir_emit_make_closure(&b, main, bb, bump, &n, 1);
  const uint32_t ten = yl_ir_emit_const_integer(&b, main, bb, 10);
  yl_ir_emit_call_dynamic(&b, main, bb, closure, &ten, 1);
  // The load is emitted after the call, so it reads the cell as the closure left it.
  yl_ir_emit_return(&b, main, bb, yl_ir_emit_load_slot(&b, main, bb, n));
  Module module = finish(&b);
  EXPECT_EQ(answer_of(run(module.get())), "11");

  // A surplus argument is an error and is not dropped: the block takes x alone, and EVAL passes it
  // 1 and 2.
  EXPECT_EQ(
      answer_of(run_source("FUNCTION Main()\n  LOCAL add\n  add = {|x| x + 1}\n  RETURN EVAL(add, 1, 2)\n"
                           "ENDFUNC\n")),
      "YLR3002 code block 'Main.$closure0' expects 1 argument but received 2");
}

TEST_F(IrExecutorMembers, FormControlMapsAreServedByTheSharedControlMethods) {
  // Ends inside Main with the next line's indent in place, so each check appends only its own
  // statements.
  const std::string combo = "FUNCTION Main()\n  LOCAL c\n  c = {\"Type\": \"ComboBox\", \"Items\": []}\n  ";
  EXPECT_EQ(run_source(combo + "RETURN c.Items\nENDFUNC\n").value, "[]");
  // AddItem and ItemCount are not keys of the map. A map without the control's Type would answer a
  // missing key with NULL and a missing method with an error, so the count of 1 shows that the
  // control methods took over.
  const Outcome added = run_source(combo + "c.AddItem(\"x\")\n  RETURN c.ItemCount\nENDFUNC\n");
  EXPECT_EQ(added.value, "1") << added.message;
  // The same control without its Items list. The member is still recognised as the control's, so
  // the answer is a control error and not the NULL of an ordinary missing key.
  const Outcome no_items = run_source(
      "FUNCTION Main()\n  LOCAL c\n  c = {\"Type\": \"ComboBox\"}\n  RETURN c.ItemCount\nENDFUNC\n");
  EXPECT_EQ(no_items.code, "QFC5100");
  EXPECT_EQ(no_items.message, "ComboBox member access failed");
}

TEST_F(IrExecutorMembers, ForEachWalksASnapshotOfMapPairsInInsertionOrder) {
  // The body adds the keys "bb" and "aa" while the loop is running. Only the two original pairs
  // are visited, yet the map ends with four entries. Having "b" ahead of "a" tells insertion order
  // from sorted order.
  const Outcome outcome = run_source(
      "FUNCTION Main()\n  LOCAL m, k, v\n  m = {\"b\": 1, \"a\": 2}\n  FOR EACH k, v IN m\n    m[k + k] = v\n"
      "    ? k, v\n  NEXT\n  RETURN LEN(m)\nENDFUNC\n");
  EXPECT_EQ(outcome.output, "b 1\na 2\n");
  EXPECT_EQ(outcome.value, "4");
}

// 1e200 as a NUMBER literal, which has no exponent form.
const std::string kHugeText = "1" + std::string(200, '0') + ".0";
// Points into kHugeText, so it has to be defined after it: objects of one source file are
// initialised in order of definition.
const char* const kHuge = kHugeText.c_str();

// The operators are the VM's (vm/operators.h); these run them through the IR executor's frames, with the
// error's call stack. The operands arrive as untyped parameters, which the analysis leaves unchecked.
TEST_F(IrExecutorMembers, OperatorsGiveTheirResultsOrTheirErrors) {
  struct Case {
    // Each row passes both parameters; where the expression uses only a, the "0" given for b is a
    // filler.
    const char* expression; /* of the parameters a and b */
    const char* a;
    const char* b;
    const char* answer;
  } cases[] = {
      {"a / b", "7", "2", "3.5"},
      {"a % b", "7", "2", "1"},
      {"a % b", "-7", "2", "-1"},
      {"a + b", "\"ab\"", "\"c\"", "abc"},
      {"a + b", "\"a\"", "1",
       "YLR3004 operator + requires numeric operands (or two STRING values for +); received STRING and "
       "INTEGER"},
      {"a + b", "1", "\"a\"",
       "YLR3004 operator + requires numeric operands (or two STRING values for +); received INTEGER and "
       "STRING"},
      {"a = b", "1", "1.0", ".T."},
      {"a = b", "1.0", "1.0m",
       "YLR3004 DECIMAL and binary NUMBER values cannot be compared without explicit conversion"},
      {"a + b", "1.5m", "1", "2.5"},
      {"a + b", "9223372036854775807", "1", "YLR3006 INTEGER overflow in operator +"},
      {"a * b", "0", "-9223372036854775807", "0"},
      {"a / b", "1.0", "0", "YLR3005 division by zero"},
      {"a % b", "1", "0.0", "YLR3005 modulo by zero"},
      {"a * a", kHuge, "0", "YLR3006 numeric result of operator * is outside the supported range"},
      {"-a", "0.0", "0", "0"},
      {"+a", "\"a\"", "0", "YLR3004 unary + requires a numeric operand, received STRING"},
      {"a < b", "1", "\"a\"", "YLR3004 operator < cannot compare INTEGER and STRING"},
  };
  for (const Case& c : cases) {
    // Some rows pin down less obvious rules. Two INTEGER values divide to 3.5, and -7 % 2 keeps
    // the sign of the left operand. DECIMAL mixes with INTEGER but not with binary NUMBER.
    // Squaring 1e200 would give 1e400, beyond the double range of about 1.8e308, so it is an error
    // and not infinity.
    const Outcome outcome =
        run_source(std::string("FUNCTION Apply(a, b)\n  RETURN ") + c.expression +
                   "\nENDFUNC\nFUNCTION Main()\n  RETURN Apply(" + c.a + ", " + c.b + ")\nENDFUNC\n");
    EXPECT_EQ(answer_of(outcome), c.answer) << c.expression << " with " << c.a << ", " << c.b;
    // The stack lists the innermost frame first. Main's call is at 5:10 in each generated program,
    // whereas the position inside Apply is taken from the outcome itself.
    if (!outcome.success) {
      EXPECT_EQ(outcome.stack, "Apply@" + outcome.where + " < Main@5:10") << c.expression;
    }
  }
}

TEST_F(IrExecutorMembers, ForLoopsRefuseAZeroStepAndAVanishingIncrement) {
  // Ends in an open argument list that each check completes. Count returns the number of rounds,
  // so the answers show whether the end value is included.
  const std::string count =
      "FUNCTION Count(first, last, by)\n  LOCAL i, n\n  n = 0\n  FOR i = first TO last STEP by\n"
      "    n = n + 1\n  NEXT\n  RETURN n\nENDFUNC\nFUNCTION Main()\n  RETURN Count(";
  EXPECT_EQ(answer_of(run_source(count + "1, 3, 0)\nENDFUNC\n")), "YLR3005 FOR STEP cannot be zero");
  // Doubles near 1e17 are 16 apart, so adding 1 gives back the same value. Without this error the
  // loop would never reach its end.
  EXPECT_EQ(answer_of(run_source(count + "100000000000000000.0, 100000000000000010.0, 1)\nENDFUNC\n")),
            "YLR3006 invalid NUMBER increment in FOR loop");
  EXPECT_EQ(answer_of(run_source(count + "3, 1, -1)\nENDFUNC\n")), "3");
  // The rounds are 1.5, 2.0 and 2.5: the end value is included, and DECIMAL steps reach it
  // exactly.
  EXPECT_EQ(answer_of(run_source(count + "1.5m, 2.5m, 0.5m)\nENDFUNC\n")), "3");
  // It is the binary step 0.5 that is refused here, while the bounds are DECIMAL and INTEGER.
  EXPECT_EQ(answer_of(run_source(count + "1.5m, 2, 0.5)\nENDFUNC\n")),
            "YLR3004 DECIMAL FOR loops cannot mix DECIMAL with binary NUMBER values");
}

// ---- Native calls ---------------------------------------------------------------------------------------

YLRuntimeStatus foreign_block(YLExecutionContext*, const YLValue*, size_t, YLValue* result, YLValue*, void*) {
  *result = yl_value_codeblock_vm(0, 0, 0, nullptr, nullptr, 0);
  // The native call itself succeeds. The refusal comes later, when Main tries to call the returned
  // block.
  return YL_RUNTIME_OK;
}

// Fails without filling in the error value, so the executor has to word the error itself, as
// YLR3025 with the status name.
YLRuntimeStatus refuse(YLExecutionContext*, const YLValue*, size_t, YLValue*, YLValue*, void*) {
  return YL_RUNTIME_NATIVE_ERROR;
}

YLRuntimeStatus raise(YLExecutionContext*, const YLValue*, size_t, YLValue*, YLValue* error, void*) {
  *error = yl_value_error("NAT0001", "raised by the module", YLSourceLocation{"native", 0, 1, 1});
  // The same status as refuse returns. Only the filled error value differs, and it reaches the
  // program unchanged instead of being wrapped in YLR3025.
  return YL_RUNTIME_NATIVE_ERROR;
}

// Creates a resource with the type name of a task but nothing else of one, to show that member
// access looks at the kind of value and not at this name.
YLRuntimeStatus task_like(YLExecutionContext* context, const YLValue*, size_t, YLValue* result, YLValue*,
                          void*) {
  YLNativeResourceDescriptor descriptor{};
  descriptor.struct_size = sizeof descriptor;
  descriptor.type_name = "qarvi.task";
  YLRuntimeStatus status = YL_RUNTIME_OK;
  *result = yl_native_resource_create(context, &descriptor, &status);
  // Returning the status that creation was given makes a failed creation show up as a failed
  // native call, not as a wrong member read.
  return status;
}

// Main calls native function `function` of module "probe" and reads `member` of its result, or calls the
// result as a code block when no member is named.
Module calling_native(const char* function, const char* member = nullptr) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "native.qarvi");
  const uint32_t main = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "ANY");
  const uint32_t bb = yl_ir_add_block(&b, main, "entry");
  // This instruction is filled in by hand. Its result register is copied out before the next emit,
  // so the pointer is not used once the block grows.
  YLIrInstruction* call = yl_ir_emit(&b, main, bb, YL_IR_OP_CALL_NATIVE);
  call->text = yl_xstrdup("probe");
  call->text2 = yl_xstrdup(function);
  const uint32_t answer = call->result;
  yl_ir_emit_return(&b, main, bb,
                    member != nullptr ? yl_ir_emit_member_get(&b, main, bb, answer, member)
                                      : yl_ir_emit_call_dynamic(&b, main, bb, answer, nullptr, 0));
  return finish(&b);
}

TEST_F(IrExecutorMembers, NativeCallsReachTheRuntimesModulesAndForeignCodeBlocksAreRefused) {
  const YLNativeFunctionDescriptor functions[] = {
      {sizeof(YLNativeFunctionDescriptor), 0, "block", 0, 0, 0, foreign_block, nullptr},
      {sizeof(YLNativeFunctionDescriptor), 0, "refuse", 0, 0, 0, refuse, nullptr},
      {sizeof(YLNativeFunctionDescriptor), 0, "raise", 0, 0, 0, raise, nullptr},
      {sizeof(YLNativeFunctionDescriptor), 0, "task", 0, 0, 0, task_like, nullptr},
  };
  YLNativeModuleDescriptor descriptor{};
  descriptor.struct_size = sizeof descriptor;
  descriptor.abi_version = YL_RUNTIME_ABI_VERSION;
  descriptor.name = "probe";
  // Must equal the number of rows in functions. The name "missing" is deliberately not among them
  // and gives NOT_FOUND.
  descriptor.function_count = 4;
  descriptor.functions = functions;
  YLNativeModule* module = nullptr;
  // Stops the test on failure, since without the module the rows below would report a lookup error
  // in place of the behaviour they check.
  ASSERT_EQ(yl_runtime_register_native_module(context_, &descriptor, &module), YL_RUNTIME_OK);
  struct Case {
    const char* function;
    const char* answer;
  } cases[] = {
      {"block", "YLR3015 value is not a canonical IR code block"},
      {"refuse", "YLR3025 native call probe::refuse failed: NATIVE_ERROR"},
      {"raise", "NAT0001 raised by the module"},
      {"missing", "YLR3025 native call probe::missing failed: NOT_FOUND"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(answer_of(run(calling_native(c.function).get())), c.answer) << c.function;
  // a resource that only carries the TASK type name is no TASK value
  EXPECT_EQ(answer_of(run(calling_native("task", "Status").get())),
            "YLR3014 member access requires MAP or OBJECT, received NATIVE_RESOURCE");
  // Unloading comes after the last call and while functions is still in scope, because the
  // descriptor points into that local array.
  EXPECT_EQ(yl_runtime_unload_native_module(context_, module), YL_RUNTIME_OK);
}

}  // namespace
