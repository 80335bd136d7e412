// Shared state and token machinery of the parser's source files (program and declarations,
// statements, expressions). C++ only; not part of the public interface.
#ifndef QARVI_COMPILER_PARSER_INTERNAL_H
#define QARVI_COMPILER_PARSER_INTERNAL_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "compiler/ast.h"
#include "compiler/lexer.h"
#include "runtime/diagnostics.h"

// Native recursion guard: brackets, prefix operators and nested blocks each cost a chain of native
// calls, so their nesting is bounded well below what a thread stack holds.
constexpr uint32_t kParserMaxNesting = 256;
// Bound on the height of an expression tree (nesting plus chained operators), so the readers of the
// tree, which walk it recursively, stay within the stack as well.
constexpr uint32_t kParserMaxTreeDepth = 4096;

struct YLParser {
  const YLTokenArray* tokens;
  uint64_t position;
  YLDiag* diagnostics;
  // State of the natural-pattern condition being parsed; reset by each such statement.
  uint64_t condition_depth;
  uint64_t operator_count;
  uint8_t nesting_limit_reported;
  uint8_t complexity_limit_reported;
  // Depth guards (see the limits above). Once a limit is hit the parse jumps to EOF and stays
  // silent, so the unwinding constructs add no follow-on errors.
  uint32_t nesting;
  uint32_t tree_depth;
  bool depth_exceeded;
};

namespace yl_parser {

// The parser always holds at least one token (a lone EOF stands in for an empty array) and its
// position never passes the final EOF.
inline const YLToken& current(const YLParser* p) {
  return p->tokens->items[p->position];
}
// The token `ahead` places after the current one, never beyond EOF.
const YLToken& peek_token(const YLParser* p, uint64_t ahead);
inline bool check(const YLParser* p, uint32_t type) {
  return current(p).type == type;
}
inline bool at_end(const YLParser* p) {
  return check(p, YL_TOKEN_EOF);
}
const YLToken& advance_token(YLParser* p);
bool match(YLParser* p, uint32_t type);
const YLToken* consume(YLParser* p, uint32_t type, const char* expectation);
bool consume_contextual_word(YLParser* p, std::string_view word, const char* expectation);
bool token_is_word(const YLToken& token, std::string_view word);
bool check_word(const YLParser* p, std::string_view word);
bool is_closing_keyword(uint32_t type);
bool is_statement_boundary(const YLToken& token);
void skip_eols(YLParser* p);
void synchronize_to_eol(YLParser* p);
void require_statement_end(YLParser* p, const char* what);

[[gnu::format(printf, 4, 5)]] void parser_error_at(YLParser* p, const YLToken& token, const char* code,
                                                   const char* format, ...);
[[gnu::format(printf, 3, 4)]] void parser_error(YLParser* p, const YLToken& token, const char* format, ...);

std::string token_text(const YLToken& token);
// A string token's text without its first and last byte (the quotes; escapes stay undecoded).
std::string unquoted_text(const YLToken& token);
YLAstNode* new_node(uint32_t kind, const char* text, const YLToken& token);
YLAstNode* new_node(uint32_t kind, const std::string& text, const YLToken& token);
// A node at `token` whose text is the token's source text as written.
YLAstNode* token_node(uint32_t kind, const YLToken& token);

// Depth guards. enter_nesting counts one level of native recursion (and of tree height); deepen
// counts one chained operator. Both answer false once a limit is exceeded, after which the parser
// stands at EOF. Callers restore the counters they raised.
bool enter_nesting(YLParser* p);
void leave_nesting(YLParser* p);
bool deepen(YLParser* p);

// RAII form of enter_nesting/leave_nesting.
class NestingScope {
 public:
  explicit NestingScope(YLParser* p) : parser_(p), entered_(enter_nesting(p)) {}
  ~NestingScope() {
    if (entered_) leave_nesting(parser_);
  }
  NestingScope(const NestingScope&) = delete;
  NestingScope& operator=(const NestingScope&) = delete;
  bool ok() const { return entered_; }

 private:
  YLParser* parser_;
  bool entered_;
};

// Restores the tree-depth counter on scope exit, for loops that chain operators.
class TreeDepthScope {
 public:
  explicit TreeDepthScope(YLParser* p) : parser_(p), saved_(p->tree_depth) {}
  ~TreeDepthScope() { parser_->tree_depth = saved_; }
  TreeDepthScope(const TreeDepthScope&) = delete;
  TreeDepthScope& operator=(const TreeDepthScope&) = delete;

 private:
  YLParser* parser_;
  uint32_t saved_;
};

// Declarations shared by the parts.
std::optional<std::string> parse_optional_type(YLParser* p);
YLAstNode* parse_variable_declaration(YLParser* p, const char* expectation);
YLAstNode* parse_storage_statement(YLParser* p, uint32_t kind, const char* description);
YLAstNode* parse_block_until(YLParser* p, uint32_t terminator);
YLAstNode* parse_function_like(YLParser* p, uint32_t closing, uint32_t kind, bool is_async);

// Statements (parser_statement.cpp).
YLAstNode* parse_statement(YLParser* p);
// A variable with any index and member suffixes; Identifier "<error>" when no identifier starts it.
YLAstNode* parse_assignment_target(YLParser* p);

// Natural-pattern statements (parser_natural.cpp). Both are called at the statement word when the
// next token that is not an EOL is FROM, and always return a node.
// FIND: an Assign "FIND" over the result variable and the QARVIFIND call.
YLAstNode* parse_find_statement(YLParser* p);
// REPLACE, SPLIT, VALIDATE (an Assign named after the word) or ITERATE (a ForEach "ITERATE").
YLAstNode* parse_natural_pattern_statement(YLParser* p);

// Expressions (parser_expression.cpp).
YLAstNode* parse_or(YLParser* p);
YLAstNode* parse_equality(YLParser* p);
// A member name after "." (an identifier or one of the keywords allowed as names), or a Member
// "<error>" node without consuming; `dot` is the "." token, `target` becomes the child.
YLAstNode* parse_member_suffix(YLParser* p, const YLToken& dot, YLAstNode* target);

}  // namespace yl_parser

#endif
