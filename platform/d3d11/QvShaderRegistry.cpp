// The registry of compiled-in shader program families and the blobs that name them.
#include <cstring>
#include <mutex>

#include "platform/d3d11/QvShaderProgram.h"

namespace {
// Maps family names to the functions that supply their programs, and turns shader blobs back into
// programs. A family is registered first; a blob then carries its name and key, and the lookup
// copies the blob, finds the family under the lock and checks the program before returning it.
// QvConstants is separate: it gives running programs a constant block they can read in full.
struct Family {
    char name[56];
    QvShaderVariantFn variant;
};
constexpr int kMaxFamilies = 1024;
struct Registry {
    std::mutex lock;
    Family families[kMaxFamilies];
    int count = 0;
};
// Built on first call, so registration also works from static initialisers in other files.
Registry& TheRegistry() {
    static Registry registry;
    return registry;
}
// 16384 floats of 4 bytes make the 64 KiB that QvConstants can promise.
alignas(16) const float kZeros[16384] = {};
}  // namespace

int QvRegisterShaderFamily(const char* name, QvShaderVariantFn variant) {
    if (!name || !variant) return -1;
    size_t length = strnlen(name, 56);
    if (length == 0 || length >= 56) return -1;
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    for (int i = 0; i < r.count; ++i)
        if (std::strcmp(r.families[i].name, name) == 0) return r.families[i].variant == variant ? 0 : -1;
    if (r.count >= kMaxFamilies) return -1;
    Family& f = r.families[r.count++];
    std::memcpy(f.name, name, length + 1);
    f.variant = variant;
    return 0;
}

int QvMakeShaderBlob(QvShaderBlob* blob, const char* family, uint32_t key) {
    if (!blob || !family) return -1;
    size_t length = strnlen(family, 56);
    if (length == 0 || length >= 56) return -1;
    // Clearing first supplies the terminator, since only the name's own bytes are copied.
    std::memset(blob, 0, sizeof *blob);
    std::memcpy(blob->magic, "QVSB", 4);
    blob->key = key;
    std::memcpy(blob->name, family, length);
    return 0;
}

const QvShaderProgram* QvFindShaderProgram(const void* bytecode, SIZE_T length) {
    if (!bytecode || length < sizeof(QvShaderBlob)) return nullptr;
    QvShaderBlob blob;
    // Copied out because the caller's bytes may not be aligned for the struct.
    std::memcpy(&blob, bytecode, sizeof blob);
    if (std::memcmp(blob.magic, "QVSB", 4) != 0 || strnlen(blob.name, sizeof blob.name) >= sizeof blob.name)
        return nullptr;
    QvShaderVariantFn variant = nullptr;
    {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> guard(r.lock);
        for (int i = 0; i < r.count && !variant; ++i)
            if (std::strcmp(r.families[i].name, blob.name) == 0) variant = r.families[i].variant;
    }
    // Called after the lock is released, so a family function may itself use the registry.
    const QvShaderProgram* program = variant ? variant(blob.key) : nullptr;
    if (!program) return nullptr;
    // A program outside the batch limits could never run safely.
    if (program->varyingCount < 0 || program->varyingCount > QV_MAX_VARYINGS) return nullptr;
    switch (program->stage) {
    case QV_STAGE_VERTEX:
        if (!program->vertexMain || program->inputCount < 0 || program->inputCount > QV_MAX_VS_INPUTS ||
            (program->inputCount > 0 && !program->inputs))
            return nullptr;
        break;
    case QV_STAGE_PIXEL:
        if (!program->pixelMain || program->targetCount < 0 || program->targetCount > QV_MAX_TARGETS) return nullptr;
        break;
    case QV_STAGE_GEOMETRY:
        if (!program->geometryMain) return nullptr;
        break;
    default:
        return nullptr;
    }
    return program;
}

const float* QvConstants(const QvShaderEnv& env, int slot, UINT bytes) {
    if (slot < 0 || slot >= QV_CONSTANT_SLOTS || !env.constants[slot] || env.constantBytes[slot] < bytes)
        return kZeros;
    return reinterpret_cast<const float*>(env.constants[slot]);
}
