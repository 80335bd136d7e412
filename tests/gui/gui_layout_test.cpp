// Layout: each container rule as a table of forms and the exact layout rectangles and visibility of their
// controls, plus the write-backs of TabView and Splitter and hiding through a closed form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/support/gui_fixture.h"

namespace {

using namespace gui_test;

struct Expected {
  const char* id;
  // Relative to the parent, not to the window: a child of a panel at 10, 10 is expected at 4, 4.
  YLGuiRect rect;
  // The effective visibility, which also depends on the ancestors and on the selected tab, and not
  // just the control's own "visible" property.
  bool visible;
};

struct LayoutCase {
  const char* name;
  // Parents are given as positions in this list, so inserting a control shifts the parent numbers
  // of those after it.
  std::vector<Control> controls;
  std::vector<Expected> expected;
};

Control window(std::vector<Property> properties = {}) {
  return {"mainWindow", YL_GUI_TYPE_WINDOW, -1, std::move(properties)};
}

// Writes the four geometry properties first and then the extra ones. Containers that arrange their
// children overwrite some or all of this geometry, which is why many rows pass odd numbers that
// must not survive.
Control sized(const char* id, uint32_t type, int parent, int x, int y, int width, int height,
              std::vector<Property> extra = {}) {
  std::vector<Property> properties = {integer("x", x), integer("y", y), integer("width", width),
                                      integer("height", height)};
  properties.insert(properties.end(), extra.begin(), extra.end());
  return {id, type, parent, properties};
}

// TabViewAndSplitterWriteTheirLimitsBack picks rows 4 and 6 by position, so new rows belong at the
// end. In the stacked rows a padding and spacing of 4 put "a" at 4, "b" at 4 + 20 + 4 = 28 and "c"
// at 28 + 30 + 4 = 62; the hidden button takes no room. With padding 2 and spacing 10 the
// horizontal row gives 2 and 2 + 30 + 10 = 42.
std::vector<LayoutCase> layout_cases() {
  // Docking takes space in list order. A 300 by 200 panel less 4 on each side leaves 292 by 192;
  // "top" uses 30 and "left" 50, so "fill" gets 242 by 162 at 54, 34. A second fill keeps its own
  // rectangle. In the next row 52 high remain and "bottom" wants 80, so it starts at 4 + 52 - 80 =
  // -24 and the height left for "fill" stops at 0.
  return {
      {"vertical panel",
       {window(), sized("panel", YL_GUI_TYPE_PANEL, 0, 10, 10, 200, 200, {text("layout", "Vertical")}),
        sized("a", YL_GUI_TYPE_BUTTON, 1, 50, 50, 80, 20), sized("b", YL_GUI_TYPE_BUTTON, 1, 0, 0, 90, 30),
        sized("hidden", YL_GUI_TYPE_BUTTON, 1, 7, 7, 10, 500, {flag("visible", false)}),
        sized("c", YL_GUI_TYPE_BUTTON, 1, 0, 0, 70, 40)},
       {{"a", {4, 4, 80, 20}, true},
        {"b", {4, 28, 90, 30}, true},
        {"hidden", {7, 7, 10, 500}, false},
        {"c", {4, 62, 70, 40}, true}}},
      {"horizontal window with spacing",
       {window({text("layout", "horizontal"), integer("padding", 2), integer("spacing", 10)}),
        sized("a", YL_GUI_TYPE_BUTTON, 0, 0, 0, 30, 20), sized("b", YL_GUI_TYPE_BUTTON, 0, 0, 0, 40, 20)},
       {{"a", {2, 2, 30, 20}, true}, {"b", {42, 2, 40, 20}, true}}},
      {"dock panel",
       {window(), sized("dock", YL_GUI_TYPE_DOCKPANEL, 0, 0, 0, 300, 200),
        sized("top", YL_GUI_TYPE_PANEL, 1, 0, 0, 10, 30, {text("dock", "top")}),
        sized("left", YL_GUI_TYPE_PANEL, 1, 0, 0, 50, 10, {text("dock", "left")}),
        sized("fill", YL_GUI_TYPE_PANEL, 1, 0, 0, 10, 10, {text("dock", "fill")}),
        sized("fill2", YL_GUI_TYPE_PANEL, 1, 5, 6, 7, 8, {text("dock", "Fill")})},
       {{"top", {4, 4, 292, 30}, true},
        {"left", {4, 34, 50, 162}, true},
        {"fill", {54, 34, 242, 162}, true},
        {"fill2", {5, 6, 7, 8}, true}}},
      {"dock right and bottom never go negative",
       {window(), sized("dock", YL_GUI_TYPE_DOCKPANEL, 0, 0, 0, 100, 60),
        sized("right", YL_GUI_TYPE_PANEL, 1, 0, 0, 30, 10, {text("dock", "right")}),
        sized("bottom", YL_GUI_TYPE_PANEL, 1, 0, 0, 10, 80, {text("dock", "bottom")}),
        sized("fill", YL_GUI_TYPE_PANEL, 1, 0, 0, 1, 1, {text("dock", "fill")})},
       {{"right", {4 + 92 - 30, 4, 30, 52}, true},
        {"bottom", {4, 4 + 52 - 80, 62, 80}, true},
        {"fill", {4, 4, 62, 0}, true}}},
      {"horizontal splitter clamps its position",
       {window(),
        sized("split", YL_GUI_TYPE_SPLITTER, 0, 0, 0, 400, 100,
              {integer("minimumPaneSize", 40), integer("position", 390)}),
        sized("one", YL_GUI_TYPE_PANEL, 1, 9, 9, 9, 9), sized("two", YL_GUI_TYPE_PANEL, 1, 9, 9, 9, 9),
        sized("three", YL_GUI_TYPE_PANEL, 1, 1, 2, 3, 4)},
       {{"one", {0, 0, 356, 100}, true}, {"two", {360, 0, 40, 100}, true}, {"three", {1, 2, 3, 4}, true}}},
      {"vertical splitter with the smallest pane",
       {window(),
        sized("split", YL_GUI_TYPE_SPLITTER, 0, 0, 0, 100, 300,
              {text("orientation", "vertical"), integer("minimumPaneSize", 0), integer("position", -10)}),
        sized("one", YL_GUI_TYPE_PANEL, 1, 0, 0, 9, 9), sized("two", YL_GUI_TYPE_PANEL, 1, 0, 0, 9, 9)},
       {{"one", {0, 0, 100, 20}, true}, {"two", {0, 24, 100, 276}, true}}},
      {"tab view selects a page that exists",
       {window(), sized("tabs", YL_GUI_TYPE_TABVIEW, 0, 0, 0, 300, 200, {integer("selectedIndex", 7)}),
        sized("p1", YL_GUI_TYPE_TABPAGE, 1, 0, 0, 1, 1), sized("p2", YL_GUI_TYPE_TABPAGE, 1, 0, 0, 1, 1),
        sized("p3", YL_GUI_TYPE_TABPAGE, 1, 0, 0, 1, 1), sized("shown", YL_GUI_TYPE_BUTTON, 2, 3, 4, 5, 6),
        sized("behind", YL_GUI_TYPE_BUTTON, 3, 3, 4, 5, 6)},
       {{"p1", {2, 26, 296, 172}, true},
        {"p2", {2, 26, 296, 172}, false},
        {"p3", {2, 26, 296, 172}, false},
        {"shown", {3, 4, 5, 6}, true},
        {"behind", {3, 4, 5, 6}, false}}},
      {"scroll view shifts its children",
       {window(),
        sized("scroll", YL_GUI_TYPE_SCROLLVIEW, 0, 0, 0, 100, 100,
              {integer("scrollY", 32), integer("scrollX", 5)}),
        sized("child", YL_GUI_TYPE_BUTTON, 1, 10, 40, 50, 20)},
       {{"child", {5, 8, 50, 20}, true}}},
      {"tool bar lays out by orientation",
       {window(), sized("bar", YL_GUI_TYPE_TOOLBAR, 0, 0, 0, 300, 30, {text("orientation", "vertical")}),
        sized("a", YL_GUI_TYPE_TOOLBUTTON, 1, 0, 0, 20, 10), sized("b", YL_GUI_TYPE_LABEL, 1, 0, 0, 20, 10)},
       {{"a", {4, 4, 20, 10}, true}, {"b", {4, 18, 20, 10}, true}}},
      {"hidden parent hides its descendants",
       {window(), sized("panel", YL_GUI_TYPE_PANEL, 0, 1, 1, 50, 50, {flag("visible", false)}),
        sized("inner", YL_GUI_TYPE_PANEL, 1, 2, 2, 20, 20), sized("deep", YL_GUI_TYPE_BUTTON, 2, 3, 3, 5, 5)},
       {{"panel", {1, 1, 50, 50}, false}, {"inner", {2, 2, 20, 20}, false}, {"deep", {3, 3, 5, 5}, false}}},
  };
}

TEST(GuiLayout, ContainerRulesGiveExactRectangles) {
  Gui gui(false);
  ASSERT_NE(gui.runtime, nullptr);
  for (const LayoutCase& c : layout_cases()) {
    // The forms of earlier rows stay open in the same runtime while the next is created, and none
    // is shown: the layout is already done when a form has been created.
    YLGuiForm* form = gui.form(c.controls);
    ASSERT_NE(form, nullptr) << c.name;
    for (const Expected& e : c.expected) {
      YLGuiControlInfo info;
      info.struct_size = YL_GUI_CONTROL_INFO_STRUCT_SIZE;
      ASSERT_TRUE(yl_gui_control_get_info(yl_gui_form_find_control(form, e.id), &info))
          << c.name << " " << e.id;
      // The computed rectangle is compared, not the bounds from the resource. In the scroll row
      // the child's own 10, 40 becomes 10 - 5 = 5 and 40 - 32 = 8.
      const YLGuiRect& r = info.layout_bounds;
      // Comparing whole vectors prints all four numbers at once when a row fails.
      EXPECT_EQ(std::vector<int>({r.x, r.y, r.width, r.height}),
                std::vector<int>({e.rect.x, e.rect.y, e.rect.width, e.rect.height}))
          << c.name << ": " << e.id;
      // Hiding a panel leaves the rectangles of its descendants as they are and changes only this
      // flag, so "deep" keeps 3, 3, 5, 5 although two levels up the panel is hidden.
      EXPECT_EQ(info.effectively_visible != 0, e.visible) << c.name << ": " << e.id;
    }
  }
}

TEST(GuiLayout, TabViewAndSplitterWriteTheirLimitsBack) {
  Gui gui(false);
  ASSERT_NE(gui.runtime, nullptr);
  // The tab view row asks for page 7 of three, which falls back to index 0. Its pages all get the
  // same rectangle, 2 in from the sides and bottom and 26 from the top: 300 - 4 = 296 by 200 - 26
  // - 2 = 172.
  YLGuiForm* form = gui.form(layout_cases()[6].controls);
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(yl_gui_control_selected_index(yl_gui_form_find_control(form, "tabs")), 0);
  // The splitter row has a width of 400, a bar of 4 and a smallest pane of 40, so the position may
  // be at most 400 - 4 - 40 = 356. The requested 390 is cut to that and stored, and the second
  // pane starts at 360. In the vertical row the position -10 with a smallest pane of 0 still gives
  // a first pane of 20.
  YLGuiForm* split = gui.form(layout_cases()[4].controls);
  ASSERT_NE(split, nullptr);
  EXPECT_EQ(yl_gui_control_splitter_position(yl_gui_form_find_control(split, "split")), 356);
  Error error;
  YLGuiControl* tabs = yl_gui_form_find_control(form, "tabs");
  // The setter alone must move the visibility from p1 to p3; no separate layout call follows.
  ASSERT_EQ(yl_gui_control_set_selected_index(tabs, 2, error.get()), 0u) << error.message();
  YLGuiControlInfo info;
  info.struct_size = YL_GUI_CONTROL_INFO_STRUCT_SIZE;
  ASSERT_TRUE(yl_gui_control_get_info(yl_gui_form_find_control(form, "p3"), &info));
  EXPECT_TRUE(info.effectively_visible);
  // The same struct is filled again, so its size field must still be valid after the first call.
  ASSERT_TRUE(yl_gui_control_get_info(yl_gui_form_find_control(form, "p1"), &info));
  EXPECT_FALSE(info.effectively_visible);
}

TEST(GuiLayout, ClosingAFormHidesEveryControl) {
  Gui gui(false);
  ASSERT_NE(gui.runtime, nullptr);
  YLGuiForm* form = gui.form({window(), sized("b", YL_GUI_TYPE_BUTTON, 0, 0, 0, 10, 10)});
  ASSERT_NE(form, nullptr);
  Error error;
  ASSERT_EQ(yl_gui_form_show(form, error.get()), 0u) << error.message();
  ASSERT_EQ(yl_gui_form_close(form, error.get()), 0u) << error.message();
  // Index 0 is the window itself, so the loop checks that it is hidden along with its button.
  for (size_t i = 0; i < yl_gui_form_control_count(form); ++i) {
    YLGuiControlInfo info;
    info.struct_size = YL_GUI_CONTROL_INFO_STRUCT_SIZE;
    ASSERT_TRUE(yl_gui_control_get_info(yl_gui_form_control_at(form, i), &info));
    EXPECT_FALSE(info.effectively_visible) << info.id;
  }
}

}  // namespace
