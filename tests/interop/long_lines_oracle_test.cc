// long_lines_oracle_test.cc - lines longer than the line buffer, from just
// below it to a megabyte, in 7bit, 8bit, quoted-printable and base64
// parts, a quoted-printable part ending in its long line, and binary data
// in base64 written in one line.  GMime and Python's email package decode
// each part; the library must give the same bodies from its whole-part
// readers over the walk, fed by lines (long lines in pieces flagged "no
// break") and as raw bytes in pieces of several sizes.  The streaming
// converter, writing for a 7-bit channel with a line limit, must re-encode
// such parts, base64 ones in base64, so that both readers decode its
// output to the original bytes, in lines the limit allows; for an 8-bit
// channel without a limit it must pass the lines whole.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "../../fuzz/fuzz_long_body.h"
#include "gmime_tree.h"
#include "header/python_oracle.h"
#include "mime/analysis_kit.h"
#include "mime/line_kit.h"
#include "mime/walk_kit.h"
#include "support/testkit.h"

namespace {

constexpr size_t kLengths[] = {8191, 8192, 8193, 20000, 1048576};

// A long line of n bytes: letters, a run of blanks and an "=" near each
// multiple of the buffer size (where pieces are cut), and for eight_bit
// a Latin-1 letter every 97 bytes.
std::string long_line(size_t n, bool eight_bit) {
    std::string s;
    s.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const size_t at = i % 8192;
        char c = static_cast<char>('a' + i % 26);
        if (at >= 8186 || at < 3) c = at == 8190 ? '=' : ' ';
        if (eight_bit && i % 97 == 50) c = static_cast<char>(0xe9);
        s += c;
    }
    if (!s.empty() && s.back() == ' ') s.back() = 'z';
    return s;
}

// Quoted-printable with every line kept whole (no soft breaks): escapes
// fall where the reader cuts the pieces.  The fuzz targets write their
// bodies with the same plain encoder.
std::string qp_unbroken(const std::string &text) { return vorl::fuzz::qp_whole_lines(text); }

std::string base64_unbroken(const std::string &bytes) {
    return analysis_kit::base64(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

struct part {
    const char *encoding;
    std::string content;  // decoded, as the readers normalise it
    const char *type = "text/plain; charset=iso-8859-1";
};

// n bytes of every value but the line ends.
std::string binary_data(size_t n) {
    std::string s;
    s.reserve(n);
    for (size_t i = 0; s.size() < n; ++i)
        if (i % 256 != '\n' && i % 256 != '\r') s += static_cast<char>(i % 256);
    return s;
}

bool coded(const part &p) { return p.encoding[0] == 'q' || p.encoding[0] == 'b'; }

// The parts of the table.  The fifth ends in a quoted-printable line
// written in exactly n bytes (no byte of it escaped), whose line end is
// the boundary's; the last is binary data in base64 in one line.
std::vector<part> parts_for(size_t n) {
    const std::string ascii = "first\n" + long_line(n, false) + "\nlast";
    const std::string latin = "first\n" + long_line(n, true) + "\nlast";
    std::string unescaped = long_line(n, false);
    for (char &c : unescaped)
        if (c == '=') c = '-';
    return {{"7bit", ascii},
            {"8bit", latin},
            {"quoted-printable", latin},
            {"base64", latin},
            {"quoted-printable", "first\n" + unescaped},
            {"base64", binary_data(n), "application/octet-stream"}};
}

// A leaf's decoded bytes as compared: CR LF as LF; a plain part's one
// final LF off (the library's text reader ends its last line, the line
// end before a boundary being the boundary's).  A coded part ends where
// its decoded bytes end, so a line break the part did not have shows.
std::string as_read(const std::string &data, const part &p) {
    std::string out;
    for (size_t i = 0; i < data.size(); ++i)
        if (!(data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n')) out += data[i];
    if (!coded(p) && !out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string message_for(const std::vector<part> &parts) {
    std::string m = "From: a@example.org\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"LL\"\n\n";
    for (const part &p : parts) {
        const std::string enc = p.encoding;
        m += "--LL\nContent-Type: " + std::string(p.type) + "\nContent-Transfer-Encoding: " + enc + "\n\n";
        m += enc == "quoted-printable" ? qp_unbroken(p.content)
             : enc == "base64"         ? base64_unbroken(p.content)
                                       : p.content;
        m += "\n";
    }
    return m + "--LL--\n";
}

std::string sha256(const std::string &data) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
    return vorl::test::to_hex(std::string(reinterpret_cast<char *>(d), n));
}

// GMime's decoded leaves, compared as_read.
std::vector<std::string> gmime_bodies(const std::string &message, const std::vector<part> &parts) {
    std::vector<std::string> out;
    for (const auto &n : gmime_tree::parse(message))
        if (n.kind == gmime_tree::kind::leaf && out.size() < parts.size())
            out.push_back(sha256(as_read(n.decoded, parts[out.size()])));
    return out;
}

// Python's decoded leaves (get_payload(decode=True)), compared alike: each
// line holds the digests with and without one final LF.
std::vector<std::string> python_bodies(const std::string &message, const std::vector<part> &parts) {
    vorl::test::TempDir dir;
    const std::string path = dir.write("m.eml", message);
    static const char *script = R"(import sys, email, email.policy, hashlib
for path in sys.stdin.read().split():
    with open(path, 'rb') as f:
        msg = email.message_from_binary_file(f, policy=email.policy.compat32)
    for part in msg.walk():
        if part.is_multipart():
            continue
        data = (part.get_payload(decode=True) or b'').replace(b'\r\n', b'\n')
        cut = data[:-1] if data.endswith(b'\n') else data
        print(hashlib.sha256(data).hexdigest(), hashlib.sha256(cut).hexdigest())
)";
    std::vector<std::string> out;
    for (const std::string &l : vorl::test::python_lines(script, {path})) {
        const part *p = out.size() < parts.size() ? &parts[out.size()] : nullptr;
        const size_t blank = l.find(' ');
        out.push_back(p && coded(*p) ? l.substr(0, blank) : l.substr(blank + 1));
    }
    return out;
}

// How the library reads a leaf.
enum class reader { text, bytes };

std::string read_leaf(walk_kit::walk &w, reader how) {
    vstring digest, filename;
    if (how == reader::text) {
        da_chunk *first = nullptr, *last = nullptr;
        int32_t lines, longest, low, printable, high;
        da_chars_used used;
        EXPECT_EQ(da_rtxt_all(&w.ctx, true, false, 0, 0, 0, mdnone, content_encoding_base64, &lines, &longest, &low,
                              &printable, &high, &used, &first, &last, &digest, &filename, &w.src, walk_kit::read_line),
                  9);
        std::string text;
        for (const auto &r : analysis_kit::records(first)) text += r.text + (r.flags == 0 ? "\n" : "");
        da_dispose_chunk_list(&first);
        return text;
    }
    da_blob *first = nullptr, *last = nullptr;
    int32_t count = 0;
    EXPECT_EQ(da_rbin_all(&w.ctx, true, mdnone, content_encoding_base64, &count, &first, &last, &digest, &filename,
                          &w.src, walk_kit::read_line),
              9);
    std::string bytes = analysis_kit::blob_bytes(first);
    da_dispose_blob_list(&first);
    return bytes;
}

// The leaves of the message as the library reads them, walked by lines
// (piece 0) or as raw pieces of that many bytes.
std::vector<std::string> library_bodies(const std::string &message, const std::vector<part> &parts, size_t piece,
                                        reader how) {
    walk_kit::walk w(message, piece);
    std::vector<std::string> out;
    da_part kind;
    if (w.down(&kind) != 9) return out;
    while (out.size() < parts.size() && w.down(&kind) == 9) {
        out.push_back(sha256(as_read(read_leaf(w, how), parts[out.size()])));
        EXPECT_EQ(w.up(), 9);
    }
    return out;
}

std::vector<std::string> expected(const std::vector<part> &parts) {
    std::vector<std::string> out;
    for (const part &p : parts) out.push_back(sha256(p.content));
    return out;
}

// Runs check(n, parts, message, bodies) for each line length of the table.
template <class Check>
void for_each_length(Check check) {
    analysis_kit::start_caches();
    for (size_t n : kLengths) {
        SCOPED_TRACE("line of " + std::to_string(n) + " bytes");
        const auto parts = parts_for(n);
        check(n, parts, message_for(parts), expected(parts));
    }
}

TEST(LongLinesOracle, TheReadersGiveTheBodiesGMimeAndPythonDecode) {
    for_each_length([](size_t n, const std::vector<part> &parts, const std::string &message,
                       const std::vector<std::string> &want) {
        ASSERT_EQ(gmime_bodies(message, parts), want) << "GMime does not read the message as built";
        ASSERT_EQ(python_bodies(message, parts), want) << "Python does not read the message as built";
        EXPECT_EQ(library_bodies(message, parts, 0, reader::text), want) << "da_rtxt_all by lines";
        EXPECT_EQ(library_bodies(message, parts, 0, reader::bytes), want) << "da_rbin_all by lines";
        for (size_t piece : {size_t{8192}, size_t{1000}, size_t{7}}) {
            if (piece < 1000 && n > 20000) continue;  // a megabyte a few bytes a call adds nothing
            EXPECT_EQ(library_bodies(message, parts, piece, reader::text), want) << "raw pieces of " << piece;
        }
    });
}

size_t longest_line(const std::string &text) {
    size_t longest = 0, start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\n') {
            longest = std::max(longest, i - start);
            start = i + 1;
        }
    }
    return longest;
}

bool has_8bit(const std::string &text) {
    for (unsigned char c : text)
        if (c >= 128) return true;
    return false;
}

TEST(LongLinesOracle, TheConverterReencodesForALimitedSevenBitChannelAndPassesLinesWholeOnAnEightBitOne) {
    for_each_length([](size_t n, const std::vector<part> &parts, const std::string &message,
                       const std::vector<std::string> &want) {
        line_kit::settings seven;
        seven.eightbit = 0;
        seven.max_length = 76;
        const line_kit::result limited = line_kit::convert(message, seven);
        ASSERT_EQ(limited.last, 139);
        EXPECT_FALSE(has_8bit(limited.output));
        // Every part, the base64 one written in a single long line too,
        // comes in lines the limit allows (header lines are folded at 80).
        EXPECT_LE(longest_line(limited.output), 80u);
        EXPECT_EQ(gmime_bodies(limited.output, parts), want) << "GMime on the 7-bit output";
        EXPECT_EQ(python_bodies(limited.output, parts), want) << "Python on the 7-bit output";

        line_kit::settings eight;
        eight.eightbit = 1;
        eight.max_length = -1;
        const line_kit::result whole = line_kit::convert(message, eight);
        ASSERT_EQ(whole.last, 139);
        EXPECT_NE(whole.output.find("\n" + long_line(n, false) + "\n"), std::string::npos) << "7bit line not whole";
        EXPECT_NE(whole.output.find("\n" + long_line(n, true) + "\n"), std::string::npos) << "8bit line not whole";
        EXPECT_EQ(gmime_bodies(whole.output, parts), want) << "GMime on the 8-bit output";
        EXPECT_EQ(python_bodies(whole.output, parts), want) << "Python on the 8-bit output";
    });
}

}  // namespace
