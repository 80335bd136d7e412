// Tree interpreter test harness.
#include "engines/support/tree_run.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "compiler/parser.h"
#include "runtime/diagnostics.h"

namespace treetest {

namespace {

// Reads from the start whatever the run wrote and leaves closing to the caller.
std::string read_all(FILE* stream) {
  std::string text;
  std::fflush(stream);
  std::rewind(stream);
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, stream)) > 0) text.append(buffer, got);
  return text;
}

}  // namespace

Program::Program(const std::string& source, const char* name) {
  YLDiag diagnostics;
  yl_diag_init(&diagnostics);
  tokens_ = yl_lex_source(name, source.c_str(), &diagnostics);
  tree_ = yl_parse_program(&tokens_, &diagnostics);
  // Parse errors fail the test without stopping it, and the tree is kept. Diagnostics of lower
  // severity are ignored.
  for (uint64_t i = 0; i < diagnostics.count; ++i)
    if (diagnostics.items[i].severity == YL_DIAG_ERROR)
      ADD_FAILURE() << diagnostics.items[i].location.line << ":" << diagnostics.items[i].location.column
                    << " " << diagnostics.items[i].message;
  yl_diag_free(&diagnostics);
}

// The tokens stay zero-initialized here, so the destructor releases an empty array.
Program::Program(YLAstNode* tree) : tree_(tree) {}

Program::~Program() {
  // The tree goes first because its locations borrow the source name held with the tokens.
  yl_ast_free(tree_);
  yl_token_array_free(&tokens_);
}

Outcome run(const YLAstNode* tree, const std::function<void(YLInterpreterOptions&)>& configure) {
  FILE* output = std::tmpfile();
  FILE* trace = std::tmpfile();
  YLInterpreterOptions options;
  yl_interpreter_options_init(&options);
  options.output_stream = output;
  options.trace_stream = trace;
  options.context = yl_execution_context_current();
  if (configure) configure(options);
  YLInterpreterResult result = yl_interpret_program(tree, &options);
  // The interpreter's result is accepted by the IR harness's take, so both engines' outcomes are
  // read and freed in the same way and can be compared field by field.
  Outcome outcome = irtest::take(result);
  outcome.output = read_all(output);
  outcome.trace = read_all(trace);
  std::fclose(output);
  std::fclose(trace);
  return outcome;
}

Outcome run(const std::string& source, const std::function<void(YLInterpreterOptions&)>& configure) {
  // The program must live until the run ends; the outcome holds its own strings and outlives it.
  Program program(source);
  return run(program.tree(), configure);
}

YLSourceLocation at(int line) {
  return YLSourceLocation{"hand.qarvi", 0, line, 1};
}

YLAstNode* node(uint32_t kind, const char* text, std::initializer_list<YLAstNode*> children, int line) {
  YLAstNode* made = yl_ast_new(kind, text, at(line));
  // Children are attached in list order, which is the order the interpreter finds them in.
  for (YLAstNode* child : children) yl_ast_add_child(made, child);
  return made;
}

YLAstNode* main_with(std::initializer_list<YLAstNode*> statements) {
  YLAstNode* block = node(YL_AST_BLOCK, nullptr);
  for (YLAstNode* statement : statements) yl_ast_add_child(block, statement);
  return node(YL_AST_PROGRAM, nullptr, {node(YL_AST_FUNCTION_DECL, "Main", {block})});
}

}  // namespace treetest
