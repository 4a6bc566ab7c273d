#pragma once
// The codec unit's decoders as media-framework plug-ins: each holds a
// VcuDecoder of its codec and forwards to it. Nothing in the system creates
// them; the AVC/HEVC decoder component drives VcuDecoder directly.

#include "codecs/VcuDecoder.h"
#include "dlv/VideoDecoder.h"

template <typename Base, Vcu::Codec_e CODEC>
class VcuDecoderPlugin : public Base {
public:
    VcuDecoderPlugin() : m_Engine(CODEC) {}

    void Configure(const Dlv::VideoDecoder::Config_t& config) override { m_Engine.Configure(config); }
    void PutAu(const Dlv::VideoAccessUnit& unit) override { m_Engine.PutAu(unit); }
    void Subscribe(const ZQ::CFunctor<void(const Dlv::Picture&)>& f) override { m_Engine.Subscribe(f); }
    void Unsubscribe(const ZQ::CFunctor<void(const Dlv::Picture&)>& f) override { m_Engine.Unsubscribe(f); }
    void Drain() override { m_Engine.Drain(); }
    void AllowInputBlocking(bool allow) override { m_Engine.AllowInputBlocking(allow); }

    VcuDecoder& Engine() { return m_Engine; }

private:
    VcuDecoder m_Engine;
};

class VcuAvcDecoder : public VcuDecoderPlugin<Dlv::AvcDecoder, Vcu::CODEC_AVC> {};
class VcuHevcDecoder : public VcuDecoderPlugin<Dlv::HevcDecoder, Vcu::CODEC_HEVC> {};
