#pragma once
// Reading a streamed answer as a browser does while it arrives: the head, then the chunked body
// piece by piece, with a time limit on every wait; and the FFmpeg children of a running program, found
// in /proc, so a test can see them start and end.
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "util/http_client.hpp"

namespace vesperon::testing {

class StreamedAnswer {
 public:
  StreamedAnswer(std::uint16_t port, const std::string& target, const Fields& fields = {}) : connection_(port) {
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    bool host_given = false;
    for (const auto& [name, value] : fields) {
      if (beast::iequals(name, "Host")) host_given = true;
      request += name + ": " + value + "\r\n";
    }
    if (host_given) request.replace(request.find("Host: 127.0.0.1\r\n"), 17, "");
    connection_.write_raw(request + "\r\n");
    while (raw_.find("\r\n\r\n") == std::string::npos)
      if (!fill(std::chrono::seconds(30))) return;
    const std::size_t end = raw_.find("\r\n\r\n");
    head_ = raw_.substr(0, end + 2);
    raw_.erase(0, end + 4);
    status = std::stoi(head_.substr(9, 3));
  }

  int status = 0;
  // A header's value (name matched without regard to case), empty when absent.
  std::string header(const std::string& name) const {
    std::string lower_head = head_, lower_name = name;
    for (auto& c : lower_head) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : lower_name) c = char(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t at = lower_head.find("\r\n" + lower_name + ":");
    if (at == std::string::npos) return {};
    const std::size_t start = head_.find_first_not_of(' ', at + 3 + name.size());
    return head_.substr(start, head_.find("\r\n", start) - start);
  }

  // More of the de-chunked body: waits up to `limit` for it; false at the end of the body, when the
  // server closed the connection or nothing came in time.
  bool more(std::string& body, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::size_t line_end = raw_.find("\r\n");
      if (line_end != std::string::npos) {
        const std::size_t size = std::stoul(raw_.substr(0, line_end), nullptr, 16);
        if (size == 0) return false;
        if (raw_.size() >= line_end + 2 + size + 2) {
          body.append(raw_, line_end + 2, size);
          raw_.erase(0, line_end + 2 + size + 2);
          return true;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !fill(left)) return false;
    }
  }

  void close() {
    beast::error_code ec;
    connection_.socket().shutdown(tcp::socket::shutdown_both, ec);
    connection_.socket().close(ec);
  }

 private:
  bool fill(std::chrono::milliseconds limit) {
    pollfd wanted{connection_.socket().native_handle(), POLLIN, 0};
    if (::poll(&wanted, 1, int(limit.count())) <= 0) return false;
    char chunk[65536];
    beast::error_code ec;
    const std::size_t n = connection_.socket().read_some(net::buffer(chunk), ec);
    if (ec || n == 0) return false;
    raw_.append(chunk, n);
    return true;
  }

  Connection connection_;
  std::string raw_;
  std::string head_;
};

// The JPEG images of complete parts at the start of a multipart/x-mixed-replace body (boundary
// "frame"); the parts are removed from `body`. Empty strings stand for malformed parts.
inline std::vector<std::string> take_mjpeg_parts(std::string& body) {
  std::vector<std::string> images;
  for (;;) {
    const std::size_t head_end = body.find("\r\n\r\n");
    if (head_end == std::string::npos) break;
    const std::string head = body.substr(0, head_end);
    const std::string length_field = "Content-Length: ";
    const std::size_t at = head.find(length_field);
    if (!head.starts_with("--frame\r\nContent-Type: image/jpeg\r\n") || at == std::string::npos) {
      images.emplace_back();
      body.clear();
      break;
    }
    const std::size_t length = std::stoul(head.substr(at + length_field.size()));
    if (body.size() < head_end + 4 + length + 2) break;
    images.push_back(body.substr(head_end + 4, length));
    if (body.compare(head_end + 4 + length, 2, "\r\n") != 0) images.back().clear();
    body.erase(0, head_end + 4 + length + 2);
  }
  return images;
}

inline bool is_whole_jpeg(const std::string& image) {
  return image.size() > 4 && image.starts_with("\xFF\xD8") && image.ends_with("\xFF\xD9");
}

// Live (not zombie) processes below `root` whose command name is `name`.
inline std::vector<pid_t> descendants_named(pid_t root, const std::string& name) {
  std::vector<std::pair<pid_t, pid_t>> table;  // (pid, parent)
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string id = entry.path().filename().string();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 4 > text.size() || text[close + 2] == 'Z') continue;
    table.emplace_back(pid_t(std::stol(id)), pid_t(std::stol(text.substr(close + 4))));
  }
  std::vector<pid_t> found, pending{root};
  while (!pending.empty()) {
    const pid_t parent = pending.back();
    pending.pop_back();
    for (const auto& [pid, up] : table) {
      if (up != parent) continue;
      pending.push_back(pid);
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string command;
      std::getline(comm, command);
      if (command == name) found.push_back(pid);
    }
  }
  return found;
}

// True when the process is gone (or a zombie) within `limit`.
inline bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Waits up to `limit` for FFmpeg children of `root` other than `known`; the first new one.
inline std::optional<pid_t> new_ffmpeg(pid_t root, const std::vector<pid_t>& known, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (pid_t pid : descendants_named(root, "ffmpeg"))
      if (std::find(known.begin(), known.end(), pid) == known.end()) return pid;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace vesperon::testing
