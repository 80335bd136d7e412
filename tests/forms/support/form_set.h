// Test fixture: forms loaded from short sources (a Window and its children) and freed with their set.
#ifndef QARVI_TESTS_FORMS_SUPPORT_FORM_SET_H
#define QARVI_TESTS_FORMS_SUPPORT_FORM_SET_H

#include <string>
#include <vector>

#include "forms/form_source.h"

namespace fixture {

// Owns the forms it lists (NULL entries allowed) and frees them with itself.
struct FormSet {
  FormSet() = default;
  FormSet(FormSet&& other) noexcept : list(std::move(other.list)) { other.list.clear(); }
  FormSet(const FormSet&) = delete;
  FormSet& operator=(const FormSet&) = delete;
  FormSet& operator=(FormSet&&) = delete;
  ~FormSet();

  // Adds the form `name` of slots module `module` whose Window holds `children` (JSON array members);
  // a form that does not load fails the test and is added as NULL.
  void add(const std::string& name, const std::string& module, const std::string& children);

  std::vector<YLForm*> list;
};

}  // namespace fixture

#endif
