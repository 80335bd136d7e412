// Strict versions, ordering and the constraint language, as tables of texts and verdicts.
#include "program/semver.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Spaces, tabs, line ends, \v and \f around a version are dropped, but a blank inside it, as in "1
// .2.3", makes it invalid. Each component must fit 64 bits: 18446744073709551615 passes and one
// more must fail, not wrap round to 0. A lone 0 is a number, while 01 is refused for its leading
// zero.
TEST(Semver, StrictVersionSyntax) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"1.2.3", true},
      {" 1.2.3  ", true},
      {"\t\n1.2.3\r\v\f", true},
      {"0.0.0", true},
      {"18446744073709551615.18446744073709551615.18446744073709551615", true},
      {"1.2", false},
      {"1.2.3.4", false},
      {"01.2.3", false},
      {"1.02.3", false},
      {"1.2.03", false},
      {"1.2.3-rc1", false},
      {"1.2.3+build", false},
      {"v1.2.3", false},
      {"18446744073709551616.0.0", false},
      {"99999999999999999999.0.0", false},
      {"1..3", false},
      {"1.2.", false},
      {".1.2", false},
      {"1.2.3 4", false},
      {"1 .2.3", false},
      {"+1.2.3", false},
      {"-1.2.3", false},
      {"", false},
      {"   ", false},
      {"1.x.3", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(yl_semver_is_valid(c.text), c.valid) << "'" << c.text << "'";
  }
  EXPECT_FALSE(yl_semver_is_valid(nullptr));
}

// The sevens are a marker. A parser that wrote components as it read them would have stored 1 in
// major before finding that "1.2" has no patch number, so a surviving 7 shows that a failed parse
// leaves the caller's major alone.
TEST(Semver, ParseFillsOnlyOnSuccess) {
  YLSemver v{7, 7, 7};
  EXPECT_FALSE(yl_semver_parse("1.2", &v));
  EXPECT_EQ(v.major, 7u);
  ASSERT_TRUE(yl_semver_parse(" 10.20.30 ", &v));
  EXPECT_EQ(v.major, 10u);
  EXPECT_EQ(v.minor, 20u);
  EXPECT_EQ(v.patch, 30u);
  // The largest component has to arrive whole, which a signed or narrower field could not manage.
  ASSERT_TRUE(yl_semver_parse("18446744073709551615.0.1", &v));
  EXPECT_EQ(v.major, UINT64_MAX);
}

// The rows with UINT64_MAX catch a comparison done by subtraction or on signed values, where the
// maximum would look like -1 and sort below 0. In 2.0.0 against 1.99.99 the major number decides,
// however large the later components are.
TEST(Semver, CompareIsUnsignedAndLexicographic) {
  struct Case {
    YLSemver a, b;
    int expected;
  } cases[] = {
      {{1, 2, 3}, {1, 2, 3}, 0},   {{1, 2, 3}, {1, 2, 4}, -1},          {{1, 3, 0}, {1, 2, 9}, 1},
      {{2, 0, 0}, {1, 99, 99}, 1}, {{0, 0, 0}, {UINT64_MAX, 0, 0}, -1}, {{UINT64_MAX, 0, 0}, {1, 0, 0}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(yl_semver_compare(&c.a, &c.b), c.expected);
    // Swapping the operands must flip the sign, and the equality check demands exactly -1, 0 or 1,
    // not just any negative or positive number.
    EXPECT_EQ(yl_semver_compare(&c.b, &c.a), -c.expected);
  }
}

struct MatchCase {
  const char* version;
  const char* constraint;
  // False covers both a version outside the range and a constraint that cannot be parsed, so a
  // false row does not tell the two apart. ConstraintSyntax does that.
  bool satisfied;
};

TEST(Semver, ConstraintMatching) {
  // Components left out count as zero after an ordering operator, so "<=1.2" takes 1.2.0 but not
  // 1.2.5, while a bare "1.2" ignores the patch. Caret stops at the next step of the first nonzero
  // component: "^0.2" ends before 0.3.0 and "^0.0.5" before 0.0.6. An upper bound is made by
  // adding one, which is impossible at the 64-bit maximum, so such a match fails even for the
  // version named; ">=" needs no upper bound and still holds.
  const MatchCase cases[] = {
      // Ranges and lists.
      {"1.2.3", ">=1.2.0 <2.0.0", true},
      {"1.2.3", ">=1.2.0, <2.0.0", true},
      {"1.2.3", ">=1.2.0 ,<2.0.0", true},
      {"1.2.3", "  >=1.2.0\t,\t<2.0.0 , ", true},
      {"2.0.0", ">=1.2.0 <2.0.0", false},
      {"1.2.3", ">1.2.3", false},
      {"1.2.4", ">1.2.3", true},
      {"1.0.1", ">1", true},
      {"1.0.0", ">1", false},
      {"1.2.5", "<=1.2", false},
      {"1.2.0", "<=1.2", true},
      {"1.1.9", "<1.2", true},
      // Equality by the components given.
      {"1.2.3", "1.2", true},
      {"1.2.3", "1", true},
      {"1.2.3", "=1.2.3", true},
      {"1.2.3", "1.2.3", true},
      {"1.2.3", "1.2.4", false},
      {"1.3.0", "1.2", false},
      {"1.2.3", "1.2.", true},
      // Tilde.
      {"1.2.3", "~1.2", true},
      {"1.2.3", "~1.1", false},
      {"1.9.9", "~1", true},
      {"2.0.0", "~1", false},
      {"1.2.9", "~1.2.3", true},
      {"1.2.2", "~1.2.3", false},
      {"1.3.0", "~1.2.3", false},
      // Caret.
      {"1.2.3", "^1.0.5", true},
      {"1.0.4", "^1.0.5", false},
      {"1.99.0", "^1", true},
      {"2.0.0", "^1", false},
      {"1.2.3", "^0.1.0", false},
      {"0.2.5", "^0.2", true},
      {"0.3.0", "^0.2", false},
      {"0.0.5", "^0.0.5", true},
      {"0.0.6", "^0.0.5", false},
      {"0.0.5", "^0.0.4", false},
      {"0.0.5", "^0.0", false},
      {"0.0.0", "^0", true},
      {"0.0.1", "^0", false},
      {"0.0.0", "^0.0", true},
      {"0.0.0", "^0.0.0", true},
      // Wildcards drop the operator.
      {"1.2.3", "*", true},
      {"1.2.3", " *  ", true},
      {"1.2.3", "x", true},
      {"1.2.3", "X", true},
      {"1.2.3", "1.x", true},
      {"1.2.3", "1.x.x", true},
      {"1.2.3", "1.2.x", true},
      {"1.3.0", "1.2.*", false},
      {"1.2.3", "<1.x", true},
      {"1.2.3", ">=1.x", true},
      {"1.2.3", "^1.x", true},
      {"1.2.3", "2.x", false},
      {"1.2.3", ">2.x", false},
      {"5.0.0", ">=x", true},
      // Empty and missing constraints hold.
      {"1.2.3", "", true},
      {"1.2.3", "   ", true},
      {"1.2.3", nullptr, true},
      // A failing clause stops evaluation; later syntax is not checked.
      {"1.2.3", ">2 1..2", false},
      // Syntax errors.
      {"1.2.3", ">= 1.0.0", false},
      {"1.2.3", ",>=1.0.0", false},
      {"1.2.3", ">=1.0.0,,<2.0.0", false},
      {"1.2.3", "1.x.3", false},
      {"1.2.3", ">", false},
      {"1.2.3", "^", false},
      {"1.2.3", "01.2", false},
      // Invalid versions satisfy nothing.
      {"1.0", nullptr, false},
      {"1.0", "", false},
      {"1.0", "*", false},
      {nullptr, nullptr, false},
      // Bounds that cannot be raised make the match false.
      {"18446744073709551615.0.0", "^18446744073709551615.0.0", false},
      {"0.18446744073709551615.0", "^0.18446744073709551615", false},
      {"0.0.18446744073709551615", "^0.0.18446744073709551615", false},
      {"18446744073709551615.0.0", "~18446744073709551615", false},
      {"1.18446744073709551615.0", "~1.18446744073709551615", false},
      {"18446744073709551615.0.0", ">=18446744073709551615", true},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(yl_semver_satisfies(c.version, c.constraint), c.satisfied)
        << "version '" << (c.version ? c.version : "(null)") << "' constraint '"
        << (c.constraint ? c.constraint : "(null)") << "'";
  }
}

// Here no version is involved, so a row tests the grammar alone. One trailing comma is allowed, a
// leading or doubled one is not. After a wildcard only wildcards may follow: "1.x.x" passes and
// "1.x.3" fails. "^18446744073709551615.0.0" is valid text even though ConstraintMatching shows it
// rejecting its own version.
TEST(Semver, ConstraintSyntax) {
  struct Case {
    const char* constraint;
    bool valid;
  } cases[] = {
      {nullptr, true},
      {"", true},
      {"  ", true},
      {"*", true},
      {">=1.0.0 <2.0.0,", true},
      {">=1.0.0 <2.0.0 , ", true},
      {"1.2.", true},
      {"^0", true},
      {"~1.2.3", true},
      {"=1", true},
      {"1.x.x", true},
      {"x.x.x", true},
      {"*.*", true},
      {"18446744073709551615", true},
      {">=1.0.0", true},
      {"^18446744073709551615.0.0", true},
      {",>=1.0.0", false},
      {">=1.0.0,,<2.0.0", false},
      {">= 1.0.0", false},
      {"1.x.3", false},
      {"x.1", false},
      {">", false},
      {"=", false},
      {"^", false},
      {"~", false},
      {"1..2", false},
      {".1", false},
      {"1.2.3.4", false},
      {"01", false},
      {"1.2.3-rc1", false},
      {"v1", false},
      {"18446744073709551616", false},
      {"xx", false},
      {">=>=1", false},
      {",", false},
      {"1 ,, 2", false},
      {"*1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(yl_semver_constraint_is_valid(c.constraint), c.valid)
        << "'" << (c.constraint ? c.constraint : "(null)") << "'";
  }
}

}  // namespace
