#pragma once
// The commands of tesselctl. Each runs on a Session of its own and returns
// the exit status; failures are thrown as the errors of Cli.hpp.
#include <span>

#include "Cli.hpp"

namespace tessel::ctl {

// Every command, in the order of the overview help.
std::span<const CommandSpec> AllCommands();

int RunWatch(const Invocation& invocation);  // Watch.cpp
int RunSim(const Invocation& invocation);    // KeptSimulator.cpp

// --version: tesselctl's and the library's version, and the simulator's
// (the kept one, or the one a command would start). KeptSimulator.cpp
void PrintVersion(const GlobalOptions& options);

}  // namespace tessel::ctl
