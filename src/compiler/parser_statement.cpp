// Statement parser: one line-oriented statement of a routine or method body per call.
#include <cstdint>
#include <limits>

#include "compiler/parser_internal.h"
#include "runtime/builtin_catalog.h"

namespace yl_parser {

namespace {

// Makes an EXPR_STMT with no child, located at `token`. parse_qconnect, parse_create_table and
// parse_form_statement hang a call under it on success and return it bare after an error, so
// whatever walks the tree has to accept an EXPR_STMT with zero children.
YLAstNode* empty_expression_statement(const YLToken& token) {
  return new_node(YL_AST_EXPR_STMT, nullptr, token);
}

// The first token after the current one that is not an EOL.
const YLToken& next_significant_token(const YLParser* p) {
  // Offset 0 is the current token, so the search starts at 1. For FIND, EOL, EOL, FROM the loop
  // stops at offset 3. It only peeks, so the parser has not moved when the caller decides what the
  // statement is.
  uint64_t ahead = 1;
  while (peek_token(p, ahead).type == YL_TOKEN_EOL) ++ahead;
  return peek_token(p, ahead);
}

// These words arrive as plain identifiers, so a match here is not enough on its own.
// parse_identifier_statement also demands a following FROM, which leaves `split = 1` an ordinary
// assignment.
bool is_natural_pattern_word(const YLToken& token) {
  return token_is_word(token, "REPLACE") || token_is_word(token, "SPLIT") ||
         token_is_word(token, "VALIDATE") || token_is_word(token, "ITERATE");
}

// True when the logical line from the current token holds "=" outside every bracket pair.
bool line_is_assignment(const YLParser* p) {
  // One depth counter per bracket kind. In `a[f(x)] = 1` both used counters are back at 0 when "="
  // is reached, so the result is true. In `f(x = 1)` parens is 1 at the "=", the scan runs on to
  // the line end and the result is false.
  uint64_t parens = 0, brackets = 0, braces = 0;
  for (uint64_t ahead = 0;; ++ahead) {
    uint32_t type = peek_token(p, ahead).type;
    switch (type) {
      case YL_TOKEN_EOF:
      case YL_TOKEN_EOL:
        return false;
      case YL_TOKEN_LPAREN:
        ++parens;
        break;
      case YL_TOKEN_RPAREN:
        // Subtracts 1 only while the counter is above 0. The counters are unsigned, so a stray ")"
        // would otherwise wrap to a huge value and hide every later "=" on the line.
        parens -= parens > 0;
        break;
      case YL_TOKEN_LBRACKET:
        ++brackets;
        break;
      case YL_TOKEN_RBRACKET:
        brackets -= brackets > 0;
        break;
      case YL_TOKEN_LBRACE:
        ++braces;
        break;
      case YL_TOKEN_RBRACE:
        braces -= braces > 0;
        break;
      case YL_TOKEN_EQUAL:
        if (parens == 0 && brackets == 0 && braces == 0) return true;
        break;
      default:
        break;
    }
  }
}

}  // namespace

// Builds the target from the left, each suffix wrapping what came before: `m[1][2]` becomes
// INDEX(INDEX(m, 1), 2), with the indexed target as first child and the subscript as second.
// Without a leading name the result is an "<error>" identifier, so callers have a node to attach
// in that case too.
YLAstNode* parse_assignment_target(YLParser* p) {
  const YLToken* name = consume(p, YL_TOKEN_IDENTIFIER, "expected assignment target");
  if (name == nullptr) return new_node(YL_AST_IDENTIFIER, "<error>", current(p));
  YLAstNode* target = token_node(YL_AST_IDENTIFIER, *name);
  TreeDepthScope depth(p);
  // Every suffix adds a level to the tree, so deepen is asked once per suffix, and only after a
  // suffix has been seen. When it returns false the loop ends with the remaining suffix tokens
  // unread.
  while ((check(p, YL_TOKEN_LBRACKET) || check(p, YL_TOKEN_DOT)) && deepen(p)) {
    const YLToken& token = advance_token(p);
    if (token.type == YL_TOKEN_DOT) {
      target = parse_member_suffix(p, token, target);
      continue;
    }
    YLAstNode* index = new_node(YL_AST_INDEX, nullptr, token);
    yl_ast_add_child(index, target);
    yl_ast_add_child(index, parse_or(p));
    // The result is ignored on purpose of recovery: with "]" missing the error is reported, the
    // INDEX node is still kept and parsing goes on from the same place.
    consume(p, YL_TOKEN_RBRACKET, "expected ']' after assignment index");
    target = index;
  }
  return target;
}

namespace {

// No step returns early, so after a missing "=" the value is still parsed and the ASSIGN node has
// its two children in the order target, value. The node is made first so that it is located at the
// start of the target.
YLAstNode* parse_assignment(YLParser* p) {
  YLAstNode* assign = new_node(YL_AST_ASSIGN, nullptr, current(p));
  yl_ast_add_child(assign, parse_assignment_target(p));
  consume(p, YL_TOKEN_EQUAL, "expected '=' in assignment");
  yl_ast_add_child(assign, parse_or(p));
  require_statement_end(p, "assignment");
  return assign;
}

// The expression is parsed first because the statement takes its location from it. That location
// is read without a null check, so parse_or has to return a node even for bad input.
YLAstNode* parse_expression_statement(YLParser* p) {
  YLAstNode* expression = parse_or(p);
  YLAstNode* statement = yl_ast_new(YL_AST_EXPR_STMT, nullptr, expression->location);
  yl_ast_add_child(statement, expression);
  require_statement_end(p, "expression statement");
  return statement;
}

// Skips the tokens of the rest of the statement, leaving the boundary in place.
void skip_to_statement_boundary(YLParser* p) {
  while (!is_statement_boundary(current(p))) advance_token(p);
}

// Turns `QCONNECT USING cfg/main` into a call of the QCONNECT built-in with one literal argument,
// the path in double quotes. A STRING token is used as written. The error exits return a bare
// statement, so the caller gets a node in those cases too.
YLAstNode* parse_qconnect(YLParser* p) {
  const YLToken& keyword = advance_token(p);
  if (!consume_contextual_word(p, "USING", "expected USING after QCONNECT")) {
    synchronize_to_eol(p);
    return empty_expression_statement(keyword);
  }
  // Must come before the path is read: with no tokens left on the line, the joining branch below
  // would produce a literal of just two quotes.
  if (is_statement_boundary(current(p))) {
    parser_error_at(p, current(p), "YL1036", "expected a configuration path after QCONNECT USING");
    require_statement_end(p, "QCONNECT USING statement");
    return empty_expression_statement(keyword);
  }
  const YLToken& first = current(p);
  std::string path;
  if (check(p, YL_TOKEN_STRING)) {
    path = token_text(advance_token(p));
  } else {
    // The path is the tokens' texts joined; white space between them is not part of it.
    uint64_t length = 2;
    // First pass: peeks at the tokens and sums their lengths without consuming any. The sum starts
    // at 2 for the added quotes, so pieces of 3, 1 and 4 characters reserve 10.
    for (uint64_t ahead = 0; !is_statement_boundary(peek_token(p, ahead)); ++ahead) {
      uint64_t piece = peek_token(p, ahead).length;
      // Compares the piece with the room that is left. Adding first and testing afterwards would
      // miss the overflow, because an unsigned sum wraps to a small number.
      if (piece > std::numeric_limits<uint64_t>::max() - length) {
        parser_error(p, first, "QCONNECT configuration path is too long");
        synchronize_to_eol(p);
        return empty_expression_statement(keyword);
      }
      length += piece;
    }
    path.reserve(length);
    path += '"';
    while (!is_statement_boundary(current(p))) path += token_text(advance_token(p));
    path += '"';
  }
  // The callee name is taken from the built-in catalogue, the same table semantic analysis
  // registers its built-in names from, so the two cannot drift apart.
  YLAstNode* call =
      new_node(YL_AST_CALL, yl_builtin_definition_for_id(YL_BUILTIN_ID_QCONNECT)->name, keyword);
  yl_ast_add_child(call, new_node(YL_AST_LITERAL, path, first));
  YLAstNode* statement = empty_expression_statement(keyword);
  yl_ast_add_child(statement, call);
  require_statement_end(p, "QCONNECT USING statement");
  return statement;
}

// A table or form name: a STRING as written, an identifier wrapped in double quotes.
std::string quoted_name(const YLToken& token) {
  // Literal nodes carry their quotes in the text. The identifier orders therefore has to become
  // "orders" with quotes, while a STRING token already has its own.
  if (token.type == YL_TOKEN_STRING) return token_text(token);
  return "\"" + token_text(token) + "\"";
}

// The CREATE TABLE clauses after the name; false (after reporting) when one is missing.
bool parse_create_table_clauses(YLParser* p, YLAstNode** database, YLAstNode** json, const YLToken** schema) {
  // A failed step returns at once, possibly with trees already stored through the out parameters.
  // With FROM missing, *database is set and *json is still what the caller put there, so the
  // caller must start both at null and release them on false.
  if (!consume_contextual_word(p, "ON", "expected ON after CREATE TABLE name")) return false;
  if (!consume_contextual_word(p, "DATA", "expected DATA after ON")) return false;
  *database = parse_or(p);
  if (consume(p, YL_TOKEN_FROM, "expected FROM after database expression") == nullptr) return false;
  *json = parse_or(p);
  // SCHEMA is optional: without it the clauses are complete and *schema stays as the caller set
  // it. Once SCHEMA has been read, ONLY becomes mandatory and its absence makes the whole
  // statement fail.
  if (!check(p, YL_TOKEN_IDENTIFIER) || !check_word(p, "SCHEMA")) return true;
  *schema = &advance_token(p);
  return consume_contextual_word(p, "ONLY", "expected ONLY after SCHEMA");
}

// Rewrites the statement as a method call. `CREATE TABLE orders ON DATA db FROM js SCHEMA ONLY`
// becomes db.CreateTableFromJson("orders", js, .T.), and without SCHEMA ONLY the last argument is
// .F.
YLAstNode* parse_create_table(YLParser* p) {
  const YLToken& keyword = advance_token(p);
  advance_token(p);  // TABLE, checked by the caller
  if (!check(p, YL_TOKEN_IDENTIFIER) && !check(p, YL_TOKEN_STRING)) {
    parser_error_at(p, current(p), "YL1035",
                    "expected a table identifier or string literal after CREATE TABLE");
    synchronize_to_eol(p);
    return empty_expression_statement(keyword);
  }
  const YLToken& name = advance_token(p);
  YLAstNode* database = nullptr;
  YLAstNode* json = nullptr;
  const YLToken* schema = nullptr;
  if (!parse_create_table_clauses(p, &database, &json, &schema)) {
    // Neither expression has a parent node yet, so this is the place to release them. On the
    // success path below they are attached to the call instead and must not be freed separately.
    yl_ast_free(database);
    yl_ast_free(json);
    synchronize_to_eol(p);
    return empty_expression_statement(keyword);
  }
  YLAstNode* call = new_node(YL_AST_CALL, nullptr, keyword);
  YLAstNode* member = new_node(YL_AST_MEMBER, "CreateTableFromJson", keyword);
  yl_ast_add_child(member, database);
  yl_ast_add_child(call, member);
  yl_ast_add_child(call, new_node(YL_AST_LITERAL, quoted_name(name), name));
  yl_ast_add_child(call, json);
  // The flag is located at the SCHEMA word when it was written. For .F. there is no such token, so
  // CREATE stands in as the position.
  yl_ast_add_child(call, new_node(YL_AST_LITERAL, schema ? ".T." : ".F.", schema ? *schema : keyword));
  YLAstNode* statement = empty_expression_statement(keyword);
  yl_ast_add_child(statement, call);
  require_statement_end(p, "CREATE TABLE ON DATA FROM statement");
  return statement;
}

// The special words are tried before the general forms. Most need a second word, so `find = 3` and
// `create = 1` remain assignments. QCONNECT is taken without any lookahead and so cannot begin an
// assignment or an expression.
YLAstNode* parse_identifier_statement(YLParser* p) {
  const YLToken& word = current(p);
  if (is_natural_pattern_word(word) && next_significant_token(p).type == YL_TOKEN_FROM) {
    return parse_natural_pattern_statement(p);
  }
  if (token_is_word(word, "FIND") && next_significant_token(p).type == YL_TOKEN_FROM) {
    return parse_find_statement(p);
  }
  if (token_is_word(word, "QCONNECT")) return parse_qconnect(p);
  if (token_is_word(word, "CREATE") && peek_token(p, 1).type == YL_TOKEN_IDENTIFIER &&
      token_is_word(peek_token(p, 1), "TABLE")) {
    return parse_create_table(p);
  }
  // Decided by lookahead because a target such as `a[i].b` also reads as the start of an
  // expression. No token has been consumed when the choice is made.
  return line_is_assignment(p) ? parse_assignment(p) : parse_expression_statement(p);
}

// The loop runs its body before looking for a comma, so at least one parameter is required and a
// trailing comma asks for another name. A failed declaration ends the list but keeps the
// parameters gathered so far.
YLAstNode* parse_parameter_statement(YLParser* p) {
  const YLToken& keyword = advance_token(p);
  YLAstNode* parameters = token_node(YL_AST_PARAMETERS, keyword);
  do {
    YLAstNode* parameter = parse_variable_declaration(p, "expected parameter name");
    if (parameter == nullptr) break;
    yl_ast_add_child(parameters, parameter);
  } while (match(p, YL_TOKEN_COMMA));
  require_statement_end(p, yl_token_type_name(keyword.type));
  return parameters;
}

YLAstNode* parse_return(YLParser* p) {
  YLAstNode* node = new_node(YL_AST_RETURN, nullptr, advance_token(p));
  // A bare RETURN produces a node without children, so the child count tells it from a RETURN with
  // a value.
  if (!is_statement_boundary(current(p))) yl_ast_add_child(node, parse_or(p));
  require_statement_end(p, "RETURN statement");
  return node;
}

// Turns `HIDE orders` into a call of the catalogue's HIDEFORM routine with the literal "orders".
// CLOSE and DISPOSE both end up in the last arm and call the same CLOSEFORM routine.
YLAstNode* parse_form_statement(YLParser* p) {
  const YLToken& keyword = advance_token(p);
  const uint32_t routine_id = keyword.type == YL_TOKEN_SHOW   ? YL_BUILTIN_ID_SHOWFORM
                              : keyword.type == YL_TOKEN_HIDE ? YL_BUILTIN_ID_HIDEFORM
                                                              : YL_BUILTIN_ID_CLOSEFORM;
  const char* routine = yl_builtin_definition_for_id(routine_id)->name;
  YLAstNode* statement = empty_expression_statement(keyword);
  if (!check(p, YL_TOKEN_IDENTIFIER) && !check(p, YL_TOKEN_STRING)) {
    parser_error_at(p, current(p), "YL1034", "expected a form name after %s",
                    yl_token_type_name(keyword.type));
    skip_to_statement_boundary(p);
    return statement;
  }
  const YLToken& name = advance_token(p);
  YLAstNode* call = new_node(YL_AST_CALL, routine, keyword);
  yl_ast_add_child(call, new_node(YL_AST_LITERAL, quoted_name(name), name));
  yl_ast_add_child(statement, call);
  require_statement_end(p, yl_token_type_name(keyword.type));
  return statement;
}

// Consumes the closing keyword and the end of its line; reports `expectation` when it is missing.
void close_construct(YLParser* p, uint32_t closing, const char* expectation) {
  // The end of line is checked only after the closing keyword was found, so a missing ENDIF or
  // ENDDO does not draw a second complaint from here.
  if (consume(p, closing, expectation) != nullptr) require_statement_end(p, yl_token_type_name(closing));
}

// The current token must be the branch keyword, as it is consumed unchecked. IF and ELSEIF
// branches get two children, condition then block; an ELSE branch gets the block alone.
YLAstNode* parse_if_branch(YLParser* p, const char* text, bool has_condition, const char* end_description) {
  const YLToken& keyword = advance_token(p);
  YLAstNode* branch = new_node(YL_AST_IF_BRANCH, text, keyword);
  if (has_condition) yl_ast_add_child(branch, parse_or(p));
  require_statement_end(p, end_description);
  yl_ast_add_child(branch, parse_block_until(p, has_condition ? YL_TOKEN_ELSEIF : YL_TOKEN_ENDIF));
  return branch;
}

YLAstNode* parse_if_statement(YLParser* p) {
  YLAstNode* node = new_node(YL_AST_IF, nullptr, current(p));
  yl_ast_add_child(node, parse_if_branch(p, "IF", true, "IF condition"));
  while (check(p, YL_TOKEN_ELSEIF))
    yl_ast_add_child(node, parse_if_branch(p, "ELSEIF", true, "ELSEIF condition"));
  // ELSE is looked for once, after the ELSEIF loop is over. An ELSEIF that follows ELSE is
  // therefore not taken as a branch, and close_construct insists on ENDIF.
  if (check(p, YL_TOKEN_ELSE)) yl_ast_add_child(node, parse_if_branch(p, "ELSE", false, "ELSE"));
  close_construct(p, YL_TOKEN_ENDIF, "expected ENDIF to close IF");
  return node;
}

YLAstNode* parse_case_branch(YLParser* p) {
  const YLToken& keyword = advance_token(p);
  bool is_case = keyword.type == YL_TOKEN_CASE;
  YLAstNode* branch = new_node(YL_AST_CASE_BRANCH, is_case ? "CASE" : "OTHERWISE", keyword);
  if (is_case) yl_ast_add_child(branch, parse_or(p));
  require_statement_end(p, is_case ? "CASE condition" : "OTHERWISE");
  yl_ast_add_child(branch, parse_block_until(p, YL_TOKEN_ENDCASE));
  return branch;
}

// Entered with DO consumed and CASE current. The first advance drops that CASE, which belongs to
// the opening words and must not be mistaken for the first branch.
YLAstNode* parse_do_case(YLParser* p, const YLToken& keyword) {
  advance_token(p);
  YLAstNode* node = new_node(YL_AST_DO_CASE, "DO CASE", keyword);
  require_statement_end(p, "DO CASE");
  for (;;) {
    skip_eols(p);
    if (at_end(p) || check(p, YL_TOKEN_ENDCASE)) break;
    if (check(p, YL_TOKEN_CASE)) {
      yl_ast_add_child(node, parse_case_branch(p));
      continue;
    }
    if (check(p, YL_TOKEN_OTHERWISE)) {
      yl_ast_add_child(node, parse_case_branch(p));
      // OTHERWISE ends the branch list. A CASE written after it is left for close_construct, which
      // accepts nothing but ENDCASE.
      break;
    }
    parser_error(p, current(p), "expected CASE, OTHERWISE, or ENDCASE inside DO CASE");
    synchronize_to_eol(p);
    uint32_t type = current(p).type;
    // A closing keyword of some other construct, such as ENDIF, suggests that ENDCASE was
    // forgotten. Stopping leaves it unread for the enclosing parser. The three keywords excluded
    // here are handled by the tests at the top of the loop.
    if (is_closing_keyword(type) && type != YL_TOKEN_CASE && type != YL_TOKEN_OTHERWISE &&
        type != YL_TOKEN_ENDCASE) {
      break;
    }
  }
  close_construct(p, YL_TOKEN_ENDCASE, "expected ENDCASE to close DO CASE");
  return node;
}

// Returns null when neither WHILE nor CASE follows DO, after skipping the rest of the line. A DO
// WHILE node holds the condition and then the block.
YLAstNode* parse_do_statement(YLParser* p) {
  const YLToken& keyword = advance_token(p);
  if (check(p, YL_TOKEN_CASE)) return parse_do_case(p, keyword);
  if (!match(p, YL_TOKEN_WHILE)) {
    parser_error(p, current(p), "expected WHILE or CASE after DO");
    synchronize_to_eol(p);
    return nullptr;
  }
  YLAstNode* node = new_node(YL_AST_WHILE, "DO WHILE", keyword);
  yl_ast_add_child(node, parse_or(p));
  require_statement_end(p, "DO WHILE condition");
  yl_ast_add_child(node, parse_block_until(p, YL_TOKEN_ENDDO));
  close_construct(p, YL_TOKEN_ENDDO, "expected ENDDO to close DO WHILE");
  return node;
}

// NEXT with an optional variable name that must repeat the loop's (ASCII case-insensitive).
void parse_next(YLParser* p, const char* expectation, const std::string& variable, const char* loop_word) {
  if (consume(p, YL_TOKEN_NEXT, expectation) == nullptr) return;
  // The name may be left out. A wrong one, as in `FOR i` closed by `NEXT j`, is reported but still
  // consumed, and the loop node is kept.
  if (check(p, YL_TOKEN_IDENTIFIER)) {
    const YLToken& name = advance_token(p);
    if (!token_is_word(name, variable)) {
      parser_error_at(p, name, "YL1102", "NEXT variable '%s' does not match %s variable '%s'",
                      token_text(name).c_str(), loop_word, variable.c_str());
    }
  }
  require_statement_end(p, "NEXT");
}

// The children are the variable, an optional second variable, the collection and the block. `FOR
// EACH k, v IN m` gives four and `FOR EACH v IN m` gives three, so the count tells which form was
// used.
YLAstNode* parse_for_each_statement(YLParser* p, const YLToken& keyword) {
  advance_token(p);
  const YLToken* first = consume(p, YL_TOKEN_IDENTIFIER, "expected iteration variable after FOR EACH");
  if (first == nullptr) {
    synchronize_to_eol(p);
    return nullptr;
  }
  YLAstNode* node = new_node(YL_AST_FOR_EACH, "FOR EACH", keyword);
  yl_ast_add_child(node, token_node(YL_AST_IDENTIFIER, *first));
  if (match(p, YL_TOKEN_COMMA)) {
    if (const YLToken* second = consume(p, YL_TOKEN_IDENTIFIER, "expected second iteration variable")) {
      yl_ast_add_child(node, token_node(YL_AST_IDENTIFIER, *second));
    }
  }
  consume(p, YL_TOKEN_IN, "expected IN in FOR EACH statement");
  yl_ast_add_child(node, parse_or(p));
  require_statement_end(p, "FOR EACH statement");
  yl_ast_add_child(node, parse_block_until(p, YL_TOKEN_NEXT));
  // NEXT is compared with the first variable alone, so `NEXT v` after `FOR EACH k, v IN m` is
  // reported as a mismatch.
  parse_next(p, "expected NEXT to close FOR EACH", token_text(*first), "FOR EACH");
  return node;
}

YLAstNode* parse_for_statement(YLParser* p) {
  const YLToken& keyword = advance_token(p);
  if (check(p, YL_TOKEN_EACH)) return parse_for_each_statement(p, keyword);
  const YLToken* variable = consume(p, YL_TOKEN_IDENTIFIER, "expected loop variable after FOR");
  if (variable == nullptr) {
    synchronize_to_eol(p);
    return nullptr;
  }
  consume(p, YL_TOKEN_EQUAL, "expected '=' after FOR variable");
  std::string name = token_text(*variable);
  // Here the variable is the node's text and not a child, unlike FOR EACH. `FOR i = 1 TO 9 STEP 2`
  // has the children 1, 9, 2 and the block. Without STEP no default is added, so the block has to
  // be found as the last child.
  YLAstNode* node = new_node(YL_AST_FOR, name, keyword);
  yl_ast_add_child(node, parse_or(p));
  consume(p, YL_TOKEN_TO, "expected TO in FOR statement");
  yl_ast_add_child(node, parse_or(p));
  if (match(p, YL_TOKEN_STEP)) yl_ast_add_child(node, parse_or(p));
  require_statement_end(p, "FOR statement");
  yl_ast_add_child(node, parse_block_until(p, YL_TOKEN_NEXT));
  parse_next(p, "expected NEXT to close FOR", name, "FOR");
  return node;
}

YLAstNode* parse_loop_control(YLParser* p) {
  const YLToken& keyword = advance_token(p);
  const char* word = yl_token_type_name(keyword.type);
  // EXIT and BREAK share the EXIT node kind and differ only in the node's text. Whether a loop
  // surrounds the statement is not checked here.
  YLAstNode* node = new_node(keyword.type == YL_TOKEN_LOOP ? YL_AST_LOOP : YL_AST_EXIT, word, keyword);
  require_statement_end(p, word);
  return node;
}

// The first child is the protected block, followed by CATCH and FINALLY nodes where written. Both
// are optional, so they must be told apart by kind: in TRY with only FINALLY, that node is the
// second child.
YLAstNode* parse_try_statement(YLParser* p) {
  YLAstNode* node = new_node(YL_AST_TRY, nullptr, advance_token(p));
  require_statement_end(p, "TRY");
  yl_ast_add_child(node, parse_block_until(p, YL_TOKEN_CATCH));
  if (check(p, YL_TOKEN_CATCH)) {
    const YLToken& keyword = advance_token(p);
    const YLToken* variable = check(p, YL_TOKEN_IDENTIFIER) ? &advance_token(p) : nullptr;
    YLAstNode* handler = variable != nullptr ? new_node(YL_AST_CATCH, token_text(*variable), keyword)
                                             : new_node(YL_AST_CATCH, nullptr, keyword);
    require_statement_end(p, "CATCH");
    yl_ast_add_child(handler, parse_block_until(p, YL_TOKEN_FINALLY));
    yl_ast_add_child(node, handler);
  }
  if (check(p, YL_TOKEN_FINALLY)) {
    YLAstNode* finally = new_node(YL_AST_FINALLY, nullptr, advance_token(p));
    require_statement_end(p, "FINALLY");
    yl_ast_add_child(finally, parse_block_until(p, YL_TOKEN_ENDTRY));
    yl_ast_add_child(node, finally);
  }
  close_construct(p, YL_TOKEN_ENDTRY, "expected ENDTRY to close TRY");
  return node;
}

YLAstNode* parse_print(YLParser* p) {
  YLAstNode* node = new_node(YL_AST_PRINT, "?", advance_token(p));
  // A lone "?" is valid and gives a node without children; `? a, b` gives two.
  if (!is_statement_boundary(current(p))) {
    do {
      yl_ast_add_child(node, parse_or(p));
    } while (match(p, YL_TOKEN_COMMA));
  }
  require_statement_end(p, "print statement");
  return node;
}

}  // namespace

// Null means either that no statement starts here or that a DO or FOR header could not be parsed.
// A caller must therefore look at the current token before it treats null as the end of a block.
YLAstNode* parse_statement(YLParser* p) {
  skip_eols(p);
  const YLToken& token = current(p);
  if (is_statement_boundary(token)) return nullptr;
  switch (token.type) {
    case YL_TOKEN_IDENTIFIER:
      return parse_identifier_statement(p);
    case YL_TOKEN_PARAMETERS:
    case YL_TOKEN_LPARAMETERS:
      return parse_parameter_statement(p);
    case YL_TOKEN_LOCAL:
      return parse_storage_statement(p, YL_AST_LOCAL, "LOCAL statement");
    case YL_TOKEN_PRIVATE:
      return parse_storage_statement(p, YL_AST_PRIVATE, "PRIVATE statement");
    case YL_TOKEN_PUBLIC:
      return parse_storage_statement(p, YL_AST_PUBLIC, "PUBLIC statement");
    case YL_TOKEN_STATIC:
      return parse_storage_statement(p, YL_AST_STATIC, "STATIC statement");
    case YL_TOKEN_RETURN:
      return parse_return(p);
    case YL_TOKEN_SHOW:
    case YL_TOKEN_HIDE:
    case YL_TOKEN_CLOSE:
    case YL_TOKEN_DISPOSE:
      return parse_form_statement(p);
    case YL_TOKEN_IF:
      return parse_if_statement(p);
    case YL_TOKEN_DO:
      return parse_do_statement(p);
    case YL_TOKEN_FOR:
      return parse_for_statement(p);
    case YL_TOKEN_EXIT:
    case YL_TOKEN_LOOP:
    case YL_TOKEN_BREAK:
      return parse_loop_control(p);
    case YL_TOKEN_TRY:
      return parse_try_statement(p);
    case YL_TOKEN_QUESTION:
      return parse_print(p);
    default:
      return parse_expression_statement(p);
  }
}

}  // namespace yl_parser
