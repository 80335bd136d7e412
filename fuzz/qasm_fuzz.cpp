// Fuzzes the qasm parser: any text must parse or be refused with one diagnostic; what parses and
// passes the writer must load again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "program/bytecode_module.h"
#include "program/bytecode_writer.h"
#include "program/qasm.h"
#include "runtime/diagnostics.h"

namespace {

// The verifier allocates for every declared value before it looks at anything; a text declaring far
// more values than instructions cannot verify, so it is not worth gigabytes per run.
bool value_counts_plausible(const YLIrModule* ir) {
  for (uint64_t f = 0; f < ir->function_count; ++f) {
    uint64_t instructions = 0;
    for (uint64_t b = 0; b < ir->functions[f].block_count; ++b)
      instructions += ir->functions[f].blocks[b].instruction_count;
    if (ir->functions[f].register_count > instructions) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  YLDiag diagnostics;
  yl_diag_init(&diagnostics);
  YLQasmDocument* document =
      yl_qasm_parse(reinterpret_cast<const char*>(data), size, "fuzz.qasm", &diagnostics);
  if (document == nullptr) {
    if (diagnostics.count != 1) std::abort();
  } else if (value_counts_plausible(yl_qasm_document_ir(document))) {
    YLBytecodeError error;
    yl_bytecode_error_init(&error);
    uint8_t* image = nullptr;
    size_t image_size = 0;
    if (yl_bytecode_encode_ir(yl_qasm_document_ir(document), yl_qasm_document_write_options(document), &image,
                              &image_size, &error)) {
      // The writer never hands out an image its own loader refuses (loader limits aside).
      YLBytecodeModule* module = yl_bytecode_load_memory(image, image_size, nullptr, nullptr, &error);
      if (module == nullptr && error.status != YL_BYTECODE_LIMIT_EXCEEDED) std::abort();
      yl_bytecode_module_free(module);
      std::free(image);
    } else if (error.status == 0) {
      std::abort();
    }
    yl_bytecode_error_free(&error);
  }
  yl_qasm_document_free(document);
  yl_diag_free(&diagnostics);
  return 0;
}
