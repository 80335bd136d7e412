/* Natural-pattern plans: the condition MAP that the compiler writes from a WHERE clause becomes a tree
 * of AND, OR and NOT nodes whose leaves are compiled regular expressions. Every predicate and pattern
 * atom is a fixed fragment of regular-expression text (STARTS_WITH 'a.b' is '\Aa\.b', LETTER ONE_OR_MORE
 * is '(?:\p{L})+'); a tree is evaluated on one piece of text at a time, optionally keeping the captures
 * of the leaf that decided it. Also the small readers of plan and argument values the FIND engine
 * shares. Not a public header: the FIND engine's is builtins/library/find.h.
 *
 * Plan nodes: {"op": "AND"|"OR", "left", "right"}, {"op": "NOT", "child"}, {"op": "STARTS_WITH" |
 * "ENDS_WITH" | "CONTAINS" | "EQUALS", "value": STRING}, {"op": "IS_BLANK" | "IS_NOT_BLANK"},
 * {"op": "REGEX", "value": STRING or REGEX} and {"op": "PATTERN", "items": [atom MAP, ...]}; an atom
 * MAP has "atom", "quantifier" {"kind", "min", "max"}, "value", "value2" and "capture". Keys are
 * compared exactly, the op, atom and quantifier words ignoring ASCII case.
 *
 * Ownership: plans are borrowed. A tree belongs to whoever built it and is freed by
 * qf_condition_free; a captures record owns its two values, released by qf_capture_release. Errors go
 * into the caller's QarviRegexError. Nothing is shared between calls; no locks. */
#ifndef QARVI_BUILTINS_LIBRARY_PATTERN_PLAN_H
#define QARVI_BUILTINS_LIBRARY_PATTERN_PLAN_H

#include <cstdint>
#include <string>
#include <string_view>

#include "builtins/library/regex_engine.h"
#include "runtime/runtime.h"
#include "runtime/value.h"

// The size every generated pattern stays within.
constexpr size_t kQfPatternMaxBytes = 65536;
// How deep a plan may nest (the compiler's own syntax trees stop at this depth too).
constexpr uint32_t kQfPlanMaxDepth = 4096;
// The largest count a quantifier may carry.
constexpr int64_t kQfQuantifierMax = 1000000;

// What a leaf match leaves for the caller: the whole match's offsets in the evaluated text, and the
// groups: Groups an ARRAY from group 0 to the capture count (STRING, or NULL for a group that did not
// take part), NamedGroups a MAP from each group name to its text or NULL.
struct QarviFindCaptures {
  bool captured = false;
  uint64_t start = 0;
  uint64_t end = 0;
  YLValue groups{};
  YLValue named_groups{};
};

// Releases the target's values, takes the source's and leaves the source empty.
void qf_capture_move(QarviFindCaptures* target, QarviFindCaptures* source);

enum QarviFindConditionKind : uint32_t {
  QARVI_FIND_CONDITION_LEAF = 1,
  QARVI_FIND_CONDITION_AND = 2,
  QARVI_FIND_CONDITION_OR = 3,
  QARVI_FIND_CONDITION_NOT = 4
};

// A compiled leaf: the code, match data made from it (reused by every evaluation) and its capture count.
struct QarviFindLeaf {
  pcre2_code* code = nullptr;
  pcre2_match_data* match_data = nullptr;
  bool compiled = false;
  uint32_t capture_count = 0;
};

// One node: left is the first operand of AND and OR and the child of NOT.
struct QarviFindCondition {
  uint32_t kind = 0;
  QarviFindCondition* left = nullptr;
  QarviFindCondition* right = nullptr;
  QarviFindLeaf leaf;
};

// Builds the tree of `plan`; `flags` is the statement's FIND flags text ("u", "uim", ...), `validate`
// true for VALIDATE (PATTERN and REGEX leaves then must match the whole text). On success *out holds the
// root; on failure nothing is left built and *out is NULL.
bool qf_condition_build(YLExecutionContext* context, const YLValue* plan, std::string_view flags,
                        bool validate, QarviFindCondition** out, QarviRegexError* error);

// Writes one leaf's regular-expression text into *text and its flags into *leaf_flags (the statement's
// flags, merged with a REGEX value's own).
bool qf_build_pattern_leaf(const YLValue* node, std::string* text, std::string* leaf_flags,
                           YLExecutionContext* context, std::string_view flags, bool validate,
                           QarviRegexError* error);

// Compiles a leaf's text under its flags, with its match data.
bool qf_regex_compile(std::string_view text, std::string_view flags, QarviFindLeaf* leaf,
                      QarviRegexError* error);

// Frees a tree (NULL is ignored).
void qf_condition_free(QarviFindCondition* node);

// False on error; otherwise *matched tells whether the condition holds for the `length` bytes at
// `text`. With `captures`, a true condition leaves there the captures of the leaf that decided it
// (none for NOT). With `valid_utf8` the caller vouches that the bytes are well-formed UTF-8 (a FILE line,
// checked when it was read), so UTF matches skip their own check of them.
bool qf_condition_eval(const QarviFindCondition* node, qarvi_regex::MatchWorkspace* workspace,
                       const char* text, size_t length, QarviFindCaptures* captures, bool* matched,
                       QarviRegexError* error, bool valid_utf8 = false);

// The whole match and the groups of the leaf's last positive match over `text`, into *captures
// (released first).
bool qf_capture_snapshot(const QarviFindLeaf& leaf, std::string_view text, QarviFindCaptures* captures,
                         QarviRegexError* error);

/* ---- Readers shared with the FIND engine ------------------------------------------------------- */

// Replaces the record's failure ("FIND failed", OUT_OF_MEMORY "QRG1600" when the message cannot be made).
// Answers false.
bool qf_error_set(QarviRegexError* error, uint32_t status, int32_t number, uint64_t offset, const char* code,
                  const char* format, ...) __attribute__((format(printf, 6, 7)));

// A STRING value equal to `text` ignoring ASCII case, lengths equal.
bool qf_string_equals(const YLValue* value, const char* text);
// Two NUL-terminated texts equal ignoring ASCII case.
bool qf_iequal(const char* a, const char* b);
// The value under the STRING key `key` (compared exactly; borrowed), or NULL when absent or `map` is
// no MAP.
const YLValue* qf_map_get(const YLValue* map, std::string_view key);
// The bytes of a STRING value (false for other kinds).
bool qf_string_view(const YLValue* value, std::string_view* bytes);
// An INTEGER, an integral finite NUMBER within the signed 64-bit range, or a DECIMAL written as such an
// integer; otherwise TYPE_ERROR "QRG1002" "%s must be an integral numeric value, received %s".
bool qf_integer_value(const YLValue* value, int64_t* out, const char* what, QarviRegexError* error);
// True when the bytes are one character: as many as their first byte announces (2 for 110xxxxx, 3 for
// 1110xxxx, 4 for 11110xxx, else 1), or the whole of a lead byte's sequence cut short.
bool qf_single_utf8_character(std::string_view bytes);
// How far one character reaches from `offset`: the length its lead byte announces, 1 for any other
// byte or a sequence the text cuts short.
size_t qf_utf8_advance(std::string_view text, size_t offset);

namespace qarvi::builtins {

// Releases both values and clears the record.
void qf_capture_release(QarviFindCaptures* captures);

// One unanchored match of a leaf from `offset`, with the leaf's match data: pcre2_match's result.
int qf_leaf_match(const QarviFindLeaf& leaf, qarvi_regex::MatchWorkspace* workspace,
                  qarvi_regex::Subject* subject, size_t offset);

// A negative match result of `what` ("Natural Pattern matching", ...): MATCH_ERROR "QRG1400" "%s failed
// with PCRE2 code %d", but LIMIT_EXCEEDED "QRG1702" when the JIT stack ran out even at its largest.
bool qf_match_failure(QarviRegexError* error, int result, uint64_t offset, const char* what);

// The characters (bytes other than UTF-8 continuation bytes) among the bytes.
uint64_t qf_character_count(std::string_view bytes);

}  // namespace qarvi::builtins

#endif
