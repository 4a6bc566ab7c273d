#pragma once
// The framework's video decoders; here their generic configuration record,
// from which the configurations of particular decoders derive. It holds
// nothing of its own.

namespace Dlv {

class VideoDecoder {
public:
    struct Config_t {
        Config_t() = default;
        Config_t(const Config_t&) = default;
        Config_t& operator=(const Config_t&) = default;
        virtual ~Config_t() = default;
    };
};

} // namespace Dlv
