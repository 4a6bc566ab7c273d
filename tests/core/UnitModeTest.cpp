// The unit mode on a real FPGA image link below a private system root.

#include "common/CommonInterface.h"

#include "sys/CommandRunner.h"
#include "trm/DataEngine.h"

#include "LogCapture.h"
#include "TempRoot.h"

#include <log4cpp/Category.hh>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using TRM::COid;

// Checks how CommonInterface reads and sets the unit mode, using real symbolic links in a
// temporary boot directory. The fixture loads a one-variable model into a data engine and writes
// both image files. A reading has two sides, the variable and the link: Get writes the first and
// SetLink the second, so a test can make them agree or differ. Setting is judged by the link's
// content, the log, the names left in the directory and the CommandRunner journal. That journal
// and the simulation handler are static, so the fixture resets them for each test.
const char* const kModel = R"({
  "groups": {"Unit": {"variables": {"unitMode": {"kind": "setting", "default": "0"}}}}
})";

// Paths are written as the unit sees them, and root.Host() gives the matching place below the
// temporary root. The closing slash is needed because file names are appended directly.
const std::string kBoot = "/rfs/active/boot/";
const std::string kLink = kBoot + "system.bit";
const std::string kReceive = "lite_receive.bit";
const std::string kTransmit = "lite_transmit.bit";

class UnitMode : public ::testing::Test {
protected:
    // The checks here are EXPECT, since gtest's ASSERT macros cannot be used in a constructor.
    // Additivity is off so that messages do not also reach the parent categories' appenders.
    UnitMode() : logger(log4cpp::Category::getInstance("qrl.test.unitmode"))
    {
        logger.setPriority(log4cpp::Priority::DEBUG);
        logger.setAdditivity(false);
        TRM::CModel model;
        EXPECT_TRUE(model.LoadText(kModel, "unit mode test model"));
        engine = std::make_unique<TRM::CServerDataEngine>(model);
        EXPECT_TRUE(engine->CreateGroup("Unit", COid(0), &owner));
        root.Write(kBoot + kReceive, "receive image");
        root.Write(kBoot + kTransmit, "transmit image");
        Sys::CommandRunner::ClearJournal();
        Sys::CommandRunner::SetSimHandler(nullptr);
    }
    // One test installs a handler that makes sync fail; without this reset it would stay in force
    // for later tests in the process.
    ~UnitMode() override { Sys::CommandRunner::SetSimHandler(nullptr); }

    // Creating a link fails when the name is taken, so the old one goes first. The content is
    // stored as given and need not name an existing file, which lets tests use paths and overlong
    // text.
    void SetLink(const std::string& content)
    {
        fs::remove(root.Host(kLink));
        fs::create_symlink(content, root.Host(kLink));
    }
    // The link's content; "<none>" when there is no link.
    std::string Link() const
    {
        std::error_code ec;
        const fs::path target = fs::read_symlink(root.Host(kLink), ec);
        return ec ? "<none>" : target.string();
    }
    UnitMode_e Get(const std::string& unitMode)
    {
        engine->UpdateVar("unitMode", COid(0), unitMode);
        return CommonInterface::GetUnitMode(*engine, logger);
    }
    // Every name in the boot directory.
    std::set<std::string> BootEntries() const
    {
        // Directory iteration lists links by their own name, so a leftover helper link would show
        // up here.
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(root.Host(kBoot)))
            names.insert(e.path().filename().string());
        return names;
    }
    size_t SyncCount() const
    {
        // The whole argument list is compared, so only a plain "sync" adds one.
        size_t n = 0;
        for (const auto& argv : Sys::CommandRunner::Journal())
            n += argv == Sys::Argv{"sync"};
        return n;
    }

    TestSupport::TempRoot root;
    log4cpp::Category& logger;
    // The category name must equal the logger's, or the captured lines would not be those the
    // calls write.
    TestSupport::LogCapture log{"qrl.test.unitmode"};
    TRM::ITrmHandler owner;
    // Declared after owner, and so destroyed before the handler it was given.
    std::unique_ptr<TRM::CServerDataEngine> engine;
};

// The variable counts only while the link names its image; the link holds a
// bare image name, so a path counts as naming no image.
TEST_F(UnitMode, GetUnitModeWhenVariableAndLinkAgree)
{
    struct Case {
        const char* unitMode;
        const char* link; // nullptr: no link
        uint32_t mode;
        const char* message;
    };
    // Far longer than either image name, yet short enough for Linux to store as link content; it
    // must end in the ordinary mismatch.
    const std::string longName(1024, 'l');
    // A null message means the mode is accepted silently. "7" gets as far as the link comparison
    // and is reported as a mismatch, while "0", "3", "false" and "x" are already refused as
    // values, whatever the link holds.
    const Case cases[] = {
        {"1", "lite_receive.bit", 1, nullptr},
        {"2", "lite_transmit.bit", 2, nullptr},
        {"true", "lite_receive.bit", 1, nullptr},
        {"1", "lite_transmit.bit", 0, "The unitMode is not match with system.bit"},
        {"2", nullptr, 0, "The unitMode is not match with system.bit"},
        {"1", "/rfs/active/boot/lite_receive.bit", 0, "The unitMode is not match with system.bit"},
        {"1", "./lite_receive.bit", 0, "The unitMode is not match with system.bit"},
        {"1", longName.c_str(), 0, "The unitMode is not match with system.bit"},
        {"7", "lite_receive.bit", 0, "The unitMode is not match with system.bit"},
        {"0", "lite_receive.bit", 0, "invalid unit mode"},
        {"3", "lite_transmit.bit", 0, "invalid unit mode"},
        {"false", "lite_receive.bit", 0, "invalid unit mode"},
        {"x", "lite_receive.bit", 0, "invalid unit mode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.unitMode << " / " << (c.link ? c.link : "no link"));
        fs::remove(root.Host(kLink));
        if (c.link)
            SetLink(c.link);
        log.Clear();
        EXPECT_EQ(Get(c.unitMode), c.mode);
        if (c.message) {
            // Fatal on purpose: with no captured line, the Lines()[0] below would be out of range.
            ASSERT_EQ(log.Lines().size(), 1u);
            // Searching backwards from position 0 can only match at the start, so this is a
            // "begins with" check.
            EXPECT_EQ(log.Lines()[0].rfind("GetUnitMode(", 0), 0u) << log.Lines()[0];
            EXPECT_TRUE(log.Contains(c.message)) << log.Lines()[0];
        } else {
            EXPECT_TRUE(log.Lines().empty());
        }
    }
}

TEST_F(UnitMode, GetUnitModeWithoutTheVariableIsInvalid)
{
    // The link alone is valid here, which shows that it does not give a mode without the variable.
    SetLink(kReceive);
    TRM::CModel model;
    ASSERT_TRUE(model.LoadText(kModel));
    TRM::CServerDataEngine bare(model, "/var/config/bare/"); // group Unit not created
    EXPECT_EQ(CommonInterface::GetUnitMode(bare, logger), UNIT_MODE_NONE);
    EXPECT_TRUE(log.Contains("invalid unit mode"));
}

// Refused values touch nothing and run nothing.
TEST_F(UnitMode, SetUnitModeRefusesModesWithoutAnImage)
{
    // The link is compared once, after both loops, so a change made by one of the refused values
    // would show there.
    SetLink(kTransmit);
    for (const char* value : {"0", "3", "false", "", "none", "-2"}) {
        SCOPED_TRACE(value);
        log.Clear();
        EXPECT_FALSE(CommonInterface::SetUnitMode(value, logger));
        EXPECT_TRUE(log.Contains("SetUnitMode(")) << value;
        EXPECT_TRUE(log.Contains(" invalid unit mode"));
    }
    for (const char* value : {"4", "7", "4294967295"}) {
        SCOPED_TRACE(value);
        log.Clear();
        EXPECT_FALSE(CommonInterface::SetUnitMode(value, logger));
        // The two spaces are where the path would stand; it is empty for these values.
        EXPECT_TRUE(log.Contains(": The  file is not exist.")); // a mode without an image names none
    }
    EXPECT_EQ(Link(), kTransmit);
    EXPECT_TRUE(Sys::CommandRunner::Journal().empty());
}

TEST_F(UnitMode, SetUnitModeMakesTheRelativeLinkAndFlushesIt)
{
    struct Case {
        const char* value;
        const char* before; // nullptr: no link
        const std::string& image;
    };
    // "2x" selects mode 2, so text after the leading digit is ignored. In the last row the path
    // leads to the right image but does not count as the current mode, so the link is still
    // rewritten.
    const Case cases[] = {
        {"1", nullptr, kReceive},
        {"true", "lite_transmit.bit", kReceive},
        {"2x", "lite_receive.bit", kTransmit},
        {"1", "/rfs/active/boot/lite_receive.bit", kReceive}, // a path is replaced by the bare name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " / " << (c.before ? c.before : "no link"));
        fs::remove(root.Host(kLink));
        if (c.before)
            SetLink(c.before);
        Sys::CommandRunner::ClearJournal();
        log.Clear();
        EXPECT_TRUE(CommonInterface::SetUnitMode(c.value, logger));
        EXPECT_EQ(Link(), c.image);
        EXPECT_EQ(Sys::CommandRunner::Journal(), std::vector<Sys::Argv>{{"sync"}}); // no "ln": a library call
        EXPECT_TRUE(log.Lines().empty());
        EXPECT_EQ(BootEntries(), (std::set<std::string>{"system.bit", kReceive, kTransmit}));
    }
    // The last row left the link on the receive image, so "1" agrees with it and "2" does not.
    EXPECT_EQ(Get("1"), UNIT_MODE_RECEIVER);
    EXPECT_EQ(Get("2"), UNIT_MODE_NONE);
}

TEST_F(UnitMode, SetUnitModeToTheCurrentModeLeavesTheLinkAlone)
{
    SetLink(kTransmit);
    // lstat describes the link itself; stat would follow it and fail once the image is removed
    // below.
    struct stat before {};
    ASSERT_EQ(::lstat(root.Host(kLink).c_str(), &before), 0);
    fs::remove(root.Host(kBoot + kTransmit)); // not even looked at

    EXPECT_TRUE(CommonInterface::SetUnitMode("2", logger));
    EXPECT_TRUE(log.Contains("SetUnitMode("));
    EXPECT_TRUE(log.Contains(" The current and updated unit mode are the same, skip it"));
    struct stat after {};
    ASSERT_EQ(::lstat(root.Host(kLink).c_str(), &after), 0);
    // A file system may reuse an inode number for a re-created link, so the modification time is
    // compared as well.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(SyncCount(), 0u);
}

TEST_F(UnitMode, SetUnitModeWithoutTheImageKeepsTheLink)
{
    SetLink(kReceive);
    fs::remove(root.Host(kBoot + kTransmit));
    EXPECT_FALSE(CommonInterface::SetUnitMode("2", logger));
    EXPECT_TRUE(log.Contains(": The /rfs/active/boot/lite_transmit.bit file is not exist."));
    EXPECT_EQ(Link(), kReceive);
    EXPECT_EQ(SyncCount(), 0u);
}

// The old link stays until the new one replaces it: when it cannot be
// replaced, the call fails, whatever was there is kept and nothing is left
// behind.
TEST_F(UnitMode, SetUnitModeThatCannotReplaceTheLinkFails)
{
    // A link cannot be renamed over a directory, and a plain remove fails on one that is not
    // empty. The inner "keep" would reveal a recursive delete.
    fs::create_directories(root.Host(kLink + "/keep")); // a directory in the link's place
    EXPECT_FALSE(CommonInterface::SetUnitMode("1", logger));
    EXPECT_TRUE(log.Contains("cannot point /rfs/active/boot/system.bit at lite_receive.bit")) << log.Lines().size();
    EXPECT_TRUE(fs::is_directory(root.Host(kLink + "/keep")));
    EXPECT_EQ(BootEntries(), (std::set<std::string>{"system.bit", kReceive, kTransmit}));
    EXPECT_EQ(SyncCount(), 0u);
    EXPECT_EQ(Get("1"), UNIT_MODE_NONE);
}

TEST_F(UnitMode, SetUnitModeReportsAFailedFlush)
{
    SetLink(kTransmit);
    // Only sync reports failure. The link is replaced before the flush, so the call returns false
    // without going back to the transmit image.
    Sys::CommandRunner::SetSimHandler([](const Sys::Argv& argv, std::string&) { return argv[0] == "sync" ? 1 : 0; });
    EXPECT_FALSE(CommonInterface::SetUnitMode("1", logger));
    EXPECT_TRUE(log.Contains("SetUnitMode("));
    EXPECT_TRUE(log.Contains(": system() call sync failed."));
    EXPECT_EQ(Link(), kReceive); // in place, not known to be on the storage
    EXPECT_EQ(SyncCount(), 1u);
}

} // namespace
