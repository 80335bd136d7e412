// Standalone images: the records, the footer's checks in their order, verification (digests, identity,
// target platform, policy) from a file and from memory, running the embedded bundle, and creation with
// its refusals, modes and clean failures.
#include "containers/standalone.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "containers/standalone_internal.h"
#include "containers/support/bundle_helpers.h"
#include "runtime/sha256.h"
#include "support/bundle_fixture.h"
#include "support/module_fixture.h"
#include "support/process_runner.h"

using namespace qarvi::containers;

namespace {

using fixture::BundleOptions;
using fixture::BundlePtr;

// The launcher comes first in an image, so this is also the offset of the bundle and the "@70000"
// expected in bundle errors.
constexpr size_t kLauncherSize = 70000;  // more than one copy chunk

// Ties a record's init and free to a scope, so a test that stops at a failed ASSERT still releases
// the message. Copying is deleted because two holders would free the same record.
struct StandaloneError {
  StandaloneError() { yl_standalone_error_init(&record); }
  ~StandaloneError() { yl_standalone_error_free(&record); }
  StandaloneError(const StandaloneError&) = delete;
  StandaloneError& operator=(const StandaloneError&) = delete;
  // "STATUS CODE[ @OFFSET]: MESSAGE", or "" for status 0.
  std::string line() const {
    // Offset 0 is left out: a bad footer at byte 69840 reads "3 YLSA9203 @69840: ...", while one
    // at the very start of a 160-byte file reads "3 YLSA9203: ...".
    if (record.status == 0) return "";
    std::string text = std::to_string(record.status) + " " + record.code;
    if (record.offset != 0) text += " @" + std::to_string(record.offset);
    return text + ": " + (record.message != nullptr ? record.message : "");
  }
  YLStandaloneError record;
};

// A file that can't be opened yields an empty string rather than a failure, so callers notice it
// only through their size or content checks.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // next call can open the complete file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Returns the 32 raw bytes, not hex, so the result compares directly with digest_text() and can be
// copied straight into a footer.
std::string sha256(const std::string& bytes) {
  uint8_t digest[32];
  yl_sha256(bytes.data(), bytes.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), 32);
}

// The length is explicit because a digest may contain zero bytes, which would cut short a string
// built from a plain pointer.
std::string digest_text(const uint8_t* digest) {
  return std::string(reinterpret_cast<const char*>(digest), 32);
}

// Looks at one directory level only. The set removes the unspecified iteration order, so two
// listings can be compared with ==.
std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

unsigned mode_of(const std::string& path) {
  // Zeroed first, so a failed stat() reads as mode 0 and the comparison in the test fails instead
  // of using stray memory.
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

void store_le(std::string* image, size_t at, uint64_t value, int width) {
  // Lowest byte first: value 161 with width 4 is written as A1 00 00 00. The image must already
  // hold at + width bytes, since nothing here grows it.
  for (int i = 0; i < width; ++i) (*image)[at + i] = static_cast<char>(value >> (8 * i));
}

class StandaloneTest : public testing::Test {
 protected:
  void SetUp() override {
    dir = fixture::scratch_directory();
    launcher = dir + "/launcher";
    std::string bytes(kLauncherSize, '\0');
    // The multiplier is odd, so the bytes run through all 256 values before repeating (7, 138, 13,
    // ...). A misplaced or lost chunk therefore tends to show up in the comparisons. The launcher
    // is never executed, so it need not be a real program.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
    write_file(launcher, bytes);
    // Creation derives the output's mode from the launcher's, so the mode is fixed here rather
    // than left to the umask.
    chmod(launcher.c_str(), 0750);
    bundle = bundletest::console_bundle(dir);
  }

  // Creates `output` from the launcher and `bundle_path` (the standard bundle when empty); "" on success,
  // else the error line.
  std::string create(const std::string& output, bool verify_launcher = true, bool require_platform = true,
                     std::string bundle_path = "") {
    // Starts from the initialiser so that struct_size is set, then overrides both switches. Tests
    // that need a wrong struct_size call yl_standalone_create themselves.
    YLStandaloneCreateOptions options;
    yl_standalone_create_options_init(&options);
    options.verify_launcher = verify_launcher;
    options.require_platform = require_platform;
    StandaloneError error;
    bool created =
        yl_standalone_create(launcher.c_str(), bundle_path.empty() ? bundle.c_str() : bundle_path.c_str(),
                             output.c_str(), &options, &error.record);
    // Checks on each use that the return value and the record agree: true goes with status 0,
    // false with a nonzero status. The other helpers below do the same.
    EXPECT_EQ(created, error.record.status == 0);
    return error.line();
  }

  // The image made by the creator, at dir + "/app".
  std::string image(bool verify_launcher = true) {
    // The path is the same for each call, so a second call replaces the first image. A test that
    // wants both variants must read the bytes of one before making the other.
    std::string path = dir + "/app";
    EXPECT_EQ(create(path, verify_launcher), "");
    return path;
  }

  // A non-null info must have been initialised by the caller, because the library checks its
  // struct_size before filling it.
  std::string verify(const std::string& path, YLStandaloneInfo* info = nullptr,
                     const YLBundleVerifyPolicy* policy = nullptr) {
    StandaloneError error;
    bool verified = yl_standalone_verify(path.c_str(), policy, info, &error.record);
    EXPECT_EQ(verified, error.record.status == 0);
    return error.line();
  }

  std::string open_line(const std::string& path) {
    StandaloneError error;
    // The opened bundle is released on return; only the error line is kept. Opening goes further
    // than verify() in that it also refuses a bundle for another platform.
    BundlePtr opened(yl_standalone_open_bundle(path.c_str(), nullptr, &error.record));
    EXPECT_EQ(opened != nullptr, error.record.status == 0);
    return error.line();
  }

  // A console bundle "app" whose Main has `body`.
  std::string bundle_of(const std::string& name, const std::string& body) {
    // The body is pasted between the FUNCTION and ENDFUNC lines, so it must end with a newline.
    // The name picks the module and bundle file names, so different names keep two bundles in one
    // test apart.
    BundleOptions options("app", "1.0.0", "app");
    options.module(fixture::write_source_module(
        dir + "/" + name + ".qbc", "MODULE app VERSION \"1.0.0\"\nFUNCTION Main()\n" + body + "ENDFUNC\n"));
    std::string path = dir + "/" + name + ".qapp";
    EXPECT_EQ(fixture::create_bundle(options, path), "");
    return path;
  }

  // Only the operating system is changed, so on this host the mismatch reads windows-x86_64
  // against linux-x86_64. The DLL is a two-byte text file that is packed but never loaded.
  std::string foreign_bundle() {
    BundleOptions options("tool", "1.0.0", "tool");
    options.options.target_os = "windows";
    options.module(fixture::write_exit_module(dir + "/tool.qbc", "tool", 0));
    options.native_file(fixture::write_text_file(dir + "/tool.dll", "MZ"), "tool.dll");
    std::string path = dir + "/tool.qapp";
    EXPECT_EQ(fixture::create_bundle(options, path), "");
    return path;
  }

  // Set by SetUp(), dir first since the other two paths are built from it. Both files lie directly
  // in dir and so appear in its listing.
  std::string dir;
  std::string launcher;
  std::string bundle;
};

// ---- Records ----

TEST(StandaloneRecords, NamesInitialisersAndPrinter) {
  EXPECT_STREQ(yl_standalone_status_name(0), "ok");
  EXPECT_STREQ(yl_standalone_status_name(7), "standalone integrity mismatch");
  EXPECT_STREQ(yl_standalone_status_name(10), "standalone execution error");
  // 10 is the highest status with a name here; a number beyond it must give a fixed text rather
  // than read past the names.
  EXPECT_STREQ(yl_standalone_status_name(11), "unknown standalone status");

  YLStandaloneInfo info;
  // Filling the record with a nonzero pattern first proves that the initialiser clears it;
  // otherwise total_size could be 0 by chance.
  std::memset(&info, 0xAB, sizeof info);
  yl_standalone_info_init(&info);
  // Callers pass this size back in struct_size, and a smaller one is refused: InspectRefusals
  // shows 152 accepted and 151 rejected. Changing the structure's layout therefore affects
  // existing callers.
  EXPECT_EQ(info.struct_size, 152u);
  EXPECT_EQ(info.total_size, 0u);
  YLStandaloneCreateOptions options;
  yl_standalone_create_options_init(&options);
  EXPECT_EQ(options.struct_size, 8u);
  EXPECT_EQ(options.verify_launcher, 1);
  EXPECT_EQ(options.require_platform, 1);

  StandaloneError error;
  auto printed = [&] {
    return fixture::capture([&](FILE* stream) { yl_standalone_error_print(&error.record, stream); });
  };
  // Status 0 prints nothing at all, so the printer may be called without checking for an error
  // first.
  EXPECT_EQ(printed(), "");
  error.record.status = 7;
  // With only the status set, the printer falls back to the code YLSA9200 and the status name.
  // Offset 0 is left out, as in line().
  EXPECT_EQ(printed(), "standalone: error YLSA9200: standalone integrity mismatch\n");
  std::strcpy(error.record.code, "YLSA9207");
  error.record.offset = 42;
  // A heap copy is needed because the record owns its message and is freed when `error` goes out
  // of scope; a literal must not be stored here.
  error.record.message = strdup("embedded application bundle SHA-256 does not match its footer");
  EXPECT_EQ(printed(),
            "standalone: error YLSA9207 at byte 42: embedded application bundle SHA-256 does not match its "
            "footer\n");
  // There is nothing to compare: the call passes by returning normally with both pointers null.
  yl_standalone_error_print(nullptr, nullptr);
}

// ---- Inspection ----

TEST_F(StandaloneTest, CreatedImageIsLauncherBundleAndFooter) {
  std::string path = image();
  std::string launcher_bytes = read_file(launcher);
  std::string bundle_bytes = read_file(bundle);
  std::string bytes = read_file(path);
  // Stops the test on a wrong total, since the ranges compared below assume exactly launcher,
  // bundle and a 160-byte footer with no padding between them.
  ASSERT_EQ(bytes.size(), launcher_bytes.size() + bundle_bytes.size() + 160);
  EXPECT_EQ(bytes.substr(0, launcher_bytes.size() + bundle_bytes.size()), launcher_bytes + bundle_bytes);
  EXPECT_TRUE(yl_standalone_is_image(path.c_str()));
  EXPECT_FALSE(yl_standalone_is_image(launcher.c_str()));

  YLStandaloneInfo info;
  yl_standalone_info_init(&info);
  EXPECT_EQ(verify(path, &info), "");
  EXPECT_EQ(info.format_major, 1);
  EXPECT_EQ(info.format_minor, 0);
  EXPECT_EQ(info.vm_abi_major, 1);
  EXPECT_EQ(info.vm_abi_minor, 12);
  // Bit 0 records that the launcher is to be verified, and bit 1 is set in either mode. The image
  // has 3 here and 2 after it is recreated below without the launcher check.
  EXPECT_EQ(info.flags, 3u);
  EXPECT_EQ(info.launcher_size, kLauncherSize);
  EXPECT_EQ(info.bundle_offset, kLauncherSize);
  EXPECT_EQ(info.bundle_size, bundle_bytes.size());
  EXPECT_EQ(info.bundle_end, kLauncherSize + bundle_bytes.size());
  EXPECT_EQ(info.total_size, bytes.size());
  EXPECT_EQ(digest_text(info.launcher_sha256), sha256(launcher_bytes));
  EXPECT_EQ(digest_text(info.bundle_sha256), sha256(bundle_bytes));
  fixture::BundleError bundle_error;
  BundlePtr original(yl_bundle_open(bundle.c_str(), &bundle_error));
  ASSERT_NE(original, nullptr);
  // The expected identity comes from opening the original bundle file, so the value in the footer
  // is compared with a separate reading.
  EXPECT_EQ(digest_text(info.bundle_id), digest_text(yl_bundle_id(original.get())));

  StandaloneError error;
  BundlePtr embedded(yl_standalone_open_bundle(path.c_str(), nullptr, &error.record));
  ASSERT_NE(embedded, nullptr) << error.line();
  // The origin is the image's path, not that of the .qapp file the bytes were copied from.
  EXPECT_STREQ(yl_bundle_origin(embedded.get()), path.c_str());
  EXPECT_STREQ(yl_bundle_application_name(embedded.get()), "app");

  // Writes over the existing image, so this also covers replacing one image with another. The same
  // info record is filled again without a new init.
  EXPECT_EQ(create(path, false), "");
  EXPECT_EQ(verify(path, &info), "");
  EXPECT_EQ(info.flags, 2u);
}

// Compares the creator with a separate Python implementation of the format, byte for byte, so a
// layout error shared by the library's own writer and reader would still show up.
TEST_F(StandaloneTest, MatchesTheIndependentWriter) {
  const std::string writer = std::string(QARVI_SOURCE_DIR) + "/tests/cli/independent_standalone_writer.py";
  for (bool verify_launcher : {true, false}) {
    std::string independent = dir + "/independent";
    std::vector<std::string> arguments = {writer, launcher, bundle, independent};
    if (verify_launcher) arguments.push_back("--verify-launcher");
    fixture::ProcessResult written = fixture::run_process("/usr/bin/python3", arguments);
    ASSERT_EQ(written.status, 0) << written.err;
    // image() rewrites dir + "/app" with the same option on each round; the mode comparison below
    // relies on it having run first.
    EXPECT_EQ(read_file(independent), read_file(image(verify_launcher))) << verify_launcher;
    EXPECT_EQ(mode_of(independent), mode_of(dir + "/app"));
  }
}

// One change to a valid image. An empty `expected` means that the changed footer must still be
// accepted.
struct FooterCase {
  const char* name;
  std::function<void(std::string* image, size_t footer)> change;
  std::string expected;  // the error line with "@END-n" for an offset from the end of the file
};

TEST_F(StandaloneTest, FooterChecksInOrder) {
  const std::string original = read_file(image());
  const uint64_t size = original.size();
  const uint64_t launcher_size = kLauncherSize;
  const uint64_t bundle_size = size - kLauncherSize - 160;
  // Converts a distance from the end to a file offset: 160 is the footer's start, 152 its format
  // field at byte 8, and 136 its VM ABI field at byte 24.
  auto at = [&](uint64_t back) { return " @" + std::to_string(size - back); };
  const std::string inconsistent = "5 YLSA9205" + at(160) + ": standalone footer fields are inconsistent";
  // Captures by copy because the returned function runs later, when the parameters of `set` no
  // longer exist.
  auto set = [](size_t offset, uint64_t value, int width) {
    return [=](std::string* image, size_t footer) { store_le(image, footer + offset, value, width); };
  };
  // The order is magic, then format, then VM ABI, then the remaining fields, which share one
  // message. An older VM minor such as 4 passes because the launcher provides 1.12, while 13 or
  // another major does not. Flags 2 passes as well: bit 1 is required, bit 0 is optional and
  // higher bits are refused.
  const FooterCase cases[] = {
      {"magic", set(6, 'X', 1), "3 YLSA9203" + at(160) + ": standalone footer magic is not present"},
      {"magic terminator", set(7, 1, 1), "3 YLSA9203" + at(160) + ": standalone footer magic is not present"},
      {"format minor 1", set(10, 1, 2), "4 YLSA9204" + at(152) + ": unsupported standalone format 1.1"},
      {"format major 2", set(8, 2, 2), "4 YLSA9204" + at(152) + ": unsupported standalone format 2.0"},
      {"magic before format",
       [](std::string* image, size_t footer) {
         (*image)[footer] = 'x';
         (*image)[footer + 8] = 9;
       },
       "3 YLSA9203" + at(160) + ": standalone footer magic is not present"},
      {"vm minor 13", set(26, 13, 2),
       "4 YLSA9204" + at(136) + ": standalone requires YVM ABI 1.13 but this launcher provides 1.12"},
      {"vm major 2", set(24, 2, 2),
       "4 YLSA9204" + at(136) + ": standalone requires YVM ABI 2.12 but this launcher provides 1.12"},
      {"vm minor 4", set(26, 4, 2), ""},
      {"format before vm",
       [](std::string* image, size_t footer) {
         // Both fields are wrong, so the expected format message shows that the VM ABI is looked
         // at only after the format has been accepted.
         store_le(image, footer + 10, 3, 2);
         store_le(image, footer + 26, 99, 2);
       },
       "4 YLSA9204" + at(152) + ": unsupported standalone format 1.3"},
      {"flags 0", set(16, 0, 4), inconsistent},
      {"flags 1", set(16, 1, 4), inconsistent},
      {"flags 4", set(16, 4, 4), inconsistent},
      {"flags 7", set(16, 7, 4), inconsistent},
      {"flags 2", set(16, 2, 4), ""},
      {"footer size", set(12, 161, 4), inconsistent},
      {"reserved at 20", set(20, 1, 4), inconsistent},
      {"reserved at 28", set(28, 1, 4), inconsistent},
      {"reserved at 152", set(159, 1, 1), inconsistent},
      {"launcher size 0", set(32, 0, 8), inconsistent},
      {"bundle offset", set(40, launcher_size + 1, 8), inconsistent},
      {"bundle size short", set(48, bundle_size - 1, 8), inconsistent},
      {"bundle size 0", set(48, 0, 8), inconsistent},
      {"sizes over the limits",
       [=](std::string* image, size_t footer) {
         // Sums to the file size only through wrap-around.
         store_le(image, footer + 32, launcher_size + (uint64_t{1} << 63), 8);
         // Raised together with the launcher size so that the two still match; otherwise the plain
         // offset mismatch would be enough for a refusal. The two extra 2^63 terms add up to 2^64,
         // which vanishes in 64-bit arithmetic, so a check of the sum alone would pass.
         store_le(image, footer + 40, launcher_size + (uint64_t{1} << 63), 8);
         store_le(image, footer + 48, bundle_size + (uint64_t{1} << 63), 8);
       },
       inconsistent},
      {"one byte appended", [](std::string* image, size_t) { image->push_back('\0'); },
       "3 YLSA9203 @" + std::to_string(size + 1 - 160) + ": standalone footer magic is not present"},
  };
  for (const FooterCase& c : cases) {
    std::string changed = original;
    // The footer position is taken before the change. The appended-byte case ignores it: the
    // reader then looks one byte past the true footer start and finds no magic there.
    c.change(&changed, changed.size() - 160);
    std::string path = dir + "/changed";
    write_file(path, changed);
    YLStandaloneInfo info;
    yl_standalone_info_init(&info);
    StandaloneError error;
    EXPECT_EQ(yl_standalone_inspect(path.c_str(), &info, &error.record), c.expected.empty()) << c.name;
    EXPECT_EQ(error.line(), c.expected) << c.name;
    // is_image must agree with inspect on each case, so a file with the right magic but an
    // unsupported version or inconsistent sizes does not count as an image.
    EXPECT_EQ(yl_standalone_is_image(path.c_str()), c.expected.empty()) << c.name;
  }
}

TEST_F(StandaloneTest, InspectRefusals) {
  const std::string required =
      "1 YLSA9201: standalone path and initialized information structure are required";
  // These two files sit on either side of the size limit: 159 bytes can't hold a footer, while 160
  // bytes get as far as the magic check, at offset 0.
  write_file(dir + "/small", std::string(159, 'x'));
  write_file(dir + "/zeros", std::string(160, '\0'));
  std::filesystem::create_directory(dir + "/directory");
  struct Case {
    std::string path;
    uint32_t info_size;
    std::string expected;
  } cases[] = {
      {dir + "/small", 152, "3 YLSA9203: file is too small to contain a Qarvi standalone footer"},
      {dir + "/zeros", 152, "3 YLSA9203: standalone footer magic is not present"},
      {launcher, 152,
       "3 YLSA9203 @" + std::to_string(kLauncherSize - 160) + ": standalone footer magic is not present"},
      {dir + "/missing", 152, "2 YLSA9202: cannot inspect '" + dir + "/missing'"},
      {dir + "/directory", 152, "2 YLSA9202: cannot inspect '" + dir + "/directory'"},
      {"", 152, required},
      {launcher, 151, required},
  };
  for (const Case& c : cases) {
    YLStandaloneInfo info;
    yl_standalone_info_init(&info);
    // Set after the initialiser, which would otherwise put 152 back. 151 and the empty path give
    // the same status 1 message, although the launcher file in the 151 case does exist.
    info.struct_size = c.info_size;
    StandaloneError error;
    EXPECT_FALSE(yl_standalone_inspect(c.path.c_str(), &info, &error.record)) << c.path;
    EXPECT_EQ(error.line(), c.expected);
  }
  StandaloneError error;
  YLStandaloneInfo info;
  yl_standalone_info_init(&info);
  // The same record serves several failing calls in a row; each is expected to replace the
  // previous error.
  EXPECT_FALSE(yl_standalone_inspect(nullptr, &info, &error.record));
  EXPECT_EQ(error.line(), required);
  EXPECT_FALSE(yl_standalone_inspect(launcher.c_str(), nullptr, &error.record));
  EXPECT_EQ(error.line(), required);
  EXPECT_FALSE(yl_standalone_is_image(nullptr));

  // verify() accepts a null info, as the helper above uses it, but one that is passed must be
  // large enough. Its message differs from the one inspect gives.
  info.struct_size = 100;
  EXPECT_FALSE(yl_standalone_verify(image().c_str(), nullptr, &info, &error.record));
  EXPECT_EQ(error.line(), "1 YLSA9201: standalone information structure is too small");
}

// ---- Verification ----

TEST_F(StandaloneTest, TamperingIsCaught) {
  // Read into memory at once, because the next image() call overwrites the same file.
  const std::string with_check = read_file(image(true));
  const std::string without_check = read_file(image(false));
  // Valid for both images, since the launcher check changes a flag and not the size.
  const size_t footer = with_check.size() - 160;
  const std::string bundle_at = " @" + std::to_string(kLauncherSize);
  // A launcher mismatch shows no offset because the launcher starts at byte 0; bundle faults point
  // at its start, byte 70000. A changed launcher passes when its check is off, but the bundle
  // digest is compared in both modes. Footer byte 120 is where the identity starts, after the
  // 32-byte bundle digest at 88.
  struct Case {
    const char* name;
    const std::string* image;
    std::function<void(std::string*)> change;
    std::string expected;
  } cases[] = {
      {"launcher byte, checked", &with_check, [](std::string* s) { (*s)[1000] ^= 1; },
       "7 YLSA9207: standalone launcher SHA-256 does not match its footer"},
      {"launcher byte, unchecked", &without_check, [](std::string* s) { (*s)[1000] ^= 1; }, ""},
      {"bundle byte", &with_check, [](std::string* s) { (*s)[kLauncherSize + 200] ^= 1; },
       "7 YLSA9207" + bundle_at + ": embedded application bundle SHA-256 does not match its footer"},
      {"bundle byte, launcher unchecked", &without_check, [](std::string* s) { (*s)[s->size() - 161] ^= 1; },
       "7 YLSA9207" + bundle_at + ": embedded application bundle SHA-256 does not match its footer"},
      {"identity", &with_check, [&](std::string* s) { (*s)[footer + 120] ^= 1; },
       "7 YLSA9207" + bundle_at + ": embedded application bundle identity does not match its footer"},
  };
  for (const Case& c : cases) {
    std::string changed = *c.image;
    c.change(&changed);
    write_file(dir + "/changed", changed);
    EXPECT_EQ(verify(dir + "/changed"), c.expected) << c.name;
    EXPECT_EQ(open_line(dir + "/changed"), c.expected) << c.name;
    // The memory path applies the same checks.
    StandaloneError error;
    // `changed` is declared before `opened`, so the image bytes outlive any bundle opened from
    // them.
    BundlePtr opened(ylsa_open_memory_image(reinterpret_cast<const uint8_t*>(changed.data()), changed.size(),
                                            "memory", true, nullptr, &error.record));
    EXPECT_EQ(error.line(), c.expected) << c.name;
  }
}

TEST_F(StandaloneTest, EmbeddedBytesThatAreNoBundleAreRefused) {
  std::string changed = read_file(image());
  const size_t footer = changed.size() - 160;
  changed[kLauncherSize + 200] ^= 1;  // then the footer is made to agree with the changed bytes
  std::string region = changed.substr(kLauncherSize, footer - kLauncherSize);
  // Footer bytes 88 to 119 hold the bundle digest. With it recomputed, the damage gets past the
  // integrity check and has to be found by the bundle reader, giving status 9 instead of 7.
  std::memcpy(changed.data() + footer + 88, sha256(region).data(), 32);
  write_file(dir + "/changed", changed);
  fixture::BundleError bundle_error;
  // Opening the same damaged bytes directly supplies the expected offset and message, so the test
  // need not know which bundle check fails.
  BundlePtr direct(yl_bundle_open_memory(region.data(), region.size(), "x", &bundle_error));
  ASSERT_EQ(direct, nullptr);
  StandaloneError error;
  EXPECT_FALSE(yl_standalone_verify((dir + "/changed").c_str(), nullptr, nullptr, &error.record));
  EXPECT_EQ(error.record.status, 9u);
  EXPECT_STREQ(error.record.code, "YLSA9209");
  // The bundle reader's offset is passed on unchanged, so it counts from the start of the bundle
  // and not of the image.
  EXPECT_EQ(error.record.offset, bundle_error.record.offset);
  EXPECT_EQ(std::string(error.record.message),
            "cannot open embedded application bundle: " + bundle_error.message());
}

TEST_F(StandaloneTest, TargetPlatformAndPolicy) {
  std::string tool = foreign_bundle();
  std::string path = dir + "/tool";
  EXPECT_EQ(create(path, true, true, tool),
            "8 YLSA9208: bundle targets windows-x86_64 but the launcher is linux-x86_64");
  EXPECT_FALSE(std::filesystem::exists(path));
  // With require_platform off the foreign image can be created, and verify() accepts it. Opening
  // it still fails, so the option lifts the check at creation only.
  ASSERT_EQ(create(path, true, false, tool), "");
  EXPECT_EQ(verify(path), "");
  EXPECT_EQ(open_line(path),
            "8 YLSA9208 @" + std::to_string(kLauncherSize) +
                ": embedded bundle targets windows-x86_64 but this launcher is linux-x86_64");

  YLBundleVerifyPolicy policy;
  yl_bundle_verify_policy_init(&policy);
  // The standard bundle is unsigned, so this demand fails even though all digests match; the
  // policy is applied on top of the integrity checks.
  policy.require_signature = 1;
  EXPECT_EQ(
      verify(image(), nullptr, &policy),
      "9 YLSA9209: embedded application bundle verification failed: application bundle signature is required "
      "by policy");
}

// ---- Running ----

TEST_F(StandaloneTest, RunsTheEmbeddedBundle) {
  std::string path = dir + "/runs";
  ASSERT_EQ(create(path, true, true, bundle_of("runs", "  ? \"running\"\n  RETURN 3\n")), "");
  YLBundleRunResult result;
  yl_bundle_run_result_init(&result);
  YLVmConfig config;
  yl_vm_config_init(&config);
  StandaloneError error;
  // Starts at a value that the test doesn't expect, so a run that never assigns it can't pass for
  // success.
  uint32_t status = 99;
  std::string output = fixture::capture([&](FILE* stream) {
    config.output_stream = stream;
    status = yl_standalone_run(path.c_str(), &config, &result, &error.record);
  });
  EXPECT_EQ(status, 0u) << error.line();
  // The program's own RETURN value arrives in the result while the call returns 0; a nonzero exit
  // code is not an error of the run.
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(output, "running\n");

  std::string failing = dir + "/fails";
  ASSERT_EQ(create(failing, true, true, bundle_of("fails", "  LOCAL zero\n  zero = 0\n  RETURN 1 / zero\n")),
            "");
  // The returned status is 10 although the code in the record is YLSA9209, so the status can't be
  // worked out from the code's last digits.
  EXPECT_EQ(yl_standalone_run(failing.c_str(), nullptr, &result, &error.record), 10u);
  EXPECT_EQ(
      error.line(),
      "10 YLSA9209: standalone application execution failed: application entry failed: YLR3005: division by "
      "zero");

  std::string missing = dir + "/missing";
  EXPECT_EQ(yl_standalone_run(missing.c_str(), nullptr, &result, &error.record), 2u);
  // The same missing file returns 2 when a record is given and 9 when the error pointer is null.
  EXPECT_EQ(yl_standalone_run(missing.c_str(), nullptr, &result, nullptr), 9u);
  // A result record that is too small is refused with status 1, although the image at `path` is
  // the one that ran above.
  result.struct_size = 39;
  EXPECT_EQ(yl_standalone_run(path.c_str(), nullptr, &result, &error.record), 1u);
  EXPECT_EQ(error.line(), "1 YLSA9201: initialized standalone run result is required");
  yl_bundle_run_result_free(&result);
}

// ---- Creation ----

TEST_F(StandaloneTest, CreationRefusalsLeaveNothingBehind) {
  std::string out = dir + "/out";
  std::string empty = fixture::write_text_file(dir + "/empty", "");
  std::string not_bundle = fixture::write_text_file(dir + "/not.qapp", std::string(300, 'q'));
  std::string existing_image = image();
  std::string big_launcher = dir + "/big-launcher";
  std::string big_bundle = dir + "/big.qapp";
  // 536870913 is 512 MiB plus one byte and 1073741825 is 1 GiB plus one byte. Resizing an empty
  // file reaches these sizes without writing the data.
  std::filesystem::resize_file(fixture::write_text_file(big_launcher, ""), 536870913);  // sparse
  std::filesystem::resize_file(fixture::write_text_file(big_bundle, ""), 1073741825);
  // 240 characters fit the usual 255-byte limit for a file name, but the longer temporary name
  // made beside it does not, so the failure comes from creating the temporary file.
  std::string long_output = dir + "/" + std::string(240, 'n');
  fixture::BundleError bundle_error;
  // Opened only to obtain the bundle reader's message, which the "not a bundle" case expects after
  // its own prefix.
  BundlePtr refused(yl_bundle_open(not_bundle.c_str(), &bundle_error));
  ASSERT_EQ(refused, nullptr);

  const std::string distinct = "1 YLSA9201: distinct launcher, bundle, and output paths are required";
  struct Case {
    const char* name;
    std::string launcher, bundle, output;
    uint32_t options_size;
    std::string expected;
  } cases[] = {
      {"small options", launcher, bundle, out, 7,
       "1 YLSA9201: standalone creation options structure is too small"},
      {"launcher is output", launcher, bundle, launcher, 8, distinct},
      {"bundle is output", launcher, bundle, bundle, 8, distinct},
      {"launcher is bundle", bundle, bundle, out, 8, distinct},
      {"empty output", launcher, bundle, "", 8, distinct},
      {"missing launcher", dir + "/nothing", bundle, out, 8,
       "2 YLSA9202: launcher does not exist or is not a regular file: " + dir + "/nothing"},
      {"empty launcher", empty, bundle, out, 8,
       "2 YLSA9202: launcher does not exist or is not a regular file: " + empty},
      {"directory launcher", dir, bundle, out, 8,
       "2 YLSA9202: launcher does not exist or is not a regular file: " + dir},
      {"missing bundle", launcher, dir + "/none.qapp", out, 8,
       "2 YLSA9202: application bundle does not exist or is not a regular file: " + dir + "/none.qapp"},
      {"launcher too large", big_launcher, bundle, out, 8,
       "6 YLSA9206: launcher or bundle exceeds the standalone image size limit"},
      {"bundle too large", launcher, big_bundle, out, 8,
       "6 YLSA9206: launcher or bundle exceeds the standalone image size limit"},
      {"launcher is an image", existing_image, bundle, out, 8,
       "1 YLSA9201: launcher '" + existing_image + "' already contains an embedded application"},
      {"not a bundle", launcher, not_bundle, out, 8,
       "9 YLSA9209: cannot open application bundle: " + bundle_error.message()},
      {"output below a file", launcher, bundle, launcher + "/sub/out", 8,
       "2 YLSA9202: cannot create standalone output directory for '" + launcher + "/sub/out'"},
      {"temporary name too long", launcher, bundle, long_output, 8,
       "6 YLSA9206: cannot create secure temporary output beside '" + long_output + "': File name too long"},
  };
  // Taken after all inputs exist, so any difference in the loop comes from a create call.
  // Comparing after each case catches both a leftover temporary file and an unwanted output.
  const std::set<std::string> before = listing(dir);
  for (const Case& c : cases) {
    YLStandaloneCreateOptions options;
    yl_standalone_create_options_init(&options);
    options.struct_size = c.options_size;
    StandaloneError error;
    EXPECT_FALSE(
        yl_standalone_create(c.launcher.c_str(), c.bundle.c_str(), c.output.c_str(), &options, &error.record))
        << c.name;
    EXPECT_EQ(error.line(), c.expected) << c.name;
    EXPECT_EQ(listing(dir), before) << c.name;
  }
  StandaloneError error;
  // The null launcher is reported like equal or empty paths, even though the options are null too.
  EXPECT_FALSE(yl_standalone_create(nullptr, bundle.c_str(), out.c_str(), nullptr, &error.record));
  EXPECT_EQ(error.line(), distinct);
  std::filesystem::remove(big_launcher);  // sparse, but their sizes should not linger
  std::filesystem::remove(big_bundle);
}

TEST_F(StandaloneTest, CreationModesDirectoriesAndReplacement) {
  // Each class that may read also gains execute: 0640 becomes 0750 and 0604 becomes 0705, while a
  // class with no access stays at 0.
  struct Case {
    unsigned launcher_mode, output_mode;
  } cases[] = {{0750, 0750}, {0640, 0750}, {0604, 0705}, {0600, 0700}};
  for (const Case& c : cases) {
    chmod(launcher.c_str(), c.launcher_mode);
    // The same output is rewritten in each round, so the mode must follow the current launcher and
    // not the file being replaced. The first round also has to create the "modes" directory.
    std::string out = dir + "/modes/app";
    EXPECT_EQ(create(out), "");
    EXPECT_EQ(mode_of(out), c.output_mode) << std::oct << c.launcher_mode;
  }
  chmod(launcher.c_str(), 0755);

  // None of a, b and c exists yet, so creation has to make several directory levels.
  std::string nested = dir + "/a/b/c/app";
  EXPECT_EQ(create(nested), "");
  EXPECT_EQ(verify(nested), "");
  std::string replaced = fixture::write_text_file(dir + "/a/replaced", "previous file");
  EXPECT_EQ(create(replaced), "");
  EXPECT_EQ(verify(replaced), "");
  // Temporary files are made beside the output, so a leftover would be listed here next to
  // "replaced".
  EXPECT_EQ(listing(dir + "/a"), (std::set<std::string>{"b", "replaced"})) << "no temporary file is left";
  EXPECT_EQ(listing(dir + "/modes"), (std::set<std::string>{"app"}));
}

}  // namespace
