// mode_support.h - builders of Macintosh file wrappings written from the
// published layouts (independent of the engine), and a runner that feeds
// the engine in random blocks and collects each output stream.
#ifndef VORL_TESTS_MIME_MODE_SUPPORT_H
#define VORL_TESTS_MIME_MODE_SUPPORT_H

#include <cstring>
#include <random>
#include <string>

#include "vorl/mime/mode.h"

namespace mode_test {

// type and creator must hold at least four bytes, since macbinary() copies that many. A name may
// take up to 63 bytes there before it would run from offset 2 into the type at 65.
struct MacFile {
    std::string name = "Sample File";
    std::string type = "TEXT", creator = "ttxt";
    // The two bytes differ, 01 and 20, so swapping them or dropping one changes the value.
    uint16_t flags = 0x0120;
    uint32_t cdate = 0xB0000001, mdate = 0xB0000002;
    uint16_t v = 3, h = 4, folder = 0;
    std::string data, rsrc, comment;
};

// High byte first: 0x00051607 is appended as 00 05 16 07.
inline void be32(std::string &s, uint32_t v)
{
    for (int i = 3; i >= 0; i--) s += char(v >> (8 * i));
}
inline void be16(std::string &s, uint32_t v)
{
    s += char(v >> 8);
    s += char(v);
}
// The uint8_t casts stop a char of 0x80 or more from being sign-extended into the higher bytes.
// The caller must make sure that o + 3 lies within s.
inline uint32_t rd32(const std::string &s, size_t o)
{
    return (uint32_t(uint8_t(s[o])) << 24) | (uint32_t(uint8_t(s[o + 1])) << 16) |
           (uint32_t(uint8_t(s[o + 2])) << 8) | uint8_t(s[o + 3]);
}
inline uint32_t rd16(const std::string &s, size_t o)
{
    return (uint32_t(uint8_t(s[o])) << 8) | uint8_t(s[o + 1]);
}

// CRC-16/XMODEM, bit by bit.
inline uint16_t xmodem(const std::string &s)
{
    uint16_t crc = 0;
    for (unsigned char c : s) {
        crc ^= uint16_t(c << 8);
        // The cast drops the bit shifted out at the top. A single byte 01 has moved up to 0x8000
        // after seven steps and the eighth leaves 0x1021; an empty string gives 0.
        for (int k = 0; k < 8; k++) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

// The outer modulo makes a full block need nothing: with to = 128, 10 bytes get 118 zeros, while 0
// or 128 bytes get none.
inline std::string pad(size_t n, size_t to)
{
    return std::string((to - n % to) % to, '\0');
}

inline std::string macbinary(const MacFile &f)
{
    std::string h(128, '\0');
    h[1] = char(f.name.size());
    std::memcpy(&h[2], f.name.data(), f.name.size());
    std::memcpy(&h[65], f.type.data(), 4);
    std::memcpy(&h[69], f.creator.data(), 4);
    // The flags are split: the high byte goes here, the low byte to 101, right after the 18 bytes
    // of lengths and dates that start at 83.
    h[73] = char(f.flags >> 8);
    std::string t;
    be16(t, f.v), be16(t, f.h), be16(t, f.folder);
    std::memcpy(&h[75], t.data(), 6);
    t.clear();
    be32(t, uint32_t(f.data.size())), be32(t, uint32_t(f.rsrc.size())), be32(t, f.cdate), be32(t, f.mdate);
    be16(t, uint32_t(f.comment.size()));
    std::memcpy(&h[83], t.data(), 18);
    h[101] = char(f.flags);
    h[122] = h[123] = char(129);
    return h + f.data + pad(f.data.size(), 128) + f.rsrc + pad(f.rsrc.size(), 128) + f.comment +
           pad(f.comment.size(), 128);
}

inline std::string binhex(const MacFile &f)
{
    std::string h(1, char(f.name.size()));
    h += f.name;
    h += '\0';
    h += f.type + f.creator;
    be16(h, f.flags);
    be32(h, uint32_t(f.data.size())), be32(h, uint32_t(f.rsrc.size()));
    std::string out = h;
    // This checksum covers the header bytes in h alone. Each fork is followed by its own, which is
    // two zero bytes when the fork is empty.
    be16(out, xmodem(h));
    out += f.data;
    be16(out, xmodem(f.data));
    out += f.rsrc;
    be16(out, xmodem(f.rsrc));
    return out;
}

// An AppleFile stream with its entries' data in an order other than the
// directory's (resource fork first), to exercise the offset sort.
inline std::string applefile(const MacFile &f, bool single)
{
    std::string finder = f.type + f.creator;
    be16(finder, f.flags), be16(finder, f.v), be16(finder, f.h), be16(finder, f.folder);
    finder += std::string(16, '\0');
    std::string dates;
    be32(dates, f.cdate), be32(dates, f.mdate), be32(dates, 0x80000000u), be32(dates, 0x80000000u);
    struct E {
        uint32_t id;
        std::string d;
    };
    std::vector<E> es = {{2, f.rsrc}, {3, f.name}, {8, dates}, {9, finder}, {4, f.comment}, {5, "icon"}};
    // The data fork is an entry in the single form alone, placed between the resource fork and the
    // name.
    if (single) es.insert(es.begin() + 1, E{1, f.data});
    std::string hd;
    be32(hd, single ? 0x00051600u : 0x00051607u);
    be32(hd, 0x00020000u);
    hd += std::string(16, '\0');
    be16(hd, uint32_t(es.size()));
    // The fixed header is 4 + 4 + 16 + 2 = 26 bytes and each directory entry takes 12, so seven
    // entries put the first data at 110.
    uint32_t off = uint32_t(26 + 12 * es.size());
    std::string body;
    // Directory listed in reverse of the data order.
    std::vector<std::string> dir;
    for (auto &e : es) {
        std::string d;
        be32(d, e.id), be32(d, off + uint32_t(body.size())), be32(d, uint32_t(e.d.size()));
        dir.insert(dir.begin(), d);
        body += e.d;
    }
    for (auto &d : dir) hd += d;
    return hd + body;
}

// The mt19937 sequence is fixed by the C++ standard, so one seed gives the same forks everywhere.
// The data fork is drawn first, so changing its size changes the resource fork too.
inline MacFile sample(unsigned seed, size_t data, size_t rsrc)
{
    std::mt19937 r(seed);
    MacFile f;
    for (size_t i = 0; i < data; i++) f.data += char(r());
    for (size_t i = 0; i < rsrc; i++) f.rsrc += char(r());
    f.comment = "a comment";
    return f;
}

struct Output {
    std::string s[2];
    int lasts[2] = {0, 0};
    bool after_last = false;  // a block came after its stream's last block
    std::string order;        // stream of each non-empty block, in order
};

inline rp_replyval collect(void *c, const bigvstring *b, int32_t stream, boolean last, vstring *)
{
    Output *o = static_cast<Output *>(c);
    // Tested before this call's own last flag is counted, so the block that carries the flag is
    // not itself taken as late.
    if (o->lasts[stream]) o->after_last = true;
    o->s[stream].append(b->body, size_t(b->length));
    if (b->length) o->order += char('0' + stream);
    if (last) o->lasts[stream]++;
    return 9;
}

// Runs set mode_debug when this is set.
inline bool debug_runs = false;

struct ModeRun {
    rp_replyval init = 0, result = 0;
    std::string reason;
    Output out;
    std::string filename, ftype, fcreator;
    std::string scan_dir;  // the scan pass's private directory
};

// Feeds in0 (and in1 on stream 1) in random blocks of 1 to maxblock bytes
// (maxblock 0: each stream whole), interleaving the streams.
inline ModeRun run(int in_mode, int out_mode, const std::string &in0, const std::string &in1 = "", unsigned seed = 0,
               size_t maxblock = 0, const MacFile *stuff = nullptr, int vscan = 0, const char *vcall = nullptr)
{
    // Every run uses this one object, so two runs must not overlap.
    static mode_type m;  // large; zero at start
    ModeRun r;
    vstring call{};
    if (vcall) {
        call.length = int32_t(std::strlen(vcall));
        std::strcpy(call.body, vcall);
    }
    r.init = mode_init(&m, content_modes(in_mode), content_modes(out_mode), vscan, &call);
    m.mode_debug = debug_runs;
    if (stuff) {
        vstring n{}, t{}, c{};
        n.length = int32_t(stuff->name.size()), std::memcpy(n.body, stuff->name.data(), stuff->name.size());
        t.length = 4, std::memcpy(t.body, stuff->type.data(), 4);
        c.length = 4, std::memcpy(c.body, stuff->creator.data(), 4);
        mode_filename(&m, &n, &t, &c);
    }
    std::mt19937 g(seed);
    const std::string *ins[2] = {&in0, &in1};
    size_t pos[2] = {0, 0};
    // When m.allowed is below 1, stream 1 counts as finished from the start and in1 is never fed.
    bool done[2] = {false, m.allowed < 1};
    vstring reason{};
    static bigvstring block;
    r.result = 9;
    while (!(done[0] && done[1]) && r.result < 128) {
        int s = done[0] ? 1 : done[1] ? 0 : int(g() % 2);
        size_t left = ins[s]->size() - pos[s];
        // An empty stream still gets one block, with n = 0 and last set. With maxblock 17 and 5
        // bytes left, n is 1 to 5.
        size_t n = maxblock ? std::min(left, size_t(1 + g() % maxblock)) : left;
        // The cap holds for maxblock 0 too: 20000 bytes go in as 8192, 8192 and 3616.
        if (n > 8192) n = 8192;
        block.length = int32_t(n);
        std::memcpy(block.body, ins[s]->data() + pos[s], n);
        pos[s] += n;
        bool last = pos[s] == ins[s]->size();
        r.result = mode_code(&block, s, last, &r.out, collect, &m, &reason);
        done[s] = last;
    }
    r.reason.assign(reason.body, size_t(reason.length));
    r.filename.assign(m.filename_found.body, size_t(m.filename_found.length));
    r.ftype.assign(m.ftype_found.body, size_t(m.ftype_found.length));
    r.fcreator.assign(m.fcreator_found.body, size_t(m.fcreator_found.length));
    // Copied out before mode_end, because gone() needs the path afterwards to see that the
    // directory was removed.
    r.scan_dir.assign(m.reserved_vstring[0].body, size_t(m.reserved_vstring[0].length));
    mode_end(&m);
    return r;
}

}

#endif
