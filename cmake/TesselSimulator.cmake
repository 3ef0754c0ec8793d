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
