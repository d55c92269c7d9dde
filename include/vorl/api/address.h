/*
 * address.h - the library's RFC 822 address parser for a program: parse
 * a list into a handle, count its addresses and fetch them whole or in
 * parts; split one address into route, local part and domain; one
 * property of one address; reduce a list to its bare addresses; quote a
 * local part; and two switches of a submission context.
 *
 * Strings follow the interface's two name forms (vorl/api/descriptor.h):
 * an input that does not fit its field fails the call with
 * VORL__STRTRUERR before anything is done; an output cut to the caller's
 * size is still delivered, with VORL__STRTRU; a descriptor without a
 * pointer is VORL__INVSTRDES.  Every rendered text is at most 252
 * characters.
 *
 * A list handle is owned by the caller until VORL_address_dispose; its
 * contents are not the caller's to read.  The addresses of a handle are
 * counted and indexed (from 1) in order, a group standing for each of its
 * members and an empty group for none.
 *
 * Properties (the single-address forms take the same numbers):
 *   1 the address: source route, local part and domain
 *   2 the domain, without its "@"
 *   3 the personal name: the phrase; else the text of the address's
 *     comments; else the name in an X.400-style local part ("/PN=..." with
 *     "." read as a blank, or given name, surname and generation
 *     qualifier of "/G=.../S=.../GQ=..."); else the local part.  Only the
 *     single-address form has it; the handle form answers VORL__BAD.
 *   4 the local part
 *   5 the phrase (the single-address form takes off its enclosing double
 *     quotes, the handle form leaves them)
 *   6 the full address: phrase and the address in angle brackets
 *   7 the source route
 * Any other number is VORL__BAD.
 *
 * The calls that default to the local host name (the parse-list calls
 * without a host, VORL_parse_address, VORL_get_address_property and their
 * twins) answer VORL__NO while no configuration is loaded
 * (VORL_initialize); the parse-list calls then give a null handle and a
 * count of 0.
 *
 * VORL_address_parse_list (handle, count, text): parses text (any length)
 *   with repair, a bare local part getting the local host name.  A text
 *   that yields no address gives a null handle, count 0 and VORL__OK.  On
 *   a conversion failure the handle is null.  VORLaddressParseList2 takes
 *   the caller's default host (at most 252 characters) in place of the
 *   local host name.
 * VORL_address_get (handle, index, address): the full address (6) of the
 *   index-th address.  VORL__NO for a null handle or an index outside the
 *   list.
 * VORL_address_get_property (handle, index, property, text): one property
 *   of the index-th address; VORL__NO as above, VORL__BAD for 3 or an
 *   unknown number.
 * VORL_address_dispose (handle): frees the handle (null: nothing);
 *   VORL__OK.
 * VORLaddressCheck (buffer, length, capacity, host, host_length): reads
 *   the first *length characters of buffer (at most 8192) as a list,
 *   bare local parts getting host (at most 252), and writes the addresses
 *   (property 1) back into buffer joined by "," without blanks, at most
 *   capacity characters and a NUL, the length into *length.  VORL__NO,
 *   buffer unchanged, for an input too long or a text with no address;
 *   VORL__STRTRUERR, buffer unchanged, when the joined text would pass
 *   252 characters; VORL__STRTRUERR when it was cut to capacity.
 * VORL_parse_address (text, route, local, domain): parses one address
 *   (at most 8192 characters) with repair; the route, the local part and
 *   the domain without its "@", delivered in that order (a delivery that
 *   was cut does not stop the next; the result is the last delivery's).
 *   VORL__PARSE when nothing could be parsed, VORL__NO for a text of more
 *   than one address (a group is one, standing for its first member).
 * VORL_quote_address (buffer, length): encloses a local part (at most 252
 *   characters) in double quotes, escaping quotes and backslashes, unless
 *   it is a dot-atom, and writes the result back.  The descriptor form
 *   reads the first *length characters of the descriptor (more than it
 *   holds: VORL__STRTRUERR) and delivers into the descriptor, its length
 *   being the capacity.  VORLquoteaddress takes *length as the buffer's
 *   capacity (it holds *length + 1 bytes) and reads the text up to its
 *   NUL, at most *length characters.  A result cut to the capacity:
 *   VORL__STRTRU.
 * VORL_get_address_property (text, property, out): one property of one
 *   address (at most 8192 characters); VORL__PARSE and VORL__NO as for
 *   VORL_parse_address, VORL__BAD for an unknown number.
 * VORL_set_specials (context, aliases_allowed, keep_order): empties the
 *   context's list of special addresses and sets whether aliases are
 *   expanded and whether recipients keep their order (the camel form
 *   passes keep_order as 0 or 1).  VORL__OK; VORL__BADCONTEXT without a
 *   context.
 */
#ifndef VORL_API_ADDRESS_H
#define VORL_API_ADDRESS_H

#include <stdint.h>

#include "vorl/api/descriptor.h"
#include "vorl/base.h"

struct ap_address_list;
struct mm_context;

/* The caller's handle on a parsed list. */
typedef struct ap_address_list *VORL_address_list;

VORL_BEGIN_DECLS

VORL_API int32_t VORL_address_parse_list(VORL_address_list *handle, int32_t *count, const api_descriptor *text);
VORL_API int32_t VORLaddressParseList(VORL_address_list *handle, int *count, const char *text, int length);
VORL_API int32_t VORLaddressParseList2(VORL_address_list *handle, int *count, const char *text, int length,
                                       const char *host, int host_length);
VORL_API int32_t VORL_address_get(VORL_address_list handle, int32_t index, api_descriptor *address,
                                  os_uword *length);
VORL_API int32_t VORLaddressGet(VORL_address_list handle, int index, char *address, int *length);
VORL_API int32_t VORL_address_get_property(VORL_address_list handle, int32_t index, int32_t property,
                                           api_descriptor *text, os_uword *length);
VORL_API int32_t VORLaddressGetProperty(VORL_address_list handle, int index, int property, char *text,
                                        int *length);
VORL_API int32_t VORL_address_dispose(VORL_address_list handle);
VORL_API int32_t VORLaddressDispose(VORL_address_list handle);
VORL_API int32_t VORLaddressCheck(char *buffer, int *length, int capacity, const char *host, int host_length);
VORL_API int32_t VORL_parse_address(const api_descriptor *text, api_descriptor *route, os_uword *route_length,
                                    api_descriptor *local, os_uword *local_length, api_descriptor *domain,
                                    os_uword *domain_length);
VORL_API int32_t VORLparseAddress(const char *text, int length, char *route, int *route_length, char *local,
                                  int *local_length, char *domain, int *domain_length);
VORL_API int32_t VORL_quote_address(api_descriptor *buffer, os_uword *length);
VORL_API int32_t VORLquoteaddress(char *buffer, int *length);
VORL_API int32_t VORL_get_address_property(const api_descriptor *text, int32_t property, api_descriptor *out,
                                           os_uword *length);
VORL_API int32_t VORLgetAddressProperty(const char *text, int length, int property, char *out, int *out_length);
VORL_API int32_t VORL_set_specials(struct mm_context **nq_context, int32_t aliases_allowed, boolean keep_order);
VORL_API int32_t VORLsetSpecials(struct mm_context **nq_context, int aliases_allowed, int keep_order);

VORL_END_DECLS

#endif
