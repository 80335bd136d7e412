// The row shapes the SQL providers give a query's result: a row as a MAP from column name to value or as
// an ARRAY of values in column order, and the header row of a table. Each provider reads its own column
// names and cells; the shapes, and what a failed allocation leaves, are the same for all of them.
#ifndef QARVI_DATABASE_RESULT_ROWS_H
#define QARVI_DATABASE_RESULT_ROWS_H

#include <memory>

#include "runtime/value.h"

namespace qarvi::database {

// The column names of a result as STRING values, made once per result and shared by every row.
class ColumnNames {
 public:
  ColumnNames() = default;
  ColumnNames(const ColumnNames&) = delete;
  ColumnNames& operator=(const ColumnNames&) = delete;
  ~ColumnNames();

  // Reads `count` names, `name_of(column)` giving each (a missing name counts as ""). False when a name
  // cannot be allocated.
  template <typename NameOf>
  bool read(int count, NameOf name_of) {
    if (!reserve(count)) return false;
    for (int column = 0; column < count; ++column) {
      if (!add(name_of(column))) return false;
    }
    return true;
  }
  int count() const { return count_; }
  // A new reference to the name of `column`.
  YLValue name(int column) const;

 private:
  bool reserve(int count);
  bool add(const char* name);

  std::unique_ptr<YLValue[]> names_;
  int count_ = 0;
};

// Room for exactly `count` entries in a new ARRAY or MAP, so a result holds no spare slots; nothing to do
// for none.
bool reserve_exactly(YLValue* container, int count);

// The header row of a table: an ARRAY of the column names.
bool header_row(const ColumnNames& names, YLValue* out);

// A row as a MAP from column name to the value `cell(column, &value)` reads; a later column of the same
// name replaces the earlier one's value and keeps its place. On failure `out` is released.
template <typename Cell>
bool map_row(const ColumnNames& names, Cell cell, YLValue* out) {
  *out = yl_value_map();
  if (out->kind != YL_VALUE_MAP || !reserve_exactly(out, names.count())) {
    yl_value_release(out);
    return false;
  }
  for (int column = 0; column < names.count(); ++column) {
    YLValue value = yl_value_null();
    if (!cell(column, &value) || !yl_map_set(out, names.name(column), value)) {
      yl_value_release(out);
      return false;
    }
  }
  return true;
}

// A row as an ARRAY of its `columns` values in column order, each read by `cell(column, &value)`. On
// failure `out` is released.
template <typename Cell>
bool array_row(int columns, Cell cell, YLValue* out) {
  *out = yl_value_array();
  if (out->kind != YL_VALUE_ARRAY || !reserve_exactly(out, columns)) {
    yl_value_release(out);
    return false;
  }
  for (int column = 0; column < columns; ++column) {
    YLValue value = yl_value_null();
    if (!cell(column, &value) || !yl_array_append(out, value)) {
      yl_value_release(out);
      return false;
    }
  }
  return true;
}

}  // namespace qarvi::database

#endif
