/* Whole-text natural-pattern operations: VALIDATE, REPLACE with its template, SPLIT. */
#include "builtins/library/natural_text.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "builtins/library/regex.h"

using namespace qarvi::builtins;

namespace {

using qarvi_regex::MatchWorkspace;

constexpr size_t kFirstOutputRoom = 256;

// The REPLACE output: grows by doubling from 256 bytes, never past 64 MiB.
class OutputText {
 public:
  OutputText() = default;
  ~OutputText() { std::free(bytes_); }
  OutputText(const OutputText&) = delete;
  OutputText& operator=(const OutputText&) = delete;

  std::string_view text() const { return {bytes_ != nullptr ? bytes_ : "", length_}; }

  // On failure the text gathered so far is unchanged, because both tests come before the copy.
  // Even an empty piece allocates the first buffer, since the room asked for includes one byte
  // beyond the text.
  bool append(std::string_view piece, QarviRegexError* error) {
    // length_ stays at or below the limit, so the subtraction cannot wrap, whereas adding first
    // could overflow for a huge piece. Output of exactly 67108864 bytes still passes.
    if (piece.size() > kQfOutputMaxBytes - length_)
      return qf_error_set(error, QARVI_REGEX_LIMIT_EXCEEDED, 0, length_ + static_cast<uint64_t>(piece.size()),
                          "QRG1704", "Natural Pattern output exceeds the %u-byte limit", kQfOutputMaxBytes);
    if (length_ + piece.size() + 1 > capacity_ && !grow(length_ + piece.size() + 1))
      return qf_error_set(error, QARVI_REGEX_OUT_OF_MEMORY, 0, 0, "QRG1600",
                          "cannot allocate Natural Pattern output");
    // An empty view may carry a null pointer, which memcpy must not receive even for zero bytes.
    if (!piece.empty()) std::memcpy(bytes_ + length_, piece.data(), piece.size());
    length_ += piece.size();
    return true;
  }

 private:
  bool grow(size_t needed) {
    size_t capacity = capacity_ == 0 ? kFirstOutputRoom : capacity_;
    // Above half of the limit plus one, doubling would overshoot, so the capacity jumps to the
    // limit plus one: 33554432 still doubles to 67108864, and the next step gives 67108865.
    while (capacity < needed)
      capacity = capacity > (kQfOutputMaxBytes + 1) / 2 ? kQfOutputMaxBytes + 1 : capacity * 2;
    // A failed realloc leaves the old block alive; bytes_ is replaced only after the check, so the
    // destructor still frees it.
    char* grown = static_cast<char*>(std::realloc(bytes_, capacity));
    if (grown == nullptr) return false;
    bytes_ = grown;
    capacity_ = capacity;
    return true;
  }

  char* bytes_ = nullptr;
  size_t length_ = 0;
  size_t capacity_ = 0;
};

bool is_digit(char byte) {
  return byte >= '0' && byte <= '9';
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char byte : text)
    if (!is_digit(byte)) return false;
  return true;
}

bool replace_error(QarviRegexError* error, uint64_t offset, const char* message) {
  return qf_error_set(error, QARVI_REGEX_REPLACE_ERROR, 0, offset, "QRG1306", "%s", message);
}

// The group the reference names, appended to the output (nothing for a group
// that did not take part).
bool qf_append_capture_group(OutputText* output, const QarviFindCaptures& captures,
                             std::string_view reference, bool numeric, QarviRegexError* error) {
  const YLValue* value = nullptr;
  if (numeric) {
    if (reference.empty()) return replace_error(error, 0, "empty numeric capture reference");
    uint64_t number = 0;
    const auto parsed = std::from_chars(reference.data(), reference.data() + reference.size(), number);
    // A number too large for 64 bits gives an error code, and trailing bytes leave ptr short of
    // the end; both are refused instead of using a prefix of the digits.
    if (parsed.ec != std::errc() || parsed.ptr != reference.data() + reference.size())
      return replace_error(error, 0, "invalid numeric capture reference");
    if (number >= yl_array_count(&captures.groups))
      return qf_error_set(error, QARVI_REGEX_REPLACE_ERROR, 0, 0, "QRG1306",
                          "replacement refers to missing capture $%llu",
                          static_cast<unsigned long long>(number));
    // Group 0 is the whole match and group n sits at index n, as qf_capture_snapshot() stores an
    // entry for each group, NULL ones included.
    value = yl_array_at(&captures.groups, static_cast<size_t>(number));
  } else {
    if (captures.named_groups.kind != YL_VALUE_MAP)
      return replace_error(error, 0, "replacement has no named captures");
    value = qf_map_get(&captures.named_groups, reference);
    if (value == nullptr)
      return qf_error_set(error, QARVI_REGEX_REPLACE_ERROR, 0, 0, "QRG1306",
                          "replacement refers to unknown capture '%.*s'", static_cast<int>(reference.size()),
                          reference.data());
  }
  // Success with nothing appended: "<$2>" becomes "<>" when group 2 did not take part in the
  // match.
  if (value->kind == YL_VALUE_NULL) return true;
  std::string_view text;
  if (!qf_string_view(value, &text))
    return qf_error_set(error, QARVI_REGEX_RUNTIME_ERROR, 0, 0, "QRG1306", "capture value is not a STRING");
  return output->append(text, error);
}

// The template scanned left to right: "$$", "$&", "$" digits, "${...}" and "$<...>" are references;
// every other byte, a lone "$" among them, is copied.
bool expand_template(std::string_view replacement, const QarviFindCaptures& captures, OutputText* output,
                     QarviRegexError* error) {
  size_t i = 0;
  // Only the template is scanned; captured text goes straight to the output, so a "$" inside a
  // capture is not expanded again. For "a$1b" with group 1 "X" the steps append "a", "X" and "b".
  while (i < replacement.size()) {
    const size_t dollar = replacement.find('$', i);
    if (dollar != i) {
      const size_t end = dollar == std::string_view::npos ? replacement.size() : dollar;
      if (!output->append(replacement.substr(i, end - i), error)) return false;
      i = end;
      continue;
    }
    if (i + 1 == replacement.size()) return output->append("$", error);
    const char next = replacement[i + 1];
    if (next == '$') {
      if (!output->append("$", error)) return false;
      i += 2;
    } else if (next == '&') {
      if (!qf_append_capture_group(output, captures, "0", true, error)) return false;
      i += 2;
    } else if (is_digit(next)) {
      // The digit run is taken whole: "$10" means group 10 and fails when the pattern has fewer
      // groups. Group 1 followed by a zero is written "${1}0".
      size_t end = i + 1;
      while (end < replacement.size() && is_digit(replacement[end])) ++end;
      if (!qf_append_capture_group(output, captures, replacement.substr(i + 1, end - i - 1), true, error))
        return false;
      i = end;
    } else if (next == '{' || next == '<') {
      const size_t close = replacement.find(next == '{' ? '}' : '>', i + 2);
      if (close == std::string_view::npos)
        return replace_error(error, i + 1, "unterminated replacement capture reference");
      const std::string_view name = replacement.substr(i + 2, close - i - 2);
      if (!qf_append_capture_group(output, captures, name, all_digits(name), error)) return false;
      i = close + 1;
    } else {
      if (!output->append("$", error)) return false;
      i += 1;
    }
  }
  return true;
}

// Whether match k (1-based) of `total` is chosen by the selection.
bool selected(const QarviFindSelection& selection, uint64_t k, uint64_t total) {
  const uint64_t n = static_cast<uint64_t>(selection.count);
  switch (selection.selector) {
    case QarviFindSelector::kAll:
      return true;
    case QarviFindSelector::kFirst:
      return k <= n;
    case QarviFindSelector::kLast:
      // The first test keeps total - n from wrapping when more matches are asked for than exist.
      // With 5 matches and a count of 2, matches 4 and 5 are chosen.
      return n >= total || k > total - n;
    case QarviFindSelector::kAlternate: {
      const uint64_t s = static_cast<uint64_t>(selection.start);
      // k is tested against s first, since the unsigned difference would wrap. A start of 2 picks
      // matches 2, 4, 6.
      return k >= s && (k - s) % 2 == 0;
    }
    case QarviFindSelector::kExceptFirst:
      return k > n;
    case QarviFindSelector::kExceptLast:
      return n < total && k <= total - n;
  }
  return false;
}

bool append_piece(YLValue* array, std::string_view piece, QarviRegexError* error) {
  YLValue text = yl_value_null();
  if (!yl_value_try_string_n(nullptr, piece.data(), piece.size(), &text))
    return qf_error_set(error, QARVI_REGEX_OUT_OF_MEMORY, 0, 0, "QRG1600", "cannot allocate SPLIT part");
  if (!yl_array_append(array, text))
    return qf_error_set(error, QARVI_REGEX_OUT_OF_MEMORY, 0, 0, "QRG1600", "cannot append SPLIT part");
  return true;
}

// Matches must come in order, without overlap and inside the text; otherwise the unsigned lengths
// the callers compute from them would wrap and substr() could throw.
bool range_is_valid(const QarviFindMatch& match, uint64_t previous_end, size_t length) {
  return match.start >= previous_end && match.end >= match.start && match.end <= length;
}

}  // namespace

QarviFindMatchList::~QarviFindMatchList() {
  for (QarviFindMatch& match : entries) qf_capture_release(&match.captures);
}

bool qf_collect_leaf_matches(const QarviFindCondition* condition, MatchWorkspace* workspace,
                             std::string_view text, bool with_captures, QarviFindMatchList* list,
                             QarviRegexError* error) {
  if (condition == nullptr || condition->kind != QARVI_FIND_CONDITION_LEAF)
    return qf_error_set(
        error, QARVI_REGEX_INVALID_ARGUMENT, 0, 0, "QRG1305",
        "REPLACE, SPLIT, and ITERATE require one non-Boolean Natural Pattern or REGEX condition");
  const QarviFindLeaf& leaf = condition->leaf;
  qarvi_regex::Subject subject{text};
  size_t position = 0;
  for (;;) {
    const int result = qf_leaf_match(leaf, workspace, &subject, position);
    if (result == PCRE2_ERROR_NOMATCH) return true;
    if (result < 0) return qf_match_failure(error, result, position, "Natural Pattern matching");
    // The ovector belongs to the leaf's match data and is overwritten by the next match, so
    // offsets and captures are taken out before the loop goes on.
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(leaf.match_data);
    QarviFindMatch match{ovector[0], ovector[1], {}};
    if (match.end < match.start || match.end > text.size())
      return qf_error_set(error, QARVI_REGEX_RUNTIME_ERROR, 0, position, "QRG1400",
                          "invalid Natural Pattern match range");
    if (with_captures && !qf_capture_snapshot(leaf, text, &match.captures, error)) {
      qf_capture_release(&match.captures);
      return false;
    }
    if (list->entries.size() >= kQfMaxCollectedMatches) {
      qf_capture_release(&match.captures);
      return qf_error_set(error, QARVI_REGEX_LIMIT_EXCEEDED, 0, kQfMaxCollectedMatches, "QRG1702",
                          "Natural Pattern operation exceeds the %u-match limit", kQfMaxCollectedMatches);
    }
    list->entries.push_back(match);
    // Searching again from the end of an empty match would find it again. With "a*" over "aab" the
    // ranges are 0-2, 2-2 and 3-3, and the last one ends the search.
    if (match.start == match.end) {
      if (match.end >= text.size()) return true;
      position = match.end + qf_utf8_advance(text, match.end);
    } else {
      position = match.end;
    }
  }
}

namespace qarvi::builtins {

bool qf_validate(const QarviFindCondition* condition, MatchWorkspace* workspace, std::string_view text,
                 YLValue* result, QarviRegexError* error) {
  bool holds = false;
  // qf_condition_eval() refuses a null text pointer, which an empty view may have. No captures are
  // asked for, and the whole-text demand lies in the anchors put into the leaves when the
  // condition was built.
  if (!qf_condition_eval(condition, workspace, text.data() != nullptr ? text.data() : "", text.size(),
                         nullptr, &holds, error))
    return false;
  *result = yl_value_logical(holds);
  return true;
}

bool qf_replace(const QarviFindCondition* condition, MatchWorkspace* workspace, std::string_view text,
                const QarviFindSelection& selection, std::string_view replacement, YLValue* result,
                QarviRegexError* error) {
  QarviFindMatchList list;
  if (!qf_collect_leaf_matches(condition, workspace, text, true, &list, error)) return false;
  OutputText output;
  // The matches are gathered beforehand because the LAST and EXCEPT LAST selectors need the total
  // to judge a match.
  const uint64_t total = list.entries.size();
  uint64_t previous_end = 0;
  int64_t replaced = 0;
  for (uint64_t k = 1; k <= total; ++k) {
    const QarviFindMatch& match = list.entries[k - 1];
    if (!range_is_valid(match, previous_end, text.size()))
      return qf_error_set(error, QARVI_REGEX_RUNTIME_ERROR, 0, match.start, "QRG1400",
                          "invalid replacement match range");
    if (!output.append(text.substr(previous_end, match.start - previous_end), error)) return false;
    // The limit counts replacements made, not matches seen: with six matches, ALTERNATE from 1 and
    // a limit of 2, matches 1 and 3 are replaced. Later ones are copied as they stand.
    const bool replace =
        selected(selection, k, total) && !(selection.has_limit && replaced >= selection.limit);
    if (replace) {
      if (!expand_template(replacement, match.captures, &output, error)) return false;
      ++replaced;
    } else if (!output.append(text.substr(match.start, match.end - match.start), error)) {
      return false;
    }
    previous_end = match.end;
  }
  // Text outside the matches counts towards the output limit too, so a source longer than the
  // limit fails even with no match.
  if (!output.append(text.substr(previous_end), error)) return false;
  if (!yl_value_try_string_n(nullptr, output.text().data(), output.text().size(), result))
    return qf_error_set(error, QARVI_REGEX_OUT_OF_MEMORY, 0, 0, "QRG1600", "cannot allocate REPLACE result");
  return true;
}

bool qf_split(const QarviFindCondition* condition, MatchWorkspace* workspace, std::string_view text,
              const QarviFindSelection& selection, bool keep_delimiters, YLValue* result,
              QarviRegexError* error) {
  QarviFindMatchList list;
  // Of the selection only the limit is read here. The matches are still collected in full first,
  // so the match limit applies even when few cuts are wanted.
  if (!qf_collect_leaf_matches(condition, workspace, text, false, &list, error)) return false;
  YLValue pieces = yl_value_array();
  uint64_t previous_end = 0;
  int64_t used = 0;
  bool ok = true;
  for (const QarviFindMatch& match : list.entries) {
    // The limit counts cuts, so a limit of 1 turns "a,b,c" into "a" and "b,c".
    if (selection.has_limit && used >= selection.limit) break;
    if (!range_is_valid(match, previous_end, text.size())) {
      ok = qf_error_set(error, QARVI_REGEX_RUNTIME_ERROR, 0, match.start, "QRG1400",
                        "invalid SPLIT match range");
      break;
    }
    // Empty pieces are kept: ",a" cut at the comma gives "" and "a". With delimiters kept, "a,b"
    // gives "a", "," and "b".
    ok =
        append_piece(&pieces, text.substr(previous_end, match.start - previous_end), error) &&
        (!keep_delimiters || append_piece(&pieces, text.substr(match.start, match.end - match.start), error));
    if (!ok) break;
    previous_end = match.end;
    ++used;
  }
  // The rest after the last cut is added even when empty, so n cuts give n + 1 pieces besides the
  // delimiters, and a text without a match comes back as a single piece.
  ok = ok && append_piece(&pieces, text.substr(previous_end), error);
  if (!ok) {
    yl_value_release(&pieces);
    return false;
  }
  *result = pieces;
  return true;
}

}  // namespace qarvi::builtins
