#pragma once
// The codec unit's encoders as media-framework plug-ins: each holds a
// VcuEncoder of its codec and forwards to it; the delay subscriptions do
// nothing. Nothing in the system creates them; the AVC/HEVC encoder
// component drives VcuEncoder directly.

#include "codecs/VcuEncoder.h"
#include "dlv/VideoEncoder.h"

template <typename Base, Vcu::Codec_e CODEC>
class VcuEncoderPlugin : public Base {
public:
    VcuEncoderPlugin() : m_Engine(CODEC) {}

    void Configure(const Dlv::VideoEncoder::VideoEncoderConfig_t& config) override { m_Engine.Configure(config); }
    void Start() override { m_Engine.Start(); }
    void PutPicture(const Dlv::Picture& picture) override { m_Engine.PutPicture(picture); }
    void Subscribe(const ZQ::CFunctor<void(const Dlv::VideoAccessUnit&)>& f) override { m_Engine.Subscribe(f); }
    void Unsubscribe(const ZQ::CFunctor<void(const Dlv::VideoAccessUnit&)>& f) override { m_Engine.Unsubscribe(f); }
    void SubscribeDelay(const ZQ::CFunctor<void(const unsigned long&)>&) override {}
    void UnsubscribeDelay(const ZQ::CFunctor<void(const unsigned long&)>&) override {}
    void Drain() override { m_Engine.Drain(); }
    void AllowInputBlocking(bool allow) override { m_Engine.AllowInputBlocking(allow); }

    VcuEncoder& Engine() { return m_Engine; }

private:
    VcuEncoder m_Engine;
};

class VcuAvcEncoder : public VcuEncoderPlugin<Dlv::AvcEncoder, Vcu::CODEC_AVC> {};
class VcuHevcEncoder : public VcuEncoderPlugin<Dlv::HevcEncoder, Vcu::CODEC_HEVC> {};
