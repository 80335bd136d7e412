// An Image control of a web-gui bundle, end to end: the gallery application (tests/web/apps/gallery)
// loads a PNG made here into its Image when its button is clicked; the click's answer gives the page the
// picture's asset path, an HTTP GET of that path returns exactly the PNG, never cached, a later picture
// retires the earlier path, a page that comes back is drawn with the current one, and the bundle's own
// files beside those paths are served as before.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/bundle_fixture.h"
#include "support/process_runner.h"
#include "web/support/png_fixture.h"
#include "web/support/probe_process.h"
#include "web/support/web_host_runner.h"

namespace {

using fixture::ProcessResult;
using web_fixture::ProbeProcess;
using web_fixture::solid_png;

const std::string kApp = std::string(QARVI_SOURCE_DIR) + "/tests/web/apps/gallery";
const std::string kPage = std::string(QARVI_SOURCE_DIR) + "/src/web/page";

// Settings of the machine that would change the run.
const std::vector<std::string> kNeutral = {
    "QARVI_WEB_NO_BROWSER=1", "YLANG_WEB_NO_BROWSER", "QARVI_WEB_PRINT_URL", "YLANG_WEB_PRINT_URL",
    "QARVI_WEB_TRACE",        "YLANG_WEB_TRACE",      "QARVI_WEB_PORT",      "YLANG_WEB_PORT",
    "QARVI_WEB_TIMEOUT_MS",   "YLANG_WEB_TIMEOUT_MS"};

// The gallery as a web-gui bundle in `dir`: the Gallery form (the main one) and the Album, the project's
// page, and `frame` as the bundle's own file "__qarvi/image/Gallery/photo/frame.png", in the folder of the
// photo's asset paths.
std::string gallery_bundle(const std::string& dir, const std::string& frame) {
  for (const char* form : {"gallery", "album"}) {
    const ProcessResult compiled =
        fixture::run_process(std::string(QARVI_BINARY_DIR) + "/qarvic",
                             {"form", "-o", dir + "/" + form + ".qres", "--module", dir + "/slots.qbc",
                              kApp + "/" + form + ".qform", kApp + "/slots.qarvi"});
    EXPECT_EQ(compiled.status, 0) << compiled.err;
  }
  fixture::BundleOptions options("gallery", "1.0.0", "gallery");
  options.options.application_kind = "web-gui";
  options.module(fixture::write_source_module(dir + "/gallery.qbc",
                                              "MODULE gallery\nFUNCTION Main()\n  RETURN 0\nENDFUNC\n"));
  options.module(dir + "/slots.qbc");
  options.resource(kPage + "/index.html", "web/index.html");
  options.resource(kPage + "/qarvi_page.js", "web/qarvi_page.js");
  options.resource(dir + "/gallery.qres", "web/forms/gallery.qres");
  options.resource(dir + "/album.qres", "web/forms/album.qres");
  options.resource(fixture::write_text_file(dir + "/frame.png", frame),
                   "web/__qarvi/image/Gallery/photo/frame.png");
  options.options.web_entry_resource = "resources/web/index.html";
  options.options.web_runtime_resource = "resources/web/qarvi_page.js";
  options.options.web_main_form = "Gallery";
  options.options.web_main_resource = "resources/web/forms/gallery.qres";
  options.options.web_slots_module = "gallery.slots";
  options.options.web_form_bridge_version = "1.0";
  const std::string path = dir + "/gallery.qapp";
  EXPECT_EQ(fixture::create_bundle(options, path), "");
  return path;
}

struct HttpAnswer {
  std::string status_line;
  std::string headers;  // every header line, each ending in CRLF
  std::string body;
};

// One HTTP exchange with the running application for `asset_path` under its token.
HttpAnswer fetch(const ProbeProcess& app, const std::string& asset_path) {
  const int socket = web_fixture::connect_client(app.port());
  EXPECT_GE(socket, 0);
  if (socket < 0) return {};
  web_fixture::send_bytes(socket, "GET /" + app.token() + "/" + asset_path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                      std::to_string(app.port()) + "\r\n\r\n");
  const std::string answer = web_fixture::read_to_end(socket, 64u << 20);
  close(socket);
  const size_t line_end = answer.find("\r\n");
  const size_t head_end = answer.find("\r\n\r\n");
  if (line_end == std::string::npos || head_end == std::string::npos) return {answer, "", ""};
  return {answer.substr(0, line_end), answer.substr(line_end + 2, head_end - line_end),
          answer.substr(head_end + 4)};
}

// The page's click on the load button with the path box holding `picture`.
std::string load(const std::string& picture, int sequence) {
  return "{\"type\":\"form.event\",\"sequence\":" + std::to_string(sequence) +
         ",\"form\":\"Gallery\",\"control\":\"loadButton\",\"event\":\"clicked\","
         "\"variables\":{\"pathBox\":\"" +
         picture + "\"}}";
}

std::string clear(int sequence) {
  return "{\"type\":\"form.event\",\"sequence\":" + std::to_string(sequence) +
         ",\"form\":\"Gallery\",\"control\":\"clearButton\",\"event\":\"clicked\"}";
}

std::string source_patch(const std::string& asset_path) {
  return "{\"op\":\"set\",\"control\":\"photo\",\"property\":\"source\",\"value\":\"" + asset_path + "\"}";
}

ProcessResult page(const ProbeProcess& app, const std::vector<std::string>& actions) {
  std::vector<std::string> words{std::string(QARVI_SOURCE_DIR) + "/tests/web/ws_page.py",
                                 std::to_string(app.port()), app.token()};
  words.insert(words.end(), actions.begin(), actions.end());
  return fixture::run_process("/usr/bin/python3", words);
}

TEST(WebBundleRunnerImage, TheImageServesItsCurrentPictureBesideTheBundlesFiles) {
  const std::string dir = fixture::scratch_directory();
  const std::string first = solid_png(3, 2, 200, 30, 30);
  const std::string second = solid_png(5, 4, 30, 30, 200);
  const std::string frame = solid_png(1, 1, 0, 0, 0);
  fixture::write_text_file(dir + "/first.png", first);
  fixture::write_text_file(dir + "/second.png", second);
  ProbeProcess app(fixture::ziruzed_path(), {"web", gallery_bundle(dir, frame), "--keep-running"},
                   fixture::child_environment(kNeutral));
  ASSERT_FALSE(app.url().empty());
  const std::string old_path = "__qarvi/image/Gallery/photo/1.png";
  const std::string new_path = "__qarvi/image/Gallery/photo/2.png";
  const std::string frame_path = "__qarvi/image/Gallery/photo/frame.png";
  // Nothing is loaded yet: no picture path answers.
  EXPECT_EQ(fetch(app, old_path).status_line, "HTTP/1.1 404 Not Found");

  const ProcessResult loaded_first = page(app, {load(dir + "/first.png", 1)});
  EXPECT_NE(loaded_first.out.find("\"patches\":[" + source_patch(old_path) + "]"), std::string::npos)
      << loaded_first.out;
  const HttpAnswer picture = fetch(app, old_path);
  EXPECT_EQ(picture.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(picture.body, first);
  EXPECT_NE(picture.headers.find("Content-Type: image/png\r\n"), std::string::npos) << picture.headers;
  EXPECT_NE(picture.headers.find("Content-Length: " + std::to_string(first.size()) + "\r\n"),
            std::string::npos)
      << picture.headers;
  EXPECT_NE(picture.headers.find("Cache-Control: no-store\r\n"), std::string::npos) << picture.headers;

  // The Album, the bundle's other form, serves its own Image's path from the same picture file.
  const std::string cover_path = "__qarvi/image/Album/cover/1.png";
  const ProcessResult copied =
      page(app, {"{\"type\":\"form.event\",\"sequence\":1,\"form\":\"Album\",\"control\":\"copyButton\","
                 "\"event\":\"clicked\"}"});
  EXPECT_NE(copied.out.find("\"patches\":[{\"op\":\"set\",\"control\":\"cover\",\"property\":\"source\","
                            "\"value\":\"" +
                            cover_path + "\"}]"),
            std::string::npos)
      << copied.out;

  const ProcessResult loaded_second = page(app, {load(dir + "/second.png", 1)});
  EXPECT_NE(loaded_second.out.find("\"patches\":[" + source_patch(new_path) + "]"), std::string::npos)
      << loaded_second.out;
  const struct {
    std::string path;
    std::string status_line;
    std::string body;
  } cases[] = {
      {old_path, "HTTP/1.1 404 Not Found", "Asset not found\n"},
      {new_path, "HTTP/1.1 200 OK", second},
      {frame_path, "HTTP/1.1 200 OK", frame},
      {cover_path, "HTTP/1.1 200 OK", first},
      // Another control's or form's path, or the picture's own under another name, is no picture.
      {"__qarvi/image/Gallery/pathBox/2.png", "HTTP/1.1 404 Not Found", "Asset not found\n"},
      {"__qarvi/image/Other/photo/2.png", "HTTP/1.1 404 Not Found", "Asset not found\n"},
      {"__qarvi/image/Gallery/photo/2.jpg", "HTTP/1.1 404 Not Found", "Asset not found\n"},
  };
  for (const auto& c : cases) {
    const HttpAnswer answer = fetch(app, c.path);
    EXPECT_EQ(answer.status_line, c.status_line) << c.path;
    EXPECT_EQ(answer.body, c.body) << c.path;
  }
  // A page that comes back (a reload) is drawn with the current picture.
  const ProcessResult reloaded = page(app, {"{\"type\":\"form.initialize\",\"sequence\":1}"});
  EXPECT_NE(reloaded.out.find("\"source\":\"" + new_path +
                              "\",\"scaleMode\":\"fit\",\"alternateText\":\"The photo\"}"),
            std::string::npos)
      << reloaded.out;
  const HttpAnswer bundle_file = fetch(app, frame_path);
  EXPECT_NE(bundle_file.headers.find("Content-Type: image/png\r\n"), std::string::npos)
      << bundle_file.headers;
  EXPECT_NE(bundle_file.headers.find("Cache-Control: no-store\r\n"), std::string::npos)
      << bundle_file.headers;

  EXPECT_EQ(page(app, {"shutdown"}).status, 0);
  EXPECT_EQ(app.finish(0), 0);
  EXPECT_EQ(app.err(), "");
}

// A picture of the IMAGE's whole size limit is served byte for byte; loads that fail are answered with the
// slot's error, reported on standard error, and leave the picture served; a JPEG replaces it; Clear
// retires the path.
TEST(WebBundleRunnerImage, OnlyALoadThatSucceedsOrAClearRetiresThePicture) {
  const std::string dir = fixture::scratch_directory();
  const size_t limit = 32u << 20;
  // The IMAGE checks the signature alone, so a PNG's first bytes and filler make a picture of any size.
  std::string largest = solid_png(1, 1, 0, 0, 0).substr(0, 8);
  for (size_t i = 0; largest.size() < limit; ++i) largest += static_cast<char>(i * 131 % 251);
  fixture::write_text_file(dir + "/largest.png", largest);
  fixture::write_text_file(dir + "/over.png", largest + "x");
  fixture::write_text_file(dir + "/jpeg.png", std::string("\xFF\xD8\xFF\xE0", 4));
  fixture::write_text_file(dir + "/picture.gif", largest.substr(0, 64));
  ProbeProcess app(fixture::ziruzed_path(), {"web", gallery_bundle(dir, ""), "--keep-running"},
                   fixture::child_environment(kNeutral));
  ASSERT_FALSE(app.url().empty());
  const std::string path = "__qarvi/image/Gallery/photo/1.png";
  const ProcessResult loaded = page(app, {load(dir + "/largest.png", 1)});
  EXPECT_NE(loaded.out.find("\"patches\":[" + source_patch(path) + "]"), std::string::npos) << loaded.out;

  const struct {
    std::string file;
    std::string error;  // the IMAGE's code and message
  } refused[] = {
      {"missing.png", "QIM6103: cannot open image '" + dir + "/missing.png': No such file or directory"},
      {"over.png", "QIM6105: image '" + dir + "/over.png' exceeds the 33554432-byte limit"},
      {"jpeg.png", "QIM6104: image '" + dir + "/jpeg.png' does not match its JPG/PNG extension"},
      {"picture.gif", "QIM6104: SetImage supports only JPG, JPEG and PNG files"},
  };
  std::string errors;
  for (const auto& c : refused) {
    EXPECT_EQ(page(app, {load(dir + "/" + c.file, 7)}).out,
              "{\"type\":\"ready\",\"bridge\":\"1.0\",\"application\":\"gallery\"}\n"
              "{\"type\":\"form.error\",\"sequence\":7,\"code\":\"YLW8209\",\"message\":\"slot dispatch for "
              "loadButton.clicked failed: " +
                  c.error + "\"}\n");
    errors += "ziruzed: form slot error loadButton.clicked: " + c.error + "\n";
    const HttpAnswer picture = fetch(app, path);
    EXPECT_EQ(picture.status_line, "HTTP/1.1 200 OK") << c.file;
    EXPECT_TRUE(picture.body == largest) << c.file << ": " << picture.body.size() << " bytes";
  }

  // A JPEG takes the next revision under its own extension and content type.
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + largest.substr(8, 1000);
  fixture::write_text_file(dir + "/photo.JPEG", jpeg);
  const std::string jpeg_path = "__qarvi/image/Gallery/photo/2.jpg";
  EXPECT_NE(
      page(app, {load(dir + "/photo.JPEG", 8)}).out.find("\"patches\":[" + source_patch(jpeg_path) + "]"),
      std::string::npos);
  const HttpAnswer photo = fetch(app, jpeg_path);
  EXPECT_EQ(photo.body, jpeg);
  EXPECT_NE(photo.headers.find("Content-Type: image/jpeg\r\n"), std::string::npos) << photo.headers;
  EXPECT_EQ(fetch(app, path).status_line, "HTTP/1.1 404 Not Found");

  // Without a picture of its own source, a cleared Image goes back to its (empty) source text.
  const ProcessResult cleared = page(app, {clear(9)});
  EXPECT_NE(cleared.out.find("\"patches\":[" + source_patch("") + "]"), std::string::npos) << cleared.out;
  EXPECT_NE(cleared.out.find("\"loaded\":false,\"keepAspectRatio\":true,\"revision\":3,\"size\":0}"),
            std::string::npos)
      << cleared.out;
  for (const std::string& gone : {jpeg_path, std::string("__qarvi/image/Gallery/photo/3.png")})
    EXPECT_EQ(fetch(app, gone).status_line, "HTTP/1.1 404 Not Found") << gone;
  EXPECT_EQ(page(app, {"shutdown"}).status, 0);
  EXPECT_EQ(app.finish(0), 0);
  EXPECT_EQ(app.err(), errors);
  for (const char* file : {"/largest.png", "/over.png"}) std::remove((dir + file).c_str());
}

}  // namespace
