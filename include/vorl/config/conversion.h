/*
 * conversion.h - conversion entries: the rules that say what becomes of
 * a MIME part of a given kind (relabel, delete, convert by a service or
 * a command).
 *
 * Start-up reads the system conversion file (VORL_CONVERSION_FILE) into
 * mm_master_table->conversion and the personal conversion file
 * (VORL_PERSONAL_CONVERSION_FILE) into personal_conversion.  Entries are
 * numbered from 1 in file order; a table holds at most
 * MM_MAX_CONVERSIONS entries.
 *
 * Text fields hold -1 (keyword not given), 0 (given empty) or a pool
 * index (personal entries: personal pool, offset by 10,000,000).  A list
 * is a first index and a count; its texts follow one another in one pool
 * (length byte, then the characters; empty texts included), so the text
 * after the one at index i starts at i + length + 1.
 *
 * The entry is also the element of the system table in the compiled
 * configuration image: 288 bytes, every field a 32-bit signed integer, at
 * the offsets checked below.
 *
 * mm_read_conversion_file (declared in readers.h) fills a table.
 */
#ifndef VORL_CONFIG_CONVERSION_H
#define VORL_CONFIG_CONVERSION_H

#include <stddef.h>
#include <stdint.h>

#include "vorl/base.h"

#define MM_MAX_CONVERSIONS 2000
#define MM_CONVERSION_TYPE_BYTES 288

/* A numbered list of texts: `count` texts starting at pool index `first`
 * (meaningless when count is 0). */
typedef struct mm_conversion_multiples {
    int32_t first;
    int32_t count;
} mm_conversion_multiples;

typedef struct mm_conversion_type {
    mm_conversion_multiples in_parameter_name;     /* IN-PARAMETER-NAME-n */
    mm_conversion_multiples in_parameter_value;    /* IN-PARAMETER-VALUE-n */
    mm_conversion_multiples in_parameter_default;  /* IN-PARAMETER-DEFAULT-n */
    mm_conversion_multiples in_dparameter_name;    /* IN-DPARAMETER-NAME-n */
    mm_conversion_multiples in_dparameter_value;   /* IN-DPARAMETER-VALUE-n */
    mm_conversion_multiples in_dparameter_default; /* IN-DPARAMETER-DEFAULT-n */
    mm_conversion_multiples out_parameter_name;    /* OUT-PARAMETER-NAME-n */
    mm_conversion_multiples out_parameter_value;   /* OUT-PARAMETER-VALUE-n */
    mm_conversion_multiples out_dparameter_name;   /* OUT-DPARAMETER-NAME-n */
    mm_conversion_multiples out_dparameter_value;  /* OUT-DPARAMETER-VALUE-n */
    mm_conversion_multiples parameter_symbol;      /* PARAMETER-SYMBOL-n */
    mm_conversion_multiples dparameter_symbol;     /* DPARAMETER-SYMBOL-n */
    mm_conversion_multiples mm_dummy12;            /* reserved */
    mm_conversion_multiples mm_dummy19;            /* reserved */
    mm_conversion_multiples parameter_copy;        /* PARAMETER-COPY-n */
    mm_conversion_multiples dparameter_copy;       /* DPARAMETER-COPY-n */
    int32_t in_type;                /* IN-TYPE */
    int32_t in_subtype;             /* IN-SUBTYPE */
    int32_t in_channel;             /* IN-CHAN, else IN-CHANNEL */
    int32_t out_type;               /* OUT-TYPE */
    int32_t out_subtype;            /* OUT-SUBTYPE */
    int32_t out_channel;            /* OUT-CHAN, else OUT-CHANNEL */
    int32_t out_separator;          /* separator text of OUT-MODE */
    int32_t out_a1_type;            /* OUT-A1-TYPE */
    int32_t out_a1_format;          /* OUT-A1-FORMAT */
    int32_t out_a1_function;        /* OUT-A1-FUNCTION */
    int32_t out_disposition;        /* OUT-DISPOSITION */
    int32_t out_description;        /* OUT-DESCRIPTION */
    int32_t command;                /* COMMAND */
    int32_t call;                   /* CALL */
    int32_t relabel;                /* RELABEL, integer; true when > 0 */
    int32_t delete_part;            /* DELETE, integer; true when > 0 */
    int32_t fdl_override;           /* FDL-OVERRIDE, integer, default 0 */
    int32_t in_a1_function;         /* IN-A1-FUNCTION */
    int32_t fdl_string;             /* FDL-STRING */
    int32_t in_subject;             /* IN-SUBJECT */
    int32_t in_description;         /* IN-DESCRIPTION */
    int32_t in_disposition;         /* IN-DISPOSITION */
    int32_t in_a1_type;             /* IN-A1-TYPE */
    int32_t in_a1_format;           /* IN-A1-FORMAT */
    int32_t original_header_file;   /* ORIGINAL-HEADER-FILE, integer, 0 */
    int32_t override_header_file;   /* OVERRIDE-HEADER-FILE, integer, 0 */
    int32_t override_option_file;   /* OVERRIDE-OPTION-FILE, integer, 0 */
    int32_t service;                /* SERVICE */
    int32_t service_call;           /* SERVICE-CALL */
    int32_t service_command;        /* SERVICE-COMMAND */
    int32_t message_header_file;    /* MESSAGE-HEADER-FILE, integer, 0 */
    int32_t attachment_number;      /* ATTACHMENT-NUMBER */
    int32_t out_mode;               /* OUT-MODE: content_modes number */
    int32_t out_encoding;           /* OUT-ENCODING: content_encodings number */
    int32_t in_language;            /* IN-LANGUAGE */
    int32_t out_language;           /* OUT-LANGUAGE */
    int32_t part_number;            /* PART-NUMBER */
    int32_t tag;                    /* TAG */
    int32_t mm_dummy21;             /* reserved */
    int32_t mm_dummy28;             /* reserved */
} mm_conversion_type;

#ifdef __cplusplus
#define VORL_CONV_ASSERT(c, m) static_assert(c, m)
#else
#define VORL_CONV_ASSERT(c, m) _Static_assert(c, m)
#endif
#define VORL_CONV_AT(f, o) VORL_CONV_ASSERT(offsetof(mm_conversion_type, f) == (o), "conversion entry: " #f)
VORL_CONV_ASSERT(sizeof(mm_conversion_multiples) == 8, "conversion list: 8 bytes");
VORL_CONV_ASSERT(sizeof(mm_conversion_type) == MM_CONVERSION_TYPE_BYTES, "conversion entry: 288 bytes");
VORL_CONV_AT(in_parameter_name, 0);
VORL_CONV_AT(in_parameter_value, 8);
VORL_CONV_AT(in_parameter_default, 16);
VORL_CONV_AT(in_dparameter_name, 24);
VORL_CONV_AT(in_dparameter_value, 32);
VORL_CONV_AT(in_dparameter_default, 40);
VORL_CONV_AT(out_parameter_name, 48);
VORL_CONV_AT(out_parameter_value, 56);
VORL_CONV_AT(out_dparameter_name, 64);
VORL_CONV_AT(out_dparameter_value, 72);
VORL_CONV_AT(parameter_symbol, 80);
VORL_CONV_AT(dparameter_symbol, 88);
VORL_CONV_AT(mm_dummy12, 96);
VORL_CONV_AT(mm_dummy19, 104);
VORL_CONV_AT(parameter_copy, 112);
VORL_CONV_AT(dparameter_copy, 120);
VORL_CONV_AT(in_type, 128);
VORL_CONV_AT(in_subtype, 132);
VORL_CONV_AT(in_channel, 136);
VORL_CONV_AT(out_type, 140);
VORL_CONV_AT(out_subtype, 144);
VORL_CONV_AT(out_channel, 148);
VORL_CONV_AT(out_separator, 152);
VORL_CONV_AT(out_a1_type, 156);
VORL_CONV_AT(out_a1_format, 160);
VORL_CONV_AT(out_a1_function, 164);
VORL_CONV_AT(out_disposition, 168);
VORL_CONV_AT(out_description, 172);
VORL_CONV_AT(command, 176);
VORL_CONV_AT(call, 180);
VORL_CONV_AT(relabel, 184);
VORL_CONV_AT(delete_part, 188);
VORL_CONV_AT(fdl_override, 192);
VORL_CONV_AT(in_a1_function, 196);
VORL_CONV_AT(fdl_string, 200);
VORL_CONV_AT(in_subject, 204);
VORL_CONV_AT(in_description, 208);
VORL_CONV_AT(in_disposition, 212);
VORL_CONV_AT(in_a1_type, 216);
VORL_CONV_AT(in_a1_format, 220);
VORL_CONV_AT(original_header_file, 224);
VORL_CONV_AT(override_header_file, 228);
VORL_CONV_AT(override_option_file, 232);
VORL_CONV_AT(service, 236);
VORL_CONV_AT(service_call, 240);
VORL_CONV_AT(service_command, 244);
VORL_CONV_AT(message_header_file, 248);
VORL_CONV_AT(attachment_number, 252);
VORL_CONV_AT(out_mode, 256);
VORL_CONV_AT(out_encoding, 260);
VORL_CONV_AT(in_language, 264);
VORL_CONV_AT(out_language, 268);
VORL_CONV_AT(part_number, 272);
VORL_CONV_AT(tag, 276);
VORL_CONV_AT(mm_dummy21, 280);
VORL_CONV_AT(mm_dummy28, 284);
#undef VORL_CONV_AT
#undef VORL_CONV_ASSERT

#endif
