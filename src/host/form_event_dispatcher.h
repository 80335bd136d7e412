/* The form event dispatcher: binds every control event of a verified compiled form resource to its slot
 * routine in a YLVmSession, once, and dispatches events by control id and event name (ASCII
 * case-insensitive, first binding wins). Every slot takes exactly three arguments: sender, event and
 * form. The native GUI runtime and the web form runtime keep one dispatcher per shown form.
 *
 * The dispatcher reads a form through YLFormResourceReader, the few questions it asks of a compiled form
 * (verification, name, slots module, controls with their ids and events with their slot names). The form
 * layer implements the reader over its resources and installs it (yl_form_resource_reader_install);
 * yl_form_event_dispatcher_create uses the installed reader, _create_with_reader a given one.
 *
 * Ownership: a dispatcher is owned by its creator and freed by yl_form_event_dispatcher_destroy. It keeps
 * copies of every name, so the resource is read only while it is created. It counts on its session as
 * a live dispatcher, and each slot callback it holds as a live callback, so the session cannot be
 * destroyed first. Sender, event and form values are borrowed for a dispatch; a dispatch result owns its
 * execution result (yl_form_dispatch_result_free).
 *
 * Threads: creation checks the session's owner thread, a dispatch runs the slot through the session
 * call, which checks it again and refuses re-entry (BUSY). */
#ifndef QARVI_HOST_FORM_EVENT_DISPATCHER_H
#define QARVI_HOST_FORM_EVENT_DISPATCHER_H

#include <stdbool.h>
#include <stdint.h>

#include "host/vm_session.h"
#include "runtime/value.h"
#include "vm/vm.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* ---- The form reader ----------------------------------------------------------------------------- */

/* A compiled form resource; only its reader looks inside. */
typedef struct YLFormResource YLFormResource;

/* One control as the dispatcher reads it; texts are borrowed from the resource. */
typedef struct YLFormReaderControl {
  const char* id; /* NULL or "" when none */
  uint32_t event_count;
} YLFormReaderControl;

/* One event binding of a control; texts are borrowed from the resource. */
typedef struct YLFormReaderEvent {
  const char* event_name; /* NULL or "" when none */
  uint32_t event_id;
  const char* slot_module;  /* NULL or "": the form's slots module */
  const char* slot_routine; /* NULL or "" when none */
  uint8_t optional;         /* the form lets the slot be missing */
  uint8_t resolved;         /* the slot was resolved when the form was compiled */
} YLFormReaderEvent;

/* Every function is required; none of them keeps the resource beyond the call. */
typedef struct YLFormResourceReader {
  /* True when the resource's image decodes and verifies again; on failure *message (given, NULL on entry)
   * may receive the reason as a heap text that the caller frees with free(). */
  bool (*verify)(const YLFormResource* resource, char** message);
  const char* (*name)(const YLFormResource* resource);         /* NULL when none */
  const char* (*slots_module)(const YLFormResource* resource); /* NULL when none */
  uint64_t (*control_count)(const YLFormResource* resource);
  /* False for an index at or past the count; else fills `out`. */
  bool (*control_at)(const YLFormResource* resource, uint64_t control, YLFormReaderControl* out);
  /* False for an index out of range; else fills `out`. Events come in the resource's order. */
  bool (*event_at)(const YLFormResource* resource, uint64_t control, uint64_t event, YLFormReaderEvent* out);
} YLFormResourceReader;

/* Makes `reader` (borrowed, must stay valid; NULL removes it) the one yl_form_event_dispatcher_create
 * uses, and returns the previous one. Safe from any thread. */
const YLFormResourceReader* yl_form_resource_reader_install(const YLFormResourceReader* reader);
/* The installed reader, or NULL. */
const YLFormResourceReader* yl_form_resource_reader_installed(void);

/* ---- Dispatch results ---------------------------------------------------------------------------- */

#define YL_FORM_DISPATCH_RESULT_STRUCT_SIZE 48u

typedef struct YLFormDispatchResult {
  uint32_t struct_size;          /* 48 */
  uint8_t handled;               /* a binding for the control and event exists */
  uint8_t invoked;               /* its slot routine was called */
  uint8_t optional;              /* the binding found has no routine and is optional */
  YLVmExecutionResult execution; /* the slot call; owns its value */
} YLFormDispatchResult;

/* Size 48, flags cleared, a cleared execution result with a NULL value. NULL is ignored. */
void yl_form_dispatch_result_init(YLFormDispatchResult* result);
/* Releases the execution result's value and initialises the record again. NULL is ignored. */
void yl_form_dispatch_result_free(YLFormDispatchResult* result);

/* ---- Dispatchers --------------------------------------------------------------------------------- */

typedef struct YLFormEventDispatcher YLFormEventDispatcher;

/* A dispatcher over every event of every control of `resource`, read through the installed reader, or
 * NULL with `error` (optional) filled: FORM_BINDING_ERROR for a resource that does not verify (also when
 * no reader is installed), an unreadable event table, an unresolved required slot or a slot that does not
 * take exactly three parameters; a missing slot callback's own status (SYMBOL_NOT_FOUND, ...) unless the
 * binding is optional; WRONG_THREAD, INVALID_ARGUMENT, OUT_OF_MEMORY. Nothing stays counted on failure. */
YLFormEventDispatcher* yl_form_event_dispatcher_create(YLVmSession* session, const YLFormResource* resource,
                                                       YLVmSessionError* error);

/* As yl_form_event_dispatcher_create, reading the resource through `reader`. */
YLFormEventDispatcher* yl_form_event_dispatcher_create_with_reader(YLVmSession* session,
                                                                   const YLFormResourceReader* reader,
                                                                   const YLFormResource* resource,
                                                                   YLVmSessionError* error);

/* Releases the slot callbacks, uncounts the dispatcher on its session and frees it. NULL is ignored. */
void yl_form_event_dispatcher_destroy(YLFormEventDispatcher* dispatcher);

/* The number of bindings (0 for NULL). */
uint64_t yl_form_event_dispatcher_binding_count(const YLFormEventDispatcher* dispatcher);

/* Runs the slot of control_id.event_name with (sender, event, form), each NULL when missing, and fills
 * `result` (a record of size 48 is freed first, so one record serves many dispatches): 0 when the slot
 * returned or the binding is optional without routine; NOT_FOUND with handled 0 when no binding matches;
 * the session call's status when the slot fails (RUNTIME_ERROR for its run-time error, BUSY on re-entry;
 * RUNTIME_ERROR when no error record is given), with the execution result holding its ERROR value. */
YLVmSessionStatus yl_form_event_dispatcher_dispatch(YLFormEventDispatcher* dispatcher, const char* control_id,
                                                    const char* event_name, const YLValue* sender,
                                                    const YLValue* event, const YLValue* form,
                                                    YLFormDispatchResult* result, YLVmSessionError* error);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(YLFormDispatchResult) == 48, "YLFormDispatchResult layout");
#endif

#endif
