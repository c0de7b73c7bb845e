// The route table and every rejection a request can get before a handler
// runs. Unknown path → 404, known path with another method → 405, both with
// empty bodies; the texts of the other rejections are produced here only.

#include "api/routes.hpp"

#include "api/handlers.hpp"
#include "api/limits.hpp"
#include "http/server.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <string_view>

namespace lm::api {

namespace {

using Fn = asio::awaitable<Response> (*)(const AppState&, Request&);

// One entry of the route table: an exact path, a method and the adapter that runs for that pair.
struct Route {
  std::string_view path;
  std::string_view method;
  Fn fn;
};

// Both buffered endpoints answer an over-long body with this same 413 text.
Response reject_body_too_large() {
  return Response::text(413, "Failed to buffer the request body: length limit exceeded");
}

// A JSON content type: application/json or application/<anything>+json,
// parameters allowed, names compared without regard to case.
bool is_json_content_type(const std::string* value) {
  // A missing header counts as not JSON, so the caller answers 415.
  if (!value) return false;
  // Parameters after ';' are dropped, then the value is trimmed and lowercased. For example, "
  // Application/Problem+JSON; charset=utf-8" becomes "application/problem+json", and its subtype
  // ends in "+json", so it is accepted. "application/+json" is refused, because its subtype
  // "+json" is only 5 characters long.
  std::string v = value->substr(0, value->find(';'));
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  v.erase(v.begin(), std::find_if(v.begin(), v.end(), not_space));
  v.erase(std::find_if(v.rbegin(), v.rend(), not_space).base(), v.end());
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  constexpr std::string_view app = "application/";
  if (v.rfind(app, 0) != 0) return false;
  std::string_view sub = std::string_view(v).substr(app.size());
  return sub == "json" || (sub.size() > 5 && sub.substr(sub.size() - 5) == "+json");
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    char32_t cp;
    if (c < 0x80) { ++i; continue; }
    // The lead byte's bit pattern gives the sequence length. A lone continuation byte (10xxxxxx)
    // or a byte of 0xF8 or above returns false.
    if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
    else return false;
    // A sequence cut off by the end of the text is invalid.
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Builds the code point. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9. C0 80 decodes
      // to 0, which is below 0x80, so it is rejected as overlong.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return false;
    i += n;
  }
  return true;
}

// Parses a JSON text, noting a member name that occurs twice in the top-level
// object (the result body must not repeat a field).
struct ParsedJson {
  nlohmann::json value;
  std::string duplicate;  // first repeated top-level member, if any
};
ParsedJson parse_json_noting_duplicates(const std::string& text) {
  ParsedJson out;
  std::set<std::string> seen;
  // Only key events at depth 1, the members of the top-level object, are tracked; keys of nested
  // objects may repeat. Returning true keeps every parsed value.
  nlohmann::json::parser_callback_t cb = [&](int depth, nlohmann::json::parse_event_t ev,
                                             nlohmann::json& parsed) {
    if (ev == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      auto key = parsed.get<std::string>();
      if (!seen.insert(key).second && out.duplicate.empty()) out.duplicate = key;
    }
    return true;
  };
  // The parse error is caught by r_add_result and becomes a 400.
  out.value = nlohmann::json::parse(text, cb);  // throws parse_error on bad JSON
  return out;
}

// --- route adapters: obtain each input in order, then call the handler ---

asio::awaitable<Response> r_index(const AppState&, Request&) { co_return index(); }
// The adapters give every handler the one signature Fn, so all of them fit in kRoutes.
asio::awaitable<Response> r_ping(const AppState&, Request&) { co_return ping(); }

asio::awaitable<Response> r_download(const AppState&, Request& req) {
  auto params = parse_download_params(req.query);
  // The parser's message follows a fixed prefix in the 400 text.
  if (!params) co_return Response::text(400, "Failed to deserialize query string: " + params.error());
  co_return download(*params);
}

asio::awaitable<Response> r_upload(const AppState& s, Request& req) { co_return co_await upload(s, req); }
asio::awaitable<Response> r_upload_reset(const AppState& s, Request&) { co_return upload_reset(s); }
asio::awaitable<Response> r_upload_stat(const AppState& s, Request&) { co_return upload_stat(s); }
asio::awaitable<Response> r_get_history(const AppState& s, Request&) { co_return get_history(s); }
asio::awaitable<Response> r_clear_history(const AppState& s, Request&) { co_return clear_history(s); }

asio::awaitable<Response> r_add_result(const AppState& s, Request& req) {
  // The content type is checked before the body is read, so a wrong type is answered with 415 and
  // nothing is buffered. Rejections then come in this order: 413, 400 for buffering, 400 for JSON,
  // 422 for a duplicate, 422 for fields.
  if (!is_json_content_type(req.header("content-type")))
    co_return Response::text(415, "Expected request with `Content-Type: application/json`");
  // Reads at most kBufferedBodyMaxBytes (2 MiB). too_large and failed are the two ways this can
  // fail.
  http::BufferedBody body = co_await http::buffer_body(req, kBufferedBodyMaxBytes);
  if (body.too_large) co_return reject_body_too_large();
  if (body.failed) co_return Response::text(400, "Failed to buffer the request body: connection closed");
  ParsedJson parsed;
  try {
    parsed = parse_json_noting_duplicates(body.data);
  } catch (const nlohmann::json::exception& e) {
    co_return Response::text(400, std::string("Failed to parse the request body as JSON: ") + e.what());
  }
  constexpr std::string_view kPrefix = "Failed to deserialize the JSON body into the target type: ";
  static const std::set<std::string> kFields = {
      "device", "segment", "download_mbps", "upload_mbps", "ping_ms", "jitter_ms", "loss_pct",
      "dl_loaded_ms", "ul_loaded_ms", "bufferbloat_ms", "method", "user_agent", "client"};
  // Repeats of names outside kFields are ignored, and so are their values, since parse_result_in
  // looks up only known names. For example, {"x":1,"x":2} passes, while a repeated ping_ms gives
  // "duplicate field `ping_ms`".
  if (!parsed.duplicate.empty() && kFields.count(parsed.duplicate))
    co_return Response::text(422, std::string(kPrefix) + "duplicate field `" + parsed.duplicate + "`");
  auto in = parse_result_in(parsed.value);
  if (!in) co_return Response::text(422, std::string(kPrefix) + in.error());
  // The request is passed on so add_result can take the client address from it.
  co_return add_result(s, req, std::move(*in));
}

asio::awaitable<Response> r_info(const AppState& s, Request&) { co_return info(s); }
asio::awaitable<Response> r_whoami(const AppState&, Request& req) { co_return co_await whoami(req); }
asio::awaitable<Response> r_history_csv(const AppState& s, Request&) { co_return history_csv(s); }
asio::awaitable<Response> r_download_exe(const AppState&, Request&) { co_return download_exe(); }

asio::awaitable<Response> r_rtc_offer(const AppState& s, Request& req) {
  http::BufferedBody body = co_await http::buffer_body(req, kBufferedBodyMaxBytes);
  if (body.too_large) co_return reject_body_too_large();
  if (body.failed) co_return Response::text(400, "Failed to buffer the request body: connection closed");
  // No content type is required here. The body only has to be valid UTF-8 before it is handed over
  // as text.
  if (!is_valid_utf8(body.data)) co_return Response::text(400, "Request body didn't contain valid UTF-8");
  co_return co_await rtc_offer(s, std::move(body.data));
}

asio::awaitable<Response> r_download_cert(const AppState& s, Request&) { co_return download_cert(s); }

// /api/history appears twice, with GET and DELETE. Every path and method pair is listed once.
constexpr std::array<Route, 15> kRoutes{{
    {"/", "GET", r_index},
    {"/ping", "GET", r_ping},
    {"/download", "GET", r_download},
    {"/upload", "POST", r_upload},
    {"/upload/reset", "POST", r_upload_reset},
    {"/upload/stat", "GET", r_upload_stat},
    {"/api/history", "GET", r_get_history},
    {"/api/history", "DELETE", r_clear_history},
    {"/api/result", "POST", r_add_result},
    {"/api/info", "GET", r_info},
    {"/api/whoami", "GET", r_whoami},
    {"/api/history.csv", "GET", r_history_csv},
    {"/lanmetrica.exe", "GET", r_download_exe},
    {"/api/rtc/offer", "POST", r_rtc_offer},
    {"/lanmetrica-ca.crt", "GET", r_download_cert},
}};

}  // namespace

// The state is moved into one shared const object. The returned handler captures it, so every
// request and its coroutine use that one copy for as long as the handler exists.
http::Handler make_router(server::AppState state) {
  auto shared = std::make_shared<const server::AppState>(std::move(state));
  return [shared](Request& req) -> asio::awaitable<Response> {
    bool path_known = false;
    for (const Route& r : kRoutes) {
      // The path is compared exactly. The query string is held in req.query, so it plays no part
      // in matching.
      if (r.path != req.path) continue;
      path_known = true;
      // If the method differs, the scan goes on, so a later entry for the same path, such as
      // DELETE /api/history, can still match.
      if (r.method == req.method) co_return co_await r.fn(*shared, req);
    }
    // For example, PUT /api/history gives 405, and GET /missing gives 404.
    co_return Response::empty(path_known ? 405 : 404);
  };
}

}  // namespace lm::api
