// Reading the result MAPs of the URL built-ins in tests: a member by its STRING key, the bytes of a
// STRING and the value of an INTEGER, with a marker value when the kind is not the expected one.
#ifndef QARVI_TESTS_NET_SUPPORT_RESULT_MAP_H
#define QARVI_TESTS_NET_SUPPORT_RESULT_MAP_H

#include <cstdint>
#include <string>

#include "runtime/value.h"

namespace net_fixture {

// The member of `map` under the STRING key `name`; null when there is none.
const YLValue* member(const YLValue* map, const char* name);
// The bytes of a STRING; "<not a STRING>" for anything else (null included).
std::string text(const YLValue* value);
// The value of an INTEGER; -1 for anything else.
int64_t integer(const YLValue* value);

}  // namespace net_fixture

#endif
