/*
 * Serves the agent's side of the account service: a machine opens a pairing under a nonce, asks
 * with the same nonce until a device token is ready, then uploads its records under that token.
 * Handlers check the request, send their own 4xx answer and return, and leave all lasting state to
 * the store. Nonces and tokens are handed to the store only as hashes, so both sides of a lookup
 * must go through token_hash.
 */
#include "server/account_server_parts.h"

namespace kestrova::server {

using namespace detail;

namespace {

// A pairing request's body: a JSON object with a well-formed nonce; nullopt once the 400 is sent.
std::optional<util::Json> pairing_body(const http::Request& req, http::Answer& res) {
    util::Json body;
    try {
        body = parse_body_json(req.body);
    } catch (const BadUpload& e) {
        send_error(res, 400, e.what());
        return std::nullopt;
    }
    if (!body.is_object()) {
        send_error(res, 400, "body must be a JSON object");
        return std::nullopt;
    }
    const util::Json& nonce = util::member(body, "nonce");
    // The type is tested first, so get is reached only for a string.
    if (!nonce.is_string() || !valid_nonce(nonce.get<std::string>())) {
        send_error(res, 400, "\"nonce\" must be 16 to 128 URL-safe Base64 characters");
        return std::nullopt;
    }
    return body;
}

}  // namespace

void AccountServer::Impl::pairing_open(const http::Request& req, http::Answer& res) {
    const auto read = pairing_body(req, res);
    if (!read) return;
    const util::Json& body = *read;
    const util::Json& nonce = util::member(body, "nonce");
    std::optional<std::string> machine;
    // Absent, null and empty text all leave the machine unset; another type or a longer text is
    // refused.
    if (auto m = body.find("machine_id"); m != body.end() && !m->is_null()) {
        if (!m->is_string() || m->get<std::string>().size() > 256) return send_error(res, 400, "\"machine_id\" must be text of at most 256 characters");
        if (!m->get<std::string>().empty()) machine = m->get<std::string>();
    }
    // An agent that sends a challenge must later prove it holds the verifier behind it;
    // an older agent sends none and pairs as before.
    std::optional<std::string> challenge;
    // A SHA-256 has 256 bits at 6 bits a character, hence 43 characters without padding.
    if (auto c = body.find("challenge"); c != body.end() && !c->is_null()) {
        if (!c->is_string() || !valid_challenge(c->get<std::string>()))
            return send_error(res, 400, "\"challenge\" must be 43 URL-safe Base64 characters");
        challenge = c->get<std::string>();
    }
    // The hash of the code the agent shows its user; the site then asks for that code.
    std::optional<std::string> code_hash;
    if (auto c = body.find("code_hash"); c != body.end() && !c->is_null()) {
        if (!c->is_string() || !valid_challenge(c->get<std::string>()))
            return send_error(res, 400, "\"code_hash\" must be 43 URL-safe Base64 characters");
        code_hash = c->get<std::string>();
    }
    // What the machine says of itself, for the site (older agents send neither).
    Storage::Opener opener;
    // These two are optional extras: an unusable value is dropped without a word and the pairing
    // still opens.
    if (const auto& h = util::member(body, "hostname"); h.is_string()) opener.hostname = clean_device_name(h.get<std::string>());
    // The range is tested before the cast, so the conversion cannot overflow and never gives 0:
    // 90.7 is kept as 90, while 0.5 is ignored.
    if (const auto& n = util::member(body, "upload_interval"); n.is_number() && n.get<double>() >= 1 && n.get<double>() <= 86400)
        opener.upload_interval = static_cast<std::int64_t>(n.get<double>());
    const auto now = epoch_now();
    // Both times come from one clock reading, so the cut-off lies exactly one pairing lifetime
    // before the opening.
    if (!store.open_pairing(token_hash(nonce.get<std::string>()), machine, challenge, now, now - PAIRING_TTL_SECONDS, code_hash, opener))
        return send_error(res, 409, "this nonce is already in use");
    send_json(res, 200, util::Json{{"ok", true}, {"expires_in", PAIRING_TTL_SECONDS}});
}

void AccountServer::Impl::pairing_collect(const http::Request& req, http::Answer& res) {
    const auto read = pairing_body(req, res);
    if (!read) return;
    const util::Json& body = *read;
    const util::Json& nonce = util::member(body, "nonce");
    // Counted after the body check: a malformed request gets its 400 without using up the
    // address's allowance, but each well-formed poll counts, ready or not.
    if (!collects.allow(client_address(req)))
        return send_error(res, 429, "too many collects from this address; slow down");
    const std::string hash = token_hash(nonce.get<std::string>());
    // Must come before collect_pairing, so that a wrong verifier ends here with the pairing
    // uncollected. When the store returns no challenge, no verifier is asked for.
    if (auto challenge = store.pairing_challenge(hash)) {
        const util::Json& verifier = util::member(body, "verifier");
        if (!verifier.is_string() || !constant_time_equal(challenge_of(verifier.get<std::string>()), *challenge))
            return send_error(res, 403, "the verifier does not match this pairing");
    }
    // Made on every poll, before it is known whether the pairing is ready; if it is not, this
    // token is simply dropped.
    const std::string token = random_token();
    const auto device = store.collect_pairing(token_hash(nonce.get<std::string>()), token_hash(token),
                                              epoch_now() - PAIRING_TTL_SECONDS, util::utcnow_iso());
    // Not ready is a normal answer with status 200, so the agent can tell it from a refusal.
    if (!device) return send_json(res, 200, util::Json{{"ready", false}});
    // The store was given only the hash, so this answer is the one place the token itself is
    // handed out.
    util::Json answer{{"ready", true}, {"token", token}, {"device_id", std::to_string(*device)}};
    // Which account the machine joined, for the agent to show: a wrong one is seen at once.
    if (const auto owner = store.device_for_token(token_hash(token)))
        if (auto email = store.account_email(owner->account_id)) answer["account"] = *email;
    send_json(res, 200, answer);
}

std::optional<Storage::TokenOwner> AccountServer::Impl::token_owner(const http::Request& req) {
    const std::string auth = req.get_header_value("Authorization");
    // "Bearer " is 7 characters, so "Bearer abc" looks up the hash of "abc", and a header with
    // nothing after the space is turned away without asking the store.
    if (auth.size() > 7 && auth.compare(0, 7, "Bearer ") == 0) return store.device_for_token(token_hash(auth.substr(7)));
    return std::nullopt;
}

void AccountServer::Impl::unknown_device(http::Answer& res) {
    res.set_header("WWW-Authenticate", "Bearer");
    send_error(res, 401, "unknown or revoked device token");
}

void AccountServer::Impl::upload(const http::Request& req, http::Answer& res) {
    // Looked up again: the device may have been revoked while its body came in.
    const auto owner = token_owner(req);
    if (!owner) return unknown_device(res);
    const std::string& body = req.body;
    std::vector<Record> records;
    std::vector<DeviceLimit> limits;
    try {
        // The whole body is parsed before the first write, so a BadUpload leaves nothing stored.
        records = parse_upload(body, util::today_local().text(), UploadLimits{opt.max_records, 4096}, &limits);
    } catch (const BadUpload& e) {
        return send_error(res, 400, e.what());
    }
    // An upload may carry limits alone; it then reports 0 written.
    const auto written = records.empty() ? 0 : store.upsert_records(owner->device_id, records, util::utcnow_iso());
    if (!limits.empty()) store.set_device_limits(owner->device_id, limits);
    send_json(res, 200, util::Json{{"written", written}});
}

void AccountServer::Impl::api_routes(http::Routes& s) {
    s.add("POST", "/v1/pairing/open", guarded([this](const auto& q, auto& r) { pairing_open(q, r); }));
    s.add("POST", "/v1/pairing/collect", guarded([this](const auto& q, auto& r) { pairing_collect(q, r); }));
    s.add("POST", "/v1/sessions", guarded([this](const auto& q, auto& r) { upload(q, r); }),
            [this](const http::Request& q, http::Answer& r) {
                // The token first: nothing of the body is read for a caller we do not know.
                try {
                    // False lets the request go on to its body and upload(); true means the answer
                    // has already been sent.
                    if (token_owner(q)) return false;
                    unknown_device(r);
                    return true;
                } catch (const std::exception& e) {
                    // This check runs outside guarded(), so it turns a failed lookup into a 500
                    // itself.
                    util::log::error("server", std::string("upload failed: ") + e.what());
                    send_error(r, 500, "internal error");
                    return true;
                }
            });
}

}  // namespace kestrova::server
