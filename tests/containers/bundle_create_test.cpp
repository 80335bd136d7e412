// Bundle creation: the manifest of each kind, entry naming for modules, packages, resources and native
// files, the service guard module, every refusal with its status, code and message, signatures direct
// and through a provider, attached signatures, determinism, and the round trip through open, verify and
// run.
#include "containers/bundle_create.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "containers/bundle_runner.h"
#include "containers/support/archive_helpers.h"
#include "containers/support/bundle_helpers.h"
#include "program/bytecode_module.h"
#include "program/bytecode_writer.h"
#include "program/qasm.h"
#include "support/bundle_fixture.h"
#include "support/module_fixture.h"
#include "support/process_runner.h"

namespace {

using bundletest::Contents;
using fixture::BundleError;
using fixture::BundleOptions;
using fixture::BundlePtr;
namespace fs = std::filesystem;

constexpr const char* kServiceGuardText = R"(.name "qarvi.internal.service_abi_1_11"
.version "1.11.0"
.import builtin "qarvi.core" "APPARGUMENTS" as "ReservedServiceAbiRequirement"
.exports none
module "service_guard.qarvi" ir-version 1 imports 1
function @0 ReservedServiceAbiGuard -> INTEGER {
  slots {
  }
  registers 1
  iterators 0
  bb0.entry.0:
    %0 = const.integer 0
    return %0
}
)";

std::string guard_image() {
  return std::string(reinterpret_cast<const char*>(qarvi_service_abi_guard_bytecode),
                     YL_BUNDLE_SERVICE_GUARD_SIZE);
}

TEST(ServiceGuard, ImageIsTheWritersEncodingOfTheGuard) {
  YLDiag diagnostics;
  yl_diag_init(&diagnostics);
  YLQasmDocument* document =
      yl_qasm_parse(kServiceGuardText, std::strlen(kServiceGuardText), "guard", &diagnostics);
  ASSERT_NE(document, nullptr);
  uint8_t* image = nullptr;
  size_t size = 0;
  YLBytecodeError error;
  yl_bytecode_error_init(&error);
  ASSERT_TRUE(yl_bytecode_encode_ir(yl_qasm_document_ir(document), yl_qasm_document_write_options(document),
                                    &image, &size, &error))
      << error.message;
  // When the writer's encoding changes on purpose, the array in bundle_create_guard.cpp is regenerated
  // from this text (qasm, then the bytes of the .qbc).
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(image), size), guard_image());
  std::free(image);
  yl_qasm_document_free(document);
  yl_diag_free(&diagnostics);

  fixture::ModulePtr guard(yl_bytecode_load_memory(qarvi_service_abi_guard_bytecode,
                                                   YL_BUNDLE_SERVICE_GUARD_SIZE, "guard", nullptr, nullptr));
  ASSERT_NE(guard, nullptr);
  EXPECT_STREQ(yl_bytecode_module_name(guard.get()), YL_BUNDLE_SERVICE_GUARD_MODULE);
  EXPECT_EQ(yl_bytecode_module_vm_abi_minor(guard.get()), 11u);
  EXPECT_EQ(yl_bytecode_module_export_count(guard.get()), 0u);
}

class BundleCreateTest : public testing::Test {
 protected:
  void SetUp() override {
    dir = fixture::scratch_directory();
    app_module = fixture::write_exit_module(dir + "/app.qbc", "app", 4);
  }

  // Creates with `options` into `name` and returns the contents.
  Contents created(BundleOptions& options, const std::string& name = "out.qapp") {
    std::string path = dir + "/" + name;
    EXPECT_EQ(fixture::create_bundle(options, path), "");
    return bundletest::read_contents(path);
  }

  std::string dir;
  std::string app_module;
};

std::map<std::string, std::string> without_gui_and_web(const std::map<std::string, std::string>& metadata) {
  std::map<std::string, std::string> base;
  for (const auto& [key, value] : metadata) {
    if (key.rfind("gui.", 0) != 0 && key.rfind("web.", 0) != 0) base[key] = value;
  }
  return base;
}

TEST_F(BundleCreateTest, ConsoleBundleManifest) {
  fixture::ModulePtr module =
      fixture::make_module({"tools", "1.0.0", YL_CAPABILITY_FILE_READ | YL_CAPABILITY_TOTP, {{"Main", 1}}});
  YLBytecodeError bytecode_error;
  yl_bytecode_error_init(&bytecode_error);
  ASSERT_TRUE(yl_bytecode_write_file(module.get(), (dir + "/tools.qbc").c_str(), &bytecode_error));
  BundleOptions options("Tools", "1.2.3", "TOOLS");
  options.module(dir + "/tools.qbc");
  Contents contents = created(options);
  std::map<std::string, std::string> expected = {
      {"application.entry", "Main"},    {"application.entry-module", "TOOLS"},
      {"application.kind", "console"},  {"application.name", "Tools"},
      {"application.version", "1.2.3"}, {"archive.kind", "application"},
      {"archive.version", "1.1"},       {"module.count", "1"},
      {"required.capabilities", "513"}, {"target.arch", "x86_64"},
      {"target.os", "linux"},
  };
  EXPECT_EQ(contents.metadata, expected);
  ASSERT_EQ(contents.entries.size(), 1u);
  EXPECT_EQ(contents.entries["modules/tools.qbc"].kind, uint32_t{YL_ARCHIVE_ENTRY_MODULE});
  EXPECT_EQ(contents.entries["modules/tools.qbc"].data, containertest::read_file(dir + "/tools.qbc"));
}

TEST_F(BundleCreateTest, GuiAndWebManifests) {
  BundleOptions gui("Desk", "2.0.0", "app");
  gui.options.application_kind = "gui";
  gui.options.gui_main_form = "MainForm";
  gui.options.gui_main_resource = "resources/main.qres";
  gui.options.gui_descriptor_resource = "resources/app.desc";
  gui.options.gui_trace_events = 1;
  gui.module(app_module);
  std::map<std::string, std::string> gui_keys;
  for (const auto& [key, value] : created(gui, "gui.qapp").metadata) {
    if (key.rfind("gui.", 0) == 0 || key == "archive.version" || key == "required.capabilities")
      gui_keys[key] = value;
  }
  std::map<std::string, std::string> expected_gui = {
      {"archive.version", "1.1"},
      {"required.capabilities", "64"},
      {"gui.backend", "auto"},
      {"gui.descriptor-resource", "resources/app.desc"},
      {"gui.headless-fallback", "false"},
      {"gui.main-form", "MainForm"},
      {"gui.main-resource", "resources/main.qres"},
      {"gui.trace-events", "true"},
  };
  EXPECT_EQ(gui_keys, expected_gui);

  BundleOptions web("Portal", "3.0.0", "app");
  web.options.application_kind = "web-gui";
  web.options.web_entry_resource = "resources/web/index.html";
  web.options.web_runtime_resource = "resources/web/runtime.js";
  web.module(app_module);
  Contents plain = created(web, "web.qapp");
  std::map<std::string, std::string> web_keys;
  for (const auto& [key, value] : plain.metadata) {
    if (key.rfind("web.", 0) == 0 || key == "archive.version") web_keys[key] = value;
  }
  std::map<std::string, std::string> expected_web = {
      {"archive.version", "1.2"},
      {"web.bridge-version", "1.0"},
      {"web.entry-resource", "resources/web/index.html"},
      {"web.exit-on-disconnect", "true"},
      {"web.launch-mode", "browser"},
      {"web.open-browser", "true"},
      {"web.runtime-resource", "resources/web/runtime.js"},
  };
  EXPECT_EQ(web_keys, expected_web) << "no style, bridge or form keys unless given";

  web.options.web_style_resource = "resources/web/site.css";
  web.options.web_bridge_module = "app";
  web.options.web_bridge_routine = "OnMessage";
  web.options.web_main_form = "Home";
  web.options.web_main_resource = "resources/web/home.qres";
  web.options.web_slots_module = "app";
  web.options.web_form_bridge_version = "1.0";
  Contents full = created(web, "web-full.qapp");
  EXPECT_EQ(full.metadata["archive.version"], "1.3");
  for (const char* key : {"web.style-resource", "web.bridge-module", "web.bridge-routine", "web.main-form",
                          "web.main-resource", "web.slots-module", "web.form-bridge-version"}) {
    EXPECT_EQ(full.metadata.count(key), 1u) << key;
  }
  EXPECT_EQ(without_gui_and_web(full.metadata)["required.capabilities"], "64");
}

TEST_F(BundleCreateTest, EntryNamesOfEveryKind) {
  containertest::write_module(dir + "/lib.qbc", "my.lib", "1.0.0", YL_CAPABILITY_NETWORK);
  fixture::write_text_file(dir + "/readme.txt", "read me");
  fixture::write_text_file(dir + "/lib.so", "linux");
  fixture::write_text_file(dir + "/lib.dylib", "mac");
  std::string readme = dir + "/readme.txt", so = dir + "/lib.so", dylib = dir + "/lib.dylib";
  YLPackageResourceSpec resources[] = {{YL_PACKAGE_RESOURCE_SPEC_STRUCT_SIZE, readme.c_str(), "readme.txt"}};
  YLPackageNativeSpec natives[] = {
      {YL_PACKAGE_NATIVE_SPEC_STRUCT_SIZE, so.c_str(), "lib.so", "linux", "x86_64"},
      {YL_PACKAGE_NATIVE_SPEC_STRUCT_SIZE, dylib.c_str(), "lib.dylib", "macos", "arm64"}};
  YLPackageCreateOptions package_options;
  yl_package_create_options_init(&package_options);
  package_options.resources = resources;
  package_options.resource_count = 1;
  package_options.natives = natives;
  package_options.native_count = 2;
  containertest::PackageError package_error;
  std::string package = dir + "/my.lib.qpkg";
  ASSERT_TRUE(
      yl_package_create((dir + "/lib.qbc").c_str(), package.c_str(), &package_options, &package_error))
      << package_error.message();

  BundleOptions options("app", "1.0.0", "app");
  options.module(app_module).package(package);
  options.resource(fixture::write_text_file(dir + "/logo.png", "PNG"), "images/logo.png");
  options.native_file(fixture::write_text_file(dir + "/helper.so", "ELF"), "bin/helper.so");
  Contents contents = created(options);
  std::map<std::string, uint32_t> kinds;
  for (const auto& [path, entry] : contents.entries) kinds[path] = entry.kind;
  std::map<std::string, uint32_t> expected = {
      {"modules/app.qbc", 1},
      {"modules/my_lib.qbc", 1},
      {"packages/my.lib/resources/readme.txt", 2},
      {"native/linux-x86_64/my.lib/lib.so", 3},
      {"resources/images/logo.png", 2},
      {"native/linux-x86_64/bin/helper.so", 3},
  };
  EXPECT_EQ(kinds, expected) << "the macOS native file of the package is left out";
  EXPECT_EQ(contents.entries["modules/my_lib.qbc"].data, containertest::read_file(dir + "/lib.qbc"));
  EXPECT_EQ(contents.metadata["module.count"], "2");
  EXPECT_EQ(contents.metadata["required.capabilities"], std::to_string(YL_CAPABILITY_NETWORK));
  BundleError error;
  EXPECT_NE(BundlePtr(yl_bundle_open((dir + "/out.qapp").c_str(), &error)), nullptr) << error.message();

  BundleOptions bare("app", "1.0.0", "my.lib");
  bare.package(package, false, false);
  Contents only_module = created(bare, "bare.qapp");
  ASSERT_EQ(only_module.entries.size(), 1u) << "a package module may be the entry module";
  EXPECT_EQ(only_module.entries.begin()->first, "modules/my_lib.qbc");

  BundleOptions twice("app", "1.0.0", "app");
  twice.module(dir + "/lib.qbc").package(package);
  EXPECT_EQ(fixture::create_bundle(twice, dir + "/twice.qapp"),
            "6 YLBND9006 module 'my.lib' appears more than once in the application bundle");
}

TEST_F(BundleCreateTest, ServiceResourceAddsTheGuard) {
  BundleOptions options("shop", "1.0.0", "app");
  options.module(app_module);
  options.resource(fixture::write_text_file(dir + "/autostart.conf", "[service]\n"),
                   "service/autostart.conf");
  Contents contents = created(options);
  ASSERT_EQ(contents.entries.count("modules/qarvi_internal_service_abi_1_11.qbc"), 1u);
  EXPECT_EQ(contents.entries["modules/qarvi_internal_service_abi_1_11.qbc"].data, guard_image());
  EXPECT_EQ(contents.metadata["module.count"], "2");
  EXPECT_EQ(contents.metadata["required.capabilities"], "0");
  BundleError error;
  BundlePtr bundle(yl_bundle_open((dir + "/out.qapp").c_str(), &error));
  ASSERT_NE(bundle, nullptr) << error.message();
  // The guard links (its built-in import resolves) and is never called.
  YLBundleRunResult result;
  yl_bundle_run_result_init(&result);
  EXPECT_EQ(yl_bundle_run(bundle.get(), nullptr, &result, &error), 0u) << error.message();
  EXPECT_EQ(result.exit_code, 4);
  yl_bundle_run_result_free(&result);

  // The guard's name is reserved only where the guard goes.
  std::string impostor =
      fixture::write_exit_module(dir + "/impostor.qbc", "QARVI.Internal.Service_ABI_1_11", 0);
  BundleOptions reserved("shop", "1.0.0", "app");
  reserved.module(app_module).module(impostor);
  EXPECT_EQ(fixture::create_bundle(reserved, dir + "/plain.qapp"), "");
  reserved.resource(dir + "/autostart.conf", "service/autostart.conf");
  EXPECT_EQ(fixture::create_bundle(reserved, dir + "/reserved.qapp"),
            "6 YLBND9006 module 'qarvi.internal.service_abi_1_11' is reserved for service/autostart.conf ABI "
            "enforcement");
}

// A signing provider that signs with the identity's first bytes, or answers as the test asks.
struct Signer {
  size_t size = 8;
  size_t second_size = 8;
  const char* reason = nullptr;
  int calls = 0;
  std::string signed_identity;
};

size_t sign(const uint8_t signing_id[32], const char*, const char*, uint8_t* out, size_t capacity,
            void* user_data, char* reason, size_t reason_capacity) {
  Signer* signer = static_cast<Signer*>(user_data);
  ++signer->calls;
  if (signer->reason != nullptr) std::snprintf(reason, reason_capacity, "%s", signer->reason);
  if (out == nullptr) return signer->size;
  signer->signed_identity.assign(reinterpret_cast<const char*>(signing_id), 32);
  std::memcpy(out, signing_id, std::min<size_t>(capacity, 32));
  return signer->second_size;
}

TEST_F(BundleCreateTest, Refusals) {
  std::string missing_module = dir + "/missing.qbc";
  std::string not_a_package = fixture::write_text_file(dir + "/bad.qpkg", "not a package");
  struct Case {
    const char* label;
    std::function<void(BundleOptions&)> edit;                   // before the lists are put in place
    std::string expected;                                       // status, code and the message's beginning
    std::function<void(YLBundleCreateOptions&)> raw = nullptr;  // after
  };
  const std::string invalid = "1 YLBND9001 invalid application-bundle creation options";
  auto none = [](BundleOptions&) {};
  const Case cases[] = {
      {"old options record", [](BundleOptions& o) { o.options.struct_size = 311; }, invalid},
      {"no name", [](BundleOptions& o) { o.options.application_name = ""; }, invalid},
      {"loose version", [](BundleOptions& o) { o.options.application_version = "1.0"; }, invalid},
      {"no entry routine", [](BundleOptions& o) { o.options.entry_routine = nullptr; }, invalid},
      {"kind", [](BundleOptions& o) { o.options.application_kind = "service"; }, invalid},
      {"operating system", [](BundleOptions& o) { o.options.target_os = "Linux"; }, invalid},
      {"architecture", [](BundleOptions& o) { o.options.target_arch = "x86"; }, invalid},
      {"list without array", none, invalid, [](YLBundleCreateOptions& o) { o.resource_count = 1; }},
      {"nothing to bundle", none, invalid, [](YLBundleCreateOptions& o) { o.module_count = 0; }},
      {"gui for any architecture",
       [](BundleOptions& o) {
         o.options.application_kind = "gui";
         o.options.target_arch = "any";
       },
       "1 YLBND9001 native GUI application bundles require a concrete operating-system and architecture "
       "target"},
      {"native files for a portable target",
       [&](BundleOptions& o) {
         o.options.target_os = "portable";
         o.native_file(app_module, "x.so");
       },
       "1 YLBND9001 portable/any application targets cannot contain native payload files"},
      {"gui without forms", [](BundleOptions& o) { o.options.application_kind = "gui"; },
       "1 YLBND9001 GUI application bundles require main form, form resource, descriptor resource, and a "
       "valid "
       "backend"},
      {"web half bridge",
       [](BundleOptions& o) {
         o.options.application_kind = "web-gui";
         o.options.web_entry_resource = "resources/web/index.html";
         o.options.web_runtime_resource = "resources/web/runtime.js";
         o.options.web_bridge_module = "app";
       },
       "1 YLBND9001 web-gui bundles require valid web resources, bridge version 1.0, browser launch mode, a "
       "complete optional raw bridge, and complete form-runtime metadata when a compiled form is supplied"},
      {"two kinds of signature",
       [](BundleOptions& o) {
         static const uint8_t bytes[] = {1};
         o.options.signature = bytes;
         o.options.signature_size = 1;
         o.options.signing_provider = sign;
       },
       "1 YLBND9001 direct signature and signing provider are mutually exclusive"},
      {"module entry", none, "1 YLBND9001 invalid module specification at index 0",
       [](YLBundleCreateOptions& o) { const_cast<YLBundleModuleSpec*>(o.modules)[0].struct_size = 8; }},
      {"module file", [&](BundleOptions& o) { o.module(missing_module); },
       "6 YLBND9006 cannot load module '" + missing_module + "': cannot stat '" + missing_module + "'"},
      {"names differing in case",
       [&](BundleOptions& o) { o.module(fixture::write_exit_module(dir + "/APP.qbc", "APP", 0)); },
       "6 YLBND9006 module 'APP' appears more than once in the application bundle"},
      {"package entry", [&](BundleOptions& o) { o.package(not_a_package); },
       "1 YLBND9001 invalid package specification at index 0",
       [](YLBundleCreateOptions& o) { const_cast<YLBundlePackageSpec*>(o.packages)[0].struct_size = 16; }},
      {"package file", [&](BundleOptions& o) { o.package(not_a_package); },
       "6 YLBND9006 cannot load package '" + not_a_package + "': "},
      {"resource path", [&](BundleOptions& o) { o.resource(app_module, "../escape"); },
       "1 YLBND9001 invalid application resource at index 0"},
      {"native path", [&](BundleOptions& o) { o.native_file(app_module, "/abs.so"); },
       "1 YLBND9001 invalid application native file at index 0"},
      {"entry module", [](BundleOptions& o) { o.options.entry_module = "shop"; },
       "6 YLBND9006 entry module 'shop' is not present in the application bundle"},
      {"unreadable resource", [&](BundleOptions& o) { o.resource(dir + "/none.txt", "none.txt"); },
       "2 YLA8002 "},
      // Names that differ only outside letters, digits and '-' meet at the archive layer.
      {"same entry path",
       [&](BundleOptions& o) {
         o.module(fixture::write_exit_module(dir + "/a_b.qbc", "app_b", 0))
             .module(fixture::write_exit_module(dir + "/a.b.qbc", "app.b", 0));
       },
       "1 YLA8001 duplicate archive entry path 'modules/app_b.qbc'"},
  };
  for (const Case& c : cases) {
    BundleOptions options("app", "1.0.0", "app");
    options.module(app_module);
    c.edit(options);
    options.get();
    if (c.raw) c.raw(options.options);
    std::string path = dir + "/refused.qapp";
    BundleError error;
    EXPECT_FALSE(yl_bundle_create(&options.options, path.c_str(), &error)) << c.label;
    std::string line = std::to_string(error.record.status) + " " + error.record.code + " " + error.message();
    EXPECT_EQ(line.substr(0, c.expected.size()), c.expected) << c.label;
    EXPECT_FALSE(fs::exists(path)) << c.label << ": nothing is left behind";
  }
  for (const auto& file : fs::directory_iterator(dir)) {
    EXPECT_EQ(file.path().string().find(".tmp."), std::string::npos) << file.path();
  }
  BundleOptions options("app", "1.0.0", "app");
  options.module(app_module);
  BundleError error;
  EXPECT_FALSE(yl_bundle_create(options.get(), "", &error));
  EXPECT_EQ(error.message(), "application-bundle output path is required");
  EXPECT_FALSE(yl_bundle_create(nullptr, (dir + "/x.qapp").c_str(), &error));
  EXPECT_EQ(error.message(), "invalid application-bundle creation options");
}

TEST_F(BundleCreateTest, SameInputsGiveTheSameBytes) {
  BundleOptions options("app", "1.0.0", "app");
  options.module(app_module).resource(fixture::write_text_file(dir + "/a.txt", "a"), "a.txt");
  ASSERT_EQ(fixture::create_bundle(options, dir + "/one.qapp"), "");
  ASSERT_EQ(fixture::create_bundle(options, dir + "/two.qapp"), "");
  EXPECT_EQ(containertest::read_file(dir + "/one.qapp"), containertest::read_file(dir + "/two.qapp"));
}

TEST_F(BundleCreateTest, SignaturesDirectAndThroughAProvider) {
  static const uint8_t direct[] = {9, 8, 7};
  BundleOptions options("app", "1.0.0", "app");
  options.module(app_module);
  options.options.signature_algorithm = "ed25519";
  options.options.signer = "Release Team";
  options.options.signature = direct;
  options.options.signature_size = sizeof direct;
  ASSERT_EQ(fixture::create_bundle(options, dir + "/direct.qapp"), "");
  BundleError error;
  BundlePtr bundle(yl_bundle_open((dir + "/direct.qapp").c_str(), &error));
  ASSERT_NE(bundle, nullptr) << error.message();
  EXPECT_TRUE(yl_bundle_is_signed(bundle.get()));
  EXPECT_STREQ(yl_bundle_signature_algorithm(bundle.get()), "ed25519");
  EXPECT_STREQ(yl_bundle_signer_name(bundle.get()), "Release Team");

  Signer signer;
  options.options.signature = nullptr;
  options.options.signature_size = 0;
  options.options.signing_provider = sign;
  options.options.provider_user_data = &signer;
  ASSERT_EQ(fixture::create_bundle(options, dir + "/provided.qapp"), "");
  EXPECT_EQ(signer.calls, 2);
  BundlePtr provided(yl_bundle_open((dir + "/provided.qapp").c_str(), &error));
  ASSERT_NE(provided, nullptr) << error.message();
  std::string identity(reinterpret_cast<const char*>(yl_bundle_signing_id(provided.get())), 32);
  EXPECT_EQ(signer.signed_identity, identity) << "the file has the identity that was signed";
  EXPECT_EQ(std::memcmp(yl_bundle_id(provided.get()), yl_bundle_id(bundle.get()), 32), 0)
      << "the identity covers no signature";

  struct Case {
    const char* label;
    size_t size, second_size;
    const char* reason;
    std::string expected;
  } cases[] = {
      {"no size", 0, 0, nullptr, "10 YLBND9010 bundle signing provider failed: invalid signature size"},
      {"too large", 16777217, 0, nullptr,
       "10 YLBND9010 bundle signing provider failed: invalid signature size"},
      {"reason", 0, 0, "key is locked", "10 YLBND9010 bundle signing provider failed: key is locked"},
      {"size changed", 8, 7, nullptr, "10 YLBND9010 bundle signing provider failed: signature size changed"},
  };
  for (const Case& c : cases) {
    Signer failing;
    failing.size = c.size;
    failing.second_size = c.second_size;
    failing.reason = c.reason;
    options.options.provider_user_data = &failing;
    EXPECT_EQ(fixture::create_bundle(options, dir + "/failed.qapp"), c.expected) << c.label;
    EXPECT_FALSE(fs::exists(dir + "/failed.qapp")) << c.label;
  }
  options.options.signer = "";
  EXPECT_EQ(fixture::create_bundle(options, dir + "/failed.qapp"),
            "1 YLBND9001 a bundle signing provider requires algorithm and signer name");
}

TEST_F(BundleCreateTest, AttachedSignatureKeepsTheIdentity) {
  std::string path = bundletest::console_bundle(dir);
  static const uint8_t signature[] = {1, 2, 3, 4};
  BundleError error;
  ASSERT_TRUE(yl_bundle_attach_signature(path.c_str(), (dir + "/signed.qapp").c_str(), "ed25519", "Builder",
                                         signature, sizeof signature, &error))
      << error.message();
  BundlePtr original(yl_bundle_open(path.c_str(), &error));
  BundlePtr attached(yl_bundle_open((dir + "/signed.qapp").c_str(), &error));
  ASSERT_NE(attached, nullptr) << error.message();
  EXPECT_TRUE(yl_bundle_is_signed(attached.get()));
  EXPECT_STREQ(yl_bundle_signer_name(attached.get()), "Builder");
  EXPECT_EQ(std::memcmp(yl_bundle_signing_id(attached.get()), yl_bundle_signing_id(original.get()), 32), 0);

  const char* required = "input, output, algorithm, signer and signature are required";
  EXPECT_FALSE(yl_bundle_attach_signature(path.c_str(), nullptr, "ed25519", "Builder", signature, 4, &error));
  EXPECT_EQ(error.message(), required);
  EXPECT_FALSE(yl_bundle_attach_signature(path.c_str(), (dir + "/x.qapp").c_str(), "", "Builder", signature,
                                          4, &error));
  EXPECT_EQ(error.message(), required);
  EXPECT_FALSE(yl_bundle_attach_signature(path.c_str(), (dir + "/x.qapp").c_str(), "ed25519", "Builder",
                                          signature, 0, &error));
  EXPECT_EQ(error.message(), required);
  std::string package = dir + "/lib.qpkg";
  containertest::write_package(package, "lib");
  EXPECT_FALSE(yl_bundle_attach_signature(package.c_str(), (dir + "/x.qapp").c_str(), "ed25519", "Builder",
                                          signature, 4, &error));
  EXPECT_STREQ(error.record.code, "YLA8004");
}

TEST_F(BundleCreateTest, CreatedBundleOpensVerifiesAndRuns) {
  BundleOptions options("app", "1.0.0", "app");
  options.module(app_module);
  std::string path = dir + "/app.qapp";
  ASSERT_EQ(fixture::create_bundle(options, path), "");
  BundleError error;
  BundlePtr bundle(yl_bundle_open(path.c_str(), &error));
  ASSERT_NE(bundle, nullptr) << error.message();
  EXPECT_TRUE(yl_bundle_verify(bundle.get(), nullptr, &error)) << error.message();
  YLBundleRunResult result;
  yl_bundle_run_result_init(&result);
  EXPECT_EQ(yl_bundle_run(bundle.get(), nullptr, &result, &error), 0u) << error.message();
  EXPECT_EQ(result.exit_code, 4);
  yl_bundle_run_result_free(&result);
}

}  // namespace
