// GRAPH values through their C interface: what programs cannot reach (the creation record and its
// limits, the error record's reuse rules, missing receivers, names and result slots, NaN widths, closed
// and foreign resources) and what the programs' printed text cannot show (the snapshot sharing the
// GRAPH's own arrays, trimming in place at the largest point limit).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gui/graph_value.h"
#include "runtime/native_resource.h"
#include "runtime/value_families.h"
#include "support/entered_runtime.h"

namespace {

using fixture::Held;
using fixture::text_of;

// Gives its tests an entered runtime and one error record that the helpers share. make() and
// create() hand back a value the test has to own, here through a Held; call() and member() turn
// the outcome into text, so a result and a refusal are compared in the same way.
class GraphValue : public fixture::EnteredRuntime {
 protected:
  void SetUp() override {
    EnteredRuntime::SetUp();
    qarvi_graph_error_init(&error_);
  }
  void TearDown() override {
    qarvi_graph_error_free(&error_);
    EnteredRuntime::TearDown();
  }

  YLValue create(const QarviGraphSpec& settings) { return qarvi_graph_create(context_, &settings, &error_); }

  YLValue make(const char* type = "line", int32_t max_points = 1000) {
    QarviGraphSpec settings;
    qarvi_graph_spec_init(&settings);
    // The defaults leave the id null, which creation refuses, so one is set here.
    settings.id = "chart";
    settings.type = type;
    settings.max_points = max_points;
    YLValue value = create(settings);
    EXPECT_TRUE(qarvi_graph_value_is(&value)) << error_.message;
    return value;
  }

  // Runs a method; the text of its result, or "!CODE message".
  std::string call(const YLValue& graph, const char* name, std::vector<YLValue> arguments = {}) {
    Held result;
    const bool ok =
        qarvi_graph_invoke(context_, &graph, name, arguments.data(), arguments.size(), result.ptr(), &error_);
    // The arguments are released whether or not the method succeeded, so a caller passes fresh
    // values and must not release or use them afterwards.
    for (YLValue& argument : arguments) yl_value_release(&argument);
    return ok ? text_of(result.get()) : failure();
  }

  std::string member(const YLValue& graph, const char* name) {
    Held result;
    return qarvi_graph_get_member(&graph, name, result.ptr(), &error_) ? text_of(result.get()) : failure();
  }

  // Reads what the last failing call left in error_, so it has to run before another call changes
  // the record.
  std::string failure() const {
    return std::string("!") + error_.code + " " + (error_.message != nullptr ? error_.message : "(none)");
  }

  QarviGraphError error_{};
};

YLValue strings(std::initializer_list<const char*> texts) {
  YLValue array = yl_value_array();
  for (const char* text : texts) yl_array_append(&array, yl_value_string(text));
  return array;
}

TEST(GraphInterface, VersionStatusNamesAndRecords) {
  // The high and the low 16 bits are both 1. A version is compatible when its high half is the
  // same and its low half no greater: 0x10000 passes, while 0x10002, 0x20001 and 0x00001 do not.
  EXPECT_EQ(qarvi_graph_abi_version(), 0x10001u);
  for (uint32_t version : {0x10000u, 0x10001u})
    EXPECT_TRUE(qarvi_graph_abi_is_compatible(version)) << version;
  for (uint32_t version : {0x10002u, 0x20001u, 0x00001u})
    EXPECT_FALSE(qarvi_graph_abi_is_compatible(version));
  const char* names[] = {"ok",
                         "invalid_argument",
                         "type_error",
                         "not_found",
                         "limit_exceeded",
                         "out_of_memory",
                         "runtime_error",
                         "unknown"};
  // The status number is the index into `names`; 7 and 1000 are both answered with "unknown"
  // instead of a null pointer.
  for (uint32_t status = 0; status < 8; ++status)
    EXPECT_STREQ(qarvi_graph_status_name(status), names[status]);
  EXPECT_STREQ(qarvi_graph_status_name(1000), "unknown");
  qarvi_graph_error_init(nullptr);
  qarvi_graph_error_free(nullptr);
  qarvi_graph_spec_init(nullptr);
  QarviGraphSpec settings;
  qarvi_graph_spec_init(&settings);
  EXPECT_EQ(settings.struct_size, 88u);
  EXPECT_EQ(settings.id, nullptr);
  EXPECT_STREQ(settings.type, "line");
  EXPECT_STREQ(settings.palette, "theme");
  EXPECT_STREQ(settings.empty_text, "No data");
  // With flags of 0 or 1, the sum 3 means that the three are on, and the sum 0 below that both are
  // off.
  EXPECT_EQ(settings.show_legend + settings.show_grid + settings.animation, 3);
  EXPECT_EQ(settings.smooth + settings.stacked, 0);
  EXPECT_EQ(settings.line_width, 2.0);
  EXPECT_EQ(settings.max_points, 1000);
}

TEST_F(GraphValue, CreationChecksEveryFieldAtItsLimits) {
  // The lambdas capture nothing, since they must convert to plain function pointers. NaN therefore
  // reaches them as a second argument, which the "width NaN" row alone uses.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The rows start from valid defaults and straddle the limits: a record of 87 bytes is refused
  // and one larger than the default 88 accepted, a width must be above 0 and at most 20, and a
  // point limit lies between 1 and 100000. nextafter gives the smallest double above 20, so the
  // upper bound is tested exactly.
  struct Case {
    const char* what;
    void (*change)(QarviGraphSpec*, double);
    bool valid;
  } cases[] = {
      {"defaults", [](QarviGraphSpec*, double) {}, true},
      {"record too small", [](QarviGraphSpec* s, double) { s->struct_size = 87; }, false},
      {"larger record", [](QarviGraphSpec* s, double) { s->struct_size = 200; }, true},
      {"no id", [](QarviGraphSpec* s, double) { s->id = nullptr; }, false},
      {"empty id", [](QarviGraphSpec* s, double) { s->id = ""; }, false},
      {"no type", [](QarviGraphSpec* s, double) { s->type = nullptr; }, false},
      {"unknown type", [](QarviGraphSpec* s, double) { s->type = "area"; }, false},
      {"candlestick", [](QarviGraphSpec* s, double) { s->type = "CandleStick"; }, true},
      {"no palette", [](QarviGraphSpec* s, double) { s->palette = nullptr; }, false},
      {"unknown palette", [](QarviGraphSpec* s, double) { s->palette = "neon"; }, false},
      {"palette in capitals", [](QarviGraphSpec* s, double) { s->palette = "MONOCHROME"; }, true},
      {"width 0", [](QarviGraphSpec* s, double) { s->line_width = 0; }, false},
      {"width NaN", [](QarviGraphSpec* s, double n) { s->line_width = n; }, false},
      {"width 20", [](QarviGraphSpec* s, double) { s->line_width = 20; }, true},
      {"width above 20", [](QarviGraphSpec* s, double) { s->line_width = std::nextafter(20.0, 21.0); },
       false},
      {"smallest width", [](QarviGraphSpec* s, double) { s->line_width = 1e-300; }, true},
      {"no points", [](QarviGraphSpec* s, double) { s->max_points = 0; }, false},
      {"negative points", [](QarviGraphSpec* s, double) { s->max_points = -1; }, false},
      {"one point", [](QarviGraphSpec* s, double) { s->max_points = 1; }, true},
      {"100000 points", [](QarviGraphSpec* s, double) { s->max_points = 100000; }, true},
      {"100001 points", [](QarviGraphSpec* s, double) { s->max_points = 100001; }, false},
      {"absent texts", [](QarviGraphSpec* s, double) { s->title = s->empty_text = nullptr; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QarviGraphSpec settings;
    qarvi_graph_spec_init(&settings);
    settings.id = "g";
    c.change(&settings, nan);
    Held value(create(settings));
    EXPECT_EQ(qarvi_graph_value_is(value.ptr()), c.valid);
    if (c.valid) {
      EXPECT_EQ(error_.status, 0u);
      EXPECT_EQ(member(value.get(), "Revision"), "1");
    } else {
      EXPECT_EQ(value.get().kind, YL_VALUE_NULL);
      EXPECT_EQ(error_.status, QARVI_GRAPH_INVALID_ARGUMENT);
      // The invalid fields share one code and message, so it is the trace with the row's name that
      // tells which field was meant.
      EXPECT_EQ(failure(), "!QGR5001 valid graph specification is required");
    }
  }
  QarviGraphSpec settings;
  qarvi_graph_spec_init(&settings);
  settings.id = "g";
  settings.type = "CANDLESTICK";
  settings.title = nullptr;
  Held candle(create(settings));
  // The type is stored under one name, so CANDLESTICK reads back as candle; an absent title reads
  // back as empty text.
  EXPECT_EQ(member(candle.get(), "Type"), "candle");
  EXPECT_EQ(member(candle.get(), "Title"), "");
  // The settings are valid here, so the refusal is due to the missing context.
  Held none(qarvi_graph_create(nullptr, &settings, &error_));
  EXPECT_EQ(failure(), "!QGR5001 valid graph specification is required");
  Held no_spec(qarvi_graph_create(context_, nullptr, &error_));
  EXPECT_EQ(error_.status, QARVI_GRAPH_INVALID_ARGUMENT);
}

TEST_F(GraphValue, ErrorRecordsOfOtherSizesAreClearedBeforeUse) {
  // A record of another size holds no message of ours: its pointer must be neither freed nor kept.
  char not_ours[] = "not a heap text";
  // The record claims 7 bytes instead of 32. Its message is an array on the stack, so freeing it
  // would be undefined behaviour; the refusal must replace the pointer with a text of its own.
  QarviGraphError foreign{7, 99, "OLD", not_ours};
  QarviGraphSpec settings;
  qarvi_graph_spec_init(&settings);
  // The id in `settings` is still null, which is what makes this creation fail.
  Held refused(qarvi_graph_create(context_, &settings, &foreign));
  EXPECT_EQ(foreign.struct_size, 32u);
  EXPECT_STREQ(foreign.code, "QGR5001");
  ASSERT_NE(foreign.message, not_ours);
  qarvi_graph_error_free(&foreign);
  EXPECT_EQ(foreign.struct_size, 0u);
  // A record of 32 bytes keeps being reused: each failure replaces the message before it (no leak).
  Held graph(make());
  EXPECT_EQ(call(graph.get(), "Draw"), "!QGR5004 GRAPH has no method 'Draw'");
  EXPECT_EQ(call(graph.get(), "Refresh", {yl_value_integer(1)}),
            "!QGR5001 GRAPH method 'Refresh' received the wrong number of arguments");
  EXPECT_EQ(error_.status, QARVI_GRAPH_INVALID_ARGUMENT);
  // A successful creation resets the record it is given.
  settings.id = "again";
  // The record still holds the failed Refresh, so the cleared fields below are the work of this
  // creation.
  Held created(create(settings));
  EXPECT_EQ(error_.status, 0u);
  EXPECT_EQ(error_.message, nullptr);
}

TEST_F(GraphValue, MissingReceiversNamesAndSlotsAreRefused) {
  Held graph(make());
  Held stranger(fixture::native_resource(context_, "qarvi.graph"));  // the type name, no payload
  Held text(yl_value_string("chart"));
  // The 5 is there to be overwritten: a refused invocation must leave NULL, not the old result.
  Held result(yl_value_integer(5));
  EXPECT_FALSE(qarvi_graph_value_is(stranger.ptr()));
  EXPECT_FALSE(qarvi_graph_value_is(text.ptr()));
  EXPECT_FALSE(qarvi_graph_value_is(nullptr));
  // The list needs one element type, so the null pointer is cast. Three wrong receivers get the
  // same answers: a resource of the right type name with no GRAPH behind it, a value that is no
  // resource, and none at all.
  for (const YLValue* receiver : {stranger.ptr(), text.ptr(), static_cast<YLValue*>(nullptr)}) {
    EXPECT_FALSE(qarvi_graph_invoke(context_, receiver, "Refresh", nullptr, 0, result.ptr(), &error_));
    EXPECT_EQ(failure(), "!QGR5001 invalid GRAPH method invocation");
    EXPECT_EQ(result.get().kind, YL_VALUE_NULL);
    EXPECT_FALSE(qarvi_graph_get_member(receiver, "Id", result.ptr(), &error_));
    EXPECT_EQ(failure(), "!QGR5001 GRAPH and member name are required");
    EXPECT_FALSE(qarvi_graph_snapshot(receiver, result.ptr(), &error_));
    EXPECT_EQ(failure(), "!QGR5001 GRAPH value is required");
  }
  EXPECT_FALSE(qarvi_graph_invoke(context_, graph.ptr(), nullptr, nullptr, 0, result.ptr(), &error_));
  EXPECT_EQ(failure(), "!QGR5001 invalid GRAPH method invocation");
  EXPECT_FALSE(qarvi_graph_invoke(context_, graph.ptr(), "Refresh", nullptr, 0, nullptr, &error_));
  EXPECT_FALSE(qarvi_graph_get_member(graph.ptr(), nullptr, result.ptr(), &error_));
  EXPECT_FALSE(qarvi_graph_get_member(graph.ptr(), "Id", nullptr, &error_));
  EXPECT_FALSE(qarvi_graph_snapshot(graph.ptr(), nullptr, &error_));
  // A missing argument array counts as none; the context is not used.
  EXPECT_TRUE(qarvi_graph_invoke(nullptr, graph.ptr(), "REFRESH", nullptr, 3, result.ptr(), &error_));
  // A new GRAPH has revision 1 and the one successful Refresh makes it 2; the refused calls did
  // not count.
  EXPECT_EQ(member(graph.get(), "Revision"), "2");
  // The engines' family does not take a GRAPH it cannot reach, so the kind rules answer for it.
  EXPECT_EQ(yl_value_family_for(graph.ptr()), &qarvi_graph_value_family);
  EXPECT_EQ(yl_value_family_for(stranger.ptr()), nullptr);
  // A closed GRAPH is no GRAPH any more.
  EXPECT_EQ(yl_native_resource_close(context_, graph.ptr()), YL_RUNTIME_OK);
  // The value is still held after the close, so holding a reference does not keep it usable as a
  // GRAPH.
  EXPECT_FALSE(qarvi_graph_value_is(graph.ptr()));
}

TEST_F(GraphValue, LineWidthRefusesNaNAndInfinity) {
  Held graph(make());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  // -0.0 compares equal to 0 and is refused as a width that is not above 0; NaN and infinity are
  // refused as not finite.
  for (double width : {nan, infinity, -0.0}) {
    EXPECT_EQ(call(graph.get(), "SetLineWidth", {yl_value_number(width)}),
              "!QGR5002 GRAPH option 'lineWidth' received an incompatible value");
    // SetOption repeats the name as the caller wrote it, linewidth, whereas the method above
    // reports lineWidth.
    EXPECT_EQ(call(graph.get(), "SetOption", {yl_value_string("linewidth"), yl_value_number(width)}),
              "!QGR5002 GRAPH option 'linewidth' received an incompatible value");
  }
  // Six refusals have changed neither the width nor the revision.
  EXPECT_EQ(member(graph.get(), "LineWidth"), "2");
  EXPECT_EQ(member(graph.get(), "Revision"), "1");
  EXPECT_EQ(call(graph.get(), "SetLineWidth", {yl_value_number(0.25)}), "NULL");
  EXPECT_EQ(member(graph.get(), "LineWidth"), "0.25");
}

TEST_F(GraphValue, SnapshotAndPropertiesShareTheGraphsArrays) {
  // With a limit of 2, the three points set below lose their oldest: a, b, c becomes b, c.
  Held graph(make("bar", 2));
  EXPECT_EQ(call(graph.get(), "SetData", {strings({"a", "b", "c"}), strings({})}),
            "!QGR5002 SetData() labels and values must have the same length");
  YLValue values = yl_value_array();
  for (int64_t v : {1, 2, 3}) yl_array_append(&values, yl_value_integer(v));
  EXPECT_EQ(call(graph.get(), "SetData", {strings({"a", "b", "c"}), values}), "NULL");
  Held snapshot;
  ASSERT_TRUE(qarvi_graph_snapshot(graph.ptr(), snapshot.ptr(), &error_));
  Held labels;
  ASSERT_TRUE(qarvi_graph_get_member(graph.ptr(), "labels", labels.ptr(), &error_));
  Held key(yl_value_string("labels"));
  const YLValue* shared = yl_map_get(snapshot.ptr(), key.ptr());
  ASSERT_NE(shared, nullptr);
  // Equal object ids show one shared array, where equal text would also fit a copy.
  EXPECT_EQ(yl_value_object_id(shared), yl_value_object_id(labels.ptr()));
  EXPECT_EQ(text_of(labels.get()), "[\"b\", \"c\"]");
  // A later point is seen through both, trimmed in place.
  EXPECT_EQ(
      call(graph.get(), "AddPoint", {yl_value_string("Series 1"), yl_value_string("d"), yl_value_integer(4)}),
      "NULL");
  // Adding d to b, c makes three points, so b is dropped. `shared` points into the snapshot's map,
  // which `snapshot` keeps alive.
  EXPECT_EQ(text_of(*shared), "[\"c\", \"d\"]");
  EXPECT_EQ(text_of(labels.get()), "[\"c\", \"d\"]");
  // Options is new on every read.
  Held first, second;
  ASSERT_TRUE(qarvi_graph_get_member(graph.ptr(), "Options", first.ptr(), &error_));
  ASSERT_TRUE(qarvi_graph_get_member(graph.ptr(), "Options", second.ptr(), &error_));
  EXPECT_NE(yl_value_object_id(first.ptr()), yl_value_object_id(second.ptr()));
}

TEST_F(GraphValue, LargestPointLimitTrimsWholeListsInOnePass) {
  Held graph(make("line", 100000));
  YLValue labels = yl_value_array();
  // 150000 labels exceed the limit by 50000, so the first 50000 go: index 0 then holds 50000 and
  // index 99999 holds 149999.
  for (int64_t i = 0; i < 150000; ++i) yl_array_append(&labels, yl_value_integer(i));
  EXPECT_EQ(call(graph.get(), "SetLabels", {labels}), "NULL");
  EXPECT_EQ(member(graph.get(), "PointCount"), "100000");
  Held kept;
  ASSERT_TRUE(qarvi_graph_get_member(graph.ptr(), "Labels", kept.ptr(), &error_));
  EXPECT_EQ(text_of(*yl_array_at(kept.ptr(), 0)), "50000");
  EXPECT_EQ(text_of(*yl_array_at(kept.ptr(), 99999)), "149999");
  EXPECT_EQ(call(graph.get(), "SetMaxPoints", {yl_value_integer(3)}), "NULL");
  // Lowering the limit trims at once and in place: `kept` was read before the change and now shows
  // the last three labels. The quotes show that the integers were stored as strings.
  EXPECT_EQ(text_of(kept.get()), "[\"149997\", \"149998\", \"149999\"]");
}

}  // namespace
