/* Application bundles: the error record, the manifest's value rules, the platform check and the
 * accessors. Opening and validation live in bundle_open.cpp. */
#include "containers/bundle.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "containers/archive_internal.h"
#include "containers/bundle_internal.h"
#include "runtime/platform.h"

using namespace qarvi::containers;

namespace {

// Holds what is shared by the code that opens, creates and queries bundles: error reporting, the
// rules for manifest values, and read access to an opened bundle. Failures pass through
// set_error_v, which replaces the caller's record, while the ylb_fail helpers return false so that
// a caller can report and leave in one statement. Most accessors look their key up in the
// archive's metadata through manifest, which turns a missing bundle or value into an empty text.
// The validity rules take plain texts, so creation options and stored manifests can be held to the
// same tests.
constexpr const char* kStatusNames[] = {"ok",
                                        "invalid argument",
                                        "I/O error",
                                        "bad bundle format",
                                        "corrupt bundle",
                                        "bundle limit exceeded",
                                        "invalid bundle module",
                                        "bundle link error",
                                        "bundle execution error",
                                        "bundle signature required",
                                        "invalid bundle signature",
                                        "bundle capability denied"};
// The names are indexed by status value, so a new status needs its name at the matching position.
// With twelve names, 11 is the last valid index and 12 already yields the unknown text.
constexpr uint32_t kStatusCount = sizeof kStatusNames / sizeof kStatusNames[0];

// The attribute sits on a separate declaration because GCC does not accept it after the declarator
// of a definition. Its 5 is the format parameter, and 0 says the arguments arrive as a va_list, so
// the compiler checks the format string alone.
void set_error_v(YLBundleError* error, uint32_t status, uint64_t offset, const char* code, const char* format,
                 va_list arguments) __attribute__((format(printf, 5, 0)));
void set_error_v(YLBundleError* error, uint32_t status, uint64_t offset, const char* code, const char* format,
                 va_list arguments) {
  if (error == nullptr) return;
  // The size field tells whether the record was initialised: without the expected value, message
  // may be garbage and must not be freed. The old message goes before the new one is formatted, so
  // the arguments must not point into it.
  if (error->struct_size == YL_BUNDLE_ERROR_STRUCT_SIZE) std::free(error->message);
  std::memset(error, 0, sizeof *error);
  error->struct_size = YL_BUNDLE_ERROR_STRUCT_SIZE;
  error->status = status;
  error->offset = offset;
  // Copies at most 15 characters; the sixteenth byte stays zero from the memset, which keeps a
  // longer code terminated.
  std::strncpy(error->code, code, sizeof error->code - 1);
  error->message = yla_format_message("bundle error", format, arguments);
}

/* "YLBND90NN": the code this layer gives a status. */
struct StatusCode {
  // Status 4 gives 9004 and so "YLBND9004". Five letters, at most ten digits of a 32-bit number
  // and the NUL fill the 16 bytes exactly, so no status is cut short.
  explicit StatusCode(uint32_t status) { std::snprintf(text, sizeof text, "YLBND%u", 9000 + status); }
  char text[16];
};

// Maps an archive error category to a bundle status by position: category 7 becomes 5 (limit
// exceeded) and category 9 becomes 10 (invalid signature). A category past the table, such as 12,
// counts as corrupt, so a newly added category needs an entry here to be told apart.
uint32_t status_of_category(uint32_t category) {
  static constexpr uint32_t kStatuses[] = {4, 1, 2, 3, 3, 4, 4, 5, 4, 10};
  return category < sizeof kStatuses / sizeof kStatuses[0] ? kStatuses[category]
                                                           : uint32_t{YL_BUNDLE_CORRUPT};
}

const char* text_or_empty(const char* text) {
  return text != nullptr ? text : "";
}

// Never returns NULL, which is what lets the accessors compare the result with strcmp or read its
// first character without a check. Absent and empty values cannot be told apart afterwards.
const char* manifest(const YLBundle* bundle, const char* key) {
  return bundle != nullptr ? text_or_empty(yl_archive_metadata_get(bundle->archive, key)) : "";
}

// Changes only A to Z, independent of the locale, so bytes outside ASCII keep their value. The
// text must not be NULL, since it goes straight into a std::string.
std::string ascii_lower(const char* text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

namespace qarvi::containers {

bool ylb_fail_code(YLBundleError* error, uint32_t status, uint64_t offset, const char* code,
                   const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  set_error_v(error, status, offset, code, format, arguments);
  va_end(arguments);
  return false;
}

bool ylb_fail(YLBundleError* error, uint32_t status, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // The temporary StatusCode lives until the end of this full statement, and set_error_v copies
  // its text into the record, so no pointer to it remains.
  set_error_v(error, status, 0, StatusCode(status).text, format, arguments);
  va_end(arguments);
  return false;
}

bool ylb_fail_at(YLBundleError* error, uint32_t status, uint64_t offset, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  set_error_v(error, status, offset, StatusCode(status).text, format, arguments);
  va_end(arguments);
  return false;
}

// Carries an archive failure over with its own code and offset, falling back to general texts
// where the archive gave none. The message travels as an argument of "%s", so percent signs in it
// are not read as conversions. It is formatted into the bundle record, and callers can then free
// the archive error.
bool ylb_fail_archive(YLBundleError* error, const YLArchiveError& archive_error) {
  const char* code = archive_error.code[0] != '\0' ? archive_error.code : "YLBND9004";
  const char* message = archive_error.message != nullptr ? archive_error.message : "archive error";
  return ylb_fail_code(error, status_of_category(archive_error.category), archive_error.offset, code, "%s",
                       message);
}

// Returns false when the name is already there in any ASCII case: after "App.Main", adding
// "app.main" fails and changes nothing.
bool YlbModuleNames::add(const char* name) {
  return lowered_.insert(ascii_lower(name)).second;
}

bool YlbModuleNames::contains(const char* name) const {
  return lowered_.count(ascii_lower(name)) != 0;
}

bool ylb_valid_kind(const char* kind) {
  return ylb_one_of(kind, {"console", "gui", "web-gui"});
}

bool ylb_valid_operating_system(const char* os) {
  return ylb_one_of(os, {"linux", "macos", "windows", "portable"});
}

bool ylb_valid_architecture(const char* arch) {
  return ylb_one_of(arch, {"x86_64", "arm64", "any"});
}

bool ylb_valid_gui_backend(const char* backend) {
  return ylb_one_of(backend, {"auto", "headless", "x11", "cocoa"});
}

// The length test demands something after the prefix. "resources/web/" has 14 characters and
// fails, while "resources/web/a" has 15 and passes.
bool ylb_web_resource_path(const char* path) {
  constexpr std::string_view kPrefix = "resources/web/";
  return path != nullptr && yl_archive_valid_relative_path(path) && std::strlen(path) > kPrefix.size() &&
         ylb_starts_with(path, kPrefix);
}

bool ylb_gui_texts_valid(const char* main_form, const char* main_resource, const char* descriptor_resource,
                         const char* backend) {
  return ylb_nonempty(main_form) && main_resource != nullptr &&
         yl_archive_valid_relative_path(main_resource) && descriptor_resource != nullptr &&
         yl_archive_valid_relative_path(descriptor_resource) && ylb_valid_gui_backend(backend);
}

// One form text is enough to count as having a form runtime, so a half-filled set is caught by
// ylb_web_texts_valid rather than taken for a bundle without forms.
bool ylb_web_has_form_runtime(const YlbWebTexts& web) {
  return ylb_nonempty(web.main_form) || ylb_nonempty(web.main_resource) || ylb_nonempty(web.slots_module) ||
         ylb_nonempty(web.form_bridge_version);
}

bool ylb_web_texts_valid(const YlbWebTexts& web) {
  // The style resource may be absent but must be a proper web path when given. Comparing the two
  // emptiness results accepts a bridge module and routine together or neither, and rejects one
  // without the other.
  bool base = ylb_web_resource_path(web.entry_resource) && ylb_web_resource_path(web.runtime_resource) &&
              (!ylb_nonempty(web.style_resource) || ylb_web_resource_path(web.style_resource)) &&
              ylb_equals(web.bridge_version, "1.0") && ylb_equals(web.launch_mode, "browser") &&
              ylb_nonempty(web.bridge_module) == ylb_nonempty(web.bridge_routine);
  // Without form texts the base result is final. With any of them, the main form, its resource,
  // the slots module and the version are all required.
  if (!base || !ylb_web_has_form_runtime(web)) return base;
  return ylb_nonempty(web.main_form) && ylb_web_resource_path(web.main_resource) &&
         ylb_nonempty(web.slots_module) && ylb_equals(web.form_bridge_version, "1.0");
}

}  // namespace qarvi::containers

extern "C" {

// Meant for a fresh record: whatever message holds is overwritten without being freed, because it
// may be uninitialised. Use yl_bundle_error_free on a record that has been filled.
void yl_bundle_error_init(YLBundleError* error) {
  if (error == nullptr) return;
  std::memset(error, 0, sizeof *error);
  error->struct_size = YL_BUNDLE_ERROR_STRUCT_SIZE;
}

// Clearing the pointer makes a second call harmless. It also clears struct_size, so a later
// set_error_v frees nothing and simply fills the record again.
void yl_bundle_error_free(YLBundleError* error) {
  if (error == nullptr) return;
  std::free(error->message);
  std::memset(error, 0, sizeof *error);
}

const char* yl_bundle_status_name(uint32_t status) {
  return status < kStatusCount ? kStatusNames[status] : "unknown bundle status";
}

void yl_bundle_error_print(const YLBundleError* error, FILE* stream) {
  if (error == nullptr || error->status == YL_BUNDLE_OK) return;
  if (stream == nullptr) stream = stderr;
  std::fprintf(stream, "bundle: error %s", error->code[0] != '\0' ? error->code : "YLBND9000");
  // Offset 0 doubles as "no position", so an error at the very first byte prints without one.
  if (error->offset != 0)
    std::fprintf(stream, " at byte %llu", static_cast<unsigned long long>(error->offset));
  std::fprintf(stream, ": %s\n",
               error->message != nullptr ? error->message : yl_bundle_status_name(error->status));
}

// The archive goes first because its pointer is stored in the bundle. The bundle itself is
// released with free, so it has to come from the malloc family, not from new.
void yl_bundle_close(YLBundle* bundle) {
  if (bundle == nullptr) return;
  yl_archive_free(bundle->archive);
  std::free(bundle);
}

// Judges by content and not by the declared target: a console bundle marked for linux counts as
// portable as long as no entry lies under "native/". Web-gui bundles can qualify too, whereas a
// gui bundle is refused outright.
bool yl_bundle_is_portable(const YLBundle* bundle) {
  if (bundle == nullptr || yl_bundle_is_gui_application(bundle)) return false;
  for (size_t i = 0; i < bundle->archive->entry_count; ++i) {
    if (ylb_starts_with(bundle->archive->entries[i].path, "native/")) return false;
  }
  return true;
}

bool yl_bundle_can_run_on_current_platform(const YLBundle* bundle) {
  if (bundle == nullptr) return false;
  // A portable bundle skips the target comparison. One with native files for linux and x86_64 must
  // match on both counts, so a Linux host of another architecture is refused.
  if (yl_bundle_is_portable(bundle)) return true;
  const char* os = yl_bundle_target_operating_system(bundle);
  const char* arch = yl_bundle_target_architecture(bundle);
  bool os_matches = std::strcmp(os, "portable") == 0 || std::strcmp(os, yl_platform_os_id()) == 0;
  bool arch_matches = std::strcmp(arch, "any") == 0 || std::strcmp(arch, yl_platform_arch_name()) == 0;
  return os_matches && arch_matches;
}

const char* yl_bundle_origin(const YLBundle* bundle) {
  return bundle != nullptr ? bundle->archive->origin : "";
}
const char* yl_bundle_application_name(const YLBundle* bundle) {
  return manifest(bundle, "application.name");
}
const char* yl_bundle_application_version(const YLBundle* bundle) {
  return manifest(bundle, "application.version");
}
const char* yl_bundle_entry_module(const YLBundle* bundle) {
  return manifest(bundle, "application.entry-module");
}
const char* yl_bundle_entry_routine(const YLBundle* bundle) {
  return manifest(bundle, "application.entry");
}
const char* yl_bundle_target_operating_system(const YLBundle* bundle) {
  return manifest(bundle, "target.os");
}
const char* yl_bundle_target_architecture(const YLBundle* bundle) {
  return manifest(bundle, "target.arch");
}
const char* yl_bundle_application_kind(const YLBundle* bundle) {
  const char* kind = manifest(bundle, "application.kind");
  // An absent kind reads as "console" here, while the two tests below compare the stored text
  // directly; both then answer false, which agrees with this default.
  return kind[0] != '\0' ? kind : "console";
}
bool yl_bundle_is_gui_application(const YLBundle* bundle) {
  return std::strcmp(manifest(bundle, "application.kind"), "gui") == 0;
}
bool yl_bundle_is_web_gui_application(const YLBundle* bundle) {
  return std::strcmp(manifest(bundle, "application.kind"), "web-gui") == 0;
}

const char* yl_bundle_gui_main_form(const YLBundle* bundle) {
  return manifest(bundle, "gui.main-form");
}
const char* yl_bundle_gui_main_resource(const YLBundle* bundle) {
  return manifest(bundle, "gui.main-resource");
}
const char* yl_bundle_gui_descriptor_resource(const YLBundle* bundle) {
  return manifest(bundle, "gui.descriptor-resource");
}
const char* yl_bundle_gui_backend(const YLBundle* bundle) {
  return manifest(bundle, "gui.backend");
}
bool yl_bundle_gui_allow_headless_fallback(const YLBundle* bundle) {
  // This switch and the other yes-or-no settings come from fields of the bundle, not from a
  // manifest lookup on every call.
  return bundle != nullptr && bundle->gui_headless_fallback;
}
bool yl_bundle_gui_trace_events(const YLBundle* bundle) {
  return bundle != nullptr && bundle->gui_trace_events;
}
const char* yl_bundle_web_entry_resource(const YLBundle* bundle) {
  return manifest(bundle, "web.entry-resource");
}
const char* yl_bundle_web_runtime_resource(const YLBundle* bundle) {
  return manifest(bundle, "web.runtime-resource");
}
const char* yl_bundle_web_style_resource(const YLBundle* bundle) {
  return manifest(bundle, "web.style-resource");
}
const char* yl_bundle_web_bridge_module(const YLBundle* bundle) {
  return manifest(bundle, "web.bridge-module");
}
const char* yl_bundle_web_bridge_routine(const YLBundle* bundle) {
  return manifest(bundle, "web.bridge-routine");
}
const char* yl_bundle_web_bridge_version(const YLBundle* bundle) {
  return manifest(bundle, "web.bridge-version");
}
const char* yl_bundle_web_launch_mode(const YLBundle* bundle) {
  return manifest(bundle, "web.launch-mode");
}
const char* yl_bundle_web_main_form(const YLBundle* bundle) {
  return manifest(bundle, "web.main-form");
}
const char* yl_bundle_web_main_resource(const YLBundle* bundle) {
  return manifest(bundle, "web.main-resource");
}
const char* yl_bundle_web_slots_module(const YLBundle* bundle) {
  return manifest(bundle, "web.slots-module");
}
const char* yl_bundle_web_form_bridge_version(const YLBundle* bundle) {
  return manifest(bundle, "web.form-bridge-version");
}
bool yl_bundle_web_open_browser(const YLBundle* bundle) {
  return bundle != nullptr && bundle->web_open_browser;
}
bool yl_bundle_web_exit_on_disconnect(const YLBundle* bundle) {
  return bundle != nullptr && bundle->web_exit_on_disconnect;
}
bool yl_bundle_web_has_form_runtime(const YLBundle* bundle) {
  // The main form alone decides. That suffices for texts that passed ylb_web_texts_valid, where
  // the four form texts are present together or not at all.
  return yl_bundle_web_main_form(bundle)[0] != '\0';
}

YLCapabilityMask yl_bundle_required_capabilities(const YLBundle* bundle) {
  return bundle != nullptr ? bundle->required_capabilities : 0;
}
const uint8_t* yl_bundle_id(const YLBundle* bundle) {
  return bundle != nullptr ? bundle->archive->archive_id : nullptr;
}
const uint8_t* yl_bundle_signing_id(const YLBundle* bundle) {
  return bundle != nullptr ? bundle->archive->signing_id : nullptr;
}
void yl_bundle_id_hex(const YLBundle* bundle, char* out) {
  yl_archive_id_hex(bundle != nullptr ? bundle->archive : nullptr, out);
}
void yl_bundle_signing_id_hex(const YLBundle* bundle, char* out) {
  yl_archive_signing_id_hex(bundle != nullptr ? bundle->archive : nullptr, out);
}
bool yl_bundle_is_signed(const YLBundle* bundle) {
  return bundle != nullptr && (bundle->archive->flags & YL_ARCHIVE_FLAG_SIGNED) != 0;
}
const char* yl_bundle_signature_algorithm(const YLBundle* bundle) {
  return bundle != nullptr ? text_or_empty(bundle->archive->signature_algorithm) : "";
}
const char* yl_bundle_signer_name(const YLBundle* bundle) {
  return bundle != nullptr ? text_or_empty(bundle->archive->signer_name) : "";
}

size_t yl_bundle_entry_count(const YLBundle* bundle) {
  return bundle != nullptr ? bundle->archive->entry_count : 0;
}

bool yl_bundle_entry_at(const YLBundle* bundle, size_t index, YLBundleEntryInfo* info) {
  if (info == nullptr) return false;
  // Clearing before the index test means a failed call leaves zeros, not the entry of an earlier
  // call.
  std::memset(info, 0, sizeof *info);
  // A NULL bundle has a count of 0, so every index fails here and the archive is not touched.
  if (index >= yl_bundle_entry_count(bundle)) return false;
  const YLArchiveEntry& entry = bundle->archive->entries[index];
  info->path = entry.path;
  info->kind = entry.kind;
  info->size = entry.size;
  info->sha256 = entry.sha256;
  return true;
}

const uint8_t* yl_bundle_entry_data(const YLBundle* bundle, size_t index, uint64_t* out_size) {
  // Covers a NULL bundle as well through the count of 0, which guards both dereferences below.
  bool valid = index < yl_bundle_entry_count(bundle);
  if (out_size != nullptr) *out_size = valid ? bundle->archive->entries[index].size : 0;
  return valid ? bundle->archive->entries[index].data : nullptr;
}

}  // extern "C"
