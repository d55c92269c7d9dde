// line_mode_test.cc - the streaming converter's content modes: Macintosh
// parts between AppleSingle, AppleDouble, BinHex, MacBinary and bare data
// with type and creator, text filled into paragraphs, the labels of the
// engine's findings (through the caller's mapping or the fallback), the
// header that waits for them, and the pairs that are left alone.  The
// output is read back by independent readers: Python's email package
// (tests/fixtures/mime/line_mode_parts.py), our AppleFile reader
// (tests/peers/applefile_reader.py) and macutils' hexbin and macsave.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "mime/line_kit.h"
#include "mime/mode_support.h"
#include "mime/shell_kit.h"
#include "support/debug_capture.h"
#include "support/testkit.h"
#include "vorl/config/mapping.h"
#include "os/fixed_paths.h"
#include "vorl/util/encdec.h"

using namespace mode_test;
using vorl::test::str;
using vorl::test::vs;

namespace {

// ---- running the converter ----

struct settings {
    content_modes_set omodes = 0;
    int32_t wrap = 0;
    int32_t eightbit = 0;
    int32_t format = da_format_mime;
    bool caller_header = false;
    da_find_and_apply_routine mapping = nullptr;
};

struct result {
    rp_replyval init = 0, last = 0;
    std::vector<rp_replyval> values;
    std::string output;
    bool handover_first = false;
    int handovers = 0;
    rp_replyval after_end = 0;
};

result convert(const std::string &message, const settings &s) {
    analysis_kit::start_caches();
    result r;
    analysis_kit::analysis a(message);
    walk_kit::source src;
    src.text = message;
    he_line_buffer *header[HE_HEADER_SLOTS];
    he_line_buffer **header_ptr = line_kit::caller_header(s.caller_header, header, &src, walk_kit::read_line);
    vstring charset_name{};
    auto ctx = std::make_unique<da_line_context>();
    r.init = da_line_init(ctx.get(), &src, nullptr, walk_kit::read_line, da_null_rewrite_header, nullptr, s.mapping,
                          header_ptr, a.first, a.first ? a.first->merge : nullptr, 0, 0, 0, s.wrap, s.eightbit,
                          &charset_name, -1, false, da_message_keep, da_multipart_keep, 0, 7, 0, s.format, 0,
                          s.omodes, 0);
    if (r.init == 9) {
        const line_kit::driven d = line_kit::drive(ctx.get(), &src, walk_kit::read_line, nullptr, header_ptr);
        r.last = d.last;
        r.values = d.values;
        r.output = d.output;
        r.handovers = d.handovers;
        r.handover_first = d.handover_first;
        r.after_end = d.after_end;
    } else {
        da_line_end(ctx.get());
    }
    if (header_ptr) he_dispose_header(header);
    return r;
}

// ---- outside tools ----

bool have(const char *tool) {
    const std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

#define NEED(tool) ASSERT_TRUE(have(tool)) << tool << " is missing (macutils or python3: scripts/setup-packages)"

using shell_kit::sh;
using shell_kit::slurp;
using shell_kit::spill;

std::string source(const std::string &rel) { return std::string(VORL_SOURCE_DIR) + "/" + rel; }

// The parts of a message as Python's email package reads them.
struct part_info {
    std::string type, cte, params, headers, body;
};
struct parsed {
    std::map<std::string, part_info> parts;
    std::string listing;
};

parsed parse(const vorl::test::TempDir &d, const std::string &message) {
    spill(d.file("msg"), message);
    sh("mkdir -p " + d.file("parts"));
    parsed p;
    p.listing = sh("python3 " + source("tests/fixtures/mime/line_mode_parts.py") + " " + d.file("msg") + " " +
                   d.file("parts"));
    std::istringstream in(p.listing);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
        if (f.size() != 6 || f[0] != "part") continue;
        part_info &i = p.parts[f[1]];
        i.type = f[2];
        i.cte = f[3].substr(4);
        i.params = f[4].substr(7);
        i.headers = f[5].substr(8);
        i.body = slurp(d.file("parts/" + f[1] + ".bin"));
    }
    return p;
}

// The AppleFile reader's fields of a stream.
std::string applefile_fields(const vorl::test::TempDir &d, const std::string &stream) {
    spill(d.file("x.af"), stream);
    return sh("python3 " + source("tests/peers/applefile_reader.py") + " " + d.file("x.af"));
}

// ---- building inputs ----

std::string encode(const std::string &data, content_encodings e, const std::string &name = "") {
    static encdec_type rec;
    vstring fn{};
    fn.length = static_cast<int32_t>(name.size());
    std::memcpy(fn.body, name.data(), name.size());
    encdec_init(&rec, true, e, encdec_term_NONE, 76, &fn);
    std::string text;
    auto writer = [](void *c, const bigvstring *l, da_flags) -> rp_replyval {
        auto *t = static_cast<std::string *>(c);
        t->append(l->body, static_cast<size_t>(l->length));
        if (l->length == 0 || l->body[l->length - 1] != '\n') t->push_back('\n');
        return 9;
    };
    static bigvstring b;
    size_t pos = 0;
    do {
        const size_t n = std::min(data.size() - pos, size_t{4096});
        b.length = static_cast<int32_t>(n);
        std::memcpy(b.body, data.data() + pos, n);
        pos += n;
        encode_bigvstring(&b, false, pos == data.size(), &text, writer, &rec);
    } while (pos < data.size());
    return text;
}

std::string b64(const std::string &data) { return encode(data, content_encodings(content_encoding_base64)); }

MacFile mac_file(const std::string &name = "report") {
    MacFile f = sample(7, 20000, 700);
    f.name = name;
    f.type = "TEXT";
    f.creator = "ttxt";
    f.comment.clear();
    return f;
}

const char *kTop = "From: a@example.com\nTo: b@example.com\nSubject: modes\nMIME-Version: 1.0\n";

std::string mixed(const std::string &inner) {
    return std::string(kTop) + "Content-Type: multipart/mixed; boundary=\"outer\"\n\n--outer\n"
           "Content-Type: text/plain\n\nhello\n--outer\n" + inner + "--outer--\n";
}

std::string applefile_part(const MacFile &f) {
    return "Content-Type: application/applefile; name=\"" + f.name +
           "\"\nContent-Transfer-Encoding: base64\n\n" + b64(applefile(f, true));
}

std::string binhex_part(const MacFile &f) {
    return "Content-Type: application/mac-binhex40; name=\"" + f.name + "\"\n\n" +
           encode(binhex(f), content_encodings(content_encoding_binhex), f.name);
}

std::string macbinary_part(const MacFile &f) {
    return "Content-Type: application/macbinary\nContent-Transfer-Encoding: base64\n\n" + b64(macbinary(f));
}

// multipart/appledouble with both inner parts in BASE64.
std::string appledouble_part(const MacFile &f) {
    return "Content-Type: multipart/appledouble; boundary=\"ad-inner\"\n\n--ad-inner\n"
           "Content-Type: application/applefile\nContent-Transfer-Encoding: base64\n\n" +
           b64(applefile(f, false)) + "--ad-inner\nContent-Type: application/octet-stream; name=\"" + f.name +
           "\"\nContent-Transfer-Encoding: base64\n\n" + b64(f.data) + "--ad-inner--\n";
}

std::vector<std::string> lines_of(const std::string &s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// ---- Macintosh parts ----

struct mac_case {
    const char *name;
    std::string (*part)(const MacFile &);
};

const mac_case mac_inputs[] = {
    {"applesingle", applefile_part},
    {"binhex", binhex_part},
    {"macbinary", macbinary_part},
    {"appledouble", appledouble_part},
};

// Every Macintosh input becomes AppleDouble (omodes 0x100), AppleSingle
// (0x80) or MacBinary (0x400) where the engine converts the pair; the
// forks survive as the readers see them.
TEST(LineMode, MacintoshInputsToAppleDoubleAppleSingleAndMacBinary) {
    NEED("python3");
    NEED("macsave");
    const MacFile f = mac_file();
    for (const mac_case &m : mac_inputs) {
        for (content_modes_set out : {0x100, 0x80, 0x400}) {
            // The same mode, and AppleDouble to AppleSingle, which the
            // engine does not convert (the part stays as it is).
            const std::string in = m.name;
            if ((out == 0x80 && in == "applesingle") || (out == 0x400 && in == "macbinary") ||
                (out != 0x400 && in == "appledouble"))
                continue;
            SCOPED_TRACE(std::string(m.name) + " to " + std::to_string(out));
            vorl::test::TempDir d;
            const result r = convert(mixed(m.part(f)), {.omodes = out});
            ASSERT_EQ(r.init, 9);
            ASSERT_EQ(r.last, 139) << r.output;
            const parsed p = parse(d, r.output);
            ASSERT_EQ(p.parts.count("1.2"), 1u) << p.listing << r.output;
            EXPECT_EQ(p.listing.find("defect"), std::string::npos) << p.listing;
            EXPECT_EQ(p.parts.at("1.1").body, "hello");  // its break is the boundary's
            if (out == 0x100) {
                EXPECT_EQ(p.parts.at("1.2").type, "multipart/appledouble") << p.listing;
                ASSERT_EQ(p.parts.count("1.2.2"), 1u) << p.listing;
                EXPECT_EQ(p.parts.at("1.2.1").type, "application/applefile");
                const std::string fields = applefile_fields(d, p.parts.at("1.2.1").body);
                EXPECT_NE(fields.find("kind AppleDouble\n"), std::string::npos) << fields;
                EXPECT_NE(fields.find("name report\n"), std::string::npos) << fields;
                EXPECT_NE(fields.find("type TEXT\ncreator ttxt\n"), std::string::npos) << fields;
                EXPECT_TRUE(p.parts.at("1.2.2").body == f.data);
                EXPECT_EQ(p.parts.at("1.2.2").cte, "base64");
            } else if (out == 0x80) {
                EXPECT_EQ(p.parts.at("1.2").type, "application/applefile") << p.listing;
                const std::string fields = applefile_fields(d, p.parts.at("1.2").body);
                EXPECT_NE(fields.find("kind AppleSingle\n"), std::string::npos) << fields;
                EXPECT_NE(fields.find("type TEXT\ncreator ttxt\n"), std::string::npos) << fields;
                EXPECT_NE(fields.find("data-sha "), std::string::npos) << fields;
            } else {
                EXPECT_EQ(p.parts.at("1.2").type, "application/macbinary") << p.listing;
                spill(d.file("in.bin"), p.parts.at("1.2").body);
                sh("cd " + d.path() + " && mkdir m && cd m && macsave -3 < ../in.bin");
                EXPECT_TRUE(slurp(d.file("m/report.data")) == f.data);
                EXPECT_TRUE(slurp(d.file("m/report.rsrc")) == f.rsrc);
            }
        }
    }
}

// BinHex output carries no Content-Transfer-Encoding line; hexbin decodes
// it (checking its CRCs) to the original forks, type and creator.  The
// inputs: bare data named by X-MAC-TYPE and X-MAC-CREATOR, and
// AppleDouble (two streams, both BASE64).
TEST(LineMode, BinHexOutputDecodesWithHexbin) {
    NEED("python3");
    NEED("hexbin");
    const MacFile f = mac_file();
    const std::string block = "Content-Type: application/octet-stream; x-mac-type=54455854; "
                              "x-mac-creator=74747874; name=report\nContent-Transfer-Encoding: base64\n\n" +
                              b64(f.data);
    for (const std::string &part : {block, appledouble_part(f), applefile_part(f)}) {
        vorl::test::TempDir d;
        const result r = convert(mixed(part), {.omodes = 0x200});
        ASSERT_EQ(r.last, 139);
        const parsed p = parse(d, r.output);
        ASSERT_EQ(p.parts.count("1.2"), 1u) << p.listing;
        EXPECT_EQ(p.parts.at("1.2").type, "application/mac-binhex40") << p.listing;
        EXPECT_EQ(p.parts.at("1.2").cte, "-") << p.listing;
        EXPECT_EQ(p.parts.at("1.2").headers.find("content-md5"), std::string::npos);
        spill(d.file("x.hqx"), p.parts.at("1.2").body);
        sh("cd " + d.path() + " && hexbin -3 x.hqx 2>&1");
        EXPECT_TRUE(slurp(d.file("report.data")) == f.data);
        const std::string info = slurp(d.file("report.info"));
        ASSERT_GE(info.size(), 128u);
        EXPECT_EQ(info.substr(65, 8), "TEXTttxt");
        // Bare data has no resource fork; the other inputs keep theirs.
        if (part != block) {
            EXPECT_TRUE(slurp(d.file("report.rsrc")) == f.rsrc);
        }
    }
}

// The caller's mapping callback, recording the keys it is asked.
std::vector<std::string> mapping_keys;
std::string mapping_answer;
boolean record_mapping(const vstring *name, const vstring *input, vstring *output, const charset *) {
    EXPECT_EQ(str(*name), "mac-to-mime-content-types");
    mapping_keys.push_back(str(*input));
    if (mapping_answer.empty()) return false;
    *output = vs(mapping_answer);
    return true;
}

// A part's header, its folded lines joined, from the line starting so.
std::string header_of(const std::string &output, const std::string &marker) {
    const size_t at = output.find(marker);
    if (at == std::string::npos) return "";
    std::string h = output.substr(at, output.find("\n\n", at) - at + 1);
    for (size_t fold; (fold = h.find("\n ")) != std::string::npos;) h.replace(fold, 2, " ");
    return h;
}

// Bare data output (omodes 0x40) of a decoded and encoded part: its header
// waits for the engine's findings, labelled through the mapping with the
// key MODE|type|creator|name, else application/octet-stream with
// x-mac-type and x-mac-creator; the disposition names the file.
TEST(LineMode, BareDataIsLabelledByTheMappingOrTheFallback) {
    const MacFile f = mac_file();
    struct row {
        const char *input;
        std::string part;
        std::string answer;
        const char *key;
        const char *content_type;
    };
    const row rows[] = {
        {"binhex", binhex_part(f), "", "BINHEX|54455854|74747874|report",
         "Content-type: application/octet-stream; x-mac-type=54455854; x-mac-creator=74747874; name=report\n"},
        {"binhex", binhex_part(f), "image/x-pict", "BINHEX|54455854|74747874|report",
         "Content-type: image/x-pict; name=report\n"},
        // An AppleSingle file whose data fork comes before its name and
        // Finder entries: the engine streams the fork before it knows
        // them, and the header goes out as relabelled at the part start.
        {"applesingle", applefile_part(f), "text/plain", nullptr, "Content-type: APPLICATION/OCTET-STREAM; name=report\n"},
        {"macbinary", macbinary_part(f), "", "MACBINARY|54455854|74747874|report",
         "Content-type: application/octet-stream; x-mac-type=54455854; x-mac-creator=74747874; name=report\n"},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(std::string(w.input) + " " + w.answer);
        mapping_keys.clear();
        mapping_answer = w.answer;
        const result r = convert(mixed(w.part), {.omodes = 0x40, .mapping = record_mapping});
        ASSERT_EQ(r.last, 139);
        if (w.key) {
            ASSERT_EQ(mapping_keys.size(), 1u);
            EXPECT_EQ(mapping_keys[0], w.key);
        } else {
            EXPECT_TRUE(mapping_keys.empty());
        }
        const std::string h = header_of(r.output, std::string(w.content_type).substr(0, 24));
        EXPECT_NE(h.find(w.content_type), std::string::npos) << r.output.substr(0, 2000);
        EXPECT_NE(h.find("Content-disposition: attachment; filename=report\n"), std::string::npos) << h;
        EXPECT_NE(h.find("Content-transfer-encoding: BASE64\n"), std::string::npos) << h;
        // The data fork, decoded by Python's email package.
        vorl::test::TempDir d;
        const parsed p = parse(d, r.output);
        ASSERT_EQ(p.parts.count("1.2"), 1u) << p.listing;
        EXPECT_TRUE(p.parts.at("1.2").body == f.data);
    }
}

// The top-level part with a caller's header: no 96 at the part start; the
// call that has the engine's findings answers 96 (first, before any line),
// and the caller writes the completed header.
TEST(LineMode, TheCallersWaitingHeaderIsCompletedBeforeNinetySix) {
    const MacFile f = mac_file();
    const std::string message = std::string(kTop) + binhex_part(f);
    mapping_answer.clear();
    for (bool caller : {true, false}) {
        SCOPED_TRACE(caller);
        const result r = convert(message, {.omodes = 0x40, .caller_header = caller, .mapping = record_mapping});
        ASSERT_EQ(r.last, 139);
        EXPECT_EQ(r.handovers, caller ? 1 : 0);
        EXPECT_EQ(r.handover_first, caller);
        const std::string h = header_of(r.output, "From: ");
        EXPECT_EQ(h.rfind("From: a@example.com\n", 0), 0u) << h;
        EXPECT_NE(h.find("Content-type: application/octet-stream; x-mac-type=54455854;"), std::string::npos) << h;
        EXPECT_NE(h.find("Content-disposition: attachment; filename=report\n"), std::string::npos) << h;
        vorl::test::TempDir d;
        const parsed p = parse(d, r.output);
        ASSERT_EQ(p.parts.count("1"), 1u) << p.listing;
        EXPECT_TRUE(p.parts.at("1").body == f.data);
    }
}

// A label through the real "mac-to-mime-content-types" mapping of a
// throwaway installation, applied by mm_find_and_apply_mapping.
TEST(LineMode, TheInstallationsMappingLabelsTheData) {
    vorl::test::Installation inst;
    unsetenv("VORL_CONFIG_DATA");
    inst.lay_site_a();
    const std::string mappings = inst.table() + "/mappings";
    inst.write_table("mappings", vorl::test::read_file(mappings) +
                                     "\nMAC-TO-MIME-CONTENT-TYPES\n\n"
                                     "  BINHEX|54455854|74747874|* text/x-mac-$0$Y\n");
    ASSERT_TRUE(vorl::test::start_configuration());
    const MacFile f = mac_file();
    const result r = convert(mixed(binhex_part(f)), {.omodes = 0x40, .mapping = mm_find_and_apply_mapping});
    ASSERT_EQ(r.last, 139);
    EXPECT_NE(r.output.find("Content-type: text/x-mac-report; name=report\n"), std::string::npos)
        << r.output.substr(0, 1500);
    // AppleDouble output labels its data part the same way.
    const result ad = convert(mixed(binhex_part(f)), {.omodes = 0x100, .mapping = mm_find_and_apply_mapping});
    EXPECT_NE(ad.output.find("Content-type: text/x-mac-report; name=report\n"), std::string::npos)
        << ad.output.substr(0, 1500);
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, nullptr);
}

// AppleDouble output, line for line: the part header, then the AppleFile
// part and the data part with their own labels, and the closing boundary,
// all with one fresh boundary unlike the level's.
TEST(LineMode, AppleDoubleOutputIsFramedLineForLine) {
    NEED("python3");
    const MacFile f = mac_file();
    const std::string message = mixed(applefile_part(f));
    const result r = convert(message, {.omodes = 0x100});
    ASSERT_EQ(r.last, 139);
    vorl::test::TempDir d;
    const parsed p = parse(d, r.output);
    ASSERT_EQ(p.parts.count("1.2"), 1u) << p.listing;
    const std::string params = p.parts.at("1.2").params;
    ASSERT_EQ(params.rfind("boundary=", 0), 0u) << params;
    const std::string b = "--" + params.substr(9, params.find(';') == std::string::npos ? std::string::npos
                                                                                        : params.find(';') - 9);
    const std::string outer = "--" + p.parts.at("1").params.substr(9);
    EXPECT_NE(b, outer);
    EXPECT_NE(b.find("DA_LINE_CONVERT"), 0u);
    const std::vector<std::string> all = lines_of(r.output);
    size_t at = 0;
    while (at < all.size() && all[at].rfind("Content-type: multipart/appledouble", 0) != 0) ++at;
    ASSERT_LT(at, all.size()) << r.output;
    while (at < all.size() && !all[at].empty()) ++at;
    // The empty line after the part header, then the framing.
    std::vector<std::string> got(all.begin() + static_cast<long>(at), all.end());
    const std::vector<std::string> head = {"", "", b, "Content-type: application/applefile",
                                           "Content-transfer-encoding: BASE64", ""};
    ASSERT_GT(got.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<long>(head.size())), head);
    size_t second = head.size();
    while (second < got.size() && got[second] != b) ++second;
    ASSERT_LT(second + 5, got.size());
    EXPECT_EQ(got[second - 1], "");
    const std::vector<std::string> data_head = {
        b, "Content-type: application/octet-stream; x-mac-type=54455854; x-mac-creator=74747874; name=report",
        "Content-disposition: attachment; filename=report", "Content-transfer-encoding: BASE64", ""};
    EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<long>(second),
                                       got.begin() + static_cast<long>(second + data_head.size())),
              data_head);
    const std::vector<std::string> end = {"", b + "--", "", outer + "--"};
    ASSERT_GT(got.size(), end.size());
    EXPECT_EQ(std::vector<std::string>(got.end() - static_cast<long>(end.size()), got.end()), end);
    // The header-set format names the structure so.
    const result hs = convert(message, {.omodes = 0x100, .format = da_format_mime_header_set});
    ASSERT_EQ(hs.last, 139);
    EXPECT_NE(hs.output.find("Content-type: multipart/header-set;"), std::string::npos) << hs.output.substr(0, 900);
}

// Text: TEXT/PARAGRAPH (omodes 0x1) and TEXT/PLAIN (0x11) are filled to
// the paragraph margin; FORMAT=FLOWED, and the pairs the engine refuses
// (TEXT to ENRICHED or HTML, ENRICHED or HTML to TEXT), pass unchanged.
TEST(LineMode, TextIsFilledOrLeftAlone) {
    NEED("python3");
    std::string words;
    for (int i = 0; i < 60; ++i) words += "word" + std::to_string(i) + " ";
    words.pop_back();
    const std::string body = words + "\n\nsecond paragraph\n";
    struct row {
        const char *type;
        content_modes_set omodes;
        bool filled;
        const char *out_type;
    };
    const row rows[] = {
        {"text/paragraph", 0x1, true, "text/plain"},
        {"text/plain", 0x11, true, "text/plain"},
        {"text/plain; format=flowed", 0x11, false, "text/plain"},
        {"text/plain", 0x4, false, "text/plain"},
        {"text/plain", 0x8, false, "text/plain"},
        {"text/enriched", 0x1, false, "text/enriched"},
        {"text/html", 0x1, false, "text/html"},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(std::string(w.type) + " " + std::to_string(w.omodes));
        const std::string message = std::string(kTop) + "Content-Type: " + w.type + "\n\n" + body;
        const result r = convert(message, {.omodes = w.omodes, .wrap = 40, .eightbit = 1});
        ASSERT_EQ(r.last, 139);
        vorl::test::TempDir d;
        const parsed p = parse(d, r.output);
        ASSERT_EQ(p.parts.count("1"), 1u) << p.listing;
        EXPECT_EQ(p.parts.at("1").type, w.out_type);
        const std::string out = p.parts.at("1").body;
        if (!w.filled) {
            EXPECT_EQ(out, body);
            EXPECT_EQ(r.output.find("Mode conversion"), std::string::npos);
            continue;
        }
        // Every line within the margin, the words in order, the paragraphs
        // kept apart.
        std::string joined;
        for (const std::string &l : lines_of(out)) {
            EXPECT_LE(l.size(), 40u) << l;
            if (!l.empty()) joined += (joined.empty() ? "" : " ") + l;
        }
        EXPECT_EQ(joined, words + " second paragraph") << out;
        EXPECT_NE(out.find("\n\nsecond paragraph"), std::string::npos) << out;
        EXPECT_GT(lines_of(out).size(), 8u) << out;
        // For a 7-bit destination the filled text goes out encoded, and
        // decodes to the same lines.
        const result seven = convert(message, {.omodes = w.omodes, .wrap = 40, .eightbit = 0});
        ASSERT_EQ(seven.last, 139);
        vorl::test::TempDir d7;
        const parsed p7 = parse(d7, seven.output);
        ASSERT_EQ(p7.parts.count("1"), 1u) << p7.listing;
        EXPECT_EQ(p7.parts.at("1").cte, "quoted-printable");
        std::string unix_text = p7.parts.at("1").body;
        for (size_t cr; (cr = unix_text.find("\r\n")) != std::string::npos;) unix_text.erase(cr, 1);
        EXPECT_EQ(unix_text, out);
    }
}

// Macintosh names hold any byte: a quote, CR LF and NUL in a name do not
// make header lines; the name goes quoted into both labels.
TEST(LineMode, AFileNameCannotInjectHeaderLines) {
    NEED("python3");
    static const char name[] = "a\"b\r\nX-Injected: 1\0z";
    MacFile f = mac_file(std::string(name, sizeof name - 1));
    for (content_modes_set out : {0x40, 0x100}) {
        SCOPED_TRACE(out);
        const std::string part = "Content-Type: application/mac-binhex40\n\n" +
                                 encode(binhex(f), content_encodings(content_encoding_binhex), "x");
        const result r = convert(mixed(part), {.omodes = out});
        ASSERT_EQ(r.last, 139);
        EXPECT_EQ(r.output.find("\nX-Injected"), std::string::npos) << r.output.substr(0, 1500);
        vorl::test::TempDir d;
        const parsed p = parse(d, r.output);
        EXPECT_EQ(p.listing.find("x-injected"), std::string::npos) << p.listing;
        EXPECT_EQ(p.listing.find("defect"), std::string::npos) << p.listing;
        const std::string leaf = out == 0x40 ? "1.2" : "1.2.2";
        ASSERT_EQ(p.parts.count(leaf), 1u) << p.listing;
        EXPECT_NE(p.parts.at(leaf).params.find("name=a\"bX-Injected: 1z"), std::string::npos) << p.listing;
        EXPECT_TRUE(p.parts.at(leaf).body == f.data);
    }
}

// The boundary lines of an AppleDouble input.
TEST(LineMode, AppleDoubleBoundaryLines) {
    da_line_context c{};
    initstrings(&c.mode_boundary, "--ad-inner");
    const struct {
        const char *line;
        rp_replyval read;
        int32_t want;
    } rows[] = {
        {"--ad-inner\n", 9, 1},   {"--ad-inner  \t\n", 9, 1}, {"--ad-inner--\n", 9, -1},
        {"--ad-inner-- \n", 9, -1}, {"--ad-innerx\n", 9, 0},    {"--\n", 9, 0},
        {"--ad-inne\n", 9, 0},    {"--ad-inner\n", 139, 0},   {"x--ad-inner\n", 9, 0},
    };
    for (const auto &w : rows) {
        bigvstring l = vorl::test::big(w.line);
        const int32_t length = l.length;
        EXPECT_EQ(da_line_check_boundary(&c, &l, w.read), w.want) << w.line;
        EXPECT_EQ(l.length, length);
    }
}

// A mode conversion replaces Content-MD5 by a comment naming it; an engine
// failure is reported on the debug stream and ends the conversion with a
// failure at the end of the part rather than as a whole message.
TEST(LineMode, DigestCommentAndEngineFailure) {
    const MacFile f = mac_file();
    const std::string part = "Content-Type: application/applefile\nContent-MD5: Q2hlY2sgSW50ZWdyaXR5IQ==\n"
                             "Content-Transfer-Encoding: base64\n\n" + b64(applefile(f, true));
    const result r = convert(mixed(part), {.omodes = 0x100});
    ASSERT_EQ(r.last, 139);
    EXPECT_NE(r.output.find("Content-comments: Mode conversion removed Content-MD5: Q2hlY2sgSW50ZWdyaXR5IQ==\n"),
              std::string::npos);
    EXPECT_EQ(r.output.find("\nContent-MD5: Q2hl"), std::string::npos);
    vorl::test::debug_capture capture;
    ASSERT_NE(capture.file, nullptr);
    const std::string broken = "Content-Type: application/applefile\nContent-Transfer-Encoding: base64\n\n" +
                               b64(std::string(40, 'x'));
    const result bad = convert(mixed(broken), {.omodes = 0x40});
    EXPECT_EQ(bad.last, 201);
    EXPECT_EQ(bad.after_end, 139);  // the lines still waiting are dropped
    EXPECT_NE(capture.text().find("Mode conversion error: "), std::string::npos) << capture.text();
    // Nothing of the failed part or after it is delivered, with the
    // caller's header waiting too.
    EXPECT_EQ(bad.output.find("--\n", bad.output.rfind("--Boundary_(ID_")), std::string::npos) << bad.output;
    const result top = convert(std::string(kTop) + broken, {.omodes = 0x40, .caller_header = true});
    EXPECT_EQ(top.last, 201);
    EXPECT_EQ(top.handovers, 0);
}

// GMime reads every converted message to the same part tree as Python's
// email package (tests/peers/gmime_parts.c and python_parts.py print it),
// with the types the conversion gave.
TEST(LineMode, GMimeAndPythonReadTheOutputAlike) {
    const std::string gmime = std::string(VORL_BINARY_DIR) + "/tests/peers/gmime_parts";
    ASSERT_EQ(access(gmime.c_str(), X_OK), 0) << gmime << " is not built (the peers target gmime_parts)";
    NEED("python3");
    const MacFile f = mac_file();
    const std::string block = "Content-Type: application/octet-stream; x-mac-type=54455854; "
                              "x-mac-creator=74747874\nContent-Transfer-Encoding: base64\n\n" + b64(f.data);
    struct row {
        std::string part;
        content_modes_set omodes;
        std::vector<std::string> types;  // of the parts after 1 and 1.1
    };
    const row rows[] = {
        {applefile_part(f), 0x100, {"multipart/appledouble", "application/applefile", "application/octet-stream"}},
        {binhex_part(f), 0x100, {"multipart/appledouble", "application/applefile", "application/octet-stream"}},
        {macbinary_part(f), 0x80, {"application/applefile"}},
        {appledouble_part(f), 0x200, {"application/mac-binhex40"}},
        {appledouble_part(f), 0x400, {"application/macbinary"}},
        {block, 0x200, {"application/mac-binhex40"}},
        {binhex_part(f), 0x40, {"application/octet-stream"}},
        {"Content-Type: text/paragraph\n\n" + std::string(300, 'x') + " tail\n", 0x1, {"text/plain"}},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.types[0] + " " + std::to_string(w.omodes));
        const result r = convert(mixed(w.part), {.omodes = w.omodes, .wrap = 72});
        ASSERT_EQ(r.last, 139);
        vorl::test::TempDir d;
        spill(d.file("m.eml"), r.output);
        const std::string g = sh(gmime + " " + d.file("m.eml"));
        const std::string py = sh("python3 " + source("tests/peers/python_parts.py") + " " + d.file("m.eml"));
        EXPECT_EQ(g, py);
        EXPECT_EQ(g.find("error"), std::string::npos) << g;
        std::vector<std::string> types;
        for (const std::string &l : lines_of(g)) {
            std::istringstream f(l);
            std::string depth, index, type;
            f >> depth >> index >> type;
            if (depth != "#" && index != "1" && index != "1.1") types.push_back(type);
        }
        EXPECT_EQ(types, w.types) << g;
    }
}

// An AppleDouble input whose data part carries no transfer encoding: the
// header part is decoded, the data part read as it stands.
// The descriptions of the inner parts of an AppleDouble input are passed
// over with them: the part after it gets its own (its digest), whether
// the AppleDouble part is converted or refused.
TEST(LineMode, ThePartAfterAnAppleDoubleInputKeepsItsDescription) {
    const MacFile f = mac_file();
    // Also a malformed one of a single inner part, and one the walk keeps
    // whole because it is opaque.
    const std::string single = "Content-Type: multipart/appledouble; boundary=\"q\"\n\n--q\n"
                               "Content-Type: application/applefile\nContent-Transfer-Encoding: base64\n\n" +
                               b64(applefile(f, false)) + "--q--\n";
    const std::string opaque = "Content-Type: multipart/appledouble; boundary=\"q\"\n"
                               "Content-Transfer-Encoding: x-deflate-base64\n\n--q\n\nzz\n--q--\n";
    for (const std::string &ad : {appledouble_part(f), single, opaque}) {
        for (content_modes_set out : {0x400, 0x80}) {
            SCOPED_TRACE(out);
            const std::string message = mixed(ad + "--outer\nContent-Type: text/plain\n\nhello\n");
            const result r = convert(message, {.omodes = out});
            ASSERT_EQ(r.last, 139);
            size_t n = 0;
            for (size_t at = 0; (at = r.output.find("Content-MD5: r1WXwpRnqWUjpweHwxn02w==\n", at)) != std::string::npos;
                 ++at)
                ++n;
            EXPECT_EQ(n, 2u) << r.output.substr(r.output.size() - 600);
        }
    }
}

TEST(LineMode, AppleDoubleInputSwitchesBackForAPlainDataPart) {
    NEED("macsave");
    NEED("python3");
    MacFile f = mac_file();
    f.data.clear();
    for (int i = 0; i < 300; ++i) f.data += "line " + std::to_string(i) + " of the data fork\n";
    const std::string part = "Content-Type: multipart/appledouble; boundary=\"ad-inner\"\n\n--ad-inner\n"
                             "Content-Type: application/applefile\nContent-Transfer-Encoding: base64\n\n" +
                             b64(applefile(f, false)) + "--ad-inner\nContent-Type: text/plain\n\n" + f.data +
                             "--ad-inner--\n";
    const result r = convert(mixed(part), {.omodes = 0x400});
    ASSERT_EQ(r.last, 139);
    vorl::test::TempDir d;
    const parsed p = parse(d, r.output);
    ASSERT_EQ(p.parts.count("1.2"), 1u) << p.listing;
    EXPECT_EQ(p.parts.at("1.2").type, "application/macbinary");
    spill(d.file("in.bin"), p.parts.at("1.2").body);
    sh("cd " + d.path() + " && mkdir m && cd m && macsave -3 < ../in.bin");
    // No boundary or header line reached the data fork.
    EXPECT_EQ(slurp(d.file("m/report.data")), f.data);
    EXPECT_TRUE(slurp(d.file("m/report.rsrc")) == f.rsrc);
}

// The transfer encodings of a mode conversion: the part's statistics are
// no guide; the output is encoded unless it is TEXT, a coded part is
// always decoded, BinHex input is decoded from X-BINHEX, and a multipart
// given to the engine is not merely decoded.
TEST(LineMode, EncodingChoiceOfAModeConversion) {
    constexpr content_encodings NONE = 0, B7 = 2, QP = 3, B64 = 7, UUE = 11, HQX = 15;
    constexpr content_modes TEXT = content_mode_text, RECORD = content_mode_record, AS = content_mode_applesingle,
                            AD = content_mode_appledouble, BH = content_mode_binhex, BL = content_mode_block;
    const struct {
        const char *name;
        content_encodings encoding;
        content_modes in, out;
        bool text, multipart;
        int32_t limit, eightbit;
        content_encodings oencoding;
        content_encodings decode, encode, label;
        da_encoding_reason reason;
    } rows[] = {
        {"AppleSingle in BASE64 to AppleDouble", B64, AS, AD, false, false, -1, 1, 0, B64, B64, B64,
         da_reason_multiple_factors},
        {"BinHex text to AppleDouble", NONE, BH, AD, false, false, -1, 1, 0, HQX, B64, B64,
         da_reason_multiple_factors},
        {"bare data in BASE64 to BinHex", B64, BL, BH, false, false, 80, 0, 0, B64, HQX, HQX, da_reason_output_mode},
        {"AppleDouble multipart to BinHex", NONE, AD, BH, false, true, 80, 0, 0, NONE, HQX, HQX,
         da_reason_output_mode},
        {"a forced encoding wins", B64, AS, AD, false, false, 80, 0, UUE, B64, UUE, UUE,
         da_reason_output_encoding},
        {"paragraphs to TEXT, no limits", NONE, RECORD, TEXT, true, false, -1, 1, 0, NONE, B7, B7, da_reason_plain},
        {"paragraphs to TEXT, seven bits", NONE, RECORD, TEXT, true, false, 80, 0, 0, NONE, QP, QP,
         da_reason_multiple_factors},
        {"QP paragraphs decoded for the engine", QP, RECORD, TEXT, true, false, -1, 1, 0, QP, B7, B7,
         da_reason_plain},
    };
    da_describe d{};
    d.printable_char_count = 100;
    d.max_line_length = 60;
    d.line_count = 2;
    d.chars_used.count = 8;
    for (const auto &w : rows) {
        SCOPED_TRACE(w.name);
        da_encoding_inputs in{};
        in.encoding = w.encoding;
        in.describe = &d;
        in.max_line_length = w.limit;
        in.eightbit = w.eightbit;
        in.oencoding = w.oencoding;
        in.format = da_format_mime;
        in.multipart = w.multipart;
        in.do_text = w.text;
        in.do_mode = true;
        in.mode_in = w.in;
        in.mode_out = w.out;
        da_encoding_choice out;
        da_line_choose_encoding(&in, &out);
        EXPECT_EQ(out.do_decode, w.decode);
        EXPECT_EQ(out.do_encode, w.encode);
        EXPECT_EQ(out.label, w.label);
        EXPECT_EQ(out.reason, w.reason);
        EXPECT_FALSE(out.opaque);
    }
}

}  // namespace
