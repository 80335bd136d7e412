// Loaded modules: accessors and their defaults, the metadata verifier, file loading and sharing
// across threads.
#include "program/bytecode_module.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "program/bytecode_reader.h"
#include "program/ir_builder.h"
#include "program/support/bytecode_fixtures.h"
#include "runtime/sha256.h"

namespace {

using namespace bctest;

// Each accessor must accept a null module and return a harmless default: text accessors give a
// string that can be printed, numeric ones 0, and pointers to binary data null.
TEST(BytecodeModuleAccessors, MissingModuleGivesDefaults) {
  EXPECT_EQ(yl_bytecode_ir_module(nullptr), nullptr);
  EXPECT_EQ(yl_bytecode_module_format_major(nullptr), 0u);
  EXPECT_EQ(yl_bytecode_module_vm_abi_minor(nullptr), 0u);
  EXPECT_EQ(yl_bytecode_module_flags(nullptr), 0u);
  EXPECT_EQ(yl_bytecode_module_image_size(nullptr), 0u);
  EXPECT_STREQ(yl_bytecode_module_origin(nullptr), "<memory>");
  EXPECT_STREQ(yl_bytecode_module_source_name(nullptr), "<source>");
  EXPECT_STREQ(yl_bytecode_module_name(nullptr), "<module>");
  EXPECT_STREQ(yl_bytecode_module_version(nullptr), "0.0.0");
  EXPECT_STREQ(yl_bytecode_module_signature_algorithm(nullptr), "");
  EXPECT_STREQ(yl_bytecode_module_signer_name(nullptr), "");
  EXPECT_EQ(yl_bytecode_module_id(nullptr), nullptr);
  EXPECT_EQ(yl_bytecode_module_id_high64(nullptr), 0u);
  // The buffer holds 64 hex digits and the terminator. It starts as "x" so that the check below
  // can tell an emptied buffer from an untouched one.
  char hex[65] = "x";
  yl_bytecode_module_id_hex(nullptr, hex);
  EXPECT_STREQ(hex, "");
  // With no output buffer there is nothing to compare, and the call merely has to return.
  yl_bytecode_module_id_hex(nullptr, nullptr);
  // The nonzero start proves that the length is reset even when there is no signature.
  uint64_t length = 7;
  EXPECT_EQ(yl_bytecode_module_signature(nullptr, &length), nullptr);
  EXPECT_EQ(length, 0u);
  YLBytecodeImport import{};
  EXPECT_FALSE(yl_bytecode_module_import_at(nullptr, 0, &import));
  // Retain passes null through and free ignores it, so the two can be paired around an optional
  // module without a test.
  EXPECT_EQ(yl_bytecode_module_retain(nullptr), nullptr);
  yl_bytecode_module_free(nullptr);
}

// Reads back what was encoded: names, counts, checksum, digest and signature are compared with the
// image bytes or with the options that produced them.
TEST(BytecodeModuleAccessors, LoadedModuleAnswersFromItsImage) {
  IrPtr ir = make_sample_module();
  std::vector<YLBytecodeImportSpec> imports = sample_imports();
  static const uint8_t kSignature[3] = {9, 8, 7};
  YLBytecodeWriteOptions options;
  yl_bytecode_write_options_init(&options);
  options.imports = imports.data();
  options.import_count = 1;
  options.signature_algorithm = "ed25519";
  options.signer_name = "Build Key";
  options.signature = kSignature;
  options.signature_size = 3;
  Bytes image = encode(ir.get(), &options);
  Error error;
  // The empty origin is replaced by "<memory>", the same text that a missing module reports.
  ModulePtr module(yl_bytecode_load_memory(image.data(), image.size(), "", nullptr, &error));
  ASSERT_TRUE(module) << error.text();
  EXPECT_STREQ(yl_bytecode_module_origin(module.get()), "<memory>");
  EXPECT_STREQ(yl_bytecode_module_source_name(module.get()), "app.qv");
  EXPECT_STREQ(yl_bytecode_module_name(module.get()), "app");
  EXPECT_EQ(yl_bytecode_module_image_size(module.get()), image.size());
  // The stored checksum is the 32-bit field at byte 48 of the image.
  EXPECT_EQ(yl_bytecode_module_checksum(module.get()), get_u32(image, 48));
  EXPECT_EQ(yl_bytecode_module_function_count(module.get()), 6u);
  EXPECT_EQ(yl_bytecode_module_class_count(module.get()), 2u);
  EXPECT_EQ(yl_bytecode_module_export_count(module.get()), 4u);

  uint8_t digest[32];
  // The module id is the SHA-256 of the whole image, so changing one byte, even in the metadata,
  // gives another id.
  yl_sha256(image.data(), image.size(), digest);
  EXPECT_EQ(0, std::memcmp(yl_bytecode_module_id(module.get()), digest, 32));
  uint64_t high = 0, low = 0;
  // The two halves are read big-endian: digest bytes 01 02 03 04 05 06 07 08 would give
  // 0x0102030405060708. High takes bytes 0 to 7 and low takes 8 to 15; the other 16 bytes are in
  // neither.
  for (int i = 0; i < 8; ++i) high = high << 8 | digest[i];
  for (int i = 8; i < 16; ++i) low = low << 8 | digest[i];
  EXPECT_EQ(yl_bytecode_module_id_high64(module.get()), high);
  EXPECT_EQ(yl_bytecode_module_id_low64(module.get()), low);
  char hex[65];
  yl_bytecode_module_id_hex(module.get(), hex);
  EXPECT_EQ(std::strlen(hex), 64u);
  char expected_first[3];
  // Comparing the first byte fixes the digit order and the lower-case form of the hex text.
  std::snprintf(expected_first, sizeof expected_first, "%02x", digest[0]);
  EXPECT_EQ(std::string(hex, 2), expected_first);

  uint64_t length = 0;
  const uint8_t* signature = yl_bytecode_module_signature(module.get(), &length);
  // This has to stop the test on a mismatch, because the comparison below reads three bytes
  // through the returned pointer.
  ASSERT_EQ(length, 3u);
  EXPECT_EQ(0, std::memcmp(signature, kSignature, 3));
  EXPECT_STREQ(yl_bytecode_module_signer_name(module.get()), "Build Key");

  // The value 42 is a marker: index 1 is one past the only import, and a refused lookup must leave
  // the caller's record as it was.
  YLBytecodeImport untouched{};
  untouched.kind = 42;
  EXPECT_FALSE(yl_bytecode_module_import_at(module.get(), 1, &untouched));
  EXPECT_EQ(untouched.kind, 42u);
  YLBytecodeExport entry{};
  // Four exports have indices 0 to 3, so 4 is the first one refused. A null output is refused even
  // for a valid index.
  EXPECT_FALSE(yl_bytecode_module_export_at(module.get(), 4, &entry));
  EXPECT_FALSE(yl_bytecode_module_export_at(module.get(), 0, nullptr));
}

// Loads one image with different option records and tells from the flags which settings took
// effect: 0x1 comes from the image, and the loader adds 0x2 once verification has succeeded.
TEST(BytecodeModuleLoad, VerificationOffLeavesTheVerifiedFlagClear) {
  IrPtr ir = make_tiny_module();
  Bytes image = encode(ir.get());
  YLBytecodeLoadOptions options;
  yl_bytecode_load_options_init(&options);
  options.verify_structure = 0;
  Error error;
  ModulePtr plain(yl_bytecode_load_memory(image.data(), image.size(), nullptr, &options, &error));
  ModulePtr verified(yl_bytecode_load_memory(image.data(), image.size(), nullptr, nullptr, &error));
  ASSERT_TRUE(plain && verified);
  EXPECT_EQ(yl_bytecode_module_flags(plain.get()), 0x1u);
  EXPECT_EQ(yl_bytecode_module_flags(verified.get()), 0x3u);
  // Short embedded limits fall back to the default limits but keep the two flags.
  options.limits.struct_size = 64;
  // A limit of 10 bytes would refuse even the 64-byte header. The load succeeds, which proves that
  // limits with a struct_size of 64, below the full 72, are ignored as a whole.
  options.limits.max_image_bytes = 10;
  ModulePtr short_limits(yl_bytecode_load_memory(image.data(), image.size(), nullptr, &options, &error));
  ASSERT_TRUE(short_limits) << error.text();
  EXPECT_EQ(yl_bytecode_module_flags(short_limits.get()), 0x1u);
  // A short options record means the defaults, so verification runs.
  options.struct_size = 80;
  // The record now claims 80 bytes of the full 88, so its verify_structure of 0 is ignored too,
  // and the flags come out as 0x3.
  ModulePtr short_record(yl_bytecode_load_memory(image.data(), image.size(), nullptr, &options, &error));
  ASSERT_TRUE(short_record);
  EXPECT_EQ(yl_bytecode_module_flags(short_record.get()), 0x3u);
}

// Images the writer refuses to make, built without its checks, and what the verifier says.
TEST(BytecodeModuleVerify, MetadataRefusals) {
  // The IR keeps its own import count, which is set to agree with the two specs below so that the
  // duplicate name is the finding reported.
  IrPtr ir = make_tiny_module();
  ir->import_count = 2;
  YLBytecodeImportSpec json = guard_import(), json_upper = guard_import();
  json.local_name = "Json";
  // Local names are compared without regard to case, so "Json" and "JSON" collide. The message
  // quotes the first spelling.
  json_upper.local_name = "JSON";
  YLBytecodeImportSpec duplicates[] = {json, json_upper};
  YLBytecodeWriteOptions options;
  yl_bytecode_write_options_init(&options);
  options.imports = duplicates;
  options.import_count = 2;
  Bytes image = encode_unverified(ir.get(), &options);
  Error error;
  EXPECT_EQ(yl_bytecode_load_memory(image.data(), image.size(), nullptr, nullptr, &error), nullptr);
  EXPECT_EQ(error.status, 10u);
  EXPECT_STREQ(error.code, "YLB5202");
  EXPECT_EQ(error.text(), "duplicate import local name 'Json'");

  // An export naming a global by another id than the global's index.
  YLIrBuilder b;
  yl_ir_builder_init(&b, "g.qv");
  yl_ir_add_global(&b, "First", "ANY");
  yl_ir_add_global(&b, "Second", "ANY");
  IrPtr globals(yl_ir_builder_finish(&b));
  // No target name is given here, so the writer resolves the export from its symbol name, to index
  // 1.
  YLBytecodeExportSpec second{YL_BYTECODE_EXPORT_SPEC_STRUCT_SIZE, "Second", nullptr,
                              YL_MODULE_SYMBOL_GLOBAL};
  YLBytecodeWriteOptions export_options;
  yl_bytecode_write_options_init(&export_options);
  export_options.exports = &second;
  export_options.export_count = 1;
  Bytes exported = encode(globals.get(), &export_options);
  std::string bytes(exported.begin(), exported.end());
  // The second occurrence of the name is six letters long and is followed by a four-byte kind, so
  // adding 10 lands on the id. The assertion below confirms the offset before anything is
  // overwritten.
  size_t target_id = bytes.find("Second", bytes.find("Second") + 1) + 6 + 4;  // symbol, target, kind, id
  ASSERT_EQ(get_u32(exported, target_id), 1u);
  // Id 0 is in range but belongs to "First", so a plain bounds check would not notice the
  // mismatch.
  put_u32(exported, target_id, 0);
  // The patch changes bytes under the checksum. Without a new CRC the loader would refuse the
  // image for its checksum and never reach the metadata check.
  refresh_crc(exported);
  EXPECT_EQ(yl_bytecode_load_memory(exported.data(), exported.size(), nullptr, nullptr, &error), nullptr);
  EXPECT_STREQ(error.code, "YLB5203");
  EXPECT_EQ(error.text(), "export 0 does not resolve to its declared local target");

  // Without a module there is nothing to verify, so this is reported as a bad argument with status
  // 1 and not as a failed verification with status 10.
  EXPECT_FALSE(yl_bytecode_verify(nullptr, &error));
  EXPECT_EQ(error.status, 1u);
  EXPECT_EQ(error.text(), "bytecode verification requires a loaded module");
}

// The loader wraps a finding of the IR verifier in its own status and code, and carries the
// finding's code inside the message.
TEST(BytecodeModuleVerify, IrFindingsAreReportedWithTheFirstDiagnostic) {
  IrPtr ir = make_tiny_module();
  ir->functions[0].blocks[0].instructions[1].a = 7;  // return of a value that does not exist
  Bytes image = encode_unverified(ir.get());
  Error error;
  EXPECT_EQ(yl_bytecode_load_memory(image.data(), image.size(), nullptr, nullptr, &error), nullptr);
  EXPECT_EQ(error.status, 10u);
  EXPECT_STREQ(error.code, "YLB5101");
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // wording after the IR code is left open.
  EXPECT_EQ(error.text().rfind("decoded bytecode failed structural verification: YLI4109 ", 0), 0u)
      << error.text();
}

// Gives each test its own empty directory and removes it afterwards.
class BytecodeModuleFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel test processes out of each other's
    // directories.
    dir = std::filesystem::temp_directory_path() /
          ("bytecode_module_file_" + std::to_string(getpid()) + "_" +
           std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // A crashed run may have left a directory under a reused process id, so it is cleared first.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

// The cases follow the stages of a load: the path, the file's status, its size and then the image
// header. Each stage has its own message.
TEST_F(BytecodeModuleFile, RefusalsOfTheFileLoader) {
  Error error;
  EXPECT_EQ(yl_bytecode_load_file("", nullptr, &error), nullptr);
  EXPECT_EQ(error.status, 1u);
  EXPECT_EQ(error.text(), "bytecode path is empty");

  std::string directory = dir.string();
  // The directory exists, yet the loader refuses it with the same message as a path it cannot
  // stat.
  EXPECT_EQ(yl_bytecode_load_file(directory.c_str(), nullptr, &error), nullptr);
  EXPECT_EQ(error.status, 3u);
  EXPECT_STREQ(error.code, "YLB5003");
  EXPECT_EQ(error.text(), "cannot stat '" + directory + "'");

  std::string empty = (dir / "empty.qbc").string();
  // Zero bytes pass the file stage, and the refusal comes from the decoder's header check.
  std::ofstream(empty).close();
  EXPECT_EQ(yl_bytecode_load_file(empty.c_str(), nullptr, &error), nullptr);
  EXPECT_EQ(error.text(), "bytecode image is smaller than the 64-byte header");

  std::string big = (dir / "big.qbc").string();
  // The content is not bytecode at all, so an error about the size shows that the limit is tested
  // before the bytes are decoded: 200 is over 100.
  std::ofstream(big) << std::string(200, 'x');
  YLBytecodeLoadOptions options;
  yl_bytecode_load_options_init(&options);
  options.limits.max_image_bytes = 100;
  EXPECT_EQ(yl_bytecode_load_file(big.c_str(), &options, &error), nullptr);
  EXPECT_EQ(error.status, 8u);
  EXPECT_EQ(error.text(), "bytecode file size 200 exceeds loader limit");
}

// Checks that the reference count is updated atomically. It starts at 1, rises by one for each of
// the 8 threads, and each round adds and drops one more, so exactly 1 must be left.
TEST(BytecodeModuleThreads, RetainAndReleaseFromManyThreadsFreesOnce) {
  IrPtr ir = make_sample_module();
  std::vector<YLBytecodeImportSpec> imports = sample_imports();
  YLBytecodeWriteOptions options;
  yl_bytecode_write_options_init(&options);
  options.imports = imports.data();
  options.import_count = 1;
  Bytes image = encode(ir.get(), &options);
  Error error;
  YLBytecodeModule* module = yl_bytecode_load_memory(image.data(), image.size(), nullptr, nullptr, &error);
  ASSERT_NE(module, nullptr);
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    yl_bytecode_module_retain(module);  // each thread owns one reference and drops it at the end
    threads.emplace_back([module] {
      for (int i = 0; i < kRounds; ++i) {
        // Retain hands back the same module, and each round releases it through this pointer, so
        // the rounds leave the count unchanged.
        YLBytecodeModule* held = yl_bytecode_module_retain(module);
        // Readers share the immutable module without locks.
        EXPECT_STREQ(yl_bytecode_module_name(held), "app");
        yl_bytecode_module_free(held);
      }
      yl_bytecode_module_free(module);
    });
  }
  // The count is read directly below, which is only sound once no thread can still change it.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(module->reference_count, 1u);
  yl_bytecode_module_free(module);  // the last reference: ASan reports a leak or double free otherwise
}

// The count goes from 1 to 3 and back to 1. The module must still be readable after the second
// free, and the third one releases it.
TEST(BytecodeModuleThreads, TwoRetainsAndThreeFreesFreeAtTheThird) {
  IrPtr ir = make_tiny_module();
  Bytes image = encode(ir.get());
  // Options and error output may both be null: the defaults apply, and a failure shows only in the
  // null result.
  YLBytecodeModule* module = yl_bytecode_load_memory(image.data(), image.size(), nullptr, nullptr, nullptr);
  ASSERT_NE(module, nullptr);
  yl_bytecode_module_retain(module);
  yl_bytecode_module_retain(module);
  yl_bytecode_module_free(module);
  yl_bytecode_module_free(module);
  EXPECT_EQ(module->reference_count, 1u);
  yl_bytecode_module_free(module);
}

}  // namespace
