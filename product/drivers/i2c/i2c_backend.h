#pragma once
// What lies below the I2C access layer: the device node calls. On the board
// they reach the kernel's i2c-dev driver; on the simulated board the buses
// are served by the device models of SimBoard. Same results as open(2),
// close(2) and ioctl(2).

namespace I2cBackend {

int Open(const char* path);
int Close(int fd);
int Ioctl(int fd, unsigned long request, unsigned long arg);

} // namespace I2cBackend
