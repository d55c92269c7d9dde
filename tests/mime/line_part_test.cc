// The streaming converter's step for a simple part just entered: the
// relabelling from the part's description, the character set and its
// conversion map, Content-MD5, the file name and disposition, the chosen
// transfer encodings and the part header it writes or hands over.  Each
// case walks a message down to the part, analyses the same message for
// its descriptions, and runs the step on a context filled by hand.
#include <gtest/gtest.h>

// The mime tests never write a charset image; the fixture names the
// writer all the same.
#ifndef VORL_CHIMAGE
#define VORL_CHIMAGE "/bin/false"
#endif
#include "charset/charset_fixture.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mime/analysis_kit.h"
#include "mime/walk_kit.h"
#include "support/debug_capture.h"
#include "vorl/charset/lookup.h"
#include "vorl/charset/map.h"
#include "vorl/mime/line_convert.h"
#include "vorl/os/environment.h"
#include "vorl/util/strings.h"

namespace {

using analysis_kit::md5_base64;

// Passes the byte count along with the bytes, so the text is measured by its std::string size and
// not by a terminator. It builds the names and values that the option-list and charset routines
// take by pointer, which is why callers first put the result in a named local.
vstring small(const std::string &s) {
    vstring v;
    initstring(&v, s.data(), static_cast<int32_t>(s.size()));
    return v;
}

// The unsigned char parameter matters: the messages here carry bytes such as 0xE9, which are
// negative where char is signed, and std::tolower is undefined for negative values other than EOF.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return s;
}

// The settings of one step.
struct setup {
    // Counts from 0 over simple parts alone; containers take no number. In two_files the multipart
    // is skipped, so 0 is first.bin and 3 is the part with only-disp.txt.
    int which = 0;                 // the simple part, in walk order
    int32_t eightbit = 0;          // seven_only
    int32_t max_line_length = 0;
    // Zero asks for no particular encoding and leaves the choice to the step, which goes by the
    // body and the destination. The encoding cases pass 7 or 11 to ask for one.
    content_encodings oencoding = static_cast<content_encodings>(0);
    da_format format = da_format_mime;
    std::string default_charset;   // empty: none
    bool first_header = false;
    bool inner_header_rewrite = false;
    // As the file name cases show, 0 lets the step make up a disposition from a name, 1 stops
    // that, and 2 stops it for the text/calendar part but not for application/octet-stream. A
    // disposition that came with the part is written even at 1.
    int32_t suppress_cdisp = 0;
    // Runs on the description of the chosen part at the end of the step constructor, after the
    // analysis and before the step itself. An empty function leaves the description as analysed.
    std::function<void(da_describe &)> relabel;
};

// A message walked to one of its simple parts, its analysis, and a
// converter context over the walk.
struct step {
    // The walk and the analysis must live as long as the context: ctx->context points to the
    // walk's context, and part and ctx->describe_list point at descriptions the analysis returned.
    walk_kit::walk w;
    analysis_kit::analysis a;
    std::unique_ptr<da_line_context> ctx = std::make_unique<da_line_context>();
    // Borrowed from the analysis, not owned. It stays null when the walk ends early or no
    // description has the number asked for.
    da_describe *part = nullptr;
    da_encoding_choice choice{};
    rp_replyval result = 0;
    // Set on the constructor's last line only. A constructor cannot use the ASSERT macros, so each
    // test asserts this flag before it calls run().
    bool walked = false;

    // Leaves the context as the converter would have it on entering the chosen part: walk
    // positioned on the part, labels not yet touched, description list starting at the part. The
    // step is not run here, so a test can still change ctx or the level first.
    explicit step(const std::string &message, const setup &s = setup())
        : w(message), a(message) {
        ch_init_map(&ctx->charset_map);
        // Puts a base service record in place, which written() later reads through service_last. 9
        // is the success value throughout these tests.
        EXPECT_EQ(da_line_new_base_service(ctx.get()), 9);
        ctx->context = w.ctx;
        ctx->hlinelength = 80;
        ctx->hlineincrement = 20;
        ctx->hlabelalignment = 0;
        ctx->eightbit = s.eightbit;
        ctx->max_line_length = s.max_line_length;
        ctx->oencoding = s.oencoding;
        ctx->format = s.format;
        ctx->first_header = s.first_header;
        ctx->inner_header_rewrite = s.inner_header_rewrite;
        ctx->mode_in = ctx->mode_out = static_cast<content_modes>(-1);
        initstring(&ctx->default_charset_name, s.default_charset.data(), static_cast<int32_t>(s.default_charset.size()));
        // The lookup reads the name stored on the line above, so the two must stay in this order.
        // -1 marks that no default was given.
        ctx->default_charset_index = s.default_charset.empty() ? -1 : ch_find_charset(&ctx->default_charset_name);
        w.ctx->suppress_cdisp = s.suppress_cdisp;
        EXPECT_EQ(a.result, 9);
        // Down to the simple part asked for; the descriptions in the same
        // order.
        int simple = -1;
        // Stays true only if no container was entered, that is, if the simple part is the whole
        // message.
        bool top = true;
        da_part kind = da_part_monolithic;
        // For which = 1 in two_files: down() enters the multipart and clears top, the next down()
        // reaches first.bin as number 0, which leaf() and up() pass over, and the third reaches
        // second.bin as number 1 and ends the loop.
        for (;;) {
            const rp_replyval r = w.down(&kind);
            if (r >= 128) {
                // The container is done: leave it and go on.
                if (w.up() >= 128) return;
                // The walk is now back in the enclosing level, so the next down() looks for what
                // follows the container. If up() fails as well, the message has no such part and
                // the constructor returns with walked still false.
                continue;
            }
            if (kind != da_part_monolithic) {
                ctx->outer_structured = kind;
                top = false;
                continue;
            }
            // The counter starts at -1, so the first simple part gets number 0. The break comes
            // before leaf() and up(), so the walk stays on the part that the step is to handle.
            if (++simple == s.which) break;
            w.leaf();
            w.up();
        }
        ctx->inner_structured = da_part_monolithic;
        // A part that is the whole message starts in a state of its own. The hand-over to the
        // caller and the counting pass are both tested from da_line_part_start, the two_files
        // cases from da_line_part_headers.
        ctx->state = top ? da_line_part_start : da_line_part_headers;
        int n = -1;
        // The short circuit raises n for simple parts alone, so this number agrees with the
        // walk's. In two_files the multipart leaves n at -1, first.bin makes it 0 and second.bin
        // 1.
        for (da_describe *d : a.all())
            if (d->is_structured == da_part_monolithic && ++n == s.which) part = d;
        EXPECT_NE(part, nullptr);
        if (part && s.relabel) s.relabel(*part);
        // The list starts at this part and not at the message, so a test can check that the step
        // uses up one description by comparing the list with part->next afterwards.
        ctx->describe_list = part;
        walked = true;
    }
    // Runs before the members are destroyed, so the walk that ctx->context points to still exists
    // while the base service is disposed of.
    ~step() {
        ch_dispose_map(&ctx->charset_map);
        da_line_dispose_base_service(ctx.get());
    }

    // Keeps the return value and the encoding choice in the fixture, so that tests can look at
    // both after the call. Without arguments the step gets a null rewriter.
    rp_replyval run(da_rewrite_header_routine rewrite = nullptr, void *rcontext = nullptr) {
        result = da_line_part_header(ctx.get(), rcontext, rewrite, &choice);
        return result;
    }
    // The bottom level is the part the walk stopped on. The step changes the labels here, so its
    // decisions can be read even when it writes no header.
    da_level &level() const { return *w.ctx->level_bottom; }
    // What the step wrote to the base record.
    std::string written() const {
        // Joins the lines still pending on the last service record, which is the base record
        // because no other service is started. An empty string means that the step wrote nothing.
        std::string all;
        for (const auto &r : analysis_kit::records(ctx->service_last->pending_line_first)) all += r.text;
        return all;
    }
    std::string param(option *list, const char *name) const {
        vstring n = small(name), v;
        option *head = list;
        v.length = 0;
        if (!list || !get_option_string(&head, &n, &v)) return "<none>";
        return std::string(v.body, static_cast<size_t>(v.length));
    }
    std::string charset() const { return param(level().cparameters, "CHARSET"); }
};

// Header text with its folded lines joined again.
std::string unfolded(const std::string &text) {
    // Drops a newline only when a blank or tab follows and keeps that blank or tab: "a:\n b"
    // becomes "a: b", while a newline before the next header line stays.
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\n' && i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t'))) out += text[i];
    return out;
}

// Ignores case on both sides, since the case of header names and parameter names is not what these
// tests are about. Values compared this way lose their case too, so case-sensitive ones such as
// base64 digests need a plain find.
bool holds(const std::string &text, const std::string &piece) { return lower(text).find(lower(piece)) != std::string::npos; }

// Carries one value for each label the relabelling cases touch, except A1-format and A1-function.
// The type has no name parameter, so a NAME in the output must come from the filename. A hex
// escape takes in as many hex digits as follow it; \xE8 ends properly only because "m" is not one.
const std::string plain_latin1 =
    "From: a@example.org\n"
    "Subject: s\n"
    "MIME-Version: 1.0\n"
    "Content-Type: text/plain; charset=iso-8859-1\n"
    "Content-Description: old words\n"
    "Content-Language: de\n"
    "A1-type: old-a1\n"
    "Content-Disposition: inline; filename=old.txt\n"
    "\n"
    "caf\xE9 cr\xE8me\n";

// ---- relabelling: each target left, removed or replaced ----

struct relabel_case {
    const char *name;
    std::function<void(da_describe &)> relabel;
    // Each of these must run up to the end of a header line, because the check appends a newline.
    // The absent pieces are looked for anywhere in the text.
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

// An empty string is a value of its own here: it asks for the label to be removed, while a field
// that is never set leaves the label as it was.
void set_big(bigvstring &v, const char *s) { biginitstrings(&v, s); }

TEST(PartRelabel, EachTargetIsLeftRemovedOrReplaced) {
    const std::vector<relabel_case> cases = {
        {"nothing asked", nullptr,
         {"Content-type: text/plain; NAME=old.txt; charset=iso-8859-1", "Content-description: old words",
          "Content-language: de",
          "A1-type: old-a1", "Content-disposition: inline; filename=old.txt"},
         {}},
        {"type replaced",
         [](da_describe &d) {
             // Only the type changes. The filename from the untouched disposition still supplies
             // NAME, which shows that the name is filled in after the new type is in place.
             initstrings(&d.new_ctype, "text");
             initstrings(&d.new_csubtype, "enriched");
             vstring n = small("charset"), v = small("iso-8859-1");
             put_option_string(&d.new_cparameters, &n, &v);
         },
         {"Content-type: text/enriched; NAME=old.txt; charset=iso-8859-1",
          "Content-disposition: inline; filename=old.txt"},
         {"text/plain"}},
        {"disposition replaced",
         [](da_describe &d) {
             // The new filename must also reach the NAME of the type, so neither line may still
             // end in old.txt. When the disposition is removed instead, in the next case, there is
             // no filename left and the type gets no NAME.
             initstrings(&d.new_cdisposition, "attachment");
             vstring n = small("filename"), v = small("new.txt");
             put_option_string(&d.new_cdparameters, &n, &v);
         },
         {"Content-disposition: attachment; filename=new.txt",
          "Content-type: text/plain; NAME=new.txt; charset=iso-8859-1"},
         {"old.txt\n", "inline"}},
        {"disposition removed", [](da_describe &d) { initstrings(&d.new_cdisposition, ""); },
         {"Content-type: text/plain; charset=iso-8859-1"}, {"Content-disposition"}},
        {"description replaced", [](da_describe &d) { set_big(d.new_cdescription, "new words"); },
         {"Content-description: new words"}, {"old words"}},
        {"description removed", [](da_describe &d) { set_big(d.new_cdescription, ""); }, {"Content-language: de"},
         {"Content-description"}},
        {"language replaced", [](da_describe &d) { set_big(d.new_clanguage, "fr"); }, {"Content-language: fr"},
         {"Content-language: de"}},
        {"A1 lines", [](da_describe &d) {
             // The message has an A1-type line and no other A1 line, so the case covers removing a
             // line that exists together with adding two that do not.
             set_big(d.new_ca1_type, "");
             set_big(d.new_ca1_format, "fmt");
             set_big(d.new_ca1_function, "fun");
         },
         {"A1-format: fmt", "A1-function: fun"}, {"A1-type"}},
    };
    for (const relabel_case &c : cases) {
        SCOPED_TRACE(c.name);
        setup s;
        s.eightbit = 1;  // eight_always: the 8-bit text goes as it is
        s.relabel = c.relabel;
        step st(plain_latin1, s);
        ASSERT_TRUE(st.walked);
        ASSERT_EQ(st.run(), 9);
        const std::string out = st.written();
        for (const std::string &p : c.present) EXPECT_TRUE(holds(out, p + "\n")) << p << "\n" << out;
        for (const std::string &p : c.absent) EXPECT_FALSE(holds(out, p)) << p << "\n" << out;
        EXPECT_TRUE(holds(out, "From: a@example.org\n")) << out;
        // With neither decoding, encoding nor mapping to do, the next state is the plain
        // blank-line one. The other *_blank states in the tests below each stand for some work on
        // the body.
        EXPECT_EQ(st.ctx->state, da_line_part_blank);
        EXPECT_EQ(st.ctx->describe_list, st.part->next);
        // Exactly one Content-type line.
        size_t n = 0;
        // Moving one character past each hit keeps the same line from being counted twice. This
        // catches an old type line left in beside the relabelled one, which the presence checks
        // alone would miss.
        for (size_t at = 0; (at = lower(out).find("content-type:", at)) != std::string::npos; ++at) ++n;
        EXPECT_EQ(n, 1U) << out;
    }
}

// Stream decoding relabels nothing and writes no header.
TEST(PartRelabel, StreamDecodingLeavesLabelsAndWritesNothing) {
    setup s;
    s.format = da_format_stream_decode;
    // Asks for a type that differs from the message's, so that ignoring the request can be seen:
    // the level must still say "text".
    s.relabel = [](da_describe &d) { initstrings(&d.new_ctype, "application"); };
    step st(plain_latin1, s);
    ASSERT_TRUE(st.walked);
    EXPECT_EQ(st.run(), 9);
    EXPECT_EQ(walk_kit::lower(walk_kit::text_of(st.level().ctype)), "text");
    EXPECT_EQ(st.written(), "");
}

// ---- the top-level header handed to the caller ----

TEST(PartHandOff, TheTopLevelHeaderGoesToTheCallerOnce) {
    setup s;
    s.first_header = true;
    s.eightbit = 1;
    step st(plain_latin1, s);
    ASSERT_TRUE(st.walked);
    // 96 in place of 9 tells the caller that the header is now its own to write. The base record
    // therefore stays empty, and the next state skips the blank line.
    EXPECT_EQ(st.run(), 96);
    EXPECT_EQ(st.ctx->state, da_line_part);  // straight to the body
    EXPECT_EQ(st.ctx->char_count, 1);
    EXPECT_EQ(st.written(), "");
}

// ---- character sets ----

class PartCharset : public vorl::test::CharsetDatabase {
  protected:
    // Returns bool so that tests can wrap it in ASSERT_TRUE. A failed load is recorded by EXPECT,
    // since ASSERT needs a function that returns void.
    bool load_tables() {
        if (!tables_available()) return false;
        EXPECT_EQ(load(), 9);
        return true;
    }
};

// Each content line must bring its own newline; the one added after them is the blank line that
// ends the header. An empty content_lines therefore gives a header without any Content-Type.
std::string message_with(const std::string &content_lines, const std::string &body) {
    return "From: a@example.org\nMIME-Version: 1.0\n" + content_lines + "\n" + body;
}

// Sets the name and the index together, as a description with a known target has both. The lookup
// needs the charset tables, so they must be loaded before a step is built with this relabelling.
void convert_to(da_describe &d, const char *name) {
    initstrings(&d.new_charset_name, name);
    d.new_charset_index = ch_find_charset(&d.new_charset_name);
}

TEST_F(PartCharset, ConversionBuildsARealMapAndRelabels) {
    VORL_CHARSET_NEED_TABLES();
    ASSERT_TRUE(load_tables());
    struct charset_case {
        const char *name;
        std::string content;
        std::string body;
        int32_t eightbit;
        const char *to;  // null: no conversion asked
        bool converted;
        std::string charset;
        // Tells what will happen to the body: entran for mapping followed by encoding, tran for
        // mapping alone, part for copying. The same text to utf-8 gives the first at eightbit 0
        // and the second at 1.
        da_line_state state;
        const char *cte;  // the Content-transfer-encoding line, null none
    };
    const std::string latin1 = "Content-Type: text/plain; charset=iso-8859-1\n";
    const std::vector<charset_case> cases = {
        // 8-bit output of the map for a 7-bit destination: quoted-printable.
        {"to utf-8, seven_only", latin1, "caf\xE9\n", 0, "utf-8", true, "utf-8", da_line_entran_blank,
         "Content-transfer-encoding: QUOTED-PRINTABLE"},
        // An 8-bit destination takes the mapped text as it is.
        {"to utf-8, eight_always", latin1, "caf\xE9\n", 1, "utf-8", true, "utf-8", da_line_tran_blank,
         "Content-transfer-encoding: 8BIT"},
        {"same set", latin1, "caf\xE9\n", 1, "iso-8859-1", false, "iso-8859-1", da_line_part_blank,
         "Content-transfer-encoding: 8BIT"},
        {"unknown source set", "Content-Type: text/plain; charset=x-no-such-set\n", "abc\n", 1, "utf-8", false,
         "x-no-such-set", da_line_part_blank, "Content-transfer-encoding: 7BIT"},
        {"not text", "Content-Type: application/octet-stream; charset=iso-8859-1\n", "abc\n", 1, "utf-8", false,
         "iso-8859-1", da_line_part_blank, nullptr},
        // A body this library cannot decode keeps its label.
        {"opaque encoding", latin1 + "Content-Transfer-Encoding: x-c-data\n", "abc\n", 1, "utf-8", false,
         "iso-8859-1", da_line_part_blank, "Content-transfer-encoding: x-c-data"},
    };
    for (const charset_case &c : cases) {
        SCOPED_TRACE(c.name);
        setup s;
        s.eightbit = c.eightbit;
        const char *to = c.to;
        // Captures the pointer by value. It points to a string literal, so it is still good when
        // the step constructor calls the function.
        if (to) s.relabel = [to](da_describe &d) { convert_to(d, to); };
        step st(message_with(c.content, c.body), s);
        ASSERT_TRUE(st.walked);
        ASSERT_EQ(st.run(), 9);
        EXPECT_EQ(lower(st.charset()), c.charset);
        EXPECT_EQ(st.ctx->state, c.state);
        const std::string out = st.written();
        if (c.cte)
            EXPECT_TRUE(holds(out, std::string(c.cte) + "\n")) << out;
        else
            EXPECT_FALSE(holds(out, "Content-transfer-encoding")) << out;
        if (c.converted) {
            vstring from = small("iso-8859-1"), to_name = small(c.to);
            // The map must join the part's own set to the one asked for. Comparing indexes found
            // by name avoids fixed numbers that would depend on the tables.
            EXPECT_EQ(st.ctx->charset_map.srccs, ch_find_charset(&from));
            EXPECT_EQ(st.ctx->charset_map.dstcs, ch_find_charset(&to_name));
            // The map converts the part's text.
            char mapped[16];
            int32_t n = 0;
            // One byte in, two out: 0xE9 in iso-8859-1 is U+00E9, which utf-8 writes as C3 A9.
            // Applying the map proves that it was really built and not merely given the right
            // indexes.
            ch_apply_map("\xE9", 1, mapped, &n, sizeof mapped, &st.ctx->charset_map);
            EXPECT_EQ(std::string(mapped, static_cast<size_t>(n)), "\xC3\xA9");
            EXPECT_TRUE(st.level().labelled);
            EXPECT_TRUE(holds(out, "Content-type: text/plain; charset=" + std::string(c.to) + "\n")) << out;
            EXPECT_TRUE(holds(out, "MIME-version: 1.0\n")) << out;
        }
    }
}

TEST_F(PartCharset, ADefaultCharsetNamesTheSetAndLabelsUnlessUsAscii) {
    VORL_CHARSET_NEED_TABLES();
    ASSERT_TRUE(load_tables());
    struct default_case {
        const char *name;
        std::string content;
        const char *default_charset;
        std::string charset;
        // True only where the step adds a charset worth announcing. With a us-ascii default the
        // parameter is set all the same, but the part stays unlabelled and no MIME-version line is
        // added.
        bool labelled;
    };
    const std::vector<default_case> cases = {
        {"latin-1 default", "Content-Type: text/plain\n", "ISO-8859-1", "iso-8859-1", true},
        {"us-ascii default", "Content-Type: text/plain\n", "us-ascii", "us-ascii", false},
        {"no type at all", "", "ISO-8859-1", "iso-8859-1", true},
        {"charset of its own", "Content-Type: text/plain; charset=koi8-r\n", "ISO-8859-1", "koi8-r", false},
        {"not text", "Content-Type: image/gif\n", "ISO-8859-1", "<none>", false},
    };
    for (const default_case &c : cases) {
        SCOPED_TRACE(c.name);
        setup s;
        s.eightbit = 1;
        s.default_charset = c.default_charset;
        // No MIME-Version in the message: the step adds it when labelled.
        step st("From: a@example.org\n" + c.content + "\nabc\n", s);
        ASSERT_TRUE(st.walked);
        // A level the walk left unlabelled (as it leaves parts of the older
        // conventions): only the step's own decisions label it.
        st.level().labelled = false;
        ASSERT_EQ(st.run(), 9);
        EXPECT_EQ(lower(st.charset()), c.charset);
        EXPECT_EQ(static_cast<bool>(st.level().labelled), c.labelled);
        const std::string out = st.written();
        // Compares two truth values, so it checks both ways: the line must be there when the part
        // is labelled and must be missing when it is not.
        EXPECT_EQ(holds(out, "MIME-version: 1.0\n"), c.labelled) << out;
        if (c.labelled) {
            EXPECT_TRUE(holds(out, "Content-type: text/plain; charset=" + c.charset + "\n")) << out;
        }
    }
}

// ---- Content-MD5 ----

TEST_F(PartCharset, ContentMd5IsAddedKeptOrReplacedByAComment) {
    VORL_CHARSET_NEED_TABLES();
    ASSERT_TRUE(load_tables());
    const std::string body = "caf\xE9\n";
    // Of the body in canonical form, lines ended by CR LF.
    const std::string digest = md5_base64("caf\xE9\r\n");
    struct md5_case {
        const char *name;
        std::string md5_line;  // the part's own Content-MD5 line
        bool convert;
        std::string want_md5;      // empty: no Content-MD5 line
        std::string want_comment;  // empty: no Content-comments line
    };
    // The part's own value wins over the computed one. Conversion changes the bytes the digest was
    // made from, so the old value, from either source, moves into a comment and no Content-MD5
    // line is left.
    const std::vector<md5_case> cases = {
        {"added from the analysis", "", false, digest, ""},
        {"own value kept", "Content-MD5: Q2hlY2sgSW50ZWdyaXR5IQ==\n", false, "Q2hlY2sgSW50ZWdyaXR5IQ==", ""},
        {"own value removed by conversion", "Content-MD5: Q2hlY2sgSW50ZWdyaXR5IQ==\n", true, "",
         "Charset conversion removed Content-MD5: Q2hlY2sgSW50ZWdyaXR5IQ=="},
        {"analysis value removed by conversion", "", true, "", "Charset conversion removed Content-MD5: " + digest},
    };
    for (const md5_case &c : cases) {
        SCOPED_TRACE(c.name);
        setup s;
        s.eightbit = 1;
        if (c.convert) s.relabel = [](da_describe &d) { convert_to(d, "utf-8"); };
        step st(message_with("Content-Type: text/plain; charset=iso-8859-1\n" + c.md5_line, body), s);
        ASSERT_TRUE(st.walked);
        // Checks the digest from the analysis first, so that a failure below points to the step
        // and not to the analysis.
        ASSERT_EQ(analysis_kit::str(st.part->digest), digest);
        ASSERT_EQ(st.run(), 9);
        // The comment line comes to 82 characters (18 for the field name, 40 for the text, 24 for
        // the digest) against the line length of 80, so it may be folded and has to be joined
        // before the search.
        const std::string out = unfolded(st.written());
        // The leading newline is needed: the comment line contains the words "Content-MD5:" too,
        // and without the newline it would be taken for a Content-MD5 header line.
        if (c.want_md5.empty())
            EXPECT_FALSE(holds(out, "\nContent-MD5:")) << out;
        else
            EXPECT_NE(out.find("Content-MD5: " + c.want_md5 + "\n"), std::string::npos) << out;
        if (c.want_comment.empty())
            EXPECT_FALSE(holds(out, "Content-comments:")) << out;
        else
            EXPECT_NE(out.find("Content-comments: " + c.want_comment + "\n"), std::string::npos) << out;
    }
}

// ---- file names and dispositions ----

const std::string two_files =
    "From: a@example.org\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=BB\n"
    "\n"
    "--BB\n"
    "Content-Type: application/octet-stream; name=first.bin\n"
    "\n"
    "one\n"
    "--BB\n"
    "Content-Type: application/octet-stream; name=second.bin\n"
    "\n"
    "two\n"
    "--BB\n"
    "Content-Type: text/calendar; name=cal.ics\n"
    "\n"
    "BEGIN:VCALENDAR\n"
    "--BB\n"
    "Content-Type: text/plain\n"
    "Content-Disposition: attachment; filename=only-disp.txt\n"
    "\n"
    "x\n"
    "--BB--\n";

TEST(PartFileName, DispositionAndNameAreSynthesised) {
    struct name_case {
        const char *name;
        int which;
        int32_t suppress;
        std::string disposition;  // as written, empty: no line
        std::string type;
    };
    // The name and the disposition fill each other in: a type's name makes a disposition, inline
    // for the first part and attachment for later ones, and a filename gives the type its name.
    // The calendar part loses its made-up disposition at 2 and gets one at 0.
    const std::vector<name_case> cases = {
        {"first part inline", 0, 0, "inline; filename=first.bin", "application/octet-stream; name=first.bin"},
        {"later part attachment", 1, 0, "attachment; filename=second.bin",
         "application/octet-stream; name=second.bin"},
        {"suppressed", 1, 1, "", "application/octet-stream; name=second.bin"},
        {"calendar kept bare", 2, 2, "", "text/calendar; name=cal.ics"},
        {"calendar at 0", 2, 0, "attachment; filename=cal.ics", "text/calendar; name=cal.ics"},
        {"other at 2", 1, 2, "attachment; filename=second.bin", "application/octet-stream; name=second.bin"},
        {"name from the filename", 3, 1, "attachment; filename=only-disp.txt", "text/plain; name=only-disp.txt"},
    };
    for (const name_case &c : cases) {
        SCOPED_TRACE(c.name);
        setup s;
        s.which = c.which;
        s.eightbit = 1;
        s.suppress_cdisp = c.suppress;
        step st(two_files, s);
        ASSERT_TRUE(st.walked);
        ASSERT_EQ(st.ctx->state, da_line_part_headers);
        ASSERT_EQ(st.run(), 9);
        const std::string out = st.written();
        if (c.disposition.empty())
            EXPECT_FALSE(holds(out, "Content-disposition")) << out;
        else
            EXPECT_TRUE(holds(out, "Content-disposition: " + c.disposition + "\n")) << out;
        EXPECT_TRUE(holds(out, "Content-type: " + c.type + "\n")) << out;
    }
}

// Part 1 would normally be given an attachment disposition from its name. A removal that was asked
// for must stop that, while the name itself stays on the type.
TEST(PartFileName, ARemovedDispositionStaysRemoved) {
    setup s;
    s.which = 1;
    s.eightbit = 1;
    s.relabel = [](da_describe &d) { initstrings(&d.new_cdisposition, ""); };
    step st(two_files, s);
    ASSERT_TRUE(st.walked);
    ASSERT_EQ(st.run(), 9);
    const std::string out = st.written();
    EXPECT_FALSE(holds(out, "Content-disposition")) << out;
    EXPECT_TRUE(holds(out, "Content-type: application/octet-stream; name=second.bin\n")) << out;
}

// ---- transfer encodings as the step applies them ----

TEST(PartEncoding, TheChoiceSetsStateLabelAndCoders) {
    struct encoding_case {
        const char *name;
        std::string content;
        std::string body;
        int32_t eightbit;
        content_encodings oencoding;
        da_line_state state;
        const char *cte;  // null: no line
        content_encodings decode, encode;
    };
    // The tables below use bare numbers for the encodings. Read against the labels of the same
    // rows, 3 goes with QUOTED-PRINTABLE, 7 with base64 and 11 with X-UUENCODE, while 2 writes
    // 7BIT.
    const auto E = [](int e) { return static_cast<content_encodings>(e); };
    const std::string b64 = "Content-Transfer-Encoding: base64\n";
    const std::vector<encoding_case> cases = {
        {"8-bit text for seven_only", "Content-Type: text/plain; charset=iso-8859-1\n", "caf\xE9\n", 0, E(0),
         da_line_encode_blank, "QUOTED-PRINTABLE", E(0), E(3)},
        {"base64 text goes out plain", "Content-Type: text/plain\n" + b64, "aGVsbG8K\n", 0, E(0),
         da_line_decode_blank, "7BIT", E(7), E(2)},
        {"base64 recoded to uuencode", "Content-Type: application/octet-stream\n" + b64, "AAEC\n", 0, E(11),
         da_line_recode_blank, "X-UUENCODE", E(7), E(11)},
        {"base64 kept for base64", "Content-Type: application/octet-stream\n" + b64, "AAEC\n", 0, E(7),
         da_line_part_blank, "base64", E(0), E(0)},
    };
    for (const encoding_case &c : cases) {
        SCOPED_TRACE(c.name);
        setup s;
        s.eightbit = c.eightbit;
        s.oencoding = c.oencoding;
        step st(message_with(c.content, c.body), s);
        ASSERT_TRUE(st.walked);
        ASSERT_EQ(st.run(), 9);
        EXPECT_EQ(st.ctx->state, c.state);
        EXPECT_EQ(st.choice.do_decode, c.decode);
        EXPECT_EQ(st.choice.do_encode, c.encode);
        const std::string out = st.written();
        if (c.cte)
            EXPECT_TRUE(holds(out, "Content-transfer-encoding: " + std::string(c.cte) + "\n")) << out;
        else
            EXPECT_FALSE(holds(out, "Content-transfer-encoding")) << out;
        // An encoder is set up only for choices above 2. The base64 text case chooses 2, which
        // gives the part a 7BIT label but leaves nothing to encode.
        if (c.encode > 2) {
            EXPECT_EQ(st.ctx->service_last->encdec_data_out.encoding, c.encode);
        }
        if (c.decode > 0) {
            EXPECT_EQ(st.ctx->encdec_data_in.encoding, c.decode);
        }
    }
}

// ---- the header of a part in an enclosed message ----

void mark_rewritten(void *rcontext, he_line_buffer **header, boolean is_message) {
    // The cast must match what the test passes to run(), the address of a vector<bool>. Each call
    // adds one element, so the vector shows both how often the rewriter ran and what is_message
    // was.
    auto *calls = static_cast<std::vector<bool> *>(rcontext);
    calls->push_back(is_message != 0);
    vstring v = small("rewritten");
    he_add_vstring_header(&v, he_comments, he_comments, 0, header);
}

TEST(PartHeader, AnEnclosedMessageGetsMimeVersionAndTheRewriter) {
    const std::string message =
        "From: a@example.org\n"
        "MIME-Version: 1.0\n"
        "Content-Type: message/rfc822\n"
        "\n"
        "From: b@example.org\n"
        "Subject: inner\n"
        "\n"
        "caf\xE9\n";
    setup s;
    s.default_charset = "ISO-8859-1";  // labels the inner part
    s.eightbit = 1;
    s.inner_header_rewrite = true;
    step st(message, s);
    ASSERT_TRUE(st.walked);
    // Makes sure that the walk went into the enclosed message; the outer header would otherwise be
    // the one under test.
    ASSERT_EQ(st.ctx->outer_structured, da_part_message);
    std::vector<bool> calls;
    ASSERT_EQ(st.run(mark_rewritten, &calls), 9);
    const std::string out = st.written();
    EXPECT_TRUE(holds(out, "Subject: inner\n")) << out;
    EXPECT_TRUE(holds(out, "MIME-version: 1.0\n")) << out;
    EXPECT_TRUE(holds(out, "Comments: rewritten\n")) << out;
    // One element, true: the rewriter ran exactly once and was told that the header belongs to a
    // message. An empty vector would mean that it was never called.
    EXPECT_EQ(calls, std::vector<bool>{true});
}

// ---- debug lines ----

using vorl::test::debug_capture;

TEST_F(PartCharset, DebugLinesTellEachDecision) {
    VORL_CHARSET_NEED_TABLES();
    ASSERT_TRUE(load_tables());
    debug_capture capture;
    ASSERT_NE(capture.file, nullptr);
    setup s;
    // Asks for several changes at once, so that one run brings out the debug line of each. The
    // charset given with the new type is the source set of the conversion, which the last check
    // confirms by finding utf-8 in its place.
    s.relabel = [](da_describe &d) {
        initstrings(&d.new_ctype, "text");
        initstrings(&d.new_csubtype, "enriched");
        vstring n = small("charset"), v = small("iso-8859-1");
        put_option_string(&d.new_cparameters, &n, &v);
        initstrings(&d.new_cdisposition, "");
        set_big(d.new_cdescription, "words");
        set_big(d.new_clanguage, "fr");
        convert_to(d, "utf-8");
    };
    step st(plain_latin1, s);
    ASSERT_TRUE(st.walked);
    st.ctx->debug = true;
    ASSERT_EQ(st.run(), 9);
    const std::string all = capture.text();
    // The encoding piece starts in the middle of a line, so these are searches for pieces of the
    // text and say nothing about the order of the lines.
    for (const char *want : {"  Working on part of type: text/plain\n", "  Relabelling as: text/enriched\n",
                             "  Removing disposition\n", "  Relabelling description: words\n",
                             "  Relabelling language: fr\n", "  Charset conversion from iso-8859-1 to utf-8\n",
                             " encoding = QUOTED-PRINTABLE, due to line length\n"})
        EXPECT_NE(all.find(want), std::string::npos) << want << "\n" << all;
    const std::string out = st.written();
    EXPECT_TRUE(holds(out, "Content-type: text/enriched; charset=utf-8\n")) << out;
}

TEST_F(PartCharset, AMapThatCannotBeBuiltLeavesThePartInItsSet) {
    VORL_CHARSET_NEED_TABLES();
    ASSERT_TRUE(load_tables());
    debug_capture capture;
    ASSERT_NE(capture.file, nullptr);
    setup s;
    s.eightbit = 1;
    // A set converted only to itself.
    s.relabel = [](da_describe &d) { convert_to(d, "unknown-8bit"); };
    step st(message_with("Content-Type: text/plain; charset=iso-8859-1\n", "caf\xE9\n"), s);
    ASSERT_TRUE(st.walked);
    // A positive index shows that the target set is known. The failure expected below must then
    // come from building the map and not from looking up the name.
    ASSERT_GT(st.part->new_charset_index, 0);
    st.ctx->debug = true;
    ASSERT_EQ(st.run(), 9);
    EXPECT_EQ(lower(st.charset()), "iso-8859-1");
    // A failed build falls back to plain copying, with the old charset label kept, and the step
    // still returns 9. Changing the label without a map would misdescribe the unconverted body.
    EXPECT_EQ(st.ctx->state, da_line_part_blank);
    const std::string all = capture.text();
    EXPECT_NE(all.find("  Charset conversion from iso-8859-1 to unknown-8bit\n"), std::string::npos) << all;
    EXPECT_NE(all.find("  Charset map build failed: "), std::string::npos) << all;
    EXPECT_TRUE(holds(st.written(), "Content-type: text/plain; charset=iso-8859-1\n")) << st.written();
}

// ---- the counting pass of the flat formats ----

TEST(PartHeader, TheCountingPassLeavesTheTopLevelLabelsAsRead) {
    setup s;
    s.eightbit = 0;
    s.default_charset = "ISO-8859-1";
    step st(message_with("Content-Type: text/plain\n", "caf\xE9\n"), s);
    ASSERT_TRUE(st.walked);
    ASSERT_EQ(st.ctx->state, da_line_part_start);
    // Set after construction, since the setup has no field for it. The default charset and the
    // 8-bit body would otherwise give the part a charset and an encoding line, so their absence
    // below is due to this flag.
    st.ctx->formatting_pass = true;
    st.ctx->format = da_format_mime;
    ASSERT_EQ(st.run(), 9);
    // Decided all the same: quoted-printable for the 7-bit destination.
    EXPECT_EQ(st.choice.do_encode, static_cast<content_encodings>(3));
    EXPECT_EQ(st.ctx->state, da_line_encode_blank);
    const std::string out = st.written();
    EXPECT_TRUE(holds(out, "Content-type: text/plain\n")) << out;
    EXPECT_FALSE(holds(out, "Content-transfer-encoding")) << out;
}

}  // namespace
