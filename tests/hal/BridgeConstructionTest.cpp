// What building each bridge-chip class does to its chip: a reset pulse on
// the chip's own line, then the identity read through the access window; a
// wrong or missing chip is logged and construction goes on.

#include "hal/Lt86121exControlHal.h"
#include "hal/Lt8668sxControlHal.h"
#include "hal/Lt9611uxcControlHal.h"

#include "BridgeBoard.h"
#include "simboard/I2cBus.h"

#include <functional>

namespace {

using Bytes_t = std::vector<uint8_t>;

class BridgeConstruction : public BridgeBoard {
protected:
    // One fixture serves all three chip classes, so the category given here has to receive the log
    // lines of each of them.
    BridgeConstruction() : BridgeBoard("qrl") {}
};

} // namespace

// Each chip is built three times: with the right identity, with a wrong one and with nothing at
// its address. The reset pulse is expected every time, because the reset line is a GPIO and does
// not depend on the I2C device answering.
TEST_F(BridgeConstruction, ResetPulseThenIdentityCheckedThroughTheWindow)
{
    const struct {
        const char* name;
        SimBoard::LontiumChip& model;
        SimBoard::I2cBus& bus;
        uint16_t address;
        unsigned resetGpio;
        // The identity lies on a different page from the one the chip is normally left on, so the
        // check has to switch pages and switch back.
        uint8_t defaultPage, identityPage;
        Bytes_t good, wrong;
        // The object is a temporary: its constructor makes the first check, and the explicit
        // VerifyChipId() makes the second and supplies the result.
        std::function<bool()> build; // builds the class, answers a second identity check
        const char *correct, *incorrect, *absent;
    } chips[] = {
        {"receiver bridge", devices.Lt8668sx(), SimBoard::I2cBus::Bus1(), 0x43, 334, 0xE0, 0xE1, {0x19, 0x01},
         {0x19, 0x02}, [this] { return Lt8668sxControlHal(bus1, gpio).VerifyChipId(); },
         "LT8668SX chip ID = 0x1901 is correct",
         "LT8668SX chip ID = 0x1902 is incorrect, check with Reset timing or I2C communication",
         "LT8668SX chip ID = 0x0000 is incorrect"},
        {"HDMI transmitter", devices.Lt86121ex(), SimBoard::I2cBus::Bus0(), 0x4D, 357, 0xE0, 0xE1,
         {0x19, 0x01, 0xE2}, {0x19, 0x01, 0xE3}, [this] { return Lt86121exControlHal(bus0, gpio).VerifyChipId(); },
         "LT86121EX chip ID = 0x1901e2 is correct",
         "LT86121EX chip ID = 0x1901e3 is incorrect, check with Reset timing or I2C communication",
         "LT86121EX chip ID = 0x000000 is incorrect"},
        {"DSI-to-HDMI bridge", devices.Lt9611uxc(), SimBoard::I2cBus::Bus0(), 0x2B, 335, 0x80, 0x81,
         {0x17, 0x04, 0x93}, {0x17, 0x04, 0x94}, [this] { return Lt9611uxcControlHal(bus0, gpio).VerifyChipId(); },
         "LT9611UX Chip ID = 0x170493 is correct",
         "LT9611UX Chip ID = 0x170494 is incorrect, check with Reset timing or I2C communication",
         "LT9611UX Chip ID = 0x000000 is incorrect"},
    };
    for (const auto& c : chips) {
        // Fetched before the cases run, because the last one detaches the chip and this handle is
        // needed to attach it again.
        const auto device = c.bus.Device(c.address);
        const struct {
            Bytes_t identity;
            bool present;
            bool verified;
            // The absent case keeps the good identity in the model, so only the missing device can
            // make it fail; the logged ID is then all zeros.
            const char* logged;
        } cases[] = {{c.good, true, true, c.correct}, {c.wrong, true, false, c.incorrect}, {c.good, false, false, c.absent}};
        for (const auto& k : cases) {
            c.model.SetChipId(k.identity);
            c.bus.Attach(c.address, k.present ? device : nullptr);
            c.model.ClearJournal();
            log.Clear();
            const unsigned restarts = c.model.RestartCount();
            // The GPIO journal is not cleared between cases, so the levels so far are kept and the
            // pulse is expected as "01" appended to them.
            const std::string levels = Levels(c.resetGpio);
            // Starts as the opposite of the expected result, so the comparison fails if the build
            // never assigns it.
            bool verified = !k.verified;
            EXPECT_LE(200, Millis([&] { verified = c.build(); })) << c.name << ": 100 ms low, 100 ms high";

            EXPECT_EQ(k.verified, verified) << c.name;
            EXPECT_EQ(2u, log.Count(k.logged)) << c.name << ": at construction and when asked again";
            EXPECT_EQ(levels + "01", Levels(c.resetGpio)) << c.name;
            EXPECT_EQ(restarts + 1, c.model.RestartCount()) << c.name;
            if (k.present) {
                const auto journal = c.model.Journal();
                ASSERT_LE(5u, journal.size()) << c.name;
                // The order matters: the default page is selected first, 0xEE is set to 1 there to
                // open the window, and only then is the identity page selected.
                EXPECT_TRUE(journal[0].write && journal[0].reg == 0xFF && journal[0].value == c.defaultPage);
                EXPECT_TRUE(journal[1].write && journal[1].reg == 0xEE && journal[1].value == 1);
                EXPECT_TRUE(journal[2].write && journal[2].reg == 0xFF && journal[2].value == c.identityPage);
                // The identity bytes are read from register 0 upwards directly after the three
                // writes, so byte i is journal entry 3 + i: for the receiver bridge, 0x19 at entry
                // 3 and 0x01 at entry 4.
                for (size_t i = 0; i < c.good.size(); ++i)
                    EXPECT_TRUE(!journal[3 + i].write && journal[3 + i].page == c.identityPage &&
                                journal[3 + i].reg == i)
                        << c.name << " identity byte " << i;
                EXPECT_EQ(c.defaultPage, c.model.Page()) << c.name;
                EXPECT_EQ(0, c.model.Get(c.defaultPage, 0xEE)) << c.name << ": window closed";
                EXPECT_TRUE(c.model.Faults().empty()) << c.name;
            }
        }
        // The last case left the chip detached. Restoring it and its identity gives the next chip
        // a complete board, which matters as two of them share bus 0.
        c.model.SetChipId(c.good);
        c.bus.Attach(c.address, device);
    }
}
