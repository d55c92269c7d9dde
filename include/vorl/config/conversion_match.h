/*
 * conversion_match.h - finding the conversion entry of a MIME part and
 * computing the part's new labels from it.
 *
 * A caller describes a part by its present labels (the outfile_ names:
 * type, subtype, disposition, the Content-Type and Content-Disposition
 * parameters, subject, description, language and the three A1 fields),
 * the channels it travels between, its position in the message
 * (message_number) and, for a service search, the service it looks for.
 * Everything here reads the master record only and keeps no state, so any
 * thread may call it after start-up.
 *
 * Entry references: 0 no entry; k entry k of the system table;
 * MM_PERSONAL_CONVERSION_BASE + k entry k of the personal table; negated
 * when the entry deletes the part.
 */
#ifndef VORL_CONFIG_CONVERSION_MATCH_H
#define VORL_CONFIG_CONVERSION_MATCH_H

#include "vorl/base.h"
#include "vorl/util/options.h"
#include "vorl/util/types.h"

#define MM_PERSONAL_CONVERSION_BASE 10000000

/* Bits of the search purpose `actions`. */
#define MM_CONVERSION_COMMAND 1  /* the entry deletes or holds a command */
#define MM_CONVERSION_RELABEL 2  /* the entry relabels and does not delete */
#define MM_CONVERSION_SERVICE 4  /* the entry performs the service asked for */
#define MM_CONVERSION_PERSONAL 8 /* the personal table first */
#define MM_CONVERSION_NO_OUT_CHANNEL 16 /* entries naming an OUT-CHAN are skipped */

/* Sources of mm_pumpvstring's names. */
#define MM_PUMP_LITERAL 1  /* a name found nowhere stands for itself */
#define MM_PUMP_ENV 2      /* environment variables */
#define MM_PUMP_OPTIONS 4  /* options (the Content-Type parameters) */
#define MM_PUMP_MAPPING 8  /* TABLE:argument mapping calls */
#define MM_PUMP_DOPTIONS 16 /* doptions (the Content-Disposition parameters) */

/* Length of the part-position array message_number: element 0 the
 * attachment number, 1 the depth n, 2 .. n+1 the number at each level. */
#define MM_MESSAGE_NUMBER_SIZE 52

VORL_BEGIN_DECLS

/* Expands instring into outstring (the two may be the same string, at most
 * 252 characters kept): a name between two symbolchar characters is
 * replaced by a field (TYPE, SUBTYPE, SUBJECT, DESCRIPTION, LANGUAGE,
 * DISPOSITION, A1-TYPE, A1-FORMAT, A1-FUNCTION, SERVICE, TAG, any case; a
 * field of negative length is unavailable), then by the sources that flags
 * selects, in the order mapping call, options, doptions, environment,
 * literal; a backslash makes the next character literal.  True when every
 * name was substituted. */
typedef boolean mm_pump_function(vstring *outstring, const vstring *instring, option *options, option *doptions,
                                 char symbolchar, int32_t flags, const vstring *outfile_type,
                                 const vstring *outfile_subtype, const bigvstring *outfile_subject,
                                 const bigvstring *outfile_description, const bigvstring *outfile_language,
                                 const bigvstring *outfile_a1_format, const bigvstring *outfile_a1_function,
                                 const bigvstring *outfile_a1_type, const vstring *outfile_disposition,
                                 const vstring *service_option, const vstring *conversion_tag);
VORL_API mm_pump_function mm_pumpvstring;

/* The reference of the first entry that matches the part for the purpose
 * actions; with MM_CONVERSION_PERSONAL a personal entry found first wins. */
VORL_API int32_t mm_find_conversion(const vstring *outfile_type, const vstring *outfile_subtype,
                                    const vstring *outfile_disposition, option *outfile_parameters,
                                    option *outfile_dparameters, const bigvstring *outfile_subject,
                                    const bigvstring *outfile_description, const bigvstring *outfile_language,
                                    const bigvstring *outfile_a1_format, const bigvstring *outfile_a1_function,
                                    const bigvstring *outfile_a1_type, const char *src_channel,
                                    const char *dst_channel, const int32_t *message_number,
                                    const vstring *service_option, const vstring *conversion_tag,
                                    int32_t actions);

/* Fills the infile_ results (the new labels) from entry table_scan; the
 * two infile parameter lists are emptied first.  For a reference of 0 or
 * less: empty type and subtype, the other texts length -1, no parameters. */
VORL_API void mm_apply_conversion(int32_t table_scan, const vstring *outfile_type, const vstring *outfile_subtype,
                                  const vstring *outfile_disposition, option *outfile_parameters,
                                  option *outfile_dparameters, vstring *infile_type, vstring *infile_subtype,
                                  vstring *infile_disposition, option **infile_parameters,
                                  option **infile_dparameters, bigvstring *infile_description,
                                  bigvstring *infile_language, bigvstring *infile_a1_type,
                                  bigvstring *infile_a1_format, bigvstring *infile_a1_function,
                                  const bigvstring *outfile_subject, const bigvstring *outfile_description,
                                  const bigvstring *outfile_language, const bigvstring *outfile_a1_format,
                                  const bigvstring *outfile_a1_function, const bigvstring *outfile_a1_type,
                                  const vstring *service_option, const vstring *conversion_tag);

/* The display service of a part: searches from the local channel to
 * "display" for a service entry; 1 with its SERVICE-CALL text in
 * service_output, 2 with its SERVICE-COMMAND text, 0 for none. */
VORL_API int32_t mm_find_display_service(const vstring *outfile_type, const vstring *outfile_subtype,
                                         const vstring *outfile_disposition, option *outfile_parameters,
                                         option *outfile_dparameters, const bigvstring *outfile_subject,
                                         const bigvstring *outfile_description,
                                         const bigvstring *outfile_language,
                                         const bigvstring *outfile_a1_format,
                                         const bigvstring *outfile_a1_function,
                                         const bigvstring *outfile_a1_type, const int32_t *message_number,
                                         const vstring *service_option, vstring *service_output,
                                         const vstring *conversion_tag);

VORL_END_DECLS

#endif
