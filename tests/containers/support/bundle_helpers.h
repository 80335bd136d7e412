// Test helpers for bundles: the contents of an application archive as plain maps, to change a created
// bundle in ways the creator never would and build it again; a stand-in form layer whose "compiled
// forms" are short texts; and the standard bundles the tests start from.
#ifndef QARVI_TESTS_CONTAINERS_SUPPORT_BUNDLE_HELPERS_H
#define QARVI_TESTS_CONTAINERS_SUPPORT_BUNDLE_HELPERS_H

#include <cstdint>
#include <map>
#include <string>

#include "containers/bundle.h"
#include "support/bundle_fixture.h"

namespace bundletest {

// An archive's metadata and entries.
struct Contents {
  struct Entry {
    uint32_t kind;
    std::string data;
  };
  std::map<std::string, std::string> metadata;
  std::map<std::string, Entry> entries;
};

// The contents of the archive file at `path` (either kind).
Contents read_contents(const std::string& path);
// The unsigned image of `contents` as an archive of `kind` (an application archive by default).
std::string build_image(const Contents& contents, uint32_t kind = 2);

// Opens `image` as a bundle; on failure the error is left in `error`.
fixture::BundlePtr open_image(const std::string& image, YLBundleError* error);

// While alive, the installed form checker reads a "compiled form" as the text "NAME|SLOTS"; the text
// "broken@OFFSET:MESSAGE" fails with that offset and message, any other text fails without a reason.
class TextFormLayer {
 public:
  TextFormLayer();
  ~TextFormLayer();
  TextFormLayer(const TextFormLayer&) = delete;
  TextFormLayer& operator=(const TextFormLayer&) = delete;

 private:
  YLBundleFormChecker previous_;
};

// The descriptor text a gui bundle made by `gui_options` needs.
std::string gui_descriptor(const std::string& name, const std::string& version, const std::string& main_form,
                           const std::string& slots_module, const std::string& backend = "auto",
                           const std::string& headless_fallback = "false",
                           const std::string& trace_events = "false");

// The standard bundles, written into `dir` and returned as paths: a console bundle "app" 1.0.0 of the
// module "app"; a gui bundle "Desk" 2.0.0 with the main form "MainForm" of the slots module "desk.slots"
// (needs a TextFormLayer to open); a web-gui bundle "Portal" 3.0.0, with a form runtime when `forms`.
std::string console_bundle(const std::string& dir);
std::string gui_bundle(const std::string& dir);
std::string web_bundle(const std::string& dir, bool forms);

}  // namespace bundletest

#endif
