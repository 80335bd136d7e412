/* Packages (".qpkg"): one library bytecode module shipped as an archive of the package kind, with
 * optional resource files, optional native files per operating system and architecture, an optional
 * signature, and eleven metadata keys that describe the module and must agree with it. This layer
 * creates packages from a bytecode file, attaches signatures, opens packages (canonical metadata, the
 * module loaded and cross-checked), verifies them against a policy and reads their entries. It never
 * interprets signature bytes: a caller-supplied signing provider makes them and a caller-supplied trust
 * provider judges them, both over the archive's signing identity.
 *
 * Ownership: a YLPackage owns its archive and is freed by yl_package_close; texts and pointers handed
 * out are borrowed from it and live until then. Options, entry records and policies are borrowed for the
 * call. A module from yl_package_load_module holds one reference for the caller. An error record owns its
 * message until yl_package_error_free. Distinct packages may be used on distinct threads; an open
 * package never changes. Memory exhaustion ends the process. */
#ifndef QARVI_CONTAINERS_PACKAGE_H
#define QARVI_CONTAINERS_PACKAGE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "containers/archive.h"
#include "program/bytecode.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define YL_PACKAGE_ERROR_STRUCT_SIZE 40u
#define YL_PACKAGE_CREATE_OPTIONS_STRUCT_SIZE 104u
#define YL_PACKAGE_RESOURCE_SPEC_STRUCT_SIZE 24u
#define YL_PACKAGE_NATIVE_SPEC_STRUCT_SIZE 40u
#define YL_PACKAGE_VERIFY_POLICY_STRUCT_SIZE 32u
#define YL_PACKAGE_PROVIDER_MESSAGE_SIZE 256u

typedef enum YLPackageStatus {
  YL_PACKAGE_OK = 0,
  YL_PACKAGE_INVALID_ARGUMENT = 1,    /* "YLPKG8001" */
  YL_PACKAGE_IO_ERROR = 2,            /* archive codes only */
  YL_PACKAGE_BAD_FORMAT = 3,          /* archive codes only */
  YL_PACKAGE_UNSUPPORTED_VERSION = 4, /* archive codes only */
  YL_PACKAGE_CORRUPT = 5,             /* "YLPKG8005" */
  YL_PACKAGE_LIMIT_EXCEEDED = 6,      /* archive codes only */
  YL_PACKAGE_IDENTITY_MISMATCH = 7,   /* "YLPKG8007" */
  YL_PACKAGE_INVALID_MODULE = 8,      /* "YLPKG8008" */
  YL_PACKAGE_SIGNATURE_REQUIRED = 9,  /* "YLPKG8009" */
  YL_PACKAGE_INVALID_SIGNATURE = 10,  /* "YLPKG8010" */
  YL_PACKAGE_CAPABILITY_DENIED = 11,  /* "YLPKG8011" */
  YL_PACKAGE_NOT_FOUND = 12,          /* "YLPKG8012" */
  YL_PACKAGE_CACHE_ERROR = 13         /* "YLPKG8013" */
} YLPackageStatus;

typedef struct YLPackageError {
  uint32_t struct_size; /* 40 once initialised */
  uint32_t status;      /* YLPackageStatus */
  uint64_t offset;      /* byte offset from the archive or bytecode layer, else 0 */
  char code[16];        /* NUL-terminated, such as "YLPKG8005" or an archive code */
  char* message;        /* owned by the record */
} YLPackageError;

/* An opened package: its archive, the index of its module entry and the capabilities its metadata
 * declares. */
typedef struct YLPackage {
  YLArchive* archive;
  size_t module_index;
  YLCapabilityMask required_capabilities;
} YLPackage;

/* Signs `signing_id` for a package being created. Called once without a buffer (NULL, capacity 0) to
 * learn the length and once with a buffer of that length; returns the signature's length in bytes (0 on
 * failure) and may write a NUL-terminated reason into `message` (cleared before each call). */
typedef size_t (*YLPackageSigningProvider)(const uint8_t signing_id[32], const char* algorithm,
                                           const char* signer, uint8_t* out, size_t capacity, void* user_data,
                                           char* message, size_t message_capacity);

/* Judges a signed package's signature over `signing_id`; true when trusted. May write a NUL-terminated
 * reason into `message` (cleared before the call). */
typedef bool (*YLPackageTrustProvider)(const YLPackage* package, const uint8_t signing_id[32],
                                       const char* algorithm, const char* signer, const uint8_t* signature,
                                       size_t signature_size, void* user_data, char* message,
                                       size_t message_capacity);

/* A resource file stored at "resources/" followed by `target`. */
typedef struct YLPackageResourceSpec {
  uint32_t struct_size; /* at least 24 */
  const char* source_path;
  const char* target;
} YLPackageResourceSpec;

/* A native file stored at "native/<os>-<arch>/" followed by `path`; os "linux", "macos" or "windows",
 * arch "x86_64" or "arm64" (exact case). */
typedef struct YLPackageNativeSpec {
  uint32_t struct_size; /* at least 40 */
  const char* source_path;
  const char* path;
  const char* os;
  const char* arch;
} YLPackageNativeSpec;

typedef struct YLPackageCreateOptions {
  uint32_t struct_size; /* 104 */
  const char* description;
  const char* license;
  const YLPackageResourceSpec* resources;
  size_t resource_count;
  const YLPackageNativeSpec* natives;
  size_t native_count;
  const char* signature_algorithm;
  const char* signer_name;
  const uint8_t* signature; /* direct signature bytes, or */
  uint64_t signature_size;
  YLPackageSigningProvider signing_provider; /* a provider, never both */
  void* user_data;
} YLPackageCreateOptions;

typedef struct YLPackageVerifyPolicy {
  uint32_t struct_size; /* 32 */
  uint8_t require_signature;
  uint8_t require_trust;
  YLCapabilityMask allowed_capabilities;
  YLPackageTrustProvider trust_provider;
  void* user_data;
} YLPackageVerifyPolicy;

typedef struct YLPackageEntryInfo {
  const char* path;
  uint32_t kind; /* YLArchiveEntryKind */
  uint64_t size;
  const uint8_t* sha256; /* 32 bytes */
} YLPackageEntryInfo;

typedef struct YLPackageNativeFile {
  const char* path;
  const char* os;
  const char* arch;
  const char* relative_path; /* the part of `path` after the platform directory */
  uint64_t size;
} YLPackageNativeFile;

/* ---- Records ---- */

/* "ok", "invalid argument", ... "package cache error"; "unknown package status" otherwise. */
const char* yl_package_status_name(uint32_t status);
/* Sets struct_size 40 and clears the rest. NULL is ignored. */
void yl_package_error_init(YLPackageError* error);
/* Frees the message and clears the record. NULL is ignored. */
void yl_package_error_free(YLPackageError* error);
/* Nothing for status 0; otherwise "package: error CODE[ at byte N]: MESSAGE\n" on `stream` (standard
 * error when NULL), "YLPKG8000" for an empty code and the status name for a missing message. */
void yl_package_error_print(const YLPackageError* error, FILE* stream);
/* Everything cleared, struct_size 104. */
void yl_package_create_options_init(YLPackageCreateOptions* options);
/* struct_size 32, no signature or trust requirement, every capability allowed, no trust provider. */
void yl_package_verify_policy_init(YLPackageVerifyPolicy* policy);

/* ---- Creating and signing ---- */

/* Makes a package of the module in `bytecode_path` and writes it atomically to `output_path`.
 * `options` may be NULL. */
bool yl_package_create(const char* bytecode_path, const char* output_path,
                       const YLPackageCreateOptions* options, YLPackageError* error);
/* Writes the package at `input_path` to `output_path` with this signature in place of any other; the
 * identity and signing identity stay those of the input. */
bool yl_package_attach_signature(const char* input_path, const char* output_path, const char* algorithm,
                                 const char* signer, uint64_t signature_size, const uint8_t* signature,
                                 YLPackageError* error);

/* ---- Opening, loading and verifying ---- */

/* Opens and checks the package at `path`: every digest, canonical metadata, the module entry, and the
 * module loaded and compared with the metadata. NULL with `error` filled on failure. */
YLPackage* yl_package_open(const char* path, YLPackageError* error);
/* Frees the package and its archive. NULL is ignored. */
void yl_package_close(YLPackage* package);
/* Decodes the module entry and checks it against the metadata; a new module reference or NULL. */
YLBytecodeModule* yl_package_load_module(const YLPackage* package, YLPackageError* error);
/* Checks capabilities, signature and trust against `policy` (NULL: the defaults), then the module. */
bool yl_package_verify(const YLPackage* package, const YLPackageVerifyPolicy* policy, YLPackageError* error);

/* ---- Accessors (an empty text, 0, false or NULL for a missing package) ---- */

const char* yl_package_origin(const YLPackage* package);
const char* yl_package_name(const YLPackage* package);
const char* yl_package_version(const YLPackage* package);
const char* yl_package_description(const YLPackage* package); /* empty when absent */
const char* yl_package_license(const YLPackage* package);     /* empty when absent */
const char* yl_package_module_name(const YLPackage* package);
const char* yl_package_module_version(const YLPackage* package);
YLCapabilityMask yl_package_required_capabilities(const YLPackage* package);
const uint8_t* yl_package_id(const YLPackage* package);         /* 32 bytes: the archive identity */
const uint8_t* yl_package_signing_id(const YLPackage* package); /* 32 bytes */
/* 64 lowercase hex digits and a NUL into `out` (65 bytes). */
void yl_package_id_hex(const YLPackage* package, char* out);
void yl_package_signing_id_hex(const YLPackage* package, char* out);
bool yl_package_is_signed(const YLPackage* package);
const char* yl_package_signature_algorithm(const YLPackage* package); /* empty when unsigned */
const char* yl_package_signer_name(const YLPackage* package);         /* empty when unsigned */
/* The signature bytes and their length (NULL and 0 when unsigned). */
const uint8_t* yl_package_signature(const YLPackage* package, uint64_t* out_length);

/* ---- Entries (path order) ---- */

size_t yl_package_entry_count(const YLPackage* package);
/* Clears `info`, then fills it; false for a missing package or an index out of range. */
bool yl_package_entry_at(const YLPackage* package, size_t index, YLPackageEntryInfo* info);
/* The entry's bytes inside the package and their size; NULL and 0 for a bad index. */
const uint8_t* yl_package_entry_data(const YLPackage* package, size_t index, uint64_t* out_size);
/* Writes the entry atomically to `destination`. */
bool yl_package_extract_entry(const YLPackage* package, size_t index, const char* destination,
                              YLPackageError* error);

/* ---- Native files of one platform (0 or false for an operating system or architecture outside the
 * allowed names) ---- */

size_t yl_package_native_count(const YLPackage* package, const char* os, const char* arch);
/* Fills `file` with the index-th native file of the platform, in entry order. */
bool yl_package_native_at(const YLPackage* package, const char* os, const char* arch, size_t index,
                          YLPackageNativeFile* file);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(YLPackageError) == 40, "YLPackageError layout");
static_assert(sizeof(YLPackageCreateOptions) == 104, "YLPackageCreateOptions layout");
static_assert(sizeof(YLPackageResourceSpec) == 24, "YLPackageResourceSpec layout");
static_assert(sizeof(YLPackageNativeSpec) == 40, "YLPackageNativeSpec layout");
static_assert(sizeof(YLPackageVerifyPolicy) == 32, "YLPackageVerifyPolicy layout");
#endif

#endif
