// Writes that finish what they were given. A host's interval timer without SA_RESTART cuts a
// write into a pipe short or fails it with EINTR, and a descriptor that the host made
// non-blocking refuses it with EAGAIN while the reader lags: none of these is a failure, so
// the write goes on until the descriptor takes everything or says why it cannot. Only write,
// pwrite and poll are called, so the crash handler may use them too.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace kivrel {

// Writes all of [data, data + size); false, with errno set, when the descriptor takes no more.
bool WriteAll(int fd, const void* data, size_t size);

// Writes all of the parts in order, in one system call where the descriptor takes them at
// once, so that a line made of parts reaches a shared pipe whole; false as WriteAll.
bool WriteAllParts(int fd, iovec* parts, int count);

// Writes all of [data, data + size) at the offset; false as WriteAll.
bool WriteAllAt(int fd, const void* data, size_t size, int64_t offset);

}  // namespace kivrel
