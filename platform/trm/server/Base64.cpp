/*
 * Converts between binary strings and base64 text with OpenSSL's block calls, checking the padding
 * itself and trimming each result to its real length.
 */
#include "Base64.h"

#include <openssl/evp.h>

namespace TRM {
namespace Base64 {

std::string Encode(const std::string& data)
{
    // One byte more than the text, for the NUL that EVP_EncodeBlock appends: 4 bytes of data need
    // 9, and the resize keeps 8.
    std::string text(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]),
                                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

bool Decode(const std::string& text, std::string& data)
{
    // Cleared first, so every refusal below leaves data empty.
    data.clear();
    if (text.empty())
        return true;
    if (text.size() % 4 != 0)
        return false;
    // Padding only closes the text: "xx==" or "xxx=" as its last group.
    const size_t pad = text.size() - text.find_last_not_of('=') - 1;
    // "ab=c" fails on the second test; "====" gives a pad of 4 through unsigned wrap-around and
    // fails on the first.
    if (pad > 2 || text.find('=') < text.size() - pad)
        return false;
    std::string out(text.size() / 4 * 3 + 1, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        return false;
    // EVP_DecodeBlock counts the padding as data bytes.
    size_t size = static_cast<size_t>(n);
    // "TQ==" decodes to 3 bytes, and the two checks leave 1.
    if (text[text.size() - 1] == '=')
        --size;
    if (text[text.size() - 2] == '=')
        --size;
    out.resize(size);
    data.swap(out);
    return true;
}

} // namespace Base64
} // namespace TRM
