// Plugin B of the stack tests that unload one library and load another at
// its address (see stack_plugin_a.cpp): at the offsets of A's step, B's step
// has the rule "CFA = rsp + 16" and loads rbp with the first address above
// user space. Built without debug information: its frames are named from
// the symbol table alone, and its step is a local symbol that only the
// symbol table (not the dynamic one) knows.

using Callback = void (*)(void*);

extern "C" void orvik_stack_plugin_b_step(Callback cb, void* arg);

asm(R"(
  .text
  .p2align 12
  .type orvik_stack_plugin_b_step, @function
orvik_stack_plugin_b_step:
  .cfi_startproc
  push %rbp
  .cfi_def_cfa_offset 16
  .cfi_offset %rbp, -16
  movabs $0x7ffffffff000, %rbp
  mov %rdi, %rax
  mov %rsi, %rdi
  call *%rax
  pop %rbp
  .cfi_def_cfa_offset 8
  ret
  .cfi_endproc
  .size orvik_stack_plugin_b_step, .-orvik_stack_plugin_b_step
)");

namespace pluginb {

[[gnu::noipa]] void Outer(Callback cb, void* arg) {
  orvik_stack_plugin_b_step(cb, arg);
  asm volatile("" ::: "memory");
}

}  // namespace pluginb

extern "C" [[gnu::visibility("default")]] void orvik_stack_plugin_b_run(Callback cb, void* arg) {
  pluginb::Outer(cb, arg);
  asm volatile("" ::: "memory");
}
