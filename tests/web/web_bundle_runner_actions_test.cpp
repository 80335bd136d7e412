// The web-gui runner's host-action handler, which the show, hide and close built-ins reach while a slot
// runs: a target must name a form of the application (or a SubForm control of its main form), an action
// already queued is queued once, and one slot run queues at most 32 actions. And the message handler's
// refusal of a call without a runner or a session.
#include <gtest/gtest.h>

#include <string>

#include "web/web_bundle_runner_internal.h"

namespace {

using yl_web_runner::YLWebFormAction;
using yl_web_runner::YLWebRunner;

// A runner whose form table holds forms of these names (no resources, no runtimes).
void add_forms(YLWebRunner* runner, int count) {
  for (int i = 0; i < count; ++i) {
    runner->forms.emplace_back();
    runner->forms.back().name = "Form" + std::to_string(i);
  }
}

YLRuntimeStatus act(YLWebRunner* runner, YLHostAction action, const char* target, std::string* reply) {
  char text[128] = "untouched";
  const YLRuntimeStatus status =
      yl_web_runner::web_bundle_host_action(nullptr, action, target, runner, text, sizeof text);
  *reply = text;
  return status;
}

TEST(WebBundleRunnerActions, TargetsMustBeFormsOfTheApplication) {
  YLWebRunner runner;
  add_forms(&runner, 2);
  std::string reply;
  const struct {
    YLWebRunner* runner;
    const char* target;
    std::string reply;
  } refused[] = {
      {&runner, "", "form or subform target is empty"},
      {nullptr, "Form0", "form or subform target is empty"},
      {&runner, "Form9", "form or subform 'Form9' is not part of this application"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(act(c.runner, YL_HOST_ACTION_SHOW_FORM, c.target, &reply), YL_RUNTIME_NOT_FOUND) << c.target;
    EXPECT_EQ(reply, c.reply) << c.target;
  }
  EXPECT_TRUE(runner.actions.empty());
}

TEST(WebBundleRunnerActions, EachActionIsQueuedOnceUnderTheFormsOwnName) {
  YLWebRunner runner;
  add_forms(&runner, 2);
  std::string reply;
  for (const char* target : {"form1", "FORM1", "Form1"})
    EXPECT_EQ(act(&runner, YL_HOST_ACTION_SHOW_FORM, target, &reply), YL_RUNTIME_OK) << target;
  EXPECT_EQ(act(&runner, YL_HOST_ACTION_HIDE_FORM, "form1", &reply), YL_RUNTIME_OK);
  ASSERT_EQ(runner.actions.size(), 2u);
  for (const YLWebFormAction& action : runner.actions) {
    EXPECT_EQ(action.target, "Form1");
    EXPECT_FALSE(action.subform);
  }
  EXPECT_EQ(runner.actions[0].action, YL_HOST_ACTION_SHOW_FORM);
  EXPECT_EQ(runner.actions[1].action, YL_HOST_ACTION_HIDE_FORM);
}

TEST(WebBundleRunnerActions, OneSlotRunQueuesAtMostThirtyTwoActions) {
  YLWebRunner runner;
  add_forms(&runner, 33);
  std::string reply;
  for (int i = 0; i < 32; ++i) {
    const std::string target = "Form" + std::to_string(i);
    ASSERT_EQ(act(&runner, YL_HOST_ACTION_CLOSE_FORM, target.c_str(), &reply), YL_RUNTIME_OK) << target;
  }
  EXPECT_EQ(act(&runner, YL_HOST_ACTION_CLOSE_FORM, "Form32", &reply), YL_RUNTIME_BUSY);
  EXPECT_EQ(reply, "too many form actions in one slot invocation");
  EXPECT_EQ(runner.actions.size(), 32u);
}

TEST(WebBundleRunnerActions, TheMessageHandlerNeedsARunnerWithASession) {
  YLWebRunner runner;  // no session
  for (YLWebRunner* user_data : {static_cast<YLWebRunner*>(nullptr), &runner}) {
    char* response = reinterpret_cast<char*>(1);
    size_t length = 7;
    YLWebError error;
    yl_web_error_init(&error);
    EXPECT_EQ(yl_web_runner::web_bundle_message_handler(user_data, "{}", 2, &response, &length, &error),
              YL_WEB_INVALID_ARGUMENT);
    EXPECT_EQ(response, nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_STREQ(error.code, "YLW8001");
    EXPECT_STREQ(error.message, "invalid Qarvi web bridge invocation");
    yl_web_error_free(&error);
    EXPECT_EQ(yl_web_runner::web_bundle_message_handler(user_data, "{}", 2, &response, &length, nullptr),
              YL_WEB_INVALID_ARGUMENT);
  }
}

}  // namespace
