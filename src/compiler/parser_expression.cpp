// Expression parser: one left-associative function per precedence level over a unary level with
// prefix operators and a postfix level with calls, indexing and member access.
#include "compiler/parser_internal.h"

namespace yl_parser {

namespace {

// Builds expression trees by descending one precedence level per call, from parse_or through AND,
// equality, comparison, term and factor to parse_unary, which puts prefix operators over
// parse_primary and its suffixes. Brackets, arguments and indexes call parse_or again, so this
// recursion passes through parse_unary, where the nesting guard sits. A level stops at the first
// token it can't use and leaves it to its caller. Errors give "<error>" nodes instead of null, so
// results are attached without checks.
YLAstNode* parse_unary(YLParser* p);

// A lone = compares here, so a = b read as an expression gives a Binary node, not an assignment.
bool is_equality_operator(uint32_t type) {
  return type == YL_TOKEN_EQUAL || type == YL_TOKEN_EQUAL_EQUAL || type == YL_TOKEN_BANG_EQUAL ||
         type == YL_TOKEN_NOT_EQUAL_ANGLE || type == YL_TOKEN_NOT_EQUAL_HASH;
}
bool is_comparison_operator(uint32_t type) {
  return type == YL_TOKEN_LESS || type == YL_TOKEN_LESS_EQUAL || type == YL_TOKEN_GREATER ||
         type == YL_TOKEN_GREATER_EQUAL;
}
bool is_term_operator(uint32_t type) {
  return type == YL_TOKEN_PLUS || type == YL_TOKEN_MINUS;
}
bool is_factor_operator(uint32_t type) {
  return type == YL_TOKEN_STAR || type == YL_TOKEN_SLASH || type == YL_TOKEN_PERCENT;
}
bool is_or_operator(uint32_t type) {
  return type == YL_TOKEN_OR;
}
bool is_and_operator(uint32_t type) {
  return type == YL_TOKEN_AND;
}

// One binary level: operands from `next`, operators accepted by `is_operator`, left-associative.
template <bool (*is_operator)(uint32_t), YLAstNode* (*next)(YLParser*)>
YLAstNode* parse_binary_level(YLParser* p) {
  // For a - b - c the first turn makes (a - b), which becomes the left child of the second: ((a -
  // b) - c). Operands come from the tighter level, so in a + b * c the product is already one node
  // when it is attached.
  YLAstNode* left = next(p);
  TreeDepthScope depth(p);
  while (is_operator(current(p).type) && !at_end(p)) {
    // A chain makes the tree higher without native recursion, so it is counted here. On refusal
    // the parser stands at EOF and the tree built so far is returned.
    if (!deepen(p)) break;
    const YLToken& op = advance_token(p);
    YLAstNode* binary = token_node(YL_AST_BINARY, op);
    yl_ast_add_child(binary, left);
    yl_ast_add_child(binary, next(p));
    left = binary;
  }
  return left;
}

YLAstNode* parse_factor(YLParser* p) {
  return parse_binary_level<is_factor_operator, parse_unary>(p);
}
YLAstNode* parse_term(YLParser* p) {
  return parse_binary_level<is_term_operator, parse_factor>(p);
}
YLAstNode* parse_comparison(YLParser* p) {
  return parse_binary_level<is_comparison_operator, parse_term>(p);
}
YLAstNode* parse_and(YLParser* p) {
  return parse_binary_level<is_and_operator, parse_equality>(p);
}

YLAstNode* error_literal(const YLToken& token) {
  return new_node(YL_AST_LITERAL, "<error>", token);
}

// Comma-separated expressions up to (not including) `closing`, added to `node`; nothing when the
// closing token follows at once.
void parse_arguments(YLParser* p, YLAstNode* node, uint32_t closing) {
  if (check(p, closing)) return;
  do {
    // A comma demands another expression: in f(a,) the second turn reports a missing expression,
    // adds an "<error>" literal and leaves the closing token for the caller.
    yl_ast_add_child(node, parse_or(p));
  } while (match(p, YL_TOKEN_COMMA));
}

YLAstNode* parse_new(YLParser* p) {
  const YLToken& keyword = advance_token(p);
  const YLToken* name = consume(p, YL_TOKEN_IDENTIFIER, "expected class name after NEW");
  if (name == nullptr) return new_node(YL_AST_NEW, "<error>", keyword);
  YLAstNode* node = new_node(YL_AST_NEW, token_text(*name), keyword);
  if (consume(p, YL_TOKEN_LPAREN, "expected '(' after class name in NEW expression") != nullptr) {
    parse_arguments(p, node, YL_TOKEN_RPAREN);
    consume(p, YL_TOKEN_RPAREN, "expected ')' after constructor arguments");
  }
  return node;
}

// The parentheses keep a node of their own, which makes (f)(x) a call through an expression in
// parse_call_suffix rather than a call of the name f.
YLAstNode* parse_grouping(YLParser* p) {
  YLAstNode* node = new_node(YL_AST_GROUPING, nullptr, advance_token(p));
  yl_ast_add_child(node, parse_or(p));
  consume(p, YL_TOKEN_RPAREN, "expected ')' after expression");
  return node;
}

YLAstNode* parse_array(YLParser* p) {
  YLAstNode* node = new_node(YL_AST_ARRAY, nullptr, advance_token(p));
  parse_arguments(p, node, YL_TOKEN_RBRACKET);
  consume(p, YL_TOKEN_RBRACKET, "expected ']' after array literal");
  return node;
}

// Relies on parse_primary having seen both the brace and the pipe. The children are the parameters
// in order, then the single body expression as the last child.
YLAstNode* parse_code_block(YLParser* p) {
  YLAstNode* node = new_node(YL_AST_CODE_BLOCK, nullptr, advance_token(p));
  advance_token(p);  // the opening "|"
  if (!check(p, YL_TOKEN_PIPE)) {
    do {
      const YLToken* name = consume(p, YL_TOKEN_IDENTIFIER, "expected code-block parameter name");
      if (name == nullptr) break;
      yl_ast_add_child(node, token_node(YL_AST_VAR_DECL, *name));
    } while (match(p, YL_TOKEN_COMMA));
  }
  consume(p, YL_TOKEN_PIPE, "expected '|' after code-block parameters");
  yl_ast_add_child(node, parse_or(p));
  consume(p, YL_TOKEN_RBRACE, "expected '}' after code block");
  return node;
}

YLAstNode* parse_map(YLParser* p) {
  YLAstNode* node = new_node(YL_AST_MAP, nullptr, advance_token(p));
  if (!check(p, YL_TOKEN_RBRACE)) {
    do {
      YLAstNode* entry = new_node(YL_AST_MAP_ENTRY, nullptr, current(p));
      yl_ast_add_child(entry, parse_or(p));
      consume(p, YL_TOKEN_COLON, "expected ':' between map key and value");
      yl_ast_add_child(entry, parse_or(p));
      yl_ast_add_child(node, entry);
    } while (match(p, YL_TOKEN_COMMA));
  }
  consume(p, YL_TOKEN_RBRACE, "expected '}' after map literal");
  return node;
}

YLAstNode* parse_missing_expression(YLParser* p) {
  const YLToken& token = current(p);
  parser_error(p, token, "expected expression; found %s", yl_token_type_name(token.type));
  YLAstNode* node = error_literal(token);
  // Closing and separating tokens stay unread for the construct around them: in (a + ) the error
  // is reported at the ), which parse_grouping then consumes. Other tokens are skipped so that
  // they are not met again.
  bool keep = is_statement_boundary(token) || token.type == YL_TOKEN_RBRACKET ||
              token.type == YL_TOKEN_RBRACE || token.type == YL_TOKEN_COMMA || token.type == YL_TOKEN_RPAREN;
  if (!keep) advance_token(p);
  return node;
}

YLAstNode* parse_primary(YLParser* p) {
  const YLToken& token = current(p);
  switch (token.type) {
    case YL_TOKEN_NUMBER:
    case YL_TOKEN_DECIMAL:
    case YL_TOKEN_STRING:
    case YL_TOKEN_BOOL_TRUE:
    case YL_TOKEN_BOOL_FALSE:
    case YL_TOKEN_NULL:
      advance_token(p);
      return token_node(YL_AST_LITERAL, token);
    case YL_TOKEN_IDENTIFIER:
      advance_token(p);
      return token_node(YL_AST_IDENTIFIER, token);
    case YL_TOKEN_NEW:
      return parse_new(p);
    case YL_TOKEN_LPAREN:
      return parse_grouping(p);
    case YL_TOKEN_LBRACKET:
      return parse_array(p);
    case YL_TOKEN_LBRACE:
      // One token of lookahead tells a code block from a map, since both open with the same brace.
      return peek_token(p, 1).type == YL_TOKEN_PIPE ? parse_code_block(p) : parse_map(p);
    default:
      return parse_missing_expression(p);
  }
}

YLAstNode* parse_call_suffix(YLParser* p, YLAstNode* callee) {
  const YLToken& paren = advance_token(p);
  YLAstNode* call;
  // f(1) stores the name as the Call's text and has only arguments as children. For any other
  // callee the text is null and the callee is the first child, ahead of the arguments.
  if (callee->kind == YL_AST_IDENTIFIER) {
    call = yl_ast_new(YL_AST_CALL, callee->text, callee->location);
    // The name's node may go only now, after the Call has been built from its text and location.
    yl_ast_free(callee);
  } else {
    call = new_node(YL_AST_CALL, nullptr, paren);
    yl_ast_add_child(call, callee);
  }
  parse_arguments(p, call, YL_TOKEN_RPAREN);
  consume(p, YL_TOKEN_RPAREN, "expected ')' after call arguments");
  return call;
}

YLAstNode* parse_index_suffix(YLParser* p, YLAstNode* target) {
  YLAstNode* index = new_node(YL_AST_INDEX, nullptr, advance_token(p));
  yl_ast_add_child(index, target);
  yl_ast_add_child(index, parse_or(p));
  consume(p, YL_TOKEN_RBRACKET, "expected ']' after index");
  return index;
}

// Takes over `expression` and wraps it once per suffix, so a.b(1)[2] becomes Index over Call over
// Member over a. Each wrap adds a level to the tree and is therefore counted by deepen.
YLAstNode* parse_postfix(YLParser* p, YLAstNode* expression) {
  TreeDepthScope depth(p);
  for (;;) {
    uint32_t type = current(p).type;
    if (type != YL_TOKEN_LPAREN && type != YL_TOKEN_LBRACKET && type != YL_TOKEN_DOT) return expression;
    if (!deepen(p)) return expression;
    if (type == YL_TOKEN_LPAREN) {
      expression = parse_call_suffix(p, expression);
    } else if (type == YL_TOKEN_LBRACKET) {
      expression = parse_index_suffix(p, expression);
    } else {
      // The dot is consumed while the arguments are evaluated, so parse_member_suffix finds the
      // name as its current token.
      expression = parse_member_suffix(p, advance_token(p), expression);
    }
  }
}

// Prefix operators bind tighter than binary ones and looser than suffixes: -a[1] negates the
// element, and NOT a == b compares NOT a with b.
YLAstNode* parse_unary(YLParser* p) {
  NestingScope nesting(p);
  if (!nesting.ok()) return error_literal(current(p));
  const YLToken& token = current(p);
  switch (token.type) {
    case YL_TOKEN_AWAIT: {
      advance_token(p);
      YLAstNode* node = new_node(YL_AST_AWAIT, "AWAIT", token);
      yl_ast_add_child(node, parse_unary(p));
      return node;
    }
    case YL_TOKEN_NOT:
    case YL_TOKEN_MINUS:
    case YL_TOKEN_PLUS: {
      advance_token(p);
      YLAstNode* node = token_node(YL_AST_UNARY, token);
      yl_ast_add_child(node, parse_unary(p));
      return node;
    }
    default:
      return parse_postfix(p, parse_primary(p));
  }
}

}  // namespace

YLAstNode* parse_or(YLParser* p) {
  return parse_binary_level<is_or_operator, parse_and>(p);
}

// Natural-pattern clauses start their operands at this level because it stops before AND and OR:
// in BETWEEN 2 AND 4 the first operand ends at 2 and AND is left for the clause.
YLAstNode* parse_equality(YLParser* p) {
  return parse_binary_level<is_equality_operator, parse_comparison>(p);
}

YLAstNode* parse_member_suffix(YLParser* p, const YLToken& dot, YLAstNode* target) {
  const YLToken& name = current(p);
  bool is_name = false;
  switch (name.type) {
    case YL_TOKEN_IDENTIFIER:
    case YL_TOKEN_AWAIT:
    case YL_TOKEN_SHOW:
    case YL_TOKEN_HIDE:
    case YL_TOKEN_CLOSE:
    case YL_TOKEN_DISPOSE:
      is_name = true;
      break;
    default:
      break;
  }
  YLAstNode* member;
  if (is_name) {
    advance_token(p);
    member = new_node(YL_AST_MEMBER, token_text(name), dot);
  } else {
    // The bad token stays unread and only the dot is gone, so in a.[1] the suffix loop goes on to
    // index the "<error>" member.
    parser_error(p, name, "expected member name after '.'; found %s", yl_token_type_name(name.type));
    member = new_node(YL_AST_MEMBER, "<error>", dot);
  }
  yl_ast_add_child(member, target);
  return member;
}

}  // namespace yl_parser
