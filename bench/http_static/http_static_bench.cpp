// Static files over loopback: the assembled application against nginx serving the same files, both
// measured with wrk -t4 -c64 in alternating rounds (ours, nginx, ours, ...), printed as the medians'
// requests/s ratio (target: >= 0.9x nginx for 4 KiB files; 1 MiB printed beside it). The servers and
// wrk run on disjoint cores (taskset): this process (our server's threads) and nginx on the same four,
// nginx with one worker per core, wrk on four others, so a busy machine disturbs both servers alike and
// wrk never takes a server's core. Cores: VESPERON_BENCH_SERVER_CPUS / VESPERON_BENCH_CLIENT_CPUS
// (taskset lists), by default the last eight cores of the machine. Then the peak resident memory of
// the process while it takes one 2 GiB multipart upload (target: < 64 MiB).
//
// Needs wrk and nginx (scripts/setup installs both). Exits non-zero when a tool is missing or a run
// fails, so a broken server cannot pass as a slow one.
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/create_app.hpp"
#include "http/server.hpp"
#include "util/ports.hpp"
#include "util/running_server.hpp"
#include "util/temp_dir.hpp"

namespace fs = std::filesystem;
namespace http = vesperon::http;
using vesperon::testing::free_port;
using vesperon::testing::wait_for_port;

namespace {

// One more than a 32-bit int can hold, hence the 64-bit literal and the 64-bit counters in
// upload().
constexpr std::uint64_t UPLOAD_BYTES = 2ull << 30;
constexpr int ROUNDS = 5;
// Cores for each side: the default split needs twice this many, 8.
constexpr int SERVER_CORES = 4;

// A taskset list of `count` cores starting at `first`.
std::string core_list(int first, int count) { return std::to_string(first) + "-" + std::to_string(first + count - 1); }

// The cores of a taskset list such as "8-11" or "1,3,5".
cpu_set_t cpu_set_of(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream items(list);
  std::string item;
  while (std::getline(items, item, ',')) {
    // For "8-11" the dash is at 1, so first is 8 and last is 11, and cores 8, 9, 10 and 11 are
    // set. Without a dash, substr takes the whole item and last equals first. Text that is not a
    // number makes stoi throw.
    const auto dash = item.find('-');
    const int first = std::stoi(item.substr(0, dash));
    const int last = dash == std::string::npos ? first : std::stoi(item.substr(dash + 1));
    for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
  }
  return set;
}

// Counts distinct cores, so "8-9,9" gives 2. start_nginx uses it to run one worker per pinned
// core.
int cpu_count(const std::string& list) {
  cpu_set_t set = cpu_set_of(list);
  return CPU_COUNT(&set);
}

// The two lists are used differently: `server` becomes an affinity mask for this process and for
// nginx, while `client` is pasted as text into wrk's command line.
struct Pinning {
  std::string server, client;  // taskset lists; empty: not pinned (too few cores)
};

// The environment counts only when both variables are set; one alone is ignored. Otherwise the
// last eight cores are split: with 16, the servers get 8-11 and wrk 12-15. With fewer than eight,
// or when hardware_concurrency answers 0 for unknown, both lists stay empty and nothing is pinned.
Pinning choose_cores() {
  Pinning pins;
  const char* server = std::getenv("VESPERON_BENCH_SERVER_CPUS");
  const char* client = std::getenv("VESPERON_BENCH_CLIENT_CPUS");
  const int cores = int(std::thread::hardware_concurrency());
  if (server && client) {
    pins = {server, client};
  } else if (cores >= 2 * SERVER_CORES) {
    pins = {core_list(cores - 2 * SERVER_CORES, SERVER_CORES), core_list(cores - SERVER_CORES, SERVER_CORES)};
  }
  return pins;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Takes the middle of a sorted copy, index 2 of 5 rounds. main calls it only with a full set of
// rounds, so `values` is never empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Returns what the command wrote to its standard output. The exit status is dropped and a failed
// popen gives an empty string, so the caller has to judge success from the text.
std::string run_capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  ::pclose(pipe);
  return out;
}

// Runs wrk once and picks the figure out of its report: "Requests/sec: 81234.56" gives 81234.56.
// Standard error is merged in, so that a failure's message is captured and can be shown. No figure
// means no result, and main then gives up the rounds for that file.
std::optional<double> wrk_rate(std::uint16_t port, const std::string& path, const Pinning& pins) {
  const std::string pin = pins.client.empty() ? "" : "taskset -c " + pins.client + " ";
  std::string out = run_capture(pin + "wrk -t4 -c64 -d4s --latency http://127.0.0.1:" + std::to_string(port) + path + " 2>&1");
  std::smatch match;
  std::regex rate(R"(Requests/sec:\s+([0-9.]+))");
  if (std::regex_search(out, match, rate)) {
    // Error answers are often quicker to send than the file, so a run containing them must not
    // count as a rate.
    if (out.find("Non-2xx") != std::string::npos) {
      std::cerr << "wrk saw error answers:\n" << out;
      return std::nullopt;
    }
    return std::stod(match[1]);
  }
  std::cerr << "wrk failed:\n" << out;
  return std::nullopt;
}

// Writes a private configuration, then forks and execs nginx, returning its pid without waiting
// for it to listen. "daemon off" keeps nginx in the forked process, so this pid is the one main
// can signal and reap. The temp paths keep nginx out of system folders, and when run as root "user
// root" stops it from handing its workers to an unprivileged account. The stream is a temporary,
// so the file is closed before the fork.
pid_t start_nginx(const fs::path& dir, const fs::path& files, std::uint16_t port, const Pinning& pins) {
  fs::create_directories(dir / "tmp");
  const std::string workers = pins.server.empty() ? "auto" : std::to_string(cpu_count(pins.server));
  std::ofstream(dir / "nginx.conf") << (::geteuid() == 0 ? "user root;\n" : "") << "worker_processes " << workers << ";\n"
                                    << "daemon off;\npid " << (dir / "nginx.pid").string() << ";\n"
                                    << "error_log " << (dir / "error.log").string() << ";\n"
                                    << "events { worker_connections 4096; }\n"
                                    << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
                                    << "  keepalive_requests 1000000;\n"
                                    << "  client_body_temp_path " << (dir / "tmp").string() << ";\n"
                                    << "  proxy_temp_path " << (dir / "tmp").string() << ";\n"
                                    << "  fastcgi_temp_path " << (dir / "tmp").string() << ";\n"
                                    << "  uwsgi_temp_path " << (dir / "tmp").string() << ";\n"
                                    << "  scgi_temp_path " << (dir / "tmp").string() << ";\n"
                                    << "  types { application/octet-stream bin; }\n"
                                    << "  server { listen 127.0.0.1:" << port << "; root " << files.string()
                                    << "; }\n}\n";
  pid_t pid = ::fork();
  if (pid == 0) {
    // The affinity mask survives exec and is inherited by the workers nginx starts.
    if (!pins.server.empty()) {
      const cpu_set_t set = cpu_set_of(pins.server);
      ::sched_setaffinity(0, sizeof set, &set);
    }
    std::string conf = (dir / "nginx.conf").string();
    std::string prefix = dir.string() + "/";
    ::execlp("nginx", "nginx", "-p", prefix.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec fails. _Exit ends the child without running the exit handlers or
    // destructors that belong to the parent; main notices the failure when the port never opens.
    std::_Exit(127);
  }
  return pid;
}

// Peak resident set of this process so far, in bytes.
std::uint64_t peak_rss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line reads like "VmHWM:   12288 kB": substr drops the tag, stoull skips the blanks and
    // stops at the unit, and 12288 * 1024 gives 12582912 bytes. The mark never falls, so whatever
    // ran earlier in the process is included.
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Sends one multipart body with a 2 GiB file part, generated on the fly, and reads the answer.
std::string upload(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // An empty answer fails main's check, so a refused connection is reported as a failed upload.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  std::string boundary = "benchBoundary7d3f";
  std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nbesar\r\n--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n";
  std::string tail = "\r\n--" + boundary + "--\r\n";
  // Must match the body bytes exactly, both part headers and the closing boundary included,
  // because it tells the server where the body ends. `head` is sent together with the request
  // headers below.
  std::uint64_t length = head.size() + UPLOAD_BYTES + tail.size();
  std::string request = "POST /bench-upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
                        boundary + "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n" + head;
  auto send_all = [fd](const char* data, std::size_t size) {
    // send may take only part of the data, so the loop moves on by what was accepted. MSG_NOSIGNAL
    // turns a closed connection into an error return.
    while (size > 0) {
      ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= std::size_t(n);
    }
    return true;
  };
  send_all(request.data(), request.size());
  // The client shares the process whose peak memory is measured, so it sends one 64 KiB block
  // 32768 times and never holds the whole file.
  std::string block(1 << 16, '\0');
  // Neighbouring bytes differ by 131 modulo 256, also from one block to the next, so "--" and with
  // it the boundary cannot occur inside the file part.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = char(i * 131 + 7);
  for (std::uint64_t sent = 0; sent < UPLOAD_BYTES; sent += block.size()) {
    if (!send_all(block.data(), std::min<std::uint64_t>(block.size(), UPLOAD_BYTES - sent))) break;
  }
  send_all(tail.data(), tail.size());
  std::string answer;
  char buffer[4096];
  // The request asks for "Connection: close", so the end of the answer is the server closing the
  // connection, when recv returns 0.
  while (true) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, std::size_t(n));
  }
  ::close(fd);
  return answer;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  // Before any thread exists, so every server thread inherits the cores.
  const Pinning pins = choose_cores();
  if (!pins.server.empty()) {
    const cpu_set_t set = cpu_set_of(pins.server);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) {
      std::cerr << "bench_http_static: cannot pin to cores " << pins.server << "\n";
      return 1;
    }
  }
  // Checked before any setup, so a missing tool is reported at once.
  if (std::system("command -v wrk >/dev/null && command -v nginx >/dev/null") != 0) {
    std::cerr << "bench_http_static: wrk and nginx are needed (scripts/setup installs them)\n";
    return 1;
  }
  vesperon::TempDir temp;
  fs::path files = temp.path() / "files";
  fs::create_directories(files);
  for (auto [name, size] : {std::pair{"file-1m.bin", 1 << 20}, std::pair{"file-4k.bin", 4096}}) {
    std::string bytes(std::size_t(size), '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 2654435761u >> 13);
    std::ofstream(files / name, std::ios::binary) << bytes;
  }
  fs::permissions(temp.path(), fs::perms(0755));
  fs::permissions(files, fs::perms(0755));

  auto config = vesperon::config::load_config("testing");
  // The settings have to be changed here, because the configuration is moved into the application
  // next.
  config.UPLOAD_FOLDER = temp.path() / "uploads";
  config.MAX_CONTENT_LENGTH = 21'474'836'480ull;  // the desktop limit
  auto app = vesperon::app::create_app(std::move(config));
  app->router.add_static("/bench-files", files, "bench_files");
  // Echoes the size of the first file and the title field, so the answer shows that both parts of
  // the form were parsed.
  app->router.route({"POST"}, "/bench-upload", "bench_upload", http::with_files([](http::Request& request) {
    std::uint64_t size = request.files.empty() ? 0 : request.files.front().size;
    return http::Response::text("received " + std::to_string(size) + " " + request.form.get_or("title", ""));
  }));
  auto options = vesperon::app::server_options(*app, 0);
  options.temp_dir = temp.path();
  // Runs inside this process, so it shares the pinned cores and its memory shows in peak_rss.
  // Being declared after `temp` and `app`, it is destroyed before them.
  vesperon::testing::RunningServer server(app->router, options);  // on 127.0.0.1
  std::uint16_t port = server.port();

  // Memory first, while the process is still small.
  std::uint64_t before = peak_rss();
  auto started = std::chrono::steady_clock::now();
  std::string answer = upload(port);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::uint64_t peak = peak_rss();
  // Needs the full byte count and the title, "received 2147483648 besar"; a cut-off upload or an
  // error answer does not match.
  bool upload_ok = answer.find("received " + std::to_string(UPLOAD_BYTES) + " besar") != std::string::npos;

  std::uint16_t nginx_port = free_port();
  pid_t nginx = start_nginx(temp.path() / "nginx", files, nginx_port, pins);
  // If nginx does not come up, the rounds are skipped and both files are reported as failed.
  bool nginx_up = wait_for_port(nginx_port);

  int status = 0;
  std::printf("http_static: requests/s over loopback, wrk -t4 -c64 -d4s, median of %d alternating rounds; "
              "servers on cores %s, wrk on cores %s; load average %s\n",
              ROUNDS, pins.server.empty() ? "(not pinned)" : pins.server.c_str(),
              pins.client.empty() ? "(not pinned)" : pins.client.c_str(), load_average().c_str());
  for (const char* name : {"file-4k.bin", "file-1m.bin"}) {
    std::vector<double> ours, theirs;
    for (int round = 0; round < ROUNDS && nginx_up; ++round) {
      auto mine = wrk_rate(port, std::string("/bench-files/") + name, pins);
      auto anchor = wrk_rate(nginx_port, std::string("/") + name, pins);
      // Both rates are stored or neither, so ours[i] and theirs[i] always belong to the same
      // round.
      if (!mine || !anchor) break;
      ours.push_back(*mine);
      theirs.push_back(*anchor);
    }
    // A broken-off series is reported as failed, never as a median over fewer rounds.
    if (ours.size() != std::size_t(ROUNDS)) {
      std::printf("  %-12s  run failed\n", name);
      status = 1;
      continue;
    }
    // These are requests per second, so a ratio above 1 means ours is faster.
    const double a = median(ours), b = median(theirs);
    const bool small = std::string_view(name) == "file-4k.bin";
    std::printf("  %-12s  vesperon %10.0f   nginx %10.0f   ratio %.2fx (%s)   rounds:", name, a, b, a / b,
                small ? "target >= 0.90x" : "no target");
    for (std::size_t i = 0; i < ours.size(); ++i) std::printf(" %.2f", ours[i] / theirs[i]);
    std::printf("\n");
  }
  std::printf("http_static: load average after the rounds %s\n", load_average().c_str());
  std::printf("http_static: 2 GiB multipart upload %s in %.1f s, peak resident %.1f MiB (before %.1f MiB; target: < 64 MiB)\n",
              upload_ok ? "received" : "FAILED", seconds, double(peak) / (1 << 20), double(before) / (1 << 20));
  // Only failed rounds or a failed upload set the exit status; a missed target is merely printed.
  if (!upload_ok) status = 1;

  // A failed fork leaves -1 here, and kill with -1 would signal every process the user may signal.
  // SIGQUIT asks nginx for a graceful stop, and waiting for it means nginx has ended before `temp`
  // goes out of scope.
  if (nginx > 0) {
    ::kill(nginx, SIGQUIT);
    ::waitpid(nginx, nullptr, 0);
  }
  return status;
}
