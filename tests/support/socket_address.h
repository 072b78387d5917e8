// The address of a unix socket in a folder that the test holds open, as the program reaches its
// own: "/proc/self/fd/<fd>/<name>", resolved by the kernel through the open folder. A socket
// address holds 108 bytes, and a socket's path under a long temporary folder (or home) does not
// fit; this address does, whatever the folder's path. A process forked after the folder was
// opened reaches the socket through the same address.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace kelvado::testing {

inline sockaddr_un socket_address_in(int dir_fd, std::string_view name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + std::string(name);
  // Only a very long socket name can overflow it; silently cut short, it would name another file.
  if (text.size() >= sizeof(address.sun_path)) std::abort();
  std::memcpy(address.sun_path, text.data(), text.size());
  return address;
}

inline const sockaddr* as_socket_address(const sockaddr_un& address) {
  return reinterpret_cast<const sockaddr*>(&address);
}

}  // namespace kelvado::testing
