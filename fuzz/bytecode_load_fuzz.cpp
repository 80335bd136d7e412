// Fuzzes the bytecode loader: any bytes must be loaded or refused cleanly; a loaded module must
// disassemble, and a verified one in the writer's own header form must survive the qasm text: print,
// parse and encode again give the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "program/bytecode_disasm.h"
#include "program/bytecode_module.h"
#include "program/bytecode_writer.h"
#include "program/crc32.h"
#include "program/qasm.h"

namespace {

uint32_t abi_floor(const YLBytecodeModule* module) {
  const char* builtins[64];
  size_t count = 0;
  for (uint64_t i = 0; i < yl_bytecode_module_import_count(module) && count < 64; ++i) {
    YLBytecodeImport record;
    yl_bytecode_module_import_at(module, i, &record);
    if (record.kind == YL_MODULE_SYMBOL_BUILTIN) builtins[count++] = record.symbol;
  }
  return yl_bytecode_module_abi_floor(yl_bytecode_ir_module(module), builtins, count);
}

void check_text_round_trip(const YLBytecodeModule* module, const uint8_t* data, size_t size) {
  if (size > 4096 || yl_bytecode_module_format_minor(module) != 3 ||
      yl_bytecode_module_import_count(module) > 64 ||
      yl_bytecode_module_vm_abi_minor(module) != abi_floor(module) ||
      yl_bytecode_module_checksum(module) != yl_crc32(data + 64, size - 64) ||
      (yl_bytecode_module_flags(module) & YL_BYTECODE_FLAG_SOURCE_SPANS) == 0) {
    // Another header than the writer's, or stripped spans, which the writer rewrites as "<stripped>"
    // whatever the image held: the bytes cannot match. Or too slow to check every run.
    return;
  }
  char* text = nullptr;
  size_t length = 0;
  FILE* stream = open_memstream(&text, &length);
  yl_qasm_print(module, stream);
  std::fclose(stream);
  YLDiag diagnostics;
  yl_diag_init(&diagnostics);
  YLQasmDocument* document = yl_qasm_parse(text, length, "fuzz", &diagnostics);
  if (document == nullptr) std::abort();
  YLBytecodeError error;
  yl_bytecode_error_init(&error);
  uint8_t* image = nullptr;
  size_t image_size = 0;
  if (!yl_bytecode_encode_ir(yl_qasm_document_ir(document), yl_qasm_document_write_options(document), &image,
                             &image_size, &error)) {
    std::abort();
  }
  if (image_size != size || std::memcmp(image, data, size) != 0) std::abort();
  std::free(image);
  yl_bytecode_error_free(&error);
  yl_qasm_document_free(document);
  yl_diag_free(&diagnostics);
  std::free(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  YLBytecodeLoadOptions options;
  yl_bytecode_load_options_init(&options);
  // Checksums would hide almost every mutation of the payload from the decoder.
  options.verify_checksum = size > 0 && (data[size - 1] & 1) != 0;
  YLBytecodeError error;
  yl_bytecode_error_init(&error);
  YLBytecodeModule* module = yl_bytecode_load_memory(data, size, "fuzz", &options, &error);
  if (module != nullptr) {
    if (yl_bytecode_module_image_size(module) != size) std::abort();
    FILE* sink = std::fopen("/dev/null", "w");
    yl_bytecode_disassemble(module, sink);
    if (sink != nullptr) std::fclose(sink);
    if (yl_bytecode_module_flags(module) & YL_BYTECODE_FLAG_VERIFIED)
      check_text_round_trip(module, data, size);
    yl_bytecode_module_free(module);
  } else if (error.status == 0 || error.message == nullptr) {
    std::abort();  // every refusal names its reason
  }
  yl_bytecode_error_free(&error);
  return 0;
}
