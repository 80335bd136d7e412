// A web form runtime over a session: the page's messages run their slots, and the answers carry the
// patches the slots made, byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "forms/form_resource.h"
#include "forms/support/qres_builder.h"
#include "host/support/session_fixture.h"
#include "web/web_form_runtime.h"

namespace {

using session_test::App;
using session_test::Source;

// One slots module serves both forms below. `nameBox` has the id of the text box, which ties the
// variable to that control; `gKeepOpen` and `gBreak` are switches the tests set through the
// session. BreakFields writes a date before the picker's minimum when `gBreak` is "date", and
// otherwise 5 to a slider that moves in steps of 2. With "boom" it divides by zero after that
// write, so the slot fails with the field already broken.
constexpr const char* kSlots = R"(MODULE app.forms VERSION "1.0.0"
EXPORT FUNCTION GreetClick
EXPORT FUNCTION RenameClick
EXPORT FUNCTION CloseClick
EXPORT FUNCTION Boom
EXPORT FUNCTION KeepOpen
EXPORT FUNCTION ColourPick
EXPORT FUNCTION BreakFields
EXPORT FUNCTION Fine
EXPORT PUBLIC gBreak
EXPORT PUBLIC nameBox
EXPORT PUBLIC gKeepOpen

PUBLIC nameBox, gKeepOpen, gBreak

FUNCTION BreakFields(sender, event, form)
  LOCAL zero
  zero = 0
  IF gBreak == "date"
    form["day"]["Value"] = "2023-01-01"
  ELSE
    form["volume"]["Value"] = 5
  ENDIF
  IF gBreak == "boom"
    RETURN 1 / zero
  ENDIF
  RETURN NULL
ENDFUNC

FUNCTION Fine(sender, event, form)
  RETURN NULL
ENDFUNC

FUNCTION GreetClick(sender, event, form)
  form["greeting"]["Text"] = "Hello " + nameBox
  RETURN NULL
ENDFUNC

FUNCTION RenameClick(sender, event, form)
  nameBox = "Bob"
  RETURN NULL
ENDFUNC

FUNCTION CloseClick(sender, event, form)
  form["CloseRequested"] = .T.
  RETURN NULL
ENDFUNC

FUNCTION Boom(sender, event, form)
  LOCAL zero
  zero = 0
  RETURN 1 / zero
ENDFUNC

FUNCTION ColourPick(sender, event, form)
  form["greeting"]["Text"] = sender["SelectedValue"] + "/" + form["colour"]["__QarviControlKind"]
  RETURN NULL
ENDFUNC

FUNCTION KeepOpen(sender, event, form)
  event["Cancel"] = gKeepOpen == .T.
  RETURN NULL
ENDFUNC
)";

// Has to match the MODULE line in kSlots: the form's bindings, the session's main module and the
// tests' calls to set a public variable all use this name.
constexpr const char* kModule = "app.forms";

// Adds a button directly under the window, with no properties and one "clicked" binding to
// `routine`. The caller passes the next free index and must have counted the button among the
// window's children and the form's controls.
void button(fixture::Payload& p, uint32_t index, const char* id, const char* routine) {
  p.control(index, 0, YL_GUI_TYPE_BUTTON, 0, id).u32(0);
  p.u32(1).event("clicked", 4, kModule, routine, 0, 1, YL_FORM_ROUTINE_FUNCTION, 3);
}

// A window with a name box, a greeting label, one button per slot and a colour picker.
std::vector<uint8_t> greeter_form() {
  fixture::Payload p;
  // The total of 8 covers the window and its seven children, and it has to be given again to
  // seal_resource at the end.
  p.str("Main").str(kModule).u32(8);
  p.control(0, YL_FORM_NO_PARENT, YL_GUI_TYPE_WINDOW, 7, "mainForm").u32(0);
  // Binding "closing" to KeepOpen lets a test decide through `gKeepOpen` whether a requested close
  // goes ahead.
  p.u32(1).event("closing", 2, kModule, "KeepOpen", 0, 1, YL_FORM_ROUTINE_FUNCTION, 3);
  p.control(1, 0, YL_GUI_TYPE_TEXTBOX, 0, "nameBox").u32(1).text_property("text", "Ann");
  p.u32(0);
  p.control(2, 0, YL_GUI_TYPE_LABEL, 0, "greeting").u32(0).u32(0);
  button(p, 3, "greetButton", "GreetClick");
  button(p, 4, "renameButton", "RenameClick");
  button(p, 5, "closeButton", "CloseClick");
  button(p, 6, "boomButton", "Boom");
  p.control(7, 0, YL_GUI_TYPE_COMBOBOX, 0, "colour").u32(2);
  // Index 1 of the three lines selects "green", the choice the tests start from.
  p.text_property("items", "red\ngreen\nblue").integer_property("selectedIndex", 1);
  p.u32(1).event("selectionChanged", 12, kModule, "ColourPick", 0, 1, YL_FORM_ROUTINE_FUNCTION, 3);
  return fixture::seal_resource(p, 10, 8);
}

// A window with a slider, a slider inside a hidden panel, a date picker and buttons whose slots break
// their fields or leave them alone.
std::vector<uint8_t> server_owned_form() {
  // The window has 5 direct children although the form holds 7 controls: the hidden slider is
  // counted by the panel that contains it.
  fixture::Payload p;
  p.str("Main").str(kModule).u32(7);
  p.control(0, YL_FORM_NO_PARENT, YL_GUI_TYPE_WINDOW, 5, "mainForm").u32(0).u32(0);
  p.control(1, 0, YL_GUI_TYPE_SLIDER, 0, "volume").u32(4);
  // With a range of 0 to 10 and a step of 2 the slider can take 0, 2, 4, 6, 8 and 10; it starts at
  // 4.
  p.integer_property("maximum", 10).integer_property("minimum", 0).integer_property("stepSize", 2);
  p.integer_property("value", 4).u32(0);
  // Only the panel is marked invisible. The slider in it has no `visible` property of its own, so
  // it is hidden just through its parent.
  p.control(2, 0, YL_GUI_TYPE_PANEL, 1, "drawer").u32(1).boolean_property("visible", 0).u32(0);
  p.control(3, 2, YL_GUI_TYPE_SLIDER, 0, "hiddenSlider").u32(0).u32(0);
  p.control(4, 0, YL_GUI_TYPE_DATEPICKER, 0, "day").u32(2);
  // The start value is a leap day, a real date in 2024, and lies after the minimum. No maximum is
  // set.
  p.text_property("minDate", "2024-01-01").text_property("value", "2024-02-29").u32(0);
  button(p, 5, "breakButton", "BreakFields");
  button(p, 6, "fineButton", "Fine");
  return fixture::seal_resource(p, 10, 7);
}

// Rewinding first gives the whole stream, whatever was written or read before. Reading stops at
// the end of the file, so output written later is added after the old text.
std::string read_all(FILE* stream) {
  std::rewind(stream);
  std::string text;
  // An int, because EOF has to differ from every byte value, 0xFF included.
  int c = 0;
  while ((c = std::fgetc(stream)) != EOF) text.push_back(static_cast<char>(c));
  return text;
}

// Runs one runtime over a form, a session and a temporary trace file, all made anew for each test.
// Derived fixtures choose another form or patch limit by setting `make_form_` or `max_patches_`
// before they call this SetUp, which reads both once.
class WebFormRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    yl_form_resource_services_install();
    image_ = make_form_();
    yl_form_error_init(&form_error_);
    resource_ =
        yl_form_resource_open_memory("main.qres", image_.data(), image_.size(), nullptr, &form_error_);
    ASSERT_NE(resource_, nullptr) << form_error_.message;
    app_ = std::make_unique<App>(std::vector<Source>{{"app_forms.qarvi", kSlots}}, kModule);
    ASSERT_NE(app_->session, nullptr) << app_->create_error.message;
    // The runtime writes slot errors to this stream, and slot_error_text reads them back.
    // `config.trace` keeps its default, so the errors don't depend on switching it on here.
    slot_errors_ = std::tmpfile();
    ASSERT_NE(slot_errors_, nullptr);
    YLWebFormConfig config;
    yl_web_form_config_init(&config);
    config.trace_stream = slot_errors_;
    config.max_patches = max_patches_;
    yl_web_error_init(&error_);
    // The runtime works on the session and the resource while both stay owned by the fixture, so
    // they have to exist before this call and be released after the runtime.
    runtime_ = yl_web_form_runtime_create(app_->session, resource_, &config, &error_);
    ASSERT_NE(runtime_, nullptr) << error_.message;
  }

  // Releases in dependency order: first the runtime, then the session and form it uses, and its
  // trace stream last. The test framework calls this even when an ASSERT in SetUp stopped it
  // halfway, which is why the handles start as null and the errors zeroed.
  void TearDown() override {
    yl_web_form_runtime_destroy(runtime_);
    app_.reset();
    yl_form_resource_close(resource_);
    yl_form_error_free(&form_error_);
    yl_web_error_free(&error_);
    if (slot_errors_ != nullptr) std::fclose(slot_errors_);
  }

  // The runtime's answer to `message`; empty (with error_ filled) when it gave none.
  std::string ask(const std::string& message) {
    char* response = nullptr;
    size_t length = 0;
    // Pointer and length are passed, not a C string, so a message with a NUL inside arrives whole.
    // A message the runtime refuses still returns YL_WEB_OK here, with a form.error as its answer.
    if (yl_web_form_runtime_handle_message(runtime_, message.data(), message.size(), &response, &length,
                                           &error_) != YL_WEB_OK) {
      return "";
    }
    // The answer is copied before its buffer, which the caller owns, is freed.
    std::string answer(response, length);
    yl_web_form_response_free(response);
    return answer;
  }

  std::string slot_error_text() { return read_all(slot_errors_); }

  uint64_t max_patches_ = 4096;
  std::vector<uint8_t> (*make_form_)() = greeter_form;
  std::vector<uint8_t> image_;
  YLFormError form_error_{};
  YLFormResource* resource_ = nullptr;
  std::unique_ptr<App> app_;
  FILE* slot_errors_ = nullptr;
  YLWebError error_{};
  YLWebFormRuntime* runtime_ = nullptr;
};

// Builds the expected text by joining the pieces unchanged: `flags` is a run of JSON members,
// `patches` holds finished objects with commas between them, and `variables` is a whole JSON
// object.
std::string patch(int sequence, const char* flags, const std::string& patches, const char* variables) {
  return "{\"type\":\"form.patch\",\"bridge\":\"1.0\",\"sequence\":" + std::to_string(sequence) + "," +
         flags + ",\"patches\":[" + patches + "],\"variables\":" + variables + "}";
}

// `message` is not escaped, so a text with quotes or backslashes would have to be passed already
// escaped.
std::string error(int sequence, const char* code, const std::string& message) {
  return "{\"type\":\"form.error\",\"sequence\":" + std::to_string(sequence) + ",\"code\":\"" + code +
         "\",\"message\":\"" + message + "\"}";
}

// The members stand in the order of the answer, since the comparison is on text and not on parsed
// JSON.
constexpr const char* kInvoked =
    "\"bindingFound\":true,\"invoked\":true,\"cancelled\":false,\"closed\":false";
// Expected when the message ran no slot because the control has no binding for the event, or
// because it only carried variables.
constexpr const char* kUntouched =
    "\"bindingFound\":false,\"invoked\":false,\"cancelled\":false,\"closed\":false";

// A message without `state`, so the slot sees the values the runtime already holds.
std::string event(int sequence, const char* control, const char* name = "clicked") {
  return std::string("{\"type\":\"form.event\",\"sequence\":") + std::to_string(sequence) +
         ",\"form\":\"Main\",\"control\":\"" + control + "\",\"event\":\"" + name + "\"}";
}

TEST_F(WebFormRuntimeTest, SnapshotAnswersTheFormWithItsVariables) {
  const std::string init = ask("{\"type\":\"form.snapshot\"}");
  // `rfind` with position 0 can match only at the start, so this tests for a prefix without
  // searching the rest. A snapshot sent without a sequence is answered with 0.
  EXPECT_EQ(
      init.rfind("{\"type\":\"form.init\",\"bridge\":\"1.0\",\"sequence\":0,\"form\":{\"name\":\"Main\","
                 "\"slotsModule\":\"app.forms\",\"visible\":true,\"closed\":false,\"rootIndex\":0,",
                 0),
      0u)
      << init;
  EXPECT_NE(init.find("\"id\":\"nameBox\",\"controlType\":\"TextBox\""), std::string::npos) << init;
  // `nameBox` is the only variable because the slots module declares no public one named after
  // another control. Its "Ann" comes from the text box in the form.
  const std::string tail = "]},\"variables\":{\"nameBox\":\"Ann\"}}";
  ASSERT_GE(init.size(), tail.size());
  EXPECT_EQ(init.substr(init.size() - tail.size()), tail);
  EXPECT_EQ(ask("{\"type\":\"form.initialize\",\"sequence\":9}")
                .rfind("{\"type\":\"form.init\",\"bridge\":\"1.0\","
                       "\"sequence\":9,",
                       0),
            0u);
  YLWebFormInfo info{};
  info.struct_size = 72;
  ASSERT_TRUE(yl_web_form_runtime_get_info(runtime_, &info));
  EXPECT_EQ(info.messages_handled, 2u);
  // The count stays at 1 after two messages that both return the whole form, so asking for it
  // again does not raise "loaded" a second time.
  EXPECT_EQ(info.events_dispatched, 1u) << "loaded runs once";
  EXPECT_EQ(info.control_count, 8u);
  // The six are the window's "closing", four button clicks and the combo box's "selectionChanged".
  EXPECT_EQ(info.binding_count, 6u);
  // The size tells the runtime how much of the struct the caller has. With one byte less than the
  // 72 accepted above, the call has to return false.
  info.struct_size = 71;
  EXPECT_FALSE(yl_web_form_runtime_get_info(runtime_, &info));
}

// The steps share one runtime, so each starts from the values the last one left. A slot that sets
// only the variable still patches the text box, as with "Bob". When the page itself sends the
// value, as with "Cy" and "Di", there is no patch, because the page already shows it, but the next
// greeting uses it. Control and form names match in any case: "GREETBUTTON" and "main" both work.
TEST_F(WebFormRuntimeTest, SlotsPatchThePageWhetherTheySetTheControlOrItsVariable) {
  struct Step {
    std::string message;
    std::string answer;
  } steps[] = {
      {event(2, "GREETBUTTON"),
       patch(2, kInvoked,
             "{\"op\":\"set\",\"control\":\"greeting\",\"property\":\"text\",\"value\":\"Hello Ann\"}",
             "{\"nameBox\":\"Ann\"}")},
      {event(3, "renameButton"),
       patch(3, kInvoked, "{\"op\":\"set\",\"control\":\"nameBox\",\"property\":\"text\",\"value\":\"Bob\"}",
             "{\"nameBox\":\"Bob\"}")},
      {"{\"type\":\"form.variables\",\"sequence\":4,\"form\":\"main\",\"variables\":{\"nameBox\":\"Cy\"}}",
       patch(4, kUntouched, "", "{\"nameBox\":\"Cy\"}")},
      {event(5, "greetButton"),
       patch(5, kInvoked,
             "{\"op\":\"set\",\"control\":\"greeting\",\"property\":\"text\",\"value\":\"Hello Cy\"}",
             "{\"nameBox\":\"Cy\"}")},
      {"{\"type\":\"form.event\",\"sequence\":6,\"form\":\"Main\",\"control\":\"nameBox\",\"event\":"
       "\"textChanged\","
       "\"state\":{\"text\":\"Di\"}}",
       patch(6, kUntouched, "", "{\"nameBox\":\"Di\"}")},
      {event(7, "greetButton"),
       patch(7, kInvoked,
             "{\"op\":\"set\",\"control\":\"greeting\",\"property\":\"text\",\"value\":\"Hello Di\"}",
             "{\"nameBox\":\"Di\"}")},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(ask(step.message), step.answer)
        << step.message << ": " << (error_.message ? error_.message : "");
  }
}

// A refusal carries the message's own sequence when that could be read: the one without a type
// gets 4. Where the sequence is negative, fractional or can't be looked up, as in an array, the
// answer says 0. Message types are matched by exact case, so "Form.Event" is unknown although
// control and form names ignore case. The NUL case gives its length, 33, because a string built
// without it would end at the NUL and be a valid snapshot.
TEST_F(WebFormRuntimeTest, RefusedMessagesAreAnsweredWithFormError) {
  const char* envelope = "web form message must be a JSON object with type";
  struct Case {
    std::string message;
    std::string answer;
  } cases[] = {
      {"{\"type\":\"form.snapshot\",\"sequence\":-1}", error(0, "YLW8206", envelope)},
      {"{\"type\":\"form.snapshot\",\"sequence\":1.5}", error(0, "YLW8206", envelope)},
      {"[1,2]", error(0, "YLW8206", envelope)},
      {std::string("{\"type\":\"form.snapshot\"}\0trailing", 33), error(0, "YLW8206", envelope)},
      {"{\"sequence\":4}", error(4, "YLW8206", envelope)},
      {"{\"type\":\"form.dance\",\"sequence\":5}",
       error(5, "YLW8206", "unsupported web form protocol message")},
      {"{\"type\":\"Form.Event\",\"sequence\":6}",
       error(6, "YLW8206", "unsupported web form protocol message")},
      {event(7, "nobody"), error(7, "YLW8206", "form event names an unknown control")},
      {"{\"type\":\"form.event\",\"sequence\":8,\"form\":\"Other\",\"control\":\"greetButton\",\"event\":"
       "\"clicked\"}",
       error(8, "YLW8206", "form event has an invalid form, control or event")},
      {event(9, "greetButton", "textChanged"),
       error(9, "YLW8206", "control 'greetButton' does not support event 'textChanged'")},
      {"{\"type\":\"form.variables\",\"sequence\":10,\"form\":\"Main\",\"variables\":{\"nameBox\":5}}",
       error(10, "YLW8206", "automatic widget variable 'nameBox' has the wrong value type")},
      {"{\"type\":\"form.variables\",\"sequence\":11,\"form\":\"Main\",\"variables\":[]}",
       error(11, "YLW8206", "form variables must be a JSON object")},
      {"{\"type\":\"form.event\",\"sequence\":12,\"form\":\"Main\",\"control\":\"nameBox\",\"event\":"
       "\"textChanged\","
       "\"state\":{\"text\":7}}",
       error(12, "YLW8206", "browser state property 'nameBox.text' has the wrong type")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ask(c.message), c.answer) << c.message;
  }
  // Only the start is compared, as the rest of the text tells where and how parsing failed.
  const std::string not_json = ask("{\"type\":");
  EXPECT_EQ(
      not_json.rfind(
          "{\"type\":\"form.error\",\"sequence\":0,\"code\":\"YLW8206\",\"message\":\"JSON error at byte", 0),
      0u)
      << not_json;
}

// `state` is inserted as it is and has to be a complete JSON value; "{}" reports the event without
// changing the selection.
std::string colour_event(int sequence, const char* state) {
  return "{\"type\":\"form.event\",\"sequence\":" + std::to_string(sequence) +
         ",\"form\":\"Main\",\"control\":\"colour\",\"event\":\"selectionChanged\",\"state\":" + state + "}";
}

// The patch expected when a slot sets the greeting; `text` is inserted without escaping.
std::string greeting_patch(const char* text) {
  return std::string("{\"op\":\"set\",\"control\":\"greeting\",\"property\":\"text\",\"value\":\"") + text +
         "\"}";
}

// The page may send an index, a text or both, and the text wins: index 2 with "red" selects 0. The
// runtime patches `selectedIndex` only where its result differs from what the page sent, so a
// plain 2 gives "blue" and no such patch. Index 9 is beyond the three items, so the selection
// becomes -1 with an empty value, and the page is told so.
TEST_F(WebFormRuntimeTest, ComboBoxSelectionFollowsThePageByIndexOrByText) {
  const char* variables = "{\"nameBox\":\"Ann\"}";
  struct Step {
    std::string message;
    std::string answer;
  } steps[] = {
      {colour_event(1, "{}"), patch(1, kInvoked, greeting_patch("green/ComboBox"), variables)},
      {colour_event(2, "{\"selectedIndex\":2}"),
       patch(2, kInvoked, greeting_patch("blue/ComboBox"), variables)},
      {colour_event(3, "{\"selectedIndex\":2,\"selectedValue\":\"red\"}"),
       patch(3, kInvoked,
             greeting_patch("red/ComboBox") +
                 ",{\"op\":\"set\",\"control\":\"colour\",\"property\":\"selectedIndex\",\"value\":0}",
             variables)},
      {colour_event(4, "{\"selectedIndex\":9}"),
       patch(4, kInvoked,
             greeting_patch("/ComboBox") +
                 ",{\"op\":\"set\",\"control\":\"colour\",\"property\":\"selectedIndex\",\"value\":-1}",
             variables)},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(ask(step.message), step.answer) << step.message;
  }
}

// An error in a slot has to reach both sides: the page gets a form.error that names control and
// event, and the trace stream gets a line with the same name. The greeting afterwards shows that
// the runtime and its session still work.
TEST_F(WebFormRuntimeTest, FailingSlotIsReportedAndTheFormGoesOn) {
  const std::string answer = ask(event(3, "boomButton"));
  // Only the fixed part is compared, since the script engine's own description of the error
  // follows it.
  EXPECT_EQ(
      answer.rfind(
          "{\"type\":\"form.error\",\"sequence\":3,\"code\":\"YLW8209\",\"message\":\"slot dispatch for "
          "boomButton.clicked failed: ",
          0),
      0u)
      << answer;
  EXPECT_EQ(slot_error_text().rfind("ziruzed: form slot error boomButton.clicked: ", 0), 0u)
      << slot_error_text();
  EXPECT_EQ(ask(event(4, "greetButton")),
            patch(4, kInvoked,
                  "{\"op\":\"set\",\"control\":\"greeting\",\"property\":\"text\",\"value\":\"Hello Ann\"}",
                  "{\"nameBox\":\"Ann\"}"));
}

TEST_F(WebFormRuntimeTest, CloseRequestedBySlotClosesUnlessClosingCancels) {
  YLValue keep_open = yl_value_logical(true);
  {
    // The session is entered just for setting the variable. The block ends before ask(), so the
    // runtime never finds it still entered by the test.
    session_test::Entered entered(app_->session);
    ASSERT_EQ(yl_vm_session_set_public(app_->session, kModule, "gKeepOpen", &keep_open, nullptr), 0u);
  }
  // The click's slot ran and asked for the close, but KeepOpen cancelled "closing", so nothing is
  // patched. `cancelled` stays false all the same: it is not set by the refused close that
  // followed the click.
  EXPECT_EQ(ask(event(1, "closeButton")), patch(1, kInvoked, "", "{\"nameBox\":\"Ann\"}"));

  YLValue let_go = yl_value_logical(false);
  {
    session_test::Entered entered(app_->session);
    ASSERT_EQ(yl_vm_session_set_public(app_->session, kModule, "gKeepOpen", &let_go, nullptr), 0u);
  }
  // The close goes through this time and changes two form flags, `closed` and `visible`, each with
  // a patch of its own.
  EXPECT_EQ(ask(event(2, "closeButton")),
            patch(2, "\"bindingFound\":true,\"invoked\":true,\"cancelled\":false,\"closed\":true",
                  "{\"op\":\"setForm\",\"property\":\"closed\",\"value\":true},"
                  "{\"op\":\"setForm\",\"property\":\"visible\",\"value\":false}",
                  "{\"nameBox\":\"Ann\"}"));
  // A closed form refuses events, but closing it again is no error: the answer repeats the closed
  // state and has no patches, since the page got them with the first close.
  EXPECT_EQ(ask(event(3, "greetButton")), error(3, "YLW8206", "form is already closed"));
  EXPECT_EQ(ask("{\"type\":\"form.close\",\"sequence\":4}"),
            patch(4, "\"bindingFound\":true,\"invoked\":true,\"cancelled\":false,\"closed\":true", "",
                  "{\"nameBox\":\"Ann\"}"));
}

class WebFormPatchLimitTest : public WebFormRuntimeTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp, which copies it into the configuration; afterwards it would have
    // no effect on the runtime.
    max_patches_ = 1;
    WebFormRuntimeTest::SetUp();
  }
};

// Closing needs one patch for `closed` and one for `visible`, so a limit of 1 is too small. The
// page gets an error in place of a patch answer with half of the change.
TEST_F(WebFormPatchLimitTest, ClosingBeyondTheLimitIsRefused) {
  EXPECT_EQ(ask("{\"type\":\"form.close\",\"sequence\":2}"),
            error(2, "YLW8207", "web form patch limit exceeded"));
}

class WebFormServerOwnedTest : public WebFormRuntimeTest {
 protected:
  void SetUp() override {
    // The base SetUp calls this function to build the image, so it has to be replaced first.
    make_form_ = server_owned_form;
    WebFormRuntimeTest::SetUp();
  }
};

// Like event(), with a `state` that is inserted as raw JSON, so that a case can also send a wrong
// type such as an array.
std::string state_event(int sequence, const char* control, const char* name, const char* state) {
  return std::string("{\"type\":\"form.event\",\"sequence\":") + std::to_string(sequence) +
         ",\"form\":\"Main\",\"control\":\"" + control + "\",\"event\":\"" + name + "\",\"state\":" + state +
         "}";
}

// The page may repeat a server-owned field but not change it: `maximum` 10 passes and 50 is
// refused. For the volume 5 is off the step, 12 is beyond 10, and "6" is a string. The hidden
// slider refuses 2 but takes 0, the value it already has. The same rule holds for values sent as
// variables, even along with form.close. A date has to exist and not lie before the minimum, or be
// empty; 2024-02-30 and text after a NUL are refused.
TEST_F(WebFormServerOwnedTest, PageChangesOnlyTheValueWithinTheServersRange) {
  const std::string slider_refusal = error(1, "YLW8206",
                                           "invalid Slider input: use an integer on the server-owned "
                                           "range/step; disabled, hidden and readOnly sliders "
                                           "cannot be changed by the browser");
  const std::string date_refusal = error(1, "YLW8206",
                                         "invalid DatePicker input: use an allowed YYYY-MM-DD date or empty "
                                         "string; range and readOnly state are "
                                         "server-owned");
  // These controls have no bindings, and no declared variable bears the name of one, so an
  // accepted change gives an answer with nothing in it.
  const std::string accepted = patch(1, kUntouched, "", "{}");
  struct Case {
    std::string message;
    // A reference is enough because the three expected answers are declared above and outlive the
    // table.
    const std::string& answer;
  } cases[] = {
      {state_event(1, "volume", "valueChanged", "{\"value\":6}"), accepted},
      {state_event(1, "VOLUME", "valueChanged", "{\"value\":6,\"maximum\":10}"), accepted},
      {state_event(1, "volume", "valueChanged", "{\"value\":5}"), slider_refusal},
      {state_event(1, "volume", "valueChanged", "{\"value\":12}"), slider_refusal},
      {state_event(1, "volume", "valueChanged", "{\"value\":\"6\"}"), slider_refusal},
      {state_event(1, "volume", "valueChanged", "{\"value\":6,\"maximum\":50}"), slider_refusal},
      {state_event(1, "volume", "valueChanged", "[6]"), slider_refusal},
      {state_event(1, "hiddenSlider", "valueChanged", "{\"value\":2}"), slider_refusal},
      {state_event(1, "hiddenSlider", "valueChanged", "{\"value\":0}"), accepted},
      {"{\"type\":\"form.variables\",\"sequence\":1,\"form\":\"Main\",\"variables\":{\"volume\":7}}",
       slider_refusal},
      {"{\"type\":\"form.close\",\"sequence\":1,\"variables\":{\"hiddenSlider\":2}}", slider_refusal},
      {state_event(1, "day", "dateChanged", "{\"value\":\"2023-12-31\"}"), date_refusal},
      {state_event(1, "day", "dateChanged", "{\"value\":\"2024-02-30\"}"), date_refusal},
      {state_event(1, "day", "dateChanged", "{\"value\":\"2024-03-01\",\"minDate\":\"\"}"), date_refusal},
      {state_event(1, "day", "dateChanged", "{\"value\":\"2024-03-01\\u0000x\"}"), date_refusal},
      {state_event(1, "day", "dateChanged", "{\"value\":\"2024-03-01\"}"), accepted},
      {state_event(1, "day", "dateChanged", "{\"value\":\"\"}"), accepted},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ask(c.message), c.answer) << c.message;
  }
}

// The runtime checks the protected fields after a slot has run and puts the earlier values back if
// they break the rules. In "slider" mode the value 5 doesn't fit the step of 2; in "date" mode
// 2023-01-01 lies before the minimum. In "boom" mode the slot also fails after writing 5, and the
// error reported is then the failure itself. All modes run on one form, so each relies on the
// restore before it.
TEST_F(WebFormServerOwnedTest, SlotThatBreaksServerOwnedFieldsGetsThemRestored) {
  const std::string fine = patch(2, kInvoked, "", "{}");
  struct Case {
    const char* mode;
    std::string answer;
  } cases[] = {
      {"slider",
       error(1, "YLW8209",
             "slot assigned invalid Slider fields; prior slider range/value restored (other application "
             "side effects are not rolled back)")},
      {"date",
       error(1, "YLW8209", "slot assigned invalid DatePicker date/range; prior date fields restored")},
      {"boom", ""},
  };
  for (const Case& c : cases) {
    {
      session_test::Entered entered(app_->session);
      YLValue mode = yl_value_string(c.mode);
      ASSERT_EQ(yl_vm_session_set_public(app_->session, kModule, "gBreak", &mode, nullptr), 0u);
      // The string value stays the test's own after the call and is released here.
      yl_value_release(&mode);
    }
    const std::string broken = ask(event(1, "breakButton"));
    // An empty expected answer marks the failing slot, whose message ends in text from the script
    // engine, so only its beginning is checked.
    if (c.answer.empty()) {
      EXPECT_EQ(
          broken.rfind("{\"type\":\"form.error\",\"sequence\":1,\"code\":\"YLW8209\",\"message\":\"slot "
                       "dispatch for breakButton.clicked failed: ",
                       0),
          0u)
          << broken;
    } else {
      EXPECT_EQ(broken, c.answer);
    }
    // The broken field never reaches the page: the next event finds nothing to patch.
    EXPECT_EQ(ask(event(2, "fineButton")), fine) << c.mode;
  }
}

// The greeter form over a slots module of empty slots that declares `declarations`.
struct Created {
  std::string trace;
  std::string error;
  std::string init;
};

// Does the fixture's work in one call, as these tests need a different slots module each time. All
// handles are released before it returns; the result holds only copied text.
Created create_with(const std::string& declarations) {
  yl_form_resource_services_install();
  std::string slots = std::string("MODULE app.forms VERSION \"1.0.0\"\n") + declarations + "\n";
  // These are the six routines that greeter_form binds. Each gets an empty body, so the only thing
  // that differs between two calls is `declarations`.
  for (const char* routine : {"GreetClick", "RenameClick", "CloseClick", "Boom", "KeepOpen", "ColourPick"}) {
    slots += std::string("EXPORT FUNCTION ") + routine + "\nFUNCTION " + routine +
             "(sender, event, form)\n  RETURN NULL\nENDFUNC\n";
  }
  std::vector<uint8_t> image = greeter_form();
  YLFormError form_error;
  yl_form_error_init(&form_error);
  YLFormResource* resource =
      yl_form_resource_open_memory("main.qres", image.data(), image.size(), nullptr, &form_error);
  Created created;
  App app(std::vector<Source>{{"app_forms.qarvi", slots}}, kModule);
  FILE* trace = std::tmpfile();
  YLWebFormConfig config;
  yl_web_form_config_init(&config);
  // Switched on here, unlike in the fixture, because the note about undeclared variables is read
  // from the trace.
  config.trace = 1;
  config.trace_stream = trace;
  YLWebError error;
  yl_web_error_init(&error);
  // Creation is tried only if session, form and stream all exist. If one is missing, `runtime` is
  // null and the branch below reports it with whatever `error` holds.
  YLWebFormRuntime* runtime = app.session != nullptr && resource != nullptr && trace != nullptr
                                  ? yl_web_form_runtime_create(app.session, resource, &config, &error)
                                  : nullptr;
  if (runtime == nullptr) {
    created.error = std::string(error.code) + " " + (error.message != nullptr ? error.message : "");
  } else {
    const std::string snapshot = "{\"type\":\"form.snapshot\"}";
    char* response = nullptr;
    size_t length = 0;
    if (yl_web_form_runtime_handle_message(runtime, snapshot.data(), snapshot.size(), &response, &length,
                                           &error) == YL_WEB_OK) {
      created.init.assign(response, length);
    }
    yl_web_form_response_free(response);
  }
  // The runtime goes first, so that everything it writes is in the stream before that is read and
  // closed, and so that the form outlives it.
  yl_web_form_runtime_destroy(runtime);
  if (trace != nullptr) {
    created.trace = read_all(trace);
    std::fclose(trace);
  }
  yl_web_error_free(&error);
  yl_form_resource_close(resource);
  yl_form_error_free(&form_error);
  return created;
}

// A module that doesn't declare a control's variable still loads: the trace names it and the
// answer's variables are empty. Once `colour` is declared too, the combo box passes on the text of
// its selected item, "green", and not the index 1 stored in the form.
TEST(WebFormRuntime, UndeclaredVariablesAreTracedAndDeclaredOnesOfEveryKindKept) {
  const Created legacy = create_with("");
  EXPECT_EQ(legacy.error, "");
  EXPECT_NE(legacy.trace.find(
                "[qarvi-web-form] automatic widget variable app.forms::nameBox is not declared; legacy "
                "module remains compatible\n"),
            std::string::npos)
      << legacy.trace;
  const std::string tail = "]},\"variables\":{}}";
  ASSERT_GE(legacy.init.size(), tail.size()) << legacy.init;
  EXPECT_EQ(legacy.init.substr(legacy.init.size() - tail.size()), tail);

  const Created combo = create_with("PUBLIC nameBox, colour");
  EXPECT_EQ(combo.error, "");
  const std::string kept = "]},\"variables\":{\"nameBox\":\"Ann\",\"colour\":\"green\"}}";
  ASSERT_GE(combo.init.size(), kept.size()) << combo.init;
  EXPECT_EQ(combo.init.substr(combo.init.size() - kept.size()), kept);
}

// A missing session or form gives a null runtime with code and message filled in, even when the
// configuration is null as well. In the version number the upper 16 bits have to be 1, and the
// lower ones may be 0 or 2 but not 3: 0x10002 is accepted, 0x10003 and 0x20000 are not.
TEST(WebFormRuntime, CreationRefusesMissingArgumentsAndBadConfiguration) {
  YLWebError error;
  yl_web_error_init(&error);
  EXPECT_EQ(yl_web_form_runtime_create(nullptr, nullptr, nullptr, &error), nullptr);
  EXPECT_STREQ(error.code, "YLW8201");
  EXPECT_STREQ(error.message, "session and verified form resource are required");
  yl_web_error_free(&error);
  EXPECT_TRUE(yl_web_form_abi_is_compatible(0x10000));
  EXPECT_TRUE(yl_web_form_abi_is_compatible(0x10002));
  EXPECT_FALSE(yl_web_form_abi_is_compatible(0x10003));
  EXPECT_FALSE(yl_web_form_abi_is_compatible(0x20000));
}

}  // namespace
