// The receive side's models between their threads: the display writing its
// files while the DMA latches pictures and others read what it shows, and
// the depacketiser's receive thread while the filter table is programmed
// and its status registers read.

#include "DisplayDma.h"
#include "RegisterModel.h"
#include "TempRoot.h"
#include "WaitFor.h"
#include "hal/MemDevice.h"
#include "simboard/HdmiOutputModel.h"
#include "simboard/PhysicalMemory.h"
#include "simboard/RtpDepacketiserModel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace {

// Runs two of the receive side's models while a second thread reads them without pause. The first
// test latches the same filled picture 200 times through the register window while the reader
// polls the display's state; the second rewrites six filter entries while the reader polls status
// registers and packet counts. An atomic flag ends each reader, and it is joined before the final
// checks, so these compare settled values.
constexpr uint64_t PICTURE = 0x60000000;
constexpr unsigned WIDTH = 64, HEIGHT = 32;
constexpr unsigned LATCHES = 200;

TEST(ReceiveModelsThreads, TheDisplayShowsWhileItWritesAndIsRead)
{
    // Declared first and so destroyed last: the display's files lie below this root.
    TestSupport::TempRoot root;
    ASSERT_TRUE(MemDevice::CreateSim());
    TestSupport::RegisterModel mem;
    SimBoard::HdmiOutputModel display(mem.Model());
    {
        // 64 x 32 luma samples take 2048 bytes and the half-size chroma plane behind them 1024,
        // 3072 in all.
        SimBoard::PhysicalMemory picture(PICTURE, WIDTH * HEIGHT * 3 / 2);
        ASSERT_TRUE(picture.IsMapped());
        std::fill_n(picture.At(PICTURE), WIDTH * HEIGHT, uint8_t{120});
        std::fill_n(picture.At(PICTURE + WIDTH * HEIGHT), WIDTH * HEIGHT / 2, uint8_t{128});
    }
    SimBoard::FpgaWindowModel& window = mem.Model();
    TestSupport::SetUpDisplayDma(window, WIDTH, HEIGHT, PICTURE);

    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            // The results are dropped on purpose: the reads only have to overlap the latches.
            display.Shown();
            display.Last();
        }
    });
    for (unsigned i = 0; i < LATCHES; ++i)
        TestSupport::ShowOnce(window);
    done = true;
    reader.join();
    EXPECT_EQ(display.Shown(), LATCHES);
    // The count file can lag behind the last latch, so it is polled; a missing or half-written
    // file just fails this round.
    EXPECT_TRUE(TestSupport::WaitFor([&] {
        std::ifstream in(root.Host(SimBoard::HdmiOutputModel::COUNT_FILE));
        unsigned long count = 0;
        return in >> count && count == LATCHES;
    }));
}

TEST(ReceiveModelsThreads, TheDepacketiserRunsWhileItsTableAndStatusAreUsed)
{
    TestSupport::TempRoot root;
    TestSupport::RegisterModel mem;
    SimBoard::RtpDepacketiserModel depacketiser(mem.Model(), nullptr);
    SimBoard::FpgaWindowModel& window = mem.Model();
    using D = SimBoard::RtpDepacketiserModel;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            window.Read(D::RX_STATUS);
            window.Read(D::RX_ACTIVITY);
            window.Read(D::DECODER_INPUT_RATE);
            depacketiser.Counts(3);
        }
    });
    for (unsigned i = 0; i < 100; ++i) {
        std::lock_guard<SimBoard::FpgaWindowModel> hold(window);
        window.Write(D::RX_ENTRY, i % 6);
        window.Write(D::RX_WORD1, 1u << 31 | (i % 6) << 12);
        window.Write(D::RX_WORD3, 0xc000); // 192.0.2.1
        // The address is split over two words, 0xc000 for 192.0 and 0x0201 for 2.1; the low half
        // changes on every pass.
        window.Write(D::RX_WORD4, 0x0201u << 16 | (5000 + i));
        // The strobe goes to 0 first because the previous pass left it at 1; each entry thus gets
        // its own rising edge.
        window.Write(D::RX_STROBE, 0);
        window.Write(D::RX_STROBE, 1);
    }
    done = true;
    reader.join();
    EXPECT_EQ(depacketiser.Entries().size(), 6u);
    EXPECT_EQ(depacketiser.Counts(3).packets, 0u) << "nothing was sent";
}

} // namespace
