#pragma once
// A simulator that outlives one command: `tesselctl sim start` forks a keeper
// process that starts the simulator, holds its standard input open (the
// simulator exits when that ends) and waits for `tesselctl sim stop`.
//
// The keeper's pid, its start time (so that a reused pid is not taken for
// it) and the simulator's port live in a state file, "simulator", in a
// directory of the user's own: $XDG_RUNTIME_DIR/tesselctl when that is set,
// else /tmp/tesselctl-UID. The directory is made with mode 0700 and used only
// when it is a real directory (not a symbolic link) owned by the user and
// closed to others; the file is written with mode 0600 through a new name
// and a rename, and opened without following symbolic links.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tessel::ctl {

struct KeptSimulator {
  pid_t keeper = -1;
  unsigned long long keeperStart = 0;  // the keeper's start time, in clock ticks after boot
  std::int32_t port = 0;
  std::string exe;
};

// The kept simulator when one runs; a state file left by one that ended is
// removed. With warn, a state directory that is not safe to use is reported
// on stderr (and ignored).
std::optional<KeptSimulator> FindKeptSimulator(bool warn);

}  // namespace tessel::ctl
