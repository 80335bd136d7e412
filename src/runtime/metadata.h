/* Class and callable metadata: runtime-owned, reference-counted descriptions of a class (name, base
 * class, source position, properties, methods) and of a routine or closure (name, return type, source
 * position, parameter and capture names), shared by OBJECT and CODEBLOCK values of every engine.
 * Ownership: create hands out one reference; retain adds one, release drops one and frees at zero. All
 * memory comes from the owning runtime's allocator; every text of a descriptor is copied, so descriptors
 * may live on the caller's stack. Reference counts are plain: use metadata only on the thread that has
 * its runtime entered. Views returned by the accessors stay valid while the metadata lives. */
#ifndef QARVI_RUNTIME_METADATA_H
#define QARVI_RUNTIME_METADATA_H

#include <stdint.h>

#include "runtime/runtime.h"
#include "runtime/source_location.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

struct YLValue;

#define YL_PROPERTY_DESCRIPTOR_SIZE 32u
#define YL_METHOD_DESCRIPTOR_SIZE 48u
#define YL_CLASS_DESCRIPTOR_SIZE 72u
#define YL_CALLABLE_DESCRIPTOR_SIZE 72u

typedef struct YLPropertyDescriptor {
  uint32_t struct_size; /* at least 32 */
  uint32_t reserved_pad;
  const char* name;      /* required */
  const char* type_name; /* or NULL */
  uint64_t reserved;     /* copied, not interpreted */
} YLPropertyDescriptor;

typedef struct YLMethodDescriptor {
  uint32_t struct_size; /* at least 48 */
  uint32_t reserved_pad;
  const char* name;                   /* required */
  const char* return_type_name;       /* or NULL */
  uint64_t parameter_count;           /* number of parameter_names */
  const char* const* parameter_names; /* required when parameter_count > 0; NULL entries mean "" */
  uint64_t reserved;                  /* copied, not interpreted */
} YLMethodDescriptor;

typedef struct YLClassDescriptor {
  uint32_t struct_size; /* at least 72 */
  uint32_t reserved_pad;
  const char* name;        /* required, not empty */
  const char* base_name;   /* or NULL */
  const char* source_path; /* or NULL */
  int32_t line;
  int32_t column;
  uint64_t property_count;
  const YLPropertyDescriptor* properties; /* required when property_count > 0 */
  uint64_t method_count;
  const YLMethodDescriptor* methods; /* required when method_count > 0 */
} YLClassDescriptor;

typedef struct YLCallableDescriptor {
  uint32_t struct_size; /* at least 72 */
  uint32_t reserved_pad;
  const char* name;             /* required, may be empty */
  const char* return_type_name; /* or NULL */
  const char* source_path;      /* or NULL */
  int32_t line;
  int32_t column;
  uint64_t parameter_count;
  const char* const* parameter_names; /* required when parameter_count > 0; NULL entries mean "" */
  uint64_t capture_count;
  const char* const* capture_names; /* required when capture_count > 0; NULL entries mean "" */
} YLCallableDescriptor;

/* A property of class metadata: the public view (struct_size 32, pointing to the copies below), then
 * the owned copies. */
typedef struct YLClassPropertyRecord {
  YLPropertyDescriptor view;
  char* name;
  char* type_name;
} YLClassPropertyRecord;

/* A method of class metadata: the public view (struct_size 48, pointing to the copies below), then the
 * owned copies. */
typedef struct YLClassMethodRecord {
  YLMethodDescriptor view;
  char* name;
  char* return_type_name;
  char** parameter_names;
} YLClassMethodRecord;

typedef struct YLClassMetadata {
  YLRuntime* runtime;
  uint64_t ref_count;
  char* name;
  char* base_name;
  char* source_path;
  YLSourceLocation source; /* path (the copy above), offset 0, line, column */
  YLClassPropertyRecord* properties;
  uint64_t property_count;
  YLClassMethodRecord* methods;
  uint64_t method_count;
} YLClassMetadata;

typedef struct YLCallableMetadata {
  YLRuntime* runtime;
  uint64_t ref_count;
  YLCallableDescriptor descriptor; /* struct_size 72; texts and arrays point to the copies below */
  char* name;
  char* return_type_name;
  char* source_path;
  char** parameter_names;
  char** capture_names;
} YLCallableMetadata;

/* Creates class metadata in the resolved runtime (NULL: current, else default) from a descriptor.
 * INVALID_ARGUMENT (nothing allocated) for a missing descriptor, struct_size below 72 or a missing or
 * empty name; INVALID_ARGUMENT for a property below 32 bytes or without name, a method below 48 bytes,
 * without name or without parameter names, or a non-zero count without its array; OUT_OF_MEMORY on
 * exhaustion. A failed creation leaves nothing behind. *status (optional) receives the answer. */
YLClassMetadata* yl_class_metadata_create(YLRuntime* runtime, const YLClassDescriptor* descriptor,
                                          YLRuntimeStatus* status);

/* Adds one reference and answers the same metadata; NULL is ignored. */
YLClassMetadata* yl_class_metadata_retain(YLClassMetadata* metadata);

/* Drops one reference; at zero frees every copy and the record and uncounts it. NULL is ignored. */
void yl_class_metadata_release(YLClassMetadata* metadata);

/* The class name copy; NULL for NULL. */
const char* yl_class_metadata_name(const YLClassMetadata* metadata);

/* The base-class name copy, or NULL (also for NULL metadata). */
const char* yl_class_metadata_base_name(const YLClassMetadata* metadata);

/* Source path (copy or NULL), line and column; offset 0. All zero for NULL. */
YLSourceLocation yl_class_metadata_source(const YLClassMetadata* metadata);

/* Property and method counts; 0 for NULL. */
uint64_t yl_class_metadata_property_count(const YLClassMetadata* metadata);
uint64_t yl_class_metadata_method_count(const YLClassMetadata* metadata);

/* The property or method at `index` in definition order, or NULL at or beyond the count. */
const YLPropertyDescriptor* yl_class_metadata_property(const YLClassMetadata* metadata, uint64_t index);
const YLMethodDescriptor* yl_class_metadata_method(const YLClassMetadata* metadata, uint64_t index);

/* Creates callable metadata in the resolved runtime from a descriptor. INVALID_ARGUMENT (nothing
 * allocated) for a missing descriptor, struct_size below 72, a missing name or a non-zero parameter or
 * capture count without its array; OUT_OF_MEMORY on exhaustion (nothing left behind). */
YLCallableMetadata* yl_callable_metadata_create(YLRuntime* runtime, const YLCallableDescriptor* descriptor,
                                                YLRuntimeStatus* status);

/* As for class metadata. */
YLCallableMetadata* yl_callable_metadata_retain(YLCallableMetadata* metadata);
void yl_callable_metadata_release(YLCallableMetadata* metadata);

/* The embedded descriptor (struct_size 72, pointing to the metadata's copies); NULL for NULL. */
const YLCallableDescriptor* yl_callable_metadata_descriptor(const YLCallableMetadata* metadata);

/* The class metadata of an OBJECT value, borrowed; NULL for any other value or none. */
YLClassMetadata* yl_value_class_metadata(const struct YLValue* value);

/* The callable metadata of a CODEBLOCK value, borrowed; NULL for any other value or none. */
YLCallableMetadata* yl_value_callable_metadata(const struct YLValue* value);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(YLPropertyDescriptor) == 32, "YLPropertyDescriptor layout");
static_assert(sizeof(YLMethodDescriptor) == 48, "YLMethodDescriptor layout");
static_assert(sizeof(YLClassDescriptor) == 72, "YLClassDescriptor layout");
static_assert(sizeof(YLCallableDescriptor) == 72, "YLCallableDescriptor layout");
#endif

#endif
