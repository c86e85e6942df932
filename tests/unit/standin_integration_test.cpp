// The server connection against the project's stand-in server.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "api/address.hpp"
#include "api/cameras.hpp"
#include "api/trust.hpp"
#include "rpc/readings.hpp"
#include "rpc/rpc.hpp"
#include "standin_server.hpp"

namespace tk {
namespace {

using nlohmann::json;
using tk::testing::Standin;

json scenario(json extra = json::object()) {
  json s = {{"login", "оператор"},
            {"password", "p+ss/w=rd"},
            {"overlay", false},
            {"cameras",
             {{{"id", 1}, {"name", "Вход"}}, {{"id", 7}, {"name", "Двор <север>"}, {"signal", "lost"}},
              {{"id", 9}, {"motion", true}, {"people", true}}}}};
  s.update(extra);
  return s;
}

TEST(Standin, CameraListAndItsFailures) {
  Standin standin(scenario());
  auto cameras = api::fetch_cameras(standin.server());
  ASSERT_TRUE(cameras.ok()) << cameras.error().display();
  EXPECT_EQ(*cameras, (std::vector<api::Camera>{{1, "Вход"}, {7, "Двор <север>"}, {9, "Camera 9"}}));

  auto refused = api::fetch_cameras(standin.server("wrong"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is_rejected());

  ::testing::internal::CaptureStderr();
  standin.control("fault", {{"route", "cameras"}, {"status", 403}});
  EXPECT_EQ(api::fetch_cameras(standin.server()).error().display(), "Этой учётной записи не разрешён список камер");
  standin.control("fault", {{"route", "cameras"}, {"status", 500}, {"body", "oops"}});
  EXPECT_EQ(api::fetch_cameras(standin.server()).error().display(), "Сервер ответил 500");
  standin.control("fault", {{"route", "cameras"}, {"status", 200}, {"body", "<!DOCTYPE html><html></html>"}});
  EXPECT_EQ(api::fetch_cameras(standin.server()).error().display(),
            "Ответ сервера не похож на список камер — проверьте адрес и порт");
  standin.control("fault", {{"route", "cameras"}, {"action", "cut"}, {"bytes", 20}});
  EXPECT_EQ(api::fetch_cameras(standin.server()).error().display(), "Сбой связи с сервером");
  // The real ten-second limit, body included.
  standin.control("fault", {{"route", "cameras"}, {"action", "pass"}, {"status", 200}, {"body_delay", 12}});
  auto started = std::chrono::steady_clock::now();
  auto slow = api::fetch_cameras(standin.server());
  auto took = std::chrono::steady_clock::now() - started;
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(slow.error().display(), "Сервер не отвечает");
  EXPECT_GE(took, std::chrono::milliseconds(9500));
  EXPECT_LT(took, std::chrono::seconds(12));

  auto logged = standin.requests("cameras");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0]["headers"], json::parse(R"([["Host","127.0.0.1:)" + std::to_string(standin.server().port) +
                                              R"("],["Authorization","Basic 0L7Qv9C10YDQsNGC0L7RgDpwK3NzL3c9cmQ="],["Accept","*/*"]])"));
}

// Kilobytes of the process's memory: "VmRSS" now, "VmHWM" its peak.
long status_kb(const std::string& key) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

TEST(Standin, ACameraListLongerThanAnyRealOneIsRefusedAtItsBoundAndLetGo) {
  Standin standin(scenario());
  long before = status_kb("VmRSS");
  struct Case {
    long long bytes;
    bool whole;
  } cases[] = {{200'000'000, true}, {30'000'000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    standin.control("fault", {{"route", "cameras"}, {"action", "flood"}, {"bytes", c.bytes}, {"whole", c.whole}});
    ::testing::internal::CaptureStderr();
    auto got = api::fetch_cameras(standin.server());
    std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().display(), "Ответ сервера не похож на список камер — проверьте адрес и порт");
    EXPECT_EQ(logged, "[error] список камер не разобрался: ответ длиннее 16 МиБ, дальше не читаю\n");
  }
  // The reading stopped at the bound: far less than the lists went out (socket buffers aside).
  std::vector<json> floods;
  for (int i = 0; i < 500 && floods.size() < 2; ++i) {
    floods = standin.requests("cameras-flood");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(floods.size(), 2u);
  for (const auto& f : floods) {
    EXPECT_FALSE(f["finished"].get<bool>());
    EXPECT_LT(f["sent"].get<long long>(), 28'000'000) << f;
  }
  // Memory: at most the bound and its copy at the peak, and the body gone afterwards.
  EXPECT_LT(status_kb("VmHWM") - before, 64 * 1024);
  EXPECT_LT(status_kb("VmRSS") - before, 8 * 1024);
  // The next list is read as before.
  auto cameras = api::fetch_cameras(standin.server());
  ASSERT_TRUE(cameras.ok()) << cameras.error().display();
  EXPECT_EQ(cameras->size(), 3u);
}

TEST(Standin, ACameraListInTheEncodingItDeclares) {
  Standin standin(scenario({{"cameras_encoding", "windows-1251"},
                            {"cameras", {{{"id", 1}, {"name", "Вход «Север»"}}, {{"id", 2}, {"name", "Склад ✓"}}}}}));
  auto cameras = api::fetch_cameras(standin.server());
  ASSERT_TRUE(cameras.ok()) << cameras.error().display();
  // "✓" is no windows-1251 character: the server sends it as a character reference.
  EXPECT_EQ(*cameras, (std::vector<api::Camera>{{1, "Вход «Север»"}, {2, "Склад ✓"}}));
}

TEST(Standin, SessionsStateReadingsAndRenewal) {
  Standin standin(scenario({{"rtsp_port", 8554}}));
  rpc::RpcAuth auth;
  auto server = standin.server();
  ::testing::internal::CaptureStderr();
  auto live = rpc::fetch_camera_state(auth, server, 1);
  auto lost = rpc::fetch_camera_state(auth, server, 7);
  auto busy = rpc::fetch_camera_state(auth, server, 9);
  auto info = rpc::get_server_info(auth, server);
  ASSERT_TRUE(live.ok() && lost.ok() && busy.ok() && info.ok());
  EXPECT_EQ(rpc::video_signal(*live, "main"), rpc::VideoSignal::Live);
  EXPECT_EQ(rpc::video_signal(*lost, "sub"), rpc::VideoSignal::Lost);
  EXPECT_FALSE(rpc::detection_triggered(*live, true, true, true));
  EXPECT_TRUE(rpc::detection_triggered(*busy, false, true, false));
  EXPECT_FALSE(rpc::detection_triggered(*busy, false, false, true));
  std::string text = rpc::readable_state(*lost, 7);
  EXPECT_EQ(text.rfind("камера 7\n{\n  \"motion\": {", 0), 0u) << text;
  EXPECT_EQ(text.find("heatmap"), std::string::npos);
  EXPECT_EQ((*info)["result"]["info"]["network"]["ports"]["rtsp"], 8554);
  EXPECT_EQ(standin.requests("sessions").size(), 1u);
  EXPECT_EQ(standin.requests("version").size(), 1u);

  // Sessions dropped on the server: one renewal, then the call goes through.
  standin.control("clear-sessions");
  auto renewed = rpc::fetch_camera_state(auth, server, 1);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(renewed.ok()) << renewed.error().display();
  EXPECT_EQ(standin.requests("sessions").size(), 2u);
  auto calls = standin.requests("rpc");
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[4]["status"], 401);
  EXPECT_EQ(calls[5]["status"], 200);
  EXPECT_EQ(calls[5]["path"].get<std::string>().rfind("/rpc?session=", 0), 0u);
}

TEST(Standin, ASessionIdOfQuerySignsGoesThroughEncoded) {
  // A server that decodes its query as servers do reads a raw "+" as a blank and "&" as the
  // start of another parameter.
  for (std::string id : {"Yx+3/Qa==", "a&authorization=x"}) {
    Standin standin(scenario({{"session_id", id}}));
    rpc::RpcAuth auth;
    ::testing::internal::CaptureStderr();
    auto first = rpc::fetch_camera_state(auth, standin.server(), 1);
    auto second = rpc::fetch_camera_state(auth, standin.server(), 7);
    std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first.ok()) << id << ": " << first.error().display();
    ASSERT_TRUE(second.ok()) << id << ": " << second.error().display();
    EXPECT_EQ(auth.session, id);
    EXPECT_EQ(standin.requests("sessions").size(), 1u) << id;
    for (const auto& call : standin.requests("rpc")) {
      EXPECT_EQ(call["status"], 200) << id;
      EXPECT_EQ(call["path"], "/rpc?session=" + api::percent_encoded(id) + "&content-type=application/json");
    }
    EXPECT_EQ(logged.find("401"), std::string::npos) << logged;
  }
  EXPECT_EQ(api::percent_encoded("Yx+3/Qa=="), "Yx%2B3%2FQa%3D%3D");
  EXPECT_EQ(api::percent_encoded("AZaz09-._~"), "AZaz09-._~");
}

TEST(Standin, OlderServersAndRefusedCredentials) {
  Standin standin(scenario({{"api_version", 92}}));
  rpc::RpcAuth auth;
  ::testing::internal::CaptureStderr();
  auto state = rpc::fetch_camera_state(auth, standin.server(), 1);
  auto refused = rpc::fetch_camera_state(auth, standin.server("wrong"), 1);
  std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(state.ok()) << state.error().display();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is_rejected());
  EXPECT_TRUE(standin.requests("sessions").empty());
  auto calls = standin.requests("rpc");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["path"], "/rpc?" + api::auth_query(standin.server()) + "&content-type=application/json");
  EXPECT_EQ(json::parse(calls[0]["body"].get<std::string>())["version"], 13);
  // The changed password started afresh: a second version query.
  EXPECT_EQ(standin.requests("version").size(), 2u);
  EXPECT_NE(logged.find("версия API сервера: 92 · авторизация RPC: Basic в адресе"), std::string::npos);
}

namespace {

// Certificates made by openssl in a directory of the test's own: self-signed, or expired.
struct Certs {
  std::string dir;
  explicit Certs(std::string d) : dir(std::move(d)) {
    std::ofstream(dir + "/ca.cnf") << "[ca]\ndefault_ca = tk\n[tk]\ndatabase = index.txt\nnew_certs_dir = .\n"
                                      "serial = serial.txt\ndefault_md = sha256\npolicy = any\ncopy_extensions = copy\n"
                                      "unique_subject = no\n[any]\ncommonName = supplied\n";
    std::ofstream(dir + "/index.txt") << "";
    std::ofstream(dir + "/serial.txt") << "01\n";
  }
  // False when openssl failed.
  bool make(const std::string& name, const std::string& cn, const std::string& san, const char* start,
            const char* end) const {
    std::string cmd = fmt::format(
        "cd {0} && openssl req -newkey rsa:2048 -nodes -keyout {1}.key -out {1}.csr -subj /CN={2} "
        "-addext subjectAltName={3} >/dev/null 2>&1 && openssl ca -batch -config ca.cnf -selfsign -keyfile {1}.key "
        "-in {1}.csr -out {1}.crt -startdate {4} -enddate {5} -notext >/dev/null 2>&1",
        dir, name, cn, san, start, end);
    return std::system(cmd.c_str()) == 0;
  }
  std::pair<std::string, std::string> pair(const std::string& name) const {
    return {dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  }
  std::string pem(const std::string& name) const {
    std::ifstream in(dir + "/" + name + ".crt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

}  // namespace

TEST(Standin, HttpsCertificateFailuresAreNamedAndNothingIsSent) {
  char dir_template[] = "/tmp/tk-cert-XXXXXX";
  std::string dir = mkdtemp(dir_template);
  std::filesystem::create_directories(dir + "/conf");
  ::setenv("TIVRA_KELM_CONFIG_DIR", (dir + "/conf").c_str(), 1);
  Certs certs(dir);
  ASSERT_TRUE(certs.make("own", "127.0.0.1", "IP:127.0.0.1", "20200101000000Z", "20991231000000Z"));
  ASSERT_TRUE(certs.make("other", "127.0.0.1", "IP:127.0.0.1", "20200101000000Z", "20991231000000Z"));
  ASSERT_TRUE(certs.make("wrong", "other.example", "DNS:other.example", "20200101000000Z", "20991231000000Z"));
  ASSERT_TRUE(certs.make("expired", "127.0.0.1", "IP:127.0.0.1", "20200101000000Z", "20200201000000Z"));

  struct Case {
    const char* what;
    const char* served;
    const char* pinned;  // the certificate trusted earlier for this host and port, or none
    const char* text;
  };
  for (const Case& c : {Case{"self-signed", "own", nullptr, "Сертификат сервера не заверен — ему нет доверия"},
                        Case{"another name, trusted", "wrong", "wrong", "Сертификат сервера выдан на другое имя"},
                        Case{"expired, trusted", "expired", "expired", "Срок действия сертификата сервера истёк"},
                        Case{"another than the trusted one", "other", "own", "Сертификат сервера сменился"}}) {
    SCOPED_TRACE(c.what);
    Standin standin(scenario(), certs.pair(c.served));
    std::filesystem::remove(dir + "/conf/tivra-kelm-certificates.json");
    if (c.pinned) {
      json pins = json::array({{{"host", "127.0.0.1"}, {"port", standin.server().port}, {"certificate", certs.pem(c.pinned)}}});
      std::ofstream(dir + "/conf/tivra-kelm-certificates.json") << pins.dump();
    }
    ::testing::internal::CaptureStderr();
    auto cameras = api::fetch_cameras(standin.server());
    rpc::RpcAuth auth;
    auto state = rpc::fetch_camera_state(auth, standin.server(), 1);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(cameras.ok());
    EXPECT_EQ(cameras.error().display(), c.text);
    ASSERT_FALSE(state.ok());
    EXPECT_EQ(state.error().display(), c.text);
    EXPECT_TRUE(standin.requests().empty()) << standin.requests().size();
  }
  ::unsetenv("TIVRA_KELM_CONFIG_DIR");
  std::filesystem::remove_all(dir);
}

TEST(Standin, AServersOwnCertificateTrustedOnTheUsersWord) {
  char dir_template[] = "/tmp/tk-cert-XXXXXX";
  std::string dir = mkdtemp(dir_template);
  std::filesystem::create_directories(dir + "/conf");
  ::setenv("TIVRA_KELM_CONFIG_DIR", (dir + "/conf").c_str(), 1);
  Certs certs(dir);
  ASSERT_TRUE(certs.make("own", "127.0.0.1", "IP:127.0.0.1", "20200101000000Z", "20991231000000Z"));
  std::string fingerprint;
  {
    std::string cmd = "openssl x509 -noout -fingerprint -sha256 -in " + dir + "/own.crt";
    FILE* p = popen(cmd.c_str(), "r");
    char line[256] = {0};
    if (p && fgets(line, sizeof line, p)) fingerprint = std::string(line).substr(std::string(line).find('=') + 1);
    if (p) pclose(p);
    while (!fingerprint.empty() && (fingerprint.back() == '\n')) fingerprint.pop_back();
  }
  ASSERT_EQ(fingerprint.size(), 95u);
  Standin standin(scenario(), certs.pair("own"));
  ::testing::internal::CaptureStderr();
  auto shown = api::presented_certificate(standin.server());
  ASSERT_TRUE(shown.ok()) << shown.error().display();
  EXPECT_EQ(shown->sha256, fingerprint);
  EXPECT_NE(shown->subject.find("127.0.0.1"), std::string::npos) << shown->subject;
  EXPECT_EQ(shown->valid_to, "31.12.2099 00:00 UTC");
  EXPECT_TRUE(standin.requests().empty()) << "a handshake alone";

  std::string other = fingerprint;
  other[0] = other[0] == 'A' ? 'B' : 'A';
  auto refused = api::trust_certificate(standin.server(), other);
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(api::trusted_certificate(standin.server()));

  ASSERT_TRUE(api::trust_certificate(standin.server(), fingerprint).ok());
  auto pins = std::filesystem::status(dir + "/conf/tivra-kelm-certificates.json");
  EXPECT_EQ(pins.permissions(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto trusted = api::trusted_certificate(standin.server());
  ASSERT_TRUE(trusted);
  EXPECT_EQ(trusted->sha256, fingerprint);
  // Another port of the same host is another server.
  auto elsewhere = standin.server();
  elsewhere.port = static_cast<std::uint16_t>(elsewhere.port + 1);
  EXPECT_FALSE(api::trusted_certificate(elsewhere));

  auto cameras = api::fetch_cameras(standin.server());
  ASSERT_TRUE(cameras.ok()) << cameras.error().display();
  EXPECT_EQ(standin.requests("cameras").size(), 1u);

  ASSERT_TRUE(api::forget_certificate(standin.server()));
  auto again = api::fetch_cameras(standin.server());
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display(), "Сертификат сервера не заверен — ему нет доверия");
  EXPECT_EQ(standin.requests("cameras").size(), 1u);
  ::unsetenv("TIVRA_KELM_CONFIG_DIR");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tk
