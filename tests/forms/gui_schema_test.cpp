// The GUI schema: per-type counts and defaults, the lookups' rules on names, ids and record sizes, the
// child rules, flags and the form layer's name functions.
#include "forms/gui_schema.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>

namespace {

// Queries the GUI schema tables and compares them with literal rows, so a change to the schema has
// to be repeated here. The lookups fill a record supplied by the caller and check its struct_size
// first; control_info, property_info and event_info therefore return zeroed records with that size
// already set. The tests go from whole-table counts to sampled rows, then to refused lookups,
// nesting rules, and the name functions that the form layer puts on top. Control types are written
// as bare ids; the first table pairs each id with its name.
YLGuiControlTypeInfo control_info() {
  YLGuiControlTypeInfo info{};
  info.struct_size = YL_GUI_CONTROL_TYPE_INFO_STRUCT_SIZE;
  return info;
}
YLGuiPropertyInfo property_info() {
  YLGuiPropertyInfo info{};
  info.struct_size = YL_GUI_PROPERTY_INFO_STRUCT_SIZE;
  return info;
}
YLGuiEventInfo event_info() {
  YLGuiEventInfo info{};
  info.struct_size = YL_GUI_EVENT_INFO_STRUCT_SIZE;
  return info;
}

// Rows are listed in ascending id order, but id 31 is not used. Index and id therefore drift
// apart: up to ModalDialog the index is id - 1, while SubFormHost, id 32, sits at index 30 and
// Slider, id 40, at index 38.
TEST(GuiSchema, EveryTypeHasItsPropertyAndEventCounts) {
  struct Case {
    const char* name;
    YLGuiControlType type;
    size_t properties;
    size_t events;
  } cases[] = {
      {"Window", 1, 39, 3},         {"Panel", 2, 23, 0},        {"Label", 3, 23, 5},
      {"Button", 4, 23, 9},         {"TextBox", 5, 25, 9},      {"TextArea", 6, 25, 9},
      {"CheckBox", 7, 23, 9},       {"RadioButton", 8, 23, 9},  {"ComboBox", 9, 24, 8},
      {"ListBox", 10, 23, 9},       {"MenuBar", 11, 20, 0},     {"Menu", 12, 22, 0},
      {"MenuItem", 13, 25, 5},      {"StatusBar", 14, 21, 0},   {"ProgressBar", 15, 24, 0},
      {"Image", 16, 23, 5},         {"Timer", 17, 7, 1},        {"TabView", 18, 23, 9},
      {"TabPage", 19, 26, 0},       {"TreeView", 20, 25, 13},   {"ListView", 21, 25, 11},
      {"TableView", 22, 27, 12},    {"Splitter", 23, 23, 9},    {"ScrollView", 24, 24, 8},
      {"ToolBar", 25, 26, 0},       {"ToolButton", 26, 27, 10}, {"DockPanel", 27, 23, 0},
      {"PropertyGrid", 28, 26, 10}, {"PopupMenu", 29, 20, 0},   {"ModalDialog", 30, 37, 3},
      {"SubFormHost", 32, 21, 0},   {"SubForm", 33, 25, 3},     {"SQLite", 34, 13, 0},
      {"VarnoDB", 35, 20, 0},       {"Graph", 36, 33, 7},       {"WebSocketClient", 37, 20, 0},
      {"PostgreSQL", 38, 19, 0},    {"DatePicker", 39, 24, 9},  {"Slider", 40, 27, 8},
  };
  // Stops here on a wrong count, because every later row would be compared with the wrong type.
  ASSERT_EQ(yl_gui_schema_control_count(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    YLGuiControlTypeInfo info = control_info();
    ASSERT_TRUE(yl_gui_schema_control_at(i, &info)) << c.name;
    EXPECT_STREQ(info.name, c.name);
    EXPECT_EQ(info.type, c.type) << c.name;
    EXPECT_EQ(info.property_count, c.properties) << c.name;
    EXPECT_EQ(info.event_count, c.events) << c.name;
    // The counts are available from the type's row and from separate functions; both have to give
    // the same number.
    EXPECT_EQ(yl_gui_schema_property_count(c.type), c.properties) << c.name;
    EXPECT_EQ(yl_gui_schema_event_count(c.type), c.events) << c.name;
    // Within one type every property name occurs once.
    std::set<std::string> names;
    for (size_t k = 0; k < c.properties; ++k) {
      YLGuiPropertyInfo property = property_info();
      ASSERT_TRUE(yl_gui_schema_property_at(c.type, k, &property));
      // insert reports false in second when the name is already in the set, which is how a
      // duplicate is caught.
      EXPECT_TRUE(names.insert(property.name).second) << c.name << "." << property.name;
      // A row carries allowed values exactly when it is enumerated.
      EXPECT_EQ(property.allowed_values != nullptr, (property.flags & YL_GUI_PROPERTY_ENUMERATED) != 0)
          << property.name;
      // A string property without a meaningful default still has an empty text rather than null,
      // so null reliably means that the property is not a string.
      EXPECT_EQ(property.default_text != nullptr, property.value_type == YL_GUI_PROPERTY_STRING)
          << property.name;
    }
    // The count itself is the first index past the end. A fresh record is used so that the refusal
    // cannot come from its size.
    YLGuiPropertyInfo past = property_info();
    EXPECT_FALSE(yl_gui_schema_property_at(c.type, c.properties, &past)) << c.name;
  }
}

// Samples rows of differing kinds. Flags are compared as whole words, so one extra bit fails just
// as a missing one does.
TEST(GuiSchema, ControlRowsCarryFlagsSizesAndNames) {
  struct Case {
    YLGuiControlType type;
    const char* display_name;
    const char* category;
    uint32_t flags;
    // The Timer and Popup Menu rows have a default size of zero by zero.
    int32_t width;
    int32_t height;
  } cases[] = {
      {1, "Window", "Containers", 0x11, 800, 600},
      {5, "Text Box", "Input", 0x06, 180, 28},
      {17, "Timer", "Nonvisual", 0x08, 0, 0},
      {29, "Popup Menu", "IDE Commands", 0x69, 0, 0},
      {32, "Legacy Subform Host", "Compatibility", 0x41, 520, 360},
      {36, "Graph", "Data Visualization", 0x46, 480, 280},
      {40, "Slider", "Input", 0x06, 220, 32},
  };
  for (const Case& c : cases) {
    YLGuiControlTypeInfo info = control_info();
    ASSERT_TRUE(yl_gui_schema_control_by_type(c.type, &info)) << c.type;
    EXPECT_STREQ(info.display_name, c.display_name);
    EXPECT_STREQ(info.category, c.category);
    EXPECT_EQ(info.flags, c.flags) << c.type;
    EXPECT_EQ(info.default_width, c.width) << c.type;
    EXPECT_EQ(info.default_height, c.height) << c.type;
    // A lookup leaves the size word at the value the caller put in.
    EXPECT_EQ(info.struct_size, YL_GUI_CONTROL_TYPE_INFO_STRUCT_SIZE);
  }
}

// Some names appear under two types on purpose, because a property's row depends on its control:
// "text" has other flags and another category on TextBox than on Label, and "maximum" is a NUMBER
// on ProgressBar but an INTEGER on Slider.
TEST(GuiSchema, PropertyRowsCarryTheirDefaults) {
  struct Case {
    YLGuiControlType type;
    const char* name;
    YLGuiPropertyType value_type;
    uint32_t flags;
    const char* category;
    const char* text;  // STRING rows
    // One double serves three value types. The whole numbers used here are exact in a double, so
    // the cast back to an integer loses nothing, and any nonzero value stands for true.
    double value;      // INTEGER, NUMBER and BOOLEAN rows
    // The choices joined by '|', order included; null for a property that is not enumerated.
    const char* allowed;
  } cases[] = {
      {1, "width", YL_GUI_PROPERTY_INTEGER, 0x0f, "Layout", nullptr, 100, nullptr},
      {3, "fontSize", YL_GUI_PROPERTY_NUMBER, 0x07, "Appearance", nullptr, 13, nullptr},
      {3, "visible", YL_GUI_PROPERTY_BOOLEAN, 0x07, "Behavior", nullptr, 1, nullptr},
      {5, "text", YL_GUI_PROPERTY_STRING, 0x43, "Data", "", 0, nullptr},
      {3, "text", YL_GUI_PROPERTY_STRING, 0x03, "Appearance", "", 0, nullptr},
      {3, "alignment", YL_GUI_PROPERTY_STRING, 0x23, "Appearance", "left", 0, "left|center|right"},
      {1, "title", YL_GUI_PROPERTY_STRING, 0x03, "Appearance", "Qarvi Application", 0, nullptr},
      {1, "theme", YL_GUI_PROPERTY_STRING, 0x21, "Appearance", "midnight", 0,
       "midnight|dark|aqua|light|ocean|forest|sunset|graphite"},
      {1, "viewportHeight", YL_GUI_PROPERTY_NUMBER, 0x83, "Responsive Window", nullptr, 86, nullptr},
      {9, "selectedIndex", YL_GUI_PROPERTY_INTEGER, 0x03, "Data", nullptr, -1, nullptr},
      {15, "maximum", YL_GUI_PROPERTY_NUMBER, 0x03, "Data", nullptr, 100, nullptr},
      {40, "maximum", YL_GUI_PROPERTY_INTEGER, 0x03, "Data", nullptr, 100, nullptr},
      {22, "selectedRow", YL_GUI_PROPERTY_INTEGER, 0x02, "Data", nullptr, -1, nullptr},
      {34, "databaseFile", YL_GUI_PROPERTY_STRING, 0x11, "SQLite", "${USER_DATA_DIR}/application.sqlite3", 0,
       nullptr},
      {34, "journalMode", YL_GUI_PROPERTY_STRING, 0x21, "SQLite", "WAL", 0,
       "DELETE|TRUNCATE|PERSIST|MEMORY|WAL|OFF"},
      {35, "port", YL_GUI_PROPERTY_INTEGER, 0x01, "VarnoDB", nullptr, 9192, nullptr},
      {38, "password", YL_GUI_PROPERTY_STRING, 0x81, "PostgreSQL", "${ENV:QARVI_DBPOSTGRES_PASSWORD}", 0,
       nullptr},
      {38, "sslMode", YL_GUI_PROPERTY_STRING, 0x21, "PostgreSQL", "prefer", 0,
       "disable|allow|prefer|require|verify-ca|verify-full"},
      {36, "lineWidth", YL_GUI_PROPERTY_NUMBER, 0x01, "Graph", nullptr, 2, nullptr},
      {36, "emptyText", YL_GUI_PROPERTY_STRING, 0x01, "Graph", "No data", 0, nullptr},
      {37, "url", YL_GUI_PROPERTY_STRING, 0x01, "WebSocket", "ws://127.0.0.1:8080/", 0, nullptr},
      {37, "queueLimit", YL_GUI_PROPERTY_INTEGER, 0x81, "WebSocket", nullptr, 1024, nullptr},
      {17, "repeat", YL_GUI_PROPERTY_BOOLEAN, 0x03, "Behavior", nullptr, 1, nullptr},
      {33, "designerX", YL_GUI_PROPERTY_INTEGER, 0x81, "Designer", nullptr, 900, nullptr},
  };
  for (const Case& c : cases) {
    YLGuiPropertyInfo info = property_info();
    // The label is built only after this succeeds, so the assertion carries its own type and name.
    ASSERT_TRUE(yl_gui_schema_property_by_name(c.type, c.name, &info)) << c.type << "." << c.name;
    std::string label = std::to_string(c.type) + "." + c.name;
    EXPECT_EQ(info.value_type, c.value_type) << label;
    EXPECT_EQ(info.flags, c.flags) << label;
    EXPECT_STREQ(info.category, c.category) << label;
    if (c.allowed == nullptr) {
      EXPECT_EQ(info.allowed_values, nullptr) << label;
    } else {
      EXPECT_STREQ(info.allowed_values, c.allowed) << label;
    }
    // The value type decides which default field holds the answer, so only that field is checked.
    switch (c.value_type) {
      case YL_GUI_PROPERTY_STRING:
        EXPECT_STREQ(info.default_text, c.text) << label;
        break;
      case YL_GUI_PROPERTY_INTEGER:
        EXPECT_EQ(info.default_integer, static_cast<int64_t>(c.value)) << label;
        break;
      case YL_GUI_PROPERTY_NUMBER:
        EXPECT_EQ(info.default_number, c.value) << label;
        break;
      // The table has no other types left at this point, so this branch handles BOOLEAN.
      default:
        EXPECT_EQ(info.default_boolean, c.value != 0) << label;
    }
  }
}

TEST(GuiSchema, LookupsRefuseUnknownTypesNamesAndSmallRecords) {
  // One id below the first type, the gap in the middle and one id past the last type.
  for (YLGuiControlType type : {0u, 31u, 41u}) {
    YLGuiControlTypeInfo info = control_info();
    // A marker value: if a failed lookup wrote to the record, 77 would be gone.
    info.type = 77;
    EXPECT_FALSE(yl_gui_schema_control_by_type(type, &info)) << type;
    EXPECT_EQ(info.type, 77u) << "the record is left untouched";
    EXPECT_EQ(yl_gui_schema_property_count(type), 0u);
    EXPECT_EQ(yl_gui_schema_event_count(type), 0u);
    EXPECT_STREQ(yl_form_control_type_name(type), "Unknown");
  }
  YLGuiControlTypeInfo control = control_info();
  // Control names ignore case. Property names do not: "Text" is refused further down although
  // TextBox has "text".
  ASSERT_TRUE(yl_gui_schema_control_by_name("WINDOW", &control));
  EXPECT_EQ(control.type, 1u);
  ASSERT_TRUE(yl_gui_schema_control_by_name("slider", &control));
  EXPECT_EQ(control.type, 40u);
  // The display name is not a lookup key, and neither is a leading part of a name, as the next
  // line shows.
  EXPECT_FALSE(yl_gui_schema_control_by_name("Text Box", &control));
  EXPECT_FALSE(yl_gui_schema_control_by_name("Slide", &control));
  EXPECT_FALSE(yl_gui_schema_control_by_name(nullptr, &control));
  // There are 39 types, so index 39 is one too far.
  EXPECT_FALSE(yl_gui_schema_control_at(39, &control));
  EXPECT_EQ(yl_form_control_type_from_name("checkbox"), 7u);
  // Zero means "not found", which is unambiguous because no type has that id.
  EXPECT_EQ(yl_form_control_type_from_name("Check Box"), 0u);

  YLGuiPropertyInfo property = property_info();
  EXPECT_FALSE(yl_gui_schema_property_by_name(5, "Text", &property));
  EXPECT_FALSE(yl_gui_schema_property_by_name(5, nullptr, &property));

  // Type 1 and index 0 are known to exist, so the refusals below come from the record's size
  // alone. The property and event records go through the same check with their own sizes.
  control.struct_size = 63;
  EXPECT_FALSE(yl_gui_schema_control_by_type(1, &control));
  EXPECT_FALSE(yl_gui_schema_control_at(0, &control));
  property.struct_size = 79;
  EXPECT_FALSE(yl_gui_schema_property_at(1, 0, &property));
  EXPECT_FALSE(yl_gui_schema_property_by_name(1, "x", &property));
  YLGuiEventInfo event = event_info();
  event.struct_size = 31;
  EXPECT_FALSE(yl_gui_schema_event_at(1, 0, &event));
  EXPECT_FALSE(yl_gui_schema_event_by_name(1, "loaded", &event));
  EXPECT_FALSE(yl_gui_schema_control_by_type(1, nullptr));

  // A larger record keeps its own size word.
  YLGuiEventInfo larger = event_info();
  // A caller may pass a longer record than the schema knows. The lookup succeeds, fills in the
  // fields it has, and leaves the 200 in place instead of writing its own size over it.
  larger.struct_size = 200;
  ASSERT_TRUE(yl_gui_schema_event_by_name(1, "closing", &larger));
  EXPECT_EQ(larger.struct_size, 200u);
  EXPECT_EQ(larger.id, 2u);
  EXPECT_EQ(larger.flags, 0x5u);
  EXPECT_STREQ(larger.display_name, "Closing");
}

// Each pair is put to both the schema function and the form layer's function, so the loader and
// the schema cannot drift apart on what may be nested.
TEST(GuiSchema, ChildRulesAndFlags) {
  struct Case {
    // Being a container is not enough: a TabView takes a TabPage but not a Panel, and a Label
    // takes no Panel at all. The unused id 31 is refused on either side.
    YLGuiControlType parent;
    // Some children are tied to certain parents. A MenuItem may sit in a Menu, a PopupMenu or
    // another MenuItem; a ToolButton fits a ToolBar but not a Panel; SQLite goes into a SubForm
    // but not a Panel; and a Window is refused inside a Panel.
    YLGuiControlType child;
    bool allowed;
  } cases[] = {
      {1, 33, true},   // SubForm in a Window
      {18, 19, true},  // TabPage in a TabView
      {33, 33, false}, {18, 2, false}, {1, 31, false}, {31, 2, false}, {2, 1, false},  {2, 30, false},
      {11, 12, true},  {12, 13, true}, {13, 13, true}, {29, 13, true}, {2, 12, false}, {25, 26, true},
      {2, 26, false},  {33, 34, true}, {2, 34, false}, {1, 37, true},  {33, 29, true}, {2, 40, true},
      {19, 2, true},   {3, 2, false},  {32, 2, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(yl_gui_schema_child_allowed(c.parent, c.child), c.allowed) << c.parent << " > " << c.child;
    EXPECT_EQ(yl_form_child_type_allowed(c.parent, c.child), c.allowed) << c.parent << " > " << c.child;
  }
  // Every bit of the mask has to be set. Timer's flags are 0x08, so 0x08 matches, but 0x0A also
  // asks for 0x02 and fails.
  EXPECT_TRUE(yl_gui_schema_control_has_flag(17, 0x08));
  EXPECT_FALSE(yl_gui_schema_control_has_flag(17, 0x0A));
  // An empty mask asks for nothing and holds for a known type; the unused id 31 fails even then.
  EXPECT_TRUE(yl_gui_schema_control_has_flag(3, 0));
  EXPECT_FALSE(yl_gui_schema_control_has_flag(31, 0));
}

TEST(GuiSchema, EventNamesAndIds) {
  // Event ids have gaps too: 25 has no name, while 34 does.
  EXPECT_STREQ(yl_form_event_type_name(25), "unknown");
  EXPECT_STREQ(yl_form_event_type_name(34), "valueChanged");
  EXPECT_STREQ(yl_form_event_type_name(4), "clicked");
  // Event names need exact case, unlike control names. Zero again stands for "not found".
  EXPECT_EQ(yl_form_event_type_from_name("Clicked"), 0u);
  EXPECT_EQ(yl_form_event_type_from_name("clicked"), 4u);
  EXPECT_EQ(yl_form_event_type_from_name("selectionChanging"), 32u);
  EXPECT_EQ(yl_form_event_type_from_name(nullptr), 0u);
  EXPECT_TRUE(yl_form_event_allowed(40, 34));
  // The event exists but not on this type; whether an event is allowed depends on the pair.
  EXPECT_FALSE(yl_form_event_allowed(2, 4));  // clicked on a Panel
  EXPECT_TRUE(yl_form_event_allowed(3, 23));  // contextMenu on a pointer type
  EXPECT_FALSE(yl_form_event_allowed(31, 1));
  YLGuiEventInfo event = event_info();
  // TreeView has 13 events, so 12 is its last index and 13 is refused below.
  ASSERT_TRUE(yl_gui_schema_event_at(20, 12, &event));  // the TreeView's last event
  EXPECT_STREQ(event.name, "selectionChanging");
  EXPECT_FALSE(yl_gui_schema_event_at(20, 13, &event));
  ASSERT_TRUE(yl_gui_schema_event_by_name(23, "mouseMove", &event));
  EXPECT_EQ(event.flags, 0xbu);
}

TEST(GuiSchema, NameFunctionsAndVersions) {
  EXPECT_STREQ(yl_form_property_type_name(1), "STRING");
  EXPECT_STREQ(yl_form_property_type_name(2), "INTEGER");
  EXPECT_STREQ(yl_form_property_type_name(3), "NUMBER");
  EXPECT_STREQ(yl_form_property_type_name(4), "BOOLEAN");
  // Zero and 5 lie just outside the four property types, which run from 1 to 4.
  EXPECT_STREQ(yl_form_property_type_name(0), "UNKNOWN");
  EXPECT_STREQ(yl_form_property_type_name(5), "UNKNOWN");
  // Starts at a value that is no property type, so the checks below can only pass if the call
  // writes it.
  YLGuiPropertyType type = 0;
  // The same property name yields NUMBER on a ProgressBar and STRING on a DatePicker, so the
  // control type has to be part of the question.
  EXPECT_TRUE(yl_form_property_schema(15, "value", &type));
  EXPECT_EQ(type, YL_GUI_PROPERTY_NUMBER);
  EXPECT_TRUE(yl_form_property_schema(39, "value", &type));
  EXPECT_EQ(type, YL_GUI_PROPERTY_STRING);
  // This property exists, so the refusal is due to the null output pointer; on a Panel, below, the
  // name itself is missing.
  EXPECT_FALSE(yl_form_property_schema(39, "value", nullptr));
  EXPECT_FALSE(yl_form_property_schema(2, "value", &type));

  // The upper 16 bits act as the major version and the lower 16 as the minor, so this is 1.10. A
  // version is compatible when its major is equal and its minor is no higher: 1.0 and 1.7 pass,
  // while 1.11, 2.0 and 0.10 fail.
  EXPECT_EQ(yl_gui_schema_version(), 0x1000Au);
  for (uint32_t version : {0x10000u, 0x10007u, 0x1000Au}) EXPECT_TRUE(yl_gui_schema_is_compatible(version));
  for (uint32_t version : {0x1000Bu, 0x20000u, 0x0000Au}) EXPECT_FALSE(yl_gui_schema_is_compatible(version));
}

}  // namespace
