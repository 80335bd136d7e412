// Application bundles: opening from files and memory, every validation rule with its status, code and
// message (every bundle, gui, web-gui, modules), the GUI descriptor rules, the form layer's check, the
// accessors, the platform check and the error record.
#include "containers/bundle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "containers/archive.h"
#include "containers/support/archive_helpers.h"
#include "containers/support/bundle_helpers.h"
#include "program/bytecode_module.h"
#include "program/bytecode_writer.h"
#include "support/bundle_fixture.h"
#include "support/module_fixture.h"
#include "support/process_runner.h"

namespace {

using bundletest::Contents;
using fixture::BundleError;
using fixture::BundlePtr;

// One change to a valid bundle and the refusal it must cause.
struct Refusal {
  const char* label;
  // Works on the unpacked manifest and entries, before they are packed into an image again.
  std::function<void(Contents&)> edit;
  uint32_t status;
  // Code and message are compared in full, so a change of wording in the library needs a change
  // here too.
  std::string code;
  std::string message;
  // Stays 0 for refusals that concern no byte position. The damaged module and the forms that fail
  // to verify name one.
  uint64_t offset = 0;
};

// Each case reads the valid bundle again, so an edit never carries over into the next case. The
// checks are EXPECTs with the label attached: one failing case does not hide those after it, and
// the output tells which one failed.
void expect_refusals(const std::string& path, const std::vector<Refusal>& refusals) {
  for (const Refusal& refusal : refusals) {
    Contents contents = bundletest::read_contents(path);
    refusal.edit(contents);
    BundleError error;
    // The image is built anew from the edited contents instead of being patched in place. A
    // patched image would be refused by the archive layer with a YLA code before the bundle rules
    // were reached.
    BundlePtr bundle = bundletest::open_image(bundletest::build_image(contents), &error);
    EXPECT_EQ(bundle, nullptr) << refusal.label;
    EXPECT_EQ(error.record.status, refusal.status) << refusal.label;
    EXPECT_STREQ(error.record.code, refusal.code.c_str()) << refusal.label;
    EXPECT_EQ(error.message(), refusal.message) << refusal.label;
    EXPECT_EQ(error.record.offset, refusal.offset) << refusal.label;
  }
}

// The edit that sets (or, for NULL, removes) one manifest key.
std::function<void(Contents&)> set(const std::string& key, const char* value) {
  // The key is copied into the closure, but for the value only the pointer is. The text must live
  // until the edit runs, which string literals do.
  return [key, value](Contents& c) {
    // Removing a key and setting it to "" are different edits. The kind treats both as the
    // default, but an empty web.style-resource is accepted as a present key.
    if (value == nullptr) {
      c.metadata.erase(key);
    } else {
      c.metadata[key] = value;
    }
  };
}

// The counterpart of expect_refusals for one edit that may also be accepted: it makes no check
// itself and leaves bundle and error to the caller.
BundlePtr open_edited(const std::string& path, const std::function<void(Contents&)>& edit,
                      YLBundleError* error = nullptr) {
  Contents contents = bundletest::read_contents(path);
  edit(contents);
  return bundletest::open_image(bundletest::build_image(contents), error);
}

class BundleTest : public testing::Test {
 protected:
  void SetUp() override { dir = fixture::scratch_directory(); }
  std::string dir;
};

TEST_F(BundleTest, ConsoleBundleOpensWithItsManifest) {
  std::string path = bundletest::console_bundle(dir);
  BundleError error;
  BundlePtr bundle(yl_bundle_open(path.c_str(), &error));
  ASSERT_NE(bundle, nullptr) << error.message();
  EXPECT_EQ(std::string(yl_bundle_origin(bundle.get())), path);
  EXPECT_STREQ(yl_bundle_application_name(bundle.get()), "app");
  EXPECT_STREQ(yl_bundle_application_version(bundle.get()), "1.0.0");
  EXPECT_STREQ(yl_bundle_entry_module(bundle.get()), "app");
  EXPECT_STREQ(yl_bundle_entry_routine(bundle.get()), "Main");
  EXPECT_STREQ(yl_bundle_application_kind(bundle.get()), "console");
  EXPECT_STREQ(yl_bundle_target_operating_system(bundle.get()), "linux");
  EXPECT_STREQ(yl_bundle_target_architecture(bundle.get()), "x86_64");
  EXPECT_FALSE(yl_bundle_is_gui_application(bundle.get()));
  // Questions that belong to another kind get false or an empty string, not null, so a caller can
  // compare the answers without asking for the kind first.
  EXPECT_FALSE(yl_bundle_is_web_gui_application(bundle.get()));
  EXPECT_STREQ(yl_bundle_gui_main_form(bundle.get()), "");
  EXPECT_STREQ(yl_bundle_web_entry_resource(bundle.get()), "");
  EXPECT_FALSE(yl_bundle_web_open_browser(bundle.get()));
  EXPECT_EQ(yl_bundle_required_capabilities(bundle.get()), 0u);
  EXPECT_FALSE(yl_bundle_is_signed(bundle.get()));
  EXPECT_STREQ(yl_bundle_signature_algorithm(bundle.get()), "");
  // Each identity is 32 bytes, so its hexadecimal form takes 64 digits, and one more byte holds
  // the terminator.
  char id[65];
  char signing_id[65];
  yl_bundle_id_hex(bundle.get(), id);
  yl_bundle_signing_id_hex(bundle.get(), signing_id);
  EXPECT_EQ(std::string(id).size(), 64u);
  // The two identities differ even though this bundle carries no signature.
  EXPECT_NE(std::string(id), std::string(signing_id));

  ASSERT_EQ(yl_bundle_entry_count(bundle.get()), 1u);
  YLBundleEntryInfo info;
  ASSERT_TRUE(yl_bundle_entry_at(bundle.get(), 0, &info));
  EXPECT_STREQ(info.path, "modules/app.qbc");
  EXPECT_EQ(info.kind, uint32_t{YL_ARCHIVE_ENTRY_MODULE});
  uint64_t size = 0;
  EXPECT_NE(yl_bundle_entry_data(bundle.get(), 0, &size), nullptr);
  EXPECT_EQ(size, info.size);
  // Index 1 equals the entry count and is the first one out of range. The record still holds entry
  // 0 from above, so the null path proves that it was cleared.
  EXPECT_FALSE(yl_bundle_entry_at(bundle.get(), 1, &info));
  EXPECT_EQ(info.path, nullptr) << "the record is cleared first";
  // The size is reset as well; it held the module's size from the earlier call.
  EXPECT_EQ(yl_bundle_entry_data(bundle.get(), 1, &size), nullptr);
  EXPECT_EQ(size, 0u);

  // The same image from memory, with and without an origin.
  std::string image = containertest::read_file(path);
  // Without an origin the bundle still reports one, a fixed placeholder in angle brackets.
  BundlePtr from_memory(yl_bundle_open_memory(image.data(), image.size(), nullptr, &error));
  ASSERT_NE(from_memory, nullptr) << error.message();
  EXPECT_STREQ(yl_bundle_origin(from_memory.get()), "<memory-application>");
}

TEST_F(BundleTest, MissingBundleGivesEmptyAnswers) {
  EXPECT_STREQ(yl_bundle_origin(nullptr), "");
  // The kind is the one text here that is not empty for a null bundle; it answers with the same
  // default as a manifest without a kind.
  EXPECT_STREQ(yl_bundle_application_kind(nullptr), "console");
  EXPECT_STREQ(yl_bundle_entry_module(nullptr), "");
  EXPECT_FALSE(yl_bundle_is_portable(nullptr));
  EXPECT_FALSE(yl_bundle_can_run_on_current_platform(nullptr));
  EXPECT_EQ(yl_bundle_id(nullptr), nullptr);
  EXPECT_EQ(yl_bundle_entry_count(nullptr), 0u);
  // The buffer starts with other text, so the empty result shows that the call wrote to it.
  char id[65] = "x";
  yl_bundle_id_hex(nullptr, id);
  EXPECT_STREQ(id, "");
  // Closing null must do nothing, and the test passes simply by getting past this line.
  yl_bundle_close(nullptr);
}

TEST_F(BundleTest, KindDefaultsToConsoleAndOldVersionsOpen) {
  std::string path = bundletest::console_bundle(dir);
  // The cast is needed because the braces must hold one type, and a bare nullptr does not have the
  // type const char*. The first round removes the key, the second leaves it present but empty.
  for (const char* kind : {static_cast<const char*>(nullptr), ""}) {
    BundleError error;
    BundlePtr bundle = open_edited(path, set("application.kind", kind), &error);
    ASSERT_NE(bundle, nullptr) << error.message();
    EXPECT_STREQ(yl_bundle_application_kind(bundle.get()), "console");
  }
  // A console bundle needs nothing from the newer formats, so these versions open. The next test
  // shows that 1.4 does not.
  for (const char* version : {"1.0", "1.2", "1.3"}) {
    BundleError error;
    EXPECT_NE(open_edited(path, set("archive.version", version), &error), nullptr) << version;
  }
}

TEST_F(BundleTest, EveryBundleNeedsACompleteManifest) {
  const std::string metadata = "application bundle metadata is incomplete or inconsistent";
  std::vector<Refusal> refusals;
  // One manifest key and its faulty value, where null removes the key. The capabilities must be
  // plain decimal text that fits 64 bits: a sign, a 0x prefix and an empty text are refused, and
  // so is 18446744073709551616, which is one more than the largest 64-bit value. Kinds are
  // compared with case, so "Console" is refused.
  struct Field {
    const char* key;
    const char* value;
  } fields[] = {
      {"archive.kind", "package"},
      {"archive.kind", nullptr},
      {"archive.version", "1.4"},
      {"archive.version", nullptr},
      {"application.name", ""},
      {"application.version", "1.0"},
      {"application.version", "v1.0.0"},
      {"application.entry-module", ""},
      {"application.entry", nullptr},
      {"application.kind", "service"},
      {"application.kind", "Console"},
      {"target.os", "beos"},
      {"target.os", nullptr},
      {"target.arch", "mips"},
      {"required.capabilities", "+1"},
      {"required.capabilities", "0x40"},
      {"required.capabilities", ""},
      {"required.capabilities", "18446744073709551616"},
      {"required.capabilities", nullptr},
  };
  // All of these share one status, code and message, so the key serves as the label. Keys that
  // appear several times in the table give the same label for each of their cases.
  for (const Field& field : fields) {
    refusals.push_back({field.key, set(field.key, field.value), YL_BUNDLE_CORRUPT, "YLBND9004", metadata});
  }
  expect_refusals(bundletest::console_bundle(dir), refusals);
}

TEST_F(BundleTest, ModuleSetMustMatchTheManifest) {
  std::string path = bundletest::console_bundle(dir);
  const std::string mismatch =
      "bundle module set, entry module, count, or capabilities do not match metadata";
  Contents base = bundletest::read_contents(path);
  // A copy of the valid module's bytes, taken before the damaged version below is derived from it.
  std::string module = base.entries["modules/app.qbc"].data;
  // The two modules differ only in the case of their name. Both are valid on their own, so only
  // their presence together can be refused.
  std::string other = containertest::read_file(fixture::write_exit_module(dir + "/main.qbc", "main", 0));
  std::string twin = containertest::read_file(fixture::write_exit_module(dir + "/Main.qbc", "Main", 0));
  std::string damaged = module;
  // Flips a single bit of the last byte and keeps the length, so the damage is in the content and
  // not a truncation.
  damaged[damaged.size() - 1] ^= 0x20;
  // The bytecode layer's own message and offset are passed on.
  YLBytecodeError bytecode_error;
  yl_bytecode_error_init(&bytecode_error);
  // The bytecode layer is asked directly about the same bytes, so the expected text and offset
  // come from it and need not be written down here.
  EXPECT_EQ(yl_bytecode_load_memory(damaged.data(), damaged.size(), "x", nullptr, &bytecode_error), nullptr);
  // The message is copied into a std::string because the error record is freed before the table
  // below uses the text.
  std::string bytecode_message = bytecode_error.message;
  uint64_t bytecode_offset = bytecode_error.offset;
  yl_bytecode_error_free(&bytecode_error);
  // The first cases are well-formed manifests that disagree with the modules present. They get
  // YL_BUNDLE_INVALID_MODULE, while a number that cannot be read as one, such as "+1" in the test
  // before, makes the manifest itself corrupt. The count text "one" is the exception: it is
  // reported as a mismatch.
  expect_refusals(
      path, {
                {"count", set("module.count", "2"), YL_BUNDLE_INVALID_MODULE, "YLBND9006", mismatch},
                {"count text", set("module.count", "one"), YL_BUNDLE_INVALID_MODULE, "YLBND9006", mismatch},
                {"one capability too many", set("required.capabilities", "1"), YL_BUNDLE_INVALID_MODULE,
                 "YLBND9006", mismatch},
                {"entry module missing", set("application.entry-module", "shop"), YL_BUNDLE_INVALID_MODULE,
                 "YLBND9006", mismatch},
                {"no modules",
                 [](Contents& c) {
                   // The count is lowered together with the entries, so the two agree and a
                   // difference between them cannot be the cause of the refusal.
                   c.entries.clear();
                   c.metadata["module.count"] = "0";
                 },
                 YL_BUNDLE_INVALID_MODULE, "YLBND9006", mismatch},
                {"damaged module", [&](Contents& c) { c.entries["modules/app.qbc"].data = damaged; },
                 YL_BUNDLE_INVALID_MODULE, "YLBND9006",
                 "invalid bundle module 'modules/app.qbc': " + bytecode_message, bytecode_offset},
                {"names differing in case",
                 [&](Contents& c) {
                   // The original app module stays in place, so the count becomes 3 and matches.
                   // The message names 'main', the later of the two in byte order, where capitals
                   // come before small letters.
                   c.entries["modules/Main.qbc"] = {YL_ARCHIVE_ENTRY_MODULE, twin};
                   c.entries["modules/main.qbc"] = {YL_ARCHIVE_ENTRY_MODULE, other};
                   c.metadata["module.count"] = "3";
                 },
                 YL_BUNDLE_INVALID_MODULE, "YLBND9006",
                 "module 'main' appears more than once in the application bundle"},
            });
  // A resource entry at a module path is not a module.
  BundleError error;
  // module.count is left at 1, so the bundle opens only if this second entry is not counted. Its
  // content is not bytecode either, so it would fail if it were loaded as a module.
  EXPECT_NE(open_edited(
                path,
                [&](Contents& c) {
                  c.entries["modules/extra.qbc"] = {2, "text"};
                },
                &error),
            nullptr)
      << error.message();
  // The entry module is matched ignoring case.
  EXPECT_NE(open_edited(path, set("application.entry-module", "APP"), &error), nullptr) << error.message();
}

TEST_F(BundleTest, CapabilitiesOfModulesMustBeDeclared) {
  fixture::BundleOptions options("net", "1.0.0", "net");
  // The options below name no capabilities. What the finished bundle declares is taken from this
  // module when the bundle is created.
  fixture::ModulePtr module =
      fixture::make_module({"net", "1.0.0", YL_CAPABILITY_NETWORK | YL_CAPABILITY_FILE_READ, {{"Main", 1}}});
  YLBytecodeError bytecode_error;
  yl_bytecode_error_init(&bytecode_error);
  ASSERT_TRUE(yl_bytecode_write_file(module.get(), (dir + "/net.qbc").c_str(), &bytecode_error));
  options.module(dir + "/net.qbc");
  ASSERT_EQ(fixture::create_bundle(options, dir + "/net.qapp"), "");
  BundleError error;
  BundlePtr bundle(yl_bundle_open((dir + "/net.qapp").c_str(), &error));
  ASSERT_NE(bundle, nullptr) << error.message();
  EXPECT_EQ(yl_bundle_required_capabilities(bundle.get()), YL_CAPABILITY_NETWORK | YL_CAPABILITY_FILE_READ);
  // The text is a well-formed number, so the manifest passes, and the refusal comes from comparing
  // it with what the module needs.
  EXPECT_EQ(open_edited(dir + "/net.qapp", set("required.capabilities", "4"), &error), nullptr);
  EXPECT_EQ(error.record.status, uint32_t{YL_BUNDLE_INVALID_MODULE});
}

// Faults found below the bundle layer keep their YLA code, while the status is translated into a
// bundle status. A caller can thus act on the status alone and still report the precise cause.
TEST_F(BundleTest, ArchiveFaultsKeepTheArchiveCodes) {
  std::string path = bundletest::console_bundle(dir);
  Contents contents = bundletest::read_contents(path);
  // The manifest and entries are those of a valid bundle, and only the container kind differs, so
  // nothing else can cause the refusal.
  std::string package_image = bundletest::build_image(contents, YL_ARCHIVE_KIND_PACKAGE);
  BundleError error;
  EXPECT_EQ(bundletest::open_image(package_image, &error), nullptr);
  EXPECT_EQ(error.record.status, uint32_t{YL_BUNDLE_BAD_FORMAT});
  EXPECT_STREQ(error.record.code, "YLA8004");
  EXPECT_EQ(error.message(), "archive kind does not match the requested container type");

  std::string image = containertest::read_file(path);
  // substr makes a copy, so image stays whole for the next step.
  EXPECT_EQ(bundletest::open_image(image.substr(0, 100), &error), nullptr);
  EXPECT_EQ(error.record.status, uint32_t{YL_BUNDLE_CORRUPT});
  EXPECT_STREQ(error.record.code, "YLA8006");
  // One bit of the last byte changes and the length does not, which gives a different archive code
  // from the truncation above, though the same status.
  image[image.size() - 1] ^= 1;
  EXPECT_EQ(bundletest::open_image(image, &error), nullptr);
  EXPECT_EQ(error.record.status, uint32_t{YL_BUNDLE_CORRUPT});
  EXPECT_STREQ(error.record.code, "YLA8009");

  EXPECT_EQ(yl_bundle_open((dir + "/none.qapp").c_str(), &error), nullptr);
  EXPECT_EQ(error.record.status, uint32_t{YL_BUNDLE_IO_ERROR});
  EXPECT_STREQ(error.record.code, "YLA8002");
}

TEST_F(BundleTest, GuiBundleOpensThroughTheFormLayer) {
  std::string path = bundletest::gui_bundle(dir);
  BundleError error;
  // This has to come before the TextFormLayer below, since once that object exists the same file
  // opens.
  EXPECT_EQ(yl_bundle_open(path.c_str(), &error), nullptr) << "no form layer is installed";
  EXPECT_EQ(error.record.status, uint32_t{YL_BUNDLE_CORRUPT});
  EXPECT_EQ(error.message(),
            "invalid GUI main form resource 'resources/gui/main.qres': compiled form resources are not "
            "available in "
            "this build");

  bundletest::TextFormLayer forms;
  BundlePtr bundle(yl_bundle_open(path.c_str(), &error));
  ASSERT_NE(bundle, nullptr) << error.message();
  EXPECT_TRUE(yl_bundle_is_gui_application(bundle.get()));
  EXPECT_STREQ(yl_bundle_gui_main_form(bundle.get()), "MainForm");
  EXPECT_STREQ(yl_bundle_gui_main_resource(bundle.get()), "resources/gui/main.qres");
  EXPECT_STREQ(yl_bundle_gui_descriptor_resource(bundle.get()), "resources/gui/app.desc");
  EXPECT_STREQ(yl_bundle_gui_backend(bundle.get()), "headless");
  EXPECT_TRUE(yl_bundle_gui_allow_headless_fallback(bundle.get()));
  EXPECT_FALSE(yl_bundle_gui_trace_events(bundle.get()));
  EXPECT_EQ(yl_bundle_required_capabilities(bundle.get()), YL_CAPABILITY_GUI);
  // A bundle can be tied to its target and still run here, because the manifest's target fits the
  // host.
  EXPECT_FALSE(yl_bundle_is_portable(bundle.get()));
  EXPECT_TRUE(yl_bundle_can_run_on_current_platform(bundle.get()));
}

TEST_F(BundleTest, GuiManifestResourcesAndForm) {
  // Must be in place before any case opens a bundle. Without it even the unchanged bundle would be
  // refused at its form, and the cases that test the form would all get the same message.
  bundletest::TextFormLayer forms;
  const std::string metadata = "GUI application metadata is incomplete or inconsistent";
  const std::string missing = "GUI application resources referenced by metadata are missing";
  auto form = [](const char* text) {
    return [text](Contents& c) { c.entries["resources/gui/main.qres"].data = text; };
  };
  // The cases go from manifest keys to missing resources, then to the form's content and last to
  // the capability. Both older and newer versions can be wrong: 1.0 and 1.3 are refused for this
  // kind. A resource path that leads to a module entry counts as missing, and a form that fails
  // without a reason gets the same text as one whose identity differs.
  expect_refusals(
      bundletest::gui_bundle(dir),
      {
          {"version 1.0", set("archive.version", "1.0"), YL_BUNDLE_CORRUPT, "YLBND9004", metadata},
          {"version 1.3", set("archive.version", "1.3"), YL_BUNDLE_CORRUPT, "YLBND9004", metadata},
          {"no main form", set("gui.main-form", ""), YL_BUNDLE_CORRUPT, "YLBND9004", metadata},
          {"bad resource path", set("gui.main-resource", "/main.qres"), YL_BUNDLE_CORRUPT, "YLBND9004",
           metadata},
          {"backend", set("gui.backend", "wayland"), YL_BUNDLE_CORRUPT, "YLBND9004", metadata},
          {"flag", set("gui.trace-events", "yes"), YL_BUNDLE_CORRUPT, "YLBND9004", metadata},
          {"flag absent", set("gui.headless-fallback", nullptr), YL_BUNDLE_CORRUPT, "YLBND9004", metadata},
          {"main resource missing", set("gui.main-resource", "resources/gui/other.qres"), YL_BUNDLE_CORRUPT,
           "YLBND9004", missing},
          {"descriptor is a module entry", set("gui.descriptor-resource", "modules/desk.qbc"),
           YL_BUNDLE_CORRUPT, "YLBND9004", missing},
          {"form does not verify", form("broken@77:bad control table"), YL_BUNDLE_CORRUPT, "YLBND9004",
           "invalid GUI main form resource 'resources/gui/main.qres': bad control table", 77},
          {"form fails without reason", form("garbage"), YL_BUNDLE_CORRUPT, "YLBND9004",
           "invalid GUI main form resource 'resources/gui/main.qres': form identity or slots module does not "
           "match bundle metadata"},
          {"form of another name", form("OtherForm|desk.slots"), YL_BUNDLE_CORRUPT, "YLBND9004",
           "invalid GUI main form resource 'resources/gui/main.qres': form identity or slots module does not "
           "match bundle metadata"},
          {"form without slots module", form("MainForm|"), YL_BUNDLE_CORRUPT, "YLBND9004",
           "invalid GUI main form resource 'resources/gui/main.qres': form identity or slots module does not "
           "match bundle metadata"},
          {"GUI capability", set("required.capabilities", "0"), YL_BUNDLE_CORRUPT, "YLBND9004",
           "GUI application bundle does not declare the GUI capability"},
      });
}

TEST_F(BundleTest, GuiDescriptorRules) {
  bundletest::TextFormLayer forms;
  std::string path = bundletest::gui_bundle(dir);
  // A descriptor that agrees with the manifest of gui_bundle. The cases below are made from it by
  // one change each, so the change alone decides the outcome.
  const std::string good =
      bundletest::gui_descriptor("Desk", "2.0.0", "MainForm", "desk.slots", "headless", "true");
  // The descriptor is compared with the manifest as exact text: "1" does not stand for "true", and
  // a carriage return before the newline belongs to the value. Lines with other keys and empty
  // lines are ignored. An empty backend line does not count beside a filled one, but two filled
  // lines are refused even when they are equal. The header line is 26 characters long with its
  // newline, so substr(26) leaves the rest of the text unchanged.
  struct Case {
    const char* label;
    std::string descriptor;
    bool opens;
  } cases[] = {
      {"as written", good, true},
      {"last line without newline", good.substr(0, good.size() - 1), true},
      {"extra lines for other keys", good + "icon=desk.png\n\nbackend.extra=x\n", true},
      {"an empty backend line beside the real one", good + "backend=\n", true},
      {"two backend lines", good + "backend=headless\n", false},
      {"only backend line is empty",
       bundletest::gui_descriptor("Desk", "2.0.0", "MainForm", "desk.slots", "", "true"), false},
      {"carriage return is part of the value",
       bundletest::gui_descriptor("Desk", "2.0.0", "MainForm", "desk.slots", "headless\r", "true"), false},
      {"slots module of the form differs",
       bundletest::gui_descriptor("Desk", "2.0.0", "MainForm", "Desk.Slots", "headless", "true"), false},
      {"flag text differs",
       bundletest::gui_descriptor("Desk", "2.0.0", "MainForm", "desk.slots", "headless", "1"), false},
      {"missing key", good.substr(0, good.find("trace-events=")), false},
      {"header version", "YLANG-GUI-APPLICATION 1.1\n" + good.substr(26), false},
      {"header only", "YLANG-GUI-APPLICATION 1.0\n", false},
      {"NUL byte", good + std::string(1, '\0'), false},
  };
  for (const Case& c : cases) {
    BundleError error;
    // Only the descriptor is replaced and the manifest stays as it was, so every refusal is a
    // disagreement between the two.
    BundlePtr bundle = open_edited(
        path, [&](Contents& contents) { contents.entries["resources/gui/app.desc"].data = c.descriptor; },
        &error);
    EXPECT_EQ(bundle != nullptr, c.opens) << c.label << ": " << error.message();
    // The message does not tell which line was wrong; each fault gives the same text, so the label
    // has to identify the case.
    if (!c.opens) {
      EXPECT_EQ(error.message(), "GUI application descriptor does not match bundle metadata") << c.label;
    }
  }
}

TEST_F(BundleTest, WebGuiBundleOpensWithItsManifest) {
  BundleError error;
  // The second argument leaves the form runtime out, and such a bundle opens without a form layer.
  BundlePtr plain(yl_bundle_open(bundletest::web_bundle(dir, false).c_str(), &error));
  ASSERT_NE(plain, nullptr) << error.message();
  EXPECT_TRUE(yl_bundle_is_web_gui_application(plain.get()));
  EXPECT_STREQ(yl_bundle_web_entry_resource(plain.get()), "resources/web/index.html");
  EXPECT_STREQ(yl_bundle_web_runtime_resource(plain.get()), "resources/web/runtime.js");
  EXPECT_STREQ(yl_bundle_web_bridge_version(plain.get()), "1.0");
  EXPECT_STREQ(yl_bundle_web_launch_mode(plain.get()), "browser");
  EXPECT_TRUE(yl_bundle_web_open_browser(plain.get()));
  EXPECT_FALSE(yl_bundle_web_exit_on_disconnect(plain.get()));
  EXPECT_FALSE(yl_bundle_web_has_form_runtime(plain.get()));
  EXPECT_TRUE(yl_bundle_is_portable(plain.get()));

  std::string with_forms = bundletest::web_bundle(dir, true);
  EXPECT_EQ(yl_bundle_open(with_forms.c_str(), &error), nullptr);
  EXPECT_EQ(
      error.message(),
      "invalid web main form resource 'resources/web/home.qres': compiled form resources are not available "
      "in this build");
  bundletest::TextFormLayer forms;
  BundlePtr formed(yl_bundle_open(with_forms.c_str(), &error));
  ASSERT_NE(formed, nullptr) << error.message();
  // The form keys have answers only in this variant, and the slots module must be the one the
  // compiled form names.
  EXPECT_TRUE(yl_bundle_web_has_form_runtime(formed.get()));
  EXPECT_STREQ(yl_bundle_web_main_form(formed.get()), "Home");
  EXPECT_STREQ(yl_bundle_web_main_resource(formed.get()), "resources/web/home.qres");
  EXPECT_STREQ(yl_bundle_web_slots_module(formed.get()), "portal");
  EXPECT_STREQ(yl_bundle_web_form_bridge_version(formed.get()), "1.0");
}

TEST_F(BundleTest, WebGuiManifestResourcesAndForm) {
  bundletest::TextFormLayer forms;
  const std::string metadata = "web-gui application metadata is incomplete or inconsistent";
  const std::string missing = "web-gui resources referenced by metadata are missing";
  std::string plain = bundletest::web_bundle(dir, false);
  // These cases start from the variant without forms. The form keys belong together, so giving
  // only the bridge version is refused, and a bridge module needs its routine. Resource paths must
  // name something below resources/web/; the bare directory is not enough. Flags accept small
  // letters only, so "TRUE" is refused.
  expect_refusals(
      plain,
      {
          {"version 1.1", set("archive.version", "1.1"), YL_BUNDLE_CORRUPT, "YLBND9004", metadata},
          {"only the form bridge version", set("web.form-bridge-version", "1.0"), YL_BUNDLE_CORRUPT,
           "YLBND9004", metadata},
          {"bridge module without routine", set("web.bridge-module", "portal"), YL_BUNDLE_CORRUPT,
           "YLBND9004", metadata},
          {"entry outside resources/web/", set("web.entry-resource", "resources/index.html"),
           YL_BUNDLE_CORRUPT, "YLBND9004", metadata},
          {"bare web directory", set("web.runtime-resource", "resources/web/"), YL_BUNDLE_CORRUPT,
           "YLBND9004", metadata},
          {"bridge version", set("web.bridge-version", "2.0"), YL_BUNDLE_CORRUPT, "YLBND9004", metadata},
          {"launch mode", set("web.launch-mode", "kiosk"), YL_BUNDLE_CORRUPT, "YLBND9004", metadata},
          {"flag", set("web.open-browser", "TRUE"), YL_BUNDLE_CORRUPT, "YLBND9004", metadata},
          {"runtime missing", [](Contents& c) { c.entries.erase("resources/web/runtime.js"); },
           YL_BUNDLE_CORRUPT, "YLBND9004", missing},
          {"style missing", set("web.style-resource", "resources/web/site.css"), YL_BUNDLE_CORRUPT,
           "YLBND9004", missing},
          {"GUI capability", set("required.capabilities", "0"), YL_BUNDLE_CORRUPT, "YLBND9004",
           "web-gui bundle does not declare the GUI capability"},
      });
  BundleError error;
  // An empty style is taken as no style, whereas naming a file that the bundle lacks was refused
  // above.
  EXPECT_NE(open_edited(plain, set("web.style-resource", ""), &error), nullptr) << error.message();
  EXPECT_NE(open_edited(
                plain,
                [](Contents& c) {
                  // The module alone was refused above; with its routine the pair is accepted.
                  c.metadata["web.bridge-module"] = "portal";
                  c.metadata["web.bridge-routine"] = "OnMessage";
                },
                &error),
            nullptr)
      << error.message();

  const std::string form_mismatch =
      "invalid web main form resource 'resources/web/home.qres': form identity or slots module does not "
      "match web "
      "metadata";
  // The same rules for the variant with forms, where version 1.2 is refused. A missing form
  // resource is reported with the text for a form that does not match, not with the one for
  // missing resources. In the slots case the manifest changes and the form stays, the reverse of
  // the GUI test, and the comparison is again exact.
  expect_refusals(
      bundletest::web_bundle(dir, true),
      {
          {"version 1.2", set("archive.version", "1.2"), YL_BUNDLE_CORRUPT, "YLBND9004", metadata},
          {"no slots module", set("web.slots-module", ""), YL_BUNDLE_CORRUPT, "YLBND9004", metadata},
          {"form resource missing", [](Contents& c) { c.entries.erase("resources/web/home.qres"); },
           YL_BUNDLE_CORRUPT, "YLBND9004", form_mismatch},
          {"slots module differs", set("web.slots-module", "portal.slots"), YL_BUNDLE_CORRUPT, "YLBND9004",
           form_mismatch},
          {"form does not verify",
           [](Contents& c) { c.entries["resources/web/home.qres"].data = "broken@5:truncated"; },
           YL_BUNDLE_CORRUPT, "YLBND9004",
           "invalid web main form resource 'resources/web/home.qres': truncated", 5},
      });
}

TEST_F(BundleTest, PlatformCheck) {
  std::string path = bundletest::console_bundle(dir);
  // native says whether the case adds a native file, and runnable is the expected answer. Without
  // such a file a console bundle runs whatever its target says. With one, both system and
  // architecture have to fit: windows/x86_64 fails on the system and linux/arm64 on the
  // architecture, while portable/any fits everywhere. The expectations hold on a linux x86_64
  // host.
  struct Case {
    const char* label;
    const char* os;
    const char* arch;
    bool native;
    bool runnable;
  } cases[] = {
      {"other system, no native files", "windows", "arm64", false, true},
      {"other system with a native file", "windows", "x86_64", true, false},
      {"other architecture with a native file", "linux", "arm64", true, false},
      {"this host with a native file", "linux", "x86_64", true, true},
      {"portable with a native file", "portable", "any", true, true},
  };
  for (const Case& c : cases) {
    BundleError error;
    BundlePtr bundle = open_edited(
        path,
        [&](Contents& contents) {
          contents.metadata["target.os"] = c.os;
          contents.metadata["target.arch"] = c.arch;
          // Adding a native entry needs no other manifest change, since module.count covers
          // modules only.
          if (c.native) contents.entries["native/lib.so"] = {YL_ARCHIVE_ENTRY_NATIVE, "ELF"};
        },
        &error);
    ASSERT_NE(bundle, nullptr) << c.label << ": " << error.message();
    // Portability follows from the entries and not from the target text: with a native file even
    // the target "portable" gives false.
    EXPECT_EQ(yl_bundle_is_portable(bundle.get()), !c.native) << c.label;
    EXPECT_EQ(yl_bundle_can_run_on_current_platform(bundle.get()), c.runnable) << c.label;
  }
  bundletest::TextFormLayer forms;
  BundleError error;
  // For a GUI bundle the target counts although no native file is added here. An architecture of
  // "any" still fits the host.
  BundlePtr gui = open_edited(bundletest::gui_bundle(dir), set("target.arch", "any"), &error);
  ASSERT_NE(gui, nullptr) << error.message();
  EXPECT_TRUE(yl_bundle_can_run_on_current_platform(gui.get()));
  // Only the system differs now, and that is enough to refuse the platform, though the bundle
  // itself still opens.
  gui = open_edited(bundletest::gui_bundle(dir), set("target.os", "macos"), &error);
  ASSERT_NE(gui, nullptr) << error.message();
  EXPECT_FALSE(yl_bundle_can_run_on_current_platform(gui.get()));
}

TEST(BundleError, RecordAndPrinting) {
  // The position in the array is the status number, so a new status has to be added at its own
  // index.
  const char* names[] = {"ok",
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
  for (uint32_t status = 0; status < 12; ++status) EXPECT_STREQ(yl_bundle_status_name(status), names[status]);
  // 12 is the first number after the last known status and gets a fixed text instead of null.
  EXPECT_STREQ(yl_bundle_status_name(12), "unknown bundle status");

  YLBundleError record;
  yl_bundle_error_init(&record);
  EXPECT_EQ(record.struct_size, 40u);
  // Captures the record by reference, so each call prints what the record holds at that moment.
  auto printed = [&] {
    return fixture::capture([&](FILE* stream) { yl_bundle_error_print(&record, stream); });
  };
  EXPECT_EQ(printed(), "") << "status 0 prints nothing";
  // Only the status is set. The printer fills in the general code YLBND9000 and the status name,
  // and leaves the position out because the offset is 0.
  record.status = YL_BUNDLE_CORRUPT;
  EXPECT_EQ(printed(), "bundle: error YLBND9000: corrupt bundle\n");
  record.offset = 96;
  std::strcpy(record.code, "YLA8007");
  // The message is allocated because yl_bundle_error_free below releases it; a string literal here
  // would be freed as if it came from the heap.
  record.message = strdup("entry table is damaged");
  EXPECT_EQ(printed(), "bundle: error YLA8007 at byte 96: entry table is damaged\n");
  yl_bundle_error_free(&record);
  // Pointer and size are both cleared, so the record keeps no reference to the released text.
  EXPECT_EQ(record.message, nullptr);
  EXPECT_EQ(record.struct_size, 0u);
}

}  // namespace
