#pragma once
// The project's stand-in video-surveillance server as a child process for one test.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/http.hpp"
#include "config/config.hpp"

extern char** environ;

namespace tk::testing {

class Standin {
 public:
  // With a certificate and key it speaks HTTPS only (its control channel too, which this
  // helper then leaves alone).
  explicit Standin(nlohmann::json scenario, std::optional<std::pair<std::string, std::string>> tls = std::nullopt)
      : scenario_(std::move(scenario)), tls_(tls.has_value()) {
    namespace fs = std::filesystem;
    fs::path root = fs::path(__FILE__).parent_path().parent_path().parent_path();
    char dir_template[] = "/tmp/standin-unit-XXXXXX";
    dir_ = mkdtemp(dir_template);
    std::ofstream(dir_ / "scenario.json") << scenario_.dump();
    log_path_ = dir_ / "requests.jsonl";
    std::string script = (root / "tools/standin-server/standin_server.py").string();
    std::string config = (dir_ / "scenario.json").string();
    std::string port_file = (dir_ / "port").string();
    std::string log = log_path_.string();
    std::vector<std::string> args = {"python3", script,       "--config", config, "--port", "0",
                                     "--log",   log,          "--port-file", port_file};
    if (tls) args.insert(args.end(), {"--tls-cert", tls->first, "--tls-key", tls->second});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Generous: the server is up once it names its port and answers its status route.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until && pid_ > 0) {
      std::ifstream f(port_file);
      unsigned p = 0;
      if (f >> p && p > 0) {
        port_ = static_cast<std::uint16_t>(p);
        if (tls_ || control("status").is_object()) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the stand-in server did not start";
  }
  ~Standin() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  config::ServerConfig server(std::optional<std::string> password = std::nullopt) const {
    config::ServerConfig s;
    s.host = "127.0.0.1";
    s.port = port_;
    if (tls_) s.protocol = config::Protocol::Https;
    s.login = scenario_.value("login", "admin");
    s.password = password ? *password : scenario_.value("password", "admin");
    return s;
  }

  // A call on the control channel; null when it failed.
  nlohmann::json control(const std::string& op, const nlohmann::json& args = nlohmann::json::object()) {
    auto client = api::build_client();
    if (!client) return nullptr;
    api::HttpRequest req;
    req.url = fmt::format("http://127.0.0.1:{}/_control/{}", port_, op);
    if (op != "status") {
      req.method = "POST";
      req.headers = {"Content-Type: application/json"};
      req.body = args.dump();
    }
    auto ex = client->send(req);
    if (ex.error || ex.status != 200) return nullptr;
    return nlohmann::json::parse(ex.body, nullptr, false);
  }

  // The logged requests of one route ("cameras", "version", "sessions", "rpc", …), or of every
  // route when none is named, oldest first.
  std::vector<nlohmann::json> requests(const std::string& route = {}) const {
    std::vector<nlohmann::json> out;
    std::ifstream f(log_path_);
    for (std::string line; std::getline(f, line);) {
      auto e = nlohmann::json::parse(line, nullptr, false);
      if (e.is_object() && (route.empty() || e.value("route", "") == route)) out.push_back(e);
    }
    return out;
  }

 private:
  nlohmann::json scenario_;
  bool tls_ = false;
  std::filesystem::path dir_;
  std::filesystem::path log_path_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tk::testing
