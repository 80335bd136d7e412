/* The qasm parser. The text is read line by line with a cursor; instruction operands are matched
 * against the printed form of their opcode from the opcode table, so the parser accepts exactly what
 * the listing and the qasm printer write. The first fault ends parsing with one diagnostic. */
#include "program/qasm.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "program/qasm_internal.h"
#include "runtime/platform.h"

using namespace qarvi::program;

namespace {

// Turns qasm text into a document that owns an IR module and the write options that go with it.
// yl_qasm_parse runs a Parser over the lines: directives come first, then the module line, then
// globals, classes and functions, gathered in growable build records. When parsing stops, with or
// without a fault, the records are moved into the IR's plain arrays and the options are pointed at
// the document's texts, so the document's destructor can free everything. Operands are read by
// walking the token list of the opcode's printed form, which is split once and shared with the
// coverage helper. The quoting and bare-name helpers at the end describe the same text syntax from
// the writing side.
constexpr const char* kOpcodeForms[YL_IR_OPCODE_COUNT] = {
#define YL_IR_ROLE(kind, name)
#define YL_IR_OPCODE(id, name, flags, form, a, b, c, ops) form,
#include "program/ir_opcodes.def"
#undef YL_IR_OPCODE
#undef YL_IR_ROLE
};

bool is_field(char c) {
  return c == 'A' || c == 'B' || c == 'C';
}

// Splits a printed form into tokens, testing longer spellings before single letters. A form "%A,
// bbB" gives a value reference to A, the literals ',' and ' ', and a block reference to B.
std::vector<QasmToken> tokenize_form(std::string_view form) {
  std::vector<QasmToken> tokens;
  size_t i = 0;
  // substr stops at the end of the form, so a spelling that no longer fits compares unequal
  // instead of reading past the end.
  auto next_is = [&](std::string_view token) { return form.substr(i, token.size()) == token; };
  while (i < form.size()) {
    char c = form[i];
    // A '%' or '$' without a field letter after it falls through and becomes an ordinary literal.
    if ((c == '%' || c == '$') && i + 1 < form.size() && is_field(form[i + 1])) {
      tokens.push_back({c == '%' ? QasmTokenKind::kValueRef : QasmTokenKind::kSlotRef, form[i + 1]});
      i += 2;
    } else if (next_is("bb") && i + 2 < form.size() && is_field(form[i + 2])) {
      tokens.push_back({QasmTokenKind::kBlockRef, form[i + 2]});
      // Must come before the switch, which would otherwise split the word and take its 'L' and 'T'
      // for operands of their own. The same holds for OPS with its 'P' and for T2.
      i += 3;
    } else if (next_is("SLOTS")) {
      tokens.push_back({QasmTokenKind::kSlotList, 0});
      i += 5;
    } else if (next_is("OPS")) {
      tokens.push_back({QasmTokenKind::kValueList, 0});
      i += 3;
    } else if (next_is("T2")) {
      tokens.push_back({QasmTokenKind::kText2, 0});
      i += 2;
    } else {
      switch (c) {
        case 'A':
        case 'B':
        case 'C':
          tokens.push_back({QasmTokenKind::kNumber, c});
          break;
        case 'T':
          tokens.push_back({QasmTokenKind::kText, 0});
          break;
        case 'M':
          tokens.push_back({QasmTokenKind::kRawText, 0});
          break;
        case 'L':
          tokens.push_back({QasmTokenKind::kLogical, 0});
          break;
        case 'I':
          tokens.push_back({QasmTokenKind::kInteger, 0});
          break;
        case 'N':
          tokens.push_back({QasmTokenKind::kDouble, 0});
          break;
        case 'P':
          tokens.push_back({QasmTokenKind::kPairs, 0});
          break;
        default:
          // Anything else stands for itself, one token for each character, blanks included.
          tokens.push_back({QasmTokenKind::kLiteral, c});
          break;
      }
      ++i;
    }
  }
  return tokens;
}

/* --- Document ---------------------------------------------------------------------------------- */

struct ImportText {
  // Parts that the directive leaves out, such as the version or local name, stay empty texts.
  std::string module_name, version, symbol, local_name;
  uint32_t kind = 0;
  uint8_t optional = 0;
};

// One .export line; `target` stays empty when no "->" part was written.
struct ExportText {
  std::string symbol, target;
  uint32_t kind = 0;
};

}  // namespace

// Owns the IR and all texts that `options` points to, so both are valid until the document is
// freed. The option pointers go into this object's own members, so it must not be copied or moved
// once they are bound.
struct YLQasmDocument {
  YLIrModule* ir = nullptr;
  YLBytecodeWriteOptions options{};
  // Optional rather than plain strings, so that a directive that was left out can be told from one
  // giving a quoted empty text.
  std::optional<std::string> name, version;
  std::string algorithm, signer;
  std::vector<uint8_t> signature;
  std::vector<ImportText> imports;
  std::vector<ExportText> exports;
  // Filled by bind_options with pointers into `imports` and `exports`; changing those vectors
  // afterwards would leave these records dangling.
  std::vector<YLBytecodeImportSpec> import_specs;
  std::vector<YLBytecodeExportSpec> export_specs;

  ~YLQasmDocument() { yl_ir_module_free(ir); }

  /* Points the write options at the document's own texts (after parsing, when nothing moves). */
  void bind_options(uint32_t flags, YLCapabilityMask capabilities, bool exports_none) {
    // Must come first: the later assignments need an initialised record, and module name and
    // version keep the initialiser's values when the text gave none.
    yl_bytecode_write_options_init(&options);
    options.flags = flags;
    options.required_capabilities = capabilities;
    if (name) options.module_name = name->c_str();
    if (version) options.module_version = version->c_str();
    for (const ImportText& text : imports) {
      import_specs.push_back({YL_BYTECODE_IMPORT_SPEC_STRUCT_SIZE, text.module_name.c_str(),
                              text.version.c_str(), text.symbol.c_str(), text.local_name.c_str(), text.kind,
                              text.optional});
    }
    for (const ExportText& text : exports) {
      export_specs.push_back(
          {YL_BYTECODE_EXPORT_SPEC_STRUCT_SIZE, text.symbol.c_str(), text.target.c_str(), text.kind});
    }
    // The array addresses are taken after the loops because push_back may move the arrays while
    // they grow. An empty list is handed over as NULL with count 0.
    options.imports = import_specs.empty() ? nullptr : import_specs.data();
    options.import_count = import_specs.size();
    options.exports = export_specs.empty() ? nullptr : export_specs.data();
    options.export_count = export_specs.size();
    // Without a .signature directive these two are empty texts, not NULL, whereas the signature
    // bytes are then NULL with size 0.
    options.signature_algorithm = algorithm.c_str();
    options.signer_name = signer.c_str();
    options.signature = signature.empty() ? nullptr : signature.data();
    options.signature_size = signature.size();
    options.metadata_declared = exports_none ? 1 : 0;
  }
};

namespace {

// Returns a heap copy that the IR record takes over; the parser releases replaced copies with
// std::free.
char* copy_text(const std::string& text) {
  return yl_xstrndup(text.data(), text.size());
}

// Moves finished records into a plain array of exactly their number. The copy is shallow, so texts
// and inner arrays change owner and aren't duplicated.
template <typename T>
void commit(std::vector<T>& records, T*& items, uint64_t& count, uint64_t& capacity) {
  // Asks for at least one element so that an empty table still makes a non-zero request.
  items = static_cast<T*>(yl_xcalloc(records.empty() ? 1 : records.size(), sizeof(T)));
  std::copy(records.begin(), records.end(), items);
  count = capacity = records.size();
  // Clearing frees none of what the records point to, since they are plain structs or pointers
  // without destructors; the array is now the sole owner.
  records.clear();
}

/* One line of text and a position in it. */
class Cursor {
 public:
  // Borrows the line from the parsed text, which must outlive the cursor. `number` is the 1-based
  // line used in fault positions.
  Cursor(std::string_view line, size_t number) : line_(line), number_(number) {}

  // Counts bytes from 1, so a multi-byte character advances the column by more than one.
  size_t column() const { return position_ + 1; }
  size_t line_number() const { return number_; }
  // A ';' counts as the end because it opens a comment or a span.
  bool at_end() {
    skip_spaces();
    return position_ >= line_.size() || line_[position_] == ';';
  }
  // Skips blanks for good before looking, so even a failed test moves the cursor past them.
  char peek() {
    skip_spaces();
    return position_ < line_.size() ? line_[position_] : '\0';
  }
  // Unlike peek, leaves blanks in place, which quoted texts and block labels need.
  char peek_raw() const { return position_ < line_.size() ? line_[position_] : '\0'; }
  void skip_spaces() {
    while (position_ < line_.size() && (line_[position_] == ' ' || line_[position_] == '\t')) ++position_;
  }
  bool accept(char c) {
    if (peek() != c) return false;
    ++position_;
    return true;
  }
  /* Accepts `word` when it stands as a whole word here. */
  bool accept_word(std::string_view word) {
    skip_spaces();
    if (line_.substr(position_, word.size()) != word) return false;
    size_t end = position_ + word.size();
    // Requires a blank, '{', ';' or the line's end behind the word, so "name" isn't accepted at
    // the start of "names".
    if (end < line_.size() && line_[end] != ' ' && line_[end] != '\t' && line_[end] != '{' &&
        line_[end] != ';') {
      return false;
    }
    position_ = end;
    return true;
  }
  // Has no word-boundary test, so a prefix can be taken directly before its number, as the '%' of
  // "%12".
  bool accept_text(std::string_view text) {
    skip_spaces();
    if (line_.substr(position_, text.size()) != text) return false;
    position_ += text.size();
    return true;
  }
  /* Characters up to (not including) one of `stops` or a blank. */
  std::string_view take_until(std::string_view stops) {
    // The result may be empty, for example when a stop character stands right here; callers that
    // need text must check for that.
    skip_spaces();
    size_t start = position_;
    while (position_ < line_.size() && line_[position_] != ' ' && line_[position_] != '\t' &&
           stops.find(line_[position_]) == std::string_view::npos) {
      ++position_;
    }
    return line_.substr(start, position_ - start);
  }
  std::string_view rest() const { return line_.substr(position_); }
  void advance(size_t count) { position_ += count; }

 private:
  std::string_view line_;
  size_t number_;
  size_t position_ = 0;
};

// The first fault found, with 1-based line and column in bytes.
struct ParseError {
  size_t line, column;
  std::string message;
};

// A block under construction: instructions collect in the vector and reach `block` when the
// function is finished.
struct BlockBuild {
  YLIrBlock block{};
  std::vector<YLIrInstruction> instructions;
};

// A function under construction. The has_ flags record which attributes were written, so that an
// explicit "params 0" isn't replaced by a count derived from the slots.
struct FunctionBuild {
  YLIrFunction function{};
  std::vector<YLIrSlot> slots;
  std::vector<BlockBuild> blocks;
  bool has_name = false, has_owner = false, has_params = false, has_captures = false, has_receiver = false,
       has_entry = false;
};

// A class under construction; its members are moved into `record` by commit_module.
struct ClassBuild {
  YLIrClass record{};
  std::vector<YLIrProperty> properties;
  std::vector<YLIrMethod> methods;
};

class Parser {
 public:
  Parser(std::string_view text, YLQasmDocument& document) : text_(text), document_(document) {}

  /* Parses the whole text; on failure `error` holds the first fault. */
  bool run(std::optional<ParseError>& error);

 private:
  using Result = bool;

  /* Every parse step answers false after recording the fault with fail(). */
  bool fail(Cursor& cursor, std::string message) {
    // Keeps the first fault, so a more general message raised further out can't replace the
    // precise one. The column is where the cursor stands now, usually just past the last accepted
    // text.
    if (!error_) error_ = ParseError{cursor.line_number(), cursor.column(), std::move(message)};
    return false;
  }
  bool next_line(std::optional<Cursor>& cursor);

  bool parse_string(Cursor& cursor, std::string& out);
  bool parse_name(Cursor& cursor, std::string& out, std::string_view stops = "");
  bool parse_u32(Cursor& cursor, uint32_t& out);
  bool parse_u64(Cursor& cursor, uint64_t& out);
  bool parse_reference(Cursor& cursor, std::string_view prefix, uint32_t& out);
  bool parse_reference_list(Cursor& cursor, std::string_view prefix, std::vector<uint32_t>& out);
  bool parse_symbol_kind(Cursor& cursor, uint32_t& out);
  bool parse_span(Cursor& cursor, YLSourceSpan& span);
  bool expect_end(Cursor& cursor, YLSourceSpan* span);
  bool expect(Cursor& cursor, char c) {
    return cursor.accept(c) || fail(cursor, std::string("expected '") + c + "'");
  }
  bool expect_word(Cursor& cursor, std::string_view word) {
    return cursor.accept_word(word) || fail(cursor, "expected '" + std::string(word) + "'");
  }

  bool parse_directive(Cursor& cursor);
  bool parse_module_line(Cursor& cursor);
  bool parse_globals();
  bool parse_class(Cursor& cursor);
  bool parse_function(Cursor& cursor, uint32_t kind);
  bool parse_function_attributes(Cursor& cursor, FunctionBuild& build);
  bool parse_slot(Cursor& cursor, FunctionBuild& build);
  bool parse_instruction(Cursor& cursor, BlockBuild& block);
  bool parse_form(Cursor& cursor, YLIrInstruction& instruction);
  bool parse_extras(Cursor& cursor, YLIrInstruction& instruction);
  void finish_function(FunctionBuild& build);
  void commit_module();

  YLSourceSpan default_span() const {
    YLSourceSpan span{};
    span.location.path = nullptr;
    span.location.line = 1;
    span.location.column = 1;
    span.length = 1;
    return span;
  }
  /* Gives a span its owned path (the module's source name when none was written). */
  void own_span(YLSourceSpan& span, const std::string* path) {
    // Overwrites the path without freeing it, so it must run once for a span that has no owned
    // path yet.
    span.location.path = copy_text(path != nullptr ? *path : source_name_);
  }

  std::string_view text_;
  size_t offset_ = 0;
  size_t line_number_ = 0;
  YLQasmDocument& document_;
  std::optional<ParseError> error_;
  // Stands in until the module line gives a name; it is also the path of spans that the text
  // leaves out.
  std::string source_name_ = "<source>";
  // Carries the path from parse_span to expect_end, which copies it into the span.
  std::string span_path_;
  bool span_has_path_ = false;
  // Spans are on unless a ".spans off" directive clears the flag.
  uint32_t flags_ = YL_BYTECODE_FLAG_SOURCE_SPANS;
  YLCapabilityMask capabilities_ = 0;
  bool exports_none_ = false;
  // Divides the text in two: directives are accepted before the module line, and sections after
  // it.
  bool seen_module_ = false;
  // Parallel lists: entry i of both describes global i, so they must grow together.
  std::vector<char*> global_names_, global_types_;
  std::vector<ClassBuild> classes_;
  std::vector<FunctionBuild> functions_;
};

// Skips blank and comment lines but still counts them, so reported line numbers match the text. On
// false, `cursor` keeps whatever it held before.
bool Parser::next_line(std::optional<Cursor>& cursor) {
  while (offset_ < text_.size()) {
    size_t end = text_.find('\n', offset_);
    if (end == std::string_view::npos) end = text_.size();
    std::string_view line = text_.substr(offset_, end - offset_);
    // May step one past the end of the text when the last line has no newline; the loop condition
    // then stops.
    offset_ = end + 1;
    ++line_number_;
    // Lines ending in carriage return and newline read the same as those ending in newline alone.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Cursor candidate(line, line_number_);
    if (candidate.at_end()) continue; /* blank or comment line */
    cursor.emplace(candidate);
    return true;
  }
  return false;
}

// Leading blanks are skipped before the opening quote; from there on characters are taken raw, so
// blanks inside the text are kept.
bool Parser::parse_string(Cursor& cursor, std::string& out) {
  if (!cursor.accept('"')) return fail(cursor, "expected a quoted text");
  out.clear();
  while (true) {
    char c = cursor.peek_raw();
    // peek_raw answers NUL both at the line's end and for a real NUL byte, so the empty rest tells
    // the two apart.
    if (c == '\0' && cursor.rest().empty()) return fail(cursor, "unterminated quoted text");
    cursor.advance(1);
    if (c == '"') return true;
    if (c != '\\') {
      if (c == '\0') return fail(cursor, "a text cannot hold a NUL byte");
      out.push_back(c);
      continue;
    }
    char escape = cursor.peek_raw();
    cursor.advance(1);
    switch (escape) {
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case 'u': {
        std::string_view digits = cursor.rest().substr(0, 4);
        char* end = nullptr;
        std::string hex(digits);
        unsigned long code = digits.size() == 4 ? std::strtoul(hex.c_str(), &end, 16) : 0;
        if (digits.size() != 4 || end != hex.c_str() + 4 || code == 0 || code > 0xFF) {
          return fail(cursor, "\\u needs four hexadecimal digits naming a byte from 0001 to 00ff");
        }
        cursor.advance(4);
        out.push_back(static_cast<char>(code));
        break;
      }
      default:
        return fail(cursor, "unknown escape in quoted text");
    }
  }
}

// Reads a quoted text or a bare word. By default a bare word ends at a blank, ';' or '{' but not
// at ':', so "count : int" needs the blank before its colon or the colon joins the name.
bool Parser::parse_name(Cursor& cursor, std::string& out, std::string_view stops) {
  if (cursor.peek() == '"') return parse_string(cursor, out);
  std::string_view bare = cursor.take_until(stops.empty() ? std::string_view(";{") : stops);
  // A missing bare name is a fault, whereas a quoted empty text was accepted above.
  if (bare.empty()) return fail(cursor, "expected a name");
  if (bare.find('\0') != std::string_view::npos) return fail(cursor, "a name cannot hold a NUL byte");
  out.assign(bare);
  return true;
}

bool Parser::parse_u64(Cursor& cursor, uint64_t& out) {
  std::string digits(cursor.take_until(",.()[]{};:"));
  // Signs are refused here because strtoull would take "-1" and wrap it to the largest value.
  if (digits.empty() || digits[0] == '-' || digits[0] == '+')
    return fail(cursor, "expected an unsigned number");
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose: "16" and "0x10" both give 16, and "020" is octal, also 16.
  out = std::strtoull(digits.c_str(), &end, 0);
  // errno catches numbers beyond 64 bits, and the end test catches leftovers such as the 'x' in
  // "12x".
  if (errno != 0 || end != digits.c_str() + digits.size())
    return fail(cursor, "invalid number '" + digits + "'");
  return true;
}

bool Parser::parse_u32(Cursor& cursor, uint32_t& out) {
  uint64_t value = 0;
  if (!parse_u64(cursor, value)) return false;
  // 4294967295 is the largest value accepted; 4294967296 is refused here instead of being cut to
  // 0.
  if (value > 0xFFFFFFFFu) return fail(cursor, "number does not fit 32 bits");
  out = static_cast<uint32_t>(value);
  return true;
}

bool Parser::parse_reference(Cursor& cursor, std::string_view prefix, uint32_t& out) {
  // Tried before the prefix, so any kind of reference can be written as absent.
  if (cursor.accept_text("<none>")) {
    out = YL_IR_NONE;
    return true;
  }
  if (!cursor.accept_text(prefix))
    return fail(cursor, "expected a reference " + std::string(prefix) + "N or <none>");
  return parse_u32(cursor, out);
}

// An empty list is valid: when neither the prefix nor '<' comes next, nothing is consumed. After a
// comma another reference is required, so "%1, %2" gives 1 and 2 while "%1," is a fault.
bool Parser::parse_reference_list(Cursor& cursor, std::string_view prefix, std::vector<uint32_t>& out) {
  out.clear();
  char next = cursor.peek();
  if (next != prefix[0] && next != '<') return true;
  while (true) {
    uint32_t id = 0;
    if (!parse_reference(cursor, prefix, id)) return false;
    out.push_back(id);
    if (!cursor.accept(',')) return true;
  }
}

bool Parser::parse_symbol_kind(Cursor& cursor, uint32_t& out) {
  static constexpr const char* kKinds[] = {"function", "procedure", "class", "global", "native", "builtin"};
  for (uint32_t i = 0; i < 6; ++i) {
    if (cursor.accept_word(kKinds[i])) {
      // Kinds are numbered from 1 in the order of the table, so "function" gives 1 and "builtin"
      // gives 6; reordering the table would change the numbers.
      out = i + 1;
      return true;
    }
  }
  return fail(cursor, "expected a symbol kind (function, procedure, class, global, native or builtin)");
}

/* "; PATH:LINE:COLUMN [offset N] [length N]", PATH bare or quoted. */
bool Parser::parse_span(Cursor& cursor, YLSourceSpan& span) {
  if (!expect(cursor, ';')) return false;
  std::string path;
  uint32_t line = 0, column = 0;
  if (cursor.peek() == '"') {
    if (!parse_string(cursor, path) || !expect(cursor, ':') || !parse_u32(cursor, line) ||
        !expect(cursor, ':') || !parse_u32(cursor, column)) {
      return false;
    }
  } else {
    std::string token(cursor.take_until(""));
    // The last two colons are the separators, so a path may hold colons itself: "C:/a/b:12:5"
    // splits into "C:/a/b", 12 and 5.
    size_t second = token.rfind(':');
    // Without the test for 0, `second - 1` would wrap and the search would start from the end of
    // the token again.
    size_t first =
        second == std::string::npos || second == 0 ? std::string::npos : token.rfind(':', second - 1);
    if (first == std::string::npos) return fail(cursor, "expected a span PATH:LINE:COLUMN");
    path = token.substr(0, first);
    char* end = nullptr;
    std::string line_text = token.substr(first + 1, second - first - 1),
                column_text = token.substr(second + 1);
    unsigned long long line_value = std::strtoull(line_text.c_str(), &end, 10);
    // An overlong number saturates at the largest 64-bit value, so the 32-bit limit refuses it
    // without looking at errno.
    bool line_ok = !line_text.empty() && *end == '\0' && line_value <= 0xFFFFFFFFu;
    unsigned long long column_value = std::strtoull(column_text.c_str(), &end, 10);
    bool column_ok = !column_text.empty() && *end == '\0' && column_value <= 0xFFFFFFFFu;
    if (path.empty() || !line_ok || !column_ok) return fail(cursor, "expected a span PATH:LINE:COLUMN");
    line = static_cast<uint32_t>(line_value);
    column = static_cast<uint32_t>(column_value);
  }
  span.location.line = static_cast<int32_t>(line);
  span.location.column = static_cast<int32_t>(column);
  // Defaults for a span that gives neither an offset nor a length.
  span.location.offset = 0;
  span.length = 1;
  // Both parts may be absent, but their order is fixed: a "length" written before "offset" leaves
  // text over and is refused below.
  if (cursor.accept_word("offset") && !parse_u64(cursor, span.location.offset)) return false;
  if (cursor.accept_word("length") && !parse_u64(cursor, span.length)) return false;
  if (cursor.peek() != '\0') return fail(cursor, "unexpected text after the span");
  span_path_ = path;
  span_has_path_ = true;
  return true;
}

/* The end of a record line: nothing, or a span comment. */
bool Parser::expect_end(Cursor& cursor, YLSourceSpan* span) {
  // Closes a line in one of three ways: nothing left gives the default span, a ';' is parsed as a
  // span when the caller wants one, and the same ';' is skipped as a comment when it doesn't.
  span_has_path_ = false;
  cursor.skip_spaces();
  if (cursor.peek() == '\0') {
    if (span != nullptr) {
      *span = default_span();
      // Even a default span gets its own copy of the path, so spans never share a pointer that
      // would be freed twice.
      own_span(*span, nullptr);
    }
    return true;
  }
  // Reached when the line's syntax is complete but characters remain, so a stray operand can't
  // pass unnoticed.
  if (cursor.peek() != ';') return fail(cursor, "unexpected text at the end of the line");
  if (span == nullptr) return true; /* a plain comment */
  // On lines that carry a span, any text after ';' must therefore be a valid span; a free comment
  // is a fault there.
  if (!parse_span(cursor, *span)) return false;
  own_span(*span, &span_path_);
  return true;
}

// Handles one line of the part before the module line. Repeating a single-valued directive
// replaces the earlier value, while .import and .export add an entry each time.
bool Parser::parse_directive(Cursor& cursor) {
  std::string word(cursor.take_until(""));
  if (word == ".name" || word == ".version") {
    std::string value;
    if (!parse_name(cursor, value)) return false;
    (word == ".name" ? document_.name : document_.version) = value;
  } else if (word == ".capabilities") {
    if (!parse_u64(cursor, capabilities_)) return false;
  } else if (word == ".spans") {
    if (cursor.accept_word("on")) {
      flags_ = YL_BYTECODE_FLAG_SOURCE_SPANS;
    } else if (cursor.accept_word("off")) {
      flags_ = 0;
    } else {
      return fail(cursor, "expected 'on' or 'off'");
    }
  } else if (word == ".import") {
    ImportText import;
    if (!parse_symbol_kind(cursor, import.kind) || !parse_name(cursor, import.module_name) ||
        !parse_name(cursor, import.symbol)) {
      return false;
    }
    // The optional parts must come in this order: "as", "version", "optional". Anything out of
    // order is left over and refused at the end of the line.
    if (cursor.accept_word("as") && !parse_name(cursor, import.local_name)) return false;
    if (cursor.accept_word("version") && !parse_name(cursor, import.version)) return false;
    if (cursor.accept_word("optional")) import.optional = 1;
    document_.imports.push_back(std::move(import));
  } else if (word == ".export") {
    ExportText entry;
    if (!parse_symbol_kind(cursor, entry.kind) || !parse_name(cursor, entry.symbol)) return false;
    // A bare symbol ends at a blank, so "->" needs a blank before it; written as "a->b" the whole
    // word would become the symbol.
    if (cursor.accept_text("->") && !parse_name(cursor, entry.target)) return false;
    document_.exports.push_back(std::move(entry));
  } else if (word == ".exports") {
    if (!expect_word(cursor, "none")) return false;
    exports_none_ = true;
  } else if (word == ".signature") {
    std::string hex;
    if (!parse_name(cursor, document_.algorithm) || !parse_name(cursor, document_.signer) ||
        !parse_string(cursor, hex)) {
      return false;
    }
    if (hex.size() % 2 != 0) return fail(cursor, "signature bytes need an even number of hexadecimal digits");
    // Clears bytes from an earlier .signature line, which would otherwise stay in front of the new
    // ones.
    document_.signature.clear();
    // Two digits make one byte, so "0aff" gives 0x0A and 0xFF; an empty text gives no bytes.
    for (size_t i = 0; i < hex.size(); i += 2) {
      char* end = nullptr;
      std::string pair = hex.substr(i, 2);
      unsigned long byte = std::strtoul(pair.c_str(), &end, 16);
      if (end != pair.c_str() + 2) return fail(cursor, "signature bytes must be hexadecimal digits");
      document_.signature.push_back(static_cast<uint8_t>(byte));
    }
  } else {
    return fail(cursor, "unknown directive '" + word + "'");
  }
  return expect_end(cursor, nullptr);
}

bool Parser::parse_module_line(Cursor& cursor) {
  if (!expect_word(cursor, "module") || !parse_name(cursor, source_name_)) return false;
  YLIrModule& ir = *document_.ir;
  ir.format_version = YL_IR_FORMAT_VERSION;
  // Defaults to the number of .import lines read so far, all of which stand before this line. An
  // "imports" word further on overrides it.
  ir.import_count = document_.imports.size();
  uint32_t version = 0;
  if (cursor.accept_word("ir-version")) {
    if (!parse_u32(cursor, version)) return false;
    ir.format_version = version;
  }
  if (cursor.accept_word("imports") && !parse_u64(cursor, ir.import_count)) return false;
  ir.source_name = copy_text(source_name_);
  // From here on run() expects sections and no longer accepts directives.
  seen_module_ = true;
  return expect_end(cursor, nullptr);
}

bool Parser::parse_globals() {
  std::optional<Cursor> line;
  while (next_line(line)) {
    Cursor& cursor = *line;
    if (cursor.accept('}')) return expect_end(cursor, nullptr);
    std::string name, type;
    // The whole line is checked before anything is copied, so a faulty line adds to neither list
    // and the two stay equal in length.
    if (!expect_word(cursor, "global") || !parse_name(cursor, name) || !expect(cursor, ':') ||
        !parse_name(cursor, type) || !expect_end(cursor, nullptr)) {
      return false;
    }
    global_names_.push_back(copy_text(name));
    global_types_.push_back(copy_text(type));
  }
  // The text ended inside the section. No fault is recorded here; run() sees that none is set and
  // reports the unclosed section.
  return false;
}

bool Parser::parse_class(Cursor& cursor) {
  // The record joins the list before it is filled, so texts copied before a fault still reach the
  // IR and are freed with it. The reference holds because no other class is added while this one
  // is read.
  ClassBuild& build = classes_.emplace_back();
  YLIrClass& record = build.record;
  std::string name, base;
  if (!expect(cursor, '@') || !parse_u32(cursor, record.id) || !parse_name(cursor, name)) return false;
  record.name = copy_text(name);
  if (cursor.accept_word("extends") && !parse_name(cursor, base)) return false;
  // A class without "extends" gets an empty base name, not NULL.
  record.base_name = copy_text(base);
  if (!expect(cursor, '{') || !expect_end(cursor, &record.span)) return false;
  std::optional<Cursor> line;
  while (next_line(line)) {
    Cursor& member = *line;
    if (member.accept('}')) return expect_end(member, nullptr);
    std::string member_name, type;
    if (member.accept_word("property")) {
      YLIrProperty& property = build.properties.emplace_back();
      // Set before parsing because the zero of a fresh record would mean function 0.
      property.initializer = YL_IR_NONE;
      if (!parse_name(member, member_name) || !expect(member, ':') || !parse_name(member, type)) return false;
      property.name = copy_text(member_name);
      property.type_name = copy_text(type);
      if (member.accept_word("initializer") &&
          (!expect(member, '@') || !parse_u32(member, property.initializer))) {
        return false;
      }
      if (!expect_end(member, &property.span)) return false;
    } else if (member.accept_word("method")) {
      YLIrMethod& method = build.methods.emplace_back();
      if (!parse_name(member, member_name)) return false;
      method.name = copy_text(member_name);
      // fail() answers false, so its negation is true and the branch returns exactly when the
      // arrow is missing.
      if (!member.accept_text("->") && !fail(member, "expected '->'")) return false;
      if (!expect(member, '@') || !parse_u32(member, method.function_id) ||
          !expect_end(member, &method.span)) {
        return false;
      }
    } else {
      return fail(member, "expected 'property', 'method' or '}'");
    }
  }
  // Reported at the class header, since the end of the text wouldn't show which class was left
  // open.
  return fail(cursor, "class is not closed with '}'");
}

bool Parser::parse_function_attributes(Cursor& cursor, FunctionBuild& build) {
  YLIrFunction& function = build.function;
  std::string text;
  // Attributes may come in any order and repeat, the last one winning. A line that ends before '{'
  // matches no word and fails in the last branch.
  while (cursor.peek() != '{') {
    if (cursor.accept_word("name")) {
      if (!parse_name(cursor, text)) return false;
      // Frees the copy from an earlier "name" on the same line; on the first one the pointer is
      // NULL, which free ignores.
      std::free(function.name);
      function.name = copy_text(text);
      build.has_name = true;
    } else if (cursor.accept_word("owner")) {
      if (!parse_name(cursor, text)) return false;
      std::free(function.owner_class);
      function.owner_class = copy_text(text);
      build.has_owner = true;
    } else if (cursor.accept_word("async")) {
      function.flags |= YL_IR_FUNCTION_FLAG_ASYNC;
    } else if (cursor.accept_word("flags")) {
      // Replaces the whole field, whereas "async" adds one bit, so their order matters: "flags 0
      // async" keeps the bit and "async flags 0" drops it.
      if (!parse_u32(cursor, function.flags)) return false;
    } else if (cursor.accept_word("params")) {
      if (!parse_u64(cursor, function.parameter_count)) return false;
      build.has_params = true;
    } else if (cursor.accept_word("captures")) {
      if (!parse_u64(cursor, function.capture_count)) return false;
      build.has_captures = true;
    } else if (cursor.accept_word("receiver")) {
      if (!parse_reference(cursor, "$", function.receiver_slot)) return false;
      build.has_receiver = true;
    } else if (cursor.accept_word("entry")) {
      if (!parse_reference(cursor, "bb", function.entry_block)) return false;
      build.has_entry = true;
    } else {
      return fail(cursor, "expected a function attribute or '{'");
    }
  }
  return true;
}

bool Parser::parse_slot(Cursor& cursor, FunctionBuild& build) {
  // The slot joins the list first, so texts copied before a later fault on the line are still
  // freed with the IR.
  YLIrSlot& slot = build.slots.emplace_back();
  std::string name, type, storage;
  if (!expect(cursor, '$') || !parse_u32(cursor, slot.id) || !parse_name(cursor, name) ||
      !expect(cursor, ':') || !parse_name(cursor, type) || !expect(cursor, '[')) {
    return false;
  }
  slot.name = copy_text(name);
  slot.type_name = copy_text(type);
  std::string_view word = cursor.take_until("]");
  // A start value outside the accepted range, so a word that matches no storage name is caught
  // below.
  slot.storage = 9;
  for (uint32_t i = 0; i <= YL_IR_STORAGE_TEMPORARY; ++i) {
    if (word == qasm_storage_name(i)) slot.storage = i;
  }
  if (slot.storage > YL_IR_STORAGE_TEMPORARY)
    return fail(cursor, "unknown slot storage '" + std::string(word) + "'");
  return expect(cursor, ']') && expect_end(cursor, &slot.span);
}

// Walks the opcode's form token by token and stores each operand in the field its token names.
// Text that follows the form is left for parse_extras and expect_end.
bool Parser::parse_form(Cursor& cursor, YLIrInstruction& instruction) {
  auto field = [&](char name) -> uint32_t& {
    return name == 'A' ? instruction.a : name == 'B' ? instruction.b : instruction.c;
  };
  std::string text;
  std::vector<uint32_t> list;
  for (const QasmToken& token : qasm_form_tokens(instruction.opcode)) {
    switch (token.kind) {
      case QasmTokenKind::kLiteral:
        // Blanks in the form aren't required in the text, since the cursor skips blanks by itself;
        // "%1,%2" reads like "%1, %2".
        if (token.field != ' ' && !expect(cursor, token.field)) return false;
        break;
      case QasmTokenKind::kValueRef:
        if (!parse_reference(cursor, "%", field(token.field))) return false;
        break;
      case QasmTokenKind::kSlotRef:
        if (!parse_reference(cursor, "$", field(token.field))) return false;
        break;
      case QasmTokenKind::kBlockRef:
        if (!parse_reference(cursor, "bb", field(token.field))) return false;
        break;
      case QasmTokenKind::kNumber:
        if (!parse_u32(cursor, field(token.field))) return false;
        break;
      case QasmTokenKind::kValueList:
      case QasmTokenKind::kSlotList:
        if (!parse_reference_list(cursor, token.kind == QasmTokenKind::kValueList ? "%" : "$", list))
          return false;
        std::free(instruction.operands);
        instruction.operands = nullptr;
        // An empty list leaves the pointer NULL with count 0, so the count must be checked before
        // the operands are read.
        instruction.operand_count = list.size();
        if (!list.empty()) {
          instruction.operands = static_cast<uint32_t*>(yl_xcalloc(list.size(), sizeof(uint32_t)));
          std::copy(list.begin(), list.end(), instruction.operands);
        }
        break;
      case QasmTokenKind::kText:
      case QasmTokenKind::kText2:
        if (!parse_string(cursor, text)) return false;
        std::free(token.kind == QasmTokenKind::kText ? instruction.text : instruction.text2);
        (token.kind == QasmTokenKind::kText ? instruction.text : instruction.text2) = copy_text(text);
        break;
      case QasmTokenKind::kRawText:
        // The name runs up to '(' or a blank. Giving its own stop replaces the default ones, so
        // ';' and '{' would be part of a bare name here.
        if (!parse_name(cursor, text, "(")) return false;
        std::free(instruction.text);
        instruction.text = copy_text(text);
        break;
      // Both token kinds set the same logical field; they differ just in the words they accept.
      case QasmTokenKind::kLogical:
      case QasmTokenKind::kPairs: {
        bool pairs = token.kind == QasmTokenKind::kPairs;
        if (cursor.accept_word(pairs ? "pairs" : "true")) {
          instruction.logical_value = true;
        } else if (cursor.accept_word(pairs ? "values" : "false")) {
          instruction.logical_value = false;
        } else {
          return fail(cursor, pairs ? "expected 'pairs' or 'values'" : "expected 'true' or 'false'");
        }
        break;
      }
      case QasmTokenKind::kInteger: {
        std::string digits(cursor.take_until("{;"));
        errno = 0;
        char* end = nullptr;
        // Signed and decimal: -9223372036854775808 to 9223372036854775807 is accepted, and errno
        // reveals anything beyond it.
        instruction.integer_value = std::strtoll(digits.c_str(), &end, 10);
        if (digits.empty() || errno != 0 || *end != '\0') return fail(cursor, "expected a 64-bit integer");
        break;
      }
      case QasmTokenKind::kDouble: {
        std::string digits(cursor.take_until("{;"));
        char* end = nullptr;
        // strtod also reads spellings such as "inf" and "nan". An exact bit pattern can be given
        // with the "number" field of the extras.
        instruction.number_value = std::strtod(digits.c_str(), &end);
        if (digits.empty() || *end != '\0') return fail(cursor, "expected a number");
        break;
      }
    }
  }
  return true;
}

/* "{key=value, ...}": the fields that the printed form does not show. */
bool Parser::parse_extras(Cursor& cursor, YLIrInstruction& instruction) {
  // The group is optional and may be empty. It is read after the form, so a field named here
  // overrides the value the form gave it.
  if (!cursor.accept('{')) return true;
  if (cursor.accept('}')) return true;
  do {
    std::string key(cursor.take_until("=,}"));
    if (!expect(cursor, '=')) return false;
    std::string text;
    if (key == "a" || key == "b" || key == "c") {
      uint32_t& target = key == "a" ? instruction.a : key == "b" ? instruction.b : instruction.c;
      if (cursor.accept_text("<none>")) {
        target = YL_IR_NONE;
      } else if (!parse_u32(cursor, target)) {
        return false;
      }
    } else if (key == "integer") {
      std::string digits(cursor.take_until(",}"));
      errno = 0;
      char* end = nullptr;
      instruction.integer_value = std::strtoll(digits.c_str(), &end, 10);
      if (digits.empty() || errno != 0 || *end != '\0') return fail(cursor, "expected a 64-bit integer");
    } else if (key == "number") {
      uint64_t bits = 0;
      if (!parse_u64(cursor, bits)) return false;
      // The number is written as its 64 raw bits, so 0x3ff0000000000000 reads as 1.0; negative
      // zero and particular NaN values survive unchanged.
      std::memcpy(&instruction.number_value, &bits, sizeof bits);
    } else if (key == "logical") {
      // Uses accept_text because the value may be followed by ',' or '}', neither of which
      // accept_word takes as the end of a word.
      if (cursor.accept_text("true")) {
        instruction.logical_value = true;
      } else if (cursor.accept_text("false")) {
        instruction.logical_value = false;
      } else {
        return fail(cursor, "expected 'true' or 'false'");
      }
    } else if (key == "text" || key == "text2") {
      if (!parse_string(cursor, text)) return false;
      char*& target = key == "text" ? instruction.text : instruction.text2;
      std::free(target);
      target = copy_text(text);
    } else if (key == "operands") {
      std::vector<uint32_t> list;
      if (!expect(cursor, '[')) return false;
      while (!cursor.accept(']')) {
        uint32_t id = 0;
        if (cursor.accept_text("<none>")) {
          id = YL_IR_NONE;
        } else if (!parse_u32(cursor, id)) {
          return false;
        }
        list.push_back(id);
        if (!cursor.accept(',') && cursor.peek() != ']') return fail(cursor, "expected ',' or ']'");
      }
      std::free(instruction.operands);
      instruction.operands = nullptr;
      instruction.operand_count = list.size();
      if (!list.empty()) {
        instruction.operands = static_cast<uint32_t*>(yl_xcalloc(list.size(), sizeof(uint32_t)));
        std::copy(list.begin(), list.end(), instruction.operands);
      }
    } else {
      return fail(cursor, "unknown instruction field '" + key + "'");
    }
  } while (cursor.accept(','));
  return expect(cursor, '}');
}

bool Parser::parse_instruction(Cursor& cursor, BlockBuild& block) {
  YLIrInstruction& instruction = block.instructions.emplace_back();
  // All four start as absent, because the zero of a fresh record would refer to item 0.
  instruction.result = instruction.a = instruction.b = instruction.c = YL_IR_NONE;
  if (cursor.accept('%')) {
    if (!parse_u32(cursor, instruction.result) || !expect(cursor, '=')) return false;
  }
  std::string name(cursor.take_until("{;"));
  // The count itself is one past the last opcode, so it marks "not found" during the search.
  instruction.opcode = YL_IR_OPCODE_COUNT;
  for (uint32_t opcode = 0; opcode < YL_IR_OPCODE_COUNT; ++opcode) {
    if (name == yl_ir_opcode_name(opcode)) instruction.opcode = opcode;
  }
  if (instruction.opcode == YL_IR_OPCODE_COUNT) {
    // The faulty instruction stays in its block and still reaches the IR, so it is given a valid
    // opcode.
    instruction.opcode = YL_IR_OP_NOP;
    return fail(cursor, "unknown opcode '" + name + "'");
  }
  // The flags come from the opcode table and can't be set by the text.
  instruction.flags = yl_ir_opcode_flags(instruction.opcode);
  return parse_form(cursor, instruction) && parse_extras(cursor, instruction) &&
         expect_end(cursor, &instruction.span);
}

/* Fills the function fields that the text left to their defaults, then commits its tables. */
void Parser::finish_function(FunctionBuild& build) {
  YLIrFunction& function = build.function;
  // Just these two kinds have their qualified name split into owner and name; for others a dot is
  // part of the name.
  bool member = function.kind == YL_IR_FUNCTION_KIND_METHOD ||
                function.kind == YL_IR_FUNCTION_KIND_PROPERTY_INITIALIZER;
  // The qualified name is NULL when parsing failed before reading it, and this function still runs
  // then.
  std::string_view qualified = function.qualified_name != nullptr ? function.qualified_name : "";
  // Splits at the last dot: a method "Shape.area" gets owner "Shape" and name "area". Without a
  // dot the name is the whole text and the owner is empty.
  size_t dot = member ? qualified.rfind('.') : std::string_view::npos;
  if (!build.has_name) {
    function.name =
        copy_text(std::string(dot == std::string_view::npos ? qualified : qualified.substr(dot + 1)));
  }
  if (!build.has_owner)
    function.owner_class =
        copy_text(std::string(dot == std::string_view::npos ? "" : qualified.substr(0, dot)));
  size_t index = 0;
  // Counts the leading parameter slots, then the captures right behind them. Slots stored as
  // parameter, parameter, capture, local give 2 parameters and 1 capture.
  if (!build.has_params) {
    while (index < build.slots.size() && build.slots[index].storage == YL_IR_STORAGE_PARAMETER) ++index;
    function.parameter_count = index;
  }
  if (!build.has_captures) {
    // Starts from the final parameter count, written or derived. If a written count exceeds the
    // number of slots, the loop stops at once and captures are 0.
    size_t start = function.parameter_count;
    size_t end = start;
    while (end < build.slots.size() && build.slots[end].storage == YL_IR_STORAGE_CAPTURE) ++end;
    function.capture_count = end - start;
  }
  if (!build.has_receiver) {
    function.receiver_slot = YL_IR_NONE;
    // The first receiver slot wins, and its position in the list is stored, not the id written in
    // the text.
    for (size_t i = 0; i < build.slots.size(); ++i) {
      if (build.slots[i].storage == YL_IR_STORAGE_RECEIVER) {
        function.receiver_slot = static_cast<uint32_t>(i);
        break;
      }
    }
  }
  if (!build.has_entry) function.entry_block = build.blocks.empty() ? YL_IR_NONE : 0;
  // Comes after the derivations above because it empties the slot list they read.
  commit(build.slots, function.slots, function.slot_count, function.slot_capacity);
  std::vector<YLIrBlock> blocks;
  for (BlockBuild& block : build.blocks) {
    // The instructions must be moved into the block before the block is copied, or the copy would
    // keep an empty instruction table.
    commit(block.instructions, block.block.instructions, block.block.instruction_count,
           block.block.instruction_capacity);
    blocks.push_back(block.block);
  }
  build.blocks.clear();
  commit(blocks, function.blocks, function.block_count, function.block_capacity);
}

// Reads the header line and then the sections in fixed order: slots, registers, iterators and the
// blocks up to the closing '}'. Ids are stored as written and not checked against the tables.
bool Parser::parse_function(Cursor& cursor, uint32_t kind) {
  FunctionBuild& build = functions_.emplace_back();
  YLIrFunction& function = build.function;
  function.kind = kind;
  // Absent until an attribute or finish_function says otherwise, since 0 would name a real slot or
  // block.
  function.receiver_slot = function.entry_block = YL_IR_NONE;
  std::string qualified, type;
  if (!expect(cursor, '@') || !parse_u32(cursor, function.id) || !parse_name(cursor, qualified)) return false;
  function.qualified_name = copy_text(qualified);
  if (!cursor.accept_text("->")) return fail(cursor, "expected '->'");
  if (!parse_name(cursor, type)) return false;
  function.return_type = copy_text(type);
  if (!parse_function_attributes(cursor, build) || !expect(cursor, '{') ||
      !expect_end(cursor, &function.span))
    return false;

  std::optional<Cursor> line;
  if (!next_line(line) || !expect_word(*line, "slots") || !expect(*line, '{') ||
      !expect_end(*line, nullptr)) {
    // An empty `line` means the text ended right after the header; otherwise the failed step has
    // already recorded its own fault.
    return line ? false : fail(cursor, "function has no slots section");
  }
  while (true) {
    if (!next_line(line)) return fail(cursor, "slots section is not closed with '}'");
    if (line->accept('}')) break;
    if (!parse_slot(*line, build)) return false;
  }
  if (!expect_end(*line, nullptr)) return false;
  if (!next_line(line) || !expect_word(*line, "registers") || !parse_u32(*line, function.register_count) ||
      !expect_end(*line, nullptr)) {
    return line ? false : fail(cursor, "function has no register count");
  }
  if (!next_line(line) || !expect_word(*line, "iterators") || !parse_u32(*line, function.iterator_count) ||
      !expect_end(*line, nullptr)) {
    return line ? false : fail(cursor, "function has no iterator count");
  }
  while (next_line(line)) {
    Cursor& body = *line;
    if (body.accept('}')) return expect_end(body, nullptr);
    // The digit is required so that a word merely starting with "bb" isn't taken for a label. The
    // raw rest can be used because the test for '}' has already skipped the blanks.
    if (body.rest().substr(0, 2) == "bb" && body.rest().size() > 2 && body.rest()[2] >= '0' &&
        body.rest()[2] <= '9') {
      BlockBuild& block = build.blocks.emplace_back();
      std::string name;
      body.advance(2);
      if (!parse_u32(body, block.block.id) || !expect(body, '.')) return false;
      if (body.peek_raw() == '"') {
        if (!parse_string(body, name) || !expect(body, ':') || !expect_end(body, nullptr)) return false;
      } else {
        // A bare label is the rest of the line up to its final ':', so "bb2.loop body:" names
        // block 2 "loop body". A comment can't follow it; a quoted label allows one.
        std::string_view rest = body.rest();
        while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
        if (rest.empty() || rest.back() != ':') return fail(body, "block label must end with ':'");
        name.assign(rest.substr(0, rest.size() - 1));
      }
      block.block.name = copy_text(name);
      continue;
    }
    // Instructions belong to the most recent label, so there must have been one.
    if (build.blocks.empty()) return fail(body, "instruction outside a block");
    if (!parse_instruction(body, build.blocks.back())) return false;
  }
  return fail(cursor, "function is not closed with '}'");
}

// Moves all build records into the IR, from the innermost tables outward. It also runs after a
// fault, because it is what brings half-read records under the document's ownership.
void Parser::commit_module() {
  YLIrModule& ir = *document_.ir;
  if (ir.source_name == nullptr) ir.source_name = copy_text(source_name_);
  // Both lists share one capacity field in the IR. They have the same length, so the first call's
  // capacity goes to a throwaway and the second sets the real one.
  uint64_t capacity = 0;
  commit(global_names_, ir.global_names, ir.global_count, capacity);
  commit(global_types_, ir.global_types, ir.global_count, ir.global_capacity);
  std::vector<YLIrClass> classes;
  for (ClassBuild& build : classes_) {
    // Members are moved before the record is copied into `classes`, so that the copy carries the
    // final pointers and counts.
    commit(build.properties, build.record.properties, build.record.property_count,
           build.record.property_capacity);
    commit(build.methods, build.record.methods, build.record.method_count, build.record.method_capacity);
    classes.push_back(build.record);
  }
  classes_.clear();
  commit(classes, ir.classes, ir.class_count, ir.class_capacity);
  std::vector<YLIrFunction> functions;
  for (FunctionBuild& build : functions_) {
    // Must precede the copy for the same reason: it fills in the defaults and the tables that the
    // copied record points to.
    finish_function(build);
    functions.push_back(build.function);
  }
  functions_.clear();
  commit(functions, ir.functions, ir.function_count, ir.function_capacity);
}

bool Parser::run(std::optional<ParseError>& error) {
  document_.ir = static_cast<YLIrModule*>(yl_xcalloc(1, sizeof(YLIrModule)));
  std::optional<Cursor> line;
  bool ok = true;
  while (ok && next_line(line)) {
    Cursor& cursor = *line;
    if (!seen_module_) {
      // Before the module line, a line starting with '.' is a directive and anything else must be
      // the module line itself.
      ok = cursor.peek() == '.' ? parse_directive(cursor) : parse_module_line(cursor);
    } else if (cursor.accept_word("globals")) {
      ok = expect(cursor, '{') && expect_end(cursor, nullptr) && parse_globals();
      // Adds the message just when the globals loop ran out of text; a fault inside the section
      // keeps its own message.
      if (!ok && !error_) ok = fail(cursor, "globals section is not closed with '}'");
    } else if (cursor.accept_word("class")) {
      ok = parse_class(cursor);
    } else {
      std::string kind(cursor.take_until(""));
      // Kinds run from 0 to 4, so 5 marks a word that matches none of them.
      uint32_t found = 5;
      for (uint32_t k = 0; k < 5; ++k) {
        if (kind == yl_ir_function_kind_name(k)) found = k;
      }
      ok =
          found < 5 ? parse_function(cursor, found) : fail(cursor, "expected globals, a class or a function");
    }
  }
  // Covers an empty text and one made up of directives and comments.
  if (ok && !seen_module_) {
    Cursor end("", line_number_);
    ok = fail(end, "missing 'module' line");
  }
  // Runs on failure too, so that the document's destructor finds and frees all that was allocated.
  commit_module();
  // Binding comes last because parsing may still move the texts whose addresses it stores.
  document_.bind_options(flags_, capabilities_, exports_none_);
  error = error_;
  return ok;
}

}  // namespace

/* --- Shared helpers ---------------------------------------------------------------------------- */

namespace qarvi::program {

// Splits all forms on the first call and keeps them for the life of the program, so the returned
// reference stays valid. An opcode out of range gets an empty list, as if it had no operands.
const std::vector<QasmToken>& qasm_form_tokens(uint32_t opcode) {
  static const std::vector<std::vector<QasmToken>> kTokens = [] {
    std::vector<std::vector<QasmToken>> all;
    for (const char* form : kOpcodeForms) all.push_back(tokenize_form(form));
    return all;
  }();
  static const std::vector<QasmToken> kEmpty;
  return opcode < YL_IR_OPCODE_COUNT ? kTokens[opcode] : kEmpty;
}

// Tells which instruction fields the printed form shows, by going through the same tokens the
// parser reads. A field left false has to be written among the extras if its value matters.
QasmCoverage qasm_form_coverage(uint32_t opcode) {
  QasmCoverage coverage;
  for (const QasmToken& token : qasm_form_tokens(opcode)) {
    switch (token.kind) {
      case QasmTokenKind::kValueRef:
      case QasmTokenKind::kSlotRef:
      case QasmTokenKind::kBlockRef:
      case QasmTokenKind::kNumber:
        (token.field == 'A' ? coverage.a : token.field == 'B' ? coverage.b : coverage.c) = true;
        break;
      case QasmTokenKind::kValueList:
      case QasmTokenKind::kSlotList:
        coverage.operands = true;
        break;
      case QasmTokenKind::kText:
      case QasmTokenKind::kRawText:
        coverage.text = true;
        break;
      case QasmTokenKind::kText2:
        coverage.text2 = true;
        break;
      case QasmTokenKind::kLogical:
      case QasmTokenKind::kPairs:
        coverage.logical = true;
        break;
      case QasmTokenKind::kInteger:
        coverage.integer = true;
        break;
      case QasmTokenKind::kDouble:
        coverage.number = true;
        break;
      case QasmTokenKind::kLiteral:
        break;
    }
  }
  return coverage;
}

// Tells whether a name can be written without quotes. It is stricter than parse_name, so a name it
// accepts reads back whole in the places where brackets, commas or parentheses end a word.
bool qasm_is_bare_name(std::string_view name) {
  // These three would be mistaken for the separators or the absent reference that the parser looks
  // for.
  if (name.empty() || name == ":" || name == "->" || name == "<none>") return false;
  for (unsigned char byte : name) {
    // The range test must come first: strchr also finds the terminating NUL, so a zero byte would
    // count as a match there. Bytes from 0x80 up are allowed.
    if (byte <= 0x20 || byte == 0x7F || std::strchr("\";{}(),[]", byte) != nullptr) return false;
  }
  return true;
}

// Writes the escapes that parse_string undoes. Bytes of 0x7F and above go out unchanged, so UTF-8
// text stays readable.
std::string qasm_quote(std::string_view text) {
  std::string quoted = "\"";
  for (unsigned char byte : text) {
    switch (byte) {
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      default:
        if (byte < 32) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", byte);
          quoted += escape;
        } else {
          quoted.push_back(static_cast<char>(byte));
        }
    }
  }
  return quoted + "\"";
}

const char* qasm_storage_name(uint32_t storage) {
  return yl_ir_storage_name(storage);
}

}  // namespace qarvi::program

extern "C" {

// A NULL text is read as empty, which fails for want of a module line. Success means that the
// syntax was accepted; references to functions, slots or blocks aren't checked here.
YLQasmDocument* yl_qasm_parse(const char* text, size_t length, const char* origin, YLDiag* diagnostics) {
  auto document = std::make_unique<YLQasmDocument>();
  std::optional<ParseError> error;
  Parser parser(std::string_view(text != nullptr ? text : "", text != nullptr ? length : 0), *document);
  // release() passes ownership to the caller, who ends it with yl_qasm_document_free. On failure
  // the unique_ptr destroys the document and the partly built IR with it.
  if (parser.run(error)) return document.release();
  YLSourceLocation location{};
  location.path = origin;
  // Line and column are 0 when parsing failed without a recorded fault.
  location.line = static_cast<int32_t>(error ? error->line : 0);
  location.column = static_cast<int32_t>(error ? error->column : 0);
  yl_diag_add_ex(diagnostics, YL_DIAG_ERROR, "YL0000", 1, location, "%s",
                 error ? error->message.c_str() : "cannot parse qasm text");
  return nullptr;
}

// The result is borrowed and ends with the document.
const YLIrModule* yl_qasm_document_ir(const YLQasmDocument* document) {
  return document ? document->ir : nullptr;
}

const YLBytecodeWriteOptions* yl_qasm_document_write_options(const YLQasmDocument* document) {
  // Borrowed as well, together with the texts and arrays the options point to, so writing must be
  // finished before the document is freed.
  return document ? &document->options : nullptr;
}

void yl_qasm_document_free(YLQasmDocument* document) {
  // Deleting NULL does nothing, so a failed parse result may be passed in.
  delete document;
}

}  // extern "C"
