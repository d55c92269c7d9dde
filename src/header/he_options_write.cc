// he_options_write.cc - writing the settings of a header option record
// back as option-file text.
//
// Interface (options.h): he_write_options, he_write_options_file.
//
// One header line per type whose settings differ from the defaults: the
// type's label ("X-Other:", "CONTENT-OTHER:" and "Other:" for the
// catch-alls), then the numeric items that differ, in the order
// PRECEDENCE, MAXIMUM, MAXLINES, CUTLINES, MAXCHARS, GROUP, EUDORA,
// LINELENGTH, EMPHASIS, each one " NAME=" and the number in decimal, a
// comma before every item but the first.  Then one continuation line per
// FILL, ADD and RELABEL text, in that order: a blank, a comma when any item
// came before it, "NAME=" and the text in double quotes.  Other options are
// not written.
//
// The reader keeps every character inside quotes, a backslash included, and
// expands tailor references in every line it reads.  So a text is written
// to read back as it stands: a double quote as "\"" (close the quote, a
// literal quote outside, reopen), a backslash as it is, and every "&/" as
// "&//", which the reader turns back into "&/".  A text is cut before its
// first line feed, which no line of the file can hold.
//
// Diagnostics: he_write_options_file returns 169 when the file cannot be
// created and 168 when writing it failed.
#include <cstdio>
#include <string>
#include <string_view>

#include "header/he_options_internal.h"
#include "vorl/os/files.h"

namespace {

bool is_default(const he_header_display &d) {
    const he_header_display def = vorl::header::default_display();
    return d.precedence == def.precedence && d.maximum == def.maximum && d.maxlines == def.maxlines &&
           d.cutlines == def.cutlines && d.maxchars == def.maxchars && d.emphasis == def.emphasis &&
           d.fillin == nullptr && d.addin == nullptr && d.relabel == nullptr && !d.group &&
           d.eudora == def.eudora && d.linelength == def.linelength;
}

std::string_view label_of(int type) {
    switch (type) {
        case he_xother: return "X-Other:";
        case he_contentother: return "CONTENT-OTHER:";
        case he_other: return "Other:";
        default: {
            const headervstring &l = he_text_labels[type];
            return {l.body, static_cast<size_t>(l.length)};
        }
    }
}

void put_quoted(std::string &out, const vstring &text) {
    std::string_view t(text.body, static_cast<size_t>(text.length < 0 ? 0 : text.length));
    t = t.substr(0, t.find('\n'));
    out += '"';
    for (size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '"')
            out += "\"\\\"\"";
        else if (c == '&' && i + 1 < t.size() && t[i + 1] == '/')
            out += "&//", ++i;
        else
            out += c;
    }
    out += '"';
}

// The text of one type's lines.
std::string type_lines(int type, const he_header_display &d) {
    const he_header_display def = vorl::header::default_display();
    std::string out(label_of(type));
    int items = 0;
    auto item = [&](const char *name, int32_t value, int32_t unset) {
        if (value == unset) return;
        if (items++ > 0) out += ',';
        out += name;
        out += std::to_string(value);
    };
    item(" PRECEDENCE=", d.precedence, def.precedence);
    item(" MAXIMUM=", d.maximum, def.maximum);
    item(" MAXLINES=", d.maxlines, def.maxlines);
    item(" CUTLINES=", d.cutlines, def.cutlines);
    item(" MAXCHARS=", d.maxchars, def.maxchars);
    item(" GROUP=", d.group ? 1 : 0, 0);
    item(" EUDORA=", d.eudora, def.eudora);
    item(" LINELENGTH =", d.linelength, def.linelength);
    item(" EMPHASIS=", d.emphasis, def.emphasis);
    out += '\n';
    auto texts = [&](const char *name, const vstringl *list) {
        for (; list != nullptr; list = list->link) {
            out += ' ';
            if (items++ > 0) out += ',';
            out += name;
            put_quoted(out, list->val);
            out += '\n';
        }
    };
    texts("FILL=", d.fillin);
    texts("ADD=", d.addin);
    texts("RELABEL=", d.relabel);
    return out;
}

}  // namespace

extern "C" {

boolean he_write_options(FILE *options_file, const he_header_options *he_options) {
    if (options_file == nullptr || he_options == nullptr) return FALSE;
    boolean wrote = FALSE;
    for (int type = 0; type < HE_LINE_TYPES; ++type) {
        const he_header_display &d = he_options->headers[type];
        if (is_default(d)) continue;
        const std::string text = type_lines(type, d);
        fwrite(text.data(), 1, text.size(), options_file);
        wrote = TRUE;
    }
    return wrote;
}

rp_replyval he_write_options_file(vstring *filename, const he_header_options *he_options) {
    FILE *f = nullptr;
    if (os_open_file(&f, filename, create_exclusive, 0, nullptr, nullptr) != 1 || f == nullptr) return 169;
    he_write_options(f, he_options);
    const bool failed = fflush(f) != 0 || ferror(f) != 0;
    os_close_file(f);
    return failed ? 168 : 9;
}

}  // extern "C"
