#pragma once
// A pcap capture file in memory (Ethernet link type) for a real peer such as
// tshark to decode: the file header, then one record per frame.

#include <string>

namespace TestSupport {

class PcapFile {
public:
    PcapFile()
    {
        // Magic, version 2.4, zone, accuracy, snapshot length, Ethernet.
        for (unsigned v : {0xa1b2c3d4u, 0x00040002u, 0u, 0u, 65535u, 1u})
            Le32(v);
    }
    // One Ethernet frame, stamped at time 0.
    void Append(const std::string& frame)
    {
        Le32(0);
        Le32(0);
        Le32(unsigned(frame.size()));
        Le32(unsigned(frame.size()));
        m_Data += frame;
    }
    const std::string& Data() const { return m_Data; }

private:
    void Le32(unsigned v)
    {
        for (int i = 0; i < 4; ++i)
            m_Data.push_back(char(v >> (8 * i)));
    }
    std::string m_Data;
};

} // namespace TestSupport
