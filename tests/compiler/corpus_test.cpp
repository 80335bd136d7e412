// Golden listings: every source in corpus/ must lex, parse and diagnose exactly as its NAME.tokens,
// NAME.ast and NAME.diag (absent: no diagnostics) listings say. Set QARVI_REGENERATE_GOLDENS=1 to
// rewrite the listings after a deliberate change, then review the difference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "compiler/support/front_end.h"

namespace {

namespace fs = std::filesystem;
using qarvi_test::FrontEnd;

// The listings live in the source tree, so regenerating changes the checkout itself and not a
// build copy.
const fs::path kCorpus = fs::path(QARVI_SOURCE_DIR) / "tests/compiler/corpus";

// Directory iteration has no set order; sorting keeps the test order the same on every machine.
std::vector<std::string> corpus_names() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(kCorpus)) {
    if (entry.path().extension() == ".qarvi") names.push_back(entry.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Only the exact value "1" turns rewriting on; any other value, or none, compares.
bool regenerating() {
  const char* flag = std::getenv("QARVI_REGENERATE_GOLDENS");
  return flag != nullptr && std::string(flag) == "1";
}

// While regenerating nothing is compared, so such a run proves nothing about the listings. A
// missing file reads as empty when comparing, which is why an empty optional listing is removed
// instead of written: a leftover .diag would fail the next run.
void compare_or_write(const fs::path& path, const std::string& actual, bool optional_when_empty) {
  if (regenerating()) {
    if (optional_when_empty && actual.empty()) {
      fs::remove(path);
    } else {
      qarvi_test::write_file(path.string(), actual);
    }
    return;
  }
  std::string expected = fs::exists(path) ? qarvi_test::read_file(path.string()) : std::string();
  EXPECT_EQ(expected, actual) << "listing differs: " << path;
}

// The node must not be null. The walk recurses once per tree level.
void collect_kinds(const YLAstNode* node, std::set<uint32_t>* kinds) {
  kinds->insert(node->kind);
  for (uint64_t i = 0; i < node->child_count; ++i) collect_kinds(node->children[i], kinds);
}

class CorpusTest : public testing::TestWithParam<std::string> {};

TEST_P(CorpusTest, ListingsMatchGoldenFiles) {
  const std::string name = GetParam();
  std::string source = qarvi_test::read_file((kCorpus / (name + ".qarvi")).string());
  // The bare file name, not the full path, is given as the source name. It is kept in a local
  // because tokens borrow the name's pointer and must not outlive it.
  std::string source_name = name + ".qarvi";
  FrontEnd run(source, true, source_name.c_str());
  compare_or_write(kCorpus / (name + ".tokens"), run.token_listing(), false);
  compare_or_write(kCorpus / (name + ".ast"), run.tree_listing(), false);
  compare_or_write(kCorpus / (name + ".diag"), run.diagnostic_listing(), true);
}

// The file stem becomes the test name, so corpus files may use only letters, digits and
// underscores in it.
INSTANTIATE_TEST_SUITE_P(Corpus, CorpusTest, testing::ValuesIn(corpus_names()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

// The corpus is the coverage of the golden tests: it must show every token type and node kind.
TEST(CorpusCoverage, EveryTokenTypeAndNodeKindAppears) {
  std::set<uint32_t> token_types;
  std::set<uint32_t> node_kinds;
  for (const std::string& name : corpus_names()) {
    std::string source_name = name + ".qarvi";
    FrontEnd run(qarvi_test::read_file((kCorpus / source_name).string()), true, source_name.c_str());
    for (uint64_t i = 0; i < run.tokens().count; ++i) token_types.insert(run.tokens().items[i].type);
    collect_kinds(run.tree(), &node_kinds);
  }
  // Both loops assume that the enum values run without gaps between their first and last names. A
  // token type added after UNKNOWN, or a kind after CODE_BLOCK, would not be checked until the
  // bound moves.
  for (uint32_t type = YL_TOKEN_EOF; type <= YL_TOKEN_UNKNOWN; ++type) {
    EXPECT_TRUE(token_types.count(type)) << "no corpus source has a " << yl_token_type_name(type) << " token";
  }
  for (uint32_t kind = YL_AST_PROGRAM; kind <= YL_AST_CODE_BLOCK; ++kind) {
    EXPECT_TRUE(node_kinds.count(kind)) << "no corpus source has a " << yl_ast_type_name(kind) << " node";
  }
}

}  // namespace
