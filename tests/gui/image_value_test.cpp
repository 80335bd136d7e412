// IMAGE values through their C interface: the creation record, which sources are loaded at creation
// (URLs, fragments, network paths and drive letters), the path and size limits at and past their edges,
// the error record's native codes and its size rule, the asset lookup, and pictures written by Pillow
// (python3-pil) loaded with the format and byte size Pillow finds, served bytes Pillow decodes again,
// and the refusal of IMAGE and GRAPH values at an ASYNC start.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gui/graph_value.h"
#include "gui/image_value.h"
#include "host/task_transfer.h"
#include "support/entered_runtime.h"
#include "support/process_runner.h"

namespace {

using fixture::Held;
using fixture::text_of;

// The length is given because the text contains zero bytes, at which a plain C string would end.
// The first 8 bytes are the PNG signature and the rest only starts a header, with no pixels after
// it; loading accepts this, so it does not decode the picture.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
// Has a zero byte inside as well, hence the explicit length of 10. The first four bytes are enough
// for the loader, as the size test shows.
const std::string kJpeg("\xff\xd8\xff\xe0\0\x10JFIF", 10);

// Binary mode keeps the bytes as they are. The temporary stream is destroyed at the end of the
// statement, which closes the file, so it is complete when the caller goes on to load it.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file of `size` bytes that begins with `head`, the rest a hole (no disk blocks).
void write_sparse(const std::string& path, const std::string& head, off_t size) {
  write_file(path, head);
  // Growing the file with truncate makes the added part read as zeros. A failing ASSERT here
  // returns from this helper only; the calling test carries on.
  ASSERT_EQ(truncate(path.c_str(), size), 0);
}

class ImageValue : public fixture::EnteredRuntime {
 protected:
  void SetUp() override {
    // The base goes first here and last in TearDown, so the error record lives entirely within the
    // time the runtime is entered.
    EnteredRuntime::SetUp();
    qarvi_image_error_init(&error_);
    dir_ = fixture::scratch_directory();
  }
  void TearDown() override {
    qarvi_image_error_free(&error_);
    EnteredRuntime::TearDown();
  }

  // Creates an IMAGE for form "main" and control "logo", names that reappear in its asset paths.
  // The caller owns the result and wraps it in Held. A refused creation gives a value of kind null
  // and leaves the reason in error_.
  YLValue make(const char* source = "", const char* scale_mode = "fit") {
    QarviImageSpec settings;
    qarvi_image_spec_init(&settings);
    settings.form_id = "main";
    settings.control_id = "logo";
    settings.source = source;
    settings.scale_mode = scale_mode;
    return qarvi_image_create(context_, &settings, &error_);
  }

  // SetImage(path, keep); "TRUE" or "!CODE status native message".
  std::string set_image(const YLValue& image, const std::string& path, bool keep = true) {
    // The path is passed with its length, so that a zero byte inside it reaches the method instead
    // of cutting the text short.
    YLValue arguments[] = {yl_value_string_n(path.data(), path.size()), yl_value_logical(keep)};
    Held result;
    const bool ok = qarvi_image_invoke(context_, &image, "SetImage", arguments, 2, result.ptr(), &error_);
    // Released on success and failure alike, before either outcome is turned into text. Of the two
    // arguments only the string needs it.
    yl_value_release(&arguments[0]);
    return ok ? text_of(result.get()) : failure();
  }

  // Gives the member's text or, on failure, the formatted error. Since an error starts with "!", a
  // test can compare either outcome with one string.
  std::string member(const YLValue& image, const char* name) {
    Held result;
    return qarvi_image_get_member(&image, name, result.ptr(), &error_) ? text_of(result.get()) : failure();
  }

  // Joins code, status, native code and message, as in "!QIM6106 6 2 IMAGE has no property
  // 'Width'". The native codes are Linux errno values: 2 goes with "No such file or directory" and
  // 36 with "File name too long".
  std::string failure() const {
    return "!" + std::string(error_.code) + " " + std::to_string(error_.status) + " " +
           std::to_string(error_.native_code) + " " + (error_.message != nullptr ? error_.message : "(none)");
  }

  // Shared by the helpers and reused from call to call, so failure() describes the latest call and
  // must be read before another one is made.
  QarviImageError error_{};
  std::string dir_;
};

TEST(ImageInterface, VersionStatusNamesAndRecords) {
  EXPECT_EQ(qarvi_image_abi_version(), 0x10000u);
  EXPECT_TRUE(qarvi_image_abi_is_compatible(0x10000u));
  // The interface stands at 1.0, so the newer minor 1.1 is refused along with another major and
  // with zero.
  for (uint32_t version : {0x10001u, 0x20000u, 0u}) EXPECT_FALSE(qarvi_image_abi_is_compatible(version));
  const char* names[] = {
      "OK",        "INVALID_ARGUMENT", "TYPE_ERROR",    "IO_ERROR", "FORMAT_ERROR", "LIMIT_EXCEEDED",
      "NOT_FOUND", "OUT_OF_MEMORY",    "RUNTIME_ERROR", "UNKNOWN"};
  // Runs one step past the last real status: 8 is RUNTIME_ERROR and 9 must give UNKNOWN.
  for (uint32_t status = 0; status < 10; ++status)
    EXPECT_STREQ(qarvi_image_status_name(status), names[status]);
  // The three calls on null have no result to check; the test passes this point if they return.
  qarvi_image_error_init(nullptr);
  qarvi_image_error_free(nullptr);
  qarvi_image_spec_init(nullptr);
  QarviImageSpec settings;
  qarvi_image_spec_init(&settings);
  // 48 is the full size of the record. The creation test below uses 47 as the first size that is
  // too small.
  EXPECT_EQ(settings.struct_size, 48u);
  EXPECT_EQ(settings.form_id, nullptr);
  EXPECT_EQ(settings.control_id, nullptr);
  EXPECT_STREQ(settings.source, "");
  EXPECT_STREQ(settings.scale_mode, "fit");
  EXPECT_STREQ(settings.alternate_text, "");
}

// Each case starts from a valid record and spoils one thing, so the refusal can be put down to
// that change. The five share one message, whether the record is too short or an identity is
// missing.
TEST_F(ImageValue, CreationNeedsBothIdentities) {
  struct Case {
    const char* what;
    // A plain function pointer is enough, because the lambdas in the table capture nothing.
    void (*change)(QarviImageSpec*);
  } cases[] = {
      {"record too small", [](QarviImageSpec* s) { s->struct_size = 47; }},
      {"no form", [](QarviImageSpec* s) { s->form_id = nullptr; }},
      {"empty form", [](QarviImageSpec* s) { s->form_id = ""; }},
      {"no control", [](QarviImageSpec* s) { s->control_id = nullptr; }},
      {"empty control", [](QarviImageSpec* s) { s->control_id = ""; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QarviImageSpec settings;
    qarvi_image_spec_init(&settings);
    settings.form_id = "main";
    settings.control_id = "logo";
    c.change(&settings);
    Held value(qarvi_image_create(context_, &settings, &error_));
    EXPECT_EQ(value.get().kind, YL_VALUE_NULL);
    EXPECT_EQ(failure(), "!QIM6100 1 22 valid Image form and control identities are required");
  }
  QarviImageSpec settings;
  qarvi_image_spec_init(&settings);
  settings.form_id = "main";
  settings.control_id = "logo";
  Held none(qarvi_image_create(nullptr, &settings, &error_));
  EXPECT_EQ(error_.status, QARVI_IMAGE_INVALID_ARGUMENT);
  Held no_spec(qarvi_image_create(context_, nullptr, &error_));
  EXPECT_EQ(error_.status, QARVI_IMAGE_INVALID_ARGUMENT);
  // Absent texts are empty; an absent scale mode is "fit"; a success resets the record.
  settings.source = settings.scale_mode = settings.alternate_text = nullptr;
  Held image(qarvi_image_create(context_, &settings, &error_));
  ASSERT_TRUE(qarvi_image_value_is(image.ptr()));
  EXPECT_EQ(error_.status, 0u);
  EXPECT_EQ(error_.message, nullptr);
  // The bar separates the two texts, so a missing source shows as nothing before it and cannot be
  // mistaken for a missing scale mode.
  EXPECT_EQ(member(image.get(), "Source") + "|" + member(image.get(), "ScaleMode"), "|fit");
  EXPECT_EQ(member(image.get(), "Size") + " " + member(image.get(), "MimeType") + "|", "0 |");
}

// A source that is not a local picture file still creates an IMAGE, only unloaded with revision 0;
// the test tells such sources from real files by their form.
TEST_F(ImageValue, OnlyLocalPictureSourcesAreLoadedAtCreation) {
  // Relative sources name files of the working directory: the scratch directory here, then back.
  struct WorkingDirectory {
    // With a null buffer getcwd allocates the text itself, and the destructor frees it after going
    // back.
    char* previous = getcwd(nullptr, 0);
    // A destructor does this so that the directory is restored even when an ASSERT leaves the test
    // early; it belongs to the whole process, and other tests would otherwise inherit it.
    ~WorkingDirectory() {
      EXPECT_TRUE(previous == nullptr || chdir(previous) == 0);
      free(previous);
    }
  } working_directory;
  ASSERT_NE(working_directory.previous, nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  // Files exist under names that must not be loaded too, such as "ab:logo.png" and "#logo.png".
  // Their ".F." therefore comes from the form of the source and not from a missing file.
  for (const char* name : {"logo.png", "D:logo.png", "ab:logo.png", "1ab:logo.png", "a+b-c.d:logo.png",
                           "#logo.png", "photo.jpeg"})
    write_file(name, kPng);
  ASSERT_EQ(mkdir("folder.png", 0700), 0);
  // A scheme is at least two characters before the colon, starting with a letter: "ab:" and
  // "a+b-c.d:" are schemes, while "D:" is too short and "1ab:" starts with a digit, so these last
  // two are taken as file names.
  struct Case {
    const char* source;
    const char* loaded;
  } cases[] = {
      {"logo.png", ".T."},         {"D:logo.png", ".T."},   // a drive letter, no scheme
      {"1ab:logo.png", ".T."},     {"ab:logo.png", ".F."},  // a scheme
      {"a+b-c.d:logo.png", ".F."}, {"data:image/png;base64,iVBORw0KGgo=", ".F."},
      {"#logo.png", ".F."},        {"//logo.png", ".F."},
      {"missing.png", ".F."},      {"folder.png", ".F."},  // no regular file
      {"logo.gif", ".F."},         {"", ".F."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    Held image(make(c.source));
    ASSERT_TRUE(qarvi_image_value_is(image.ptr())) << failure();
    EXPECT_EQ(member(image.get(), "Loaded"), c.loaded);
    // The middle character of ".T." or ".F." selects the expected revision: a load at creation
    // already counts as the first one.
    EXPECT_EQ(member(image.get(), "Revision"), c.loaded[1] == 'T' ? "1" : "0");
  }
  // A local picture whose bytes do not match fails the creation with the load's error.
  Held refused(make("photo.jpeg"));
  // A missing file gives an unloaded IMAGE, but a file that is there with the wrong contents gives
  // no IMAGE at all: photo.jpeg was written with PNG bytes.
  EXPECT_EQ(refused.get().kind, YL_VALUE_NULL);
  EXPECT_EQ(failure(), "!QIM6104 4 22 image 'photo.jpeg' does not match its JPG/PNG extension");
}

// The checks are told apart by their errors: length and encoding first, then the zero byte, then
// the extension, and only after these the opening of the file.
TEST_F(ImageValue, PathsAtAndPastTheirLimits) {
  Held image(make());
  const std::string invalid = "!QIM6100 1 22 SetImage path must be valid UTF-8 and no more than 32768 bytes";
  // One slash, 32763 letters and the 4 characters of ".png" make 32768 bytes, the longest path
  // allowed. It passes the length check and fails only when the system refuses to open it; one
  // more byte is refused before that.
  const std::string longest = "/" + std::string(32767 - 4, 'a') + ".png";
  ASSERT_EQ(longest.size(), 32768u);
  // The invalid texts cover a byte UTF-8 never uses, an overlong form, a surrogate, a code point
  // past U+10FFFF and a sequence cut short. The smile is valid four-byte UTF-8, so it gets past
  // this check and fails on its extension. In "a.png.gif" the last extension decides.
  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {
      {"", invalid},
      {longest + "x", invalid},
      {"bad\xff.png", invalid},
      {"overlong\xc0\xaf.png", invalid},
      {"surrogate\xed\xa0\x80.png", invalid},
      {"beyond\xf4\x90\x80\x80.png", invalid},
      {"cut\xe2\x82.png", invalid},
      {std::string("dot\0.png", 8), "!QIM6100 1 22 IMAGE.SetImage path contains an embedded NUL byte"},
      {dir_ + "/smile\xf0\x9f\x98\x80.gif", "!QIM6104 4 22 SetImage supports only JPG, JPEG and PNG files"},
      {dir_ + "/a.png.gif", "!QIM6104 4 22 SetImage supports only JPG, JPEG and PNG files"},
      {dir_ + "/none.png",
       "!QIM6103 3 2 cannot open image '" + dir_ + "/none.png': No such file or directory"},
      {longest, "!QIM6103 3 36 cannot open image '" + longest + "': File name too long"},
  };
  for (const Case& c : cases) {
    // Cuts the trace to 80 characters, since two of the paths are over 32 KB long.
    SCOPED_TRACE(c.path.size() > 80 ? c.path.substr(0, 80) : c.path);
    EXPECT_EQ(set_image(image.get(), c.path), c.expected);
  }
  // Kinds and counts of the arguments.
  Held result;
  YLValue path = yl_value_string("a.png");
  YLValue flag = yl_value_logical(true);
  // Right kinds in the wrong order. The lower-case method name is still found, as the error
  // complains about the arguments and not about an unknown method.
  const YLValue swapped[] = {flag, path};
  EXPECT_FALSE(qarvi_image_invoke(context_, image.ptr(), "setimage", swapped, 2, result.ptr(), &error_));
  EXPECT_EQ(failure(), "!QIM6102 2 22 IMAGE.SetImage(path, keepAspectRatio) expects STRING and LOGICAL");
  // A count of 2 without an array is reported as a type error and the array is not read.
  EXPECT_FALSE(qarvi_image_invoke(context_, image.ptr(), "SetImage", nullptr, 2, result.ptr(), &error_));
  EXPECT_EQ(error_.status, QARVI_IMAGE_TYPE_ERROR);
  // The swapped array holds plain copies of the two values, so the string is released once,
  // through its original.
  yl_value_release(&path);
  // None of the failed calls counted as a change, so the revision is still that of a new, unloaded
  // image.
  EXPECT_EQ(member(image.get(), "Revision"), "0");
}

// The limit is 33554432 bytes, 32 MiB, and is inclusive: exactly that size loads, one byte more is
// refused with errno 27. The files are sparse, which keeps the test cheap on disk.
TEST_F(ImageValue, FileSizesAtAndPastTheLimit) {
  Held image(make());
  const std::string exact = dir_ + "/exact.png";
  const std::string over = dir_ + "/over.jpg";
  write_sparse(exact, kPng, 33554432);
  write_sparse(over, kJpeg, 33554433);
  // The oversized file goes first, while nothing is loaded, so the check after it shows that a
  // refusal does not leave a partly loaded image.
  EXPECT_EQ(set_image(image.get(), over),
            "!QIM6105 5 27 image '" + over + "' exceeds the 33554432-byte limit");
  EXPECT_EQ(member(image.get(), "Loaded"), ".F.");
  EXPECT_EQ(set_image(image.get(), exact), ".T.");
  EXPECT_EQ(member(image.get(), "Size"), "33554432");
  // The smallest files with a signature: 8 bytes of PNG, 4 of JPEG; one byte less does not match.
  const std::string small_png = dir_ + "/small.png";
  const std::string small_jpeg = dir_ + "/small.jpg";
  write_file(small_png, kPng.substr(0, 7));
  write_file(small_jpeg, kJpeg.substr(0, 3));
  EXPECT_EQ(set_image(image.get(), small_png),
            "!QIM6104 4 22 image '" + small_png + "' does not match its JPG/PNG extension");
  EXPECT_EQ(set_image(image.get(), small_jpeg),
            "!QIM6104 4 22 image '" + small_jpeg + "' does not match its JPG/PNG extension");
  EXPECT_EQ(member(image.get(), "Size"), "33554432");  // failures change nothing
  write_file(small_png, kPng.substr(0, 8));
  write_file(small_jpeg, kJpeg.substr(0, 4));
  EXPECT_EQ(set_image(image.get(), small_png), ".T.");
  EXPECT_EQ(set_image(image.get(), small_jpeg), ".T.");
  // Three loads succeeded, the exact one and the two smallest files, hence revision 3; the size is
  // that of the last, the 4-byte JPEG.
  EXPECT_EQ(member(image.get(), "Size") + " " + member(image.get(), "Revision"), "4 3");
}

TEST_F(ImageValue, UnreadableFilesFailWithoutWaiting) {
  Held image(make());
  const std::string fifo = dir_ + "/pipe.png";
  // The FIFO has an accepted extension, so the path checks let it through. The error says "cannot
  // read", not "cannot open": opening it succeeded and the failure, errno 29, came afterwards.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Nobody writes to the FIFO: a blocking open would wait for ever.
  EXPECT_EQ(set_image(image.get(), fifo), "!QIM6103 3 29 cannot read image '" + fifo + "': Illegal seek");
  const std::string locked = dir_ + "/locked.png";
  write_file(locked, kPng);
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  if (geteuid() != 0) {  // root reads it anyway
    EXPECT_EQ(set_image(image.get(), locked),
              "!QIM6103 3 13 cannot open image '" + locked + "': Permission denied");
  }
  // Holds for root as well, because the locked file is then not tried at all.
  EXPECT_EQ(member(image.get(), "Revision"), "0");
}

// An asset path is built from form, control, revision and extension, and only the path of the
// current revision finds data. Every successful change therefore gives the picture a new path and
// makes the earlier one stale.
TEST_F(ImageValue, AssetPathsNameTheCurrentRevisionOnly) {
  Held image(make());
  const std::string png = dir_ + "/a.png";
  write_file(png, kPng);
  QarviImageAsset asset{};
  // Revision 0 means nothing is loaded, so even a well-formed path for it finds no asset.
  EXPECT_FALSE(qarvi_image_asset_for_path(image.ptr(), "__qarvi/image/main/logo/0.png", &asset));
  EXPECT_EQ(set_image(image.get(), png), ".T.");
  // Loading the same file again still raises the revision to 2. Passing false for the aspect ratio
  // also changes the scale mode from "fit" to "stretch".
  EXPECT_EQ(set_image(image.get(), png, false), ".T.");
  EXPECT_EQ(member(image.get(), "Source"), "__qarvi/image/main/logo/2.png");
  EXPECT_EQ(member(image.get(), "ScaleMode") + " " + member(image.get(), "KeepAspectRatio"), "stretch .F.");
  EXPECT_FALSE(qarvi_image_asset_for_path(image.ptr(), "__qarvi/image/main/logo/1.png", &asset));
  EXPECT_EQ(asset.data, nullptr);
  // The path must match exactly; a leading slash is enough to miss.
  EXPECT_FALSE(qarvi_image_asset_for_path(image.ptr(), "/__qarvi/image/main/logo/2.png", &asset));
  EXPECT_FALSE(qarvi_image_asset_for_path(image.ptr(), nullptr, &asset));
  EXPECT_FALSE(qarvi_image_asset_for_path(image.ptr(), "__qarvi/image/main/logo/2.png", nullptr));
  ASSERT_TRUE(qarvi_image_asset_for_path(image.ptr(), "__qarvi/image/main/logo/2.png", &asset));
  // Compared by size and not as a C string, because the picture contains zero bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(asset.data), asset.size), kPng);
  EXPECT_STREQ(asset.mime_type, "image/png");
  Held result;
  // Clearing is a change too: it raises the revision to 3, empties the path and makes the path of
  // revision 2 stale.
  ASSERT_TRUE(qarvi_image_invoke(context_, image.ptr(), "CLEAR", nullptr, 0, result.ptr(), &error_));
  EXPECT_FALSE(qarvi_image_asset_for_path(image.ptr(), "__qarvi/image/main/logo/2.png", &asset));
  EXPECT_EQ(member(image.get(), "Revision") + " " + member(image.get(), "Path") + "|", "3 |");
}

TEST_F(ImageValue, ErrorRecordsBelowTheirSizeAreLeftAlone) {
  Held image(make());
  // Claims only 16 bytes, less than a full error record. The call must still fail, but it may not
  // write into the record, so the code "KEEP" has to survive.
  QarviImageError small{16, 0, 0, "KEEP", nullptr};
  Held result;
  EXPECT_FALSE(qarvi_image_get_member(image.ptr(), "Width", result.ptr(), &small));
  EXPECT_STREQ(small.code, "KEEP");
  EXPECT_EQ(small.status, 0u);
  // A full record is reused: every failure replaces the message before it.
  EXPECT_EQ(member(image.get(), "Width"), "!QIM6106 6 2 IMAGE has no property 'Width'");
  // A STRING where an IMAGE is expected. Member access, method call and snapshot each refuse it
  // with a message of their own.
  Held text(yl_value_string("x"));
  EXPECT_FALSE(qarvi_image_get_member(text.ptr(), "Size", result.ptr(), &error_));
  EXPECT_EQ(failure(), "!QIM6100 1 22 valid IMAGE member access is required");
  EXPECT_FALSE(qarvi_image_invoke(context_, text.ptr(), "Clear", nullptr, 0, result.ptr(), &error_));
  EXPECT_EQ(failure(), "!QIM6100 1 22 invalid IMAGE method invocation");
  // A valid image and method are not enough: without a place for the result the call is refused.
  EXPECT_FALSE(qarvi_image_invoke(context_, image.ptr(), "Clear", nullptr, 0, nullptr, &error_));
  EXPECT_FALSE(qarvi_image_snapshot(text.ptr(), result.ptr(), &error_));
  EXPECT_EQ(failure(), "!QIM6100 1 22 IMAGE value is required");
  EXPECT_FALSE(qarvi_image_invoke(context_, image.ptr(), "Resize", nullptr, 0, result.ptr(), &error_));
  EXPECT_EQ(failure(), "!QIM6106 6 2 IMAGE has no method 'Resize'");
  // Shows the map of an image that was never loaded: logicals appear as .T. and .F., the aspect
  // ratio is kept, and revision and size are 0. None of the failures above has altered it.
  ASSERT_TRUE(qarvi_image_snapshot(image.ptr(), result.ptr(), &error_));
  EXPECT_EQ(text_of(result.get()),
            "{\"source\": \"\", \"scaleMode\": \"fit\", \"alternateText\": \"\", \"loaded\": .F., "
            "\"keepAspectRatio\": .T., \"revision\": 0, \"size\": 0}");
}

// One line of pictures.py: name, format, MIME type, byte size, width, height.
struct Described {
  std::string format, mime;
  uint64_t bytes = 0;
  int width = 0, height = 0;
};

// Reads six fields separated by white space per picture, so names must not contain spaces. The
// first incomplete or malformed line ends the reading, and the pictures after it are missing from
// the map; the count check in the test catches that.
std::map<std::string, Described> described(const std::string& output) {
  std::map<std::string, Described> pictures;
  std::istringstream lines(output);
  std::string name;
  Described d;
  while (lines >> name >> d.format >> d.mime >> d.bytes >> d.width >> d.height) pictures[name] = d;
  return pictures;
}

// Pillow acts as the independent judge twice. The script writes pictures and describes them, each
// is loaded and compared with that description, and then the bytes the image serves are written
// out and described again.
TEST_F(ImageValue, PicturesWrittenByPillowLoadWithTheFormatAndSizePillowFinds) {
  const std::string script = std::string(QARVI_SOURCE_DIR) + "/tests/gui/pictures.py";
  const fixture::ProcessResult made = fixture::run_process("/usr/bin/python3", {script, dir_});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::map<std::string, Described> pictures = described(made.out);
  // Fixed counts, nine pictures here and six served below, keep the loop from passing with little
  // or nothing to check. They change with the set of pictures the script writes.
  ASSERT_EQ(pictures.size(), 9u) << made.out;
  std::vector<std::string> served;
  for (const auto& [name, picture] : pictures) {
    SCOPED_TRACE(name);
    Held image(make());
    const std::string path = dir_ + "/" + name;
    const std::string extension = name.substr(name.rfind('.') + 1);
    const bool png_name = extension == "png" || extension == "PNG";
    // Every extension other than png, PNG and gif counts as a JPEG name. A picture with some
    // further extension would need its own case here.
    const bool jpeg_name = !png_name && extension != "gif";
    // Compares the name with the format Pillow found in the contents, so a JPEG saved under a PNG
    // name must be refused.
    const bool matches = (png_name && picture.format == "PNG") || (jpeg_name && picture.format == "JPEG");
    const std::string outcome = set_image(image.get(), path);
    if (!png_name && !jpeg_name) {
      EXPECT_EQ(outcome, "!QIM6104 4 22 SetImage supports only JPG, JPEG and PNG files");
      continue;
    }
    if (!matches) {
      EXPECT_EQ(outcome, "!QIM6104 4 22 image '" + path + "' does not match its JPG/PNG extension");
      continue;
    }
    ASSERT_EQ(outcome, ".T.");
    EXPECT_EQ(member(image.get(), "MimeType"), picture.mime);
    EXPECT_EQ(member(image.get(), "Size"), std::to_string(picture.bytes));
    const std::string asset_path = member(image.get(), "Source");
    // The image is new for each picture, so the revision is 1. JPEG pictures are served as "jpg"
    // however their own extension is spelt.
    EXPECT_EQ(asset_path, "__qarvi/image/main/logo/1." + std::string(png_name ? "png" : "jpg"));
    QarviImageAsset asset{};
    ASSERT_TRUE(qarvi_image_asset_for_path(image.ptr(), asset_path.c_str(), &asset));
    // The prefix keeps the copy from overwriting the picture it is compared with. It is cut off
    // again below to find the original's description.
    const std::string copy = dir_ + "/served-" + name;
    write_file(copy, std::string(reinterpret_cast<const char*>(asset.data), asset.size));
    served.push_back(copy);
  }
  ASSERT_EQ(served.size(), 6u);
  // Pillow decodes the served bytes to the pictures it wrote.
  std::vector<std::string> arguments = {script, "--describe"};
  arguments.insert(arguments.end(), served.begin(), served.end());
  const fixture::ProcessResult checked = fixture::run_process("/usr/bin/python3", arguments);
  ASSERT_EQ(checked.status, 0) << checked.err;
  // Format, width and height must agree with the first description. Unlike the loader, which
  // accepted a bare signature, Pillow reads the dimensions from the served bytes.
  for (const auto& [name, again] : described(checked.out)) {
    const Described& written = pictures.at(name.substr(std::string("served-").size()));
    EXPECT_EQ(again.format + " " + std::to_string(again.width) + "x" + std::to_string(again.height),
              written.format + " " + std::to_string(written.width) + "x" + std::to_string(written.height))
        << name;
  }
}

// GRAPH and IMAGE values belong to the session that made them: an ASYNC start refuses to copy them.
TEST_F(ImageValue, GraphAndImageValuesDoNotCrossIntoTasks) {
  Held image(make());
  QarviGraphSpec settings;
  qarvi_graph_spec_init(&settings);
  settings.id = "chart";
  QarviGraphError graph_error;
  qarvi_graph_error_init(&graph_error);
  Held graph(qarvi_graph_create(context_, &settings, &graph_error));
  // The error record can go at once, since the check on the next line looks only at the kind of
  // value that was returned.
  qarvi_graph_error_free(&graph_error);
  ASSERT_TRUE(qarvi_graph_value_is(graph.ptr()));
  const struct {
    const YLValue* value;
    const char* message;
  } cases[] = {
      {image.ptr(),
       "IMAGE values are GUI owner-session resources and cannot cross an async task boundary; pass the image "
       "path to the task and call SetImage on the owner session"},
      {graph.ptr(), "native resource 'qarvi.graph' cannot cross an async task boundary"},
  };
  for (const auto& c : cases) {
    char* message = nullptr;
    // A refusal returns null and hands over a message that the caller frees. The IMAGE message
    // tells the user what to pass instead, while the GRAPH value gets a general one that names its
    // resource type.
    EXPECT_EQ(qarvi::host::transfer_capture_value(c.value, true, &message), nullptr);
    EXPECT_STREQ(message, c.message);
    free(message);
  }
}

}  // namespace
