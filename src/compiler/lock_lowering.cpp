// The LOCK block lowering: LOCK ... ENDLOCK lines become a guard, its Lock call and a TRY ... FINALLY.
#include "compiler/lock_lowering.h"

#include <string>
#include <string_view>
#include <vector>

#include "compiler/source_lowering_internal.h"

namespace {

using source_lowering::is_name;
using source_lowering::is_name_char;
using source_lowering::MessageBuffer;

// Line ends are left out here, unlike in is_space, so the indentation that line() measures and
// emit() repeats holds no carriage return.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

bool is_space(char c) {
  return is_blank(c) || c == '\r' || c == '\n';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// `word` at the start of `text`, not followed by a letter, digit or "_" of the line.
bool word_at(std::string_view text, std::string_view word) {
  return source_lowering::starts_with_word_letters(text, word) &&
         (text.size() == word.size() || !is_name_char(text[word.size()]));
}

// Where the word TIMEOUT starts outside quotes and brackets in the text after LOCK, or npos.
size_t find_timeout(std::string_view rest) {
  // One depth each for round, square and curly brackets, indexed by the position in the search
  // strings below. A stray closing bracket is ignored, because a depth below 0 would hide a later
  // TIMEOUT.
  int depths[3] = {0, 0, 0};
  char quote = 0;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (quote != 0) {
      // Inside a string a backslash skips the next character and a doubled quote stays in the
      // string, so 'it''s' is one string; a single matching quote ends it.
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        if (i + 1 < rest.size() && rest[i + 1] == quote)
          ++i;
        else
          quote = 0;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      continue;
    }
    const size_t opening = std::string_view("([{").find(c);
    const size_t closing = std::string_view(")]}").find(c);
    if (opening != std::string_view::npos) {
      depths[opening] += 1;
    } else if (closing != std::string_view::npos) {
      if (depths[closing] > 0) depths[closing] -= 1;
    } else if (depths[0] == 0 && depths[1] == 0 && depths[2] == 0 && (i == 0 || !is_name_char(rest[i - 1])) &&
               word_at(rest.substr(i), "TIMEOUT")) {
      // For "m TIMEOUT 500" this returns 2. In "mTIMEOUT" the name character before the word
      // prevents the match.
      return i;
    }
  }
  return std::string_view::npos;
}

// A LOCK still waiting for its ENDLOCK: the indentation for the closing lines, the guard to unlock
// and the input line for the message about a missing ENDLOCK.
struct OpenBlock {
  std::string leading;
  std::string guard;
  size_t line;
};

class LockLowering {
 public:
  explicit LockLowering(MessageBuffer& messages) : messages_(messages) {}

  // Rewrites the whole text; false with the message stored.
  bool run(std::string_view source) {
    // Counts input lines from 1. Output lines would not do for messages, since one LOCK line
    // becomes four lines and one ENDLOCK line becomes three.
    size_t number = 0;
    for (size_t start = 0; start < source.size();) {
      size_t end = source.find('\n', start);
      const bool has_feed = end != std::string_view::npos;
      if (!has_feed) end = source.size();
      std::string_view content = source.substr(start, end - start);
      const bool has_return = !content.empty() && content.back() == '\r';
      if (has_return) content.remove_suffix(1);
      if (!line(content, has_return, has_feed, ++number)) return false;
      // On a last line without a line feed, end is the text size, so start moves past it and the
      // loop stops. A text that ends in a line feed yields no extra empty line.
      start = end + 1;
    }
    // With several blocks open, the message names the innermost one, which was opened last.
    if (!open_.empty())
      return messages_.report("LOCK opened at line %zu is missing ENDLOCK", open_.back().line);
    return true;
  }

  // output_ holds a full copy even of a text without LOCK, so this flag is what tells a changed
  // text from an unchanged one.
  bool rewritten() const { return rewritten_; }
  const std::string& output() const { return output_; }

 private:
  bool line(std::string_view content, bool has_return, bool has_feed, size_t number) {
    size_t first = 0;
    while (first < content.size() && is_blank(content[first])) ++first;
    const std::string_view statement = content.substr(first);
    const std::string_view leading = content.substr(0, first);
    if (statement.empty() || statement[0] == '*' || statement.starts_with("//") ||
        statement.starts_with("&&"))
      return copy(content, has_return, has_feed);
    if (word_at(statement, "LOCK"))
      return lock(statement.substr(4), leading, content, has_return, has_feed, number);
    if (word_at(statement, "ENDLOCK")) return end_lock(statement.substr(7), number);
    return copy(content, has_return, has_feed);
  }

  bool copy(std::string_view content, bool has_return, bool has_feed) {
    output_.append(content);
    if (has_return) output_.push_back('\r');
    if (has_feed) output_.push_back('\n');
    return true;
  }

  bool lock(std::string_view rest, std::string_view leading, std::string_view content, bool has_return,
            bool has_feed, size_t number) {
    size_t skip = 0;
    while (skip < rest.size() && is_space(rest[skip])) ++skip;
    rest.remove_prefix(skip);
    // LOCK(...) and LOCK = ... call or assign something named LOCK.
    if (!rest.empty() && (rest[0] == '(' || rest[0] == '=')) return copy(content, has_return, has_feed);
    const size_t timeout_at = find_timeout(rest);
    const bool has_timeout = timeout_at != std::string_view::npos;
    // For "m TIMEOUT 500" the target is "m", and the text 7 characters after position 2 trims to
    // "500". Without TIMEOUT the whole rest is the target.
    const std::string_view target = trimmed(rest.substr(0, has_timeout ? timeout_at : rest.size()));
    const std::string_view timeout = has_timeout ? trimmed(rest.substr(timeout_at + 7)) : std::string_view();
    // The checks come before the block is opened and before lines are emitted, so a rejected LOCK
    // adds neither. "LOCK TIMEOUT 5" ends here, because nothing stands before the word.
    if (target.empty()) return messages_.report("LOCK requires a MUTEX variable at line %zu", number);
    if (!is_name(target))
      return messages_.report("LOCK target must be a simple MUTEX variable at line %zu", number);
    if (has_timeout && timeout.empty())
      return messages_.report("LOCK TIMEOUT requires a millisecond expression at line %zu", number);
    // The counter only grows, so nested and successive blocks of one text get different guards:
    // __qarvi_mutex_guard_1, then __qarvi_mutex_guard_2.
    const std::string guard = "__qarvi_mutex_guard_" + std::to_string(++guards_);
    open_.push_back(OpenBlock{std::string(leading), guard, number});
    emit(leading, "LOCAL " + guard + " AS MUTEX");
    // The guard is set once, before the body, so statements in the block may assign the target
    // variable without changing which variable ENDLOCK unlocks through.
    emit(leading, guard + " = " + std::string(target));
    // Lock stands before TRY, so that a Lock call that raises an error does not reach the FINALLY
    // with its Unlock. Without TIMEOUT the argument is empty and the line ends in ".Lock()".
    emit(leading, guard + ".Lock(" + std::string(timeout) + ")");
    emit(leading, "TRY");
    rewritten_ = true;
    return true;
  }

  bool end_lock(std::string_view rest, size_t number) {
    if (!trimmed(rest).empty())
      return messages_.report("ENDLOCK does not accept trailing text at line %zu", number);
    if (open_.empty()) return messages_.report("ENDLOCK without a matching LOCK at line %zu", number);
    // Copied, since pop_back destroys the entry. Taking the last entry pairs ENDLOCK with the
    // nearest open LOCK, and the closing lines take the indentation of that LOCK line.
    const OpenBlock block = open_.back();
    open_.pop_back();
    emit(block.leading, "FINALLY");
    emit(block.leading, "    " + block.guard + ".Unlock()");
    emit(block.leading, "ENDTRY");
    rewritten_ = true;
    return true;
  }

  // One generated line: the block's leading blanks, the text and a bare line feed.
  void emit(std::string_view leading, const std::string& text) {
    output_.append(leading);
    output_.append(text);
    output_.push_back('\n');
  }

  MessageBuffer& messages_;
  std::string output_;
  std::vector<OpenBlock> open_;
  unsigned long guards_ = 0;
  bool rewritten_ = false;
};

}  // namespace

extern "C" {

char* qarvi_sync_lower_source(const char* source, const char* /*source_name*/, char* error_buffer,
                              size_t error_capacity) {
  MessageBuffer messages(error_buffer, error_capacity);
  if (source == nullptr) return nullptr;
  return source_lowering::lower_text<LockLowering>(source, messages,
                                                   "out of memory while lowering LOCK syntax");
}

}  // extern "C"
