// The GDI stand-in's objects, shared by its source files only.
#pragma once
#include <ft2build.h>
#include FT_FREETYPE_H

#include <mutex>
#include <string>
#include <vector>

#include "platform/gdi/QvGdi.h"

struct QvGdiObject {
    enum Kind { kFont = 1, kBitmap = 2, kStock = 3 };
    int kind = 0;
};

struct QvGdiFont : QvGdiObject {
    QvGdiFont() { kind = kFont; }
    LOGFONTW logFont{};
    std::string file;
    int faceIndex = 0;
    std::u16string family;          // the face fontconfig matched
    FT_Face face = nullptr;
    double scale = 0;               // pixels per font unit (0 for bitmap faces)
    int emPixels = 0;
    bool emboldened = false;        // weight or slant the face lacks, simulated
    bool oblique = false;
    TEXTMETRICW metrics{};
    bool kerningRead = false;
    std::vector<KERNINGPAIR> kerning;
    void* shaper = nullptr;         // HarfBuzz font, made on first shaping
    // The glyph the face's slot holds, rendered: the size query and the fetch that follows
    // it render once. Anything else that loads a glyph clears `renderedValid`.
    bool renderedValid = false;
    FT_UInt renderedGlyph = 0;
    bool renderedMonochrome = false;
};

struct QvGdiBitmap : QvGdiObject {
    QvGdiBitmap() { kind = kBitmap; }
    int width = 0, height = 0, bitCount = 0, pitch = 0;
    bool bottomUp = false;
    std::vector<uint8_t> pixels;
    RGBQUAD palette[256]{};
};

struct QvGdiDc {
    QvGdiFont* font = nullptr;
    QvGdiBitmap* bitmap = nullptr;
    COLORREF textColor = 0;
    COLORREF backColor = 0xFFFFFF;
    int backMode = OPAQUE;
    // The objects a new DC holds: handed out by SelectObject so that selecting them back works.
    QvGdiObject* stockFont() {
        static QvGdiObject stock{QvGdiObject::kStock};
        return &stock;
    }
    QvGdiObject* stockBitmap() {
        static QvGdiObject stock{QvGdiObject::kStock};
        return &stock;
    }
};

std::recursive_mutex& QvGdiLock();
// Live objects of a kind, or null for anything else (stale, foreign or of another kind).
QvGdiFont* QvGdiFontOf(HGDIOBJ object);
QvGdiBitmap* QvGdiBitmapOf(HGDIOBJ object);
QvGdiDc* QvGdiDcOf(HGDIDC dc);
void QvGdiRegister(QvGdiObject* object);
void QvGdiReleaseShaper(QvGdiFont* font);
