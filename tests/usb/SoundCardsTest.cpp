// The simulated board's sound cards as the kernel shows them: the card of a
// plugged USB audio device and the UAC1 gadget card while a gadget with a
// UAC1 function is bound, each in udev's "sound" records.

#include "UsbFixture.h"
#include "simboard/GadgetConfigfs.h"
#include "tinyalsa/asoundlib.h"
#include "usb/GadgetController.h"
#include "usb/udev_backend.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using SimBoard::SoundCards;

// One udev record as plain strings, where a value udev does not have is the empty string. An empty
// vendor therefore means that no USB device sits above the record, and the gadget test relies on
// that.
struct SoundRecord {
    std::string id, devname, sysnum, vendor, product;
};

// The "sound" records in udev's order, by sysfs path.
std::map<std::string, SoundRecord> SoundRecords()
{
    // The map sorts by path whatever order the scan yields, so callers may compare whole lists and
    // take begin() as the lowest path.
    std::map<std::string, SoundRecord> found;
    udev* u = UdevBackend::New();
    udev_enumerate* e = UdevBackend::EnumerateNew(u);
    UdevBackend::EnumerateAddMatchSubsystem(e, "sound");
    UdevBackend::EnumerateScanDevices(e);
    for (udev_list_entry* l = UdevBackend::EnumerateGetListEntry(e); l; l = UdevBackend::ListEntryGetNext(l)) {
        udev_device* d = UdevBackend::DeviceNewFromSyspath(u, UdevBackend::ListEntryGetName(l));
        // The getters give a null pointer for a missing value, and building a std::string from
        // null is undefined, hence the detour through this helper.
        const auto text = [](const char* t) { return std::string(t ? t : ""); };
        SoundRecord r{text(UdevBackend::DeviceGetSysattrValue(d, "id")),
                      text(UdevBackend::DeviceGetPropertyValue(d, "DEVNAME")), text(UdevBackend::DeviceGetSysnum(d)),
                      "", ""};
        // The parent belongs to the child device and gets no unref of its own. It must be read,
        // and its strings copied, before d is released below.
        if (udev_device* usb = UdevBackend::DeviceGetParentWithSubsystemDevtype(d, "usb", "usb_device")) {
            r.vendor = text(UdevBackend::DeviceGetSysattrValue(usb, "idVendor"));
            r.product = text(UdevBackend::DeviceGetSysattrValue(usb, "idProduct"));
        }
        found[UdevBackend::ListEntryGetName(l)] = r;
        UdevBackend::DeviceUnref(d);
    }
    UdevBackend::EnumerateUnref(e);
    UdevBackend::Unref(u);
    return found;
}

// The card's own record has no device node and is skipped, so a card with control, capture and
// playback nodes gives four records but three names. The names keep the order of the sysfs paths.
std::vector<std::string> DevNames()
{
    std::vector<std::string> names;
    for (const auto& [path, r] : SoundRecords())
        if (!r.devname.empty()) names.push_back(r.devname);
    return names;
}

using SoundCardsTest = UsbTest::UsbFixture;

TEST_F(SoundCardsTest, AUsbAudioDeviceBringsItsCardWhilePlugged)
{
    ASSERT_TRUE(Host().Plug("1-1.2", SimBoard::UsbCatalogue::Headset()));
    ASSERT_EQ(std::vector<int>{0}, SoundCards::Instance().Cards());
    const auto records = SoundRecords();
    ASSERT_EQ(4u, records.size());
    // The card's path is the beginning of its nodes' paths, and a prefix sorts first, so begin()
    // is the card itself.
    const auto card = records.begin();
    EXPECT_NE(std::string::npos, card->first.find("/1-1.2/1-1.2:1.0/sound/card0")) << card->first;
    EXPECT_EQ("0", card->second.sysnum);
    EXPECT_FALSE(card->second.id.empty());
    // The nodes have no ids of their own: each of the four records has to reach the headset by
    // climbing its parents.
    for (const auto& [path, r] : records) {
        EXPECT_EQ("1d6b", r.vendor) << path;
        EXPECT_EQ("0102", r.product) << path;
    }
    EXPECT_EQ((std::vector<std::string>{"/dev/snd/controlC0", "/dev/snd/pcmC0D0c", "/dev/snd/pcmC0D0p"}),
              DevNames());

    // The headset's formats: mono capture and stereo playback at 48 kHz.
    pcm_config config{1, 48000, 1024, 4, PCM_FORMAT_S16_LE, 0, 0, 0, 0, 0};
    // A failed pcm_open still returns a handle that carries the error text, so success is asked of
    // pcm_is_ready and not of the pointer.
    pcm* in = pcm_open(0, 0, PCM_IN | PCM_MMAP | PCM_NONBLOCK, &config);
    config.channels = 2;
    pcm* out = pcm_open(0, 0, PCM_OUT | PCM_MMAP | PCM_NONBLOCK, &config);
    EXPECT_TRUE(pcm_is_ready(in)) << pcm_get_error(in);
    EXPECT_TRUE(pcm_is_ready(out)) << pcm_get_error(out);
    pcm_close(in);
    pcm_close(out);

    Host().Unplug("1-1.2");
    EXPECT_TRUE(SoundCards::Instance().Cards().empty());
    EXPECT_TRUE(SoundRecords().empty());
}

TEST_F(SoundCardsTest, DevicesWithoutAudioStreamsBringNoCard)
{
    ASSERT_TRUE(Host().Plug("1-1.1", SimBoard::UsbCatalogue::Keyboard()));
    ASSERT_TRUE(Host().Plug("1-1.3", SimBoard::UsbCatalogue::MassStorage()));
    EXPECT_TRUE(SoundCards::Instance().Cards().empty());
}

TEST_F(SoundCardsTest, TheGadgetCardLivesWhileAUac1FunctionIsBound)
{
    SimBoard::GadgetConfigfs configfs;
    // Plugged first, the microphone takes card 0, which puts the gadget on card 1. The literal
    // card numbers below depend on this order.
    ASSERT_TRUE(Host().Plug("1-1.2", SimBoard::UsbCatalogue::Microphone()));
    GadgetController controller;
    ASSERT_EQ(0, controller.CreateGadget());
    // The capture values come first (mask 3, 44100 Hz, 2 bytes), then the playback values (mask 1,
    // 16000 Hz, 3 bytes). They differ in every field, so a swap of the two directions would make
    // the opens below fail.
    usbg_f_uac1_attrs attrs{3, 44100, 2, 1, 16000, 3, 2};
    std::string name;
    ASSERT_EQ(0, controller.AddFunction(&attrs, USBG_F_UAC1, {0x1234, 0x5678}, name, USB_DEVICE_TYPE_AUDIO));
    // Adding the function only describes it; the card appears when EnableGadget binds the gadget.
    EXPECT_EQ(-1, SoundCards::Instance().Find(SoundCards::GADGET_ID));
    ASSERT_EQ(0, controller.EnableGadget());

    const int card = SoundCards::Instance().Find(SoundCards::GADGET_ID);
    ASSERT_EQ(1, card);
    mixer* m = mixer_open(1);
    ASSERT_NE(nullptr, m);
    // The mixer name has an underscore, while the card id looked for in the records below,
    // "UAC1Gadget", has none. The two are not interchangeable in lookups.
    EXPECT_STREQ("UAC1_Gadget", mixer_get_name(m));
    std::vector<std::string> controls;
    for (unsigned i = 0; i < mixer_get_num_ctls(m); ++i) controls.push_back(mixer_ctl_get_name(mixer_get_ctl(m, i)));
    EXPECT_EQ((std::vector<std::string>{"PCM Playback Switch", "PCM Playback Volume", "PCM Capture Switch",
                                        "PCM Capture Volume"}),
              controls);
    mixer_close(m);
    const auto devnames = DevNames();
    // udev's order: the gadget's controller sorts before the host controller.
    EXPECT_EQ((std::vector<std::string>{"/dev/snd/controlC1", "/dev/snd/pcmC1D0c", "/dev/snd/pcmC1D0p",
                                        "/dev/snd/controlC0", "/dev/snd/pcmC0D0c"}),
              devnames);
    // Other records do not match, so the results are gathered with |= and one hit is enough.
    bool gadgetCard = false;
    for (const auto& [path, r] : SoundRecords())
        gadgetCard |= r.id == "UAC1Gadget" && r.sysnum == "1" && r.vendor.empty();
    EXPECT_TRUE(gadgetCard);

    // Playback (to the host) takes the p_ values, capture the c_ values.
    pcm_config config{1, 16000, 1024, 4, PCM_FORMAT_S24_LE, 0, 0, 0, 0, 0};
    pcm* out = pcm_open(1, 0, PCM_OUT, &config);
    EXPECT_TRUE(pcm_is_ready(out)) << pcm_get_error(out);
    pcm_close(out);
    // Mask 3 has two bits set and so means two channels, and a sample size of 2 bytes means S16.
    // In the playback case above, mask 1 gave one channel and 3 bytes gave S24.
    config = {2, 44100, 1024, 4, PCM_FORMAT_S16_LE, 0, 0, 0, 0, 0};
    pcm* in = pcm_open(1, 0, PCM_IN, &config);
    EXPECT_TRUE(pcm_is_ready(in)) << pcm_get_error(in);
    pcm_close(in);

    // Removal takes away the gadget's card alone; the microphone keeps number 0.
    ASSERT_EQ(0, controller.RemoveGadget());
    EXPECT_EQ(-1, SoundCards::Instance().Find(SoundCards::GADGET_ID));
    EXPECT_EQ(std::vector<int>{0}, SoundCards::Instance().Cards());
}

} // namespace
