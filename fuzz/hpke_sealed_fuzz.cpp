// Fuzzes the opening of HPKE sealed MAPs: the input is JSON text (after one byte that chooses base or
// auth mode) decoded into the value handed to CRYPTOHPKEOPEN with a fixed recipient key. Whatever the
// value, the call answers a byte array or one of the family's errors, and leaves nothing behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "builtins/core/library_groups.h"
#include "fuzz_support.h"
#include "runtime/json.h"

namespace {

struct Session : fuzz_support::EnteredContext {
  YLValue recipient = yl_value_null();
  YLValue sender_public = yl_value_null();

  Session() {
    recipient = call("CRYPTOKEYIMPORT", {yl_value_string("X25519"), bytes(32, 7)});
    YLValue sender = call("CRYPTOKEYIMPORT", {yl_value_string("X25519"), bytes(32, 9)});
    sender_public = call("CRYPTOPUBLICKEY", {sender});  // takes the sender key over
  }
  static YLValue bytes(size_t count, int64_t value) {
    YLValue array = yl_value_array();
    for (size_t i = 0; i < count; ++i) yl_array_append(&array, yl_value_integer(value));
    return array;
  }
  // Calls a built-in of the family with the arguments, which it takes over; aborts on a failure.
  YLValue call(const char* name, std::initializer_list<YLValue> arguments) {
    YLValue result = yl_value_null();
    QarviBuiltinError error{};
    if (!qarvi_crypto_v2_builtin_invoke(context, name, arguments.begin(), arguments.size(), &result, &error))
      std::abort();
    for (YLValue value : arguments) yl_value_release(&value);
    return result;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Session session;
  if (size == 0) return 0;
  const bool auth = (data[0] & 1) != 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  YLValue sealed;
  if (!yl_json_decode_value(text.c_str(), &sealed, nullptr)) return 0;
  YLValue empty = yl_value_array();
  YLValue arguments[] = {session.recipient, sealed, empty, empty, session.sender_public};
  YLValue result = yl_value_null();
  QarviBuiltinError error{};
  const bool opened = qarvi_crypto_v2_builtin_invoke(session.context, "CRYPTOHPKEOPEN", arguments,
                                                     auth ? 5 : 4, &result, &error);
  if (opened ? result.kind != YL_VALUE_ARRAY
             : result.kind != YL_VALUE_NULL || error.code == nullptr ||
                   std::strncmp(error.code, "QCRYPTO22", 9) != 0)
    std::abort();
  yl_value_release(&result);
  yl_value_release(&sealed);
  yl_value_release(&empty);
  return 0;
}
