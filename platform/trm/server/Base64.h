#pragma once
// Base64 text of binary data (the upload chunks of the client protocol).

#include <string>

namespace TRM {
namespace Base64 {

std::string Encode(const std::string& data);
// False when the text is not base64.
bool Decode(const std::string& text, std::string& data);

} // namespace Base64
} // namespace TRM
