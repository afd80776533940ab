// Headless start of the program against nginx serving the same Studio HTML: the time from starting
// the process to its first 200 on /studio, with an empty Library and with 20,000 songs, and the idle
// resident memory afterwards. Medians of alternating rounds, printed with their ratios to nginx
// (one worker process, as the program is one process). Each Library is started once before the
// rounds, so the database and the signing key exist as they do on a church computer; the rounds
// then measure a start of the process, with the files in the page cache.
// Also printed: how many shared libraries the headless process maps, and that none of them is GTK,
// WebKitGTK or JavaScriptCore (the desktop shell is a module loaded only for a window).
// Needs nginx (scripts/setup installs it). Exits non-zero when a server does not start.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/fs.hpp"
#include "util/http_client.hpp"
#include "util/json_io.hpp"
#include "util/ports.hpp"
#include "util/temp_dir.hpp"

// POSIX leaves this declaration to the program; Program::env walks the list to build the
// environment of the child.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vesperon::util::Json;
using Clock = std::chrono::steady_clock;

// An odd count gives the median a true middle: with 7 values it is index 3, the fourth smallest.
constexpr int ROUNDS = 7;
constexpr int SONG_FILES = 20;
constexpr int SONGS_PER_FILE = 1000;
// Matched as substrings of the mapped paths, so libgtk-3 also finds libgtk-3.so.0 in whatever
// folder it lies.
constexpr const char* TOOLKIT[] = {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk"};

// Numbers run on across the files, so ids stay unique: song 7 of file 3 has n = 3007 and id
// 103007.
void generate_songs(const fs::path& library) {
  for (int f = 0; f < SONG_FILES; ++f) {
    Json album{{"user_id", 1}, {"songs", Json::array()}};
    for (int i = 0; i < SONGS_PER_FILE; ++i) {
      const int n = f * SONGS_PER_FILE + i;
      std::string lyrics;
      for (int verse = 0; verse < 4; ++verse) {
        lyrics += (verse == 3 ? "Reff\n" : "Verse " + std::to_string(verse + 1) + "\n");
        lyrics += "Kasih setia-Mu Tuhan tak berkesudahan " + std::to_string(n) + "\n";
        lyrics += "Besar setia-Mu, besar setia-Mu, Engkau Allah yang setia\n\n";
      }
      album["songs"].push_back(Json{{"id", 100000 + n}, {"title", "Lagu Pujian " + std::to_string(n)},
                                    {"collection", n % 5 == 0 ? "Kidung Jemaat" : "Default"}, {"lyrics", lyrics}});
    }
    vesperon::util::write_store_json(library / "songs" / ("album_" + std::to_string(f) + ".json"), album);
  }
}

// The child gets exactly env as its environment and inherits nothing else from this process. The
// result is the child's pid or -1, and the caller has to hand it to stop so that the child is
// reaped.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args;
  // The pointers borrow the strings of argv and env, which outlive the call. Both arrays must end
  // in a null pointer, and the cast is there because posix_spawnp takes non-const char pointers.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both output streams go to /dev/null, so that the servers' messages do not mix with the printed
  // figures.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp returns an error number instead of setting errno, and on failure pid has no
  // reliable value, hence the reset to -1.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop(pid_t pid) {
  // This guard matters for a failed spawn: kill with -1 would signal every process this user may
  // signal, and with 0 the benchmark's own process group.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // Allows about 2 s (200 x 10 ms) for an orderly exit. waitpid also reaps the child, so no zombie
  // is left; after that SIGKILL and a blocking wait finish the job.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Milliseconds from `started` until GET `path` answers 200; nothing after 60 s.
std::optional<double> until_ok(std::uint16_t port, const std::string& path, Clock::time_point started) {
  // The limit is checked only between tries, so a slow last request can carry the wait past 60 s.
  while (Clock::now() - started < 60s) {
    if (auto reply = vesperon::testing::try_fetch(port, "GET", path, {}, 30s); reply && reply->status == 200) {
      return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    }
    // The short pause keeps the rounding of the measured time near 1 ms without the poller
    // spinning against the server that is starting.
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

// The line looks like "VmRSS:   51200 kB": substr(6) drops the label, and stoull skips the blanks
// and stops before the unit, giving 51200. A process that is gone yields 0.
std::uint64_t rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// The kernel lists children per thread, and this reads the list of the main thread only. That is
// enough for nginx, whose master forks its workers from there.
std::vector<pid_t> children(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> found;
  for (pid_t child; in >> child;) found.push_back(child);
  return found;
}

// A library has several lines in maps, one per mapped segment; the set counts it once.
std::set<std::string> mapped_libraries(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> libraries;
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.find('/');
    // The fields before the path hold no slash, so the first one starts the path. Searching for
    // .so anywhere after it also accepts versioned names such as libgtk-3.so.0.
    if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) libraries.insert(line.substr(slash));
  }
  return libraries;
}

// Takes a copy, so the caller's values keep their order. An empty list gives 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// One installation that is started many times: root stays the same, so its files carry over from
// start to start, while measure changes port before each start and env reads it anew.
struct Program {
  fs::path root;
  std::uint16_t port = 0;
  std::vector<std::string> env() const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      // Settings from the calling shell must not steer the measured program, and without DISPLAY
      // and WAYLAND_DISPLAY it has no screen to open a window on. As the names set below are
      // dropped here, none of them appears twice.
      if (entry.starts_with("VESPERON_") || entry.starts_with("DATABASE_URL=") || entry.starts_with("SECRET_KEY=") ||
          entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=")) {
        continue;
      }
      env.push_back(entry);
    }
    for (std::string extra : {"VESPERON_NO_BROWSER=1", "VESPERON_CONFIG=desktop", "SECRET_KEY=bench-startup"}) env.push_back(extra);
    env.push_back("VESPERON_HTTP_PORT=" + std::to_string(port));
    env.push_back("VESPERON_HTTPS_PORT=" + std::to_string(vesperon::testing::free_port()));
    env.push_back("VESPERON_INSTALL_ROOT=" + root.string());
    env.push_back("VESPERON_LIBRARY_DIR=" + (root / "Library").string());
    return env;
  }
  pid_t start() const { return spawn({executable()}, env()); }
  // VESPERON_BIN when set (to measure another build), else the program built with this benchmark.
  static std::string executable() {
    const char* given = std::getenv("VESPERON_BIN");
    return given != nullptr && *given != '\0' ? given : VESPERON_EXECUTABLE;
  }
};

// Expects the page at www/studio under dir, which measure writes first. Everything nginx writes is
// directed into dir, and the configuration is rewritten at each start because the port changes.
pid_t start_nginx(const fs::path& dir, std::uint16_t port) {
  fs::create_directories(dir / "tmp");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before nginx reads it. As root, workers would otherwise switch to an unprivileged account that
  // may be unable to read the folder. With "daemon off" the spawned pid remains the master's,
  // which stop and children rely on.
  std::ofstream(dir / "nginx.conf") << (::geteuid() == 0 ? "user root;\n" : "") << "worker_processes 1;\n"
                                    << "daemon off;\npid " << (dir / "nginx.pid").string() << ";\n"
                                    << "error_log " << (dir / "error.log").string() << ";\n"
                                    << "events { worker_connections 1024; }\nhttp {\n  access_log off;\n"
                                    << "  client_body_temp_path " << (dir / "tmp").string() << ";\n"
                                    << "  proxy_temp_path " << (dir / "tmp").string() << ";\n"
                                    << "  fastcgi_temp_path " << (dir / "tmp").string() << ";\n"
                                    << "  uwsgi_temp_path " << (dir / "tmp").string() << ";\n"
                                    << "  scgi_temp_path " << (dir / "tmp").string() << ";\n"
                                    << "  server { listen 127.0.0.1:" << port << "; root " << (dir / "www").string()
                                    << "; location = /studio { default_type text/html; } }\n}\n";
  return spawn({"nginx", "-p", dir.string() + "/", "-c", (dir / "nginx.conf").string()},
               {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
}

// The times hold one entry per round; memory and libraries are a single sample from the last
// round, and page_bytes comes from the uncounted first start.
struct Figures {
  std::vector<double> ours_ms, nginx_ms;
  double ours_rss_mib = 0, nginx_rss_mib = 0;
  std::size_t libraries = 0;
  std::vector<std::string> toolkit_found;
  std::size_t page_bytes = 0;
};

// Fetches the page from the program once, gives nginx the same bytes to serve, then times both in
// turn. On false, out may be partly filled and no server is left running.
bool measure(const std::string& label, const fs::path& root, Figures& out) {
  Program program{root, vesperon::testing::free_port()};
  // The first start creates the database and the key; it is not counted.
  pid_t warm = program.start();
  auto first = until_ok(program.port, "/studio", Clock::now());
  std::string page;
  // until_ok returns only the time, so the body needs a second request.
  if (first) {
    if (auto reply = vesperon::testing::try_fetch(program.port, "GET", "/studio", {}, 30s)) page = reply->body;
  }
  stop(warm);
  if (!first || page.empty()) {
    std::cerr << "bench_startup: the program did not serve /studio (" << label << ")\n";
    return false;
  }
  out.page_bytes = page.size();
  const fs::path nginx_dir = root / "nginx";
  fs::create_directories(nginx_dir / "www");
  std::ofstream(nginx_dir / "www" / "studio", std::ios::binary) << page;

  for (int round = 0; round < ROUNDS; ++round) {
    for (int which = 0; which < 2; ++which) {
      // Even rounds start with the program, odd ones with nginx: round 0 has which 0 as ours,
      // round 1 has which 1.
      const bool ours = (round + which) % 2 == 0;  // alternate who goes first
      const std::uint16_t port = vesperon::testing::free_port();
      program.port = port;
      // Taken before the spawn, so process creation counts, as does building the environment or
      // writing the nginx configuration.
      const auto started = Clock::now();
      const pid_t pid = ours ? program.start() : start_nginx(nginx_dir, port);
      const auto elapsed = until_ok(port, "/studio", started);
      if (!elapsed) {
        stop(pid);
        std::cerr << "bench_startup: " << (ours ? "vesperon" : "nginx") << " did not answer (" << label << ")\n";
        return false;
      }
      (ours ? out.ours_ms : out.nginx_ms).push_back(*elapsed);
      // Sampled after this round's time is recorded, so the idle wait does not enter the start
      // figures.
      if (round == ROUNDS - 1) {
        std::this_thread::sleep_for(2s);  // idle
        if (ours) {
          out.ours_rss_mib = rss_kib(pid) / 1024.0;
          const auto libraries = mapped_libraries(pid);
          out.libraries = libraries.size();
          for (const auto& library : libraries) {
            for (const char* name : TOOLKIT) {
              if (library.find(name) != std::string::npos) out.toolkit_found.push_back(library);
            }
          }
        } else {
          // Pages shared by master and worker are counted in both, so the sum is an upper bound on
          // nginx's memory.
          std::uint64_t kib = rss_kib(pid);
          for (pid_t worker : children(pid)) kib += rss_kib(worker);
          out.nginx_rss_mib = kib / 1024.0;
        }
      }
      stop(pid);
    }
  }
  return true;
}

void report(const std::string& label, const Figures& f) {
  const double ours = median(f.ours_ms), theirs = median(f.nginx_ms);
  std::printf("  %-16s page %8.1f kB   start -> first 200: vesperon %7.1f ms  nginx %6.1f ms  ratio %5.1fx\n",
              label.c_str(), f.page_bytes / 1000.0, ours, theirs, ours / theirs);
  std::printf("  %-16s idle RSS: vesperon %6.1f MiB  nginx %5.1f MiB (master + worker)  ratio %5.1fx\n", "",
              f.ours_rss_mib, f.nginx_rss_mib, f.ours_rss_mib / f.nginx_rss_mib);
  std::printf("  %-16s shared libraries mapped: %zu; GTK/WebKitGTK/JavaScriptCore among them: %s\n", "", f.libraries,
              f.toolkit_found.empty() ? "none" : f.toolkit_found.front().c_str());
}

}  // namespace

int main() {
  // The second test covers a PATH without the sbin folders.
  if (std::system("command -v nginx >/dev/null 2>&1 || test -x /usr/sbin/nginx") != 0) {
    std::cerr << "bench_startup: nginx is needed (scripts/setup installs it)\n";
    return 1;
  }
  std::printf("startup: headless start to the first 200 on /studio, medians of %d alternating rounds\n", ROUNDS);
  // Separate roots keep the two Libraries and their databases apart; both must outlive the
  // measurements.
  vesperon::TempDir empty_root, large_root;
  fs::create_directories(empty_root.path() / "Library");
  generate_songs(large_root.path() / "Library");
  Figures empty, large;
  if (!measure("empty Library", empty_root.path(), empty) || !measure("20,000 songs", large_root.path(), large)) return 1;
  report("empty Library", empty);
  report("20,000 songs", large);
  // A toolkit library mapped in either headless run also makes the exit status 1, after the
  // figures are printed.
  return empty.toolkit_found.empty() && large.toolkit_found.empty() ? 0 : 1;
}
