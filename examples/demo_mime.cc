// demo_mime.cc - a real message walked as a tree of MIME parts: each part
// with its depth, its type and, for a leaf, how many lines and bytes of
// text the walk delivers (still in the part's own encoding); then the same
// message analysed once as a whole: for every part its depth and type, and
// for a leaf its line count, longest line, byte classes and the MD5 of its
// decoded body in Content-MD5 form; then the message converted line by
// line for a destination that takes 7-bit lines of at most 80 columns,
// its ISO-8859-1 text relabelled to UTF-8 on the way (when the character
// sets load): 8-bit text and long lines go out in quoted-printable, each
// container gets a fresh boundary.  The converted text is shown for a
// message that holds 8-bit bytes or longer lines; for the others only its
// size.  A message with a Macintosh attachment (BinHex, AppleSingle,
// MacBinary) is converted once more with AppleDouble as the output mode:
// the result is walked again to show its structure, and the AppleDouble
// part's first lines are printed.  A message with a part whose
// "Content-service:" line names "upper" is converted with that service as
// a command: demo_service.sh beside the message file, run by the
// converter in a private scratch directory with the envelope beside the
// part; its result (the part in upper case) replaces the part.

#include <stdlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "vorl/charset/database.h"
#include "vorl/config/conversion_match.h"
#include "vorl/charset/lookup.h"
#include "vorl/header/model.h"
#include "vorl/mime/describe.h"
#include "vorl/mime/line_convert.h"
#include "vorl/mime/lookaside.h"
#include "vorl/util/encdec.h"
#include "vorl/util/options.h"
#include "vorl/mime/walk.h"
#include "vorl/util/strings.h"

namespace {

// The message text, delivered one line at a time with its line feed.
struct message_source {
    std::string text;
    size_t pos = 0;
};

rp_replyval read_line(void *context, bigvstring *line, da_flags *flags) {
    auto *m = static_cast<message_source *>(context);
    *flags = 0;
    line->length = 0;
    if (m->pos >= m->text.size()) return 139;
    size_t end = m->text.find('\n', m->pos);
    end = end == std::string::npos ? m->text.size() : end + 1;
    size_t n = std::min<size_t>(end - m->pos, BIGVSTRING_CAPACITY);
    std::memcpy(line->body, m->text.data() + m->pos, n);
    line->length = static_cast<int32_t>(n);
    m->pos = end;
    return 9;
}

std::string lower(const vstring &v) {
    std::string s(v.body, static_cast<size_t>(v.length));
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// "type/subtype" in lower case; when the part names none, text/plain for
// a leaf and the older convention's container for a structured part.
std::string type_of(const vstring &ctype, const vstring &csubtype, bool leaf) {
    std::string type = lower(ctype);
    if (csubtype.length > 0) type += "/" + lower(csubtype);
    return !type.empty() ? type : leaf ? "text/plain" : "(container of attachments)";
}

// Prints the part the walk has just entered and, for a container, every
// part inside it; then leaves the part.
void show_part(da_context *walk, message_source *m, int depth, da_part kind) {
    const da_level *level = walk->level_bottom;
    std::printf("  %*s%s", 2 * depth, "", type_of(level->ctype, level->csubtype, kind == da_part_monolithic).c_str());
    if (kind == da_part_monolithic) {
        bigvstring line;
        da_flags flags = 0;
        long lines = 0, bytes = 0;
        while (da_rtxt(walk, &line, &flags, m, read_line) < 128) {
            ++lines;
            bytes += line.length;
        }
        std::printf("  (%ld lines, %ld bytes)\n", lines, bytes);
    } else {
        std::printf("\n");
        da_part inner;
        while (da_down(walk, m, read_line, &inner) == 9) show_part(walk, m, depth + 1, inner);
    }
    da_up(walk, m, read_line);
}

// True when the text holds an 8-bit byte or a line longer than 80 bytes.
bool needs_seven_bit_conversion(const std::string &text) {
    size_t column = 0;
    for (unsigned char ch : text) {
        if (ch >= 128) return true;
        column = ch == '\n' ? 0 : column + 1;
        if (column > 80) return true;
    }
    return false;
}

// Every ISO-8859-1 text part of the analysis relabelled to UTF-8; how many.
int relabel_latin1(da_describe *first) {
    vstring name, value, utf8;
    initstrings(&name, "CHARSET");
    initstrings(&utf8, "UTF-8");
    const int32_t utf8_index = ch_find_charset(&utf8);
    int relabelled = 0;
    for (da_describe *d = first; d != nullptr && utf8_index > 0; d = d->next) {
        option *head = d->cparameters;
        value.length = 0;
        if (d->is_structured != da_part_monolithic || !head || !get_option_string(&head, &name, &value)) continue;
        if (lower(value) != "iso-8859-1") continue;
        copyvstring(&d->new_charset_name, &utf8);
        d->new_charset_index = utf8_index;
        ++relabelled;
    }
    return relabelled;
}

// Converts the message for a 7-bit destination of 80 columns with the
// analysis' descriptions and merge list, and prints the result.
void convert_for_seven_bit(message_source *m, da_describe *first) {
    static const bool header_caches = (he_init_lookaside_caches(), true);
    (void)header_caches;
    const bool show = needs_seven_bit_conversion(m->text);
    const bool charsets = ch_init() == 9;
    const int relabelled = charsets ? relabel_latin1(first) : 0;
    m->pos = 0;
    da_line_context converter;
    vstring no_default;
    no_default.length = 0;
    rp_replyval s = da_line_init(&converter, m, nullptr, read_line, da_null_rewrite_header, nullptr, nullptr, nullptr,
                                 first, first ? first->merge : nullptr, 0, 0, 80, 0, 0, &no_default, -1, FALSE,
                                 da_message_keep, da_multipart_keep, 0, 7, 0, da_format_mime, 0, 0, 0);
    std::string out;
    long lines = 0;
    if (s == 9) {
        bigvstring line;
        da_flags flags = 0;
        while ((s = da_line_convert(&converter, m, read_line, da_null_rewrite_header, nullptr, &line, &flags)) < 128) {
            out.append(line.body, static_cast<size_t>(line.length));
            if (flags == 0 && (line.length == 0 || line.body[line.length - 1] != '\n')) out += '\n';
            ++lines;
        }
    }
    da_line_end(&converter);
    if (charsets) ch_end();
    size_t longest = 0, column = 0;
    bool seven_bit = true;
    for (unsigned char ch : out) {
        if (ch >= 128) seven_bit = false;
        column = ch == '\n' ? 0 : column + 1;
        longest = std::max(longest, column);
    }
    std::printf("Converted for a 7-bit destination of 80 columns (result %d%s): %ld lines, %zu bytes, %s, "
                "longest line %zu\n",
                s, s == 139 ? ", the end" : "", lines, out.size(), seven_bit ? "7-bit" : "NOT 7-bit", longest);
    if (relabelled > 0) std::printf("  %d ISO-8859-1 text part(s) relabelled to UTF-8\n", relabelled);
    if (!show) {
        std::printf("  (the message was 7-bit with lines within 80 columns already; not shown)\n\n");
        return;
    }
    std::printf("----\n%s----\n\n", out.c_str());
}

// One whole conversion for a 7-bit destination of 80 columns into out,
// with the content modes and the pump given; the envelope is set after
// set-up, as the enqueue engine sets it.  The last value.
rp_replyval convert_lines(message_source *m, da_describe *first, content_modes_set modes, da_pump_routine pump,
                          std::string *out, long *lines) {
    m->pos = 0;
    da_line_context converter;
    vstring no_default;
    no_default.length = 0;
    rp_replyval s = da_line_init(&converter, m, nullptr, read_line, da_null_rewrite_header, pump, nullptr, nullptr,
                                 first, first ? first->merge : nullptr, 0, 0, 80, 0, 0, &no_default, -1, FALSE,
                                 da_message_keep, da_multipart_keep, 0, 7, 0, da_format_mime, 0, modes, 0);
    initstrings(&converter.envelope_from, "demo@example.com");
    static const char recipients[] = "desk@example.org, archive@example.org";
    biginitstring(&converter.envelope_to_text, recipients, static_cast<int32_t>(sizeof recipients - 1));
    *lines = 0;
    if (s == 9) {
        bigvstring line;
        da_flags flags = 0;
        while ((s = da_line_convert(&converter, m, read_line, da_null_rewrite_header, pump, &line, &flags)) < 128) {
            out->append(line.body, static_cast<size_t>(line.length));
            if (flags == 0 && (line.length == 0 || line.body[line.length - 1] != '\n')) *out += '\n';
            ++*lines;
        }
    }
    da_line_end(&converter);
    return s;
}

// The parts of the text as the walk sees them.
void show_structure(const std::string &text) {
    message_source again{text};
    da_context *walk = nullptr;
    da_init(&walk, nullptr, FALSE, 0);
    da_part kind;
    if (da_down(walk, &again, read_line, &kind) == 9) show_part(walk, &again, 0, kind);
    da_end(&walk);
}

bool is_macintosh(const std::string &type) {
    return type == "application/mac-binhex40" || type == "application/applefile" ||
           type == "application/macbinary" || type == "application/x-macbinary";
}

// The Macintosh attachments converted to AppleDouble: the structure of the
// result and its AppleDouble level's first lines.
void convert_to_appledouble(message_source *m, da_describe *first) {
    bool macintosh = false;
    for (const da_describe *d = first; d != nullptr; d = d->next)
        if (d->is_structured == da_part_monolithic && is_macintosh(type_of(d->ctype, d->csubtype, true)))
            macintosh = true;
    if (!macintosh) return;
    std::string out;
    long lines = 0;
    const rp_replyval s = convert_lines(m, first, content_modes_set(1) << content_mode_appledouble, nullptr, &out,
                                        &lines);
    std::printf("Converted with the Macintosh attachment as AppleDouble (result %d%s): %ld lines, %zu bytes\n",
                s, s == 139 ? ", the end" : "", lines, out.size());
    show_structure(out);
    std::string folded = out;
    for (char &c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = folded.find("content-type: multipart/appledouble");
    if (at == std::string::npos) {
        std::printf("  (no AppleDouble part in the result)\n\n");
        return;
    }
    std::printf("  The AppleDouble part's first lines:\n----\n");
    size_t from = at;
    for (int n = 0; n < 30 && from < out.size(); ++n) {
        const size_t nl = out.find('\n', from);
        const size_t end = nl == std::string::npos ? out.size() : nl + 1;
        std::printf("%s", out.substr(from, end - from).c_str());
        from = end;
    }
    std::printf("...\n----\n");
    // The data part's body decoded again: the file's data fork.
    const size_t data_type = folded.find("content-type: application/octet-stream", at);
    const size_t body = data_type == std::string::npos ? data_type : out.find("\n\n", data_type);
    const size_t end = body == std::string::npos ? body : out.find("\n--", body + 2);
    if (end == std::string::npos) {
        std::printf("  (no data part in the AppleDouble part)\n\n");
        return;
    }
    static encdec_type decoder;
    encdec_init(&decoder, FALSE, content_encodings(content_encoding_base64), encdec_term_NONE, 0, nullptr);
    std::string fork;
    auto collect = [](void *context, const bigvstring *block, int32_t) {
        static_cast<std::string *>(context)->append(block->body, static_cast<size_t>(block->length));
    };
    std::istringstream data_lines(out.substr(body + 2, end - body - 2));
    bigvstring line;
    for (std::string l; std::getline(data_lines, l);) {
        line.length = static_cast<int32_t>(std::min<size_t>(l.size(), BIGVSTRING_CAPACITY));
        std::memcpy(line.body, l.data(), static_cast<size_t>(line.length));
        decode_bigvstring(&line, FALSE, &fork, collect, &decoder);
    }
    line.length = 0;
    decode_bigvstring(&line, TRUE, &fork, collect, &decoder);
    std::printf("  The data fork, decoded from the data part (%zu bytes; its line ends are carriage returns):\n",
                fork.size());
    std::string shown = "    ";
    for (char c : fork) shown += c == '\r' ? std::string("\n    ") : std::string(1, c);
    while (!shown.empty() && (shown.back() == ' ' || shown.back() == '\n')) shown.pop_back();
    std::printf("%s\n", shown.c_str());
}

// A list cell holding text, its kind in the index (2 a command).
vstringl *service_cell(const std::string &text, intptr_t kind) {
    vstringl *c = nullptr;
    new_vstringl_cache(&c);
    c->link = c->prev = nullptr;
    c->index = reinterpret_cast<void *>(kind);
    initstring(&c->val, text.data(), static_cast<int32_t>(text.size()));
    return c;
}

// The parts whose "Content-service:" line names "upper" get the demo's
// service command (demo_service.sh beside the message, run by /bin/sh);
// the converted message is printed.
void convert_with_service(message_source *m, da_describe *first, const char *message_path) {
    const std::string dir = [&] {
        char full[PATH_MAX];
        if (!realpath(message_path, full)) return std::string(".");
        std::string f = full;
        return f.substr(0, f.rfind('/'));
    }();
    const std::string command = "/bin/sh " + dir + "/demo_service.sh 'SERVICE'";
    int named = 0;
    for (da_describe *d = first; d != nullptr; d = d->next) {
        bool upper = false;
        for (const vstringl *v = d->cservices; v != nullptr; v = v->link)
            if (lower(v->val) == "upper") upper = true;
        if (!upper) continue;
        d->new_service_names = service_cell("upper", 0);
        d->new_service_commands = service_cell(command, 2);
        ++named;
    }
    if (named == 0) return;
    std::string out;
    long lines = 0;
    const rp_replyval s = convert_lines(m, first, 0, mm_pumpvstring, &out, &lines);
    std::printf("Converted with the service \"upper\" (%s) on %d part(s) (result %d%s): %ld lines\n----\n%s----\n\n",
                command.c_str(), named, s, s == 139 ? ", the end" : "", lines, out.c_str());
}

}  // namespace

void demo_mime(const char *message_path) {
    std::ifstream in(message_path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
        std::printf("MIME walk: cannot read %s\n\n", message_path);
        return;
    }
    message_source m{text.str()};
    da_init_lookaside_caches();
    da_context *walk = nullptr;
    da_init(&walk, nullptr, FALSE, 0);
    std::printf("MIME walk of %s (%zu bytes):\n", message_path, m.text.size());
    da_part kind;
    if (da_down(walk, &m, read_line, &kind) == 9) show_part(walk, &m, 0, kind);
    da_end(&walk);
    std::printf("\n");

    // A description for every part, statistics, the MD5 of every part.
    m.pos = 0;
    da_describe *first = nullptr, *last = nullptr;
    vstringl *digests = nullptr;
    const vstring empty = {};
    const rp_replyval s = da_gmessage(&first, &last, &digests, FALSE, 256, TRUE, 32, 80, nullptr, &empty, &empty,
                                      &empty, &empty, &empty, &empty, &empty, &empty, da_message_keep,
                                      da_multipart_keep, 0, 0, 0, 0, 0, 0, 0, &m, read_line, nullptr, nullptr,
                                      nullptr, 0);
    std::printf("Message analysis of %s (result %d):\n", message_path, s);
    for (const da_describe *d = first; d != nullptr; d = d->next) {
        std::printf("  %*s%s", 2 * d->level_count, "", type_of(d->ctype, d->csubtype, d->is_structured == da_part_monolithic).c_str());
        if (d->is_structured == da_part_monolithic)
            std::printf("  %d lines, longest %d, bytes %d/%d/%d (low/printable/high), MD5 %.*s", d->line_count,
                        d->max_line_length, d->low_char_count, d->printable_char_count, d->high_char_count,
                        d->digest.length, d->digest.body);
        std::printf("\n");
    }
    int merged = 0;
    for (const da_merge *c = first ? first->merge : nullptr; c != nullptr; c = c->next) ++merged;
    std::printf("  %d single-part levels to merge\n\n", merged);
    convert_for_seven_bit(&m, first);
    convert_to_appledouble(&m, first);
    convert_with_service(&m, first, message_path);
    da_dispose_describe_list(&first);
    dispose_vstringl_list(&digests);
}
