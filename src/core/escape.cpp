/*
 * Copies text through one well-formed UTF-8 sequence at a time and writes what it rejects as hex
 * escapes. Both public escapers share one loop; a template flag decides whether unprintable
 * characters are rejected along with malformed bytes. The loop relies on utf8_sequence_length()
 * both to validate a sequence and to know how far to advance.
 */
#include "core/escape.hpp"

#include <cstdint>

namespace kvl {

namespace {

// Takes an unsigned char so that the shift gives an index from 0 to 15: 0x0a becomes \x0a.
void append_hex(std::string& out, unsigned char c) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
}

// C1 controls (U+0080..U+009F) are as unreadable as C0 ones.
bool printable_code_point(std::string_view seq) {
    // The caller has already validated the sequence, so one byte means ASCII and two bytes can be
    // decoded without further checks.
    if (seq.size() == 1) {
        const auto c = static_cast<unsigned char>(seq[0]);
        return c >= 0x20 && c != 0x7f;
    }
    if (seq.size() == 2) {
        // For C2 85 this is (2 << 6) | 5 = 0x85, a C1 control, so it is rejected.
        const std::uint32_t cp = ((static_cast<unsigned char>(seq[0]) & 0x1fu) << 6) |
                                 (static_cast<unsigned char>(seq[1]) & 0x3fu);
        return cp >= 0xa0;
    }
    return true;
}

template <bool kPrintableOnly>
std::string escape(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t n = utf8_sequence_length(bytes.substr(i));
        if (n != 0 && (!kPrintableOnly || printable_code_point(bytes.substr(i, n)))) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            // Only one byte is consumed, so scanning resumes at the very next one and valid text
            // after a broken sequence survives: E2 82 41 becomes \xe2\x82A.
            append_hex(out, static_cast<unsigned char>(bytes[i]));
            ++i;
        }
    }
    return out;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes) {
    if (bytes.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    if (b0 < 0x80) return 1;
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        n = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        n = 3;
        if (b0 == 0xe0) lo = 0xa0;  // overlong
        if (b0 == 0xed) hi = 0x9f;  // surrogates
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        n = 4;
        if (b0 == 0xf0) lo = 0x90;  // overlong
        if (b0 == 0xf4) hi = 0x8f;  // above U+10FFFF
    } else {
        return 0;
    }
    // Must precede the reads of the later bytes, which would otherwise run past the end of the
    // view.
    if (bytes.size() < n) return 0;
    const auto b1 = static_cast<unsigned char>(bytes[1]);
    if (b1 < lo || b1 > hi) return 0;
    for (std::size_t k = 2; k < n; ++k) {
        const auto b = static_cast<unsigned char>(bytes[k]);
        if (b < 0x80 || b > 0xbf) return 0;
    }
    return n;
}

std::string escape_bytes(std::string_view bytes) { return escape<true>(bytes); }

std::string escape_invalid_utf8(std::string_view bytes) { return escape<false>(bytes); }

}  // namespace kvl
