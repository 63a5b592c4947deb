// Captures what the logging facility writes, for the life of the object.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/log.h"

namespace kestrova::testing {

class CapturedLog {
public:
    CapturedLog() { util::log::set_sink(file_); }
    ~CapturedLog() {
        util::log::set_sink(nullptr);
        std::fclose(file_);
        std::free(buf_);
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::string text() {
        std::fflush(file_);
        return std::string(buf_, len_);
    }
    // How many logged lines hold `needle`.
    int count(const std::string& needle) {
        const std::string all = text();
        int n = 0;
        for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
        return n;
    }

private:
    char* buf_ = nullptr;
    size_t len_ = 0;
    std::FILE* file_ = open_memstream(&buf_, &len_);
};

}  // namespace kestrova::testing
