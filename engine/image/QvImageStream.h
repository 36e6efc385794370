// The decoders' view of their input: a stream operation table and its data pointer, with the
// few checked helpers every decoder uses.
#pragma once
#include <cstddef>
#include <cstdint>

// Six operations in this order, as the stream layer hands them out.
struct ImageStreamOps {
    int64_t (*tell)(void* data);
    int (*seek)(void* data, int64_t offset, int origin);
    size_t (*read)(void* dest, size_t size, size_t count, void* data);
    int (*eof)(void* data);
    int (*idleCheck)(void* data);
    int (*close)(void* data);
};

struct ImageStream {
    const ImageStreamOps* ops;
    void* data;
};

inline int64_t StreamTell(const ImageStream& s) { return s.ops->tell(s.data); }
inline int StreamSeek(const ImageStream& s, int64_t offset, int origin) { return s.ops->seek(s.data, offset, origin); }
// Reads exactly `bytes` bytes; false when fewer arrived. Byte-sized elements keep the count
// exact whichever stream is underneath.
inline bool StreamReadExact(const ImageStream& s, void* dest, size_t bytes) {
    if (bytes == 0) return true;
    return s.ops->read(dest, 1, bytes, s.data) == bytes;
}
// Bytes from the current position to the end; the position is kept. -1 on a seek failure.
inline int64_t StreamBytesLeft(const ImageStream& s) {
    int64_t here = StreamTell(s);
    if (here < 0 || StreamSeek(s, 0, 2) != 0) return -1;
    int64_t end = StreamTell(s);
    if (StreamSeek(s, here, 0) != 0 || end < here) return -1;
    return end - here;
}

// A stream over a memory block that the decoders' own tests and the loader use until the
// engine's stream layer provides one (no copy of the data is made).
struct ImageMemoryStream {
    const uint8_t* data;
    int64_t size;
    int64_t position;
    int endFlag;
};
extern const ImageStreamOps g_ImageMemoryStreamOps;
