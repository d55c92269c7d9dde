// ch_init.cc - starting and ending the character-set database.
//
// Interface (database.h): ch_init, ch_end, ch_set_size_array.
//
// ch_init attaches the compiled image named by VORL_CHARSET_DATA unless
// force_config_read is set (ch_image.cc checks it), and otherwise builds
// the database from the table files: the sizes come from defaults raised by
// the charset option files, every table is allocated zero-filled (so an
// image written from it holds no stray byte), and the readers run in a
// fixed order.  A failed load frees what it built; the module stays unread
// and a later ch_init may try again.  The mnemonic table exists only
// during a load.
//
// Diagnostics: 201 from the image check; 170 for a table or option file
// (the reply text is the failing reader's or one of "missing MAXIMUM charset
// option file", "incorrect MAXIMUM charset option file", "cannot open
// extant charset option file", "incorrect charset option file", "NAME value
// exceeds maximum", "COUNTRY_HASH_SIZE value %d exceeds maximum of %d",
// "LANGUAGE_HASH_SIZE value %d exceeds maximum of %d").
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "charset/ch_image.h"
#include "charset/ch_internal.h"
#include "vorl/os/files.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace vorl::charset {
namespace {

// One size option: its field, default, maximum; with_numbers gives the
// long form of the overflow text.
struct SizeOption {
    const char *name;
    int32_t ch_master_record::*field;
    int32_t initial;
    int32_t maximum;
    bool with_numbers;
};

constexpr SizeOption kSizes[] = {
    {"CHARS_SIZE", &ch_master_record::chars_size, 100000, 10000000, false},
    {"CHARSET_DEF_SIZE", &ch_master_record::charset_def_size, 256, 1024, false},
    {"CHARDUP_DEF_SIZE", &ch_master_record::chardup_def_size, 256, 32767, false},
    {"CHARSET_NAME_SIZE", &ch_master_record::charset_name_size, 512, 2048, false},
    {"CHARSUB_DEF_SIZE", &ch_master_record::charsub_def_size, 1024, 8192, false},
    {"CHARSUB_UNIT_SIZE", &ch_master_record::charsub_unit_size, 2048, 32767, false},
    {"COUNTRY_HASH_SIZE", &ch_master_record::country_hash_size, 300, 1024, true},
    {"LANGUAGE_HASH_SIZE", &ch_master_record::language_hash_size, 1024, 4096, true},
    {"NAME_CONTENT_SIZE", &ch_master_record::name_content_size, 64, 2048, false},
    {"MAGIC_ENTRY_SIZE", &ch_master_record::magic_entry_size, 64, 1024, false},
    {"OID_TABLE_SIZE", &ch_master_record::oid_table_size, 1024, 70000, false},
};

vstring text_vs(const char *text) {
    vstring v;
    initstring(&v, text, static_cast<int32_t>(strlen(text)));
    return v;
}

// Opens an option file by logical name and appends it to *list: 1 read,
// 0 absent, -1 open failure (errors in e1, e2), -2 bad content.
int append_option_file(const char *logical, option **list, int32_t flags, int32_t *e1, int32_t *e2) {
    vstring name = text_vs(logical);
    FILE *f = nullptr;
    const int32_t opened = os_open_file(&f, &name, read_only, 0, e1, e2);
    if (opened == 0) return 0;
    if (opened != 1 || f == nullptr) return -1;
    const bool ok = read_options(f, list, flags) != 0;
    os_close_file(f);
    return ok ? 1 : -2;
}

bool read_option_files(option **list) {
    int32_t e1 = 0, e2 = 0;
    if (ch_environment.maximum_options) {
        const int r = append_option_file("VORL_TABLE:maximum_charset.dat", list, OPTION_READ_REPORT, &e1, &e2);
        if (r == 0 || r == -1) {
            set_reply(RP_FOPN, "missing MAXIMUM charset option file", e1, e2);
            return false;
        }
        if (r == -2) {
            set_reply(RP_NO, "incorrect MAXIMUM charset option file");
            return false;
        }
    }
    const int r = append_option_file("VORL_CHARSET_OPTION_FILE", list, 0, &e1, &e2);
    if (r == -1) {
        set_reply(RP_FOPN, "cannot open extant charset option file", e1, e2);
        return false;
    }
    if (r == -2) {
        set_reply(RP_NO, "incorrect charset option file");
        return false;
    }
    return true;
}

// Defaults, then the options; every option is examined and the last
// failure's text stands.
bool set_sizes(ch_master_record *m) {
    for (const SizeOption &s : kSizes) m->*s.field = s.initial;
    option *list = nullptr;
    if (!read_option_files(&list)) {
        dispose_options(&list);
        return false;
    }
    bool ok = true;
    for (const SizeOption &s : kSizes) {
        vstring name = text_vs(s.name);
        option *head = list;
        int32_t value = 0;
        if (!get_option_int(&head, &name, &value) || value <= 0) continue;
        if (value > s.maximum) {
            std::string text = s.with_numbers ? std::string(s.name) + " value " + std::to_string(value) +
                                                    " exceeds maximum of " + std::to_string(s.maximum)
                                              : std::string(s.name) + " value exceeds maximum";
            set_reply(RP_NO, text);
            ok = false;
            continue;
        }
        m->*s.field = value;
    }
    dispose_options(&list);
    if (m->oid_table_size == 1) m->oid_table_size = 2;
    return ok;
}

template <class T>
T *zeroed(int64_t count) {
    return static_cast<T *>(calloc(static_cast<size_t>(count > 0 ? count : 1), sizeof(T)));
}

// Frees a record built from table files and every table it holds.
void free_tables(ch_master_record *m) {
    if (m == nullptr) return;
    for (void *p : {static_cast<void *>(m->chars), static_cast<void *>(m->charset_def),
                    static_cast<void *>(m->chardup_def), static_cast<void *>(m->charset_name),
                    static_cast<void *>(m->charset_ref), static_cast<void *>(m->charsub_def),
                    static_cast<void *>(m->charsub_unit), static_cast<void *>(m->country_code_hash),
                    static_cast<void *>(m->country_name_hash), static_cast<void *>(m->language_code_hash),
                    static_cast<void *>(m->language_number), static_cast<void *>(m->name_content),
                    static_cast<void *>(m->magic_entry), static_cast<void *>(m->oid_table),
                    static_cast<void *>(m->charnames), static_cast<void *>(m->hangul_tables),
                    static_cast<void *>(m->jis_tables), static_cast<void *>(m->esc_table)})
        free(p);
    free(m);
}

bool allocate_tables(ch_master_record *m) {
    m->chars = zeroed<unsigned char>(m->chars_size);
    m->charset_def = zeroed<ch_charset_def>(m->charset_def_size);
    m->chardup_def = zeroed<ch_chardup_def>(m->chardup_def_size);
    m->charset_name = zeroed<sy_tableentry>(m->charset_name_size);
    m->charset_ref = zeroed<ch_charset_ref>(m->charset_name_size);
    m->charnames = zeroed<int32_t>(CH_CHARNAMES_ENTRIES);
    m->charsub_def = zeroed<int32_t>(m->charsub_def_size);
    m->charsub_unit = zeroed<ch_charsub_unit>(m->charsub_unit_size);
    m->name_content = zeroed<ch_name_content>(m->name_content_size);
    m->magic_entry = zeroed<ch_magic_entry>(m->magic_entry_size);
    m->country_code_hash = zeroed<sy_tableentry>(m->country_hash_size);
    m->country_name_hash = zeroed<sy_tableentry>(m->country_hash_size);
    m->language_code_hash = zeroed<sy_tableentry>(m->language_hash_size);
    m->language_number = zeroed<ch_language_number_record>(m->language_hash_size);
    m->oid_table = zeroed<ch_oid_node>(m->oid_table_size);
    m->hangul_tables = zeroed<ch_hangul_tables>(1);
    m->jis_tables = zeroed<ch_jis_tables>(1);
    m->esc_table = zeroed<int32_t>(CH_ESC_TABLE_ENTRIES);
    ch_mnemonic_table = zeroed<sy_tableentry>(kMnemonicTableSize);
    ch_mnemonic_values = zeroed<uint16_t>(kMnemonicTableSize);
    for (void *p : {static_cast<void *>(m->chars), static_cast<void *>(m->charset_def),
                    static_cast<void *>(m->chardup_def), static_cast<void *>(m->charset_name),
                    static_cast<void *>(m->charset_ref), static_cast<void *>(m->charnames),
                    static_cast<void *>(m->charsub_def), static_cast<void *>(m->charsub_unit),
                    static_cast<void *>(m->name_content), static_cast<void *>(m->magic_entry),
                    static_cast<void *>(m->country_code_hash), static_cast<void *>(m->country_name_hash),
                    static_cast<void *>(m->language_code_hash), static_cast<void *>(m->language_number),
                    static_cast<void *>(m->oid_table), static_cast<void *>(m->hangul_tables),
                    static_cast<void *>(m->jis_tables), static_cast<void *>(m->esc_table),
                    static_cast<void *>(ch_mnemonic_table), static_cast<void *>(ch_mnemonic_values)})
        if (p == nullptr) {
            set_reply(RP_FOPN, "no memory for the character set tables");
            return false;
        }
    sy_initialize(ch_mnemonic_table, kMnemonicTableSize, 1);
    m->chars_use = 0;
    m->us_ascii_index = -1;
    return true;
}

void free_mnemonics() {
    free(ch_mnemonic_table);
    free(ch_mnemonic_values);
    ch_mnemonic_table = nullptr;
    ch_mnemonic_values = nullptr;
}

// The JIS tables have no file: they stay as allocated.
bool ch_read_jis(ch_master_record *) { return true; }

bool run_readers(ch_master_record *m) {
    using Reader = bool (*)(ch_master_record *);
    constexpr Reader kReaders[] = {ch_read_charnames, ch_read_charsets,   ch_read_charsets_ps, ch_read_name_content,
                                   ch_read_magic,     ch_read_charsubs,   ch_read_hangul,      ch_read_jis,
                                   ch_read_countries, ch_read_languages,  ch_read_oids};
    for (Reader r : kReaders)
        if (!r(m)) return false;
    return true;
}

// Builds the database from the table files: 9, or 170 with the state
// unread and nothing left allocated.
rp_replyval load_tables() {
    auto *m = static_cast<ch_master_record *>(calloc(1, sizeof(ch_master_record)));
    if (m == nullptr) {
        set_reply(RP_FOPN, "no memory for the character set tables");
        return RP_FOPN;
    }
    ch_master_table = m;
    const bool ok = set_sizes(m) && allocate_tables(m) && run_readers(m);
    free_mnemonics();
    if (!ok) {
        free_tables(m);
        ch_master_table = nullptr;
        return RP_FOPN;
    }
    std::memcpy(m->version_string, CH_VERSION_STRING, CH_VERSION_LENGTH);
    ch_config_read = ch_environment.config_status = config_read;
    set_reply(RP_OK, "");
    return RP_OK;
}

}  // namespace
}  // namespace vorl::charset

using namespace vorl::charset;

extern "C" rp_replyval ch_init(void) {
    if (ch_config_read != config_unread) return RP_OK;
    ch_environment.config_status = config_unread;
    if (!ch_environment.force_config_read) {
        ch_master_record *m = nullptr;
        switch (ch_attach_image(&m)) {
        case AttachResult::attached:
            ch_master_table = m;
            ch_config_read = ch_environment.config_status = config_mapped;
            set_reply(RP_OK, "");
            return RP_OK;
        case AttachResult::refused: return RP_NO;
        case AttachResult::absent: break;
        }
    }
    return load_tables();
}

extern "C" rp_replyval ch_end(void) {
    if (ch_config_read != config_read) return RP_OK;
    free_tables(ch_master_table);
    ch_master_table = nullptr;
    ch_config_read = ch_environment.config_status = config_unread;
    return RP_OK;
}

extern "C" void ch_set_size_array(ch_size_array *size_array) {
    if (size_array == nullptr) return;
    size_array->sz_os_environment = 8932;
    size_array->sz_bh_header = 28;
    size_array->sz_mb_header = 136;
    size_array->sz_ch_charset_def = sizeof(ch_charset_def);
    size_array->sz_ch_chardup_def = sizeof(ch_chardup_def);
    size_array->sz_ch_charsub_unit = sizeof(ch_charsub_unit);
    size_array->sz_ch_name_content = sizeof(ch_name_content);
    size_array->sz_ch_magic_entry = sizeof(ch_magic_entry);
    size_array->sz_ch_oid_node = sizeof(ch_oid_node);
    size_array->sz_ch_master_record = sizeof(ch_image_master_record);
    size_array->sz_charset = 36;
    size_array->sz_encdec_type = 9316;
    size_array->sz_mode_type = 42900;
    size_array->sz_time_vector = 76;
    size_array->sz_sy_element = 40;
    size_array->sz_sy_expression = 10096;
}
