// Linked into every test executable of the sanitizer build: the options the
// suite needs, whatever ASAN_OPTIONS the caller sets on top of them.
//
// - detect_leaks: every block the library hands out must come back.
// - allocator_may_return_null, max_allocation_size_mb: a request above
//   1 GiB is refused with null, as a capped address space refuses it, so the
//   fatal paths of the allocators can be reached (see child_process.h).
// - the rest: stricter checks that cost little at this size.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=1:allocator_may_return_null=1:max_allocation_size_mb=1024:"
         "strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1";
}

extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
