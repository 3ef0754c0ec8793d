#pragma once
// Callgrind's client requests where valgrind's header is there, so that a probe counts only the
// instructions of the work it measures (run with --instr-atstart=no); no-ops elsewhere.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif
