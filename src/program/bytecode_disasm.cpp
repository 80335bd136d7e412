/* Disassembly of bytecode modules. */
#include "program/bytecode_disasm.h"

#include <cstdio>

#include "program/bytecode_module.h"
#include "program/ir_print.h"

namespace {

// Printing proceeds from module metadata to the import and export tables and finally to the IR,
// all on one borrowed stream. The entry point settles the stream and rejects a module without IR
// before the two helpers run, so they take references and do no null checks of their own. Lines
// from both helpers start with a semicolon, apart from the blank separator. Text fields in the
// header come through accessors that supply fallbacks, while the tables read the records directly.
void print_header(const YLBytecodeModule& module, FILE* out) {
  char id[65];
  yl_bytecode_module_id_hex(&module, id);
  bool signed_module = module.signature_size > 0;
  std::fprintf(out, "; Qarvi portable bytecode %u.%u\n", module.format_major, module.format_minor);
  std::fprintf(out, "; VM ABI %u.%u\n", module.vm_abi_major, module.vm_abi_minor);
  std::fprintf(out, "; module: %s\n", yl_bytecode_module_name(&module));
  std::fprintf(out, "; module-version: %s\n", yl_bytecode_module_version(&module));
  std::fprintf(out, "; module-id: %s\n", id);
  // Padded to 16 hex digits so the full 64-bit mask shows: file read (0x1) with network (0x4)
  // prints 0x0000000000000005.
  std::fprintf(out, "; required-capabilities: 0x%016lx\n",
               static_cast<unsigned long>(module.required_capabilities));
  std::fprintf(out, "; imports: %zu\n", static_cast<size_t>(module.import_count));
  std::fprintf(out, "; exports: %zu\n", static_cast<size_t>(module.export_count));
  // The signature size alone decides presence; a size of 0 prints "none" even if an algorithm text
  // is stored.
  std::fprintf(out, "; signature: %s%s%s\n",
               signed_module ? yl_bytecode_module_signature_algorithm(&module) : "none",
               signed_module ? " by " : "", signed_module ? yl_bytecode_module_signer_name(&module) : "");
  std::fprintf(out, "; origin: %s\n", yl_bytecode_module_origin(&module));
  std::fprintf(out, "; source: %s\n", yl_bytecode_module_source_name(&module));
  std::fprintf(out, "; image-size: %zu bytes\n", static_cast<size_t>(module.image_size));
  std::fprintf(out, "; payload-crc32: %08x\n", module.checksum);
  std::fprintf(out, "; flags: 0x%08x\n", module.flags);
  std::fputc('\n', out);
}

void print_tables(const YLBytecodeModule& module, FILE* out) {
  if (module.import_count > 0) std::fputs("; import table\n", out);
  for (uint64_t i = 0; i < module.import_count; ++i) {
    const YLBytecodeImport& record = module.imports[i];
    // A missing or empty constraint drops the word "version" too, so the line ends right after the
    // local name.
    bool constrained = record.version_constraint != nullptr && record.version_constraint[0] != '\0';
    std::fprintf(out, ";   %s %s::%s as %s%s%s\n", yl_bytecode_symbol_kind_name(record.kind),
                 record.module_name, record.symbol, record.local_name, constrained ? " version " : "",
                 constrained ? record.version_constraint : "");
  }
  if (module.export_count > 0) std::fputs("; export table\n", out);
  for (uint64_t i = 0; i < module.export_count; ++i) {
    const YLBytecodeExport& record = module.exports[i];
    // A function export "run" aimed at "main" with id 3 prints as "function run -> main #3".
    std::fprintf(out, ";   %s %s -> %s #%u\n", yl_bytecode_symbol_kind_name(record.kind), record.symbol,
                 record.target_name, record.target_id);
  }
}

}  // namespace

extern "C" void yl_bytecode_disassemble(const YLBytecodeModule* module, FILE* stream) {
  FILE* out = stream != nullptr ? stream : stdout;
  if (module == nullptr || module->ir == nullptr) {
    std::fputs("<invalid Qarvi bytecode module>\n", out);
    return;
  }
  print_header(*module, out);
  print_tables(*module, out);
  std::fputc('\n', out);
  yl_ir_print(module->ir, out);
}
