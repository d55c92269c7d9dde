// The MTAID address file: fixtures written from the format read into
// groups, positions and addresses, written back byte for byte and read
// again; long lines, write errors and line ends in the texts written.
#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "vorl/x400/addr_info.h"
#include "x400_kit.h"

using namespace x400kit;

namespace {

struct Recipient {
    int32_t position;
    std::string address;
    bool operator==(const Recipient &) const = default;
};
struct Group {
    std::string mtaid;
    std::vector<Recipient> recipients;
    std::vector<int32_t> block_sizes;
    bool operator==(const Group &) const = default;
};

std::vector<Group> groups_of(const x400_addr_info *info) {
    std::vector<Group> out;
    for (; info != nullptr; info = info->link) {
        Group g{str(info->mtaid), {}, {}};
        for (const x400_addr_bytes *b = info->bytes; b != nullptr; b = b->link) {
            g.block_sizes.push_back(b->listsize);
            const std::string list = str(b->addrlist);
            size_t at = 0;
            for (int32_t i = 0; i < b->listsize; ++i) {
                const size_t n = static_cast<unsigned char>(list.at(at));
                g.recipients.push_back({b->bytelist[i], list.substr(at + 1, n)});
                at += 1 + n;
            }
            EXPECT_EQ(at, list.size());
        }
        out.push_back(g);
    }
    return out;
}

struct Read {
    std::vector<Group> groups;
    std::string from;
    x400_addr_info *info = nullptr;
    ~Read() { x400_dispose_addr_info(&info); }
};

void read_text(const std::string &text, Read &r) {
    FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    ASSERT_NE(f, nullptr);
    vstring from;
    x400_read_addr_info(f, &r.info, &from);
    std::fclose(f);
    r.groups = groups_of(r.info);
    r.from = str(from);
}

std::string fixture(const std::string &name) {
    std::ifstream in(std::string(VORL_SOURCE_DIR) + "/tests/x400/fixtures/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Writes records; the text written and whether the writer and the stream
// reported success.
struct Written {
    std::string text;
    bool result, stream_ok;
};

Written write_records(const x400_addr_info *info, const std::string &from) {
    char *buf = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    vstring ret = vs(from);
    const bool result = x400_write_addr_info(f, info, &ret);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    Written w{std::string(buf, size), result, ok};
    std::free(buf);
    return w;
}

TEST(X400AddrInfo, TwoGroupsReadWrittenByteForByteAndReadAgain) {
    const std::string text = fixture("two-groups.ADDR");
    Read r;
    read_text(text, r);
    EXPECT_EQ(r.from, "<postmaster@gw.example>");
    EXPECT_EQ(r.groups, (std::vector<Group>{{"MTA-1", {{1, "/C=US/ADMD=X/S=Abc/"}, {3, ""}}, {2}},
                                            {"MTA-2", {{2, "/C=US/ADMD=Y/S=Def/"}}, {1}}}));
    const Written w = write_records(r.info, r.from);
    EXPECT_TRUE(w.result && w.stream_ok);
    EXPECT_EQ(w.text, text);
    Read again;
    read_text(w.text, again);
    EXPECT_EQ(again.groups, r.groups);
    EXPECT_EQ(again.from, r.from);
    // Without a return address no "m;" line is written.
    const Written bare = write_records(r.info, "");
    EXPECT_EQ(bare.text, text.substr(text.find("MTA-1")));
}

TEST(X400AddrInfo, TwelveRecipientsFillTwoBlocks) {
    Read r;
    read_text(fixture("twelve.ADDR"), r);
    ASSERT_EQ(r.groups.size(), 1u);
    EXPECT_EQ(r.groups[0].block_sizes, (std::vector<int32_t>{10, 2}));
    EXPECT_EQ(r.groups[0].recipients[11], (Recipient{12, "/C=US/ADMD=X/S=R12/"}));
    Read again;
    read_text(write_records(r.info, r.from).text, again);
    EXPECT_EQ(again.groups, r.groups);
}

TEST(X400AddrInfo, LinesTheReaderSkips) {
    Read r;
    read_text(fixture("skipped.ADDR"), r);
    EXPECT_EQ(r.from, "abc");
    EXPECT_EQ(r.groups, (std::vector<Group>{{"MTA-3 with blanks", {{7, "a"}, {8, "/S=Tab/"}, {10, "b"}}, {3}}}));
}

TEST(X400AddrInfo, ALongLineNeverStartsAGroupOfItsOwn) {
    // The tail of the first recipient's line would read as an MTAID.
    const std::string line = "  1 /S=" + std::string(244, 'a') + "MTA-EVIL/";
    Read r;
    read_text("MTA-1\n" + line + "\n  2 /S=B/\n", r);
    ASSERT_EQ(r.groups.size(), 1u);
    EXPECT_EQ(r.groups[0].recipients, (std::vector<Recipient>{{1, line.substr(4, 247)}, {2, "/S=B/"}}));
    // The writer cuts an address so that its line fits.
    const Written w = write_records(r.info, "");
    std::istringstream lines(w.text);
    for (std::string l; std::getline(lines, l);) EXPECT_LE(l.size(), 251u);
    Read again;
    read_text(w.text, again);
    EXPECT_EQ(again.groups, r.groups);
    // A position of ten digits leaves less room for its address.
    x400_addr_info *big = r.info;
    big->bytes->bytelist[0] = 2000000000;
    Read cut;
    read_text(write_records(big, "").text, cut);
    EXPECT_EQ(cut.groups[0].recipients[0].address, line.substr(4, 251 - 13));
}

// A group of one recipient built by hand.
x400_addr_info *one_group(const std::string &mtaid, const std::string &address) {
    auto *g = static_cast<x400_addr_info *>(std::calloc(1, sizeof(x400_addr_info)));
    g->mtaid = vs(mtaid);
    g->bytes = static_cast<x400_addr_bytes *>(std::calloc(1, sizeof(x400_addr_bytes)));
    g->bytes->listsize = 1;
    g->bytes->bytelist[0] = 1;
    std::string list(1, static_cast<char>(address.size()));
    g->bytes->addrlist = vs<hugevstring>(list + address);
    return g;
}

TEST(X400AddrInfo, TextsThatWouldAddLinesAreRefusedAsWriteErrors) {
    struct Case {
        std::string mtaid, address, from;
    };
    for (const Case &c : std::vector<Case>{{"MTA-1", "/FFN=x\nMTA-X\n  1 /S=y/", "r@x"},
                                           {"MTA-1", "/S=a\r/", "r@x"},
                                           {"MTA-1", std::string("/S=a\0b/", 7), "r@x"},
                                           {"MTA\nX", "/S=a/", "r@x"},
                                           {"MTA-1", "/S=a/", "r@x\nMTA-X"},
                                           {" MTA-1", "/S=a/", ""},
                                           {"m;evil", "/S=a/", ""},
                                           {"!MTA", "/S=a/", ""},
                                           {"", "/S=a/", ""},
                                           {"MTA-1", "/S=a/", std::string(250, 'r')}}) {
        x400_addr_info *g = one_group(c.mtaid, c.address);
        const Written w = write_records(g, c.from);
        EXPECT_FALSE(w.result) << c.mtaid << c.address;
        EXPECT_FALSE(w.stream_ok) << c.mtaid << c.address;
        EXPECT_EQ(w.text.find("MTA-X"), std::string::npos);
        x400_dispose_addr_info(&g);
        EXPECT_EQ(g, nullptr);
    }
}

// A stream whose one write fails once it would pass `room` bytes; the
// writes after it are taken, so text written past a failure shows.
struct Failing {
    size_t room;
    bool failed = false;
    std::string taken;
};

ssize_t failing_write(void *cookie, const char *data, size_t n) {
    auto *f = static_cast<Failing *>(cookie);
    if (!f->failed && f->taken.size() + n > f->room) {
        f->failed = true;
        errno = ENOSPC;
        return -1;
    }
    f->taken.append(data, n);
    return static_cast<ssize_t>(n);
}

TEST(X400AddrInfo, TheWriterStopsAtTheFirstFailedWriteAndLeavesTheErrorSet) {
    Read r;
    read_text(fixture("twelve.ADDR"), r);
    Failing state{40, false, {}};
    cookie_io_functions_t io{nullptr, failing_write, nullptr, nullptr};
    FILE *f = fopencookie(&state, "w", io);
    setvbuf(f, nullptr, _IONBF, 0);
    vstring from = vs(r.from);
    EXPECT_FALSE(x400_write_addr_info(f, r.info, &from));
    EXPECT_TRUE(std::ferror(f));
    EXPECT_TRUE(state.failed);
    EXPECT_EQ(state.taken.find("R3/"), std::string::npos) << state.taken;
    std::fclose(f);
}

TEST(X400AddrInfo, RunningChannelNameCollectsEachName) {
    ch_chancode a, b;
    std::memset(a, ' ', sizeof a);
    std::memset(b, '\0', sizeof b);
    std::memcpy(a, "x400", 4);
    std::memcpy(b, "local", 5);
    x400_set_channel_name(a);
    x400_set_channel_name(b);
    EXPECT_EQ(str(current_channel_name), "x400local");
}

}  // namespace
