// Test harness of the tree interpreter: parses source texts into syntax trees (without the semantic
// analysis, so that tests reach what the analysis would refuse), builds trees by hand, and runs them with
// captured output and trace streams.
#ifndef QARVI_TESTS_ENGINES_SUPPORT_TREE_RUN_H
#define QARVI_TESTS_ENGINES_SUPPORT_TREE_RUN_H

#include <functional>
#include <memory>
#include <string>

#include "compiler/lexer.h"
#include "engines/support/ir_run.h"
#include "engines/tree_interpreter.h"

namespace treetest {

using irtest::Outcome;

// A parsed source: its tokens (whose source name the tree's locations borrow) and its tree.
class Program {
 public:
  explicit Program(const std::string& source, const char* name = "test.qarvi");
  // A tree built by hand (owned from here on).
  explicit Program(YLAstNode* tree);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  const YLAstNode* tree() const { return tree_; }

 private:
  YLTokenArray tokens_{};
  YLAstNode* tree_ = nullptr;
};

// Runs the tree with default options changed by `configure` (streams captured), and frees the result.
Outcome run(const YLAstNode* tree, const std::function<void(YLInterpreterOptions&)>& configure = {});

// Parses and runs a source text.
Outcome run(const std::string& source, const std::function<void(YLInterpreterOptions&)>& configure = {});

// A location on `line` (column 1) of "hand.qarvi".
YLSourceLocation at(int line);

// A node with the given text and children (taken over).
YLAstNode* node(uint32_t kind, const char* text, std::initializer_list<YLAstNode*> children = {},
                int line = 1);

// A Program whose FUNCTION Main has one Block of the given statements.
YLAstNode* main_with(std::initializer_list<YLAstNode*> statements);

}  // namespace treetest

#endif
