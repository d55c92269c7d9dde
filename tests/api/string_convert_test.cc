// string_convert_test.cc - strings entering and leaving the interface: the
// input rules as a table over the targets (252 and 253 characters, a null
// pointer, a descriptor length above 16 bits, negative and empty lengths),
// the output rules as a table (a 12-character value into 10 in both name
// forms, a negative capacity, a channel name without trailing blanks), the
// 40-character field that never reports a cut, the chain of a long text,
// and the channel the program runs as.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "api/string_convert.h"
#include "vorl/os/environment.h"
#include "vorl/status.h"
#include "vorl/util/strings.h"

namespace {

using namespace vorl;

api_descriptor desc(std::string &s, uint32_t length) { return api_descriptor{s.data(), length}; }
api_descriptor desc(std::string &s) { return desc(s, static_cast<uint32_t>(s.size())); }

struct InputCase {
    const char *what;
    int length;             // characters of the caller's text
    uint32_t desc_length;   // the descriptor's length slot (UINT32_MAX: = length)
    bool null_pointer;
    int32_t desc_status;    // desc_tovstring, after promote_strtru
    int32_t string_status;  // string_tovstring with length, after promote_strtru
    int32_t kept;           // characters in the vstring
};

const InputCase kVstringInput[] = {
    {"exactly 252", 252, UINT32_MAX, false, VORL__OK, VORL__OK, 252},
    {"253 fails the call", 253, UINT32_MAX, false, VORL__STRTRUERR, VORL__STRTRUERR, 252},
    {"empty", 0, UINT32_MAX, false, VORL__OK, VORL__OK, 0},
    {"65536 + 5 is 5", 300, 65536 + 5, false, VORL__OK, VORL__STRTRUERR, 5},
    {"upper bits of a full length", 300, 0xFFFF0000u + 7, false, VORL__OK, VORL__STRTRUERR, 7},
    {"null pointer", 10, UINT32_MAX, true, VORL__INVSTRDES, VORL__OK, 0},
};

TEST(StringInput, VstringTable) {
    for (const InputCase &c : kVstringInput) {
        SCOPED_TRACE(c.what);
        std::string text(static_cast<size_t>(c.length), 'a');
        for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
        api_descriptor d = desc(text, c.desc_length == UINT32_MAX ? c.length : c.desc_length);
        if (c.null_pointer) d.dsc_a_pointer = nullptr;
        vstring v{};
        v.length = -1;
        EXPECT_EQ(promote_strtru(desc_tovstring(&d, &v)), c.desc_status);
        if (c.desc_status != VORL__INVSTRDES) {
            EXPECT_EQ(v.length, c.kept);
            EXPECT_EQ(std::string(v.body, static_cast<size_t>(v.length)), text.substr(0, c.kept));
        } else {
            EXPECT_EQ(v.length, -1) << "an invalid descriptor leaves the target alone";
        }
        // The pointer form reads the int length; a null pointer is empty.
        vstring p{};
        const char *pointer = c.null_pointer ? nullptr : text.c_str();
        EXPECT_EQ(promote_strtru(string_tovstring(pointer, c.length, &p)), c.string_status);
        EXPECT_EQ(p.length, c.null_pointer ? 0 : std::min(c.length, 252));
    }
}

TEST(StringInput, NegativeAndZeroLengthsAreEmpty) {
    vstring v = {};
    for (int length : {0, -1, -70000}) {
        EXPECT_EQ(string_tovstring("abc", length, &v), VORL__OK);
        EXPECT_EQ(v.length, 0);
    }
}

TEST(StringInput, CheckDescriptorClearsAndAnalyzeKeeps) {
    std::string s = "value";
    api_descriptor none{nullptr, 5};
    const char *data = "x";
    os_uword length = 9;
    EXPECT_EQ(LIB_ANALYZE_SDESC(&none, &data, &length), VORL__INVSTRDES);
    EXPECT_STREQ(data, "x");
    EXPECT_EQ(length, 9);
    EXPECT_EQ(check_descriptor(&none, &data, &length), VORL__INVSTRDES);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 0);
    length = 9;
    EXPECT_EQ(check_descriptor(nullptr, &data, &length), VORL__INVSTRDES) << "no descriptor at all";
    EXPECT_EQ(length, 0);
    api_descriptor d = desc(s, 0x30003);
    EXPECT_EQ(check_descriptor(&d, &data, &length), VORL__OK);
    EXPECT_EQ(data, s.data());
    EXPECT_EQ(length, 3);
}

// Every target's capacity: the longest text kept whole and one beyond.
TEST(StringInput, CapacitiesOfEveryTarget) {
    struct Target {
        const char *what;
        int capacity;
        int32_t (*convert)(const api_descriptor *, std::string &);
    };
    static bigvstring big;
    static hugevstring huge;
    const Target targets[] = {
        {"chancode", 32,
         [](const api_descriptor *d, std::string &out) {
             ch_chancode c;
             const int32_t s = desc_tochancode(d, c);
             out.assign(c, sizeof c);
             return s;
         }},
        {"bigvstring", BIGVSTRING_CAPACITY,
         [](const api_descriptor *d, std::string &out) {
             const int32_t s = desc_tobigvstring(d, &big);
             out.assign(big.body, static_cast<size_t>(big.length));
             return s;
         }},
        {"hugevstring", HUGEVSTRING_CAPACITY,
         [](const api_descriptor *d, std::string &out) {
             const int32_t s = desc_tohugevstring(d, &huge);
             out.assign(huge.body, static_cast<size_t>(huge.length));
             return s;
         }},
    };
    for (const Target &t : targets) {
        SCOPED_TRACE(t.what);
        for (int extra : {0, 1}) {
            std::string text(static_cast<size_t>(t.capacity + extra), 'q');
            text.back() = 'z';
            api_descriptor d = desc(text);
            std::string out;
            EXPECT_EQ(t.convert(&d, out), extra ? VORL__STRTRU : VORL__OK);
            EXPECT_EQ(out, text.substr(0, static_cast<size_t>(t.capacity)));
        }
    }
    ch_chancode c;
    EXPECT_EQ(string_tochancode("tcp_local", 9, c), VORL__OK);
    EXPECT_EQ(std::string(c, sizeof c), "tcp_local" + std::string(23, ' '));
    EXPECT_EQ(string_tochancode("", 0, c), VORL__OK);
    EXPECT_EQ(std::string(c, sizeof c), std::string(32, ' '));
}

TEST(StringInput, VstringOfAGivenLength) {
    struct Case {
        int32_t wanted;
        uint32_t desc_length;
        int32_t status;
        int32_t kept;
    } const cases[] = {
        {5, 10, VORL__OK, 5}, {10, 10, VORL__OK, 10}, {12, 10, VORL__STRTRU, 10},
        {300, 300, VORL__STRTRU, 252}, {252, 300, VORL__OK, 252}, {0, 10, VORL__OK, 0},
    };
    std::string text(300, 'r');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wanted);
        api_descriptor d = desc(text, c.desc_length);
        vstring v{};
        EXPECT_EQ(desc_tovstring2(&d, c.wanted, &v), c.status);
        EXPECT_EQ(v.length, c.kept);
    }
}

// The 40-character field is cut silently: 41 or 1,000 characters are OK.
TEST(StringInput, ShortalfaNeverReportsACut) {
    struct Case {
        int length;
        int32_t used;
    } const cases[] = {{0, 0}, {1, 1}, {39, 39}, {40, 40}, {41, 40}, {1000, 40}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        std::string text(static_cast<size_t>(c.length), 'm');
        shortalfa out;
        int32_t used = -1;
        api_descriptor d = desc(text);
        EXPECT_EQ(desc_toshortalfa(&d, out, &used), VORL__OK);
        EXPECT_EQ(used, c.used);
        EXPECT_EQ(std::string(out, sizeof out), std::string(c.used, 'm') + std::string(40 - c.used, ' '));
        used = -1;
        EXPECT_EQ(string_toshortalfa(text.data(), c.length, out, &used), VORL__OK);
        EXPECT_EQ(used, c.used);
    }
    shortalfa out;
    api_descriptor none{nullptr, 3};
    EXPECT_EQ(desc_toshortalfa(&none, out, nullptr), VORL__INVSTRDES);
}

TEST(StringInput, LongTextGoesIntoAChainNeverCut) {
    for (int length : {0, BIGVSTRING_CAPACITY, BIGVSTRING_CAPACITY + 1, 3 * BIGVSTRING_CAPACITY + 17}) {
        SCOPED_TRACE(length);
        std::string text(static_cast<size_t>(length), ' ');
        for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('A' + i % 23);
        static bigvstring head;
        bigvstringl *chain = reinterpret_cast<bigvstringl *>(1);
        api_descriptor d = desc(text);
        ASSERT_EQ(desc_tobigvstringl(&d, &head, &chain), VORL__OK);
        std::string joined(head.body, static_cast<size_t>(head.length));
        int nodes = 0;
        bigvstringl *prev = nullptr;
        for (bigvstringl *n = chain; n != nullptr; prev = n, n = n->link, ++nodes) {
            EXPECT_EQ(n->prev, prev);
            EXPECT_LE(n->val.length, BIGVSTRING_CAPACITY);
            joined.append(n->val.body, static_cast<size_t>(n->val.length));
        }
        EXPECT_EQ(joined, text);
        EXPECT_EQ(nodes, length <= BIGVSTRING_CAPACITY ? 0 : (length - 1) / BIGVSTRING_CAPACITY);
        dispose_bigvstringl_list(&chain);
    }
}

TEST(StringInput, PromoteStrtruTouchesNothingElse) {
    EXPECT_EQ(promote_strtru(VORL__STRTRU), VORL__STRTRUERR);
    for (int32_t code : {int32_t{VORL__OK}, int32_t{VORL__INVSTRDES}, int32_t{VORL__STRTRUERR}, int32_t{VORL__NO}, int32_t{0}})
        EXPECT_EQ(promote_strtru(code), code);
}

// Output of a value into the caller's buffer, both name forms.
struct OutputCase {
    const char *what;
    std::string value;
    int capacity;  // the int's value, or the descriptor's length when >= 0
    int32_t status;
    std::string delivered;
};

const OutputCase kOutput[] = {
    {"12 into 10", "abcdefghijkl", 10, VORL__STRTRU, "abcdefghij"},
    {"fits exactly", "abcdefghij", 10, VORL__OK, "abcdefghij"},
    {"fits with room", "abc", 10, VORL__OK, "abc"},
    {"capacity 0", "abc", 0, VORL__STRTRU, ""},
    {"negative capacity", "abc", -4, VORL__STRTRU, ""},
    {"empty value", "", -4, VORL__OK, ""},
};

TEST(StringOutput, VstringTable) {
    for (const OutputCase &c : kOutput) {
        SCOPED_TRACE(c.what);
        vstring v{};
        initstrings(&v, c.value.c_str());
        // Pointer form: capacity + 1 bytes, the NUL after the text.
        char buffer[32];
        memset(buffer, '#', sizeof buffer);
        int length = c.capacity;
        EXPECT_EQ(vstring_tostring(&v, buffer, &length), c.status);
        EXPECT_EQ(length, static_cast<int>(c.delivered.size()));
        EXPECT_STREQ(buffer, c.delivered.c_str());
        EXPECT_EQ(buffer[c.delivered.size() + 1], '#') << "nothing written past the NUL";
        if (c.capacity < 0) continue;
        // Descriptor form: no terminator.
        memset(buffer, '#', sizeof buffer);
        api_descriptor d{buffer, static_cast<uint32_t>(c.capacity)};
        os_uword returned = 999;
        EXPECT_EQ(vstring_todesc(&v, &d, &returned), c.status);
        EXPECT_EQ(returned, c.delivered.size());
        EXPECT_EQ(std::string(buffer, c.delivered.size()), c.delivered);
        EXPECT_EQ(buffer[c.delivered.size()], '#');
    }
}

TEST(StringOutput, EverySourceCutsTheSameWay) {
    shortvstring s{};
    s.length = 12 | (3 << 8);  // a keyword of 12 characters, abbreviable to 3
    memcpy(s.body, "abcdefghijkl", 12);
    static bigvstring b;
    b.length = 12;
    memcpy(b.body, "abcdefghijkl", 12);
    char buffer[16];
    int length = 10;
    EXPECT_EQ(shortvstring_tostring(&s, buffer, &length), VORL__STRTRU);
    EXPECT_STREQ(buffer, "abcdefghij");
    length = 10;
    EXPECT_EQ(bigvstring_tostring(&b, buffer, &length), VORL__STRTRU);
    EXPECT_STREQ(buffer, "abcdefghij");
    api_descriptor d{buffer, 12};
    os_uword returned = 0;
    EXPECT_EQ(shortvstring_todesc(&s, &d, &returned), VORL__OK);
    EXPECT_EQ(returned, 12);
    EXPECT_EQ(bigvstring_todesc(&b, &d, &returned), VORL__OK);
    EXPECT_EQ(returned, 12);
}

TEST(StringOutput, MissingBuffersAreInvalid) {
    vstring v{};
    initstrings(&v, "text");
    os_uword returned = 7;
    api_descriptor none{nullptr, 10};
    EXPECT_EQ(vstring_todesc(&v, &none, &returned), VORL__INVSTRDES);
    EXPECT_EQ(returned, 0);
    EXPECT_EQ(vstring_todesc(&v, nullptr, &returned), VORL__INVSTRDES);
    int length = 10;
    EXPECT_EQ(vstring_tostring(&v, nullptr, &length), VORL__INVSTRDES);
    char buffer[4];
    EXPECT_EQ(vstring_tostring(&v, buffer, nullptr), VORL__INVSTRDES);
}

// A channel name leaves without its trailing blanks, an inner blank kept.
TEST(StringOutput, ChannelNames) {
    struct Case {
        const char *name;
        int capacity;
        int32_t status;
        const char *delivered;
    } const cases[] = {
        {"tcp_local", 32, VORL__OK, "tcp_local"},
        {"odd name", 32, VORL__OK, "odd name"},
        {"tcp_local", 5, VORL__STRTRU, "tcp_l"},
        {"", 32, VORL__OK, ""},
        {"abcdefghijklmnopqrstuvwxyz012345", 32, VORL__OK, "abcdefghijklmnopqrstuvwxyz012345"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ch_chancode name;
        memset(name, ' ', sizeof name);
        memcpy(name, c.name, strlen(c.name));
        char buffer[40];
        int length = c.capacity;
        EXPECT_EQ(chancode_tostring(name, buffer, &length), c.status);
        EXPECT_STREQ(buffer, c.delivered);
        EXPECT_EQ(length, static_cast<int>(strlen(c.delivered)));
        api_descriptor d{buffer, static_cast<uint32_t>(c.capacity)};
        os_uword returned = 0;
        EXPECT_EQ(chancode_todesc(name, &d, &returned), c.status);
        EXPECT_EQ(std::string(buffer, returned), c.delivered);
    }
}

std::string channel_of(bool (*get)(ch_chancode)) {
    ch_chancode name;
    if (!get(name)) return "<none>";
    return std::string(name, sizeof name);
}

std::string padded(const std::string &name) { return name + std::string(32 - name.size(), ' '); }

std::string source_channel() {
    ch_chancode name;
    blank_source_channel(name);
    return std::string(name, sizeof name);
}

// Each case runs in its own process, so the stored name starts unset.
TEST(OurChannel, FromTheEnvironmentThenTheStoredName) {
    unsetenv("VORL_CHANNEL");
    EXPECT_EQ(channel_of(our_channel), "<none>");
    os_environment.jacket_access = FALSE;
    EXPECT_EQ(source_channel(), padded("l"));
    os_environment.jacket_access = TRUE;
    EXPECT_EQ(source_channel(), padded("l")) << "a channel program without a channel";

    setenv("VORL_CHANNEL", "Tcp_Local", 1);
    EXPECT_EQ(channel_of(our_channel), padded("tcp_local"));
    EXPECT_EQ(source_channel(), padded("tcp_local"));
    os_environment.jacket_access = FALSE;
    EXPECT_EQ(source_channel(), padded("l")) << "not a channel program";

    EXPECT_EQ(VORLsetChannelName("Conversion X", 12), VORL__OK);
    EXPECT_EQ(channel_of(our_channel), padded("Conversion X")) << "as given, no case folding";
    os_environment.jacket_access = TRUE;
    EXPECT_EQ(source_channel(), padded("Conversion X"));
    unsetenv("VORL_CHANNEL");
    EXPECT_EQ(channel_of(our_channel), padded("Conversion X"));
    os_environment.jacket_access = FALSE;
}

TEST(OurChannel, ATooLongNameIsNotStored) {
    unsetenv("VORL_CHANNEL");
    const std::string name33(33, 'c');
    EXPECT_EQ(VORLsetChannelName(name33.c_str(), 33), VORL__STRTRUERR);
    EXPECT_EQ(channel_of(our_channel), "<none>");
    const std::string name32(32, 'c');
    EXPECT_EQ(VORLsetChannelName(name32.c_str(), 32), VORL__OK);
    EXPECT_EQ(channel_of(our_channel), name32);
    EXPECT_EQ(VORLsetChannelName(name33.c_str(), 33), VORL__STRTRUERR);
    EXPECT_EQ(channel_of(our_channel), name32) << "a refused name keeps the stored one";
}

}  // namespace
