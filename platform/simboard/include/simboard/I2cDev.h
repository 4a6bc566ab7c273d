#pragma once
// The kernel's i2c-dev character device, simulated: open a bus node, choose
// the slave address (I2C_SLAVE, I2C_SLAVE_FORCE) and run I2C_SMBUS and
// I2C_RDWR requests with the kernel's structures and results, against the
// devices attached to the simulated buses. The descriptors are real ones of
// the process (eventfd) that no other code interprets as an I2C device.

#include <string>

namespace SimBoard {
namespace I2cDev {

// As open(2) of the node: a descriptor, or -1 with errno (ENOENT when the
// path is not a bus or the bus node is marked absent).
int Open(const std::string& path);
// As close(2).
int Close(int fd);
// True for a descriptor returned by Open and not yet closed.
bool Owns(int fd);
// As ioctl(2) on an i2c-dev descriptor: the request's result, or -1 with errno.
int Ioctl(int fd, unsigned long request, unsigned long arg);

} // namespace I2cDev
} // namespace SimBoard
