/* Form-control values: kind tests, the method dispatcher and member read, Graph controls, the shared
 * operations of every control family and the value family through which the engines reach them. */
#include "builtins/core/form_controls.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "builtins/core/form_controls_internal.h"

namespace qarvi_form_controls {
namespace {

/* Maps of up to this many entries are scanned without making a key (the MAP scans them as well). */
constexpr size_t kScanLimit = 8;

// First allocation of a text buffer, in bytes; later growth doubles it.
constexpr size_t kFirstBufferCapacity = 64;

// The 0 in the format attribute marks a va_list function, so the compiler checks the format string
// but not the arguments. `error` must not be NULL here; both callers test it. Long codes and
// messages are cut to their fields and stay terminated.
__attribute__((format(printf, 3, 0))) void set_error(QarviFormControlError* error, const char* code,
                                                     const char* format, va_list arguments) {
  std::snprintf(error->code, sizeof error->code, "%s", code != nullptr ? code : "");
  std::vsnprintf(error->message, sizeof error->message, format, arguments);
}

}  // namespace

// Differing lengths settle the answer at once. Only ASCII letters are folded, and equal bytes skip
// the folding.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Exact, case-sensitive lookup. The result points into the MAP: the caller does not own it and
// must copy it before the MAP changes. A value that is not a MAP gives NULL, as an absent key
// does.
const YLValue* member_named(const YLValue* map, std::string_view key) {
  if (!is_kind(map, YL_VALUE_MAP)) return nullptr;
  const size_t count = yl_map_count(map);
  if (count <= kScanLimit) {
    for (size_t i = 0; i < count; ++i) {
      const YLMapEntry* entry = yl_map_entry_at(map, i);
      if (entry->key.kind == YL_VALUE_STRING && text_of(&entry->key) == key) return &entry->value;
    }
    return nullptr;
  }
  // A larger MAP is asked through its own lookup, which needs a temporary STRING key. The key can
  // be released before returning because the result belongs to the MAP.
  YLValue text = yl_value_string_n(key.data(), key.size());
  const YLValue* found = yl_map_get(map, &text);
  yl_value_release(&text);
  return found;
}

const YLValue* member_named_ci(const YLValue* map, std::string_view key) {
  // An exact match wins over entry order: with both "type" and "Type" present, asking for "Type"
  // gives that entry even if "type" comes first. Without an exact match, the first entry that
  // differs only in case is taken.
  if (const YLValue* exact = member_named(map, key)) return exact;
  const size_t count = yl_map_count(map);
  for (size_t i = 0; i < count; ++i) {
    const YLMapEntry* entry = yl_map_entry_at(map, i);
    if (entry->key.kind == YL_VALUE_STRING && iequal(text_of(&entry->key), key)) return &entry->value;
  }
  return nullptr;
}

// The caller hands `value` over: neither it nor the new key is released here, whatever yl_map_set
// returns.
bool store_member(YLValue* map, const char* key, YLValue value) {
  return yl_map_set(map, yl_value_string(key), value);
}

void error_set_if_empty(QarviFormControlError* error, const char* code, const char* format, ...) {
  // The first error is kept. An empty code marks an unused record, so an outer step can add a
  // general error without hiding the specific one from an inner step.
  if (error == nullptr || error->code[0] != '\0') return;
  va_list arguments;
  va_start(arguments, format);
  set_error(error, code, format, arguments);
  va_end(arguments);
}

// Takes ownership of `result`: it moves into the slot, or is released when the caller wants no
// result. The slot's old content is overwritten without a release, so it must not own anything.
int finish(YLValue* slot, YLValue result) {
  if (slot != nullptr) {
    *slot = result;
  } else {
    yl_value_release(&result);
  }
  return QARVI_FORM_CONTROL_DONE;
}

namespace {

// ---- Kinds --------------------------------------------------------------------------------------------

/* One bit per kind; a lower bit wins when a MAP names several kinds. */
enum ControlKind : unsigned {
  kDatePicker = 1u << 0,
  kGraph = 1u << 1,
  kPropertyGrid = 1u << 2,
  kTableView = 1u << 3,
  kComboBox = 1u << 4,
};

struct KindName {
  std::string_view text;
  ControlKind kind;
};

constexpr KindName kKindNames[] = {{"DatePicker", kDatePicker},
                                   {"Graph", kGraph},
                                   {"PropertyGrid", kPropertyGrid},
                                   {"TableView", kTableView},
                                   {"ComboBox", kComboBox}};

// These keys match with exact case, so "TYPE" is not a kind member, while the kind text stored
// under them matches in either case.
constexpr std::string_view kKindKeys[] = {"__QarviControlKind", "Type", "type", "ControlType"};

// One kind bit, or 0 for a missing member, a value that is not a STRING or an unknown name, so
// callers can combine the results with OR.
unsigned kinds_named_by(const YLValue* member) {
  if (!is_kind(member, YL_VALUE_STRING)) return 0;
  const std::string_view text = text_of(member);
  for (const KindName& name : kKindNames)
    if (iequal(text, name.text)) return name.kind;
  return 0;
}

bool is_kind_key(std::string_view key) {
  for (std::string_view candidate : kKindKeys)
    if (key == candidate) return true;
  return false;
}

/* Every kind the MAP's four kind members name. A small MAP is read in one pass over its entries. */
unsigned control_kinds(const YLValue* value) {
  if (!is_kind(value, YL_VALUE_MAP)) return 0;
  unsigned kinds = 0;
  const size_t count = yl_map_count(value);
  // Both paths give the same set, since OR does not depend on entry order. The single pass saves
  // four separate lookups; the larger MAP goes through member_named for each key.
  if (count <= kScanLimit) {
    for (size_t i = 0; i < count; ++i) {
      const YLMapEntry* entry = yl_map_entry_at(value, i);
      if (entry->key.kind == YL_VALUE_STRING && is_kind_key(text_of(&entry->key)))
        kinds |= kinds_named_by(&entry->value);
    }
    return kinds;
  }
  for (std::string_view key : kKindKeys) kinds |= kinds_named_by(member_named(value, key));
  return kinds;
}

/* The first of `kinds` in the dispatcher's order, 0 for none. */
unsigned first_kind(unsigned kinds) {
  // Adding one to the complement gives the two's complement negative, and the AND leaves the
  // lowest set bit. Graph with TableView is 2 + 8 = 10, binary 01010; its negative ends in 10110,
  // and the AND gives 00010, which is Graph. Zero stays zero.
  return kinds & (~kinds + 1u);
}

/* The kind that decides a method call on the MAP: the first it names, 0 for none. */
unsigned method_kind(const YLValue* value) {
  return first_kind(control_kinds(value));
}

/* The kind that decides a member read: the first it names among those with computed members, so that a
 * DatePicker named beside another kind leaves the read to that kind. */
unsigned member_kind(const YLValue* value) {
  // A MAP naming DatePicker and ComboBox has the bits 1 + 16. Masking out 1 leaves ComboBox for
  // the read, while method_kind picks DatePicker for a call on the same MAP.
  return first_kind(control_kinds(value) & ~unsigned{kDatePicker});
}

// ---- Graph controls -------------------------------------------------------------------------------

std::atomic<const QarviGraphServices*> installed_graph_services{nullptr};

/* The GRAPH value the control is bound to, or NULL with the unbound error. */
const YLValue* bound_graph(const YLValue* control, const QarviGraphServices* services,
                           QarviFormControlError* error) {
  // The returned pointer is borrowed from the control's MAP. No installed services, no graph entry
  // and an entry the services do not recognise all end in the same "QGR5006".
  const YLValue* graph = member_named(control, "__QarviGraphValue");
  if (services == nullptr || graph == nullptr || !services->value_is(graph)) {
    qarvi_form_control_error_set(error, "QGR5006", "Graph control is not bound to its runtime controller");
    return nullptr;
  }
  return graph;
}

/* The graph record's code or "QGR5006", and its message or the default. */
void graph_failure(const QarviGraphError& graph_error, const char* default_message,
                   QarviFormControlError* error) {
  // The buffer is one byte longer than the record's code field and starts zeroed, so the copy is
  // terminated even if the code fills its field completely.
  char code[sizeof graph_error.code + 1] = {};
  std::memcpy(code, graph_error.code, sizeof graph_error.code);
  const char* message = graph_error.message != nullptr ? graph_error.message : default_message;
  // The message goes through "%s", so a percent sign in it is not read as a format directive. The
  // text is copied into `error` here, before call_graph frees the graph record.
  qarvi_form_control_error_set(error, code[0] != '\0' ? code : "QGR5006", "%s", message);
}

/* Runs one GRAPH call on a reference of our own to the control's GRAPH value. */
template <typename Call>
bool call_graph(const YLValue* control, const char* default_message, YLValue* slot,
                QarviFormControlError* error, Call&& call) {
  // The pointer is loaded once, so the whole call uses one service table even if another is
  // installed meanwhile. The acquire load pairs with the exchange in the install function, which
  // makes the table's contents visible to this thread.
  const QarviGraphServices* services = installed_graph_services.load(std::memory_order_acquire);
  const YLValue* graph = bound_graph(control, services, error);
  if (graph == nullptr) return false;
  // `graph` points into the control's MAP, and the call may change that MAP. The copy keeps the
  // graph value alive until the call has returned.
  Owned held(yl_value_copy(*graph));
  QarviGraphError graph_error;
  // The graph record is initialised before the call and freed on both outcomes, but only after
  // graph_failure has read its message. `slot` must hold a valid value on entry, because a failed
  // call releases it.
  services->error_init(&graph_error);
  const bool ok = call(*services, held.ptr(), slot, &graph_error);
  if (!ok) {
    yl_value_release(slot);
    graph_failure(graph_error, default_message, error);
  }
  services->error_free(&graph_error);
  return ok;
}

int graph_invoke(const YLValue* control, const char* name, const YLValue* arguments, size_t argument_count,
                 YLValue* result, QarviFormControlError* error) {
  // `result` may be NULL, so the call writes to a local slot and finish delivers or releases it.
  // After a failure nothing is left to release: call_graph has done so, or the slot is still null.
  YLValue slot = yl_value_null();
  const bool ok = call_graph(control, "graph method invocation failed", &slot, error,
                             [&](const QarviGraphServices& services, const YLValue* graph, YLValue* out,
                                 QarviGraphError* graph_error) {
                               return services.invoke(yl_execution_context_current(), graph, name, arguments,
                                                      argument_count, out, graph_error);
                             });
  return ok ? finish(result, slot) : QARVI_FORM_CONTROL_FAILED;
}

// Writes straight into `result`, which must therefore not be NULL, unlike in graph_invoke.
bool graph_get_member(const YLValue* control, const char* name, YLValue* result,
                      QarviFormControlError* error) {
  return call_graph(
      control, "graph member access failed", result, error,
      [&](const QarviGraphServices& services, const YLValue* graph, YLValue* out,
          QarviGraphError* graph_error) { return services.get_member(graph, name, out, graph_error); });
}

// ---- The value family ----------------------------------------------------------------------------

/* A computed member of a control MAP: DONE with *result, FAILED with the record filled, or NOT_HANDLED
 * for a name the MAP answers with its own entry. */
int computed_member(const YLValue* control, const char* name, YLValue* result, QarviFormControlError* error) {
  // The helpers report two things: the return value says whether the read succeeded, `handled`
  // whether the name is a computed one. Failure is tested first, so it counts even when `handled`
  // is still false. Graph has no such distinction: its services answer every name, and the MAP's
  // own entries are not consulted.
  bool handled = false;
  bool ok = true;
  switch (member_kind(control)) {
    case kGraph:
      ok = graph_get_member(control, name, result, error);
      handled = true;
      break;
    case kPropertyGrid:
      ok = property_grid_get_member(control, name, result, &handled, error);
      break;
    case kTableView:
      ok = table_get_member(control, name, result, &handled, error);
      break;
    case kComboBox:
      ok = combobox_get_member(control, name, result, &handled, error);
      break;
    default:
      break;
  }
  if (!ok) return QARVI_FORM_CONTROL_FAILED;
  return handled ? QARVI_FORM_CONTROL_DONE : QARVI_FORM_CONTROL_NOT_HANDLED;
}

bool is_control(const YLValue* value) {
  return control_kinds(value) != 0;
}

/* A dispatcher outcome as the engines read it; a failure's record moves into the family's. */
uint32_t family_outcome(int outcome, const QarviFormControlError& record, YLValue* result,
                        YLValueFamilyError* error) {
  switch (outcome) {
    case QARVI_FORM_CONTROL_DONE:
      return YL_VALUE_FAMILY_ANSWERED;
    case QARVI_FORM_CONTROL_FAILED:
      yl_value_release(result);
      // A record without text passes a null format, not an empty message.
      if (record.message[0] != '\0') {
        yl_value_family_error_set(error, record.code, "%s", record.message);
      } else {
        yl_value_family_error_set(error, record.code, nullptr);
      }
      return YL_VALUE_FAMILY_FAILED;
    default:
      // Any other outcome counts as declined and leaves `result` and `error` untouched.
      return YL_VALUE_FAMILY_DECLINED;
  }
}

uint32_t read_control_member(const YLValue* control, const char* name, YLValue* result,
                             YLValueFamilyError* error) {
  // The record starts zeroed, so a failure that fills nothing in is seen by family_outcome as an
  // empty code and message. A plain entry of the MAP is declined here, not copied.
  QarviFormControlError record{};
  const int outcome = computed_member(control, name, result, &record);
  return family_outcome(outcome, record, result, error);
}

// The context parameter is unused; a Graph call takes the thread's current execution context
// instead. The invoke function resets `result` and the record before it dispatches.
uint32_t call_control_method(YLExecutionContext*, const YLValue* control, const char* name,
                             const YLValue* arguments, size_t argument_count, YLValue* result,
                             YLValueFamilyError* error) {
  QarviFormControlError record{};
  const int outcome = qarvi_form_control_invoke(control, name, arguments, argument_count, result, &record);
  return family_outcome(outcome, record, result, error);
}

}  // namespace
}  // namespace qarvi_form_controls

using namespace qarvi_form_controls;

extern "C" {

// Overwrites an error already in the record, unlike error_set_if_empty. A NULL record is accepted,
// so callers need not test for one.
void qarvi_form_control_error_set(QarviFormControlError* error, const char* code, const char* format, ...) {
  if (error == nullptr) return;
  va_list arguments;
  va_start(arguments, format);
  set_error(error, code, format, arguments);
  va_end(arguments);
}

bool qarvi_form_control_ascii_iequal(const char* a, const char* b) {
  // Two NULLs are equal and NULL differs from any text, including "". The test must come first,
  // since a string_view cannot be built from NULL.
  if (a == nullptr || b == nullptr) return a == b;
  return iequal(a, b);
}

const YLValue* qarvi_form_control_map_get(const YLValue* map, const char* key) {
  // A NULL key is answered here because its conversion to string_view would read through the
  // pointer. The result is borrowed from the MAP.
  return key != nullptr ? member_named(map, key) : nullptr;
}

const YLValue* qarvi_table_map_get_case_insensitive(const YLValue* map, const char* key) {
  return key != nullptr ? member_named_ci(map, key) : nullptr;
}

// Index of the first STRING item equal to the text, byte for byte and with case; later duplicates
// are not reported. Other items are skipped but still count: in [1, "a"], "a" is at 1. NULL text
// is searched for as an empty string, and -1 means not found or not an ARRAY.
int64_t qarvi_form_control_find_item(const YLValue* array, const char* text, size_t length) {
  if (!is_kind(array, YL_VALUE_ARRAY)) return -1;
  const std::string_view wanted(text != nullptr ? text : "", text != nullptr ? length : 0);
  const size_t count = yl_array_count(array);
  for (size_t i = 0; i < count; ++i) {
    const YLValue* item = yl_array_at(array, i);
    if (is_kind(item, YL_VALUE_STRING) && text_of(item) == wanted) return static_cast<int64_t>(i);
  }
  return -1;
}

bool qarvi_form_control_expect_string(const YLValue* argument, const char* method_name, size_t number,
                                      QarviFormControlError* error) {
  // A STRING of exactly the maximum length passes; a longer one is refused with the same error as
  // a wrong kind. `number` is used only in the message.
  if (is_kind(argument, YL_VALUE_STRING) && yl_value_string_length(argument) <= QARVI_FORM_CONTROL_MAX_STRING)
    return true;
  qarvi_form_control_error_set(error, "QFC5101", "%s() argument %zu must be STRING", method_name, number);
  return false;
}

bool qarvi_form_control_text_buffer_reserve(QarviFormControlTextBuffer* buffer, size_t extra) {
  // Makes room for `extra` bytes and a terminator. The limits are compared by subtraction, because
  // adding first could wrap around and make a huge request look small. The first test keeps that
  // subtraction itself from wrapping.
  if (buffer->length > SIZE_MAX - 1 || extra > SIZE_MAX - 1 - buffer->length) return false;
  const size_t needed = buffer->length + extra + 1;
  if (needed <= buffer->capacity) return true;
  // Doubling keeps repeated appends from reallocating each time. With length 60 and 10 extra
  // bytes, 71 are needed, so a capacity of 64 becomes 128.
  size_t capacity = buffer->capacity == 0 ? kFirstBufferCapacity : buffer->capacity;
  while (capacity < needed) {
    if (capacity > SIZE_MAX / 2) return false;
    capacity *= 2;
  }
  // The result goes into a separate pointer because a failed realloc leaves the old block
  // allocated; the buffer then keeps its text and capacity.
  char* grown = static_cast<char*>(std::realloc(buffer->text, capacity));
  if (grown == nullptr) return false;
  // A fresh block is uninitialised, so it is made an empty string at once.
  if (buffer->text == nullptr) grown[0] = '\0';
  buffer->text = grown;
  buffer->capacity = capacity;
  return true;
}

bool qarvi_form_control_text_buffer_append_n(QarviFormControlTextBuffer* buffer, const char* bytes,
                                             size_t length) {
  // A failed reserve leaves the text unchanged. `bytes` must not point into this buffer, since
  // growing may move the block and leave the pointer dangling.
  if (!qarvi_form_control_text_buffer_reserve(buffer, length)) return false;
  // The test keeps a NULL source with length 0 out of memcpy.
  if (length > 0) std::memcpy(buffer->text + buffer->length, bytes, length);
  buffer->length += length;
  buffer->text[buffer->length] = '\0';
  return true;
}

bool qarvi_form_control_text_buffer_append(QarviFormControlTextBuffer* buffer, const char* text) {
  // NULL text appends nothing but still reserves, so after success the buffer holds a terminated
  // string even if it was empty before.
  return qarvi_form_control_text_buffer_append_n(buffer, text, text != nullptr ? std::strlen(text) : 0);
}

void qarvi_form_control_text_buffer_free(QarviFormControlTextBuffer* buffer) {
  // The reset that follows leaves no dangling pointer, so the buffer can be filled again or freed
  // a second time.
  std::free(buffer->text);
  *buffer = QarviFormControlTextBuffer{};
}

// Like the four tests after it, this asks whether the MAP names the kind at all. A MAP naming
// several kinds passes several tests, although a method call goes to just one of them.
bool qarvi_form_control_is_datepicker(const YLValue* value) {
  return (control_kinds(value) & kDatePicker) != 0;
}

bool qarvi_form_control_is_graph(const YLValue* value) {
  return (control_kinds(value) & kGraph) != 0;
}

bool qarvi_form_control_is_propertygrid(const YLValue* value) {
  return (control_kinds(value) & kPropertyGrid) != 0;
}

bool qarvi_form_control_is_tableview(const YLValue* value) {
  return (control_kinds(value) & kTableView) != 0;
}

bool qarvi_form_control_is_combobox(const YLValue* value) {
  return (control_kinds(value) & kComboBox) != 0;
}

// Returns the table that was installed before, so a caller can restore it. Installing NULL makes
// later Graph calls fail with "QGR5006". A call that loaded the old table may still be using it,
// so it must stay valid until such calls end.
const QarviGraphServices* qarvi_form_control_graph_services_install(const QarviGraphServices* services) {
  return installed_graph_services.exchange(services, std::memory_order_acq_rel);
}

int qarvi_form_control_invoke(const YLValue* control, const char* name, const YLValue* arguments,
                              size_t argument_count, YLValue* result, QarviFormControlError* error) {
  // Outputs are reset before anything can fail, so an unhandled call leaves a null result and an
  // empty record. The old content of `result` is not released; it must own nothing.
  if (error != nullptr) *error = QarviFormControlError{};
  if (result != nullptr) *result = yl_value_null();
  if (name == nullptr) name = "";
  // A NULL argument array forces the count to 0, so the handlers do not index through it.
  if (arguments == nullptr) argument_count = 0;
  switch (method_kind(control)) {
    case kDatePicker:
      // The first kind decides alone: if a MAP names DatePicker and TableView, a table method is
      // not handled, because the call is not passed on to the second kind.
      if (!iequal(name, "GetDate")) return QARVI_FORM_CONTROL_NOT_HANDLED;
      return datepicker_get_date(control, arguments, argument_count, result, error);
    case kGraph:
      return graph_invoke(control, name, arguments, argument_count, result, error);
    case kPropertyGrid:
      return qarvi_property_grid_invoke(control, name, arguments, argument_count, result, error);
    case kTableView:
      return qarvi_table_invoke(control, name, arguments, argument_count, result, error);
    case kComboBox:
      return combobox_invoke(control, name, arguments, argument_count, result, error);
    default:
      return QARVI_FORM_CONTROL_NOT_HANDLED;
  }
}

bool qarvi_form_control_get_member(const YLValue* control, const char* name, YLValue* result,
                                   QarviFormControlError* error) {
  if (error != nullptr) *error = QarviFormControlError{};
  // Without a place for the value the read fails, and the record stays empty.
  if (result == nullptr) return false;
  *result = yl_value_null();
  if (name == nullptr) name = "";
  const int outcome = computed_member(control, name, result, error);
  // Computed members take precedence over entries of the same name. Only a name that no control
  // family handles is looked up in the MAP itself, with exact case.
  if (outcome != QARVI_FORM_CONTROL_NOT_HANDLED) return outcome == QARVI_FORM_CONTROL_DONE;
  const YLValue* member = member_named(control, name);
  // An absent name is not an error: the function returns true and the result stays null.
  if (member != nullptr) *result = yl_value_copy(*member);
  return true;
}

// The engines reach the controls through this table. `is_control` accepts a MAP naming any of the
// kinds, so one that names only DatePicker is claimed here, yet its member reads are declined and
// only its methods are dispatched.
const YLValueFamily qarvi_form_control_value_family = {
    "form-control MAP",
    YL_VALUE_FAMILY_MAPS,
    nullptr,
    is_control,
    read_control_member,
    call_control_method,
    {"QFC5100", "ComboBox member access failed"},
    {"QFC5100", "form control method invocation failed"},
    nullptr,
};

}  // extern "C"
