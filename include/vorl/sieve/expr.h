/*
 * expr.h - the expression language: values, compiled code, evaluation
 * contexts, the call frame, the interpreter stack, and the entry points
 * that compile and run code.
 *
 * Code is postfix: a chain of sy_expression blocks of 252 sy_element,
 * elements numbered from 1 within their block, every block but the last
 * full.  Its names and literals are slices (segstring) of a text list of
 * vstringl nodes, newest first, returned beside the code.  In store mode a
 * slice's link is not a node's address but its creation number times 512:
 * the text then lies at byte link + 16 + base of the store, each node a
 * 512-byte slot of four 32-bit words (link, prev, index, length) and the
 * text (the stored layout: see sy_store_slot below).
 *
 * Entry points return a boolean with the failure text in the caller's
 * reason; inside, runs and callbacks return 1 done, -1 done with something
 * undefined referenced, -2 done because stop ran, 0 failed.  Arguments are
 * passed unevaluated and evaluated on demand by the callee.
 */
#ifndef VORL_SIEVE_EXPR_H
#define VORL_SIEVE_EXPR_H

#include "vorl/util/symtab.h"
#include "vorl/util/types.h"

/* ---- values ---- */

typedef enum sy_value_types {
    sy_integer_type = 0,
    sy_string_type = 1,
    sy_list_type = 2,
    sy_charset_type = 3,
    sy_real_type = 4
} sy_value_types;

typedef struct sy_value {
    int32_t tvalue; /* an sy_value_types */
    union {
        int32_t nvalue;
        struct {
            bigvstringl *svalue; /* pieces of the text */
            int32_t slength;
            char sattr;
        };
        struct {
            bigvstringl *lvalue; /* one element per node; its index holds the attribute */
            int32_t llength;
            char lattr;
        };
        charset scvalue;
        double rvalue;
    } un;
} sy_value;

/* ---- code ---- */

typedef enum sy_tokens {
    sy_numbop = 0,
    sy_stringop = 1,
    sy_listop = 2,
    sy_setop = 3,
    sy_realop = 4,
    sy_funcop = 5,
    sy_exprop = 6,
    sy_templateop = 7,
    sy_clearundefinedop = 8,
    sy_saveundefinedop = 9,
    sy_setundefinedop = 10,
    sy_preincop = 11,
    sy_predecop = 12,
    sy_postincop = 13,
    sy_postdecop = 14,
    sy_addop = 15,
    sy_subop = 16,
    sy_bnotop = 17,
    sy_notop = 18,
    sy_containsop = 19,
    sy_contains_phraseop = 20,
    sy_matchesop = 21,
    sy_isop = 22,
    sy_mulop = 23,
    sy_divop = 24,
    sy_modop = 25,
    sy_lshiftop = 26,
    sy_rshiftop = 27,
    sy_ltop = 28,
    sy_leop = 29,
    sy_geop = 30,
    sy_gtop = 31,
    sy_eqop = 32,
    sy_neop = 33,
    sy_bandop = 34,
    sy_bxorop = 35,
    sy_borop = 36,
    sy_andop = 37,
    sy_xorop = 38,
    sy_orop = 39,
    sy_boolop = 40,
    sy_questop = 41,
    sy_colonop = 42,
    sy_exchop = 43,
    sy_assop = 44,
    sy_assaddop = 45,
    sy_asssubop = 46,
    sy_assmulop = 47,
    sy_assdivop = 48,
    sy_assmodop = 49,
    sy_assandop = 50,
    sy_assorop = 51,
    sy_assxorop = 52,
    sy_asslshop = 53,
    sy_assrshop = 54,
    sy_stopop = 55,
    sy_ifop = 56,
    sy_elseop = 57,
    sy_elsifop = 58,
    sy_loopop = 59,
    sy_exitifop = 60,
    sy_semiop = 61,
    sy_commaop = 62,
    sy_squoteop = 63,
    sy_lparenop = 64,
    sy_rparenop = 65,
    sy_lbrackop = 66,
    sy_rbrackop = 67,
    sy_lcurlop = 68,
    sy_rcurlop = 69,
    sy_eostop = 70,
    sy_debugop = 71,
    sy_keywordop = 72,
    sy_requireop = 73
} sy_tokens;

#define SY_TOKEN_COUNT 74

typedef enum sy_comparators {
    sy_unspecified_comparator = 0,
    sy_octet_comparator = 1,
    sy_ascii_comparator = 2,
    sy_utf8_comparator = 3
} sy_comparators;

#define SY_BLOCK_ELEMENTS 252

struct sy_expression;

/* One code element: a token and the operands it needs. */
typedef struct sy_element {
    int32_t token; /* an sy_tokens */
    union {
        int32_t nval;
        struct {
            segstring sval;
            boolean sfake; /* another piece of the same literal follows */
        };
        charset scval;
        double rval;
        struct {
            segstring fval;  /* the name, folded to lower case */
            int32_t fref;    /* what the resolver made of it */
            int32_t fiter;   /* the context's iter of a cached run-time lookup */
            boolean flist;   /* arguments in parentheses or brackets */
        };
        struct {
            struct sy_expression *eval;
            int32_t estart;
            int32_t elength;
        };
        struct {
            segstring tval; /* a template's literal text */
            segstring tchr; /* its descriptor bytes */
        };
        int32_t cval;       /* an sy_comparators */
        int32_t dval;       /* a debug level */
        segstring kval;     /* a keyword's name */
    };
} sy_element;

typedef struct sy_expression {
    int32_t length; /* elements used, 0 to 252 */
    sy_element body[SY_BLOCK_ELEMENTS];
    struct sy_expression *link;
} sy_expression;

/* A node's slot in a store: four 32-bit words, then the text. */
#define SY_STORE_SLOT_BYTES 512
#define SY_STORE_TEXT_OFFSET 16

/* ---- evaluation contexts, frames, the stack ---- */

#define SY_MAX_VARIABLES 32767
#define SY_STACK_ENTRIES 10240
#define SY_MAX_ARGUMENTS 20

struct sy_eval_context;
struct sy_fparams;

/* Supplies read-only external variables of the calling program. */
typedef int32_t (*sy_extvars_routine)(struct sy_eval_context *context, const vstring *name,
                                      sy_value *value, vstring *reason);

typedef struct sy_eval_context {
    sy_extvars_routine extvars;
    sy_tableentry *vars;        /* variable names, created on first use */
    int32_t vars_size;          /* at most 32,767; 0 or less: no variables */
    sy_value *vars_values;      /* vars_size + 1 entries, created on first use */
    int32_t vars_offset;
    int32_t undef_vars;         /* the undefined-variable policy, 0 to 3 */
    int32_t iter;               /* raised by every wipe */
} sy_eval_context;

typedef struct sy_stack {
    int32_t length;
    sy_value *body; /* SY_STACK_ENTRIES values, kept on the heap */
    int32_t capacity;
} sy_stack;

typedef struct sy_params_rec {
    sy_expression *exp;
    int32_t i;     /* element number of the argument's first code element */
    int32_t limit; /* its code elements; 0 marks an absent argument */
} sy_params_rec;

typedef enum sy_function_operations {
    sy_function_load = 0,
    sy_function_store = 1,
    sy_function_augment = 2,
    sy_function_exchange = 3,
    sy_function_preincrement = 4,
    sy_function_predecrement = 5,
    sy_function_postincrement = 6,
    sy_function_postdecrement = 7
} sy_function_operations;

/* Every function call and variable operation of a run goes through it. */
typedef int32_t (*sy_eval_function_routine)(void *fcontext, int32_t fop, const vstring *fname,
                                            int32_t fref, int32_t argc, struct sy_fparams *fparams,
                                            const char *fstore, sy_value *fresult, vstring *freason);

typedef struct sy_fparams {
    int32_t a;                     /* argument count */
    const char *store;             /* the code's store, null for ordinary code */
    void *context;                 /* the callback's context */
    sy_stack *stack;               /* the interpreter stack in use */
    int32_t debug_level;
    sy_eval_function_routine eval_function;
    boolean list;                  /* the call's flist */
    sy_params_rec p[SY_MAX_ARGUMENTS + 1]; /* 0: an assignment's value; 1..a arguments */
} sy_fparams;

/* The name resolver the parser asks about every name: cargs the argument
 * count (+256 variable only), -1 an increment target, -2 a require
 * capability.  True to accept, the reference in *cref. */
typedef boolean (*sy_check_function_routine)(void *ccontext, const vstring *cname, int32_t cargs,
                                             int32_t *cref, vstring *creason);

/* Parse flags. */
#define SY_PARSE_STATEMENTS 1
#define SY_PARSE_LOOPS 2
#define SY_PARSE_DEBUG_SHIFT 2 /* debug level 0..7 in bits 2 to 4 */
#define SY_PARSE_STORE 64
#define SY_PARSE_DIRECTIVES 128

/* A built-in function: name, least and most arguments. */
typedef struct sy_standard_function_info {
    shortvstring name;
    int32_t minargs;
    int32_t maxargs;
} sy_standard_function_info;

#define SY_STANDARD_FUNCTIONS 39
#define SY_BUILTIN_REFERENCE 32768

VORL_BEGIN_DECLS

VORL_API extern int32_t sy_maxstringsize;
VORL_API extern int32_t sy_maxlistsize;
VORL_API extern int32_t sy_maxtemplateline;
VORL_API extern const sy_standard_function_info sy_standard_functions[SY_STANDARD_FUNCTIONS];

/* ---- values, code and contexts ---- */

VORL_API sy_eval_context *sy_init_eval_context(int32_t varsize, int32_t uav, sy_extvars_routine evr);
VORL_API void sy_dispose_eval_context(sy_eval_context **econtext);
VORL_API void sy_wipe_eval_context(sy_eval_context *econtext);
VORL_API void sy_set_limits(int32_t limit, int32_t lvalue);
VORL_API void sy_dispose_value(sy_value *expvalue);
VORL_API void sy_copy_value(sy_value *dst, const sy_value *src);
VORL_API void sy_dispose_expression(sy_expression **exp);
VORL_API void sy_segcopystring(vstring *dest, const segstring *source, const char *store);
VORL_API void sy_segcatstring(vstring *st, const segstring *suffix, const char *store);
VORL_API void sy_copysegstring(segstring *seg, vstringl **list, const vstring *source, int32_t *store);

/* ---- compiling ---- */

VORL_API boolean sy_parse_expression(void *context, const bigvstring *expstring, const bigvstringl *expover,
                                     boolean multiple, int32_t statements, sy_expression **exp,
                                     vstringl **list, vstring *reason, sy_check_function_routine check_function);
VORL_API boolean sy_check_function(void *ccontext, const vstring *cname, int32_t cargs, int32_t *cref,
                                   vstring *creason);

/* ---- running ---- */

VORL_API int32_t sy_inner_eval(sy_stack *stack, void *context, sy_expression *exp, int32_t i, int32_t limit,
                               sy_eval_function_routine eval_function, boolean *exitif, int32_t *debug_level,
                               const char *store, sy_value *result, vstring *reason);
VORL_API boolean sy_eval_expression(void *context, sy_expression *exp, sy_eval_function_routine eval_function,
                                    const char *store, sy_value *result, vstring *reason);
VORL_API int32_t sy_eval_arg(void *econtext, int32_t arg, sy_value *eresult, vstring *ereason,
                             sy_fparams *fparams);
VORL_API boolean sy_get_arg(int32_t arg, sy_element *gresult, vstring *greason, sy_fparams *fparams);

/* The evaluator of the built-in functions and variables. */
VORL_API int32_t sy_eval_function(void *fcontext, int32_t fop, const vstring *fname, int32_t fref, int32_t argc,
                                  sy_fparams *fparams, const char *fstore, sy_value *fresult, vstring *freason);

/* ---- quick interface ---- */

VORL_API boolean sy_parse_quick(sy_eval_context **context, const bigvstringl *expover, sy_expression **exp,
                                vstringl **list, vstring *reason);
VORL_API boolean sy_eval_quick(sy_eval_context *context, sy_expression *exp, sy_value *result, vstring *reason);

VORL_END_DECLS

#endif
