/* Bytecode modules: the records of the ".qbc" image format and of a decoded module, the error record
 * and status codes of the whole bytecode layer, the loader limits and options, and the rules the
 * reader and the writer share (default module name, export-target resolution, interface floor).
 *
 * Ownership: the caller owns every error, limits and options record it passes; an error record owns
 * its message until yl_bytecode_error_free. A YLBytecodeModule is reference-counted and owns
 * everything it points to (see program/bytecode_module.h for loading, sharing and accessors); holders
 * read it through the accessors and never change it. */
#ifndef QARVI_PROGRAM_BYTECODE_H
#define QARVI_PROGRAM_BYTECODE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "program/ir.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* --- Image layout ------------------------------------------------------------------------------ */

#define YL_BYTECODE_MAGIC "YLANGBC" /* followed by a zero byte: 8 bytes at offset 0 */
#define YL_BYTECODE_HEADER_SIZE 64u
#define YL_BYTECODE_FORMAT_MAJOR 1u
#define YL_BYTECODE_FORMAT_MINOR 3u /* newest minor read; every image written has it */
#define YL_BYTECODE_BYTE_ORDER_MARK 0x01020304u
#define YL_BYTECODE_LAYOUT_VERSION 1u
#define YL_BYTECODE_VM_ABI_MAJOR 1u
#define YL_BYTECODE_VM_ABI_MINOR 12u     /* newest VM interface this runtime provides */
#define YL_BYTECODE_VM_ABI_BASE_MINOR 4u /* interface floor of a module using no newer built-in */

/* Header offsets. */
#define YL_BYTECODE_OFFSET_FORMAT_MAJOR 8u
#define YL_BYTECODE_OFFSET_FORMAT_MINOR 10u
#define YL_BYTECODE_OFFSET_HEADER_SIZE 12u
#define YL_BYTECODE_OFFSET_FLAGS 16u
#define YL_BYTECODE_OFFSET_BYTE_ORDER 20u
#define YL_BYTECODE_OFFSET_IMAGE_SIZE 24u
#define YL_BYTECODE_OFFSET_PAYLOAD_OFFSET 32u
#define YL_BYTECODE_OFFSET_PAYLOAD_SIZE 40u
#define YL_BYTECODE_OFFSET_PAYLOAD_CRC32 48u
#define YL_BYTECODE_OFFSET_LAYOUT_VERSION 52u
#define YL_BYTECODE_OFFSET_VM_ABI_MAJOR 56u
#define YL_BYTECODE_OFFSET_VM_ABI_MINOR 58u
#define YL_BYTECODE_OFFSET_RESERVED 60u

/* Image and module flags. */
#define YL_BYTECODE_FLAG_SOURCE_SPANS 0x1u /* image: spans carried as held */
#define YL_BYTECODE_FLAG_VERIFIED 0x2u     /* module only: verified while loading */

/* Module symbol kinds (the same numbering in the semantic model, the format and the linker). */
typedef enum YLModuleSymbolKind {
  YL_MODULE_SYMBOL_NONE = 0,
  YL_MODULE_SYMBOL_FUNCTION = 1,
  YL_MODULE_SYMBOL_PROCEDURE = 2,
  YL_MODULE_SYMBOL_CLASS = 3,
  YL_MODULE_SYMBOL_GLOBAL = 4,
  YL_MODULE_SYMBOL_NATIVE = 5,
  YL_MODULE_SYMBOL_BUILTIN = 6
} YLModuleSymbolKind;

/* What a module, package or bundle requires. */
typedef uint64_t YLCapabilityMask;
#define YL_CAPABILITY_FILE_READ 0x1ull
#define YL_CAPABILITY_FILE_WRITE 0x2ull
#define YL_CAPABILITY_NETWORK 0x4ull
#define YL_CAPABILITY_GUI 0x40ull
#define YL_CAPABILITY_POSTGRESQL 0x80ull
#define YL_CAPABILITY_APP_DATA 0x100ull
#define YL_CAPABILITY_TOTP 0x200ull

/* --- Status and errors ------------------------------------------------------------------------- */

typedef enum YLBytecodeStatus {
  YL_BYTECODE_OK = 0,
  YL_BYTECODE_INVALID_ARGUMENT = 1,
  YL_BYTECODE_OUT_OF_MEMORY = 2, /* for callers; this layer never sets it */
  YL_BYTECODE_IO_ERROR = 3,
  YL_BYTECODE_BAD_MAGIC = 4,
  YL_BYTECODE_UNSUPPORTED_VERSION = 5,
  YL_BYTECODE_TRUNCATED = 6,
  YL_BYTECODE_CORRUPT = 7,
  YL_BYTECODE_LIMIT_EXCEEDED = 8,
  YL_BYTECODE_CHECKSUM_MISMATCH = 9,
  YL_BYTECODE_VERIFICATION_FAILED = 10
} YLBytecodeStatus;

#define YL_BYTECODE_ERROR_STRUCT_SIZE 40u

/* The error record of the bytecode layer. `offset` is a header offset for header errors, the offset
 * within the payload (payload byte 0 is image byte 64) for payload errors, the bytes transferred for
 * short reads and writes, else 0. */
typedef struct YLBytecodeError {
  uint32_t struct_size; /* 40 once initialised */
  uint32_t status;      /* YLBytecodeStatus */
  uint64_t offset;
  char code[16]; /* NUL-terminated, such as "YLB5007" */
  char* message; /* owned by the record */
} YLBytecodeError;

/* Sets struct_size 40 and clears status, offset, code and message. NULL is ignored. */
void yl_bytecode_error_init(YLBytecodeError* error);

/* Frees the message and clears the whole record, struct_size included. NULL is ignored. */
void yl_bytecode_error_free(YLBytecodeError* error);

/* Writes "bytecode:%lu: error %s: %s\n" (offset, code or "YLB5000", message or the status name) to
 * `stream` (standard error when NULL); nothing for a NULL record or status 0. */
void yl_bytecode_error_print(const YLBytecodeError* error, FILE* stream);

/* "ok", "invalid argument", ... "verification failed"; "unknown bytecode status" otherwise. */
const char* yl_bytecode_status_name(uint32_t status);

/* "function", "procedure", "class", "global", "native", "builtin"; "unknown" otherwise. */
const char* yl_bytecode_symbol_kind_name(uint32_t kind);

/* --- Loader limits and options ----------------------------------------------------------------- */

#define YL_BYTECODE_LIMITS_STRUCT_SIZE 72u
#define YL_BYTECODE_LOAD_OPTIONS_STRUCT_SIZE 88u

typedef struct YLBytecodeLimits {
  uint32_t struct_size;                  /* 72 */
  uint64_t max_image_bytes;              /* 536870912 */
  uint32_t max_text_bytes;               /* 16777216 */
  uint32_t max_globals;                  /* 100000 */
  uint32_t max_classes;                  /* 100000 */
  uint32_t max_functions;                /* 100000 */
  uint32_t max_slots_per_function;       /* 100000 */
  uint32_t max_blocks_per_function;      /* 100000 */
  uint32_t max_instructions_per_block;   /* 1000000 */
  uint32_t max_operands_per_instruction; /* 1000000 */
  uint32_t max_imports;                  /* 100000 */
  uint32_t max_exports;                  /* 100000 */
  uint32_t max_signature_bytes;          /* 16777216 */
  uint64_t max_total_records;            /* 10000000 */
} YLBytecodeLimits;

typedef struct YLBytecodeLoadOptions {
  uint32_t struct_size; /* 88 */
  YLBytecodeLimits limits;
  uint8_t verify_checksum;  /* 1: compare the payload CRC-32 */
  uint8_t verify_structure; /* 1: run yl_bytecode_verify after decoding */
} YLBytecodeLoadOptions;

/* Clear the record, set struct_size and the defaults. NULL is ignored. */
void yl_bytecode_limits_init(YLBytecodeLimits* limits);
void yl_bytecode_load_options_init(YLBytecodeLoadOptions* options);

/* --- Decoded module ---------------------------------------------------------------------------- */

/* One import record; in a module the texts are owned by it, in a copy from
 * yl_bytecode_module_import_at they are borrowed from the module. */
typedef struct YLBytecodeImport {
  char* module_name;
  char* version_constraint; /* possibly empty */
  char* symbol;
  char* local_name;
  uint32_t kind;    /* YLModuleSymbolKind */
  uint8_t optional; /* 0 or 1 */
} YLBytecodeImport;

/* One export record (texts owned or borrowed as for imports). */
typedef struct YLBytecodeExport {
  char* symbol;
  char* target_name;
  uint32_t kind;      /* YLModuleSymbolKind */
  uint32_t target_id; /* index of the function, class or global the target names */
} YLBytecodeExport;

struct YLBytecodePreparedModule;

/* A decoded bytecode module. Immutable once loaded (only its creator may replace the origin before
 * sharing it); the reference count is changed atomically only (bytecode_module.h). */
typedef struct YLBytecodeModule {
  uint64_t reference_count; /* accessed atomically */
  uint32_t format_major;
  uint32_t format_minor;
  uint32_t vm_abi_major;
  uint32_t vm_abi_minor;
  uint32_t flags;        /* YL_BYTECODE_FLAG_SOURCE_SPANS | YL_BYTECODE_FLAG_VERIFIED */
  uint32_t checksum;     /* payload CRC-32 as stored */
  uint8_t module_id[32]; /* SHA-256 of the whole image */
  uint8_t* image;        /* byte-for-byte copy of the loaded image */
  uint64_t image_size;
  char* origin;
  char* name;
  char* version;
  YLCapabilityMask required_capabilities;
  YLBytecodeImport* imports;
  uint64_t import_count;
  YLBytecodeExport* exports;
  uint64_t export_count;
  char* signature_algorithm;
  char* signer_name;
  uint8_t* signature;
  uint64_t signature_size;
  YLIrModule* ir;
  struct YLBytecodePreparedModule* prepared;
} YLBytecodeModule;

/* --- Rules shared by the reader and the writer ------------------------------------------------- */

/* The module name derived from a path: the text after the last '/' or '\\', cut at its last '.'
 * unless that is its first character, "module" when empty, every byte outside A-Z a-z 0-9 _ - . turned
 * into '_'. Returns a new text (free()); NULL path gives "module". */
char* yl_bytecode_default_module_name(const char* path);

/* The id of the export target `name` of `kind` ignoring ASCII case, first match: kind 1 the first
 * function of kind function, 2 the first procedure, 3 the first class, 4 the first global (its index).
 * Kinds 5 and 6 and everything else never resolve. True with *out_id set on success. */
bool yl_bytecode_resolve_export_target(const YLIrModule* ir, uint32_t kind, const char* name,
                                       uint32_t* out_id);

/* The minimum VM-interface minor that the built-in with catalog id `builtin_id` requires (4 for ids
 * up to 106, unknown ids and 0). */
uint32_t yl_bytecode_builtin_abi_floor(uint32_t builtin_id);

/* The ABI floor of a module: the largest of 4, the floors of the built-ins named by its call.builtin
 * instructions and those of `builtin_imports` (symbols of imports of kind builtin; may be NULL when
 * `builtin_import_count` is 0). */
uint32_t yl_bytecode_module_abi_floor(const YLIrModule* ir, const char* const* builtin_imports,
                                      size_t builtin_import_count);

/* True when `text` is nonempty and holds no byte below 0x20 and no 0x7F (bytes from 0x80 are
 * allowed): the rule for every module metadata text. */
bool yl_bytecode_text_is_printable(const char* text);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(YLBytecodeError) == 40, "YLBytecodeError layout");
static_assert(sizeof(YLBytecodeLimits) == 72, "YLBytecodeLimits layout");
static_assert(sizeof(YLBytecodeLoadOptions) == 88, "YLBytecodeLoadOptions layout");
#endif

#endif
