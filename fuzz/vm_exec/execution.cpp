/* Runs of one module along the dispatch loop's paths, and their comparison. */
#include "vm_exec/execution.h"

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/collector.h"
#include "runtime/runtime.h"
#include "runtime/value.h"
#include "vm/profiler.h"
#include "vm/vm.h"

namespace vmfuzz {
namespace {

/* A stream whose whole content ends up in a string. */
class MemoryStream {
 public:
  // The stream is unusable without its buffer, so a failed open ends the process here and the
  // other methods need no null check before take().
  MemoryStream() : stream_(open_memstream(&text_, &size_)) {
    if (stream_ == nullptr) std::abort();
  }
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;
  // A stream that take() has already closed is null and is not closed again. The buffer belongs to
  // this object in both cases: open_memstream allocates it with malloc, and closing the stream
  // does not free it.
  ~MemoryStream() {
    if (stream_ != nullptr) std::fclose(stream_);
    std::free(text_);
  }
  FILE* stream() const { return stream_; }
  /* The number of bytes written so far. */
  long position() const { return std::ftell(stream_); }
  // Closing flushes the stream, which is what makes text_ and size_ final. The string is built
  // from the size, so zero bytes in the output are kept. Call it once, and call neither stream()
  // nor position() for writing or measuring afterwards, as the stream is gone.
  std::string take() {
    std::fclose(stream_);
    stream_ = nullptr;
    return std::string(text_, size_);
  }

 private:
  // These two must stay declared before stream_: members are initialised in declaration order, and
  // open_memstream receives their addresses, so later initialisers would overwrite what it stored.
  char* text_ = nullptr;
  size_t size_ = 0;
  FILE* stream_;
};

// Aborting makes the fuzzer keep the input as a crash, and since this never returns, callers go on
// without handling the failure.
[[noreturn]] void fault(const char* what, YLRuntimeStatus status) {
  std::fprintf(stderr, "vm_exec: %s (status %u)\n", what, static_cast<unsigned>(status));
  std::abort();
}

/* The process heap, counting the bytes a runtime holds: text bodies are sized by their text, which the
 * runtime's own statistics leave out. Each block starts with its size. */
class CountingHeap {
 public:
  // The callbacks are lambdas without captures, so they convert to plain function pointers and
  // find their heap through user_data. That pointer is this object's address, which is why the
  // heap can be neither copied nor assigned.
  CountingHeap() {
    allocator_.struct_size = sizeof allocator_;
    allocator_.user_data = this;
    allocator_.allocate = [](void* heap, size_t size) {
      return static_cast<CountingHeap*>(heap)->allocate(size);
    };
    allocator_.callocate = [](void* heap, size_t count, size_t size) -> void* {
      // Refuses a product that would wrap to a small block; the test for zero size keeps the
      // division defined.
      if (size != 0 && count > SIZE_MAX / size) return nullptr;
      void* block = static_cast<CountingHeap*>(heap)->allocate(count * size);
      if (block != nullptr) std::memset(block, 0, count * size);
      return block;
    };
    allocator_.reallocate = [](void* heap, void* block, size_t size) {
      return static_cast<CountingHeap*>(heap)->reallocate(block, size);
    };
    allocator_.free = [](void* heap, void* block) { static_cast<CountingHeap*>(heap)->release(block); };
  }
  CountingHeap(const CountingHeap&) = delete;
  CountingHeap& operator=(const CountingHeap&) = delete;

  const YLRuntimeAllocator& allocator() const { return allocator_; }
  uint64_t live() const { return live_; }

 private:
  // Using the strictest fundamental alignment as the header size keeps the address handed out as
  // well aligned as the one malloc returned. With an alignment of 16, a block at 0x1000 gives data
  // at 0x1010.
  static constexpr size_t kHeader = alignof(std::max_align_t);

  void* allocate(size_t size) {
    if (size > SIZE_MAX - kHeader) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(kHeader + size));
    if (block == nullptr) return nullptr;
    std::memcpy(block, &size, sizeof size);
    // Only the requested bytes count, not the header, so live() returns to exactly 0 once every
    // block is released.
    live_ += size;
    return block + kHeader;
  }
  void* reallocate(void* data, size_t size) {
    if (data == nullptr) return allocate(size);
    if (size > SIZE_MAX - kHeader) return nullptr;
    auto* block = static_cast<unsigned char*>(data) - kHeader;
    // The old size has to be read before realloc, which may move or free the block.
    size_t old_size = 0;
    std::memcpy(&old_size, block, sizeof old_size);
    auto* grown = static_cast<unsigned char*>(std::realloc(block, kHeader + size));
    // A failed realloc leaves the old block valid, so its header and the live count stay as they
    // were.
    if (grown == nullptr) return nullptr;
    std::memcpy(grown, &size, sizeof size);
    // With 100 bytes live, growing a block from 40 to 64 gives 100 - 40 + 64 = 124.
    live_ = live_ - old_size + size;
    return grown + kHeader;
  }
  void release(void* data) {
    if (data == nullptr) return;
    auto* block = static_cast<unsigned char*>(data) - kHeader;
    size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    live_ -= size;
    std::free(block);
  }

  YLRuntimeAllocator allocator_{};
  uint64_t live_ = 0;
};

/* The runtime one run's VM uses, on a counting heap; destroyed at the end, when nothing of it may be
 * left. */
class RunRuntime {
 public:
  RunRuntime() {
    YLRuntimeConfig config;
    yl_runtime_config_init(&config);
    config.allocator = heap_.allocator();
    YLRuntimeStatus status = 0;
    runtime_ = yl_runtime_create(&config, &status);
    if (runtime_ == nullptr) fault("cannot create a runtime", status);
  }
  RunRuntime(const RunRuntime&) = delete;
  RunRuntime& operator=(const RunRuntime&) = delete;
  // The order matters: collecting first frees values that only hold each other in cycles,
  // destroying then reports whether something still uses the runtime, and only after that can the
  // heap be expected to be empty. The VM and its result must be gone before this runs.
  ~RunRuntime() {
    yl_runtime_request_collection(runtime_);
    yl_runtime_collect_cycles(runtime_, nullptr);
    const YLRuntimeStatus status = yl_runtime_destroy(runtime_);
    if (status != 0) fault("the runtime is still in use after the run", status);
    if (heap_.live() != 0) fault("the runtime left memory behind", 0);
  }
  YLRuntime* runtime() const { return runtime_; }
  const CountingHeap& heap() const { return heap_; }

 private:
  // Declared before runtime_ because the allocator given to the runtime points into it.
  CountingHeap heap_;
  YLRuntime* runtime_ = nullptr;
};

/* The most values a rendering may reach: of a result, of a local a debugger looks at. */
constexpr uint64_t kRenderedValues = 100000;
constexpr uint64_t kInspectedValues = 1000;

// The state that run_module shares with the hooks of one run. The heap and output pointers are
// borrowed, so both objects must outlive the VM. Once over_budget is set it stays set.
struct Watch {
  const CountingHeap* heap = nullptr;
  MemoryStream* output = nullptr;
  std::chrono::steady_clock::time_point deadline;
  bool inspect = false;
  bool over_budget = false;
  uint64_t instructions = 0;
};

/* Whether rendering the value reaches at most `limit` values, shared ones counted each time they are
 * reached as rendering does: a map that holds itself twice, or an array holding one array twice level
 * after level, renders to tens of megabytes, seconds of work under the sanitizers. */
bool renders_within(const YLValue& value, uint64_t limit) {
  // An explicit stack instead of recursion, so that deep nesting cannot exhaust the native stack.
  // No visited set is kept: a cycle ends only because reached passes the limit. With limit 3, an
  // array of two integers counts 1 + 2 = 3 and passes, while one of three integers reaches 4 and
  // fails.
  std::vector<const YLValue*> pending{&value};
  uint64_t reached = 1;
  const auto reach = [&](const YLValue* v) {
    pending.push_back(v);
    return ++reached <= limit;
  };
  while (!pending.empty()) {
    const YLValue* v = pending.back();
    pending.pop_back();
    if (v->kind == YL_VALUE_ARRAY) {
      for (size_t i = 0; i < yl_array_count(v); ++i)
        if (!reach(yl_array_at(v, i))) return false;
    } else if (v->kind == YL_VALUE_MAP) {
      for (size_t i = 0; i < yl_map_count(v); ++i) {
        const YLMapEntry* entry = yl_map_entry_at(v, i);
        // Keys count as well as values, so each entry adds two.
        if (!reach(&entry->key) || !reach(&entry->value)) return false;
      }
    }
  }
  return true;
}

/* The value as text, or its kind when it would take too long to render. */
std::string value_text(const YLValue& value, uint64_t limit) {
  // Must come before the conversion, which would otherwise do all the work the limit is there to
  // prevent.
  if (!renders_within(value, limit))
    return std::string("<") + yl_value_kind_name(value.kind) + " too large to render>";
  char* text = yl_value_to_string(&value);
  if (text == nullptr) return "<no text>";
  std::string copy = text;
  yl_value_string_free(text);
  return copy;
}

/* Reads what a debugger would show: the records of the two innermost frames, the locals of the
 * innermost one and, now and then, their values as text (reading everything at every instruction would
 * cost many times the run). Nothing of it may change the run. */
void inspect_frames(const YLVmDebugView* view, uint64_t instruction) {
  const uint64_t depth = yl_vm_debug_stack_depth(view);
  for (uint64_t f = 0; f < depth && f < 2; ++f) {
    YLVmDebugFrameInfo frame{};
    frame.struct_size = sizeof frame;
    yl_vm_debug_stack_frame(view, f, &frame);
  }
  // Without a frame there is no frame 0 to ask for locals. Locals are read at instructions 4, 8,
  // 12 and so on, and rendered at 16, 32 and so on, each of which is also a multiple of 4.
  if (depth == 0 || instruction % 4 != 0) return;
  const uint64_t locals = yl_vm_debug_frame_local_count(view, 0);
  for (uint64_t slot = 0; slot < locals; ++slot) {
    YLVmDebugLocalInfo local{};
    local.struct_size = sizeof local;
    if (!yl_vm_debug_frame_local(view, 0, slot, &local)) continue;
    // The text is thrown away; only the act of rendering in the middle of a run is being
    // exercised.
    if (instruction % 16 == 0 && local.has_value) value_text(local.value, kInspectedValues);
    yl_vm_debug_local_info_free(&local);
  }
}

int watch_hook(YLVm*, const YLVmDebugEvent* event, const YLVmDebugView* view, void* data) {
  auto* watch = static_cast<Watch*>(data);
  // Repeats the abort for events of any kind that still arrive after a budget was exceeded.
  if (watch->over_budget) return YL_VM_DEBUG_ABORT;
  if (event->kind != YL_VM_DEBUG_EVENT_INSTRUCTION) return 0;
  ++watch->instructions;
  // Budgets are checked only at instruction events, so a single instruction can overshoot the
  // memory, output or time budget before the run is stopped. The instruction count was just
  // raised, so the budget itself is still allowed and the next instruction trips it.
  if (watch->instructions > kInstructionBudget || watch->heap->live() > kMemoryBudget ||
      watch->output->position() > static_cast<long>(kOutputBudget) ||
      std::chrono::steady_clock::now() > watch->deadline) {
    watch->over_budget = true;
    return YL_VM_DEBUG_ABORT;
  }
  if (watch->inspect) inspect_frames(view, watch->instructions);
  return 0;
}

// Observes nothing and lets the run continue. It is installed without instruction events, so this
// path has neither an instruction count nor budget checks.
int call_hook(YLVm*, const YLVmDebugEvent*, const YLVmDebugView*, void*) {
  return 0;
}

// Counts but has no return value to stop the run with, so the Watch budgets are not enforced on
// the profile sink path; the step and call depth limits of the configuration still apply.
void count_sink(YLVm*, const YLVmProfileEvent* event, void* data) {
  if (event->kind == YL_VM_PROFILE_EVENT_INSTRUCTION) ++static_cast<Watch*>(data)->instructions;
}

// Sets only what differs from the defaults. The configuration keeps the address of watch, which
// must therefore live as long as the VM.
void configure(YLVmConfig& config, Path path, Watch& watch) {
  switch (path) {
    case Path::kFast:
      return;
    case Path::kSteppedInspecting:
      watch.inspect = true;
      [[fallthrough]];
    case Path::kStepped:
      config.debug_hook = watch_hook;
      config.debug_hook_data = &watch;
      config.debug_instruction_events = 1;
      return;
    case Path::kProfiled:
      // No callback counts here; run_module reads the instruction count from the profile snapshot
      // after the run.
      config.profiling = 1;
      return;
    case Path::kProfileSink:
      config.profile_sink = count_sink;
      config.profile_sink_data = &watch;
      config.profile_sink_instruction_events = 1;
      return;
    case Path::kTraced:
      config.trace_calls = 1;
      return;
    case Path::kCallHook:
      config.debug_hook = call_hook;
      return;
  }
}

std::string location_text(const char* path, uint64_t offset, int32_t line, int32_t column) {
  return std::string(path != nullptr ? path : "?") + ":" + std::to_string(line) + ":" +
         std::to_string(column) + "@" + std::to_string(offset);
}

// Gives an empty string for a value that is not an error, so two successful runs compare equal.
// The error is read through the value, so call this before the result is freed.
std::string error_text(const YLValue& value) {
  const YLRuntimeError* error = yl_value_as_error(&value);
  if (error == nullptr) return "";
  const YLSourceLocation& at = error->location;
  std::string text = std::string(error->code) + " " +
                     (error->message != nullptr ? error->message : "<none>") + " at " +
                     location_text(at.path, at.offset, at.line, at.column);
  for (uint64_t i = 0; i < error->frame_count; ++i) {
    const YLRuntimeErrorFrame& frame = error->frames[i];
    text += "\n  in " + std::string(frame.routine_name != nullptr ? frame.routine_name : "?") + " " +
            location_text(frame.path, frame.offset, frame.line, frame.column);
  }
  return text;
}

// Adds nothing for equal texts. Steps of "10" and "12" add the name followed by [10] and [12] on
// lines of their own, first run first.
void compare_field(std::string& out, const char* name, const std::string& a, const std::string& b) {
  if (a != b) out += std::string(name) + ":\n  [" + a + "]\n  [" + b + "]\n";
}

}  // namespace

const char* path_name(Path path) {
  switch (path) {
    case Path::kFast:
      return "fast";
    case Path::kStepped:
      return "stepped";
    case Path::kSteppedInspecting:
      return "stepped, inspecting";
    case Path::kProfiled:
      return "profiled";
    case Path::kProfileSink:
      return "profile sink";
    case Path::kTraced:
      return "traced";
    case Path::kCallHook:
      return "call hook";
  }
  return "?";
}

// On the other paths instruction_events stays 0, which means not counted rather than no
// instructions.
bool counts_instructions(Path path) {
  return path == Path::kStepped || path == Path::kSteppedInspecting || path == Path::kProfiled ||
         path == Path::kProfileSink;
}

// Each run gets its own runtime, streams and watch, so runs cannot influence one another through
// them. The runtime is declared first and so destroyed last, when its destructor checks for
// leftovers. The outcome holds only copies and outlives all of it.
Outcome run_module(const YLBytecodeModule* module, Path path, const Limits& limits) {
  RunRuntime runtime;
  MemoryStream output;
  MemoryStream trace;
  Watch watch;
  watch.heap = &runtime.heap();
  watch.output = &output;
  // Only watch_hook looks at the deadline, so it binds the two stepped paths alone.
  watch.deadline = std::chrono::steady_clock::now() + kTimeBudget;
  YLVmConfig config;
  yl_vm_config_init(&config);
  config.output_stream = output.stream();
  config.error_stream = trace.stream();
  config.step_limit = limits.steps;
  config.call_depth_limit = limits.call_depth;
  config.verify_before_run = 0; /* the module was verified when it was loaded */
  config.runtime = runtime.runtime();
  configure(config, path, watch);
  YLRuntimeStatus status = 0;
  YLVm* vm = yl_vm_create(&config, &status);
  if (vm == nullptr) fault("cannot create a VM", status);
  YLVmExecutionResult result{};
  yl_vm_execute(&result, vm, module, nullptr);
  Outcome outcome;
  outcome.success = result.success;
  outcome.exit_code = result.exit_code;
  outcome.steps = result.steps;
  // Value and error are turned into text while the result still owns them; freeing it next drops
  // its hold on the runtime's memory before the leak check.
  outcome.value = value_text(result.value, kRenderedValues);
  outcome.error = error_text(result.value);
  yl_vm_execution_result_free(&result);
  // The snapshot needs a live VM, so it is taken before the destroy. If it fails, the count stays
  // 0.
  if (path == Path::kProfiled) {
    YLVmProfile profile{};
    profile.words[YL_VM_PROFILE_SIZE_WORD] = YL_VM_PROFILE_SIZE;
    if (yl_vm_profile_snapshot(vm, &profile)) watch.instructions = profile.words[YL_VM_PROFILE_INSTRUCTIONS];
  }
  status = yl_vm_destroy(vm);
  if (status != 0) fault("the VM refuses to be destroyed after a run", status);
  outcome.over_budget = watch.over_budget;
  outcome.instruction_events = watch.instructions;
  // Taken after the VM is destroyed, because take() closes the streams the VM was given.
  outcome.output = output.take();
  outcome.trace = trace.take();
  return outcome;
}

// An empty string means the runs agree. Instruction events and over_budget are left out, so a
// caller has to consider a run that was cut short separately.
std::string differences(const Outcome& a, const Outcome& b, bool with_trace) {
  std::string out;
  compare_field(out, "success", a.success ? "true" : "false", b.success ? "true" : "false");
  compare_field(out, "exit code", std::to_string(a.exit_code), std::to_string(b.exit_code));
  compare_field(out, "steps", std::to_string(a.steps), std::to_string(b.steps));
  compare_field(out, "value", a.value, b.value);
  compare_field(out, "error", a.error, b.error);
  compare_field(out, "output", a.output, b.output);
  if (with_trace) compare_field(out, "trace", a.trace, b.trace);
  return out;
}

std::string describe(const Outcome& o) {
  return std::string(o.success ? "success" : "failure") + ", exit code " + std::to_string(o.exit_code) +
         ", " + std::to_string(o.steps) + " steps, " + std::to_string(o.instruction_events) +
         " instruction events\nvalue: " + o.value + "\nerror: " + o.error + "\noutput:\n" + o.output +
         (o.trace.empty() ? "" : "trace:\n" + o.trace);
}

}  // namespace vmfuzz
