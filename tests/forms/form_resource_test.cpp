// Compiled form resources: images written field by field open into the form they describe and are
// written back byte for byte; the identity and CRC-32 agree with sha256sum and python3's zlib; every check
// of the decoder refuses its own corruption with its status, code, offset and message; the writer replaces
// files atomically; the printers and the services installed for bundles and the event dispatcher.
#include "forms/form_resource.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "containers/bundle.h"
#include "forms/support/qres_builder.h"
#include "host/form_event_dispatcher.h"
#include "support/module_fixture.h"
#include "support/process_runner.h"

namespace {

using fixture::Payload;

// Parent value of the root control; any other parent in record 0 makes the decoder refuse it.
constexpr uint32_t kNoParent = YL_FORM_NO_PARENT;

// The form every test starts from: a Window holding a Button with three properties and two bindings, a
// DatePicker, a Slider and an SQLite control.
Payload sample_payload() {
  Payload p;
  // The control count must equal the number of control records below and the count that
  // sample_image puts in the header.
  p.str("Orders").str("app.slots").u32(5);
  // The arguments are index, parent index, type, child count and id, followed by the property
  // count. The child count of 4 is checked against the parent fields of the later records.
  p.control(0, kNoParent, YL_GUI_TYPE_WINDOW, 4, "mainWindow").u32(2);
  // Properties have to stand in ascending name order, as title before width here; the decoder
  // refuses any other order.
  p.text_property("title", "Orders").integer_property("width", 640);
  // The first number is the event count. Each binding then gives name, event id, slot module,
  // routine, optional flag, resolved flag, routine kind and parameter count.
  p.u32(1).event("loaded", 1, "app.slots", "OnLoaded", 0, 1, YL_FORM_ROUTINE_PROCEDURE, 3);
  p.control(1, 0, YL_GUI_TYPE_BUTTON, 0, "okButton").u32(3);
  p.boolean_property("enabled", 1).number_property("fontSize", 12.5).text_property("text", "caf\xC3\xA9");
  p.u32(2).event("clicked", 4, "app.slots", "OnOk", 0, 1, YL_FORM_ROUTINE_FUNCTION, 3);
  // A binding may name another module than the form's own. As it is unresolved, it must be
  // optional and have neither a routine kind nor parameters.
  p.event("keyDown", 8, "app.other", "OnKey", 1, 0, YL_FORM_ROUTINE_UNRESOLVED, 0);
  p.control(2, 0, YL_GUI_TYPE_DATEPICKER, 0, "due").u32(2);
  // The closing 0 is the event count, which must be written even for a control without events.
  p.text_property("minDate", "2024-01-01").text_property("value", "2024-02-29").u32(0);
  p.control(3, 0, YL_GUI_TYPE_SLIDER, 0, "volume").u32(3);
  // The value 9 is three steps of 3 within the maximum of 10. A value of 10 would be within the
  // range but off the step, and the resource would not open.
  p.integer_property("maximum", 10).integer_property("stepSize", 3).integer_property("value", 9).u32(0);
  // The two zeros are the property count and the event count.
  p.control(4, 0, YL_GUI_TYPE_SQLITE, 0, "store").u32(0).u32(0);
  return p;
}

std::vector<uint8_t> sample_image() {
  // The Slider makes GUI minor version 10 necessary; 5 repeats the control count for the header.
  return fixture::seal_resource(sample_payload(), 10, 5);
}

// Opens an image for the length of a scope. On failure the resource is null and the error says
// why, and the destructor handles both cases. Several tests pass a temporary image and read the
// resource afterwards, so the resource must not depend on the caller's bytes.
struct Opened {
  explicit Opened(const std::vector<uint8_t>& image, const YLFormLimits* limits = nullptr) {
    yl_form_error_init(&error);
    resource = yl_form_resource_open_memory("form.qres", image.data(), image.size(), limits, &error);
  }
  ~Opened() {
    yl_form_resource_close(resource);
    yl_form_error_free(&error);
  }
  YLFormResource* resource = nullptr;
  YLFormError error{};
};

// A file that cannot be opened gives an empty vector, so a comparison with an expected image fails
// instead of crashing.
std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of the statement, so the file is complete before the next
// call opens it.
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

uint32_t header_u32(const std::vector<uint8_t>& image, size_t at) {
  // Header fields are little-endian: the bytes 78 56 34 12 give 0x12345678. The top byte is
  // widened to unsigned first, because shifting an int by 24 could reach its sign bit.
  return image[at] | image[at + 1] << 8 | image[at + 2] << 16 | static_cast<uint32_t>(image[at + 3]) << 24;
}

TEST(FormResource, OpensIntoTheFormItDescribes) {
  Opened opened(sample_image());
  ASSERT_NE(opened.resource, nullptr) << opened.error.message;
  const YLFormResource* r = opened.resource;
  EXPECT_STREQ(yl_form_resource_origin(r), "form.qres");
  EXPECT_STREQ(yl_form_resource_name(r), "Orders");
  EXPECT_STREQ(yl_form_resource_slots_module(r), "app.slots");
  EXPECT_EQ(yl_form_resource_control_count(r), 5u);
  EXPECT_TRUE(yl_form_slots_are_bound(yl_form_resource_form(r)));
  // Verification must also succeed on a resource that has just been opened; it reports through the
  // same error record.
  EXPECT_TRUE(yl_form_resource_verify(r, &opened.error));

  YLFormControlInfo control;
  ASSERT_TRUE(yl_form_resource_control_at(r, 1, &control));
  EXPECT_STREQ(control.id, "okButton");
  EXPECT_STREQ(control.type_name, "Button");
  EXPECT_EQ(control.parent_index, 0u);
  EXPECT_EQ(control.property_count, 3u);
  EXPECT_EQ(control.event_count, 2u);
  // The payload builder supplies the source position itself, which is why control() takes no line
  // or column.
  EXPECT_EQ(control.line, 2u);
  EXPECT_EQ(control.column, 3u);
  // With five controls, index 5 is the first one out of range. The accessors return false for it
  // and do not treat it as an error to report.
  EXPECT_FALSE(yl_form_resource_control_at(r, 5, &control));
  YLFormPropertyInfo property;
  ASSERT_TRUE(yl_form_resource_property_at(r, 1, 1, &property));
  EXPECT_STREQ(property.name, "fontSize");
  EXPECT_EQ(property.number_value, 12.5);
  ASSERT_TRUE(yl_form_resource_property_at(r, 1, 2, &property));
  EXPECT_STREQ(property.text, "caf\xC3\xA9");
  EXPECT_FALSE(yl_form_resource_property_at(r, 1, 3, &property));
  YLFormEventInfo event;
  ASSERT_TRUE(yl_form_resource_event_at(r, 1, 1, &event));
  EXPECT_STREQ(event.event_name, "keyDown");
  EXPECT_STREQ(event.slot_module, "app.other");
  // An optional binding that was not found is kept in the resource and can be told by optional 1
  // and resolved 0.
  EXPECT_EQ(event.optional, 1);
  EXPECT_EQ(event.resolved, 0);
  // The SQLite control has no bindings, so even index 0 is out of range.
  EXPECT_FALSE(yl_form_resource_event_at(r, 4, 0, &event));

  // The accessors accept a null resource and give a null name and a count of 0.
  EXPECT_EQ(yl_form_resource_name(nullptr), nullptr);
  EXPECT_EQ(yl_form_resource_control_count(nullptr), 0u);
  // The buffer holds 64 hex digits and the terminator. It starts as "x" so that the call has to
  // empty it for the check to pass.
  char hex[65] = "x";
  yl_form_resource_id_hex(nullptr, hex);
  EXPECT_STREQ(hex, "");
  // There is nothing to compare here: a null buffer just has to be tolerated.
  yl_form_resource_id_hex(r, nullptr);
  YLFormError error;
  yl_form_error_init(&error);
  EXPECT_FALSE(yl_form_resource_verify(nullptr, &error));
  EXPECT_EQ(error.status, YL_FORM_INVALID_ARGUMENT);
  EXPECT_STREQ(error.message, "invalid form resource object");
  yl_form_error_free(&error);
  // Closing null must do nothing, which the Opened destructor relies on after a failed open.
  yl_form_resource_close(nullptr);
}

TEST(FormResource, WritesTheSameBytesBackAtomically) {
  std::vector<uint8_t> image = sample_image();
  // The SQLite control keeps no properties in a written resource, so the sample has none there.
  Opened opened(image);
  ASSERT_NE(opened.resource, nullptr) << opened.error.message;
  std::string dir = fixture::scratch_directory();
  // Neither out nor nested exists yet, so the writer has to create both levels.
  std::string path = dir + "/out/nested/form.qres";
  ASSERT_TRUE(yl_form_write_resource(yl_form_resource_form(opened.resource), path.c_str(), &opened.error))
      << opened.error.message;
  // Byte equality also covers the checksum and identity that the writer computes itself, as well
  // as the order of properties and events.
  EXPECT_EQ(read_bytes(path), image);

  // Over an existing read-only file: the file is replaced, its permission bits kept, no temporary left.
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  ASSERT_TRUE(yl_form_write_resource(yl_form_resource_form(opened.resource), path.c_str(), &opened.error));
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The mask drops the file type bits of st_mode and leaves only the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0444u);
  // The -A option lists names that start with a dot, so a hidden temporary file would show up as
  // well.
  std::string listing = fixture::run_process("/bin/ls", {"-A", dir + "/out/nested"}).out;
  EXPECT_EQ(listing, "form.qres\n");

  // A bare file name is written in the current directory, which a child process sets for itself.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The write only runs if chdir succeeded, so a failure cannot leave bare.qres in some other
    // directory. The null error record is accepted here.
    bool written = chdir(dir.c_str()) == 0 &&
                   yl_form_write_resource(yl_form_resource_form(opened.resource), "bare.qres", nullptr);
    // _exit ends the child without running the exit handlers or flushing the output buffers it
    // inherited from the test process.
    _exit(written ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // WEXITSTATUS only has a meaning after a normal exit, so WIFEXITED is tested first; a child
  // killed by a signal fails here.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_bytes(dir + "/bare.qres"), image);
}

TEST(FormResource, IdentityAndChecksumAgreeWithSha256sumAndZlib) {
  std::vector<uint8_t> image = sample_image();
  Opened opened(image);
  ASSERT_NE(opened.resource, nullptr);
  std::string dir = fixture::scratch_directory();
  std::string zeroed = dir + "/zeroed.bin";
  std::vector<uint8_t> copy = image;
  // The identity is the SHA-256 of the whole image with its own 32 bytes, 64 to 95, set to zero.
  // Hashing the image as stored could not give the same value.
  std::memset(copy.data() + 64, 0, 32);
  write_bytes(zeroed, copy);
  char hex[65];
  yl_form_resource_id_hex(opened.resource, hex);

  fixture::ProcessResult sum = fixture::run_process("/usr/bin/sha256sum", {zeroed});
  ASSERT_EQ(sum.status, 0) << sum.err;
  // The tool prints the 64 hex digits first and the file name after them.
  EXPECT_EQ(sum.out.substr(0, 64), hex);
  // The checksum covers only the bytes from 96 on, the payload. The zeroed copy can be used
  // because its cleared bytes lie before that.
  fixture::ProcessResult crc = fixture::run_process(
      "/usr/bin/python3",
      {"-c", "import sys, zlib; print(zlib.crc32(open(sys.argv[1], 'rb').read()[96:]))", zeroed});
  ASSERT_EQ(crc.status, 0) << crc.err;
  // Python prints the checksum in decimal, so the stored field at offset 56 is turned into decimal
  // text as well.
  EXPECT_EQ(crc.out, std::to_string(header_u32(image, 56)) + "\n");
  EXPECT_EQ(yl_form_crc32(image.data() + 96, image.size() - 96), header_u32(image, 56));
  // This is the usual check value of CRC-32 over the nine digits. It tests the function without
  // relying on any resource.
  EXPECT_EQ(yl_form_crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(yl_form_crc32(nullptr, 0), 0u);
}

TEST(FormResource, AnIndependentWritersResourceRoundTrips) {
  std::string dir = fixture::scratch_directory();
  std::string reference = dir + "/reference.qres";
  // The reference comes from a script and not from the payload builder or the form writer, so a
  // misreading of the format shared by those two would show here.
  fixture::ProcessResult made = fixture::run_process(
      "/usr/bin/python3",
      {std::string(QARVI_SOURCE_DIR) + "/tests/forms/independent_qres_writer.py", reference});
  ASSERT_EQ(made.status, 0) << made.err;
  std::vector<uint8_t> image = read_bytes(reference);
  Opened opened(image);
  ASSERT_NE(opened.resource, nullptr) << opened.error.message;
  EXPECT_STREQ(yl_form_resource_name(opened.resource), "OrderForm");
  EXPECT_EQ(yl_form_resource_control_count(opened.resource), 4u);
  YLFormPropertyInfo x;
  ASSERT_TRUE(yl_form_resource_property_at(opened.resource, 1, 1, &x));
  // A negative integer shows that the sign survives decoding.
  EXPECT_EQ(x.integer_value, -12);
  std::string written = dir + "/written.qres";
  ASSERT_TRUE(yl_form_write_resource(yl_form_resource_form(opened.resource), written.c_str(), &opened.error))
      << opened.error.message;
  EXPECT_EQ(read_bytes(written), image);
}

TEST(FormResource, WriterNeedsABoundFormAndAWritablePath) {
  const char* source =
      "{\"formatVersion\":1,\"name\":\"Main\",\"slotsModule\":\"app\",\"id\":\"w\",\"type\":\"Window\","
      "\"children\":["
      "{\"id\":\"db\",\"type\":\"SQLite\",\"properties\":{\"databaseFile\":\"a.db\"}}]}";
  YLFormError error;
  yl_form_error_init(&error);
  // The form is loaded but its slots are never bound, which is the state the first case needs.
  YLForm* unbound = yl_form_load_memory(nullptr, source, std::strlen(source), nullptr, &error);
  ASSERT_NE(unbound, nullptr) << error.message;
  std::string dir = fixture::scratch_directory();
  // A regular file is placed where the last check will ask for a directory.
  std::string blocker = dir + "/file";
  write_bytes(blocker, {1});
  // The row with the unbound form and an empty path expects the argument error, so the arguments
  // are checked before the slots.
  struct Case {
    const YLForm* form;
    std::string path;
    YLFormStatus status;
    std::string message;
  } cases[] = {
      {unbound, dir + "/a.qres", YL_FORM_SLOT_MISSING,
       "form slots must be successfully bound before compiling .qres"},
      {nullptr, dir + "/a.qres", YL_FORM_INVALID_ARGUMENT, "invalid form-resource output argument"},
      {unbound, "", YL_FORM_INVALID_ARGUMENT, "invalid form-resource output argument"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(yl_form_write_resource(c.form, c.path.c_str(), &error)) << c.message;
    EXPECT_EQ(error.status, c.status) << c.message;
    EXPECT_EQ(error.message, c.message);
  }
  // None of the refused calls may have created a file.
  EXPECT_EQ(access((dir + "/a.qres").c_str(), F_OK), -1);

  // A decoded form with database settings writes none of them, and still opens.
  Payload p;
  p.str("Main").str("app").u32(2).control(0, kNoParent, YL_GUI_TYPE_WINDOW, 1, "w").u32(0).u32(0);
  // The decoder accepts an SQLite control with a property; it is the writer that leaves it out.
  // That makes this control differ after a round trip, with 1 property read and 0 written.
  p.control(1, 0, YL_GUI_TYPE_SQLITE, 0, "db").u32(1).text_property("databaseFile", "a.db").u32(0);
  Opened with_settings(fixture::seal_resource(p, 7, 2));
  ASSERT_NE(with_settings.resource, nullptr) << with_settings.error.message;
  std::string path = dir + "/db.qres";
  ASSERT_TRUE(yl_form_write_resource(yl_form_resource_form(with_settings.resource), path.c_str(), &error));
  Opened written(read_bytes(path));
  ASSERT_NE(written.resource, nullptr) << written.error.message;
  YLFormControlInfo db;
  ASSERT_TRUE(yl_form_resource_control_at(written.resource, 1, &db));
  EXPECT_EQ(db.property_count, 0u);

  // Creating the directory fails because a file has that name. The message must name both the
  // directory and the output path.
  EXPECT_FALSE(
      yl_form_write_resource(yl_form_resource_form(written.resource), (blocker + "/x.qres").c_str(), &error));
  EXPECT_EQ(error.status, YL_FORM_IO_ERROR);
  EXPECT_EQ(error.message,
            "cannot create output directory '" + blocker + "' for '" + blocker + "/x.qres': not a directory");
  yl_form_free(unbound);
  yl_form_error_free(&error);
}

// Patches two bytes in little-endian order and leaves the checksum and identity as they were, so
// the test decides whether the image is sealed again.
void set_u16(std::vector<uint8_t>* image, size_t at, uint16_t value) {
  (*image)[at] = static_cast<uint8_t>(value);
  (*image)[at + 1] = static_cast<uint8_t>(value >> 8);
}
void set_u32(std::vector<uint8_t>* image, size_t at, uint32_t value) {
  // The lowest byte is stored first: 0x04030201 becomes 01 02 03 04.
  for (int i = 0; i < 4; ++i) (*image)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The identity covers the header too, so a row that is not sealed again breaks it as well. Each
// row expecting an earlier error therefore also proves the order: size, magic, version, fixed
// fields, checksum, identity, and only then the payload.
TEST(FormResource, HeaderChecksRunInOrder) {
  struct Case {
    const char* name;
    // The function receives the vector itself, since some rows change the length of the image and
    // not just a byte.
    std::function<void(std::vector<uint8_t>*)> corrupt;
    YLFormStatus status;
    const char* code;
    // The offset names the group of checks: 0 for size and magic, 8 for the versions, 16 for all
    // the fixed fields whichever one is wrong, 56 for the checksum and 64 for the identity.
    uint64_t offset;
    const char* message;
  } cases[] = {
      {"95 bytes", [](auto* i) { i->resize(95); }, YL_FORM_RESOURCE_BAD_FORMAT, "YLF7201", 0,
       "form resource is smaller than its fixed header"},
      {"magic", [](auto* i) { (*i)[6] = 'X'; }, YL_FORM_RESOURCE_BAD_FORMAT, "YLF7201", 0,
       "wrong form resource magic"},
      {"magic terminator", [](auto* i) { (*i)[7] = '!'; }, YL_FORM_RESOURCE_BAD_FORMAT, "YLF7201", 0,
       "wrong form resource magic"},
      {"format minor 8", [](auto* i) { set_u16(i, 10, 8); }, YL_FORM_RESOURCE_UNSUPPORTED_VERSION, "YLF7204",
       8, "unsupported .qres format 1.8 or GUI ABI 1.10"},
      {"format major 2", [](auto* i) { set_u16(i, 8, 2); }, YL_FORM_RESOURCE_UNSUPPORTED_VERSION, "YLF7204",
       8, "unsupported .qres format 2.7 or GUI ABI 1.10"},
      {"GUI minor 11", [](auto* i) { set_u16(i, 14, 11); }, YL_FORM_RESOURCE_UNSUPPORTED_VERSION, "YLF7204",
       8, "unsupported .qres format 1.7 or GUI ABI 1.11"},
      {"GUI major 0", [](auto* i) { set_u16(i, 12, 0); }, YL_FORM_RESOURCE_UNSUPPORTED_VERSION, "YLF7204", 8,
       "unsupported .qres format 1.7 or GUI ABI 0.10"},
      {"byte order", [](auto* i) { set_u32(i, 16, 0x04030201); }, YL_FORM_RESOURCE_CORRUPT, "YLF7205", 16,
       "inconsistent form resource header"},
      {"constant at 20", [](auto* i) { set_u32(i, 20, 2); }, YL_FORM_RESOURCE_CORRUPT, "YLF7205", 16,
       "inconsistent form resource header"},
      {"header size", [](auto* i) { set_u32(i, 24, 97); }, YL_FORM_RESOURCE_CORRUPT, "YLF7205", 16,
       "inconsistent form resource header"},
      {"constant at 28", [](auto* i) { set_u32(i, 28, 0); }, YL_FORM_RESOURCE_CORRUPT, "YLF7205", 16,
       "inconsistent form resource header"},
      {"image size", [](auto* i) { i->push_back(0); }, YL_FORM_RESOURCE_CORRUPT, "YLF7205", 16,
       "inconsistent form resource header"},
      {"payload offset", [](auto* i) { set_u32(i, 40, 95); }, YL_FORM_RESOURCE_CORRUPT, "YLF7205", 16,
       "inconsistent form resource header"},
      {"payload size", [](auto* i) { set_u32(i, 48, 1); }, YL_FORM_RESOURCE_CORRUPT, "YLF7205", 16,
       "inconsistent form resource header"},
      {"payload byte", [](auto* i) { (*i)[100] ^= 1; }, YL_FORM_RESOURCE_CHECKSUM_MISMATCH, "YLF7202", 56,
       "form resource payload CRC-32 mismatch"},
      {"last payload byte", [](auto* i) { i->back() ^= 0x80; }, YL_FORM_RESOURCE_CHECKSUM_MISMATCH, "YLF7202",
       56, "form resource payload CRC-32 mismatch"},
      {"stored CRC", [](auto* i) { (*i)[56] ^= 1; }, YL_FORM_RESOURCE_CHECKSUM_MISMATCH, "YLF7202", 56,
       "form resource payload CRC-32 mismatch"},
      {"identity byte", [](auto* i) { (*i)[80] ^= 1; }, YL_FORM_RESOURCE_ID_MISMATCH, "YLF7203", 64,
       "form resource SHA-256 identity mismatch"},
      {"header control count", [](auto* i) { set_u32(i, 60, 4); }, YL_FORM_RESOURCE_ID_MISMATCH, "YLF7203",
       64, "form resource SHA-256 identity mismatch"},
      {"header control count, resealed",
       [](auto* i) {
         set_u32(i, 60, 4);
         // Sealing again makes the checksum and identity right, so the payload decoder is reached
         // and finds 5 where the header says 4. The offset 27 counts from the start of the
         // payload: 4 + 6 for "Orders", 4 + 9 for "app.slots" and 4 for the count.
         fixture::reseal_resource(i);
       },
       YL_FORM_RESOURCE_CORRUPT, "YLF7205", 27, "invalid form metadata or control count"},
  };
  for (const Case& c : cases) {
    // Each row starts from a fresh image, so corruptions do not add up.
    std::vector<uint8_t> image = sample_image();
    c.corrupt(&image);
    Opened opened(image);
    EXPECT_EQ(opened.resource, nullptr) << c.name;
    EXPECT_EQ(opened.error.status, c.status) << c.name;
    EXPECT_STREQ(opened.error.code, c.code) << c.name;
    EXPECT_EQ(opened.error.byte_offset, c.offset) << c.name;
    EXPECT_STREQ(opened.error.message, c.message) << c.name;
    // Resource errors are located by byte offset alone; the line stays 0.
    EXPECT_EQ(opened.error.line, 0u) << c.name;
  }
  YLFormError error;
  yl_form_error_init(&error);
  // A null image counts as too small whatever length is claimed, so the 200 must not lead to a
  // read.
  EXPECT_EQ(yl_form_resource_open_memory(nullptr, nullptr, 200, nullptr, &error), nullptr);
  EXPECT_STREQ(error.message, "form resource is smaller than its fixed header");
  std::vector<uint8_t> image = sample_image();
  YLFormLimits limits;
  yl_form_limits_init(&limits);
  // The image is one byte over this limit, and the limit is reported although the image is
  // otherwise valid.
  limits.max_input_bytes = image.size() - 1;
  EXPECT_EQ(yl_form_resource_open_memory(nullptr, image.data(), image.size(), &limits, &error), nullptr);
  EXPECT_EQ(error.status, YL_FORM_LIMIT_EXCEEDED);
  EXPECT_STREQ(error.message, "form resource exceeds configured input limit");
  // A single limit of zero makes the whole set of limits invalid. It does not mean unlimited.
  limits.max_input_bytes = 0;
  EXPECT_EQ(yl_form_resource_open_memory(nullptr, image.data(), image.size(), &limits, &error), nullptr);
  EXPECT_STREQ(error.message, "form limits must all be greater than zero");
  yl_form_error_free(&error);
}

// A payload with its form header and a bare root; `count` is the control count written in both places.
Payload form_head(uint32_t count, uint32_t root_children) {
  Payload p;
  p.str("Main").str("app").u32(count);
  // The record ends after the id, so the caller has to append the property count and the event
  // count. With .u32(0).u32(0) the root is finished and the next control record may follow.
  p.control(0, kNoParent, YL_GUI_TYPE_WINDOW, root_children, "w");
  return p;
}

// What one row seals and where the decoder must stop. The defaults suit a form with a single
// control at GUI minor 10; a row with a child has to set controls to 2, or the header count would
// be refused first.
struct Broken {
  Payload payload;
  size_t offset;  // the payload offset the error must name
  uint16_t gui_minor = 10;
  uint32_t controls = 1;
};

TEST(FormResource, PayloadChecksNameWhereTheyFailed) {
  struct Case {
    const char* name;
    std::function<Broken()> make;
    YLFormStatus status;
    std::string message;
    // The lambda runs for each row that gives no limits, so most rows get the defaults and only
    // the limit rows supply their own.
    YLFormLimits limits = [] {
      YLFormLimits defaults;
      yl_form_limits_init(&defaults);
      return defaults;
    }();
  };
  // Many checks run once a record or a group of fields has been read, so the error is at the end
  // of the payload built so far.
  auto after = [](Payload p) { return Broken{p, p.size()}; };
  // A root with one child control of `type` whose record is completed by `rest`.
  auto with_child = [](uint32_t type, const std::function<void(Payload&)>& rest) {
    // The root is finished here and the child record is open: rest starts with the property count
    // and may stop early, where the decoder is expected to fail.
    Payload p = form_head(2, 1).u32(0).u32(0);
    p.control(1, 0, type, 0, "c");
    rest(p);
    return p;
  };
  // Rows run from the form's head through controls, properties and events to checks on the
  // finished form. Among the event rows, a resolved binding needs a routine kind of 1 or 2 and
  // three parameters, while an unresolved one must be optional and have kind 0.
  Case cases[] = {
      {"empty payload",
       [] {
         return Broken{Payload(), 0, 10, 0};
       },
       YL_FORM_RESOURCE_CORRUPT, "truncated form resource payload"},
      {"name cut short",
       [] {
         Payload p;
         // The length promises 10 bytes and only 4 follow. The error is at 4, where the string's
         // bytes begin.
         p.u32(10).u32(0);
         return Broken{p, 4};
       },
       YL_FORM_RESOURCE_CORRUPT, "truncated form resource payload"},
      {"name not an identifier",
       [&] {
         Payload p;
         // The name is judged only after the module and the count have been read, so the offset is
         // 4 + 2 + 4 + 3 + 4 = 17.
         p.str("9x").str("app").u32(1);
         return after(p);
       },
       YL_FORM_RESOURCE_CORRUPT, "invalid form metadata or control count"},
      {"slots module not qualified",
       [&] {
         Payload p;
         p.str("Main").str("app.").u32(1);
         return after(p);
       },
       YL_FORM_RESOURCE_CORRUPT, "invalid form metadata or control count"},
      {"no controls",
       [&] {
         Payload p;
         p.str("Main").str("app").u32(0);
         // The header says 0 as well, so the row fails for having no controls and not for a
         // mismatch between the two counts.
         return Broken{p, p.size(), 10, 0};
       },
       YL_FORM_RESOURCE_CORRUPT, "invalid form metadata or control count"},
      {"string with a NUL",
       [] {
         Payload p;
         // The view is given its length so that the NUL is kept. It is the third byte of the
         // string, hence offset 4 + 2 = 6.
         p.str(std::string_view("Ma\0n", 4));
         return Broken{p, 6};
       },
       YL_FORM_RESOURCE_CORRUPT, "invalid UTF-8 string in form resource"},
      {"root index",
       [&] {
         Payload p;
         // The record is written field by field with index 1 where the first record must have 0.
         p.str("Main").str("app").u32(1).u32(1).u32(kNoParent).u32(1).u32(0).u32(1).u32(1).str("w");
         return after(p);
       },
       YL_FORM_RESOURCE_CORRUPT, "invalid control record at index 0"},
      {"root not a Window",
       [&] {
         Payload p;
         p.str("Main").str("app").u32(1).control(0, kNoParent, YL_GUI_TYPE_PANEL, 0, "w");
         return after(p);
       },
       YL_FORM_RESOURCE_CORRUPT, "invalid control record at index 0"},
      {"root with a parent",
       [&] {
         Payload p;
         // Parent 0 would make the root its own parent; only kNoParent is accepted here.
         p.str("Main").str("app").u32(1).control(0, 0, YL_GUI_TYPE_WINDOW, 0, "w");
         return after(p);
       },
       YL_FORM_RESOURCE_CORRUPT, "invalid control record at index 0"},
      {"id differing only in case",
       [&] {
         Payload p = form_head(2, 1).u32(0).u32(0);
         // Ids must differ by more than case, so "W" collides with the root's "w".
         p.control(1, 0, YL_GUI_TYPE_LABEL, 0, "W");
         return Broken{p, p.size(), 10, 2};
       },
       YL_FORM_RESOURCE_CORRUPT, "invalid control record at index 1"},
      {"own index as parent",
       [&] {
         Payload p = form_head(2, 1).u32(0).u32(0);
         // Index 1 names itself as parent, which would leave it outside the tree under the root.
         p.control(1, 1, YL_GUI_TYPE_LABEL, 0, "c");
         return Broken{p, p.size(), 10, 2};
       },
       YL_FORM_RESOURCE_CORRUPT, "invalid control record at index 1"},
      {"type 41",
       [&] {
         Payload p = form_head(2, 1).u32(0).u32(0);
         p.control(1, 0, 41, 0, "c");
         return Broken{p, p.size(), 10, 2};
       },
       YL_FORM_RESOURCE_CORRUPT, "invalid control record at index 1"},
      {"type 31",
       [&] {
         Payload p = form_head(2, 1).u32(0).u32(0);
         p.control(1, 0, 31, 0, "c");
         return Broken{p, p.size(), 10, 2};
       },
       YL_FORM_RESOURCE_CORRUPT, "invalid control record at index 1"},
      {"child its parent may not hold",
       [&] {
         Payload p = form_head(2, 1).u32(0).u32(0);
         // The type is known, but a TabPage may not stand directly in a Window.
         p.control(1, 0, YL_GUI_TYPE_TABPAGE, 0, "c");
         return Broken{p, p.size(), 10, 2};
       },
       YL_FORM_RESOURCE_CORRUPT, "invalid control record at index 1"},
      {"property not of the type",
       [&] {
         Payload p = form_head(1, 0).u32(1).str("placeholder");
         // The record stops before its value. The name is checked against the control's type
         // before the value is read, so the error is at this point and not a truncation.
         p.u32(1).u32(1).u32(1);
         return Broken{p, p.size()};
       },
       YL_FORM_RESOURCE_CORRUPT, "invalid or unsorted property 'placeholder' for control 'w'"},
      {"property of the wrong value type",
       [&] {
         // The name is allowed for a Window, but width is an integer and carries value type 2
         // elsewhere, not 3.
         Payload p = form_head(1, 0).u32(1).str("width").u32(3).u32(1).u32(1);
         return after(p);
       },
       YL_FORM_RESOURCE_CORRUPT, "invalid or unsorted property 'width' for control 'w'"},
      {"width before height",
       [&] {
         Payload p = form_head(1, 0).u32(2).integer_property("width", 1).str("height").u32(2).u32(1).u32(1);
         return after(p);
       },
       YL_FORM_RESOURCE_CORRUPT, "invalid or unsorted property 'height' for control 'w'"},
      {"property twice",
       [&] {
         // The order must be strictly ascending, so a repeated name fails the same check as a
         // wrong order and no separate search for duplicates is needed.
         Payload p = form_head(1, 0).u32(2).integer_property("width", 1).str("width").u32(2).u32(1).u32(1);
         return after(p);
       },
       YL_FORM_RESOURCE_CORRUPT, "invalid or unsorted property 'width' for control 'w'"},
      {"NaN number",
       [&] {
         Payload p = form_head(1, 0).u32(1).number_property("fontSize", std::nan(""));
         return after(p);
       },
       YL_FORM_RESOURCE_CORRUPT, "non-finite numeric property in form resource"},
      {"infinite number",
       [&] {
         Payload p = form_head(1, 0).u32(1).number_property("fontSize", INFINITY);
         return after(p);
       },
       YL_FORM_RESOURCE_CORRUPT, "non-finite numeric property in form resource"},
      {"boolean 2",
       [&] {
         // Only 0 and 1 are booleans; other values are refused and not read as true.
         Payload p = form_head(1, 0).u32(1).boolean_property("visible", 2);
         return after(p);
       },
       YL_FORM_RESOURCE_CORRUPT, "invalid boolean property encoding"},
      {"DatePicker date",
       [&] {
         Payload p = with_child(YL_GUI_TYPE_DATEPICKER,
                                [](Payload& p) { p.u32(1).text_property("value", "2023-02-29"); });
         return Broken{p, p.size(), 10, 2};
       },
       YL_FORM_RESOURCE_CORRUPT, "invalid DatePicker resource field"},
      {"event name and id disagree",
       [&] {
         // The name loaded belongs to id 1, so a record that pairs it with 2 is refused instead of
         // trusting one of the two.
         Payload p = form_head(1, 0).u32(0).u32(1).event("loaded", 2, "app", "OnLoad", 0, 1, 2, 3);
         return after(p);
       },
       YL_FORM_RESOURCE_CORRUPT, "invalid or unsorted event binding 'loaded' for control 'w'"},
      {"event not of the type",
       [&] {
         // Name and id agree here, but a Window has no clicked event.
         Payload p = form_head(1, 0).u32(0).u32(1).event("clicked", 4, "app", "OnClick", 0, 1, 2, 3);
         return after(p);
       },
       YL_FORM_RESOURCE_CORRUPT, "invalid or unsorted event binding 'clicked' for control 'w'"},
      {"event twice",
       [&] {
         Payload p = form_head(1, 0).u32(0).u32(2).event("loaded", 1, "app", "A", 0, 1, 2, 3);
         p.event("loaded", 1, "app", "B", 0, 1, 2, 3);
         return after(p);
       },
       YL_FORM_RESOURCE_CORRUPT, "invalid or unsorted event binding 'loaded' for control 'w'"},
      {"events out of order",
       [&] {
         // The ids 1 and 3 do ascend, so this shows that bindings are ordered by event name:
         // closed must come before loaded.
         Payload p = form_head(1, 0).u32(0).u32(2).event("loaded", 1, "app", "A", 0, 1, 2, 3);
         p.event("closed", 3, "app", "B", 0, 1, 2, 3);
         return after(p);
       },
       YL_FORM_RESOURCE_CORRUPT, "invalid or unsorted event binding 'closed' for control 'w'"},
      {"slot module",
       [&] { return after(form_head(1, 0).u32(0).u32(1).event("loaded", 1, "app.", "A", 0, 1, 2, 3)); },
       YL_FORM_RESOURCE_CORRUPT, "invalid or unsorted event binding 'loaded' for control 'w'"},
      {"slot routine",
       [&] { return after(form_head(1, 0).u32(0).u32(1).event("loaded", 1, "app", "A.B", 0, 1, 2, 3)); },
       YL_FORM_RESOURCE_CORRUPT, "invalid or unsorted event binding 'loaded' for control 'w'"},
      {"optional 2",
       [&] { return after(form_head(1, 0).u32(0).u32(1).event("loaded", 1, "app", "A", 2, 1, 2, 3)); },
       YL_FORM_RESOURCE_CORRUPT, "invalid or unsorted event binding 'loaded' for control 'w'"},
      {"routine kind 3",
       [&] { return after(form_head(1, 0).u32(0).u32(1).event("loaded", 1, "app", "A", 0, 1, 3, 3)); },
       YL_FORM_RESOURCE_CORRUPT, "invalid or unsorted event binding 'loaded' for control 'w'"},
      {"resolved without a kind",
       [&] { return after(form_head(1, 0).u32(0).u32(1).event("loaded", 1, "app", "A", 0, 1, 0, 3)); },
       YL_FORM_RESOURCE_CORRUPT, "invalid or unsorted event binding 'loaded' for control 'w'"},
      {"resolved with two parameters",
       [&] { return after(form_head(1, 0).u32(0).u32(1).event("loaded", 1, "app", "A", 0, 1, 1, 2)); },
       YL_FORM_RESOURCE_CORRUPT, "invalid or unsorted event binding 'loaded' for control 'w'"},
      {"unresolved but required",
       [&] { return after(form_head(1, 0).u32(0).u32(1).event("loaded", 1, "app", "A", 0, 0, 0, 0)); },
       YL_FORM_RESOURCE_CORRUPT, "invalid or unsorted event binding 'loaded' for control 'w'"},
      {"unresolved with a kind",
       [&] { return after(form_head(1, 0).u32(0).u32(1).event("loaded", 1, "app", "A", 1, 0, 1, 0)); },
       YL_FORM_RESOURCE_CORRUPT, "invalid or unsorted event binding 'loaded' for control 'w'"},
      {"event record cut short",
       [&] {
         // The record breaks off after the slot module, before the routine.
         Payload p = form_head(1, 0).u32(0).u32(1).str("loaded").u32(1).str("app");
         return after(p);
       },
       YL_FORM_RESOURCE_CORRUPT, "truncated form resource payload"},
      {"trailing data",
       [&] {
         Payload p = form_head(1, 0).u32(0).u32(0);
         // The end is noted before the surplus field is added, because the error names the first
         // byte that does not belong.
         size_t end = p.size();
         p.u32(0);
         return Broken{p, end};
       },
       YL_FORM_RESOURCE_CORRUPT, "trailing data after form resource payload"},
      {"child count",
       [&] {
         // The root claims two children and there are none. Children can only be counted once
         // every control has been read, and this error has no single place, so its offset is 0.
         return Broken{form_head(1, 2).u32(0).u32(0), 0};
       },
       YL_FORM_RESOURCE_CORRUPT, "control 'w' child count is inconsistent"},
      {"DatePicker below GUI 1.8",
       [&] {
         Payload p = with_child(YL_GUI_TYPE_DATEPICKER, [](Payload& p) { p.u32(0).u32(0); });
         // The payload itself decodes. The version is checked on the finished form, and 14 is the
         // place of the GUI minor version in the header, not an offset in the payload.
         return Broken{p, 14, 7, 2};
       },
       YL_FORM_RESOURCE_CORRUPT, "DatePicker requires GUI ABI 1.8 and valid ISO date/range fields"},
      {"DatePicker range",
       [&] {
         Payload p = with_child(YL_GUI_TYPE_DATEPICKER, [](Payload& p) {
           // Each date is valid and minor 9 is enough for a DatePicker, so only the maximum lying
           // before the minimum can be the reason.
           p.u32(2).text_property("maxDate", "2024-04-30").text_property("minDate", "2024-05-01").u32(0);
         });
         return Broken{p, 14, 9, 2};
       },
       YL_FORM_RESOURCE_CORRUPT, "DatePicker requires GUI ABI 1.8 and valid ISO date/range fields"},
      {"Slider below GUI 1.10",
       [&] {
         Payload p = with_child(YL_GUI_TYPE_SLIDER, [](Payload& p) { p.u32(0).u32(0); });
         return Broken{p, 14, 9, 2};
       },
       YL_FORM_RESOURCE_CORRUPT, "Slider requires GUI ABI 1.10 and valid integer range/step/value fields"},
      {"Slider off its step",
       [&] {
         Payload p = with_child(YL_GUI_TYPE_SLIDER, [](Payload& p) {
           // 10 is within the maximum but not a multiple of 3, so no step reaches it.
           p.u32(3)
               .integer_property("maximum", 10)
               .integer_property("stepSize", 3)
               .integer_property("value", 10)
               .u32(0);
         });
         return Broken{p, 14, 10, 2};
       },
       YL_FORM_RESOURCE_CORRUPT, "Slider requires GUI ABI 1.10 and valid integer range/step/value fields"},
      {"Slider orientation",
       [&] {
         Payload p = with_child(YL_GUI_TYPE_SLIDER,
                                [](Payload& p) { p.u32(1).text_property("orientation", "Vertical").u32(0); });
         return Broken{p, 14, 10, 2};
       },
       YL_FORM_RESOURCE_CORRUPT, "Slider requires GUI ABI 1.10 and valid integer range/step/value fields"},
  };
  // These limits start from the defaults, so that only the three tightened ones can refuse the
  // rows below.
  YLFormLimits one = cases[0].limits;
  one.max_properties = 1;
  one.max_event_bindings = 1;
  one.max_string_bytes = 3;
  Case limited[] = {
      {"string over the limit",
       [] {
         Payload p;
         p.str("Main");
         // The length 4 is compared with the limit of 3 before the string is read, so the error is
         // just behind the length field.
         return Broken{p, 4};
       },
       YL_FORM_LIMIT_EXCEEDED, "form resource string exceeds configured limit", one},
      {"properties over the limit",
       [&] {
         Payload p;
         // The names are kept to three bytes so that the string limit does not strike first. The
         // count of 2 is refused at once, without any property having to follow it.
         p.str("M").str("app").u32(1).control(0, kNoParent, 1, 0, "w").u32(2);
         return after(p);
       },
       YL_FORM_LIMIT_EXCEEDED, "property count exceeds configured limit", one},
      {"events over the limit",
       [&] {
         Payload p;
         p.str("M").str("app").u32(1).control(0, kNoParent, 1, 0, "w").u32(0).u32(2);
         return after(p);
       },
       YL_FORM_LIMIT_EXCEEDED, "event count exceeds configured limit", one},
  };
  // The two tables are walked as one. The pointers stay good because both arrays live to the end
  // of the test.
  std::vector<Case*> all;
  for (Case& c : cases) all.push_back(&c);
  for (Case& c : limited) all.push_back(&c);
  for (const Case* c : all) {
    Broken broken = c->make();
    // Sealing gives the broken payload a valid checksum and identity, so the failure comes from
    // the decoder and not from the header checks.
    Opened opened(fixture::seal_resource(broken.payload, broken.gui_minor, broken.controls), &c->limits);
    EXPECT_EQ(opened.resource, nullptr) << c->name;
    EXPECT_EQ(opened.error.status, c->status) << c->name;
    EXPECT_STREQ(opened.error.code, c->status == YL_FORM_LIMIT_EXCEEDED ? "YLF7210" : "YLF7205") << c->name;
    EXPECT_EQ(opened.error.message, c->message) << c->name;
    EXPECT_EQ(opened.error.byte_offset, broken.offset) << c->name;
  }
}

TEST(FormResource, DatePickersAndSlidersNeedTheirInterfaceVersion) {
  // The properties function writes the property count and the properties; the event count of 0 is
  // added here before sealing.
  auto image = [](uint32_t type, uint16_t gui_minor, const std::function<void(Payload&)>& properties) {
    Payload p = form_head(2, 1).u32(0).u32(0);
    p.control(1, 0, type, 0, "c");
    properties(p);
    p.u32(0);
    return fixture::seal_resource(p, gui_minor, 2);
  };
  auto leap_day = [](Payload& p) { p.u32(1).text_property("value", "2024-02-29"); };
  // The maximum of 2024-01-01 lies before the minimum of 2024-05-01, and this alone has to make
  // the form fail.
  auto empty_value = [](Payload& p) {
    p.u32(3)
        .text_property("maxDate", "2024-01-01")
        .text_property("minDate", "2024-05-01")
        .text_property("value", "");
  };
  auto on_step = [](Payload& p) {
    p.u32(3).integer_property("maximum", 10).integer_property("stepSize", 3).integer_property("value", 9);
  };
  // The minor version is compared as a number: a DatePicker opens from 8 on, including 10, and a
  // Slider opens at 10 but not at 9.
  struct Case {
    const char* name;
    std::vector<uint8_t> image;
    bool opens;
  } cases[] = {
      {"DatePicker at 1.7", image(YL_GUI_TYPE_DATEPICKER, 7, leap_day), false},
      {"DatePicker at 1.8", image(YL_GUI_TYPE_DATEPICKER, 8, leap_day), true},
      {"DatePicker at 1.9", image(YL_GUI_TYPE_DATEPICKER, 9, leap_day), true},
      {"DatePicker at 1.10", image(YL_GUI_TYPE_DATEPICKER, 10, leap_day), true},
      {"inverted range holds no value", image(YL_GUI_TYPE_DATEPICKER, 9, empty_value), false},
      {"Slider at 1.9", image(YL_GUI_TYPE_SLIDER, 9, on_step), false},
      {"Slider at 1.10", image(YL_GUI_TYPE_SLIDER, 10, on_step), true},
      {"Slider with the defaults", image(YL_GUI_TYPE_SLIDER, 10, [](Payload& p) { p.u32(0); }), true},
  };
  for (const Case& c : cases) {
    Opened opened(c.image);
    EXPECT_EQ(opened.resource != nullptr, c.opens)
        << c.name << ": " << (opened.error.message ? opened.error.message : "");
  }
}

TEST(FormResource, VerifyUsesTheDefaultLimits) {
  Payload p;
  // One byte more than 1048576, so the title is refused under the default string limit.
  std::string long_title(1048577, 'a');
  p.str("Main")
      .str("app")
      .u32(1)
      .control(0, kNoParent, 1, 0, "w")
      .u32(1)
      .text_property("title", long_title)
      .u32(0);
  std::vector<uint8_t> image = fixture::seal_resource(p, 7, 1);
  YLFormLimits generous;
  yl_form_limits_init(&generous);
  // Twice 1048576 leaves room for the title, so opening succeeds and only the later verification
  // can fail.
  generous.max_string_bytes = 2 * 1048576;
  Opened opened(image, &generous);
  ASSERT_NE(opened.resource, nullptr) << opened.error.message;
  // Verification takes no limits from the caller. A resource opened with wider limits than the
  // defaults can therefore be usable and still fail here.
  EXPECT_FALSE(yl_form_resource_verify(opened.resource, &opened.error));
  EXPECT_EQ(opened.error.status, YL_FORM_LIMIT_EXCEEDED);
  EXPECT_STREQ(opened.error.message, "form resource string exceeds configured limit");
}

TEST(FormResource, FilesOpenWithThePathAsOrigin) {
  std::string dir = fixture::scratch_directory();
  std::string path = dir + "/main.qres";
  write_bytes(path, sample_image());
  YLFormError error;
  yl_form_error_init(&error);
  YLFormResource* resource = yl_form_resource_open(path.c_str(), nullptr, &error);
  ASSERT_NE(resource, nullptr) << error.message;
  // The origin is the path as given, so later messages and listings name the file.
  EXPECT_EQ(yl_form_resource_origin(resource), path);
  yl_form_resource_close(resource);
  EXPECT_EQ(yl_form_resource_open((dir + "/none.qres").c_str(), nullptr, &error), nullptr);
  EXPECT_EQ(error.status, YL_FORM_IO_ERROR);
  // The end of the message is the system's text for a file that does not exist.
  EXPECT_EQ(error.message, "cannot open '" + dir + "/none.qres': No such file or directory");
  yl_form_error_free(&error);
}

TEST(FormResource, InfoAndDisassemblyDescribeTheResource) {
  Opened opened(sample_image());
  ASSERT_NE(opened.resource, nullptr);
  char id[65];
  yl_form_resource_id_hex(opened.resource, id);
  std::string info = fixture::capture([&](FILE* s) { yl_form_resource_info(opened.resource, s); });
  // The totals come from the sample: 2 + 3 + 2 + 3 + 0 = 10 properties and 1 + 2 = 3 events, with
  // the one unresolved binding counted among the events and again on its own line.
  EXPECT_EQ(info,
            "Qarvi form resource Orders\n  origin: form.qres\n  slots module: app.slots\n  format: 1.7\n"
            "  required GUI ABI: 1.10\n  controls: 5\n  properties: 10\n  events: 3\n"
            "  unresolved optional events: 1\n  bytes: " +
                std::to_string(sample_image().size()) + "\n  id: " + id + "\n");
  std::string listing = fixture::capture([&](FILE* s) { yl_form_resource_disassemble(opened.resource, s); });
  // Children are indented two spaces more than their parent, and properties and events two more
  // than their control. Text is quoted while numbers and booleans are not, and a binding shows its
  // routine kind or "unresolved".
  EXPECT_EQ(listing, std::string(".form Orders\n.slots app.slots\n.format 1.7\n.gui-abi 1.10\n.id ") + id +
                         "\n\n"
                         "control #0 Window mainWindow parent=none children=4\n"
                         "  property title = \"Orders\"\n"
                         "  property width = 640\n"
                         "  event loaded -> app.slots::OnLoaded [procedure]\n"
                         "  control #1 Button okButton parent=0 children=0\n"
                         "    property enabled = true\n"
                         "    property fontSize = 12.5\n"
                         "    property text = \"caf\xC3\xA9\"\n"
                         "    event clicked -> app.slots::OnOk [function]\n"
                         "    event keyDown -> app.other::OnKey optional [unresolved]\n"
                         "  control #2 DatePicker due parent=0 children=0\n"
                         "    property minDate = \"2024-01-01\"\n"
                         "    property value = \"2024-02-29\"\n"
                         "  control #3 Slider volume parent=0 children=0\n"
                         "    property maximum = 10\n"
                         "    property stepSize = 3\n"
                         "    property value = 9\n"
                         "  control #4 SQLite store parent=0 children=0\n");
  // Both printers have the same signature, so one loop covers them. A null resource gives a single
  // line instead of a crash.
  for (auto print : {yl_form_resource_info, yl_form_resource_disassemble})
    EXPECT_EQ(fixture::capture([&](FILE* s) { print(nullptr, s); }), "<invalid Qarvi form resource>\n");
}

TEST(FormResource, BundlesAndTheDispatcherReadFormsThroughTheInstalledServices) {
  // Both hooks are global, so the earlier values are kept and put back at the end for the other
  // tests.
  YLBundleFormChecker previous = yl_bundle_form_checker_install(nullptr);
  const YLFormResourceReader* previous_reader = yl_form_resource_reader_install(nullptr);
  yl_form_resource_services_install();
  // Installing null hands back the checker that the services have just installed and leaves that
  // hook empty until the end. The reader has a call to look it up, so it can stay in place.
  YLBundleFormChecker checker = yl_bundle_form_checker_install(nullptr);
  const YLFormResourceReader* reader = yl_form_resource_reader_installed();
  ASSERT_NE(checker, nullptr);
  ASSERT_NE(reader, nullptr);

  std::vector<uint8_t> image = sample_image();
  YLBundleFormCheck check{};
  EXPECT_TRUE(checker("resources/main.qres", image.data(), image.size(), &check));
  EXPECT_STREQ(check.name, "Orders");
  EXPECT_STREQ(check.slots_module, "app.slots");
  // The checker hands over both strings and its caller releases them with free.
  std::free(check.name);
  std::free(check.slots_module);
  // Byte 100 is in the payload, behind the 96 header bytes, so the checksum is the first thing to
  // fail.
  image[100] ^= 1;
  YLBundleFormCheck failed{};
  EXPECT_FALSE(checker("resources/main.qres", image.data(), image.size(), &failed));
  EXPECT_STREQ(failed.message, "form resource payload CRC-32 mismatch");
  EXPECT_EQ(failed.offset, 56u);
  // After a refusal it is the message that belongs to the caller.
  std::free(failed.message);

  Opened opened(sample_image());
  ASSERT_NE(opened.resource, nullptr);
  // The reader's functions are called directly here, as the dispatcher would call them, and verify
  // accepts a null error record.
  EXPECT_TRUE(reader->verify(opened.resource, nullptr));
  EXPECT_STREQ(reader->name(opened.resource), "Orders");
  EXPECT_EQ(reader->control_count(opened.resource), 5u);
  YLFormReaderControl control{};
  ASSERT_TRUE(reader->control_at(opened.resource, 1, &control));
  EXPECT_STREQ(control.id, "okButton");
  EXPECT_EQ(control.event_count, 2u);
  // The bounds are the same as for the direct accessors: 5 controls make index 5 invalid, and the
  // button's 2 events make index 2 invalid.
  EXPECT_FALSE(reader->control_at(opened.resource, 5, &control));
  YLFormReaderEvent event{};
  ASSERT_TRUE(reader->event_at(opened.resource, 1, 0, &event));
  EXPECT_STREQ(event.event_name, "clicked");
  EXPECT_STREQ(event.slot_routine, "OnOk");
  EXPECT_EQ(event.event_id, 4u);
  EXPECT_EQ(event.resolved, 1);
  EXPECT_FALSE(reader->event_at(opened.resource, 1, 2, &event));

  // Restoring also removes the form layer's reader, which would otherwise stay installed for later
  // tests.
  yl_bundle_form_checker_install(previous);
  yl_form_resource_reader_install(previous_reader);
}

}  // namespace
