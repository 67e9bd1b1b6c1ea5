// talvenix-test-backend: the backend stand-in as a program, for end-to-end runs of Talvenix.
//
//   talvenix-test-backend [--script FILE] [--log FILE]
//
// Listens on 127.0.0.1 with a free port, prints the port and a line feed on standard output,
// and serves until SIGTERM or SIGINT. Point the program at it with
// TALVENIX_BACKEND_URL=http://127.0.0.1:<port>.
//
// --script FILE: a JSON object from path to a list of replies, used in order, the last one
// repeating; paths not named keep their defaults (see test_backend.hpp):
//   {"/check": [{"status": 401}],
//    "/update/latest.json": [{"body_file": "latest.json"}],
//    "/pkg/talvenix": [{"body_file": "talvenix.bin", "content_type": "application/octet-stream"}],
//    "/transcribe": [{"status": 503, "body": "busy", "delay_ms": 200}, {"drop": "mid_body", "body":
//    "..."}]}
// Reply keys: status (200), body (""), body_file (read whole, relative to the script's folder),
// content_type ("application/json"), headers ({"name": "value"}), delay_ms (0),
// drop ("none", "before_reply" or "mid_body").
//
// --log FILE: each request is appended as one JSON line {method, path, query, headers, body}.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/test_backend.hpp"

namespace {

using talvenix::test::Reply;

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) {
  g_stop = 1;
}

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Reply parse_reply(const nlohmann::json& j, const std::filesystem::path& base) {
  Reply r;
  r.status = j.value("status", 200);
  r.body = j.value("body", std::string());
  if (j.contains("body_file")) r.body = read_whole(base / j.at("body_file").get<std::string>());
  r.content_type = j.value("content_type", std::string("application/json"));
  if (j.contains("headers"))
    for (const auto& [k, v] : j.at("headers").items())
      r.headers.emplace_back(k, v.get<std::string>());
  r.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  std::string drop = j.value("drop", std::string("none"));
  if (drop == "before_reply")
    r.drop = Reply::Drop::before_reply;
  else if (drop == "mid_body")
    r.drop = Reply::Drop::mid_body;
  else if (drop != "none")
    throw std::runtime_error("unknown drop: " + drop);
  return r;
}

}  // namespace

int main(int argc, char** argv) try {
  std::string script_file, log_file;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--script" && i + 1 < argc)
      script_file = argv[++i];
    else if (arg == "--log" && i + 1 < argc)
      log_file = argv[++i];
    else {
      std::cerr << "usage: talvenix-test-backend [--script FILE] [--log FILE]\n";
      return 2;
    }
  }

  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);

  talvenix::test::TestBackend backend;
  if (!script_file.empty()) {
    auto base = std::filesystem::path(script_file).parent_path();
    auto script = nlohmann::json::parse(read_whole(script_file));
    for (const auto& [path, replies] : script.items()) {
      std::vector<Reply> list;
      for (const auto& r : replies)
        list.push_back(parse_reply(r, base));
      backend.script(path, std::move(list));
    }
  }
  std::cout << backend.port() << std::endl;

  std::ofstream log;
  if (!log_file.empty()) log.open(log_file, std::ios::app);
  std::size_t logged = 0;
  while (!g_stop) {
    if (!log.is_open()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    backend.wait_for_requests(logged + 1, std::chrono::milliseconds(100));
    auto all = backend.requests();
    for (; logged < all.size(); ++logged) {
      const auto& r = all[logged];
      nlohmann::json headers = nlohmann::json::object();
      for (const auto& [k, v] : r.headers)
        headers[k] = v;
      nlohmann::json line = {{"method", r.method},
                             {"path", r.path},
                             {"query", r.query},
                             {"headers", headers},
                             {"body", r.body}};
      log << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n'
          << std::flush;
    }
  }
  backend.stop();
  return 0;
} catch (const std::exception& e) {
  std::cerr << "talvenix-test-backend: " << e.what() << '\n';
  return 1;
}
