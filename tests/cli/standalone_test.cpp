// End-to-end tests of standalone executables: copies of ziruzed with a bundle and a footer appended, made
// by an independent writer (tests/cli/independent_standalone_writer.py) and by the system's creator.
// They run their bundle, answer the standalone options, print digests that sha256sum confirms, refuse
// tampered images with the exact errors, and run from anywhere; plain ziruzed verifies and describes
// them.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "containers/standalone.h"
#include "support/bundle_fixture.h"
#include "support/process_runner.h"

namespace {

using fixture::BundleOptions;
using fixture::ProcessResult;

// These names carry no value, so that step limits, call-depth limits or call tracing set in the
// developer's shell do not reach the programs under test and change their status or output.
const std::vector<std::string> kNeutralEnvironment = {"QARVI_MAX_STEPS", "YLANG_MAX_STEPS",
                                                      "QARVI_MAX_CALL_DEPTH", "YLANG_MAX_CALL_DEPTH",
                                                      "QARVI_TRACE_CALLS"};

// With an empty working directory the executable's path should be absolute; a relative one such as
// "./shop" needs the directory it is meant to be found in.
ProcessResult run(const std::string& executable, const std::vector<std::string>& arguments,
                  const std::string& working_directory = {}) {
  return fixture::run_process(executable, arguments, kNeutralEnvironment, working_directory);
}

ProcessResult ziruzed(const std::vector<std::string>& arguments) {
  return run(fixture::ziruzed_path(), arguments);
}

// Changes one bit of the byte at `offset` in place.
void flip_bit(const std::string& path, uint64_t offset) {
  // Opening for both reading and writing keeps the existing bytes, where output alone would
  // truncate the file.
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekg(static_cast<std::streamoff>(offset));
  // XOR with 0x20 turns 'L' (0x4C) into 'l' (0x6C); the file keeps its length, so every part stays
  // at its offset and just the content differs.
  char byte = static_cast<char>(file.get() ^ 0x20);
  // Reading moved the shared file position one byte on, and a file stream needs a seek between a
  // read and a write; without this the changed byte could not go back where it came from.
  file.seekp(static_cast<std::streamoff>(offset));
  file.put(byte);
}

// Throws when the file is missing, which gtest reports as a failure of the running test.
uint64_t file_size(const std::string& path) {
  return std::filesystem::file_size(path);
}

// The digest column of sha256sum's answer for `path`.
std::string sha256sum(const std::string& path) {
  ProcessResult r = fixture::run_process("/usr/bin/sha256sum", {path});
  EXPECT_EQ(r.status, 0) << r.err;
  // A SHA-256 digest is 64 hex digits, and sha256sum prints it before the file name.
  return r.out.substr(0, 64);
}

std::string bundle_id(const std::string& path) {
  fixture::BundleError error;
  fixture::BundlePtr bundle(yl_bundle_open(path.c_str(), &error));
  EXPECT_NE(bundle, nullptr) << error.message();
  // Room for the 64 hex digits of the id and the terminating zero.
  char id[65] = {};
  yl_bundle_id_hex(bundle.get(), id);
  return id;
}

// Appends `bundle` and a footer to `launcher` with the independent writer.
void write_independent(const std::string& launcher, const std::string& bundle, const std::string& output,
                       bool verify_launcher) {
  std::vector<std::string> arguments = {
      std::string(QARVI_SOURCE_DIR) + "/tests/cli/independent_standalone_writer.py", launcher, bundle,
      output};
  if (verify_launcher) arguments.push_back("--verify-launcher");
  ProcessResult r = fixture::run_process("/usr/bin/python3", arguments);
  // A fatal assertion needs a function returning void, and it leaves just this helper: the calling
  // test goes on and reports its own failures as well.
  ASSERT_EQ(r.status, 0) << r.err;
}

// The same with the system's creator.
void create(const std::string& launcher, const std::string& bundle, const std::string& output,
            bool verify_launcher = true) {
  YLStandaloneCreateOptions options;
  yl_standalone_create_options_init(&options);
  options.verify_launcher = verify_launcher;
  YLStandaloneError error;
  // Both structures are initialised before the call, and the error is freed on success and failure
  // alike. That is why the call is checked with EXPECT, which goes on to the free, and not with
  // ASSERT, which would return before it.
  yl_standalone_error_init(&error);
  EXPECT_TRUE(yl_standalone_create(launcher.c_str(), bundle.c_str(), output.c_str(), &options, &error))
      << (error.message != nullptr ? error.message : "");
  yl_standalone_error_free(&error);
}

// The executables that run are copies of ziruzed, so each test makes only those it runs and removes its
// directory when it passes; and since a sanitizer build hashes its launcher slowly, only some of them ask
// for the launcher digest.
class StandaloneCli : public testing::Test {
 protected:
  void SetUp() override {
    dir = fixture::scratch_directory();
    shop = console_bundle(
        "shop", "MODULE shop VERSION \"2.1.0\"\nFUNCTION Main()\n  ? \"shop opens\"\n  RETURN 3\nENDFUNC\n");
    // A small stand-in launcher for images that are inspected but never run.
    small_launcher = fixture::write_text_file(dir + "/small-launcher", std::string(4096, 'L'));
  }

  void TearDown() override {
    // A failed test, even one with non-fatal failures alone, keeps its directory so that its
    // images can be examined.
    if (!HasFailure()) std::filesystem::remove_all(dir);
  }

  // The shop bundle appended to ziruzed by the independent writer, asking for the launcher digest.
  std::string shop_app() {
    std::string path = dir + "/shop-app";
    write_independent(fixture::ziruzed_path(), shop, path, true);
    return path;
  }

  // `name` chooses the file names alone. The bundle is always application shop 2.1.0 with shop as
  // its entry module, so `source` has to declare MODULE shop whatever `name` is. A non-empty
  // `resource` is stored as service/autostart.conf; an empty one leaves that entry out.
  std::string console_bundle(const std::string& name, const std::string& source,
                             const std::string& resource = {}) {
    BundleOptions options("shop", "2.1.0", "shop");
    options.module(fixture::write_source_module(dir + "/" + name + ".qbc", source));
    if (!resource.empty()) {
      options.resource(fixture::write_text_file(dir + "/" + name + ".conf", resource),
                       "service/autostart.conf");
    }
    std::string path = dir + "/" + name + ".qapp";
    EXPECT_EQ(fixture::create_bundle(options, path), "");
    return path;
  }

  std::string dir;
  std::string shop;
  // It is 4096 bytes long, so a bundle appended to it starts at byte 4096, the offset expected in
  // the foreign-target error.
  std::string small_launcher;
};

TEST_F(StandaloneCli, IndependentImageRunsItsBundle) {
  ProcessResult r = run(shop_app(), {});
  // The 3 is what Main returns, handed on as the exit status of the process.
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "shop opens\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(StandaloneCli, AnswersOnlyTheStandaloneOptions) {
  const std::string usage =
      "Qarvi standalone application\n\nUsage:\n  application\n  application --standalone-info\n"
      "  application --standalone-verify\n";
  const std::string refused = "ziruzed: application arguments are not exposed to Qarvi yet\n";
  // An option is answered when it stands alone: a second argument, even a repeated --help, gets
  // the refusal. So does "verify", which plain ziruzed takes as a command.
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out, err;
  } cases[] = {
      {{"--help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--version"}, 0, ziruzed({"--version"}).out, ""},
      {{"--about"}, 0, ziruzed({"--about"}).out, ""},
      {{"--frobnicate"}, 2, "", refused},
      {{"verify"}, 2, "", refused},
      {{"one", "two"}, 2, "", refused},
      {{"--help", "--help"}, 2, "", refused},
      {{"--standalone-info", "extra"}, 2, "", refused},
  };
  std::string app = shop_app();
  for (const Case& c : cases) {
    ProcessResult r = run(app, c.arguments);
    EXPECT_EQ(r.status, c.status) << c.arguments[0];
    EXPECT_EQ(r.out, c.out) << c.arguments[0];
    EXPECT_EQ(r.err, c.err) << c.arguments[0];
  }
  // The --version case compares two programs' outputs, which would also agree if both were empty;
  // this rules that out.
  EXPECT_NE(ziruzed({"--version"}).out, "");
}

// The information lines of an image made of `launcher` and the shop bundle.
std::string info_lines(const std::string& launcher, const std::string& bundle, bool verify_launcher) {
  // The parts follow each other without padding, so the bundle's offset equals the launcher's
  // length, and the 160 bytes added to the total are the footer. A launcher of 4096 bytes with a
  // bundle of 1000 gives offset 4096 and total 5256.
  const uint64_t launcher_bytes = file_size(launcher);
  const uint64_t bundle_bytes = file_size(bundle);
  return "Qarvi standalone application shop 2.1.0\n"
         "  kind: console\n"
         "  entry: shop::Main\n"
         "  target: linux-x86_64\n"
         "  format: 1.0\n"
         "  required YVM ABI: 1.12\n"
         "  launcher bytes: " +
         std::to_string(launcher_bytes) + "\n  bundle offset: " + std::to_string(launcher_bytes) +
         "\n  bundle bytes: " + std::to_string(bundle_bytes) +
         "\n  total bytes: " + std::to_string(launcher_bytes + bundle_bytes + 160) +
         "\n  verify launcher: " + (verify_launcher ? "yes" : "no") +
         "\n  launcher sha256: " + sha256sum(launcher) + "\n  bundle sha256: " + sha256sum(bundle) +
         "\n  bundle id: " + bundle_id(bundle) + "\n";
}

std::string verified_line(const std::string& launcher, const std::string& bundle) {
  return "Standalone verification OK: launcher " + std::to_string(file_size(launcher)) + " bytes, bundle " +
         std::to_string(file_size(bundle)) + " bytes\n";
}

TEST_F(StandaloneCli, InfoDigestsAreThoseOfTheParts) {
  const std::string& launcher = fixture::ziruzed_path();
  std::string app = shop_app();
  std::string small_app = dir + "/small-app";
  write_independent(small_launcher, shop, small_app, false);
  // The programs run while this array is being initialised; the loop below just compares. The
  // first two cases ask the image about itself, while the others have plain ziruzed read an image
  // whose launcher is mere text and could not run.
  struct Case {
    ProcessResult result;
    std::string out;
  } cases[] = {
      {run(app, {"--standalone-info"}), info_lines(launcher, shop, true)},
      {run(app, {"--standalone-verify"}), verified_line(launcher, shop)},
      {ziruzed({"info", small_app}), info_lines(small_launcher, shop, false)},
      {ziruzed({"verify", small_app}), verified_line(small_launcher, shop)},
      {ziruzed({"--verify", small_app}), verified_line(small_launcher, shop)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result.status, 0) << c.result.err;
    EXPECT_EQ(c.result.out, c.out);
    EXPECT_EQ(c.result.err, "");
  }
}

TEST_F(StandaloneCli, TamperedImagesGiveTheExactErrors) {
  const uint64_t launcher_bytes = file_size(fixture::ziruzed_path());
  std::string tampered = dir + "/tampered-app";
  write_independent(fixture::ziruzed_path(), shop, tampered, false);
  // This is byte 100 of the bundle, past the launcher, so the executable still starts and finds
  // its footer. The error names the start of the bundle, not the byte that was changed.
  flip_bit(tampered, launcher_bytes + 100);
  const std::string bundle_error = "standalone: error YLSA9207 at byte " + std::to_string(launcher_bytes) +
                                   ": embedded application bundle SHA-256 does not match its footer\n";
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{}, {"--standalone-info"}, {"--standalone-verify"}}) {
    // The empty argument list is an ordinary start: the digest is checked before Main runs, so
    // "shop opens" is not printed and the status is 1 instead of 3.
    ProcessResult r = run(tampered, arguments);
    EXPECT_EQ(r.status, 1) << arguments.size();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, bundle_error);
  }

  // A launcher byte counts only when the footer asks for the launcher digest.
  for (bool verify_launcher : {true, false}) {
    std::string image = dir + "/small-app";
    // Both rounds use the same path; writing the image anew means each one carries a single
    // changed byte.
    write_independent(small_launcher, shop, image, verify_launcher);
    flip_bit(image, 10);
    ProcessResult r = ziruzed({"verify", image});
    if (verify_launcher) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "standalone: error YLSA9207: standalone launcher SHA-256 does not match its footer\n");
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, verified_line(small_launcher, shop));
    }
  }
}

TEST_F(StandaloneCli, CreatedExecutableRunsFromAnotherDirectory) {
  std::string built = dir + "/build/shop";
  // The test does not make the build directory itself, so this also relies on the creator making
  // the output's parent.
  create(fixture::ziruzed_path(), shop, built);
  std::filesystem::create_directories(dir + "/elsewhere");
  std::filesystem::create_directories(dir + "/cwd");
  std::string moved = dir + "/elsewhere/shop";
  // After the move nothing is left at the path the image was created under, so a run that depended
  // on that path would fail.
  std::filesystem::rename(built, moved);
  // One run uses an absolute path from an unrelated directory, the other a relative path from the
  // executable's own directory.
  for (const auto& [executable, working_directory] : std::vector<std::pair<std::string, std::string>>{
           {moved, dir + "/cwd"}, {"./shop", dir + "/elsewhere"}}) {
    ProcessResult r = run(executable, {}, working_directory);
    EXPECT_EQ(r.status, 3) << executable << ": " << r.err;
    EXPECT_EQ(r.out, "shop opens\n");
  }
}

TEST_F(StandaloneCli, ForeignTargetVerifiesButIsNotOpened) {
  BundleOptions options("tool", "1.0.0", "tool");
  // Just the operating system is changed; the architecture stays at the default, which the error
  // below shows as x86_64.
  options.options.target_os = "windows";
  options.module(fixture::write_exit_module(dir + "/tool.qbc", "tool", 0));
  options.native_file(fixture::write_text_file(dir + "/tool.dll", "MZ"), "tool.dll");
  std::string bundle = dir + "/tool.qapp";
  ASSERT_EQ(fixture::create_bundle(options, bundle), "");
  std::string image = dir + "/tool-app";
  write_independent(small_launcher, bundle, image, true);
  // Asking for information opens the embedded bundle, which compares its target with the
  // launcher's. Verifying, further down, accepts the same image because it does not apply that
  // comparison.
  ProcessResult info = ziruzed({"info", image});
  EXPECT_EQ(info.status, 1);
  EXPECT_EQ(info.out, "");
  EXPECT_EQ(
      info.err,
      "standalone: error YLSA9208 at byte 4096: embedded bundle targets windows-x86_64 but this launcher is "
      "linux-x86_64\n");
  ProcessResult verified = ziruzed({"verify", image});
  EXPECT_EQ(verified.status, 0) << verified.err;
}

TEST_F(StandaloneCli, EmbeddedBundleCannotAutostartAService) {
  // Main prints "runs", so the empty output expected below shows that the refusal comes before any
  // program code.
  std::string service = console_bundle(
      "service", "MODULE shop VERSION \"2.1.0\"\nFUNCTION Main()\n  ? \"runs\"\n  RETURN 0\nENDFUNC\n",
      "[service]\nstate_id=shop\nconfig_file=server.conf\n");
  std::string image = dir + "/service-app";
  // The launcher digest is left out because this test does not depend on it, and hashing a full
  // copy of ziruzed is slow in a sanitizer build.
  create(fixture::ziruzed_path(), service, image, false);
  ProcessResult r = run(image, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "") << "nothing runs";
  EXPECT_EQ(r.err,
            "ziruzed: invalid service/autostart.conf; a console .qapp requires one [service] section, "
            "state_id and a "
            "config_file basename\n");
}

}  // namespace
