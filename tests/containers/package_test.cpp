// Packages: creation and the round trip through open, metadata rules and the module cross-check,
// signatures from bytes and from providers, verification policies, entries and native files, and the
// error record.
#include "containers/package.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "containers/support/archive_helpers.h"
#include "program/bytecode_module.h"
#include "support/module_fixture.h"
#include "support/process_runner.h"

namespace {

using namespace containertest;
namespace fs = std::filesystem;

// Builds the string from the reported length instead of a terminator, so bytecode with zero bytes
// in it is compared in full. The size starts at 0, so it has a defined value before the call.
std::string entry_text(const YLPackage* package, size_t index) {
  uint64_t size = 0;
  const uint8_t* data = yl_package_entry_data(package, index, &size);
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Writes the package's archive again with the metadata changed by `edit`.
void rewrite_metadata(const std::string& path,
                      const std::function<void(std::vector<YLArchiveMetadataField>&)>& edit,
                      const std::function<void(std::vector<YLArchiveBuildEntry>&)>& edit_entries = nullptr) {
  // The archive must stay open until the write at the end. The vectors filled below copy the small
  // field and entry structs, but the keys, values and data in them are still pointers taken from
  // the open archive. An ASSERT that fails here leaves just this helper, not the calling test,
  // which then goes on with the file as it was.
  ArchiveError error;
  ArchivePtr archive(yl_archive_open_file(path.c_str(), YL_ARCHIVE_KIND_PACKAGE, &error));
  ASSERT_NE(archive, nullptr) << error.message();
  std::vector<YLArchiveMetadataField> fields(archive->metadata, archive->metadata + archive->metadata_count);
  edit(fields);
  std::vector<YLArchiveBuildEntry> entries;
  for (size_t i = 0; i < archive->entry_count; ++i) {
    const YLArchiveEntry& e = archive->entries[i];
    entries.push_back({e.path, e.kind, e.reserved, e.data, e.size, nullptr});
  }
  if (edit_entries) edit_entries(entries);
  // Going through the archive writer, instead of patching bytes, gives the file an identity that
  // fits its new content. The tests that follow therefore reach the package's own rules and don't
  // stop at the identity mismatch that a flipped byte causes.
  YLArchiveBuildSpec recipe{YL_ARCHIVE_KIND_PACKAGE, fields.data(),  fields.size(),
                            entries.data(),          entries.size(), nullptr};
  ASSERT_TRUE(yl_archive_write_file(&recipe, path.c_str(), &error)) << error.message();
}

// Changes a field that is already there. A key that isn't found is silently left out, so a
// mistyped key would leave the package valid. The value pointer is stored without a copy and has
// to outlive the write in rewrite_metadata.
void set_field(std::vector<YLArchiveMetadataField>& fields, const char* key, const char* value) {
  for (YLArchiveMetadataField& field : fields) {
    if (std::strcmp(field.key, key) == 0) field.value = value;
  }
}

// Gives each test its own module file and some small input files in a scratch directory. The tests
// build packages from these and put their output in the same directory.
class PackageTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::scratch_directory();
    module_path_ = dir_ + "/my.lib.qbc";
    // The two capability bits together make the 5 that the metadata checks expect. The returned id
    // is what the module.id field must later equal.
    module_id_ =
        write_module(module_path_, "my.lib", "1.2.3", YL_CAPABILITY_FILE_READ | YL_CAPABILITY_NETWORK);
    write_file(dir_ + "/readme.txt", "read me");
    write_file(dir_ + "/lib.dylib", "mac x86");
    write_file(dir_ + "/lib-arm.dylib", "mac arm");
    // The text is five bytes long, which is the native size checked after the round trip.
    write_file(dir_ + "/lib.so", "linux");
  }

  // Reports a failed open with its message but still returns the null pointer, because ASSERT
  // can't be used in a function that returns a value. Callers check for null before they use the
  // result.
  PackagePtr open(const std::string& path) {
    PackageError error;
    PackagePtr package(yl_package_open(path.c_str(), &error));
    EXPECT_NE(package, nullptr) << error.message();
    return package;
  }

  std::string dir_;
  std::string module_path_;
  std::string module_id_;
};

TEST_F(PackageTest, CreatedPackageOpensWithEveryMetadataValue) {
  std::string readme = dir_ + "/readme.txt", dylib = dir_ + "/lib.dylib", arm = dir_ + "/lib-arm.dylib",
              so = dir_ + "/lib.so";
  // The leading 24, and the 40 in the native list below, state the size of the struct. Creation
  // checks it: a resource spec that says 23 is refused in a later test.
  YLPackageResourceSpec resources[] = {{24, readme.c_str(), "docs/readme.txt"}};
  // The first two files share the target name lib.dylib. They don't collide, because the platform
  // becomes part of the stored path: native/macos-x86_64/lib.dylib and
  // native/macos-arm64/lib.dylib.
  YLPackageNativeSpec natives[] = {{40, dylib.c_str(), "lib.dylib", "macos", "x86_64"},
                                   {40, arm.c_str(), "lib.dylib", "macos", "arm64"},
                                   {40, so.c_str(), "sub/lib.so", "linux", "x86_64"}};
  YLPackageCreateOptions options;
  yl_package_create_options_init(&options);
  options.description = "A library";
  options.license = "MIT";
  options.resources = resources;
  options.resource_count = 1;
  options.natives = natives;
  options.native_count = 3;
  PackageError error;
  // Nothing in this test makes the "out" directory, so creation has to provide the parent
  // directories of its output.
  std::string path = dir_ + "/out/my.lib.qpkg";
  ASSERT_TRUE(yl_package_create(module_path_.c_str(), path.c_str(), &options, &error)) << error.message();
  PackagePtr package = open(path);
  ASSERT_NE(package, nullptr);
  const YLArchive* archive = package->archive;
  // The result goes straight into a std::string, which must not be built from a null pointer, so
  // this is meant for keys that are present.
  auto meta = [&](const char* key) { return std::string(yl_archive_metadata_get(archive, key)); };
  // The eleven keys compared below are the complete set, so a field added to or dropped from an
  // unsigned package fails here even if the others still match.
  EXPECT_EQ(archive->metadata_count, 11u);
  EXPECT_EQ(meta("archive.kind"), "package");
  EXPECT_EQ(meta("archive.version"), "1.0");
  EXPECT_EQ(meta("module.capabilities"), "5");
  EXPECT_EQ(meta("module.id"), module_id_);
  EXPECT_EQ(meta("module.name"), "my.lib");
  // The dot in the module name becomes an underscore in the entry path, while the name fields keep
  // "my.lib".
  EXPECT_EQ(meta("module.path"), "modules/my_lib.qbc");
  EXPECT_EQ(meta("module.version"), "1.2.3");
  EXPECT_EQ(meta("package.description"), "A library");
  EXPECT_EQ(meta("package.license"), "MIT");
  EXPECT_EQ(meta("package.name"), "my.lib");
  EXPECT_EQ(meta("package.version"), "1.2.3");

  // The origin is the path given to open, not anything stored in the archive.
  EXPECT_EQ(yl_package_origin(package.get()), path);
  EXPECT_STREQ(yl_package_name(package.get()), "my.lib");
  EXPECT_STREQ(yl_package_version(package.get()), "1.2.3");
  EXPECT_STREQ(yl_package_module_name(package.get()), "my.lib");
  EXPECT_STREQ(yl_package_module_version(package.get()), "1.2.3");
  EXPECT_STREQ(yl_package_description(package.get()), "A library");
  EXPECT_STREQ(yl_package_license(package.get()), "MIT");
  EXPECT_EQ(yl_package_required_capabilities(package.get()), 5u);
  EXPECT_FALSE(yl_package_is_signed(package.get()));
  // The package has no identity of its own: its id is the 32-byte archive id. In hex that makes 64
  // digits, hence the 65-byte buffers with room for the terminator.
  EXPECT_EQ(std::memcmp(yl_package_id(package.get()), archive->archive_id, 32), 0);
  char text[65];
  yl_package_id_hex(package.get(), text);
  char archive_text[65];
  yl_archive_id_hex(archive, archive_text);
  EXPECT_STREQ(text, archive_text);

  // One module, one resource and three native files make five entries, so the valid indexes are 0
  // to 4 and index 5 below is the first one past the end.
  ASSERT_EQ(yl_package_entry_count(package.get()), 5u);
  YLPackageEntryInfo info;
  // The module is found through module_index, so the test doesn't depend on where the archive puts
  // it among the entries.
  ASSERT_TRUE(yl_package_entry_at(package.get(), package->module_index, &info));
  EXPECT_STREQ(info.path, "modules/my_lib.qbc");
  EXPECT_EQ(info.kind, YL_ARCHIVE_ENTRY_MODULE);
  EXPECT_EQ(entry_text(package.get(), package->module_index), read_file(module_path_));
  // The info struct still holds the module's path from the call above, so the null path afterwards
  // proves that a refused lookup clears old results.
  EXPECT_FALSE(yl_package_entry_at(package.get(), 5, &info));
  EXPECT_EQ(info.path, nullptr);  // cleared first

  EXPECT_EQ(yl_package_native_count(package.get(), "macos", "x86_64"), 1u);
  EXPECT_EQ(yl_package_native_count(package.get(), "macos", "arm64"), 1u);
  EXPECT_EQ(yl_package_native_count(package.get(), "linux", "x86_64"), 1u);
  EXPECT_EQ(yl_package_native_count(package.get(), "freebsd", "x86_64"), 0u);
  // Platform names are compared with case, so "Linux" finds nothing although "linux" has a file.
  EXPECT_EQ(yl_package_native_count(package.get(), "Linux", "x86_64"), 0u);
  YLPackageNativeFile native;
  ASSERT_TRUE(yl_package_native_at(package.get(), "linux", "x86_64", 0, &native));
  // The stored path is "native/", the system, a dash, the architecture and then the relative path.
  // The lookup hands back the parts separately, and a subdirectory such as "sub" stays in the
  // relative path.
  EXPECT_STREQ(native.path, "native/linux-x86_64/sub/lib.so");
  EXPECT_STREQ(native.os, "linux");
  EXPECT_STREQ(native.arch, "x86_64");
  EXPECT_STREQ(native.relative_path, "sub/lib.so");
  EXPECT_EQ(native.size, 5u);
  EXPECT_FALSE(yl_package_native_at(package.get(), "linux", "x86_64", 1, &native));

  // The caller owns the loaded module and frees it. Its origin is the package file, not the entry
  // path inside the package.
  YLBytecodeModule* module = yl_package_load_module(package.get(), &error);
  ASSERT_NE(module, nullptr);
  EXPECT_STREQ(yl_bytecode_module_name(module), "my.lib");
  EXPECT_STREQ(yl_bytecode_module_origin(module), path.c_str());
  yl_bytecode_module_free(module);

  std::string extracted = dir_ + "/extracted/readme.txt";
  const YLArchiveEntry* readme_entry = yl_archive_find_entry(archive, "resources/docs/readme.txt");
  ASSERT_NE(readme_entry, nullptr);
  // Extraction takes an index, while the search returns a pointer into the entry array.
  // Subtracting the start of the array turns one into the other.
  ASSERT_TRUE(
      yl_package_extract_entry(package.get(), readme_entry - archive->entries, extracted.c_str(), &error));
  EXPECT_EQ(read_file(extracted), "read me");
  EXPECT_FALSE(yl_package_extract_entry(package.get(), 99, extracted.c_str(), &error));
  EXPECT_EQ(error.record.status, 1u);
  EXPECT_EQ(error.message(), "valid package entry index is required");
}

TEST_F(PackageTest, NativeFilesMatchOnlyTheirOwnPlatformDirectory) {
  std::string path = dir_ + "/p.qpkg";
  PackageError error;
  ASSERT_TRUE(yl_package_create(module_path_.c_str(), path.c_str(), nullptr, &error));
  // The added entries point to this string, so it has to live until rewrite_metadata has written
  // the file.
  std::string payload = "x";
  rewrite_metadata(
      path, [](std::vector<YLArchiveMetadataField>&) {},
      [&](std::vector<YLArchiveBuildEntry>& entries) {
        // Two of these belong to macos-x86_64: lib.dylib and .x. The directory macos-x86_64x
        // starts with the same characters and would be counted by a prefix test that left out the
        // slash. The entries with an empty system or architecture show that such paths don't stop
        // the package from opening.
        for (const char* p :
             {"native/macos-x86_64/lib.dylib", "native/macos-arm64/lib.dylib", "native/macos-x86_64x/a",
              "native/-x86_64/a", "native/macos-/a", "native/macos-x86_64/.x"}) {
          entries.push_back({p, YL_ARCHIVE_ENTRY_NATIVE, 0, payload.data(), 1, nullptr});
        }
        // This lies in the right directory but has the resource kind, so it must not count as a
        // native file. Path and kind both have to match.
        entries.push_back(
            {"native/macos-x86_64/resource", YL_ARCHIVE_ENTRY_RESOURCE, 0, payload.data(), 1, nullptr});
      });
  PackagePtr package = open(path);
  ASSERT_NE(package, nullptr);
  EXPECT_EQ(yl_package_native_count(package.get(), "macos", "x86_64"), 2u);
  EXPECT_EQ(yl_package_native_count(package.get(), "macos", "arm64"), 1u);
  EXPECT_EQ(yl_package_native_count(package.get(), "windows", "arm64"), 0u);
  YLPackageNativeFile native;
  // Although lib.dylib was added before .x, it comes second: the index follows the order of the
  // paths, where '.' sorts before 'l', and not the order in which entries were added.
  ASSERT_TRUE(yl_package_native_at(package.get(), "macos", "x86_64", 1, &native));
  EXPECT_STREQ(native.relative_path, "lib.dylib");
}

// ---- Metadata rules and the module cross-check ----

struct MetadataCase {
  // The name becomes the last part of the test's name, so it has to be unique in the table and may
  // hold just letters, digits and underscores.
  const char* name;
  const char* key;
  const char* value;
  // The package status, from which the test also derives the expected code: status 5 gives
  // YLPKG8005.
  uint32_t status;
  const char* message;
};

// GoogleTest finds this overload through the namespace of its argument and prints the case name in
// place of the struct's raw bytes. It therefore has to stay in the same namespace as the struct.
void PrintTo(const MetadataCase& c, std::ostream* out) {
  *out << c.name;
}

class PackageMetadata : public PackageTest, public testing::WithParamInterface<MetadataCase> {};

// Starts from a valid package and changes a single field, so the refusal can come from that field
// alone. The open must return null and fill the status, message and code of the error record.
TEST_P(PackageMetadata, RefusesTheOpen) {
  std::string path = dir_ + "/p.qpkg";
  PackageError error;
  ASSERT_TRUE(yl_package_create(module_path_.c_str(), path.c_str(), nullptr, &error));
  rewrite_metadata(
      path, [](std::vector<YLArchiveMetadataField>& f) { set_field(f, GetParam().key, GetParam().value); });
  EXPECT_EQ(yl_package_open(path.c_str(), &error), nullptr);
  EXPECT_EQ(error.record.status, GetParam().status);
  EXPECT_EQ(error.message(), GetParam().message);
  char code[16];
  // The codes of the package's own errors are 8000 plus the status, so status 8 gives YLPKG8008.
  // Errors that come up from the archive layer have other codes and don't fit this formula.
  std::snprintf(code, sizeof code, "YLPKG%u", 8000 + GetParam().status);
  EXPECT_STREQ(error.record.code, code);
}

// Goes with status 5: a value is malformed, or two fields disagree, which can be told from the
// metadata alone.
const char* kNonCanonical = "package metadata is missing, inconsistent, or non-canonical";
// Goes with status 8: the metadata is well formed, but the module inside the package says
// something else.
const char* kMismatch = "package metadata does not match the contained bytecode module";

// Most rows break the form of one value. 18446744073709551616 is 2 to the 64th, one more than 64
// bits can hold. "1.2.4" is a proper version but no longer equals the module.version of 1.2.3. The
// last two rows are well formed and get further: "modules/other.qbc" is a usable path with no
// entry behind it, and capabilities "4" parses but differs from the 5 in the module, so both end
// with status 8.
INSTANTIATE_TEST_SUITE_P(
    Table, PackageMetadata,
    testing::Values(MetadataCase{"EmptyCapabilities", "module.capabilities", "", 5, kNonCanonical},
                    MetadataCase{"SignedCapabilities", "module.capabilities", "+5", 5, kNonCanonical},
                    MetadataCase{"BlankInCapabilities", "module.capabilities", "5 ", 5, kNonCanonical},
                    MetadataCase{"CapabilitiesOver64Bits", "module.capabilities", "18446744073709551616", 5,
                                 kNonCanonical},
                    MetadataCase{"ArchiveKind", "archive.kind", "application", 5, kNonCanonical},
                    MetadataCase{"ArchiveVersion", "archive.version", "1.1", 5, kNonCanonical},
                    MetadataCase{"ShortModuleId", "module.id", "abc", 5, kNonCanonical},
                    MetadataCase{"NameCase", "package.name", "My.lib", 5, kNonCanonical},
                    MetadataCase{"LooseVersion", "package.version", "1.2", 5, kNonCanonical},
                    MetadataCase{"VersionsDiffer", "package.version", "1.2.4", 5, kNonCanonical},
                    MetadataCase{"InvalidModulePath", "module.path", "../m.qbc", 5, kNonCanonical},
                    MetadataCase{"MissingModuleEntry", "module.path", "modules/other.qbc", 8,
                                 "package bytecode entry 'modules/other.qbc' is missing"},
                    MetadataCase{"OtherCapabilities", "module.capabilities", "4", 8, kMismatch}),
    [](const testing::TestParamInfo<MetadataCase>& info) { return info.param.name; });

// The check on the form of module.id lets uppercase digits through, but the comparison with the id
// of the contained module is exact. The failure is therefore status 8 and not the status 5 that
// the short id "abc" gets.
TEST_F(PackageTest, UppercaseModuleIdOpensTheArchiveButFailsTheCrossCheck) {
  std::string path = dir_ + "/p.qpkg";
  PackageError error;
  ASSERT_TRUE(yl_package_create(module_path_.c_str(), path.c_str(), nullptr, &error));
  std::string upper = module_id_;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An id made of decimal digits alone would have no uppercase form, and the test would then open
  // an unchanged package. This stops it in that case.
  ASSERT_NE(upper, module_id_);
  rewrite_metadata(path,
                   [&](std::vector<YLArchiveMetadataField>& f) { set_field(f, "module.id", upper.c_str()); });
  EXPECT_EQ(yl_package_open(path.c_str(), &error), nullptr);
  EXPECT_EQ(error.record.status, 8u);
  EXPECT_EQ(error.message(), kMismatch);
}

TEST_F(PackageTest, ModuleEntryOfAnotherKindIsMissing) {
  std::string path = dir_ + "/p.qpkg";
  PackageError error;
  ASSERT_TRUE(yl_package_create(module_path_.c_str(), path.c_str(), nullptr, &error));
  // A package created without options holds just its module, so entries[0] is the module entry.
  // The path still matches module.path and only the kind differs, which is enough for the module
  // to count as missing.
  rewrite_metadata(
      path, [](std::vector<YLArchiveMetadataField>&) {},
      [](std::vector<YLArchiveBuildEntry>& entries) { entries[0].kind = YL_ARCHIVE_ENTRY_RESOURCE; });
  EXPECT_EQ(yl_package_open(path.c_str(), &error), nullptr);
  EXPECT_EQ(error.record.status, 8u);
  EXPECT_EQ(error.message(), "package bytecode entry 'modules/my_lib.qbc' is missing");
}

TEST_F(PackageTest, ModuleEntryThatIsNotBytecodeIsAnInvalidModule) {
  std::string path = dir_ + "/p.qpkg";
  PackageError error;
  ASSERT_TRUE(yl_package_create(module_path_.c_str(), path.c_str(), nullptr, &error));
  std::string garbage = "not a module";
  // Path, kind and metadata stay as they were, so the open finds the entry and fails when it reads
  // the bytes as a module.
  rewrite_metadata(
      path, [](std::vector<YLArchiveMetadataField>&) {},
      [&](std::vector<YLArchiveBuildEntry>& entries) {
        entries[0].data = garbage.data();
        entries[0].size = garbage.size();
      });
  EXPECT_EQ(yl_package_open(path.c_str(), &error), nullptr);
  EXPECT_EQ(error.record.status, 8u);
  // Only the start of the message is fixed; the rest is the reason for the bad bytecode. rfind
  // with position 0 can match nowhere but at the start, so it works as a prefix test.
  EXPECT_EQ(error.message().rfind("package bytecode is invalid: ", 0), 0u) << error.message();
}

// A failure in the archive layer gets a package status but keeps its YLA code. The two numbers
// don't run in step: YLA8004 becomes status 3 and YLA8009 becomes status 7, so neither can be
// computed from the other.
TEST_F(PackageTest, ArchiveErrorsKeepTheirCodesUnderPackageStatuses) {
  PackageError error;
  EXPECT_EQ(yl_package_open((dir_ + "/missing.qpkg").c_str(), &error), nullptr);
  EXPECT_EQ(error.record.status, 2u);
  EXPECT_STREQ(error.record.code, "YLA8002");

  // An application archive with no metadata and no entries is still a valid archive, so what the
  // open objects to is its kind.
  YLArchiveBuildSpec recipe{YL_ARCHIVE_KIND_APPLICATION, nullptr, 0, nullptr, 0, nullptr};
  ArchiveError archive_error;
  ASSERT_TRUE(yl_archive_write_file(&recipe, (dir_ + "/app.qapp").c_str(), &archive_error));
  EXPECT_EQ(yl_package_open((dir_ + "/app.qapp").c_str(), &error), nullptr);
  EXPECT_EQ(error.record.status, 3u);
  EXPECT_STREQ(error.record.code, "YLA8004");
  EXPECT_EQ(error.message(), "archive kind does not match the requested container type");

  std::string path = dir_ + "/p.qpkg";
  ASSERT_TRUE(yl_package_create(module_path_.c_str(), path.c_str(), nullptr, &error));
  std::string bytes = read_file(path);
  bytes[bytes.size() - 1] ^= 1;  // a data byte: the identity no longer matches
  write_file(path, bytes);
  EXPECT_EQ(yl_package_open(path.c_str(), &error), nullptr);
  EXPECT_EQ(error.record.status, 7u);
  EXPECT_STREQ(error.record.code, "YLA8009");
  // The offset is 64 although the changed byte is the last one in the file: the record doesn't
  // point at the damage.
  EXPECT_EQ(error.record.offset, 64u);
}

// ---- Creation refusals ----

TEST_F(PackageTest, CreateRefusesBadArgumentsAndSpecs) {
  PackageError error;
  std::string out = dir_ + "/out.qpkg";
  EXPECT_FALSE(yl_package_create(nullptr, out.c_str(), nullptr, &error));
  EXPECT_EQ(error.message(), "bytecode path, output path and a valid options structure are required");
  YLPackageCreateOptions options;
  yl_package_create_options_init(&options);
  // Smaller than the 104 that the init function sets, so the struct is refused as too short before
  // its lists matter.
  options.struct_size = 100;
  EXPECT_FALSE(yl_package_create(module_path_.c_str(), out.c_str(), &options, &error));
  EXPECT_EQ(error.record.status, 1u);

  yl_package_create_options_init(&options);
  // A count of one with a null list is refused before any element is read.
  options.resource_count = 1;
  EXPECT_FALSE(yl_package_create(module_path_.c_str(), out.c_str(), &options, &error));
  EXPECT_EQ(error.message(), "invalid package resource or native-file list");

  std::string readme = dir_ + "/readme.txt";
  // The first spec is valid and the second states a size one byte too small, so the index in the
  // message must be 1. This shows that the index names the failing element.
  YLPackageResourceSpec resources[] = {{24, readme.c_str(), "ok.txt"}, {23, readme.c_str(), "short.txt"}};
  options.resources = resources;
  options.resource_count = 2;
  EXPECT_FALSE(yl_package_create(module_path_.c_str(), out.c_str(), &options, &error));
  EXPECT_EQ(error.message(), "invalid resource specification at index 1");
  resources[1] = {24, readme.c_str(), "a/../b"};
  EXPECT_FALSE(yl_package_create(module_path_.c_str(), out.c_str(), &options, &error));
  EXPECT_EQ(error.message(), "invalid package resource target 'a/../b'");
  // Each spec is valid by itself; the clash shows up when the archive is built. That is why the
  // code is YLA8001 and the message names the stored path, with "resources/" in front of the
  // target.
  resources[1] = {24, readme.c_str(), "ok.txt"};
  EXPECT_FALSE(yl_package_create(module_path_.c_str(), out.c_str(), &options, &error));
  EXPECT_EQ(error.record.status, 1u);
  EXPECT_STREQ(error.record.code, "YLA8001");
  EXPECT_EQ(error.message(), "duplicate archive entry path 'resources/ok.txt'");

  // Drops the duplicate from the list, so the native file is the one thing left to refuse.
  options.resource_count = 1;
  // The lookup accepts "freebsd" as a question and answers 0, but creation refuses it as a
  // platform.
  YLPackageNativeSpec natives[] = {{40, readme.c_str(), "lib.so", "freebsd", "x86_64"}};
  options.natives = natives;
  options.native_count = 1;
  EXPECT_FALSE(yl_package_create(module_path_.c_str(), out.c_str(), &options, &error));
  EXPECT_EQ(error.message(), "invalid native-file specification at index 0");
  // The system is now an accepted one, so the refusal comes from the capital X: architecture names
  // are taken exactly as spelled.
  natives[0] = {40, readme.c_str(), "lib.so", "linux", "X86_64"};
  EXPECT_FALSE(yl_package_create(module_path_.c_str(), out.c_str(), &options, &error));
  EXPECT_EQ(error.message(), "invalid native-file specification at index 0");
  // None of the refused calls above may leave an output file behind, not even a partial one.
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(PackageTest, CreateRefusesModulesWithoutStrictVersionsAndBadBytecode) {
  PackageError error;
  std::string loose = dir_ + "/loose.qbc";
  // A module file can carry the version "1.2", but a package can't be made from it. The fault lies
  // in the module here, so the status is 8, while the same value written into package.version
  // gives 5.
  write_module(loose, "loose", "1.2");
  EXPECT_FALSE(yl_package_create(loose.c_str(), (dir_ + "/o.qpkg").c_str(), nullptr, &error));
  EXPECT_EQ(error.record.status, 8u);
  EXPECT_STREQ(error.record.code, "YLPKG8008");
  EXPECT_EQ(error.message(), "package bytecode requires a named module and strict version");

  std::string garbage = dir_ + "/garbage.qbc";
  write_file(garbage, "no bytecode here");
  EXPECT_FALSE(yl_package_create(garbage.c_str(), (dir_ + "/o.qpkg").c_str(), nullptr, &error));
  EXPECT_EQ(error.record.status, 8u);
  EXPECT_EQ(error.message().rfind("cannot load package bytecode '" + garbage + "': ", 0), 0u)
      << error.message();
}

// ---- Signatures ----

struct ProviderScript {
  // The lengths that the provider returns from its first and second call. Creation succeeds when
  // they agree and are in range.
  size_t first_length = 64;
  size_t second_length = 64;
  const char* reason = "";
  // A copy of the identity handed to the provider, kept so that it can be compared after the
  // package has been written and opened again.
  std::vector<uint8_t> seen_identity;
  // Also decides which phase the provider is in, so one script serves a single creation; a second
  // one would start with the wrong phase.
  int calls = 0;
};

// Follows the two-call protocol of a signing provider: the first call has a null output and asks
// for the signature length, the second gets a buffer of that length to fill. The checks use EXPECT
// because a function that returns a value can't use ASSERT.
size_t scripted_provider(const uint8_t signing_id[32], const char* algorithm, const char* signer,
                         uint8_t* out, size_t capacity, void* user_data, char* message,
                         size_t message_capacity) {
  auto* script = static_cast<ProviderScript*>(user_data);
  EXPECT_STREQ(algorithm, "ed25519");
  EXPECT_STREQ(signer, "Release Key");
  EXPECT_EQ(message_capacity, 256u);
  // The message buffer arrives empty, so a provider that writes nothing gives no reason and the
  // built-in text is used.
  EXPECT_EQ(message[0], '\0');
  script->seen_identity.assign(signing_id, signing_id + 32);
  std::snprintf(message, message_capacity, "%s", script->reason);
  if (++script->calls == 1) {
    EXPECT_EQ(out, nullptr);
    return script->first_length;
  }
  // The capacity is the length returned by the first call, not some fixed maximum.
  EXPECT_EQ(capacity, script->first_length);
  // A pattern that can be checked after reopening: byte 10 is 30. The largest value, 63 * 3 = 189,
  // still fits in a byte.
  for (size_t i = 0; i < capacity; ++i) out[i] = static_cast<uint8_t>(i * 3);
  return script->second_length;
}

TEST_F(PackageTest, SigningProviderSignsTheIdentityOfThePackageWritten) {
  ProviderScript script;
  YLPackageCreateOptions options;
  yl_package_create_options_init(&options);
  options.signature_algorithm = "ed25519";
  options.signer_name = "Release Key";
  options.signing_provider = scripted_provider;
  options.user_data = &script;
  PackageError error;
  std::string path = dir_ + "/signed.qpkg";
  ASSERT_TRUE(yl_package_create(module_path_.c_str(), path.c_str(), &options, &error)) << error.message();
  EXPECT_EQ(script.calls, 2);
  PackagePtr package = open(path);
  ASSERT_NE(package, nullptr);
  EXPECT_TRUE(yl_package_is_signed(package.get()));
  // The identity that was signed must be the one the finished package reports. Otherwise the
  // signature would belong to something other than the file on disk.
  EXPECT_EQ(std::memcmp(yl_package_signing_id(package.get()), script.seen_identity.data(), 32), 0);
  EXPECT_STREQ(yl_package_signature_algorithm(package.get()), "ed25519");
  EXPECT_STREQ(yl_package_signer_name(package.get()), "Release Key");
  uint64_t length = 0;
  const uint8_t* signature = yl_package_signature(package.get(), &length);
  ASSERT_EQ(length, 64u);
  EXPECT_EQ(signature[10], 30);

  // The same package unsigned has the same identities: the signature is outside them.
  std::string unsigned_path = dir_ + "/unsigned.qpkg";
  ASSERT_TRUE(yl_package_create(module_path_.c_str(), unsigned_path.c_str(), nullptr, &error));
  PackagePtr plain = open(unsigned_path);
  EXPECT_EQ(std::memcmp(yl_package_id(plain.get()), yl_package_id(package.get()), 32), 0);
  EXPECT_EQ(std::memcmp(yl_package_signing_id(plain.get()), yl_package_signing_id(package.get()), 32), 0);
}

struct ProviderFailure {
  const char* name;
  size_t first_length;
  size_t second_length;
  const char* reason;
  const char* message;
};

void PrintTo(const ProviderFailure& c, std::ostream* out) {
  *out << c.name;
}

class PackageSigningProvider : public PackageTest, public testing::WithParamInterface<ProviderFailure> {};

// A provider failure has its own status, 10, and must leave no package at the output path, so a
// failed signing can't be mistaken for an unsigned result.
TEST_P(PackageSigningProvider, FailuresAreInvalidSignatures) {
  ProviderScript script;
  script.first_length = GetParam().first_length;
  script.second_length = GetParam().second_length;
  script.reason = GetParam().reason;
  YLPackageCreateOptions options;
  yl_package_create_options_init(&options);
  options.signature_algorithm = "ed25519";
  options.signer_name = "Release Key";
  options.signing_provider = scripted_provider;
  options.user_data = &script;
  PackageError error;
  std::string path = dir_ + "/signed.qpkg";
  EXPECT_FALSE(yl_package_create(module_path_.c_str(), path.c_str(), &options, &error));
  EXPECT_EQ(error.record.status, 10u);
  EXPECT_STREQ(error.record.code, "YLPKG8010");
  EXPECT_EQ(error.message(), GetParam().message);
  EXPECT_FALSE(fs::exists(path));
}

// 16777217 is 2 to the 24th plus one and is refused as a size, just like zero. When the provider
// writes a reason, as in "key locked", that text takes the place of the built-in one. In
// SizeChanged the first call announces 64 bytes and the second reports 65, so the signature is
// refused although the first size was fine.
INSTANTIATE_TEST_SUITE_P(
    Table, PackageSigningProvider,
    testing::Values(
        ProviderFailure{"ZeroLength", 0, 0, "", "signing provider failed: invalid signature size"},
        ProviderFailure{"TooLong", 16777217, 0, "", "signing provider failed: invalid signature size"},
        ProviderFailure{"ReasonGiven", 0, 0, "key locked", "signing provider failed: key locked"},
        ProviderFailure{"SizeChanged", 64, 65, "", "signing provider failed: signature size changed"}),
    [](const testing::TestParamInfo<ProviderFailure>& info) { return info.param.name; });

TEST_F(PackageTest, SignatureOptionsThatCannotWorkTogetherAreRefused) {
  ProviderScript script;
  YLPackageCreateOptions options;
  yl_package_create_options_init(&options);
  options.signing_provider = scripted_provider;
  options.user_data = &script;
  PackageError error;
  std::string path = dir_ + "/signed.qpkg";
  EXPECT_FALSE(yl_package_create(module_path_.c_str(), path.c_str(), &options, &error));
  EXPECT_EQ(error.message(), "a signing provider requires an algorithm and signer name");
  static const uint8_t kBytes[3] = {1, 2, 3};
  // Algorithm and signer are still unset, yet the message is now about the two signature sources.
  // The conflict between them is therefore checked before the missing names.
  options.signature = kBytes;
  options.signature_size = 3;
  EXPECT_FALSE(yl_package_create(module_path_.c_str(), path.c_str(), &options, &error));
  EXPECT_EQ(error.message(), "direct signature bytes and a signing provider are mutually exclusive");
  // Both refusals come from checking the options, before the provider is called at all.
  EXPECT_EQ(script.calls, 0);
}

TEST_F(PackageTest, DirectSignatureAndAttachedSignatureKeepTheIdentity) {
  static const uint8_t kBytes[4] = {9, 8, 7, 6};
  YLPackageCreateOptions options;
  yl_package_create_options_init(&options);
  options.signature_algorithm = "ed25519";
  options.signer_name = "Direct";
  options.signature = kBytes;
  options.signature_size = 4;
  PackageError error;
  std::string direct = dir_ + "/direct.qpkg";
  ASSERT_TRUE(yl_package_create(module_path_.c_str(), direct.c_str(), &options, &error)) << error.message();
  PackagePtr signed_package = open(direct);
  ASSERT_NE(signed_package, nullptr);
  EXPECT_STREQ(yl_package_signer_name(signed_package.get()), "Direct");

  std::string attached = dir_ + "/attached.qpkg";
  static const uint8_t kOther[2] = {1, 1};
  // The input is already signed, so attaching replaces the signature, with its algorithm and
  // signer, instead of adding a second one. Both ids stay the same because the signature isn't
  // part of what they cover.
  ASSERT_TRUE(
      yl_package_attach_signature(direct.c_str(), attached.c_str(), "other-alg", "Other", 2, kOther, &error));
  PackagePtr reattached = open(attached);
  ASSERT_NE(reattached, nullptr);
  EXPECT_STREQ(yl_package_signature_algorithm(reattached.get()), "other-alg");
  EXPECT_EQ(std::memcmp(yl_package_id(reattached.get()), yl_package_id(signed_package.get()), 32), 0);
  char a[65], b[65];
  yl_package_signing_id_hex(reattached.get(), a);
  yl_package_signing_id_hex(signed_package.get(), b);
  EXPECT_STREQ(a, b);

  // The output from the successful call already exists here, so these two checks look at the error
  // and not at whether a file appears. An empty algorithm and a signature of zero bytes both count
  // as missing arguments.
  EXPECT_FALSE(yl_package_attach_signature(direct.c_str(), attached.c_str(), "", "Other", 2, kOther, &error));
  EXPECT_EQ(error.message(), "input, output, algorithm, signer and signature bytes are required");
  EXPECT_FALSE(
      yl_package_attach_signature(direct.c_str(), attached.c_str(), "a", "Other", 0, kOther, &error));
  EXPECT_EQ(error.record.status, 1u);
}

// ---- Verification ----

struct TrustScript {
  // The verdict to return. It can be changed between calls, so one script can play both an
  // accepting and a rejecting provider.
  bool answer = true;
  const char* reason = "";
  int calls = 0;
};

// Does no cryptography: it checks that verification passes on the package's signing id and the
// stored signature unchanged, then returns the scripted answer. The expected values are those of
// the signed package in the test below, with the bytes 9, 8, 7, 6.
bool scripted_trust(const YLPackage* package, const uint8_t signing_id[32], const char* algorithm,
                    const char* signer, const uint8_t* signature, size_t signature_size, void* user_data,
                    char* message, size_t message_capacity) {
  auto* script = static_cast<TrustScript*>(user_data);
  ++script->calls;
  EXPECT_EQ(std::memcmp(signing_id, yl_package_signing_id(package), 32), 0);
  EXPECT_STREQ(algorithm, "ed25519");
  EXPECT_STREQ(signer, "Direct");
  EXPECT_EQ(signature_size, 4u);
  EXPECT_EQ(signature[0], 9);
  EXPECT_EQ(message_capacity, 256u);
  std::snprintf(message, message_capacity, "%s", script->reason);
  return script->answer;
}

TEST_F(PackageTest, VerificationFollowsThePolicy) {
  std::string plain_path = dir_ + "/plain.qpkg";
  std::string signed_path = dir_ + "/signed.qpkg";
  PackageError error;
  ASSERT_TRUE(yl_package_create(module_path_.c_str(), plain_path.c_str(), nullptr, &error));
  static const uint8_t kBytes[4] = {9, 8, 7, 6};
  ASSERT_TRUE(yl_package_attach_signature(plain_path.c_str(), signed_path.c_str(), "ed25519", "Direct", 4,
                                          kBytes, &error));
  PackagePtr plain = open(plain_path);
  PackagePtr signed_package = open(signed_path);
  ASSERT_TRUE(plain && signed_package);

  YLPackageVerifyPolicy policy;
  yl_package_verify_policy_init(&policy);
  // A null policy is accepted and asks for nothing beyond a valid package.
  EXPECT_TRUE(yl_package_verify(plain.get(), nullptr, &error));
  EXPECT_TRUE(yl_package_verify(signed_package.get(), &policy, &error));  // signed, judged by no one
  policy.require_trust = 1;
  EXPECT_TRUE(yl_package_verify(plain.get(), &policy, &error));  // trust asked of a signature never required
  // The same policy that passed the unsigned package refuses the signed one. There is a signature
  // to judge but no provider to judge it, and that counts as a failure, not as approval.
  EXPECT_FALSE(yl_package_verify(signed_package.get(), &policy, &error));
  EXPECT_EQ(error.record.status, 10u);
  EXPECT_EQ(error.message(), "signature verification was requested without a trust provider");
  // With a signature required, the unsigned package fails with status 9. A missing signature can
  // thus be told apart from one that is present but not accepted, which is status 10.
  policy.require_signature = 1;
  EXPECT_FALSE(yl_package_verify(plain.get(), &policy, &error));
  EXPECT_EQ(error.record.status, 9u);
  EXPECT_STREQ(error.record.code, "YLPKG8009");
  EXPECT_EQ(error.message(), "package signature is required by policy");

  TrustScript trust;
  policy.trust_provider = scripted_trust;
  policy.user_data = &trust;
  EXPECT_TRUE(yl_package_verify(signed_package.get(), &policy, &error));
  trust.answer = false;
  EXPECT_FALSE(yl_package_verify(signed_package.get(), &policy, &error));
  // The provider left its message empty, so the text after the colon is the default one. The next
  // call sets a reason, which replaces it.
  EXPECT_EQ(error.message(), "package signature is not trusted: trust provider rejected it");
  trust.reason = "unknown signer";
  EXPECT_FALSE(yl_package_verify(signed_package.get(), &policy, &error));
  EXPECT_EQ(error.message(), "package signature is not trusted: unknown signer");
  // One accepted and two rejected checks. The earlier verifications ran without a provider and add
  // nothing.
  EXPECT_EQ(trust.calls, 3);

  // Clears the signature rules and the provider, so the capability mask is the one thing that can
  // refuse the package.
  yl_package_verify_policy_init(&policy);
  // The package needs the bits that make 5, and the mask lacks the network bit. One required bit
  // outside the mask is enough to refuse it.
  policy.allowed_capabilities = ~YL_CAPABILITY_NETWORK;
  EXPECT_FALSE(yl_package_verify(plain.get(), &policy, &error));
  EXPECT_EQ(error.record.status, 11u);
  EXPECT_EQ(error.message(), "package requires capabilities outside the allowed policy mask");
  // One less than the 32 that init sets. The mask would still refuse the package, but the message
  // is now about the policy, so the struct size is checked first.
  policy.struct_size = 31;
  EXPECT_FALSE(yl_package_verify(plain.get(), &policy, &error));
  EXPECT_EQ(error.message(), "valid package and verification policy are required");
}

// ---- Records and defaults ----

TEST(PackageRecords, StatusNamesAndErrorLines) {
  EXPECT_STREQ(yl_package_status_name(0), "ok");
  EXPECT_STREQ(yl_package_status_name(7), "package identity mismatch");
  // 13 is the last status with a name; 14 shows that numbers beyond the table get a fixed text.
  EXPECT_STREQ(yl_package_status_name(13), "package cache error");
  EXPECT_STREQ(yl_package_status_name(14), "unknown package status");

  // Uses the plain record and not the PackageError helper, because the test has to see the state
  // right after init and right after free.
  YLPackageError error;
  yl_package_error_init(&error);
  EXPECT_EQ(error.struct_size, 40u);
  // A record with status 0 holds no error, so nothing is printed.
  EXPECT_EQ(fixture::capture([&](FILE* out) { yl_package_error_print(&error, out); }), "");
  // Code and message are still empty here. The printer falls back to YLPKG8000 and to the name of
  // status 5, and it leaves out the "at byte" part.
  error.status = 5;
  EXPECT_EQ(fixture::capture([&](FILE* out) { yl_package_error_print(&error, out); }),
            "package: error YLPKG8000: corrupt package\n");
  error.offset = 12;
  std::strcpy(error.code, "YLA8007");
  // A heap copy, not a literal, because the record is passed to yl_package_error_free below.
  error.message = strdup("bad");
  EXPECT_EQ(fixture::capture([&](FILE* out) { yl_package_error_print(&error, out); }),
            "package: error YLA8007 at byte 12: bad\n");
  yl_package_error_free(&error);
  EXPECT_EQ(error.message, nullptr);
  // The size is cleared too, so the record no longer looks initialised; init sets the 40 again.
  EXPECT_EQ(error.struct_size, 0u);
}

// The text accessors answer a missing package with an empty string, so their results can be used
// without a null check. The id and data accessors return null instead.
TEST(PackageRecords, MissingPackageAnswersDefaults) {
  EXPECT_STREQ(yl_package_origin(nullptr), "");
  EXPECT_STREQ(yl_package_name(nullptr), "");
  EXPECT_STREQ(yl_package_signer_name(nullptr), "");
  EXPECT_EQ(yl_package_required_capabilities(nullptr), 0u);
  EXPECT_EQ(yl_package_id(nullptr), nullptr);
  EXPECT_FALSE(yl_package_is_signed(nullptr));
  // Starts at 5 so that the 0 afterwards shows that the length is written even when there is no
  // signature.
  uint64_t length = 5;
  EXPECT_EQ(yl_package_signature(nullptr, &length), nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(yl_package_entry_count(nullptr), 0u);
  EXPECT_EQ(yl_package_entry_data(nullptr, 0, &length), nullptr);
  EXPECT_EQ(yl_package_native_count(nullptr, "linux", "x86_64"), 0u);
  // Starts as "x" so that the empty result shows that the function wrote the terminator and didn't
  // just return.
  char text[65] = "x";
  yl_package_id_hex(nullptr, text);
  EXPECT_STREQ(text, "");
  PackageError error;
  EXPECT_EQ(yl_package_load_module(nullptr, &error), nullptr);
  EXPECT_EQ(error.message(), "valid package is required");
  EXPECT_FALSE(yl_package_verify(nullptr, nullptr, &error));
  // Closing a null package has to be harmless; the test passes if this returns.
  yl_package_close(nullptr);
}

TEST(PackageRecords, OptionsAndPolicyDefaults) {
  YLPackageCreateOptions options;
  // Fills the structs with a pattern that isn't zero, so a field that init forgets to set shows up
  // as garbage and not as a lucky zero.
  std::memset(&options, 0xAB, sizeof options);
  yl_package_create_options_init(&options);
  // Pins the struct size as a number. A new field changes it, and the explicit size checks
  // elsewhere in these tests depend on it.
  EXPECT_EQ(options.struct_size, 104u);
  EXPECT_EQ(options.signing_provider, nullptr);
  EXPECT_EQ(options.resource_count, 0u);
  YLPackageVerifyPolicy policy;
  std::memset(&policy, 0xAB, sizeof policy);
  yl_package_verify_policy_init(&policy);
  EXPECT_EQ(policy.struct_size, 32u);
  EXPECT_EQ(policy.require_signature, 0);
  EXPECT_EQ(policy.require_trust, 0);
  // The default mask has every bit set, so no capability is refused until a caller narrows it.
  EXPECT_EQ(policy.allowed_capabilities, ~0ull);
  EXPECT_EQ(policy.trust_provider, nullptr);
}

}  // namespace
