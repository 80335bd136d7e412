// Lowering corpus: every program in lowering/ analyses cleanly, lowers, and passes the IR verifier;
// NAME.ir, where present, is its golden IR listing. Set QARVI_REGENERATE_GOLDENS=1 to rewrite the
// listings after a deliberate change, then review the difference.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/lowering/pipeline.h"

namespace {

namespace fs = std::filesystem;
using lowering_test::Pipeline;

const fs::path kCorpus = fs::path(QARVI_SOURCE_DIR) / "tests/compiler/lowering";
// This list, not the presence of a .ir file, decides which listings are compared. A new golden has
// no effect until its name stands here; the other programs need only lower and verify.
const char* const kGoldens[] = {"classes", "closures", "control_flow"};

// Reads bytes without line-break translation. A file that cannot be opened gives an empty string,
// so a golden that does not exist shows up as a differing listing.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Directory order is unspecified, so the names are sorted to keep the order of the tests stable.
// The stems also become test names, which GoogleTest limits to letters, digits and underscores.
std::vector<std::string> corpus_names() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(kCorpus)) {
    if (entry.path().extension() == ".qarvi") names.push_back(entry.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Nothing but the exact value "1" turns rewriting on; with "0", "yes" or no variable the goldens
// are compared.
bool regenerating() {
  const char* flag = std::getenv("QARVI_REGENERATE_GOLDENS");
  return flag != nullptr && std::string(flag) == "1";
}

class LoweringCorpus : public testing::TestWithParam<std::string> {};

TEST_P(LoweringCorpus, LowersToVerifiedIr) {
  const std::string name = GetParam();
  const std::string source_name = name + ".qarvi";
  Pipeline run(read_text(kCorpus / source_name), source_name.c_str());
  // The pipeline lowers even after front-end errors, so this has to be checked first: otherwise a
  // broken program would show up as a puzzling lowering failure.
  ASSERT_FALSE(yl_diag_has_errors(&run.front_end())) << lowering_test::diagnostic_lines(run.front_end());
  // This has to stop the test, because listing() below needs a module.
  ASSERT_NE(run.module(), nullptr) << lowering_test::diagnostic_lines(run.lowering());
  // Counts diagnostics of any severity, so even a warning from the lowering fails the program.
  EXPECT_EQ(run.lowering().count, 0u);
  EXPECT_TRUE(run.verified()) << run.verifier_findings();

  fs::path golden = kCorpus / (name + ".ir");
  bool wants_golden = std::find(std::begin(kGoldens), std::end(kGoldens), name) != std::end(kGoldens);
  if (!wants_golden) return;
  if (regenerating()) {
    // The temporary stream is closed at the end of this statement, which writes the file out. The
    // test then returns without comparing, so a run with the flag set says nothing about whether
    // the listing was right.
    std::ofstream(golden, std::ios::binary) << run.listing();
    return;
  }
  EXPECT_EQ(read_text(golden), run.listing()) << "listing differs: " << golden;
}

INSTANTIATE_TEST_SUITE_P(Corpus, LoweringCorpus, testing::ValuesIn(corpus_names()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

// Adds the kind of the node itself and then those of its whole subtree. The node must not be null.
void collect_kinds(const YLAstNode* node, std::set<uint32_t>* kinds) {
  kinds->insert(node->kind);
  for (uint64_t i = 0; i < node->child_count; ++i) collect_kinds(node->children[i], kinds);
}

// Walks functions, blocks and instructions, and adds to the set without clearing it, so one set
// can gather the opcodes of many modules.
void collect_opcodes(const YLIrModule* module, std::set<uint32_t>* opcodes) {
  for (uint64_t f = 0; f < module->function_count; ++f) {
    const YLIrFunction& function = module->functions[f];
    for (uint64_t b = 0; b < function.block_count; ++b) {
      for (uint64_t i = 0; i < function.blocks[b].instruction_count; ++i) {
        opcodes->insert(function.blocks[b].instructions[i].opcode);
      }
    }
  }
}

// The corpus is what the test above covers: every node kind and every opcode the lowering emits.
TEST(LoweringCorpusCoverage, EveryNodeKindAndLoweredOpcodeAppears) {
  std::set<uint32_t> kinds;
  std::set<uint32_t> opcodes;
  for (const std::string& name : corpus_names()) {
    std::string source_name = name + ".qarvi";
    Pipeline run(read_text(kCorpus / source_name), source_name.c_str());
    collect_kinds(run.tree(), &kinds);
    // A program that fails to lower adds no opcodes here; the test above is the one that reports
    // it.
    if (run.module() != nullptr) collect_opcodes(run.module(), &opcodes);
  }
  // Relies on the node kinds being numbered without gaps between these two. A kind added after
  // YL_AST_CODE_BLOCK is not looked at until the end of the loop is moved.
  for (uint32_t kind = YL_AST_PROGRAM; kind <= YL_AST_CODE_BLOCK; ++kind) {
    EXPECT_TRUE(kinds.count(kind)) << "no corpus program has a " << yl_ast_type_name(kind) << " node";
  }
  // The lowering never emits these: nop, require.nonzero, throw and the linker's own call forms.
  const std::set<uint32_t> not_lowered = {YL_IR_OP_NOP, YL_IR_OP_REQUIRE_NONZERO, YL_IR_OP_THROW,
                                          YL_IR_OP_CALL_NATIVE, YL_IR_OP_MISSING_IMPORT};
  // A new opcode fails here until a corpus program lowers to it or it is entered in not_lowered.
  for (uint32_t opcode = 0; opcode < YL_IR_OPCODE_COUNT; ++opcode) {
    if (not_lowered.count(opcode)) continue;
    EXPECT_TRUE(opcodes.count(opcode)) << "no corpus program lowers to " << yl_ir_opcode_name(opcode);
  }
}

}  // namespace
