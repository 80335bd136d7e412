// The automatic widget variables of every control kind through real slots: a slot that assigns a
// variable patches the page byte for byte as one that sets the control, creation starts NULL variables
// from the controls and refuses incompatible ones, and Image controls serve their pictures as assets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "forms/form_resource.h"
#include "forms/support/qres_builder.h"
#include "host/support/session_fixture.h"
#include "runtime/json.h"
#include "support/process_runner.h"
#include "web/support/form_fixtures.h"
#include "web/web_form_runtime.h"

namespace {

using session_test::App;
using session_test::Source;

// The name ties three places together: the MODULE line of kSlots, the slot references written into
// the form resource, and the app.forms:: prefix in the creation errors the tests compare. Changing
// it here alone breaks all of them.
constexpr const char* kModule = "app.forms";

// Each public variable after gMode and gPath has the name of a control in widget_form, and that
// shared name is what pairs the two. Act runs the branch that gMode names; a mode without a
// branch, such as "none", changes nothing, which the tests use to see what an idle event sends.
// The .control and .variable branches come in pairs that must reach the same end state. Echo
// starts from "stale" and writes "seen" only if the variable already equals the event's value when
// the slot runs.
constexpr const char* kSlots = R"(MODULE app.forms VERSION "1.0.0"
EXPORT FUNCTION Act
EXPORT FUNCTION Echo
EXPORT PUBLIC gMode
EXPORT PUBLIC gPath
EXPORT PUBLIC colour
EXPORT PUBLIC fruit
EXPORT PUBLIC tree
EXPORT PUBLIC grid
EXPORT PUBLIC chart
EXPORT PUBLIC logo
EXPORT PUBLIC sock
EXPORT PUBLIC day
EXPORT PUBLIC volume

PUBLIC gMode, gPath, colour, fruit, tree, grid, chart, logo, sock, day, volume

FUNCTION Echo(sender, event, form)
  LOCAL seen
  seen = "stale"
  IF sender["Id"] == "volume" AND volume == event["Value"]
    seen = "seen"
  ENDIF
  IF sender["Id"] == "day" AND day == event["Value"]
    seen = "seen"
  ENDIF
  form["act"]["Text"] = sender["Id"] + " " + seen
  RETURN NULL
ENDFUNC

FUNCTION Act(sender, event, form)
  IF gMode == "colour.control"
    form["colour"]["SelectedIndex"] = 2
  ELSEIF gMode == "colour.variable"
    colour = "blue"
  ELSEIF gMode == "fruit.control"
    form["fruit"]["SelectedIndex"] = 2
  ELSEIF gMode == "fruit.variable"
    fruit = ["plum"]
  ELSEIF gMode == "tree.control"
    form["tree"]["SelectedPath"] = "root/child"
  ELSEIF gMode == "tree.variable"
    tree = ["root/child"]
  ELSEIF gMode == "grid.control"
    form["grid"]["Rows"] = "x|y"
  ELSEIF gMode == "grid.variable"
    grid = [["x", "y"]]
  ELSEIF gMode == "day.control"
    form["day"]["Value"] = "2024-03-01"
  ELSEIF gMode == "day.variable"
    day = "2024-03-01"
  ELSEIF gMode == "volume.control"
    form["volume"]["Value"] = 8
  ELSEIF gMode == "volume.variable"
    volume = 8
  ELSEIF gMode == "chart"
    chart.SetTitle("Q2")
  ELSEIF gMode == "picture"
    logo.SetImage(gPath, .T.)
  ELSEIF gMode == "chart.bridge"
    form["chart"]["__QarviGraphValue"].SetTitle("Q3")
  ELSEIF gMode == "sock.url"
    form["act"]["Text"] = sock.Url
  ELSEIF gMode == "grid.inplace"
    grid[1][1] = "z"
  ELSEIF gMode == "chart.broken"
    chart = "none"
  ELSEIF gMode == "sock.broken"
    sock = 1
  ELSEIF gMode == "grid.broken"
    grid = [[1]]
  ELSEIF gMode == "day.bad"
    day = "2024-02-30"
  ELSEIF gMode == "volume.bad"
    volume = 5
  ENDIF
  RETURN NULL
ENDFUNC
)";

// The explicit length is needed because the literal holds NUL bytes, at which the plain
// constructor would stop. The 16 bytes are the 8 of the PNG signature, 4 of chunk length and the 4
// letters of IHDR, so there is a header but no image data.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
// Shares the first 16 bytes with kPng and adds the 6 of "-other", hence 22. The two pictures
// differ only in that tail, so a served asset can be told apart by its bytes.
const std::string kOtherPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR-other", 22);

// Binary mode keeps the \r\n of the PNG signature unchanged on every platform. The stream is a
// temporary, so the file is flushed and closed when the statement ends and a reader may open it
// straight after the call.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

using web_test::fixture_text;

// What a test changes in the widget form: the bytes of the Image's file, the Graph's point limit and the
// WebSocketClient's URL and auto-connect flag.
struct FormOptions {
  // Written to disk by the WidgetForm constructor, not stored in the resource, which carries only
  // the file's path.
  std::string picture_bytes = kPng;
  int64_t max_points = 1000;
  std::string url = "ws://127.0.0.1:8080/";
  // Off by default, so an ordinary form can be created with no server listening behind its URL.
  bool auto_connect = false;
};

// A window with one control of every kind that has a variable, and a button that runs Act.
std::vector<uint8_t> widget_form(const std::string& picture, const FormOptions& options) {
  // The payload is purely sequential, so the counts must match what follows. The 11 announces the
  // controls with ids 0 to 10. After each control comes the number of its properties, then the
  // properties, then the number of its events, then the events. Adding a property or control
  // without raising its count shifts everything read after it.
  fixture::Payload p;
  p.str("Main").str(kModule).u32(11);
  p.control(0, YL_FORM_NO_PARENT, YL_GUI_TYPE_WINDOW, 10, "mainForm").u32(0).u32(0);
  p.control(1, 0, YL_GUI_TYPE_COMBOBOX, 0, "colour").u32(2);
  // Index 1 starts the selection at green, so both the slot's "blue" (index 2) and the page's
  // "red" (index 0) are real changes.
  p.text_property("items", "red\ngreen\nblue").integer_property("selectedIndex", 1).u32(0);
  p.control(2, 0, YL_GUI_TYPE_LISTBOX, 0, "fruit").u32(2);
  // The leading spaces and the empty line are deliberate. Blank lines do not count as items, so
  // apple is 0, pear 1 and plum 2, the index the fruit cases expect.
  p.text_property("items", "  apple\n\npear\nplum").integer_property("selectedIndex", 0).u32(0);
  // A tab marks one level of depth, which makes child a node below root with the path root/child.
  p.control(3, 0, YL_GUI_TYPE_TREEVIEW, 0, "tree").u32(1).text_property("items", "root\n\tchild").u32(0);
  p.control(4, 0, YL_GUI_TYPE_TABLEVIEW, 0, "grid").u32(2);
  // Untidy on purpose: cells are trimmed, the \r and the blank line vanish, and the closing bar
  // leaves an empty last cell. The text therefore becomes the two rows ["a","b"] and ["c",""], as
  // the in-place grid case shows.
  p.text_property("columns", "A\nB").text_property("rows", " a | b \r\n\n c|").u32(0);
  p.control(5, 0, YL_GUI_TYPE_GRAPH, 0, "chart").u32(3).number_property("lineWidth", 3);
  p.integer_property("maxPoints", options.max_points).text_property("title", "Sales").u32(0);
  p.control(6, 0, YL_GUI_TYPE_IMAGE, 0, "logo").u32(2);
  p.text_property("alternateText", "Our logo").text_property("source", picture).u32(0);
  p.control(7, 0, YL_GUI_TYPE_WEBSOCKETCLIENT, 0, "sock").u32(2);
  p.boolean_property("autoConnect", options.auto_connect ? 1 : 0).text_property("url", options.url).u32(0);
  p.control(8, 0, YL_GUI_TYPE_DATEPICKER, 0, "day").u32(2);
  // A leap day, so the neighbouring text 2024-02-30 looks like a date but names none, while
  // 2024-03-01 is the next valid day.
  p.text_property("minDate", "2024-01-01").text_property("value", "2024-02-29");
  p.u32(1).event("dateChanged", 33, kModule, "Echo", 0, 1, YL_FORM_ROUTINE_FUNCTION, 3);
  p.control(9, 0, YL_GUI_TYPE_SLIDER, 0, "volume").u32(3);
  // With a step of 2 up to 10, the values 4, 6 and 8 used by the tests are on the grid and 5 falls
  // between two steps, which makes it a well-typed but unacceptable value.
  p.integer_property("maximum", 10).integer_property("stepSize", 2).integer_property("value", 4);
  p.u32(1).event("valueChanged", 34, kModule, "Echo", 0, 1, YL_FORM_ROUTINE_FUNCTION, 3);
  p.control(10, 0, YL_GUI_TYPE_BUTTON, 0, "act").u32(0);
  p.u32(1).event("clicked", 4, kModule, "Act", 0, 1, YL_FORM_ROUTINE_FUNCTION, 3);
  return fixture::seal_resource(p, 10, 11);
}

// The widget form over its slots module, with module variables preset (JSON texts) before creation.
using Presets = std::vector<std::pair<const char*, const char*>>;

// Owns a complete setup for one runtime: picture file, resource, session and trace stream.
// Construction never fails a test by itself; a test checks runtime() for null and prints
// creation_error(). Each test case makes its own instance, so variables changed by one slot cannot
// leak into the next case.
class WidgetForm {
 public:
  explicit WidgetForm(const Presets& presets = {}, const FormOptions& options = {}) {
    yl_form_resource_services_install();
    directory_ = fixture::scratch_directory();
    picture_ = directory_ + "/logo.png";
    // The picture has to be on disk before the runtime is created, since creation loads it into
    // the logo variable.
    write_file(picture_, options.picture_bytes);
    image_ = widget_form(picture_, options);
    yl_form_error_init(&form_error_);
    resource_ =
        yl_form_resource_open_memory("main.qres", image_.data(), image_.size(), nullptr, &form_error_);
    app_ = std::make_unique<App>(std::vector<Source>{{"app_forms.qarvi", kSlots}}, kModule);
    yl_web_error_init(&error_);
    // Leaves runtime_ null, and creation_error() then reports which of the two inputs could not be
    // made.
    if (resource_ == nullptr || app_->session == nullptr) return;
    // Presets must be stored before the runtime exists, because creation is the moment when a NULL
    // variable is filled from its control and a non-NULL one is checked against it.
    for (const auto& [name, json] : presets) set(name, json);
    YLWebFormConfig config;
    yl_web_form_config_init(&config);
    // A temporary file keeps the runtime's trace out of the test output. It stays open until the
    // destructor has destroyed the runtime that was given it.
    errors_ = std::tmpfile();
    config.trace_stream = errors_;
    runtime_ = yl_web_form_runtime_create(app_->session, resource_, &config, &error_);
  }
  ~WidgetForm() {
    // The runtime goes first because it was created over the session, the resource and the trace
    // stream, which are released after it. It is null here whenever creation was refused.
    yl_web_form_runtime_destroy(runtime_);
    app_.reset();
    yl_form_resource_close(resource_);
    yl_form_error_free(&form_error_);
    yl_web_error_free(&error_);
    if (errors_ != nullptr) std::fclose(errors_);
  }
  // The class holds raw handles that its destructor releases, so a copy would release them a
  // second time.
  WidgetForm(const WidgetForm&) = delete;
  WidgetForm& operator=(const WidgetForm&) = delete;

  YLWebFormRuntime* runtime() const { return runtime_; }
  // Empty means the runtime was created. Otherwise the text names the earliest stage that failed:
  // the resource, then the slots module, then the runtime's own code and message, as in "YLW8213
  // cannot initialize ...".
  std::string creation_error() const {
    if (resource_ == nullptr)
      return std::string("resource: ") + (form_error_.message ? form_error_.message : "");
    if (app_->session == nullptr)
      return "slots: " + std::string(app_->create_error.message ? app_->create_error.message : "");
    return runtime_ != nullptr ? "" : std::string(error_.code) + " " + (error_.message ? error_.message : "");
  }
  const std::string& directory() const { return directory_; }

  // Stores the value of a JSON text in the module variable `name`.
  void set(const char* name, const char* json) {
    // The session stays entered until the end of this function, covering both the decoding and the
    // store.
    session_test::Entered entered(app_->session);
    YLValue value = yl_value_null();
    // ASSERT_TRUE returns from the enclosing function, which is why this work sits in a void
    // method and not in the constructor. It ends only set(), so the calling test runs on after a
    // failure.
    ASSERT_TRUE(yl_json_decode_value(json, &value, nullptr)) << json;
    EXPECT_EQ(yl_vm_session_set_public(app_->session, kModule, name, &value, nullptr), 0u) << name;
    yl_value_release(&value);
  }

  // Sends one message as the page would. A form.error is still an ordinary answer here; only a
  // call that fails outright gives the "no answer: " text, which matches no expected value and so
  // shows its reason in the failing comparison.
  std::string ask(const std::string& message) {
    char* response = nullptr;
    size_t length = 0;
    if (yl_web_form_runtime_handle_message(runtime_, message.data(), message.size(), &response, &length,
                                           &error_) != YL_WEB_OK) {
      return std::string("no answer: ") + (error_.message ? error_.message : "");
    }
    // Copied by length before the runtime's buffer is freed on the next line.
    std::string answer(response, length);
    yl_web_form_response_free(response);
    return answer;
  }

  // The answer to a click on the button whose slot runs `mode`.
  std::string act(const std::string& mode, int sequence = 1) {
    set("gMode", ("\"" + mode + "\"").c_str());
    // One page needs rising sequence numbers in these tests, so a second act() on the same form
    // passes 2, a third 3. The number also appears in error answers, which are compared whole.
    return ask("{\"type\":\"form.event\",\"sequence\":" + std::to_string(sequence) +
               ",\"form\":\"Main\",\"control\":\"act\",\"event\":\"clicked\"}");
  }

 private:
  std::string directory_;
  std::string picture_;
  // The resource was opened on a pointer to these bytes. As a member they outlive it, because the
  // destructor body closes the resource before any member is destroyed.
  std::vector<uint8_t> image_;
  YLFormError form_error_{};
  YLFormResource* resource_ = nullptr;
  std::unique_ptr<App> app_;
  FILE* errors_ = nullptr;
  YLWebError error_{};
  YLWebFormRuntime* runtime_ = nullptr;
};

// Cuts out the text between the brackets of the patches list. "patches":[],"variables": gives an
// empty string, meaning that nothing was patched, while a form.error has no such list and gives a
// text starting with "not a patch answer", so an error cannot pass for an empty list.
std::string patches_of(const std::string& answer) {
  const std::string open = "\"patches\":[";
  const size_t begin = answer.find(open);
  const size_t end = answer.find("],\"variables\":");
  if (begin == std::string::npos || end == std::string::npos) return "not a patch answer: " + answer;
  return answer.substr(begin + open.size(), end - begin - open.size());
}

// The value is pasted in as raw JSON: numbers go in bare, as "2", and strings must bring their own
// quotes, as "\"root/child\"".
std::string set_patch(const char* control, const char* property, const char* value) {
  return std::string("{\"op\":\"set\",\"control\":\"") + control + "\",\"property\":\"" + property +
         "\",\"value\":" + value + "}";
}

// No presets are given, so every value in the expected snapshot comes from the form resource.
TEST(WebFormVariables, NullVariablesStartFromTheirControlsAndReachThePage) {
  WidgetForm form;
  ASSERT_NE(form.runtime(), nullptr) << form.creation_error();
  EXPECT_EQ(form.ask("{\"type\":\"form.snapshot\",\"sequence\":1}"), fixture_text("form_init_widgets.json"));
}

TEST(WebFormVariables, SlotAssigningTheVariablePatchesLikeSlotSettingTheControl) {
  struct Case {
    const char* kind;
    std::string patches;
    const char* variable;  // the variable's entry in the answer's variables
  } cases[] = {
      {"colour", set_patch("colour", "selectedIndex", "2"), "\"colour\":\"blue\""},
      {"fruit", set_patch("fruit", "selectedIndex", "2"), "\"fruit\":[\"plum\"]"},
      {"tree", set_patch("tree", "selectedPath", "\"root/child\""), "\"tree\":[\"root/child\"]"},
      {"grid", set_patch("grid", "rows", "\"x|y\""), "\"grid\":[[\"x\",\"y\"]]"},
      {"day", set_patch("day", "value", "\"2024-03-01\""), "\"day\":\"2024-03-01\""},
      {"volume", set_patch("volume", "value", "8"), "\"volume\":8"},
  };
  for (const Case& c : cases) {
    // Two separate forms from the same starting point, both answering sequence 1, so the two
    // answers can be compared as whole texts, variables included.
    WidgetForm by_control;
    WidgetForm by_variable;
    ASSERT_NE(by_control.runtime(), nullptr) << by_control.creation_error();
    ASSERT_NE(by_variable.runtime(), nullptr) << by_variable.creation_error();
    const std::string control_answer = by_control.act(std::string(c.kind) + ".control");
    // Checking the control's answer against the literal patch first gives the comparison two lines
    // below a meaning; otherwise two equally wrong answers would agree.
    EXPECT_EQ(patches_of(control_answer), c.patches) << c.kind;
    EXPECT_NE(control_answer.find(c.variable), std::string::npos) << c.kind << ": " << control_answer;
    EXPECT_EQ(by_variable.act(std::string(c.kind) + ".variable"), control_answer) << c.kind;
    // Both are in step afterwards: the next event changes nothing.
    EXPECT_EQ(patches_of(by_variable.act("none", 2)), "") << c.kind;
  }
  WidgetForm form;
  ASSERT_NE(form.runtime(), nullptr) << form.creation_error();
  EXPECT_EQ(form.act("colour.variable"), fixture_text("form_patch_widgets.json"));
}

// The page reports its new value in the event's state, and the variable must already hold it when
// Echo runs. For volume the page sends 6, Echo finds volume equal to event["Value"] and the
// button's text becomes "volume seen"; had the variable still been 4, it would read "volume
// stale".
TEST(WebFormVariables, ServerOwnedControlsGiveTheirSlotThePagesValueInTheVariable) {
  struct Case {
    const char* control;
    const char* event;
    const char* value;
    const char* text;
  } cases[] = {
      {"volume", "valueChanged", "6", "volume seen"},
      {"day", "dateChanged", "\"2024-03-01\"", "day seen"},
  };
  for (const Case& c : cases) {
    WidgetForm form;
    ASSERT_NE(form.runtime(), nullptr) << form.creation_error();
    const std::string answer =
        form.ask(std::string("{\"type\":\"form.event\",\"sequence\":1,\"form\":\"Main\",\"control\":\"") +
                 c.control + "\",\"event\":\"" + c.event + "\",\"state\":{\"value\":" + c.value + "}}");
    // The button's text is the only patch: the value the page itself reported is not sent back to
    // it.
    EXPECT_EQ(patches_of(answer), set_patch("act", "text", (std::string("\"") + c.text + "\"").c_str()))
        << answer;
    EXPECT_NE(answer.find(std::string("\"") + c.control + "\":" + c.value), std::string::npos) << answer;
  }
}

TEST(WebFormVariables, SlotThatBreaksAVariableGetsFormError) {
  const char* slider =
      "slot assigned invalid Slider fields; prior slider range/value restored (other application side "
      "effects "
      "are not rolled back)";
  struct Case {
    const char* mode;
    const char* code;
    const char* message;
  } cases[] = {
      {"chart.broken", "YLW8209", "automatic graph variable 'chart' has an invalid value"},
      {"sock.broken", "YLW8209", "automatic WebSocket variable 'sock' has an invalid value"},
      {"grid.broken", "YLW8209", "cannot apply automatic widget variable 'grid' after slot execution"},
      {"day.bad", "YLW8209", "slot assigned invalid DatePicker date/range; prior date fields restored"},
      {"volume.bad", "YLW8209", slider},
  };
  for (const Case& c : cases) {
    WidgetForm form;
    ASSERT_NE(form.runtime(), nullptr) << form.creation_error();
    // The whole answer is compared, so a failed slot yields only the error, with neither patches
    // nor variables beside it.
    EXPECT_EQ(form.act(c.mode), std::string("{\"type\":\"form.error\",\"sequence\":1,\"code\":\"") + c.code +
                                    "\",\"message\":\"" + c.message + "\"}")
        << c.mode;
  }
  // A DatePicker or Slider variable the slot broke is given its control's value back.
  WidgetForm form;
  ASSERT_NE(form.runtime(), nullptr) << form.creation_error();
  // Both failures happen on one form, which shows that a broken variable does not end the runtime:
  // the third event is answered normally, with the values 4 and 2024-02-29 from the resource.
  form.act("volume.bad");
  form.act("day.bad", 2);
  const std::string answer = form.act("none", 3);
  EXPECT_EQ(patches_of(answer), "");
  // The closing brace is part of the match: volume is the last variable in the answer, directly
  // after day.
  EXPECT_NE(answer.find("\"day\":\"2024-02-29\",\"volume\":4}"), std::string::npos) << answer;
}

TEST(WebFormVariables, CreationChecksVariablesThatAlreadyHoldValues) {
  // Two stages of refusal are covered. A value of the wrong type or range is incompatible
  // (YLW8209): 2147483648 is one more than a signed 32-bit integer can hold. A value of the right
  // type that the control cannot take fails later (YLW8213): 5 is a fine integer but lies off the
  // slider's steps of 2. An empty date is accepted.
  struct Case {
    const char* variable;
    const char* json;
    std::string error;     // empty: created
    const char* expected;  // created: a text of the form.init answer
  } cases[] = {
      {"colour", "\"purple\"", "", "\"colour\":\"purple\""},
      {"colour", "5", "YLW8209 automatic widget variable app.forms::colour has an incompatible value", ""},
      {"day", "\"2024-02-29\"", "", "\"day\":\"2024-02-29\""},
      {"day", "\"\"", "", "\"day\":\"\""},
      {"day", "\"2024-02-30\"", "YLW8209 automatic widget variable app.forms::day has an incompatible value",
       ""},
      {"volume", "2147483648",
       "YLW8209 automatic widget variable app.forms::volume has an incompatible value", ""},
      {"volume", "5", "YLW8213 cannot initialize automatic widget variable 'volume'", ""},
      {"grid", "[1]", "YLW8209 automatic widget variable app.forms::grid has an incompatible value", ""},
      {"chart", "\"x\"", "YLW8209 automatic widget variable app.forms::chart has an incompatible value", ""},
  };
  for (const Case& c : cases) {
    WidgetForm form(Presets{{c.variable, c.json}});
    EXPECT_EQ(form.creation_error(), c.error) << c.variable << " = " << c.json;
    // A refused row has no runtime to ask, so only the created ones go on to the snapshot.
    if (!c.error.empty()) continue;
    const std::string init = form.ask("{\"type\":\"form.snapshot\"}");
    EXPECT_NE(init.find(c.expected), std::string::npos) << init;
  }
  // A ComboBox text that is not among its items selects nothing; the variable keeps its text.
  WidgetForm purple(Presets{{"colour", "\"purple\""}});
  const std::string init = purple.ask("{\"type\":\"form.snapshot\"}");
  EXPECT_NE(init.find("\"id\":\"colour\",\"controlType\":\"ComboBox\",\"properties\":{"), std::string::npos);
  EXPECT_NE(init.find("\"selectedIndex\":-1"), std::string::npos) << init;
}

// A TCP port on the loopback that refuses connections: bound, never listening.
class RefusingPort {
 public:
  RefusingPort() {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port is left at zero, which lets the system choose a free one; getsockname then reads
    // back which one it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (socket_ >= 0 && ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      // Reached only if all three calls succeeded, so a port of 0 tells the test that the setup
      // failed.
      port_ = ntohs(address.sin_port);
    }
  }
  ~RefusingPort() {
    // Holding the socket until here keeps the port taken, so no other program can start listening
    // on it during the test.
    if (socket_ >= 0) ::close(socket_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int socket_ = -1;
  int port_ = 0;
};

TEST(WebFormVariables, CreationFailsWhenAControlCannotMakeItsValue) {
  RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  FormOptions too_many_points;
  // Far above the 1000 of the default form, and more than a graph accepts.
  too_many_points.max_points = 200000;
  FormOptions bad_url;
  bad_url.url = "http://127.0.0.1/";
  FormOptions refused;
  refused.url = "ws://127.0.0.1:" + std::to_string(refusing.port()) + "/";
  refused.auto_connect = true;
  FormOptions not_a_picture;
  not_a_picture.picture_bytes = "GIF89a, not a PNG";
  struct Case {
    // A reference, so the options above must be declared before the table and outlive it.
    const FormOptions& options;
    const char* error_start;
  } cases[] = {
      {too_many_points, "YLW8209 cannot initialize graph variable app.forms::chart: "},
      {bad_url, "YLW8209 cannot initialize WebSocket variable app.forms::sock: "},
      {refused, "YLW8209 cannot auto-connect WebSocket variable app.forms::sock: "},
      {not_a_picture, "YLW8209 cannot initialize image variable app.forms::logo: "},
  };
  for (const Case& c : cases) {
    WidgetForm form({}, c.options);
    const std::string error = form.creation_error();
    // rfind with position 0 can match only at the start, which makes this a prefix test. The rest
    // of the message comes from the value itself and is left open, apart from the next check that
    // it is not empty.
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
    EXPECT_GT(error.size(), std::strlen(c.error_start)) << "the value's own message follows";
  }
}

// Ordinary variables sent by the page are taken over, while the graph, image and WebSocket values
// ignore what it sends: chart is sent 5 and still comes back as an object with a kind.
TEST(WebFormVariables, PageVariablesReachTheControlsAndNeverReplaceValueFamilies) {
  WidgetForm form;
  ASSERT_NE(form.runtime(), nullptr) << form.creation_error();
  const std::string answer = form.ask(
      "{\"type\":\"form.variables\",\"sequence\":1,\"form\":\"Main\",\"variables\":{\"colour\":\"red\","
      "\"fruit\":[\"pear\"],\"chart\":5,\"logo\":\"x\",\"sock\":null}}");
  // The list is empty although the selection did move: the snapshot below shows selectedIndex 0
  // for red, where the form started at 1.
  EXPECT_EQ(patches_of(answer), "");
  EXPECT_NE(answer.find("\"colour\":\"red\",\"fruit\":[\"pear\"],"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"chart\":{\"kind\":"), std::string::npos) << answer;
  const std::string init = form.ask("{\"type\":\"form.snapshot\"}");
  EXPECT_NE(init.find("\"selectedIndex\":0,\"placeholder\":\"\",\"items\":\"red\\ngreen\\nblue\""),
            std::string::npos)
      << init;
  // A table needs a list of rows, each a list itself, so [1] is refused. Unlike the ignored chart
  // value, this rejects the message with an error.
  EXPECT_EQ(form.ask("{\"type\":\"form.variables\",\"sequence\":2,\"form\":\"Main\",\"variables\":"
                     "{\"grid\":[1]}}"),
            "{\"type\":\"form.error\",\"sequence\":2,\"code\":\"YLW8206\",\"message\":\"automatic widget "
            "variable 'grid' has the wrong value type\"}");
}

// These slots call methods on a value or change one of its elements, without assigning the
// variable. A graph travels whole in the answer's variables and needs no patch. A table is
// compared with its control: grid[1][1] = "z" counts from 1, turns the first cell from a to z and
// sends the full rows text "z|b\nc|".
TEST(WebFormVariables, ValueFamiliesAndTablesChangedInPlaceReachThePage) {
  struct Case {
    const char* mode;
    std::string patches;
    const char* variable;  // a text of the answer's variables
  } cases[] = {
      {"chart", "", "\"chart\":{\"kind\":\"graph\",\"id\":\"chart\",\"type\":\"line\",\"title\":\"Q2\""},
      {"chart.bridge", "", "\"title\":\"Q3\""},
      {"sock.url", set_patch("act", "text", "\"ws://127.0.0.1:8080/\""), "\"logo\":"},
      {"grid.inplace", set_patch("grid", "rows", "\"z|b\\nc|\""), "\"grid\":[[\"z\",\"b\"],[\"c\",\"\"]]"},
  };
  for (const Case& c : cases) {
    WidgetForm form;
    ASSERT_NE(form.runtime(), nullptr) << form.creation_error();
    const std::string answer = form.act(c.mode);
    EXPECT_EQ(patches_of(answer), c.patches) << c.mode;
    EXPECT_NE(answer.find(c.variable), std::string::npos) << c.mode << ": " << answer;
    EXPECT_EQ(answer.find("\"sock\""), std::string::npos) << "a WEBSOCKET never goes to the page";
  }
}

TEST(WebFormVariables, AnImageThatLoadsANewPictureSendsItsAssetPath) {
  WidgetForm form;
  ASSERT_NE(form.runtime(), nullptr) << form.creation_error();
  const std::string second = form.directory() + "/second.png";
  write_file(second, kOtherPng);
  form.set("gPath", ("\"" + second + "\"").c_str());
  // The 2 in the path counts the pictures loaded, not the events. The event here has sequence 2,
  // but the next test sends sequence 1 and also gets 2.png.
  EXPECT_EQ(patches_of(form.act("picture", 2)),
            set_patch("logo", "source", "\"__qarvi/image/Main/logo/2.png\""));
}

TEST(WebFormVariables, ImageAssetsAreServedForTheCurrentPictureOnly) {
  WidgetForm form;
  ASSERT_NE(form.runtime(), nullptr) << form.creation_error();
  YLWebAsset asset{};
  ASSERT_TRUE(yl_web_form_runtime_resolve_asset(form.runtime(), "__qarvi/image/Main/logo/1.png", &asset));
  // Compared by size, since the picture contains NUL bytes.
  EXPECT_EQ(std::string(static_cast<const char*>(asset.data), asset.size), kPng);
  EXPECT_STREQ(asset.content_type, "image/png");
  EXPECT_EQ(asset.cacheable, 0);

  const std::string second = form.directory() + "/second.png";
  write_file(second, kOtherPng);
  form.set("gPath", ("\"" + second + "\"").c_str());
  form.act("picture");
  // In turn: the number of the replaced picture, a control that does not exist, a bare file name,
  // and a prefix without its underscores.
  for (const char* stale : {"__qarvi/image/Main/logo/1.png", "__qarvi/image/Main/other/2.png", "logo.png",
                            "qarvi/image/Main/logo/2.png"}) {
    EXPECT_FALSE(yl_web_form_runtime_resolve_asset(form.runtime(), stale, &asset)) << stale;
    // The asset still pointed at the first picture before this loop, so a null here proves that a
    // refusal clears it.
    EXPECT_EQ(asset.data, nullptr) << stale;
  }
  ASSERT_TRUE(yl_web_form_runtime_resolve_asset(form.runtime(), "__qarvi/image/Main/logo/2.png", &asset));
  EXPECT_EQ(std::string(static_cast<const char*>(asset.data), asset.size), kOtherPng);
  EXPECT_FALSE(yl_web_form_runtime_resolve_asset(nullptr, "__qarvi/image/Main/logo/2.png", &asset));
}

}  // namespace
