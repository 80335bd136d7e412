/* Opening application bundles: the archive opened with the application kind, then the manifest
 * validated against the entries (every bundle, then gui or web-gui specifics with their form
 * resources, then the module set), so that a bundle which opens is consistent. */
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "containers/archive_internal.h"
#include "containers/bundle.h"
#include "containers/bundle_internal.h"
#include "program/bytecode_module.h"
#include "program/semver.h"
#include "runtime/platform.h"

using namespace qarvi::containers;

namespace {

// The only process-wide state in this code. While it is null, a gui bundle, or a web-gui bundle
// with a form runtime, cannot open, because its main form cannot be checked. It is atomic so that
// a form layer may be installed while other threads open bundles.
std::atomic<YLBundleFormChecker> installed_form_checker{nullptr};

// The newline belongs to the header, so a first line such as "YLANG-GUI-APPLICATION 1.01", or one
// ending in CR LF, does not match.
constexpr std::string_view kDescriptorHeader = "YLANG-GUI-APPLICATION 1.0\n";

struct BundleCloser {
  void operator()(YLBundle* bundle) const { yl_bundle_close(bundle); }
};
using BundlePtr = std::unique_ptr<YLBundle, BundleCloser>;

struct ModuleReleaser {
  void operator()(YLBytecodeModule* module) const { yl_bytecode_module_free(module); }
};
using ModulePtr = std::unique_ptr<YLBytecodeModule, ModuleReleaser>;

// Only the two exact lower-case words are flags. "True", "1", an empty text and an absent key
// return false and leave `*out` as it was.
bool parse_flag(const char* text, bool* out) {
  if (ylb_equals(text, "true") || ylb_equals(text, "false")) {
    *out = ylb_equals(text, "true");
    return true;
  }
  return false;
}

/* The manifest of the bundle under validation; NULL for an absent key. */
class Manifest {
 public:
  explicit Manifest(const YLArchive* archive) : archive_(archive) {}
  const char* operator[](const char* key) const { return yl_archive_metadata_get(archive_, key); }

 private:
  const YLArchive* archive_;
};

/* The entry at `path` when it is a resource entry. */
const YLArchiveEntry* resource_entry(const YLArchive* archive, const char* path) {
  // An absent key arrives as a NULL path and yields no entry without a lookup. An entry of another
  // kind, such as a module stored under that path, counts as missing too.
  const YLArchiveEntry* entry = path != nullptr ? yl_archive_find_entry(archive, path) : nullptr;
  return entry != nullptr && entry->kind == YL_ARCHIVE_ENTRY_RESOURCE ? entry : nullptr;
}

/* Owns what a form check hands back. */
struct FormCheck {
  FormCheck() = default;
  // The record's three texts are freed by the destructor, so a copy would free them twice.
  FormCheck(const FormCheck&) = delete;
  FormCheck& operator=(const FormCheck&) = delete;
  ~FormCheck() {
    std::free(record.message);
    std::free(record.name);
    std::free(record.slots_module);
  }
  // Zeroed, so that when no checker has run the destructor frees only null pointers and the
  // validators can still report `record.offset`, which is then 0.
  YLBundleFormCheck record{};
};

/* Runs the installed form checker on `entry`. False with the form layer's reason (possibly empty) when
 * the resource does not open and verify, or when no form layer is installed. */
bool check_form(const YLArchiveEntry& entry, FormCheck* check, std::string* reason) {
  // The acquire load pairs with the exchange in yl_bundle_form_checker_install, so whatever the
  // installing thread set up beforehand is visible here. Loading once keeps the null test and the
  // call on the same pointer even if another thread swaps the checker in between.
  YLBundleFormChecker checker = installed_form_checker.load(std::memory_order_acquire);
  if (checker == nullptr) {
    *reason = "compiled form resources are not available in this build";
    return false;
  }
  // On success `reason` stays empty, which is how the callers come to report an identity mismatch
  // instead when one of their own later tests fails.
  if (checker(entry.path, entry.data, static_cast<size_t>(entry.size), &check->record)) return true;
  if (check->record.message != nullptr) *reason = check->record.message;
  return false;
}

// Form names match ignoring ASCII case, so a form "mainform" satisfies a manifest that says
// "MainForm". A form without a name matches nothing.
bool named(const FormCheck& check, const char* expected_name) {
  return check.record.name != nullptr && yl_ascii_iequal(check.record.name, expected_name);
}

bool has_slots_module(const FormCheck& check) {
  return check.record.slots_module != nullptr && check.record.slots_module[0] != '\0';
}

/* One descriptor key with the value its line must carry. */
struct DescriptorKey {
  // Both views borrow their text: `expected` from the manifest or the form record, `value` from
  // the descriptor entry. Keys must not outlive the archive or the FormCheck they were built from.
  std::string_view key;
  std::string_view expected;
  int lines = 0;
  std::string_view value = {};
};

/* The descriptor rules: the header line, no NUL, and for each key exactly one line "key=value" with a
 * non-empty value, equal to the expected text. Other lines do not matter. */
bool descriptor_matches(const YLArchiveEntry& entry, DescriptorKey* keys, size_t key_count) {
  std::string_view text(reinterpret_cast<const char*>(entry.data), static_cast<size_t>(entry.size));
  if (text.size() < kDescriptorHeader.size() || text.find('\0') != std::string_view::npos ||
      text.substr(0, kDescriptorHeader.size()) != kDescriptorHeader) {
    return false;
  }
  text.remove_prefix(kDescriptorHeader.size());
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline gives npos, and the whole rest must then be dropped: npos + 1
    // wraps to 0, which would remove nothing and loop forever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    for (size_t i = 0; i < key_count; ++i) {
      DescriptorKey& key = keys[i];
      // The strict size test is what demands a non-empty value: for "version" (7 bytes) the
      // shortest line counted is 9 bytes, as in "version=1", while "version=" is skipped like an
      // unrelated line. The '=' test keeps a longer key that merely begins with this one from
      // matching.
      if (line.size() > key.key.size() + 1 && line.substr(0, key.key.size()) == key.key &&
          line[key.key.size()] == '=') {
        ++key.lines;
        key.value = line.substr(key.key.size() + 1);
      }
    }
  }
  for (size_t i = 0; i < key_count; ++i) {
    // Counting lines rejects a repeated key even when both values agree; comparing `value` alone
    // would see only the last one. Zero lines means the key is missing.
    if (keys[i].lines != 1 || keys[i].value != keys[i].expected) return false;
  }
  return true;
}

bool validate_every_bundle(YLBundle* bundle, YLBundleError* error) {
  Manifest get(bundle->archive);
  const char* kind = get["application.kind"];
  // An absent or empty "application.kind" passes, but any other text must be a known kind. The
  // capability mask is parsed last and stored in the bundle, where the later validators read it,
  // so this check has to run first.
  bool valid = ylb_equals(get["archive.kind"], "application") &&
               ylb_one_of(get["archive.version"], {"1.0", "1.1", "1.2", "1.3"}) &&
               ylb_nonempty(get["application.name"]) && yl_semver_is_valid(get["application.version"]) &&
               ylb_nonempty(get["application.entry-module"]) && ylb_nonempty(get["application.entry"]) &&
               (!ylb_nonempty(kind) || ylb_valid_kind(kind)) &&
               ylb_valid_operating_system(get["target.os"]) && ylb_valid_architecture(get["target.arch"]) &&
               yla_parse_u64(get["required.capabilities"], &bundle->required_capabilities);
  return valid ||
         ylb_fail(error, YL_BUNDLE_CORRUPT, "application bundle metadata is incomplete or inconsistent");
}

bool validate_gui(YLBundle* bundle, YLBundleError* error) {
  Manifest get(bundle->archive);
  const char* main_form = get["gui.main-form"];
  const char* main_path = get["gui.main-resource"];
  const char* descriptor_path = get["gui.descriptor-resource"];
  // Narrower than the general version check: a gui bundle with archive version "1.0" or "1.3"
  // passed that one and fails here. The two flags are stored in the bundle as a side effect of the
  // test.
  bool metadata = ylb_one_of(get["archive.version"], {"1.1", "1.2"}) &&
                  ylb_gui_texts_valid(main_form, main_path, descriptor_path, get["gui.backend"]) &&
                  parse_flag(get["gui.headless-fallback"], &bundle->gui_headless_fallback) &&
                  parse_flag(get["gui.trace-events"], &bundle->gui_trace_events);
  if (!metadata)
    return ylb_fail(error, YL_BUNDLE_CORRUPT, "GUI application metadata is incomplete or inconsistent");
  const YLArchiveEntry* main_resource = resource_entry(bundle->archive, main_path);
  const YLArchiveEntry* descriptor = resource_entry(bundle->archive, descriptor_path);
  if (main_resource == nullptr || descriptor == nullptr)
    return ylb_fail(error, YL_BUNDLE_CORRUPT, "GUI application resources referenced by metadata are missing");
  FormCheck form;
  std::string reason;
  // The order matters: the name and slots module are looked at only after the checker has accepted
  // the resource.
  if (!check_form(*main_resource, &form, &reason) || !named(form, main_form) || !has_slots_module(form)) {
    return ylb_fail_at(
        error, YL_BUNDLE_CORRUPT, form.record.offset, "invalid GUI main form resource '%s': %s", main_path,
        reason.empty() ? "form identity or slots module does not match bundle metadata" : reason.c_str());
  }
  // A string_view must not be built from NULL, so the earlier checks have to come first: name and
  // version in validate_every_bundle, the gui texts and flags in the metadata test, the slots
  // module just above. The comparison is exact, so the descriptor must spell the main form as the
  // manifest does, although the form's own name may differ in case. The slots module is taken from
  // the compiled form.
  DescriptorKey keys[] = {{"application", get["application.name"]},
                          {"version", get["application.version"]},
                          {"main-form", main_form},
                          {"slots-module", form.record.slots_module},
                          {"backend", get["gui.backend"]},
                          {"headless-fallback", get["gui.headless-fallback"]},
                          {"trace-events", get["gui.trace-events"]}};
  if (!descriptor_matches(*descriptor, keys, std::size(keys)))
    return ylb_fail(error, YL_BUNDLE_CORRUPT, "GUI application descriptor does not match bundle metadata");
  if ((bundle->required_capabilities & YL_CAPABILITY_GUI) == 0)
    return ylb_fail(error, YL_BUNDLE_CORRUPT, "GUI application bundle does not declare the GUI capability");
  return true;
}

bool validate_web_form(const YLBundle* bundle, const YlbWebTexts& web, YLBundleError* error) {
  const YLArchiveEntry* main_resource = resource_entry(bundle->archive, web.main_resource);
  FormCheck form;
  std::string reason;
  // has_slots_module comes before the comparison so that a form without a slots module never
  // passes NULL to it. Unlike a gui bundle, the slots module is compared with the manifest
  // directly, ignoring ASCII case, and no descriptor is involved. A missing resource is reported
  // here as well, with offset 0.
  if (main_resource == nullptr || !check_form(*main_resource, &form, &reason) ||
      !named(form, web.main_form) || !has_slots_module(form) ||
      !yl_ascii_iequal(form.record.slots_module, web.slots_module)) {
    return ylb_fail_at(
        error, YL_BUNDLE_CORRUPT, form.record.offset, "invalid web main form resource '%s': %s",
        web.main_resource,
        reason.empty() ? "form identity or slots module does not match web metadata" : reason.c_str());
  }
  return true;
}

bool validate_web_gui(YLBundle* bundle, YLBundleError* error) {
  Manifest get(bundle->archive);
  // Filled by position: the order must follow the fields of YlbWebTexts. All are `const char*`, so
  // the compiler would not notice two swapped keys.
  YlbWebTexts web{get["web.entry-resource"], get["web.runtime-resource"],   get["web.style-resource"],
                  get["web.bridge-module"],  get["web.bridge-routine"],     get["web.bridge-version"],
                  get["web.launch-mode"],    get["web.main-form"],          get["web.main-resource"],
                  get["web.slots-module"],   get["web.form-bridge-version"]};
  // One non-empty form text commits the bundle to the full set and to archive version "1.3". A
  // manifest with only "web.slots-module" therefore fails, while one with none of the four may be
  // "1.2" or "1.3".
  bool forms = ylb_web_has_form_runtime(web);
  const char* version = get["archive.version"];
  bool metadata = (forms ? ylb_equals(version, "1.3") : ylb_one_of(version, {"1.2", "1.3"})) &&
                  ylb_web_texts_valid(web) &&
                  parse_flag(get["web.open-browser"], &bundle->web_open_browser) &&
                  parse_flag(get["web.exit-on-disconnect"], &bundle->web_exit_on_disconnect);
  if (!metadata)
    return ylb_fail(error, YL_BUNDLE_CORRUPT, "web-gui application metadata is incomplete or inconsistent");
  // The style resource is optional, but once named it must exist like the other two.
  if (resource_entry(bundle->archive, web.entry_resource) == nullptr ||
      resource_entry(bundle->archive, web.runtime_resource) == nullptr ||
      (ylb_nonempty(web.style_resource) && resource_entry(bundle->archive, web.style_resource) == nullptr)) {
    return ylb_fail(error, YL_BUNDLE_CORRUPT, "web-gui resources referenced by metadata are missing");
  }
  if (forms && !validate_web_form(bundle, web, error)) return false;
  if ((bundle->required_capabilities & YL_CAPABILITY_GUI) == 0)
    return ylb_fail(error, YL_BUNDLE_CORRUPT, "web-gui bundle does not declare the GUI capability");
  return true;
}

/* Loads every module entry once: names unique, masks joined, the count and the entry module checked. */
bool validate_modules(const YLBundle* bundle, YLBundleError* error) {
  const YLArchive* archive = bundle->archive;
  const char* entry_module = yl_archive_metadata_get(archive, "application.entry-module");
  YlbModuleNames names;
  YLCapabilityMask joined = 0;
  bool entry_found = false;
  for (size_t i = 0; i < archive->entry_count; ++i) {
    const YLArchiveEntry& entry = archive->entries[i];
    if (entry.kind != YL_ARCHIVE_ENTRY_MODULE) continue;
    YLBytecodeError bytecode_error;
    yl_bytecode_error_init(&bytecode_error);
    // The module is loaded only for its name and capabilities and is freed at the end of each
    // pass, so `name` must not be kept beyond it.
    ModulePtr module(yl_bytecode_load_memory(entry.data, static_cast<size_t>(entry.size), archive->origin,
                                             nullptr, &bytecode_error));
    if (module == nullptr) {
      // The message belongs to `bytecode_error`, so it has to be formatted into the bundle error
      // before that record is freed.
      ylb_fail_at(error, YL_BUNDLE_INVALID_MODULE, bytecode_error.offset, "invalid bundle module '%s': %s",
                  entry.path, bytecode_error.message != nullptr ? bytecode_error.message : "bytecode error");
      yl_bytecode_error_free(&bytecode_error);
      return false;
    }
    yl_bytecode_error_free(&bytecode_error);
    const char* name = yl_bytecode_module_name(module.get());
    // "App" and "app" count as the same module. Because a duplicate ends the loop, `names.count()`
    // afterwards equals the number of module entries.
    if (!names.add(name)) {
      return ylb_fail(error, YL_BUNDLE_INVALID_MODULE,
                      "module '%s' appears more than once in the application bundle", name);
    }
    joined |= yl_bytecode_module_required_capabilities(module.get());
    entry_found = entry_found || yl_ascii_iequal(name, entry_module);
  }
  // The GUI capability comes from the application kind, even if no module asks for it. Without
  // this step such a bundle would fail the equality below, since its manifest has to declare the
  // bit.
  if (yl_bundle_is_gui_application(bundle) || yl_bundle_is_web_gui_application(bundle))
    joined |= YL_CAPABILITY_GUI;
  uint64_t declared_count = 0;
  // The masks must be equal, not merely sufficient: if two modules need 0x1 and 0x4, a console
  // manifest must declare 0x5, and both 0x1 and 0x7 are refused. Likewise, three module entries
  // with a "module.count" of 2 fail.
  bool consistent = names.count() > 0 && entry_found &&
                    yla_parse_u64(yl_archive_metadata_get(archive, "module.count"), &declared_count) &&
                    declared_count == names.count() && joined == bundle->required_capabilities;
  return consistent ||
         ylb_fail(error, YL_BUNDLE_INVALID_MODULE,
                  "bundle module set, entry module, count, or capabilities do not match metadata");
}

// The general check runs first because the others rely on its texts and on the parsed mask. The
// module check comes last, comparing the modules with that mask. The first failure fills `error`
// and stops the rest.
bool validate_open_bundle(YLBundle* bundle, YLBundleError* error) {
  if (!validate_every_bundle(bundle, error)) return false;
  if (yl_bundle_is_gui_application(bundle) && !validate_gui(bundle, error)) return false;
  if (yl_bundle_is_web_gui_application(bundle) && !validate_web_gui(bundle, error)) return false;
  return validate_modules(bundle, error);
}

/* Wraps an opened archive (or its failure) into a validated bundle. */
YLBundle* bundle_from_archive(YLArchive* archive, YLArchiveError* archive_error, YLBundleError* error) {
  if (archive == nullptr) {
    // Translated before the archive error is freed, since the bundle message is made from its
    // text.
    ylb_fail_archive(error, *archive_error);
    yl_archive_error_free(archive_error);
    return nullptr;
  }
  yl_archive_error_free(archive_error);
  // Zeroed memory leaves the gui and web flags false for a bundle whose kind never parses them.
  BundlePtr bundle(static_cast<YLBundle*>(yl_xcalloc(1, sizeof(YLBundle))));
  // From here the bundle holds the archive, and a failed validation closes it through BundlePtr.
  // Only a bundle that passed is released to the caller.
  bundle->archive = archive;
  return validate_open_bundle(bundle.get(), error) ? bundle.release() : nullptr;
}

}  // namespace

extern "C" {

YLBundleFormChecker yl_bundle_form_checker_install(YLBundleFormChecker checker) {
  // Returns the checker that was installed before, so a caller can put it back later; passing NULL
  // removes the current one. The swap is a single atomic step, so two concurrent installs cannot
  // both receive the same predecessor from one installation.
  return installed_form_checker.exchange(checker, std::memory_order_acq_rel);
}

YLBundle* yl_bundle_open(const char* path, YLBundleError* error) {
  YLArchiveError archive_error;
  yl_archive_error_init(&archive_error);
  YLArchive* archive = yl_archive_open_file(path, YL_ARCHIVE_KIND_APPLICATION, &archive_error);
  return bundle_from_archive(archive, &archive_error, error);
}

YLBundle* yl_bundle_open_memory(const void* bytes, size_t size, const char* origin, YLBundleError* error) {
  YLArchiveError archive_error;
  yl_archive_error_init(&archive_error);
  // A NULL or empty origin is replaced by a placeholder, so the archive has a name to go by; the
  // archive's origin is also what validate_modules hands to the bytecode loader for each module.
  YLArchive* archive =
      yl_archive_open_memory(bytes, size, ylb_nonempty(origin) ? origin : "<memory-application>",
                             YL_ARCHIVE_KIND_APPLICATION, &archive_error);
  return bundle_from_archive(archive, &archive_error, error);
}

}  // extern "C"
