/* The writer side of application bundles: yl_bundle_create turns bytecode module files, packages,
 * resource files and native files into a bundle file, deriving the manifest from its options and
 * optionally signing it, with signature bytes the caller already has or through a signing provider over
 * the bundle's signing identity; yl_bundle_attach_signature rewrites an existing bundle with a given
 * signature. What it writes is exactly what yl_bundle_open accepts, and the same inputs always give the
 * same bytes. A bundle carrying "resources/service/autostart.conf" also gets the service guard module,
 * whose presence makes every host that links the bundle require VM interface 1.11 and APPARGUMENTS.
 *
 * Ownership: options, their entry records and texts are borrowed for the call; files are read when the bundle
 * is written; packages are opened and closed inside the call. An error record owns its message until
 * yl_bundle_error_free. A failed call leaves no output file behind. Runs on the calling thread, which
 * the signing provider is called on. */
#ifndef QARVI_CONTAINERS_BUNDLE_CREATE_H
#define QARVI_CONTAINERS_BUNDLE_CREATE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "containers/bundle.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define YL_BUNDLE_CREATE_OPTIONS_STRUCT_SIZE 312u
#define YL_BUNDLE_MODULE_SPEC_STRUCT_SIZE 16u
#define YL_BUNDLE_PACKAGE_SPEC_STRUCT_SIZE 24u
#define YL_BUNDLE_FILE_SPEC_STRUCT_SIZE 24u

/* The service guard module: "qarvi.internal.service_abi_1_11" 1.11.0, VM interface 1.11, no
 * capabilities, classes or exports, one required import of the built-in APPARGUMENTS from "qarvi.core"
 * as "ReservedServiceAbiRequirement", and one routine "ReservedServiceAbiGuard" returning INTEGER 0 that
 * nothing calls. Its name is reserved in bundles that carry it. */
#define YL_BUNDLE_SERVICE_GUARD_MODULE "qarvi.internal.service_abi_1_11"
#define YL_BUNDLE_SERVICE_GUARD_SIZE 620u
extern const uint8_t qarvi_service_abi_guard_bytecode[YL_BUNDLE_SERVICE_GUARD_SIZE];

typedef struct YLBundleModuleSpec {
  uint32_t struct_size; /* at least 16 */
  const char* path;     /* a bytecode module file */
} YLBundleModuleSpec;

typedef struct YLBundlePackageSpec {
  uint32_t struct_size; /* at least 24 */
  const char* path;     /* a package file */
  uint8_t include_resources;
  uint8_t include_native_files;
} YLBundlePackageSpec;

/* A resource file (stored at "resources/" and `bundle_path`) or a native file (stored at
 * "native/<os>-<arch>/" and `bundle_path`). */
typedef struct YLBundleFileSpec {
  uint32_t struct_size; /* at least 24 */
  const char* source_path;
  const char* bundle_path;
} YLBundleFileSpec;

/* Signs `signing_id` for a bundle being written. Called once without a buffer (NULL, capacity 0) to
 * learn the length and once with a buffer of that length; returns the signature's length in bytes
 * (outside 1 to 16777216 is a failure) and may write a NUL-terminated reason into `reason` (cleared
 * before each call). */
typedef size_t (*YLBundleSigningProvider)(const uint8_t signing_id[32], const char* algorithm,
                                          const char* signer, uint8_t* out, size_t capacity, void* user_data,
                                          char* reason, size_t reason_capacity);

typedef struct YLBundleCreateOptions {
  uint32_t struct_size; /* 312; a smaller record is refused */
  const char* application_name;
  const char* application_version; /* a strict MAJOR.MINOR.PATCH version */
  const char* entry_module;
  const char* entry_routine; /* "Main" */
  const char* target_os;     /* "linux", "macos", "windows" or "portable"; "linux" */
  const char* target_arch;   /* "x86_64", "arm64" or "any"; "x86_64" */
  const YLBundleModuleSpec* modules;
  size_t module_count;
  const YLBundlePackageSpec* packages;
  size_t package_count;
  const YLBundleFileSpec* resources;
  size_t resource_count;
  const YLBundleFileSpec* native_files;
  size_t native_file_count;
  const char* signature_algorithm;
  const char* signer;
  const uint8_t* signature; /* direct signature bytes, or */
  uint64_t signature_size;
  YLBundleSigningProvider signing_provider; /* a provider, never both */
  void* provider_user_data;
  const char* application_kind; /* "console", "gui" or "web-gui"; "console" */
  const char* gui_main_form;
  const char* gui_main_resource; /* full paths inside the bundle */
  const char* gui_descriptor_resource;
  const char* gui_backend; /* "auto", "headless", "x11" or "cocoa"; "auto" */
  uint8_t gui_headless_fallback;
  uint8_t gui_trace_events;
  const char* web_entry_resource; /* full paths inside the bundle ("resources/web/...") */
  const char* web_runtime_resource;
  const char* web_style_resource;
  const char* web_bridge_module;
  const char* web_bridge_routine;
  const char* web_bridge_version; /* "1.0" */
  const char* web_launch_mode;    /* "browser" */
  uint8_t web_open_browser;       /* 1 */
  uint8_t web_exit_on_disconnect; /* 1 */
  const char* web_main_form;
  const char* web_main_resource;
  const char* web_slots_module;
  const char* web_form_bridge_version;
} YLBundleCreateOptions;

/* The defaults noted above, everything else cleared. NULL is ignored. */
void yl_bundle_create_options_init(YLBundleCreateOptions* options);

/* Writes the bundle that `options` describe atomically to `output_path`. False with `error` (optional)
 * filled on the first failure. */
bool yl_bundle_create(const YLBundleCreateOptions* options, const char* output_path, YLBundleError* error);

/* Writes the application archive at `input_path` to `output_path` with exactly this signature block in
 * place of any other; the identity and signing identity stay those of the input, and the manifest is
 * not validated again. */
bool yl_bundle_attach_signature(const char* input_path, const char* output_path, const char* algorithm,
                                const char* signer, const uint8_t* signature, size_t signature_size,
                                YLBundleError* error);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(YLBundleCreateOptions) == 312, "YLBundleCreateOptions layout");
static_assert(sizeof(YLBundleModuleSpec) == 16, "YLBundleModuleSpec layout");
static_assert(sizeof(YLBundlePackageSpec) == 24, "YLBundlePackageSpec layout");
static_assert(sizeof(YLBundleFileSpec) == 24, "YLBundleFileSpec layout");
#endif

#endif
