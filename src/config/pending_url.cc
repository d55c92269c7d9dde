// pending_url.cc - the URL contexts before the URL layer is built.
//
// Nothing can open a context yet, so every context is free: closing one
// that is not in use releases nothing; with mm_url_file or mm_url_ldap it
// is kept taken under that type, with mm_url_none or mm_url_same it goes
// back onto the free list of its type, as the URL layer will do.
//
// Interface (vorl/config/url.h): mm_url_contexts, mm_url_lists,
// mmc_close_url.  Diagnostics: none.
#include "vorl/config/master.h"
#include "vorl/config/url.h"
#include "vorl/os/mutex.h"

mm_url_context_type mm_url_contexts[MM_URL_CONTEXTS + 1] = {};
int32_t mm_url_lists[MM_URL_LISTS] = {};

void mmc_close_url(int32_t uind, int32_t new_type) {
    if (uind < 1 || uind > MM_URL_CONTEXTS) return;
    mm_url_context_type &c = mm_url_contexts[uind];
    if (new_type == mm_url_same) new_type = c.url_type;
    if (new_type != c.url_type) {
        if (new_type == mm_url_file) c.un.file_stack.index = 0, c.un.file_stack.first_ptr = nullptr;
        if (new_type == mm_url_ldap) c.un.ldap_data.ld_context = nullptr, c.un.ldap_data.ld_result = nullptr;
        c.url_type = new_type;
    }
    const bool keep = new_type == mm_url_file || new_type == mm_url_ldap;
    const bool was_taken = c.url_inuse != FALSE;
    c.url_inuse = keep ? TRUE : FALSE;
    if (keep || !was_taken) return;  // a free context is already on its list
    os_lock_mutex(&mm_url_mutex);
    c.url_next = mm_url_lists[c.url_type];
    mm_url_lists[c.url_type] = uind;
    os_unlock_mutex(&mm_url_mutex);
}
