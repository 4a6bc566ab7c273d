// The firmware update component: the installed image's version file, the
// check of an uploaded archive, its deletion and the image's digest list.

#include "update/ImageUpdate.h"

#include "core/DbAuthUser.h"
#include "sys/Root.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"
#include "zq/EnvBlock.h"
#include "zq/File.h"
#include "zq/Fs.h"
#include "zq/Hex.h"
#include "zq/TarBall.h"

#include <log4cpp/Category.hh>
#include <openssl/evp.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

namespace {

const size_t MD5_BLOCK = 131072;
const size_t MAX_FIELD = 4095;

// One file name as a client gives it: not empty, not "." or "..", no '/'.
bool IsPlainFileName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The real (link-free) path of a host path; "" when it does not resolve.
std::string RealPath(const std::string& hostPath)
{
    char resolved[PATH_MAX];
    return ::realpath(hostPath.c_str(), resolved) ? std::string(resolved) : std::string();
}

// The digest text as bytes: each pair of characters read as a base-16
// number that stops at the first character that is no hexadecimal digit;
// nothing for an empty text or one of odd length.
std::vector<unsigned char> DigestBytes(const std::string& text)
{
    std::vector<unsigned char> bytes;
    if (text.empty() || text.size() % 2 != 0)
        return bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        for (size_t j = i; j < i + 2 && ZQ::HexDigitValue(text[j]) >= 0; ++j)
            value = value * 16 + static_cast<unsigned>(ZQ::HexDigitValue(text[j]));
        bytes.push_back(static_cast<unsigned char>(value & 0xff));
    }
    return bytes;
}

} // namespace

void CImageUpdate::InitData()
{
    ZQ::CEnvBlock version;
    if (!version.LoadFile(m_VersionFile))
        m_Logger.warn("%s(): cannot read %s", "InitData", m_VersionFile.c_str());
    m_CurrentVersion = version.GetValue("version", "");
    Write("updateCurrentVersion", m_GroupInst, m_CurrentVersion);
    m_ImageDir = version.GetValue("quorlinDir", "");
    if (!IsPlainDirName(m_ImageDir))
        m_Logger.warn("%s(): the installed image directory '%s' is no plain name; no update can be installed",
                      "InitData", m_ImageDir.c_str());
    m_ProductId = version.GetValue("productId", "");
    Write("updateProductId", m_GroupInst, m_ProductId);
}

void CImageUpdate::CheckFile(const TRM::COp&)
{
    std::lock_guard<ZQ::CMutex> g(m_FileMutex);
    if (m_Busy) {
        // The file being installed stays as it is; only the uploader learns
        // that its file was not taken.
        m_Logger.warn("%s(): an update is being installed; the uploaded file is not checked", "CheckFile");
        Write("uploadFileStatus", m_UploadRow, TRM::NumberToText(FILE_INVALID));
        return;
    }
    const std::string path = m_Engine.GetVar(DB_AUTH_USER, "uploadFilePath", m_UploadRow).GetValue().ToString("");
    const std::string name = m_Engine.GetVar(DB_AUTH_USER, "uploadFileName", m_UploadRow).GetValue().ToString("");
    if (!TakeUploadedFile(path, name)) {
        m_UpdateFile.clear();
        Reject(FILE_INVALID, false);
        return;
    }
    ValidateUpdateFile();
}

bool CImageUpdate::TakeUploadedFile(const std::string& path, const std::string& name)
{
    if (!IsPlainFileName(name)) {
        m_Logger.error("%s(): the file name '%s' is no plain file name", "CheckFile", name.c_str());
        return false;
    }
    // The file itself, not a link, directly in the upload directory.
    struct stat st {};
    const std::string directory = GetContainingDirectory(path);
    const std::string uploadDir = RealPath(Sys::Path(UPLOAD_DIR));
    if (directory.empty() || ::lstat(Sys::Path(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        uploadDir.empty() || RealPath(Sys::Path(directory)) != uploadDir) {
        m_Logger.error("%s(): '%s' is no file of the upload directory %s", "CheckFile", path.c_str(), UPLOAD_DIR);
        return false;
    }
    m_UpdateFile = std::string(UPLOAD_DIR) + ZQ::CFs::NormalizeFilename(name, "c");
    ZQ::CFs::MoveFile(path, m_UpdateFile);
    return true;
}

bool CImageUpdate::ValidateUpdateFile()
{
    static const char* const F = "ValidateUpdateFile";
    std::lock_guard<ZQ::CMutex> g(m_FileMutex);
    Write("updateUploadVersion", m_GroupInst, "");
    Write("updateUploadProduct", m_GroupInst, "");

    ZQ::CTarBall tar(m_UpdateFile);
    if (!tar.IsFileOk()) {
        m_Logger.error("%s(): Failed tarball IsFileOk() check.", F);
        Reject(FILE_INVALID, true);
        return false;
    }
    for (const auto& member : tar.Entries()) {
        if ((member.type != ZQ::CTarBall::ENTRY_FILE && member.type != ZQ::CTarBall::ENTRY_DIRECTORY) ||
            !ZQ::CTarBall::IsSafeName(member.name)) {
            m_Logger.error("%s(): member %s is no plain file or directory of the archive.", F, member.name.c_str());
            Reject(FILE_INVALID, true);
            return false;
        }
    }
    std::string versionText;
    if (!tar.Find("version", versionText)) {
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
    Write("updateUploadVersion", m_GroupInst, newVersion);
    const std::string product = version.GetValue("productId", "");
    if (product.empty()) {
        m_Logger.error("%s(): Update product ID not found.", F);
        Reject(FILE_INVALID, true);
        return false;
    }
    Write("updateUploadProduct", m_GroupInst, product);
    m_Logger.debug("%s(): version='%s' product id='%s'", F, newVersion.c_str(), product.c_str());
    if (product != m_ProductId) {
        m_Logger.warn("%s(): Invalid update, product IDs don't match. (%s != %s)", F, product.c_str(),
                      m_ProductId.c_str());
        Reject(FILE_WRONG_PRODUCT, true);
        return false;
    }
    const std::string directory = version.GetValue("quorlinDir", "");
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
    UpdateUploadStatus(status);
}

void CImageUpdate::DeleteFile()
{
    std::lock_guard<ZQ::CMutex> g(m_FileMutex);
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
    if (m_Busy) {
        m_Logger.warn("%s(): an update is being installed; the update file is kept", "DeleteFile");
        return;
    }
    DeleteFile();
    UpdateUploadStatus(FILE_DELETED);
}

std::string CImageUpdate::GetContainingDirectory(const std::string& path)
{
    const size_t pos = path.find_last_of("/\\");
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
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
        return false;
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
    digest.assign(md, md + length);
    return true;
}

bool CImageUpdate::ValidateMd5sFile(const std::string& list, const std::string& baseDirectory)
{
    ZQ::CFile file;
    std::string content;
    if (!file.Open(list, ZQ::CFile::MODE_READ) || !file.ReadAll(content))
        return false;
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string digestText, name;
        if (!(fields >> digestText >> name))
            continue;
        const std::string path = baseDirectory + name;
        std::vector<unsigned char> computed;
        // Only files of the image's own tree are looked at.
        if (digestText.size() <= MAX_FIELD && name.size() <= MAX_FIELD && ZQ::CTarBall::IsSafeName(name))
            GetMd5Value(path, computed);
        if (computed.empty() || computed != DigestBytes(digestText)) {
            m_Logger.warn("%s(): The file[%s] md5 verify failed.", "ValidateMd5sFile", path.c_str());
            return false;
        }
    }
    return true;
}
