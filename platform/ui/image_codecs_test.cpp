/*
 * Builds small JPEG and WebP pictures in memory with the real encoders, then checks what Image and
 * ImageLoader make of them. The helpers return encoded bytes, which the tests decode whole, cut
 * short, or pass through a file and a fake remote source. Sizes and a few pixels are compared,
 * with tolerances where encoding or rounding shifts values.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <jpeglib.h>
#include <webp/encode.h>

#include <fstream>

#include "platform/ui/graphics.h"
#include "platform/ui/image_loader.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel::platform::ui {
namespace {

// A picture whose left half is red and right half blue, `w` × `h`, as RGB bytes.
std::vector<unsigned char> halves(int w, int h) {
    // The vector starts zeroed, so green, which the loop never sets, stays 0.
    std::vector<unsigned char> rgb(size_t(w * h * 3));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned char* p = &rgb[size_t((y * w + x) * 3)];
            p[0] = x < w / 2 ? 255 : 0;
            p[2] = x < w / 2 ? 0 : 255;
        }
    return rgb;
}

std::vector<unsigned char> jpeg(int w, int h) {
    auto rgb = halves(w, h);
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // With out null, libjpeg allocates the buffer itself and leaves it to the caller to free.
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    // Needs in_color_space already set, and must precede jpeg_set_quality, whose tables it would
    // otherwise overwrite.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 95, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = &rgb[size_t(c.next_scanline) * size_t(w) * 3];
        jpeg_write_scanlines(&c, &row, 1);
    }
    // Writes the last data and settles out and size, so the copy below has to wait for it.
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<unsigned char> bytes(out, out + size);
    std::free(out);
    return bytes;
}

// A lossless WebP of one colour with transparency.
std::vector<unsigned char> webp(int w, int h, unsigned char r, unsigned char g, unsigned char b, unsigned char a) {
    std::vector<unsigned char> rgba;
    for (int i = 0; i < w * h; ++i) rgba.insert(rgba.end(), {r, g, b, a});
    uint8_t* out = nullptr;
    size_t size = WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &out);
    std::vector<unsigned char> bytes(out, out + size);
    WebPFree(out);
    return bytes;
}

TEST(ImageCodecs, JpegAndWebpDecodeToTheirPixels) {
    Image j = Image::fromData(jpeg(32, 16));
    ASSERT_TRUE(j.valid());
    EXPECT_EQ(j.size(), (Size{32, 16}));
    auto bm = j.render(1);
    // Both samples lie well away from the colour edge at x = 16, and the loose limits allow for
    // JPEG loss.
    EXPECT_GT(bm->pixel(4, 8).r, 0.9);
    EXPECT_LT(bm->pixel(4, 8).b, 0.1);
    EXPECT_GT(bm->pixel(28, 8).b, 0.9);
    EXPECT_EQ(bm->pixel(28, 8).a, 1);

    Image w = Image::fromData(webp(6, 4, 0, 255, 0, 128));
    ASSERT_TRUE(w.valid());
    EXPECT_EQ(w.size(), (Size{6, 4}));
    Rgba p = w.render(1)->pixel(2, 2);
    EXPECT_NEAR(p.a, 128 / 255.0, 0.01) << "transparency is kept";
    // The surface stores green as 128 after premultiplying; a value near 1 here shows that pixel
    // gives the colour with alpha divided out again.
    EXPECT_NEAR(p.g, 1, 0.02);
    EXPECT_LT(p.r, 0.02);
}

TEST(ImageCodecs, DamagedOrUnknownBytesGiveNoImage) {
    auto j = jpeg(32, 16);
    auto w = webp(6, 4, 0, 0, 0, 255);
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
    };
    // Several cases pass the signature check on purpose, so the decoder has to refuse them. The
    // 20-byte JPEG ends before any image data is declared, which libjpeg treats as fatal, and the
    // 14-byte WebP has its full signature but no readable size. The WAV-like one matches RIFF and
    // fails at byte 8.
    const Case cases[] = {
        {"empty", {}},
        {"jpeg cut after its header", std::vector<unsigned char>(j.begin(), j.begin() + 20)},
        {"jpeg start then garbage", {0xFF, 0xD8, 0xFF, 0x00, 0x13, 0x37, 0x42}},
        {"webp cut short", std::vector<unsigned char>(w.begin(), w.begin() + 14)},
        {"riff of another kind", {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'}},
        {"text", {'h', 'e', 'l', 'l', 'o'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(Image::fromData(c.bytes).valid());
    }
}

class ImageFiles : public testing::MainLoopTest {
protected:
    // The remote source is set through a static call, so it is cleared here to keep the fake out
    // of later tests.
    void TearDown() override { ImageLoader::setRemote({}); }
    testing::ScopedTempDirs dirs;
};

TEST_F(ImageFiles, TheLoaderTakesAccountPhotosOfEveryKind) {
    auto path = (dirs.tmp() / "photo.jpg").string();
    auto bytes = jpeg(20, 10);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // loadFile reads it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    auto local = ImageLoader::loadFile(path);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->size(), (Size{20, 10}));

    // The fake ignores the address and calls done at once, so no network is used.
    ImageLoader::setRemote([](const std::string&, std::function<void(std::optional<std::vector<unsigned char>>)> done) {
        done(webp(9, 9, 10, 20, 30, 255));
    });
    std::optional<Image> remote;
    ImageLoader::load("https://example.invalid/a.webp", [&](std::optional<Image> i) { remote = i; });
    // Checked with no main loop run in between, so the callback must have fired before load
    // returned.
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->size(), (Size{9, 9}));
}

}  // namespace
}  // namespace ondrel::platform::ui
