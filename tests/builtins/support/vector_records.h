// Test vector files of the cryptography tests: records that open with a "[kind]" line, followed by
// "name = value" lines (the value may be empty); "#" starts a comment line.
#ifndef QARVI_TESTS_BUILTINS_SUPPORT_VECTOR_RECORDS_H
#define QARVI_TESTS_BUILTINS_SUPPORT_VECTOR_RECORDS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace builtins_test {

struct VectorRecord {
  std::string kind;
  int line = 0;  // of the "[kind]" line
  std::map<std::string, std::string> fields;

  // The field's text; fails the current test when it is missing.
  std::string at(const std::string& name) const;
  // The field as bytes from hexadecimal.
  std::vector<uint8_t> bytes(const std::string& name) const;
  int64_t integer(const std::string& name) const;
};

// The records of `kind` in a file under the source tree; fails the current test when it cannot be read.
std::vector<VectorRecord> read_vector_records(const std::string& relative_path, const std::string& kind);

std::vector<uint8_t> bytes_from_hex(const std::string& hex);
std::string hex_of_bytes(const std::vector<uint8_t>& bytes);

}  // namespace builtins_test

#endif
