// Stands in for an assistant that renames itself as node does: on SIGUSR1 its kernel name
// becomes "MainThread" (Node 24) and its argument area holds one title (process.title); then
// it waits until killed.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>

namespace {
volatile sig_atomic_t retitle = 0;
void on_usr1(int) { retitle = 1; }
}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGUSR1, on_usr1);
    for (;;) {
        ::pause();
        if (!retitle) continue;
        retitle = 0;
        ::prctl(PR_SET_NAME, "MainThread", 0, 0, 0);
        char* begin = argv[0];
        char* end = argv[argc - 1] + std::strlen(argv[argc - 1]);
        std::memset(begin, 0, static_cast<size_t>(end - begin));
        std::strncpy(begin, "qwen worker", static_cast<size_t>(end - begin));
    }
}
