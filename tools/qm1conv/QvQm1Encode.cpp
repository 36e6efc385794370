// The compressed-stream step of the QM1 writer: one block of the archive's LZ format.
#include "tools/qm1conv/QvQm1Writer.h"
#include "tools/qvapack/QvArchiveWriter.h"

std::vector<uint8_t> Qm1EncodeStream(const uint8_t* data, size_t size) { return qvapack::LzEncode(data, size); }
