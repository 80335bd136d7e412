/* The web form runtime: the server side of one form shown in the browser. It keeps every control's
 * property states, a bridge map per control and the form state map that slot routines see, runs the
 * page's control events through the form event dispatcher to their slots in a YLVmSession, and answers
 * each page message with JSON (web_form_protocol.h): "form.init", "form.patch" or "form.error".
 *
 * Automatic widget variables: this runtime keeps the variable the slots module declares for a control
 * (TextBox, TextArea, CheckBox, RadioButton, ComboBox, the lists, TableView, Graph, WebSocketClient,
 * Image, DatePicker, Slider) in step with it; a NULL one starts from the control's properties, and a
 * Graph, WebSocketClient or Image control gets a new GRAPH, WEBSOCKET or IMAGE value. A slot that assigns
 * a variable patches the page as one that sets the control does. The page receives GRAPH and IMAGE
 * variables as their snapshots and fetches an Image's picture through yl_web_form_runtime_resolve_asset.
 *
 * Ownership and threads: a runtime borrows its session and its verified resource (both must outlive it)
 * and runs on the session's owner thread only; every call that touches values enters the session's
 * execution context and leaves it before returning, and the context is left while a slot runs. */
#ifndef QARVI_WEB_WEB_FORM_RUNTIME_H
#define QARVI_WEB_WEB_FORM_RUNTIME_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "forms/form_resource.h"
#include "forms/gui_schema.h"
#include "host/vm_session.h"
#include "web/web_host.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

#define YL_WEB_FORM_ABI_VERSION 0x10002u
#define YL_WEB_FORM_CONFIG_STRUCT_SIZE 32u
#define YL_WEB_FORM_INFO_STRUCT_SIZE 72u

typedef struct YLWebFormConfig {
  uint32_t struct_size; /* 32 */
  uint32_t abi_version; /* YL_WEB_FORM_ABI_VERSION */
  uint64_t max_patches; /* the most patches one answer may carry; 0 is refused; default 4096 */
  uint8_t trace;        /* trace lines when exactly 1 */
  FILE* trace_stream;   /* trace and slot error lines; NULL: standard error */
} YLWebFormConfig;

typedef struct YLWebFormInfo {
  uint32_t struct_size; /* at least 72 */
  const char* form_name;
  const char* slots_module;
  const char* root_control_id; /* "" for a form without controls */
  uint64_t control_count;
  uint64_t binding_count;
  uint64_t messages_handled;
  uint64_t events_dispatched;
  uint8_t initialized;
  uint8_t closed;
} YLWebFormInfo;

typedef struct YLWebFormRuntime YLWebFormRuntime;

/* 0x10002 (1.2); compatible: major 1, minor 0 to 2. */
uint32_t yl_web_form_abi_version(void);
bool yl_web_form_abi_is_compatible(uint32_t version);

/* The defaults; NULL is ignored. */
void yl_web_form_config_init(YLWebFormConfig* config);

/* The runtime of `resource`'s form over `session` (NULL config: the defaults), or NULL with `error`
 * filled ("YLW82" and the status: 1 missing argument, 2 incompatible configuration, 9 slot or variable
 * failure, 11 a form that does not fit the schema, 13 memory). */
YLWebFormRuntime* yl_web_form_runtime_create(YLVmSession* session, const YLFormResource* resource,
                                             const YLWebFormConfig* config, YLWebError* error);
/* NULL is ignored. */
void yl_web_form_runtime_destroy(YLWebFormRuntime* runtime);

/* False for a missing argument or a struct_size below 72; the texts are borrowed from the runtime. */
bool yl_web_form_runtime_get_info(const YLWebFormRuntime* runtime, YLWebFormInfo* info);

/* True when a control's id equals `id` ignoring ASCII case, with its type in *type (set to 0 first). */
bool yl_web_form_runtime_find_control(const YLWebFormRuntime* runtime, const char* id,
                                      YLGuiControlType* type);

/* The picture that an Image control's IMAGE variable publishes under `path` (the web host's asset path,
 * which must begin with "__qarvi/image/"), asked of each Image control in index order. True with *asset
 * filled (the bytes borrowed from the IMAGE until the program changes it, not cacheable); false, with
 * *asset cleared, for any other path, a path no IMAGE currently serves, or a context that cannot be
 * entered, so that the caller looks for the asset elsewhere. */
bool yl_web_form_runtime_resolve_asset(YLWebFormRuntime* runtime, const char* path, YLWebAsset* asset);

/* Answers one page message. YL_WEB_OK comes with a response (a NUL-terminated text, freed with
 * yl_web_form_response_free), also for a refused message, which is answered with "form.error"; any
 * other status comes without one and with `error` filled. */
YLWebStatus yl_web_form_runtime_handle_message(YLWebFormRuntime* runtime, const char* message, size_t length,
                                               char** response, size_t* response_length, YLWebError* error);
void yl_web_form_response_free(char* response);

#pragma GCC visibility pop

#ifdef __cplusplus
}
static_assert(sizeof(YLWebFormConfig) == 32, "YLWebFormConfig layout");
static_assert(sizeof(YLWebFormInfo) == 72, "YLWebFormInfo layout");
#endif

#endif
