// The content-mode engine against outside readers and writers: macutils
// (binhex, hexbin, macsave), a Python AppleSingle/AppleDouble reader of
// ours, libmagic's file, Python's CRC-CCITT; and byte layouts checked field
// by field.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "mime/shell_kit.h"
#include "mode_support.h"
#include "vorl/util/encdec.h"

using namespace mode_test;

namespace {

constexpr int AS = content_mode_applesingle, AD = content_mode_appledouble, BH = content_mode_binhex,
              MB = content_mode_macbinary, BL = content_mode_block;

// The shell's command -v exits with 0 if the name can be run. The name goes into the command
// unquoted, so it must be a plain word.
bool have(const char *tool)
{
    std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// This has to be a macro: FAIL and GTEST_SKIP return from the function they stand in, and from a
// helper the test itself would run on. Where the CI variable is set, a missing tool is a failure,
// so the comparison cannot drop out unnoticed.
#define NEED(tool)                                                                           \
    do {                                                                                     \
        if (!have(tool)) {                                                                   \
            if (std::getenv("CI")) FAIL() << tool << " missing";                             \
            GTEST_SKIP() << tool << " not installed";                                        \
        }                                                                                    \
    } while (0)

// The directory lives as long as the object, so one declared inside a loop gives each round an
// empty directory. Pass it by reference: the destructor of a copy would remove the directory while
// the first object still uses it.
struct TempDir {
    std::string path;
    TempDir()
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char t[] = "/tmp/vorl-mode-XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string at(const std::string &n) const { return path + "/" + n; }
};

using shell_kit::sh;
using shell_kit::slurp;
using shell_kit::spill;

// X-BINHEX text from the binary stream and back, by the core encoder.
std::string xbinhex_encode(const std::string &bin, const std::string &name)
{
    // The encoder state and the buffer below are static and outlive the call, so encdec_init has
    // to start the state afresh each time.
    static encdec_type rec;
    vstring fn{};
    fn.length = int32_t(name.size());
    std::memcpy(fn.body, name.data(), name.size());
    encdec_init(&rec, 1, content_encodings(content_encoding_binhex), encdec_term_NONE, 0, &fn);
    std::string text;
    auto writer = [](void *c, const bigvstring *l, da_flags) -> rp_replyval {
        // The encoder is set up without a line terminator, so the newline is added here.
        static_cast<std::string *>(c)->append(l->body, size_t(l->length)).append("\n");
        return 9;
    };
    static bigvstring b;
    size_t pos = 0;
    // The loop runs at least once, so empty input still makes one call with the last flag, which
    // ends the encoding. With 5000 bytes the calls carry 4096 bytes unflagged and then 904 flagged
    // as last.
    do {
        size_t n = std::min(bin.size() - pos, size_t(4096));
        b.length = int32_t(n);
        std::memcpy(b.body, bin.data() + pos, n);
        pos += n;
        encode_bigvstring(&b, 0, pos == bin.size(), &text, writer, &rec);
    } while (pos < bin.size());
    return text;
}

// The reverse of xbinhex_encode, for text from either side. The decoded bytes are joined as they
// come, since they are binary and have no lines.
std::string xbinhex_decode(const std::string &text)
{
    static encdec_type rec;
    encdec_init(&rec, 0, content_encodings(content_encoding_binhex), encdec_term_NONE, 0, nullptr);
    std::string bin;
    auto writer = [](void *c, const bigvstring *l, int32_t) {
        static_cast<std::string *>(c)->append(l->body, size_t(l->length));
    };
    std::istringstream in(text);
    // All lines are collected first because the decoder must be told which is the last. Text
    // without lines makes no decoder call and gives an empty result.
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    static bigvstring b;
    for (size_t i = 0; i < lines.size(); i++) {
        b.length = int32_t(lines[i].size());
        std::memcpy(b.body, lines[i].data(), lines[i].size());
        decode_bigvstring(&b, i + 1 == lines.size(), &bin, writer, &rec);
    }
    return bin;
}

// The forks that macsave -3 or hexbin -3 leave in dir (name.data, .rsrc).
struct Forks {
    std::string data, rsrc, info;
};
// The name may carry a subdirectory, as in "m/oracle". The .info file is the header, from which
// the tests read name, type and creator.
Forks forks_in(const TempDir &d, const std::string &name)
{
    return {slurp(d.at(name + ".data")), slurp(d.at(name + ".rsrc")), slurp(d.at(name + ".info"))};
}

MacFile oracle_file()
{
    // The last two arguments are the lengths of the data and the resource fork. A fixed name tells
    // the tests which files the tools will leave, and the type and creator stand side by side in a
    // MacBinary header, where they read as TYPECREA.
    MacFile f = sample(11, 30000, 1000);
    f.name = "oracle";
    f.type = "TYPE";
    f.creator = "CREA";
    f.comment.clear();
    return f;
}

std::string peer_reader()
{
    return std::string(VORL_SOURCE_DIR) + "/tests/peers/applefile_reader.py";
}

TEST(ModeOracle, BinhexTextFromMacutilsFeedsTheBinHexInputs)
{
    NEED("binhex");
    TempDir d;
    MacFile f = oracle_file();
    spill(d.at("oracle"), f.data);
    std::string text = sh("cd " + d.path + " && binhex -d -t TYPE -c CREA oracle");
    // macutils writes a banner of its own; the framing the core decoder
    // looks for is the standard one.
    size_t colon = text.find('\n');
    ASSERT_NE(colon, std::string::npos);
    // Despite its name, colon is the position of the first newline. That newline is kept, so the
    // new banner has a line to itself and the encoded text follows unchanged.
    text = "(This file must be converted with BinHex 4.0)" + text.substr(colon);
    std::string bin = xbinhex_decode(text);
    ModeRun block = run(BH, BL, bin, "", 1, 4000);
    ASSERT_EQ(block.result, 9) << block.reason;
    EXPECT_TRUE(block.out.s[0] == f.data);
    EXPECT_EQ(block.filename, "oracle");
    // Type and creator are reported as hex digits: T, Y, P, E are 54, 59, 50, 45.
    EXPECT_EQ(block.ftype, "54595045");
    EXPECT_EQ(block.fcreator, "43524541");
    ModeRun mb = run(BH, MB, bin, "", 2, 3000);
    ASSERT_EQ(mb.result, 9) << mb.reason;
    spill(d.at("in.bin"), mb.out.s[0]);
    // macsave names its files after the name in the header, so finding m/oracle.data also shows
    // that the name came through. The subdirectory keeps them apart from the inputs.
    sh("cd " + d.path + " && mkdir m && cd m && macsave -3 < ../in.bin");
    Forks fk = forks_in(d, "m/oracle");
    EXPECT_TRUE(fk.data == f.data);
    for (int out : {AS, AD}) {
        ModeRun r = run(BH, out, bin, "", 3, 5000);
        ASSERT_EQ(r.result, 9) << r.reason;
        spill(d.at("x.af"), r.out.s[0]);
        std::string fields = sh("python3 " + peer_reader() + " " + d.at("x.af"));
        EXPECT_NE(fields.find("name oracle\n"), std::string::npos) << fields;
        EXPECT_NE(fields.find("type TYPE\ncreator CREA\n"), std::string::npos) << fields;
        // AppleDouble puts the header part on stream 0 and the data fork by itself on stream 1.
        if (out == AD) {
            EXPECT_TRUE(r.out.s[1] == f.data);
        }
    }
}

TEST(ModeOracle, OurBinHexDecodesWithHexbin)
{
    NEED("hexbin");
    MacFile f = oracle_file();
    // in0 and in1 are the two input streams; only AppleDouble uses the second, for its data fork.
    // A BLOCK is bare data, so its resource fork must come out empty, and its type and creator can
    // come only from the f handed to run.
    struct Case {
        int in;
        std::string in0, in1;
        bool rsrc;
    } cases[] = {{AS, applefile(f, true), "", true},
                 {AD, applefile(f, false), f.data, true},
                 {MB, macbinary(f), "", true},
                 {BL, f.data, "", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        TempDir d;
        ModeRun r = run(c.in, BH, c.in0, c.in1, 7, 6000, &f);
        ASSERT_EQ(r.result, 9) << r.reason;
        // The engine produces the binary stream, while hexbin reads text, so the core encoder
        // stands between them.
        spill(d.at("x.hqx"), xbinhex_encode(r.out.s[0], "oracle"));
        sh("cd " + d.path + " && hexbin -3 x.hqx 2>&1");
        Forks fk = forks_in(d, "oracle");
        EXPECT_TRUE(fk.data == f.data);
        EXPECT_TRUE(fk.rsrc == (c.rsrc ? f.rsrc : ""));
        // The reads below need this guard, as substr throws when its start lies beyond the end.
        ASSERT_GE(fk.info.size(), 128u);
        EXPECT_EQ(fk.info.substr(65, 8), "TYPECREA");
        // Byte 1 of the header is the length of the name, 6, and the name follows. The hex escape
        // ends before the o because that is not a hex digit.
        EXPECT_EQ(fk.info.substr(1, 7), std::string("\x06oracle", 7));
    }
}

TEST(ModeOracle, OurMacBinarySplitsWithMacsave)
{
    NEED("macsave");
    MacFile f = oracle_file();
    std::string bh = binhex(f);
    struct Case {
        int in;
        std::string in0, in1;
        bool rsrc;
    } cases[] = {{AS, applefile(f, true), "", true}, {AD, applefile(f, false), f.data, true},
                 {BH, bh, "", true}, {BL, f.data, "", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        // A new directory for each case, so forks left by the one before cannot make this one
        // pass.
        TempDir d;
        ModeRun r = run(c.in, MB, c.in0, c.in1, 9, 2000, &f);
        ASSERT_EQ(r.result, 9) << r.reason;
        spill(d.at("x.bin"), r.out.s[0]);
        sh("cd " + d.path + " && macsave -3 < x.bin");
        Forks fk = forks_in(d, "oracle");
        EXPECT_TRUE(fk.data == f.data);
        // Only the BLOCK case has no resource fork to pass on.
        EXPECT_TRUE(fk.rsrc == (c.rsrc ? f.rsrc : ""));
        EXPECT_EQ(fk.info.substr(65, 8), "TYPECREA");
    }
}

TEST(ModeOracle, HexbinMacBinaryFeedsTheMacBinaryInputs)
{
    NEED("hexbin");
    TempDir d;
    MacFile f = oracle_file();
    // The other direction: here hexbin makes the MacBinary file and the engine has to read it.
    spill(d.at("x.hqx"), xbinhex_encode(binhex(f), "oracle"));
    std::string mb = sh("cd " + d.path + " && hexbin -s < x.hqx");
    ModeRun block = run(MB, BL, mb, "", 4, 700);
    ASSERT_EQ(block.result, 9) << block.reason;
    EXPECT_TRUE(block.out.s[0] == f.data);
    ModeRun bh = run(MB, BH, mb, "", 5, 8192);
    ASSERT_EQ(bh.result, 9) << bh.reason;
    MacFile g = f;  // the flags as hexbin wrote them
    // MacBinary keeps the two bytes of the Finder flags apart, the high one at 73 and the low one
    // at 101. The casts keep a byte above 127 from being sign-extended into the other half. With
    // these flags in g the whole BinHex stream can be compared byte for byte.
    g.flags = uint16_t((uint8_t(mb[73]) << 8) | uint8_t(mb[101]));
    EXPECT_TRUE(bh.out.s[0] == binhex(g));
    for (int out : {AS, AD}) {
        ModeRun r = run(MB, out, mb, "", 6, 300);
        ASSERT_EQ(r.result, 9) << r.reason;
        spill(d.at("x.af"), r.out.s[0]);
        std::string fields = sh("python3 " + peer_reader() + " " + d.at("x.af"));
        EXPECT_NE(fields.find("name oracle\n"), std::string::npos) << fields;
        // For AppleSingle both sides are empty strings, so this checks only the second stream of
        // AppleDouble.
        EXPECT_EQ(out == AD ? r.out.s[1] : "", out == AD ? f.data : "");
    }
}

TEST(ModeOracle, PythonReaderSeesEveryField)
{
    TempDir d;
    // Fork lengths of 5 and 7 are odd on purpose of the layout: each needs filler to reach an even
    // offset, so the offsets below show the padding as well as the order.
    MacFile f = sample(12, 5, 7);
    f.comment = "note";
    ModeRun as = run(MB, AS, macbinary(f));
    ASSERT_EQ(as.result, 9) << as.reason;
    spill(d.at("x.as"), as.out.s[0]);
    std::string got = sh("python3 " + peer_reader() + " " + d.at("x.as"));
    // Header 26 + 6 entries; direct data from 98: name 11 -> 12, dates 16,
    // Finder 32; then the data fork (5 + 3 filler), resource (7 + 1), comment.
    std::string want = "kind AppleSingle\nversion 00020000\nfiller " + std::string(32, '0') +
                       "\nentries 6\n"
                       "entry 3 offset 98 length 11\nname Sample File\n"
                       "entry 8 offset 110 length 16\ndates B0000001 B0000002 80000000 80000000\n"
                       "entry 9 offset 126 length 32\ntype TEXT\ncreator ttxt\nflags 0120\nlocation 3 4\nfolder 0\n"
                       "extension " + std::string(32, '0') + "\n"
                       "entry 1 offset 158 length 5\ndata-sha ";
    // Only the start is compared. The expected text stops before the digest of the data, whose
    // value is not written out here.
    EXPECT_EQ(got.substr(0, want.size()), want);
    EXPECT_NE(got.find("entry 2 offset 166 length 7\n"), std::string::npos) << got;
    EXPECT_NE(got.find("entry 4 offset 174 length 4\ncomment note\n"), std::string::npos) << got;
    // The comment starts at 174 and has 4 bytes; nothing is padded after the last entry.
    EXPECT_EQ(as.out.s[0].size(), 178u);
    // AppleDouble: no data fork entry; the fork on stream 1.
    ModeRun ad = run(MB, AD, macbinary(f));
    spill(d.at("x.ad"), ad.out.s[0]);
    got = sh("python3 " + peer_reader() + " " + d.at("x.ad"));
    EXPECT_NE(got.find("kind AppleDouble\n"), std::string::npos);
    EXPECT_EQ(got.find("entry 1 "), std::string::npos);
    // The resource fork moves up from 166 to 158, by the 5 data bytes and their 3 bytes of filler,
    // which are no longer in this stream.
    EXPECT_NE(got.find("entry 2 offset 158 length 7\n"), std::string::npos) << got;
    EXPECT_TRUE(ad.out.s[1] == f.data);
    if (have("file")) {
        EXPECT_NE(sh("file -b " + d.at("x.as")).find("AppleSingle"), std::string::npos);
        EXPECT_NE(sh("file -b " + d.at("x.ad")).find("AppleDouble"), std::string::npos);
    }
}

TEST(ModeOracle, AppleSingleToAppleDoubleMovesOffsets)
{
    MacFile f = sample(13, 40, 9);
    std::string as = applefile(f, true);
    ModeRun r = run(AS, AD, as, "", 3, 11);
    ASSERT_EQ(r.result, 9) << r.reason;
    EXPECT_TRUE(r.out.s[1] == f.data);
    const std::string &o = r.out.s[0];
    EXPECT_EQ(rd32(o, 0), 0x00051607u);
    EXPECT_EQ(rd16(o, 24), 6u);
    // What goes is one 12-byte directory entry and the data fork itself.
    EXPECT_EQ(o.size(), as.size() - 12 - f.data.size());
    // Each entry's offset: 12 less, and the data fork's length less for data behind it.
    uint32_t data_off = 0;
    for (int i = 0; i < 7; i++)
        if (rd32(as, 26 + 12 * i) == 1) data_off = rd32(as, 26 + 12 * i + 4);
    // k counts the entries written and falls one behind i after the data fork entry is passed
    // over, so both directories can be walked in one loop.
    int k = 0;
    for (int i = 0; i < 7; i++) {
        uint32_t id = rd32(as, 26 + 12 * i), off = rd32(as, 26 + 12 * i + 4);
        if (id == 1) continue;
        // With 40 data bytes, an entry before the data moves by 12 and one behind it by 52.
        // data_off must be known beforehand, since the directory need not list entries in the
        // order of their data.
        uint32_t want = off - 12 - (off > data_off ? uint32_t(f.data.size()) : 0);
        EXPECT_EQ(rd32(o, 26 + 12 * k), id);
        EXPECT_EQ(rd32(o, 26 + 12 * k + 4), want) << id;
        EXPECT_EQ(o.substr(want, rd32(o, 26 + 12 * k + 8)), as.substr(off, rd32(as, 26 + 12 * i + 8)));
        k++;
    }
    // Each stream is closed once, the header part as well as the data.
    EXPECT_EQ(r.out.lasts[0], 1);
    EXPECT_EQ(r.out.lasts[1], 1);
}

TEST(ModeOracle, MacBinaryHeaderLayout)
{
    MacFile f = sample(14, 10, 0);
    // A MacBinary name holds at most 63 bytes. From AppleSingle a name of 64 is not cut but
    // replaced by "Unknown", whereas the BinHex name further down is cut.
    f.name = std::string(64, 'n');
    std::string as = applefile(f, true);
    ModeRun r = run(AS, MB, as);
    ASSERT_EQ(r.result, 9) << r.reason;
    const std::string &h = r.out.s[0];
    ASSERT_EQ(h.size(), 128u + 128u + 128u);
    EXPECT_EQ(h.substr(1, 8), std::string("\x07Unknown", 8));
    EXPECT_EQ(r.filename, "Unknown");
    EXPECT_EQ(h[74], 0);
    EXPECT_EQ(h[82], 0);
    // The flags 0x0120 are split into 0x01 here and 0x20 at byte 101.
    EXPECT_EQ(uint8_t(h[73]), 0x01);
    EXPECT_EQ(uint8_t(h[101]), 0x20);
    // Version 129 marks MacBinary II, both as the version written and as the lowest a reader must
    // support.
    EXPECT_EQ(uint8_t(h[122]), 129);
    EXPECT_EQ(uint8_t(h[123]), 129);
    EXPECT_EQ(rd32(h, 83), 10u);
    EXPECT_EQ(h.substr(128, 10), f.data);
    // The 10 data bytes end at 138, and 118 zero bytes fill the block up to 256.
    EXPECT_EQ(h.substr(138, 118), std::string(118, '\0'));
    // A 70-byte BinHex name keeps its first 63 bytes.
    MacFile g = sample(15, 3, 0);
    g.name = std::string(70, 'x');
    ModeRun m = run(BH, MB, binhex(g));
    ASSERT_EQ(m.result, 9) << m.reason;
    EXPECT_EQ(uint8_t(m.out.s[0][1]), 63);
    EXPECT_EQ(m.out.s[0].substr(2, 63), std::string(63, 'x'));
}

TEST(ModeOracle, MacBinaryNameCutAndSecondaryHeaderSkipped)
{
    MacFile f = sample(16, 20, 4);
    std::string mb = macbinary(f);
    std::string bad = mb;
    // The length byte claims 200, more than the name field can hold; the reader must take 63 bytes
    // and still find the data.
    bad[1] = char(200);
    ModeRun r = run(MB, BL, bad);
    ASSERT_EQ(r.result, 9) << r.reason;
    EXPECT_EQ(r.filename.size(), 63u);
    // MacBinary II: a 10-byte secondary header padded to 128 before the data.
    std::string two = mb.substr(0, 128) + std::string(10, 's') + std::string(118, '\0') + mb.substr(128);
    // Bytes 120 and 121 give the length of the secondary header, high byte first: 10. The reader
    // has to skip it rounded up to 128, or the data would begin with filler.
    two[120] = 0, two[121] = 10;
    r = run(MB, BL, two);
    ASSERT_EQ(r.result, 9) << r.reason;
    EXPECT_TRUE(r.out.s[0] == f.data);
}

TEST(ModeOracle, AppleDoubleEmptyDataForkAndOrder)
{
    // The data fork is empty, yet stream 1 must still be closed, or its reader would wait for an
    // end that never comes.
    MacFile f = sample(17, 0, 30);
    ModeRun r = run(MB, AD, macbinary(f));
    ASSERT_EQ(r.result, 9) << r.reason;
    EXPECT_TRUE(r.out.s[1] == "");
    EXPECT_EQ(r.out.lasts[1], 1);
    EXPECT_EQ(r.out.lasts[0], 1);
    EXPECT_FALSE(r.out.after_last);
}

TEST(ModeOracle, BlockToBinHexWithoutName)
{
    MacFile f = sample(18, 9, 0);
    f.name.clear();
    ModeRun r = run(BL, BH, f.data, "", 0, 0, &f);
    ASSERT_EQ(r.result, 9) << r.reason;
    const std::string &o = r.out.s[0];
    EXPECT_EQ(o[0], 0);
    // One zero byte for the empty name, 21 bytes of header with its CRC, 9 of data, and a CRC of 2
    // bytes for each fork. The data CRC thus starts at 31.
    ASSERT_EQ(o.size(), 1u + 21 + 9 + 2 + 2);
    EXPECT_EQ(rd16(o, 1 + 21 + 9), xmodem(f.data));
    // The resource fork is empty, and the CRC of nothing is 0.
    EXPECT_EQ(rd16(o, o.size() - 2), 0u);
    MacFile bare = f;
    // A BLOCK brings no Finder flags, so the output must equal a BinHex file with flags of zero,
    // even though f was passed along.
    bare.flags = 0;
    EXPECT_EQ(o, binhex(bare));
}

TEST(ModeOracle, TooManyDirectoryEntriesRefused)
{
    std::string as;
    be32(as, 0x00051600u), be32(as, 0x00020000u);
    as += std::string(16, '\0');
    // The count sits at byte 24, after the magic number, the version and 16 bytes of filler. 683
    // is one more than the limit.
    be16(as, 683);
    for (int i = 0; i < 683; i++) be32(as, 5), be32(as, 0), be32(as, 1);
    for (int code_out : {AD, BL}) {
        ModeRun r = run(AS, code_out, as, "", 1, 100);
        EXPECT_EQ(r.result, 201);
        EXPECT_EQ(r.reason, "Applefile directory has more than 682 entries");
    }
    // The same file with the count set to the limit: 682 is 0x02AA, so byte 24 becomes 0x02 and
    // byte 25 0xAA. Cutting to 26 + 12 * 682 = 8210 bytes removes the surplus entry.
    as[25] = char(682 & 0xFF), as[24] = char(682 >> 8);
    as.resize(26 + 12 * 682);
    EXPECT_EQ(run(AS, AD, as).result, 9);
}

TEST(ModeOracle, CrcAgainstPython)
{
    if (!have("python3")) GTEST_SKIP();
    std::mt19937 g(5);
    // Length 9 stands for the usual check string 123456789, whose CRC is known; the other lengths
    // are filled with random bytes. Length 0 covers a CRC over no data.
    for (int n : {9, 0, 1, 100, 3000}) {
        std::string s;
        if (n == 9) {
            s = "123456789";
        } else {
            for (int i = 0; i < n; i++) s += char(g());
        }
        TempDir d;
        spill(d.at("x"), s);
        unsigned py = std::stoul(sh("python3 -c \"import binascii,sys;print(binascii.crc_hqx(open(sys.argv[1],'rb').read(),0))\" " + d.at("x")));
        // The engine's CRC over the bytes and two zero bytes: a BLOCK to BinHex run stores it.
        MacFile f;
        f.name.clear();
        f.data = s;
        ModeRun r = run(BL, BH, s, "", 0, 0, &f);
        // With no name the header takes 1 + 21 = 22 bytes, so the CRC follows directly after the
        // data.
        EXPECT_EQ(rd16(r.out.s[0], 22 + s.size()), py);
        if (n == 9) {
            EXPECT_EQ(py, 0x31C3u);
        }
    }
}

}

#include "vorl/os/environment.h"

namespace {

// output_proc takes a plain function without arguments, so the stream has to be kept where
// debug_output can reach it.
FILE *debug_file;
FILE *debug_output() { return debug_file; }

TEST(ModeDebug, HeaderDumpAndCrcLines)
{
    debug_file = std::tmpfile();
    os_environment.output_proc = debug_output;
    debug_runs = true;
    MacFile f = sample(19, 12, 3);
    // The two runs supply different lines: writing AppleDouble dumps the new header, writing
    // BinHex reports the CRC.
    ModeRun ad = run(AS, AD, applefile(f, true));
    ModeRun bh = run(MB, BH, macbinary(f));
    debug_runs = false;
    ASSERT_EQ(ad.result, 9);
    ASSERT_EQ(bh.result, 9);
    std::fflush(debug_file);
    // The same stream was just written, and C requires a flush or a repositioning before it is
    // read. The rewind also takes reading back to the start.
    std::rewind(debug_file);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, debug_file)) > 0) text.append(buf, n);
    // The magic number is that of the AppleDouble written, not of the AppleSingle read, and the
    // count is 6 because the data fork entry is gone.
    for (const char *want : {"Dump of AppleFile header:\n", "  Magic number: 00051607\n", "  Number of entries: 0006\n",
                             "    ID: 00000002 (Resource fork)\n", "    ID: 00000005 (B&W Icon)\n",
                             "BinHex CRC calculator called.\n", "Initial BinHex CRC value = 16#0\n",
                             "Dump of BinHex CRC data:\n", "Final BinHex CRC value = 16#"})
        EXPECT_NE(text.find(want), std::string::npos) << want;
    // os_environment is shared by the whole program, so the hook is removed before other tests
    // run.
    os_environment.output_proc = nullptr;
}

}
