#include "platform/stop_signals.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "util/log.h"

namespace kestrova::platform {

namespace {

// The thread that takes the signals. A thread that left them unblocked (one a runtime or a
// library started on its own) hands a signal that lands on it over to that thread, instead of
// the default action ending the process.
std::atomic<pthread_t> taker{};
std::atomic<bool> taking{false};
// A signal that landed on such a thread before the taker was there; it takes it when it starts.
std::atomic<int> early{0};

void hand_over(int sig) {
    const int saved = errno;
    if (taking.load())
        pthread_kill(taker.load(), sig);
    else
        early.store(sig);
    errno = saved;
}

void set_hand_over(bool on) {
    struct sigaction action {};
    action.sa_handler = on ? hand_over : SIG_DFL;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

sigset_t block_stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // The hand-over first: once the signals are blocked here they may already be on their way.
    set_hand_over(true);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

StopSignals::StopSignals(std::function<void()> on_stop, std::chrono::milliseconds grace, std::string component)
    : component_(std::move(component)), on_stop_(std::move(on_stop)), grace_(grace), signals_(block_stop_signals()),
      job_("kestrova-signal", [this](std::stop_token stop, util::Service& self) { run(stop, self); }) {
    job_.start();
}

StopSignals::~StopSignals() {
    job_.request_stop();
    job_.join();
    set_hand_over(false);
}

void StopSignals::start_grace_locked() {
    if (stopping_) return;
    stopping_ = true;
    deadline_ = std::chrono::steady_clock::now() + grace_;
}

void StopSignals::shutting_down() {
    std::lock_guard lock(mutex_);
    on_stop_ = nullptr;
    start_grace_locked();
}

void StopSignals::run(std::stop_token stop, util::Service& self) {
    // Inherited already, except where a runtime starts threads with a mask of its own.
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    // A signal that lands on another thread until then waits in `early`.
    taker.store(pthread_self());
    taking.store(true);
    self.running();
    using namespace std::chrono;
    while (!stop.stop_requested()) {
        // Short waits, so that the owner's end is seen soon and the grace is kept.
        milliseconds wait{200};
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                const auto left = duration_cast<milliseconds>(deadline_ - steady_clock::now());
                if (left.count() <= 0) {
                    util::log::warning(component_, "did not stop within " + std::to_string(grace_.count() / 1000) +
                                                    " s; ending now, unfinished work stays queued for the next start");
                    _exit(0);
                }
                wait = std::min(wait, left);
            }
        }
        const timespec ts{static_cast<time_t>(wait.count() / 1000), static_cast<long>(wait.count() % 1000) * 1000000L};
        // One that landed on another thread before this one took over counts as received.
        int sig = early.exchange(0);
        if (!sig) sig = sigtimedwait(&signals_, nullptr, &ts);
        if (sig <= 0) continue;  // the wait ended, or was interrupted
        std::function<void()> call;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                util::log::warning(component_, "a second stop signal; ending now");
                _exit(0);
            }
            start_grace_locked();
            call = on_stop_;
        }
        util::log::info(component_, "stop signal");
        self.running("stop signal received");
        if (call) call();
    }
    taking.store(false);
}

}  // namespace kestrova::platform
