// The automatic widget variables of a web form: their value rules and initial values, applying one to
// its control, the MAP of them the page sees, the page's updates, and bringing variables and controls
// in step after a slot ran. A slot that assigns a variable leaves the page the same patch as one that
// sets the control: after a slot the variable goes to the control's bridge map alone, and the control
// patches send every bridge entry that differs from its state.
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "forms/form_source.h"
#include "gui/graph_value.h"
#include "gui/image_value.h"
#include "net/websocket_value.h"
#include "runtime/runtime.h"
#include "web/web_form_internal.h"

namespace yl_web_form_detail {

namespace {

// Stands for a table that no rows text reads back as (every rows text differs from it).
constexpr const char* kNoRowsText = "\n";

// Looks in the control's state by state name, not in the bridge map, so it does not see what a
// slot has just put into the bridge. The pointer is borrowed from the property, and nullptr means
// the control has no such property.
const YLValue* state_of(const Control& control, const char* name) {
  for (const Property& property : control.properties) {
    if (property.name == name) return property.value.get();
  }
  return nullptr;
}

// A missing property and one that is not a STRING both give "", which the spec builders below pass
// on as it is.
std::string state_text(const Control& control, const char* name) {
  return string_of(state_of(control, name));
}

// The fallback covers a missing property as well as one of another kind, so a stored false is kept
// and not mistaken for absence.
bool state_flag(const Control& control, const char* name, bool fallback) {
  const YLValue* value = state_of(control, name);
  return is_logical(value) ? value->as.logical != 0 : fallback;
}

// An INTEGER state from `minimum` to 4294967295, else `fallback`.
uint32_t state_u32(const Control& control, const char* name, int64_t minimum, uint32_t fallback) {
  // The minimum decides whether 0 is a value or counts as unset: a queueLimit of 0 is below its
  // minimum of 1 and becomes 1024, while an ioTimeout of 0 is kept. Values out of range are
  // replaced, not clamped.
  const YLValue* value = state_of(control, name);
  if (!is_integer(value) || value->as.integer < minimum || value->as.integer > UINT32_MAX) return fallback;
  return static_cast<uint32_t>(value->as.integer);
}

// Serves messages only; reading and writing pass the module and the control id separately.
std::string variable_name(const YLWebFormRuntime* runtime, size_t index) {
  return runtime->form.slots_module + "::" + runtime->form.controls[index].id;
}

YLExecutionContext* context_of(const YLWebFormRuntime* runtime) {
  return yl_vm_session_context(runtime->session);
}

// The text of the item at `index` of a list state, "" when out of range or not a STRING.
std::string item_text(const YLValue* items, int64_t index) {
  // The index is tested for negative before the unsigned comparison, so -1, which stands for no
  // selection, gives "" and does not turn into a huge index.
  if (items == nullptr || items->kind != YL_VALUE_ARRAY || index < 0 ||
      static_cast<uint64_t>(index) >= yl_array_count(items)) {
    return "";
  }
  return string_of(yl_array_at(items, static_cast<size_t>(index)));
}

// An empty ARRAY is a table without rows. Cells are not looked at, so a table can pass here and
// still be refused by rows_from_table.
bool is_table(const YLValue* value) {
  if (value == nullptr || value->kind != YL_VALUE_ARRAY) return false;
  for (size_t i = 0; i < yl_array_count(value); ++i) {
    if (yl_array_at(value, i)->kind != YL_VALUE_ARRAY) return false;
  }
  return true;
}

// Carriage returns count as blanks, which lets lines ending in CR LF read like plain ones. The
// line feed is left out because callers split at it first. The result is a view into the given
// text and lives no longer than that.
std::string_view trimmed(std::string_view text) {
  const char* blanks = " \t\r\v\f";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A rows text as a table: one ARRAY of trimmed STRING cells per non-blank line, cells split at "|".
YLValue table_from_rows(std::string_view text) {
  // For example "a | b", an empty line and "c" give [["a", "b"], ["c"]]. Rows may have different
  // numbers of cells.
  YLValue table = yl_value_array();
  size_t start = 0;
  // Start may equal the size, for an empty text or after a final line feed. That last pass sees a
  // blank line, adds nothing and moves start past the end, which stops the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trimmed(text.substr(start, end - start));
    if (!line.empty()) {
      YLValue row = yl_value_array();
      size_t cell_start = 0;
      // Runs once more than there are bars, so empty cells are kept: "a||b" gives three cells with
      // "" in the middle, and "|" alone gives two empty ones.
      while (true) {
        const size_t bar = line.find('|', cell_start);
        const std::string_view cell = trimmed(line.substr(
            cell_start, bar == std::string_view::npos ? std::string_view::npos : bar - cell_start));
        yl_array_append(&row, yl_value_string_n(cell.data(), cell.size()));
        if (bar == std::string_view::npos) break;
        cell_start = bar + 1;
      }
      yl_array_append(&table, row);
    }
    start = end + 1;
  }
  return table;
}

// A table as the rows text that reads back as it: false for a cell that is not a STRING or holds a bar,
// a line break or edge white space, or a row that would read as blank or as another number of cells.
bool rows_from_table(const YLValue* table, std::string* rows) {
  // The argument must have passed is_table, as the rows are read as ARRAYs without a test. [["a",
  // "b"], ["c"]] gives "a|b", a line feed and "c"; a table without rows gives "". After false the
  // text may hold the rows done so far and must not be used.
  rows->clear();
  for (size_t r = 0; r < yl_array_count(table); ++r) {
    const YLValue* row = yl_array_at(table, r);
    const size_t cells = yl_array_count(row);
    // A row without cells has no written form, since an empty line is skipped when read back.
    if (cells == 0) return false;
    std::string line;
    for (size_t c = 0; c < cells; ++c) {
      const YLValue* cell = yl_array_at(row, c);
      if (!is_string(cell)) return false;
      const std::string text = string_of(cell);
      // Such a cell would come back changed: a bar would split it, a line feed would start a new
      // row, and edge blanks would be trimmed away.
      if (text.find_first_of("|\n") != std::string::npos || trimmed(text).size() != text.size()) return false;
      if (c != 0) line.push_back('|');
      line += text;
    }
    // Reached by a row with one empty cell. Two empty cells pass, because their line is "|" and
    // not blank.
    if (line.empty()) return false;
    if (r != 0) rows->push_back('\n');
    *rows += line;
  }
  return true;
}

// The first selected text of a list variable ("" for none).
std::string list_selection(const YLValue* value) {
  return value != nullptr && value->kind == YL_VALUE_ARRAY && yl_array_count(value) != 0
             ? string_of(yl_array_at(value, 0))
             : "";
}

// The spec takes bare pointers, so the strings are held in locals that live until creation has
// returned. On failure the result is the NULL value and the failure is filled.
YLValue graph_value(const YLWebFormRuntime* runtime, size_t index, Failure* failure) {
  const Control& control = runtime->form.controls[index];
  const std::string type = state_text(control, "graphType"), title = state_text(control, "title"),
                    x_title = state_text(control, "xAxisTitle"), y_title = state_text(control, "yAxisTitle"),
                    palette = state_text(control, "palette"), empty = state_text(control, "emptyText");
  QarviGraphSpec spec;
  qarvi_graph_spec_init(&spec);
  spec.id = control.id.c_str();
  spec.type = type.c_str();
  spec.title = title.c_str();
  spec.x_axis_title = x_title.c_str();
  spec.y_axis_title = y_title.c_str();
  spec.palette = palette.c_str();
  spec.empty_text = empty.c_str();
  spec.show_legend = state_flag(control, "showLegend", true);
  spec.show_grid = state_flag(control, "showGrid", true);
  spec.animation = state_flag(control, "animation", true);
  spec.smooth = state_flag(control, "smooth", false);
  spec.stacked = state_flag(control, "stacked", false);
  // Either numeric kind is taken: an INTEGER 3 becomes 3.0, and anything else, or no property at
  // all, gives 2.0.
  const YLValue* width = state_of(control, "lineWidth");
  spec.line_width = width != nullptr && width->kind == YL_VALUE_NUMBER ? width->as.number
                    : is_integer(width) ? static_cast<double>(width->as.integer)
                                        : 2.0;
  // Past the GRAPH's own limit creation refuses the count, as it does any count above INT32_MAX.
  spec.max_points =
      static_cast<int32_t>(std::min<uint32_t>(state_u32(control, "maxPoints", 1, 1000), INT32_MAX));
  QarviGraphError error;
  qarvi_graph_error_init(&error);
  YLValue graph = qarvi_graph_create(context_of(runtime), &spec, &error);
  if (graph.kind == YL_VALUE_NULL) {
    fail(failure, 9,
         "cannot initialize graph variable " + variable_name(runtime, index) + ": " +
             (error.message != nullptr ? error.message : "graph creation failed"));
  }
  qarvi_graph_error_free(&error);
  return graph;
}

// Makes the value and, if the control asks for it, opens the connection as a second step. As in
// graph_value, the local strings have to outlive the call that creates the value.
YLValue websocket_value(const YLWebFormRuntime* runtime, size_t index, Failure* failure) {
  const Control& control = runtime->form.controls[index];
  const std::string url = state_text(control, "url"), subprotocols = state_text(control, "subprotocols"),
                    ca_file = state_text(control, "caFile"),
                    server_name = state_text(control, "tlsServerName"),
                    certificate = state_text(control, "clientCertificate"),
                    key = state_text(control, "clientKey");
  QarviWebSocketSpec spec;
  qarvi_websocket_spec_init(&spec);
  spec.id = control.id.c_str();
  spec.url = url.c_str();
  spec.subprotocols = subprotocols.c_str();
  // Stays off even when the control wants to connect. The Connect call further down does it, so
  // that a failed connection gets its own message, apart from a failed creation.
  spec.auto_connect = 0;
  spec.verify_tls = state_flag(control, "verifyTLS", true);
  spec.ca_file = ca_file.c_str();
  spec.tls_server_name = server_name.c_str();
  spec.client_certificate = certificate.c_str();
  spec.client_key = key.c_str();
  spec.connect_timeout_ms = state_u32(control, "connectTimeout", 1, 10000);
  spec.io_timeout_ms = state_u32(control, "ioTimeout", 0, 30000);
  spec.ping_interval_ms = state_u32(control, "pingInterval", 0, 0);
  spec.max_message_bytes = state_u32(control, "maxMessageBytes", 1, 8388608);
  spec.queue_limit = state_u32(control, "queueLimit", 1, 1024);
  spec.reconnect = state_flag(control, "reconnect", false);
  spec.reconnect_delay_ms = state_u32(control, "reconnectDelay", 1, 1000);
  spec.max_reconnect_attempts = state_u32(control, "maxReconnectAttempts", 0, 0);
  QarviWebSocketError error;
  qarvi_websocket_error_init(&error);
  YLValue socket = qarvi_websocket_create(context_of(runtime), &spec, &error);
  if (socket.kind == YL_VALUE_NULL) {
    fail(failure, 9,
         "cannot initialize WebSocket variable " + variable_name(runtime, index) + ": " +
             (error.message != nullptr ? error.message : "WebSocket client creation failed"));
  } else if (state_flag(control, "autoConnect", false)) {
    // The same error object serves both calls, so it is emptied and set up again before the
    // second.
    qarvi_websocket_error_free(&error);
    qarvi_websocket_error_init(&error);
    YLValue result = yl_value_null();
    if (!qarvi_websocket_invoke(context_of(runtime), &socket, "Connect", nullptr, 0, &result, &error)) {
      fail(failure, 9,
           "cannot auto-connect WebSocket variable " + variable_name(runtime, index) + ": " +
               (error.message != nullptr ? error.message : "WebSocket connection failed"));
      // A socket that could not connect is given up here, and the filled failure tells
      // sync_variable not to store it.
      yl_value_release(&socket);
    }
    yl_value_release(&result);
  }
  qarvi_websocket_error_free(&error);
  return socket;
}

// The form name and the control id both go into the spec along with the picture's settings. An
// IMAGE that cannot be made ends creation of the runtime, since sync_variable passes the failure
// on.
YLValue image_value(const YLWebFormRuntime* runtime, size_t index, Failure* failure) {
  const Control& control = runtime->form.controls[index];
  const std::string source = state_text(control, "source"), scale_mode = state_text(control, "scaleMode"),
                    alternate = state_text(control, "alternateText");
  QarviImageSpec spec;
  qarvi_image_spec_init(&spec);
  spec.form_id = runtime->form.name.c_str();
  spec.control_id = control.id.c_str();
  spec.source = source.c_str();
  spec.scale_mode = scale_mode.c_str();
  spec.alternate_text = alternate.c_str();
  QarviImageError error;
  qarvi_image_error_init(&error);
  YLValue image = qarvi_image_create(context_of(runtime), &spec, &error);
  if (image.kind == YL_VALUE_NULL) {
    fail(failure, 9,
         "cannot initialize image variable " + variable_name(runtime, index) + ": " +
             (error.message != nullptr ? error.message : "image creation failed"));
  }
  qarvi_image_error_free(&error);
  return image;
}

// The value a NULL variable starts with; the NULL value with `failure` filled when it cannot be made.
YLValue initial_value(const YLWebFormRuntime* runtime, size_t index, Failure* failure) {
  const Control& control = runtime->form.controls[index];
  const YLFormVariableKind kind = runtime->variable_kinds[index];
  const YLValue* selected = state_of(control, "selectedIndex");
  // Without an INTEGER state the index is -1, which item_text turns into "".
  const int64_t selected_index = is_integer(selected) ? selected->as.integer : -1;
  switch (kind) {
    // With items ["A", "B"] and selectedIndex 1 the variable starts as "B"; with -1 it starts as
    // "".
    case YL_FORM_VARIABLE_CHOICE: {
      const std::string text = item_text(state_of(control, "items"), selected_index);
      return yl_value_string_n(text.data(), text.size());
    }
    // The list starts with at most one text: ["B"] for a selected "B", and an empty ARRAY, not
    // [""], when nothing is selected. A TreeView has a path in place of an index.
    case YL_FORM_VARIABLE_LIST: {
      const std::string text = control.type == YL_GUI_TYPE_TREEVIEW
                                   ? state_text(control, "selectedPath")
                                   : item_text(state_of(control, "items"), selected_index);
      YLValue list = yl_value_array();
      if (!text.empty()) yl_array_append(&list, yl_value_string_n(text.data(), text.size()));
      return list;
    }
    case YL_FORM_VARIABLE_TABLE:
      return table_from_rows(state_text(control, "rows"));
    case YL_FORM_VARIABLE_GRAPH:
      return graph_value(runtime, index, failure);
    case YL_FORM_VARIABLE_WEBSOCKET:
      return websocket_value(runtime, index, failure);
    case YL_FORM_VARIABLE_IMAGE:
      return image_value(runtime, index, failure);
    // Text, check, date and slider variables mirror a single property and start as a copy of it.
    default: {
      const YLValue* value = state_of(control, variable_property(kind));
      return value != nullptr ? yl_value_copy(*value) : yl_value_null();
    }
  }
}

// Creation step for one variable: a NULL one takes its initial value; every one is applied.
bool sync_variable(YLWebFormRuntime* runtime, size_t index, Failure* failure) {
  const std::string name = variable_name(runtime, index);
  YLVmSessionError error;
  yl_vm_session_error_init(&error);
  OwnedValue value;
  YLVmSessionStatus status = read_variable(runtime, index, &value, &error);
  bool ok = true;
  // Not an error: ok stays true and the control goes on with its own state alone.
  if (status == YL_VM_SESSION_NOT_FOUND) {
    trace(runtime, "automatic widget variable %s is not declared; legacy module remains compatible",
          name.c_str());
  } else if (status != YL_VM_SESSION_OK) {
    fail(failure, 9, "cannot read automatic widget variable " + name + ": " + session_message(error, status));
    ok = false;
  } else {
    if (value.get()->kind == YL_VALUE_NULL) {
      value.reset(initial_value(runtime, index, failure));
      // Creation reports trouble through the failure alone, so it must arrive here with status 0.
      // The earlier steps of build_runtime ensure that, as they stop at the first failure.
      ok = failure->status == 0;
      // A value of the wrong kind is not written to the session; it falls through to the test
      // below, which reports it.
      if (ok && variable_accepts(runtime->variable_kinds[index], value.get())) {
        status = write_variable(runtime, index, value.get(), &error);
        if (status != YL_VM_SESSION_OK) {
          fail(failure, 9,
               "cannot update automatic widget variable " + name + ": " + session_message(error, status));
          ok = false;
        }
      }
    }
    // Covers both a value the module set itself and one made just now.
    if (ok && !variable_accepts(runtime->variable_kinds[index], value.get())) {
      fail(failure, 9, "automatic widget variable " + name + " has an incompatible value");
      ok = false;
    } else if (ok && !apply_variable(runtime, index, value.get(), ApplyTo::kStateAndBridge)) {
      fail(failure, 13,
           "cannot initialize automatic widget variable '" + runtime->form.controls[index].id + "'");
      ok = false;
    }
  }
  yl_vm_session_error_free(&error);
  return ok;
}

// One GRAPH or IMAGE variable as the page sees it: its snapshot MAP; every other value as it is.
bool page_value(const YLWebFormRuntime* runtime, size_t index, const YLValue* value, OwnedValue* out,
                Failure* failure) {
  const std::string& id = runtime->form.controls[index].id;
  const YLFormVariableKind kind = runtime->variable_kinds[index];
  // In both snapshot branches the result is handed to out before success is tested, so whatever
  // the call left there has an owner on failure too.
  if (kind == YL_FORM_VARIABLE_GRAPH) {
    QarviGraphError error;
    qarvi_graph_error_init(&error);
    YLValue snapshot = yl_value_null();
    const bool ok = qarvi_graph_snapshot(value, &snapshot, &error);
    out->reset(snapshot);
    if (!ok) {
      fail(failure, 9,
           "cannot snapshot graph variable '" + id +
               "': " + (error.message != nullptr ? error.message : "graph snapshot failed"));
    }
    qarvi_graph_error_free(&error);
    return ok;
  }
  if (kind == YL_FORM_VARIABLE_IMAGE) {
    QarviImageError error;
    qarvi_image_error_init(&error);
    YLValue snapshot = yl_value_null();
    const bool ok = qarvi_image_snapshot(value, &snapshot, &error);
    out->reset(snapshot);
    if (!ok) {
      fail(failure, 9,
           "cannot snapshot image variable '" + id +
               "': " + (error.message != nullptr ? error.message : "image snapshot failed"));
    }
    qarvi_image_error_free(&error);
    return ok;
  }
  // A copy, so that the caller can release the value it read without regard to this one.
  out->reset(yl_value_copy(*value));
  return true;
}

// Sets a list control's selection from its variable's first text: a TreeView's "SelectedPath", else the
// "SelectedIndex" of the first item equal to it (-1 for none).
bool select_list(YLWebFormRuntime* runtime, size_t index, const std::string& text) {
  // Reads the items from the bridge, so a list that the slot has just replaced is searched in its
  // new form.
  YLValue* bridge = runtime->bridges[index].get();
  if (runtime->form.controls[index].type == YL_GUI_TYPE_TREEVIEW) {
    return map_put(bridge, "SelectedPath", yl_value_string_n(text.data(), text.size()));
  }
  const YLValue* items = map_get(bridge, "Items");
  int64_t found = -1;
  const size_t count = items != nullptr && items->kind == YL_VALUE_ARRAY ? yl_array_count(items) : 0;
  // An empty text stands for no selection and gives -1, even if an item is itself "". This differs
  // from combo_select_value, where "" can match an empty item.
  for (size_t i = 0; !text.empty() && found < 0 && i < count; ++i) {
    if (string_of(yl_array_at(items, i)) == text && is_string(yl_array_at(items, i)))
      found = static_cast<int64_t>(i);
  }
  return map_put(bridge, "SelectedIndex", yl_value_integer(found));
}

}  // namespace

// Refuses a STRING with a NUL byte inside, because the form checks take C strings and would see
// only the part before it: three bytes with a NUL in the middle have a strlen of 1.
bool plain_text(const YLValue* value, std::string* text) {
  if (!is_string(value)) return false;
  *text = string_of(value);
  return std::strlen(text->c_str()) == text->size();
}

// Takes the limits from the bridge map, so a date is judged against a MinDate or MaxDate that the
// slot has just set. A missing or non-STRING limit makes the result false.
bool date_fields_valid(const YLValue* bridge, const YLValue* value) {
  std::string date, minimum, maximum;
  return plain_text(value, &date) && plain_text(map_get(bridge, "MinDate"), &minimum) &&
         plain_text(map_get(bridge, "MaxDate"), &maximum) &&
         yl_form_date_range_valid(date.c_str(), minimum.c_str(), maximum.c_str());
}

// The kind tests come before the numbers are read, and && keeps that order, so a missing bridge
// entry gives false and is not dereferenced. The value is judged along with its limits, its step
// and the orientation.
bool slider_fields_valid(const YLValue* bridge, const YLValue* value) {
  const YLValue* minimum = map_get(bridge, "Minimum");
  const YLValue* maximum = map_get(bridge, "Maximum");
  const YLValue* step = map_get(bridge, "StepSize");
  std::string orientation;
  return plain_text(map_get(bridge, "Orientation"), &orientation) &&
         is_logical(map_get(bridge, "Tracking")) && is_logical(map_get(bridge, "ReadOnly")) &&
         is_integer(value) && is_integer(minimum) && is_integer(maximum) && is_integer(step) &&
         yl_form_slider_valid(minimum->as.integer, maximum->as.integer, value->as.integer, step->as.integer,
                              orientation.c_str());
}

// Names the state property that a variable mirrors one to one. The other kinds give nullptr
// because they map to a selection, to rows or to an object, and are handled apart.
const char* variable_property(YLFormVariableKind kind) {
  switch (kind) {
    case YL_FORM_VARIABLE_TEXT:
      return "text";
    case YL_FORM_VARIABLE_CHECK:
      return "checked";
    case YL_FORM_VARIABLE_DATE:
    case YL_FORM_VARIABLE_SLIDER:
      return "value";
    default:
      return nullptr;
  }
}

// Judges the value by itself, without the control: a date passes here even if it lies outside the
// control's limits, and a slider number only has to fit 32 bits. The value must not be null, as
// the list case reads its kind directly. Kind 0 is refused.
bool variable_accepts(YLFormVariableKind kind, const YLValue* value) {
  switch (kind) {
    case YL_FORM_VARIABLE_TEXT:
    case YL_FORM_VARIABLE_CHOICE:
      return is_string(value);
    case YL_FORM_VARIABLE_CHECK:
      return is_logical(value);
    case YL_FORM_VARIABLE_LIST:
      return value->kind == YL_VALUE_ARRAY;
    case YL_FORM_VARIABLE_TABLE:
      return is_table(value);
    case YL_FORM_VARIABLE_GRAPH:
      return qarvi_graph_value_is(value);
    case YL_FORM_VARIABLE_WEBSOCKET:
      return qarvi_websocket_value_is(value);
    case YL_FORM_VARIABLE_IMAGE:
      return qarvi_image_value_is(value);
    case YL_FORM_VARIABLE_DATE: {
      std::string date;
      return plain_text(value, &date) && yl_form_date_valid(date.c_str());
    }
    case YL_FORM_VARIABLE_SLIDER:
      return is_integer(value) && value->as.integer >= INT32_MIN && value->as.integer <= INT32_MAX;
    default:
      return false;
  }
}

// The variable has the control's id as its name in the slots module. The value starts as NULL and
// is handed over whatever the status, so callers test the status before they trust it.
YLVmSessionStatus read_variable(YLWebFormRuntime* runtime, size_t index, OwnedValue* value,
                                YLVmSessionError* error) {
  YLValue read = yl_value_null();
  const YLVmSessionStatus status =
      yl_vm_session_get_public(runtime->session, runtime->form.slots_module.c_str(),
                               runtime->form.controls[index].id.c_str(), &read, error);
  value->reset(read);
  return status;
}

// Takes the value by pointer; callers keep it and release it themselves.
YLVmSessionStatus write_variable(YLWebFormRuntime* runtime, size_t index, const YLValue* value,
                                 YLVmSessionError* error) {
  return yl_vm_session_set_public(runtime->session, runtime->form.slots_module.c_str(),
                                  runtime->form.controls[index].id.c_str(), value, error);
}

// The target decides whether the page hears of the change. With kStateAndBridge both sides agree
// afterwards and no patch follows; with kBridge the state stays behind, and that difference is
// what becomes a patch.
bool apply_variable(YLWebFormRuntime* runtime, size_t index, const YLValue* value, ApplyTo target) {
  Control& control = runtime->form.controls[index];
  YLValue* bridge = runtime->bridges[index].get();
  const YLFormVariableKind kind = runtime->variable_kinds[index];
  switch (kind) {
    case YL_FORM_VARIABLE_CHOICE: {
      // Goes through the bridge first, because the index to store is known only after the text has
      // been searched in Items.
      if (!is_string(value) || !combo_select_value(runtime->bridges[index], string_of(value))) return false;
      Property* selected = property_named(control, "selectedIndex");
      const YLValue* index_value = map_get(bridge, "SelectedIndex");
      if (selected == nullptr || !is_integer(index_value)) return false;
      if (target == ApplyTo::kStateAndBridge) selected->value.reset(yl_value_copy(*index_value));
      return true;
    }
    // The GRAPH has no property of its own, so it sits under a separate bridge key and the target
    // makes no difference.
    case YL_FORM_VARIABLE_GRAPH:
      return qarvi_graph_value_is(value) && map_put(bridge, "__QarviGraphValue", yl_value_copy(*value));
    case YL_FORM_VARIABLE_WEBSOCKET:
      return qarvi_websocket_value_is(value);
    case YL_FORM_VARIABLE_IMAGE:
      return qarvi_image_value_is(value);
    // Accepted without touching the control. After a slot, reconcile_list and reconcile_table
    // carry these variables over themselves.
    case YL_FORM_VARIABLE_LIST:
    case YL_FORM_VARIABLE_TABLE:
      return true;
    default:
      break;
  }
  // Limits are checked before either side is written, so a refused value leaves state and bridge
  // as they were.
  if (kind == YL_FORM_VARIABLE_SLIDER && !slider_fields_valid(bridge, value)) return false;
  if (kind == YL_FORM_VARIABLE_DATE && !date_fields_valid(bridge, value)) return false;
  Property* property = property_named(control, variable_property(kind));
  if (property == nullptr || !yl_web_form::property_accepts(*property, value)) return false;
  // Normalized once for the state and once more for the bridge, as each needs a value of its own.
  if (target == ApplyTo::kStateAndBridge)
    property->value.reset(yl_web_form::property_normalize(*property, value));
  return map_put(bridge, property->bridge_name.c_str(), yl_web_form::property_normalize(*property, value));
}

// Stops at the first failure. Variables handled before it stay applied, and creation then drops
// the whole runtime.
bool sync_variables(YLWebFormRuntime* runtime, Failure* failure) {
  for (size_t i = 0; i < runtime->form.controls.size(); ++i) {
    if (runtime->variable_kinds[i] != 0 && !sync_variable(runtime, i, failure)) return false;
  }
  return true;
}

// Builds a new MAP keyed by control id. WEBSOCKET variables do not appear in it, and neither does
// one the module does not declare; any other trouble ends the pass with the failure filled.
bool collect_variable_map(YLWebFormRuntime* runtime, OwnedValue* map, Failure* failure) {
  map->reset(yl_value_map());
  YLVmSessionError error;
  yl_vm_session_error_init(&error);
  bool ok = true;
  for (size_t i = 0; ok && i < runtime->form.controls.size(); ++i) {
    const YLFormVariableKind kind = runtime->variable_kinds[i];
    if (kind == 0 || kind == YL_FORM_VARIABLE_WEBSOCKET) continue;
    const std::string& id = runtime->form.controls[i].id;
    OwnedValue value;
    const YLVmSessionStatus status = read_variable(runtime, i, &value, &error);
    if (status == YL_VM_SESSION_NOT_FOUND) continue;
    OwnedValue shown;
    if (status != YL_VM_SESSION_OK) {
      fail(failure, 9,
           "cannot read automatic widget variable '" + id + "': " + session_message(error, status));
      ok = false;
    } else if (!variable_accepts(kind, value.get())) {
      fail(failure, 9, "automatic widget variable '" + id + "' has an invalid value");
      ok = false;
    } else if (!page_value(runtime, i, value.get(), &shown, failure)) {
      ok = false;
    } else if (!map_put(map->get(), id.c_str(), yl_value_copy(*shown.get()))) {
      fail(failure, 13, "cannot encode automatic widget variable '" + id + "'");
      ok = false;
    }
  }
  yl_vm_session_error_free(&error);
  // On failure the caller gets NULL and not a partly filled MAP.
  if (!ok) map->reset(yl_value_null());
  return ok;
}

// Walks the controls and not the MAP, so keys that name no control are ignored. Controls done
// before a failure keep their new values.
bool apply_variable_map(YLWebFormRuntime* runtime, const YLValue* variables, Failure* failure) {
  if (variables == nullptr) return true;
  if (variables->kind != YL_VALUE_MAP) {
    fail(failure, 6, "form variables must be a JSON object");
    return false;
  }
  YLVmSessionError error;
  yl_vm_session_error_init(&error);
  bool ok = true;
  for (size_t i = 0; ok && i < runtime->form.controls.size(); ++i) {
    const YLFormVariableKind kind = runtime->variable_kinds[i];
    // These kinds hold objects that the page sees at most as snapshots, so an entry for one of
    // them is passed over without an error.
    if (kind == 0 || kind == YL_FORM_VARIABLE_GRAPH || kind == YL_FORM_VARIABLE_WEBSOCKET ||
        kind == YL_FORM_VARIABLE_IMAGE) {
      continue;
    }
    const Control& control = runtime->form.controls[i];
    const YLValue* value = map_get(variables, control.id.c_str());
    // A variable missing from the message stays as it is.
    if (value == nullptr) continue;
    std::string date, minimum, maximum;
    // True at once for the other kinds. A date is held against the limits in the control's state
    // before anything is written, so one outside them leaves the session's variable unchanged.
    const bool in_range = kind != YL_FORM_VARIABLE_DATE ||
                          (plain_text(value, &date) && plain_text(state_of(control, "minDate"), &minimum) &&
                           plain_text(state_of(control, "maxDate"), &maximum) &&
                           yl_form_date_range_valid(date.c_str(), minimum.c_str(), maximum.c_str()));
    if (!variable_accepts(kind, value) || !in_range) {
      fail(failure, 6, "automatic widget variable '" + control.id + "' has the wrong value type");
      ok = false;
      break;
    }
    const YLVmSessionStatus status = write_variable(runtime, i, value, &error);
    // A module that does not declare the variable is no obstacle; the control still takes the
    // page's value in the next step.
    if (status != YL_VM_SESSION_OK && status != YL_VM_SESSION_NOT_FOUND) {
      fail(failure, 9,
           "cannot update automatic widget variable '" + control.id + "': " + session_message(error, status));
      ok = false;
    } else if (!apply_variable(runtime, i, value, ApplyTo::kStateAndBridge)) {
      fail(failure, 13, "cannot synchronize widget variable '" + control.id + "' to form state");
      ok = false;
    }
  }
  yl_vm_session_error_free(&error);
  return ok;
}

// Puts the GRAPH that each variable holds now into its control's bridge map, replacing the one
// bound before. A variable that cannot be read is passed over, but one that holds something other
// than a GRAPH is a failure.
bool bind_graphs(YLWebFormRuntime* runtime, Failure* failure) {
  YLVmSessionError error;
  yl_vm_session_error_init(&error);
  bool ok = true;
  for (size_t i = 0; ok && i < runtime->form.controls.size(); ++i) {
    if (runtime->variable_kinds[i] != YL_FORM_VARIABLE_GRAPH) continue;
    const std::string& id = runtime->form.controls[i].id;
    OwnedValue graph;
    if (read_variable(runtime, i, &graph, &error) != YL_VM_SESSION_OK) continue;
    if (!qarvi_graph_value_is(graph.get())) {
      fail(failure, 9, "automatic graph variable '" + id + "' has an invalid value");
      ok = false;
    } else if (!apply_variable(runtime, i, graph.get(), ApplyTo::kBridge)) {
      fail(failure, 13, "cannot bind Graph control '" + id + "' to its automatic variable");
      ok = false;
    }
  }
  yl_vm_session_error_free(&error);
  return ok;
}

// Records how things stand before a slot runs, so that reconcile_variables can tell afterwards
// which side the slot changed. Must be called with the session's context entered, as it reads and
// copies values.
bool take_variable_snapshots(YLWebFormRuntime* runtime, std::vector<VariableSnapshot>* snapshots,
                             Failure* failure) {
  snapshots->clear();
  // One entry for each control, at the control's own index. Entries of controls without a variable
  // stay empty, which keeps the two lists in line.
  snapshots->resize(runtime->form.controls.size());
  YLVmSessionError error;
  yl_vm_session_error_init(&error);
  bool ok = true;
  for (size_t i = 0; ok && i < snapshots->size(); ++i) {
    const YLFormVariableKind kind = runtime->variable_kinds[i];
    if (kind == 0) continue;
    VariableSnapshot& snapshot = (*snapshots)[i];
    // Any failed read counts as not declared here and is no error at this point.
    snapshot.declared = read_variable(runtime, i, &snapshot.value, &error) == YL_VM_SESSION_OK;
    if (!snapshot.declared) continue;
    // Keeps the picture's description besides the value, because a slot can change an IMAGE
    // without assigning a new one, and reconcile_image compares the descriptions.
    if (kind == YL_FORM_VARIABLE_IMAGE && qarvi_image_value_is(snapshot.value.get())) {
      ok = page_value(runtime, i, snapshot.value.get(), &snapshot.image, failure);
    } else if (kind == YL_FORM_VARIABLE_LIST) {
      // The first text is kept besides the ARRAY, and reconcile_list takes a difference in either
      // as a change of the variable.
      snapshot.selection = list_selection(snapshot.value.get());
    } else if (kind == YL_FORM_VARIABLE_TABLE) {
      // Two things are kept for a table: the control's Rows as they stand, and the variable
      // written as rows text, for which the selection field is used.
      const YLValue* rows = map_get(runtime->bridges[i].get(), "Rows");
      snapshot.rows.reset(rows != nullptr ? yl_value_copy(*rows) : yl_value_null());
      if (rows == nullptr) {
        fail(failure, 13, "cannot snapshot TableView Rows before dispatch");
        ok = false;
      } else if (is_table(snapshot.value.get()) &&
                 !rows_from_table(snapshot.value.get(), &snapshot.selection)) {
        // Marks a table that has no written form. No rows text equals the marker, so a later table
        // that can be written counts as a change.
        snapshot.selection = kNoRowsText;
      }
    }
  }
  yl_vm_session_error_free(&error);
  return ok;
}

namespace {

// The variable wins over the control. If both were "a" and the slot set the control to "b", the
// variable becomes "b"; if it also set the variable to "c", the control becomes "c". When neither
// moved, nothing is written.
bool reconcile_mirrored(YLWebFormRuntime* runtime, size_t index, const YLValue* value,
                        const VariableSnapshot& snapshot, YLVmSessionError* error, Failure* failure) {
  const Property* property =
      property_named(runtime->form.controls[index], variable_property(runtime->variable_kinds[index]));
  const YLValue* bridge_value = map_get(runtime->bridges[index].get(), property->bridge_name.c_str());
  const bool variable_changed = !yl_value_equal(value, snapshot.value.get());
  bool ok = true;
  // The control's side is compared with the old variable and not with the state, since the two
  // were in step before the slot ran.
  if (!variable_changed && bridge_value != nullptr && !yl_value_equal(bridge_value, snapshot.value.get())) {
    ok = write_variable(runtime, index, bridge_value, error) == YL_VM_SESSION_OK;
  } else if (variable_changed) {
    // The new value must fit the kind and then the control's own rules. It goes to the bridge
    // alone, so that the page gets a patch.
    ok = variable_accepts(runtime->variable_kinds[index], value) &&
         apply_variable(runtime, index, value, ApplyTo::kBridge);
  }
  if (!ok) {
    fail(failure, 9,
         "cannot apply automatic widget variable '" + runtime->form.controls[index].id +
             "' after slot execution");
  }
  return ok;
}

// True when a ComboBox bridge map shows the selection that `text` makes by the selection rule.
bool combo_shows(const YLValue* bridge, const std::string& text) {
  // Finds the index as combo_select_value would, but writes nothing. With Items ["A", "B"], "B"
  // needs index 1 and "B", while "X" needs -1 and "".
  const YLValue* items = map_get(bridge, "Items");
  const size_t count = items != nullptr && items->kind == YL_VALUE_ARRAY ? yl_array_count(items) : 0;
  int64_t found = -1;
  for (size_t i = 0; found < 0 && i < count; ++i) {
    if (is_string(yl_array_at(items, i)) && string_of(yl_array_at(items, i)) == text)
      found = static_cast<int64_t>(i);
  }
  const YLValue* selected_index = map_get(bridge, "SelectedIndex");
  const YLValue* selected_value = map_get(bridge, "SelectedValue");
  return is_integer(selected_index) && selected_index->as.integer == found &&
         string_of(selected_value) == (found >= 0 ? text : std::string());
}

// Settles a ComboBox in a fixed order: a changed variable first, then a changed selection, then
// changed items. Just the last two can write back to the variable.
bool reconcile_choice(YLWebFormRuntime* runtime, size_t index, const YLValue* value,
                      const VariableSnapshot& snapshot, YLVmSessionError* error, Failure* failure) {
  Control& control = runtime->form.controls[index];
  OwnedValue& bridge = runtime->bridges[index];
  if (!is_string(value)) {
    fail(failure, 9, "automatic ComboBox variable '" + control.id + "' has an invalid value");
    return false;
  }
  const Property* items_state = property_named(control, "items");
  const Property* index_state = property_named(control, "selectedIndex");
  const YLValue* items = map_get(bridge.get(), "Items");
  const YLValue* selected_index = map_get(bridge.get(), "SelectedIndex");
  const YLValue* selected_value = map_get(bridge.get(), "SelectedValue");
  // A slot can put any value under these bridge keys, so all are checked before one is used.
  if (items_state == nullptr || index_state == nullptr || items == nullptr ||
      !yl_web_form::property_accepts(*items_state, items) || !is_integer(selected_index) ||
      !is_string(selected_value)) {
    fail(failure, 9, "ComboBox '" + control.id + "' has invalid Items or selection state");
    return false;
  }
  // A variable whose text no item holds leaves the control without a selection and keeps its text, so a
  // control still showing what the variable's text selects has not been changed by the slot.
  const bool variable_changed =
      !is_string(snapshot.value.get()) || !yl_value_equal(value, snapshot.value.get());
  bool ok = true;
  bool control_changed = false;
  // The variable keeps the text the slot gave it, even if no item holds it and the control ends
  // without a selection.
  if (variable_changed) {
    ok = combo_select_value(bridge, string_of(value));
  } else if (!combo_shows(bridge.get(), string_of(snapshot.value.get()))) {
    control_changed = true;
    // Tells which of the two entries the slot set. From "A" in ["A", "B"], setting SelectedValue
    // to "B" differs from the old text and selects by value; setting SelectedIndex to 1 leaves
    // SelectedValue at "A", so the index is followed and the value becomes "B".
    ok = !yl_value_equal(selected_value, snapshot.value.get())
             ? combo_select_value(bridge, string_of(selected_value))
             : combo_select_index(bridge, selected_index->as.integer);
  } else if (!yl_value_equal(items, items_state->value.get())) {
    control_changed = true;
    ok = combo_select_value(bridge, string_of(snapshot.value.get()));
  }
  // Fetched again, because the selection calls above replaced the entry that selected_value
  // pointed to.
  const YLValue* now = map_get(bridge.get(), "SelectedValue");
  if (ok && control_changed && now != nullptr && !yl_value_equal(now, value)) {
    ok = write_variable(runtime, index, now, error) == YL_VM_SESSION_OK;
  }
  if (!ok)
    fail(failure, 9, "cannot apply automatic widget variable '" + control.id + "' after slot execution");
  return ok;
}

// The selection entry of a list control's bridge map: a TreeView's "SelectedPath", else "SelectedIndex".
const char* list_selection_key(const Control& control) {
  return control.type == YL_GUI_TYPE_TREEVIEW ? "SelectedPath" : "SelectedIndex";
}

// A list variable the slot assigned selects its first text in the control; a selection the slot set in
// the control becomes the variable, as the variable's initial value is made from it.
bool reconcile_list(YLWebFormRuntime* runtime, size_t index, const YLValue* value,
                    const VariableSnapshot& snapshot, YLVmSessionError* error, Failure* failure) {
  // Like a mirrored value, a changed variable goes to the control and otherwise a changed control
  // goes to the variable. The variable holds texts where the control holds an index or a path, so
  // each direction needs a translation.
  const Control& control = runtime->form.controls[index];
  const std::string selection = list_selection(value);
  bool ok = true;
  if (selection != snapshot.selection || !yl_value_equal(value, snapshot.value.get())) {
    ok = select_list(runtime, index, selection);
  } else {
    const char* key = list_selection_key(control);
    const YLValue* selected = map_get(runtime->bridges[index].get(), key);
    const Property* state =
        property_named(runtime->form.controls[index],
                       control.type == YL_GUI_TYPE_TREEVIEW ? "selectedPath" : "selectedIndex");
    // The bridge is compared with the control's state, as the snapshot holds no index. A
    // difference means the slot moved the selection.
    if (selected != nullptr && state != nullptr && !yl_value_equal(selected, state->value.get())) {
      // With Items ["A", "B"], a slot that sets SelectedIndex to 1 leaves the variable as ["B"],
      // and one that sets -1 leaves an empty ARRAY.
      const std::string text = control.type == YL_GUI_TYPE_TREEVIEW
                                   ? string_of(selected)
                                   : item_text(map_get(runtime->bridges[index].get(), "Items"),
                                               is_integer(selected) ? selected->as.integer : -1);
      OwnedValue list(yl_value_array());
      if (!text.empty()) yl_array_append(list.get(), yl_value_string_n(text.data(), text.size()));
      ok = write_variable(runtime, index, list.get(), error) == YL_VM_SESSION_OK;
    }
  }
  if (!ok)
    fail(failure, 9, "cannot apply automatic widget variable '" + control.id + "' after slot execution");
  return ok;
}

// A changed table is written into the bridge's Rows; if the table did not change but Rows did, the
// text is read back into the variable.
bool reconcile_table(YLWebFormRuntime* runtime, size_t index, const YLValue* value,
                     const VariableSnapshot& snapshot, YLVmSessionError* error, Failure* failure) {
  const std::string& id = runtime->form.controls[index].id;
  const YLValue* rows = map_get(runtime->bridges[index].get(), "Rows");
  if (!is_table(value)) {
    fail(failure, 9, "automatic TableView variable '" + id + "' has an invalid value");
    return false;
  }
  if (!is_string(rows)) {
    fail(failure, 9, "TableView '" + id + "' has an invalid Rows state");
    return false;
  }
  std::string text;
  const bool representable = rows_from_table(value, &text);
  // Either sign is enough: the value differs, or its rows text does. Where no text can be made the
  // marker stands in, so an unwritable table that was there before and has not changed is no
  // failure.
  const bool variable_changed = !yl_value_equal(value, snapshot.value.get()) ||
                                (representable ? text : kNoRowsText) != snapshot.selection;
  if (variable_changed) {
    // A changed table must have a written form, since Rows is how the control holds it. Otherwise
    // the slot's result is refused and Rows stays as it was.
    if (representable &&
        map_put(runtime->bridges[index].get(), "Rows", yl_value_string_n(text.data(), text.size())))
      return true;
    fail(failure, 9, "cannot apply automatic widget variable '" + id + "' after slot execution");
    return false;
  }
  // Neither side moved, so the variable is left alone and not rebuilt from the text.
  if (yl_value_equal(rows, snapshot.rows.get())) return true;
  // Rows "a|b" becomes [["a", "b"]]. The new table belongs to this function, which releases it
  // after the write.
  OwnedValue table(table_from_rows(string_of(rows)));
  if (table.get()->kind == YL_VALUE_ARRAY &&
      write_variable(runtime, index, table.get(), error) == YL_VM_SESSION_OK)
    return true;
  fail(failure, 13, "cannot decode TableView '" + id + "' Rows");
  return false;
}

// An IMAGE the slot changed or replaced shows its new picture: its snapshot's source, scale mode and
// alternate text go to the bridge map, so the page gets them as patches of the control.
bool reconcile_image(YLWebFormRuntime* runtime, size_t index, const YLValue* value,
                     const VariableSnapshot& snapshot, Failure* failure) {
  // Compares a new snapshot with the one taken before the slot, so an IMAGE altered in place is
  // noticed as well as one that was replaced.
  OwnedValue now;
  if (!page_value(runtime, index, value, &now, failure)) return false;
  if (yl_value_equal(now.get(), snapshot.image.get())) return true;
  Control& control = runtime->form.controls[index];
  // The names serve twice, as state properties of the control and as keys of the snapshot.
  for (const char* name : {"source", "scaleMode", "alternateText"}) {
    const Property* property = property_named(control, name);
    const YLValue* shown = map_get(now.get(), name);
    // A part that is missing or that the property refuses is passed over, and the others are still
    // carried on.
    if (property == nullptr || shown == nullptr || !yl_web_form::property_accepts(*property, shown)) continue;
    map_put(runtime->bridges[index].get(), property->bridge_name.c_str(),
            yl_web_form::property_normalize(*property, shown));
  }
  return true;
}

}  // namespace

// Runs after a slot, with the list that take_variable_snapshots made for this same form, since
// entries are matched by index. Stops at the first failure; controls settled before it keep their
// new bridge values.
bool reconcile_variables(YLWebFormRuntime* runtime, const std::vector<VariableSnapshot>& snapshots,
                         Failure* failure) {
  YLVmSessionError error;
  yl_vm_session_error_init(&error);
  bool ok = true;
  for (size_t i = 0; ok && i < runtime->form.controls.size(); ++i) {
    const YLFormVariableKind kind = runtime->variable_kinds[i];
    if (kind == 0) continue;
    const std::string& id = runtime->form.controls[i].id;
    OwnedValue value;
    const YLVmSessionStatus status = read_variable(runtime, i, &value, &error);
    // A variable the module does not declare has nothing to bring in step.
    if (status == YL_VM_SESSION_NOT_FOUND) continue;
    if (status != YL_VM_SESSION_OK) {
      fail(failure, 9,
           "cannot read automatic widget variable '" + id + "': " + session_message(error, status));
      ok = false;
      break;
    }
    switch (kind) {
      case YL_FORM_VARIABLE_CHOICE:
        ok = reconcile_choice(runtime, i, value.get(), snapshots[i], &error, failure);
        break;
      case YL_FORM_VARIABLE_LIST:
        ok = reconcile_list(runtime, i, value.get(), snapshots[i], &error, failure);
        break;
      case YL_FORM_VARIABLE_TABLE:
        ok = reconcile_table(runtime, i, value.get(), snapshots[i], &error, failure);
        break;
      case YL_FORM_VARIABLE_GRAPH:
        // A GRAPH is bound again without comparing, so the bridge follows the variable whether or
        // not the slot replaced it.
        if (!qarvi_graph_value_is(value.get())) {
          fail(failure, 9, "automatic graph variable '" + id + "' has an invalid value");
          ok = false;
        } else if (!apply_variable(runtime, i, value.get(), ApplyTo::kBridge)) {
          fail(failure, 13, "cannot reconcile Graph control '" + id + "' after slot dispatch");
          ok = false;
        }
        break;
      case YL_FORM_VARIABLE_WEBSOCKET:
        // Nothing of a WEBSOCKET is mirrored in the control, so checking that the variable still
        // holds one is enough.
        ok = qarvi_websocket_value_is(value.get());
        if (!ok) fail(failure, 9, "automatic WebSocket variable '" + id + "' has an invalid value");
        break;
      case YL_FORM_VARIABLE_IMAGE:
        ok = qarvi_image_value_is(value.get());
        if (!ok) {
          fail(failure, 9, "automatic image variable '" + id + "' has an invalid value");
        } else {
          ok = reconcile_image(runtime, i, value.get(), snapshots[i], failure);
        }
        break;
      // Text, check, date and slider variables come here, the kinds for which variable_property
      // has a name.
      default:
        ok = reconcile_mirrored(runtime, i, value.get(), snapshots[i], &error, failure);
        break;
    }
  }
  yl_vm_session_error_free(&error);
  return ok;
}

}  // namespace yl_web_form_detail
