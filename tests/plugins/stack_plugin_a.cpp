// Plugin A of the stack tests that unload one library and load another at
// its address. Its step keeps the frame base in rbp (the call-frame rule
// is "CFA = rbp + 16"); plugin B has code at the same offsets whose rule is
// "CFA = rsp + 16" with rbp holding data, so a rule kept from A would send
// the walk to an address outside any stack. Built with debug information.

using Callback = void (*)(void*);

extern "C" void orvik_stack_plugin_a_step(Callback cb, void* arg);

// Page-aligned, so that it starts at the same offset in both plugins; the
// call returns 19 bytes into the step in both.
asm(R"(
  .text
  .p2align 12
  .globl orvik_stack_plugin_a_step
  .hidden orvik_stack_plugin_a_step
  .type orvik_stack_plugin_a_step, @function
orvik_stack_plugin_a_step:
  .cfi_startproc
  push %rbp
  .cfi_def_cfa_offset 16
  .cfi_offset %rbp, -16
  mov %rsp, %rbp
  .cfi_def_cfa_register %rbp
  .skip 7, 0x90
  mov %rdi, %rax
  mov %rsi, %rdi
  call *%rax
  pop %rbp
  .cfi_def_cfa %rsp, 8
  ret
  .cfi_endproc
  .size orvik_stack_plugin_a_step, .-orvik_stack_plugin_a_step
)");

namespace plugina {

// noipa and the empty asm keep this a frame of its own, out of tail position.
[[gnu::noipa]] void Outer(Callback cb, void* arg) {
  orvik_stack_plugin_a_step(cb, arg);
  asm volatile("" ::: "memory");
}

}  // namespace plugina

extern "C" [[gnu::visibility("default")]] void orvik_stack_plugin_a_run(Callback cb, void* arg) {
  plugina::Outer(cb, arg);
  asm volatile("" ::: "memory");
}
