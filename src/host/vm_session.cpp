/* VM sessions: creation over a linked module set, the export table, the session call, entry and export
 * calls, PUBLIC variables, queries and destruction. */
#include "host/vm_session.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "host/vm_session_internal.h"
#include "program/bytecode_module.h"
#include "program/link_image.h"
#include "runtime/platform.h"

using namespace qarvi::host;

namespace {

// One table row: the symbolic name that yl_vm_session_status_name returns and the code that
// set_errorv copies into an error record.
struct StatusText {
  const char* name;
  const char* code;
};

// Indexed directly by status value, so row order must follow the numeric order of the
// YL_VM_SESSION_ constants. The static_assert below checks only the number of rows; two swapped
// rows would still build and report the wrong name and code.
constexpr StatusText kStatusTexts[] = {
    {"OK", "YLVS7000"},
    {"INVALID_ARGUMENT", "YLVS7001"},
    {"ABI_MISMATCH", "YLVS7002"},
    {"NOT_LINKED", "YLVS7003"},
    {"MODULE_NOT_FOUND", "YLVS7004"},
    {"SYMBOL_NOT_FOUND", "YLVS7005"},
    {"WRONG_SYMBOL_KIND", "YLVS7006"},
    {"ARITY_MISMATCH", "YLVS7007"},
    {"WRONG_THREAD", "YLVS7008"},
    {"BUSY", "YLVS7009"},
    {"OUT_OF_MEMORY", "YLVS7010"},
    {"RUNTIME_ERROR", "YLVS7011"},
    {"ARGUMENT_RUNTIME_MISMATCH", "YLVS7012"},
    {"CALLBACKS_ACTIVE", "YLVS7013"},
    {"FORM_BINDING_ERROR", "YLVS7014"},
    {"NOT_FOUND", "YLVS7015"},
    {"INTERNAL_ERROR", "YLVS7016"},
};
// Upper bound for table lookups. A status added after this one needs both a new row and a new
// value here, otherwise the lookup functions treat it as unknown.
constexpr YLVmSessionStatus kLastStatus = YL_VM_SESSION_INTERNAL_ERROR;
static_assert(sizeof(kStatusTexts) / sizeof(kStatusTexts[0]) == kLastStatus + 1, "one row per status");

// Stands in as the source name of a refused result when there is no session, or the session has no
// primary module name.
constexpr const char* kNoSessionSource = "<yvm-session>";

/* Holds a session's executing flag: taken atomically, so of two threads only one gets it. */
class ExecutingClaim {
 public:
  ExecutingClaim() = default;
  // Copying is forbidden because two copies would both clear the flag, the second possibly after
  // another caller had already taken it.
  ExecutingClaim(const ExecutingClaim&) = delete;
  ExecutingClaim& operator=(const ExecutingClaim&) = delete;
  // Clears the flag on each early return, so the refusals that follow a successful acquire need no
  // cleanup of their own.
  ~ExecutingClaim() { release(); }

  // Returns false when the flag was already set. The acquire ordering pairs with the release store
  // in release(), so the new holder sees what the previous holder wrote to the session.
  bool acquire(YLVmSession* session) {
    // On failure session_ stays null, which keeps the destructor from clearing a flag that belongs
    // to another holder.
    if (session->executing.exchange(true, std::memory_order_acquire)) return false;
    session_ = session;
    return true;
  }
  // May be called early and again by the destructor: the first call nulls session_, and later ones
  // do nothing.
  void release() {
    if (session_ == nullptr) return;
    session_->executing.store(false, std::memory_order_release);
    session_ = nullptr;
  }

 private:
  // The session whose flag this object holds, or null while it holds none. It is not owned.
  YLVmSession* session_ = nullptr;
};

/* module "::" name on the process heap, or NULL when memory runs out. */
char* join_qualified(const char* module, const char* name) {
  // asprintf leaves the output pointer unspecified when it fails, so the result is chosen by the
  // return value and not by looking at text. The caller frees the string.
  char* text = nullptr;
  return asprintf(&text, "%s::%s", module, name) < 0 ? nullptr : text;
}

// Accepts a null session, because refuse() is also used when the session argument itself is
// missing.
const char* source_of(const YLVmSession* session) {
  return session != nullptr && session->primary_module != nullptr && session->primary_module[0] != '\0'
             ? session->primary_module
             : kNoSessionSource;
}

// The cast gives the exact type that %llu needs in the thread messages, whatever type underlies
// the stored id. The session must not be null.
unsigned long long owner_of(const YLVmSession* session) {
  return static_cast<unsigned long long>(session->owner_thread);
}

// Common end of both variadic error setters. The record must already be initialised, since its old
// message is freed first; for the same reason no format argument may point into that old message.
// With a null record the status is still returned, so callers can return this result directly.
YLVmSessionStatus set_errorv(YLVmSessionError* error, YLVmSessionStatus status, const char* format,
                             va_list arguments) {
  if (error == nullptr) return status;
  std::free(error->message);
  // Clears the whole record after the free, so no stale message pointer or code remains if the
  // steps below fail.
  yl_vm_session_error_init(error);
  error->status = status;
  std::snprintf(error->code, sizeof(error->code), "%s", yl_vm_session_status_code(status));
  char* text = nullptr;
  // When formatting fails a fixed text is tried instead. If strdup fails too, the message is null,
  // and yl_vm_session_error_print then falls back to the status name.
  if (vasprintf(&text, format, arguments) < 0) text = strdup("session error");
  error->message = text;
  return status;
}

/* Sets the error record and returns the refused result located at the session's primary module. */
YLVmExecutionResult* refuse(YLVmExecutionResult* result, const YLVmSession* session, YLVmSessionError* error,
                            YLVmSessionStatus status, const char* short_message, const char* format, ...)
    __attribute__((format(printf, 6, 7)));

YLVmExecutionResult* refuse(YLVmExecutionResult* result, const YLVmSession* session, YLVmSessionError* error,
                            YLVmSessionStatus status, const char* short_message, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // The caller gets the refusal twice: the detailed formatted text goes into the error record, and
  // short_message goes into the result's error value. A null error record drops only the first.
  set_errorv(error, status, format, arguments);
  va_end(arguments);
  return vm_session_refused_result(result, status, short_message, source_of(session));
}

// True only when the value reports a runtime and it differs from the VM's. A value that reports
// none is accepted for any session.
bool foreign_value(const YLVmSession* session, const YLValue* value) {
  const YLRuntime* runtime = yl_value_runtime(value);
  return runtime != nullptr && runtime != yl_vm_runtime(session->vm);
}

/* ---- Creation ------------------------------------------------------------------------------------ */

/* The defaults, overlaid by the first struct_size bytes (at most 12) of an acceptable record. */
bool accept_config(const YLVmSessionConfig* given, YLVmSessionConfig* settings) {
  // Defaults come first, so fields beyond the end of a shorter caller record keep them, and a null
  // record means defaults throughout.
  yl_vm_session_config_init(settings);
  if (given == nullptr) return true;
  // Both fields are checked before anything is copied, because struct_size decides how many bytes
  // of the caller's record may be read.
  if (given->struct_size < YL_VM_SESSION_CONFIG_MIN_STRUCT_SIZE ||
      !yl_vm_session_abi_is_compatible(given->abi_version))
    return false;
  // Takes the smaller of the two sizes: a short record is not read past its end, and the extra
  // tail of a longer one is ignored instead of overflowing settings.
  const size_t size = given->struct_size < sizeof(*settings) ? given->struct_size : sizeof(*settings);
  std::memcpy(settings, given, size);
  // The copy also brought over the caller's size and version. They are put back to the values of
  // this build, so the stored config describes its own layout.
  settings->struct_size = YL_VM_SESSION_CONFIG_STRUCT_SIZE;
  settings->abi_version = YL_VM_SESSION_ABI_VERSION;
  settings->reserved = 0;
  return true;
}

/* The owner thread the runtime reports, else the calling thread. */
uint64_t runtime_owner_thread(YLRuntime* runtime) {
  YLRuntimeStats stats{};
  stats.struct_size = sizeof(stats);
  // An owner id of zero counts as not reported, just like a failed query.
  if (yl_runtime_get_stats(runtime, &stats) == YL_RUNTIME_OK && stats.owner_thread != 0)
    return stats.owner_thread;
  return yl_platform_current_thread_id();
}

// Also works on a half-built table: entries come from calloc, so strings that were not reached are
// null and free() ignores them. The function pointer in an entry is left alone, as it came from
// the engine lookup and not from a heap copy.
void free_exports(YLVmSession* session) {
  for (uint64_t i = 0; i < session->export_count; ++i) {
    YLVmSessionExport& entry = session->exports[i];
    std::free(entry.module);
    std::free(entry.symbol);
    std::free(entry.local_name);
    std::free(entry.qualified_name);
  }
  std::free(session->exports);
  session->exports = nullptr;
  session->export_count = 0;
}

/* Frees everything the session holds (the engine must be gone) and detaches it when it was attached. */
void discard(YLVmSession* session, bool attached) {
  // session->vm is read for the detach, so the detach has to come before the delete. Pass attached
  // as false when attaching failed, so that no detach is made for an attach that did not happen.
  free_exports(session);
  yl_bytecode_module_free(session->image);
  std::free(session->primary_module);
  std::free(session->image_name);
  if (attached) yl_vm_internal_detach_session(session->vm);
  delete session;
}

/* Copies one export record into the next table entry. */
YLVmSessionStatus copy_export(YLVmSession* session, const char* module_name, const YLBytecodeExport& record,
                              YLVmSessionError* error) {
  // The count is raised before the strings are copied, so an entry that runs out of memory half
  // way is already inside the range free_exports walks. The caller must make sure there is room
  // for one more entry.
  YLVmSessionExport& entry = session->exports[session->export_count++];
  // symbol is the name callers look up, while local_name is the routine's name inside its module.
  // The two can differ, and the qualified name is built from the local one.
  const char* local_name = record.target_name != nullptr ? record.target_name : "";
  entry.module = strdup(module_name);
  entry.symbol = strdup(record.symbol != nullptr ? record.symbol : "");
  entry.local_name = strdup(local_name);
  entry.kind = record.kind;
  entry.target_id = record.target_id;
  // The three copies are checked together. Those that succeeded stay in the entry and are released
  // when the session is discarded.
  if (entry.module == nullptr || entry.symbol == nullptr || entry.local_name == nullptr)
    return vm_session_error_set(error, YL_VM_SESSION_OUT_OF_MEMORY,
                                "out of memory allocating the session export table");
  entry.qualified_name = join_qualified(module_name, local_name);
  if (entry.qualified_name == nullptr)
    return vm_session_error_set(error, YL_VM_SESSION_OUT_OF_MEMORY,
                                "out of memory creating a qualified export name");
  return YL_VM_SESSION_OK;
}

/* Builds the export table: every export of every linked module, in the linker's order. */
YLVmSessionStatus build_exports(YLVmSession* session, const YLVmLinker* linker, YLVmSessionError* error) {
  // Works in two passes: the first adds up the counts to size one array, the second fills it. Two
  // modules with 3 and 2 exports give total 5, filled as entries 0 to 2 and then 3 to 4.
  const uint64_t module_count = yl_vm_linker_module_count(linker);
  uint64_t total = 0;
  for (uint64_t i = 0; i < module_count; ++i)
    if (__builtin_add_overflow(total, yl_bytecode_module_export_count(yl_vm_linker_module_at(linker, i)),
                               &total))
      return vm_session_error_set(error, YL_VM_SESSION_OUT_OF_MEMORY,
                                  "combined export count exceeds host limits");
  // With no exports at all the table pointer is left as it is and export_count stays 0, so lookups
  // simply find nothing.
  if (total > 0) {
    // Zeroed memory is required: free_exports relies on null strings in unfinished entries, and
    // vm_session_call relies on a null function in entries that are not bound.
    session->exports = static_cast<YLVmSessionExport*>(std::calloc(total, sizeof(YLVmSessionExport)));
    if (session->exports == nullptr)
      return vm_session_error_set(error, YL_VM_SESSION_OUT_OF_MEMORY,
                                  "out of memory allocating the session export table");
  }
  for (uint64_t i = 0; i < module_count; ++i) {
    const YLBytecodeModule* module = yl_vm_linker_module_at(linker, i);
    const char* module_name = module != nullptr && module->name != nullptr ? module->name : "";
    const uint64_t count = yl_bytecode_module_export_count(module);
    for (uint64_t e = 0; e < count; ++e) {
      YLBytecodeExport record{};
      if (!yl_bytecode_module_export_at(module, e, &record))
        return vm_session_error_set(error, YL_VM_SESSION_INTERNAL_ERROR,
                                    "module '%s' contains an unreadable export record",
                                    module_name[0] != '\0' ? module_name : "<module>");
      // The array was sized from the first pass. This check stops a write past its end if the
      // modules report more exports in the second pass.
      if (session->export_count >= total)
        return vm_session_error_set(error, YL_VM_SESSION_INTERNAL_ERROR,
                                    "module export table changed while creating session");
      // An error leaves the entries copied so far in place. yl_vm_session_create discards the
      // session, which frees them.
      if (const YLVmSessionStatus status = copy_export(session, module_name, record, error); status != 0)
        return status;
    }
  }
  return YL_VM_SESSION_OK;
}

YLVmSessionStatus build_image(YLVmSession* session, const YLVmLinker* linker, const YLBytecodeModule* primary,
                              YLVmSessionError* error) {
  char* build_error = nullptr;
  // The image is stored in the session at once, so a later failure leaves it to discard() to free.
  session->image = yl_link_image_build_session(linker, primary, &build_error);
  YLVmSessionStatus status = YL_VM_SESSION_OK;
  if (session->image == nullptr) {
    status =
        vm_session_error_set(error, YL_VM_SESSION_INTERNAL_ERROR, "cannot build persistent linked image: %s",
                             build_error != nullptr ? build_error : "unknown linker image error");
  } else {
    const char* name = session->image->name;
    // The session keeps its own copy of the name, with a placeholder for an image whose name is
    // null or empty.
    session->image_name = strdup(name != nullptr && name[0] != '\0' ? name : "<linked-session>");
    if (session->image_name == nullptr)
      status = vm_session_error_set(error, YL_VM_SESSION_OUT_OF_MEMORY,
                                    "out of memory creating persistent YVM session");
  }
  // Reached on success and on failure alike. The error text was already formatted into the record
  // above, so it is no longer needed.
  std::free(build_error);
  return status;
}

YLVmSessionStatus start_engine(YLVmSession* session, const YLVmEngineConfig& engine_config,
                               YLVmSessionError* error) {
  // Starts as a null value so that the failure path can tell whether the engine supplied an error,
  // and falls back to a fixed text when it did not.
  YLValue engine_error = yl_value_null();
  session->engine =
      yl_vm_engine_session_create(yl_vm_context(session->vm), session->image, &engine_config, &engine_error);
  if (session->engine != nullptr) return YL_VM_SESSION_OK;
  char* text = engine_error.kind != YL_VALUE_NULL ? yl_value_to_string(&engine_error) : nullptr;
  vm_session_error_set(error, YL_VM_SESSION_INTERNAL_ERROR, "cannot initialize persistent YVM engine: %s",
                       text != nullptr ? text : "unknown engine error");
  // Both are released only after the message has been formatted, because the error record gets its
  // own copy of the text.
  yl_value_string_free(text);
  yl_value_release(&engine_error);
  return YL_VM_SESSION_INTERNAL_ERROR;
}

/* Binds every FUNCTION and PROCEDURE export to its routine in the image, once. */
YLVmSessionStatus bind_routines(YLVmSession* session, YLVmSessionError* error) {
  for (uint64_t i = 0; i < session->export_count; ++i) {
    YLVmSessionExport& entry = session->exports[i];
    // Other kinds of export stay in the table for lookups but keep a null function, which makes
    // vm_session_call refuse them as not callable.
    if (entry.kind != YL_MODULE_SYMBOL_FUNCTION && entry.kind != YL_MODULE_SYMBOL_PROCEDURE) continue;
    // The lookup uses the qualified local name, not the exported symbol. If module App exports
    // symbol Run with target DoRun, callers ask for Run while the engine is searched for
    // App::DoRun.
    entry.function = yl_vm_engine_session_find_function(session->engine, entry.qualified_name);
    if (entry.function == nullptr)
      return vm_session_error_set(error, YL_VM_SESSION_INTERNAL_ERROR,
                                  "linked image is missing exported routine '%s::%s'", entry.module,
                                  entry.local_name);
    // Cached here so that vm_session_call can compare argument counts from the entry alone.
    entry.arity = entry.function->parameter_count;
  }
  return YL_VM_SESSION_OK;
}

/* Creation steps 8 to 11, on an attached session. */
YLVmSessionStatus build_session(YLVmSession* session, const YLVmLinker* linker,
                                const YLBytecodeModule* primary, const YLVmEngineConfig& engine_config,
                                YLVmSessionError* error) {
  // The order matters: the engine is created from the image, and binding needs both the engine and
  // the export table. Each step runs only if the one before it succeeded. Nothing is undone here;
  // the caller destroys the engine and discards the session.
  YLVmSessionStatus status = build_image(session, linker, primary, error);
  if (status == YL_VM_SESSION_OK) status = build_exports(session, linker, error);
  if (status == YL_VM_SESSION_OK) status = start_engine(session, engine_config, error);
  if (status == YL_VM_SESSION_OK) status = bind_routines(session, error);
  return status;
}

/* ---- PUBLIC access ------------------------------------------------------------------------------- */

/* Checks the arguments and the thread and claims session and VM for one PUBLIC access. */
YLVmSessionStatus begin_public_access(YLVmSession* session, const char* module, const char* name,
                                      ExecutingClaim& claim, YLVmSessionError* error) {
  // This check comes first because the thread test and the claim below both dereference the
  // session.
  if (session == nullptr || module == nullptr || module[0] == '\0' || name == nullptr || name[0] == '\0')
    return vm_session_error_set(error, YL_VM_SESSION_INVALID_ARGUMENT,
                                "session, module and PUBLIC variable names are required");
  if (!vm_session_thread_allowed(session))
    return vm_session_error_set(error, YL_VM_SESSION_WRONG_THREAD,
                                "PUBLIC variable access must run on session owner thread %llu",
                                owner_of(session));
  // If the flag was taken but the engine is busy, the claim is still held on return. The caller
  // returns at once and the claim's destructor clears it.
  if (!claim.acquire(session) || yl_vm_engine_session_is_busy(session->engine))
    return vm_session_error_set(error, YL_VM_SESSION_BUSY, "session is already executing");
  // The flag covers this session, while this call marks the VM as in use. After an OK return the
  // caller must call end_public_access exactly once.
  if (yl_vm_internal_begin_session_call(session->vm) != YL_RUNTIME_OK) {
    claim.release();
    return vm_session_error_set(error, YL_VM_SESSION_BUSY, "session is already executing");
  }
  return YL_VM_SESSION_OK;
}

// Counterpart of a successful begin_public_access. It must not be called after a refused one, as
// the VM call was not begun then.
void end_public_access(YLVmSession* session, ExecutingClaim& claim) {
  claim.release();
  yl_vm_internal_end_session_call(session->vm);
}

// Keeps the two engine statuses that have a direct session equivalent and maps the rest to the
// caller's choice: reads pass INTERNAL_ERROR, writes pass RUNTIME_ERROR. It is meant for failures
// only, since an OK status would also yield that choice.
YLVmSessionStatus public_status(YLRuntimeStatus engine_status, YLVmSessionStatus otherwise) {
  if (engine_status == YL_RUNTIME_NOT_FOUND) return YL_VM_SESSION_NOT_FOUND;
  if (engine_status == YL_RUNTIME_OUT_OF_MEMORY) return YL_VM_SESSION_OUT_OF_MEMORY;
  return otherwise;
}

}  // namespace

namespace qarvi::host {

/* ---- Shared with callbacks and dispatchers ------------------------------------------------------- */

YLVmSessionStatus vm_session_error_set(YLVmSessionError* error, YLVmSessionStatus status, const char* format,
                                       ...) {
  // The status is handed back unchanged, so a function can record an error and return it in one
  // statement.
  va_list arguments;
  va_start(arguments, format);
  set_errorv(error, status, format, arguments);
  va_end(arguments);
  return status;
}

// Gives a call that did not run the shape of a failed execution: an error value carrying the
// status code, zero steps and exit code 1.
YLVmExecutionResult* vm_session_refused_result(YLVmExecutionResult* result, YLVmSessionStatus status,
                                               const char* message, const char* source) {
  if (result == nullptr) return nullptr;
  result->success = false;
  result->value =
      yl_value_error(yl_vm_session_status_code(status), message, YLSourceLocation{source, 0, 1, 1});
  result->steps = 0;
  result->exit_code = 1;
  return result;
}

// Scans the table in order and returns the first match, so duplicates resolve to the earliest
// module in the linker's order. Names compare without regard to ASCII case, and a null kind
// matches any kind. The pointer refers into the session's table and is valid only while the
// session exists.
const YLVmSessionExport* vm_session_find_export(const YLVmSession* session, const char* module,
                                                const char* symbol, const uint32_t* kind) {
  if (session == nullptr || module == nullptr || symbol == nullptr) return nullptr;
  for (uint64_t i = 0; i < session->export_count; ++i) {
    const YLVmSessionExport& entry = session->exports[i];
    if (yl_ascii_iequal(entry.module, module) && yl_ascii_iequal(entry.symbol, symbol) &&
        (kind == nullptr || entry.kind == *kind))
      return &entry;
  }
  return nullptr;
}

// With enforcement switched off, any thread passes, and the executing flag is then what keeps
// calls apart. The session must not be null.
bool vm_session_thread_allowed(const YLVmSession* session) {
  return session->config.enforce_owner_thread == 0 ||
         yl_platform_current_thread_id() == session->owner_thread;
}

// Runs one routine through the engine. Checks go from cheap and general to specific: arguments,
// thread, claim, kind, arity, value runtimes, and last the VM itself. Each refusal fills both
// result and error. The entry need not come from the session's table; yl_vm_session_call_entry
// passes one that lives on its stack.
YLVmExecutionResult* vm_session_call(YLVmExecutionResult* result, YLVmSession* session,
                                     const YLVmSessionExport* entry, const YLValue* arguments, size_t count,
                                     YLVmSessionError* error) {
  vm_session_error_reset(error);
  if (result == nullptr) return nullptr;
  if (session == nullptr || entry == nullptr)
    return refuse(result, session, error, YL_VM_SESSION_INVALID_ARGUMENT,
                  "session and callable export are required", "session and callable export are required");
  if (!vm_session_thread_allowed(session))
    return refuse(result, session, error, YL_VM_SESSION_WRONG_THREAD,
                  "callback invoked from a non-owner thread",
                  "callback must run on session owner thread %llu", owner_of(session));
  // Declared after the thread check, so a call from the wrong thread is refused without touching
  // the flag. From here on, each return clears it through the destructor.
  ExecutingClaim claim;
  if (!claim.acquire(session) || yl_vm_engine_session_is_busy(session->engine))
    return refuse(result, session, error, YL_VM_SESSION_BUSY, "session is already executing a callback",
                  "session does not permit reentrant or concurrent callback calls");
  if (entry->function == nullptr ||
      (entry->kind != YL_MODULE_SYMBOL_FUNCTION && entry->kind != YL_MODULE_SYMBOL_PROCEDURE))
    return refuse(result, session, error, YL_VM_SESSION_WRONG_SYMBOL_KIND, "requested export is not callable",
                  "export '%s::%s' is not a FUNCTION or PROCEDURE", entry->module, entry->symbol);
  // The match must be exact; there are no optional arguments at this level. An arity of 1 with two
  // values passed reads "expects 1 argument but received 2".
  if (count != entry->arity)
    return refuse(result, session, error, YL_VM_SESSION_ARITY_MISMATCH,
                  "callback argument count does not match the exported routine",
                  "export '%s::%s' expects %zu argument%s but received %zu", entry->module, entry->symbol,
                  static_cast<size_t>(entry->arity), entry->arity == 1 ? "" : "s", count);
  // A null array is fine for a routine without parameters, so the pointer matters only when count
  // is above zero.
  if (count > 0 && arguments == nullptr)
    return refuse(result, session, error, YL_VM_SESSION_INVALID_ARGUMENT,
                  "callback argument array is required", "callback argument array is required");
  // Skipped when the config turns the check off. Positions in the message count from 1, so a
  // mismatch in arguments[0] is reported as argument 1.
  if (session->config.check_value_runtime != 0)
    for (size_t i = 0; i < count; ++i)
      if (foreign_value(session, &arguments[i]))
        return refuse(result, session, error, YL_VM_SESSION_ARGUMENT_RUNTIME_MISMATCH,
                      "callback argument belongs to a different Qarvi runtime",
                      "argument %zu belongs to a different Qarvi runtime", i + 1);
  // Placed after all the other checks, so none of their refusals has to end a VM call that was
  // begun.
  if (yl_vm_internal_begin_session_call(session->vm) != YL_RUNTIME_OK)
    return refuse(result, session, error, YL_VM_SESSION_BUSY, "VM is already executing",
                  "VM is already executing another entry or session callback");
  yl_vm_engine_session_call(result, session->engine, entry->function, arguments, count);
  claim.release();
  yl_vm_internal_end_session_call(session->vm);
  // Counts runs that reached the engine, whether they succeeded or failed. Refused calls return
  // earlier and are not counted.
  session->calls.fetch_add(1, std::memory_order_relaxed);
  // The result already carries the engine's error value and is left as it is. The record gets a
  // text copy in the form "code: message", with substitutes where the error or its message is
  // missing.
  if (!result->success) {
    const YLRuntimeError* failure = yl_value_as_error(&result->value);
    const bool described = failure != nullptr && failure->message != nullptr && failure->message[0] != '\0';
    vm_session_error_set(error, YL_VM_SESSION_RUNTIME_ERROR, "%s: %s",
                         failure != nullptr ? failure->code : "YLR",
                         described ? failure->message : "Qarvi callback raised a runtime error");
  }
  return result;
}

// Adds one unless the counter is at its maximum, and returns false there instead of wrapping to 0.
// A wrapped live count would let yl_vm_session_destroy believe that nothing is in use.
bool vm_session_counter_raise(std::atomic<uint64_t>& counter) {
  // A failed exchange reloads current, so the limit is tested again against the fresh value on
  // each round.
  uint64_t current = counter.load(std::memory_order_relaxed);
  do {
    if (current == UINT64_MAX) return false;
  } while (!counter.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
  return true;
}

// Stops at zero, so an extra lowering has no effect instead of wrapping to a huge count that would
// block destruction.
void vm_session_counter_lower(std::atomic<uint64_t>& counter) {
  uint64_t current = counter.load(std::memory_order_relaxed);
  while (current > 0 && !counter.compare_exchange_weak(current, current - 1, std::memory_order_relaxed)) {
  }
}

}  // namespace qarvi::host

extern "C" {

/* ---- Versions and records ------------------------------------------------------------------------ */

uint32_t yl_vm_session_abi_version(void) {
  return YL_VM_SESSION_ABI_VERSION;
}

bool yl_vm_session_abi_is_compatible(uint32_t version) {
  // The upper 16 bits must be 1 and the lower 16 at most 1. So 0x00010000 and 0x00010001 are
  // accepted, while 0x00010002 and 0x00020000 are refused.
  return (version >> 16) == 1 && (version & 0xFFFFu) <= 1;
}

void yl_vm_session_config_init(YLVmSessionConfig* config) {
  if (config == nullptr) return;
  *config = YLVmSessionConfig{};
  config->struct_size = YL_VM_SESSION_CONFIG_STRUCT_SIZE;
  config->abi_version = YL_VM_SESSION_ABI_VERSION;
  // Both checks are on by default; a caller has to pass a config with zeros here to turn them off.
  config->enforce_owner_thread = 1;
  config->check_value_runtime = 1;
}

// Overwrites the record without freeing its message, so it suits fresh memory. A record that may
// hold a message needs yl_vm_session_error_free.
void yl_vm_session_error_init(YLVmSessionError* error) {
  if (error == nullptr) return;
  *error = YLVmSessionError{};
  error->struct_size = YL_VM_SESSION_ERROR_STRUCT_SIZE;
}

void yl_vm_session_error_free(YLVmSessionError* error) {
  if (error == nullptr) return;
  std::free(error->message);
  // Re-initialising nulls the message, so the record can be used again and a second free does no
  // harm.
  yl_vm_session_error_init(error);
}

const char* yl_vm_session_status_name(YLVmSessionStatus status) {
  // Values past the table yield a fixed name, which keeps the index inside the array.
  return status <= kLastStatus ? kStatusTexts[status].name : "UNKNOWN";
}

const char* yl_vm_session_status_code(YLVmSessionStatus status) {
  return kStatusTexts[status <= kLastStatus ? status : 0].code;
}

void yl_vm_session_error_print(const YLVmSessionError* error, FILE* stream) {
  // An OK record prints nothing, so callers can print without testing the status first.
  if (error == nullptr || error->status == YL_VM_SESSION_OK) return;
  // Empty fields are filled in from the status: a BUSY record with neither code nor message prints
  // "session: error YLVS7009: BUSY".
  const char* code = error->code[0] != '\0' ? error->code : yl_vm_session_status_code(error->status);
  const char* message = error->message != nullptr ? error->message : yl_vm_session_status_name(error->status);
  std::fprintf(stream != nullptr ? stream : stderr, "session: error %s: %s\n", code, message);
}

/* ---- Life cycle ---------------------------------------------------------------------------------- */

YLVmSession* yl_vm_session_create(YLVm* vm, const YLVmLinker* linker, const char* primary_module,
                                  const YLVmSessionConfig* config, YLVmSessionError* error) {
  // Everything up to the allocation of the session only validates and allocates no session state,
  // so those failures can return without cleanup.
  vm_session_error_reset(error);
  if (vm == nullptr || linker == nullptr || primary_module == nullptr || primary_module[0] == '\0') {
    vm_session_error_set(error, YL_VM_SESSION_INVALID_ARGUMENT,
                         "VM, linked module set and primary module are required");
    return nullptr;
  }
  if (!yl_vm_linker_is_linked(linker)) {
    vm_session_error_set(error, YL_VM_SESSION_NOT_LINKED, "module linker has not completed successfully");
    return nullptr;
  }
  const YLBytecodeModule* primary = yl_vm_linker_find_module(linker, primary_module);
  if (primary == nullptr) {
    vm_session_error_set(error, YL_VM_SESSION_MODULE_NOT_FOUND,
                         "primary module '%s' is not present in the linked set", primary_module);
    return nullptr;
  }
  YLVmSessionConfig settings;
  if (!accept_config(config, &settings)) {
    vm_session_error_set(error, YL_VM_SESSION_ABI_MISMATCH, "unsupported YVM session configuration ABI");
    return nullptr;
  }
  if (yl_vm_context(vm) == nullptr || yl_vm_runtime(vm) == nullptr) {
    vm_session_error_set(error, YL_VM_SESSION_INVALID_ARGUMENT, "VM has no usable runtime execution context");
    return nullptr;
  }
  // The runtime's owner thread is recorded even when enforcement is off and the creating thread is
  // a different one.
  const uint64_t owner = runtime_owner_thread(yl_vm_runtime(vm));
  if (settings.enforce_owner_thread != 0 && owner != yl_platform_current_thread_id()) {
    vm_session_error_set(error, YL_VM_SESSION_WRONG_THREAD, "session must be created on VM owner thread %llu",
                         static_cast<unsigned long long>(owner));
    return nullptr;
  }
  auto* session = new (std::nothrow) YLVmSession{};
  if (session != nullptr) session->primary_module = strdup(primary_module);
  if (session == nullptr || session->primary_module == nullptr) {
    // Either the session is null, which delete ignores, or its only string failed to copy, so
    // there is nothing more to free.
    delete session;
    vm_session_error_set(error, YL_VM_SESSION_OUT_OF_MEMORY, "out of memory creating persistent YVM session");
    return nullptr;
  }
  // These fields are set before attaching because the later steps and discard() read the VM from
  // the session.
  session->config = settings;
  session->vm = vm;
  session->owner_thread = owner;
  YLVmEngineConfig engine_config{};
  // The engine config passed here is handed on to build_session, so attaching has to come before
  // the engine is created.
  const YLRuntimeStatus attached = yl_vm_internal_attach_session(vm, &engine_config);
  if (attached != YL_RUNTIME_OK) {
    vm_session_error_set(error,
                         attached == YL_RUNTIME_BUSY ? YL_VM_SESSION_BUSY : YL_VM_SESSION_INTERNAL_ERROR,
                         "cannot attach session to VM: %s", yl_runtime_status_name(attached));
    // The message is recorded first, then the session is dropped without a detach, because the
    // attach did not succeed.
    discard(session, false);
    return nullptr;
  }
  if (build_session(session, linker, primary, engine_config, error) != YL_VM_SESSION_OK) {
    // The engine goes before discard(), which frees the image the engine was created from. The
    // error was already recorded by the step that failed.
    yl_vm_engine_session_destroy(session->engine);
    discard(session, true);
    return nullptr;
  }
  return session;
}

YLVmSessionStatus yl_vm_session_destroy(YLVmSession* session, YLVmSessionError* error) {
  vm_session_error_reset(error);
  // Destroying a null session counts as success, so cleanup code need not test the pointer.
  if (session == nullptr) return YL_VM_SESSION_OK;
  if (!vm_session_thread_allowed(session))
    return vm_session_error_set(error, YL_VM_SESSION_WRONG_THREAD,
                                "session must be destroyed on owner thread %llu", owner_of(session));
  // Holding the flag during the checks and the engine's teardown makes a call that arrives
  // meanwhile fail as BUSY. If destruction is refused, the destructor clears the flag and the
  // session remains in place.
  ExecutingClaim claim;
  if (!claim.acquire(session) || yl_vm_engine_session_is_busy(session->engine))
    return vm_session_error_set(error, YL_VM_SESSION_BUSY, "session is executing a callback");
  const uint64_t callbacks = session->live_callbacks.load();
  const uint64_t dispatchers = session->live_dispatchers.load();
  // Live callbacks and dispatchers block destruction, and the caller has to free them first. The
  // message gives both counts.
  if (callbacks > 0 || dispatchers > 0)
    return vm_session_error_set(error, YL_VM_SESSION_CALLBACKS_ACTIVE,
                                "session still has %zu live callback object%s and %zu form dispatcher%s",
                                static_cast<size_t>(callbacks), callbacks == 1 ? "" : "s",
                                static_cast<size_t>(dispatchers), dispatchers == 1 ? "" : "s");
  // The engine can still refuse. Nothing of the session has been freed at this point, so the
  // caller keeps it and can try again.
  const YLRuntimeStatus destroyed = yl_vm_engine_session_destroy(session->engine);
  if (destroyed != YL_RUNTIME_OK)
    return vm_session_error_set(
        error, destroyed == YL_RUNTIME_WRONG_THREAD ? YL_VM_SESSION_WRONG_THREAD : YL_VM_SESSION_BUSY,
        "cannot destroy session engine: %s", yl_runtime_status_name(destroyed));
  session->engine = nullptr;
  // Must come before discard(): otherwise the claim's destructor would write the flag into a
  // session that has already been deleted.
  claim.release();
  discard(session, true);
  return YL_VM_SESSION_OK;
}

/* ---- Queries ------------------------------------------------------------------------------------- */

bool yl_vm_session_get_info(const YLVmSession* session, YLVmSessionInfo* info) {
  // The caller must set struct_size beforehand. A record smaller than this layout is refused
  // untouched, since filling it would write past its end.
  if (session == nullptr || info == nullptr || info->struct_size < YL_VM_SESSION_INFO_STRUCT_SIZE)
    return false;
  *info = YLVmSessionInfo{};
  info->struct_size = YL_VM_SESSION_INFO_STRUCT_SIZE;
  // Both names are the session's own strings, not copies, so they must not be freed or used after
  // the session is destroyed.
  info->primary_module = session->primary_module;
  info->image_name = session->image_name;
  info->owner_thread = session->owner_thread;
  info->export_count = session->export_count;
  // The counters are read one after another, so while other threads are active they need not
  // describe a single moment.
  info->live_callbacks = session->live_callbacks.load();
  info->live_dispatchers = session->live_dispatchers.load();
  info->calls = session->calls.load();
  info->executing = session->executing.load() ? 1 : 0;
  return true;
}

bool yl_vm_session_is_owner_thread(const YLVmSession* session) {
  // Compares the ids regardless of enforce_owner_thread, so this can be false on a thread whose
  // calls the session would accept.
  return session != nullptr && yl_platform_current_thread_id() == session->owner_thread;
}

bool yl_vm_session_is_busy(const YLVmSession* session) {
  /* The engine runs only inside a call or access that holds the executing flag, so the flag alone says
   * whether it is busy, and reading it is safe from any thread. */
  return session != nullptr && session->executing.load(std::memory_order_acquire);
}

uint64_t yl_vm_session_owner_thread_id(const YLVmSession* session) {
  // Zero means there was no session; runtime_owner_thread likewise treats a zero id as unknown.
  return session != nullptr ? session->owner_thread : 0;
}

YLRuntime* yl_vm_session_runtime(const YLVmSession* session) {
  return session != nullptr ? yl_vm_runtime(session->vm) : nullptr;
}

YLExecutionContext* yl_vm_session_context(const YLVmSession* session) {
  return session != nullptr ? yl_vm_context(session->vm) : nullptr;
}

bool yl_vm_session_has_export(const YLVmSession* session, const char* module, const char* symbol,
                              uint32_t kind) {
  // The kind must match exactly here, so a name exported under another kind gives false.
  return vm_session_find_export(session, module, symbol, &kind) != nullptr;
}

/* ---- Calls and PUBLIC variables ------------------------------------------------------------------ */

YLVmExecutionResult* yl_vm_session_call_export(YLVmExecutionResult* result, YLVmSession* session,
                                               const char* module, const char* symbol,
                                               const YLValue* arguments, size_t count,
                                               YLVmSessionError* error) {
  vm_session_error_reset(error);
  if (result == nullptr) return nullptr;
  if (session == nullptr || module == nullptr || symbol == nullptr)
    return refuse(result, session, error, YL_VM_SESSION_INVALID_ARGUMENT,
                  "session, module name and symbol name are required",
                  "session, module name and symbol name are required");
  // Any kind is accepted at this point, so a name that exists but cannot be called is refused by
  // vm_session_call as WRONG_SYMBOL_KIND and not as SYMBOL_NOT_FOUND.
  const YLVmSessionExport* entry = vm_session_find_export(session, module, symbol, nullptr);
  if (entry == nullptr)
    return refuse(result, session, error, YL_VM_SESSION_SYMBOL_NOT_FOUND,
                  "requested exported callback was not found", "export '%s::%s' was not found", module,
                  symbol);
  return vm_session_call(result, session, entry, arguments, count, error);
}

YLVmExecutionResult* yl_vm_session_call_entry(YLVmExecutionResult* result, YLVmSession* session,
                                              const char* module, const char* entry,
                                              YLVmSessionError* error) {
  vm_session_error_reset(error);
  if (result == nullptr) return nullptr;
  // A null module means the primary module. With a null session as well, the name stays null and
  // yl_vm_session_call_export refuses the call below.
  const char* module_name = module != nullptr    ? module
                            : session != nullptr ? session->primary_module
                                                 : nullptr;
  // Unlike the module name, an empty entry name is replaced by the default too.
  const char* entry_name = entry != nullptr && entry[0] != '\0' ? entry : "Main";
  // Exports win. Only when no export has this symbol is the engine searched for a routine with the
  // qualified name, so an entry routine need not be exported.
  if (session != nullptr && module_name != nullptr &&
      vm_session_find_export(session, module_name, entry_name, nullptr) == nullptr) {
    char* qualified = join_qualified(module_name, entry_name);
    if (qualified == nullptr)
      return refuse(result, session, error, YL_VM_SESSION_OUT_OF_MEMORY,
                    "out of memory resolving application entry", "out of memory resolving application entry");
    const YLIrFunction* function = yl_vm_engine_session_find_function(session->engine, qualified);
    if (function != nullptr) {
      /* The routine is not exported: call it through an entry of its own, which refuses anything but a
       * FUNCTION or PROCEDURE. */
      const uint32_t kind = function->kind == YL_IR_FUNCTION_KIND_FUNCTION    ? YL_MODULE_SYMBOL_FUNCTION
                            : function->kind == YL_IR_FUNCTION_KIND_PROCEDURE ? YL_MODULE_SYMBOL_PROCEDURE
                                                                              : YL_MODULE_SYMBOL_NONE;
      // The initialisers follow the field order of the struct. The casts only satisfy its
      // non-const string fields: this entry stays out of the session's table, so free_exports does
      // not see the borrowed names. No arguments are passed, so a routine with parameters is
      // refused as an arity mismatch.
      YLVmSessionExport temporary{const_cast<char*>(module_name),
                                  const_cast<char*>(entry_name),
                                  const_cast<char*>(entry_name),
                                  qualified,
                                  kind,
                                  0,
                                  function,
                                  function->parameter_count};
      vm_session_call(result, session, &temporary, nullptr, 0, error);
      // Freed only after the call, because the temporary entry points to this string.
      std::free(qualified);
      return result;
    }
    std::free(qualified);
  }
  // Serves exported entries and also the case where neither lookup succeeded, which ends there as
  // SYMBOL_NOT_FOUND.
  return yl_vm_session_call_export(result, session, module_name, entry_name, nullptr, 0, error);
}

YLVmSessionStatus yl_vm_session_get_public(YLVmSession* session, const char* module, const char* name,
                                           YLValue* value, YLVmSessionError* error) {
  vm_session_error_reset(error);
  if (value == nullptr)
    return vm_session_error_set(error, YL_VM_SESSION_INVALID_ARGUMENT, "PUBLIC output value is required");
  *value = yl_value_null();
  // The output was set to null just before, so a caller who reads it after a refused access finds
  // a null value and not old contents.
  ExecutingClaim claim;
  if (const YLVmSessionStatus status = begin_public_access(session, module, name, claim, error); status != 0)
    return status;
  char* qualified = join_qualified(module, name);
  // Running out of memory is turned into an engine status instead of an early return, so the
  // access is ended and the error reported on one shared path.
  const YLRuntimeStatus read = qualified != nullptr
                                   ? yl_vm_engine_session_get_global(session->engine, qualified, value)
                                   : YLRuntimeStatus{YL_RUNTIME_OUT_OF_MEMORY};
  end_public_access(session, claim);
  std::free(qualified);
  if (read == YL_RUNTIME_OK) return YL_VM_SESSION_OK;
  return vm_session_error_set(error, public_status(read, YL_VM_SESSION_INTERNAL_ERROR),
                              "PUBLIC variable '%s::%s' is unavailable", module, name);
}

YLVmSessionStatus yl_vm_session_set_public(YLVmSession* session, const char* module, const char* name,
                                           const YLValue* value, YLVmSessionError* error) {
  vm_session_error_reset(error);
  if (value == nullptr)
    return vm_session_error_set(error, YL_VM_SESSION_INVALID_ARGUMENT, "PUBLIC input value is required");
  // A null session is let through here on purpose of order: begin_public_access refuses it with
  // the message about required names.
  if (session != nullptr && session->config.check_value_runtime != 0 && foreign_value(session, value))
    return vm_session_error_set(error, YL_VM_SESSION_ARGUMENT_RUNTIME_MISMATCH,
                                "PUBLIC value belongs to a different Qarvi runtime");
  ExecutingClaim claim;
  if (const YLVmSessionStatus status = begin_public_access(session, module, name, claim, error); status != 0)
    return status;
  char* qualified = join_qualified(module, name);
  YLValue engine_error = yl_value_null();
  const YLRuntimeStatus stored =
      qualified != nullptr ? yl_vm_engine_session_set_global(session->engine, qualified, value, &engine_error)
                           : YLRuntimeStatus{YL_RUNTIME_OUT_OF_MEMORY};
  end_public_access(session, claim);
  std::free(qualified);
  YLVmSessionStatus status = YL_VM_SESSION_OK;
  // The engine's own message is preferred because it can say why the assignment failed. A failed
  // name allocation leaves engine_error null, so the fixed text is used.
  if (stored != YL_RUNTIME_OK) {
    const YLRuntimeError* failure = yl_value_as_error(&engine_error);
    status = vm_session_error_set(error, public_status(stored, YL_VM_SESSION_RUNTIME_ERROR), "%s",
                                  failure != nullptr && failure->message != nullptr
                                      ? failure->message
                                      : "cannot assign PUBLIC widget variable");
  }
  // Released on success and failure alike, and only after the message has been copied, since
  // failure points into this value.
  yl_value_release(&engine_error);
  return status;
}

}  // extern "C"
