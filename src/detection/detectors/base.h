// The detector interface: one instance per tool, the source of its session events and the
// descriptor that enrichment and reporting look up by tool name.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection/process_snapshot.h"
#include "detection/event.h"
#include "util/json_text.h"

namespace kestrova::detection {

// Every string in `value`, however deep, with its control characters escaped.
void escape_controls_in(util::Json& value);

class BaseDetector {
public:
    virtual ~BaseDetector() = default;

    virtual std::string_view tool_name() const = 0;
    virtual std::string_view source() const { return "cli"; }
    virtual std::optional<std::string_view> ccusage_slug() const { return std::nullopt; }
    virtual std::optional<std::string_view> aiusage_slug() const { return std::nullopt; }
    virtual std::optional<std::string_view> codex_originator() const { return std::nullopt; }

    // How the tool's account is paid for, from local files and the settings only; absent
    // when unknown. Cheap, no side effects, callable from any thread.
    virtual std::optional<std::string> account_tier() const { return std::nullopt; }
    // Called once by the engine before anything else.
    virtual void start() = 0;
    // Called once when the engine shuts down.
    virtual void stop() = 0;
    // Whether the detector can currently detect anything.
    virtual bool health() const = 0;
    // The events that are new since the previous call, given this poll's snapshot.
    virtual std::vector<Event> emit(const Snapshot& snapshot) = 0;
};

// Optional capabilities. A caller asks an instance for one with dynamic_cast and skips the
// detector (or the step) when it has not got it.

// Tells whether one process is a run of the tool, from that record alone.
class ProcessMatching {
public:
    virtual ~ProcessMatching() = default;
    virtual bool matches(const ProcessInfo& proc) const = 0;
};

// Takes over a session that an earlier run left open, so its exit closes that row.
class SessionAdoption {
public:
    virtual ~SessionAdoption() = default;
    // `create_time` is the process's creation time; 0 when unknown, then it is taken from the
    // process when it is next seen matching.
    virtual void adopt(std::int64_t pid, double create_time, util::Json metadata) = 0;
    void adopt(std::int64_t pid, util::Json metadata) { adopt(pid, 0.0, std::move(metadata)); }
};

// Reports running figures of open sessions (the browser detector); the engine applies them
// after each poll's events.
class UsageUpdates {
public:
    virtual ~UsageUpdates() = default;
    virtual std::vector<util::Json> drain_usage_updates() = 0;
};

// Reads a tool's usage from its own local logs, in the shape of one `ccusage session --json`
// entry per conversation (the Copilot detectors).
class LocalUsageReader {
public:
    virtual ~LocalUsageReader() = default;
    virtual std::string_view usage_slice_slug() const = 0;
    virtual std::vector<util::Json> local_usage_sessions(const std::string& since, const std::string& until) const = 0;
};

struct Tracked {
    util::Json metadata;
    // Which process the session is: with the pid, its creation time (0 while unknown).
    double create_time = 0.0;
};

// The shared implementation for every tool recognised in the process table: each poll it
// compares the matching processes with those it already tracks. A tracked process that still
// runs (same pid, same creation time) stays its session even when it no longer matches: tools
// and runtimes rename themselves (Node 24's "MainThread", process.title) and exec on through
// launchers, and none of that ends the run.
class ProcessDetector : public BaseDetector, public ProcessMatching, public SessionAdoption {
public:
    void start() override;
    void stop() override;
    bool health() const override { return started_; }
    using SessionAdoption::adopt;
    void adopt(std::int64_t pid, double create_time, util::Json metadata) override;
    // Final: events carry only metadata that went through track().
    std::vector<Event> emit(const Snapshot& snapshot) final;

    const std::map<std::int64_t, Tracked>& tracked() const { return tracked_; }

protected:
    // The metadata of a newly seen process: pid, ppid, repo, command, terminal, tier.
    virtual util::Json build_metadata(const ProcessInfo& proc, const Snapshot& snapshot) const;

private:
    // Records `metadata` for `pid` with its control characters escaped; returns the stored map.
    const util::Json& track(std::int64_t pid, double create_time, util::Json metadata);

    std::map<std::int64_t, Tracked> tracked_;
    bool started_ = false;
};

// The process's creation time as a UTC ISO 8601 stamp; now when it is unknown (0).
std::string process_start_iso(const ProcessInfo& proc);

// This program's own process id: processes it starts itself are never sessions.
std::int64_t own_pid();

}  // namespace kestrova::detection
