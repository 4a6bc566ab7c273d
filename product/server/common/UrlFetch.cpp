/*
 * Fetches a remote file into a uniquely named temporary file and expands remote paths that list
 * alternatives. Download checks the scheme, creates the file and runs Transfer once or more, from
 * an empty file each time. During a transfer libcurl calls back into WriteBlock, which keeps the
 * size limit, and CheckCancel, which watches the caller's flag; IsPassing then decides whether
 * another try makes sense. The URL is logged only in redacted form. ParseRemotePath stands apart
 * and does no network access.
 */
#include "common/UrlFetch.h"

#include "sys/Root.h"
#include "zq/Fs.h"

#include <curl/curl.h>
#include <log4cpp/Category.hh>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

const char* const ALLOWED_PROTOCOLS = "http,https,ftp";
const long TIMEOUT_S = 10;

log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("qrl.urlfetch");
}

std::string Scheme(const std::string& url)
{
    const size_t end = url.find("://");
    if (end == std::string::npos)
        return std::string();
    std::string scheme = url.substr(0, end);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme;
}

// The file being written and what it may still take.
struct Sink {
    FILE* file;
    uint64_t written;
    uint64_t maxSize;
};

size_t WriteBlock(char* data, size_t size, size_t count, void* sinkPtr)
{
    Sink& sink = *static_cast<Sink*>(sinkPtr);
    const uint64_t bytes = static_cast<uint64_t>(size) * count;
    // written never exceeds maxSize, so the subtraction cannot wrap. With maxSize 100 and 90 bytes
    // written, a block of 10 is taken and one of 11 is refused.
    if (bytes > sink.maxSize - sink.written)
        return 0; // too large: the transfer ends with a write error
    sink.written += bytes;
    // With an item size of 1 the result is a byte count, so a short write differs from what
    // libcurl handed over and fails the transfer.
    return std::fwrite(data, 1, bytes, sink.file);
}

int CheckCancel(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0;
}

// Network trouble that another try may overcome; refusals, missing files
// and local errors are final.
bool IsPassing(CURLcode rc)
{
    switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
        return true;
    default:
        return false;
    }
}

CURLcode Transfer(const std::string& url, Sink& sink, const std::atomic<bool>& cancel)
{
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl)
        return CURLE_FAILED_INIT;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, ALLOWED_PROTOCOLS);
    // Redirects are held to the same schemes, so an answer cannot lead the transfer to, say, a
    // file: URL.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, ALLOWED_PROTOCOLS);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // HTTP answers of 400 and above fail the transfer; otherwise the error page would be stored as
    // the file.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, TIMEOUT_S);
    // The total time has no limit; only 10 seconds below 1 byte per second end a transfer, so a
    // large file on a slow link can finish.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, TIMEOUT_S);
    // Stops early when the server announces a larger size; without an announced size WriteBlock
    // still enforces the limit. The value is capped because curl_off_t is signed.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min<uint64_t>(sink.maxSize, INT64_MAX)));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBlock);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, CheckCancel);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&cancel));
    return curl_easy_perform(c);
}

} // namespace

void UrlFetch::InitCurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool UrlFetch::IsAllowedUrl(const std::string& url)
{
    const std::string scheme = Scheme(url);
    return scheme == "http" || scheme == "https" || scheme == "ftp";
}

std::string UrlFetch::Redact(const std::string& url)
{
    // Every "scheme://" starts an authority that ends at the next '/', '?'
    // or '#'; whatever comes before its last '@' is user and password.
    std::string shown = url;
    for (size_t at = shown.find("://"); at != std::string::npos; at = shown.find("://", at + 3)) {
        const size_t host = at + 3;
        const size_t end = std::min(shown.find_first_of("/?#", host), shown.size());
        const size_t user = shown.rfind('@', end - 1);
        if (end > host && user != std::string::npos && user >= host)
            shown.erase(host, user + 1 - host);
    }
    return shown;
}

bool UrlFetch::Download(const std::string& url, const std::string& dir, uint64_t maxSize, int tries,
                        std::string& file, const std::atomic<bool>& cancel)
{
    const std::string shown = Redact(url);
    if (!IsAllowedUrl(url)) {
        Log().warn("refusing %s: only http, https and ftp are fetched", shown.c_str());
        return false;
    }
    InitCurl();
    ZQ::CFs::MkDir(dir);
    std::string host = Sys::Path(dir);
    if (host.empty() || host.back() != '/')
        host += '/';
    const size_t nameAt = host.size();
    host += ".part-fetch-XXXXXX";
    // mkstemp replaces the six X in place, so host then holds the real name, which is cut out
    // again at nameAt for the returned path.
    const int fd = ::mkstemp(&host[0]);
    if (fd < 0) {
        Log().error("cannot make a file in %s for %s", dir.c_str(), shown.c_str());
        return false;
    }
    FILE* out = ::fdopen(fd, "wb");
    if (!out) {
        ::close(fd);
        ::unlink(host.c_str());
        return false;
    }
    CURLcode rc = CURLE_OK;
    for (int attempt = 1; attempt <= std::max(tries, 1); ++attempt) {
        Log().debug("fetch %s (try %d)", shown.c_str(), attempt);
        // rewind first flushes what stdio still holds from the last try; truncating before it
        // would let those old bytes land in the emptied file.
        std::rewind(out);
        if (::ftruncate(fd, 0) != 0) {
            rc = CURLE_WRITE_ERROR;
            break;
        }
        Sink sink{out, 0, maxSize};
        rc = Transfer(url, sink, cancel);
        if (rc == CURLE_OK || cancel || !IsPassing(rc) || attempt >= tries)
            break;
        // Pauses one second in ten steps, so that a cancel is noticed within about 100 ms.
        for (int i = 0; i < 10 && !cancel; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const bool written = std::fflush(out) == 0 && ::fsync(fd) == 0;
    std::fclose(out);
    if (rc != CURLE_OK || !written || cancel) {
        Log().warn("cannot fetch %s: %s", shown.c_str(), rc != CURLE_OK ? curl_easy_strerror(rc) : "not written");
        ::unlink(host.c_str());
        return false;
    }
    file = (dir.back() == '/' ? dir : dir + "/") + host.substr(nameAt);
    return true;
}

UrlFetch::RemoteSources UrlFetch::ParseRemotePath(const std::string& remotePath, size_t maxSources)
{
    RemoteSources sources;
    const size_t slash = remotePath.rfind('/');
    sources.fileName = slash == std::string::npos ? remotePath : remotePath.substr(slash + 1);
    const size_t open = remotePath.find('{');
    if (open == std::string::npos) {
        if (!remotePath.empty())
            sources.urls.push_back(remotePath);
        sources.alternatives = sources.urls.size();
        return sources;
    }
    const size_t close = remotePath.find('}', open);
    const std::string prefix = remotePath.substr(0, open);
    const std::string suffix = close == std::string::npos ? std::string() : remotePath.substr(close + 1);
    std::istringstream list(remotePath.substr(open + 1, close == std::string::npos ? std::string::npos
                                                                                      : close - open - 1));
    std::string alternative;
    while (std::getline(list, alternative, ','))
        sources.alternatives += alternative.empty() ? 0 : 1;
    // Too many: counted, not made (each is the whole path again).
    if (sources.alternatives > maxSources)
        return sources;
    // The counting pass left the stream in a failed state; unless that is cleared, the second pass
    // reads nothing.
    list.clear();
    list.seekg(0);
    while (std::getline(list, alternative, ',')) {
        if (!alternative.empty())
            sources.urls.push_back(prefix + alternative + suffix);
    }
    return sources;
}
