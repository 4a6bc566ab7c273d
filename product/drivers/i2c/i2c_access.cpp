/*
 * Carries register, block and plain message transfers over two I2C buses, using ioctl calls on one
 * static handle per bus. i2c_init_handle comes first, as it fills the operation table and marks
 * the bus closed; i2c_open_bus then supplies the descriptor and the semaphore. Each transfer
 * checks the handle and holds the semaphore during its ioctl calls. Register and block transfers
 * first set the slave address on the descriptor, while plain messages carry the address
 * themselves.
 */
#include "i2c/i2c_access.h"

#include "i2c/i2c_backend.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
const char* const parrI2cDevName[I2C_BUS_COUNT] = {"/dev/i2c-0", "/dev/i2c-1"};
}

namespace {

// Static storage starts zeroed, and 0 is a valid descriptor number. Only after i2c_init_handle has
// stored -1 can Usable recognise a bus that is not open.
I2cHandle_t g_Handles[I2C_BUS_COUNT];

// Step 1 of every transfer: a usable handle, else -1 without touching the semaphore.
bool Usable(I2cHandle_t* handle)
{
    if (!handle) {
        printf("Params Error, pI2cHandle = %p\n", static_cast<void*>(handle));
        return false;
    }
    if (handle->fd < 0) {
        printf("Params Error, index = %d fd = %d\n", handle->index, handle->fd);
        return false;
    }
    return true;
}

// Holds the bus semaphore for a scope, so that the early return after a failed SetSlave releases
// it too.
class BusLock {
public:
    explicit BusLock(I2cHandle_t* handle) : m_Handle(handle)
    {
        // A signal can end sem_wait without the semaphore being taken; the wait is then repeated.
        while (sem_wait(&m_Handle->sem) != 0 && errno == EINTR) {
        }
    }
    ~BusLock() { sem_post(&m_Handle->sem); }
    BusLock(const BusLock&) = delete;
    BusLock& operator=(const BusLock&) = delete;

private:
    I2cHandle_t* m_Handle;
};

// Step 3 of the register transfers; kind is "write" or "read".
int SetSlave(I2cHandle_t* handle, unsigned address, int force, const char* kind)
{
    // The address stays set on the descriptor for the calls that follow. This call and the
    // transfer must therefore share one BusLock, or another thread could redirect the transfer to
    // its own chip.
    int ret = I2cBackend::Ioctl(handle->fd, force ? I2C_SLAVE_FORCE : I2C_SLAVE, address);
    if (ret < 0) {
        printf("Could not set address to 0x%02x,ret = %d.\n", address, ret);
        printf("i2c%d_%s Could not set address to 0x%02x,ret = %d.\n", handle->index, kind, address, -1);
        return -1;
    }
    return 0;
}

// The kernel reads or fills the caller's data through the pointer in args, so both need to live
// only until the ioctl returns.
int Smbus(I2cHandle_t* handle, unsigned char readWrite, unsigned char command, unsigned size,
          i2c_smbus_data* data)
{
    i2c_smbus_ioctl_data args{};
    args.read_write = readWrite;
    args.command = command;
    args.size = size;
    args.data = data;
    return I2cBackend::Ioctl(handle->fd, I2C_SMBUS, reinterpret_cast<unsigned long>(&args));
}

// Sends a single message with its own address, so no SetSlave is needed. Only the low eight
// address bits are kept: 0x150 becomes 0x50. I2C_RDWR returns the number of messages done, 1 on
// success, which is why callers test for a negative result and not for 0.
int Message(I2cHandle_t* handle, unsigned address, unsigned short flags, unsigned char* buffer, int length)
{
    i2c_msg msg{};
    msg.addr = static_cast<unsigned short>(address & 0xFF);
    msg.flags = flags;
    msg.len = static_cast<unsigned short>(length);
    msg.buf = buffer;
    i2c_rdwr_ioctl_data args{};
    args.msgs = &msg;
    args.nmsgs = 1;
    return I2cBackend::Ioctl(handle->fd, I2C_RDWR, reinterpret_cast<unsigned long>(&args));
}

// The result is printed as unsigned hex, so -1 appears as ffffffff.
void WriteFailed(I2cHandle_t* handle, unsigned address, unsigned char reg, int ret)
{
    printf("i2c%d_write address[0x%x]:write offset %d error,ret = %x.\n", handle->index, address, reg,
           static_cast<unsigned>(ret));
}

void ReadFailed(I2cHandle_t* handle, unsigned address, unsigned char reg, int ret)
{
    printf("i2c%d_read address[0x%x]:read offset %d error,ret = %x \r\n", handle->index, address, reg,
           static_cast<unsigned>(ret));
}

} // namespace

extern "C" {

int i2c_get_index(const char* path)
{
    if (!path)
        return I2C_FAILURE;
    for (int i = 0; i < I2C_BUS_COUNT; ++i)
        if (std::strcmp(path, parrI2cDevName[i]) == 0)
            return i;
    return I2C_FAILURE;
}

int i2c_init_handle(int index)
{
    // Only the two buses exist; anything else is a programming error.
    if (index < 0 || index >= I2C_BUS_COUNT) {
        printf("Params Error, index = %d\n", index);
        fflush(stdout);
        std::abort();
    }
    I2cHandle_t* h = &g_Handles[index];
    h->index = index;
    h->fd = -1;
    h->dev_name = parrI2cDevName[index];
    h->ops.i2c_open_bus = i2c_open_bus;
    h->ops.i2c_close_bus = i2c_close_bus;
    h->ops.i2c_write = i2c_write;
    h->ops.i2c_read = i2c_read;
    h->ops.i2c_write_block = i2c_write_block;
    h->ops.i2c_read_block = i2c_read_block;
    h->ops.i2c_receive_msg = i2c_receive_msg;
    h->ops.i2c_write_msg = i2c_write_msg;
    h->ops.i2c_write_msg_no_ack = i2c_write_msg_no_ack;
    return index;
}

I2cHandle_t* i2c_get_handle(int index)
{
    if (index < 0 || index >= I2C_BUS_COUNT) {
        printf("Params Error, index = %d\n", index);
        return nullptr;
    }
    return &g_Handles[index];
}

int i2c_open_bus(I2cHandle_t* handle)
{
    if (!handle) {
        printf("Params Error, pI2cHandle = %p\n", static_cast<void*>(handle));
        return -1;
    }
    if (!handle->dev_name) {
        printf("Params Error, index = %d dev_name = %p\n", handle->index,
               static_cast<const void*>(handle->dev_name));
        return -1;
    }
    int fd = I2cBackend::Open(handle->dev_name);
    if (fd < 0) {
        printf("i2c_dev_open:open[%s] error.\n", handle->dev_name);
        handle->fd = -1;
        return -1;
    }
    handle->fd = fd;
    // The count of 1 lets one transfer at a time onto the bus. Transfers reach the semaphore only
    // after Usable has seen an open descriptor.
    sem_init(&handle->sem, 0, 1);
    return 0;
}

int i2c_close_bus(I2cHandle_t* handle)
{
    // Also refuses a second close, because the first one leaves the descriptor at -1.
    if (!Usable(handle))
        return -1;
    I2cBackend::Close(handle->fd);
    // A closed descriptor is never used again: its number may be reused.
    handle->fd = -1;
    return 0;
}

int i2c_write(I2cHandle_t* handle, unsigned address, unsigned char reg, unsigned char value, int force)
{
    if (!Usable(handle))
        return -1;
    int ret;
    {
        BusLock lock(handle);
        if (SetSlave(handle, address, force, "write") < 0)
            return -1;
        i2c_smbus_data data{};
        data.byte = value;
        ret = Smbus(handle, I2C_SMBUS_WRITE, reg, I2C_SMBUS_BYTE_DATA, &data);
    }
    if (ret < 0) {
        WriteFailed(handle, address, reg, ret);
        return -1;
    }
    return 0;
}

int i2c_read(I2cHandle_t* handle, unsigned address, unsigned char reg, unsigned char* out, int force)
{
    if (!Usable(handle))
        return -1;
    int ret;
    i2c_smbus_data data{};
    {
        BusLock lock(handle);
        if (SetSlave(handle, address, force, "read") < 0)
            return -1;
        ret = Smbus(handle, I2C_SMBUS_READ, reg, I2C_SMBUS_BYTE_DATA, &data);
    }
    // On failure the caller's out is left as it was.
    if (ret < 0) {
        ReadFailed(handle, address, reg, ret);
        return -1;
    }
    *out = ret == 0 ? data.byte : 0;
    return 0;
}

int i2c_write_block(I2cHandle_t* handle, unsigned address, unsigned char reg, int length,
                    const unsigned char* data, int force)
{
    if (!Usable(handle))
        return -1;
    int ret = -1;
    {
        BusLock lock(handle);
        if (SetSlave(handle, address, force, "write") < 0)
            return -1;
        // A negative length is not sent and counts as a failure.
        if (length >= 0) {
            // Longer requests are cut to I2C_BLOCK_SIZE and still report success; the caller is
            // not told.
            if (length > I2C_BLOCK_SIZE)
                length = I2C_BLOCK_SIZE;
            i2c_smbus_data block{};
            // The first byte holds the count and the data follows: for three bytes, block[0] is 3
            // and the data sits in block[1] to block[3].
            block.block[0] = static_cast<unsigned char>(length);
            if (length > 0)
                std::memcpy(&block.block[1], data, static_cast<size_t>(length));
            ret = Smbus(handle, I2C_SMBUS_WRITE, reg, I2C_SMBUS_I2C_BLOCK_BROKEN, &block);
        }
    }
    if (ret < 0) {
        WriteFailed(handle, address, reg, ret);
        return -1;
    }
    return 0;
}

int i2c_read_block(I2cHandle_t* handle, unsigned address, unsigned char reg, int length, unsigned char* dest,
                   int force)
{
    if (!Usable(handle))
        return -1;
    int ret = -1;
    i2c_smbus_data block{};
    {
        BusLock lock(handle);
        if (SetSlave(handle, address, force, "read") < 0)
            return -1;
        // A negative length is not sent and counts as a failure.
        if (length >= 0) {
            if (length > I2C_BLOCK_SIZE)
                length = I2C_BLOCK_SIZE;
            block.block[0] = static_cast<unsigned char>(length);
            // With I2C_SMBUS_I2C_BLOCK_BROKEN the kernel reads a full block whatever block[0]
            // says, so it serves only the full length. Shorter reads need
            // I2C_SMBUS_I2C_BLOCK_DATA, which honours the count.
            ret = Smbus(handle, I2C_SMBUS_READ, reg,
                        length == I2C_BLOCK_SIZE ? I2C_SMBUS_I2C_BLOCK_BROKEN : I2C_SMBUS_I2C_BLOCK_DATA, &block);
        }
    }
    if (ret < 0) {
        ReadFailed(handle, address, reg, ret);
        return -1;
    }
    unsigned char buffer[I2C_BLOCK_SIZE] = {0};
    if (ret == 0) {
        // The count now comes from the kernel's answer, and the limit keeps the copy inside
        // buffer.
        size_t count = block.block[0] < I2C_BLOCK_SIZE ? block.block[0] : I2C_BLOCK_SIZE;
        std::memcpy(buffer, &block.block[1], count);
    }
    // Copies I2C_BLOCK_SIZE bytes whatever length was asked for, so dest must have room for a full
    // block. A read of 4 bytes gives those 4 followed by zeros.
    std::memcpy(dest, buffer, sizeof(buffer));
    return 0;
}

int i2c_receive_msg(I2cHandle_t* handle, unsigned address, unsigned char* buffer, int length)
{
    if (!Usable(handle))
        return -1;
    int ret = -1;
    {
        BusLock lock(handle);
        // With a length of 0 or less nothing is sent, and ret keeps its -1, so the call fails.
        if (length > 0)
            ret = Message(handle, address, I2C_M_RD, buffer, length);
    }
    if (ret < 0) {
        printf("i2c%d_read_msg address[0x%x]: error,ret = %x.\n", handle->index, address,
               static_cast<unsigned>(ret));
        return -1;
    }
    return 0;
}

int i2c_write_msg(I2cHandle_t* handle, unsigned address, const unsigned char* data, int length)
{
    if (!Usable(handle))
        return -1;
    int ret = -1;
    {
        BusLock lock(handle);
        // The cast is needed because i2c_msg has a non-const buffer. Flags of 0 mean a write, so
        // the kernel only reads from it.
        if (length > 0)
            ret = Message(handle, address, 0, const_cast<unsigned char*>(data), length);
    }
    if (ret < 0) {
        printf("i2c%d_write_msg address[0x%x]: error,ret = %x.\n", handle->index, address,
               static_cast<unsigned>(ret));
        return -1;
    }
    return 0;
}

// The result of the transfer is ignored, for chips that may not acknowledge: 0 comes back even
// when the ioctl fails or length is not positive. Only an unusable handle gives -1.
int i2c_write_msg_no_ack(I2cHandle_t* handle, unsigned address, const unsigned char* data, int length)
{
    if (!Usable(handle))
        return -1;
    BusLock lock(handle);
    if (length > 0)
        Message(handle, address, 0, const_cast<unsigned char*>(data), length);
    return 0;
}

} // extern "C"
