// The options of the sanitizer runtimes, linked into every program of a
// sanitizer build (BRELK_SANITIZE in cmake/brelk.cmake). A runtime reads them
// before its environment variable (ASAN_OPTIONS and the others), which can
// still add to them: programs that tests start with an environment of their
// own run under the same options as the tests.
//
// Every report ends the program by SIGABRT, so that no test that expects a
// program to fail with an exit code of its own takes a report for that
// failure. The suppressions below are the only ones of the tree: each names a
// library that is not ours and says why.

#define BRELK_SANITIZER_HOOK                                                                      \
  extern "C" __attribute__((visibility("default"), used, no_sanitize_address, no_sanitize_thread, \
                            no_sanitize_undefined))

#if defined(BRELK_SYMBOLIZER)
#define BRELK_SYMBOLIZER_OPTION ":external_symbolizer_path=" BRELK_SYMBOLIZER
#else
#define BRELK_SYMBOLIZER_OPTION ""
#endif

#if defined(__SANITIZE_ADDRESS__)

BRELK_SANITIZER_HOOK const char* __asan_default_options() {
  return "abort_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1:"
         "strict_init_order=1:detect_stack_use_after_return=1" BRELK_SYMBOLIZER_OPTION;
}

// The build pairs UndefinedBehaviorSanitizer with AddressSanitizer.
BRELK_SANITIZER_HOOK const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1:abort_on_error=1";
}

BRELK_SANITIZER_HOOK const char* __lsan_default_options() { return "print_suppressions=0"; }

BRELK_SANITIZER_HOOK const char* __lsan_default_suppressions() {
  return
      // The desktop shell's fonts: fontconfig's configuration and font set
      // stay allocated for the process's life once GTK loaded them (only
      // FcFini frees them, which nothing above it calls).
      "leak:libfontconfig.so\n"
      // The desktop shell's page: JavaScriptCore keeps the allocations of
      // its virtual machine and its threads until the process ends.
      "leak:libjavascriptcoregtk-4.1.so\n";
}

#endif

#if defined(__SANITIZE_THREAD__)

BRELK_SANITIZER_HOOK const char* __tsan_default_options() {
  return "halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:print_suppressions=0" BRELK_SYMBOLIZER_OPTION;
}

BRELK_SANITIZER_HOOK const char* __tsan_default_suppressions() { return ""; }

#endif
