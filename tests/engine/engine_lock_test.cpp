#include "recording/engine_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/test_support.h"

using namespace kestrova::recording;

namespace {
using kestrova::testing::read_file;

// Runs acquire_monitor_lock in a child process; its exit status: 0 held, 1 refused, 2 error.
int try_in_child(const std::string& db) {
    pid_t pid = fork();
    if (pid == 0) {
        try {
            _exit(acquire_monitor_lock(db) ? 0 : 1);
        } catch (...) {
            _exit(2);
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

TEST(EngineLock, OneHolderAtATime) {
    kestrova::testing::TempDir dir;
    std::string db = dir.str("nested/folder/kestrova.db");
    std::string lock_path = dir.str("nested/folder/monitor.lock");
    EXPECT_EQ(monitor_lock_path(db), lock_path);
    {
        auto lock = acquire_monitor_lock(db);  // creates the folder
        ASSERT_TRUE(lock);
        EXPECT_EQ(read_file(lock_path), std::to_string(getpid()));
        EXPECT_EQ(try_in_child(db), 1);
        // A refused attempt leaves the holder's pid in place.
        EXPECT_EQ(read_file(lock_path), std::to_string(getpid()));
    }
    // Released with its holder: another process gets it and writes its own pid.
    EXPECT_EQ(try_in_child(db), 0);
}

TEST(EngineLock, UnusableFolderIsAnError) {
    kestrova::testing::TempDir dir;
    dir.write("file", "x");
    EXPECT_THROW(acquire_monitor_lock(dir.str("file/kestrova.db")), std::exception);
}
