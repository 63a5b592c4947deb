// A small tmpfs of a test's own (root or CAP_SYS_ADMIN), filled and freed at will: a full disk
// under a real process.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace kestrova::testing {

class Tmpfs {
public:
    Tmpfs(const std::filesystem::path& at, const std::string& size) : at_(at) {
        std::filesystem::create_directories(at);
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0)
            mounted_ = true;
        else
            error_ = std::strerror(errno);
    }
    ~Tmpfs() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    // Writes a ballast file until the volume is full.
    void fill() {
        std::FILE* f = std::fopen((at_ / "ballast").c_str(), "wb");
        ASSERT_TRUE(f);
        std::setvbuf(f, nullptr, _IONBF, 0);
        std::string block(4096, 'x');
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
        }
        std::fclose(f);
    }
    void free_space() { std::filesystem::remove(at_ / "ballast"); }

private:
    std::filesystem::path at_;
    bool mounted_ = false;
    std::string error_;
};

}  // namespace kestrova::testing
