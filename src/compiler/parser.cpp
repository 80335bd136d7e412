// Parser entry point, token machinery and error recovery, and the declaration grammar: module
// header, imports, exports, module PUBLIC variables, routines, classes and blocks.
#include "compiler/parser.h"

#include <cstdarg>
#include <cstdio>

#include "compiler/ast_internal.h"
#include "compiler/parser_internal.h"
#include "runtime/platform.h"

namespace yl_parser {

namespace {

// The terminating zero counts too, so vsnprintf cuts a message after 1023 characters.
constexpr size_t kMessageCapacity = 1024;

// Needs at least one token, since a count of 0 would wrap around. yl_parse_program ensures this by
// putting in a lone EOF for an empty array.
uint64_t eof_index(const YLParser* p) {
  return p->tokens->count - 1;
}

// Both error functions end here. Once a depth limit has been hit nothing more is reported, because
// the errors that follow from the forced jump to EOF would only be noise.
void report(YLParser* p, const YLToken& token, const char* code, const char* format, va_list args) {
  if (p->depth_exceeded) return;
  char message[kMessageCapacity];
  vsnprintf(message, sizeof message, format, args);
  // A token of length 0, such as the stand-alone EOF, is still marked with a span of one.
  uint64_t span = token.length == 0 ? 1 : token.length;
  // The finished message goes through "%s", so a percent sign that came in with source text is not
  // read as a format again.
  yl_diag_add_ex(p->diagnostics, YL_DIAG_ERROR, code, span, token.location, "%s", message);
}

// Reports the first limit hit and moves to EOF, so every open construct unwinds at once.
void stop_at_depth_limit(YLParser* p, const char* message, uint32_t limit) {
  // The error has to come before the flag is set, because report drops everything after that. It
  // also has to come before the move to EOF, so that it points at the token where the limit was
  // hit.
  parser_error(p, current(p), message, limit);
  p->depth_exceeded = true;
  p->position = eof_index(p);
}

}  // namespace

// Looking past the end gives the last token: with 5 tokens, position 3 and ahead 4, the index 7
// falls back to 4. Callers can look ahead without a range check.
const YLToken& peek_token(const YLParser* p, uint64_t ahead) {
  uint64_t index = p->position + ahead;
  return p->tokens->items[index < p->tokens->count ? index : eof_index(p)];
}

// Returns the token just passed. At the end the position stays where it is and the token before it
// is returned. The reference points into the token array, so it stays usable while parsing goes
// on.
const YLToken& advance_token(YLParser* p) {
  if (!at_end(p)) return p->tokens->items[p->position++];
  return p->position > 0 ? p->tokens->items[p->position - 1] : current(p);
}

// EOF is not consumed even when it is the type asked for, so the position cannot run past the last
// token.
bool match(YLParser* p, uint32_t type) {
  if (!check(p, type) || at_end(p)) return false;
  ++p->position;
  return true;
}

// On a mismatch it reports and leaves the position alone, and the caller decides how to recover.
// The pointer returned on success refers to the token array and is not to be freed.
const YLToken* consume(YLParser* p, uint32_t type, const char* expectation) {
  if (check(p, type) && !at_end(p)) return &advance_token(p);
  parser_error(p, current(p), "%s; found %s", expectation, yl_token_type_name(current(p).type));
  return nullptr;
}

// Compares lengths first and then folds ASCII letters on both sides, so "Global" matches "GLOBAL":
// 'l' is 108, and 108 - 32 gives 76, which is 'L'. Other bytes must be equal as they are.
bool token_is_word(const YLToken& token, std::string_view word) {
  if (token.length != word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(token.text[i]);
    unsigned char b = static_cast<unsigned char>(word[i]);
    if (a >= 'a' && a <= 'z') a -= 32;
    if (b >= 'a' && b <= 'z') b -= 32;
    if (a != b) return false;
  }
  return true;
}

bool check_word(const YLParser* p, std::string_view word) {
  return token_is_word(current(p), word);
}

bool consume_contextual_word(YLParser* p, std::string_view word, const char* expectation) {
  // The token must be an identifier as well as spell the word, so a token of another type with the
  // same spelling is rejected.
  if (check(p, YL_TOKEN_IDENTIFIER) && check_word(p, word)) {
    advance_token(p);
    return true;
  }
  parser_error(p, current(p), "%s; found %s", expectation, yl_token_type_name(current(p).type));
  return false;
}

// Statement recovery and parse_block_until both stop at these tokens. A new keyword that closes or
// divides a block has to be added here, or recovery would run over it and the enclosing construct
// would miss its end.
bool is_closing_keyword(uint32_t type) {
  switch (type) {
    case YL_TOKEN_ENDFUNC:
    case YL_TOKEN_ENDPROC:
    case YL_TOKEN_ENDCLASS:
    case YL_TOKEN_ENDMETHOD:
    case YL_TOKEN_ELSEIF:
    case YL_TOKEN_ELSE:
    case YL_TOKEN_ENDIF:
    case YL_TOKEN_ENDDO:
    case YL_TOKEN_CASE:
    case YL_TOKEN_OTHERWISE:
    case YL_TOKEN_ENDCASE:
    case YL_TOKEN_NEXT:
    case YL_TOKEN_CATCH:
    case YL_TOKEN_FINALLY:
    case YL_TOKEN_ENDTRY:
      return true;
    default:
      return false;
  }
}

bool is_statement_boundary(const YLToken& token) {
  return token.type == YL_TOKEN_EOF || token.type == YL_TOKEN_EOL || is_closing_keyword(token.type);
}

void skip_eols(YLParser* p) {
  // The body is empty because match itself moves forward.
  while (match(p, YL_TOKEN_EOL)) {
  }
}

void synchronize_to_eol(YLParser* p) {
  while (!is_statement_boundary(current(p))) ++p->position;
  // Only the line ends are consumed. A closing keyword is left for the construct it belongs to, so
  // this function may not move at all, and loops that rely on it need their own guard against
  // standing still.
  skip_eols(p);
}

// A closing keyword ends a statement just as a line end does, and is left in place for the
// enclosing block. Anything else is reported once and the rest of the line is skipped.
void require_statement_end(YLParser* p, const char* what) {
  const YLToken& token = current(p);
  if (token.type == YL_TOKEN_EOF || is_closing_keyword(token.type)) return;
  if (token.type == YL_TOKEN_EOL) {
    skip_eols(p);
    return;
  }
  parser_error(p, token, "expected end of line after %s", what);
  synchronize_to_eol(p);
}

// For errors that need a code of their own; parser_error is the same with the general syntax error
// code.
void parser_error_at(YLParser* p, const YLToken& token, const char* code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  report(p, token, code, format, args);
  va_end(args);
}

void parser_error(YLParser* p, const YLToken& token, const char* format, ...) {
  va_list args;
  va_start(args, format);
  report(p, token, "YL1101", format, args);
  va_end(args);
}

std::string token_text(const YLToken& token) {
  return std::string(token.text, token.length);
}

std::string unquoted_text(const YLToken& token) {
  // An unterminated string at the end of the text may be the lone quote.
  if (token.length < 2) return std::string();
  // Drops the first and last character: a four-character token "ab" gives the two characters
  // between the quotes, and "" gives an empty string.
  return std::string(token.text + 1, token.length - 2);
}

YLAstNode* new_node(uint32_t kind, const char* text, const YLToken& token) {
  return yl_ast_new(kind, text, token.location);
}

YLAstNode* new_node(uint32_t kind, const std::string& text, const YLToken& token) {
  return yl_ast_new(kind, text.c_str(), token.location);
}

YLAstNode* token_node(uint32_t kind, const YLToken& token) {
  // Passes pointer and length, so the token text need not end in a zero and no temporary string is
  // built.
  return yl_ast::new_with_text(kind, token.text, token.length, token.location);
}

// Two limits apply: `nesting` counts open brackets, prefix operators and blocks, while tree_depth
// also grows through plain deepen calls. Gives false, with the parser already at EOF, when either
// limit is reached.
bool enter_nesting(YLParser* p) {
  if (p->depth_exceeded) return false;
  if (p->nesting >= kParserMaxNesting) {
    stop_at_depth_limit(p, "nesting of brackets, prefix operators and blocks exceeds the %u-level limit",
                        kParserMaxNesting);
    return false;
  }
  // The tree depth is raised first, so a refusal here leaves both counters as they were.
  if (!deepen(p)) return false;
  ++p->nesting;
  return true;
}

// Must be paired with an enter_nesting that gave true. After a refusal the counters were not
// raised, and lowering them would unbalance the outer levels.
void leave_nesting(YLParser* p) {
  --p->nesting;
  --p->tree_depth;
}

// Raises the tree depth without counting a nesting level. When it gives false the parser stands at
// EOF, so callers should return instead of reading on.
bool deepen(YLParser* p) {
  if (p->depth_exceeded) return false;
  if (p->tree_depth >= kParserMaxTreeDepth) {
    stop_at_depth_limit(p, "expression exceeds the %u-level depth limit", kParserMaxTreeDepth);
    return false;
  }
  ++p->tree_depth;
  return true;
}

// Nothing comes back both when there is no AS and when the type name after it is missing. Only the
// second case has reported an error, so callers can treat both as untyped.
std::optional<std::string> parse_optional_type(YLParser* p) {
  if (!match(p, YL_TOKEN_AS)) return std::nullopt;
  // NULL is a token type of its own, so it has to be allowed separately to serve as a type name.
  if (check(p, YL_TOKEN_IDENTIFIER) || check(p, YL_TOKEN_NULL)) return token_text(advance_token(p));
  parser_error(p, current(p), "expected type name after AS; found %s", yl_token_type_name(current(p).type));
  return std::nullopt;
}

// Null means that the name itself was missing. A bad type after AS is reported but still gives a
// declaration, only without a type.
YLAstNode* parse_variable_declaration(YLParser* p, const char* expectation) {
  const YLToken* name = consume(p, YL_TOKEN_IDENTIFIER, expectation);
  if (name == nullptr) return nullptr;
  YLAstNode* declaration = token_node(YL_AST_VAR_DECL, *name);
  if (std::optional<std::string> type = parse_optional_type(p))
    yl_ast_set_type_name(declaration, type->c_str());
  return declaration;
}

// The caller must have checked that the current token is the storage keyword, since it is consumed
// without a test. The names parsed before an error are kept.
YLAstNode* parse_storage_statement(YLParser* p, uint32_t kind, const char* description) {
  YLAstNode* statement = new_node(kind, nullptr, advance_token(p));
  do {
    YLAstNode* declaration = parse_variable_declaration(p, "expected variable name");
    // After a trailing comma, as in PUBLIC a, with nothing behind it, the missing name is reported
    // once: the parser then stands at the line end, which require_statement_end accepts.
    if (declaration == nullptr) break;
    yl_ast_add_child(statement, declaration);
  } while (match(p, YL_TOKEN_COMMA));
  require_statement_end(p, description);
  return statement;
}

// Stops in front of the closing token and leaves it to the caller, which knows what to report if
// it is the wrong one.
YLAstNode* parse_block_until(YLParser* p, uint32_t terminator) {
  YLAstNode* block = new_node(YL_AST_BLOCK, nullptr, current(p));
  NestingScope nesting(p);
  // At the limit the block comes back empty and the parser is at EOF, so the callers unwind
  // without further messages.
  if (!nesting.ok()) return block;
  for (;;) {
    skip_eols(p);
    // Any closing keyword ends the block, not just the one asked for. If an ENDIF stands in a
    // function body with no open IF, the body stops there and the caller reports that it expected
    // ENDFUNC.
    if (at_end(p) || check(p, terminator) || is_closing_keyword(current(p).type)) break;
    uint64_t before = p->position;
    YLAstNode* statement = parse_statement(p);
    if (statement != nullptr) {
      // No node and no movement would repeat the same token forever, so one token is dropped by
      // force before recovery. If parse_statement did move, the loop simply tries again from the
      // new position.
      yl_ast_add_child(block, statement);
    } else if (p->position == before && !at_end(p)) {
      ++p->position;
      synchronize_to_eol(p);
    }
  }
  return block;
}

// Shared by functions, procedures and methods, which differ in closing token and node kind. It
// must be called on the routine keyword; for an ASYNC routine the caller has already consumed
// ASYNC.
YLAstNode* parse_function_like(YLParser* p, uint32_t closing, uint32_t kind, bool is_async) {
  const YLToken& keyword = advance_token(p);
  const YLToken* name = consume(p, YL_TOKEN_IDENTIFIER, "expected routine name");
  if (name == nullptr) {
    synchronize_to_eol(p);
    return nullptr;
  }
  // The node carries the name as its text but the location of the keyword, so it points at the
  // start of the declaration.
  YLAstNode* routine = yl_ast::new_with_text(kind, name->text, name->length, keyword.location);
  if (is_async) routine->flags |= YL_AST_FLAG_ASYNC;
  if (match(p, YL_TOKEN_LPAREN)) {
    // The parameter node exists only when there are parentheses. A routine written with () thus
    // has an empty list, and one without them has none.
    YLAstNode* parameters = new_node(YL_AST_PARAMETERS, "HEADER", *name);
    if (!check(p, YL_TOKEN_RPAREN)) {
      do {
        YLAstNode* parameter = parse_variable_declaration(p, "expected parameter name");
        // The missing name has been reported, and the parameters read so far are kept. Parsing
        // goes on at the closing parenthesis.
        if (parameter == nullptr) break;
        yl_ast_add_child(parameters, parameter);
      } while (match(p, YL_TOKEN_COMMA));
    }
    consume(p, YL_TOKEN_RPAREN, "expected ')' after parameter list");
    yl_ast_add_child(routine, parameters);
  }
  if (std::optional<std::string> type = parse_optional_type(p)) yl_ast_set_type_name(routine, type->c_str());
  std::string description = std::string(yl_token_type_name(keyword.type)) + " declaration";
  require_statement_end(p, description.c_str());
  yl_ast_add_child(routine, parse_block_until(p, closing));
  std::string expectation = std::string("expected ") + yl_token_type_name(closing) + " to close " +
                            yl_token_type_name(keyword.type);
  // A missing closing keyword is reported but the routine is still returned with the body read so
  // far. The position stays at the offending token for the caller to deal with.
  if (consume(p, closing, expectation.c_str()) != nullptr)
    require_statement_end(p, yl_token_type_name(closing));
  return routine;
}

}  // namespace yl_parser

namespace {

using namespace yl_parser;

// A dotted name or a quoted string (unquoted), with the location of its first token; reports the
// consume error with `expectation` and gives nothing when neither starts here.
std::optional<std::string> parse_qualified_name(YLParser* p, const char* expectation,
                                                YLSourceLocation* location) {
  *location = current(p).location;
  // A quoted name is taken as written, without being split into components at its dots.
  if (check(p, YL_TOKEN_STRING)) return unquoted_text(advance_token(p));
  const YLToken* first = consume(p, YL_TOKEN_IDENTIFIER, expectation);
  if (first == nullptr) return std::nullopt;
  std::string name = token_text(*first);
  while (match(p, YL_TOKEN_DOT)) {
    const YLToken* component = consume(p, YL_TOKEN_IDENTIFIER, "expected name component after '.'");
    // The parts read so far remain valid: a name such as a.b. with nothing usable behind the last
    // dot is reported and gives a.b.
    if (component == nullptr) break;
    name += '.';
    name += token_text(*component);
  }
  return name;
}

// The symbol-kind word of IMPORT and EXPORT; reports and gives NULL without moving otherwise.
const char* module_kind_name_from_token(YLParser* p) {
  const YLToken& token = current(p);
  const char* kind = nullptr;
  switch (token.type) {
    case YL_TOKEN_FUNCTION:
      kind = "FUNCTION";
      break;
    case YL_TOKEN_PROCEDURE:
      kind = "PROCEDURE";
      break;
    case YL_TOKEN_CLASS:
      kind = "CLASS";
      break;
    case YL_TOKEN_PUBLIC:
      // PUBLIC is accepted as another spelling of GLOBAL, so later stages see one kind for both.
      kind = "GLOBAL";
      break;
    case YL_TOKEN_IDENTIFIER:
      // These three words are not token types here but ordinary identifiers, so they are
      // recognised by their text.
      if (token_is_word(token, "GLOBAL")) kind = "GLOBAL";
      if (token_is_word(token, "NATIVE")) kind = "NATIVE";
      if (token_is_word(token, "BUILTIN")) kind = "BUILTIN";
      break;
    default:
      break;
  }
  if (kind == nullptr) {
    parser_error(p, token, "expected FUNCTION, PROCEDURE, CLASS, GLOBAL, NATIVE, or BUILTIN");
    return nullptr;
  }
  // The token is consumed only once its kind is known. On an error it is still current, and the
  // caller's recovery starts from it.
  advance_token(p);
  return kind;
}

YLAstNode* parse_module(YLParser* p) {
  const YLToken& keyword = advance_token(p);
  YLSourceLocation name_location;
  std::optional<std::string> name = parse_qualified_name(p, "expected module name", &name_location);
  if (!name) {
    synchronize_to_eol(p);
    return nullptr;
  }
  YLAstNode* module = new_node(YL_AST_MODULE_DECL, *name, keyword);
  // Stands when VERSION is absent, and also when the word is there but no string follows, which
  // has been reported by then. The version ends up in the node's type name.
  std::string version = "0.0.0";
  if (match(p, YL_TOKEN_VERSION)) {
    if (const YLToken* text = consume(p, YL_TOKEN_STRING, "expected quoted semantic version after VERSION")) {
      version = unquoted_text(*text);
    }
  }
  yl_ast_set_type_name(module, version.c_str());
  require_statement_end(p, "MODULE declaration");
  return module;
}

// The node text is the local name and its type name is the symbol kind. The four children have
// fixed places: source module, version constraint, original symbol name and the optional marker.
// Consumers depend on this order, so an absent constraint becomes an empty literal instead of
// being left out.
YLAstNode* parse_import(YLParser* p) {
  const YLToken& keyword = advance_token(p);
  const YLToken* optional_word = check(p, YL_TOKEN_OPTIONAL) ? &advance_token(p) : nullptr;
  const char* kind = module_kind_name_from_token(p);
  // Without a kind the symbol is not tried, so one bad line gives one error here and not two.
  const YLToken* symbol =
      kind != nullptr ? consume(p, YL_TOKEN_IDENTIFIER, "expected imported symbol name") : nullptr;
  const YLToken* alias = nullptr;
  if (symbol != nullptr && match(p, YL_TOKEN_AS))
    alias = consume(p, YL_TOKEN_IDENTIFIER, "expected local alias after AS");
  // Without a symbol or FROM there is nothing to import, so the line is dropped. A missing alias
  // alone does not end it: in AS FROM the alias is reported, FROM still matches, and the original
  // name becomes the local one.
  if (symbol == nullptr || consume(p, YL_TOKEN_FROM, "expected FROM after imported symbol") == nullptr) {
    synchronize_to_eol(p);
    return nullptr;
  }
  YLSourceLocation module_location;
  std::optional<std::string> module_name =
      parse_qualified_name(p, "expected source module name after FROM", &module_location);
  std::string constraint;
  const YLToken* constraint_token = nullptr;
  if (match(p, YL_TOKEN_VERSION)) {
    constraint_token = consume(p, YL_TOKEN_STRING, "expected quoted version constraint after VERSION");
    if (constraint_token != nullptr) constraint = unquoted_text(*constraint_token);
  }
  YLAstNode* import = new_node(YL_AST_IMPORT_DECL, token_text(alias != nullptr ? *alias : *symbol), keyword);
  yl_ast_set_type_name(import, kind);
  // If the module name was missing, the import is kept with an empty one; the error has been
  // reported already.
  yl_ast_add_child(import, yl_ast_new(YL_AST_LITERAL, module_name.value_or("").c_str(), module_location));
  yl_ast_add_child(import,
                   new_node(YL_AST_LITERAL, constraint, constraint_token ? *constraint_token : keyword));
  yl_ast_add_child(import, token_node(YL_AST_IDENTIFIER, *symbol));
  // The flag is stored as a logical literal in text form. It is located at OPTIONAL when that word
  // was written and at IMPORT otherwise.
  yl_ast_add_child(import, new_node(YL_AST_LITERAL, optional_word ? ".T." : ".F.",
                                    optional_word ? *optional_word : keyword));
  require_statement_end(p, "IMPORT declaration");
  return import;
}

// Mirrors the import node: the text is the name seen from outside, and the child is the local
// symbol. EXPORT FUNCTION f AS g gives the text g with the child f, while without AS both are f.
YLAstNode* parse_export(YLParser* p) {
  const YLToken& keyword = advance_token(p);
  const char* kind = module_kind_name_from_token(p);
  const YLToken* symbol =
      kind != nullptr ? consume(p, YL_TOKEN_IDENTIFIER, "expected local symbol name") : nullptr;
  if (symbol == nullptr) {
    synchronize_to_eol(p);
    return nullptr;
  }
  const YLToken* alias = nullptr;
  if (match(p, YL_TOKEN_AS)) alias = consume(p, YL_TOKEN_IDENTIFIER, "expected exported name after AS");
  YLAstNode* exported =
      new_node(YL_AST_EXPORT_DECL, token_text(alias != nullptr ? *alias : *symbol), keyword);
  yl_ast_set_type_name(exported, kind);
  yl_ast_add_child(exported, token_node(YL_AST_IDENTIFIER, *symbol));
  require_statement_end(p, "EXPORT declaration");
  return exported;
}

YLAstNode* parse_property(YLParser* p) {
  const YLToken& keyword = advance_token(p);
  const YLToken* name = consume(p, YL_TOKEN_IDENTIFIER, "expected property name");
  if (name == nullptr) {
    synchronize_to_eol(p);
    return nullptr;
  }
  YLAstNode* property =
      yl_ast::new_with_text(YL_AST_PROPERTY_DECL, name->text, name->length, keyword.location);
  if (std::optional<std::string> type = parse_optional_type(p)) yl_ast_set_type_name(property, type->c_str());
  // The default value is an ordinary expression and becomes the only child. A property without an
  // equals sign has no children.
  if (match(p, YL_TOKEN_EQUAL)) yl_ast_add_child(property, parse_or(p));
  require_statement_end(p, "PROPERTY declaration");
  return property;
}

YLAstNode* parse_class_member(YLParser* p, const std::string& class_name) {
  switch (current(p).type) {
    case YL_TOKEN_PROPERTY:
      return parse_property(p);
    case YL_TOKEN_METHOD:
      return parse_function_like(p, YL_TOKEN_ENDMETHOD, YL_AST_METHOD_DECL, false);
    case YL_TOKEN_ASYNC:
      // ASYNC is consumed first because parse_function_like expects to start on the METHOD
      // keyword.
      advance_token(p);
      if (check(p, YL_TOKEN_METHOD))
        return parse_function_like(p, YL_TOKEN_ENDMETHOD, YL_AST_METHOD_DECL, true);
      parser_error(p, current(p), "ASYNC inside CLASS must be followed by METHOD");
      synchronize_to_eol(p);
      return nullptr;
    // Recovery stops in front of a closing keyword, so for a stray ENDIF this returns without
    // having moved. The loop in parse_class handles that case.
    default:
      parser_error(p, current(p),
                   "expected PROPERTY, METHOD, ASYNC METHOD, or ENDCLASS in class '%s'; found %s",
                   class_name.c_str(), yl_token_type_name(current(p).type));
      synchronize_to_eol(p);
      return nullptr;
  }
}

YLAstNode* parse_class(YLParser* p) {
  const YLToken& keyword = advance_token(p);
  const YLToken* name = consume(p, YL_TOKEN_IDENTIFIER, "expected class name");
  if (name == nullptr) {
    synchronize_to_eol(p);
    return nullptr;
  }
  std::string class_name = token_text(*name);
  YLAstNode* declaration = new_node(YL_AST_CLASS_DECL, class_name, keyword);
  // AS names the base class here, and it is stored in the type name of the class node.
  if (match(p, YL_TOKEN_AS)) {
    if (const YLToken* base = consume(p, YL_TOKEN_IDENTIFIER, "expected base class name after AS")) {
      yl_ast_set_type_name(declaration, token_text(*base).c_str());
    }
  }
  require_statement_end(p, "CLASS declaration");
  skip_eols(p);
  // Only ENDCLASS or EOF ends the class. Other closing keywords are passed to parse_class_member,
  // which reports them as bad members, so one stray token does not cut the class short.
  while (!at_end(p) && !check(p, YL_TOKEN_ENDCLASS)) {
    uint64_t before = p->position;
    yl_ast_add_child(declaration, parse_class_member(p, class_name));
    // Guards against standing still: a stray ENDIF is reported but not consumed by recovery, so it
    // is stepped over here and the next member is parsed normally.
    if (p->position == before && !at_end(p)) ++p->position;
    skip_eols(p);
  }
  if (consume(p, YL_TOKEN_ENDCLASS, "expected ENDCLASS to close CLASS") != nullptr) {
    require_statement_end(p, "ENDCLASS");
  }
  return declaration;
}

// Consumes ASYNC and then leaves the routine keyword as the current token, as parse_function_like
// requires.
YLAstNode* parse_top_level_async(YLParser* p) {
  advance_token(p);
  if (check(p, YL_TOKEN_FUNCTION))
    return parse_function_like(p, YL_TOKEN_ENDFUNC, YL_AST_FUNCTION_DECL, true);
  if (check(p, YL_TOKEN_PROCEDURE))
    return parse_function_like(p, YL_TOKEN_ENDPROC, YL_AST_PROCEDURE_DECL, true);
  parser_error(p, current(p), "ASYNC at top level must be followed by FUNCTION or PROCEDURE");
  synchronize_to_eol(p);
  return nullptr;
}

// Chooses by the current token alone and leaves that token for the chosen function to consume.
// Anything that cannot start a declaration is reported and skipped up to the end of its line.
YLAstNode* parse_top_level_item(YLParser* p) {
  switch (current(p).type) {
    case YL_TOKEN_ASYNC:
      return parse_top_level_async(p);
    case YL_TOKEN_PUBLIC:
      return parse_storage_statement(p, YL_AST_PUBLIC, "module PUBLIC declaration");
    case YL_TOKEN_MODULE:
      return parse_module(p);
    case YL_TOKEN_IMPORT:
      return parse_import(p);
    case YL_TOKEN_EXPORT:
      return parse_export(p);
    case YL_TOKEN_FUNCTION:
      return parse_function_like(p, YL_TOKEN_ENDFUNC, YL_AST_FUNCTION_DECL, false);
    case YL_TOKEN_PROCEDURE:
      return parse_function_like(p, YL_TOKEN_ENDPROC, YL_AST_PROCEDURE_DECL, false);
    case YL_TOKEN_CLASS:
      return parse_class(p);
    default:
      parser_error(
          p, current(p),
          "expected MODULE, IMPORT, EXPORT, PUBLIC, ASYNC FUNCTION, ASYNC PROCEDURE, FUNCTION, PROCEDURE, "
          "or CLASS at top level; found %s",
          yl_token_type_name(current(p).type));
      synchronize_to_eol(p);
      return nullptr;
  }
}

}  // namespace

// Returns a Program node even when there were syntax errors, so callers must look at the
// diagnostics to learn whether the source was valid.
extern "C" YLAstNode* yl_parse_program(const YLTokenArray* tokens, YLDiag* diagnostics) {
  // A missing or empty array parses as a lone EOF at the start of an unnamed source.
  static YLToken only_eof{YL_TOKEN_EOF, YLSourceLocation{"<source>", 0, 1, 1}, "", 0};
  // Both objects are static because the parser keeps a pointer to the array instead of copying it.
  static const YLTokenArray kOnlyEof{&only_eof, 1, 1};
  YLParser parser{};
  // From here on there is at least one token, which eof_index and the look-ahead functions rely
  // on.
  parser.tokens = tokens != nullptr && tokens->count > 0 ? tokens : &kOnlyEof;
  parser.diagnostics = diagnostics;
  YLParser* p = &parser;
  // Every node of this parse lives in one arena that the Program node owns.
  yl_ast::AstArenaScope arena;
  YLAstNode* program = new_node(YL_AST_PROGRAM, nullptr, current(p));
  skip_eols(p);
  while (!at_end(p)) {
    uint64_t before = p->position;
    yl_ast_add_child(program, parse_top_level_item(p));
    // Same guard as in parse_class. A leftover ENDFUNC at top level is reported but not consumed
    // by recovery, and without this step the loop would report it forever.
    if (p->position == before && !at_end(p)) ++p->position;
    skip_eols(p);
  }
  // Has to happen before the scope ends, since the returned tree needs its nodes to outlive this
  // function.
  arena.adopt(program);
  return program;
}
