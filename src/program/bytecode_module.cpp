/* Loading, sharing, verifying and reading bytecode modules. */
#include "program/bytecode_module.h"

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "program/bytecode_internal.h"
#include "program/bytecode_reader.h"
#include "program/ir_verify.h"
#include "program/prepared_module.h"
#include "runtime/diagnostics.h"
#include "runtime/platform.h"
#include "runtime/sha256.h"

using namespace qarvi::program;

namespace {

// Turns raw images into reference-counted modules and answers questions about them. A file load
// checks the size, reads the bytes and hands them to the memory load, which decodes, optionally
// verifies, then prepares the module; failure after decoding drops it through the normal free
// path. The count is a plain integer field in a C-compatible record, so retain and free reach it
// through this atomic view. Verification covers identity, imports, exports, signature texts and
// then the IR, stopping at the first failure. Accessors accept a null module and return borrowed
// pointers or plain values.
std::atomic_ref<uint64_t> reference_count(YLBytecodeModule* module) {
  return std::atomic_ref<uint64_t>(module->reference_count);
}

// Runs once the last reference is gone, so no locking is needed. Texts inside the import and
// export records are separate allocations and must be freed before the arrays that hold their
// pointers.
void destroy_module(YLBytecodeModule* module) {
  yl_bytecode_prepared_module_free(module->prepared);
  std::free(module->name);
  std::free(module->version);
  // The array pointer is tested along with the index, so a record with a count but no array can
  // still be released.
  for (uint64_t i = 0; module->imports != nullptr && i < module->import_count; ++i) {
    YLBytecodeImport& record = module->imports[i];
    std::free(record.module_name);
    std::free(record.version_constraint);
    std::free(record.symbol);
    std::free(record.local_name);
  }
  std::free(module->imports);
  for (uint64_t i = 0; module->exports != nullptr && i < module->export_count; ++i) {
    std::free(module->exports[i].symbol);
    std::free(module->exports[i].target_name);
  }
  std::free(module->exports);
  std::free(module->signature_algorithm);
  std::free(module->signer_name);
  std::free(module->signature);
  std::free(module->image);
  std::free(module->origin);
  yl_ir_module_free(module->ir);
  std::free(module);
}

// Always returns false, so a check can report and fail in one statement. The recorded offset is 0
// because these rules concern decoded contents, not a position in the image. The format attribute
// lets the compiler check the arguments against the format text.
bool fail_verify(YLBytecodeError* error, const char* code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
bool fail_verify(YLBytecodeError* error, const char* code, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  ylb_set_error_v(error, YL_BYTECODE_VERIFICATION_FAILED, 0, code, format, arguments);
  va_end(arguments);
  return false;
}

bool verify_imports(const YLBytecodeModule& module, YLBytecodeError* error) {
  std::vector<const char*> local_names;
  for (uint64_t i = 0; i < module.import_count; ++i) local_names.push_back(module.imports[i].local_name);
  // Computed for the whole list up front instead of comparing each pair. An entry is flagged when
  // a later one matches it ignoring ASCII case, so for "a", "b", "A" the failure is reported at
  // index 0, not at index 2.
  std::vector<bool> duplicated = ylb_later_duplicates(local_names);
  for (uint64_t i = 0; i < module.import_count; ++i) {
    const YLBytecodeImport& record = module.imports[i];
    if (!yl_bytecode_text_is_printable(record.module_name) || !yl_bytecode_text_is_printable(record.symbol) ||
        !yl_bytecode_text_is_printable(record.local_name) || record.kind < 1 || record.kind > 6) {
      return fail_verify(error, "YLB5202", "import %zu has invalid metadata", static_cast<size_t>(i));
    }
    if (duplicated[i])
      return fail_verify(error, "YLB5202", "duplicate import local name '%s'", record.local_name);
  }
  return true;
}

bool verify_exports(const YLBytecodeModule& module, YLBytecodeError* error) {
  std::vector<const char*> symbols;
  for (uint64_t i = 0; i < module.export_count; ++i) symbols.push_back(module.exports[i].symbol);
  std::vector<bool> duplicated = ylb_later_duplicates(symbols);
  // Built once for the whole table, so each export costs a hash lookup rather than a scan of the
  // IR.
  YlbExportIndex targets(module.ir);
  for (uint64_t i = 0; i < module.export_count; ++i) {
    const YLBytecodeExport& record = module.exports[i];
    uint32_t resolved = YL_IR_NONE;
    // The target name is resolved again and must give the stored id: if "main" resolves to
    // function 3 but the record says 5, the export is refused. Kinds 5 and 6 pass the range test
    // but never resolve, so exports of those kinds fail here as well.
    if (!yl_bytecode_text_is_printable(record.symbol) || !yl_bytecode_text_is_printable(record.target_name) ||
        record.kind < 1 || record.kind > 6 || !targets.resolve(record.kind, record.target_name, &resolved) ||
        resolved != record.target_id) {
      return fail_verify(error, "YLB5203", "export %zu does not resolve to its declared local target",
                         static_cast<size_t>(i));
    }
    if (duplicated[i]) return fail_verify(error, "YLB5203", "duplicate export symbol '%s'", record.symbol);
  }
  return true;
}

bool verify_ir(const YLBytecodeModule& module, YLBytecodeError* error) {
  YLDiag diagnostics;
  yl_diag_init(&diagnostics);
  // Both conditions are needed: the verifier must return true and must have left no error among
  // the diagnostics.
  bool passed = yl_ir_verify(module.ir, &diagnostics) && !yl_diag_has_errors(&diagnostics);
  if (!passed) {
    // Only the first diagnostic goes into the error message. With none recorded, all four inserted
    // texts are empty and the general sentence stands alone. The message has to be formatted
    // before the diagnostics are freed, because it reads their code and text.
    const YLDiagItem* first = diagnostics.count > 0 ? &diagnostics.items[0] : nullptr;
    fail_verify(error, "YLB5101", "decoded bytecode failed structural verification%s%s%s%s",
                first ? ": " : "", first ? first->code : "", first ? " " : "",
                first && first->message ? first->message : "");
  }
  yl_diag_free(&diagnostics);
  return passed;
}

// Reads eight bytes as a big-endian number on either kind of host, so bytes 00 01 02 03 04 05 06
// 07 give 0x0001020304050607. Copying with memcpy avoids any alignment requirement on the source.
uint64_t load_be64(const uint8_t* bytes) {
  uint64_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap64(value);
  return value;
}

}  // namespace

extern "C" {

YLBytecodeModule* yl_bytecode_load_memory(const void* image, size_t size, const char* origin,
                                          const YLBytecodeLoadOptions* load_options, YLBytecodeError* error) {
  YLBytecodeLoadOptions options = ylb_effective_load_options(load_options);
  YLBytecodeModule* module =
      ylb_decode_image(static_cast<const uint8_t*>(image), size, origin, options, error);
  if (module == nullptr) return nullptr;
  // With this option off, the module is still decoded and prepared, but it does not get the
  // verified flag. The flag is set only after verification succeeds, and a direct call to
  // yl_bytecode_verify does not set it, since that function takes a const module.
  if (options.verify_structure) {
    if (!yl_bytecode_verify(module, error)) {
      yl_bytecode_module_free(module);
      return nullptr;
    }
    module->flags |= YL_BYTECODE_FLAG_VERIFIED;
  }
  if (!yl_bytecode_prepare_module(module, error)) {
    yl_bytecode_module_free(module);
    return nullptr;
  }
  return module;
}

YLBytecodeModule* yl_bytecode_load_file(const char* path, const YLBytecodeLoadOptions* load_options,
                                        YLBytecodeError* error) {
  ylb_prepare_error(error);
  if (path == nullptr || path[0] == '\0') {
    ylb_set_error(error, YL_BYTECODE_INVALID_ARGUMENT, 0, "YLB5001", "bytecode path is empty");
    return nullptr;
  }
  YLBytecodeLoadOptions options = ylb_effective_load_options(load_options);
  uint64_t size = 0;
  if (!yl_platform_file_size(path, &size)) {
    ylb_set_error(error, YL_BYTECODE_IO_ERROR, 0, "YLB5003", "cannot stat '%s'", path);
    return nullptr;
  }
  // Checked before allocating, so an oversized file costs no memory. A file of exactly the limit
  // is accepted.
  if (size > options.limits.max_image_bytes) {
    ylb_set_error(error, YL_BYTECODE_LIMIT_EXCEEDED, 0, "YLB5008",
                  "bytecode file size %lu exceeds loader limit", static_cast<unsigned long>(size));
    return nullptr;
  }
  FILE* file = yl_platform_fopen(path, "rb");
  if (file == nullptr) {
    ylb_set_error(error, YL_BYTECODE_IO_ERROR, 0, "YLB5003", "cannot open '%s': %s", path,
                  std::strerror(errno));
    return nullptr;
  }
  // An empty file still gets a one-byte buffer, so the request is never for zero bytes.
  uint8_t* buffer = static_cast<uint8_t*>(yl_xmalloc(size == 0 ? 1 : static_cast<size_t>(size)));
  size_t read = std::fread(buffer, 1, static_cast<size_t>(size), file);
  bool closed = std::fclose(file) == 0;
  // The file is already closed here, whatever the read result. A file that shrinks after its size
  // was taken, say from 1000 to 600 bytes, gives a short read and an error whose offset is 600.
  if (read != size || !closed) {
    std::free(buffer);
    ylb_set_error(error, YL_BYTECODE_IO_ERROR, read, "YLB5003", "cannot read complete bytecode file '%s'",
                  path);
    return nullptr;
  }
  // The path becomes the module's origin. The buffer can be freed whatever the outcome, because a
  // loaded module keeps its own copy of the image.
  YLBytecodeModule* module =
      yl_bytecode_load_memory(buffer, static_cast<size_t>(size), path, &options, error);
  std::free(buffer);
  return module;
}

YLBytecodeModule* yl_bytecode_module_retain(YLBytecodeModule* module) {
  // Relaxed ordering is enough because the caller already holds a reference, so the count cannot
  // reach zero meanwhile.
  if (module != nullptr) reference_count(module).fetch_add(1, std::memory_order_relaxed);
  return module;
}

void yl_bytecode_module_free(YLBytecodeModule* module) {
  if (module == nullptr) return;
  /* Release ordering on every drop and acquire on the last, so the freeing thread sees every other
   * holder's reads completed. */
  if (reference_count(module).fetch_sub(1, std::memory_order_acq_rel) == 1) destroy_module(module);
}

// Replaces the text without synchronisation and invalidates pointers obtained earlier from
// yl_bytecode_module_origin, so call it before the module is shared.
void yl_bytecode_module_set_origin(YLBytecodeModule* module, const char* origin) {
  if (module == nullptr) return;
  std::free(module->origin);
  module->origin = yl_xstrdup(origin != nullptr && origin[0] != '\0' ? origin : "<memory>");
}

bool yl_bytecode_verify(const YLBytecodeModule* module, YLBytecodeError* error) {
  ylb_prepare_error(error);
  if (module == nullptr || module->ir == nullptr) {
    ylb_set_error(error, YL_BYTECODE_INVALID_ARGUMENT, 0, "YLB5001",
                  "bytecode verification requires a loaded module");
    return false;
  }
  if (!yl_bytecode_text_is_printable(module->name) || !yl_bytecode_text_is_printable(module->version)) {
    return fail_verify(error, "YLB5201", "bytecode module has invalid identity metadata");
  }
  // Metadata is checked before the IR, so when both are bad the error names the metadata.
  if (!verify_imports(*module, error) || !verify_exports(*module, error)) return false;
  if (module->signature_size > 0 && (!yl_bytecode_text_is_printable(module->signature_algorithm) ||
                                     !yl_bytecode_text_is_printable(module->signer_name))) {
    return fail_verify(error, "YLB5204", "module signature metadata is incomplete");
  }
  return verify_ir(*module, error);
}

const YLIrModule* yl_bytecode_ir_module(const YLBytecodeModule* module) {
  return module ? module->ir : nullptr;
}
uint32_t yl_bytecode_module_format_major(const YLBytecodeModule* module) {
  return module ? module->format_major : 0;
}
uint32_t yl_bytecode_module_format_minor(const YLBytecodeModule* module) {
  return module ? module->format_minor : 0;
}
uint32_t yl_bytecode_module_vm_abi_major(const YLBytecodeModule* module) {
  return module ? module->vm_abi_major : 0;
}
uint32_t yl_bytecode_module_vm_abi_minor(const YLBytecodeModule* module) {
  return module ? module->vm_abi_minor : 0;
}
uint32_t yl_bytecode_module_flags(const YLBytecodeModule* module) {
  return module ? module->flags : 0;
}
uint32_t yl_bytecode_module_checksum(const YLBytecodeModule* module) {
  return module ? module->checksum : 0;
}
uint64_t yl_bytecode_module_image_size(const YLBytecodeModule* module) {
  return module ? module->image_size : 0;
}

const char* yl_bytecode_module_origin(const YLBytecodeModule* module) {
  return module != nullptr && module->origin != nullptr ? module->origin : "<memory>";
}

const char* yl_bytecode_module_source_name(const YLBytecodeModule* module) {
  return yl_ir_module_source_name(module != nullptr ? module->ir : nullptr);
}

// The fallback serves display only. Verification reads the field itself, so a missing name is not
// hidden by it.
const char* yl_bytecode_module_name(const YLBytecodeModule* module) {
  return module != nullptr && module->name != nullptr ? module->name : "<module>";
}

const char* yl_bytecode_module_version(const YLBytecodeModule* module) {
  return module != nullptr && module->version != nullptr ? module->version : "0.0.0";
}

YLCapabilityMask yl_bytecode_module_required_capabilities(const YLBytecodeModule* module) {
  return module ? module->required_capabilities : 0;
}

const uint8_t* yl_bytecode_module_id(const YLBytecodeModule* module) {
  return module ? module->module_id : nullptr;
}
uint64_t yl_bytecode_module_id_high64(const YLBytecodeModule* module) {
  return module ? load_be64(module->module_id) : 0;
}
// Takes digest bytes 8 to 15, the half following those of yl_bytecode_module_id_high64. Together
// they cover the first 16 of the 32 bytes, so comparing both is weaker than comparing the full id.
uint64_t yl_bytecode_module_id_low64(const YLBytecodeModule* module) {
  return module ? load_be64(module->module_id + 8) : 0;
}

// The buffer must hold 65 bytes: two digits for each of the 32 id bytes, plus the terminating
// zero.
void yl_bytecode_module_id_hex(const YLBytecodeModule* module, char* out) {
  if (out == nullptr) return;
  if (module == nullptr) {
    out[0] = '\0';
    return;
  }
  yl_hex_encode(module->module_id, sizeof module->module_id, out, 65);
}

uint64_t yl_bytecode_module_function_count(const YLBytecodeModule* module) {
  return yl_ir_module_function_count(module != nullptr ? module->ir : nullptr);
}
uint64_t yl_bytecode_module_class_count(const YLBytecodeModule* module) {
  return yl_ir_module_class_count(module != nullptr ? module->ir : nullptr);
}
uint64_t yl_bytecode_module_import_count(const YLBytecodeModule* module) {
  return module ? module->import_count : 0;
}
uint64_t yl_bytecode_module_export_count(const YLBytecodeModule* module) {
  return module ? module->export_count : 0;
}

// Copies the record but not its texts, so they must not be freed by the caller and last only as
// long as the module. On failure the output is left untouched.
bool yl_bytecode_module_import_at(const YLBytecodeModule* module, uint64_t index, YLBytecodeImport* out) {
  if (module == nullptr || out == nullptr || index >= module->import_count) return false;
  *out = module->imports[index];
  return true;
}

bool yl_bytecode_module_export_at(const YLBytecodeModule* module, uint64_t index, YLBytecodeExport* out) {
  if (module == nullptr || out == nullptr || index >= module->export_count) return false;
  *out = module->exports[index];
  return true;
}

const char* yl_bytecode_module_signature_algorithm(const YLBytecodeModule* module) {
  return module != nullptr && module->signature_algorithm != nullptr ? module->signature_algorithm : "";
}

const char* yl_bytecode_module_signer_name(const YLBytecodeModule* module) {
  return module != nullptr && module->signer_name != nullptr ? module->signer_name : "";
}

// An absent signature gives a null pointer and length 0, so the length never keeps a stale value.
const uint8_t* yl_bytecode_module_signature(const YLBytecodeModule* module, uint64_t* out_length) {
  bool present = module != nullptr && module->signature_size > 0;
  if (out_length != nullptr) *out_length = present ? module->signature_size : 0;
  return present ? module->signature : nullptr;
}

}  // extern "C"
