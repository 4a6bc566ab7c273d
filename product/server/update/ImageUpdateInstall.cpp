// The firmware update component: installation of a checked archive and the
// power actions.
//
// The update archive is unpacked into a fresh private directory below
// "/tmp/", the image archive into one below "/rfs/"; the image is verified
// and given the unit's configuration there, and only then renamed into
// "/rfs/" and made active by replacing the "active" link in one step. A
// failure before that leaves "/rfs/" as it was.

#include "update/ImageUpdate.h"

#include "common/CommonInterface.h"
#include "common/DbAuthUser.h"
#include "sys/CommandRunner.h"
#include "sys/Root.h"
#include "trm/DataEngine.h"
#include "zq/Fs.h"
#include "zq/TarBall.h"
#include "zq/Thread.h"
#include "zq/Time.h"

#include <log4cpp/Category.hh>

#include <cstdlib>
#include <mutex>

namespace {

const char* const EXTRACT_DIR = "/tmp/";
const char* const ACTIVE_LINK = "/rfs/active";
const char* const DIGEST_LIST = "md5s";
const char* const VERSION_MEMBER = "version";
const char* const SCRIPT_MEMBER = "update.sh";
const char* const IMAGE_SUFFIX = ".tgz";
const char* const REBOOT_COMMAND = "/usr/sbin/reboot.sh";
const unsigned SETTLE_MS = 1000;
const int HARD_CYCLE_SECONDS = 30;

// A fresh private directory (mode 0700) in a board directory, removed with
// everything in it when the object goes.
class StagingDir {
public:
    StagingDir(const std::string& parent, const std::string& prefix)
    {
        ZQ::CFs::MkDir(parent);
        std::string host = Sys::Path(parent) + prefix + "XXXXXX";
        if (::mkdtemp(&host[0])) {
            m_Path = parent + host.substr(host.rfind('/') + 1);
            m_Made = true;
        }
    }
    ~StagingDir() { Remove(); }
    StagingDir(const StagingDir&) = delete;
    StagingDir& operator=(const StagingDir&) = delete;

    bool IsMade() const { return m_Made; }
    // The board path of a name inside it.
    std::string operator/(const std::string& name) const { return m_Path + "/" + name; }
    const std::string& Path() const { return m_Path; }
    void Remove()
    {
        if (m_Made)
            ZQ::CFs::RemoveTree(m_Path);
        m_Made = false;
    }

private:
    std::string m_Path;
    bool m_Made = false;
};

bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

} // namespace

void CImageUpdate::RaiseUpdateFailed()
{
    m_Engine.RaiseSysEvent("updateUpdateFailed", m_GroupInst, TRM::CParam());
}

int CImageUpdate::PerformUpdate()
{
    static const char* const F = "PerformUpdate";
    std::string updateFile, imageDir, currentVersion;
    {
        std::lock_guard<ZQ::CMutex> g(m_FileMutex);
        updateFile = m_UpdateFile;
        imageDir = m_ImageDir;
        currentVersion = m_CurrentVersion;
    }
    m_Logger.debug("%s(): Extract the update file.", F);
    if (!IsPlainDirName(imageDir)) {
        m_Logger.error("%s(): the installed image directory '%s' is no plain name.", F, imageDir.c_str());
        RaiseUpdateFailed();
        return UPDATE_EXTRACT_FAILED;
    }
    // Only the members the installation uses, all at the top level.
    const auto members = [](const std::string& name, ZQ::CTarBall::EntryType_e type) {
        if (type != ZQ::CTarBall::ENTRY_FILE || name.find('/') != std::string::npos)
            return ZQ::CTarBall::REFUSE_ARCHIVE;
        if (name == VERSION_MEMBER || name == SCRIPT_MEMBER || EndsWith(name, IMAGE_SUFFIX))
            return ZQ::CTarBall::EXTRACT_MEMBER;
        return ZQ::CTarBall::SKIP_MEMBER;
    };
    StagingDir stage(EXTRACT_DIR, "qrl-update-");
    const ZQ::CTarBall archive(updateFile, ArchiveLimits());
    if (!stage.IsMade() || !archive.IsFileOk() || !FitsFreeSpace(archive, stage.Path()) ||
        !archive.ExtractTo(stage.Path(), members, ArchiveLimits())) {
        m_Logger.warn("%s(): cannot unpack the update file %s.", F, updateFile.c_str());
        RaiseUpdateFailed();
        return UPDATE_EXTRACT_FAILED;
    }

    const std::string versionFile = stage / VERSION_MEMBER;
    std::string newVersion, newProduct, newDirectory;
    ReadVersionFile(versionFile, newVersion, newProduct, newDirectory);
    const std::string script = stage / SCRIPT_MEMBER;

    m_Logger.debug("%s(): Checking for compatible productId.", F);
    if (newProduct != m_ProductId) {
        m_Logger.error("%s(): Wrong productId. (%s != %s)", F, newProduct.c_str(), m_ProductId.c_str());
        RaiseUpdateFailed();
        return UPDATE_WRONG_PRODUCT;
    }
    if (!IsPlainDirName(newDirectory)) {
        m_Logger.error("%s(): the image directory '%s' is no plain name.", F, newDirectory.c_str());
        RaiseUpdateFailed();
        return UPDATE_EXTRACT_FAILED;
    }
    const std::string imageArchive = stage / (newDirectory + IMAGE_SUFFIX);

    if (currentVersion != newVersion) {
        const int result = ZUpdate(imageArchive, versionFile, script, PRODUCT_SHARE_DIR + imageDir);
        if (result == UPDATE_INSTALLED) {
            m_Logger.debug("Done.\n");
            return result;
        }
        RaiseUpdateFailed();
        return result;
    }

    // The same version again: the installed image moves aside under a
    // backup name (and stays active there) until the new one is in place.
    const std::string backup = imageDir + "_bak_" + std::to_string(ZQ::Time::GetTicks1M());
    if (!RenameActiveDirectory(imageDir, backup)) {
        RaiseUpdateFailed();
        return UPDATE_ACTIVATE_FAILED;
    }
    const int result = ZUpdate(imageArchive, versionFile, script, PRODUCT_SHARE_DIR + backup);
    if (result == UPDATE_INSTALLED) {
        m_Logger.debug("Done.\n");
        return result;
    }
    // A failure after the new image became active (its script, sync) has
    // already removed the backup; otherwise the backup comes back.
    if (ZQ::CFs::FsNodeExists(PRODUCT_SHARE_DIR + backup))
        RenameActiveDirectory(backup, imageDir);
    RaiseUpdateFailed();
    return result;
}

int CImageUpdate::ZUpdate(const std::string& imageArchive, const std::string& versionFile, const std::string& script,
                          const std::string& oldDirectory)
{
    static const char* const F = "ZUpdate";
    std::string newVersion, newProduct, newDirectory;
    ReadVersionFile(versionFile, newVersion, newProduct, newDirectory);
    if (!IsPlainDirName(newDirectory)) {
        m_Logger.error("%s(): the image directory '%s' is no plain name.", F, newDirectory.c_str());
        return UPDATE_EXTRACT_FAILED;
    }
    const std::string newPath = PRODUCT_SHARE_DIR + newDirectory;

    m_Stage = UPDATE_STAGE_UNPACKING;
    Progress(20, 100);
    ZQ::CThread::Sleep(SETTLE_MS);

    // The digest list and the image directory, nothing else.
    const auto members = [&newDirectory](const std::string& name, ZQ::CTarBall::EntryType_e type) {
        if (name == DIGEST_LIST)
            return type == ZQ::CTarBall::ENTRY_FILE ? ZQ::CTarBall::EXTRACT_MEMBER : ZQ::CTarBall::REFUSE_ARCHIVE;
        if (name == newDirectory || name.compare(0, newDirectory.size() + 1, newDirectory + "/") == 0)
            return ZQ::CTarBall::EXTRACT_MEMBER;
        return ZQ::CTarBall::REFUSE_ARCHIVE;
    };
    StagingDir stage(PRODUCT_SHARE_DIR, ".update-");
    const std::string stagedImage = stage / newDirectory;
    const ZQ::CTarBall image(imageArchive, ArchiveLimits());
    if (!stage.IsMade() || !image.IsFileOk() || !FitsFreeSpace(image, stage.Path()) ||
        !image.ExtractTo(stage.Path(), members, ArchiveLimits()) || !ZQ::CFs::FsNodeExists(stagedImage)) {
        m_Logger.warn("%s(): cannot unpack the image %s.", F, imageArchive.c_str());
        return UPDATE_EXTRACT_FAILED;
    }

    // Every file of the image is listed and verified.
    std::vector<std::string> files;
    for (const auto& member : image.Entries())
        if (member.type == ZQ::CTarBall::ENTRY_FILE && ZQ::CTarBall::MemberName(member.name) != DIGEST_LIST)
            files.push_back(ZQ::CTarBall::MemberName(member.name));
    if (!ValidateMd5sFile(stage / DIGEST_LIST, stage.Path() + "/", files)) {
        m_Logger.error("%s(): Validate md5s file failed.", F);
        return UPDATE_DIGEST_FAILED;
    }
    // The image describes itself as the archive does: after a restart its
    // own version file is what the unit is.
    std::string imageVersion, imageProduct, imageDirectory;
    ReadVersionFile(stagedImage + "/etc/version", imageVersion, imageProduct, imageDirectory);
    if (imageProduct != m_ProductId) {
        m_Logger.error("%s(): the image's etc/version names the product '%s', not %s.", F, imageProduct.c_str(),
                       m_ProductId.c_str());
        return UPDATE_WRONG_PRODUCT;
    }
    if (imageVersion != newVersion || imageDirectory != newDirectory) {
        m_Logger.error("%s(): the image's etc/version (version '%s', directory '%s') differs from the archive's "
                       "(version '%s', directory '%s').",
                       F, imageVersion.c_str(), imageDirectory.c_str(), newVersion.c_str(), newDirectory.c_str());
        return UPDATE_DIGEST_FAILED;
    }
    Progress(40, 100);

    if (!ZQ::CFs::CopyTree(std::string(ACTIVE_LINK) + "/var/config", stagedImage + "/var/config")) {
        m_Logger.warn("%s(): cannot copy the configuration %s/var/config; the installed image stays.", F,
                      ACTIVE_LINK);
        return UPDATE_CONFIG_FAILED;
    }
    Progress(80, 100);

    if (ZQ::CFs::FsNodeExists(newPath) || !ZQ::CFs::MoveFile(stagedImage, newPath)) {
        m_Logger.warn("%s(): cannot put the image in place as %s.", F, newPath.c_str());
        return UPDATE_EXTRACT_FAILED;
    }
    if (!ZQ::CFs::ReplaceLink(newDirectory, ACTIVE_LINK)) {
        m_Logger.warn("%s(): cannot point %s at %s; the installed image stays active.", F, ACTIVE_LINK,
                      newDirectory.c_str());
        DeleteDirectory(newPath);
        return UPDATE_ACTIVATE_FAILED;
    }
    stage.Remove(); // the digest list with it
    if (oldDirectory != newPath)
        DeleteDirectory(oldDirectory);
    {
        // The image now active is the one the next installation replaces.
        std::lock_guard<ZQ::CMutex> g(m_FileMutex);
        m_ImageDir = newDirectory;
        m_CurrentVersion = newVersion;
    }
    Write("updateCurrentVersion", m_GroupInst, newVersion);

    // The new image boots the FPGA image of the unit's current mode.
    const std::string unitMode = m_Engine.GetVar(DB_AUTH_USER, "unitMode", TRM::COid(0)).GetValue().ToString("");
    CommonInterface::SetUnitMode(unitMode, m_Logger);

    if (ZQ::CFs::FsNodeExists(script)) {
        const int status = Sys::CommandRunner::Run({script});
        if (status != 0) {
            m_Logger.warn("%s(): the script %s failed (status %d).", F, script.c_str(), status);
            return UPDATE_ACTIVATE_FAILED;
        }
    }
    if (Sys::CommandRunner::Run({"sync"}) != 0) {
        m_Logger.warn("%s(): system() call sync failed.", F);
        return UPDATE_ACTIVATE_FAILED;
    }
    ZQ::CThread::Sleep(SETTLE_MS);
    Progress(100, 100);
    return UPDATE_INSTALLED;
}

bool CImageUpdate::FitsFreeSpace(const ZQ::CTarBall& archive, const std::string& dir) const
{
    uint64_t needed = 0;
    for (const auto& member : archive.Entries())
        needed += member.size + 512; // bounded by the listing's limits
    const uint64_t free = ZQ::CFs::FreeSpace(dir);
    if (needed > free) {
        m_Logger.warn("%s(): %s needs %llu bytes, %s has %llu free.", "FitsFreeSpace", "the archive",
                      static_cast<unsigned long long>(needed), dir.c_str(), static_cast<unsigned long long>(free));
        return false;
    }
    return true;
}

bool CImageUpdate::RenameActiveDirectory(const std::string& from, const std::string& to)
{
    static const char* const F = "RenameActiveDirectory";
    const std::string fromPath = PRODUCT_SHARE_DIR + from;
    const std::string toPath = PRODUCT_SHARE_DIR + to;
    if (!ZQ::CFs::MoveFile(fromPath, toPath)) {
        m_Logger.warn("%s(): cannot move %s to %s.", F, fromPath.c_str(), toPath.c_str());
        return false;
    }
    if (!ZQ::CFs::ReplaceLink(to, ACTIVE_LINK)) {
        m_Logger.warn("%s(): cannot point %s at %s.", F, ACTIVE_LINK, to.c_str());
        ZQ::CFs::MoveFile(toPath, fromPath);
        return false;
    }
    return true;
}

bool CImageUpdate::DeleteDirectory(const std::string& path)
{
    if (!ZQ::CFs::RemoveTree(path)) {
        m_Logger.warn("%s(): cannot remove %s.", "DeleteDirectory", path.c_str());
        return false;
    }
    return true;
}

// Power actions. They report nothing to the client; a command that fails
// leaves the unit running and is logged.

void CImageUpdate::RebootUnit()
{
    m_Logger.debug("%s():", "RebootUnit");
    if (Sys::CommandRunner::Run({REBOOT_COMMAND}) != 0)
        m_Logger.warn("%s(): system() call failed.", "RebootUnit");
}

void CImageUpdate::ShutdownUnit()
{
    m_Logger.debug("%s():", "ShutdownUnit");
    if (Sys::CommandRunner::Run({"systemctl", "poweroff"}) != 0)
        m_Logger.warn("%s(): system() call failed.", "ShutdownUnit");
}

bool CImageUpdate::SetWakeTimer(int seconds)
{
    m_Logger.debug("%s():", "SetWakeTimer");
    // Arms the alarm only: without "--mode=no" the unit would suspend here.
    if (Sys::CommandRunner::Run({"rtcwake", "--mode=no", "--seconds=" + std::to_string(seconds)}) != 0) {
        m_Logger.warn("%s(): system() call failed.", "SetWakeTimer");
        return false;
    }
    return true;
}

void CImageUpdate::RebootUnit(const TRM::COp&)
{
    m_Logger.debug("%s():", "RebootUnit");
    RebootUnit();
}

void CImageUpdate::ShutdownUnit(const TRM::COp&)
{
    ShutdownUnit();
}

void CImageUpdate::HardCycleUnit(const TRM::COp&)
{
    m_Logger.debug("%s():", "HardCycleUnit");
    // Without its wake alarm the unit would stay off.
    if (!SetWakeTimer(HARD_CYCLE_SECONDS)) {
        m_Logger.error("%s(): the wake alarm is not armed; the unit is not powered off.", "HardCycleUnit");
        return;
    }
    ShutdownUnit();
}
