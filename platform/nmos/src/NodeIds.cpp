/*
 * Builds and parses the text forms of identifiers and TAI times: name-based UUIDs, dotted and
 * dashed hex, and "seconds:nanoseconds". The functions work on their arguments and the system
 * clock. Only NextVersion keeps state between calls, under its own mutex.
 */
#include "nmos/NodeIds.h"

#include "zq/ServiceBounds.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace Nmos {

namespace {

// The namespace of this node's names (a fixed version 4 UUID).
const unsigned char NAMESPACE[16] = {0x5c, 0x3e, 0x8a, 0x41, 0x97, 0x0d, 0x4b, 0x2e,
                                     0xa6, 0x1f, 0x3d, 0x70, 0x28, 0xc4, 0x9e, 0x53};

// TAI is ahead of UTC by the leap seconds since 1972.
constexpr long long TAI_OFFSET = 37;

// Gives -1 for a character that is not a hex digit, which the callers use as their test.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = char(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

} // namespace

// Hashes the namespace bytes followed by "mac/name" with SHA-1 and formats the first 16 of its 20
// bytes. Equal input gives the same UUID on every run; a change to the namespace, the separator or
// the letter case of mac changes the ids.
std::string NameUuid(const std::string& mac, const std::string& name)
{
    std::string text(reinterpret_cast<const char*>(NAMESPACE), sizeof NAMESPACE);
    text += mac + "/" + name;
    unsigned char hash[EVP_MAX_MD_SIZE] = {};
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), hash, &length, EVP_sha1(), nullptr);
    // Sets the version to 5 and, in the next line, the RFC variant bits: 0xff becomes 0x5f here
    // and 0xbf there.
    hash[6] = static_cast<unsigned char>((hash[6] & 0x0f) | 0x50);
    hash[8] = static_cast<unsigned char>((hash[8] & 0x3f) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", hash[0],
                  hash[1], hash[2], hash[3], hash[4], hash[5], hash[6], hash[7], hash[8], hash[9], hash[10],
                  hash[11], hash[12], hash[13], hash[14], hash[15]);
    return out;
}

// Writes the 32 hex digits as eight decimal numbers of 16 bits each: a UUID starting "0001000a-"
// starts "1.10.". Anything not in the 8-4-4-4-12 form gives an empty string.
std::string DottedId(const std::string& uuid)
{
    static const size_t DASHES[] = {8, 13, 18, 23};
    if (uuid.size() != 36)
        return "";
    std::string hex;
    for (size_t i = 0; i < uuid.size(); ++i) {
        const bool dash = i == DASHES[0] || i == DASHES[1] || i == DASHES[2] || i == DASHES[3];
        // Fails both for a missing dash and for one in the wrong place.
        if (dash != (uuid[i] == '-'))
            return "";
        if (!dash) {
            if (HexValue(uuid[i]) < 0)
                return "";
            hex += uuid[i];
        }
    }
    std::string dotted;
    for (size_t group = 0; group < 8; ++group) {
        unsigned value = 0;
        for (size_t k = 0; k < 4; ++k)
            value = value * 16 + unsigned(HexValue(hex[group * 4 + k]));
        dotted += (group ? "." : "") + std::to_string(value);
    }
    return dotted;
}

// Keeps the hex digits in lower case and drops all else: "00:1B:2c" with 6 digits gives
// "00-1b-2c". Any other digit count gives an empty string.
std::string HexPairs(const std::string& text, size_t digits)
{
    std::string hex;
    for (char c : text)
        if (HexValue(c) >= 0)
            hex += char(std::tolower(static_cast<unsigned char>(c)));
    if (hex.size() != digits)
        return "";
    std::string out;
    for (size_t i = 0; i < digits; i += 2)
        out += (i ? "-" : "") + hex.substr(i, 2);
    return out;
}

std::string GrandmasterId(const std::string& identity)
{
    const std::string id = HexPairs(identity, 16);
    // An identity without exactly 16 hex digits becomes eight "00" pairs, so the result is never
    // empty.
    return id.empty() ? HexPairs(std::string(16, '0'), 16) : id;
}

std::string TaiNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // The nanoseconds are a count without leading zeros: 5 ns is written ":5", not as a decimal
    // fraction.
    return std::to_string(now.tv_sec + TAI_OFFSET) + ":" + std::to_string(now.tv_nsec);
}

// Reads "10:500000000" as 10.5. Both parts need at least one digit, and a sign, space or second
// colon fails; seconds is then left unchanged. Nanoseconds may exceed a second: "1:2000000000"
// gives 3.
bool ParseTai(const std::string& text, long double& seconds)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() ||
        text.size() > ZQ::ServiceBounds::NMOS_TAI_TEXT_BYTES)
        return false;
    long double s = 0, ns = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == colon)
            continue;
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
        long double& part = i < colon ? s : ns;
        part = part * 10 + (text[i] - '0');
    }
    seconds = s + ns / 1e9L;
    return true;
}

// Returns TAI times that strictly increase within the process, even if the clock stands still or
// steps back. After 100:999999999 a clock that is not later gives 101:0.
std::string NextVersion()
{
    static std::mutex lock;
    static long long lastSeconds = 0, lastNanos = 0;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    long long seconds = now.tv_sec + TAI_OFFSET, nanos = now.tv_nsec;
    // The clock was read before the lock, so a thread that waited here may hold an older time than
    // the last one issued; the comparison corrects that as well.
    std::lock_guard<std::mutex> g(lock);
    if (seconds < lastSeconds || (seconds == lastSeconds && nanos <= lastNanos)) {
        seconds = lastSeconds;
        nanos = lastNanos + 1;
        if (nanos >= 1000000000) {
            ++seconds;
            nanos = 0;
        }
    }
    lastSeconds = seconds;
    lastNanos = nanos;
    return std::to_string(seconds) + ":" + std::to_string(nanos);
}

} // namespace Nmos
