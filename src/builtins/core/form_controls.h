/* Form-control values: the methods and computed members of the MAPs through which a form hands its
 * controls to a program. A MAP is a control of a kind when one of its members "__QarviControlKind",
 * "Type", "type" or "ControlType" is a STRING naming the kind (ASCII case ignored). ComboBox and
 * DatePicker methods live here with the dispatcher; PropertyGrid keeps its whole state as JSON text in
 * "Properties"; TableView keeps its columns as ARRAYs and its rows as one text, "Rows", in a line-and-bar
 * format; a Graph control hands every member read and method call to the GRAPH value it holds in
 * "__QarviGraphValue", through the installed GRAPH services.
 *
 * Every engine (the VM, the IR executor, the tree interpreter) calls the same code, through the value
 * family of control MAPs (qarvi_form_control_value_family, with its error defaults); this header is the
 * whole interface of the component.
 *
 * Ownership: control MAPs and arguments are borrowed; MAPs are shared by reference, so a method changes
 * the control the program holds, storing new values under its members (ARRAYs that a member held before
 * are never changed in place, except the PropertyGrid structure described at its section). Results
 * written to a result slot belong to the caller; text buffers live on the process heap. Apart from the
 * installed GRAPH services nothing is kept between calls; everything runs on the thread of the calling
 * engine and locks nothing. Failures are reported through QarviFormControlError; nothing is printed. */
#ifndef QARVI_BUILTINS_CORE_FORM_CONTROLS_H
#define QARVI_BUILTINS_CORE_FORM_CONTROLS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "gui/graph_value.h"
#include "runtime/runtime.h"
#include "runtime/value.h"
#include "runtime/value_families.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* ---- Limits, the same in every engine ------------------------------------------------------------ */

#define QARVI_FORM_CONTROL_MAX_ITEMS 10000u /* ComboBox items */
#define QARVI_TABLE_MAX_COLUMNS 10000u      /* TableView columns */
#define QARVI_TABLE_MAX_ROWS 10000u         /* TableView rows */
#define QARVI_PROPERTY_GRID_MAX_CATEGORIES 10000u
#define QARVI_PROPERTY_GRID_MAX_PROPERTIES 10000u /* all categories together */
#define QARVI_FORM_CONTROL_MAX_STRING 1048576u    /* one item, cell, property name or STRING argument */
#define QARVI_DATE_MASK_MAX 64u                   /* DatePicker.GetDate mask, at least 1 byte */

/* ---- Errors -------------------------------------------------------------------------------------- */

#define QARVI_FORM_CONTROL_CODE_SIZE 16u
#define QARVI_FORM_CONTROL_MESSAGE_SIZE 320u

/* The error record of every method and member read. No pointers, nothing to free; cleared at the start
 * of every dispatcher call and member read. An empty code means no error (or a failure the engine
 * reports with its defaults). */
typedef struct QarviFormControlError {
  char code[QARVI_FORM_CONTROL_CODE_SIZE];       /* e.g. "QFC5101", cut to 15 bytes */
  char message[QARVI_FORM_CONTROL_MESSAGE_SIZE]; /* cut to 319 bytes */
} QarviFormControlError;

/* Writes the code and the printf-style message (both cut to fit). NULL record: nothing happens. */
void qarvi_form_control_error_set(QarviFormControlError* error, const char* code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

/* ---- Entry points --------------------------------------------------------------------------------- */

/* Outcomes of qarvi_form_control_invoke and qarvi_table_invoke. */
enum {
  QARVI_FORM_CONTROL_NOT_HANDLED = 0, /* no form-control method: the engine calls the MAP member */
  QARVI_FORM_CONTROL_DONE = 1,        /* the result slot holds the result (NULL for none) */
  QARVI_FORM_CONTROL_FAILED = 2       /* the record says why (it may be empty) */
};

/* Runs the method `name` (ASCII case ignored) of a control MAP with the borrowed arguments. The first
 * kind that matches decides, in this order: DatePicker (GetDate), Graph (every name, to its GRAPH
 * value), PropertyGrid, TableView, ComboBox; a name that is no method of that kind, and any other MAP,
 * gives NOT_HANDLED. The result slot (optional) is set to NULL first; a NULL argument array counts as no
 * arguments. */
int qarvi_form_control_invoke(const YLValue* control, const char* name, const YLValue* arguments,
                              size_t argument_count, YLValue* result, QarviFormControlError* error);

/* Reads the member `name` of a MAP into *result (NULL first): the computed members of a Graph,
 * PropertyGrid, TableView or ComboBox control (names ASCII case-insensitive; the first of these kinds
 * the MAP names decides, a DatePicker having none), else the member stored under exactly that key as a
 * new reference, or NULL when there is none. False with the reason in the record (which may stay empty).
 * A TableView answers nothing before its Columns pass their check. */
bool qarvi_form_control_get_member(const YLValue* control, const char* name, YLValue* result,
                                   QarviFormControlError* error);

/* The value family of control MAPs (runtime/value_families.h): it accepts a MAP that names any control
 * kind; its member read answers the computed members and declines the others (the engine reads the
 * entry), its method call runs qarvi_form_control_invoke. Failures: the record's code, else "QFC5100";
 * its message, else "ComboBox member access failed" or "form control method invocation failed". */
extern const YLValueFamily qarvi_form_control_value_family;

/* ---- Kind tests (false for anything that is no MAP) ---------------------------------------------- */

bool qarvi_form_control_is_datepicker(const YLValue* value);
bool qarvi_form_control_is_graph(const YLValue* value);
bool qarvi_form_control_is_propertygrid(const YLValue* value);
bool qarvi_form_control_is_tableview(const YLValue* value);
bool qarvi_form_control_is_combobox(const YLValue* value);

/* ---- Shared operations ----------------------------------------------------------------------------- */

/* Equal length and equal bytes after folding A-Z onto a-z; two NULL texts are equal, one is not. */
bool qarvi_form_control_ascii_iequal(const char* a, const char* b);

/* The member under exactly the STRING key `key` (borrowed), or NULL; NULL for a value that is no MAP. */
const YLValue* qarvi_form_control_map_get(const YLValue* map, const char* key);

/* The member under exactly `key`, else the first entry in insertion order whose key is a STRING equal
 * to `key` ignoring ASCII case (borrowed); NULL when there is none. */
const YLValue* qarvi_table_map_get_case_insensitive(const YLValue* map, const char* key);

/* Zero-based index of the first STRING entry equal to `text` byte for byte, or -1 (also for no ARRAY). */
int64_t qarvi_form_control_find_item(const YLValue* array, const char* text, size_t length);

/* True for a STRING of at most 1 MiB; else "QFC5101" "%s() argument %zu must be STRING" with the method
 * name and the one-based argument number. */
bool qarvi_form_control_expect_string(const YLValue* argument, const char* method_name, size_t number,
                                      QarviFormControlError* error);

/* The ComboBox Items check: an ARRAY of at most 10,000 STRINGs of at most 1 MiB each. */
bool qarvi_form_control_string_array_valid(const YLValue* value, QarviFormControlError* error);

/* A new ARRAY holding new references to the entries of `array`, in order; NULL with "QFC5103" when it
 * cannot be made. */
YLValue qarvi_form_control_copy_string_array(const YLValue* array, QarviFormControlError* error);

/* A growable text on the process heap; starts all zero (empty, no storage). */
typedef struct QarviFormControlTextBuffer {
  char* text; /* owned, NUL-terminated once anything was reserved */
  size_t length;
  size_t capacity;
} QarviFormControlTextBuffer;

/* Room for `extra` more bytes and the terminating zero: an empty buffer starts at 64 bytes, doubled
 * until large enough; a full one doubles. False, the buffer unchanged, on size overflow or exhaustion. */
bool qarvi_form_control_text_buffer_reserve(QarviFormControlTextBuffer* buffer, size_t extra);
/* Appends `length` bytes (NULs allowed); false, the buffer unchanged, when no room can be had. */
bool qarvi_form_control_text_buffer_append_n(QarviFormControlTextBuffer* buffer, const char* bytes,
                                             size_t length);
/* Appends a NUL-terminated text; NULL appends nothing but still leaves a terminated text. */
bool qarvi_form_control_text_buffer_append(QarviFormControlTextBuffer* buffer, const char* text);
/* Frees the storage and empties the buffer. */
void qarvi_form_control_text_buffer_free(QarviFormControlTextBuffer* buffer);

/* ---- Graph controls ------------------------------------------------------------------------------ */

/* What a Graph control needs of the GRAPH values (gui/graph_value.h), installed by the list of value
 * families (builtins/value_families.cpp). Every function is required. */
typedef struct QarviGraphServices {
  /* True for a GRAPH value whose payload is handed out to the calling runtime and thread. */
  bool (*value_is)(const YLValue* value);
  /* Reads a member into *result (NULL first); false with the record filled. */
  bool (*get_member)(const YLValue* graph, const char* name, YLValue* result, QarviGraphError* error);
  /* Runs a method with the borrowed arguments, its result in *result (NULL first); false with the
   * record filled. */
  bool (*invoke)(YLExecutionContext* context, const YLValue* graph, const char* name,
                 const YLValue* arguments, size_t argument_count, YLValue* result, QarviGraphError* error);
  void (*error_init)(QarviGraphError* error);
  void (*error_free)(QarviGraphError* error);
} QarviGraphServices;

/* Makes `services` (borrowed, must stay valid; NULL removes them) the ones Graph controls use, and
 * returns the previous ones. Without services no value is a GRAPH value, so every Graph control is
 * unbound. Safe from any thread. */
const QarviGraphServices* qarvi_form_control_graph_services_install(const QarviGraphServices* services);

/* ---- PropertyGrid ---------------------------------------------------------------------------------- */

/* Runs AddProperty, SetValue, GetValue, RemoveProperty or Clear of a PropertyGrid control; other names
 * give NOT_HANDLED. Outcomes and slots as in qarvi_form_control_invoke. */
int qarvi_property_grid_invoke(const YLValue* control, const char* name, const YLValue* arguments,
                               size_t argument_count, YLValue* result, QarviFormControlError* error);

/* The grid state read from "Properties" (JSON text, or the structure itself): a new reference to an
 * ARRAY of categories that passed the state check, or NULL with the record filled. */
YLValue qarvi_property_grid_parse_state(const YLValue* control, QarviFormControlError* error);

/* The state check: an ARRAY of at most 10,000 category MAPs, each with a "properties" ARRAY of MAPs
 * named by a STRING of 1 byte to 1 MiB, at most 10,000 properties in all. */
bool qarvi_property_grid_validate_state(const YLValue* state, QarviFormControlError* error);

/* Checks the state, encodes it as JSON and stores the text under "Properties". */
bool qarvi_property_grid_store_state(YLValue* control, const YLValue* state, QarviFormControlError* error);

/* The number of properties in all categories whose "properties" is an ARRAY. */
uint64_t qarvi_property_grid_property_count(const YLValue* state);

/* True with the zero-based category and property indexes of the first property whose "name" equals the
 * `length` bytes of `name` ignoring ASCII case (NULL compares as ""); false when there is none. */
bool qarvi_property_grid_find_property(const YLValue* state, const char* name, size_t length,
                                       size_t* category_index, size_t* property_index);

/* A new property MAP {name, caption, type, value, readOnly, description, options}. Name, caption and type
 * are STRINGs or NULL: no caption gives the name, no type the type derived from the value ("logical",
 * "integer", "number", "date", else "string"), no value the empty text. A NULL value (kind NULL) with
 * "QFC5303" when it cannot be made. */
YLValue qarvi_property_grid_make_property(const YLValue* name, const YLValue* caption, const YLValue* value,
                                          const YLValue* type, bool read_only, QarviFormControlError* error);

/* Appends the category {"category": name ("General" for no STRING or ""), "expanded": TRUE,
 * "properties": properties} to the state. */
bool qarvi_property_grid_append_category(YLValue* state, const YLValue* name, const YLValue* properties,
                                         QarviFormControlError* error);

/* Stores `properties` under "properties" of the category at `index` and the category back in the state. */
bool qarvi_property_grid_replace_category_properties(YLValue* state, size_t index, const YLValue* properties,
                                                     QarviFormControlError* error);

/* ---- TableView ------------------------------------------------------------------------------------ */

/* One row of the Rows text as the row methods locate it. */
typedef struct QarviTableRowsView {
  const char* text; /* the Rows text, borrowed from the control */
  size_t length;
  size_t row_count;
  bool row_found;    /* the requested row exists */
  size_t row_start;  /* its first byte, when found */
  size_t row_length; /* its bytes, without the CR of its separator */
} QarviTableRowsView;

/* Runs one of the nine TableView methods (AddColumn, AddRow, RemoveColumn, RemoveRow, UpdateRow,
 * ClearRows, ClearColumns, SetCell, GetCell); other names give NOT_HANDLED. Outcomes and slots as in
 * qarvi_form_control_invoke. */
int qarvi_table_invoke(const YLValue* control, const char* name, const YLValue* arguments,
                       size_t argument_count, YLValue* result, QarviFormControlError* error);

/* Fills *view for the zero-based row `requested` (-1: none) of the control's Rows text. False with
 * "QFC5201" when Rows is missing or no STRING, "QFC5202" past 10,000 rows. */
bool qarvi_table_rows_view(const YLValue* control, int64_t requested, QarviTableRowsView* view,
                           QarviFormControlError* error);

/* True for an ARRAY of at most 10,000 STRINGs of at most 1 MiB; `member` names the value in messages
 * ("Columns", "column identifiers"). The record is optional. */
bool qarvi_table_string_array_valid(const YLValue* value, const char* member, QarviFormControlError* error);

/* A new ARRAY of new references to the entries, after that check; NULL value on failure. */
YLValue qarvi_table_copy_string_array(const YLValue* value, const char* member, QarviFormControlError* error);

/* The zero-based column of `key` or -1: an INTEGER 0..count-1 is the index itself; a STRING names the
 * first column whose caption, or else identifier (when `identifiers` is an ARRAY), equals it ignoring
 * ASCII case. */
int64_t qarvi_table_column_index(const YLValue* captions, const YLValue* identifiers, const YLValue* key);

/* A new STRING of the bytes without leading and trailing white space (space, tab, LF, VT, FF, CR). False,
 * *out NULL, when it cannot be made. */
bool qarvi_table_trim_copy(const char* bytes, size_t length, YLValue* out);

/* Appends the cells of a row ARRAY of STRINGs joined by "|". */
bool qarvi_table_append_built_row(QarviFormControlTextBuffer* buffer, const YLValue* row);

/* Stores captions under "Columns", identifiers under "__QarviTableColumnIds" and, when `rows` is given,
 * the rows (an ARRAY of row ARRAYs) encoded as Rows text under "Rows". */
bool qarvi_table_replace_state(YLValue* control, const YLValue* captions, const YLValue* identifiers,
                               const YLValue* rows, QarviFormControlError* error);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(QarviFormControlError) == 336, "QarviFormControlError layout");
#endif

#endif
