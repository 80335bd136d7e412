// Syntax tree nodes: construction, ownership, printing and walks over very deep trees.
#include <gtest/gtest.h>

#include <string>

#include "compiler/ast.h"
#include "compiler/support/front_end.h"

namespace {

// The initializer is positional: path, offset, line, column. The offset stays 0 because these
// nodes come from no real text.
YLSourceLocation at(int32_t line, int32_t column) {
  return YLSourceLocation{"t.qarvi", 0, line, column};
}

std::string print(const YLAstNode* node) {
  return qarvi_test::capture([&](FILE* stream) { yl_ast_print(node, stream); });
}

// The caller's buffer is altered after the node is made; "name" survives only if the node holds
// its own copy.
TEST(AstTest, NewNodeCopiesTextAndLocation) {
  char text[] = "name";
  YLAstNode* node = yl_ast_new(YL_AST_IDENTIFIER, text, at(2, 5));
  text[0] = 'X';
  EXPECT_STREQ(node->text, "name");
  EXPECT_EQ(node->kind, static_cast<uint32_t>(YL_AST_IDENTIFIER));
  EXPECT_EQ(node->flags, 0u);
  EXPECT_EQ(node->location.line, 2);
  EXPECT_EQ(node->type_name, nullptr);
  EXPECT_EQ(node->child_count, 0u);
  yl_ast_free(node);
  // Null text stays null and does not become an empty string.
  YLAstNode* bare = yl_ast_new(YL_AST_BLOCK, nullptr, at(1, 1));
  EXPECT_EQ(bare->text, nullptr);
  yl_ast_free(bare);
}

// Four children fill the first array, and the fifth makes it grow to 8 with the order kept. The
// children are never freed here: adding one hands it to the parent, whose free releases it.
TEST(AstTest, ChildArrayStartsAtFourAndDoubles) {
  YLAstNode* parent = yl_ast_new(YL_AST_ARRAY, nullptr, at(1, 1));
  for (int i = 0; i < 4; ++i) yl_ast_add_child(parent, yl_ast_new(YL_AST_LITERAL, "1", at(1, 1)));
  EXPECT_EQ(parent->child_capacity, 4u);
  yl_ast_add_child(parent, yl_ast_new(YL_AST_LITERAL, "5", at(1, 1)));
  EXPECT_EQ(parent->child_capacity, 8u);
  EXPECT_EQ(parent->child_count, 5u);
  EXPECT_STREQ(parent->children[4]->text, "5");
  // A null child or parent is ignored, so the count stays at five.
  yl_ast_add_child(parent, nullptr);
  yl_ast_add_child(nullptr, nullptr);
  EXPECT_EQ(parent->child_count, 5u);
  yl_ast_free(parent);
}

TEST(AstTest, TypeNameIsReplacedAndCleared) {
  YLAstNode* node = yl_ast_new(YL_AST_VAR_DECL, "x", at(1, 1));
  yl_ast_set_type_name(node, "INTEGER");
  yl_ast_set_type_name(node, "STRING");
  EXPECT_STREQ(node->type_name, "STRING");
  // The argument points into the very string being replaced. The setter has to copy it before
  // releasing the old one, or it would read freed memory.
  yl_ast_set_type_name(node, node->type_name);  // setting it to itself keeps a valid copy
  EXPECT_STREQ(node->type_name, "STRING");
  yl_ast_set_type_name(node, nullptr);
  EXPECT_EQ(node->type_name, nullptr);
  yl_ast_set_type_name(nullptr, "X");
  yl_ast_free(node);
  yl_ast_free(nullptr);
}

// Each level indents by two blanks. The last node has empty text and an empty type name, and both
// print as if absent, with no "AS" and no extra blank.
TEST(AstTest, PrintShowsFlagsTextTypeAndLocation) {
  YLAstNode* routine = yl_ast_new(YL_AST_FUNCTION_DECL, "Run", at(3, 1));
  routine->flags |= YL_AST_FLAG_ASYNC;
  yl_ast_set_type_name(routine, "INTEGER");
  yl_ast_add_child(routine, yl_ast_new(YL_AST_BLOCK, nullptr, at(4, 3)));
  YLAstNode* empty = yl_ast_new(YL_AST_LITERAL, "", at(5, 1));
  yl_ast_set_type_name(empty, "");
  yl_ast_add_child(routine->children[0], empty);
  EXPECT_EQ(print(routine),
            "FunctionDecl [async] Run AS INTEGER  @3:1\n"
            "  Block  @4:3\n"
            "    Literal  @5:1\n");
  yl_ast_free(routine);
  EXPECT_EQ(print(nullptr), "");
}

TEST(AstTest, KindNamesCoverTheTableAndRejectOtherNumbers) {
  EXPECT_STREQ(yl_ast_type_name(YL_AST_PROGRAM), "Program");
  EXPECT_STREQ(yl_ast_type_name(YL_AST_MAP_ENTRY), "MapEntry");
  EXPECT_STREQ(yl_ast_type_name(YL_AST_CODE_BLOCK), "CodeBlock");
  // A new kind that takes number 46 would make this check fail.
  EXPECT_STREQ(yl_ast_type_name(46), "<invalid-ast>");
  // Construction accepts an unknown kind, so the printer has to cope with one.
  YLAstNode* odd = yl_ast_new(99, nullptr, at(1, 1));
  EXPECT_EQ(print(odd), "<invalid-ast>  @1:1\n");
  yl_ast_free(odd);
}

// A chain a million nodes deep is freed without exhausting the native stack.
TEST(AstTest, DeepTreeIsFreedWithoutRecursion) {
  YLAstNode* root = yl_ast_new(YL_AST_GROUPING, nullptr, at(1, 1));
  YLAstNode* tip = root;
  for (int i = 0; i < 1000000; ++i) {
    YLAstNode* child = yl_ast_new(YL_AST_GROUPING, nullptr, at(1, 1));
    yl_ast_add_child(tip, child);
    // Moving the tip makes every node an only child, which gives depth and not width, and
    // appending never has to walk the chain.
    tip = child;
  }
  yl_ast_free(root);
}

}  // namespace
