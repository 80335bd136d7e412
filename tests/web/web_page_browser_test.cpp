// The project's web-gui page in Debian's chromium, driven by playwright-core (installed from
// tests/web/browser/package-lock.json into this build tree): browser/page_test.js runs the counter
// bundle and checks clicks, a tampered Slider, reload, a foreign origin, Shutdown, closing the page and
// that no content security policy violation or console error is reported, then that the gallery bundle's
// Image shows a PNG made here once its button loads it. Its screenshot of the drawn counter form is kept as
// Testing/artifacts/web_page_counter.png in the build tree. A machine without node, npm or chromium skips
// the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/bundle_fixture.h"
#include "support/node_packages.h"
#include "support/process_runner.h"
#include "web/support/png_fixture.h"

namespace {

const std::string kSourceDir = QARVI_SOURCE_DIR;
const std::string kBinaryDir = QARVI_BINARY_DIR;

TEST(WebPageBrowser, ChromiumDrivesTheCounterAndTheGallery) {
  const std::optional<std::string> node = fixture::on_path("node");
  const std::optional<std::string> npm = fixture::on_path("npm");
  const std::optional<std::string> chromium = fixture::on_path("chromium");
  if (!node || !npm || !chromium) GTEST_SKIP() << "the browser test needs node, npm and chromium on PATH";
  std::string failure;
  const std::string modules = fixture::node_modules(*npm, kSourceDir + "/tests/web/browser",
                                                    kBinaryDir + "/tests/web/browser-client", failure);
  ASSERT_FALSE(modules.empty()) << failure;

  const std::string dir = fixture::scratch_directory();
  const std::string app = kSourceDir + "/tests/web/apps/counter";
  const fixture::ProcessResult built = fixture::run_process(
      kBinaryDir + "/qarvic", {"build", "--bundle", dir + "/counter.qapp", "--kind", "web-gui", "--form",
                               app + "/counter.qform", app + "/counter.qarvi", app + "/slots.qarvi"});
  ASSERT_EQ(built.status, 0) << built.err;
  const std::string gallery = kSourceDir + "/tests/web/apps/gallery";
  const fixture::ProcessResult gallery_built =
      fixture::run_process(kBinaryDir + "/qarvic", {"build", "--bundle", dir + "/gallery.qapp", "--kind",
                                                    "web-gui", "--form", gallery + "/gallery.qform",
                                                    gallery + "/gallery.qarvi", gallery + "/slots.qarvi"});
  ASSERT_EQ(gallery_built.status, 0) << gallery_built.err;
  const std::string picture =
      fixture::write_text_file(dir + "/picture.png", web_fixture::solid_png(7, 5, 0, 128, 0));

  const std::string artifacts = kBinaryDir + "/Testing/artifacts";
  std::filesystem::create_directories(artifacts);
  const std::string screenshot = artifacts + "/web_page_counter.png";
  std::filesystem::remove(screenshot);
  const fixture::ProcessResult run = fixture::run_process(
      *node,
      {kSourceDir + "/tests/web/browser/page_test.js", fixture::ziruzed_path(), dir + "/counter.qapp",
       *chromium, screenshot, dir + "/gallery.qapp", picture, "7"},
      {"NODE_PATH=" + modules, "QARVI_WEB_TRACE", "QARVI_WEB_PORT", "QARVI_WEB_EXIT_ON_DISCONNECT",
       "QARVI_MAX_STEPS"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "ok\n") << run.err;
  EXPECT_TRUE(std::filesystem::exists(screenshot));
}

}  // namespace
