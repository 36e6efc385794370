// Helpers shared by the font suites: where a glyph's pixels must land, from GDI's own bitmap.
#pragma once
#include <utility>
#include <vector>

#include "engine/font/QvFontLocal.h"

namespace fonttest {

const MAT2 kIdentity{{0, 1}, {0, 0}, {0, 0}, {0, 1}};

// Pixels a monochrome glyph must cover, from GDI's own bitmap of the font.
inline std::vector<std::pair<int, int>> GlyphPixels(FontRecord* font, char16_t c, int penX, int penY) {
    HGDIDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, font->gdiFont);
    TEXTMETRICW tm;
    GetTextMetricsW(dc, &tm);
    GLYPHMETRICS gm;
    DWORD size = GetGlyphOutlineW(dc, c, GGO_BITMAP, &gm, 0, nullptr, &kIdentity);
    std::vector<uint8_t> bits(size);
    GetGlyphOutlineW(dc, c, GGO_BITMAP, &gm, size, bits.data(), &kIdentity);
    SelectObject(dc, old);
    DeleteDC(dc);
    std::vector<std::pair<int, int>> out;
    int pitch = (gm.gmBlackBoxX + 31) / 32 * 4;
    for (unsigned y = 0; size && y < gm.gmBlackBoxY; ++y)
        for (unsigned x = 0; x < gm.gmBlackBoxX; ++x)
            if ((bits[y * pitch + x / 8] >> (7 - x % 8)) & 1)
                out.emplace_back(penX + gm.gmptGlyphOrigin.x + int(x), penY + tm.tmAscent - gm.gmptGlyphOrigin.y + int(y));
    return out;
}

inline int AdvanceOf(FontRecord* font, char16_t c) {
    uint32_t pair[2] = {c, 0};
    CacheGlyphs(font, pair, 1);
    return FindCachedGlyph(font, c, 0)->advance;
}

}  // namespace fonttest
