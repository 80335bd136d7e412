// Slot binding: a form's event bindings resolved against the source of its slots module, each refusal
// with its status, code, message and position, and the state a binding run leaves in the form.
#include "forms/slot_binding.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "forms/form_resource.h"
#include "support/process_runner.h"

namespace {

// A Window with a Button okButton whose events are `button_events` (a JSON object's members).
std::string form_with_button(const std::string& button_events) {
  return "{\"formatVersion\":1,\"name\":\"Main\",\"slotsModule\":\"app.slots\",\"id\":\"mainWindow\","
         "\"type\":\"Window\",\n\"children\":[{\"id\":\"okButton\",\"type\":\"Button\",\n\"events\":{" +
         button_events + "}}]}";
}

struct Bound {
  // Google Test's ASSERT macros do not compile in a constructor, so a failed load is recorded and
  // the test goes on with a null form. The error record has to be initialised before the load
  // writes to it.
  explicit Bound(const std::string& form_text) {
    yl_form_error_init(&error);
    form = yl_form_load_memory("main.qform", form_text.data(), form_text.size(), nullptr, &error);
    EXPECT_NE(form, nullptr) << error.message;
  }
  ~Bound() {
    yl_form_free(form);
    yl_form_error_free(&error);
  }
  // A run replaces the form's earlier binding state, so a test may bind the same form twice.
  bool bind(const std::string& slots) {
    return yl_form_bind_slots_memory(form, "slots.qarvi", slots.data(), slots.size(), &error);
  }
  // Looks up an event of control 1, okButton, by its place in the events object. The check is not
  // fatal: a failed lookup is recorded and the caller still gets a record, zeroed beforehand.
  YLFormEventInfo event(size_t index) const {
    YLFormEventInfo info{};
    EXPECT_TRUE(yl_form_event_at(form, 1, index, &info));
    return info;
  }
  std::string message() const { return error.message != nullptr ? error.message : ""; }
  YLForm* form = nullptr;
  YLFormError error{};
};

// App.Slots, Sender, Event and Form differ in case from the form's app.slots and from the required
// (sender, event, form), so a bind that succeeds with this source also shows that these
// comparisons ignore case.
const char* const kClickSlot =
    "MODULE App.Slots\nEXPORT PROCEDURE OnClick\n\nPROCEDURE OnClick(Sender, Event, Form)\nENDPROC\n";

TEST(SlotBinding, ResolvesExportedRoutinesWithTheirKind) {
  Bound bound(
      form_with_button("\"clicked\":\"onclick\",\"doubleClicked\":\"Twice\",\"focusReceived\":{\"slot\":"
                       "\"Hidden\",\"optional\":true},"
                       "\"keyDown\":{\"module\":\"app.other\",\"slot\":\"OnKey\",\"optional\":true}"));
  // Twice is a FUNCTION where OnClick is a PROCEDURE, and both kinds are accepted. Hidden has a
  // body but no EXPORT line; its binding is optional, so the run still succeeds.
  ASSERT_TRUE(bound.bind(std::string(kClickSlot) +
                         "EXPORT FUNCTION Twice\nFUNCTION Twice(sender, event, form)\n  RETURN 2\nENDFUNC\n"
                         "PROCEDURE Hidden(sender, event, form)\nENDPROC\n"))
      << bound.message();
  EXPECT_TRUE(yl_form_slots_are_bound(bound.form));
  // Row i is compared with event i of the button, so the rows have to follow the order of the
  // events in the form text above.
  struct Expected {
    const char* event;
    bool resolved;
    uint32_t kind;
    uint32_t parameters;
  } expected[] = {
      {"clicked", true, YL_FORM_ROUTINE_PROCEDURE, 3},
      {"doubleClicked", true, YL_FORM_ROUTINE_FUNCTION, 3},
      {"focusReceived", false, YL_FORM_ROUTINE_UNRESOLVED, 0},  // exists, not exported, optional
      {"keyDown", false, YL_FORM_ROUTINE_UNRESOLVED, 0},        // another module, optional
  };
  for (size_t i = 0; i < std::size(expected); ++i) {
    YLFormEventInfo info = bound.event(i);
    EXPECT_STREQ(info.event_name, expected[i].event);
    EXPECT_EQ(info.resolved != 0, expected[i].resolved) << expected[i].event;
    EXPECT_EQ(info.routine_kind, expected[i].kind) << expected[i].event;
    EXPECT_EQ(info.parameter_count, expected[i].parameters) << expected[i].event;
  }

  // The resource carries the resolution; the optional bindings go in unresolved.
  std::string path = fixture::scratch_directory() + "/main.qres";
  ASSERT_TRUE(yl_form_write_resource(bound.form, path.c_str(), &bound.error)) << bound.message();
  YLFormResource* resource = yl_form_resource_open(path.c_str(), nullptr, &bound.error);
  ASSERT_NE(resource, nullptr) << bound.message();
  YLFormEventInfo written{};
  ASSERT_TRUE(yl_form_resource_event_at(resource, 1, 0, &written));
  EXPECT_EQ(written.routine_kind, static_cast<uint32_t>(YL_FORM_ROUTINE_PROCEDURE));
  ASSERT_TRUE(yl_form_resource_event_at(resource, 1, 3, &written));
  EXPECT_FALSE(written.resolved);
  yl_form_resource_close(resource);
}

TEST(SlotBinding, RefusesEachBrokenBindingAtItsEvent) {
  const std::string click = "\"clicked\":\"OnClick\"";
  // In the `click` rows the form stays the same and the source is broken. With (sender, form,
  // event) the first name fits, so parameter 2 is reported; with (sender, event) both names fit
  // and the count of 2 is reported. The last row turns this round: a good source, but a binding to
  // app.other that, unlike keyDown in the test above, is not optional.
  struct Case {
    std::string events;
    std::string slots;
    YLFormStatus status;
    const char* code;
    std::string message;
  } cases[] = {
      {click, "MODULE App.Slots\nEXPORT PROCEDURE OnClick\nPROCEDURE OnClick(sender, form, event)\nENDPROC\n",
       YL_FORM_SLOT_SIGNATURE_ERROR, "YLF7104", "slot 'OnClick' parameter 2 must be named 'event'"},
      {click, "MODULE App.Slots\nEXPORT PROCEDURE OnClick\nPROCEDURE OnClick(sender, event)\nENDPROC\n",
       YL_FORM_SLOT_SIGNATURE_ERROR, "YLF7104",
       "slot 'OnClick' must declare exactly (sender, event, form); found 2 parameters"},
      {click, "MODULE App.Slots\nEXPORT PROCEDURE OnClick\nPROCEDURE OnClick\nENDPROC\n",
       YL_FORM_SLOT_SIGNATURE_ERROR, "YLF7104",
       "slot 'OnClick' must declare exactly (sender, event, form); found 0 parameters"},
      {click, "MODULE App.Slots\nEXPORT CLASS OnClick\nCLASS OnClick\nENDCLASS\n",
       YL_FORM_SLOT_SIGNATURE_ERROR, "YLF7104", "exported slot 'OnClick' is not a FUNCTION or PROCEDURE"},
      {click, "MODULE App.Slots\nPROCEDURE OnClick(sender, event, form)\nENDPROC\n",
       YL_FORM_SLOT_NOT_EXPORTED, "YLF7105",
       "slot 'OnClick' exists but is not exported by module 'App.Slots'"},
      {click, "MODULE App.Slots\n", YL_FORM_SLOT_MISSING, "YLF7103",
       "required slot 'OnClick' for okButton.clicked was not found"},
      {"\"clicked\":{\"module\":\"app.other\",\"slot\":\"OnClick\"}", kClickSlot,
       YL_FORM_SLOT_MODULE_MISMATCH, "YLF7102",
       "event okButton.clicked targets module 'app.other', but bind-check loaded 'App.Slots'"},
  };
  for (const Case& c : cases) {
    Bound bound(form_with_button(c.events));
    // The app.other row cannot be bound first, because kClickSlot is the very source it has to
    // refuse, so it starts unbound.
    if (c.events == click) {
      ASSERT_TRUE(bound.bind(kClickSlot)) << bound.message();  // so that the failure has to unbind it
    }
    EXPECT_FALSE(bound.bind(c.slots)) << c.message;
    EXPECT_EQ(bound.error.status, c.status) << c.message;
    EXPECT_STREQ(bound.error.code, c.code) << c.message;
    EXPECT_EQ(bound.message(), c.message);
    YLFormEventInfo event = bound.event(0);
    // The position is that of the event in the form text, even where the fault lies in the slots
    // source; the byte offset stays 0.
    EXPECT_EQ(bound.error.line, event.line) << c.message;
    EXPECT_EQ(bound.error.column, event.column) << c.message;
    EXPECT_EQ(bound.error.byte_offset, 0u) << c.message;
    // The refusal clears both the form's flag and the event's own mark, which the earlier
    // successful bind had set.
    EXPECT_FALSE(yl_form_slots_are_bound(bound.form)) << c.message;
    EXPECT_FALSE(event.resolved) << c.message;
  }
}

TEST(SlotBinding, RefusesSourcesThatAreNoSlotsModule) {
  struct Case {
    std::string slots;
    YLFormStatus status;
    const char* code;
    std::string message_start;
    uint32_t line;
    uint32_t column;
  } cases[] = {
      {"", YL_FORM_SLOT_SOURCE_ERROR, "YLF7101", "slot source is empty", 1, 1},
      {std::string("MODULE app.slots\0x", 18), YL_FORM_SLOT_SOURCE_ERROR, "YLF7101",
       "slot source contains an embedded NUL byte", 1, 1},
      {"MODULE app.slots\n\nPROCEDURE (\n", YL_FORM_SLOT_SOURCE_ERROR, "YLF7101",
       "slot source is not a valid Qarvi module: YL", 3, 11},
      {"PROCEDURE OnClick(sender, event, form)\nENDPROC\n", YL_FORM_SLOT_MODULE_MISMATCH, "YLF7102",
       "slot module '<none>' does not match form slotsModule 'app.slots'", 1, 1},
      {"MODULE app.other\n", YL_FORM_SLOT_MODULE_MISMATCH, "YLF7102",
       "slot module 'app.other' does not match form slotsModule 'app.slots'", 1, 1},
  };
  for (const Case& c : cases) {
    Bound bound(form_with_button("\"clicked\":\"OnClick\""));
    EXPECT_FALSE(bound.bind(c.slots)) << c.message_start;
    EXPECT_EQ(bound.error.status, c.status) << c.message_start;
    EXPECT_STREQ(bound.error.code, c.code) << c.message_start;
    // A search with rfind from position 0 can match just at the start, so this tests a prefix. The
    // third row stops at YL because the text of the nested diagnostic follows there.
    EXPECT_EQ(bound.message().rfind(c.message_start, 0), 0u) << bound.message();
    EXPECT_EQ(bound.error.line, c.line) << bound.message();
    EXPECT_EQ(bound.error.column, c.column) << bound.message();
  }
}

TEST(SlotBinding, ChecksItsArgumentsAndReadsSlotFiles) {
  Bound bound(form_with_button("\"clicked\":\"OnClick\""));
  EXPECT_FALSE(yl_form_bind_slots_memory(nullptr, nullptr, "x", 1, &bound.error));
  EXPECT_EQ(bound.message(), "invalid slot-binding argument");
  EXPECT_FALSE(yl_form_bind_slots_memory(bound.form, nullptr, nullptr, 3, &bound.error));
  EXPECT_EQ(bound.message(), "invalid slot-binding argument");
  EXPECT_FALSE(yl_form_bind_slots_file(bound.form, nullptr, &bound.error));
  EXPECT_EQ(bound.message(), "invalid slot file argument");
  EXPECT_STREQ(bound.error.code, "YLF7001");

  // Without an origin the lexer names the source "<slots>"; a file is named by its path.
  EXPECT_FALSE(yl_form_bind_slots_memory(bound.form, nullptr, "MODULE app.slots\n\"open", 22, &bound.error));
  EXPECT_EQ(bound.error.status, YL_FORM_SLOT_SOURCE_ERROR) << bound.message();
  std::string path = fixture::scratch_directory() + "/slots.qarvi";
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before the bind opens it.
  std::ofstream(path, std::ios::binary) << kClickSlot;
  EXPECT_TRUE(yl_form_bind_slots_file(bound.form, path.c_str(), &bound.error)) << bound.message();
  EXPECT_EQ(bound.event(0).routine_kind, static_cast<uint32_t>(YL_FORM_ROUTINE_PROCEDURE));
  EXPECT_FALSE(yl_form_bind_slots_file(bound.form, (path + ".missing").c_str(), &bound.error));
  EXPECT_EQ(bound.error.status, YL_FORM_IO_ERROR);
}

}  // namespace
