/*
 * Turns the codec's status codes into short English texts for logs and messages. The results are
 * string literals, so the caller must not free them and may keep the pointers.
 */
#include "vcu/Codec.h"

const char* AL_Codec_ErrorToString(AL_ERR error)
{
    switch (error) {
    case AL_SUCCESS:
        return "Success";
    case AL_WARN_SKIPPED_FRAME:
        return "Skipped frame";
    case AL_WARN_SPS_NOT_COMPATIBLE_WITH_CHANNEL_SETTINGS:
        return "SPS not compatible with the channel settings";
    case AL_WARN_SEI_OVERFLOW:
        return "SEI metadata buffer too small";
    case AL_ERROR:
        return "Failure";
    case AL_ERR_NO_MEMORY:
        return "Memory shortage";
    case AL_ERR_STREAM_OVERFLOW:
        return "Stream buffer overflow";
    case AL_ERR_TOO_MANY_SLICES:
        return "Too many sections for the stream buffer";
    case AL_ERR_CHAN_CREATION_NO_CHANNEL_AVAILABLE:
        return "No channel available";
    case AL_ERR_CHAN_CREATION_RESOURCE_UNAVAILABLE:
        return "Resource unavailable";
    case AL_ERR_NO_FRAME_BUFFER:
        return "No free frame buffer";
    case AL_ERR_STREAM_CORRUPT:
        return "Corrupt stream";
    case AL_ERR_FORMAT_NOT_SUPPORTED:
        return "Picture format not supported";
    case AL_ERR_REQUEST_MALFORMED:
        return "Malformed request";
    case AL_ERR_ENCODE_FAILED:
        return "Encoding failed";
    default:
        // Codes without a text of their own are split by value: those below AL_ERROR read as
        // warnings, the others as errors. A new code needs a case above to get more than this.
        return error < AL_ERROR ? "Warning" : "Unknown error";
    }
}
