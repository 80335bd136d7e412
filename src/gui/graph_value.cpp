// GRAPH values: creation, normalisation of labels, values, series and candles, trimming to the point
// limit, the properties, the methods, the snapshot and the value family record.
#include "gui/graph_value.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string_view>
#include <utility>

#include "runtime/native_resource.h"
#include "runtime/platform.h"

namespace {

// Implements the GRAPH value as a native resource whose payload holds texts, flags and three
// ARRAYs: labels, series and candles. Creation validates a settings record, builds the payload and
// hands it to the runtime together with a finaliser. Later reads and calls pass through graph_of,
// which checks the resource type, and then reach read_property or, through the method table,
// run_method. Bulk data is normalised into new ARRAYs before it replaces the stored ones and is
// cut to the point limit. A successful change moves the revision on, so a reader can tell that the
// graph differs.
constexpr const char* kGraphType = "qarvi.graph";

// ---- Texts ---------------------------------------------------------------------------------------

/* An owned text of the payload; it may hold NUL bytes (a STRING argument is kept whole). */
struct Text {
  // A malloc'd buffer, NULL until the first text_assign. view() turns that NULL into an empty
  // view, so readers need no test of their own.
  char* bytes = nullptr;
  size_t length = 0;
  std::string_view view() const { return {bytes != nullptr ? bytes : "", length}; }
};

// Copies before it frees, so a failed allocation leaves the old text in place, and `value` may
// even point into the text being replaced. The closing NUL is not counted in the length.
bool text_assign(Text* text, std::string_view value) {
  char* bytes = static_cast<char*>(std::malloc(value.size() + 1));
  if (bytes == nullptr) return false;
  if (!value.empty()) std::memcpy(bytes, value.data(), value.size());
  bytes[value.size()] = '\0';
  std::free(text->bytes);
  text->bytes = bytes;
  text->length = value.size();
  return true;
}

void text_free(Text* text) {
  std::free(text->bytes);
  *text = Text{};
}

// Folds only the letters a to z; every other byte, NUL included, must match exactly. The length
// test comes first, so one index serves both views.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Borrows the bytes of a STRING: the view holds only while that value lives, and the kind is not
// tested here.
std::string_view view_of(const YLValue& value) {
  return {yl_value_string_data(&value), yl_value_string_length(&value)};
}

/* The canonical graph type of a text, or NULL for none. */
const char* canonical_type(std::string_view text) {
  for (const char* type : {"line", "bar", "pie", "candle"})
    if (iequal(text, type)) return type;
  if (iequal(text, "candlestick")) return "candle";
  return nullptr;
}

// Tells only whether the name is known. Unlike canonical_type it yields no standard spelling, so a
// palette keeps the letters the caller used: "COOL" is accepted and stored as "COOL".
bool is_palette(std::string_view text) {
  for (const char* palette : {"theme", "classic", "cool", "warm", "market", "monochrome"})
    if (iequal(text, palette)) return true;
  return false;
}

bool line_width_fits(double width) {
  return width > 0 && width <= QARVI_GRAPH_MAX_LINE_WIDTH;  // false for NaN
}

// ---- The payload ---------------------------------------------------------------------------------

struct Graph {
  Text id, type, title, x_axis_title, y_axis_title, palette, empty_text;
  // Each flag holds 0 or 1; creation and the option setters both reduce their input to that.
  uint8_t show_legend = 1, show_grid = 1, animation = 1, smooth = 0, stacked = 0;
  double line_width = 2.0;
  // From 1 to QARVI_GRAPH_MAX_POINTS, checked at creation and again by the maxPoints option. The
  // limit applies separately to the labels, to the values of each series and to the candles.
  uint32_t max_points = 1000;
  // Moved on by advance_revision after a successful change, never set back while the graph lives
  // except by wrapping.
  uint64_t revision = 1;
  // The three values start as NULL so that graph_free can run on a payload whose construction
  // stopped halfway.
  YLValue labels = yl_value_null();   // STRINGs
  YLValue series = yl_value_null();   // MAPs {"name", "values", "color"}
  YLValue candles = yl_value_null();  // ARRAYs [label, open, high, low, close]
};

// Releases everything the payload owns, also when some texts or ARRAYs were never made. The
// payload comes from new, so it must go through delete and not free().
void graph_free(Graph* graph) {
  if (graph == nullptr) return;
  for (Text* text : {&graph->id, &graph->type, &graph->title, &graph->x_axis_title, &graph->y_axis_title,
                     &graph->palette, &graph->empty_text})
    text_free(text);
  yl_value_release(&graph->labels);
  yl_value_release(&graph->series);
  yl_value_release(&graph->candles);
  delete graph;
}

// Passed to the runtime in the resource descriptor. Once creation has succeeded, this is the path
// by which a graph is freed.
void finalize_graph(void* payload, void*) {
  graph_free(static_cast<Graph*>(payload));
}

// Turns a language value into a payload. The kind is tested first and then the type name by its
// content, because another resource's payload has a different layout and the cast would misread
// it. NULL means the value is not a graph. The payload comes back writable even through a const
// value, which the methods need.
Graph* graph_of(const YLValue* value) {
  if (value == nullptr || value->kind != YL_VALUE_NATIVE_RESOURCE) return nullptr;
  const char* type = yl_native_resource_type_name(value);
  if (type == nullptr || std::strcmp(type, kGraphType) != 0) return nullptr;
  return static_cast<Graph*>(yl_native_resource_payload(value));
}

bool is_candle_graph(const Graph& graph) {
  return graph.type.view() == "candle";
}

// Wraps from the largest number to 1, so 0 is never the revision of a graph.
void advance_revision(Graph* graph) {
  graph->revision = graph->revision == UINT64_MAX ? 1 : graph->revision + 1;
}

// A signed 64-bit integer ends at 2^63 - 1. From 2^63 on the revision goes out as a floating-point
// number, which stays positive but can no longer show every single step.
YLValue revision_value(uint64_t revision) {
  if (revision >= (uint64_t{1} << 63)) return yl_value_number(static_cast<double>(revision));
  return yl_value_integer(static_cast<int64_t>(revision));
}

// ---- Errors --------------------------------------------------------------------------------------

void set_error_v(QarviGraphError* error, uint32_t status, const char* code, const char* format,
                 va_list args) {
  if (error == nullptr) return;
  // The old message is freed only when the record carries this module's size mark. Without the
  // mark the pointer may be anything, so it is overwritten and not freed.
  if (error->struct_size == QARVI_GRAPH_ERROR_STRUCT_SIZE) std::free(error->message);
  *error = QarviGraphError{};
  error->struct_size = QARVI_GRAPH_ERROR_STRUCT_SIZE;
  error->status = status;
  std::snprintf(error->code, sizeof error->code, "%s", code);
  char* message = nullptr;
  // The message is allocated, so the record owns it until it is freed or filled again. If
  // formatting fails, the status and code still stand with a NULL message, and report() then falls
  // back to the status name.
  if (vasprintf(&message, format, args) >= 0) error->message = message;
}

// Fills the record, if the caller gave one, and returns false, so that a check can report and
// leave in a single return statement.
__attribute__((format(printf, 4, 5))) bool fail(QarviGraphError* error, uint32_t status, const char* code,
                                                const char* format, ...) {
  va_list args;
  va_start(args, format);
  set_error_v(error, status, code, format, args);
  va_end(args);
  return false;
}

// Unlike qarvi_graph_error_init, this releases the message of an earlier failure, so one record
// can be used for several creations.
void reset_error(QarviGraphError* error) {
  if (error == nullptr) return;
  if (error->struct_size == QARVI_GRAPH_ERROR_STRUCT_SIZE) std::free(error->message);
  qarvi_graph_error_init(error);
}

bool wrong_count(QarviGraphError* error, const char* method) {
  return fail(error, QARVI_GRAPH_INVALID_ARGUMENT, "QGR5001",
              "GRAPH method '%s' received the wrong number of arguments", method);
}

bool incompatible(QarviGraphError* error, const char* method) {
  return fail(error, QARVI_GRAPH_TYPE_ERROR, "QGR5002", "GRAPH method '%s' received incompatible arguments",
              method);
}

// The message goes through "%s", so a percent sign in it is printed and not read as a format.
bool refused(QarviGraphError* error, const char* message) {
  return fail(error, QARVI_GRAPH_TYPE_ERROR, "QGR5002", "%s", message);
}

bool out_of_memory(QarviGraphError* error, const char* message) {
  return fail(error, QARVI_GRAPH_OUT_OF_MEMORY, "QGR5005", "%s", message);
}

// ---- Values --------------------------------------------------------------------------------------

/* A value owned for the length of a scope. */
class Owned {
 public:
  // Takes the value over; the destructor releases it unless take() has moved it out first. This is
  // what lets the functions below return early from a half-finished ARRAY.
  explicit Owned(YLValue value = yl_value_null()) : value_(value) {}
  ~Owned() { yl_value_release(&value_); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  // Lends the slot for filling or appending. A normaliser writes over it without a release, so it
  // must be given an Owned that still holds NULL.
  YLValue* ptr() { return &value_; }
  const YLValue& get() const { return value_; }
  bool is(YLValueKind kind) const { return value_.kind == kind; }
  // Leaves NULL behind, so the value has exactly one owner afterwards: whoever receives it here.
  YLValue take() { return std::exchange(value_, yl_value_null()); }

 private:
  YLValue value_;
};

bool is_kind(const YLValue& value, YLValueKind kind) {
  return value.kind == kind;
}

// The kinds a candle price may have. NULL is not among them, so a candle cannot have a gap.
bool is_price(const YLValue* value) {
  return value != nullptr && (value->kind == YL_VALUE_INTEGER || value->kind == YL_VALUE_NUMBER ||
                              value->kind == YL_VALUE_DECIMAL);
}

// A series value may also be NULL, which marks a label that has no value in that series.
bool is_point_value(const YLValue* value) {
  return value != nullptr && (value->kind == YL_VALUE_NULL || is_price(value));
}

// Lists the kinds that cannot be a label, so a kind not named here counts as scalar. NULL is one
// of those and becomes an empty label.
bool is_scalar(const YLValue* value) {
  switch (value->kind) {
    case YL_VALUE_ARRAY:
    case YL_VALUE_MAP:
    case YL_VALUE_CODEBLOCK:
    case YL_VALUE_OBJECT:
    case YL_VALUE_NATIVE_RESOURCE:
    case YL_VALUE_ERROR:
      return false;
    default:
      return true;
  }
}

/* The label text of a value: a STRING unchanged, NULL or a missing value the empty STRING, anything
 * else its shared text form. The NULL value when it cannot be made. */
YLValue label_text(const YLValue* value) {
  if (value == nullptr || value->kind == YL_VALUE_NULL) return yl_value_string("");
  if (value->kind == YL_VALUE_STRING) return yl_value_copy(*value);
  char* text = yl_value_to_string(value);
  if (text == nullptr) return yl_value_null();
  YLValue label = yl_value_string(text);
  // The text came from yl_value_to_string and goes back through its matching release function, not
  // free().
  yl_value_string_free(text);
  return label;
}

// The returned pointer is borrowed from the MAP and must not be released. NULL means there is no
// such key, which differs from a key stored with a NULL value; normalize_candle relies on that
// difference.
const YLValue* map_member(const YLValue* map, const char* key) {
  YLValue name = yl_value_string(key);
  const YLValue* member = yl_map_get(map, &name);
  yl_value_release(&name);
  return member;
}

// NULL covers both a missing key and something other than an ARRAY under it. Otherwise the pointer
// leads to the series' own slot, so appending through it changes the series.
YLValue* values_of_series(const YLValue* series) {
  YLValue name = yl_value_string("values");
  YLValue* values = yl_map_get(series, &name);
  yl_value_release(&name);
  return values != nullptr && values->kind == YL_VALUE_ARRAY ? values : nullptr;
}

// Hands over both the new key and `value`. Callers do not release `value` after the call, even
// when the put fails.
bool map_put(YLValue* map, const char* key, YLValue value) {
  return yl_map_set(map, yl_value_string(key), value);
}

bool append_copy(YLValue* array, const YLValue& value) {
  return yl_array_append(array, yl_value_copy(value));
}

/* A series MAP with its keys in order; takes the three values over. NULL when it cannot be made. */
YLValue make_series(YLValue name, YLValue values, YLValue color) {
  // Each of the three values is either given to map_put or released here, never both. After the
  // first failed put the waiting values are released, and then the MAP with what it already holds.
  YLValue series = yl_value_map();
  bool ok = is_kind(series, YL_VALUE_MAP) && map_put(&series, "name", name);
  // `ok` is also false when a put into an existing MAP failed, so the kind is tested again: the
  // name is released here only if there was no MAP to take it.
  if (!is_kind(series, YL_VALUE_MAP)) yl_value_release(&name);
  if (ok)
    ok = map_put(&series, "values", values);
  else
    yl_value_release(&values);
  if (ok)
    ok = map_put(&series, "color", color);
  else
    yl_value_release(&color);
  if (!ok) yl_value_release(&series);
  return series;
}

/* Keeps the last `keep` elements of an ARRAY in place: the kept ones move to the front, the rest are
 * released from the end, so holders of the ARRAY see the trimmed list and no element is copied. */
bool trim_front(YLValue* array, size_t keep) {
  const size_t count = yl_array_count(array);
  if (count <= keep) return true;
  const size_t drop = count - keep;
  // With [a, b, c, d, e] and keep 3, drop is 2 and the swaps give [c, d, e, b, a]; the loop below
  // then removes index 4 and index 3. Going upwards keeps the order, because no earlier swap has
  // touched slot i + drop.
  for (size_t i = 0; i < keep; ++i) std::swap(*yl_array_at(array, i), *yl_array_at(array, i + drop));
  for (size_t left = count; left > keep; --left)
    if (!yl_array_remove(array, left - 1, nullptr)) return false;
  return true;
}

/* Trims labels and every series' values to the point limit. */
bool trim_points(Graph* graph) {
  // Each list is cut by its own length, so a value stays under its label only if both lists were
  // equally long before the cut. That is why add_point pads before it trims.
  if (!trim_front(&graph->labels, graph->max_points)) return false;
  const size_t count = yl_array_count(&graph->series);
  for (size_t i = 0; i < count; ++i) {
    YLValue* values = values_of_series(yl_array_at(&graph->series, i));
    // A series without a values ARRAY is passed over and does not count as a failure.
    if (values != nullptr && !trim_front(values, graph->max_points)) return false;
  }
  return true;
}

/* Appends NULLs to an ARRAY until it holds `count` elements. */
bool pad_with_nulls(YLValue* values, size_t count) {
  // An ARRAY that is already long enough, or longer, is left as it is.
  while (yl_array_count(values) < count)
    if (!yl_array_append(values, yl_value_null())) return false;
  return true;
}

// The NULL value means that memory ran out; Owned then releases the partly filled ARRAY. A count
// of 0 gives an empty ARRAY, not NULL.
YLValue null_values(size_t count) {
  Owned values(yl_value_array());
  if (!values.is(YL_VALUE_ARRAY) || !pad_with_nulls(values.ptr(), count)) return yl_value_null();
  return values.take();
}

// Takes `value` over and has no failure to report. The methods that load data therefore do their
// allocations first and swap the results in at the end.
void replace(YLValue* slot, YLValue value) {
  yl_value_release(slot);
  *slot = value;
}

// ---- Normalising arguments -------------------------------------------------------------------------

/* What a normaliser did: kOk with the new value, kRefused with the record filled, or kNoMemory (the
 * caller names what could not be allocated). */
enum class Norm { kOk, kRefused, kNoMemory };

// Fills the record and returns kRefused together, as normalize_failed expects: for that result it
// leaves the record alone.
Norm refuse_argument(QarviGraphError* error, const char* message) {
  refused(error, message);
  return Norm::kRefused;
}

// Builds a new ARRAY and never edits the argument. `out` is written only on success, and the first
// unusable element ends the work.
Norm normalize_labels(const YLValue& argument, YLValue* out, QarviGraphError* error) {
  if (!is_kind(argument, YL_VALUE_ARRAY)) return refuse_argument(error, "graph labels must be an ARRAY");
  const size_t count = yl_array_count(&argument);
  Owned labels(yl_value_array());
  if (!labels.is(YL_VALUE_ARRAY)) return Norm::kNoMemory;
  for (size_t i = 0; i < count; ++i) {
    const YLValue* element = yl_array_at(&argument, i);
    if (element == nullptr || !is_scalar(element)) {
      // Positions in messages count from 1: for ["a", [2]] the loop stops at i = 1 and the text
      // names graph label 2.
      fail(error, QARVI_GRAPH_TYPE_ERROR, "QGR5002", "graph label %zu is not a scalar value", i + 1);
      return Norm::kRefused;
    }
    YLValue label = label_text(element);
    if (!is_kind(label, YL_VALUE_STRING) || !yl_array_append(labels.ptr(), label)) return Norm::kNoMemory;
  }
  *out = labels.take();
  return Norm::kOk;
}

// Follows the pattern of normalize_labels, but copies each number in its own kind, so a DECIMAL is
// not turned into a NUMBER. NULL passes through as a gap.
Norm normalize_values(const YLValue& argument, YLValue* out, QarviGraphError* error) {
  if (!is_kind(argument, YL_VALUE_ARRAY))
    return refuse_argument(error, "graph series values must be an ARRAY");
  const size_t count = yl_array_count(&argument);
  Owned values(yl_value_array());
  if (!values.is(YL_VALUE_ARRAY)) return Norm::kNoMemory;
  for (size_t i = 0; i < count; ++i) {
    const YLValue* element = yl_array_at(&argument, i);
    if (!is_point_value(element)) {
      fail(error, QARVI_GRAPH_TYPE_ERROR, "QGR5002", "graph value %zu must be numeric or NULL", i + 1);
      return Norm::kRefused;
    }
    if (!append_copy(values.ptr(), *element)) return Norm::kNoMemory;
  }
  *out = values.take();
  return Norm::kOk;
}

constexpr const char kCandleShape[] = "each candle must provide label, open, high, low, and close";

/* One candle from an ARRAY [label, open, high, low, close, ...] or a MAP with "label" (or "time"),
 * "open", "high", "low" and "close". */
Norm normalize_candle(const YLValue* element, YLValue* out, QarviGraphError* error) {
  // All five start as NULL, so a price key that the MAP lacks fails the same test below as a price
  // of the wrong kind.
  const YLValue* parts[5] = {};
  // Elements after the fifth are ignored. An ARRAY with fewer than five matches neither branch and
  // is refused for its shape.
  if (element != nullptr && element->kind == YL_VALUE_ARRAY && yl_array_count(element) >= 5) {
    for (size_t i = 0; i < 5; ++i) parts[i] = yl_array_at(element, i);
  } else if (element != nullptr && element->kind == YL_VALUE_MAP) {
    parts[0] = map_member(element, "label");
    // "time" is used only when there is no "label" key. A label stored as NULL counts as present
    // and becomes the empty text.
    if (parts[0] == nullptr) parts[0] = map_member(element, "time");
    const char* prices[] = {"open", "high", "low", "close"};
    for (size_t i = 0; i < 4; ++i) parts[i + 1] = map_member(element, prices[i]);
  } else {
    return refuse_argument(error, kCandleShape);
  }
  // Starts at 1 because the label is not required: when it is missing, label_text makes it the
  // empty STRING.
  for (size_t i = 1; i < 5; ++i)
    if (!is_price(parts[i])) return refuse_argument(error, kCandleShape);
  Owned candle(yl_value_array());
  if (!candle.is(YL_VALUE_ARRAY)) return Norm::kNoMemory;
  YLValue label = label_text(parts[0]);
  if (!is_kind(label, YL_VALUE_STRING) || !yl_array_append(candle.ptr(), label)) return Norm::kNoMemory;
  for (size_t i = 1; i < 5; ++i)
    if (!append_copy(candle.ptr(), *parts[i])) return Norm::kNoMemory;
  *out = candle.take();
  return Norm::kOk;
}

// One unusable candle refuses the whole list, and the ones already converted are released with the
// ARRAY. An empty ARRAY is valid and gives no candles.
Norm normalize_candles(const YLValue& argument, YLValue* out, QarviGraphError* error) {
  if (!is_kind(argument, YL_VALUE_ARRAY)) return refuse_argument(error, "candles must be an ARRAY");
  const size_t count = yl_array_count(&argument);
  Owned candles(yl_value_array());
  if (!candles.is(YL_VALUE_ARRAY)) return Norm::kNoMemory;
  for (size_t i = 0; i < count; ++i) {
    YLValue candle = yl_value_null();
    const Norm norm = normalize_candle(yl_array_at(&argument, i), &candle, error);
    if (norm != Norm::kOk) return norm;
    if (!yl_array_append(candles.ptr(), candle)) return Norm::kNoMemory;
  }
  *out = candles.take();
  return Norm::kOk;
}

/* The record for a normaliser that did not finish: kept when refused, else the allocation failure. */
bool normalize_failed(Norm norm, QarviGraphError* error, const char* no_memory) {
  return norm == Norm::kRefused ? false : out_of_memory(error, no_memory);
}

constexpr const char kCannotUpdate[] = "cannot update GRAPH data";

// ---- Points --------------------------------------------------------------------------------------

/* The index of the first series named `name` ignoring ASCII case, or the series count. */
size_t find_series(const Graph& graph, std::string_view name) {
  // Several series may carry the same name; the first one is then the only one this search can
  // reach. Returning the count for "not found" lets callers compare with the length in place of a
  // special number.
  const size_t count = yl_array_count(&graph.series);
  for (size_t i = 0; i < count; ++i) {
    const YLValue* series_name = map_member(yl_array_at(&graph.series, i), "name");
    // An entry whose name is missing or is not a STRING can never match, so it is skipped.
    if (series_name != nullptr && series_name->kind == YL_VALUE_STRING && iequal(view_of(*series_name), name))
      return i;
  }
  return count;
}

/* The values ARRAY of a series MAP; a program that stored something else under "values" (through the
 * shared Series ARRAY) gets a new empty one in its place. NULL when it cannot be made. */
YLValue* values_for_point(YLValue* series) {
  if (YLValue* values = values_of_series(series)) return values;
  YLValue fresh = yl_value_array();
  // After the put the ARRAY is looked up again, because the caller needs the slot inside the MAP
  // and not the local variable.
  if (!is_kind(fresh, YL_VALUE_ARRAY) || !map_put(series, "values", fresh)) return nullptr;
  return values_of_series(series);
}

/* Sets one point: the label found (exactly) or appended, the series found (ASCII case ignored) or
 * appended, the value stored at the label's index, then trimmed. */
bool add_point(Graph* graph, const YLValue& series_name, const YLValue& label, const YLValue& value,
               QarviGraphError* error) {
  constexpr const char kCannotAdd[] = "cannot add graph point";
  // Tested before anything is changed, so a value of the wrong kind leaves labels and series as
  // they were.
  if (!is_point_value(&value)) return refused(error, "graph point value must be numeric or NULL");
  Owned text(label_text(&label));
  if (!text.is(YL_VALUE_STRING)) return out_of_memory(error, kCannotAdd);
  size_t label_count = yl_array_count(&graph->labels);
  size_t index = 0;
  while (index < label_count && view_of(*yl_array_at(&graph->labels, index)) != view_of(text.get())) ++index;
  // A new label lengthens every series with NULLs, so one index means the same point in all of
  // them. With labels [Jan, Feb] and values [1, 2], a point 5 for Mar gets index 2: the values
  // become [1, 2, NULL], and the NULL is then overwritten with 5.
  if (index == label_count) {
    if (!yl_array_append(&graph->labels, text.take())) return out_of_memory(error, kCannotAdd);
    label_count += 1;
    const size_t series_count = yl_array_count(&graph->series);
    for (size_t i = 0; i < series_count; ++i) {
      YLValue* values = values_of_series(yl_array_at(&graph->series, i));
      if (values != nullptr && !pad_with_nulls(values, label_count)) return out_of_memory(error, kCannotAdd);
    }
  }
  size_t series_index = find_series(*graph, view_of(series_name));
  if (series_index == yl_array_count(&graph->series)) {
    // A new series starts with one NULL for each label. With three labels and a point at the
    // second, it ends as [NULL, 5, NULL]. The color is left empty.
    YLValue series = make_series(yl_value_copy(series_name), null_values(label_count), yl_value_string(""));
    if (!is_kind(series, YL_VALUE_MAP) || !values_of_series(&series) ||
        !yl_array_append(&graph->series, series))
      return out_of_memory(error, kCannotAdd);
  }
  YLValue* values = values_for_point(yl_array_at(&graph->series, series_index));
  // Pads once more, because the series found may have been shorter than the labels or just given
  // an empty ARRAY, and slot `index` must exist before it is set. Trimming comes last because
  // `index` counts in the untrimmed list.
  if (values == nullptr || !pad_with_nulls(values, label_count) ||
      !yl_array_set(values, index, yl_value_copy(value)) || !trim_points(graph))
    return out_of_memory(error, kCannotAdd);
  return true;
}

// ---- Options -------------------------------------------------------------------------------------

enum class Option {
  kShowLegend,
  kShowGrid,
  kAnimation,
  kSmooth,
  kStacked,
  kLineWidth,
  kMaxPoints,
  kXAxisTitle,
  kYAxisTitle,
  kPalette,
  kEmptyText
};

struct OptionName {
  const char* name;
  Option option;
};

// One list serves SetOption and the single-option setters, whose `option` texts must match a name
// here. A new option also needs a case in flag_of, in text_option_of or in the switch of
// set_option; without one, set_option would reach its text branch with a NULL target.
constexpr OptionName kOptions[] = {
    {"showLegend", Option::kShowLegend}, {"showGrid", Option::kShowGrid},
    {"animation", Option::kAnimation},   {"smooth", Option::kSmooth},
    {"stacked", Option::kStacked},       {"lineWidth", Option::kLineWidth},
    {"maxPoints", Option::kMaxPoints},   {"xAxisTitle", Option::kXAxisTitle},
    {"yAxisTitle", Option::kYAxisTitle}, {"palette", Option::kPalette},
    {"emptyText", Option::kEmptyText},
};

// NULL means that the option is not a flag, which is how set_option decides whether to go on to
// the other kinds.
uint8_t* flag_of(Graph* graph, Option option) {
  switch (option) {
    case Option::kShowLegend:
      return &graph->show_legend;
    case Option::kShowGrid:
      return &graph->show_grid;
    case Option::kAnimation:
      return &graph->animation;
    case Option::kSmooth:
      return &graph->smooth;
    case Option::kStacked:
      return &graph->stacked;
    default:
      return nullptr;
  }
}

// The text options differ only in the field they write, so set_option can treat them alike after
// this lookup. Other options give NULL.
Text* text_option_of(Graph* graph, Option option) {
  switch (option) {
    case Option::kXAxisTitle:
      return &graph->x_axis_title;
    case Option::kYAxisTitle:
      return &graph->y_axis_title;
    case Option::kEmptyText:
      return &graph->empty_text;
    case Option::kPalette:
      return &graph->palette;
    default:
      return nullptr;
  }
}

/* Applies one option; `name` is the option as the caller named it, for the messages. */
bool set_option(Graph* graph, std::string_view name, const YLValue& value, QarviGraphError* error) {
  const OptionName* found = nullptr;
  for (const OptionName& entry : kOptions)
    if (iequal(name, entry.name)) found = &entry;
  // The precision of %.*s is an int, so a long name is clipped to 4096 bytes before the cast. The
  // precision is needed at all because a view does not have to end in a NUL.
  const int length = static_cast<int>(name.size() > 4096 ? 4096 : name.size());
  if (found == nullptr)
    return fail(error, QARVI_GRAPH_NOT_FOUND, "QGR5004", "GRAPH has no option '%.*s'", length, name.data());
  const auto refuse = [&] {
    return fail(error, QARVI_GRAPH_TYPE_ERROR, "QGR5002",
                "GRAPH option '%.*s' received an incompatible value", length, name.data());
  };
  if (uint8_t* flag = flag_of(graph, found->option)) {
    // Only a LOGICAL will do: an INTEGER 1 or 0 is refused and the flag keeps its value.
    if (!is_kind(value, YL_VALUE_LOGICAL)) return refuse();
    *flag = value.as.logical != 0;
    return true;
  }
  switch (found->option) {
    case Option::kLineWidth: {
      double width = 0;
      if (is_kind(value, YL_VALUE_INTEGER))
        width = static_cast<double>(value.as.integer);
      else if (is_kind(value, YL_VALUE_NUMBER))
        width = value.as.number;
      else
        return refuse();
      // The range is tested after the conversion, so a width of 0 is refused whether it came as
      // INTEGER or NUMBER. A DECIMAL has already been refused for its kind.
      if (!line_width_fits(width)) return refuse();
      graph->line_width = width;
      return true;
    }
    case Option::kMaxPoints: {
      if (!is_kind(value, YL_VALUE_INTEGER) || value.as.integer < 1 ||
          value.as.integer > QARVI_GRAPH_MAX_POINTS)
        return refuse();
      // Stored before the trimming, because trim_points reads the limit from the graph. Going from
      // 1000 to 100 drops all but the last 100 entries at once; raising the limit later does not
      // bring them back.
      graph->max_points = static_cast<uint32_t>(value.as.integer);
      if (!trim_points(graph) || !trim_front(&graph->candles, graph->max_points))
        return out_of_memory(error, "cannot trim GRAPH data to maxPoints");
      return true;
    }
    default: {
      // The flags and the two numeric options were handled above, so only the four text options
      // arrive here and `text` is not NULL.
      Text* text = text_option_of(graph, found->option);
      if (!is_kind(value, YL_VALUE_STRING)) return refuse();
      if (found->option == Option::kPalette && !is_palette(view_of(value))) return refuse();
      if (!text_assign(text, view_of(value))) return out_of_memory(error, kCannotUpdate);
      return true;
    }
  }
}

/* The options MAP, new, in its fixed key order; NULL when it cannot be made. */
YLValue options_map(const Graph& graph) {
  // Partly filled, the MAP is released by Owned on each early return. The keys are the names in
  // kOptions, so an entry of this MAP can be given back to SetOption by its key.
  Owned options(yl_value_map());
  if (!options.is(YL_VALUE_MAP)) return yl_value_null();
  const std::pair<const char*, YLValue> entries[] = {
      {"showLegend", yl_value_logical(graph.show_legend != 0)},
      {"showGrid", yl_value_logical(graph.show_grid != 0)},
      {"animation", yl_value_logical(graph.animation != 0)},
      {"smooth", yl_value_logical(graph.smooth != 0)},
      {"stacked", yl_value_logical(graph.stacked != 0)},
      {"lineWidth", yl_value_number(graph.line_width)},
      {"maxPoints", yl_value_integer(graph.max_points)},
  };
  for (const auto& [key, value] : entries)
    if (!map_put(options.ptr(), key, value)) return yl_value_null();
  const std::pair<const char*, const Text*> texts[] = {{"xAxisTitle", &graph.x_axis_title},
                                                       {"yAxisTitle", &graph.y_axis_title},
                                                       {"palette", &graph.palette},
                                                       {"emptyText", &graph.empty_text}};
  for (const auto& [key, text] : texts) {
    // The length is passed along because an option text may contain NUL bytes.
    YLValue value = yl_value_string_n(text->view().data(), text->length);
    if (!is_kind(value, YL_VALUE_STRING) || !map_put(options.ptr(), key, value)) return yl_value_null();
  }
  return options.take();
}

YLValue snapshot_map(const Graph& graph) {
  Owned snapshot(yl_value_map());
  YLValue options = options_map(graph);
  if (!snapshot.is(YL_VALUE_MAP) || !is_kind(options, YL_VALUE_MAP)) {
    // `options` is not held by an Owned, so it is released by hand when the work stops here.
    // Further down it belongs to the entries.
    yl_value_release(&options);
    return yl_value_null();
  }
  const std::pair<const char*, YLValue> entries[] = {
      {"kind", yl_value_string("graph")},
      {"id", yl_value_string_n(graph.id.view().data(), graph.id.length)},
      {"type", yl_value_string_n(graph.type.view().data(), graph.type.length)},
      {"title", yl_value_string_n(graph.title.view().data(), graph.title.length)},
      {"labels", yl_value_copy(graph.labels)},
      {"series", yl_value_copy(graph.series)},
      {"candles", yl_value_copy(graph.candles)},
      {"options", options},
      {"revision", revision_value(graph.revision)},
  };
  // All entry values exist before the first put. After a failed put the loop therefore keeps
  // running, to release the ones that no longer go into the MAP. Each entry is taken by copy
  // because the release needs a writable value.
  bool ok = true;
  for (auto [key, value] : entries) {
    if (ok)
      ok = map_put(snapshot.ptr(), key, value);
    else
      yl_value_release(&value);
  }
  return ok ? snapshot.take() : yl_value_null();
}

// ---- Methods -------------------------------------------------------------------------------------

/* One method call: its receiver's payload, the name as called, the arguments and where the answer
 * goes. */
struct Call {
  Graph* graph;
  const char* name;
  // Borrowed from the caller. It may be NULL, but then the count is 0, so handlers must check the
  // count before they index it.
  const YLValue* args;
  size_t count;
  // Already NULL when a handler starts. Handlers that have no answer leave it alone, so the call
  // returns NULL.
  YLValue* result;
  QarviGraphError* error;
};

// All three ARRAYs are made before the first is swapped in, so a failed allocation leaves the old
// data complete. The type, the title and the options are kept.
bool clear_data(const Call& call) {
  Owned labels(yl_value_array()), series(yl_value_array()), candles(yl_value_array());
  if (!labels.is(YL_VALUE_ARRAY) || !series.is(YL_VALUE_ARRAY) || !candles.is(YL_VALUE_ARRAY))
    return out_of_memory(call.error, kCannotUpdate);
  replace(&call.graph->labels, labels.take());
  replace(&call.graph->series, series.take());
  replace(&call.graph->candles, candles.take());
  return true;
}

bool set_type(const Call& call) {
  const char* type = call.count == 1 && is_kind(call.args[0], YL_VALUE_STRING)
                         ? canonical_type(view_of(call.args[0]))
                         : nullptr;
  // A wrong count, a wrong kind and an unknown type name all end in this one error.
  if (type == nullptr) return incompatible(call.error, call.name);
  // Stores the canonical name, so "Candlestick" becomes "candle". is_candle_graph compares exactly
  // and depends on that.
  return text_assign(&call.graph->type, type) || out_of_memory(call.error, kCannotUpdate);
}

bool set_title(const Call& call) {
  if (call.count != 1 || !is_kind(call.args[0], YL_VALUE_STRING)) return incompatible(call.error, call.name);
  return text_assign(&call.graph->title, view_of(call.args[0])) || out_of_memory(call.error, kCannotUpdate);
}

// Indexes args[0] without a test of its own, because the method table demands exactly one
// argument.
bool set_labels(const Call& call) {
  YLValue labels = yl_value_null();
  const Norm norm = normalize_labels(call.args[0], &labels, call.error);
  if (norm != Norm::kOk) return normalize_failed(norm, call.error, kCannotUpdate);
  replace(&call.graph->labels, labels);
  return trim_points(call.graph) || out_of_memory(call.error, kCannotUpdate);
}

/* SetData(candles) of a candle graph. */
bool set_candle_data(const Call& call) {
  Graph* graph = call.graph;
  // Does not switch the type on its own: one argument to a graph of another type is more likely a
  // call that lacks its values, and the message names what those types need.
  if (!is_candle_graph(*graph))
    return fail(call.error, QARVI_GRAPH_INVALID_ARGUMENT, "QGR5001",
                "SetData(data) is available for candle graphs; line, bar, and pie graphs require labels and "
                "values");
  Owned candles;
  const Norm norm = normalize_candles(call.args[0], candles.ptr(), call.error);
  if (norm != Norm::kOk) return normalize_failed(norm, call.error, "cannot allocate graph data");
  // The new candles are trimmed while they are still separate, so a failure here or in the
  // allocations below leaves the graph unchanged.
  if (!trim_front(candles.ptr(), graph->max_points))
    return out_of_memory(call.error, "cannot trim candle data");
  Owned labels(yl_value_array()), series(yl_value_array());
  if (!labels.is(YL_VALUE_ARRAY) || !series.is(YL_VALUE_ARRAY))
    return out_of_memory(call.error, "cannot allocate graph data");
  // Loading candles this way also empties labels and series, as set_series_data empties the
  // candles.
  replace(&graph->candles, candles.take());
  replace(&graph->labels, labels.take());
  replace(&graph->series, series.take());
  return true;
}

/* SetData(labels, values [, seriesName [, color]]) of the other graph types. */
bool set_series_data(const Call& call) {
  constexpr const char kNoMemory[] = "cannot allocate graph data";
  Graph* graph = call.graph;
  if (is_candle_graph(*graph))
    return fail(call.error, QARVI_GRAPH_INVALID_ARGUMENT, "QGR5001",
                "candle graphs use SetData(candles) or SetCandles(candles)");
  const YLValue* args = call.args;
  // A call without arguments ends here too, since set_data sends only a count of exactly 1 to the
  // candle form.
  if (call.count < 2 || call.count > 4 || !is_kind(args[0], YL_VALUE_ARRAY) ||
      !is_kind(args[1], YL_VALUE_ARRAY) || (call.count >= 3 && !is_kind(args[2], YL_VALUE_STRING)) ||
      (call.count == 4 && !is_kind(args[3], YL_VALUE_STRING)))
    return refused(
        call.error,
        "SetData() expects labels AS ARRAY, values AS ARRAY [, seriesName AS STRING [, color AS STRING]]");
  Owned labels, values;
  Norm norm = normalize_labels(args[0], labels.ptr(), call.error);
  if (norm == Norm::kOk) norm = normalize_values(args[1], values.ptr(), call.error);
  if (norm != Norm::kOk) return normalize_failed(norm, call.error, kNoMemory);
  // Each normaliser gives one element for each input element, so this compares the lengths the
  // caller passed. Unequal lists are refused, not padded.
  if (yl_array_count(labels.ptr()) != yl_array_count(values.ptr()))
    return refused(call.error, "SetData() labels and values must have the same length");
  // An unnamed pie series is called "Values", the name AddSlice looks for, so later slices join
  // this series and do not start a second one.
  YLValue name = call.count >= 3 ? yl_value_copy(args[2])
                                 : yl_value_string(graph->type.view() == "pie" ? "Values" : "Series 1");
  YLValue color = call.count == 4 ? yl_value_copy(args[3]) : yl_value_string("");
  Owned list(yl_value_array()), candles(yl_value_array());
  YLValue series = make_series(name, values.take(), color);
  if (!list.is(YL_VALUE_ARRAY) || !candles.is(YL_VALUE_ARRAY) || !is_kind(series, YL_VALUE_MAP) ||
      !yl_array_append(list.ptr(), series))
    return out_of_memory(call.error, kNoMemory);
  // Everything new has been built by now. Only the trim after the three swaps can still fail.
  replace(&graph->labels, labels.take());
  replace(&graph->series, list.take());
  replace(&graph->candles, candles.take());
  return trim_points(graph) || out_of_memory(call.error, "cannot trim graph data");
}

// The count alone picks the form, before the graph type is looked at. Each form then checks the
// type and explains which arguments it takes.
bool set_data(const Call& call) {
  return call.count == 1 ? set_candle_data(call) : set_series_data(call);
}

constexpr const char kSeriesShape[] =
    "each graph series must be {name, values[, color]} or [name, values[, color]]";

/* One series of SetSeries, from a MAP {name, values[, color]} or an ARRAY [name, values[, color]]. */
Norm normalize_series(const YLValue* element, YLValue* out, QarviGraphError* error) {
  // The three pointers only borrow from the element. They stay NULL for an element of another kind
  // or an ARRAY of the wrong length, and the common test below refuses both.
  const YLValue* name = nullptr;
  const YLValue* values = nullptr;
  const YLValue* color = nullptr;
  if (element != nullptr && element->kind == YL_VALUE_MAP) {
    name = map_member(element, "name");
    values = map_member(element, "values");
    color = map_member(element, "color");
  } else if (element != nullptr && element->kind == YL_VALUE_ARRAY && yl_array_count(element) >= 2 &&
             yl_array_count(element) <= 3) {
    name = yl_array_at(element, 0);
    values = yl_array_at(element, 1);
    color = yl_array_at(element, 2);
  }
  // Name and values are required. A color that is missing or NULL becomes the empty STRING, while
  // any other kind than STRING refuses the series.
  if (name == nullptr || name->kind != YL_VALUE_STRING || values == nullptr ||
      values->kind != YL_VALUE_ARRAY ||
      (color != nullptr && color->kind != YL_VALUE_STRING && color->kind != YL_VALUE_NULL))
    return refuse_argument(error, kSeriesShape);
  YLValue normalized = yl_value_null();
  const Norm norm = normalize_values(*values, &normalized, error);
  if (norm != Norm::kOk) return norm;
  // The stored MAP is built from these three parts only, so other keys in the program's own MAP
  // are not carried over.
  YLValue color_text =
      color != nullptr && color->kind == YL_VALUE_STRING ? yl_value_copy(*color) : yl_value_string("");
  *out = make_series(yl_value_copy(*name), normalized, color_text);
  return is_kind(*out, YL_VALUE_MAP) ? Norm::kOk : Norm::kNoMemory;
}

bool set_series(const Call& call) {
  const YLValue& argument = call.args[0];
  if (!is_kind(argument, YL_VALUE_ARRAY)) return refused(call.error, "graph series must be an ARRAY");
  // The new list grows beside the stored one, so one unusable series refuses the call and the
  // graph keeps its old series. Labels and candles are not touched.
  Owned list(yl_value_array());
  if (!list.is(YL_VALUE_ARRAY)) return out_of_memory(call.error, "cannot allocate graph series list");
  const size_t count = yl_array_count(&argument);
  for (size_t i = 0; i < count; ++i) {
    YLValue series = yl_value_null();
    const Norm norm = normalize_series(yl_array_at(&argument, i), &series, call.error);
    if (norm != Norm::kOk) return normalize_failed(norm, call.error, "cannot allocate graph series");
    if (!yl_array_append(list.ptr(), series))
      return out_of_memory(call.error, "cannot allocate graph series");
  }
  replace(&call.graph->series, list.take());
  return trim_points(call.graph) || out_of_memory(call.error, kCannotUpdate);
}

// Does not look for a series that already has this name, so a second one may be added. AddPoint
// and RemoveSeries then act on the first.
bool add_series(const Call& call) {
  constexpr const char kNoMemory[] = "cannot add graph series";
  const YLValue* args = call.args;
  if (call.count < 2 || call.count > 3 || !is_kind(args[0], YL_VALUE_STRING) ||
      !is_kind(args[1], YL_VALUE_ARRAY) || (call.count == 3 && !is_kind(args[2], YL_VALUE_STRING)))
    return incompatible(call.error, call.name);
  YLValue values = yl_value_null();
  const Norm norm = normalize_values(args[1], &values, call.error);
  if (norm != Norm::kOk) return normalize_failed(norm, call.error, kNoMemory);
  YLValue series = make_series(yl_value_copy(args[0]), values,
                               call.count == 3 ? yl_value_copy(args[2]) : yl_value_string(""));
  if (!is_kind(series, YL_VALUE_MAP) || !yl_array_append(&call.graph->series, series))
    return out_of_memory(call.error, kNoMemory);
  return trim_points(call.graph) || out_of_memory(call.error, kCannotUpdate);
}

/* RemoveSeries answers FALSE, and keeps the revision, for a name no series has. */
bool remove_series(const Call& call, bool* changed) {
  if (call.count != 1 || !is_kind(call.args[0], YL_VALUE_STRING)) return incompatible(call.error, call.name);
  // find_series answers with the count when nothing matches, so a smaller index means a hit. The
  // outcome also goes to run_method, which leaves the revision alone on a miss.
  const size_t index = find_series(*call.graph, view_of(call.args[0]));
  *changed = index < yl_array_count(&call.graph->series);
  if (*changed && !yl_array_remove(&call.graph->series, index, nullptr))
    return out_of_memory(call.error, kCannotUpdate);
  *call.result = yl_value_logical(*changed);
  return true;
}

// Only the series name must be a STRING. The label may be of another kind, since add_point turns
// it into text, and add_point checks the value.
bool add_point_method(const Call& call) {
  if (call.count != 3 || !is_kind(call.args[0], YL_VALUE_STRING)) return incompatible(call.error, call.name);
  return add_point(call.graph, call.args[0], call.args[1], call.args[2], call.error);
}

bool set_pie(const Call& call) {
  Owned labels, values;
  Norm norm = normalize_labels(call.args[0], labels.ptr(), call.error);
  if (norm == Norm::kOk) norm = normalize_values(call.args[1], values.ptr(), call.error);
  if (norm != Norm::kOk) return normalize_failed(norm, call.error, kCannotUpdate);
  if (yl_array_count(labels.ptr()) != yl_array_count(values.ptr()))
    return refused(call.error, "pie labels and values must have the same length");
  Owned list(yl_value_array());
  YLValue series = make_series(yl_value_string("Values"), values.take(), yl_value_string(""));
  // text_assign stands last in the chain, so the type changes to "pie" only when the new series is
  // ready. Unlike SetData, this leaves stored candles in place.
  if (!list.is(YL_VALUE_ARRAY) || !is_kind(series, YL_VALUE_MAP) || !yl_array_append(list.ptr(), series) ||
      !text_assign(&call.graph->type, "pie"))
    return out_of_memory(call.error, kCannotUpdate);
  replace(&call.graph->labels, labels.take());
  replace(&call.graph->series, list.take());
  return trim_points(call.graph) || out_of_memory(call.error, kCannotUpdate);
}

bool add_slice(const Call& call) {
  if (!text_assign(&call.graph->type, "pie")) return out_of_memory(call.error, kCannotUpdate);
  // The same name that SetPie and an unnamed SetData on a pie use, so the slice becomes a point in
  // their series. A label that already exists has its value replaced.
  YLValue values_name = yl_value_string("Values");
  const bool ok = add_point(call.graph, values_name, call.args[0], call.args[1], call.error);
  yl_value_release(&values_name);
  return ok;
}

// Makes the graph a candle graph, whereas SetData(candles) demands that it already is one. Labels
// and series stay stored.
bool set_candles(const Call& call) {
  Owned candles;
  const Norm norm = normalize_candles(call.args[0], candles.ptr(), call.error);
  if (norm != Norm::kOk) return normalize_failed(norm, call.error, kCannotUpdate);
  if (!trim_front(candles.ptr(), call.graph->max_points) || !text_assign(&call.graph->type, "candle"))
    return out_of_memory(call.error, kCannotUpdate);
  replace(&call.graph->candles, candles.take());
  return true;
}

bool add_candle(const Call& call) {
  // Packs the five arguments into an ARRAY so that normalize_candle applies the same rules to a
  // single candle as to one in a list.
  Owned given(yl_value_array());
  for (size_t i = 0; i < 5 && given.is(YL_VALUE_ARRAY); ++i)
    if (!append_copy(given.ptr(), call.args[i])) return out_of_memory(call.error, kCannotUpdate);
  if (!given.is(YL_VALUE_ARRAY)) return out_of_memory(call.error, kCannotUpdate);
  YLValue candle = yl_value_null();
  const Norm norm = normalize_candle(given.ptr(), &candle, call.error);
  if (norm != Norm::kOk) return normalize_failed(norm, call.error, kCannotUpdate);
  // Appends first and trims afterwards: at a limit of 1000 the list briefly holds 1001 candles and
  // then loses the oldest.
  if (!text_assign(&call.graph->type, "candle") || !yl_array_append(&call.graph->candles, candle) ||
      !trim_front(&call.graph->candles, call.graph->max_points))
    return out_of_memory(call.error, kCannotUpdate);
  return true;
}

bool set_option_method(const Call& call) {
  if (call.count != 2 || !is_kind(call.args[0], YL_VALUE_STRING)) return incompatible(call.error, call.name);
  return set_option(call.graph, view_of(call.args[0]), call.args[1], call.error);
}

// The result is a MAP or the NULL value, so its kind alone tells whether the snapshot could be
// made.
bool snapshot_method(const Call& call) {
  *call.result = snapshot_map(*call.graph);
  return is_kind(*call.result, YL_VALUE_MAP) || out_of_memory(call.error, "cannot create graph snapshot");
}

/* How a method's argument count is checked before it runs: exactly by the table (a wrong count is
 * QGR5001), or by the method itself (a wrong count is one of its incompatible calls). */
enum class Arity { kOwn, kExact };

// Selects the branch in run_method. A kind of its own is needed where a method has no handler or
// treats the revision differently from a plain one.
enum class Kind { kPlain, kRefresh, kRemoveSeries, kSnapshot, kOption };

struct Method {
  const char* name;
  Arity arity;
  // Read only for Arity::kExact. In kOwn rows the 0 is a filler and does not mean that the method
  // takes no arguments.
  size_t count;
  Kind kind;
  // NULL in the refresh, remove and option rows, whose branches in run_method do not call it.
  // Plain and snapshot rows must have one.
  bool (*run)(const Call&);
  const char* option;  // the option of an option setter
};

// Several names may lead to the same handler, such as SetData and SupplyData. A handler that
// indexes its arguments without checking the count, like set_pie, needs kExact with a count that
// covers every index it uses.
constexpr Method kMethods[] = {
    {"Clear", Arity::kExact, 0, Kind::kPlain, clear_data, nullptr},
    {"ClearData", Arity::kExact, 0, Kind::kPlain, clear_data, nullptr},
    {"Refresh", Arity::kExact, 0, Kind::kRefresh, nullptr, nullptr},
    {"SetType", Arity::kOwn, 0, Kind::kPlain, set_type, nullptr},
    {"SetGraphType", Arity::kOwn, 0, Kind::kPlain, set_type, nullptr},
    {"SetTitle", Arity::kOwn, 0, Kind::kPlain, set_title, nullptr},
    {"SetLabels", Arity::kExact, 1, Kind::kPlain, set_labels, nullptr},
    {"SetData", Arity::kOwn, 0, Kind::kPlain, set_data, nullptr},
    {"SupplyData", Arity::kOwn, 0, Kind::kPlain, set_data, nullptr},
    {"SetSeries", Arity::kExact, 1, Kind::kPlain, set_series, nullptr},
    {"AddSeries", Arity::kOwn, 0, Kind::kPlain, add_series, nullptr},
    {"RemoveSeries", Arity::kOwn, 0, Kind::kRemoveSeries, nullptr, nullptr},
    {"AddPoint", Arity::kOwn, 0, Kind::kPlain, add_point_method, nullptr},
    {"SetPie", Arity::kExact, 2, Kind::kPlain, set_pie, nullptr},
    {"AddSlice", Arity::kExact, 2, Kind::kPlain, add_slice, nullptr},
    {"SetCandles", Arity::kExact, 1, Kind::kPlain, set_candles, nullptr},
    {"AddCandle", Arity::kExact, 5, Kind::kPlain, add_candle, nullptr},
    {"SetOption", Arity::kOwn, 0, Kind::kPlain, set_option_method, nullptr},
    {"SetLegend", Arity::kExact, 1, Kind::kOption, nullptr, "showLegend"},
    {"ShowLegend", Arity::kExact, 1, Kind::kOption, nullptr, "showLegend"},
    {"SetGrid", Arity::kExact, 1, Kind::kOption, nullptr, "showGrid"},
    {"ShowGrid", Arity::kExact, 1, Kind::kOption, nullptr, "showGrid"},
    {"SetAnimation", Arity::kExact, 1, Kind::kOption, nullptr, "animation"},
    {"SetSmooth", Arity::kExact, 1, Kind::kOption, nullptr, "smooth"},
    {"SetStacked", Arity::kExact, 1, Kind::kOption, nullptr, "stacked"},
    {"SetLineWidth", Arity::kExact, 1, Kind::kOption, nullptr, "lineWidth"},
    {"SetMaxPoints", Arity::kExact, 1, Kind::kOption, nullptr, "maxPoints"},
    {"SetMaximumPoints", Arity::kExact, 1, Kind::kOption, nullptr, "maxPoints"},
    {"SetXAxisTitle", Arity::kExact, 1, Kind::kOption, nullptr, "xAxisTitle"},
    {"SetYAxisTitle", Arity::kExact, 1, Kind::kOption, nullptr, "yAxisTitle"},
    {"SetPalette", Arity::kExact, 1, Kind::kOption, nullptr, "palette"},
    {"SetEmptyText", Arity::kExact, 1, Kind::kOption, nullptr, "emptyText"},
    {"Snapshot", Arity::kExact, 0, Kind::kSnapshot, snapshot_method, nullptr},
};

// Names match without regard to ASCII case, so "addpoint" finds AddPoint. The first matching row
// wins.
const Method* find_method(const char* name) {
  for (const Method& method : kMethods)
    if (yl_ascii_iequal(name, method.name)) return &method;
  return nullptr;
}

/* Runs a found method; the revision moves on after every success but RemoveSeries of a missing series
 * and Snapshot. */
bool run_method(const Method& method, const Call& call) {
  // This test is what allows the exact-count handlers to index their arguments directly. A NULL
  // argument list arrives with a count of 0 and is stopped here if the method needs any.
  if (method.arity == Arity::kExact && call.count != method.count) return wrong_count(call.error, call.name);
  bool changed = true;
  bool ok = true;
  switch (method.kind) {
    case Kind::kPlain:
      ok = method.run(call);
      break;
    // Refresh touches no data. Falling through to the revision step is its whole effect.
    case Kind::kRefresh:
      break;
    case Kind::kRemoveSeries:
      ok = remove_series(call, &changed);
      break;
    case Kind::kSnapshot:
      // Returns at once to pass by the revision step: taking a snapshot must not look like a
      // change.
      return method.run(call);
    case Kind::kOption:
      // The option name from the table goes in as the name, so a failed SetLegend(1) reports the
      // option showLegend and not the method.
      ok = set_option(call.graph, method.option, call.args[0], call.error);
      break;
  }
  // A failed call keeps the revision, so the number moves only for calls that reported success.
  if (ok && changed) advance_revision(call.graph);
  return ok;
}

// ---- Properties ----------------------------------------------------------------------------------

YLValue text_value(const Text& text) {
  return yl_value_string_n(text.view().data(), text.length);
}

/* The property `name` into *result: true when the name is a property (the result may still be NULL
 * when it could not be made: *made says). */
bool read_property(const Graph& graph, const char* name, YLValue* result, bool* made) {
  // Names are compared without regard to ASCII case, and some properties answer to two names. Only
  // the Options branch can clear *made.
  const auto is = [name](const char* property) { return yl_ascii_iequal(name, property); };
  *made = true;
  if (is("Id")) {
    *result = text_value(graph.id);
  } else if (is("Type") || is("GraphType")) {
    *result = text_value(graph.type);
  } else if (is("Title")) {
    *result = text_value(graph.title);
  } else if (is("XAxisTitle")) {
    *result = text_value(graph.x_axis_title);
  } else if (is("YAxisTitle")) {
    *result = text_value(graph.y_axis_title);
  } else if (is("Palette")) {
    *result = text_value(graph.palette);
  } else if (is("EmptyText")) {
    *result = text_value(graph.empty_text);
  } else if (is("ShowLegend")) {
    *result = yl_value_logical(graph.show_legend != 0);
  } else if (is("ShowGrid")) {
    *result = yl_value_logical(graph.show_grid != 0);
  } else if (is("Animation")) {
    *result = yl_value_logical(graph.animation != 0);
  } else if (is("Smooth")) {
    *result = yl_value_logical(graph.smooth != 0);
  } else if (is("Stacked")) {
    *result = yl_value_logical(graph.stacked != 0);
  } else if (is("LineWidth")) {
    *result = yl_value_number(graph.line_width);
  } else if (is("MaximumPoints") || is("MaxPoints")) {
    *result = yl_value_integer(graph.max_points);
  } else if (is("Labels")) {
    *result = yl_value_copy(graph.labels);
  } else if (is("Series")) {
    *result = yl_value_copy(graph.series);
  } else if (is("Candles")) {
    *result = yl_value_copy(graph.candles);
  } else if (is("Options")) {
    *result = options_map(graph);
    *made = is_kind(*result, YL_VALUE_MAP);
  } else if (is("Revision")) {
    *result = revision_value(graph.revision);
  } else if (is("SeriesCount")) {
    *result = yl_value_integer(static_cast<int64_t>(yl_array_count(&graph.series)));
  } else if (is("PointCount")) {
    // A candle graph counts its candles and every other type its labels: with 3 stored labels and
    // 10 candles, a candle graph answers 10.
    const YLValue& points = is_candle_graph(graph) ? graph.candles : graph.labels;
    *result = yl_value_integer(static_cast<int64_t>(yl_array_count(&points)));
  } else {
    return false;
  }
  return true;
}

// ---- Creation ------------------------------------------------------------------------------------

bool spec_is_valid(const QarviGraphSpec* settings) {
  // The order of the tests matters. The record's size is checked before its other fields are read,
  // and max_points is known to be at least 1 before it is cast to unsigned, so a negative number
  // never reaches the cast.
  return settings != nullptr && settings->struct_size >= QARVI_GRAPH_SPEC_STRUCT_SIZE &&
         settings->id != nullptr && settings->id[0] != '\0' && settings->type != nullptr &&
         canonical_type(settings->type) != nullptr && settings->palette != nullptr &&
         is_palette(settings->palette) && line_width_fits(settings->line_width) &&
         settings->max_points >= 1 && static_cast<uint32_t>(settings->max_points) <= QARVI_GRAPH_MAX_POINTS;
}

// A string_view must not be built from a NULL pointer, so an optional text that was left out
// becomes the empty one.
std::string_view or_empty(const char* text) {
  return text != nullptr ? text : "";
}

/* The payload of a valid creation record, or NULL when it cannot be allocated. */
Graph* graph_from_spec(const QarviGraphSpec& settings) {
  // The nothrow form reports exhaustion as NULL, so no exception leaves through the C interface.
  Graph* graph = new (std::nothrow) Graph;
  if (graph == nullptr) return nullptr;
  // Needs settings that passed spec_is_valid: for an unknown type canonical_type gives NULL, from
  // which no view may be built.
  const std::pair<Text*, std::string_view> texts[] = {
      {&graph->id, settings.id},
      {&graph->type, canonical_type(settings.type)},
      {&graph->title, or_empty(settings.title)},
      {&graph->x_axis_title, or_empty(settings.x_axis_title)},
      {&graph->y_axis_title, or_empty(settings.y_axis_title)},
      {&graph->palette, settings.palette},
      {&graph->empty_text, or_empty(settings.empty_text)},
  };
  bool ok = true;
  // After the first failed copy the remaining texts are skipped, but the construction runs on. The
  // single test at the end then frees whatever exists.
  for (const auto& [text, value] : texts) ok = ok && text_assign(text, value);
  graph->show_legend = settings.show_legend != 0;
  graph->show_grid = settings.show_grid != 0;
  graph->animation = settings.animation != 0;
  graph->smooth = settings.smooth != 0;
  graph->stacked = settings.stacked != 0;
  graph->line_width = settings.line_width;
  graph->max_points = static_cast<uint32_t>(settings.max_points);
  graph->revision = 1;
  graph->labels = yl_value_array();
  graph->series = yl_value_array();
  graph->candles = yl_value_array();
  ok = ok && is_kind(graph->labels, YL_VALUE_ARRAY) && is_kind(graph->series, YL_VALUE_ARRAY) &&
       is_kind(graph->candles, YL_VALUE_ARRAY);
  if (ok) return graph;
  graph_free(graph);
  return nullptr;
}

// ---- The value family ----------------------------------------------------------------------------

void report(const QarviGraphError& error, YLValueFamilyError* out) {
  // An empty code is passed on as NULL, and a missing message is replaced by the status name, so a
  // failure always carries some text.
  yl_value_family_error_set(out, error.code[0] != '\0' ? error.code : nullptr, "%s",
                            error.message != nullptr ? error.message : qarvi_graph_status_name(error.status));
}

uint32_t family_read(const YLValue* receiver, const char* name, YLValue* result, YLValueFamilyError* out) {
  // The record must be set up before the call, because fail() reads its size mark to decide
  // whether an old message has to be freed.
  QarviGraphError error;
  qarvi_graph_error_init(&error);
  const bool ok = qarvi_graph_get_member(receiver, name, result, &error);
  if (!ok) report(error, out);
  qarvi_graph_error_free(&error);
  return ok ? YL_VALUE_FAMILY_ANSWERED : YL_VALUE_FAMILY_FAILED;
}

uint32_t family_call(YLExecutionContext* context, const YLValue* receiver, const char* name,
                     const YLValue* arguments, size_t argument_count, YLValue* result,
                     YLValueFamilyError* out) {
  QarviGraphError error;
  qarvi_graph_error_init(&error);
  // Same bridge as family_read: a false return becomes YL_VALUE_FAMILY_FAILED, and the record is
  // freed only after report() has used its message.
  const bool ok = qarvi_graph_invoke(context, receiver, name, arguments, argument_count, result, &error);
  if (!ok) report(error, out);
  qarvi_graph_error_free(&error);
  return ok ? YL_VALUE_FAMILY_ANSWERED : YL_VALUE_FAMILY_FAILED;
}

bool family_accepts(const YLValue* value) {
  return qarvi_graph_value_is(value);
}

// A NULL ends the list. The one entry is the same constant that graph_of compares with and that
// creation puts into the descriptor.
constexpr const char* kFamilyTypes[] = {kGraphType, nullptr};

}  // namespace

extern "C" {

// The initialiser goes by position, so its order must follow the fields of YLValueFamily. It
// connects the language's member access and method calls to the two family functions above.
const YLValueFamily qarvi_graph_value_family = {
    "GRAPH",
    YL_VALUE_FAMILY_NATIVE_RESOURCES,
    kFamilyTypes,
    family_accepts,
    family_read,
    family_call,
    {"QGR5006", "graph member access failed"},
    {"QGR5006", "graph method invocation failed"},
    nullptr,
};

// The high 16 bits are the major number and the low 16 bits the minor one, as the compatibility
// check splits them: here 1 and 1.
uint32_t qarvi_graph_abi_version(void) {
  return 0x10001u;
}

// The major number must be equal and the minor one no higher than this code's own: 0x10000 and
// 0x10001 pass, while 0x10002 and 0x20000 do not.
bool qarvi_graph_abi_is_compatible(uint32_t version) {
  return (version >> 16) == 1u && (version & 0xffffu) <= 1u;
}

const char* qarvi_graph_status_name(QarviGraphStatus status) {
  // Indexed directly by the status number, so the order must follow the status constants. A number
  // past the last name gives "unknown".
  static constexpr const char* kNames[] = {"ok",           "invalid_argument", "type_error",
                                           "not_found",    "limit_exceeded",   "out_of_memory",
                                           "runtime_error"};
  return status < std::size(kNames) ? kNames[status] : "unknown";
}

// Does not look at the old content, so calling it on a record that still owns a message would lose
// that memory. It is meant for a record not yet used or already freed.
void qarvi_graph_error_init(QarviGraphError* error) {
  if (error == nullptr) return;
  *error = QarviGraphError{};
  error->struct_size = QARVI_GRAPH_ERROR_STRUCT_SIZE;
}

void qarvi_graph_error_free(QarviGraphError* error) {
  if (error == nullptr) return;
  // Frees without looking at the size mark, so the record must have been initialised. The reset
  // that follows clears the pointer, so a second call does no harm.
  std::free(error->message);
  *error = QarviGraphError{};
}

// Fills in defaults that pass validation except for the id, which stays NULL: creation refuses the
// record until the caller sets one. The texts point to constants, and graph_from_spec makes its
// own copies.
void qarvi_graph_spec_init(QarviGraphSpec* settings) {
  if (settings == nullptr) return;
  *settings = QarviGraphSpec{};
  settings->struct_size = QARVI_GRAPH_SPEC_STRUCT_SIZE;
  settings->type = "line";
  settings->title = "";
  settings->x_axis_title = "";
  settings->y_axis_title = "";
  settings->palette = "theme";
  settings->empty_text = "No data";
  settings->show_legend = 1;
  settings->show_grid = 1;
  settings->animation = 1;
  settings->line_width = 2.0;
  settings->max_points = 1000;
}

YLValue qarvi_graph_create(YLExecutionContext* context, const QarviGraphSpec* settings,
                           QarviGraphError* error) {
  // Clears an earlier failure first, so after a successful creation the record holds no old
  // message. It must therefore be initialised on entry.
  reset_error(error);
  if (context == nullptr || !spec_is_valid(settings)) {
    fail(error, QARVI_GRAPH_INVALID_ARGUMENT, "QGR5001", "valid graph specification is required");
    return yl_value_null();
  }
  Graph* graph = graph_from_spec(*settings);
  if (graph == nullptr) {
    out_of_memory(error, "cannot allocate graph runtime value");
    return yl_value_null();
  }
  // Hands the payload to the runtime with its type name and finaliser. The type name must be
  // kGraphType, or graph_of would not recognise the value later.
  const YLNativeResourceDescriptor descriptor{
      YL_NATIVE_RESOURCE_DESCRIPTOR_MIN_SIZE, 0, kGraphType, graph, finalize_graph, nullptr, 2, 0};
  YLRuntimeStatus status = YL_RUNTIME_OK;
  YLValue value = yl_native_resource_create(context, &descriptor, &status);
  if (value.kind != YL_VALUE_NATIVE_RESOURCE) {
    // Without a resource the finaliser has nothing to run for, so the payload is freed here. On
    // success it must not be freed here, because the finaliser will do it.
    graph_free(graph);
    fail(error, QARVI_GRAPH_RUNTIME_ERROR, "QGR5006", "cannot create graph runtime value: %s",
         yl_runtime_status_name(status));
    return yl_value_null();
  }
  return value;
}

bool qarvi_graph_value_is(const YLValue* value) {
  return graph_of(value) != nullptr;
}

bool qarvi_graph_snapshot(const YLValue* value, YLValue* result, QarviGraphError* error) {
  // Overwritten without a release and before `value` is read, so `result` must not hold a value
  // that still needs releasing and must not be `value` itself.
  if (result != nullptr) *result = yl_value_null();
  const Graph* graph = graph_of(value);
  if (result == nullptr || graph == nullptr)
    return fail(error, QARVI_GRAPH_INVALID_ARGUMENT, "QGR5001", "GRAPH value is required");
  *result = snapshot_map(*graph);
  return is_kind(*result, YL_VALUE_MAP) || out_of_memory(error, "cannot create graph snapshot");
}

bool qarvi_graph_get_member(const YLValue* value, const char* name, YLValue* result, QarviGraphError* error) {
  if (result != nullptr) *result = yl_value_null();
  const Graph* graph = graph_of(value);
  if (result == nullptr || graph == nullptr || name == nullptr)
    return fail(error, QARVI_GRAPH_INVALID_ARGUMENT, "QGR5001", "GRAPH and member name are required");
  // Separates two failures: an unknown name gives QGR5004, while a known property that could not
  // be built gives QGR5005.
  bool made = true;
  if (!read_property(*graph, name, result, &made))
    return fail(error, QARVI_GRAPH_NOT_FOUND, "QGR5004", "GRAPH has no property '%s'", name);
  if (made) return true;
  yl_value_release(result);
  return fail(error, QARVI_GRAPH_OUT_OF_MEMORY, "QGR5005", "cannot copy GRAPH property '%s'", name);
}

bool qarvi_graph_invoke(YLExecutionContext*, const YLValue* value, const char* name, const YLValue* arguments,
                        size_t argument_count, YLValue* result, QarviGraphError* error) {
  // Set to NULL before the graph is looked up, so each failure below leaves a defined result. As
  // in qarvi_graph_snapshot, the previous content is not released.
  if (result != nullptr) *result = yl_value_null();
  Graph* graph = graph_of(value);
  if (result == nullptr || graph == nullptr || name == nullptr)
    return fail(error, QARVI_GRAPH_INVALID_ARGUMENT, "QGR5001", "invalid GRAPH method invocation");
  // A NULL list overrides whatever count came with it, so a handler that respects the count never
  // reads through the NULL.
  if (arguments == nullptr) argument_count = 0;
  const Method* method = find_method(name);
  if (method == nullptr)
    return fail(error, QARVI_GRAPH_NOT_FOUND, "QGR5004", "GRAPH has no method '%s'", name);
  const bool ok = run_method(*method, Call{graph, name, arguments, argument_count, result, error});
  // A failing handler may have stored something already, so the result is released before the
  // failure is returned.
  if (!ok) yl_value_release(result);
  return ok;
}

}  // extern "C"
