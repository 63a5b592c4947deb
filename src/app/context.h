// What the program builds once at start and hands to every part it runs: the settings and the
// fixed tool catalogue. Both are immutable, so any thread may read them. The usage services (the
// cache of usage listings and the narrow log views) lock their own state.
#pragma once

#include <malloc.h>

#include <filesystem>

#include "config/settings.h"
#include "detection/detectors/catalogue.h"
#include "usage/shared_caches.h"

namespace kestrova::app {

struct AppContext {
    explicit AppContext(config::Settings s) : settings(std::move(s)), catalogue(settings), usage(settings) {
        one_heap();
    }
    // For commands that only read: no views of the logs are made (the usage tool reads the real
    // folders), so looking leaves nothing behind in the data folder.
    struct ReadOnly {};
    AppContext(config::Settings s, ReadOnly)
        : settings(std::move(s)), catalogue(settings), usage(settings, std::filesystem::path{}) {
        one_heap();
    }
    // One heap for every thread: each thread's own arena kept the peak of whatever it once
    // built (a big day's report, a sweep) for good, several times over.
    static void one_heap() { ::mallopt(M_ARENA_MAX, 1); }
    AppContext(const AppContext&) = delete;
    AppContext& operator=(const AppContext&) = delete;

    const config::Settings settings;
    const detection::Catalogue catalogue;
    mutable usage::SharedCaches usage;
};

}  // namespace kestrova::app
