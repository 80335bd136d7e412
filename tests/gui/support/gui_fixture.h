// Test support for the native GUI runtime: forms described as tables of controls, compiled into resource
// images in memory; a headless runtime over a session of Qarvi slot routines that log what they see into
// the PUBLIC gLog; a fake clock the tests move by hand; and the runtime's trace lines caught in memory.
#ifndef QARVI_TESTS_GUI_SUPPORT_GUI_FIXTURE_H
#define QARVI_TESTS_GUI_SUPPORT_GUI_FIXTURE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "forms/form_resource.h"
#include "gui/gui_events.h"
#include "gui/gui_form.h"
#include "gui/gui_lifecycle.h"
#include "gui/gui_runtime.h"
#include "gui/gui_services.h"
#include "host/support/session_fixture.h"

namespace gui_test {

struct Property {
  std::string name;
  uint32_t type;  // YL_GUI_PROPERTY_*
  std::string text{};
  int64_t integer = 0;
  double number = 0;
  bool flag = false;
};
Property text(const std::string& name, const std::string& value);
Property integer(const std::string& name, int64_t value);
Property number(const std::string& name, double value);
Property flag(const std::string& name, bool value);

struct Event {
  std::string name;     // such as "clicked"
  std::string routine;  // a routine of the slots module
};

struct Control {
  std::string id;
  uint32_t type;    // YL_GUI_TYPE_*
  int parent = -1;  // index of the parent, -1 for the root
  std::vector<Property> properties{};
  std::vector<Event> events{};
};

// The Qarvi source of the slots module "gui.slots" every fixture form binds to.
const char* slots_source();

// A compiled form "Main" of the slots module "gui.slots" holding `controls` in their order.
std::vector<uint8_t> form_image(const std::vector<Control>& controls, const std::string& name = "Main");

// An opened resource that closes itself.
struct Resource {
  explicit Resource(const std::vector<Control>& controls, const std::string& name = "Main");
  ~Resource();
  Resource(const Resource&) = delete;
  Resource& operator=(const Resource&) = delete;
  YLFormResource* get() const { return resource; }
  YLFormResource* resource = nullptr;
};

// A GUI error record that frees itself.
struct Error {
  Error() { yl_gui_error_init(&record); }
  ~Error() { yl_gui_error_free(&record); }
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  YLGuiError* get() { return &record; }
  std::string message() const { return record.message != nullptr ? record.message : ""; }
  YLGuiError record;
};

// A runtime over the slot module's session, headless unless another backend is asked for, with the fake
// clock at 1000 ms and tracing into memory. Forms made through form() are destroyed with it.
class Gui {
 public:
  explicit Gui(bool trace = true, YLGuiBackend backend = YL_GUI_BACKEND_HEADLESS);
  ~Gui();
  Gui(const Gui&) = delete;
  Gui& operator=(const Gui&) = delete;

  // A form of `controls` (NULL after a test failure when it cannot be made).
  YLGuiForm* form(const std::vector<Control>& controls, const std::string& name = "Main");
  // What the slots logged so far, "" when nothing.
  std::string log();
  // Sets a LOGICAL PUBLIC variable of the slots module.
  void set_flag(const char* name, bool value);
  // The trace lines written so far.
  std::string trace();
  void advance(uint64_t ms) { now += ms; }
  // The text of `key` in a control's or the form's bridge map, "<absent>" when it has none.
  std::string bridge(const YLGuiControl* control, const char* key);
  std::string bridge(const YLGuiForm* form, const char* key);

  session_test::App app;
  YLGuiRuntime* runtime = nullptr;
  uint64_t now = 1000;

 private:
  std::vector<YLGuiForm*> forms_;
  char* trace_buffer_ = nullptr;
  size_t trace_size_ = 0;
  FILE* trace_stream_ = nullptr;
};

}  // namespace gui_test

#endif
