// The GuiFactory value family of the GRAPH and IMAGE program tests.
#include "gui/support/gui_factory.h"

#include <gtest/gtest.h>

#include <string>

#include "gui/graph_value.h"
#include "gui/image_value.h"
#include "runtime/platform.h"
#include "runtime/value_families.h"

namespace guitest {

namespace {

// Tells whether a map belongs to this family. The key is only needed for the lookup and is
// released at once, while the found value stays the map's and is not released. The text match is
// exact, so "guifactory" is refused, although call_factory ignores case in method names.
bool is_factory(const YLValue* value) {
  YLValue key = yl_value_string("Kind");
  const YLValue* kind = yl_map_get(value, &key);
  yl_value_release(&key);
  return kind != nullptr && kind->kind == YL_VALUE_STRING &&
         std::string(yl_value_string_data(kind)) == "GuiFactory";
}

// An argument that is absent and one that is not a string both give nullptr, so callers cannot
// tell them apart. The text still belongs to the argument and must not be freed.
const char* text_at(const YLValue* arguments, size_t count, size_t index) {
  return index < count && arguments[index].kind == YL_VALUE_STRING ? yl_value_string_data(&arguments[index])
                                                                   : nullptr;
}

uint32_t make_graph(YLExecutionContext* context, const YLValue* arguments, size_t count, YLValue* result,
                    YLValueFamilyError* out) {
  QarviGraphSpec settings;
  qarvi_graph_spec_init(&settings);
  settings.id = text_at(arguments, count, 0);
  // Guarded by the count so that Graph("g") keeps the type set by qarvi_graph_spec_init; a second
  // argument that is not a string replaces it with nullptr.
  if (count > 1) settings.type = text_at(arguments, count, 1);
  if (count > 2 && arguments[2].kind == YL_VALUE_INTEGER)
    settings.max_points = static_cast<int32_t>(arguments[2].as.integer);
  QarviGraphError error;
  qarvi_graph_error_init(&error);
  *result = qarvi_graph_create(context, &settings, &error);
  const bool ok = result->kind == YL_VALUE_NATIVE_RESOURCE;
  // The message has to be passed on before the error record is freed below, and "%s" keeps a
  // percent sign in it from being read as a format.
  if (!ok) yl_value_family_error_set(out, error.code, "%s", error.message);
  qarvi_graph_error_free(&error);
  return ok ? YL_VALUE_FAMILY_ANSWERED : YL_VALUE_FAMILY_FAILED;
}

uint32_t make_image(YLExecutionContext* context, const YLValue* arguments, size_t count, YLValue* result,
                    YLValueFamilyError* out) {
  QarviImageSpec settings;
  qarvi_image_spec_init(&settings);
  // Both ids are set without a count check, so a missing one reaches qarvi_image_create as
  // nullptr. Source and scale mode keep their initial values when left out.
  settings.form_id = text_at(arguments, count, 0);
  settings.control_id = text_at(arguments, count, 1);
  if (count > 2) settings.source = text_at(arguments, count, 2);
  if (count > 3) settings.scale_mode = text_at(arguments, count, 3);
  QarviImageError error;
  qarvi_image_error_init(&error);
  *result = qarvi_image_create(context, &settings, &error);
  const bool ok = result->kind == YL_VALUE_NATIVE_RESOURCE;
  if (!ok) yl_value_family_error_set(out, error.code, "%s", error.message);
  qarvi_image_error_free(&error);
  return ok ? YL_VALUE_FAMILY_ANSWERED : YL_VALUE_FAMILY_FAILED;
}

// An unknown name is declined with result and error untouched, which is distinct from a known name
// whose creation failed.
uint32_t call_factory(YLExecutionContext* context, const YLValue*, const char* name, const YLValue* arguments,
                      size_t count, YLValue* result, YLValueFamilyError* error) {
  if (yl_ascii_iequal(name, "Graph")) return make_graph(context, arguments, count, result, error);
  if (yl_ascii_iequal(name, "Image")) return make_image(context, arguments, count, result, error);
  return YL_VALUE_FAMILY_DECLINED;
}

const YLValueFamily kFactoryFamily = {
    "test GUI factory",
    YL_VALUE_FAMILY_MAPS,
    nullptr,
    is_factory,
    nullptr,
    call_factory,
    {"QGF0001", "factory member access failed"},
    {"QGF0002", "factory call failed"},
    nullptr,
};

}  // namespace

// A failed ASSERT_TRUE leaves only this function, so the calling test runs on unless it checks for
// the failure.
void register_gui_factory() {
  ASSERT_TRUE(yl_value_family_register(&kFactoryFamily));
}

}  // namespace guitest
