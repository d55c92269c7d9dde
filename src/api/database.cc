// database.cc - the interface's keyed database calls: adding, finding and
// deleting entries of the twenty databases a program may reach by number,
// and closing their files.
//
// Numbers 1 to 20 stand for the databases of the table `databases`; the
// get call's modes 1 to 6 for the layer's searches of `search_types`.  The
// layer's results become status codes here; nothing is retried.
//
// The layer keeps at most 247 characters of an entry's name: a longer key
// would be cut to the name of another entry, so such a key is refused like
// one that does not fit (VORL__STRTRUERR) by every call that takes one.
//
// The layer's exact searches carry the duplicate counter in a context the
// caller keeps; the get call keeps it per thread, for the database and key
// of the last mode 1 or 2 that found an entry, so mode 2 goes on from
// there (and without such a position starts after the first entry).  A
// mode 2 that finds nothing leaves the position alone, so every further
// call reports the end again.  Root searches (modes 3 to 6) go on from the
// key the layer remembers for the thread.

#include "vorl/api/database.h"

#include <cstring>
#include <string>

#include "api/string_convert.h"
#include "vorl/status.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/strings.h"

namespace {

constexpr int32_t kDatabases = 20;

// The internal database of each interface number, 1 first.
constexpr os_databases databases[kDatabases] = {
    alias_database,             // 1
    directory_database,         // 2
    domain_database,            // 3
    from_mr_database,           // 4
    from_x400_database,         // 5
    general_database,           // 6
    personal_alias_database,    // 7
    reverse_database,           // 8
    to_mr_database,             // 9
    to_vmsmail_database,        // 10
    to_x400_database,           // 11
    user_profile_database,      // 12
    mailcrib_forward_database,  // 13
    oem_private_database,       // 14
    pipe_database,              // 15
    forward_database,           // 16
    password_database,          // 17
    mailcrib_user_database,     // 18
    mailcrib_group_database,    // 19
    oem_private2_database,      // 20
};

constexpr int32_t kModes = 6;
constexpr os_search_types search_types[kModes] = {search_first,     search_next,       search_first_root,
                                                  search_next_root, search_first_root, search_next_root};
constexpr int32_t kNextDuplicate = 2;
constexpr int32_t kFirstWalkMode = 5;  // modes 5 and 6 walk the whole database

// What the camel get form delivers, whatever the caller's lengths say.
constexpr int kCamelKeyCapacity = 80;
constexpr int kCamelValueCapacity = 252;

constexpr char kFirstCounter[sizeof(os_search_context)] = {'0', '0', '0', '0', '0', '0', '0', '0'};

// The longest entry name the layer stores whole.
constexpr int32_t kMaxKey = 247;

// VORL__STRTRUERR for a key the layer would cut, else the conversion's
// code with a cut made an error.
int32_t key_status_of(int32_t conversion, const vstring &key) {
    const int32_t status = vorl::promote_strtru(conversion);
    return status == VORL__OK && key.length > kMaxKey ? VORL__STRTRUERR : status;
}

bool known_database(int32_t database) { return database >= 1 && database <= kDatabases; }
bool known_mode(int32_t mode) { return mode >= 1 && mode <= kModes; }
os_databases internal(int32_t database) { return databases[database - 1]; }

// The duplicate position of the thread's last exact search.
struct duplicate_position {
    bool valid = false;
    os_databases database = alias_database;
    std::string key;
    os_search_context counter;
};

thread_local duplicate_position position;

// One search in the layer: its result (1 found, 0 or less not found).
int search_entry(os_databases database, int32_t mode, vstring *key, bigvstring *value, os_status_bits *bits) {
    os_search_context context;
    memcpy(context, kFirstCounter, sizeof context);
    const std::string name(key->body, static_cast<size_t>(key->length));
    if (mode == kNextDuplicate && position.valid && position.database == database && position.key == name)
        memcpy(context, position.counter, sizeof context);
    const int rc = os_bigsearch_database(database, key, value, bits, search_types[mode - 1], context);
    if (mode <= kNextDuplicate && rc == 1) {
        position.valid = true;
        position.database = database;
        position.key = name;
        memcpy(position.counter, context, sizeof context);
    } else if (mode < kNextDuplicate) {
        position.valid = false;
    }
    return rc;
}

// The value's delivery code when it failed, else the key's.
int32_t delivered(int32_t value_status, int32_t key_status) {
    return VORL_STATUS_IS_SUCCESS(value_status) ? key_status : value_status;
}

// Searches with the converted key (for root modes it receives the key
// found); a find stores the status bits when asked and hands the value to
// deliver, whose code is the call's.  Nothing found: an empty value.
template <class Length, class Deliver>
int32_t find(int32_t database, int32_t mode, vstring *key, Length *value_length, uint32_t *bits, Deliver deliver) {
    bigvstring value;
    os_status_bits word = 0;
    const int rc = search_entry(internal(database), mode, key, &value, &word);
    if (rc <= 0) {
        *value_length = 0;
        return rc == -2 ? VORL__CANOPNDAT : VORL__EOF;
    }
    if (bits != nullptr) *bits = word;
    return deliver(value);
}

int32_t add_status(int rc) {
    switch (rc) {
    case 1: return VORL__OK;
    case 0: return VORL__ENTWONFIT;
    case -1: return VORL__CANOPNDAT;
    case -2: return VORL__DUPENTRY;
    case -3: return VORL__CANTUPDAT;
    default: return VORL__NO;
    }
}

// Deleting has no duplicate and no update outcome.
int32_t delete_status(int rc) { return rc >= -1 && rc <= 1 ? add_status(rc) : VORL__NO; }

// Adds the converted entry; key_status and value_status are the codes of
// the conversions.
int32_t add_entry(int32_t database, int32_t key_status, const vstring &key, int32_t value_status,
                  const bigvstring &value, int32_t create_db, int32_t replace, int32_t setbits, uint32_t bits) {
    int32_t status = key_status_of(key_status, key);
    if (status == VORL__OK) status = vorl::promote_strtru(value_status);
    if (status != VORL__OK) return status;
    return add_status(os_bigmake_database_entry(internal(database), &key, &value, create_db, replace, setbits, bits));
}

int32_t delete_entry(int32_t key_status, int32_t database, const vstring &key) {
    const int32_t status = key_status_of(key_status, key);
    if (status != VORL__OK) return status;
    return delete_status(os_delete_database_entry(internal(database), &key));
}

boolean as_switch(int value) { return value != 0 ? TRUE : FALSE; }

}  // namespace

int32_t VORL_database_add_entry(int32_t database, const api_descriptor *key, const api_descriptor *value,
                                int32_t create_db, int32_t replace, int32_t setbits, uint32_t bits) {
    if (!known_database(database)) return VORL__BAD;
    vstring k;
    bigvstring v;
    const int32_t key_status = vorl::desc_tovstring(key, &k);
    const int32_t value_status = vorl::desc_tobigvstring(value, &v);
    return add_entry(database, key_status, k, value_status, v, create_db, replace, setbits, bits);
}

int32_t VORLdatabaseAddEntry(int database, const char *key, int key_length, const char *value, int value_length,
                             int create_db, int replace, int setbits, uint32_t bits) {
    if (!known_database(database)) return VORL__BAD;
    vstring k;
    bigvstring v;
    const int32_t key_status = vorl::string_tovstring(key, key_length, &k);
    const int32_t value_status = vorl::string_tobigvstring(value, value_length, &v);
    return add_entry(database, key_status, k, value_status, v, as_switch(create_db), as_switch(replace),
                     as_switch(setbits), bits);
}

int32_t VORL_database_get_entry(int32_t database, int32_t mode, api_descriptor *key, os_uword *key_length,
                                api_descriptor *value, os_uword *value_length, uint32_t *bits) {
    if (!known_database(database) || !known_mode(mode)) return VORL__BAD;
    if (key_length == nullptr || value_length == nullptr) return VORL__INVSTRDES;
    if (mode >= kFirstWalkMode) *key_length = 0;
    const char *data = nullptr;
    os_uword room = 0;
    if (vorl::check_descriptor(value, &data, &room) != VORL__OK) return VORL__INVSTRDES;
    vstring k;
    const int32_t status = vorl::desc_tovstring2(key, *key_length, &k);
    if (key_status_of(status, k) != VORL__OK) return key_status_of(status, k);
    return find(database, mode, &k, value_length, bits, [&](const bigvstring &v) {
        const int32_t value_status = vorl::bigvstring_todesc(&v, value, value_length);
        return delivered(value_status, vorl::vstring_todesc(&k, key, key_length));
    });
}

int32_t VORLdatabaseGetEntry(int database, int mode, char *key, int *key_length, char *value, int *value_length,
                             uint32_t *bits) {
    if (!known_database(database) || !known_mode(mode)) return VORL__BAD;
    if (key == nullptr || key_length == nullptr || value == nullptr || value_length == nullptr) return VORL__INVSTRDES;
    if (mode >= kFirstWalkMode) *key_length = 0;
    if (*key_length > VSTRING_CAPACITY) return VORL__STRTRUERR;
    vstring k;
    vorl::string_tovstring(key, *key_length, &k);
    if (key_status_of(VORL__OK, k) != VORL__OK) return VORL__STRTRUERR;
    return find(database, mode, &k, value_length, bits, [&](const bigvstring &v) {
        *value_length = kCamelValueCapacity;
        const int32_t value_status = vorl::bigvstring_tostring(&v, value, value_length);
        *key_length = kCamelKeyCapacity;
        return delivered(value_status, vorl::vstring_tostring(&k, key, key_length));
    });
}

int32_t VORL_database_delete_entry(int32_t database, const api_descriptor *key) {
    if (!known_database(database)) return VORL__BAD;
    vstring k;
    const int32_t key_status = vorl::desc_tovstring(key, &k);
    return delete_entry(key_status, database, k);
}

int32_t VORLdatabaseDeleteEntry(int database, const char *key, int key_length) {
    if (!known_database(database)) return VORL__BAD;
    vstring k;
    const int32_t key_status = vorl::string_tovstring(key, key_length, &k);
    return delete_entry(key_status, database, k);
}

int32_t VORL_database_close(int32_t database) {
    if (!known_database(database)) return VORL__BAD;
    os_close_database(internal(database));
    return VORL__OK;
}

int32_t VORLdatabaseClose(int database) { return VORL_database_close(database); }
