/* What the sources of the bundle layer share: the bundle record, setting bundle errors, the translation
 * of archive errors, and the manifest rules that both the reader and the creator apply. Not part of the
 * public interface. */
#ifndef QARVI_CONTAINERS_BUNDLE_INTERNAL_H
#define QARVI_CONTAINERS_BUNDLE_INTERNAL_H

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>

#include "containers/archive.h"
#include "containers/bundle.h"

struct YLBundle {
  YLArchive* archive;
  YLCapabilityMask required_capabilities; /* declared by "required.capabilities" */
  bool gui_headless_fallback;
  bool gui_trace_events;
  bool web_open_browser;
  bool web_exit_on_disconnect;
};

namespace qarvi::containers {

/* Sets `error` (when not NULL) with `status`, `offset`, `code` and the formatted message; returns false
 * for the caller's return. */
bool ylb_fail_code(YLBundleError* error, uint32_t status, uint64_t offset, const char* code,
                   const char* format, ...) __attribute__((format(printf, 5, 6)));
/* The same with the code "YLBND90NN" of `status`. */
bool ylb_fail(YLBundleError* error, uint32_t status, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
bool ylb_fail_at(YLBundleError* error, uint32_t status, uint64_t offset, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
/* Turns an archive error into a bundle error: status by category, the archive's offset, its code (or
 * "YLBND9004") and its message (or "archive error"). */
bool ylb_fail_archive(YLBundleError* error, const YLArchiveError& archive_error);

inline bool ylb_nonempty(const char* text) {
  return text != nullptr && text[0] != '\0';
}

inline bool ylb_equals(const char* text, const char* expected) {
  return text != nullptr && std::strcmp(text, expected) == 0;
}

inline bool ylb_one_of(const char* text, std::initializer_list<const char*> allowed) {
  for (const char* word : allowed) {
    if (ylb_equals(text, word)) return true;
  }
  return false;
}

inline bool ylb_starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

/* The module names of one bundle, unique ignoring ASCII case. */
class YlbModuleNames {
 public:
  /* False, adding nothing, when an equal name is there already. */
  bool add(const char* name);
  bool contains(const char* name) const;
  size_t count() const { return lowered_.size(); }

 private:
  std::unordered_set<std::string> lowered_;
};

/* The manifest's value sets (exact case). */
bool ylb_valid_kind(const char* kind); /* "console", "gui", "web-gui" */
bool ylb_valid_operating_system(const char* os);
bool ylb_valid_architecture(const char* arch);
bool ylb_valid_gui_backend(const char* backend);
/* A valid archive path beginning "resources/web/" with at least one more byte. */
bool ylb_web_resource_path(const char* path);

/* The gui.* texts that every gui bundle needs: a main form, main and descriptor resources that are
 * valid archive paths, and a valid backend. */
bool ylb_gui_texts_valid(const char* main_form, const char* main_resource, const char* descriptor_resource,
                         const char* backend);

/* The web.* texts of a web-gui bundle; NULL stands for absent. */
struct YlbWebTexts {
  const char* entry_resource;
  const char* runtime_resource;
  const char* style_resource;
  const char* bridge_module;
  const char* bridge_routine;
  const char* bridge_version;
  const char* launch_mode;
  const char* main_form;
  const char* main_resource;
  const char* slots_module;
  const char* form_bridge_version;
};
/* Any of the four form-runtime texts is not empty. */
bool ylb_web_has_form_runtime(const YlbWebTexts& web);
/* Entry and runtime resources are web resource paths, the style resource is empty or one, bridge
 * version "1.0", launch mode "browser", bridge module and routine both given or both empty, and with a
 * form runtime a main form, a main resource that is a web resource path, a slots module and form bridge
 * version "1.0". (Archive versions and flags are the reader's.) */
bool ylb_web_texts_valid(const YlbWebTexts& web);

}  // namespace qarvi::containers

#endif
