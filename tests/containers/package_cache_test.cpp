// The local package cache: the tree and its canonical index, the index grammar, exact lookups and
// module restoration, the default root, names and versions the tree or the index cannot hold, and
// additions running at once in several processes and threads.
#include "containers/package_cache.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "containers/support/archive_helpers.h"
#include "support/module_fixture.h"
#include "support/process_runner.h"

namespace {

using namespace containertest;
namespace fs = std::filesystem;

// Deleter that lets a unique_ptr own a cache handle. unique_ptr skips its deleter for a null
// pointer, so a failed open leads to no close call.
struct CacheCloser {
  void operator()(YLPackageCache* cache) const { yl_package_cache_close(cache); }
};
using CachePtr = std::unique_ptr<YLPackageCache, CacheCloser>;

// The cache returns paths as C heap strings that the caller owns, so they go back through
// std::free and not delete.
struct HeapText {
  void operator()(char* text) const { std::free(text); }
};
using TextPtr = std::unique_ptr<char, HeapText>;

// Reads the identity from the package file itself, so the tests compare the cache's paths and
// index against a value that does not come from the cache.
std::string package_id_of(const std::string& path) {
  PackageError error;
  PackagePtr package(yl_package_open(path.c_str(), &error));
  EXPECT_NE(package, nullptr) << error.message();
  // 64 hexadecimal digits of a SHA-256 ID and the terminating NUL.
  char id[65] = "";
  yl_package_id_hex(package.get(), id);
  return id;
}

// Builds the exact bytes the cache writes for a package it stored: a blank line, the header, then
// name, version, id and path in that order. The path is relative to the root, so ("lib", "2.1.0",
// id) ends in v1/lib/2.1.0/<id>.qpkg. A record whose path lies elsewhere has to be spelled out by
// hand.
std::string index_record(const std::string& name, const std::string& version, const std::string& id) {
  return "\n[[package]]\nname = \"" + name + "\"\nversion = \"" + version + "\"\nid = \"" + id +
         "\"\npath = \"v1/" + name + "/" + version + "/" + id + ".qpkg\"\n";
}

// The fixed start of a canonical index. It ends in a single newline, and the blank line before the
// first record comes from index_record.
const std::string kIndexHead = "# Qarvi package cache 1; deterministic index\ncache_version = 1\n";

class PackageCacheTest : public testing::Test {
 protected:
  // Only the scratch directory is made here. root_ is just a path, so opening the cache has to
  // create it, and a test can put something else there first.
  void SetUp() override {
    dir_ = fixture::scratch_directory();
    root_ = dir_ + "/cache";
  }

  // A failed open is recorded as a test failure, but null is still returned because a function
  // with a result cannot use ASSERT.
  CachePtr open_cache(const std::string& root) {
    PackageError error;
    CachePtr cache(yl_package_cache_open(root.c_str(), &error));
    EXPECT_NE(cache, nullptr) << error.message();
    return cache;
  }

  // A package file of this name and version (made once per test), its path.
  std::string package(const std::string& name, const std::string& version = "1.0.0") {
    // The file name is the key for reuse: the same name and version give the same file, and
    // therefore the same ID, each time within a test. That is why package_id_of(package("a")) can
    // be written later to mean the package added earlier.
    std::string path = dir_ + "/packages/" + name + "-" + version + ".qpkg";
    if (!fs::exists(path)) {
      fs::create_directories(dir_ + "/packages");
      write_package(path, name, version);
    }
    return path;
  }

  // Short form for tests that do not need the stored path, which is why null is passed for that
  // result. The error may be left out too.
  bool add(YLPackageCache* cache, const std::string& path, YLPackageError* error = nullptr) {
    return yl_package_cache_add(cache, path.c_str(), nullptr, error);
  }

  std::string index(const std::string& root) { return read_file(root + "/index.ylcache"); }

  // Expects success inside the capture, so it suits only listings that must work. Tests of refused
  // listings call yl_package_cache_print themselves.
  std::string print(const YLPackageCache* cache) {
    return fixture::capture([&](FILE* out) { EXPECT_TRUE(yl_package_cache_print(cache, out, nullptr)); });
  }

  std::string dir_;
  std::string root_;
};

TEST_F(PackageCacheTest, FreshCacheListsNoPackages) {
  // Neither level below the scratch directory exists yet, so opening must create the parents as
  // well.
  CachePtr cache = open_cache(root_ + "/deep/er");
  ASSERT_NE(cache, nullptr);
  EXPECT_TRUE(fs::is_directory(root_ + "/deep/er"));
  EXPECT_EQ(yl_package_cache_root(cache.get()), root_ + "/deep/er");
  EXPECT_EQ(print(cache.get()), "Qarvi package cache: " + root_ + "/deep/er\nPackages: 0\n");
  // A null handle yields an empty string and not a null pointer; EXPECT_STREQ would tell the two
  // apart.
  EXPECT_STREQ(yl_package_cache_root(nullptr), "");
}

TEST_F(PackageCacheTest, AddCopiesThePackageIntoTheTreeAndIndexesIt) {
  CachePtr cache = open_cache(root_);
  std::string source = package("lib", "2.1.0");
  std::string id = package_id_of(source);
  char* cached = nullptr;
  PackageError error;
  ASSERT_TRUE(yl_package_cache_add(cache.get(), source.c_str(), &cached, &error)) << error.message();
  // Takes ownership before the checks below, so the string is freed however the test ends.
  TextPtr cached_path(cached);
  std::string expected_path = root_ + "/v1/lib/2.1.0/" + id + ".qpkg";
  EXPECT_EQ(std::string(cached), expected_path);
  // The stored file is a byte-for-byte copy, not a package written anew.
  EXPECT_EQ(read_file(expected_path), read_file(source));
  EXPECT_EQ(index(root_), kIndexHead + index_record("lib", "2.1.0", id));
  EXPECT_EQ(print(cache.get()), "Qarvi package cache: " + root_ + "\nPackages: 1\n  lib 2.1.0 " + id +
                                    " -> v1/lib/2.1.0/" + id + ".qpkg\n");
  ASSERT_TRUE(add(cache.get(), source));  // the same package again: still one record
  EXPECT_EQ(index(root_), kIndexHead + index_record("lib", "2.1.0", id));
  // Looks at the root's own entries only, not at the folders below: no name with ".tmp." in it may
  // remain beside the index once an addition is done.
  for (const auto& item : fs::directory_iterator(root_)) {
    EXPECT_EQ(item.path().filename().string().find(".tmp."), std::string::npos) << item.path();
  }
}

// The same four packages go into two caches in opposite orders. The index must depend on the set
// of packages alone: sorted by name, then by version, so b, a 2.0.0, a 1.0.0, c comes out as a
// 1.0.0, a 2.0.0, b, c.
TEST_F(PackageCacheTest, IndexIsCanonicalWhateverTheOrderOfAdditions) {
  std::vector<std::string> packages = {package("b"), package("a", "2.0.0"), package("a"),
                                       package("c", "0.1.0")};
  CachePtr forward = open_cache(dir_ + "/forward");
  for (const std::string& p : packages) ASSERT_TRUE(add(forward.get(), p));
  CachePtr backward = open_cache(dir_ + "/backward");
  for (auto p = packages.rbegin(); p != packages.rend(); ++p) ASSERT_TRUE(add(backward.get(), *p));
  std::string text = index(dir_ + "/forward");
  EXPECT_EQ(text, index(dir_ + "/backward"));
  EXPECT_EQ(text, kIndexHead + index_record("a", "1.0.0", package_id_of(package("a"))) +
                      index_record("a", "2.0.0", package_id_of(package("a", "2.0.0"))) +
                      index_record("b", "1.0.0", package_id_of(package("b"))) +
                      index_record("c", "0.1.0", package_id_of(package("c", "0.1.0"))));
}

TEST_F(PackageCacheTest, ForeignIndexIsReadAndRewrittenCanonically) {
  // The cache is opened before the index is replaced, so the listing below shows that the handle
  // reads the file when asked and does not rely on what it saw at opening.
  CachePtr cache = open_cache(root_);
  std::string b_id = package_id_of(package("b"));
  // Another tool's index: comments, indentation, blanks around '=', records out of order, paths anywhere.
  write_file(root_ + "/index.ylcache",
             "# written by hand\n\n[[package]]\n  path = \"elsewhere/z.qpkg\"\nname=\"z\"\n  version =  "
             "\"9.9.9\"  \n"
             "id = \"" +
                 std::string(64, 'f') +
                 "\"\ncache_version = 1\n# between records\n[[package]]\nname = \"b\"\n"
                 "version = \"1.0.0\"\nid = \"" +
                 b_id + "\"\npath = \"v1/b/1.0.0/" + b_id + ".qpkg\"");
  // The listing is sorted although the file has z before b. The path of z is shown as written,
  // even though no package stands there: listing needs only the index. The cache_version line
  // among z's keys and the missing final newline are accepted.
  EXPECT_EQ(print(cache.get()), "Qarvi package cache: " + root_ + "\nPackages: 2\n  b 1.0.0 " + b_id +
                                    " -> v1/b/1.0.0/" + b_id + ".qpkg\n  z 9.9.9 " + std::string(64, 'f') +
                                    " -> elsewhere/z.qpkg\n");
  std::string a_id = package_id_of(package("a"));
  // An addition merges into the records already there and rewrites the whole file. The comments
  // vanish, cache_version moves to the head, and z keeps its own path instead of getting one under
  // v1.
  ASSERT_TRUE(add(cache.get(), package("a")));
  ASSERT_TRUE(add(cache.get(), package("b")));  // already listed: its record stays as it was
  EXPECT_EQ(index(root_), kIndexHead + index_record("a", "1.0.0", a_id) + index_record("b", "1.0.0", b_id) +
                              "\n[[package]]\nname = \"z\"\nversion = \"9.9.9\"\nid = \"" +
                              std::string(64, 'f') + "\"\npath = \"elsewhere/z.qpkg\"\n");
}

// One broken index. The text is a std::string because one case holds a NUL byte, which a C string
// would end at.
struct MalformedIndex {
  const char* name;
  std::string text;
};

// googletest finds this by argument-dependent lookup and shows the case's name in messages instead
// of a dump of the object's bytes.
void PrintTo(const MalformedIndex& c, std::ostream* out) {
  *out << c.name;
}

class PackageCacheMalformedIndex : public PackageCacheTest,
                                   public testing::WithParamInterface<MalformedIndex> {};

// Listing and adding must give the same error for an index they cannot read. An addition must not
// repair or replace it, since rewriting would lose records that were not understood.
TEST_P(PackageCacheMalformedIndex, FailsPrintAndAddAndKeepsTheFile) {
  CachePtr cache = open_cache(root_);
  write_file(root_ + "/index.ylcache", GetParam().text);
  PackageError error;
  EXPECT_FALSE(yl_package_cache_print(cache.get(), nullptr, &error));
  EXPECT_EQ(error.record.status, 13u);
  EXPECT_STREQ(error.record.code, "YLPKG8013");
  EXPECT_EQ(error.message(), "package cache index '" + root_ + "/index.ylcache' is malformed");
  EXPECT_FALSE(add(cache.get(), package("a"), &error));
  EXPECT_EQ(error.message(), "package cache index '" + root_ + "/index.ylcache' is malformed");
  // Byte-for-byte the same text, also after the refused addition.
  EXPECT_EQ(index(root_), GetParam().text);
}

// A record with three of its four keys. Cases append a path line, good or bad, so that the one
// thing wrong is the one named; used as it is, it is the incomplete record.
const std::string kRecord = "[[package]]\nname = \"a\"\nversion = \"1.0.0\"\nid = \"x\"\n";

// Two literals need their odd form. In ControlByte the string is split after \x01, because "\x01b"
// would be read as the single byte 0x1b. In NulByte the length 13 is given explicitly: 8 bytes up
// to the opening quote, then a, NUL, b, the closing quote and the newline. Without it the text
// would stop at the NUL and test a lone quote instead. The names become parts of test names, so
// they must be unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, PackageCacheMalformedIndex,
    testing::Values(MalformedIndex{"SingleQuotes", kRecord + "path = 'p'\n"},
                    MalformedIndex{"NoQuotes", kRecord + "path = p\n"},
                    MalformedIndex{"LoneQuote", kRecord + "path = \"\n"},
                    MalformedIndex{"QuoteInside", kRecord + "path = \"a\"b\"\n"},
                    MalformedIndex{"Backslash", kRecord + "path = \"a\\b\"\n"},
                    MalformedIndex{"ControlByte", kRecord + "path = \"a\x01"
                                                            "b\"\n"},
                    MalformedIndex{"NulByte", kRecord + std::string("path = \"a\0b\"\n", 13)},
                    MalformedIndex{"KeyBeforeRecord", "name = \"a\"\n" + kRecord + "path = \"p\"\n"},
                    MalformedIndex{"UnknownKey", kRecord + "path = \"p\"\nsize = \"1\"\n"},
                    MalformedIndex{"RepeatedKey", kRecord + "path = \"p\"\nname = \"b\"\n"},
                    MalformedIndex{"IncompleteLastRecord", kRecord},
                    MalformedIndex{"IncompleteRecordBeforeNext", kRecord + "[[package]]\n"},
                    MalformedIndex{"OtherCacheVersion", "cache_version = 2\n"},
                    MalformedIndex{"StrayLine", "[package]\n"}),
    [](const testing::TestParamInfo<MalformedIndex>& info) { return info.param.name; });

// Three outcomes are kept apart by status: 12 when the arguments are well formed but nothing is
// stored, 1 when the arguments themselves are unusable, and 7 when a package stands at the path
// but is a different one.
TEST_F(PackageCacheTest, FindGoesByPathAndComparesThePackageFound) {
  CachePtr cache = open_cache(root_);
  std::string id = package_id_of(package("lib"));
  ASSERT_TRUE(add(cache.get(), package("lib")));
  PackageError error;
  TextPtr found(yl_package_cache_find_exact(cache.get(), "lib", "1.0.0", id.c_str(), &error));
  ASSERT_NE(found, nullptr) << error.message();
  EXPECT_EQ(std::string(found.get()), root_ + "/v1/lib/1.0.0/" + id + ".qpkg");

  fs::remove(root_ + "/index.ylcache");  // the index is never consulted
  EXPECT_NE(TextPtr(yl_package_cache_find_exact(cache.get(), "lib", "1.0.0", id.c_str(), &error)), nullptr);

  // Upper-case digits pass the argument check but match no stored package, so the answer is a miss
  // and not an argument error. IDs are not folded to lower case.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(yl_package_cache_find_exact(cache.get(), "lib", "1.0.0", upper.c_str(), &error), nullptr);
  EXPECT_EQ(error.record.status, 12u);
  EXPECT_STREQ(error.record.code, "YLPKG8012");
  EXPECT_EQ(error.message(), "package lib 1.0.0 with ID " + upper + " is not present in the local cache");
  EXPECT_EQ(yl_package_cache_find_exact(cache.get(), "lib", "1.0.1", id.c_str(), &error), nullptr);
  EXPECT_EQ(error.record.status, 12u);

  // In turn: an empty name, a version of two parts, an ID of 63 digits, a name with a slash, and a
  // name that is a parent directory. The last two would otherwise lead the lookup out of the
  // name's own folder.
  for (auto [name, version, key] :
       std::vector<std::tuple<const char*, const char*, std::string>>{{"", "1.0.0", id},
                                                                      {"lib", "1.0", id},
                                                                      {"lib", "1.0.0", id.substr(1)},
                                                                      {"../lib", "1.0.0", id},
                                                                      {"..", "1.0.0", id}}) {
    EXPECT_EQ(yl_package_cache_find_exact(cache.get(), name, version, key.c_str(), &error), nullptr);
    EXPECT_EQ(error.record.status, 1u);
    EXPECT_EQ(error.message(), "cache lookup requires package name, strict version, and SHA-256 ID");
  }

  // Another package placed at this one's path is refused.
  fs::copy_file(package("other"), root_ + "/v1/lib/1.0.0/" + id + ".qpkg",
                fs::copy_options::overwrite_existing);
  // The file name still carries lib's ID, so only opening the package and comparing what is inside
  // can reveal the exchange.
  EXPECT_EQ(yl_package_cache_find_exact(cache.get(), "lib", "1.0.0", id.c_str(), &error), nullptr);
  EXPECT_EQ(error.record.status, 7u);
  EXPECT_EQ(error.message(), "cached package identity does not match the requested lock record");
}

TEST_F(PackageCacheTest, RestoreWritesTheModuleAfterComparingItsIdentity) {
  CachePtr cache = open_cache(root_);
  std::string path = package("lib");
  std::string id = package_id_of(path);
  ASSERT_TRUE(add(cache.get(), path));
  PackageError error;
  PackagePtr opened(yl_package_open(path.c_str(), &error));
  ASSERT_NE(opened, nullptr);
  // The text is copied into a std::string, so it does not depend on the archive that `opened`
  // owns.
  std::string module_id = yl_archive_metadata_get(opened->archive, "module.id");
  // The folder "restored" does not exist yet, so restoring must create the destination's parent.
  std::string destination = dir_ + "/restored/lib.qbc";
  ASSERT_TRUE(yl_package_cache_restore_module(cache.get(), "lib", "1.0.0", id.c_str(), module_id.c_str(),
                                              destination.c_str(), &error))
      << error.message();
  // write_package leaves the module it packed beside the package, with ".qbc" added to the whole
  // file name; that is the reference copy.
  EXPECT_EQ(read_file(destination), read_file(path + ".qbc"));

  // An ID of the right length that is not this module's, so the call gets past the argument check
  // and fails at the comparison.
  std::string wrong(64, '0');
  EXPECT_FALSE(yl_package_cache_restore_module(cache.get(), "lib", "1.0.0", id.c_str(), wrong.c_str(),
                                               (dir_ + "/other.qbc").c_str(), &error));
  EXPECT_EQ(error.record.status, 7u);
  EXPECT_EQ(error.message(), "cached package contains module ID " + module_id + ", expected " + wrong);
  // The comparison comes before the output: a mismatch leaves no file behind.
  EXPECT_FALSE(fs::exists(dir_ + "/other.qbc"));
  // Three characters are not an ID, so this is an argument error and not a mismatch.
  EXPECT_FALSE(yl_package_cache_restore_module(cache.get(), "lib", "1.0.0", id.c_str(), "abc",
                                               destination.c_str(), &error));
  EXPECT_EQ(error.message(), "module restoration requires destination and expected module ID");
  EXPECT_FALSE(yl_package_cache_restore_module(cache.get(), "lib", "1.0.0", id.c_str(), module_id.c_str(), "",
                                               &error));
  EXPECT_EQ(error.record.status, 1u);
}

TEST_F(PackageCacheTest, RefusesMissingArguments) {
  PackageError error;
  EXPECT_EQ(yl_package_cache_open("", &error), nullptr);
  EXPECT_EQ(error.record.status, 1u);
  EXPECT_STREQ(error.record.code, "YLPKG8001");
  EXPECT_EQ(error.message(), "package cache root is required");
  // A regular file stands where a directory would be needed, so the root cannot be created. That
  // is status 13, unlike the missing argument above, which is 1.
  write_file(dir_ + "/file", "x");
  EXPECT_EQ(yl_package_cache_open((dir_ + "/file/cache").c_str(), &error), nullptr);
  EXPECT_EQ(error.record.status, 13u);
  EXPECT_EQ(error.message(), "cannot create package cache root '" + dir_ + "/file/cache'");
  CachePtr cache = open_cache(root_);
  EXPECT_FALSE(yl_package_cache_add(cache.get(), nullptr, nullptr, &error));
  EXPECT_EQ(error.message(), "package cache and package path are required");
  EXPECT_FALSE(yl_package_cache_print(nullptr, nullptr, &error));
  EXPECT_EQ(error.message(), "package cache is required");
  // The arguments are fine here, so the status, 2, is about the package file that cannot be found.
  EXPECT_FALSE(add(cache.get(), dir_ + "/missing.qpkg", &error));
  EXPECT_EQ(error.record.status, 2u);
}

// ---- The default root ----

class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    // Copied at once, because the setenv or unsetenv that follows may invalidate the pointer from
    // getenv. The optional keeps "was not set" apart from "was set but empty", and the destructor
    // treats the two differently.
    if (old != nullptr) old_ = old;
    value != nullptr ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnvironment() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }
  // A copy would restore the variable a second time, possibly after a later change.
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

// The temporary TextPtr lives to the end of the return expression, so the characters are copied
// into the result before they are freed.
std::string default_path() {
  return TextPtr(yl_package_default_cache_path()).get();
}

TEST(PackageCacheDefaultPath, FollowsTheEnvironment) {
  // HOME and the legacy variable stay set for the whole test. Each step below changes one thing,
  // so the result shows which source takes precedence over the others.
  ScopedEnvironment home("HOME", "/home/tester");
  ScopedEnvironment legacy("YLANG_PACKAGE_CACHE", "/legacy/cache");
  {
    ScopedEnvironment primary("QARVI_PACKAGE_CACHE", "/primary/cache");
    EXPECT_EQ(default_path(), "/primary/cache");
  }
  {
    ScopedEnvironment primary("QARVI_PACKAGE_CACHE", nullptr);
    EXPECT_EQ(default_path(), "/legacy/cache");
  }
  // Stays in force to the end of the test, so the HOME cases below are not hidden by the legacy
  // path.
  ScopedEnvironment empty_primary("QARVI_PACKAGE_CACHE", "");
  EXPECT_EQ(default_path(), "/home/tester/.qarvi/cache");  // set but empty: HOME, not the legacy name
  {
    // A trailing slash in HOME must not become a double slash in the result.
    ScopedEnvironment slash_home("HOME", "/home/tester/");
    EXPECT_EQ(default_path(), "/home/tester/.qarvi/cache");
  }
  // An empty HOME counts as no home: the path becomes relative to the working directory, and not
  // "/.qarvi/cache" at the file system root.
  ScopedEnvironment no_home("HOME", "");
  EXPECT_EQ(default_path(), ".qarvi/cache");
}

// ---- Names and versions the tree or the index cannot hold ----

struct Unstorable {
  const char* name;
  std::string module_name;
  const char* message_part;
};

void PrintTo(const Unstorable& c, std::ostream* out) {
  *out << c.name;
}

class PackageCacheUnstorable : public PackageCacheTest, public testing::WithParamInterface<Unstorable> {};

TEST_P(PackageCacheUnstorable, IsRefusedBeforeAnythingIsWritten) {
  // A fixed file name is used instead of package(), because a name such as "lib/sub" would turn
  // that helper's file name into a path in another folder.
  std::string source = dir_ + "/unstorable.qpkg";
  write_package(source, GetParam().module_name);
  PackageError error;
  // Shows that the package itself opens, so the refusal below comes from the cache.
  ASSERT_NE(PackagePtr(yl_package_open(source.c_str(), &error)), nullptr) << error.message();
  // The root sits two levels down, so that a name climbing out of it would land inside the scratch tree.
  std::string root = dir_ + "/a/b/root";
  CachePtr cache = open_cache(root);
  // Taken after the cache is opened, so that creating the root does not count as a change.
  std::vector<std::string> before;
  for (const auto& item : fs::recursive_directory_iterator(dir_)) before.push_back(item.path());
  // A value that is neither null nor valid. The check below passes only if the failed call itself
  // sets the result to null, so a caller never frees a stale pointer.
  char* cached = reinterpret_cast<char*>(1);
  EXPECT_FALSE(yl_package_cache_add(cache.get(), source.c_str(), &cached, &error));
  EXPECT_EQ(cached, nullptr);
  EXPECT_EQ(error.record.status, 13u);
  EXPECT_STREQ(error.record.code, "YLPKG8013");
  EXPECT_NE(error.message().find(GetParam().message_part), std::string::npos) << error.message();
  std::vector<std::string> after;
  for (const auto& item : fs::recursive_directory_iterator(dir_)) after.push_back(item.path());
  // Directory iteration has no defined order, so both lists are sorted before they are compared.
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PackageCacheUnstorable,
    testing::Values(Unstorable{"DotDot", "..", "would leave the package cache root"},
                    Unstorable{"Dot", ".", "would leave the package cache root"},
                    Unstorable{"Slash", "lib/sub", "would leave the package cache root"},
                    Unstorable{"ClimbingOut", "../../../escaped", "would leave the package cache root"},
                    Unstorable{"DoubleQuote", "lib\"x", "cannot be written to the package cache index"},
                    Unstorable{"Backslash", "lib\\x", "cannot be written to the package cache index"}),
    [](const testing::TestParamInfo<Unstorable>& info) { return info.param.name; });

// The bytes C3 A9 are é in UTF-8. They and the space go into folder names and the index as they
// are, without escapes, and the same bytes find the package again.
TEST_F(PackageCacheTest, NamesWithBytesAboveAsciiAndSpacesAreStoredAndReadBack) {
  CachePtr cache = open_cache(root_);
  std::string source = package("caf\xc3\xa9 lib");
  std::string id = package_id_of(source);
  ASSERT_TRUE(add(cache.get(), source));
  EXPECT_EQ(index(root_), kIndexHead + index_record("caf\xc3\xa9 lib", "1.0.0", id));
  EXPECT_NE(print(cache.get()).find("Packages: 1"), std::string::npos);
  PackageError error;
  EXPECT_NE(TextPtr(yl_package_cache_find_exact(cache.get(), "caf\xc3\xa9 lib", "1.0.0", id.c_str(), &error)),
            nullptr);
}

// ---- Symbolic links inside the root ----

// Everything below a directory: each path relative to it with the bytes of its file, "<directory>", or
// where a link stands, "-> " and its target.
std::map<std::string, std::string> tree_of(const std::string& directory) {
  std::map<std::string, std::string> tree;
  for (const auto& item : fs::recursive_directory_iterator(directory)) {
    const std::string relative = fs::relative(item.path(), directory).string();
    // The link test must come first: is_directory follows links, so a link to a folder would
    // otherwise be recorded as a plain folder and its target lost. The iterator itself does not
    // descend into linked folders.
    tree[relative] = item.is_symlink()     ? "-> " + fs::read_symlink(item.path()).string()
                     : item.is_directory() ? "<directory>"
                                           : read_file(item.path().string());
  }
  return tree;
}

// One place to be replaced by a link, and which operations must then be refused. find_refused also
// covers restoring, which reaches the same package file.
struct LinkedLevel {
  const char* name;
  const char* linked;  // below the root; "ID" stands for the cached package's identity
  bool dangling;       // the link points at nothing
  bool add_refused;    // adding the cached package again, and another lib 1.0.0
  bool other_refused;
  bool find_refused;  // finding and restoring the cached package
  bool print_refused;
};

void PrintTo(const LinkedLevel& c, std::ostream* out) {
  *out << c.name;
}

class PackageCacheLinkedLevel : public PackageCacheTest, public testing::WithParamInterface<LinkedLevel> {};

// What stood at one level of the tree (or the index, or its lock) is moved out of the root, and a link
// to it takes its place: every operation that would go through the link refuses it, the others work,
// and nothing outside the root is read or written.
TEST_P(PackageCacheLinkedLevel, IsRefusedAndNothingOutsideTheRootChanges) {
  const LinkedLevel& c = GetParam();
  CachePtr cache = open_cache(root_);
  const std::string cached = package("lib");
  const std::string id = package_id_of(cached);
  ASSERT_TRUE(add(cache.get(), cached));
  // Same name and version as the cached package but different content, so it shares every folder
  // with it and differs only in the final file name. It needs a path of its own because package()
  // would hand back the first file.
  const std::string other = dir_ + "/packages/other-lib.qpkg";
  write_package(other, "lib", "1.0.0", 1);
  ASSERT_NE(package_id_of(other), id);

  std::string linked = c.linked;
  // The ID is known only at run time, so the table holds a placeholder: v1/lib/1.0.0/ID.qpkg
  // becomes v1/lib/1.0.0/<id>.qpkg.
  if (const size_t at = linked.find("ID"); at != std::string::npos) linked.replace(at, 2, id);
  const std::string outside = dir_ + "/outside";
  fs::create_directories(outside);
  // std::filesystem::rename throws if the source is missing, so each level in the table must exist
  // after one addition. That includes the lock file, which stays in place when the addition is
  // done.
  fs::rename(root_ + "/" + linked, outside + "/moved");
  if (c.dangling) fs::remove_all(outside + "/moved");
  fs::create_symlink(outside + "/moved", root_ + "/" + linked);
  // Taken after the move, so it records exactly what lies behind the link; for a dangling link it
  // is empty.
  const auto before = tree_of(outside);

  // The message names the level that is the link, not the file finally sought: for VersionFolder
  // it ends in v1/lib/1.0.0, although the operation was after a package below it.
  const std::string refusal =
      "package cache path '" + root_ + "/" + linked + "' is a symbolic link, which the cache never follows";
  // Checks one operation against its column. The error is taken by reference, so the calls below
  // may fill it in the same argument list: it is read only after the operation has run.
  const auto expect = [&](bool done, bool refused, const PackageError& error, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(done, !refused) << error.message();
    if (!refused) return;
    EXPECT_EQ(error.record.status, 13u);
    EXPECT_STREQ(error.record.code, "YLPKG8013");
    EXPECT_EQ(error.message(), refusal);
  };
  PackageError error;
  expect(add(cache.get(), cached, &error), c.add_refused, error, "add again");
  expect(add(cache.get(), other, &error), c.other_refused, error, "add another");
  TextPtr found(yl_package_cache_find_exact(cache.get(), "lib", "1.0.0", id.c_str(), &error));
  expect(found != nullptr, c.find_refused, error, "find");
  PackagePtr source(yl_package_open(cached.c_str(), &error));
  ASSERT_NE(source, nullptr) << error.message();
  const std::string module_id = yl_archive_metadata_get(source->archive, "module.id");
  expect(yl_package_cache_restore_module(cache.get(), "lib", "1.0.0", id.c_str(), module_id.c_str(),
                                         (dir_ + "/restored.qbc").c_str(), &error),
         c.find_refused, error, "restore");
  // The result is carried out of the capture because a refused listing is expected for the linked
  // index, and print() would count it as a failure.
  bool printed = false;
  fixture::capture([&](FILE* out) { printed = yl_package_cache_print(cache.get(), out, &error); });
  expect(printed, c.print_refused, error, "print");
  // Shows that no operation wrote through the link. The next line shows that none replaced the
  // link with a real file or folder either.
  EXPECT_EQ(tree_of(outside), before);
  EXPECT_TRUE(fs::is_symlink(root_ + "/" + linked));
}

// The columns follow from what each operation touches. Listing reads the index only, so links in
// the tree do not stop it. Finding goes by the tree only, so a linked index or lock does not
// matter. Adding needs both. A linked PackageFile leaves the other lib addable, since its file has
// another name. The lock's link dangles because opening a file for creation through such a link
// would create its target, which would then show up outside the root.
INSTANTIATE_TEST_SUITE_P(
    Table, PackageCacheLinkedLevel,
    testing::Values(LinkedLevel{"TreeFolder", "v1", false, true, true, true, false},
                    LinkedLevel{"NameFolder", "v1/lib", false, true, true, true, false},
                    LinkedLevel{"VersionFolder", "v1/lib/1.0.0", false, true, true, true, false},
                    LinkedLevel{"DanglingVersionFolder", "v1/lib/1.0.0", true, true, true, true, false},
                    LinkedLevel{"PackageFile", "v1/lib/1.0.0/ID.qpkg", false, true, false, true, false},
                    LinkedLevel{"IndexFile", "index.ylcache", false, true, true, false, true},
                    LinkedLevel{"IndexLock", "index.ylcache.lock", true, true, true, false, false}),
    [](const testing::TestParamInfo<LinkedLevel>& info) { return info.param.name; });

// A link to another directory inside the root is refused too: the cache follows no link at all.
TEST_F(PackageCacheTest, LinksThatStayInsideTheRootAreRefusedAsWell) {
  CachePtr cache = open_cache(root_);
  fs::create_directories(root_ + "/v1/elsewhere");
  // The target is relative to the folder holding the link, so it leads to v1/elsewhere within the
  // root.
  fs::create_directory_symlink("elsewhere", root_ + "/v1/lib");
  PackageError error;
  EXPECT_FALSE(add(cache.get(), package("lib"), &error));
  EXPECT_EQ(error.message(),
            "package cache path '" + root_ + "/v1/lib' is a symbolic link, which the cache never follows");
  // The refusal comes before anything is written through the link.
  EXPECT_TRUE(fs::is_empty(root_ + "/v1/elsewhere"));
}

// The root itself may be a link (a cache kept on another disk): only what lies below it is walked.
TEST_F(PackageCacheTest, ARootReachedThroughALinkIsUsed) {
  fs::create_directories(dir_ + "/disk/cache");
  // The link is in place before the cache is opened, so opening must accept an existing link to a
  // directory as its root.
  fs::create_directory_symlink(dir_ + "/disk/cache", root_);
  CachePtr cache = open_cache(root_);
  const std::string source = package("lib");
  const std::string id = package_id_of(source);
  PackageError error;
  ASSERT_TRUE(add(cache.get(), source, &error)) << error.message();
  // Checked by the real location, to show that the package went through the link and the link was
  // not replaced by a new folder.
  EXPECT_TRUE(fs::is_regular_file(dir_ + "/disk/cache/v1/lib/1.0.0/" + id + ".qpkg"));
  EXPECT_NE(TextPtr(yl_package_cache_find_exact(cache.get(), "lib", "1.0.0", id.c_str(), &error)), nullptr);
  EXPECT_NE(print(cache.get()).find("Packages: 1"), std::string::npos);
}

// ---- Additions at once ----

TEST_F(PackageCacheTest, AdditionsFromEightProcessesKeepEveryRecord) {
  constexpr int kProcesses = 8;
  constexpr int kPerProcess = 3;
  std::vector<std::vector<std::string>> work(kProcesses);
  // The package files are made before any fork, so the children only add. Names such as p3n1 are
  // unique, so each of the 24 additions should leave a record of its own.
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kPerProcess; ++i) {
      std::string name = "p" + std::to_string(p) + "n" + std::to_string(i);
      work[p].push_back(package(name));
    }
  }
  std::vector<std::string> names;
  for (const auto& list : work) {
    for (const std::string& path : list) names.push_back(path);
  }
  // Opened once, before forking: each child works with its own copy of the handle's memory, so the
  // additions can be coordinated only through the file system.
  CachePtr cache = open_cache(root_);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      bool ok = true;
      // The call stands to the left of &&, so a failure does not keep the remaining packages from
      // being tried.
      for (const std::string& path : work[p])
        ok = yl_package_cache_add(cache.get(), path.c_str(), nullptr, nullptr) && ok;
      // _exit ends the child without running destructors or flushing buffers copied from the
      // parent, and keeps it from returning into the test runner and running further tests.
      _exit(ok ? 0 : 1);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The index holds every record, in the canonical order: the same text one process would write.
  CachePtr serial = open_cache(dir_ + "/serial");
  for (const std::string& path : names) ASSERT_TRUE(add(serial.get(), path));
  std::string text = index(root_);
  EXPECT_EQ(text, index(dir_ + "/serial"));
  // Each record's "[[package]]" holds two brackets and nothing else in these indexes holds one, so
  // 8 * 3 records give 48. Unlike the comparison above, this would also notice a record missing
  // from both caches.
  EXPECT_EQ(std::count(text.begin(), text.end(), '['), 2 * kProcesses * kPerProcess);
}

// Here the threads share one handle in one process, so additions must be kept apart within the
// process too, not just between processes.
TEST_F(PackageCacheTest, AdditionsFromSeveralThreadsKeepEveryRecord) {
  constexpr int kThreads = 4;
  std::vector<std::string> sources;
  for (int t = 0; t < kThreads; ++t) sources.push_back(package("t" + std::to_string(t)));
  CachePtr cache = open_cache(root_);
  std::vector<std::thread> threads;
  // int and not bool: threads may write different elements of a vector<int> at once, while
  // vector<bool> packs several into one byte, and the writes would race.
  std::vector<int> results(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is by
    // reference and outlives them thanks to the joins below.
    threads.emplace_back(
        [&, t] { results[t] = yl_package_cache_add(cache.get(), sources[t].c_str(), nullptr, nullptr); });
  }
  // Joining comes before results is read, which makes each thread's write visible here.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(results, std::vector<int>(kThreads, 1));
  std::string text = index(root_);
  EXPECT_EQ(std::count(text.begin(), text.end(), '['), 2 * kThreads);
}

}  // namespace
