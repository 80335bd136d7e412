// The web form runtime on a 1,000-control form (a Window of 10 vertical Panels of 99 Buttons, the last
// one 98, each with a text): one page event whose slot changes one button's text, answered with its
// patch, the whole round trip the page waits for. Aim: under 5 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cli/compile_driver.h"
#include "forms/form_resource.h"
#include "forms/gui_schema.h"
#include "forms/support/qres_builder.h"
#include "host/vm_session.h"
#include "program/bytecode_module.h"
#include "program/linker.h"
#include "vm/vm.h"
#include "web/web_form_runtime.h"

namespace {

constexpr size_t kControls = 1000;
constexpr size_t kPanels = 10;

constexpr const char* kSlots =
    "MODULE bench.slots VERSION \"1.0.0\"\nEXPORT FUNCTION Flip\nEXPORT PUBLIC gCount\nPUBLIC gCount\n\n"
    "FUNCTION Flip(sender, event, form)\n  IF gCount == NULL\n    gCount = 0\n  ENDIF\n"
    "  gCount = gCount + 1\n  form[\"button2\"][\"Text\"] = \"Clicked \" + STR(gCount)\n  RETURN "
    "NULL\nENDFUNC\n";

std::vector<uint8_t> form_image() {
  fixture::Payload p;
  p.str("Bench").str("bench.slots").u32(kControls);
  p.control(0, YL_FORM_NO_PARENT, YL_GUI_TYPE_WINDOW, kPanels, "window").u32(0).u32(0);
  const size_t per_panel = (kControls - 1 - kPanels + kPanels - 1) / kPanels;
  size_t index = 1;
  for (size_t panel = 0; panel < kPanels; ++panel) {
    const size_t children = std::min(per_panel, kControls - index - (kPanels - panel));
    p.control(static_cast<uint32_t>(index), 0, YL_GUI_TYPE_PANEL, static_cast<uint32_t>(children),
              "panel" + std::to_string(panel));
    p.u32(1).text_property("layout", "vertical").u32(0);
    const auto parent = static_cast<uint32_t>(index++);
    for (size_t b = 0; b < children; ++b, ++index) {
      p.control(static_cast<uint32_t>(index), parent, YL_GUI_TYPE_BUTTON, 0,
                "button" + std::to_string(index));
      p.u32(1).text_property("text", "Button " + std::to_string(index));
      p.u32(1).event("clicked", 4, "bench.slots", "Flip", 0, 1, YL_FORM_ROUTINE_FUNCTION, 3);
    }
  }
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
    if (session_ != nullptr && resource_ != nullptr) {
      runtime_ = yl_web_form_runtime_create(session_, resource_, nullptr, nullptr);
    }
  }
  ~Setup() {
    yl_web_form_runtime_destroy(runtime_);
    yl_form_resource_close(resource_);
    yl_vm_session_destroy(session_, nullptr);
    yl_vm_linker_destroy(linker_);
    yl_vm_destroy(vm_);
  }
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;
  YLWebFormRuntime* runtime() const { return runtime_; }

 private:
  YLVm* vm_ = nullptr;
  YLVmLinker* linker_ = nullptr;
  YLVmSession* session_ = nullptr;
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

}  // namespace

BENCHMARK_MAIN();
