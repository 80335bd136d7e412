// The linked-image builder over real linked module sets: renumbering, names and import rewriting.
#include "program/link_image.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "program/bytecode_module.h"
#include "program/ir_builder.h"
#include "program/ir_print.h"
#include "support/module_fixture.h"

namespace {

using fixture::LinkerPtr;
using fixture::ModulePtr;
using fixture::ModuleSpec;

// Module B: global Count; Area (reads Count), Compute (ASYNC, calls Area), class Customer with Greet.
ModulePtr make_library() {
  // Ids are given out in the order routines are added, so here Area is 0, Compute is 1 and the
  // method Greet is 2. The image tests expect them at 3, 4 and 5 behind A's three routines, so
  // adding or moving a routine changes those numbers.
  YLIrBuilder b;
  yl_ir_builder_init(&b, "b.qarvi");
  yl_ir_add_global(&b, "Count", "INTEGER");
  uint32_t area = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Area", "ANY");
  uint32_t bb = yl_ir_add_block(&b, area, "entry");
  // The inner call emits the load before the return that uses it, which makes the load instruction
  // 0 of Area, the place where the image test looks for the qualified global name.
  yl_ir_emit_return(&b, area, bb, yl_ir_emit_load_global(&b, area, bb, "Count"));
  uint32_t compute = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Compute", "ANY");
  // This flag is what makes A's call of Compute come out as CALL_ASYNC_DIRECT, while its call of
  // Area becomes a plain CALL_DIRECT.
  yl_ir_set_async(&b, compute, true);
  bb = yl_ir_add_block(&b, compute, "entry");
  yl_ir_emit_return(&b, compute, bb, yl_ir_emit_call_direct(&b, compute, bb, area, nullptr, 0));
  uint32_t customer = yl_ir_add_class(&b, "Customer", nullptr);
  uint32_t greet = yl_ir_add_method(&b, customer, "Greet", "ANY");
  yl_ir_add_receiver(&b, greet, "self", "ANY");
  bb = yl_ir_add_block(&b, greet, "entry");
  yl_ir_emit_return(&b, greet, bb, yl_ir_emit_const_null(&b, greet, bb));
  // The message operand is evaluated only when the check fails, so a null error is not streamed on
  // success.
  EXPECT_EQ(b.error, nullptr) << b.error;
  // Count is exported although A does not import it: the Failures test links another module
  // against it.
  return fixture::encode(yl_ir_builder_finish(&b), ModuleSpec{"B",
                                                              "2.1.0",
                                                              0,
                                                              {{"Area", YL_MODULE_SYMBOL_FUNCTION},
                                                               {"Compute", YL_MODULE_SYMBOL_FUNCTION},
                                                               {"Customer", YL_MODULE_SYMBOL_CLASS},
                                                               {"Count", YL_MODULE_SYMBOL_GLOBAL}}});
}

// Module A: Main uses every kind of import; Helper and Report are plain routines.
ModulePtr make_application() {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "a.qarvi");
  // All three routines are added before any body is written, because Main's body needs Helper's
  // id. The ids are Main 0, Helper 1 and Report 2.
  uint32_t main = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "ANY");
  uint32_t helper = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Helper", "ANY");
  uint32_t report = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_PROCEDURE, "Report", "ANY");
  for (uint32_t f : {helper, report}) {
    uint32_t bb = yl_ir_add_block(&b, f, "entry");
    yl_ir_emit_return(&b, f, bb, yl_ir_emit_const_null(&b, f, bb));
  }
  uint32_t bb = yl_ir_add_block(&b, main, "entry");
  // The number after the block is an index into the import list passed to encode below, so 0 is
  // Area and 4 is Customer. The two lists must be kept in step.
  uint32_t area = yl_ir_emit_call_import(&b, main, bb, 0, "Area", nullptr, 0);
  // This constant takes instruction slot 1, so from here on an instruction's position no longer
  // equals its import index: Upper is import 1 but instruction 2.
  uint32_t text = yl_ir_emit_const_string(&b, main, bb, "hi");
  yl_ir_emit_call_import(&b, main, bb, 1, "Upper", &text, 1);
  yl_ir_emit_call_import(&b, main, bb, 2, "Gone", nullptr, 0);
  yl_ir_emit_call_import(&b, main, bb, 3, "Compute", nullptr, 0);
  yl_ir_emit_new_import_object(&b, main, bb, 4, "Customer", nullptr, 0);
  yl_ir_emit_call_direct(&b, main, bb, helper, nullptr, 0);
  yl_ir_emit_call_import(&b, main, bb, 5, "Draw", &text, 1);
  yl_ir_emit_return(&b, main, bb, area);
  EXPECT_EQ(b.error, nullptr) << b.error;
  // A exports nothing, yet Main can still be chosen as the entry, so the entry lookup does not
  // depend on exports. The trailing true on Gone marks it optional, which lets the link succeed
  // although B has no such symbol.
  return fixture::encode(yl_ir_builder_finish(&b),
                         ModuleSpec{"A",
                                    "1.2.3",
                                    0,
                                    {},
                                    {{"B", "Area"},
                                     {"ylang.core", "Upper", YL_MODULE_SYMBOL_BUILTIN},
                                     {"B", "Gone", YL_MODULE_SYMBOL_FUNCTION, "", true},
                                     {"B", "Compute"},
                                     {"B", "Customer", YL_MODULE_SYMBOL_CLASS},
                                     {"gfx", "Draw", YL_MODULE_SYMBOL_NATIVE}}});
}

// Members are destroyed in reverse order, so the linker goes away before the modules it was given.
struct LinkedSet {
  ModulePtr a = make_application();
  ModulePtr b = make_library();
  LinkerPtr linker{yl_vm_linker_create(nullptr, nullptr)};

  // Expectations are used instead of assertions because gtest's fatal assertions return from the
  // function, which a constructor does not allow.
  LinkedSet() {
    // Draw is a required import and no module named gfx is added, so this binding has to exist
    // before the link call.
    EXPECT_EQ(yl_vm_linker_bind_native(linker.get(), "gfx", "Draw", "libgfx", "draw", nullptr), 0u);
    // A goes in before the library it imports from. That works because imports are matched by the
    // link call and not while modules are added.
    EXPECT_EQ(yl_vm_linker_add_module(linker.get(), a.get(), nullptr), 0u);
    EXPECT_EQ(yl_vm_linker_add_module(linker.get(), b.get(), nullptr), 0u);
    EXPECT_EQ(yl_vm_linker_link(linker.get(), nullptr), 0u);
  }
};

// Takes ownership of a C string: the text is copied and the original freed, so the pointer must
// not be used afterwards. Null gives an empty string, which lets callers pass an error slot that
// was not filled.
std::string take(char* text) {
  std::string out = text != nullptr ? text : "";
  std::free(text);
  return out;
}

// Looks only at the first block, which is enough because each routine built here has a single
// block. The index must lie within that block.
const YLIrInstruction& instruction(const YLIrModule* ir, uint32_t function, uint64_t index) {
  return ir->functions[function].blocks[0].instructions[index];
}

TEST(LinkImage, ExecutableImageRenumbersRenamesAndRewritesImports) {
  LinkedSet set;
  char* entry_name = nullptr;
  char* error = nullptr;
  // The routine is called Main but is asked for as "main", so this also checks that the entry
  // lookup ignores case.
  ModulePtr image(yl_link_image_build(set.linker.get(), set.a.get(), "main", &entry_name, &error));
  ASSERT_NE(image, nullptr) << take(error);
  EXPECT_EQ(take(entry_name), "__ylang_linked_entry__");
  // The image takes its version and origin from the entry module A; only the name gets the
  // "linked::" prefix.
  EXPECT_STREQ(yl_bytecode_module_name(image.get()), "linked::A");
  EXPECT_STREQ(yl_bytecode_module_version(image.get()), "1.2.3");
  EXPECT_STREQ(yl_bytecode_module_origin(image.get()), yl_bytecode_module_origin(set.a.get()));

  const YLIrModule* ir = yl_bytecode_ir_module(image.get());
  // Three routines from A and three from B, with A's first.
  ASSERT_EQ(ir->function_count, 6u);
  EXPECT_STREQ(ir->source_name, "linked::A");
  // No import is left, not even the unresolved Gone, because each one is rewritten into another
  // instruction.
  EXPECT_EQ(ir->import_count, 0u);
  // The position in this table is the expected function id. The entry gets a fixed name but keeps
  // A::Main as its qualified name, and a method keeps its bare name while its owner class gets the
  // module prefix.
  struct Names {
    const char* name;
    const char* qualified;
    const char* owner;
  } names[] = {{"__ylang_linked_entry__", "A::Main", ""},
               {"A::Helper", "A::Helper", ""},
               {"A::Report", "A::Report", ""},
               {"B::Area", "B::Area", ""},
               {"B::Compute", "B::Compute", ""},
               {"Greet", "B::Customer.Greet", "B::Customer"}};
  for (uint32_t f = 0; f < 6; ++f) {
    EXPECT_EQ(ir->functions[f].id, f);
    EXPECT_STREQ(ir->functions[f].name, names[f].name);
    EXPECT_STREQ(ir->functions[f].qualified_name, names[f].qualified);
    EXPECT_STREQ(ir->functions[f].owner_class, names[f].owner);
  }
  EXPECT_EQ(ir->functions[4].flags & YL_IR_FUNCTION_FLAG_ASYNC, YL_IR_FUNCTION_FLAG_ASYNC);
  ASSERT_EQ(ir->class_count, 1u);
  EXPECT_STREQ(ir->classes[0].name, "B::Customer");
  // Greet was function 2 in B, and B's ids move up by A's three routines: 2 + 3 = 5. The method
  // table has to follow that shift.
  EXPECT_EQ(ir->classes[0].methods[0].function_id, 5u);
  ASSERT_EQ(ir->global_count, 1u);
  EXPECT_STREQ(ir->global_names[0], "B::Count");
  EXPECT_STREQ(instruction(ir, 3, 0).text, "B::Count");  // B's load.global reads the qualified name
  EXPECT_EQ(instruction(ir, 4, 0).opcode, (uint32_t)YL_IR_OP_CALL_DIRECT);
  EXPECT_EQ(instruction(ir, 4, 0).a, 3u);  // B's call of its own function 0 now targets image function 3

  // The index is the position in Main's block; 1 (the string constant) and 8 (the return) are left
  // out as they need no rewriting. For direct calls, a is the image function id: Area 0 + 3 = 3,
  // Compute 1 + 3 = 4, while Helper stays 1 because A's ids start at 0.
  struct Rewrite {
    uint64_t index;
    uint32_t opcode;
    uint32_t a;
    const char* text;
  } rewrites[] = {
      {0, YL_IR_OP_CALL_DIRECT, 3, "Area"},       {2, YL_IR_OP_CALL_BUILTIN, 0, "UPPER"},
      {3, YL_IR_OP_MISSING_IMPORT, 0, "Gone"},    {4, YL_IR_OP_CALL_ASYNC_DIRECT, 4, "Compute"},
      {5, YL_IR_OP_NEW_OBJECT, 0, "B::Customer"}, {6, YL_IR_OP_CALL_DIRECT, 1, ""},
      {7, YL_IR_OP_CALL_NATIVE, 0, "libgfx"},
  };
  for (const Rewrite& r : rewrites) {
    const YLIrInstruction& in = instruction(ir, 0, r.index);
    EXPECT_EQ(in.opcode, r.opcode) << r.index;
    // The flags must belong to the new opcode; keeping those of the import instruction would
    // describe the wrong operation.
    EXPECT_EQ(in.flags, yl_ir_opcode_flags(r.opcode)) << r.index;
    EXPECT_EQ(in.a, r.a) << r.index;
    EXPECT_STREQ(in.text, r.text) << r.index;
    // Each rewritten instruction still yields a result, even the missing import, so code that uses
    // the value stays valid.
    EXPECT_NE(in.result, YL_IR_NONE) << r.index;
  }
  EXPECT_STREQ(instruction(ir, 0, 7).text2, "draw");
  // The argument of Upper must survive the change from import call to builtin call.
  EXPECT_EQ(instruction(ir, 0, 2).operand_count, 1u);
  EXPECT_EQ(instruction(ir, 0, 3).b, 0u);
  EXPECT_EQ(instruction(ir, 0, 3).c, 0u);
  // The printed image covers what the checks above leave out, such as the string constant and the
  // return.
  fixture::expect_golden("tests/program/expected/linked_image.txt",
                         fixture::capture([&](FILE* stream) { yl_ir_print(ir, stream); }));
}

TEST(LinkImage, SessionImageKeepsQualifiedEntryName) {
  LinkedSet set;
  char* error = nullptr;
  ModulePtr image(yl_link_image_build_session(set.linker.get(), set.a.get(), &error));
  ASSERT_NE(image, nullptr) << take(error);
  const YLIrModule* ir = yl_bytecode_ir_module(image.get());
  // A session image takes no entry routine, so function 0 keeps its qualified name where the
  // executable image puts the fixed entry name.
  EXPECT_STREQ(ir->functions[0].name, "A::Main");
  EXPECT_STREQ(yl_ir_find_function(ir, "A::Main")->qualified_name, "A::Main");
  fixture::expect_golden("tests/program/expected/session_image.txt",
                         fixture::capture([&](FILE* stream) { yl_ir_print(ir, stream); }));
}

TEST(LinkImage, Failures) {
  LinkedSet set;
  // A module importing B's global through a call.
  YLIrBuilder b;
  yl_ir_builder_init(&b, "c.qarvi");
  uint32_t main = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "ANY");
  uint32_t bb = yl_ir_add_block(&b, main, "entry");
  yl_ir_emit_return(&b, main, bb, yl_ir_emit_call_import(&b, main, bb, 0, "Count", nullptr, 0));
  ModulePtr c = fixture::encode(yl_ir_builder_finish(&b),
                                ModuleSpec{"C", "1.0.0", 0, {}, {{"B", "Count", YL_MODULE_SYMBOL_GLOBAL}}});
  LinkerPtr global_linker(yl_vm_linker_create(nullptr, nullptr));
  yl_vm_linker_add_module(global_linker.get(), c.get(), nullptr);
  yl_vm_linker_add_module(global_linker.get(), set.b.get(), nullptr);
  // This link must succeed, since B does export Count as a global. Only the image builder refuses
  // it, because a global cannot be the target of a call.
  ASSERT_EQ(yl_vm_linker_link(global_linker.get(), nullptr), 0u);

  // Greet exists, but as a method in B, so the search for an entry is limited to the module passed
  // in. The messages quote the routine name as the caller gave it.
  struct Case {
    const YLVmLinker* linker;
    const YLBytecodeModule* module;
    const char* routine;
    const char* expected;
  } cases[] = {
      {nullptr, set.a.get(), "Main", "invalid linked-image arguments"},
      {set.linker.get(), nullptr, "Main", "invalid linked-image arguments"},
      {set.linker.get(), set.a.get(), "", "invalid linked-image arguments"},
      {set.linker.get(), set.a.get(), nullptr, "invalid linked-image arguments"},
      {set.linker.get(), set.a.get(), "Nope", "entry routine 'Nope' was not found in module 'A'"},
      {set.linker.get(), set.a.get(), "Greet", "entry routine 'Greet' was not found in module 'A'"},
      {global_linker.get(), c.get(), "Main", "unsupported executable import 'Count' in module 'C'"},
  };
  for (const Case& k : cases) {
    char* entry_name = nullptr;
    char* error = nullptr;
    EXPECT_EQ(yl_link_image_build(k.linker, k.module, k.routine, &entry_name, &error), nullptr);
    // A failed build must leave the name slot as it was, so the caller has nothing to free there.
    EXPECT_EQ(entry_name, nullptr);
    EXPECT_EQ(take(error), k.expected);
  }
  // Without an error slot failures are silent.
  EXPECT_EQ(yl_link_image_build(set.linker.get(), set.a.get(), "Nope", nullptr, nullptr), nullptr);
}

TEST(LinkImage, NamesThatDifferOnlyInCaseAcrossKindsStillLink) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "shapes.qarvi");
  uint32_t main = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "shape", "ANY");
  uint32_t bb = yl_ir_add_block(&b, main, "entry");
  yl_ir_emit_return(&b, main, bb, yl_ir_emit_const_null(&b, main, bb));
  // The class differs from the function "shape" only in case. Lookups ignore case, so the two can
  // live together only because their kinds are kept apart.
  yl_ir_add_class(&b, "Shape", nullptr);
  ModulePtr module = fixture::encode(
      yl_ir_builder_finish(&b), ModuleSpec{"shapes", "1.0.0", 0, {{"shape", YL_MODULE_SYMBOL_FUNCTION}}});
  LinkerPtr linker(yl_vm_linker_create(nullptr, nullptr));
  yl_vm_linker_add_module(linker.get(), module.get(), nullptr);
  ASSERT_EQ(yl_vm_linker_link(linker.get(), nullptr), 0u);
  char* error = nullptr;
  ModulePtr image(yl_link_image_build_session(linker.get(), module.get(), &error));
  EXPECT_NE(image, nullptr) << take(error);
  // The module exports one function, but the finished image exports nothing.
  EXPECT_EQ(yl_bytecode_module_export_count(image.get()), 0u);
}

TEST(LinkImage, UnlinkedLinkerTurnsEveryImportIntoMissingImport) {
  fixture::ModulePtr a = make_application();
  fixture::ModulePtr lib = make_library();
  LinkerPtr linker(yl_vm_linker_create(nullptr, nullptr));
  yl_vm_linker_add_module(linker.get(), a.get(), nullptr);
  yl_vm_linker_add_module(linker.get(), lib.get(), nullptr);
  char* error = nullptr;
  // The link call is left out on purpose. The build still succeeds, even for required imports such
  // as Area, and a null name slot is accepted.
  ModulePtr image(yl_link_image_build(linker.get(), a.get(), "Main", nullptr, &error));
  ASSERT_NE(image, nullptr) << take(error);
  const YLIrModule* ir = yl_bytecode_ir_module(image.get());
  // These are the six import instructions of Main; 6 is missing from the list because it calls
  // Helper inside A and needs no linking.
  for (uint64_t i : {0u, 2u, 3u, 4u, 5u, 7u}) {
    EXPECT_EQ(instruction(ir, 0, i).opcode, (uint32_t)YL_IR_OP_MISSING_IMPORT) << i;
  }
}

}  // namespace
