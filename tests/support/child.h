// What every forked child of a test does first.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace kestrova::testing {

// For a forked child, before it execs: it is killed when the test that made it ends, even by a
// crash. An orphan left holding ctest's output pipe would stall the whole run.
inline void die_with_parent(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
}

}  // namespace kestrova::testing
