// dir_context.cc - the directory contexts: start-up, the end of a context
// with every directory it opened, and the helpers the other modules share
// (texts, option lookups by domain, choice lines).
//
// Interface (vorl/directory/directory.h): dir_context_default, dir_mutex,
// dir_initialized, dir_init, dir_end; src/directory/dir_internal.h.
// Diagnostics: dir_init's failure text "Out of memory".
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "directory/dir_internal.h"
#include "vorl/config/channel.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/strings.h"

// Holds the process-wide default context and the small tools the lookup methods lean on. dir_init
// has to run before dir_mutex is taken, because the mutex is created there; dir_end later empties
// a context's record list, whichever method filled it. Option look-ups funnel through lookup and
// lookup_one, so the order of domain key before plain key is settled in one place. ChoiceLines
// owns its chain until release hands it on, and its destructor frees whatever was not handed over.
dir_context *dir_context_default = nullptr;
OS_MUTEX dir_mutex;
boolean dir_initialized = FALSE;

// A failed allocation leaves dir_initialized FALSE, so a later call tries again; once it is TRUE,
// further calls change nothing. A default context that is already set is kept, and a new one comes
// zeroed, which gives it an empty record list.
boolean dir_init(vstring *error_text) {
    if (dir_initialized) return TRUE;
    if (dir_context_default == nullptr) {
        dir_context_default = static_cast<dir_context *>(calloc(1, sizeof(dir_context)));
        if (dir_context_default == nullptr) {
            if (error_text != nullptr) initstrings(error_text, "Out of memory");
            return FALSE;
        }
    }
    os_create_mutex(&dir_mutex);
    dir_initialized = TRUE;
    return TRUE;
}

void dir_end(dir_context *context) {
    if (context == nullptr) return;
    for (dir_open_db *db = context->open_dbs; db != nullptr;) {
        // The link has to be read before free(db), since the record is gone afterwards.
        dir_open_db *next = db->link;
        if (db->db_context != nullptr) os_close_database_r(directory_database, &db->db_context);
        vorl::directory::ldap_close(db);
        vorl::directory::ccso_close(db);
        free(db);
        db = next;
    }
    // The context itself is not freed. Left alone, these three pointers would refer to freed
    // records, and find_open would follow them.
    context->open_dbs = nullptr;
    context->last_db = nullptr;
    context->last_ccso = nullptr;
}

namespace vorl::directory {

void set_text(vstring *v, std::string_view text, size_t limit) {
    // The smallest of the three sizes wins; the NUL then goes to body[n] and is not counted in
    // length.
    const size_t n = std::min({text.size(), limit, static_cast<size_t>(VSTRING_CAPACITY)});
    if (n > 0) memcpy(v->body, text.data(), n);
    v->body[n] = '\0';
    v->length = static_cast<int32_t>(n);
}

bool same_text_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower_case(static_cast<unsigned char>(a[i])) != lower_case(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string channel_name(const dir_context *context) {
    if (context == nullptr || context->dir_chan == nullptr) return {};
    const char *code = context->dir_chan->chancode;
    // The array size bounds the scan because a name that fills the field may have no terminator.
    size_t n = 0;
    while (n < sizeof(ch_chancode) && code[n] != ' ' && code[n] != '\0') ++n;
    return std::string(code, n);
}

namespace {

bool lookup_one(option *list, std::string_view name, vstring *value) {
    // A name too long for an option key is refused rather than cut, since a cut key could match a
    // different option.
    if (list == nullptr || name.empty() || name.size() > OPTIONVSTRING_CAPACITY) return false;
    vstring key;
    set_text(&key, name);
    option *head = list;
    return get_option_string(&head, &key, value) != FALSE;
}

bool lookup(option *list, std::string_view domain, const char *key, vstring *value, bool with_domain) {
    // With domain "example.com" and key "BIND" this asks for "example.com_BIND" first and falls
    // through to plain "BIND".
    if (with_domain && !domain.empty()) {
        std::string full(domain);
        full += '_';
        full += key;
        if (lookup_one(list, full, value)) return true;
    }
    return lookup_one(list, key, value);
}

}  // namespace

bool option_text(option *list, std::string_view domain, const char *key, std::string *value, bool with_domain) {
    vstring v;
    if (!lookup(list, domain, key, &v, with_domain)) return false;
    value->assign(view(v));
    return true;
}

bool option_number(option *list, std::string_view domain, const char *key, int32_t *value, bool with_domain) {
    vstring v;
    if (!lookup(list, domain, key, &v, with_domain)) return false;
    // The same number syntax as get_option_int, on the value found.
    option *one = nullptr;
    vstring k;
    initstrings(&k, "N");
    put_option_string(&one, &k, &v);
    int32_t n = 0;
    const bool ok = get_option_int(&one, &k, &n) != FALSE;
    dispose_options(&one);
    // The caller's value is written only on success, so a default placed there beforehand survives
    // a missing or malformed setting; method_of relies on this.
    if (ok) *value = n;
    return ok;
}

ChoiceLines::~ChoiceLines() { dispose_bigvstringl_list(&head_); }

bool ChoiceLines::add(std::string_view line) {
    bigvstringl *node = nullptr;
    new_bigvstringl_cache(&node);
    if (node == nullptr) return false;
    node->link = nullptr;
    node->prev = tail_;
    node->index = nullptr;
    const size_t n = std::min(line.size(), static_cast<size_t>(BIGVSTRING_CAPACITY));
    if (n > 0) memcpy(node->val.body, line.data(), n);
    node->val.body[n] = '\0';
    node->val.length = static_cast<int32_t>(n);
    // Every earlier line ends with its line feed.
    if (tail_ != nullptr) {
        // In a full node the line feed is dropped and the length stays at the capacity.
        if (tail_->val.length < BIGVSTRING_CAPACITY) tail_->val.body[tail_->val.length++] = '\n';
        tail_->val.body[tail_->val.length] = '\0';
        tail_->link = node;
    } else {
        head_ = node;
    }
    tail_ = node;
    return true;
}

void ChoiceLines::adopt(bigvstringl *chain) {
    if (chain == nullptr) return;
    if (tail_ != nullptr) {
        tail_->link = chain;
    } else {
        head_ = chain;
    }
    chain->prev = tail_;
    // add and adopt both link behind tail_, so it has to move to the true end of the adopted
    // chain.
    tail_ = chain;
    while (tail_->link != nullptr) tail_ = tail_->link;
}

void ChoiceLines::end_last_line() {
    if (tail_ == nullptr) return;
    if (tail_->val.length < BIGVSTRING_CAPACITY) tail_->val.body[tail_->val.length++] = '\n';
    tail_->val.body[tail_->val.length] = '\0';
}

bigvstringl *ChoiceLines::release() {
    bigvstringl *h = head_;
    // With both pointers cleared the destructor finds nothing to free; the chain now belongs to
    // the caller.
    head_ = tail_ = nullptr;
    return h;
}

int32_t Conversion::ambiguous(std::string_view why) {
    set_text(reason, why);
    result->length = 0;
    result->body[0] = '\0';
    return context->inline_ambiguous != 0 ? DIR_NOT_CONVERTED : DIR_AMBIGUOUS;
}

}  // namespace vorl::directory
