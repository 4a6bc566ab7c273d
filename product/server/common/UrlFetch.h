#pragma once
// Downloads of a file from a URL (http, https or ftp only) through libcurl,
// with the caller's number of tries against passing network trouble and a
// ten-second limit on a stalled connection, and the one expansion of a
// remote path with alternatives. Used by the firmware update, the EDID
// library and the NMOS node's remote profiles.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class UrlFetch {
public:
    // The sources of a remote path: prefix "{" alternatives "}" suffix (the
    // group from the first '{' to the next '}'; empty alternatives dropped);
    // a path without '{' is one source.
    struct RemoteSources {
        std::string fileName; // the text after the last '/'
        std::vector<std::string> urls;
        size_t alternatives = 0; // non-empty alternatives (no urls made when above the maximum)
    };
    static RemoteSources ParseRemotePath(const std::string& remotePath, size_t maxSources = SIZE_MAX);

    // libcurl's global state, set up once per process.
    static void InitCurl();

    // True for an http, https or ftp URL (the scheme in any case).
    static bool IsAllowedUrl(const std::string& url);
    // The text without the user and password part of every URL in it, for
    // logs.
    static std::string Redact(const std::string& url);

    // Downloads url into a new file of its own in dir (a board directory,
    // made when missing; the name begins with ".part-fetch-") and gives that
    // file's board path. Passing network trouble is tried again, up to tries
    // transfers in all. False (and no file left) when the URL is not
    // allowed, the transfer fails, the file would pass maxSize bytes, or
    // cancel becomes true.
    static bool Download(const std::string& url, const std::string& dir, uint64_t maxSize, int tries,
                         std::string& file, const std::atomic<bool>& cancel);
};
