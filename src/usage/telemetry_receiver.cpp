/*
 * Takes OTLP/HTTP exports on one bound port and turns log exports into stored requests, while
 * metrics exports are only checked and acknowledged. A request passes the screen (method, path,
 * token) first, then a handler shared by both paths that parses the body and answers. start()
 * binds on the caller's thread and then hands serving to the job's thread, which blocks there
 * until a stop is requested.
 */
#include "usage/telemetry_receiver.h"

#include <cerrno>
#include <system_error>

#include "http/server.h"
#include "usage/telemetry.h"
#include "util/log.h"

namespace kestrova::usage {
namespace {

// OTLP's error answer is a google.rpc.Status; a 4xx tells the exporter not to retry.
void refuse(http::Answer& res, int status, const std::string& message) {
    res.status = status;
    res.set_content("{\"code\":" + std::to_string(status == 401 ? 16 : 3) + ",\"message\":\"" + message + "\"}",
                    "application/json");
}

}  // namespace

class TelemetryReceiver::Http {
public:
    // config() runs while server_ is being built, so owner_ has to stay declared before it; the
    // lambdas keep this and read the token and store per request.
    explicit Http(TelemetryReceiver& owner) : owner_(owner), server_(config()) {}
    http::Server& server() { return server_; }

private:
    http::ServerConfig config() {
        http::ServerConfig c;
        c.limits.max_body = MAX_TELEMETRY_BODY;
        // Checked before a byte of the body is read.
        c.routes.screen = [this](const http::Request& req, http::Answer& res) {
            // Path and method come before the token, so GET /v1/logs gets 404 even with a valid
            // token.
            if (req.method != "POST" || (req.path != "/v1/logs" && req.path != "/v1/metrics")) {
                res.status = 404;
                res.set_content("not found", "text/plain");
                return true;
            }
            if (!bearer_matches(req.get_header_value("Authorization"), owner_.token_)) {
                refuse(res, 401, "unauthenticated");
                return true;
            }
            return false;
        };
        // Counted as unpacked: a small gzip body must not grow without bound.
        c.routes.refusal = [](const http::Request&, http::Answer& res, int status) {
            refuse(res, status, status == 413 ? "body too large" : status == 415 ? "unsupported encoding" : "unreadable body");
        };
        auto handler = [this](const http::Request& req, http::Answer& res) {
            const std::string& body = req.body;
            // A substring test, so "application/json; charset=utf-8" passes and
            // "application/x-protobuf" gets 415.
            if (req.get_header_value("Content-Type").find("json") == std::string::npos)
                return refuse(res, 415, "only JSON bodies are accepted");
            if (req.path == "/v1/metrics") {
                if (!is_otlp_metrics(body)) return refuse(res, 400, "not an OTLP metrics export");
            } else {
                auto logs = read_otlp_logs(body);
                if (!logs) return refuse(res, 400, logs.error());
                try {
                    // If the store throws, kept_ stays as it was and the sender gets a 503, which
                    // unlike a 4xx invites a retry.
                    owner_.kept_ += owner_.store_.add_telemetry(logs->requests);
                } catch (const std::exception& e) {
                    util::log::error("telemetry", std::string("cannot keep the reported requests: ") + e.what());
                    return refuse(res, 503, "cannot keep the records now");
                }
            }
            res.set_content("{}", "application/json");
        };
        c.routes.add("POST", "/v1/logs", handler);
        c.routes.add("POST", "/v1/metrics", handler);
        return c;
    }

    TelemetryReceiver& owner_;
    http::Server server_;
};

TelemetryReceiver::TelemetryReceiver(recording::Store& store, std::string token, std::string host)
    : store_(store),
      token_(std::move(token)),
      host_(std::move(host)),
      http_(std::make_unique<Http>(*this)),
      job_("kestrova-otlp", [this](std::stop_token halt, util::Service& self) {
          // serve() holds this thread, so the callback runs stop() from whichever thread requests
          // the halt.
          std::stop_callback halting(halt, [this] { http_->server().stop(); });
          http_->server().serve();
          self.stopped();
      }) {}

// The job's thread uses http_, so it must be joined before the members go.
TelemetryReceiver::~TelemetryReceiver() { stop(); }

util::Expected<int, std::error_code> TelemetryReceiver::start(int port) {
    // A failed bind returns before the job starts, leaving no thread behind.
    if (const auto why = http_->server().bind(host_, port)) {
        if (why == std::errc::address_in_use)
            job_.failing("port taken", "Telemetry: port taken, retrying");
        else
            job_.failing(why.message());
        return util::unexpected(why);
    }
    // Read back from the server, since a request for port 0 gets its real number only at bind.
    port_ = http_->server().port();
    // Serving from this moment: connections queue on the bound port until the thread takes them.
    job_.running("Telemetry: receiving on " + http::host_port(host_, port_));
    // Started after running() is set, so a quick stop's stopped() is not overwritten.
    job_.start();
    return port_;
}

void TelemetryReceiver::request_stop() { job_.request_stop(); }

void TelemetryReceiver::join() { job_.join(); }

void TelemetryReceiver::stop() {
    request_stop();
    join();
}

util::ServiceStatus TelemetryReceiver::status() const { return job_.status(); }

}  // namespace kestrova::usage
