/*
 * Keeps a result's column names as values and builds the header row from them. A read first makes
 * room, then adds the names one by one, and the count tracks how many exist. Rows and headers take
 * references to those names, which the destructor releases.
 */
#include "database/result_rows.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace qarvi::database {

ColumnNames::~ColumnNames() {
  for (int column = 0; column < count_; ++column) yl_value_release(&names_[column]);
}

bool ColumnNames::reserve(int count) {
  // A count of 0 still gives a non-null array, so a result without columns succeeds.
  names_.reset(new (std::nothrow) YLValue[static_cast<size_t>(count)]);
  return names_ != nullptr;
}

bool ColumnNames::add(const char* name) {
  YLValue& slot = names_[count_];
  slot = yl_value_null();
  if (!yl_value_try_string_n(nullptr, name != nullptr ? name : "", name != nullptr ? std::strlen(name) : 0,
                             &slot)) {
    return false;
  }
  // Raised only after success, so the destructor never touches an unfilled slot.
  ++count_;
  return true;
}

YLValue ColumnNames::name(int column) const {
  return yl_value_copy(names_[column]);
}

bool reserve_exactly(YLValue* container, int count) {
  if (count == 0) return true;
  return container->kind == YL_VALUE_MAP ? yl_map_reserve(container, static_cast<uint64_t>(count))
                                         : yl_array_reserve(container, static_cast<uint64_t>(count));
}

bool header_row(const ColumnNames& names, YLValue* out) {
  *out = yl_value_array();
  if (out->kind != YL_VALUE_ARRAY) return false;
  for (int column = 0; column < names.count(); ++column) {
    if (!yl_array_append(out, names.name(column))) {
      yl_value_release(out);
      return false;
    }
  }
  return true;
}

}  // namespace qarvi::database
