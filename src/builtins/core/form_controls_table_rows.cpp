/* TableView state: the Rows text (rows split at LF, cells at "|", cells trimmed by readers), the cell
 * text rules of every writer, the column ARRAYs and their lookups, and the decoding and encoding the
 * column methods use. The Rows text comes from programs: every reader here takes it as any bytes. */
#include <cstdlib>
#include <string_view>

#include "builtins/core/form_controls.h"
#include "builtins/core/form_controls_internal.h"

namespace qarvi_form_controls {
namespace {

// LF belongs to the set although a scanned row has none, because qarvi_table_trim_copy also
// accepts bytes that did not come from a scanner.
constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
constexpr char kForbiddenCell[] = "TableView cells cannot contain a newline or the '|' separator";

/* The number of rows, or QARVI_TABLE_MAX_ROWS + 1 for any count past the limit; the requested row's
 * place in *view. */
size_t scan_rows(std::string_view text, int64_t requested, QarviTableRowsView* view) {
  RowScanner rows(text);
  std::string_view row;
  size_t count = 0;
  // Stops one row past the limit, so an oversized text is not scanned to its end, and the caller
  // can still tell "full" from "too many".
  while (count <= QARVI_TABLE_MAX_ROWS && rows.next(&row)) {
    // The sign is tested before the cast; otherwise -1 would turn into a huge row number. When the
    // row is not reached, row_found and the row's place keep the values the caller set.
    if (requested >= 0 && count == static_cast<uint64_t>(requested)) {
      view->row_found = true;
      view->row_start = static_cast<size_t>(row.data() - text.data());
      view->row_length = row.size();
    }
    ++count;
  }
  return count;
}

}  // namespace

// Yields the next line that is not empty, as a view into the text. For "a" CR LF LF "b" it gives
// "a", passes over the empty line and gives "b", so row numbers count non-empty lines only.
bool RowScanner::next(std::string_view* row) {
  while (position_ < text_.size()) {
    const size_t newline = text_.find('\n', position_);
    const size_t line_end = newline == std::string_view::npos ? text_.size() : newline;
    size_t content_end = line_end;
    // One CR before the line end is dropped. The comparison with position_ keeps the test inside
    // the current line when that line is empty.
    if (content_end > position_ && text_[content_end - 1] == '\r') --content_end;
    const std::string_view line = text_.substr(position_, content_end - position_);
    // Moves past the LF before the line is judged, so the loop advances even over empty lines. A
    // final LF puts the position at the end and yields no extra row.
    position_ = newline == std::string_view::npos ? text_.size() : newline + 1;
    if (!line.empty()) {
      *row = line;
      return true;
    }
  }
  return false;
}

// Yields one cell more than there are bars: "a||b" gives "a", "" and "b". An empty row still gives
// one empty cell.
bool CellScanner::next(std::string_view* cell) {
  if (done_) return false;
  const size_t bar = row_.find('|', position_);
  if (bar == std::string_view::npos) {
    *cell = row_.substr(position_);
    // The flag is needed because the position cannot show the end: for "a|" it equals the row's
    // size while the last, empty cell is still to come.
    done_ = true;
  } else {
    *cell = row_.substr(position_, bar - position_);
    position_ = bar + 1;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(kWhiteSpace);
  // Text made up of white space alone has no first character to keep, and substr with npos would
  // throw.
  if (first == std::string_view::npos) return {};
  // For "  a b " the first kept position is 2 and the last is 4, so 4 - 2 + 1 = 3 characters
  // remain; white space inside the text stays.
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

bool cell_allowed(std::string_view text, QarviFormControlError* error) {
  // LF and "|" are the structure of the Rows text, and a CR at a line end is dropped by
  // RowScanner. A cell holding "x|y" would come back as two cells.
  if (text.find_first_of("\n\r|") != std::string_view::npos) {
    qarvi_form_control_error_set(error, "QFC5201", "%s", kForbiddenCell);
    return false;
  }
  if (text.size() > QARVI_FORM_CONTROL_MAX_STRING) {
    qarvi_form_control_error_set(error, "QFC5202", "TableView cell exceeds the maximum string size");
    return false;
  }
  return true;
}

// Only values that had to be rendered to text leave something here to free.
CellText::~CellText() {
  yl_value_string_free(rendered_);
}

// Sets text_ to a view, not a copy. It points into the value itself or into rendered_, so it is
// valid only while both the value and this object live.
bool CellText::read(const YLValue* value, QarviFormControlError* error) {
  // A missing value and NULL both become the empty cell, which is how short rows are filled.
  if (value == nullptr || value->kind == YL_VALUE_NULL) {
    text_ = {};
  } else if (value->kind == YL_VALUE_STRING || value->kind == YL_VALUE_DATE ||
             value->kind == YL_VALUE_DATETIME) {
    /* a text's text form is its bytes; read them as they are, NULs included */
    text_ = {yl_value_string_data(value), yl_value_string_length(value)};
  } else {
    rendered_ = yl_value_to_string(value);
    text_ = rendered_;
  }
  return cell_allowed(text_, error);
}

// Appends a value to a row ARRAY as STRING, after the checks in CellText::read. The text is not
// trimmed here.
bool qarvi_table_append_cell(YLValue* row, const YLValue* value, QarviFormControlError* error) {
  CellText cell;
  if (!cell.read(value, error)) return false;
  YLValue text;
  // A STRING is copied as a value; other kinds, including NULL and a null pointer, get a new
  // STRING made from their text form.
  if (is_kind(value, YL_VALUE_STRING)) {
    text = yl_value_copy(*value);
  } else if (!yl_value_try_string_n(nullptr, cell.text().data(), cell.text().size(), &text)) {
    qarvi_form_control_error_set(error, "QFC5203", "out of memory appending a TableView cell");
    return false;
  }
  if (!yl_array_append(row, text)) {
    qarvi_form_control_error_set(error, "QFC5203", "out of memory appending a TableView cell");
    return false;
  }
  return true;
}

YLValue decode_rows(const YLValue* control, QarviFormControlError* error) {
  QarviTableRowsView view;
  // This also enforces the row limit and the STRING kind, so the loop below needs no count of its
  // own. NULL signals failure, while an empty Rows text gives an ARRAY without elements.
  if (!qarvi_table_rows_view(control, -1, &view, error)) return yl_value_null();
  Owned rows(yl_value_array());
  RowScanner scanner({view.text, view.length});
  std::string_view line;
  while (scanner.next(&line)) {
    // Both ARRAYs sit in Owned, so the early returns below free what has been decoded so far.
    Owned row(yl_value_array());
    CellScanner cells(line);
    std::string_view cell;
    while (cells.next(&cell)) {
      YLValue text;
      if (!qarvi_table_trim_copy(cell.data(), cell.size(), &text) || !yl_array_append(row.ptr(), text)) {
        qarvi_form_control_error_set(error, "QFC5203", "out of memory parsing TableView Rows");
        return yl_value_null();
      }
    }
    // take() gives up the row's ownership, so that it is not released again at the end of this
    // pass.
    if (!yl_array_append(rows.ptr(), row.take())) {
      qarvi_form_control_error_set(error, "QFC5203", "out of memory parsing TableView Rows");
      return yl_value_null();
    }
  }
  return rows.take();
}

namespace {

/* The rows value of replace_state: an ARRAY of at most 10,000 row ARRAYs. */
bool rows_shaped(const YLValue* rows, QarviFormControlError* error) {
  if (!is_kind(rows, YL_VALUE_ARRAY) || yl_array_count(rows) > QARVI_TABLE_MAX_ROWS) {
    qarvi_form_control_error_set(error, "QFC5201", "TableView rows must be a two-dimensional ARRAY");
    return false;
  }
  const size_t count = yl_array_count(rows);
  for (size_t i = 0; i < count; ++i) {
    // Rows may differ in length; only their kind is checked, and the cells are checked while they
    // are encoded.
    if (is_kind(yl_array_at(rows, i), YL_VALUE_ARRAY)) continue;
    qarvi_form_control_error_set(error, "QFC5201", "TableView row %zu must be ARRAY", i);
    return false;
  }
  return true;
}

/* The Rows text of row ARRAYs: rows joined by LF, cells by "|". */
bool encode_rows(const YLValue* rows, QarviFormControlTextBuffer* out, QarviFormControlError* error) {
  const auto put = [&](std::string_view bytes) {
    if (qarvi_form_control_text_buffer_append_n(out, bytes.data(), bytes.size())) return true;
    qarvi_form_control_error_set(error, "QFC5203", "out of memory encoding TableView Rows");
    return false;
  };
  const size_t count = yl_array_count(rows);
  for (size_t r = 0; r < count; ++r) {
    const YLValue* row = yl_array_at(rows, r);
    // The separator goes before each row but the first, so the text does not end with an LF.
    if (r > 0 && !put("\n")) return false;
    const size_t cells = yl_array_count(row);
    for (size_t c = 0; c < cells; ++c) {
      CellText cell;
      // Cells are checked again because the ARRAYs can hold values of other kinds. Two cells "a"
      // and NULL are written as "a|".
      if (!cell.read(yl_array_at(row, c), error) || (c > 0 && !put("|")) || !put(cell.text())) return false;
    }
  }
  /* no rows is the empty text, which still needs its storage */
  return put({});
}

}  // namespace
}  // namespace qarvi_form_controls

using namespace qarvi_form_controls;

extern "C" {

// Finds the rows without copying them. The view points into the control's Rows value, so it must
// not be used after Rows has been replaced. A negative requested index only counts the rows.
bool qarvi_table_rows_view(const YLValue* control, int64_t requested, QarviTableRowsView* view,
                           QarviFormControlError* error) {
  *view = QarviTableRowsView{};
  const YLValue* rows = member_named(control, "Rows");
  if (!is_kind(rows, YL_VALUE_STRING)) {
    qarvi_form_control_error_set(error, "QFC5201", "TableView Rows must be STRING");
    return false;
  }
  view->text = yl_value_string_data(rows);
  view->length = yl_value_string_length(rows);
  view->row_count = scan_rows({view->text, view->length}, requested, view);
  // scan_rows reports one more than the limit for any larger text, so this one comparison covers
  // them all.
  if (view->row_count > QARVI_TABLE_MAX_ROWS) {
    qarvi_form_control_error_set(error, "QFC5202", "TableView Rows exceeds the row limit");
    return false;
  }
  return true;
}

// Checks kind, entry count and the kind and size of each entry. Callers that only want the answer
// pass a null error, as identifiers_of does.
bool qarvi_table_string_array_valid(const YLValue* value, const char* member, QarviFormControlError* error) {
  if (!is_kind(value, YL_VALUE_ARRAY)) {
    qarvi_form_control_error_set(error, "QFC5201", "TableView %s must be an ARRAY of STRING values", member);
    return false;
  }
  const size_t count = yl_array_count(value);
  if (count > QARVI_TABLE_MAX_COLUMNS) {
    qarvi_form_control_error_set(error, "QFC5202", "TableView %s exceeds the limit of %u entries", member,
                                 QARVI_TABLE_MAX_COLUMNS);
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    const YLValue* entry = yl_array_at(value, i);
    if (is_kind(entry, YL_VALUE_STRING) && yl_value_string_length(entry) <= QARVI_FORM_CONTROL_MAX_STRING)
      continue;
    // The message counts entries from one, unlike the row number in rows_shaped, which starts at
    // zero.
    qarvi_form_control_error_set(error, "QFC5201", "TableView %s entry %zu must be STRING", member, i + 1);
    return false;
  }
  return true;
}

YLValue qarvi_table_copy_string_array(const YLValue* value, const char* member,
                                      QarviFormControlError* error) {
  // Validating first means the loop can copy entries without checking their kind. NULL is the
  // failure result, since an empty ARRAY is a valid copy.
  if (!qarvi_table_string_array_valid(value, member, error)) return yl_value_null();
  YLValue copy = yl_value_array();
  const size_t count = yl_array_count(value);
  for (size_t i = 0; i < count; ++i) {
    if (!yl_array_append(&copy, yl_value_copy(*yl_array_at(value, i)))) {
      // The partly filled copy is not owned by a guard, so it is released by hand.
      yl_value_release(&copy);
      qarvi_form_control_error_set(error, "QFC5203", "out of memory copying TableView %s", member);
      return yl_value_null();
    }
  }
  return copy;
}

int64_t qarvi_table_column_index(const YLValue* captions, const YLValue* identifiers, const YLValue* key) {
  const size_t count = yl_array_count(captions);
  // An INTEGER key is a zero-based position and is returned as it is when in range: with three
  // columns 2 stays 2, while 3 and -1 both give -1.
  if (is_kind(key, YL_VALUE_INTEGER))
    return key->as.integer >= 0 && static_cast<uint64_t>(key->as.integer) < count ? key->as.integer : -1;
  if (!is_kind(key, YL_VALUE_STRING)) return -1;
  const std::string_view name = text_of(key);
  const bool has_identifiers = is_kind(identifiers, YL_VALUE_ARRAY);
  // Captions and identifiers are compared column by column, so the leftmost match of either sort
  // wins. If column 0 has the identifier "id" and column 1 the caption "id", the key "id" gives 0.
  for (size_t i = 0; i < count; ++i) {
    const YLValue* caption = yl_array_at(captions, i);
    if (is_kind(caption, YL_VALUE_STRING) && iequal(text_of(caption), name)) return static_cast<int64_t>(i);
    const YLValue* identifier = has_identifiers ? yl_array_at(identifiers, i) : nullptr;
    if (is_kind(identifier, YL_VALUE_STRING) && iequal(text_of(identifier), name))
      return static_cast<int64_t>(i);
  }
  return -1;
}

bool qarvi_table_trim_copy(const char* bytes, size_t length, YLValue* out) {
  // A null pointer is read as empty text, whatever length came with it.
  const std::string_view text = trimmed({bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0});
  return yl_value_try_string_n(nullptr, text.data(), text.size(), out);
}

// Joins the cells with "|" without checking them again: build_row made them through
// qarvi_table_append_cell, which has already refused separators. A row from elsewhere would need
// that check first.
bool qarvi_table_append_built_row(QarviFormControlTextBuffer* buffer, const YLValue* row) {
  const size_t count = yl_array_count(row);
  for (size_t i = 0; i < count; ++i) {
    const std::string_view cell = text_of(yl_array_at(row, i));
    if ((i > 0 && !qarvi_form_control_text_buffer_append_n(buffer, "|", 1)) ||
        !qarvi_form_control_text_buffer_append_n(buffer, cell.data(), cell.size()))
      return false;
  }
  // Also covers a row whose cells are all empty, where no cell adds a byte.
  return qarvi_form_control_text_buffer_reserve(buffer, 0);
}

bool qarvi_table_replace_state(YLValue* control, const YLValue* captions, const YLValue* identifiers,
                               const YLValue* rows, QarviFormControlError* error) {
  // The control gets its own copies here and below; the ARRAYs passed in remain the caller's to
  // release.
  if (!store_member(control, "Columns", yl_value_copy(*captions))) {
    qarvi_form_control_error_set(error, "QFC5203", "cannot update TableView Columns");
    return false;
  }
  if (!store_member(control, "__QarviTableColumnIds", yl_value_copy(*identifiers))) {
    qarvi_form_control_error_set(error, "QFC5203", "cannot update TableView column identifiers");
    return false;
  }
  // A null rows pointer means that only the columns change and the Rows text stays as it is.
  if (rows == nullptr) return true;
  OwnedBuffer text;
  YLValue stored;
  // The shape is checked before encoding, because encode_rows takes each element to be a row
  // ARRAY. Rows is stored only once the whole text has been built.
  if (!rows_shaped(rows, error) || !encode_rows(rows, text.get(), error) ||
      !yl_value_try_string_n(nullptr, text.view().data(), text.view().size(), &stored) ||
      !store_member(control, "Rows", stored)) {
    // An error from the shape or cell checks is kept; this text is for failures that set none,
    // such as a failed store.
    error_set_if_empty(error, "QFC5203", "cannot update TableView Rows");
    return false;
  }
  return true;
}

}  // extern "C"
