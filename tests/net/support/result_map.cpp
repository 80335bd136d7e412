/*
 * Unpacks runtime MAP values for tests; the null that member() gives for a missing key can go
 * straight to text() or integer().
 */
#include "net/support/result_map.h"

namespace net_fixture {

const YLValue* member(const YLValue* map, const char* name) {
  YLValue key = yl_value_string(name);
  const YLValue* value = yl_map_get(map, &key);
  yl_value_release(&key);
  return value;
}

std::string text(const YLValue* value) {
  // Passing the length keeps NUL bytes inside the STRING.
  return value != nullptr && value->kind == YL_VALUE_STRING
             ? std::string(yl_value_string_data(value), yl_value_string_length(value))
             : "<not a STRING>";
}

int64_t integer(const YLValue* value) {
  return value != nullptr && value->kind == YL_VALUE_INTEGER ? value->as.integer : -1;
}

}  // namespace net_fixture
