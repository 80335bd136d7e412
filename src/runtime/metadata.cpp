/* Class and callable metadata: creation from descriptors, reference counting, accessors. */
#include "runtime/metadata.h"

#include <string.h>

#include "runtime/runtime_internal.h"
#include "runtime/value.h"

namespace {

// A copy of an optional text: true when the text was absent (copy stays NULL) or copied.
bool copy_optional(YLRuntime* runtime, const char* text, char** out) {
  *out = nullptr;
  if (text == nullptr) return true;
  *out = yl_runtime_strdup(runtime, text);
  // A failed copy leaves null in `*out` just as an absent text does, so only the return value
  // tells the two apart.
  return *out != nullptr;
}

// A copy of a name array; absent entries become empty texts. The array is zeroed before the names are
// copied, so a partial array frees cleanly.
bool copy_names(YLRuntime* runtime, const char* const* names, uint64_t count, char*** out) {
  *out = nullptr;
  // Zero entries succeed with `*out` left null and `names` never read, so `names` may be null
  // here.
  if (count == 0) return true;
  char** copies = static_cast<char**>(yl_runtime_callocate(runtime, count, sizeof(char*)));
  // `*out` is still null at this point. A caller that has already recorded a non-zero count stays
  // consistent, because free_names returns on a null array before it looks at the count.
  if (copies == nullptr) return false;
  *out = copies;
  for (uint64_t i = 0; i < count; ++i) {
    copies[i] = yl_runtime_strdup(runtime, names[i] != nullptr ? names[i] : "");
    // The array stays in `*out` with the names copied so far, and releasing the metadata frees
    // them. With three names and a failure on the second, the slots hold one text and two nulls.
    if (copies[i] == nullptr) return false;
  }
  return true;
}

// Frees an array built by copy_names. `count` must be the full length requested, not the number of
// names copied: after a partial copy the walk also hands the null slots to yl_runtime_free, so it
// relies on that function accepting null.
void free_names(YLRuntime* runtime, char** names, uint64_t count) {
  if (names == nullptr) return;
  for (uint64_t i = 0; i < count; ++i) yl_runtime_free(runtime, names[i]);
  yl_runtime_free(runtime, names);
}

// Fills one zeroed record from a descriptor. On failure it frees nothing: texts already copied
// stay in the record, and free_class finds them there. An empty name is accepted, a null one is
// not.
YLRuntimeStatus copy_property(YLRuntime* runtime, const YLPropertyDescriptor& source,
                              YLClassPropertyRecord* record) {
  if (source.struct_size < YL_PROPERTY_DESCRIPTOR_SIZE || source.name == nullptr) {
    return YL_RUNTIME_INVALID_ARGUMENT;
  }
  if (!copy_optional(runtime, source.name, &record->name) ||
      !copy_optional(runtime, source.type_name, &record->type_name)) {
    return YL_RUNTIME_OUT_OF_MEMORY;
  }
  // The view shares the record's texts instead of holding copies of its own. The record's fields
  // are the ones that get freed, so the view must never be freed separately.
  record->view.struct_size = YL_PROPERTY_DESCRIPTOR_SIZE;
  record->view.name = record->name;
  record->view.type_name = record->type_name;
  record->view.reserved = source.reserved;
  return YL_RUNTIME_OK;
}

// Works like copy_property, with a name array besides. The array may be null only when the
// parameter count is zero, while null entries inside it are allowed and become empty texts.
YLRuntimeStatus copy_method(YLRuntime* runtime, const YLMethodDescriptor& source,
                            YLClassMethodRecord* record) {
  if (source.struct_size < YL_METHOD_DESCRIPTOR_SIZE || source.name == nullptr ||
      (source.parameter_count != 0 && source.parameter_names == nullptr)) {
    return YL_RUNTIME_INVALID_ARGUMENT;
  }
  if (!copy_optional(runtime, source.name, &record->name) ||
      !copy_optional(runtime, source.return_type_name, &record->return_type_name)) {
    return YL_RUNTIME_OUT_OF_MEMORY;
  }
  // The count is recorded before the names are copied, so that a partial array is freed in full.
  record->view.parameter_count = source.parameter_count;
  if (!copy_names(runtime, source.parameter_names, source.parameter_count, &record->parameter_names)) {
    return YL_RUNTIME_OUT_OF_MEMORY;
  }
  record->view.struct_size = YL_METHOD_DESCRIPTOR_SIZE;
  record->view.name = record->name;
  record->view.return_type_name = record->return_type_name;
  record->view.parameter_names = record->parameter_names;
  record->view.reserved = source.reserved;
  return YL_RUNTIME_OK;
}

// Copies the properties, then the methods, into metadata that already has its runtime set. It
// stops at the first failure and returns that status, leaving cleanup to the caller's release. An
// array pointer is looked at only when its count is not zero.
YLRuntimeStatus copy_members(YLClassMetadata* metadata, const YLClassDescriptor& descriptor) {
  YLRuntime* runtime = metadata->runtime;
  if (descriptor.property_count != 0) {
    if (descriptor.properties == nullptr) return YL_RUNTIME_INVALID_ARGUMENT;
    metadata->properties = static_cast<YLClassPropertyRecord*>(
        yl_runtime_callocate(runtime, descriptor.property_count, sizeof(YLClassPropertyRecord)));
    if (metadata->properties == nullptr) return YL_RUNTIME_OUT_OF_MEMORY;
    // The count is stored as soon as the zeroed array exists, before any record is filled. If the
    // second of three properties is invalid, free_class still walks all three: the first has its
    // texts, the others hold nulls.
    metadata->property_count = descriptor.property_count;
    for (uint64_t i = 0; i < descriptor.property_count; ++i) {
      YLRuntimeStatus status = copy_property(runtime, descriptor.properties[i], &metadata->properties[i]);
      if (status != YL_RUNTIME_OK) return status;
    }
  }
  if (descriptor.method_count != 0) {
    if (descriptor.methods == nullptr) return YL_RUNTIME_INVALID_ARGUMENT;
    metadata->methods = static_cast<YLClassMethodRecord*>(
        yl_runtime_callocate(runtime, descriptor.method_count, sizeof(YLClassMethodRecord)));
    if (metadata->methods == nullptr) return YL_RUNTIME_OUT_OF_MEMORY;
    metadata->method_count = descriptor.method_count;
    for (uint64_t i = 0; i < descriptor.method_count; ++i) {
      YLRuntimeStatus status = copy_method(runtime, descriptor.methods[i], &metadata->methods[i]);
      if (status != YL_RUNTIME_OK) return status;
    }
  }
  return YL_RUNTIME_OK;
}

// Frees complete and partly built metadata alike, since fields that were never reached are still
// zero from the allocation. The runtime is read into a local first because the metadata itself
// goes last.
void free_class(YLClassMetadata* metadata) {
  YLRuntime* runtime = metadata->runtime;
  if (metadata->properties != nullptr) {
    for (uint64_t i = 0; i < metadata->property_count; ++i) {
      yl_runtime_free(runtime, metadata->properties[i].name);
      yl_runtime_free(runtime, metadata->properties[i].type_name);
    }
    yl_runtime_free(runtime, metadata->properties);
  }
  if (metadata->methods != nullptr) {
    for (uint64_t i = 0; i < metadata->method_count; ++i) {
      YLClassMethodRecord& method = metadata->methods[i];
      yl_runtime_free(runtime, method.name);
      yl_runtime_free(runtime, method.return_type_name);
      // The length of the name array lives in the record's view, so the names have to go before
      // the `methods` array that holds it.
      free_names(runtime, method.parameter_names, method.view.parameter_count);
    }
    yl_runtime_free(runtime, metadata->methods);
  }
  yl_runtime_free(runtime, metadata->name);
  yl_runtime_free(runtime, metadata->base_name);
  yl_runtime_free(runtime, metadata->source_path);
  // Balances the +1 noted at creation. Failed creations pass through here too, so the runtime's
  // tally stays even.
  yl_runtime_note_metadata(runtime, -1);
  yl_runtime_free(runtime, metadata);
}

// The counterpart of free_class for callables. Both name arrays take their lengths from the
// embedded descriptor, which is why creation fills in those counts before it copies anything.
void free_callable(YLCallableMetadata* metadata) {
  YLRuntime* runtime = metadata->runtime;
  yl_runtime_free(runtime, metadata->name);
  yl_runtime_free(runtime, metadata->return_type_name);
  yl_runtime_free(runtime, metadata->source_path);
  free_names(runtime, metadata->parameter_names, metadata->descriptor.parameter_count);
  free_names(runtime, metadata->capture_names, metadata->descriptor.capture_count);
  yl_runtime_note_metadata(runtime, -1);
  yl_runtime_free(runtime, metadata);
}

// Drops one reference; true when the holder was the last (a count already at zero counts as last).
bool drop_reference(uint64_t* ref_count) {
  // Comparing before subtracting keeps the unsigned count from wrapping. Two becomes one and
  // returns false; one becomes zero and returns true, upon which the caller frees the metadata.
  if (*ref_count > 1) {
    *ref_count -= 1;
    return false;
  }
  *ref_count = 0;
  return true;
}

// Shared failure exit of the two create functions. `partial` must carry its runtime and a count of
// one, so that `release` drops the last reference and frees whatever was copied.
template <typename Metadata>
Metadata* fail_create(Metadata* partial, void (*release)(Metadata*), YLRuntimeStatus failure,
                      YLRuntimeStatus* status) {
  release(partial);
  if (status != nullptr) *status = failure;
  return nullptr;
}

}  // namespace

extern "C" {

// Builds metadata that owns copies of all the descriptor's texts, so the descriptor may go away
// afterwards. The caller receives the single initial reference. The outcome goes to `status` when
// given, and null is returned on every failure. Unlike property and method names, the class name
// must not be empty.
YLClassMetadata* yl_class_metadata_create(YLRuntime* runtime, const YLClassDescriptor* descriptor,
                                          YLRuntimeStatus* status) {
  if (descriptor == nullptr || descriptor->struct_size < YL_CLASS_DESCRIPTOR_SIZE ||
      descriptor->name == nullptr || descriptor->name[0] == '\0') {
    if (status != nullptr) *status = YL_RUNTIME_INVALID_ARGUMENT;
    return nullptr;
  }
  // The resolved runtime is kept in the metadata, because the later frees must go to the same
  // runtime that made the allocations.
  runtime = yl_runtime_resolve(runtime);
  auto* metadata = static_cast<YLClassMetadata*>(yl_runtime_callocate(runtime, 1, sizeof(YLClassMetadata)));
  if (metadata == nullptr) {
    if (status != nullptr) *status = YL_RUNTIME_OUT_OF_MEMORY;
    return nullptr;
  }
  // These fields and the tally come before the first copy, since a failure from here on goes
  // through release, which needs all three.
  metadata->runtime = runtime;
  metadata->ref_count = 1;
  yl_runtime_note_metadata(runtime, 1);

  if (!copy_optional(runtime, descriptor->name, &metadata->name) ||
      !copy_optional(runtime, descriptor->base_name, &metadata->base_name) ||
      !copy_optional(runtime, descriptor->source_path, &metadata->source_path)) {
    return fail_create(metadata, yl_class_metadata_release, YL_RUNTIME_OUT_OF_MEMORY, status);
  }
  // The location borrows the metadata's own copy of the path, so it is valid only as long as the
  // metadata is.
  metadata->source.path = metadata->source_path;
  metadata->source.line = descriptor->line;
  metadata->source.column = descriptor->column;

  YLRuntimeStatus members = copy_members(metadata, *descriptor);
  if (members != YL_RUNTIME_OK) return fail_create(metadata, yl_class_metadata_release, members, status);
  if (status != nullptr) *status = YL_RUNTIME_OK;
  return metadata;
}

// Returns its argument so that a caller can retain and store in one expression. The count is a
// plain integer, with no atomic step or lock here.
YLClassMetadata* yl_class_metadata_retain(YLClassMetadata* metadata) {
  if (metadata != nullptr) metadata->ref_count += 1;
  return metadata;
}

void yl_class_metadata_release(YLClassMetadata* metadata) {
  if (metadata != nullptr && drop_reference(&metadata->ref_count)) free_class(metadata);
}

const char* yl_class_metadata_name(const YLClassMetadata* metadata) {
  return metadata != nullptr ? metadata->name : nullptr;
}

const char* yl_class_metadata_base_name(const YLClassMetadata* metadata) {
  return metadata != nullptr ? metadata->base_name : nullptr;
}

// The struct is returned by value, but its path still points into the metadata. Null metadata
// gives a null path and zeros.
YLSourceLocation yl_class_metadata_source(const YLClassMetadata* metadata) {
  YLSourceLocation none = {nullptr, 0, 0, 0};
  return metadata != nullptr ? metadata->source : none;
}

uint64_t yl_class_metadata_property_count(const YLClassMetadata* metadata) {
  return metadata != nullptr ? metadata->property_count : 0;
}

uint64_t yl_class_metadata_method_count(const YLClassMetadata* metadata) {
  return metadata != nullptr ? metadata->method_count : 0;
}

// The view is borrowed and lasts until the metadata is freed. With three properties, index 2 is
// the last valid one and index 3 gives null.
const YLPropertyDescriptor* yl_class_metadata_property(const YLClassMetadata* metadata, uint64_t index) {
  if (metadata == nullptr || index >= metadata->property_count) return nullptr;
  return &metadata->properties[index].view;
}

const YLMethodDescriptor* yl_class_metadata_method(const YLClassMetadata* metadata, uint64_t index) {
  if (metadata == nullptr || index >= metadata->method_count) return nullptr;
  return &metadata->methods[index].view;
}

// Follows the same course as yl_class_metadata_create, but the arrays are checked before anything
// is allocated, so a failure after that can only be lack of memory. An empty callable name is
// accepted.
YLCallableMetadata* yl_callable_metadata_create(YLRuntime* runtime, const YLCallableDescriptor* descriptor,
                                                YLRuntimeStatus* status) {
  if (descriptor == nullptr || descriptor->struct_size < YL_CALLABLE_DESCRIPTOR_SIZE ||
      descriptor->name == nullptr ||
      (descriptor->parameter_count != 0 && descriptor->parameter_names == nullptr) ||
      (descriptor->capture_count != 0 && descriptor->capture_names == nullptr)) {
    if (status != nullptr) *status = YL_RUNTIME_INVALID_ARGUMENT;
    return nullptr;
  }
  runtime = yl_runtime_resolve(runtime);
  auto* metadata =
      static_cast<YLCallableMetadata*>(yl_runtime_callocate(runtime, 1, sizeof(YLCallableMetadata)));
  if (metadata == nullptr) {
    if (status != nullptr) *status = YL_RUNTIME_OUT_OF_MEMORY;
    return nullptr;
  }
  metadata->runtime = runtime;
  metadata->ref_count = 1;
  yl_runtime_note_metadata(runtime, 1);

  // Counts first: a partial name array is then freed in full on failure.
  YLCallableDescriptor& view = metadata->descriptor;
  view.parameter_count = descriptor->parameter_count;
  view.capture_count = descriptor->capture_count;
  if (!copy_optional(runtime, descriptor->name, &metadata->name) ||
      !copy_optional(runtime, descriptor->return_type_name, &metadata->return_type_name) ||
      !copy_optional(runtime, descriptor->source_path, &metadata->source_path) ||
      !copy_names(runtime, descriptor->parameter_names, descriptor->parameter_count,
                  &metadata->parameter_names) ||
      !copy_names(runtime, descriptor->capture_names, descriptor->capture_count, &metadata->capture_names)) {
    return fail_create(metadata, yl_callable_metadata_release, YL_RUNTIME_OUT_OF_MEMORY, status);
  }
  // The public descriptor is completed only once every copy has succeeded. Its pointers refer to
  // the metadata's own copies, not to the caller's texts.
  view.struct_size = YL_CALLABLE_DESCRIPTOR_SIZE;
  view.name = metadata->name;
  view.return_type_name = metadata->return_type_name;
  view.source_path = metadata->source_path;
  view.line = descriptor->line;
  view.column = descriptor->column;
  view.parameter_names = metadata->parameter_names;
  view.capture_names = metadata->capture_names;
  if (status != nullptr) *status = YL_RUNTIME_OK;
  return metadata;
}

YLCallableMetadata* yl_callable_metadata_retain(YLCallableMetadata* metadata) {
  if (metadata != nullptr) metadata->ref_count += 1;
  return metadata;
}

void yl_callable_metadata_release(YLCallableMetadata* metadata) {
  if (metadata != nullptr && drop_reference(&metadata->ref_count)) free_callable(metadata);
}

// Hands out the embedded descriptor without adding a reference, so the caller must keep the
// metadata alive while using it.
const YLCallableDescriptor* yl_callable_metadata_descriptor(const YLCallableMetadata* metadata) {
  return metadata != nullptr ? &metadata->descriptor : nullptr;
}

// The result is borrowed from the object: no reference is added, and a caller that needs it for
// longer must retain it. Null means there is no object or it carries no class metadata.
YLClassMetadata* yl_value_class_metadata(const YLValue* value) {
  const YLObject* object = yl_value_as_object(value);
  return object != nullptr ? object->class_metadata : nullptr;
}

// Borrowed in the same way, here from the codeblock.
YLCallableMetadata* yl_value_callable_metadata(const YLValue* value) {
  const YLCodeblock* codeblock = yl_value_as_codeblock(value);
  return codeblock != nullptr ? codeblock->metadata : nullptr;
}

}  // extern "C"
