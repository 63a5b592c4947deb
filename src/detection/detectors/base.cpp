#include "detection/detectors/base.h"

#include <unistd.h>

#include <algorithm>

#include "detection/git_branch.h"
#include "detection/redact.h"
#include "detection/terminal.h"
#include "util/text.h"
#include "util/time.h"

namespace kestrova::detection {


std::int64_t own_pid() { return static_cast<std::int64_t>(::getpid()); }

std::string process_start_iso(const ProcessInfo& proc) {
    if (proc.create_time() > 0) return util::format_iso_utc(util::from_epoch_seconds(proc.create_time()));
    return util::utcnow_iso();
}

void ProcessDetector::start() {
    tracked_.clear();
    started_ = true;
}

void ProcessDetector::stop() { started_ = false; }

// Names, paths and arguments are whatever the process (or page) made them; a control character
// in one would forge a line wherever the session is printed or break the stored text.
void escape_controls_in(util::Json& value) {
    if (value.is_string())
        value = util::escape_controls(value.get_ref<const std::string&>());
    else if (value.is_structured())
        for (auto& item : value) escape_controls_in(item);
}

// Every metadata map that events carry goes through here, so what is recorded or printed is
// always escaped; matching keeps working on the snapshot's raw values.
const util::Json& ProcessDetector::track(std::int64_t pid, double create_time, util::Json metadata) {
    escape_controls_in(metadata);
    Tracked& t = tracked_[pid];
    t.metadata = std::move(metadata);
    t.create_time = create_time;
    return t.metadata;
}

void ProcessDetector::adopt(std::int64_t pid, double create_time, util::Json metadata) {
    track(pid, create_time, std::move(metadata));
}

util::Json ProcessDetector::build_metadata(const ProcessInfo& proc, const Snapshot& snapshot) const {
    util::Json m = util::Json::object();
    m["pid"] = proc.pid();
    m["ppid"] = proc.ppid();
    auto cwd = proc.cwd();
    m["repo"] = cwd ? util::Json(*cwd) : util::Json(nullptr);
    if (auto branch = cwd ? git_branch(*cwd) : std::nullopt) m["branch"] = *branch;
    m["command"] = redacted_command(proc.command());
    m["terminal"] = detect_terminal(proc.pid(), snapshot);
    auto tier = account_tier();
    m["tier"] = tier ? util::Json(*tier) : util::Json(nullptr);
    return m;
}

std::vector<Event> ProcessDetector::emit(const Snapshot& snapshot) {
    const std::int64_t agent = own_pid();
    // A per-user agent records its own user's runs only, never another account's.
    const unsigned me = ::geteuid();
    auto still_tracked = [this](const ProcessInfo& proc) {
        auto it = tracked_.find(proc.pid());
        return it != tracked_.end() && it->second.create_time > 0 && it->second.create_time == proc.create_time();
    };
    // Matching processes and the tracked ones that still run, in ascending pid order (the
    // snapshot's order).
    std::vector<const ProcessInfo*> live;
    for (const ProcessInfo& proc : snapshot) {
        if (proc.ppid() == agent) continue;
        if (((!proc.uid() || *proc.uid() == me) && matches(proc)) || (!tracked_.empty() && still_tracked(proc)))
            live.push_back(&proc);
    }

    auto is_live = [&](std::int64_t pid) {
        auto it = std::lower_bound(live.begin(), live.end(), pid,
                                   [](const ProcessInfo* p, std::int64_t v) { return p->pid() < v; });
        return it != live.end() && (*it)->pid() == pid;
    };
    // One session per top process: a live process whose direct parent is live too is folded
    // into it, so a renamed launcher still holds the tool it started.
    std::vector<const ProcessInfo*> current;
    for (const ProcessInfo* p : live)
        if (!is_live(p->ppid())) current.push_back(p);

    std::vector<Event> started, ended;
    for (const ProcessInfo* p : current) {
        if (auto it = tracked_.find(p->pid()); it != tracked_.end()) {
            // An adopted process is known from now on; a matching process that took a tracked
            // pid goes on as that session.
            it->second.create_time = p->create_time();
            continue;
        }
        const util::Json& metadata = track(p->pid(), p->create_time(), build_metadata(*p, snapshot));
        started.emplace_back(std::string(tool_name()), EventType::SESSION_STARTED, std::string(source()), metadata,
                             process_start_iso(*p));
    }
    for (auto it = tracked_.begin(); it != tracked_.end();) {
        bool still = std::any_of(current.begin(), current.end(), [&](const ProcessInfo* p) { return p->pid() == it->first; });
        if (still) {
            ++it;
            continue;
        }
        ended.emplace_back(std::string(tool_name()), EventType::SESSION_ENDED, std::string(source()),
                           std::move(it->second.metadata));
        it = tracked_.erase(it);
    }
    started.insert(started.end(), std::make_move_iterator(ended.begin()), std::make_move_iterator(ended.end()));
    return started;
}

}  // namespace kestrova::detection
