# The terminal simulator (tools/terminal-sim) as a peer of tests.
#
# tessel_uses_simulator(<target>)
#   Makes <target> depend on the simulator's build. The simulator's path reaches the
#   test through tessel_test_support as the compile definition TESSEL_SIMULATOR_EXE.
#   Does nothing when the simulator is not built (Mono missing or TESSEL_BUILD_TOOLS off).
function(tessel_uses_simulator target)
  if(TARGET tessel_terminal_sim)
    add_dependencies(${target} tessel_terminal_sim)
  endif()
endfunction()

# tessel_add_skip_notice(<name> <message> [LABELS <label>...])
#   A test that prints <message> and reports itself skipped, standing for tests that this
#   machine cannot run (for example those against the simulator on .NET where dotnet is
#   missing), so that ctest's summary says what was left out.
function(tessel_add_skip_notice name message)
  cmake_parse_arguments(S "" "" "LABELS" ${ARGN})
  add_test(NAME ${name} COMMAND sh -c "echo \"$1\"; exit 77" sh "${message}")
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
  if(S_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${S_LABELS}")
  endif()
endfunction()
