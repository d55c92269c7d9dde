// mm_url_read.cc - reading lines and list items from an open URL context.
//
// A file context reads the next logical line of its file stack (comment
// lines skipped with the configured comment characters unless flag 0x20,
// includes followed as the open flags allow).  An LDAP context hands out
// the values of its search result in order: entries, their attributes
// with values, each value; a line feed inside a value ends a line and the
// next read goes on after it (so a value holding line feeds yields several
// lines), carriage returns are dropped, and every value yields at least one
// line.  A line longer than 8,192 characters is cut there and the rest of
// that line of the value skipped, as the file reader does.  After the last
// value the search result is freed and later reads return 0; the
// connection stays until the context is closed.
//
// mmc_bigget_url_string is the item reader of the alias file taking its
// continuation lines from a URL context instead of a file stack.
//
// Interface (vorl/config/url.h): mmc_read_url, mmc_bigget_url_string;
// inside (url_internal.h) ldap_first_value.  Diagnostics: "  Attribute %s
// has values\n" at debug level above 2 as a value walk reaches an attribute.
#include "config/bigget_internal.h"
#include "config/url_internal.h"
#include "vorl/util/debug.h"

namespace vorl::config {
namespace {

// Takes the values of the current attribute; false (attribute freed) when
// it has none.
bool take_values(mm_url_ldap_data &d, int32_t debug) {
    d.ld_vals = ldap_lib().ldap_get_values_len(d.ld_context, d.ld_e, d.ld_attr);
    d.ld_i = 1;
    d.ld_j = 1;
    if (d.ld_vals != nullptr && d.ld_vals[0] != nullptr) {
        if (debug > 2) debug_write_line("  Attribute %s has values\n", d.ld_attr);
        return true;
    }
    if (d.ld_vals != nullptr) ldap_lib().ldap_value_free_len(d.ld_vals);
    d.ld_vals = nullptr;
    ldap_lib().ldap_memfree(d.ld_attr);
    d.ld_attr = nullptr;
    return false;
}

// From the current entry (d.ld_e) and, when first is false, after its
// current attribute, to the next attribute with values in this or a later
// entry.  False at the end: the result is freed.
bool walk(mm_url_ldap_data &d, int32_t debug, bool first) {
    while (d.ld_e != nullptr) {
        d.ld_attr = first ? ldap_lib().ldap_first_attribute(d.ld_context, d.ld_e, &d.ld_ber)
                          : ldap_lib().ldap_next_attribute(d.ld_context, d.ld_e, d.ld_ber);
        first = false;
        if (d.ld_attr != nullptr) {
            if (take_values(d, debug)) return true;
            continue;
        }
        if (d.ld_ber != nullptr) ldap_lib().ber_free(d.ld_ber, 0);
        d.ld_ber = nullptr;
        d.ld_e = ldap_lib().ldap_next_entry(d.ld_context, d.ld_e);
        first = true;
    }
    ldap_lib().ldap_msgfree(d.ld_result);
    d.ld_result = nullptr;
    return false;
}

// The current value is read to its end: move to the next one.
void next_value(mm_url_ldap_data &d) {
    ++d.ld_i;
    d.ld_j = 1;
    if (d.ld_vals[d.ld_i - 1] != nullptr) return;
    ldap_lib().ldap_value_free_len(d.ld_vals);
    d.ld_vals = nullptr;
    ldap_lib().ldap_memfree(d.ld_attr);
    d.ld_attr = nullptr;
    walk(d, 0, false);
}

int32_t read_ldap(mm_url_ldap_data &d, bigvstring *line) {
    line->length = 0;
    if (d.ld_result == nullptr || d.ld_vals == nullptr) return 0;
    const berval *v = d.ld_vals[d.ld_i - 1];
    ber_len_t at = d.ld_j > 0 ? static_cast<ber_len_t>(d.ld_j - 1) : 0;
    bool ended_by_line_feed = false;
    for (; at < v->bv_len; ++at) {
        const char ch = v->bv_val[at];
        if (ch == '\n') {
            ended_by_line_feed = true;
            ++at;
            break;
        }
        if (ch != '\r' && line->length < BIGVSTRING_CAPACITY) line->body[line->length++] = ch;
    }
    line->body[line->length] = '\0';
    if (ended_by_line_feed) d.ld_j = static_cast<int32_t>(at + 1);
    else next_value(d);
    return 1;
}

const charset *comment_set(int32_t flags) {
    static const charset none = {};
    if ((flags & MM_URL_NO_COMMENTS) || mm_master_table == nullptr) return &none;
    return &mm_master_table->comment_chars;
}

// The continuation lines of the item reader: the lines of a URL context,
// an announced include passed over.
int32_t url_line(void *owner, bigvstring *line, int32_t *, int32_t *) {
    const int32_t uind = *static_cast<const int32_t *>(owner);
    for (;;) {
        const int32_t r = mmc_read_url(uind, line);
        if (r != 2) return r;
    }
}

}  // namespace

bool ldap_first_value(mm_url_ldap_data &d, int32_t debug) {
    d.ld_e = ldap_lib().ldap_first_entry(d.ld_context, d.ld_result);
    return walk(d, debug, true);
}

}  // namespace vorl::config

using namespace vorl::config;

int32_t mmc_read_url(int32_t uind, bigvstring *line) {
    mm_url_context_type *c = url_context(uind);
    if (c == nullptr || line == nullptr || c->url_inuse == FALSE) return -1;
    switch (c->url_type) {
    case mm_url_file:
        return bigread_file_stack(&c->un.file_stack, comment_set(c->url_flags), line, &c->errno1, &c->errno2);
    case mm_url_ldap:
        return read_ldap(c->un.ldap_data, line);
    default:
        line->length = 0;
        return 0;
    }
}

boolean mmc_bigget_url_string(struct mm_context *, int32_t index, boolean cont, vstring *s, char c,
                              bigvstring *line, int32_t *lineptr, boolean blank_ignore) {
    return bigget_item({url_line, &index}, cont, s, c, line, lineptr, blank_ignore);
}
