// Reads the cryptography tests' vector files.
#include "builtins/support/vector_records.h"

#include <gtest/gtest.h>

#include <fstream>

namespace builtins_test {

// Collects the records of one kind from a sectioned text file and gives their fields as text,
// bytes or integers. A bracketed header starts a record, and the field lines after it fill that
// record until the next header. Typed access goes through the text lookup, so a missing field
// fails the test there first.
std::string VectorRecord::at(const std::string& name) const {
  const auto found = fields.find(name);
  EXPECT_NE(found, fields.end()) << "record at line " << line << " has no " << name;
  return found != fields.end() ? found->second : std::string();
}

std::vector<uint8_t> VectorRecord::bytes(const std::string& name) const {
  return bytes_from_hex(at(name));
}

int64_t VectorRecord::integer(const std::string& name) const {
  // std::stoll throws on text that does not start with a number, including the empty string
  // returned for a missing field.
  return std::stoll(at(name));
}

std::vector<VectorRecord> read_vector_records(const std::string& relative_path, const std::string& kind) {
  std::ifstream in(std::string(QARVI_SOURCE_DIR) + "/" + relative_path);
  EXPECT_TRUE(in.good()) << relative_path;
  std::vector<VectorRecord> records;
  std::string line;
  bool taking = false;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      // A header of another kind switches taking off, so its fields are dropped. While taking is
      // true, records has a last element to fill.
      taking = line.substr(1, line.size() - 2) == kind;
      if (taking) records.push_back(VectorRecord{kind, number, {}});
      continue;
    }
    const size_t equals = line.find(" =");
    EXPECT_NE(equals, std::string::npos) << relative_path << ":" << number;
    if (!taking || equals == std::string::npos) continue;
    const size_t value = line.find_first_not_of(' ', equals + 2);
    // "Key = 00ff" stores 00ff under Key, and "Key =" stores an empty string. A repeated name
    // overwrites the earlier value.
    records.back().fields[line.substr(0, equals)] = value == std::string::npos ? "" : line.substr(value);
  }
  EXPECT_FALSE(records.empty()) << "no [" << kind << "] records in " << relative_path;
  return records;
}

std::vector<uint8_t> bytes_from_hex(const std::string& hex) {
  EXPECT_EQ(hex.size() % 2, 0u) << hex;
  std::vector<uint8_t> bytes;
  // Two digits make one byte, so 0aff gives 10 and 255.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::string hex_of_bytes(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

}  // namespace builtins_test
