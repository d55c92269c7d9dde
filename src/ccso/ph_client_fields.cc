// ph_client_fields.cc - query responses reduced to one record per entry.
//
// Interface (vorl/ccso/ph.h): ph_extract_fields.
//
// An entry line's text is ":", the entry number, ":", the field name
// right-aligned in blanks, ":" and the value.  Entries are told apart by
// the last character of the entry number: a character other than the
// previous entry line's starts a new entry, so entry 9 and entry 10 are
// two.  In mode 2 a line's value is everything after the entry number; in
// mode 3 it starts at the first non-blank after the field name's ":".
//
// With parsing on, each line's field part goes to the context's field
// parser: the field name (blanks skipped, folded to lower case, at most
// 128 characters, up to its ":") is compared with the alias, name,
// department, e-mail and public e-mail field names for equality without
// regard to case (an empty configured name matches nothing; a name equal
// to two configured ones fills both slots), and a recognised field's
// value (blanks after the ":" skipped) goes into the entry's slot; the value
// "Not present in entry." counts as empty.  One line of each entry, its
// anchor, stays: the name line for the normal parser (also the alias line
// when the alias and name field names are the same), the e-mail line for
// the OSU parser.  Values met before the anchor are handed to it, later
// ones go straight into it; every other line is dropped, and so is an
// entry without an anchor.  Without parsing, every entry line with a
// value and a code from 200 to 299 stays.  Lines that stay carry the
// sequence number of their entry; the final status line, informational
// and error lines are dropped.
//
// Diagnostics: none; memory shortage drops the values that could not be
// copied (vms_status VMERROR).
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "ccso/ph_client_internal.h"

namespace vorl::ccso {

namespace {

constexpr std::string_view not_present = "Not present in entry.";
constexpr size_t max_field_name = 128;

enum slot { slot_alias, slot_name, slot_dept, slot_email, slot_pubemail, slot_count };

// The field part of a line: the field name and its value.
struct field_part {
    char name[max_field_name + 1];
    size_t namelen = 0;
    std::string_view value;
};

field_part split_field(std::string_view part) {
    field_part f;
    size_t i = 0;
    while (i < part.size() && (part[i] == ' ' || part[i] == '\t')) ++i;
    while (i < part.size() && part[i] != ':') {
        if (f.namelen < max_field_name)
            f.name[f.namelen++] = static_cast<char>(tolower(static_cast<unsigned char>(part[i])));
        ++i;
    }
    while (f.namelen > 0 && f.name[f.namelen - 1] == ' ') --f.namelen;
    f.name[f.namelen] = '\0';
    if (i < part.size()) {
        ++i;
        while (i < part.size() && (part[i] == ' ' || part[i] == '\t')) ++i;
        f.value = part.substr(i);
    }
    if (f.value == not_present) f.value = {};
    return f;
}

bool same_name(const field_part &f, const char *configured, int32_t len) {
    return len > 0 && f.namelen == static_cast<size_t>(len) && strncasecmp(f.name, configured, f.namelen) == 0;
}

// The slots a field fills (a field named like two configured fields
// fills both).
unsigned slots_of(const PH_context *qi, const field_part &f) {
    unsigned m = 0;
    if (same_name(f, qi->ph_alias, qi->ph_aliaslen)) m |= 1u << slot_alias;
    if (same_name(f, qi->ph_name, qi->ph_namelen)) m |= 1u << slot_name;
    if (same_name(f, qi->ph_dept, qi->ph_deptlen)) m |= 1u << slot_dept;
    if (same_name(f, qi->ph_email, qi->ph_emaillen)) m |= 1u << slot_email;
    if (same_name(f, qi->ph_pubemail, qi->ph_pubemaillen)) m |= 1u << slot_pubemail;
    return m;
}

bool is_anchor(const PH_context *qi, const field_part &f) {
    if (qi->ph_parser == ph_osu_parser) return same_name(f, qi->ph_email, qi->ph_emaillen);
    return same_name(f, qi->ph_name, qi->ph_namelen);
}

// A NUL-terminated copy of v, or null (failed set) when memory runs out.
char *copy_text(std::string_view v, int32_t &len, bool &failed) {
    len = 0;
    char *p = static_cast<char *>(malloc(v.size() + 1));
    if (p == nullptr) {
        failed = true;
        return nullptr;
    }
    if (!v.empty()) memcpy(p, v.data(), v.size());
    p[v.size()] = '\0';
    len = static_cast<int32_t>(v.size());
    return p;
}

void put_value(PH_line_data *anchor, int s, std::string_view v, bool &failed) {
    char **text = nullptr;
    int32_t *len = nullptr;
    switch (s) {
        case slot_alias: text = &anchor->alias, len = &anchor->aliaslen; break;
        case slot_name: text = &anchor->name, len = &anchor->namelen; break;
        case slot_dept: text = &anchor->dept, len = &anchor->deptlen; break;
        case slot_email: text = &anchor->email, len = &anchor->emaillen; break;
        default: text = &anchor->pubemail, len = &anchor->pubemaillen; break;
    }
    free(*text);
    *text = nullptr;
    *len = 0;
    if (!v.empty()) *text = copy_text(v, *len, failed);
}

void put_values(PH_line_data *anchor, unsigned mask, std::string_view v, bool &failed) {
    for (int k = 0; k < slot_count; ++k)
        if (mask & (1u << k)) put_value(anchor, k, v, failed);
}

// Unlinks l from the list whose head is head and frees it.
void drop(PH_line_data *&head, PH_line_data *l) {
    if (l->prev != nullptr) l->prev->next = l->next;
    else head = l->next;
    if (l->next != nullptr) l->next->prev = l->prev;
    l->next = nullptr;
    ph_dispose_lines(l);
}

}  // namespace

}  // namespace vorl::ccso

using namespace vorl::ccso;

PH_line_data *ph_extract_fields(PH_context *qi, PH_line_data *l, int32_t mode, boolean parse, int32_t *lines) {
    if (lines != nullptr) *lines = 0;
    if (qi == nullptr) {
        ph_dispose_lines(l);
        return nullptr;
    }
    PH_line_data *head = l;
    char previous = '\0';
    int32_t entries = 0;
    int32_t kept = 0;
    bool failed = false;
    // Values met before the entry's anchor, held until it comes.
    struct {
        char text[PH_LINE_TEXT_MAX + 1];
        size_t len;
        bool set;
    } pending[slot_count] = {};
    PH_line_data *anchor = nullptr;
    bool entry_kept = false;
    for (PH_line_data *cur = head; cur != nullptr;) {
        PH_line_data *next = cur->next;
        const std::string_view text(cur->line, static_cast<size_t>(cur->pos));
        const size_t c1 = text.find(':');
        const size_t c2 = c1 == std::string_view::npos ? c1 : text.find(':', c1 + 1);
        if (c2 == std::string_view::npos || c2 == c1 + 1) {
            drop(head, cur);  // not an entry line: a status or message line
            cur = next;
            continue;
        }
        const char marker = text[c2 - 1];
        if (marker != previous) {
            for (auto &p : pending) p.set = false;
            anchor = nullptr;
            entry_kept = false;
            ++entries;
            previous = marker;
        }
        cur->index = entries;
        const std::string_view part = text.substr(c2 + 1);
        std::string_view value = part;
        if (mode == 3) {
            const size_t c3 = part.find(':');
            value = c3 == std::string_view::npos ? std::string_view() : part.substr(c3 + 1);
            const size_t b = value.find_first_not_of(" \t");
            value = b == std::string_view::npos ? std::string_view() : value.substr(b);
        }
        bool keep = false;
        if (!parse) {
            keep = !value.empty() && cur->code >= 200 && cur->code <= 299;
            if (keep) cur->data = copy_text(value, cur->datalen, failed);
        } else {
            const field_part f = split_field(part);
            unsigned mask = slots_of(qi, f);
            if (anchor == nullptr && is_anchor(qi, f)) {
                // The normal parser's anchor is the name line, also when
                // the alias field has the same name.
                keep = !f.value.empty();
                if (keep) {
                    anchor = cur;
                    cur->data = copy_text(f.value, cur->datalen, failed);
                    for (int k = 0; k < slot_count; ++k)
                        if (pending[k].set)
                            put_value(cur, k, std::string_view(pending[k].text, pending[k].len), failed);
                    put_values(cur, mask, f.value, failed);
                }
            } else if (anchor != nullptr) {
                put_values(anchor, mask, f.value, failed);
            } else {
                for (int k = 0; k < slot_count; ++k) {
                    if (!(mask & (1u << k))) continue;
                    pending[k].len = f.value.size();
                    if (!f.value.empty()) memcpy(pending[k].text, f.value.data(), f.value.size());
                    pending[k].set = true;
                }
            }
        }
        if (keep && cur->data == nullptr) keep = false;
        if (keep) {
            cur->first = entry_kept ? FALSE : TRUE;
            entry_kept = true;
            ++kept;
        } else {
            drop(head, cur);
        }
        cur = next;
    }
    if (failed) qi->ph_status.vms_status = PH_VMERROR;
    if (lines != nullptr) *lines = kept;
    return head;
}
