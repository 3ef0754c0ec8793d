// tesselctl: a command-line tool over tessel's object model. It works with a
// terminal's API server given by --server/--port, or with the terminal
// simulator: one kept by `tesselctl sim start`, or one that it starts and
// stops itself.
#include <iostream>
#include <string>
#include <vector>

#include "Cli.hpp"
#include "Commands.hpp"

int main(int argc, char** argv) {
  using namespace tessel::ctl;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto commands = AllCommands();
  try {
    const Invocation inv = Parse(args, commands);
    if (inv.version) {
      PrintVersion(inv.global);
      return kExitOk;
    }
    if (inv.help) {
      std::cout << (inv.command ? CommandHelp(*inv.command) : OverviewHelp(commands));
      return kExitOk;
    }
    if (inv.command == nullptr) {
      std::cerr << OverviewHelp(commands);
      return kExitUsage;
    }
    return inv.command->run(inv);
  } catch (const UsageError& e) {
    std::cerr << "tesselctl: " << e.what() << "\n(see tesselctl --help)" << std::endl;
    return kExitUsage;
  } catch (const NoServerError& e) {
    std::cerr << "tesselctl: " << e.what() << std::endl;
    return kExitNoServer;
  } catch (const OperationFailed& e) {
    std::cerr << "tesselctl: " << e.what() << std::endl;
    return kExitFailed;
  } catch (const std::exception& e) {
    std::cerr << "tesselctl: unexpected error: " << e.what() << std::endl;
    return kExitFailed;
  }
}
