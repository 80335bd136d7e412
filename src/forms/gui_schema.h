/* The GUI schema: the one description of what a form may contain. Three constant tables (39 control
 * types with their flags, default sizes and allowed children; 177 property definitions with value type,
 * default and allowed values; 30 event definitions with ids and flags) and read-only lookups over them,
 * which the form source parser, the resource decoder and both GUI runtimes consult. Schema version 1.10.
 *
 * Ownership: every text handed out is a constant of the schema and is never freed. Info records belong to
 * the caller, who sets their struct_size; a lookup keeps that value and fills the rest. Nothing changes at
 * run time: any thread may call any lookup at any time, and none allocates. */
#ifndef QARVI_FORMS_GUI_SCHEMA_H
#define QARVI_FORMS_GUI_SCHEMA_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define YL_GUI_SCHEMA_VERSION 0x1000Au /* 1.10: major in the high 16 bits, minor in the low 16 */

/* Control type ids, 1 to 40; 31 names no type and 0 stands for none. */
typedef uint32_t YLGuiControlType;
enum {
  YL_GUI_TYPE_NONE = 0,
  YL_GUI_TYPE_WINDOW = 1,
  YL_GUI_TYPE_PANEL = 2,
  YL_GUI_TYPE_LABEL = 3,
  YL_GUI_TYPE_BUTTON = 4,
  YL_GUI_TYPE_TEXTBOX = 5,
  YL_GUI_TYPE_TEXTAREA = 6,
  YL_GUI_TYPE_CHECKBOX = 7,
  YL_GUI_TYPE_RADIOBUTTON = 8,
  YL_GUI_TYPE_COMBOBOX = 9,
  YL_GUI_TYPE_LISTBOX = 10,
  YL_GUI_TYPE_MENUBAR = 11,
  YL_GUI_TYPE_MENU = 12,
  YL_GUI_TYPE_MENUITEM = 13,
  YL_GUI_TYPE_STATUSBAR = 14,
  YL_GUI_TYPE_PROGRESSBAR = 15,
  YL_GUI_TYPE_IMAGE = 16,
  YL_GUI_TYPE_TIMER = 17,
  YL_GUI_TYPE_TABVIEW = 18,
  YL_GUI_TYPE_TABPAGE = 19,
  YL_GUI_TYPE_TREEVIEW = 20,
  YL_GUI_TYPE_LISTVIEW = 21,
  YL_GUI_TYPE_TABLEVIEW = 22,
  YL_GUI_TYPE_SPLITTER = 23,
  YL_GUI_TYPE_SCROLLVIEW = 24,
  YL_GUI_TYPE_TOOLBAR = 25,
  YL_GUI_TYPE_TOOLBUTTON = 26,
  YL_GUI_TYPE_DOCKPANEL = 27,
  YL_GUI_TYPE_PROPERTYGRID = 28,
  YL_GUI_TYPE_POPUPMENU = 29,
  YL_GUI_TYPE_MODALDIALOG = 30,
  YL_GUI_TYPE_SUBFORMHOST = 32,
  YL_GUI_TYPE_SUBFORM = 33,
  YL_GUI_TYPE_SQLITE = 34,
  YL_GUI_TYPE_VARNODB = 35,
  YL_GUI_TYPE_GRAPH = 36,
  YL_GUI_TYPE_WEBSOCKETCLIENT = 37,
  YL_GUI_TYPE_POSTGRESQL = 38,
  YL_GUI_TYPE_DATEPICKER = 39,
  YL_GUI_TYPE_SLIDER = 40
};

/* Property value types. */
typedef uint32_t YLGuiPropertyType;
enum {
  YL_GUI_PROPERTY_STRING = 1,
  YL_GUI_PROPERTY_INTEGER = 2, /* signed 64-bit */
  YL_GUI_PROPERTY_NUMBER = 3,  /* IEEE double */
  YL_GUI_PROPERTY_BOOLEAN = 4
};

/* Event ids: 1 to 24 and 29 to 34 (25 to 28 are not used); see the event table. */
typedef uint32_t YLGuiEventKind;

/* Control flags. */
#define YL_GUI_CONTROL_CONTAINER 0x01u   /* holds child controls */
#define YL_GUI_CONTROL_FOCUSABLE 0x02u   /* can take keyboard focus */
#define YL_GUI_CONTROL_INTERACTIVE 0x04u /* takes pointer input */
#define YL_GUI_CONTROL_NONVISUAL 0x08u   /* has no visible area; created hidden */
#define YL_GUI_CONTROL_FORM_ROOT 0x10u   /* Window only */
#define YL_GUI_CONTROL_MENU 0x20u        /* MenuBar, Menu, MenuItem, PopupMenu */
#define YL_GUI_CONTROL_EXTENDED 0x40u    /* the types with ids 18 to 38 */

/* Property flags the system acts on (the other bits are carried and reported only). */
#define YL_GUI_PROPERTY_RUNTIME_STATE 0x02u /* its state may change in the user interface at run time */
#define YL_GUI_PROPERTY_ENUMERATED 0x20u    /* the value must be one of the allowed values */

/* Event flags. */
#define YL_GUI_EVENT_STANDARD 0x01u       /* on every event */
#define YL_GUI_EVENT_INPUT 0x02u          /* key or pointer input */
#define YL_GUI_EVENT_CANCELLABLE 0x04u    /* closing, contextMenu, selectionChanging */
#define YL_GUI_EVENT_HIGH_FREQUENCY 0x08u /* valueChanged, scrollChanged, mouseMove */

#define YL_GUI_CONTROL_TYPE_INFO_STRUCT_SIZE 64u
#define YL_GUI_PROPERTY_INFO_STRUCT_SIZE 80u
#define YL_GUI_EVENT_INFO_STRUCT_SIZE 32u

typedef struct YLGuiControlTypeInfo {
  uint32_t struct_size;
  YLGuiControlType type;
  const char* name;
  const char* display_name;
  const char* category;
  uint32_t flags;
  int32_t default_width;
  int32_t default_height;
  size_t property_count; /* property definitions that apply to the type */
  size_t event_count;    /* event definitions that apply to the type */
} YLGuiControlTypeInfo;

typedef struct YLGuiPropertyInfo {
  uint32_t struct_size;
  const char* name;
  const char* display_name;
  const char* category;
  YLGuiPropertyType value_type;
  uint32_t flags;
  const char* allowed_values; /* the values joined by '|', or NULL */
  const char* default_text;   /* every STRING row has one (possibly empty); NULL for the other types */
  int64_t default_integer;
  double default_number;
  uint8_t default_boolean;
} YLGuiPropertyInfo;

typedef struct YLGuiEventInfo {
  uint32_t struct_size;
  const char* name;
  const char* display_name;
  YLGuiEventKind id;
  uint32_t flags;
} YLGuiEventInfo;

/* 0x1000A. */
uint32_t yl_gui_schema_version(void);
/* True when the major (high 16 bits) is 1 and the minor (low 16 bits) at most 10. */
bool yl_gui_schema_is_compatible(uint32_t requested_version);

/* 39. */
size_t yl_gui_schema_control_count(void);
/* Fills `info` from row `index` (table order). False for an index of 39 or more, a missing record or one
 * whose struct_size is below 64. */
bool yl_gui_schema_control_at(size_t index, YLGuiControlTypeInfo* info);
/* False for a type outside 1..40, for 31, or a missing or too small record; else fills it. */
bool yl_gui_schema_control_by_type(YLGuiControlType type, YLGuiControlTypeInfo* info);
/* The first row whose name (not display name) equals `name` ASCII case-insensitively. */
bool yl_gui_schema_control_by_name(const char* name, YLGuiControlTypeInfo* info);

/* The number of property rows that apply to `type`; 0 for a type without a row. */
size_t yl_gui_schema_property_count(YLGuiControlType type);
/* The index-th applicable property row in table order. False for a missing record, a struct_size below
 * 80, a type without a row or an index not below the count. */
bool yl_gui_schema_property_at(YLGuiControlType type, size_t index, YLGuiPropertyInfo* info);
/* The first applicable row whose name equals `name` exactly (case-sensitive). */
bool yl_gui_schema_property_by_name(YLGuiControlType type, const char* name, YLGuiPropertyInfo* info);

/* As the property lookups, over the event rows, with a minimum struct_size of 32. */
size_t yl_gui_schema_event_count(YLGuiControlType type);
bool yl_gui_schema_event_at(YLGuiControlType type, size_t index, YLGuiEventInfo* info);
bool yl_gui_schema_event_by_name(YLGuiControlType type, const char* name, YLGuiEventInfo* info);

/* True when both types name rows and the parent may hold the child. */
bool yl_gui_schema_child_allowed(YLGuiControlType parent, YLGuiControlType child);
/* True when the type names a row and every bit of `mask` is set in its flags (0 gives true for every
 * type with a row). */
bool yl_gui_schema_control_has_flag(YLGuiControlType type, uint32_t mask);

/* ---- Names of the form layer over the schema ---- */

/* The row's name, or "Unknown" for a type without a row. */
const char* yl_form_control_type_name(YLGuiControlType type);
/* The id that yl_gui_schema_control_by_name finds, or 0. */
YLGuiControlType yl_form_control_type_from_name(const char* name);
/* The name of the event row with this id, or "unknown". */
const char* yl_form_event_type_name(YLGuiEventKind event);
/* The id of the first event row whose name equals `name` exactly; 0 for NULL or no match. */
YLGuiEventKind yl_form_event_type_from_name(const char* name);
/* "STRING", "INTEGER", "NUMBER", "BOOLEAN", or "UNKNOWN". */
const char* yl_form_property_type_name(YLGuiPropertyType type);
/* yl_gui_schema_child_allowed. */
bool yl_form_child_type_allowed(YLGuiControlType parent, YLGuiControlType child);
/* True with the value type of the property `name` of `type` in *value_type; false when the out argument is
 * missing or the type has no such property. */
bool yl_form_property_schema(YLGuiControlType type, const char* name, YLGuiPropertyType* value_type);
/* True when one of the type's applicable event rows has this id. */
bool yl_form_event_allowed(YLGuiControlType type, YLGuiEventKind event);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(YLGuiControlTypeInfo) == 64, "YLGuiControlTypeInfo layout");
static_assert(sizeof(YLGuiPropertyInfo) == 80, "YLGuiPropertyInfo layout");
static_assert(sizeof(YLGuiEventInfo) == 32, "YLGuiEventInfo layout");
#endif

#endif
