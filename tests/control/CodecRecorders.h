/*
 * Test doubles for the decoder and encoder interfaces that turn setters, stops, resets and commits
 * into lines of text in memory. A controller calls a codec through its virtual interface, the
 * override adds its name and argument to the inherited log, and the test reads that with Calls or
 * Count and empties it with Clear between phases. Status flows the other way: the test fills the
 * public status member and GetStatus copies it out. The queries GetState and GetStatus leave no
 * entry, so polling does not disturb a comparison of the whole list.
 */
#pragma once
// Codecs that record what the controllers ask of them, for the rules the
// real codecs do not show (the order of the setters, a commit or none):
// every call as one text, "SetState 1", "SetChromaFormat 4", "CommitConfig".

#include "codecs/VideoDecoder.h"
#include "codecs/VideoEncoder.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace ControlTest {

class CallLog {
public:
    // Returns a copy taken under the lock, so the caller can compare it while another thread goes
    // on adding.
    std::vector<std::string> Calls() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Calls;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Calls.clear();
    }
    // Matches the whole text, argument included: after SetState(true), "SetState 1" counts 1 and
    // "SetState" counts 0.
    size_t Count(const std::string& call) const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        size_t n = 0;
        for (const auto& c : m_Calls)
            n += c == call;
        return n;
    }

protected:
    // Enums and bools convert to long on the way in, so the log shows numbers: true becomes
    // "SetState 1".
    void Add(const std::string& name, long value)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Calls.push_back(name + " " + std::to_string(value));
    }
    void Add(const std::string& name)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Calls.push_back(name);
    }

private:
    // Mutable because the const readers Calls and Count lock it too.
    mutable std::mutex m_Lock;
    std::vector<std::string> m_Calls;
};

class RecordingDecoder : public VideoDecoder, public CallLog {
public:
    // Lies outside the log's lock, so change it only while no other thread can be in GetStatus.
    Status_t status; // what GetStatus answers

    void Stop() override { Add("Stop"); }
    void SetState(bool enabled) override
    {
        // Kept besides the log entry because GetState answers with the last state set, false
        // before the first call.
        m_Enabled = enabled;
        Add("SetState", enabled);
    }
    bool GetState() override { return m_Enabled; }
    void SetNativeChromaFormat(VideoChromaFormat_e v) override { Add("SetNativeChromaFormat", v); }
    void SetNativeColorDepth(VideoColorDepth_e v) override { Add("SetNativeColorDepth", v); }
    void SetColorMode(VideoColorMode_e v) override { Add("SetColorMode", v); }
    void SetChromaFormat(VideoChromaFormat_e v) override { Add("SetChromaFormat", v); }
    void SetColorDepth(VideoColorDepth_e v) override { Add("SetColorDepth", v); }
    void SetNativeFormat(DisplayType_e v) override { Add("SetNativeFormat", v); }
    void SetNativeTimingStd(VideoTimingStandard_e v) override { Add("SetNativeTimingStd", v); }
    void SetFormatMode(ModeAutoManual_e v) override { Add("SetFormatMode", v); }
    void SetManualFormat(DisplayType_e v) override { Add("SetManualFormat", v); }
    void GetStatus(Status_t& s) override { s = status; }
    void CommitConfig() override { Add("CommitConfig"); }
    void ResetDecoder() override { Add("ResetDecoder"); }

private:
    bool m_Enabled = false;
};

class RecordingEncoder : public VideoEncoder, public CallLog {
public:
    Status_t status; // what GetStatus answers
    // Set (not -1): the output rate GetStatus answers instead, for a test
    // that changes it while the schedule's thread asks.
    std::atomic<int64_t> liveOutBitrate{-1};

    void SetState(bool v) override { Add("SetState", v); }
    void SetCodec(VideoCodec_e v) override { Add("SetCodec", v); }
    void SetInputChromaFormat(VideoChromaFormat_e v) override { Add("SetInputChromaFormat", v); }
    void SetInputColorDepth(VideoColorDepth_e v) override { Add("SetInputColorDepth", v); }
    void SetColorMode(VideoColorMode_e v) override { Add("SetColorMode", v); }
    void SetChromaFormat(VideoChromaFormat_e v) override { Add("SetChromaFormat", v); }
    void SetColorDepth(VideoColorDepth_e v) override { Add("SetColorDepth", v); }
    void SetBitrateMode(VideoBitrateMode_e v) override { Add("SetBitrateMode", v); }
    void SetBitsPerPixel(VideoBpp_e v) override { Add("SetBitsPerPixel", v); }
    void SetBitrate(int v) override { Add("SetBitrate", v); }
    void SetInputFormat(DisplayType_e v) override { Add("SetInputFormat", v); }
    void SetInputTimingStd(VideoTimingStandard_e v) override { Add("SetInputTimingStd", v); }
    void SetInputColorimetery(Colorimetry_e v) override { Add("SetInputColorimetery", v); }
    void SetFormatMode(ModeAutoManual_e v) override { Add("SetFormatMode", v); }
    void SetManualFormat(DisplayType_e v) override { Add("SetManualFormat", v); }
    void GetStatus(Status_t& s) override
    {
        s = status;
        // Zero counts as set, so a test can report a rate of 0; a negative value leaves the rate
        // from status in place.
        if (liveOutBitrate >= 0)
            s.outBitrate = static_cast<uint32_t>(liveOutBitrate);
    }
    void CommitConfig() override { Add("CommitConfig"); }
};

} // namespace ControlTest
