/*
 * Checks descriptor ownership and complete writes against real pipes and files. The ownership test
 * follows raw descriptor numbers through moves, reset, close and release, asking the kernel
 * whether they are still open. The write tests pair write_all with a reader thread that drains the
 * pipe until end of file, so the write end must be closed before that reader is joined.
 */
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "util/temp_dir.hpp"

namespace vesperon::util {
namespace {

// The kernel reuses closed numbers, so a check for closure is only meaningful before another
// descriptor is opened.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Returns the read end first, then the write end, as bare numbers the caller must close or hand to
// a UniqueFd.
std::pair<int, int> make_pipe() {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  return {ends[0], ends[1]};
}

// Returns at end of file, which a pipe reports only once its write end is closed. Another read
// error also ends the loop, with the bytes gathered so far.
std::string read_to_end(int fd) {
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

TEST(UniqueFd, ClosesExactlyOnceWhateverPathOwnershipTakes) {
  auto [r1, w1] = make_pipe();
  { UniqueFd owned(r1); }
  EXPECT_FALSE(is_open(r1)) << "destructor closes";

  UniqueFd first(w1);
  UniqueFd second(std::move(first));
  EXPECT_FALSE(first);
  EXPECT_TRUE(is_open(w1)) << "a move hands over, it does not close";
  UniqueFd third;
  third = std::move(second);
  EXPECT_EQ(third.get(), w1);
  EXPECT_EQ(third.close(), 0);
  EXPECT_FALSE(is_open(w1));
  EXPECT_EQ(third.close(), 0) << "closing an empty holder is harmless";

  auto [r2, w2] = make_pipe();
  UniqueFd holder(r2);
  holder.reset(w2);
  EXPECT_FALSE(is_open(r2)) << "reset closes the old descriptor";
  EXPECT_TRUE(is_open(w2));
  // From here the number belongs to the test, which has to close it itself.
  const int released = holder.release();
  EXPECT_FALSE(holder);
  EXPECT_TRUE(is_open(released)) << "release gives up without closing";
  ::close(released);
}

TEST(WriteAll, EveryByteArrivesWhateverItsSize) {
  // Sizes beyond the pipe's buffer force short writes while the reader drains.
  for (const size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{3} << 20}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    // The second term shifts the pattern, which would otherwise repeat after 256 bytes: byte 0 is
    // 0 and byte 1024 is 1. Lost or reordered chunks therefore show up in the comparison.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + i / 977);
    auto [r, w] = make_pipe();
    UniqueFd read_end(r);
    std::string received;
    // Must run before write_all, which would otherwise block for good once the pipe is full.
    std::thread reader([&] { received = read_to_end(read_end.get()); });
    UniqueFd write_end(w);
    EXPECT_EQ(write_all(write_end.get(), bytes), 0);
    EXPECT_EQ(write_end.close(), 0);
    reader.join();
    EXPECT_EQ(received, bytes);
  }
}

// An empty handler is enough to interrupt a blocked write; SIG_IGN would discard the signal and
// interrupt nothing.
void ignore_signal(int) {}

TEST(WriteAll, GoesOnWhenSignalsInterruptABlockedWrite) {
  struct sigaction action {};
  action.sa_handler = ignore_signal;  // no SA_RESTART: write() returns early with EINTR or a short count
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  const std::string bytes(2 << 20, 'v');
  auto [r, w] = make_pipe();
  UniqueFd read_end(r), write_end(w);
  int result = -1;
  std::thread writer([&] { result = write_all(write_end.get(), bytes); });
  // The writer fills the pipe and blocks; every signal breaks that wait. Whatever the timing, the
  // outcome checked below is the same.
  for (int i = 0; i < 20; ++i) {
    ::pthread_kill(writer.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Reading starts only after the signals, so the writer stays blocked while they arrive.
  std::string received;
  std::thread reader([&] { received = read_to_end(read_end.get()); });
  writer.join();
  EXPECT_EQ(write_end.close(), 0);
  reader.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  // The writer thread sets this value, and its join above makes reading it here free of a race.
  EXPECT_EQ(result, 0);
  EXPECT_EQ(received.size(), bytes.size());
  EXPECT_EQ(received, bytes);
}

TEST(WriteAll, ReportsTheFailingWritesReason) {
  TempDir dir;
  const auto path = dir.path() / "read-only";
  { UniqueFd create(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)); }
  UniqueFd read_only(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(read_only);
  // write_all returns the errno value itself, with 0 for success.
  EXPECT_EQ(write_all(read_only.get(), "x"), EBADF);

  // Writes to /dev/full fail with ENOSPC; where the device cannot be opened this check is skipped.
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  if (full) {
    EXPECT_EQ(write_all(full.get(), "x"), ENOSPC);
  }
}

}  // namespace
}  // namespace vesperon::util
