#include "core/write_all.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace kivrel {
namespace {

// Whether a write that returned n may go on: after a signal, or once a non-blocking
// descriptor takes more. A write of no bytes at all is a full device.
bool MayGoOn(int fd, ssize_t n) {
  if (n == 0) {
    errno = ENOSPC;
    return false;
  }
  if (errno == EINTR) return true;
  if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
  pollfd ready = {fd, POLLOUT, 0};
  while (::poll(&ready, 1, -1) < 0)
    if (errno != EINTR) return false;
  return true;
}

}  // namespace

bool WriteAll(int fd, const void* data, size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, next, size);
    if (n > 0) {
      next += n;
      size -= size_t(n);
    } else if (!MayGoOn(fd, n)) {
      return false;
    }
  }
  return true;
}

bool WriteAllParts(int fd, iovec* parts, int count) {
  while (count > 0) {
    if (parts->iov_len == 0) {
      ++parts;
      --count;
      continue;
    }
    ssize_t n = ::writev(fd, parts, count);
    if (n <= 0) {
      if (!MayGoOn(fd, n)) return false;
      continue;
    }
    for (; count > 0 && size_t(n) >= parts->iov_len; ++parts, --count) n -= ssize_t(parts->iov_len);
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + n;
      parts->iov_len -= size_t(n);
    }
  }
  return true;
}

bool WriteAllAt(int fd, const void* data, size_t size, int64_t offset) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, next, size, offset);
    if (n > 0) {
      next += n;
      offset += n;
      size -= size_t(n);
    } else if (!MayGoOn(fd, n)) {
      return false;
    }
  }
  return true;
}

}  // namespace kivrel
