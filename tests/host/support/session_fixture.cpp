/*
 * Builds the programs, forms and VM that the session tests run on, all in memory. Sources are
 * compiled and linked, and App creates a session from the linker on a VM of its own; its
 * destructor takes them down again and reports anything still alive as a test failure. Forms need
 * no compiled file: the reader callbacks cast the opaque resource pointer back to a Form and
 * answer from its fields, some of which make chosen reads fail. take turns a run's result into
 * plain strings to compare.
 */
#include "host/support/session_fixture.h"

#include <cstring>

#include "cli/compile_driver.h"
#include "program/bytecode_module.h"
#include "support/entered_runtime.h"

namespace session_test {

namespace {

// Add keeps its total between calls: after Reset, Add(2, 3) returns 2 * 2 + 3 = 7, and the same
// call again returns 14. Main writes gNote, so a test can tell whether the entry has run.
constexpr const char* kAppSource = R"(MODULE app VERSION "1.0.0"
IMPORT FUNCTION Twice FROM app.lib
EXPORT FUNCTION Add
EXPORT FUNCTION Tally
EXPORT FUNCTION Echo
EXPORT FUNCTION Divide
EXPORT PROCEDURE Reset
EXPORT FUNCTION Shared
EXPORT CLASS Point
EXPORT PUBLIC gTotal

PUBLIC gTotal AS INTEGER, gNote

CLASS Point
  PROPERTY X = 0
ENDCLASS

FUNCTION Add(a, b)
  gTotal = gTotal + Twice(a) + b
  RETURN gTotal
ENDFUNC

FUNCTION Tally()
  STATIC calls
  IF calls == NULL
    calls = 0
  ENDIF
  calls = calls + 1
  RETURN calls
ENDFUNC

FUNCTION Echo(value)
  RETURN value
ENDFUNC

FUNCTION Divide(a, b)
  RETURN a / b
ENDFUNC

PROCEDURE Reset()
  gTotal = 0
  gNote = "reset"
ENDPROC

FUNCTION Shared(sender, event, form)
  RETURN ["Shared", sender, event, form]
ENDFUNC

FUNCTION Main()
  gNote = "entry ran"
  RETURN 7
ENDFUNC
)";

constexpr const char* kLibSource = R"(MODULE app.lib VERSION "1.0.0"
EXPORT FUNCTION Twice

FUNCTION Twice(n)
  RETURN n * 2
ENDFUNC
)";

// Besides the two working slots it holds bad ones: Boom fails when run, TwoArgs takes one
// parameter too few, and Panel is an export that cannot be called.
constexpr const char* kFormsSource = R"(MODULE app.forms VERSION "1.0.0"
EXPORT FUNCTION FormLoad
EXPORT FUNCTION OkClick
EXPORT FUNCTION Boom
EXPORT FUNCTION TwoArgs
EXPORT CLASS Panel

CLASS Panel
  PROPERTY Title = ""
ENDCLASS

FUNCTION FormLoad(sender, event, form)
  RETURN ["FormLoad", sender, event, form]
ENDFUNC

FUNCTION OkClick(sender, event, form)
  RETURN ["OkClick", sender, event, form]
ENDFUNC

FUNCTION Boom(sender, event, form)
  LOCAL zero
  zero = 0
  RETURN 1 / zero
ENDFUNC

FUNCTION TwoArgs(sender, event)
  RETURN NULL
ENDFUNC
)";

// Works only for pointers made from a live Form, since nothing in the pointer tells what it refers
// to.
const Form& form_of(const YLFormResource* resource) {
  return *reinterpret_cast<const Form*>(resource);
}

bool form_verify(const YLFormResource* resource, char** message) {
  const Form& form = form_of(resource);
  // The reason is a heap copy that the receiver has to free. Without a reason *message is left
  // untouched.
  if (!form.valid && !form.invalid_reason.empty()) *message = strdup(form.invalid_reason.c_str());
  return form.valid;
}

const char* form_name(const YLFormResource* resource) {
  return form_of(resource).name.c_str();
}

const char* form_slots_module(const YLFormResource* resource) {
  return form_of(resource).slots_module.c_str();
}

uint64_t form_control_count(const YLFormResource* resource) {
  return form_of(resource).controls.size();
}

bool form_control_at(const YLFormResource* resource, uint64_t index, YLFormReaderControl* out) {
  const Form& form = form_of(resource);
  if (index >= form.controls.size() || static_cast<int>(index) == form.unreadable_control) return false;
  const FormControl& control = form.controls[index];
  out->id = control.id.c_str();
  out->event_count = static_cast<uint32_t>(control.events.size());
  // The first read of control 0 gives the true count and later reads one more: MainForm reports 1
  // event, then 2. Reads are counted only when the form is set to grow.
  if (index == 0 && form.grows_after_count && form.control_reads++ > 0) out->event_count += 1;
  return true;
}

bool form_event_at(const YLFormResource* resource, uint64_t control, uint64_t index, YLFormReaderEvent* out) {
  const Form& form = form_of(resource);
  if (control >= form.controls.size()) return false;
  const std::vector<FormEvent>& events = form.controls[control].events;
  if (control == 0 && static_cast<int>(index) == form.unreadable_event) return false;
  /* A table that grew after it was counted repeats its last event. */
  if (index >= events.size() && !(form.grows_after_count && !events.empty())) return false;
  // An index past the end is clamped to the last event, so index 1 of the grown MainForm table
  // gives Load again.
  const FormEvent& event = events[index < events.size() ? index : events.size() - 1];
  out->event_name = event.name.c_str();
  out->event_id = event.id;
  out->slot_module = event.slot_module.c_str();
  out->slot_routine = event.slot_routine.c_str();
  out->optional = event.optional ? 1 : 0;
  out->resolved = event.resolved ? 1 : 0;
  return true;
}

// Filled by position, so the order must match the fields of YLFormResourceReader.
constexpr YLFormResourceReader kFormReader = {form_verify,        form_name,       form_slots_module,
                                              form_control_count, form_control_at, form_event_at};

}  // namespace

std::vector<Source> standard_sources() {
  return {{"app.qarvi", kAppSource}, {"app_lib.qarvi", kLibSource}, {"app_forms.qarvi", kFormsSource}};
}

YLVmLinker* link_sources(const std::vector<Source>& sources) {
  YLVmLinkError link_error;
  yl_vm_link_error_init(&link_error);
  YLVmLinker* linker = yl_vm_linker_create(nullptr, &link_error);
  EXPECT_NE(linker, nullptr);
  for (const Source& source : sources) {
    YLBytecodeModule* module = yl_driver_compile_module_memory(source.name.c_str(), source.text.data(),
                                                               source.text.size(), nullptr, nullptr);
    EXPECT_NE(module, nullptr) << source.name << " does not compile";
    // Failures are recorded and the loop goes on, so one run reports every source that does not
    // compile.
    if (module == nullptr || linker == nullptr) continue;
    EXPECT_EQ(yl_vm_linker_add_module(linker, module, &link_error), 0u) << source.name;
    // The module is freed as soon as it has been added, whether or not the linker accepted it.
    yl_bytecode_module_free(module);
  }
  if (linker != nullptr) {
    EXPECT_EQ(yl_vm_linker_link(linker, &link_error), 0u);
  }
  if (link_error.message != nullptr) ADD_FAILURE() << link_error.message;
  yl_vm_link_error_free(&link_error);
  return linker;
}

App::App(const std::vector<Source>& sources, const char* primary, const YLVmSessionConfig* config,
         const std::function<void(YLVmConfig&)>& configure) {
  yl_vm_session_error_init(&create_error);
  YLVmConfig vm_config;
  yl_vm_config_init(&vm_config);
  // Runs after the defaults are set and before the VM is created, so a test changes only the
  // fields it names.
  if (configure) configure(vm_config);
  YLRuntimeStatus status = YL_RUNTIME_INTERNAL_ERROR;
  vm = yl_vm_create(&vm_config, &status);
  EXPECT_NE(vm, nullptr) << "VM status " << status;
  linker = link_sources(sources);
  // May be null; tests check it first and print create_error, which the destructor frees.
  session = yl_vm_session_create(vm, linker, primary, config, &create_error);
}

App::~App() {
  // The session goes first, since it was created from the VM and the linker. A dispatcher a test
  // forgot to destroy shows up here as a status other than 0.
  EXPECT_EQ(yl_vm_session_destroy(session, nullptr), 0u);
  yl_vm_linker_destroy(linker);
  yl_vm_session_error_free(&create_error);
  /* The VM's runtime refuses destruction while anything of it is alive: the leak check. */
  EXPECT_EQ(yl_vm_destroy(vm), 0u);
}

Entered::Entered(YLVmSession* session) : context_(yl_vm_session_context(session)) {
  EXPECT_EQ(yl_execution_context_enter(context_), YL_RUNTIME_OK);
}

Entered::~Entered() {
  EXPECT_EQ(yl_execution_context_leave(context_), YL_RUNTIME_OK);
}

Outcome take(YLVmExecutionResult& result) {
  Outcome outcome;
  outcome.success = result.success;
  outcome.exit_code = result.exit_code;
  // Only a failed run with an error value fills the code, message and location; in every other
  // case the value is kept as text.
  if (const YLRuntimeError* error = yl_value_as_error(&result.value); !result.success && error != nullptr) {
    outcome.code = error->code;
    outcome.message = error->message != nullptr ? error->message : "";
    outcome.path = error->location.path != nullptr ? error->location.path : "";
    outcome.line = error->location.line;
    outcome.column = error->location.column;
  } else {
    outcome.value = fixture::text_of(result.value);
  }
  // Must follow the copying above, because `error` points into the value that is freed here.
  yl_vm_execution_result_free(&result);
  return outcome;
}

const YLFormResourceReader* form_reader() {
  return &kFormReader;
}

// Tests reach into this form by index, so the order matters: controls[1] is OkButton, its
// events[0] Click and events[1] DoubleClick. Neither Gone nor Typed exists in app.forms, which is
// allowed only because both events are optional. Changed names the module app and so finds Shared
// outside app.forms.
Form standard_form() {
  Form form{"Main", "app.forms", {}};
  form.controls = {
      {"MainForm", {{"Load", "FormLoad"}}},
      {"OkButton",
       {{"Click", "OkClick", "", false, true, 1},
        {"DoubleClick", "Gone", "", true, true, 2},
        {"KeyPress", "Typed", "", true, false, 3}}},
      {"NameBox", {{"Changed", "Shared", "app", false, true, 4}}},
  };
  return form;
}

}  // namespace session_test
