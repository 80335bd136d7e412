// Form compilation: a form source and its slots module into a compiled resource, in memory and through
// files, stopping at the first failing step; a compiled resource drives the form event dispatcher.
#include "forms/form_compile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "host/form_event_dispatcher.h"
#include "host/support/session_fixture.h"
#include "support/module_fixture.h"
#include "support/process_runner.h"

namespace {

const char* const kForm = R"({"formatVersion": 1, "name": "Main", "slotsModule": "app.forms",
  "id": "mainForm", "type": "Window", "events": {"loaded": "FormLoad"},
  "children": [{"id": "okButton", "type": "Button",
                "events": {"clicked": "OkClick", "doubleClicked": {"slot": "Later", "optional": true}}},
               {"id": "volume", "type": "Slider", "properties": {"maximum": 10}}]})";

std::string slots_source() {
  for (const session_test::Source& source : session_test::standard_sources())
    if (source.text.find("MODULE app.forms") != std::string::npos) return source.text;
  // ADD_FAILURE marks the test failed without returning, which a function with a return value
  // needs, since the fatal assertions only work in void functions.
  ADD_FAILURE() << "the standard application has no app.forms";
  return "";
}

// The stream is a temporary, so the file is flushed and closed when the statement ends and the
// compiler can read it at once. Writing to the same path again replaces the old text.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct Error {
  Error() { yl_form_error_init(&record); }
  ~Error() { yl_form_error_free(&record); }
  std::string message() const { return record.message != nullptr ? record.message : ""; }
  YLFormError record;
};

TEST(FormCompile, CompiledFilesDriveTheFormEventDispatcher) {
  std::string dir = fixture::scratch_directory();
  write_text(dir + "/main.qform", kForm);
  write_text(dir + "/forms.qarvi", slots_source());
  // Nothing here creates the out directory, so the compiler has to make it before writing the
  // resource.
  std::string output = dir + "/out/main.qres";
  Error error;
  ASSERT_TRUE(yl_form_compile_files((dir + "/main.qform").c_str(), (dir + "/forms.qarvi").c_str(),
                                    output.c_str(), nullptr, &error.record))
      << error.message();
  YLFormResource* resource = yl_form_resource_open(output.c_str(), nullptr, &error.record);
  ASSERT_NE(resource, nullptr) << error.message();

  // Installing null returns the reader that was in place. It must be kept before the form services
  // install their own, so that the end of the test can put it back.
  const YLFormResourceReader* previous = yl_form_resource_reader_install(nullptr);
  yl_form_resource_services_install();
  session_test::App app;
  ASSERT_NE(app.session, nullptr) << app.create_error.message;
  session_test::Error session_error;
  YLFormEventDispatcher* dispatcher =
      yl_form_event_dispatcher_create(app.session, resource, session_error.get());
  ASSERT_NE(dispatcher, nullptr) << session_error.message();
  struct Case {
    const char* control;
    const char* event;
    bool invoked;
    std::string value;
  } cases[] = {
      {"okButton", "clicked", true, "[\"OkClick\", NULL, NULL, NULL]"},
      {"mainForm", "loaded", true, "[\"FormLoad\", NULL, NULL, NULL]"},
      {"okButton", "doubleClicked", false, ""},
  };
  for (const Case& c : cases) {
    YLFormDispatchResult result;
    yl_form_dispatch_result_init(&result);
    // A status of 0 is expected in the doubleClicked row too: an optional slot that was not found
    // is no error, it only leaves invoked at 0.
    EXPECT_EQ(yl_form_event_dispatcher_dispatch(dispatcher, c.control, c.event, nullptr, nullptr, nullptr,
                                                &result, session_error.get()),
              0u)
        << c.event << ": " << session_error.message();
    EXPECT_EQ(result.invoked != 0, c.invoked) << c.event;
    // The outcome is taken before the result that holds the execution is freed.
    session_test::Outcome outcome = session_test::take(result.execution);
    if (c.invoked) {
      EXPECT_EQ(outcome.value, c.value) << c.event;
    }
    yl_form_dispatch_result_free(&result);
  }
  // The dispatcher was built on the session and the resource, so it goes first, while both still
  // exist. The session follows when app leaves scope.
  yl_form_event_dispatcher_destroy(dispatcher);
  yl_form_resource_reader_install(previous);
  yl_form_resource_close(resource);
}

TEST(FormCompile, StopsAtTheFirstFailingStepAndWritesNothing) {
  std::string dir = fixture::scratch_directory();
  std::string form = dir + "/main.qform";
  std::string slots = dir + "/forms.qarvi";
  std::string output = dir + "/main.qres";
  write_text(form, kForm);
  // This module has FormLoad with its three parameters but no OkClick. Later is missing as well,
  // but it is optional, so the error must name OkClick.
  write_text(
      slots,
      "MODULE app.forms\nEXPORT PROCEDURE FormLoad\nPROCEDURE FormLoad(sender, event, form)\nENDPROC\n");
  Error error;
  EXPECT_FALSE(yl_form_compile_files(form.c_str(), slots.c_str(), output.c_str(), nullptr, &error.record));
  EXPECT_EQ(error.record.status, YL_FORM_SLOT_MISSING);
  EXPECT_EQ(error.message(), "required slot 'OkClick' for okButton.clicked was not found");
  EXPECT_EQ(error.record.line, 4u);
  EXPECT_EQ(access(output.c_str(), F_OK), -1);

  // The slots file still lacks OkClick, so both inputs are now bad. Getting the schema error shows
  // that the form is checked before its slots are bound.
  write_text(form, "{\"formatVersion\": 2}");
  EXPECT_FALSE(yl_form_compile_files(form.c_str(), slots.c_str(), output.c_str(), nullptr, &error.record));
  EXPECT_EQ(error.record.status, YL_FORM_SCHEMA_ERROR) << error.message();
  EXPECT_FALSE(yl_form_compile_files((dir + "/none.qform").c_str(), slots.c_str(), output.c_str(), nullptr,
                                     &error.record));
  EXPECT_EQ(error.record.status, YL_FORM_IO_ERROR);
  EXPECT_EQ(access(output.c_str(), F_OK), -1);
}

TEST(FormCompile, InMemoryChecksItsArgumentsAndDecodesWhatItEncoded) {
  std::string slots = slots_source();
  Error error;
  // Both sources are passed with explicit lengths, and the form's origin becomes the origin of the
  // resource.
  YLFormResource* resource = yl_form_compile_memory("main.qform", kForm, std::strlen(kForm), "forms.qarvi",
                                                    slots.data(), slots.size(), nullptr, &error.record);
  ASSERT_NE(resource, nullptr) << error.message();
  EXPECT_STREQ(yl_form_resource_origin(resource), "main.qform");
  std::string info = fixture::capture([&](FILE* stream) { yl_form_resource_info(resource, stream); });
  EXPECT_NE(info.find("required GUI ABI: 1.10"), std::string::npos) << info;  // it holds a Slider
  yl_form_resource_close(resource);

  // Each row spoils one argument and leaves the others usable. The slots text "x" is no module,
  // yet the argument error is expected, so these checks come before any source is read.
  struct Case {
    const char* origin;
    const char* form;
    size_t form_length;
    const char* slots_origin;
    const char* slots;
  } refused[] = {
      {"", kForm, std::strlen(kForm), "s", "x"},
      {nullptr, kForm, std::strlen(kForm), "s", "x"},
      {"f", nullptr, 1, "s", "x"},
      {"f", kForm, 0, "s", "x"},
      {"f", kForm, std::strlen(kForm), "", "x"},
      {"f", kForm, std::strlen(kForm), nullptr, "x"},
      {"f", kForm, std::strlen(kForm), "s", nullptr},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(yl_form_compile_memory(c.origin, c.form, c.form_length, c.slots_origin, c.slots, 1, nullptr,
                                     &error.record),
              nullptr);
    EXPECT_STREQ(error.record.code, "YLF7001");
    EXPECT_EQ(error.message(), "invalid in-memory form compilation argument");
  }
  // The slots length is the binding's to judge.
  EXPECT_EQ(yl_form_compile_memory("f", kForm, std::strlen(kForm), "s", "", 0, nullptr, &error.record),
            nullptr);
  EXPECT_EQ(error.message(), "slot source is empty");
}

}  // namespace
