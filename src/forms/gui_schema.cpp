/* The GUI schema's three tables and the lookups over them. Row order is part of the interface: the
 * positional lookups enumerate in table order and the web form runtime lays out a control's property
 * state in that order. */
#include "forms/gui_schema.h"

#include <cstring>

#include "runtime/platform.h"

namespace qarvi::forms {
namespace {

// One control type as the schema describes it. The rows hold only constants and pointers to string
// literals, so the pointers handed out in info records stay valid for the whole run and are not
// freed by anyone.
struct ControlRow {
  YLGuiControlType type;
  // The name that yl_gui_schema_control_by_name matches, ignoring ASCII case. The display name is
  // not searched, so "textbox" finds TextBox while "Text Box" finds nothing.
  const char* name;
  const char* display_name;
  const char* category;
  // A bit set that yl_gui_schema_control_has_flag tests. The membership sets below are written out
  // separately, so a change of bit 0x02 here has to be repeated in kFocusable by hand.
  uint32_t flags;
  // Both sizes are 0 for Timer, PopupMenu, the database types and WebSocketClient.
  int32_t default_width;
  int32_t default_height;
  // Ids reach 40, so a 32-bit mask would be too narrow. A mask of 0 means the type holds no
  // children at all, as with Label or SubFormHost. No row lists Window or ModalDialog, so neither
  // is ever accepted as a child.
  uint64_t allowed_children; /* bit id-1 for each type the control may hold */
};

// One event together with the control types that raise it. An event is stored once and shared by
// its types through the mask, instead of being repeated per control.
struct EventRow {
  const char* name;
  const char* display_name;
  // The number stands apart from the row's position: valueChanged is 34 but comes right after
  // textChanged, which is 6. It must stay unique in the table, because the lookups by id stop at
  // the first match.
  YLGuiEventKind id;
  // Copied into YLGuiEventInfo unchanged; no lookup here reads it.
  uint32_t flags;
  uint64_t applies_to; /* bit id-1 for each control type */
};

/* A property's default: the field of its value type is meaningful. */
struct Default {
  // NULL tells that the row is not a string. Every string row supplies a text, at least an empty
  // one, so readers of a string default get a valid pointer.
  const char* text = nullptr;
  int64_t integer = 0;
  double number = 0;
  bool boolean = false;
};
// This and the three helpers after it put a default into the member that fits its type and clear
// the others. Nothing ties the helper to the row's value type: integer(0) in a kString row would
// compile and leave the text NULL, so the two must be kept in step by hand.
constexpr Default text(const char* value) {
  return {value, 0, 0, false};
}
// Sets only the integer member; integer(-1), for instance, is how selectedIndex starts out with a
// negative default.
constexpr Default integer(int64_t value) {
  return {nullptr, value, 0, false};
}
// Takes a double, so a whole literal such as number(13) is converted and stored as 13.0 while the
// integer member stays 0.
constexpr Default number(double value) {
  return {nullptr, 0, value, false};
}
// With false the result has every member cleared, the same as an untouched Default, so only the
// row's value type shows that false is meant.
constexpr Default boolean(bool value) {
  return {nullptr, 0, 0, value};
}

// Short aliases that keep each property row on one line.
constexpr YLGuiPropertyType kString = YL_GUI_PROPERTY_STRING;
constexpr YLGuiPropertyType kInteger = YL_GUI_PROPERTY_INTEGER;
constexpr YLGuiPropertyType kNumber = YL_GUI_PROPERTY_NUMBER;
constexpr YLGuiPropertyType kBoolean = YL_GUI_PROPERTY_BOOLEAN;

// One property definition for a set of control types. The same name may stand in several rows with
// different types or defaults, as long as their masks do not overlap: "value" is a string for
// DatePicker, an integer for Slider and a number for ProgressBar.
struct PropertyRow {
  const char* name;
  const char* display_name;
  const char* category;
  // Decides which member of the default is meaningful, and is what yl_form_property_schema reports
  // for a name.
  YLGuiPropertyType value_type;
  uint32_t flags;
  // The permitted texts separated by '|', or NULL when the schema lists none. Rows with a list are
  // strings, also carry flag 0x20, and have a default that is one of the listed texts. The list is
  // only handed out here; no lookup splits it or checks a value against it.
  const char* allowed_values;
  // Built with the helper that matches value_type and copied member by member into the info
  // record.
  Default value;
  // The same bit layout as EventRow's mask, which lets the applicable_* templates below serve both
  // tables.
  uint64_t applies_to;
};

// Maps id 1 to bit 0 and id 40 to bit 39, the layout that applies() reads back. The 64-bit one is
// needed because shifting a 32-bit value by 39 is undefined. The id must be at least 1, since 0
// would give an invalid shift count.
constexpr uint64_t bit(YLGuiControlType type) {
  return uint64_t{1} << (type - 1);
}

// The children shared by Panel, TabPage, Splitter, ScrollView, DockPanel and ModalDialog, and the
// base that Window and SubForm extend. Adding a type here therefore opens all eight containers to
// it. TabPage, ToolButton, Menu and MenuItem are absent because they are accepted only by their
// own parents, such as TabView for TabPage.
constexpr uint64_t kPanelSet =
    bit(YL_GUI_TYPE_PANEL) | bit(YL_GUI_TYPE_LABEL) | bit(YL_GUI_TYPE_BUTTON) | bit(YL_GUI_TYPE_TEXTBOX) |
    bit(YL_GUI_TYPE_TEXTAREA) | bit(YL_GUI_TYPE_CHECKBOX) | bit(YL_GUI_TYPE_RADIOBUTTON) |
    bit(YL_GUI_TYPE_COMBOBOX) | bit(YL_GUI_TYPE_LISTBOX) | bit(YL_GUI_TYPE_STATUSBAR) |
    bit(YL_GUI_TYPE_PROGRESSBAR) | bit(YL_GUI_TYPE_IMAGE) | bit(YL_GUI_TYPE_TIMER) |
    bit(YL_GUI_TYPE_TABVIEW) | bit(YL_GUI_TYPE_TREEVIEW) | bit(YL_GUI_TYPE_LISTVIEW) |
    bit(YL_GUI_TYPE_TABLEVIEW) | bit(YL_GUI_TYPE_SPLITTER) | bit(YL_GUI_TYPE_SCROLLVIEW) |
    bit(YL_GUI_TYPE_TOOLBAR) | bit(YL_GUI_TYPE_DOCKPANEL) | bit(YL_GUI_TYPE_PROPERTYGRID) |
    bit(YL_GUI_TYPE_SUBFORMHOST) | bit(YL_GUI_TYPE_GRAPH) | bit(YL_GUI_TYPE_DATEPICKER) |
    bit(YL_GUI_TYPE_SLIDER);
/* The types with control flag 0x02. */
constexpr uint64_t kFocusable =
    bit(YL_GUI_TYPE_BUTTON) | bit(YL_GUI_TYPE_TEXTBOX) | bit(YL_GUI_TYPE_TEXTAREA) |
    bit(YL_GUI_TYPE_CHECKBOX) | bit(YL_GUI_TYPE_RADIOBUTTON) | bit(YL_GUI_TYPE_COMBOBOX) |
    bit(YL_GUI_TYPE_LISTBOX) | bit(YL_GUI_TYPE_TABVIEW) | bit(YL_GUI_TYPE_TREEVIEW) |
    bit(YL_GUI_TYPE_LISTVIEW) | bit(YL_GUI_TYPE_TABLEVIEW) | bit(YL_GUI_TYPE_SPLITTER) |
    bit(YL_GUI_TYPE_SCROLLVIEW) | bit(YL_GUI_TYPE_TOOLBUTTON) | bit(YL_GUI_TYPE_PROPERTYGRID) |
    bit(YL_GUI_TYPE_GRAPH) | bit(YL_GUI_TYPE_DATEPICKER) | bit(YL_GUI_TYPE_SLIDER);
// The types that get contextMenu, mouseDown and mouseUp. It is built on kFocusable, so a type
// added there gains these three events as well as the key and focus events. Label, MenuItem and
// Image get the pointer events without the focus ones.
constexpr uint64_t kPointer =
    kFocusable | bit(YL_GUI_TYPE_LABEL) | bit(YL_GUI_TYPE_MENUITEM) | bit(YL_GUI_TYPE_IMAGE);
// The types with the loaded, closing and closed events and with the form properties such as title,
// sizeMode and theme. Properties meant for just one of them, such as formKind on Window, use a
// single bit instead.
constexpr uint64_t kFormTypes =
    bit(YL_GUI_TYPE_WINDOW) | bit(YL_GUI_TYPE_MODALDIALOG) | bit(YL_GUI_TYPE_SUBFORM);
/* Ids 1 to 40 without 31. */
constexpr uint64_t kEveryType = ((uint64_t{1} << 40) - 1) & ~bit(31);
// Formed by exclusion, so a type added to kEveryType counts as visual unless it is also removed
// here. The excluded types keep x, y, width and height, which use kEveryType. SubForm is left out
// too, and the two colour rows add it back explicitly.
constexpr uint64_t kVisual =
    kEveryType & ~(bit(YL_GUI_TYPE_TIMER) | bit(YL_GUI_TYPE_SUBFORM) | bit(YL_GUI_TYPE_SQLITE) |
                   bit(YL_GUI_TYPE_VARNODB) | bit(YL_GUI_TYPE_WEBSOCKETCLIENT) | bit(YL_GUI_TYPE_POSTGRESQL));
// The types with the layout, spacing and padding properties. Being able to hold children is not
// enough to be in this set: Splitter and ScrollView accept kPanelSet but have none of the three.
constexpr uint64_t kLayoutContainers =
    bit(YL_GUI_TYPE_WINDOW) | bit(YL_GUI_TYPE_PANEL) | bit(YL_GUI_TYPE_TABPAGE) | bit(YL_GUI_TYPE_TOOLBAR) |
    bit(YL_GUI_TYPE_DOCKPANEL) | bit(YL_GUI_TYPE_MODALDIALOG) | bit(YL_GUI_TYPE_SUBFORM);

// clang-format off
constexpr ControlRow kControls[] = {
    {1, "Window", "Window", "Containers", 0x11, 800, 600, kPanelSet | bit(YL_GUI_TYPE_MENUBAR) | bit(YL_GUI_TYPE_POPUPMENU) | bit(YL_GUI_TYPE_SUBFORM) | bit(YL_GUI_TYPE_SQLITE) | bit(YL_GUI_TYPE_VARNODB) | bit(YL_GUI_TYPE_WEBSOCKETCLIENT) | bit(YL_GUI_TYPE_POSTGRESQL)},
    {2, "Panel", "Panel", "Containers", 0x01, 240, 180, kPanelSet},
    {3, "Label", "Label", "Basic", 0x04, 120, 22, 0},
    {4, "Button", "Button", "Basic", 0x06, 90, 30, 0},
    {5, "TextBox", "Text Box", "Input", 0x06, 180, 28, 0},
    {6, "TextArea", "Text Area", "Input", 0x06, 260, 110, 0},
    {7, "CheckBox", "Check Box", "Input", 0x06, 120, 24, 0},
    {8, "RadioButton", "Radio Button", "Input", 0x06, 120, 24, 0},
    {9, "ComboBox", "Combo Box", "Data", 0x06, 160, 28, 0},
    {10, "ListBox", "List Box", "Data", 0x06, 180, 120, 0},
    {11, "MenuBar", "Menu Bar", "Menus", 0x21, 640, 24, bit(YL_GUI_TYPE_MENU)},
    {12, "Menu", "Menu", "Menus", 0x21, 140, 24, bit(YL_GUI_TYPE_MENUITEM)},
    {13, "MenuItem", "Menu Item", "Menus", 0x25, 160, 24, bit(YL_GUI_TYPE_MENUITEM)},
    {14, "StatusBar", "Status Bar", "Containers", 0x00, 640, 24, 0},
    {15, "ProgressBar", "Progress Bar", "Data", 0x00, 180, 20, 0},
    {16, "Image", "Image", "Display", 0x04, 160, 120, 0},
    {17, "Timer", "Timer", "Nonvisual", 0x08, 0, 0, 0},
    {18, "TabView", "Tab View", "IDE Containers", 0x47, 420, 300, bit(YL_GUI_TYPE_TABPAGE)},
    {19, "TabPage", "Tab Page", "IDE Containers", 0x41, 400, 268, kPanelSet},
    {20, "TreeView", "Tree View", "IDE Data", 0x46, 220, 300, 0},
    {21, "ListView", "List View", "IDE Data", 0x46, 260, 220, 0},
    {22, "TableView", "Table View", "IDE Data", 0x46, 420, 240, 0},
    {23, "Splitter", "Splitter", "IDE Containers", 0x47, 500, 300, kPanelSet},
    {24, "ScrollView", "Scroll View", "IDE Containers", 0x47, 320, 240, kPanelSet},
    {25, "ToolBar", "Tool Bar", "IDE Commands", 0x41, 640, 32, bit(YL_GUI_TYPE_LABEL) | bit(YL_GUI_TYPE_TEXTBOX) | bit(YL_GUI_TYPE_COMBOBOX) | bit(YL_GUI_TYPE_TOOLBUTTON)},
    {26, "ToolButton", "Tool Button", "IDE Commands", 0x46, 32, 28, 0},
    {27, "DockPanel", "Dock Panel", "IDE Containers", 0x41, 500, 320, kPanelSet},
    {28, "PropertyGrid", "Property Grid", "IDE Data", 0x46, 280, 360, 0},
    {29, "PopupMenu", "Popup Menu", "IDE Commands", 0x69, 0, 0, bit(YL_GUI_TYPE_MENUITEM)},
    {30, "ModalDialog", "Modal Dialog", "IDE Containers", 0x41, 480, 320, kPanelSet},
    {32, "SubFormHost", "Legacy Subform Host", "Compatibility", 0x41, 520, 360, 0},
    {33, "SubForm", "Subform", "Containers", 0x45, 520, 360, kPanelSet | bit(YL_GUI_TYPE_MENUBAR) | bit(YL_GUI_TYPE_POPUPMENU) | bit(YL_GUI_TYPE_SQLITE) | bit(YL_GUI_TYPE_VARNODB) | bit(YL_GUI_TYPE_WEBSOCKETCLIENT) | bit(YL_GUI_TYPE_POSTGRESQL)},
    {34, "SQLite", "SQLite", "Database", 0x48, 0, 0, 0},
    {35, "VarnoDB", "VarnoDB", "Database", 0x48, 0, 0, 0},
    {36, "Graph", "Graph", "Data Visualization", 0x46, 480, 280, 0},
    {37, "WebSocketClient", "WebSocket Client", "Networking", 0x48, 0, 0, 0},
    {38, "PostgreSQL", "PostgreSQL", "Database", 0x48, 0, 0, 0},
    {39, "DatePicker", "Date Picker", "Input", 0x06, 180, 30, 0},
    {40, "Slider", "Slider", "Input", 0x06, 220, 32, 0},
};

// Each row gives name, display name, id, flags and mask. Moving a row changes the index at which
// every type in its mask sees it and its neighbours. For Slider the applicable rows are
// valueChanged, keyDown, keyUp, focusReceived, focusLost, contextMenu, mouseDown and mouseUp, at
// indexes 0 to 7. Ids 25 to 28 belong to no row.
constexpr EventRow kEvents[] = {
    {"loaded", "Loaded", 1, 0x1, kFormTypes},
    {"closing", "Closing", 2, 0x5, kFormTypes},
    {"closed", "Closed", 3, 0x1, kFormTypes},
    {"clicked", "Clicked", 4, 0x1, bit(YL_GUI_TYPE_LABEL) | bit(YL_GUI_TYPE_BUTTON) | bit(YL_GUI_TYPE_CHECKBOX) | bit(YL_GUI_TYPE_RADIOBUTTON) | bit(YL_GUI_TYPE_IMAGE) | bit(YL_GUI_TYPE_TOOLBUTTON)},
    {"doubleClicked", "Double Clicked", 5, 0x1, bit(YL_GUI_TYPE_LABEL) | bit(YL_GUI_TYPE_BUTTON) | bit(YL_GUI_TYPE_LISTBOX) | bit(YL_GUI_TYPE_IMAGE) | bit(YL_GUI_TYPE_TREEVIEW) | bit(YL_GUI_TYPE_LISTVIEW) | bit(YL_GUI_TYPE_TABLEVIEW)},
    {"textChanged", "Text Changed", 6, 0x1, bit(YL_GUI_TYPE_TEXTBOX) | bit(YL_GUI_TYPE_TEXTAREA)},
    {"valueChanged", "Value Changed", 34, 0x9, bit(YL_GUI_TYPE_SLIDER)},
    {"dateChanged", "Date Changed", 33, 0x1, bit(YL_GUI_TYPE_DATEPICKER)},
    {"enterPressed", "Enter Pressed", 7, 0x1, bit(YL_GUI_TYPE_TEXTBOX) | bit(YL_GUI_TYPE_TEXTAREA) | bit(YL_GUI_TYPE_DATEPICKER)},
    {"keyDown", "Key Down", 8, 0x3, kFocusable},
    {"keyUp", "Key Up", 9, 0x3, kFocusable},
    {"focusReceived", "Focus Received", 10, 0x1, kFocusable},
    {"focusLost", "Focus Lost", 11, 0x1, kFocusable},
    {"selectionChanged", "Selection Changed", 12, 0x1, bit(YL_GUI_TYPE_COMBOBOX) | bit(YL_GUI_TYPE_LISTBOX) | bit(YL_GUI_TYPE_TREEVIEW) | bit(YL_GUI_TYPE_LISTVIEW) | bit(YL_GUI_TYPE_TABLEVIEW) | bit(YL_GUI_TYPE_PROPERTYGRID)},
    {"checkedChanged", "Checked Changed", 13, 0x1, bit(YL_GUI_TYPE_CHECKBOX) | bit(YL_GUI_TYPE_RADIOBUTTON) | bit(YL_GUI_TYPE_TOOLBUTTON)},
    {"menuSelected", "Menu Selected", 14, 0x1, bit(YL_GUI_TYPE_MENUITEM)},
    {"timerTick", "Timer Tick", 15, 0x1, bit(YL_GUI_TYPE_TIMER)},
    {"tabChanged", "Tab Changed", 16, 0x1, bit(YL_GUI_TYPE_TABVIEW)},
    {"itemActivated", "Item Activated", 17, 0x1, bit(YL_GUI_TYPE_TREEVIEW) | bit(YL_GUI_TYPE_LISTVIEW) | bit(YL_GUI_TYPE_TABLEVIEW) | bit(YL_GUI_TYPE_PROPERTYGRID)},
    {"itemExpanded", "Item Expanded", 18, 0x1, bit(YL_GUI_TYPE_TREEVIEW)},
    {"itemCollapsed", "Item Collapsed", 19, 0x1, bit(YL_GUI_TYPE_TREEVIEW)},
    {"columnResized", "Column Resized", 20, 0x1, bit(YL_GUI_TYPE_TABLEVIEW)},
    {"splitterMoved", "Splitter Moved", 21, 0x1, bit(YL_GUI_TYPE_SPLITTER)},
    {"scrollChanged", "Scroll Changed", 22, 0x9, bit(YL_GUI_TYPE_SCROLLVIEW)},
    {"contextMenu", "Context Menu", 23, 0x5, kPointer},
    {"command", "Command", 24, 0x1, bit(YL_GUI_TYPE_MENUITEM) | bit(YL_GUI_TYPE_TOOLBUTTON)},
    {"mouseDown", "Mouse Down", 29, 0x3, kPointer},
    {"mouseUp", "Mouse Up", 30, 0x3, kPointer},
    {"mouseMove", "Mouse Move", 31, 0xb, bit(YL_GUI_TYPE_SPLITTER)},
    {"selectionChanging", "Selection Changing", 32, 0x5, bit(YL_GUI_TYPE_TABVIEW) | bit(YL_GUI_TYPE_TREEVIEW) | bit(YL_GUI_TYPE_LISTVIEW) | bit(YL_GUI_TYPE_TABLEVIEW) | bit(YL_GUI_TYPE_PROPERTYGRID)},
};

// Each row gives name, display name, category, value type, flags, allowed texts, default and mask.
// A control's property list is the subsequence of rows whose mask has its bit: Timer gets x, y,
// width and height from the shared rows, then interval, running and repeat, seven in all. No type
// may match two rows of the same name, because the lookup by name would never reach the second.
constexpr PropertyRow kProperties[] = {
    {"x", "X", "Layout", kInteger, 0x0f, nullptr, integer(0), kEveryType},
    {"y", "Y", "Layout", kInteger, 0x0f, nullptr, integer(0), kEveryType},
    {"width", "Width", "Layout", kInteger, 0x0f, nullptr, integer(100), kEveryType},
    {"height", "Height", "Layout", kInteger, 0x0f, nullptr, integer(28), kEveryType},
    {"visible", "Visible", "Behavior", kBoolean, 0x07, nullptr, boolean(true), kVisual},
    {"enabled", "Enabled", "Behavior", kBoolean, 0x07, nullptr, boolean(true), kVisual},
    {"tabIndex", "Tab Index", "Behavior", kInteger, 0x07, nullptr, integer(0), kVisual},
    {"tooltip", "Tool Tip", "Accessibility", kString, 0x07, nullptr, text(""), kVisual},
    {"accessibleName", "Accessible Name", "Accessibility", kString, 0x07, nullptr, text(""), kVisual},
    {"cursor", "Cursor", "Appearance", kString, 0x27, "default|arrow|text|crosshair|hand|resizeHorizontal|resizeVertical|move|wait", text("default"), kVisual},
    {"fontFamily", "Font Family", "Appearance", kString, 0x07, nullptr, text("system"), kVisual},
    {"fontSize", "Font Size", "Appearance", kNumber, 0x07, nullptr, number(13), kVisual},
    {"fontWeight", "Font Weight", "Appearance", kInteger, 0x07, nullptr, integer(400), kVisual},
    {"textColor", "Foreground Color", "Appearance", kString, 0x03, nullptr, text("system"), kVisual | bit(YL_GUI_TYPE_SUBFORM)},
    {"backgroundColor", "Background Color", "Appearance", kString, 0x03, nullptr, text("system"), kVisual | bit(YL_GUI_TYPE_SUBFORM)},
    {"dock", "Dock", "Layout", kString, 0x2f, "none|left|right|top|bottom|fill", text("none"), kVisual},
    {"minimumWidth", "Minimum Width", "Layout", kInteger, 0x0f, nullptr, integer(0), kVisual},
    {"minimumHeight", "Minimum Height", "Layout", kInteger, 0x0f, nullptr, integer(0), kVisual},
    {"maximumWidth", "Maximum Width", "Layout", kInteger, 0x87, nullptr, integer(0), kVisual},
    {"maximumHeight", "Maximum Height", "Layout", kInteger, 0x87, nullptr, integer(0), kVisual},
    {"title", "Title", "Appearance", kString, 0x03, nullptr, text("Qarvi Application"), kFormTypes},
    {"formKind", "Form Kind", "Form", kString, 0x21, "window|subform", text("window"), bit(YL_GUI_TYPE_WINDOW)},
    {"hostControl", "Subform Host", "Form", kString, 0x81, nullptr, text(""), bit(YL_GUI_TYPE_WINDOW)},
    {"designerX", "Designer X", "Designer", kInteger, 0x81, nullptr, integer(900), bit(YL_GUI_TYPE_SUBFORM)},
    {"designerY", "Designer Y", "Designer", kInteger, 0x81, nullptr, integer(40), bit(YL_GUI_TYPE_SUBFORM)},
    {"closable", "Closable", "Behavior", kBoolean, 0x01, nullptr, boolean(true), bit(YL_GUI_TYPE_SUBFORM)},
    {"minWidth", "Legacy Minimum Width", "Compatibility", kInteger, 0x81, nullptr, integer(0), kFormTypes},
    {"minHeight", "Legacy Minimum Height", "Compatibility", kInteger, 0x81, nullptr, integer(0), kFormTypes},
    {"maxWidth", "Legacy Maximum Width", "Compatibility", kInteger, 0x81, nullptr, integer(0), kFormTypes},
    {"maxHeight", "Legacy Maximum Height", "Compatibility", kInteger, 0x81, nullptr, integer(0), kFormTypes},
    {"resizable", "Resizable", "Behavior", kBoolean, 0x03, nullptr, boolean(true), kFormTypes},
    {"sizeMode", "Size Mode", "Responsive Window", kString, 0x23, "fixed|responsive|fullscreen", text("responsive"), kFormTypes},
    {"viewportWidth", "Viewport Width (%)", "Responsive Window", kNumber, 0x83, nullptr, number(90), kFormTypes},
    {"viewportHeight", "Viewport Height (%)", "Responsive Window", kNumber, 0x83, nullptr, number(86), kFormTypes},
    {"scaleContent", "Scale Absolute Content", "Responsive Window", kBoolean, 0x03, nullptr, boolean(true), kFormTypes},
    {"preserveAspectRatio", "Preserve Aspect Ratio", "Responsive Window", kBoolean, 0x03, nullptr, boolean(true), kFormTypes},
    {"allowUpscale", "Allow Runtime Upscale", "Responsive Window", kBoolean, 0x83, nullptr, boolean(false), bit(YL_GUI_TYPE_WINDOW) | bit(YL_GUI_TYPE_MODALDIALOG)},
    {"theme", "Theme", "Appearance", kString, 0x21, "midnight|dark|aqua|light|ocean|forest|sunset|graphite", text("midnight"), kFormTypes},
    {"modal", "Modal", "Behavior", kBoolean, 0x01, nullptr, boolean(false), kFormTypes},
    {"layout", "Layout", "Layout", kString, 0x2b, "absolute|horizontal|vertical|dock", text("absolute"), kLayoutContainers},
    {"spacing", "Spacing", "Layout", kInteger, 0x0b, nullptr, integer(4), kLayoutContainers},
    {"padding", "Padding", "Layout", kInteger, 0x0b, nullptr, integer(4), kLayoutContainers},
    {"text", "Text", "Appearance", kString, 0x03, nullptr, text(""), bit(YL_GUI_TYPE_LABEL) | bit(YL_GUI_TYPE_BUTTON) | bit(YL_GUI_TYPE_CHECKBOX) | bit(YL_GUI_TYPE_RADIOBUTTON) | bit(YL_GUI_TYPE_MENU) | bit(YL_GUI_TYPE_MENUITEM) | bit(YL_GUI_TYPE_STATUSBAR) | bit(YL_GUI_TYPE_TABPAGE) | bit(YL_GUI_TYPE_TOOLBUTTON) | bit(YL_GUI_TYPE_SUBFORMHOST)},
    {"alignment", "Alignment", "Appearance", kString, 0x23, "left|center|right", text("left"), bit(YL_GUI_TYPE_LABEL)},
    {"wordWrap", "Word Wrap", "Behavior", kBoolean, 0x03, nullptr, boolean(true), bit(YL_GUI_TYPE_LABEL) | bit(YL_GUI_TYPE_TEXTAREA)},
    {"default", "Default", "Behavior", kBoolean, 0x03, nullptr, boolean(false), bit(YL_GUI_TYPE_BUTTON) | bit(YL_GUI_TYPE_TOOLBUTTON)},
    {"checkable", "Checkable", "Behavior", kBoolean, 0x03, nullptr, boolean(false), bit(YL_GUI_TYPE_BUTTON) | bit(YL_GUI_TYPE_TOOLBUTTON)},
    {"text", "Text", "Data", kString, 0x43, nullptr, text(""), bit(YL_GUI_TYPE_TEXTBOX) | bit(YL_GUI_TYPE_TEXTAREA)},
    {"placeholder", "Placeholder", "Appearance", kString, 0x03, nullptr, text(""), bit(YL_GUI_TYPE_TEXTBOX) | bit(YL_GUI_TYPE_TEXTAREA)},
    {"readOnly", "Read Only", "Behavior", kBoolean, 0x03, nullptr, boolean(false), bit(YL_GUI_TYPE_TEXTBOX) | bit(YL_GUI_TYPE_TEXTAREA) | bit(YL_GUI_TYPE_PROPERTYGRID) | bit(YL_GUI_TYPE_DATEPICKER)},
    {"maxLength", "Maximum Length", "Behavior", kInteger, 0x03, nullptr, integer(0), bit(YL_GUI_TYPE_TEXTBOX) | bit(YL_GUI_TYPE_TEXTAREA)},
    {"value", "Date", "Data", kString, 0x03, nullptr, text(""), bit(YL_GUI_TYPE_DATEPICKER)},
    {"minDate", "Minimum Date", "Data", kString, 0x03, nullptr, text(""), bit(YL_GUI_TYPE_DATEPICKER)},
    {"maxDate", "Maximum Date", "Data", kString, 0x03, nullptr, text(""), bit(YL_GUI_TYPE_DATEPICKER)},
    {"password", "Password", "Behavior", kBoolean, 0x03, nullptr, boolean(false), bit(YL_GUI_TYPE_TEXTBOX)},
    {"checked", "Checked", "Data", kBoolean, 0x03, nullptr, boolean(false), bit(YL_GUI_TYPE_CHECKBOX) | bit(YL_GUI_TYPE_RADIOBUTTON) | bit(YL_GUI_TYPE_MENUITEM) | bit(YL_GUI_TYPE_TOOLBUTTON)},
    {"group", "Group", "Behavior", kString, 0x03, nullptr, text(""), bit(YL_GUI_TYPE_CHECKBOX) | bit(YL_GUI_TYPE_RADIOBUTTON)},
    {"editable", "Editable", "Behavior", kBoolean, 0x03, nullptr, boolean(false), bit(YL_GUI_TYPE_COMBOBOX)},
    {"selectedIndex", "Selected Index", "Data", kInteger, 0x03, nullptr, integer(-1), bit(YL_GUI_TYPE_COMBOBOX) | bit(YL_GUI_TYPE_LISTBOX) | bit(YL_GUI_TYPE_TABVIEW) | bit(YL_GUI_TYPE_LISTVIEW)},
    {"placeholder", "Placeholder", "Appearance", kString, 0x03, nullptr, text(""), bit(YL_GUI_TYPE_COMBOBOX)},
    {"multiSelect", "Multiple Selection", "Behavior", kBoolean, 0x03, nullptr, boolean(false), bit(YL_GUI_TYPE_LISTBOX) | bit(YL_GUI_TYPE_TREEVIEW) | bit(YL_GUI_TYPE_LISTVIEW) | bit(YL_GUI_TYPE_TABLEVIEW)},
    {"items", "Items", "Data", kString, 0x43, nullptr, text(""), bit(YL_GUI_TYPE_COMBOBOX) | bit(YL_GUI_TYPE_LISTBOX) | bit(YL_GUI_TYPE_TREEVIEW) | bit(YL_GUI_TYPE_LISTVIEW) | bit(YL_GUI_TYPE_PROPERTYGRID)},
    {"shortcut", "Shortcut", "Commands", kString, 0x03, nullptr, text(""), bit(YL_GUI_TYPE_MENU) | bit(YL_GUI_TYPE_MENUITEM) | bit(YL_GUI_TYPE_TOOLBUTTON)},
    {"separator", "Separator", "Appearance", kBoolean, 0x03, nullptr, boolean(false), bit(YL_GUI_TYPE_MENUITEM)},
    {"command", "Command", "Commands", kString, 0x03, nullptr, text(""), bit(YL_GUI_TYPE_MENUITEM) | bit(YL_GUI_TYPE_TOOLBUTTON)},
    {"minimum", "Minimum", "Data", kInteger, 0x03, nullptr, integer(0), bit(YL_GUI_TYPE_SLIDER)},
    {"maximum", "Maximum", "Data", kInteger, 0x03, nullptr, integer(100), bit(YL_GUI_TYPE_SLIDER)},
    {"value", "Value", "Data", kInteger, 0x03, nullptr, integer(0), bit(YL_GUI_TYPE_SLIDER)},
    {"stepSize", "Step Size", "Data", kInteger, 0x03, nullptr, integer(1), bit(YL_GUI_TYPE_SLIDER)},
    {"tracking", "Track While Dragging", "Behavior", kBoolean, 0x03, nullptr, boolean(true), bit(YL_GUI_TYPE_SLIDER)},
    {"readOnly", "Read Only", "Behavior", kBoolean, 0x03, nullptr, boolean(false), bit(YL_GUI_TYPE_SLIDER)},
    {"orientation", "Orientation", "Layout", kString, 0x23, "horizontal|vertical", text("horizontal"), bit(YL_GUI_TYPE_SLIDER)},
    {"minimum", "Minimum", "Data", kNumber, 0x03, nullptr, number(0), bit(YL_GUI_TYPE_PROGRESSBAR)},
    {"maximum", "Maximum", "Data", kNumber, 0x03, nullptr, number(100), bit(YL_GUI_TYPE_PROGRESSBAR)},
    {"value", "Value", "Data", kNumber, 0x03, nullptr, number(0), bit(YL_GUI_TYPE_PROGRESSBAR)},
    {"indeterminate", "Indeterminate", "Behavior", kBoolean, 0x03, nullptr, boolean(false), bit(YL_GUI_TYPE_PROGRESSBAR)},
    {"source", "Source", "Resources", kString, 0x13, nullptr, text(""), bit(YL_GUI_TYPE_IMAGE) | bit(YL_GUI_TYPE_TABPAGE) | bit(YL_GUI_TYPE_TOOLBUTTON)},
    {"scaleMode", "Scale Mode", "Appearance", kString, 0x23, "none|fit|fill|stretch|center", text("fit"), bit(YL_GUI_TYPE_IMAGE)},
    {"alternateText", "Alternate Text", "Accessibility", kString, 0x03, nullptr, text(""), bit(YL_GUI_TYPE_IMAGE)},
    {"interval", "Interval", "Behavior", kInteger, 0x03, nullptr, integer(1000), bit(YL_GUI_TYPE_TIMER)},
    {"running", "Running", "Behavior", kBoolean, 0x03, nullptr, boolean(false), bit(YL_GUI_TYPE_TIMER)},
    {"repeat", "Repeat", "Behavior", kBoolean, 0x03, nullptr, boolean(true), bit(YL_GUI_TYPE_TIMER)},
    {"tabPosition", "Tab Position", "Appearance", kString, 0x23, "top|bottom|left|right", text("top"), bit(YL_GUI_TYPE_TABVIEW)},
    {"closable", "Closable Tabs", "Behavior", kBoolean, 0x03, nullptr, boolean(false), bit(YL_GUI_TYPE_TABVIEW)},
    {"icon", "Icon", "Resources", kString, 0x13, nullptr, text(""), bit(YL_GUI_TYPE_TABPAGE)},
    {"selectedPath", "Selected Path", "Data", kString, 0x02, nullptr, text(""), bit(YL_GUI_TYPE_TREEVIEW)},
    {"showRoot", "Show Root", "Appearance", kBoolean, 0x03, nullptr, boolean(true), bit(YL_GUI_TYPE_TREEVIEW)},
    {"editable", "Editable", "Behavior", kBoolean, 0x03, nullptr, boolean(false), bit(YL_GUI_TYPE_TREEVIEW) | bit(YL_GUI_TYPE_PROPERTYGRID)},
    {"viewMode", "View Mode", "Appearance", kString, 0x23, "list|icons|details", text("list"), bit(YL_GUI_TYPE_LISTVIEW)},
    {"itemHeight", "Item Height", "Appearance", kInteger, 0x03, nullptr, integer(22), bit(YL_GUI_TYPE_LISTVIEW)},
    {"columns", "Columns", "Data", kString, 0x43, nullptr, text(""), bit(YL_GUI_TYPE_TABLEVIEW)},
    {"rows", "Rows", "Data", kString, 0x43, nullptr, text(""), bit(YL_GUI_TYPE_TABLEVIEW)},
    {"selectedRow", "Selected Row", "Data", kInteger, 0x02, nullptr, integer(-1), bit(YL_GUI_TYPE_TABLEVIEW)},
    {"selectedColumn", "Selected Column", "Data", kInteger, 0x02, nullptr, integer(-1), bit(YL_GUI_TYPE_TABLEVIEW)},
    {"headersVisible", "Headers Visible", "Appearance", kBoolean, 0x03, nullptr, boolean(true), bit(YL_GUI_TYPE_TABLEVIEW)},
    {"gridVisible", "Grid Visible", "Appearance", kBoolean, 0x03, nullptr, boolean(true), bit(YL_GUI_TYPE_TABLEVIEW)},
    {"orientation", "Orientation", "Layout", kString, 0x2b, "horizontal|vertical", text("horizontal"), bit(YL_GUI_TYPE_SPLITTER) | bit(YL_GUI_TYPE_TOOLBAR)},
    {"position", "Position", "Layout", kInteger, 0x0b, nullptr, integer(200), bit(YL_GUI_TYPE_SPLITTER)},
    {"minimumPaneSize", "Minimum Pane Size", "Layout", kInteger, 0x0b, nullptr, integer(40), bit(YL_GUI_TYPE_SPLITTER)},
    {"scrollX", "Scroll X", "Data", kInteger, 0x02, nullptr, integer(0), bit(YL_GUI_TYPE_SCROLLVIEW)},
    {"scrollY", "Scroll Y", "Data", kInteger, 0x02, nullptr, integer(0), bit(YL_GUI_TYPE_SCROLLVIEW)},
    {"horizontalScrollBar", "Horizontal Scroll Bar", "Behavior", kBoolean, 0x03, nullptr, boolean(true), bit(YL_GUI_TYPE_SCROLLVIEW)},
    {"verticalScrollBar", "Vertical Scroll Bar", "Behavior", kBoolean, 0x03, nullptr, boolean(true), bit(YL_GUI_TYPE_SCROLLVIEW)},
    {"movable", "Movable", "Behavior", kBoolean, 0x03, nullptr, boolean(true), bit(YL_GUI_TYPE_TOOLBAR)},
    {"iconSize", "Icon Size", "Appearance", kInteger, 0x03, nullptr, integer(16), bit(YL_GUI_TYPE_TOOLBAR)},
    {"selectedProperty", "Selected Property", "Data", kString, 0x02, nullptr, text(""), bit(YL_GUI_TYPE_PROPERTYGRID)},
    {"categoryMode", "Category Mode", "Appearance", kBoolean, 0x03, nullptr, boolean(true), bit(YL_GUI_TYPE_PROPERTYGRID)},
    {"properties", "Properties", "Data", kString, 0x43, nullptr, text(""), bit(YL_GUI_TYPE_PROPERTYGRID)},
    {"databaseFile", "Database File", "SQLite", kString, 0x11, nullptr, text("${USER_DATA_DIR}/application.sqlite3"), bit(YL_GUI_TYPE_SQLITE)},
    {"openMode", "Open Mode", "SQLite", kString, 0x21, "readwrite-create|readwrite|readonly", text("readwrite-create"), bit(YL_GUI_TYPE_SQLITE)},
    {"autoOpen", "Auto Open", "SQLite", kBoolean, 0x01, nullptr, boolean(true), bit(YL_GUI_TYPE_SQLITE)},
    {"createParentDirectory", "Create Parent Directory", "SQLite", kBoolean, 0x01, nullptr, boolean(true), bit(YL_GUI_TYPE_SQLITE)},
    {"busyTimeout", "Busy Timeout (ms)", "SQLite", kInteger, 0x01, nullptr, integer(5000), bit(YL_GUI_TYPE_SQLITE)},
    {"journalMode", "Journal Mode", "SQLite", kString, 0x21, "DELETE|TRUNCATE|PERSIST|MEMORY|WAL|OFF", text("WAL"), bit(YL_GUI_TYPE_SQLITE)},
    {"foreignKeys", "Foreign Keys", "SQLite", kBoolean, 0x01, nullptr, boolean(true), bit(YL_GUI_TYPE_SQLITE)},
    {"synchronous", "Synchronous", "SQLite", kString, 0x21, "OFF|NORMAL|FULL|EXTRA", text("NORMAL"), bit(YL_GUI_TYPE_SQLITE)},
    {"initializationScript", "Initialization Script", "SQLite", kString, 0x11, nullptr, text(""), bit(YL_GUI_TYPE_SQLITE)},
    {"endpoint", "Endpoint", "VarnoDB", kString, 0x21, "server|router", text("server"), bit(YL_GUI_TYPE_VARNODB)},
    {"host", "Host", "VarnoDB", kString, 0x01, nullptr, text("127.0.0.1"), bit(YL_GUI_TYPE_VARNODB)},
    {"port", "Port", "VarnoDB", kInteger, 0x01, nullptr, integer(9192), bit(YL_GUI_TYPE_VARNODB)},
    {"database", "Database", "VarnoDB", kString, 0x01, nullptr, text("default"), bit(YL_GUI_TYPE_VARNODB)},
    {"username", "Username", "VarnoDB", kString, 0x01, nullptr, text("appuser"), bit(YL_GUI_TYPE_VARNODB)},
    {"password", "Password / Environment Reference", "VarnoDB", kString, 0x81, nullptr, text("${ENV:QARVI_VARNODB_PASSWORD}"), bit(YL_GUI_TYPE_VARNODB)},
    {"tls", "TLS", "VarnoDB", kBoolean, 0x01, nullptr, boolean(true), bit(YL_GUI_TYPE_VARNODB)},
    {"verifyTLS", "Verify TLS Certificate", "VarnoDB", kBoolean, 0x01, nullptr, boolean(true), bit(YL_GUI_TYPE_VARNODB)},
    {"caFile", "CA File", "VarnoDB", kString, 0x11, nullptr, text(""), bit(YL_GUI_TYPE_VARNODB)},
    {"tlsServerName", "TLS Server Name", "VarnoDB", kString, 0x01, nullptr, text(""), bit(YL_GUI_TYPE_VARNODB)},
    {"clientCertificate", "Client Certificate", "VarnoDB", kString, 0x91, nullptr, text(""), bit(YL_GUI_TYPE_VARNODB)},
    {"clientKey", "Client Key", "VarnoDB", kString, 0x91, nullptr, text(""), bit(YL_GUI_TYPE_VARNODB)},
    {"autoOpen", "Auto Connect", "VarnoDB", kBoolean, 0x01, nullptr, boolean(true), bit(YL_GUI_TYPE_VARNODB)},
    {"connectTimeout", "Connect Timeout (ms)", "VarnoDB", kInteger, 0x01, nullptr, integer(10000), bit(YL_GUI_TYPE_VARNODB)},
    {"queryTimeout", "Query Timeout (ms)", "VarnoDB", kInteger, 0x01, nullptr, integer(30000), bit(YL_GUI_TYPE_VARNODB)},
    {"maxMessageBytes", "Maximum Message Bytes", "VarnoDB", kInteger, 0x81, nullptr, integer(8388608), bit(YL_GUI_TYPE_VARNODB)},
    {"host", "Host", "PostgreSQL", kString, 0x01, nullptr, text("127.0.0.1"), bit(YL_GUI_TYPE_POSTGRESQL)},
    {"port", "Port", "PostgreSQL", kInteger, 0x01, nullptr, integer(5432), bit(YL_GUI_TYPE_POSTGRESQL)},
    {"database", "Database", "PostgreSQL", kString, 0x01, nullptr, text("postgres"), bit(YL_GUI_TYPE_POSTGRESQL)},
    {"username", "Username", "PostgreSQL", kString, 0x01, nullptr, text("appuser"), bit(YL_GUI_TYPE_POSTGRESQL)},
    {"password", "Password / Environment Reference", "PostgreSQL", kString, 0x81, nullptr, text("${ENV:QARVI_DBPOSTGRES_PASSWORD}"), bit(YL_GUI_TYPE_POSTGRESQL)},
    {"schema", "Schema", "PostgreSQL", kString, 0x01, nullptr, text("public"), bit(YL_GUI_TYPE_POSTGRESQL)},
    {"sslMode", "SSL Mode", "PostgreSQL", kString, 0x21, "disable|allow|prefer|require|verify-ca|verify-full", text("prefer"), bit(YL_GUI_TYPE_POSTGRESQL)},
    {"sslRootCert", "Root CA File", "PostgreSQL", kString, 0x91, nullptr, text(""), bit(YL_GUI_TYPE_POSTGRESQL)},
    {"sslCert", "Client Certificate", "PostgreSQL", kString, 0x91, nullptr, text(""), bit(YL_GUI_TYPE_POSTGRESQL)},
    {"sslKey", "Client Key", "PostgreSQL", kString, 0x91, nullptr, text(""), bit(YL_GUI_TYPE_POSTGRESQL)},
    {"applicationName", "Application Name", "PostgreSQL", kString, 0x01, nullptr, text("Qarvi"), bit(YL_GUI_TYPE_POSTGRESQL)},
    {"autoOpen", "Auto Connect", "PostgreSQL", kBoolean, 0x01, nullptr, boolean(true), bit(YL_GUI_TYPE_POSTGRESQL)},
    {"connectTimeout", "Connect Timeout (ms)", "PostgreSQL", kInteger, 0x01, nullptr, integer(10000), bit(YL_GUI_TYPE_POSTGRESQL)},
    {"queryTimeout", "Query Timeout (ms)", "PostgreSQL", kInteger, 0x01, nullptr, integer(30000), bit(YL_GUI_TYPE_POSTGRESQL)},
    {"readOnly", "Read Only", "PostgreSQL", kBoolean, 0x81, nullptr, boolean(false), bit(YL_GUI_TYPE_POSTGRESQL)},
    {"graphType", "Graph Type", "Graph", kString, 0x21, "line|bar|pie|candle", text("line"), bit(YL_GUI_TYPE_GRAPH)},
    {"title", "Title", "Graph", kString, 0x03, nullptr, text(""), bit(YL_GUI_TYPE_GRAPH)},
    {"showLegend", "Show Legend", "Graph", kBoolean, 0x01, nullptr, boolean(true), bit(YL_GUI_TYPE_GRAPH)},
    {"showGrid", "Show Grid", "Graph", kBoolean, 0x01, nullptr, boolean(true), bit(YL_GUI_TYPE_GRAPH)},
    {"animation", "Animate Updates", "Graph", kBoolean, 0x01, nullptr, boolean(true), bit(YL_GUI_TYPE_GRAPH)},
    {"smooth", "Smooth Lines", "Graph", kBoolean, 0x01, nullptr, boolean(false), bit(YL_GUI_TYPE_GRAPH)},
    {"stacked", "Stack Bars", "Graph", kBoolean, 0x01, nullptr, boolean(false), bit(YL_GUI_TYPE_GRAPH)},
    {"lineWidth", "Line Width", "Graph", kNumber, 0x01, nullptr, number(2), bit(YL_GUI_TYPE_GRAPH)},
    {"maxPoints", "Maximum Points", "Graph", kInteger, 0x01, nullptr, integer(1000), bit(YL_GUI_TYPE_GRAPH)},
    {"xAxisTitle", "X Axis Title", "Graph", kString, 0x01, nullptr, text(""), bit(YL_GUI_TYPE_GRAPH)},
    {"yAxisTitle", "Y Axis Title", "Graph", kString, 0x01, nullptr, text(""), bit(YL_GUI_TYPE_GRAPH)},
    {"palette", "Palette", "Graph", kString, 0x21, "theme|classic|cool|warm|market|monochrome", text("theme"), bit(YL_GUI_TYPE_GRAPH)},
    {"emptyText", "Empty Text", "Graph", kString, 0x01, nullptr, text("No data"), bit(YL_GUI_TYPE_GRAPH)},
    {"url", "URL", "WebSocket", kString, 0x01, nullptr, text("ws://127.0.0.1:8080/"), bit(YL_GUI_TYPE_WEBSOCKETCLIENT)},
    {"autoConnect", "Auto Connect", "WebSocket", kBoolean, 0x01, nullptr, boolean(false), bit(YL_GUI_TYPE_WEBSOCKETCLIENT)},
    {"subprotocols", "Subprotocols", "WebSocket", kString, 0x01, nullptr, text(""), bit(YL_GUI_TYPE_WEBSOCKETCLIENT)},
    {"verifyTLS", "Verify TLS", "TLS", kBoolean, 0x81, nullptr, boolean(true), bit(YL_GUI_TYPE_WEBSOCKETCLIENT)},
    {"caFile", "CA File", "TLS", kString, 0x91, nullptr, text(""), bit(YL_GUI_TYPE_WEBSOCKETCLIENT)},
    {"tlsServerName", "TLS Server Name", "TLS", kString, 0x81, nullptr, text(""), bit(YL_GUI_TYPE_WEBSOCKETCLIENT)},
    {"clientCertificate", "Client Certificate", "TLS", kString, 0x91, nullptr, text(""), bit(YL_GUI_TYPE_WEBSOCKETCLIENT)},
    {"clientKey", "Client Key", "TLS", kString, 0x91, nullptr, text(""), bit(YL_GUI_TYPE_WEBSOCKETCLIENT)},
    {"connectTimeout", "Connect Timeout (ms)", "WebSocket", kInteger, 0x81, nullptr, integer(10000), bit(YL_GUI_TYPE_WEBSOCKETCLIENT)},
    {"ioTimeout", "I/O Timeout (ms)", "WebSocket", kInteger, 0x81, nullptr, integer(30000), bit(YL_GUI_TYPE_WEBSOCKETCLIENT)},
    {"pingInterval", "Ping Interval (ms)", "WebSocket", kInteger, 0x81, nullptr, integer(0), bit(YL_GUI_TYPE_WEBSOCKETCLIENT)},
    {"maxMessageBytes", "Maximum Message Bytes", "WebSocket", kInteger, 0x81, nullptr, integer(8388608), bit(YL_GUI_TYPE_WEBSOCKETCLIENT)},
    {"queueLimit", "Queue Limit", "WebSocket", kInteger, 0x81, nullptr, integer(1024), bit(YL_GUI_TYPE_WEBSOCKETCLIENT)},
    {"reconnect", "Reconnect", "Reconnect", kBoolean, 0x81, nullptr, boolean(false), bit(YL_GUI_TYPE_WEBSOCKETCLIENT)},
    {"reconnectDelay", "Reconnect Delay (ms)", "Reconnect", kInteger, 0x81, nullptr, integer(1000), bit(YL_GUI_TYPE_WEBSOCKETCLIENT)},
    {"maxReconnectAttempts", "Maximum Reconnect Attempts", "Reconnect", kInteger, 0x81, nullptr, integer(0), bit(YL_GUI_TYPE_WEBSOCKETCLIENT)},
};
// clang-format on

constexpr size_t kControlCount = sizeof kControls / sizeof kControls[0];
// Derived from the array itself, so loops and counts follow the table without a number to
// maintain.
constexpr size_t kEventCount = sizeof kEvents / sizeof kEvents[0];
constexpr size_t kPropertyCount = sizeof kProperties / sizeof kProperties[0];
// Stops the build when a row is added or lost by accident; an intended change has to update the
// number here too. The 39 controls are ids 1 to 40 without 31.
static_assert(kControlCount == 39 && kEventCount == 30 && kPropertyCount == 177, "schema table sizes");

// The row of a type id, or NULL when the id has none. The public functions also use it as the test
// for a known type, which must come before any call of applies() with an id from outside.
const ControlRow* control_row(YLGuiControlType type) {
  // Turns away 0 and ids beyond the table without a scan.
  if (type < 1 || type > 40) return nullptr;
  // A search rather than an index of id - 1, because the gap at 31 shifts the later rows: id 30 is
  // at index 29 but id 32 is at index 30. Id 31 passes the range test above and ends in the NULL
  // below.
  for (const ControlRow& row : kControls) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

// Reads the bit that bit() sets. The type must be 1 to 40, otherwise the shift count could be
// outside the mask. The callers ensure this with control_row() or by passing the type of an
// existing row. For type 25 the mask is shifted by 24 and its lowest bit is tested.
bool applies(uint64_t mask, YLGuiControlType type) {
  return (mask >> (type - 1) & 1) != 0;
}

/* The index-th row of `rows` that applies to `type`, or NULL. */
template <typename Row, size_t N>
const Row* applicable_at(const Row (&rows)[N], YLGuiControlType type, size_t index) {
  // Walks in table order, which is what makes an index stable for a given type.
  for (const Row& row : rows) {
    // The decrement is reached only for a row that applies, so index counts applicable rows and
    // not table rows. For Timer and index 4 the rows x, y, width and height bring it down to 0,
    // every later row is skipped without a decrement, and interval is returned.
    if (applies(row.applies_to, type) && index-- == 0) return &row;
  }
  // The type has too few applicable rows, so an index equal to the count or above ends here.
  return nullptr;
}

/* The first row of `rows` named exactly `name` that applies to `type`, or NULL. */
template <typename Row, size_t N>
const Row* applicable_named(const Row (&rows)[N], YLGuiControlType type, const char* name) {
  for (const Row& row : rows) {
    // The mask is tested before the name, since the name alone may be ambiguous: for a TextBox,
    // "password" has to reach the boolean row and not the string row of a database type. The
    // comparison is case-sensitive, unlike that for control names. Neither pointer may be NULL,
    // which callers check beforehand.
    if (applies(row.applies_to, type) && std::strcmp(row.name, name) == 0) return &row;
  }
  return nullptr;
}

// The number of rows that applicable_at can return for this type, so valid indexes run from 0 to
// one less. It is counted by a full scan on each call and cannot drift from the masks. The type
// must already be known to be valid.
template <typename Row, size_t N>
size_t applicable_count(const Row (&rows)[N], YLGuiControlType type) {
  size_t count = 0;
  for (const Row& row : rows) count += applies(row.applies_to, type) ? 1 : 0;
  return count;
}

// Copies a row into the caller's record. The record must already have been checked for NULL and
// size, because the assignment writes all of its members. The two counts are not stored in the row
// but computed from the tables: Timer yields 7 properties and 1 event.
void fill(const ControlRow& row, YLGuiControlTypeInfo* info) {
  // The assignment below replaces the whole record, including struct_size, so the caller's own
  // value is read first and put back, even when it is larger than the required minimum.
  uint32_t size = info->struct_size;
  *info = YLGuiControlTypeInfo{size,
                               row.type,
                               row.name,
                               row.display_name,
                               row.category,
                               row.flags,
                               row.default_width,
                               row.default_height,
                               applicable_count(kProperties, row.type),
                               applicable_count(kEvents, row.type)};
}

// The property version, under the same precondition of a checked record. All four default members
// are copied, and those that do not fit value_type arrive as NULL, 0 or false. For the Slider's
// maximum the text is NULL, the integer 100, the number 0 and the boolean false.
void fill(const PropertyRow& row, YLGuiPropertyInfo* info) {
  uint32_t size = info->struct_size;
  *info = YLGuiPropertyInfo{size,
                            row.name,
                            row.display_name,
                            row.category,
                            row.value_type,
                            row.flags,
                            row.allowed_values,
                            row.value.text,
                            row.value.integer,
                            row.value.number,
                            row.value.boolean};
}

// The event version. The mask is not passed on; callers learn which types have the event through
// yl_form_event_allowed or by listing a type's events.
void fill(const EventRow& row, YLGuiEventInfo* info) {
  uint32_t size = info->struct_size;
  *info = YLGuiEventInfo{size, row.name, row.display_name, row.id, row.flags};
}

// The caller has to set struct_size before calling, as it states how much memory may be written. A
// larger size is accepted, so a caller built with a longer record still works, while a shorter one
// is refused before anything is written.
bool control_record_fits(const YLGuiControlTypeInfo* info) {
  return info != nullptr && info->struct_size >= YL_GUI_CONTROL_TYPE_INFO_STRUCT_SIZE;
}

/* The event row with this id, searched through the types 1 to 40 in order and each type's applicable
 * events in table order: the first applicable row with the id is the row itself, whichever type finds
 * it, since every id stands in one row. */
const EventRow* event_row_by_id(YLGuiEventKind id) {
  for (const EventRow& row : kEvents) {
    // A row whose mask is empty belongs to no control type and is treated as absent.
    if (row.id == id && row.applies_to != 0) return &row;
  }
  return nullptr;
}

}  // namespace
}  // namespace qarvi::forms

using namespace qarvi::forms;

extern "C" {

// The version this schema was built as, in the form that yl_gui_schema_is_compatible takes apart.
uint32_t yl_gui_schema_version(void) {
  return YL_GUI_SCHEMA_VERSION;
}

// Splits the version into a major part in the upper 16 bits and a minor part in the lower 16. The
// major part has to match exactly, while any minor part up to the limit is accepted.
bool yl_gui_schema_is_compatible(uint32_t requested_version) {
  // 0x0001000A passes with major 1 and minor 10; 0x0001000B fails on the minor part and 0x00020000
  // on the major part. Both limits are literals, so changing YL_GUI_SCHEMA_VERSION does not move
  // them.
  return (requested_version >> 16) == 1 && (requested_version & 0xFFFFu) <= 10;
}

// The bound for yl_gui_schema_control_at. It is a number of rows and not the highest type id,
// which is 40.
size_t yl_gui_schema_control_count(void) {
  return kControlCount;
}

// Takes a position in the table, not a type id: index 30 yields SubFormHost, whose id is 32. To
// visit all types, callers run from 0 to the control count and read the id from the record.
bool yl_gui_schema_control_at(size_t index, YLGuiControlTypeInfo* info) {
  // Both checks come before the row is read, so on failure the caller's record is left as it was.
  // The other record-filling lookups behave the same way.
  if (index >= kControlCount || !control_record_fits(info)) return false;
  fill(kControls[index], info);
  return true;
}

// The lookup for a known id. An id without a row, such as 0, 31 or 41, gives false.
bool yl_gui_schema_control_by_type(YLGuiControlType type, YLGuiControlTypeInfo* info) {
  const ControlRow* row = control_row(type);
  if (row == nullptr || !control_record_fits(info)) return false;
  fill(*row, info);
  return true;
}

// Finds a type by its schema name and yields its id along with the rest of the record. A NULL name
// or an unsuitable record gives false.
bool yl_gui_schema_control_by_name(const char* name, YLGuiControlTypeInfo* info) {
  if (name == nullptr || !control_record_fits(info)) return false;
  for (const ControlRow& row : kControls) {
    // Case is ignored here only; property and event names have to match exactly. Control names
    // must therefore differ by more than case, or the later row could not be found by name.
    if (yl_ascii_iequal(row.name, name)) {
      fill(row, info);
      return true;
    }
  }
  return false;
}

// Gives 0 for an unknown type, which a caller's loop over the properties can use without a
// separate check. The type test also keeps an invalid id away from the mask shift.
size_t yl_gui_schema_property_count(YLGuiControlType type) {
  return control_row(type) != nullptr ? applicable_count(kProperties, type) : 0;
}

// Lists a type's properties by position, from 0 up to the count above. Each call scans from the
// start of the table, so a full listing repeats the scan once per property.
bool yl_gui_schema_property_at(YLGuiControlType type, size_t index, YLGuiPropertyInfo* info) {
  if (info == nullptr || info->struct_size < YL_GUI_PROPERTY_INFO_STRUCT_SIZE || control_row(type) == nullptr)
    return false;
  // The index is relative to the type: index 0 is x for every type, since the first row applies to
  // all, while index 4 is visible for a Label but interval for a Timer.
  const PropertyRow* row = applicable_at(kProperties, type, index);
  if (row == nullptr) return false;
  fill(*row, info);
  return true;
}

// The lookup by name within one type. The type is required because the same name can mean another
// value type or default elsewhere: port is 9192 for VarnoDB and 5432 for PostgreSQL.
bool yl_gui_schema_property_by_name(YLGuiControlType type, const char* name, YLGuiPropertyInfo* info) {
  if (name == nullptr || info == nullptr || info->struct_size < YL_GUI_PROPERTY_INFO_STRUCT_SIZE ||
      control_row(type) == nullptr)
    return false;
  const PropertyRow* row = applicable_named(kProperties, type, name);
  // Reached for a name that exists only on other types as well as for one that exists nowhere;
  // callers cannot tell the two apart.
  if (row == nullptr) return false;
  fill(*row, info);
  return true;
}

// Zero for an unknown type, and also for known types that no event mask names, such as Panel or
// SQLite.
size_t yl_gui_schema_event_count(YLGuiControlType type) {
  return control_row(type) != nullptr ? applicable_count(kEvents, type) : 0;
}

// Lists a type's events by position, with the same checks and numbering as the property version.
// The order is that of the table and not of the event ids: a Slider starts with id 34 and goes on
// with 8.
bool yl_gui_schema_event_at(YLGuiControlType type, size_t index, YLGuiEventInfo* info) {
  if (info == nullptr || info->struct_size < YL_GUI_EVENT_INFO_STRUCT_SIZE || control_row(type) == nullptr)
    return false;
  const EventRow* row = applicable_at(kEvents, type, index);
  if (row == nullptr) return false;
  fill(*row, info);
  return true;
}

// Looks an event up within one type, so "timerTick" is found for Timer and gives false for Button.
// The spelling has to match exactly, including case.
bool yl_gui_schema_event_by_name(YLGuiControlType type, const char* name, YLGuiEventInfo* info) {
  if (name == nullptr || info == nullptr || info->struct_size < YL_GUI_EVENT_INFO_STRUCT_SIZE ||
      control_row(type) == nullptr)
    return false;
  const EventRow* row = applicable_named(kEvents, type, name);
  if (row == nullptr) return false;
  fill(*row, info);
  return true;
}

// Tells whether one type may be placed directly inside another. The relation is one-way and covers
// a single level: ToolBar accepts ToolButton but not Button, and MenuItem accepts MenuItem, which
// allows nested menus.
bool yl_gui_schema_child_allowed(YLGuiControlType parent, YLGuiControlType child) {
  const ControlRow* row = control_row(parent);
  // The child is looked up as well, although its row is not used, so that an id such as 0 never
  // reaches the shift in applies().
  return row != nullptr && control_row(child) != nullptr && applies(row->allowed_children, child);
}

// Asks for all bits of the mask at once, not for any one of them. An unknown type gives false
// whatever the mask.
bool yl_gui_schema_control_has_flag(YLGuiControlType type, uint32_t mask) {
  const ControlRow* row = control_row(type);
  // Button has flags 0x06, so mask 0x02 gives true, while mask 0x03 leaves 0x02 after the AND,
  // differs from the mask and gives false. A mask of 0 is true for every known type.
  return row != nullptr && (row->flags & mask) == mask;
}

// Never returns NULL, so the result can go straight into a message. "Unknown" is not itself a
// schema name and converts back to 0.
const char* yl_form_control_type_name(YLGuiControlType type) {
  const ControlRow* row = control_row(type);
  return row != nullptr ? row->name : "Unknown";
}

// The reverse of the function above, using the same case-insensitive match. It returns 0 for a
// NULL or unknown name, which no row uses as an id.
YLGuiControlType yl_form_control_type_from_name(const char* name) {
  YLGuiControlTypeInfo info{};
  // The lookup refuses a record whose struct_size is too small, so without this line every name
  // would come back as 0.
  info.struct_size = YL_GUI_CONTROL_TYPE_INFO_STRUCT_SIZE;
  return yl_gui_schema_control_by_name(name, &info) ? info.type : 0;
}

// Works without a control type because each event id stands in one row. Ids without a row, such as
// 0 or 25, give "unknown", and the result is never NULL.
const char* yl_form_event_type_name(YLGuiEventKind event) {
  const EventRow* row = event_row_by_id(event);
  return row != nullptr ? row->name : "unknown";
}

// Searches all events regardless of control type, which is enough because no event name is
// repeated in the table. It says nothing about whether a given control has the event;
// yl_form_event_allowed answers that.
YLGuiEventKind yl_form_event_type_from_name(const char* name) {
  if (name == nullptr) return 0;
  for (const EventRow& row : kEvents) {
    // An exact comparison, so "Clicked" is not found while "clicked" gives 4. Rows that belong to
    // no type are passed over, as in the search by id.
    if (row.applies_to != 0 && std::strcmp(row.name, name) == 0) return row.id;
  }
  return 0;
}

// Fixed upper-case names for the value types, returned as literals that need no freeing.
const char* yl_form_property_type_name(YLGuiPropertyType type) {
  switch (type) {
    case YL_GUI_PROPERTY_STRING:
      return "STRING";
    case YL_GUI_PROPERTY_INTEGER:
      return "INTEGER";
    case YL_GUI_PROPERTY_NUMBER:
      return "NUMBER";
    case YL_GUI_PROPERTY_BOOLEAN:
      return "BOOLEAN";
    // Catches numbers outside the known set, so a value read from elsewhere still produces a text
    // and not a NULL.
    default:
      return "UNKNOWN";
  }
}

// Forwards to the schema function, so both entry points answer from the same masks and cannot
// disagree.
bool yl_form_child_type_allowed(YLGuiControlType parent, YLGuiControlType child) {
  return yl_gui_schema_child_allowed(parent, child);
}

// A lighter lookup for callers that need only the value type of a property, with no record to size
// and fill. Asking for "value" gives STRING for DatePicker and INTEGER for Slider, and false for
// Timer.
bool yl_form_property_schema(YLGuiControlType type, const char* name, YLGuiPropertyType* value_type) {
  // The type has to be verified before applicable_named shifts by it, and the name before it is
  // compared. The output is written only on success, so a caller must not read it after false.
  if (value_type == nullptr || control_row(type) == nullptr || name == nullptr) return false;
  const PropertyRow* row = applicable_named(kProperties, type, name);
  if (row == nullptr) return false;
  *value_type = row->value_type;
  return true;
}

// Checks an event id against a control type: 15 is allowed for Timer and refused for Button. An id
// that no row has simply gives false.
bool yl_form_event_allowed(YLGuiControlType type, YLGuiEventKind event) {
  // Needed before the loop, since applies() would otherwise shift by a count taken from an
  // unchecked id.
  if (control_row(type) == nullptr) return false;
  for (const EventRow& row : kEvents) {
    // The id is compared first, so the mask is consulted only for the matching row. If that row
    // does not cover the type, the loop runs on to the false at the end, as no other row has the
    // same id.
    if (row.id == event && applies(row.applies_to, type)) return true;
  }
  return false;
}

}  // extern "C"
