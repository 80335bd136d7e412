// Semantic model: golden model listings of representative programs (semantic/NAME.qarvi analysed must
// print exactly semantic/NAME.model, with no diagnostic), the accessors and the kind names. Set
// QARVI_REGENERATE_GOLDENS=1 to rewrite the listings after a deliberate change, then review the diff.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/semantic.h"
#include "compiler/semantic/support.h"
#include "compiler/semantic_model.h"

namespace {

namespace fs = std::filesystem;
using qarvi_semantic_test::Analysis;
using qarvi_semantic_test::join_lines;

// Programs are read from here and regenerated listings are written back here, next to the source
// they describe.
const fs::path kGoldens = fs::path(QARVI_SOURCE_DIR) / "tests/compiler/semantic";

// Binary mode keeps the bytes as stored, which the exact listing comparison needs. A file that
// cannot be opened comes back as an empty string, not as an error, so a caller that must tell the
// two apart has to check existence first.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> golden_names() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(kGoldens)) {
    if (entry.path().extension() == ".qarvi") names.push_back(entry.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SemanticModelGolden, ListingsMatch) {
  const char* flag = std::getenv("QARVI_REGENERATE_GOLDENS");
  // Exactly "1" turns rewriting on; unset, "0" or "true" leaves the test comparing.
  bool regenerate = flag != nullptr && std::string(flag) == "1";
  std::vector<std::string> names = golden_names();
  // Without a minimum, a directory with no programs would run the loop zero times and pass.
  ASSERT_GE(names.size(), 4u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // Locations in the listing carry the file name as the lexer was given it.
    std::string source_name = name + ".qarvi";
    Analysis analysis(read_text(kGoldens / source_name), source_name.c_str());
    // A syntax error leaves the model null, so a listing would mean nothing. ASSERT ends the whole
    // test here, while the diagnostics check below lets the listing step go on.
    ASSERT_EQ(analysis.syntax_errors(), "");
    EXPECT_EQ(analysis.diagnostic_lines(), std::vector<std::string>{});
    fs::path listing = kGoldens / (name + ".model");
    if (regenerate) {
      std::ofstream(listing, std::ios::binary) << analysis.model_listing();
      continue;
    }
    ASSERT_TRUE(fs::exists(listing)) << listing;
    EXPECT_EQ(read_text(listing), analysis.model_listing());
  }
}

TEST(SemanticModelAccessors, ModuleImportsAndExports) {
  Analysis analysis(join_lines({
      "MODULE shop.orders",
      "IMPORT OPTIONAL FUNCTION Tax AS SalesTax FROM shop.tax VERSION \"^1.2.0\"",
      "IMPORT CLASS Ledger FROM \"shop-books\"",
      "EXPORT PROCEDURE Report AS PrintReport",
      "EXPORT PROCEDURE Report",
      "PROCEDURE Report()",
      "ENDPROC",
  }));
  const YLSemanticModel* model = analysis.model();
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(analysis.diagnostic_lines(), std::vector<std::string>{});
  EXPECT_STREQ(yl_semantic_module_name(model), "shop.orders");
  // The source gives no VERSION clause, so the module reports 0.0.0. An import without one reports
  // an empty constraint, not null.
  EXPECT_STREQ(yl_semantic_module_version(model), "0.0.0");

  ASSERT_EQ(yl_semantic_import_count(model), 2u);
  YLSemanticImport import{};
  ASSERT_TRUE(yl_semantic_import_at(model, 0, &import));
  EXPECT_STREQ(import.module_name, "shop.tax");
  EXPECT_STREQ(import.version_constraint, "^1.2.0");
  EXPECT_STREQ(import.symbol, "Tax");
  EXPECT_STREQ(import.local_name, "SalesTax");
  EXPECT_EQ(import.kind, static_cast<uint32_t>(YL_MODULE_SYMBOL_FUNCTION));
  EXPECT_EQ(import.optional, 1);
  EXPECT_EQ(import.location.line, 2);
  ASSERT_TRUE(yl_semantic_import_at(model, 1, &import));
  EXPECT_STREQ(import.module_name, "shop-books");
  EXPECT_STREQ(import.version_constraint, "");
  EXPECT_EQ(import.optional, 0);

  // An index equal to the count must fail and leave the caller's struct as it was, which the
  // sentinel reveals.
  YLSemanticImport untouched{};
  untouched.symbol = "sentinel";
  EXPECT_FALSE(yl_semantic_import_at(model, 2, &untouched));
  EXPECT_STREQ(untouched.symbol, "sentinel");
  EXPECT_FALSE(yl_semantic_import_at(model, 0, nullptr));

  // Starting at 99 makes a result of 0 proof that the lookup wrote it. The lookup goes by local
  // name and ignores case, so "salestax" finds SalesTax, and the struct pointer may be null when
  // the index alone is wanted.
  size_t index = 99;
  ASSERT_TRUE(yl_semantic_find_import(model, "salestax", &import, &index));
  EXPECT_EQ(index, 0u);
  EXPECT_STREQ(import.symbol, "Tax");
  ASSERT_TRUE(yl_semantic_find_import(model, "LEDGER", nullptr, &index));
  EXPECT_EQ(index, 1u);
  EXPECT_FALSE(yl_semantic_find_import(model, "Tax", &import, &index));  // the symbol is not the local name
  EXPECT_FALSE(yl_semantic_find_import(model, nullptr, &import, &index));

  ASSERT_EQ(yl_semantic_export_count(model), 2u);
  YLSemanticExport exported{};
  ASSERT_TRUE(yl_semantic_export_at(model, 0, &exported));
  EXPECT_STREQ(exported.exported_name, "PrintReport");
  EXPECT_STREQ(exported.local_name, "Report");
  EXPECT_EQ(exported.kind, static_cast<uint32_t>(YL_MODULE_SYMBOL_PROCEDURE));
  EXPECT_EQ(exported.location.line, 4);
  ASSERT_TRUE(yl_semantic_export_at(model, 1, &exported));
  EXPECT_STREQ(exported.exported_name, "Report");
  EXPECT_FALSE(yl_semantic_export_at(model, 2, &exported));
}

TEST(SemanticModelAccessors, ImplicitModuleAndMissingModel) {
  Analysis analysis("PROCEDURE P()\nENDPROC\n");
  EXPECT_EQ(yl_semantic_module_name(analysis.model()), nullptr);
  EXPECT_EQ(yl_semantic_module_version(analysis.model()), nullptr);
  // The accessors return null for a source without MODULE, but the listing prints a placeholder
  // and a default version.
  EXPECT_NE(analysis.model_listing().find("Module: <implicit> 0.0.0\n"), std::string::npos);

  EXPECT_EQ(yl_semantic_module_name(nullptr), nullptr);
  EXPECT_EQ(yl_semantic_import_count(nullptr), 0u);
  EXPECT_EQ(yl_semantic_export_count(nullptr), 0u);
  YLSemanticImport import{};
  EXPECT_FALSE(yl_semantic_import_at(nullptr, 0, &import));
  EXPECT_FALSE(yl_semantic_find_import(nullptr, "x", &import, nullptr));
  // These calls return nothing to check; getting past them shows that a null model or stream is
  // tolerated.
  yl_semantic_model_free(nullptr);
  yl_semantic_model_print(nullptr, stdout);
  yl_semantic_model_print(analysis.model(), nullptr);
}

TEST(SemanticModelAccessors, RejectedDeclarationsStayOutOfTheModel) {
  Analysis analysis(join_lines({
      "MODULE app",
      "IMPORT FUNCTION Len FROM text",
      "IMPORT FUNCTION Tally FROM math VERSION \"bad version\"",
      "IMPORT FUNCTION Tally FROM math",
      "EXPORT FUNCTION Run",
      "EXPORT FUNCTION Run",
  }));
  EXPECT_EQ(analysis.diagnostic_lines(),
            (std::vector<std::string>{
                "2:1/3 YL2043 import local name 'Len' conflicts with an existing symbol",
                "3:1/5 YL2048 invalid version constraint 'bad version' for module 'math'",
                "6:1/3 YL2045 duplicate exported name 'Run'",
                "5:1/3 YL2046 export 'Run' does not resolve to local FUNCTION 'Run'",
            }));
  EXPECT_EQ(yl_semantic_import_count(analysis.model()), 1u);
  EXPECT_EQ(yl_semantic_export_count(analysis.model()), 1u);
  // An invalid module name is still the declared name.
  Analysis invalid("MODULE \"1st\" VERSION \"x\"\n");
  EXPECT_STREQ(yl_semantic_module_name(invalid.model()), "1st");
  EXPECT_STREQ(yl_semantic_module_version(invalid.model()), "x");
}

TEST(SemanticModelListing, ShadowableBuiltinIsReplacedByTheRoutine) {
  Analysis analysis("FUNCTION Trim(s)\n  RETURN s\nENDFUNC\n");
  std::string listing = analysis.model_listing();
  EXPECT_NE(
      listing.find("  function  Trim                 (1) -> ANY        used=no async=no @test.qarvi:1:1\n"),
      std::string::npos);
  // LTRIM cannot match this text, because the padding must come directly before TRIM. Finding
  // LTRIM on the next line shows that the searched layout is the one printed, so the absence of
  // TRIM means something.
  EXPECT_EQ(listing.find("builtin   TRIM "), std::string::npos);
  EXPECT_NE(listing.find("builtin   LTRIM "), std::string::npos);
  EXPECT_NE(listing.find("  builtin   EVAL                 (1..*) -> ANY        used=no async=no\n"),
            std::string::npos);
}

TEST(SemanticModelListing, CycleLeavesEveryScopeChainAtTheModule) {
  // C derives from A; A and B form a cycle, so A loses its base and B and C keep theirs.
  Analysis analysis(
      join_lines({"CLASS C AS A", "ENDCLASS", "CLASS A AS B", "ENDCLASS", "CLASS B AS A", "ENDCLASS"}));
  EXPECT_EQ(analysis.diagnostic_lines(),
            std::vector<std::string>{"3:1/1 YL2024 cyclic class inheritance involving 'A'"});
  std::string listing = analysis.model_listing();
  EXPECT_NE(listing.find("  CLASS C AS A\n"), std::string::npos);
  // The newline right after the name is what proves that A has no base; "CLASS A AS B" would not
  // match.
  EXPECT_NE(listing.find("  CLASS A\n"), std::string::npos);
  EXPECT_NE(listing.find("  CLASS B AS A\n"), std::string::npos);
}

TEST(SemanticModelNames, KindNames) {
  const char* symbol_names[] = {"function", "procedure", "parameter",  "local",   "private",
                                "public",   "static",    "catch",      "builtin", "class",
                                "property", "method",    "block-param"};
  // The array index is the numeric kind, so reordering the kinds breaks the match. Kind 13 is the
  // first value past the end and gets a generic name.
  for (uint32_t kind = 0; kind < 13; ++kind) EXPECT_STREQ(yl_symbol_kind_name(kind), symbol_names[kind]);
  EXPECT_STREQ(yl_symbol_kind_name(13), "symbol");
  const char* module_names[] = {"FUNCTION", "PROCEDURE", "CLASS", "GLOBAL", "NATIVE", "BUILTIN"};
  // Module kinds start at 1, so kind 1 reads module_names[0]; 0 and 7 lie just outside the range.
  for (uint32_t kind = 1; kind <= 6; ++kind)
    EXPECT_STREQ(yl_module_symbol_kind_name(kind), module_names[kind - 1]);
  EXPECT_STREQ(yl_module_symbol_kind_name(0), "<invalid-module-symbol>");
  EXPECT_STREQ(yl_module_symbol_kind_name(7), "<invalid-module-symbol>");
}

}  // namespace
