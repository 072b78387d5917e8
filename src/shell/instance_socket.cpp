#include "shell/instance_socket.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/file_read.h"
#include "common/timings.h"
#include "shell/runtime.h"

namespace kelvado {
namespace {

using Clock = std::chrono::steady_clock;
using Protocol = asio::local::stream_protocol;
using ShowPopup = std::shared_ptr<const std::function<bool()>>;
using namespace asio::experimental::awaitable_operators;

// Completions give their error as a value rather than throw it.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::string_view kRequest = "show-popup";
constexpr std::string_view kShown = "shown";
constexpr std::string_view kEnding = "ending";
constexpr std::size_t kLongestLine = 64;

// Closes a descriptor when it goes out of scope.
struct FileDescriptor {
  explicit FileDescriptor(int fd) : fd(fd) {}
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int fd;
};

// The address of the socket `name` in `folder`, through the open folder.
Result<sockaddr_un> socket_address(const DataFolder& folder, std::string_view name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = folder.socket_address(name);
  if (text.size() >= sizeof(address.sun_path)) return Error(os_error_text(ENAMETOOLONG));
  std::memcpy(address.sun_path, text.data(), text.size());
  return address;
}

const sockaddr* as_socket_address(const sockaddr_un& address) { return reinterpret_cast<const sockaddr*>(&address); }

// The user of the process at the other end of a connected unix socket, by the kernel's record.
bool peer_is_this_user(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && size == sizeof(credentials) &&
         credentials.uid == ::geteuid();
}

// The first line a caller sends, without its line end; none when it sends none in time.
Task<std::optional<std::string>> read_line(Protocol::socket& socket) {
  std::string line;
  char buffer[kLongestLine];
  while (line.size() < kLongestLine) {
    auto [error, read] = co_await socket.async_read_some(asio::buffer(buffer), kNoThrow);
    if (error) co_return std::nullopt;
    line.append(buffer, read);
    if (auto end = line.find('\n'); end != std::string::npos) co_return line.substr(0, end);
  }
  co_return std::nullopt;
}

// The connections being served; each one's task lets its place go as it ends.
struct Served {
  std::atomic<int> count{0};
};

struct Place {
  std::shared_ptr<Served> served;
  ~Place() { served->count.fetch_sub(1); }
};

Task<void> answer(asio::any_io_executor executor, int fd, ShowPopup show_popup, std::shared_ptr<Served> served) {
  Place place{std::move(served)};
  Protocol::socket socket(executor, Protocol(), fd);
  asio::steady_timer deadline(executor, timings::kInstanceRequestTimeout);
  auto request = co_await (read_line(socket) || deadline.async_wait(kNoThrow));
  auto* line = std::get_if<0>(&request);
  if (line == nullptr || !line->has_value() || **line != kRequest) co_return;
  const std::string reply = std::string((*show_popup)() ? kShown : kEnding) + "\n";
  (void)co_await asio::async_write(socket, asio::buffer(reply), kNoThrow);
}

Task<void> accept_requests(asio::any_io_executor executor, int fd, ShowPopup show_popup) {
  Protocol::acceptor acceptor(executor, Protocol(), fd);
  auto served = std::make_shared<Served>();
  for (;;) {
    auto [error] = co_await acceptor.async_wait(Protocol::acceptor::wait_read, kNoThrow);
    if (error) co_return;
    // Accepted here rather than by the acceptor, so that the connection is closed on exec too.
    const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection < 0) {
      if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
        // Out of descriptors, say: the waiting caller stays queued; try again in a moment
        // rather than spin on a socket that keeps reporting it.
        asio::steady_timer pause(executor, timings::kInstanceAcceptRetry);
        (void)co_await pause.async_wait(kNoThrow);
      }
      continue;
    }
    // Beyond the few served at once a connection is closed before anything is read: a flood
    // holds at most those few descriptors, each for a moment.
    if (served->count.load() >= InstanceSocket::kConnectionsAtOnce || !peer_is_this_user(connection)) {
      ::close(connection);
      continue;
    }
    served->count.fetch_add(1);
    spawn_detached(executor, answer(executor, connection, show_popup, served));
  }
}

// Why the socket file `name` of `folder` is not one of the user's own; none when it is, or when
// there is none.
std::optional<std::string> foreign_socket(const DataFolder& folder, std::string_view name) {
  struct stat info {};
  if (::fstatat(folder.fd(), std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (auto foreign = foreign_file_reason(info)) return folder.path_of(name).string() + " " + *foreign;
  return std::nullopt;
}

std::string connect_error(const std::filesystem::path& path, int error) {
  return "cannot connect to " + path.string() + ": " + os_error_text(error);
}

// What the program at the other end of `fd` answers, until `deadline`.
Result<RunningProgramAnswer> read_answer(int fd, Clock::time_point deadline) {
  std::string received;
  for (;;) {
    // Rounded up, so that the wait never ends before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Error("it did not answer in time");
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left));
    if (polled < 0 && errno != EINTR) return Error(os_error_text(errno));
    if (polled <= 0) continue;
    char buffer[kLongestLine];
    const ssize_t read = ::recv(fd, buffer, sizeof(buffer), 0);
    if (read < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error(os_error_text(errno));
    }
    if (read == 0) return Error("it closed the connection without answering");
    received.append(buffer, static_cast<std::size_t>(read));
    if (auto end = received.find('\n'); end != std::string::npos) {
      const std::string_view answer = std::string_view(received).substr(0, end);
      if (answer == kShown) return RunningProgramAnswer::Shown;
      if (answer == kEnding) return RunningProgramAnswer::Ending;
      return Error("it gave an answer this program does not know");
    }
    if (received.size() > kLongestLine) return Error("it gave an answer this program does not know");
  }
}

}  // namespace

Result<std::unique_ptr<InstanceSocket>> InstanceSocket::listen(std::shared_ptr<const DataFolder> folder) {
  const std::string name(kFileName);
  auto failed = [&](const std::string& reason) {
    return Error("cannot listen on " + folder->path_of(name).string() + ": " + reason);
  };
  struct stat info {};
  if (::fstatat(folder->fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    // Only a socket is ours to replace, and only one that nobody answers on any more.
    if (!S_ISSOCK(info.st_mode)) return failed("something else than a socket is there");
    if (auto foreign = foreign_file_reason(info)) return failed("it " + *foreign);
    if (program_answers_in(*folder)) return failed("a running program answers on it");
    if (::unlinkat(folder->fd(), name.c_str(), 0) != 0 && errno != ENOENT) return failed(os_error_text(errno));
  } else if (errno != ENOENT) {
    return failed(os_error_text(errno));
  }
  auto address = socket_address(*folder, name);
  if (!address) return failed(address.error());
  FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.fd < 0) return failed(os_error_text(errno));
  if (::bind(socket.fd, as_socket_address(*address), sizeof(sockaddr_un)) != 0) return failed(os_error_text(errno));
  auto result = std::unique_ptr<InstanceSocket>(new InstanceSocket(folder, std::exchange(socket.fd, -1)));
  // The folder is the user's own already; the mode keeps the socket so wherever it is seen. No
  // one else can change the folder, so the name is the socket just made.
  if (::fchmodat(folder->fd(), name.c_str(), 0600, 0) != 0) return failed(os_error_text(errno));
  if (::listen(result->fd_, 16) != 0) return failed(os_error_text(errno));
  return result;
}

void InstanceSocket::serve(asio::any_io_executor executor, std::function<bool()> show_popup) {
  const int fd = std::exchange(fd_, -1);
  if (fd < 0) return;
  spawn_detached(executor, accept_requests(executor, fd,
                                           std::make_shared<const std::function<bool()>>(std::move(show_popup))));
}

InstanceSocket::~InstanceSocket() {
  (void)folder_->remove(kFileName);
  if (fd_ >= 0) ::close(fd_);
}

std::optional<FolderRefusal> socket_refusal(const DataFolder& folder) {
  auto foreign = foreign_socket(folder, InstanceSocket::kFileName);
  if (!foreign) return std::nullopt;
  return FolderRefusal{FolderProblem::UnusableFile, folder.path(),
                       "the data folder's socket " + *foreign + ": kelvado uses only its own"};
}

bool program_answers_in(const DataFolder& folder) {
  if (socket_refusal(folder)) return false;
  auto address = socket_address(folder, InstanceSocket::kFileName);
  if (!address) return false;
  FileDescriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (probe.fd < 0) return false;
  if (::connect(probe.fd, as_socket_address(*address), sizeof(sockaddr_un)) == 0) return true;
  // EAGAIN: its queue is full, so it listens.
  return errno == EAGAIN;
}

Result<RunningProgramAnswer> ask_running_program_to_show_popup(const DataFolder& folder,
                                                               std::chrono::milliseconds timeout) {
  const auto path = folder.path_of(InstanceSocket::kFileName);
  if (auto foreign = foreign_socket(folder, InstanceSocket::kFileName)) return Error(*foreign);
  const auto deadline = Clock::now() + timeout;
  const auto appearance_deadline = std::min<Clock::time_point>(deadline, Clock::now() + timings::kSocketAppearance);
  auto address = socket_address(folder, InstanceSocket::kFileName);
  if (!address) return Error(connect_error(path, ENAMETOOLONG));
  FileDescriptor connection(-1);
  for (;;) {
    connection.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection.fd < 0) return Error(os_error_text(errno));
    // A connection waits in the program's queue until it answers; a full queue makes the
    // connect itself wait, but not past the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    timeval send_timeout{static_cast<time_t>(std::max<int64_t>(left, 1) / 1'000'000),
                         static_cast<suseconds_t>(std::max<int64_t>(left, 1) % 1'000'000)};
    (void)::setsockopt(connection.fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof(send_timeout));
    if (::connect(connection.fd, as_socket_address(*address), sizeof(sockaddr_un)) == 0) break;
    const int error = errno;
    ::close(std::exchange(connection.fd, -1));
    if ((error == ENOENT || error == ECONNREFUSED) && Clock::now() < appearance_deadline) {
      std::this_thread::sleep_for(timings::kInstanceSocketPoll);
      continue;
    }
    if (error == EAGAIN || error == EINPROGRESS) return Error("it did not answer in time");
    return Error(connect_error(path, error));
  }
  if (!peer_is_this_user(connection.fd)) return Error(path.string() + " belongs to another user");
  const std::string request = std::string(kRequest) + "\n";
  if (::send(connection.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return Error("cannot send to " + path.string() + ": " + os_error_text(errno));
  }
  return read_answer(connection.fd, deadline);
}

}  // namespace kelvado
