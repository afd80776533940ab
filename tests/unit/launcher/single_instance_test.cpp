/*
 * Checks how one running instance per port is kept and how a later start talks to it. The runtime
 * folder comes first, because the lock and the socket both live in it; the lock decides who is the
 * instance, and InstanceServer answers requests over the socket for ask_running_instance(). The
 * tests use real files and sockets in a temporary folder, and the server and its client run in the
 * same process.
 */
#include "launcher/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <fstream>
#include <mutex>
#include <vector>

#include "util/fs.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::launcher {
namespace {

using std::chrono::milliseconds;

TEST(SingleInstance, RuntimeFolderIsXdgOrAPrivateFolderOfTheUser) {
  TempDir dir;
  EXPECT_EQ(user_runtime_dir_for(dir.path().string(), "/nonexistent"), dir.path());
  const fs::path fallback = dir.path() / ("vesperon-" + std::to_string(::getuid()));
  // unset, relative and missing values all fall back to a folder of our own below the temp root
  for (const std::optional<std::string>& xdg :
       {std::optional<std::string>{}, std::optional<std::string>{"run/user"}, std::optional<std::string>{"/no/such"}}) {
    EXPECT_EQ(user_runtime_dir_for(xdg, dir.path()), fallback);
    struct stat info {};
    ASSERT_EQ(::stat(fallback.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
  // a fall-back others can enter could be locked or answered by them
  ::chmod(fallback.c_str(), 0755);
  // The folder is refused, not quietly set back to 0700.
  EXPECT_THROW(user_runtime_dir_for(std::nullopt, dir.path()), util::IoError);
  ::chmod(fallback.c_str(), 0700);
  const InstancePlaces places = instance_places("/run/user/1000", 5123);
  EXPECT_EQ(places.lock, fs::path("/run/user/1000/vesperon-5123.lock"));
  EXPECT_EQ(places.socket, fs::path("/run/user/1000/vesperon-5123.sock"));
}

TEST(SingleInstance, LockIsExclusiveUntilItsHolderLetsGo) {
  TempDir dir;
  const fs::path lock = dir.path() / "vesperon-5000.lock";
  auto first = acquire_instance_lock(lock);
  ASSERT_TRUE(first.has_value());
  // A lock that is taken gives an empty result, not an exception. The second try shows that a
  // failed attempt does not release the holder's lock on its way out.
  EXPECT_FALSE(acquire_instance_lock(lock).has_value());
  EXPECT_FALSE(acquire_instance_lock(lock).has_value());
  first.reset();
  EXPECT_TRUE(acquire_instance_lock(lock).has_value());
  // Not being able to create the file is an error and must not look like "another instance is
  // running".
  EXPECT_THROW(acquire_instance_lock(dir.path() / "missing" / "x.lock"), util::IoError);
}

TEST(SingleInstance, ServerAnswersEachRequestWithItsWordAndPid) {
  TempDir dir;
  const fs::path socket = dir.path() / "vesperon-5000.sock";
  // a socket file left by an instance that died is replaced, not an error
  std::ofstream(socket) << "stale";
  // The handler may run on a thread of the server, hence the mutex. Both variables are declared
  // before the server so that they outlive it.
  std::mutex seen_lock;
  std::vector<std::string> seen;
  const std::string pid = std::to_string(::getpid());
  {
    InstanceServer server(socket, [&](const std::string& request) {
      std::lock_guard lock(seen_lock);
      seen.push_back(request);
      return request == PRESENT_REQUEST ? std::string("presented") : std::string("running");
    });
    struct stat info {};
    ASSERT_EQ(::stat(socket.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // a peer that connects and stays silent must not keep later starts waiting past its time-out
    const int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    struct Case {
      std::string request;
      std::string answer;
    };
    // "shutdown" gets its answer without reaching the handler, as `seen` shows below. The silent
    // connection is still open during all three requests, so the 10 s here must be longer than the
    // server's patience with it.
    const Case cases[] = {{"present", "presented " + pid}, {"status", "running " + pid}, {"shutdown", "unknown " + pid}};
    for (const auto& c : cases) {
      EXPECT_EQ(ask_running_instance(socket, c.request, milliseconds(10000)), c.answer) << c.request;
    }
    ::close(silent);
  }
  // Read without the mutex: the server was destroyed at the end of the block above.
  EXPECT_EQ(seen, (std::vector<std::string>{"present", "status"}));
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_EQ(ask_running_instance(socket, "status", milliseconds(500)), std::nullopt);
  // 200 characters do not fit into sun_path; the answer must be empty rather than come from a
  // shortened path.
  EXPECT_EQ(ask_running_instance(dir.path() / std::string(200, 'x'), "status", milliseconds(500)), std::nullopt);
}

}  // namespace
}  // namespace vesperon::launcher
