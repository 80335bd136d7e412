/* Regular expressions: the REGEX built-ins and the methods of REGEX values over PCRE2, with the
 * iteration over all matches behind REGEXFINDALL and REGEXSPLIT, substitution and escaping. */
#include "builtins/library/regex.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "builtins/library/file_builtins.h"
#include "builtins/library/find.h"
#include "builtins/library/regex_engine.h"
#include "runtime/builtin_catalog.h"
#include "runtime/native_resource.h"
#include "runtime/platform.h"

namespace {

using qarvi_regex::MatchWorkspace;
using qarvi_regex::Subject;

// The position of a name is its status number: qarvi_regex_status_name indexes this table
// directly, so 0 gives "OK" and 11 gives "RUNTIME_ERROR". Inserting or reordering entries shifts
// every name behind the change.
constexpr const char* kStatusNames[] = {"OK",
                                        "INVALID_ARGUMENT",
                                        "TYPE_ERROR",
                                        "INVALID_FLAGS",
                                        "COMPILE_ERROR",
                                        "MATCH_ERROR",
                                        "REPLACE_ERROR",
                                        "LIMIT_EXCEEDED",
                                        "FILE_ERROR",
                                        "RESOURCE_CLOSED",
                                        "OUT_OF_MEMORY",
                                        "RUNTIME_ERROR"};

// The overflow-length option makes PCRE2 work out and report the full size needed when the buffer
// is too small; the second attempt in qrx_replace depends on it. The two unset options together
// turn a reference to an unset or unknown group into empty text instead of an error.
constexpr uint32_t kReplaceOptions = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_EXTENDED |
                                     PCRE2_SUBSTITUTE_UNSET_EMPTY | PCRE2_SUBSTITUTE_UNKNOWN_UNSET |
                                     PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;

/* ---- Errors ------------------------------------------------------------------------------------ */

__attribute__((format(printf, 6, 7))) bool qrx_error_set(QarviRegexError* error, uint32_t status,
                                                         int32_t number, uint64_t offset, const char* code,
                                                         const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  qarvi_regex::error_setv(error, status, number, offset, code, "regular-expression failure", format,
                          arguments);
  va_end(arguments);
  // The constant false lets a caller record a failure and leave in a single return statement.
  return false;
}

// The message goes through "%s", so a percent sign in it is never taken as a format directive.
bool qrx_out_of_memory(QarviRegexError* error, const char* message) {
  return qrx_error_set(error, QARVI_REGEX_OUT_OF_MEMORY, 0, 0, "QRG1600", "%s", message);
}

// Both bounds are inclusive. Equal bounds choose the "exactly" wording: 1 and 1 give "expects
// exactly 1 argument", while 1 and 2 give "expects 1 to 2 arguments".
bool qrx_require_arity(const char* name, size_t count, size_t minimum, size_t maximum,
                       QarviRegexError* error) {
  if (count >= minimum && count <= maximum) return true;
  if (minimum == maximum)
    return qrx_error_set(error, QARVI_REGEX_INVALID_ARGUMENT, 0, 0, "QRG1001",
                         "%s() expects exactly %zu argument%s", name, minimum, minimum == 1 ? "" : "s");
  return qrx_error_set(error, QARVI_REGEX_INVALID_ARGUMENT, 0, 0, "QRG1001",
                       "%s() expects %zu to %zu arguments", name, minimum, maximum);
}

// Execution limits (the JIT stack among them) are limits; every other negative result a match failure.
bool qrx_match_error(int result, QarviRegexError* error, const char* operation) {
  if (qarvi_regex::is_execution_limit(result))
    return qrx_error_set(error, QARVI_REGEX_LIMIT_EXCEEDED, result, 0, "QRG1702",
                         "%s exceeded the configured RegEx execution limit", operation);
  // The engine's number is kept in the record next to the text, so a caller can still tell results
  // apart when no message is found for them and the fallback wording is used.
  char text[256];
  return qrx_error_set(error, QARVI_REGEX_MATCH_ERROR, result, 0, "QRG1200", "%s failed: %s", operation,
                       qarvi_regex::library_message(result, text) ? text : "unknown PCRE2 match failure");
}

/* ---- Compiled patterns ------------------------------------------------------------------------- */

void qrx_free_compiled(QarviCompiledRegex* regex) {
  if (regex == nullptr) return;
  pcre2_code_free(regex->code);
  std::free(regex->pattern);
  std::free(regex);
}

// Besides freeing the payload, the address of this function marks resources made here:
// regex_compile installs it and qrx_payload compares against it, so both must name the same
// function.
void qrx_finalizer(void* payload, void*) {
  qrx_free_compiled(static_cast<QarviCompiledRegex*>(payload));
}

// Owns a compiled pattern until regex_compile hands it to a resource value; for a pattern compiled
// for a single call it frees everything when that call returns.
struct CompiledDeleter {
  void operator()(QarviCompiledRegex* regex) const { qrx_free_compiled(regex); }
};
using CompiledPtr = std::unique_ptr<QarviCompiledRegex, CompiledDeleter>;

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using MatchDataPtr = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// The view borrows the value's storage and must not outlive it. The length is explicit, so zero
// bytes inside the text are kept.
std::string_view bytes_of(const YLValue& value) {
  return {yl_value_string_data(&value), yl_value_string_length(&value)};
}

// Checks the pattern and flags, compiles, then builds the owning structure. *out is assigned only
// in the last step, so a failure leaves the caller's pointer as it was. Null flags count as empty
// flag text.
bool qrx_compile_bytes(const char* pattern, size_t length, const YLValue* flags, CompiledPtr* out,
                       QarviRegexError* error) {
  if (pattern == nullptr)
    return qrx_error_set(error, QARVI_REGEX_INVALID_ARGUMENT, 0, 0, "QRG1000", "a RegEx pattern is required");
  // The limit counts bytes, not characters, and a pattern of exactly that size is accepted. The
  // offset field of the record carries the actual length here.
  if (length > QARVI_REGEX_PATTERN_MAX_BYTES)
    return qrx_error_set(error, QARVI_REGEX_LIMIT_EXCEEDED, 0, length, "QRG1700",
                         "RegEx pattern exceeds the %u-byte limit", QARVI_REGEX_PATTERN_MAX_BYTES);
  std::string_view flag_text;
  if (flags != nullptr) {
    if (flags->kind != YL_VALUE_STRING)
      return qrx_error_set(error, QARVI_REGEX_TYPE_ERROR, 0, 0, "QRG1002", "RegEx flags must be a STRING");
    flag_text = bytes_of(*flags);
  }
  const qarvi_regex::FlagScan scan = qarvi_regex::scan_flags(flag_text);
  // The record keeps the zero-based position while the message counts from one: for the flags "iq"
  // the 'q' is stored as offset 1 and reported at byte 2.
  if (scan.fault == qarvi_regex::FlagScan::Fault::kUnknownByte)
    return qrx_error_set(error, QARVI_REGEX_INVALID_FLAGS, scan.byte, scan.position, "QRG1003",
                         "unknown RegEx flag '%c' at byte %zu; expected u, a, i, m, s, x, U, or n",
                         qarvi_regex::printable(scan.byte), scan.position + 1);
  if (scan.fault == qarvi_regex::FlagScan::Fault::kBothModes)
    return qrx_error_set(error, QARVI_REGEX_INVALID_FLAGS, 0, 0, "QRG1003",
                         "RegEx flags 'a' and 'u' are mutually exclusive");
  int code = 0;
  size_t offset = 0;
  pcre2_code* compiled = qarvi_regex::compile({pattern, length}, scan.options, &code, &offset);
  // PCRE2 has filled in the error number and the byte offset where compilation stopped. As with
  // flags, the record stores the offset from zero and the message adds one.
  if (compiled == nullptr) {
    char text[256];
    return qrx_error_set(
        error, QARVI_REGEX_COMPILE_ERROR, code, offset, "QRG1100",
        "invalid regular expression at byte %zu: %s", offset + 1,
        qarvi_regex::library_message(code, text) ? text : "unknown PCRE2 compilation failure");
  }
  // The zeroed allocation matters: if a later step fails, CompiledPtr frees the object, and fields
  // not yet set must read as null.
  CompiledPtr regex(static_cast<QarviCompiledRegex*>(std::calloc(1, sizeof(QarviCompiledRegex))));
  if (regex == nullptr) {
    // The compiled code has no owner yet at this point and must be freed by hand; once it is
    // stored in the structure, CompiledPtr takes care of it.
    pcre2_code_free(compiled);
    return qrx_out_of_memory(error, "cannot allocate compiled RegEx state");
  }
  regex->code = compiled;
  // The extra byte holds the terminating zero and also keeps the request above zero for an empty
  // pattern. pattern_length remains the true length, since the pattern may contain zero bytes
  // itself.
  regex->pattern = static_cast<char*>(std::malloc(length + 1));
  if (regex->pattern == nullptr) return qrx_out_of_memory(error, "cannot retain the RegEx pattern");
  std::memcpy(regex->pattern, pattern, length);
  regex->pattern[length] = '\0';
  regex->pattern_length = length;
  regex->compile_options = scan.options;
  regex->utf = 1;
  // scan.canonical must supply at least as many bytes as this field holds, with a zero among them,
  // because the Flags method reads the field as a C string.
  std::memcpy(regex->flags, scan.canonical, sizeof regex->flags);
  *out = std::move(regex);
  return true;
}

// The payload of an open REGEX value that this runtime and thread may reach. Only payloads this family
// made count: another component could give its resources the same type name.
const QarviCompiledRegex* qrx_payload(const YLValue& value, QarviRegexError* error) {
  // The checks run from general to specific: type, closed state, then origin and access. The
  // returned pointer is borrowed from the resource and must not be freed by the caller.
  if (!qarvi_regex_value_is(&value)) {
    qrx_error_set(error, QARVI_REGEX_TYPE_ERROR, 0, 0, "QRG1002", "expected a compiled REGEX value");
    return nullptr;
  }
  // Tested before the payload is fetched, so that a closed value gets its own status and not the
  // general "unavailable" one.
  if (yl_native_resource_is_closed(&value)) {
    qrx_error_set(error, QARVI_REGEX_RESOURCE_CLOSED, 0, 0, "QRG1500", "compiled REGEX is already closed");
    return nullptr;
  }
  const YLNativeResource* body = yl_value_as_native_resource(&value);
  // The finalizer is compared before the payload is cast, since a payload of another origin under
  // the same type name would be read with the wrong layout.
  void* payload = body->finalizer == qrx_finalizer ? yl_native_resource_payload(&value) : nullptr;
  if (payload == nullptr)
    qrx_error_set(error, QARVI_REGEX_RUNTIME_ERROR, 0, 0, "QRG1501",
                  "compiled REGEX is unavailable in the current runtime or thread");
  return static_cast<const QarviCompiledRegex*>(payload);
}

/* ---- One call ---------------------------------------------------------------------------------- */

struct RegexCall {
  // May be null for a built-in, in which case regex_compile refuses to make a value;
  // qarvi_regex_invoke requires it for methods.
  YLExecutionContext* context;
  uint32_t id;      /* the catalog id of a built-in; 0 for a method */
  const char* name; /* as the caller wrote it */
  // The entry points check this slot and set it to NULL before building the call, and release its
  // content if the call fails.
  YLValue* result;
  QarviRegexError* error;
};

bool set_text(const RegexCall& call, std::string_view bytes, const char* failure) {
  if (yl_value_try_string_n(nullptr, bytes.data(), bytes.size(), call.result)) return true;
  return qrx_out_of_memory(call.error, failure);
}

// The subject's bytes: a STRING as it is, a FILE read to its end into *held, which the caller releases.
bool qrx_subject(const RegexCall& call, const YLValue* subject, YLValue* held, std::string_view* bytes) {
  // On success *bytes points into the subject or into *held, so *held may be released only after
  // matching has ended.
  QarviRegexError* error = call.error;
  if (subject == nullptr)
    return qrx_error_set(error, QARVI_REGEX_INVALID_ARGUMENT, 0, 0, "QRG1000",
                         "a STRING or FILE RegEx subject is required");
  if (subject->kind == YL_VALUE_STRING) {
    *bytes = bytes_of(*subject);
  } else if (qarvi_file_value_is(subject)) {
    // The FILE is read through the ordinary READ built-in, with the subject as its single
    // argument. It keeps its own error record, which is translated into the RegEx one.
    QarviFileError file_error;
    qarvi_file_error_init(&file_error);
    const bool read = qarvi_file_builtin_run(call.context, YL_BUILTIN_ID_READ,
                                             yl_builtin_definition_for_id(YL_BUILTIN_ID_READ)->name, subject,
                                             1, held, &file_error);
    // The text of the file error must be formatted into the RegEx record before the free below
    // destroys it.
    if (!read)
      qrx_error_set(
          error, QARVI_REGEX_FILE_ERROR, static_cast<int32_t>(file_error.system_error), 0, "QRG1400",
          "cannot read RegEx FILE subject: %s",
          file_error.message != nullptr ? file_error.message : qarvi_file_status_name(file_error.status));
    qarvi_file_error_free(&file_error);
    if (!read) return false;
    // bytes_of has meaning only for a STRING, so the kind is tested even after a successful read.
    if (held->kind != YL_VALUE_STRING)
      return qrx_error_set(error, QARVI_REGEX_RUNTIME_ERROR, 0, 0, "QRG1400",
                           "FILE read did not return text");
    *bytes = bytes_of(*held);
  } else {
    return qrx_error_set(error, QARVI_REGEX_TYPE_ERROR, 0, 0, "QRG1002",
                         "RegEx subject must be STRING or FILE, received %s",
                         yl_value_kind_name(subject->kind));
  }
  // One check covers both sources, which means a FILE has already been read by the time its size
  // is judged. A subject of exactly the limit passes.
  if (bytes->size() > QARVI_REGEX_SUBJECT_MAX_BYTES)
    return qrx_error_set(error, QARVI_REGEX_LIMIT_EXCEEDED, 0, bytes->size(), "QRG1701",
                         "RegEx subject exceeds the %u-byte limit", QARVI_REGEX_SUBJECT_MAX_BYTES);
  return true;
}

// Match data and a match context for one operation.
struct Workspace {
  MatchWorkspace matcher;
  MatchDataPtr data;
};

bool qrx_workspace(const QarviCompiledRegex& regex, Workspace* workspace, QarviRegexError* error) {
  if (!workspace->matcher.create()) return qrx_out_of_memory(error, "cannot allocate RegEx match context");
  // Sizing the match data from the pattern gives the offset vector room for each of its capture
  // groups, so a match cannot report that vector as too small.
  workspace->data.reset(pcre2_match_data_create_from_pattern(regex.code, nullptr));
  if (workspace->data == nullptr) return qrx_out_of_memory(error, "cannot allocate RegEx match workspace");
  return true;
}

/* ---- Match and find ---------------------------------------------------------------------------- */

bool qrx_match_once(const RegexCall& call, const QarviCompiledRegex& regex, std::string_view subject,
                    bool find) {
  // One unanchored search from offset 0 serves both uses; find only decides whether the caller
  // wants the matched text or a yes or no.
  Workspace workspace;
  if (!qrx_workspace(regex, &workspace, call.error)) return false;
  Subject text{subject};
  const int result = workspace.matcher.match(regex.code, text, 0, 0, workspace.data.get());
  // Finding nothing is a successful call, not an error: REGEXFIND gives NULL and REGEXMATCH gives
  // false.
  if (result == PCRE2_ERROR_NOMATCH) {
    *call.result = find ? yl_value_null() : yl_value_logical(false);
    return true;
  }
  if (result < 0) return qrx_match_error(result, call.error, find ? "REGEXFIND()" : "REGEXMATCH()");
  if (!find) {
    *call.result = yl_value_logical(true);
    return true;
  }
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(workspace.data.get());
  // Where PCRE2 permits \K inside a lookahead, the reported start can lie behind the end. The
  // unsigned subtraction below would then wrap round to a huge length, so the range is checked
  // first.
  if (ovector[1] < ovector[0] || ovector[1] > subject.size())
    return qrx_error_set(call.error, QARVI_REGEX_RUNTIME_ERROR, 0, 0, "QRG1501",
                         "RegEx engine returned an invalid match range");
  // Group 0 is the whole match: for [0-9]+ on "abc123" the offsets are 3 and 6, and the result is
  // "123". Capture groups are not returned.
  return set_text(call, subject.substr(ovector[0], ovector[1] - ovector[0]),
                  "cannot allocate REGEXFIND() result");
}

/* ---- All matches ------------------------------------------------------------------------------- */

// Visits every non-overlapping match in order: an empty match is retried once at its own offset as a
// non-empty anchored match, then the search moves on by one whole character.
template <typename Visitor>
bool qrx_iterate(const QarviCompiledRegex& regex, std::string_view subject, Visitor&& visit,
                 QarviRegexError* error) {
  // One workspace serves the whole walk, so nothing is allocated per match apart from what the
  // visitor does itself.
  Workspace workspace;
  if (!qrx_workspace(regex, &workspace, error)) return false;
  Subject text{subject};
  size_t offset = 0;
  // Doubles as the state of the walk: 0 is an ordinary search, anything else the retry after an
  // empty match. For a* on "baac" the visits are 0-0, 1-3, 3-3 and 4-4: the retry at 0 fails on
  // "b", the search resumes at 1, and the empty match at 4 ends the walk.
  uint32_t options = 0;
  size_t count = 0;
  for (;;) {
    const int result = workspace.matcher.match(regex.code, text, offset, options, workspace.data.get());
    if (result == PCRE2_ERROR_NOMATCH) {
      // Without retry options the rest of the subject holds no match and the walk is done. During
      // a retry only this one offset has failed, so the search has to go on behind it.
      if (options == 0 || offset >= subject.size()) return true;
      ++offset;
      // UTF-8 continuation bytes have the form 10xxxxxx. For a two-byte character C3 A9 at offset
      // 0 the step goes to 1, sees A9 and moves on to 2; a search must not start in the middle of
      // a character.
      while (offset < subject.size() && (static_cast<unsigned char>(subject[offset]) & 0xC0) == 0x80)
        ++offset;
      options = 0;
      continue;
    }
    if (result < 0) return qrx_match_error(result, error, "regular-expression matching");
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(workspace.data.get());
    const size_t start = ovector[0];
    const size_t end = ovector[1];
    // The range matters for progress as well as for the visitor: the next search starts at end,
    // and an end behind start could send the walk backwards.
    if (end < start || end > subject.size())
      return qrx_error_set(error, QARVI_REGEX_RUNTIME_ERROR, 0, 0, "QRG1501",
                           "RegEx engine returned an invalid match range");
    // Tested before the visit, so exactly the maximum number of matches is allowed and one more
    // fails the whole call instead of cutting the result short.
    if (count == QARVI_REGEX_MAX_MATCHES)
      return qrx_error_set(error, QARVI_REGEX_LIMIT_EXCEEDED, 0, QARVI_REGEX_MAX_MATCHES, "QRG1703",
                           "RegEx result exceeds the %u-match limit", QARVI_REGEX_MAX_MATCHES);
    // A visitor that returns false has already filled the error record, so nothing is added here.
    if (!visit(start, end)) return false;
    ++count;
    offset = end;
    // A plain search from the same offset would find the same empty match forever. At the end of
    // the subject no longer match is possible and the walk stops; elsewhere a non-empty match at
    // this very offset is tried first.
    if (start == end) {
      if (end >= subject.size()) return true;
      options = PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED;
    } else {
      options = 0;
    }
  }
}

// Appends a piece of the subject to the ARRAY; false with the record filled (the messages name the
// piece).
bool append_piece(YLValue* array, std::string_view piece, const char* item_failure,
                  const char* append_failure, QarviRegexError* error) {
  YLValue text = yl_value_null();
  if (!yl_value_try_string_n(nullptr, piece.data(), piece.size(), &text))
    return qrx_out_of_memory(error, item_failure);
  if (!yl_array_append(array, text)) return qrx_out_of_memory(error, append_failure);
  return true;
}

// Collects whole matches only. With no match at all the result is an empty ARRAY, not the NULL
// that a single find gives.
bool qrx_find_all(const RegexCall& call, const QarviCompiledRegex& regex, std::string_view subject) {
  YLValue array = yl_value_array();
  const bool ok = qrx_iterate(
      regex, subject,
      [&](size_t start, size_t end) {
        return append_piece(&array, subject.substr(start, end - start), "cannot allocate REGEXFINDALL() item",
                            "cannot append REGEXFINDALL() result", call.error);
      },
      call.error);
  // The array is local until success, so the pieces gathered before the failure are dropped here
  // and the result slot stays NULL.
  if (!ok) {
    yl_value_release(&array);
    return false;
  }
  *call.result = array;
  return true;
}

// Each match closes the piece before it and the tail is added at the end, so n matches give n + 1
// pieces and no match gives the whole subject as one. Splitting "a,b,,c" at commas meets matches
// 1-2, 3-4 and 4-5 and yields "a", "b", "" and "c".
bool qrx_split(const RegexCall& call, const QarviCompiledRegex& regex, std::string_view subject) {
  YLValue array = yl_value_array();
  size_t previous_end = 0;
  bool ok = qrx_iterate(
      regex, subject,
      [&](size_t start, size_t end) {
        // The comparison keeps the subtraction from wrapping when a match starts at or before the
        // previous end; such a match yields an empty piece. Splitting "ab" with x* matches emptily
        // at 0, 1 and 2 and gives "", "a", "b" and "".
        const std::string_view piece =
            start > previous_end ? subject.substr(previous_end, start - previous_end) : std::string_view();
        if (!append_piece(&array, piece, "cannot allocate REGEXSPLIT() item",
                          "cannot append REGEXSPLIT() result", call.error))
          return false;
        // The boundary only moves forward, so no byte of the subject can appear in two pieces.
        if (end > previous_end) previous_end = end;
        return true;
      },
      call.error);
  // Skipped after a failure, which keeps the first error in the record. qrx_iterate has checked
  // each end against the subject, so previous_end is a valid start for substr; it gives an empty
  // piece when the last match reaches the end.
  ok = ok && append_piece(&array, subject.substr(previous_end), "cannot allocate final REGEXSPLIT() item",
                          "cannot append final REGEXSPLIT() result", call.error);
  if (!ok) {
    yl_value_release(&array);
    return false;
  }
  *call.result = array;
  return true;
}

/* ---- Replace ----------------------------------------------------------------------------------- */

// Room for the first substitution: the subject, the replacement and 64 bytes, within 64 .. the limit.
size_t first_output_room(size_t subject, size_t replacement) {
  constexpr size_t kLimit = QARVI_REGEX_SUBJECT_MAX_BYTES;
  // Testing each part on its own first bounds the addition below.
  if (subject > kLimit || replacement > kLimit) return kLimit;
  // A subject of 100 bytes with a 10-byte replacement gives 174; qrx_replace then allocates 175 to
  // fit the terminating zero.
  const size_t sum = subject + replacement + 64;
  return sum < 64 ? 64 : (sum > kLimit ? kLimit : sum);
}

// The size that was needed travels in the offset field, and the number is PCRE2's no-memory code
// whichever check led here.
bool qrx_output_too_large(QarviRegexError* error, size_t needed) {
  return qrx_error_set(error, QARVI_REGEX_LIMIT_EXCEEDED, PCRE2_ERROR_NOMEMORY, needed, "QRG1704",
                       "REGEXREPLACE() output exceeds the %u-byte limit", QARVI_REGEX_SUBJECT_MAX_BYTES);
}

// The output buffer comes from malloc and may be moved by realloc, so it has to go back through
// free and not delete.
struct FreeDeleter {
  void operator()(char* bytes) const { std::free(bytes); }
};

// Substitutes into a buffer of estimated size and, if PCRE2 reports it too small, once more into
// one of the reported size. If the pattern does not match, PCRE2 copies the subject and the result
// is the unchanged text.
bool qrx_replace(const RegexCall& call, const QarviCompiledRegex& regex, std::string_view subject,
                 const YLValue* replacement) {
  QarviRegexError* error = call.error;
  if (replacement == nullptr || replacement->kind != YL_VALUE_STRING)
    return qrx_error_set(error, QARVI_REGEX_TYPE_ERROR, 0, 0, "QRG1002",
                         "REGEXREPLACE() replacement must be a STRING");
  const std::string_view template_text = bytes_of(*replacement);
  MatchWorkspace matcher;
  if (!matcher.create()) return qrx_out_of_memory(error, "cannot allocate RegEx match context");
  // The added byte is for the terminating zero, which PCRE2 writes and counts as part of the room.
  size_t room = first_output_room(subject.size(), template_text.size()) + 1;
  std::unique_ptr<char, FreeDeleter> output(static_cast<char*>(std::malloc(room)));
  if (output == nullptr) return qrx_out_of_memory(error, "cannot allocate REGEXREPLACE() output");
  // Goes both ways: the capacity on entry; on success the output length without its zero, and on a
  // shortage the room required.
  size_t length = room;
  int result = matcher.substitute(regex.code, subject, kReplaceOptions, template_text, output.get(), &length);
  if (result == PCRE2_ERROR_NOMEMORY) {
    // The reported length is the room needed, its terminating zero included.
    if (length - 1 > QARVI_REGEX_SUBJECT_MAX_BYTES) return qrx_output_too_large(error, length);
    room = length + 1;
    // A failed realloc leaves the old block untouched and still owned by output, so returning here
    // leaks nothing.
    char* grown = static_cast<char*>(std::realloc(output.get(), room));
    if (grown == nullptr) return qrx_out_of_memory(error, "cannot grow REGEXREPLACE() output");
    // The old block no longer exists after a successful realloc; resetting without this release
    // would free it a second time.
    output.release();
    output.reset(grown);
    length = room;
    // The first output is incomplete and cannot be continued, so the whole substitution runs again
    // from the start.
    result = matcher.substitute(regex.code, subject, kReplaceOptions, template_text, output.get(), &length);
    // A second shortage is not retried, which bounds the work to two runs.
    if (result == PCRE2_ERROR_NOMEMORY) return qrx_output_too_large(error, length);
  }
  // Handled ahead of the general branch so that it is reported as an execution limit and not as a
  // bad replacement.
  if (result == PCRE2_ERROR_JIT_STACKLIMIT) return qrx_match_error(result, error, "REGEXREPLACE()");
  if (result < 0) {
    // After an error PCRE2 may leave the length unset, which is the largest possible value and
    // would pass the size comparison; hence the separate test.
    if (length != PCRE2_UNSET && length > QARVI_REGEX_SUBJECT_MAX_BYTES)
      return qrx_output_too_large(error, length);
    char text[256];
    return qrx_error_set(error, QARVI_REGEX_REPLACE_ERROR, result, 0, "QRG1300", "REGEXREPLACE() failed: %s",
                         qarvi_regex::library_message(result, text) ? text : "invalid replacement");
  }
  return set_text(call, {output.get(), length}, "cannot allocate REGEXREPLACE() result");
}

/* ---- Operations -------------------------------------------------------------------------------- */

enum class Operation { kMatch, kFind, kFindAll, kReplace, kSplit, kUnknown };

// Names compare without regard to ASCII case, so "ismatch" and "IsMatch" are the same method.
bool name_is_one_of(const char* name, std::initializer_list<const char*> names) {
  for (const char* candidate : names)
    if (yl_ascii_iequal(name, candidate)) return true;
  return false;
}

// A built-in's operation by its id, a method's by its name.
Operation operation_of(const RegexCall& call) {
  switch (call.id) {
    case YL_BUILTIN_ID_REGEXMATCH:
      return Operation::kMatch;
    case YL_BUILTIN_ID_REGEXFIND:
      return Operation::kFind;
    case YL_BUILTIN_ID_REGEXFINDALL:
      return Operation::kFindAll;
    case YL_BUILTIN_ID_REGEXREPLACE:
      return Operation::kReplace;
    case YL_BUILTIN_ID_REGEXSPLIT:
      return Operation::kSplit;
    default:
      // A method call carries id 0 and arrives here to be resolved by name.
      break;
  }
  const char* name = call.name;
  // These names must agree with kMethods: a row there that neither run_method nor this function
  // handles would end as an unsupported operation.
  if (name_is_one_of(name, {"IsMatch", "Test"})) return Operation::kMatch;
  if (name_is_one_of(name, {"Find"})) return Operation::kFind;
  if (name_is_one_of(name, {"FindAll"})) return Operation::kFindAll;
  if (name_is_one_of(name, {"Replace"})) return Operation::kReplace;
  if (name_is_one_of(name, {"Split"})) return Operation::kSplit;
  return Operation::kUnknown;
}

bool run_operation(const RegexCall& call, const QarviCompiledRegex& regex, std::string_view subject,
                   const YLValue* replacement) {
  // Only the replace branch looks at replacement; the others ignore it.
  switch (operation_of(call)) {
    case Operation::kMatch:
      return qrx_match_once(call, regex, subject, false);
    case Operation::kFind:
      return qrx_match_once(call, regex, subject, true);
    case Operation::kFindAll:
      return qrx_find_all(call, regex, subject);
    case Operation::kReplace:
      return qrx_replace(call, regex, subject, replacement);
    case Operation::kSplit:
      return qrx_split(call, regex, subject);
    case Operation::kUnknown:
      break;
  }
  return qrx_error_set(call.error, QARVI_REGEX_INVALID_ARGUMENT, 0, 0, "QRG1000",
                       "unsupported RegEx operation '%s'", call.name);
}

// One matching operation named by call.name, over a STRING pattern compiled for the call or a REGEX.
bool qrx_operation(const RegexCall& call, const YLValue* pattern, const YLValue* subject,
                   const YLValue* replacement, const YLValue* flags) {
  QarviRegexError* error = call.error;
  // Stays empty for a REGEX argument. For a STRING pattern it owns the compiled form, to which
  // regex merely points, until this function returns.
  CompiledPtr compiled_here;
  const QarviCompiledRegex* regex = nullptr;
  if (pattern != nullptr && qarvi_regex_value_is(pattern)) {
    // Flags are fixed when a pattern is compiled, so for a finished REGEX they are refused instead
    // of being silently ignored.
    if (flags != nullptr)
      return qrx_error_set(error, QARVI_REGEX_INVALID_ARGUMENT, 0, 0, "QRG1001",
                           "%s() cannot apply flags to an already compiled REGEX", call.name);
    regex = qrx_payload(*pattern, error);
    if (regex == nullptr) return false;
  } else if (pattern != nullptr && pattern->kind == YL_VALUE_STRING) {
    if (!qrx_compile_bytes(yl_value_string_data(pattern), yl_value_string_length(pattern), flags,
                           &compiled_here, error))
      return false;
    regex = compiled_here.get();
  } else {
    return qrx_error_set(error, QARVI_REGEX_TYPE_ERROR, 0, 0, "QRG1002",
                         "%s() pattern must be a STRING or compiled REGEX", call.name);
  }
  // The pattern is settled before the subject is touched, so a bad pattern fails without reading a
  // FILE.
  YLValue held = yl_value_null();
  std::string_view text;
  const bool ok = qrx_subject(call, subject, &held, &text) && run_operation(call, *regex, text, replacement);
  // Must come after the operation, because text may point into held; for a STRING subject it is
  // still NULL here.
  yl_value_release(&held);
  return ok;
}

/* ---- Built-ins --------------------------------------------------------------------------------- */

bool regex_compile(const RegexCall& call, const YLValue* arguments, size_t count) {
  QarviRegexError* error = call.error;
  if (!qrx_require_arity(call.name, count, 1, 2, error)) return false;
  if (arguments[0].kind != YL_VALUE_STRING)
    return qrx_error_set(error, QARVI_REGEX_TYPE_ERROR, 0, 0, "QRG1002",
                         "REGEXCOMPILE() pattern must be a STRING");
  // Holds the pattern until the resource value exists, so each early return below frees it.
  CompiledPtr regex;
  if (!qrx_compile_bytes(yl_value_string_data(&arguments[0]), yl_value_string_length(&arguments[0]),
                         count == 2 ? &arguments[1] : nullptr, &regex, error))
    return false;
  // Checked after compilation, so an invalid pattern is reported as such even when there is no
  // context.
  if (call.context == nullptr)
    return qrx_error_set(error, QARVI_REGEX_INVALID_ARGUMENT, 0, 0, "QRG1000",
                         "cannot create compiled REGEX without an execution context");
  YLNativeResourceDescriptor descriptor{};
  descriptor.struct_size = YL_NATIVE_RESOURCE_DESCRIPTOR_MIN_SIZE;
  descriptor.type_name = QARVI_REGEX_TYPE_NAME;
  // Still owned by regex at this point; ownership passes only after the created value has been
  // checked.
  descriptor.payload = regex.get();
  descriptor.finalizer = qrx_finalizer;
  // PCRE2 does not modify compiled code while matching, and each operation creates its own match
  // state, so one value can be used from several threads.
  descriptor.affinity = YL_NATIVE_AFFINITY_ANY_THREAD;
  YLRuntimeStatus status = YL_RUNTIME_OK;
  *call.result = yl_native_resource_create(call.context, &descriptor, &status);
  // A failed creation shows in the kind of the returned value. The pattern still belongs to regex,
  // whose destructor frees it on this path.
  if (call.result->kind != YL_VALUE_NATIVE_RESOURCE) {
    yl_value_release(call.result);
    return qrx_error_set(error, QARVI_REGEX_RUNTIME_ERROR, static_cast<int32_t>(status), 0, "QRG1501",
                         "cannot create compiled REGEX resource: %s", yl_runtime_status_name(status));
  }
  regex.release();  // the value owns it now
  return true;
}

bool regex_escape(const RegexCall& call, const YLValue* arguments, size_t count) {
  QarviRegexError* error = call.error;
  if (!qrx_require_arity(call.name, count, 1, 1, error)) return false;
  if (arguments[0].kind != YL_VALUE_STRING)
    return qrx_error_set(error, QARVI_REGEX_TYPE_ERROR, 0, 0, "QRG1002", "REGEXESCAPE() expects a STRING");
  const std::string_view text = bytes_of(arguments[0]);
  // The limit applies to the input; the escaped text may be up to twice as long.
  if (text.size() > QARVI_REGEX_PATTERN_MAX_BYTES)
    return qrx_error_set(error, QARVI_REGEX_LIMIT_EXCEEDED, 0, text.size(), "QRG1700",
                         "REGEXESCAPE() input exceeds the pattern limit");
  std::string escaped;
  // In the worst case each byte gains a backslash, so this room is enough for the loop to run
  // without growing the string.
  escaped.reserve(text.size() * 2);
  for (const char byte : text) {
    const auto code = static_cast<unsigned char>(byte);
    const bool word = (code >= '0' && code <= '9') || (code >= 'A' && code <= 'Z') ||
                      (code >= 'a' && code <= 'z') || code == '_';
    // Letters and digits stay bare because a backslash could give them a special meaning, as in \d
    // or \1. Bytes from 0x80 up belong to multi-byte UTF-8 characters, which a backslash would
    // tear apart. So "1+1" becomes "1\+1" and "a_b" stays as it is.
    if (code < 0x80 && !word) escaped += '\\';
    escaped += byte;
  }
  return set_text(call, escaped, "cannot allocate REGEXESCAPE() result");
}

// The routine of each REGEX row of the built-in table.
enum class Routine { kFind, kEscape, kOperation, kReplace, kCompile };

struct BuiltinRow {
  uint32_t id;
  Routine routine;
};

// qarvi_regex_serves answers from this table, so adding a row also promises that run_builtin can
// run it. Replace has its own routine because its third argument is the replacement, which moves
// the flags to fourth place.
constexpr BuiltinRow kBuiltins[] = {
    {YL_BUILTIN_ID_REGEXCOMPILE, Routine::kCompile}, {YL_BUILTIN_ID_REGEXMATCH, Routine::kOperation},
    {YL_BUILTIN_ID_REGEXFIND, Routine::kOperation},  {YL_BUILTIN_ID_REGEXFINDALL, Routine::kOperation},
    {YL_BUILTIN_ID_REGEXREPLACE, Routine::kReplace}, {YL_BUILTIN_ID_REGEXSPLIT, Routine::kOperation},
    {YL_BUILTIN_ID_REGEXESCAPE, Routine::kEscape},   {YL_BUILTIN_ID_QARVIFIND, Routine::kFind},
};

const BuiltinRow* find_builtin(uint32_t id) {
  for (const BuiltinRow& row : kBuiltins)
    if (row.id == id) return &row;
  return nullptr;
}

bool run_builtin(const RegexCall& call, const YLValue* arguments, size_t count) {
  const char* name = call.name;
  const BuiltinRow* row = find_builtin(call.id);
  if (row == nullptr)
    return qrx_error_set(call.error, QARVI_REGEX_INVALID_ARGUMENT, 0, 0, "QRG1000",
                         "unknown RegEx built-in '%s'", name);
  // Each id in kBuiltins needs a catalog entry, since the argument bounds of the matching
  // built-ins are read from it.
  const YLBuiltinDefinition* bounds = yl_builtin_definition_for_id(call.id);
  switch (row->routine) {
    // The arguments are passed on as they came; no count is checked here.
    case Routine::kFind:
      return qarvi_find_builtin_invoke(call.context, arguments, count, call.result, call.error);
    case Routine::kEscape:
      return regex_escape(call, arguments, count);
    case Routine::kOperation:
      // Has to precede the call below, which takes the first two arguments without looking at the
      // count again.
      if (!qrx_require_arity(name, count, bounds->min_arguments, bounds->max_arguments, call.error))
        return false;
      // A null flags pointer means the caller gave none, which a compiled REGEX requires; even an
      // empty STRING there would be refused.
      return qrx_operation(call, &arguments[0], &arguments[1], nullptr, count == 3 ? &arguments[2] : nullptr);
    case Routine::kReplace:
      if (!qrx_require_arity(name, count, bounds->min_arguments, bounds->max_arguments, call.error))
        return false;
      return qrx_operation(call, &arguments[0], &arguments[1], &arguments[2],
                           count == 4 ? &arguments[3] : nullptr);
    case Routine::kCompile:
      return regex_compile(call, arguments, count);
  }
  // Each routine returns from the switch; this line only completes the function for the compiler.
  return false;
}

/* ---- Methods ----------------------------------------------------------------------------------- */

bool regex_close(const RegexCall& call, const YLValue& receiver) {
  // Closing twice is harmless: a value that is already closed skips the runtime call and still
  // yields true.
  if (!yl_native_resource_is_closed(&receiver)) {
    YLValue target = receiver;  // closing changes the body, not the value record
    const YLRuntimeStatus status = yl_native_resource_close(call.context, &target);
    if (status != YL_RUNTIME_OK)
      return qrx_error_set(call.error, QARVI_REGEX_RUNTIME_ERROR, static_cast<int32_t>(status), 0, "QRG1501",
                           "cannot close compiled REGEX: %s", yl_runtime_status_name(status));
  }
  *call.result = yl_value_logical(true);
  return true;
}

// The count is exact, not a maximum: run_method passes it as both bounds.
struct MethodRow {
  const char* name;
  size_t arguments;
};

// IsClosed and Close are absent because run_method answers them before it asks for the payload.
constexpr MethodRow kMethods[] = {{"Pattern", 0}, {"Flags", 0},   {"IsMatch", 1}, {"Test", 1},
                                  {"Find", 1},    {"FindAll", 1}, {"Split", 1},   {"Replace", 2}};

bool run_method(const RegexCall& call, const YLValue& receiver, const YLValue* arguments, size_t count) {
  const char* name = call.name;
  // These two methods must also work on a closed value, so they come before qrx_payload, which
  // rejects one.
  if (yl_ascii_iequal(name, "IsClosed")) {
    if (!qrx_require_arity(name, count, 0, 0, call.error)) return false;
    *call.result = yl_value_logical(yl_native_resource_is_closed(&receiver));
    return true;
  }
  if (yl_ascii_iequal(name, "Close")) {
    if (!qrx_require_arity(name, count, 0, 0, call.error)) return false;
    return regex_close(call, receiver);
  }
  // From here on a closed value fails as closed, even if the method name is unknown.
  const QarviCompiledRegex* regex = qrx_payload(receiver, call.error);
  if (regex == nullptr) return false;
  const MethodRow* method = nullptr;
  for (const MethodRow& row : kMethods)
    if (yl_ascii_iequal(name, row.name)) method = &row;
  if (method == nullptr)
    return qrx_error_set(call.error, QARVI_REGEX_INVALID_ARGUMENT, 0, 0, "QRG1004",
                         "compiled REGEX has no method named '%s'", name);
  // Guarantees that the arguments read below exist.
  if (!qrx_require_arity(name, count, method->arguments, method->arguments, call.error)) return false;
  // The stored length is used so that zero bytes inside the pattern survive; the flags below end
  // at their terminating zero.
  if (yl_ascii_iequal(name, "Pattern"))
    return set_text(call, {regex->pattern, regex->pattern_length}, "cannot return compiled REGEX pattern");
  if (yl_ascii_iequal(name, "Flags"))
    return set_text(call, regex->flags, "cannot return compiled REGEX flags");
  // The receiver takes the place of the pattern. Replace is the only method with two arguments, so
  // a second one must be the replacement; flags are null because they were fixed at compilation.
  return qrx_operation(call, &receiver, &arguments[0], count == 2 ? &arguments[1] : nullptr, nullptr);
}

// Clears the record and the result slot; false when the record cannot be used.
bool begin_call(YLValue* result, QarviRegexError* error) {
  // The slot is overwritten without a release, so it must not own a value on entry. It is cleared
  // even if the record proves unusable, so the caller always finds NULL after that failure.
  if (result != nullptr) *result = yl_value_null();
  if (!qarvi_regex::record_usable(error)) return false;
  qarvi_regex::error_clear(error);
  return true;
}

}  // namespace

extern "C" {

// Asks the catalog for the group of a name, whereas qarvi_regex_serves looks up an id in the table
// of this file.
bool qarvi_regex_is_builtin(const char* name) {
  return yl_builtin_group_for_name(name) == YL_BUILTIN_GROUP_REGEX;
}

bool qarvi_regex_serves(uint32_t id) {
  return find_builtin(id) != nullptr;
}

// Resolves the name and continues as the variant by id; an id without a row in kBuiltins fails
// there as an unknown built-in.
bool qarvi_regex_builtin_invoke(YLExecutionContext* context, const char* name, const YLValue* arguments,
                                size_t argument_count, YLValue* result, QarviRegexError* error) {
  return qarvi_regex_builtin_run(context, yl_builtin_id_for_name(name), name, arguments, argument_count,
                                 result, error);
}

bool qarvi_regex_builtin_run(YLExecutionContext* context, uint32_t id, const char* name,
                             const YLValue* arguments, size_t argument_count, YLValue* result,
                             QarviRegexError* error) {
  // Without a usable record there is nowhere to describe the failure, so only false is returned.
  if (!begin_call(result, error)) return false;
  // A null argument array is accepted as long as the count is zero.
  if (result == nullptr || name == nullptr || (argument_count > 0 && arguments == nullptr))
    return qrx_error_set(error, QARVI_REGEX_INVALID_ARGUMENT, 0, 0, "QRG1000",
                         "invalid RegEx built-in invocation");
  const RegexCall call{context, id, name, result, error};
  if (run_builtin(call, arguments, argument_count)) return true;
  // Whatever a failing routine left in the slot is released, so a failed call hands no value to
  // the caller.
  yl_value_release(result);
  return false;
}

bool qarvi_regex_invoke(YLExecutionContext* context, const YLValue* receiver, const char* method,
                        const YLValue* arguments, size_t argument_count, YLValue* result,
                        QarviRegexError* error) {
  if (!begin_call(result, error)) return false;
  if (result == nullptr || context == nullptr || receiver == nullptr || method == nullptr ||
      (argument_count > 0 && arguments == nullptr))
    return qrx_error_set(error, QARVI_REGEX_INVALID_ARGUMENT, 0, 0, "QRG1000",
                         "invalid compiled REGEX method invocation");
  // Needed before run_method, because IsClosed and Close query the resource without passing
  // through qrx_payload.
  if (!qarvi_regex_value_is(receiver))
    return qrx_error_set(error, QARVI_REGEX_TYPE_ERROR, 0, 0, "QRG1002",
                         "method receiver is not a compiled REGEX");
  // The id 0 tells operation_of to go by the method name.
  const RegexCall call{context, 0, method, result, error};
  if (run_method(call, *receiver, arguments, argument_count)) return true;
  yl_value_release(result);
  return false;
}

// Compares only the type name, so a closed value still counts as a REGEX; whether its payload can
// be used is decided in qrx_payload.
bool qarvi_regex_value_is(const YLValue* value) {
  if (value == nullptr || value->kind != YL_VALUE_NATIVE_RESOURCE) return false;
  const char* type = yl_native_resource_type_name(value);
  return type != nullptr && std::strcmp(type, QARVI_REGEX_TYPE_NAME) == 0;
}

// Meant for a record that owns no message: the old content is wiped without being freed.
void qarvi_regex_error_init(QarviRegexError* error) {
  if (error == nullptr) return;
  std::memset(error, 0, sizeof *error);
  error->struct_size = QARVI_REGEX_ERROR_SIZE;
}

// Wiping the record after the free makes a second call harmless, as the message pointer is then
// null. struct_size becomes 0 too, unlike after qarvi_regex_error_init.
void qarvi_regex_error_free(QarviRegexError* error) {
  if (error == nullptr) return;
  std::free(error->message);
  std::memset(error, 0, sizeof *error);
}

// The status is unsigned, so one comparison guards the table; 12 and above give "UNKNOWN".
const char* qarvi_regex_status_name(uint32_t status) {
  return status < std::size(kStatusNames) ? kStatusNames[status] : "UNKNOWN";
}

uint32_t qarvi_regex_abi_version(void) {
  return QARVI_REGEX_ABI_VERSION;
}

// Only an exact match counts: neither a lower nor a higher version is accepted.
bool qarvi_regex_abi_is_compatible(uint32_t version) {
  return version == QARVI_REGEX_ABI_VERSION;
}

}  // extern "C"
