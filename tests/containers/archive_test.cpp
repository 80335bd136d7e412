// The archive container: building and its refusals, the open checks with their exact category, code,
// offset and message, archives from an independent writer, identities, signature rewrites and the
// atomic file operations.
#include "containers/archive.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <vector>

#include "containers/support/archive_helpers.h"
#include "containers/support/raw_archive.h"
#include "runtime/sha256.h"
#include "support/process_runner.h"

namespace {

using namespace containertest;
namespace fs = std::filesystem;

std::string hex(const uint8_t* bytes, size_t size) {
  // The callers pass 32 bytes, which become 64 digits, and the last place is for the NUL.
  char text[65];
  yl_hex_encode(bytes, size, text, sizeof text);
  return text;
}

// The entry only points at the path and at the bytes of data, so both must outlive the build.
// Passing a temporary string would leave a dangling pointer as soon as the statement ends.
YLArchiveBuildEntry memory_entry(const char* path, const std::string& data,
                                 uint32_t kind = YL_ARCHIVE_ENTRY_RESOURCE) {
  return YLArchiveBuildEntry{path, kind, 0, data.data(), data.size(), nullptr};
}

// Finds leftovers by the ".tmp." in a file name. It looks at the given directory only, not below
// it, so a test must name the directory that holds the target.
std::vector<std::string> temporaries_in(const std::string& directory) {
  std::vector<std::string> found;
  for (const auto& item : fs::directory_iterator(directory)) {
    if (item.path().filename().string().find(".tmp.") != std::string::npos) found.push_back(item.path());
  }
  return found;
}

// ---- Building ----

TEST(ArchiveBuild, EmptyArchiveHasTheSmallestLayout) {
  YLArchiveBuildSpec recipe{YL_ARCHIVE_KIND_PACKAGE, nullptr, 0, nullptr, 0, nullptr};
  std::string image = build(recipe);
  // The size is the 128-byte header plus the 4-byte field count. This has to be an ASSERT, since
  // substr(128) further down throws on a shorter image.
  ASSERT_EQ(image.size(), 132u);
  // The magic is seven letters and a NUL. The length 8 is given because a string made from the
  // literal alone would stop before the NUL.
  EXPECT_EQ(image.substr(0, 8), std::string("YLPKG11\0", 8));
  EXPECT_EQ(image.substr(128), std::string(4, '\0'));  // a field count of 0 and nothing else
  ArchiveError error;
  ArchivePtr archive = open_bytes(image, YL_ARCHIVE_KIND_ANY, &error);
  ASSERT_NE(archive, nullptr) << error.message();
  EXPECT_EQ(archive->metadata_count, 0u);
  EXPECT_EQ(archive->entry_count, 0u);
  // The tests' open_bytes helper passes this origin, so the archive reports the name it was given
  // and not a default.
  EXPECT_STREQ(archive->origin, "test");
  EXPECT_EQ(archive->flags, 0u);
  EXPECT_EQ(archive->signature, nullptr);
}

TEST(ArchiveBuild, SortsMetadataAndEntriesAndLaysDataOutInPathOrder) {
  // Fields and entries are both given in reverse order, so the checks on index 0 hold only if the
  // builder sorts them.
  YLArchiveMetadataField fields[] = {{"b.key", "2"}, {"a.key", "1"}};
  std::string b = "bee", a = "a";
  YLArchiveBuildEntry entries[] = {memory_entry("b", b), memory_entry("a", a, YL_ARCHIVE_ENTRY_MODULE)};
  YLArchiveBuildSpec recipe{YL_ARCHIVE_KIND_APPLICATION, fields, 2, entries, 2, nullptr};
  ArchiveError error;
  ArchivePtr archive = open_bytes(build(recipe), YL_ARCHIVE_KIND_APPLICATION, &error);
  ASSERT_NE(archive, nullptr) << error.message();
  EXPECT_STREQ(archive->metadata[0].key, "a.key");
  EXPECT_STREQ(archive->entries[0].path, "a");
  EXPECT_EQ(archive->entries[0].data_offset, 0u);
  EXPECT_EQ(archive->entries[0].kind, YL_ARCHIVE_ENTRY_MODULE);
  // Entry a is one byte long, so b's data starts at 1. The offsets follow the sorted paths: in the
  // order given, b would be at 0 and a at 3.
  EXPECT_EQ(archive->entries[1].data_offset, 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(archive->entries[1].data), 3), "bee");
  uint8_t digest[32];
  yl_sha256("bee", 3, digest);
  EXPECT_EQ(hex(archive->entries[1].sha256, 32), hex(digest, 32));
  EXPECT_STREQ(yl_archive_metadata_get(archive.get(), "b.key"), "2");
  EXPECT_EQ(yl_archive_metadata_get(archive.get(), "B.KEY"), nullptr);  // exact, case-sensitive
  // Comparing addresses shows that the lookup returns a pointer into the archive's own entries and
  // no copy, so it is valid only as long as the archive.
  EXPECT_EQ(yl_archive_find_entry(archive.get(), "b"), &archive->entries[1]);
  EXPECT_EQ(yl_archive_find_entry(archive.get(), "c"), nullptr);
  EXPECT_EQ(yl_archive_find_entry(nullptr, "a"), nullptr);
  EXPECT_EQ(yl_archive_metadata_get(archive.get(), nullptr), nullptr);
}

// One way to spoil a good specification. The test hands edit a valid one with a single field and a
// single entry, and the edit changes just what its case is about, so the error can have no other
// cause.
struct BuildRefusal {
  const char* name;
  std::function<void(YLArchiveBuildSpec&)> edit;
  uint32_t category;
  const char* message;
};

// GoogleTest finds this function by its name and argument type and uses it to show a parameter.
// Without it a failure would show the raw bytes of the structure.
void PrintTo(const BuildRefusal& refusal, std::ostream* out) {
  *out << refusal.name;
}

class ArchiveBuildRefusal : public testing::TestWithParam<BuildRefusal> {};

TEST_P(ArchiveBuildRefusal, GivesTheExactError) {
  static const std::string data = "data";
  static std::vector<YLArchiveMetadataField> fields;
  static std::vector<YLArchiveBuildEntry> entries;
  // The vectors are static and keep their content between parameters, so both are filled anew
  // before the specification takes their addresses. Filling them later could move the storage and
  // leave the pointers dangling.
  fields = {{"app.name", "demo"}};
  entries = {memory_entry("a", data)};
  YLArchiveBuildSpec recipe{YL_ARCHIVE_KIND_PACKAGE, fields.data(),  fields.size(),
                            entries.data(),          entries.size(), nullptr};
  GetParam().edit(recipe);
  ArchiveError error;
  // Both outputs start with values that are neither null nor zero. The checks after the call thus
  // prove that a refused build resets them, and a caller may free the pointer without looking at
  // the result first.
  uint8_t* bytes = reinterpret_cast<uint8_t*>(1);
  size_t size = 9;
  EXPECT_FALSE(yl_archive_build_memory(&recipe, &bytes, &size, &error));
  EXPECT_EQ(bytes, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(error.record.category, GetParam().category);
  EXPECT_EQ(error.message(), GetParam().message);
  // The table uses two categories only, 1 for a wrong specification and 7 for an exceeded limit,
  // so one choice covers both codes.
  EXPECT_STREQ(error.record.code, GetParam().category == 1 ? "YLA8001" : "YLA8008");
}

// The algorithm is empty but the length is 1 on purpose. With a length of 0 the specification
// would count as unsigned and the missing algorithm would not be refused.
const YLArchiveSignatureSpec kNoAlgorithm{"", "signer", reinterpret_cast<const uint8_t*>("s"), 1};
// A single byte despite its name. It is filler for entries whose path or kind is what gets
// refused, and at namespace scope it outlives the entries that point to it.
const std::string kHuge(1, 'x');
// The returned fields point into the static list of keys, so a second call makes the result of an
// earlier one invalid. Use one result at a time.
std::vector<YLArchiveMetadataField> many_fields(size_t count) {
  static std::vector<std::string> keys;
  keys.clear();
  for (size_t i = 0; i < count; ++i) keys.push_back("k" + std::to_string(i));
  std::vector<YLArchiveMetadataField> fields;
  // The pointers are taken in a second loop, after the last key was added. A growing vector moves
  // its strings, and a short string keeps its characters inside itself, so a pointer taken in the
  // first loop could dangle.
  for (const std::string& key : keys) fields.push_back({key.c_str(), ""});
  return fields;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ArchiveBuildRefusal,
    testing::Values(
        BuildRefusal{"UnknownKind", [](YLArchiveBuildSpec& s) { s.kind = 3; }, 1,
                     "invalid archive build specification"},
        BuildRefusal{"MissingEntryArray", [](YLArchiveBuildSpec& s) { s.entries = nullptr; }, 1,
                     "invalid archive build specification"},
        BuildRefusal{"SignatureWithoutAlgorithm", [](YLArchiveBuildSpec& s) { s.signature = &kNoAlgorithm; },
                     1, "invalid archive signature specification"},
        BuildRefusal{"KeyWithSpace",
                     [](YLArchiveBuildSpec& s) {
                       // The array is static because the specification keeps only its address and
                       // is read after the lambda has returned; the other edits do the same. The
                       // first field is valid, so the index 1 in the message shows that counting
                       // starts at 0 and follows the order given.
                       static YLArchiveMetadataField f[] = {{"app.name", "x"}, {"app name", "x"}};
                       s.metadata = f;
                       s.metadata_count = 2;
                     },
                     1, "invalid archive metadata field at index 1"},
        BuildRefusal{"Key256",
                     [](YLArchiveBuildSpec& s) {
                       // One byte over the limit, as a key of 255 bytes is accepted. The count
                       // stays at the 1 that the test had set.
                       static std::string key(256, 'k');
                       static YLArchiveMetadataField f[] = {{key.c_str(), "x"}};
                       s.metadata = f;
                     },
                     1, "invalid archive metadata field at index 0"},
        BuildRefusal{"EmptyKey",
                     [](YLArchiveBuildSpec& s) {
                       static YLArchiveMetadataField f[] = {{"", "x"}};
                       s.metadata = f;
                     },
                     1, "invalid archive metadata field at index 0"},
        BuildRefusal{"DuplicateKey",
                     [](YLArchiveBuildSpec& s) {
                       static YLArchiveMetadataField f[] = {{"k", "1"}, {"k", "2"}};
                       s.metadata = f;
                       s.metadata_count = 2;
                     },
                     1, "duplicate archive metadata key 'k'"},
        BuildRefusal{"Fields4097",
                     [](YLArchiveBuildSpec& s) {
                       static std::vector<YLArchiveMetadataField> f;
                       // One more than the 4096 that build and open. The count is an exceeded
                       // limit, so it gives category 7 where a malformed field gives 1.
                       f = many_fields(4097);
                       s.metadata = f.data();
                       s.metadata_count = f.size();
                     },
                     7, "archive metadata field count exceeds 4096"},
        BuildRefusal{"DuplicatePath",
                     [](YLArchiveBuildSpec& s) {
                       // The equal paths are not neighbours in this order, so comparing each entry
                       // with the one before it finds them only after sorting.
                       static YLArchiveBuildEntry e[] = {memory_entry("x/y", kHuge), memory_entry("a", kHuge),
                                                         memory_entry("x/y", kHuge)};
                       s.entries = e;
                       s.entry_count = 3;
                     },
                     1, "duplicate archive entry path 'x/y'"},
        BuildRefusal{"DotDotPath",
                     [](YLArchiveBuildSpec& s) {
                       static YLArchiveBuildEntry e[] = {memory_entry("a/../b", kHuge)};
                       s.entries = e;
                     },
                     1, "invalid archive entry specification at index 0"},
        BuildRefusal{"KindFive",
                     [](YLArchiveBuildSpec& s) {
                       // Kind 4 is still accepted when an archive is opened, so 5 is the first
                       // value above the known range.
                       static YLArchiveBuildEntry e[] = {memory_entry("a", kHuge, 5)};
                       s.entries = e;
                     },
                     1, "invalid archive entry specification at index 0"},
        BuildRefusal{"DataAndSource",
                     [](YLArchiveBuildSpec& s) {
                       // Data in memory and a source path exclude each other. With both set the
                       // builder would have to choose one, so it refuses without looking at the
                       // file.
                       static YLArchiveBuildEntry e[] = {{"a", 2, 0, "x", 1, "/etc/hostname"}};
                       s.entries = e;
                     },
                     1, "invalid archive entry specification at index 0"},
        BuildRefusal{"NeitherDataNorSource",
                     [](YLArchiveBuildSpec& s) {
                       // Even an entry of size 0 must say where its data comes from; a null
                       // pointer with size 0 and no source path does not stand for an empty entry.
                       static YLArchiveBuildEntry e[] = {{"a", 2, 0, nullptr, 0, nullptr}};
                       s.entries = e;
                     },
                     1, "invalid archive entry specification at index 0"},
        BuildRefusal{"EntryOverOneGiB",
                     [](YLArchiveBuildSpec& s) {
                       // The size is refused before a byte of the data is read.
                       static YLArchiveBuildEntry e[] = {{"big", 2, 0, "x", (1ull << 30) + 1, nullptr}};
                       s.entries = e;
                     },
                     7, "archive entry 'big' exceeds the file-size limit"}),
    [](const testing::TestParamInfo<BuildRefusal>& info) { return info.param.name; });

TEST(ArchiveBuild, RefusesMissingOutputsAndSpec) {
  ArchiveError error;
  uint8_t* bytes = nullptr;
  size_t size = 0;
  EXPECT_FALSE(yl_archive_build_memory(nullptr, &bytes, &size, &error));
  EXPECT_EQ(error.message(), "invalid archive build specification");
  // This specification is the one that builds the smallest archive, so each of the two refusals
  // below comes from the missing output pointer alone.
  YLArchiveBuildSpec recipe{YL_ARCHIVE_KIND_PACKAGE, nullptr, 0, nullptr, 0, nullptr};
  EXPECT_FALSE(yl_archive_build_memory(&recipe, nullptr, &size, &error));
  EXPECT_FALSE(yl_archive_build_memory(&recipe, &bytes, nullptr, nullptr));  // no record is fine
}

TEST(ArchiveBuild, SignatureOfLengthZeroMeansUnsigned) {
  // Algorithm, signer and bytes are all filled in, so the length alone makes the builder treat the
  // archive as unsigned. The result has the 132 bytes of an empty archive: no signature block is
  // written and the flag stays off.
  YLArchiveSignatureSpec signature{"ed25519", "signer", reinterpret_cast<const uint8_t*>("sig"), 0};
  YLArchiveBuildSpec recipe{YL_ARCHIVE_KIND_PACKAGE, nullptr, 0, nullptr, 0, &signature};
  std::string image = build(recipe);
  EXPECT_EQ(image.size(), 132u);
  ArchiveError error;
  ArchivePtr archive = open_bytes(image, 0, &error);
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(archive->flags, 0u);
}

TEST(ArchiveBuild, FieldCountAtTheLimitBuildsAndOpens) {
  // Checks the limit from the allowed side, in the builder and in the reader. The keys come in
  // numeric order, in which k2 precedes k10, so the builder also has to sort them into byte order.
  std::vector<YLArchiveMetadataField> fields = many_fields(4096);
  YLArchiveBuildSpec recipe{YL_ARCHIVE_KIND_PACKAGE, fields.data(), fields.size(), nullptr, 0, nullptr};
  ArchiveError error;
  ArchivePtr archive = open_bytes(build(recipe), 0, &error);
  ASSERT_NE(archive, nullptr) << error.message();
  EXPECT_EQ(archive->metadata_count, 4096u);
}

TEST(ArchiveBuild, ReadsSourceFilesAndReportsUnreadableOnes) {
  std::string dir = fixture::scratch_directory();
  write_file(dir + "/source.txt", "from a file");
  // The entry keeps the pointer from c_str(), so the path needs a variable that lives as long as
  // the entry; the missing path below is held the same way.
  std::string source = dir + "/source.txt";
  YLArchiveBuildEntry entries[] = {{"r", YL_ARCHIVE_ENTRY_RESOURCE, 0, nullptr, 0, source.c_str()}};
  YLArchiveBuildSpec recipe{YL_ARCHIVE_KIND_PACKAGE, nullptr, 0, entries, 1, nullptr};
  ArchiveError error;
  ArchivePtr archive = open_bytes(build(recipe), 0, &error);
  ASSERT_NE(archive, nullptr);
  // The data is given by pointer and size and need not end in a NUL, hence the string built with
  // an explicit length.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(archive->entries[0].data), archive->entries[0].size),
            "from a file");

  std::string missing = dir + "/missing.txt";
  // Only the path changes, so the same specification that has just built now fails in opening the
  // file. The message joins the path with the system's text for the error.
  entries[0].source_path = missing.c_str();
  uint8_t* bytes = nullptr;
  size_t size = 0;
  EXPECT_FALSE(yl_archive_build_memory(&recipe, &bytes, &size, &error));
  EXPECT_EQ(error.record.category, 2u);
  EXPECT_STREQ(error.record.code, "YLA8002");
  EXPECT_EQ(error.message(), "cannot open '" + missing + "': No such file or directory");
}

// ---- Entry paths and keys ----

struct PathCase {
  const char* name;
  // The path owns its text because two cases are built at run time, with 4096 and 4097 characters
  // on either side of the limit.
  std::string path;
  bool valid;
};

void PrintTo(const PathCase& path_case, std::ostream* out) {
  *out << path_case.name;
}

class ArchivePathRule : public testing::TestWithParam<PathCase> {};

TEST_P(ArchivePathRule, AcceptsOrRefuses) {
  EXPECT_EQ(yl_archive_valid_relative_path(GetParam().path.c_str()), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ArchivePathRule,
    testing::Values(PathCase{"Plain", "a/b.c", true}, PathCase{"HighBytes", "r/\xc3\xa9t\xc3\xa9", true},
                    PathCase{"MaxLength", std::string(4096, 'a'), true},
                    PathCase{"TooLong", std::string(4097, 'a'), false}, PathCase{"Empty", "", false},
                    PathCase{"DoubleSlash", "a//b", false}, PathCase{"Dot", "a/./b", false},
                    PathCase{"DotDot", "a/../b", false}, PathCase{"Absolute", "/a", false},
                    PathCase{"TrailingSlash", "a/", false}, PathCase{"Backslash", "a\\b", false},
                    PathCase{"Tab", "a\tb", false}, PathCase{"Delete", "a\x7f", false},
                    PathCase{"DotDotAlone", "..", false}),
    [](const testing::TestParamInfo<PathCase>& info) { return info.param.name; });

// This is a test of its own because a PathCase holds a std::string, which cannot be null.
TEST(ArchivePathRule, MissingPathIsInvalid) {
  EXPECT_FALSE(yl_archive_valid_relative_path(nullptr));
}

TEST(ArchiveKeys, AcceptsTheKeyAlphabetUpTo255Bytes) {
  std::string longest(255, 'k');
  // Together the first two keys use a dot, an underscore and hyphen, and the third is as long as a
  // key may be. The last lookup shows that all 255 bytes were stored and compared.
  YLArchiveMetadataField fields[] = {{"app.name", "1"}, {"a_b-c", "2"}, {longest.c_str(), "3"}};
  YLArchiveBuildSpec recipe{YL_ARCHIVE_KIND_PACKAGE, fields, 3, nullptr, 0, nullptr};
  ArchiveError error;
  ArchivePtr archive = open_bytes(build(recipe), 0, &error);
  ASSERT_NE(archive, nullptr) << error.message();
  EXPECT_STREQ(yl_archive_metadata_get(archive.get(), longest.c_str()), "3");
}

// ---- Opening: the corruption table ----

// Two fields and two entries: M = 38, T = 132, D = 11. The first entry's record is at table offset 0,
// the second's at 65; the second entry's data begins at 5.
rawarchive::Archive baseline() {
  // The sizes follow from the texts. Metadata is 4 bytes of count, then 8 bytes of lengths before
  // each key and value: 4 + (8 + 8 + 4) + (8 + 5 + 1) = 38. The table has 64 bytes before each
  // path: (64 + 1) + (64 + 3) = 132. The data is 5 + 6 = 11 bytes. Changing any text here shifts
  // the offsets in the tables below.
  rawarchive::Archive a;
  a.fields = {{"app.name", "demo"}, {"b.key", "v"}};
  a.entries = {{"a", 2, 0, 0, "hello"}, {"b/c", 1, 0, 0, "world!"}};
  return a;
}

// One damaged archive and the error it must give. An edit works on the parts before they are
// written, so the identity fits the changed content and the checks behind it are reached. A damage
// changes finished bytes, which the identity no longer fits.
struct Corruption {
  const char* name;
  std::function<void(rawarchive::Archive&)> edit;
  std::function<void(std::string&)> damage;  // on the finished bytes, after the identity was computed
  uint32_t category;
  // What the offset counts from depends on the check. Header errors and errors in metadata records
  // count from the start of the image, string errors from the start of their region, and entry and
  // signature errors from the start of the table, data or block concerned.
  uint64_t offset;
  std::string message;
};

// The category is the index, so it must lie between 0 and 8. YLA8003 does not occur, so from
// category 3 on the last digit is one higher than the category: 3 gives YLA8004 and 8 gives
// YLA8009.
const char* code_of(uint32_t category) {
  static const char* kCodes[] = {"",        "YLA8001", "YLA8002", "YLA8004", "YLA8005",
                                 "YLA8006", "YLA8007", "YLA8008", "YLA8009"};
  return kCodes[category];
}

void PrintTo(const Corruption& corruption, std::ostream* out) {
  *out << corruption.name;
}

class ArchiveCorruption : public testing::TestWithParam<Corruption> {};

TEST_P(ArchiveCorruption, FailsTheOpenWithTheExactError) {
  rawarchive::Archive recipe = baseline();
  // Most cases set just one of the two functions and leave the other null. Calling an empty
  // std::function throws, hence the tests. The order is fixed: edit must come before bytes(),
  // damage after it.
  if (GetParam().edit) GetParam().edit(recipe);
  std::string image = recipe.bytes();
  if (GetParam().damage) GetParam().damage(image);
  ArchiveError error;
  EXPECT_EQ(open_bytes(image, YL_ARCHIVE_KIND_PACKAGE, &error), nullptr);
  EXPECT_EQ(error.record.category, GetParam().category);
  // The code is derived from the expected category, so a case states the category only and the two
  // cannot disagree within the table.
  EXPECT_STREQ(error.record.code, code_of(GetParam().category));
  EXPECT_EQ(error.record.offset, GetParam().offset);
  EXPECT_EQ(error.message(), GetParam().message);
}

// Each of these two texts covers several causes: bad form, wrong order and duplicates. For these
// cases it is the offset that shows which record was found faulty.
const std::string kPathsMessage = "archive paths are invalid, duplicated, or not canonical";
const std::string kKeysMessage = "archive metadata keys are duplicated or not canonical";

using Raw = rawarchive::Archive;
using Bytes = std::string;

// Some numbers: the true content end is 128 + 38 + 132 + 11 = 309, so the ContentEnd case claims
// 310. A metadata size of UINT64_MAX makes a plain 64-bit sum of the regions wrap round to a small
// value, so the overflow has to be noticed while adding. DataByte flips a bit in the first data
// byte, at 298, but the error points at 64, where the header keeps the identity.
INSTANTIATE_TEST_SUITE_P(
    Header, ArchiveCorruption,
    testing::Values(Corruption{"Truncated", nullptr, [](Bytes& b) { b.resize(100); }, 5, 0,
                               "invalid or truncated archive image"},
                    Corruption{"BadMagic", [](Raw& a) { a.magic = std::string("YLPKG12\0", 8); }, nullptr, 3,
                               0, "wrong Qarvi archive magic"},
                    Corruption{"FormatMinor", [](Raw& a) { a.format_minor = 1; }, nullptr, 4, 8,
                               "unsupported Qarvi archive format 1.1"},
                    Corruption{"FormatMajor", [](Raw& a) { a.format_major = 2; }, nullptr, 4, 8,
                               "unsupported Qarvi archive format 2.0"},
                    Corruption{"HeaderSize", [](Raw& a) { a.header_size = 64; }, nullptr, 6, 12,
                               "invalid Qarvi archive header"},
                    Corruption{"UnknownFlag", [](Raw& a) { a.flags = 2; }, nullptr, 6, 12,
                               "invalid Qarvi archive header"},
                    Corruption{"TooManyEntries", [](Raw& a) { a.entry_count = 100001; }, nullptr, 6, 12,
                               "invalid Qarvi archive header"},
                    Corruption{"TotalSize", nullptr, [](Bytes& b) { b += 'x'; }, 6, 12,
                               "invalid Qarvi archive header"},
                    Corruption{"ReservedByte", nullptr, [](Bytes& b) { b[127] = 1; }, 6, 12,
                               "invalid Qarvi archive header"},
                    Corruption{"SignedFlagWithoutBlock", [](Raw& a) { a.flags = 1; }, nullptr, 6, 24,
                               "inconsistent archive region sizes"},
                    Corruption{"ContentEnd", [](Raw& a) { a.content_end = 128 + 38 + 132 + 11 + 1; }, nullptr,
                               6, 24, "inconsistent archive region sizes"},
                    Corruption{"RegionSumOverflow", [](Raw& a) { a.metadata_size = UINT64_MAX; }, nullptr, 6,
                               24, "inconsistent archive region sizes"},
                    Corruption{"MetadataSize", [](Raw& a) { a.metadata_size = 39; }, nullptr, 6, 24,
                               "inconsistent archive region sizes"},
                    Corruption{"DataByte", nullptr, [](Bytes& b) { b[128 + 38 + 132] ^= 1; }, 8, 64,
                               "archive identity checksum mismatch"}),
    [](const testing::TestParamInfo<Corruption>& info) { return info.param.name; });

// A bad key is reported at the end of its record, counted from the start of the image. Records
// start at 132, after the header and the count. With app.name doubled, the end is 132 + 20 + 20 =
// 172; with a space in the first key it is 132 + 20 = 152. String errors count within the region
// instead: the first key starts at 12, after the count and two lengths, and its value at 12 + 8 =
// 20.
INSTANTIATE_TEST_SUITE_P(
    Metadata, ArchiveCorruption,
    testing::Values(
        Corruption{"ShortRegion", [](Raw& a) { a.metadata = std::string("\1\0\0", 3); }, nullptr, 5, 128,
                   "truncated archive metadata"},
        Corruption{"Fields4097",
                   [](Raw& a) {
                     // The baseline's fields go first, so that exactly 4097 remain.
                     a.fields.clear();
                     // Starting at 10000 gives every number five digits, so the keys k10000 to
                     // k14096 are already in byte order and unique. Only the count is then wrong.
                     for (int i = 0; i < 4097; ++i) a.fields.push_back({"k" + std::to_string(10000 + i), ""});
                   },
                   nullptr, 7, 128, "archive metadata field count exceeds the limit"},
        Corruption{"TruncatedRecord", [](Raw& a) { a.metadata = rawarchive::u32(1) + "abcd"; }, nullptr, 5,
                   132, "truncated archive metadata record"},
        Corruption{"OversizedString",
                   [](Raw& a) {
                     // The key claims 16777217 bytes, one more than 2 to the power of 24, while a
                     // single byte follows. The claimed length must be refused before it is used
                     // to read or reserve anything.
                     a.metadata = rawarchive::u32(1) + rawarchive::u32(16777217) + rawarchive::u32(0) + "x";
                   },
                   nullptr, 5, 12, "truncated or oversized archive string"},
        Corruption{
            "StringPastRegion",
            [](Raw& a) { a.metadata = rawarchive::u32(1) + rawarchive::u32(5) + rawarchive::u32(0) + "abc"; },
            nullptr, 5, 12, "truncated or oversized archive string"},
        Corruption{"NulInKey", [](Raw& a) { a.fields[0].first = std::string("app\0name", 8); }, nullptr, 6,
                   12, "embedded NUL in archive string"},
        Corruption{"NulInValue", [](Raw& a) { a.fields[0].second = std::string("de\0mo", 5); }, nullptr, 6,
                   20, "embedded NUL in archive string"},
        Corruption{"KeyOrder", [](Raw& a) { std::swap(a.fields[0], a.fields[1]); }, nullptr, 6, 166,
                   kKeysMessage},
        Corruption{"DuplicateKey", [](Raw& a) { a.fields[1] = a.fields[0]; }, nullptr, 6, 172, kKeysMessage},
        Corruption{"Key256",
                   [](Raw& a) {
                     // The record is 4 + 4 + 256 + 1 = 265 bytes long and starts at 132, which
                     // gives the expected offset 397.
                     a.fields = {{std::string(256, 'k'), "v"}};
                   },
                   nullptr, 6, 397, kKeysMessage},
        Corruption{"KeyWithSpace", [](Raw& a) { a.fields[0].first = "app name"; }, nullptr, 6, 152,
                   kKeysMessage},
        Corruption{"EmptyKey",
                   [](Raw& a) {
                     // The lengths are 0 and 1, so the record ends at 132 + 8 + 1 = 141. The empty
                     // key is read without trouble and refused by the rule for keys.
                     a.fields = {{"", "v"}};
                   },
                   nullptr, 6, 141, kKeysMessage},
        Corruption{"TrailingBytes", [](Raw& a) { a.metadata_trailer = "x"; }, nullptr, 6, 166,
                   "trailing bytes in archive metadata"}),
    [](const testing::TestParamInfo<Corruption>& info) { return info.param.name; });

// Offsets count from the start of the table, except for the digest case, which gives the 5 where
// the second entry's data begins. A faulty record is reported at its start, 0 or 65. A faulty path
// is reported at its end: the second path starts at 65 + 64 = 129, so ".." ends at 131 and
// "b/../c" at 135. With a count of 3 the table ends at 132 where a third record should start; with
// a count of 1, bytes are left from 65 on.
INSTANTIATE_TEST_SUITE_P(
    Entries, ArchiveCorruption,
    testing::Values(
        Corruption{"EntryDigest", [](Raw& a) { a.entries[1].sha256 = rawarchive::sha256("other"); }, nullptr,
                   8, 5, "entry checksum mismatch for 'b/c'"},
        Corruption{"KindZero", [](Raw& a) { a.entries[0].kind = 0; }, nullptr, 6, 0,
                   "invalid archive entry record 0"},
        Corruption{"KindFive", [](Raw& a) { a.entries[1].kind = 5; }, nullptr, 6, 65,
                   "invalid archive entry record 1"},
        Corruption{"ReservedWord", [](Raw& a) { a.entries[0].reserved_zero = 1; }, nullptr, 6, 0,
                   "invalid archive entry record 0"},
        Corruption{"DataOffsetGap", [](Raw& a) { a.entries[1].offset = 4; }, nullptr, 6, 65,
                   "invalid archive entry record 1"},
        Corruption{"Path4097", [](Raw& a) { a.entries[0].path = std::string(4097, 'a'); }, nullptr, 6, 0,
                   "invalid archive entry record 0"},
        Corruption{"PathPastTable", [](Raw& a) { a.entries[1].path_length = 10; }, nullptr, 5, 129,
                   "truncated archive entry path"},
        Corruption{"DotDot", [](Raw& a) { a.entries[1].path = ".."; }, nullptr, 6, 131, kPathsMessage},
        Corruption{"DotDotInside", [](Raw& a) { a.entries[1].path = "b/../c"; }, nullptr, 6, 135,
                   kPathsMessage},
        Corruption{"NulInPath", [](Raw& a) { a.entries[1].path = std::string("b\0c", 3); }, nullptr, 6, 132,
                   kPathsMessage},
        Corruption{"TrailingNulInPath", [](Raw& a) { a.entries[1].path = std::string("b\0", 2); }, nullptr, 6,
                   131, kPathsMessage},
        Corruption{"DoubleSlash", [](Raw& a) { a.entries[1].path = "b//c"; }, nullptr, 6, 133, kPathsMessage},
        Corruption{"Unsorted", [](Raw& a) { std::swap(a.entries[0], a.entries[1]); }, nullptr, 6, 132,
                   kPathsMessage},
        Corruption{"DuplicatePath", [](Raw& a) { a.entries[1].path = "a"; }, nullptr, 6, 130, kPathsMessage},
        Corruption{"TruncatedTable", [](Raw& a) { a.entry_count = 3; }, nullptr, 5, 132,
                   "truncated archive entry table"},
        Corruption{"TrailingTable", [](Raw& a) { a.entry_count = 1; }, nullptr, 6, 65,
                   "archive entry table or data region has trailing bytes"},
        Corruption{"TrailingData", [](Raw& a) { a.data_trailer = "x"; }, nullptr, 6, 132,
                   "archive entry table or data region has trailing bytes"}),
    [](const testing::TestParamInfo<Corruption>& info) { return info.param.name; });

// Offsets count from the start of the signature block. It begins with four 32-bit words, 16 bytes,
// followed by the algorithm, the signer and the signature. The signer with the NUL therefore
// starts at 16 + 7 = 23, after "ed25519".
INSTANTIATE_TEST_SUITE_P(
    Signature, ArchiveCorruption,
    testing::Values(Corruption{"ShortBlock", [](Raw& a) { a.signature_block = "ab"; }, nullptr, 5, 0,
                               "truncated archive signature block"},
                    Corruption{"ReservedWord",
                               [](Raw& a) {
                                 // The last value sets the block's reserved word, which must be 0;
                                 // the rest of this signature is well formed.
                                 a.signature = rawarchive::Signature{"ed25519", "k", "sig", 1};
                               },
                               nullptr, 6, 0, "invalid archive signature block"},
                    Corruption{"EmptySigner",
                               [](Raw& a) {
                                 a.signature = rawarchive::Signature{"ed25519", "", "sig"};
                               },
                               nullptr, 6, 0, "invalid archive signature block"},
                    Corruption{"LengthsDisagree",
                               [](Raw& a) {
                                 // The three lengths add up to 3 but four bytes follow. The block
                                 // must be used up exactly, so a surplus is refused like a
                                 // shortage.
                                 a.signature_block = rawarchive::u32(1) + rawarchive::u32(1) +
                                                     rawarchive::u32(1) + rawarchive::u32(0) + "abcd";
                               },
                               nullptr, 6, 0, "invalid archive signature block"},
                    Corruption{
                        "NulInSigner",
                        [](Raw& a) {
                          a.signature = rawarchive::Signature{"ed25519", std::string("a\0b", 3), "sig"};
                        },
                        nullptr, 6, 23, "embedded NUL in archive string"}),
    [](const testing::TestParamInfo<Corruption>& info) { return info.param.name; });

TEST(ArchiveOpen, BaselineOfTheCorruptionTableOpens) {
  ArchiveError error;
  // The control for the tables above: the unedited baseline opens, so the refusal in each case
  // comes from its own edit or damage.
  ArchivePtr archive = open_bytes(baseline().bytes(), YL_ARCHIVE_KIND_PACKAGE, &error);
  ASSERT_NE(archive, nullptr) << error.message();
  EXPECT_EQ(archive->entry_count, 2u);
}

TEST(ArchiveOpen, RequestedKindMustMatchTheMagic) {
  std::string package = baseline().bytes();
  ArchiveError error;
  // The image itself is in order, as the open with ANY below shows. Only the requested kind
  // differs, and the error has the category of a wrong magic.
  EXPECT_EQ(open_bytes(package, YL_ARCHIVE_KIND_APPLICATION, &error), nullptr);
  EXPECT_EQ(error.record.category, 3u);
  EXPECT_STREQ(error.record.code, "YLA8004");
  EXPECT_EQ(error.message(), "archive kind does not match the requested container type");
  EXPECT_NE(open_bytes(package, YL_ARCHIVE_KIND_ANY, &error), nullptr);
  rawarchive::Archive application = baseline();
  // Only the magic is replaced, so the reader takes the kind from there and from nothing else in
  // the image.
  application.magic = std::string("YLAPP11\0", 8);
  ArchivePtr archive = open_bytes(application.bytes(), YL_ARCHIVE_KIND_ANY, &error);
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(archive->kind, YL_ARCHIVE_KIND_APPLICATION);
}

TEST(ArchiveOpen, SizesOverOneGibibyteAreALimitBeforeAnyByteIsRead) {
  ArchiveError error;
  // The pointer is null as well, yet the category is 7 and not 5: the size limit is tested first.
  EXPECT_EQ(yl_archive_open_memory(nullptr, (1ull << 30) + 1, nullptr, 0, &error), nullptr);
  EXPECT_EQ(error.record.category, 7u);
  EXPECT_STREQ(error.record.code, "YLA8008");
  // The text is the same as for a truncated image, so only the category and the code tell the two
  // apart.
  EXPECT_EQ(error.message(), "invalid or truncated archive image");
  // Inaccessible memory: reading any byte of it would end the test.
  size_t size = (1ull << 30) + 4096;
  // PROT_NONE makes any access fault, and MAP_NORESERVE asks for no backing store, so more than a
  // gibibyte of address space costs hardly any memory.
  void* region = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // mmap reports failure with MAP_FAILED, which is not null. Without this check the test could go
  // on with a pointer that maps nothing.
  ASSERT_NE(region, MAP_FAILED);
  EXPECT_EQ(yl_archive_open_memory(region, size, nullptr, 0, &error), nullptr);
  EXPECT_EQ(error.record.category, 7u);
  munmap(region, size);
  // A size of 200 is within the limit and larger than the header, so here the null pointer itself
  // is refused, as category 5.
  EXPECT_EQ(yl_archive_open_memory(nullptr, 200, nullptr, 0, &error), nullptr);
  EXPECT_EQ(error.record.category, 5u);
}

TEST(ArchiveOpen, CarriesTheEntryReservedWordAndKindFour) {
  rawarchive::Archive recipe = baseline();
  // This word is free to hold any value and is passed on, unlike the entry's other reserved word,
  // which the table above requires to be 0.
  recipe.entries[0].reserved = 0xDEADBEEF;
  recipe.entries[1].kind = YL_ARCHIVE_ENTRY_RESERVED;
  std::string image = recipe.bytes();
  ArchiveError error;
  ArchivePtr archive = open_bytes(image, 0, &error);
  ASSERT_NE(archive, nullptr) << error.message();
  EXPECT_EQ(archive->entries[0].reserved, 0xDEADBEEFu);
  EXPECT_EQ(archive->entries[1].kind, 4u);
  // Building again from the opened archive gives the same bytes, so neither the reserved word nor
  // the unusual kind is lost on the way.
  EXPECT_EQ(rebuild(archive.get()), image);
}

TEST(ArchiveOpen, CopiesTheCallersBytes) {
  std::string image = baseline().bytes();
  ArchiveError error;
  ArchivePtr archive = open_bytes(image, 0, &error);
  ASSERT_NE(archive, nullptr);
  // Overwrites the caller's bytes while the archive is still in use. If the archive pointed into
  // the image, the next check would read zeros and not "hello".
  image.assign(image.size(), '\0');
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(archive->entries[0].data), 5), "hello");
  EXPECT_STREQ(archive->origin, "test");
  // The temporary strings live until the whole statement ends, which is after the call returns.
  // This works because the archive keeps its own copy. With a null origin and length 0 the name
  // becomes "<memory>".
  ArchivePtr unnamed(
      yl_archive_open_memory(baseline().bytes().data(), baseline().bytes().size(), nullptr, 0, &error));
  ASSERT_NE(unnamed, nullptr);
  EXPECT_STREQ(unnamed->origin, "<memory>");
}

// ---- Archives of the independent writer ----

TEST(ArchiveIndependentWriter, ItsArchivesOpenWithItsIdentities) {
  std::string dir = fixture::scratch_directory();
  // The script writes its archives into the scratch directory and prints a line for each. As it is
  // written in another language, a layout error shared by the C builder and reader would show up
  // here.
  fixture::ProcessResult result = fixture::run_process(
      "/usr/bin/python3",
      {std::string(QARVI_SOURCE_DIR) + "/tests/containers/independent_archive_writer.py", dir});
  ASSERT_EQ(result.status, 0) << result.err;
  std::istringstream lines(result.out);
  std::string name, id, signing_id;
  int count = 0;
  // Each line has a file name, the identity and the signing identity, separated by blanks. Reading
  // stops at the first incomplete group.
  while (lines >> name >> id >> signing_id) {
    ++count;
    ArchiveError error;
    ArchivePtr archive(yl_archive_open_file((dir + "/" + name).c_str(), YL_ARCHIVE_KIND_ANY, &error));
    ASSERT_NE(archive, nullptr) << name << ": " << error.message();
    char text[65];
    yl_archive_id_hex(archive.get(), text);
    EXPECT_EQ(text, id) << name;
    yl_archive_signing_id_hex(archive.get(), text);
    EXPECT_EQ(text, signing_id) << name;
    EXPECT_EQ(archive->origin, dir + "/" + name);
    // The C builder must give the very file the script wrote, so both agree on order, offsets and
    // header fields, not just on what can be read.
    EXPECT_EQ(rebuild(archive.get()), read_file(dir + "/" + name)) << name;
  }
  // Without this count an empty output would skip the loop and the test would pass with nothing
  // compared.
  EXPECT_EQ(count, 3);

  ArchiveError error;
  ArchivePtr library(yl_archive_open_file((dir + "/library.qpkg").c_str(), YL_ARCHIVE_KIND_PACKAGE, &error));
  ASSERT_NE(library, nullptr);
  ASSERT_EQ(library->metadata_count, 3u);
  EXPECT_STREQ(library->metadata[0].key, "Z-last_key.1");  // upper case sorts first
  // The text is split because a hexadecimal escape takes in every hex digit that follows. Written
  // in one piece, \xaf and the c of "code" would be read as one longer escape.
  EXPECT_STREQ(yl_archive_metadata_get(library.get(), "Z-last_key.1"),
               "\xc3\xbc"
               "n\xc3\xaf"
               "code value");
  std::vector<std::string> paths;
  // The list is checked in the order stored, so it proves the byte order of the paths as well as
  // their presence.
  for (size_t i = 0; i < library->entry_count; ++i) paths.push_back(library->entries[i].path);
  EXPECT_EQ(paths, (std::vector<std::string>{"future/record", "modules/library.qbc",
                                             "native/linux-x86_64/liblibrary.so",
                                             "resources/data/\xc3\xa9t\xc3\xa9.txt", "resources/empty"}));
  EXPECT_EQ(library->entries[0].kind, 4u);
  EXPECT_EQ(library->entries[0].reserved, 7u);
  EXPECT_EQ(library->entries[1].size, 768u);
  // The element is an unsigned byte, so the highest value reads as 255 and not as a negative
  // number.
  EXPECT_EQ(library->entries[1].data[255], 255);
  // An entry of no bytes is a valid entry and is still listed.
  EXPECT_EQ(library->entries[4].size, 0u);

  ArchivePtr signed_bundle(
      yl_archive_open_file((dir + "/signed.qapp").c_str(), YL_ARCHIVE_KIND_APPLICATION, &error));
  ASSERT_NE(signed_bundle, nullptr);
  EXPECT_EQ(signed_bundle->flags, YL_ARCHIVE_FLAG_SIGNED);
  EXPECT_STREQ(signed_bundle->signature_algorithm, "ed25519");
  EXPECT_STREQ(signed_bundle->signer_name, "Release Key");
  // An ASSERT, because the next line reads the last of the 64 bytes and a shorter signature would
  // put that read out of range.
  ASSERT_EQ(signed_bundle->signature_size, 64u);
  EXPECT_EQ(signed_bundle->signature[63], 63);
}

// ---- Identities and signature rewrites ----

TEST(ArchiveIdentity, SigningIdentityHashesTheKindsDomainBeforeTheIdentity) {
  std::string image = baseline().bytes();
  ArchiveError error;
  ArchivePtr archive = open_bytes(image, 0, &error);
  ASSERT_NE(archive, nullptr);
  // The identity is appended as 32 raw bytes, not as hex text, and with an explicit length because
  // it may contain zero bytes. The domain is taken up to its end without the closing NUL. A change
  // in either would alter every signing identity.
  std::string input = std::string(YL_ARCHIVE_PACKAGE_SIGNING_DOMAIN) +
                      std::string(reinterpret_cast<const char*>(archive->archive_id), 32);
  uint8_t expected[32];
  yl_sha256(input.data(), input.size(), expected);
  EXPECT_EQ(hex(archive->signing_id, 32), hex(expected, 32));
  // The header stores the identity at bytes 64 to 95, and the opened archive reports the same
  // value.
  EXPECT_EQ(hex(archive->archive_id, 32), hex(reinterpret_cast<const uint8_t*>(image.data() + 64), 32));
  // Starting with "x" shows that a null archive sets the text to the empty string and does not
  // leave the old content.
  char text[65] = "x";
  yl_archive_id_hex(nullptr, text);
  EXPECT_STREQ(text, "");
  yl_archive_signing_id_hex(nullptr, text);
  EXPECT_STREQ(text, "");
}

TEST(ArchiveRewrite, AddingAndRemovingASignatureKeepsIdentitiesAndRegions) {
  std::string dir = fixture::scratch_directory();
  std::string image = baseline().bytes();
  ArchiveError error;
  ArchivePtr original = open_bytes(image, 0, &error);
  ASSERT_NE(original, nullptr);
  // The signature is carried as plain bytes with a length, so ten readable characters are enough
  // to follow it through the rewrite and the reopening.
  YLArchiveSignatureSpec signature{"ed25519", "Release Key", reinterpret_cast<const uint8_t*>("0123456789"),
                                   10};
  ASSERT_TRUE(yl_archive_rewrite_signature(original.get(), &signature, (dir + "/signed").c_str(), &error))
      << error.message();
  ArchivePtr signed_archive(yl_archive_open_file((dir + "/signed").c_str(), 0, &error));
  ASSERT_NE(signed_archive, nullptr) << error.message();
  EXPECT_EQ(signed_archive->flags, YL_ARCHIVE_FLAG_SIGNED);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(signed_archive->signature), 10), "0123456789");
  // The signature has no part in either identity. If it had, adding one would change the very
  // value that was signed.
  EXPECT_EQ(hex(signed_archive->archive_id, 32), hex(original->archive_id, 32));
  EXPECT_EQ(hex(signed_archive->signing_id, 32), hex(original->signing_id, 32));
  std::string signed_image = read_file(dir + "/signed");
  // Compares the metadata, table and data only. The header before them differs, as it records the
  // flag, and the signature block comes after the end of the old image.
  EXPECT_EQ(signed_image.substr(128, image.size() - 128), image.substr(128));

  // A null signature removes the block. The result equals the original in every byte, header
  // included, so signing leaves no trace once it is undone.
  ASSERT_TRUE(
      yl_archive_rewrite_signature(signed_archive.get(), nullptr, (dir + "/unsigned").c_str(), &error));
  EXPECT_EQ(read_file(dir + "/unsigned"), image);

  // Both pointers are null, but only the archive is an error: a null signature is the normal way
  // to ask for removal.
  EXPECT_FALSE(yl_archive_rewrite_signature(nullptr, nullptr, (dir + "/x").c_str(), &error));
  EXPECT_EQ(error.message(), "archive and output path are required");
  EXPECT_EQ(error.record.category, 1u);
}

// ---- Files ----

TEST(ArchiveFiles, WriteCreatesMissingDirectoriesAndOpensBack) {
  std::string dir = fixture::scratch_directory();
  std::string data = "payload";
  YLArchiveBuildEntry entries[] = {memory_entry("modules/m.qbc", data, YL_ARCHIVE_ENTRY_MODULE)};
  YLArchiveBuildSpec recipe{YL_ARCHIVE_KIND_PACKAGE, nullptr, 0, entries, 1, nullptr};
  // Two directory levels are missing, so the write has to create the whole chain and not just the
  // last directory.
  std::string path = dir + "/new/deeper/out.qpkg";
  ArchiveError error;
  ASSERT_TRUE(yl_archive_write_file(&recipe, path.c_str(), &error)) << error.message();
  ArchivePtr archive(yl_archive_open_file(path.c_str(), YL_ARCHIVE_KIND_PACKAGE, &error));
  ASSERT_NE(archive, nullptr);
  // The temporary file would lie beside the target, so that is the directory to search. After a
  // good write only the target may be there.
  EXPECT_TRUE(temporaries_in(dir + "/new/deeper").empty());

  // The directory "out" does not exist yet either, so extraction creates missing directories in
  // the same way as writing.
  std::string extracted = dir + "/out/m.qbc";
  ASSERT_TRUE(yl_archive_extract_entry(archive.get(), &archive->entries[0], extracted.c_str(), &error));
  EXPECT_EQ(read_file(extracted), "payload");
  // An empty destination counts as missing and is refused before the file system is touched.
  EXPECT_FALSE(yl_archive_extract_entry(archive.get(), &archive->entries[0], "", &error));
  EXPECT_EQ(error.message(), "archive entry and destination are required");

  ASSERT_TRUE(yl_archive_copy_file_atomic(path.c_str(), (dir + "/copy.qpkg").c_str(), &error));
  EXPECT_EQ(read_file(dir + "/copy.qpkg"), read_file(path));
  EXPECT_FALSE(yl_archive_copy_file_atomic(nullptr, "x", &error));
  EXPECT_EQ(error.message(), "source and destination paths are required");
}

TEST(ArchiveFiles, FailedWriteLeavesNoTemporaryAndKeepsTheTarget) {
  std::string dir = fixture::scratch_directory();
  // A file cannot take the place of a directory, so the write fails at its last step, when the
  // finished content should move to the target.
  fs::create_directories(dir + "/target-is-a-directory");
  YLArchiveBuildSpec recipe{YL_ARCHIVE_KIND_PACKAGE, nullptr, 0, nullptr, 0, nullptr};
  std::string path = dir + "/target-is-a-directory";
  ArchiveError error;
  EXPECT_FALSE(yl_archive_write_file(&recipe, path.c_str(), &error));
  EXPECT_EQ(error.record.category, 2u);
  EXPECT_STREQ(error.record.code, "YLA8002");
  EXPECT_EQ(error.message(), "cannot atomically write '" + path + "'");
  // The search is in the parent, where the temporary file would have been made. Together with the
  // next check it shows that a failed write leaves the directory as it was.
  EXPECT_TRUE(temporaries_in(dir).empty());
  EXPECT_TRUE(fs::is_directory(path));

  write_file(dir + "/file", "x");
  // A plain file stands where a directory is needed, so this write fails earlier, when the
  // directories are prepared, and has its own message.
  std::string below_file = dir + "/file/out.qpkg";
  EXPECT_FALSE(yl_archive_write_file(&recipe, below_file.c_str(), &error));
  EXPECT_EQ(error.message(), "cannot create destination directory for '" + below_file + "'");

  EXPECT_FALSE(yl_archive_write_file(&recipe, "", &error));
  EXPECT_EQ(error.message(), "archive output path is required");
  // Category 1 is for wrong arguments and 2 for failures of the file system, so a caller can tell
  // its own mistake from a problem on disk.
  EXPECT_EQ(error.record.category, 1u);
}

TEST(ArchiveFiles, OpenFileReportsMissingPathsAndFiles) {
  ArchiveError error;
  EXPECT_EQ(yl_archive_open_file(nullptr, 0, &error), nullptr);
  EXPECT_EQ(error.message(), "archive path is required");
  EXPECT_STREQ(error.record.code, "YLA8001");
  std::string missing = fixture::scratch_directory() + "/missing.qpkg";
  EXPECT_EQ(yl_archive_open_file(missing.c_str(), 0, &error), nullptr);
  EXPECT_EQ(error.record.category, 2u);
  EXPECT_EQ(error.message(), "cannot open '" + missing + "': No such file or directory");
  // On Linux a directory can be opened for reading and fails only at the first read. That is why
  // the message says "cannot read" here and "cannot open" for the missing file.
  std::string directory = fixture::scratch_directory();
  EXPECT_EQ(yl_archive_open_file(directory.c_str(), 0, &error), nullptr);
  EXPECT_EQ(error.record.category, 2u);
  EXPECT_EQ(error.message(), "cannot read '" + directory + "': Is a directory");
}

// ---- The error record ----

TEST(ArchiveErrorRecord, FormatsLongMessagesWholeAndCutsTheCode) {
  YLArchiveError error;
  // The record has to be initialised before its first use, because setting an error replaces a
  // message that may already be there.
  yl_archive_error_init(&error);
  std::string long_text(1000, 'm');
  yl_archive_error_set(&error, 6, 42, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "%s!", long_text.c_str());
  // The message of 1001 characters must come back whole, so its storage has to grow with the text.
  EXPECT_EQ(std::string(error.message), long_text + "!");
  // The code has a fixed size and is cut to 15 characters and a NUL: of the 26 letters, A to O
  // remain.
  EXPECT_STREQ(error.code, "ABCDEFGHIJKLMNO");
  EXPECT_EQ(error.offset, 42u);
  // Sets an error on a record that already holds one, which replaces the old message. A null
  // format is not passed on to the formatting but gives the general text.
  yl_archive_error_set(&error, 1, 0, "YLA8001", nullptr);
  EXPECT_STREQ(error.message, "archive error");
  // The message belongs to the record, so it must be released here. Afterwards pointer and
  // category are reset, and the record reads as having no error.
  yl_archive_error_free(&error);
  EXPECT_EQ(error.message, nullptr);
  EXPECT_EQ(error.category, 0u);
  // A null record is ignored. There is nothing to compare; the check is that the call returns,
  // which lets callers pass null when they do not want details.
  yl_archive_error_set(nullptr, 1, 0, "x", "ignored");
}

}  // namespace
