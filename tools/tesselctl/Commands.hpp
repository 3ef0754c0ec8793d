#pragma once
// The commands of tesselctl. Each runs on a Session of its own and returns
// the exit status; failures are thrown as the errors of Cli.hpp.
#include <span>

#include "Cli.hpp"

namespace tessel::ctl {

// Every command, in the order of the overview help.
std::span<const CommandSpec> AllCommands();

int RunWatch(const Invocation& invocation);  // Watch.cpp

}  // namespace tessel::ctl
