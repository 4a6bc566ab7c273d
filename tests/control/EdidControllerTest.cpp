// The EDID library on a test server with the simulated board's bridge
// chips: listing at start, apply, delete and restore into the LT8668SX
// model's flash, uploads through the upload row and copies of the display's
// EDID from the LT9611UXC model.

#include "control/EdidController.h"
#include "hal/Lt8668sxControlHal.h"
#include "hal/Lt9611uxcControlHal.h"
#include "i2c/I2cCommunicator.h"
#include "lontium/lt_flash.h"
#include "simboard/BoardDevices.h"
#include "simboard/SysfsGpio.h"
#include "zq/Clock.h"
#include "zq/Schedule.h"
#include "zq/ServiceBounds.h"

#include "EdidFixture.h"
#include "HttpServer.h"
#include "LogCapture.h"
#include "WaitFor.h"
#include "UnitServer.h"

#include <gtest/gtest.h>
#include <log4cpp/Category.hh>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

using namespace EdidFixture;

namespace {

// Builds from the iterator range, so zero bytes inside an EDID are kept; a C string conversion
// would stop at the first one.
std::string Text(const Bytes& b)
{
    return std::string(b.begin(), b.end());
}

// A second display: another product code and name.
Bytes OtherDisplay()
{
    // Bytes 10 and 11 hold the product code, low byte first, so 0xAB, 0x0C reads as 0CAB, the code
    // seen later in the name "QRL-0CAB". Seal follows the edit because the block's checksum covers
    // these bytes.
    Bytes e = Base();
    e[10] = 0xAB, e[11] = 0x0C;
    Seal(e);
    return e;
}

// Owns the whole chain from the server and its board files through the simulated chips to the
// controller. A test calls Build, changes something with Op, Upload or HandleEvent, lets the work
// finish with Run, then looks at the variables, the files and the chip's flash.
class EdidLibrary : public ::testing::Test {
protected:
    // The flash of the chip model is ready at once, as on the simulated board.
    EdidLibrary() : previousWait(LtFlash::SetTableWait([](unsigned) {}))
    {
        // Sets the category's own level, so a higher level inherited from a parent category cannot
        // drop the messages the tests look for.
        log4cpp::Category::getInstance("qrl.edidController").setPriority(log4cpp::Priority::DEBUG);
    }
    // TearDown comes first so that the controller is gone before the flash wait is put back.
    // GoogleTest has normally called it already; the second call finds null pointers and does
    // nothing. NOTSET lets the category inherit its level again.
    ~EdidLibrary() override
    {
        TearDown();
        log4cpp::Category::getInstance("qrl.edidController").setPriority(log4cpp::Priority::NOTSET);
        LtFlash::SetTableWait(previousWait);
    }

    // A unit of the mode with the library files given (board path ->
    // content), its board, then the controller.
    void Build(unsigned unitMode, const std::map<std::string, std::string>& files = DefaultFiles())
    {
        // A test may build several units in a row, one for each mode, so the previous one goes
        // before its successor's server and chips are made.
        TearDown();
        server.reset(new CoreTest::UnitServer(unitMode));
        // The files must be in place before Rebuild, because the controller lists the library and
        // clears old copies when it starts.
        for (const auto& f : files)
            server->Root().Write(f.first, f.second);
        // Made even when no file is given: tests put links into the upload directory and iterate
        // both directories.
        std::filesystem::create_directories(server->Root().Host("/srv/edid/upload"));
        std::filesystem::create_directories(server->Root().Host("/mnt/upload"));
        // The simulated chips and their reset lines come before the bus, GPIO and chip objects
        // that reach them.
        sysfs.reset(new SimBoard::SysfsGpio);
        devices.reset(new SimBoard::BoardDevices);
        devices->ConnectResetLines(*sysfs);
        bus0.reset(new I2cCommunicator("/dev/i2c-0"));
        bus1.reset(new I2cCommunicator("/dev/i2c-1"));
        gpio.reset(new GpioController);
        // The LT8668SX, whose flash takes the applied EDID, is on bus 1; the LT9611UXC, which
        // supplies the display's EDID, is on bus 0.
        receiver.reset(new Lt8668sxControlHal(*bus1, *gpio));
        transmitter.reset(new Lt9611uxcControlHal(*bus0, *gpio));
        Rebuild();
    }
    // Replaces the controller alone, like a restart of the service: variables, files and flash
    // contents stay. The old one is destroyed first so that two never share the schedule and the
    // chips, and the flush delivers what the new one posted while starting.
    void Rebuild()
    {
        edid.reset();
        edid.reset(new EdidController(TRM::COid(1), server->Server(), schedule, *receiver, *transmitter));
        server->Engine().Flush();
    }
    // Runs against the order of construction, since the controller refers to both chip objects and
    // the server, and the chip objects refer to their bus and the GPIO controller.
    void TearDown() override
    {
        edid.reset();
        transmitter.reset();
        receiver.reset();
        gpio.reset();
        bus1.reset();
        bus0.reset();
        devices.reset();
        sysfs.reset();
        server.reset();
    }
    static std::map<std::string, std::string> DefaultFiles()
    {
        // The sample has an extension block and fills 256 bytes, while the default is a single
        // 128-byte block, so the two also differ in whether the flash comparison needs padding.
        // The text file shows that the listing filters what it finds.
        Bytes sample = WithExtension(Base(), DisplayBlocks());
        return {{"/srv/edid/default/default.bin", Text(OtherDisplay())},
                {"/srv/edid/pre-defined/sample.bin", Text(sample)},
                {"/srv/edid/pre-defined/notes.txt", "not listed"}};
    }

    // Everything posted so far has run: the shared schedule's tasks, then
    // those of the chip worker (a marker posted last runs last).
    void Run()
    {
        // The first flush delivers events that may queue tasks, RunDue runs these, and the second
        // flush delivers what they changed, which may in turn give the chip worker something to
        // do.
        server->Engine().Flush();
        schedule.RunDue();
        server->Engine().Flush();
        // Shared with the task: if the wait times out and Run returns early, a marker that runs
        // late still writes to live memory.
        auto ran = std::make_shared<std::atomic<bool>>(false);
        edid->GetChipSchedule().AddEvent([ran] { *ran = true; }, 0, false);
        // A failed ASSERT leaves only Run, not the test that called it.
        ASSERT_TRUE(TestSupport::WaitFor([&] { return ran->load(); }, 20000));
        server->Engine().Flush();
    }
    std::string Var(const std::string& label, const TRM::COid& inst = TRM::COid(1))
    {
        // OidStr starts with a dot, so the default instance gives names such as
        // "edidHandleEventState.1".
        return server->Read(label + inst.OidStr());
    }
    TRM::COid Row(EdidController::EdidGroup_e group, const std::string& name) const
    {
        return edid->RowOf(group, name);
    }
    bool Listed(EdidController::EdidGroup_e group, const std::string& name)
    {
        // Compares the row's own name column, so a row that is missing or holds another name
        // counts as not listed.
        return Var("edidinfolistFileName", Row(group, name)) == name;
    }
    std::string Flash() const
    {
        // Reads 256 bytes, the size of two EDID blocks, from the offset where the reapply test
        // also loads its image. A 128-byte file therefore has to go through Padded before it is
        // compared.
        const auto bytes = devices->Lt8668sx().Flash().Read(0x70000, 256);
        return std::string(bytes.begin(), bytes.end());
    }
    std::string FileOf(const std::string& boardPath) const
    {
        // A file that cannot be opened gives an empty text, not an error; use Exists to tell a
        // missing file from an empty one.
        std::ifstream in(server->Root().Host(boardPath), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool Exists(const std::string& boardPath) const
    {
        // Follows links, so a link counts as existing only while its target does.
        return std::filesystem::exists(server->Root().Host(boardPath));
    }
    TRM::CRet Op(const std::string& label, const std::string& value)
    {
        // Commits the value on instance 1. The work it starts may still be queued on return, so
        // call Run before checking results.
        return server->Txn({TRM::COp(label, TRM::COid(1), value)});
    }
    // An upload as the upload receiver hands it over.
    void Upload(const std::string& path, const std::string& name)
    {
        // Calls the handler directly with the path and name the receiver would pass. The checks of
        // an upload are done by the time this returns, so the tests read UploadStatus without Run.
        TRM::CParam file(TRM::CParam::TYPE_OBJECT);
        file["path"] = TRM::CParam(path);
        file["name"] = TRM::CParam(name);
        edid->HandleEvent("uploadProcessFile", TRM::COid::Str2Oid("Edid"), "0", "1", file);
        server->Engine().Flush();
    }
    std::string UploadStatus() { return Var("uploadFileStatus", TRM::COid::Str2Oid("Edid")); }
    // The flash as the padded image of a 128-byte file.
    static std::string Padded(const Bytes& image)
    {
        // A 128-byte image gets 128 bytes of 0xFF, and a 256-byte one comes back unchanged. A
        // longer one makes substr throw, because its start lies past the end.
        std::string text = Text(image);
        const std::string flash(256, '\xFF');
        return text + flash.substr(text.size());
    }

    LtFlash::WaitFn previousWait;
    // Declared before the schedule, which keeps its address, and before the controller, which uses
    // the schedule; members are destroyed in reverse.
    ZQ::CManualClock clock;
    ZQ::CSchedule schedule{&clock};
    TestSupport::LogCapture log{"qrl.edidController", true};
    std::unique_ptr<CoreTest::UnitServer> server;
    std::unique_ptr<SimBoard::SysfsGpio> sysfs;
    std::unique_ptr<SimBoard::BoardDevices> devices;
    std::unique_ptr<I2cCommunicator> bus0;
    std::unique_ptr<I2cCommunicator> bus1;
    std::unique_ptr<GpioController> gpio;
    std::unique_ptr<Lt8668sxControlHal> receiver;
    std::unique_ptr<Lt9611uxcControlHal> transmitter;
    std::unique_ptr<EdidController> edid;
};

} // namespace

TEST_F(EdidLibrary, StartListsTheLibraryOnATransmitterAndRestoresTheDefault)
{
    // Adds one copy and one upload to the default library: the upload has to survive the start,
    // the copy has to go.
    auto files = DefaultFiles();
    files["/srv/edid/copy/old display.bin"] = Text(Base());
    files["/srv/edid/upload/mine.bin"] = Text(Base());
    Build(2, files);
    // The rows are there without Run, because the listing is finished when Build returns. The
    // restore of the default further down does need Run.
    EXPECT_TRUE(Listed(EdidController::EDID_GROUP_DEFAULT, "default"));
    EXPECT_TRUE(Listed(EdidController::EDID_GROUP_PREDEFINED, "sample"));
    EXPECT_TRUE(Listed(EdidController::EDID_GROUP_UPLOAD, "mine"));
    EXPECT_FALSE(Listed(EdidController::EDID_GROUP_PREDEFINED, "notes"));
    EXPECT_EQ(Var("edidinfolistVideoFormat", Row(EdidController::EDID_GROUP_PREDEFINED, "sample")), "1920x1080p 60Hz");
    EXPECT_EQ(Var("edidinfolistHdrSupport", Row(EdidController::EDID_GROUP_PREDEFINED, "sample")), "HDR");
    EXPECT_FALSE(Exists("/srv/edid/copy/old display.bin")) << "copies other than the applied one go at start";
    EXPECT_FALSE(Listed(EdidController::EDID_GROUP_COPY, "old display"));

    Run();
    EXPECT_EQ(Flash(), Padded(OtherDisplay())) << "nothing applied before: the default";
    // Across these tests 3 stands after a successful apply or restore and 2 after one that was
    // refused or failed.
    EXPECT_EQ(Var("edidHandleEventState"), "3");
    EXPECT_EQ(Var("edidLastAppliedEdid"), Row(EdidController::EDID_GROUP_DEFAULT, "default").OidStr());
    EXPECT_EQ(Var("edidUpdateFlag"), "1");
}

TEST_F(EdidLibrary, AReceiverListsNothingAndOnlyLogsAnApply)
{
    // Old copies are cleared on a receiver too, although it lists nothing, so one is supplied
    // here.
    auto files = DefaultFiles();
    files["/srv/edid/copy/old display.bin"] = Text(Base());
    Build(1, files);
    EXPECT_FALSE(Listed(EdidController::EDID_GROUP_DEFAULT, "default"));
    EXPECT_FALSE(Listed(EdidController::EDID_GROUP_PREDEFINED, "sample"));
    EXPECT_FALSE(Exists("/srv/edid/copy/old display.bin"));
    Run();
    // Drops the messages of the start, so the check below sees those of the apply alone.
    log.Clear();
    // RowOf works out the row from group and name, so it gives an identifier even though the
    // receiver has not listed the sample.
    Op("edidApplyEdid", Row(EdidController::EDID_GROUP_PREDEFINED, "sample").OidStr());
    Run();
    EXPECT_TRUE(log.Contains("No handler registered for op: edidApplyEdid"));
    EXPECT_EQ(Flash(), Padded(OtherDisplay()));
}

TEST_F(EdidLibrary, ApplyWritesTheFileIntoTheChipOrFallsBackToTheDefault)
{
    // Goes from a good apply through refused rows to a failed write and a failed fallback. Each
    // stage relies on the state the one before it left.
    Build(2);
    Run();
    const TRM::COid sample = Row(EdidController::EDID_GROUP_PREDEFINED, "sample");
    Op("edidApplyEdid", sample.OidStr());
    Run();
    // The sample fills all 256 bytes read back, so it is compared without padding.
    EXPECT_EQ(Flash(), FileOf("/srv/edid/pre-defined/sample.bin"));
    EXPECT_EQ(Var("edidHandleEventState"), "3");
    EXPECT_EQ(Var("edidLastAppliedEdid"), sample.OidStr());

    // A group outside the library, or a row that does not exist: refused.
    for (const std::string& row : {".1.7" + TRM::COid::Str2Oid("sample").OidStr(),
                                  Row(EdidController::EDID_GROUP_PREDEFINED, "absent").OidStr()}) {
        // The first row names group 7, the second a file missing from a valid group. Both must be
        // turned down before the chip is touched, so the flash and the last applied row stay those
        // of the sample.
        SCOPED_TRACE(row);
        Op("edidApplyEdid", row);
        Run();
        EXPECT_EQ(Var("edidHandleEventState"), "2");
        EXPECT_EQ(Var("edidLastAppliedEdid"), sample.OidStr());
        EXPECT_EQ(Flash(), FileOf("/srv/edid/pre-defined/sample.bin"));
    }

    // The chip refuses (the file went): the default is restored.
    const std::string sampleFile = FileOf("/srv/edid/pre-defined/sample.bin");
    // Only the file goes; the row is still listed. The request therefore passes the row check and
    // fails later, while the image is being applied, which is what triggers the fallback.
    std::filesystem::remove(server->Root().Host("/srv/edid/pre-defined/sample.bin"));
    Op("edidApplyEdid", sample.OidStr());
    Run();
    EXPECT_TRUE(log.Contains("Edid Apply fail, restore default edid."));
    EXPECT_EQ(Var("edidHandleEventState"), "3");
    // The fallback records the row that ended up in the chip, not the one requested, and counts as
    // a success.
    EXPECT_EQ(Var("edidLastAppliedEdid"), Row(EdidController::EDID_GROUP_DEFAULT, "default").OidStr());
    EXPECT_EQ(Flash(), Padded(OtherDisplay()));

    // The default fails too: nothing is applied.
    std::filesystem::remove(server->Root().Host("/srv/edid/default/default.bin"));
    // Both the sample and the default file are gone now, so neither the apply nor the fallback has
    // an image to write.
    Op("edidApplyEdid", sample.OidStr());
    Run();
    EXPECT_TRUE(log.Contains("Restore default edid fail, need reboot."));
    EXPECT_EQ(Var("edidHandleEventState"), "2");
    // Cleared, so the variable does not go on naming a row whose apply failed.
    EXPECT_EQ(Var("edidLastAppliedEdid"), "");
}

TEST_F(EdidLibrary, StartReappliesAnAppliedRowTheChipNoLongerHolds)
{
    Build(2);
    Run();
    const TRM::COid sample = Row(EdidController::EDID_GROUP_PREDEFINED, "sample");
    Op("edidApplyEdid", sample.OidStr());
    Run();
    // The chip's flash is written over behind the library's back.
    devices->Lt8668sx().Flash().Load(0x70000, OtherDisplay());
    // The server survives, so the new controller finds the sample recorded as applied but another
    // image in the flash, and has to write the sample again.
    Rebuild();
    Run();
    EXPECT_TRUE(log.Contains("Edid changed, reapply"));
    EXPECT_EQ(Flash(), FileOf("/srv/edid/pre-defined/sample.bin"));
    EXPECT_EQ(Var("edidLastAppliedEdid"), sample.OidStr());
}

TEST_F(EdidLibrary, UploadsAreCheckedTakenAndRefused)
{
    // Codes seen in this test: 1 taken, 3 no path, 4 content refused, 5 file or name refused, 8
    // name already in the library.
    Build(2);
    Run();
    server->Root().Write("/mnt/upload/monitor.dat", Text(Base()));
    // The extension is replaced on the way in: monitor.dat is stored as monitor.bin and listed as
    // "monitor". That is why monitor.bin collides with it below.
    Upload("/mnt/upload/monitor.dat", "monitor.dat");
    EXPECT_EQ(UploadStatus(), "1");
    EXPECT_EQ(FileOf("/srv/edid/upload/monitor.bin"), Text(Base()));
    EXPECT_FALSE(Exists("/mnt/upload/monitor.dat"));
    EXPECT_TRUE(Listed(EdidController::EDID_GROUP_UPLOAD, "monitor"));
    EXPECT_EQ(Var("edidinfolistProductName", Row(EdidController::EDID_GROUP_UPLOAD, "monitor")), "MONITOR");

    // The same name again: refused, the new file deleted.
    server->Root().Write("/mnt/upload/monitor.bin", Text(OtherDisplay()));
    Upload("/mnt/upload/monitor.bin", "monitor.bin");
    EXPECT_EQ(UploadStatus(), "8");
    EXPECT_FALSE(Exists("/mnt/upload/monitor.bin"));
    // The second upload had other content, so this shows that the first file was not overwritten.
    EXPECT_EQ(FileOf("/srv/edid/upload/monitor.bin"), Text(Base()));

    struct Case {
        const char* name;
        std::string content; // "" : no file is written
        std::string path;
        std::string fileName;
        const char* status;
        // Whether the uploaded file must be gone afterwards. Refused content is deleted; a file
        // refused for its name is left where it is.
        bool deleted;
    };
    Bytes badChecksum = Base();
    // Flipping one bit of the last byte moves the block's sum by one, so it is no longer a
    // multiple of 256.
    badChecksum[127] ^= 1;
    // The 257 bytes are 128 of a valid block plus 129 zeros, one more than the two blocks that the
    // flash image holds.
    const Case cases[] = {
        {"bad checksum", Text(badChecksum), "/mnt/upload/bad.bin", "bad.bin", "4", true},
        {"257 bytes", Text(Base()) + std::string(129, '\0'), "/mnt/upload/long.bin", "long.bin", "4", true},
        {"no file", "", "/mnt/upload/gone.bin", "gone.bin", "5", false},
        {"no path", "", "", "x.bin", "3", false},
        {"outside the upload directory", Text(Base()), "/srv/edid/default/default.bin", "default.bin", "5", false},
        {"a link out of it", "", "/mnt/upload/link.bin", "link.bin", "5", false},
        {"a name that is no plain name", Text(Base()), "/mnt/upload/odd.bin", "../../default/default.bin", "5",
         false},
    };
    // The path looks as if it were inside the upload directory but resolves to the default EDID,
    // so a check of the text alone would accept it.
    std::filesystem::create_symlink(server->Root().Host("/srv/edid/default/default.bin"),
                                    server->Root().Host("/mnt/upload/link.bin"));
    const std::string defaultFile = FileOf("/srv/edid/default/default.bin");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Writes only below the upload directory. The case that names default.bin has content as
        // well, but writing it would replace the very file that must stay untouched.
        if (!c.content.empty() && c.path.rfind("/mnt/upload/", 0) == 0)
            server->Root().Write(c.path, c.content);
        Upload(c.path, c.fileName);
        EXPECT_EQ(UploadStatus(), c.status);
        // Looks only at files this loop wrote; for the missing file and the link, deletion is not
        // the question.
        if (!c.path.empty() && c.path.rfind("/mnt/upload/", 0) == 0 && !c.content.empty()) {
            EXPECT_EQ(!Exists(c.path), c.deleted);
        }
        EXPECT_EQ(FileOf("/srv/edid/default/default.bin"), defaultFile) << "nothing outside is touched";
    }
    // The link itself is still there, so the refusal removed neither it nor its target.
    EXPECT_TRUE(std::filesystem::is_symlink(server->Root().Host("/mnt/upload/link.bin")));
}

TEST_F(EdidLibrary, TheUploadGroupIsBoundedAndARefusedUploadLeavesNothing)
{
    Build(2);
    Run();
    log.Clear();
    // Taken from the service's own constant, so the counts below follow a change of the bound. The
    // log text checked further down has its numbers written out and must be changed by hand.
    const size_t bound = ZQ::ServiceBounds::EDID_UPLOADS;
    // A client uploading in a loop: each a valid EDID under a name of its own.
    const int uploads = 1000;
    int taken = 0;
    for (int i = 0; i < uploads; ++i) {
        const std::string name = "display" + std::to_string(i);
        server->Root().Write("/mnt/upload/" + name + ".bin", Text(Base()));
        Upload("/mnt/upload/" + name + ".bin", name + ".bin");
        const std::string status = UploadStatus();
        // Stops at the first unexpected status instead of repeating the failure for the rest of
        // the 1000 uploads.
        ASSERT_TRUE(status == "1" || status == "4") << i << ": " << status;
        taken += status == "1";
        // Taken or refused, the file must leave the upload directory; otherwise a looping client
        // would fill it even though the library is bounded.
        ASSERT_FALSE(Exists("/mnt/upload/" + name + ".bin")) << i;
        ASSERT_EQ(Listed(EdidController::EDID_GROUP_UPLOAD, name), status == "1") << i;
    }
    EXPECT_EQ(taken, static_cast<int>(bound));
    // Counts the files on disk as well as the accepted statuses, since a refused upload could
    // leave a file without a row.
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(server->Root().Host("/srv/edid/upload")))
        files += entry.is_regular_file();
    EXPECT_EQ(files, bound);
    EXPECT_TRUE(std::filesystem::is_empty(server->Root().Host("/mnt/upload")));
    // 64 files of one 128-byte block each make the 8192 bytes in the message.
    EXPECT_TRUE(log.Contains("Upload edid library full (64 files, 8192 bytes), deleted."));

    // A deleted upload makes room again.
    EXPECT_TRUE(Op("edidDeleteEdid", Row(EdidController::EDID_GROUP_UPLOAD, "display3").OidStr()));
    // The delete has to finish before the next upload, or the library would still count as full.
    // display3 is among the first 64, so it was taken.
    Run();
    server->Root().Write("/mnt/upload/late.bin", Text(Base()));
    Upload("/mnt/upload/late.bin", "late.bin");
    EXPECT_EQ(UploadStatus(), "1");
    EXPECT_TRUE(Listed(EdidController::EDID_GROUP_UPLOAD, "late"));
}

TEST_F(EdidLibrary, DeleteRemovesAnUploadedEdidAndRestoresTheDefaultWhenItWasApplied)
{
    Build(2);
    Run();
    server->Root().Write("/mnt/upload/mine.bin", Text(Base()));
    Upload("/mnt/upload/mine.bin", "mine.bin");
    const TRM::COid mine = Row(EdidController::EDID_GROUP_UPLOAD, "mine");
    Op("edidApplyEdid", mine.OidStr());
    Run();
    // The delete below restores the default only because this row is the applied one, so the test
    // ends here if the apply did not work.
    ASSERT_EQ(Var("edidLastAppliedEdid"), mine.OidStr());

    // Outside the upload group: refused, the state stays 1.
    Op("edidDeleteEdid", Row(EdidController::EDID_GROUP_PREDEFINED, "sample").OidStr());
    Run();
    EXPECT_EQ(Var("edidHandleEventState"), "1");
    EXPECT_TRUE(Exists("/srv/edid/pre-defined/sample.bin"));

    // Deleting the applied EDID takes away its file and row and then applies the default, so the
    // state ends at 3 and the flash holds the default image.
    Op("edidDeleteEdid", mine.OidStr());
    Run();
    EXPECT_FALSE(Exists("/srv/edid/upload/mine.bin"));
    EXPECT_FALSE(Listed(EdidController::EDID_GROUP_UPLOAD, "mine"));
    EXPECT_EQ(Var("edidHandleEventState"), "3");
    EXPECT_EQ(Var("edidLastAppliedEdid"), Row(EdidController::EDID_GROUP_DEFAULT, "default").OidStr());
    EXPECT_EQ(Flash(), Padded(OtherDisplay()));
}

TEST_F(EdidLibrary, DisplayEdidsAreCopiedUnderTheirDescription)
{
    const Bytes display = WithExtension(Base(), DisplayBlocks());
    // The copy's name is built from the display's data: maker and product code, video format,
    // audio and HDR. The transmitter puts the same text inside "Loop through (...)".
    const struct {
        unsigned mode;
        const char* name;
    } modes[] = {{1, "QRL-1A2B 1920x1080p 60Hz AC3 6ch HDR"},
                 {2, "Loop through (QRL-1A2B 1920x1080p 60Hz AC3 6ch HDR)"}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.mode);
        Build(m.mode);
        Run();
        // The display's EDID is set before the event, since the change of the hot plug flag from 0
        // to 1 is what makes the controller read it.
        devices->Lt9611uxc().SetDownstreamEdid(display);
        edid->HandleEvent("hdmioutputHpdFlag", TRM::COid(1), "0", "1", TRM::CParam());
        Run();
        const std::string file = std::string("/srv/edid/copy/") + m.name + ".bin";
        EXPECT_EQ(FileOf(file), Text(display));
        EXPECT_TRUE(Listed(EdidController::EDID_GROUP_COPY, m.name));
    }

    // On the transmitter: the same display again changes no file.
    const std::string first = "Loop through (QRL-1A2B 1920x1080p 60Hz AC3 6ch HDR)";
    // The loop ended with mode 2, so its transmitter and the copy are still in place. An unchanged
    // write time shows that the file was not written again, which equal content could not show.
    const auto written = std::filesystem::last_write_time(server->Root().Host("/srv/edid/copy/" + first + ".bin"));
    edid->HandleEvent("hdmioutputHpdFlag", TRM::COid(1), "0", "1", TRM::CParam());
    Run();
    EXPECT_EQ(std::filesystem::last_write_time(server->Root().Host("/srv/edid/copy/" + first + ".bin")), written);

    // The copy is applied; a new display keeps it beside the new copy.
    Op("edidApplyEdid", Row(EdidController::EDID_GROUP_COPY, first).OidStr());
    Run();
    ASSERT_EQ(Var("edidHandleEventState"), "3");
    // Another product code and another extension give another description, so the new copy gets
    // its own file name and cannot land on the applied one.
    devices->Lt9611uxc().SetDownstreamEdid(WithExtension(OtherDisplay(), {0x23, 0x09, 0x07, 0x07}));
    edid->HandleEvent("hdmioutputHpdFlag", TRM::COid(1), "0", "1", TRM::CParam());
    Run();
    const std::string second = "Loop through (QRL-0CAB 1920x1080p 60Hz LPCM 2ch)";
    // The first copy is the applied one, so it must keep both file and row when the second
    // arrives.
    EXPECT_TRUE(Exists("/srv/edid/copy/" + first + ".bin"));
    EXPECT_TRUE(Listed(EdidController::EDID_GROUP_COPY, first));
    EXPECT_TRUE(Exists("/srv/edid/copy/" + second + ".bin"));
    EXPECT_TRUE(Listed(EdidController::EDID_GROUP_COPY, second));
}

TEST_F(EdidLibrary, ARemoteFetchTakesTheFirstCompleteDownloadAndAppliesIt)
{
    TestSupport::HttpServer http;
    ASSERT_TRUE(http.IsRunning());
    // Captures from the root category, not just the controller's, so a password logged by another
    // component would be found too.
    TestSupport::LogCapture everything{"", true};
    // Both sources offer the same file name, so whichever download completes second finds the name
    // already used by the first.
    std::ofstream(http.File("a/x.bin"), std::ios::binary) << Text(Base());
    std::ofstream(http.File("b/x.bin"), std::ios::binary) << Text(Base());
    Build(2);
    Run();

    const std::string base = http.Base();
    const std::string withUser = "http://edid:s3cret@" + base.substr(7);
    // The braces stand for two addresses, a/x.bin and b/x.bin, and the server's output below shows
    // a request for each.
    Op("edidRemoteFtpPath", withUser + "{a,b}/x.bin");
    const TRM::COid x = Row(EdidController::EDID_GROUP_UPLOAD, "x");
    // Polls instead of calling Run, whose marker says nothing about downloads still under way. The
    // row is in the upload group because a fetched file enters the library like an upload.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return Var("edidLastAppliedEdid") == x.OidStr(); })) << http.Output();
    // Both were fetched; the second is discarded once it ends.
    EXPECT_TRUE(TestSupport::WaitFor([&] {
        const std::string out = http.Output();
        return out.find("GET /a/x.bin") != std::string::npos && out.find("GET /b/x.bin") != std::string::npos;
    })) << http.Output();
    // The second download may end after the first has been applied, so its removal is waited for
    // as well.
    EXPECT_TRUE(TestSupport::WaitFor([&] {
        return std::distance(std::filesystem::directory_iterator(server->Root().Host("/mnt/upload")),
                             std::filesystem::directory_iterator()) == 0;
    })) << "no download is left behind";
    Run();
    EXPECT_EQ(Var("edidHandleEventState"), "3");
    EXPECT_EQ(UploadStatus(), "1");
    EXPECT_EQ(FileOf("/srv/edid/upload/x.bin"), Text(Base()));
    EXPECT_EQ(Flash(), Padded(Base()));
    EXPECT_EQ(Var("edidUpdateFlag"), "1");
    EXPECT_EQ(everything.Count("s3cret"), 0u) << "user and password are never logged";
}

TEST_F(EdidLibrary, ARemoteFetchSurvivesBadSourcesAndRefusesHostileNames)
{
    TestSupport::HttpServer http;
    ASSERT_TRUE(http.IsRunning());
    std::ofstream(http.File("good/y.bin"), std::ios::binary) << Text(OtherDisplay());
    // The 5000 bytes are more than a fetch accepts, so this counts as a failed download. The
    // 100-byte file next to it downloads but is too short for an EDID block, so the content check
    // refuses it.
    std::ofstream(http.File("large/z.bin"), std::ios::binary) << std::string(5000, 'x');
    std::ofstream(http.File("bad/z.bin"), std::ios::binary) << Text(Base()).substr(0, 100);
    Build(2);
    Run();
    const std::string base = http.Base();

    // One missing source and one good one: the good one is applied.
    Op("edidRemoteFtpPath", base + "{missing,good}/y.bin");
    const TRM::COid y = Row(EdidController::EDID_GROUP_UPLOAD, "y");
    ASSERT_TRUE(TestSupport::WaitFor([&] { return Var("edidLastAppliedEdid") == y.OidStr(); })) << http.Output();
    // The failure of the missing source may be reported after the good one was applied, hence a
    // wait and not a plain check.
    EXPECT_TRUE(TestSupport::WaitFor([&] { return log.Count("Get the remote ftp file failed.") == 1; }));

    // The same name again: the EDID already uploaded is applied, status 1.
    Op("edidApplyEdid", Row(EdidController::EDID_GROUP_DEFAULT, "default").OidStr());
    Run();
    // Makes sure that y is no longer the applied row, so the wait below cannot succeed on the
    // earlier result.
    ASSERT_NE(Var("edidLastAppliedEdid"), y.OidStr());
    // The library's file now differs from what the server offers under the same name, so the flash
    // shows which of the two was applied.
    server->Root().Write("/srv/edid/upload/y.bin", Text(Base()));
    Op("edidRemoteFtpPath", base + "good/y.bin");
    EXPECT_TRUE(TestSupport::WaitFor([&] { return Var("edidLastAppliedEdid") == y.OidStr(); }));
    Run();
    EXPECT_TRUE(log.Contains("File already exist"));
    // An upload under a name already taken gives 8; a fetch gives 1, because it goes on with the
    // EDID in the library.
    EXPECT_EQ(UploadStatus(), "1");
    EXPECT_EQ(Flash(), Padded(Base())) << "the library's file, not the download";
    EXPECT_FALSE(Exists("/mnt/upload/y.bin"));

    // Missing and too large: warnings only. A short image downloads but is
    // refused like an upload.
    log.Clear();
    Op("edidRemoteFtpPath", base + "{missing,large}/z.bin");
    // One message comes from the missing file and one from the large one; the log was cleared just
    // before, so earlier failures do not count.
    EXPECT_TRUE(TestSupport::WaitFor([&] { return log.Count("Get the remote ftp file failed.") == 2; }));
    Op("edidRemoteFtpPath", base + "bad/z.bin");
    // The status was 1 until now, so 4 can only come from the short image.
    EXPECT_TRUE(TestSupport::WaitFor([&] { return UploadStatus() == "4"; }));
    Run();
    EXPECT_FALSE(Listed(EdidController::EDID_GROUP_UPLOAD, "z"));
    EXPECT_EQ(Var("edidLastAppliedEdid"), y.OidStr());

    // Names that are no plain file name fetch nothing; no shell ever sees
    // the path.
    const std::string marker = server->Root().Host("/tmp/touched");
    // The paths end in a command substitution, in ".." and in nothing after the slash.
    for (const std::string& path : {base + "good/$(touch " + marker + ")", base + "good/..", base + "good/"}) {
        SCOPED_TRACE(path);
        // Cleared on each pass, so each path has to produce its own message.
        log.Clear();
        Op("edidRemoteFtpPath", path);
        Run();
        EXPECT_TRUE(log.Contains("names no plain file name"));
    }
    log.Clear();
    // The last part, y.bin, is a plain name here, so the path passes the name check and the fetch
    // is really tried. A shell expanding the directory part would create the marker file.
    Op("edidRemoteFtpPath", base + "$(touch " + marker + ")/y.bin");
    EXPECT_TRUE(TestSupport::WaitFor([&] { return log.Contains("Get the remote ftp file failed."); }));
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(Var("edidLastAppliedEdid"), y.OidStr());
}
