#pragma once
// What lies below the UVC function's V4L2 operations: the video node calls.
// On the board they reach the kernel's V4L2 devices (the camera's capture
// node, the UVC gadget's output node); on the simulated board the nodes of
// SimBoard::V4l2Dev. Same arguments and results as open(2), close(2),
// ioctl(2), mmap(2), munmap(2) and poll(2).

#include <poll.h>
#include <sys/types.h>

#include <cstddef>

namespace V4l2Backend {

int Open(const char* path, int flags);
int Close(int fd);
int Ioctl(int fd, unsigned long request, void* arg);
void* Mmap(size_t length, int prot, int flags, int fd, off_t offset);
int Munmap(void* address, size_t length);
// Readiness of video nodes: POLLIN a filled capture buffer, POLLOUT an
// output buffer done, POLLPRI a waiting event.
int Poll(pollfd* fds, nfds_t count, int timeoutMs);

} // namespace V4l2Backend
