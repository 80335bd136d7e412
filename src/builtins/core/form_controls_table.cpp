/* TableView controls: the nine methods and the members ColumnCount, RowCount and SelectedRow. Row methods
 * work on the Rows text directly: one scan finds the requested row, one more writes the new text.
 * Column methods decode the rows into ARRAYs, change them and store columns and rows together. */
#include <string_view>

#include "builtins/core/form_controls.h"
#include "builtins/core/form_controls_internal.h"

namespace qarvi_form_controls {
namespace {

// Shared by the row methods and by ClearColumns, so a failed build, copy or store of Rows or
// SelectedRow reports the same text wherever it happens.
constexpr char kRowsUpdateFailed[] = "out of memory updating TableView Rows";

enum class TableMethod {
  AddColumn,
  RemoveColumn,
  ClearColumns,
  AddRow,
  UpdateRow,
  RemoveRow,
  ClearRows,
  SetCell,
  GetCell
};

// Pairs a method's name as programs write it with the value the dispatch code switches on.
struct TableMethodName {
  std::string_view name;
  TableMethod method;
};

// The entries are not in TableMethod order, so an entry's position must not be used as its enum
// value. qarvi_table_invoke looks a method up by name, and a name without an entry is answered as
// not handled.
constexpr TableMethodName kTableMethods[] = {
    {"AddColumn", TableMethod::AddColumn},       {"AddRow", TableMethod::AddRow},
    {"RemoveColumn", TableMethod::RemoveColumn}, {"RemoveRow", TableMethod::RemoveRow},
    {"UpdateRow", TableMethod::UpdateRow},       {"ClearRows", TableMethod::ClearRows},
    {"ClearColumns", TableMethod::ClearColumns}, {"SetCell", TableMethod::SetCell},
    {"GetCell", TableMethod::GetCell},
};

// This decides the route of a call. A new method that changes columns has to be listed here,
// otherwise it goes to invoke_rows_fast, whose default cases treat it as a cell method.
bool is_column_method(TableMethod method) {
  return method == TableMethod::AddColumn || method == TableMethod::RemoveColumn ||
         method == TableMethod::ClearColumns;
}

/* The control's column identifiers: "__QarviTableColumnIds" when it is a valid STRING ARRAY as long as
 * Columns, else the captions themselves. */
const YLValue* identifiers_of(const YLValue* control, const YLValue* captions) {
  const YLValue* identifiers = member_named(control, "__QarviTableColumnIds");
  // The null error pointer makes this check silent: an unusable identifier list is no failure of
  // the call, it only causes the fallback. With three captions and two identifiers the counts
  // differ, so the captions serve as identifiers.
  if (is_kind(identifiers, YL_VALUE_ARRAY) && yl_array_count(identifiers) == yl_array_count(captions) &&
      qarvi_table_string_array_valid(identifiers, "column identifiers", nullptr))
    return identifiers;
  return captions;
}

/* One TableView method call. */
struct TableCall {
  YLValue control; /* the caller's record: the body changes in place */
  const char* name;
  const YLValue* arguments;
  size_t argument_count;
  const YLValue* captions;
  // May be the very same ARRAY as captions, when identifiers_of fell back to them.
  const YLValue* identifiers;
  QarviFormControlError* error;

  // Returns the failure code so that a caller can report and leave in one statement. The message
  // goes through "%s", so a percent sign in it is not read as a format.
  int fail(const char* code, const char* message) const {
    qarvi_form_control_error_set(error, code, "%s", message);
    return QARVI_FORM_CONTROL_FAILED;
  }
  // Neither this nor is_column_key checks the index against argument_count; callers test the count
  // first and rely on short-circuit evaluation.
  bool is_integer(size_t index) const { return arguments[index].kind == YL_VALUE_INTEGER; }
  bool is_column_key(size_t index) const {
    return arguments[index].kind == YL_VALUE_INTEGER || arguments[index].kind == YL_VALUE_STRING;
  }
  size_t column_count() const { return yl_array_count(captions); }
};

// ---- Building a row ---------------------------------------------------------------------------------

/* The cells a new row takes from its arguments, one per column, as a row ARRAY. */
bool build_row(const TableCall& call, const YLValue* values, size_t count, YLValue* row) {
  const size_t columns = call.column_count();
  // Without columns no cell has a place, so the row is refused even when the caller passed no
  // values for it.
  if (columns == 0) {
    qarvi_form_control_error_set(call.error, "QFC5204", "%s() requires at least one TableView column",
                                 call.name);
    return false;
  }
  *row = yl_value_array();
  // A single MAP is matched by column name, not by position. Keys that name no column are ignored,
  // and a column without a key gets an empty cell.
  if (count == 1 && values[0].kind == YL_VALUE_MAP) {
    for (size_t i = 0; i < columns; ++i) {
      // The identifier is tried before the caption, so when a MAP holds both keys the identifier's
      // value is taken.
      const YLValue* cell = member_named_ci(&values[0], text_of(yl_array_at(call.identifiers, i)));
      if (cell == nullptr) cell = member_named_ci(&values[0], text_of(yl_array_at(call.captions, i)));
      if (!qarvi_table_append_cell(row, cell, call.error)) return false;
    }
    return true;
  }
  // A single ARRAY supplies the cells itself; otherwise each argument is one cell. The ARRAY's own
  // length is then what counts against the columns.
  const bool one_array = count == 1 && values[0].kind == YL_VALUE_ARRAY;
  const size_t given = one_array ? yl_array_count(&values[0]) : count;
  // Too many cells are an error, while too few are filled up below.
  if (given > columns) {
    qarvi_form_control_error_set(
        call.error, "QFC5201",
        one_array ? "%s() row has more cells than columns" : "%s() received more cells than columns",
        call.name);
    return false;
  }
  for (size_t i = 0; i < columns; ++i) {
    // A null cell stands for a missing one and is appended as empty text. With three columns,
    // AddRow("a", "b") gives the cells "a", "b" and "", which are later written as "a|b|".
    const YLValue* cell = i >= given ? nullptr : one_array ? yl_array_at(&values[0], i) : &values[i];
    if (!qarvi_table_append_cell(row, cell, call.error)) return false;
  }
  return true;
}

// ---- Rows fast path -----------------------------------------------------------------------------------

/* What a row method does to the requested row while the text is written again. */
struct RowEdit {
  TableMethod method;
  // Borrowed, like the two string views below: the text they point at must stay alive until
  // rewrite_rows has finished.
  const QarviTableRowsView* view;
  std::string_view built;       /* AddRow, UpdateRow: the new row */
  int64_t column = -1;          /* SetCell: the cell to replace */
  std::string_view replacement; /* SetCell: its new text, written untrimmed */
};

/* Writes one existing row with its cells trimmed (the one cell of SetCell replaced). */
bool write_row(std::string_view row, const RowEdit* edit, QarviFormControlTextBuffer* out,
               QarviFormControlError* error) {
  // Splits the row and joins it again, so cells that were not edited are normalised too. For the
  // row " a | b |c" with column 1 replaced by "x ", the result is "a|x |c".
  CellScanner cells(row);
  std::string_view cell;
  for (int64_t index = 0; cells.next(&cell); ++index) {
    // A null edit means the row is only copied. The replacement skips the checks below because
    // CellText::read has already applied cell_allowed to it.
    const bool replaced = edit != nullptr && index == edit->column;
    const std::string_view text = replaced ? edit->replacement : trimmed(cell);
    /* an existing cell holds no LF or "|"; a CR may stand inside it */
    if (!replaced &&
        (text.size() > QARVI_FORM_CONTROL_MAX_STRING || text.find('\r') != std::string_view::npos))
      return cell_allowed(text, error);
    if ((index > 0 && !qarvi_form_control_text_buffer_append_n(out, "|", 1)) ||
        !qarvi_form_control_text_buffer_append_n(out, text.data(), text.size()))
      return false;
  }
  return true;
}

/* The whole new Rows text: every row in order, rows separated by LF, the requested one edited. */
bool rewrite_rows(const RowEdit& edit, QarviFormControlTextBuffer* out, QarviFormControlError* error) {
  const std::string_view text(edit.view->text, edit.view->length);
  // The requested row is recognised by its address in the text. This works because scan_rows found
  // row_start with the same RowScanner over the same bytes. If no row was found the pointer is
  // null and matches no row.
  const char* requested = edit.view->row_found ? edit.view->text + edit.view->row_start : nullptr;
  RowScanner rows(text);
  std::string_view row;
  bool first = true;
  // Writes the LF before a row rather than after it, and tracks the first written row instead of
  // the row number. Removing row 0 of "a" LF "b" therefore leaves "b" with no leading LF.
  const auto separate = [&] {
    const bool ok = first || qarvi_form_control_text_buffer_append_n(out, "\n", 1);
    first = false;
    return ok;
  };
  // The scanner skips empty lines and drops a CR before the LF, so the new text loses them as
  // well, whichever row was edited.
  while (rows.next(&row)) {
    const bool is_requested = row.data() == requested;
    // Must come before separate(), or the removed row would leave its separator behind.
    if (is_requested && edit.method == TableMethod::RemoveRow) continue;
    if (!separate()) return false;
    // The old cells of an updated row are not read at all; the built row takes their place, so
    // text that write_row would refuse can be replaced this way.
    if (is_requested && edit.method == TableMethod::UpdateRow) {
      if (!qarvi_form_control_text_buffer_append_n(out, edit.built.data(), edit.built.size())) return false;
    } else if (!write_row(row, is_requested && edit.method == TableMethod::SetCell ? &edit : nullptr, out,
                          error)) {
      return false;
    }
  }
  // The new row goes after the existing ones. If there were none, separate() writes no LF and the
  // built row is the whole text.
  if (edit.method == TableMethod::AddRow &&
      (!separate() || !qarvi_form_control_text_buffer_append_n(out, edit.built.data(), edit.built.size())))
    return false;
  // Reserving zero bytes covers the case where nothing was appended, for example when the only row
  // is removed.
  return qarvi_form_control_text_buffer_reserve(out, 0);
}

/* Stores the rewritten text (and, for ClearRows, no selection). */
int store_rows(TableCall& call, const RowEdit& edit, YLValue result, YLValue* slot) {
  OwnedBuffer text;
  YLValue rows;
  // ClearRows skips the rewrite, so the buffer stays empty and Rows becomes the empty text. For
  // the other methods the new text is complete before Rows is replaced, which matters because the
  // view being read points into the old Rows.
  if ((edit.method != TableMethod::ClearRows && !rewrite_rows(edit, text.get(), call.error)) ||
      !yl_value_try_string_n(nullptr, text.view().data(), text.view().size(), &rows) ||
      !store_member(&call.control, "Rows", rows) ||
      (edit.method == TableMethod::ClearRows &&
       !store_member(&call.control, "SelectedRow", yl_value_integer(-1)))) {
    // The caller made the answer before the outcome was known; on failure it is not handed to the
    // slot, so it has to be released here.
    yl_value_release(&result);
    // Keeps a more exact error, such as a forbidden character reported by write_row, and fills in
    // the general one only if none was set.
    error_set_if_empty(call.error, "QFC5203", kRowsUpdateFailed);
    return QARVI_FORM_CONTROL_FAILED;
  }
  return finish(slot, result);
}

/* The argument check of a row method; false with its message. */
bool row_arguments_valid(const TableCall& call, TableMethod method, const QarviTableRowsView& view) {
  const char* message = nullptr;
  switch (method) {
    case TableMethod::AddRow:
      if (call.argument_count == 0) message = "AddRow() expects a row MAP, ARRAY, or cell values";
      // Checked only when the arguments are fine, so a wrong call is reported before a full table.
      // A table already at the limit can still be read, but it takes no further row.
      if (message == nullptr && view.row_count >= QARVI_TABLE_MAX_ROWS) {
        qarvi_form_control_error_set(call.error, "QFC5202", "TableView row limit reached");
        return false;
      }
      break;
    case TableMethod::UpdateRow:
      if (call.argument_count != 2 || !call.is_integer(0))
        message = "UpdateRow() expects zero-based INTEGER index and a row MAP or ARRAY";
      break;
    case TableMethod::RemoveRow:
      if (call.argument_count != 1 || !call.is_integer(0))
        message = "RemoveRow() expects one zero-based INTEGER index";
      break;
    case TableMethod::ClearRows:
      if (call.argument_count != 0) message = "ClearRows() expects no arguments";
      break;
    // GetCell and SetCell share this branch: two arguments for GetCell, three for SetCell. The
    // count is compared first so that arguments 0 and 1 exist when their kinds are read.
    default: {
      const bool set = method == TableMethod::SetCell;
      if (call.argument_count == (set ? 3u : 2u) && call.is_integer(0) && call.is_column_key(1)) return true;
      qarvi_form_control_error_set(call.error, "QFC5201",
                                   "%s() expects zero-based row index, column index/name%s", call.name,
                                   set ? ", and value" : "");
      return false;
    }
  }
  if (message == nullptr) return true;
  qarvi_form_control_error_set(call.error, "QFC5201", "%s", message);
  return false;
}

/* The cell `column` of a row, false when the row has no such cell. */
bool cell_of(std::string_view row, int64_t column, std::string_view* cell) {
  CellScanner cells(row);
  // Counts cells up to the wanted one. On false, *cell still holds the last cell scanned, so
  // callers must look at the return value first.
  for (int64_t index = 0; cells.next(cell); ++index)
    if (index == column) return true;
  return false;
}

// Runs a row or cell method in a fixed order: locate the row, check the arguments, settle the
// cases that need no write, build the new cells, then rewrite Rows.
int invoke_rows_fast(TableCall& call, TableMethod method, YLValue* result) {
  // -1 asks for no row. An INTEGER first cell of AddRow is also taken as an index here, without
  // effect, because rewrite_rows edits a requested row only for RemoveRow, UpdateRow and SetCell.
  const int64_t requested = call.argument_count > 0 && call.is_integer(0) ? call.arguments[0].as.integer : -1;
  QarviTableRowsView view;
  // The view comes before the argument check because AddRow needs its row count there. A Rows
  // member that cannot be read is thus reported ahead of wrong arguments.
  if (!qarvi_table_rows_view(&call.control, requested, &view, call.error)) return QARVI_FORM_CONTROL_FAILED;
  if (!row_arguments_valid(call, method, view)) return QARVI_FORM_CONTROL_FAILED;
  const std::string_view row(view.row_found ? view.text + view.row_start : "", view.row_length);
  RowEdit edit{method, &view, {}, -1, {}};
  // These three own the bytes that edit.built and edit.replacement point at, so they are declared
  // at function level to outlive the call of store_rows.
  Owned built;
  OwnedBuffer built_text;
  CellText replacement;
  switch (method) {
    case TableMethod::GetCell:
    case TableMethod::SetCell: {
      edit.column = qarvi_table_column_index(call.captions, call.identifiers, &call.arguments[1]);
      std::string_view cell;
      // The order matters: an unknown column is -1 and must be ruled out before the scan. A row
      // shorter than the column list has no such cell either, even if the column exists.
      const bool exists = view.row_found && edit.column >= 0 && cell_of(row, edit.column, &cell);
      if (method == TableMethod::GetCell) {
        // A missing row, column or cell is answered with NULL, which a program can tell apart from
        // the empty STRING of an existing empty cell.
        YLValue text = yl_value_null();
        if (exists && !qarvi_table_trim_copy(cell.data(), cell.size(), &text))
          return call.fail("QFC5203", kRowsUpdateFailed);
        return finish(result, text);
      }
      // Setting a missing cell answers FALSE and leaves Rows alone. The new value has not been
      // read by then, so an unsuitable one is not reported in this case.
      if (!exists) return finish(result, yl_value_logical(false));
      if (!replacement.read(&call.arguments[2], call.error)) return QARVI_FORM_CONTROL_FAILED;
      edit.replacement = replacement.text();
      return store_rows(call, edit, yl_value_logical(true), result);
    }
    case TableMethod::RemoveRow:
    case TableMethod::UpdateRow:
      // A row index out of range is FALSE, not an error, and is settled before UpdateRow looks at
      // its new cells.
      if (!view.row_found) return finish(result, yl_value_logical(false));
      break;
    default:
      break;
  }
  if (method == TableMethod::AddRow || method == TableMethod::UpdateRow) {
    const bool update = method == TableMethod::UpdateRow;
    // UpdateRow passes just its second argument, since the first is the row index; AddRow passes
    // all of its arguments as cells.
    if (!build_row(call, update ? &call.arguments[1] : call.arguments, update ? 1 : call.argument_count,
                   built.ptr()))
      return QARVI_FORM_CONTROL_FAILED;
    if (!qarvi_table_append_built_row(built_text.get(), built.ptr()))
      return call.fail("QFC5203", kRowsUpdateFailed);
    edit.built = built_text.view();
  }
  // AddRow answers the row count from before the change, which is the zero-based index of the new
  // row: with three rows present it returns 3.
  const YLValue answer = method == TableMethod::AddRow
                             ? yl_value_integer(static_cast<int64_t>(view.row_count))
                             : yl_value_logical(true);
  return store_rows(call, edit, answer, result);
}

// ---- Column path --------------------------------------------------------------------------------------

/* The column methods' own copies of the columns and the decoded rows. */
struct ColumnState {
  // Changes are made on these copies, so a failure before qarvi_table_replace_state leaves the
  // control as it was. Owned frees them on each way out.
  Owned captions;
  Owned identifiers;
  Owned rows;
};

int add_column(TableCall& call, ColumnState& state, YLValue* result) {
  const size_t count = call.argument_count;
  const auto kind_at = [&](size_t index) { return call.arguments[index].kind; };
  // The zero test comes first because kind_at(0) would otherwise read an argument that is not
  // there; each later test is guarded by the count in the same way.
  if (count == 0 || count > 4 || kind_at(0) != YL_VALUE_STRING ||
      (count >= 2 && kind_at(1) != YL_VALUE_STRING) ||
      (count >= 3 && kind_at(2) != YL_VALUE_INTEGER && kind_at(2) != YL_VALUE_NUMBER) ||
      (count == 4 && kind_at(3) != YL_VALUE_STRING))
    return call.fail(
        "QFC5201",
        "AddColumn() expects id AS STRING [, caption AS STRING [, width AS NUMBER [, alignment AS "
        "STRING]]]");
  // The new id is compared with the captions as well as the identifiers, because lookups by name
  // accept both.
  if (qarvi_table_column_index(state.captions.ptr(), state.identifiers.ptr(), &call.arguments[0]) >= 0) {
    qarvi_form_control_error_set(call.error, "QFC5205", "TableView column '%s' already exists",
                                 yl_value_string_data(&call.arguments[0]));
    return QARVI_FORM_CONTROL_FAILED;
  }
  // With one argument the id doubles as the caption.
  const YLValue& caption = count >= 2 ? call.arguments[1] : call.arguments[0];
  // The limit is tested before anything is appended. Caption and identifier are then added as a
  // pair, so that the two ARRAYs keep equal length, which identifiers_of requires.
  if (yl_array_count(state.captions.ptr()) >= QARVI_TABLE_MAX_COLUMNS ||
      !yl_array_append(state.captions.ptr(), yl_value_copy(caption)) ||
      !yl_array_append(state.identifiers.ptr(), yl_value_copy(call.arguments[0])))
    return call.fail("QFC5203", "cannot append TableView column");
  const size_t rows = yl_array_count(state.rows.ptr());
  // Each decoded row gets one empty cell at its end. A short row stays short: one cell under three
  // columns becomes two cells under four.
  for (size_t i = 0; i < rows; ++i)
    if (!yl_array_append(yl_array_at(state.rows.ptr(), i), yl_value_string("")))
      return call.fail("QFC5203", "cannot extend existing TableView rows");
  if (!qarvi_table_replace_state(&call.control, state.captions.ptr(), state.identifiers.ptr(),
                                 state.rows.ptr(), call.error))
    return QARVI_FORM_CONTROL_FAILED;
  // Answers the new number of columns, not the index of the added one: a second column gives 2.
  return finish(result, yl_value_integer(static_cast<int64_t>(yl_array_count(state.captions.ptr()))));
}

int remove_column(TableCall& call, ColumnState& state, YLValue* result) {
  if (call.argument_count != 1 || !call.is_column_key(0))
    return call.fail("QFC5201", "RemoveColumn() expects a zero-based INTEGER index or column name");
  const int64_t column =
      qarvi_table_column_index(state.captions.ptr(), state.identifiers.ptr(), &call.arguments[0]);
  // An unknown name or an index out of range is no error and changes nothing.
  if (column < 0) return finish(result, yl_value_logical(false));
  const auto index = static_cast<size_t>(column);
  // Captions and identifiers are separate copies even when identifiers_of returned the captions,
  // so removing from both drops one entry from each and keeps them aligned.
  yl_array_remove(state.captions.ptr(), index, nullptr);
  yl_array_remove(state.identifiers.ptr(), index, nullptr);
  const size_t rows = yl_array_count(state.rows.ptr());
  for (size_t i = 0; i < rows; ++i) {
    YLValue* row = yl_array_at(state.rows.ptr(), i);
    // A row with fewer cells may end before the removed column and then has nothing to lose.
    if (index < yl_array_count(row)) yl_array_remove(row, index, nullptr);
  }
  if (!qarvi_table_replace_state(&call.control, state.captions.ptr(), state.identifiers.ptr(),
                                 state.rows.ptr(), call.error))
    return QARVI_FORM_CONTROL_FAILED;
  return finish(result, yl_value_logical(true));
}

int clear_columns(TableCall& call, YLValue* result) {
  if (call.argument_count != 0) return call.fail("QFC5201", "ClearColumns() expects no arguments");
  // Passing an empty rows ARRAY, not a null pointer, is what makes qarvi_table_replace_state clear
  // the Rows text too.
  Owned none(yl_value_array());
  Owned no_identifiers(yl_value_array());
  Owned no_rows(yl_value_array());
  if (!qarvi_table_replace_state(&call.control, none.ptr(), no_identifiers.ptr(), no_rows.ptr(), call.error))
    return QARVI_FORM_CONTROL_FAILED;
  // With the rows gone a stored selection would point at nothing, so it is set to -1, as ClearRows
  // does.
  if (!store_member(&call.control, "SelectedRow", yl_value_integer(-1)))
    return call.fail("QFC5203", kRowsUpdateFailed);
  return finish(result, yl_value_logical(true));
}

int invoke_column_path(TableCall& call, TableMethod method, YLValue* result) {
  ColumnState state;
  *state.captions.ptr() = qarvi_table_copy_string_array(call.captions, "Columns", call.error);
  // A failed copy or decoding comes back as NULL with the error already set, so only the failure
  // code is left to return.
  if (state.captions.empty()) return QARVI_FORM_CONTROL_FAILED;
  *state.identifiers.ptr() =
      qarvi_table_copy_string_array(call.identifiers, "column identifiers", call.error);
  if (state.identifiers.empty()) return QARVI_FORM_CONTROL_FAILED;
  *state.rows.ptr() = decode_rows(&call.control, call.error);
  if (state.rows.empty()) return QARVI_FORM_CONTROL_FAILED;
  // Dispatched after the copies, so ClearColumns fails like the other two when Rows cannot be
  // decoded.
  if (method == TableMethod::ClearColumns) return clear_columns(call, result);
  return method == TableMethod::AddColumn ? add_column(call, state, result)
                                          : remove_column(call, state, result);
}

}  // namespace

// Three outcomes: false with an error set, true with *handled set and a result, or true with
// *handled untouched for a name that is not one of these members.
bool table_get_member(const YLValue* control, const char* name, YLValue* result, bool* handled,
                      QarviFormControlError* error) {
  const YLValue* captions = member_named(control, "Columns");
  if (!qarvi_table_string_array_valid(captions, "Columns", error)) return false;
  if (iequal(name, "ColumnCount")) {
    *handled = true;
    *result = yl_value_integer(static_cast<int64_t>(yl_array_count(captions)));
    return true;
  }
  if (iequal(name, "RowCount")) {
    *handled = true;
    QarviTableRowsView view;
    // Only the count is wanted, so -1 requests no row. The count follows RowScanner, which means
    // empty lines are not rows.
    if (!qarvi_table_rows_view(control, -1, &view, error)) return false;
    *result = yl_value_integer(static_cast<int64_t>(view.row_count));
    return true;
  }
  if (iequal(name, "SelectedRow")) {
    *handled = true;
    const YLValue* selected = member_named(control, "SelectedRow");
    if (!is_kind(selected, YL_VALUE_INTEGER)) {
      qarvi_form_control_error_set(error, "QFC5201", "TableView SelectedRow must be INTEGER");
      return false;
    }
    *result = *selected;
    return true;
  }
  return true;
}

}  // namespace qarvi_form_controls

using namespace qarvi_form_controls;

extern "C" {

int qarvi_table_invoke(const YLValue* control, const char* name, const YLValue* arguments,
                       size_t argument_count, YLValue* result, QarviFormControlError* error) {
  const TableMethodName* method =
      control != nullptr && name != nullptr ? entry_named(kTableMethods, name) : nullptr;
  // Returns before result and error are touched, so the caller's values survive when the name is
  // not a table method.
  if (method == nullptr) return QARVI_FORM_CONTROL_NOT_HANDLED;
  if (result != nullptr) *result = yl_value_null();
  if (error != nullptr) *error = QarviFormControlError{};
  const YLValue* captions = member_named(control, "Columns");
  // Checked once for all methods; code further on can take the captions as an ARRAY of STRING
  // values.
  if (!qarvi_table_string_array_valid(captions, "Columns", error)) return QARVI_FORM_CONTROL_FAILED;
  // A null argument pointer counts as no arguments, whatever count came with it, so the argument
  // checks do not read through it.
  TableCall call{*control,  name,
                 arguments, arguments != nullptr ? argument_count : 0,
                 captions,  identifiers_of(control, captions),
                 error};
  return is_column_method(method->method) ? invoke_column_path(call, method->method, result)
                                          : invoke_rows_fast(call, method->method, result);
}

}  // extern "C"
