/*
 * Turns application archives into editable maps and back, and writes the standard bundles that
 * tests start from. A typical path is to create a bundle, load it with read_contents, change the
 * maps, serialise them with build_image and pass the result to open_image. Forms in these bundles
 * are short texts, which the checker installed by TextFormLayer can read, so a layer has to be
 * alive while such a bundle is opened.
 */
#include "containers/support/bundle_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "containers/archive.h"
#include "containers/support/archive_helpers.h"

namespace bundletest {

// Everything is copied into the maps, because the archive closes on return. A null archive fails
// the test and gives empty contents, hence the null checks in both loops. Maps sort by key, and of
// two entries with the same path the later one wins.
Contents read_contents(const std::string& path) {
  containertest::ArchiveError error;
  containertest::ArchivePtr archive(yl_archive_open_file(path.c_str(), YL_ARCHIVE_KIND_ANY, &error));
  EXPECT_NE(archive, nullptr) << error.message();
  Contents contents;
  for (size_t i = 0; archive != nullptr && i < archive->metadata_count; ++i)
    contents.metadata[archive->metadata[i].key] = archive->metadata[i].value;
  for (size_t i = 0; archive != nullptr && i < archive->entry_count; ++i) {
    const YLArchiveEntry& entry = archive->entries[i];
    contents.entries[entry.path] = {entry.kind,
                                    std::string(reinterpret_cast<const char*>(entry.data), entry.size)};
  }
  return contents;
}

// Fields and entries only point into `contents`, which must stay unchanged until the build
// returns. They are written in the maps' key order, and a signature the source archive had is not
// carried over.
std::string build_image(const Contents& contents, uint32_t kind) {
  std::vector<YLArchiveMetadataField> fields;
  for (const auto& [key, value] : contents.metadata) fields.push_back({key.c_str(), value.c_str()});
  std::vector<YLArchiveBuildEntry> entries;
  for (const auto& [path, entry] : contents.entries)
    entries.push_back({path.c_str(), entry.kind, 0, entry.data.data(), entry.data.size(), nullptr});
  YLArchiveBuildSpec recipe{kind, fields.data(), fields.size(), entries.data(), entries.size(), nullptr};
  return containertest::build(recipe);
}

fixture::BundlePtr open_image(const std::string& image, YLBundleError* error) {
  return fixture::BundlePtr(yl_bundle_open_memory(image.data(), image.size(), "test.qapp", error));
}

namespace {

bool text_form_checker(const char*, const uint8_t* bytes, size_t size, YLBundleFormCheck* out) {
  std::string text(reinterpret_cast<const char*>(bytes), size);
  // A match at position 0 means the text starts with the prefix, whose 7 characters are skipped to
  // reach the number: "broken@12:bad slot" gives offset 12 and the message "bad slot".
  if (text.rfind("broken@", 0) == 0) {
    size_t colon = text.find(':');
    out->offset = std::strtoull(text.c_str() + 7, nullptr, 10);
    out->message = strdup(text.substr(colon + 1).c_str());
    return false;
  }
  // The split is at the first bar: "mainform|desk.slots" gives the name "mainform" and the slots
  // module "desk.slots". The strdup copies outlive this call and pass to whoever receives `out`.
  size_t bar = text.find('|');
  if (bar == std::string::npos) return false;
  out->name = strdup(text.substr(0, bar).c_str());
  out->slots_module = strdup(text.substr(bar + 1).c_str());
  return true;
}

}  // namespace

// Installing returns the checker that was active before, which the destructor puts back; nested
// layers therefore have to end in reverse order.
TextFormLayer::TextFormLayer() : previous_(yl_bundle_form_checker_install(text_form_checker)) {}

TextFormLayer::~TextFormLayer() {
  yl_bundle_form_checker_install(previous_);
}

std::string gui_descriptor(const std::string& name, const std::string& version, const std::string& main_form,
                           const std::string& slots_module, const std::string& backend,
                           const std::string& headless_fallback, const std::string& trace_events) {
  return "YLANG-GUI-APPLICATION 1.0\napplication=" + name + "\nversion=" + version +
         "\nmain-form=" + main_form + "\nslots-module=" + slots_module + "\nbackend=" + backend +
         "\nheadless-fallback=" + headless_fallback + "\ntrace-events=" + trace_events + "\n";
}

std::string console_bundle(const std::string& dir) {
  fixture::BundleOptions options("app", "1.0.0", "app");
  options.module(fixture::write_exit_module(dir + "/app.qbc", "app", 0));
  std::string path = dir + "/app.qapp";
  EXPECT_EQ(fixture::create_bundle(options, path), "");
  return path;
}

std::string gui_bundle(const std::string& dir) {
  fixture::BundleOptions options("Desk", "2.0.0", "desk");
  options.options.application_kind = "gui";
  // The name, version, main form, slots module, backend and fallback are repeated in the
  // descriptor below, so change both together. The form text spells the name "mainform", which
  // relies on form names matching without regard to case.
  options.options.gui_main_form = "MainForm";
  options.options.gui_main_resource = "resources/gui/main.qres";
  options.options.gui_descriptor_resource = "resources/gui/app.desc";
  options.options.gui_backend = "headless";
  options.options.gui_headless_fallback = 1;
  options.module(fixture::write_exit_module(dir + "/desk.qbc", "desk", 0));
  options.resource(fixture::write_text_file(dir + "/main.qres", "mainform|desk.slots"), "gui/main.qres");
  options.resource(
      fixture::write_text_file(dir + "/app.desc",
                               gui_descriptor("Desk", "2.0.0", "MainForm", "desk.slots", "headless", "true")),
      "gui/app.desc");
  std::string path = dir + "/desk.qapp";
  EXPECT_EQ(fixture::create_bundle(options, path), "");
  return path;
}

std::string web_bundle(const std::string& dir, bool forms) {
  fixture::BundleOptions options("Portal", "3.0.0", "portal");
  options.options.application_kind = "web-gui";
  options.options.web_entry_resource = "resources/web/index.html";
  options.options.web_runtime_resource = "resources/web/runtime.js";
  options.options.web_exit_on_disconnect = 0;
  options.module(fixture::write_exit_module(dir + "/portal.qbc", "portal", 0));
  options.resource(fixture::write_text_file(dir + "/index.html", "<html></html>"), "web/index.html");
  options.resource(fixture::write_text_file(dir + "/runtime.js", "// runtime"), "web/runtime.js");
  if (forms) {
    options.options.web_main_form = "Home";
    options.options.web_main_resource = "resources/web/home.qres";
    options.options.web_slots_module = "portal";
    options.options.web_form_bridge_version = "1.0";
    options.resource(fixture::write_text_file(dir + "/home.qres", "HOME|Portal"), "web/home.qres");
  }
  // Two file names let the plain and the forms bundle exist side by side in one directory.
  std::string path = dir + (forms ? "/portal-forms.qapp" : "/portal.qapp");
  EXPECT_EQ(fixture::create_bundle(options, path), "");
  return path;
}

}  // namespace bundletest
