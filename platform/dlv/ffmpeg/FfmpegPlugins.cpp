// The plug-in loader and the plug-in set "ffmpeg": the picture scaler on
// libswscale.

#include "dlv/PictureScaler.h"
#include "dlv/Plugin.h"

#include "SwsPicture.h"

#include <mutex>

namespace Dlv {

namespace {

// The lock covers both the wanted output and the converter, because SwsPicture replaces its cached
// context during a conversion. A new output thus takes effect between two pictures.
class FfmpegPictureScaler : public PictureScaler {
public:
    void SetOutput(uint64_t width, uint64_t height, const PictureInfo_t::PixelFormat_t& format) override
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Output.width = width;
        m_Output.height = height;
        m_Output.pixelFormat = format;
    }

    bool PutPicture(const Picture& picture) override
    {
        Picture scaled;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            if (!m_Sws.Convert(picture, m_Output, scaled))
                return false;
        }
        // Delivered after the lock is released: the mutex is not recursive, so a receiver that
        // calls SetOutput from here would otherwise deadlock.
        Deliver(scaled);
        return true;
    }

private:
    std::mutex m_Lock;
    PictureInfo_t m_Output;
    SwsPicture m_Sws;
};

class FfmpegScalerRegistrar : public IPluginRegistrar<PictureScaler> {
public:
    std::string GetName() const override { return "ffmpeg"; }
    std::unique_ptr<PictureScaler> Create() const override { return std::make_unique<FfmpegPictureScaler>(); }
};

void LoadFfmpeg()
{
    // Static, because the factory is handed the address of this object, which has to outlive the
    // call.
    static const FfmpegScalerRegistrar scaler;
    PluginFactory<PictureScaler>::Instance().Register(&scaler);
}

struct PluginSet_t {
    const char* name;
    void (*load)();
};
const PluginSet_t PLUGIN_SETS[] = {
    {"ffmpeg", &LoadFfmpeg},
};

} // namespace

Plugin& Plugin::Instance()
{
    static Plugin plugin;
    return plugin;
}

// Loads a set once: the name is recorded after its loader ran, and a repeated call returns true
// without registering again. The lock is held during the load, so a loader must not call
// Initialize. An unknown name gives false.
bool Plugin::Initialize(const std::string& name)
{
    std::lock_guard<std::mutex> g(m_Lock);
    if (m_Loaded.count(name))
        return true;
    for (const auto& set : PLUGIN_SETS) {
        if (name == set.name) {
            set.load();
            m_Loaded.insert(name);
            return true;
        }
    }
    return false;
}

} // namespace Dlv
