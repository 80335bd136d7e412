/* Native resources (OS or library state wrapped as NATIVE_RESOURCE values), strong handles and weak
 * references.
 *
 * Ownership: yl_native_resource_create hands the caller one reference; the payload stays the creator's
 * and is released by the finalizer, which runs exactly once, when the resource is closed or its body
 * goes. The payload is handed out only while the resource is open, in its own runtime and on a thread
 * its affinity allows. A strong handle holds one reference to its value until yl_strong_handle_release;
 * a weak reference holds none, counts itself (retain/release) and reads as dead once its target is
 * destroyed or being collected. Every record is allocated from its runtime. No locks: everything runs on
 * the thread that has the runtime entered. */
#ifndef QARVI_RUNTIME_NATIVE_RESOURCE_H
#define QARVI_RUNTIME_NATIVE_RESOURCE_H

#include <stdbool.h>
#include <stdint.h>

#include "runtime/runtime.h"
#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define YL_NATIVE_RESOURCE_DESCRIPTOR_MIN_SIZE 48u

/* What yl_native_resource_create wraps. */
typedef struct YLNativeResourceDescriptor {
  uint32_t struct_size; /* at least 48 */
  uint32_t reserved;
  const char* type_name;               /* required, copied, e.g. "qarvi.task" */
  void* payload;                       /* not owned by the runtime */
  YLNativeResourceFinalizer finalizer; /* releases the payload, or NULL */
  void* user_data;                     /* passed to the finalizer */
  YLNativeResourceAffinity affinity;   /* 0 to 2 */
  uint32_t reserved2;
} YLNativeResourceDescriptor;

typedef struct YLStrongHandle YLStrongHandle;
typedef struct YLWeakReference YLWeakReference;

/* A NATIVE_RESOURCE value (one reference) in the context's runtime, or NULL with *status (optional):
 * INVALID_ARGUMENT for a NULL context or descriptor, a struct_size below 48, no type name, an affinity
 * above 2 or a context whose runtime is not the current one; WRONG_THREAD when the context is not
 * entered, not current or entered by another thread, and for affinity 1 off the runtime's owner thread;
 * BUSY while a native module's init or shutdown hook runs on the context; OUT_OF_MEMORY. A resource
 * made while a native module's code runs is counted against that module. */
YLValue yl_native_resource_create(YLExecutionContext* context, const YLNativeResourceDescriptor* descriptor,
                                  YLRuntimeStatus* status);

/* Closes the resource: the finalizer runs once with the old payload, the payload becomes NULL. OK also
 * when already closed. INVALID_ARGUMENT for a NULL context, a value that is no NATIVE_RESOURCE or one of
 * another runtime; WRONG_THREAD for a context not entered or current on the caller, or when the
 * affinity does not allow the caller. */
YLRuntimeStatus yl_native_resource_close(YLExecutionContext* context, YLValue* value);

/* True when closed, and for anything that is not a NATIVE_RESOURCE. */
bool yl_native_resource_is_closed(const YLValue* value);

/* The type name (borrowed), or NULL for other kinds. */
const char* yl_native_resource_type_name(const YLValue* value);

/* The payload of an open resource when the caller's current, entered context belongs to the resource's
 * runtime and the affinity allows the caller; NULL otherwise. */
void* yl_native_resource_payload(const YLValue* value);

/* A handle holding a new reference to *value (immediates as they are), in the resolved runtime; NULL
 * with *status (optional) INVALID_ARGUMENT for a NULL pointer or a heap value of another runtime, or
 * OUT_OF_MEMORY. */
YLStrongHandle* yl_strong_handle_create(YLRuntime* runtime, const YLValue* value, YLRuntimeStatus* status);
/* A new reference to the held value; NULL for a NULL handle. */
YLValue yl_strong_handle_get(const YLStrongHandle* handle);
/* Releases the held reference and frees the handle; NULL is ignored. */
void yl_strong_handle_release(YLStrongHandle* handle);

/* A weak reference (count 1) to the heap value, which must belong to the resolved runtime; NULL with
 * *status (optional) INVALID_ARGUMENT or OUT_OF_MEMORY. */
YLWeakReference* yl_weak_reference_create(YLRuntime* runtime, const YLValue* value, YLRuntimeStatus* status);
/* Adds one to the weak reference's own count and returns it; NULL is passed through. */
YLWeakReference* yl_weak_reference_retain(YLWeakReference* weak);
/* Drops one; at zero unlinks it from its target (if any) and frees it. NULL is ignored. */
void yl_weak_reference_release(YLWeakReference* weak);
/* True while the target exists and is not being collected. */
bool yl_weak_reference_is_alive(const YLWeakReference* weak);
/* A new reference to the target while alive, else NULL. */
YLValue yl_weak_reference_lock(const YLWeakReference* weak);

/* Detaches every weak reference of the body (each then reads as dead); called whenever a body is
 * destroyed or collected. NULL is ignored. */
void yl_runtime_invalidate_weak_references(YLValueHeader* body);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(YLNativeResourceDescriptor) == 48, "YLNativeResourceDescriptor layout");
#endif

#endif
