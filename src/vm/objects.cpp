/* Object construction, member reads, method and code-block calls of the VM. */
#include "vm/objects.h"

#include <cstdarg>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "program/prepared_module.h"
#include "runtime/native_resource.h"
#include "runtime/platform.h"
#include "runtime/types.h"
#include "runtime/value_families.h"
#include "vm/call_protocol.h"
#include "vm/engine_services.h"
#include "vm/task_calls.h"

namespace qarvi::vm {
namespace {

// Declared apart from its definition because GCC takes a trailing attribute only on a declaration.
// The numbers 4 and 5 are the positions of `format` and of the first variadic argument, which lets
// the compiler check the calls.
YLValue error_on(const YLCallStackLink* stack, const char* code, YLSourceLocation location,
                 const char* format, ...) __attribute__((format(printf, 4, 5)));

YLValue error_on(const YLCallStackLink* stack, const char* code, YLSourceLocation location,
                 const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  YLValue error = qarvi::runtime::make_runtime_errorv(stack, code, location, format, arguments);
  va_end(arguments);
  return error;
}

YLVmCompletion fail(YLValue error) {
  return yl_vm_completion_error(error);
}

const YLIrModule* ir_of(const YLBytecodeModule* module) {
  return yl_bytecode_ir_module(module);
}

// The text is borrowed from the object's body, or is a literal when there is no body or name. It
// serves method look-ups as well as messages, so it must be the class's plain name.
const char* class_name_of(const YLValue* object) {
  const YLObject* body = yl_value_as_object(object);
  return body != nullptr && body->class_name != nullptr ? body->class_name : "<object>";
}

/* The names of the function's slots of one storage, in slot order, at most `limit` of them. */
std::vector<const char*> slot_names(const YLIrFunction* function, uint32_t storage, uint64_t limit) {
  // The names are borrowed from the function's slot table. The list can be shorter than `limit`
  // when the table has fewer slots of that storage, so callers pass on its size and not the
  // function's own count.
  std::vector<const char*> names;
  for (uint64_t i = 0; i < function->slot_count && names.size() < limit; ++i)
    if (function->slots[i].storage == storage) names.push_back(function->slots[i].name);
  return names;
}

// ---- Value families --------------------------------------------------------------------------------

/* Who asks a family, and where its answer goes (dropped when `out` is NULL). */
struct FamilyAsk {
  const YLCallStackLink* stack;
  // Decides in family_failure whether the family's own code for the direct engine may replace the
  // default one.
  YLValueFamilyEngine engine;
  YLSourceLocation location;
  YLVmCompletion* out;
};

/* A family's failure as every engine raises it: an ERROR value the family left in the result slot as it
 * is, else a run-time error with the record's code and message or the family's defaults. */
YLVmCompletion family_failure(const FamilyAsk& ask, const YLValueFamily& family,
                              const YLValueFamilyDefaults& defaults, YLValue* result,
                              const YLValueFamilyError& error) {
  // Ownership of an ERROR value moves into the completion here, so it is not released; a value of
  // another kind is of no use to a failure and is released next.
  if (result->kind == YL_VALUE_ERROR) return fail(*result);
  yl_value_release(result);
  const char* code = error.code[0] != '\0' ? error.code : defaults.code;
  // The code is chosen in three steps: the record's own, then the family's direct-engine code,
  // then the default. The second applies only when the record is empty and the direct engine asks,
  // so a VM call without a code gets defaults.code.
  if (error.code[0] == '\0' && ask.engine == YL_VALUE_FAMILY_ENGINE_DIRECT &&
      family.direct_engine_code != nullptr)
    code = family.direct_engine_code;
  return fail(error_on(ask.stack, code, ask.location, "%s",
                       error.message != nullptr ? error.message : defaults.message));
}

/* Takes what a family's member read or method call did: false when it declined; else true with the
 * answer or the failure delivered. The result slot and the record are consumed either way. */
bool take_outcome(const FamilyAsk& ask, uint32_t outcome, const YLValueFamily& family,
                  const YLValueFamilyDefaults& defaults, YLValue* result, YLValueFamilyError* error) {
  // `out` is left untouched on a decline, so the caller can go on to its other cases, such as a
  // MAP entry, and fill in its own answer.
  if (outcome == YL_VALUE_FAMILY_DECLINED) {
    yl_value_release(result);
    yl_value_family_error_free(error);
    return false;
  }
  // An answered result moves into the completion without a copy, which is why it is not released
  // afterwards.
  YLVmCompletion done = outcome == YL_VALUE_FAMILY_ANSWERED
                            ? yl_vm_completion_normal(*result)
                            : family_failure(ask, family, defaults, result, *error);
  // Freed only now, since family_failure may still read the code and the message out of the
  // record.
  yl_value_family_error_free(error);
  if (ask.out != nullptr) {
    *ask.out = done;
  } else {
    // Nobody takes the completion, so its value, answer or error, is released here; the return
    // value still tells that the family handled the request.
    yl_value_release(&done.value);
  }
  return true;
}

// ---- MAP entries -------------------------------------------------------------------------------------

/* MAPs of up to this many entries are scanned for a member without making a key. */
constexpr size_t kScanLimit = 8;

// Returns a pointer into the MAP itself, or NULL when it has no such STRING key. The caller must
// copy the value before anything can change or release the MAP. With 8 entries the scan is used,
// with 9 a key is made for yl_map_get.
const YLValue* map_member(const YLValue* map, const char* key) {
  const size_t count = yl_map_count(map);
  if (count <= kScanLimit) {
    const size_t length = std::strlen(key);
    for (size_t i = 0; i < count; ++i) {
      const YLMapEntry* entry = yl_map_entry_at(map, i);
      // Kind and length are compared first, so memcmp reads only texts of the same length: "ab"
      // never matches "abc". Keys of other kinds are skipped.
      if (entry->key.kind == YL_VALUE_STRING && yl_value_string_length(&entry->key) == length &&
          std::memcmp(yl_value_string_data(&entry->key), key, length) == 0)
        return &entry->value;
    }
    return nullptr;
  }
  YLValue text = yl_value_string(key);
  const YLValue* found = yl_map_get(map, &text);
  // The temporary key can go before the result is returned, because `found` refers to the MAP's
  // entry and not to the key.
  yl_value_release(&text);
  return found;
}

// ---- Construction ------------------------------------------------------------------------------------

/* A new reference to the class's metadata, built on first use and cached in the module state. */
YLClassMetadata* class_metadata_for(YLVmEngineSession* s, const YLIrClass* class_record, YLValue* error,
                                    YLSourceLocation location) {
  // The cache is indexed by class id, so a class whose id lies beyond the session's table, or a
  // session without a table, gets metadata built afresh on each call.
  const bool cacheable = s->class_metadata != nullptr && class_record->id < s->class_count;
  // The cache keeps its own reference and the caller gets another, so the caller releases what it
  // receives in the same way whether it was cached or new.
  if (cacheable && s->class_metadata[class_record->id] != nullptr)
    return yl_class_metadata_retain(s->class_metadata[class_record->id]);
  YLRuntimeStatus status = YL_RUNTIME_OK;
  YLClassMetadata* metadata =
      class_metadata_from_ir(ir_of(vm_session_running_module(s)), class_record, &status);
  if (metadata == nullptr) {
    *error =
        vm_session_error(s, "YLR3014", location, "unable to construct runtime metadata for class '%s': %s",
                         class_record->name, yl_runtime_status_name(status));
    return nullptr;
  }
  // This extra reference belongs to the cache; the one from the creation goes to the caller.
  // Returning without it would let the caller's release take the cached metadata away.
  if (cacheable) s->class_metadata[class_record->id] = yl_class_metadata_retain(metadata);
  return metadata;
}

/* Whether the initializer's value fits the property's declared type. */
bool property_accepts(const char* type_name, const YLValue* value, YLTypeKind* type_out) {
  // Untyped properties declare "ANY": they take everything without a look-up of the name.
  if (property_untyped(type_name)) return true;
  // A name that yl_type_from_name does not know is checked as OBJECT; which class it names plays
  // no part in the check. ANY and ERROR properties take every value.
  YLTypeKind type = yl_type_from_name(type_name);
  // type_out is written after this substitution, so a message built from it names OBJECT and not
  // the declared name. For an untyped property it is not written at all, which is why callers
  // start it at YL_TYPE_ANY.
  if (type == YL_TYPE_UNKNOWN) type = YL_TYPE_OBJECT;
  *type_out = type;
  return type == YL_TYPE_ANY || type == YL_TYPE_ERROR || runtime_type_assignable(type, value);
}

/* The property just defined under the (pooled) name `name`, when it is still the object's last one. */
YLObjectProperty* defined_last(YLValue* object, const char* name) {
  YLObject* body = yl_value_as_object(object);
  if (body == nullptr || body->property_count == 0) return nullptr;
  YLObjectProperty* last = &body->properties[body->property_count - 1];
  return last->name == name ? last : nullptr;
}

/* A class and its bases, the class first. Most chains are short: those stay on the stack, so NEW
 * allocates nothing for them. */
class ClassChain {
 public:
  void push(const YLIrClass* link) {
    // The first 8 links go to near_ and later ones to far_. near_ starts uninitialized, so only
    // indices below count_ may be read.
    if (count_ < kNear) {
      near_[count_] = link;
    } else {
      far_.push_back(link);
    }
    ++count_;
  }
  size_t size() const { return count_; }
  // The index is shifted by kNear past the near part: link 9, the tenth class, is far_[1].
  const YLIrClass* operator[](size_t i) const { return i < kNear ? near_[i] : far_[i - kNear]; }

 private:
  static constexpr size_t kNear = 8;
  const YLIrClass* near_[kNear];
  std::vector<const YLIrClass*> far_;
  size_t count_ = 0;
};

/* The class and its bases into `chain`; false for a missing class or a cycle. */
bool resolve_chain(const YLIrModule* ir, const YLIrClass* class_record, uint64_t depth, ClassChain* chain) {
  // The limit bounds the walk so that a cycle ends it without a set of visited classes. With two
  // classes that name each other as base the limit is 3: depths 0 to 3 push four links, and depth
  // 4 fails. A caller's starting depth above 0 uses up part of that allowance.
  const uint64_t limit = (ir != nullptr ? ir->class_count : 0) + 1;
  for (const YLIrClass* current = class_record;; ++depth) {
    if (current == nullptr || depth > limit) return false;
    chain->push(current);
    if (current->base_name == nullptr || current->base_name[0] == '\0') return true;
    const YLIrClass* base = yl_ir_find_class(ir, current->base_name);
    // A base that this IR module does not define ends the chain as a success, so only the classes
    // found so far contribute properties.
    if (base == nullptr) return true;
    current = base;
  }
}

/* The engine that runs the initializers of a property definition. */
struct InitializerRunner {
  YLPropertyInitializerRun run;
  void* engine;
};

// Each property is defined as NULL first and its initializer then runs with the object as
// receiver, so an initializer can already see the properties defined before its own. On failure
// the object stays partly defined, and releasing it is left to the caller.
YLVmCompletion define_own_properties(const YLIrModule* ir, const YLIrClass* class_record, YLValue* object,
                                     const YLCallStackLink* stack, const InitializerRunner& runner) {
  for (uint64_t i = 0; i < class_record->property_count; ++i) {
    const YLIrProperty& property = class_record->properties[i];
    const YLSourceLocation at = qarvi::vm::source_loc_from_span(&property.span);
    /* a name already defined is refused here */
    if (!yl_object_define_property(object, property.name, property.type_name, yl_value_null()))
      return fail(error_on(stack, "YLR3014", at, "property '%s' is duplicated in class hierarchy '%s'",
                           property.name, class_name_of(object)));
    const YLObject* body = yl_value_as_object(object);
    // A new property is appended, so the last entry is the one just defined. Its name pointer is
    // kept for the check after the initializer; a pointer to the property itself is not, since
    // code run on the object could change the array.
    const char* defined = body->properties[body->property_count - 1].name; /* the pooled copy */
    // Without an initializer the property stays NULL, and its declared type is not checked against
    // that.
    if (property.initializer == YL_IR_NONE) continue;
    if (ir == nullptr || property.initializer >= ir->function_count)
      return fail(
          error_on(stack, "YLR3017", at, "property initializer @%u is invalid", property.initializer));
    YLVmCompletion done = runner.run(runner.engine, &ir->functions[property.initializer], object, at);
    // The initializer's failure is passed on unchanged, with its own code and location.
    if (done.status != YL_VM_COMPLETION_NORMAL) return done;
    YLTypeKind type = YL_TYPE_ANY;
    if (!property_accepts(property.type_name, &done.value, &type)) {
      YLValue error = error_on(stack, "YLR3004", at, "cannot initialize property '%s' of type %s with %s",
                               property.name, yl_type_name(type), yl_value_kind_name(done.value.kind));
      // The rejected value is owned here, so it is released, but only after the message has read
      // its kind.
      yl_value_release(&done.value);
      return fail(error);
    }
    YLObjectProperty* slot = defined_last(object, defined);
    if (slot == nullptr) slot = yl_object_find_property(object, property.name);
    // The initializer may have assigned the property itself, so the value there now is released
    // before the result replaces it. The result moves in without a copy, which leaves nothing of
    // `done` to release.
    yl_value_release(&slot->value);
    slot->value = done.value;
  }
  return yl_vm_completion_normal(yl_value_null());
}

// Matches YLPropertyInitializerRun, so `engine` must be the session that define_class_properties
// passes along. A constant initializer is answered without a frame when possible; otherwise it
// runs as a function with the object as receiver and no arguments.
YLVmCompletion run_vm_initializer(void* engine, const YLIrFunction* initializer, YLValue* object,
                                  YLSourceLocation call_site) {
  auto* session = static_cast<YLVmEngineSession*>(engine);
  YLValue constant = yl_value_null();
  if (qarvi::vm::answer_constant_call(session, initializer, &constant))
    return yl_vm_completion_normal(constant);
  return invoke_vm_function(session, nullptr, initializer, object, nullptr, 0, nullptr, call_site);
}

/* The layout record of a class of the running module, or NULL. */
YLVmClassLayout* class_layout_of(YLVmEngineSession* s, const YLIrClass* class_record) {
  // The layouts are indexed by the class ids of the session's main module. While another module
  // runs, the same id would pick the record of an unrelated class, so no layout is used then.
  if (s->class_layouts == nullptr || class_record->id >= s->class_count ||
      vm_session_running_module(s) != s->module)
    return nullptr;
  return &s->class_layouts[class_record->id];
}

/* How many initializers of the chain's properties answer_constant_call can answer by their code, or
 * -1 when one of them never is; *ready false while one has not yet passed the general preparation. */
int64_t constant_initializer_count(YLVmEngineSession* s, const YLIrModule* ir, const ClassChain& chain,
                                   bool* ready) {
  int64_t count = 0;
  *ready = true;
  for (size_t c = 0; c < chain.size(); ++c) {
    for (uint64_t i = 0; i < chain[c]->property_count; ++i) {
      const uint32_t initializer = chain[c]->properties[i].initializer;
      // A property without an initializer is NULL and runs nothing, so it neither counts nor rules
      // the class out.
      if (initializer == YL_IR_NONE) continue;
      if (initializer >= ir->function_count) return -1;
      const qarvi::vm::FunctionCode* code = qarvi::vm::function_code(s, &ir->functions[initializer]);
      // register_plan NULL has two meanings, told apart by register_plan_asked: asked and still
      // NULL is final and gives -1, while not yet asked only clears *ready, so that the question
      // can be put again later.
      if (!code->returns_constant || (code->register_plan == nullptr && code->register_plan_asked))
        return -1;  // never answered without a frame
      if (code->register_plan == nullptr) *ready = false;
      ++count;
    }
  }
  return count;
}

/* After NEW of the class made `object` by the general path: keeps its properties for later NEWs when
 * they need no code, or marks the class as one whose properties do. */
void learn_class_layout(YLVmEngineSession* s, const YLIrClass* class_record, const YLValue* object,
                        YLVmClassLayout* layout) {
  const YLIrModule* ir = ir_of(vm_session_running_module(s));
  ClassChain chain;
  // A session without dispatch, or a chain that cannot be resolved, leaves the record as it is,
  // neither learned nor marked.
  if (s->dispatch == nullptr || ir == nullptr || !resolve_chain(ir, class_record, 0, &chain)) return;
  bool ready = false;
  const int64_t count = constant_initializer_count(s, ir, chain, &ready);
  if (count < 0) {
    // Set once and final as far as this code goes: vm_object_prepare then no longer calls here for
    // the class, so the chain is not walked again at each NEW.
    layout->needs_code = 1;
    return;
  }
  if (!ready) return;  // asked again on the next NEW
  layout->properties = yl_object_layout_of(object);
  // The count is kept so that the quick path can account for the initializers it skips, just as if
  // each had been called.
  layout->constant_initializers = static_cast<uint64_t>(count);
}

}  // namespace

// An identity of 0, 0 stands for the current module state. Any other is looked up and may give
// NULL, which the resolving callers report as YLR3024 and object_has_method takes as having no
// method.
YLVmModuleState* vm_owning_module_state(YLVmEngineSession* session, uint64_t high, uint64_t low) {
  if (high == 0 && low == 0) return session->current_state;
  return module_state_find_identity(session, high, low);
}

// Ties the general definition to the VM: the running module's IR, the session's call stack, and
// run_vm_initializer with the session as its engine. The last two must stay a pair, since the
// runner casts the pointer back to a session.
YLVmCompletion define_class_properties(YLVmEngineSession* session, const YLIrClass* class_record,
                                       YLValue* object, uint64_t depth, YLSourceLocation location) {
  return define_ir_class_properties(ir_of(vm_session_running_module(session)), class_record, object, depth,
                                    yl_vm_core_stack(&session->core), location, run_vm_initializer, session);
}

YLVmCompletion define_ir_class_properties(const YLIrModule* ir, const YLIrClass* class_record,
                                          YLValue* object, uint64_t depth, const YLCallStackLink* stack,
                                          YLSourceLocation location, YLPropertyInitializerRun run,
                                          void* engine) {
  /* The base chain is walked first and defined from its root down, so a long chain costs no native
   * recursion and a cycle fails before any property exists. */
  ClassChain chain;
  if (!resolve_chain(ir, class_record, depth, &chain))
    return fail(
        error_on(stack, "YLR3014", location, "invalid or cyclic class inheritance while creating an object"));
  const InitializerRunner runner{run, engine};
  // Counts down without going below zero in an unsigned index: a chain of 3 visits 2, 1, 0, the
  // root first. A derived class that repeats a base's property name is therefore the one refused,
  // at its own declaration.
  for (size_t i = chain.size(); i-- > 0;) {
    YLVmCompletion done = define_own_properties(ir, chain[i], object, stack, runner);
    if (done.status != YL_VM_COMPLETION_NORMAL) return done;
  }
  return yl_vm_completion_normal(yl_value_null());
}

// Makes the object and its properties but does not call Init; that is left to the caller. The
// quick path copies learned properties, the general one defines them and runs their initializers.
// Either way the caller owns the object in the completion.
YLVmCompletion vm_object_prepare(YLVmEngineSession* session, const YLIrClass* class_record,
                                 YLSourceLocation location) {
  YLValue error = yl_value_null();
  YLClassMetadata* metadata = class_metadata_for(session, class_record, &error, location);
  if (metadata == nullptr) return fail(error);
  const YLBytecodeModule* module = vm_session_running_module(session);
  const uint64_t high = yl_bytecode_module_id_high64(module);
  const uint64_t low = yl_bytecode_module_id_low64(module);
  YLVmClassLayout* layout = class_layout_of(session, class_record);
  YLValue object = yl_value_null();
  // Saved before the constant calls are answered, so that the count can be put back when the quick
  // path gives up after them.
  const uint64_t steps = session->steps;
  // The calls are answered as one batch before the object exists. When they cannot be, or the
  // class has no learned properties yet, the general path below does the whole work.
  if (layout != nullptr && layout->properties != nullptr &&
      qarvi::vm::answer_constant_calls(session, layout->constant_initializers)) {
    if (yl_value_object_vm_like(metadata, high, low, layout->properties, &object)) {
      yl_class_metadata_release(metadata);
      return yl_vm_completion_normal(object);
    }
    // Without this the initializers would be counted twice, once by the batch and once when the
    // general path runs them.
    session->steps = steps;  // the general path counts them
  }
  object = yl_value_object_vm(metadata, high, low);
  // Only our own reference ends here; it was needed until the object had been made from the
  // metadata.
  yl_class_metadata_release(metadata);
  YLVmCompletion done = define_class_properties(session, class_record, &object, 0, location);
  if (done.status != YL_VM_COMPLETION_NORMAL) {
    // The completion holds the initializer's error and not the object, so the half-built object
    // has to be released here.
    yl_value_release(&object);
    return done;
  }
  // Learning waits for a complete object from the general path, and is tried at each such NEW
  // until the properties are kept or the class is marked as needing code.
  if (layout != nullptr && layout->properties == nullptr && !layout->needs_code)
    learn_class_layout(session, class_record, &object, layout);
  return yl_vm_completion_normal(object);
}

YLValue vm_object_no_init_error(YLVmEngineSession* session, const YLIrClass* class_record,
                                YLSourceLocation location) {
  return vm_session_error(session, "YLR3002", location,
                          "class '%s' has no Init method and accepts no constructor arguments",
                          class_record->name);
}

// Runs in three stages: copy the arguments, make the object, call Init. `kept` is released exactly
// once on each way out, and the object is released on each failure after it was made.
YLVmCompletion construct_object(YLVmEngineSession* session, const YLIrClass* class_record,
                                const YLValue* arguments, size_t argument_count, YLSourceLocation location) {
  /* the arguments are the caller's; keep copies while initializers run other code */
  std::vector<YLValue> kept;
  for (size_t i = 0; i < argument_count; ++i) kept.push_back(yl_value_copy(arguments[i]));
  const auto release_kept = [&kept] {
    for (YLValue& value : kept) yl_value_release(&value);
  };
  YLVmCompletion made = vm_object_prepare(session, class_record, location);
  if (made.status != YL_VM_COMPLETION_NORMAL) {
    release_kept();
    return made;
  }
  // Looked up by the class's name in the running module, after the property initializers have run.
  const YLIrFunction* init =
      yl_bytecode_find_method(vm_session_running_module(session), class_record->name, "Init", nullptr);
  if (init == nullptr) {
    release_kept();
    // A class without Init may still be created with no arguments. With arguments the finished
    // object is released and the call fails with YLR3002.
    if (argument_count == 0) return made;
    yl_value_release(&made.value);
    return fail(vm_object_no_init_error(session, class_record, location));
  }
  YLVmCompletion done =
      invoke_vm_function(session, nullptr, init, &made.value, kept.data(), kept.size(), nullptr, location);
  release_kept();
  if (done.status != YL_VM_COMPLETION_NORMAL) {
    yl_value_release(&made.value);
    return done;
  }
  // What Init returned is dropped; the object itself is the answer.
  yl_value_release(&done.value);
  return made;
}

// Tries the receiver's kinds in a fixed order: the properties of an OBJECT, then a value family,
// then the entries of a MAP. The answer is the caller's own reference.
YLVmCompletion member_get_value(YLVmEngineSession* session, const YLValue* receiver, const char* name,
                                YLSourceLocation location) {
  if (receiver == nullptr)
    return fail(vm_session_error(session, "YLR3014", location, "invalid member access"));
  /* the value families are native resources: an OBJECT is none of theirs */
  if (receiver->kind == YL_VALUE_OBJECT) {
    // Properties come before methods, so a property hides a method of the same name. The method
    // look-up that follows serves only to choose the clearer message, as a method cannot be read
    // as a value.
    const YLObjectProperty* property = yl_object_find_property_const(receiver, name);
    if (property != nullptr) return yl_vm_completion_normal(yl_value_copy(property->value));
    if (object_has_method(session, receiver, name))
      return fail(vm_session_error(session, "YLR3014", location,
                                   "METHOD '%s' must be invoked with parentheses", name));
    return fail(vm_session_error(session, "YLR3014", location,
                                 "class '%s' has no property or method named '%s'", class_name_of(receiver),
                                 name));
  }
  YLVmCompletion answer;
  // A family that handles the name comes before the MAP entries. `answer` is set only when this
  // returns true.
  if (value_family_member_get(yl_vm_core_stack(&session->core), receiver, name, YL_VALUE_FAMILY_ENGINE_VM,
                              location, &answer))
    return answer;
  // A missing entry reads as NULL and is no error, unlike a call of a missing MAP member, which
  // fails in vm_map_callable_member.
  if (receiver->kind == YL_VALUE_MAP) return yl_vm_completion_normal(map_entry_copy(receiver, name));
  return fail(vm_session_error(session, "YLR3014", location,
                               "member access requires MAP or OBJECT, received %s",
                               yl_value_kind_name(receiver->kind)));
}

// Writes state_out and function_out only on success and error_out only on failure, so callers can
// test the return value alone.
bool vm_resolve_object_method(YLVmEngineSession* session, const YLValue* receiver, const char* name,
                              YLVmModuleState** state_out, const YLIrFunction** function_out,
                              YLValue* error_out, YLSourceLocation location) {
  const YLObject* object = yl_value_as_object(receiver);
  // The method is searched in the module that made the object and not in the one now running,
  // since two modules may have classes of the same name.
  YLVmModuleState* state =
      object != nullptr ? vm_owning_module_state(session, object->module_id_high, object->module_id_low)
                        : nullptr;
  if (state == nullptr) {
    *error_out = vm_session_error(session, "YLR3024", location,
                                  "owning bytecode module for object class '%s' is not linked",
                                  class_name_of(receiver));
    return false;
  }
  const YLIrFunction* function =
      yl_bytecode_find_method(state->module, class_name_of(receiver), name, nullptr);
  if (function == nullptr) {
    *error_out = vm_session_error(session, "YLR3014", location, "class '%s' has no method named '%s'",
                                  class_name_of(receiver), name);
    return false;
  }
  *state_out = state;
  *function_out = function;
  return true;
}

// Chooses by receiver kind. A MAP calls the code block stored under the name, an OBJECT its
// class's method, and other values their family. The arguments stay the caller's throughout.
YLVmCompletion invoke_method(YLVmEngineSession* session, const YLValue* receiver, const char* name,
                             const YLValue* arguments, size_t argument_count, YLSourceLocation location) {
  if (receiver == nullptr)
    return fail(vm_session_error(session, "YLR3014", location,
                                 "method call requires OBJECT or MAP receiver, received %s", "no value"));
  YLVmCompletion answer;
  if (receiver->kind == YL_VALUE_MAP) {
    const YLValue* member = nullptr;
    // false means that the call is already settled, by a value family or by an error, and that
    // `answer` holds the outcome.
    if (!vm_map_callable_member(session, receiver, name, arguments, argument_count, &member, &answer,
                                location))
      return answer;
    /* the MAP may change while the block runs: call through a reference of our own */
    YLValue callee = yl_value_copy(*member);
    YLVmCompletion done = invoke_codeblock(session, &callee, arguments, argument_count, location);
    yl_value_release(&callee);
    return done;
  }
  if (receiver->kind == YL_VALUE_OBJECT) {
    YLVmModuleState* state = nullptr;
    const YLIrFunction* function = nullptr;
    YLValue error = yl_value_null();
    if (!vm_resolve_object_method(session, receiver, name, &state, &function, &error, location))
      return fail(error);
    // An async method is handed to start_async_function, and its completion is returned as it is;
    // other methods are invoked directly with the state of the object's own module.
    if ((function->flags & YL_IR_FUNCTION_FLAG_ASYNC) != 0)
      return start_async_function(session, function, receiver, arguments, argument_count, location);
    return invoke_vm_function(session, state, function, receiver, arguments, argument_count, nullptr,
                              location);
  }
  // Reached only by receivers that are neither MAP nor OBJECT, as both branches above return. A
  // receiver without a family, or one whose family declines, falls through to the error.
  if (value_family_invoke(yl_vm_core_stack(&session->core), session->execution_context, receiver, name,
                          arguments, argument_count, YL_VALUE_FAMILY_ENGINE_VM, location, &answer))
    return answer;
  return fail(vm_session_error(session, "YLR3014", location,
                               "method call requires OBJECT or MAP receiver, received %s",
                               yl_value_kind_name(receiver->kind)));
}

// On true, callee_out points into the MAP and must be copied before other code runs, as
// invoke_method does. On false, answer_out is complete. Whether the member is a code block is not
// checked here but by vm_resolve_codeblock.
bool vm_map_callable_member(YLVmEngineSession* session, const YLValue* map, const char* name,
                            const YLValue* arguments, size_t argument_count, const YLValue** callee_out,
                            YLVmCompletion* answer_out, YLSourceLocation location) {
  if (value_family_invoke(yl_vm_core_stack(&session->core), session->execution_context, map, name, arguments,
                          argument_count, YL_VALUE_FAMILY_ENGINE_VM, location, answer_out))
    return false;
  *callee_out = map_member(map, name);
  if (*callee_out != nullptr) return true;
  *answer_out =
      fail(vm_session_error(session, "YLR3014", location, "MAP has no callable member named '%s'", name));
  return false;
}

// Turns the module identity and function index stored in the block back into a state and a
// function, the reverse of what make_closure_value stores. The outputs are written as in
// vm_resolve_object_method.
bool vm_resolve_codeblock(YLVmEngineSession* session, const YLValue* value, YLVmModuleState** state_out,
                          const YLIrFunction** function_out, YLValue* error_out, YLSourceLocation location) {
  const YLCodeblock* block = value != nullptr ? yl_value_as_codeblock(value) : nullptr;
  if (block == nullptr || block->code_kind != YL_CODEBLOCK_VM) {
    *error_out = vm_session_error(session, "YLR3015", location, "value is not a YVM code block");
    return false;
  }
  YLVmModuleState* state = vm_owning_module_state(session, block->module_id_high, block->module_id_low);
  if (state == nullptr) {
    *error_out =
        vm_session_error(session, "YLR3024", location, "owning bytecode module for code block is not linked");
    return false;
  }
  // The state's own IR module is preferred, and the one reached through its bytecode module is
  // used when it has none.
  const YLIrModule* ir = state->ir_module != nullptr ? state->ir_module : ir_of(state->module);
  const int32_t index = block->function_index;
  // The sign is tested before the cast, which would turn a negative index into a huge one. Only
  // closures are accepted, so a block cannot enter an ordinary function by its index.
  if (ir == nullptr || index < 0 || static_cast<uint64_t>(index) >= ir->function_count ||
      ir->functions[index].kind != YL_IR_FUNCTION_KIND_CLOSURE) {
    *error_out =
        vm_session_error(session, "YLR3015", location, "code block references invalid YVM function @%u",
                         static_cast<unsigned>(index));
    return false;
  }
  *state_out = state;
  *function_out = &ir->functions[index];
  return true;
}

YLVmCompletion invoke_codeblock(YLVmEngineSession* session, const YLValue* value, const YLValue* arguments,
                                size_t argument_count, YLSourceLocation location) {
  YLVmModuleState* state = nullptr;
  const YLIrFunction* function = nullptr;
  YLValue error = yl_value_null();
  if (!vm_resolve_codeblock(session, value, &state, &function, &error, location)) return fail(error);
  // No receiver is passed; the block itself goes along as `value`, which gives the call access to
  // the closure it runs.
  return invoke_vm_function(session, state, function, nullptr, arguments, argument_count, value, location);
}

// Answers false for a missing session, value or name, for a value that is no object and for an
// owner that is not linked, and raises no error in these cases.
bool object_has_method(YLVmEngineSession* session, const YLValue* value, const char* name) {
  if (session == nullptr || value == nullptr || name == nullptr) return false;
  const YLObject* object = yl_value_as_object(value);
  if (object == nullptr) return false;
  YLVmModuleState* state = vm_owning_module_state(session, object->module_id_high, object->module_id_low);
  const YLBytecodeModule* module = state != nullptr ? state->module : nullptr;
  return module != nullptr && yl_bytecode_find_method(module, class_name_of(value), name, nullptr) != nullptr;
}

// The caller owns the metadata reference. With no error_slot a failure shows only as the null
// result; a given slot is written on failure alone.
YLCallableMetadata* callable_metadata_for_closure(YLVmEngineSession* session, const YLIrFunction* function,
                                                  YLValue* error_slot, YLSourceLocation location) {
  YLRuntimeStatus status = YL_RUNTIME_OK;
  YLCallableMetadata* metadata = callable_metadata_from_ir(function, &status);
  if (metadata == nullptr && error_slot != nullptr)
    *error_slot =
        vm_session_error(session, "YLR3015", location, "unable to construct closure metadata for '%s': %s",
                         function->qualified_name, yl_runtime_status_name(status));
  return metadata;
}

// On true, `out` holds the new code block, on false an ERROR value. The counts are checked before
// any slot is read, and the metadata is made last, so the earlier exits have nothing to release.
bool make_closure_value(YLVmEngineSession* s, const YLVmFrame* f, const YLIrInstruction* instruction,
                        const YLIrFunction* target, uint32_t id, YLSourceLocation location, YLValue* out) {
  const uint64_t count = instruction->operand_count;
  if (count != target->capture_count) {
    *out = vm_session_error(s, "YLR3017", location, "IR closure @%u expects %zu captures but received %zu",
                            id, static_cast<size_t>(target->capture_count), static_cast<size_t>(count));
    return false;
  }
  // Two functions take part: the operands index the slots of the running one, whose frame holds
  // the cells, while the names come from the slots of `target`.
  const YLIrFunction* running = f->function;
  if ((count > 0 && instruction->operands == nullptr) ||
      (target->slot_count > 0 && target->slots == nullptr) ||
      (running->slot_count > 0 && f->slot_cells == nullptr)) {
    *out = vm_session_error(s, "YLR3023", location, "IR closure @%u has incomplete capture or slot metadata",
                            id);
    return false;
  }
  // Counted from the slot table instead of taken from capture_count, because the loop below walks
  // the table and needs one operand for each capture slot.
  uint64_t capture_slots = 0;
  for (uint64_t i = 0; i < target->slot_count; ++i)
    if (target->slots[i].storage == YL_IR_STORAGE_CAPTURE) ++capture_slots;
  if (capture_slots != target->capture_count) {
    *out = vm_session_error(s, "YLR3023", location,
                            "IR closure @%u capture count does not match its slot table", id);
    return false;
  }
  std::vector<YLCodeblockCapture> captures;
  captures.reserve(count);
  for (uint64_t i = 0; i < target->slot_count; ++i) {
    if (target->slots[i].storage != YL_IR_STORAGE_CAPTURE) continue;
    if (captures.size() >= count) {
      *out =
          vm_session_error(s, "YLR3023", location, "IR closure @%u capture operands ended unexpectedly", id);
      return false;
    }
    // captures.size() is also the number of the next operand. With target slots x (parameter), a
    // (capture), t (local), b (capture) and operands 4, 1, a takes outer slot 4 and b outer slot
    // 1.
    const uint32_t outer = instruction->operands[captures.size()];
    if (outer >= running->slot_count || f->slot_cells[outer] == nullptr) {
      *out = vm_session_error(s, "YLR3017", location, "closure capture %zu references invalid outer slot $%u",
                              captures.size(), outer);
      return false;
    }
    // The capture gets the address of the outer slot's cell and not a copy of its value.
    captures.push_back(YLCodeblockCapture{target->slots[i].name, f->slot_cells[outer]});
  }
  if (captures.size() != count) {
    *out =
        vm_session_error(s, "YLR3023", location, "IR closure @%u did not consume all capture operands", id);
    return false;
  }
  YLCallableMetadata* metadata = callable_metadata_for_closure(s, target, out, location);
  if (metadata == nullptr) return false;
  const YLBytecodeModule* module = vm_session_running_module(s);
  // The running module's identity and the target's id are what vm_resolve_codeblock later uses to
  // find the function, so the id must be its index in that module's function table.
  YLValue closure =
      yl_value_codeblock_vm(yl_bytecode_module_id_high64(module), yl_bytecode_module_id_low64(module),
                            static_cast<int32_t>(target->id), metadata, captures.data(), captures.size());
  yl_callable_metadata_release(metadata);
  // A failure shows only in the kind of the value returned. That value is released and replaced by
  // an error; the metadata reference has already been given up on both ways.
  if (closure.kind != YL_VALUE_CODEBLOCK) {
    yl_value_release(&closure);
    *out =
        vm_session_error(s, "YLR3023", location, "IR closure @%u could not retain its capture metadata", id);
    return false;
  }
  *out = closure;
  return true;
}

// ---- Shared with the engines that run without a VM session ------------------------------------------

bool value_family_member_get(const YLCallStackLink* stack, const YLValue* receiver, const char* name,
                             YLValueFamilyEngine engine, YLSourceLocation location, YLVmCompletion* out) {
  // False without a family, without a member reader or on a decline, and `out` is then untouched.
  // True means handled, which includes failures.
  const YLValueFamily* family = yl_value_family_for(receiver);
  if (family == nullptr || family->read_member == nullptr) return false;
  YLValue result = yl_value_null();
  YLValueFamilyError error{};
  const uint32_t outcome = family->read_member(receiver, name != nullptr ? name : "", &result, &error);
  return take_outcome(FamilyAsk{stack, engine, location, out}, outcome, *family, family->member_failure,
                      &result, &error);
}

bool value_family_invoke(const YLCallStackLink* stack, YLExecutionContext* context, const YLValue* receiver,
                         const char* name, const YLValue* arguments, size_t argument_count,
                         YLValueFamilyEngine engine, YLSourceLocation location, YLVmCompletion* out) {
  const YLValueFamily* family = yl_value_family_for(receiver);
  if (family == nullptr || family->call_method == nullptr) return false;
  // Callers without a context of their own, passing NULL, run in the current one.
  if (context == nullptr) context = yl_execution_context_current();
  // A null argument pointer forces the count to 0, so the family is never told of arguments it
  // cannot read.
  if (arguments == nullptr) argument_count = 0;
  /* the call may store into the receiver or drop what holds it: a reference of our own keeps it alive */
  YLValue held = yl_value_copy(*receiver);
  YLValue result = yl_value_null();
  YLValueFamilyError error{};
  const uint32_t outcome = family->call_method(context, &held, name != nullptr ? name : "", arguments,
                                               argument_count, &result, &error);
  // Given up before the outcome is taken, as take_outcome reads only the result and the error
  // record.
  yl_value_release(&held);
  return take_outcome(FamilyAsk{stack, engine, location, out}, outcome, *family, family->method_failure,
                      &result, &error);
}

// The result is borrowed from the MAP and is NULL when the name is missing; map_entry_copy is the
// form that gives the caller a reference of its own.
const YLValue* map_string_member(const YLValue* map, const char* name) {
  return map_member(map, name);
}

YLValue map_entry_copy(const YLValue* map, const char* name) {
  const YLValue* entry = map_member(map, name);
  // A missing entry and an entry that holds NULL give the same answer here; map_string_member
  // tells them apart.
  return entry != nullptr ? yl_value_copy(*entry) : yl_value_null();
}

// Returns NULL on success and an ERROR value on failure instead of a completion, so the caller has
// to look at the kind of what it gets.
YLValue member_set_value(const YLCallStackLink* stack, const YLValue* target_value, const char* name,
                         const YLValue* value, YLSourceLocation location) {
  YLValue target = *target_value; /* the same body; no reference is added */
  if (target.kind == YL_VALUE_MAP) {
    // The new key and the copied value are handed over to yl_map_set and not released here,
    // whatever it returns.
    if (!yl_map_set(&target, yl_value_string(name), yl_value_copy(*value)))
      return error_on(stack, "YLR3013", location, "MAP member assignment failed");
    return yl_value_null();
  }
  if (target.kind != YL_VALUE_OBJECT)
    return error_on(stack, "YLR3014", location, "member assignment requires MAP or OBJECT, received %s",
                    yl_value_kind_name(target.kind));
  // An assignment does not add properties to an OBJECT: the name must have been defined when the
  // object was made.
  YLObjectProperty* property = yl_object_find_property(&target, name);
  if (property == nullptr)
    return error_on(stack, "YLR3014", location, "class '%s' has no writable property named '%s'",
                    class_name_of(&target), name);
  YLTypeKind type = YL_TYPE_ANY;
  // Checked before the property is touched, so a value of the wrong type leaves the old one in
  // place.
  if (!property_accepts(property->type_name, value, &type))
    return error_on(stack, "YLR3004", location, "cannot assign %s to property '%s' of type %s",
                    yl_value_kind_name(value->kind), name, yl_type_name(type));
  yl_value_release(&property->value);
  property->value = yl_value_copy(*value);
  return yl_value_null();
}

YLClassMetadata* class_metadata_from_ir(const YLIrModule* ir, const YLIrClass* class_record,
                                        YLRuntimeStatus* status) {
  std::vector<YLPropertyDescriptor> properties;
  for (uint64_t i = 0; i < class_record->property_count; ++i) {
    const YLIrProperty& property = class_record->properties[i];
    properties.push_back(
        YLPropertyDescriptor{sizeof(YLPropertyDescriptor), 0, property.name, property.type_name, 0});
  }
  // Sized for all methods at once, because each descriptor keeps a pointer into its own inner
  // vector; these must stay in place until the metadata has been created.
  std::vector<std::vector<const char*>> parameters(class_record->method_count);
  std::vector<YLMethodDescriptor> methods;
  // An empty vector's data() may be null, so a method without parameters points to this
  // one-element array, with a count of 0.
  static const char* const kNoNames[1] = {nullptr};
  for (uint64_t i = 0; i < class_record->method_count; ++i) {
    const YLIrMethod& method = class_record->methods[i];
    const YLIrFunction* function = yl_ir_function_by_id(ir, method.function_id);
    // A method whose function id finds nothing is still described, with no parameters and the
    // return type "ANY".
    if (function != nullptr)
      parameters[i] = slot_names(function, YL_IR_STORAGE_PARAMETER, function->parameter_count);
    methods.push_back(YLMethodDescriptor{
        sizeof(YLMethodDescriptor), 0, method.name, function != nullptr ? function->return_type : "ANY",
        parameters[i].size(), parameters[i].empty() ? kNoNames : parameters[i].data(), 0});
  }
  const YLSourceLocation source = qarvi::vm::source_loc_from_span(&class_record->span);
  // The descriptor only borrows: its arrays are locals of this function and its texts belong to
  // the IR, so all of them must live until yl_class_metadata_create returns. An empty base name is
  // passed as NULL, so that both forms mean no base.
  const YLClassDescriptor descriptor{sizeof(YLClassDescriptor),
                                     0,
                                     class_record->name,
                                     class_record->base_name != nullptr && class_record->base_name[0] != '\0'
                                         ? class_record->base_name
                                         : nullptr,
                                     source.path,
                                     static_cast<int32_t>(source.line),
                                     static_cast<int32_t>(source.column),
                                     properties.size(),
                                     properties.data(),
                                     methods.size(),
                                     methods.data()};
  return yl_class_metadata_create(nullptr, &descriptor, status);
}

// The counts in the descriptor are those of the names found in the slot table, not the function's
// declared counts, so they match the arrays even when the table has fewer slots. On failure the
// result is null and *status tells why.
YLCallableMetadata* callable_metadata_from_ir(const YLIrFunction* function, YLRuntimeStatus* status) {
  const std::vector<const char*> parameters =
      slot_names(function, YL_IR_STORAGE_PARAMETER, function->parameter_count);
  const std::vector<const char*> captures =
      slot_names(function, YL_IR_STORAGE_CAPTURE, function->capture_count);
  const YLSourceLocation source = qarvi::vm::source_loc_from_span(&function->span);
  const YLCallableDescriptor descriptor{sizeof(YLCallableDescriptor),
                                        0,
                                        function->qualified_name,
                                        function->return_type,
                                        source.path,
                                        static_cast<int32_t>(source.line),
                                        static_cast<int32_t>(source.column),
                                        parameters.size(),
                                        parameters.data(),
                                        captures.size(),
                                        captures.data()};
  return yl_callable_metadata_create(nullptr, &descriptor, status);
}

}  // namespace qarvi::vm
