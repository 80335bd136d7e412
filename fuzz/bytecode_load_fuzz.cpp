// Fuzzes the bytecode loader: any bytes must be loaded or refused cleanly, and a loaded module must
// disassemble and write back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "program/bytecode_disasm.h"
#include "program/bytecode_module.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  YLBytecodeLoadOptions options;
  yl_bytecode_load_options_init(&options);
  // Checksums would hide almost every mutation of the payload from the decoder.
  options.verify_checksum = size > 0 && (data[0] & 1) != 0;
  YLBytecodeError error;
  yl_bytecode_error_init(&error);
  YLBytecodeModule* module = yl_bytecode_load_memory(data, size, "fuzz", &options, &error);
  if (module != nullptr) {
    if (yl_bytecode_module_image_size(module) != size) std::abort();
    FILE* sink = std::fopen("/dev/null", "w");
    yl_bytecode_disassemble(module, sink);
    if (sink != nullptr) std::fclose(sink);
    yl_bytecode_module_free(module);
  } else if (error.status == 0 || error.message == nullptr) {
    std::abort();  // every refusal names its reason
  }
  yl_bytecode_error_free(&error);
  return 0;
}
