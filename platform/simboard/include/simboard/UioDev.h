#pragma once
// The kernel's UIO device nodes, simulated: one interrupt source per device
// path, made when first named. A reader opens the node, enables the
// interrupt by writing the 4-byte value 1, waits for it (Poll) and reads the
// 4-byte interrupt count. A device model raises the interrupt: while it is
// enabled the count grows and the interrupt disables itself until the next
// enable, as the kernel's UIO handler masks it; one raised while disabled
// stays pending and fires at the next enable. The descriptors are real ones
// of the process (eventfd) that no other code interprets as a UIO device.
// Thread-safe.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace SimBoard {
namespace UioDev {

// As open(2) of the node: a descriptor, or -1 with errno.
int Open(const std::string& path);
// As close(2).
int Close(int fd);
// True for a descriptor returned by Open and not yet closed.
bool Owns(int fd);
// As write(2): 4 bytes, 1 enables the interrupt and 0 disables it; -1 with
// EINVAL for any other size.
long Write(int fd, const void* buffer, size_t size);
// As poll(2) for input on the descriptor: 1 when an interrupt came since the
// last read, else 0 after timeoutMs (negative: no limit).
int Poll(int fd, int timeoutMs);
// As read(2) on a non-blocking node: the 4-byte interrupt count, or -1 with
// EAGAIN when no interrupt came since the last read (EINVAL for a size
// below 4).
long Read(int fd, void* buffer, size_t size);

// The device side: raises the interrupt of the path.
void Raise(const std::string& path);
// True once the interrupt of the path is enabled (a reader waits for it);
// false when it still is not after timeoutMs.
bool WaitArmed(const std::string& path, unsigned timeoutMs);
// Interrupts delivered on the path so far.
uint32_t Count(const std::string& path);
// Called each time a reader enables the interrupt of the path (a device
// model that writes only for a waiting reader), inside the devices' lock:
// it must not block or call UioDev. One per path; an empty one removes it.
void OnArmed(const std::string& path, std::function<void()> armed);

} // namespace UioDev
} // namespace SimBoard
