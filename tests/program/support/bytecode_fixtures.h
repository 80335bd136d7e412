// Shared fixtures of the bytecode tests: sample IR modules, encoding helpers and a raw image builder
// for images the writer would never produce.
#ifndef QARVI_TESTS_PROGRAM_BYTECODE_FIXTURES_H
#define QARVI_TESTS_PROGRAM_BYTECODE_FIXTURES_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "program/bytecode.h"
#include "program/bytecode_module.h"
#include "program/bytecode_writer.h"
#include "program/ir.h"

namespace bctest {

struct IrDeleter {
  void operator()(YLIrModule* module) const { yl_ir_module_free(module); }
};
using IrPtr = std::unique_ptr<YLIrModule, IrDeleter>;

struct ModuleDeleter {
  void operator()(YLBytecodeModule* module) const { yl_bytecode_module_free(module); }
};
using ModulePtr = std::unique_ptr<YLBytecodeModule, ModuleDeleter>;

using Bytes = std::vector<uint8_t>;

// An error record that frees its message.
struct Error : YLBytecodeError {
  Error() { yl_bytecode_error_init(this); }
  ~Error() { yl_bytecode_error_free(this); }
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  std::string text() const { return message != nullptr ? message : ""; }
};

// A module with globals, classes (one extending the other, property initializer, methods), a
// closure, a TRY region, an import call, built-in calls, an ASYNC function and every kind of slot
// storage the builder offers. Its one import is `sample_imports()[0]`.
IrPtr make_sample_module();
std::vector<YLBytecodeImportSpec> sample_imports();

// The service guard: module "qarvi.internal.service_abi_1_11" 1.11.0, one builtin import of
// APPARGUMENTS, one routine returning INTEGER 0, no exports.
IrPtr make_guard_module();
YLBytecodeWriteOptions guard_options(const YLBytecodeImportSpec* import_spec);
YLBytecodeImportSpec guard_import();

// One function "Main" returning a constant, optionally calling the built-in `builtin` first.
IrPtr make_tiny_module(const char* source_name = "tiny.qv", const char* builtin = nullptr);

// Encodes with the writer (verified); fails the current test on refusal.
Bytes encode(const YLIrModule* ir, const YLBytecodeWriteOptions* options = nullptr);
// Encodes without verification, to make images the loader refuses.
Bytes encode_unverified(const YLIrModule* ir, const YLBytecodeWriteOptions* options = nullptr);

// Little-endian patching; refresh_crc recomputes the payload CRC-32 after a payload patch.
void put_u16(Bytes& image, size_t offset, uint16_t value);
void put_u32(Bytes& image, size_t offset, uint32_t value);
void put_u64(Bytes& image, size_t offset, uint64_t value);
uint32_t get_u32(const Bytes& image, size_t offset);
void refresh_crc(Bytes& image);

// A payload written byte by byte, then wrapped in a correct header.
class RawPayload {
 public:
  RawPayload& u8(uint8_t value);
  RawPayload& u16(uint16_t value);
  RawPayload& u32(uint32_t value);
  RawPayload& u64(uint64_t value);
  RawPayload& text(const std::string& value);
  RawPayload& bytes(const Bytes& value);
  RawPayload& span();  // "f", offset 0, line 1, column 1, length 1
  // IR format 1 and the source name, then (minor >= 1) name, version, capabilities 0 and empty
  // import, export and signature tables.
  RawPayload& prologue(uint16_t minor, const std::string& source = "s.qv");
  // Name, version and capabilities only (tables follow by hand).
  RawPayload& identity(const std::string& name = "m", const std::string& version = "1.0.0");
  RawPayload& empty_signature();
  // Function header up to the eight counts (slot count, blocks, registers as given).
  RawPayload& function_header(uint32_t id, uint16_t kind, uint16_t flags, uint32_t slots, uint32_t blocks,
                              uint32_t registers);
  // A complete "return %0" instruction preceded by nothing; caller writes "const.null %0" first.
  RawPayload& instruction(uint16_t opcode, uint32_t result, uint32_t a, uint8_t logical = 0);
  size_t here() const { return data_.size(); }
  const Bytes& data() const { return data_; }

 private:
  Bytes data_;
};

// Header (magic, given minor, flags, ABI minor, correct sizes and CRC) plus the payload.
Bytes raw_image(const RawPayload& payload, uint16_t minor = 3, uint32_t flags = 1, uint16_t abi_minor = 4);

// A minimal valid payload: no globals, classes or functions.
RawPayload empty_module_payload(uint16_t minor = 3);

// A payload with one function "Main" (kind function) of one block "entry.0": const.null, return.
RawPayload one_function_payload(uint16_t minor = 3, uint16_t flags = 0);

}  // namespace bctest

#endif

namespace bctest {
// Expects `decoded` to hold every field of `original`; absent texts read back as the writer's
// defaults, and with `spans_kept` false every span as "<stripped>", 0, 1, 1, 1.
void expect_same_ir(const YLIrModule& original, const YLIrModule& decoded, bool spans_kept);
}  // namespace bctest
