/* Whole-text natural-pattern operations: VALIDATE tells whether a whole text satisfies a condition,
 * REPLACE rewrites the matches of a one-leaf condition with a template ("$1", "${name}", "$&", "$$"),
 * SPLIT cuts the text at them. They run inside the FIND engine (builtins/library/find.h) on the whole
 * text of its source, with its condition tree, match workspace and error record. Not a public header.
 *
 * Ownership: the condition, workspace and text are borrowed; the result slot receives one reference
 * for the caller on success and stays NULL on failure. Match lists and output buffers live for the
 * call. */
#ifndef QARVI_BUILTINS_LIBRARY_NATURAL_TEXT_H
#define QARVI_BUILTINS_LIBRARY_NATURAL_TEXT_H

#include <cstdint>
#include <string_view>
#include <vector>

#include "builtins/library/pattern_plan.h"

// The most matches REPLACE and SPLIT collect, and the longest REPLACE output.
constexpr uint32_t kQfMaxCollectedMatches = 100000;
constexpr uint32_t kQfOutputMaxBytes = 67108864;

enum class QarviFindSelector { kAll, kFirst, kLast, kAlternate, kExceptFirst, kExceptLast };

// Which matches an operation uses: the selector with its count and ALTERNATE start, and the LIMIT.
struct QarviFindSelection {
  QarviFindSelector selector = QarviFindSelector::kAll;
  int64_t count = 0;
  int64_t start = 1;
  bool has_limit = false;
  int64_t limit = 0;
};

// One collected match: its offsets in the text and (for REPLACE) its captures.
struct QarviFindMatch {
  uint64_t start = 0;
  uint64_t end = 0;
  QarviFindCaptures captures;
};

// The matches of a one-leaf condition; releases every entry's captures when it goes.
class QarviFindMatchList {
 public:
  QarviFindMatchList() = default;
  ~QarviFindMatchList();
  QarviFindMatchList(const QarviFindMatchList&) = delete;
  QarviFindMatchList& operator=(const QarviFindMatchList&) = delete;

  std::vector<QarviFindMatch> entries;
};

// Every non-overlapping match of the one-leaf condition over the text, with their captures when asked;
// after an empty match the search goes on one character further.
bool qf_collect_leaf_matches(const QarviFindCondition* condition, qarvi_regex::MatchWorkspace* workspace,
                             std::string_view text, bool with_captures, QarviFindMatchList* list,
                             QarviRegexError* error);

namespace qarvi::builtins {

// LOGICAL: whether the condition (built for VALIDATE) holds for the whole text.
bool qf_validate(const QarviFindCondition* condition, qarvi_regex::MatchWorkspace* workspace,
                 std::string_view text, YLValue* result, QarviRegexError* error);

// STRING: the text with the selected matches (up to the LIMIT) replaced by the expanded template.
bool qf_replace(const QarviFindCondition* condition, qarvi_regex::MatchWorkspace* workspace,
                std::string_view text, const QarviFindSelection& selection, std::string_view replacement,
                YLValue* result, QarviRegexError* error);

// ARRAY of STRINGs: the pieces between the matches (up to the LIMIT), with the matches themselves when
// `keep_delimiters`.
bool qf_split(const QarviFindCondition* condition, qarvi_regex::MatchWorkspace* workspace,
              std::string_view text, const QarviFindSelection& selection, bool keep_delimiters,
              YLValue* result, QarviRegexError* error);

}  // namespace qarvi::builtins

#endif
