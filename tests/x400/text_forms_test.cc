// The text forms of O/R addresses: /KEY=value/ text read and written,
// the presentation form, global domain identifiers, personal names and the
// RFC 822 domain-defined attribute's split and join.  Random lists written
// by the writer read back the same, also through key encoding.
#include <random>

#include <gtest/gtest.h>

#include "x400_kit.h"

using namespace x400kit;

namespace {

// The result of a read appended to a list holding one node, as text; "!"
// when the read failed (and the list was found unchanged).
std::string read_mbx(const std::string &text, bool rhs = false, int psencode = 0) {
    // The list starts with one node, Z=0, so the checks can tell appending from replacing. The
    // loops that follow start at index 1 to skip it.
    List list(std::vector<Attr>{{"Z", "0"}});
    ORattrvalue *head = list.head;
    vstring t = vs(text);
    const bool ok = x400_mbx_to_avpl(&t, &list.head, rhs, 7, psencode);
    // New nodes go after what the list already holds. This must hold with rhs too: the order is
    // reversed among the new nodes only, so Z stays in front.
    EXPECT_EQ(list.head, head);
    const auto attrs = list.attrs();
    if (!ok) {
        EXPECT_EQ(attrs, (std::vector<Attr>{{"Z", "0"}})) << text;
        return "!";
    }
    // Each appended node must carry the precedence handed to the reader, 7 here, while Z keeps its
    // 0.
    for (size_t i = 1; i < attrs.size(); ++i) EXPECT_EQ(attrs[i].precedence, 7);
    std::string out;
    for (size_t i = 1; i < attrs.size(); ++i) out += (i > 1 ? "|" : "") + attrs[i].name + "=" + attrs[i].value;
    return out;
}

// A pair ends at "/" or a lone ";". Doubling a separator or putting "$" before it makes it plain
// text, so "a//b" and "a$/b" both give "a/b". An unquoted "=" ends the name but is refused inside
// a value, hence "/N==x=1/" gives the name "N=x" and "/O=a=b/" fails. Spaces are dropped only in
// front of a name. An "@" or "%" right after a separator ends the address.
TEST(X400Mbx, ReaderTable) {
    // These two names sit on either side of the limit: 40 characters are accepted and 41 refuse
    // the whole text.
    const std::string n41(41, 'n'), n40(40, 'n');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/C=US/ADMD=X/PRMD=Y/", "C=US|ADMD=X|PRMD=Y"},
        {"C=US;O=a//b", "C=US|O=a/b"},
        {"/O=a$/b/", "O=a/b"},
        {"/N==x=1/", "N=x=1"},
        {"/S=Smith/@gw.example", "S=Smith"},
        {"/S=Smith/%gw@x", "S=Smith"},
        {"/S=a;@b", "S=a"},
        {"", ""},
        {"/C/", "!"},
        {"/=US/", "!"},
        {"/C;;D=x/", "!"},
        {"/C$$=x/", "!"},
        {"/C$%=x/", "!"},
        {"/" + n41 + "=x/", "!"},
        {"/" + n40 + "=x/", n40 + "=x"},
        {"/C//D=x/", "C/D=x"},
        {"/C$==x/", "C==x"},
        {"/O=a==b/", "O=a=b"},
        {"/O=a=b/", "!"},
        {"/O=a;;b/", "O=a;b"},
        {"/O=a$;b/", "O=a;b"},
        {"/O=a;B=c/", "O=a|B=c"},  // a lone ";" separates
        {"/O=a;b/", "!"},
        {"/  C=x y /", "C=x y "},
        {"/C =x/", "C =x"},
        {"/", "!"},
        {"/C=x//", "C=x/"},
        {"/C=x/;D=y", "!"},
        {"/C@=x/", "!"},
        {"/C=x/D=y", "C=x|D=y"},
        {"/C=", "C="},
        {"/C=$", "!"},
        {"/C$", "!"},
        {"/O=" + std::string(248, 'v') + "/", "O=" + std::string(248, 'v')},
    };
    for (const auto &[in, want] : cases) EXPECT_EQ(read_mbx(in), want) << in;
    // With rhs the text is taken as running from the most specific part to the least, so the nodes
    // come out in reverse.
    EXPECT_EQ(read_mbx("/C=US/ADMD=X/PRMD=Y/", true), "PRMD=Y|ADMD=X|C=US");
}

// The last argument picks how a value is escaped. 1 escapes parentheses as well as "@"; 2 leaves
// parentheses alone; 3 keeps a sequence that is already a valid escape, such as "(a)", and escapes
// the parentheses of anything else, such as "(x)".
TEST(X400Mbx, ValueEncodings) {
    EXPECT_EQ(read_mbx("/O=a@b/", false, 1), "O=a(a)b");
    EXPECT_EQ(read_mbx("/O=a(b)/", false, 1), "O=a(l)b(r)");
    EXPECT_EQ(read_mbx("/O=a(b)/", false, 2), "O=a(b)");
    EXPECT_EQ(read_mbx("/O=a@b/", false, 2), "O=a(a)b");
    EXPECT_EQ(read_mbx("/O=(a)x@y/", false, 3), "O=(a)x(a)y");
    EXPECT_EQ(read_mbx("/O=(x)@/", false, 3), "O=(l)x(r)(a)");
    EXPECT_EQ(read_mbx("/O=\xe9/", false, 1), "!");
    // Each "@" grows to the three characters "(a)", so 90 become 270, more than a value can hold.
    // The read is refused rather than cut short.
    EXPECT_EQ(read_mbx("/O=" + std::string(90, '@') + "/", false, 1), "!");  // escapes do not fit
}

// Returns the whole output string, with "!" in front when the writer failed. Since the writer
// appends, "before" shows both that earlier text is kept and that a failure adds nothing to it.
std::string write_mbx(const std::vector<Attr> &attrs, const std::string &before = "", bool rhs = false) {
    List list(attrs);
    vstring out = vs(before);
    const bool ok = x400_avpl_to_mbx(list.head, &out, rhs, false, 0, 0, nullptr);
    EXPECT_EQ(list.attrs(), attrs);  // the list is restored after rhs_order
    return (ok ? "" : "!") + str(out);
}

TEST(X400Mbx, WriterQuotesEverySeparator) {
    EXPECT_EQ(write_mbx({{"C", "us"}, {"ADMD", "x"}}), "/C=us/ADMD=x/");
    EXPECT_EQ(write_mbx({{"C", "us"}, {"ADMD", "x"}}, "", true), "/ADMD=x/C=us/");
    // An empty list writes nothing at all, not even a lone "/", which the reader would refuse.
    EXPECT_EQ(write_mbx({}, "pre"), "pre");
    EXPECT_EQ(write_mbx({{"O", "a;b"}, {"P", "a/=$b"}}), "/O=a$;b/P=a$/$=$$b/");
    // Inside a name "=" is written doubled, while "/" takes a "$". The single "=" that follows is
    // the one that ends the name: "N/=" with value "v" becomes "N$/$==v".
    EXPECT_EQ(write_mbx({{"N/=", "v"}}), "/N$/$==v/");
    // The reader skips unquoted spaces in front of a name, so a leading space must be quoted to
    // survive the trip.
    EXPECT_EQ(write_mbx({{" N", "v"}}), "/$ N=v/");
    EXPECT_EQ(read_mbx(write_mbx({{" N", "v"}})), " N=v");
    // A value that names another address once its ";" is read as a separator.
    for (const std::string v : {"a;b", "a;;b", "a;@b", "a/%b", "x==y"})
        EXPECT_EQ(read_mbx(write_mbx({{"O", v}})), "O=" + v) << v;
    // The pair alone takes 254 characters: "/O=", the 250 of the value and the closing "/". The
    // output must still read "ab" afterwards, with no partial pair behind it.
    const std::string full(250, 'x');
    EXPECT_EQ(write_mbx({{"O", full}}, "ab"), "!ab");  // does not fit: unchanged
}

// Keycodes refer to entries by position, counted from 1, so the order here matters. "DD." must
// stay fourth, because the random test gives a name to nodes with that position only.
const std::vector<ORkeyname> &round_table() {
    static const std::vector<ORkeyname> t = {key("A", enc_as, 2), key("ADMD", enc_as, 2), key("C", enc_as, 1),
                                             key("DD.", enc_as, 9),  key("O", enc_as, 4),    key("OU1", enc_as, 5),
                                             key("PRMD", enc_as, 3), key("S", enc_as, 6)};
    return t;
}

// The length runs from 0 to max, both included, so empty values are covered too. The alphabet must
// not be empty, since its size is used as a divisor.
std::string random_text(std::mt19937 &rng, const std::string &alphabet, size_t max) {
    std::string s(rng() % (max + 1), ' ');
    for (char &c : s) c = alphabet[rng() % alphabet.size()];
    return s;
}

TEST(X400Mbx, RandomListsRoundTripPlainAndThroughKeyEncoding) {
    // Names are drawn from this set, which holds "/", "=" and the space but neither "$" nor ";".
    // The value alphabets add those.
    std::string name_alphabet = "_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 '+,-./:=?";
    const std::string value_alphabets[] = {
        name_alphabet + "()$/=;",          // PrintableString with the separators
        "0123456789$/=;",                   // numeric
        "abc@%!_#$/=;\"~ \t\x01\xe9\xff",   // any text
        "ab|cd*{233}$/=;",                  // postal and teletex forms
    };
    // The fixed seed makes a failing round repeatable. Taking remainders of the raw output,
    // instead of using a standard distribution, keeps the lists the same across standard
    // libraries.
    std::mt19937 rng(21);
    const auto &table = round_table();
    for (int round = 0; round < 3000; ++round) {
        const bool keyed = round % 2 == 1;
        std::vector<Attr> attrs(1 + rng() % 8);
        for (Attr &a : attrs) {
            a.value = random_text(rng, value_alphabets[rng() % 4], 24);
            // This must equal the precedence passed to the reader below, because comparing two
            // Attr values includes it.
            a.precedence = 4;
            if (keyed) {
                const int32_t k = 1 + static_cast<int32_t>(rng() % table.size());
                // A keycode is the entry's multiplier times 1000 plus its position: "O" is fifth
                // with multiplier 4, giving 4005. Apart from the domain-defined case, the name
                // stays empty, as it comes from the table.
                a.keycode = table[k - 1].keycodemult * 1000 + k;
                if (k == 4) a.name = "T" + random_text(rng, "ABC_9-", 10);  // a domain-defined type
            } else {
                // An empty name is drawn again because the reader refuses a pair without one, as
                // "/=US/" shows.
                do a.name = random_text(rng, name_alphabet, 12);
                while (a.name.empty());
            }
        }
        const bool rhs = rng() % 2 == 0;
        List list(attrs);
        vstring text = vs("");
        // Eight attributes with 12-character names and 24-character values need over 300
        // characters even without quoting, so some lists cannot fit in one string. Those rounds
        // are skipped. The same rhs goes to writer and reader, so the two reversals cancel out.
        if (!x400_avpl_to_mbx(list.head, &text, rhs, keyed, 1, 8, table.data())) continue;
        List back;
        ASSERT_TRUE(x400_mbx_to_avpl(&text, &back.head, rhs, 4, 0)) << str(text);
        // The text carries names only. They have to be turned back into keycodes before the
        // comparison, or keyed lists would differ from what was written.
        if (keyed) x400_avpl_key_decode(back.head, 1, 8, table.data(), 0);
        ASSERT_EQ(back.attrs(), attrs) << str(text);
    }
}

// Runs either reader, through the wrappers presentation and gblid below, on a list that already
// holds Z=0, and returns "!" when the read fails and must have left that list as it was.
std::string read_with(bool (*reader)(const vstring *, ORattrvalue **, int32_t, boolean), const std::string &in,
                      bool ps = false) {
    List list(std::vector<Attr>{{"Z", "0"}});
    vstring t = vs(in);
    if (!reader(&t, &list.head, 3, ps)) {
        EXPECT_EQ(list.attrs(), (std::vector<Attr>{{"Z", "0"}}));
        return "!";
    }
    std::string out;
    const auto attrs = list.attrs();
    for (size_t i = 1; i < attrs.size(); ++i) out += (i > 1 ? "|" : "") + attrs[i].name + "=" + attrs[i].value;
    return out;
}

bool presentation(const vstring *t, ORattrvalue **l, int32_t p, boolean ps) {
    return x400_presentation_to_avpl(t, l, p, ps);
}
bool gblid(const vstring *t, ORattrvalue **l, int32_t p, boolean ps) { return x400_gblid_to_avpl(t, l, p, ps); }

// In the presentation form, blanks vanish from names ("A D M D" is ADMD), but values lose only
// their outer ones. One closing ";" is allowed; a second makes an empty pair and fails. In a
// global domain identifier the first two "*" separate the parts, and later ones belong to PRMD, so
// "US*XY*Z*W" gives "Z*W". Country and ADMD must not be empty; PRMD may be.
TEST(X400Forms, PresentationAndGlobalDomainIdentifierTables) {
    for (const auto &[in, want] : std::vector<std::pair<std::string, std::string>>{
             {"  C = US ; A D M D = X Y ;", "C=US|ADMD=X Y"},
             {"C=", "C="},
             {"C;", "!"},
             {"=x", "!"},
             {"C", "!"},
             {"C=a$;b;O=\tc \t", "C=a;b|O=c"},
             {"C$==x", "C==x"},
             {"", ""},
             {"C=x;;", "!"},
         })
        EXPECT_EQ(read_with(presentation, in), want) << in;
    EXPECT_EQ(read_with(presentation, "O=a@b", true), "O=a(a)b");
    for (const auto &[in, want] : std::vector<std::pair<std::string, std::string>>{
             {"US*XY", "C=US|ADMD=XY"},
             {"US*XY*Z", "C=US|ADMD=XY|PRMD=Z"},
             {"US*XY*", "C=US|ADMD=XY|PRMD="},
             {"US*XY*Z*W", "C=US|ADMD=XY|PRMD=Z*W"},
             {"*XY", "!"},
             {"US*", "!"},
             {"US", "!"},
             {"US**Z", "!"},
         })
        EXPECT_EQ(read_with(gblid, in), want) << in;
    EXPECT_EQ(read_with(gblid, "U@S*X", true), "C=U(a)S|ADMD=X");
    EXPECT_EQ(read_with(gblid, "US*\xe9", true), "!");
}

// The output shows each keycode next to its name. Of the 3999 passed in, only the thousands count:
// the index given for each part is added to 3000, so index 4 gives 3004.
std::string pn_decode(const std::string &in, int mode, int32_t ks = 0, int32_t kg = 0, int32_t ki = 0) {
    List list(std::vector<Attr>{{"Z", "0"}});
    vstring t = vs(in);
    if (!x400_pn_decode(&t, &list.head, 2, ks, kg, ki, 3999, mode)) {
        EXPECT_EQ(list.attrs(), (std::vector<Attr>{{"Z", "0"}}));
        return "!";
    }
    std::string out;
    const auto attrs = list.attrs();
    for (size_t i = 1; i < attrs.size(); ++i)
        out += (i > 1 ? "|" : "") + attrs[i].name + std::to_string(attrs[i].keycode) + "=" + attrs[i].value;
    return out;
}

// A single letter counts as an initial, and a longer first part as the given name. After a given
// name only a single-letter part directly behind it is an initial; the rest is surname, dots
// included, so "John.Paul.P.Smith" has the surname "Paul.P.Smith". Mode 1 reads a leading single
// letter as a given name. An empty part refuses the whole name.
TEST(X400PersonalName, DecodeTable) {
    for (const auto &[in, mode, want] : std::vector<std::tuple<std::string, int, std::string>>{
             {"J.P.Smith", 0, "I3000=JP|S3000=Smith"},
             {"J.Smith", 0, "I3000=J|S3000=Smith"},
             {"J.Smith", 1, "G3000=J|S3000=Smith"},
             {"Smith", 0, "S3000=Smith"},
             {"John.Paul.Smith", 0, "G3000=John|S3000=Paul.Smith"},
             {"John.P.Smith", 0, "G3000=John|I3000=P|S3000=Smith"},
             {"John.Paul.P.Smith", 0, "G3000=John|S3000=Paul.P.Smith"},
             {"Jo_hn.O'Neil@x", 0, "G3000=Jo(u)hn|S3000=O'Neil(a)x"},
             {".Smith", 0, "!"},
             {"John.", 0, "!"},
             {"John..Smith", 0, "!"},
             {"J.P.", 0, "!"},
             {"", 0, "!"},
             {"Sm\xe9th", 0, "!"},
         })
        EXPECT_EQ(pn_decode(in, mode), want) << in << " " << mode;
    // With table positions given, the parts are identified by keycode alone and their names stay
    // empty.
    EXPECT_EQ(pn_decode("John.P.Smith", 0, 4, 1, 3), "3001=John|3003=P|3004=Smith");
}

struct Pn {
    int result;
    std::string pn, ffn, tn;
};

// All three outputs start as "old", which separates a string the encoder left alone from one it
// emptied.
Pn pn_encode(const std::vector<Attr> &attrs, int mode = 0) {
    List list(attrs);
    vstring pn = vs("old"), ffn = vs("old"), tn = vs("old");
    const int r = x400_pn_encode(&list.head, &pn, &ffn, &tn, mode);
    return {r, str(pn), str(ffn), str(tn)};
}

// The result tells how much of the list the name covers: 1 when name parts are all there is, 0
// when something else such as C is left over, 2 when FFN is present too, and -1 when no name can
// be made, in which case the output keeps "old".
TEST(X400PersonalName, EncodeTable) {
    const Attr g{"G", "John"}, i{"I", "P"}, s{"S", "Smith"};
    struct Case {
        std::vector<Attr> attrs;
        int mode, result;
        std::string pn;
    };
    // Several refusals guard against a name that would read back differently: after "John", the
    // surname "A.Smith" would lose its "A" to the initials, and "Paul.Smith" alone would turn
    // "Paul" into a given name. At the size limit, "John." plus 247 characters makes exactly 252
    // and fits, while 250 would make 255.
    for (const Case &c : std::vector<Case>{
             {{g, i, s}, 0, 1, "John.P.Smith"},
             {{{"s", "Smith"}, {"g", "John"}}, 0, 1, "John.Smith"},
             {{g, i, s, {"GQ", "Jr"}}, 0, -1, "old"},
             {{g, {"S", "A.Smith"}}, 0, -1, "old"},
             {{g, {"S", "Paul.Smith"}}, 0, 1, "John.Paul.Smith"},
             {{{"S", "Paul.Smith"}}, 0, -1, "old"},
             {{{"S", "Smith."}}, 0, 1, "Smith."},
             {{g, s, {"C", "US"}}, 0, 0, "John.Smith"},
             {{g, g, s}, 0, -1, "old"},
             {{{"G", "J"}, s}, 0, -1, "old"},
             {{{"G", "J"}, s}, 1, 1, "J.Smith"},
             {{i, s}, 1, -1, "old"},
             {{{"I", "JK"}, s}, 0, 1, "J.K.Smith"},
             {{{"I", "1"}, s}, 0, -1, "old"},
             {{{"I", "1"}, s}, 2, 1, "1.Smith"},
             {{g}, 0, -1, "old"},
             {{g, {"S", ""}}, 0, -1, "old"},
             {{g, {"S", "O(u)Neil"}}, 0, 1, "John.O_Neil"},
             {{g, {"S", "Sm(x)"}}, 0, -1, "old"},
             {{g, {"S", "Sm@th"}}, 0, -1, "old"},
             // No header line can be added through a name.
             {{g, {"S", "Smith(013)(010)Bcc: x"}}, 0, -1, "old"},
             {{{"G", "Jo(010)hn"}, s}, 0, -1, "old"},
             {{{"S", "x(000)y"}}, 0, -1, "old"},
             // A name that does not fit whole is refused, not cut.
             {{g, {"S", std::string(250, 's')}}, 0, -1, "old"},
             {{g, {"S", std::string(247, 's')}}, 0, 1, "John." + std::string(247, 's')},
         }) {
        const Pn got = pn_encode(c.attrs, c.mode);
        EXPECT_EQ(got.result, c.result) << c.pn;
        EXPECT_EQ(got.pn, c.pn);
    }
    const Pn with_ffn = pn_encode({g, i, s, {"FFN", "John P Smith"}});
    EXPECT_EQ(with_ffn.result, 2);
    EXPECT_EQ(with_ffn.ffn, "John P Smith");
    // Without a TN attribute a successful call empties the string instead of leaving "old" in it.
    EXPECT_EQ(with_ffn.tn, "");
    EXPECT_EQ(pn_encode({s, {"TN", "123"}}).tn, "123");
    EXPECT_EQ(pn_encode({s, {"FFN", "x\ny"}}).result, -1);
}

// Encoding cuts the value after 128 characters and puts the rest in a following node whose name
// ends in "C1"; decoding joins them again. Here 200 splits into 128 and 72, and the neighbours C
// and S keep their places.
TEST(X400DdRfc822, SplitAndJoin) {
    const std::string v200(200, 'v');
    List list({{"C", "us"}, {"DD.RFC822", v200}, {"S", "x"}});
    x400_dd_rfc822_encode(&list.head, 0);
    EXPECT_EQ(list.attrs(), (std::vector<Attr>{{"C", "us"},
                                               {"DD.RFC822", v200.substr(0, 128)},
                                               {"DD.RFC822C1", v200.substr(128)},
                                               {"S", "x"}}));
    x400_dd_rfc822_decode(&list.head, 0);
    EXPECT_EQ(list.attrs(), (std::vector<Attr>{{"C", "us"}, {"DD.RFC822", v200}, {"S", "x"}}));

    // In a keyed list the attribute is found by its position, 4, within keycode 9004. The new
    // piece inherits keycode and precedence, and its name is built from the original's.
    List keyed({{"RFC-822", std::string(129, 'k'), 9004, 2}});
    x400_dd_rfc822_encode(&keyed.head, 4);
    EXPECT_EQ(keyed.attrs()[1], (Attr{"RFC-822C1", "k", 9004, 2}));
    // Exactly 128 characters still fit in one node, so no empty second piece appears.
    List exact({{"DD.RFC822", std::string(128, 'e')}});
    x400_dd_rfc822_encode(&exact.head, 0);
    EXPECT_EQ(exact.attrs().size(), 1u);

    struct Case {
        std::vector<Attr> in, out;
    };
    const std::string p128(128, 'p');
    // Pieces are joined by number, not by list order, and names match in either case. The joined
    // value takes the place of the first piece found: C2, X, base, C1 gives "abc" and then X. A
    // lone C1 becomes the base attribute. After a gap, C3 becomes the base but C4 stays separate.
    // Two pieces of 128 would make 256, so they are not joined.
    for (const Case &c : std::vector<Case>{
             {{{"DD.RFC822C1", "tail"}}, {{"DD.RFC822", "tail"}}},
             {{{"DD.RFC822C0", "a"}, {"dd.rfc822c1", "b"}}, {{"DD.RFC822", "ab"}}},
             {{{"DD.RFC822C2", "c"}, {"X", "1"}, {"DD.RFC822", "a"}, {"DD.RFC822C1", "b"}},
              {{"DD.RFC822", "abc"}, {"X", "1"}}},
             {{{"DD.RFC822C3", "d"}, {"DD.RFC822C4", "e"}}, {{"DD.RFC822", "d"}, {"DD.RFC822C4", "e"}}},
             {{{"DD.RFC822", "u@host.exa"}, {"DD.RFC822C1", "mple.com"}}, {{"DD.RFC822", "u@host.example.com"}}},
             // Pieces that would pass 252 stay apart.
             {{{"DD.RFC822", p128}, {"DD.RFC822C1", p128}}, {{"DD.RFC822", p128}, {"DD.RFC822C1", p128}}},
             {{{"DD.RFC822", "a", 9004}}, {{"DD.RFC822", "a", 9004}}},  // identified: not the unkeyed attribute
         }) {
        List l(c.in);
        x400_dd_rfc822_decode(&l.head, 0);
        EXPECT_EQ(l.attrs(), c.out) << c.in.front().name;
    }
}

}  // namespace
