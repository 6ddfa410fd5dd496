// JPEG and WebP decoding into the kit's raster images (account photos come as either).

#include <cairo.h>
#include <jpeglib.h>
#include <webp/decode.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <type_traits>

#include "platform/runtime/lazy_library.h"
#include "platform/ui/graphics.h"

// libwebp is opened at the first WebP picture (platform/runtime/lazy_library.h): a start decodes none.
#define ONDREL_WEBP_FUNCTIONS(X) X(WebPGetInfo) X(WebPDecodeBGRAInto)

namespace ondrel::platform::ui {

namespace detail {
// Without the library no WebP picture decodes: no size, no pixels.
struct WebpLibrary {
    ONDREL_WEBP_FUNCTIONS(ONDREL_LAZY_MEMBER)
    template <class R>
    static R failure() {
        // R{} is 0 for WebPGetInfo and a null pointer for WebPDecodeBGRAInto, the same values
        // decodeWebp takes as failure.
        return R{};
    }
};
const WebpLibrary* webpLibrary() { ONDREL_LAZY_TABLE(WebpLibrary, ONDREL_WEBP_FUNCTIONS, "libwebp.so.7"); }
}  // namespace detail

#define ONDREL_WEBP_CALL(name) ONDREL_LAZY_CALL(detail::WebpLibrary, detail::webpLibrary, name)
// The one list feeds the members, the table and these calls, so a function added to it reaches all
// three.
ONDREL_WEBP_FUNCTIONS(ONDREL_WEBP_CALL)
#undef ONDREL_WEBP_CALL

namespace {
// Pictures from the network decide their own size: a bound keeps one from taking all memory.
constexpr int kMaxSide = 16384;
// At four bytes a pixel this holds a decoded surface to about 160 MB. A 16384 × 2441 picture
// passes with 39,993,344 pixels; one more row makes 40,009,728 and is refused.
constexpr long long kMaxPixels = 40LL * 1000 * 1000;

bool sizeAllowed(long long w, long long h) { return w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide && w * h <= kMaxPixels; }

bool isPng(const std::vector<unsigned char>& b) { return b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0; }
bool isJpeg(const std::vector<unsigned char>& b) { return b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF; }
bool isWebp(const std::vector<unsigned char>& b) {
    return b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0;
}

// libjpeg reports a fatal error by calling `error_exit`, which must not return: it jumps back here.
struct JpegError {
    // Must stay the first member: libjpeg holds a pointer to mgr alone, and jpegFailed casts it
    // back to the whole JpegError.
    jpeg_error_mgr mgr;
    std::jmp_buf back;
};
[[noreturn]] void jpegFailed(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->back, 1); }
// Warnings are dropped and do not stop the decoder, so a JPEG with damaged or cut pixel data can
// still give a picture.
void jpegQuiet(j_common_ptr, int) {}

cairo_surface_t* decodeJpeg(const std::vector<unsigned char>& bytes) {
    jpeg_decompress_struct info{};
    JpegError err{};
    info.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegFailed;
    err.mgr.emit_message = jpegQuiet;
    // Volatile because it changes after setjmp: an ordinary local would be indeterminate after the
    // jump, and the cleanup below reads it.
    cairo_surface_t* volatile surface = nullptr;
    if (setjmp(err.back)) {
        jpeg_destroy_decompress(&info);
        if (surface) cairo_surface_destroy(surface);
        return nullptr;
    }
    jpeg_create_decompress(&info);
    // libjpeg reads from this memory without copying it, so bytes must outlive the decompression.
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    // Has to come after the header, which sets a default, and before the start. Grey pictures are
    // expanded too, which fits the three bytes a pixel in row.
    info.out_color_space = JCS_RGB;
    if (!sizeAllowed(info.image_width, info.image_height)) {
        jpeg_destroy_decompress(&info);
        return nullptr;
    }
    jpeg_start_decompress(&info);
    int w = int(info.output_width), h = int(info.output_height);
    surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    std::vector<unsigned char> row(size_t(w) * 3);
    unsigned char* data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    while (info.output_scanline < info.output_height) {
        int y = int(info.output_scanline);
        JSAMPROW rows[1] = {row.data()};
        // Advances output_scanline, so y is taken before this call.
        jpeg_read_scanlines(&info, rows, 1);
        auto* out = reinterpret_cast<uint32_t*>(data + size_t(y) * size_t(stride));
        // With alpha fixed at 255, premultiplied and plain colour are the same: red 255, 0, 0
        // becomes 0xFFFF0000.
        for (int x = 0; x < w; ++x)
            out[x] = 0xFF000000u | uint32_t(row[size_t(x) * 3]) << 16 | uint32_t(row[size_t(x) * 3 + 1]) << 8 | row[size_t(x) * 3 + 2];
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    cairo_surface_mark_dirty(surface);
    return surface;
}

cairo_surface_t* decodeWebp(const std::vector<unsigned char>& bytes) {
    int w = 0, h = 0;
    if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h) || !sizeAllowed(w, h)) return nullptr;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    unsigned char* data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    // libwebp writes straight into the surface, so it needs cairo's stride and the full buffer
    // size as its limit.
    size_t size = size_t(stride) * size_t(h);
    // Cairo keeps premultiplied native-endian ARGB: bytes B, G, R, A on this machine's byte order.
    if (!WebPDecodeBGRAInto(bytes.data(), bytes.size(), data, size, stride)) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    // libwebp gives plain colour, so each channel is scaled by alpha, with 127 added to round to
    // nearest: green 255 at alpha 128 gives 32767 / 255 = 128. Alpha itself is left alone.
    for (int y = 0; y < h; ++y) {
        unsigned char* p = data + size_t(y) * size_t(stride);
        for (int x = 0; x < w; ++x, p += 4)
            for (int c = 0; c < 3; ++c) p[c] = static_cast<unsigned char>((p[c] * p[3] + 127) / 255);
    }
    cairo_surface_mark_dirty(surface);
    return surface;
}
}  // namespace

Image Image::fromData(const std::vector<unsigned char>& bytes) {
    if (isPng(bytes)) return fromPngData(bytes);
    // The leading bytes decide the decoder, whatever the file was called; unknown or empty input
    // ends as an empty Image.
    cairo_surface_t* s = isJpeg(bytes) ? decodeJpeg(bytes) : isWebp(bytes) ? decodeWebp(bytes) : nullptr;
    return s ? fromSurface(s) : Image();
}

Image Image::fromFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return fromData(bytes);
}

}  // namespace ondrel::platform::ui
