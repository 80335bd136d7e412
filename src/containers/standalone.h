/* Standalone executables: a copy of the ziruzed executable (the launcher) with an application bundle
 * appended and a 160-byte footer closing the file. This layer reads and checks the footer, verifies a
 * whole image (launcher and bundle digests, the bundle's identity, its target platform) and opens the
 * embedded bundle from memory, runs it, and writes new standalone executables. The bundle itself is
 * opened, validated and verified by the bundle layer.
 *
 * File layout: launcher bytes from offset 0, then the bundle bytes, then the footer; nothing else.
 * Every footer integer is little-endian; the footer's offsets are tied to the measured file size before
 * any range of the file is read.
 *
 * Ownership: paths, options, policies and VM configurations are borrowed for the call. An opened bundle
 * belongs to the caller and is freed with yl_bundle_close. An error record owns its message until
 * yl_standalone_error_free. Nothing is kept between calls, so distinct calls may run on distinct
 * threads. Memory exhaustion ends the process. */
#ifndef QARVI_CONTAINERS_STANDALONE_H
#define QARVI_CONTAINERS_STANDALONE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "containers/bundle.h"
#include "containers/bundle_runner.h"
#include "vm/vm.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define YL_STANDALONE_MAGIC "YLSTAND" /* and a NUL: the footer's first 8 bytes */
#define YL_STANDALONE_FOOTER_SIZE 160u
#define YL_STANDALONE_FORMAT_MAJOR 1u
#define YL_STANDALONE_FORMAT_MINOR 0u
#define YL_STANDALONE_VM_ABI_MAJOR 1u                 /* the VM interface this launcher provides */
#define YL_STANDALONE_VM_ABI_MINOR 12u                /* and the newest minor a footer may require */
#define YL_STANDALONE_MAX_LAUNCHER_BYTES 536870912ull /* 512 MiB */
#define YL_STANDALONE_MAX_BUNDLE_BYTES 1073741824ull  /* 1 GiB */

/* Footer flags: bit 1 is always set; bit 0 asks for the launcher digest to be checked on open. */
#define YL_STANDALONE_FLAG_VERIFY_LAUNCHER 0x1u
#define YL_STANDALONE_FLAG_REQUIRED 0x2u

#define YL_STANDALONE_INFO_STRUCT_SIZE 152u
#define YL_STANDALONE_CREATE_OPTIONS_STRUCT_SIZE 8u
#define YL_STANDALONE_ERROR_STRUCT_SIZE 40u

/* The footer as it lies in the file (little-endian on disk; this record shows the layout). */
typedef struct YLStandaloneFooter {
  uint8_t magic[8];       /* "YLSTAND" and a NUL */
  uint16_t format_major;  /* 1 */
  uint16_t format_minor;  /* 0 */
  uint32_t footer_size;   /* 160 */
  uint32_t flags;         /* 2, plus 1 to verify the launcher */
  uint32_t reserved0;     /* 0 */
  uint16_t vm_abi_major;  /* 1 */
  uint16_t vm_abi_minor;  /* at most 12 */
  uint32_t reserved1;     /* 0 */
  uint64_t launcher_size; /* L: 1 to 512 MiB */
  uint64_t bundle_offset; /* equal to L */
  uint64_t bundle_size;   /* B: 1 to 1 GiB; L + B + 160 is the file size */
  uint8_t launcher_sha256[32];
  uint8_t bundle_sha256[32];
  uint8_t bundle_id[32]; /* the embedded bundle's archive identity */
  uint64_t reserved2;    /* 0 */
} YLStandaloneFooter;

typedef enum YLStandaloneStatus {
  YL_STANDALONE_OK = 0,
  YL_STANDALONE_INVALID_ARGUMENT = 1,    /* "YLSA9201" */
  YL_STANDALONE_IO_ERROR = 2,            /* "YLSA9202" */
  YL_STANDALONE_BAD_FORMAT = 3,          /* "YLSA9203" */
  YL_STANDALONE_UNSUPPORTED_VERSION = 4, /* "YLSA9204" */
  YL_STANDALONE_CORRUPT = 5,             /* "YLSA9205" */
  YL_STANDALONE_LIMIT_EXCEEDED = 6,      /* "YLSA9206" */
  YL_STANDALONE_INTEGRITY_MISMATCH = 7,  /* "YLSA9207" */
  YL_STANDALONE_TARGET_MISMATCH = 8,     /* "YLSA9208" */
  YL_STANDALONE_INVALID_BUNDLE = 9,      /* "YLSA9209" */
  YL_STANDALONE_EXECUTION_ERROR = 10     /* "YLSA9209" */
} YLStandaloneStatus;

/* What yl_standalone_inspect reads from a footer. */
typedef struct YLStandaloneInfo {
  uint32_t struct_size; /* 152; a smaller record is refused */
  uint16_t format_major;
  uint16_t format_minor;
  uint16_t vm_abi_major;
  uint16_t vm_abi_minor;
  uint32_t flags;
  uint64_t launcher_size;
  uint64_t bundle_offset;
  uint64_t bundle_size;
  uint64_t bundle_end; /* offset plus size */
  uint64_t total_size; /* the file size */
  uint8_t launcher_sha256[32];
  uint8_t bundle_sha256[32];
  uint8_t bundle_id[32];
} YLStandaloneInfo;

typedef struct YLStandaloneCreateOptions {
  uint32_t struct_size;     /* 8; a smaller record is refused */
  uint8_t verify_launcher;  /* 1: the footer asks for the launcher digest to be checked on open */
  uint8_t require_platform; /* 1: the bundle must run on this host */
  uint8_t reserved[2];
} YLStandaloneCreateOptions;

typedef struct YLStandaloneError {
  uint32_t struct_size; /* 40 once initialised */
  uint32_t status;      /* YLStandaloneStatus */
  uint64_t offset;      /* byte offset in the standalone file (or bundle), else 0 */
  char code[16];        /* NUL-terminated, such as "YLSA9207" */
  char* message;        /* owned by the record */
} YLStandaloneError;

/* ---- Records ---- */

/* Sets struct_size 40 and clears the rest. NULL is ignored. */
void yl_standalone_error_init(YLStandaloneError* error);
/* Frees the message and clears the whole record. NULL is ignored. */
void yl_standalone_error_free(YLStandaloneError* error);
/* "ok", "invalid argument", ... "standalone execution error"; "unknown standalone status" otherwise. */
const char* yl_standalone_status_name(uint32_t status);
/* Nothing for a NULL record or status 0; otherwise "standalone: error CODE[ at byte N]: MESSAGE\n" on
 * `stream` (standard error when NULL), "YLSA9200" for an empty code and the status name for a missing
 * message. */
void yl_standalone_error_print(const YLStandaloneError* error, FILE* stream);
/* Clears the record and sets struct_size 152. NULL is ignored. */
void yl_standalone_info_init(YLStandaloneInfo* info);
/* struct_size 8, verify-launcher and require-platform on. NULL is ignored. */
void yl_standalone_create_options_init(YLStandaloneCreateOptions* options);

/* ---- Reading ---- */

/* Reads and checks the footer of the file at `path` and fills `info`; no digest is computed. False with
 * `error` (optional) filled. */
bool yl_standalone_inspect(const char* path, YLStandaloneInfo* info, YLStandaloneError* error);
/* Whether the last 160 bytes of the file at `path` are a valid footer (yl_standalone_inspect). */
bool yl_standalone_is_image(const char* path);
/* The whole check of the image: footer, digests (the launcher's when the footer asks), the embedded
 * bundle opened and validated, its identity against the footer, and yl_bundle_verify with `policy`
 * (NULL: the default policy). The target platform is not checked. `info` (optional) receives the
 * footer. */
bool yl_standalone_verify(const char* path, const YLBundleVerifyPolicy* policy, YLStandaloneInfo* info,
                          YLStandaloneError* error);
/* The same check with the default policy, plus the bundle's target platform against this host; the
 * opened bundle (its origin is `path`), or NULL. */
YLBundle* yl_standalone_open_bundle(const char* path, YLStandaloneInfo* info, YLStandaloneError* error);

/* ---- Running ---- */

/* Opens the embedded bundle as yl_standalone_open_bundle does and runs it with yl_bundle_run; `result`
 * must be an initialised YLBundleRunResult. 0 when the entry routine completed (its exit code is in
 * `result`), otherwise the status set in `error`: 1 for a missing result, the opening status, or 10
 * when the run failed. */
uint32_t yl_standalone_run(const char* path, const YLVmConfig* vm_config, YLBundleRunResult* result,
                           YLStandaloneError* error);

/* ---- Writing ---- */

/* Writes `launcher` followed by `bundle` and the footer to `output` (NULL options: the defaults). The
 * bundle is opened and verified first; the output comes into being only through one rename of a
 * temporary sibling that was flushed to the device and given the launcher's permissions plus execute
 * wherever read is allowed, and is verified afterwards. A failure leaves neither a temporary file nor
 * an unverified output behind. */
bool yl_standalone_create(const char* launcher, const char* bundle, const char* output,
                          const YLStandaloneCreateOptions* options, YLStandaloneError* error);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(YLStandaloneFooter) == 160, "YLStandaloneFooter layout");
static_assert(sizeof(YLStandaloneInfo) == 152, "YLStandaloneInfo layout");
static_assert(sizeof(YLStandaloneCreateOptions) == 8, "YLStandaloneCreateOptions layout");
static_assert(sizeof(YLStandaloneError) == 40, "YLStandaloneError layout");
#endif

#endif
