// The managed widget-variable block of a slots source: where the rewrite puts it, what it keeps of the
// text around it, that it is a fixed point on its own output, and every refusal.
#include "forms/widget_variables.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "forms/support/form_set.h"

namespace {

const std::string kBlockHeader =
    "&& <QARVI-AUTO-WIDGET-VARIABLES-BEGIN>\n&& Generated from .qform input controls. Do not edit this "
    "block.\n";
const std::string kBlockEnd = "&& <QARVI-AUTO-WIDGET-VARIABLES-END>\n";

using Forms = fixture::FormSet;

struct Update {
  Update(const Forms& forms, const std::string& source) {
    ok = yl_form_variables_update_source(forms.list.data(), forms.list.size(), source.data(), source.size(),
                                         &text, &length, &changed, &message);
  }
  ~Update() {
    std::free(text);
    std::free(message);
  }
  std::string result() const { return text != nullptr ? std::string(text, length) : ""; }
  std::string error() const { return message != nullptr ? message : ""; }
  bool ok = false;
  char* text = nullptr;
  size_t length = 0;
  bool changed = false;
  char* message = nullptr;
};

Forms input_forms() {
  Forms forms;
  forms.add("Main", "app.slots", R"({"id":"nameBox","type":"TextBox"},{"id":"okButton","type":"Button"},
      {"id":"agree","type":"CheckBox"},{"id":"Level","type":"Slider"})");
  forms.list.push_back(nullptr);  // skipped
  forms.add("Extra", "app.slots", R"({"id":"due","type":"DatePicker"},{"id":"items","type":"ListBox"},
      {"id":"agreement","type":"TextArea"},{"id":"picture","type":"Image"},{"id":"chart","type":"Graph"},
      {"id":"feed","type":"WebSocketClient"},{"id":"grid","type":"TableView"})");
  return forms;
}

const std::string kVariables =
    kBlockHeader +
    "PUBLIC agree AS LOGICAL\nPUBLIC agreement AS STRING\nPUBLIC chart AS GRAPH\nPUBLIC due AS STRING\n"
    "PUBLIC feed AS WEBSOCKET\nPUBLIC grid AS ARRAY\nPUBLIC items AS ARRAY\nPUBLIC Level AS INTEGER\n"
    "PUBLIC nameBox AS STRING\nPUBLIC picture AS IMAGE\n" +
    kBlockEnd;

TEST(WidgetVariables, RewritesTheBlockAtTheEndAndKeepsTheRest) {
  const std::string routine = "PROCEDURE Refresh(sender, event, form)\nENDPROC";
  Forms inputs = input_forms();
  Forms empty;
  Forms none;
  none.add("Plain", "app.slots", R"({"id":"okButton","type":"Button"})");
  struct Case {
    const char* what;
    const Forms* forms;
    std::string source;
    std::string expected;
  } cases[] = {
      {"no block yet", &inputs, "MODULE app.slots\n\n" + routine + "\n\n\r\n",
       "MODULE app.slots\n\n" + routine + "\n\n" + kVariables},
      {"a block in the middle", &inputs,
       "MODULE app.slots\r\n\r\n" + kBlockHeader + "PUBLIC old AS STRING\n" + kBlockEnd + "\n\n" + routine +
           "\n",
       "MODULE app.slots\n\n" + routine + "\n\n" + kVariables},
      {"legacy markers", &inputs,
       "MODULE app.slots\n&& <YLANG-AUTO-WIDGET-VARIABLES-BEGIN>\nPUBLIC old AS STRING\n"
       "&& <YLANG-AUTO-WIDGET-VARIABLES-END>\r\n" +
           routine,
       "MODULE app.slots\n\n" + routine + "\n\n" + kVariables},
      {"an empty source", &inputs, "", kVariables},
      {"no input controls", &none,
       "MODULE app.slots\n\n" + kBlockHeader + "PUBLIC old AS STRING\n" + kBlockEnd + "\n" + routine + "\n",
       "MODULE app.slots\n\n" + routine},
      {"no forms", &empty, "MODULE app.slots\n\n", "MODULE app.slots"},
  };
  for (const Case& c : cases) {
    Update first(*c.forms, c.source);
    ASSERT_TRUE(first.ok) << c.what << ": " << first.error();
    EXPECT_EQ(first.result(), c.expected) << c.what;
    EXPECT_EQ(first.text[first.length], '\0') << c.what;
    EXPECT_TRUE(first.changed) << c.what;
    Update again(*c.forms, first.result());
    ASSERT_TRUE(again.ok) << c.what << ": " << again.error();
    EXPECT_EQ(again.result(), first.result()) << c.what;
    EXPECT_FALSE(again.changed) << c.what;
  }
}

TEST(WidgetVariables, RefusesBrokenBlocksDuplicatesAndSourcesThatDoNotCompile) {
  Forms inputs = input_forms();
  Forms twice = input_forms();
  twice.add("Totals", "app.slots", R"({"id":"total","type":"TextBox"})");
  twice.add("Again", "app.slots", R"({"id":"Total","type":"TextBox"})");
  struct Case {
    const Forms* forms;
    std::string source;
    std::string message;
  } cases[] = {
      {&inputs, "MODULE app.slots\n" + kBlockHeader + "PUBLIC x AS STRING\n",
       "slots source has an incomplete managed widget-variable block"},
      {&inputs, "MODULE app.slots\n" + kBlockEnd,
       "slots source has an incomplete managed widget-variable block"},
      {&inputs, "MODULE app.slots\n&& <YLANG-AUTO-WIDGET-VARIABLES-END>\n",
       "slots source has an incomplete managed widget-variable block"},
      {&inputs, "MODULE app.slots\n&& <YLANG-AUTO-WIDGET-VARIABLES-BEGIN>\n" + kBlockEnd,
       "slots source has an incomplete managed widget-variable block"},
      {&twice, "MODULE app.slots\n",
       "automatic widget variable 'Total' is duplicated in forms 'Totals' and another form"},
      {&inputs, std::string("MODULE app.slots\n\0", 18), "slots source contains embedded NUL"},
  };
  for (const Case& c : cases) {
    Update update(*c.forms, c.source);
    EXPECT_FALSE(update.ok) << c.message;
    EXPECT_EQ(update.error(), c.message);
    EXPECT_EQ(update.text, nullptr) << c.message;
    EXPECT_EQ(update.length, 0u) << c.message;
  }

  Update broken(inputs, "MODULE app.slots\nPROCEDURE (\n");
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(broken.error().rfind("generated widget-variable block does not compile: YL", 0), 0u)
      << broken.error();

  char* text = nullptr;
  char* message = static_cast<char*>(std::malloc(8));  // a stale message is freed on entry
  ASSERT_NE(message, nullptr);
  EXPECT_FALSE(yl_form_variables_update_source(nullptr, 1, "", 0, &text, nullptr, nullptr, &message));
  EXPECT_STREQ(message, "invalid form-variable synchronization arguments");
  EXPECT_FALSE(yl_form_variables_update_source(nullptr, 0, nullptr, 1, &text, nullptr, nullptr, &message));
  EXPECT_FALSE(yl_form_variables_update_source(nullptr, 0, "", 0, nullptr, nullptr, nullptr, &message));
  EXPECT_STREQ(message, "invalid form-variable synchronization arguments");
  std::free(message);
}

}  // namespace
