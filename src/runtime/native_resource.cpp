// Native resources, strong handles and weak references.
#include "runtime/native_resource.h"

#include "runtime/platform.h"
#include "runtime/runtime_internal.h"
#include "runtime/value_internal.h"

using yl_runtime_detail::LockGuard;
using yl_value_detail::is_heap_value;

// Wraps payloads as closable resource values and keeps strong handles and weak references to
// values. Creation checks the descriptor and calling thread, copies the type name, then allocates
// and fills the body; close and payload access repeat the context, runtime and affinity checks. A
// strong handle holds its own reference, while weak references form a doubly linked list starting
// at their target's body. Successful creations raise the runtime's counters, and releasing a
// handle or a last weak count lowers them.
struct YLStrongHandle {
  YLRuntime* runtime;
  YLValue value; /* one reference */
};

namespace {

// Stores the status in the optional slot and also returns it, so a caller can record and test a
// check in one expression.
YLRuntimeStatus report(YLRuntimeStatus* slot, YLRuntimeStatus status) {
  if (slot != nullptr) *slot = status;
  return status;
}

// The context is entered, is the caller's current context, and the caller entered it.
bool is_callers_context(YLExecutionContext* context) {
  const uint64_t self = yl_platform_current_thread_id();
  // Depth and entering thread are read under one lock, so they describe the same moment.
  LockGuard guard(context->runtime->mutex);
  return context->enter_depth > 0 && context->entered_thread == self &&
         yl_execution_context_current() == context;
}

bool affinity_allows(const YLNativeResource* resource, const YLRuntime* runtime) {
  const uint64_t self = yl_platform_current_thread_id();
  switch (resource->affinity) {
    case YL_NATIVE_AFFINITY_ANY_THREAD:
      return true;
    case YL_NATIVE_AFFINITY_CREATING_THREAD:
      return self == resource->creating_thread;
    // Only the owner-thread affinity gets here from a created resource, since check_descriptor
    // refuses larger values.
    default:
      return self == runtime->owner_thread;
  }
}

// The null tests must stay first: is_callers_context reads context->runtime without testing it.
YLRuntimeStatus check_descriptor(YLExecutionContext* context, const YLNativeResourceDescriptor* descriptor) {
  if (context == nullptr || context->runtime == nullptr || descriptor == nullptr ||
      descriptor->struct_size < YL_NATIVE_RESOURCE_DESCRIPTOR_MIN_SIZE || descriptor->type_name == nullptr ||
      descriptor->affinity > YL_NATIVE_AFFINITY_OWNER_THREAD)
    return YL_RUNTIME_INVALID_ARGUMENT;
  if (!is_callers_context(context)) return YL_RUNTIME_WRONG_THREAD;
  if (context->inside_module_hook) return YL_RUNTIME_BUSY;
  // For this affinity the thread recorded at creation is thus the owner thread. Owner-thread
  // affinity has no such test: another thread that entered the runtime may create the resource,
  // but then gets WRONG_THREAD on close and NULL for the payload.
  if (descriptor->affinity == YL_NATIVE_AFFINITY_CREATING_THREAD &&
      yl_platform_current_thread_id() != context->runtime->owner_thread)
    return YL_RUNTIME_WRONG_THREAD;
  if (yl_runtime_current() != context->runtime) return YL_RUNTIME_INVALID_ARGUMENT;
  return YL_RUNTIME_OK;
}

YLValueHeader* body_of(const YLValue* value) {
  return yl_value_is_heap(value) ? value->as.body : nullptr;
}

// With a list A, B, C on the target, removing B joins A and C; removing A, which has no prev,
// moves the target's head to B. The links are cleared afterwards, so a second call returns at
// once.
void unlink_weak(YLWeakReference* weak) {
  YLValueHeader* target = weak->target;
  if (target == nullptr) return;
  if (weak->prev != nullptr) {
    weak->prev->next = weak->next;
  } else {
    target->weak_references = weak->next;
  }
  if (weak->next != nullptr) weak->next->prev = weak->prev;
  weak->target = nullptr;
  weak->prev = weak->next = nullptr;
}

}  // namespace

extern "C" {

YLValue yl_native_resource_create(YLExecutionContext* context, const YLNativeResourceDescriptor* descriptor,
                                  YLRuntimeStatus* status) {
  if (report(status, check_descriptor(context, descriptor)) != YL_RUNTIME_OK) return yl_value_null();
  YLRuntime* runtime = context->runtime;
  // The name is copied first, so that a failure leaves no body behind.
  char* type_name = yl_runtime_strdup(runtime, descriptor->type_name);
  // A failed name copy skips this allocation and leaves header NULL, so both failures share the
  // branch below.
  YLValueHeader* header =
      type_name != nullptr
          ? yl_value_try_allocate_internal(runtime, sizeof(YLNativeResource), YL_VALUE_NATIVE_RESOURCE)
          : nullptr;
  if (header == nullptr) {
    yl_runtime_free(runtime, type_name);
    report(status, YL_RUNTIME_OUT_OF_MEMORY);
    return yl_value_null();
  }
  // Counted only after both allocations succeeded, so the failure branch has no count to undo.
  yl_runtime_note_native_resource(runtime, 1);
  auto* resource = reinterpret_cast<YLNativeResource*>(header);
  resource->type_name = type_name;
  resource->payload = descriptor->payload;
  resource->finalizer = descriptor->finalizer;
  resource->user_data = descriptor->user_data;
  resource->affinity = descriptor->affinity;
  resource->creating_thread = yl_platform_current_thread_id();
  // Ties the resource to the module whose code is running; unloading answers BUSY while that
  // module has open resources.
  if (context->calling_module != nullptr) {
    resource->module = context->calling_module;
    ++resource->module->live_resources;
  }
  report(status, YL_RUNTIME_OK);
  return yl_value_from_body(header);
}

YLRuntimeStatus yl_native_resource_close(YLExecutionContext* context, YLValue* value) {
  YLNativeResource* resource = yl_value_as_native_resource(value);
  if (context == nullptr || context->runtime == nullptr || resource == nullptr)
    return YL_RUNTIME_INVALID_ARGUMENT;
  if (!is_callers_context(context)) return YL_RUNTIME_WRONG_THREAD;
  YLRuntime* runtime = resource->header.node.runtime;
  if (runtime != context->runtime) return YL_RUNTIME_INVALID_ARGUMENT;
  if (!affinity_allows(resource, runtime)) return YL_RUNTIME_WRONG_THREAD;
  // The closed flag is not tested here, so closing a closed resource takes the same path and
  // answers OK.
  yl_native_resource_close_internal(resource);
  return YL_RUNTIME_OK;
}

bool yl_native_resource_is_closed(const YLValue* value) {
  const YLNativeResource* resource = yl_value_as_native_resource(value);
  return resource == nullptr || resource->closed != 0;
}

const char* yl_native_resource_type_name(const YLValue* value) {
  const YLNativeResource* resource = yl_value_as_native_resource(value);
  // Neither the closed flag nor the thread is consulted, unlike for the payload.
  return resource != nullptr ? resource->type_name : nullptr;
}

void* yl_native_resource_payload(const YLValue* value) {
  const YLNativeResource* resource = yl_value_as_native_resource(value);
  if (resource == nullptr || resource->closed != 0) return nullptr;
  // There is no context parameter, so the thread's current context stands in for it. NULL covers
  // each refusal as well as a payload that was NULL from the start.
  YLExecutionContext* context = yl_execution_context_current();
  if (context == nullptr || context->runtime == nullptr || !is_callers_context(context)) return nullptr;
  YLRuntime* runtime = resource->header.node.runtime;
  if (runtime != context->runtime || !affinity_allows(resource, runtime)) return nullptr;
  return resource->payload;
}

YLStrongHandle* yl_strong_handle_create(YLRuntime* runtime, const YLValue* value, YLRuntimeStatus* status) {
  if (value == nullptr) {
    report(status, YL_RUNTIME_INVALID_ARGUMENT);
    return nullptr;
  }
  YLRuntime* resolved = yl_runtime_resolve(runtime);
  const YLValueHeader* body = body_of(value);
  // Immediates have no body and so no runtime to compare; a handle in any runtime can hold them.
  if (body != nullptr && body->node.runtime != resolved) {
    report(status, YL_RUNTIME_INVALID_ARGUMENT);
    return nullptr;
  }
  auto* handle = static_cast<YLStrongHandle*>(yl_runtime_callocate(resolved, 1, sizeof(YLStrongHandle)));
  if (handle == nullptr) {
    report(status, YL_RUNTIME_OUT_OF_MEMORY);
    return nullptr;
  }
  handle->runtime = resolved;
  // This copy is the handle's own reference, given back in yl_strong_handle_release.
  handle->value = yl_value_copy(*value);
  yl_runtime_note_strong_handle(resolved, 1);
  report(status, YL_RUNTIME_OK);
  return handle;
}

YLValue yl_strong_handle_get(const YLStrongHandle* handle) {
  return handle != nullptr ? yl_value_copy(handle->value) : yl_value_null();
}

void yl_strong_handle_release(YLStrongHandle* handle) {
  if (handle == nullptr) return;
  // Read before the handle is freed, because the last two calls still need it.
  YLRuntime* runtime = handle->runtime;
  yl_value_release(&handle->value);
  yl_runtime_note_strong_handle(runtime, -1);
  yl_runtime_free(runtime, handle);
}

YLWeakReference* yl_weak_reference_create(YLRuntime* runtime, const YLValue* value, YLRuntimeStatus* status) {
  YLRuntime* resolved = yl_runtime_resolve(runtime);
  YLValueHeader* body = body_of(value);
  // Immediates are refused here, unlike for strong handles: they have no body whose end could be
  // observed.
  if (body == nullptr || body->node.runtime != resolved) {
    report(status, YL_RUNTIME_INVALID_ARGUMENT);
    return nullptr;
  }
  auto* weak = static_cast<YLWeakReference*>(yl_runtime_callocate(resolved, 1, sizeof(YLWeakReference)));
  if (weak == nullptr) {
    report(status, YL_RUNTIME_OUT_OF_MEMORY);
    return nullptr;
  }
  weak->runtime = resolved;
  weak->ref_count = 1;
  weak->target = body;
  // The new record becomes the list head: with B, A present, adding C gives C, B, A and sets B's
  // prev to C. C's own prev stays NULL from the zeroed allocation, which is how unlink_weak
  // recognizes the head. The target's reference count is untouched.
  weak->next = body->weak_references;
  if (weak->next != nullptr) weak->next->prev = weak;
  body->weak_references = weak;
  yl_runtime_note_weak_reference(resolved, 1);
  report(status, YL_RUNTIME_OK);
  return weak;
}

YLWeakReference* yl_weak_reference_retain(YLWeakReference* weak) {
  if (weak != nullptr) ++weak->ref_count;
  return weak;
}

void yl_weak_reference_release(YLWeakReference* weak) {
  if (weak == nullptr) return;
  // A count of 2 drops to 1 and the record stays; the next release finds 1 and frees it.
  if (weak->ref_count > 1) {
    --weak->ref_count;
    return;
  }
  // Must precede the free, or the target's list would keep a pointer to released memory.
  unlink_weak(weak);
  YLRuntime* runtime = weak->runtime;
  yl_runtime_note_weak_reference(runtime, -1);
  yl_runtime_free(runtime, weak);
}

bool yl_weak_reference_is_alive(const YLWeakReference* weak) {
  // During a collection the target can still be set, so the node is asked too; otherwise a lock
  // could hand out a body about to go.
  return weak != nullptr && weak->target != nullptr && !yl_runtime_node_is_collecting(&weak->target->node);
}

YLValue yl_weak_reference_lock(const YLWeakReference* weak) {
  if (!yl_weak_reference_is_alive(weak)) return yl_value_null();
  return yl_value_copy(yl_value_from_body(weak->target));
}

}  // extern "C"
