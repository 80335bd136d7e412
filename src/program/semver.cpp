// Semantic versions: strict parsing, ordering and constraint matching.
#include "program/semver.h"

#include <optional>
#include <string_view>

namespace {

// Parses three-part versions and tests them against constraints made of clauses separated by
// blanks or commas. A constraint is walked clause by clause: the operator is split off, the rest
// is read as a partial version, and the pair is evaluated against the parsed version. All clauses
// must hold, and the first that is malformed or fails ends the walk. The same walk without a
// version checks syntax alone. Parsing works on views into the caller's text, and this constant is
// the largest component it accepts.
constexpr uint64_t kMaxComponent = UINT64_MAX;

// A fixed ASCII set, so the result does not depend on the locale.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
// The whole piece must be the wildcard; "1x" is not one and is later refused as a number.
bool is_wildcard(std::string_view s) {
  return s == "x" || s == "X" || s == "*";
}

std::string_view trim_leading(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}

bool is_blank(std::string_view s) {
  return trim_leading(s).empty();
}

// One strict component: digits only, no leading zero unless "0", at most 2^64 - 1.
std::optional<uint64_t> parse_component(std::string_view s) {
  // The empty case also catches doubled dots, as in "1..3", where the middle piece is empty.
  if (s.empty() || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so the sum below cannot wrap. With value 1844674407370955161,
    // digit 5 still fits and gives 2^64 - 1, while digit 6 lowers the limit to 1844674407370955160
    // and is refused.
    if (value > (kMaxComponent - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<YLSemver> parse_strict(std::string_view text) {
  text = trim_leading(text);
  size_t end = 0;
  while (end < text.size() && !is_space(text[end])) ++end;
  // Only white space may follow the version, so "1.2.3 x" is refused.
  if (!is_blank(text.substr(end))) return std::nullopt;
  std::string_view body = text.substr(0, end);
  uint64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t dot = body.find('.');
    bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    auto component = parse_component(body.substr(0, dot));
    if (!component) return std::nullopt;
    parts[i] = *component;
    if (!last) body.remove_prefix(dot + 1);
  }
  return YLSemver{parts[0], parts[1], parts[2]};
}

// Components not given stay 0, so ">=1.2" compares against 1.2.0. "1.x" yields version 1.0.0,
// count 2 and first_wildcard 2.
struct PartialVersion {
  YLSemver version{0, 0, 0};
  int count = 0;           // components given, wildcards included
  int first_wildcard = 0;  // 1-based position of the first wildcard, 0 when none
};

std::optional<PartialVersion> parse_partial(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);  // "1.2." reads as "1.2"
  // Also refuses an operator cut off from its number: in ">= 1.2" the clause ends at the blank,
  // and nothing is left after the operator.
  if (s.empty()) return std::nullopt;
  PartialVersion partial;
  uint64_t* slots[3] = {&partial.version.major, &partial.version.minor, &partial.version.patch};
  while (true) {
    // Reached with three pieces read only if another dot followed, so a fourth piece is refused.
    if (partial.count == 3) return std::nullopt;
    size_t dot = s.find('.');
    std::string_view piece = s.substr(0, dot);
    ++partial.count;
    if (is_wildcard(piece)) {
      if (partial.first_wildcard == 0) partial.first_wildcard = partial.count;
    } else {
      // Only wildcards may follow a wildcard: "1.x.x" is accepted, "1.x.3" is not.
      if (partial.first_wildcard != 0) return std::nullopt;
      auto component = parse_component(piece);
      if (!component) return std::nullopt;
      *slots[partial.count - 1] = *component;
    }
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return partial;
}

enum class Op { kEqual, kGreater, kAtLeast, kLess, kAtMost, kCaret, kTilde };

// Removes the operator from the caller's view, so what remains is the partial version.
Op split_operator(std::string_view& clause) {
  struct Prefix {
    std::string_view text;
    Op op;
  };
  // The two-character operators must come before their one-character beginnings; otherwise ">=1"
  // would match ">" and leave "=1" to fail as a number.
  static constexpr Prefix kPrefixes[] = {{">=", Op::kAtLeast}, {">", Op::kGreater}, {"<=", Op::kAtMost},
                                         {"<", Op::kLess},     {"^", Op::kCaret},   {"~", Op::kTilde},
                                         {"=", Op::kEqual}};
  for (const Prefix& p : kPrefixes) {
    if (clause.substr(0, p.text.size()) == p.text) {
      clause.remove_prefix(p.text.size());
      return p.op;
    }
  }
  return Op::kEqual;
}

int compare(const YLSemver& a, const YLSemver& b) {
  return yl_semver_compare(&a, &b);
}

// kAbort marks a range whose upper bound cannot be represented. match_constraint treats it like
// kFails.
enum class ClauseResult { kHolds, kFails, kAbort };

// The lower bound is included, the upper one is not.
ClauseResult within(const YLSemver& v, const YLSemver& lower, const YLSemver& upper) {
  return compare(v, lower) >= 0 && compare(v, upper) < 0 ? ClauseResult::kHolds : ClauseResult::kFails;
}

ClauseResult evaluate(const YLSemver& v, Op op, const PartialVersion& p) {
  const YLSemver& target = p.version;
  auto holds = [](bool b) { return b ? ClauseResult::kHolds : ClauseResult::kFails; };
  // Wildcards are settled before the operator is looked at, so the operator plays no part in such
  // a clause.
  if (p.first_wildcard == 1) return ClauseResult::kHolds;
  if (p.first_wildcard == 2) return holds(v.major == target.major);
  if (p.first_wildcard == 3) return holds(v.major == target.major && v.minor == target.minor);
  switch (op) {
    case Op::kGreater:
      return holds(compare(v, target) > 0);
    case Op::kAtLeast:
      return holds(compare(v, target) >= 0);
    case Op::kLess:
      return holds(compare(v, target) < 0);
    case Op::kAtMost:
      return holds(compare(v, target) <= 0);
    case Op::kCaret: {
      YLSemver upper{0, 0, 0};
      // The leftmost nonzero component is the one raised: ^1.2.3 ends before 2.0.0, ^0.2.3 before
      // 0.3.0 and ^0.0.3 before 0.0.4.
      uint64_t bumped = target.major != 0 ? target.major : target.minor != 0 ? target.minor : target.patch;
      // Adding 1 to the largest value would wrap to 0 and put the upper bound below the lower one.
      if (bumped == kMaxComponent) return ClauseResult::kAbort;
      if (target.major != 0)
        upper = {target.major + 1, 0, 0};
      else if (target.minor != 0)
        upper = {0, target.minor + 1, 0};
      else
        upper = {0, 0, target.patch + 1};
      return within(v, target, upper);
    }
    case Op::kTilde: {
      // With one component the major is raised, otherwise the minor: ~1 covers 1.0.0 up to 2.0.0,
      // and ~1.2.3 covers 1.2.3 up to 1.3.0, upper ends excluded.
      bool major_only = p.count == 1;
      if ((major_only ? target.major : target.minor) == kMaxComponent) return ClauseResult::kAbort;
      YLSemver upper =
          major_only ? YLSemver{target.major + 1, 0, 0} : YLSemver{target.major, target.minor + 1, 0};
      return within(v, target, upper);
    }
    case Op::kEqual:
      // Equality looks only at the components given, so "1.2" holds for 1.2.9.
      if (p.count == 3) return holds(compare(v, target) == 0);
      if (p.count == 2) return holds(v.major == target.major && v.minor == target.minor);
      return holds(v.major == target.major);
  }
  return ClauseResult::kFails;
}

// Walks the clauses of a constraint; with no version, checks syntax only.
bool match_constraint(const YLSemver* version, const char* constraint) {
  if (constraint == nullptr) return true;
  std::string_view rest = trim_leading(constraint);
  if (rest.empty()) return true;
  if (rest.front() == '*' && is_blank(rest.substr(1))) return true;
  while (!rest.empty()) {
    // Refuses a leading comma and, since one comma is consumed after each clause, a doubled one as
    // well. A single trailing comma passes.
    if (rest.front() == ',') return false;
    size_t end = 0;
    while (end < rest.size() && !is_space(rest[end]) && rest[end] != ',') ++end;
    std::string_view clause = rest.substr(0, end);
    // The clause has at least one character, because blanks and commas were ruled out at its
    // start, so every round shortens rest.
    rest.remove_prefix(end);
    Op op = split_operator(clause);
    auto partial = parse_partial(clause);
    if (!partial) return false;
    if (version != nullptr && evaluate(*version, op, *partial) != ClauseResult::kHolds) return false;
    rest = trim_leading(rest);
    if (!rest.empty() && rest.front() == ',') rest = trim_leading(rest.substr(1));
  }
  return true;
}

}  // namespace

extern "C" bool yl_semver_parse(const char* text, YLSemver* out) {
  if (text == nullptr) return false;
  auto parsed = parse_strict(text);
  if (!parsed) return false;
  if (out != nullptr) *out = *parsed;
  return true;
}

extern "C" bool yl_semver_is_valid(const char* text) {
  return yl_semver_parse(text, nullptr);
}

extern "C" int yl_semver_compare(const YLSemver* a, const YLSemver* b) {
  // Both pointers are read unchecked and must not be null.
  const uint64_t left[3] = {a->major, a->minor, a->patch};
  const uint64_t right[3] = {b->major, b->minor, b->patch};
  for (int i = 0; i < 3; ++i) {
    if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
  }
  return 0;
}

extern "C" bool yl_semver_satisfies(const char* version, const char* constraint) {
  YLSemver parsed;
  // The version is parsed first, so an invalid one fails even against a null constraint.
  if (!yl_semver_parse(version, &parsed)) return false;
  return match_constraint(&parsed, constraint);
}

extern "C" bool yl_semver_constraint_is_valid(const char* constraint) {
  // No clause is evaluated, so a well-formed range that no version can meet, such as
  // ^18446744073709551615, still counts as valid.
  return match_constraint(nullptr, constraint);
}
