/*
 * Turns a condition's new value into a log text with a transition code, and answers fixed display
 * names. The message builders read their arguments, prepare a clear and a raised text and leave
 * the choice to SetMessage. The two builders that compose their text at run time then hand the
 * chosen one to WriteSyscondName, which stores it in the data engine. The static creators at the
 * end bind each functor class to the name it is looked up by.
 */
#include "core/CondMsgBuilders.h"

#include "trm/DataEngine.h"

namespace {

// Values and transitions are numbered differently: value 1 answers transition 2 and value 2
// answers transition 3, so one must not be passed on as the other.
enum CondValue_e { COND_CLEAR = 1, COND_RAISED = 2 };
enum Transition_e { TRANSITION_CLEARED = 2, TRANSITION_RAISED = 3 };

// Fills "msg" and "transition" for a condition value; false (and nothing
// filled) for any other value.
bool SetMessage(TRM::CRet& ret, int32_t newVal, const std::string& clearText, const std::string& raisedText)
{
    if (newVal == COND_CLEAR) {
        ret.GetValue()["msg"] = clearText;
        ret.GetValue()["transition"] = TRM::CParam(static_cast<int>(TRANSITION_CLEARED));
        return true;
    }
    if (newVal == COND_RAISED) {
        ret.GetValue()["msg"] = raisedText;
        ret.GetValue()["transition"] = TRM::CParam(static_cast<int>(TRANSITION_RAISED));
        return true;
    }
    // Reached by any value but 1 and 2, including the default 0 the builders give to the
    // conversion of `newVal`. The false result keeps them from recording a display text.
    ret.SetFailure("");
    return false;
}

// Records the message as the display text of the condition, on the server's
// own engine only.
void WriteSyscondName(TRM::CDataEngine& engine, const std::string& label, const std::string& instText,
                      const std::string& msg)
{
    // The cast gives null for any other kind of engine; the caller's message is still returned,
    // only the recording is skipped.
    auto* server = dynamic_cast<TRM::CServerDataEngine*>(&engine);
    if (!server || msg.empty())
        return;
    // The instance text is appended with no separator added here. It keeps two instances of the
    // same condition label apart.
    const std::string inst = TRM::COid::Format("v", label).OidStr() + instText;
    server->UpdateVar("syscondName", TRM::COid(inst), msg, false, TRM::CParam(TRM::CParam::TYPE_STRING), true);
}

} // namespace

TRM::CRet PlainCondMsgBuilder::Execute(const TRM::CParam& args, TRM::CDataEngine&)
{
    TRM::CRet ret;
    // The result can be ignored because SetMessage has already put the failure into `ret`.
    SetMessage(ret, args["newVal"].ToInt32(0), m_ClearText, m_RaisedText);
    return ret;
}

TRM::CRet IpmxInputContinuityErrorCondMsgBuilder::Execute(const TRM::CParam& args, TRM::CDataEngine& engine)
{
    TRM::CRet ret;
    const int32_t newVal = args["newVal"].ToInt32(0);
    const std::string label = args["label"].ToString("");
    const TRM::COid inst(args["inst"].ToString(""));

    // Video is the fallback for any digit other than 2 and 3, just as JPEG XS is for the codec.
    // With digit 0 equal to 2, digit 2 equal to 3 and a new value of 2, the text is "VCU Data
    // Input RTP Continuity Bad" and the transition 3.
    const char* type = "Video ";
    if (inst.GetDigitL(2) == 2)
        type = "Audio ";
    else if (inst.GetDigitL(2) == 3)
        type = "Data ";
    const std::string codec = inst.GetDigitL(0) == 2 ? "VCU " : "JPEG XS ";
    const std::string prefix = codec + type;
    if (SetMessage(ret, newVal, prefix + "Input RTP Continuity Good", prefix + "Input RTP Continuity Bad"))
        WriteSyscondName(engine, label, inst.OidStr(), ret.GetValue()["msg"].ToString(""));
    return ret;
}

TRM::CRet VideoEncodeNotEncodingMsgBuilder::Execute(const TRM::CParam& args, TRM::CDataEngine& engine)
{
    TRM::CRet ret;
    const int32_t newVal = args["newVal"].ToInt32(0);
    const std::string label = args["label"].ToString("");
    const std::string instText = args["inst"].ToString("");
    // This is a comparison of the whole text, leading dot included, so every instance text other
    // than exactly ".2" is named JPEG XS.
    const std::string codec = instText == ".2" ? "H.26x " : "JPEG XS ";
    if (SetMessage(ret, newVal, codec + "Video Encoding", codec + "Video Not Encoding"))
        WriteSyscondName(engine, label, instText, ret.GetValue()["msg"].ToString(""));
    return ret;
}

TRM::CRet InstNameFunctor::Execute(const TRM::CParam&, TRM::CDataEngine&)
{
    return TRM::CRet::Ok(TRM::CParam(m_Name));
}

// Registered in this order at start-up; the first registration of a name wins.
static const TRM::CTrmFunctorCreator<HdmiInputConnectionErrMsgBuilder>
    s_HdmiInputConnectionErr("quorlin.logmsg.hdmiinputConnectionErrCond");
static const TRM::CTrmFunctorCreator<HdmiOutputConnectionErrMsgBuilder>
    s_HdmiOutputConnectionErr("quorlin.logmsg.hdmioutputConnectionErrCond");
static const TRM::CTrmFunctorCreator<HdmiInputInstFunctor> s_HdmiInputInst("quorlin.hdmiinput");
static const TRM::CTrmFunctorCreator<HdmiOutputInstFunctor> s_HdmiOutputInst("quorlin.hdmioutput");
static const TRM::CTrmFunctorCreator<VideoDecodeInstFunctor> s_VideoDecodeInst("quorlin.videodecode");
static const TRM::CTrmFunctorCreator<VideoEncodeInstFunctor> s_VideoEncodeInst("quorlin.videoencode");
static const TRM::CTrmFunctorCreator<IpmxInputInstFunctor> s_IpmxInputInst("quorlin.ipmxinput");
static const TRM::CTrmFunctorCreator<IpmxInputContinuityErrorCondMsgBuilder>
    s_IpmxInputContinuityError("quorlin.logmsg.ipmxinputContinuityErrorCond");
static const TRM::CTrmFunctorCreator<VideoDecodeNotDecodingCondMsgBuilder>
    s_VideoDecodeNotDecoding("quorlin.logmsg.videodecodeNotDecodingCond");
static const TRM::CTrmFunctorCreator<VideoEncodeNotEncodingMsgBuilder>
    s_VideoEncodeNotEncoding("quorlin.logmsg.videoencodeNotEncodingCond");
