// The cryptography tests: the file fixture with byte arrays written and read as hexadecimal, key
// handles made from vector bytes, and failures checked by code and message.
#ifndef QARVI_TESTS_BUILTINS_SUPPORT_CRYPTO_FIXTURE_H
#define QARVI_TESTS_BUILTINS_SUPPORT_CRYPTO_FIXTURE_H

#include <string>
#include <vector>

#include "builtins/support/file_fixture.h"
#include "builtins/support/vector_records.h"

namespace builtins_test {

class CryptoTest : public FileTest {
 protected:
  // An ARRAY of the octets (kept until the end of the test).
  YLValue octets(const std::vector<uint8_t>& bytes) {
    YLValue array = yl_value_array();
    for (uint8_t byte : bytes) EXPECT_TRUE(yl_array_append(&array, yl_value_integer(byte)));
    return own(array);
  }
  YLValue hex(const std::string& digits) { return octets(bytes_from_hex(digits)); }
  YLValue text_octets(const std::string& text) { return octets({text.begin(), text.end()}); }

  // The octets of an ARRAY of INTEGERs as hexadecimal ("<not bytes>" for anything else).
  static std::string hex_of(const YLValue& value) {
    if (value.kind != YL_VALUE_ARRAY) return "<not bytes>";
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < yl_array_count(&value); ++i) {
      const YLValue* element = yl_array_at(&value, i);
      if (element->kind != YL_VALUE_INTEGER || element->as.integer < 0 || element->as.integer > 255)
        return "<not bytes>";
      bytes.push_back(static_cast<uint8_t>(element->as.integer));
    }
    return hex_of_bytes(bytes);
  }
  std::string hex_result(Result&& result) {
    EXPECT_TRUE(result.ok()) << result.code() << ": " << result.message();
    return hex_of(result.value());
  }

  // A key handle imported from hexadecimal bytes.
  YLValue key(const char* algorithm, const std::string& digits) {
    return keep(call("CRYPTOKEYIMPORT", {str(algorithm), hex(digits)}));
  }

  void expect_failure(Result&& result, const std::string& code, const std::string& message) {
    EXPECT_EQ(result.code(), code);
    EXPECT_EQ(result.message(), message);
  }
};

}  // namespace builtins_test

#endif
