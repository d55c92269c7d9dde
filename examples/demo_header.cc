// demo_header.cc - the header model: a header pushed in pieces, its lines
// shown by type and in the order read, a header option file read and
// written back, the header written out folded under that file, and a
// display name encoded into encoded words and decoded back.
//
// Called by the demo's main after the installation is written (the table
// directory holds the option file).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vorl/header/model.h"
#include "vorl/header/options.h"
#include "vorl/header/encoded_words.h"
#include "vorl/header/reader.h"
#include "vorl/header/writer.h"
#include "vorl/util/strings.h"

namespace {

std::string text_of(const he_line_buffer *l) {
    std::string s(l->ltext.body, static_cast<size_t>(l->ltext.length));
    for (const bigvstringl *o = l->lover; o != nullptr; o = o->link)
        s.append(o->val.body, static_cast<size_t>(o->val.length));
    return s;
}

std::string label_of(he_line_types t) {
    if (t >= he_xother) return t == he_xother ? "(X- catch-all)" : t == he_other ? "(other)" : "(Content- catch-all)";
    return std::string(he_text_labels[t].body, static_cast<size_t>(he_text_labels[t].length));
}

const char kMessageHeader[] =
    "Received: from mail.example.org by relay.example.com;\r\n"
    "    Sat, 26 Dec 2026 10:00:00 +0100\r\n"
    "From: \"Ann  Example\" <ann@example.org>\r\n"
    "To: bob@example.com,\r\n"
    "    carol@example.com\r\n"
    "Subject: quarterly\r\n"
    "  figures\r\n"
    "X-Mailer: demo 1.0\r\n"
    "Content-Type: text/plain; charset=us-ascii\r\n"
    "X-Unknown-Thing: kept whole\r\n"
    "Received: from laptop by mail.example.org; Sat, 26 Dec 2026 09:59:58 +0100\r\n";

void push_header(he_header header) {
    std::printf("Header model\n");
    he_init_header(header);
    he_state *state = nullptr;
    // Pushed seven bytes at a time, as text arrives from a connection.
    const int total = static_cast<int>(sizeof(kMessageHeader) - 1);
    for (int at = 0; at < total; at += 7) {
        int n = total - at < 7 ? total - at : 7;
        he_push_header(&state, header, kMessageHeader + at, at + n == total ? -n : n);
    }
    std::free(state);
    std::printf("  pushed %d bytes in pieces of 7; lines in the order read:\n", total);
    for (const he_line_buffer *l = header[he_weave_first]; l != nullptr; l = l->lwnex) {
        if (l->ltype == he_other && l->ltext.length == 0) continue;  // the parse's empty start line
        std::printf("    %-22s %s\n", label_of(l->ltype).c_str(), text_of(l).c_str());
    }
    std::printf("  by type, in writing order:\n");
    for (int i = 0; i < HE_LINE_TYPES; ++i) {
        he_line_types t = he_output_order[i];
        int count = 0;
        for (const he_line_buffer *l = header[t]; l != nullptr; l = l->lnext)
            if (l->ltext.length != 0) ++count;
        if (count != 0)
            std::printf("    %-22s %d line%s (rewrite code %d)\n", label_of(t).c_str(), count, count == 1 ? "" : "s",
                        static_cast<int>(he_get_rewrite_flags(t)));
    }
}

// Each written line as it comes, without its LF.
rp_replyval show_line(void *, const bigvstring *line, da_flags) {
    std::printf("    | %.*s\n", line->length > 0 ? line->length - 1 : 0, line->body);
    return 9;
}

he_header_options *option_file(const std::string &root) {
    const std::string path = root + "/table/demo_headers.opt";
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return nullptr;
    std::fputs("! how the demo channel writes headers\n"
               "X-OTHERS: MAXIMUM=0\n"
               "Received: PRECEDENCE=-1, MAXIMUM=2\n"
               "From: PRECEDENCE=0\n"
               "To: MAXLINES=3, LINELENGTH=30\n"
               "Organization: FILL=\"Example, Inc.\"\n",
               f);
    std::fclose(f);
    vstring name;
    initstrings(&name, "VORL_TABLE:demo_headers.opt");
    he_header_options *opts = nullptr;
    rp_replyval rc = he_read_options_file(&name, &opts);
    std::printf("  header option file read: reply %d; precedences %d to %d, FILL or ADD: %s\n", rc,
                opts ? opts->minprec : 0, opts ? opts->maxprec : 0, opts && opts->filladd ? "yes" : "no");
    if (opts == nullptr) return nullptr;
    std::printf("  written back:\n");
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    if (out != nullptr) {
        he_write_options(out, opts);
        std::fclose(out);
        for (char *line = std::strtok(text, "\n"); line != nullptr; line = std::strtok(nullptr, "\n"))
            std::printf("    %s\n", line);
        std::free(text);
    }
    return opts;
}

void write_header(he_header header, he_header_options *opts) {
    std::printf("  the header written under that file (lines of 80, To: folded at 30):\n");
    rp_replyval rc = he_write_aligned_header(header, 80, 20, 0, opts, nullptr, show_line);
    std::printf("  writer reply %d\n", rc);
}

void encoded_words() {
    std::printf("Encoded words\n");
    vstring name, encoded, decoded, charset, language;
    initstrings(&name, "J\xC3\xBCrgen M\xC3\xBCller-Szab\xC3\xB3");
    initstrings(&charset, "UTF-8");
    initstrings(&language, "");
    he_encode_vstring(&name, &encoded, &charset, &language, TRUE);
    std::printf("  %-26s %.*s\n", "display name:", name.length, name.body);
    std::printf("  %-26s %.*s\n", "encoded word by word:", encoded.length, encoded.body);
    he_decode_vstring(&encoded, &decoded, &charset, &charset);
    std::printf("  %-26s %.*s\n", "decoded back:", decoded.length, decoded.body);
}

}  // namespace

void demo_headers(const std::string &root) {
    he_header header;
    push_header(header);
    he_header_options *opts = option_file(root);
    write_header(header, opts);
    he_dispose_options(&opts);
    he_dispose_header(header);
}

// After the character-set database is loaded (the encoder asks it where
// a character may be broken).
void demo_encoded_words() { encoded_words(); }
