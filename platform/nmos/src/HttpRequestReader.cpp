/*
 * Parses one HTTP/1.0 or 1.1 request at a time from bytes that arrive in pieces of any size,
 * within the configured limits. Feed drives a state machine from the request line through the
 * headers to a sized or chunked body, and the line handlers choose the next state. What they read
 * collects in m_Request, while a line cut off by the end of a piece waits in m_Line. Failures go
 * through Fail, which keeps an HTTP status and a text. After a finished or failed request, Reset
 * must run before the reader takes more bytes.
 */
#include "nmos/HttpRequestReader.h"

#include <algorithm>
#include <cstring>

namespace Nmos {

namespace {

// The bytes of a chunk-size line (with extensions) and of the line end
// after a chunk's data.
const size_t CHUNK_LINE_BYTES = 256;

bool IsTokenChar(char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    // strchr also finds the NUL that ends its string, so without the first test a NUL byte would
    // pass as a token character.
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken(const std::string& text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (!IsTokenChar(c))
            return false;
    return true;
}

char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

std::string LowerText(std::string text)
{
    for (char& c : text)
        c = Lower(c);
    return text;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = Lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string Trim(const std::string& text)
{
    size_t from = 0, to = text.size();
    while (from < to && IsBlank(text[from]))
        ++from;
    while (to > from && IsBlank(text[to - 1]))
        --to;
    return text.substr(from, to - from);
}

// The path of a request target with its %XX escapes decoded; false for a
// broken escape or a NUL.
bool DecodePath(const std::string& raw, std::string& path)
{
    path.clear();
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            path += raw[i];
            continue;
        }
        // Both digits must lie inside the text: "%41" passes with 0 + 2 < 3, while "%4" is
        // refused.
        if (i + 2 >= raw.size())
            return false;
        const int high = HexDigit(raw[i + 1]);
        const int low = HexDigit(raw[i + 2]);
        if (high < 0 || low < 0 || (high == 0 && low == 0))
            return false;
        path += char(high * 16 + low);
        i += 2;
    }
    return true;
}

} // namespace

// Names are stored in lower case, so the name must be given in lower case too. Of repeated headers
// the first one is found.
const std::string* HttpRequest_t::Header(const std::string& name) const
{
    for (const auto& h : headers)
        if (h.first == name)
            return &h.second;
    return nullptr;
}

// HTTP/1.1 keeps the connection by default, 1.0 only when asked to. A "close" option wins wherever
// it stands: "keep-alive, close" gives false.
bool HttpRequest_t::KeepAlive() const
{
    bool keep = minor >= 1;
    for (const auto& h : headers) {
        if (h.first != "connection")
            continue;
        size_t at = 0;
        while (at <= h.second.size()) {
            const size_t comma = h.second.find(',', at);
            const std::string option =
                LowerText(Trim(h.second.substr(at, comma == std::string::npos ? std::string::npos : comma - at)));
            if (option == "close")
                return false;
            if (option == "keep-alive")
                keep = true;
            if (comma == std::string::npos)
                break;
            at = comma + 1;
        }
    }
    return keep;
}

HttpRequestReader::HttpRequestReader(const Limits_t& limits) : m_Limits(limits)
{
}

void HttpRequestReader::Reset()
{
    m_State = LINE;
    m_Request = HttpRequest_t();
    m_Line.clear();
    m_Started = false;
    m_Skipped = 0;
    m_HeaderBytes = 0;
    m_HeaderCount = 0;
    m_Remaining = 0;
    m_Continue = false;
    m_Status = 0;
    m_Error.clear();
}

// Turns false as soon as body data is stored, since a client that already sends its body no longer
// waits for the interim reply.
bool HttpRequestReader::WantsContinue() const
{
    return m_Continue && (m_State == BODY || m_State == CHUNK_SIZE) && m_Request.body.empty();
}

// Moves to BROKEN, so later Feed calls return FAILED until Reset. The handlers return !Fail(...),
// which is false only as long as FAILED is not zero.
HttpRequestReader::Result_e HttpRequestReader::Fail(int status, const std::string& error)
{
    m_State = BROKEN;
    m_Status = status;
    m_Error = error;
    m_Line.clear();
    return FAILED;
}

// Sets used to the number of bytes taken. DONE can leave bytes over that belong to the next
// request, so the caller must keep the data from used on; MORE means that all of it was taken.
HttpRequestReader::Result_e HttpRequestReader::Feed(const char* data, size_t size, size_t& used)
{
    used = 0;
    if (m_State == COMPLETE)
        return DONE;
    if (m_State == BROKEN)
        return FAILED;
    size_t at = 0;
    while (at < size && m_State != COMPLETE && m_State != BROKEN) {
        m_Started = true;
        if (m_State == BODY || m_State == CHUNK_DATA) {
            // m_Remaining is above zero here, as both body states are entered only with a positive
            // size, so each pass makes progress.
            const size_t take = std::min(m_Remaining, size - at);
            m_Request.body.append(data + at, take);
            at += take;
            m_Remaining -= take;
            if (m_Remaining == 0)
                m_State = m_State == BODY ? COMPLETE : CHUNK_END;
            continue;
        }
        // A line: the part up to its LF, kept until it is whole.
        const void* lf = std::memchr(data + at, '\n', size - at);
        const size_t take = lf ? size_t(static_cast<const char*>(lf) - (data + at)) + 1 : size - at;
        // Counts the stored part and the line end too. An overlong line is thus refused before
        // more of it is stored, even if its LF never comes.
        const size_t length = m_Line.size() + take;
        // A limit failure below returns with used at the start of this piece, of which nothing was
        // taken.
        used = at;
        if (m_State == LINE && length > m_Limits.lineBytes)
            return Fail(414, "request line above " + std::to_string(m_Limits.lineBytes) + " bytes");
        if ((m_State == HEADERS || m_State == TRAILERS) && m_HeaderBytes + length > m_Limits.headerBytes)
            return Fail(431, "header lines above " + std::to_string(m_Limits.headerBytes) + " bytes");
        if ((m_State == CHUNK_SIZE || m_State == CHUNK_END) && length > CHUNK_LINE_BYTES)
            return Fail(400, "chunk line too long");
        m_Line.append(data + at, take);
        at += take;
        if (!lf)
            break;
        m_Line.pop_back();
        // A bare LF ends a line just as CR LF does.
        if (!m_Line.empty() && m_Line.back() == '\r')
            m_Line.pop_back();
        const std::string line = std::move(m_Line);
        m_Line.clear();
        bool ok = true;
        switch (m_State) {
        case LINE:
            if (line.empty()) {
                // Empty lines ahead of a request are tolerated, but their bytes add up across
                // lines, so an endless run of them fails.
                m_Skipped += length;
                if (m_Skipped > m_Limits.lineBytes)
                    ok = !Fail(400, "empty lines instead of a request");
            } else {
                ok = RequestLine(line);
            }
            break;
        case HEADERS:
            m_HeaderBytes += length;
            ok = line.empty() ? HeadersDone() : HeaderLine(line);
            break;
        case CHUNK_SIZE:
            ok = ChunkSize(line);
            break;
        case CHUNK_END:
            if (line.empty())
                m_State = CHUNK_SIZE;
            else
                ok = !Fail(400, "chunk data longer than its size");
            break;
        case TRAILERS:
            // Trailer fields are read within the header bounds and dropped.
            m_HeaderBytes += length;
            if (line.empty())
                m_State = COMPLETE;
            else if (++m_HeaderCount > m_Limits.headerLines)
                ok = !Fail(431, "more than " + std::to_string(m_Limits.headerLines) + " header lines");
            break;
        default:
            break;
        }
        if (!ok) {
            used = at;
            return FAILED;
        }
    }
    used = at;
    if (m_State == BROKEN)
        return FAILED;
    return m_State == COMPLETE ? DONE : MORE;
}

// Needs exactly two spaces. In "GET /x?y=1 HTTP/1.1" they are at 3 and 10, so the target is the 6
// characters from 4 on, giving the path "/x" and the query "y=1".
bool HttpRequestReader::RequestLine(const std::string& line)
{
    const size_t first = line.find(' ');
    const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (second == std::string::npos || line.find(' ', second + 1) != std::string::npos)
        return !Fail(400, "the request line is not \"method target version\"");
    HttpRequest_t& r = m_Request;
    r.method = line.substr(0, first);
    const std::string target = line.substr(first + 1, second - first - 1);
    const std::string version = line.substr(second + 1);
    if (!IsToken(r.method))
        return !Fail(400, "not a method");
    if (version.size() != 8 || version.compare(0, 5, "HTTP/") != 0 || !IsDigit(version[5]) || version[6] != '.' ||
        !IsDigit(version[7]))
        return !Fail(400, "not an HTTP version");
    if (version[5] != '1' || (version[7] != '0' && version[7] != '1'))
        return !Fail(505, "HTTP version " + version.substr(5) + " is not served");
    r.minor = version[7] - '0';
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned, they fail the second.
    for (char c : target)
        if (c <= ' ' || c >= 0x7f || c == '#')
            return !Fail(400, "the request target holds a character not allowed");
    if (target == "*" && r.method == "OPTIONS") {
        r.path = target;
    } else {
        if (target.empty() || target[0] != '/')
            return !Fail(400, "the request target is not a path");
        // Splitting before decoding keeps an escaped question mark (%3F) in the path. The query is
        // stored undecoded.
        const size_t question = target.find('?');
        if (!DecodePath(target.substr(0, question), r.path))
            return !Fail(400, "the request path holds a broken escape");
        if (question != std::string::npos)
            r.query = target.substr(question + 1);
    }
    m_State = HEADERS;
    return true;
}

// Feed passes only non-empty lines, so line[0] exists. The name is not trimmed, so a blank before
// the colon fails the token test.
bool HttpRequestReader::HeaderLine(const std::string& line)
{
    if (IsBlank(line[0]))
        return !Fail(400, "folded header line");
    if (++m_HeaderCount > m_Limits.headerLines)
        return !Fail(431, "more than " + std::to_string(m_Limits.headerLines) + " header lines");
    const size_t colon = line.find(':');
    if (colon == std::string::npos || !IsToken(line.substr(0, colon)))
        return !Fail(400, "not a header line");
    const std::string value = Trim(line.substr(colon + 1));
    for (char c : value)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
            return !Fail(400, "a header value holds a control character");
    m_Request.headers.emplace_back(LowerText(line.substr(0, colon)), value);
    return true;
}

bool HttpRequestReader::HeadersDone()
{
    bool chunked = false, sized = false;
    size_t length = 0;
    for (const auto& h : m_Request.headers) {
        if (h.first == "transfer-encoding") {
            // Only a single "chunked" is accepted; "gzip, chunked" or a second Transfer-Encoding
            // header ends in 501.
            if (chunked || LowerText(h.second) != "chunked")
                return !Fail(501, "transfer coding " + h.second + " is not served");
            chunked = true;
        } else if (h.first == "content-length") {
            size_t digits = 0, value = 0;
            for (char c : h.second) {
                if (c < '0' || c > '9')
                    return !Fail(400, "Content-Length is not a number");
                // Leading zeros are not counted, so "007" has one digit. Nineteen digits still fit
                // in 64 bits, so value cannot wrap there before the limit is checked.
                if (digits || c != '0')
                    ++digits;
                if (digits > 19)
                    return !Fail(413, "body above " + std::to_string(m_Limits.bodyBytes) + " bytes");
                value = value * 10 + size_t(c - '0');
            }
            // A repeated Content-Length is accepted only if it gives the same number.
            if (h.second.empty() || (sized && value != length))
                return !Fail(400, "Content-Length is not one number");
            sized = true;
            length = value;
        }
    }
    if (chunked && sized)
        return !Fail(400, "both Content-Length and Transfer-Encoding");
    if (length > m_Limits.bodyBytes)
        return !Fail(413, "body above " + std::to_string(m_Limits.bodyBytes) + " bytes");
    const std::string* expect = m_Request.Header("expect");
    m_Continue = expect && m_Request.minor >= 1 && LowerText(*expect) == "100-continue";
    if (chunked) {
        m_State = CHUNK_SIZE;
    } else if (length > 0) {
        m_Remaining = length;
        m_State = BODY;
    } else {
        m_State = COMPLETE;
    }
    return true;
}

bool HttpRequestReader::ChunkSize(const std::string& line)
{
    size_t at = 0, digits = 0, size = 0;
    for (; at < line.size() && HexDigit(line[at]) >= 0; ++at) {
        // Eight significant digits reach at most 0xffffffff, which keeps size from overflowing;
        // "001a" counts two digits and gives 26.
        if (digits || line[at] != '0')
            ++digits;
        if (digits > 8)
            return !Fail(413, "body above " + std::to_string(m_Limits.bodyBytes) + " bytes");
        size = size * 16 + size_t(HexDigit(line[at]));
    }
    while (at < line.size() && IsBlank(line[at]))
        ++at;
    if (at == 0 || (at < line.size() && line[at] != ';'))
        return !Fail(400, "not a chunk size");
    // Each chunk passes this test before its data is stored, so the body never outgrows bodyBytes
    // and the subtraction cannot wrap. With a limit of 100 and 90 bytes stored, a chunk of 11 is
    // refused.
    if (size > m_Limits.bodyBytes - m_Request.body.size())
        return !Fail(413, "body above " + std::to_string(m_Limits.bodyBytes) + " bytes");
    if (size == 0) {
        m_State = TRAILERS;
    } else {
        m_Remaining = size;
        m_State = CHUNK_DATA;
    }
    return true;
}

} // namespace Nmos
