/* The PCRE2 pieces shared by the regular-expression family and the FIND engine. */
#include "builtins/library/regex_engine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "builtins/library/regex.h"

namespace qarvi_regex {

namespace {

// Turns flag text into PCRE2 options, compiles patterns, and runs matches and substitutions under
// one set of limits. scan_flags supplies the options that compile takes, and a MatchWorkspace runs
// the resulting code. Its create must have succeeded first, since the context carries the limits
// and the stack assignment. Both match and substitute retry once through use_large_stack, whose
// stack starts at the size below and may grow to kMatchMemoryBytes. Failures go into the caller's
// record through error_setv, which replaces the message stored there.
constexpr size_t kSmallJitStackBytes = size_t{32} << 10;

struct FlagLetter {
  char letter;
  uint32_t option;
};

// The letters after the character mode, in canonical order.
constexpr FlagLetter kLetters[] = {{'i', PCRE2_CASELESS}, {'m', PCRE2_MULTILINE},
                                   {'s', PCRE2_DOTALL},   {'x', PCRE2_EXTENDED},
                                   {'U', PCRE2_UNGREEDY}, {'n', PCRE2_NO_AUTO_CAPTURE}};

bool is_separator(char byte) {
  return byte == '\t' || byte == '\n' || byte == '\r' || byte == ' ' || byte == ',' || byte == ';' ||
         byte == '|';
}

// Case matters: 'U' is in the table, while 'u' and 'a' are not, so scan_flags tests for the
// character modes itself.
const FlagLetter* letter_of(char byte) {
  for (const FlagLetter& letter : kLetters)
    if (letter.letter == byte) return &letter;
  return nullptr;
}

// Formats in two passes, the first only measuring. That pass uses up `arguments`, so the second
// needs the copy taken before it. The text is malloc'd, or null when formatting or allocation
// fails.
char* format_message(const char* format, va_list arguments) {
  va_list again;
  va_copy(again, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, arguments);
  char* text = nullptr;
  if (length >= 0) {
    text = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
    if (text != nullptr) std::vsnprintf(text, static_cast<size_t>(length) + 1, format, again);
  }
  va_end(again);
  return text;
}

}  // namespace

FlagScan scan_flags(std::string_view flags) {
  FlagScan scan;
  bool unicode = false;
  bool ascii = false;
  // Letters collect as bits, so a repeat changes nothing and the order typed is lost: "m,i i"
  // gives the canonical text "uim".
  uint32_t given = 0;
  for (size_t i = 0; i < flags.size(); ++i) {
    const char byte = flags[i];
    if (is_separator(byte)) continue;
    if (byte == 'u') {
      unicode = true;
    } else if (byte == 'a') {
      ascii = true;
    } else if (const FlagLetter* letter = letter_of(byte)) {
      given |= letter->option;
    } else {
      scan.fault = FlagScan::Fault::kUnknownByte;
      scan.position = i;
      scan.byte = static_cast<unsigned char>(byte);
      return scan;
    }
  }
  // Tested only after the whole text was read, so an unknown byte is reported ahead of a clash of
  // u and a.
  if (unicode && ascii) {
    scan.fault = FlagScan::Fault::kBothModes;
    return scan;
  }
  scan.options = PCRE2_UTF | (ascii ? 0 : PCRE2_UCP) | given;
  size_t length = 0;
  // At most one mode letter and six others are written, 7 of the 16 bytes, so the zeros left
  // behind them end the string.
  scan.canonical[length++] = ascii ? 'a' : 'u';
  for (const FlagLetter& letter : kLetters)
    if ((given & letter.option) != 0) scan.canonical[length++] = letter.letter;
  return scan;
}

char printable(unsigned char byte) {
  return byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '?';
}

pcre2_code* compile(std::string_view pattern, uint32_t options, int* error_code, size_t* error_offset) {
  *error_code = 0;
  *error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                                   error_code, error_offset, nullptr);
  if (code != nullptr) (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return code;
}

bool library_message(int code, char (&buffer)[256]) {
  return pcre2_get_error_message(code, reinterpret_cast<PCRE2_UCHAR*>(buffer), sizeof buffer) >= 0;
}

bool is_execution_limit(int code) {
  return code == PCRE2_ERROR_MATCHLIMIT || code == PCRE2_ERROR_DEPTHLIMIT || code == PCRE2_ERROR_HEAPLIMIT ||
         code == PCRE2_ERROR_JIT_STACKLIMIT;
}

MatchWorkspace::~MatchWorkspace() {
  pcre2_match_context_free(context_);
  pcre2_jit_stack_free(stack_);
}

bool MatchWorkspace::create() {
  if (context_ != nullptr) return true;
  context_ = pcre2_match_context_create(nullptr);
  if (context_ == nullptr) return false;
  pcre2_set_match_limit(context_, kMatchLimit);
  pcre2_set_depth_limit(context_, kDepthLimit);
  // This limit counts kibibytes: 256 MiB becomes 262144.
  pcre2_set_heap_limit(context_, static_cast<uint32_t>(kMatchMemoryBytes >> 10));
  return true;
}

bool MatchWorkspace::use_large_stack() {
  // A stack already in place means that the large one ran out, so false keeps the caller from
  // running the match again.
  if (stack_ != nullptr) return false;
  stack_ = pcre2_jit_stack_create(kSmallJitStackBytes, kMatchMemoryBytes, nullptr);
  if (stack_ == nullptr) return false;
  pcre2_jit_stack_assign(context_, nullptr, stack_);
  return true;
}

// The options the JIT's own entry takes; pcre2_match hands a call with these to the JIT as it is.
constexpr uint32_t kJitEntryOptions =
    PCRE2_NO_UTF_CHECK | PCRE2_NOTBOL | PCRE2_NOTEOL | PCRE2_NOTEMPTY | PCRE2_NOTEMPTY_ATSTART;

int MatchWorkspace::match(const pcre2_code* code, Subject& subject, size_t offset, uint32_t options,
                          pcre2_match_data* data) {
  // With checked_from at 5, a call from 7 skips the check, while one from 3 runs it again and then
  // lowers checked_from to 3.
  if (offset >= subject.checked_from) options |= PCRE2_NO_UTF_CHECK;
  const auto* bytes = reinterpret_cast<PCRE2_SPTR>(subject.bytes.data());
  // Once the subject's UTF-8 is known good, a JIT-compiled pattern is run through the JIT's entry
  // directly: pcre2_match would do the same after checks that cost more than a short match.
  int result = PCRE2_ERROR_JIT_BADOPTION;
  // pcre2_jit_match leaves out the argument checks of pcre2_match, so these conditions stand in
  // for them.
  if ((options & PCRE2_NO_UTF_CHECK) != 0 && (options & ~kJitEntryOptions) == 0 && bytes != nullptr &&
      offset <= subject.bytes.size())
    result = pcre2_jit_match(code, bytes, subject.bytes.size(), offset, options, data, context_);
  // Holds when the direct entry was passed over, through the initial value, and when the pattern
  // has no JIT code.
  if (result == PCRE2_ERROR_JIT_BADOPTION)
    result = pcre2_match(code, bytes, subject.bytes.size(), offset, options, data, context_);
  if (result == PCRE2_ERROR_JIT_STACKLIMIT && use_large_stack())
    result = pcre2_match(code, bytes, subject.bytes.size(), offset, options, data, context_);
  // A match or a no-match proves that the UTF-8 check passed. Other errors may come from that
  // check, so they must not lower checked_from.
  if ((result >= 0 || result == PCRE2_ERROR_NOMATCH) && offset < subject.checked_from)
    subject.checked_from = offset;
  return result;
}

int MatchWorkspace::substitute(const pcre2_code* code, std::string_view subject, uint32_t options,
                               std::string_view replacement, char* output, size_t* output_length) {
  // pcre2_substitute overwrites *output_length, so the room is kept here and restored before a
  // second run.
  const size_t room = *output_length;
  auto run = [&] {
    *output_length = room;
    return pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, options,
                            nullptr, context_, reinterpret_cast<PCRE2_SPTR>(replacement.data()),
                            replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(output), output_length);
  };
  int result = run();
  if (result == PCRE2_ERROR_JIT_STACKLIMIT && use_large_stack()) result = run();
  return result;
}

void error_clear(QarviRegexError* error) {
  std::free(error->message);
  error->message = nullptr;
  error->status = 0;
  error->library_error = 0;
  error->offset = 0;
  std::memset(error->code, 0, sizeof error->code);
}

bool error_setv(QarviRegexError* error, uint32_t status, int32_t number, uint64_t offset, const char* code,
                const char* fallback, const char* format, va_list arguments) {
  if (error == nullptr) return false;
  // The old message goes before the new one is formatted, so `arguments` must not point into it.
  std::free(error->message);
  error->status = status;
  error->library_error = number;
  error->offset = offset;
  std::snprintf(error->code, sizeof error->code, "%s", code);
  error->message = format_message(format, arguments);
  if (error->message == nullptr) {
    error->message = strdup(fallback);
    error->status = QARVI_REGEX_OUT_OF_MEMORY;
    std::snprintf(error->code, sizeof error->code, "%s", "QRG1600");
  }
  return false;
}

bool record_usable(const QarviRegexError* error) {
  return error != nullptr && error->struct_size >= QARVI_REGEX_ERROR_SIZE;
}

}  // namespace qarvi_regex
