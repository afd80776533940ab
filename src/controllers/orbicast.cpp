// The Orbicast routes under "/media/orbicast": pairing codes for the Studio, the phone's sender page,
// the HTTP signalling mailbox, the QR images of the pairing and certificate links and the download
// of the local CA certificate.
//
// Who may do what: creating and checking codes and the QR images need a signed-in user. The phone has
// no account, so the sender page, the certificate and the mailbox's camera side are open; the
// mailbox (both sides) needs the code's pairing key, which only the pairing link shown in the
// Studio carries, and its receiver side (the Studio's) also a signed-in user or an output token.
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <memory>

#include "controllers/controllers.hpp"
#include "media/orbicast.hpp"
#include "media/qr_image.hpp"
#include "security/output_token.hpp"
#include "security/pairing_key.hpp"
#include "tls/local_https.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace vesperon::controllers {
using util::Json;

namespace {

// Lets a phone and the Studio find each other and exchange signalling messages through a table in
// memory. The Studio obtains a code and its key, shows them as a link or QR image, and the phone
// opens that link; both sides then post to and poll the signal route with the same code and key,
// told apart by their role. One OrbicastRoutes object, shared by the bound handlers, owns the
// table, so a code made by one request is known to the next. Links are built afresh from the
// current LAN address and the configured ports.
constexpr std::size_t MAX_SIGNAL_BODY = 64 * 1024;
// Sent with the sender page and the QR images, whose content depends on the key or on the
// machine's current address, so a stored copy could be out of date.
constexpr const char* NO_STORE = "no-store, no-cache, must-revalidate, max-age=0";
constexpr const char* CA_CONTENT_TYPE = "application/x-x509-ca-cert";
constexpr const char* INVALID_SIGNAL_REQUEST = "Permintaan signaling tidak valid.";
constexpr const char* INVALID_SIGNAL_DATA = "Data signaling tidak valid.";
constexpr const char* INVALID_CODE = "Kode pairing tidak valid.";
constexpr const char* QR_MISSING = "Komponen QR belum tersedia.";
// The reply, with status 503, when the pairing table cannot take or serve a code; the request
// itself was well formed and may succeed later.
constexpr const char* TABLE_FULL = "Terlalu banyak pairing kamera yang aktif. Coba lagi nanti.";

// The two servers' ports as the launcher configures them (its defaults otherwise).
std::uint16_t configured_port(const char* name, std::uint16_t fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // The whole text has to be a number within the port range, or the fallback is used: "5443" gives
  // 5443, while "5443x", "0" and "70000" give the fallback. The range is tested before the cast,
  // which would otherwise wrap 70000 to 4464.
  return *end == '\0' && value > 0 && value <= 65535 ? std::uint16_t(value) : fallback;
}

// The address phones reach this machine by. The probes are tried a second time when the first
// round finds nothing (an interface that was still coming up).
std::string lan_host() {
  for (int round = 0; round < 2; ++round) {
    const auto addresses = tls::local_ipv4_addresses();
    if (!addresses.empty()) return addresses.front();
  }
  // With no address found the links still form, but they lead a phone to itself, so they are of
  // use on this machine alone.
  return "127.0.0.1";
}

// Builds the absolute links for one host. The caller looks the host up once, so links made from
// the same object agree even if the network changes meanwhile.
struct Links {
  std::string host;
  std::string certificate(std::string_view platform) const {
    // Plain HTTP, unlike the pairing link: a phone has to be able to fetch the CA certificate
    // before it trusts the HTTPS server.
    return "http://" + host + ":" + std::to_string(configured_port("VESPERON_HTTP_PORT", 5000)) +
           "/media/orbicast/certificate?platform=" + std::string(platform);
  }
  std::string pairing(const std::string& code, const std::string& key) const {
    // Browsers open the camera to secure pages only, hence HTTPS. The key is placed in the query
    // unescaped, so it must consist of characters that are valid there.
    return "https://" + host + ":" + std::to_string(configured_port("VESPERON_HTTPS_PORT", 5443)) + "/media/orbicast/" +
           code + "?key=" + key;
  }
};

class OrbicastRoutes {
 public:
  // Keeps a reference, so the app must outlive this object and the handlers that share it.
  explicit OrbicastRoutes(const app::App& app) : app_(app) {}

  http::Response create(http::Request&) {
    // Runs before create so that entries it drops do not take up room the new code needs.
    pairings_.cleanup();
    const auto code = pairings_.create();
    if (!code) return failure(503, TABLE_FULL);
    return pairing_reply(*code);
  }

  http::Response check(http::Request& request) {
    pairings_.cleanup();
    const std::string code = request.view_arg("pairing_code").value_or("");
    if (!media::is_pairing_code(code)) return http::Response::json(Json{{"ok", false}}, 400);
    // A well-formed code is not refused for being unknown: ensure is asked to provide its entry,
    // and failure means that the table is full. The Studio can thus go on using a code it already
    // shows.
    if (!pairings_.ensure(code)) return failure(503, TABLE_FULL);
    return pairing_reply(code);
  }

  http::Response sender_page(http::Request& request) {
    pairings_.cleanup();
    const std::string code = request.view_arg("code").value_or("");
    const bool valid = media::is_pairing_code(code);
    // The key is looked at only for a well-formed code. Neither a bad code nor a bad key stops the
    // page; the template gets both flags and decides what to show.
    const bool key_valid = valid && key_matches(request, code);
    // Only a link shown by the Studio keeps an entry alive; any six-digit code still gets the page.
    if (key_valid) pairings_.ensure(code);
    const Links links{lan_host()};
    Json values{{"pairing_code", code},
                {"pairing_valid", valid},
                {"pairing_key_valid", key_valid},
                {"certificate_android_url", links.certificate("android")},
                {"certificate_ios_url", links.certificate("ios")}};
    auto response = app_.render(request, "media/orbicast_sender.html", std::move(values));
    response.set_header("Cache-Control", NO_STORE);
    return response;
  }

  http::Response signal(http::Request& request) {
    const std::string code = request.view_arg("code").value_or("");
    const auto role = media::orbicast_role(request.query.get_or("role", ""));
    // The checks go from form to rights: role and code (400), then the key (403), then the
    // receiver's sign-in or token (401). The table is touched after all of them, so a refused
    // request cannot create or change an entry.
    if (!role || !media::is_pairing_code(code)) return failure(400, INVALID_SIGNAL_REQUEST);
    if (!key_matches(request, code)) return failure(403, INVALID_CODE);
    if (*role == media::OrbicastRole::Receiver && !trusted(request)) {
      return http::Response::json(Json{{"ok", false}, {"error", "Unauthorized"}}, 401);
    }
    if (request.method == "GET") {
      auto messages = pairings_.take(code, *role);
      // No value means a full table, whereas an empty list is the normal answer when nothing is
      // waiting and gives "signals": [].
      if (!messages) return failure(503, TABLE_FULL);
      Json signals = Json::array();
      for (auto& message : *messages) signals.push_back(std::move(message));
      return http::Response::json(Json{{"ok", true}, {"signals", std::move(signals)}});
    }
    Json body = request.json().value_or(Json::object());
    // The lookup is made on an object alone; a body such as [1] or "x" goes straight to the
    // refusal below.
    auto found = body.is_object() ? body.find("signal") : body.end();
    // The signal itself must be an object too: {"signal": {}} is accepted, {"signal": "x"} gets a
    // 400. What is inside is not inspected.
    if (!body.is_object() || found == body.end() || !found->is_object()) return failure(400, INVALID_SIGNAL_DATA);
    if (!pairings_.post(code, *role, std::move(*found))) return failure(503, TABLE_FULL);
    return http::Response::json(Json{{"ok", true}});
  }

  http::Response pairing_qr(http::Request& request) {
    const std::string code = request.view_arg("code").value_or("");
    if (!media::is_pairing_code(code)) return failure(400, INVALID_CODE);
    if (!pairings_.ensure(code)) return failure(503, TABLE_FULL);
    // The image holds the same kind of link as the "url" member of the pairing reply, key
    // included, which is why this route needs a signed-in user.
    return png(media::qr_png(Links{lan_host()}.pairing(code, app_.pairing_keys->key_for(code))));
  }

  http::Response certificate_qr(http::Request& request) {
    const std::string platform = util::ascii_lower(util::trim(request.query.get_or("platform", "")));
    // Anything but "ios" becomes "android", so the query text never enters the link. " iOS " is
    // trimmed and lowercased first and counts as ios.
    return png(media::qr_png(Links{lan_host()}.certificate(platform == "ios" ? "ios" : "android")));
  }

  static http::Response certificate(http::Request& request) {
    // Must come before the read, as it supplies the path of the CA file.
    const auto paths = tls::ensure_local_https_certificate();
    const std::string pem = util::read_file(paths.ca_certificate);
    const std::string platform = util::ascii_lower(util::trim(request.query.get_or("platform", "")));
    const std::string agent = util::ascii_lower(request.header("User-Agent").value_or(""));
    // An explicit platform wins over the browser's own description: "ios" sent from an Android
    // browser gives the other format. Without a known platform, an agent containing "android"
    // selects the Android file, and everything else gets the other one.
    const bool android = platform == "android" || (platform != "ios" && agent.find("android") != std::string::npos);
    // Android receives the PEM text as it is, the others its DER form. DER is binary, so text()
    // serves here just to carry the bytes, and the content type is set afterwards.
    http::Response response = android ? http::Response::text(pem) : http::Response::text(tls::certificate_der(pem));
    response.set_header("Content-Type", CA_CONTENT_TYPE);
    response.as_attachment(android ? "Vesperon-Local-CA.crt" : "Vesperon-Local-CA.cer");
    return response;
  }

 private:
  static http::Response failure(int status, const char* message) {
    return http::Response::json(Json{{"ok", false}, {"message", message}}, status);
  }

  static http::Response png(const std::optional<std::string>& image) {
    // Without an image the reply is JSON with a 503, so a caller must not assume that it gets a
    // PNG.
    if (!image) return failure(503, QR_MISSING);
    http::Response response = http::Response::text(*image);
    response.set_header("Content-Type", "image/png");
    response.set_header("Cache-Control", NO_STORE);
    return response;
  }

  Json pairing_reply(const std::string& code) const {
    const Links links{lan_host()};
    const std::string key = app_.pairing_keys->key_for(code);
    // The QR addresses are relative to the Studio's own origin, unlike the links for the phone.
    // They repeat the "/media" prefix and must follow the routes registered below.
    const std::string certificate_qr = "/media/orbicast/certificate/qr?platform=";
    return Json{{"ok", true},
                {"code", code},
                {"key", key},
                {"url", links.pairing(code, key)},
                {"qr_url", "/media/orbicast/" + code + "/qr"},
                {"certificate_url", links.certificate("android")},
                {"certificate_android_url", links.certificate("android")},
                {"certificate_ios_url", links.certificate("ios")},
                {"certificate_android_qr_url", certificate_qr + "android"},
                {"certificate_ios_qr_url", certificate_qr + "ios"},
                {"expires_in", int(media::ORBICAST_SESSION_TTL)}};
  }

  // The two overloads differ in constness: the const one builds the JSON, this one wraps it in a
  // response. Without as_const the call would pick this function again and recurse without end.
  http::Response pairing_reply(const std::string& code) { return http::Response::json(std::as_const(*this).pairing_reply(code)); }

  bool key_matches(const http::Request& request, const std::string& code) const {
    // An app without pairing keys matches no key, so the signal route then refuses both sides. A
    // missing key is checked as an empty string.
    return app_.pairing_keys && app_.pairing_keys->valid(code, request.query.get_or("key", ""));
  }

  bool trusted(http::Request& request) const {
    // A signed-in user needs no token. Otherwise the token must be present and verify; with no
    // token store configured the answer is false.
    if (app_.current_user_id(request)) return true;
    const std::string token = request.query.get_or("token", "");
    return !token.empty() && app_.output_tokens && app_.output_tokens->verify(token).has_value();
  }

  const app::App& app_;
  media::OrbicastPairings pairings_;  // the process's pairing table
};

}  // namespace

void register_orbicast(app::App& app, http::RouteGroup& group) {
  // Each bound handler holds a share of this one object, which keeps it alive after this function
  // returns. A separate object per route would give each its own table, and codes would not be
  // found across routes.
  auto routes = std::make_shared<OrbicastRoutes>(app);
  auto bind = [routes](http::Response (OrbicastRoutes::*method)(http::Request&)) {
    return http::Handler([routes, method](http::Request& r) { return ((*routes).*method)(r); });
  };
  group.post("/orbicast/session", "orbicast_session", app.login_required(bind(&OrbicastRoutes::create)));
  group.get("/orbicast/session/<pairing_code>", "orbicast_check", app.login_required(bind(&OrbicastRoutes::check)));
  // A static method that uses neither the app nor the table, so it is registered directly. It has
  // no login check, since the phone has no account.
  group.get("/orbicast/certificate", "orbicast_certificate", OrbicastRoutes::certificate);
  group.get("/orbicast/certificate/qr", "orbicast_certificate_qr",
            app.login_required(bind(&OrbicastRoutes::certificate_qr)));
  group.get("/orbicast/<code>", "orbicast_sender", bind(&OrbicastRoutes::sender_page));
  // A WebRTC offer or candidate is a few KiB: a larger message is refused before its body is read.
  auto bounded = [](http::Request& request) -> std::optional<http::Response> {
    // The limit is inclusive: 65536 bytes pass and 65537 get a 413. An empty result lets the
    // request go on to the signal handler.
    if (request.content_length <= MAX_SIGNAL_BODY) return std::nullopt;
    return http::Response::json(Json{{"ok", false}, {"message", INVALID_SIGNAL_DATA}}, 413);
  };
  group.route({"GET", "POST"}, "/orbicast/<code>/signal", "orbicast_signal",
              http::with_access(bounded, bind(&OrbicastRoutes::signal)));
  group.get("/orbicast/<code>/qr", "orbicast_qr", app.login_required(bind(&OrbicastRoutes::pairing_qr)));
}

}  // namespace vesperon::controllers
