// The named-thread lowering: RUN ... AS and WAIT FOR lines become TASK locals, generated ASYNC thread
// routines and awaits.
#include "compiler/thread_lowering.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/source_lowering_internal.h"

namespace {

using source_lowering::is_name;
using source_lowering::is_name_char;
using source_lowering::MessageBuffer;

// An indentation of 255 characters is still accepted and 256 is refused. It is checked where
// awaits are written before a RETURN or for a WAIT FOR.
constexpr size_t kMaxIndentation = 255;
// The generated call must stay below this size, so 4095 characters is the longest accepted.
constexpr size_t kMaxCallExpression = 4096;
constexpr const char kInvalidRun[] = "invalid RUN ... AS syntax";
constexpr const char kNotSimpleCall[] = "RUN target must be a simple procedure or function call";

// The line feed is included for completeness of the class; run() has already cut the text at line
// feeds. The carriage return matters, as it ends up at the end of a line from a CRLF text.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The result is a view into the same characters and not a copy, so it lives only as long as the
// source text.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

size_t skip_spaces(std::string_view text, size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

// `word` at `at`, followed by the end, white space, ":" or ",".
bool word_at(std::string_view text, size_t at, std::string_view word) {
  // The bounds test has to come first, because substr throws for a start past the end. A start
  // exactly at the end is allowed and gives an empty text, which matches no word.
  if (at > text.size() || !source_lowering::starts_with_word_letters(text.substr(at), word)) return false;
  const size_t after = at + word.size();
  // The character after the word decides: neither "RUNNER" nor "RUN(" is taken for RUN, while
  // "NOWAIT:" is taken for NOWAIT.
  return after == text.size() || is_space(text[after]) || text[after] == ':' || text[after] == ',';
}

// The run of name characters at `at`.
std::string_view name_at(std::string_view text, size_t at) {
  // The result may be empty or begin with a digit, so callers check it with is_name.
  size_t end = at;
  while (end < text.size() && is_name_char(text[end])) ++end;
  return text.substr(at, end - at);
}

/* Walks a text the way both searches below see it: quoted text (double quotes or apostrophes, a doubled
 * quote standing for one) is skipped, and "(", "[" and "{" raise one common depth that ")", "]" and "}"
 * lower (never below 0). Calls visit(index) for each character outside quotes at depth 0 until it
 * answers true; the answer is that index, or npos (also when a quote is left open). */
template <typename Visit>
size_t scan_top_level(std::string_view text, Visit&& visit) {
  int depth = 0;
  // Holds which quote is open, so that an apostrophe inside double quotes is plain text, and the
  // other way round.
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) {
        // In "a""b" the second and third quotes are stepped over as a pair and the text stays
        // quoted up to the last one.
        if (i + 1 < text.size() && text[i + 1] == quote)
          ++i;
        else
          quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      depth += 1;
    } else if (c == ')' || c == ']' || c == '}') {
      if (depth > 0) depth -= 1;
    } else if (depth == 0 && visit(i)) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Where `word` stands at top level, at the start or after white space and followed by the end or white
// space; npos when it does not.
size_t find_top_level_word(std::string_view text, std::string_view word) {
  // The first match wins. In "Load(x AS y) AS t" the inner AS is at depth 1 and is passed over, so
  // the one after the bracket is found.
  const size_t found = scan_top_level(text, [&](size_t i) {
    const size_t after = i + word.size();
    return (i == 0 || is_space(text[i - 1])) &&
           source_lowering::starts_with_word_letters(text.substr(i), word) &&
           (after == text.size() || is_space(text[after]));
  });
  return found;
}

// The text split at top-level commas.
std::vector<std::string_view> split_top_level(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  scan_top_level(text, [&](size_t i) {
    if (text[i] == ',') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
    // Answering false keeps the scan going to the end of the text; the position it returns is of
    // no use here.
    return false;
  });
  // The rest is added even when it is empty: "a," gives "a" and "", and an empty text gives one
  // empty part. split_call uses this to refuse missing arguments.
  parts.push_back(text.substr(start));
  return parts;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += ", ";
    text += parts[i];
  }
  return text;
}

// For example, the prefix "__qdep" and 2 give "__qdep2".
std::string numbered(const char* prefix, size_t number) {
  return prefix + std::to_string(number);
}

struct Thread {
  std::string name;
  std::string result; /* empty: none */
  // The generated variable that receives the awaited value when the RUN names no result. It is
  // filled in for each thread but declared in the output only when `result` is empty.
  std::string wait_variable;
  // Leaves the thread out of the automatic awaits; an explicit WAIT FOR can still name it.
  bool nowait;
  const std::string& assigned() const { return result.empty() ? wait_variable : result; }
};

struct Scope {
  // A thread stays listed until its scope ends, also after a WAIT FOR, so its name cannot be used
  // for a second RUN in that scope.
  std::vector<Thread> threads; /* oldest first */
  std::string indentation;
  // Tells whether the last statement line was a RETURN, in which case the awaits already stand
  // before it. Blank and comment lines do not change it.
  bool last_was_return = false;

  const Thread* find(std::string_view name) const {
    for (const Thread& thread : threads)
      if (source_lowering::same_name(thread.name, name)) return &thread;
    return nullptr;
  }
};

// What one RUN statement says.
struct RunStatement {
  std::string_view call;
  std::string_view thread;
  std::string_view result;
  std::vector<std::string_view> dependencies;
  bool nowait = false;
};

// The clauses after the thread name; false when they do not follow the RUN syntax.
bool parse_clauses(std::string_view text, size_t at, RunStatement* run) {
  bool has_dependencies = false;
  // The clauses may come in any order, each at most once. Every pass either moves `at` past a
  // clause or refuses the text.
  for (at = skip_spaces(text, at); at < text.size(); at = skip_spaces(text, at)) {
    if (text[at] == ':') {
      if (!run->result.empty()) return false;
      run->result = name_at(text, skip_spaces(text, at + 1));
      if (!is_name(run->result)) return false;
      // The result is a view into `text`, so the distance between the two pointers gives its
      // position. In "T1 : r NOWAIT" the name is at 5 with length 1, and parsing goes on at 6.
      at = static_cast<size_t>(run->result.data() - text.data()) + run->result.size();
    } else if (word_at(text, at, "NOWAIT")) {
      if (run->nowait) return false;
      run->nowait = true;
      at += 6;
    } else if (word_at(text, at, "WAIT") && at + 4 < text.size() && is_space(text[at + 4]) &&
               word_at(text, skip_spaces(text, at + 4), "FOR")) {
      if (has_dependencies) return false;
      has_dependencies = true;
      at = skip_spaces(text, at + 4) + 3;
      for (;;) {
        at = skip_spaces(text, at);
        // NOWAIT is a valid name by its characters, so without this test it would be taken as a
        // dependency after FOR or after a comma.
        if (word_at(text, at, "NOWAIT")) return false;
        const std::string_view dependency = name_at(text, at);
        if (!is_name(dependency)) return false;
        run->dependencies.push_back(dependency);
        at = skip_spaces(text, at + dependency.size());
        // No comma ends the list and hands the rest to the outer loop: "WAIT FOR a, b NOWAIT"
        // gives two dependencies and then the NOWAIT clause. After a comma a name must follow.
        if (at >= text.size() || text[at] != ',') break;
        ++at;
      }
    } else {
      return false;
    }
  }
  return true;
}

// Works through the source line by line and writes to output_, while the generated routines gather
// in routines_ until the end. Threads are recorded in the scope of the open routine, or in top_
// outside one, and RETURN and routine-end lines turn the records into awaits. The state is not
// reset, so one object serves one run.
class ThreadLowering {
 public:
  explicit ThreadLowering(MessageBuffer& messages) : messages_(messages) {}

  bool run(std::string_view source) {
    for (size_t start = 0; start < source.size();) {
      size_t end = source.find('\n', start);
      const bool has_feed = end != std::string_view::npos;
      if (!has_feed) end = source.size();
      if (!line(source.substr(start, end - start), has_feed)) return false;
      // For a last line without a feed this is one past the size, which ends the loop.
      start = end + 1;
    }
    if (routine_) write_pending(*routine_, routine_->indentation);
    routine_.reset();
    // If the last top-level statement was a RETURN, the awaits were already written in front of
    // it.
    if (!top_.last_was_return) write_pending(top_, "");
    if (!routines_.empty()) {
      // The generated routines must begin on a new line even when the source ends without a line
      // feed.
      if (output_.empty() || output_.back() != '\n') output_.push_back('\n');
      output_ += routines_;
    }
    return true;
  }

  // Becomes true at the first RUN or WAIT FOR. Until then the output is only a copy of the source,
  // which lower_text does not hand over.
  bool rewritten() const { return rewritten_; }
  const std::string& output() const { return output_; }

 private:
  // The top-level scope is kept while a routine is open, so its threads are known again after the
  // routine's end line.
  Scope& current() { return routine_ ? *routine_ : top_; }

  bool line(std::string_view content, bool has_feed) {
    // The count stops at a carriage return, so an empty line of a CRLF text is seen as starting
    // with one and is copied unchanged.
    size_t first = 0;
    while (first < content.size() && is_space(content[first]) && content[first] != '\r') ++first;
    const std::string_view leading = content.substr(0, first);
    const std::string_view statement = content.substr(first);
    if (statement.empty() || statement[0] == '\r' || statement[0] == '*' || statement.starts_with("//") ||
        statement.starts_with("&&"))
      return copy(content, has_feed);
    const bool header = is_routine_header(statement);
    const bool end = word_at(statement, 0, "ENDFUNC") || word_at(statement, 0, "ENDPROC") ||
                     word_at(statement, 0, "ENDMETHOD");
    const bool is_return = word_at(statement, 0, "RETURN");
    if (header) {
      // A new header also closes a routine that had no end line; its awaits must be written before
      // the header.
      if (routine_) write_pending(*routine_, routine_->indentation);
      routine_.emplace();
      // Awaits written at the end of a routine are indented four columns deeper than its header.
      routine_->indentation = std::string(leading) + "    ";
    } else if (end && routine_ && !routine_->last_was_return) {
      write_pending(*routine_, routine_->indentation);
    } else if (is_return) {
      if (leading.size() > kMaxIndentation) return messages_.report("statement indentation is too large");
      // The awaits go in front of the RETURN and use its indentation. The threads stay recorded,
      // so a RETURN in an IF branch does not take the awaits away from the other ways out of the
      // routine.
      write_pending(current(), leading);
    }
    // The line itself is written only now, after any awaits that must stand before it.
    if (!statement_line(statement, leading, content, has_feed)) return false;
    // The scope is dropped after the end line has been handled, so that write_pending above could
    // still read its threads.
    if (end) {
      routine_.reset();
    } else if (!header) {
      current().last_was_return = is_return;
    }
    return true;
  }

  static bool is_routine_header(std::string_view statement) {
    size_t at = 0;
    // ASYNC counts only when white space follows; the routine keyword is then looked for after it.
    if (word_at(statement, 0, "ASYNC") && 5 < statement.size() && is_space(statement[5]))
      at = skip_spaces(statement, 5);
    return word_at(statement, at, "FUNCTION") || word_at(statement, at, "PROCEDURE") ||
           word_at(statement, at, "METHOD");
  }

  // A RUN or WAIT FOR statement replaces its line; any other line is copied.
  bool statement_line(std::string_view statement, std::string_view leading, std::string_view content,
                      bool has_feed) {
    if (word_at(statement, 0, "RUN")) {
      rewritten_ = true;
      // Trimming also takes off a trailing carriage return. The replacement lines bring their own
      // line feeds, so has_feed is not passed on.
      return run_statement(trimmed(statement.substr(3)), leading);
    }
    if (word_at(statement, 0, "WAIT") && statement.size() > 4 && is_space(statement[4])) {
      const size_t for_at = skip_spaces(statement, 4);
      if (word_at(statement, for_at, "FOR")) {
        rewritten_ = true;
        return wait_for(trimmed(statement.substr(for_at + 3)), leading);
      }
    }
    // A WAIT without FOR ends up here too and is left as it stands.
    return copy(content, has_feed);
  }

  bool copy(std::string_view content, bool has_feed) {
    output_.append(content);
    if (has_feed) output_.push_back('\n');
    return true;
  }

  // For a thread t with result r this writes "r = AWAIT t", or "r = t.Await(500)" when the timeout
  // text is 500.
  void await_line(std::string_view indentation, const Thread& thread, std::string_view timeout) {
    output_.append(indentation);
    output_ += thread.assigned();
    if (timeout.empty()) {
      output_ += " = AWAIT " + thread.name + "\n";
    } else {
      output_ += " = " + thread.name + ".Await(" + std::string(timeout) + ")\n";
    }
  }

  // The awaits of every thread of the scope that was not started with NOWAIT, newest first. At the end
  // of a text whose last line has no line feed they start on a line of their own.
  void write_pending(const Scope& scope, std::string_view indentation) {
    // A RUN can only depend on threads recorded before it, so going from newest to oldest awaits a
    // dependent thread ahead of the ones it waits for.
    for (auto it = scope.threads.rbegin(); it != scope.threads.rend(); ++it) {
      if (it->nowait) continue;
      if (!output_.empty() && output_.back() != '\n') output_.push_back('\n');
      await_line(indentation, *it, "");
    }
  }

  // If it is the second RUN of the text, "Load(x) AS t2 : r WAIT FOR t1" becomes "LOCAL t2 AS
  // TASK" and "t2 = __qarvi_named_thread_2(t1, x)", plus a generated routine that waits for t1 and
  // then calls Load.
  bool run_statement(std::string_view text, std::string_view leading) {
    RunStatement run;
    const size_t as = find_top_level_word(text, "AS");
    if (as == std::string_view::npos) return messages_.report("%s", kInvalidRun);
    run.call = trimmed(text.substr(0, as));
    const size_t name_start = skip_spaces(text, as + 2);
    run.thread = name_at(text, name_start);
    if (!is_name(run.thread) || !parse_clauses(text, name_start + run.thread.size(), &run))
      return messages_.report("%s", kInvalidRun);
    Scope& scope = current();
    const std::string thread(run.thread);
    if (scope.find(thread) != nullptr)
      return messages_.report("thread name '%s' is already active in this scope", thread.c_str());
    for (std::string_view dependency : run.dependencies) {
      const std::string name(dependency);
      // This test comes before the lookup, because the new thread is not recorded yet and would
      // otherwise be reported as unknown.
      if (source_lowering::same_name(name, thread))
        return messages_.report("thread '%s' cannot wait for itself", name.c_str());
      if (scope.find(name) == nullptr)
        return messages_.report("unknown dependency '%s' for thread '%s'", name.c_str(), thread.c_str());
    }
    // The count runs over the whole text and not per scope, so the generated routine names differ
    // from each other.
    const size_t number = ++threads_;
    std::string target;
    std::vector<std::string> arguments;
    if (!split_call(run.call, &target, &arguments)) return messages_.report("%s", kNotSimpleCall);
    std::vector<std::string> call_parts;
    // Dependencies come first and arguments after them; append_thread_routine must list its
    // parameters in the same order.
    for (std::string_view dependency : run.dependencies) call_parts.emplace_back(dependency);
    call_parts.insert(call_parts.end(), arguments.begin(), arguments.end());
    const std::string call = numbered("__qarvi_named_thread_", number) + "(" + joined(call_parts) + ")";
    if (call.size() >= kMaxCallExpression) return messages_.report("%s", kNotSimpleCall);
    append_thread_routine(number, target, run.dependencies.size(), arguments.size(), !run.result.empty());
    Thread record{thread, std::string(run.result), numbered("__qarvi_named_wait_", number), run.nowait};
    output_ += std::string(leading) + "LOCAL " + thread + " AS TASK\n";
    // Only the generated variable is declared here. A result named in the RUN gets no LOCAL line
    // from the lowering.
    if (record.result.empty()) output_ += std::string(leading) + "LOCAL " + record.wait_variable + "\n";
    output_ += std::string(leading) + thread + " = " + call + "\n";
    scope.threads.push_back(std::move(record));
    return true;
  }

  // name(arguments): the target's name and the trimmed argument texts; false for anything else.
  static bool split_call(std::string_view call, std::string* target, std::vector<std::string>* arguments) {
    const size_t open = call.find('(');
    // An empty call has no bracket, so the first test protects back() from an empty text.
    if (open == std::string_view::npos || call.back() != ')') return false;
    const std::string_view name = trimmed(call.substr(0, open));
    if (!is_name(name)) return false;
    *target = std::string(name);
    // The text between the brackets: "Load(a, b)" has its bracket at 4 and size 10, so 4
    // characters from position 5 are taken, "a, b".
    const std::string_view inner = call.substr(open + 1, call.size() - open - 2);
    if (inner.empty()) return true;
    for (std::string_view argument : split_top_level(inner)) {
      argument = trimmed(argument);
      // Catches a missing argument, as in "f(a,)" or "f(a,,b)".
      if (argument.empty()) return false;
      arguments->emplace_back(argument);
    }
    return true;
  }

  // With number 2, one dependency, one argument and a result, it writes ASYNC FUNCTION
  // __qarvi_named_thread_2(__qdep1, __qarg1), a wait on __qdep1 and RETURN target(__qarg1). The
  // argument expressions themselves stay in the call at the RUN line.
  void append_thread_routine(size_t number, const std::string& target, size_t dependencies, size_t arguments,
                             bool function) {
    std::vector<std::string> parameters;
    for (size_t k = 1; k <= dependencies; ++k) parameters.push_back(numbered("__qdep", k));
    std::vector<std::string> forwarded;
    for (size_t m = 1; m <= arguments; ++m) forwarded.push_back(numbered("__qarg", m));
    parameters.insert(parameters.end(), forwarded.begin(), forwarded.end());
    routines_ += std::string("\nASYNC ") + (function ? "FUNCTION" : "PROCEDURE") + " " +
                 numbered("__qarvi_named_thread_", number) + "(" + joined(parameters) + ")\n";
    // These waits must stand before the call of the target, so that it runs only after its
    // dependencies. The value of each wait goes into a local that is not used further.
    for (size_t k = 1; k <= dependencies; ++k) {
      const std::string wait = numbered("__qdep_wait_", k);
      routines_ += "    LOCAL " + wait + "\n    " + wait + " = " + numbered("__qdep", k) + ".WaitOnly()\n";
    }
    // A RUN with a result needs a FUNCTION that returns the target's value; without one a
    // PROCEDURE just calls the target.
    routines_ += std::string("    ") + (function ? "RETURN " : "") + target + "(" + joined(forwarded) +
                 ")\n" + (function ? "ENDFUNC" : "ENDPROC") + "\n";
  }

  bool wait_for(std::string_view text, std::string_view leading) {
    const size_t timeout_at = find_top_level_word(text, "TIMEOUT");
    std::string_view targets = text;
    std::string_view timeout;
    // "t1, t2 TIMEOUT 500" is cut into the targets "t1, t2" and the timeout "500". The word is
    // looked for at top level only, so one inside quotes or brackets does not count.
    if (timeout_at != std::string_view::npos) {
      targets = trimmed(text.substr(0, timeout_at));
      timeout = trimmed(text.substr(timeout_at + 7));
      if (targets.empty() || timeout.empty())
        return messages_.report("WAIT FOR TIMEOUT requires a non-empty timeout expression");
    }
    const Scope& scope = current();
    std::vector<const Thread*> awaited;
    if (word_at(targets, 0, "ALL")) {
      if (!trimmed(targets.substr(3)).empty()) return messages_.report("unexpected text after WAIT FOR ALL");
      // ALL includes threads started with NOWAIT, which write_pending leaves out. The pointers
      // stay valid because no thread is added to the scope before they are used.
      for (auto it = scope.threads.rbegin(); it != scope.threads.rend(); ++it) awaited.push_back(&*it);
    } else if (!listed_threads(scope, targets, &awaited)) {
      return false;
    }
    // Checked only when there is something to write; WAIT FOR ALL in a scope without threads
    // simply removes the line.
    if (!awaited.empty() && leading.size() > kMaxIndentation)
      return messages_.report("statement indentation is too large");
    // The same timeout text is repeated in the await of each thread.
    for (const Thread* thread : awaited) await_line(leading, *thread, timeout);
    return true;
  }

  // The threads a WAIT FOR names, in the order written ("," separates them, quotes are not looked at).
  bool listed_threads(const Scope& scope, std::string_view targets, std::vector<const Thread*>* awaited) {
    if (targets.empty()) return messages_.report("WAIT FOR requires ALL or at least one thread name");
    // One trailing comma is allowed: "t1," names t1. A second one leaves an empty name, which is
    // refused below.
    if (targets.back() == ',') targets.remove_suffix(1);
    for (size_t start = 0;;) {
      const size_t comma = targets.find(',', start);
      // For the last name `comma` is npos; the difference is then larger than what is left, and
      // substr cuts it to the end of the text.
      const std::string name(trimmed(targets.substr(start, comma - start)));
      if (!is_name(name)) return messages_.report("invalid thread name in WAIT FOR");
      const Thread* thread = scope.find(name);
      if (thread == nullptr) return messages_.report("unknown thread '%s' in WAIT FOR", name.c_str());
      // A name written twice is added twice and gives two awaits.
      awaited->push_back(thread);
      if (comma == std::string_view::npos) return true;
      start = comma + 1;
    }
  }

  MessageBuffer& messages_;
  Scope top_;
  // Has a value only between a routine's header and its end, and current() chooses the scope by
  // it.
  std::optional<Scope> routine_;
  std::string output_;
  std::string routines_;
  size_t threads_ = 0;
  bool rewritten_ = false;
};

}  // namespace

extern "C" {

char* qarvi_named_threads_lower_source(const char* source, const char* /*source_name*/, char* error_buffer,
                                       size_t error_capacity) {
  // Built before the null test, so the message buffer is emptied even when there is no source.
  MessageBuffer messages(error_buffer, error_capacity);
  // lower_text passes the pointer on as a string_view, which must not be made from a null pointer.
  if (source == nullptr) return nullptr;
  return source_lowering::lower_text<ThreadLowering>(source, messages,
                                                     "out of memory while lowering named-thread syntax");
}

}  // extern "C"
