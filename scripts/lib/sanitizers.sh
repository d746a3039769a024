# shellcheck shell=bash
# Runtime options of the sanitizer builds, sourced by the scripts that run
# them. Every report ends the program (so CTest and libFuzzer see a failure),
# with a stack; leaks are reported, minus the suppressed ones of the system
# libraries in lsan.supp.

# Found when this file is sourced: the caller may change folders later.
SANITIZERS_SH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer
# (the sanitize and fuzz builds).
UseAddressSanitizerOptions() {
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export LSAN_OPTIONS=suppressions=$SANITIZERS_SH_DIR/lsan.supp
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
}

# ThreadSanitizer (the tsan build).
UseThreadSanitizerOptions() {
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
}
