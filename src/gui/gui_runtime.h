/* The native GUI runtime: shows compiled forms of a running program and feeds the user's actions back to
 * its slot routines. One YLGuiRuntime serves one persistent VM session on that session's owner thread;
 * it owns the forms it created (gui_form.h), a few platform services (gui_services.h) and one backend,
 * chosen at creation through a table of backend operations: headless, the Cocoa stub, or X11.
 *
 * Ownership: yl_gui_runtime_create returns a runtime owned by the caller, freed by
 * yl_gui_runtime_destroy once every form is gone. Error records are the caller's and own their message
 * (yl_gui_error_free). The session is borrowed and must outlive the runtime.
 *
 * Threads: the runtime takes no locks and starts no threads. With `require_owner_thread` (the default)
 * every operation off the creating thread is refused with WRONG_THREAD. */
#ifndef QARVI_GUI_GUI_RUNTIME_H
#define QARVI_GUI_GUI_RUNTIME_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "host/vm_session.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

typedef uint32_t YLGuiStatus;
/* Each non-zero status has the code "YLG8000" plus its number. */
enum {
  YL_GUI_OK = 0,
  YL_GUI_INVALID_ARGUMENT = 1,
  YL_GUI_ABI_MISMATCH = 2,
  YL_GUI_OUT_OF_MEMORY = 3,
  YL_GUI_BACKEND_UNAVAILABLE = 4,
  YL_GUI_BACKEND_FAILURE = 5,
  YL_GUI_WRONG_THREAD = 6,
  YL_GUI_BUSY = 7,
  YL_GUI_FORM_ERROR = 8,
  YL_GUI_CONTROL_NOT_FOUND = 9,
  YL_GUI_PROPERTY_ERROR = 10,
  YL_GUI_EVENT_ERROR = 11,
  YL_GUI_SLOT_ERROR = 12,
  YL_GUI_ALREADY_CLOSED = 13,
  YL_GUI_IO_ERROR = 14,
  YL_GUI_INTERNAL_ERROR = 15,
  YL_GUI_SERVICE_UNAVAILABLE = 16,
  YL_GUI_COMMAND_ERROR = 17
};

#define YL_GUI_ABI_VERSION 0x00010001u /* 1.1 */
#define YL_GUI_ERROR_STRUCT_SIZE 32u
#define YL_GUI_CONFIG_STRUCT_SIZE 40u
#define YL_GUI_RUNTIME_INFO_STRUCT_SIZE 64u
/* The poll time-out that means no limit. */
#define YL_GUI_TIMEOUT_INFINITE 0xFFFFFFFFu

typedef struct YLGuiError {
  uint32_t struct_size; /* 32 */
  uint32_t status;      /* YLGuiStatus; 0 when no error is recorded */
  char code[16];        /* such as "YLG8004" */
  char* message;        /* owned by the record, or NULL */
} YLGuiError;

typedef uint32_t YLGuiBackend;
enum {
  YL_GUI_BACKEND_AUTO = 0,
  YL_GUI_BACKEND_HEADLESS = 1,
  YL_GUI_BACKEND_X11 = 2,
  YL_GUI_BACKEND_COCOA = 3
};

typedef struct YLGuiConfig {
  uint32_t struct_size;            /* 40; 8 keeps every default but size and version */
  uint32_t abi_version;            /* YL_GUI_ABI_VERSION */
  YLGuiBackend backend;            /* default auto */
  const char* application_title;   /* borrowed; default "Qarvi Application" */
  uint8_t allow_headless_fallback; /* default 0 */
  uint8_t require_owner_thread;    /* default 1 */
  uint8_t trace_events;            /* default 0 */
  FILE* trace_stream;              /* default standard error */
} YLGuiConfig;

typedef struct YLGuiRuntimeInfo {
  uint32_t struct_size; /* at least 64 on entry; set to 64 */
  uint32_t backend;
  const char* backend_name;
  uint64_t owner_thread;
  uint64_t form_count;
  uint64_t visible_form_count;
  uint64_t events_dispatched;
  uint64_t slot_invocations;
  uint8_t event_loop_running;
  uint8_t quit_requested;
  int32_t exit_code;
} YLGuiRuntimeInfo;

typedef struct YLGuiRuntime YLGuiRuntime;

/* ---- Records, names and versions ------------------------------------------------------------------ */

/* Size 32, everything else zero (the message is not freed). NULL is ignored. */
void yl_gui_error_init(YLGuiError* error);
/* Frees the message and initialises the record again. NULL is ignored. */
void yl_gui_error_free(YLGuiError* error);
/* Writes "gui: error %s: %s\n" (the code, or the status's when empty; the message, or the status name)
 * to `stream` (standard error when NULL); nothing for NULL or status 0. */
void yl_gui_error_print(const YLGuiError* error, FILE* stream);
/* "OK" ... "COMMAND_ERROR"; "UNKNOWN" for any other number. */
const char* yl_gui_status_name(YLGuiStatus status);
/* "YLG8000" plus the status; "YLG8000" for 0 and unknown statuses. */
const char* yl_gui_status_code(YLGuiStatus status);
/* YL_GUI_ABI_VERSION; compatible: major 1, minor 0 or 1. */
uint32_t yl_gui_abi_version(void);
bool yl_gui_abi_is_compatible(uint32_t version);
/* "auto", "headless", "x11", "cocoa", "unknown" for any other value. */
const char* yl_gui_backend_name(YLGuiBackend kind);
/* The defaults of every field. NULL is ignored. */
void yl_gui_config_init(YLGuiConfig* config);
/* Whether that backend could be created now; auto asks X11. */
bool yl_gui_backend_is_available(YLGuiBackend kind);

/* ---- Life cycle ----------------------------------------------------------------------------------- */

/* A runtime over `session` with `config` (NULL: defaults), or NULL with `error` filled. */
YLGuiRuntime* yl_gui_runtime_create(YLVmSession* session, const YLGuiConfig* config, YLGuiError* error);
/* 0 (also for NULL); WRONG_THREAD; BUSY while the loop or a poll runs or while forms remain. */
YLGuiStatus yl_gui_runtime_destroy(YLGuiRuntime* runtime, YLGuiError* error);

/* ---- Queries -------------------------------------------------------------------------------------- */

bool yl_gui_runtime_get_info(const YLGuiRuntime* runtime, YLGuiRuntimeInfo* info);
YLGuiBackend yl_gui_runtime_backend(const YLGuiRuntime* runtime);
const char* yl_gui_runtime_backend_name(const YLGuiRuntime* runtime);
bool yl_gui_runtime_is_owner_thread(const YLGuiRuntime* runtime);
/* Asks the event loop to end after the current poll with `exit_code`. NULL is ignored. */
void yl_gui_runtime_quit(YLGuiRuntime* runtime, int32_t exit_code);
/* The stored exit code; 1 for NULL. */
int32_t yl_gui_runtime_exit_code(const YLGuiRuntime* runtime);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(YLGuiError) == 32, "YLGuiError layout");
static_assert(sizeof(YLGuiConfig) == 40, "YLGuiConfig layout");
static_assert(sizeof(YLGuiRuntimeInfo) == 64, "YLGuiRuntimeInfo layout");
#endif
#endif
