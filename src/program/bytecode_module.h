/* Bytecode module objects: loading images from memory and files (decode, verify, prepare), sharing by
 * atomic reference counting, the metadata verifier, and the accessors through which the linker, the
 * VM, sessions and tasks read a module.
 *
 * Ownership: every load returns a module holding one reference for the caller; retain adds one and
 * yl_bytecode_module_free drops one, the last drop frees everything. A loaded module is immutable
 * (its creator alone may replace the origin before sharing it), so any number of threads may read it
 * and retain or release it at once. Texts and arrays handed out are borrowed and live as long as the
 * module. Every accessor accepts NULL and then answers the documented default. */
#ifndef QARVI_PROGRAM_BYTECODE_MODULE_H
#define QARVI_PROGRAM_BYTECODE_MODULE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "program/bytecode.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Decodes `size` bytes of `image` (which stays the caller's), verifies it unless the options say
 * otherwise (setting YL_BYTECODE_FLAG_VERIFIED), and prepares its tables. `origin` names the source
 * ("<memory>" when NULL or empty); NULL or short options mean the defaults. A new module, or NULL with
 * `error` (optional) filled with the first failure. */
YLBytecodeModule* yl_bytecode_load_memory(const void* image, size_t size, const char* origin,
                                          const YLBytecodeLoadOptions* load_options, YLBytecodeError* error);

/* Reads the whole regular file at `path` (within the image-size limit) and loads it with the path as
 * origin. NULL with `error` filled on failure (I/O errors are status 3, "YLB5003"). */
YLBytecodeModule* yl_bytecode_load_file(const char* path, const YLBytecodeLoadOptions* load_options,
                                        YLBytecodeError* error);

/* Adds one reference atomically and returns the module (NULL for NULL). */
YLBytecodeModule* yl_bytecode_module_retain(YLBytecodeModule* module);

/* Drops one reference atomically; the call that drops the last one frees the module. NULL is ignored. */
void yl_bytecode_module_free(YLBytecodeModule* module);

/* Replaces the origin text with a copy of `origin` ("<memory>" for NULL or empty). Only the creator
 * may call it, before the module is shared. */
void yl_bytecode_module_set_origin(YLBytecodeModule* module, const char* origin);

/* Checks the metadata (identity, imports, exports, signature) and the IR (yl_ir_verify); reports the
 * first failure (status 10 unless stated) and changes nothing. */
bool yl_bytecode_verify(const YLBytecodeModule* module, YLBytecodeError* error);

/* Accessors; defaults for a NULL module in brackets. */
const YLIrModule* yl_bytecode_ir_module(const YLBytecodeModule* module);                   /* [NULL] */
uint32_t yl_bytecode_module_format_major(const YLBytecodeModule* module);                  /* [0] */
uint32_t yl_bytecode_module_format_minor(const YLBytecodeModule* module);                  /* [0] */
uint32_t yl_bytecode_module_vm_abi_major(const YLBytecodeModule* module);                  /* [0] */
uint32_t yl_bytecode_module_vm_abi_minor(const YLBytecodeModule* module);                  /* [0] */
uint32_t yl_bytecode_module_flags(const YLBytecodeModule* module);                         /* [0] */
uint32_t yl_bytecode_module_checksum(const YLBytecodeModule* module);                      /* [0] */
uint64_t yl_bytecode_module_image_size(const YLBytecodeModule* module);                    /* [0] */
const char* yl_bytecode_module_origin(const YLBytecodeModule* module);                     /* ["<memory>"] */
const char* yl_bytecode_module_source_name(const YLBytecodeModule* module);                /* ["<source>"] */
const char* yl_bytecode_module_name(const YLBytecodeModule* module);                       /* ["<module>"] */
const char* yl_bytecode_module_version(const YLBytecodeModule* module);                    /* ["0.0.0"] */
YLCapabilityMask yl_bytecode_module_required_capabilities(const YLBytecodeModule* module); /* [0] */
const uint8_t* yl_bytecode_module_id(const YLBytecodeModule* module); /* 32 bytes [NULL] */
/* Bytes 0-7 and 8-15 of the id as big-endian numbers: the 128-bit identity of the defining module. */
uint64_t yl_bytecode_module_id_high64(const YLBytecodeModule* module); /* [0] */
uint64_t yl_bytecode_module_id_low64(const YLBytecodeModule* module);  /* [0] */
/* Writes the id as 64 lowercase hex digits and a NUL into `out` (65 bytes); "" for a NULL module;
 * nothing without `out`. */
void yl_bytecode_module_id_hex(const YLBytecodeModule* module, char* out);
uint64_t yl_bytecode_module_function_count(const YLBytecodeModule* module); /* [0] */
uint64_t yl_bytecode_module_class_count(const YLBytecodeModule* module);    /* [0] */
uint64_t yl_bytecode_module_import_count(const YLBytecodeModule* module);   /* [0] */
uint64_t yl_bytecode_module_export_count(const YLBytecodeModule* module);   /* [0] */
/* Copy one record (texts stay borrowed) into `out`; false, leaving `out` untouched, for a NULL module
 * or out or an index at or past the count. */
bool yl_bytecode_module_import_at(const YLBytecodeModule* module, uint64_t index, YLBytecodeImport* out);
bool yl_bytecode_module_export_at(const YLBytecodeModule* module, uint64_t index, YLBytecodeExport* out);
const char* yl_bytecode_module_signature_algorithm(const YLBytecodeModule* module); /* [""] */
const char* yl_bytecode_module_signer_name(const YLBytecodeModule* module);         /* [""] */
/* The signature bytes, their length through `out_length` when given; [NULL, length 0]. */
const uint8_t* yl_bytecode_module_signature(const YLBytecodeModule* module, uint64_t* out_length);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
