// lines_model_test.cc - the SMTP line layer against a model of its rules.
//
// Random streams of lines (every kind of line end, dots, NUL, ESC and
// 8-bit bytes, 0 to 12,000 characters) are cut into random packets, or
// sent as random records, and read back as commands or message data.  The
// lines, their flags and the end markers must be those the model finds in
// the whole stream, however it was cut, under every line-end setting.
// The model reads the stream in one piece and knows nothing of packets,
// indexes or the state a read leaves behind.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "smtp/line_script.h"

namespace vorl::test {
namespace {

constexpr unsigned kSeed = 20261229;
constexpr int kStreams = 150;
constexpr size_t kPacketBound = 8190;
constexpr size_t kRecordBound = 8192;

struct Item {
    std::string text;
    int flag;
    bool end;
    bool operator==(const Item &o) const { return text == o.text && flag == o.flag && end == o.end; }
};

void PrintTo(const Item &i, std::ostream *os) {
    *os << (i.end ? std::string("<end>") : "\"" + i.text.substr(0, 40) + "\"(" + std::to_string(i.text.size()) + ")")
        << " flag " << i.flag;
}

// A data line in pieces of the bound, each but the last flagged.
void pieces(std::vector<Item> &out, const std::string &text, size_t bound) {
    for (size_t at = 0;; at += bound) {
        const bool last = at + bound >= text.size();
        out.push_back({text.substr(at, bound), last ? 0 : 1, false});
        if (last) return;
    }
}

// Packet mode over the whole stream, from the rules.
std::vector<Item> packet_model(const std::string &s, bool cr_enough, bool lf_enough, bool data) {
    std::vector<Item> out;
    bool after_crlf = true;  // the first data line follows the command's CR LF
    for (size_t p = 0; p < s.size();) {
        std::string text, raw;
        bool cr_seen = false, first = true, ended = false, crlf = false;
        while (p < s.size() && !ended) {
            const char ch = s[p++];
            raw += ch;
            if (ch == '\0') {
                cr_seen = false;
            } else if (ch == '\r' && cr_enough) {
                ended = true;
                if (p < s.size() && s[p] == '\n') raw += s[p++], crlf = true;
            } else if (ch == '\r') {
                cr_seen = true;
            } else if (ch == '\n') {
                ended = cr_seen || lf_enough;
                crlf = ended && raw.size() >= 2 && raw[raw.size() - 2] == '\r';
            } else if (data && ch == '.' && first) {
                first = false;  // the stuffed dot; the CR before it still counts
            } else {
                text += ch;
                first = false;
                cr_seen = false;
            }
        }
        if (!ended) break;
        if (data && after_crlf && raw == ".\r\n") {
            out.push_back({"", 0, true});
            continue;
        }
        after_crlf = crlf;
        if (data)
            pieces(out, text, kPacketBound);
        else
            out.push_back({text.substr(0, kPacketBound), text.size() > kPacketBound ? 1 : 0, false});
    }
    return out;
}

// Record mode: each record a line, joined over continued command records.
std::vector<Item> record_model(const std::vector<std::string> &records, bool data, size_t cont) {
    std::vector<Item> out;
    for (size_t r = 0; r < records.size(); ++r) {
        std::string raw = records[r];
        // A continued record: exactly cont bytes, the last the continuation character.
        while (!data && cont > 0 && records[r].size() == cont && records[r].back() == '-' && r + 1 < records.size()) {
            raw.pop_back();
            raw += records[++r];
        }
        std::string text;
        bool first = data;
        for (char ch : raw) {
            if (ch == '\0' || ch == '\r' || ch == '\n') continue;
            if (first && ch == '.') {
                first = false;
                continue;
            }
            first = false;
            text += ch;
        }
        if (data && records[r] == ".")
            out.push_back({"", 0, true});
        else if (data)
            pieces(out, text, kRecordBound);
        else
            out.push_back({text.substr(0, kRecordBound), text.size() > kRecordBound ? 1 : 0, false});
    }
    return out;
}

struct Gen {
    std::mt19937 rng;
    size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }

    std::string text() {
        static const char alphabet[] = {'a', 'b', ' ', '.', '.', '\0', '\r', '\n', '\x1b', '\x80', '\xff'};
        const size_t roll = below(20);
        const size_t n = roll < 14 ? below(12) : roll < 18 ? below(300) : 8000 + below(4001);
        std::string t;
        const bool plain = below(3) == 0;  // a long run of letters with few specials
        for (size_t i = 0; i < n; ++i)
            t += plain && below(50) != 0 ? 'x' : alphabet[below(sizeof alphabet)];
        if (below(4) == 0) t = "." + t.substr(0, below(3));
        return t;
    }
    std::string stream() {
        static const char *const ends[] = {"\r\n", "\r\n", "\n", "\r", "\r\r\n"};
        std::string s;
        for (size_t k = 1 + below(30); k > 0; --k) s += text() + ends[below(5)];
        return s + "\r\n";
    }
    std::vector<std::string> packets(const std::string &s) {
        std::vector<std::string> out;
        for (size_t at = 0; at < s.size();) {
            const size_t n = below(2) == 0 ? 1 + below(16) : 1 + below(HUGEVSTRING_CAPACITY);
            out.push_back(s.substr(at, n));
            at += n;
        }
        return out;
    }
    std::vector<std::string> records(size_t cont) {
        std::vector<std::string> out;
        for (size_t k = 1 + below(20); k > 0; --k) {
            std::string t = text();
            if (cont > 0 && below(4) == 0) t = std::string(cont - 1, 'c') + "-";
            out.push_back(t.substr(0, HUGEVSTRING_CAPACITY));
        }
        out.push_back("end");
        return out;
    }
};

// Every item the session gives until a read fails.
std::vector<Item> read_all(LineSession &s, read_type what, size_t expected) {
    std::vector<Item> got;
    while (got.size() <= expected + 1) {
        LineSession::Got g = s.big(what);
        if (rp_isbad(g.status)) break;
        got.push_back({g.end() ? std::string() : g.line, g.flag, g.end()});
    }
    return got;
}

TEST(SmtpLineModel, PacketsGiveTheLinesOfTheWholeStream) {
    for (int i = 0; i < kStreams; ++i) {
        const unsigned seed = kSeed + static_cast<unsigned>(i);
        SCOPED_TRACE("seed " + std::to_string(seed));
        Gen gen{std::mt19937(seed)};
        const std::string stream = gen.stream();
        for (int setting = 0; setting < 4; ++setting) {
            const bool cr_enough = (setting & 1) != 0, lf_enough = (setting & 2) != 0;
            for (read_type what : {command_data, dotstuffed_data}) {
                const std::vector<Item> want = packet_model(stream, cr_enough, lf_enough, what == dotstuffed_data);
                LineSession s;
                s.c->smtp_cr_enough = cr_enough;
                s.c->smtp_lf_enough = lf_enough;
                s.feed_all(gen.packets(stream));
                ASSERT_EQ(read_all(s, what, want.size()), want)
                    << "cr " << cr_enough << " lf " << lf_enough << " kind " << what;
            }
        }
    }
}

TEST(SmtpLineModel, RecordsGiveTheLinesOfTheRecords) {
    for (int i = 0; i < kStreams; ++i) {
        const unsigned seed = kSeed + 1000 + static_cast<unsigned>(i);
        SCOPED_TRACE("seed " + std::to_string(seed));
        Gen gen{std::mt19937(seed)};
        const size_t cont = gen.below(2) == 0 ? 0 : 2 + gen.below(100);
        const std::vector<std::string> records = gen.records(cont);
        for (read_type what : {command_data, dotstuffed_data}) {
            const std::vector<Item> want = record_model(records, what == dotstuffed_data, cont);
            LineSession s(false);
            s.c->smtp_cont_position = static_cast<int32_t>(cont);
            s.c->smtp_cont_in_charset.count = 2;
            s.c->smtp_cont_in_charset.bits[1] = 1u << ('-' - 32);
            s.feed_all(records);
            ASSERT_EQ(read_all(s, what, want.size()), want) << "cont " << cont << " kind " << what;
        }
    }
}

}  // namespace
}  // namespace vorl::test
