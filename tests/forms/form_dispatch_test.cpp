// A compiled form resource drives the form event dispatcher through the reader the form layer installs:
// its bindings reach their slots in the session's modules.
#include <gtest/gtest.h>

#include <string>

#include "forms/form_resource.h"
#include "forms/support/qres_builder.h"
#include "host/form_event_dispatcher.h"
#include "host/support/session_fixture.h"

namespace {

using namespace session_test;

TEST(FormDispatch, ResourceBindingsReachTheirSlots) {
  fixture::Payload p;
  // The payload opens with the form name, the slots module and the control count, which must match
  // the two control records below and the 2 given to seal_resource.
  p.str("Main").str("app.forms").u32(2);
  // The arguments are index, parent index, type, child count and id. The property count follows,
  // here 0, and then the event count with its bindings.
  p.control(0, YL_FORM_NO_PARENT, YL_GUI_TYPE_WINDOW, 1, "mainForm").u32(0);
  p.u32(1).event("loaded", 1, "app.forms", "FormLoad", 0, 1, YL_FORM_ROUTINE_FUNCTION, 3);
  p.control(1, 0, YL_GUI_TYPE_BUTTON, 0, "okButton").u32(0);
  p.u32(2).event("clicked", 4, "app.forms", "OkClick", 0, 1, YL_FORM_ROUTINE_FUNCTION, 3);
  // Marked optional and unresolved, with no routine kind and 0 parameters, this binding is valid
  // in a resource although no slot stands behind it.
  p.event("doubleClicked", 5, "app.forms", "Missing", 1, 0, YL_FORM_ROUTINE_UNRESOLVED, 0);
  // GUI minor version 7 is enough for a Window and a Button.
  std::vector<uint8_t> image = fixture::seal_resource(p, 7, 2);
  YLFormError form_error;
  yl_form_error_init(&form_error);
  YLFormResource* resource =
      yl_form_resource_open_memory("main.qres", image.data(), image.size(), nullptr, &form_error);
  ASSERT_NE(resource, nullptr) << form_error.message;

  // The previous reader is saved before the form layer installs its own and is restored at the
  // end.
  const YLFormResourceReader* previous = yl_form_resource_reader_install(nullptr);
  yl_form_resource_services_install();
  App app;
  ASSERT_NE(app.session, nullptr) << app.create_error.message;
  Error error;
  YLFormEventDispatcher* dispatcher = yl_form_event_dispatcher_create(app.session, resource, error.get());
  ASSERT_NE(dispatcher, nullptr) << error.message();
  // One binding of the window plus two of the button: the unresolved one counts too.
  EXPECT_EQ(yl_form_event_dispatcher_binding_count(dispatcher), 3u);
  // The MAINFORM and Loaded row shows that control and event names are matched without regard to
  // case.
  struct Case {
    const char* control;
    const char* event;
    bool invoked;
    std::string value;
  } cases[] = {
      {"okButton", "clicked", true, "[\"OkClick\", NULL, NULL, NULL]"},
      {"MAINFORM", "Loaded", true, "[\"FormLoad\", NULL, NULL, NULL]"},
      {"okButton", "doubleClicked", false, ""},
  };
  for (const Case& c : cases) {
    YLFormDispatchResult result;
    yl_form_dispatch_result_init(&result);
    EXPECT_EQ(yl_form_event_dispatcher_dispatch(dispatcher, c.control, c.event, nullptr, nullptr, nullptr,
                                                &result, error.get()),
              0u)
        << c.event << ": " << error.message();
    // The optional binding without a slot still counts as handled; only invoked tells it from a
    // call that ran.
    EXPECT_TRUE(result.handled) << c.event;
    EXPECT_EQ(result.invoked != 0, c.invoked) << c.event;
    Outcome outcome = take(result.execution);
    if (c.invoked) {
      EXPECT_EQ(outcome.value, c.value) << c.event;
    }
    yl_form_dispatch_result_free(&result);
  }
  // The dispatcher uses the resource, so it is destroyed before the resource is closed.
  yl_form_event_dispatcher_destroy(dispatcher);
  yl_form_resource_reader_install(previous);
  yl_form_resource_close(resource);
  yl_form_error_free(&form_error);
}

}  // namespace
