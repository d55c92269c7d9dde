/*
 * database.h - the character-set database: its records, its compiled
 * image and starting it.
 *
 * One database per process, reached through ch_master_table and read-only
 * once ch_init has succeeded.  It comes either from a compiled image,
 * mapped read-only and checked field by field before use, or from the
 * table files in the table directory, read and compiled in memory.
 *
 * Inside the database every reference is an index, never a pointer: a
 * string is the 1-based index into chars of its first character, its
 * length byte standing just before it (ch_string() reads one); records are
 * 1-based record numbers; 0 means none.  Only the master record holds
 * pointers, one per table.
 *
 * The image layout (all integers little-endian, 32-bit unless said):
 * a 176-byte master record, ch_image_master_record, whose 18 table fields
 * hold offsets from the image's start; the tables follow, each laid out as
 * the records below.  An image holds no pointer and no uninitialised byte.
 */
#ifndef VORL_CHARSET_DATABASE_H
#define VORL_CHARSET_DATABASE_H

#include "vorl/config_states.h"
#include "vorl/util/reply.h"
#include "vorl/util/symtab.h"
#include "vorl/util/types.h"

#define CH_VERSION_STRING "6.0-3     "
#define CH_VERSION_LENGTH 10

#define CH_CHARNAMES_ENTRIES 65536
#define CH_ESC_TABLE_ENTRIES 2048
#define CH_ESC_TABLE_FIRST 0x2800

/* One character set. */
typedef struct ch_charset_def {
    int32_t code;             /* code of the first listed character; -1 no list */
    int32_t count;            /* mnemonics in the list */
    int32_t offset;           /* string index of the first of them */
    int32_t special;          /* the set's kind (0 ordinary single-byte) */
    int32_t duplicate_count;  /* extra positions: count ... */
    int32_t duplicate_offset; /* ... from this record number of chardup_def */
    int32_t mibenum;          /* IANA MIBenum, -1 none */
    int32_t irnum;            /* ISO-IR number, -1 none */
    uint16_t unicode_values[256];
    uint8_t invariant_values[160];
    boolean invariant_equiv;
    boolean private_use;
    boolean ascii_equiv;
} ch_charset_def;

/* An extra code position of a character. */
typedef struct ch_chardup_def {
    int32_t position;
    int32_t cvalue; /* string index of the mnemonic */
} ch_chardup_def;

/* One node of the substitution trie. */
typedef struct ch_charsub_unit {
    int16_t link;           /* next sibling */
    int16_t prev;           /* parent */
    int16_t next;           /* first child; -g ends a string of group g */
    uint16_t unicode_value;
    int32_t offset;         /* string index of the mnemonic */
} ch_charsub_unit;

/* A file-name content rule. */
typedef struct ch_name_content {
    int32_t name;      /* string index of a file-name wildcard pattern */
    int32_t mode;      /* a content_modes number */
    int32_t separator; /* string index of the record separator, 0 none */
    int32_t ctype;     /* string index of a type/subtype pattern, 0 none */
    int32_t encoding;  /* a content_encodings number, 0 none */
} ch_name_content;

typedef enum ch_magic_compare {
    ch_magic_eq = 0,
    ch_magic_ne = 1,
    ch_magic_lt = 2,
    ch_magic_le = 3,
    ch_magic_gt = 4,
    ch_magic_ge = 5
} ch_magic_compare;

typedef enum ch_magic_type {
    ch_magic_string = 0,
    ch_magic_byte = 1,
    ch_magic_short = 2,
    ch_magic_long = 3
} ch_magic_type;

/* One test of a file-magic rule. */
typedef struct ch_magic_entry {
    int32_t magic_content_type; /* string index of a content-type text */
    int32_t magic_next;         /* record number of the rule's next test, 0 last */
    int32_t magic_offset;       /* byte offset into the sample */
    int32_t magic_compare;      /* a ch_magic_compare */
    int32_t magic_index;        /* first name-content rule matching the type, 0 none */
    int32_t magic_type;         /* a ch_magic_type */
    uint32_t magic_value;       /* string index, byte, short or long value */
} ch_magic_entry;

/* One node of the object-identifier label tree. */
typedef struct ch_oid_node {
    int32_t l, r;     /* children in the tree of one set of sibling arcs */
    int32_t n;        /* head node of the tree of this node's child arcs */
    boolean red;
    uint32_t val[3];  /* arc value + 1, least significant word first */
    int32_t name;     /* string index of the label, 0 none */
} ch_oid_node;

typedef struct ch_language_number_record {
    int32_t base; /* name-table entry of the line's first (canonical) code */
    int32_t name; /* string index of the language name */
} ch_language_number_record;

typedef struct ch_hangul_tables {
    uint16_t unicode20_to_unicode11[11172];
    uint16_t unicode20_to_wansung[11172];
    uint16_t unicode11_to_unicode20[4280];
    uint16_t wansung_to_unicode20[6238];
} ch_hangul_tables;

typedef struct ch_jis_tables {
    uint16_t unicode20_to_jis[32768];
} ch_jis_tables;

typedef int16_t ch_charset_ref;

/* The database in memory. */
typedef struct ch_master_record {
    char version_string[CH_VERSION_LENGTH];
    char ch_dummy0[2];
    int32_t chars_size, chars_use;
    unsigned char *chars;
    int32_t charset_def_size, charset_def_use;
    ch_charset_def *charset_def;
    int32_t charset_name_size;
    sy_tableentry *charset_name;
    ch_charset_ref *charset_ref;
    int32_t *charnames;
    int32_t charsub_def_size, charsub_def_use;
    int32_t *charsub_def;
    int32_t charsub_unit_size, charsub_unit_use;
    ch_charsub_unit *charsub_unit;
    int32_t chardup_def_size, chardup_def_use;
    ch_chardup_def *chardup_def;
    int32_t ps_count, ps_offset;
    int32_t name_content_use, name_content_size;
    ch_name_content *name_content;
    sy_tableentry *names;
    int32_t magic_entry_use, magic_entry_size;
    ch_magic_entry *magic_entry;
    sy_tableentry *country_code_hash;
    sy_tableentry *country_name_hash;
    int32_t country_hash_size;
    sy_tableentry *language_code_hash;
    ch_language_number_record *language_number;
    int32_t language_hash_size;
    int32_t oid_table_use, oid_table_size;
    ch_oid_node *oid_table;
    ch_hangul_tables *hangul_tables;
    ch_jis_tables *jis_tables;
    int32_t us_ascii_index;
    int32_t *esc_table;
} ch_master_record;

/* The master record as it stands at the start of an image: the same fields
 * in the same order, every table an offset from the image's start. */
typedef struct ch_image_master_record {
    char version_string[CH_VERSION_LENGTH];
    char ch_dummy0[2];
    int32_t chars_size, chars_use;
    uint32_t chars;
    int32_t charset_def_size, charset_def_use;
    uint32_t charset_def;
    int32_t charset_name_size;
    uint32_t charset_name;
    uint32_t charset_ref;
    uint32_t charnames;
    int32_t charsub_def_size, charsub_def_use;
    uint32_t charsub_def;
    int32_t charsub_unit_size, charsub_unit_use;
    uint32_t charsub_unit;
    int32_t chardup_def_size, chardup_def_use;
    uint32_t chardup_def;
    int32_t ps_count, ps_offset;
    int32_t name_content_use, name_content_size;
    uint32_t name_content;
    uint32_t names; /* not relocated */
    int32_t magic_entry_use, magic_entry_size;
    uint32_t magic_entry;
    uint32_t country_code_hash;
    uint32_t country_name_hash;
    int32_t country_hash_size;
    uint32_t language_code_hash;
    uint32_t language_number;
    int32_t language_hash_size;
    int32_t oid_table_use, oid_table_size;
    uint32_t oid_table;
    uint32_t hangul_tables;
    uint32_t jis_tables;
    int32_t us_ascii_index;
    uint32_t esc_table;
} ch_image_master_record;

/* Set by the caller before ch_init. */
typedef struct ch_environment_record {
    boolean force_config_read; /* read the table files even when an image exists */
    boolean maximum_options;   /* apply "VORL_TABLE:maximum_charset.dat" */
    config_states config_status;
} ch_environment_record;

/* The record sizes an image-building command needs. */
typedef struct ch_size_array {
    int32_t sz_os_environment;
    int32_t sz_bh_header;
    int32_t sz_mb_header;
    int32_t sz_ch_charset_def;
    int32_t sz_ch_chardup_def;
    int32_t sz_ch_charsub_unit;
    int32_t sz_ch_name_content;
    int32_t sz_ch_magic_entry;
    int32_t sz_ch_oid_node;
    int32_t sz_ch_master_record;
    int32_t sz_charset;
    int32_t sz_encdec_type;
    int32_t sz_mode_type;
    int32_t sz_time_vector;
    int32_t sz_sy_element;
    int32_t sz_sy_expression;
    int32_t sz_deltas[10];
} ch_size_array;

#ifdef __cplusplus
static_assert(sizeof(ch_charset_def) == 716, "ch_charset_def layout");
static_assert(sizeof(ch_chardup_def) == 8, "ch_chardup_def layout");
static_assert(sizeof(ch_charsub_unit) == 12, "ch_charsub_unit layout");
static_assert(sizeof(ch_name_content) == 20, "ch_name_content layout");
static_assert(sizeof(ch_magic_entry) == 28, "ch_magic_entry layout");
static_assert(sizeof(ch_oid_node) == 32, "ch_oid_node layout");
static_assert(sizeof(ch_language_number_record) == 8, "ch_language_number_record layout");
static_assert(sizeof(ch_hangul_tables) == 65724, "ch_hangul_tables layout");
static_assert(sizeof(ch_jis_tables) == 65536, "ch_jis_tables layout");
static_assert(sizeof(ch_image_master_record) == 176, "ch_image_master_record layout");
static_assert(sizeof(ch_size_array) == 26 * 4, "ch_size_array layout");
#endif

VORL_BEGIN_DECLS

VORL_API extern ch_master_record *ch_master_table;
VORL_API extern ch_environment_record ch_environment;

/* 9 when the database is ready (also when it already was); 201 for a bad
 * image, 170 when a table or option file fails; details by ch_rrply. */
VORL_API rp_replyval ch_init(void);
/* Frees a database read from table files; 9. */
VORL_API rp_replyval ch_end(void);
/* Copies the module's last reply; 9. */
VORL_API rp_replyval ch_rrply(rp_bufstruct *valstr);
/* Fills the 16 record sizes; sz_deltas is left alone. */
VORL_API void ch_set_size_array(ch_size_array *size_array);

VORL_END_DECLS

#endif
