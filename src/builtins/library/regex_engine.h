/* What the regular-expression family and the FIND engine share of PCRE2: the flag letters and the
 * options they select, compilation with the JIT, the execution limits of every match, the match
 * workspace of one call, and the setter of their common error record. Not a public header: the
 * family's own headers are.
 *
 * The limits: a match may take 10,000,000 steps. Repeated groups nest one backtracking frame per
 * repetition, so memory rather than nesting depth bounds them: the JIT stack may grow to 256 MiB and
 * the interpreter's frames may take as much heap, enough for a group repeated over a word of a million
 * letters. A workspace starts on PCRE2's small default JIT stack and moves to the large one the first
 * time a match runs out of it; the match then runs again, with the same outcome it would have had on
 * the large stack from the start.
 *
 * Ownership: a workspace owns its match context and JIT stack and frees them when it goes; compiled
 * codes returned belong to the caller (pcre2_code_free). Messages are stored on the process heap in the
 * caller's record. No state outside the objects; no locks. */
#ifndef QARVI_BUILTINS_LIBRARY_REGEX_ENGINE_H
#define QARVI_BUILTINS_LIBRARY_REGEX_ENGINE_H

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "builtins/core/library_groups.h"

namespace qarvi_regex {

constexpr uint32_t kMatchLimit = 10000000;
constexpr uint32_t kDepthLimit = kMatchLimit;
constexpr size_t kMatchMemoryBytes = size_t{256} << 20;

// What a flags text selects, or where it went wrong.
struct FlagScan {
  enum class Fault { kNone, kUnknownByte, kBothModes };
  Fault fault = Fault::kNone;
  size_t position = 0;      // zero-based position of an unknown byte
  unsigned char byte = 0;   // that byte
  uint32_t options = 0;     // PCRE2 compile options
  char canonical[16] = {};  // "u" or "a", then i, m, s, x, U, n as given
};

// Reads a flags text byte by byte: the letters u, a, i, m, s, x, U and n (each may repeat), with tab,
// line feed, carriage return, space, ",", ";" and "|" between them ignored. An empty text means "u".
FlagScan scan_flags(std::string_view flags);

// The character shown for a byte in a message: itself when printable ASCII, else '?'.
char printable(unsigned char byte);

// pcre2_compile of the bytes (NUL bytes allowed) followed by a JIT compilation whose refusal is
// ignored, since the interpreter serves then. NULL with *error_code and *error_offset on failure.
pcre2_code* compile(std::string_view pattern, uint32_t options, int* error_code, size_t* error_offset);

// PCRE2's message for an error code in `buffer` (256 bytes); false when PCRE2 has none.
bool library_message(int code, char (&buffer)[256]);

// True for the results that mean an execution limit was reached: the match, depth and heap limits and
// the JIT stack.
bool is_execution_limit(int code);

// One subject searched from increasing offsets. The first match call checks the UTF-8 of the subject
// from its offset on; once that passed, later calls from offsets at or after it skip the check.
struct Subject {
  std::string_view bytes;
  size_t checked_from = SIZE_MAX;
};

// The match context of one call, with the limits above, and the JIT stack it moves to.
class MatchWorkspace {
 public:
  MatchWorkspace() = default;
  ~MatchWorkspace();
  MatchWorkspace(const MatchWorkspace&) = delete;
  MatchWorkspace& operator=(const MatchWorkspace&) = delete;

  // Creates the match context; false when memory is exhausted.
  bool create();
  bool created() const { return context_ != nullptr; }

  // pcre2_match with this workspace's context, moving to the large JIT stack when the small one runs
  // out. The result is pcre2_match's.
  int match(const pcre2_code* code, Subject& subject, size_t offset, uint32_t options,
            pcre2_match_data* data);

  // pcre2_substitute over the whole subject from offset 0, with the same move to the large stack.
  int substitute(const pcre2_code* code, std::string_view subject, uint32_t options,
                 std::string_view replacement, char* output, size_t* output_length);

 private:
  bool use_large_stack();

  pcre2_match_context* context_ = nullptr;
  pcre2_jit_stack* stack_ = nullptr;
};

// Empties a record: frees the message and clears status, number, offset and code (the size word stays).
void error_clear(QarviRegexError* error);

// Replaces the record's failure with the status, number, offset, code (at most 15 characters) and the
// formatted message. When the message cannot be made it becomes `fallback` (none when even that cannot
// be had) and the record says OUT_OF_MEMORY "QRG1600". Nothing happens without a record. Answers false,
// so that failures read `return error_set(...)`.
bool error_setv(QarviRegexError* error, uint32_t status, int32_t number, uint64_t offset, const char* code,
                const char* fallback, const char* format, va_list arguments);

// True when the record can be used: present and at least 48 bytes by its size word.
bool record_usable(const QarviRegexError* error);

}  // namespace qarvi_regex

#endif
