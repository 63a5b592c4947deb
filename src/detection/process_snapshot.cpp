#include "detection/process_snapshot.h"

#include <algorithm>

namespace kestrova::detection {

namespace detail {

std::shared_ptr<const Image> make_image(std::shared_ptr<const platform::ProcessImage> raw) {
    auto img = std::make_shared<Image>();
    img->keys = make_match_keys(raw->name, raw->exe, raw->cmdline);
    img->raw = std::move(raw);
    return img;
}

}  // namespace detail

ProcessInfo::ProcessInfo(std::int64_t pid, std::int64_t ppid, std::string name, std::optional<std::string> exe,
                         std::vector<std::string> cmdline, double create_time, std::optional<std::string> cwd)
    : pid_(pid),
      ppid_(ppid),
      create_time_(create_time),
      image_(detail::make_image(std::make_shared<const platform::ProcessImage>(
          platform::ProcessImage{std::move(name), std::move(exe), std::move(cmdline), std::nullopt}))),
      fixed_cwd_(std::move(cwd)) {}

ProcessInfo::ProcessInfo(const platform::ProcessEntry& entry, std::shared_ptr<const detail::Image> image)
    : pid_(entry.pid),
      ppid_(entry.ppid),
      create_time_(entry.create_time),
      image_(std::move(image)),
      handle_(entry.handle) {}

std::optional<std::string> ProcessInfo::cwd() const {
    if (handle_) return handle_->cwd();
    return fixed_cwd_;
}

Snapshot::Snapshot(std::vector<ProcessInfo> records) : records_(std::move(records)) {
    auto increasing = [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid() >= b.pid(); };
    if (std::adjacent_find(records_.begin(), records_.end(), increasing) == records_.end()) return;
    std::stable_sort(records_.begin(), records_.end(),
                     [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid() < b.pid(); });
    // Keep the last record of each pid.
    std::vector<ProcessInfo> unique;
    unique.reserve(records_.size());
    for (auto& r : records_) {
        if (!unique.empty() && unique.back().pid() == r.pid())
            unique.back() = std::move(r);
        else
            unique.push_back(std::move(r));
    }
    records_ = std::move(unique);
}

const ProcessInfo* Snapshot::find(std::int64_t pid) const {
    auto it = std::lower_bound(records_.begin(), records_.end(), pid,
                               [](const ProcessInfo& r, std::int64_t p) { return r.pid() < p; });
    return (it != records_.end() && it->pid() == pid) ? &*it : nullptr;
}

ProcessSnapshotter::ProcessSnapshotter(std::string proc_root) : table_(std::move(proc_root)) {}

Snapshot ProcessSnapshotter::take() {
    auto entries = table_.list();
    std::vector<ProcessInfo> records;
    records.reserve(entries.size());
    const std::uint64_t poll = ++polls_;
    for (const auto& e : entries) {
        Cached& c = images_[e.pid];
        if (c.raw != e.image || !c.image) {
            c.image = detail::make_image(e.image);
            c.raw = e.image;
        }
        c.seen = poll;
        records.emplace_back(e, c.image);
    }
    for (auto it = images_.begin(); it != images_.end();) {
        if (it->second.seen != poll)
            it = images_.erase(it);
        else
            ++it;
    }
    return Snapshot(std::move(records));
}

Snapshot take_snapshot() {
    ProcessSnapshotter s;
    return s.take();
}

}  // namespace kestrova::detection
