/*
 * Builds a form's JSON by joining strings, loads it from memory and keeps the handle until the
 * destructor frees the list.
 */
#include "forms/support/form_set.h"

#include <gtest/gtest.h>

namespace fixture {

FormSet::~FormSet() {
  for (YLForm* form : list) yl_form_free(form);
}

void FormSet::add(const std::string& name, const std::string& module, const std::string& children) {
  // The arguments go in unescaped, so they must already fit inside JSON; the form Main gets the
  // window id wMain.
  std::string text = "{\"formatVersion\":1,\"name\":\"" + name + "\",\"slotsModule\":\"" + module +
                     "\",\"id\":\"w" + name + "\",\"type\":\"Window\",\"children\":[" + children + "]}";
  YLFormError error;
  yl_form_error_init(&error);
  YLForm* form = yl_form_load_memory(name.c_str(), text.data(), text.size(), nullptr, &error);
  EXPECT_NE(form, nullptr) << name << ": " << error.message;
  yl_form_error_free(&error);
  list.push_back(form);
}

}  // namespace fixture
