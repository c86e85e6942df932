/*
 * Decides which server certificates a connection accepts and names the reason when one is refused.
 * Certificates accepted by the user are pinned per host and port in a JSON file beside the config;
 * apply_trust gives libcurl the system's CA bundle or, for a pinned endpoint, a copy with the pin
 * appended. trust_certificate stores a certificate only after fetching it from the server and
 * matching its fingerprint with the approved one. After a failed transfer certificate_problem
 * names the cause, and an existing pin turns Untrusted into Changed. Lookups read the pins file
 * afresh under pins_lock.
 */
#include "api/trust.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <glib.h>
#include <nlohmann/json.hpp>
#include <openssl/x509_vfy.h>

#include "api/address.hpp"
#include "api/http.hpp"
#include "log/log.hpp"

namespace tk::api {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPinsFile = "tivra-kelm-certificates.json";
constexpr const char* kFallbackBundle = "/etc/ssl/certs/ca-certificates.crt";

// Held across a whole read, change and write of the pins file, so that two threads cannot lose
// each other's change. read_pins and write_pins do not take it, so their callers must. It is not
// recursive: code that holds it must not call pinned_pem.
std::mutex& pins_lock() {
  static std::mutex m;
  return m;
}

// A config path without a directory part puts the pins in the working directory.
fs::path pins_path() {
  fs::path dir = config::config_path().parent_path();
  return dir.empty() ? fs::path(kPinsFile) : dir / kPinsFile;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Leaves out untouched when the file cannot be opened.
bool read_text(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

struct Pin {
  Endpoint endpoint;
  CertificateInfo info;
};

// The pinned certificates; an unreadable or foreign file holds none.
std::vector<Pin> read_pins() {
  std::vector<Pin> out;
  std::string text;
  if (!read_text(pins_path(), text)) return out;
  // Parsing without exceptions: broken JSON gives a discarded value, which is not an array and so
  // yields no pins.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_array()) return out;
  for (const auto& e : doc) {
    if (!e.is_object()) continue;
    // A missing key or a value of another type reads as an empty string. Only an empty host or an
    // undecodable certificate drops the entry; the other fields may be blank.
    auto str = [&](const char* key) {
      auto it = e.find(key);
      return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto port = e.find("port");
    // The range is tested on the 64-bit value, because the cast below would turn 65537 into port
    // 1.
    if (port == e.end() || !port->is_number_unsigned() || port->get<std::uint64_t>() > 65535) continue;
    Pin p;
    p.endpoint = {lower(str("host")), static_cast<std::uint16_t>(port->get<std::uint64_t>())};
    p.info = {str("subject"), str("issuer"), str("validFrom"), str("validTo"), {}, str("certificate")};
    // Computed from the certificate and not read from the file, so the two cannot disagree.
    p.info.sha256 = pem_fingerprint(p.info.pem);
    if (p.endpoint.host.empty() || p.info.sha256.empty()) continue;
    out.push_back(std::move(p));
  }
  return out;
}

// Writes the given list as the whole file, so callers pass every pin they want kept. An entry that
// read_pins skipped is gone after the next write.
Status write_pins(const std::vector<Pin>& pins) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::array();
  for (const auto& p : pins) {
    doc.push_back({{"host", p.endpoint.host},
                   {"port", p.endpoint.port},
                   {"subject", p.info.subject},
                   {"issuer", p.info.issuer},
                   {"validFrom", p.info.valid_from},
                   {"validTo", p.info.valid_to},
                   {"certificate", p.info.pem}});
  }
  fs::path path = pins_path();
  if (!path.parent_path().empty()) {
    std::error_code ec;
    // A failure here is not reported by itself; the write below decides the outcome.
    fs::create_directories(path.parent_path(), ec);
  }
  // The replace handler puts U+FFFD for invalid UTF-8, which a certificate's subject or issuer may
  // hold; the default handler would throw.
  auto written = config::write_private_file(path, doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  if (!written) {
    log::error(fmt::format("сертификаты серверов не записались в {}: {}", path.string(), written.error()));
    return err("Не удалось сохранить сертификат — проверьте права на каталог настроек");
  }
  return {};
}

std::optional<std::string> pinned_pem(const Endpoint& ep) {
  std::lock_guard guard(pins_lock());
  for (auto& p : read_pins())
    if (p.endpoint == ep) return p.info.pem;
  return std::nullopt;
}

// Makes fingerprints comparable however they are written: "AB:CD" and "abcd" both give "abcd".
std::string bare_hex(std::string_view fingerprint) {
  std::string out;
  for (char c : fingerprint)
    if (c != ':') out += c;
  return lower(out);
}

// "Dec 17 07:00:00 2026 GMT" (OpenSSL's form, English whatever the locale) as
// "17.12.2026 07:00 UTC"; anything else as it came.
std::string readable_date(const std::string& text) {
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char mon[4] = {0};
  int day = 0, h = 0, m = 0, s = 0, year = 0;
  // The width in %3s leaves room in mon for the closing null. All six fields must be read, though
  // the seconds are then dropped; the zone after them is not looked at.
  if (std::sscanf(text.c_str(), "%3s %d %d:%d:%d %d", mon, &day, &h, &m, &s, &year) != 6) return text;
  for (int i = 0; i < 12; ++i) {
    if (std::string_view(mon) == months[i]) return fmt::format("{:02}.{:02}.{} {:02}:{:02} UTC", day, i + 1, year, h, m);
  }
  return text;
}

// libcurl lists a certificate's fields as "Name:value" strings, so "Subject:CN=x" gives "CN=x".
// Fields not asked for are passed over, and a field that is absent stays empty.
CertificateInfo info_of(const curl_slist* fields) {
  CertificateInfo info;
  for (const curl_slist* f = fields; f; f = f->next) {
    std::string_view line(f->data);
    auto take = [&](std::string_view key, std::string& into) {
      if (line.substr(0, key.size()) == key) into = std::string(line.substr(key.size()));
    };
    take("Subject:", info.subject);
    take("Issuer:", info.issuer);
    take("Start date:", info.valid_from);
    take("Expire date:", info.valid_to);
    take("Cert:", info.pem);
  }
  info.valid_from = readable_date(info.valid_from);
  info.valid_to = readable_date(info.valid_to);
  info.sha256 = pem_fingerprint(info.pem);
  return info;
}

}  // namespace

std::string certificate_text(CertificateProblem problem) {
  switch (problem) {
    case CertificateProblem::Untrusted: return "Сертификат сервера не заверен — ему нет доверия";
    case CertificateProblem::WrongName: return "Сертификат сервера выдан на другое имя";
    case CertificateProblem::Expired: return "Срок действия сертификата сервера истёк";
    case CertificateProblem::Changed: return "Сертификат сервера сменился";
    case CertificateProblem::None: break;
  }
  return {};
}

std::string certificate_problem_name(CertificateProblem problem) {
  switch (problem) {
    case CertificateProblem::Untrusted: return "untrusted";
    case CertificateProblem::WrongName: return "name";
    case CertificateProblem::Expired: return "expired";
    case CertificateProblem::Changed: return "changed";
    case CertificateProblem::None: break;
  }
  return {};
}

// The key under which pins are stored and looked up, so equal servers must give equal endpoints.
// Hence the lower-case host and the scheme's default port where the URL names none: an HTTPS URL
// without a port matches one that says 443.
std::optional<Endpoint> endpoint_of(std::string_view url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<Endpoint> out;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    std::string h = lower(host);
    // An IPv6 host comes in brackets, which are dropped: "[::1]" becomes "::1".
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (auto p = read_u32(port); p && *p <= 65535) out = Endpoint{h, static_cast<std::uint16_t>(*p)};
  }
  // Either may still be null when a step above failed; curl_free accepts that.
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

std::string system_ca_file() {
  // Looked up once per process. libcurl's built-in path comes first, and the fixed one serves only
  // when libcurl names none.
  static const std::string path = [] {
    std::string found = kFallbackBundle;
    if (CURL* h = curl_easy_init()) {
      char* p = nullptr;
      if (curl_easy_getinfo(h, CURLINFO_CAINFO, &p) == CURLE_OK && p && *p) found = p;
      curl_easy_cleanup(h);
    }
    return found;
  }();
  return path;
}

// Falls back to the system's bundle when the URL does not parse, when nothing is pinned for its
// endpoint, or when the copy cannot be written.
std::string ca_file_for(std::string_view url) {
  auto ep = endpoint_of(url);
  if (!ep) return system_ca_file();
  auto pem = pinned_pem(*ep);
  if (!pem) return system_ca_file();

  static std::mutex written_lock;
  static std::set<std::string> written;
  fs::path dir = fs::path(g_get_user_runtime_dir()) / "tivra-kelm";
  // Named by the pin's fingerprint, so a new pin gets a new file, and endpoints that share a
  // certificate share the copy.
  fs::path file = dir / fmt::format("ca-{}.pem", bare_hex(pem_fingerprint(*pem)));
  std::lock_guard guard(written_lock);
  // Only copies written by this process count. One left by an earlier run is written again and so
  // takes in changes to the system's bundle.
  if (written.count(file.string())) return file.string();
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Set on each write, since create_directories leaves the mode of an existing directory as it is.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  std::string bundle;
  // An unreadable system bundle is logged but does not stop the copy, which then holds the pin
  // alone.
  if (!read_text(system_ca_file(), bundle)) log::error(fmt::format("системный набор сертификатов {} не прочитан", system_ca_file()));
  // The line break between the two keeps the pin's BEGIN line from joining a bundle that does not
  // end in one.
  if (auto w = config::write_private_file(file, bundle + "\n" + *pem + "\n"); !w) {
    // Without the copy only the system's store applies: the pinned server is refused.
    log::error(fmt::format("набор сертификатов {} не записался: {}", file.string(), w.error()));
    return system_ca_file();
  }
  written.insert(file.string());
  return file.string();
}

// A pin changes only the CA file. Chain and host name checks stay on, so a pinned certificate must
// still carry the name the client connects to.
void apply_trust(CURL* handle, std::string_view url) {
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file_for(url).c_str());
}

// Reads the state the last transfer left in the handle, so it must run before the handle is reused
// or freed.
CertificateProblem certificate_problem(CURL* handle, CURLcode code, std::string_view error_text,
                                       std::string_view url) {
  if (code != CURLE_PEER_FAILED_VERIFICATION) return CertificateProblem::None;
  long result = 0;
  curl_easy_getinfo(handle, CURLINFO_SSL_VERIFYRESULT, &result);
  CertificateProblem problem = CertificateProblem::Untrusted;
  if (error_text.find("subject name") != std::string_view::npos ||
      error_text.find("does not match") != std::string_view::npos) {
    // libcurl's own name check, after the chain passed (its verify result is then 0 or 1).
    problem = CertificateProblem::WrongName;
  } else if (result == X509_V_ERR_CERT_HAS_EXPIRED) {
    problem = CertificateProblem::Expired;
  } else if (result == X509_V_ERR_HOSTNAME_MISMATCH || result == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    problem = CertificateProblem::WrongName;
  }
  // Only Untrusted is refined, because an expired date or a wrong name already tells the user more
  // than a change would.
  if (problem == CertificateProblem::Untrusted) {
    char* effective = nullptr;
    // After a redirect the refusing server need not be the one in url, so the pin is looked up for
    // the address libcurl used last.
    curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective);
    auto ep = endpoint_of(effective ? std::string_view(effective) : url);
    if (ep && pinned_pem(*ep)) problem = CertificateProblem::Changed;
  }
  return problem;
}

// Refines an Untrusted verdict from the stored pin alone, without a libcurl handle: Expired when
// the pin's end date has passed, else Changed. Other verdicts, and endpoints without a pin, come
// back as they were.
CertificateProblem pinned_refusal(std::string_view url, CertificateProblem seen) {
  if (seen != CertificateProblem::Untrusted) return seen;
  auto ep = endpoint_of(url);
  if (!ep) return seen;
  std::optional<Pin> pin;
  {
    std::lock_guard guard(pins_lock());
    for (auto& p : read_pins())
      if (p.endpoint == *ep) pin = p;
  }
  if (!pin) return seen;
  int d = 0, mo = 0, y = 0, h = 0, mi = 0;
  // Reads back the day.month.year hour:minute form that readable_date writes. Text in another form
  // fails the match and the answer is Changed.
  if (std::sscanf(pin->info.valid_to.c_str(), "%d.%d.%d %d:%d", &d, &mo, &y, &h, &mi) == 5) {
    GDateTime* until = g_date_time_new_utc(y, mo, d, h, mi, 0);
    GDateTime* now = g_date_time_new_now_utc();
    // An impossible date gives a null until, which counts as not expired.
    bool expired = until && g_date_time_compare(now, until) > 0;
    if (until) g_date_time_unref(until);
    g_date_time_unref(now);
    if (expired) return CertificateProblem::Expired;
  }
  return CertificateProblem::Changed;
}

// SHA-256 over the decoded bytes of the first certificate block, so line breaks and text around
// the block do not alter it. Returns an empty string when there is no complete block or nothing
// decodes, and callers take that as no certificate.
std::string pem_fingerprint(std::string_view pem) {
  constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view end = "-----END CERTIFICATE-----";
  auto b = pem.find(begin);
  if (b == std::string_view::npos) return {};
  auto e = pem.find(end, b);
  if (e == std::string_view::npos) return {};
  std::string body;
  for (char c : pem.substr(b + begin.size(), e - b - begin.size()))
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
  gsize len = 0;
  guchar* der = g_base64_decode(body.c_str(), &len);
  if (!der || len == 0) {
    g_free(der);
    return {};
  }
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, der, len);
  std::string hex = g_checksum_get_string(sum);
  g_checksum_free(sum);
  g_free(der);
  std::string out;
  // The checksum has 64 hex digits, an even count, so i + 1 stays in range. "ab12" at its start
  // becomes "AB:12", and the whole comes to 95 characters.
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (!out.empty()) out += ':';
    out += static_cast<char>(g_ascii_toupper(hex[i]));
    out += static_cast<char>(g_ascii_toupper(hex[i + 1]));
  }
  return out;
}

ServerResult<CertificateInfo> presented_certificate(const config::ServerConfig& server) {
  if (server.protocol != config::Protocol::Https) return ServerError::message("Сервер работает без HTTPS — сертификата нет");
  auto client = build_client();  // for curl's global set-up and its failure text
  if (!client) return client.error();
  // A separate handle, because Client::send would run a full request with the checks on.
  CURL* h = curl_easy_init();
  if (!h) return report("HTTP-клиент не собрался", {CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT)});
  std::string url = origin(server);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client_limits().connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(client_limits().total.count()));
  // The handshake only: no request goes out, so nothing of the credentials reaches a
  // server whose certificate is not checked here.
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  // With the checks on, the handshake would fail for the very certificates this has to read.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h, CURLOPT_CERTINFO, 1L);
  CURLcode rc = curl_easy_perform(h);
  // Stands unless replaced below, and so covers a handshake that left no chain and a certificate
  // whose text does not decode.
  ServerResult<CertificateInfo> out = ServerError::message("Сервер не показал сертификат");
  if (rc != CURLE_OK) {
    out = report("сертификат сервера не прочитан", {rc, errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc)});
  } else {
    curl_certinfo* chain = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CERTINFO, &chain) == CURLE_OK && chain && chain->num_of_certs > 0) {
      // The first entry is the server's own certificate; its issuers follow.
      CertificateInfo info = info_of(chain->certinfo[0]);
      if (!info.sha256.empty()) out = info;
    }
  }
  curl_easy_cleanup(h);
  return out;
}

std::optional<CertificateInfo> trusted_certificate(const config::ServerConfig& server) {
  auto ep = endpoint_of(origin(server));
  if (!ep) return std::nullopt;
  std::lock_guard guard(pins_lock());
  for (auto& p : read_pins())
    if (p.endpoint == *ep) return p.info;
  return std::nullopt;
}

// Fetches the certificate again instead of taking it from the caller, so what gets pinned is what
// the server presents now, and only if it matches the fingerprint passed in.
Result<CertificateInfo> trust_certificate(const config::ServerConfig& server, std::string_view sha256) {
  auto ep = endpoint_of(origin(server));
  if (!ep) return err("Некорректный адрес сервера");
  auto presented = presented_certificate(server);
  if (!presented) return err(presented.error().display());
  if (bare_hex(presented->sha256) != bare_hex(sha256))
    return err("Сервер показывает уже другой сертификат — проверьте его ещё раз");
  // Taken only after the network exchange, which may last until the total time-out and would hold
  // up every other pin lookup.
  std::lock_guard guard(pins_lock());
  auto pins = read_pins();
  // Keeps one pin per endpoint: the new one replaces the old.
  std::erase_if(pins, [&](const Pin& p) { return p.endpoint == *ep; });
  pins.push_back({*ep, *presented});
  if (auto w = write_pins(pins); !w) return err(w.error());
  log::info(fmt::format("сертификату сервера {}:{} доверяю по слову пользователя (SHA-256 {})", ep->host, ep->port,
                        presented->sha256));
  return *presented;
}

Status forget_certificate(const config::ServerConfig& server) {
  auto ep = endpoint_of(origin(server));
  if (!ep) return {};
  std::lock_guard guard(pins_lock());
  auto pins = read_pins();
  auto before = pins.size();
  std::erase_if(pins, [&](const Pin& p) { return p.endpoint == *ep; });
  // Nothing was pinned, which counts as success and leaves the file unwritten.
  if (pins.size() == before) return {};
  if (auto w = write_pins(pins); !w) return w;
  log::info(fmt::format("доверие сертификату сервера {}:{} снято", ep->host, ep->port));
  return {};
}

std::vector<PinnedCertificate> pinned_certificates() {
  std::lock_guard guard(pins_lock());
  std::vector<PinnedCertificate> out;
  for (auto& p : read_pins()) out.push_back({p.endpoint, p.info.pem});
  return out;
}

}  // namespace tk::api
