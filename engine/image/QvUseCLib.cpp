// The decoders that hand the work to the C libraries: JPEG (libjpeg), PNG (libpng) and TIFF
// (libtiff), each reading the decoder's stream through callbacks of its own.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <utility>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <tiffio.h>

#include "engine/core/QvLog.h"
#include "engine/core/QvMemory.h"
#include "engine/image/QvBaseImageLocal.h"

// ============================================================================================
// JPEG
// ============================================================================================
namespace {
// Large blocks keep the stream layer's per-read cost out of the decode time.
constexpr size_t kJpegBlockBytes = 64 * 1024;

// The error manager and the source manager, with everything a failed decode must release.
struct JpegContext {
    // Must stay the first member: ContextOf turns the library's pointer to this field into a
    // pointer to the whole context.
    jpeg_error_mgr error;
    // Filled by setjmp in the decoding function, whose frame must still be active whenever libjpeg
    // can report an error.
    jmp_buf unwind;
    jpeg_source_mgr source;
    const ImageStream* stream;
    JOCTET* block;     // kJpegBlockBytes
    // Set once a block has been delivered; it separates an empty input from one that breaks off.
    bool anyData;
    // Allocated only for four-component images; null otherwise.
    uint8_t* row;      // CMYK scan line
};

JpegContext* ContextOf(j_common_ptr info) { return reinterpret_cast<JpegContext*>(info->err); }

// libjpeg requires that this handler does not return. The jump runs no destructors, so whatever
// needs releasing has to hang on the context.
void JpegErrorExit(j_common_ptr info) { longjmp(ContextOf(info)->unwind, 1); }
void JpegOutputMessage(j_common_ptr) {}

void JpegInitSource(j_decompress_ptr) {}
void JpegTermSource(j_decompress_ptr) {}

// Refills the block and hands it to libjpeg. It returns TRUE whenever it returns at all, so the
// decoder is never suspended waiting for input.
boolean JpegFillInput(j_decompress_ptr info) {
    JpegContext* context = ContextOf(reinterpret_cast<j_common_ptr>(info));
    const ImageStream& s = *context->stream;
    size_t got = s.ops->read(context->block, 1, kJpegBlockBytes, s.data);
    if (got > kJpegBlockBytes) got = 0;  // a stream that cannot be read ends here
    if (got == 0) {
        // ERREXIT ends in JpegErrorExit and does not come back.
        if (!context->anyData) ERREXIT(info, JERR_INPUT_EMPTY);
        // A truncated file: warn and end the image here.
        WARNMS(info, JWRN_JPEG_EOF);
        // A made-up end-of-image marker lets libjpeg finish with the rows it has. Further requests
        // receive the same two bytes again.
        context->block[0] = 0xFF;
        context->block[1] = JPEG_EOI;
        got = 2;
    }
    context->anyData = true;
    context->source.next_input_byte = context->block;
    context->source.bytes_in_buffer = got;
    return TRUE;
}

// Skips by consuming input rather than seeking, because part of the data is already buffered. With
// 65536 bytes buffered, a skip of 100000 drops them, refills and moves 34464 bytes into the next
// block.
void JpegSkipInput(j_decompress_ptr info, long count) {
    jpeg_source_mgr* source = info->src;
    if (count <= 0) return;
    while (count > static_cast<long>(source->bytes_in_buffer)) {
        count -= static_cast<long>(source->bytes_in_buffer);
        // The refill leaves at least two bytes or jumps out, so the loop ends even when the skip
        // runs past the end of the stream.
        source->fill_input_buffer(info);
    }
    source->next_input_byte += count;
    source->bytes_in_buffer -= static_cast<size_t>(count);
}

// Sets up the decompressor over the stream; false when the first byte is not 0xFF.
bool JpegBegin(const ImageStream& s, jpeg_decompress_struct* info, JpegContext* context) {
    uint8_t first;
    // The test byte is read at the current position, which therefore has to be the start of the
    // image; the stream is then put back to offset 0. Nothing has been allocated when this fails.
    if (!ImageStreamRead(s, &first, 1) || first != 0xFF || ImageStreamSeek(s, 0, 0) != 0) return false;
    // If creating the decompressor fails, JpegEnd still destroys this record, and zeroed memory
    // makes that a harmless call.
    std::memset(info, 0, sizeof(*info));
    context->stream = &s;
    context->anyData = false;
    context->row = nullptr;
    context->block = static_cast<JOCTET*>(QV_ALLOC(kJpegBlockBytes));
    if (!context->block) return false;
    // The standard handlers are filled in first and two of them replaced after, as the reverse
    // order would overwrite the replacements.
    info->err = jpeg_std_error(&context->error);
    context->error.error_exit = JpegErrorExit;
    context->error.output_message = JpegOutputMessage;
    return true;
}

// Has to follow jpeg_create_decompress, which clears the record apart from its error manager and
// client data.
void JpegAttachSource(jpeg_decompress_struct* info, JpegContext* context) {
    context->source.init_source = JpegInitSource;
    context->source.fill_input_buffer = JpegFillInput;
    context->source.skip_input_data = JpegSkipInput;
    context->source.resync_to_restart = jpeg_resync_to_restart;
    context->source.term_source = JpegTermSource;
    // An empty buffer makes libjpeg call JpegFillInput for its first byte.
    context->source.bytes_in_buffer = 0;
    context->source.next_input_byte = nullptr;
    info->src = &context->source;
}

// Releases the decompressor and the context's buffers (every path out of a decode).
void JpegEnd(jpeg_decompress_struct* info, JpegContext* context) {
    jpeg_destroy_decompress(info);
    if (context->row) QV_FREE(context->row);
    if (context->block) QV_FREE(context->block);
    context->row = nullptr;
    context->block = nullptr;
}
}  // namespace

int LoadJpeg(ImageLoadParams* params, BASEIMAGE* dest, int formatOnly) {
    jpeg_decompress_struct info;
    JpegContext context;
    JpegContext* const c = &context;
    BASEIMAGE* const image = dest;
    if (!JpegBegin(params->stream, &info, c)) return -1;
    // Every libjpeg error after this point arrives here with a nonzero value. The pointers c and
    // image are not changed after setjmp, so they are still valid, and the buffers are found
    // through c.
    if (setjmp(c->unwind)) {
        JpegEnd(&info, c);
        FreeBaseImage(image);
        return -1;
    }
    jpeg_create_decompress(&info);
    JpegAttachSource(&info, c);
    // TRUE makes a stream that holds only tables an error.
    jpeg_read_header(&info, TRUE);
#ifdef JCS_EXTENSIONS
    // Colour images are asked for in the image's byte order.
    if (info.out_color_space == JCS_RGB) info.out_color_space = JCS_EXT_BGR;
    const bool swapRedBlue = false;
#else
    // Without the extended colour spaces the rows arrive as red, green, blue and are swapped one
    // by one after reading.
    const bool swapRedBlue = info.out_color_space == JCS_RGB;
#endif
    // Fills in the output size and component count before decompression starts, so the size can be
    // checked and a format-only call answered without decoding. The output colour space must be
    // chosen before this.
    jpeg_calc_output_dimensions(&info);
    const int components = info.output_components;
    if (components != 1 && components != 3 && components != 4) {
        JpegEnd(&info, c);
        return -1;
    }
    // Four components are reduced to three while the rows are copied out. Rows have no padding:
    // five colour pixels make a pitch of 15.
    const int bytesPerPixel = components == 1 ? 1 : 3;
    const int64_t pitch = static_cast<int64_t>(info.output_width) * bytesPerPixel;
    if (CheckedImageBytes(pitch, info.output_height) < 0) {
        JpegEnd(&info, c);
        return -1;
    }
    if (components == 1) MakeGrayPaletteFormat(&image->format);
    else MakeFullColorFormat(&image->format);
    image->width = static_cast<int32_t>(info.output_width);
    image->height = static_cast<int32_t>(info.output_height);
    image->pitch = static_cast<int32_t>(pitch);
    if (formatOnly) {
        JpegEnd(&info, c);
        return 0;
    }
    if (AllocateImagePixels(image, pitch * image->height) != 0) {
        JpegEnd(&info, c);
        return Refuse(image);
    }
    if (components == 4) {
        // Kept in the context so that a later jump releases it as well.
        c->row = static_cast<uint8_t*>(QV_ALLOC(static_cast<size_t>(info.output_width) * 4));
        // Reuses the error path above, which also frees the pixels allocated just before.
        if (!c->row) longjmp(c->unwind, 1);
    }
    jpeg_start_decompress(&info);
    while (info.output_scanline < info.output_height) {
        // The address is computed before the read, since jpeg_read_scanlines advances
        // output_scanline.
        uint8_t* out = image->pixels + static_cast<int64_t>(info.output_scanline) * pitch;
        JSAMPROW line = components == 4 ? c->row : out;
        // One row is requested at a time; receiving none counts as a failed decode.
        if (jpeg_read_scanlines(&info, &line, 1) != 1) longjmp(c->unwind, 1);
        if (swapRedBlue)
            for (JDIMENSION x = 0; x < info.output_width; ++x) std::swap(out[x * 3], out[x * 3 + 2]);
        if (components == 4) {
            // Inverted CMYK as such files store it: each colour scaled by the black channel.
            const uint8_t* in = c->row;
            for (JDIMENSION x = 0; x < info.output_width; ++x, in += 4, out += 3) {
                // Stored values are inverted, so 255 means no ink. With a black sample of 128, a
                // yellow sample of 200 gives blue 200 * 128 / 255 = 100; magenta gives green and
                // cyan gives red in the same way.
                out[0] = static_cast<uint8_t>(in[3] * in[2] / 255);
                out[1] = static_cast<uint8_t>(in[3] * in[1] / 255);
                out[2] = static_cast<uint8_t>(in[3] * in[0] / 255);
            }
        }
    }
    // Reads on to the end of the image. An error here still takes the jump and discards the
    // decoded picture.
    jpeg_finish_decompress(&info);
    JpegEnd(&info, c);
    return 0;
}

// Reads only the header, with the APP1 marker kept. The length is returned even when dest is null
// or too small, in which case nothing is copied.
int ReadJpegExif(ImageLoadParams* params, uint8_t* dest, int size) {
    jpeg_decompress_struct info;
    JpegContext context;
    JpegContext* const c = &context;
    if (!JpegBegin(params->stream, &info, c)) return -1;
    if (setjmp(c->unwind)) {
        JpegEnd(&info, c);
        return -1;
    }
    jpeg_create_decompress(&info);
    JpegAttachSource(&info, c);
    // Must come between creating the decompressor and reading the header; markers that were not
    // requested are skipped. 0xFFFF is the limit on the bytes kept, enough for a whole marker.
    jpeg_save_markers(&info, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&info, TRUE);
    int result = -1;
    jpeg_saved_marker_ptr marker = info.marker_list;
    // Only the first saved marker is examined, and the length test guarantees the six bytes
    // compared. These six bytes are part of the returned length and of the copy.
    if (marker && marker->marker == JPEG_APP0 + 1 && marker->data_length > 5 &&
        std::memcmp(marker->data, "Exif\0\0", 6) == 0) {
        result = static_cast<int>(marker->data_length);
        if (dest && size >= result) std::memcpy(dest, marker->data, marker->data_length);
    }
    // The marker data belongs to the decompressor, so it has to be copied out before this.
    JpegEnd(&info, c);
    return result;
}

// ============================================================================================
// PNG
// ============================================================================================
namespace {
// Also the size from which a request bypasses the block.
constexpr size_t kPngBlockBytes = 64 * 1024;

// libpng asks for a few bytes at a time (chunk lengths, CRCs); they are served from blocks
// read ahead from the stream.
struct PngSource {
    const ImageStream* stream;
    uint8_t* block;
    // Valid bytes in the block; at is the next one to hand out, and the two being equal means the
    // block is used up.
    size_t fill;
    size_t at;
};

// Delivers exactly length bytes or raises a libpng error. With 4 bytes left in the block and 10
// requested, it copies 4, refills and copies the other 6.
void PngRead(png_structp png, png_bytep data, png_size_t length) {
    PngSource* source = static_cast<PngSource*>(png_get_io_ptr(png));
    while (length > 0) {
        if (source->at == source->fill) {
            // Reached only with an empty block, so reading directly cannot overtake buffered
            // bytes.
            if (length >= kPngBlockBytes) {
                // Large requests go straight to the stream.
                if (!ImageStreamRead(*source->stream, data, length)) png_error(png, "Read Error");
                return;
            }
            const ImageStream& s = *source->stream;
            size_t got = s.ops->read(source->block, 1, kPngBlockBytes, s.data);
            // A short block is accepted as long as it has at least one byte; the loop asks again
            // for the rest. png_error does not return.
            if (got == 0 || got > kPngBlockBytes) png_error(png, "Read Error");
            source->fill = got;
            source->at = 0;
        }
        size_t take = source->fill - source->at < length ? source->fill - source->at : length;
        std::memcpy(data, source->block + source->at, take);
        source->at += take;
        data += take;
        length -= take;
    }
}
void PngWarning(png_structp, png_const_charp) {}
// Returning from the error handler is not allowed, so it jumps to the setjmp in LoadPng.
void PngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// What the decoded rows become: the format, bytes per pixel of the result, and whether the
// rows must be widened to ARGB8 after decoding.
struct PngLayout {
    COLORFORMAT format;
    // Refers to the finished image, not to the decoded rows: grey with alpha is decoded at 2 bytes
    // per pixel but stored at 4.
    int bytesPerPixel;
    bool toARGB;
};

// Picks the smallest layout that can hold the image. Grey or RGB with a transparent key colour
// needs real alpha, so it is widened to ARGB8; a palette image stays at one byte because its
// entries can carry alpha.
void PngChooseLayout(int colorType, bool transparency, PngLayout* layout) {
    // The palette presets keep the palette they are given: start from a zero record, so that
    // entries past the file's PLTE count are black (and opaque once tRNS gives alphas).
    std::memset(&layout->format, 0, sizeof(layout->format));
    layout->toARGB = false;
    layout->bytesPerPixel = 4;
    switch (colorType) {
        case PNG_COLOR_TYPE_PALETTE:
            MakePaletteFormat(&layout->format);
            layout->bytesPerPixel = 1;
            break;
        case PNG_COLOR_TYPE_GRAY:
            if (transparency) {
                MakeARGB8Format(&layout->format);
                layout->toARGB = true;
            } else {
                MakeGrayPaletteFormat(&layout->format);
                layout->bytesPerPixel = 1;
            }
            break;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            MakeARGB8Format(&layout->format);
            layout->toARGB = true;
            break;
        case PNG_COLOR_TYPE_RGB:
            if (transparency) {
                MakeARGB8Format(&layout->format);
                layout->toARGB = true;
            } else {
                MakeFullColorFormat(&layout->format);
                layout->bytesPerPixel = 3;
            }
            break;
        // RGB with alpha already arrives as four bytes per pixel, so no widening pass is needed.
        default: MakeARGB8Format(&layout->format); break;
    }
}

// Everything a failed decode must release; reached through a pointer so that its contents
// are valid after the jump.
struct PngContext {
    png_structp png;
    png_infop info;
    uint8_t* rows;
    png_bytep* rowPointers;
    PngSource source;
};

// The palette entries come with the header chunks, so the format-only mode reports them too.
void PngFillPalette(PngContext* c, int colorType, int bitDepth, bool transparency, COLORFORMAT* format) {
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
        png_colorp entries = nullptr;
        int count = 0;
        png_get_PLTE(c->png, c->info, &entries, &count);
        // The entries belong to libpng and are copied, in blue, green, red order. Alpha stays 0
        // unless the tRNS branch below fills it.
        for (int i = 0; i < count && i < 256; ++i) format->palette[i] = {entries[i].blue, entries[i].green, entries[i].red, 0};
        if (!transparency) return;
        png_bytep alphas = nullptr;
        int alphaCount = 0;
        png_get_tRNS(c->png, c->info, &alphas, &alphaCount, nullptr);
        // A tRNS chunk may be shorter than the palette, and the entries it does not reach are
        // opaque: with three alphas, entries 3 to 255 get 255.
        for (int i = 0; i < 256; ++i) format->palette[i].alpha = i < alphaCount ? alphas[i] : 255;
        // The alpha fields are set by hand because calling CreateColorFormat again would clear the
        // palette just filled.
        format->alphaMask = 0xFF000000;
        format->alphaShift = 24;
        format->alphaBits = 8;
        format->unusedMask = 0;
        format->unusedShift = 0;
        format->unusedBits = 0;
    } else if (colorType == PNG_COLOR_TYPE_GRAY && !transparency && bitDepth < 8) {
        // Grey below 8 bits arrives as 0 .. 2^depth - 1: its entries span the full range.
        const int greyMax = (1 << bitDepth) - 1;
        for (int i = 0; i <= greyMax; ++i) {
            // At 2 bits greyMax is 3, and the entries become 0, 85, 170 and 255. Pixels keep their
            // small values as indices.
            uint8_t grey = static_cast<uint8_t>(i * 255 / greyMax);
            format->palette[i] = {grey, grey, grey, 0};
        }
    }
}

// Copes with a partly built context: libpng ignores a null read structure, and buffers not yet
// allocated are null.
void PngRelease(PngContext* c) {
    png_destroy_read_struct(&c->png, c->info ? &c->info : nullptr, nullptr);
    if (c->rows) QV_FREE(c->rows);
    if (c->rowPointers) QV_FREE(c->rowPointers);
    if (c->source.block) QV_FREE(c->source.block);
    c->rows = nullptr;
    c->rowPointers = nullptr;
    c->source.block = nullptr;
}
}  // namespace

int LoadPng(ImageLoadParams* params, BASEIMAGE* dest, int formatOnly) {
    const ImageStream& s = params->stream;
    uint8_t signature[8];
    // The signature is checked before anything is allocated. The rewind lets libpng read it again,
    // which is why png_set_sig_bytes is told 0.
    if (!ImageStreamRead(s, signature, 8) || png_sig_cmp(signature, 0, 8) != 0 || ImageStreamSeek(s, 0, 0) != 0) return -1;

    // Zeroing makes PngRelease usable from the first failure on.
    PngContext context = {};
    PngContext* const c = &context;
    BASEIMAGE* const image = dest;
    c->source = {&s, static_cast<uint8_t*>(QV_ALLOC(kPngBlockBytes)), 0, 0};
    if (!c->source.block) return -1;
    c->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
    if (!c->png) {
        PngRelease(c);
        return -1;
    }
    c->info = png_create_info_struct(c->png);
    if (!c->info) {
        PngRelease(c);
        return -1;
    }
    // Libpng errors raised after this line come back here, including the png_error calls for
    // failed allocations below. The pixels are released with the image, the rest through the
    // context.
    if (setjmp(png_jmpbuf(c->png))) {
        PngRelease(c);
        FreeBaseImage(image);
        return -1;
    }
    png_set_read_fn(c->png, &c->source, PngRead);
    png_set_sig_bytes(c->png, 0);
    png_read_info(c->png, c->info);
    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colorType = 0, interlace = 0;
    png_get_IHDR(c->png, c->info, &width, &height, &bitDepth, &colorType, &interlace, nullptr, nullptr);
    // tRNS precedes the pixel data, so its presence is known once the header chunks are read.
    const bool transparency = png_get_valid(c->png, c->info, PNG_INFO_tRNS) != 0;

    PngLayout layout;
    PngChooseLayout(colorType, transparency, &layout);
    PngFillPalette(c, colorType, bitDepth, transparency, &layout.format);
    const int64_t pitch = static_cast<int64_t>(width) * layout.bytesPerPixel;
    if (width == 0 || CheckedImageBytes(pitch, height) < 0) {
        PngRelease(c);
        return -1;
    }
    // The palette is copied along with the format, so a format-only call returns complete entries.
    image->format = layout.format;
    image->width = static_cast<int32_t>(width);
    image->height = static_cast<int32_t>(height);
    image->pitch = static_cast<int32_t>(pitch);
    if (formatOnly) {
        PngRelease(c);
        return 0;
    }

    // Keeps the high byte of 16-bit samples, which the key comparison below relies on.
    png_set_strip_16(c->png);
    // Samples below 8 bits are spread to one per byte without scaling; the grey palette or greyMax
    // scales them.
    png_set_packing(c->png);
    png_set_packswap(c->png);
    png_set_bgr(c->png);
    png_set_interlace_handling(c->png);
    // Must follow the transformations and precede png_get_rowbytes, so that rowBytes counts
    // converted rows. Ten 16-bit RGB pixels then take 30 bytes instead of 60.
    png_read_update_info(c->png, c->info);
    const size_t rowBytes = png_get_rowbytes(c->png, c->info);
    // Rows are decoded straight into the image unless they are widened afterwards.
    const int64_t decodedPitch = layout.toARGB ? static_cast<int64_t>(rowBytes) : pitch;
    // Rows longer than the pitch would run into the next row and past the buffer. For widened
    // images the second test bounds the scratch buffer, whose size differs from that of the image.
    if (static_cast<int64_t>(rowBytes) > decodedPitch || CheckedImageBytes(decodedPitch, height) < 0) {
        PngRelease(c);
        return -1;
    }
    if (AllocateImagePixels(image, pitch * height) != 0) {
        PngRelease(c);
        return Refuse(image);
    }
    uint8_t* target = image->pixels;
    if (layout.toARGB) {
        // Held by the context so that an error during decoding frees it.
        c->rows = static_cast<uint8_t*>(QV_ALLOC(static_cast<size_t>(decodedPitch * height)));
        if (!c->rows) png_error(c->png, "out of memory");
        target = c->rows;
    }
    c->rowPointers = static_cast<png_bytep*>(QV_ALLOC(sizeof(png_bytep) * height));
    if (!c->rowPointers) png_error(c->png, "out of memory");
    // Uses decodedPitch, since target may be the scratch buffer rather than the image.
    for (png_uint_32 y = 0; y < height; ++y) c->rowPointers[y] = target + static_cast<int64_t>(y) * decodedPitch;
    png_read_image(c->png, c->rowPointers);
    // Reads the chunks after the pixels; an error there refuses the image as well.
    png_read_end(c->png, nullptr);

    png_bytep alphas = nullptr;
    int alphaCount = 0;
    png_color_16p key = nullptr;
    // For grey and RGB files this sets key, which belongs to libpng. Those types are widened only
    // when transparency is set, so key is not used below without it.
    if (transparency) png_get_tRNS(c->png, c->info, &alphas, &alphaCount, &key);
    const int greyMax = bitDepth < 8 ? (1 << bitDepth) - 1 : 255;
    // A 16-bit key of 0x1234 is compared as 0x12, so samples 0x1200 to 0x12FF all become
    // transparent.
    const int keyShift = bitDepth == 16 ? 8 : 0;  // 16-bit keys compare by their kept high byte

    if (layout.toARGB) {
        for (png_uint_32 y = 0; y < height; ++y) {
            const uint8_t* in = c->rows + static_cast<int64_t>(y) * decodedPitch;
            uint8_t* out = image->pixels + static_cast<int64_t>(y) * pitch;
            for (png_uint_32 x = 0; x < width; ++x, out += 4) {
                if (colorType == PNG_COLOR_TYPE_GRAY) {
                    int grey = in[x];
                    // The unscaled sample is compared with the key, because the key is in the
                    // file's own units. At 4 bits a sample of 5 is stored as 85.
                    uint8_t level = static_cast<uint8_t>(grey * 255 / greyMax);
                    out[0] = out[1] = out[2] = level;
                    out[3] = grey == (key->gray >> keyShift) ? 0 : 255;
                } else if (colorType == PNG_COLOR_TYPE_GRAY_ALPHA) {
                    out[0] = out[1] = out[2] = in[x * 2];
                    out[3] = in[x * 2 + 1];
                } else {
                    const uint8_t* p = in + x * 3;  // blue, green, red
                    out[0] = p[0];
                    out[1] = p[1];
                    out[2] = p[2];
                    bool keyed = p[2] == (key->red >> keyShift) && p[1] == (key->green >> keyShift) &&
                                 p[0] == (key->blue >> keyShift);
                    out[3] = keyed ? 0 : 255;
                }
            }
        }
    }
    // The pixels belong to the image by now, so only the decoder's own buffers go.
    PngRelease(c);
    return 0;
}

// ============================================================================================
// TIFF
// ============================================================================================
namespace {
struct TiffSource {
    const ImageStream* stream;
    // Stream offset where the TIFF begins. libtiff works with offsets relative to it, and the
    // callbacks translate.
    int64_t start;
    int64_t size;
    bool mapWhole;    // hand libtiff the whole file in memory (see LoadTiff)
};

// Requests are cut at the end of the file: with 10 bytes left, a request for 20 returns 10, and
// the next one 0. A stream result larger than the request is reported as -1.
tmsize_t TiffRead(thandle_t handle, void* data, tmsize_t size) {
    TiffSource* t = static_cast<TiffSource*>(handle);
    int64_t position = ImageStreamTell(*t->stream) - t->start;
    int64_t left = t->size - position;
    if (size <= 0 || left <= 0) return 0;
    if (size > left) size = static_cast<tmsize_t>(left);
    size_t got = t->stream->ops->read(data, 1, static_cast<size_t>(size), t->stream->data);
    return got > static_cast<size_t>(size) ? -1 : static_cast<tmsize_t>(got);
}
tmsize_t TiffWrite(thandle_t, void*, tmsize_t) { return -1; }
toff_t TiffSeek(thandle_t handle, toff_t offset, int whence) {
    TiffSource* t = static_cast<TiffSource*>(handle);
    // The current position and the end are expressed relative to start, as the returned offset is.
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? ImageStreamTell(*t->stream) - t->start : t->size;
    int64_t target = base + static_cast<int64_t>(offset);
    if (target < 0) return static_cast<toff_t>(-1);
    if (ImageStreamSeek(*t->stream, t->start + target, 0) != 0) return static_cast<toff_t>(-1);
    return static_cast<toff_t>(target);
}
// The stream belongs to the caller and must survive TIFFClose, since LoadTiff may open the same
// source a second time.
int TiffClose(thandle_t) { return 0; }
toff_t TiffSize(thandle_t handle) { return static_cast<toff_t>(static_cast<TiffSource*>(handle)->size); }
// The whole file read into a buffer of its own, when asked for and within the decoder's
// memory bound; otherwise libtiff reads through TiffRead.
int TiffMap(thandle_t handle, void** base, toff_t* size) {
    TiffSource* t = static_cast<TiffSource*>(handle);
    if (!t->mapWhole || t->size <= 0 || t->size > g_BaseImageState.maxImageBytes) return 0;
    uint8_t* bytes = static_cast<uint8_t*>(QV_ALLOC(static_cast<size_t>(t->size)));
    if (!bytes) return 0;
    // The position is saved and put back, so mapping does not disturb reads that follow; failing
    // to restore it counts as a failed mapping.
    const int64_t here = ImageStreamTell(*t->stream);
    bool read = ImageStreamSeek(*t->stream, t->start, 0) == 0 && ImageStreamRead(*t->stream, bytes, static_cast<size_t>(t->size));
    if (here < 0 || ImageStreamSeek(*t->stream, here, 0) != 0) read = false;
    if (!read) {
        QV_FREE(bytes);
        return 0;
    }
    *base = bytes;
    *size = static_cast<toff_t>(t->size);
    // The buffer now belongs to libtiff, which gives it back through TiffUnmap.
    return 1;
}
void TiffUnmap(thandle_t, void* base, toff_t) {
    if (base) QV_FREE(base);
}
// A nonzero result marks the message as handled, so the library's global handlers stay quiet.
int TiffQuiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Packed RGBA (red in the low byte) to the bytes blue, green, red, alpha.
inline void StoreTiffPixel(uint8_t* out, uint32_t packed) {
    out[0] = static_cast<uint8_t>(TIFFGetB(packed));
    out[1] = static_cast<uint8_t>(TIFFGetG(packed));
    out[2] = static_cast<uint8_t>(TIFFGetR(packed));
    out[3] = static_cast<uint8_t>(TIFFGetA(packed));
}

int ReadTiffStrips(TIFF* tiff, uint32_t rowsPerStrip, BASEIMAGE* image) {
    const int64_t width = image->width, height = image->height;
    // A missing tag leaves 0, and a single-strip file may give a huge value; both mean the whole
    // height. This also keeps the raster no larger than the image, whose size was already checked.
    if (rowsPerStrip == 0 || rowsPerStrip > static_cast<uint32_t>(height)) rowsPerStrip = static_cast<uint32_t>(height);
    uint32_t* raster = static_cast<uint32_t*>(QV_ALLOC(static_cast<size_t>(width * rowsPerStrip * 4)));
    if (!raster) return -1;
    for (int64_t top = 0; top < height; top += rowsPerStrip) {
        // The row passed must be the first of a strip, which stepping by rowsPerStrip ensures.
        if (!TIFFReadRGBAStrip(tiff, static_cast<uint32_t>(top), raster)) {
            QV_FREE(raster);
            return -1;
        }
        // The last strip may be shorter: 100 rows in strips of 32 leave 4 for the one at row 96.
        int64_t rows = height - top < rowsPerStrip ? height - top : rowsPerStrip;
        // The strip's rows come bottom-up.
        for (int64_t i = 0; i < rows; ++i) {
            const uint32_t* in = raster + (rows - 1 - i) * width;
            uint8_t* out = image->pixels + (top + i) * image->pitch;
            for (int64_t x = 0; x < width; ++x) StoreTiffPixel(out + x * 4, in[x]);
        }
    }
    QV_FREE(raster);
    return 0;
}

// Tiled files have no strips: the whole picture is read at once, in place.
int ReadTiffWhole(TIFF* tiff, BASEIMAGE* image) {
    // Decoding in place needs rows without padding, which the pitch of width * 4 provides.
    uint32_t* raster = reinterpret_cast<uint32_t*>(image->pixels);
    if (!TIFFReadRGBAImageOriented(tiff, static_cast<uint32_t>(image->width), static_cast<uint32_t>(image->height),
                                   raster, ORIENTATION_TOPLEFT, 1))
        return -1;
    int64_t count = static_cast<int64_t>(image->width) * image->height;
    // Each packed value is passed by value before its four bytes are overwritten, so source and
    // destination may be the same pixel.
    for (int64_t i = 0; i < count; ++i) StoreTiffPixel(image->pixels + i * 4, raster[i]);
    return 0;
}

// The image is straight ARGB8, while libtiff's RGBA interface premultiplies unassociated
// alpha and passes associated (premultiplied) alpha through. Unassociated alpha is therefore
// declared associated to the library, which then returns the stored straight values as they
// are; returns true when the file's alpha is associated, so that it is divided out afterwards.
bool PrepareTiffAlpha(TIFF* tiff) {
    // Has to run before any pixels are read, because the declaration decides how the library
    // treats alpha.
    uint16_t count = 0;
    uint16_t* kinds = nullptr;
    if (!TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &count, &kinds) || count == 0 || !kinds) return false;
    if (kinds[0] == EXTRASAMPLE_ASSOCALPHA) return true;
    uint16_t declared[16];
    if (kinds[0] != EXTRASAMPLE_UNASSALPHA || count > 16) return false;
    // Works on a copy, as kinds points at the library's own array, which TIFFSetField replaces.
    // The file is open for reading, so only the directory in memory changes.
    std::memcpy(declared, kinds, count * sizeof(uint16_t));
    declared[0] = EXTRASAMPLE_ASSOCALPHA;
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, count, declared);
    return false;
}

// Premultiplied ARGB8 back to straight colours (rounded, at most 255).
void UnpremultiplyImage(BASEIMAGE* image) {
    for (int32_t y = 0; y < image->height; ++y) {
        uint8_t* p = image->pixels + static_cast<int64_t>(y) * image->pitch;
        for (int32_t x = 0; x < image->width; ++x, p += 4) {
            const int alpha = p[3];
            // Zero alpha would divide by zero, and full alpha leaves the colours as they are.
            if (alpha == 0 || alpha == 255) continue;
            for (int k = 0; k < 3; ++k) {
                // Adding half of alpha rounds to nearest: 64 at alpha 128 gives (16320 + 64) / 128
                // = 128. A colour above its alpha, such as 200 at 100, computes to 510 and is
                // capped.
                int straight = (p[k] * 255 + alpha / 2) / alpha;
                p[k] = static_cast<uint8_t>(straight > 255 ? 255 : straight);
            }
        }
    }
}

TIFF* OpenTiff(TiffSource* source) {
    // LoadTiff has already read the byte-order mark, and a second open starts from wherever the
    // first left off.
    if (ImageStreamSeek(*source->stream, source->start, 0) != 0) return nullptr;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, TiffQuiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, TiffQuiet, nullptr);
    // The library's own buffers stay within the bound the decoded image has.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(g_BaseImageState.maxImageBytes));
    // The source is kept as the callbacks' handle, so it must outlive the returned TIFF. Its
    // mapWhole flag is consulted during opening and has to be set beforehand.
    TIFF* tiff = TIFFClientOpenExt("Read", "r", source, TiffRead, TiffWrite, TiffSeek, TiffClose, TiffSize, TiffMap,
                                   TiffUnmap, options);
    TIFFOpenOptionsFree(options);
    return tiff;
}
}  // namespace

int LoadTiff(ImageLoadParams* params, BASEIMAGE* dest, int formatOnly) {
    const ImageStream& s = params->stream;
    // The TIFF begins at the current position, while the JPEG and PNG loaders rewind to offset 0.
    TiffSource source = {&s, ImageStreamTell(s), 0, false};
    source.size = ImageStreamBytesLeft(s);
    uint8_t order[2];
    // A failed size query gives -1 and is refused here, along with inputs shorter than the 8-byte
    // header.
    if (source.start < 0 || source.size < 8 || !ImageStreamRead(s, order, 2)) return -1;
    if (!((order[0] == 'I' && order[1] == 'I') || (order[0] == 'M' && order[1] == 'M'))) return -1;

    TIFF* tiff = OpenTiff(&source);
    if (!tiff) return -1;
    // Through the client procedures the library's RGBA interface refuses uncompressed tiles
    // (it asks a tile for more bytes than the tile's count holds); over the whole file in
    // memory it takes what it needs directly, so such files are opened again that way.
    uint16_t compression = COMPRESSION_NONE;
    // A file without the tag keeps the preset value and counts as uncompressed.
    TIFFGetField(tiff, TIFFTAG_COMPRESSION, &compression);
    // A format-only call reads no tiles, so it does not need the second open.
    if (!formatOnly && TIFFIsTiled(tiff) && compression == COMPRESSION_NONE) {
        TIFFClose(tiff);
        source.mapWhole = true;
        tiff = OpenTiff(&source);
        if (!tiff) return -1;
    }

    uint32_t width = 0, height = 0, rowsPerStrip = 0;
    uint16_t bitsPerSample = 1, samplesPerPixel = 1, photometric = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(tiff, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &bitsPerSample);
    TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
    int result = -1;
    // The sides come straight from the file; the product is checked at 4 bytes per pixel, so the
    // narrowing casts and width * 4 below stay within the int range.
    if (width > 0 && height > 0 && width <= 0x7FFFFFFF && height <= 0x7FFFFFFF &&
        CheckedImageBytes(static_cast<int64_t>(width) * 4, height) >= 0) {
        MakeARGB8Format(&dest->format);
        dest->width = static_cast<int32_t>(width);
        dest->height = static_cast<int32_t>(height);
        dest->pitch = static_cast<int32_t>(width * 4);
        if (formatOnly) {
            result = 0;
        } else if (AllocateImagePixels(dest, static_cast<int64_t>(width) * 4 * height) == 0) {
            // The order matters: alpha is declared first, then the pixels are read, and only then
            // is associated alpha divided out.
            const bool associatedAlpha = PrepareTiffAlpha(tiff);
            result = TIFFIsTiled(tiff) ? ReadTiffWhole(tiff, dest) : ReadTiffStrips(tiff, rowsPerStrip, dest);
            if (result == 0 && associatedAlpha) UnpremultiplyImage(dest);
        }
    }
    TIFFClose(tiff);
    // Reached with -1 for a refused size, a failed allocation or a failed read; the partly filled
    // image is freed in each case.
    if (result != 0) return Refuse(dest);
    return 0;
}
