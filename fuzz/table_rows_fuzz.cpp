// Fuzzes the TableView Rows text: any bytes stored as Rows must be read, edited and rewritten by the row
// and column methods without a crash or leak, and every text they write must read back as they say:
// cells trimmed and free of separators, SetCell idempotent, AddRow's row last, AddColumn's rows one cell
// longer, ClearRows empty.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "builtins/core/form_controls.h"

namespace {

YLValue text(std::string_view bytes) {
  return yl_value_string_n(bytes.data(), bytes.size());
}

std::string_view view_of(const YLValue* value) {
  return {yl_value_string_data(value), yl_value_string_length(value)};
}

// A one-column TableView over the Rows text, with a call helper that must never report NOT_HANDLED.
class Table {
 public:
  explicit Table(std::string_view rows) : control_(yl_value_map()) {
    YLValue columns = yl_value_array();
    yl_array_append(&columns, text("Only"));
    yl_map_set(&control_, text("Type"), text("TableView"));
    yl_map_set(&control_, text("Columns"), columns);
    yl_map_set(&control_, text("Rows"), text(rows));
  }
  ~Table() { yl_value_release(&control_); }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // DONE with the result in *out (released by the caller), or FAILED.
  int call(const char* name, const YLValue* arguments, size_t count, YLValue* out) {
    QarviFormControlError error;
    const int outcome = qarvi_form_control_invoke(&control_, name, arguments, count, out, &error);
    if (outcome == QARVI_FORM_CONTROL_NOT_HANDLED) std::abort();
    if (outcome == QARVI_FORM_CONTROL_FAILED && error.code[0] == '\0') std::abort();
    return outcome;
  }
  std::string rows() const { return std::string(view_of(qarvi_form_control_map_get(&control_, "Rows"))); }
  int64_t row_count() const {
    QarviTableRowsView view;
    return qarvi_table_rows_view(&control_, -1, &view, nullptr) ? static_cast<int64_t>(view.row_count) : -1;
  }

 private:
  YLValue control_;
};

// A read cell is trimmed and holds neither separator.
void check_cell(const YLValue& cell) {
  if (cell.kind == YL_VALUE_NULL) return;
  if (cell.kind != YL_VALUE_STRING) std::abort();
  const std::string_view bytes = view_of(&cell);
  if (bytes.find_first_of("|\n") != std::string_view::npos) std::abort();
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  if (!bytes.empty() && (kBlank.find(bytes.front()) != std::string_view::npos ||
                         kBlank.find(bytes.back()) != std::string_view::npos))
    std::abort();
}

void read_cells(std::string_view rows) {
  Table table(rows);
  for (int64_t row : {int64_t{0}, int64_t{1}, int64_t{-1}, table.row_count() - 1}) {
    const YLValue arguments[] = {yl_value_integer(row), yl_value_integer(0)};
    YLValue cell = yl_value_null();
    if (table.call("GetCell", arguments, 2, &cell) == QARVI_FORM_CONTROL_DONE) check_cell(cell);
    yl_value_release(&cell);
  }
}

// A rewrite drops the lines it wrote empty only when it reads them again, so from the second rewrite on
// SetCell leaves the text as it is.
void set_cell_again(std::string_view rows) {
  Table table(rows);
  YLValue arguments[] = {yl_value_integer(0), yl_value_integer(0), text("v")};
  YLValue done = yl_value_null();
  if (table.call("SetCell", arguments, 3, &done) == QARVI_FORM_CONTROL_DONE && done.as.logical) {
    YLValue again = yl_value_null();
    if (table.call("SetCell", arguments, 3, &again) != QARVI_FORM_CONTROL_DONE) std::abort();
    const std::string second = table.rows();
    if (table.call("SetCell", arguments, 3, &again) != QARVI_FORM_CONTROL_DONE || table.rows() != second)
      std::abort();
  }
  yl_value_release(&arguments[2]);
}

void add_row(std::string_view rows) {
  Table table(rows);
  YLValue cell = text("x");
  YLValue index = yl_value_null();
  if (table.call("AddRow", &cell, 1, &index) == QARVI_FORM_CONTROL_DONE) {
    const std::string written = table.rows();
    if (written != "x" && written.size() >= 2 && written.compare(written.size() - 2, 2, "\nx") != 0)
      std::abort();
    if (table.row_count() < 1) std::abort();
  }
  yl_value_release(&cell);
}

void add_column(std::string_view rows) {
  Table table(rows);
  const int64_t before = table.row_count();
  YLValue id = text("Second");
  YLValue count = yl_value_null();
  if (table.call("AddColumn", &id, 1, &count) == QARVI_FORM_CONTROL_DONE) {
    if (count.as.integer != 2 || table.row_count() != before) std::abort();
    // every row the column path writes ends in the new empty cell
    const std::string written = table.rows();
    for (size_t start = 0; start < written.size();) {
      const size_t end = std::min(written.find('\n', start), written.size());
      if (written[end - 1] != '|') std::abort();
      start = end + 1;
    }
  }
  yl_value_release(&id);
}

void clear_rows(std::string_view rows) {
  Table table(rows);
  YLValue done = yl_value_null();
  if (table.call("ClearRows", nullptr, 0, &done) == QARVI_FORM_CONTROL_DONE && !table.rows().empty())
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view rows(reinterpret_cast<const char*>(data), size);
  read_cells(rows);
  set_cell_again(rows);
  add_row(rows);
  add_column(rows);
  clear_rows(rows);
  return 0;
}
