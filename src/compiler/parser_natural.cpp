// Natural-pattern statements: FIND, REPLACE, SPLIT, VALIDATE and ITERATE. None has a node kind of its
// own: each becomes a call of the internal built-in QARVIFIND with eleven arguments, one of them the
// find plan (a Map literal describing the search condition), wrapped in an Assign node or, for
// ITERATE, a ForEach node. The words of the sub-language are matched by their text, whatever the
// token type, and EOLs between clauses are skipped so one statement may span several lines.
#include <string>
#include <string_view>

#include "compiler/parser_internal.h"
#include "runtime/builtin_catalog.h"

namespace yl_parser {

namespace {

// Reads a statement clause by clause: source, selection where there is one, WHERE condition,
// options and closing clause. The condition descends from OR through AND and NOT to groups,
// predicates and patterns, and its levels return plan maps while counting against limits kept in
// the shared YLParser. The pieces stay loose in local variables and small structs until
// make_natural_operation_call attaches them in its fixed argument order. Errors are reported and
// filled with placeholder nodes, so the clauses that follow can still be read.
constexpr uint64_t kConditionMaxNesting = 1024;
// Counts the NOT, AND and OR words of one whole condition, over all its groups together, while the
// nesting limit above looks only at the parentheses open at the same time.
constexpr uint64_t kConditionMaxOperators = 2048;

// Words after which no pattern can begin: they start the options and the closing clauses.
constexpr std::string_view kPatternStopWords[] = {"CASE", "IGNORE", "MULTILINE", "DOT",   "LIMIT", "WITH",
                                                  "INTO", "COUNT",  "AS",        "INDEX", "KEEP"};

// Options of one statement; only IGNORE CASE, MULTILINE and DOT MATCHES NEWLINE reach the flags.
struct YLNaturalOptions {
  // Kept apart from case_sensitive, although only this one becomes a flag, so that a conflict is
  // noticed whichever of the two options comes first.
  uint8_t ignore_case;
  uint8_t case_sensitive;
  uint8_t multiline;
  uint8_t dot_matches_newline;
  // Needed because `limit` is filled from the start with a default literal and so can't show
  // whether LIMIT was written.
  uint8_t limit_seen;
  // Owned here until the call takes it over. The struct has no destructor, so whoever replaces the
  // expression must free the old one.
  YLAstNode* limit;
};

// `word` points to a string literal. Both nodes are owned and present from the start (count 0,
// start 1), because they fill fixed argument places in the call even when the selection has no use
// for them.
struct YLNaturalSelection {
  const char* word;
  YLAstNode* count;
  YLAstNode* start;
};

// `kind` is PATH for a quoted file name, or FILE or TEXT for an expression after that word. `node`
// is the matching literal or expression, which the call takes over.
struct YLNaturalSource {
  const char* kind;
  YLAstNode* node;
};

// A text as a double-quoted literal text, with tab, newline, carriage return, quote and backslash
// escaped.
std::string quote_word(std::string_view text) {
  // Literal nodes hold source text, quotes included, so a made-up string has to look as if it had
  // been written in the program: say "hi" becomes "say \"hi\"". Bytes without an escape pass
  // unchanged, which keeps multi-byte characters whole.
  std::string quoted = "\"";
  for (char c : text) {
    switch (c) {
      case '\t':
        quoted += "\\t";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      default:
        quoted += c;
    }
  }
  return quoted + '"';
}

// `text` must already be in source form, such as -1 or .T.; a string needs its quotes, which
// word_literal adds.
YLAstNode* literal_at(const char* text, YLSourceLocation location) {
  return yl_ast_new(YL_AST_LITERAL, text, location);
}

YLAstNode* word_literal(std::string_view word, YLSourceLocation location) {
  return literal_at(quote_word(word).c_str(), location);
}

// Appends the entry key: value to a plan map; the entry and its key stand at the map's location.
void add_entry(YLAstNode* map, std::string_view key, YLAstNode* value) {
  YLAstNode* entry = yl_ast_new(YL_AST_MAP_ENTRY, nullptr, map->location);
  yl_ast_add_child(entry, word_literal(key, map->location));
  // A missing value becomes a NULL literal, so a map entry built here has both a key and a value
  // child.
  yl_ast_add_child(entry, value != nullptr ? value : literal_at("NULL", map->location));
  yl_ast_add_child(map, entry);
}

// For values that are plain words; they are quoted into string literals. Use add_entry when the
// value is an expression or a nested map.
void add_word_entry(YLAstNode* map, std::string_view key, std::string_view word) {
  add_entry(map, key, word_literal(word, map->location));
}

// A plan map whose first entry is "op": op.
YLAstNode* plan_map(std::string_view op, YLSourceLocation location) {
  YLAstNode* map = yl_ast_new(YL_AST_MAP, nullptr, location);
  add_word_entry(map, "op", op);
  return map;
}

// The silent test for optional words: it neither moves nor reports when the word is absent, so
// several calls can be chained as alternatives. expect_word is the reporting form.
bool match_word(YLParser* p, std::string_view word) {
  if (at_end(p) || !check_word(p, word)) return false;
  advance_token(p);
  return true;
}

// A required word of the sub-language: consumed and handed out when present; otherwise QRG1001
// "<expectation>; found <type>" without moving, and nullptr.
const YLToken* expect_word(YLParser* p, std::string_view word, const char* expectation) {
  if (!at_end(p) && check_word(p, word)) return &advance_token(p);
  parser_error_at(p, current(p), "QRG1001", "%s; found %s", expectation, yl_token_type_name(current(p).type));
  return nullptr;
}

// Skips EOLs when `word` follows them and moves past it; otherwise leaves the position unchanged.
const YLToken* match_word_after_eols(YLParser* p, std::string_view word) {
  uint64_t before = p->position;
  skip_eols(p);
  // match_word has moved one place past the word, so the word itself is the token just before the
  // position.
  if (match_word(p, word)) return &p->tokens->items[p->position - 1];
  // The EOLs are given back because they may end the statement; a caller that finds no further
  // word must still see the line end.
  p->position = before;
  return nullptr;
}

// ---- Conditions -------------------------------------------------------------------------------

YLAstNode* parse_find_condition_or(YLParser* p, const char* unit);

// Counts one NOT, AND or OR word; false once the condition has more than the limit allows (reported
// at the first such word only).
bool count_operator(YLParser* p, const YLToken& word) {
  // The count is raised before the test, so the 2048th operator still passes and the 2049th is the
  // first to be refused. It goes on rising after that, and later words are refused too.
  if (++p->operator_count <= kConditionMaxOperators) return true;
  if (!p->complexity_limit_reported) {
    p->complexity_limit_reported = 1;
    parser_error_at(p, word, "QRG1706", "Natural Pattern condition exceeds the %u-operator complexity limit",
                    static_cast<unsigned>(kConditionMaxOperators));
  }
  return false;
}

// Moves past a "(" and everything up to its matching ")" (or to EOF).
void skip_balanced_group(YLParser* p) {
  // The current token must be the "(", which raises the count to 1 first. For ((a) OR b) the count
  // runs 1, 2, 1, 0 and the loop ends just after the last ")". Being a loop, it needs no native
  // stack however deep the group goes.
  uint64_t open = 0;
  while (!at_end(p)) {
    uint32_t type = advance_token(p).type;
    if (type == YL_TOKEN_LPAREN) ++open;
    if (type == YL_TOKEN_RPAREN && --open == 0) return;
  }
}

// A group makes no map of its own: its inner plan is returned as it is, and the parentheses show
// only in how the maps are nested.
YLAstNode* parse_condition_group(YLParser* p, const char* unit) {
  const YLToken& open = current(p);
  // The depth counts groups already open, so 1024 nested groups are accepted and the next one is
  // refused. That group is skipped whole and stands in the plan as INVALID, which lets the
  // condition after it be parsed normally.
  if (p->condition_depth >= kConditionMaxNesting) {
    if (!p->nesting_limit_reported) {
      p->nesting_limit_reported = 1;
      parser_error_at(p, open, "QRG1705",
                      "Natural Pattern condition nesting exceeds the %u-level safety limit",
                      static_cast<unsigned>(kConditionMaxNesting));
    }
    skip_balanced_group(p);
    return plan_map("INVALID", open.location);
  }
  advance_token(p);
  // Raised for the inner condition only and lowered straight after it, so groups side by side
  // don't add up.
  ++p->condition_depth;
  YLAstNode* inner = parse_find_condition_or(p, unit);
  --p->condition_depth;
  consume(p, YL_TOKEN_RPAREN, "expected ')' after natural pattern condition");
  return inner;
}

// {"op": op, "value": operand} at the predicate's first word.
YLAstNode* predicate(YLParser* p, const char* op, const YLToken& word) {
  YLAstNode* map = plan_map(op, word.location);
  // parse_equality stops before AND and OR, so CONTAINS "a" AND CONTAINS "b" gives two predicates
  // joined by parse_condition_level, not one predicate over a logical expression.
  add_entry(map, "value", parse_equality(p));
  return map;
}

// Without a quantifier the kind is ONE and there are no counts. EXACTLY and AT_LEAST fill only
// min, AT_MOST only max, BETWEEN both. The nodes are owned here until parse_find_pattern_atom
// attaches them.
struct Quantifier {
  const char* kind = "ONE";
  YLAstNode* min = nullptr;
  YLAstNode* max = nullptr;
};

// Needs all three words because ONE can also begin an atom: ONE OR MORE DIGITS is a repetition,
// while in ONE OF "abc" the word must stay unread for parse_atom_body.
bool starts_repetition(const YLParser* p) {
  return (check_word(p, "ZERO") || check_word(p, "ONE")) && token_is_word(peek_token(p, 1), "OR") &&
         token_is_word(peek_token(p, 2), "MORE");
}

// Consumes nothing when no quantifier word is present. Counts end by themselves at the atom: in
// EXACTLY 3 DIGITS the expression is 3, since DIGITS is neither an operator nor a suffix.
Quantifier parse_quantifier(YLParser* p) {
  Quantifier q;
  if (match_word(p, "OPTIONAL")) {
    q.kind = "OPTIONAL";
  } else if (starts_repetition(p)) {
    // Has to be read before the position moves, as both forms differ only in their first word.
    q.kind = check_word(p, "ZERO") ? "ZERO_OR_MORE" : "ONE_OR_MORE";
    // starts_repetition has just checked these three words, so they are stepped over together.
    p->position += 3;
  } else if (match_word(p, "EXACTLY")) {
    q.kind = "EXACTLY";
    q.min = parse_equality(p);
  } else if (match_word(p, "AT")) {
    if (match_word(p, "LEAST")) {
      q.kind = "AT_LEAST";
      q.min = parse_equality(p);
    } else if (match_word(p, "MOST")) {
      q.kind = "AT_MOST";
      q.max = parse_equality(p);
    } else {
      // The kind stays ONE after this error, so the atom that follows is still read and gets a
      // valid quantifier map.
      parser_error_at(p, current(p), "QRG1001", "expected LEAST or MOST after AT; found %s",
                      yl_token_type_name(current(p).type));
    }
  } else if (match_word(p, "BETWEEN")) {
    // Held in a local until AND is found. BETWEEN 2 AND 4 gives min 2 and max 4; without AND the
    // first bound is freed and the quantifier stays ONE.
    YLAstNode* min = parse_equality(p);
    if (expect_word(p, "AND", "expected AND in BETWEEN quantifier") != nullptr) {
      q.kind = "BETWEEN";
      q.min = min;
      q.max = parse_equality(p);
    } else {
      yl_ast_free(min);
    }
  }
  return q;
}

// Starts as INVALID, so a helper that gives up after reporting an error can return it unchanged
// and the atom map still gets its "atom" entry. `value` holds a literal, a character set or a
// lower bound; `value2` holds only the upper bound of a character range.
struct AtomBody {
  const char* word = "INVALID";
  YLAstNode* value = nullptr;
  YLAstNode* value2 = nullptr;
};

// TEXT or LINE after START OF / END OF.
AtomBody parse_anchor(YLParser* p, const char* of_expectation, const char* text_word, const char* line_word,
                      const char* kind_expectation) {
  AtomBody atom;
  if (expect_word(p, "OF", of_expectation) == nullptr) return atom;
  // The caller passes the plan's names for both cases, so END OF LINE gives END_OF_LINE and START
  // OF TEXT gives START_OF_TEXT. With neither word the atom stays INVALID.
  if (match_word(p, "TEXT")) {
    atom.word = text_word;
  } else if (match_word(p, "LINE")) {
    atom.word = line_word;
  } else {
    parser_error_at(p, current(p), "QRG1001", "%s; found %s", kind_expectation,
                    yl_token_type_name(current(p).type));
  }
  return atom;
}

// ONE OF set, NONE OF set.
AtomBody parse_character_set(YLParser* p, const char* word, const char* expectation) {
  AtomBody atom;
  if (expect_word(p, "OF", expectation) == nullptr) return atom;
  // The name is set only once OF has been found, so a set atom that isn't INVALID has its `value`
  // as well.
  atom.word = word;
  atom.value = parse_equality(p);
  return atom;
}

// CHARACTER BETWEEN "a" AND "z" gives value "a" and value2 "z". The atom takes the lower bound
// only after AND is found; before that this function owns it and must free it on the error path.
AtomBody parse_character_range(YLParser* p) {
  AtomBody atom;
  if (expect_word(p, "BETWEEN", "expected BETWEEN after CHARACTER") == nullptr) return atom;
  YLAstNode* low = parse_equality(p);
  if (expect_word(p, "AND", "expected AND in CHARACTER BETWEEN") == nullptr) {
    yl_ast_free(low);
    return atom;
  }
  atom.word = "CHARACTER_BETWEEN";
  atom.value = low;
  atom.value2 = parse_equality(p);
  return atom;
}

// Called after WORD. CHARACTER and CHARACTERS mean the same here, because how many are wanted is
// said by the quantifier and not by the plural.
AtomBody parse_word_class(YLParser* p) {
  AtomBody atom;
  if (match_word(p, "CHARACTER") || match_word(p, "CHARACTERS")) {
    atom.word = "WORD_CHARACTER";
  } else if (match_word(p, "BOUNDARY")) {
    atom.word = "WORD_BOUNDARY";
  } else {
    parser_error_at(p, current(p), "QRG1001",
                    "expected CHARACTER, CHARACTERS, or BOUNDARY after WORD; found %s",
                    yl_token_type_name(current(p).type));
  }
  return atom;
}

// The atom itself, after the capture and the quantifier. `first` is the atom's first token, where
// every node the parser makes for the atom stands.
AtomBody parse_atom_body(YLParser* p, const char* unit, const YLToken& first) {
  AtomBody atom;
  // Kept because the match_word calls below move the position, while the error reports and the
  // string literal still need the token the atom body began with.
  const YLToken& token = current(p);
  if (token.type == YL_TOKEN_STRING) {
    advance_token(p);
    atom.word = "LITERAL";
    // The token's text is used as written, with its quotes. The location is that of `first`, so in
    // CAPTURE "x" the literal stands at CAPTURE.
    atom.value = literal_at(token_text(token).c_str(), first.location);
  } else if (match_word(p, "LETTER") || match_word(p, "LETTERS")) {
    atom.word = "LETTER";
  } else if (match_word(p, "DIGIT") || match_word(p, "DIGITS")) {
    atom.word = "DIGIT";
  } else if (match_word(p, "WHITESPACE")) {
    atom.word = "WHITESPACE";
  } else if (match_word(p, "WORD")) {
    atom = parse_word_class(p);
  } else if (match_word(p, "ANY")) {
    // Without CHARACTER the atom stays INVALID, and expect_word has already reported it.
    if (expect_word(p, "CHARACTER", "expected CHARACTER after ANY") != nullptr) atom.word = "ANY_CHARACTER";
  } else if (match_word(p, "NEWLINE")) {
    // Each line has lost its line break by the time a LINES search looks at it.
    if (std::string_view(unit) == "LINES") {
      parser_error_at(
          p, token, "QRG1104",
          "NEWLINE cannot be matched after the input has been divided into LINES. Use IS BLANK, or "
          "search ALL MATCHES in TEXT mode.");
    }
    // Set even after the error above, so the plan keeps its shape and parsing goes on with the
    // next words.
    atom.word = "NEWLINE";
  } else if (match_word(p, "TAB")) {
    atom.word = "TAB";
  } else if (match_word(p, "ONE")) {
    // parse_quantifier runs earlier and has had the chance to take ONE OR MORE, so here ONE is
    // read as the start of a character set.
    atom = parse_character_set(p, "ONE_OF", "expected OF after ONE");
  } else if (match_word(p, "NONE")) {
    atom = parse_character_set(p, "NONE_OF", "expected OF after NONE");
  } else if (match_word(p, "CHARACTER")) {
    atom = parse_character_range(p);
  } else if (match_word(p, "START")) {
    atom = parse_anchor(p, "expected OF after START", "START_OF_TEXT", "START_OF_LINE",
                        "expected TEXT or LINE after START OF");
  } else if (match_word(p, "END")) {
    atom = parse_anchor(p, "expected OF after END", "END_OF_TEXT", "END_OF_LINE",
                        "expected TEXT or LINE after END OF");
  } else {
    parser_error_at(p, token, "QRG1001", "expected a natural pattern atom; found %s",
                    yl_token_type_name(token.type));
    // Skips the unknown word so that the clauses after it get their turn; the atom stays INVALID.
    if (!at_end(p)) advance_token(p);
  }
  return atom;
}

// One atom: [CAPTURE [AS name]] [quantifier] atom, as a map {value, value2, atom, quantifier,
// capture} with only the entries that apply.
YLAstNode* parse_find_pattern_atom(YLParser* p, const char* unit) {
  // CAPTURE AS year EXACTLY 4 DIGITS gives atom "DIGIT", a quantifier with kind "EXACTLY" and min
  // 4, and capture "year". The order is fixed: CAPTURE comes first, then the quantifier, then the
  // atom.
  skip_eols(p);
  const YLToken& first = current(p);
  bool captured = false;
  std::string capture_name;
  if (match_word(p, "CAPTURE")) {
    captured = true;
    if (match_word(p, "AS")) {
      if (const YLToken* name = consume(p, YL_TOKEN_IDENTIFIER, "expected capture name after AS")) {
        capture_name = token_text(*name);
      }
    }
  }
  Quantifier quantifier = parse_quantifier(p);
  // A line may break between the quantifier and its atom.
  skip_eols(p);
  AtomBody body = parse_atom_body(p, unit, first);
  YLAstNode* atom = yl_ast_new(YL_AST_MAP, nullptr, first.location);
  if (body.value != nullptr) add_entry(atom, "value", body.value);
  if (body.value2 != nullptr) add_entry(atom, "value2", body.value2);
  add_word_entry(atom, "atom", body.word);
  // Made even without a written quantifier, with kind "ONE", so a reader of the plan finds this
  // entry in every atom.
  YLAstNode* counts = yl_ast_new(YL_AST_MAP, nullptr, first.location);
  add_word_entry(counts, "kind", quantifier.kind);
  if (quantifier.min != nullptr) add_entry(counts, "min", quantifier.min);
  if (quantifier.max != nullptr) add_entry(counts, "max", quantifier.max);
  add_entry(atom, "quantifier", counts);
  // The flag decides, not the name: a CAPTURE without AS still gets the entry, with an empty name,
  // which tells it from an atom that isn't captured.
  if (captured) add_word_entry(atom, "capture", capture_name);
  return atom;
}

// Lets parse_condition_operand report a missing condition without taking a word that belongs to a
// later clause: in WHERE INTO x the INTO stays unread and can still close the statement.
bool starts_pattern(const YLToken& token) {
  if (token.type == YL_TOKEN_RPAREN || token.type == YL_TOKEN_EOF) return false;
  for (std::string_view word : kPatternStopWords) {
    if (token_is_word(token, word)) return false;
  }
  return true;
}

// Atoms joined by FOLLOWED BY: {"op": "PATTERN", "items": [atom, ...]}.
YLAstNode* parse_pattern(YLParser* p, const char* unit) {
  // Even a single atom is put into the array, so a PATTERN has one shape: DIGIT alone gives one
  // item, and DIGIT FOLLOWED BY "-" FOLLOWED BY DIGIT gives three in the order of the text.
  const YLToken& first = current(p);
  YLAstNode* items = new_node(YL_AST_ARRAY, nullptr, first);
  yl_ast_add_child(items, parse_find_pattern_atom(p, unit));
  while (match_word_after_eols(p, "FOLLOWED") != nullptr) {
    skip_eols(p);
    // The result is ignored on purpose of recovery: with BY missing the error is reported and the
    // next atom is still read.
    expect_word(p, "BY", "expected BY after FOLLOWED");
    yl_ast_add_child(items, parse_find_pattern_atom(p, unit));
  }
  YLAstNode* map = plan_map("PATTERN", first.location);
  add_entry(map, "items", items);
  return map;
}

// The operand of the NOT level: a parenthesised condition, a predicate or a pattern.
YLAstNode* parse_condition_operand(YLParser* p, const char* unit) {
  // The cases are tried in order and a pattern comes last, because starts_pattern accepts almost
  // anything. START OF TEXT gets that far, since START is a different word from STARTS and
  // STARTING.
  skip_eols(p);
  const YLToken& token = current(p);
  if (token.type == YL_TOKEN_LPAREN) return parse_condition_group(p, unit);
  if (match_word(p, "STARTS")) {
    // When the second word is missing, the error is reported and the operand is parsed all the
    // same. This holds for the other two-word predicates below too.
    expect_word(p, "WITH", "expected WITH after STARTS");
    return predicate(p, "STARTS_WITH", token);
  }
  if (match_word(p, "STARTING")) {
    expect_word(p, "FROM", "expected FROM after STARTING");
    return predicate(p, "STARTS_WITH", token);
  }
  if (match_word(p, "ENDS") || match_word(p, "ENDING")) {
    expect_word(p, "WITH", "expected WITH after ENDS/ENDING");
    return predicate(p, "ENDS_WITH", token);
  }
  if (match_word(p, "CONTAINS")) return predicate(p, "CONTAINS", token);
  if (match_word(p, "EQUALS")) return predicate(p, "EQUALS", token);
  if (match_word(p, "MATCHES")) {
    expect_word(p, "REGEX", "expected REGEX after MATCHES");
    return predicate(p, "REGEX", token);
  }
  if (match_word(p, "IS")) {
    // This NOT belongs to the predicate: it selects another op instead of a NOT map and doesn't
    // count against the operator limit. The resulting map has no "value" entry.
    const char* op = match_word(p, "NOT") ? "IS_NOT_BLANK" : "IS_BLANK";
    expect_word(p, "BLANK", "expected BLANK after IS");
    return plan_map(op, token.location);
  }
  if (starts_pattern(token)) return parse_pattern(p, unit);
  parser_error_at(p, token, "QRG1001", "expected a condition after WHERE");
  // The token stays unread for the clause that follows; the INVALID plan keeps the place of the
  // condition.
  return plan_map("INVALID", token.location);
}

// NOT words (each may be followed by EOLs), then the operand; an odd count wraps it in a NOT map at
// the first NOT, an even count cancels out. NOT words beyond the operator limit are ignored.
YLAstNode* parse_find_condition_not(YLParser* p, const char* unit) {
  skip_eols(p);
  const YLToken* first_not = nullptr;
  uint64_t count = 0;
  // A loop rather than recursion, so a long run of NOT words uses no native stack.
  while (check_word(p, "NOT")) {
    const YLToken& word = advance_token(p);
    skip_eols(p);
    // The word has already been consumed, so the loop still moves on; only its effect on the count
    // is dropped.
    if (!count_operator(p, word)) continue;
    if (first_not == nullptr) first_not = &word;
    ++count;
  }
  // NOT NOT x gives the plan of x itself, while NOT NOT NOT x gives one NOT map. An odd count also
  // means that first_not has been set, which the lines below depend on.
  if (count % 2 == 0) return parse_condition_operand(p, unit);
  TreeDepthScope depth(p);
  // A refusal leaves the parser at EOF, where there is no operand to read, so the plan is closed
  // with INVALID.
  if (!deepen(p)) return plan_map("INVALID", first_not->location);
  YLAstNode* map = plan_map("NOT", first_not->location);
  add_entry(map, "child", parse_condition_operand(p, unit));
  return map;
}

// One left-associative level of AND or OR words over `next`. EOLs before an operator are skipped
// only when an operator follows them. Past the operator limit the right operands are parsed and
// dropped.
template <YLAstNode* (*next)(YLParser*, const char*)>
YLAstNode* parse_condition_level(YLParser* p, const char* unit, std::string_view op) {
  // x OR y OR z becomes an OR map whose left is the map of x OR y and whose right is z.
  // match_word_after_eols gives back the EOLs when no further operator follows.
  YLAstNode* left = next(p, unit);
  TreeDepthScope depth(p);
  while (const YLToken* word = match_word_after_eols(p, op)) {
    if (!count_operator(p, *word)) {
      // The operand has to be parsed to get past it, but its plan is freed, so the tree stops
      // growing while the words after the condition are still reached.
      yl_ast_free(next(p, unit));
      continue;
    }
    // The operator has been consumed, but the parser now stands at EOF; `left` is still owned here
    // and is returned as the result.
    if (!deepen(p)) break;
    YLAstNode* map = plan_map(op, word->location);
    add_entry(map, "left", left);
    add_entry(map, "right", next(p, unit));
    left = map;
  }
  return left;
}

YLAstNode* parse_find_condition_and(YLParser* p, const char* unit) {
  return parse_condition_level<parse_find_condition_not>(p, unit, "AND");
}

// The loosest level and the entry for groups: x OR y AND z becomes OR with x on the left and the
// AND map on the right. Parentheses restart here, so (x OR y) AND z has AND at the top.
YLAstNode* parse_find_condition_or(YLParser* p, const char* unit) {
  return parse_condition_level<parse_find_condition_and>(p, unit, "OR");
}

// The condition after WHERE, with the per-condition limits reset.
YLAstNode* parse_condition(YLParser* p, const char* unit) {
  // These counters live in the parser and outlast a statement. Without the reset an earlier
  // condition would use up the limits of this one, and the "reported" marks would silence its
  // errors.
  p->condition_depth = 0;
  p->operator_count = 0;
  p->nesting_limit_reported = 0;
  p->complexity_limit_reported = 0;
  return parse_find_condition_or(p, unit);
}

// ---- Clauses ----------------------------------------------------------------------------------

YLNaturalOptions default_options(const YLToken& statement) {
  // The braces clear every flag. The limit starts as the literal -1, which parse_natural_option
  // frees and replaces when LIMIT is written.
  YLNaturalOptions options{};
  options.limit = literal_at("-1", statement.location);
  return options;
}

YLNaturalSelection default_selection(const YLToken& statement) {
  // Makes new nodes on each call, since they end up owned by the tree of that one statement. The
  // word ALL stands until a selection clause changes it.
  return YLNaturalSelection{"ALL", literal_at("0", statement.location), literal_at("1", statement.location)};
}

// One option; false (without moving) when the current token begins none.
bool parse_natural_option(YLParser* p, YLNaturalOptions* options, const char* statement_word,
                          bool limit_allowed) {
  if (check_word(p, "CASE")) {
    // `last` becomes the second word when there is one, so a conflict is reported at the end of
    // the option rather than at its start.
    const YLToken* last = &advance_token(p);
    if (const YLToken* word = expect_word(p, "SENSITIVE", "expected SENSITIVE after CASE")) last = word;
    // A conflict is only reported: both marks stay set and parsing goes on. The IGNORE CASE branch
    // makes the same test the other way round.
    if (options->ignore_case)
      parser_error_at(p, *last, "QRG1005", "CASE SENSITIVE conflicts with IGNORE CASE");
    options->case_sensitive = 1;
    return true;
  }
  if (check_word(p, "IGNORE")) {
    const YLToken* last = &advance_token(p);
    if (const YLToken* word = expect_word(p, "CASE", "expected CASE after IGNORE")) last = word;
    if (options->case_sensitive)
      parser_error_at(p, *last, "QRG1005", "IGNORE CASE conflicts with CASE SENSITIVE");
    options->ignore_case = 1;
    return true;
  }
  if (match_word(p, "MULTILINE")) {
    options->multiline = 1;
    return true;
  }
  if (match_word(p, "DOT")) {
    // NEWLINE is asked for only after MATCHES was found, so a broken option gives one error and
    // not two.
    if (expect_word(p, "MATCHES", "expected MATCHES after DOT") != nullptr)
      expect_word(p, "NEWLINE", "expected NEWLINE after DOT MATCHES");
    options->dot_matches_newline = 1;
    return true;
  }
  // VALIDATE passes limit_allowed as false. LIMIT is then no option there and makes
  // parse_options_until stop and report the missing INTO.
  if (limit_allowed && check_word(p, "LIMIT")) {
    const YLToken& word = advance_token(p);
    if (options->limit_seen)
      parser_error_at(p, word, "QRG1006", "LIMIT may appear only once in a %s statement", statement_word);
    // Frees the default or an earlier LIMIT, so after a repeated LIMIT the last one counts.
    yl_ast_free(options->limit);
    options->limit = parse_equality(p);
    options->limit_seen = 1;
    return true;
  }
  return false;
}

// The order of the letters is fixed, whatever order the options had: MULTILINE followed by IGNORE
// CASE gives "uim". CASE SENSITIVE adds no letter.
std::string flags_text(const YLNaturalOptions& options) {
  std::string flags = "u";
  if (options.ignore_case) flags += 'i';
  if (options.multiline) flags += 'm';
  if (options.dot_matches_newline) flags += 's';
  return flags;
}

// The QARVIFIND call at the statement's first token; takes over every node given, including the
// LIMIT expression of the options.
YLAstNode* make_natural_operation_call(const YLToken& statement, const YLNaturalSource& source,
                                       const char* unit, const YLToken& unit_token, YLAstNode* plan,
                                       YLNaturalOptions* options, const YLNaturalSelection& selection,
                                       YLAstNode* extra, const char* operation) {
  YLSourceLocation at = statement.location;
  // The name comes from the built-in catalog, so the call follows the catalog's spelling.
  YLAstNode* call =
      new_node(YL_AST_CALL, yl_builtin_definition_for_id(YL_BUILTIN_ID_QARVIFIND)->name, statement);
  // From here the order is the contract with the built-in: source, its kind, selection word,
  // count, start, unit, plan, flags, limit, extra, operation. `extra` depends on the statement:
  // the replacement, the delimiter or detail flag, or a fixed .T.
  yl_ast_add_child(call, source.node);
  yl_ast_add_child(call, word_literal(source.kind, at));
  yl_ast_add_child(call, word_literal(selection.word, at));
  yl_ast_add_child(call, selection.count);
  yl_ast_add_child(call, selection.start);
  yl_ast_add_child(call, word_literal(unit, unit_token.location));
  yl_ast_add_child(call, plan);
  yl_ast_add_child(call, word_literal(flags_text(*options), at));
  yl_ast_add_child(call, options->limit);
  // The call owns the expression now; clearing the pointer keeps the options from naming a second
  // owner.
  options->limit = nullptr;
  yl_ast_add_child(call, extra);
  yl_ast_add_child(call, word_literal(operation, at));
  return call;
}

// FROM and the source: FILE expr, TEXT expr or a quoted file name. False only for FIND without FROM.
bool parse_natural_source(YLParser* p, const char* statement_word, bool is_find, const YLToken& statement,
                          YLNaturalSource* source) {
  skip_eols(p);
  const char* expectation =
      is_find ? "expected FROM after FIND" : "expected FROM after Natural Pattern operation";
  if (consume(p, YL_TOKEN_FROM, expectation) == nullptr) {
    // `source` stays unset on this path, so the caller must not read it after false. The other
    // statements get a placeholder source and carry on with their clauses.
    if (is_find) return false;
    *source = YLNaturalSource{"PATH", literal_at("\"\"", statement.location)};
    return true;
  }
  skip_eols(p);
  // Kept from before the move, since the kind is chosen from this word after it has been consumed.
  const YLToken& token = current(p);
  if (check_word(p, "FILE") || check_word(p, "TEXT")) {
    advance_token(p);
    skip_eols(p);
    *source = YLNaturalSource{token_is_word(token, "FILE") ? "FILE" : "TEXT", parse_equality(p)};
  } else if (token.type == YL_TOKEN_STRING) {
    advance_token(p);
    *source = YLNaturalSource{"PATH", token_node(YL_AST_LITERAL, token)};
  } else {
    parser_error_at(p, token, "QRG1001",
                    "%s FROM expects a quoted filename, FILE expression, or TEXT expression", statement_word);
    *source = YLNaturalSource{"PATH", literal_at("\"\"", token.location)};
    bool keep = token.type == YL_TOKEN_EOF || (!is_find && token.type == YL_TOKEN_EOL);
    // Drops the wrong token so that the next clause is found: in FIND FROM 42 ALL LINES the 42 is
    // reported and skipped, and ALL is then read as the selection.
    if (!keep) advance_token(p);
  }
  return true;
}

// The old node, at first the default literal, is owned by the selection and has to be freed before
// it is replaced. set_start does the same for the start.
void set_count(YLNaturalSelection* selection, YLAstNode* count) {
  yl_ast_free(selection->count);
  selection->count = count;
}

void set_start(YLNaturalSelection* selection, YLAstNode* start) {
  yl_ast_free(selection->start);
  selection->start = start;
}

// STARTING WITH start after ALTERNATE; nothing when STARTING does not follow.
void parse_alternate_start(YLParser* p, YLNaturalSelection* selection, const char* expectation) {
  // FIND calls this both before and after the unit, so ALTERNATE STARTING WITH 2 LINES and
  // ALTERNATE LINES STARTING WITH 2 both set the start to 2.
  if (match_word_after_eols(p, "STARTING") == nullptr) return;
  expect_word(p, "WITH", expectation);
  set_start(selection, parse_equality(p));
}

// FIRST or LAST after EXCEPT (EOLs skipped); neither reports and gives EXCEPT_LAST.
const char* parse_except_word(YLParser* p) {
  skip_eols(p);
  if (match_word(p, "FIRST")) return "EXCEPT_FIRST";
  if (match_word(p, "LAST")) return "EXCEPT_LAST";
  parser_error_at(p, current(p), "QRG1001", "expected FIRST or LAST after EXCEPT; found %s",
                  yl_token_type_name(current(p).type));
  return "EXCEPT_LAST";
}

// Tells whether the count after EXCEPT was left out: in EXCEPT FIRST LINES the unit comes at once
// and the count is 1, while EXCEPT FIRST 3 LINES has an expression there.
bool at_find_unit_word(const YLParser* p) {
  for (std::string_view word : {"LINE", "LINES", "WORD", "WORDS", "MATCH", "MATCHES", "TEXT"}) {
    if (check_word(p, word)) return true;
  }
  return false;
}

bool at_match_word(const YLParser* p) {
  return check_word(p, "MATCH") || check_word(p, "MATCHES");
}

// The selection of FIND: ALL, FIRST n, LAST n, ALTERNATE [STARTING WITH s], EXCEPT FIRST/LAST [n].
YLNaturalSelection parse_find_selection(YLParser* p, const YLToken& statement) {
  YLNaturalSelection selection = default_selection(statement);
  skip_eols(p);
  // ALL needs no change, as the defaults already describe it.
  if (match_word(p, "ALL")) return selection;
  if (check_word(p, "FIRST") || check_word(p, "LAST")) {
    selection.word = check_word(p, "FIRST") ? "FIRST" : "LAST";
    advance_token(p);
    skip_eols(p);
    // A bare FIRST gets no default count here: what follows is parsed as the count.
    // parse_match_selection differs, since it takes FIRST MATCH as one.
    set_count(&selection, parse_equality(p));
  } else if (match_word(p, "ALTERNATE")) {
    selection.word = "ALTERNATE";
    parse_alternate_start(p, &selection, "expected WITH after ALTERNATE STARTING");
  } else if (match_word(p, "EXCEPT")) {
    selection.word = parse_except_word(p);
    skip_eols(p);
    set_count(&selection, at_find_unit_word(p) ? literal_at("1", statement.location) : parse_equality(p));
  } else {
    // Nothing is consumed and the selection stays ALL, so parse_find_unit looks at the same token
    // next.
    parser_error_at(p, current(p), "QRG1001", "expected ALL, FIRST, LAST, ALTERNATE, or EXCEPT selection");
  }
  return selection;
}

// The match selection of REPLACE and ITERATE, ending with MATCH or MATCHES; nothing before WHERE.
YLNaturalSelection parse_match_selection(YLParser* p, const YLToken& statement, const char* statement_word) {
  YLNaturalSelection selection = default_selection(statement);
  skip_eols(p);
  // Leaving out the selection means all matches. WHERE stays unread for parse_where_condition.
  if (check_word(p, "WHERE")) return selection;
  // Set by FIRST, LAST and EXCEPT, which share the optional count below: FIRST MATCH gives 1 and
  // FIRST 3 MATCHES gives 3.
  bool counted = false;
  if (check_word(p, "FIRST") || check_word(p, "LAST")) {
    selection.word = check_word(p, "FIRST") ? "FIRST" : "LAST";
    advance_token(p);
    counted = true;
  } else if (match_word(p, "ALTERNATE")) {
    selection.word = "ALTERNATE";
  } else if (match_word(p, "EXCEPT")) {
    selection.word = parse_except_word(p);
    counted = true;
  } else if (!match_word(p, "ALL")) {
    parser_error_at(p, current(p), "QRG1001",
                    "%s expects ALL, FIRST, LAST, ALTERNATE, or EXCEPT match selection", statement_word);
  }
  if (counted) {
    skip_eols(p);
    set_count(&selection, at_match_word(p) ? literal_at("1", statement.location) : parse_equality(p));
  }
  skip_eols(p);
  if (!match_word(p, "MATCH") && !match_word(p, "MATCHES")) {
    parser_error_at(p, current(p), "QRG1001", "%s selection must be followed by MATCHES", statement_word);
  }
  // STARTING WITH is accepted only after MATCHES in these statements. The view compares the text,
  // where == on the pointers would compare addresses.
  if (std::string_view(selection.word) == "ALTERNATE")
    parse_alternate_start(p, &selection, "expected WITH after ALTERNATE MATCHES STARTING");
  return selection;
}

// The unit word of FIND; LINES after reporting when none follows.
const char* parse_find_unit(YLParser* p) {
  // Singular and plural give the same plural name, which goes into the call and also decides
  // whether NEWLINE is allowed in the condition.
  skip_eols(p);
  if (match_word(p, "LINE") || match_word(p, "LINES")) return "LINES";
  if (match_word(p, "WORD") || match_word(p, "WORDS")) return "WORDS";
  if (match_word(p, "MATCH") || match_word(p, "MATCHES")) return "MATCHES";
  if (match_word(p, "TEXT")) return "TEXT";
  parser_error_at(p, current(p), "QRG1001", "expected LINES, WORDS, MATCHES, or TEXT after selection");
  return "LINES";
}

// WHERE (reported with `expectation` when missing) and the condition.
YLAstNode* parse_where_condition(YLParser* p, const char* expectation, const char* unit) {
  skip_eols(p);
  // A missing WHERE is reported, but the condition is parsed anyway, so the caller gets a plan in
  // either case.
  expect_word(p, "WHERE", expectation);
  return parse_condition(p, unit);
}

// Options, then the closing word `closing` (EOLs before each are skipped). True when the closing
// word was consumed; otherwise the position returns to before those EOLs and `missing` is reported
// there. `keep_delimiters` is non-null for SPLIT, which also takes KEEP DELIMITERS.
bool parse_options_until(YLParser* p, const char* statement_word, YLNaturalOptions* options,
                         bool limit_allowed, uint8_t* keep_delimiters, const char* closing,
                         const char* missing) {
  for (;;) {
    // Taken anew on each turn, so a failure returns to just after the last option and not to the
    // start of the clause.
    uint64_t search_start = p->position;
    skip_eols(p);
    if (parse_natural_option(p, options, statement_word, limit_allowed)) continue;
    if (keep_delimiters != nullptr && check_word(p, "KEEP")) {
      const YLToken& keep = advance_token(p);
      expect_word(p, "DELIMITERS", "expected DELIMITERS after KEEP");
      if (*keep_delimiters)
        parser_error_at(p, keep, "QRG1006", "KEEP DELIMITERS may appear only once in a SPLIT statement");
      *keep_delimiters = 1;
      continue;
    }
    // Tested after the options, which may come in any order before it. Each turn consumes an
    // option, finds the closing word or gives up, so the loop ends.
    if (match_word(p, closing)) return true;
    // Going back keeps the following line out of this statement: a REPLACE without INTO ends at
    // its own line end, and the next line can be parsed as a statement.
    p->position = search_start;
    parser_error_at(p, current(p), "QRG1501", "%s", missing);
    return false;
  }
}

// The assignment target after INTO; Identifier "<error>" when it does not begin with an identifier.
YLAstNode* parse_natural_target(YLParser* p, const char* statement_word) {
  skip_eols(p);
  // parse_assignment_target also reads indexes and members after the name, so INTO a[1].b is a
  // valid target here.
  if (check(p, YL_TOKEN_IDENTIFIER)) return parse_assignment_target(p);
  parser_error_at(p, current(p), "QRG1501",
                  "%s INTO requires a variable, indexed value, map member, or object property",
                  statement_word);
  return new_node(YL_AST_IDENTIFIER, "<error>", current(p));
}

// The text names the statement, which tells this Assign from an ordinary one. The target is the
// first child and the call the second.
YLAstNode* natural_assignment(const YLToken& statement, const char* statement_word, YLAstNode* target,
                              YLAstNode* call) {
  YLAstNode* assign = new_node(YL_AST_ASSIGN, statement_word, statement);
  yl_ast_add_child(assign, target);
  yl_ast_add_child(assign, call);
  return assign;
}

// The end of REPLACE, SPLIT and VALIDATE: the target after INTO (Identifier "<error>" when INTO was
// missing, in which case the statement ends where the options ended) and the Assign node.
YLAstNode* finish_into_statement(YLParser* p, const YLToken& statement, const char* statement_word,
                                 bool has_into, YLAstNode* call) {
  if (!has_into) {
    // No statement end is required here, because parse_options_until has already reported the
    // missing INTO at this place.
    return natural_assignment(statement, statement_word, new_node(YL_AST_IDENTIFIER, "<error>", current(p)),
                              call);
  }
  YLAstNode* target = parse_natural_target(p, statement_word);
  require_statement_end(p, (std::string(statement_word) + " statement").c_str());
  return natural_assignment(statement, statement_word, target, call);
}

// ---- Statements -------------------------------------------------------------------------------

// INTO variable or COUNT TO variable ending FIND's clause loop; sets the operation.
YLAstNode* parse_find_result(YLParser* p, const char** operation) {
  // The caller has checked that INTO or COUNT is next. A node is returned in every case, which is
  // what ends the clause loop in parse_find_statement. Only a plain variable is read as the
  // target, without index or member suffixes.
  if (match_word(p, "INTO")) {
    *operation = "INTO";
    if (const YLToken* name = consume(p, YL_TOKEN_IDENTIFIER, "expected result variable after INTO"))
      return token_node(YL_AST_IDENTIFIER, *name);
    return new_node(YL_AST_IDENTIFIER, "<error>", current(p));
  }
  advance_token(p);  // COUNT
  *operation = "COUNT";
  if (consume(p, YL_TOKEN_TO, "expected TO after COUNT") != nullptr) {
    if (const YLToken* name = consume(p, YL_TOKEN_IDENTIFIER, "expected numeric variable after COUNT TO"))
      return token_node(YL_AST_IDENTIFIER, *name);
  }
  return new_node(YL_AST_IDENTIFIER, "<error>", current(p));
}

// The clauses come in the order selection, WHERE, WITH replacement, options, INTO. As no unit is
// written, the unit is fixed to MATCHES and stands at the statement word.
YLAstNode* parse_replace(YLParser* p, const YLToken& statement, const YLNaturalSource& source) {
  YLNaturalSelection selection = parse_match_selection(p, statement, "REPLACE");
  YLAstNode* plan = parse_where_condition(p, "expected WHERE in REPLACE", "MATCHES");
  skip_eols(p);
  // WITH ends the condition by itself, as it is no AND, OR or FOLLOWED. When it is missing, a
  // placeholder literal fills the replacement's argument place.
  YLAstNode* replacement = expect_word(p, "WITH", "expected WITH replacement expression") != nullptr
                               ? parse_equality(p)
                               : literal_at("<error>", current(p).location);
  YLNaturalOptions options = default_options(statement);
  bool has_into = parse_options_until(p, "REPLACE", &options, true, nullptr, "INTO",
                                      "REPLACE requires INTO <destination>");
  YLAstNode* call = make_natural_operation_call(statement, source, "MATCHES", statement, plan, &options,
                                                selection, replacement, "REPLACE");
  return finish_into_statement(p, statement, "REPLACE", has_into, call);
}

// SPLIT has no selection clause, so it passes the default ALL. Its extra argument says whether
// KEEP DELIMITERS was given.
YLAstNode* parse_split(YLParser* p, const YLToken& statement, const YLNaturalSource& source) {
  YLAstNode* plan = parse_where_condition(p, "expected WHERE in SPLIT", "MATCHES");
  YLNaturalOptions options = default_options(statement);
  uint8_t keep_delimiters = 0;
  bool has_into = parse_options_until(p, "SPLIT", &options, true, &keep_delimiters, "INTO",
                                      "SPLIT requires INTO <destination>");
  YLAstNode* call = make_natural_operation_call(
      statement, source, "MATCHES", statement, plan, &options, default_selection(statement),
      literal_at(keep_delimiters ? ".T." : ".F.", statement.location), "SPLIT");
  return finish_into_statement(p, statement, "SPLIT", has_into, call);
}

// The condition applies to the whole text, hence the unit TEXT in both the condition and the call.
// There is no selection, and LIMIT is not accepted.
YLAstNode* parse_validate(YLParser* p, const YLToken& statement, const YLNaturalSource& source) {
  YLAstNode* plan = parse_where_condition(p, "expected WHERE in VALIDATE", "TEXT");
  YLNaturalOptions options = default_options(statement);
  bool has_into = parse_options_until(p, "VALIDATE", &options, false, nullptr, "INTO",
                                      "VALIDATE requires INTO <destination>");
  YLAstNode* call = make_natural_operation_call(statement, source, "TEXT", statement, plan, &options,
                                                default_selection(statement),
                                                literal_at(".T.", statement.location), "VALIDATE");
  return finish_into_statement(p, statement, "VALIDATE", has_into, call);
}

// ENDITERATE or END ITERATE, an optional repetition of the match variable, and the line end.
void parse_iterate_close(YLParser* p, const std::string& variable) {
  // The caller has seen ENDITERATE or END as the current word, so when the first doesn't match,
  // the token to step over is END.
  if (!match_word(p, "ENDITERATE")) {
    advance_token(p);  // END
    if (expect_word(p, "ITERATE", "expected ITERATE after END") == nullptr) {
      require_statement_end(p, "ENDITERATE");
      return;
    }
  }
  if (check(p, YL_TOKEN_IDENTIFIER)) {
    const YLToken& name = advance_token(p);
    // A wrong name is reported, but the block is closed all the same, so one typing error doesn't
    // make the rest of the program part of the loop.
    if (!token_is_word(name, variable)) {
      parser_error_at(p, name, "QRG1009", "ENDITERATE variable '%s' does not match '%s'",
                      token_text(name).c_str(), variable.c_str());
    }
  }
  require_statement_end(p, "ENDITERATE");
}

// The statements of an ITERATE body up to and including its closing words.
YLAstNode* parse_iterate_body(YLParser* p, const std::string& variable) {
  YLAstNode* block = new_node(YL_AST_BLOCK, nullptr, current(p));
  // Bodies nest through parse_statement back into this function, so each one takes a nesting
  // level. On refusal the parser stands at EOF and the empty block is returned.
  NestingScope nesting(p);
  if (!nesting.ok()) return block;
  for (;;) {
    skip_eols(p);
    // The closing words are ordinary identifiers to the lexer, so they must be tested before
    // parse_statement could take them as the start of a statement.
    if (check(p, YL_TOKEN_IDENTIFIER) && (check_word(p, "ENDITERATE") || check_word(p, "END"))) {
      parse_iterate_close(p, variable);
      return block;
    }
    // The foreign closing keyword is reported but stays unread, so an enclosing block can still
    // end with it.
    if (at_end(p) || is_closing_keyword(current(p).type)) {
      parser_error_at(p, current(p), "QRG1001", "expected ENDITERATE to close ITERATE block; found %s",
                      yl_token_type_name(current(p).type));
      return block;
    }
    uint64_t before = p->position;
    YLAstNode* statement = parse_statement(p);
    // parse_statement may return without moving. The token is then skipped and the node freed, as
    // otherwise the loop would see the same token forever.
    if (p->position == before) {
      yl_ast_free(statement);
      parser_error_at(p, current(p), "QRG1001", "unable to parse statement inside ITERATE block");
      advance_token(p);
      continue;
    }
    yl_ast_add_child(block, statement);
  }
}

// [WITH] INDEX and the index variable after the match variable; nullptr when absent.
YLAstNode* parse_iterate_index(YLParser* p) {
  // nullptr stands both for no index clause and for a clause whose name is missing; the second
  // case has been reported by then.
  const char* expectation;
  if (match_word(p, "WITH")) {
    expect_word(p, "INDEX", "expected INDEX after WITH");
    expectation = "expected index variable after WITH INDEX";
  } else if (match_word(p, "INDEX")) {
    expectation = "expected index variable after INDEX";
  } else {
    return nullptr;
  }
  const YLToken* name = consume(p, YL_TOKEN_IDENTIFIER, expectation);
  return name != nullptr ? token_node(YL_AST_IDENTIFIER, *name) : nullptr;
}

YLAstNode* parse_iterate(YLParser* p, const YLToken& statement, const YLNaturalSource& source) {
  YLNaturalSelection selection = parse_match_selection(p, statement, "ITERATE");
  YLAstNode* plan = parse_where_condition(p, "expected WHERE in ITERATE", "MATCHES");
  YLNaturalOptions options = default_options(statement);
  bool has_as = parse_options_until(p, "ITERATE", &options, true, nullptr, "AS",
                                    "ITERATE requires AS <match-variable> [WITH INDEX <index-variable>]");
  const YLToken* variable =
      has_as ? consume(p, YL_TOKEN_IDENTIFIER, "expected match variable after AS") : nullptr;
  // Tried only when the match variable was found, since the index clause comes directly after it.
  YLAstNode* index = variable != nullptr ? parse_iterate_index(p) : nullptr;
  YLAstNode* call = make_natural_operation_call(statement, source, "MATCHES", statement, plan, &options,
                                                selection, literal_at(".T.", statement.location), "ITERATE");
  YLAstNode* loop = new_node(YL_AST_FOR_EACH, "ITERATE", statement);
  // Without a match variable the header can't be trusted, so the loop gets an error identifier,
  // the call and an empty block, and the lines after it are left to the caller.
  if (variable == nullptr) {
    yl_ast_add_child(loop, new_node(YL_AST_IDENTIFIER, "<error>", current(p)));
    yl_ast_add_child(loop, call);
    yl_ast_add_child(loop, new_node(YL_AST_BLOCK, nullptr, current(p)));
    return loop;
  }
  yl_ast_add_child(loop, index);
  yl_ast_add_child(loop, token_node(YL_AST_IDENTIFIER, *variable));
  yl_ast_add_child(loop, call);
  // The header must be finished before the body starts. By now its condition is complete too, so
  // statements in the body may reset the condition counters.
  require_statement_end(p, "ITERATE header");
  yl_ast_add_child(loop, parse_iterate_body(p, token_text(*variable)));
  return loop;
}

}  // namespace

YLAstNode* parse_find_statement(YLParser* p) {
  const YLToken& statement = advance_token(p);
  YLNaturalSource source;
  if (!parse_natural_source(p, "FIND", true, statement, &source)) {
    // Without FROM nothing else of the line is interpreted: it is skipped, and an empty expression
    // statement takes its place.
    synchronize_to_eol(p);
    return new_node(YL_AST_EXPR_STMT, nullptr, statement);
  }
  YLNaturalSelection selection = parse_find_selection(p, statement);
  skip_eols(p);
  // Taken before the unit is consumed, so the unit argument of the call stands at the word as
  // written.
  const YLToken& unit_token = current(p);
  const char* unit = parse_find_unit(p);
  if (std::string_view(selection.word) == "ALTERNATE")
    parse_alternate_start(p, &selection, "expected WITH after ALTERNATE unit STARTING");
  YLAstNode* plan = parse_where_condition(p, "expected WHERE after FIND unit", unit);
  YLNaturalOptions options = default_options(statement);
  bool details = false;
  // Also the value used when EOF ends the loop before INTO or COUNT was seen.
  const char* operation = "INTO";
  YLAstNode* target = nullptr;
  // Options and WITH DETAILS may come in any order and over several lines. Setting `target` ends
  // the loop, which happens at INTO, COUNT or EOF.
  while (target == nullptr) {
    skip_eols(p);
    if (at_end(p)) {
      target = new_node(YL_AST_IDENTIFIER, "<error>", current(p));
    } else if (parse_natural_option(p, &options, "FIND", true)) {
    } else if (match_word(p, "WITH")) {
      expect_word(p, "DETAILS", "expected DETAILS after WITH");
      details = true;
    } else if (check_word(p, "INTO") || check_word(p, "COUNT")) {
      target = parse_find_result(p, &operation);
    } else {
      parser_error_at(p, current(p), "QRG1501", "FIND requires INTO <variable> or COUNT TO <variable>");
      // Skipping one token per report keeps the loop moving, so it comes to a closing clause or to
      // EOF in the end.
      advance_token(p);
    }
  }
  YLAstNode* call =
      make_natural_operation_call(statement, source, unit, unit_token, plan, &options, selection,
                                  literal_at(details ? ".T." : ".F.", statement.location), operation);
  require_statement_end(p, "FIND statement");
  return natural_assignment(statement, "FIND", target, call);
}

YLAstNode* parse_natural_pattern_statement(YLParser* p) {
  const YLToken& statement = advance_token(p);
  // Turns the word as written into a fixed literal used in messages and node texts. ITERATE is the
  // fallback, so the caller must have checked that the word is one of the four.
  const char* word = token_is_word(statement, "REPLACE")    ? "REPLACE"
                     : token_is_word(statement, "SPLIT")    ? "SPLIT"
                     : token_is_word(statement, "VALIDATE") ? "VALIDATE"
                                                            : "ITERATE";
  YLNaturalSource source;
  // The result can be ignored: false is returned only for FIND, so `source` is filled here in
  // every case.
  parse_natural_source(p, word, false, statement, &source);
  // The four words differ in their first letter, so one character is enough to choose the
  // function.
  switch (word[0]) {
    case 'R':
      return parse_replace(p, statement, source);
    case 'S':
      return parse_split(p, statement, source);
    case 'V':
      return parse_validate(p, statement, source);
    default:
      return parse_iterate(p, statement, source);
  }
}

}  // namespace yl_parser
