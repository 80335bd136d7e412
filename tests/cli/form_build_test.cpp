// End-to-end tests of the form commands of qarvic: a form source with its slots module compiled into a
// form resource and a module that ziruzed links, and the managed blocks of a slots source updated in place
// and left byte for byte when they are already in step.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "containers/bundle.h"
#include "forms/form_resource.h"
#include "support/bundle_fixture.h"
#include "support/process_runner.h"

namespace {

using fixture::ProcessResult;

constexpr const char* kForm = R"({"formatVersion": 1, "name": "Order", "slotsModule": "shop.slots",
  "id": "orderForm", "type": "Window",
  "children": [{"id": "nameBox", "type": "TextBox", "events": {"textChanged": "NameChanged"}},
               {"id": "store", "type": "SQLite", "properties": {"databaseFile": "orders.db"}},
               {"id": "okButton", "type": "Button", "events": {"clicked": "OkClicked"}}]})";

constexpr const char* kSlots =
    "MODULE shop.slots VERSION \"1.0.0\"\n"
    "EXPORT PROCEDURE NameChanged\n"
    "EXPORT FUNCTION OkClicked\n"
    "\n"
    "PROCEDURE NameChanged(sender, event, form)\n"
    "ENDPROC\n"
    "\n"
    "FUNCTION OkClicked(sender, event, form)\n"
    "  RETURN \"ok\"\n"
    "ENDFUNC\n";

class FormBuild : public testing::Test {
 protected:
  void SetUp() override {
    dir = fixture::scratch_directory();
    write("order.qform", kForm);
    write("slots.qarvi", kSlots);
  }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  bool exists(const std::string& name) const {
    struct stat status {};
    return stat((dir + "/" + name).c_str(), &status) == 0;
  }
  // The files in the folder, hidden ones (the runner's own) aside.
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name[0] != '.') names.insert(name);
    }
    return names;
  }
  ProcessResult qarvic(const std::vector<std::string>& arguments) const {
    return fixture::run_process(std::string(QARVI_BINARY_DIR) + "/qarvic", arguments, {}, dir);
  }
  std::string dir;
};

TEST_F(FormBuild, CompilesTheFormAndItsSlotsModule) {
  ProcessResult built = qarvic({"form", "order.qform", "slots.qarvi"});
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_NE(built.out.find("Form resource written: order.qres (form Order, 4 controls, slots shop.slots)"),
            std::string::npos)
      << built.out;
  EXPECT_TRUE(exists("slots.qbc"));
  YLFormError error;
  yl_form_error_init(&error);
  YLFormResource* resource = yl_form_resource_open((dir + "/order.qres").c_str(), nullptr, &error);
  ASSERT_NE(resource, nullptr) << error.message;
  YLFormEventInfo clicked{};
  ASSERT_TRUE(yl_form_resource_event_at(resource, 3, 0, &clicked));
  EXPECT_TRUE(clicked.resolved);
  EXPECT_EQ(clicked.routine_kind, static_cast<uint32_t>(YL_FORM_ROUTINE_FUNCTION));
  yl_form_resource_close(resource);
  yl_form_error_free(&error);

  ProcessResult named =
      qarvic({"form", "-o", "out/main.qres", "--module", "out/slots.qbc", "order.qform", "slots.qarvi"});
  EXPECT_EQ(named.status, 1) << "the output folder does not exist";
  EXPECT_FALSE(exists("out/slots.qbc"));
}

TEST_F(FormBuild, RefusesAFormWhoseSlotIsMissingAndWritesNothing) {
  write("slots.qarvi",
        "MODULE shop.slots VERSION \"1.0.0\"\nEXPORT PROCEDURE NameChanged\n"
        "PROCEDURE NameChanged(sender, event, form)\nENDPROC\n");
  ProcessResult refused = qarvic({"form", "order.qform", "slots.qarvi"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("order.qform: error YLF7103 at line 5"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("required slot 'OkClicked' for okButton.clicked was not found"),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(exists("order.qres"));
  EXPECT_FALSE(exists("slots.qbc"));
  for (const std::vector<std::string>& usage :
       {std::vector<std::string>{"form", "order.qform"}, {"form", "-x", "order.qform", "slots.qarvi"}}) {
    EXPECT_EQ(qarvic(usage).status, 2);
  }
}

TEST_F(FormBuild, UpdatesTheManagedBlocksOnceAndThenLeavesTheFile) {
  chmod((dir + "/slots.qarvi").c_str(), 0640);
  ProcessResult first = qarvic({"form-variables", "slots.qarvi", "order.qform"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "Managed blocks updated: slots.qarvi\n");
  std::string updated = read("slots.qarvi");
  EXPECT_EQ(updated, std::string(kSlots) +
                         "\n&& <QARVI-AUTO-WIDGET-VARIABLES-BEGIN>\n"
                         "&& Generated from .qform input controls. Do not edit this block.\n"
                         "PUBLIC nameBox AS STRING\n&& <QARVI-AUTO-WIDGET-VARIABLES-END>\n\n"
                         "&& <QARVI-AUTO-DATABASE-COMPONENTS-BEGIN>\n"
                         "&& Generated from Database components. Do not edit this block.\n"
                         "PUBLIC store AS DATABASE\n&& <QARVI-AUTO-DATABASE-COMPONENTS-END>\n");
  struct stat before {};
  ASSERT_EQ(stat((dir + "/slots.qarvi").c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 0777, 0640u);

  ProcessResult second = qarvic({"form-variables", "slots.qarvi", "order.qform"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "Managed blocks up to date: slots.qarvi\n");
  EXPECT_EQ(read("slots.qarvi"), updated);
  struct stat after {};
  ASSERT_EQ(stat((dir + "/slots.qarvi").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "an unchanged source is not rewritten";

  // The module compiles with its declarations, and the form binds against it.
  ProcessResult built = qarvic({"form", "order.qform", "slots.qarvi"});
  EXPECT_EQ(built.status, 0) << built.err;

  write("other.qform", R"({"formatVersion": 1, "name": "Other", "slotsModule": "shop.other", "id": "w",
                          "type": "Window"})");
  ProcessResult mixed = qarvic({"form-variables", "slots.qarvi", "order.qform", "other.qform"});
  EXPECT_EQ(mixed.status, 1);
  EXPECT_NE(mixed.err.find("forms sharing one slots source must declare the same slots module"),
            std::string::npos)
      << mixed.err;
  EXPECT_EQ(read("slots.qarvi"), updated);
}

}  // namespace

namespace {

TEST_F(FormBuild, GuiBundleCarriesItsBoundMainFormAndDescriptor) {
  write("shop.qarvi", "MODULE shop VERSION \"1.2.0\"\nFUNCTION Main()\n  RETURN 0\nENDFUNC\n");
  ProcessResult built = qarvic({"build", "--bundle", "shop.qapp", "--kind", "gui", "--form", "order.qform",
                                "shop.qarvi", "slots.qarvi"});
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(built.out, "Bundle written: shop.qapp (shop 1.2.0, entry shop::Main, 2 modules)\n");
  EXPECT_EQ(files(), (std::set<std::string>{"order.qform", "shop.qapp", "shop.qarvi", "slots.qarvi"}));

  // ziruzed verifies the bundle with its form and runs it: headless when asked, and without a display the
  // automatic choice finds no backend.
  ProcessResult verified = fixture::run_process(fixture::ziruzed_path(), {"verify", dir + "/shop.qapp"});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.out.rfind("Bundle verification OK: shop 1.2.0", 0), 0u) << verified.out;
  ProcessResult run = fixture::run_process(fixture::ziruzed_path(), {dir + "/shop.qapp"},
                                           {"DISPLAY", "QARVI_GUI_BACKEND=headless"});
  EXPECT_EQ(run.status, 0) << run.err;
  ProcessResult no_display = fixture::run_process(fixture::ziruzed_path(), {dir + "/shop.qapp"},
                                                  {"DISPLAY", "QARVI_GUI_BACKEND", "YLANG_GUI_BACKEND"});
  EXPECT_EQ(no_display.status, 1);
  EXPECT_EQ(no_display.err, "gui: error YLG8004: requested GUI backend 'auto' is unavailable\n");

  write("slots.qarvi", "MODULE shop.slots VERSION \"1.0.0\"\n");
  ProcessResult unbound = qarvic({"build", "--bundle", "other.qapp", "--kind", "gui", "--form", "order.qform",
                                  "shop.qarvi", "slots.qarvi"});
  EXPECT_EQ(unbound.status, 1);
  EXPECT_NE(unbound.err.find("order.qform: error YLF7103"), std::string::npos) << unbound.err;
  ProcessResult no_slots =
      qarvic({"build", "--bundle", "other.qapp", "--kind", "gui", "--form", "order.qform", "shop.qarvi"});
  EXPECT_EQ(no_slots.status, 1);
  EXPECT_NE(
      no_slots.err.find("error: the slots module 'shop.slots' of form 'Order' is not among the sources"),
      std::string::npos)
      << no_slots.err;
  EXPECT_FALSE(exists("other.qapp"));
}

TEST_F(FormBuild, WebGuiBundleCarriesItsFormPageAndRuntime) {
  write("shop.qarvi", "MODULE shop VERSION \"1.2.0\"\nFUNCTION Main()\n  RETURN 0\nENDFUNC\n");
  write("index.html", "<!doctype html><script src=\"runtime.js\"></script>\n");
  write("runtime.js", "// form runtime\n");
  ProcessResult built =
      qarvic({"build", "--bundle", "shop.qapp", "--kind", "web-gui", "--form", "order.qform", "--web-entry",
              "index.html", "--web-runtime", "runtime.js", "shop.qarvi", "slots.qarvi"});
  ASSERT_EQ(built.status, 0) << built.err;
  ProcessResult verified = fixture::run_process(fixture::ziruzed_path(), {"verify", dir + "/shop.qapp"});
  EXPECT_EQ(verified.status, 0) << verified.err;
  yl_form_resource_services_install();  // the bundle reader checks its forms through the form layer
  fixture::BundleError error;
  fixture::BundlePtr bundle(yl_bundle_open((dir + "/shop.qapp").c_str(), &error));
  ASSERT_NE(bundle, nullptr) << error.message();
  EXPECT_STREQ(yl_bundle_application_kind(bundle.get()), "web-gui");
  EXPECT_STREQ(yl_bundle_web_main_resource(bundle.get()), "resources/web/forms/Order.qres");
  EXPECT_STREQ(yl_bundle_web_slots_module(bundle.get()), "shop.slots");
  EXPECT_STREQ(yl_bundle_web_entry_resource(bundle.get()), "resources/web/index.html");

  // Without a page of its own, the bundle carries the project's page and script, byte for byte.
  ProcessResult own = qarvic({"build", "--bundle", "own.qapp", "--kind", "web-gui", "--form", "order.qform",
                              "shop.qarvi", "slots.qarvi"});
  ASSERT_EQ(own.status, 0) << own.err;
  fixture::BundlePtr own_bundle(yl_bundle_open((dir + "/own.qapp").c_str(), &error));
  ASSERT_NE(own_bundle, nullptr) << error.message();
  EXPECT_STREQ(yl_bundle_web_entry_resource(own_bundle.get()), "resources/web/index.html");
  EXPECT_STREQ(yl_bundle_web_runtime_resource(own_bundle.get()), "resources/web/qarvi_page.js");
  for (const char* name : {"index.html", "qarvi_page.js"}) {
    std::ifstream in(std::string(QARVI_SOURCE_DIR) + "/src/web/page/" + name, std::ios::binary);
    std::stringstream expected;
    expected << in.rdbuf();
    std::string carried;
    for (size_t i = 0; i < yl_bundle_entry_count(own_bundle.get()); ++i) {
      YLBundleEntryInfo info;
      uint64_t size = 0;
      if (!yl_bundle_entry_at(own_bundle.get(), i, &info) ||
          info.path != "resources/web/" + std::string(name))
        continue;
      const uint8_t* data = yl_bundle_entry_data(own_bundle.get(), i, &size);
      carried.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    }
    EXPECT_EQ(carried, expected.str()) << name;
  }

  ProcessResult pageless = qarvic({"build", "--bundle", "other.qapp", "--kind", "web-gui", "--form",
                                   "order.qform", "--web-entry", "index.html", "shop.qarvi", "slots.qarvi"});
  EXPECT_EQ(pageless.status, 2);
  EXPECT_EQ(pageless.err.rfind("error: a web-gui bundle needs its page and its form runtime", 0), 0u)
      << pageless.err;
  EXPECT_FALSE(exists("other.qapp"));
}

}  // namespace
