/* The JSON value codec: compact JSON text from YLValue trees and back. Strict where JSON is strict (no
 * comments, trailing commas or leading zeros); numbers map onto INTEGER or NUMBER by their form, and
 * DECIMAL values are written as bare numbers; nesting is bounded at 128 levels; every decoding error
 * names the byte offset at which it was found.
 *
 * Ownership: the value to encode is borrowed and never changed. Texts handed out (encoded JSON, error
 * messages) are on the process heap; the caller frees them with free() (or yl_value_string_free). A
 * decoded value is built in the calling thread's current runtime and handed over with one reference.
 * Memory exhaustion ends the process. */
#ifndef QARVI_RUNTIME_JSON_H
#define QARVI_RUNTIME_JSON_H

#include <stdbool.h>

#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* The deepest nesting either direction accepts: decoding refuses the 129th opening bracket, encoding a
 * value that sits inside 129 containers. */
#define YL_JSON_MAX_DEPTH 128

/* Encodes `value` (NULL encodes as null) without white space. Clears both outputs first (when given).
 * On success stores the text in *out_text (freed at once when out_text is NULL) and returns true. On
 * failure returns false and stores the message in *out_error when given: "JSON cannot encode NaN or
 * Infinity", "JSON object keys must be STRING values", "JSON nesting exceeds 128 levels", "JSON cannot
 * encode %s values" (CODEBLOCK, OBJECT, ERROR) or "JSON cannot encode value kind %s" (other kinds). */
bool yl_json_encode_value(const YLValue* value, char** out_text, char** out_error);

/* Decodes the NUL-terminated `text` (NULL decodes as the empty text). Sets *out_value to NULL and
 * *out_error to NULL first (when given). On success stores the new value in *out_value (released at once
 * when out_value is NULL, so the call tests validity) and returns true. On failure returns false and
 * stores "JSON error at byte %zu: %s" in *out_error when given; a '-' not followed by a digit is the one
 * failure that leaves *out_error NULL. */
bool yl_json_decode_value(const char* text, YLValue* out_value, char** out_error);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
