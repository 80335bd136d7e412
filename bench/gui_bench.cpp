// The native GUI runtime on a 1,000-control form (a Window of 10 vertical Panels of 99 Buttons, the last
// one 98, each with a text): one layout pass, and one write of every bridge map, the snapshot the
// runtime takes before each slot runs. Aim: under 5 ms each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cli/compile_driver.h"
#include "forms/form_resource.h"
#include "forms/gui_schema.h"
#include "forms/support/qres_builder.h"
#include "gui/gui_form.h"
#include "gui/gui_internal.h"
#include "gui/gui_layout.h"
#include "host/vm_session.h"
#include "program/bytecode_module.h"
#include "program/linker.h"
#include "vm/vm.h"

namespace {

// Times two operations on a headless form of exactly 1,000 controls: layout and the writing of the
// bridge maps. A form image is generated in memory, while a tiny slots module is compiled and
// linked into a session; the GUI runtime sits on that session and creates the form from the image.
// Each benchmark builds this whole stack outside its timed loop and checks the control count
// before measuring, so a form that failed to appear skips the run.
constexpr size_t kControls = 1000;
constexpr size_t kPanels = 10;

// The module name must agree with the one written into the form payload and the one the session is
// created for, both `bench.slots`.
constexpr const char* kSlots =
    "MODULE bench.slots VERSION \"1.0.0\"\nEXPORT FUNCTION Noop\n\n"
    "FUNCTION Noop(sender, event, form)\n  RETURN NULL\nENDFUNC\n";

// Controls are numbered in the order they are written, each parent before its children: the window
// is 0, the first panel 1, its buttons 2 to 100, the second panel 101.
std::vector<uint8_t> form_image() {
  fixture::Payload p;
  p.str("Bench").str("bench.slots").u32(kControls);
  p.control(0, YL_FORM_NO_PARENT, YL_GUI_TYPE_WINDOW, kPanels, "window").u32(0).u32(0);
  // Rounds up the share of buttons per panel. Without the window and 10 panels 989 remain, and
  // (989 + 9) / 10 gives 99.
  const size_t per_panel = (kControls - 1 - kPanels + kPanels - 1) / kPanels;
  size_t index = 1;
  for (size_t panel = 0; panel < kPanels; ++panel) {
    // Caps the share by what is left after reserving an index for this panel and those still to
    // come. The last panel starts at index 901, so 1000 - 901 - 1 leaves 98 buttons and the total
    // comes to exactly 1,000.
    const size_t children = std::min(per_panel, kControls - index - (kPanels - panel));
    p.control(static_cast<uint32_t>(index), 0, YL_GUI_TYPE_PANEL, static_cast<uint32_t>(children),
              "panel" + std::to_string(panel));
    p.u32(1).text_property("layout", "vertical").u32(0);
    // Keeps the panel's own index for its buttons before the counter moves on to the first of
    // them.
    const auto parent = static_cast<uint32_t>(index++);
    for (size_t b = 0; b < children; ++b, ++index) {
      p.control(static_cast<uint32_t>(index), parent, YL_GUI_TYPE_BUTTON, 0,
                "button" + std::to_string(index));
      p.u32(1).text_property("text", "Button " + std::to_string(index)).u32(0);
    }
  }
  return fixture::seal_resource(p, 7, static_cast<uint32_t>(index));
}

// A session over the slots module, a headless runtime and the 1,000-control form.
class Setup {
 public:
  // Each stage takes the handle of an earlier one: the session needs the linked module, the GUI
  // runtime the session, and the form the runtime. The module and the form resource are only
  // inputs, so their local handles are given up as soon as the linker and the form have been made
  // from them.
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
    YLGuiConfig gui;
    yl_gui_config_init(&gui);
    gui.backend = YL_GUI_BACKEND_HEADLESS;
    runtime_ = yl_gui_runtime_create(session_, &gui, nullptr);
    const std::vector<uint8_t> image = form_image();
    YLFormResource* resource =
        yl_form_resource_open_memory("bench.qres", image.data(), image.size(), nullptr, nullptr);
    form_ = yl_gui_form_create(runtime_, resource, nullptr);
    yl_form_resource_close(resource);
  }
  // Tears down in reverse order of creation, so nothing is destroyed while something built on it
  // still exists.
  ~Setup() {
    yl_gui_form_destroy(form_, nullptr);
    yl_gui_runtime_destroy(runtime_, nullptr);
    yl_vm_session_destroy(session_, nullptr);
    yl_vm_linker_destroy(linker_);
    yl_vm_destroy(vm_);
  }
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;
  YLGuiForm* form() const { return form_; }

 private:
  YLVm* vm_ = nullptr;
  YLVmLinker* linker_ = nullptr;
  YLVmSession* session_ = nullptr;
  YLGuiRuntime* runtime_ = nullptr;
  YLGuiForm* form_ = nullptr;
};

void BM_LayoutThousandControls(benchmark::State& state) {
  Setup setup;
  if (yl_gui_form_control_count(setup.form()) != kControls) {
    state.SkipWithError("the form was not created");
    return;
  }
  for (auto _ : state) {
    yl_gui_internal_layout_form(setup.form());
    // The layout call returns nothing to consume, so this barrier makes the compiler treat its
    // writes to memory as observed.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LayoutThousandControls)->Unit(benchmark::kMicrosecond);

void BM_BridgeSnapshotThousandControls(benchmark::State& state) {
  Setup setup;
  if (yl_gui_form_control_count(setup.form()) != kControls) {
    state.SkipWithError("the form was not created");
    return;
  }
  for (auto _ : state) {
    // The status is checked on every pass, so a failed write ends the run with an error and is not
    // timed as a fast success.
    if (yl_gui_internal_bridge_sync(setup.form(), nullptr) != YL_GUI_OK) {
      state.SkipWithError("the bridge maps were not written");
      break;
    }
  }
}
BENCHMARK(BM_BridgeSnapshotThousandControls)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
