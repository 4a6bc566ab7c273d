#pragma once
// The records the NMOS node and the NMOS library exchange: the node's
// general configuration, the device, sender and receiver descriptions, and
// what the library reports back (connection results, peer units, private
// control messages, PTP status). Plain copyable values.

#include "zq/IpAddress.h"
#include "zq/MacAddress.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Nmos {

// How a record is handed to the library.
enum Update_e { UPDATE_ADD = 0, UPDATE_REMOVE = 1, UPDATE_UPDATE = 2 };

// 0 errors, 1 warnings, 2 info, 3 and above debug.
using NmosLogLevel = unsigned;

// Tag name to its texts.
using Tags = std::map<std::string, std::vector<std::string>>;

struct GeneralConfig_t {
    struct EthNic_t {
        std::string name;
        std::string alias;
        ZQ::CMacAddress mac;
        ZQ::CIpAddress ip;
    };
    struct Clock_t {
        std::string name;
        int kind = 0;
    };

    std::string hostName;
    uint16_t httpPort = 8181;
    std::string nodeName;
    uint16_t registryPort = 8181;
    std::string registryAddress = "host";
    int32_t registrationMode = 0;
    uint8_t ptpDomain = 127;
    std::string primaryInterface = "undefined";
    bool multicastDns = true;
    bool unicastDns = true;
    bool auxFlag = true;
    std::string unicastDomain = "auto";
    std::string auxMode = "auto";
    std::vector<EthNic_t> nics;
    std::vector<Clock_t> clocks;
};

struct Device_t {
    std::string device;
    std::string label;
    std::string hostName;
    Tags tags;
};

// One transport leg of a sender or receiver.
struct ConnectionConfig_t {
    uint8_t payloadType = 0;
    uint16_t sourcePort = 0;
    ZQ::CIpAddress address = ZQ::CIpAddress("0.0.0.0");
    uint16_t port = 0;
    bool enable = true;
};

struct VideoSender_t {
    std::string device;
    std::string label;
    uint32_t width = 1920;
    uint32_t height = 1080;
    uint32_t frameRate = 3;
    uint32_t sampling = 1;
    uint32_t colorimetry = 1;
    uint8_t bitDepth = 8;
    bool interlaced = false;
    bool hdr = false;
    ConnectionConfig_t connection[2];
    std::string interfaceName[2];
    uint32_t codingType = 1;
    uint32_t bitrate = 0;
    uint8_t groupFlag1 = 0;
    uint8_t groupFlag2 = 0;
    uint8_t groupFlag3 = 0;
    std::string profile;
    std::string level;
    std::string sublevel;
    uint32_t measuredClock = 0;
    uint32_t vtotal = 0;
    uint32_t htotal = 0;
    Tags tags;
};

struct AudioSender_t {
    std::string device;
    std::string label;
    uint32_t code1 = 2;
    uint32_t sampleRate = 48000;
    uint16_t bitDepth = 24;
    uint8_t channelCount = 16;
    uint16_t packetTime = 125;
    uint32_t code2 = 2;
    ConnectionConfig_t connection[2];
    std::string interfaceName[2];
    uint8_t groupFlag1 = 0;
    uint8_t groupFlag2 = 0;
    uint32_t measuredSampleRate = 0;
    Tags tags;
};

struct AncSender_t {
    std::string device;
    std::string label;
    ConnectionConfig_t connection[2];
    std::string interfaceName[2];
    Tags tags;
};

struct VideoReceiver_t {
    std::string device;
    std::string label;
    uint32_t width = 1920;
    uint32_t height = 1080;
    uint32_t frameRate = 3;
    uint32_t sampling = 1;
    uint32_t colorimetry = 1;
    uint8_t bitDepth = 8;
    bool interlaced = false;
    ConnectionConfig_t connection[2];
    std::string interfaceName[2];
    Tags tags;
};

struct AudioReceiver_t {
    std::string device;
    std::string label;
    uint32_t code1 = 2;
    uint32_t sampleRate = 48000;
    uint16_t bitDepth = 24;
    uint8_t channelCount = 4;
    uint16_t packetTime = 125;
    ConnectionConfig_t connection[2];
    std::string interfaceName[2];
    Tags tags;
};

struct AncReceiver_t {
    std::string device;
    std::string label;
    ConnectionConfig_t connection[2];
    std::string interfaceName[2];
    Tags tags;
};

// What the library reports.
struct NmosBroadcaster {
    struct PtpStatus_t {
        bool locked = false;
        std::string clockIdentity;
    };

    struct Leg_t {
        std::string address;
        uint16_t port = 0;
        bool enabled = true; // the leg's rtp_enabled
    };
    // A connection result for one of the unit's senders or receivers.
    struct ResourceStatus_t {
        std::string id;
        bool enabled = false;
        std::string peerId;
        std::vector<Leg_t> senderLegs;
        std::vector<Leg_t> receiverLegs;
    };

    struct TransportParam_t {
        int32_t port = 0;
        std::string ip;
        std::string mac;
    };
    struct StreamInfo_t {
        std::string id;
        std::string deviceId;
        int32_t kind = 0;
        int32_t codec = 0;
        std::vector<TransportParam_t> transports;
    };
    struct DeviceInfo_t {
        std::string ip;
        std::string name;
        std::vector<std::string> deviceIds;
        int32_t port = 0;
        int32_t senderCount = 0;
        int32_t receiverCount = 0;
        std::vector<StreamInfo_t> senders;
        std::vector<StreamInfo_t> receivers;
        std::map<std::string, std::string> tags;
        std::string version;
    };
    // Every peer unit the library knows, by device key.
    struct P2pStatus_t {
        std::map<std::string, DeviceInfo_t> devices;
    };

    // A private-control message a peer sent.
    struct PrivateCtlStatus_t {
        std::string message;
    };
};

} // namespace Nmos
