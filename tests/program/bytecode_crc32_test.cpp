// CRC-32, the shared naming rules and the constant texts of the bytecode layer.
#include "program/crc32.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "program/bytecode.h"

namespace {

// A null pointer with length 0 must behave like the empty string and give 0, so callers can hash
// an absent buffer without a special case.
TEST(BytecodeCrc32, KnownValues) {
  // These nine digits are the customary check input for CRC-32, so a wrong polynomial, bit order
  // or final inversion shows up here.
  EXPECT_EQ(yl_crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(yl_crc32("", 0), 0u);
  EXPECT_EQ(yl_crc32(nullptr, 0), 0u);
  EXPECT_EQ(yl_crc32("The quick brown fox jumps over the lazy dog", 43), 0x414FA339u);
}

// The bitwise version serves as the reference for the table version. Starts 0 to 7 cover each
// offset within an eight-byte word, and the lengths sit on and around 8, 16 and 64, where a block
// loop hands over to its tail.
TEST(BytecodeCrc32, TableMatchesTheBitwiseReferenceAtEveryLengthAndAlignment) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(7);
  // The spare 16 bytes keep the longest case in bounds: start 7 plus length 4096 ends at 4103 of
  // 4112.
  std::vector<uint8_t> data(4096 + 16);
  for (uint8_t& byte : data) byte = static_cast<uint8_t>(random());
  for (size_t start = 0; start < 8; ++start) {
    for (size_t length : {0, 1, 7, 8, 9, 15, 16, 63, 64, 65, 1000, 4096}) {
      EXPECT_EQ(yl_crc32(data.data() + start, length), yl_crc32_bitwise(data.data() + start, length))
          << start << "+" << length;
    }
  }
  // Chained updates equal one pass.
  uint32_t chained = yl_crc32_update(yl_crc32(data.data(), 1001), data.data() + 1001, 3000);
  // The finished CRC of the first 1001 bytes seeds the update over the next 3000, which must equal
  // one pass over 4001.
  EXPECT_EQ(chained, yl_crc32(data.data(), 4001));
}

// The name is the last path component without its last extension, so "src/app.main.qsrc" gives
// "app.main". A leading dot does not count as an extension, an empty result becomes "module", and
// a replaced character yields one underscore per byte, hence two for the two-byte letter in
// "caf__".
TEST(BytecodeNames, DefaultModuleName) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {{"src/app.main.qsrc", "app.main"},
               {".hidden", ".hidden"},
               {"my app.src", "my_app"},
               {"lib/math.core.src", "math.core"},
               {"C:\\dir\\tool.q", "tool"},
               {"dir/", "module"},
               {nullptr, "module"},
               {"caf\xc3\xa9.q", "caf__"},
               {"x.", "x"}};
  for (const Case& c : cases) {
    char* name = yl_bytecode_default_module_name(c.path);
    EXPECT_STREQ(name, c.name) << (c.path ? c.path : "(null)");
    // The returned name is a heap string owned by the caller.
    std::free(name);
  }
}

// Values just outside the named range must still give a readable string and not null: status 11
// follows the last name tested, and symbol kinds 0 and 7 lie on either side of the valid ones.
TEST(BytecodeNames, StatusAndKindNames) {
  EXPECT_STREQ(yl_bytecode_status_name(0), "ok");
  EXPECT_STREQ(yl_bytecode_status_name(6), "truncated bytecode");
  EXPECT_STREQ(yl_bytecode_status_name(10), "verification failed");
  EXPECT_STREQ(yl_bytecode_status_name(11), "unknown bytecode status");
  EXPECT_STREQ(yl_bytecode_symbol_kind_name(6), "builtin");
  EXPECT_STREQ(yl_bytecode_symbol_kind_name(0), "unknown");
  EXPECT_STREQ(yl_bytecode_symbol_kind_name(7), "unknown");
}

// Bytes from 0x80 up pass, so UTF-8 text is accepted, while control bytes, 0x7f, empty text and
// null are refused.
TEST(BytecodeNames, PrintableMetadataText) {
  EXPECT_TRUE(yl_bytecode_text_is_printable("caf\xc3\xa9 1.0"));
  EXPECT_FALSE(yl_bytecode_text_is_printable(""));
  EXPECT_FALSE(yl_bytecode_text_is_printable(nullptr));
  EXPECT_FALSE(yl_bytecode_text_is_printable("a\x1f"));
  EXPECT_FALSE(yl_bytecode_text_is_printable("a\x7f"));
}

TEST(BytecodeNames, LimitsAndOptionsDefaults) {
  YLBytecodeLoadOptions options;
  yl_bytecode_load_options_init(&options);
  // The two sizes pin the record layouts. The loader compares struct_size with them to decide
  // whether a caller's record is complete, so adding a field changes these numbers.
  EXPECT_EQ(options.struct_size, 88u);
  EXPECT_EQ(options.limits.struct_size, 72u);
  EXPECT_EQ(options.limits.max_image_bytes, 536870912u);
  EXPECT_EQ(options.limits.max_instructions_per_block, 1000000u);
  EXPECT_EQ(options.limits.max_total_records, 10000000u);
  EXPECT_EQ(options.verify_checksum, 1);
  EXPECT_EQ(options.verify_structure, 1);
}

}  // namespace
