/*
 * filter.h - the records of code that may call the mail functions, the
 * table of mail functions, and the name resolver and function callback
 * that filters, mapping templates, rewrite rules and quick evaluation use.
 *
 * Reference numbers (what mm_check_function gives a name and
 * mm_eval_function dispatches on; compiled configuration images store
 * them, so they are fixed):
 *   32868 to 65634  mapping table (reference - 32867), for a table named
 *                   "filter_" followed by the called name
 *   65635 to 65652  mail function (reference - 65635) of
 *                   mm_standard_functions
 *   anything else   a built-in or a variable, left to sy_check_function
 *                   and sy_eval_function
 *
 * mm_check_function: for a require capability (cargs -2) records
 * "envelope", "fileinto", "reject" or "vacation" (exact spelling) in the
 * context's required bits; for a call, a "filter_" mapping table hides
 * every other meaning of the name, then the mail functions (any case,
 * argument counts, and with a context the require rules), then
 * sy_check_function.  Refusals: "Context is not initialized for require
 * check ", "Insufficient arguments in call to mapping: ", "Excessive
 * arguments in call to mapping: ", "Insufficient arguments in call to
 * function: ", "Excessive arguments in call to function: " (each followed
 * by the name), "Fileinto not listed in require clause prior to use" and
 * the same for Vacation, Envelope and Reject.
 *
 * mm_eval_function: the interpreter's function callback for code resolved
 * by mm_check_function; fcontext is an mm_eval_context or null.  Returns
 * 1 done, -1 done with something undefined referenced, 0 failed with the
 * text in freason.
 *
 * Quick contexts, for programs that compile and run filter code outside
 * the enqueue engine: mm_init_eval_context makes a context owning a
 * language context (varsize variables, undefined-variable policy uav,
 * external-variable routine evr) and a placeholder filter "*CONTEXT*"
 * (fileinto allowed) with a zeroed results record, for the submission
 * context mctx or none.  mm_wipe_eval_context empties the variables, the
 * capabilities and the actions (the rejection text and the vacation
 * subject, days and mime flag stay: they count only with their bits);
 * mm_dispose_eval_context frees everything and nulls the caller's
 * pointer.  mm_parse_quick compiles statement-mode text with the filter
 * resolver, creating a context of 64 variables under policy 3 when the
 * caller's pointer is null ("Empty expression string is illegal" for no
 * text); mm_eval_quick runs it with mm_eval_function.  Capabilities named
 * by a compilation stay until the context is wiped.
 */
#ifndef VORL_SIEVE_FILTER_H
#define VORL_SIEVE_FILTER_H

#include "vorl/sieve/expr.h"

struct mm_context; /* the submission context of the enqueue engine */

/* Bits of mm_expression_eval_results.handling. */
#define MM_HANDLING_DISCARD 0x1
#define MM_HANDLING_REJECT 0x2
#define MM_HANDLING_VACATION 0x4
#define MM_HANDLING_KEEP 0x8
#define MM_HANDLING_FILEINTO 0x10
#define MM_HANDLING_REDIRECT 0x20
#define MM_HANDLING_REPLY 0x40
#define MM_HANDLING_ERROR 0x80
#define MM_HANDLING_MONITOR 0x100
#define MM_HANDLING_HOLD 0x200
#define MM_HANDLING_BITBUCKET 0x800

/* Capability bits of mm_eval_context.required. */
#define MM_REQUIRE_REJECT 0x2
#define MM_REQUIRE_VACATION 0x4
#define MM_REQUIRE_FILEINTO 0x10
#define MM_REQUIRE_ENVELOPE 0x400

#define MM_STANDARD_FUNCTIONS 18
#define MM_FUNCTION_REFERENCE 65635 /* reference of mm_standard_functions[0] */
#define MM_MAPPING_REFERENCE 32867  /* reference of mapping table n is n + this */

/* A vacation notice. */
typedef struct mm_vacation {
    bigvstringl *atext;  /* the notice text as a string chain */
    vstring stext;       /* the subject */
    int32_t days;        /* the repeat interval in days */
    vstringl *addresses; /* the :addresses values, in reverse order */
    boolean mime;        /* the text is a complete MIME entity */
} mm_vacation;

/* What one evaluation of a filter produced; the lists run newest first. */
typedef struct mm_expression_eval_results {
    int32_t handling; /* MM_HANDLING_ bits */
    vstringl *redirectlist;
    int32_t redirectcount;
    mm_vacation vacation;
    int32_t fileintocount;
    vstringl *fileintolist;
    vstringl *monitorlist;
    int32_t monitorcount;
    vstring reject;
    vstring reason; /* the evaluation's error text, written by the caller */
} mm_expression_eval_results;

/* One compiled filter, or the placeholder of a quick context. */
typedef struct mm_expression {
    vstring name;                 /* the filter's URL as looked up */
    sy_expression *exp;           /* the compiled code */
    vstringl *str;                /* the text of the code's string slices */
    const char *store;            /* relocation base of the slices; null in memory */
    struct mm_expression *link;   /* next filter in the same cache bucket */
    vstring mailbox;              /* the mailbox it belongs to; empty when none */
    boolean fileintook;           /* fileinto may be used */
    mm_expression_eval_results *mm_exp_eval_res; /* created by the caller on first use */
} mm_expression;

/* The context of code that may call the mail functions. */
typedef struct mm_eval_context {
    struct mm_context *mcontext; /* the message's submission context, or null */
    sy_eval_context *scontext;   /* the language's variable store */
    mm_expression *econtext;     /* the filter being evaluated */
    int32_t required;            /* MM_REQUIRE_ bits named while parsing */
    vstring *envelope_to;        /* the recipient the filter runs for */
} mm_eval_context;

VORL_BEGIN_DECLS

/* The mail functions, sorted by name; "any" is INT32_MAX. */
VORL_API extern const sy_standard_function_info mm_standard_functions[MM_STANDARD_FUNCTIONS];

VORL_API boolean mm_check_function(void *ccontext, const vstring *cname, int32_t cargs, int32_t *cref,
                                   vstring *creason);

VORL_API int32_t mm_eval_function(void *fcontext, int32_t fop, const vstring *fname, int32_t fref,
                                  int32_t argc, sy_fparams *fparams, const char *fstore, sy_value *fresult,
                                  vstring *freason);

/* ---- quick contexts ---- */

VORL_API mm_eval_context *mm_init_eval_context(int32_t varsize, int32_t uav, sy_extvars_routine evr,
                                               struct mm_context *mctx);
VORL_API void mm_wipe_eval_context(mm_eval_context *mcontext);
VORL_API void mm_dispose_eval_context(mm_eval_context **mcontext);
VORL_API boolean mm_parse_quick(mm_eval_context **context, const bigvstringl *expover, sy_expression **exp,
                                vstringl **list, vstring *reason);
VORL_API boolean mm_eval_quick(mm_eval_context *context, sy_expression *exp, sy_value *result,
                               vstring *reason);

VORL_END_DECLS

#endif
