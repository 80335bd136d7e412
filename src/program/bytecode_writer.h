/* The bytecode writer: encodes a verified IR module plus module metadata (name, version, capabilities,
 * imports, exports, signature) into a bytecode image, writes images to files atomically, and offers
 * the encode-and-load round trip.
 *
 * Ownership: options, import and export records and their texts are borrowed for the call; an encoded image
 * belongs to the caller (free()); a module from yl_bytecode_from_ir holds one reference. The writer
 * validates everything its own loader would refuse before handing anything out, and never checks the
 * loader limits. */
#ifndef QARVI_PROGRAM_BYTECODE_WRITER_H
#define QARVI_PROGRAM_BYTECODE_WRITER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "program/bytecode.h"
#include "program/ir.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define YL_BYTECODE_WRITE_OPTIONS_STRUCT_SIZE 104u
#define YL_BYTECODE_IMPORT_SPEC_STRUCT_SIZE 48u
#define YL_BYTECODE_EXPORT_SPEC_STRUCT_SIZE 32u

typedef struct YLBytecodeImportSpec {
  uint32_t struct_size; /* at least 48 */
  const char* module_name;
  const char* version_constraint; /* may be NULL or empty */
  const char* symbol;
  const char* local_name; /* NULL or empty: the symbol */
  uint32_t kind;          /* YLModuleSymbolKind */
  uint8_t optional;       /* 0 or 1 */
} YLBytecodeImportSpec;

typedef struct YLBytecodeExportSpec {
  uint32_t struct_size; /* at least 32 */
  const char* symbol;
  const char* target_name; /* NULL or empty: the symbol */
  uint32_t kind;           /* YLModuleSymbolKind */
} YLBytecodeExportSpec;

typedef struct YLBytecodeWriteOptions {
  uint32_t struct_size;       /* 104 */
  uint32_t flags;             /* YL_BYTECODE_FLAG_SOURCE_SPANS [1]; no other bit */
  const char* module_name;    /* NULL or empty: derived from the IR source name */
  const char* module_version; /* NULL or empty: "0.0.0" */
  YLCapabilityMask required_capabilities;
  const YLBytecodeImportSpec* imports;
  uint64_t import_count;
  const YLBytecodeExportSpec* exports;
  uint64_t export_count;
  const char* signature_algorithm;
  const char* signer_name;
  const uint8_t* signature;
  uint64_t signature_size;
  uint8_t metadata_declared; /* set and no exports given: export nothing; clear: the default table */
} YLBytecodeWriteOptions;

/* Clears the record, sets struct_size 104, flags 1 and the version "0.0.0". NULL is ignored. A NULL
 * record or one with struct_size below 104 passed to the writer means these defaults. */
void yl_bytecode_write_options_init(YLBytecodeWriteOptions* options);

/* Encodes `ir` (which must pass yl_ir_verify) with `write_options` into a new image stored through
 * `out_image` (free()) and `out_size`. False without an image, `error` filled, on any refusal. */
bool yl_bytecode_encode_ir(const YLIrModule* ir, const YLBytecodeWriteOptions* write_options,
                           uint8_t** out_image, size_t* out_size, YLBytecodeError* error);

/* Encodes `ir`, then writes the image atomically to `path`; the image is freed either way. */
bool yl_bytecode_write_ir_file(const YLIrModule* ir, const char* path,
                               const YLBytecodeWriteOptions* write_options, YLBytecodeError* error);

/* Writes a loaded module's stored image byte for byte (so the file keeps the module id). */
bool yl_bytecode_write_file(const YLBytecodeModule* module, const char* path, YLBytecodeError* error);

/* Writes `size` bytes of `image` to `path` through a temporary file beside it and one atomic rename:
 * a reader sees the old file or the complete new one, and no temporary file is left on failure. */
bool yl_bytecode_write_image_file(const void* image, size_t size, const char* path, YLBytecodeError* error);

/* Encodes `ir` and loads the image (origin: the IR source name); a new module holding one reference,
 * or NULL with the writer's or the loader's error. */
YLBytecodeModule* yl_bytecode_from_ir(const YLIrModule* ir, const YLBytecodeWriteOptions* write_options,
                                      const YLBytecodeLoadOptions* load_options, YLBytecodeError* error);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(YLBytecodeWriteOptions) == 104, "YLBytecodeWriteOptions layout");
static_assert(sizeof(YLBytecodeImportSpec) == 48, "YLBytecodeImportSpec layout");
static_assert(sizeof(YLBytecodeExportSpec) == 32, "YLBytecodeExportSpec layout");
#endif

#endif
