/* Values of the language: the 16-byte YLValue record, its ten reference-counted heap bodies, the
 * ARRAY, MAP and OBJECT container operations, ERROR frames, equality and the shared text form.
 *
 * Ownership: every constructor hands the caller one reference; yl_value_copy adds one and
 * yl_value_release drops one (and sets the record to NULL). Storing operations (yl_array_append,
 * yl_array_set, yl_array_insert, yl_map_set for key and value, yl_object_define_property,
 * yl_runtime_cell_new) take over the value they are given and release it themselves when they fail.
 * Lookups return borrowed pointers, valid until the container changes or goes. A heap value never
 * enters a container or cell of another runtime. Values are not thread-safe: a runtime's bodies are
 * used only by the thread that has the runtime entered. */
#ifndef QARVI_RUNTIME_VALUE_H
#define QARVI_RUNTIME_VALUE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "runtime/runtime.h"
#include "runtime/source_location.h"
#include "runtime/types.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* The kind of a value; a plain u32 so that any stored number is representable. */
typedef uint32_t YLValueKind;

enum {
  YL_VALUE_NULL = 0,
  YL_VALUE_LOGICAL = 1,
  YL_VALUE_INTEGER = 2,
  YL_VALUE_NUMBER = 3,
  YL_VALUE_DECIMAL = 4,
  YL_VALUE_STRING = 5,
  YL_VALUE_DATE = 6,
  YL_VALUE_DATETIME = 7,
  YL_VALUE_ARRAY = 8,
  YL_VALUE_MAP = 9,
  YL_VALUE_CODEBLOCK = 10,
  YL_VALUE_OBJECT = 11,
  YL_VALUE_NATIVE_RESOURCE = 12,
  YL_VALUE_ERROR = 13
};

#define YL_VALUE_KIND_COUNT 14u

struct YLValueHeader;
struct YLClassMetadata;
struct YLCallableMetadata;
struct YLWeakReference;
struct YLNativeModule;

/* A value: kind, 32 zero bits, 8-byte payload. LOGICAL keeps 1 or 0 in the low byte (other bytes zero);
 * kinds 4 to 13 point to their heap body. Copying the record adds no reference. */
typedef struct YLValue {
  YLValueKind kind;
  uint32_t reserved;
  union {
    uint64_t bits;
    int64_t integer;
    double number;
    uint8_t logical;
    struct YLValueHeader* body;
  } as;
} YLValue;

/* Header of every heap body: tracked node (node kind 1), the body's kind, its weak-reference list. */
typedef struct YLValueHeader {
  YLTrackedNode node;
  YLValueKind kind;
  uint32_t reserved;
  struct YLWeakReference* weak_references; /* head of the list, or NULL */
} YLValueHeader;

/* One MAP entry; maps keep insertion order. */
typedef struct YLMapEntry {
  YLValue key;
  YLValue value;
} YLMapEntry;

/* A boxed variable shared by closures and the scope that defined them (node kind 2). */
typedef struct YLRuntimeCell {
  YLTrackedNode node;
  YLValue value;            /* owned reference */
  YLTypeKind declared_type; /* the variable's declared type */
  uint32_t reserved;
} YLRuntimeCell;

/* A capture of a CODEBLOCK: constructor input (name borrowed) and stored form (name owned). */
typedef struct YLCodeblockCapture {
  const char* name;
  YLRuntimeCell* cell;
} YLCodeblockCapture;

/* Code kinds of a CODEBLOCK. */
enum { YL_CODEBLOCK_SYNTAX_TREE = 0, YL_CODEBLOCK_IR = 1, YL_CODEBLOCK_VM = 2 };

/* Body of a CODEBLOCK value. */
typedef struct YLCodeblock {
  YLValueHeader header;
  uint32_t code_kind;      /* YL_CODEBLOCK_* */
  int32_t function_index;  /* -1 for syntax-tree blocks */
  const void* syntax_node; /* borrowed, never freed here */
  uint64_t module_id_high; /* bytes 0..7 of the defining module id, big-endian; 0 outside the VM */
  uint64_t module_id_low;  /* bytes 8..15 */
  struct YLCallableMetadata* metadata; /* retained, or NULL */
  YLCodeblockCapture* captures;
  uint64_t capture_count;
} YLCodeblock;

/* One OBJECT property, in definition order. */
typedef struct YLObjectProperty {
  char* name;
  char* type_name; /* or NULL */
  YLValue value;
} YLObjectProperty;

/* Body of an OBJECT value. */
typedef struct YLObject {
  YLValueHeader header;
  struct YLClassMetadata* class_metadata; /* retained, or NULL */
  char* class_name;
  uint64_t module_id_high;
  uint64_t module_id_low;
  YLObjectProperty* properties;
  uint64_t property_count;
  uint64_t property_capacity;
} YLObject;

/* Finalizer of a native resource: releases the payload. */
typedef void (*YLNativeResourceFinalizer)(void* payload, void* user_data);

/* Who may reach a native resource's payload. */
typedef uint32_t YLNativeResourceAffinity;
enum {
  YL_NATIVE_AFFINITY_ANY_THREAD = 0, /* any thread that has the runtime entered */
  YL_NATIVE_AFFINITY_CREATING_THREAD = 1,
  YL_NATIVE_AFFINITY_OWNER_THREAD = 2
};

/* Body of a NATIVE_RESOURCE value. */
typedef struct YLNativeResource {
  YLValueHeader header;
  char* type_name;
  void* payload; /* not owned by the runtime; cleared when closed */
  YLNativeResourceFinalizer finalizer;
  void* user_data;
  YLNativeResourceAffinity affinity;
  uint32_t reserved;
  uint64_t creating_thread;
  struct YLNativeModule* module; /* module whose code created it, or NULL */
  uint8_t closed;
} YLNativeResource;

/* One call-stack frame of an ERROR, innermost first. */
typedef struct YLRuntimeErrorFrame {
  char* routine_name;
  char* path;
  uint64_t offset;
  int32_t line;
  int32_t column;
} YLRuntimeErrorFrame;

#define YL_RUNTIME_ERROR_CODE_SIZE 16u
#define YL_RUNTIME_ERROR_DEFAULT_CODE "YLR3000"
#define YL_RUNTIME_ERROR_DEFAULT_MESSAGE "runtime error"

/* Body of an ERROR value. */
typedef struct YLRuntimeError {
  YLValueHeader header;
  char code[YL_RUNTIME_ERROR_CODE_SIZE]; /* at most 15 characters */
  char* message;
  YLSourceLocation location; /* the path is owned by the body */
  YLRuntimeErrorFrame* frames;
  uint64_t frame_count;
} YLRuntimeError;

/* ---- Immediate constructors (no runtime involved) ------------------------------------------------ */

YLValue yl_value_null(void);
YLValue yl_value_logical(bool value);
YLValue yl_value_integer(int64_t value);
/* Stores the double unchanged (NaN and infinities included). */
YLValue yl_value_number(double value);

/* ---- Heap constructors: bodies in the current runtime (yl_runtime_resolve(NULL)); exhaustion ends the
 * process with a "fatal: " line and status 2. ------------------------------------------------------ */

/* STRING copying `length` bytes (NULs allowed); NULL bytes give an empty STRING. */
YLValue yl_value_string_n(const char* bytes, size_t length);
/* Text storage that a reader fills in place and then hands to a STRING, so that a long text arriving in
 * pieces (a download) is never copied whole. yl_text_storage_reserve gives room for `capacity` bytes of
 * text and a NUL after them: a new block for NULL `text`, else `text`'s block moved or grown, its bytes
 * kept; NULL on exhaustion (`text` then stays valid) or a capacity no STRING can hold. The storage
 * belongs to the current runtime and is not tracked until yl_value_string_from_storage makes it the text
 * of a new STRING of `length` bytes (at most the capacity; the NUL after them is written), owning it from
 * then on; until then yl_text_storage_free releases it (NULL is ignored). */
char* yl_text_storage_reserve(char* text, size_t capacity);
void yl_text_storage_free(char* text);
YLValue yl_value_string_from_storage(char* text, size_t length);
/* STRING of the decimal digits of `value`, with "-" before a negative one (as STR writes an INTEGER). */
YLValue yl_value_string_of_integer(int64_t value);
/* STRING of the texts of two text values (STRING, DATE or DATETIME; any other kind counts as empty)
 * one after the other, built in place. */
YLValue yl_value_string_concat(const YLValue* left, const YLValue* right);
/* Appends the text of `tail` (read as yl_value_string_concat reads it) to the STRING in *text in place,
 * when nothing else holds or watches its body: true then. The text's storage grows geometrically, so
 * appends to one text cost time linear in its final length. False with nothing changed otherwise (also
 * when no storage can be had), and the caller builds a new STRING. */
bool yl_value_string_append(YLValue* text, const YLValue* tail);
/* yl_value_string_append standing for a concatenation that would have made a new STRING in place of
 * the old one: on success the runtime counts what making it would have counted (a tracked allocation
 * with a fresh object id, the new body beside the old one for the peak of tracked bytes, a collection
 * requested at the threshold), so the counters and the collections stay those of the concatenation. */
bool yl_value_string_append_counted(YLValue* text, const YLValue* tail);
/* The STRING of the text value `left` (read as yl_value_string_concat reads it) followed by the digits of
 * `value` as yl_value_string_of_integer writes them, made as one body where no allocator or trace can
 * tell: the runtime counts what making the digits' STRING, the concatenation and freeing the digits at
 * once would have counted (two tracked allocations and object ids, the result keeping the second; the
 * two bodies together for the peak of tracked bytes; a collection requested at the threshold). True with
 * the STRING in *joined; false with nothing done in a runtime whose allocator or trace lines would see
 * the digits' body (a custom allocator, the default runtime, tracing), where the caller takes both
 * steps. */
bool yl_value_string_join_integer(const YLValue* left, int64_t value, YLValue* joined);
/* STRING of a NUL-terminated text; NULL gives an empty STRING. */
YLValue yl_value_string(const char* text);
/* DATE / DATETIME holding the text unchecked; NULL gives an empty text. */
YLValue yl_value_date(const char* text);
YLValue yl_value_datetime(const char* text);
/* Empty containers (capacity 0). */
YLValue yl_value_array(void);
YLValue yl_value_map(void);
/* OBJECT with retained class metadata (or none); class name shared from it, "Object" without. */
YLValue yl_value_object(struct YLClassMetadata* class_metadata);
YLValue yl_value_object_vm(struct YLClassMetadata* class_metadata, uint64_t module_id_high,
                           uint64_t module_id_low);
/* OBJECT without class metadata carrying `class_name` ("Object" for NULL) and a defining module identity:
 * an object rebuilt from a copy that crossed runtimes. */
YLValue yl_value_object_with_class_name(const char* class_name, uint64_t module_id_high,
                                        uint64_t module_id_low);
/* ERROR: empty/NULL code gives "YLR3000", longer codes are cut to 15 characters; NULL message gives
 * "runtime error"; the location's path is copied ("<source>" when NULL); no frames. */
YLValue yl_value_error(const char* code, const char* message, YLSourceLocation location);
/* CODEBLOCKs. Names are copied (NULL becomes ""), cells and metadata retained; the caller keeps its
 * references. Returns NULL, creating nothing, when count > 0 with no records or any record lacks a cell. */
YLValue yl_value_codeblock(const void* syntax_node, struct YLCallableMetadata* metadata,
                           const YLCodeblockCapture* captures, size_t capture_count);
YLValue yl_value_codeblock_ir(int32_t function_index, struct YLCallableMetadata* metadata,
                              const YLCodeblockCapture* captures, size_t capture_count);
YLValue yl_value_codeblock_vm(uint64_t module_id_high, uint64_t module_id_low, int32_t function_index,
                              struct YLCallableMetadata* metadata, const YLCodeblockCapture* captures,
                              size_t capture_count);

/* STRING in the resolved runtime; answers false, *out NULL and nothing allocated on exhaustion instead
 * of ending the process. */
bool yl_value_try_string_n(YLRuntime* runtime, const char* bytes, size_t length, YLValue* out);

/* ARRAY in the resolved runtime of `count` INTEGERs, one per byte (0 to 255), filled in one pass; NULL
 * bytes count as none. Answers false, *out NULL and nothing allocated on exhaustion. */
bool yl_value_try_array_of_octets(YLRuntime* runtime, const uint8_t* bytes, size_t count, YLValue* out);

/* ---- Cells ------------------------------------------------------------------------------------- */

/* New cell (count 1) holding `value` (taken over), in the value's runtime for heap values, else in the
 * current runtime. Exhaustion releases the value and ends the process. */
YLRuntimeCell* yl_runtime_cell_new(YLTypeKind declared_type, YLValue value);
/* Adds one and returns the cell; NULL is passed through. */
YLRuntimeCell* yl_runtime_cell_retain(YLRuntimeCell* cell);
/* Drops one; at zero untracks the cell, releases its value and frees it. NULL and cells being collected
 * are ignored. */
void yl_runtime_cell_release(YLRuntimeCell* cell);

/* ---- References -------------------------------------------------------------------------------- */

/* Adds one reference (heap kinds not being collected) and returns the same value. */
YLValue yl_value_copy(YLValue value);
/* Drops one reference, destroying the body at zero (deep structures never deepen the native stack);
 * the record becomes NULL in every case. NULL pointer is ignored. */
void yl_value_release(YLValue* value);
/* yl_value_release of a reference the caller made beside one that a variable of a running frame still
 * holds (a register loaded from a slot whose cell holds the same body): the count falls as it does
 * there, but the body is not buffered as a root for the cycle collector, since it is reachable from
 * that frame and can become garbage only when the variable lets go of it, which counts as a fall of
 * its own. Should the count reach zero after all, the body is destroyed as yl_value_release would. */
void yl_value_release_held(YLValue* value);

/* ---- Queries (NULL pointer answers NULL, 0 or false) -------------------------------------------- */

YLRuntime* yl_value_runtime(const YLValue* value);
uint64_t yl_value_object_id(const YLValue* value);
/* "NULL" ... "ERROR"; "<INVALID>" for other numbers. */
const char* yl_value_kind_name(YLValueKind kind);
/* Borrowed text of a STRING, DATE or DATETIME (NUL-terminated; the length is authoritative). */
const char* yl_value_string_data(const YLValue* value);
size_t yl_value_string_length(const YLValue* value);
/* Code points (non-continuation bytes) of text kinds, counts of ARRAY and MAP; *ok false and 0 for
 * other kinds. */
size_t yl_value_length(const YLValue* value, bool* ok);
YLCodeblock* yl_value_as_codeblock(const YLValue* value);
YLObject* yl_value_as_object(const YLValue* value);
YLNativeResource* yl_value_as_native_resource(const YLValue* value);
YLRuntimeError* yl_value_as_error(const YLValue* value);

/* ---- ARRAY (failures of storing operations release the given value and answer false) ---------- */

/* Appends; false for a non-ARRAY, a value of another runtime or exhausted storage. */
bool yl_array_append(YLValue* array, YLValue value);
/* Appends a new reference to *item when the ARRAY's storage has room for one more element and the item
 * may enter it: true then; false with nothing changed otherwise (yl_array_append would grow the storage
 * or refuse the item). */
bool yl_array_append_in_room(const YLValue* array, const YLValue* item);
/* Gives an ARRAY that has no storage yet room for exactly `count` elements, so a container whose size
 * is known (a literal) holds no spare slots; false with nothing changed for any other value, a count of
 * 0 or exhausted storage. Later appends grow it as usual. */
bool yl_array_reserve(YLValue* array, uint64_t count);
/* Replaces the element at index < count (the old one is released). */
bool yl_array_set(YLValue* array, size_t index, YLValue value);
/* Inserts at index 0..count, moving later elements up. */
bool yl_array_insert(YLValue* array, size_t index, YLValue value);
/* Removes the element at index < count; its reference moves to *removed (set NULL first) or is
 * released when removed is NULL. */
bool yl_array_remove(YLValue* array, size_t index, YLValue* removed);
size_t yl_array_count(const YLValue* array);
/* Borrowed element, or NULL out of range or for other kinds. */
YLValue* yl_array_at(const YLValue* array, size_t index);

/* ---- MAP (insertion order; keys unique under yl_value_equal) ---------------------------------- */

/* Takes key and value over. An existing equal key keeps its stored key (the given one is released) and
 * gets the new value; otherwise the pair is appended. False (both released) for a non-MAP, a heap value
 * of another runtime or exhausted storage. */
bool yl_map_set(YLValue* map, YLValue key, YLValue value);
/* yl_array_reserve for a MAP's entries. */
bool yl_map_reserve(YLValue* map, uint64_t count);
/* Borrowed value of the first entry (insertion order) whose key equals *key; NULL when absent. */
YLValue* yl_map_get(const YLValue* map, const YLValue* key);
bool yl_map_has(const YLValue* map, const YLValue* key);
/* Removes the first equal entry; the key is released, the value moves to *removed (set NULL first) or
 * is released. True when an entry was removed. */
bool yl_map_remove(YLValue* map, const YLValue* key, YLValue* removed);
size_t yl_map_count(const YLValue* map);
/* Borrowed entry at index < count, else NULL. */
YLMapEntry* yl_map_entry_at(const YLValue* map, size_t index);

/* ---- OBJECT ------------------------------------------------------------------------------------- */

/* A reference on the pooled copy of `text` in `runtime`'s name pool (resolved as by yl_runtime_resolve),
 * the one every property name of that text of the runtime's OBJECT bodies points to; NULL when no storage
 * can be had or `text` is NULL. While the reference is held the address names no other text, so a holder may
 * compare a property name of the runtime with it by address. Given back with yl_runtime_release_pooled_name
 * before the runtime is destroyed. */
const char* yl_runtime_hold_pooled_name(YLRuntime* runtime, const char* text);
/* Gives back a reference of yl_runtime_hold_pooled_name (same runtime); NULL is ignored. */
void yl_runtime_release_pooled_name(YLRuntime* runtime, const char* name);

/* First property whose name equals `name` ignoring ASCII case; NULL when none. */
YLObjectProperty* yl_object_find_property(YLValue* object, const char* name);
const YLObjectProperty* yl_object_find_property_const(const YLValue* object, const char* name);
/* Appends a property (name and type name copied; value taken over). False, value released, for a
 * non-OBJECT, NULL name, a name already defined (ignoring ASCII case), a value of another runtime or
 * exhausted storage. */
bool yl_object_define_property(YLValue* object, const char* name, const char* type_name, YLValue value);

/* The property list of an object kept to make more objects like it: each property's shared name and
 * type name and a copy of its value, in order. Owned by its creator (yl_object_layout_free, while its
 * runtime lives); NULL for a non-OBJECT or exhausted storage. */
typedef struct YLObjectLayout YLObjectLayout;
YLObjectLayout* yl_object_layout_of(const YLValue* object);
void yl_object_layout_free(YLObjectLayout* layout);

/* Makes into *out the OBJECT that yl_value_object_vm makes, then defines the layout's properties on it
 * in order as yl_object_define_property would (same storage, same names, copies of the values). False
 * with nothing kept when the layout belongs to another runtime than the current one or storage is
 * exhausted. */
bool yl_value_object_vm_like(struct YLClassMetadata* class_metadata, uint64_t module_id_high,
                             uint64_t module_id_low, const YLObjectLayout* layout, YLValue* out);

/* ---- ERROR frames -------------------------------------------------------------------------------- */

/* Appends a frame with copies of the routine name ("<routine>" when NULL) and path ("<source>" when
 * NULL); silently dropped when storage cannot grow. NULL error is ignored. */
void yl_runtime_error_add_frame(YLRuntimeError* error, const char* routine_name, YLSourceLocation location);

/* ---- Equality and text form -------------------------------------------------------------------- */

/* The language's equality (numeric across INTEGER/NUMBER/DECIMAL but never NUMBER with DECIMAL; texts
 * bytewise within one kind; containers structurally; ERROR by code and message; others by identity).
 * Two NULL pointers are equal, one NULL pointer is not. Finishes in bounded time on cyclic data. */
bool yl_value_equal(const YLValue* a, const YLValue* b);

/* The shared text form, on the process heap (free with yl_value_string_free). NULL pointer renders as
 * "NULL"; nesting past 64 levels as "<depth-limit>". Finishes in bounded time on cyclic data. */
char* yl_value_to_string(const YLValue* value);
void yl_value_string_free(char* text);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(YLValue) == 16, "YLValue is 16 bytes");
static_assert(sizeof(YLValueKind) == 4, "YLValueKind is a 32-bit number");
static_assert(sizeof(YLMapEntry) == 32, "YLMapEntry layout");
#endif

#endif
