#pragma once
// Which certificates a server connection accepts: the system's trust store, plus a server's
// own certificate that the user trusted for that host and port. Every client of the program
// takes its trust from here: libcurl's handles (apply_trust), libmpv (ca_file_for) and WebKit
// (pinned_certificates).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "api/server_error.hpp"
#include "config/config.hpp"
#include "core/result.hpp"

namespace tk::api {

enum class CertificateProblem { None, Untrusted, WrongName, Expired, Changed };

// The user text of a certificate failure; empty for None.
std::string certificate_text(CertificateProblem problem);
// "untrusted", "name", "expired", "changed"; empty for None.
std::string certificate_problem_name(CertificateProblem problem);

struct Endpoint {
  std::string host;  // lower case, IPv6 without brackets
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};
// Host and port of an http or https URL (the scheme's port when none is written).
std::optional<Endpoint> endpoint_of(std::string_view url);

// The CA bundle libcurl verifies with by default.
std::string system_ca_file();
// The CA file for a request to url: the system bundle, or, when a certificate is pinned to
// the URL's host and port, a private copy of the bundle with that certificate added.
std::string ca_file_for(std::string_view url);
// Peer and host verification on, with ca_file_for(url) as the trust store.
void apply_trust(CURL* handle, std::string_view url);
// What a failed transfer to url says of the server's certificate.
CertificateProblem certificate_problem(CURL* handle, CURLcode code, std::string_view error_text,
                                       std::string_view url);
// A refusal seen without the verify result (libmpv's log tells only "failed verification"):
// at a pinned server, Untrusted is another certificate than the one trusted, or the trusted
// one expired.
CertificateProblem pinned_refusal(std::string_view url, CertificateProblem seen);

// A certificate as the user checks it.
struct CertificateInfo {
  std::string subject;
  std::string issuer;
  std::string valid_from;  // "dd.mm.yyyy HH:MM UTC"
  std::string valid_to;
  std::string sha256;  // "AB:CD:…", of the DER form
  std::string pem;
};
// SHA-256 of a PEM certificate's DER form as "AB:CD:…"; empty when it is not PEM.
std::string pem_fingerprint(std::string_view pem);

// The certificate the server presents now, read by a handshake alone (no request, nothing of
// the credentials sent) that accepts any certificate.
ServerResult<CertificateInfo> presented_certificate(const config::ServerConfig& server);
// The certificate pinned to the server's host and port, if any.
std::optional<CertificateInfo> trusted_certificate(const config::ServerConfig& server);
// Pins the certificate the server presents now, when its fingerprint is sha256 (the one the
// user was shown); kept in "tivra-kelm-certificates.json" beside the settings (0600).
Result<CertificateInfo> trust_certificate(const config::ServerConfig& server, std::string_view sha256);
Status forget_certificate(const config::ServerConfig& server);

struct PinnedCertificate {
  Endpoint endpoint;
  std::string pem;
};
std::vector<PinnedCertificate> pinned_certificates();

}  // namespace tk::api
