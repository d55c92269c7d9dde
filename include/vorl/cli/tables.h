/*
 * tables.h - the command definitions: verb, syntax, type and disallow
 * tables, the compiled command image and the loading calls.
 *
 * Every record below has the byte layout of the compiled command image
 * (32-bit little-endian integers, NUL-terminated texts in fixed arrays),
 * so a mapped image is used in place.  The master record held in memory is
 * the image's first 10532 bytes (cl_master_head) with the pointers to the
 * tables and the label tables kept beside it, since 32-bit table offsets
 * cannot hold pointers.
 *
 * Table entries are numbered from 1, 0 meaning none; entry n is the
 * (n - 1)-th record.  A type header h holds cl_type == -h and cl_count ==
 * the number of its keywords, which are the entries h + 1 to h + count.
 *
 * cl_init (vorl/cli.h) loads the definitions once per process: from the
 * image that the logical name VORL_COMMAND_DATA names when the image name
 * given is that name (in any case) and force_config_read is false, else by
 * compiling the definition file, sized by its option files.  A damaged
 * image is refused with 201 and a reason naming the check that failed.
 * cl_end releases them; the next cl_init loads anew.
 *
 * The loaded tables are process-wide and unlocked: one thread at a time.
 */
#ifndef VORL_CLI_TABLES_H
#define VORL_CLI_TABLES_H

#include <stddef.h>

#include "vorl/config_states.h"
#include "vorl/util/reply.h"
#include "vorl/util/symtab.h"
#include "vorl/util/types.h"

/* Flag bits of syntaxes, parameters, type entries, values and labels. */
#define CL_NEGATABLE 0x0001
#define CL_DEFAULT 0x0002
#define CL_NOQUALIFIERS 0x0004
#define CL_NOPARAMETERS 0x0008
#define CL_BATCH 0x0010
#define CL_LOCAL 0x0020
#define CL_POSITIONAL 0x0040
#define CL_GLOBAL 0x0080
#define CL_REQUIRED 0x0100
#define CL_LIST 0x0200
#define CL_CONCATENATE 0x0400
#define CL_NODISALLOWS 0x0800
#define CL_PARAMETER 0x1000
#define CL_QUALIFIER 0x2000
#define CL_NOCONCATENATE 0x4000
#define CL_OPEN 0x8000
#define CL_HIDDEN 0x10000
#define CL_WORLD 0x20000

/* Value types beside user types (positive header numbers). */
#define CL_TYPE_NONE 0
#define CL_TYPE_TEXT (-1)
#define CL_TYPE_LAST_BUILTIN (-18)

#define CL_SHORT_LENGTH 40
#define CL_DEFAULT_LENGTH 96
#define CL_PARAMETER_COUNT 8

#define CL_VERSION "6.0-1     "
#define CL_VERSION_LENGTH 10

/* Default and largest table sizes. */
#define CL_SYNTAX_SIZE 128
#define CL_SYNTAX_MAX 8192
#define CL_TYPE_SIZE 512
#define CL_TYPE_MAX 16384
#define CL_LABEL_SIZE 128
#define CL_LABEL_MAX 512
#define CL_DISALLOW_SIZE 64
#define CL_DISALLOW_MAX 4096

typedef char cl_shortvstring[CL_SHORT_LENGTH + 1];
typedef char cl_defaultvstring[CL_DEFAULT_LENGTH + 1];

typedef struct cl_value_info {
    int32_t cl_type;
    uint32_t cl_flags;
    int32_t cl_count;
    cl_defaultvstring cl_default;
    char spare[3];
} cl_value_info;

typedef struct cl_parameter_info {
    uint32_t cl_flags;
    cl_shortvstring cl_label;
    char spare1[3];
    cl_value_info cl_value;
    cl_shortvstring cl_prompt;
    char spare2[3];
} cl_parameter_info;

typedef struct cl_syntax_info {
    uint32_t cl_flags;
    cl_parameter_info cl_parameters[CL_PARAMETER_COUNT];
    int32_t cl_qualifiers;
    cl_defaultvstring cl_image;
    cl_defaultvstring cl_routine;
    char spare[2];
    int32_t cl_disallow;
} cl_syntax_info;

typedef struct cl_type_info {
    uint32_t cl_flags;
    int32_t cl_unique;
    cl_shortvstring cl_name;
    char spare1[3];
    int32_t cl_syntax;
    cl_shortvstring cl_label;
    char spare2[3];
    cl_value_info cl_value;
    cl_shortvstring cl_description;
    char spare3[3];
} cl_type_info;

typedef enum cl_disallow_ops {
    cl_disallow_and = 0,
    cl_disallow_or = 1,
    cl_disallow_any2 = 2,
    cl_disallow_not = 3,
    cl_disallow_neg = 4,
    cl_disallow_nop = 5,
    cl_disallow_leaf = 6,
    cl_disallow_const = 7
} cl_disallow_ops;

typedef struct cl_disallow_node {
    int32_t cl_op; /* a cl_disallow_ops */
    union {
        cl_shortvstring cl_name;
        int32_t cl_value;
    } un;
} cl_disallow_node;

typedef enum cl_label_vtype {
    cl_value_not_allowed = 0,
    cl_value_not_specified = 1,
    cl_value_specified = 2
} cl_label_vtype;

typedef struct cl_label_info {
    uint8_t cl_vtype; /* a cl_label_vtype */
    uint8_t spare[3];
    rp_replyval cl_status;
    int32_t cl_offset;
    int32_t cl_length;
    int32_t cl_prefix;
    uint32_t cl_flags;
} cl_label_info;

/* The master record as the image holds it (table fields are offsets from
 * the start of the file there; in memory they are not used). */
typedef struct cl_master_head {
    char version_string[CL_VERSION_LENGTH];
    char spare1[2];
    int32_t syntax_size, syntax_use;
    uint32_t syntax_def;
    int32_t type_size, type_use;
    uint32_t type_def;
    int32_t disallow_size, disallow_use;
    uint32_t disallow_def;
    int32_t label_size;
    uint32_t label_name_def;
    uint32_t label_info_def;
    cl_shortvstring local_prefix;
    cl_shortvstring qualifier_list_name;
    char spare2[2];
    int32_t qualifier_list_suffix;
    cl_shortvstring parameter_list_name;
    char spare3[3];
    int32_t parameter_list_suffix;
    int32_t verb_base;
    cl_shortvstring cl_ident;
    cl_shortvstring cl_module;
    char spare4[2];
    hugevstring line_copy; /* its last two bytes are the record's spare */
} cl_master_head;

/* The loaded definitions: the head and where its tables are. */
typedef struct cl_master_record {
    cl_master_head head;
    cl_syntax_info *syntax_def;
    cl_type_info *type_def;
    cl_disallow_node *disallow_def;
    sy_tableentry *label_name_def;
    cl_label_info *label_info_def;
} cl_master_record;

#define CL_MASTER_BYTES 10532
#define CL_SYNTAX_BYTES 1840
#define CL_PARAMETER_BYTES 204
#define CL_VALUE_BYTES 112
#define CL_TYPE_BYTES 256
#define CL_DISALLOW_BYTES 48

#ifdef __cplusplus
static_assert(sizeof(cl_value_info) == CL_VALUE_BYTES && offsetof(cl_value_info, cl_default) == 12);
static_assert(sizeof(cl_parameter_info) == CL_PARAMETER_BYTES && offsetof(cl_parameter_info, cl_value) == 48 &&
              offsetof(cl_parameter_info, cl_prompt) == 160);
static_assert(sizeof(cl_syntax_info) == CL_SYNTAX_BYTES && offsetof(cl_syntax_info, cl_qualifiers) == 1636 &&
              offsetof(cl_syntax_info, cl_image) == 1640 && offsetof(cl_syntax_info, cl_routine) == 1737 &&
              offsetof(cl_syntax_info, cl_disallow) == 1836);
static_assert(sizeof(cl_type_info) == CL_TYPE_BYTES && offsetof(cl_type_info, cl_syntax) == 52 &&
              offsetof(cl_type_info, cl_label) == 56 && offsetof(cl_type_info, cl_value) == 100 &&
              offsetof(cl_type_info, cl_description) == 212);
static_assert(sizeof(cl_disallow_node) == CL_DISALLOW_BYTES && offsetof(cl_disallow_node, un) == 4);
static_assert(sizeof(cl_master_head) == CL_MASTER_BYTES && offsetof(cl_master_head, label_size) == 48 &&
              offsetof(cl_master_head, local_prefix) == 60 && offsetof(cl_master_head, qualifier_list_suffix) == 144 &&
              offsetof(cl_master_head, parameter_list_name) == 148 &&
              offsetof(cl_master_head, parameter_list_suffix) == 192 && offsetof(cl_master_head, verb_base) == 196 &&
              offsetof(cl_master_head, cl_ident) == 200 && offsetof(cl_master_head, cl_module) == 241 &&
              offsetof(cl_master_head, line_copy) == 284);
#endif

/* Settings of the calling program; the library reads the first two. */
typedef struct cl_environment_record {
    boolean force_config_read; /* compile even when an image is named */
    boolean maximum_options;   /* read VORL_TABLE:maximum_command.dat first */
    int32_t config_status;     /* a config_states: the load state */
    int32_t debug;             /* 5: compiler trace; 6: also disallows */
} cl_environment_record;

VORL_BEGIN_DECLS

VORL_API extern cl_environment_record cl_environment;
/* The loaded definitions; null while nothing is loaded. */
VORL_API extern cl_master_record *cl_master_table;
/* The outcome of the module's last failing call. */
VORL_API extern rp_bufstruct cl_global_reply;

/* Releases the loaded definitions; 9. */
VORL_API rp_replyval cl_end(void);

/* Checks an image of size bytes as cl_init does before mapping it into
 * use: true, or false with the check that failed in *reason. */
VORL_API boolean cl_check_image(const void *image, size_t size, vstring *reason);

/* Writes the loaded definitions as a compiled command image at path:
 * to a temporary name beside it, synced, then renamed over path.  9, or
 * 170 with the reason in cl_global_reply. */
VORL_API rp_replyval cl_write_image(const char *path);

VORL_END_DECLS

#endif
