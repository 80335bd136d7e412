/* The managed widget-variable block, and the cutting of managed blocks that the database components'
 * block shares. */
#include "forms/widget_variables.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "forms/form_internal.h"
#include "forms/widget_kinds.h"
#include "runtime/platform.h"

namespace qarvi::forms {

// Rebuilds the generated block at the end of a slots source. The exported entry point resets its
// out arguments and checks the input, then rewrite() collects the controls that have variables,
// cuts the old block out, appends a new one and compiles the result. Duplicated ids and damaged
// markers are refused before the new text is assembled, and the caller's buffer is allocated only
// after the compile has succeeded. Failures travel up as a message text, while exhausted memory in
// the string work surfaces as std::bad_alloc and is caught in one place.
BlockCut cut_managed_block(std::string_view source, const BlockMarkers* generations, size_t count,
                           std::string* out) {
  // Generations are tried in array order, and the first whose begin marker occurs decides the
  // outcome. `out` must not be the storage behind `source`, because it is assigned while `after`
  // still points into the source.
  for (size_t i = 0; i < count; ++i) {
    size_t begin = source.find(generations[i].begin);
    if (begin == std::string_view::npos) continue;
    size_t end = source.find(generations[i].end, begin + std::strlen(generations[i].begin));
    if (end == std::string_view::npos) return BlockCut::kIncomplete;
    // Line breaks on both sides go with the block: "A\n\n<block>\n\nB" leaves "A" and "B", which
    // are joined again by one blank line. Otherwise the breaks around the old block would stay
    // behind.
    size_t kept = begin;
    while (kept > 0 && (source[kept - 1] == '\r' || source[kept - 1] == '\n')) --kept;
    size_t rest = end + std::strlen(generations[i].end);
    while (rest < source.size() && (source[rest] == '\r' || source[rest] == '\n')) ++rest;
    std::string_view before = source.substr(0, kept);
    std::string_view after = source.substr(rest);
    out->assign(before);
    if (!before.empty() && !after.empty()) out->append("\n\n");
    out->append(after);
    return BlockCut::kCut;
  }
  // No begin marker was found, so an end marker here means half a block. Where it started is
  // unknown, so nothing is cut.
  for (size_t i = 0; i < count; ++i) {
    if (source.find(generations[i].end) != std::string_view::npos) return BlockCut::kIncomplete;
  }
  out->assign(source);
  return BlockCut::kNone;
}

void trim_trailing_line_breaks(std::string* text) {
  while (!text->empty() && (text->back() == '\r' || text->back() == '\n')) text->pop_back();
}

// Uses malloc because callers release the result with free(); exhaustion gives NULL, not an
// exception.
char* heap_copy(std::string_view text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

std::string format_text(const char* format, ...) {
  char buffer[512];
  va_list arguments;
  va_start(arguments, format);
  int length = std::vsnprintf(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  if (length < 0) return format;
  if (static_cast<size_t>(length) < sizeof buffer) return std::string(buffer, static_cast<size_t>(length));
  // A text of 511 bytes still fits the buffer with its NUL; from 512 on, the measured length sizes
  // the string. The arguments are started again because the first pass consumed them.
  std::string text(static_cast<size_t>(length), '\0');
  va_start(arguments, format);
  std::vsnprintf(text.data(), text.size() + 1, format, arguments);
  va_end(arguments);
  return text;
}

}  // namespace qarvi::forms

namespace {

using namespace qarvi::forms;

constexpr BlockMarkers kGenerations[] = {
    {YL_FORM_VARIABLES_BEGIN_MARKER, YL_FORM_VARIABLES_END_MARKER},
    {YL_FORM_VARIABLES_LEGACY_BEGIN_MARKER, YL_FORM_VARIABLES_LEGACY_END_MARKER},
};

struct Variable {
  std::string id;
  const char* type_name;
  std::string form;
};

// Returning unsigned char makes bytes from 0x80 up sort after the ASCII letters, whether or not
// plain char is signed.
unsigned char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : static_cast<unsigned char>(c);
}

/* Byte order of the lower-cased ids; a prefix sorts first. */
bool id_before(const Variable& a, const Variable& b) {
  return std::lexicographical_compare(a.id.begin(), a.id.end(), b.id.begin(), b.id.end(),
                                      [](char x, char y) { return ascii_lower(x) < ascii_lower(y); });
}

/* Every control with a widget variable, sorted by id; false with `message` on a duplicated id. */
bool collect_variables(const YLForm* const* forms, size_t form_count, std::vector<Variable>* variables,
                       std::string* message) {
  variables->reserve(8);
  for (size_t f = 0; f < form_count; ++f) {
    const YLForm* form = forms[f];
    if (form == nullptr) continue;
    for (const FormControl& control : form->controls) {
      const char* type_name = nullptr;
      if (!yl_form_variable_kind_for_control(control.type, nullptr, &type_name)) continue;
      // Ids collide without regard to ASCII case, within one form as well as across forms: `Name`
      // and `NAME` cannot both be declared.
      for (const Variable& earlier : *variables) {
        if (yl_ascii_iequal(earlier.id.c_str(), control.id.c_str())) {
          *message =
              format_text("automatic widget variable '%s' is duplicated in forms '%s' and another form",
                          control.id.c_str(), earlier.form.c_str());
          return false;
        }
      }
      variables->push_back({control.id, type_name, form->name});
    }
  }
  // Equal ids were refused above, so the order, and with it the generated text, does not depend on
  // the order of the forms.
  std::sort(variables->begin(), variables->end(), id_before);
  return true;
}

void append_block(const std::vector<Variable>& variables, std::string* text) {
  // The text arrives without trailing line breaks, so this gives exactly one blank line before the
  // block. A source with nothing else in it starts with the marker itself.
  if (!text->empty()) text->append("\n\n");
  *text += YL_FORM_VARIABLES_BEGIN_MARKER "\n" YL_FORM_VARIABLES_HEADER "\n";
  for (const Variable& variable : variables)
    *text += "PUBLIC " + variable.id + " AS " + variable.type_name + "\n";
  *text += YL_FORM_VARIABLES_END_MARKER "\n";
}

/* The new source, or false with `message`. */
bool rewrite(const YLForm* const* forms, size_t form_count, std::string_view source, std::string* text,
             std::string* message) {
  std::vector<Variable> variables;
  if (!collect_variables(forms, form_count, &variables, message)) return false;
  if (cut_managed_block(source, kGenerations, std::size(kGenerations), text) == BlockCut::kIncomplete) {
    *message = "slots source has an incomplete managed widget-variable block";
    return false;
  }
  // This also applies when no control has a variable: "x\n" comes back as "x" and counts as
  // changed, and a second run then changes nothing.
  trim_trailing_line_breaks(text);
  if (!variables.empty()) append_block(variables, text);
  SlotsFrontEnd front_end;
  // The whole text is compiled, not just the block, so an error in the hand-written lines refuses
  // the rewrite too.
  if (!front_end.compile("<slots-with-widget-variables>", text->c_str())) {
    const YLDiagItem* first = front_end.first_diagnostic();
    const char* code = first != nullptr && first->code[0] != '\0' ? first->code : "YLANG";
    const char* reason = first != nullptr && first->message != nullptr ? first->message : " invalid source";
    *message = format_text("generated widget-variable block does not compile: %s: %s", code, reason);
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

bool yl_form_variables_update_source(const YLForm* const* forms, size_t form_count, const char* source,
                                     size_t source_length, char** out_text, size_t* out_length,
                                     bool* out_changed, char** out_message) {
  if (out_text != nullptr) *out_text = nullptr;
  if (out_length != nullptr) *out_length = 0;
  if (out_changed != nullptr) *out_changed = false;
  if (out_message != nullptr) {
    // Frees what the caller left here, so on entry *out_message must be NULL or a malloc'd text,
    // never uninitialised.
    std::free(*out_message);
    *out_message = nullptr;
  }
  std::string message;
  std::string text;
  try {
    if (out_text == nullptr || (source == nullptr && source_length != 0) ||
        (forms == nullptr && form_count != 0)) {
      message = "invalid form-variable synchronization arguments";
    } else if (source_length != 0 && std::memchr(source, '\0', source_length) != nullptr) {
      // The compile step takes the text as a C string and would stop at an embedded NUL, leaving
      // the rest unchecked.
      message = "slots source contains embedded NUL";
    } else {
      std::string_view given(source != nullptr ? source : "", source_length);
      if (rewrite(forms, form_count, given, &text, &message)) {
        char* copy = heap_copy(text);
        if (copy != nullptr) {
          *out_text = copy;
          if (out_length != nullptr) *out_length = text.size();
          if (out_changed != nullptr) *out_changed = std::string_view(text) != given;
          return true;
        }
        message = "out of memory updating the widget-variable block";
      }
    }
  } catch (const std::bad_alloc&) {
    message = "out of memory updating the widget-variable block";
  }
  // The copy can fail as well, so a false return may come with a NULL message.
  if (out_message != nullptr) *out_message = heap_copy(message);
  return false;
}

}  // extern "C"
