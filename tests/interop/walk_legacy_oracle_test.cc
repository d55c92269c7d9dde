// The MIME walk's older attachment conventions against Debian's makers
// and readers of the same formats: sharutils uuencode writes the in-body
// blocks, GNU tar and coreutils base64 the archives, macutils binhex a
// BinHex block whose notice the walk does not take; tar -x and uudeview
// read back what the walk presents as parts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mime/walk_kit.h"
#include "mime/walk_legacy_kit.h"
#include "support/legacy_tools.h"
#include "vorl/util/encdec.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::NamedBytes;
using walk_kit::decode;
using walk_kit::param;

// The fatal assertion returns with no value, so this helper has to be void; a failure ends the
// helper and marks the calling test as failed.
void require_tools() {
    std::string missing = vorl::test::legacy_tools_missing();
    ASSERT_TRUE(missing.empty()) << "missing programs (install sharutils coreutils tar uudeview macutils): "
                                 << missing;
}

// A linear congruential generator: the state wraps in unsigned arithmetic and its top byte is the
// output, so the same n and seed give the same bytes on every run. Seed 1 steps to 1015568748,
// whose top byte is 60, the character '<'.
std::string bytes_of(int n, unsigned seed) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        s += static_cast<char>(seed >> 24);
    }
    return s;
}

// Holds copies, so a leaf can still be examined after the walk has left its level.
struct leaf {
    std::string type, name, filename, text;
    int encoding;
};

// The leaves of a walk that is one container of leaves.
std::vector<leaf> leaves(walk_kit::walk &w) {
    std::vector<leaf> out;
    da_part k;
    // 9 is the success status. The checks here are EXPECT ones because ASSERT cannot be used in a
    // function that returns a value.
    EXPECT_EQ(w.down(&k), 9);
    // A message that is itself one leaf gets empty names, so attachments() passes over it. The
    // braces evaluate left to right: type, then text, then encoding.
    if (k == da_part_monolithic) {
        out.push_back({w.type(), "", "", w.leaf(), w.bottom()->encoding});
    } else {
        // Any status other than 9 ends the list. Each leaf is closed by its own up before the next
        // down.
        while (w.down(&k) == 9) {
            da_level *b = w.bottom();
            leaf l{w.type(), param(b->cparameters, "NAME"), param(b->cdparameters, "filename"), "",
                   b->encoding};
            l.text = w.leaf();
            out.push_back(l);
            EXPECT_EQ(w.up(), 9);
        }
    }
    // Balances the first down; a level count of 0 then shows that nothing was left open.
    EXPECT_EQ(w.up(), 9);
    EXPECT_EQ(w.ctx->level_count, 0);
    return out;
}

// The attachments of a walk, decoded, sorted by name.
std::vector<NamedBytes> attachments(const std::vector<leaf> &ls) {
    std::vector<NamedBytes> out;
    // Leaves without a NAME parameter, such as the text between blocks, are left out.
    for (const leaf &l : ls)
        if (!l.name.empty()) out.push_back({l.name, decode(l.encoding, l.text)});
    std::sort(out.begin(), out.end(), [](auto &a, auto &b) { return a.name < b.name; });
    return out;
}

TEST(WalkLegacyOracle, SharutilsBlocksInAScannedBody) {
    require_tools();
    std::string a = bytes_of(3000, 1), b = bytes_of(77, 2), ua, ub, err;
    ASSERT_TRUE(vorl::test::tool_uuencode(a, "photo.jpg", &ua, &err)) << err;
    ASSERT_TRUE(vorl::test::tool_uuencode(b, "notes.bin", &ub, &err)) << err;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    ASSERT_EQ(ua.rfind("begin 600 photo.jpg\n", 0), 0u);
    std::string body = "Hello,\nthe files:\n\n" + ua + "\nand\n" + ub + "bye\n";
    walk_kit::walk w("From: x@y\nSubject: files\n\n" + body);
    // Set before leaves() makes the first down. The Microsoft Mail and tar cases do without this
    // setting.
    w.ctx->brindle = 1;
    std::vector<leaf> ls = leaves(w);
    // Fatal, because the lines below index up to ls[4]: text, photo.jpg, text, notes.bin, text.
    ASSERT_EQ(ls.size(), 5u);
    EXPECT_EQ(ls[0].text, "Hello,\nthe files:\n\n");
    EXPECT_EQ(ls[1].type, "application/octet-stream");
    EXPECT_EQ(ls[2].text, "and\n");  // blank lines after a block are dropped
    EXPECT_EQ(ls[4].text, "bye\n");
    std::vector<NamedBytes> ours = attachments(ls);
    // The photo comes first in the body, but sorting by name puts notes.bin ahead of it.
    EXPECT_EQ(ours, (std::vector<NamedBytes>{{"notes.bin", b}, {"photo.jpg", a}}));
    // uudeview finds the same attachments with the same names and bytes.
    std::vector<NamedBytes> theirs;
    ASSERT_TRUE(vorl::test::tool_uudeview_text(body, "mail.txt", &theirs, &err)) << err;
    // Vector equality compares position by position, so the tool's list has to come in name order
    // too.
    EXPECT_EQ(ours, theirs);
}

TEST(WalkLegacyOracle, MicrosoftMailAttachmentsFromSharutils) {
    require_tools();
    std::string a = bytes_of(500, 3), ua, err;
    ASSERT_TRUE(vorl::test::tool_uuencode(a, "REPORT.DOC", &ua, &err)) << err;
    // The header gives the attachment's name and its length, the same 500 bytes generated above.
    walk_kit::walk w("X-Mailer: Microsoft Mail V3.0\nX-MS-Attachment: REPORT.DOC 500 03-04-95 10:11\n\n"
                     "See the report.\n" +
                     ua);
    std::vector<leaf> ls = leaves(w);
    ASSERT_EQ(ls.size(), 2u);
    EXPECT_EQ(attachments(ls), (std::vector<NamedBytes>{{"REPORT.DOC", a}}));
    NamedBytes back;
    // The leaf text is still uuencoded, begin line included, so uudecode can read it as it stands.
    ASSERT_TRUE(vorl::test::tool_uudecode(ls[1].text, &back, &err)) << err;
    EXPECT_EQ(back.bytes, a);
}

TEST(WalkLegacyOracle, BinhexBannersOfTheCoreEncoderAndOfMacutils) {
    require_tools();
    // The core X-BINHEX encoder writes the banner the notice pattern takes.
    std::string data = bytes_of(400, 4), core;
    encdec_type rec;
    encdec_init(&rec, true, content_encoding_binhex, encdec_term_NONE, 64, nullptr);
    bigvstring src;
    biginitstring(&src, data.data(), static_cast<int32_t>(data.size()));
    // Lines arrive without their line end, so the writer adds it; returning 9 reports success to
    // the encoder.
    auto writer = [](void *c, const bigvstring *line, da_flags) -> rp_replyval {
        static_cast<std::string *>(c)->append(line->body, static_cast<size_t>(line->length)).append("\n");
        return 9;
    };
    ASSERT_EQ(encode_bigvstring(&src, false, true, &core, writer, &rec), 9);
    ASSERT_EQ(core.rfind("(This file must be converted with BinHex 4.0)", 0), 0u) << core;
    {
        walk_kit::walk w("Subject: s\n\ntext\n" + core + "after\n");
        w.ctx->brindle = 1;
        std::vector<leaf> ls = leaves(w);
        ASSERT_EQ(ls.size(), 3u);
        EXPECT_EQ(ls[1].type, "application/mac-binhex40");
        // The banner stays part of the leaf's text.
        EXPECT_EQ(ls[1].text, core);
        EXPECT_EQ(ls[2].text, "after\n");
    }
    // macutils binhex writes another banner: its block stays text.
    std::string mac, err;
    ASSERT_TRUE(vorl::test::tool_binhex(data, "file.dat", &mac, &err)) << err;
    ASSERT_NE(mac.find("(This file must be converted; you knew that already.)"), std::string::npos);
    walk_kit::walk w("Subject: s\n\ntext\n" + mac);
    // The same setting as for the core encoder's block, so the setting does not account for the
    // different result.
    w.ctx->brindle = 1;
    std::vector<leaf> ls = leaves(w);
    ASSERT_EQ(ls.size(), 1u);
    EXPECT_EQ(ls[0].text, "text\n" + mac);
}

TEST(WalkLegacyOracle, UudeviewMissesBinhexAfterUuencodeTheWalkDoesNot) {
    require_tools();
    std::string a = bytes_of(200, 5), ua, err, core;
    ASSERT_TRUE(vorl::test::tool_uuencode(a, "a.bin", &ua, &err)) << err;
    // A hand-made block with a single data line; only its type is checked below, not its contents.
    core = "(This file must be converted with BinHex 4.0)\n:" + std::string(40, '!') + ":\n";
    walk_kit::walk w("Subject: s\n\none\n" + ua + "two\n" + core);
    w.ctx->brindle = 1;
    std::vector<leaf> ls = leaves(w);
    ASSERT_EQ(ls.size(), 4u);
    EXPECT_EQ(ls[0].type, "");
    EXPECT_EQ(ls[1].type, "application/octet-stream");
    EXPECT_EQ(ls[2].text, "two\n");
    EXPECT_EQ(ls[3].type, "application/mac-binhex40");
}

TEST(WalkLegacyOracle, TarMembersAgainstTarExtract) {
    require_tools();
    // Sizes around tar's 512-byte blocks: 1536 fills exactly three, 5000 needs ten with 120 bytes
    // of padding, and 1 leaves 511 to pad. Two names carry directories.
    std::vector<NamedBytes> members = {
        {"docs/readme.rtf", "{\\rtf1 text}\nmore\n"},
        {"docs/img/scan.tiff", bytes_of(5000, 6)},
        {"memo.wp", bytes_of(1536, 7)},
        {"data.bin", bytes_of(1, 8)},
    };
    for (auto format : {vorl::test::TarFormat::ustar, vorl::test::TarFormat::gnu}) {
        std::string archive, b64, err;
        ASSERT_TRUE(vorl::test::tool_tar_create(members, format, &archive, &err)) << err;
        ASSERT_TRUE(vorl::test::tool_base64_encode(archive, 76, &b64, &err)) << err;
        walk_kit::walk w("Next-Attachment: files.tar\nContent-Transfer-Encoding: base64\n\n" + b64);
        std::vector<leaf> ls = leaves(w);
        std::vector<NamedBytes> extracted;
        ASSERT_TRUE(vorl::test::tool_tar_extract(archive, testing::TempDir() + "/tar_x", &extracted, &err))
            << err;
        std::vector<NamedBytes> expect;
        // The walk names members without directories: docs/img/scan.tiff becomes scan.tiff. For
        // memo.wp find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole name.
        for (const NamedBytes &f : extracted)
            expect.push_back({f.name.substr(f.name.find_last_of('/') + 1), f.bytes});
        std::sort(expect.begin(), expect.end(), [](auto &a, auto &b) { return a.name < b.name; });
        std::vector<NamedBytes> ours;
        for (const leaf &l : ls) {
            EXPECT_EQ(l.name, l.filename);
            // Encoding 0 is taken as plain text and the rest is decoded. No leaf is skipped here,
            // so a nameless one would show up as a mismatch.
            ours.push_back({l.name, l.encoding == 0 ? l.text : decode(l.encoding, l.text)});
        }
        std::sort(ours.begin(), ours.end(), [](auto &a, auto &b) { return a.name < b.name; });
        EXPECT_EQ(ours, expect);
        // Only the copies in ours were sorted; ls keeps the walk's order, so the types below
        // follow the order of members.
        ASSERT_EQ(ls.size(), 4u);
        EXPECT_EQ(ls[0].type, "application/rtf");
        EXPECT_EQ(ls[1].type, "image/tiff");
        EXPECT_EQ(ls[2].type, "application/wordperfect5.1");
        EXPECT_EQ(ls[3].type, "application/octet-stream");
    }
}

}  // namespace
