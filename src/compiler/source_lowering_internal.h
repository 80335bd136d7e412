/* What the two source lowerings (LOCK blocks, named threads) share: the caller's message buffer, the
 * character classes of names, and handing the rewritten text over. C++ only, inline helpers. */
#ifndef QARVI_COMPILER_SOURCE_LOWERING_INTERNAL_H
#define QARVI_COMPILER_SOURCE_LOWERING_INTERNAL_H

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace source_lowering {

inline bool is_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

inline bool is_name_char(char c) {
  return is_letter(c) || (c >= '0' && c <= '9') || c == '_';
}

/* A letter or "_", then letters, digits or "_". */
inline bool is_name(std::string_view text) {
  if (text.empty() || !(is_letter(text[0]) || text[0] == '_')) return false;
  for (char c : text)
    if (!is_name_char(c)) return false;
  return true;
}

/* Equal ignoring ASCII case. */
inline bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 'a' + 'A') : a[i];
    const char y = b[i] >= 'a' && b[i] <= 'z' ? static_cast<char>(b[i] - 'a' + 'A') : b[i];
    if (x != y) return false;
  }
  return true;
}

/* True when `text` starts with `word` (upper-case letters), ignoring ASCII case. */
inline bool starts_with_word_letters(std::string_view text, std::string_view word) {
  return text.size() >= word.size() && same_name(text.substr(0, word.size()), word);
}

/* The caller's message buffer: emptied on entry, and it keeps the first message of a call (cut to the
 * buffer's size). */
class MessageBuffer {
 public:
  MessageBuffer(char* buffer, size_t capacity)
      : buffer_(capacity > 0 ? buffer : nullptr), capacity_(capacity) {
    if (buffer_ != nullptr) buffer_[0] = '\0';
  }
  /* Always false, so that `return report(...)` ends the lowering. */
  bool report(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (buffer_ != nullptr && buffer_[0] == '\0') {
      va_list arguments;
      va_start(arguments, format);
      std::vsnprintf(buffer_, capacity_, format, arguments);
      va_end(arguments);
    }
    return false;
  }

 private:
  char* buffer_;
  size_t capacity_;
};

/* Runs a lowering (a class made with the message buffer, with run(text), rewritten() and output()) and
 * hands its output over as a heap text that the caller releases with free(). NULL when there was nothing
 * to rewrite or the text was refused (the lowering left its message), and with `out_of_memory` as the
 * message when memory ran out. */
template <typename Lowering>
char* lower_text(const char* source, MessageBuffer& messages, const char* out_of_memory) {
  try {
    Lowering lowering(messages);
    if (!lowering.run(source) || !lowering.rewritten()) return nullptr;
    const std::string& text = lowering.output();
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) {
      messages.report("%s", out_of_memory);
      return nullptr;
    }
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
  } catch (const std::bad_alloc&) {
    messages.report("%s", out_of_memory);
    return nullptr;
  }
}

}  // namespace source_lowering

#endif
