// x400_addr_info.cc - the MTAID address file: reader, writer, release of
// the records, and the running channel's name.
//
// Interface (vorl/x400/addr_info.h): x400_read_addr_info,
// x400_write_addr_info, x400_dispose_addr_info, x400_dispose_addr_bytes,
// x400_set_channel_name, current_channel_name.
// Diagnostics: the writer's result and the stream's error indicator.
//
// The file format is described in the header.  Lines are taken whole, so
// the tail of a long line can never start a group of its own; and the
// writer never writes a text that would read back as other lines.
#include <cstdlib>
#include <string>
#include <string_view>

#include "vorl/util/scan.h"
#include "vorl/util/strings.h"
#include "vorl/x400/addr_info.h"
#include "x400_text.h"

using namespace vorl::x400;

namespace {

constexpr size_t kLineMax = 251;

bool blank(char c) { return c == ' ' || c == '\t'; }

// The next physical line without its line feed, cut to kLineMax; false at
// the end of the stream or on a read error.
bool read_line(FILE *f, std::string &line) {
    line.clear();
    int c;
    bool any = false;
    while ((c = std::getc(f)) != EOF) {
        any = true;
        if (c == '\n') return true;
        if (line.size() < kLineMax) line.push_back(static_cast<char>(c));
    }
    return any && !std::ferror(f);
}

vstring compressed(std::string_view text) {
    vstring raw, out;
    assign(&raw, text);
    compress_blanks(&raw, &out);
    return out;
}

void add_recipient(x400_addr_info *group, std::string_view line) {
    vstring text = compressed(line);
    int32_t ptr = 1, position = 0;
    const charset terms = scan_terms(" \t");
    if (!getnum(&text, &ptr, &position, &terms)) return;
    const int32_t at = ptr & 0xff;
    const std::string_view address = at <= text.length ? view(text).substr(static_cast<size_t>(at - 1)) : "";
    x400_addr_bytes **link = &group->bytes;
    while (*link != nullptr && (*link)->link != nullptr) link = &(*link)->link;
    if (*link == nullptr || (*link)->listsize == X400_ADDR_BYTES_MAX) {
        if (*link != nullptr) link = &(*link)->link;
        auto *block = static_cast<x400_addr_bytes *>(std::calloc(1, sizeof(x400_addr_bytes)));
        if (block == nullptr) return;
        *link = block;
    }
    x400_addr_bytes *block = *link;
    block->bytelist[block->listsize++] = position;
    append(&block->addrlist, static_cast<char>(static_cast<unsigned char>(address.size())));
    append(&block->addrlist, address);
}

bool clean(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// An MTAID that reads back as the same group line.
bool good_mtaid(std::string_view id) {
    if (id.empty() || id.size() > kLineMax || !clean(id) || blank(id[0]) || id[0] == '!') return false;
    return id.size() < 2 || id[1] != ';';
}

// Marks the stream as failed, as a failed write would have.
bool fail(FILE *f) {
    f->_flags |= _IO_ERR_SEEN;
    return false;
}

// Writes text; false once the stream holds an error (an unbuffered stream
// may report a failed write as complete, but never clears the error).
bool put(FILE *f, std::string_view text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), f);
    return !std::ferror(f);
}

bool write_group(FILE *f, const x400_addr_info *g) {
    if (!good_mtaid(view(g->mtaid))) return fail(f);
    if (!put(f, view(g->mtaid)) || !put(f, "\n")) return false;
    for (const x400_addr_bytes *b = g->bytes; b != nullptr; b = b->link) {
        const std::string_view list = view(b->addrlist);
        size_t at = 0;
        for (int32_t i = 0; i < b->listsize && i < X400_ADDR_BYTES_MAX; ++i) {
            size_t n = at < list.size() ? static_cast<unsigned char>(list[at]) : 0;
            const std::string_view address = list.substr(std::min(at + 1, list.size()), n);
            at += 1 + n;
            if (!clean(address)) return fail(f);
            std::string line = "  " + std::to_string(b->bytelist[i]);
            // Cut to fit the line; blanks that would end it are dropped as
            // the reader would drop them.
            std::string_view kept = address.substr(0, kLineMax > line.size() + 1 ? kLineMax - line.size() - 1 : 0);
            while (!kept.empty() && blank(kept.back())) kept.remove_suffix(1);
            if (!kept.empty()) line.append(" ").append(kept);
            line += '\n';
            if (!put(f, line)) return false;
        }
    }
    return true;
}

}  // namespace

extern "C" {

vstring current_channel_name = {};

void x400_read_addr_info(FILE *info_file, x400_addr_info **addr_info_first, vstring *envelope_from) {
    *addr_info_first = nullptr;
    assign(envelope_from, {});
    x400_addr_info **tail = addr_info_first;
    x400_addr_info *group = nullptr;
    std::string line;
    while (read_line(info_file, line)) {
        while (!line.empty() && blank(line.back())) line.pop_back();
        if (line.empty() || line[0] == '!') continue;
        if (blank(line[0])) {
            if (group != nullptr) add_recipient(group, line);
        } else if (line.size() >= 2 && line[1] == ';') {
            if (line[0] == 'm' || line[0] == 'M') assign(envelope_from, std::string_view(line).substr(2));
        } else if (vstring id = compressed(line); id.length > 0) {
            auto *g = static_cast<x400_addr_info *>(std::calloc(1, sizeof(x400_addr_info)));
            if (g == nullptr) return;
            g->mtaid = id;
            *tail = group = g;
            tail = &g->link;
        }
    }
}

boolean x400_write_addr_info(FILE *info_file, const x400_addr_info *addr_info, const vstring *envelope_from) {
    if (envelope_from != nullptr && envelope_from->length > 0) {
        const std::string_view from = view(*envelope_from);
        if (!clean(from) || from.size() + 2 > kLineMax) return fail(info_file);
        if (!put(info_file, "m;") || !put(info_file, from) || !put(info_file, "\n\n")) return false;
    }
    for (const x400_addr_info *g = addr_info; g != nullptr; g = g->link)
        if (!write_group(info_file, g)) return false;
    return !std::ferror(info_file);
}

void x400_dispose_addr_bytes(x400_addr_bytes **addr_bytes) {
    for (x400_addr_bytes *b = *addr_bytes; b != nullptr;) {
        x400_addr_bytes *next = b->link;
        std::free(b);
        b = next;
    }
    *addr_bytes = nullptr;
}

void x400_dispose_addr_info(x400_addr_info **addr_info) {
    for (x400_addr_info *g = *addr_info; g != nullptr;) {
        x400_addr_info *next = g->link;
        x400_dispose_addr_bytes(&g->bytes);
        std::free(g);
        g = next;
    }
    *addr_info = nullptr;
}

void x400_set_channel_name(const char *channel_name) { catchancode(&current_channel_name, channel_name); }

}  // extern "C"
