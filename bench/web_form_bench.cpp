// The web form runtime on a 1,000-control form (a Window of 10 vertical Panels of 99 Buttons, the last
// one 98, each with a text): one page event whose slot changes one button's text, answered with its
// patch, the whole round trip the page waits for; first in the runtime alone, then through the web-gui
// runner of a bundle holding the form, from a WebSocket client on the loopback interface. Aim: under
// 5 ms.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/compile_driver.h"
#include "containers/bundle.h"
#include "containers/bundle_create.h"
#include "forms/form_resource.h"
#include "forms/gui_schema.h"
#include "forms/support/qres_builder.h"
#include "host/vm_session.h"
#include "program/bytecode_module.h"
#include "program/bytecode_writer.h"
#include "program/linker.h"
#include "vm/vm.h"
#include "web/web_bundle_runner.h"
#include "web/web_form_runtime.h"
#include "web/web_page.h"

namespace {

// The total includes the window and the ten panels, which leaves 989 buttons.
constexpr size_t kControls = 1000;
constexpr size_t kPanels = 10;

// gCount keeps its value between calls, so the button gets a new text on every event: "Clicked 1",
// then "Clicked 2". That gives each event a real change to answer with. The routine writes to
// button2, whichever control sent the event.
constexpr const char* kSlots =
    "MODULE bench.slots VERSION \"1.0.0\"\nEXPORT FUNCTION Flip\nEXPORT PUBLIC gCount\nPUBLIC gCount\n\n"
    "FUNCTION Flip(sender, event, form)\n  IF gCount == NULL\n    gCount = 0\n  ENDIF\n"
    "  gCount = gCount + 1\n  form[\"button2\"][\"Text\"] = \"Clicked \" + STR(gCount)\n  RETURN "
    "NULL\nENDFUNC\n\nFUNCTION Main()\n  RETURN 0\nENDFUNC\n";

// Writes the controls in index order, a parent before its children, and states the child count in
// each record. The window is 0 and the panels are 1, 101, 201 and so on up to 901.
std::vector<uint8_t> form_image() {
  fixture::Payload p;
  p.str("Bench").str("bench.slots").u32(kControls);
  p.control(0, YL_FORM_NO_PARENT, YL_GUI_TYPE_WINDOW, kPanels, "window").u32(0).u32(0);
  // This is a division rounded up: (989 + 9) / 10 = 99 buttons per panel.
  const size_t per_panel = (kControls - 1 - kPanels + kPanels - 1) / kPanels;
  size_t index = 1;
  for (size_t panel = 0; panel < kPanels; ++panel) {
    // The second value is what remains after reserving an index for this panel and each later one.
    // For the first panel it is 1000 - 1 - 10 = 989, so 99 is taken. For the last it is 1000 - 901
    // - 1 = 98.
    const size_t children = std::min(per_panel, kControls - index - (kPanels - panel));
    p.control(static_cast<uint32_t>(index), 0, YL_GUI_TYPE_PANEL, static_cast<uint32_t>(children),
              "panel" + std::to_string(panel));
    p.u32(1).text_property("layout", "vertical").u32(0);
    // Keeps the panel's own index as the parent of its buttons and moves on to the first of them,
    // so it must come after the panel's record is written.
    const auto parent = static_cast<uint32_t>(index++);
    for (size_t b = 0; b < children; ++b, ++index) {
      p.control(static_cast<uint32_t>(index), parent, YL_GUI_TYPE_BUTTON, 0,
                "button" + std::to_string(index));
      p.u32(1).text_property("text", "Button " + std::to_string(index));
      // Every button is bound to the same Flip routine, so the event could name any of them.
      p.u32(1).event("clicked", 4, "bench.slots", "Flip", 0, 1, YL_FORM_ROUTINE_FUNCTION, 3);
    }
  }
  // After the loops `index` is 1000, the same count that was written at the head of the payload.
  return fixture::seal_resource(p, 7, static_cast<uint32_t>(index));
}

// A session over the slots module and a web form runtime over the 1,000-control form.
class Setup {
 public:
  Setup() {
    yl_form_resource_services_install();
    YLVmConfig config;
    yl_vm_config_init(&config);
    vm_ = yl_vm_create(&config, nullptr);
    linker_ = yl_vm_linker_create(nullptr, nullptr);
    YLBytecodeModule* module =
        yl_driver_compile_module_memory("bench_slots.qarvi", kSlots, std::strlen(kSlots), nullptr, nullptr);
    yl_vm_linker_add_module(linker_, module, nullptr);
    yl_bytecode_module_free(module);
    yl_vm_linker_link(linker_, nullptr);
    session_ = yl_vm_session_create(vm_, linker_, "bench.slots", nullptr, nullptr);
    image_ = form_image();
    resource_ = yl_form_resource_open_memory("bench.qres", image_.data(), image_.size(), nullptr, nullptr);
    // If the session or the resource could not be made, the runtime stays null, and callers test
    // runtime() before using it.
    if (session_ != nullptr && resource_ != nullptr) {
      runtime_ = yl_web_form_runtime_create(session_, resource_, nullptr, nullptr);
    }
  }
  // Teardown runs against the order of creation: the runtime works on the session and the
  // resource, and the session on the linker and the VM.
  ~Setup() {
    yl_web_form_runtime_destroy(runtime_);
    yl_form_resource_close(resource_);
    yl_vm_session_destroy(session_, nullptr);
    yl_vm_linker_destroy(linker_);
    yl_vm_destroy(vm_);
  }
  // Copying is disabled because two copies would release the same handles.
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;
  YLWebFormRuntime* runtime() const { return runtime_; }

 private:
  YLVm* vm_ = nullptr;
  YLVmLinker* linker_ = nullptr;
  YLVmSession* session_ = nullptr;
  // The resource is opened over these bytes, so they are kept as a member and go only after the
  // destructor has closed it.
  std::vector<uint8_t> image_;
  YLFormResource* resource_ = nullptr;
  YLWebFormRuntime* runtime_ = nullptr;
};

void BM_EventRoundTripThousandControls(benchmark::State& state) {
  Setup setup;
  if (setup.runtime() == nullptr) {
    state.SkipWithError("the form runtime was not created");
    return;
  }
  const std::string event =
      "{\"type\":\"form.event\",\"sequence\":1,\"form\":\"Bench\",\"control\":\"button500\",\"event\":"
      "\"clicked\"}";
  for (auto _ : state) {
    char* response = nullptr;
    size_t length = 0;
    // The status is tested first, so the response is searched only when the call succeeded. The
    // search for the patch runs inside the timed loop and counts towards the result.
    if (yl_web_form_runtime_handle_message(setup.runtime(), event.data(), event.size(), &response, &length,
                                           nullptr) != YL_WEB_OK ||
        std::strstr(response, "\"op\":\"set\"") == nullptr) {
      yl_web_form_response_free(response);
      state.SkipWithError("the event was not answered with its patch");
      break;
    }
    yl_web_form_response_free(response);
  }
}
BENCHMARK(BM_EventRoundTripThousandControls)->Unit(benchmark::kMicrosecond);

// The client puts this token in its request path, and the runner receives the same value through
// token_override. Neither side has to pass it to the other at run time.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kEvent =
    "{\"type\":\"form.event\",\"sequence\":1,\"form\":\"Bench\",\"control\":\"button500\",\"event\":"
    "\"clicked\"}";

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a later step reads it.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A web-gui bundle of the slots module (its Main the entry) and the 1,000-control form with the
// project's page, written into `dir`; false when a step fails.
bool write_bundle(const std::filesystem::path& dir, const std::filesystem::path& bundle) {
  YLBytecodeModule* module =
      yl_driver_compile_module_memory("bench_slots.qarvi", kSlots, std::strlen(kSlots), nullptr, nullptr);
  // A module that failed to compile is not written, because the && stops at the null test. The
  // module is released in either case before the result is checked.
  const bool written =
      module != nullptr && yl_bytecode_write_file(module, (dir / "slots.qbc").c_str(), nullptr);
  yl_bytecode_module_free(module);
  if (!written) return false;
  const std::vector<uint8_t> image = form_image();
  write_file(dir / "bench.qres", std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
  for (const yl_web_page::PageFile& file : yl_web_page::page_files()) write_file(dir / file.name, file.bytes);
  // The specs below keep only the c_str() pointers, so these strings need names that live until
  // yl_bundle_create returns. Pointers taken from temporaries would dangle.
  const std::string slots = (dir / "slots.qbc").string(), form = (dir / "bench.qres").string(),
                    entry = (dir / yl_web_page::kEntryName).string(),
                    script = (dir / yl_web_page::kScriptName).string();
  const YLBundleModuleSpec modules[] = {{YL_BUNDLE_MODULE_SPEC_STRUCT_SIZE, slots.c_str()}};
  const YLBundleFileSpec resources[] = {
      {YL_BUNDLE_FILE_SPEC_STRUCT_SIZE, form.c_str(), "web/forms/Bench.qres"},
      {YL_BUNDLE_FILE_SPEC_STRUCT_SIZE, entry.c_str(), "web/index.html"},
      {YL_BUNDLE_FILE_SPEC_STRUCT_SIZE, script.c_str(), "web/qarvi_page.js"}};
  YLBundleCreateOptions options;
  yl_bundle_create_options_init(&options);
  options.application_name = "Bench";
  options.application_version = "1.0.0";
  options.entry_module = "bench.slots";
  options.modules = modules;
  options.module_count = 1;
  options.resources = resources;
  options.resource_count = 3;
  options.application_kind = "web-gui";
  // The resources are added under "web/..." but named here as "resources/web/...", so a changed
  // target path has to be changed in both places. The main form's name must also match the one in
  // form_image and in the event messages.
  options.web_entry_resource = "resources/web/index.html";
  options.web_runtime_resource = "resources/web/qarvi_page.js";
  options.web_main_form = "Bench";
  options.web_main_resource = "resources/web/forms/Bench.qres";
  options.web_slots_module = "bench.slots";
  options.web_form_bridge_version = "1.0";
  return yl_bundle_create(&options, bundle.c_str(), nullptr);
}

// A port that was free a moment ago.
uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The address has port 0, which lets the kernel pick a free port, and getsockname then reads
  // which one it chose. Any failing step gives 0, which the caller treats as an error.
  const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  if (fd >= 0) close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

// The page's side of the WebSocket channel, reduced to what the benchmark needs.
class PageClient {
 public:
  // Connects within five seconds and upgrades; ok() tells whether it worked.
  explicit PageClient(uint16_t port) {
    // The runner starts in another thread and may not be listening yet, so a refused connection is
    // tried again every 5 ms until the deadline. Each attempt uses a new socket, and setting fd_
    // back to -1 keeps the loop going.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (fd_ < 0 && std::chrono::steady_clock::now() < deadline) {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd_);
        fd_ = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (fd_ < 0) return;
    // Limits a blocking read to five seconds. A runner that stops answering then shows up as a
    // failed read and not as a benchmark that hangs.
    timeval timeout{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    // The Host and Origin headers name the same address and port. The key can be a constant, since
    // the accept value in the reply is not compared with it.
    const std::string request = std::string("GET /") + kToken + "/__qarvi/ws HTTP/1.1\r\nHost: " + host +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                                "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: http://" +
                                host + "\r\n\r\n";
    std::string head;
    char byte = 0;
    // The reply is read one byte at a time so that reading stops exactly after the blank line. A
    // larger read could swallow the start of the first WebSocket frame, which receive() needs.
    upgraded_ = send_all(request) && [&] {
      while (head.find("\r\n\r\n") == std::string::npos && read(fd_, &byte, 1) == 1) head += byte;
      return head.rfind("HTTP/1.1 101 ", 0) == 0;
    }();
  }
  ~PageClient() {
    if (fd_ >= 0) close(fd_);
  }
  PageClient(const PageClient&) = delete;
  PageClient& operator=(const PageClient&) = delete;

  bool ok() const { return upgraded_; }

  // Sends one masked text frame.
  bool send_text(std::string_view text) {
    // 0x81 marks a final frame that carries text.
    std::string frame(1, '\x81');
    // Lengths below 126 fit in the second byte, whose top bit says that the payload is masked. The
    // 89-byte event gives 0x80 | 89 = 0xD9. Longer texts use the marker 126 and two bytes, high
    // byte first, so 300 becomes 0x01 0x2C. This form reaches up to 65,535 bytes.
    if (text.size() < 126) {
      frame += static_cast<char>(0x80 | text.size());
    } else {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(text.size() >> 8);
      frame += static_cast<char>(text.size() & 0xFF);
    }
    // The WebSocket protocol requires clients to mask their payload, and any key will do. The key
    // is sent ahead of the data, and byte i is combined with key byte i % 4.
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(mask, 4);
    for (size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
    return send_all(frame);
  }

  // The payload of the next text frame, "" when none came.
  std::string receive() {
    unsigned char head[2];
    if (!read_all(head, 2)) return "";
    // The low seven bits are the length itself, or 126 or 127 to announce two or eight further
    // bytes, high byte first. The bytes 0x01 0x2C give 300. No mask is read, because servers send
    // their frames unmasked.
    uint64_t length = head[1] & 0x7F;
    const size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    unsigned char bytes[8];
    if (extra > 0) {
      if (!read_all(bytes, extra)) return "";
      length = 0;
      for (size_t i = 0; i < extra; ++i) length = (length << 8) | bytes[i];
    }
    std::string payload(length, '\0');
    return read_all(payload.data(), payload.size()) ? payload : "";
  }

 private:
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      // send may accept only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL
      // turns a closed connection into an error return instead of a signal that would end the
      // process.
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
  }
  bool read_all(void* out, size_t count) {
    auto* at = static_cast<char*>(out);
    while (count > 0) {
      // A frame can arrive in pieces, so reading continues until `count` bytes are there. Zero
      // means that the peer closed the connection, and a negative result covers the timeout.
      const ssize_t got = read(fd_, at, count);
      if (got <= 0) return false;
      at += got;
      count -= static_cast<size_t>(got);
    }
    return true;
  }

  int fd_ = -1;
  bool upgraded_ = false;
};

void BM_RunnerEventRoundTripThousandControls(benchmark::State& state) {
  yl_form_resource_services_install();
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char pattern[] = "/tmp/qarvi-web-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    state.SkipWithError("cannot make a temporary folder");
    return;
  }
  const std::filesystem::path dir = pattern;
  YLBundle* bundle =
      write_bundle(dir, dir / "bench.qapp") ? yl_bundle_open((dir / "bench.qapp").c_str(), nullptr) : nullptr;
  const uint16_t port = free_port();
  if (bundle == nullptr || port == 0) {
    state.SkipWithError("the benchmark bundle was not made");
    // This branch is also taken when only the port is lacking, so an opened bundle may have to be
    // closed here.
    yl_bundle_close(bundle);
    std::filesystem::remove_all(dir);
    return;
  }
  YLWebConfig config;
  yl_web_config_init(&config);
  config.port = port;
  config.open_browser = 0;
  config.print_url = 0;
  config.exit_on_disconnect = 1;
  config.token_override = kToken;
  YLWebStatus run_status = YL_WEB_OK;
  // The thread works on `bundle`, `config` and `run_status` by reference, so they must last until
  // the join. The status is read only after it, which makes a lock unnecessary.
  std::thread runner([&] { run_status = yl_web_bundle_run(bundle, nullptr, &config, nullptr, nullptr); });
  {
    // The client lives in a scope of its own, so its socket is closed before the join below waits
    // for the runner.
    PageClient page(port);
    // The opening messages are consumed before timing starts: the ready message, then the
    // form.init answer to form.initialize. One left unread would be taken for the answer to the
    // first event.
    const bool ready = page.ok() && page.receive().find("\"ready\"") != std::string::npos &&
                       page.send_text("{\"type\":\"form.initialize\"}") &&
                       page.receive().rfind("{\"type\":\"form.init\"", 0) == 0;
    if (!ready) state.SkipWithError("the runner did not serve the form");
    for (auto _ : state) {
      if (!ready) break;
      // The next event is sent only after the answer to the last has arrived, so a pass is one
      // full round trip with a single event under way.
      if (!page.send_text(kEvent) || page.receive().find("\"op\":\"set\"") == std::string::npos) {
        state.SkipWithError("the event was not answered with its patch");
        break;
      }
    }
    page.send_text("{\"type\":\"shutdown\"}");
    // Waits for the runner's next message, the end of the connection or the timeout before the
    // socket is dropped.
    page.receive();
  }
  runner.join();
  if (run_status != YL_WEB_OK) state.SkipWithError("the runner failed");
  // The runner thread used the bundle, so it is closed only after the join, and the folder that
  // holds its file is removed last.
  yl_bundle_close(bundle);
  std::filesystem::remove_all(dir);
}
// Real time is used because the work happens in the runner's thread while this one waits on the
// socket. This thread's CPU time would leave most of the round trip out.
BENCHMARK(BM_RunnerEventRoundTripThousandControls)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
