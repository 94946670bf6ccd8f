// Large bodies sent by anyone, signed in or not: refused by their announced length where
// no large body belongs, and held to one memory budget elsewhere, on the real server.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/support.h"

namespace {

constexpr size_t k_body = 60u << 20;  // 60 MiB

// Sends a request announcing a 60 MiB body, then the body in pieces until the server stops
// reading, and answers the status line and headers of the server's answer.
std::string post_large(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  const std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
                           "Content-Length: " + std::to_string(k_body) + "\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  const std::string piece(1 << 20, 'x');
  std::string got;
  char buf[4096];
  for (size_t sent = 0; sent < k_body;) {
    // An answer that came early (a refusal) ends the sending.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) break;
    const ssize_t n = ::send(fd, piece.data(), std::min(piece.size(), k_body - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  while (got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got.substr(0, got.find("\r\n\r\n"));
}

// The peak resident memory of the process, in MiB, from /proc.
[[maybe_unused]] long peak_mib(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  return -1;
}

TEST(BodyBudget, SixteenLargeBodiesAtOnceStayWithinTheBudget) {
  ts::TempDir home;
  ts::Process p(ts::Process::Mode::server, home.path);
  ASSERT_TRUE(p.up()) << p.out() << p.err();

  struct Case {
    std::string path;
    const char* what;
  };
  // Sign-in and a path nobody serves never take a large body; a route that takes files
  // (here without a session, which is checked only once the body is in) shares the budget.
  const std::vector<Case> cases = {{"/login", "sign-in"}, {"/nada/por/aqui", "unknown path"},
                                   {"/webhook/meta", "Meta deliveries"}, {"/api/projects/1/instances", "a file route"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<std::string> answers(16);
    std::vector<std::thread> senders;
    for (size_t i = 0; i < answers.size(); ++i)
      senders.emplace_back([&, i] { answers[i] = post_large(p.port(), k.path); });
    for (auto& t : senders) t.join();
    int refused_by_length = 0, over_budget = 0, read = 0;
    for (const auto& a : answers) {
      if (a.rfind("HTTP/1.1 413", 0) == 0) ++refused_by_length;
      else if (a.rfind("HTTP/1.1 503", 0) == 0) {
        ++over_budget;
        EXPECT_NE(a.find("Retry-After: "), std::string::npos) << a;
      } else if (a.rfind("HTTP/1.1 401", 0) == 0) {
        ++read;
      } else {
        ADD_FAILURE() << "unexpected answer: " << a;
      }
    }
    if (k.path == "/api/projects/1/instances") {
      EXPECT_GE(read, 1) << "a large body within the budget is read";
      EXPECT_GE(over_budget, 16 - 4) << "no more than the budget holds at once";
    } else {
      EXPECT_EQ(refused_by_length, 16);
    }
  }
  EXPECT_EQ(ts::Client(p.base()).get("/login").status, 200) << "still serving";
#ifndef BRENVO_SANITIZED
  // The sanitizer's allocator keeps freed memory aside, so its figure says nothing here.
  EXPECT_LT(peak_mib(p.pid()), 600) << "peak resident memory";
#endif
}

}  // namespace
