/* Core built-ins of the reflection family over OBJECT values: CLASSNAME, PROPERTIES, METHODS,
 * HASPROPERTY, HASMETHOD, GETPROPERTY and SETPROPERTY. Member names match ignoring ASCII case. */
#include "builtins/core/core_builtins.h"
#include "runtime/platform.h"

namespace qarvi::builtins {
namespace {

// Bound on the walk up the base classes when the engine supplies no limit of its own.
constexpr uint64_t kDefaultClassLimit = 1024;

/* Checks the argument count and the OBJECT in the first position; reports the type error otherwise. */
YLObject* object_argument(const YLCoreBuiltinCall* call, size_t expected_count) {
  // The count is compared before the first argument is read. An OBJECT value that yields no object
  // pointer falls through to the same type error, so callers get either a usable object or NULL
  // with the error already set.
  if (call->argument_count == expected_count && call->arguments[0].kind == YL_VALUE_OBJECT) {
    YLObject* object = yl_value_as_object(&call->arguments[0]);
    if (object != nullptr) return object;
  }
  core_builtin_type_error(call, call->name, "an OBJECT and the required arguments", 0);
  return nullptr;
}

/* The OBJECT and the STRING member name of a two- or three-argument call. */
YLObject* object_and_member(const YLCoreBuiltinCall* call, size_t expected_count, const char** member) {
  // The object check also confirms the argument count, which makes reading `arguments[1]` below
  // valid. `*member` is written only on success and points into the argument's own string, so it
  // must not outlive the call.
  YLObject* object = object_argument(call, expected_count);
  if (object == nullptr) return nullptr;
  if (call->arguments[1].kind != YL_VALUE_STRING) {
    core_builtin_type_error(call, call->name, "a STRING member name", 1);
    return nullptr;
  }
  *member = yl_value_string_data(&call->arguments[1]);
  return object;
}

// A missing class name becomes "", which METHODS treats as the end of the walk and the error texts
// can print.
const char* class_name_of(const YLObject* object) {
  return object->class_name != nullptr ? object->class_name : "";
}

// Linear search ignoring ASCII case. Every element must be a STRING, which holds for the list that
// collect_methods builds.
bool array_has_name(const YLValue& array, const char* name) {
  const size_t count = yl_array_count(&array);
  for (size_t i = 0; i < count; ++i) {
    if (yl_ascii_iequal(yl_value_string_data(yl_array_at(&array, i)), name)) return true;
  }
  return false;
}

/* Appends the method names of the class and its bases, each name once; false when a store fails. */
bool collect_methods(const YLBuiltinEngineHooks* hooks, const char* class_name, YLValue* names) {
  // Without an engine to ask, the list stays empty and METHODS returns an empty ARRAY, not an
  // error.
  if (hooks == nullptr || hooks->find_class == nullptr) return true;
  const uint64_t limit =
      hooks->class_limit != nullptr ? hooks->class_limit(hooks->engine) : kDefaultClassLimit;
  YLBuiltinClassView view{};
  const char* next = class_name;
  // The walk goes from the object's class toward its bases and ends at a missing or empty base
  // name. The step limit also ends a chain that loops back on itself.
  for (uint64_t walked = 0; walked < limit && next != nullptr && next[0] != '\0'; ++walked) {
    // The view is cleared for each class, so that a field the hook leaves unset does not keep the
    // method callback or base name of the class before.
    view = YLBuiltinClassView{};
    // An unknown class ends the walk but keeps the names found so far.
    if (!hooks->find_class(hooks->engine, next, &view)) break;
    for (uint64_t i = 0; i < view.method_count && view.method_name != nullptr; ++i) {
      const char* method = view.method_name(view.handle, i);
      // Derived classes come first, so their spelling wins: with "Save" in the class and "SAVE" in
      // its base, only "Save" is listed.
      if (method == nullptr || array_has_name(*names, method)) continue;
      if (!yl_array_append(names, yl_value_string(method))) return false;
    }
    next = view.base_name;
  }
  return true;
}

}  // namespace

void core_builtin_classname(const YLCoreBuiltinCall* call) {
  const YLObject* object = object_argument(call, 1);
  if (object == nullptr) return;
  core_builtin_return(call, yl_value_string(class_name_of(object)));
}

void core_builtin_properties(const YLCoreBuiltinCall* call) {
  const YLObject* object = object_argument(call, 1);
  if (object == nullptr) return;
  YLValue names = yl_value_array();
  for (uint64_t i = 0; i < object->property_count; ++i) {
    if (!yl_array_append(&names, yl_value_string(object->properties[i].name))) {
      // The partly filled array is still owned here and must be released before the error is
      // reported.
      yl_value_release(&names);
      core_builtin_fail(call, "YLR3010", "%s() could not build its result", call->name);
      return;
    }
  }
  core_builtin_return(call, names);
}

void core_builtin_methods(const YLCoreBuiltinCall* call) {
  const YLObject* object = object_argument(call, 1);
  if (object == nullptr) return;
  YLValue names = yl_value_array();
  // On failure collect_methods leaves the partial array to this function, which releases it.
  if (!collect_methods(call->hooks, class_name_of(object), &names)) {
    yl_value_release(&names);
    core_builtin_fail(call, "YLR3010", "%s() could not build its result", call->name);
    return;
  }
  core_builtin_return(call, names);
}

void core_builtin_hasproperty(const YLCoreBuiltinCall* call) {
  const char* member = nullptr;
  if (object_and_member(call, 2, &member) == nullptr) return;
  const bool found = yl_object_find_property_const(&call->arguments[0], member) != nullptr;
  core_builtin_return(call, yl_value_logical(found));
}

void core_builtin_hasmethod(const YLCoreBuiltinCall* call) {
  const char* member = nullptr;
  if (object_and_member(call, 2, &member) == nullptr) return;
  const YLBuiltinEngineHooks* hooks = call->hooks;
  // An engine without the hook answers FALSE. The hook gets the whole OBJECT value, not the class
  // name that METHODS walks from.
  const bool found = hooks != nullptr && hooks->has_method != nullptr &&
                     hooks->has_method(hooks->engine, &call->arguments[0], member);
  core_builtin_return(call, yl_value_logical(found));
}

void core_builtin_getproperty(const YLCoreBuiltinCall* call) {
  const char* member = nullptr;
  const YLObject* object = object_and_member(call, 2, &member);
  if (object == nullptr) return;
  const YLObjectProperty* property = yl_object_find_property_const(&call->arguments[0], member);
  if (property == nullptr) {
    core_builtin_fail(call, "YLR3014", "class '%s' has no property named '%s'", class_name_of(object),
                      member);
    return;
  }
  // The property keeps its own value; the caller receives a copy that stays valid when the
  // property is set again.
  core_builtin_return(call, yl_value_copy(property->value));
}

void core_builtin_setproperty(const YLCoreBuiltinCall* call) {
  const char* member = nullptr;
  const YLObject* object = object_and_member(call, 3, &member);
  if (object == nullptr) return;
  // The write goes to the property entry found in the object, not to the argument slot; the cast
  // only satisfies the mutable lookup.
  YLValue* target = const_cast<YLValue*>(&call->arguments[0]);
  YLObjectProperty* property = yl_object_find_property(target, member);
  if (property == nullptr) {
    core_builtin_fail(call, "YLR3014", "class '%s' has no writable property named '%s'",
                      class_name_of(object), member);
    return;
  }
  const YLValue& value = call->arguments[2];
  const YLTypeKind declared = normalized_declared_type(property->type_name);
  // ANY, ERROR and UNKNOWN give no concrete type to check against, so such a property accepts a
  // value of any kind. For other types a mismatch fails with "YLR3004" before the property is
  // touched.
  const bool checked = declared != YL_TYPE_ANY && declared != YL_TYPE_ERROR && declared != YL_TYPE_UNKNOWN;
  if (checked && !runtime_type_assignable(declared, &value)) {
    core_builtin_fail(call, "YLR3004", "cannot assign %s to property '%s' of type %s",
                      yl_value_kind_name(value.kind), member, yl_type_name(declared));
    return;
  }
  /* A heap value never enters an object of another runtime. */
  const YLRuntime* value_runtime = yl_value_runtime(&value);
  // A value tied to no runtime passes this test. It must come before the store, since nothing
  // below undoes an assignment.
  if (value_runtime != nullptr && value_runtime != yl_value_runtime(target)) {
    core_builtin_fail(call, "YLR3010", "%s() could not store the value", call->name);
    return;
  }
  // The new copy is in place before the old value is released, so the property holds a valid value
  // while that release runs. This order also matters when both values share the same storage.
  YLValue old_value = property->value;
  property->value = yl_value_copy(value);
  yl_value_release(&old_value);
  // The result is a second copy, separate from the one that the property now owns.
  core_builtin_return(call, yl_value_copy(value));
}

}  // namespace qarvi::builtins
