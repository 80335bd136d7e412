// Layout: effective visibility through the parent chain, then each container's rule for its children
// (linear, dock, tab pages, split panes, scrolled), then hiding carried to every descendant.
#include "gui/gui_layout.h"

#include <algorithm>
#include <vector>

#include "forms/gui_schema.h"
#include "runtime/platform.h"

namespace {

// Tab pages start this many pixels below the top edge of their parent, and the page height is
// reduced by the same amount.
constexpr int32_t kTabHeaderHeight = 26;
constexpr int32_t kSplitterBar = 4;

// Guards every use of parent_index as an array index. The sign is tested first, so the cast sees
// only non-negative values; a control that fails stays out of all child lists.
bool parent_inside(const YLGuiForm* form, const YLGuiControl& control) {
  return control.parent_index >= 0 && static_cast<uint64_t>(control.parent_index) < form->control_count;
}

bool text_is(const char* text, const char* expected) {
  return text != nullptr && yl_ascii_iequal(text, expected);
}

// The children of one control, in index order.
class Children {
 public:
  Children(YLGuiForm* form, const std::vector<size_t>& list) : form_(form), list_(list) {}
  size_t size() const { return list_.size(); }
  YLGuiControl& operator[](size_t n) const { return form_->controls[list_[n]]; }

 private:
  YLGuiForm* form_;
  // Held by reference, so the list must outlive this object and stay unchanged while a layout rule
  // runs.
  const std::vector<size_t>& list_;
};

// Sets positions only; sizes remain those copied from bounds. Hidden children take neither space
// nor spacing. With padding 8, spacing 4 and widths 50 and 30, the x positions are 8 and 62.
void layout_linear(const YLGuiControl& parent, const Children& children, bool horizontal) {
  const int32_t padding = parent.padding;
  int32_t cursor = padding;
  for (size_t n = 0; n < children.size(); ++n) {
    YLGuiControl& child = children[n];
    if (!child.visible) continue;
    if (horizontal) {
      child.layout_bounds.x = cursor;
      child.layout_bounds.y = padding;
      cursor += child.bounds.width + parent.spacing;
    } else {
      child.layout_bounds.y = cursor;
      child.layout_bounds.x = padding;
      cursor += child.bounds.height + parent.spacing;
    }
  }
}

// Each docked child cuts a strip off the rectangle that is left, so child order decides who gets
// the corners. In a 200x100 parent without padding, a top child of height 20 leaves {0, 20, 200,
// 80}; a left child of width 50 then gets {0, 20, 50, 80}, and the fill child {50, 20, 150, 80}.
void layout_dock(const YLGuiControl& parent, const Children& children) {
  const int32_t p = parent.padding;
  int32_t left = p;
  int32_t top = p;
  int32_t width = std::max(0, parent.layout_bounds.width - 2 * p);
  int32_t height = std::max(0, parent.layout_bounds.height - 2 * p);
  YLGuiControl* fill = nullptr;
  for (size_t n = 0; n < children.size(); ++n) {
    YLGuiControl& child = children[n];
    if (!child.visible) continue;
    const char* dock = child.dock != nullptr ? child.dock : "none";
    const int32_t own_width = child.bounds.width;
    const int32_t own_height = child.bounds.height;
    if (text_is(dock, "fill")) {
      // Fill waits until the loop has ended, because later siblings still shrink the rectangle.
      // Further fill children keep their own bounds.
      if (fill == nullptr) fill = &child;
      continue;
    }
    // A child whose dock text matches none of the four sides keeps its own bounds and uses up no
    // space.
    if (text_is(dock, "left")) {
      child.layout_bounds = {left, top, own_width, height};
      left += own_width;
      width -= own_width;
    } else if (text_is(dock, "right")) {
      child.layout_bounds = {left + width - own_width, top, own_width, height};
      width -= own_width;
    } else if (text_is(dock, "top")) {
      child.layout_bounds = {left, top, width, own_height};
      top += own_height;
      height -= own_height;
    } else if (text_is(dock, "bottom")) {
      child.layout_bounds = {left, top + height - own_height, width, own_height};
      height -= own_height;
    }
    // A strip larger than the remaining space leaves zero, so later siblings never receive a
    // negative size.
    width = std::max(0, width);
    height = std::max(0, height);
  }
  if (fill != nullptr) fill->layout_bounds = {left, top, width, height};
}

// Gives each child the same page rectangle and leaves at most one effectively visible. The stored
// selection is corrected in place: out of range becomes 0, and -1 means no children. It counts all
// children, including those that are not tab pages.
void layout_tabs(YLGuiControl& parent, const Children& children) {
  const auto n = static_cast<int32_t>(children.size());
  if (n > 0) {
    if (parent.selected_index < 0 || parent.selected_index >= n) parent.selected_index = 0;
  } else {
    parent.selected_index = -1;
  }
  // A 2 pixel margin stays at the left, right and bottom: a 300x200 parent gives {2, 26, 296,
  // 172}.
  const YLGuiRect page = {2, kTabHeaderHeight, std::max(0, parent.layout_bounds.width - 4),
                          std::max(0, parent.layout_bounds.height - (kTabHeaderHeight + 2))};
  for (int32_t i = 0; i < n; ++i) {
    YLGuiControl& child = children[static_cast<size_t>(i)];
    child.layout_bounds = page;
    // Overwrites what the parent chain gave this child; the last loop of the form layout carries
    // the result to its descendants.
    const bool shown = child.type == YL_GUI_TYPE_TABPAGE && i == parent.selected_index && child.visible &&
                       parent.effectively_visible;
    child.effectively_visible = shown ? 1 : 0;
  }
}

// Horizontal means panes side by side. Just the first two children are panes; further ones keep
// their own bounds.
void layout_split(YLGuiControl& parent, const Children& children) {
  if (children.size() == 0) return;
  const bool horizontal = parent.orientation == nullptr || text_is(parent.orientation, "horizontal");
  const int32_t extent = horizontal ? parent.layout_bounds.width : parent.layout_bounds.height;
  const int32_t minimum = parent.minimum_pane_size < 1 ? 20 : parent.minimum_pane_size;
  // The order of the three limits matters, since the later one wins. With extent 200 and minimum
  // 20, a position of 190 becomes 176; with extent 30 the upper limit is 6, so the first pane
  // falls below the minimum.
  int32_t position = std::max(parent.splitter_position, minimum);
  position = std::min(position, extent - minimum - kSplitterBar);
  position = std::max(position, 0);
  parent.splitter_position = position;
  const int32_t w = parent.layout_bounds.width;
  const int32_t h = parent.layout_bounds.height;
  YLGuiControl& first = children[0];
  first.layout_bounds = horizontal ? YLGuiRect{0, 0, position, h} : YLGuiRect{0, 0, w, position};
  if (children.size() < 2) return;
  YLGuiControl& second = children[1];
  second.layout_bounds = horizontal ? YLGuiRect{position + kSplitterBar, 0, w - position - kSplitterBar, h}
                                    : YLGuiRect{0, position + kSplitterBar, w, h - position - kSplitterBar};
}

// Scrolling shifts positions and keeps sizes: a child at y 100 with scroll_y 30 lands at 70.
void layout_scrolled(const YLGuiControl& parent, const Children& children) {
  for (size_t n = 0; n < children.size(); ++n) {
    YLGuiControl& child = children[n];
    child.layout_bounds = {child.bounds.x - parent.scroll_x, child.bounds.y - parent.scroll_y,
                           child.bounds.width, child.bounds.height};
  }
}

// Any other text, or none, leaves the children at their own bounds.
void layout_by_text(const YLGuiControl& parent, const Children& children) {
  if (text_is(parent.layout, "horizontal")) {
    layout_linear(parent, children, true);
  } else if (text_is(parent.layout, "vertical")) {
    layout_linear(parent, children, false);
  } else if (text_is(parent.layout, "dock")) {
    layout_dock(parent, children);
  }
}

void layout_children(YLGuiControl& parent, const Children& children) {
  switch (parent.type) {
    case YL_GUI_TYPE_WINDOW:
    case YL_GUI_TYPE_PANEL:
    case YL_GUI_TYPE_TABPAGE:
    case YL_GUI_TYPE_MODALDIALOG:
      layout_by_text(parent, children);
      break;
    case YL_GUI_TYPE_TOOLBAR:
      layout_linear(parent, children,
                    parent.orientation == nullptr || text_is(parent.orientation, "horizontal"));
      break;
    case YL_GUI_TYPE_DOCKPANEL:
      layout_dock(parent, children);
      break;
    case YL_GUI_TYPE_TABVIEW:
      layout_tabs(parent, children);
      break;
    case YL_GUI_TYPE_SPLITTER:
      layout_split(parent, children);
      break;
    case YL_GUI_TYPE_SCROLLVIEW:
      layout_scrolled(parent, children);
      break;
    default:
      break;
  }
}

}  // namespace

// Works in index order and needs each parent to come before its children, because a child reads
// its parent's finished visibility and size.
void yl_gui_internal_layout_form(YLGuiForm* form) {
  if (form == nullptr || form->control_count == 0) return;
  const size_t count = form->control_count;
  // Children lists in one flat array: offsets per parent, then the child indexes in index order.
  std::vector<size_t> first(count + 1, 0);
  // Counts go one slot above the parent's index, so that the running sum turns them into start
  // offsets. If controls 1 and 2 belong to 0, and 3 to 1, the counts {0, 2, 1, 0, 0} become {0, 2,
  // 3, 3, 3} and flat holds {1, 2, 3}.
  for (size_t i = 1; i < count; ++i) {
    if (parent_inside(form, form->controls[i]))
      ++first[static_cast<size_t>(form->controls[i].parent_index) + 1];
  }
  for (size_t i = 0; i < count; ++i) first[i + 1] += first[i];
  std::vector<size_t> flat(first[count]);
  // A moving copy of the starts; first itself must stay intact for the slicing below.
  std::vector<size_t> fill(first.begin(), first.end() - 1);
  for (size_t i = 1; i < count; ++i) {
    if (parent_inside(form, form->controls[i]))
      flat[fill[static_cast<size_t>(form->controls[i].parent_index)]++] = i;
  }
  for (size_t i = 0; i < count; ++i) {
    YLGuiControl& control = form->controls[i];
    control.layout_bounds = control.bounds;
    control.effectively_visible = control.visible;
  }
  // A closed form hides its root, and through it everything attached to the root.
  form->controls[0].effectively_visible = form->controls[0].visible && !form->closed ? 1 : 0;
  for (size_t i = 1; i < count; ++i) {
    YLGuiControl& control = form->controls[i];
    if (!parent_inside(form, control)) continue;
    const YLGuiControl& parent = form->controls[control.parent_index];
    control.effectively_visible = control.visible && parent.effectively_visible ? 1 : 0;
  }
  std::vector<size_t> list;
  for (size_t i = 0; i < count; ++i) {
    list.assign(flat.begin() + static_cast<std::ptrdiff_t>(first[i]),
                flat.begin() + static_cast<std::ptrdiff_t>(first[i + 1]));
    layout_children(form->controls[i], Children(form, list));
  }
  // Needed again because tab layout hides pages after the parent chain was computed. Ascending
  // order takes the hiding down whole subtrees.
  for (size_t i = 1; i < count; ++i) {
    YLGuiControl& control = form->controls[i];
    if (parent_inside(form, control) && !form->controls[control.parent_index].effectively_visible) {
      control.effectively_visible = 0;
    }
  }
}

bool yl_gui_internal_control_is_effectively_visible(const YLGuiControl* control) {
  // The control's own flag is tested too, so clearing it takes effect before the next layout.
  return control != nullptr && control->visible && control->effectively_visible;
}
