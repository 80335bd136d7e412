/* The FIND engine: the checks of a QARVIFIND call, its source, the units it streams through the
 * selector and the condition, and the results; the whole-text operations are in natural_text.cpp. */
#include "builtins/library/find.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <string>
#include <string_view>

#include "builtins/library/file_builtins.h"
#include "builtins/library/natural_text.h"
#include "builtins/library/pattern_plan.h"
#include "builtins/library/regex.h"
#include "runtime/builtin_catalog.h"
#include "runtime/owned_record.h"

using namespace qarvi::builtins;

namespace {

using qarvi_regex::MatchWorkspace;
using qarvi_regex::Subject;

// The slots, as check_call and run_find read them: 0 source, 1 source kind, 2 selector, 3 selector
// count, 4 ALTERNATE start, 5 unit, 6 condition, 7 flags, 8 LIMIT, 9 marker or replacement, 10
// operation. Moving a slot means changing those indices too.
constexpr size_t kArgumentCount = 11;
// Bounds the selector count and the ALTERNATE start, and with the count the units LAST and
// EXCEPT_LAST hold back in the queue.
constexpr int64_t kSelectorMax = 1000000;
constexpr uint64_t kMatchesMax = 10000000;
// A word is a run of letters, marks, numbers and underscores, so an apostrophe or a hyphen splits
// it: "don't" gives "don" and "t".
constexpr const char* kWordPattern = "[\\p{L}\\p{M}\\p{N}_]+";

enum class FindOperation { kInto, kCount, kIterate, kReplace, kSplit, kValidate };
enum class FindUnit { kLines, kWords, kMatches, kText };

// A word of the call paired with the value it stands for; word_of searches tables of these.
template <typename T>
struct Word {
  const char* text;
  T value;
};

constexpr Word<FindOperation> kOperations[] = {
    {"INTO", FindOperation::kInto},       {"COUNT", FindOperation::kCount},
    {"ITERATE", FindOperation::kIterate}, {"REPLACE", FindOperation::kReplace},
    {"SPLIT", FindOperation::kSplit},     {"VALIDATE", FindOperation::kValidate}};
constexpr Word<QarviFindSelector> kSelectors[] = {{"ALL", QarviFindSelector::kAll},
                                                  {"FIRST", QarviFindSelector::kFirst},
                                                  {"LAST", QarviFindSelector::kLast},
                                                  {"ALTERNATE", QarviFindSelector::kAlternate},
                                                  {"EXCEPT_FIRST", QarviFindSelector::kExceptFirst},
                                                  {"EXCEPT_LAST", QarviFindSelector::kExceptLast}};
constexpr Word<FindUnit> kUnits[] = {{"LINES", FindUnit::kLines},
                                     {"WORDS", FindUnit::kWords},
                                     {"MATCHES", FindUnit::kMatches},
                                     {"TEXT", FindUnit::kText}};

// Linear search of one of the tables above. The table's type fixes both the value type and the
// size, so a new row needs no other change. *out stays as it was when no row fits; the caller then
// reports the error.
template <typename T, size_t N>
bool word_of(const YLValue* value, const Word<T> (&words)[N], T* out) {
  for (const Word<T>& word : words)
    if (qf_string_equals(value, word.text)) {
      *out = word.value;
      return true;
    }
  return false;
}

// The keys of a detailed result, in their order.
constexpr const char* kDetailKeys[] = {"Value",  "Source",    "Line",       "Column", "Start",      "End",
                                       "Length", "UnitIndex", "MatchIndex", "Groups", "NamedGroups"};
// The order of the keys is a contract with detailed_result, which fills its values by position: 0
// and 1 are strings, 2 to 8 the seven numbers, 9 and 10 the groups. A key inserted in the middle
// shifts all of these.
constexpr size_t kDetailKeyCount = std::size(kDetailKeys);

/* ---- Argument checks --------------------------------------------------------------------------- */

bool out_of_memory(QarviRegexError* error, const char* message) {
  // Callers return what this gives as their own failure. The message goes in as an argument of
  // "%s", so a percent sign in it would not be read as a format.
  return qf_error_set(error, QARVI_REGEX_OUT_OF_MEMORY, 0, 0, "QRG1600", "%s", message);
}

// Copies a STRING argument for uses that need a terminated C string, such as qf_iequal and the
// "%s" of messages. An embedded NUL is refused because c_str() would end there: "TEXT", NUL, "x"
// would pass as the source kind "TEXT".
bool qf_copy_string_value(const YLValue& value, std::string* copy, const char* what, QarviRegexError* error) {
  std::string_view bytes;
  if (!qf_string_view(&value, &bytes))
    return qf_error_set(error, QARVI_REGEX_TYPE_ERROR, 0, 0, "QRG1002", "%s must be a STRING", what);
  if (bytes.find('\0') != std::string_view::npos)
    return qf_error_set(error, QARVI_REGEX_TYPE_ERROR, 0, 0, "QRG1002",
                        "%s cannot contain an embedded NUL byte", what);
  copy->assign(bytes);
  return true;
}

// Takes LOGICAL alone, with no conversion from numbers or strings; *out is untouched on failure.
bool qf_logical_value(const YLValue& value, bool* out, const char* what, QarviRegexError* error) {
  if (value.kind != YL_VALUE_LOGICAL)
    return qf_error_set(error, QARVI_REGEX_TYPE_ERROR, 0, 0, "QRG1002", "%s must be LOGICAL", what);
  *out = value.as.logical;
  return true;
}

// Argument 9 means something different for each operation, and this gives the name used in its
// type error. The default serves INTO and COUNT; REPLACE does not come here, since check_call
// wants a STRING from it.
const char* marker_name(FindOperation operation) {
  switch (operation) {
    case FindOperation::kIterate:
      return "ITERATE details marker";
    case FindOperation::kSplit:
      return "KEEP DELIMITERS";
    case FindOperation::kValidate:
      return "VALIDATE marker";
    default:
      return "WITH DETAILS";
  }
}

/* ---- Units ------------------------------------------------------------------------------------- */

// One unit offered to the selector. Its text lies in `holder` (a STRING the unit keeps a reference
// to), or in text the call holds until it ends.
struct QarviFindUnit {
  // A view only: it is valid while the holder or the call's text lives, so a unit kept in the
  // queue must be dropped before that text is released.
  std::string_view text;
  YLValue holder{};
  // Byte offsets in the source, not in the line or in the part that was read; detailed_result
  // reports them after adding the place of the captures.
  uint64_t start = 0;
  uint64_t text_end = 0;
  uint64_t end = 0;
  // The unit's number from 1, given before the selector and the condition, so skipped and failing
  // units count too.
  uint64_t index = 0;
  uint64_t line = 0;
  uint64_t column = 1;
  // Set for MATCHES units, which the pattern itself produced; qf_evaluate_unit then skips the
  // condition.
  bool matched = false;
  bool valid_utf8 = false; /* the text is known to be well-formed UTF-8 (it comes from a FILE line) */
  QarviFindCaptures captures;

  QarviFindUnit() = default;
  // Builds on the move assignment, which first releases what the target holds; the default member
  // values make that release harmless on a new unit. Declaring the moves also removes the copies,
  // so two units can't end up owning one reference.
  QarviFindUnit(QarviFindUnit&& other) noexcept { *this = std::move(other); }
  QarviFindUnit& operator=(QarviFindUnit&& other) noexcept {
    if (this == &other) return *this;
    release();
    text = other.text;
    holder = other.holder;
    // The reference has changed hands without a new count. Leaving it in the moved-from unit would
    // release the string twice, once by each destructor.
    other.holder = yl_value_null();
    start = other.start;
    text_end = other.text_end;
    end = other.end;
    index = other.index;
    line = other.line;
    column = other.column;
    matched = other.matched;
    valid_utf8 = other.valid_utf8;
    captures = QarviFindCaptures{};
    qf_capture_move(&captures, &other.captures);
    return *this;
  }
  ~QarviFindUnit() { release(); }

  // Lets go of the text and the captures.
  void release() {
    yl_value_release(&holder);
    qf_capture_release(&captures);
  }
};

/* ---- Sources ----------------------------------------------------------------------------------- */

struct QarviFindSource {
  // Holds a reference of its own in both file cases: a copy of the caller's FILE value, or the
  // FILE opened from a PATH. There is no destructor, so after a successful open_source the caller
  // must run qf_source_close on each way out.
  YLValue value{}; /* the FILE, NULL for TEXT */
  bool is_file = false;
  bool owned = false; /* opened here from a PATH */
  std::string_view text;
  std::string label;
};

// A FILE failure of `what`, with the FILE error's own code and system error number.
bool file_failure(QarviRegexError* error, const QarviFileError& file_error, const char* what) {
  // A limit of the FILE family stays a limit for the caller of FIND; any other FILE status becomes
  // a file error. The FILE code is passed through when there is one, with QRG1800 for an empty
  // code.
  const uint32_t status =
      file_error.status == QARVI_FILE_LIMIT_EXCEEDED ? QARVI_REGEX_LIMIT_EXCEEDED : QARVI_REGEX_FILE_ERROR;
  return qf_error_set(error, status, static_cast<int32_t>(file_error.system_error), 0,
                      file_error.code[0] != '\0' ? file_error.code : "QRG1800", "%s: %s", what,
                      file_error.message != nullptr ? file_error.message : "unknown FILE error");
}

// A record of the FILE family for one call, freed when it goes.
using FileRecord = qarvi::OwnedRecord<QarviFileError, qarvi_file_error_init, qarvi_file_error_free>;

// Chooses by source kind. TEXT only borrows the bytes of the argument, FILE takes a reference to a
// handle the program opened, PATH opens the file for reading and marks it as owned. Failing paths
// return before out->value is set, so the caller has nothing to close after a failure.
bool open_source(YLExecutionContext* context, const YLValue& source, const std::string& kind,
                 QarviFindSource* out, QarviRegexError* error) {
  if (qf_iequal(kind.c_str(), "TEXT")) {
    if (!qf_string_view(&source, &out->text))
      return qf_error_set(error, QARVI_REGEX_TYPE_ERROR, 0, 0, "QRG1002", "FIND FROM TEXT requires a STRING");
    out->label = "<text>";
    return true;
  }
  if (qf_iequal(kind.c_str(), "FILE")) {
    if (!qarvi_file_value_is(&source))
      return qf_error_set(error, QARVI_REGEX_TYPE_ERROR, 0, 0, "QRG1002",
                          "FIND FROM FILE requires an OPEN() FILE handle");
    out->value = yl_value_copy(source);
    out->is_file = true;
    out->label = "<open-file>";
    return true;
  }
  if (qf_iequal(kind.c_str(), "PATH")) {
    std::string_view name;
    if (!qf_string_view(&source, &name) || name.empty())
      return qf_error_set(error, QARVI_REGEX_TYPE_ERROR, 0, 0, "QRG1002",
                          "FIND FROM requires a non-empty filename");
    YLValue arguments[2] = {source, yl_value_string("r")};  // the name stays borrowed
    FileRecord file_error;
    YLValue opened = yl_value_null();
    const bool ok = qarvi_file_builtin_run(context, YL_BUILTIN_ID_OPEN,
                                           yl_builtin_definition_for_id(YL_BUILTIN_ID_OPEN)->name, arguments,
                                           2, &opened, &file_error.record);
    // Only the mode string was made here; arguments[0] is the caller's borrowed value and must not
    // be released.
    yl_value_release(&arguments[1]);
    if (!ok) return file_failure(error, file_error.record, "cannot open FIND source");
    out->value = opened;
    out->is_file = true;
    out->owned = true;
    out->label.assign(name);
    return true;
  }
  return qf_error_set(error, QARVI_REGEX_INVALID_ARGUMENT, 0, 0, "QRG1002", "unknown FIND source kind '%s'",
                      kind.c_str());
}

// Closes a file opened from a PATH and lets go of the source; a close failure is reported only when
// nothing failed before.
bool qf_source_close(YLExecutionContext* context, QarviFindSource* source, QarviRegexError* error,
                     bool already_failed) {
  // Only a file opened from a PATH is closed. A FILE the program passed in stays open, and just
  // the reference taken by open_source is dropped.
  bool ok = true;
  if (source->owned) {
    FileRecord file_error;
    YLValue ignored = yl_value_null();
    if (!qarvi_file_builtin_run(context, YL_BUILTIN_ID_CLOSEFILE,
                                yl_builtin_definition_for_id(YL_BUILTIN_ID_CLOSEFILE)->name, &source->value,
                                1, &ignored, &file_error.record) &&
        !already_failed)
      ok = file_failure(error, file_error.record, "cannot close FIND source");
    yl_value_release(&ignored);
  }
  yl_value_release(&source->value);
  return ok;
}

// The whole text of the source from where it stands: a TEXT's bytes, or what READ gives of a FILE
// (held in *held until the call ends), with the offset it starts at.
bool qf_source_read_all(YLExecutionContext* context, const QarviFindSource& source, std::string_view* text,
                        uint64_t* base, YLValue* held, QarviRegexError* error) {
  *base = 0;
  if (!source.is_file) {
    *text = source.text;
    return true;
  }
  // The position must be asked before READ moves it. It becomes the base that turns offsets in the
  // text into offsets in the file: with the FILE at byte 120, a match at byte 5 of the text is
  // reported at 125.
  FileRecord file_error;
  if (!qarvi_file_position(context, &source.value, base, &file_error.record))
    return file_failure(error, file_error.record, "cannot obtain FIND source position");
  if (!qarvi_file_builtin_run(context, YL_BUILTIN_ID_READ,
                              yl_builtin_definition_for_id(YL_BUILTIN_ID_READ)->name, &source.value, 1, held,
                              &file_error.record))
    return file_failure(error, file_error.record, "cannot read FIND source");
  // The view points into *held, so the caller may release it only when no unit refers to the text
  // any more.
  if (!qf_string_view(held, text))
    return qf_error_set(error, QARVI_REGEX_RUNTIME_ERROR, 0, 0, "QRG1800",
                        "READ() did not return STRING for FIND source");
  return true;
}

/* ---- The run ----------------------------------------------------------------------------------- */

struct QarviFindRun {
  // The state of one call, shared by the functions that produce, select and evaluate units. It
  // owns the condition, the result and the detail keys until its destructor runs, and cannot be
  // copied because a copy would free them twice.
  YLExecutionContext* context = nullptr;
  QarviFindSelection selection;
  FindUnit unit = FindUnit::kLines;
  MatchWorkspace workspace;
  bool details = false;
  bool count_only = false;
  // Set when the LIMIT is reached or FIRST has had its last unit. It is no error: producers test
  // it before the next unit and return true.
  bool stop = false;
  // Results so far, counting units that passed the selector and the condition. It serves as the
  // COUNT answer, the measure for the LIMIT and the MatchIndex of a detailed result.
  uint64_t added = 0;
  YLValue result{};
  std::string label;
  // Units held back by LAST and EXCEPT_LAST, oldest at the front; the other selectors leave it
  // empty.
  std::deque<QarviFindUnit> queue;
  QarviRegexError* error = nullptr;
  QarviFindCondition* condition = nullptr;
  YLValue keys[kDetailKeyCount]{};

  QarviFindRun() = default;
  QarviFindRun(const QarviFindRun&) = delete;
  QarviFindRun& operator=(const QarviFindRun&) = delete;
  ~QarviFindRun() {
    qf_condition_free(condition);
    yl_value_release(&result);
    for (YLValue& key : keys) yl_value_release(&key);
  }
};

// Guards the casts from uint64_t to int64_t: a value above INT64_MAX would come out negative in
// the program's INTEGER.
bool integer_in_range(uint64_t value, const char* what, QarviRegexError* error) {
  if (value <= static_cast<uint64_t>(INT64_MAX)) return true;
  return qf_error_set(error, QARVI_REGEX_LIMIT_EXCEEDED, 0, value, "QRG1701",
                      "%s exceeds the supported INTEGER range", what);
}

// Makes the key strings once per call, at the first detailed result, and lets later results share
// them. The first key marks the set as made. If a later key fails, the first is already there, but
// the failure ends the run, so a partial set is not used again; the run's destructor releases it.
bool detail_keys(QarviFindRun* run) {
  if (run->keys[0].kind == YL_VALUE_STRING) return true;
  for (size_t i = 0; i < kDetailKeyCount; ++i)
    if (!yl_value_try_string_n(nullptr, kDetailKeys[i], std::strlen(kDetailKeys[i]), &run->keys[i]))
      return out_of_memory(run->error, "cannot allocate detailed FIND result");
  return true;
}

// The detailed result of a unit: its text, source, place, groups and numbers.
bool detailed_result(QarviFindRun* run, QarviFindUnit* unit, QarviFindCaptures* captures, YLValue* out) {
  QarviRegexError* error = run->error;
  const uint64_t length = unit->text.size();
  const bool captured = captures != nullptr && captures->captured;
  // Captures count from the start of the unit's text, so they are clamped to its length and then
  // shifted by the unit's start. A line starting at byte 100 with a match from 4 to 9 gives Start
  // 104, End 109 and Length 5. Without captures the whole unit is the range.
  const uint64_t inner_start = captured ? std::min<uint64_t>(captures->start, length) : 0;
  const uint64_t inner_end = captured ? std::min<uint64_t>(captures->end, length) : length;
  const uint64_t start = unit->start + inner_start;
  const uint64_t end = unit->start + inner_end;
  const uint64_t column =
      unit->column + (captured ? qf_character_count(unit->text.substr(0, inner_start)) : 0);
  // In the order of the keys from "Line" to "MatchIndex", and of the names below, which the range
  // errors use. Checking them before any value is made lets a range failure return with nothing to
  // release.
  const uint64_t numbers[] = {unit->line,  column,    start, end, end >= start ? end - start : 0,
                              unit->index, run->added};
  const char* names[] = {"FIND Line",   "FIND Column",    "FIND Start",     "FIND End",
                         "FIND Length", "FIND UnitIndex", "FIND MatchIndex"};
  for (size_t i = 0; i < std::size(numbers); ++i)
    if (!integer_in_range(numbers[i], names[i], error)) return false;
  if (!detail_keys(run)) return false;
  YLValue values[kDetailKeyCount]{};
  bool ok = yl_value_try_string_n(nullptr, unit->text.data(), unit->text.size(), &values[0]) &&
            yl_value_try_string_n(nullptr, run->label.data(), run->label.size(), &values[1]);
  for (size_t i = 0; i < std::size(numbers); ++i)
    values[2 + i] = yl_value_integer(static_cast<int64_t>(numbers[i]));
  // The groups move into the result, and the record is emptied so that the caller's
  // qf_capture_release does not release them again. A unit without captures gets an empty array
  // and an empty map, so each detailed result has the same eleven keys.
  if (captured) {
    values[9] = captures->groups;
    values[10] = captures->named_groups;
    *captures = QarviFindCaptures{};
  } else {
    values[9] = yl_value_array();
    values[10] = yl_value_map();
  }
  if (!ok) {
    for (YLValue& value : values) yl_value_release(&value);
    return out_of_memory(error, "cannot allocate detailed FIND result");
  }
  *out = yl_value_map();
  for (size_t i = 0; i < kDetailKeyCount; ++i) {
    if (ok) {
      // The key copy and the value are handed to the map, so this loop does not release them after
      // the call. Once a set has failed, the remaining values are released instead, and the
      // unfinished map after the loop.
      ok = yl_map_set(out, yl_value_copy(run->keys[i]), values[i]);
    } else {
      yl_value_release(&values[i]);
    }
  }
  if (!ok) {
    yl_value_release(out);
    return out_of_memory(error, "cannot construct detailed FIND result");
  }
  return true;
}

// Counts the result, then stores it as the operation wants; the LIMIT stops the run.
bool qf_append_result(QarviFindRun* run, QarviFindUnit* unit, QarviFindCaptures* captures) {
  QarviRegexError* error = run->error;
  if (run->added == UINT64_MAX)
    return qf_error_set(error, QARVI_REGEX_LIMIT_EXCEEDED, 0, 0, "QRG1701", "FIND result count overflow");
  // Raised before the result is built, so the first MatchIndex is 1. COUNT stops at this number
  // and builds no value.
  run->added += 1;
  if (!run->count_only) {
    YLValue item = yl_value_null();
    if (run->details) {
      if (!detailed_result(run, unit, captures, &item)) return false;
    } else if (!yl_value_try_string_n(nullptr, unit->text.data(), unit->text.size(), &item)) {
      return out_of_memory(error, "cannot allocate FIND result string");
    }
    if (!yl_array_append(&run->result, item)) return out_of_memory(error, "cannot append FIND result");
  }
  // The LIMIT counts results, not units read: with LIMIT 2, units 1 to 9 may be tested if only 4
  // and 9 hold. It bounds COUNT in the same way.
  if (run->selection.has_limit && run->added >= static_cast<uint64_t>(run->selection.limit)) run->stop = true;
  return true;
}

// A MATCHES unit is a result already; any other is tested against the condition.
bool qf_evaluate_unit(QarviFindRun* run, QarviFindUnit* unit) {
  if (unit->matched) return qf_append_result(run, unit, run->details ? &unit->captures : nullptr);
  // Captures are asked for only when details are wanted. They are released on each path, also
  // after a success, where detailed_result has already emptied the record.
  QarviFindCaptures captures;
  bool holds = false;
  // An empty view may have a null data pointer, so the condition gets a pointer to an empty string
  // instead.
  const char* bytes = unit->text.data() != nullptr ? unit->text.data() : "";
  bool ok = qf_condition_eval(run->condition, &run->workspace, bytes, unit->text.size(),
                              run->details ? &captures : nullptr, &holds, run->error, unit->valid_utf8);
  if (ok && holds) ok = qf_append_result(run, unit, run->details ? &captures : nullptr);
  qf_capture_release(&captures);
  return ok;
}

// Takes the oldest unit out of the ring and evaluates it.
bool qf_queue_pop_and_evaluate(QarviFindRun* run) {
  // The unit must be moved out before pop_front destroys its slot; the local then keeps the text
  // alive during the evaluation and releases it afterwards.
  QarviFindUnit unit = std::move(run->queue.front());
  run->queue.pop_front();
  return qf_evaluate_unit(run, &unit);
}

// The selector picks units by their position in the source, before the condition.
bool qf_select_unit(QarviFindRun* run, QarviFindUnit&& unit) {
  // A unit offered after the stop is dropped as a success; its destructor releases the text.
  if (run->stop) return true;
  const uint64_t i = unit.index;
  const uint64_t n = static_cast<uint64_t>(run->selection.count);
  switch (run->selection.selector) {
    case QarviFindSelector::kAll:
      return qf_evaluate_unit(run, &unit);
    case QarviFindSelector::kFirst: {
      if (i > n) return true;
      const bool ok = qf_evaluate_unit(run, &unit);
      // Stopping at unit n itself saves reading unit n + 1 just to reject it.
      if (i == n) run->stop = true;
      return ok;
    }
    case QarviFindSelector::kLast:
      // Keeps a sliding window of the n newest units and tests nothing yet, as any of them may
      // still be pushed out. drain_last evaluates the window when the source has ended.
      run->queue.push_back(std::move(unit));
      if (run->queue.size() > n) run->queue.pop_front();
      return true;
    case QarviFindSelector::kAlternate: {
      const uint64_t s = static_cast<uint64_t>(run->selection.start);
      // Takes the start and then each second unit: with start 3 these are 3, 5, 7. The test i < s
      // comes first because i - s would wrap around below the start.
      return i < s || (i - s) % 2 != 0 || qf_evaluate_unit(run, &unit);
    }
    case QarviFindSelector::kExceptFirst:
      return i <= n || qf_evaluate_unit(run, &unit);
    case QarviFindSelector::kExceptLast:
      // A unit is known not to be among the last n once n newer ones have arrived. With n = 2 and
      // five units, the third arrival evaluates unit 1, the fourth unit 2 and the fifth unit 3;
      // units 4 and 5 stay in the queue and are cleared without a test.
      run->queue.push_back(std::move(unit));
      return run->queue.size() <= n || qf_queue_pop_and_evaluate(run);
  }
  return qf_error_set(run->error, QARVI_REGEX_RUNTIME_ERROR, 0, 0, "QRG1300", "invalid FIND selector");
}

// After the source ends: LAST evaluates what its ring kept, oldest first.
bool drain_last(QarviFindRun* run) {
  // Since the window was chosen before the condition, LAST 3 can give fewer than three results. A
  // LIMIT takes the earliest of the window that hold, not the newest.
  if (run->selection.selector != QarviFindSelector::kLast) return true;
  while (!run->queue.empty() && !run->stop)
    if (!qf_queue_pop_and_evaluate(run)) return false;
  return true;
}

/* ---- Lines and words --------------------------------------------------------------------------- */

// Where the lines of a source go: each with its text, the STRING it lies in (or NULL), its offsets and
// its number.
struct LineSink {
  QarviFindRun* run;
  const QarviFindLeaf* word_leaf; /* WORDS: the word pattern */
  bool valid_utf8;                /* the lines come from a FILE, which checked their UTF-8 */
  // Runs on across lines, so words are numbered through the whole source and not from 1 in each
  // line.
  uint64_t unit_counter = 0;
};

// Matches the word pattern again and again from the end of the previous word, and offers each word
// to the selector. A line without words gives no unit and is no failure.
bool qf_emit_words(LineSink* sink, std::string_view line, const YLValue& holder, uint64_t line_start,
                   uint64_t line_number) {
  QarviFindRun* run = sink->run;
  const QarviFindLeaf& leaf = *sink->word_leaf;
  Subject subject{line, sink->valid_utf8 ? 0 : SIZE_MAX};
  size_t offset = 0;
  size_t counted = 0;
  uint64_t characters = 0;
  while (!run->stop) {
    const int result = qf_leaf_match(leaf, &run->workspace, &subject, offset);
    if (result == PCRE2_ERROR_NOMATCH) return true;
    if (result < 0) return qf_match_failure(run->error, result, offset, "Unicode word tokenization");
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(leaf.match_data);
    const size_t start = ovector[0];
    const size_t end = ovector[1];
    // An empty or backward range would keep the loop from moving on, and one past the line would
    // make a bad view.
    if (end <= start || start < offset || end > line.size())
      return qf_error_set(run->error, QARVI_REGEX_RUNTIME_ERROR, 0, offset, "QRG1400",
                          "invalid word-token range");
    // Adds only the characters since the previous word's start, so a long line is counted once and
    // not again for each word. In "ab cd" the second word starts at byte 3, three characters are
    // added and its column is 4.
    characters += qf_character_count(line.substr(counted, start - counted));
    counted = start;
    QarviFindUnit unit;
    unit.text = line.substr(start, end - start);
    // Each word takes its own reference to the line, because qf_emit_line_unit lets go of the line
    // after the last word while LAST or EXCEPT_LAST may still hold words in the queue.
    unit.holder = yl_value_copy(holder);
    unit.start = line_start + start;
    unit.text_end = unit.end = line_start + end;
    unit.index = ++sink->unit_counter;
    unit.line = line_number;
    unit.column = 1 + characters;
    unit.valid_utf8 = sink->valid_utf8;  // a word is whole characters of its line
    if (!qf_select_unit(run, std::move(unit))) return false;
    offset = end;
  }
  return true;
}

// A line becomes a unit, or (WORDS) the source of its words. Takes over `holder`.
bool qf_emit_line_unit(LineSink* sink, std::string_view text, YLValue holder, uint64_t start,
                       uint64_t text_end, uint64_t end, uint64_t line_number) {
  if (sink->word_leaf != nullptr) {
    const bool ok = qf_emit_words(sink, text, holder, start, line_number);
    yl_value_release(&holder);
    return ok;
  }
  QarviFindUnit unit;
  unit.text = text;
  // The reference passes into the unit without a new count, and the unit's destructor releases it;
  // only the WORDS branch above releases the holder itself.
  unit.holder = holder;
  unit.start = start;
  unit.text_end = text_end;
  unit.end = end;
  unit.index = ++sink->unit_counter;
  unit.line = line_number;
  unit.valid_utf8 = sink->valid_utf8;
  return qf_select_unit(sink->run, std::move(unit));
}

// The lines of a text: each ends at a line feed, a carriage return, or both in that order.
bool text_lines(LineSink* sink, std::string_view text) {
  // Offsets are byte positions in the text. "a\r\nb\r\rc" gives "a", "b", an empty line and "c",
  // starting at 0, 3, 5 and 6. A line end at the very end adds no empty line after it, and an
  // empty text gives no line at all.
  size_t position = 0;
  uint64_t line = 0;
  while (position < text.size() && !sink->run->stop) {
    size_t text_end = position;
    while (text_end < text.size() && text[text_end] != '\n' && text[text_end] != '\r') ++text_end;
    size_t end = text_end;
    // The second length is taken only when a line feed follows the carriage return directly;
    // otherwise that pair would count as two lines.
    if (end < text.size())
      end += (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1;
    if (!qf_emit_line_unit(sink, text.substr(position, text_end - position), yl_value_null(), position,
                           text_end, end, ++line))
      return false;
    position = end;
  }
  return true;
}

// The lines of a FILE from where it stands, read one at a time; the position is asked once and then
// counted, so a line costs no system call of its own.
bool file_lines(LineSink* sink, const QarviFindSource& source) {
  QarviFindRun* run = sink->run;
  FileRecord file_error;
  QarviFileLineReader reader;
  if (!qarvi_file_line_reader_start(run->context, &source.value, &reader, &file_error.record))
    return file_failure(run->error, file_error.record, "cannot stream FIND source");
  // The stop is tested before each read, so no further line is taken from the reader once the
  // LIMIT or FIRST is satisfied. Numbers count from where the FILE stood, so the first line read
  // is 1 even in the middle of a file.
  for (uint64_t line = 1; !run->stop; ++line) {
    YLValue text = yl_value_null();
    bool at_end = false;
    uint64_t start = 0;
    uint64_t text_end = 0;
    uint64_t end = 0;
    // On failure the reader leaves the text NULL, so there is nothing to release on this path.
    if (!qarvi_file_line_reader_next(&reader, &text, &at_end, &start, &text_end, &end, &file_error.record))
      return file_failure(run->error, file_error.record, "cannot stream FIND source");
    if (at_end) {
      yl_value_release(&text);
      return true;
    }
    const std::string_view bytes{yl_value_string_data(&text), yl_value_string_length(&text)};
    // The text's reference goes to the unit whatever the outcome, so it is not released here.
    if (!qf_emit_line_unit(sink, bytes, text, start, text_end, end, line)) return false;
  }
  return true;
}

/* ---- Matches and the whole text ---------------------------------------------------------------- */

// Line and column of positions met in increasing order, counted from the start of the text.
class PlaceCounter {
 public:
  // Keeps its place between calls, so finding the places of many matches costs one pass over the
  // text. A position behind the last one leaves line and column unchanged, which is why callers
  // must go forward.
  explicit PlaceCounter(std::string_view text) : text_(text) {}
  void advance_to(size_t position) {
    for (; counted_ < position; ++counted_) {
      const auto byte = static_cast<unsigned char>(text_[counted_]);
      if (byte == '\n') {
        if (counted_ == 0 || text_[counted_ - 1] != '\r') new_line();
      } else if (byte == '\r') {
        new_line();
      } else if ((byte & 0xC0) != 0x80) {
        // UTF-8 continuation bytes have the top bits 10 and are skipped, so a column counts
        // characters and not bytes: a two-byte letter moves it by one.
        ++column_;
      }
    }
  }
  uint64_t line() const { return line_; }
  uint64_t column() const { return column_; }

 private:
  void new_line() {
    ++line_;
    column_ = 1;
  }
  std::string_view text_;
  size_t counted_ = 0;
  uint64_t line_ = 1;
  uint64_t column_ = 1;
};

// MATCHES needs the ranges of one pattern; a Boolean condition answers only whether it holds and
// has no single leaf to search with. text_matches reads condition->leaf on the strength of this
// check.
bool require_single_leaf(const QarviFindRun& run) {
  if (run.condition->kind == QARVI_FIND_CONDITION_LEAF) return true;
  return qf_error_set(
      run.error, QARVI_REGEX_INVALID_ARGUMENT, 0, 0, "QRG1305",
      "MATCHES mode requires one non-Boolean Natural Pattern or REGEX condition; use LINES, WORDS, "
      "or TEXT for Boolean predicates");
}

// Every match of the one-leaf condition is a unit; after an empty match the search moves on by one
// character, so no second match starts where an empty one did.
bool text_matches(QarviFindRun* run, std::string_view text, uint64_t base) {
  const QarviFindLeaf& leaf = run->condition->leaf;
  Subject subject{text};
  PlaceCounter place(text);
  size_t position = 0;
  uint64_t found = 0;
  while (!run->stop) {
    const int result = qf_leaf_match(leaf, &run->workspace, &subject, position);
    if (result == PCRE2_ERROR_NOMATCH) return true;
    if (result < 0) return qf_match_failure(run->error, result, position, "FIND MATCHES");
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(leaf.match_data);
    const size_t start = ovector[0];
    const size_t end = ovector[1];
    // PCRE2 lets \K in a lookaround move the reported start, so a range may run backward or begin
    // before the search position; such a match ends the call with an error.
    if (end < start || start < position || end > text.size())
      return qf_error_set(run->error, QARVI_REGEX_RUNTIME_ERROR, 0, position, "QRG1400",
                          "invalid FIND MATCHES range");
    // Tested before the match is counted, so exactly 10,000,000 occurrences pass and the next one
    // fails. The limit is on matches found, whatever the selector does with them.
    if (found == kMatchesMax)
      return qf_error_set(run->error, QARVI_REGEX_LIMIT_EXCEEDED, 0, kMatchesMax, "QRG1700",
                          "FIND MATCHES exceeded the 10,000,000-occurrence safety limit");
    place.advance_to(start);
    QarviFindUnit unit;
    unit.text = text.substr(start, end - start);
    unit.start = base + start;
    unit.text_end = unit.end = base + end;
    unit.index = ++found;
    unit.line = place.line();
    unit.column = place.column();
    unit.matched = true;
    if (run->details) {
      // Must be taken before the next search, which writes its own match into the leaf's match
      // data.
      if (!qf_capture_snapshot(leaf, text, &unit.captures, run->error)) return false;
      // The unit is the match itself, so its captures run from 0 to its length. detailed_result
      // adds the unit's start; the position in the text would count it twice. A match from 7 to 10
      // has captures 0 to 3 and is reported as 7 to 10.
      unit.captures.start = 0;
      unit.captures.end = end - start;
    }
    if (!qf_select_unit(run, std::move(unit))) return false;
    // For a* on "baa" the units are the empty match at 0, "aa" from 1 to 3 and the empty match at
    // 3, where the search ends. The step covers a whole character, so the next search does not
    // begin inside a UTF-8 sequence.
    if (start == end) {
      if (end >= text.size()) return true;
      position = end + qf_utf8_advance(text, end);
    } else {
      position = end;
    }
  }
  return true;
}

// One unit for the whole text, even when it is empty, so a condition that accepts the empty string
// can hold; LINES would offer nothing there. The selector still applies, with this unit as number
// 1.
bool whole_text_unit(QarviFindRun* run, std::string_view text, uint64_t base) {
  QarviFindUnit unit;
  unit.text = text;
  unit.start = base;
  unit.text_end = unit.end = base + text.size();
  unit.index = 1;
  unit.line = 1;
  return qf_select_unit(run, std::move(unit));
}

// INTO, COUNT and ITERATE: the units of the source through the selector, the condition and the LIMIT.
bool stream_units(QarviFindRun* run, const QarviFindSource& source) {
  // Lines and words are streamed, so a FILE source need not fit in one READ. MATCHES and TEXT need
  // the whole text at once, and for a FILE they come under READ's limit.
  if (run->unit == FindUnit::kLines || run->unit == FindUnit::kWords) {
    QarviFindLeaf word_leaf;
    if (run->unit == FindUnit::kWords && !qf_regex_compile(kWordPattern, "u", &word_leaf, run->error))
      return false;
    LineSink sink{run, run->unit == FindUnit::kWords ? &word_leaf : nullptr, source.is_file};
    const bool ok = source.is_file ? file_lines(&sink, source) : text_lines(&sink, source.text);
    pcre2_match_data_free(word_leaf.match_data);
    pcre2_code_free(word_leaf.code);
    // Skipped after a failure, so the units LAST kept are not tested once an error has been
    // recorded.
    return ok && drain_last(run);
  }
  if (run->unit == FindUnit::kMatches && !require_single_leaf(*run)) return false;
  std::string_view text;
  uint64_t base = 0;
  YLValue held = yl_value_null();
  bool ok = qf_source_read_all(run->context, source, &text, &base, &held, run->error);
  if (ok)
    ok = run->unit == FindUnit::kMatches ? text_matches(run, text, base) : whole_text_unit(run, text, base);
  // Must run while the held text is alive, since the queued MATCHES and TEXT units have no holder
  // and only point into it.
  ok = ok && drain_last(run);
  run->queue.clear();  // units may lie in the held text
  yl_value_release(&held);
  return ok;
}

// VALIDATE, REPLACE and SPLIT over the whole text of the source.
bool whole_text_operation(QarviFindRun* run, const QarviFindSource& source, FindOperation operation,
                          const YLValue& marker, bool flag, YLValue* result) {
  // The held text outlives the operation and is released on success and failure alike. The marker
  // is read as a STRING only for REPLACE, for which check_call has made sure of the kind; the flag
  // reaches only SPLIT.
  std::string_view text;
  uint64_t base = 0;
  YLValue held = yl_value_null();
  bool ok = qf_source_read_all(run->context, source, &text, &base, &held, run->error);
  if (ok && operation == FindOperation::kValidate) {
    ok = qf_validate(run->condition, &run->workspace, text, result, run->error);
  } else if (ok && operation == FindOperation::kReplace) {
    const std::string_view replacement{yl_value_string_data(&marker), yl_value_string_length(&marker)};
    ok = qf_replace(run->condition, &run->workspace, text, run->selection, replacement, result, run->error);
  } else if (ok) {
    ok = qf_split(run->condition, &run->workspace, text, run->selection, flag, result, run->error);
  }
  yl_value_release(&held);
  return ok;
}

/* ---- The call ---------------------------------------------------------------------------------- */

struct CheckedCall {
  std::string kind;
  std::string flags;
  std::string operation_text;
  FindOperation operation = FindOperation::kInto;
  bool flag = false; /* the LOGICAL marker */
};

// The count matters to FIRST, LAST, EXCEPT_FIRST and EXCEPT_LAST, which need 1 to 1000000; ALL and
// ALTERNATE only refuse a negative one. These bounds make the casts to unsigned in qf_select_unit
// valid.
bool check_counts(const CheckedCall& call, const QarviFindSelection& selection, QarviRegexError* error) {
  const char* operation = call.operation_text.c_str();
  const QarviFindSelector selector = selection.selector;
  const bool counted = selector != QarviFindSelector::kAll && selector != QarviFindSelector::kAlternate;
  if (counted && (selection.count < 1 || selection.count > kSelectorMax))
    return qf_error_set(error, QARVI_REGEX_INVALID_ARGUMENT, 0, 0, "QRG1301",
                        "%s selector count must be between 1 and %llu", operation,
                        static_cast<unsigned long long>(kSelectorMax));
  if (!counted && selection.count < 0)
    return qf_error_set(error, QARVI_REGEX_INVALID_ARGUMENT, 0, 0, "QRG1301",
                        "%s selector count cannot be negative", operation);
  // Checked for each selector, not just ALTERNATE, so a call that has no use for the start must
  // still pass a value in range, such as 1.
  if (selection.start < 1 || selection.start > kSelectorMax)
    return qf_error_set(error, QARVI_REGEX_INVALID_ARGUMENT, 0, 0, "QRG1301",
                        "ALTERNATE STARTING WITH must be between 1 and %llu",
                        static_cast<unsigned long long>(kSelectorMax));
  if (selection.has_limit && selection.limit < 1)
    return qf_error_set(error, QARVI_REGEX_INVALID_ARGUMENT, 0, 0, "QRG1302",
                        "%s LIMIT must be a positive INTEGER", operation);
  return true;
}

// Reads and checks the arguments except the source and the condition, filling the call and the
// run. The order decides which error a call with several faults reports: strings, then words,
// numbers, the marker, and last the combinations.
bool check_call(const YLValue* arguments, CheckedCall* call, QarviFindRun* run) {
  QarviRegexError* error = run->error;
  if (!qf_copy_string_value(arguments[1], &call->kind, "Natural Pattern source kind", error) ||
      !qf_copy_string_value(arguments[7], &call->flags, "Natural Pattern flags", error) ||
      !qf_copy_string_value(arguments[10], &call->operation_text, "Natural Pattern operation", error))
    return false;
  if (!word_of(&arguments[10], kOperations, &call->operation))
    return qf_error_set(error, QARVI_REGEX_INVALID_ARGUMENT, 0, 0, "QRG1501",
                        "unknown Natural Pattern operation '%s'", call->operation_text.c_str());
  if (!word_of(&arguments[2], kSelectors, &run->selection.selector))
    return qf_error_set(error, QARVI_REGEX_INVALID_ARGUMENT, 0, 0, "QRG1300", "unknown FIND selector");
  if (!word_of(&arguments[5], kUnits, &run->unit))
    return qf_error_set(error, QARVI_REGEX_INVALID_ARGUMENT, 0, 0, "QRG1300", "unknown FIND unit");
  int64_t limit = 0;
  if (!qf_integer_value(&arguments[3], &run->selection.count, "Natural Pattern selector count", error) ||
      !qf_integer_value(&arguments[4], &run->selection.start, "ALTERNATE start", error) ||
      !qf_integer_value(&arguments[8], &limit, "Natural Pattern LIMIT", error))
    return false;
  // -1 stands for no LIMIT. 0 and the other negative numbers count as a LIMIT and are refused by
  // check_counts.
  run->selection.has_limit = limit != -1;
  run->selection.limit = limit;
  const FindOperation operation = call->operation;
  if (operation == FindOperation::kReplace) {
    if (arguments[9].kind != YL_VALUE_STRING)
      return qf_error_set(error, QARVI_REGEX_TYPE_ERROR, 0, 0, "QRG1002",
                          "REPLACE WITH expression must produce STRING");
  } else if (!qf_logical_value(arguments[9], &call->flag, marker_name(operation), error)) {
    return false;
  }
  // The flag asks for details only with INTO and COUNT. ITERATE has details whatever its marker
  // says, and for SPLIT and VALIDATE the flag has another meaning and must not switch them on.
  const bool marks_details = operation == FindOperation::kInto || operation == FindOperation::kCount;
  run->details = operation == FindOperation::kIterate || (marks_details && call->flag);
  run->count_only = operation == FindOperation::kCount;
  if (!check_counts(*call, run->selection, error)) return false;
  if (operation == FindOperation::kCount && run->details)
    return qf_error_set(error, QARVI_REGEX_INVALID_ARGUMENT, 0, 0, "QRG1502",
                        "WITH DETAILS cannot be combined with COUNT TO");
  // These three work on single occurrences, so another unit is an error and is not converted
  // silently.
  const bool needs_matches = operation == FindOperation::kIterate || operation == FindOperation::kReplace ||
                             operation == FindOperation::kSplit;
  if (needs_matches && run->unit != FindUnit::kMatches)
    return qf_error_set(error, QARVI_REGEX_INVALID_ARGUMENT, 0, 0, "QRG1305", "%s requires MATCHES mode",
                        call->operation_text.c_str());
  if (operation == FindOperation::kValidate && run->unit != FindUnit::kText)
    return qf_error_set(error, QARVI_REGEX_INVALID_ARGUMENT, 0, 0, "QRG1305", "VALIDATE requires TEXT mode");
  return true;
}

// Checks the arguments and builds the condition before the source is opened, so a bad call or
// pattern neither opens a PATH nor moves a FILE. After the opening there is one way out, through
// qf_source_close.
bool run_find(YLExecutionContext* context, const YLValue* arguments, YLValue* result,
              QarviRegexError* error) {
  QarviFindRun run;
  run.context = context;
  run.error = error;
  CheckedCall call;
  if (!check_call(arguments, &call, &run)) return false;
  if (!run.workspace.create()) return out_of_memory(error, "cannot allocate Natural Pattern match context");
  if (!qf_condition_build(context, &arguments[6], call.flags, call.operation == FindOperation::kValidate,
                          &run.condition, error))
    return false;
  const bool streams = call.operation == FindOperation::kInto || call.operation == FindOperation::kCount ||
                       call.operation == FindOperation::kIterate;
  if (call.operation == FindOperation::kInto || call.operation == FindOperation::kIterate)
    run.result = yl_value_array();
  QarviFindSource source;
  if (!open_source(context, arguments[0], call.kind, &source, error)) return false;
  run.label = source.label;
  YLValue answer = yl_value_null();
  bool ok = streams ? stream_units(&run, source)
                    : whole_text_operation(&run, source, call.operation, arguments[9], call.flag, &answer);
  // Drops units left by EXCEPT_LAST or by an early stop, with the line strings they hold, before
  // the source goes.
  run.queue.clear();
  // The close stands on the left of && so that it runs after a failure too. Passing !ok keeps a
  // close failure from replacing the first error; after a success, a failed close makes the whole
  // call fail.
  ok = qf_source_close(context, &source, error, !ok) && ok;
  if (ok && call.operation == FindOperation::kCount) {
    ok = run.added <= static_cast<uint64_t>(INT64_MAX) ||
         qf_error_set(error, QARVI_REGEX_LIMIT_EXCEEDED, 0, run.added, "QRG1701",
                      "FIND count exceeds INTEGER range");
    if (ok) answer = yl_value_integer(static_cast<int64_t>(run.added));
  } else if (ok && streams) {
    // The reference moves to the answer; without the reset the run's destructor would release the
    // array the caller receives.
    answer = run.result;
    run.result = yl_value_null();
  }
  if (!ok) {
    // A whole-text operation may have produced its answer before the close failed, so it is
    // released and *result stays NULL.
    yl_value_release(&answer);
    return false;
  }
  *result = answer;
  return true;
}

}  // namespace

extern "C" bool qarvi_find_builtin_invoke(YLExecutionContext* context, const YLValue* arguments,
                                          size_t argument_count, YLValue* result, QarviRegexError* error) {
  // The result is cleared before any check, so the caller finds a NULL value on each failure, even
  // when the error record itself cannot be used and nothing is reported. The argument count is
  // checked before run_find, which indexes up to slot 10 without further tests.
  if (result != nullptr) *result = yl_value_null();
  if (!qarvi_regex::record_usable(error)) return false;
  qarvi_regex::error_clear(error);
  if (result == nullptr || context == nullptr || arguments == nullptr || argument_count != kArgumentCount)
    return qf_error_set(error, QARVI_REGEX_INVALID_ARGUMENT, 0, 0, "QRG1001",
                        "internal QARVIFIND() expects exactly 11 arguments");
  return run_find(context, arguments, result, error);
}
