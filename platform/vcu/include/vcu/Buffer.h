#pragma once
// Buffers of the codec unit: a block of an allocator with a reference count,
// a user-data word and metadata (the pixel map of a frame, the sections of a
// stream buffer). Ref and Unref may be called from any thread; the last Unref
// hands a pooled buffer back to its pool and destroys any other one.

#include "vcu/Allocator.h"
#include "vcu/PicFormat.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct AL_TBuffer;

enum AL_EMetaType : int {
    AL_META_TYPE_PIXMAP = 0,
    AL_META_TYPE_STREAM = 1,
};

struct AL_TMetaData {
    explicit AL_TMetaData(AL_EMetaType t) : type(t) {}
    virtual ~AL_TMetaData() = default;
    virtual AL_TMetaData* Clone() const = 0;

    const AL_EMetaType type;
};

// Where a plane lies in the buffer: offset from its start and pitch, bytes.
struct AL_TPlane {
    int32_t offset = 0;
    int32_t pitch = 0;
};

// The picture a frame buffer holds.
struct AL_TPixMapMetaData : AL_TMetaData {
    AL_TPixMapMetaData() : AL_TMetaData(AL_META_TYPE_PIXMAP) {}
    AL_TMetaData* Clone() const override { return new AL_TPixMapMetaData(*this); }

    AL_TDimension dimension;
    TFourCC fourCC = 0;
    AL_TPlane planes[AL_PLANE_MAX_ENUM];
};

// Section flags of a stream buffer.
constexpr uint32_t AL_SECTION_END_FRAME_FLAG = 0x04;  // end of a frame (a marker)
constexpr uint32_t AL_SECTION_CONFIG_FLAG = 0x08;     // parameter sets; starts a picture
constexpr uint32_t AL_SECTION_APP_FILLER_FLAG = 0x20; // filler the application writes

struct AL_TSection {
    uint32_t offset = 0;
    uint32_t length = 0;
    uint32_t flags = 0;
};

// The coded sections a stream buffer holds, in order.
struct AL_TStreamMetaData : AL_TMetaData {
    explicit AL_TStreamMetaData(uint16_t max) : AL_TMetaData(AL_META_TYPE_STREAM), maxSections(max) {}
    AL_TMetaData* Clone() const override { return new AL_TStreamMetaData(*this); }

    const uint16_t maxSections;
    uint16_t numSections = 0;
    std::vector<AL_TSection> sections; // numSections entries
    // When the picture is to be decoded, in the units of the user-data words
    // of its source (vcu/Encoder.h).
    uint64_t decodeTime = 0;
};

AL_TPixMapMetaData* AL_PixMapMetaData_Create(AL_TDimension dimension, TFourCC fourCC);
AL_TStreamMetaData* AL_StreamMetaData_Create(uint16_t maxSections);
// Appends a section; its index, or -1 when maxSections are there already.
int AL_StreamMetaData_AddSection(AL_TStreamMetaData* meta, uint32_t offset, uint32_t length, uint32_t flags);
void AL_StreamMetaData_ClearAllSections(AL_TStreamMetaData* meta);
void AL_MetaData_Destroy(AL_TMetaData* meta);

// A buffer of size bytes of the allocator, holding one reference for the
// caller; null when the memory cannot be had.
AL_TBuffer* AL_Buffer_Create_And_Allocate(AL_TAllocator* allocator, size_t size);
void AL_Buffer_Ref(AL_TBuffer* buffer);
void AL_Buffer_Unref(AL_TBuffer* buffer);

// Attaches metadata, which the buffer then owns; false (the caller keeps it)
// when metadata of that type is attached already.
bool AL_Buffer_AddMetaData(AL_TBuffer* buffer, AL_TMetaData* meta);
// The attached metadata of a type, or null.
AL_TMetaData* AL_Buffer_GetMetaData(const AL_TBuffer* buffer, AL_EMetaType type);

uint8_t* AL_Buffer_GetData(const AL_TBuffer* buffer);
size_t AL_Buffer_GetSize(const AL_TBuffer* buffer);
// The physical address of the buffer's first byte; 0 for host memory.
AL_PADDR AL_Buffer_GetPhysicalAddress(const AL_TBuffer* buffer);
void AL_Buffer_MemSet(const AL_TBuffer* buffer, int value);
// Makes what the unit wrote visible to the processor before it is read.
void AL_Buffer_InvalidateMemory(const AL_TBuffer* buffer);

// A word of the application's (the encoder keeps the capture time there).
void AL_Buffer_SetUserData(AL_TBuffer* buffer, uint64_t userData);
uint64_t AL_Buffer_GetUserData(const AL_TBuffer* buffer);

// The pixel map of a frame buffer; without pixel-map metadata pitches are 0,
// the FourCC 0, plane addresses null and SetDimension false. A plane address
// is null for a plane that starts outside the buffer.
int32_t AL_PixMapBuffer_GetPlanePitch(const AL_TBuffer* buffer, AL_EPlaneId plane);
uint8_t* AL_PixMapBuffer_GetPlaneAddress(const AL_TBuffer* buffer, AL_EPlaneId plane);
TFourCC AL_PixMapBuffer_GetFourCC(const AL_TBuffer* buffer);
AL_TDimension AL_PixMapBuffer_GetDimension(const AL_TBuffer* buffer);
bool AL_PixMapBuffer_SetDimension(AL_TBuffer* buffer, AL_TDimension dimension);
