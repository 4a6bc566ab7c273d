/*
 * Gives the simulated buses the descriptor interface of Linux i2c-dev. Open takes a real
 * descriptor number and records a bus and address for it in a table; Ioctl copies that record and
 * turns SMBus and combined requests into I2cBus messages. Failures return -1 with errno set, as
 * system calls do. One mutex guards the table and is not held while a transfer runs.
 */
#include "simboard/I2cDev.h"

#include "simboard/I2cBus.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <sys/eventfd.h>
#include <vector>
#include <unistd.h>

namespace SimBoard {
namespace I2cDev {

namespace {

struct OpenFile {
    // Not owned: it points to one of the static buses from I2cBus::Find.
    I2cBus* bus;
    uint16_t address;
};

struct Files {
    std::mutex lock;
    std::map<int, OpenFile> open;
};

Files& State()
{
    static Files f;
    return f;
}

// Copies the entry, so a transfer keeps the address it began with even if another thread changes
// it.
bool Lookup(int fd, OpenFile& file)
{
    std::lock_guard<std::mutex> g(State().lock);
    auto it = State().open.find(fd);
    if (it == State().open.end())
        return false;
    file = it->second;
    return true;
}

int Fail(int err)
{
    errno = err;
    return -1;
}

int SetAddress(int fd, unsigned long address)
{
    if (address > 0x7F)
        return Fail(EINVAL);
    std::lock_guard<std::mutex> g(State().lock);
    // Searched again, since the address must change in the table and not in the copy Ioctl made,
    // and the descriptor may have been closed in between.
    auto it = State().open.find(fd);
    if (it == State().open.end())
        return Fail(EBADF);
    it->second.address = static_cast<uint16_t>(address);
    return 0;
}

int Smbus(const OpenFile& file, i2c_smbus_ioctl_data* req)
{
    if (!req || !req->data)
        return Fail(EINVAL);
    if (req->read_write != I2C_SMBUS_READ && req->read_write != I2C_SMBUS_WRITE)
        return Fail(EINVAL);
    const bool read = req->read_write == I2C_SMBUS_READ;
    uint8_t cmd = req->command;
    i2c_smbus_data* data = req->data;
    uint32_t size = req->size;

    // A read is a one-byte write of the command, then a one-byte read. A write is one message:
    // value 0x5A for register 0x10 goes out as 10 5A.
    if (size == I2C_SMBUS_BYTE_DATA) {
        if (read) {
            I2cBus::Msg msgs[2] = {{file.address, false, &cmd, 1}, {file.address, true, &data->byte, 1}};
            int rc = file.bus->Transfer(msgs, 2);
            return rc < 0 ? Fail(-rc) : 0;
        }
        uint8_t out[2] = {cmd, data->byte};
        I2cBus::Msg msg{file.address, false, out, 2};
        int rc = file.bus->Transfer(&msg, 1);
        return rc < 0 ? Fail(-rc) : 0;
    }

    if (size == I2C_SMBUS_I2C_BLOCK_BROKEN || size == I2C_SMBUS_I2C_BLOCK_DATA) {
        // The old block request reads a whole block, as the kernel converts it.
        if (size == I2C_SMBUS_I2C_BLOCK_BROKEN && read)
            data->block[0] = I2C_SMBUS_BLOCK_MAX;
        // block[0] is the length and the data starts at block[1]. The limit of 32 also keeps the
        // copy below within out, which has 33 bytes for the command and the data.
        size_t length = data->block[0];
        if (length > I2C_SMBUS_BLOCK_MAX)
            return Fail(EINVAL);
        if (read) {
            I2cBus::Msg msgs[2] = {{file.address, false, &cmd, 1},
                                   {file.address, true, &data->block[1], length}};
            int rc = file.bus->Transfer(msgs, 2);
            return rc < 0 ? Fail(-rc) : 0;
        }
        uint8_t out[I2C_SMBUS_BLOCK_MAX + 1];
        out[0] = cmd;
        std::memcpy(out + 1, &data->block[1], length);
        I2cBus::Msg msg{file.address, false, out, length + 1};
        int rc = file.bus->Transfer(&msg, 1);
        return rc < 0 ? Fail(-rc) : 0;
    }
    return Fail(EOPNOTSUPP);
}

int ReadWrite(const OpenFile& file, i2c_rdwr_ioctl_data* req)
{
    if (!req || !req->msgs || req->nmsgs == 0 || req->nmsgs > I2C_RDWR_IOCTL_MAX_MSGS)
        return Fail(EINVAL);
    std::vector<I2cBus::Msg> msgs;
    for (uint32_t i = 0; i < req->nmsgs; ++i) {
        const i2c_msg& m = req->msgs[i];
        // The whole list is checked before Transfer, so a bad message at its end leaves the
        // devices untouched.
        if (m.len > 8192 || (m.len && !m.buf))
            return Fail(EINVAL);
        if (m.flags & I2C_M_TEN)
            return Fail(EOPNOTSUPP);
        msgs.push_back({m.addr, (m.flags & I2C_M_RD) != 0, m.buf, m.len});
    }
    int rc = file.bus->Transfer(msgs.data(), msgs.size());
    // The kernel answers the number of messages transferred.
    return rc < 0 ? Fail(-rc) : static_cast<int>(req->nmsgs);
}

} // namespace

int Open(const std::string& path)
{
    I2cBus* bus = I2cBus::Find(path);
    if (!bus || !bus->NodePresent())
        return Fail(ENOENT);
    // The eventfd only reserves a number that no other open file in the process has; its counter
    // is not used.
    int fd = eventfd(0, EFD_CLOEXEC);
    if (fd < 0)
        return -1;
    std::lock_guard<std::mutex> g(State().lock);
    State().open[fd] = OpenFile{bus, 0};
    return fd;
}

int Close(int fd)
{
    {
        std::lock_guard<std::mutex> g(State().lock);
        // Erased before the close: once closed, the number can be reused by another Open, whose
        // new entry a late erase would remove.
        if (State().open.erase(fd) == 0)
            return Fail(EBADF);
    }
    return ::close(fd);
}

bool Owns(int fd)
{
    std::lock_guard<std::mutex> g(State().lock);
    return State().open.count(fd) != 0;
}

int Ioctl(int fd, unsigned long request, unsigned long arg)
{
    OpenFile file{};
    if (!Lookup(fd, file))
        return Fail(EBADF);
    switch (request) {
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE:
        return SetAddress(fd, arg);
    case I2C_SMBUS:
        return Smbus(file, reinterpret_cast<i2c_smbus_ioctl_data*>(arg));
    case I2C_RDWR:
        return ReadWrite(file, reinterpret_cast<i2c_rdwr_ioctl_data*>(arg));
    default:
        return Fail(ENOTTY);
    }
}

} // namespace I2cDev
} // namespace SimBoard
