// Stands in for an assistant in end-to-end tests: copied under the tool's name, it waits,
// whatever its arguments, until it is killed.
#include <unistd.h>

int main() {
    for (;;) pause();
}
