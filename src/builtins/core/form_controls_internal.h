/* What the sources of the form-control component (form_controls*.cpp) share: text views of values,
 * member stores, an owning value holder, the out-of-memory message rule and the entry of each control
 * family. Not for use outside the component.
 *
 * Ownership as in form_controls.h: store_member and the holders take over the values they are given. */
#ifndef QARVI_BUILTINS_CORE_FORM_CONTROLS_INTERNAL_H
#define QARVI_BUILTINS_CORE_FORM_CONTROLS_INTERNAL_H

#include <cstdarg>
#include <string_view>

#include "builtins/core/form_controls.h"

namespace qarvi_form_controls {

/* The bytes of a STRING (empty for any other value, or none). */
inline std::string_view text_of(const YLValue* value) {
  if (value == nullptr || value->kind != YL_VALUE_STRING) return {};
  return {yl_value_string_data(value), yl_value_string_length(value)};
}

inline bool is_kind(const YLValue* value, YLValueKind kind) {
  return value != nullptr && value->kind == kind;
}

inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/* Equal length and equal bytes after folding A-Z onto a-z. */
bool iequal(std::string_view a, std::string_view b);

/* The entry of a method table whose `name` equals `name` ignoring ASCII case, or NULL. */
template <typename Entry, size_t Count>
const Entry* entry_named(const Entry (&table)[Count], const char* name) {
  for (const Entry& entry : table)
    if (iequal(name, entry.name)) return &entry;
  return nullptr;
}

/* Stores `value` (taken over) under the STRING key `key`; false when the MAP refuses it. */
bool store_member(YLValue* map, const char* key, YLValue value);

/* The member under a STRING key of any bytes (exact match), borrowed, or NULL. */
const YLValue* member_named(const YLValue* map, std::string_view key);

/* Sets the code and message only while the record has no code, so that a more specific message set by
 * an inner step survives. */
void error_set_if_empty(QarviFormControlError* error, const char* code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

/* One reference held for a scope. */
class Owned {
 public:
  Owned() : value_(yl_value_null()) {}
  explicit Owned(YLValue value) : value_(value) {}
  ~Owned() { yl_value_release(&value_); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  YLValue* ptr() { return &value_; }
  const YLValue* ptr() const { return &value_; }
  bool empty() const { return value_.kind == YL_VALUE_NULL; }
  /* A second reference, for a store that takes one over. */
  YLValue share() const { return yl_value_copy(value_); }
  YLValue take() {
    YLValue value = value_;
    value_ = yl_value_null();
    return value;
  }

 private:
  YLValue value_;
};

/* A text buffer freed at the end of its scope. */
class OwnedBuffer {
 public:
  OwnedBuffer() = default;
  ~OwnedBuffer() { qarvi_form_control_text_buffer_free(&buffer_); }
  OwnedBuffer(const OwnedBuffer&) = delete;
  OwnedBuffer& operator=(const OwnedBuffer&) = delete;
  QarviFormControlTextBuffer* get() { return &buffer_; }
  std::string_view view() const { return {buffer_.text != nullptr ? buffer_.text : "", buffer_.length}; }

 private:
  QarviFormControlTextBuffer buffer_{};
};

/* The member under exactly `key`, else the first STRING key equal to it ignoring ASCII case. */
const YLValue* member_named_ci(const YLValue* map, std::string_view key);

/* ---- TableView Rows text ---- */

/* The rows of a Rows text in order: lines split at LF, the CR of a CR LF (or at the very end) left out,
 * empty lines skipped. */
class RowScanner {
 public:
  explicit RowScanner(std::string_view text) : text_(text) {}
  /* The next row (a view into the text), false after the last. */
  bool next(std::string_view* row);

 private:
  std::string_view text_;
  size_t position_ = 0;
};

/* The cells of one row, split at "|" (a row always has at least one cell). */
class CellScanner {
 public:
  explicit CellScanner(std::string_view row) : row_(row) {}
  bool next(std::string_view* cell);

 private:
  std::string_view row_;
  size_t position_ = 0;
  bool done_ = false;
};

/* The bytes without leading and trailing space, tab, LF, VT, FF and CR. */
std::string_view trimmed(std::string_view text);

/* The text a value takes in a cell, checked: the empty text for none or NULL, the bytes of a text value,
 * else the value's text form. */
class CellText {
 public:
  CellText() = default;
  ~CellText();
  CellText(const CellText&) = delete;
  CellText& operator=(const CellText&) = delete;
  /* False with "QFC5201" for LF, CR or "|" inside, "QFC5202" past 1 MiB. */
  bool read(const YLValue* value, QarviFormControlError* error);
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
  char* rendered_ = nullptr;
};

/* Checks one cell text for the rules of a written cell. */
bool cell_allowed(std::string_view text, QarviFormControlError* error);

/* Appends the cell text of `value` to a row ARRAY as a STRING. */
bool qarvi_table_append_cell(YLValue* row, const YLValue* value, QarviFormControlError* error);

/* The rows of the Rows text as a new ARRAY of row ARRAYs of trimmed STRING cells; NULL value with the
 * record filled. */
YLValue decode_rows(const YLValue* control, QarviFormControlError* error);

/* The outcome of a method: DONE with its result (taken over) in the slot, when there is one. */
int finish(YLValue* slot, YLValue result);

/* The family entries the dispatcher and the member read hand a control to. The method entries answer
 * NOT_HANDLED for names that are not theirs. */
int combobox_invoke(const YLValue* control, const char* name, const YLValue* arguments, size_t argument_count,
                    YLValue* result, QarviFormControlError* error);
/* True with *handled false for a member that is no computed member of a ComboBox. */
bool combobox_get_member(const YLValue* control, const char* name, YLValue* result, bool* handled,
                         QarviFormControlError* error);
int datepicker_get_date(const YLValue* control, const YLValue* arguments, size_t argument_count,
                        YLValue* result, QarviFormControlError* error);
bool property_grid_get_member(const YLValue* control, const char* name, YLValue* result, bool* handled,
                              QarviFormControlError* error);
bool table_get_member(const YLValue* control, const char* name, YLValue* result, bool* handled,
                      QarviFormControlError* error);

}  // namespace qarvi_form_controls

#endif
