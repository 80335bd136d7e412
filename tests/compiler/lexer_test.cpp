// Lexer behaviour beyond the golden corpus: token boundaries, locations, comments, continuation,
// strings and the dump format.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/lexer.h"
#include "compiler/support/front_end.h"
#include "support/printable.h"

namespace {

using qarvi_test::FrontEnd;

// The closing EOF is included, so expected lists have to end with it.
std::vector<uint32_t> types_of(const FrontEnd& run) {
  std::vector<uint32_t> types;
  for (uint64_t i = 0; i < run.tokens().count; ++i) types.push_back(run.tokens().items[i].type);
  return types;
}

// A token's text points into the source and has no terminator of its own; only its length marks
// the end.
std::string text_of(const YLToken& token) {
  return std::string(token.text, token.length);
}

// Even an empty text yields one token, so a reader of the array can count on an EOF. Lines and
// columns start at 1, offsets at 0.
TEST(LexerTest, EmptyTextYieldsOnlyEofAtTheStart) {
  FrontEnd run("", false);
  ASSERT_EQ(run.tokens().count, 1u);
  const YLToken& eof = run.tokens().items[0];
  EXPECT_EQ(eof.type, YL_TOKEN_EOF);
  EXPECT_EQ(eof.location.offset, 0u);
  EXPECT_EQ(eof.location.line, 1);
  EXPECT_EQ(eof.location.column, 1);
  EXPECT_EQ(eof.length, 0u);
  EXPECT_EQ(run.diagnostics().count, 0u);
}

TEST(LexerTest, SimpleAssignmentLineHasExactLocations) {
  FrontEnd run("x = 1\n", false);
  EXPECT_EQ(types_of(run), (std::vector<uint32_t>{YL_TOKEN_IDENTIFIER, YL_TOKEN_EQUAL, YL_TOKEN_NUMBER,
                                                  YL_TOKEN_EOL, YL_TOKEN_EOF}));
  const YLToken& eol = run.tokens().items[3];
  EXPECT_EQ(eol.location.line, 1);
  EXPECT_EQ(eol.location.column, 6);
  EXPECT_EQ(eol.location.offset, 5u);
  EXPECT_EQ(text_of(eol), "\n");
  const YLToken& eof = run.tokens().items[4];
  EXPECT_EQ(eof.location.line, 2);
  EXPECT_EQ(eof.location.column, 1);
  EXPECT_EQ(eof.location.offset, 6u);
}

// The pointers themselves are compared, not the characters: the path must be the caller's kName,
// and the second token must start at kSource + 4. The caller therefore has to keep both alive as
// long as the tokens. Freeing resets all three fields, and a null array is accepted.
TEST(LexerTest, TokensBorrowTheSourceNameAndText) {
  static const char kName[] = "borrowed.qarvi";
  static const char kSource[] = "abc def";
  YLDiag diagnostics;
  yl_diag_init(&diagnostics);
  YLTokenArray tokens = yl_lex_source(kName, kSource, &diagnostics);
  ASSERT_EQ(tokens.count, 3u);
  for (uint64_t i = 0; i < tokens.count; ++i) EXPECT_EQ(tokens.items[i].location.path, kName);
  EXPECT_EQ(tokens.items[1].text, kSource + 4);
  // Three tokens already get the full first allocation.
  EXPECT_EQ(tokens.capacity, 128u);
  yl_token_array_free(&tokens);
  EXPECT_EQ(tokens.items, nullptr);
  EXPECT_EQ(tokens.count, 0u);
  EXPECT_EQ(tokens.capacity, 0u);
  yl_token_array_free(nullptr);
  yl_diag_free(&diagnostics);
}

// The 300 bytes alternate between x and a blank, which gives 150 identifiers; with the EOF that
// makes 151 tokens. This is more than 128, so the array doubles once, to 256.
TEST(LexerTest, ArrayGrowsByDoublingFrom128) {
  std::string source(300, 'x');
  for (size_t i = 1; i < source.size(); i += 2) source[i] = ' ';
  FrontEnd run(source, false);
  EXPECT_EQ(run.tokens().count, 151u);
  EXPECT_EQ(run.tokens().capacity, 256u);
}

// The source is a C string, so a case cannot hold a NUL byte; that input has its own test below.
struct TypeCase {
  const char* source;
  std::vector<uint32_t> types;  // without the final EOF
};

// Tests are listed by the case's source, not by the bytes of the record.
void PrintTo(const TypeCase& c, std::ostream* out) {
  *out << fixture::printable(c.source);
}

class LexerTypeTest : public testing::TestWithParam<TypeCase> {};

// Only the types are compared. Locations, token text and diagnostics need a test of their own.
TEST_P(LexerTypeTest, ProducesTheseTokenTypes) {
  FrontEnd run(GetParam().source, false);
  std::vector<uint32_t> expected = GetParam().types;
  expected.push_back(YL_TOKEN_EOF);
  EXPECT_EQ(types_of(run), expected) << run.token_listing();
}

// Some cases turn on a single byte. "<==" takes the longer operator first and leaves "=". "1.5mm"
// uses one m as the suffix, and the second starts an identifier. ".T" lacks its closing dot, so it
// splits into a dot and a name. In "a ;\n# comment\nb" the continuation swallows the first
// newline, the comment takes the next line, and the newline after that comment gives the one EOL.
// "  # note" still counts as a comment, since blanks before it produce no token.
INSTANTIATE_TEST_SUITE_P(
    Cases, LexerTypeTest,
    testing::Values(
        // "*" and "#" start a comment only as the first token of a line.
        TypeCase{"* note\n", {YL_TOKEN_EOL}}, TypeCase{"  # note", {}},
        TypeCase{"a * b # c",
                 {YL_TOKEN_IDENTIFIER, YL_TOKEN_STAR, YL_TOKEN_IDENTIFIER, YL_TOKEN_NOT_EQUAL_HASH,
                  YL_TOKEN_IDENTIFIER}},
        // "--" after an identifier is a comment with or without space; "- -" is two operators.
        TypeCase{"a--b", {YL_TOKEN_IDENTIFIER}}, TypeCase{"a --b", {YL_TOKEN_IDENTIFIER}},
        TypeCase{"a - -b", {YL_TOKEN_IDENTIFIER, YL_TOKEN_MINUS, YL_TOKEN_MINUS, YL_TOKEN_IDENTIFIER}},
        TypeCase{"a // c\nb", {YL_TOKEN_IDENTIFIER, YL_TOKEN_EOL, YL_TOKEN_IDENTIFIER}},
        TypeCase{"a && c", {YL_TOKEN_IDENTIFIER}},
        // A comment stops before a carriage return; the rest of that line is lexed again.
        TypeCase{"// c\rb\n", {YL_TOKEN_IDENTIFIER, YL_TOKEN_EOL}},
        // Keywords and literal words in any letter case; NIL is NULL.
        TypeCase{"EndFunc endfunc TRUE false Nil null",
                 {YL_TOKEN_ENDFUNC, YL_TOKEN_ENDFUNC, YL_TOKEN_BOOL_TRUE, YL_TOKEN_BOOL_FALSE, YL_TOKEN_NULL,
                  YL_TOKEN_NULL}},
        // Words of the language outside the keyword list are identifiers.
        TypeCase{"END WHERE GLOBAL", {YL_TOKEN_IDENTIFIER, YL_TOKEN_IDENTIFIER, YL_TOKEN_IDENTIFIER}},
        TypeCase{"_a1 a_2", {YL_TOKEN_IDENTIFIER, YL_TOKEN_IDENTIFIER}},
        // Dot-words in any case; ".TRUE." is not one.
        TypeCase{".t. .F. .null. .NIL. .and. .Or. .NOT.",
                 {YL_TOKEN_BOOL_TRUE, YL_TOKEN_BOOL_FALSE, YL_TOKEN_NULL, YL_TOKEN_NULL, YL_TOKEN_AND,
                  YL_TOKEN_OR, YL_TOKEN_NOT}},
        TypeCase{".TRUE.", {YL_TOKEN_DOT, YL_TOKEN_BOOL_TRUE, YL_TOKEN_DOT}},
        TypeCase{".T", {YL_TOKEN_DOT, YL_TOKEN_IDENTIFIER}}, TypeCase{".AND", {YL_TOKEN_DOT, YL_TOKEN_AND}},
        // Numbers: fraction only before a digit, a suffix makes DECIMAL, no exponent.
        TypeCase{"7M 1.5m 2.", {YL_TOKEN_DECIMAL, YL_TOKEN_DECIMAL, YL_TOKEN_NUMBER, YL_TOKEN_DOT}},
        TypeCase{"1e5", {YL_TOKEN_NUMBER, YL_TOKEN_IDENTIFIER}},
        TypeCase{".5", {YL_TOKEN_DOT, YL_TOKEN_NUMBER}},
        TypeCase{"1.2.3", {YL_TOKEN_NUMBER, YL_TOKEN_DOT, YL_TOKEN_NUMBER}},
        TypeCase{"1.5mm", {YL_TOKEN_DECIMAL, YL_TOKEN_IDENTIFIER}},
        // Two-byte operators first.
        TypeCase{"!= == = <= <> < >= >",
                 {YL_TOKEN_BANG_EQUAL, YL_TOKEN_EQUAL_EQUAL, YL_TOKEN_EQUAL, YL_TOKEN_LESS_EQUAL,
                  YL_TOKEN_NOT_EQUAL_ANGLE, YL_TOKEN_LESS, YL_TOKEN_GREATER_EQUAL, YL_TOKEN_GREATER}},
        TypeCase{"<==", {YL_TOKEN_LESS_EQUAL, YL_TOKEN_EQUAL}},
        TypeCase{"?,:()[]{}|+%/",
                 {YL_TOKEN_QUESTION, YL_TOKEN_COMMA, YL_TOKEN_COLON, YL_TOKEN_LPAREN, YL_TOKEN_RPAREN,
                  YL_TOKEN_LBRACKET, YL_TOKEN_RBRACKET, YL_TOKEN_LBRACE, YL_TOKEN_RBRACE, YL_TOKEN_PIPE,
                  YL_TOKEN_PLUS, YL_TOKEN_PERCENT, YL_TOKEN_SLASH}},
        // Carriage returns are white space, so CRLF lines end in EOL alone.
        TypeCase{"a\r\nb\r\n", {YL_TOKEN_IDENTIFIER, YL_TOKEN_EOL, YL_TOKEN_IDENTIFIER, YL_TOKEN_EOL}},
        // Continuation joins lines: no EOL, also with a comment and a CRLF ending after it.
        TypeCase{"a ;\nb", {YL_TOKEN_IDENTIFIER, YL_TOKEN_IDENTIFIER}},
        TypeCase{"a ; && why\r\nb", {YL_TOKEN_IDENTIFIER, YL_TOKEN_IDENTIFIER}},
        TypeCase{"a ;", {YL_TOKEN_IDENTIFIER}},
        TypeCase{"a ;\n# comment\nb", {YL_TOKEN_IDENTIFIER, YL_TOKEN_EOL, YL_TOKEN_IDENTIFIER}},
        // Continuation followed by anything else: the rest of the line is dropped.
        TypeCase{"a ; b c\nd", {YL_TOKEN_IDENTIFIER, YL_TOKEN_EOL, YL_TOKEN_IDENTIFIER}},
        // Bytes 128-255 are not letters: a two-byte letter is two UNKNOWN tokens.
        TypeCase{"\xc3\xa9", {YL_TOKEN_UNKNOWN, YL_TOKEN_UNKNOWN}}));

// The explicit length 3 keeps the NUL and the b in the string; built from the literal alone, it
// would stop at "a". The EOF sits on the NUL at offset 1, so b is never read.
TEST(LexerTest, NulEndsTheText) {
  FrontEnd run(std::string("a\0b", 3), false);
  EXPECT_EQ(types_of(run), (std::vector<uint32_t>{YL_TOKEN_IDENTIFIER, YL_TOKEN_EOF}));
  EXPECT_EQ(run.tokens().items[1].location.offset, 1u);
}

TEST(LexerTest, ContinuedLineKeepsPhysicalLineNumbers) {
  FrontEnd run("total = 1 ;   && more\n  + 2\n", false);
  EXPECT_EQ(types_of(run),
            (std::vector<uint32_t>{YL_TOKEN_IDENTIFIER, YL_TOKEN_EQUAL, YL_TOKEN_NUMBER, YL_TOKEN_PLUS,
                                   YL_TOKEN_NUMBER, YL_TOKEN_EOL, YL_TOKEN_EOF}));
  const YLToken& plus = run.tokens().items[3];
  EXPECT_EQ(plus.location.line, 2);
  EXPECT_EQ(plus.location.column, 3);
  EXPECT_EQ(run.diagnostics().count, 0u);
}

// Without the C++ escaping the lexer sees 'it\'s' "a\"b" "x\\". In the last one the backslashes
// pair up, so the quote after them closes the string. The count of four is three strings and the
// EOF. Whoever uses the token's text must strip the quotes and decode the escapes.
TEST(LexerTest, StringTokensKeepQuotesAndEscapesUndecoded) {
  FrontEnd run("'it\\'s' \"a\\\"b\" \"x\\\\\"", false);
  ASSERT_EQ(run.tokens().count, 4u);
  EXPECT_EQ(text_of(run.tokens().items[0]), "'it\\'s'");
  EXPECT_EQ(text_of(run.tokens().items[1]), "\"a\\\"b\"");
  EXPECT_EQ(text_of(run.tokens().items[2]), "\"x\\\\\"");
  EXPECT_EQ(run.diagnostics().count, 0u);
}

// Each string ends only at the kind of quote that opened it, so the other kind needs no escape.
TEST(LexerTest, OtherQuoteDoesNotCloseAString) {
  FrontEnd run("\"it's\" 'say \"hi\"'", false);
  ASSERT_EQ(run.tokens().count, 3u);
  EXPECT_EQ(text_of(run.tokens().items[0]), "\"it's\"");
  EXPECT_EQ(text_of(run.tokens().items[1]), "'say \"hi\"'");
}

// The token stops before the newline, which is then lexed as a normal EOL, so the damage stays
// within one line. The diagnostic spans the five bytes of the token: the quote, abc and the
// backslash.
TEST(LexerTest, UnterminatedStringStopsAtTheLineEndAndTheNextTokenIsEol) {
  FrontEnd run("s = \"abc\\\nx", false);
  ASSERT_GE(run.tokens().count, 4u);
  const YLToken& text = run.tokens().items[2];
  EXPECT_EQ(text.type, YL_TOKEN_STRING);
  EXPECT_EQ(text_of(text), "\"abc\\");  // a backslash before the newline does not escape it
  EXPECT_EQ(run.tokens().items[3].type, YL_TOKEN_EOL);
  ASSERT_EQ(run.diagnostics().count, 1u);
  EXPECT_EQ(run.diagnostics().items[0].span_length, 5u);
}

// The spelling is kept as written, with its letter case; only the type says that it is an
// operator.
TEST(LexerTest, DotWordKeepsBothDotsInItsText) {
  FrontEnd run(".And.", false);
  EXPECT_EQ(text_of(run.tokens().items[0]), ".And.");
  EXPECT_EQ(run.tokens().items[0].length, 5u);
}

// The string starts at column 3 and is three bytes long with its quotes, which puts the newline at
// column 6. The dump shows that newline as a visible \n and the EOF, which has no text, as <eof>.
TEST(LexerTest, DumpFormatMatchesTheListingLayout) {
  FrontEnd run("? 'a'\n", false);
  EXPECT_EQ(run.token_listing(),
            "   1:1    QUESTION              ?\n"
            "   1:3    STRING                'a'\n"
            "   1:6    EOL                   \\n\n"
            "   2:1    EOF                   <eof>\n");
}

// The source holds a real tab inside the quotes. It counts as one column, so the five-byte token
// ends before column 6, although its escaped form prints wider.
TEST(LexerTest, DumpEscapesTabsAndNewlinesInsideTokens) {
  FrontEnd run("\"a\tb\"", false);
  EXPECT_EQ(run.token_listing(),
            "   1:1    STRING                \"a\\tb\"\n"
            "   1:6    EOF                   <eof>\n");
}

// Nothing is asserted; the test passes when both calls return.
TEST(LexerTest, DumpIgnoresMissingArguments) {
  FrontEnd run("a", false);
  yl_print_tokens(nullptr, stdout);
  yl_print_tokens(&run.tokens(), nullptr);
}

TEST(LexerTest, TypeNamesCoverTheTableAndRejectOtherNumbers) {
  EXPECT_STREQ(yl_token_type_name(YL_TOKEN_EOF), "EOF");
  EXPECT_STREQ(yl_token_type_name(YL_TOKEN_LPARAMETERS), "LPARAMETERS");
  EXPECT_STREQ(yl_token_type_name(YL_TOKEN_NOT_EQUAL_HASH), "NOT_EQUAL_HASH");
  EXPECT_STREQ(yl_token_type_name(YL_TOKEN_UNKNOWN), "UNKNOWN");
  // A token type that takes number 91 would make this check fail. The line after it tries the
  // largest 32-bit number, which would index far outside a table without a bounds check.
  EXPECT_STREQ(yl_token_type_name(91), "<invalid-token>");
  EXPECT_STREQ(yl_token_type_name(0xFFFFFFFFu), "<invalid-token>");
}

// The name, the text and the diagnostics are all null, yet the caller still gets an array with its
// EOF and has to free it.
TEST(LexerTest, NullSourceIsAnEmptyText) {
  YLTokenArray tokens = yl_lex_source(nullptr, nullptr, nullptr);
  ASSERT_EQ(tokens.count, 1u);
  EXPECT_EQ(tokens.items[0].type, YL_TOKEN_EOF);
  EXPECT_EQ(tokens.items[0].location.path, nullptr);
  yl_token_array_free(&tokens);
}

}  // namespace
