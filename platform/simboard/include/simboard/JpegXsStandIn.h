#pragma once
// The JPEG XS cores' codec on the simulated board. No JPEG XS codec is at
// hand off the board, so the encoder core's model codes each picture as a
// baseline JPEG (libavcodec's mjpeg, 4:2:2, full range: the samples pass
// through as they are) and the decoder core's model decodes that: the
// "codestream" the JPEG XS streams carry there is a JPEG. Like the core,
// the encoder holds every frame to the byte budget it was given: it codes
// with the quantiser that fitted the frame before, coarsens it until the
// frame fits and refines it again while frames come out well below the
// budget. Each object is for one thread at a time.

#include "simboard/PlanarPicture.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace SimBoard {

class JpegXsStandInEncoder {
public:
    static constexpr int FINEST = 2;
    static constexpr int COARSEST = 31;

    JpegXsStandInEncoder();
    ~JpegXsStandInEncoder();
    JpegXsStandInEncoder(const JpegXsStandInEncoder&) = delete;
    JpegXsStandInEncoder& operator=(const JpegXsStandInEncoder&) = delete;

    // The picture (format 18, Y_UV8, an even width) coded in at most budget
    // bytes; empty when it cannot be coded or even the coarsest quantiser
    // does not fit the budget (the frame is dropped).
    std::vector<uint8_t> Encode(const PlanarPicture& picture, size_t budget);
    // The quantiser the next frame starts with.
    int Quantiser() const { return m_Quantiser; }

private:
    bool Open(unsigned width, unsigned height);
    void Close();
    std::vector<uint8_t> Code(const PlanarPicture& picture, int quantiser);

    AVCodecContext* m_Context = nullptr;
    AVFrame* m_Frame = nullptr;
    AVPacket* m_Packet = nullptr;
    unsigned m_Width = 0, m_Height = 0;
    int64_t m_Pts = 0; // rising, as the codec wants it
    int m_Quantiser = FINEST + 2;
};

class JpegXsStandInDecoder {
public:
    JpegXsStandInDecoder();
    ~JpegXsStandInDecoder();
    JpegXsStandInDecoder(const JpegXsStandInDecoder&) = delete;
    JpegXsStandInDecoder& operator=(const JpegXsStandInDecoder&) = delete;

    // The picture of a codestream as format 18 (Y_UV8); false when it does
    // not decode to a 4:2:2 picture.
    bool Decode(const uint8_t* codestream, size_t size, PlanarPicture& picture);

private:
    AVCodecContext* m_Context = nullptr;
    AVFrame* m_Frame = nullptr;
    AVPacket* m_Packet = nullptr;
};

} // namespace SimBoard
