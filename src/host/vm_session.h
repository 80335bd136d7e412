/* VM sessions: one linked application kept alive inside a YLVm so that a host can call into it again and
 * again. A session merges the linked module set into one persistent image, runs it in a persistent
 * engine session whose PUBLIC and STATIC variables survive between calls, and keeps a table of every
 * export of every linked module, found by module name and exported symbol ("module::symbol"). It offers
 * calls of exported routines and of the entry routine, reads and writes of PUBLIC variables, and counts
 * the callbacks and form event dispatchers built on it (vm_callback.h, form_event_dispatcher.h).
 *
 * Ownership: yl_vm_session_create returns a session owned by the caller and freed by
 * yl_vm_session_destroy, which refuses while the session executes or while callbacks or dispatchers of
 * it are alive. The VM and the linker are borrowed; the VM refuses destruction while sessions are
 * attached, the linker may go once the session exists. Execution results own their values
 * (yl_vm_execution_result_free); values handed in stay the caller's. Error records are the caller's and
 * own their message (yl_vm_session_error_free).
 *
 * Threads: a session belongs to the owner thread of its VM's runtime. With `enforce_owner_thread` (the
 * default) every call, PUBLIC access and destruction off that thread is refused (WRONG_THREAD). Sessions
 * take no locks: re-entry and concurrent use are refused (BUSY) through an atomic executing flag, so two
 * threads never run one session at once. The queries take no error record and check no thread. */
#ifndef QARVI_HOST_VM_SESSION_H
#define QARVI_HOST_VM_SESSION_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "program/ir.h"
#include "program/linker.h"
#include "runtime/runtime.h"
#include "runtime/value.h"
#include "vm/vm.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

typedef uint32_t YLVmSessionStatus;

/* Each status has the code "YLVS7000" plus its number. */
enum {
  YL_VM_SESSION_OK = 0,
  YL_VM_SESSION_INVALID_ARGUMENT = 1,
  YL_VM_SESSION_ABI_MISMATCH = 2,
  YL_VM_SESSION_NOT_LINKED = 3,
  YL_VM_SESSION_MODULE_NOT_FOUND = 4,
  YL_VM_SESSION_SYMBOL_NOT_FOUND = 5,
  YL_VM_SESSION_WRONG_SYMBOL_KIND = 6,
  YL_VM_SESSION_ARITY_MISMATCH = 7,
  YL_VM_SESSION_WRONG_THREAD = 8,
  YL_VM_SESSION_BUSY = 9,
  YL_VM_SESSION_OUT_OF_MEMORY = 10,
  YL_VM_SESSION_RUNTIME_ERROR = 11,
  YL_VM_SESSION_ARGUMENT_RUNTIME_MISMATCH = 12,
  YL_VM_SESSION_CALLBACKS_ACTIVE = 13,
  YL_VM_SESSION_FORM_BINDING_ERROR = 14,
  YL_VM_SESSION_NOT_FOUND = 15,
  YL_VM_SESSION_INTERNAL_ERROR = 16
};

#define YL_VM_SESSION_ABI_VERSION 0x00010001u /* 1.1 */
#define YL_VM_SESSION_CONFIG_STRUCT_SIZE 12u
#define YL_VM_SESSION_CONFIG_MIN_STRUCT_SIZE 8u
#define YL_VM_SESSION_ERROR_STRUCT_SIZE 32u
#define YL_VM_SESSION_INFO_STRUCT_SIZE 72u

typedef struct YLVmSessionConfig {
  uint32_t struct_size;         /* 12; 8 keeps both flags at their defaults */
  uint32_t abi_version;         /* YL_VM_SESSION_ABI_VERSION */
  uint8_t enforce_owner_thread; /* default 1: refuse every thread but the session's owner */
  uint8_t check_value_runtime;  /* default 1: host values must belong to the session's runtime */
  uint16_t reserved;
} YLVmSessionConfig;

typedef struct YLVmSessionError {
  uint32_t struct_size; /* 32 */
  uint32_t status;      /* YLVmSessionStatus */
  char code[16];        /* the status's code, such as "YLVS7008" */
  char* message;        /* owned by the record, or NULL */
} YLVmSessionError;

/* One entry of a session's export table; every text is owned by the session. */
typedef struct YLVmSessionExport {
  char* module;                 /* the exporting module's name, "" when it has none */
  char* symbol;                 /* the exported name */
  char* local_name;             /* the export's target name */
  char* qualified_name;         /* module "::" local_name: the routine's name in the session image */
  uint32_t kind;                /* YLModuleSymbolKind */
  uint32_t target_id;           /* as in the export record */
  const YLIrFunction* function; /* the image's routine for kinds 1 and 2, NULL otherwise */
  uint64_t arity;               /* that routine's parameter count */
} YLVmSessionExport;

typedef struct YLVmSessionInfo {
  uint32_t struct_size;       /* at least 72 on entry; set to 72 */
  const char* primary_module; /* borrowed from the session */
  const char* image_name;     /* borrowed from the session */
  uint64_t owner_thread;
  uint64_t export_count;
  uint64_t live_callbacks;
  uint64_t live_dispatchers;
  uint64_t calls; /* routine calls that reached the engine */
  uint8_t executing;
} YLVmSessionInfo;

typedef struct YLVmSession YLVmSession;

/* ---- Versions and records ------------------------------------------------------------------------ */

/* YL_VM_SESSION_ABI_VERSION. */
uint32_t yl_vm_session_abi_version(void);
/* True for major 1 with minor 0 or 1. */
bool yl_vm_session_abi_is_compatible(uint32_t version);

/* Size 12, interface 1.1, both flags on. NULL is ignored. */
void yl_vm_session_config_init(YLVmSessionConfig* config);
/* Size 32, everything else cleared (the message is not freed). NULL is ignored. */
void yl_vm_session_error_init(YLVmSessionError* error);
/* Frees the message and initialises the record again. NULL is ignored. */
void yl_vm_session_error_free(YLVmSessionError* error);

/* "OK" ... "INTERNAL_ERROR"; "UNKNOWN" for any other number. */
const char* yl_vm_session_status_name(YLVmSessionStatus status);
/* "YLVS7000" ... "YLVS7016"; any status outside 1 to 16 gets "YLVS7000". */
const char* yl_vm_session_status_code(YLVmSessionStatus status);

/* Writes "session: error %s: %s\n" (the code, or the status's code when empty; the message, or the
 * status's name when none) to `stream` (standard error when NULL); nothing for NULL or status 0. */
void yl_vm_session_error_print(const YLVmSessionError* error, FILE* stream);

/* ---- Life cycle ---------------------------------------------------------------------------------- */

/* A new session over the linked module set, whose primary module is `primary_module` (a module of the
 * set), attached to `vm`, on the owner thread of the VM's runtime; NULL `config` means the defaults.
 * NULL with `error` (optional) filled on failure; nothing stays attached or allocated then. */
YLVmSession* yl_vm_session_create(YLVm* vm, const YLVmLinker* linker, const char* primary_module,
                                  const YLVmSessionConfig* config, YLVmSessionError* error);

/* Frees the session and detaches it from its VM: 0 (also for NULL); WRONG_THREAD off the owner
 * thread, BUSY while it executes, CALLBACKS_ACTIVE while callbacks or dispatchers are alive, or the
 * engine's refusal; the session stays usable after any refusal. */
YLVmSessionStatus yl_vm_session_destroy(YLVmSession* session, YLVmSessionError* error);

/* ---- Queries ------------------------------------------------------------------------------------- */

/* Fills `info`: false for NULL arguments or a struct_size below 72 (the record is then untouched). */
bool yl_vm_session_get_info(const YLVmSession* session, YLVmSessionInfo* info);
/* True on the session's owner thread (false for NULL). */
bool yl_vm_session_is_owner_thread(const YLVmSession* session);
/* True while a call or a PUBLIC access runs (false for NULL). */
bool yl_vm_session_is_busy(const YLVmSession* session);
/* The owner's platform thread id (0 for NULL). */
uint64_t yl_vm_session_owner_thread_id(const YLVmSession* session);
/* The VM's runtime and execution context, in which hosts make the values they hand in (NULL for NULL). */
YLRuntime* yl_vm_session_runtime(const YLVmSession* session);
YLExecutionContext* yl_vm_session_context(const YLVmSession* session);
/* True when an export of that module and symbol (ASCII case-insensitive) has exactly `kind`. */
bool yl_vm_session_has_export(const YLVmSession* session, const char* module, const char* symbol,
                              uint32_t kind);

/* ---- Calls and PUBLIC variables ------------------------------------------------------------------ */

/* Calls the exported routine module::symbol with `count` arguments and fills `result` (returned as
 * well; NULL result does nothing). A call the session refuses gets an ERROR value with the status's
 * code located at the primary module, 0 steps and exit code 1; a routine's run-time error gives
 * RUNTIME_ERROR in `error` and the routine's own ERROR value in the result. */
YLVmExecutionResult* yl_vm_session_call_export(YLVmExecutionResult* result, YLVmSession* session,
                                               const char* module, const char* symbol,
                                               const YLValue* arguments, size_t count,
                                               YLVmSessionError* error);

/* Calls the entry routine `entry` (NULL or "": "Main") of `module` (NULL: the primary module) with no
 * arguments, exported or not, and fills `result` as yl_vm_session_call_export does. */
YLVmExecutionResult* yl_vm_session_call_entry(YLVmExecutionResult* result, YLVmSession* session,
                                              const char* module, const char* entry, YLVmSessionError* error);

/* A copy of PUBLIC variable module::name in *value (NULL first, the caller releases it): 0, or
 * NOT_FOUND when the module declares no such variable. */
YLVmSessionStatus yl_vm_session_get_public(YLVmSession* session, const char* module, const char* name,
                                           YLValue* value, YLVmSessionError* error);

/* Stores a copy of *value into PUBLIC variable module::name under its declared type: 0, RUNTIME_ERROR
 * with the type error's message when the type refuses it, NOT_FOUND for an unknown variable,
 * ARGUMENT_RUNTIME_MISMATCH for a value of another runtime. The caller keeps its value. */
YLVmSessionStatus yl_vm_session_set_public(YLVmSession* session, const char* module, const char* name,
                                           const YLValue* value, YLVmSessionError* error);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(YLVmSessionConfig) == 12, "YLVmSessionConfig layout");
static_assert(sizeof(YLVmSessionError) == 32, "YLVmSessionError layout");
static_assert(sizeof(YLVmSessionInfo) == 72, "YLVmSessionInfo layout");
#endif

#endif
