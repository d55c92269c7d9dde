// mm_url_contexts.cc - the pool of URL contexts and its free lists.
//
// 2048 contexts, numbered 1 to 2048, each free on the list of the type it
// last served (so a context that held a file is reused first for a file)
// or taken by the code that opened it.  The list heads and the links
// change only under mm_url_mutex; a taken context belongs to its opener.
//
// Closing releases what a context holds by its type: a file context
// closes every file of its stack; an LDAP context frees the search result
// with its iteration state and always unbinds a connection it holds, so a
// URL read to its end does not keep its socket.  Closing a context that is
// not taken with mm_url_none or mm_url_same does nothing: it is already on
// a free list, and pushing it again would hand it out twice.
//
// Interface (vorl/config/url.h): mm_url_contexts, mm_url_lists,
// mm_mailcrib_naming_init, mmc_find_url, mmc_close_url; inside
// (url_internal.h) url_context, release_ldap, url_debug, the text helpers.
// Diagnostics: none.
#include <strings.h>

#include <cstring>

#include "config/url_internal.h"
#include "vorl/os/mutex.h"

mm_url_context_type mm_url_contexts[MM_URL_CONTEXTS + 1] = {};
int32_t mm_url_lists[MM_URL_LISTS] = {};
boolean mm_mailcrib_naming_init = FALSE;

namespace vorl::config {

thread_local int32_t url_debug_level = 0;

int32_t url_debug(const struct mm_context *) { return url_debug_level; }

mm_url_context_type *url_context(int32_t uind) {
    return uind >= 1 && uind <= MM_URL_CONTEXTS ? &mm_url_contexts[uind] : nullptr;
}

void release_ldap(mm_url_ldap_data &d) {
    if (d.ld_attr != nullptr) ldap_lib().ldap_memfree(d.ld_attr);
    if (d.ld_vals != nullptr) ldap_lib().ldap_value_free_len(d.ld_vals);
    if (d.ld_ber != nullptr) ldap_lib().ber_free(d.ld_ber, 0);
    if (d.ld_result != nullptr) ldap_lib().ldap_msgfree(d.ld_result);
    if (d.ld_context != nullptr) ldap_lib().ldap_unbind(d.ld_context);
    d = mm_url_ldap_data{};
}

std::string_view ldap_host_text(const mm_master_record *m) {
    if (m == nullptr) return {};
    const vstring &h = m->ldap_host_default;
    if (h.length >= 0) return text(h);
    return {h.body, strnlen(h.body, VSTRING_CAPACITY)};
}

bool set_text(vstring *v, std::string_view t) {
    if (t.size() > VSTRING_CAPACITY) return false;
    if (!t.empty()) std::memmove(v->body, t.data(), t.size());
    v->length = static_cast<int32_t>(t.size());
    v->body[v->length] = '\0';
    return true;
}

bool starts_with_nocase(std::string_view t, std::string_view prefix) {
    return t.size() >= prefix.size() && strncasecmp(t.data(), prefix.data(), prefix.size()) == 0;
}

namespace {

// Pops the head of list; 0 when it is empty.
int32_t pop(int32_t list) {
    const int32_t head = mm_url_lists[list];
    if (head != 0) mm_url_lists[list] = mm_url_contexts[head].url_next;
    return head;
}

void release(mm_url_context_type &c) {
    if (c.url_type == mm_url_file) close_file_stack(&c.un.file_stack);
    if (c.url_type == mm_url_ldap) release_ldap(c.un.ldap_data);
}

}  // namespace
}  // namespace vorl::config

using namespace vorl::config;

int32_t mmc_find_url(struct mm_context *, int32_t new_type) {
    os_lock_mutex(&mm_url_mutex);
    int32_t found = new_type > mm_url_none && new_type < MM_URL_LISTS ? pop(new_type) : 0;
    for (int32_t list = mm_url_none; found == 0 && list < MM_URL_LISTS; ++list) found = pop(list);
    os_unlock_mutex(&mm_url_mutex);
    return found;
}

void mmc_close_url(int32_t uind, int32_t new_type) {
    mm_url_context_type *c = url_context(uind);
    if (c == nullptr) return;
    const bool keep = new_type == mm_url_file || new_type == mm_url_ldap;
    if (!keep && c->url_inuse == FALSE) return;  // already on a free list
    if (new_type == mm_url_same || new_type < mm_url_none || new_type > mm_url_same) new_type = c->url_type;
    release(*c);
    if (new_type != c->url_type) {
        if (new_type == mm_url_file) c->un.file_stack.index = 0, c->un.file_stack.first_ptr = nullptr;
        if (new_type == mm_url_ldap) c->un.ldap_data = mm_url_ldap_data{};
        c->url_type = new_type;
    }
    c->url_inuse = keep ? TRUE : FALSE;
    if (keep) return;
    os_lock_mutex(&mm_url_mutex);
    c->url_next = mm_url_lists[c->url_type];
    mm_url_lists[c->url_type] = uind;
    os_unlock_mutex(&mm_url_mutex);
}
