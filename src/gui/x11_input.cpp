// The X11 poll loop: waiting on the display connection, and turning key, pointer, exposure, resize and
// window-manager events into control events. Nothing here stops the poll but the wait itself: failed
// dispatches are printed as "gui: error" lines and the next event is handled.
#include <sys/select.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "forms/gui_schema.h"
#include "gui/gui_layout.h"
#include "gui/x11_backend.h"

namespace qarvi::x11 {

namespace {

// Drains the X event queue, finds the form that owns each event's window and hands the event to a
// handler for its type. Key and pointer handlers offer the event to the control's custom handler
// first; if that takes it, the built-in behaviour is skipped and the form redrawn. Otherwise they
// emit control events and change focus, selection, scrolling or text themselves. FormData ties
// separate events together: `pressed` links a press to its release or drag, and the last-click
// fields detect double clicks. Once the queue is empty, poll redraws visible forms still marked
// dirty.
constexpr int kDoubleClickMs = 400;
constexpr int32_t kWheelStep = 32;
constexpr unsigned kPointerEvents = (1u << 2) | (1u << 3) | (1u << 6);  // press, release, motion
constexpr int kGrabModeAsync = 1;

// These values go into the event's `kind`. The matching name is written out by hand at each call,
// so code and name must be kept in step.
enum : uint32_t {
  kClicked = 4,
  kDoubleClicked = 5,
  kEnterPressed = 7,
  kKeyDown = 8,
  kKeyUp = 9,
  kSelectionChanged = 12,
  kCheckedChanged = 13,
  kMenuSelected = 14,
  kTabChanged = 16,
  kItemActivated = 17,
  kSplitterMoved = 21,
  kScrollChanged = 22,
  kContextMenu = 23,
  kCommand = 24,
  kMouseDown = 29,
  kMouseUp = 30,
  kMouseMove = 31,
  kSelectionChanging = 32
};

// Consumes the error: it is freed whether or not it was printed, so callers must initialise it
// before and not read it afterwards.
void print_failure(YLGuiError* error) {
  if (error->status != YL_GUI_OK) yl_gui_error_print(error, stderr);
  yl_gui_error_free(error);
}

// Dispatches one event; a failure that carries a status is printed.
void emit(YLGuiForm* form, YLGuiControl* control, uint32_t kind, const char* name,
          const YLGuiNativeEvent* base) {
  // Works on a copy, so one `base` can serve several events in a row without carrying over a kind
  // or name.
  YLGuiNativeEvent event = base != nullptr ? *base : YLGuiNativeEvent{};
  event.kind = kind;
  event.name = name;
  // A zero timestamp counts as missing and is replaced by the runtime's clock.
  if (event.timestamp == 0) event.timestamp = yl_gui_internal_runtime_now_ms(form->runtime);
  YLGuiDispatchResult result;
  yl_gui_dispatch_result_init(&result);
  YLGuiError error;
  yl_gui_error_init(&error);
  yl_gui_internal_dispatch_native(form, control, &event, &result, &error);
  yl_gui_dispatch_result_free(&result);
  print_failure(&error);
}

// Offers an event to the control's custom handler; a handled one marks the form dirty.
bool custom_handled(YLGuiForm* form, YLGuiControl* control, uint32_t kind, const char* name,
                    const YLGuiNativeEvent& base) {
  YLGuiNativeEvent event = base;
  event.kind = kind;
  event.name = name;
  bool handled = false;
  YLGuiError error;
  yl_gui_error_init(&error);
  yl_gui_internal_custom_event(control, &event, &handled, &error);
  print_failure(&error);
  if (handled) yl_gui_internal_mark_dirty(form);
  return handled;
}

// Runs the control's command and emits the "command" event only after it succeeded. A control
// without a command is passed over silently, so callers need not check.
void activate_command(YLGuiControl* control) {
  if (control->command == nullptr || control->command[0] == '\0') return;
  YLGuiError error;
  yl_gui_error_init(&error);
  if (yl_gui_internal_invoke_control_command(control, &error) == YL_GUI_OK) {
    YLGuiNativeEvent event{};
    event.text = control->command;
    emit(control->form, control, kCommand, "command", &event);
  }
  print_failure(&error);
}

// Translates the X state mask, taking Mod1 as Alt and Mod4 as Meta. Bits without a case here, such
// as held mouse buttons, are dropped.
uint32_t modifiers_of(unsigned state) {
  uint32_t m = 0;
  if (state & kShiftMask) m |= YL_GUI_MOD_SHIFT;
  if (state & kControlMask) m |= YL_GUI_MOD_CTRL;
  if (state & kMod1Mask) m |= YL_GUI_MOD_ALT;
  if (state & kMod4Mask) m |= YL_GUI_MOD_META;
  if (state & kLockMask) m |= YL_GUI_MOD_CAPS;
  return m;
}

std::string key_name(KeySym keysym) {
  switch (keysym) {
    case 0xff08:
      return "BACKSPACE";
    case 0xff09:
      return "TAB";
    // The main and the keypad Enter key share one name, so shortcuts and press_enter treat them
    // alike.
    case 0xff0d:
    case 0xff8d:
      return "ENTER";
    case 0xff1b:
      return "ESCAPE";
    case 0xff50:
      return "HOME";
    case 0xff51:
      return "LEFT";
    case 0xff52:
      return "UP";
    case 0xff53:
      return "RIGHT";
    case 0xff54:
      return "DOWN";
    case 0xff55:
      return "PAGEUP";
    case 0xff56:
      return "PAGEDOWN";
    case 0xff57:
      return "END";
    case 0xffff:
      return "DELETE";
    default:
      break;
  }
  // Keysyms in this range equal their ASCII codes, so 0x61 becomes "a" and 0x41 becomes "A". The
  // rest get a hexadecimal name, for example "KEYSYM_0xffbe".
  if (keysym >= 0x20 && keysym <= 0x7e) return std::string(1, static_cast<char>(keysym));
  char text[32];
  std::snprintf(text, sizeof text, "KEYSYM_0x%lx", keysym);
  return text;
}

bool is_text_field(const YLGuiControl* c) {
  return c->type == YL_GUI_TYPE_TEXTBOX || c->type == YL_GUI_TYPE_TEXTAREA;
}

// A negative or out-of-range index means that nothing has the focus and gives null.
YLGuiControl* focused_control(YLGuiForm* form) {
  const int64_t i = form->focused_index;
  return i >= 0 && static_cast<size_t>(i) < form->control_count ? &form->controls[i] : nullptr;
}

bool takes_tab_focus(const YLGuiControl* c) {
  return yl_gui_internal_control_is_interactive(c) && c->focusable &&
         (c->type_flags & YL_GUI_CONTROL_FOCUSABLE);
}

// Moves the focus to the next eligible control in index order, wrapping at the end and leaving out
// index 0, the form's root. Fewer than two controls return early, which also keeps the modulo
// below from dividing by zero.
void traverse_focus(YLGuiForm* form) {
  const size_t n = form->control_count;
  if (n < 2) return;
  const size_t start = form->focused_index >= 1 ? static_cast<size_t>(form->focused_index) + 1 : 1;
  for (size_t step = 0; step < n - 1; ++step) {
    // With 5 controls and the focus on 3, start is 4 and the indices tried are 4, 1, 2, 3. The
    // current control comes last, so it keeps the focus if no other one qualifies.
    const size_t i = 1 + (start - 1 + step) % (n - 1);
    if (takes_tab_focus(&form->controls[i])) {
      yl_gui_internal_set_focus(form, &form->controls[i], true);
      return;
    }
  }
}

// Enter means something different per target: a text field reports it, a button is clicked, and
// for other controls the first button marked default is clicked. The break keeps a second default
// button from firing as well.
void press_enter(YLGuiForm* form, YLGuiControl* target, const YLGuiNativeEvent& base) {
  if (is_text_field(target)) {
    emit(form, target, kEnterPressed, "enterPressed", &base);
  } else if (target->type == YL_GUI_TYPE_BUTTON || target->type == YL_GUI_TYPE_TOOLBUTTON) {
    emit(form, target, kClicked, "clicked", &base);
    activate_command(target);
  } else {
    for (size_t i = 1; i < form->control_count; ++i) {
      YLGuiControl* c = &form->controls[i];
      if (c->type == YL_GUI_TYPE_BUTTON && c->is_default) {
        emit(form, c, kClicked, "clicked", &base);
        break;
      }
    }
  }
}

// Edits a writable text field: BACKSPACE removes the last character; printable typed text is appended.
// Control characters (Ctrl or Alt held, Delete, other non-printing keys) never enter the text.
bool edit_text(YLGuiControl* target, const std::string& name, const char* typed, uint32_t modifiers) {
  // False tells handle_key that the key had no use here and no redraw is needed. A writable text
  // field returns true even if its text did not change.
  if (!is_text_field(target) || target->read_only) return false;
  YLGuiError error;
  yl_gui_error_init(&error);
  const auto first = static_cast<unsigned char>(typed[0]);
  if (name == "BACKSPACE") {
    yl_gui_internal_backspace_text(target, &error);
  } else if (typed[0] != '\0' && (modifiers & (YL_GUI_MOD_CTRL | YL_GUI_MOD_ALT)) == 0 && first >= 0x20 &&
             first < 0x7f) {
    yl_gui_internal_append_text(target, typed, &error);
  }
  print_failure(&error);
  return true;
}

void handle_key(YLGuiForm* form, XInputEvent* key, bool pressed) {
  RuntimeData* d = runtime_data(form->runtime);
  char typed[64] = {};
  KeySym keysym = 0;
  // XLookupString does not terminate the text, so it may fill only 63 of the 64 bytes and the next
  // line adds the terminator.
  const int count = d->x.XLookupString(key, typed, 63, &keysym, nullptr);
  typed[count > 0 && count < 64 ? count : 0] = '\0';
  const std::string name = key_name(keysym);
  YLGuiControl* target = focused_control(form);
  // Without a focused control, keys go to the root, so handlers on the form and shortcuts still
  // work.
  if (target == nullptr) target = &form->controls[0];
  YLGuiNativeEvent base{};
  // `key` and `text` point into locals of this call, so the event is valid only until it returns.
  base.key = name.c_str();
  base.text = typed[0] != '\0' ? typed : nullptr;
  base.modifiers = modifiers_of(key->state);
  base.timestamp = key->time;
  const uint32_t kind = pressed ? kKeyDown : kKeyUp;
  const char* event_name = pressed ? "keyDown" : "keyUp";
  if (custom_handled(form, target, kind, event_name, base)) {
    draw_form(form);
    return;
  }
  emit(form, target, kind, event_name, &base);
  // Releases end here; shortcuts and editing belong to the press. The closed test is needed
  // because a keyDown handler may just have closed the form.
  if (!pressed || form->closed) return;
  YLGuiError error;
  yl_gui_error_init(&error);
  const bool ran = yl_gui_runtime_dispatch_shortcut(form->runtime, name.c_str(), base.modifiers, &error);
  print_failure(&error);
  if (ran) {
    draw_form(form);
    return;
  }
  // Reached only when no shortcut ran, so a shortcut bound to TAB or ENTER takes precedence over
  // focus movement and default buttons.
  if (name == "TAB") {
    traverse_focus(form);
  } else if (name == "ENTER") {
    press_enter(form, target, base);
  } else if (!edit_text(target, name, typed, base.modifiers)) {
    return;
  }
  draw_form(form);
}

YLGuiNativeEvent pointer_event(const XInputEvent* e) {
  YLGuiNativeEvent event{};
  event.x = e->x;
  event.y = e->y;
  event.button = e->detail;
  event.modifiers = modifiers_of(e->state);
  event.timestamp = e->time;
  return event;
}

YLGuiControl* nearest_scroll_view(YLGuiForm* form, YLGuiControl* c) {
  // The search starts with the control itself and climbs through the parents. The guard ends it
  // even if the parent indices formed a loop.
  for (size_t guard = 0; c != nullptr && guard <= form->control_count; ++guard) {
    if (c->type == YL_GUI_TYPE_SCROLLVIEW) return c;
    c = c->parent_index >= 0 && static_cast<size_t>(c->parent_index) < form->control_count
            ? &form->controls[c->parent_index]
            : nullptr;
  }
  return nullptr;
}

void scroll_wheel(YLGuiForm* form, YLGuiControl* hit, const YLGuiNativeEvent& base) {
  FormData* f = form_data(form);
  // X reports wheel turns as presses of button 4 (up) and 5 (down), so the custom handler sees
  // them as mouseDown.
  const bool handled = custom_handled(form, hit, kMouseDown, "mouseDown", base);
  // Forgetting the press keeps the release that follows each wheel step from counting as a click
  // in handle_release.
  f->pressed = nullptr;
  if (handled) {
    draw_form(form);
    return;
  }
  YLGuiControl* view = nearest_scroll_view(form, hit);
  if (view == nullptr) return;
  // One step moves 32 units, and the offset stops at zero: from 20, turning up gives -12, which
  // becomes 0.
  view->scroll_y += base.button == 4 ? -kWheelStep : kWheelStep;
  if (view->scroll_y < 0) view->scroll_y = 0;
  // Layout runs before the event so that scrollChanged handlers find the new offset already
  // applied.
  yl_gui_internal_layout_form(form);
  emit(form, view, kScrollChanged, "scrollChanged", &base);
  draw_form(form);
}

void handle_press(YLGuiForm* form, XInputEvent* e) {
  FormData* f = form_data(form);
  YLGuiControl* hit = yl_gui_internal_hit_test(form, e->x, e->y);
  // Stored before any early return, so that a press on empty space also replaces the previous
  // value and cannot pair with a later release.
  f->pressed = hit;
  if (hit == nullptr) return;
  const bool root = hit == &form->controls[0];
  if (!root && hit->focusable) yl_gui_internal_set_focus(form, hit, true);
  const YLGuiNativeEvent base = pointer_event(e);
  // The wheel is handled ahead of the root check because turning it over the bare form is passed
  // on too, while an ordinary press there ends below.
  if (e->detail == 4 || e->detail == 5) {
    scroll_wheel(form, hit, base);
    return;
  }
  if (root) return;
  if (!custom_handled(form, hit, kMouseDown, "mouseDown", base)) {
    emit(form, hit, kMouseDown, "mouseDown", &base);
    // Capturing the pointer lets a drag go on after it leaves the splitter. An error is dropped,
    // since handle_motion falls back to hit testing when nothing is captured.
    if (hit->type == YL_GUI_TYPE_SPLITTER) {
      YLGuiError dropped;
      yl_gui_error_init(&dropped);
      yl_gui_runtime_capture_mouse(form->runtime, hit, &dropped);
      yl_gui_error_free(&dropped);
    }
  }
  draw_form(form);
}

void select_row(YLGuiForm* form, YLGuiControl* c, int32_t y, bool double_click,
                const YLGuiNativeEvent& base) {
  YLGuiRect r{};
  yl_gui_internal_absolute_bounds(c, &r);
  // Heights below 1 are replaced by 22, which also keeps the divisions below from dividing by
  // zero.
  const int32_t item = c->item_height < 1 ? 22 : c->item_height;
  if (c->type == YL_GUI_TYPE_TABLEVIEW) {
    // Takes off the control's top and a 22-pixel header. For y 70, top 10, a visible header and
    // rows of 22, 38 / 22 gives row 1.
    const int32_t row = (y - r.y - (c->headers_visible ? 22 : 0)) / item;
    if (row >= 0) c->selected_row = row;
  } else {
    // Lists have a 2-pixel inset instead of a header: with the same numbers, 58 / 22 gives index
    // 2.
    const int32_t row = (y - r.y - 2) / item;
    if (row >= 0) c->selected_index = row;
  }
  // Sent for each such click, even when the same row was already selected.
  emit(form, c, kSelectionChanged, "selectionChanged", &base);
  if (double_click) {
    emit(form, c, kItemActivated, "itemActivated", &base);
    activate_command(c);
  }
}

void switch_tab(YLGuiForm* form, YLGuiControl* c, int32_t x, const YLGuiNativeEvent& base) {
  YLGuiRect r{};
  yl_gui_internal_absolute_bounds(c, &r);
  const int64_t n = static_cast<int64_t>(c->child_count);
  // Tabs share the width equally, and this rejects a control without children or with tabs
  // narrower than one pixel before the division.
  if (n < 1 || r.width / n < 1) return;
  // Width 403 with 4 tabs gives 100 pixels each: offset 240 is tab 2, while offsets 400 to 402
  // give 4 and are ignored by the range check.
  const int64_t tab = (x - r.x) / (r.width / n);
  if (tab < 0 || tab >= n || tab == c->selected_index) return;
  // Handlers of selectionChanging still see the old index; tabChanged follows once the new one is
  // stored and laid out.
  emit(form, c, kSelectionChanging, "selectionChanging", &base);
  c->selected_index = static_cast<int32_t>(tab);
  yl_gui_internal_layout_form(form);
  emit(form, c, kTabChanged, "tabChanged", &base);
}

// Turns a completed click into the events of the control's type. For buttons a double click
// replaces "clicked" by "doubleClicked", but the command runs either way.
void click(YLGuiForm* form, YLGuiControl* c, bool double_click, const YLGuiNativeEvent& base) {
  switch (c->type) {
    case YL_GUI_TYPE_BUTTON:
    case YL_GUI_TYPE_TOOLBUTTON:
      emit(form, c, double_click ? kDoubleClicked : kClicked, double_click ? "doubleClicked" : "clicked",
           &base);
      activate_command(c);
      break;
    case YL_GUI_TYPE_CHECKBOX:
    case YL_GUI_TYPE_RADIOBUTTON:
      // A checked radio button is not toggled off by clicking it again: it reports "clicked"
      // without a checkedChanged.
      if (!(c->type == YL_GUI_TYPE_RADIOBUTTON && c->checked)) {
        yl_gui_internal_toggle_checked(c);
        emit(form, c, kCheckedChanged, "checkedChanged", &base);
      }
      emit(form, c, kClicked, "clicked", &base);
      break;
    case YL_GUI_TYPE_COMBOBOX:
    case YL_GUI_TYPE_LISTBOX:
    case YL_GUI_TYPE_TREEVIEW:
    case YL_GUI_TYPE_LISTVIEW:
    case YL_GUI_TYPE_PROPERTYGRID:
    case YL_GUI_TYPE_TABLEVIEW:
      select_row(form, c, base.y, double_click, base);
      break;
    case YL_GUI_TYPE_MENUITEM:
      emit(form, c, kMenuSelected, "menuSelected", &base);
      activate_command(c);
      break;
    case YL_GUI_TYPE_TABVIEW:
      switch_tab(form, c, base.x, base);
      break;
    default:
      emit(form, c, double_click ? kDoubleClicked : kClicked, double_click ? "doubleClicked" : "clicked",
           &base);
      break;
  }
}

void handle_release(YLGuiForm* form, XInputEvent* e) {
  FormData* f = form_data(form);
  YLGuiControl* hit = yl_gui_internal_hit_test(form, e->x, e->y);
  YLGuiControl* pressed = f->pressed;
  // The press and the capture are cleared before any return below, so a release anywhere ends a
  // drag.
  f->pressed = nullptr;
  if (form->runtime->mouse_capture != nullptr) {
    YLGuiError dropped;
    yl_gui_error_init(&dropped);
    yl_gui_runtime_release_mouse(form->runtime, &dropped);
    yl_gui_error_free(&dropped);
  }
  // A click requires press and release on the same control; dragging off before letting go cancels
  // it.
  if (hit == nullptr || hit != pressed || hit == &form->controls[0]) return;
  YLGuiNativeEvent base = pointer_event(e);
  // Filled in here rather than left to emit, because the double-click test below calculates with
  // the timestamp.
  if (base.timestamp == 0) base.timestamp = yl_gui_internal_runtime_now_ms(form->runtime);
  if (custom_handled(form, hit, kMouseUp, "mouseUp", base)) {
    draw_form(form);
    return;
  }
  emit(form, hit, kMouseUp, "mouseUp", &base);
  // The right button opens the context menu and returns before the click record is updated, so it
  // never forms half of a double click.
  if (e->detail == 3) {
    emit(form, hit, kContextMenu, "contextMenu", &base);
    return;
  }
  // The same control clicked at 1000 and 1400 ms is a double click, at 1401 it is not. The `>=`
  // test must come before the subtraction, which is unsigned and would wrap if the clock went
  // backwards. Because the record is renewed on each click, a quick third click counts as double
  // again.
  const bool double_click = f->last_click_index == static_cast<int64_t>(hit->index) &&
                            base.timestamp >= f->last_click_ms &&
                            base.timestamp - f->last_click_ms <= kDoubleClickMs;
  f->last_click_index = static_cast<int64_t>(hit->index);
  f->last_click_ms = base.timestamp;
  click(form, hit, double_click, base);
  draw_form(form);
}

void handle_motion(YLGuiForm* form, XInputEvent* e) {
  FormData* f = form_data(form);
  YLGuiControl* target = form->runtime->mouse_capture;
  // A control captured in another form is ignored here, as the event's coordinates belong to this
  // form's window.
  if (target == nullptr || target->form != form) target = yl_gui_internal_hit_test(form, e->x, e->y);
  if (target == nullptr) return;
  YLGuiError error;
  yl_gui_error_init(&error);
  // Set before the root check so that moving from a control onto the bare form brings back the
  // root's own cursor.
  set_window_cursor(form, target->cursor_shape, &error);
  print_failure(&error);
  if (target == &form->controls[0]) return;
  YLGuiNativeEvent base = pointer_event(e);
  // For motion events the detail field holds no button number, so the value copied by
  // pointer_event is cleared.
  base.button = 0;
  if (custom_handled(form, target, kMouseMove, "mouseMove", base)) {
    draw_form(form);
    return;
  }
  // Dragging also requires the press to have started on this splitter; capture alone does not move
  // it. The position is measured from the splitter's own corner: pointer x 150 with the left edge
  // at 20 gives 130. A missing orientation counts as horizontal.
  if (target->type == YL_GUI_TYPE_SPLITTER && target == f->pressed) {
    YLGuiRect r{};
    yl_gui_internal_absolute_bounds(target, &r);
    const bool horizontal =
        target->orientation == nullptr || std::strcmp(target->orientation, "horizontal") == 0;
    target->splitter_position = horizontal ? e->x - r.x : e->y - r.y;
    yl_gui_internal_layout_form(form);
    emit(form, target, kSplitterMoved, "splitterMoved", &base);
    draw_form(form);
  }
  emit(form, target, kMouseMove, "mouseMove", &base);
}

void handle_configure(YLGuiForm* form, const XConfigureEvent& e) {
  // The root control takes the window's new size and the layout derives the rest from it.
  form->controls[0].bounds.width = e.width;
  form->controls[0].bounds.height = e.height;
  yl_gui_internal_layout_form(form);
  yl_gui_internal_mark_dirty(form);
  draw_form(form);
}

void handle_close(YLGuiForm* form) {
  YLGuiError error;
  yl_gui_error_init(&error);
  yl_gui_internal_request_close(form, &error);
  print_failure(&error);
}

YLGuiForm* form_of_window(YLGuiRuntime* runtime, Window window) {
  for (size_t i = 0; i < runtime->form_count; ++i) {
    FormData* f = form_data(runtime->forms[i]);
    // Events for a window that no longer belongs to a form find no match, and handle_event drops
    // them.
    if (f != nullptr && f->window == window) return runtime->forms[i];
  }
  return nullptr;
}

void handle_event(YLGuiRuntime* runtime, XEvent* event) {
  RuntimeData* d = runtime_data(runtime);
  YLGuiForm* form = form_of_window(runtime, event->any.window);
  if (form == nullptr) return;
  switch (event->type) {
    case kKeyPress:
    case kKeyRelease:
      handle_key(form, &event->input, event->type == kKeyPress);
      break;
    case kButtonPress:
      handle_press(form, &event->input);
      break;
    case kButtonRelease:
      handle_release(form, &event->input);
      break;
    case kMotionNotify:
      handle_motion(form, &event->input);
      break;
    case kFocusOut:
      // When the window loses focus the pending press is forgotten, so a later release is no click
      // and a splitter drag stops.
      form_data(form)->pressed = nullptr;
      break;
    case kExpose:
      // The count tells how many expose events are still to follow; drawing at zero repaints once
      // per group.
      if (event->expose.count == 0) draw_form(form);
      break;
    case kConfigureNotify:
      handle_configure(form, event->configure);
      break;
    case kClientMessage:
      if (static_cast<Atom>(event->client.data[0]) == d->delete_window) handle_close(form);
      break;
    default:
      break;
  }
}

// Waits until the connection is readable or the time-out passes; a negative time-out waits without limit.
bool wait_for_events(RuntimeData* d, uint32_t timeout_ms, YLGuiError* error) {
  const int fd = d->x.XConnectionNumber(d->display);
  // FD_SET is defined only for descriptors below FD_SETSIZE, so others must be refused here.
  if (fd < 0 || fd >= FD_SETSIZE) {
    yl_gui_internal_error_set(error, YL_GUI_BACKEND_FAILURE, "invalid X11 connection descriptor");
    return false;
  }
  // The unsigned value is reread as signed: 0xFFFFFFFF becomes -1 and waits without limit, while 0
  // returns at once.
  const auto timeout = static_cast<int32_t>(timeout_ms);
  for (;;) {
    // select may change both the set and the time limit, so they are rebuilt on each pass; after a
    // signal the full time-out starts again. 1500 ms becomes 1 s and 500000 microseconds.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    timeval limit{timeout / 1000, (timeout % 1000) * 1000};
    if (select(fd + 1, &readable, nullptr, nullptr, timeout < 0 ? nullptr : &limit) >= 0) return true;
    if (errno != EINTR) {
      yl_gui_internal_error_set(error, YL_GUI_BACKEND_FAILURE, "X11 event wait failed: %s",
                                std::strerror(errno));
      return false;
    }
  }
}

}  // namespace

bool poll(YLGuiRuntime* runtime, uint32_t timeout_ms, YLGuiError* error) {
  RuntimeData* d = runtime_data(runtime);
  if (d == nullptr || d->display == nullptr) {
    yl_gui_internal_error_set(error, YL_GUI_BACKEND_FAILURE, "X11 display is not initialized");
    return false;
  }
  // Events may already sit in Xlib's own queue, where select cannot see them, so waiting comes
  // only after finding that queue empty. XPending also sends buffered requests.
  if (d->x.XPending(d->display) == 0 && !wait_for_events(d, timeout_ms, error)) return false;
  // XNextEvent blocks on an empty queue, hence the check before each call.
  while (d->x.XPending(d->display) > 0) {
    XEvent event;
    d->x.XNextEvent(d->display, &event);
    handle_event(runtime, &event);
  }
  // Drawing after the queue is drained lets several changes to a form share one redraw.
  for (size_t i = 0; i < runtime->form_count; ++i) {
    YLGuiForm* form = runtime->forms[i];
    if (form->visible && form->dirty) draw_form(form);
  }
  return true;
}

bool mouse_capture(YLGuiRuntime* runtime, YLGuiControl* control, YLGuiError* error) {
  RuntimeData* d = runtime_data(runtime);
  if (d == nullptr || d->display == nullptr) return false;
  // A null control releases the pointer. The flush sends the request now instead of leaving it in
  // Xlib's buffer until the next poll.
  if (control == nullptr) {
    d->x.XUngrabPointer(d->display, 0);
    d->x.XFlush(d->display);
    return true;
  }
  FormData* f = form_data(control->form);
  if (f == nullptr) {
    yl_gui_internal_error_set(error, YL_GUI_INVALID_ARGUMENT,
                              "X11 mouse capture requires a realized control");
    return false;
  }
  // With owner events off, the grabbed pointer events are reported relative to this form's window,
  // even from outside it, as the drag in handle_motion needs. A cursor of 0 leaves the current one
  // showing.
  const int status = d->x.XGrabPointer(d->display, f->window, 0, kPointerEvents, kGrabModeAsync,
                                       kGrabModeAsync, 0, cursor_for(d, control->cursor_shape), 0);
  if (status != 0) {
    yl_gui_internal_error_set(error, YL_GUI_BACKEND_FAILURE, "XGrabPointer failed with status %d", status);
    return false;
  }
  d->x.XFlush(d->display);
  return true;
}

}  // namespace qarvi::x11
