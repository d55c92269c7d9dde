// body_search_test.cc - the body word search: the behaviours of the three
// search types on hand-made chunk lists, the record walk's limits, words
// longer than the shift bytes and the carry room, a model written here
// over random chunk lists and word sets, and the folding tables against
// Python's codecs.
//
// Chunk lists are written by the chunk store's writers and read back for
// the model by the independent record reader of the chunk tests
// (mime/chunk_layout.h); "|" in a line list starts a new chunk.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mime/chunk_layout.h"
#include "support/testkit.h"
#include "vorl/mime/chunk.h"
#include "vorl/sieve/body_search.h"

namespace {

const std::string kBreak = "|";

// A chunk list, given back to the store when it goes.
struct Chunks {
    da_chunk *first = nullptr, *last = nullptr;
    Chunks() = default;
    Chunks(const Chunks &) = delete;
    Chunks &operator=(const Chunks &) = delete;
    ~Chunks() { da_dispose_chunk_list(&first); }

    void line(const std::string &s) {
        if (s.size() <= da_chunk_line_max) {
            bigvstring b;
            b.length = static_cast<int32_t>(s.size());
            std::memcpy(b.body, s.data(), s.size());
            da_write_line(&first, &last, &b, 0);
        } else {
            ASSERT_TRUE(da_write_segment(&first, &last, s.data(), static_cast<int32_t>(s.size()), 0));
        }
    }
    // Links chunk c (its own list of one or more chunks) behind the list.
    void append(da_chunk *c) {
        if (c == nullptr) return;
        c->prev = last;
        if (last != nullptr)
            last->next = c;
        else
            first = c;
        while (c->next != nullptr) c = c->next;
        last = c;
    }
    // Starts a new chunk: the lines written next go behind a chunk break.
    void brk() {
        Chunks rest;
        rest.line("");
        da_chunk *c = rest.first;
        // The empty line only made the chunk; drop its record.
        put_word(c, 4, -1);
        c->length = 4;
        rest.first = rest.last = nullptr;
        append(c);
    }
    void empty_chunk() { brk(); }

    static void put_word(da_chunk *c, int32_t at, int32_t v) { std::memcpy(c->data + at, &v, 4); }
};

// Writes lines into a list; kBreak starts a new chunk.  A new chunk made
// for a break stays empty only until the next line goes into it.
void write(Chunks &list, const std::vector<std::string> &lines) {
    for (const std::string &l : lines) {
        if (l == kBreak)
            list.brk();
        else
            list.line(l);
    }
}

// One search context, disposed when it goes.
struct Search {
    search_context *ctx = nullptr;
    explicit Search(int32_t table, const std::string &omit = "") {
        EXPECT_EQ(mm_search_init(&ctx, table, reinterpret_cast<const unsigned char *>(omit.data()),
                                 static_cast<int32_t>(omit.size())),
                  0);
    }
    Search(const Search &) = delete;
    Search &operator=(const Search &) = delete;
    ~Search() { mm_search_dispose(ctx); }

    void add(const std::string &w) {
        ASSERT_EQ(mm_search_add_word(ctx, reinterpret_cast<const unsigned char *>(w.data()),
                                     static_cast<int32_t>(w.size())),
                  0);
    }
    int32_t run(da_chunk *list, int32_t type) {
        mm_search_start_chunk_search(ctx, 1);
        return mm_search_chunk_list(ctx, list, type);
    }
    std::vector<int32_t> counts(size_t n) {
        std::vector<int32_t> out;
        mm_search_get_occurrences_start(ctx);
        for (size_t i = 0; i < n; ++i) {
            int32_t v = -1;
            mm_search_get_occurrences(ctx, &v);
            out.push_back(v);
        }
        return out;
    }
};

struct Case {
    const char *what;
    int32_t table;
    std::vector<std::string> words;
    std::vector<std::string> lines;
    int32_t type;
    int32_t result;
    std::vector<int32_t> counts;
};

TEST(BodySearch, Behaviours) {
    const std::vector<Case> cases = {
        {"words differing only in case are duplicates; the second reports the first's count", 2,
         {"Hello", "hELLO", "x"}, {"hello world HELLO"}, 0, 0, {2, 2, 0}},
        {"a duplicate is never found itself", 2, {"Hello", "HELLO"}, {"hello"}, 1, 1, {1, 1}},
        {"lines are joined with nothing between them", 2, {"helloworld"}, {"say hello", "world now"}, 1, 1,
         {1}},
        {"a tab in the body is dropped", 2, {"hello"}, {"hel\tlo"}, 1, 1, {1}},
        {"a tab in the word is dropped", 2, {"hel\tlo"}, {"hello"}, 1, 1, {1}},
        {"table 0 keeps case", 0, {"Hello"}, {"hello"}, 1, 0, {0}},
        {"table 0 keeps tabs", 0, {"hello"}, {"hel\tlo"}, 1, 0, {0}},
        {"table 0 drops NUL in the body", 0, {"hello"}, {std::string("hel\0lo", 6)}, 1, 1, {1}},
        {"table 0 drops NUL in the word", 0, {std::string("he\0llo", 6)}, {"hello"}, 1, 1, {1}},
        {"table 0 is exact otherwise", 0, {"h\xe9llo"}, {"H\xc9LLO h\xe9llo"}, 0, 0, {1}},
        {"type 1 gives the first word in list order within a chunk", 2, {"late", "early"},
         {"early words come before late ones"}, 1, 1, {1, 0}},
        {"type 1 gives a word of the earliest chunk holding one", 2, {"late", "early"},
         {"early", kBreak, "late"}, 1, 2, {0, 1}},
        {"a word across two chunks is found", 2, {"boundary"}, {"a boun", kBreak, "dary b"}, 1, 1, {1}},
        {"a shorter word across two chunks is found", 2, {"abcdefgh", "xyz"}, {"..x", kBreak, "yz.."}, 0, 0,
         {0, 1}},
        {"an occurrence wholly in the carried bytes is counted again", 2, {"abcdef", "ab"},
         {"xxab", kBreak, "zz"}, 0, 0, {0, 2}},
        {"an empty chunk searches the carried bytes again", 2, {"abcdef", "ab"},
         {"xxab", kBreak, kBreak, "zz"}, 0, 0, {0, 3}},
        {"occurrences do not overlap", 2, {"aa"}, {"aaaaa"}, 0, 0, {2}},
        {"a word that folds to nothing never matches", 2, {"\x01\x02"}, {"\x01\x02"}, 0, 0, {0}},
        {"a word that folds to nothing keeps type 2 from succeeding", 2, {"a", "\x01"}, {"a"}, 2, 0, {1, 0}},
        {"two words that fold to nothing are no duplicates of a found word", 2, {"abc", "ABC", "\x01"},
         {"abc"}, 2, 0, {1, 1, 0}},
        {"type 2 with a word that never occurs", 2, {"alpha", "beta"}, {"alpha", kBreak, "alpha"}, 2, 0,
         {1, 0}},
        {"type 2 once every word was found, across chunks", 2, {"alpha", "beta"}, {"beta", kBreak, "alpha"}, 2,
         1, {1, 1}},
        {"type 2 leaves duplicates out", 2, {"alpha", "ALPHA"}, {"alpha"}, 2, 1, {1, 1}},
        {"no-break space is a blank", 2, {"a b"}, {"a\xa0" "b"}, 1, 1, {1}},
        {"capitals of ISO 8859-2 fold", 3, {"\xc1"}, {"\xe1", "\xd1"}, 0, 0, {1}},
        {"no word", 2, {}, {"anything"}, 1, 0, {}},
        {"no word, type 2", 2, {}, {"anything"}, 2, 0, {}},
        {"only words that fold to nothing", 2, {"\x01", "\x1f"}, {"\x01\x1f"}, 2, 0, {0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Chunks list;
        write(list, c.lines);
        Search s(c.table);
        for (const std::string &w : c.words) s.add(w);
        EXPECT_EQ(s.run(list.first, c.type), c.result);
        EXPECT_EQ(s.counts(c.words.size()), c.counts);
    }
}

TEST(BodySearch, EmptyListAndNullContext) {
    for (int32_t type : {0, 1, 2}) {
        Search s(2);
        s.add("word");
        EXPECT_EQ(s.run(nullptr, type), 0) << type;
        EXPECT_EQ(s.counts(2), (std::vector<int32_t>{0, 0})) << "past the end gives 0";
    }
    EXPECT_EQ(mm_search_chunk_list(nullptr, nullptr, 0), -2);
    EXPECT_EQ(mm_search_add_word(nullptr, reinterpret_cast<const unsigned char *>("a"), 1), -1);
    int32_t v = 7;
    mm_search_get_occurrences(nullptr, &v);
    EXPECT_EQ(v, 0);
    mm_search_start_chunk_search(nullptr, 1);
    mm_search_get_occurrences_start(nullptr);
    mm_search_dispose(nullptr);
    search_context *ctx = reinterpret_cast<search_context *>(&v);
    for (int32_t table : {-1, 11, 1000}) {
        EXPECT_EQ(mm_search_init(&ctx, table, nullptr, 0), -1) << table;
        EXPECT_EQ(ctx, nullptr);
    }
}

TEST(BodySearch, OmitBytes) {
    // Omitted bytes vanish from words and text; a capital still folds to a
    // small letter that is itself omitted, and the search still finds it.
    // The text folds to "xxabc": at the first alignment the text byte is
    // the word's own first byte, whose shift must be 2.
    Chunks list;
    write(list, {"x-xAbc"});
    Search s(2, "-a");
    s.add("Abc");
    s.add("x-x");
    s.add("bc");
    EXPECT_EQ(s.run(list.first, 0), 0);
    EXPECT_EQ(s.counts(3), (std::vector<int32_t>{1, 1, 1}));
}

// A chunk written by hand: records of the given lines (aligned or not)
// from offset 4, an end mark behind them, and length set to length or,
// when negative, to the end mark's offset.
da_chunk *hand_chunk(const std::vector<std::string> &lines, bool aligned, int32_t length = -1) {
    da_chunk *c = nullptr;
    da_new_chunk_cache(&c);
    EXPECT_NE(c, nullptr);
    std::memset(c->data, 0x55, sizeof c->data);
    c->hdrs = 0;
    Chunks::put_word(c, 0, -1);
    int32_t at = 4;
    for (const std::string &l : lines) {
        const int32_t n = static_cast<int32_t>(l.size());
        Chunks::put_word(c, at, n);
        std::memcpy(c->data + at + 4, l.data(), l.size());
        c->data[at + 4 + n] = 0;
        const int32_t pad = aligned ? (4 - (n + 1) % 4) % 4 : 0;
        Chunks::put_word(c, at + 4 + n + 1 + pad, n);
        at += 4 + n + 1 + pad + 4;
    }
    Chunks::put_word(c, at, -1);
    c->length = length < 0 ? at : length;
    return c;
}

TEST(BodySearch, RecordsEndAtEndMarkOrLength) {
    struct Row {
        const char *what;
        std::vector<std::string> lines;
        bool aligned;
        int32_t length; // -1: at the end mark
        int32_t result;
    };
    // The word is "stopword"; "stop" ends the first record and "word"
    // begins a later one.
    const std::vector<Row> rows = {
        {"aligned records", {"a stop", "word b"}, true, -1, 1},
        {"records without padding", {"a stop", "word b"}, false, -1, 1},
        {"length before the second record", {"a stop", "word b"}, true, 4 + 4 + 8 + 4, 0},
        {"length inside the second record", {"a stop", "word b"}, true, 4 + 16 + 6, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Chunks list;
        list.append(hand_chunk(r.lines, r.aligned, r.length));
        Search s(2);
        s.add("stopword");
        mm_search_start_chunk_search(s.ctx, r.aligned ? 1 : 0);
        EXPECT_EQ(mm_search_chunk_list(s.ctx, list.first, 1), r.result);
    }
    // An end mark in the middle: the records behind it are not read, even
    // though the length lies beyond them.
    Chunks list;
    da_chunk *c = hand_chunk({"a stop", "word b"}, true);
    const int32_t full = c->length;
    Chunks::put_word(c, 4 + 16, -1);
    c->length = full;
    list.append(c);
    Search s(2);
    s.add("stopword");
    s.add("a stop");
    EXPECT_EQ(s.run(list.first, 0), 0);
    EXPECT_EQ(s.counts(2), (std::vector<int32_t>{0, 1}));
}

TEST(BodySearch, EmptyChunksAnywhere) {
    Chunks list;
    list.empty_chunk();
    write(list, {"one to", kBreak, kBreak, "ken two"});
    list.empty_chunk();
    Search s(2);
    s.add("token");
    s.add("two");
    EXPECT_EQ(s.run(list.first, 2), 1);
    EXPECT_EQ(s.run(list.first, 0), 0);
    // The carried "ntwo" is searched again for the empty last chunk.
    EXPECT_EQ(s.counts(2), (std::vector<int32_t>{1, 2}));
}

// A text of n letters that holds no "q".
std::string letters(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, ' ');
    for (char &ch : s) ch = static_cast<char>('a' + rng() % 16);
    return s;
}

TEST(BodySearch, WordsLongerThanTheShiftBytes) {
    for (size_t len : {255u, 256u, 300u, 511u, 1000u, 9000u}) {
        SCOPED_TRACE(len);
        const std::string word = letters(len, static_cast<unsigned>(len));
        Chunks list;
        // The word sits once inside one chunk and once across a chunk
        // break; a near miss (its last byte changed) in between.
        std::string miss = word;
        miss.back() = 'q';
        write(list, {letters(700, 1), word, miss, letters(300, 2)});
        std::string head = word.substr(0, len / 2), tail = word.substr(len / 2);
        write(list, {letters(50, 3) + head, kBreak, tail + letters(40, 4)});
        Search s(2);
        s.add(word);
        s.add("qq");
        EXPECT_EQ(s.run(list.first, 0), 0);
        EXPECT_EQ(s.counts(2), (std::vector<int32_t>{2, 0}));
        EXPECT_EQ(s.run(list.first, 1), 1);
        EXPECT_EQ(s.run(list.first, 2), 0);
        Search alone(2);
        alone.add(word);
        EXPECT_EQ(alone.run(list.first, 2), 1);
    }
}

TEST(BodySearch, LongWordAddedBetweenSearchesGrowsTheBuffer) {
    // A search across two lists keeps its buffer; a word added in between
    // raises the carry taken when the next list is searched, and the
    // grown buffer keeps the text of the last chunk of the first list.
    const std::string word = letters(5000, 9);
    Chunks a, b;
    write(a, {letters(9000, 5), letters(9000, 6), letters(9000, 7), word.substr(0, 4000)});
    write(b, {word.substr(4000), letters(100, 8)});
    Search s(2);
    s.add("zz");
    mm_search_start_chunk_search(s.ctx, 1);
    EXPECT_EQ(mm_search_chunk_list(s.ctx, a.first, 0), 0);
    s.add(word);
    EXPECT_EQ(mm_search_chunk_list(s.ctx, b.first, 0), 0);
    EXPECT_EQ(s.counts(2), (std::vector<int32_t>{0, 1}));
    // A fresh start over the second list alone does not hold it.
    EXPECT_EQ(s.run(b.first, 0), 0);
    EXPECT_EQ(s.counts(2), (std::vector<int32_t>{0, 0}));
}

// ---- the model ----

std::string fold(const unsigned char *table, const std::string &s) {
    std::string out;
    for (unsigned char b : s)
        if (table[b] != 0) out.push_back(static_cast<char>(table[b]));
    return out;
}

struct ModelResult {
    int32_t result = 0;
    std::vector<int32_t> counts;
};

// The search as the behaviour is stated: each chunk's folded text behind
// the last (longest word - 1) folded bytes of the buffer before it, every
// word looked for with std::string::find.
ModelResult model(const unsigned char *table, const std::vector<std::string> &words,
                  const std::vector<std::string> &chunk_texts, int32_t type) {
    const size_t n = words.size();
    std::vector<std::string> folded;
    std::vector<int> alias(n, -1);
    size_t longest = 0;
    for (size_t i = 0; i < n; ++i) {
        folded.push_back(fold(table, words[i]));
        for (size_t j = 0; j < i && !folded[i].empty(); ++j)
            if (alias[j] < 0 && folded[j] == folded[i]) {
                alias[i] = static_cast<int>(j);
                break;
            }
        if (alias[i] < 0) longest = std::max(longest, folded[i].size());
    }
    const size_t carry = longest > 0 ? longest - 1 : 0;
    std::vector<int32_t> count(n, 0);
    ModelResult m;
    std::string buffer;
    auto finish = [&](int32_t result) {
        m.result = result;
        for (size_t i = 0; i < n; ++i) m.counts.push_back(alias[i] >= 0 ? count[alias[i]] : count[i]);
        return m;
    };
    for (const std::string &text : chunk_texts) {
        if (buffer.size() > carry) buffer = buffer.substr(buffer.size() - carry);
        buffer += fold(table, text);
        for (size_t i = 0; i < n; ++i) {
            const std::string &w = folded[i];
            if (alias[i] >= 0 || w.empty()) continue;
            if (type == 2 && count[i] > 0) continue;
            const size_t at = buffer.find(w);
            if (at == std::string::npos) continue;
            if (type == 1) {
                ++count[i];
                return finish(static_cast<int32_t>(i + 1));
            }
            if (type == 2) {
                ++count[i];
                bool all = true;
                for (size_t j = 0; j < n; ++j) all = all && (alias[j] >= 0 || count[j] > 0);
                if (all) return finish(1);
                continue;
            }
            for (size_t k = at; k != std::string::npos; k = buffer.find(w, k + w.size())) ++count[i];
        }
    }
    return finish(0);
}

// The folded texts of each chunk with positive length, read by the
// independent record reader.
std::vector<std::string> chunk_texts(const da_chunk *c) {
    std::vector<std::string> out;
    for (; c != nullptr; c = c->next) {
        if (c->length <= 0) continue;
        std::string text;
        for (const chunk_test::raw_line &l : chunk_test::forward_records(c)) text += l.bytes;
        out.push_back(text);
    }
    return out;
}

// Random lines over a small alphabet (so words occur often), now and
// then a long one written as several records, an empty chunk or a break.
void random_list(std::mt19937 &rng, Chunks &list, const std::string &alphabet) {
    const int lines = static_cast<int>(rng() % 2500);
    for (int i = 0; i < lines; ++i) {
        const unsigned pick = rng() % 200;
        if (pick == 0) {
            list.empty_chunk();
            continue;
        }
        if (pick == 1) {
            list.brk();
            continue;
        }
        size_t len = pick == 2 ? 8000 + rng() % 12000 : rng() % 40;
        std::string s(len, ' ');
        for (char &ch : s) ch = alphabet[rng() % alphabet.size()];
        list.line(s);
    }
}

// A word: a piece of the body (now and then a long one, often longer
// than 255 bytes), or a few bytes of the alphabet.
std::string random_word(std::mt19937 &rng, const std::string &alphabet, const std::string &body) {
    const unsigned pick = rng() % 20;
    if (pick < 10 && body.size() > 400) {
        const size_t len = pick == 0 ? 30 + rng() % 370 : 3 + rng() % 10;
        return body.substr(rng() % (body.size() - len), len);
    }
    std::string w(1 + rng() % (pick == 1 ? 12 : 4), ' ');
    for (char &ch : w) ch = alphabet[rng() % alphabet.size()];
    return w;
}

TEST(BodySearch, AgreesWithTheModel) {
    struct Alphabet {
        int32_t table;
        std::string bytes;
    };
    const std::vector<Alphabet> alphabets = {
        {2, std::string("aAbB \t\x01\xc9\xe9\xa0", 10)},
        {0, std::string("aAb\0\t", 5)},
        {3, std::string("\xc1\xe1\xd1\xf1" "a\x85", 6)},
        {1, std::string("abcdefgh\r", 9)},
        // Printable ASCII only, so most lines are folded 16 bytes at a time.
        {2, "aAzZ@[~\x7f "},
        {0, "aAbBcC "},
    };
    std::mt19937 rng(2028);
    for (int round = 0; round < 120; ++round) {
        const Alphabet &a = alphabets[round % alphabets.size()];
        SCOPED_TRACE("round " + std::to_string(round));
        Chunks list;
        random_list(rng, list, a.bytes);
        const std::vector<std::string> texts = chunk_texts(list.first);
        std::string body;
        for (const std::string &t : texts) body += t;
        std::vector<std::string> words;
        const int nwords = static_cast<int>(rng() % 12);
        for (int i = 0; i < nwords; ++i) words.push_back(random_word(rng, a.bytes, body));
        Search s(a.table);
        for (const std::string &w : words) s.add(w);
        for (int32_t type : {0, 1, 2}) {
            const ModelResult m = model(s.ctx->table, words, texts, type);
            EXPECT_EQ(s.run(list.first, type), m.result) << "type " << type;
            EXPECT_EQ(s.counts(words.size()), m.counts) << "type " << type;
        }
    }
}

// ---- the folding tables ----

// Fold tables 2 to 10 and their Python codecs.
const char *const kCodecs[] = {"iso8859_1", "iso8859_2", "iso8859_3", "iso8859_4", "iso8859_5",
                               "iso8859_6", "iso8859_7", "iso8859_8", "iso8859_9"};

// Where the tables deliberately differ from lower-casing in the codec.
struct Exception {
    int32_t table;
    int byte;
    int fold;
    const char *why;
};
const Exception kExceptions[] = {
    {4, 0xA9, 0xB9, "dotted capital I folds to the dotless small i (its small letter is two characters)"},
    {10, 0xDD, 0xFD, "dotted capital I folds to the dotless small i (its small letter is two characters)"},
};

TEST(BodySearch, FoldingTablesAgreeWithPythonCodecs) {
    const std::string python = "/usr/bin/python3";
    VORL_REQUIRE_PEER(access(python.c_str(), X_OK) == 0, python);
    std::string script =
        "import sys\n"
        "for codec in sys.argv[1:]:\n"
        "    row = []\n"
        "    for b in range(256):\n"
        "        try:\n"
        "            low = bytes([b]).decode(codec).lower().encode(codec)\n"
        "            row.append(low[0] if len(low) == 1 else -1)\n"
        "        except (UnicodeDecodeError, UnicodeEncodeError):\n"
        "            row.append(-1)\n"
        "    print(' '.join(map(str, row)))\n";
    vorl::test::TempDir dir;
    std::string cmd = python + " " + dir.write("fold.py", script);
    for (const char *c : kCodecs) cmd += std::string(" ") + c;
    int status = -1;
    std::istringstream out(vorl::test::run_command(cmd, &status));
    ASSERT_EQ(status, 0);
    for (int32_t table = 2; table <= 10; ++table) {
        SCOPED_TRACE(kCodecs[table - 2]);
        const unsigned char *t = lower_case_tables[table];
        std::vector<int> py(256);
        for (int &v : py) ASSERT_TRUE(out >> v);
        for (int b = 0; b < 256; ++b) {
            const bool control = b < 0x20 || (b >= 0x80 && b < 0xA0);
            int expect = py[b] < 0 ? b : py[b]; // a byte the codec lacks keeps itself
            const char *why = nullptr;
            if (control) {
                expect = 0;
                why = "control bytes are dropped";
            } else if (b == 0xA0) {
                expect = 0x20;
                why = "no-break space is a blank";
            }
            for (const Exception &e : kExceptions)
                if (e.table == table && e.byte == b) {
                    expect = e.fold;
                    why = e.why;
                }
            EXPECT_EQ(t[b], expect) << "byte 0x" << std::hex << b << (why ? std::string(": ") + why : "");
        }
    }
}

TEST(BodySearch, FoldingTablesByTheirRanges) {
    // Table 0 drops NUL only.
    for (int b = 0; b < 256; ++b) EXPECT_EQ(lower_case_tables[0][b], b == 0 ? 0 : b) << b;
    // DEC MCS has no codec: its capitals are 0x41-0x5A, 0xC0-0xCF and
    // 0xD1-0xDD, each 0x20 below its small letter.
    for (int b = 0; b < 256; ++b) {
        const bool control = b < 0x20 || (b >= 0x80 && b < 0xA0);
        const bool capital = (b >= 0x41 && b <= 0x5A) || (b >= 0xC0 && b <= 0xCF) || (b >= 0xD1 && b <= 0xDD);
        const int expect = control ? 0 : b == 0xA0 ? 0x20 : capital ? b + 0x20 : b;
        EXPECT_EQ(lower_case_tables[1][b], expect) << "DEC MCS byte " << b;
    }
    // Folding twice is folding once in every table.
    for (int32_t table = 0; table < MM_SEARCH_TABLES; ++table)
        for (int b = 0; b < 256; ++b) {
            const unsigned char f = lower_case_tables[table][b];
            if (f != 0) {
                EXPECT_EQ(lower_case_tables[table][f], f) << table << " " << b;
            }
        }
}

}  // namespace
