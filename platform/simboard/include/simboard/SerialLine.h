#pragma once
// A serial line of the simulated board: two pseudo-terminals joined by a
// relay thread, like a null-modem cable. The device end is linked at a board
// path (the unit's UART, "/dev/ttyUL2"), the other end at a second path
// ("/dev/ttyUL2.peer"), where a developer
// (`socat - FILE:<root>/dev/ttyUL2.peer,raw,echo=0`) or a test plays the
// serial device. Both ends start raw and stay open inside the model, so a
// user opening and closing either end never hangs the line up. Bytes pass
// unchanged in both directions; each direction buffers what the other end
// does not read yet. The links are removed when the model goes.

#include <string>
#include <thread>

namespace SimBoard {

class SerialLine {
public:
    SerialLine(const std::string& devicePath, const std::string& peerPath);
    ~SerialLine();
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    // False when the pseudo-terminals or the links could not be made.
    bool IsReady() const { return m_Ready; }

private:
    void Relay();

    std::string m_Links[2];
    int m_Master[2] = {-1, -1};
    int m_Slave[2] = {-1, -1};
    int m_Stop = -1;
    bool m_Ready = false;
    std::thread m_Thread;
};

} // namespace SimBoard
