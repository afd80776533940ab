/*
 * Answers HTTP requests on loopback from a fixed map of pages, one connection at a time on a
 * background thread. The pages do not change after construction, so that thread reads them without
 * a lock; the atomic stop flag is what ends it.
 */
#include "page_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vesperon::desktop_test {

PageServer::PageServer(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 16) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  socklen_t length = sizeof address;
  // Port 0 let the kernel choose, so the real port is read back. The thread starts last, once the
  // members it uses are set.
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

PageServer::~PageServer() {
  stopping_ = true;
  // An idle loop sees the flag within 100 ms. The listener is closed only after the join, since
  // the thread still polls it.
  if (thread_.joinable()) thread_.join();
  close(listener_);
}

void PageServer::serve() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (poll(&waiting, 1, 100) <= 0) continue;
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd readable{client, POLLIN, 0};
      // A client silent for two seconds is answered from whatever has arrived.
      if (poll(&readable, 1, 2000) <= 0) break;
      const ssize_t got = recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    std::string path;
    if (const auto first = request.find(' '); first != std::string::npos) {
      // "GET /studio?x=1 HTTP/1.1" has spaces at 3 and 15, which gives "/studio?x=1" and, without
      // the query, "/studio".
      path = request.substr(first + 1, request.find(' ', first + 1) - first - 1);
      path = path.substr(0, path.find('?'));
    }
    auto page = pages_.find(path);
    const std::string body = page != pages_.end() ? page->second : "not found";
    const std::string head = std::string("HTTP/1.1 ") + (page != pages_.end() ? "200 OK" : "404 Not Found") +
                             "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    const std::string answer = head + body;
    std::size_t sent = 0;
    while (sent < answer.size()) {
      // MSG_NOSIGNAL turns a client that has gone away into an error return; SIGPIPE would by
      // default end the whole test process.
      const ssize_t wrote = send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (wrote <= 0) break;
      sent += static_cast<std::size_t>(wrote);
    }
    close(client);
  }
}

}  // namespace vesperon::desktop_test
