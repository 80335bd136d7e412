// Lexer: a single pass over the bytes of a source text; tokens point into the text.
#include "compiler/lexer.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "runtime/platform.h"

namespace {

// Smallest token array ever reserved, so short sources do not go through several tiny growth
// steps.
constexpr uint64_t kFirstCapacity = 128;
// Source bytes per token assumed when sizing the array up front; denser text grows it as usual.
constexpr uint64_t kBytesPerTokenEstimate = 4;

// `word` must be upper case, because equals_word folds only the source text and compares it with
// the word as it stands.
struct Keyword {
  std::string_view word;
  YLTokenType type;
};

// Compared in this order; every word is distinct, so the order only matters for speed.
constexpr Keyword kKeywords[] = {
    {"ASYNC", YL_TOKEN_ASYNC},
    {"AWAIT", YL_TOKEN_AWAIT},
    {"FUNCTION", YL_TOKEN_FUNCTION},
    {"ENDFUNC", YL_TOKEN_ENDFUNC},
    {"PROCEDURE", YL_TOKEN_PROCEDURE},
    {"ENDPROC", YL_TOKEN_ENDPROC},
    {"CLASS", YL_TOKEN_CLASS},
    {"ENDCLASS", YL_TOKEN_ENDCLASS},
    {"PROPERTY", YL_TOKEN_PROPERTY},
    {"METHOD", YL_TOKEN_METHOD},
    {"ENDMETHOD", YL_TOKEN_ENDMETHOD},
    {"NEW", YL_TOKEN_NEW},
    {"PARAMETERS", YL_TOKEN_PARAMETERS},
    {"LPARAMETERS", YL_TOKEN_LPARAMETERS},
    {"LOCAL", YL_TOKEN_LOCAL},
    {"PRIVATE", YL_TOKEN_PRIVATE},
    {"PUBLIC", YL_TOKEN_PUBLIC},
    {"STATIC", YL_TOKEN_STATIC},
    {"AS", YL_TOKEN_AS},
    {"RETURN", YL_TOKEN_RETURN},
    {"SHOW", YL_TOKEN_SHOW},
    {"HIDE", YL_TOKEN_HIDE},
    {"CLOSE", YL_TOKEN_CLOSE},
    {"DISPOSE", YL_TOKEN_DISPOSE},
    {"MODULE", YL_TOKEN_MODULE},
    {"VERSION", YL_TOKEN_VERSION},
    {"IMPORT", YL_TOKEN_IMPORT},
    {"EXPORT", YL_TOKEN_EXPORT},
    {"FROM", YL_TOKEN_FROM},
    {"OPTIONAL", YL_TOKEN_OPTIONAL},
    {"IF", YL_TOKEN_IF},
    {"ELSEIF", YL_TOKEN_ELSEIF},
    {"ELSE", YL_TOKEN_ELSE},
    {"ENDIF", YL_TOKEN_ENDIF},
    {"DO", YL_TOKEN_DO},
    {"WHILE", YL_TOKEN_WHILE},
    {"ENDDO", YL_TOKEN_ENDDO},
    {"CASE", YL_TOKEN_CASE},
    {"OTHERWISE", YL_TOKEN_OTHERWISE},
    {"ENDCASE", YL_TOKEN_ENDCASE},
    {"FOR", YL_TOKEN_FOR},
    {"EACH", YL_TOKEN_EACH},
    {"IN", YL_TOKEN_IN},
    {"TO", YL_TOKEN_TO},
    {"STEP", YL_TOKEN_STEP},
    {"NEXT", YL_TOKEN_NEXT},
    {"EXIT", YL_TOKEN_EXIT},
    {"LOOP", YL_TOKEN_LOOP},
    {"BREAK", YL_TOKEN_BREAK},
    {"TRY", YL_TOKEN_TRY},
    {"CATCH", YL_TOKEN_CATCH},
    {"FINALLY", YL_TOKEN_FINALLY},
    {"ENDTRY", YL_TOKEN_ENDTRY},
    {"AND", YL_TOKEN_AND},
    {"OR", YL_TOKEN_OR},
    {"NOT", YL_TOKEN_NOT},
    {"NULL", YL_TOKEN_NULL},
    {"NIL", YL_TOKEN_NULL},
    {"TRUE", YL_TOKEN_BOOL_TRUE},
    {"FALSE", YL_TOKEN_BOOL_FALSE},
};

// Dot-words, tried in this order after a ".".
constexpr Keyword kDotWords[] = {
    {"T", YL_TOKEN_BOOL_TRUE}, {"F", YL_TOKEN_BOOL_FALSE}, {"NULL", YL_TOKEN_NULL}, {"NIL", YL_TOKEN_NULL},
    {"AND", YL_TOKEN_AND},     {"OR", YL_TOKEN_OR},        {"NOT", YL_TOKEN_NOT},
};

// Indexed directly by token type number, so the order must follow the YLTokenType enumeration.
constexpr const char* kTypeNames[] = {
    "EOF",
    "EOL",
    "IDENTIFIER",
    "NUMBER",
    "DECIMAL",
    "STRING",
    "BOOL_TRUE",
    "BOOL_FALSE",
    "NULL",
    "ASYNC",
    "AWAIT",
    "FUNCTION",
    "ENDFUNC",
    "PROCEDURE",
    "ENDPROC",
    "CLASS",
    "ENDCLASS",
    "PROPERTY",
    "METHOD",
    "ENDMETHOD",
    "NEW",
    "PARAMETERS",
    "LPARAMETERS",
    "LOCAL",
    "PRIVATE",
    "PUBLIC",
    "STATIC",
    "AS",
    "RETURN",
    "SHOW",
    "HIDE",
    "CLOSE",
    "DISPOSE",
    "MODULE",
    "VERSION",
    "IMPORT",
    "EXPORT",
    "FROM",
    "OPTIONAL",
    "IF",
    "ELSEIF",
    "ELSE",
    "ENDIF",
    "DO",
    "WHILE",
    "ENDDO",
    "CASE",
    "OTHERWISE",
    "ENDCASE",
    "FOR",
    "EACH",
    "IN",
    "TO",
    "STEP",
    "NEXT",
    "EXIT",
    "LOOP",
    "BREAK",
    "TRY",
    "CATCH",
    "FINALLY",
    "ENDTRY",
    "AND",
    "OR",
    "NOT",
    "QUESTION",
    "COMMA",
    "COLON",
    "DOT",
    "LPAREN",
    "RPAREN",
    "LBRACKET",
    "RBRACKET",
    "LBRACE",
    "RBRACE",
    "PIPE",
    "PLUS",
    "MINUS",
    "STAR",
    "SLASH",
    "PERCENT",
    "EQUAL",
    "EQUAL_EQUAL",
    "BANG_EQUAL",
    "LESS",
    "LESS_EQUAL",
    "GREATER",
    "GREATER_EQUAL",
    "NOT_EQUAL_ANGLE",
    "NOT_EQUAL_HASH",
    "UNKNOWN",
};
// Catches a missing or extra name, but not two names in swapped places.
static_assert(sizeof(kTypeNames) / sizeof(kTypeNames[0]) == YL_TOKEN_UNKNOWN + 1, "token type names");

// Only ASCII letters count, independent of the locale. Outside strings and comments, a UTF-8
// letter such as é is two bytes that each fall through to the unexpected-character case and give
// two UNKNOWN tokens.
constexpr bool is_letter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
constexpr bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
constexpr bool is_word_byte(unsigned char c) {
  return is_letter(c) || is_digit(c) || c == '_';
}
constexpr unsigned char ascii_upper(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? c - 32 : c;
}

// True when the `length` bytes at `text` equal the upper-case `word` ignoring ASCII case.
bool equals_word(const char* text, size_t length, std::string_view word) {
  if (length != word.size()) return false;
  for (size_t i = 0; i < length; ++i) {
    if (ascii_upper(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(word[i])) return false;
  }
  return true;
}

// Keyword lookup: the words are distinct, so comparing only those of the same length and first
// letter gives the same answer as the whole chain, much faster.
constexpr size_t kLongestKeyword = 11;
// The fullest group now holds three words, for example CLASS, CLOSE and CATCH (five letters, first
// letter C). A fourth still fits; a fifth fails to compile.
constexpr size_t kBucketSize = 4;
// One past the last keyword index, so it cannot be mistaken for a real entry. It has to fit in the
// uint8_t slots.
constexpr size_t kNoKeyword = sizeof(kKeywords) / sizeof(kKeywords[0]);

// Keyword numbers arranged by word length, then first letter. Lengths index the first dimension
// directly, hence the + 1.
struct KeywordIndex {
  uint8_t slots[kLongestKeyword + 1][26][kBucketSize];
};

// Fills every slot with the empty marker, then puts each keyword into the first free slot of its
// bucket. Buckets therefore have no gaps, which lets word_type stop at the first empty slot.
constexpr KeywordIndex make_keyword_index() {
  KeywordIndex index{};
  for (auto& by_length : index.slots) {
    for (auto& bucket : by_length) {
      for (uint8_t& slot : bucket) slot = kNoKeyword;
    }
  }
  for (size_t k = 0; k < kNoKeyword; ++k) {
    std::string_view word = kKeywords[k].word;
    uint8_t* bucket = index.slots[word.size()][word[0] - 'A'];
    size_t used = 0;
    while (bucket[used] != kNoKeyword) ++used;  // overflows the bucket (a compile error) if too small
    bucket[used] = static_cast<uint8_t>(k);
  }
  return index;
}

constexpr KeywordIndex kKeywordIndex = make_keyword_index();

// Picks the bucket for the word's length and first letter and compares only the words there.
// "endif" has length 5 and first letter E, so it is checked against ENDIF and, failing that, would
// be checked against ENDDO. `length` must be at least 1, since the first byte is read at once.
YLTokenType word_type(const char* text, size_t length) {
  unsigned char first = ascii_upper(static_cast<unsigned char>(text[0]));
  // Guards the table lookup as well as saving time: a longer word, or one starting with an
  // underscore, would index outside the table.
  if (length > kLongestKeyword || first < 'A' || first > 'Z') return YL_TOKEN_IDENTIFIER;
  for (uint8_t k : kKeywordIndex.slots[length][first - 'A']) {
    if (k == kNoKeyword) break;
    if (equals_word(text, length, kKeywords[k].word)) return kKeywords[k].type;
  }
  return YL_TOKEN_IDENTIFIER;
}

// Where a comment or line ends: the first newline, carriage return or NUL.
bool ends_line(unsigned char c) {
  return c == '\n' || c == '\r' || c == '\0';
}

// Turns the source into a token array by repeating one cycle: mark_start records where the cursor
// stands, scan_one moves the cursor over one item, and append makes a token from the bytes between
// the two. Blanks and comments move the cursor without appending, so the next mark simply leaves
// them behind. The line number, line start and line_has_token_ change together in new_line. An
// object is good for one run.
class Lexer {
 public:
  Lexer(const char* name, const char* source, YLDiag* diagnostics)
      : name_(name),
        base_(source),
        cursor_(source),
        line_start_(source),
        start_(source),
        diagnostics_(diagnostics) {}

  YLTokenArray run() {
    // The estimate for a 1000-byte source is 1000 / 4 + 2 = 252 tokens; a 400-byte one gives 102,
    // which reserve raises to 128.
    reserve(strlen(base_) / kBytesPerTokenEstimate + 2);
    for (;;) {
      mark_start();
      unsigned char c = peek(0);
      // The first NUL ends the text, and the array always closes with a zero-length EOF token.
      if (c == '\0') {
        append(YL_TOKEN_EOF);
        return tokens_;
      }
      scan_one(c);
    }
  }

 private:
  void scan_one(unsigned char c) {
    if (c == '\n') {
      advance(1);
      // Appended before new_line, and located by the start mark, so the token belongs to the line
      // it ends.
      append(YL_TOKEN_EOL);
      new_line();
    } else if (c == ' ' || c == '\t' || c == '\r') {
      // A carriage return counts as a blank, so a CRLF ending yields a single EOL token.
      advance(1);
    } else if (is_letter(c) || c == '_') {
      scan_word();
    } else if (is_digit(c)) {
      scan_number();
    } else if (c == '"' || c == '\'') {
      scan_string(c);
    } else if (c == '.') {
      scan_dot();
    } else if (c == ';') {
      scan_continuation();
    } else {
      scan_punctuation(c);
    }
  }

  void scan_word() {
    while (is_word_byte(peek(0))) advance(1);
    append(word_type(start_, token_length()));
  }

  // A point belongs to the number only when a digit follows, so "1.AND." gives the number 1 and
  // then AND. A trailing m makes the token DECIMAL and stays in its text: "1.5m" is one token of
  // four bytes. Signs and exponents are not part of a number.
  void scan_number() {
    while (is_digit(peek(0))) advance(1);
    if (peek(0) == '.' && is_digit(peek(1))) {
      advance(1);
      while (is_digit(peek(0))) advance(1);
    }
    if (peek(0) == 'm' || peek(0) == 'M') {
      advance(1);
      append(YL_TOKEN_DECIMAL);
    } else {
      append(YL_TOKEN_NUMBER);
    }
  }

  // The token keeps its quotes and its escapes exactly as written. Only the quote character that
  // opened the string closes it, so "it's" in double quotes is one token.
  void scan_string(unsigned char quote) {
    advance(1);
    for (;;) {
      unsigned char c = peek(0);
      if (c == quote) {
        advance(1);
        append(YL_TOKEN_STRING);
        return;
      }
      if (ends_line(c)) break;
      // Skips the escaped byte too, so an escaped quote does not end the string. A backslash right
      // before a line end is stepped over alone, which keeps the scan from running past the NUL or
      // onto the next line.
      if (c == '\\' && !ends_line(peek(1))) {
        advance(2);
      } else {
        advance(1);
      }
    }
    // The error spans everything up to the line end, and a STRING token is still appended. The
    // line end itself is left for the main loop, so the EOL token follows as usual.
    error_at_start(token_length(), "YL1002", "unterminated string literal");
    append(YL_TOKEN_STRING);
  }

  // A dot-word needs its closing dot: ".and." is one AND token of 3 + 2 = 5 bytes, while ".name"
  // gives a DOT followed by an identifier.
  void scan_dot() {
    for (const Keyword& dot_word : kDotWords) {
      size_t n = dot_word.word.size();
      // equals_word stops at the first differing byte, so it never reads past the text's NUL.
      if (equals_word(cursor_ + 1, n, dot_word.word) && peek(1 + n) == '.') {
        advance(n + 2);
        append(dot_word.type);
        return;
      }
    }
    advance(1);
    append(YL_TOKEN_DOT);
  }

  // Joins two source lines: when only blanks or a comment follow the semicolon, the newline is
  // consumed without an EOL token, yet lines are still counted. Only && and // start a comment
  // here.
  void scan_continuation() {
    advance(1);
    while (peek(0) == ' ' || peek(0) == '\t' || peek(0) == '\r') advance(1);
    if ((peek(0) == '&' && peek(1) == '&') || (peek(0) == '/' && peek(1) == '/')) {
      skip_comment();
      // A CRLF line ending after the comment is still a plain line end.
      while (peek(0) == '\r') advance(1);
    }
    if (peek(0) == '\n') {
      advance(1);
      new_line();
      return;
    }
    // A semicolon at the very end of the text is accepted silently; the main loop then meets the
    // NUL and appends EOF.
    if (peek(0) == '\0') return;
    error_at_start(1, "YL1003",
                   "';' is a line-continuation marker and must be followed only by whitespace or a comment");
    // Drops the rest of the line so one misplaced semicolon gives one error, and leaves the
    // newline to produce its EOL token.
    skip_comment();
  }

  // Tries two-byte operators before one-byte ones, so "<=" is not split. `next` can be read
  // without a bounds check because `c` is never the NUL.
  void scan_punctuation(unsigned char c) {
    unsigned char next = peek(1);
    switch (c) {
      case '!':
        if (next == '=') return emit(2, YL_TOKEN_BANG_EQUAL);
        return unknown("unexpected character '!'; use NOT or !=");
      case '&':
        if (next == '&') return skip_comment();
        return unknown("unexpected character '&'; legacy macro substitution is not enabled");
      case '=':
        return next == '=' ? emit(2, YL_TOKEN_EQUAL_EQUAL) : emit(1, YL_TOKEN_EQUAL);
      case '<':
        if (next == '=') return emit(2, YL_TOKEN_LESS_EQUAL);
        if (next == '>') return emit(2, YL_TOKEN_NOT_EQUAL_ANGLE);
        return emit(1, YL_TOKEN_LESS);
      case '>':
        return next == '=' ? emit(2, YL_TOKEN_GREATER_EQUAL) : emit(1, YL_TOKEN_GREATER);
      case '-':
        // Two adjacent minus signs open a comment, so "a--b" yields only the token a, while "a -
        // -b" yields two MINUS tokens.
        return next == '-' ? skip_comment() : emit(1, YL_TOKEN_MINUS);
      case '/':
        return next == '/' ? skip_comment() : emit(1, YL_TOKEN_SLASH);
      case '*':
        // Position decides: as the first token of a line the star opens a comment, after another
        // token it is multiplication. The same test below makes # either a comment or the
        // not-equal operator.
        return line_has_token_ ? emit(1, YL_TOKEN_STAR) : skip_comment();
      case '#':
        return line_has_token_ ? emit(1, YL_TOKEN_NOT_EQUAL_HASH) : skip_comment();
      case '?':
        return emit(1, YL_TOKEN_QUESTION);
      case ',':
        return emit(1, YL_TOKEN_COMMA);
      case ':':
        return emit(1, YL_TOKEN_COLON);
      case '(':
        return emit(1, YL_TOKEN_LPAREN);
      case ')':
        return emit(1, YL_TOKEN_RPAREN);
      case '[':
        return emit(1, YL_TOKEN_LBRACKET);
      case ']':
        return emit(1, YL_TOKEN_RBRACKET);
      case '{':
        return emit(1, YL_TOKEN_LBRACE);
      case '}':
        return emit(1, YL_TOKEN_RBRACE);
      case '|':
        return emit(1, YL_TOKEN_PIPE);
      case '+':
        return emit(1, YL_TOKEN_PLUS);
      case '%':
        return emit(1, YL_TOKEN_PERCENT);
      default:
        error_at_start(1, "YL1001", "unexpected character '%c'", c);
        emit(1, YL_TOKEN_UNKNOWN);
    }
  }

  void unknown(const char* message) {
    // The message goes through "%s" so that a percent sign in it could not be taken as a format
    // directive.
    error_at_start(1, "YL1001", "%s", message);
    emit(1, YL_TOKEN_UNKNOWN);
  }

  void emit(size_t length, YLTokenType type) {
    advance(length);
    append(type);
  }

  // Stops on the line end without consuming it, so a comment never swallows the EOL token of its
  // line.
  void skip_comment() {
    while (!ends_line(peek(0))) advance(1);
  }

  // The unsigned cast keeps bytes above 127 from turning negative in comparisons. Looking further
  // ahead is valid only once the nearer bytes are known not to be the NUL.
  unsigned char peek(size_t ahead) const { return static_cast<unsigned char>(cursor_[ahead]); }

  // Moves over `n` bytes; after a newline the caller calls new_line(). Offsets and columns are
  // derived from the cursor when a token starts, so the byte loops only move the cursor.
  void advance(size_t n) { cursor_ += n; }

  // Call it after the cursor has passed the newline; the cursor then stands on the first byte of
  // the new line, from which columns are measured.
  void new_line() {
    if (line_ < INT32_MAX) ++line_;  // saturates instead of overflowing on absurdly long texts
    line_start_ = cursor_;
    line_has_token_ = false;
  }

  void mark_start() {
    start_ = cursor_;
    start_offset_ = static_cast<uint64_t>(cursor_ - base_);
    start_line_ = line_;
    // Columns count bytes from 1, so a tab counts as one and a token 3 bytes into its line is in
    // column 4.
    uint64_t column = static_cast<uint64_t>(cursor_ - line_start_) + 1;
    start_column_ = column < INT32_MAX ? static_cast<int32_t>(column) : INT32_MAX;
  }

  uint64_t token_length() const { return static_cast<uint64_t>(cursor_ - start_); }

  YLSourceLocation start_location() const {
    return YLSourceLocation{name_, start_offset_, start_line_, start_column_};
  }

  // The attribute counts the implicit object as parameter 1, which makes `format` number 4 and the
  // variable arguments start at 5.
  [[gnu::format(printf, 4, 5)]] void error_at_start(uint64_t span, const char* code, const char* format,
                                                    ...) {
    va_list args;
    va_start(args, format);
    yl_diag_add_exv(diagnostics_, YL_DIAG_ERROR, code, span, start_location(), format, args);
    va_end(args);
  }

  // Advance the cursor before calling this, as the length is the distance from the start mark.
  // Growth comes before the reference is taken, because reallocation may move the array. EOL does
  // not set line_has_token_, so the next line starts fresh.
  void append(YLTokenType type) {
    if (tokens_.count == tokens_.capacity) grow();
    YLToken& token = tokens_.items[tokens_.count++];
    token.type = type;
    token.location = start_location();
    token.text = start_;
    token.length = token_length();
    if (type != YL_TOKEN_EOF && type != YL_TOKEN_EOL) line_has_token_ = true;
  }

  // Doubling works because run has already reserved at least 128 entries; from zero it would stay
  // at the minimum.
  void grow() { reserve(tokens_.capacity * 2); }

  void reserve(uint64_t wanted) {
    uint64_t capacity = wanted < kFirstCapacity ? kFirstCapacity : wanted;
    if (capacity <= tokens_.capacity) return;
    size_t bytes = capacity * sizeof(YLToken);
    tokens_.items = static_cast<YLToken*>(yl_xrealloc(tokens_.items, bytes));
    tokens_.capacity = capacity;
  }

  const char* name_;
  const char* base_;
  const char* cursor_;
  const char* line_start_;
  int32_t line_ = 1;
  const char* start_;
  uint64_t start_offset_ = 0;
  int32_t start_line_ = 1;
  int32_t start_column_ = 1;
  bool line_has_token_ = false;
  // Handed to the caller by value. Lexer has no destructor, so the items survive it and belong to
  // whoever called yl_lex_source, to be released with yl_token_array_free.
  YLTokenArray tokens_{nullptr, 0, 0};
  YLDiag* diagnostics_;
};

// Keeps each token on one output row: EOL prints as an escape, EOF as a marker, and a tab inside a
// string literal as a backslash and t.
void print_token_text(const YLToken& token, FILE* stream) {
  if (token.type == YL_TOKEN_EOF) {
    fputs("<eof>", stream);
    return;
  }
  if (token.type == YL_TOKEN_EOL) {
    fputs("\\n", stream);
    return;
  }
  for (uint64_t i = 0; i < token.length; ++i) {
    char c = token.text[i];
    if (c == '\n') {
      fputs("\\n", stream);
    } else if (c == '\t') {
      fputs("\\t", stream);
    } else {
      fputc(c, stream);
    }
  }
}

}  // namespace

extern "C" YLTokenArray yl_lex_source(const char* source_name, const char* source, YLDiag* diagnostics) {
  // Static because token texts point into the source: the single EOF token produced for a NULL
  // source still refers to this text after the return.
  static const char kEmpty[] = "";
  Lexer lexer(source_name, source != nullptr ? source : kEmpty, diagnostics);
  return lexer.run();
}

extern "C" void yl_token_array_free(YLTokenArray* array) {
  if (array == nullptr) return;
  free(array->items);
  // Clearing the fields makes a second call harmless, as free accepts NULL. The source text is not
  // touched, since tokens only borrow it.
  array->items = nullptr;
  array->count = 0;
  array->capacity = 0;
}

extern "C" const char* yl_token_type_name(uint32_t type) {
  // The type is unsigned, so one comparison covers the whole range before the table is indexed.
  return type <= YL_TOKEN_UNKNOWN ? kTypeNames[type] : "<invalid-token>";
}

extern "C" void yl_print_tokens(const YLTokenArray* array, FILE* stream) {
  if (array == nullptr || stream == nullptr) return;
  for (uint64_t i = 0; i < array->count; ++i) {
    const YLToken& token = array->items[i];
    fprintf(stream, "%4d:%-3d  %-20s  ", token.location.line, token.location.column,
            yl_token_type_name(token.type));
    print_token_text(token, stream);
    fputc('\n', stream);
  }
}
