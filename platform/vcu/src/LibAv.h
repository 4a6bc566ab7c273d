#pragma once
// What the software codecs share over libavcodec: its messages routed to the
// log, its error texts, and lines of 10-bit samples packed three to a 32-bit
// word (bits 0-9, 10-19, 20-29; the last word of a line may hold fewer).

#include <cstdint>
#include <string>

namespace Vcu::LibAv {

// From the first call on, libavcodec's warnings and errors go to the log
// category "qrl.vcu.libav", the rest is dropped.
void RouteLibraryLog();
std::string ErrorText(int code);

// Bytes of a packed line of samples.
inline uint32_t PackedLineSize(uint32_t samples) { return (samples + 2) / 3 * 4; }
void PackLine10(const uint16_t* in, uint8_t* out, uint32_t samples);
void UnpackLine10(const uint8_t* in, uint16_t* out, uint32_t samples);

} // namespace Vcu::LibAv
