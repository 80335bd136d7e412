/* Compiled form resources (".qres", legacy ".yres"): the validated, slot-bound form model in a
 * little-endian image with a fixed 96-byte header, a CRC-32 of the payload and a SHA-256 identity over
 * the whole image. The strict decoder refuses a resource whole at its first failed check and never hands
 * out a partly decoded one; the writer turns a bound form into the file atomically. Application bundles,
 * the native and web GUI runtimes and the form event dispatcher read forms only through this component.
 *
 * Header (offsets from the start of the image): 0 magic "YLANGFR" and a NUL; 8 format major 1 and 10
 * minor 7 (u16 each); 12 GUI interface major 1 and 14 minor (7, 9 with a DatePicker, 10 with a Slider);
 * 16 byte-order mark 0x01020304; 20 constant 1; 24 header size 96; 28 constant 1; 32 image size (u64);
 * 40 payload offset 96 (u64); 48 payload size (u64); 56 payload CRC-32; 60 control count; 64 the SHA-256
 * of the image computed with these 32 bytes zeroed. The payload follows at 96.
 *
 * Ownership: an opened resource holds a private copy of its image and the decoded form; every text an
 * accessor or info record hands out is borrowed from it until yl_form_resource_close. A resource never
 * changes after opening, so several threads may read one at once; opening, verifying and closing belong
 * to its owner. Neither encoder nor decoder keeps global state. */
#ifndef QARVI_FORMS_FORM_RESOURCE_H
#define QARVI_FORMS_FORM_RESOURCE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "forms/form_common.h"
#include "forms/form_source.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define YL_FORM_RESOURCE_MAGIC "YLANGFR" /* and a NUL: 8 bytes at offset 0 */
#define YL_FORM_RESOURCE_HEADER_SIZE 96u
#define YL_FORM_RESOURCE_FORMAT_MAJOR 1u
#define YL_FORM_RESOURCE_FORMAT_MINOR 7u
#define YL_FORM_RESOURCE_BYTE_ORDER_MARK 0x01020304u

typedef struct YLFormResource YLFormResource;

/* Reads the file at `path` within the input limit and decodes it with the path as origin. NULL limits
 * mean the defaults. The resource, or NULL with `error` set. */
YLFormResource* yl_form_resource_open(const char* path, const YLFormLimits* limits, YLFormError* error);
/* Decodes `size` bytes of `image` (the caller keeps its buffer); `origin` names it ("<memory>" when
 * NULL). Every check of the format runs, in the format's order; the first failure ends the call. */
YLFormResource* yl_form_resource_open_memory(const char* origin, const uint8_t* image, size_t size,
                                             const YLFormLimits* limits, YLFormError* error);
/* True when the resource's private image decodes again under the default limits (not those it was opened
 * with). A missing resource is INVALID_ARGUMENT. */
bool yl_form_resource_verify(const YLFormResource* resource, YLFormError* error);
/* Frees the resource; NULL is ignored. */
void yl_form_resource_close(YLFormResource* resource);

/* Accessors: NULL or 0 for a missing resource; they never fail otherwise. */
const char* yl_form_resource_origin(const YLFormResource* resource);
const char* yl_form_resource_name(const YLFormResource* resource);
const char* yl_form_resource_slots_module(const YLFormResource* resource);
size_t yl_form_resource_control_count(const YLFormResource* resource);
/* The decoded form, slots-bound, borrowed from the resource (the model accessors of form_source.h read
 * it, and yl_form_write_resource writes it again). */
const YLForm* yl_form_resource_form(const YLFormResource* resource);
/* The 32 identity bytes. */
const uint8_t* yl_form_resource_id(const YLFormResource* resource);
/* Writes the identity as 64 lowercase hex digits and a NUL into `buffer` (at least 65 bytes); the empty
 * text for a missing resource; nothing for a missing buffer. */
void yl_form_resource_id_hex(const YLFormResource* resource, char* buffer);
/* Fill the record as the model accessors do; false for a missing argument or an index out of range.
 * Properties and events come in name order. */
bool yl_form_resource_control_at(const YLFormResource* resource, size_t control_index,
                                 YLFormControlInfo* info);
bool yl_form_resource_property_at(const YLFormResource* resource, size_t control_index, size_t property_index,
                                  YLFormPropertyInfo* info);
bool yl_form_resource_event_at(const YLFormResource* resource, size_t control_index, size_t event_index,
                               YLFormEventInfo* info);

/* A summary (name, origin, slots module, versions, counts, size, identity) on `stream` (standard output
 * when NULL); "<invalid Qarvi form resource>" for a missing resource. */
void yl_form_resource_info(const YLFormResource* resource, FILE* stream);
/* Every control with its properties and event bindings, indented by ancestry, on `stream` (standard
 * output when NULL); "<invalid Qarvi form resource>" for a missing resource. */
void yl_form_resource_disassemble(const YLFormResource* resource, FILE* stream);

/* Encodes a form whose slots are bound and replaces the file at `path` with it atomically, creating the
 * missing directories on the way: a reader never sees a half-written resource, and a failure leaves an
 * existing file as it was. */
bool yl_form_write_resource(const YLForm* form, const char* path, YLFormError* error);

/* Replaces the file at `path` with `size` bytes in the same way (a replaced file keeps its permission
 * bits): the writer of resources and of the slots sources the form tools rewrite. */
bool yl_form_replace_file(const char* path, const void* bytes, size_t size, YLFormError* error);

/* The reflected CRC-32 (polynomial 0xEDB88320, initial value and final complement 0xFFFFFFFF) of the
 * payload; 0 for an empty range. */
uint32_t yl_form_crc32(const void* bytes, size_t length);

/* Installs this layer as the form checker of application bundles and the form reader of the form event
 * dispatcher. Idempotent; safe from any thread. */
void yl_form_resource_services_install(void);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
