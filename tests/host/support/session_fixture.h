// Test support for VM sessions, callbacks and form event dispatch: an application compiled from Qarvi
// sources, linked and opened as a session on a fresh VM the way hosts do it; a guard that enters the
// session's context so a test can make values in the session's runtime; and compiled forms built in
// memory and read through a form reader of their own.
#ifndef QARVI_TESTS_HOST_SUPPORT_SESSION_FIXTURE_H
#define QARVI_TESTS_HOST_SUPPORT_SESSION_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "program/linker.h"
#include "host/form_event_dispatcher.h"
#include "vm/vm.h"
#include "host/vm_session.h"

namespace session_test {

struct Source {
  std::string name;  // file name, e.g. "app.qarvi"
  std::string text;
};

// The sources of the standard application: the primary module "app" (PUBLIC gTotal AS INTEGER and
// gNote; exports Add(a, b), Tally() with a STATIC counter, Echo(value), Divide(a, b), Reset(), the class
// Point and the variable gTotal; Main() returns 7 and is not exported), the library "app.lib"
// (Twice(n), used by Add) and the slots module "app.forms" (slots taking sender, event and form, and
// one taking two parameters).
std::vector<Source> standard_sources();

// A VM, a linker over modules compiled from `sources` and a session over them whose primary module is
// `primary`, all made on the calling thread. `configure` adjusts the VM's configuration before it is
// created. The destructor destroys session, linker and VM in that order; the VM's runtime refuses to go
// while anything of it is alive, so that is also the leak check.
class App {
 public:
  explicit App(const std::vector<Source>& sources = standard_sources(), const char* primary = "app",
               const YLVmSessionConfig* config = nullptr,
               const std::function<void(YLVmConfig&)>& configure = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  YLVm* vm = nullptr;
  YLVmLinker* linker = nullptr;
  YLVmSession* session = nullptr;
  YLVmSessionError create_error{};
};

// Compiles and links `sources` into a fresh linker (NULL after a test failure on any error).
YLVmLinker* link_sources(const std::vector<Source>& sources);

// Enters the session's execution context for the length of a scope.
class Entered {
 public:
  explicit Entered(YLVmSession* session);
  ~Entered();
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;

 private:
  YLExecutionContext* context_;
};

// A session error record that frees itself.
struct Error {
  Error() { yl_vm_session_error_init(&record); }
  ~Error() { yl_vm_session_error_free(&record); }
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  YLVmSessionError* get() { return &record; }
  std::string message() const { return record.message != nullptr ? record.message : ""; }
  std::string code() const { return record.code; }
  YLVmSessionError record;
};

// What a call produced, read from its execution result (which it releases).
struct Outcome {
  bool success = false;
  int exit_code = -1;
  std::string value;    // text of the returned value
  std::string code;     // ERROR code on failure
  std::string message;  // ERROR message on failure
  std::string path;     // ERROR location
  int line = 0, column = 0;
};
Outcome take(YLVmExecutionResult& result);

// ---- Compiled forms built in memory ------------------------------------------------------------------

struct FormEvent {
  std::string name;
  std::string slot_routine;
  std::string slot_module = {};  // empty: the form's slots module
  bool optional = false;
  bool resolved = true;
  uint32_t id = 0;
};

struct FormControl {
  std::string id;
  std::vector<FormEvent> events;
};

struct Form {
  std::string name;
  std::string slots_module;
  std::vector<FormControl> controls;
  bool valid = true;               // what verify answers
  std::string invalid_reason{};    // its reason when invalid ("" gives none)
  int unreadable_control = -1;     // index whose control_at fails
  int unreadable_event = -1;       // index (within control 0) whose event_at fails
  bool grows_after_count = false;  // control 0 reports one more event after the first read
  mutable int control_reads = 0;

  const YLFormResource* resource() const { return reinterpret_cast<const YLFormResource*>(this); }
};

// The reader over Form records.
const YLFormResourceReader* form_reader();

// The standard form "Main" of the slots module "app.forms": MainForm.Load, OkButton.Click,
// OkButton.DoubleClick (optional, slot missing), OkButton.KeyPress (optional, unresolved) and
// NameBox.Changed (slot in module "app").
Form standard_form();

}  // namespace session_test

#endif
