// The writer and the reader together: round trips, determinism, the header layout, metadata
// validation, the default export table and the interface floor.
#include "program/bytecode_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "program/bytecode_module.h"
#include "program/crc32.h"
#include "program/ir_builder.h"
#include "program/support/bytecode_fixtures.h"
#include "runtime/sha256.h"

namespace {

using namespace bctest;

// Loads with default options, so the checksum and the default limits apply. "test" is passed as
// the image's name, and the returned pointer owns the module.
ModulePtr load(const Bytes& image, Error& error) {
  return ModulePtr(yl_bytecode_load_memory(image.data(), image.size(), "test", nullptr, &error));
}

// The parameter is the writer's flags word: 1 keeps the source spans and 0 strips them.
class BytecodeRoundTrip : public ::testing::TestWithParam<uint32_t> {};

TEST_P(BytecodeRoundTrip, DecodedModuleKeepsEveryField) {
  uint32_t flags = GetParam();
  IrPtr ir = make_sample_module();
  // The options hold only a pointer into this vector, so it has to live until the last encode()
  // call of the test.
  std::vector<YLBytecodeImportSpec> imports = sample_imports();
  YLBytecodeWriteOptions options;
  yl_bytecode_write_options_init(&options);
  options.flags = flags;
  options.module_name = "app";
  options.module_version = "2.1.0";
  options.required_capabilities = YL_CAPABILITY_FILE_READ | YL_CAPABILITY_NETWORK;
  options.imports = imports.data();
  options.import_count = imports.size();
  Bytes image = encode(ir.get(), &options);
  Error error;
  ModulePtr module = load(image, error);
  ASSERT_TRUE(module) << error.code << " " << error.text();

  // With stripped spans the decoded positions cannot match the sample's, so the last argument
  // tells the comparison whether to include them.
  expect_same_ir(*ir, *yl_bytecode_ir_module(module.get()), flags != 0);
  // The loader adds the VERIFIED bit to the flags that were written, so the result is not the
  // plain parameter.
  EXPECT_EQ(yl_bytecode_module_flags(module.get()), flags | YL_BYTECODE_FLAG_VERIFIED);
  EXPECT_STREQ(yl_bytecode_module_name(module.get()), "app");
  EXPECT_STREQ(yl_bytecode_module_version(module.get()), "2.1.0");
  // The two capabilities are separate bits that combine to 0x5, that is 1 and 4.
  EXPECT_EQ(yl_bytecode_module_required_capabilities(module.get()), 0x5u);
  EXPECT_EQ(yl_bytecode_module_format_minor(module.get()), 3u);
  EXPECT_EQ(yl_bytecode_module_vm_abi_minor(module.get()), 7u);  // TRIM
  YLBytecodeImport import{};
  ASSERT_TRUE(yl_bytecode_module_import_at(module.get(), 0, &import));
  EXPECT_STREQ(import.module_name, "util");
  EXPECT_STREQ(import.version_constraint, "^1.2");
  EXPECT_STREQ(import.symbol, "Greet");
  EXPECT_STREQ(import.local_name, "Greet");
  EXPECT_EQ(import.kind, 1u);
  EXPECT_EQ(import.optional, 0u);

  // Writing the decoded IR again gives the same bytes.
  EXPECT_EQ(encode(yl_bytecode_ir_module(module.get()), &options), image);
}

INSTANTIATE_TEST_SUITE_P(SpansKeptAndStripped, BytecodeRoundTrip, ::testing::Values(1u, 0u));

// The two modules are built independently and so live at different addresses. Equal images show
// that no pointer value, time or other outside state gets into the output.
TEST(BytecodeWriter, SameModuleWrittenTwiceGivesSameBytes) {
  IrPtr first = make_sample_module();
  IrPtr second = make_sample_module();
  std::vector<YLBytecodeImportSpec> imports = sample_imports();
  YLBytecodeWriteOptions options;
  yl_bytecode_write_options_init(&options);
  options.imports = imports.data();
  // Must equal the import count recorded in the IR, which the writer compares with the number of
  // records passed.
  options.import_count = 1;
  EXPECT_EQ(encode(first.get(), &options), encode(second.get(), &options));
}

TEST(BytecodeWriter, GoldenHeaderLayout) {
  IrPtr ir = make_tiny_module("tiny.qv", "TOTP");
  Bytes image = encode(ir.get());
  // Stops the test on a short image; otherwise the unsigned subtraction on the next line would
  // wrap round and the checksum would read far out of bounds.
  ASSERT_GE(image.size(), 64u);
  uint64_t payload = image.size() - 64;
  // Computed here over the bytes after the header, so the stored checksum is compared with a
  // separate calculation and not with itself.
  uint32_t crc = yl_crc32(image.data() + 64, payload);
  // Multi-byte fields are stored lowest byte first: the header size 64 is 64, 0, 0, 0. Only the
  // two low bytes of each size are computed and the rest are expected to be zero, so this table
  // fits images below 65536 bytes.
  const uint8_t expected[64] = {'Y',
                                'L',
                                'A',
                                'N',
                                'G',
                                'B',
                                'C',
                                0,  // magic
                                1,
                                0,
                                3,
                                0,  // format 1.3
                                64,
                                0,
                                0,
                                0,  // header size
                                1,
                                0,
                                0,
                                0,  // flags: spans
                                4,
                                3,
                                2,
                                1,  // byte-order mark
                                uint8_t(image.size()),
                                uint8_t(image.size() >> 8),
                                0,
                                0,
                                0,
                                0,
                                0,
                                0,  // image size
                                64,
                                0,
                                0,
                                0,
                                0,
                                0,
                                0,
                                0,  // payload offset
                                uint8_t(payload),
                                uint8_t(payload >> 8),
                                0,
                                0,
                                0,
                                0,
                                0,
                                0,  // payload size
                                uint8_t(crc),
                                uint8_t(crc >> 8),
                                uint8_t(crc >> 16),
                                uint8_t(crc >> 24),  // payload CRC-32
                                1,
                                0,
                                0,
                                0,  // layout version
                                1,
                                0,
                                6,
                                0,  // VM ABI 1.6 (TOTP)
                                0,
                                0,
                                0,
                                0};  // reserved
  // EXPECT in a loop instead of one memcmp, so a layout change lists each byte that differs, with
  // its position.
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(image[i], expected[i]) << "header byte " << i;
  // The payload starts with IR format 1 and the source name.
  EXPECT_EQ(get_u32(image, 64), 1u);
  // Texts are stored as a 4-byte length and then the bytes without a terminator. "tiny.qv" has 7
  // characters, which occupy bytes 72 to 78.
  EXPECT_EQ(get_u32(image, 68), 7u);
  EXPECT_EQ(0, std::memcmp(image.data() + 72, "tiny.qv", 7));
}

TEST(BytecodeWriter, StrippedSpansAreWrittenAsPlaceholders) {
  IrPtr ir = make_tiny_module();
  YLBytecodeWriteOptions options;
  yl_bytecode_write_options_init(&options);
  // Clears the spans flag that the defaults set, which is what makes the writer put the
  // placeholder in place of the file name.
  options.flags = 0;
  Bytes image = encode(ir.get(), &options);
  EXPECT_EQ(get_u32(image, 16), 0u);
  // Built from a range because the image contains zero bytes that would end a C string.
  std::string bytes(image.begin(), image.end());
  EXPECT_NE(bytes.find("<stripped>"), std::string::npos);
  // The search starts at 79, just past the source name: 64 header bytes, 4 for the IR format, 4
  // for the length and 7 for the text. A change to the default source name has to change this
  // number too.
  EXPECT_EQ(bytes.find("tiny.qv", 79), std::string::npos);  // only the source name carries the file
}

TEST(BytecodeWriter, ServiceGuardEncodesToItsSpecifiedSize) {
  IrPtr ir = make_guard_module();
  YLBytecodeImportSpec import_spec = guard_import();
  // The options keep the address of import_spec, so the spec has to outlive the call to encode().
  YLBytecodeWriteOptions options = guard_options(&import_spec);
  Bytes image = encode(ir.get(), &options);
  // The total includes the 64-byte header, which leaves 556 bytes of payload. Any change to the
  // layout or to the guard module's texts shows up here.
  EXPECT_EQ(image.size(), 620u);
  Error error;
  ModulePtr module = load(image, error);
  ASSERT_TRUE(module) << error.text();
  EXPECT_STREQ(yl_bytecode_module_name(module.get()), "qarvi.internal.service_abi_1_11");
  EXPECT_STREQ(yl_bytecode_module_version(module.get()), "1.11.0");
  EXPECT_EQ(yl_bytecode_module_vm_abi_minor(module.get()), 11u);
  // The module has a function but exports nothing, so no default export table was derived for it.
  EXPECT_EQ(yl_bytecode_module_export_count(module.get()), 0u);
  EXPECT_EQ(yl_bytecode_module_function_count(module.get()), 1u);
}

TEST(BytecodeWriter, DefaultExportTableListsRoutinesThenClasses) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "exports.qv");
  // IDs are handed out in the order of the calls and separately for each table: Shape is class 0,
  // while Draw, Run and Compute are functions 0, 1 and 2.
  uint32_t shape = yl_ir_add_class(&b, "Shape", nullptr);
  uint32_t method = yl_ir_add_method(&b, shape, "Draw", nullptr);
  uint32_t proc = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_PROCEDURE, "Run", nullptr);
  uint32_t func = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Compute", "INTEGER");
  for (uint32_t f : {method, proc, func}) {
    uint32_t bb = yl_ir_add_block(&b, f, "entry");
    // The constant is an argument of the return call, so it is emitted first and the block ends
    // with the return.
    yl_ir_emit_return(&b, f, bb, yl_ir_emit_const_null(&b, f, bb));
  }
  IrPtr ir(yl_ir_builder_finish(&b));
  Error error;
  ModulePtr module(yl_bytecode_from_ir(ir.get(), nullptr, nullptr, &error));
  ASSERT_TRUE(module) << error.text();
  ASSERT_EQ(yl_bytecode_module_export_count(module.get()), 3u);
  struct Expected {
    const char* symbol;
    // Kind 1 is a function, 2 a procedure and 3 a class. The ID indexes the table of that kind, so
    // Run has ID 1 because the method Draw took function ID 0, though Draw itself is not exported.
    uint32_t kind, id;
  } expected[] = {{"Run", 2, 1}, {"Compute", 1, 2}, {"Shape", 3, 0}};
  for (uint64_t i = 0; i < 3; ++i) {
    YLBytecodeExport entry{};
    ASSERT_TRUE(yl_bytecode_module_export_at(module.get(), i, &entry));
    EXPECT_STREQ(entry.symbol, expected[i].symbol);
    EXPECT_STREQ(entry.target_name, expected[i].symbol);
    EXPECT_EQ(entry.kind, expected[i].kind);
    EXPECT_EQ(entry.target_id, expected[i].id);
  }
  // With no name given, the module is named after its source without the extension, while the
  // origin keeps the full source name.
  EXPECT_STREQ(yl_bytecode_module_name(module.get()), "exports");
  EXPECT_STREQ(yl_bytecode_module_origin(module.get()), "exports.qv");

  YLBytecodeWriteOptions declared;
  yl_bytecode_write_options_init(&declared);
  // States that the metadata is complete as given. The empty export list is then taken literally
  // and the default table is not derived, although the IR is the same.
  declared.metadata_declared = 1;
  ModulePtr none(yl_bytecode_from_ir(ir.get(), &declared, nullptr, &error));
  ASSERT_TRUE(none);
  EXPECT_EQ(yl_bytecode_module_export_count(none.get()), 0u);
}

TEST(BytecodeWriter, InterfaceFloorFollowsTheNewestBuiltin) {
  // The table fixes three rules besides the numbers: no built-in gives the base floor of 4, a
  // lower-case "totp" counts like TOTP, and an unknown name does not raise the floor.
  struct Case {
    const char* builtin;
    uint32_t minor;
  } cases[] = {{nullptr, 4},          {"LEN", 4},          {"URLREQUEST", 5},
               {"totp", 6},           {"RTRIM", 7},        {"WSCLIENT", 9},
               {"SHA256", 10},        {"PRIVATEREAD", 11}, {"BINOPEN", 12},
               {"WSFLOWCONTROL", 12}, {"NoSuchBuiltin", 4}};
  for (const Case& c : cases) {
    IrPtr ir = make_tiny_module("floor.qv", c.builtin);
    // Each module uses at most one built-in, so the minor found at byte 58 of the header can only
    // come from that entry or from the base of 4.
    Bytes image = encode(ir.get());
    EXPECT_EQ(image[58], c.minor) << (c.builtin ? c.builtin : "(none)");
  }
  // An import of kind builtin raises the floor too.
  IrPtr ir = make_tiny_module();
  // Set directly in the IR so that it agrees with the single record passed below; otherwise the
  // writer would refuse the count before a floor could be seen.
  ir->import_count = 1;
  YLBytecodeImportSpec entry_spec = guard_import();
  YLBytecodeWriteOptions options = guard_options(&entry_spec);
  EXPECT_EQ(encode(ir.get(), &options)[58], 11u);
}

// Every metadata refusal of the writer, with its status and message.
TEST(BytecodeWriter, RefusesInvalidMetadata) {
  // Three modules that differ in their import count: 0, 1 and 2. The writer compares that count
  // with the records passed, so each case needs a module whose count fits, except the one that
  // tests the disagreement.
  IrPtr ir = make_tiny_module();
  IrPtr with_import = make_tiny_module();
  with_import->import_count = 1;
  IrPtr with_two = make_tiny_module();
  with_two->import_count = 2;
  YLBytecodeImportSpec good = guard_import();
  // The two local names differ only in case. They must still collide, and the message quotes the
  // spelling that came first, 'Json'.
  YLBytecodeImportSpec json = good, json_upper = good;
  json.local_name = "Json";
  json_upper.local_name = "JSON";
  YLBytecodeImportSpec duplicates[] = {json, json_upper};
  YLBytecodeImportSpec bad_kind = good;
  bad_kind.kind = 7;
  YLBytecodeImportSpec bad_optional = good;
  bad_optional.optional = 2;
  YLBytecodeImportSpec small = good;
  // A record that states too small a size is refused outright, unlike a short options record,
  // which makes the writer fall back to its defaults.
  small.struct_size = 40;
  YLBytecodeImportSpec tab_local = good;
  tab_local.local_name = "a\tb";
  // The target name is null, so the symbol itself is looked up. Main exists, which leaves the
  // built-in kind as the reason for the refusal.
  YLBytecodeExportSpec builtin_export{YL_BYTECODE_EXPORT_SPEC_STRUCT_SIZE, "Main", nullptr,
                                      YL_MODULE_SYMBOL_BUILTIN};
  YLBytecodeExportSpec main_export{YL_BYTECODE_EXPORT_SPEC_STRUCT_SIZE, "Main", nullptr,
                                   YL_MODULE_SYMBOL_FUNCTION};
  // A different symbol for the same target. Together with main_export it shows that export symbols
  // are also compared without regard to case.
  YLBytecodeExportSpec main_upper{YL_BYTECODE_EXPORT_SPEC_STRUCT_SIZE, "MAIN", "Main",
                                  YL_MODULE_SYMBOL_FUNCTION};
  YLBytecodeExportSpec two_exports[] = {main_export, main_upper};
  YLBytecodeExportSpec unknown{YL_BYTECODE_EXPORT_SPEC_STRUCT_SIZE, "Nope", nullptr,
                               YL_MODULE_SYMBOL_FUNCTION};
  // Static so that the lambda in the signature case can use it without a capture.
  static const uint8_t kSignature[16] = {1};

  struct Case {
    const char* name;
    const YLIrModule* ir;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*edit)(YLBytecodeWriteOptions&);
    const YLBytecodeImportSpec* imports;
    uint64_t import_count;
    const YLBytecodeExportSpec* exports;
    uint64_t export_count;
    uint32_t status;
    const char* code;
    std::string message;
  };
  // For cases whose fault lies in the records and not in the options; the loop calls `edit`
  // without testing it for null.
  auto no_edit = [](YLBytecodeWriteOptions&) {};
  std::vector<Case> cases = {
      {"flags", ir.get(), [](YLBytecodeWriteOptions& o) { o.flags = 3; }, nullptr, 0, nullptr, 0, 1,
       "YLB5001", "unsupported bytecode writer flags 0x00000002"},
      {"name", ir.get(), [](YLBytecodeWriteOptions& o) { o.module_name = "bad\x7fname"; }, nullptr, 0,
       nullptr, 0, 1, "YLB5001", "module name and version must be nonempty printable text"},
      {"version", ir.get(), [](YLBytecodeWriteOptions& o) { o.module_version = "1\n"; }, nullptr, 0, nullptr,
       0, 1, "YLB5001", "module name and version must be nonempty printable text"},
      {"counts without data", ir.get(), no_edit, nullptr, 1, nullptr, 0, 1, "YLB5001",
       "module metadata count or size has no corresponding data"},
      {"import kind", with_import.get(), no_edit, &bad_kind, 1, nullptr, 0, 1, "YLB5001",
       "invalid import specification at index 0"},
      {"import optional flag", with_import.get(), no_edit, &bad_optional, 1, nullptr, 0, 1, "YLB5001",
       "invalid import specification at index 0"},
      {"import record size", with_import.get(), no_edit, &small, 1, nullptr, 0, 1, "YLB5001",
       "invalid import specification at index 0"},
      {"import local name", with_import.get(), no_edit, &tab_local, 1, nullptr, 0, 1, "YLB5001",
       "import 0 has an invalid local name"},
      {"duplicate import", with_two.get(), no_edit, duplicates, 2, nullptr, 0, 1, "YLB5001",
       "duplicate import local name 'Json'"},
      {"import count disagrees with the IR", ir.get(), no_edit, &good, 1, nullptr, 0, 1, "YLB5001",
       "IR import count 0 does not match the 1 import records"},
      {"builtin export", ir.get(), no_edit, nullptr, 0, &builtin_export, 1, 1, "YLB5001",
       "invalid or unresolved export specification at index 0"},
      {"unresolved export", ir.get(), no_edit, nullptr, 0, &unknown, 1, 1, "YLB5001",
       "invalid or unresolved export specification at index 0"},
      {"duplicate export", ir.get(), no_edit, nullptr, 0, two_exports, 2, 1, "YLB5001",
       "duplicate export symbol 'Main'"},
      {"signature without signer", ir.get(),
       [](YLBytecodeWriteOptions& o) {
         o.signature = kSignature;
         o.signature_size = 16;
         o.signature_algorithm = "ed25519";
         // The signature bytes and the algorithm are present, so the empty signer name is the only
         // fault.
         o.signer_name = "";
       },
       nullptr, 0, nullptr, 0, 1, "YLB5001", "signed module metadata requires algorithm and signer names"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    YLBytecodeWriteOptions options;
    yl_bytecode_write_options_init(&options);
    // Runs before the import and export fields are set, so an edit cannot change those four; they
    // come from the case's own columns.
    c.edit(options);
    options.imports = c.imports;
    options.import_count = c.import_count;
    options.exports = c.exports;
    options.export_count = c.export_count;
    Error error;
    // A marker that is not null and is never dereferenced. It shows that the writer clears the
    // output pointer on failure instead of leaving the caller's old value there.
    uint8_t* image = reinterpret_cast<uint8_t*>(1);
    size_t size = 99;
    EXPECT_FALSE(yl_bytecode_encode_ir(c.ir, &options, &image, &size, &error));
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(error.status, c.status);
    EXPECT_STREQ(error.code, c.code);
    EXPECT_EQ(error.text(), c.message);
    // The writer's metadata faults have no position in an image, so the offset stays 0.
    EXPECT_EQ(error.offset, 0u);
  }
}

TEST(BytecodeWriter, RefusesInvalidIrWithTheFirstFinding) {
  IrPtr ir = make_tiny_module();
  // The finished IR is changed by hand to give the writer's check of the IR something to find. The
  // message puts the writer's own text in front of that first finding, with its code.
  ir->format_version = 2;
  Error error;
  uint8_t* image = nullptr;
  size_t size = 0;
  EXPECT_FALSE(yl_bytecode_encode_ir(ir.get(), nullptr, &image, &size, &error));
  EXPECT_EQ(error.status, 10u);
  EXPECT_STREQ(error.code, "YLB5101");
  EXPECT_EQ(error.text(),
            "cannot encode invalid canonical IR: YLI4101 unsupported IR format version 2; expected 1");
  // A null module is caught as a bad argument, with a message of its own, before there is any IR
  // to check.
  EXPECT_FALSE(yl_bytecode_encode_ir(nullptr, nullptr, &image, &size, &error));
  EXPECT_EQ(error.text(), "bytecode encoding requires an IR module and output pointers");
}

// Names that the loader's verifier would refuse in the default export table make the writer fail.
TEST(BytecodeWriter, RefusesDefaultExportsItsLoaderWouldRefuse) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "clash.qv");
  // The class is added first, but the default table lists routines before classes. The procedure's
  // 'Run' is therefore the first spelling seen and the one quoted in the message.
  yl_ir_add_class(&b, "run", nullptr);
  uint32_t f = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_PROCEDURE, "Run", nullptr);
  uint32_t bb = yl_ir_add_block(&b, f, "entry");
  yl_ir_emit_return(&b, f, bb, yl_ir_emit_const_null(&b, f, bb));
  IrPtr ir(yl_ir_builder_finish(&b));
  Error error;
  EXPECT_EQ(yl_bytecode_from_ir(ir.get(), nullptr, nullptr, &error), nullptr);
  EXPECT_EQ(error.status, 1u);
  EXPECT_EQ(error.text(), "duplicate export symbol 'Run'");
  // Declaring the metadata (no exports) makes the same module acceptable.
  YLBytecodeWriteOptions declared;
  // The clash exists only in the derived export table, not in the IR, so leaving that table out is
  // enough for the same module to be accepted.
  yl_bytecode_write_options_init(&declared);
  declared.metadata_declared = 1;
  ModulePtr module(yl_bytecode_from_ir(ir.get(), &declared, nullptr, &error));
  EXPECT_TRUE(module) << error.text();
}

TEST(BytecodeWriter, ShortOptionsRecordMeansDefaults) {
  IrPtr ir = make_tiny_module("lib/math.core.src");
  YLBytecodeWriteOptions options;
  yl_bytecode_write_options_init(&options);
  // A stated size of 96 is too small for the options record, so the writer ignores all of it. The
  // two settings below must have no effect: the name still comes from the source path and the
  // spans are still kept.
  options.struct_size = 96;
  options.flags = 0;
  options.module_name = "ignored";
  Error error;
  ModulePtr module(yl_bytecode_from_ir(ir.get(), &options, nullptr, &error));
  ASSERT_TRUE(module);
  EXPECT_STREQ(yl_bytecode_module_name(module.get()), "math.core");
  // Masked because a loaded module's flags also contain the VERIFIED bit.
  EXPECT_EQ(yl_bytecode_module_flags(module.get()) & YL_BYTECODE_FLAG_SOURCE_SPANS, 1u);
}

// Gives each file test an empty directory of its own, so a leftover temporary file can be found by
// listing it.
class BytecodeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test name keep tests apart that run at the same time in separate
    // processes.
    dir = std::filesystem::temp_directory_path() /
          ("bytecode_file_test_" + std::to_string(getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process IDs are reused, so a directory left behind by an aborted run may carry the same
    // name.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // True if no entry other than `name` exists at the top level. An empty directory also gives
  // true, so the tests check in another way that the target is there.
  bool only_target_left(const std::string& name) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().filename() != name) return false;
    }
    return true;
  }
  std::filesystem::path dir;
};

TEST_F(BytecodeFileTest, WritesAtomicallyAndReloadsWithTheSameId) {
  IrPtr ir = make_tiny_module();
  std::string path = (dir / "out.qbc").string();
  Error error;
  ASSERT_TRUE(yl_bytecode_write_ir_file(ir.get(), path.c_str(), nullptr, &error)) << error.text();
  // The writer fills a temporary file beside the target and then renames it, so after success only
  // the target may remain.
  EXPECT_TRUE(only_target_left("out.qbc"));
  ModulePtr module(yl_bytecode_load_file(path.c_str(), nullptr, &error));
  ASSERT_TRUE(module) << error.text();
  EXPECT_STREQ(yl_bytecode_module_origin(module.get()), path.c_str());

  std::string copy = (dir / "copy.qbc").string();
  ASSERT_TRUE(yl_bytecode_write_file(module.get(), copy.c_str(), &error));
  ModulePtr again(yl_bytecode_load_file(copy.c_str(), nullptr, &error));
  ASSERT_TRUE(again);
  // The two files have different paths but the same image, so equal IDs show that the path does
  // not enter the ID.
  EXPECT_EQ(0, std::memcmp(yl_bytecode_module_id(module.get()), yl_bytecode_module_id(again.get()), 32));
}

TEST_F(BytecodeFileTest, FailedWriteLeavesNoTemporaryFile) {
  IrPtr ir = make_tiny_module();
  // Lets the temporary file be written and makes only the final rename fail, which is the step
  // where a file could be left behind.
  std::filesystem::create_directories(dir / "out.qbc");  // a directory cannot be replaced by a file
  std::string path = (dir / "out.qbc").string();
  Error error;
  EXPECT_FALSE(yl_bytecode_write_ir_file(ir.get(), path.c_str(), nullptr, &error));
  EXPECT_EQ(error.status, 3u);
  EXPECT_STREQ(error.code, "YLB5003");
  // rfind() with position 0 tests for a prefix. The end of the temporary name is left out of the
  // comparison because the test cannot predict it.
  EXPECT_EQ(error.text().rfind("cannot atomically replace '" + path + "' with '" + path + ".tmp.", 0), 0u)
      << error.text();
  EXPECT_TRUE(only_target_left("out.qbc"));

  // The parent directories do not exist, so this write fails one step earlier, when the temporary
  // file is created, and has a different message.
  std::string missing_dir = (dir / "no" / "such" / "x.qbc").string();
  EXPECT_FALSE(yl_bytecode_write_ir_file(ir.get(), missing_dir.c_str(), nullptr, &error));
  EXPECT_EQ(error.text().rfind("cannot create temporary bytecode file '" + missing_dir + ".tmp.", 0), 0u);

  EXPECT_FALSE(yl_bytecode_write_image_file(nullptr, 0, path.c_str(), &error));
  EXPECT_EQ(error.text(), "bytecode writer requires image data and a destination path");
  EXPECT_FALSE(yl_bytecode_write_file(nullptr, path.c_str(), &error));
  EXPECT_EQ(error.text(), "bytecode writer requires a loaded module");
}

}  // namespace
