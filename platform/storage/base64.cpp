/*
 * Converts bytes to padded Base64 text and back. Both directions pass three bytes at a time
 * through a 24-bit number that splits into four 6-bit digits, and treat a shorter last group
 * separately. Decoding yields nullopt for a bad length, a foreign character or misplaced padding.
 */
#include "platform/storage/base64.h"

#include <array>
#include <cstdint>

namespace ondrel::platform::storage {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet at compile time; -1 marks characters outside it, including '='.
constexpr std::array<int8_t, 256> decodeTable() {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
}

constexpr auto table = decodeTable();

}  // namespace

std::string base64Encode(std::string_view in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        // Going through uint8_t stops bytes above 127 from being sign-extended over their
        // neighbours.
        uint32_t n = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // One byte left gives two digits and "==", two give three digits and "=": "M" becomes "TQ=="
    // and "Ma" becomes "TWE=".
    if (size_t rest = in.size() - i) {
        uint32_t n = uint32_t(uint8_t(in[i])) << 16;
        if (rest == 2) n |= uint32_t(uint8_t(in[i + 1])) << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view in) {
    if (in.size() % 4 != 0) return std::nullopt;
    size_t pad = 0;
    if (!in.empty() && in.back() == '=') pad = (in.size() >= 2 && in[in.size() - 2] == '=') ? 2 : 1;
    std::string out;
    // Room for the unpadded maximum; the final resize cuts it to the bytes written.
    out.resize(in.size() / 4 * 3);
    size_t o = 0;
    // The padded group is held back, so a '=' in the full groups hits -1 and is rejected.
    const size_t full = in.size() - (pad ? 4 : 0);
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    for (size_t i = 0; i < full; i += 4) {
        int a = table[p[i]], b = table[p[i + 1]], c = table[p[i + 2]], d = table[p[i + 3]];
        // The sign bit survives the OR, so a single -1 makes the result negative.
        if ((a | b | c | d) < 0) return std::nullopt;
        uint32_t n = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
        out[o++] = char(n >> 16);
        out[o++] = char(n >> 8);
        out[o++] = char(n);
    }
    if (pad) {
        size_t i = full;
        int a = table[p[i]], b = table[p[i + 1]];
        // With two pads the third digit is a '=', so it is not looked up.
        int c = pad == 1 ? table[p[i + 2]] : 0;
        if (a < 0 || b < 0 || c < 0) return std::nullopt;
        uint32_t n = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6);
        out[o++] = char(n >> 16);
        if (pad == 1) out[o++] = char(n >> 8);
    }
    out.resize(o);
    return out;
}

}  // namespace ondrel::platform::storage
