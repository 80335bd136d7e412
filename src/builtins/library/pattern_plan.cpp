/* Natural-pattern plans: the condition tree, the text of each leaf, its compilation and evaluation,
 * and the captures a leaf match leaves. */
#include "builtins/library/pattern_plan.h"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "builtins/library/regex.h"
#include "runtime/decimal.h"
#include "runtime/platform.h"

using namespace qarvi::builtins;

namespace {

using qarvi_regex::MatchWorkspace;
using qarvi_regex::Subject;

/* ---- Text buffers ------------------------------------------------------------------------------ */

// A generated pattern text of at most 65,536 bytes; an append that would pass that fails and changes
// nothing.
class PatternText {
 public:
  bool append(std::string_view bytes) {
    // text_ stays within the limit, so the subtraction cannot wrap; a text of exactly the limit is
    // accepted.
    if (bytes.size() > kQfPatternMaxBytes - text_.size()) return false;
    text_.append(bytes);
    return true;
  }
  bool append_u64(uint64_t number) { return append(std::to_string(number)); }
  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

bool is_regex_metacharacter(char byte) {
  // strchr also finds the terminating NUL of its list, so a NUL byte would count as a
  // metacharacter without the second test.
  return std::strchr("\\.^$|?*+()[]{}", byte) != nullptr && byte != '\0';
}

// The bytes as literal text; a NUL byte fails.
bool qf_append_regex_literal(PatternText* out, std::string_view bytes) {
  // Escaped into a separate string first, so that a NUL byte or a full buffer leaves *out
  // unchanged. "a.b" becomes "a\.b", and the added backslashes count towards the size limit.
  std::string escaped;
  for (const char byte : bytes) {
    if (byte == '\0') return false;
    if (is_regex_metacharacter(byte)) escaped += '\\';
    escaped += byte;
  }
  return out->append(escaped);
}

// The bytes inside a character class; NUL, line feed and carriage return fail.
bool qf_append_class_literal(PatternText* out, std::string_view bytes) {
  std::string escaped;
  for (const char byte : bytes) {
    if (byte == '\0' || byte == '\n' || byte == '\r') return false;
    // These bytes have a meaning inside brackets: the set "a-c" becomes "a\-c" and stands for
    // three characters, not for a range, and a leading "^" does not negate the class.
    if (byte == '-' || byte == '\\' || byte == ']' || byte == '^') escaped += '\\';
    escaped += byte;
  }
  return out->append(escaped);
}

bool has_error(const QarviRegexError* error) {
  return error != nullptr && error->status != QARVI_REGEX_OK;
}

bool out_of_memory(QarviRegexError* error, const char* message) {
  return qf_error_set(error, QARVI_REGEX_OUT_OF_MEMORY, 0, 0, "QRG1600", "%s", message);
}

// A build step that failed without saying why: the given general message.
bool unless_reported(QarviRegexError* error, const char* message) {
  // Builders may return false without filling the record, and this gives such a failure a message.
  // It looks only at the stored status, so the record must be clean when the build starts, or an
  // older error would be taken for the current one.
  return has_error(error) ? false : out_of_memory(error, message);
}

/* ---- Plan fields ------------------------------------------------------------------------------- */

bool qf_get_required_string(const YLValue* atom, const char* key, std::string_view* out,
                            QarviRegexError* error) {
  // A missing key yields a null value, which is refused here like a wrong kind, so both give the
  // same message.
  if (!qf_string_view(qf_map_get(atom, key), out))
    return qf_error_set(error, QARVI_REGEX_TYPE_ERROR, 0, 0, "QRG1200",
                        "pattern-plan field '%s' must be STRING", key);
  // qf_append_regex_literal() would refuse a NUL too, but silently; testing here lets the message
  // name the field.
  if (out->find('\0') != std::string_view::npos)
    return qf_error_set(error, QARVI_REGEX_TYPE_ERROR, 0, 0, "QRG1200",
                        "pattern-plan field '%s' contains NUL", key);
  return true;
}

bool qf_get_quantifier_count(const YLValue* quantifier, const char* key, uint64_t* count,
                             QarviRegexError* error) {
  const YLValue* value = qf_map_get(quantifier, key);
  const YLValue missing = yl_value_null();
  int64_t number = 0;
  // qf_integer_value() takes INTEGER, whole NUMBER and whole DECIMAL values, so 3 and 3.0 both
  // work; a missing count is reported as NULL.
  if (!qf_integer_value(value != nullptr ? value : &missing, &number, key, error)) return false;
  if (number < 0 || number > kQfQuantifierMax)
    return qf_error_set(error, QARVI_REGEX_INVALID_ARGUMENT, 0, 0, "QRG1202",
                        "quantifier %s must be between 0 and %llu", key,
                        static_cast<unsigned long long>(kQfQuantifierMax));
  *count = static_cast<uint64_t>(number);
  return true;
}

/* ---- Atoms ------------------------------------------------------------------------------------- */

enum class AtomKind { kLiteral, kFixed, kOneOf, kNoneOf, kBetween };

// The kind picks the builder in build_atom_text(), and the text is set only for fixed atoms.
// Zero-width atoms have quantifiable false, which also keeps append_atom() from grouping them.
struct AtomRow {
  const char* word;
  AtomKind kind;
  const char* text; /* the fragment of a fixed atom */
  bool quantifiable;
};

// Words are compared without regard to ASCII case. "(?s:.)" takes a line break whatever the flags,
// "\R" takes CR LF as one unit, and "^" and "$" reach inner lines only under the multiline option.
constexpr AtomRow kAtoms[] = {
    {"LITERAL", AtomKind::kLiteral, nullptr, true},
    {"LETTER", AtomKind::kFixed, "\\p{L}", true},
    {"DIGIT", AtomKind::kFixed, "\\p{Nd}", true},
    {"WHITESPACE", AtomKind::kFixed, "\\s", true},
    {"WORD_CHARACTER", AtomKind::kFixed, "[\\p{L}\\p{M}\\p{N}_]", true},
    {"ANY_CHARACTER", AtomKind::kFixed, "(?s:.)", true},
    {"NEWLINE", AtomKind::kFixed, "\\R", true},
    {"TAB", AtomKind::kFixed, "\\t", true},
    {"WORD_BOUNDARY", AtomKind::kFixed, "\\b", false},
    {"START_OF_TEXT", AtomKind::kFixed, "\\A", false},
    {"END_OF_TEXT", AtomKind::kFixed, "\\z", false},
    {"START_OF_LINE", AtomKind::kFixed, "^", false},
    {"END_OF_LINE", AtomKind::kFixed, "$", false},
    {"ONE_OF", AtomKind::kOneOf, nullptr, true},
    {"NONE_OF", AtomKind::kNoneOf, nullptr, true},
    {"CHARACTER_BETWEEN", AtomKind::kBetween, nullptr, true},
};

const AtomRow* atom_row(const YLValue* word) {
  for (const AtomRow& row : kAtoms)
    if (qf_string_equals(word, row.word)) return &row;
  return nullptr;
}

// A character set of ONE_OF or NONE_OF: "[" or "[^", the set, "]".
bool build_set(const YLValue* item, bool negated, PatternText* out, QarviRegexError* error) {
  std::string_view set;
  if (!qf_get_required_string(item, "value", &set, error)) return false;
  // Left through, an empty set would give "[]", where the regex syntax reads "]" as a member and
  // the class stays open.
  if (set.empty())
    return qf_error_set(error, QARVI_REGEX_INVALID_ARGUMENT, 0, 0, "QRG1201",
                        "ONE OF/NONE OF character set cannot be empty");
  return out->append(negated ? "[^" : "[") && qf_append_class_literal(out, set) && out->append("]");
}

bool build_range(const YLValue* item, PatternText* out, QarviRegexError* error) {
  std::string_view low;
  std::string_view high;
  if (!qf_get_required_string(item, "value", &low, error) ||
      !qf_get_required_string(item, "value2", &high, error))
    return false;
  if (!qf_single_utf8_character(low) || !qf_single_utf8_character(high))
    return qf_error_set(error, QARVI_REGEX_INVALID_ARGUMENT, 0, 0, "QRG1201",
                        "CHARACTER BETWEEN endpoints must each be one Unicode character");
  // The "-" between the endpoints is the only unescaped one, so an endpoint "-" is still literal;
  // "a" and "z" give "[a-z]". The order of the endpoints is not tested here: PCRE2 refuses a
  // reversed range when the leaf is compiled.
  return out->append("[") && qf_append_class_literal(out, low) && out->append("-") &&
         qf_append_class_literal(out, high) && out->append("]");
}

// The atom's own text; false with the record filled, or false alone when the text would not fit.
bool build_atom_text(const YLValue* item, const AtomRow& row, PatternText* out, QarviRegexError* error) {
  switch (row.kind) {
    case AtomKind::kLiteral: {
      std::string_view literal;
      return qf_get_required_string(item, "value", &literal, error) && qf_append_regex_literal(out, literal);
    }
    case AtomKind::kFixed:
      return out->append(row.text);
    case AtomKind::kOneOf:
      return build_set(item, false, out, error);
    case AtomKind::kNoneOf:
      return build_set(item, true, out, error);
    case AtomKind::kBetween:
      return build_range(item, out, error);
  }
  return false;
}

// The name goes into "(?<name>" unescaped, so only ASCII letters, digits and underscores may pass,
// and a digit may not come first, as PCRE2 requires.
bool is_capture_identifier(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (const char c : name)
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

// The capture group's opening text, "" when the atom is not captured.
bool capture_opening(const YLValue* item, std::string* opening, QarviRegexError* error) {
  const YLValue* capture = qf_map_get(item, "capture");
  if (capture == nullptr) return true;
  std::string_view name;
  if (!qf_string_view(capture, &name))
    return qf_error_set(error, QARVI_REGEX_TYPE_ERROR, 0, 0, "QRG1203", "CAPTURE name must be a STRING");
  // An empty name still captures, as a numbered group without a name.
  if (name.empty()) {
    *opening = "(";
    return true;
  }
  if (!is_capture_identifier(name))
    return qf_error_set(error, QARVI_REGEX_INVALID_ARGUMENT, 0, 0, "QRG1203",
                        "CAPTURE name must be a 1-128 character identifier");
  *opening = "(?<" + std::string(name) + ">";
  return true;
}

// The text is prefix, minimum, a comma when both counts are present, maximum, suffix. AT_LEAST 3
// gives "{3,}", AT_MOST 4 gives "{0,4}" and BETWEEN 2 and 5 gives "{2,5}".
struct QuantifierRow {
  const char* kind;
  const char* prefix;
  const char* min_key; /* NULL when the kind takes no minimum */
  const char* max_key;
  const char* suffix;
};

constexpr QuantifierRow kQuantifiers[] = {
    {"OPTIONAL", "?", nullptr, nullptr, ""},    {"ZERO_OR_MORE", "*", nullptr, nullptr, ""},
    {"ONE_OR_MORE", "+", nullptr, nullptr, ""}, {"EXACTLY", "{", "min", nullptr, "}"},
    {"AT_LEAST", "{", "min", nullptr, ",}"},    {"AT_MOST", "{0,", nullptr, "max", "}"},
    {"BETWEEN", "{", "min", "max", "}"},
};

// The quantifier's text ("" for ONE).
bool quantifier_text(const YLValue* quantifier, bool anchor, std::string* text, QarviRegexError* error) {
  std::string_view kind;
  if (!qf_string_view(qf_map_get(quantifier, "kind"), &kind))
    return qf_error_set(error, QARVI_REGEX_TYPE_ERROR, 0, 0, "QRG1200",
                        "pattern quantifier kind must be STRING");
  // Tested before the anchor rule, since an anchor atom also carries a quantifier map and ONE is
  // the kind it may have.
  if (kind == "ONE") return true;
  if (anchor)
    return qf_error_set(error, QARVI_REGEX_INVALID_ARGUMENT, 0, 0, "QRG1203",
                        "anchors and boundaries cannot be quantified");
  const QuantifierRow* row = nullptr;
  for (const QuantifierRow& candidate : kQuantifiers)
    if (qf_string_equals(qf_map_get(quantifier, "kind"), candidate.kind)) row = &candidate;
  if (row == nullptr)
    return qf_error_set(error, QARVI_REGEX_INVALID_ARGUMENT, 0, 0, "QRG1200",
                        "unknown natural-pattern quantifier '%.*s'", static_cast<int>(kind.size()),
                        kind.data());
  uint64_t min = 0;
  uint64_t max = 0;
  if (row->min_key != nullptr && !qf_get_quantifier_count(quantifier, row->min_key, &min, error))
    return false;
  if (row->max_key != nullptr && !qf_get_quantifier_count(quantifier, row->max_key, &max, error))
    return false;
  // Only BETWEEN has both counts. Equal ones are fine: 3 and 3 give "{3,3}".
  if (row->min_key != nullptr && row->max_key != nullptr && max < min)
    return qf_error_set(error, QARVI_REGEX_INVALID_ARGUMENT, 0, 0, "QRG1202",
                        "BETWEEN quantifier minimum exceeds maximum");
  *text = row->prefix;
  if (row->min_key != nullptr) *text += std::to_string(min);
  if (row->min_key != nullptr && row->max_key != nullptr) *text += ',';
  if (row->max_key != nullptr) *text += std::to_string(max);
  *text += row->suffix;
  return true;
}

// One atom of a PATTERN: [capture] [(?:] text [)] quantifier [)].
bool append_atom(const YLValue* item, PatternText* leaf, QarviRegexError* error) {
  if (item == nullptr || item->kind != YL_VALUE_MAP)
    return qf_error_set(error, QARVI_REGEX_TYPE_ERROR, 0, 0, "QRG1200", "natural-pattern atom must be a MAP");
  const YLValue* word = qf_map_get(item, "atom");
  const YLValue* quantifier = qf_map_get(item, "quantifier");
  if (word == nullptr || quantifier == nullptr || quantifier->kind != YL_VALUE_MAP)
    return qf_error_set(error, QARVI_REGEX_TYPE_ERROR, 0, 0, "QRG1200", "natural-pattern atom is incomplete");
  const AtomRow* row = atom_row(word);
  if (row == nullptr) {
    std::string_view shown;
    qf_string_view(word, &shown);
    return qf_error_set(error, QARVI_REGEX_INVALID_ARGUMENT, 0, 0, "QRG1200",
                        "unknown natural-pattern atom '%.*s'", static_cast<int>(shown.size()), shown.data());
  }
  PatternText atom;
  if (!build_atom_text(item, *row, &atom, error))
    return unless_reported(error, "cannot build natural pattern");
  std::string opening;
  std::string quantity;
  if (!capture_opening(item, &opening, error) ||
      !quantifier_text(quantifier, !row->quantifiable, &quantity, error))
    return false;
  // A quantifier binds to the last item alone: without the group, "abc" with OPTIONAL would be
  // "abc?" and make just the "c" optional. A one-byte text needs no group.
  const bool grouped = row->quantifiable && atom.text().size() > 1;
  // The capture encloses the quantifier, so it holds the whole repetition: LITERAL "ab",
  // ONE_OR_MORE, captured as x, gives "(?<x>(?:ab)+)". A failure midway leaves part of the atom in
  // the leaf, which qf_build_pattern_leaf() then discards.
  const bool fits = leaf->append(opening) && (!grouped || leaf->append("(?:")) && leaf->append(atom.text()) &&
                    (!grouped || leaf->append(")")) && leaf->append(quantity) &&
                    (opening.empty() || leaf->append(")"));
  return fits || out_of_memory(error, "natural pattern exceeds its size limit");
}

bool append_pattern(const YLValue* node, PatternText* leaf, QarviRegexError* error) {
  const YLValue* items = qf_map_get(node, "items");
  if (items == nullptr || items->kind != YL_VALUE_ARRAY || yl_array_count(items) == 0)
    return qf_error_set(error, QARVI_REGEX_TYPE_ERROR, 0, 0, "QRG1200",
                        "PATTERN condition requires at least one atom");
  // Atoms are joined in list order with nothing between them; LITERAL "v" and then DIGIT with
  // ONE_OR_MORE give "v(?:\p{Nd})+".
  for (size_t i = 0; i < yl_array_count(items); ++i)
    if (!append_atom(yl_array_at(items, i), leaf, error)) return false;
  return true;
}

/* ---- Predicates and REGEX leaves --------------------------------------------------------------- */

struct PredicateRow {
  const char* op;
  const char* before;
  const char* after;
};

// The op is turned into anchors around the escaped value: EQUALS "a.b" becomes "\Aa\.b\z", while
// CONTAINS adds none and finds the value anywhere.
constexpr PredicateRow kPredicates[] = {
    {"STARTS_WITH", "\\A", ""}, {"ENDS_WITH", "", "\\z"}, {"CONTAINS", "", ""}, {"EQUALS", "\\A", "\\z"}};

bool append_predicate(const YLValue* node, const PredicateRow& row, PatternText* leaf,
                      QarviRegexError* error) {
  std::string_view value;
  if (!qf_string_view(qf_map_get(node, "value"), &value))
    return qf_error_set(error, QARVI_REGEX_TYPE_ERROR, 0, 0, "QRG1200",
                        "natural string predicate requires a STRING value");
  return leaf->append(row.before) && qf_append_regex_literal(leaf, value) && leaf->append(row.after);
}

// The statement's flags, then the REGEX's, each byte once in first-seen order; the statement's
// character mode gives way to the REGEX's.
std::string merge_flags(std::string_view statement, std::string_view regex) {
  // With statement flags "iu" and regex flags "am" the "u" is dropped and the result is "iam".
  // When the regex names no mode, the statement's stays.
  const bool regex_ascii = regex.find('a') != std::string_view::npos;
  const bool regex_unicode = regex.find('u') != std::string_view::npos;
  std::string merged;
  auto add = [&merged](char byte) {
    if (merged.find(byte) == std::string::npos) merged += byte;
  };
  for (const char byte : statement) {
    if ((byte == 'u' && regex_ascii) || (byte == 'a' && regex_unicode)) continue;
    add(byte);
  }
  for (const char byte : regex) add(byte);
  return merged;
}

// A text answer of one of the REGEX value's methods, into *out.
bool regex_method_text(YLExecutionContext* context, const YLValue* regex, const char* method,
                       std::string* out, QarviRegexError* error) {
  YLValue answer = yl_value_null();
  if (!qarvi_regex_invoke(context, regex, method, nullptr, 0, &answer, error)) return false;
  // The bytes are copied before the release below, since they belong to the answer.
  out->assign(yl_value_string_data(&answer), yl_value_string_length(&answer));
  yl_value_release(&answer);
  return true;
}

bool append_regex(const YLValue* node, PatternText* leaf, std::string* leaf_flags,
                  YLExecutionContext* context, QarviRegexError* error) {
  const YLValue* value = qf_map_get(node, "value");
  std::string_view text;
  // A REGEX value brings its own flags along, and they are merged into those of the statement; a
  // STRING is used under the statement's flags as they are. In both cases the pattern text goes in
  // unescaped, as regex syntax.
  if (value != nullptr && qarvi_regex_value_is(value)) {
    std::string pattern;
    std::string flags;
    if (!regex_method_text(context, value, "Pattern", &pattern, error) ||
        !regex_method_text(context, value, "Flags", &flags, error))
      return false;
    *leaf_flags = merge_flags(*leaf_flags, flags);
    return leaf->append(pattern);
  }
  if (!qf_string_view(value, &text))
    return qf_error_set(error, QARVI_REGEX_TYPE_ERROR, 0, 0, "QRG1200",
                        "MATCHES REGEX requires STRING or REGEX");
  return leaf->append(text);
}

// The text of one leaf's op; false with the record filled, or false alone when the text would not fit.
bool append_leaf_body(const YLValue* node, const YLValue* op, PatternText* leaf, std::string* leaf_flags,
                      YLExecutionContext* context, QarviRegexError* error) {
  for (const PredicateRow& row : kPredicates)
    if (qf_string_equals(op, row.op)) return append_predicate(node, row, leaf, error);
  // Only the empty text is blank here; a text of spaces is not.
  if (qf_string_equals(op, "IS_BLANK")) return leaf->append("\\A\\z");
  // The s option lets "." take line breaks, so a text of a single line feed is not blank either.
  if (qf_string_equals(op, "IS_NOT_BLANK")) return leaf->append("(?s:\\A.+\\z)");
  if (qf_string_equals(op, "REGEX")) return append_regex(node, leaf, leaf_flags, context, error);
  if (qf_string_equals(op, "PATTERN")) return append_pattern(node, leaf, error);
  const std::string_view text{yl_value_string_data(op), yl_value_string_length(op)};
  return qf_error_set(error, QARVI_REGEX_INVALID_ARGUMENT, 0, 0, "QRG1200",
                      "unknown natural condition '%.*s'", static_cast<int>(text.size()), text.data());
}

/* ---- The tree ---------------------------------------------------------------------------------- */

bool build_node(YLExecutionContext* context, const YLValue* plan, std::string_view flags, bool validate,
                uint32_t depth, QarviFindCondition** out, QarviRegexError* error);

bool build_operands(YLExecutionContext* context, const YLValue* plan, std::string_view flags, bool validate,
                    uint32_t depth, QarviFindCondition* node, QarviRegexError* error) {
  // The single operand of NOT is kept in left, where eval_node() looks for it; right stays unset.
  if (node->kind == QARVI_FIND_CONDITION_NOT)
    return build_node(context, qf_map_get(plan, "child"), flags, validate, depth + 1, &node->left, error);
  return build_node(context, qf_map_get(plan, "left"), flags, validate, depth + 1, &node->left, error) &&
         build_node(context, qf_map_get(plan, "right"), flags, validate, depth + 1, &node->right, error);
}

bool build_node(YLExecutionContext* context, const YLValue* plan, std::string_view flags, bool validate,
                uint32_t depth, QarviFindCondition** out, QarviRegexError* error) {
  *out = nullptr;
  // A missing operand arrives here as a null plan, so build_operands() needs no test of its own.
  if (plan == nullptr || plan->kind != YL_VALUE_MAP)
    return qf_error_set(error, QARVI_REGEX_TYPE_ERROR, 0, 0, "QRG1200", "FIND condition plan must be a MAP");
  const YLValue* op = qf_map_get(plan, "op");
  if (op == nullptr || op->kind != YL_VALUE_STRING)
    return qf_error_set(error, QARVI_REGEX_TYPE_ERROR, 0, 0, "QRG1200", "FIND condition plan is missing op");
  // The root has depth 0, so the tree has at most kQfPlanMaxDepth levels. The bound also limits
  // the recursion of eval_node() and qf_condition_free(), which go as deep as the tree.
  if (depth >= kQfPlanMaxDepth)
    return qf_error_set(error, QARVI_REGEX_LIMIT_EXCEEDED, 0, depth, "QRG1705",
                        "Natural Pattern condition nesting exceeds the %u-level safety limit",
                        kQfPlanMaxDepth);
  auto* node = new (std::nothrow) QarviFindCondition();
  if (node == nullptr) return out_of_memory(error, "cannot allocate FIND condition");
  bool ok = false;
  if (qf_string_equals(op, "AND") || qf_string_equals(op, "OR") || qf_string_equals(op, "NOT")) {
    node->kind = qf_string_equals(op, "AND")  ? QARVI_FIND_CONDITION_AND
                 : qf_string_equals(op, "OR") ? QARVI_FIND_CONDITION_OR
                                              : QARVI_FIND_CONDITION_NOT;
    ok = build_operands(context, plan, flags, validate, depth, node, error);
  } else {
    node->kind = QARVI_FIND_CONDITION_LEAF;
    std::string text;
    std::string leaf_flags;
    // The flags passed to the compiler are the leaf's own, which a REGEX value may have changed
    // while the text was built.
    ok = qf_build_pattern_leaf(plan, &text, &leaf_flags, context, flags, validate, error) &&
         qf_regex_compile(text, leaf_flags, &node->leaf, error);
  }
  if (!ok) {
    // Frees the operands already built and the leaf's compiled code along with the node; *out
    // stays NULL.
    qf_condition_free(node);
    return false;
  }
  *out = node;
  return true;
}

/* ---- Evaluation -------------------------------------------------------------------------------- */

// A scratch captures record released when it goes.
struct ScratchCaptures {
  QarviFindCaptures record;
  ~ScratchCaptures() { qf_capture_release(&record); }
};

bool eval_node(const QarviFindCondition* node, MatchWorkspace* workspace, const Subject& subject,
               QarviFindCaptures* captures, bool* matched, QarviRegexError* error);

bool eval_leaf(const QarviFindLeaf& leaf, MatchWorkspace* workspace, const Subject& subject,
               QarviFindCaptures* captures, bool* matched, QarviRegexError* error) {
  if (!leaf.compiled || leaf.code == nullptr)
    return qf_error_set(error, QARVI_REGEX_INVALID_ARGUMENT, 0, 0, "QRG1000",
                        "invalid FIND match invocation");
  Subject own = subject;  // what one leaf learns of the bytes may not hold under another's flags
  const int result = qf_leaf_match(leaf, workspace, &own, 0);
  // No match is a successful evaluation; *matched is already false from eval_node().
  if (result == PCRE2_ERROR_NOMATCH) return true;
  if (result < 0) return qf_match_failure(error, result, 0, "regular-expression matching");
  *matched = true;
  // If the snapshot fails, *matched is already true, so callers must look at the return value
  // first.
  return captures == nullptr || qf_capture_snapshot(leaf, subject.bytes, captures, error);
}

bool eval_operand(const QarviFindCondition* node, MatchWorkspace* workspace, const Subject& subject,
                  ScratchCaptures* scratch, bool* matched, QarviRegexError* error) {
  // Operands get a scratch record even when the caller wants no captures, because AND decides by
  // its captured field which side to hand on.
  return eval_node(node, workspace, subject, &scratch->record, matched, error);
}

bool eval_node(const QarviFindCondition* node, MatchWorkspace* workspace, const Subject& subject,
               QarviFindCaptures* captures, bool* matched, QarviRegexError* error) {
  *matched = false;
  switch (node != nullptr ? node->kind : 0) {
    case QARVI_FIND_CONDITION_LEAF:
      return eval_leaf(node->leaf, workspace, subject, captures, matched, error);
    // What the operand captured is dropped: a NOT that holds has no match to show, so *captures
    // stays as it was.
    case QARVI_FIND_CONDITION_NOT: {
      ScratchCaptures child;
      bool inner = false;
      if (!eval_operand(node->left, workspace, subject, &child, &inner, error)) return false;
      *matched = !inner;
      return true;
    }
    case QARVI_FIND_CONDITION_AND: {
      ScratchCaptures left;
      ScratchCaptures right;
      bool holds = false;
      if (!eval_operand(node->left, workspace, subject, &left, &holds, error)) return false;
      // The right side is not evaluated once the left one fails, so an error in matching it does
      // not arise either.
      if (!holds) return true;
      if (!eval_operand(node->right, workspace, subject, &right, &holds, error)) return false;
      *matched = holds;
      // The left side's captures win; the right side's are taken when the left has none, as with
      // NOT on the left.
      if (holds && captures != nullptr)
        qf_capture_move(captures, left.record.captured ? &left.record : &right.record);
      return true;
    }
    case QARVI_FIND_CONDITION_OR: {
      ScratchCaptures scratch;
      bool holds = false;
      if (!eval_operand(node->left, workspace, subject, &scratch, &holds, error)) return false;
      if (!holds) {
        // Empties the record before the right side reuses it, so nothing of the failed left side
        // is passed on.
        qf_capture_release(&scratch.record);
        if (!eval_operand(node->right, workspace, subject, &scratch, &holds, error)) return false;
      }
      *matched = holds;
      if (holds && captures != nullptr) qf_capture_move(captures, &scratch.record);
      return true;
    }
    default:
      return qf_error_set(error, QARVI_REGEX_RUNTIME_ERROR, 0, 0, "QRG1200", "invalid FIND condition node");
  }
}

// The group of the last match between two ovector entries, or NULL when it did not take part.
bool group_value(const PCRE2_SIZE* ovector, uint32_t group, std::string_view text, YLValue* out,
                 QarviRegexError* error) {
  *out = yl_value_null();
  // Each group has two entries, so group 2 uses 4 and 5. A group that matched nothing but did take
  // part, with start equal to end, becomes an empty STRING and not NULL.
  const PCRE2_SIZE start = ovector[2 * group];
  const PCRE2_SIZE end = ovector[2 * group + 1];
  if (start == PCRE2_UNSET || end == PCRE2_UNSET || end < start || end > text.size()) return true;
  if (yl_value_try_string_n(nullptr, text.data() + start, end - start, out)) return true;
  return out_of_memory(error, "cannot retain FIND capture group");
}

bool snapshot_names(const QarviFindLeaf& leaf, const PCRE2_SIZE* ovector, std::string_view text,
                    YLValue* named, QarviRegexError* error) {
  uint32_t count = 0;
  uint32_t entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(leaf.code, PCRE2_INFO_NAMECOUNT, &count);
  pcre2_pattern_info(leaf.code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(leaf.code, PCRE2_INFO_NAMETABLE, &table);
  for (uint32_t i = 0; i < count && table != nullptr; ++i) {
    // PCRE2 lays the names out in entries of equal size: two bytes with the group number, high
    // byte first, then the NUL-terminated name. Bytes 0 and 3 mean group 3.
    const PCRE2_SPTR entry = table + static_cast<size_t>(i) * entry_size;
    const uint32_t group = (static_cast<uint32_t>(entry[0]) << 8) | entry[1];
    if (group > leaf.capture_count) continue;
    YLValue value = yl_value_null();
    if (!group_value(ovector, group, text, &value, error)) return false;
    YLValue key = yl_value_null();
    const char* name = reinterpret_cast<const char*>(entry + 2);
    if (!yl_value_try_string_n(nullptr, name, std::strlen(name), &key)) {
      yl_value_release(&value);
      return out_of_memory(error, "cannot retain named FIND capture");
    }
    if (!yl_map_set(named, key, value)) return out_of_memory(error, "cannot retain named FIND capture");
  }
  return true;
}

}  // namespace

/* ---- Captures ---------------------------------------------------------------------------------- */

namespace qarvi::builtins {

// The record is reset as well, so releasing it again does not give up the same references twice.
void qf_capture_release(QarviFindCaptures* captures) {
  yl_value_release(&captures->groups);
  yl_value_release(&captures->named_groups);
  *captures = QarviFindCaptures{};
}

}  // namespace qarvi::builtins

void qf_capture_move(QarviFindCaptures* target, QarviFindCaptures* source) {
  // Without this test the release below would destroy the captures that are about to be moved.
  if (target == source) return;
  // The target's old references go first; after the copy the source is reset, so that the two
  // records do not own the same references.
  qf_capture_release(target);
  *target = *source;
  *source = QarviFindCaptures{};
}

bool qf_capture_snapshot(const QarviFindLeaf& leaf, std::string_view text, QarviFindCaptures* captures,
                         QarviRegexError* error) {
  // A record may be reused, so old contents go first. If a later step fails the record is left
  // partly filled, and the caller must release it.
  qf_capture_release(captures);
  // Reads the leaf's latest match, so it has to run before that leaf is matched again.
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(leaf.match_data);
  captures->captured = true;
  captures->start = ovector[0];
  captures->end = ovector[1];
  captures->groups = yl_value_array();
  captures->named_groups = yl_value_map();
  // Group 0, the whole match, comes first. Groups that did not take part are appended as NULL,
  // which keeps the array index equal to the group number: for "(a)|(b)" on "b" the array is "b",
  // NULL, "b".
  for (uint32_t group = 0; group <= leaf.capture_count; ++group) {
    YLValue value = yl_value_null();
    if (!group_value(ovector, group, text, &value, error)) return false;
    if (!yl_array_append(&captures->groups, value))
      return out_of_memory(error, "cannot append FIND capture group");
  }
  return snapshot_names(leaf, ovector, text, &captures->named_groups, error);
}

/* ---- Building ---------------------------------------------------------------------------------- */

bool qf_build_pattern_leaf(const YLValue* node, std::string* text, std::string* leaf_flags,
                           YLExecutionContext* context, std::string_view flags, bool validate,
                           QarviRegexError* error) {
  const YLValue* op = qf_map_get(node, "op");
  if (op == nullptr || op->kind != YL_VALUE_STRING)
    return qf_error_set(error, QARVI_REGEX_TYPE_ERROR, 0, 0, "QRG1200",
                        "pattern condition requires a STRING op");
  *leaf_flags = flags.empty() ? std::string("u") : std::string(flags);
  // Under VALIDATE these two must cover the whole text. The group keeps the anchors around
  // alternatives: "a|b" becomes "\A(?:a|b)\z", where "\Aa|b\z" would accept "ax". The other ops
  // keep their own anchors, so CONTAINS remains a search.
  const bool wrapped = validate && (qf_string_equals(op, "PATTERN") || qf_string_equals(op, "REGEX"));
  PatternText leaf;
  // *leaf_flags must be set before this call, since a REGEX value merges its flags into it. The
  // wrapper counts towards the size limit as well.
  const bool ok = (!wrapped || leaf.append("\\A(?:")) &&
                  append_leaf_body(node, op, &leaf, leaf_flags, context, error) &&
                  (!wrapped || leaf.append(")\\z"));
  if (!ok) return unless_reported(error, "generated natural pattern is too large");
  *text = leaf.take();
  return true;
}

bool qf_regex_compile(std::string_view text, std::string_view flags, QarviFindLeaf* leaf,
                      QarviRegexError* error) {
  if (text.size() > kQfPatternMaxBytes)
    return qf_error_set(error, QARVI_REGEX_LIMIT_EXCEEDED, 0, text.size(), "QRG1700",
                        "generated regular expression exceeds the %u-byte limit",
                        static_cast<unsigned>(kQfPatternMaxBytes));
  const qarvi_regex::FlagScan scan = qarvi_regex::scan_flags(flags);
  if (scan.fault == qarvi_regex::FlagScan::Fault::kUnknownByte)
    return qf_error_set(error, QARVI_REGEX_INVALID_FLAGS, scan.byte, scan.position, "QRG1003",
                        "unknown FIND RegEx flag '%c'", qarvi_regex::printable(scan.byte));
  if (scan.fault == qarvi_regex::FlagScan::Fault::kBothModes)
    return qf_error_set(error, QARVI_REGEX_INVALID_FLAGS, 0, 0, "QRG1003",
                        "RegEx flags 'a' and 'u' are mutually exclusive");
  int code = 0;
  size_t offset = 0;
  leaf->code = qarvi_regex::compile(text, scan.options, &code, &offset);
  if (leaf->code == nullptr) {
    char message[256];
    // The record keeps the zero-based offset while the message counts from one: an error at offset
    // 4 reads "at byte 5".
    return qf_error_set(error, QARVI_REGEX_COMPILE_ERROR, code, offset, "QRG1100",
                        "invalid generated regular expression at byte %zu: %s", offset + 1,
                        qarvi_regex::library_message(code, message) ? message : "unknown PCRE2 error");
  }
  // Sized for this pattern's groups and kept with the leaf, so one leaf serves one match at a
  // time: each match overwrites the last result.
  leaf->match_data = pcre2_match_data_create_from_pattern(leaf->code, nullptr);
  if (leaf->match_data == nullptr) {
    // The pointer is cleared after the free because qf_condition_free() would otherwise free the
    // code a second time when the build fails.
    pcre2_code_free(leaf->code);
    leaf->code = nullptr;
    return out_of_memory(error, "cannot allocate FIND match state");
  }
  pcre2_pattern_info(leaf->code, PCRE2_INFO_CAPTURECOUNT, &leaf->capture_count);
  // Set last, so eval_leaf() accepts only leaves with code, match data and capture count in place.
  leaf->compiled = true;
  return true;
}

bool qf_condition_build(YLExecutionContext* context, const YLValue* plan, std::string_view flags,
                        bool validate, QarviFindCondition** out, QarviRegexError* error) {
  return build_node(context, plan, flags, validate, 0, out, error);
}

void qf_condition_free(QarviFindCondition* node) {
  if (node == nullptr) return;
  // Operands go before the node that links to them. PCRE2's free functions do nothing on NULL, so
  // inner nodes and leaves that did not compile need no tests.
  qf_condition_free(node->left);
  qf_condition_free(node->right);
  pcre2_match_data_free(node->leaf.match_data);
  pcre2_code_free(node->leaf.code);
  delete node;
}

/* ---- Evaluation -------------------------------------------------------------------------------- */

bool qf_condition_eval(const QarviFindCondition* node, MatchWorkspace* workspace, const char* text,
                       size_t length, QarviFindCaptures* captures, bool* matched, QarviRegexError* error,
                       bool valid_utf8) {
  *matched = false;
  if (node == nullptr || text == nullptr)
    return qf_error_set(error, QARVI_REGEX_INVALID_ARGUMENT, 0, 0, "QRG1000",
                        "invalid FIND condition evaluation");
  // Bytes known to be valid UTF-8 are not checked again by every match.
  const Subject subject{{text, length}, valid_utf8 ? 0 : SIZE_MAX};
  return eval_node(node, workspace, subject, captures, matched, error);
}

namespace qarvi::builtins {

int qf_leaf_match(const QarviFindLeaf& leaf, MatchWorkspace* workspace, Subject* subject, size_t offset) {
  return workspace->match(leaf.code, *subject, offset, 0, leaf.match_data);
}

}  // namespace qarvi::builtins

/* ---- Readers ----------------------------------------------------------------------------------- */

bool qf_error_set(QarviRegexError* error, uint32_t status, int32_t number, uint64_t offset, const char* code,
                  const char* format, ...) {
  // Returns false so that callers can fail and report in one statement. The format is a printf
  // format, so plan text must be passed as an argument, not as the format.
  va_list arguments;
  va_start(arguments, format);
  qarvi_regex::error_setv(error, status, number, offset, code, "FIND failed", format, arguments);
  va_end(arguments);
  return false;
}

namespace qarvi::builtins {

bool qf_match_failure(QarviRegexError* error, int result, uint64_t offset, const char* what) {
  // Running out of JIT stack is a limit of the execution, not a bad pattern or text, so it gets
  // the limit status; the PCRE2 code stays in the record in both cases.
  if (result == PCRE2_ERROR_JIT_STACKLIMIT)
    return qf_error_set(error, QARVI_REGEX_LIMIT_EXCEEDED, result, offset, "QRG1702",
                        "%s exceeded the configured RegEx execution limit", what);
  return qf_error_set(error, QARVI_REGEX_MATCH_ERROR, result, offset, "QRG1400",
                      "%s failed with PCRE2 code %d", what, result);
}

}  // namespace qarvi::builtins

bool qf_string_equals(const YLValue* value, const char* text) {
  std::string_view bytes;
  // The length test comes first: it keeps text[i] in range below, and a STRING longer than the
  // word does not pass on its prefix.
  if (!qf_string_view(value, &bytes) || bytes.size() != std::strlen(text)) return false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Folds ASCII letters only, so bytes of multi-byte characters must be equal.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(bytes[i]) != lower(text[i])) return false;
  }
  return true;
}

bool qf_iequal(const char* a, const char* b) {
  return yl_ascii_iequal(a, b);
}

const YLValue* qf_map_get(const YLValue* map, std::string_view key) {
  // A null or non-MAP argument gives NULL, so lookups can be passed on to qf_string_view() without
  // a test in between.
  if (map == nullptr || map->kind != YL_VALUE_MAP) return nullptr;
  const size_t count = yl_map_count(map);
  for (size_t i = 0; i < count; ++i) {
    const YLMapEntry* entry = yl_map_entry_at(map, i);
    std::string_view name;
    // Keys that are not STRINGs are passed over, names are compared byte for byte and the first
    // hit wins. The pointer is borrowed from the map.
    if (qf_string_view(&entry->key, &name) && name == key) return &entry->value;
  }
  return nullptr;
}

// The view borrows the value's bytes and is good only while that value lives. On failure *bytes is
// left alone, so callers that print it start from an empty view.
bool qf_string_view(const YLValue* value, std::string_view* bytes) {
  if (value == nullptr || value->kind != YL_VALUE_STRING) return false;
  *bytes = {yl_value_string_data(value), yl_value_string_length(value)};
  return true;
}

namespace {

// The INTEGER a DECIMAL is, when its text is a whole number in the signed 64-bit range.
bool decimal_integer(const YLValue* value, int64_t* out) {
  char* text = yl_decimal_to_string(value);
  const size_t length = std::strlen(text);
  const char* digits = text[0] == '-' ? text + 1 : text;
  bool whole = *digits != '\0';
  for (const char* c = digits; *c != '\0'; ++c) whole = whole && *c >= '0' && *c <= '9';
  // Catches what the digit test cannot: "9223372036854775808" is all digits but one above the
  // largest signed 64-bit value, and from_chars() reports that.
  const auto parsed = std::from_chars(text, text + length, *out);
  whole = whole && parsed.ec == std::errc() && parsed.ptr == text + length;
  std::free(text);
  return whole;
}

}  // namespace

bool qf_integer_value(const YLValue* value, int64_t* out, const char* what, QarviRegexError* error) {
  *out = 0;
  if (value != nullptr && value->kind == YL_VALUE_INTEGER) {
    *out = value->as.integer;
    return true;
  }
  if (value != nullptr && value->kind == YL_VALUE_NUMBER) {
    const double number = value->as.number;
    // The bounds are -2^63 and 2^63, both exact as doubles. The upper one is excluded because it
    // does not fit int64_t, and casting such a value would be undefined.
    if (std::isfinite(number) && number == std::trunc(number) && number >= -9223372036854775808.0 &&
        number < 9223372036854775808.0) {
      *out = static_cast<int64_t>(number);
      return true;
    }
  }
  if (value != nullptr && value->kind == YL_VALUE_DECIMAL && decimal_integer(value, out)) return true;
  return qf_error_set(error, QARVI_REGEX_TYPE_ERROR, 0, 0, "QRG1002",
                      "%s must be an integral numeric value, received %s", what,
                      yl_value_kind_name(value != nullptr ? value->kind : YLValueKind{YL_VALUE_NULL}));
}

namespace {

// Only the lead byte is looked at: 0xC3 masked with 0xE0 gives 0xC0, so two bytes. ASCII,
// continuation bytes and invalid leads count as one.
size_t announced_length(unsigned char lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

bool qf_single_utf8_character(std::string_view bytes) {
  if (bytes.empty()) return false;
  const size_t announced = announced_length(static_cast<unsigned char>(bytes[0]));
  return bytes.size() <= announced;
}

size_t qf_utf8_advance(std::string_view text, size_t offset) {
  const size_t announced = announced_length(static_cast<unsigned char>(text[offset]));
  // A sequence cut off by the end of the text advances by one byte, so the result does not pass
  // the end.
  return announced <= text.size() - offset ? announced : 1;
}

namespace qarvi::builtins {

uint64_t qf_character_count(std::string_view bytes) {
  uint64_t count = 0;
  // Continuation bytes have the form 10xxxxxx and are left out, so "é", the bytes C3 A9, counts as
  // one. Nothing is validated.
  for (const char byte : bytes) count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
  return count;
}

}  // namespace qarvi::builtins
