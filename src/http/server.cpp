#include "http/server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "http/request_reader.h"
#include "platform/peer_user.h"
#include "util/log.h"
#include "util/text.h"

namespace kestrova::http {
namespace {

using Clock = std::chrono::steady_clock;

// How long the bytes a client still sends after its answer are read and dropped, at most.
constexpr auto DRAIN_TIME = std::chrono::seconds(2);
constexpr std::size_t DRAIN_BYTES_MIN = std::size_t{64} << 20;

enum class Phase { Opening, Head, Body, Writing, Draining };

// One connection, owned by whoever holds it: the waiting thread, or one worker.
struct Conn {
    std::unique_ptr<Connection> io;
    RequestReader reader;
    platform::Endpoint peer;
    std::string counted;  // the address its place is counted under; empty: not counted
    Phase phase = Phase::Opening;
    Clock::time_point accepted, deadline, request_end;
    bool want_write = false;  // the next step waits to write, not to read
    Request req;              // once the head is in
    bool screened = false;
    std::string out;  // the answer, from out_at on still to send
    std::size_t out_at = 0;
    bool drain = false;  // the client's bytes are read and dropped after the answer
    std::size_t drain_left = 0;
    std::size_t budget_held = 0;  // body bytes counted against the budget
    bool finished = false;        // the connection's polite end is said

    Conn(std::unique_ptr<Connection> c, std::size_t max_header) : io(std::move(c)), reader(max_header) {}
};

std::string plain_status(int status) { return util::ascii_lower(status_text(status)); }

}  // namespace

struct Server::Impl {
    explicit Impl(ServerConfig c) : config(std::move(c)) {
        auto& l = config.limits;
        if (l.workers == 0) l.workers = 1;
        if (l.body_budget == 0) l.body_budget = std::max<std::size_t>(std::size_t{64} << 20, 4 * l.max_body);
    }

    ServerConfig config;
    platform::Fd listener;
    int port = 0;
    platform::Waker waker;
    std::atomic<bool> stopping{false};
    std::atomic<Status> status{Status::Idle};
    std::unique_ptr<util::Service> job;  // start()'s

    // The waiting thread's own.
    std::map<int, std::unique_ptr<Conn>> conns;
    // Body bytes held for requests still arriving, by the waiting thread and by workers reading in
    // what a body has sent already. The connection holding the most may always read on, so a
    // full budget drains rather than stalls every body until its deadline.
    std::atomic<std::size_t> body_held{0};
    std::size_t largest_held = 0;  // the waiting thread's, as of its last round

    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::unique_ptr<Conn>> jobs;  // for the workers, under mu
    std::deque<std::unique_ptr<Conn>> back;  // for the waiting thread, under mu
    bool waiting_done = false;               // under mu
    std::map<std::string, std::size_t> per_address;  // open connections, under mu

    // ---- counting places

    bool take_place(const std::string& address) {
        if (!config.limits.max_per_address) return true;
        std::lock_guard lock(mu);
        auto& open = per_address[address];
        if (open >= config.limits.max_per_address) {
            if (open == 0) per_address.erase(address);
            return false;
        }
        ++open;
        return true;
    }
    void release(Conn& c) {
        if (c.counted.empty() || !config.limits.max_per_address) return;
        std::lock_guard lock(mu);
        auto it = per_address.find(c.counted);
        if (it != per_address.end() && --it->second == 0) per_address.erase(it);
        c.counted.clear();
    }
    void close(std::unique_ptr<Conn> c) {
        if (!c) return;
        finish(*c);
        release(*c);
    }

    // ---- answers

    // The answer to a request refused while it was read: the routes' refusal once its head is
    // known, plain text before.
    void refuse(Conn& c, int status, bool head_known) {
        Answer res;
        res.status = status;
        if (head_known && config.routes.refusal) {
            config.routes.refusal(c.req, res, status);
            res.status = status;
        } else {
            res.set_content(plain_status(status), "text/plain");
        }
        c.out = serialize_response(res, head_known && c.req.method == "HEAD");
        c.out_at = 0;
        c.drain = true;
        c.phase = Phase::Writing;
        c.deadline = std::min(Clock::now() + DRAIN_TIME, c.request_end > c.accepted ? c.request_end : c.deadline);
    }

    // Sends what it can of the answer, then reads and drops what the client still sends, without
    // waiting; true when the connection is done with and can close. A client with nothing more
    // in is closed at once; one that sent more (a body left unread, pipelined bytes) is read from
    // until it closes, a bound or the deadline, so the close cannot reset its connection.
    bool push(Conn& c) {
        while (c.phase == Phase::Writing) {
            if (c.out_at == c.out.size()) {
                c.drain = c.drain || c.reader.held_bytes() > 0 || c.io->buffered();
                finish(c);
                platform::shutdown_sending(c.io->fd());
                c.phase = Phase::Draining;
                c.drain_left = std::max(DRAIN_BYTES_MIN, 4 * config.limits.max_body);
                c.deadline = Clock::now() + DRAIN_TIME;
                break;
            }
            Connection::Want want = Connection::Want::Closed;
            const ssize_t n = c.io->write(c.out.data() + c.out_at, c.out.size() - c.out_at, want);
            if (n < 0 && want == Connection::Want::Closed) return true;
            if (n <= 0) {
                c.want_write = want == Connection::Want::Write;
                return false;
            }
            c.out_at += static_cast<std::size_t>(n);
        }
        char buf[16384];
        for (;;) {
            Connection::Want want = Connection::Want::Closed;
            const ssize_t n = c.io->read(buf, sizeof buf, want);
            if (n == 0 || (n < 0 && want == Connection::Want::Closed)) return true;
            if (n < 0) {
                c.want_write = want == Connection::Want::Write;
                return !c.drain;
            }
            c.drain = true;
            if (static_cast<std::size_t>(n) >= c.drain_left) return true;
            c.drain_left -= static_cast<std::size_t>(n);
        }
    }

    void finish(Conn& c) {
        if (c.finished) return;
        c.finished = true;
        c.io->finish();
    }

    // ---- the waiting thread

    enum class Next { Wait, ToWorker, Close };

    void note_body(Conn& c) {
        const std::size_t now_held = c.reader.body_bytes() + c.reader.held_bytes();
        body_held.fetch_add(now_held - c.budget_held);  // unsigned: a fall wraps back correctly
        c.budget_held = now_held;
    }
    void leave_budget(Conn& c) {
        body_held.fetch_sub(c.budget_held);
        c.budget_held = 0;
    }
    bool starved(const Conn& c) const {
        return c.phase == Phase::Body && body_held.load() >= config.limits.body_budget && c.budget_held < largest_held;
    }

    // The head is in: who sent it, counted by that, then to a worker for its screens.
    Next head_done(Conn& c) {
        c.req = c.reader.head();
        c.req.remote_addr = c.peer.ip;
        c.req.remote_port = c.peer.port;
        c.req.client_addr = c.peer.ip;
        const auto& proxy = config.accept.trusted_proxy;
        if (!proxy.empty() && c.peer.ip == proxy) {
            // The client is the last address the proxy added; from anyone else it is the
            // client's own word and is ignored.
            const std::string chain = c.req.get_header_value("X-Forwarded-For");
            const auto comma = chain.rfind(',');
            const std::string last(util::trim(comma == std::string::npos ? std::string_view(chain)
                                                                          : std::string_view(chain).substr(comma + 1)));
            if (!last.empty()) c.req.client_addr = last;
            if (config.limits.max_per_address) {
                if (!take_place(c.req.client_addr)) {
                    c.request_end = Clock::now() + config.limits.request_deadline;
                    Answer res;
                    res.status = 503;
                    res.set_content("too many connections", "text/plain");
                    c.out = serialize_response(res);
                    c.drain = true;
                    c.phase = Phase::Writing;
                    c.deadline = Clock::now() + DRAIN_TIME;
                    return push(c) ? Next::Close : Next::Wait;
                }
                c.counted = c.req.client_addr;
            }
        }
        c.request_end = Clock::now() + config.limits.request_deadline;
        return Next::ToWorker;
    }

    // Moves a connection on as far as its socket allows.
    Next advance(Conn& c) {
        if (c.phase == Phase::Opening) {
            const auto want = c.io->handshake();
            if (want == Connection::Want::Closed) return Next::Close;
            if (want != Connection::Want::Nothing) {
                c.want_write = want == Connection::Want::Write;
                return Next::Wait;
            }
            c.phase = Phase::Head;
        }
        if (c.phase == Phase::Writing || c.phase == Phase::Draining) return push(c) ? Next::Close : Next::Wait;
        char buf[16384];
        for (;;) {
            if (starved(c)) return Next::Wait;
            Connection::Want want = Connection::Want::Closed;
            const ssize_t n = c.io->read(buf, sizeof buf, want);
            if (n < 0 && want != Connection::Want::Closed) {
                c.want_write = want == Connection::Want::Write;
                return Next::Wait;
            }
            RequestReader::State st;
            if (n <= 0) {
                // The client closed: a head cut short is dropped unanswered; a body cut short is
                // refused.
                if (c.phase == Phase::Head || n < 0) return Next::Close;
                st = c.reader.feed_end();
            } else {
                st = c.reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
            }
            switch (st) {
                case RequestReader::State::Head: continue;
                case RequestReader::State::HeadDone: return head_done(c);
                case RequestReader::State::Body:
                    note_body(c);
                    c.deadline = std::min(Clock::now() + config.limits.body_idle, c.request_end);
                    continue;
                case RequestReader::State::Done: return Next::ToWorker;
                case RequestReader::State::Failed:
                    refuse(c, c.reader.failure(), c.phase == Phase::Body);
                    return push(c) ? Next::Close : Next::Wait;
            }
        }
    }

    void to_worker(std::unique_ptr<Conn> c) {
        leave_budget(*c);
        {
            std::lock_guard lock(mu);
            jobs.push_back(std::move(c));
        }
        cv.notify_one();
    }

    // Acts on what advance() said; `it` is gone unless the connection waits.
    void settle(std::map<int, std::unique_ptr<Conn>>::iterator it, Next next) {
        if (next == Next::Wait) return;
        std::unique_ptr<Conn> c = std::move(it->second);
        conns.erase(it);
        if (next == Next::ToWorker)
            to_worker(std::move(c));
        else {
            leave_budget(*c);
            close(std::move(c));
        }
    }

    static bool sending_head(const Conn& c) { return c.phase == Phase::Opening || c.phase == Phase::Head; }

    // Full: the address with the most connections still sending their heads gives up its oldest
    // one, unless the newcomer is that address (whose count is then at least the busiest's).
    std::map<int, std::unique_ptr<Conn>>::iterator busiest_oldest(const std::string& newcomer) {
        std::map<std::string_view, std::size_t> counts;
        for (const auto& [fd, c] : conns)
            if (sending_head(*c)) ++counts[c->peer.ip];
        std::string_view busiest;
        std::size_t most = 0;
        for (const auto& [address, n] : counts)
            if (n > most) most = n, busiest = address;
        const auto mine = counts.find(newcomer);
        auto oldest = conns.end();
        if (most == 0 || (mine != counts.end() && mine->second + 1 >= most)) return oldest;
        for (auto it = conns.begin(); it != conns.end(); ++it)
            if (sending_head(*it->second) && it->second->peer.ip == busiest &&
                (oldest == conns.end() || it->second->accepted < oldest->second->accepted))
                oldest = it;
        return oldest;
    }

    // A short answer to a socket we will not serve, sent if it takes it at once.
    static void turn_away(platform::Fd fd, int status, const std::string& body) {
        Answer res;
        res.status = status;
        res.set_content(body, "text/plain");
        const std::string wire = serialize_response(res);
        bool would_block = false;
        platform::send_some(fd.get(), wire.data(), wire.size(), would_block);
    }

    void accept_all() {
        const auto& l = config.limits;
        for (std::size_t n = 0; n < std::max<std::size_t>(l.max_pending, 64); ++n) {
            platform::Fd fd = platform::accept_connection(listener);
            if (!fd) return;
            const platform::Endpoint peer = platform::peer_endpoint(fd.get()), local = platform::local_endpoint(fd.get());
            const bool allowed = config.accept.peer_allowed ? config.accept.peer_allowed(peer, local)
                                                            : platform::peer_is_own_user(peer.ip, peer.port, local.ip, local.port);
            if (!allowed) {
                turn_away(std::move(fd), 403, "forbidden");
                continue;
            }
            const std::size_t heads =
                static_cast<std::size_t>(std::count_if(conns.begin(), conns.end(), [](const auto& e) { return sending_head(*e.second); }));
            if (heads >= l.max_pending) {
                auto victim = busiest_oldest(peer.ip);
                if (victim == conns.end()) {
                    turn_away(std::move(fd), 503, "too many connections");
                    continue;
                }
                Conn& v = *victim->second;
                if (v.phase == Phase::Opening) {
                    settle(victim, Next::Close);
                } else {
                    Answer res;
                    res.status = 503;
                    res.set_content("too many connections", "text/plain");
                    v.out = serialize_response(res);
                    v.phase = Phase::Writing;
                    push(v);  // once: it is closed either way
                    settle(victim, Next::Close);
                }
            }
            // The trusted proxy speaks for many clients: each is counted once its head names it.
            const bool proxy = !config.accept.trusted_proxy.empty() && peer.ip == config.accept.trusted_proxy;
            if (!proxy && !take_place(peer.ip)) {
                turn_away(std::move(fd), 503, "too many connections");
                continue;
            }
            const int raw = fd.get();
            std::unique_ptr<Connection> io = config.accept.open ? config.accept.open(std::move(fd))
                                                                : std::make_unique<Connection>(std::move(fd));
            auto c = std::make_unique<Conn>(std::move(io), l.max_header_bytes);
            c->peer = peer;
            if (!proxy && l.max_per_address) c->counted = peer.ip;
            if (!c->io) {
                release(*c);
                continue;
            }
            c->accepted = Clock::now();
            c->deadline = c->accepted + l.header_deadline;
            auto [it, fresh] = conns.insert_or_assign(raw, std::move(c));
            settle(it, advance(*it->second));
        }
    }

    void expire(Clock::time_point now) {
        for (auto it = conns.begin(); it != conns.end();) {
            auto next = std::next(it);
            Conn& c = *it->second;
            if (c.deadline <= now) {
                if (c.phase == Phase::Head) {
                    // A head not in by its deadline is told so.
                    Answer res;
                    res.status = 408;
                    res.set_content("", "text/plain");
                    c.out = serialize_response(res);
                    c.phase = Phase::Writing;
                    push(c);
                }
                settle(it, Next::Close);
            }
            it = next;
        }
    }

    void wait_loop() {
        std::vector<platform::Watch> watches;
        while (!stopping) {
            std::deque<std::unique_ptr<Conn>> returned;
            {
                std::lock_guard lock(mu);
                returned.swap(back);
            }
            for (auto& c : returned) {
                const int fd = c->io->fd();
                auto [it, fresh] = conns.insert_or_assign(fd, std::move(c));
                settle(it, advance(*it->second));
            }
            watches.clear();
            watches.push_back({waker.fd(), true, false, false});
            watches.push_back({listener.get(), true, false, false});
            auto next = Clock::now() + std::chrono::seconds(1);
            largest_held = 0;
            for (const auto& [fd, c] : conns) largest_held = std::max(largest_held, c->budget_held);
            for (const auto& [fd, c] : conns) {
                watches.push_back({fd, !c->want_write && !starved(*c), c->want_write, false});
                next = std::min(next, c->deadline);
            }
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
            platform::wait_for_any(watches, std::max(wait, std::chrono::milliseconds(0)) + std::chrono::milliseconds(1));
            if (watches[0].ready) waker.clear();
            if (watches[1].ready) accept_all();
            for (std::size_t i = 2; i < watches.size(); ++i) {
                if (!watches[i].ready) continue;
                auto it = conns.find(watches[i].fd);
                if (it != conns.end()) settle(it, advance(*it->second));
            }
            expire(Clock::now());
        }
        for (auto it = conns.begin(); it != conns.end();) {
            auto next = std::next(it);
            settle(it, Next::Close);
            it = next;
        }
        listener.reset();
    }

    // ---- the workers

    void hand_back(std::unique_ptr<Conn> c) {
        {
            std::lock_guard lock(mu);
            if (!waiting_done) {
                back.push_back(std::move(c));
                c = nullptr;
            }
        }
        if (c)
            close(std::move(c));
        else
            waker.wake();
    }

    // Sends the answer as far as the socket takes it at once; the rest on the waiting thread.
    void answer(std::unique_ptr<Conn> c, const Answer& res, bool body_left) {
        if (res.dropped) return close(std::move(c));
        c->out = serialize_response(res, c->req.method == "HEAD");
        c->out_at = 0;
        c->drain = body_left;
        c->phase = Phase::Writing;
        c->deadline = c->request_end;
        if (push(*c)) return close(std::move(c));
        hand_back(std::move(c));
    }

    void refuse_body(const Request& req, Answer& res, int status) const {
        res = Answer{};
        res.status = status;
        if (config.routes.refusal) {
            config.routes.refusal(req, res, status);
            res.status = status;
            return;
        }
        res.set_content(plain_status(status), "text/plain");
    }

    // Reads what the socket holds now into the request's body, without waiting. Body while more
    // is to come (or the peer's end was an error); Failed at a refusal or the peer's end.
    RequestReader::State read_in(Conn& c) {
        char buf[16384];
        for (;;) {
            note_body(c);
            // A full budget: the waiting thread decides who reads on.
            if (body_held.load() >= config.limits.body_budget) return c.reader.state();
            Connection::Want want = Connection::Want::Closed;
            const ssize_t n = c.io->read(buf, sizeof buf, want);
            if (n < 0) return c.reader.state();
            const auto st = n == 0 ? c.reader.feed_end() : c.reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
            if (st != RequestReader::State::Body) return st;
        }
    }

    void work(std::unique_ptr<Conn> c) {
        const Routes& routes = config.routes;
        const Routes::Route* route = routes.find(c->req.method, c->req.path);
        Request& req = c->req;
        Answer res;
        if (c->reader.state() == RequestReader::State::HeadDone) {
            // Screened before a byte of the body is read.
            const bool body_left = c->reader.expects_body();
            if ((routes.screen && routes.screen(req, res)) || (route && route->screen && route->screen(req, res)))
                return answer(std::move(c), res, body_left);
            const auto st = c->reader.start_body(config.limits.max_body);
            if (st == RequestReader::State::Failed) {
                refuse_body(req, res, c->reader.failure());
                return answer(std::move(c), res, true);
            }
            if (body_left && util::ascii_lower(req.get_header_value("Expect")) == "100-continue") {
                static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
                Connection::Want want = Connection::Want::Closed;
                if (c->io->write(go_on.data(), go_on.size(), want) != static_cast<ssize_t>(go_on.size()))
                    return close(std::move(c));
            }
            if (st == RequestReader::State::Body) {
                // What of the body is in already is read here, without waiting: most bodies are
                // whole by now, and need not go round the waiting thread.
                const auto read = read_in(*c);
                if (read != RequestReader::State::Body) leave_budget(*c);
                switch (read) {
                    case RequestReader::State::Done: break;
                    case RequestReader::State::Failed:
                        refuse_body(req, res, c->reader.failure());
                        return answer(std::move(c), res, true);
                    default:
                        c->phase = Phase::Body;
                        c->deadline = std::min(Clock::now() + config.limits.body_idle, c->request_end);
                        return hand_back(std::move(c));
                }
            }
        }
        req.body = c->reader.take_body();
        const std::string encoding = util::ascii_lower(req.get_header_value("Content-Encoding"));
        if (!encoding.empty() && encoding != "identity") {
            if (encoding != "gzip" && encoding != "x-gzip" && encoding != "deflate") {
                refuse_body(req, res, 415);
                return answer(std::move(c), res, false);
            }
            bool too_big = false;
            auto plain = inflate_body(req.body, config.limits.max_body, too_big);
            if (!plain) {
                refuse_body(req, res, too_big ? 413 : 400);
                return answer(std::move(c), res, false);
            }
            req.body = std::move(*plain);
        }
        if (util::ascii_lower(req.get_header_value("Content-Type")).starts_with("application/x-www-form-urlencoded"))
            parse_query(req.body, req.form);
        try {
            if (route)
                route->handler(req, res);
            else if (routes.fallback)
                routes.fallback(req, res);
            else {
                res.status = 404;
                res.set_content("not found", "text/plain");
            }
        } catch (const std::exception& e) {
            util::log::error("http", req.method + " " + req.path + " failed: " + e.what());
            res = Answer{};
            res.status = 500;
            res.set_content("internal error", "text/plain");
        }
        if (!res.dropped && routes.finish) routes.finish(req, res);
        answer(std::move(c), res, false);
    }

    void worker_loop() {
        for (;;) {
            std::unique_ptr<Conn> c;
            {
                std::unique_lock lock(mu);
                cv.wait(lock, [this] { return waiting_done || !jobs.empty(); });
                if (jobs.empty()) return;
                c = std::move(jobs.front());
                jobs.pop_front();
            }
            work(std::move(c));
        }
    }
};

Server::Server(ServerConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

Server::~Server() {
    stop();
    join();
}

std::error_code Server::bind(const std::string& host, int port) {
    auto l = platform::listen_tcp(host, port);
    if (l.error) {
        impl_->status = Status::Failed;
        return l.error;
    }
    impl_->listener = std::move(l.fd);
    impl_->port = l.port;
    impl_->stopping = false;
    impl_->status = Status::Bound;
    return {};
}

int Server::port() const { return impl_->port; }

Server::Status Server::status() const { return impl_->status; }

std::size_t Server::body_bytes_held() const { return impl_->body_held.load(); }

void Server::serve() {
    Impl& s = *impl_;
    if (!s.listener) return;
    if (s.stopping) {
        // Stopped before it began: the port is freed all the same.
        s.listener.reset();
        s.status = Status::Stopped;
        return;
    }
    s.status = Status::Serving;
    {
        std::lock_guard lock(s.mu);
        s.waiting_done = false;
    }
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < s.config.limits.workers; ++i) workers.emplace_back([&s] { s.worker_loop(); });
    s.wait_loop();
    {
        std::lock_guard lock(s.mu);
        s.waiting_done = true;
    }
    s.cv.notify_all();
    for (auto& w : workers) w.join();
    // Connections handed back after the waiting thread ended.
    std::deque<std::unique_ptr<Conn>> left;
    {
        std::lock_guard lock(s.mu);
        left.swap(s.back);
    }
    for (auto& c : left) s.close(std::move(c));
    // The port is free again once serving has ended: a later bind may take it.
    s.listener.reset();
    s.status = Status::Stopped;
}

void Server::start() {
    if (impl_->job && !impl_->job->ended()) return;
    impl_->job.reset();
    impl_->job = std::make_unique<util::Service>("kestrova-http", [this](std::stop_token, util::Service& self) {
        if (impl_->listener) self.running("serving on port " + std::to_string(impl_->port));
        serve();
        if (impl_->status == Status::Failed) self.stopped("could not serve");
    });
    impl_->job->start();
}

void Server::stop() {
    impl_->stopping = true;
    impl_->waker.wake();
}

void Server::join() {
    if (impl_->job) impl_->job->join();
}

util::ServiceStatus Server::service_status() const {
    if (impl_->job) return impl_->job->status();
    util::ServiceStatus st;
    if (impl_->status == Status::Stopped) st.state = util::ServiceState::Stopped;
    if (impl_->status == Status::Failed) {
        st.state = util::ServiceState::Stopped;
        st.reason = "could not bind";
    }
    return st;
}

}  // namespace kestrova::http
