// conversion_match_test.cc - finding the conversion entry of a part and
// applying it: each search step with a table of hand-built parts, the
// search purposes, personal and deleting references, the debug lines, and
// the new labels and parameters an entry computes.
#include <fnmatch.h>

#include <algorithm>
#include <random>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conversion_parts.h"
#include "vorl/config/channel.h"
#include "vorl/config/conversion_match.h"

namespace vorl::test {
namespace {

using E = mm_conversion_type;
// An entry of the personal table is reported as this base plus its 1-based number, so the first
// personal entry comes back as kPersonal + 1 and a deleting second one as -(kPersonal + 2).
constexpr int32_t kPersonal = MM_PERSONAL_CONVERSION_BASE;

// Fixture for searches through find(). Expected results are 1-based entry numbers in the order of
// the add() calls, so inserting an entry in the middle of a test shifts the numbers after it.
class ConversionMatch : public ConversionTables {
  protected:
    // Entry k of a step table tests subtype "sK", so a part aims at one.
    EntryBuilder aimed(int32_t k) { return std::move(entry().text(&E::in_type, "text").text(&E::in_subtype, "s" + std::to_string(k))); }
    // The type stays at its default "text", which together with subtype "sK" fits the entry built
    // by aimed(K) and no other aimed entry. K must therefore equal the entry's position in the
    // table.
    static PartLabels part(const std::string &subtype) {
        PartLabels p;
        p.subtype = subtype;
        return p;
    }
    // The lines of the debug output without their time stamps.
    std::vector<std::string> debug_lines() {
        std::vector<std::string> out;
        const std::string d = debug_text();
        size_t at = 0;
        while (at < d.size()) {
            const size_t end = d.find('\n', at);
            std::string line = d.substr(at, end - at);
            // A last line without a newline gives npos; substr() has already clamped the length,
            // and moving to the end of the text stops the loop.
            at = end == std::string::npos ? d.size() : end + 1;
            const size_t stamp = line.find(": ");  // the time stamp ends "hh:mm:ss.cc: "
            // Cutting at the first ": " matters because the messages contain that pair themselves,
            // as in "IN-TYPE pattern: text". Lines without it are dropped.
            if (stamp != std::string::npos) out.push_back(line.substr(stamp + 2));
        }
        return out;
    }
};

// A wanted value above 0 is the matching entry, 0 means no entry fits, and a negative value names
// a matching entry that deletes the part.
struct Case {
    const char *what;
    PartLabels part;
    int32_t want;
};

TEST_F(ConversionMatch, TypeAndSubtype) {
    add(entry().text(&E::in_subtype, "*"));                       // no IN-TYPE: never matches
    add(entry().text(&E::in_type, "TEXT").text(&E::in_subtype, "HT*"));
    add(entry().text(&E::in_type, "text").text(&E::in_subtype, ""));  // given empty: no subtype test
    // The "$" quotes the star, so this pattern fits only a type spelled with a real "*". That is
    // why image/gif passes it by and lands on entry 5, while "im*ge" stops here.
    add(entry().text(&E::in_type, "im$*ge").text(&E::in_subtype, "gif"));
    add(entry().text(&E::in_type, "*"));
    PartLabels html = part("html"), plain = part("plain"), gif, star;
    gif.type = "image";
    gif.subtype = "gif";
    star.type = "im*ge";
    star.subtype = "gif";
    // The first fitting entry wins. For text/plain, entry 1 has no type, "HT*" rejects "plain",
    // and entry 3 accepts any subtype of text, although entry 5 would fit as well.
    for (const Case &c : std::vector<Case>{{"text/html", html, 2}, {"text/plain", plain, 3},
                                           {"image/gif", gif, 5}, {"quoted star", star, 4}})
        EXPECT_EQ(find(c.part, 0), c.want) << c.what;
    // A command search wants a deleting entry or a command.
    EXPECT_EQ(find(html, MM_CONVERSION_COMMAND), 0);
    // The same part now reaches entry 6: entries 2, 3 and 5 still fit its labels, but they have
    // neither a command nor a delete mark and are passed over.
    add(entry().text(&E::in_type, "*").text(&E::command, "convert"));
    EXPECT_EQ(find(html, MM_CONVERSION_COMMAND), 6);
}

TEST_F(ConversionMatch, PatternsAgreeWithTheMatcherAndFnmatch) {
    // Random patterns over letters of both cases, "*", and (for the
    // matcher only) "%" and "$": the search decides as match_wild does,
    // and for patterns of letters and "*" as fnmatch with FNM_CASEFOLD.
    std::mt19937 rng(24);
    // The star is listed twice to make wildcards more frequent. The bytes 0xC4 and 0xE4 are one
    // letter in upper and lower case in ISO 8859-1, which brings case folding beyond ASCII into
    // the comparison.
    const std::string pattern_chars = "aAb**%$\xc4", target_chars = "abB\xe4";
    auto draw = [&](const std::string &alphabet, size_t most) {
        // The length runs from 0 to most inclusive, so empty patterns and empty targets are drawn
        // too.
        std::string out(rng() % (most + 1), ' ');
        for (char &c : out) c = alphabet[rng() % alphabet.size()];
        return out;
    };
    int checked_fnmatch = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::string pattern = draw(pattern_chars, 7), target = draw(target_chars, 7);
        // Emptying the table makes the entry added next number 1 in each round, which is what the
        // comparison with 1 below depends on.
        m_->conversion_use = 0;
        add(entry().text(&E::in_type, pattern));
        PartLabels p;
        // The subtype keeps its default, which has no effect because the entry has no IN-SUBTYPE.
        // The alphabet has no "-", so a drawn target can't turn into the absent label.
        p.type = target;
        const vstring vp = vs(pattern), vt = vs(target);
        const bool want = match_wild(&vp, &vt, TRUE, FALSE, '$', nullptr) != FALSE;
        // An empty IN-TYPE pattern is expected to match nothing, whatever match_wild says about
        // it, hence the extra condition.
        EXPECT_EQ(find(p, 0) == 1, want && !pattern.empty()) << pattern << " / " << target;
        // fnmatch takes "%" and "$" as ordinary characters, and its folding of bytes above 127
        // depends on the locale, so patterns with them can't be compared.
        if (pattern.find_first_of("%$\xc4") == std::string::npos && !pattern.empty()) {
            ++checked_fnmatch;
            EXPECT_EQ(want, fnmatch(pattern.c_str(), target.c_str(), FNM_CASEFOLD) == 0) << pattern << " / " << target;
        }
    }
    // Guards against the fnmatch comparison quietly being skipped. Five of the eight pattern
    // characters qualify, which over lengths 0 to 7 leaves about 600 of the 3000 patterns.
    EXPECT_GT(checked_fnmatch, 100);
}

TEST_F(ConversionMatch, ParameterTests) {
    add(aimed(1).list(&E::in_parameter_name, {"charset"}).list(&E::in_parameter_value, {"iso-8859-*"}));
    add(aimed(2).list(&E::in_parameter_name, {"format"}));  // no value pattern: always fails
    // The default takes the place of a missing parameter and is itself tested against the pattern:
    // "fast" fits "fa*". A parameter that is present, such as x-mode=slow, is judged by its own
    // value.
    add(aimed(3).list(&E::in_parameter_name, {"x-mode"}).list(&E::in_parameter_value, {"fa*"})
            .list(&E::in_parameter_default, {"fast"}));
    // Names and value patterns pair up by position and all pairs must pass. The order of the
    // part's own parameters is irrelevant, so "b=2" before "a=1" still matches.
    add(aimed(4).list(&E::in_parameter_name, {"a", "b"}).list(&E::in_parameter_value, {"1", "2"}));
    // The second name has no pattern to pair with, so the entry fails even though a=1 passes the
    // first test.
    add(aimed(5).list(&E::in_parameter_name, {"a", "b"}).list(&E::in_parameter_value, {"1"}));
    struct P {
        const char *what;
        int32_t entry;
        std::vector<std::string> params;
        int32_t want;
    };
    // A "[grp=1]" line becomes a group header in the option list, and the charset after it belongs
    // to that group. The search looks only at parameters outside named groups, so it counts as
    // missing.
    const std::vector<P> cases = {
        {"value fits", 1, {"CHARSET=ISO-8859-1"}, 1},
        {"value mismatch", 1, {"charset=us-ascii"}, 0},
        {"parameter missing", 1, {"format=flowed"}, 0},
        {"first occurrence counts", 1, {"charset=utf-8", "charset=iso-8859-1"}, 0},
        {"inside a named group", 1, {"[grp=1]", "charset=iso-8859-1"}, 0},
        {"no value keyword", 2, {"format=flowed"}, 0},
        {"default stands in", 3, {}, 3},
        {"present value tested", 3, {"x-mode=slow"}, 0},
        {"both tests pass", 4, {"b=2", "a=1"}, 4},
        {"second test fails", 4, {"a=1", "b=3"}, 0},
        {"value list shorter", 5, {"a=1", "b=2"}, 0},
    };
    for (const P &c : cases) {
        OptionList params(c.params);
        EXPECT_EQ(find(part("s" + std::to_string(c.entry)), 0, &params), c.want) << c.what;
    }
}

TEST_F(ConversionMatch, DispositionParameterTests) {
    add(aimed(1).list(&E::in_dparameter_name, {"filename"}).list(&E::in_dparameter_value, {"*.EXE"}));
    // "%" stands for exactly one character: the default "10" fits "1%" when size is missing, while
    // a given size of 99 fails on its first digit.
    add(aimed(2).list(&E::in_dparameter_name, {"size"}).list(&E::in_dparameter_value, {"1%"})
            .list(&E::in_dparameter_default, {"10"}));
    add(aimed(3).list(&E::in_dparameter_name, {"filename"}));
    struct P {
        int32_t entry;
        std::vector<std::string> dparams;
        int32_t want;
    };
    for (const P &c : std::vector<P>{{1, {"filename=setup.exe"}, 1}, {1, {"filename=a.txt"}, 0}, {1, {}, 0},
                                     {2, {}, 2}, {2, {"size=99"}, 0}, {3, {"filename=a"}, 0}}) {
        // The content type list always holds a filename that would satisfy entry 1. The case with
        // no disposition parameters therefore fails only if the search keeps the two lists apart.
        OptionList params({"filename=wrong-list.exe"}), dparams(c.dparams);
        EXPECT_EQ(find(part("s" + std::to_string(c.entry)), 0, &params, &dparams), c.want) << c.entry;
    }
}

TEST_F(ConversionMatch, DescriptiveFields) {
    add(aimed(1).text(&E::in_subject, "*urgent*"));
    add(aimed(2).text(&E::in_description, "Scan of *"));
    add(aimed(3).text(&E::in_language, "en*"));
    add(aimed(4).text(&E::in_disposition, "attach*"));
    add(aimed(5).text(&E::in_a1_format, "f%"));
    add(aimed(6).text(&E::in_a1_function, "func"));
    add(aimed(7).text(&E::in_a1_type, "t*"));
    // Sets one label by member pointer and leaves the others absent, so that the label under test
    // alone decides whether entry k matches.
    auto with = [](int32_t k, std::string PartLabels::*field, const std::string &v) {
        PartLabels p = part("s" + std::to_string(k));
        p.*field = v;
        return p;
    };
    // An absent label has length -1 and fails a given pattern, as the part without a subject
    // shows. Patterns must cover the whole text: "f%" takes "F1" but not "f12", and "func" does
    // not take "fun".
    const std::vector<Case> cases = {
        {"subject", with(1, &PartLabels::subject, "An URGENT note"), 1},
        {"subject absent", part("s1"), 0},
        {"description", with(2, &PartLabels::description, "scan of page 1"), 2},
        {"description mismatch", with(2, &PartLabels::description, "photo"), 0},
        {"language", with(3, &PartLabels::language, "en-GB"), 3},
        {"language mismatch", with(3, &PartLabels::language, "de"), 0},
        {"disposition", with(4, &PartLabels::disposition, "attachment"), 4},
        {"disposition mismatch", with(4, &PartLabels::disposition, "inline"), 0},
        {"a1 format", with(5, &PartLabels::a1_format, "F1"), 5},
        {"a1 format mismatch", with(5, &PartLabels::a1_format, "f12"), 0},
        {"a1 function", with(6, &PartLabels::a1_function, "FUNC"), 6},
        {"a1 function mismatch", with(6, &PartLabels::a1_function, "fun"), 0},
        {"a1 type", with(7, &PartLabels::a1_type, "t9"), 7},
        {"a1 type mismatch", with(7, &PartLabels::a1_type, "x"), 0},
    };
    for (const Case &c : cases) EXPECT_EQ(find(c.part, 0), c.want) << c.what;
}

TEST_F(ConversionMatch, ChannelsAndTag) {
    add(aimed(1).text(&E::in_channel, "tcp_*"));
    // Written in upper case on purpose, since the destination used below is "l": channel patterns
    // ignore case.
    add(aimed(2).text(&E::out_channel, "L"));
    add(aimed(3).text(&E::tag, "copy-*"));
    struct C {
        const char *what;
        int32_t entry;
        std::string src, dst, tag;
        int32_t actions, want;
    };
    // The padded name is 9 characters plus 23 blanks, which fills the 32-byte channel field with
    // no terminating null. The search must drop the trailing blanks and not read past the field.
    const std::vector<C> cases = {
        {"in channel", 1, "tcp_local", "l", "", 0, 1},
        {"in channel padded with blanks", 1, "tcp_local" + std::string(23, ' '), "l", "", 0, 1},
        {"in channel mismatch", 1, "l", "l", "", 0, 0},
        {"out channel", 2, "tcp_local", "l", "", 0, 2},
        {"out channel mismatch", 2, "tcp_local", "tcp_x", "", 0, 0},
        {"out channel not allowed", 2, "tcp_local", "l", "", MM_CONVERSION_NO_OUT_CHANNEL, 0},
        {"others pass with 16", 1, "tcp_local", "l", "", MM_CONVERSION_NO_OUT_CHANNEL, 1},
        {"tag", 3, "tcp_local", "l", "COPY-2", 0, 3},
        {"tag mismatch", 3, "tcp_local", "l", "orig", 0, 0},
    };
    for (const C &c : cases) {
        PartLabels p = part("s" + std::to_string(c.entry));
        p.tag = c.tag;
        // The absent parameter lists are null pointers here, and the position is spelled out only
        // to reach the two channel arguments behind it.
        EXPECT_EQ(find(p, c.actions, nullptr, nullptr, {1, 0}, c.src, c.dst), c.want) << c.what;
    }
}

// A position is the attachment number, then the count of nesting levels, then one number per
// level. So {4, 2, 1, 3} is attachment 4 at part number "1.3", and {3, 0} is attachment 3 with an
// empty part number.
TEST_F(ConversionMatch, PartAndAttachmentNumbers) {
    add(aimed(1).text(&E::part_number, "1.2,1.3"));
    add(aimed(2).text(&E::part_number, "9.*,"));  // the empty pattern: a top-level part
    // Commas separate alternatives and each is compared with the whole number, so attachment 23
    // fits neither "2" nor "3".
    add(aimed(3).text(&E::attachment_number, "2,3"));
    struct C {
        int32_t entry;
        std::vector<int32_t> position;
        int32_t want;
    };
    // Part "1.2.1" fails "1.2" because a pattern does not cover nested parts by itself, while
    // "9.10" fits "9.*". The empty part number is accepted through the trailing comma of entry 2.
    const std::vector<C> cases = {
        {1, {4, 2, 1, 2}, 1}, {1, {4, 2, 1, 3}, 1}, {1, {4, 2, 1, 4}, 0}, {1, {4, 3, 1, 2, 1}, 0},
        {1, {4, 1, 1}, 0},    {2, {0, 0}, 2},       {2, {0, 2, 9, 10}, 2}, {2, {0, 1, 1}, 0},
        {3, {3, 0}, 3},       {3, {2, 1, 5}, 3},    {3, {4, 0}, 0},        {3, {23, 0}, 0},
    };
    for (const C &c : cases)
        EXPECT_EQ(find(part("s" + std::to_string(c.entry)), 0, nullptr, nullptr, c.position), c.want)
            << c.entry << " at " << c.position.size();
}

TEST_F(ConversionMatch, ServiceRelabelAndCommandPurposes) {
    add(entry().text(&E::in_type, "*").text(&E::service, "view*").text(&E::service_call, "lib:render"));
    add(entry().text(&E::in_type, "*").text(&E::service_command, "show %s"));
    add(entry().text(&E::in_type, "*").text(&E::service, "both").text(&E::service_call, "c").text(&E::service_command, "d"));
    add(entry().text(&E::in_type, "*").text(&E::service, "gone").text(&E::service_call, "c").number(&E::delete_part, 1));
    add(entry().text(&E::in_type, "*").text(&E::service, "none"));
    struct S {
        std::string service;
        int32_t want;
    };
    // Entry 2 has no SERVICE pattern and answers only the empty service name; otherwise "both"
    // would find it. Entry 3 is refused for having a call and a command together, entry 4 for
    // deleting, and entry 5 for having neither.
    for (const S &c : std::vector<S>{{"viewer", 1}, {"", 2}, {"both", 0}, {"gone", 0}, {"none", 0}}) {
        PartLabels p;
        p.service = c.service;
        EXPECT_EQ(find(p, MM_CONVERSION_SERVICE), c.want) << c.service;
    }
    // Relabelling: RELABEL set and no DELETE.
    add(entry().text(&E::in_type, "image").number(&E::relabel, 1).number(&E::delete_part, 1));
    add(entry().text(&E::in_type, "image").number(&E::relabel, 0));
    // Any nonzero RELABEL counts, so this is entry 8 and the first to qualify: entry 6 also
    // deletes and entry 7 has the value 0.
    add(entry().text(&E::in_type, "image").number(&E::relabel, 2));
    add(entry().text(&E::in_type, "image").text(&E::command, ""));
    add(entry().text(&E::in_type, "image").text(&E::command, "gif2png"));
    PartLabels image;
    image.type = "image";
    image.subtype = "gif";
    EXPECT_EQ(find(image, MM_CONVERSION_RELABEL), 8);
    EXPECT_EQ(find(image, 0), 1);  // "*" of entry 1 comes first
    // The part's service name is empty and does not fit "gone", yet entry 4 is chosen, because
    // SERVICE patterns are tested only in a service search.
    EXPECT_EQ(find(image, MM_CONVERSION_COMMAND), -4);  // deleting entry 4 ("*") first
    // The purposes add up, so an entry would need RELABEL without DELETE and also a command. Entry
    // 8 has no command and entry 10 no RELABEL, which leaves nothing.
    EXPECT_EQ(find(image, MM_CONVERSION_COMMAND | MM_CONVERSION_RELABEL), 0);
}

// The two tables are numbered separately: main entries 1 and 2, personal entries 1 to 3. With the
// personal flag that table is searched first, and the main table is used when it yields nothing.
TEST_F(ConversionMatch, DeletingAndPersonalReferences) {
    add(entry().text(&E::in_type, "application").text(&E::in_subtype, "octet-stream").number(&E::relabel, 1));
    add(entry().text(&E::in_type, "application").number(&E::delete_part, 1));
    add(entry(true).text(&E::in_type, "text"));
    add(entry(true).text(&E::in_type, "application").list(&E::in_dparameter_name, {"filename"})
            .list(&E::in_dparameter_value, {"*.exe"}).number(&E::delete_part, 1));
    add(entry(true).text(&E::in_type, "application").text(&E::in_subtype, "octet-stream"));
    PartLabels bin;
    bin.type = "application";
    bin.subtype = "octet-stream";
    PartLabels pdf = bin;
    pdf.subtype = "pdf";
    OptionList exe({"filename=setup.exe"}), doc({"filename=report.doc"});
    EXPECT_EQ(find(bin, 0), 1);
    EXPECT_EQ(find(pdf, 0), -2);
    EXPECT_EQ(find(pdf, MM_CONVERSION_COMMAND), -2);
    // Personal entry 2 comes before the plain octet-stream entry 3, and the filename decides
    // between them: setup.exe is deleted, report.doc moves on to entry 3.
    EXPECT_EQ(find(bin, MM_CONVERSION_PERSONAL, nullptr, &exe), -(kPersonal + 2));
    EXPECT_EQ(find(bin, MM_CONVERSION_PERSONAL, nullptr, &doc), kPersonal + 3);
    EXPECT_EQ(find(pdf, MM_CONVERSION_PERSONAL, nullptr, &doc), -2);  // personal finds none
    EXPECT_EQ(find(part("plain"), MM_CONVERSION_PERSONAL), kPersonal + 1);
    EXPECT_EQ(find(part("plain"), 0), 0);  // the personal table only with 8
    // Personal entry 3 fits the labels but has no RELABEL, so the search falls back to main entry
    // 1, which has it.
    EXPECT_EQ(find(bin, MM_CONVERSION_PERSONAL | MM_CONVERSION_RELABEL, nullptr, &doc), 1);
}

// The result tells what was found: 1 for a service call, 2 for a service command, 0 for nothing.
// The call or command text goes to the output string.
TEST_F(ConversionMatch, DisplayServiceSearch) {
    static mm_channel local{};
    std::memcpy(local.chancode, "l", 2);
    // The search has no channel arguments: it takes the local channel as source, so "tcp_*" fails
    // and "l" fits, and "display" as destination.
    mm_local_channel = &local;
    add(entry().text(&E::in_type, "*").text(&E::in_channel, "tcp_*").text(&E::service_call, "wrong"));
    add(entry().text(&E::in_type, "text").text(&E::in_channel, "l").text(&E::out_channel, "display")
            .text(&E::service_command, "pager"));
    add(entry().text(&E::in_type, "image").text(&E::out_channel, "disp*").text(&E::service_call, "lib:view"));
    add(entry().text(&E::in_type, "audio").text(&E::out_channel, "display").number(&E::delete_part, 1)
            .text(&E::service_call, "x"));
    // Without this entry image/png would get "lib:view" from the main table; "mine" shows that
    // personal entries are tried first.
    add(entry(true).text(&E::in_type, "image").text(&E::in_subtype, "png").text(&E::service_call, "mine"));
    struct D {
        std::string type, subtype;
        int32_t want;
        std::string output;
    };
    for (const D &c : std::vector<D>{{"text", "plain", 2, "pager"}, {"image", "gif", 1, "lib:view"},
                                     {"image", "png", 1, "mine"}, {"audio", "basic", 0, ""}}) {
        PartTexts t([&] {
            PartLabels p;
            p.type = c.type;
            p.subtype = c.subtype;
            return p;
        }());
        // Filled beforehand so that the audio case proves the output is cleared when nothing is
        // found.
        vstring out = vs("stale");
        int32_t number[MM_MESSAGE_NUMBER_SIZE] = {1, 0};
        EXPECT_EQ(mm_find_display_service(&t.type, &t.subtype, &t.disposition, nullptr, nullptr, &t.subject,
                                          &t.description, &t.language, &t.a1_format, &t.a1_function, &t.a1_type,
                                          number, &t.service, &out, &t.tag),
                  c.want)
            << c.type;
        EXPECT_EQ(str(out), c.output) << c.type;
    }
    // The pointer is global and must not leak into other tests. The checks above are EXPECT, not
    // ASSERT, so a failing one still reaches this line.
    mm_local_channel = nullptr;
}

TEST_F(ConversionMatch, DebugLinesInOrder) {
    add(entry().text(&E::in_subtype, "x"));
    add(aimed(2).list(&E::in_parameter_name, {"charset"}).list(&E::in_parameter_value, {"utf-8"}));
    add(aimed(3).text(&E::in_subject, "hi*").text(&E::in_channel, "tcp_*").text(&E::out_channel, "l")
            .text(&E::tag, "t").text(&E::part_number, "1,2").text(&E::attachment_number, "1")
            .number(&E::relabel, 1));
    mm_environment.debug = 2;
    OptionList params({"charset=us-ascii"});
    PartLabels p = part("s3");
    p.subject = "hi there";
    p.tag = "t";
    // The position means attachment 1 and part number "2". Each alternative of "1,2" that is tried
    // prints its own line, hence two PART-NUMBER lines in the list below.
    EXPECT_EQ(find(p, MM_CONVERSION_RELABEL, &params, nullptr, {1, 1, 2}), 3);
    const std::vector<std::string> want = {
        "Checking CONVERSION entry #1",
        "  No IN-TYPE specified; skipping entry.",
        "Checking CONVERSION entry #2",
        "  IN-TYPE pattern: text, actual type: text",
        "  IN-SUBTYPE pattern: s2, actual subtype: s3",
        "  IN-SUBTYPE mismatch, skipping entry.",
        "Checking CONVERSION entry #3",
        "  IN-TYPE pattern: text, actual type: text",
        "  IN-SUBTYPE pattern: s3, actual subtype: s3",
        "  IN-SUBJECT pattern: hi*, actual subject: hi there",
        "  In channel pattern: tcp_*, actual in channel:  tcp_local",
        "  Out channel pattern: l, actual out channel:  l",
        "  TAG pattern: t, actual tag: t",
        "  PART-NUMBER pattern: 1, actual part number: 2",
        "  PART-NUMBER pattern: 2, actual part number: 2",
        "  ATTACHMENT-NUMBER pattern: 1, actual attachment number: 1",
        "  Entry matched.",
    };
    EXPECT_EQ(debug_lines(), want);
    // The parameter lines, and the purpose lines.
    p.subtype = "s2";
    EXPECT_EQ(find(p, MM_CONVERSION_COMMAND, &params), 0);
    const std::vector<std::string> lines = debug_lines();
    const std::vector<std::string> tail = {
        "Checking CONVERSION entry #2",
        "  IN-TYPE pattern: text, actual type: text",
        "  IN-SUBTYPE pattern: s2, actual subtype: s2",
        "  Checking IN-PARAMETER-NAME #0 charset",
        "    Name: charset, pattern: utf-8, actual value: us-ascii",
        "    Parameter value mismatch, skipping entry.",
    };
    // The debug text still holds the first search, so the lines of that search are skipped before
    // looking for the new ones.
    const auto at = std::search(lines.begin() + static_cast<long>(want.size()), lines.end(), tail.begin(), tail.end());
    EXPECT_NE(at, lines.end());
}

// ---- applying ----

class ConversionApply : public ConversionTables {
  protected:
    // The strings start with length 0, so a length of -1 after the call was written by it. The
    // lists free their records when the struct goes out of scope.
    struct Labels {
        vstring type{}, subtype{}, disposition{};
        bigvstring description{}, language{}, a1_type{}, a1_format{}, a1_function{};
        OptionList params, dparams;
    };
    static std::string shown(const vstring &v) { return v.length < 0 ? "<absent>" : str(v); }
    static std::string shown(const bigvstring &v) {
        return v.length < 0 ? "<absent>" : std::string(v.body, size_t(v.length));
    }
    void apply(int32_t ref, const PartLabels &p, OptionList *params, OptionList *dparams, Labels *out) {
        PartTexts t(p);
        // The results take the A1 labels as type, format, function, but the inputs take them as
        // format, function, type. They share one string type, so a swapped pair would still
        // compile.
        mm_apply_conversion(ref, &t.type, &t.subtype, &t.disposition, params->get(), dparams->get(), &out->type,
                            &out->subtype, &out->disposition, out->params.ref(), out->dparams.ref(),
                            &out->description, &out->language, &out->a1_type, &out->a1_format, &out->a1_function,
                            &t.subject, &t.description, &t.language, &t.a1_format, &t.a1_function, &t.a1_type,
                            &t.service, &t.tag);
    }
    static PartLabels gif() {
        PartLabels p;
        p.type = "image";
        p.subtype = "gif";
        p.disposition = "inline";
        p.description = "Logo";
        return p;
    }
};

TEST_F(ConversionApply, NewLabels) {
    // A quoted name in a template is replaced by the part's label or parameter: "x-'SUBTYPE'"
    // gives "x-gif". Labels are the original ones, so "fmt-'TYPE'" becomes "fmt-image" although
    // the new type is "application".
    const int32_t k = add(entry().text(&E::in_type, "image").text(&E::out_type, "application")
                              .text(&E::out_subtype, "x-'SUBTYPE'").text(&E::out_disposition, "")
                              .text(&E::out_description, "'DESCRIPTION' ('name')").text(&E::out_language, "'NOSUCH'")
                              .text(&E::out_a1_type, "").text(&E::out_a1_format, "fmt-'TYPE'"));
    // Type and subtype fall back to the part's own label when the template fails or gives an empty
    // text. The disposition falls back only on failure, since the empty one in the first entry is
    // kept.
    const int32_t kept = add(entry().text(&E::in_type, "image").text(&E::out_type, "'NOSUCH'").text(&E::out_subtype, "")
                                 .text(&E::out_disposition, "'nosuch'"));
    OptionList params({"name=logo.gif"}), dparams;
    Labels out;
    apply(k, gif(), &params, &dparams, &out);
    EXPECT_EQ(shown(out.type), "application");
    EXPECT_EQ(shown(out.subtype), "x-gif");
    EXPECT_EQ(shown(out.disposition), "");  // given and expanded: empty counts
    EXPECT_EQ(shown(out.description), "Logo (logo.gif)");
    EXPECT_EQ(shown(out.language), "<absent>");  // failed, and the part has none
    EXPECT_EQ(shown(out.a1_type), "");
    EXPECT_EQ(shown(out.a1_format), "fmt-image");
    EXPECT_EQ(shown(out.a1_function), "<absent>");
    Labels same;
    apply(kept, gif(), &params, &dparams, &same);
    EXPECT_EQ(shown(same.type), "image");       // failed expansion
    EXPECT_EQ(shown(same.subtype), "gif");      // empty expansion
    EXPECT_EQ(shown(same.disposition), "inline");
    EXPECT_EQ(shown(same.description), "Logo");  // not given
}

TEST_F(ConversionApply, DeletingOrNoEntry) {
    const int32_t k = add(entry().text(&E::in_type, "*").number(&E::delete_part, 1).text(&E::out_type, "x"));
    ASSERT_EQ(find(gif(), MM_CONVERSION_COMMAND), -k);
    OptionList params({"name=a"}), dparams({"filename=a"});
    for (int32_t ref : {-k, 0, 5}) {  // 5: beyond the table
        Labels out;
        out.type = vs("stale");
        // Gives the result list a record, so the null check below proves that the call empties it
        // and not just that it started empty.
        put_option_string(out.params.ref(), &out.type, &out.type);
        apply(ref, gif(), &params, &dparams, &out);
        EXPECT_EQ(shown(out.type), "") << ref;
        EXPECT_EQ(shown(out.subtype), "") << ref;
        // These labels and the disposition are reported as absent with -1, whereas type and
        // subtype become empty strings of length 0.
        for (const bigvstring *b : {&out.description, &out.language, &out.a1_type, &out.a1_format, &out.a1_function})
            EXPECT_EQ(b->length, -1) << ref;
        EXPECT_EQ(out.disposition.length, -1);
        EXPECT_EQ(out.params.get(), nullptr);
        EXPECT_EQ(out.dparams.get(), nullptr);
    }
}

TEST_F(ConversionApply, ParameterCopiesThenSettings) {
    // Copies run first and settings after them, in list order. An empty value removes the
    // parameter, as with x-one, and a name that is empty or can't be expanded skips its setting.
    const int32_t k = add(
        entry().text(&E::in_type, "image").list(&E::parameter_copy, {"name", "X-*"})
            .list(&E::out_parameter_name, {"name", "charset", "x-one", "'NOSUCH'", "", "x-from-'name'"})
            .list(&E::out_parameter_value, {"'SUBTYPE'.png", "utf-8", "", "skipped", "empty-name", "'name'"})
            .list(&E::dparameter_copy, {"*"})
            .list(&E::out_dparameter_name, {"size", "creation-date"})
            .list(&E::out_dparameter_value, {"'size'0", ""}));
    OptionList params({"name=logo.gif", "x-one=1", "[grp=g]", "x-two=2", "[group-end]", "x-three=3", "other=no"});
    // The 9 is the length of "group-end", so only that header is changed; "grp" keeps its name and
    // goes on hiding x-two.
    for (option *o = params.get(); o != nullptr; o = o->link)  // a header with an empty name ends the group
        if (o->groupname && o->optname.length == 9) o->optname.length = 0;
    OptionList dparams({"filename=logo.gif", "size=12", "creation-date=today"});
    Labels out;
    apply(k, gif(), &params, &dparams, &out);
    EXPECT_EQ(out.params.value("name"), "gif.png");          // set after the copy
    EXPECT_EQ(out.params.value("charset"), "utf-8");
    EXPECT_EQ(out.params.value("x-one"), "<none>");          // copied, then removed
    EXPECT_EQ(out.params.value("x-two"), "<none>");          // inside a named group
    EXPECT_EQ(out.params.value("x-three"), "3");             // after the group ends
    EXPECT_EQ(out.params.value("other"), "<none>");
    // The template 'name' reads the part's own list, not the result, so it still gives logo.gif
    // after name was set to gif.png.
    EXPECT_EQ(out.params.value("x-from-logo.gif"), "logo.gif");  // templates see the current list
    // The four are name, x-three, charset and x-from-logo.gif.
    EXPECT_EQ(out.params.records().size(), 4u);
    EXPECT_EQ(out.dparams.value("filename"), "logo.gif");
    // The template "'size'0" appends a zero to the old value 12.
    EXPECT_EQ(out.dparams.value("size"), "120");
    EXPECT_EQ(out.dparams.value("creation-date"), "<none>");
}

TEST_F(ConversionApply, PersonalEntryAndDebugLines) {
    add(entry().text(&E::in_type, "*").text(&E::out_type, "system"));
    add(entry(true).text(&E::in_type, "*").text(&E::out_type, "personal").text(&E::out_subtype, "'SUBTYPE'")
            .text(&E::out_language, "de").list(&E::out_parameter_name, {"p"}).list(&E::out_parameter_value, {"v"}));
    const int32_t ref = find(gif(), MM_CONVERSION_PERSONAL);
    ASSERT_EQ(ref, kPersonal + 1);
    // Switched on after the search so that its lines stay out of the text checked below.
    mm_environment.debug = 2;
    OptionList params, dparams;
    Labels out;
    apply(ref, gif(), &params, &dparams, &out);
    EXPECT_EQ(shown(out.type), "personal");
    EXPECT_EQ(out.params.value("p"), "v");
    const std::string d = debug_text();
    std::vector<std::string> lines;
    for (const char *l : {"  New content type: personal\n", "  New content subtype: gif\n",
                          "  New content disposition: inline\n", "  New content description: Logo\n",
                          "  New content language: de\n"})
        lines.push_back(l);
    size_t at = 0;
    // Starting each search behind the previous hit checks the order while allowing other lines in
    // between. The ASSERT keeps npos from being used to compute the next start.
    for (const std::string &l : lines) {
        const size_t p = d.find(l, at);
        ASSERT_NE(p, std::string::npos) << l;
        at = p + l.size();
    }
    EXPECT_EQ(d.find("New A1"), std::string::npos);  // absent results are not shown
}

}  // namespace
}  // namespace vorl::test
