// End-to-end tests of the application outputs of qarvic build: bundles and standalone executables made
// from several sources, run by ziruzed with program arguments, verified and described; the manifest the
// options give; and the refusals, after which nothing is left at an output or beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "containers/bundle.h"
#include "support/bundle_fixture.h"
#include "support/process_runner.h"

namespace {

using fixture::ProcessResult;

// Each process these tests start gets this list as its environment argument. The entries are bare
// names with no "=value" part. Expected outputs are compared as exact text, so a step limit, depth
// limit or call trace set in the surrounding shell could otherwise change a result.
const std::vector<std::string> kNeutralEnvironment = {"QARVI_MAX_STEPS", "YLANG_MAX_STEPS",
                                                      "QARVI_MAX_CALL_DEPTH", "YLANG_MAX_CALL_DEPTH",
                                                      "QARVI_TRACE_CALLS"};

// The entry module prints each program argument through the module it imports and returns their count;
// Other is a second entry routine.
constexpr const char* kShop =
    "MODULE shop VERSION \"2.1.0\"\n"
    "IMPORT FUNCTION Label FROM shop.util VERSION \"^1.0\"\n"
    "FUNCTION Main()\n"
    "  LOCAL arguments, argument\n"
    "  arguments = APPARGUMENTS()\n"
    "  FOR EACH argument IN arguments\n"
    "    ? Label(argument)\n"
    "  NEXT\n"
    "  RETURN LEN(arguments)\n"
    "ENDFUNC\n"
    "FUNCTION Other()\n"
    "  ? \"other entry\"\n"
    "  RETURN 7\n"
    "ENDFUNC\n";

// Version 1.4.0 satisfies the "^1.0" that kShop asks for, and the EXPORT line names the routine it
// imports. The brackets show where each argument begins and ends, so "two words" must print as one
// "[two words]".
constexpr const char* kShopUtil =
    "MODULE shop.util VERSION \"1.4.0\"\n"
    "EXPORT FUNCTION Label\n"
    "FUNCTION Label(text AS STRING) AS STRING\n"
    "  RETURN \"[\" + text + \"]\"\n"
    "ENDFUNC\n";

// Needs file read and write, though Main never calls it.
constexpr const char* kLedger =
    "MODULE ledger VERSION \"1.0.0\"\n"
    "FUNCTION Save(path)\n"
    "  RETURN OPEN(path, \"w\")\n"
    "ENDFUNC\n";

// Programs run from the test's folder, where the sources are, so paths in messages stay short.
class ApplicationBuild : public testing::Test {
 protected:
  // Each test starts from fresh copies of the three sources. Every stream is a temporary that
  // closes at the end of its statement, so the text is on disk before qarvic starts. Only the
  // first pair spells out its type; the other braced pairs take theirs from it.
  void SetUp() override {
    dir = fixture::scratch_directory();
    for (const auto& [name, text] :
         {std::pair{"shop.qarvi", kShop}, {"shop_util.qarvi", kShopUtil}, {"ledger.qarvi", kLedger}})
      std::ofstream(dir + "/" + name) << text;
  }
  // Standalone outputs are copies of ziruzed: the folder goes when the test passes.
  void TearDown() override {
    // After a failure the folder stays, so the outputs can still be examined.
    if (!HasFailure()) std::filesystem::remove_all(dir);
  }

  // Runs "qarvic build" with the given options and sources. The list is taken by value because
  // "build" is put in front of it, which leaves the caller's list, such as a row of the refusal
  // table, as it was.
  static ProcessResult qarvic(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "build");
    return fixture::run_process(std::string(QARVI_BINARY_DIR) + "/qarvic", arguments, kNeutralEnvironment);
  }
  // Runs the ziruzed that the fixture locates. The same path also supplies the launcher size
  // expected of a standalone output.
  static ProcessResult ziruzed(const std::vector<std::string>& arguments) {
    return fixture::run_process(fixture::ziruzed_path(), arguments, kNeutralEnvironment);
  }
  // The files in the folder, hidden ones (the runner's own) aside.
  std::set<std::string> files() const {
    // A set makes the comparison independent of the order in which the directory is listed. The
    // listing is not recursive: a subfolder would appear as one name.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name[0] != '.') names.insert(name);
    }
    return names;
  }

  // The starting content of the folder, which must match what SetUp writes. Tests copy it and add
  // their outputs, so any further file makes the comparison fail.
  const std::set<std::string> sources = {"ledger.qarvi", "shop.qarvi", "shop_util.qarvi"};
  std::string dir;
};

// Follows one bundle from the build through running and verifying to opening it with the library,
// with no manifest option given.
TEST_F(ApplicationBuild, BundleOfTwoSourcesRunsWithItsArguments) {
  ProcessResult built = qarvic({"--bundle", "shop.qapp", "shop.qarvi", "shop_util.qarvi"});
  ASSERT_EQ(built.status, 0) << built.err;
  // With no options, name and version come from the MODULE line of shop.qarvi, the first source,
  // and the entry is its Main.
  EXPECT_EQ(built.out, "Bundle written: shop.qapp (shop 2.1.0, entry shop::Main, 2 modules)\n");
  EXPECT_EQ(built.err, "");
  std::set<std::string> expected = sources;
  expected.insert("shop.qapp");
  EXPECT_EQ(files(), expected);  // no temporary module files left

  const std::string app = dir + "/shop.qapp";
  ProcessResult run = ziruzed({app, "one", "two words"});
  // Main returns LEN(arguments), and that becomes the exit status: two arguments give 2, and the
  // run without arguments below gives 0 and prints nothing.
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_EQ(run.out, "[one]\n[two words]\n");
  EXPECT_EQ(run.err, "");
  ProcessResult alone = ziruzed({app});
  EXPECT_EQ(alone.status, 0) << alone.err;
  EXPECT_EQ(alone.out, "");

  // rfind with position 0 tests for a prefix. The id that follows depends on the bundle's content,
  // so it is left out of the comparison.
  EXPECT_EQ(
      ziruzed({"verify", app}).out.rfind("Bundle verification OK: shop 2.1.0 (entry shop::Main, id ", 0), 0u);
  // Reads the manifest through the library as well, for values the command lines above do not
  // print.
  fixture::BundleError error;
  fixture::BundlePtr bundle(yl_bundle_open(app.c_str(), &error));
  ASSERT_NE(bundle, nullptr) << error.message();
  EXPECT_STREQ(yl_bundle_application_kind(bundle.get()), "console");
  // Neither shop nor shop.util needs a capability, so the set worked out for them is empty.
  EXPECT_EQ(yl_bundle_required_capabilities(bundle.get()), 0u);
  EXPECT_EQ(yl_bundle_entry_count(bundle.get()), 2u);
}

// Each option here replaces a value that would otherwise come from the sources, and the checks
// look for the replacement in the build line, in the description and in the run.
TEST_F(ApplicationBuild, OptionsGiveTheManifest) {
  ProcessResult built = qarvic({"--name", "store", "--version", "3.0.0", "--entry", "shop::Other", "--kind",
                                "console", "--capabilities", "file-write, file-read", "--bundle",
                                "store.qapp", "shop.qarvi", "ledger.qarvi", "shop_util.qarvi"});
  // The capability list is accepted with a space after its comma and in an order other than the
  // one used in messages. It must equal what the modules need, which is why ledger.qarvi is among
  // the sources.
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(built.out, "Bundle written: store.qapp (store 3.0.0, entry shop::Other, 3 modules)\n");
  ProcessResult info = ziruzed({"info", dir + "/store.qapp"});
  // The text is cut before the "  target:" line, so only the values set by the options are
  // compared.
  EXPECT_EQ(info.out.substr(0, info.out.find("  target:")),
            "Qarvi application bundle store 3.0.0\n  kind: console\n  entry: shop::Other\n");
  fixture::BundleError error;
  fixture::BundlePtr bundle(yl_bundle_open((dir + "/store.qapp").c_str(), &error));
  ASSERT_NE(bundle, nullptr) << error.message();
  // Equality with both bits set means that neither is missing and no other capability was added.
  EXPECT_EQ(yl_bundle_required_capabilities(bundle.get()),
            YL_CAPABILITY_FILE_READ | YL_CAPABILITY_FILE_WRITE);
  ProcessResult run = ziruzed({dir + "/store.qapp"});
  // Other returns 7, a status Main could give only for seven arguments, so the chosen entry is the
  // one that ran.
  EXPECT_EQ(run.status, 7) << run.err;
  EXPECT_EQ(run.out, "other entry\n");

  // A module declares no MODULE name: it is named after its file, and so is a bundle of it alone.
  std::ofstream(dir + "/plain.qarvi") << "FUNCTION Main()\n  ? \"plain\"\n  RETURN 0\nENDFUNC\n";
  // Without a MODULE line the version falls back to 0.0.0. The count also changes its wording: "1
  // module", not "1 modules".
  EXPECT_EQ(qarvic({"--bundle", "plain.qapp", "plain.qarvi"}).out,
            "Bundle written: plain.qapp (plain 0.0.0, entry plain::Main, 1 module)\n");
}

// One build writes both outputs, which lets the executable be compared with the bundle made from
// the same modules.
TEST_F(ApplicationBuild, StandaloneExecutableRunsVerifiesAndDescribesItself) {
  ProcessResult built =
      qarvic({"--bundle", "shop.qapp", "--standalone", "shop", "shop.qarvi", "shop_util.qarvi"});
  ASSERT_EQ(built.status, 0) << built.err;
  // The bundle is reported first and the executable second, each on its own line.
  EXPECT_EQ(built.out,
            "Bundle written: shop.qapp (shop 2.1.0, entry shop::Main, 2 modules)\n"
            "Standalone executable written: shop (shop 2.1.0, entry shop::Main, 2 modules)\n");
  std::set<std::string> expected = sources;
  expected.insert({"shop", "shop.qapp"});
  EXPECT_EQ(files(), expected);

  const std::string app = dir + "/shop";
  // Masking with owner_exec leaves a nonzero value only when the owner may execute the file, which
  // the direct run below needs.
  EXPECT_NE(std::filesystem::status(app).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::none);
  // The output is started by itself, without ziruzed on the command line. With no arguments Main
  // returns 0.
  ProcessResult run = fixture::run_process(app, {}, kNeutralEnvironment);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  ProcessResult verified = fixture::run_process(app, {"--standalone-verify"}, kNeutralEnvironment);
  EXPECT_EQ(verified.status, 0) << verified.err;
  // Both sizes are read from real files, so the expectation follows a rebuilt ziruzed. The
  // launcher part must be as long as ziruzed, and the embedded bundle as long as shop.qapp.
  EXPECT_EQ(verified.out, "Standalone verification OK: launcher " +
                              std::to_string(std::filesystem::file_size(fixture::ziruzed_path())) +
                              " bytes, bundle " +
                              std::to_string(std::filesystem::file_size(dir + "/shop.qapp")) + " bytes\n");
  // Checking the file from outside must print the same text as the executable checking itself.
  EXPECT_EQ(ziruzed({"verify", app}).out, verified.out);
  ProcessResult info = fixture::run_process(app, {"--standalone-info"}, kNeutralEnvironment);
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.out.substr(0, info.out.find("  target:")),
            "Qarvi standalone application shop 2.1.0\n  kind: console\n  entry: shop::Main\n");
  EXPECT_NE(info.out.find("  verify launcher: yes\n"), std::string::npos) << info.out;
  // It holds the bundle written beside it.
  const std::string bundle_id_line = "  bundle id: ";
  const std::string bundle_info = ziruzed({"info", dir + "/shop.qapp"}).out;
  // The label "  id: " is 6 characters long, so adding 6 moves from its start to the first digit
  // of the id. The next 64 characters are the id itself.
  const size_t id_at = bundle_info.find("  id: ") + 6;
  EXPECT_NE(info.out.find(bundle_id_line + bundle_info.substr(id_at, 64) + "\n"), std::string::npos);

  // A launcher that already holds an application is refused, and nothing is left.
  ProcessResult again =
      qarvic({"--standalone", "twice", "--launcher", "shop", "shop.qarvi", "shop_util.qarvi"});
  // The relative launcher name "shop" resolves in the test's folder to the executable built above.
  // The unchanged file list then shows that "twice" was not created.
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "standalone: error YLSA9201: launcher 'shop' already contains an embedded application\n");
  EXPECT_EQ(files(), expected);
}

TEST_F(ApplicationBuild, RefusalsLeaveNothingBehind) {
  // The parameter list breaks off after 14 characters, so the parser meets the end of the line at
  // column 15, the "1:15" expected below. The plain file named "file" stands where the output
  // "file/a" would need a folder.
  std::ofstream(dir + "/broken.qarvi") << "FUNCTION Main(\n";
  std::ofstream(dir + "/file") << "not a folder";
  // One refused command line. Status 2 is expected where the options, the source list or the
  // launcher are refused, and status 1 where the modules or the output folder are. Some rows leave
  // out shop_util.qarvi although shop imports it: the expected error must be the first one
  // reported.
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string first_line;
  } cases[] = {
      {{"--bundle", "shop.zip", "shop.qarvi"},
       2,
       "error: bundle output 'shop.zip' must end in .qapp, which is how ziruzed knows a bundle"},
      {{"--bundle", "a.qapp", "--version", "2.1", "shop.qarvi"},
       2,
       "error: invalid application version '2.1'; expected MAJOR.MINOR.PATCH, such as 1.0.0"},
      {{"--bundle", "a.qapp", "--name", "", "shop.qarvi"},
       2,
       "error: the application name must not be empty"},
      {{"--bundle", "a.qapp", "--kind", "gui", "shop.qarvi"},
       2,
       "error: a gui bundle needs its main form: name the form source with --form"},
      {{"--bundle", "a.qapp", "--kind", "web-gui", "shop.qarvi"},
       2,
       "error: a web-gui bundle needs its main form: name the form source with --form"},
      {{"--bundle", "a.qapp", "--form", "main.qform", "shop.qarvi"},
       2,
       "error: --form and the web files belong to gui and web-gui bundles (--kind gui or web-gui)"},
      {{"--bundle", "a.qapp", "--kind", "daemon", "shop.qarvi"},
       2,
       "error: unknown application kind 'daemon' (console, gui or web-gui)"},
      {{"--bundle", "a.qapp", "--capabilities", "file-read,net", "shop.qarvi", "ledger.qarvi"},
       2,
       "error: unknown capability 'net' (known: file-read, file-write, network, gui, postgresql, app-data, "
       "totp)"},
      {{"--bundle", "a.qapp", "--capabilities", "file-read", "shop.qarvi", "shop_util.qarvi", "ledger.qarvi"},
       1,
       "error: the declared capabilities (file-read) differ from what the modules need (file-read, "
       "file-write)"},
      {{"--bundle", "a.qapp", "--capabilities", "network", "shop.qarvi", "shop_util.qarvi"},
       1,
       "error: the declared capabilities (network) differ from what the modules need (none)"},
      {{"--bundle", "a.qapp", "--entry", "shop::", "shop.qarvi"},
       2,
       "error: invalid entry 'shop::'; expected MODULE or MODULE::ROUTINE"},
      {{"--bundle", "a.qapp", "--entry", "store", "shop.qarvi", "shop_util.qarvi"},
       1,
       "error: entry module 'store' is not among the modules built (shop, shop.util)"},
      {{"--bundle", "a.qapp", "--entry", "shop::Missing", "shop.qarvi", "shop_util.qarvi"},
       1,
       "error: entry routine 'Missing' was not found in module 'shop'"},
      {{"--bundle", "a.qapp", "--launcher", "ziruzed", "shop.qarvi"},
       2,
       "error: a launcher is used only for a standalone output"},
      {{"--standalone", "a", "--launcher", "no-such-ziruzed", "shop.qarvi"},
       2,
       "error: no launcher for the standalone executable: 'no-such-ziruzed' does not exist; name the ziruzed "
       "to use with --launcher"},
      {{"--bundle", "out/a.qapp", "shop.qarvi"},
       1,
       "error: cannot write 'out/a.qapp': folder 'out' does not exist"},
      {{"--standalone", "file/a", "shop.qarvi"}, 1, "error: cannot write 'file/a': 'file' is not a folder"},
      {{"--bundle", "a.qapp", "-o", "a.qbc", "shop.qarvi"},
       2,
       "error: -o names a module file; an application build writes what --bundle and --standalone name"},
      {{"--bundle", "a.qapp", "--bundle", "b.qapp", "shop.qarvi"}, 2, "error: --bundle is given twice"},
      {{"--bundle", "a.qapp", "--target", "arm64", "shop.qarvi"},
       2,
       "error: unknown build option '--target'"},
      {{"--bundle", "a.qapp"}, 2, "error: build needs a source file"},
      {{"--bundle", "a.qapp", "shop.qarvi", "shop.qarvi"},
       1,
       "bundle: error YLBND9006: module 'shop' appears more than once in the application bundle"},
      {{"--bundle", "a.qapp", "shop.qarvi", "broken.qarvi"},
       1,
       "broken.qarvi:1:15: error YL1101: expected parameter name; found EOL"},
  };
  // Taken after broken.qarvi and "file" are written, so both belong to the expected content.
  const std::set<std::string> before = files();
  for (const Case& c : cases) {
    ProcessResult r = qarvic(c.arguments);
    EXPECT_EQ(r.status, c.status) << c.first_line;
    // Only the first line is compared, so further lines may follow it. When there is no newline,
    // find gives npos and the whole text is used.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line);
    EXPECT_EQ(r.out, "") << c.first_line;
    // Checked after every row, so a leftover file is reported with the command line that made it.
    EXPECT_EQ(files(), before) << c.first_line;
  }
}

}  // namespace
