#pragma once
// Named functors the framework's condition machinery calls: message builders
// ("quorlin.logmsg.<condition label>": the text to log and the transition
// for a condition's new value, 1 clear, 2 raised) and instance-name functors
// (the display name of a group's instance). They are registered by name at
// static initialisation.

#include "trm/TrmFunctor.h"

#include <string>

// A builder with one fixed text per value.
class PlainCondMsgBuilder : public TRM::CTrmFunctor {
public:
    TRM::CRet Execute(const TRM::CParam& args, TRM::CDataEngine& engine) override;

protected:
    PlainCondMsgBuilder(const char* clearText, const char* raisedText)
        : m_ClearText(clearText), m_RaisedText(raisedText) {}

private:
    const char* m_ClearText;
    const char* m_RaisedText;
};

class HdmiInputConnectionErrMsgBuilder : public PlainCondMsgBuilder {
public:
    HdmiInputConnectionErrMsgBuilder()
        : PlainCondMsgBuilder("HDMI Input Connection OK", "HDMI Input Connection Error") {}
};

class HdmiOutputConnectionErrMsgBuilder : public PlainCondMsgBuilder {
public:
    HdmiOutputConnectionErrMsgBuilder()
        : PlainCondMsgBuilder("HDMI Output Connection OK", "HDMI Output Connection Error") {}
};

class VideoDecodeNotDecodingCondMsgBuilder : public PlainCondMsgBuilder {
public:
    VideoDecodeNotDecodingCondMsgBuilder() : PlainCondMsgBuilder("Video Decoding", "Video Not Decoding") {}
};

// Names the codec and stream type from the IPMX stream row and records the
// text as the condition's `syscondName`.
class IpmxInputContinuityErrorCondMsgBuilder : public TRM::CTrmFunctor {
public:
    TRM::CRet Execute(const TRM::CParam& args, TRM::CDataEngine& engine) override;
};

// Names the encoder (".2" the AVC/HEVC encoder) and records the text as the
// condition's `syscondName`.
class VideoEncodeNotEncodingMsgBuilder : public TRM::CTrmFunctor {
public:
    TRM::CRet Execute(const TRM::CParam& args, TRM::CDataEngine& engine) override;
};

// An instance-name functor: answers its display name.
class InstNameFunctor : public TRM::CTrmFunctor {
public:
    TRM::CRet Execute(const TRM::CParam& args, TRM::CDataEngine& engine) override;

protected:
    explicit InstNameFunctor(const char* name) : m_Name(name) {}

private:
    const char* m_Name;
};

class HdmiInputInstFunctor : public InstNameFunctor {
public:
    HdmiInputInstFunctor() : InstNameFunctor("Hdmi Input") {}
};
class HdmiOutputInstFunctor : public InstNameFunctor {
public:
    HdmiOutputInstFunctor() : InstNameFunctor("Hdmi Output") {}
};
class VideoDecodeInstFunctor : public InstNameFunctor {
public:
    VideoDecodeInstFunctor() : InstNameFunctor("Video Decode") {}
};
class VideoEncodeInstFunctor : public InstNameFunctor {
public:
    VideoEncodeInstFunctor() : InstNameFunctor("Video Encode") {}
};
class IpmxInputInstFunctor : public InstNameFunctor {
public:
    IpmxInputInstFunctor() : InstNameFunctor("Ipmx Input") {}
};
