// The firmware update component: the installed image's version file, the
// check of an uploaded archive, its deletion and the image's digest list.

#include "update/ImageUpdate.h"

#include "common/DbAuthUser.h"
#include "sys/Root.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"
#include "zq/Directory.h"
#include "zq/EnvBlock.h"
#include "zq/File.h"
#include "zq/Fs.h"
#include "zq/Hex.h"
#include "zq/TarBall.h"

#include <log4cpp/Category.hh>
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <set>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

namespace {

// Decides whether an uploaded archive may become the update file, and whether a set of files
// agrees with its digest list. CheckUpload has the file moved to its stored name and then judged
// by ValidateUpdateFile, from its member list and its version member, against the product ID that
// InitData read from the installed image. Refusals end in Reject, which resets the archive
// variables and publishes a status. Checks and deletions hold m_FileMutex throughout and call
// functions that lock it again, so ZQ::CMutex must let its owner take it repeatedly.
const size_t MD5_BLOCK = 131072;
// An MD5 digest has 16 bytes, each written as two hexadecimal digits.
const size_t DIGEST_DIGITS = 32;
// Unfinished uploads and downloads of the upload directory: never a stored
// name.
const char* const UNFINISHED_PREFIX = ".part-";
// Staging left by an interrupted installation (see the installation), and
// unfinished uploads and downloads of an earlier run (the server builds the
// component before any client connects).
const struct {
    // Ends with '/', because entry names are appended to it directly.
    const char* dir;
    const char* prefix;
} STALE[] = {{"/tmp/", "qrl-update-"}, {"/rfs/", ".update-"}, {"/mnt/upload/", UNFINISHED_PREFIX}};

// One file name as a client gives it: not empty, not "." or "..", no '/',
// not the name of an unfinished upload.
bool IsPlainFileName(const std::string& name)
{
    // The prefix is refused because RemoveStaleFiles deletes such names at the next start:
    // ".part-a.tar" fails here, "part-a.tar" passes.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.compare(0, std::char_traits<char>::length(UNFINISHED_PREFIX), UNFINISHED_PREFIX) != 0;
}

// The real (link-free) path of a host path; "" when it does not resolve.
std::string RealPath(const std::string& hostPath)
{
    char resolved[PATH_MAX];
    // Two paths that both fail to resolve give the same "", so a caller must rule that out before
    // it takes equal results for the same place.
    return ::realpath(hostPath.c_str(), resolved) ? std::string(resolved) : std::string();
}

bool StartsWith(const std::string& text, const char* start)
{
    return text.compare(0, std::char_traits<char>::length(start), start) == 0;
}

// The digest text as bytes; nothing unless it is 32 hexadecimal digits.
std::vector<unsigned char> DigestBytes(const std::string& text)
{
    std::vector<unsigned char> bytes;
    if (text.size() != DIGEST_DIGITS)
        return bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = ZQ::HexDigitValue(text[i]);
        const int low = ZQ::HexDigitValue(text[i + 1]);
        if (high < 0 || low < 0)
            return std::vector<unsigned char>();
        // The first digit is the high half: "a3" gives 10 * 16 + 3 = 163.
        bytes.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return bytes;
}

} // namespace

void CImageUpdate::InitData()
{
    std::string version, product, directory;
    // A failed read leaves all three values empty, and construction goes on. No archive can then
    // pass, since ValidateUpdateFile refuses an empty product ID before it compares with
    // m_ProductId.
    if (!ReadVersionFile(m_VersionFile, version, product, directory))
        m_Logger.warn("%s(): cannot read %s", "InitData", m_VersionFile.c_str());
    m_CurrentVersion = version;
    Write("updateCurrentVersion", m_GroupInst, m_CurrentVersion);
    m_ImageDir = directory;
    if (!IsPlainDirName(m_ImageDir))
        m_Logger.warn("%s(): the installed image directory '%s' is no plain name; no update can be installed",
                      "InitData", m_ImageDir.c_str());
    m_ProductId = product;
    Write("updateProductId", m_GroupInst, m_ProductId);
}

void CImageUpdate::RemoveStaleFiles()
{
    for (const auto& stale : STALE) {
        ZQ::CDirectory dir;
        if (!dir.Open(stale.dir))
            continue;
        std::vector<std::string> names;
        for (std::string name = dir.GetNextEntry(); !name.empty(); name = dir.GetNextEntry())
            if (StartsWith(name, stale.prefix))
                names.push_back(name);
        // The names are collected first and removed only after the directory is closed, so it does
        // not change while it is being read.
        dir.Close();
        for (const auto& name : names) {
            m_Logger.info("%s(): removing %s%s, left by an interrupted update", "InitData", stale.dir, name.c_str());
            ZQ::CFs::RemoveTree(stale.dir + name);
        }
    }
}

bool CImageUpdate::ReadVersionFile(const std::string& path, std::string& version, std::string& product,
                                   std::string& directory) const
{
    // Cleared first, so that a failed read cannot leave the caller with values of an earlier one.
    version.clear();
    product.clear();
    directory.clear();
    ZQ::CFile file;
    std::string text;
    if (!file.Open(path, ZQ::CFile::MODE_READ) || !file.ReadAll(text, m_Limits.versionFile))
        return false;
    ZQ::CEnvBlock block;
    block.LoadText(text);
    // A missing key gives "" and the result is still true, so callers have to test the values
    // themselves.
    version = block.GetValue("version", "");
    product = block.GetValue("productId", "");
    directory = block.GetValue("quorlinDir", "");
    return true;
}

ZQ::CTarBall::Limits_t CImageUpdate::ArchiveLimits() const
{
    ZQ::CTarBall::Limits_t limits;
    limits.member = m_Limits.member;
    // The total covers all members together: by default 1 GiB, which two members of the full 512
    // MiB each already use up.
    limits.total = m_Limits.unpacked;
    limits.members = m_Limits.members;
    return limits;
}

void CImageUpdate::CheckFile(const TRM::COp&)
{
    // Serves the operation as well as notices without a path. It only queues; the verdict appears
    // later in the status variables.
    const std::string path = m_Engine.GetVar(DB_AUTH_USER, "uploadFilePath", m_UploadRow).GetValue().ToString("");
    const std::string name = m_Engine.GetVar(DB_AUTH_USER, "uploadFileName", m_UploadRow).GetValue().ToString("");
    QueueCheck(path, name);
}

bool CImageUpdate::CheckUpload(const std::string& path, const std::string& name)
{
    // Held over the move and the whole validation, so UpdateThreadFunc cannot set m_Busy while the
    // update file is being replaced.
    std::lock_guard<ZQ::CMutex> g(m_FileMutex);
    if (m_Busy) {
        // The file being installed stays as it is; only the uploader learns
        // that its file was not taken.
        m_Logger.warn("%s(): an update is being installed; the uploaded file is not checked", "CheckFile");
        // Resolved paths are compared, because the upload may name the file being installed by
        // another spelling, and that file must not be deleted.
        if (IsUploadDirFile(path) && RealPath(Sys::Path(path)) != RealPath(Sys::Path(m_UpdateFile)))
            ZQ::CFs::DelFile(path);
        Write("uploadFileStatus", m_UploadRow, TRM::NumberToText(FILE_INVALID));
        return false;
    }
    // The file of an earlier check is replaced by this one.
    const std::string previous = m_UpdateFile;
    // Emptied before the attempt, so that after a refusal no update file is named.
    m_UpdateFile.clear();
    const bool taken = TakeUploadedFile(path, name);
    // The earlier file goes even when the new one was refused. If both have the same stored name,
    // the path now belongs to the new upload and deleting it would lose that.
    if (!previous.empty() && previous != m_UpdateFile)
        ZQ::CFs::DelFile(previous);
    if (!taken) {
        Reject(FILE_INVALID, false);
        return false;
    }
    return ValidateUpdateFile();
}

bool CImageUpdate::IsUploadDirFile(const std::string& path)
{
    struct stat st {};
    const std::string directory = GetContainingDirectory(path);
    const std::string uploadDir = RealPath(Sys::Path(UPLOAD_DIR));
    // lstat does not follow a link, so a link fails the regular-file test even when its target
    // would pass. The directory is compared in resolved form: "/mnt/upload/../upload/a.tar" is
    // accepted, while "/mnt/upload/sub/a.tar" and the bare "a.tar" are refused.
    return !directory.empty() && ::lstat(Sys::Path(path).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           !uploadDir.empty() && RealPath(Sys::Path(directory)) == uploadDir;
}

bool CImageUpdate::TakeUploadedFile(const std::string& path, const std::string& name)
{
    // The file itself, not a link, directly in the upload directory.
    if (!IsUploadDirFile(path)) {
        m_Logger.error("%s(): '%s' is no file of the upload directory %s", "CheckFile", path.c_str(), UPLOAD_DIR);
        return false;
    }
    // From here on a refused file is deleted: nobody else takes it.
    const std::string stored = ZQ::CFs::NormalizeFilename(name, "c");
    // Both forms are tested: the given name must be plain, and normalising must not have produced
    // a name that is refused, since the stored form becomes the file's name.
    if (!IsPlainFileName(name) || !IsPlainFileName(stored)) {
        m_Logger.error("%s(): the file name '%s' is no plain file name", "CheckFile", name.c_str());
        ZQ::CFs::DelFile(path);
        return false;
    }
    struct stat st {};
    // A file that cannot be examined is refused like one that is too large. The bound itself is
    // allowed: by default 536870912 bytes pass and one more does not.
    if (::lstat(Sys::Path(path).c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) > m_Limits.archive) {
        m_Logger.error("%s(): '%s' is larger than %llu bytes", "CheckFile", path.c_str(),
                       static_cast<unsigned long long>(m_Limits.archive));
        ZQ::CFs::DelFile(path);
        return false;
    }
    m_UpdateFile = std::string(UPLOAD_DIR) + stored;
    ZQ::CFs::MoveFile(path, m_UpdateFile);
    return true;
}

bool CImageUpdate::ValidateUpdateFile()
{
    static const char* const F = "ValidateUpdateFile";
    std::lock_guard<ZQ::CMutex> g(m_FileMutex);
    // Blanked first, so that clients do not take the values of the previous archive for those of
    // this one.
    Write("updateUploadVersion", m_GroupInst, "");
    Write("updateUploadProduct", m_GroupInst, "");

    const ZQ::CTarBall tar(m_UpdateFile, ArchiveLimits());
    if (!tar.IsFileOk()) {
        m_Logger.error("%s(): Failed tarball IsFileOk() check.", F);
        Reject(FILE_INVALID, true);
        return false;
    }
    // Every member is looked at before the version text is used. Links and device nodes are
    // refused along with unsafe names, because unpacking them could reach outside the target
    // directory.
    for (const auto& member : tar.Entries()) {
        if ((member.type != ZQ::CTarBall::ENTRY_FILE && member.type != ZQ::CTarBall::ENTRY_DIRECTORY) ||
            !ZQ::CTarBall::IsSafeName(member.name)) {
            m_Logger.error("%s(): member %s is no plain file or directory of the archive.", F, member.name.c_str());
            Reject(FILE_INVALID, true);
            return false;
        }
        // A sparse member unpacks to more data than the archive stores for it.
        if (member.sparse) {
            m_Logger.error("%s(): member %s is sparse.", F, member.name.c_str());
            Reject(FILE_INVALID, true);
            return false;
        }
    }
    // With two members of one name, the check could read one while unpacking leaves the other in
    // place.
    if (tar.HasDuplicateNames()) {
        m_Logger.error("%s(): the archive holds two members of one name.", F);
        Reject(FILE_INVALID, true);
        return false;
    }
    for (const auto& member : tar.Entries()) {
        // Tested on the recorded size, so an oversized member gets its own message before Find
        // reads the text. By default 4096 bytes pass and 4097 do not.
        if (ZQ::CTarBall::MemberName(member.name) == "version" && member.size > m_Limits.versionFile) {
            m_Logger.error("%s(): Version file larger than %zu bytes.", F, m_Limits.versionFile);
            Reject(FILE_INVALID, true);
            return false;
        }
    }
    std::string versionText;
    if (!tar.Find("version", versionText, m_Limits.versionFile)) {
        m_Logger.error("%s(): Version file not found.", F);
        Reject(FILE_INVALID, true);
        return false;
    }
    ZQ::CEnvBlock version;
    version.LoadText(versionText);
    const std::string newVersion = version.GetValue("version", "");
    if (newVersion.empty()) {
        m_Logger.error("%s(): Update version not found.", F);
        Reject(FILE_INVALID, true);
        return false;
    }
    // Published as soon as it is known; a refusal further down sets it back to "none" through
    // Reject.
    Write("updateUploadVersion", m_GroupInst, newVersion);
    const std::string product = version.GetValue("productId", "");
    if (product.empty()) {
        m_Logger.error("%s(): Update product ID not found.", F);
        Reject(FILE_INVALID, true);
        return false;
    }
    Write("updateUploadProduct", m_GroupInst, product);
    m_Logger.debug("%s(): version='%s' product id='%s'", F, newVersion.c_str(), product.c_str());
    // The IDs must agree exactly, including upper and lower case. m_ProductId is guarded by the
    // mutex held here.
    if (product != m_ProductId) {
        m_Logger.warn("%s(): Invalid update, product IDs don't match. (%s != %s)", F, product.c_str(),
                      m_ProductId.c_str());
        Reject(FILE_WRONG_PRODUCT, true);
        return false;
    }
    const std::string directory = version.GetValue("quorlinDir", "");
    // The name becomes part of paths during the installation, so values such as ".." or "a/b" must
    // not get through.
    if (!IsPlainDirName(directory)) {
        m_Logger.error("%s(): Update image directory '%s' is no plain directory name.", F, directory.c_str());
        Reject(FILE_INVALID, true);
        return false;
    }
    UpdateUploadStatus(FILE_VALID);
    m_Logger.debug("%s(): Update file is valid.", F);
    return true;
}

void CImageUpdate::Reject(FileStatus_e status, bool deleteFile)
{
    if (deleteFile)
        DeleteFile();
    else
        ClearArchiveVariables();
    // Comes last, so that a client reacting to the status already finds the archive variables
    // reset.
    UpdateUploadStatus(status);
}

void CImageUpdate::DeleteFile()
{
    std::lock_guard<ZQ::CMutex> g(m_FileMutex);
    // The name in m_UpdateFile is kept after the deletion, so a name there does not prove that the
    // file exists.
    if (!m_UpdateFile.empty())
        ZQ::CFs::DelFile(m_UpdateFile);
    ClearArchiveVariables();
}

void CImageUpdate::ClearArchiveVariables()
{
    Write("updateUploadVersion", m_GroupInst, "none");
    Write("updateUploadProduct", m_GroupInst, "none");
    Write("updateShutdownRequired", m_GroupInst, "2");
}

void CImageUpdate::DeleteFile(const TRM::COp&)
{
    std::lock_guard<ZQ::CMutex> g(m_FileMutex);
    // ValidateOpDependency tested the flag without the lock and an installation may have started
    // since. The file is then kept and no status is written.
    if (m_Busy) {
        m_Logger.warn("%s(): an update is being installed; the update file is kept", "DeleteFile");
        return;
    }
    DeleteFile();
    UpdateUploadStatus(FILE_DELETED);
}

std::string CImageUpdate::GetContainingDirectory(const std::string& path)
{
    const size_t pos = path.rfind('/');
    // The slash is included: "/mnt/upload/a.tar" has its last one at index 11, so 12 characters
    // are kept, giving "/mnt/upload/".
    return pos == std::string::npos ? std::string() : path.substr(0, pos + 1);
}

bool CImageUpdate::IsPlainDirName(const std::string& name)
{
    // NormalizeFilename keeps exactly these characters and changes "." and "..".
    return !name.empty() && ZQ::CFs::NormalizeFilename(name) == name;
}

bool CImageUpdate::GetMd5Value(const std::string& path, std::vector<unsigned char>& digest)
{
    ZQ::CFile file;
    if (!file.Open(path, ZQ::CFile::MODE_READ))
        return false;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Initialising can fail where the OpenSSL configuration does not offer MD5, as in FIPS mode;
    // the file then counts as unreadable.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
        return false;
    // Reading in blocks of 128 KiB keeps the memory use independent of the file's size.
    std::vector<unsigned char> block(MD5_BLOCK);
    for (;;) {
        const long n = file.Read(block.data(), block.size());
        if (n < 0)
            return false;
        if (n == 0)
            break;
        EVP_DigestUpdate(ctx.get(), block.data(), static_cast<size_t>(n));
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &length) != 1)
        return false;
    // Assigned only on success, so after a failure the caller's vector is as it was. For MD5 the
    // length is 16.
    digest.assign(md, md + length);
    return true;
}

bool CImageUpdate::ValidateMd5sFile(const std::string& list, const std::string& baseDirectory,
                                    const std::vector<std::string>& files)
{
    static const char* const F = "ValidateMd5sFile";
    ZQ::CFile file;
    std::string content;
    if (!file.Open(list, ZQ::CFile::MODE_READ) || !file.ReadAll(content, m_Limits.digestList)) {
        m_Logger.warn("%s(): cannot read the digest list %s.", F, list.c_str());
        return false;
    }
    std::set<std::string> listed;
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string digestText, name, more;
        // Extraction splits at white space, so a name with a blank in it leaves its second part in
        // "more" and the line counts as malformed.
        fields >> digestText >> name >> more;
        if (digestText.empty())
            continue; // a blank line
        const std::vector<unsigned char> expected = DigestBytes(digestText);
        if (expected.empty() || name.empty() || !more.empty() || !ZQ::CTarBall::IsSafeName(name)) {
            m_Logger.warn("%s(): malformed line in the digest list: %.80s", F, line.c_str());
            return false;
        }
        const std::string path = baseDirectory + name;
        std::vector<unsigned char> computed;
        // The result need not be tested: for an unreadable file computed stays empty and cannot
        // equal the 16 expected bytes.
        GetMd5Value(path, computed);
        if (computed != expected) {
            m_Logger.warn("%s(): The file[%s] md5 verify failed.", F, path.c_str());
            return false;
        }
        listed.insert(ZQ::CTarBall::MemberName(name));
    }
    // The opposite direction: the loop above proves that listed files match, this one that no
    // given file lacks a digest. An empty list therefore passes only when files is empty too. Both
    // sides go through MemberName, so they are compared in the same form.
    for (const auto& name : files) {
        if (!listed.count(ZQ::CTarBall::MemberName(name))) {
            m_Logger.warn("%s(): the file %s%s is not in the digest list.", F, baseDirectory.c_str(), name.c_str());
            return false;
        }
    }
    return true;
}
