// The decoders' view of their input: a StreamOps table and its data pointer, with the few
// checked helpers every decoder uses.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/file/QvFile.h"

struct ImageStream {
    const StreamOps* ops;
    void* data;
};

inline int64_t ImageStreamTell(const ImageStream& s) { return s.ops->tell(s.data); }
inline int ImageStreamSeek(const ImageStream& s, int64_t offset, int origin) { return s.ops->seek(s.data, offset, origin); }
// Reads exactly `bytes` bytes; false when fewer arrived. Byte-sized elements keep the count
// exact whichever stream is underneath.
inline bool ImageStreamRead(const ImageStream& s, void* dest, size_t bytes) {
    if (bytes == 0) return true;
    return s.ops->read(dest, 1, bytes, s.data) == bytes;
}
// Bytes from the current position to the end; the position is kept. -1 on a seek failure.
inline int64_t ImageStreamBytesLeft(const ImageStream& s) {
    int64_t here = ImageStreamTell(s);
    if (here < 0 || ImageStreamSeek(s, 0, STREAM_SEEK_END) != 0) return -1;
    int64_t end = ImageStreamTell(s);
    if (ImageStreamSeek(s, here, STREAM_SEEK_SET) != 0 || end < here) return -1;
    return end - here;
}
