// The content-mode engine: the pair table, file names, every conversion
// against wrappings built from the published layouts, in random blocks.
#include <gtest/gtest.h>

#include "mode_support.h"

using namespace mode_test;

namespace {

// Checks mode_init, mode_filename and mode_code by feeding them sample files and comparing status,
// bytes and failure text. A MacFile is wrapped by applefile, macbinary or binhex, run drives one
// conversion over the result, and the ModeRun it returns holds the output per stream with the
// result and reason. Status 9 is expected of success and 201 of a refusal or failure. The
// file_from_ helpers work out what survives a format that stores less, so expected output comes
// from the same sample.
constexpr int AS = content_mode_applesingle, AD = content_mode_appledouble, BH = content_mode_binhex,
              MB = content_mode_macbinary, BL = content_mode_block;

// BinHex has no place for dates, comment or the v, h and folder values, so the expected file has
// them cleared. The argument is a copy; the caller's sample keeps them.
MacFile file_from_binhex(MacFile f)
{
    f.cdate = f.mdate = 0;
    f.v = f.h = f.folder = 0;
    f.comment.clear();
    return f;
}

// A bare data fork also loses flags and resource fork. Name, type and creator stay, because block
// conversions get them separately through the stuff argument of run.
MacFile file_from_block(MacFile f)
{
    f = file_from_binhex(f);
    f.flags = 0;
    f.rsrc.clear();
    return f;
}

TEST(ModeInit, PairTable)
{
    // req0 follows the input format: 26 is a whole AppleFile header (4 + 4 + 16 + 2), 128 a
    // MacBinary header, 1 the BinHex name length. allowed is 1 just for AppleDouble input, which
    // brings its data fork as stream 1.
    struct Case {
        int in, out, code, req0, req1, allowed, vstate, vstream;
    } cases[] = {
        {AS, MB, 0, 26, 0, 0, 1, 0},   {AD, MB, 1, 26, 8192, 1, 1, 1}, {MB, AS, 2, 128, 0, 0, 4, 0},
        {MB, AD, 3, 128, 0, 0, 4, 1},  {AS, BH, 4, 26, 0, 0, 1, 0},    {AD, BH, 5, 26, 8192, 1, 1, 1},
        {BH, AS, 6, 1, 0, 0, 4, 0},    {BH, AD, 7, 1, 0, 0, 4, 1},     {BH, MB, 8, 1, 0, 0, 1, 0},
        {MB, BH, 9, 128, 0, 0, 1, 0},  {AS, BL, 10, 26, 0, 0, 4, 0},   {AD, BL, 11, 26, 8192, 1, 4, 0},
        {MB, BL, 12, 128, 0, 0, 4, 0}, {BH, BL, 13, 1, 0, 0, 4, 0},    {BL, MB, 16, 8192, 0, 0, 1, 0},
        {BL, BH, 17, 8192, 0, 0, 1, 0}, {AS, AD, 20, 26, 0, 0, 4, 1},
        {content_mode_record, content_mode_text, 21, 8192, 0, 0, 0, 0},
        {content_mode_record_attribute, content_mode_text, 21, 8192, 0, 0, 0, 0},
    };
    // One mode_type serves the whole table, so a field that mode_init fails to reset can carry
    // over from the previous pair and show up here.
    static mode_type m;
    vstring call{};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        ASSERT_EQ(mode_init(&m, content_modes(c.in), content_modes(c.out), 0, &call), 9);
        EXPECT_EQ(m.conversion, c.code);
        EXPECT_EQ(m.required[0], c.req0);
        // The req1 of 0 in rows without a second stream is filler, not an expectation.
        if (c.allowed) {
            EXPECT_EQ(m.required[1], c.req1);
        }
        EXPECT_EQ(m.allowed, c.allowed);
        EXPECT_EQ(m.vscan_state, 0);
        EXPECT_EQ(m.do_checksums, 1);
        EXPECT_EQ(m.ordered_output, 1);
        // Expected for AppleSingle to MacBinary, BinHex and block but not to AppleDouble (code
        // 20), so it cannot be keyed on the input mode alone.
        EXPECT_EQ(m.counts[8], c.code == 0 || c.code == 4 || c.code == 10 ? 1 : 0);
        EXPECT_EQ(m.chains_first[0] != nullptr, c.code == 1 || c.code == 5 || c.code == 11 || c.code == 16 || c.code == 17);
        EXPECT_EQ(m.group_first != nullptr && m.text_info != nullptr, c.code == 21);
        // With the fourth argument at 1 the scan state must match the row; the pass above demanded
        // 0 whatever the row says.
        ASSERT_EQ(mode_init(&m, content_modes(c.in), content_modes(c.out), 1, &call), 9);
        EXPECT_EQ(m.vscan_state, c.vstate);
        if (c.vstate) {
            EXPECT_EQ(m.vscan_stream, c.vstream);
        }
        mode_end(&m);
    }
    int refused[][2] = {{content_mode_text, content_mode_html}, {content_mode_enriched, content_mode_text},
                        {content_mode_html, content_mode_text}, {content_mode_text, content_mode_enriched},
                        {content_mode_flowed, content_mode_text}, {content_mode_postscript, content_mode_text},
                        {AS, AS}, {content_mode_pathworks, MB}, {BL, AS}};
    for (auto &p : refused) EXPECT_EQ(mode_init(&m, content_modes(p[0]), content_modes(p[1]), 0, &call), 201);
    // The refusal shows in mode_init's status only. Code that looks at the conversion result alone
    // would take a refused pair for an empty success.
    ModeRun r = run(content_mode_text, content_mode_html, "some text");
    EXPECT_EQ(r.result, 9) << "a refused record converts nothing";
    EXPECT_TRUE(r.out.s[0].empty());
}

TEST(ModeInit, FilenameTypeAndCreator)
{
    static mode_type m;
    auto vs = [](const char *t) {
        vstring v{};
        v.length = int32_t(strlen(t));
        strcpy(v.body, t);
        return v;
    };
    // Eight hex digits are decoded in pairs, so 54 45 58 54 becomes TEXT; four characters are
    // taken as they stand. The other lengths tried, five and zero, yield four spaces rather than
    // an error.
    struct Case {
        const char *text, *bytes;
    } cases[] = {{"54455854", "TEXT"}, {"54657874", "Text"}, {"TEXT", "TEXT"}, {"TEXTS", "    "}, {"", "    "}};
    for (auto &c : cases) {
        ASSERT_EQ(mode_init(&m, content_modes(BL), content_modes(MB), 0, nullptr), 9);
        vstring n = vs("name"), t = vs(c.text), cr = vs(c.text);
        ASSERT_EQ(mode_filename(&m, &n, &t, &cr), 9);
        // mode_filename leaves its result as a mode_stuff record in in_buffer[2], so this cast
        // ties the test to that buffer's index and layout.
        const mode_stuff *st = reinterpret_cast<const mode_stuff *>(m.in_buffer[2].body);
        EXPECT_EQ(std::string(st->ftype, 4), c.bytes) << c.text;
        EXPECT_EQ(std::string(st->fcreator, 4), c.bytes) << c.text;
        EXPECT_EQ(std::string(st->filename.body, 4), "name");
    }
    ASSERT_EQ(mode_init(&m, content_modes(MB), content_modes(AS), 0, nullptr), 9);
    vstring n = vs("x");
    // MacBinary input carries its own name, type and creator, and setting them from outside is
    // refused.
    EXPECT_EQ(mode_filename(&m, &n, &n, &n), 201);
    mode_end(&m);
}

TEST(ModeCode, IllegalStream)
{
    // MacBinary is a single-stream input, so 1 is already one past the highest stream and -1 is
    // below the lowest.
    for (int s : {1, -1}) {
        static mode_type m;
        mode_init(&m, content_modes(MB), content_modes(AS), 0, nullptr);
        vstring reason{};
        bigvstring b{};
        EXPECT_EQ(mode_code(&b, s, 1, nullptr, collect, &m, &reason), 201);
        EXPECT_EQ(std::string(reason.body, size_t(reason.length)),
                  "Illegal input stream value " + std::to_string(s));
        mode_end(&m);
    }
}

// One conversion of the table with its input and the bytes it must give.
struct Conversion {
    int in, out;
    std::string in0, in1, out0, out1;
    int lasts0, lasts1;
    const MacFile *stuff;
};

std::vector<Conversion> conversions(const MacFile &f)
{
    MacFile fb = file_from_binhex(f), fk = file_from_block(f);
    std::string as = applefile(f, true), ad = applefile(f, false), mb = macbinary(f), bh = binhex(f);
    // Static so that the pointers in the returned rows outlive the call. The next call overwrites
    // it, so use up one vector before asking for another.
    static MacFile stuff;
    stuff = f;
    return {
        {AS, MB, as, "", mb, "", 0, 0, nullptr},
        {AD, MB, ad, f.data, mb, "", 0, 0, nullptr},
        {AS, BH, as, "", bh, "", 0, 0, nullptr},
        {AD, BH, ad, f.data, bh, "", 0, 0, nullptr},
        {BH, MB, bh, "", macbinary(fb), "", 1, 0, nullptr},
        {MB, BH, mb, "", bh, "", 1, 0, nullptr},
        {AS, BL, as, "", f.data, "", 1, 0, nullptr},
        {AD, BL, ad, f.data, f.data, "", 0, 0, nullptr},
        {MB, BL, mb, "", f.data, "", 1, 0, nullptr},
        {BH, BL, bh, "", f.data, "", 1, 0, nullptr},
        {BL, MB, f.data, "", macbinary(fk), "", 0, 0, &stuff},
        {BL, BH, f.data, "", binhex(fk), "", 0, 0, &stuff},
    };
}

// Output of the AppleFile-writing conversions, checked by converting it
// back to MacBinary.
TEST(ModeCode, EveryPairSplitGivesTheUnsplitBytes)
{
    // The data fork is empty, then far below MacBinary's 128-byte padding unit, then larger than
    // two 8192-byte blocks. The resource fork gets 3, 5 and 10003 bytes, so it is never empty.
    for (size_t dsize : {size_t(0), size_t(5), size_t(20000)}) {
        MacFile f = sample(unsigned(dsize), dsize, dsize / 2 + 3);
        for (const Conversion &c : conversions(f)) {
            SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out) + " fork " + std::to_string(dsize));
            ModeRun whole = run(c.in, c.out, c.in0, c.in1, 0, 0, c.stuff);
            ASSERT_EQ(whole.result, 9) << whole.reason;
            EXPECT_TRUE(whole.out.s[0] == c.out0);
            EXPECT_TRUE(whole.out.s[1] == c.out1);
            EXPECT_EQ(whole.out.lasts[0], c.lasts0);
            EXPECT_FALSE(whole.out.after_last);
            for (unsigned seed = 1; seed <= 6; seed++) {
                // Seeds 1 to 3 use limits of 7, 14 and 21 bytes, small enough to cut inside
                // headers; seeds 4 to 6 use 8192. Partial fields must therefore survive from one
                // call to the next.
                ModeRun split = run(c.in, c.out, c.in0, c.in1, seed, seed < 4 ? 7 * seed : 8192, c.stuff);
                ASSERT_EQ(split.result, 9) << split.reason;
                EXPECT_TRUE(split.out.s[0] == whole.out.s[0]);
                EXPECT_TRUE(split.out.s[1] == whole.out.s[1]);
                EXPECT_EQ(split.out.lasts[0], whole.out.lasts[0]);
            }
        }
        // The AppleFile writers: back to MacBinary gives the same file.
        struct Back {
            int in, out;
            std::string in0;
            std::string mb;
        } backs[] = {{MB, AS, macbinary(f), macbinary(f)}, {MB, AD, macbinary(f), macbinary(f)},
                     {BH, AS, binhex(f), macbinary(file_from_binhex(f))},
                     {BH, AD, binhex(f), macbinary(file_from_binhex(f))},
                     {AS, AD, applefile(f, true), macbinary(f)}};
        for (const Back &b : backs) {
            SCOPED_TRACE(std::to_string(b.in) + " -> " + std::to_string(b.out));
            ModeRun whole = run(b.in, b.out, b.in0);
            ASSERT_EQ(whole.result, 9) << whole.reason;
            EXPECT_EQ(whole.out.lasts[0], 1);
            // Stream 1 gets its last mark only for AppleDouble output, and gets it even when the
            // data fork is empty.
            EXPECT_EQ(whole.out.lasts[1], b.out == AD ? 1 : 0);
            EXPECT_FALSE(whole.out.after_last);
            if (b.out == AD) {
                EXPECT_TRUE(whole.out.s[1] == f.data);
                // order holds one stream digit per block as it arrives: 0011 passes, 0010 fails.
                size_t first1 = whole.out.order.find('1');
                EXPECT_TRUE(first1 == std::string::npos || whole.out.order.find('0', first1) == std::string::npos)
                    << "data-fork blocks follow the header stream";
            }
            // AppleDouble has to go back as two inputs. Comparing as MacBinary checks the
            // recovered content without fixing how the AppleFile writer lays out its entries.
            ModeRun back = b.out == AD ? run(AD, MB, whole.out.s[0], whole.out.s[1]) : run(AS, MB, whole.out.s[0]);
            ASSERT_EQ(back.result, 9) << back.reason;
            EXPECT_TRUE(back.out.s[0] == b.mb);
            for (unsigned seed = 1; seed <= 4; seed++) {
                ModeRun split = run(b.in, b.out, b.in0, "", seed, seed * 5);
                ASSERT_EQ(split.result, 9);
                EXPECT_TRUE(split.out.s[0] == whole.out.s[0]);
                EXPECT_TRUE(split.out.s[1] == whole.out.s[1]);
                EXPECT_EQ(split.out.lasts[1], whole.out.lasts[1]);
            }
        }
    }
}

TEST(ModeCode, FoundNameTypeAndCreator)
{
    MacFile f = sample(3, 100, 10);
    struct Case {
        int in, out;
        std::string input;
        bool typed;
    } cases[] = {{MB, AS, macbinary(f), true}, {MB, AD, macbinary(f), true}, {MB, BL, macbinary(f), true},
                 {BH, AS, binhex(f), true},    {BH, AD, binhex(f), true},    {BH, BL, binhex(f), true},
                 {AS, BL, applefile(f, true), true}, {AS, AD, applefile(f, true), true},
                 {AS, MB, applefile(f, true), false}, {AS, BH, applefile(f, true), false},
                 {MB, BH, macbinary(f), false}, {BH, MB, binhex(f), false}};
    for (const Case &c : cases) {
        ModeRun r = run(c.in, c.out, c.input);
        ASSERT_EQ(r.result, 9) << r.reason;
        EXPECT_EQ(r.filename, f.name);
        // Type and creator come back in the eight-digit hex form that mode_filename accepts:
        // 54455854 is TEXT, 74747874 is ttxt. They are reported for AppleSingle, AppleDouble and
        // block output, the name for every pair here.
        EXPECT_EQ(r.ftype, c.typed ? "54455854" : "");
        EXPECT_EQ(r.fcreator, c.typed ? "74747874" : "");
    }
}

TEST(ModeCode, FailureTexts)
{
    MacFile f = sample(4, 300, 20);
    std::string mb = macbinary(f), bh = binhex(f), as = applefile(f, true);
    auto with = [](std::string s, size_t at, char c) {
        s[at] = c;
        return s;
    };
    // Hand-built AppleSingle file: a 26-byte header and two 12-byte entries reach offset 50, where
    // both entries point. Both have id 1, the data fork, with length 1.
    std::string two_data;
    be32(two_data, 0x00051600u), be32(two_data, 0x00020000u);
    two_data += std::string(16, '\0');
    be16(two_data, 2);
    for (int i = 0; i < 2; i++) be32(two_data, 1), be32(two_data, 50), be32(two_data, 1);
    // Fields are big-endian, so +3 and +11 are the low bytes of the second entry's id and length.
    // It becomes id 2 with length 5, no longer a duplicate but still starting at 50, on top of the
    // first.
    std::string overlap = two_data;
    overlap[26 + 12 + 3] = 2;
    overlap[26 + 12 + 11] = 5;
    // The magic becomes 0x00051607, AppleDouble, whose header file may not list the data fork at
    // all; that is reported ahead of the duplicate.
    std::string ad_data = two_data;
    ad_data[3] = 0x07;
    // Cut points follow from a 300-byte data fork and a 20-byte resource fork. MacBinary pads 300
    // to 384, so 128 + 384 + 21 stops one byte into the resource padding. The BinHex header is 33
    // bytes with an 11-character name (1 + 11 + 21), putting its version byte at 12. Texts must
    // match exactly, including trailing spaces and capitals that differ by pair.
    struct Case {
        int in, out;
        std::string input;
        const char *text;
    } cases[] = {
        {MB, AS, mb.substr(0, 100), "MacBinary header truncated"},
        {MB, BH, mb.substr(0, 100), "MacBinary header truncated "},
        {MB, AS, with(mb, 0, 1), "Nonzero version byte -- not MacBinary"},
        {MB, AS, with(mb, 74, 1), "Nonzero fill byte 74 -- not MacBinary"},
        {MB, BL, with(mb, 82, 1), "Nonzero fill byte 82 -- not MacBinary"},
        {MB, AS, mb.substr(0, 200), "MacBinary data fork truncated"},
        {MB, BH, mb.substr(0, 200), "MacBinary data fork truncated "},
        {MB, AS, mb.substr(0, 128 + 300 + 10), "MacBinary data fork padding truncated"},
        {MB, BH, mb.substr(0, 128 + 384 + 10), "MacBinary resource fork truncated "},
        {MB, AD, mb.substr(0, 128 + 384 + 21), "MacBinary resource fork pad truncated"},
        {MB, AS, mb.substr(0, 128 + 384 + 128 + 2), "MacBinary get info comment truncated"},
        {BH, AS, "", "BinHex data ends before filename length"},
        {BH, AS, bh.substr(0, 5), "BinHex data ends before filename ends"},
        {BH, AS, bh.substr(0, 20), "BinHex data ends before fork lengths"},
        {BH, AS, with(bh, 12, 1), "Nonzero version byte -- not BinHex"},
        {BH, AS, bh.substr(0, 40), "Binhex data fork data truncated"},
        {BH, MB, bh.substr(0, 33 + 300 + 1), "BinHex data fork CRC truncated"},
        {BH, BL, bh.substr(0, 33 + 302 + 5), "BinHex resource fork data truncated"},
        {BH, AD, bh.substr(0, bh.size() - 1), "BinHex resource fork CRC truncated"},
        {AS, MB, as.substr(0, 25), "Primary Applefile header truncated; magic number and header expected"},
        {AS, BH, as.substr(0, 25), "Primary Applefile header truncated; Magic number and header expected"},
        {AD, BH, as.substr(0, 25), "Primary Applefile header truncated; Magic number and header expected"},
        {AS, AD, as.substr(0, 25), "Primary Applefile header truncated; magic number and header expected"},
        {AS, MB, with(as, 3, 1), "Magic number incorrect for AppleSingle: 51601"},
        {AD, MB, as, "Magic number incorrect for AppleDouble: 51600"},
        {AS, MB, with(as, 5, 3), "Unknown AppleFile version number: 16#30000"},
        {AS, MB, as.substr(0, 40), "Applefile directory entry truncated"},
        {AS, MB, two_data, "Duplicate Applefile directory entry 1"},
        {AS, MB, overlap, "Overlapping Applefile entry data"},
        {AD, MB, ad_data, "Appledouble directory contains AS_DATA"},
        {AS, AD, two_data, "Duplicate Applefile data directory entry"},
        {AS, MB, as.substr(0, 26 + 12 * 7 + 2), "Applefile entry data truncated"},
        {AS, AD, as.substr(0, 26 + 12 * 7 + 2), "Applefile pre-data-fork data truncated"},
        {AS, BL, as.substr(0, 26 + 12 * 7 + f.rsrc.size() + 5), "Applefile data-fork data truncated"},
    };
    for (const Case &c : cases) {
        // Seed 1 repeats each case in small pieces: the text must not depend on where a block
        // ends.
        for (unsigned seed : {0u, 1u}) {
            ModeRun r = run(c.in, c.out, c.input, "", seed, seed ? 3 : 0);
            EXPECT_EQ(r.result, 201) << c.text;
            EXPECT_EQ(r.reason, c.text);
        }
    }
}

TEST(ModeCode, BinHexCrcs)
{
    MacFile f = sample(5, 50, 5);
    std::string bh = binhex(f);
    std::string bad = bh;
    // Version, type, creator, flags and two fork lengths take 19 bytes (1 + 4 + 4 + 2 + 4 + 4)
    // after the name, so this is the first byte of the header CRC.
    bad[1 + f.name.size() + 19] ^= 1;
    ModeRun r = run(BH, MB, bad);
    // Only the stored CRC was altered, not the bytes it covers, so the intact copy supplies the
    // computed value. The message prints the stored one first.
    uint32_t stored = rd16(bad, 1 + f.name.size() + 19), computed = rd16(bh, 1 + f.name.size() + 19);
    char want[128];
    snprintf(want, sizeof want, "Bad CRC value for BinHex preamble info %X expected %X", stored, computed);
    EXPECT_EQ(r.result, 201);
    EXPECT_EQ(r.reason, want);
    EXPECT_TRUE(r.out.s[0].empty());
    bad = bh;
    size_t dcrc = 1 + f.name.size() + 21 + 50;
    bad[dcrc] ^= 0x10;
    r = run(BH, BL, bad);
    snprintf(want, sizeof want, "Bad CRC value for BinHex data fork %X expected %X", rd16(bad, dcrc), rd16(bh, dcrc));
    EXPECT_EQ(r.reason, want);
    // The CRC follows the fork, so the data has already gone out when the mismatch is found;
    // callers must judge the output by the result.
    EXPECT_TRUE(r.out.s[0] == f.data) << "what was written before stays written";
    bad = bh;
    bad[bh.size() - 1] ^= 1;
    r = run(BH, AS, bad);
    snprintf(want, sizeof want, "Bad CRC value for BinHex resource fork %X expected %X", rd16(bad, bh.size() - 2),
             rd16(bh, bh.size() - 2));
    EXPECT_EQ(r.reason, want);
}

}

namespace {

std::vector<std::string> words(const std::string &s)
{
    std::vector<std::string> w;
    std::string cur;
    for (char c : s) {
        // Runs of separators give no empty words, so CR LF counts the same as one space.
        if (c == ' ' || c == '\r' || c == '\n') {
            if (!cur.empty()) w.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) w.push_back(cur);
    return w;
}

TEST(ModeCode, ParagraphFillingKeepsTheWordsInOrder)
{
    std::mt19937 g(8);
    std::string text;
    for (int i = 0; i < 3000; i++) {
        text += std::string(1 + g() % 12, char('a' + g() % 26));
        text += g() % 40 ? " " : "\r\n";
    }
    for (int mode : {content_mode_record, content_mode_record_attribute}) {
        ModeRun whole = run(mode, content_mode_text, text);
        // init is checked too, since a refused pair also reports result 9.
        ASSERT_EQ(whole.init, 9);
        ASSERT_EQ(whole.result, 9);
        EXPECT_EQ(whole.out.lasts[0], 0);
        // Filling may move line breaks, so only the words are compared with the input; the split
        // run must match the unsplit one byte for byte.
        EXPECT_TRUE(words(whole.out.s[0]) == words(text));
        ModeRun split = run(mode, content_mode_text, text, "", 3, 700);
        EXPECT_TRUE(split.out.s[0] == whole.out.s[0]);
    }
}

}
