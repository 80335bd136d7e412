/* What the session, its callbacks and its form event dispatchers share: the session record, the
 * error-record helpers, the export lookup, the session call and the live counters. C++ only. */
#ifndef QARVI_HOST_VM_SESSION_INTERNAL_H
#define QARVI_HOST_VM_SESSION_INTERNAL_H

#include <atomic>

#include "host/vm_session.h"
#include "program/bytecode.h"
#include "vm/engine_session.h"

struct YLVmSession {
  YLVmSessionConfig config;
  YLVm* vm;                  /* borrowed; counts the session as attached */
  YLBytecodeModule* image;   /* the persistent linked image, one reference */
  YLVmEngineSession* engine; /* over the image */
  YLVmSessionExport* exports;
  uint64_t export_count;
  char* primary_module;
  char* image_name;
  uint64_t owner_thread;
  /* Atomic so that the queries may read them from any thread and so that a second thread can never
   * claim the session while the first runs in it. */
  std::atomic<uint64_t> live_callbacks{0};
  std::atomic<uint64_t> live_dispatchers{0};
  std::atomic<uint64_t> calls{0};
  std::atomic<bool> executing{false};
};

namespace qarvi::host {

/* Frees the record's message and resets it to size 32, status 0, empty code: what every operation
 * that takes a record does first. NULL is ignored. */
inline void vm_session_error_reset(YLVmSessionError* error) {
  yl_vm_session_error_free(error);
}

/* Sets status, code and the formatted message ("session error" when it cannot be formatted) and
 * returns the status. NULL is ignored. */
YLVmSessionStatus vm_session_error_set(YLVmSessionError* error, YLVmSessionStatus status, const char* format,
                                       ...) __attribute__((format(printf, 3, 4)));

/* The refused-call result: success 0, an ERROR with the status's code and `message` at `source`, line 1,
 * column 1, 0 steps, exit code 1. */
YLVmExecutionResult* vm_session_refused_result(YLVmExecutionResult* result, YLVmSessionStatus status,
                                               const char* message, const char* source);

/* The first export whose module and symbol equal the names ignoring ASCII case and, when `kind` is
 * given, whose kind equals *kind; NULL otherwise. */
const YLVmSessionExport* vm_session_find_export(const YLVmSession* session, const char* module,
                                                const char* symbol, const uint32_t* kind);

/* False when the session enforces its owner thread and the caller is another thread. */
bool vm_session_thread_allowed(const YLVmSession* session);

/* The session call: checks thread, re-entry, kind, arity and arguments, runs the routine on the engine
 * and fills `result` (refused results as vm_session_refused_result, located at the primary module). */
YLVmExecutionResult* vm_session_call(YLVmExecutionResult* result, YLVmSession* session,
                                     const YLVmSessionExport* entry, const YLValue* arguments, size_t count,
                                     YLVmSessionError* error);

/* Adds one to a live counter: false, unchanged, when it is at the largest value. */
bool vm_session_counter_raise(std::atomic<uint64_t>& counter);
/* Takes one from a live counter that is not 0. */
void vm_session_counter_lower(std::atomic<uint64_t>& counter);

}  // namespace qarvi::host

#endif
