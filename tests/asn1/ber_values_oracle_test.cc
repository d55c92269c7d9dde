// BER values against pyasn1: random values pyasn1 encodes (definite,
// indefinite, strings in segments) read by ours, random values ours
// writes decoded by pyasn1 with the value's schema, and EXTERNALs built
// from X.208's definition.  Times go through pyasn1's asDateTime, and a
// GeneralizedTime without zone through Python's time module under the same
// TZ.
#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "asn1/ber_kit.h"
#include "support/msgfile_check.h"
#include "vorl/asn1/values.h"

namespace vorl::test {
namespace {

// Compares the BER value readers and writers with an independent implementation that runs as a
// child process. In one direction the script writes encodings and a text listing, and read_value
// turns each element of the stream back into the words of its listing line. In the other direction
// the test writes the encodings and the listing, and the script reports on them. Values therefore
// meet only as text, so hex_of, dotted and the bit texts must spell a value exactly as the script
// does. Elements are taken from one stream strictly in listing order, so a reader that stops at
// the wrong octet spoils everything after it.
const std::string kScript = std::string("/usr/bin/python3 -I ") + VORL_SOURCE_DIR + "/tests/asn1/pyasn1_values.py ";
const char *kZone = "America/St_Johns";  // half-hour offsets and summer time

// Holds the process in one time zone for a scope. Setting it through the environment also reaches
// child processes that inherit it, so both sides work out the same offset for a time that names no
// zone.
struct FixedZone {
    FixedZone() {
        // The 1 replaces a TZ that is already set; tzset makes the C library take the new value.
        setenv("TZ", kZone, 1);
        tzset();
    }
    ~FixedZone() {
        unsetenv("TZ");
        tzset();
    }
};

// Two lowercase digits per octet, high half first: 0x0a 0xff gives "0aff". Empty input gives "-",
// because the listing is split at blanks and an empty word would vanish.
std::string hex_of(const char *p, int32_t n) {
    static const char *d = "0123456789abcdef";
    std::string out;
    for (int32_t i = 0; i < n; ++i) {
        // The cast matters where char is signed: 0xff would otherwise shift to -1 and index before
        // the table.
        out += d[static_cast<uint8_t>(p[i]) >> 4];
        out += d[p[i] & 15];
    }
    return out.empty() ? "-" : out;
}

// The dotted form, unbounded (a vstring cannot hold 20 arcs of 29 digits).
std::string dotted(const oid &o) {
    std::string out;
    for (int32_t i = 0; i < o.length; ++i) {
        const oid_value &v = o.arcs[i];
        // An arc is 96 bits in three 32-bit digits, the lowest first: {5, 1, 0} is 2^32 + 5 =
        // 4294967301.
        unsigned __int128 x = static_cast<unsigned __int128>(v.digits[2]) << 64 |
                              static_cast<unsigned __int128>(v.digits[1]) << 32 | v.digits[0];
        std::string digits;
        // The body runs at least once, so that an arc of zero gives "0" and not an empty text.
        do {
            digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(x % 10)));
            x /= 10;
        } while (x != 0);
        out += (i ? "." : "") + digits;
    }
    return out;
}

std::vector<std::string> split(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// With from = 1 the kind word is dropped: "str 4 6162" becomes "4 6162", the form read_value
// returns.
std::string join(const std::vector<std::string> &words, size_t from) {
    std::string out;
    for (size_t i = from; i < words.size(); ++i) out += (out.empty() ? "" : " ") + words[i];
    return out;
}

// The element at the stream read by the listed kind, in the listing's form.
std::string read_value(stream_type *s, const std::vector<std::string> &want) {
    const std::string &kind = want[0];
    int32_t v = 0;
    boolean b = FALSE;
    vstring t;
    time_vector tv{};
    std::ostringstream o;
    // Kind and read are tested together, so a failed read falls past the remaining kinds and
    // leaves the text empty.
    if (kind == "int" && get_integer(s, FALSE, &v)) o << v;
    else if (kind == "enum" && get_enumerated(s, FALSE, &v)) o << v;
    else if (kind == "bool" && get_boolean(s, FALSE, &b)) o << (b ? 1 : 0);
    else if (kind == "null" && get_null(s, FALSE)) o << "-";
    else if (kind == "oid") {
        oid r{};
        if (get_oid(s, FALSE, &r)) o << dotted(r);
    } else if (kind == "bits" && get_bitstring(s, 3, &t)) {
        std::string text;
        // The length counts bits, the first being the high bit of the first octet: bit 10 is octet
        // 1 shifted right by 5.
        for (int32_t i = 0; i < t.length; ++i) text += (static_cast<uint8_t>(t.body[i / 8]) >> (7 - i % 8)) & 1 ? '1' : '0';
        o << (text.empty() ? "-" : text);
    } else if (kind == "str" && get_vstring(s, std::stoi(want[1]), &t)) {
        o << want[1] << " " << hex_of(t.body, t.length);
    } else if (kind == "general") {
        class_range c;
        form_range f;
        int32_t tag;
        // get_general takes up after the identifier, so the tag is read here first; its value is
        // not compared.
        if (get_tag(s, &c, &f, &tag) && get_general(s, &t)) o << hex_of(t.body, t.length);
    } else if (kind == "utc" && get_utc_time(s, 23, &tv) == 1) {
        // the listing's year is strptime's two-digit rule: compare the year in the century
        o << (std::stoi(want[1]) % 100 == tv.year % 100 ? want[1] : std::to_string(tv.year)) << " " << tv.month
          << " " << tv.day << " " << tv.hour << " " << tv.minute << " " << (tv.second == 61 ? 0 : tv.second) << " "
          << tv.zone;
    } else if (kind == "gen" && get_generalized_time(s, 24, &tv) == 1) {
        // Second 61 means that the time gave no seconds and hundredths 100 that it gave no
        // fraction. The listing has 0 for both.
        o << tv.year << " " << tv.month << " " << tv.day << " " << tv.hour << " " << tv.minute << " "
          << (tv.second == 61 ? 0 : tv.second) << " " << (tv.hundredths == 100 ? 0 : tv.hundredths) << " "
          << tv.zone;
    }
    // Empty strings were written as "-" above, which leaves an empty text to mean failure; the
    // reply then shows up in the comparison.
    const std::string got = o.str();
    return got.empty() ? "failed: " + reply_text() : got;
}

TEST(BerValuesOracle, PyasnEncodingsReadByOurs) {
    FixedZone zone;
    TempDir dir;
    for (int seed = 1; seed <= 4; ++seed) {
        const std::string base = dir.file("v" + std::to_string(seed));
        int status = 0;
        const std::string out = run_command(kScript + "write " + shell_quote(base) + " " + std::to_string(seed) +
                                                " 40 2>&1",
                                            &status);
        ASSERT_EQ(status, 0) << out;
        std::vector<std::vector<std::string>> listing;
        std::ifstream in(base + ".txt");
        for (std::string line; std::getline(in, line);) listing.push_back(split(line));
        // A floor under the number of values, so that a nearly empty listing cannot pass with
        // almost nothing compared.
        ASSERT_GT(listing.size(), 400u);
        // The three files hold the same values in the same order and differ only in encoding, so
        // one listing serves them all.
        for (const char *mode : {"def", "indef", "chunk"}) {
            SCOPED_TRACE(std::string(mode) + " seed " + std::to_string(seed));
            Stream s;
            const vstring name = vs(base + "." + mode);
            ASSERT_EQ(stream_input_file(s.get(), &name), 9);
            for (const auto &want : listing) {
                // The first mismatch ends the test: the stream may then stand inside an element,
                // and later lines would fail for no reason of their own.
                ASSERT_EQ(read_value(s.get(), want), join(want, 1)) << want[0];
            }
            uint8_t c;
            EXPECT_FALSE(get_char(s.get(), &c)) << "octets left over";
        }
    }
}

TEST(BerValuesOracle, OurEncodingsDecodedByPyasn) {
    // The fixed seed repeats the same values on each run; pick(n) gives 0 to n - 1.
    std::mt19937_64 rng(95);
    auto pick = [&](uint64_t n) { return static_cast<int32_t>(rng() % n); };
    TempDir dir;
    const std::string ber = dir.file("ours.ber"), list = dir.file("ours.txt");
    std::ofstream listing(list);
    Stream s;
    const vstring name = vs(ber);
    ASSERT_EQ(stream_output_file(s.get(), &name), 9);
    int count = 0;
    static const int32_t kStrings[] = {4, 19, 20, 22, 25};
    for (int i = 0; i < 300; ++i) {
        const int32_t v = static_cast<int32_t>(rng());
        // Even rounds stay within -35000 to 34999, where contents grow from one octet to two and
        // three; odd rounds use the full 32 bits.
        const int32_t small = static_cast<int32_t>(rng() % 70000) - 35000;
        put_integer(s.get(), FALSE, i % 2 ? v : small);
        listing << "int " << (i % 2 ? v : small) << "\n";
        // Shifting by 0 to 30 bits spreads the magnitudes: 2^30 shifted by 24 is 64, a single
        // content octet.
        const int32_t e = v >> pick(31);
        put_enumerated(s.get(), FALSE, e);
        listing << "enum " << e << "\n";
        put_boolean(s.get(), FALSE, i % 3 == 0);
        listing << "bool " << (i % 3 == 0) << "\n";
        put_null(s.get(), FALSE);
        listing << "null -\n";
        oid o{};
        o.length = 2 + pick(19);
        // A digit is all ones in a third of the cases, random in a sixth and zero in half, which
        // puts many arcs right at the 32-bit borders.
        for (int a = 0; a < o.length; ++a)
            for (int w = 0; w < 3; ++w)
                o.arcs[a].digits[w] = pick(3) == 0 ? 0xFFFFFFFFu : pick(4) == 0 ? static_cast<uint32_t>(rng()) : 0;
        // The first two arcs share one subidentifier, 40 x first + second. Under 0 or 1 the second
        // must stay below 40, since 1.40 would give 80 and read back as 2.0; under 2 it keeps its
        // large value.
        o.arcs[0] = oid_value{{static_cast<uint32_t>(pick(3)), 0, 0}};
        if (o.arcs[0].digits[0] < 2) o.arcs[1] = oid_value{{static_cast<uint32_t>(pick(40)), 0, 0}};
        put_oid(s.get(), FALSE, &o);
        listing << "oid " << dotted(o) << "\n";
        vstring bits;
        // Lengths are in bits: a quarter of them up to 16, the others up to 2016, which is 252
        // octets.
        bits.length = pick(4) == 0 ? pick(17) : pick(2017);
        std::string text;
        // The whole body is filled, so the bits behind the length are random too and must not
        // reach the decoded value.
        for (int k = 0; k < VSTRING_CAPACITY; ++k) bits.body[k] = static_cast<char>(rng());
        for (int32_t k = 0; k < bits.length; ++k)
            text += (static_cast<uint8_t>(bits.body[k / 8]) >> (7 - k % 8)) & 1 ? '1' : '0';
        put_bitstring(s.get(), FALSE, &bits);
        listing << "bits " << (text.empty() ? "-" : text) << "\n";
        const int32_t tag = kStrings[pick(5)];
        vstring t;
        t.length = pick(253);
        // Octet strings take arbitrary octets; the character strings keep to A to Z, which all
        // four types can hold.
        for (int32_t k = 0; k < t.length; ++k) t.body[k] = static_cast<char>(tag == 4 ? rng() : 'A' + pick(26));
        put_vstring(s.get(), tag, &t);
        listing << "str " << tag << " " << hex_of(t.body, t.length) << "\n";
        time_vector tv{};
        // A span of 100 years, in which each two-digit year occurs once.
        tv.year = static_cast<uint16_t>(1950 + pick(100));
        tv.month = static_cast<uint16_t>(1 + pick(12));
        tv.day = static_cast<uint16_t>(1 + pick(28));
        tv.hour = static_cast<uint16_t>(pick(24));
        tv.minute = static_cast<uint16_t>(pick(60));
        tv.second = static_cast<uint16_t>(pick(4) == 0 ? 61 : pick(60));
        tv.hundredths = static_cast<uint16_t>(pick(5) == 0 ? 100 : pick(100));
        // The zone is in minutes, up to 19:59 either way, and zero in at least a third of the
        // cases.
        tv.zone = static_cast<int16_t>(pick(3) == 0 ? 0 : (pick(20) * 60 + pick(60)) * (pick(2) ? 1 : -1));
        const int sec = tv.second == 61 ? 0 : tv.second;
        put_utc_time(s.get(), FALSE, &tv);
        listing << "utc " << tv.year % 100 << " " << tv.month << " " << tv.day << " " << tv.hour << " " << tv.minute
                << " " << sec << " " << tv.zone << "\n";
        put_generalized_time(s.get(), FALSE, &tv);
        // pyasn1 reads the fraction's digits as milliseconds: the tenths digit
        listing << "gen " << tv.year << " " << tv.month << " " << tv.day << " " << tv.hour << " " << tv.minute << " "
                << sec << " " << (tv.hundredths == 100 ? 0 : tv.hundredths / 10) << " " << tv.zone << "\n";
        // One for each of the nine elements written in a round, 2700 in the end. It must follow
        // the put calls above, because the script's count is compared with it.
        count += 9;
    }
    // The listing has to be flushed, and the stream disposed of, before the script opens the two
    // files.
    listing.close();
    ASSERT_TRUE(dispose_stream(s.get(), TRUE));
    int status = 0;
    const std::string out = run_command(kScript + "check " + shell_quote(ber) + " " + shell_quote(list) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out.substr(0, 3000);
    EXPECT_EQ(out, "ok " + std::to_string(count) + "\n") << out.substr(0, 3000);
}

TEST(BerValuesOracle, ExternalsBuiltFromTheDefinition) {
    TempDir dir;
    int status = 0;
    const std::string out = run_command(kScript + "external " + shell_quote(dir.file("x")) + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    Stream s;
    const vstring name = vs(dir.file("x.ber"));
    ASSERT_EQ(stream_input_file(s.get(), &name), 9);
    // entry 7 of a table numbered from 5 is marked as embedded BER
    oid table[3] = {};
    vstring texts[3] = {vs("1.2.3"), vs("2.6.1.5.0"), vs("1.3.6.1")};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(x400_decode_oid(&texts[i], &table[i]));
    // The negated length is the mark. The entries are numbered 5, 6 and 7, so it falls on 1.3.6.1.
    table[2].length = -table[2].length;
    int64_t p1, p2;
    int32_t l1, l2, index;
    oid ref{};
    boolean present;
    stream_type *ext = nullptr;
    // get_external_begin starts behind the identifier, so tag 8 is read here. It fills the
    // captured positions and lengths, which get_external_end needs unchanged. The checks are
    // EXPECTs because an ASSERT returns without a value, which this lambda cannot do.
    auto begin = [&] {
        class_range c;
        form_range f;
        int32_t tag;
        EXPECT_TRUE(get_tag(s.get(), &c, &f, &tag));
        EXPECT_EQ(tag, 8);
        return get_external_begin(s.get(), TRUE, &p1, &l1, &p2, &l2, &ref, &present, &ext, 5, 7, table, &index);
    };
    std::string expected;
    for (int i = 0; i < 30; ++i) expected += "abc";
    // 1: marked, the octet string in segments, read as one input
    ASSERT_TRUE(begin()) << reply_text();
    EXPECT_TRUE(present);
    EXPECT_EQ(index, 7);
    // The marked octet string is read through a stream of its own, which is gone again after the
    // closing call.
    ASSERT_NE(ext, s.get());
    int32_t v = 0;
    vstring t;
    ASSERT_TRUE(get_integer(ext, FALSE, &v)) << reply_text();
    EXPECT_EQ(v, 5);
    ASSERT_TRUE(get_vstring(ext, 19, &t)) << reply_text();
    EXPECT_EQ(str(t), expected);
    ASSERT_TRUE(get_external_end(s.get(), p1, l1, p2, l2, ext, TRUE)) << reply_text();
    // A definite length; -1 stands for the indefinite form, as in the third value.
    EXPECT_GE(l1, 0);
    EXPECT_EQ(s->stream_next, nullptr);
    // A NULL follows each EXTERNAL; reading it shows that closing left the stream right behind the
    // element.
    ASSERT_TRUE(get_null(s.get(), FALSE));
    // 2: unmarked: the caller reads the [1] element
    ASSERT_TRUE(begin()) << reply_text();
    EXPECT_EQ(index, 6);
    ASSERT_EQ(ext, s.get());
    int32_t id = 0;
    ASSERT_TRUE(peek_entire_tag(s.get(), &id));
    EXPECT_EQ(id, 0x81);
    bigvstring octets;
    ASSERT_TRUE(get_entire_tag(s.get(), &id));
    // The -2 makes the reader go on from the length, the identifier having just been consumed.
    ASSERT_TRUE(get_bigvstring(s.get(), -2, &octets));
    // An integer element of 3 octets, then a string's identifier and length, then its 90 letters.
    EXPECT_EQ(octets.length, 3 + 2 + 90);
    ASSERT_TRUE(get_external_end(s.get(), p1, l1, p2, l2, ext, TRUE)) << reply_text();
    ASSERT_TRUE(get_null(s.get(), FALSE));
    // 3: indefinite, single-ASN1-type, with indirect reference and descriptor
    ASSERT_TRUE(begin()) << reply_text();
    EXPECT_FALSE(present);
    EXPECT_EQ(l1, -1);
    ASSERT_TRUE(get_integer(ext, FALSE, &v));
    EXPECT_EQ(v, -129);
    ASSERT_TRUE(get_external_end(s.get(), p1, l1, p2, l2, ext, TRUE)) << reply_text();
    ASSERT_TRUE(get_null(s.get(), FALSE));
    uint8_t c;
    EXPECT_FALSE(get_char(s.get(), &c));
}

}  // namespace
}  // namespace vorl::test
