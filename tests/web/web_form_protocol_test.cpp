// The web form state built from compiled forms, and the protocol's answers, byte for byte as the page
// reads them (tests/web/fixtures/ holds the whole answers).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forms/form_resource.h"
#include "forms/support/qres_builder.h"
#include "web/support/form_fixtures.h"
#include "web/web_form_protocol.h"
#include "web/web_form_state.h"

namespace {

using namespace yl_web_form;

using web_test::fixture_text;

// A compiled form opened from memory; closed at the end of the scope.
class Resource {
 public:
  // The payload is taken without its outer wrapping, which seal_resource adds here.
  // `control_count` is given separately from the count inside the payload; small_form writes 3 and
  // its tests pass 3, so a control added there changes both.
  Resource(const fixture::Payload& payload, uint32_t control_count) {
    image_ = fixture::seal_resource(payload, 10, control_count);
    yl_form_error_init(&error_);
    // Opening can fail without throwing: resource_ then stays null and error_ holds the reason, so
    // each test checks get() with ASSERT_NE and prints message() before it goes on.
    resource_ = yl_form_resource_open_memory("main.qres", image_.data(), image_.size(), nullptr, &error_);
  }
  // The resource is closed in the body, before the members are destroyed, so the bytes in image_
  // outlive every use of the handle.
  ~Resource() {
    yl_form_resource_close(resource_);
    yl_form_error_free(&error_);
  }
  // A copy would hold the same handle and error text, and both destructors would release them.
  Resource(const Resource&) = delete;
  Resource& operator=(const Resource&) = delete;
  const YLFormResource* get() const { return resource_; }
  // An empty string replaces a null message because streaming a null `const char*` into a test
  // failure is undefined.
  const char* message() const { return error_.message != nullptr ? error_.message : ""; }

 private:
  std::vector<uint8_t> image_;
  YLFormError error_{};
  YLFormResource* resource_ = nullptr;
};

// A window with a label and a list box: the smallest form that shows nesting, bindings and a list.
fixture::Payload small_form() {
  // Each control is written as index, parent index, type, number of direct children and id, then a
  // property count with its properties and an event count with its events. The window says 2
  // because controls 1 and 2 name 0 as their parent. The counts are written by hand, so adding a
  // property, event or child means raising the matching number.
  fixture::Payload p;
  p.str("Main").str("app.forms").u32(3);
  p.control(0, YL_FORM_NO_PARENT, YL_GUI_TYPE_WINDOW, 2, "mainForm")
      .u32(1)
      .text_property("title", "Hello \"you\"");
  p.u32(1).event("loaded", 1, "app.forms", "FormLoad", 0, 1, YL_FORM_ROUTINE_FUNCTION, 3);
  p.control(1, 0, YL_GUI_TYPE_LABEL, 0, "greeting").u32(1).text_property("text", "Hi");
  // This binding is optional and has no routine behind it, unlike "loaded" above, so the init
  // answer covers both a resolved and an unresolved event.
  p.u32(1).event("clicked", 4, "app.forms", "GreetingClick", 1, 0, YL_FORM_ROUTINE_UNRESOLVED, 0);
  // The text mixes indentation, CRLF, an empty line and trailing blanks on purpose: it must come
  // out as the two items "apple" and "pear".
  p.control(2, 0, YL_GUI_TYPE_LISTBOX, 0, "fruit").u32(1).text_property("items", "  apple\r\n\n pear  \n");
  p.u32(0);
  return p;
}

// Ids are compared exactly, including case. The result points into `form.controls`, so it is valid
// only while `form` lives and its controls are not changed. A miss records a failure and returns a
// shared empty control, since ASSERT macros can't be used in a function that returns a value.
const Control& control_named(const FormState& form, const char* id) {
  for (const Control& control : form.controls) {
    if (control.id == id) return control;
  }
  static const Control none;
  ADD_FAILURE() << "no control " << id;
  return none;
}

// Works like control_named: the reference belongs to `control`, and a miss fails the test but
// still gives the caller an empty property to read.
const Property& property_named(const Control& control, const char* name) {
  for (const Property& property : control.properties) {
    if (property.name == name) return property;
  }
  static const Property none;
  ADD_FAILURE() << "no property " << control.id << "." << name;
  return none;
}

TEST(WebFormProtocol, InitAnswerCarriesTheWholeFormByteForByte) {
  Resource resource(small_form(), 3);
  ASSERT_NE(resource.get(), nullptr) << resource.message();
  FormState form;
  Failure failure;
  ASSERT_TRUE(build_form_state(resource.get(), &form, &failure)) << failure.message;
  std::string answer;
  // The variables go in as finished JSON text, so the test can pass any object here; 7 is the
  // sequence number to be echoed.
  ASSERT_TRUE(form_init_answer(form, 7, "{\"fruit\":[]}", &answer, &failure)) << failure.message;
  EXPECT_EQ(answer, fixture_text("form_init_small.json"));
}

TEST(WebFormProtocol, StateTakesSchemaDefaultsResourceValuesAndListLines) {
  Resource resource(small_form(), 3);
  ASSERT_NE(resource.get(), nullptr) << resource.message();
  FormState form;
  Failure failure;
  ASSERT_TRUE(build_form_state(resource.get(), &form, &failure)) << failure.message;
  EXPECT_EQ(form.name, "Main");
  EXPECT_EQ(form.slots_module, "app.forms");
  ASSERT_EQ(form.controls.size(), 3u);
  EXPECT_EQ(form.controls[0].parent_index, kNoParent);
  // Parents are given as positions in `controls`: the list box points to 0, the window, while the
  // window itself has kNoParent.
  EXPECT_EQ(form.controls[2].parent_index, 0u);

  const Property& items = property_named(control_named(form, "fruit"), "items");
  EXPECT_TRUE(items.list);
  EXPECT_EQ(items.bridge_name, "Items");
  // Kind and count are asserted, not just expected, because the lines below read the value as an
  // array and take its element 1.
  ASSERT_EQ(items.value.get()->kind, YL_VALUE_ARRAY);
  ASSERT_EQ(yl_array_count(items.value.get()), 2u);
  EXPECT_STREQ(yl_value_string_data(yl_array_at(items.value.get(), 1)), "pear");
  const Property& text = property_named(control_named(form, "greeting"), "text");
  EXPECT_FALSE(text.list);
  EXPECT_STREQ(yl_value_string_data(text.value.get()), "Hi");
}

// Blank means whitespace only, so "   " is dropped like an empty line. Trailing blanks and the CR
// go in both modes. With `keep_indent` a tab counts as two spaces, so "\tchild" gives "  child";
// without it the same line gives "child". Text with no lines left gives an empty list, not a list
// with one empty string.
TEST(WebFormProtocol, ListLinesDropBlankLinesAndKeepTreeIndentationOnly) {
  struct Case {
    const char* text;
    bool keep_indent;
    std::vector<std::string> lines;
  } cases[] = {
      {"root\n\tchild\n   \n  leaf \r\n", true, {"root", "  child", "  leaf"}},
      {"root\n\tchild\n   \n  leaf \r\n", false, {"root", "child", "leaf"}},
      {"", false, {}},
      {"one", false, {"one"}},
      {"\r\n\r\n", false, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list_lines(c.text, c.keep_indent), c.lines) << c.text;
  }
}

// The delay depends on the event and, for sliders, on the control: 120 ms for text changes, 40 ms
// for a slider's value, 0 for the others here. `latestOnly` is true exactly where the delay is not
// 0. `cancellable` follows the control type too: "closing" can be cancelled on a window but not on
// a button.
TEST(WebFormProtocol, EventBindingsAnnounceDebounceByKind) {
  struct Case {
    YLGuiControlType type;
    EventBinding binding;
    const char* json;
  } cases[] = {
      {YL_GUI_TYPE_TEXTBOX,
       {"textChanged", 6, false, true},
       "{\"name\":\"textChanged\",\"optional\":false,\"resolved\":true,\"cancellable\":false,"
       "\"debounceMs\":120,\"latestOnly\":true}"},
      {YL_GUI_TYPE_SLIDER,
       {"valueChanged", 34, false, true},
       "{\"name\":\"valueChanged\",\"optional\":false,\"resolved\":true,\"cancellable\":false,"
       "\"debounceMs\":40,\"latestOnly\":true}"},
      {YL_GUI_TYPE_BUTTON,
       {"clicked", 4, true, false},
       "{\"name\":\"clicked\",\"optional\":true,\"resolved\":false,\"cancellable\":false,"
       "\"debounceMs\":0,\"latestOnly\":false}"},
      {YL_GUI_TYPE_WINDOW,
       {"closing", 2, false, true},
       "{\"name\":\"closing\",\"optional\":false,\"resolved\":true,\"cancellable\":true,"
       "\"debounceMs\":0,\"latestOnly\":false}"},
      // No definition for the type: never cancellable, text changes still debounced.
      {YL_GUI_TYPE_BUTTON,
       {"textChanged", 6, false, true},
       "{\"name\":\"textChanged\",\"optional\":false,\"resolved\":true,\"cancellable\":false,"
       "\"debounceMs\":120,\"latestOnly\":true}"},
      {YL_GUI_TYPE_BUTTON,
       {"closing", 2, false, true},
       "{\"name\":\"closing\",\"optional\":false,\"resolved\":true,\"cancellable\":false,"
       "\"debounceMs\":0,\"latestOnly\":false}"},
  };
  for (const Case& c : cases) {
    std::string json;
    // The function appends to the string it is given, so every case needs a fresh one.
    append_event_binding(&json, c.type, c.binding);
    EXPECT_EQ(json, c.json) << c.binding.name << " on type " << c.type;
  }
}

// Builds an array value from plain strings; an empty list gives an empty array. The caller owns
// the result and has to release it.
YLValue strings(std::initializer_list<const char*> items) {
  YLValue array = yl_value_array();
  for (const char* item : items) yl_array_append(&array, yl_value_string(item));
  return array;
}

// A list goes to the browser as one text with a newline between items, but only if splitting that
// text gives the same items back. {"a", ""} would become "a\n" and lose its empty item, and
// {"a\nb"} would come back as two items, so both stay JSON arrays. An array in a property that is
// not a list is never joined.
TEST(WebFormProtocol, BrowserValueJoinsPlainListsOnly) {
  Property list;
  list.list = true;
  Property scalar;
  scalar.type = YL_GUI_PROPERTY_NUMBER;
  struct Case {
    const Property* property;
    YLValue value;
    const char* json;
  } cases[] = {
      {&list, strings({"a", "b c"}), "\"a\\nb c\""}, {&list, strings({}), "\"\""},
      {&list, strings({"a", ""}), "[\"a\",\"\"]"},   {&list, strings({"a\nb"}), "[\"a\\nb\"]"},
      {&scalar, yl_value_number(2.5), "2.5"},        {&scalar, strings({"a"}), "[\"a\"]"},
  };
  // The loop variable is not const because releasing a value needs write access to it.
  for (Case& c : cases) {
    std::string json;
    EXPECT_TRUE(append_browser_value(&json, *c.property, &c.value));
    EXPECT_EQ(json, c.json);
    yl_value_release(&c.value);
  }
}

TEST(WebFormProtocol, PatchAndErrorAnswersByteForByte) {
  Resource resource(small_form(), 3);
  ASSERT_NE(resource.get(), nullptr) << resource.message();
  FormState form;
  Failure failure;
  ASSERT_TRUE(build_form_state(resource.get(), &form, &failure)) << failure.message;
  const Control& fruit = control_named(form, "fruit");

  PatchList patches(4096);
  ASSERT_TRUE(patches.add_property(fruit, property_named(fruit, "items"), &failure));
  YLValue closed = yl_value_logical(true);
  ASSERT_TRUE(patches.add_form_flag("closed", &closed, &failure));
  PatchFlags flags;
  flags.binding_found = true;
  flags.invoked = true;
  flags.closed = true;
  EXPECT_EQ(form_patch_answer(3, flags, patches, "{}"), fixture_text("form_patch.json"));
  // An empty patch list must still give `"patches":[]`, and flags left at their defaults are
  // written out as false.
  EXPECT_EQ(form_patch_answer(0, PatchFlags{}, PatchList(1), "{}"),
            "{\"type\":\"form.patch\",\"bridge\":\"1.0\",\"sequence\":0,\"bindingFound\":false,"
            "\"invoked\":false,\"cancelled\":false,\"closed\":false,\"patches\":[],\"variables\":{}}");
  // The sequence is the largest 64-bit unsigned number, which a double can't hold exactly, so the
  // answer must be written from the integer. The quotes in the message test escaping.
  EXPECT_EQ(form_error_answer(18446744073709551615ull, "YLW8206", "form is \"already\" closed"),
            fixture_text("form_error.json"));
}

// The limit counts property patches and form flags together: with room for one, the label's text
// fits and the form flag is refused. The refusal fills `failure` and leaves the patch already
// stored as it was.
TEST(WebFormProtocol, PatchLimitRefusesThePatchBeyondIt) {
  Resource resource(small_form(), 3);
  ASSERT_NE(resource.get(), nullptr) << resource.message();
  FormState form;
  Failure failure;
  ASSERT_TRUE(build_form_state(resource.get(), &form, &failure)) << failure.message;
  const Control& label = control_named(form, "greeting");
  PatchList patches(1);
  ASSERT_TRUE(patches.add_property(label, property_named(label, "text"), &failure));
  YLValue visible = yl_value_logical(false);
  EXPECT_FALSE(patches.add_form_flag("visible", &visible, &failure));
  EXPECT_EQ(failure.status, 7u);
  EXPECT_EQ(failure.code, "YLW8207");
  EXPECT_EQ(failure.message, "web form patch limit exceeded");
  EXPECT_EQ(patches.texts().size(), 1u);
  EXPECT_EQ(patches.texts()[0],
            "{\"op\":\"set\",\"control\":\"greeting\",\"property\":\"text\",\"value\":\"Hi\"}");
}

}  // namespace
