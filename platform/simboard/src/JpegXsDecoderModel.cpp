/*
 * Decodes codestreams on a thread of its own, under the control of a register window. Push leaves
 * the newest codestream in a single slot; Run takes it, decodes it, presets the picture size in
 * the window and passes the picture to m_Show. The window lock and m_Lock are not held together
 * here.
 */
#include "simboard/JpegXsDecoderModel.h"

#include "simboard/SpareTime.h"

namespace SimBoard {

JpegXsDecoderModel::JpegXsDecoderModel(FpgaWindowModel& window, Show show)
    : m_Window(window), m_Show(std::move(show))
{
    m_Thread = std::thread([this] { Run(); });
}

JpegXsDecoderModel::~JpegXsDecoderModel()
{
    {
        std::lock_guard<std::mutex> l(m_Lock);
        m_Stop = true;
    }
    m_Stopping = true;
    SpareTime::Raise(m_Thread.native_handle());
    m_Wake.notify_all();
    m_Thread.join();
}

void JpegXsDecoderModel::Push(std::vector<uint8_t>&& codestream)
{
    if (!Running())
        return;
    {
        std::lock_guard<std::mutex> l(m_Lock);
        // A codestream still waiting is replaced, so a slow decoder drops old frames and builds no
        // queue.
        m_Next.swap(codestream);
        m_Waiting = true;
    }
    m_Wake.notify_all();
}

uint64_t JpegXsDecoderModel::Decoded() const
{
    std::lock_guard<std::mutex> l(m_Lock);
    return m_Decoded;
}

bool JpegXsDecoderModel::Running() const
{
    std::lock_guard<FpgaWindowModel> hold(m_Window);
    return m_Window.Peek(RUN_MODE) == RUN_DECODE && m_Window.Peek(RESET) == 0;
}

void JpegXsDecoderModel::Run()
{
    pthread_setname_np(pthread_self(), "SimJpegXsDec");
    std::vector<uint8_t> codestream;
    PlanarPicture picture;
    std::unique_lock<std::mutex> l(m_Lock);
    while (true) {
        m_Wake.wait(l, [this] { return m_Stop || m_Waiting; });
        if (m_Stop)
            return;
        codestream.swap(m_Next);
        m_Waiting = false;
        // Released for the decode, so Push and Decoded need not wait for it.
        l.unlock();
        bool decoded = false;
        // Asked again, as the registers may have changed since Push accepted the codestream.
        if (Running()) {
            SpareTime spare(m_Stopping);
            decoded = spare.Begin() && m_Decoder.Decode(codestream.data(), codestream.size(), picture);
        }
        if (decoded) {
            {
                std::lock_guard<FpgaWindowModel> hold(m_Window);
                m_Window.Preset(WIDTH, picture.width);
                m_Window.Preset(HEIGHT, picture.height);
            }
            m_Show(std::move(picture));
            // Gives the next decode a fresh picture after the move.
            picture = PlanarPicture{};
        }
        l.lock();
        if (decoded)
            ++m_Decoded;
    }
}

} // namespace SimBoard
