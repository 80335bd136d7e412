// IMAGE values: creation with the source loaded when it names a local picture, loading PNG and JPEG
// files within their limits, the asset path and lookup, the properties, SetImage, Clear and Snapshot,
// and the value family record.
#include "gui/image_value.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string_view>
#include <utility>

#include "gui/image_format.h"
#include "runtime/native_resource.h"
#include "runtime/platform.h"

namespace {

using qarvi::gui::ImageKind;

// Holds at most one loaded picture in a heap payload behind a native resource value, and lets
// callers load, replace, clear, inspect and serve it. The exported functions recover the payload
// with image_of and then work on it directly. A load checks the path and extension, reads the
// file, compares its signature and makes its allocations before it touches the payload, so a
// failed load keeps the earlier picture. A successful load or Clear advances the revision, which
// is part of the asset path. The family functions wrap the exported ones and translate their
// errors.
constexpr const char* kImageType = "QARVI.IMAGE";

// ---- Errors --------------------------------------------------------------------------------------

__attribute__((format(printf, 5, 6))) bool fail(QarviImageError* error, uint32_t status, int32_t native_code,
                                                const char* code, const char* format, ...) {
  // A NULL or undersized record is left untouched, so the failure is then known only from the
  // false result. With a usable record, message must be NULL or a malloc'd text, because it is
  // freed before the new one is formatted.
  if (error == nullptr || error->struct_size < QARVI_IMAGE_ERROR_STRUCT_SIZE) return false;
  std::free(error->message);
  error->message = nullptr;
  error->status = status;
  error->native_code = native_code;
  std::snprintf(error->code, sizeof error->code, "%s", code);
  va_list args;
  va_start(args, format);
  char* message = nullptr;
  // The pointer is undefined after vasprintf fails, so it is assigned again here. If strdup fails
  // too, message stays NULL and report() falls back to the status name.
  if (vasprintf(&message, format, args) < 0) message = strdup("image failure");
  va_end(args);
  error->message = message;
  return false;
}

// Reads struct_size before initialising, so the caller must pass a record that is zeroed or
// already initialised. A message from an earlier call is freed here, since the init that follows
// would overwrite the pointer without releasing it.
void reset_error(QarviImageError* error) {
  if (error == nullptr) return;
  if (error->struct_size == QARVI_IMAGE_ERROR_STRUCT_SIZE) std::free(error->message);
  qarvi_image_error_init(error);
}

constexpr int32_t kInvalid = EINVAL;  // 22: invalid invocations, arguments and formats

bool invalid(QarviImageError* error, const char* message) {
  return fail(error, QARVI_IMAGE_INVALID_ARGUMENT, kInvalid, "QIM6100", "%s", message);
}

// Used for an empty file as well as for one whose first bytes contradict its extension.
bool format_error(QarviImageError* error, const char* path) {
  return fail(error, QARVI_IMAGE_FORMAT_ERROR, kInvalid, "QIM6104",
              "image '%s' does not match its JPG/PNG extension", path);
}

bool out_of_memory(QarviImageError* error, const char* message) {
  return fail(error, QARVI_IMAGE_OUT_OF_MEMORY, ENOMEM, "QIM6107", "%s", message);
}

// ---- The payload ---------------------------------------------------------------------------------

struct Image {
  // The four texts are owned copies and non-NULL once image_from_spec has succeeded, so later code
  // uses them without checks.
  char* form_id = nullptr;
  char* control_id = nullptr;
  char* source = nullptr;
  char* alternate_text = nullptr;
  char* loaded_path = nullptr;  // NULL when nothing is loaded
  char* asset_path = nullptr;   // NULL when nothing is loaded
  uint8_t* bytes = nullptr;     // NULL when nothing is loaded
  uint64_t size = 0;
  char mime_type[16] = {};
  char extension[5] = {};
  // The longest mode, "stretch", takes 8 bytes with its terminator.
  char scale_mode[12] = {};
  // The creation mode, kept apart because a load overwrites scale_mode with "fit" or "stretch";
  // load_source copies it back.
  char initial_scale_mode[12] = {};
  uint8_t loaded = 0;
  uint8_t keep_aspect_ratio = 1;
  uint8_t initial_keep_aspect_ratio = 1;
  // Set once the creation source has been loaded and not reset afterwards. It makes Clear return
  // to that source instead of emptying the value.
  uint8_t static_source_loaded = 0;
  // 0 until the first load or Clear, after which next_revision keeps it above 0.
  uint64_t revision = 0;
};

// Releases the picture but leaves loaded, size, mime_type and extension as they were. Callers must
// set those right afterwards, or the payload would claim a picture that is gone.
void free_loaded(Image* image) {
  std::free(image->loaded_path);
  std::free(image->asset_path);
  std::free(image->bytes);
  image->loaded_path = image->asset_path = nullptr;
  image->bytes = nullptr;
}

// Accepts a partly built payload, because unset pointers are NULL and free() ignores them;
// image_from_spec relies on this when a copy fails.
void image_free(Image* image) {
  if (image == nullptr) return;
  free_loaded(image);
  for (char* text : {image->form_id, image->control_id, image->source, image->alternate_text})
    std::free(text);
  delete image;
}

void finalize_image(void* payload, void*) {
  image_free(static_cast<Image*>(payload));
}

// Gives the payload only for a native resource whose type name equals kImageType, otherwise NULL,
// so the cast is reached for matching values alone. The Image is mutable even though the value is
// const: SetImage and Clear change the payload, not the value that refers to it.
Image* image_of(const YLValue* value) {
  if (value == nullptr || value->kind != YL_VALUE_NATIVE_RESOURCE) return nullptr;
  const char* type = yl_native_resource_type_name(value);
  if (type == nullptr || std::strcmp(type, kImageType) != 0) return nullptr;
  return static_cast<Image*>(yl_native_resource_payload(value));
}

uint64_t next_revision(uint64_t revision) {
  // Wraps from UINT64_MAX to 1, so 0 stays the mark of a value that has not changed since
  // creation.
  return revision == UINT64_MAX ? 1 : revision + 1;
}

template <size_t N>
void set_field(char (&field)[N], const char* text) {
  // A text longer than the field is cut at N - 1 characters and still terminated.
  std::snprintf(field, N, "%s", text);
}

/* The canonical scale mode of a text: "none", "fill", "stretch", "center", or "fit" for anything else. */
const char* canonical_scale_mode(const char* text) {
  // Returns the literal from this list, not the caller's text, so the result outlives the creation
  // record and can be compared with strcmp. NULL matches nothing and ends as "fit".
  for (const char* mode : {"none", "fill", "stretch", "center", "fit"})
    if (text != nullptr && yl_ascii_iequal(text, mode)) return mode;
  return "fit";
}

// ---- Loading a picture ---------------------------------------------------------------------------

/* A picture read and checked, not yet kept. */
struct Picture {
  uint8_t* bytes = nullptr;
  uint64_t size = 0;
  ImageKind kind = ImageKind::kNone;
  // Frees the bytes on every early return of load_picture; on success they have been moved out and
  // this frees NULL.
  ~Picture() { std::free(bytes); }
};

/* Closes a descriptor at the end of a scope. */
struct Descriptor {
  int fd;
  ~Descriptor() {
    // A failed open leaves -1 here, which must not be closed.
    if (fd >= 0) close(fd);
  }
};

// Takes the error number as an argument because later library calls may change errno. 0 stands for
// an unexpected end of file and is reported as EIO, since there is no system error to name.
bool read_failure(QarviImageError* error, const char* path, int number) {
  if (number == 0) number = EIO;
  return fail(error, QARVI_IMAGE_IO_ERROR, number, "QIM6103", "cannot read image '%s': %s", path,
              std::strerror(number));
}

/* Reads the whole file at `path` (checked as a path already) into *picture. The descriptor is opened
 * without blocking, so a FIFO or device in the path's place fails instead of waiting for a writer. */
bool read_picture(const char* path, ImageKind kind, Picture* picture, QarviImageError* error) {
  Descriptor file{open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0)
    return fail(error, QARVI_IMAGE_IO_ERROR, errno, "QIM6103", "cannot open image '%s': %s", path,
                std::strerror(errno));
  struct stat status {};
  // Asks about the open descriptor, not the path, so the answer concerns the file that is read
  // even if the path is replaced meanwhile.
  if (fstat(file.fd, &status) != 0) return read_failure(error, path, errno);
  if (S_ISDIR(status.st_mode)) return read_failure(error, path, EISDIR);  // its seek end is no size
  // The end offset serves as the size. A pipe cannot seek and fails here. The second seek is
  // needed because reading from the end would return 0 bytes at once.
  const off_t end = lseek(file.fd, 0, SEEK_END);
  if (end < 0 || lseek(file.fd, 0, SEEK_SET) < 0) return read_failure(error, path, errno);
  const auto size = static_cast<uint64_t>(end);
  // Tested before the allocation, so an oversized file costs no memory.
  if (size > QARVI_IMAGE_MAX_FILE_BYTES)
    return fail(error, QARVI_IMAGE_LIMIT_EXCEEDED, EFBIG, "QIM6105", "image '%s' exceeds the %u-byte limit",
                path, QARVI_IMAGE_MAX_FILE_BYTES);
  // An empty file has no signature, and malloc(0) may return NULL, which would be misreported as
  // lack of memory.
  if (size == 0) return format_error(error, path);
  picture->bytes = static_cast<uint8_t*>(std::malloc(size));
  if (picture->bytes == nullptr)
    return fail(error, QARVI_IMAGE_OUT_OF_MEMORY, ENOMEM, "QIM6107",
                "cannot allocate %zu bytes for image '%s'", static_cast<size_t>(size), path);
  // A read may deliver less than was asked: of 10 bytes, a first read of 4 leaves done at 4 and
  // the next asks for 6. Bytes appended to the file after its size was taken are not read.
  for (uint64_t done = 0; done < size;) {
    const ssize_t got = read(file.fd, picture->bytes + done, size - done);
    // A signal interrupted the call before any data arrived, so the same range is requested again.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return read_failure(error, path, got < 0 ? errno : 0);  // 0: the file shrank
    done += static_cast<uint64_t>(got);
  }
  picture->size = size;
  picture->kind = kind;
  // On a mismatch the bytes stay in *picture, whose destructor releases them in the caller.
  if (!image_signature_matches(kind, picture->bytes, size)) return format_error(error, path);
  return true;
}

/* Loads the picture at `path` (`length` bytes) and keeps it only when every step succeeded. */
bool load_picture(Image* image, const char* path, size_t length, bool keep_aspect_ratio,
                  QarviImageError* error) {
  // The length bounds the checks, but open() takes the path as a C string, so it must end with a
  // NUL at exactly `length` and hold none before it.
  const std::string_view text(path, length);
  if (!qarvi::gui::image_path_is_valid(text, QARVI_IMAGE_MAX_PATH_BYTES))
    return fail(error, QARVI_IMAGE_INVALID_ARGUMENT, kInvalid, "QIM6100",
                "SetImage path must be valid UTF-8 and no more than %u bytes", QARVI_IMAGE_MAX_PATH_BYTES);
  const ImageKind kind = qarvi::gui::image_kind_of_path(text);
  if (kind == ImageKind::kNone)
    return fail(error, QARVI_IMAGE_FORMAT_ERROR, kInvalid, "QIM6104",
                "SetImage supports only JPG, JPEG and PNG files");
  Picture picture;
  if (!read_picture(path, kind, &picture, error)) return false;
  // Only computed here and stored at the end, so a failed load uses up no number.
  const uint64_t revision = next_revision(image->revision);
  // A ".jpeg" file is also served under "jpg", so the asset path may end differently from the file
  // name.
  const char* extension = kind == ImageKind::kPng ? "png" : "jpg";
  // Form "main", control "logo" and a first load of a PNG give "__qarvi/image/main/logo/1.png".
  // The revision makes the path differ from that of the picture it replaces.
  char* asset_path = nullptr;
  if (asprintf(&asset_path, "__qarvi/image/%s/%s/%" PRIu64 ".%s", image->form_id, image->control_id, revision,
               extension) < 0)
    return out_of_memory(error, "cannot retain loaded image metadata");
  char* loaded_path = strndup(path, length);
  if (loaded_path == nullptr) {
    std::free(asset_path);
    return out_of_memory(error, "cannot retain loaded image metadata");
  }
  // First change to the payload. Nothing after this line can fail, so the old picture is dropped
  // only when its successor is complete.
  free_loaded(image);
  image->loaded_path = loaded_path;
  image->asset_path = asset_path;
  // Takes the buffer away from `picture`; otherwise its destructor would free the bytes the
  // payload now holds.
  image->bytes = std::exchange(picture.bytes, nullptr);
  image->size = picture.size;
  image->loaded = 1;
  image->keep_aspect_ratio = keep_aspect_ratio;
  image->revision = revision;
  set_field(image->extension, extension);
  set_field(image->mime_type, kind == ImageKind::kPng ? "image/png" : "image/jpeg");
  // Overrides whatever mode was set before; callers that want another mode must restore it
  // afterwards, as load_source does.
  set_field(image->scale_mode, keep_aspect_ratio ? "fit" : "stretch");
  return true;
}

/* Loads the creation source again, with the creation keep-aspect flag and scale mode. */
bool load_source(Image* image, QarviImageError* error) {
  // On failure the flag, the mode and the current picture all stay as they were.
  if (!load_picture(image, image->source, std::strlen(image->source), image->initial_keep_aspect_ratio != 0,
                    error))
    return false;
  image->static_source_loaded = 1;
  image->keep_aspect_ratio = image->initial_keep_aspect_ratio;
  // A value created with "center" has the keep-aspect flag set, so load_picture has just written
  // "fit"; this brings "center" back.
  std::memcpy(image->scale_mode, image->initial_scale_mode, sizeof image->scale_mode);
  return true;
}

/* Whether the creation source names a local picture to load now: no URL, fragment or network path, a
 * supported extension and an existing regular file. */
bool source_is_local_picture(const char* source) {
  // The text tests come first, so stat() is called only for a source that could be a local
  // picture. A false result is no error: creation then goes on with the source kept as text and
  // nothing loaded.
  const std::string_view text(source);
  if (text.empty() || text.front() == '#' || text.substr(0, 2) == "//" ||
      qarvi::gui::image_source_has_scheme(text))
    return false;
  if (qarvi::gui::image_kind_of_path(text) == ImageKind::kNone) return false;
  struct stat status {};
  // stat() follows symbolic links, so a link to a regular file counts. A missing file gives false,
  // whereas an existing file that fails to load makes creation fail.
  return stat(source, &status) == 0 && S_ISREG(status.st_mode);
}

// ---- Methods and properties ----------------------------------------------------------------------

bool set_image(Image* image, const YLValue* args, size_t count, YLValue* result, QarviImageError* error) {
  // The count is tested first because args may be NULL or too short to index.
  if (count != 2 || args[0].kind != YL_VALUE_STRING || args[1].kind != YL_VALUE_LOGICAL)
    return fail(error, QARVI_IMAGE_TYPE_ERROR, kInvalid, "QIM6102",
                "IMAGE.SetImage(path, keepAspectRatio) expects STRING and LOGICAL");
  const char* path = yl_value_string_data(&args[0]);
  const size_t length = yl_value_string_length(&args[0]);
  // The extension check sees the whole text but open() stops at the first NUL: "notes.txt", a NUL
  // and ".png" would pass as a PNG and open notes.txt.
  if (std::memchr(path, '\0', length) != nullptr)
    return invalid(error, "IMAGE.SetImage path contains an embedded NUL byte");
  if (!load_picture(image, path, length, args[1].as.logical != 0, error)) return false;
  *result = yl_value_logical(true);
  return true;
}

// Leaves *result alone, so the caller sees the null that qarvi_image_invoke stored there.
bool clear_image(Image* image, size_t count, QarviImageError* error) {
  if (count != 0) return invalid(error, "IMAGE.Clear() expects no arguments");
  // Reads the source file from disk again, so Clear can fail when that file has since gone or
  // changed; the picture shown before is then kept.
  if (image->static_source_loaded) return load_source(image, error);
  // The scale mode and keep-aspect flag survive this branch, so they still reflect the last
  // SetImage.
  free_loaded(image);
  image->loaded = 0;
  image->size = 0;
  set_field(image->mime_type, "");
  set_field(image->extension, "");
  // Advances even when nothing was loaded, so a Clear shows up as a change of revision.
  image->revision = next_revision(image->revision);
  return true;
}

// A loaded picture is named by its asset path, the key that qarvi_image_asset_for_path accepts;
// otherwise the creation source is given, which may be a URL or empty.
const char* shown_source(const Image& image) {
  return image.loaded && image.asset_path != nullptr ? image.asset_path : image.source;
}

YLValue snapshot_map(const Image& image) {
  YLValue snapshot = yl_value_map();
  if (snapshot.kind != YL_VALUE_MAP) return yl_value_null();
  // All values are built before the first insertion, so the loop below has to dispose of each one,
  // even after a failure.
  const std::pair<const char*, YLValue> entries[] = {
      {"source", yl_value_string(shown_source(image))},
      {"scaleMode", yl_value_string(image.scale_mode)},
      {"alternateText", yl_value_string(image.alternate_text)},
      {"loaded", yl_value_logical(image.loaded != 0)},
      {"keepAspectRatio", yl_value_logical(image.keep_aspect_ratio != 0)},
      {"revision", yl_value_integer(static_cast<int64_t>(image.revision))},
      {"size", yl_value_integer(static_cast<int64_t>(image.size))},
  };
  bool ok = true;
  for (auto [key, value] : entries) {
    // After the first failed insertion the remaining values are released here, because no map will
    // take them over.
    if (ok)
      ok = yl_map_set(&snapshot, yl_value_string(key), value);
    else
      yl_value_release(&value);
  }
  if (!ok) yl_value_release(&snapshot);
  return snapshot;
}

/* The property `name` into *result; false for no such property. */
bool read_property(const Image& image, const char* name, YLValue* result) {
  // Source and Path differ: Source gives the asset path or the creation source, while Path gives
  // the file last loaded, or an empty text when nothing is loaded.
  const auto is = [name](const char* property) { return yl_ascii_iequal(name, property); };
  if (is("Loaded"))
    *result = yl_value_logical(image.loaded != 0);
  else if (is("KeepAspectRatio"))
    *result = yl_value_logical(image.keep_aspect_ratio != 0);
  else if (is("ScaleMode"))
    *result = yl_value_string(image.scale_mode);
  else if (is("Source"))
    *result = yl_value_string(shown_source(image));
  else if (is("Path"))
    *result = yl_value_string(image.loaded_path != nullptr ? image.loaded_path : "");
  else if (is("MimeType"))
    *result = yl_value_string(image.mime_type);
  else if (is("Revision"))
    *result = yl_value_integer(static_cast<int64_t>(image.revision));
  else if (is("Size"))
    *result = yl_value_integer(static_cast<int64_t>(image.size));
  else
    return false;
  return true;
}

// ---- Creation ------------------------------------------------------------------------------------

char* copy_or_empty(const char* text) {
  // Lets the optional texts be NULL in the record; a NULL result therefore means that memory ran
  // out.
  return strdup(text != nullptr ? text : "");
}

/* The payload of a valid creation record with its texts copied, or NULL when they cannot be allocated. */
Image* image_from_spec(const QarviImageSpec& settings) {
  Image* image = new (std::nothrow) Image;
  if (image == nullptr) return nullptr;
  // The two identities must be non-NULL, which qarvi_image_create checks first. The four copies
  // are tested together further down.
  image->form_id = strdup(settings.form_id);
  image->control_id = strdup(settings.control_id);
  image->source = copy_or_empty(settings.source);
  image->alternate_text = copy_or_empty(settings.alternate_text);
  const char* mode = canonical_scale_mode(settings.scale_mode);
  set_field(image->scale_mode, mode);
  set_field(image->initial_scale_mode, mode);
  // Only "stretch" turns the flag off: "STRETCH" becomes "stretch" and gives 0, while "none",
  // "fill", "center" and "fit" give 1.
  image->keep_aspect_ratio = image->initial_keep_aspect_ratio = std::strcmp(mode, "stretch") != 0;
  if (image->form_id != nullptr && image->control_id != nullptr && image->source != nullptr &&
      image->alternate_text != nullptr)
    return image;
  image_free(image);
  return nullptr;
}

// ---- The value family ----------------------------------------------------------------------------

void report(const QarviImageError& error, YLValueFamilyError* out) {
  // Must run before the record is freed, since it reads the code and message from it.
  yl_value_family_error_set(out, error.code[0] != '\0' ? error.code : nullptr, "%s",
                            error.message != nullptr ? error.message : qarvi_image_status_name(error.status));
}

// Owns the error record for one call: initialised so that fail() accepts it, reported on failure,
// then freed on both paths so that no message leaks.
uint32_t family_read(const YLValue* receiver, const char* name, YLValue* result, YLValueFamilyError* out) {
  QarviImageError error;
  qarvi_image_error_init(&error);
  const bool ok = qarvi_image_get_member(receiver, name, result, &error);
  if (!ok) report(error, out);
  qarvi_image_error_free(&error);
  return ok ? YL_VALUE_FAMILY_ANSWERED : YL_VALUE_FAMILY_FAILED;
}

uint32_t family_call(YLExecutionContext* context, const YLValue* receiver, const char* name,
                     const YLValue* arguments, size_t argument_count, YLValue* result,
                     YLValueFamilyError* out) {
  QarviImageError error;
  qarvi_image_error_init(&error);
  const bool ok = qarvi_image_invoke(context, receiver, name, arguments, argument_count, result, &error);
  if (!ok) report(error, out);
  qarvi_image_error_free(&error);
  return ok ? YL_VALUE_FAMILY_ANSWERED : YL_VALUE_FAMILY_FAILED;
}

bool family_accepts(const YLValue* value) {
  return qarvi_image_value_is(value);
}

// The list ends with NULL in place of a count.
constexpr const char* kFamilyTypes[] = {kImageType, nullptr};

}  // namespace

extern "C" {

const YLValueFamily qarvi_image_value_family = {
    "IMAGE",
    YL_VALUE_FAMILY_NATIVE_RESOURCES,
    kFamilyTypes,
    family_accepts,
    family_read,
    family_call,
    {"QIM6106", "image member access failed"},
    {"QIM6106", "image method invocation failed"},
    nullptr,
};

uint32_t qarvi_image_abi_version(void) {
  return 0x10000u;
}

bool qarvi_image_abi_is_compatible(uint32_t version) {
  // Accepts exactly the version reported above, neither older nor newer ones.
  return version == 0x10000u;
}

const char* qarvi_image_status_name(QarviImageStatus status) {
  // Indexed by the status number, so the order must follow the numbering of the status constants;
  // a number past the end gives "UNKNOWN".
  static constexpr const char* kNames[] = {"OK",        "INVALID_ARGUMENT", "TYPE_ERROR",
                                           "IO_ERROR",  "FORMAT_ERROR",     "LIMIT_EXCEEDED",
                                           "NOT_FOUND", "OUT_OF_MEMORY",    "RUNTIME_ERROR"};
  return status < std::size(kNames) ? kNames[status] : "UNKNOWN";
}

// Overwrites the record without freeing a message, so it suits new records; one already in use
// goes through qarvi_image_error_free first.
void qarvi_image_error_init(QarviImageError* error) {
  if (error == nullptr) return;
  *error = QarviImageError{};
  error->struct_size = QARVI_IMAGE_ERROR_STRUCT_SIZE;
}

// Also zeroes struct_size, so fail() ignores the record until it is initialised again. A second
// call does no harm, because message is then NULL.
void qarvi_image_error_free(QarviImageError* error) {
  if (error == nullptr) return;
  std::free(error->message);
  *error = QarviImageError{};
}

void qarvi_image_spec_init(QarviImageSpec* settings) {
  if (settings == nullptr) return;
  *settings = QarviImageSpec{};
  settings->struct_size = QARVI_IMAGE_SPEC_STRUCT_SIZE;
  // The defaults are literals and the record owns no text; image_from_spec copies what it needs,
  // so the caller may drop its texts after creation.
  settings->source = "";
  settings->scale_mode = "fit";
  settings->alternate_text = "";
}

YLValue qarvi_image_create(YLExecutionContext* context, const QarviImageSpec* settings,
                           QarviImageError* error) {
  // Runs before the argument checks so that their failure lands in a fresh record.
  reset_error(error);
  if (context == nullptr || settings == nullptr || settings->struct_size < QARVI_IMAGE_SPEC_STRUCT_SIZE ||
      settings->form_id == nullptr || settings->form_id[0] == '\0' || settings->control_id == nullptr ||
      settings->control_id[0] == '\0') {
    invalid(error, "valid Image form and control identities are required");
    return yl_value_null();
  }
  Image* image = image_from_spec(*settings);
  if (image == nullptr) {
    out_of_memory(error, "cannot allocate IMAGE runtime value");
    return yl_value_null();
  }
  // Loading happens before the value exists, so a broken picture is cleaned up with image_free
  // alone.
  if (source_is_local_picture(image->source) && !load_source(image, error)) {
    image_free(image);
    return yl_value_null();
  }
  // Hands over the payload together with finalize_image, which releases it at the end of the
  // value's life.
  const YLNativeResourceDescriptor descriptor{
      YL_NATIVE_RESOURCE_DESCRIPTOR_MIN_SIZE, 0, kImageType, image, finalize_image, nullptr, 2, 0};
  YLRuntimeStatus status = YL_RUNTIME_OK;
  YLValue value = yl_native_resource_create(context, &descriptor, &status);
  if (value.kind != YL_VALUE_NATIVE_RESOURCE) {
    // Without a value nothing will finalize the payload, so it is freed here.
    image_free(image);
    fail(error, QARVI_IMAGE_RUNTIME_ERROR, 0, "QIM6106", "cannot create IMAGE runtime value: %s",
         yl_runtime_status_name(status));
    return yl_value_null();
  }
  return value;
}

bool qarvi_image_value_is(const YLValue* value) {
  return image_of(value) != nullptr;
}

bool qarvi_image_snapshot(const YLValue* value, YLValue* result, QarviImageError* error) {
  // Stored before any check, so a failed call leaves null and not the caller's old contents.
  if (result != nullptr) *result = yl_value_null();
  const Image* image = image_of(value);
  if (result == nullptr || image == nullptr) return invalid(error, "IMAGE value is required");
  *result = snapshot_map(*image);
  return result->kind == YL_VALUE_MAP || out_of_memory(error, "cannot create IMAGE snapshot");
}

bool qarvi_image_get_member(const YLValue* value, const char* name, YLValue* result, QarviImageError* error) {
  if (result != nullptr) *result = yl_value_null();
  const Image* image = image_of(value);
  if (result == nullptr || image == nullptr || name == nullptr)
    return invalid(error, "valid IMAGE member access is required");
  if (!read_property(*image, name, result))
    return fail(error, QARVI_IMAGE_NOT_FOUND, ENOENT, "QIM6106", "IMAGE has no property '%s'", name);
  return true;
}

bool qarvi_image_invoke(YLExecutionContext*, const YLValue* value, const char* name, const YLValue* arguments,
                        size_t argument_count, YLValue* result, QarviImageError* error) {
  if (result != nullptr) *result = yl_value_null();
  Image* image = image_of(value);
  if (result == nullptr || image == nullptr || name == nullptr)
    return invalid(error, "invalid IMAGE method invocation");
  // With no array the count is forced to 0, so SetImage reports wrong arguments instead of reading
  // through NULL.
  if (arguments == nullptr) argument_count = 0;
  // SetImage and Clear change the payload in place, so every value that refers to it sees the new
  // picture.
  if (yl_ascii_iequal(name, "SetImage")) return set_image(image, arguments, argument_count, result, error);
  if (yl_ascii_iequal(name, "Clear")) return clear_image(image, argument_count, error);
  if (yl_ascii_iequal(name, "Snapshot")) {
    if (argument_count != 0) return invalid(error, "IMAGE.Snapshot() expects no arguments");
    *result = snapshot_map(*image);
    return result->kind == YL_VALUE_MAP || out_of_memory(error, "cannot create IMAGE snapshot");
  }
  return fail(error, QARVI_IMAGE_NOT_FOUND, ENOENT, "QIM6106", "IMAGE has no method '%s'", name);
}

bool qarvi_image_asset_for_path(const YLValue* value, const char* path, QarviImageAsset* asset) {
  if (asset == nullptr) return false;
  *asset = QarviImageAsset{};
  const Image* image = image_of(value);
  // The comparison is exact and includes the revision: after a second load, a request for
  // ".../1.png" fails while ".../2.png" succeeds. Not found is told by false and a zeroed asset,
  // without an error record.
  if (image == nullptr || path == nullptr || !image->loaded || image->size == 0 || image->bytes == nullptr ||
      image->asset_path == nullptr || std::strcmp(image->asset_path, path) != 0)
    return false;
  // Data and mime_type are borrowed from the payload. The next successful load, a Clear or the end
  // of the value frees the bytes, so the caller must finish with them or copy them before that.
  asset->data = image->bytes;
  asset->size = image->size;
  asset->mime_type = image->mime_type;
  return true;
}

}  // extern "C"
