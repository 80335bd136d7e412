/* IMAGE values: NATIVE_RESOURCE values ("QARVI.IMAGE") standing for the picture of one Image control of
 * a form. An IMAGE records the control's source text, scale mode and alternate text, and can hold the
 * bytes of one PNG or JPEG file read from the local file system, published under an asset path that
 * names the form, the control and a revision, so that a browser fetches new bytes whenever the revision
 * changes. Files are checked by their signature only; nothing here decodes pixels.
 *
 * Ownership: a created value is one reference for the caller, in the context's runtime; the payload is
 * freed by the resource's finalizer. Arguments are borrowed; a result slot receives one reference for
 * the caller. An asset record borrows the IMAGE's bytes until the IMAGE changes. Error records are the
 * caller's; their message is freed by qarvi_image_error_free. Only the runtime's owner thread reaches an
 * IMAGE (affinity 2); nothing here locks. */
#ifndef QARVI_GUI_IMAGE_VALUE_H
#define QARVI_GUI_IMAGE_VALUE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "runtime/runtime.h"
#include "runtime/value.h"
#include "runtime/value_families.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define QARVI_IMAGE_ERROR_STRUCT_SIZE 40u
#define QARVI_IMAGE_SPEC_STRUCT_SIZE 48u
#define QARVI_IMAGE_MAX_PATH_BYTES 32768u
#define QARVI_IMAGE_MAX_FILE_BYTES 33554432u /* 32 MiB */

/* 0x10000: interface 1.0. Compatible: major part 1, minor part 0. */
uint32_t qarvi_image_abi_version(void);
bool qarvi_image_abi_is_compatible(uint32_t version);

typedef uint32_t QarviImageStatus;
enum {
  QARVI_IMAGE_OK = 0,
  QARVI_IMAGE_INVALID_ARGUMENT = 1,
  QARVI_IMAGE_TYPE_ERROR = 2,
  QARVI_IMAGE_IO_ERROR = 3,
  QARVI_IMAGE_FORMAT_ERROR = 4,
  QARVI_IMAGE_LIMIT_EXCEEDED = 5,
  QARVI_IMAGE_NOT_FOUND = 6,
  QARVI_IMAGE_OUT_OF_MEMORY = 7,
  QARVI_IMAGE_RUNTIME_ERROR = 8,
};

/* "OK" ... "RUNTIME_ERROR"; "UNKNOWN" for any other number. */
const char* qarvi_image_status_name(QarviImageStatus status);

/* Why an IMAGE operation failed: a status, the system error number behind it (or the fixed number of
 * its kind), a code such as "QIM6104" (empty when none) and an owned message. */
typedef struct QarviImageError {
  uint32_t struct_size; /* 40 */
  uint32_t status;      /* QarviImageStatus */
  int32_t native_code;
  char code[16];
  char* message;
} QarviImageError;

/* Sets struct_size 40 and clears the rest. NULL is ignored. */
void qarvi_image_error_init(QarviImageError* error);
/* Frees the message and clears the record to zero. NULL is ignored. */
void qarvi_image_error_free(QarviImageError* error);

/* What qarvi_image_create makes: texts are borrowed and copied. */
typedef struct QarviImageSpec {
  uint32_t struct_size;       /* at least 48 */
  const char* form_id;        /* required, non-empty */
  const char* control_id;     /* required, non-empty */
  const char* source;         /* "": a local PNG or JPEG file is loaded at creation */
  const char* scale_mode;     /* "fit" ("none", "fill", "stretch", "center"; anything else is "fit") */
  const char* alternate_text; /* "" */
} QarviImageSpec;

/* Clears the record and fills the defaults above. NULL is ignored. */
void qarvi_image_spec_init(QarviImageSpec* settings);

/* The loaded picture an asset path names: borrowed from the IMAGE, valid until it changes. */
typedef struct QarviImageAsset {
  const uint8_t* data;
  uint64_t size;
  const char* mime_type;
} QarviImageAsset;

/* A new IMAGE value, or the NULL value with the record filled (it is reset first). A source that is no
 * URL ("#...", "//...", "scheme:...") and names an existing regular .png, .jpg or .jpeg file is loaded
 * now, as SetImage does, and a failed load fails the creation. Status 1, "QIM6100", "valid Image form
 * and control identities are required" for a missing context or record, a record smaller than 48 bytes or
 * an empty id; status 7, "QIM6107" on allocation failure; status 8, "QIM6106", "cannot create IMAGE
 * runtime value: %s" when the runtime refuses the resource. */
YLValue qarvi_image_create(YLExecutionContext* context, const QarviImageSpec* settings,
                           QarviImageError* error);

/* True for an open NATIVE_RESOURCE of type "QARVI.IMAGE" whose payload the calling runtime and thread may
 * use. Every function below treats a value failing this test as absent. */
bool qarvi_image_value_is(const YLValue* value);

/* Fills *result (NULL first) with the snapshot MAP: "source", "scaleMode", "alternateText", "loaded",
 * "keepAspectRatio", "revision" and "size". */
bool qarvi_image_snapshot(const YLValue* value, YLValue* result, QarviImageError* error);

/* Reads the property `name` (ASCII case ignored: Loaded, KeepAspectRatio, ScaleMode, Source, Path,
 * MimeType, Revision, Size) into *result (NULL first); false with the record filled. */
bool qarvi_image_get_member(const YLValue* value, const char* name, YLValue* result, QarviImageError* error);

/* Runs SetImage(path, keepAspectRatio), Clear() or Snapshot() (ASCII case ignored) with the borrowed
 * arguments, the result in *result (NULL first). False with the record filled and the IMAGE unchanged.
 * The context is not used. */
bool qarvi_image_invoke(YLExecutionContext* context, const YLValue* value, const char* name,
                        const YLValue* arguments, size_t argument_count, YLValue* result,
                        QarviImageError* error);

/* Clears *asset; true with it filled when the value is an IMAGE holding a loaded picture of at least one
 * byte whose asset path ("__qarvi/image/<form>/<control>/<revision>.<png|jpg>") equals `path` exactly. */
bool qarvi_image_asset_for_path(const YLValue* value, const char* path, QarviImageAsset* asset);

/* The IMAGE value family: member reads and method calls of IMAGE values on every engine, failures
 * defaulting to "QIM6106". */
extern const YLValueFamily qarvi_image_value_family;

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(QarviImageError) == QARVI_IMAGE_ERROR_STRUCT_SIZE, "QarviImageError layout");
static_assert(sizeof(QarviImageSpec) == QARVI_IMAGE_SPEC_STRUCT_SIZE, "QarviImageSpec layout");
static_assert(sizeof(QarviImageAsset) == 24, "QarviImageAsset layout");
#endif

#endif
