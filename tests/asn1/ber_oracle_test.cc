// The streams judged by independent BER readers and writers: trees our
// writers put in a file are listed by openssl asn1parse, decoded by pyasn1
// against the tree's schema and read by dumpasn1; inputs that pyasn1's
// encoder and openssl's generator write are read, copied and reassembled.
#include <filesystem>
#include <random>
#include <regex>
#include <sstream>
#include <vector>

#include "asn1/ber_kit.h"
#include "support/msgfile_check.h"

namespace vorl::test {
namespace {

// -I runs Python isolated from PYTHON* variables and the user's site directory, so the installed
// pyasn1 is the one imported. The trailing blank lets arguments be appended directly.
const char *kPython = "/usr/bin/python3 -I ";

// Built from the source directory, so the tests do not depend on the directory they are started
// in.
std::string script(const std::string &name) { return std::string(VORL_SOURCE_DIR) + "/tests/asn1/" + name; }

// One element as a listing shows it.
struct Entry {
    // The root has depth 0, and id_class is the number in the top two bits of the identifier: 0
    // universal, 1 application, 2 context-specific, 3 private.
    int depth, id_class, tag;
    bool cons;
    long length;  // -1 indefinite
    // Comparing all fields lets EXPECT_EQ compare whole listings as vectors; the operator<< below
    // makes a mismatch readable.
    bool operator==(const Entry &) const = default;
};
std::ostream &operator<<(std::ostream &o, const Entry &e) {
    return o << "d=" << e.depth << " " << e.id_class << "/" << e.tag << (e.cons ? " cons " : " prim ") << e.length;
}

// openssl asn1parse -i's listing of a file, end-of-contents lines left out.
std::vector<Entry> openssl_listing(const std::string &path, int *status) {
    const std::string text = run_command("openssl asn1parse -inform DER -i -in " + shell_quote(path), status);
    // The captures are depth, length, form and type name. A line such as "0:d=0 hl=2 l=inf cons:
    // cont [ 7 ]" gives 0, inf, cons and "cont [ 7 ]"; the \s* after the colon swallows the
    // indentation that -i adds. Lines of another shape are passed over.
    const std::regex line_re(R"(^\s*\d+:d=(\d+)\s+hl=\d+\s+l=\s*(inf|\d+)\s+(cons|prim):\s*(.*)$)");
    const std::regex tagged_re(R"(^(cont|appl|priv) \[ (\d+) \])");
    std::vector<Entry> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::smatch m, t;
        if (!std::regex_match(line, m, line_re)) continue;
        Entry e{std::stoi(m[1]), 0, -1, m[3] == "cons", m[2] == "inf" ? -1 : std::stol(m[2])};
        const std::string name = m[4];
        if (std::regex_search(name, t, tagged_re)) {
            e.id_class = t[1] == "appl" ? 1 : t[1] == "cont" ? 2 : 3;
            e.tag = std::stoi(t[2]);
        } else if (name.rfind("EOC", 0) == 0) {
            // write_node and read_listing make no entry for end-of-contents octets, so the
            // listings would not line up if these were kept.
            continue;
        } else {
            // SEQUENCE and OCTET STRING are the universal types random_tree makes, and INTEGER
            // comes from the openssl configuration. Another name keeps tag -1, which matches no
            // expected entry and so shows up as a difference.
            e.tag = name.rfind("SEQUENCE", 0) == 0 ? 16 : name.rfind("OCTET STRING", 0) == 0 ? 4
                    : name.rfind("INTEGER", 0) == 0 ? 2 : -1;
        }
        out.push_back(e);
    }
    return out;
}

// A random tree and the test's pattern for primitive contents.
struct Node {
    // id numbers the nodes in the order they are made and selects the contents pattern; tag and
    // length are drawn from boundary values in random_tree.
    int id_class = 0, tag = 0;
    bool cons = false;
    long length = 0;  // primitives
    std::vector<Node> children;
    int id = 0;
};
// Since 251 is prime, the octets run through 251 different values before repeating, a period that
// does not fit the buffer size, so a lost or shifted piece shows. For id 1 the contents start 7,
// 20, 33. Reducing i first keeps the product small.
uint8_t pattern(int id, long i) { return static_cast<uint8_t>((id * 7 + (i % 251) * 13) % 251); }

// The root is constructed and nodes at depth 5 are primitive, which bounds the recursion. next_id
// is shared by reference through all calls, so ids stay unique within a tree.
Node random_tree(std::mt19937 &rng, int depth, int &next_id, bool low_tags, bool huge) {
    // The values sit on both sides of where another identifier octet is needed: 30/31, 127/128 and
    // 16383/16384. The order matters, because low-tag trees draw from the first nine and so leave
    // out 1 << 28.
    static const int kTags[] = {0, 5, 30, 31, 127, 128, 16383, 16384, 2097151, 1 << 28};
    // Low-tag trees draw from indexes 1 to 5, that is 1, 127, 128, 255 and 256. The 0 at the front
    // and the two values at the end must therefore keep their places.
    static const long kLengths[] = {0, 1, 127, 128, 255, 256, 65536, 65535};
    Node n;
    n.id = next_id++;
    n.cons = depth == 0 || (depth < 5 && rng() % 2 == 0);
    const bool universal = rng() % 4 == 0;
    n.id_class = universal ? 0 : 1 + static_cast<int>(rng() % 3);
    n.tag = kTags[rng() % (low_tags ? 9 : 10)];
    if (n.cons) {
        if (universal) n.tag = 16;
        // (and an empty constructed APPLICATION element an error)
        const int count = static_cast<int>(rng() % (low_tags ? 5 : 6)) + (low_tags ? 1 : 0);
        for (int i = 0; i < count; ++i) n.children.push_back(random_tree(rng, depth + 1, next_id, low_tags, huge));
        // 16777216 is 2 to the 24th, the smallest length that needs four octets after the first:
        // 84 01 00 00 00.
        if (huge && depth == 0) {
            Node big;
            big.id = next_id++;
            big.id_class = 2;
            big.tag = 7;
            big.length = 16777216;
            n.children.push_back(big);
        }
    } else {
        // dumpasn1 (which reads the low-tag trees) calls a zero-length
        // primitive an error even with -z, and a two-octet length with the
        // top bit set non-canonical
        n.length = kLengths[low_tags ? 1 + rng() % 5 : rng() % 8];
        // A universal primitive becomes an OCTET STRING of at most 256 octets: 65536 % 257 = 1 and
        // 65535 % 257 = 0, while lengths up to 256 stay as drawn. Low-tag trees thus still get no
        // empty primitive.
        if (universal) n.tag = 4, n.length %= 257;
    }
    return n;
}

// Writes the node; the listing entries it should give go to expected.
void write_node(stream_type *s, const Node &n, int depth, std::vector<Entry> &expected, std::string &tree) {
    // One line per node, parents before children: depth, class, tag, constructed flag, length, id.
    // This text is the tree description handed to pyasn1_tree.py.
    tree += std::to_string(depth) + " " + std::to_string(n.id_class) + " " + std::to_string(n.tag) + " " +
            std::to_string(n.cons) + " " + std::to_string(n.length) + " " + std::to_string(n.id) + "\n";
    if (!n.cons) {
        expected.push_back({depth, n.id_class, n.tag, false, n.length});
        put_tag(s, static_cast<class_range>(n.id_class), 0, n.tag);
        put_length(s, static_cast<int32_t>(n.length));
        // Contents go straight into the working buffer, so the loop itself must keep the position
        // at or below the mark. With a mark of 65530, a length of 65536 goes out as pieces of
        // 65530 and 6, with a flush before a piece that would not fit.
        for (long done = 0; done < n.length;) {
            const long piece = std::min<long>(n.length - done, STREAM_BUFFER_MARK);
            if (s->buffer_position + piece > STREAM_BUFFER_MARK) put_stream(s, FALSE);
            for (long i = 0; i < piece; ++i) s->buffer->body[s->buffer_position + i] = pattern(n.id, done + i);
            s->buffer_position += static_cast<int32_t>(piece);
            done += piece;
        }
        return;
    }
    int32_t id;
    // For a universal tag put_constructor_begin writes the identifier itself. For the other
    // classes put_tag has already written it, and the negated number is passed instead. The id
    // returned must go to the matching put_constructor_end.
    if (n.id_class == 0) {
        id = put_constructor_begin(s, n.tag);
    } else {
        put_tag(s, static_cast<class_range>(n.id_class), 1, n.tag);
        id = put_constructor_begin(s, -n.tag);
    }
    // The entry is remembered by index, because the recursive calls append to expected and may
    // move its storage.
    const size_t at = expected.size();
    expected.push_back({depth, n.id_class, n.tag, true, -1});
    // buffer_count plus buffer_position is the position in the whole output, and buffer_id tells
    // whether a flush has come between. Both are taken after the header, so contents counts the
    // children alone.
    const int32_t buffer_id = s->buffer_id;
    const int64_t start = s->buffer_count + s->buffer_position;
    for (const Node &c : n.children) write_node(s, c, depth + 1, expected, tree);
    const int64_t contents = s->buffer_count + s->buffer_position - start;
    // While the header is still in the working buffer, put_constructor_end can put a definite
    // length in place of the 80, provided it fits one octet. Contents of 127 are expected as
    // length 127; 128, or a flush in between, leaves the indefinite form and -1.
    if (buffer_id == s->buffer_id && contents < 128) expected[at].length = contents;
    put_constructor_end(s, id);
}

TEST(BerOracle, TreesWrittenAreListedByOpensslDecodedByPyasn1AndReadByDumpasn1) {
    VORL_REQUIRE_PEER(!find_program("openssl").empty(), "openssl is not installed");
    VORL_REQUIRE_PEER(!find_program("dumpasn1").empty(), "dumpasn1 is not installed");
    VORL_REQUIRE_PEER(shell_line(std::string(kPython) + "-c 'import pyasn1; print(pyasn1.__version__)'") == "0.4.8",
                      "python3-pyasn1 0.4.8 is not installed");
    TempDir dir;
    // Odd seeds give trees with the full range of tags and lengths, the first also the 16 MB
    // element; even seeds give trees kept within what dumpasn1 accepts.
    for (unsigned seed = 1; seed <= 10; ++seed) {
        std::mt19937 rng(seed);
        int next_id = 0;
        const bool low_tags = seed % 2 == 0;
        const Node tree = random_tree(rng, 0, next_id, low_tags, seed == 1);
        std::vector<Entry> expected;
        std::string tree_text;
        const std::string path = dir.file("tree" + std::to_string(seed) + ".ber");
        {
            Stream s;
            vstring name = vs(path);
            ASSERT_EQ(stream_output_file(s.get(), &name), 9);
            write_node(s.get(), tree, 0, expected, tree_text);
            // The tools below open the file by name, so the last partial buffer has to be written
            // and the file closed first.
            dispose_stream(s.get(), TRUE);
        }
        if (seed == 1) {
            EXPECT_GT(std::filesystem::file_size(path), 16777216u);
        }
        int status = 0;
        EXPECT_EQ(openssl_listing(path, &status), expected) << "seed " << seed;
        EXPECT_EQ(status, 0);
        const std::string spec = dir.write("tree" + std::to_string(seed) + ".txt", tree_text);
        const std::string decoded = run_command(std::string(kPython) + shell_quote(script("pyasn1_tree.py")) + " " +
                                                    shell_quote(spec) + " " + shell_quote(path) + " 2>&1",
                                                &status);
        EXPECT_EQ(status, 0) << decoded;
        EXPECT_EQ(decoded.rfind("ok ", 0), 0u) << decoded;
        if (low_tags) {
            const std::string listing = run_command("dumpasn1 -z -e -o " + shell_quote(path) + " 2>&1", &status);
            EXPECT_EQ(status, 0) << listing;
        }
    }
}

// Our own listing of an element, read with the public readers alone.
bool read_listing(stream_type *s, int depth, std::vector<Entry> &out) {
    class_range c;
    form_range f;
    int32_t t, len;
    if (!get_tag(s, &c, &f, &t) || !get_length(s, &len)) return false;
    out.push_back({depth, c, t, f == 1, len});
    if (f == 0) {
        for (int32_t left = len; left > 0;) {
            // Contents may be longer than the buffer, so they are skipped piecewise, with a refill
            // whenever the buffer is used up. Asking for one octet is enough, since take adapts to
            // whatever arrived.
            if (s->buffer_position >= s->buffer->length && !get_stream(s, 1)) return false;
            const int32_t take = std::min(left, s->buffer->length - s->buffer_position);
            s->buffer_position += take;
            left -= take;
        }
        return true;
    }
    // For an indefinite length, where len is -1, this value is computed but not used. For 30 03 04
    // 01 41 at the start, the position after the header is 2 and end is 5.
    const int64_t end = s->buffer_count + s->buffer_position + len;
    for (;;) {
        if (len >= 0 && s->buffer_count + s->buffer_position >= end) return true;
        uint8_t c0;
        // A zero octet ends the element in the indefinite form alone; the two reads then consume
        // both octets of 00 00. If the peek fails, the recursive call meets the same exhaustion
        // and returns false.
        if (len < 0 && peek_char(s, &c0) && c0 == 0) {
            int32_t eoc, zero;
            return get_entire_tag(s, &eoc) && get_length(s, &zero);
        }
        if (!read_listing(s, depth + 1, out)) return false;
    }
}

TEST(BerOracle, OpensslGeneratedHighTagsAreReadCopiedAndReassembled) {
    VORL_REQUIRE_PEER(!find_program("openssl").empty(), "openssl is not installed");
    TempDir dir;
    // The number after IMPLICIT or EXPLICIT is the tag and the letter its class: C
    // context-specific, A application, P private. The tags run from one to five digits of seven
    // bits, and the empty section gives a constructed element without contents.
    const std::string conf = dir.write("gen.cnf",
                                       "asn1=SEQUENCE:top\n[top]\n"
                                       "a=IMPLICIT:31C,OCTETSTRING:hello\n"
                                       "b=IMPLICIT:200A,OCTETSTRING:world\n"
                                       "c=EXPLICIT:16384P,SEQUENCE:inner\n"
                                       "d=IMPLICIT:2097152C,INTEGER:5\n"
                                       "e=EXPLICIT:127C,OCTETSTRING:wrapped\n"
                                       "[inner]\nx=INTEGER:5\ny=IMPLICIT:268435456C,OCTETSTRING:abc\n"
                                       "z=IMPLICIT:16383A,SEQUENCE:empty\n[empty]\n");
    const std::string der = dir.file("gen.der");
    int status = 0;
    run_command("openssl asn1parse -genconf " + shell_quote(conf) + " -out " + shell_quote(der) + " -noout", &status);
    ASSERT_EQ(status, 0);
    const std::string octets = read_file(der);
    vstring name = vs(der);

    Stream walk;
    ASSERT_EQ(stream_input_file(walk.get(), &name), 9);
    std::vector<Entry> ours;
    ASSERT_TRUE(read_listing(walk.get(), 0, ours)) << reply_text();
    EXPECT_EQ(ours, openssl_listing(der, &status));

    Stream copy;
    ASSERT_EQ(stream_input_file(copy.get(), &name), 9);
    bool ok = false;
    // get_gobble hands over headers as well as contents, so the copy must equal the file octet for
    // octet.
    EXPECT_EQ(to_hex(gobbled(copy.get(), &ok)), to_hex(octets));
    EXPECT_TRUE(ok) << reply_text();

    // [APPLICATION 200] IMPLICIT OCTET STRING: the caller reads the
    // identifier; the enclosed stream yields its contents
    Stream src;
    // 10 is the SEQUENCE header (2 octets) plus 9f 1f 05 and the five octets of "hello" (8).
    bigvstring b = big(octets.substr(10));  // after the SEQUENCE header and [31]
    stream_input_buffer(src.get(), &b);
    class_range c;
    form_range f;
    int32_t t;
    ASSERT_TRUE(get_tag(src.get(), &c, &f, &t));
    ASSERT_EQ(t, 200);
    Stream inner;
    // The first -2 is passed after a primitive identifier already read, where the constructed a5
    // in ber_inner_test.cc takes -1; the second leaves the length for the stream to read.
    ASSERT_TRUE(stream_input_stream(src.get(), inner.get(), -2, -2));
    std::string got;
    uint8_t ch;
    while (get_char(inner.get(), &ch)) got += static_cast<char>(ch);
    EXPECT_EQ(got, "world");
    EXPECT_TRUE(dispose_stream(inner.get(), TRUE));
}

TEST(BerOracle, Pyasn1SegmentedStringsAreCopiedAndReassembledAsPyasn1Reads) {
    VORL_REQUIRE_PEER(shell_line(std::string(kPython) + "-c 'import pyasn1; print(pyasn1.__version__)'") == "0.4.8",
                      "python3-pyasn1 0.4.8 is not installed");
    TempDir dir;
    struct Form {
        const char *definite;
        // Chunk size 7 cuts strings into many short segments, while 65536 lies above the 65530
        // octets a working buffer passes on at a time, so such a segment cannot be handled in one
        // piece.
        int chunk;
    } forms[] = {{"0", 1000}, {"1", 1000}, {"0", 7}, {"1", 65536}};
    for (const Form &form : forms) {
        const std::string out = dir.file(std::string("seg") + form.definite + "_" + std::to_string(form.chunk));
        int status = 0;
        const std::string count = run_command(std::string(kPython) + shell_quote(script("pyasn1_segments.py")) + " " +
                                                  shell_quote(out) + " " + form.definite + " " +
                                                  std::to_string(form.chunk) + " 2>&1",
                                              &status);
        ASSERT_EQ(status, 0) << count;
        const std::string octets = read_file(out + ".ber");
        vstring name = vs(out + ".ber");

        Stream copy;
        ASSERT_EQ(stream_input_file(copy.get(), &name), 9);
        bool ok = false;
        // Compared inside EXPECT_TRUE so that a mismatch does not print the whole file.
        EXPECT_TRUE(gobbled(copy.get(), &ok) == octets) << "copy of " << out;
        EXPECT_TRUE(ok) << reply_text();

        Stream src;
        ASSERT_EQ(stream_input_file(src.get(), &name), 9);
        int32_t v, len;
        ASSERT_TRUE(get_entire_tag(src.get(), &v));
        ASSERT_TRUE(get_length(src.get(), &len));
        const int n = std::stoi(count);
        for (int i = 0; i < n; ++i) {
            Stream inner;
            ASSERT_TRUE(stream_input_stream(src.get(), inner.get(), 4, -2)) << i << ": " << reply_text();
            std::string got;
            // Takes whole buffers instead of single octets. The position has to be moved to the
            // end after each append, or the loop would take the same octets again instead of
            // refilling.
            while (inner->buffer_position < inner->buffer->length || get_stream(inner.get(), 1)) {
                got.append(reinterpret_cast<char *>(inner->buffer->body) + inner->buffer_position,
                           static_cast<size_t>(inner->buffer->length - inner->buffer_position));
                inner->buffer_position = inner->buffer->length;
            }
            EXPECT_TRUE(got == read_file(out + "." + std::to_string(i))) << out << " string " << i;
            // Disposal leaves the source just after this string, which is where the next round
            // binds its own inner stream.
            EXPECT_TRUE(dispose_stream(inner.get(), TRUE)) << out << " string " << i;
            EXPECT_EQ(src->stack_index, 0);
        }
        // After the last string an indefinite outer element still has its 00 00 unread, hence the
        // 2; a definite one ends exactly here.
        const int64_t at = src->buffer_count + src->buffer_position;
        EXPECT_EQ(static_cast<size_t>(at) + (len < 0 ? 2 : 0), octets.size()) << out;
    }
}

}  // namespace
}  // namespace vorl::test
