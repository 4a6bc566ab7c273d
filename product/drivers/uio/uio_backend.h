#pragma once
// What lies below the UIO device class: the device node calls. On the board
// they reach the kernel's UIO driver; on the simulated board the interrupt
// sources of SimBoard::UioDev. Same results as open(2), close(2), write(2),
// poll(2) for input and read(2).

#include <cstddef>

namespace UioBackend {

int Open(const char* path);
int Close(int fd);
long Write(int fd, const void* buffer, size_t size);
int Poll(int fd, int timeoutMs);
long Read(int fd, void* buffer, size_t size);

} // namespace UioBackend
