// The C I2C access layer and I2cCommunicator over the simulated i2c-dev buses.

#include "i2c/I2cCommunicator.h"
#include "i2c/i2c_access.h"

#include "Capture.h"
#include "LogCapture.h"
#include "TempRoot.h"
#include "simboard/BoardDevices.h"
#include "sys/Backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using SimBoard::I2cBus;
using SimBoard::RegisterChip;

namespace {

// Only CHIP gets a device; ABSENT stays empty for the failure cases.
constexpr unsigned CHIP = 0x50;
constexpr unsigned ABSENT = 0x51;
constexpr int FORCE = 1;

// Drives the C layer through the function pointers in the handle of bus 1, with a register chip
// attached whose content and journal the tests can inspect directly. The handle and the bus belong
// to the process and not to the fixture, so what a test changes in them has to be put back.
class I2cAccess : public ::testing::Test {
protected:
    void SetUp() override
    {
        I2cBus::Bus1().Attach(CHIP, chip);
        // The handle is initialised before it is opened: the operations are reached through it.
        i2c_init_handle(1);
        h = i2c_get_handle(1);
        ASSERT_EQ(0, h->ops.i2c_open_bus(h));
    }
    void TearDown() override
    {
        // Some tests close the bus themselves, and closing it again is an error.
        if (h->fd >= 0)
            h->ops.i2c_close_bus(h);
        // The bus outlives the test, so the chip is taken off and the node is restored even after
        // a test that removed it.
        I2cBus::Bus1().Detach(CHIP);
        I2cBus::Bus1().SetNodePresent(true);
    }

    SimBoard::BoardDevices board;
    std::shared_ptr<RegisterChip> chip = std::make_shared<RegisterChip>("test chip");
    I2cHandle_t* h = nullptr;
};

} // namespace

TEST(I2cIndex, BusPathsAndHandles)
{
    // The whole path has to match: a trailing blank is enough to refuse it, and null is accepted
    // as input and gives -1.
    const struct {
        const char* path;
        int index;
    } cases[] = {{"/dev/i2c-0", 0}, {"/dev/i2c-1", 1}, {"/dev/i2c-2", -1},
                 {"/dev/i2c-1 ", -1}, {"", -1},        {nullptr, -1}};
    for (const auto& c : cases)
        EXPECT_EQ(c.index, i2c_get_index(c.path)) << (c.path ? c.path : "null");

    // There is one handle for each bus, shared by all who ask for it.
    EXPECT_EQ(i2c_get_handle(0), i2c_get_handle(0));
    EXPECT_NE(i2c_get_handle(0), i2c_get_handle(1));
    I2cHandle_t* none = nullptr;
    EXPECT_EQ("Params Error, index = 2\n", CaptureStdout([&] { none = i2c_get_handle(2); }));
    EXPECT_EQ(nullptr, none);
    EXPECT_EQ(nullptr, i2c_get_handle(-1));
}

TEST(I2cIndexDeathTest, InitialisingAnUnknownBusEndsTheProcess)
{
    // This style starts the test program anew for the child process, which does not depend on the
    // state of other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An empty pattern matches whatever is printed; only the end of the process is checked.
    EXPECT_DEATH(i2c_init_handle(2), "");
    EXPECT_DEATH(i2c_init_handle(-1), "");
    EXPECT_DEATH(I2cCommunicator("/dev/i2c-7"), "Assertion `m_Index != I2C_FAILURE' failed");
}

TEST_F(I2cAccess, RegisterWriteAndReadReachTheChip)
{
    EXPECT_EQ(0, h->ops.i2c_write(h, CHIP, 0x10, 0xAB, FORCE));
    // Looks into the chip directly, so that an error common to the write and the read cannot hide.
    EXPECT_EQ(0xAB, chip->Get(0, 0x10));
    unsigned char value = 0;
    chip->Set(0, 0x11, 0x5C);
    EXPECT_EQ(0, h->ops.i2c_read(h, CHIP, 0x11, &value, 0));
    EXPECT_EQ(0x5C, value);
}

TEST_F(I2cAccess, BlockReadAlwaysStoresThirtyTwoBytes)
{
    // 64 registers hold 1 to 64, more than a block can carry, so bytes read too far would show as
    // numbers above 32.
    for (unsigned r = 0; r < 64; ++r)
        chip->Set(0, static_cast<uint8_t>(0x20 + r), static_cast<uint8_t>(r + 1));
    const struct {
        int length;
        int read;
    } cases[] = {{4, 4}, {32, 32}, {40, 32}, {0, 0}};
    for (const auto& c : cases) {
        // Even for a length of 4 the call fills 32 bytes: 1 to 4, then 28 zeros. A caller's buffer
        // therefore needs room for 32 bytes whatever length it asks for.
        unsigned char dest[40];
        std::fill(std::begin(dest), std::end(dest), 0xEE);
        ASSERT_EQ(0, h->ops.i2c_read_block(h, CHIP, 0x20, c.length, dest, FORCE)) << c.length;
        for (int i = 0; i < 32; ++i)
            EXPECT_EQ(i < c.read ? i + 1 : 0, dest[i]) << "length " << c.length << " byte " << i;
        for (int i = 32; i < 40; ++i)
            EXPECT_EQ(0xEE, dest[i]) << "length " << c.length << ": nothing beyond 32 bytes";
    }
}

TEST_F(I2cAccess, BlockWriteIsCutToThirtyTwoBytes)
{
    unsigned char data[40];
    for (int i = 0; i < 40; ++i)
        data[i] = static_cast<unsigned char>(i + 1);
    EXPECT_EQ(0, h->ops.i2c_write_block(h, CHIP, 0x00, 40, data, FORCE));
    // 32 is the largest SMBus block. Registers 0 to 31 are written, the rest is dropped, and the
    // call still returns 0.
    EXPECT_EQ(32u, chip->WriteCount());
    EXPECT_EQ(32, chip->Get(0, 31));
    EXPECT_EQ(0, chip->Get(0, 32));

    // A negative length is not sent: a failure, where a copy of that length would overrun.
    chip->ClearJournal();
    std::string out = CaptureStdout([&] { EXPECT_EQ(-1, h->ops.i2c_write_block(h, CHIP, 0x07, -1, data, FORCE)); });
    EXPECT_EQ("i2c1_write address[0x50]:write offset 7 error,ret = ffffffff.\n", out);
    EXPECT_EQ(0u, chip->WriteCount());
    unsigned char dest[32];
    EXPECT_EQ(-1, h->ops.i2c_read_block(h, CHIP, 0x07, -5, dest, FORCE));
}

TEST_F(I2cAccess, AbsentDeviceFailsWithItsMessageExceptTheNoAckWrite)
{
    unsigned char value = 0;
    const unsigned char msg[2] = {1, 2};
    // The messages name the bus, the device and, for register transfers, the offset; ffffffff is
    // -1 in hexadecimal. The write without acknowledgement reports success and prints nothing, as
    // it cannot tell that the device is absent. Receiving 0 bytes fails even with the chip that is
    // present.
    const struct {
        const char* name;
        std::function<int()> call;
        int result;
        const char* printed;
    } cases[] = {
        {"read", [&] { return h->ops.i2c_read(h, ABSENT, 5, &value, FORCE); }, -1,
         "i2c1_read address[0x51]:read offset 5 error,ret = ffffffff \r\n"},
        {"write", [&] { return h->ops.i2c_write(h, ABSENT, 5, 1, FORCE); }, -1,
         "i2c1_write address[0x51]:write offset 5 error,ret = ffffffff.\n"},
        {"read_block", [&] { unsigned char b[32]; return h->ops.i2c_read_block(h, ABSENT, 6, 8, b, FORCE); }, -1,
         "i2c1_read address[0x51]:read offset 6 error,ret = ffffffff \r\n"},
        {"write_msg", [&] { return h->ops.i2c_write_msg(h, ABSENT, msg, 2); }, -1,
         "i2c1_write_msg address[0x51]: error,ret = ffffffff.\n"},
        {"receive_msg", [&] { return h->ops.i2c_receive_msg(h, ABSENT, &value, 1); }, -1,
         "i2c1_read_msg address[0x51]: error,ret = ffffffff.\n"},
        {"write_msg_no_ack", [&] { return h->ops.i2c_write_msg_no_ack(h, ABSENT, msg, 2); }, 0, ""},
        {"receive_msg of 0 bytes", [&] { return h->ops.i2c_receive_msg(h, CHIP, &value, 0); }, -1,
         "i2c1_read_msg address[0x50]: error,ret = ffffffff.\n"},
    };
    for (const auto& c : cases) {
        int result = 0;
        EXPECT_EQ(c.printed, CaptureStdout([&] { result = c.call(); })) << c.name;
        EXPECT_EQ(c.result, result) << c.name;
    }
}

TEST_F(I2cAccess, PlainMessagesHaveNoRegisterPhase)
{
    chip->Set(0, 0x30, 0x11);
    chip->Set(0, 0x31, 0x22);
    // A message of one byte only sets the chip's register pointer. The receive that follows starts
    // there and moves on by itself, so it returns registers 0x30 and 0x31.
    const unsigned char pointer = 0x30;
    EXPECT_EQ(0, h->ops.i2c_write_msg(h, CHIP, &pointer, 1));
    unsigned char buffer[2] = {0, 0};
    EXPECT_EQ(0, h->ops.i2c_receive_msg(h, CHIP, buffer, 2));
    EXPECT_EQ(0x11, buffer[0]);
    EXPECT_EQ(0x22, buffer[1]);
}

TEST_F(I2cAccess, AddressThatCannotBeSetFailsBeforeTheTransfer)
{
    // I2C addresses have 7 bits, so 0x80 is the first that does not fit. Two lines are printed,
    // one by the address selection and one by the transfer that gave up because of it.
    std::string out = CaptureStdout([&] { EXPECT_EQ(-1, h->ops.i2c_write(h, 0x80, 1, 2, FORCE)); });
    EXPECT_EQ("Could not set address to 0x80,ret = -1.\ni2c1_write Could not set address to 0x80,ret = -1.\n", out);
    unsigned char value;
    out = CaptureStdout([&] { EXPECT_EQ(-1, h->ops.i2c_read(h, 0x80, 1, &value, 0)); });
    EXPECT_EQ("Could not set address to 0x80,ret = -1.\ni2c1_read Could not set address to 0x80,ret = -1.\n", out);
    // The semaphore was given back.
    EXPECT_EQ(0, h->ops.i2c_write(h, CHIP, 1, 2, FORCE));
}

TEST_F(I2cAccess, BusThatFailedToOpenFailsEveryTransferWithoutTheSemaphore)
{
    // SetUp has opened the bus, so it is closed and initialised again to see an open that fails.
    h->ops.i2c_close_bus(h);
    I2cBus::Bus1().SetNodePresent(false);
    i2c_init_handle(1);
    EXPECT_EQ("i2c_dev_open:open[/dev/i2c-1] error.\n", CaptureStdout([&] { EXPECT_EQ(-1, h->ops.i2c_open_bus(h)); }));
    EXPECT_EQ(-1, h->fd);
    // A transfer that waited on this semaphore would block for ever.
    sem_init(&h->sem, 0, 0);
    unsigned char b[32] = {0};
    const std::function<int()> calls[] = {
        [&] { return h->ops.i2c_write(h, CHIP, 0, 0, FORCE); },
        [&] { return h->ops.i2c_read(h, CHIP, 0, b, FORCE); },
        [&] { return h->ops.i2c_write_block(h, CHIP, 0, 4, b, FORCE); },
        [&] { return h->ops.i2c_read_block(h, CHIP, 0, 4, b, FORCE); },
        [&] { return h->ops.i2c_receive_msg(h, CHIP, b, 1); },
        [&] { return h->ops.i2c_write_msg(h, CHIP, b, 1); },
        [&] { return h->ops.i2c_write_msg_no_ack(h, CHIP, b, 1); },
        [&] { return h->ops.i2c_close_bus(h); },
    };
    for (const auto& call : calls) {
        // Each call runs in a thread of its own so that one that blocks is noticed after five
        // seconds.
        auto done = std::async(std::launch::async, [&] {
            int result = 0;
            std::string out = CaptureStdout([&] { result = call(); });
            EXPECT_EQ("Params Error, index = 1 fd = -1\n", out);
            return result;
        });
        ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(5)));
        EXPECT_EQ(-1, done.get());
    }
    // i2c_read is called directly here, as a null handle has no operations to go through. (nil) is
    // how glibc prints a null pointer.
    EXPECT_EQ("Params Error, pI2cHandle = (nil)\n",
              CaptureStdout([&] { EXPECT_EQ(-1, i2c_read(nullptr, CHIP, 0, b, FORCE)); }));
}

TEST_F(I2cAccess, ClosedBusIsNeverUsedAgain)
{
    EXPECT_EQ(0, h->ops.i2c_close_bus(h));
    // The descriptor is set to -1 on closing. The kernel may give the old number to another file,
    // which a later transfer would then reach.
    EXPECT_EQ(-1, h->fd);
    unsigned char value;
    EXPECT_EQ("Params Error, index = 1 fd = -1\n",
              CaptureStdout([&] { EXPECT_EQ(-1, h->ops.i2c_read(h, CHIP, 0, &value, FORCE)); }));
}

TEST_F(I2cAccess, TransfersOfThreadsNeverInterleaveOnABus)
{
    // Address selection and transfer are two requests: without the bus
    // semaphore a write would now and then reach the other thread's device.
    auto writer = [&](unsigned address, unsigned char reg) {
        for (int i = 0; i < 400; ++i)
            ASSERT_EQ(0, h->ops.i2c_write(h, address, reg, static_cast<unsigned char>(i), FORCE));
    };
    // The two threads use different devices and different registers, so a write sent to the wrong
    // device can be recognised.
    std::thread a(writer, CHIP, 0x01);
    std::thread b(writer, 0x35u, 0x16);
    a.join();
    b.join();
    // The total and the count for the expected register are both 400 on each device: no write was
    // lost and none came from the other thread.
    EXPECT_EQ(400u, chip->WriteCount());
    EXPECT_EQ(400u, chip->WrittenValues(0, 0x01).size());
    EXPECT_EQ(400u, board.Led(0x35).WriteCount());
    EXPECT_EQ(400u, board.Led(0x35).WrittenValues(0, 0x16).size());
}

TEST(I2cBoardBackend, OpensTheNodeBelowTheSystemRootOnly)
{
    TestSupport::TempRoot root;
    // A guard object, so that the simulation is selected again even when the ASSERT below leaves
    // the test early.
    struct BoardBackend {
        BoardBackend() { Sys::SetBackend(Sys::Backend::Board); }
        ~BoardBackend() { Sys::SetBackend(Sys::Backend::Sim); }
    } board;
    i2c_init_handle(0);
    I2cHandle_t* h = i2c_get_handle(0);
    EXPECT_EQ("i2c_dev_open:open[/dev/i2c-0] error.\n", CaptureStdout([&] { EXPECT_EQ(-1, h->ops.i2c_open_bus(h)); }));

    // A plain file in place of the node: it opens, and the kernel refuses the requests.
    root.Write("/dev/i2c-0", "");
    ASSERT_EQ(0, h->ops.i2c_open_bus(h));
    // Opening says nothing about the kind of file. Selecting the device address is the first
    // request, and the kernel refuses it for a plain file.
    std::string out = CaptureStdout([&] { EXPECT_EQ(-1, h->ops.i2c_write(h, 0x4D, 0xFF, 0xE0, FORCE)); });
    EXPECT_NE(std::string::npos, out.find("i2c0_write Could not set address to 0x4d")) << out;
    EXPECT_EQ(0, h->ops.i2c_close_bus(h));
}

TEST(I2cCommunicatorTest, RegistersAndMessagesThroughTheOpenedBus)
{
    SimBoard::BoardDevices board;
    auto chip = std::make_shared<RegisterChip>("test chip");
    I2cBus::Bus0().Attach(CHIP, chip);
    {
        // The inner block ends the object's life before the check that the bus was closed.
        I2cCommunicator i2c("/dev/i2c-0");
        EXPECT_GE(i2c_get_handle(0)->fd, 0);
        // Each pair of calls writes with one kind of function and reads with the other, which
        // shows that both reach the same registers.
        EXPECT_EQ(0, i2c.I2cWriteRegister(CHIP, 0x01, 0x11));
        EXPECT_EQ(0, i2c.I2cSmbusReg8bitWrite(CHIP, 0x02, 0x22));
        unsigned char a = 0, b = 0;
        EXPECT_EQ(0, i2c.I2cReadRegister(CHIP, 0x02, &a));
        EXPECT_EQ(0, i2c.I2cSmbusReg8bitRead(CHIP, 0x01, &b));
        EXPECT_EQ(0x22, a);
        EXPECT_EQ(0x11, b);

        // The first byte is the register, the others go to it and the next: 0xAA to 0x10 and 0xBB
        // to 0x11. Sent with length 1 further down, the same array only sets the pointer for the
        // read.
        const unsigned char msg[3] = {0x10, 0xAA, 0xBB};
        EXPECT_EQ(0, i2c.I2cReg8bitWrite(CHIP, msg, 3));
        EXPECT_EQ(0xBB, chip->Get(0, 0x11));
        unsigned char in[2] = {0, 0};
        EXPECT_EQ(0, i2c.I2cReg8bitWrite(CHIP, msg, 1));
        EXPECT_EQ(0, i2c.I2cReg8bitRead(CHIP, in, 2));
        EXPECT_EQ(0xAA, in[0]);

        // The capture keeps the expected error messages out of the test output; its text is not
        // used.
        CaptureStdout([&] {
            EXPECT_EQ(-1, i2c.I2cReadRegister(ABSENT, 0x01, &a));
            EXPECT_EQ(-1, i2c.I2cWriteRegister(ABSENT, 0x01, 1));
            EXPECT_EQ(-1, i2c.I2cReg8bitRead(CHIP, in, 0));
            EXPECT_EQ(-1, i2c.I2cReg8bitWrite(ABSENT, msg, 3));
        });
    }
    EXPECT_EQ(-1, i2c_get_handle(0)->fd) << "destroying the object closes the bus";
    I2cBus::Bus0().Detach(CHIP);
}

TEST(I2cCommunicatorTest, BusThatFailsToOpenIsLoggedAndStaysUnusable)
{
    TestSupport::LogCapture log("qrl.i2ccommunicator");
    // The node has to be gone before the constructor runs, since that is where the bus is opened.
    // The constructor only logs the failure.
    I2cBus::Bus1().SetNodePresent(false);
    std::string out = CaptureStdout([&] {
        I2cCommunicator i2c("/dev/i2c-1");
        // With the node back, the failing read shows that the object does not try to open the bus
        // again. It also leaves the shared bus as later tests expect it.
        I2cBus::Bus1().SetNodePresent(true);
        unsigned char value;
        EXPECT_EQ(-1, i2c.I2cReadRegister(0x43, 0x00, &value));
    });
    EXPECT_TRUE(log.Contains("i2c_open_bus i2c-1 fail to open"));
    EXPECT_NE(std::string::npos, out.find("Params Error, index = 1 fd = -1\n")) << out;
}
