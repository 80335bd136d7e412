// Form sources: every fixture in tests/forms/sources/ either loads (accepted_*) or is refused with the
// exact error line recorded for it in sources/expected.txt; then the model the loader builds, the limits,
// the bounded file read, the error record and the value and identifier rules.
#include "forms/form_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <dirent.h>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/module_fixture.h"
#include "support/process_runner.h"

namespace {

// Loads form texts from memory and from files and compares the resulting model, or the resulting
// error record, with values written out here or stored in a golden file. Loaded ties a form and
// its error record to one scope, so a failed assertion still releases both; tests about the record
// itself call the C functions directly and reuse one record over several calls. limits_with and
// nested_form produce the inputs that sit on or just past a limit. Positions and counts are exact,
// so editing a fixture can break a test that never mentions the edited text.
const std::string kSources = std::string(QARVI_SOURCE_DIR) + "/tests/forms/sources/";

// Binary mode hands the bytes over as stored, which the byte offsets rely on. A file that cannot
// be opened gives an empty string, so a missing fixture shows up later as a failed load.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Returns the fixture names without their extension. They are sorted because readdir promises no
// order and the golden report is built in this order. A directory that cannot be opened gives an
// empty list, which the calling test turns into a failure.
std::vector<std::string> fixture_names() {
  std::vector<std::string> names;
  DIR* directory = opendir(kSources.c_str());
  if (directory == nullptr) return names;
  while (dirent* entry = readdir(directory)) {
    std::string name = entry->d_name;
    // The length test comes first so that size() - 6 cannot wrap around, and it also drops a file
    // called just ".qform". "accepted_full.qform" has 19 characters, so the first 13 are kept.
    if (name.size() > 6 && name.substr(name.size() - 6) == ".qform")
      names.push_back(name.substr(0, name.size() - 6));
  }
  closedir(directory);
  std::sort(names.begin(), names.end());
  return names;
}

// Owns one load attempt: the form, if any, and the error record. Don't copy it, since both copies
// would free the same pointers.
struct Loaded {
  // The record is initialised before the loader sees it. Null limits select the defaults, and a
  // null origin is reported as "<memory>".
  Loaded(const std::string& text, const char* origin, const YLFormLimits* limits = nullptr) {
    yl_form_error_init(&error);
    form = yl_form_load_memory(origin, text.data(), text.size(), limits, &error);
  }
  // Runs after refused loads too, when form is null; yl_form_free accepts that.
  ~Loaded() {
    yl_form_free(form);
    yl_form_error_free(&error);
  }
  // The error as yl_form_error_print writes it, newline included; an initialised record without an
  // error gives an empty string.
  std::string printed() const {
    return fixture::capture([&](FILE* stream) { yl_form_error_print(&error, stream); });
  }
  // Stays null when the text is refused, which is how the tests tell the two outcomes apart.
  YLForm* form = nullptr;
  YLFormError error{};
};

// Starts from the defaults so that a test departs from them in one field only. The parameter is a
// plain function pointer, so the lambdas passed in cannot capture anything.
YLFormLimits limits_with(void (*change)(YLFormLimits*)) {
  YLFormLimits limits;
  yl_form_limits_init(&limits);
  change(&limits);
  return limits;
}

// The file name prefix alone decides what is expected of a fixture, so a new file in the directory
// is covered without touching this code; a new refused one also needs its line in expected.txt.
TEST(FormSource, FixturesLoadOrFailWithTheirRecordedError) {
  std::vector<std::string> names = fixture_names();
  // Without this check an unreadable directory would run the loop zero times.
  ASSERT_FALSE(names.empty());
  std::string report;
  for (const std::string& name : names) {
    std::string file = name + ".qform";
    // The origin is the bare file name, not the full path, which keeps the checkout directory out
    // of the recorded messages.
    Loaded loaded(read_file(kSources + file), file.c_str());
    bool accepted = name.rfind("accepted_", 0) == 0;
    EXPECT_EQ(loaded.form != nullptr, accepted) << name << ": " << loaded.printed();
    // Pointer and status have to agree: a form comes with YL_FORM_OK, and a null form with some
    // other status.
    EXPECT_EQ(loaded.error.status == YL_FORM_OK, accepted) << name;
    // Each entry reads "name: STATUS error ...". The printed error brings its own newline, so no
    // separator is added.
    if (!accepted) report += name + ": " + yl_form_status_name(loaded.error.status) + " " + loaded.printed();
  }
  fixture::expect_golden("tests/forms/sources/expected.txt", report);
}

// The expected tables mirror accepted_full.qform, including line and column numbers, so moving
// text in that fixture means updating them.
TEST(FormSource, ModelHoldsControlsPropertiesAndBindingsInOrder) {
  Loaded loaded(read_file(kSources + "accepted_full.qform"), "accepted_full.qform");
  ASSERT_NE(loaded.form, nullptr) << loaded.printed();
  const YLForm* form = loaded.form;
  EXPECT_STREQ(yl_form_origin(form), "accepted_full.qform");
  EXPECT_STREQ(yl_form_name(form), "Main");
  EXPECT_STREQ(yl_form_slots_module(form), "app.slots");
  // Loading stores slot names as text and does not look up the routines, so the form starts
  // unbound.
  EXPECT_FALSE(yl_form_slots_are_bound(form));
  // The row number is the control index. Parents precede their children and a subtree is finished
  // before the next sibling: tabs is 5, its page 6, the page's label 7, and store, a child of the
  // root again, is 8.
  struct Control {
    const char* id;
    const char* type;
    uint32_t parent;
    // Direct children only: tabs counts 1 although the label also lies below it, and the root
    // counts 6 of the 8 other controls.
    uint32_t children;
    uint32_t properties;
    uint32_t events;
  } controls[] = {
      {"mainWindow", "Window", YL_FORM_NO_PARENT, 6, 5, 2},
      {"nameBox", "TextBox", 0, 0, 3, 1},
      {"okButton", "Button", 0, 0, 2, 2},
      {"due", "DatePicker", 0, 0, 3, 0},
      {"volume", "Slider", 0, 0, 5, 1},
      {"tabs", "TabView", 0, 1, 0, 0},
      {"firstPage", "TabPage", 5, 1, 1, 0},
      {"note", "Label", 6, 0, 2, 0},
      {"store", "SQLite", 0, 0, 2, 0},
  };
  // Stops the test on a wrong count, so the loop does not go on to compare shifted rows.
  ASSERT_EQ(yl_form_control_count(form), std::size(controls));
  for (uint32_t i = 0; i < std::size(controls); ++i) {
    YLFormControlInfo info;
    ASSERT_TRUE(yl_form_control_at(form, i, &info));
    EXPECT_EQ(info.index, i);
    EXPECT_STREQ(info.id, controls[i].id);
    EXPECT_STREQ(info.type_name, controls[i].type);
    EXPECT_EQ(info.parent_index, controls[i].parent) << controls[i].id;
    EXPECT_EQ(info.child_count, controls[i].children) << controls[i].id;
    EXPECT_EQ(info.property_count, controls[i].properties) << controls[i].id;
    EXPECT_EQ(info.event_count, controls[i].events) << controls[i].id;
  }
  YLFormControlInfo root;
  ASSERT_TRUE(yl_form_control_at(form, 0, &root));
  EXPECT_EQ(root.line, 5u);  // the "id" value
  EXPECT_EQ(root.column, 9u);

  // Properties sorted by name; an integer given for a NUMBER is stored as a number.
  const char* root_names[] = {"fontSize", "resizable", "theme", "title", "width"};
  for (uint32_t k = 0; k < 5; ++k) {
    YLFormPropertyInfo property;
    ASSERT_TRUE(yl_form_property_at(form, 0, k, &property));
    EXPECT_STREQ(property.name, root_names[k]);
  }
  YLFormPropertyInfo font;
  ASSERT_TRUE(yl_form_property_at(form, 0, 0, &font));
  EXPECT_EQ(font.value_type, YL_GUI_PROPERTY_NUMBER);
  EXPECT_EQ(font.number_value, 12.0);
  // A numeric value leaves the text pointer null; number_value carries the content.
  EXPECT_EQ(font.text, nullptr);
  EXPECT_EQ(font.line, 7u);  // the key
  EXPECT_EQ(font.column, 51u);
  YLFormPropertyInfo text;
  ASSERT_TRUE(yl_form_property_at(form, 1, 2, &text));
  EXPECT_STREQ(text.name, "text");
  // The accented letter takes two bytes in UTF-8, so the stored string has five bytes for four
  // characters.
  EXPECT_STREQ(text.text, "caf\xC3\xA9");
  YLFormPropertyInfo resizable;
  ASSERT_TRUE(yl_form_property_at(form, 0, 1, &resizable));
  EXPECT_EQ(resizable.value_type, YL_GUI_PROPERTY_BOOLEAN);
  EXPECT_EQ(resizable.boolean_value, 0);
  // The root has five properties, so index 5 is the first one past the end.
  EXPECT_FALSE(yl_form_property_at(form, 0, 5, &resizable));

  // Bindings sorted by event name, the form's slots module unless one is named.
  struct Binding {
    // Index of the control in the table above; the next field counts within that control's own
    // sorted bindings. "closing" precedes "loaded" although its event id is higher, 2 against 1,
    // which shows that the order follows names and not ids.
    uint32_t control;
    uint32_t index;
    const char* event;
    YLGuiEventKind id;
    const char* module;
    const char* slot;
    uint8_t optional;
  } bindings[] = {
      {0, 0, "closing", 2, "app.slots", "OnClosing", 1},
      {0, 1, "loaded", 1, "app.slots", "OnLoaded", 0},
      {1, 0, "textChanged", 6, "app.other", "OnName", 0},
      {2, 0, "clicked", 4, "app.slots", "OnOk", 0},
      {2, 1, "keyDown", 8, "app.slots", "OnKey", 0},
      {4, 0, "valueChanged", 34, "app.slots", "OnVolume", 0},
  };
  for (const Binding& b : bindings) {
    YLFormEventInfo event;
    ASSERT_TRUE(yl_form_event_at(form, b.control, b.index, &event)) << b.event;
    EXPECT_STREQ(event.event_name, b.event);
    EXPECT_EQ(event.event_id, b.id) << b.event;
    EXPECT_STREQ(event.slot_module, b.module);
    EXPECT_STREQ(event.slot_routine, b.slot);
    EXPECT_EQ(event.optional, b.optional) << b.event;
    // These two fields stay zero after a plain load because no slot routine has been looked up
    // yet.
    EXPECT_EQ(event.resolved, 0) << b.event;
    EXPECT_EQ(event.routine_kind, 0u) << b.event;
  }
  YLFormControlInfo found;
  // Ids are found without regard to case: "OKBUTTON" reaches okButton at index 2.
  ASSERT_TRUE(yl_form_find_control(form, "OKBUTTON", &found));
  EXPECT_EQ(found.index, 2u);
  EXPECT_FALSE(yl_form_find_control(form, "missing", &found));
  // Index 9 equals the control count. The lines below show that the accessors take a null form and
  // answer false, zero or null.
  EXPECT_FALSE(yl_form_control_at(form, 9, &found));
  EXPECT_FALSE(yl_form_control_at(nullptr, 0, &found));
  EXPECT_EQ(yl_form_control_count(nullptr), 0u);
  EXPECT_EQ(yl_form_name(nullptr), nullptr);
}

// A chain of `levels` controls, each the only child of the one before; `innermost` is added to the last.
std::string nested_form(int levels, const std::string& innermost = "") {
  std::string text =
      "{\"formatVersion\":1,\"name\":\"Deep\",\"slotsModule\":\"deep\",\"id\":\"c1\",\"type\":\"Window\"";
  for (int level = 2; level <= levels; ++level)
    text += ",\"children\":[{\"id\":\"c" + std::to_string(level) + "\",\"type\":\"Panel\"";
  text += innermost;
  for (int level = 2; level <= levels; ++level) text += "}]";
  return text + "}";
}

TEST(FormSource, LimitsBoundNestingCountsAndInput) {
  // 64 controls make 64 objects and 63 arrays, 127 levels, which leaves one spare under the
  // default depth of 128.
  Loaded deepest(nested_form(64), nullptr);
  EXPECT_NE(deepest.form, nullptr) << deepest.printed();
  // The empty properties object takes level 128 and is still accepted. With "x":1 inside it, the
  // number would be level 129, which is why that case below fails at the digit, while a 65th
  // control fails at its own brace.
  Loaded empty_properties(nested_form(64, ",\"properties\":{}"), nullptr);
  EXPECT_NE(empty_properties.form, nullptr) << empty_properties.printed();

  // The root counts as a control. Three children already exceed 2 by themselves and are refused at
  // the array's bracket; two children pass that first check, and the second of them, being the
  // third control, is refused at its own brace.
  YLFormLimits two_controls = limits_with([](YLFormLimits* l) { l->max_controls = 2; });
  YLFormLimits one_property = limits_with([](YLFormLimits* l) { l->max_properties = 1; });
  YLFormLimits one_event = limits_with([](YLFormLimits* l) { l->max_event_bindings = 1; });
  YLFormLimits small_input = limits_with([](YLFormLimits* l) { l->max_input_bytes = 10; });
  const std::string head =
      "{\"formatVersion\":1,\"name\":\"F\",\"slotsModule\":\"m\",\"id\":\"w\",\"type\":\"Window\"";
  struct Case {
    const char* name;
    std::string text;
    const YLFormLimits* limits;
    const char* message;
    std::string at;  // the error stands where this text first begins, plus `skip` bytes
    size_t skip = 0;
  } cases[] = {
      {"65 levels", nested_form(65), nullptr, "<memory>: JSON nesting exceeds configured depth limit",
       "{\"id\":\"c65\""},
      {"properties 64 levels deep", nested_form(64, ",\"properties\":{\"x\":1}"), nullptr,
       "<memory>: JSON nesting exceeds configured depth limit", "\"x\":1", 4},
      {"children beyond the limit",
       head + ",\"children\":[{\"id\":\"a\",\"type\":\"Label\"},{\"id\":\"b\",\"type\":\"Label\"},{\"id\":"
              "\"c\",\"type\":\"Label\"}]}",
       &two_controls, "child count exceeds configured control limit", "["},
      {"controls beyond the limit",
       head + ",\"children\":[{\"id\":\"a\",\"type\":\"Label\"},{\"id\":\"b\",\"type\":\"Label\"}]}",
       &two_controls, "control count exceeds configured limit", "{\"id\":\"b\""},
      {"properties beyond the limit", head + ",\"properties\":{\"x\":1,\"y\":2}}", &one_property,
       "control property count exceeds configured limit", "{\"x\""},
      {"events beyond the limit", head + ",\"events\":{\"loaded\":\"A\",\"closed\":\"B\"}}", &one_event,
       "control event count exceeds configured limit", "{\"loaded\""},
      {"input beyond the limit", head + "}", &small_input, "form input exceeds configured size limit", "{"},
  };
  for (const Case& c : cases) {
    Loaded loaded(c.text, nullptr, c.limits);
    EXPECT_EQ(loaded.form, nullptr) << c.name;
    // All the limit failures share this status and code, so only the message tells which limit was
    // hit.
    EXPECT_EQ(loaded.error.status, YL_FORM_LIMIT_EXCEEDED) << c.name;
    EXPECT_STREQ(loaded.error.code, "YLF7010") << c.name;
    EXPECT_STREQ(loaded.error.message, c.message) << c.name;
    // The expected offset is computed from the text, so the long nested inputs need no
    // hand-counted positions. For the depth case inside properties, the 4 skipped bytes are "x":
    // and the error stands on the 1.
    EXPECT_EQ(loaded.error.byte_offset, c.text.find(c.at) + c.skip) << c.name;
  }
}

TEST(FormSource, ArgumentsAndLimitRecordsAreChecked) {
  // A struct_size of 39 is refused before any other field matters, since the record might not
  // contain all the fields the loader reads.
  YLFormLimits small = limits_with([](YLFormLimits* l) { l->struct_size = 39; });
  // Zero is an error, not a way to ask for "no limit".
  YLFormLimits zero = limits_with([](YLFormLimits* l) { l->max_depth = 0; });
  struct Case {
    // Null text is an argument error only together with a nonzero length; the first row claims 5
    // bytes that do not exist.
    const char* text;
    size_t length;
    const YLFormLimits* limits;
    const char* message;
  } cases[] = {
      {nullptr, 5, nullptr, "form data is NULL"},
      {"{}", 2, &small, "YLFormLimits.struct_size is too small"},
      {"{}", 2, &zero, "form limits must all be greater than zero"},
  };
  for (const Case& c : cases) {
    YLFormError error;
    yl_form_error_init(&error);
    EXPECT_EQ(yl_form_load_memory(nullptr, c.text, c.length, c.limits, &error), nullptr) << c.message;
    EXPECT_EQ(error.status, YL_FORM_INVALID_ARGUMENT) << c.message;
    EXPECT_STREQ(error.code, "YLF7001");
    // Argument errors carry no origin prefix, whereas errors found in the text start with
    // "<memory>: ".
    EXPECT_STREQ(error.message, c.message);
    yl_form_error_free(&error);
  }
  // An empty text with length 0 is a document without a value, not a missing argument.
  YLFormError error;
  yl_form_error_init(&error);
  EXPECT_EQ(yl_form_load_memory(nullptr, nullptr, 0, nullptr, &error), nullptr);
  EXPECT_STREQ(error.message, "<memory>: expected a JSON value");
  // A second load through the same record describes that load only.
  std::string minimal = read_file(kSources + "accepted_minimal.qform");
  // The record still holds the previous failure and has not been freed or initialised again, so
  // the null message below shows that the load itself clears it.
  YLForm* form = yl_form_load_memory(nullptr, minimal.data(), minimal.size(), nullptr, &error);
  EXPECT_NE(form, nullptr);
  EXPECT_EQ(error.status, YL_FORM_OK);
  EXPECT_EQ(error.message, nullptr);
  EXPECT_STREQ(yl_form_origin(form), "<memory>");
  yl_form_free(form);
  yl_form_free(nullptr);
  yl_form_error_free(&error);
}

TEST(FormSource, FilesAreReadWithinTheInputLimit) {
  std::string dir = fixture::scratch_directory();
  std::string good = dir + "/main.qform";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(good) << read_file(kSources + "accepted_minimal.qform");
  YLFormError error;
  yl_form_error_init(&error);
  YLForm* form = yl_form_load_file(good.c_str(), nullptr, &error);
  ASSERT_NE(form, nullptr);
  // The origin of a form loaded from a file is the path exactly as passed in.
  EXPECT_EQ(yl_form_origin(form), good);
  yl_form_free(form);

  // 16 bytes is less than the minimal fixture needs, so the same file that loaded above is now
  // refused.
  YLFormLimits small = limits_with([](YLFormLimits* l) { l->max_input_bytes = 16; });
  struct Case {
    std::string path;
    const YLFormLimits* limits;
    YLFormStatus status;
    // For the two I/O rows the tail is the system's own error text. A directory is reported as one
    // that cannot be opened, with its own reason, and not as an empty file.
    std::string message;
  } cases[] = {
      {dir + "/missing.qform", nullptr, YL_FORM_IO_ERROR,
       "cannot open '" + dir + "/missing.qform': No such file or directory"},
      {dir, nullptr, YL_FORM_IO_ERROR, "cannot open '" + dir + "': Is a directory"},
      {good, &small, YL_FORM_LIMIT_EXCEEDED, "file '" + good + "' exceeds configured size limit"},
  };
  for (const Case& c : cases) {
    // One record serves all the rows, so each failure has to replace the one before it.
    EXPECT_EQ(yl_form_load_file(c.path.c_str(), c.limits, &error), nullptr) << c.message;
    EXPECT_EQ(error.status, c.status) << c.message;
    EXPECT_EQ(error.message, c.message);
  }
  // A value no correct call leaves behind: the failed read below has to set the size to zero.
  size_t size = 99;
  YLFormLimits defaults;
  yl_form_limits_init(&defaults);
  EXPECT_EQ(yl_form_read_file(nullptr, &size, &defaults, &error), nullptr);
  EXPECT_EQ(size, 0u);
  char* bytes = yl_form_read_file(good.c_str(), &size, &defaults, &error);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::string(bytes, size), read_file(good));
  // The terminator sits just past the reported size and is not counted in it.
  EXPECT_EQ(bytes[size], '\0');
  // The buffer belongs to the caller and is released with the C library's free.
  std::free(bytes);
  yl_form_error_free(&error);
}

// Walks one record through its whole life, so the order of the calls matters: first error, ignored
// second error, free, then reuse.
TEST(FormError, RecordKeepsTheFirstErrorAndPrintsBothForms) {
  YLFormError error;
  yl_form_error_init(&error);
  EXPECT_EQ(error.struct_size, YL_FORM_ERROR_STRUCT_SIZE);
  EXPECT_EQ(fixture::capture([&](FILE* s) { yl_form_error_print(&error, s); }), "");
  yl_form_set_error(&error, YL_FORM_RESOURCE_CHECKSUM_MISMATCH, "YLF7202", 56, 0, 0, "%s",
                    "form resource payload CRC-32 mismatch");
  // Ignored, because the record already holds an error; the first cause is what the user gets to
  // see.
  yl_form_set_error(&error, YL_FORM_IO_ERROR, "YLF7002", 1, 2, 3, "second");
  EXPECT_EQ(fixture::capture([&](FILE* s) { yl_form_error_print(&error, s); }),
            "error YLF7202 at byte 56: form resource payload CRC-32 mismatch\n");
  yl_form_error_free(&error);
  // Freeing made the record empty again, so this error is accepted. The code is cut to 15
  // characters, and since a line is given, line and column are printed and the byte offset 9 is
  // not.
  yl_form_set_error(&error, YL_FORM_SCHEMA_ERROR, "YLF7004-AND-A-VERY-LONG-TAIL", 9, 4, 7, "bad %d", 5);
  EXPECT_STREQ(error.code, "YLF7004-AND-A-V");
  EXPECT_EQ(fixture::capture([&](FILE* s) { yl_form_error_print(&error, s); }),
            "error YLF7004-AND-A-V at line 4, column 7: bad 5\n");
  yl_form_error_free(&error);
  // Without a code and a message the record still prints what it knows.
  error.status = YL_FORM_DUPLICATE_ID;
  // The missing code prints as YLF7000 and the missing message as the status name.
  EXPECT_EQ(fixture::capture([&](FILE* s) { yl_form_error_print(&error, s); }),
            "error YLF7000 at byte 0: DUPLICATE_ID\n");
  yl_form_error_free(&error);
  // Neither setting nor printing an error needs a record; a null one is skipped, even with a null
  // stream.
  yl_form_set_error(nullptr, YL_FORM_IO_ERROR, "YLF7002", 0, 0, 0, "ignored");
  yl_form_error_print(nullptr, nullptr);

  // The position in this array is the numeric status value, so a status inserted in the middle
  // shifts every later row. There are 22 names, 0 to 21, which makes 22 the first unknown value.
  const char* names[] = {"OK",
                         "INVALID_ARGUMENT",
                         "IO_ERROR",
                         "INVALID_UTF8",
                         "JSON_ERROR",
                         "SCHEMA_ERROR",
                         "DUPLICATE_ID",
                         "UNKNOWN_CONTROL",
                         "INVALID_PROPERTY",
                         "INVALID_EVENT",
                         "INVALID_HIERARCHY",
                         "LIMIT_EXCEEDED",
                         "SLOT_SOURCE_ERROR",
                         "SLOT_MODULE_MISMATCH",
                         "SLOT_MISSING",
                         "SLOT_NOT_EXPORTED",
                         "SLOT_SIGNATURE_ERROR",
                         "RESOURCE_BAD_FORMAT",
                         "RESOURCE_UNSUPPORTED_VERSION",
                         "RESOURCE_CORRUPT",
                         "RESOURCE_CHECKSUM_MISMATCH",
                         "RESOURCE_ID_MISMATCH"};
  for (YLFormStatus status = 0; status < std::size(names); ++status)
    EXPECT_STREQ(yl_form_status_name(status), names[status]);
  EXPECT_STREQ(yl_form_status_name(22), "UNKNOWN");

  YLFormLimits limits;
  yl_form_limits_init(&limits);
  EXPECT_EQ(limits.struct_size, YL_FORM_LIMITS_STRUCT_SIZE);
  // 16 MiB of input; the string limit below is 1 MiB. The depth of 128 is what the nesting test's
  // 64 controls are measured against.
  EXPECT_EQ(limits.max_input_bytes, 16777216u);
  EXPECT_EQ(limits.max_controls, 10000u);
  EXPECT_EQ(limits.max_depth, 128u);
  EXPECT_EQ(limits.max_string_bytes, 1048576u);
  EXPECT_EQ(limits.max_properties, 256u);
  EXPECT_EQ(limits.max_event_bindings, 64u);
}

TEST(FormRules, Utf8AndIdentifiers) {
  struct Case {
    // A std::string with an explicit length, so that the row with an embedded zero byte keeps all
    // three bytes; that zero byte is refused.
    std::string bytes;
    bool valid;
    // On success this is the full length in bytes. On failure, a byte that breaks a sequence is
    // named itself, as in E2 28 at offset 1, while overlong, surrogate, out-of-range and truncated
    // sequences are named by their lead byte, as in "ab" E2 82 at offset 2.
    size_t offset;
  } cases[] = {
      {"plain", true, 5},
      {"caf\xC3\xA9", true, 5},
      {"\xF4\x8F\xBF\xBF", true, 4},
      {std::string("a\0b", 3), false, 1},
      {"a\x80", false, 1},
      {"\xC1\x81", false, 0},          // lead byte never used
      {"\xE0\x80\x80", false, 0},      // overlong
      {"\xED\xA0\x80", false, 0},      // surrogate
      {"\xF4\x90\x80\x80", false, 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false, 0},
      {"ab\xE2\x82", false, 2},    // cut short
      {"\xE2\x28\xA1", false, 1},  // a continuation that is not one
  };
  for (const Case& c : cases) {
    // An offset no row expects, which shows that valid and invalid input both write it.
    size_t offset = 999;
    EXPECT_EQ(yl_form_utf8_validate(c.bytes.data(), c.bytes.size(), &offset), c.valid) << c.bytes;
    EXPECT_EQ(offset, c.offset) << c.bytes;
  }
  for (const char* good : {"a", "_", "Main", "ok_Button2"})
    EXPECT_TRUE(yl_form_identifier_valid(good)) << good;
  // A digit may follow but not lead, and a dot is refused here although the qualified form below
  // accepts it.
  for (const char* bad : {"", "9a", "a-b", "a.b", "a b"}) EXPECT_FALSE(yl_form_identifier_valid(bad)) << bad;
  EXPECT_FALSE(yl_form_identifier_valid(nullptr));
  for (const char* good : {"a", "app.slots", "a.b_2.c"})
    EXPECT_TRUE(yl_form_qualified_identifier_valid(good));
  // Each part between dots has to be an identifier in its own right, which rules out empty parts
  // and "a.9".
  for (const char* bad : {"", ".a", "a.", "a..b", "a.9", "a b"})
    EXPECT_FALSE(yl_form_qualified_identifier_valid(bad)) << bad;
  EXPECT_FALSE(yl_form_qualified_identifier_valid(nullptr));
}

TEST(FormRules, DatesAndSliders) {
  // An empty date passes, as null does below. 2000 is a leap year because 400 divides it; 1900 in
  // the next list is not.
  for (const char* good : {"", "2024-02-29", "2000-02-29", "0001-01-01", "9999-12-31", "2023-04-30"})
    EXPECT_TRUE(yl_form_date_valid(good)) << good;
  for (const char* bad : {"2023-02-29", "1900-02-29", "0000-01-01", "2024-13-01", "2024-00-10", "2024-04-31",
                          "2024-1-01", "2024/01/01", "2024-01-001", "abcd-ef-gh"})
    EXPECT_FALSE(yl_form_date_valid(bad)) << bad;
  EXPECT_TRUE(yl_form_date_valid(nullptr));
  // The arguments are value, minimum and maximum. Both bounds are inclusive and an empty one is
  // open, but a minimum after the maximum fails even when the value is empty.
  EXPECT_TRUE(yl_form_date_range_valid("", "2024-05-01", "2024-06-01"));
  EXPECT_TRUE(yl_form_date_range_valid("2024-05-01", "2024-05-01", "2024-05-01"));
  EXPECT_FALSE(yl_form_date_range_valid("", "2024-05-01", "2024-04-30"));
  EXPECT_FALSE(yl_form_date_range_valid("2024-01-30", "2024-01-31", ""));
  EXPECT_FALSE(yl_form_date_range_valid("2024-02-01", "", "2024-01-31"));
  EXPECT_FALSE(yl_form_date_range_valid("2024-02-30", "", ""));

  struct Slider {
    // 64 bits wide so that rows can go one past the 32-bit range, which is refused. A valid value
    // lies a whole number of steps above the minimum: from -5 with step 3, -2 and 1 fit, but -1 is
    // 4 away. The maximum gets no exception, so 10 fails in 0 to 10 by 3.
    int64_t minimum, maximum, value, step;
    // Compared with exact case, so "Vertical" is refused, and so is null.
    const char* orientation;
    bool valid;
  } sliders[] = {
      {0, 10, 9, 3, "horizontal", true},
      {0, 10, 10, 3, "horizontal", false},
      {0, 10, 8, 4, "vertical", true},
      {0, 100, 0, 0, "horizontal", false},
      {-5, 5, -2, 3, "horizontal", true},
      {-5, 5, -1, 3, "horizontal", false},
      {-5, 5, 1, 3, "vertical", true},
      {0, 10, 5, 1, "Vertical", false},
      {0, 10, 11, 1, "horizontal", false},
      {INT32_MIN, INT32_MAX, INT32_MAX, 1, "horizontal", true},
      {INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX, "horizontal", true},
      {int64_t{INT32_MIN} - 1, 0, 0, 1, "horizontal", false},
      {0, int64_t{INT32_MAX} + 1, 0, 1, "horizontal", false},
      {0, 10, 0, int64_t{INT32_MAX} + 1, "horizontal", false},
      {0, 10, 0, 1, nullptr, false},
  };
  for (const Slider& s : sliders) {
    EXPECT_EQ(yl_form_slider_valid(s.minimum, s.maximum, s.value, s.step, s.orientation), s.valid)
        << s.minimum << " " << s.maximum << " " << s.value << " " << s.step;
  }
}

}  // namespace
