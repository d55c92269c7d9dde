/*
 * parse.h - RFC 822 address lists as parse trees: the records and their
 * node pool, the parser, rendering and quoting, RFC 1137 restricted
 * encoding and reversed domains.
 *
 * A parsed list is a tree of small records whose texts are segments
 * (segstring) of one chain of string nodes.  The chain hangs off the
 * storage field of the first element of each parsed run; whoever receives
 * a list owns the tree and every chain in it and frees all of it with one
 * ap_dispose_address_list call.  Code that changes a text in place stores
 * the new text into the chain the old segment lies in (see
 * ap_store_segment), so the one disposal still frees it.  Nodes are never
 * shared between two trees.
 *
 * Node pool: every node may come from one process-wide pool of 200 cells
 * of seven pointer-sized words.  The pool is used only while bit
 * OS_MALLOC_BYPASS_CACHES (2) of os_environment.malloc_check is set when
 * the first node is asked for (the opposite sense of the string free
 * lists); otherwise every node comes from and goes back to the heap.
 * Cells are handed out from number 200 downwards; when none is free a
 * node comes from the heap, and a node outside the cell area always goes
 * back to the heap.  Handed-out nodes are not cleared.  The pool and its
 * first-use decision change only under ap_cache_mutex.
 *
 * Texts never hold NUL, CR or LF: the lexer refuses NUL inside quoted
 * strings and literals and drops CR and LF everywhere, and restricted
 * decoding refuses sequences that would yield them.
 *
 * Debug output (at the parser's own level ap_debug) goes to the debug
 * stream, each line after the date and time.
 */
#ifndef VORL_ADDRESS_PARSE_H
#define VORL_ADDRESS_PARSE_H

#include "vorl/base.h"
#include "vorl/os/mutex.h"
#include "vorl/util/types.h"

VORL_BEGIN_DECLS

/* ---- the parse tree ---- */

typedef enum ap_addr_kind { ap_mailbox_kind = 0, ap_group_kind = 1 } ap_addr_kind;
typedef enum ap_mbx_kind { ap_simple_kind = 0, ap_full_kind = 1 } ap_mbx_kind;

/* How ap_make_mailbox writes quoted words (in and out). */
typedef enum ap_quoting_type {
    quotes_removed = 0,
    quotes_remain = 1,
    quotes_absent = 2,
    quotes_conditional = 3
} ap_quoting_type;

/* Parts of a mailbox to render. */
typedef int32_t ap_parts_set;
#define AP_PART_ROUTE 1
#define AP_PART_LOCAL 2
#define AP_PART_DOMAIN 4
#define AP_PART_PHRASE 8

/* One dot-separated label of a domain, most significant last as written;
 * a domain literal is one label holding its brackets and escapes as
 * written, with domlit true. */
typedef struct ap_domain {
    struct ap_domain *next;
    segstring elem;
    os_lboolean domlit;
} ap_domain;

/* One dot-separated word of a local part, without its quotes and
 * escapes; quoted is true when the word was a quoted string. */
typedef struct ap_local {
    struct ap_local *next;
    segstring elem;
    os_lboolean quoted;
} ap_local;

typedef struct ap_addr_spec {
    ap_local *local;
    ap_domain *dmn;
} ap_addr_spec;

/* Source-route hops in written order, each a domain chain. */
typedef struct ap_route_list {
    struct ap_route_list *next;
    ap_domain *elem;
} ap_route_list;

/* An angle-bracketed address; routes is null without a source route. */
typedef struct ap_route_addr {
    ap_route_list *routes;
    ap_addr_spec *addr;
} ap_route_addr;

/* A simple mailbox is a bare addr-spec (un.addr); a full one has a phrase
 * (un.name, empty when none was written) and a route address
 * (un.fulladdr). */
typedef struct ap_mailbox {
    ap_mbx_kind kind;
    union {
        ap_addr_spec *addr;
        struct {
            segstring name;
            ap_route_addr *fulladdr;
        };
    } un;
} ap_mailbox;

/* The member chain of a group. */
typedef struct ap_mailbox_list {
    struct ap_mailbox_list *next;
    ap_mailbox *mbox;
} ap_mailbox_list;

/* A group: its phrase and members (list null for a group with none). */
typedef struct ap_group {
    segstring name;
    ap_mailbox_list *list;
} ap_group;

/* One address with the comment text gathered around it. */
typedef struct ap_address {
    segstring comment;
    ap_addr_kind kind;
    union {
        ap_mailbox *mbx;
        ap_group *grp;
    } un;
} ap_address;

/* One element of an address list, in input order.  storage heads the
 * chain of string nodes of one parse; it is set only in the first element
 * of each parsed run and null elsewhere. */
typedef struct ap_address_list {
    struct ap_address_list *next;
    ap_address *elem;
    vstringl *storage;
} ap_address_list;

/* ---- the node pool ---- */

#define AP_CACHE_CELLS 200
#define AP_CACHE_CELL_WORDS 7

/* free is the 1-based number of the first free cell, 0 when none is; a
 * free cell's seventh word holds the number of the next free cell. */
typedef struct ap_cache {
    void *cache[AP_CACHE_CELLS][AP_CACHE_CELL_WORDS];
    int32_t free;
} ap_cache;

/* Guards the pool pointer, the free chain and the first-use decision;
 * created by ap_init_lookaside_caches (vorl/address/lookaside.h). */
VORL_API extern OS_MUTEX ap_cache_mutex;
/* The pool; null until the first node is asked for with the pool on. */
VORL_API extern ap_cache *ap_cache_pointer;

/* Get a node (stored through the argument; null when the heap is
 * exhausted) and give one back (null is ignored). */
VORL_API void ap_new_address_list_cache(ap_address_list **p);
VORL_API void ap_new_address_cache(ap_address **p);
VORL_API void ap_new_mailbox_cache(ap_mailbox **p);
VORL_API void ap_new_mailbox_list_cache(ap_mailbox_list **p);
VORL_API void ap_new_group_cache(ap_group **p);
VORL_API void ap_new_route_addr_cache(ap_route_addr **p);
VORL_API void ap_new_route_list_cache(ap_route_list **p);
VORL_API void ap_new_local_cache(ap_local **p);
VORL_API void ap_new_domain_cache(ap_domain **p);
VORL_API void ap_new_addr_spec_cache(ap_addr_spec **p);
VORL_API void ap_dispose_address_list_cache(ap_address_list *p);
VORL_API void ap_dispose_address_cache(ap_address *p);
VORL_API void ap_dispose_mailbox_cache(ap_mailbox *p);
VORL_API void ap_dispose_mailbox_list_cache(ap_mailbox_list *p);
VORL_API void ap_dispose_group_cache(ap_group *p);
VORL_API void ap_dispose_route_addr_cache(ap_route_addr *p);
VORL_API void ap_dispose_route_list_cache(ap_route_list *p);
VORL_API void ap_dispose_local_cache(ap_local *p);
VORL_API void ap_dispose_domain_cache(ap_domain *p);
VORL_API void ap_dispose_addr_spec_cache(ap_addr_spec *p);

/* Recursive disposal; each accepts null.  ap_dispose_address_list gives
 * back, element by element, its storage chain, its address and the cell. */
VORL_API void ap_dispose_local(ap_local *p);
VORL_API void ap_dispose_domain(ap_domain *p);
VORL_API void ap_dispose_addr_spec(ap_addr_spec *p);
VORL_API void ap_dispose_route_list(ap_route_list *p);
VORL_API void ap_dispose_route_addr(ap_route_addr *p);
VORL_API void ap_dispose_mailbox(ap_mailbox *p);
VORL_API void ap_dispose_mailbox_list(ap_mailbox_list *p);
VORL_API void ap_dispose_group(ap_group *p);
VORL_API void ap_dispose_address(ap_address *p);
VORL_API void ap_dispose_address_list(ap_address_list *p);

/* Stores text as the new text of *seg, in the storage chain that the
 * segment's node belongs to (a fresh node is linked in right after that
 * node when it has no room), so the tree's one disposal frees it.  A
 * segment with no node, or an empty text, leaves the empty segment. */
VORL_API void ap_store_segment(segstring *seg, const vstring *text);

/* ---- the parser ---- */

/* The parser's debug level: 1 and up the entry and return lines, 2 and
 * up the text, 6 and up every pool operation. */
VORL_API extern int32_t ap_debug;
VORL_API void ap_debug_control(int32_t level);

/* Atom characters: every byte above 32 except the specials
 * " ( ) , . : ; < > @ [ \ ] (DEL and 8-bit bytes included). */
VORL_API extern const unsigned char isatomchar_array[256];
VORL_API boolean ap_isatomchar(unsigned char c);

/* Parses text followed by its continuation chain (may be null) as an
 * RFC 822 address list, without repair.  Null when the text is no valid
 * address list (lexical or syntax error, a domain literal where a word is
 * due, a list the bounded stack cannot hold), with nothing left
 * allocated.  A token text is cut at 252 characters; a comment that would
 * push an address's gathered comments past 251 characters is dropped. */
VORL_API ap_address_list *ap_parse(const bigvstring *text, const bigvstringl *chain);

/* ---- rendering and quoting ---- */

/* Quoting modes: 0 a phrase, 1 a dot-atom local part, 2 an atom, 3 a
 * local part that may already be quoted, 4 a phrase that may already be
 * quoted.  Destination and source may be the same string; the result is
 * cut at the capacity. */
VORL_API void ap_make_quotedstring(vstring *dest, const vstring *src, int32_t mode);
VORL_API void ap_make_bigquotedstring(bigvstring *dest, const bigvstring *src, int32_t mode);
/* Removes double quotes and, inside them, backslash escapes. */
VORL_API void ap_dequote_vstring(vstring *dest, const vstring *src);
/* The text of a local part; *quotes is the mode in and what was done out.
 * 8-bit bytes are written as "*". */
VORL_API void ap_make_mailbox(vstring *dest, ap_quoting_type *quotes, const ap_local *chain);
/* Renders one mailbox: parts by AP_PART_* bits, the route as "%" hops
 * under percent.  A rendering that would pass 252 characters ends at the
 * last piece that fitted; a null mailbox gives the empty text. */
VORL_API void ap_mailbox_ref_to_vstring(vstring *dest, const ap_mailbox *mbox, boolean percent,
                                        ap_parts_set parts);
/* The single mailbox of a list of exactly one mailbox or a group of
 * exactly one member; null otherwise. */
VORL_API ap_mailbox *ap_addr_list_ref_to_mbox_ref(const ap_address_list *list);
/* The first element's mailbox or the first member of its group; null for
 * an empty group or list. */
VORL_API ap_mailbox *ap_addr_list_ref_to_mbox_first(const ap_address_list *list);

/* ---- RFC 1137 restricted encoding and reversed domains ---- */

/* Encodes or decodes a local-part text; destination and source may be
 * the same string.  Malformed input to decoding (or a sequence that
 * decodes to NUL, CR or LF) leaves the destination the source unchanged. */
VORL_API void ap_restricted_encode(vstring *dest, const vstring *src);
VORL_API void ap_restricted_decode(vstring *dest, const vstring *src);
/* Applies encoding (encode true) or decoding to the local part of every
 * mailbox below the node.  Decoding merges a local part holding a quoted
 * word into its first word and gives the freed words back. */
VORL_API void ap_restricted_mailbox(ap_local *chain, boolean encode);
VORL_API void ap_restricted_mailbox_ref(ap_mailbox *mbox, boolean encode);
VORL_API void ap_restricted_address(ap_address *address, boolean encode);
VORL_API void ap_restricted_address_list(ap_address_list *list, boolean encode);

/* Reverses the label order of every domain below the node (a full
 * mailbox's route hops too), after splitting dotted labels; the head may
 * change, so the domain form takes the place of the chain. */
VORL_API void grey_convert_domain(ap_domain **place);
VORL_API void grey_convert_mailbox(ap_mailbox *mbox);
VORL_API void grey_convert_address(ap_address *address);
VORL_API void grey_convert_address_list(ap_address_list *list);
/* Reverses the dot-separated labels of a host text in place. */
VORL_API void grey_convert_vstring(vstring *host);
VORL_API void grey_convert_bigvstring(bigvstring *host);

/* ---- parsing with repair ---- */

/* The local-part fix-up callback that ap_fixup_parse calls for each piece
 * of the text it cut: context (null at the start of each piece, kept
 * between calls for one piece), the caller's fix-up defaults, a place for
 * a list the callback parsed itself, a result text (empty on entry) with a
 * place for its continuation chain (null on entry), the piece's text and
 * the place of the piece's comment chain.  Its result: 0 repair the piece
 * itself; 1 repair the result text instead; 2 as 1 and call again; 3 add
 * the returned list (without one the piece text stays for the next
 * piece); 4 add the returned list if any and call again; anything else
 * ends the piece.  Whatever list and chain the callback leaves behind are
 * given back by ap_fixup_parse. */
typedef int32_t (*ap_local_fixup_routine)(void **context, int32_t local_fixup_defaults,
                                          ap_address_list **preparsed, bigvstring *result,
                                          bigvstringl **result_chain, bigvstring *piece,
                                          bigvstringl **piece_comments);

/* The fix-up callback that changes nothing and answers 0. */
VORL_API int32_t ap_null_fixup(void **context, int32_t local_fixup_defaults, ap_address_list **preparsed,
                               bigvstring *result, bigvstringl **result_chain, bigvstring *piece,
                               bigvstringl **piece_comments);

/* Parses text and its continuation chain (may be null) as an address list
 * with repair: unchanged first, then (without a chain, at most 8189
 * characters) in angle brackets, then by a rescan that cuts the text into
 * one piece per address and repairs each piece textually (AT words, DECnet
 * names, several "@", a bare local part gets "@" and localhostlocal when it
 * routes by "%" or "!", else localhostremote, a trailing period, an
 * unquoted phrase, a runaway quote), the comments of a piece joined as the
 * comment of its address.  Pieces that never parse are dropped; null when
 * none parsed.  Nothing is left allocated but the result.  Debug lines at
 * ap_debug 1 to 4. */
VORL_API ap_address_list *ap_fixup_parse(const bigvstring *text, const bigvstringl *chain,
                                         int32_t local_fixup_defaults, const vstring *localhostlocal,
                                         const vstring *localhostremote, ap_local_fixup_routine local_fixup);

VORL_END_DECLS

#endif
