// The native GUI runtime's core: error records, names and versions, the configuration, choosing and
// creating the backend, the owner-thread and session-context rules, the clock and the trace lines.
#include "gui/gui_runtime.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "gui/gui_backends.h"
#include "gui/gui_internal.h"
#include "runtime/platform.h"
#include "runtime/runtime.h"

namespace {

// Indexed directly by status value, so entries must stay in the order of the status constants. The
// code table below runs in parallel, and the one count taken from this table guards both: add to
// both or to neither.
constexpr const char* kStatusNames[] = {"OK",
                                        "INVALID_ARGUMENT",
                                        "ABI_MISMATCH",
                                        "OUT_OF_MEMORY",
                                        "BACKEND_UNAVAILABLE",
                                        "BACKEND_FAILURE",
                                        "WRONG_THREAD",
                                        "BUSY",
                                        "FORM_ERROR",
                                        "CONTROL_NOT_FOUND",
                                        "PROPERTY_ERROR",
                                        "EVENT_ERROR",
                                        "SLOT_ERROR",
                                        "ALREADY_CLOSED",
                                        "IO_ERROR",
                                        "INTERNAL_ERROR",
                                        "SERVICE_UNAVAILABLE",
                                        "COMMAND_ERROR"};
constexpr const char* kStatusCodes[] = {"YLG8000", "YLG8001", "YLG8002", "YLG8003", "YLG8004", "YLG8005",
                                        "YLG8006", "YLG8007", "YLG8008", "YLG8009", "YLG8010", "YLG8011",
                                        "YLG8012", "YLG8013", "YLG8014", "YLG8015", "YLG8016", "YLG8017"};
constexpr size_t kStatusCount = sizeof kStatusNames / sizeof kStatusNames[0];
// Messages of up to 511 characters fit together with their terminator; longer ones are formatted a
// second time on the heap.
constexpr size_t kFormatBuffer = 512;
constexpr const char* kDefaultTitle = "Qarvi Application";

// Returns heap text that the owner releases with free, or null when memory runs out. Printing
// copes with null by using the status name.
char* format_message(const char* format, va_list arguments) {
  char buffer[kFormatBuffer];
  va_list copy;
  // The first formatting uses up its argument list, so it works on a copy and leaves the original
  // for the second attempt.
  va_copy(copy, arguments);
  const int length = vsnprintf(buffer, sizeof buffer, format, copy);
  va_end(copy);
  if (length < 0) return strdup("GUI runtime error");
  if (static_cast<size_t>(length) < sizeof buffer) return strdup(buffer);
  char* text = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
  if (text == nullptr) return nullptr;
  vsnprintf(text, static_cast<size_t>(length) + 1, format, arguments);
  return text;
}

// Automatic selection has no table of its own and gives null, so callers must resolve it first.
const YLGuiBackendOps* table_of(YLGuiBackend kind) {
  switch (kind) {
    case YL_GUI_BACKEND_HEADLESS:
      return yl_gui_headless_backend();
    case YL_GUI_BACKEND_X11:
      return yl_gui_x11_backend();
    case YL_GUI_BACKEND_COCOA:
      return yl_gui_cocoa_backend();
    default:
      return nullptr;
  }
}

bool table_available(const YLGuiBackendOps* ops) {
  return ops != nullptr && ops->available != nullptr && ops->available();
}

// Automatic selection tries X11 alone. The headless table serves as a fallback only if the caller
// allowed it, and is then taken without asking whether it is available. Null means that nothing
// suitable was found.
const YLGuiBackendOps* choose_backend(YLGuiBackend requested, bool fallback) {
  const YLGuiBackendOps* chosen = nullptr;
  if (requested == YL_GUI_BACKEND_AUTO) {
    if (table_available(yl_gui_x11_backend())) chosen = yl_gui_x11_backend();
  } else if (table_available(table_of(requested))) {
    chosen = table_of(requested);
  }
  if (chosen == nullptr && fallback) chosen = yl_gui_headless_backend();
  return chosen;
}

// The effective configuration: defaults overlaid with the first min(size, 40) bytes of the caller's.
bool effective_config(const YLGuiConfig* given, YLGuiConfig* out, YLGuiError* error) {
  // Defaults come first, so fields beyond the end of a shorter caller structure keep them.
  yl_gui_config_init(out);
  if (given == nullptr) return true;
  // The size is tested before the version field is read, so a structure that is too short is
  // refused on its size alone.
  if (given->struct_size < 8 || !yl_gui_abi_is_compatible(given->abi_version)) {
    yl_gui_internal_error_set(error, YL_GUI_ABI_MISMATCH, "incompatible GUI configuration ABI");
    return false;
  }
  // Accepts callers built with a shorter structure and ignores the extra tail of a longer one.
  const size_t size = given->struct_size < sizeof *out ? given->struct_size : sizeof *out;
  memcpy(out, given, size);
  // The copy replaced these two with the caller's values; from here on the record describes this
  // library's layout.
  out->struct_size = YL_GUI_CONFIG_STRUCT_SIZE;
  out->abi_version = YL_GUI_ABI_VERSION;
  // A null from the caller overwrote the default during the copy and is replaced again, so later
  // code can rely on a title and a stream.
  if (out->application_title == nullptr) out->application_title = kDefaultTitle;
  if (out->trace_stream == nullptr) out->trace_stream = stderr;
  return true;
}

}  // namespace

extern "C" {

// Overwrites without releasing anything, so it suits a fresh record. One that already holds a
// message has to go through the free function, or the message leaks.
void yl_gui_error_init(YLGuiError* error) {
  if (error == nullptr) return;
  memset(error, 0, sizeof *error);
  error->struct_size = YL_GUI_ERROR_STRUCT_SIZE;
}

void yl_gui_error_free(YLGuiError* error) {
  if (error == nullptr) return;
  free(error->message);
  // Initialising again clears the pointer, so the record can be reused or freed a second time.
  yl_gui_error_init(error);
}

void yl_gui_error_print(const YLGuiError* error, FILE* stream) {
  if (error == nullptr || error->status == YL_GUI_OK) return;
  if (stream == nullptr) stream = stderr;
  // A record that carries only a status still prints: code and text are then looked up from it.
  const char* code = error->code[0] != '\0' ? error->code : yl_gui_status_code(error->status);
  const char* message = error->message != nullptr ? error->message : yl_gui_status_name(error->status);
  fprintf(stream, "gui: error %s: %s\n", code, message);
}

const char* yl_gui_status_name(YLGuiStatus status) {
  return status < kStatusCount ? kStatusNames[status] : "UNKNOWN";
}

const char* yl_gui_status_code(YLGuiStatus status) {
  return status < kStatusCount ? kStatusCodes[status] : kStatusCodes[0];
}

uint32_t yl_gui_abi_version(void) {
  return YL_GUI_ABI_VERSION;
}

// The upper 16 bits are the major version and must be 1; the lower 16 are the minor version and
// may be 0 or 1. So 0x00010001 passes, while 0x00010002 and 0x00020000 are refused.
bool yl_gui_abi_is_compatible(uint32_t version) {
  return (version >> 16) == 1 && (version & 0xFFFFu) <= 1;
}

const char* yl_gui_backend_name(YLGuiBackend kind) {
  switch (kind) {
    case YL_GUI_BACKEND_AUTO:
      return "auto";
    case YL_GUI_BACKEND_HEADLESS:
      return "headless";
    case YL_GUI_BACKEND_X11:
      return "x11";
    case YL_GUI_BACKEND_COCOA:
      return "cocoa";
    default:
      return "unknown";
  }
}

void yl_gui_config_init(YLGuiConfig* config) {
  if (config == nullptr) return;
  memset(config, 0, sizeof *config);
  config->struct_size = YL_GUI_CONFIG_STRUCT_SIZE;
  config->abi_version = YL_GUI_ABI_VERSION;
  config->backend = YL_GUI_BACKEND_AUTO;
  config->application_title = kDefaultTitle;
  config->require_owner_thread = 1;
  config->trace_stream = stderr;
}

// For automatic selection this answers for X11 alone; a possible headless fallback is not counted.
bool yl_gui_backend_is_available(YLGuiBackend kind) {
  return table_available(kind == YL_GUI_BACKEND_AUTO ? yl_gui_x11_backend() : table_of(kind));
}

// Everything that can be refused is checked before memory is allocated, so the early exits have
// nothing to release. On failure the result is null and the reason is in the error record, if one
// was given.
YLGuiRuntime* yl_gui_runtime_create(YLVmSession* session, const YLGuiConfig* config, YLGuiError* error) {
  yl_gui_internal_error_clear(error);
  if (session == nullptr) {
    yl_gui_internal_error_set(error, YL_GUI_INVALID_ARGUMENT, "persistent YVM session is required");
    return nullptr;
  }
  YLGuiConfig effective;
  if (!effective_config(config, &effective, error)) return nullptr;
  // Skipped when the configuration waives the owner-thread rule; the creating thread is still
  // recorded as owner below.
  if (effective.require_owner_thread && !yl_vm_session_is_owner_thread(session)) {
    yl_gui_internal_error_set(error, YL_GUI_WRONG_THREAD,
                              "GUI runtime must be created on the persistent session owner thread");
    return nullptr;
  }
  const YLGuiBackendOps* backend = choose_backend(effective.backend, effective.allow_headless_fallback != 0);
  if (backend == nullptr) {
    yl_gui_internal_error_set(error, YL_GUI_BACKEND_UNAVAILABLE, "requested GUI backend '%s' is unavailable",
                              yl_gui_backend_name(effective.backend));
    return nullptr;
  }
  // Zeroed memory is the valid starting state: no forms, no flags set, and a null clock, which
  // selects the platform clock.
  auto* runtime = static_cast<YLGuiRuntime*>(calloc(1, sizeof(YLGuiRuntime)));
  if (runtime == nullptr) {
    yl_gui_internal_error_set(error, YL_GUI_OUT_OF_MEMORY, "out of memory creating GUI runtime");
    return nullptr;
  }
  // These fields are filled in before the backend starts, because its create function receives the
  // runtime.
  runtime->session = session;
  runtime->config = effective;
  runtime->backend_kind = backend->kind;
  runtime->backend = backend;
  runtime->owner_thread = yl_platform_current_thread_id();
  // On failure only the runtime block is freed and the backend's destroy function is not called,
  // so a backend must undo its own partial work.
  if (backend->runtime_create == nullptr || !backend->runtime_create(runtime, error)) {
    // An error that the backend reported itself is kept; the general message only fills a gap.
    if (error == nullptr || error->status == YL_GUI_OK) {
      yl_gui_internal_error_set(error, YL_GUI_BACKEND_FAILURE, "backend '%s' could not initialize",
                                backend->name);
    }
    free(runtime);
    return nullptr;
  }
  yl_gui_internal_trace(runtime, "runtime created on owner thread %lu",
                        static_cast<unsigned long>(runtime->owner_thread));
  return runtime;
}

// Succeeds on null and refuses while the runtime is in use, leaving it unchanged so that the
// caller can try again later.
YLGuiStatus yl_gui_runtime_destroy(YLGuiRuntime* runtime, YLGuiError* error) {
  yl_gui_internal_error_clear(error);
  if (runtime == nullptr) return YL_GUI_OK;
  if (!yl_gui_internal_thread_allowed(runtime, error)) return yl_gui_internal_thread_status(error);
  // This also stops a slot from destroying the runtime that is currently dispatching it.
  if (runtime->loop_running || runtime->polling) {
    yl_gui_internal_error_set(error, YL_GUI_BUSY, "GUI runtime is active");
    return YL_GUI_BUSY;
  }
  // Forms hold a pointer to their runtime, so they have to be gone first.
  if (runtime->form_count > 0) {
    yl_gui_internal_error_set(error, YL_GUI_BUSY, "GUI runtime still owns %zu form(s)", runtime->form_count);
    return YL_GUI_BUSY;
  }
  // The backend goes first, while the rest of the runtime still exists; the block itself goes
  // last. The forms array holds only pointers and is empty by now.
  if (runtime->backend->runtime_destroy != nullptr) runtime->backend->runtime_destroy(runtime);
  yl_gui_internal_host_actions_destroy(runtime);
  yl_gui_internal_services_destroy(runtime);
  free(runtime->forms);
  free(runtime);
  return YL_GUI_OK;
}

bool yl_gui_runtime_get_info(const YLGuiRuntime* runtime, YLGuiRuntimeInfo* info) {
  // The caller must set struct_size beforehand. A smaller structure is refused untouched, since
  // filling it would write past its end.
  if (runtime == nullptr || info == nullptr || info->struct_size < YL_GUI_RUNTIME_INFO_STRUCT_SIZE)
    return false;
  memset(info, 0, sizeof *info);
  info->struct_size = YL_GUI_RUNTIME_INFO_STRUCT_SIZE;
  info->backend = runtime->backend_kind;
  info->backend_name = runtime->backend->name;
  info->owner_thread = runtime->owner_thread;
  info->form_count = runtime->form_count;
  info->visible_form_count = yl_gui_internal_visible_form_count(runtime);
  info->events_dispatched = runtime->events_dispatched;
  info->slot_invocations = runtime->slot_invocations;
  info->event_loop_running = runtime->loop_running;
  info->quit_requested = runtime->quit_requested;
  info->exit_code = runtime->exit_code;
  return true;
}

YLGuiBackend yl_gui_runtime_backend(const YLGuiRuntime* runtime) {
  return runtime != nullptr ? runtime->backend_kind : static_cast<YLGuiBackend>(YL_GUI_BACKEND_AUTO);
}

const char* yl_gui_runtime_backend_name(const YLGuiRuntime* runtime) {
  return runtime != nullptr ? runtime->backend->name : "unknown";
}

// Compares threads even when the configuration does not enforce the rule; a null runtime gives
// false.
bool yl_gui_runtime_is_owner_thread(const YLGuiRuntime* runtime) {
  return runtime != nullptr && runtime->owner_thread == yl_platform_current_thread_id();
}

// Only records the request and notifies the backend. The event loop notices the flag after its
// current poll returns, so slots already running finish normally.
void yl_gui_runtime_quit(YLGuiRuntime* runtime, int32_t exit_code) {
  if (runtime == nullptr) return;
  runtime->quit_requested = true;
  runtime->exit_code = exit_code;
  if (runtime->backend->quit != nullptr) runtime->backend->quit(runtime, exit_code);
}

int32_t yl_gui_runtime_exit_code(const YLGuiRuntime* runtime) {
  return runtime != nullptr ? runtime->exit_code : 1;
}

}  // extern "C"

// Replaces the previous message, so the record must have been initialised. The old text is freed
// before the new one is formatted; it must therefore not be passed in as an argument.
void yl_gui_internal_error_set(YLGuiError* error, YLGuiStatus status, const char* format, ...) {
  if (error == nullptr) return;
  free(error->message);
  error->message = nullptr;
  error->struct_size = YL_GUI_ERROR_STRUCT_SIZE;
  error->status = status;
  snprintf(error->code, sizeof error->code, "%s", yl_gui_status_code(status));
  va_list arguments;
  va_start(arguments, format);
  error->message = format_message(format, arguments);
  va_end(arguments);
}

void yl_gui_internal_error_clear(YLGuiError* error) {
  yl_gui_error_free(error);
}

// Lets a function return a meaningful status even when the caller gave no record or the failing
// callee left it at OK.
YLGuiStatus yl_gui_internal_error_status(const YLGuiError* error, YLGuiStatus fallback) {
  return error != nullptr && error->status != YL_GUI_OK ? error->status : fallback;
}

// Gate at the start of the public operations. A refusal fills in the error record, and callers
// then take their return value from the status helper below.
bool yl_gui_internal_thread_allowed(const YLGuiRuntime* runtime, YLGuiError* error) {
  if (runtime == nullptr) {
    yl_gui_internal_error_set(error, YL_GUI_INVALID_ARGUMENT, "GUI runtime is required");
    return false;
  }
  if (!runtime->config.require_owner_thread) return true;
  if (runtime->owner_thread == yl_platform_current_thread_id()) return true;
  yl_gui_internal_error_set(error, YL_GUI_WRONG_THREAD, "GUI operation must run on owner thread %lu",
                            static_cast<unsigned long>(runtime->owner_thread));
  return false;
}

YLGuiStatus yl_gui_internal_thread_status(const YLGuiError* error) {
  return yl_gui_internal_error_status(error, YL_GUI_WRONG_THREAD);
}

uint64_t yl_gui_internal_now_ms(void) {
  // Rounds down to whole milliseconds: 1999999 ns gives 1.
  return yl_platform_monotonic_time_ns() / 1000000u;
}

uint64_t yl_gui_internal_runtime_now_ms(const YLGuiRuntime* runtime) {
  // An installed clock replaces the platform clock for all timer calculations, which lets the host
  // control time.
  if (runtime != nullptr && runtime->clock != nullptr) return runtime->clock(runtime->clock_data);
  return yl_gui_internal_now_ms();
}

// A null clock returns to the platform clock. Due times already stored are not converted, so
// running timers are compared with the new clock as they stand. The user data must stay valid
// while the clock is installed.
void yl_gui_internal_set_clock(YLGuiRuntime* runtime, YLGuiClock clock, void* user_data) {
  if (runtime == nullptr) return;
  runtime->clock = clock;
  runtime->clock_data = user_data;
}

// Decides when the event loop ends and when closing a form triggers quit; closed forms do not
// count even if their visible flag is set.
size_t yl_gui_internal_visible_form_count(const YLGuiRuntime* runtime) {
  if (runtime == nullptr) return 0;
  size_t count = 0;
  for (size_t i = 0; i < runtime->form_count; ++i) {
    if (runtime->forms[i]->visible && !runtime->forms[i]->closed) ++count;
  }
  return count;
}

void yl_gui_internal_trace(const YLGuiRuntime* runtime, const char* format, ...) {
  if (runtime == nullptr || !runtime->config.trace_events) return;
  FILE* stream = runtime->config.trace_stream != nullptr ? runtime->config.trace_stream : stderr;
  fprintf(stream, "[qarvi-gui:%s] ", runtime->backend->name);
  va_list arguments;
  va_start(arguments, format);
  vfprintf(stream, format, arguments);
  va_end(arguments);
  fputc('\n', stream);
  // Flushed per line, so the trace is complete up to the last event if the process stops abruptly.
  fflush(stream);
}

// Stores the pointer without a check for duplicates. Capacity doubles from 4 to 8 to 16; on
// failure neither the list nor the form has changed.
bool yl_gui_internal_register_form(YLGuiRuntime* runtime, YLGuiForm* form) {
  if (runtime->form_count == runtime->form_capacity) {
    const size_t capacity = runtime->form_capacity == 0 ? 4 : runtime->form_capacity * 2;
    // The result goes into a separate variable, because a failed realloc leaves the old array
    // valid and it must not be lost.
    auto* grown = static_cast<YLGuiForm**>(realloc(runtime->forms, capacity * sizeof(YLGuiForm*)));
    if (grown == nullptr) return false;
    runtime->forms = grown;
    runtime->form_capacity = capacity;
  }
  runtime->forms[runtime->form_count++] = form;
  form->registered = true;
  return true;
}

// Removes the form from the list without freeing it. A form that is not found merely has its flag
// cleared.
void yl_gui_internal_unregister_form(YLGuiRuntime* runtime, YLGuiForm* form) {
  for (size_t i = 0; i < runtime->form_count; ++i) {
    if (runtime->forms[i] != form) continue;
    // Closes the gap and keeps the order: removing index 1 of 4 moves two pointers down. Later
    // forms change index, so this must not happen during a loop over the list.
    memmove(&runtime->forms[i], &runtime->forms[i + 1], (runtime->form_count - i - 1) * sizeof(YLGuiForm*));
    --runtime->form_count;
    break;
  }
  form->registered = false;
}

YLGuiContextScope::~YLGuiContextScope() {
  leave();
}

// Makes the session's context current for the lifetime of the scope. True means that it is current
// now, whether it was entered here or earlier.
bool YLGuiContextScope::enter(YLVmSession* session, YLGuiError* error) {
  if (session == nullptr) {
    yl_gui_internal_error_set(error, YL_GUI_INVALID_ARGUMENT, "GUI session is required");
    return false;
  }
  YLExecutionContext* context = yl_vm_session_context(session);
  if (context == nullptr) {
    yl_gui_internal_error_set(error, YL_GUI_INTERNAL_ERROR, "session has no execution context");
    return false;
  }
  YLExecutionContext* current = yl_execution_context_current();
  // The member stays null in this case, so an inner scope does not leave a context that an outer
  // one entered.
  if (current == context) return true;
  // Contexts of different sessions are not stacked; the caller gets busy instead.
  if (current != nullptr) {
    yl_gui_internal_error_set(error, YL_GUI_BUSY,
                              "a different Qarvi execution context is active on this thread");
    return false;
  }
  const YLRuntimeStatus status = yl_execution_context_enter(context);
  if (status != YL_RUNTIME_OK) {
    yl_gui_internal_error_set(error, YL_GUI_INTERNAL_ERROR, "cannot enter GUI session context: %s",
                              yl_runtime_status_name(status));
    return false;
  }
  // Recorded only after a successful enter, so that leaving always matches an enter made by this
  // object.
  entered_ = context;
  return true;
}

void YLGuiContextScope::leave() {
  if (entered_ == nullptr) return;
  yl_execution_context_leave(entered_);
  // Cleared so that the destructor does nothing after an explicit leave.
  entered_ = nullptr;
}
