/* The form event dispatcher: the installed form reader, binding a form's events to slot callbacks and
 * dispatching events to them. */
#include "host/form_event_dispatcher.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "host/vm_callback.h"
#include "host/vm_session_internal.h"
#include "runtime/platform.h"

using namespace qarvi::host;

/* One event of one control, bound to its slot. */
struct YLFormEventBinding {
  // The four texts are private copies made by copy_binding and freed by the dispatcher's destroy
  // function, so a binding does not depend on the resource's strings staying alive.
  char* control_id;
  char* event_name;
  // Carried along from the reader; lookup goes by control ID and event name instead.
  uint32_t event_id;
  char* slot_module; /* the event's own, else the form's slots module */
  char* slot_symbol;
  uint8_t optional;
  YLVmCallback* callback; /* one reference; NULL for an optional slot without routine */
};

namespace {

// Holds a borrowed pointer, not a copy, so an installed table must stay valid while it can still
// be fetched and used.
std::atomic<const YLFormResourceReader*> installed_reader{nullptr};

constexpr const char* kDispatchArguments = "dispatcher, control ID, event name and result are required";

// Reader texts may be null; this turns them into empty strings so that strdup gets a valid
// argument.
const char* or_empty(const char* text) {
  return text != nullptr ? text : "";
}

// Checking the whole table once lets the later steps call its entries without testing them again.
// A null reader, meaning none is installed, fails here too.
bool reader_complete(const YLFormResourceReader* reader) {
  return reader != nullptr && reader->verify != nullptr && reader->name != nullptr &&
         reader->slots_module != nullptr && reader->control_count != nullptr &&
         reader->control_at != nullptr && reader->event_at != nullptr;
}

/* The number of events of all controls; false for an unreadable control or an overflowing sum. */
bool count_events(const YLFormResourceReader* reader, const YLFormResource* resource, uint64_t* total) {
  *total = 0;
  // This first pass merely sizes the binding table. bind_events reads the resource a second time
  // and checks against the total found here.
  const uint64_t controls = reader->control_count(resource);
  for (uint64_t c = 0; c < controls; ++c) {
    // A fresh zeroed record per control keeps values of the previous one from showing through if
    // the reader leaves a field unset.
    YLFormReaderControl control{};
    if (!reader->control_at(resource, c, &control) ||
        __builtin_add_overflow(*total, control.event_count, total))
      return false;
  }
  return true;
}

}  // namespace

// Owns its names, its table and one callback reference per bound slot. It keeps no pointer to the
// reader or the resource, so both are needed just while it is being created.
struct YLFormEventDispatcher {
  // Destroying the dispatcher still changes a counter in the session, so the session must outlive
  // it.
  YLVmSession* session; /* borrowed */
  bool counted;         /* the session's live_dispatchers counts this one */
  char* form_name;
  char* slots_module;
  YLFormEventBinding* bindings;
  // Counts the entries taken into use, including one whose filling failed, which is how
  // destruction knows what to free.
  uint64_t binding_count;
};

namespace {

/* Moves a failed callback creation's record into the caller's (or drops it) and returns its status. */
YLVmSessionStatus hand_over(YLVmSessionError* own, YLVmSessionError* error) {
  // Taken before the record is freed or handed over, so that the return value does not depend on
  // what happens to it.
  const YLVmSessionStatus status = own->status;
  if (error != nullptr) {
    // The assignment below overwrites the message pointer, so the old text is freed first.
    // Afterwards the new text belongs to the caller's record, which is why this branch does not
    // free the private one.
    std::free(error->message);
    *error = *own;
  } else {
    yl_vm_session_error_free(own);
  }
  return status;
}

/* Resolves the binding's slot into a callback of arity 3, or leaves an optional one without. */
YLVmSessionStatus bind_slot(YLFormEventDispatcher* dispatcher, YLFormEventBinding& binding, bool resolved,
                            YLVmSessionError* error) {
  // The flag comes from the reader. When it is unset, no callback creation is attempted: an
  // optional slot keeps its null callback and a required one fails the whole dispatcher.
  if (!resolved) {
    if (binding.optional != 0) return YL_VM_SESSION_OK;
    return vm_session_error_set(error, YL_VM_SESSION_FORM_BINDING_ERROR,
                                "required slot '%s::%s' is unresolved", binding.slot_module,
                                binding.slot_symbol);
  }
  /* A private record lets an optional slot be missing even when the caller gives no record. */
  YLVmSessionError own;
  yl_vm_session_error_init(&own);
  // Stored in the binding straight away, so that if a check below fails, destroying the dispatcher
  // also releases this reference.
  binding.callback =
      yl_vm_callback_create(dispatcher->session, binding.slot_module, binding.slot_symbol, &own);
  if (binding.callback == nullptr) {
    // Being optional excuses a missing symbol and nothing else. Another failure status, such as
    // running out of memory, still stops creation for an optional slot.
    if (binding.optional != 0 && own.status == YL_VM_SESSION_SYMBOL_NOT_FOUND) {
      yl_vm_session_error_free(&own);
      return YL_VM_SESSION_OK;
    }
    return hand_over(&own, error);
  }
  yl_vm_session_error_free(&own);
  YLVmCallbackInfo info{};
  info.struct_size = sizeof(info);
  // Dispatch passes exactly three values, so a slot with, say, two parameters is refused when the
  // form is bound instead of when the event fires. This holds for optional slots as well, once
  // their routine exists.
  if (!yl_vm_callback_get_info(binding.callback, &info) || info.arity != 3)
    return vm_session_error_set(error, YL_VM_SESSION_FORM_BINDING_ERROR,
                                "slot '%s::%s' must accept sender, event and form", binding.slot_module,
                                binding.slot_symbol);
  return YL_VM_SESSION_OK;
}

/* Copies the event's texts and flags into the next binding. */
bool copy_binding(YLFormEventDispatcher* dispatcher, const YLFormReaderControl& control,
                  const YLFormReaderEvent& event, YLFormEventBinding& binding) {
  // Null and empty both mean that the event names no module. In a form whose slots module is
  // "main_slots", such an event binds to "main_slots", while one naming "extra" binds to "extra".
  const char* module = event.slot_module != nullptr && event.slot_module[0] != '\0'
                           ? event.slot_module
                           : dispatcher->slots_module;
  // The copies are made without stopping at a failure and checked together at the end. A partly
  // filled entry is fine, because the caller has already counted it and free accepts null.
  binding.control_id = strdup(or_empty(control.id));
  binding.event_name = strdup(or_empty(event.event_name));
  binding.event_id = event.event_id;
  binding.slot_module = strdup(module);
  binding.slot_symbol = strdup(or_empty(event.slot_routine));
  // Any nonzero flag is stored as 1, and dispatch later reports that value.
  binding.optional = event.optional != 0 ? 1 : 0;
  return binding.control_id != nullptr && binding.event_name != nullptr && binding.slot_module != nullptr &&
         binding.slot_symbol != nullptr;
}

/* Binds every event of every control, in control order and, within a control, in event order. */
YLVmSessionStatus bind_events(YLFormEventDispatcher* dispatcher, const YLFormResourceReader* reader,
                              const YLFormResource* resource, uint64_t expected, YLVmSessionError* error) {
  const uint64_t controls = reader->control_count(resource);
  for (uint64_t c = 0; c < controls; ++c) {
    YLFormReaderControl control{};
    // The first pass has already read this control, but the second read is checked again because
    // the reader is free to answer differently.
    if (!reader->control_at(resource, c, &control))
      return vm_session_error_set(error, YL_VM_SESSION_FORM_BINDING_ERROR,
                                  "form resource contains an invalid event table");
    for (uint64_t e = 0; e < control.event_count; ++e) {
      YLFormReaderEvent event{};
      if (!reader->event_at(resource, c, e, &event))
        return vm_session_error_set(error, YL_VM_SESSION_FORM_BINDING_ERROR,
                                    "form resource contains an unreadable event record");
      // The table has room for exactly the events counted earlier. If 3 were counted and a fourth
      // turns up, this stops before writing beyond the allocation.
      if (dispatcher->binding_count >= expected)
        return vm_session_error_set(error, YL_VM_SESSION_FORM_BINDING_ERROR,
                                    "form event table changed while creating dispatcher");
      // The count goes up before the entry is filled. If copying or binding then fails,
      // destruction still visits this entry and frees what it already holds.
      YLFormEventBinding& binding = dispatcher->bindings[dispatcher->binding_count++];
      if (!copy_binding(dispatcher, control, event, binding))
        return vm_session_error_set(error, YL_VM_SESSION_OUT_OF_MEMORY,
                                    "out of memory allocating form event bindings");
      // The first failing slot ends the loop; bindings made before it stay in the table for the
      // caller to tear down.
      if (const YLVmSessionStatus status = bind_slot(dispatcher, binding, event.resolved != 0, error);
          status != 0)
        return status;
    }
  }
  return YL_VM_SESSION_OK;
}

/* Names and binding table of a counted dispatcher, then its bindings. */
YLVmSessionStatus fill_dispatcher(YLFormEventDispatcher* dispatcher, const YLFormResourceReader* reader,
                                  const YLFormResource* resource, uint64_t events, YLVmSessionError* error) {
  // The slots module has to be copied before the events are bound, because copy_binding falls back
  // to it.
  dispatcher->form_name = strdup(or_empty(reader->name(resource)));
  dispatcher->slots_module = strdup(or_empty(reader->slots_module(resource)));
  if (dispatcher->form_name == nullptr || dispatcher->slots_module == nullptr)
    return vm_session_error_set(error, YL_VM_SESSION_OUT_OF_MEMORY,
                                "out of memory creating form event dispatcher");
  // A form without events keeps a null table. That is a valid dispatcher, in which every lookup
  // finds nothing.
  if (events > 0) {
    // Zeroed memory matters here: unset texts and callbacks must read as null for cleanup and for
    // optional slots. calloc also fails cleanly if the size multiplication overflows.
    dispatcher->bindings = static_cast<YLFormEventBinding*>(std::calloc(events, sizeof(YLFormEventBinding)));
    if (dispatcher->bindings == nullptr)
      return vm_session_error_set(error, YL_VM_SESSION_OUT_OF_MEMORY,
                                  "out of memory allocating form event bindings");
  }
  return bind_events(dispatcher, reader, resource, events, error);
}

// Searches linearly in binding order and ignores ASCII case, so "Click" finds "click". If a
// control and event pair occurs twice, the earlier binding is the one returned.
const YLFormEventBinding* find_binding(const YLFormEventDispatcher* dispatcher, const char* control_id,
                                       const char* event_name) {
  for (uint64_t i = 0; i < dispatcher->binding_count; ++i) {
    const YLFormEventBinding& binding = dispatcher->bindings[i];
    if (yl_ascii_iequal(binding.control_id, control_id) && yl_ascii_iequal(binding.event_name, event_name))
      return &binding;
  }
  return nullptr;
}

}  // namespace

extern "C" {

// Returns the previous table so that a caller can put it back later; null uninstalls. The ordering
// makes a table's contents, written before installation, visible to a thread that fetches the
// pointer.
const YLFormResourceReader* yl_form_resource_reader_install(const YLFormResourceReader* reader) {
  return installed_reader.exchange(reader, std::memory_order_acq_rel);
}

const YLFormResourceReader* yl_form_resource_reader_installed(void) {
  return installed_reader.load(std::memory_order_acquire);
}

// Overwrites the record without freeing anything, which makes it fit for raw memory but not for a
// result that still owns data.
void yl_form_dispatch_result_init(YLFormDispatchResult* result) {
  if (result == nullptr) return;
  *result = YLFormDispatchResult{};
  result->struct_size = YL_FORM_DISPATCH_RESULT_STRUCT_SIZE;
  result->execution.value = yl_value_null();
}

void yl_form_dispatch_result_free(YLFormDispatchResult* result) {
  if (result == nullptr) return;
  yl_vm_execution_result_free(&result->execution);
  // Back to the initial state, so the record can be reused for another dispatch or freed again.
  yl_form_dispatch_result_init(result);
}

// The reader is fetched once per creation. Installing another one later does not affect
// dispatchers that already exist.
YLFormEventDispatcher* yl_form_event_dispatcher_create(YLVmSession* session, const YLFormResource* resource,
                                                       YLVmSessionError* error) {
  return yl_form_event_dispatcher_create_with_reader(session, yl_form_resource_reader_installed(), resource,
                                                     error);
}

// The checks run from cheap to costly, and nothing is acquired until the resource is verified and
// its events are counted. From the counter raise onwards, each failure has to undo what came
// before it.
YLFormEventDispatcher* yl_form_event_dispatcher_create_with_reader(YLVmSession* session,
                                                                   const YLFormResourceReader* reader,
                                                                   const YLFormResource* resource,
                                                                   YLVmSessionError* error) {
  vm_session_error_reset(error);
  if (session == nullptr || resource == nullptr) {
    vm_session_error_set(error, YL_VM_SESSION_INVALID_ARGUMENT,
                         "session and verified form resource are required");
    return nullptr;
  }
  // Tested before the reader is called or the session's counter is changed.
  if (!vm_session_thread_allowed(session)) {
    vm_session_error_set(error, YL_VM_SESSION_WRONG_THREAD,
                         "form dispatcher must be created on session owner thread");
    return nullptr;
  }
  if (!reader_complete(reader)) {
    vm_session_error_set(error, YL_VM_SESSION_FORM_BINDING_ERROR, "form resource is not valid: %s",
                         "no form resource reader is available");
    return nullptr;
  }
  // The verifier may hand back a malloc-allocated text, which is freed here whether or not
  // verification succeeded.
  char* reason = nullptr;
  const bool verified = reader->verify(resource, &reason);
  // The message is built before the reason is freed, and the return waits until after that.
  if (!verified)
    vm_session_error_set(error, YL_VM_SESSION_FORM_BINDING_ERROR, "form resource is not valid: %s",
                         reason != nullptr ? reason : "verification failed");
  std::free(reason);
  if (!verified) return nullptr;
  uint64_t events = 0;
  if (!count_events(reader, resource, &events)) {
    vm_session_error_set(error, YL_VM_SESSION_FORM_BINDING_ERROR,
                         "form resource contains an invalid event table");
    return nullptr;
  }
  // Raised ahead of the allocation, so a counter that cannot go higher fails with nothing to clean
  // up.
  if (!vm_session_counter_raise(session->live_dispatchers)) {
    vm_session_error_set(error, YL_VM_SESSION_OUT_OF_MEMORY, "session form-dispatcher count overflow");
    return nullptr;
  }
  // Starts out with null pointers and a zero count, so it can be destroyed at whatever point
  // filling stops. The true marks the raise above as belonging to this object.
  auto* dispatcher = new (std::nothrow) YLFormEventDispatcher{session, true, nullptr, nullptr, nullptr, 0};
  if (dispatcher == nullptr) {
    // No object exists yet to take care of the count, so it is lowered by hand here; later
    // failures leave that to the destroy function.
    vm_session_counter_lower(session->live_dispatchers);
    vm_session_error_set(error, YL_VM_SESSION_OUT_OF_MEMORY, "out of memory creating form event dispatcher");
    return nullptr;
  }
  // The failing step has already filled in the error record. Destruction frees the partial table
  // and lowers the session's count.
  if (fill_dispatcher(dispatcher, reader, resource, events, error) != YL_VM_SESSION_OK) {
    yl_form_event_dispatcher_destroy(dispatcher);
    return nullptr;
  }
  return dispatcher;
}

// Serves finished dispatchers and those abandoned halfway through creation, relying on null
// pointers for whatever was not reached.
void yl_form_event_dispatcher_destroy(YLFormEventDispatcher* dispatcher) {
  if (dispatcher == nullptr) return;
  for (uint64_t i = 0; i < dispatcher->binding_count; ++i) {
    YLFormEventBinding& binding = dispatcher->bindings[i];
    yl_vm_callback_release(binding.callback);
    std::free(binding.control_id);
    std::free(binding.event_name);
    std::free(binding.slot_module);
    std::free(binding.slot_symbol);
  }
  std::free(dispatcher->bindings);
  std::free(dispatcher->form_name);
  std::free(dispatcher->slots_module);
  // Must come before the delete, since both the flag and the session pointer are read from the
  // object.
  if (dispatcher->counted) vm_session_counter_lower(dispatcher->session->live_dispatchers);
  delete dispatcher;
}

uint64_t yl_form_event_dispatcher_binding_count(const YLFormEventDispatcher* dispatcher) {
  return dispatcher != nullptr ? dispatcher->binding_count : 0;
}

// Finds the binding, then either reports an absent optional slot as a success or invokes its
// callback. The result tells these apart: handled means a binding exists, invoked that its
// callback was called.
YLVmSessionStatus yl_form_event_dispatcher_dispatch(YLFormEventDispatcher* dispatcher, const char* control_id,
                                                    const char* event_name, const YLValue* sender,
                                                    const YLValue* event, const YLValue* form,
                                                    YLFormDispatchResult* result, YLVmSessionError* error) {
  vm_session_error_reset(error);
  if (result == nullptr)
    return vm_session_error_set(error, YL_VM_SESSION_INVALID_ARGUMENT, "%s", kDispatchArguments);
  // A matching size marks a result that was initialised earlier, so what it still owns is released
  // before reuse. Other sizes, such as 0 in a zeroed record, are treated as holding nothing. The
  // caller must therefore set this field, or initialise the record, before the first dispatch.
  if (result->struct_size == YL_FORM_DISPATCH_RESULT_STRUCT_SIZE)
    yl_form_dispatch_result_free(result);
  else
    yl_form_dispatch_result_init(result);
  // Checked after the result was reset, so that even this failure leaves it in its initial state.
  if (dispatcher == nullptr || control_id == nullptr || event_name == nullptr)
    return vm_session_error_set(error, YL_VM_SESSION_INVALID_ARGUMENT, "%s", kDispatchArguments);
  const YLFormEventBinding* binding = find_binding(dispatcher, control_id, event_name);
  if (binding == nullptr)
    return vm_session_error_set(error, YL_VM_SESSION_NOT_FOUND, "form '%s' has no binding for %s.%s",
                                dispatcher->form_name, control_id, event_name);
  // Set as soon as a binding is found, so it stays 1 when the slot itself fails. With no binding
  // it remains 0.
  result->handled = 1;
  // Creation leaves a null callback just for optional slots. The event counts as handled and
  // successful with exit code 0, while invoked stays 0.
  if (binding->callback == nullptr) {
    result->optional = binding->optional;
    result->execution.success = true;
    result->execution.exit_code = 0;
    return YL_VM_SESSION_OK;
  }
  /* The engine copies its arguments, so the borrowed values go in as they are. */
  const YLValue arguments[3] = {sender != nullptr ? *sender : yl_value_null(),
                                event != nullptr ? *event : yl_value_null(),
                                form != nullptr ? *form : yl_value_null()};
  yl_vm_callback_invoke(&result->execution, binding->callback, arguments, 3, error);
  // Set whatever the outcome, so a failed run shows invoked as 1 and success as false.
  result->invoked = 1;
  if (result->execution.success) return YL_VM_SESSION_OK;
  // The specific status can be returned when the caller supplied a record and the call filled it.
  // Without a record, or with one still at OK, a general runtime error is returned so that a
  // failed run is not reported as success.
  return error != nullptr && error->status != YL_VM_SESSION_OK
             ? error->status
             : YLVmSessionStatus{YL_VM_SESSION_RUNTIME_ERROR};
}

}  // extern "C"
