/* Application bundles (".qapp", legacy ".yapp"): archives of the application kind whose metadata is the
 * application's manifest and whose entries are its bytecode modules, resources and native files. This
 * layer opens a bundle from a file or from memory and validates the manifest against the entries before
 * anyone may use it: a bundle that opens is consistent (its modules load, its declared capabilities are
 * exactly what its modules need, its GUI or web resources exist and match). It offers read-only
 * accessors for every manifest value, the bundle error record with its status names and printer, and
 * the check whether the bundle's target runs on this host.
 *
 * Compiled form resources belong to the form layer, which sits above this one: gui and web-gui bundles
 * have their main form checked through the YLBundleFormChecker that the form layer installs. Without
 * one, their validation ends with a clear error.
 *
 * Ownership: yl_bundle_open and yl_bundle_open_memory return a bundle owned by the caller and freed by
 * yl_bundle_close, which also frees its archive. Every text and data pointer handed out is borrowed from
 * the bundle and lives until then. An error record owns its message until yl_bundle_error_free. An
 * opened bundle never changes, so it may be read from any number of threads at once. Memory exhaustion
 * ends the process. */
#ifndef QARVI_CONTAINERS_BUNDLE_H
#define QARVI_CONTAINERS_BUNDLE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "program/bytecode.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define YL_BUNDLE_ERROR_STRUCT_SIZE 40u

/* Resource paths with a meaning of their own. */
#define YL_BUNDLE_SERVICE_AUTOSTART_PATH "resources/service/autostart.conf"
#define YL_BUNDLE_DATABASE_COMPONENTS_PATH "resources/database/components.conf"

typedef enum YLBundleStatus {
  YL_BUNDLE_OK = 0,
  YL_BUNDLE_INVALID_ARGUMENT = 1,   /* "YLBND9001", or "YLA8001" */
  YL_BUNDLE_IO_ERROR = 2,           /* "YLA8002" */
  YL_BUNDLE_BAD_FORMAT = 3,         /* "YLA8004", "YLA8005" */
  YL_BUNDLE_CORRUPT = 4,            /* "YLBND9004", "YLA8006", "YLA8007", "YLA8009" */
  YL_BUNDLE_LIMIT_EXCEEDED = 5,     /* "YLBND9005", "YLA8008" */
  YL_BUNDLE_INVALID_MODULE = 6,     /* "YLBND9006" */
  YL_BUNDLE_LINK_ERROR = 7,         /* "YLBND9007" */
  YL_BUNDLE_EXECUTION_ERROR = 8,    /* "YLBND9008", or a database code */
  YL_BUNDLE_SIGNATURE_REQUIRED = 9, /* "YLBND9009" */
  YL_BUNDLE_INVALID_SIGNATURE = 10, /* "YLBND9010" */
  YL_BUNDLE_CAPABILITY_DENIED = 11  /* "YLBND9011" */
} YLBundleStatus;

typedef struct YLBundleError {
  uint32_t struct_size; /* 40 once initialised */
  uint32_t status;      /* YLBundleStatus */
  uint64_t offset;      /* byte offset from the archive, bytecode or form layer, else 0 */
  char code[16];        /* NUL-terminated, such as "YLBND9004" or an archive code */
  char* message;        /* owned by the record */
} YLBundleError;

/* An opened, validated bundle; only the accessors look inside. */
typedef struct YLBundle YLBundle;

/* One entry, as yl_bundle_entry_at describes it; the texts and the digest are borrowed. */
typedef struct YLBundleEntryInfo {
  const char* path;
  uint32_t kind; /* YLArchiveEntryKind */
  uint64_t size;
  const uint8_t* sha256; /* 32 bytes */
} YLBundleEntryInfo;

/* ---- The form layer's check of a compiled form resource ---- */

/* What a form check reports. On success `name` and `slots_module` hold the form's name and slots module;
 * on failure `offset` and `message` may hold the form error's byte offset and message. Every text is a
 * heap text (malloc) that the bundle layer frees with free(); each may stay NULL. */
typedef struct YLBundleFormCheck {
  uint64_t offset;
  char* message;
  char* name;
  char* slots_module;
} YLBundleFormCheck;

/* Opens `size` bytes of a compiled form resource (`origin`: the entry path) with the default limits,
 * verifies them and reports the form's identity in `out` (cleared before the call). */
typedef bool (*YLBundleFormChecker)(const char* origin, const uint8_t* bytes, size_t size,
                                    YLBundleFormCheck* out);

/* Makes `checker` (NULL removes it) the one that validation uses and returns the previous one. Safe from
 * any thread; bundles opened meanwhile use either. */
YLBundleFormChecker yl_bundle_form_checker_install(YLBundleFormChecker checker);

/* ---- Errors ---- */

/* Sets struct_size 40 and clears the rest. NULL is ignored. */
void yl_bundle_error_init(YLBundleError* error);
/* Frees the message and clears the whole record. NULL is ignored. */
void yl_bundle_error_free(YLBundleError* error);
/* "ok", "invalid argument", ... "bundle capability denied"; "unknown bundle status" otherwise. */
const char* yl_bundle_status_name(uint32_t status);
/* Nothing for a NULL record or status 0; otherwise "bundle: error CODE[ at byte N]: MESSAGE\n" on
 * `stream` (standard error when NULL), "YLBND9000" for an empty code and the status name for a missing
 * message. */
void yl_bundle_error_print(const YLBundleError* error, FILE* stream);

/* ---- Opening ---- */

/* Opens the file at `path` as an application archive and validates it; NULL with `error` (optional)
 * filled on failure, nothing left allocated. */
YLBundle* yl_bundle_open(const char* path, YLBundleError* error);
/* The same from `size` bytes (copied); `origin` names the image ("<memory-application>" when NULL or
 * empty). */
YLBundle* yl_bundle_open_memory(const void* bytes, size_t size, const char* origin, YLBundleError* error);
/* Frees the bundle and its archive. NULL is ignored. */
void yl_bundle_close(YLBundle* bundle);

/* ---- Platform ---- */

/* Not a gui bundle and no entry path beginning "native/". False for NULL. */
bool yl_bundle_is_portable(const YLBundle* bundle);
/* True for a portable bundle; otherwise when "target.os" is "portable" or this host's operating-system
 * id and "target.arch" is "any" or this host's architecture. False for NULL. */
bool yl_bundle_can_run_on_current_platform(const YLBundle* bundle);

/* ---- Accessors (an empty text, false, 0 or NULL for a NULL bundle) ---- */

/* The path the bundle was read from, or the origin given for a memory image. */
const char* yl_bundle_origin(const YLBundle* bundle);
const char* yl_bundle_application_name(const YLBundle* bundle);
const char* yl_bundle_application_version(const YLBundle* bundle);
const char* yl_bundle_entry_module(const YLBundle* bundle);
const char* yl_bundle_entry_routine(const YLBundle* bundle);
const char* yl_bundle_target_operating_system(const YLBundle* bundle);
const char* yl_bundle_target_architecture(const YLBundle* bundle);
/* "console", "gui" or "web-gui"; "console" when the manifest leaves it absent or empty. */
const char* yl_bundle_application_kind(const YLBundle* bundle);
bool yl_bundle_is_gui_application(const YLBundle* bundle);
bool yl_bundle_is_web_gui_application(const YLBundle* bundle);

/* The gui.* and web.* texts; empty when absent. */
const char* yl_bundle_gui_main_form(const YLBundle* bundle);
const char* yl_bundle_gui_main_resource(const YLBundle* bundle);
const char* yl_bundle_gui_descriptor_resource(const YLBundle* bundle);
const char* yl_bundle_gui_backend(const YLBundle* bundle);
bool yl_bundle_gui_allow_headless_fallback(const YLBundle* bundle);
bool yl_bundle_gui_trace_events(const YLBundle* bundle);
const char* yl_bundle_web_entry_resource(const YLBundle* bundle);
const char* yl_bundle_web_runtime_resource(const YLBundle* bundle);
const char* yl_bundle_web_style_resource(const YLBundle* bundle);
const char* yl_bundle_web_bridge_module(const YLBundle* bundle);
const char* yl_bundle_web_bridge_routine(const YLBundle* bundle);
const char* yl_bundle_web_bridge_version(const YLBundle* bundle);
const char* yl_bundle_web_launch_mode(const YLBundle* bundle);
const char* yl_bundle_web_main_form(const YLBundle* bundle);
const char* yl_bundle_web_main_resource(const YLBundle* bundle);
const char* yl_bundle_web_slots_module(const YLBundle* bundle);
const char* yl_bundle_web_form_bridge_version(const YLBundle* bundle);
bool yl_bundle_web_open_browser(const YLBundle* bundle);
bool yl_bundle_web_exit_on_disconnect(const YLBundle* bundle);
/* Whether "web.main-form" is not empty. */
bool yl_bundle_web_has_form_runtime(const YLBundle* bundle);

/* The declared "required.capabilities". */
YLCapabilityMask yl_bundle_required_capabilities(const YLBundle* bundle);
/* The 32-byte archive identity and signing identity. */
const uint8_t* yl_bundle_id(const YLBundle* bundle);
const uint8_t* yl_bundle_signing_id(const YLBundle* bundle);
/* 64 lowercase hex digits and a NUL into `out` (65 bytes). */
void yl_bundle_id_hex(const YLBundle* bundle, char* out);
void yl_bundle_signing_id_hex(const YLBundle* bundle, char* out);
bool yl_bundle_is_signed(const YLBundle* bundle);
const char* yl_bundle_signature_algorithm(const YLBundle* bundle); /* empty when unsigned */
const char* yl_bundle_signer_name(const YLBundle* bundle);         /* empty when unsigned */

/* ---- Entries (path order) ---- */

size_t yl_bundle_entry_count(const YLBundle* bundle);
/* Clears `info`, then fills it; false for a NULL bundle or record or an index out of range. */
bool yl_bundle_entry_at(const YLBundle* bundle, size_t index, YLBundleEntryInfo* info);
/* The entry's bytes inside the bundle and their size; NULL and 0 for a bad index. */
const uint8_t* yl_bundle_entry_data(const YLBundle* bundle, size_t index, uint64_t* out_size);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(YLBundleError) == 40, "YLBundleError layout");
static_assert(sizeof(YLBundleEntryInfo) == 32, "YLBundleEntryInfo layout");
#endif

#endif
