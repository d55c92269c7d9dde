// da_legacy_down.cc - descending into the parts of the older attachment
// conventions: RFC 1154 body parts, Microsoft Mail and Pegasus Mail
// attachments, PATHWORKS Mail attachments, in-body uuencode and BinHex
// blocks, Sun attachments, AT&T Mail parts and the members of NeXT tar
// archives.
//
// Interface (da_legacy.h): is_legacy_state, legacy_state.
//
// Each container moves from its front state through its middle states;
// the end rules of da_legacy_rules.cc end the parts.  Between parts the
// state reads the container's own lines: blank lines are dropped, a line
// that starts an attachment is consumed, any other line is pushed back
// and begins a text part.  Lines a part must start with (a begin line
// whose original was consumed, the BinHex notice, an AT&T Mail type
// line) are put in front of the new part.  A read failure ends the
// container.
//
// Diagnostics: none.
#include <cstring>
#include <string>

#include "da_legacy.h"
#include "vorl/util/strings.h"

namespace vorl::mime {
namespace {

// Front states of three families that share one layout of five consecutive values: base is the
// front, base + 1 scans text for a block, base + 2 and base + 3 are inside a uuencode or BinHex
// block, base + 4 is the end. quick_base and quick_state do arithmetic on this, so the enum order
// must hold.
constexpr int quickmail_fronts[] = {da_quickmail_mail_front, da_quicksing_mail_front,
                                    da_quickmacb_mail_front};

int quick_base(int s) {
    for (int base : quickmail_fronts)
        if (s >= base && s <= base + 4) return base;
    return -1;
}

// Opens a new level for a part that is not a container. Attachments start this way too; their type
// is set afterwards.
da_level *text_part(legacy_call &c) {
    *c.kind = da_part_monolithic;
    return da_new_level(c.ctx, false, true);
}

void put_front_line(legacy_call &c, da_level *part, std::string_view text) {
    push_back_cell(part, text_cell(c.ctx, text.data(), static_cast<int32_t>(text.size()), 0));
}

// The result points into the line's own buffer, so it must not be used after the cell is given
// back.
std::string_view trimmed(const bigvstring &line) {
    int32_t n = line.length;
    while (n > 0 && (line.body[n - 1] == ' ' || line.body[n - 1] == '\t')) --n;
    return {line.body, static_cast<size_t>(n)};
}

// One line of the container, pushed back when it is not consumed.
struct own_line {
    da_pending_lines *cell;
    rp_replyval status;
};

// The caller owns the returned cell whatever the status, and must hand it to give_cell or
// push_back on every path.
own_line read_line(legacy_call &c, da_level *m) {
    own_line l{take_cell(c.ctx), rp_ok};
    l.status = read_own_line(c.ctx, m, &l.cell->line, &l.cell->flags, c.rctx, c.reader);
    return l;
}

// The line goes in front of other pending lines, so the new part reads it first. Clearing the
// pointer marks that the level now owns the cell.
void push_back(da_level *m, own_line &l) {
    l.cell->status = rp_ok;
    push_front_cell(m, l.cell);
    l.cell = nullptr;
}

// ---- RFC 1154 ----

rp_replyval rfc1154_state(legacy_call &c, da_level *m) {
    auto *r = first_part<da_rfc1154_part>(m, DA_PTYPE_RFC1154);
    // Without a record there is no further body part, so the container is at its end.
    if (!r) return rp_eof;
    if (m->structure == da_multipart_rfc1154_front) {
        m->structure = da_multipart_rfc1154_middle;
        prepare_decoder(m);
    }
    // legacy_rule decrements this for each line and ends the part when it falls below 0. With a
    // count of 2, two lines are delivered and the third, taking it to -1, is dropped as the
    // separator.
    m->count = r->part_line_count;
    da_new_level(c.ctx, false, true);
    *c.kind = analyze_rfc1154_encoding(c.ctx, m);
    return rp_ok;
}

// ---- Microsoft Mail, Pegasus Mail, PATHWORKS ----

// An attachment whose begin line (Microsoft Mail) or marker (PATHWORKS)
// was consumed.
rp_replyval attachment(legacy_call &c, da_level *m, bool pathworks) {
    vstring name;
    da_microsoft_mail_part *r = nullptr;
    if (pathworks) {
        // For PATHWORKS, boundary1 holds the text captured from the marker. It is copied here
        // because boundary1 is overwritten with the end pattern below.
        copyvstring(&name, &m->boundary1);
        m->structure = da_pathworks_mail_middle2;
    } else {
        r = first_part<da_microsoft_mail_part>(m, DA_PTYPE_MICROSOFT_MAIL);
        name.length = 0;
        if (r) copyvstring(&name, &r->filename);
        m->structure = da_microsoft_mail_middle2;
    }
    set_vstring(&m->boundary1, end_pattern);
    // A flag left set from the previous attachment would make the end rule push back the very
    // first line of this one.
    m->end_seen = false;
    da_level *n = text_part(c);
    // The begin line was consumed when it was recognised, so one is rebuilt for the uuencode
    // decoder. PATHWORKS consumed a marker instead, so nothing is added.
    if (!pathworks) put_front_line(c, n, "begin 600 " + std::string(view(name)));
    set_type(n, "APPLICATION", "OCTET-STREAM");
    name_part(n, view(name), true, r && r->valid ? &r->creation_date : nullptr);
    // Dropped only now, since the name_part call above takes a pointer to the date inside the
    // record.
    if (r) da_dispose_part(c.ctx, m, false);
    n->encoding = content_encoding_uuencode;
    label_part(n);
    return rp_ok;
}

// Loads boundary1 with what the next text part must watch for: the marker pattern, or the file
// name of the first remaining record. With no record left the state becomes the end state, which
// has no end rule, so the remaining text is not split further.
void expect_attachment(da_level *m, bool pathworks) {
    if (pathworks) {
        set_vstring(&m->boundary1, pathworks_pattern);
        m->structure = da_pathworks_mail_middle1;
        return;
    }
    auto *r = first_part<da_microsoft_mail_part>(m, DA_PTYPE_MICROSOFT_MAIL);
    m->structure = r ? da_microsoft_mail_middle1 : da_microsoft_mail_end;
    if (r) copyvstring(&m->boundary1, &r->filename);
}

// Between attachments: blank lines dropped, an attachment's start
// consumed, any other line the start of a text part.
rp_replyval between_attachments(legacy_call &c, da_level *m, bool pathworks) {
    int end = pathworks ? da_pathworks_mail_end : da_microsoft_mail_end;
    // PATHWORKS has no list of attachments, so its markers are looked for without limit.
    bool records = pathworks || first_part<da_microsoft_mail_part>(m, DA_PTYPE_MICROSOFT_MAIL);
    for (;;) {
        own_line l = read_line(c, m);
        if (bad(l.status)) {
            give_cell(c.ctx, l.cell);
            m->structure = static_cast<da_structure>(end);
            if (!pathworks) da_dispose_part(c.ctx, m, true);
            return l.status;
        }
        // With the list used up, no attachment can start; even a blank line is kept as the
        // beginning of the closing text.
        if (!records) {
            m->structure = static_cast<da_structure>(end);
            push_back(m, l);
            text_part(c);
            return rp_ok;
        }
        if (trimmed(l.cell->line).empty()) {
            give_cell(c.ctx, l.cell);
            continue;
        }
        // Must precede the match: after an attachment boundary1 still holds the end pattern. It
        // also sets the state under which a following text part is scanned.
        expect_attachment(m, pathworks);
        vstring captured;
        bool start = pathworks ? legacy_match(view(m->boundary1), view(l.cell->line), &captured)
                               : ms_begin_matches(view(m->boundary1), view(l.cell->line));
        if (start) {
            give_cell(c.ctx, l.cell);
            // attachment() takes the PATHWORKS name from boundary1, just as it does when a text
            // part ended at the marker.
            if (pathworks) copyvstring(&m->boundary1, &captured);
            return attachment(c, m, pathworks);
        }
        push_back(m, l);
        text_part(c);
        return rp_ok;
    }
}

rp_replyval mail_state(legacy_call &c, da_level *m) {
    int s = m->structure;
    bool pathworks = s >= da_pathworks_mail_front && s <= da_pathworks_mail_end;
    int front = pathworks ? da_pathworks_mail_front : da_microsoft_mail_front;
    if (s == front) {
        prepare_decoder(m);
        expect_attachment(m, pathworks);
        text_part(c);
        return rp_ok;
    }
    // The text part ended at an attachment's start, which the end rule has already consumed, so no
    // line is read in between.
    if (s == front + 1) return attachment(c, m, pathworks);
    return between_attachments(c, m, pathworks);
}

// ---- in-body uuencode and BinHex ----

void expect_block(da_level *m, int base) {
    set_vstring(&m->boundary1, begin_pattern);
    set_vstring(&m->boundary2, binhex_pattern);
    m->structure = static_cast<da_structure>(base + 1);
}

rp_replyval block(legacy_call &c, da_level *m, int base) {
    // The length of boundary2 doubles as a flag: 1 for a begin line, 2 for the BinHex notice, set
    // by the end rule or by block_start.
    int flag = m->boundary2.length;
    // In the BinHex state the same length counts colons, so it has to start from 0; the block ends
    // after the line that brings it to 2.
    m->boundary2.length = 0;
    m->end_seen = false;
    da_level *n = text_part(c);
    if (flag == 2) {
        put_front_line(c, n, binhex_notice);
        m->boundary1.length = 0;
        m->structure = static_cast<da_structure>(base + 3);
        set_type(n, "APPLICATION", "MAC-BINHEX40");
        n->encoding = content_encoding_7bit;
    } else {
        vstring name;
        // The text captured from the begin line, needed before boundary1 is overwritten.
        copyvstring(&name, &m->boundary1);
        put_front_line(c, n, "begin 600 " + std::string(view(name)));
        set_vstring(&m->boundary1, "end");
        m->structure = static_cast<da_structure>(base + 2);
        const char *sub = base == da_quicksing_mail_front   ? "APPLEFILE"
                          : base == da_quickmacb_mail_front ? "MACBINARY"
                                                            : "OCTET-STREAM";
        set_type(n, "APPLICATION", sub);
        n->encoding = content_encoding_uuencode;
        bool calendar = equal_nocase(view(n->ctype), "TEXT") && equal_nocase(view(n->csubtype), "CALENDAR");
        bool disposition = c.ctx->suppress_cdisp == 0 || (c.ctx->suppress_cdisp == 2 && !calendar);
        name_part(n, view(name), disposition, nullptr);
    }
    label_part(n);
    return rp_ok;
}

// Matches a line against the begin line and the notice, in the order
// that suits the block just read; true with the flag set when one did.
bool block_start(da_level *m, std::string_view line, bool binhex_first) {
    vstring captured;
    for (int i = 0; i < 2; ++i) {
        // With binhex_first the first pass tries the notice and the second the begin line;
        // otherwise the order is reversed.
        bool try_binhex = (i == 0) == binhex_first;
        if (try_binhex && legacy_match(binhex_pattern, line, nullptr)) {
            m->boundary2.length = 2;
            return true;
        }
        if (!try_binhex && legacy_match(begin_pattern, line, &captured)) {
            copyvstring(&m->boundary1, &captured);
            m->boundary2.length = 1;
            return true;
        }
    }
    return false;
}

rp_replyval quick_state(legacy_call &c, da_level *m, int base) {
    int step = m->structure - base;
    if (step == 0) {
        prepare_decoder(m);
        expect_block(m, base);
        text_part(c);
        return rp_ok;
    }
    if (step == 1) return block(c, m, base);
    if (step == 4) return rp_eof;
    // After a uuencode block the notice is tried first, after a BinHex block the begin line.
    bool after_uuencode = step == 2;
    for (;;) {
        own_line l = read_line(c, m);
        if (bad(l.status)) {
            give_cell(c.ctx, l.cell);
            m->structure = static_cast<da_structure>(base + 4);
            return l.status;
        }
        std::string_view text = trimmed(l.cell->line);
        if (text.find_first_not_of(" \t") == std::string_view::npos) {
            give_cell(c.ctx, l.cell);
            continue;
        }
        // Set before the test, because a match replaces boundary1 with the name and boundary2's
        // length with the flag. Resetting them after a match would lose both before block() reads
        // them.
        expect_block(m, base);
        if (block_start(m, text, after_uuencode)) {
            give_cell(c.ctx, l.cell);
            return block(c, m, base);
        }
        expect_block(m, base);
        push_back(m, l);
        text_part(c);
        return rp_ok;
    }
}

// ---- Sun ----

rp_replyval sun_typed(legacy_call &c, da_level *m) {
    // The result selects how the part ends: 1 by counted lines, 3 by counted bytes, anything else
    // at the next separator. In the byte case a line costs its length plus 2: from a count of 10,
    // two lines of 3 characters leave 0 and the third is pushed back.
    int end = analyze_sun_header(c.ctx, c.ctx->remove, c.kind);
    if (end == 1) {
        m->structure = da_multipart_sun_middle1;
    } else if (end == 3) {
        m->structure = da_multipart_sun_middle3;
    } else {
        m->structure = da_multipart_sun_middle2;
        set_vstring(&m->boundary1, sun_separator);
    }
    return rp_ok;
}

rp_replyval sun_state(legacy_call &c, da_level *m) {
    // The previous part ended at a separator, which is consumed, so the next header follows
    // directly.
    if (m->structure == da_multipart_sun_middle2) {
        set_vstring(&m->boundary1, sun_separator);
        da_new_level(c.ctx, false, true);
    } else {
        if (m->structure == da_multipart_sun_front)
            prepare_decoder(m);
        else
            m->structure = da_multipart_sun_middle2;
        // Set again for each part, since a matching separator replaces boundary1 with its captured
        // text. After a counted part the state is already back to the separator rule, so the
        // preamble read can stop there.
        set_vstring(&m->boundary1, sun_separator);
        da_new_level(c.ctx, false, true);
        rp_replyval result;
        if (!read_preamble(c, &result)) return result;
    }
    rp_replyval s = get_header(c.ctx, false, false, c.rctx, c.reader);
    if (bad(s)) return s;
    return sun_typed(c, m);
}

// ---- AT&T Mail ----

rp_replyval attmail_state(legacy_call &c, da_level *m) {
    if (m->structure == da_multipart_attmail_front) {
        prepare_decoder(m);
        m->structure = da_multipart_attmail_middle;
        set_vstring(&m->boundary1, attmail_pattern);
        text_part(c);
        return rp_ok;
    }
    da_level *n = da_new_level(c.ctx, false, true);
    // boundary1 holds what was captured from the type line that ended the previous part. It
    // becomes the first header line of this one, and must be used before the pattern is restored
    // below.
    put_front_line(c, n, "Content-Type:" + std::string(view(m->boundary1)));
    set_vstring(&m->boundary1, attmail_pattern);
    rp_replyval s = get_header(c.ctx, false, false, c.rctx, c.reader);
    if (bad(s)) return s;
    *c.kind = analyze_header(c.ctx, false, c.ctx->remove);
    return rp_ok;
}

// ---- NeXT tar archives ----

rp_replyval next_state(legacy_call &c, da_level *m) {
    // The tar reader and the decoder are set up once; later members continue with the same state.
    if (m->structure == da_multipart_next_front) {
        m->structure = da_multipart_next_middle;
        m->initial = true;
        tar_start(m);
        prepare_decoder(m);
        encdec_init(&m->encdec_data_decode, false, m->encoding, encdec_term_NONE, 8190, nullptr);
    }
    da_new_level(c.ctx, false, true);
    *c.kind = da_part_monolithic;
    return analyze_tar(c.ctx, c.rctx, c.reader);
}

}  // namespace

bool is_legacy_state(int s) {
    // The range tests depend on the enum order: a state inserted between these limits is accepted
    // here, and needs a branch in legacy_state or it ends in rp_bad.
    return s == da_multipart_rfc1154_front || s == da_multipart_rfc1154_middle ||
           (s >= da_multipart_next_front && s <= da_multipart_next_middle) ||
           (s >= da_microsoft_mail_front && s <= da_multipart_attmail_middle);
}

rp_replyval legacy_state(legacy_call &c, da_level *m) {
    int s = m->structure;
    if (s == da_multipart_rfc1154_front || s == da_multipart_rfc1154_middle)
        return rfc1154_state(c, m);
    if (s >= da_microsoft_mail_front && s <= da_pathworks_mail_end) return mail_state(c, m);
    // A base of -1 means that the state belongs to none of the three families, and the remaining
    // tests go on.
    if (int base = quick_base(s); base >= 0) return quick_state(c, m, base);
    if (s >= da_multipart_sun_front && s <= da_multipart_sun_middle3) return sun_state(c, m);
    if (s == da_multipart_attmail_front || s == da_multipart_attmail_middle)
        return attmail_state(c, m);
    if (s == da_multipart_next_front || s == da_multipart_next_middle) return next_state(c, m);
    return rp_bad;
}

}  // namespace vorl::mime
