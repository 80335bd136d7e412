/* Standalone images: the error record, the footer's checks, the verified opening of the embedded
 * bundle (from the file, or from memory for the fuzz target) and its run. Writing lives in
 * standalone_create.cpp. */
#include "containers/standalone.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "containers/archive_internal.h"
#include "containers/standalone_internal.h"
#include "runtime/owned_record.h"
#include "runtime/platform.h"
#include "runtime/sha256.h"

using namespace qarvi::containers;

namespace {

// Indexed directly by status number, so the order must follow YLStandaloneStatus: entry 7 is the
// integrity mismatch. yl_standalone_status_name reads it, and the table's length sets the highest
// known status.
constexpr const char* kStatusNames[] = {"ok",
                                        "invalid argument",
                                        "I/O error",
                                        "bad standalone format",
                                        "unsupported standalone version",
                                        "corrupt standalone image",
                                        "standalone size limit exceeded",
                                        "standalone integrity mismatch",
                                        "standalone target mismatch",
                                        "invalid embedded bundle",
                                        "standalone execution error"};
// 11 entries, so statuses 0 to 10 are known and anything from 11 up takes the fallback text or an
// empty code.
constexpr uint32_t kStatusCount = sizeof kStatusNames / sizeof kStatusNames[0];
/* An execution error shares the code of an invalid embedded bundle. */
constexpr const char* kStatusCodes[] = {"",         "YLSA9201", "YLSA9202", "YLSA9203",
                                        "YLSA9204", "YLSA9205", "YLSA9206", "YLSA9207",
                                        "YLSA9208", "YLSA9209", "YLSA9209"};
// Compares the lengths only: a status added to one table alone stops the build, while two entries
// in the wrong order would still compile.
static_assert(sizeof kStatusCodes / sizeof kStatusCodes[0] == kStatusCount, "one code per status");

// Held as 64 bits so that size - kFooterSize and the sum of the image's parts are computed in the
// width of a file size.
constexpr uint64_t kFooterSize = YL_STANDALONE_FOOTER_SIZE;

// Declared apart from the definition to carry the format attribute. The 0 says that the arguments
// arrive as a va_list, so the format string is checked but not the argument types.
void set_error_v(YLStandaloneError* error, uint32_t status, uint64_t offset, const char* format,
                 va_list arguments) __attribute__((format(printf, 4, 0)));
// Replaces whatever the record held. The old message is freed before the new one is formatted, so
// no argument may point into error->message.
void set_error_v(YLStandaloneError* error, uint32_t status, uint64_t offset, const char* format,
                 va_list arguments) {
  if (error == nullptr) return;
  // Only a matching struct_size marks the message pointer as one the record owns. A record that
  // was never initialised holds an arbitrary pointer there, which must not reach free.
  if (error->struct_size == YL_STANDALONE_ERROR_STRUCT_SIZE) std::free(error->message);
  std::memset(error, 0, sizeof *error);
  error->struct_size = YL_STANDALONE_ERROR_STRUCT_SIZE;
  error->status = status;
  error->offset = offset;
  // The copy stops one byte short of the array, and the memset above has already put a NUL in that
  // last byte. Status 10 stores "YLSA9209", and status 11 would store an empty code.
  std::strncpy(error->code, status < kStatusCount ? kStatusCodes[status] : "", sizeof error->code - 1);
  error->message = yla_format_message("standalone error", format, arguments);
}

/* A bundle error record that frees itself. */
using BundleError = qarvi::OwnedRecord<YLBundleError, yl_bundle_error_init, yl_bundle_error_free>;

// Lets BundlePtr close an opened bundle on every early return. unique_ptr does not call it for
// NULL, so a failed open needs no special case.
struct BundleCloser {
  void operator()(YLBundle* bundle) const { yl_bundle_close(bundle); }
};
using BundlePtr = std::unique_ptr<YLBundle, BundleCloser>;

/* SHA-256 of `length` bytes of the file from `offset`, read in chunks. */
bool hash_file_range(const char* path, uint64_t offset, uint64_t length, uint8_t digest[32],
                     YLStandaloneError* error) {
  // A stream of its own, closed on each return path, so hashing does not depend on a position left
  // by another read.
  YlsaFile file(yl_platform_fopen(path, "rb"));
  if (file == nullptr) return ylsa_fail(error, 2, 0, "cannot open '%s': %s", path, std::strerror(errno));
  if (!yl_file_seek_u64(file.get(), offset))
    return ylsa_fail(error, 2, 0, "cannot seek in '%s': %s", path, std::strerror(errno));
  YlaBytes buffer(static_cast<uint8_t*>(yl_xmalloc(kYlsaChunkSize)));
  YLSha256 context;
  yl_sha256_init(&context);
  for (uint64_t done = 0; done < length;) {
    // The last request is cut to what remains of the range. Without this the digest of the
    // launcher would run on into the bundle bytes that follow it.
    size_t wanted = static_cast<size_t>(std::min<uint64_t>(kYlsaChunkSize, length - done));
    size_t got = std::fread(buffer.get(), 1, wanted, file.get());
    // Saved at once, because the hashing calls below could change errno before the failure is
    // reported.
    int read_error = errno;
    yl_sha256_update(&context, buffer.get(), got);
    // Counted before the short-read test so that the reported offset is where the data stopped: a
    // range from 1000 that yields 300 bytes fails at byte 1300.
    done += got;
    // fread returns less than asked only at an error or at the end of the file, and ferror tells
    // the two apart. errno has no meaning for a plain end of file, hence the fixed text.
    if (got < wanted) {
      const char* reason = std::ferror(file.get()) ? std::strerror(read_error) : "unexpected end of file";
      return ylsa_fail(error, 2, offset + done, "cannot read '%s': %s", path, reason);
    }
  }
  yl_sha256_final(&context, digest);
  return true;
}

/* Where the bytes of an image come from. The checks of inspection and opening are the same for every
 * source; only reading differs. */
class ImageSource {
 public:
  // Virtual so that a source can be destroyed through this base.
  virtual ~ImageSource() = default;
  /* The path, or the origin of a memory image; also the embedded bundle's origin. */
  virtual const char* name() const = 0;
  // Comes first: the size it yields is what the footer is located by and checked against.
  virtual bool measure(uint64_t* size, YLStandaloneError* error) const = 0;
  // Needs a size of at least kFooterSize, because the footer starts at size - kFooterSize. inspect
  // tests this before calling.
  virtual bool read_footer(uint64_t size, uint8_t footer[kFooterSize], YLStandaloneError* error) const = 0;
  // Like load, expects a range already accepted by parse_footer. The memory source does no bounds
  // check of its own.
  virtual bool hash(uint64_t offset, uint64_t length, uint8_t digest[32], YLStandaloneError* error) const = 0;
  /* `length` bytes from `offset`, kept in `storage` when they had to be read. */
  virtual const uint8_t* load(uint64_t offset, uint64_t length, YlaBytes* storage,
                              YLStandaloneError* error) const = 0;
};

// Keeps only the borrowed path, which must outlive the source. The footer read, each hash and the
// load open and close their own stream, so no position or handle is shared between the steps.
class FileSource final : public ImageSource {
 public:
  explicit FileSource(const char* path) : path_(path) {}
  const char* name() const override { return path_; }

  bool measure(uint64_t* size, YLStandaloneError* error) const override {
    // ylsa_fail returns false, so the expression is true on success and otherwise records the
    // error and yields false.
    return yl_platform_file_size(path_, size) || ylsa_fail(error, 2, 0, "cannot inspect '%s'", path_);
  }

  bool read_footer(uint64_t size, uint8_t footer[kFooterSize], YLStandaloneError* error) const override {
    YlsaFile file(yl_platform_fopen(path_, "rb"));
    if (file == nullptr) return ylsa_fail(error, 2, 0, "cannot open '%s': %s", path_, std::strerror(errno));
    // The seek and the full count are tested together: either failure leaves the footer incomplete
    // and is reported at the footer's start.
    if (!yl_file_seek_u64(file.get(), size - kFooterSize) ||
        std::fread(footer, 1, kFooterSize, file.get()) != kFooterSize) {
      return ylsa_fail(error, 2, size - kFooterSize, "cannot read standalone footer from '%s'", path_);
    }
    return true;
  }

  bool hash(uint64_t offset, uint64_t length, uint8_t digest[32], YLStandaloneError* error) const override {
    return hash_file_range(path_, offset, length, digest, error);
  }

  const uint8_t* load(uint64_t offset, uint64_t length, YlaBytes* storage,
                      YLStandaloneError* error) const override {
    YlsaFile file(yl_platform_fopen(path_, "rb"));
    if (file == nullptr) {
      ylsa_fail(error, 2, 0, "cannot open '%s': %s", path_, std::strerror(errno));
      return nullptr;
    }
    if (!yl_file_seek_u64(file.get(), offset)) {
      ylsa_fail(error, 2, 0, "cannot seek to embedded bundle in '%s'", path_);
      return nullptr;
    }
    // The cast loses nothing, since the footer check has limited the bundle to 1 GiB. The caller's
    // storage takes ownership and must outlive the returned pointer.
    storage->reset(static_cast<uint8_t*>(yl_xmalloc(static_cast<size_t>(length))));
    if (std::fread(storage->get(), 1, static_cast<size_t>(length), file.get()) != length) {
      // Drops the partly filled buffer, so that a NULL result comes with empty storage.
      storage->reset();
      ylsa_fail(error, 2, offset, "cannot read embedded bundle from '%s'", path_);
      return nullptr;
    }
    return storage->get();
  }

 private:
  const char* path_;
};

// Reads an image that is already in memory, without copying it. The bytes and the origin are
// borrowed and must stay valid while the source is in use.
class MemorySource final : public ImageSource {
 public:
  MemorySource(const uint8_t* bytes, size_t size, const char* origin)
      : bytes_(bytes), size_(size), origin_(origin) {}
  const char* name() const override { return origin_; }

  bool measure(uint64_t* size, YLStandaloneError*) const override {
    *size = size_;
    return true;
  }

  bool read_footer(uint64_t size, uint8_t footer[kFooterSize], YLStandaloneError*) const override {
    // Cannot start before the buffer: inspect has refused a size below 160, and size here is the
    // value measure returned.
    std::memcpy(footer, bytes_ + (size - kFooterSize), kFooterSize);
    return true;
  }

  bool hash(uint64_t offset, uint64_t length, uint8_t digest[32], YLStandaloneError*) const override {
    yl_sha256(bytes_ + offset, static_cast<size_t>(length), digest);
    return true;
  }

  const uint8_t* load(uint64_t offset, uint64_t, YlaBytes*, YLStandaloneError*) const override {
    // Points into the image itself and leaves the storage argument empty, so the bytes stay the
    // property of whoever supplied the image.
    return bytes_ + offset;
  }

 private:
  const uint8_t* bytes_;
  size_t size_;
  const char* origin_;
};

// Ties the footer's fields to each other and to the measured size. With a launcher of 1000 bytes
// and a bundle of 500, the bundle offset must be 1000 and the file exactly 1660 bytes. Flags may
// be only 2 or 3, since bit 1 is required and nothing above 3 is accepted. Once this passes, the
// launcher and bundle ranges lie inside the image and hash and load can use them unchecked.
bool footer_consistent(const uint8_t* footer, uint64_t size) {
  uint32_t flags = yla_load_u32(footer + 16);
  uint64_t launcher = yla_load_u64(footer + 32);
  uint64_t bundle = yla_load_u64(footer + 48);
  // The sizes are bounded before they are added, so the sum cannot wrap.
  return yla_load_u32(footer + 12) == kFooterSize && flags <= 3 &&
         (flags & YL_STANDALONE_FLAG_REQUIRED) != 0 && yla_load_u32(footer + 20) == 0 &&
         yla_load_u32(footer + 28) == 0 && yla_load_u64(footer + 152) == 0 && launcher >= 1 &&
         launcher <= YL_STANDALONE_MAX_LAUNCHER_BYTES && bundle >= 1 &&
         bundle <= YL_STANDALONE_MAX_BUNDLE_BYTES && yla_load_u64(footer + 40) == launcher &&
         launcher + bundle + kFooterSize == size;
}

/* The footer's checks, in their order, then the information record filled from it. */
bool parse_footer(const uint8_t* footer, uint64_t size, YLStandaloneInfo* info, YLStandaloneError* error) {
  // Errors are placed by absolute position in the image: for 1660 bytes the footer starts at 1500,
  // so a format version error is reported at 1508 and a VM ABI error at 1524.
  const uint64_t at = size - kFooterSize;
  // Tested first so that an ordinary file is reported as having no standalone footer (status 3)
  // and not as a damaged image (status 5).
  if (std::memcmp(footer, YL_STANDALONE_MAGIC, 8) != 0)
    return ylsa_fail(error, 3, at, "standalone footer magic is not present");
  unsigned format_major = yla_load_u16(footer + 8);
  unsigned format_minor = yla_load_u16(footer + 10);
  if (format_major != YL_STANDALONE_FORMAT_MAJOR || format_minor != YL_STANDALONE_FORMAT_MINOR)
    return ylsa_fail(error, 4, at + 8, "unsupported standalone format %u.%u", format_major, format_minor);
  unsigned vm_major = yla_load_u16(footer + 24);
  unsigned vm_minor = yla_load_u16(footer + 26);
  // The major must match exactly, while a lower minor is accepted: a footer asking for 1.12 or 1.3
  // passes, and one asking for 1.13 or 2.0 is refused.
  if (vm_major != YL_STANDALONE_VM_ABI_MAJOR || vm_minor > YL_STANDALONE_VM_ABI_MINOR) {
    return ylsa_fail(error, 4, at + 24, "standalone requires YVM ABI %u.%u but this launcher provides %u.%u",
                     vm_major, vm_minor, YL_STANDALONE_VM_ABI_MAJOR, YL_STANDALONE_VM_ABI_MINOR);
  }
  if (!footer_consistent(footer, size))
    return ylsa_fail(error, 5, at, "standalone footer fields are inconsistent");
  // Filled only after every check has passed, so a refused footer leaves the caller's record as it
  // was. struct_size is not touched.
  info->format_major = static_cast<uint16_t>(format_major);
  info->format_minor = static_cast<uint16_t>(format_minor);
  info->vm_abi_major = static_cast<uint16_t>(vm_major);
  info->vm_abi_minor = static_cast<uint16_t>(vm_minor);
  info->flags = yla_load_u32(footer + 16);
  info->launcher_size = yla_load_u64(footer + 32);
  info->bundle_offset = yla_load_u64(footer + 40);
  info->bundle_size = yla_load_u64(footer + 48);
  // Cannot wrap, as both terms were bounded by footer_consistent.
  info->bundle_end = info->bundle_offset + info->bundle_size;
  info->total_size = size;
  std::memcpy(info->launcher_sha256, footer + 56, 32);
  std::memcpy(info->bundle_sha256, footer + 88, 32);
  std::memcpy(info->bundle_id, footer + 120, 32);
  return true;
}

// Reads no more than the size and the footer. A NULL path given to a public function is caught
// here, before the source uses it.
bool inspect(const ImageSource& source, YLStandaloneInfo* info, YLStandaloneError* error) {
  const char* name = source.name();
  if (name == nullptr || name[0] == '\0' || info == nullptr ||
      info->struct_size < YL_STANDALONE_INFO_STRUCT_SIZE)
    return ylsa_fail(error, 1, 0, "standalone path and initialized information structure are required");
  uint64_t size = 0;
  if (!source.measure(&size, error)) return false;
  // Keeps size - kFooterSize from wrapping in the steps below. A file of exactly 160 bytes gets
  // past this test but cannot pass the footer checks, which want at least one launcher byte and
  // one bundle byte.
  if (size < kFooterSize)
    return ylsa_fail(error, 3, 0, "file is too small to contain a Qarvi standalone footer");
  uint8_t footer[kFooterSize];
  return source.read_footer(size, footer, error) && parse_footer(footer, size, info, error);
}

/* Both digests against the footer (the launcher's only when the footer asks for it). */
bool check_digests(const ImageSource& source, const YLStandaloneInfo& info, YLStandaloneError* error) {
  uint8_t digest[32];
  // Without this flag a changed launcher goes unnoticed here. The bundle digest below is compared
  // whatever the flags say.
  if ((info.flags & YL_STANDALONE_FLAG_VERIFY_LAUNCHER) != 0) {
    if (!source.hash(0, info.launcher_size, digest, error)) return false;
    if (std::memcmp(digest, info.launcher_sha256, 32) != 0)
      return ylsa_fail(error, 7, 0, "standalone launcher SHA-256 does not match its footer");
  }
  if (!source.hash(info.bundle_offset, info.bundle_size, digest, error)) return false;
  if (std::memcmp(digest, info.bundle_sha256, 32) != 0) {
    return ylsa_fail(error, 7, info.bundle_offset,
                     "embedded application bundle SHA-256 does not match its footer");
  }
  return true;
}

/* The embedded bundle after the digests have passed: opened from memory with the image's name as its
 * origin, then held against the footer's identity, the host and the policy. */
YLBundle* open_embedded(const ImageSource& source, const YLStandaloneInfo& info,
                        const YLBundleVerifyPolicy* policy, bool require_platform, YLStandaloneError* error) {
  BundleError bundle_error;
  // Owns the bundle until the release at the end, so each failed check below closes it on return.
  BundlePtr bundle;
  {
    // Lives only in this block: bytes read from a file are freed before the bundle is checked or
    // handed to the caller.
    YlaBytes storage;
    const uint8_t* bytes = source.load(info.bundle_offset, info.bundle_size, &storage, error);
    if (bytes == nullptr) return nullptr;
    bundle.reset(yl_bundle_open_memory(bytes, static_cast<size_t>(info.bundle_size), source.name(),
                                       &bundle_error.record));
  }
  if (bundle == nullptr) {
    // The offset is passed on as the bundle layer reported it, without adding the bundle's
    // position in the image.
    ylsa_fail_with_bundle(error, 9, bundle_error.record.offset, "cannot open embedded application bundle",
                          bundle_error.record);
    return nullptr;
  }
  // A separate check from the SHA-256 of the bundle's bytes: this one compares the identity
  // reported by the opened bundle with the one recorded in the footer.
  if (std::memcmp(yl_bundle_id(bundle.get()), info.bundle_id, 32) != 0) {
    ylsa_fail(error, 7, info.bundle_offset, "embedded application bundle identity does not match its footer");
    return nullptr;
  }
  // Skipped for yl_standalone_verify, so an image built for another system can be verified on this
  // host. The offset reported is launcher_size, which the footer check made equal to the start of
  // the bundle.
  if (require_platform && !yl_bundle_can_run_on_current_platform(bundle.get())) {
    ylsa_fail(error, 8, info.launcher_size, "embedded bundle targets %s-%s but this launcher is %s-%s",
              yl_bundle_target_operating_system(bundle.get()), yl_bundle_target_architecture(bundle.get()),
              yl_platform_os_id(), yl_platform_arch_name());
    return nullptr;
  }
  YLBundleVerifyPolicy default_policy;
  yl_bundle_verify_policy_init(&default_policy);
  if (!yl_bundle_verify(bundle.get(), policy != nullptr ? policy : &default_policy, &bundle_error.record)) {
    ylsa_fail_with_bundle(error, 9, bundle_error.record.offset,
                          "embedded application bundle verification failed", bundle_error.record);
    return nullptr;
  }
  // Hands ownership to the caller, who must close the bundle.
  return bundle.release();
}

// The common path behind verifying, opening and running: footer, then digests, then the bundle.
// The order matters, because the digests use ranges that the footer check has bounded, and the
// bundle is parsed only once its bytes match. A caller's info is filled as soon as the footer
// passes, so it may hold values even when NULL is returned.
YLBundle* open_verified_bundle(const ImageSource& source, YLStandaloneInfo* caller_info,
                               const YLBundleVerifyPolicy* policy, bool require_platform,
                               YLStandaloneError* error) {
  // Stands in when the caller wants no information, since the later steps need the ranges in any
  // case.
  YLStandaloneInfo own_info;
  yl_standalone_info_init(&own_info);
  YLStandaloneInfo* info = caller_info != nullptr ? caller_info : &own_info;
  // Tested before inspect, which would refuse the record too but with a message that also blames
  // the path.
  if (info->struct_size < YL_STANDALONE_INFO_STRUCT_SIZE) {
    ylsa_fail(error, 1, 0, "standalone information structure is too small");
    return nullptr;
  }
  if (!inspect(source, info, error) || !check_digests(source, *info, error)) return nullptr;
  return open_embedded(source, *info, policy, require_platform, error);
}

}  // namespace

namespace qarvi::containers {

// Always returns false, so that a bool function can fail in one return statement. With a NULL
// error it still returns false and records nothing.
bool ylsa_fail(YLStandaloneError* error, uint32_t status, uint64_t offset, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  set_error_v(error, status, offset, format, arguments);
  va_end(arguments);
  return false;
}

// Joins the failed step and the bundle layer's reason as "what: message". The text is formatted
// into the standalone error's own message, so the bundle error can be freed afterwards.
bool ylsa_fail_with_bundle(YLStandaloneError* error, uint32_t status, uint64_t offset, const char* what,
                           const YLBundleError& bundle_error) {
  const char* message = bundle_error.message;
  // The text goes through "%s", so a percent sign in it is not taken as a conversion.
  if (message == nullptr || message[0] == '\0') return ylsa_fail(error, status, offset, "%s", what);
  return ylsa_fail(error, status, offset, "%s: %s", what, message);
}

YLBundle* ylsa_open_memory_image(const uint8_t* bytes, size_t size, const char* origin, bool require_platform,
                                 YLStandaloneInfo* info, YLStandaloneError* error) {
  // NULL bytes with size 0 are let through here and end in inspect as too small for a footer,
  // provided that origin and info are valid.
  if (bytes == nullptr && size != 0) {
    ylsa_fail(error, 1, 0, "standalone path and initialized information structure are required");
    return nullptr;
  }
  return open_verified_bundle(MemorySource(bytes, size, origin), info, nullptr, require_platform, error);
}

}  // namespace qarvi::containers

extern "C" {

// Does not free a message already held, so a record in use goes through yl_standalone_error_free
// first.
void yl_standalone_error_init(YLStandaloneError* error) {
  if (error == nullptr) return;
  std::memset(error, 0, sizeof *error);
  error->struct_size = YL_STANDALONE_ERROR_STRUCT_SIZE;
}

void yl_standalone_error_free(YLStandaloneError* error) {
  if (error == nullptr) return;
  std::free(error->message);
  // Clears the pointer along with the rest, so freeing twice is harmless. struct_size becomes 0,
  // but the record can be reused, because set_error_v writes the size again.
  std::memset(error, 0, sizeof *error);
}

const char* yl_standalone_status_name(uint32_t status) {
  return status < kStatusCount ? kStatusNames[status] : "unknown standalone status";
}

void yl_standalone_error_print(const YLStandaloneError* error, FILE* stream) {
  if (error == nullptr || error->status == YL_STANDALONE_OK) return;
  if (stream == nullptr) stream = stderr;
  std::fprintf(stream, "standalone: error %s", error->code[0] != '\0' ? error->code : "YLSA9200");
  // Offset 0 doubles as "no offset": a launcher digest mismatch, reported at 0, prints no
  // position.
  if (error->offset != 0)
    std::fprintf(stream, " at byte %llu", static_cast<unsigned long long>(error->offset));
  std::fprintf(stream, ": %s\n",
               error->message != nullptr ? error->message : yl_standalone_status_name(error->status));
}

void yl_standalone_info_init(YLStandaloneInfo* info) {
  if (info == nullptr) return;
  std::memset(info, 0, sizeof *info);
  info->struct_size = YL_STANDALONE_INFO_STRUCT_SIZE;
}

void yl_standalone_create_options_init(YLStandaloneCreateOptions* options) {
  if (options == nullptr) return;
  std::memset(options, 0, sizeof *options);
  options->struct_size = YL_STANDALONE_CREATE_OPTIONS_STRUCT_SIZE;
  // Both switches are on by default, so a caller turns them off after this call.
  options->verify_launcher = 1;
  options->require_platform = 1;
}

bool yl_standalone_inspect(const char* path, YLStandaloneInfo* info, YLStandaloneError* error) {
  return inspect(FileSource(path), info, error);
}

bool yl_standalone_is_image(const char* path) {
  YLStandaloneInfo info;
  yl_standalone_info_init(&info);
  // Passes no error record, so the reason is lost: a file that cannot be opened gives false just
  // like one without a footer.
  return inspect(FileSource(path), &info, nullptr);
}

bool yl_standalone_verify(const char* path, const YLBundleVerifyPolicy* policy, YLStandaloneInfo* info,
                          YLStandaloneError* error) {
  // The bundle is opened only for its checks and closed again when this function returns.
  BundlePtr bundle(open_verified_bundle(FileSource(path), info, policy, false, error));
  return bundle != nullptr;
}

YLBundle* yl_standalone_open_bundle(const char* path, YLStandaloneInfo* info, YLStandaloneError* error) {
  return open_verified_bundle(FileSource(path), info, nullptr, true, error);
}

uint32_t yl_standalone_run(const char* path, const YLVmConfig* vm_config, YLBundleRunResult* result,
                           YLStandaloneError* error) {
  // Tested before the image is touched, so a missing or undersized result costs no file access.
  if (result == nullptr || result->struct_size < YL_BUNDLE_RUN_RESULT_STRUCT_SIZE) {
    ylsa_fail(error, 1, 0, "initialized standalone run result is required");
    return YL_STANDALONE_INVALID_ARGUMENT;
  }
  BundlePtr bundle(yl_standalone_open_bundle(path, nullptr, error));
  // The precise status is known only through the error record. Without one, any opening failure
  // returns 9, even where the record would have said 2 for a missing file.
  if (bundle == nullptr) return error != nullptr ? error->status : uint32_t{YL_STANDALONE_INVALID_BUNDLE};
  BundleError bundle_error;
  // Anything but YL_BUNDLE_OK becomes status 10, with the bundle layer's own message kept in the
  // text. The exit code of the application is not examined here.
  if (yl_bundle_run(bundle.get(), vm_config, result, &bundle_error.record) != YL_BUNDLE_OK) {
    ylsa_fail_with_bundle(error, 10, bundle_error.record.offset, "standalone application execution failed",
                          bundle_error.record);
    return YL_STANDALONE_EXECUTION_ERROR;
  }
  return YL_STANDALONE_OK;
}

}  // extern "C"
