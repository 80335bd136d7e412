/*
 * Turns tables of controls into form images in memory and runs them in a GUI runtime whose slots
 * are the Qarvi routines held here as source text. Gui sets up the session, the trace stream, the
 * runtime and the clock in that order, and its destructor takes down the forms, the runtime and
 * the stream. Gui::form() sends a table through form_image() and Resource to a live form, which
 * Gui then keeps for destruction. Tests read the outcome back through the slots' log, the bridge
 * maps and the trace text.
 */
#include "gui/support/gui_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "forms/gui_schema.h"
#include "forms/support/qres_builder.h"
#include "gui/gui_internal.h"

namespace gui_test {
namespace {

// Every slot logs "<event>:<control>;" into gLog; some also change the maps they are handed.
constexpr const char* kSlotsSource = R"(MODULE gui.slots VERSION "1.0.0"
EXPORT FUNCTION OnEvent
EXPORT FUNCTION OnClosing
EXPORT FUNCTION SetTextNumber
EXPORT FUNCTION RequestClose
EXPORT FUNCTION SetIntervalZero
EXPORT FUNCTION SetIntervalLong
EXPORT FUNCTION Raise
EXPORT FUNCTION ReplaceMap
EXPORT FUNCTION CancelWithText
EXPORT FUNCTION StartTimer
EXPORT FUNCTION ShowSecond
EXPORT FUNCTION CloseMain
EXPORT FUNCTION ShowMissing
EXPORT PUBLIC gLog
EXPORT PUBLIC gCancelClose

PUBLIC gLog, gCancelClose

PROCEDURE Note(sender, event)
  IF gLog == NULL
    gLog = ""
  ENDIF
  gLog = gLog + event["Name"] + ":" + sender["Id"] + ";"
ENDPROC

FUNCTION OnEvent(sender, event, form)
  Note(sender, event)
  RETURN NULL
ENDFUNC

FUNCTION OnClosing(sender, event, form)
  Note(sender, event)
  IF gCancelClose == .T.
    event["Cancel"] = .T.
  ENDIF
  RETURN NULL
ENDFUNC

FUNCTION SetTextNumber(sender, event, form)
  Note(sender, event)
  form["first"]["Text"] = "changed first"
  sender["Text"] = 5
  RETURN NULL
ENDFUNC

FUNCTION RequestClose(sender, event, form)
  Note(sender, event)
  form["CloseRequested"] = .T.
  RETURN NULL
ENDFUNC

FUNCTION SetIntervalZero(sender, event, form)
  Note(sender, event)
  sender["Interval"] = 0
  RETURN NULL
ENDFUNC

FUNCTION SetIntervalLong(sender, event, form)
  Note(sender, event)
  sender["Interval"] = 2000
  RETURN NULL
ENDFUNC

FUNCTION Raise(sender, event, form)
  LOCAL zero
  Note(sender, event)
  zero = 0
  RETURN 1 / zero
ENDFUNC

FUNCTION ReplaceMap(sender, event, form)
  Note(sender, event)
  form["first"] = form["second"]
  form["second"]["Text"] = "second changed"
  event["Text"] = "ignored"
  RETURN NULL
ENDFUNC

FUNCTION CancelWithText(sender, event, form)
  Note(sender, event)
  event["Cancel"] = "yes"
  RETURN NULL
ENDFUNC

FUNCTION ShowSecond(sender, event, form)
  Note(sender, event)
  SHOW Second
  RETURN NULL
ENDFUNC

FUNCTION CloseMain(sender, event, form)
  Note(sender, event)
  CLOSEFORM("main")
  RETURN NULL
ENDFUNC

FUNCTION ShowMissing(sender, event, form)
  Note(sender, event)
  SHOWFORM("Nowhere")
  RETURN NULL
ENDFUNC

FUNCTION StartTimer(sender, event, form)
  Note(sender, event)
  form["tick"]["Running"] = .T.
  RETURN NULL
ENDFUNC
)";

// The user data is the address of Gui::now, so the runtime sees a call to advance() the next time
// it reads the clock.
uint64_t fake_clock(void* user_data) {
  return *static_cast<uint64_t*>(user_data);
}

// A type other than string, integer or number is written as a boolean taken from flag.
void write_property(fixture::Payload& p, const Property& property) {
  switch (property.type) {
    case YL_GUI_PROPERTY_STRING:
      p.text_property(property.name, property.text);
      break;
    case YL_GUI_PROPERTY_INTEGER:
      p.integer_property(property.name, property.integer);
      break;
    case YL_GUI_PROPERTY_NUMBER:
      p.number_property(property.name, property.number);
      break;
    default:
      p.boolean_property(property.name, property.flag ? 1 : 0);
      break;
  }
}

}  // namespace

const char* slots_source() {
  return kSlotsSource;
}

Property text(const std::string& name, const std::string& value) {
  return {name, YL_GUI_PROPERTY_STRING, value};
}
// The braces fill Property by position, so the empty text is there only to reach the integer
// field. Reordering the fields of Property would break these helpers.
Property integer(const std::string& name, int64_t value) {
  return {name, YL_GUI_PROPERTY_INTEGER, "", value};
}
Property number(const std::string& name, double value) {
  return {name, YL_GUI_PROPERTY_NUMBER, "", 0, value};
}
Property flag(const std::string& name, bool value) {
  return {name, YL_GUI_PROPERTY_BOOLEAN, "", 0, 0, value};
}

// Writes the form name, slot module and control count, then for each control its record, its
// properties and its events, each of the two lists led by its count. A control's index in the
// table is also its number in the image, and parents refer to it.
std::vector<uint8_t> form_image(const std::vector<Control>& controls, const std::string& name) {
  fixture::Payload p;
  p.str(name).str("gui.slots").u32(static_cast<uint32_t>(controls.size()));
  for (size_t i = 0; i < controls.size(); ++i) {
    const Control& c = controls[i];
    // Counts direct children only, by scanning the whole table. With a root at 0, controls 1 and 2
    // under it and 3 under 2, the root gets 2 and control 2 gets 1. A parent of -1 matches no
    // index.
    const auto children = std::count_if(controls.begin(), controls.end(), [&](const Control& other) {
      return other.parent == static_cast<int>(i);
    });
    p.control(static_cast<uint32_t>(i), c.parent < 0 ? YL_FORM_NO_PARENT : static_cast<uint32_t>(c.parent),
              c.type, static_cast<uint32_t>(children), c.id);
    // Sorting a copy lets a test list properties in any order and leaves its table unchanged. The
    // order is by character code, so upper case comes before lower case.
    std::vector<Property> properties = c.properties;
    std::sort(properties.begin(), properties.end(),
              [](const Property& a, const Property& b) { return a.name < b.name; });
    p.u32(static_cast<uint32_t>(properties.size()));
    for (const Property& property : properties) write_property(p, property);
    std::vector<Event> events = c.events;
    std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.name < b.name; });
    p.u32(static_cast<uint32_t>(events.size()));
    for (const Event& e : events) {
      p.event(e.name, yl_form_event_type_from_name(e.name.c_str()), "gui.slots", e.routine, 0, 1,
              YL_FORM_ROUTINE_FUNCTION, 3);
    }
  }
  // The interface minor the controls need: 10 with a Slider, 9 with a DatePicker.
  uint16_t minor = 7;
  // The highest need wins whatever the order of the controls: a Slider followed by a DatePicker
  // stays at 10, because 10 is not below 9, and a DatePicker followed by a Slider goes from 9 to
  // 10.
  for (const Control& c : controls) {
    if (c.type == YL_GUI_TYPE_SLIDER) minor = 10;
    if (c.type == YL_GUI_TYPE_DATEPICKER && minor < 9) minor = 9;
  }
  return fixture::seal_resource(p, minor, static_cast<uint32_t>(controls.size()));
}

// A failed open is reported without stopping the test and leaves the resource null, which
// Gui::form() checks before using it. The error is freed only after its message has gone into the
// report.
Resource::Resource(const std::vector<Control>& controls, const std::string& name) {
  const std::vector<uint8_t> image = form_image(controls, name);
  YLFormError error;
  yl_form_error_init(&error);
  resource = yl_form_resource_open_memory("main.qres", image.data(), image.size(), nullptr, &error);
  EXPECT_NE(resource, nullptr) << (error.message != nullptr ? error.message : "");
  yl_form_error_free(&error);
}

Resource::~Resource() {
  yl_form_resource_close(resource);
}

// Without a session the constructor returns early, leaving runtime and the trace stream null, so
// form() then gives nullptr.
Gui::Gui(bool trace, YLGuiBackend backend) : app({{"gui_slots.qarvi", kSlotsSource}}, "gui.slots") {
  EXPECT_NE(app.session, nullptr) << (app.create_error.message != nullptr ? app.create_error.message : "");
  if (app.session == nullptr) return;
  // The stream grows its own buffer and stores the address and size in these two members. It must
  // be open before the runtime is created, since the configuration carries it.
  trace_stream_ = open_memstream(&trace_buffer_, &trace_size_);
  YLGuiConfig config;
  yl_gui_config_init(&config);
  config.backend = backend;
  config.trace_events = trace ? 1 : 0;
  config.trace_stream = trace_stream_;
  Error error;
  runtime = yl_gui_runtime_create(app.session, &config, error.get());
  EXPECT_NE(runtime, nullptr) << error.message();
  // The runtime is handed the address of now, which stays valid because a Gui cannot be copied.
  yl_gui_internal_set_clock(runtime, fake_clock, &now);
}

// Forms go before the runtime that made them, and the stream is closed only after the runtime that
// writes to it is gone. The buffer is freed last because fclose still uses it. The session is a
// member, so it outlives this body. Forms from form() remain listed here, so a test must not
// destroy one itself.
Gui::~Gui() {
  for (YLGuiForm* form : forms_) {
    Error error;
    EXPECT_EQ(yl_gui_form_destroy(form, error.get()), 0u) << error.message();
  }
  Error error;
  EXPECT_EQ(yl_gui_runtime_destroy(runtime, error.get()), 0u) << error.message();
  if (trace_stream_ != nullptr) fclose(trace_stream_);
  free(trace_buffer_);
}

// The resource closes when this function returns, while the form lives on until the destructor.
YLGuiForm* Gui::form(const std::vector<Control>& controls, const std::string& name) {
  Resource resource(controls, name);
  if (resource.get() == nullptr || runtime == nullptr) return nullptr;
  Error error;
  YLGuiForm* form = yl_gui_form_create(runtime, resource.get(), error.get());
  EXPECT_NE(form, nullptr) << error.message();
  if (form != nullptr) forms_.push_back(form);
  return form;
}

// Before the first slot has run gLog is not yet a string, which gives "". The text is copied into
// the result before the value that owns it is released.
std::string Gui::log() {
  YLValue value = yl_value_null();
  session_test::Error error;
  EXPECT_EQ(yl_vm_session_get_public(app.session, "gui.slots", "gLog", &value, error.get()), 0u)
      << error.message();
  session_test::Entered entered(app.session);
  const std::string text = value.kind == YL_VALUE_STRING ? yl_value_string_data(&value) : "";
  yl_value_release(&value);
  return text;
}

// Setting gCancelClose to true, for example, makes OnClosing set the event's Cancel entry.
void Gui::set_flag(const char* name, bool value) {
  const YLValue logical = yl_value_logical(value);
  session_test::Error error;
  EXPECT_EQ(yl_vm_session_set_public(app.session, "gui.slots", name, &logical, error.get()), 0u)
      << error.message();
}

namespace {

// The found value belongs to the map and is not released, whereas its text form is a separate
// string that is freed once copied. A missing key gives "<absent>", so it can be told from an
// entry whose text is empty.
std::string map_text(YLVmSession* session, const YLValue& map, const char* key) {
  session_test::Entered entered(session);
  YLValue name = yl_value_string(key);
  const YLValue* value = yl_map_get(&map, &name);
  yl_value_release(&name);
  if (value == nullptr) return "<absent>";
  char* text = yl_value_to_string(value);
  std::string result = text != nullptr ? text : "";
  yl_value_string_free(text);
  return result;
}

}  // namespace

std::string Gui::bridge(const YLGuiControl* control, const char* key) {
  return map_text(app.session, control->bridge_map, key);
}

std::string Gui::bridge(const YLGuiForm* form, const char* key) {
  return map_text(app.session, form->bridge_map, key);
}

std::string Gui::trace() {
  // The buffer address and size are only brought up to date by a flush or a close, so reading them
  // without this could miss lines or use an old address.
  fflush(trace_stream_);
  return std::string(trace_buffer_ != nullptr ? trace_buffer_ : "", trace_size_);
}

}  // namespace gui_test
