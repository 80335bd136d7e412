/* What is done with an opened, validated bundle before and while it runs: verification against a policy
 * (allowed capabilities, whether a signature is required, whether a caller-supplied trust provider must
 * trust it), writing one entry out to a file, and the console bundle runner, which loads and links every
 * module of the bundle, creates a VM and calls the entry routine, inside a persistent session with the
 * application's declared databases when the bundle carries "resources/database/components.conf".
 *
 * Databases belong to the database layer, which sits above this one: the runner creates them through
 * the YLBundleDatabaseInitializer that the database layer installs. Without one, a bundle that declares
 * databases fails before its entry routine runs.
 *
 * Ownership: bundles, policies and VM configurations are borrowed for the call. A run result owns its
 * two texts until yl_bundle_run_result_free. Everything a run creates (linker, VM, session) is destroyed
 * before it returns. Threads: a run happens on the calling thread, which owns its VM and session; the
 * trust provider is called on the verifying thread. */
#ifndef QARVI_CONTAINERS_BUNDLE_RUNNER_H
#define QARVI_CONTAINERS_BUNDLE_RUNNER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "containers/bundle.h"
#include "host/vm_session.h"
#include "vm/vm.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define YL_BUNDLE_VERIFY_POLICY_STRUCT_SIZE 32u
#define YL_BUNDLE_RUN_RESULT_STRUCT_SIZE 40u
#define YL_BUNDLE_PROVIDER_REASON_SIZE 256u

/* Judges a signed bundle's signature over its 32-byte signing identity; true when trusted. May write a
 * NUL-terminated reason into `reason` (cleared before the call). */
typedef bool (*YLBundleTrustProvider)(const YLBundle* bundle, const uint8_t signing_id[32],
                                      const char* algorithm, const char* signer, const uint8_t* signature,
                                      size_t signature_size, void* user_data, char* reason,
                                      size_t reason_capacity);

typedef struct YLBundleVerifyPolicy {
  uint32_t struct_size; /* 32; a smaller record is refused */
  uint8_t require_signature;
  uint8_t require_trusted_signature;
  YLCapabilityMask allowed_capabilities;
  YLBundleTrustProvider trust_provider; /* optional */
  void* user_data;                      /* handed to the provider */
} YLBundleVerifyPolicy;

typedef struct YLBundleRunResult {
  uint32_t struct_size; /* 40; a smaller record is refused */
  uint8_t success;      /* the entry routine completed */
  int32_t exit_code;    /* 1 until an entry routine completes */
  uint64_t steps;
  char* returned_value; /* the returned value's text on success; owned */
  char* error_text;     /* the ERROR value's text on failure; owned */
} YLBundleRunResult;

/* Creates the declared databases of `bundle` in `session` (the environment file from QARVI_DB_ENV, else
 * "db_env.conf" beside the bundle) and stores them as public module variables. On failure returns false
 * and may fill `code` (at most 15 characters and a NUL, empty on entry) and `status_name` (a static
 * text naming the database status, NULL on entry). */
typedef bool (*YLBundleDatabaseInitializer)(const YLBundle* bundle, YLVmSession* session, char code[16],
                                            const char** status_name);

/* Makes `initializer` (NULL removes it) the one that bundle runs use and returns the previous one. Safe
 * from any thread. */
YLBundleDatabaseInitializer yl_bundle_database_initializer_install(YLBundleDatabaseInitializer initializer);

/* Creates the declared databases of `bundle` in `session` through the installed initializer, for hosts
 * that open sessions of their own (the backend server's workers). False when it fails, with `code` and
 * `status_name` as the initializer filled them, or when no initializer is installed (both left as they
 * were: empty and NULL on entry). */
bool yl_bundle_initialize_databases(const YLBundle* bundle, YLVmSession* session, char code[16],
                                    const char** status_name);

/* struct_size 32, no signature or trust requirement, every capability allowed, no trust provider. NULL
 * is ignored. */
void yl_bundle_verify_policy_init(YLBundleVerifyPolicy* policy);

/* True when the bundle may run under `policy` (NULL: the defaults): capabilities first, then signature
 * and trust. False with `error` (optional) filled. */
bool yl_bundle_verify(const YLBundle* bundle, const YLBundleVerifyPolicy* policy, YLBundleError* error);

/* Writes the data of the entry at `index` (path order) atomically to `destination`. */
bool yl_bundle_extract_entry(const YLBundle* bundle, size_t index, const char* destination,
                             YLBundleError* error);

/* struct_size 40, exit code 1, everything else cleared. NULL is ignored. */
void yl_bundle_run_result_init(YLBundleRunResult* result);
/* Frees both texts and clears the whole record. NULL is ignored. */
void yl_bundle_run_result_free(YLBundleRunResult* result);

/* Runs a console bundle's entry routine to completion with `config` (NULL: the VM defaults) and fills
 * `result` (initialised again first). Returns 0 when the entry routine completed (its exit code is in
 * the result); otherwise the status set in `error` (optional): 1 for missing arguments, 6 for a module
 * that does not load, 7 for a link failure, 8 for a gui or web-gui bundle, a VM, session or database
 * failure, or an entry routine that ended with an ERROR. */
uint32_t yl_bundle_run(const YLBundle* bundle, const YLVmConfig* config, YLBundleRunResult* result,
                       YLBundleError* error);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(YLBundleVerifyPolicy) == 32, "YLBundleVerifyPolicy layout");
static_assert(sizeof(YLBundleRunResult) == 40, "YLBundleRunResult layout");
#endif

#endif
