// Forms and the control model: building a form from a compiled resource (defaults, properties, the
// checks, slot binding, layout, bridge maps, the backend), destroying it, the accessors and the
// host-side setters that end in one commit.
#include "gui/gui_form.h"

#include <cstdlib>
#include <cstring>

#include "forms/gui_schema.h"
#include "gui/gui_internal.h"
#include "gui/gui_layout.h"
#include "runtime/platform.h"

namespace {

// ---- Properties of the resource ------------------------------------------------------------------------

using TextField = char* YLGuiControl::*;
using FlagField = uint8_t YLGuiControl::*;
using IntField = int32_t YLGuiControl::*;
using NumberField = double YLGuiControl::*;

// Ties a property name of the resource to a member pointer, so one loop in apply_property serves
// all the fields of a kind. Names are compared with case.
struct TextProperty {
  const char* name;
  TextField field;
};
struct FlagProperty {
  const char* name;
  FlagField field;
};
struct IntProperty {
  const char* name;
  IntField field;
};
struct NumberProperty {
  const char* name;
  NumberField field;
};

// Several names may share a field: "title", "text" and "alternateText" all write the same text, so
// the last one in the resource wins. Each field named here must also stand in kTextDefaults, since
// that table is what allocates and frees the texts.
constexpr TextProperty kTextProperties[] = {
    {"title", &YLGuiControl::text},
    {"text", &YLGuiControl::text},
    {"alternateText", &YLGuiControl::text},
    {"placeholder", &YLGuiControl::placeholder},
    {"tooltip", &YLGuiControl::tooltip},
    {"source", &YLGuiControl::source},
    {"layout", &YLGuiControl::layout},
    {"group", &YLGuiControl::group},
    {"accessibleName", &YLGuiControl::accessible_name},
    {"cursor", &YLGuiControl::cursor},
    {"fontFamily", &YLGuiControl::font_family},
    {"textColor", &YLGuiControl::text_color},
    {"foregroundColor", &YLGuiControl::text_color},
    {"dock", &YLGuiControl::dock},
    {"items", &YLGuiControl::items},
    {"columns", &YLGuiControl::columns},
    {"rows", &YLGuiControl::rows},
    {"command", &YLGuiControl::command},
    {"orientation", &YLGuiControl::orientation},
    {"selectedPath", &YLGuiControl::selected_path},
    {"selectedProperty", &YLGuiControl::selected_property},
    {"backgroundColor", &YLGuiControl::background_color},
    {"background", &YLGuiControl::background_color},
    {"viewMode", &YLGuiControl::view_mode},
    {"tabPosition", &YLGuiControl::tab_position},
};

// Any nonzero value is stored as 1. A flag the resource leaves out keeps the value from
// set_numeric_defaults, or 0 from the zeroed array.
constexpr FlagProperty kFlagProperties[] = {
    {"visible", &YLGuiControl::visible},
    {"enabled", &YLGuiControl::enabled},
    {"checked", &YLGuiControl::checked},
    {"readOnly", &YLGuiControl::read_only},
    {"password", &YLGuiControl::password},
    {"default", &YLGuiControl::is_default},
    {"checkable", &YLGuiControl::checkable},
    {"running", &YLGuiControl::running},
    {"repeat", &YLGuiControl::repeat},
    {"resizable", &YLGuiControl::resizable},
    {"modal", &YLGuiControl::modal},
    {"multiSelect", &YLGuiControl::multi_select},
    {"editable", &YLGuiControl::editable},
    {"closable", &YLGuiControl::closable},
    {"showRoot", &YLGuiControl::show_root},
    {"headersVisible", &YLGuiControl::headers_visible},
    {"gridVisible", &YLGuiControl::grid_visible},
    {"horizontalScrollBar", &YLGuiControl::horizontal_scroll_bar},
    {"verticalScrollBar", &YLGuiControl::vertical_scroll_bar},
    {"movable", &YLGuiControl::movable},
    {"categoryMode", &YLGuiControl::category_mode},
    {"focusable", &YLGuiControl::focusable},
    {"acceptsDrop", &YLGuiControl::accepts_drop},
    {"indeterminate", &YLGuiControl::indeterminate},
    {"separator", &YLGuiControl::separator},
    {"wordWrap", &YLGuiControl::word_wrap},
};

// The short and long spellings, such as "minWidth" and "minimumWidth", write one field, and again
// the later property wins.
constexpr IntProperty kIntProperties[] = {
    {"tabIndex", &YLGuiControl::tab_index},
    {"selectedIndex", &YLGuiControl::selected_index},
    {"maxLength", &YLGuiControl::max_length},
    {"spacing", &YLGuiControl::spacing},
    {"padding", &YLGuiControl::padding},
    {"fontWeight", &YLGuiControl::font_weight},
    {"minimumWidth", &YLGuiControl::minimum_width},
    {"minWidth", &YLGuiControl::minimum_width},
    {"minimumHeight", &YLGuiControl::minimum_height},
    {"minHeight", &YLGuiControl::minimum_height},
    {"maximumWidth", &YLGuiControl::maximum_width},
    {"maxWidth", &YLGuiControl::maximum_width},
    {"maximumHeight", &YLGuiControl::maximum_height},
    {"maxHeight", &YLGuiControl::maximum_height},
    {"selectedRow", &YLGuiControl::selected_row},
    {"selectedColumn", &YLGuiControl::selected_column},
    {"itemHeight", &YLGuiControl::item_height},
    {"position", &YLGuiControl::splitter_position},
    {"minimumPaneSize", &YLGuiControl::minimum_pane_size},
    {"scrollX", &YLGuiControl::scroll_x},
    {"scrollY", &YLGuiControl::scroll_y},
    {"iconSize", &YLGuiControl::icon_size},
};

// Properties arrive in resource order, so "value" may come before the "minimum" and "maximum" that
// bound it; it is copied as it stands.
constexpr NumberProperty kNumberProperties[] = {
    {"value", &YLGuiControl::value},
    {"minimum", &YLGuiControl::minimum},
    {"maximum", &YLGuiControl::maximum},
    {"fontSize", &YLGuiControl::font_size},
};

// The texts a control owns, with their values before any property.
struct TextDefault {
  TextField field;
  const char* value;
};
// Used twice: build_control walks it to allocate each text and free_control walks it to release
// them. A new owned text needs a row here, or it starts as null and leaks at the end.
constexpr TextDefault kTextDefaults[] = {
    {&YLGuiControl::text, ""},
    {&YLGuiControl::placeholder, ""},
    {&YLGuiControl::tooltip, ""},
    {&YLGuiControl::source, ""},
    {&YLGuiControl::layout, "absolute"},
    {&YLGuiControl::group, ""},
    {&YLGuiControl::accessible_name, ""},
    {&YLGuiControl::cursor, "default"},
    {&YLGuiControl::font_family, "system"},
    {&YLGuiControl::text_color, "system"},
    {&YLGuiControl::dock, "none"},
    {&YLGuiControl::items, ""},
    {&YLGuiControl::columns, ""},
    {&YLGuiControl::rows, ""},
    {&YLGuiControl::command, ""},
    {&YLGuiControl::orientation, "horizontal"},
    {&YLGuiControl::selected_path, ""},
    {&YLGuiControl::selected_property, ""},
    {&YLGuiControl::background_color, "system"},
    {&YLGuiControl::view_mode, "list"},
    {&YLGuiControl::tab_position, "top"},
};

// Guards the narrowing casts below: 2147483647 passes, 2147483648 does not and so cannot wrap to a
// negative number.
bool in_int32(int64_t value) {
  return value >= INT32_MIN && value <= INT32_MAX;
}

// An integer property of another type or out of range is ignored and the default stays. The answer
// is true in every case, because the caller reads false as out of memory.
bool set_int(YLGuiControl* control, IntField field, const YLFormPropertyInfo& property) {
  if (property.value_type == YL_GUI_PROPERTY_INTEGER && in_int32(property.integer_value)) {
    control->*field = static_cast<int32_t>(property.integer_value);
  }
  return true;
}

// Applies one property; false when a text cannot be copied.
bool apply_property(YLGuiControl* control, const YLFormPropertyInfo& property) {
  // A null name becomes the empty text, which matches no table row and so falls through to the end
  // like any unknown name.
  const char* name = property.name != nullptr ? property.name : "";
  for (const TextProperty& p : kTextProperties) {
    if (strcmp(name, p.name) == 0) {
      // The default text is freed by the replacement, so the field owns exactly one string at any
      // time.
      return yl_gui_internal_replace_owned_text(&(control->*p.field),
                                                property.text != nullptr ? property.text : "");
    }
  }
  for (const FlagProperty& p : kFlagProperties) {
    if (strcmp(name, p.name) == 0) {
      control->*p.field = property.boolean_value != 0 ? 1 : 0;
      return true;
    }
  }
  for (const IntProperty& p : kIntProperties) {
    if (strcmp(name, p.name) == 0) return set_int(control, p.field, property);
  }
  for (const NumberProperty& p : kNumberProperties) {
    if (strcmp(name, p.name) == 0) {
      control->*p.field = property.number_value;
      return true;
    }
  }
  // The four bounds lie inside the nested rectangle, where a member pointer of the control cannot
  // reach, hence a table of their own.
  static constexpr struct {
    const char* name;
    int32_t YLGuiRect::*field;
  } kBounds[] = {{"x", &YLGuiRect::x},
                 {"y", &YLGuiRect::y},
                 {"width", &YLGuiRect::width},
                 {"height", &YLGuiRect::height}};
  for (const auto& b : kBounds) {
    if (strcmp(name, b.name) == 0) {
      // Negative numbers are let in here; build_control rejects negative sizes once all properties
      // have been applied.
      if (property.value_type == YL_GUI_PROPERTY_INTEGER && in_int32(property.integer_value)) {
        control->bounds.*b.field = static_cast<int32_t>(property.integer_value);
      }
      return true;
    }
  }
  // The interval is unsigned and at least 1, so the due time of a running timer lies after its
  // start: 0 and -5 both become 1. A value of another type or beyond 32 bits goes back to 1000
  // instead of keeping what was there.
  if (strcmp(name, "interval") == 0) {
    if (property.value_type == YL_GUI_PROPERTY_INTEGER && in_int32(property.integer_value)) {
      control->interval = property.integer_value < 1 ? 1u : static_cast<uint32_t>(property.integer_value);
    } else {
      control->interval = 1000;
    }
  }
  // Reached by unknown names too: they are accepted silently and do not stop the form from being
  // built.
  return true;
}

// Sets only what must differ from zero, since the control array comes from calloc. It has to run
// before anything in build_control can fail, because free_control releases the two bridge values
// set at the end.
void set_numeric_defaults(YLGuiControl* control) {
  // The size is a fallback for types the schema does not list; build_control overwrites it for the
  // others.
  control->bounds = {0, 0, 100, 28};
  control->visible = 1;
  control->enabled = 1;
  control->repeat = 1;
  control->resizable = 1;
  control->effectively_visible = 1;
  control->show_root = 1;
  control->headers_visible = 1;
  control->grid_visible = 1;
  control->horizontal_scroll_bar = 1;
  control->vertical_scroll_bar = 1;
  control->movable = 1;
  control->category_mode = 1;
  control->focusable = 1;
  // -1 stands for no selection, as it does in the accessors; 0 would be the first entry.
  control->selected_index = -1;
  control->spacing = 4;
  control->padding = 4;
  control->font_weight = 400;
  control->selected_row = -1;
  control->selected_column = -1;
  control->item_height = 22;
  control->splitter_position = 200;
  control->minimum_pane_size = 40;
  control->icon_size = 16;
  control->interval = 1000;
  control->maximum = 100;
  control->font_size = 13;
  control->bridge_map = yl_value_null();
  control->id_key = yl_value_null();
}

// Also works on a control whose building broke off, because texts not yet allocated are still null
// and free ignores null. The custom handler goes first, so that its destroy callback still sees
// the control with its id and texts.
void free_control(YLGuiControl* control) {
  yl_gui_internal_custom_destroy(control);
  free(control->id);
  free(control->type_name);
  for (const TextDefault& d : kTextDefaults) free(control->*d.field);
  yl_value_release(&control->bridge_map);
  yl_value_release(&control->id_key);
}

// Used both by yl_gui_form_destroy and after a failed build, so parts of the form may not exist
// yet. The backend is told first, while the controls it may refer to are still there.
void free_form(YLGuiForm* form) {
  // The backend is called only if it stored data for this form; a build that failed before that
  // point skips it.
  if (form->backend_data != nullptr && form->runtime->backend->form_destroy != nullptr) {
    form->runtime->backend->form_destroy(form);
  }
  yl_form_event_dispatcher_destroy(form->dispatcher);
  if (form->controls != nullptr) {
    // The bridge values belong to the virtual machine, so its session is entered before any of
    // them is released. With no control array there are none to release, and the session is left
    // alone.
    YLGuiContextScope scope;
    scope.enter(form->runtime->session, nullptr);
    // control_count covers only the controls whose building was begun; the rest of the array is
    // still zeroed and owns nothing.
    for (size_t i = 0; i < form->control_count; ++i) free_control(&form->controls[i]);
    yl_gui_internal_bridge_release(form);
  }
  free(form->controls);
  free(form->name);
  free(form->slots_module);
  free(form);
}

// Always false, so a check can report and leave in one return statement. The message goes through
// "%s" so that a percent sign in it is not read as a format.
bool fail(YLGuiError* error, YLGuiStatus status, const char* message) {
  yl_gui_internal_error_set(error, status, "%s", message);
  return false;
}

// Step 5 to 7 for one control: defaults, schema size, properties, cursor, timer, dimensions.
bool build_control(YLGuiForm* form, const YLFormResource* resource, size_t index, uint64_t now,
                   YLGuiError* error) {
  // The back pointer and the index are set first: the setters find the runtime through the form,
  // and children name their parent by this index.
  YLGuiControl* control = &form->controls[index];
  control->form = form;
  control->index = index;
  set_numeric_defaults(control);
  YLFormControlInfo info;
  if (!yl_form_resource_control_at(resource, index, &info)) {
    yl_gui_internal_error_set(error, YL_GUI_FORM_ERROR, "cannot read control %zu from form resource", index);
    return false;
  }
  // This type and the next are refused before any text is copied, and one such control fails the
  // whole form.
  if (info.type == YL_GUI_TYPE_DATEPICKER) {
    return fail(error, YL_GUI_FORM_ERROR,
                "DatePicker requires the browser web-gui backend; retained native GUI is unsupported");
  }
  if (info.type == YL_GUI_TYPE_SLIDER) {
    return fail(error, YL_GUI_FORM_ERROR,
                "Slider requires the browser web-gui backend; retained native GUI is unsupported");
  }
  // No index equals -1, so the root never turns up as somebody's child in yl_gui_control_child_at.
  control->parent_index =
      info.parent_index == YL_FORM_NO_PARENT ? -1 : static_cast<int64_t>(info.parent_index);
  control->type = info.type;
  control->child_count = info.child_count;
  // The chain stops at the first copy that fails. What was copied stays in the control for
  // free_control, so no unwinding is needed here.
  bool copied = (control->id = strdup(info.id != nullptr ? info.id : "")) != nullptr &&
                (control->type_name = strdup(info.type_name != nullptr ? info.type_name : "")) != nullptr;
  for (const TextDefault& d : kTextDefaults) {
    copied = copied && (control->*d.field = strdup(d.value)) != nullptr;
  }
  if (!copied) return fail(error, YL_GUI_OUT_OF_MEMORY, "out of memory copying control metadata");
  YLGuiControlTypeInfo type_info;
  type_info.struct_size = YL_GUI_CONTROL_TYPE_INFO_STRUCT_SIZE;
  // The schema's size comes before the properties, so that a width or height written in the
  // resource overrides it.
  if (yl_gui_schema_control_by_type(info.type, &type_info)) {
    control->bounds.width = type_info.default_width;
    control->bounds.height = type_info.default_height;
    control->type_flags = type_info.flags;
    // Cleared before the properties are applied, so a "visible" property can still set the first
    // of the two flags afterwards.
    if ((type_info.flags & YL_GUI_CONTROL_NONVISUAL) != 0) {
      control->visible = 0;
      control->effectively_visible = 0;
    }
  }
  for (size_t p = 0; p < info.property_count; ++p) {
    YLFormPropertyInfo property;
    if (!yl_form_resource_property_at(resource, index, p, &property)) {
      yl_gui_internal_error_set(error, YL_GUI_FORM_ERROR, "cannot read property %zu of control '%s'", p,
                                control->id);
      return false;
    }
    if (!apply_property(control, property)) {
      return fail(error, YL_GUI_OUT_OF_MEMORY, "out of memory copying control metadata");
    }
  }
  // This and the cursor shape are derived from the final property values and would be stale if
  // computed before the loop. Layout starts from the declared bounds.
  control->layout_bounds = control->bounds;
  control->cursor_shape = yl_gui_cursor_shape_from_name(control->cursor);
  // Timers skip the check of the dimensions. A running one falls due one interval after the form's
  // common start: at 5000 ms with an interval of 250 it is due at 5250.
  if (control->type == YL_GUI_TYPE_TIMER) {
    if (control->running) control->timer_due = now + control->interval;
  } else if (control->bounds.width < 0 || control->bounds.height < 0) {
    yl_gui_internal_error_set(error, YL_GUI_FORM_ERROR, "control '%s' has invalid negative dimensions",
                              control->id);
    return false;
  }
  return true;
}

// The text of the form error is used before yl_form_error_free, which runs on success and failure
// alike.
bool verify_resource(const YLFormResource* resource, YLGuiError* error) {
  YLFormError form_error;
  yl_form_error_init(&form_error);
  const bool ok = yl_form_resource_verify(resource, &form_error);
  if (!ok) {
    yl_gui_internal_error_set(
        error, YL_GUI_FORM_ERROR, "form resource verification failed: %s",
        form_error.message != nullptr ? form_error.message : yl_form_status_name(form_error.status));
  }
  yl_form_error_free(&form_error);
  return ok;
}

// The dispatcher pointer is the only sign of success. It is kept in the form, so free_form
// destroys it if a later step fails.
bool bind_slots(YLGuiForm* form, const YLFormResource* resource, YLGuiError* error) {
  yl_form_resource_services_install();
  YLVmSessionError session_error;
  yl_vm_session_error_init(&session_error);
  form->dispatcher = yl_form_event_dispatcher_create(form->runtime->session, resource, &session_error);
  if (form->dispatcher == nullptr) {
    yl_gui_internal_error_set(error, YL_GUI_FORM_ERROR, "cannot bind form slots: %s",
                              session_error.message != nullptr
                                  ? session_error.message
                                  : yl_vm_session_status_name(session_error.status));
  }
  yl_vm_session_error_free(&session_error);
  return form->dispatcher != nullptr;
}

// Steps 4 to 13 on an allocated form; false leaves clean-up to the caller.
bool build_form(YLGuiForm* form, const YLFormResource* resource, size_t count, YLGuiError* error) {
  form->name = strdup(yl_form_resource_name(resource) != nullptr ? yl_form_resource_name(resource) : "");
  const char* slots = yl_form_resource_slots_module(resource);
  form->slots_module = strdup(slots != nullptr ? slots : "");
  // calloc rather than malloc: clean-up relies on untouched controls holding null pointers and no
  // attached handler.
  form->controls = static_cast<YLGuiControl*>(calloc(count, sizeof(YLGuiControl)));
  if (form->name == nullptr || form->slots_module == nullptr || form->controls == nullptr) {
    return fail(error, YL_GUI_OUT_OF_MEMORY, "out of memory copying form metadata");
  }
  // The clock is read once for the whole form, so running timers with equal intervals fall due at
  // the same moment.
  const uint64_t now = yl_gui_internal_runtime_now_ms(form->runtime);
  for (size_t i = 0; i < count; ++i) {
    form->control_count = i + 1;  // what clean-up must free
    if (!build_control(form, resource, i, now, error)) return false;
  }
  // Checked only after the loop, because the type is filled in by build_control. The root is the
  // control at index 0.
  if (form->controls[0].type != YL_GUI_TYPE_WINDOW)
    return fail(error, YL_GUI_FORM_ERROR, "form root must be a Window");
  if (!bind_slots(form, resource, error)) return false;
  // Layout comes before the bridge maps and the backend, so both start from a form that is already
  // laid out.
  yl_gui_internal_layout_form(form);
  if (yl_gui_internal_bridge_create(form, error) != YL_GUI_OK) return false;
  const YLGuiBackendOps* backend = form->runtime->backend;
  // A backend without form_create fails the build, unlike one without form_sync, which is accepted
  // on every commit.
  if (backend->form_create == nullptr || !backend->form_create(form, error)) {
    // A message the backend has left is kept, since it says more than this general one.
    if (error == nullptr || error->status == YL_GUI_OK) {
      yl_gui_internal_error_set(error, YL_GUI_BACKEND_FAILURE, "backend could not create form '%s'",
                                form->name);
    }
    return false;
  }
  // Registered last, so the runtime never lists a half-built form and yl_gui_form_create can free
  // a failed one without taking it off the list.
  if (!yl_gui_internal_register_form(form->runtime, form)) {
    return fail(error, YL_GUI_OUT_OF_MEMORY, "out of memory registering GUI form");
  }
  yl_gui_internal_trace(form->runtime, "form '%s' created with %zu controls", form->name,
                        form->control_count);
  return true;
}

// The first checks of every setter: a control, then the owner-thread rule.
bool setter_allowed(const YLGuiControl* control, const char* missing, YLGuiError* error) {
  // Setters pass a null control on purpose when another argument is bad, so that one message,
  // `missing`, covers the control and its value together.
  yl_gui_internal_error_clear(error);
  if (control == nullptr) return fail(error, YL_GUI_INVALID_ARGUMENT, missing);
  if (control->form == nullptr) return fail(error, YL_GUI_INVALID_ARGUMENT, "GUI control is required");
  return yl_gui_internal_thread_allowed(control->form->runtime, error);
}

// Called only after setter_allowed has answered false, to turn the error it left into the setter's
// status.
YLGuiStatus refused(YLGuiError* error) {
  return yl_gui_internal_error_status(error, YL_GUI_INVALID_ARGUMENT);
}

// A null text is refused like a missing control, while an empty one is accepted. `what` names the
// data in the out-of-memory message and is null for the control's main text. If memory runs out
// the old text stays and nothing is committed.
YLGuiStatus set_owned_text(YLGuiControl* control, TextField field, const char* text, const char* missing,
                           const char* what, YLGuiError* error) {
  if (!setter_allowed(text != nullptr ? control : nullptr, missing, error)) return refused(error);
  if (!yl_gui_internal_replace_owned_text(&(control->*field), text)) {
    if (what != nullptr) {
      yl_gui_internal_error_set(error, YL_GUI_OUT_OF_MEMORY, "out of memory updating control %s", what);
    } else {
      yl_gui_internal_error_set(error, YL_GUI_OUT_OF_MEMORY, "out of memory updating control text");
    }
    return YL_GUI_OUT_OF_MEMORY;
  }
  return yl_gui_internal_commit(control, error);
}

// The field is written before the commit and is not put back if that fails, so the caller may see
// an error with the new value already stored.
YLGuiStatus set_flag(YLGuiControl* control, FlagField field, bool flag, YLGuiError* error) {
  if (!setter_allowed(control, "control is required", error)) return refused(error);
  control->*field = flag ? 1 : 0;
  return yl_gui_internal_commit(control, error);
}

// Stores any 32-bit number without comparing it with the control's data, so -1 can be used to
// clear a selection.
YLGuiStatus set_int_field(YLGuiControl* control, IntField field, int32_t value, YLGuiError* error) {
  if (!setter_allowed(control, "control is required", error)) return refused(error);
  control->*field = value;
  return yl_gui_internal_commit(control, error);
}

// Never null, so a caller can print or compare the answer directly. The text belongs to the
// control and is gone once a setter replaces it or the form is destroyed.
const char* text_or_empty(const YLGuiControl* control, TextField field) {
  return control != nullptr && control->*field != nullptr ? control->*field : "";
}

}  // namespace

extern "C" {

// The resource is verified before memory is taken or the backend is called. On failure everything
// built so far is freed here and the answer is null.
YLGuiForm* yl_gui_form_create(YLGuiRuntime* runtime, const YLFormResource* resource, YLGuiError* error) {
  yl_gui_internal_error_clear(error);
  if (runtime == nullptr || resource == nullptr) {
    fail(error, YL_GUI_INVALID_ARGUMENT, "GUI runtime and verified form resource are required");
    return nullptr;
  }
  if (!yl_gui_internal_thread_allowed(runtime, error)) return nullptr;
  if (!verify_resource(resource, error)) return nullptr;
  const size_t count = yl_form_resource_control_count(resource);
  // At least one control is needed because build_form looks at index 0 for the root. The upper
  // limit keeps the size of the array from overflowing.
  if (count < 1 || count > SIZE_MAX / sizeof(YLGuiControl)) {
    fail(error, YL_GUI_FORM_ERROR, "form resource has no valid controls");
    return nullptr;
  }
  auto* form = static_cast<YLGuiForm*>(calloc(1, sizeof(YLGuiForm)));
  if (form == nullptr) {
    fail(error, YL_GUI_OUT_OF_MEMORY, "out of memory creating GUI form");
    return nullptr;
  }
  // Set before build_form because free_form needs them after a failure: it reaches the backend and
  // the session through the runtime, and releases the bridge map. No control has the focus yet,
  // hence -1.
  form->runtime = runtime;
  form->focused_index = -1;
  form->dirty = true;
  form->bridge_map = yl_value_null();
  if (!build_form(form, resource, count, error)) {
    free_form(form);
    return nullptr;
  }
  return form;
}

// Destroying null succeeds. On any refusal the form stays whole and the caller still owns it.
YLGuiStatus yl_gui_form_destroy(YLGuiForm* form, YLGuiError* error) {
  yl_gui_internal_error_clear(error);
  if (form == nullptr) return YL_GUI_OK;
  YLGuiRuntime* runtime = form->runtime;
  if (!yl_gui_internal_thread_allowed(runtime, error)) return yl_gui_internal_thread_status(error);
  // Only a form that is both visible and under a running loop is refused; a hidden one may be
  // destroyed from within the loop.
  if (runtime->loop_running && form->visible) {
    fail(error, YL_GUI_BUSY, "visible form cannot be destroyed while event loop is running");
    return YL_GUI_BUSY;
  }
  // The capture points into this form's control array, so it must be dropped before the array is
  // freed, or the next mouse event would follow a dead pointer. A capture held by another form
  // stays.
  if (runtime->mouse_capture != nullptr && runtime->mouse_capture->form == form)
    runtime->mouse_capture = nullptr;
  // Both calls remove what the runtime still holds about the form, and so must come before
  // free_form.
  yl_gui_internal_forget_host_actions(runtime, form);
  yl_gui_internal_unregister_form(runtime, form);
  free_form(form);
  return YL_GUI_OK;
}

const char* yl_gui_form_name(const YLGuiForm* form) {
  return form != nullptr ? form->name : nullptr;
}

size_t yl_gui_form_control_count(const YLGuiForm* form) {
  return form != nullptr ? form->control_count : 0;
}

// Indexes follow the resource, with the root at 0. The array is never resized, so the pointer
// stays good until the form is destroyed.
YLGuiControl* yl_gui_form_control_at(const YLGuiForm* form, size_t index) {
  return form != nullptr && index < form->control_count ? &form->controls[index] : nullptr;
}

// A linear search that ignores ASCII case; if two ids differ only in case, the one with the lower
// index is found.
YLGuiControl* yl_gui_form_find_control(const YLGuiForm* form, const char* id) {
  if (form == nullptr || id == nullptr) return nullptr;
  for (size_t i = 0; i < form->control_count; ++i) {
    if (yl_ascii_iequal(form->controls[i].id, id)) return &form->controls[i];
  }
  return nullptr;
}

const char* yl_gui_control_id(const YLGuiControl* control) {
  return control != nullptr ? control->id : nullptr;
}

uint32_t yl_gui_control_type(const YLGuiControl* control) {
  return control != nullptr ? control->type : 0;
}

uint64_t yl_gui_control_child_count(const YLGuiControl* control) {
  return control != nullptr ? control->child_count : 0;
}

// Counts direct children only, in array order. With parent indexes -1, 0, 0, 1 and n = 1 on the
// root, index 0 is skipped, index 1 lowers n to 0 and index 2 is returned; index 3 is a grandchild
// and would not count.
YLGuiControl* yl_gui_control_child_at(const YLGuiControl* control, size_t n) {
  if (control == nullptr || control->form == nullptr) return nullptr;
  YLGuiForm* form = control->form;
  for (size_t i = 0; i < form->control_count; ++i) {
    if (form->controls[i].parent_index != static_cast<int64_t>(control->index)) continue;
    if (n == 0) return &form->controls[i];
    --n;
  }
  return nullptr;
}

// The caller must set struct_size beforehand, and a record that is too small is left untouched.
// The texts are the control's own pointers, not copies, so a later setter can make them invalid.
bool yl_gui_control_get_info(const YLGuiControl* control, YLGuiControlInfo* info) {
  if (control == nullptr || info == nullptr || info->struct_size < YL_GUI_CONTROL_INFO_STRUCT_SIZE)
    return false;
  memset(info, 0, sizeof *info);
  info->struct_size = YL_GUI_CONTROL_INFO_STRUCT_SIZE;
  info->index = control->index;
  info->parent_index = control->parent_index;
  info->id = control->id;
  info->type_name = control->type_name;
  info->type = control->type;
  info->bounds = control->bounds;
  info->layout_bounds = control->layout_bounds;
  info->visible = control->visible;
  info->effectively_visible = control->effectively_visible;
  info->enabled = control->enabled;
  info->focused = control->focused;
  info->checked = control->checked;
  info->text = control->text;
  info->value = control->value;
  info->minimum = control->minimum;
  info->maximum = control->maximum;
  info->child_count = control->child_count;
  info->selected_index = control->selected_index;
  info->selected_row = control->selected_row;
  info->selected_column = control->selected_column;
  info->scroll_x = control->scroll_x;
  info->scroll_y = control->scroll_y;
  info->splitter_position = control->splitter_position;
  info->command = control->command;
  info->orientation = control->orientation;
  info->items = control->items;
  info->columns = control->columns;
  info->rows = control->rows;
  return true;
}

YLGuiStatus yl_gui_control_set_text(YLGuiControl* control, const char* text, YLGuiError* error) {
  return set_owned_text(control, &YLGuiControl::text, text, "control and text are required", nullptr, error);
}

const char* yl_gui_control_text(const YLGuiControl* control) {
  return text_or_empty(control, &YLGuiControl::text);
}

YLGuiStatus yl_gui_control_set_visible(YLGuiControl* control, bool visible, YLGuiError* error) {
  return set_flag(control, &YLGuiControl::visible, visible, error);
}

YLGuiStatus yl_gui_control_set_enabled(YLGuiControl* control, bool enabled, YLGuiError* error) {
  return set_flag(control, &YLGuiControl::enabled, enabled, error);
}

YLGuiStatus yl_gui_control_set_checked(YLGuiControl* control, bool checked, YLGuiError* error) {
  return set_flag(control, &YLGuiControl::checked, checked, error);
}

// The value is clamped, not refused: with the default range of 0 to 100, 140 is stored as 100 and
// -5 as 0. The limits themselves do not change.
YLGuiStatus yl_gui_control_set_value(YLGuiControl* control, double value, YLGuiError* error) {
  if (!setter_allowed(control, "control is required", error)) return refused(error);
  if (value < control->minimum) value = control->minimum;
  if (value > control->maximum) value = control->maximum;
  control->value = value;
  return yl_gui_internal_commit(control, error);
}

// Negative sizes are reported as a missing control. A zero size and a negative position are
// allowed.
YLGuiStatus yl_gui_control_set_bounds(YLGuiControl* control, YLGuiRect bounds, YLGuiError* error) {
  const bool valid = control != nullptr && bounds.width >= 0 && bounds.height >= 0;
  if (!setter_allowed(valid ? control : nullptr, "valid control bounds are required", error))
    return refused(error);
  control->bounds = bounds;
  return yl_gui_internal_commit(control, error);
}

YLGuiStatus yl_gui_control_set_selected_index(YLGuiControl* control, int32_t index, YLGuiError* error) {
  return set_int_field(control, &YLGuiControl::selected_index, index, error);
}

// A null control answers the same as one with nothing selected.
int32_t yl_gui_control_selected_index(const YLGuiControl* control) {
  return control != nullptr ? control->selected_index : -1;
}

YLGuiStatus yl_gui_control_set_selected_row(YLGuiControl* control, int32_t row, YLGuiError* error) {
  return set_int_field(control, &YLGuiControl::selected_row, row, error);
}

int32_t yl_gui_control_selected_row(const YLGuiControl* control) {
  return control != nullptr ? control->selected_row : -1;
}

// The items are kept as one text and are not examined here, so their form is not checked.
YLGuiStatus yl_gui_control_set_items(YLGuiControl* control, const char* items, YLGuiError* error) {
  return set_owned_text(control, &YLGuiControl::items, items, "control and data value are required", "items",
                        error);
}

YLGuiStatus yl_gui_control_set_columns(YLGuiControl* control, const char* columns, YLGuiError* error) {
  return set_owned_text(control, &YLGuiControl::columns, columns, "control and data value are required",
                        "columns", error);
}

YLGuiStatus yl_gui_control_set_rows(YLGuiControl* control, const char* rows, YLGuiError* error) {
  return set_owned_text(control, &YLGuiControl::rows, rows, "control and data value are required", "rows",
                        error);
}

const char* yl_gui_control_items(const YLGuiControl* control) {
  return text_or_empty(control, &YLGuiControl::items);
}

const char* yl_gui_control_columns(const YLGuiControl* control) {
  return text_or_empty(control, &YLGuiControl::columns);
}

const char* yl_gui_control_rows(const YLGuiControl* control) {
  return text_or_empty(control, &YLGuiControl::rows);
}

// Negative offsets become 0, so (-10, 40) is stored as (0, 40). No upper limit is applied here, as
// the size of the content is not consulted.
YLGuiStatus yl_gui_control_set_scroll_offset(YLGuiControl* control, int32_t x, int32_t y, YLGuiError* error) {
  const bool valid = control != nullptr && control->type == YL_GUI_TYPE_SCROLLVIEW;
  if (!setter_allowed(valid ? control : nullptr, "ScrollView control is required", error))
    return refused(error);
  control->scroll_x = x < 0 ? 0 : x;
  control->scroll_y = y < 0 ? 0 : y;
  return yl_gui_internal_commit(control, error);
}

// Both outputs are needed, and neither is written when the call is refused.
YLGuiStatus yl_gui_control_get_scroll_offset(const YLGuiControl* control, int32_t* x, int32_t* y) {
  if (control == nullptr || control->type != YL_GUI_TYPE_SCROLLVIEW || x == nullptr || y == nullptr) return 1;
  *x = control->scroll_x;
  *y = control->scroll_y;
  return YL_GUI_OK;
}

// A negative position is stored as 0, and the minimum pane size is not considered here.
YLGuiStatus yl_gui_control_set_splitter_position(YLGuiControl* control, int32_t position, YLGuiError* error) {
  const bool valid = control != nullptr && control->type == YL_GUI_TYPE_SPLITTER;
  if (!setter_allowed(valid ? control : nullptr, "Splitter control is required", error))
    return refused(error);
  control->splitter_position = position < 0 ? 0 : position;
  return yl_gui_internal_commit(control, error);
}

// For anything but a Splitter the stored number is hidden behind -1, because each control carries
// the field with a default of 200.
int32_t yl_gui_control_splitter_position(const YLGuiControl* control) {
  return control != nullptr && control->type == YL_GUI_TYPE_SPLITTER ? control->splitter_position : -1;
}

// Follows the same path as set_owned_text with its own wording for the errors. An empty command is
// accepted and removes the one set before.
YLGuiStatus yl_gui_control_set_command(YLGuiControl* control, const char* command, YLGuiError* error) {
  if (!setter_allowed(command != nullptr ? control : nullptr, "control and command ID are required", error)) {
    return refused(error);
  }
  if (!yl_gui_internal_replace_owned_text(&control->command, command)) {
    fail(error, YL_GUI_OUT_OF_MEMORY, "out of memory setting control command");
    return YL_GUI_OUT_OF_MEMORY;
  }
  return yl_gui_internal_commit(control, error);
}

const char* yl_gui_control_command(const YLGuiControl* control) {
  return text_or_empty(control, &YLGuiControl::command);
}

}  // extern "C"

// Null is tolerated because attaching and detaching a custom handler pass the control's form
// without testing it.
void yl_gui_internal_mark_dirty(YLGuiForm* form) {
  if (form != nullptr) form->dirty = true;
}

// The common end of all setters. The order matters: layout first, then the bridge maps, then the
// backend, so each step works on what the one before produced. One changed field therefore costs a
// pass over the whole form.
YLGuiStatus yl_gui_internal_commit(YLGuiControl* control, YLGuiError* error) {
  if (control == nullptr || control->form == nullptr) {
    fail(error, YL_GUI_INVALID_ARGUMENT, "GUI control is required");
    return YL_GUI_INVALID_ARGUMENT;
  }
  YLGuiForm* form = control->form;
  yl_gui_internal_mark_dirty(form);
  yl_gui_internal_layout_form(form);
  // After a failure here or in the backend the form stays dirty and the changed field is kept, so
  // the change is still marked as not shown.
  if (yl_gui_internal_bridge_sync(form, error) != YL_GUI_OK) {
    return yl_gui_internal_error_status(error, YL_GUI_INTERNAL_ERROR);
  }
  const YLGuiBackendOps* backend = form->runtime->backend;
  // A backend without form_sync has nothing to be told, and the commit counts as complete.
  if (backend->form_sync != nullptr && !backend->form_sync(form, error)) {
    return yl_gui_internal_error_status(error, YL_GUI_BACKEND_FAILURE);
  }
  form->dirty = false;
  return YL_GUI_OK;
}

// The copy is made before the old text is freed. That keeps the old text when memory runs out, and
// lets `text` be the field's own string, as when a caller hands back what yl_gui_control_text
// returned.
bool yl_gui_internal_replace_owned_text(char** field, const char* text) {
  char* copy = strdup(text != nullptr ? text : "");
  if (copy == nullptr) return false;
  free(*field);
  *field = copy;
  return true;
}
