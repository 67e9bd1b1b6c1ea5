// The backend of the processing benchmark: answers at once and throws every request body away
// as it arrives, so that the run measured pays for nothing the real backend would not.
// Prints its port and a line feed, then serves until standard input closes.
#include <httplib.h>

#include <csignal>
#include <iostream>
#include <string>
#include <thread>

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  httplib::Server server;
  auto discard = [](const httplib::ContentReader& reader) {
    reader([](const char*, std::size_t) { return true; });
  };
  server.Get("/glossary", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("", "text/plain");
  });
  server.Post("/transcribe", [&](const httplib::Request&, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
    discard(reader);
    res.set_content(R"({"segments":[{"start":1,"end":2,"text":"안녕하세요"}]})",
                    "application/json");
  });
  server.Post("/summarize", [&](const httplib::Request&, httplib::Response& res,
                                const httplib::ContentReader& reader) {
    discard(reader);
    res.set_content(R"({"markdown":"# 회의록"})", "application/json");
  });
  server.set_payload_max_length(1ull << 31);
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::thread stopper([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server.stop();
  });
  std::cout << port << std::endl;
  server.listen_after_bind();
  stopper.join();
  return 0;
}
