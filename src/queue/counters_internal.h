// counters_internal.h - what the shared channel counters, the connection
// log and the association table share inside the queue layer: the spin
// locks in the sections, the bounds every index is checked against and
// the emptying of the table of open connections.
//
// A lock word holds 0 when free and the holder's process id when taken
// (a word holding any other nonzero value, such as the 1 of an older
// writer, is taken as well).  A taker tries 10 times; inside each try it
// spins briefly on the word before the try counts as failed, and between
// tries it pauses 5 hundredths of a second.  When all tries fail and the
// holder recorded in the word no longer exists, the lock is broken and
// taken over; a broken section lock is followed by a check of the tree.
//
// The sections are written by every process of an installation, so
// nothing read from them is trusted: node indexes are checked against
// log_channel_node_limit (the highest node the attached segment really
// holds) and every walk is bounded by it.
#ifndef VORL_QUEUE_COUNTERS_INTERNAL_H
#define VORL_QUEUE_COUNTERS_INTERNAL_H

#include <stdint.h>

#include <functional>

#include "vorl/queue/counters.h"

// The number of tries of every lock and the pause after a failed one.
constexpr int kLogLockTries = 10;
constexpr unsigned kLogLockPause = 5;

// Takes the lock word: true when taken.  pause_after_last false leaves
// out the pause after the last failed try (callers that report the
// failure).  A null word is never taken.
bool log_take_lock(int32_t *word, bool pause_after_last);

// Releases a lock word taken by log_take_lock.
void log_release_lock(int32_t *word);

// True when the lock word was taken by breaking a dead holder's lock in
// the last log_take_lock of this thread.
bool log_lock_was_broken();

// The highest node index usable in the attached channel section: the
// smaller of its max field and what the segment's size holds; 0 when no
// section is attached or the section is unusable (fewer than the
// sentinel and the head).
int32_t log_channel_node_limit();

// The node of index i when 0 <= i <= limit, else null.
log_channel_node *log_channel_node_at(int32_t i, int32_t limit);

// Empties the table of open connections of the association section in
// place (1024 entries, case-sensitive); the caller holds its lock.
void log_association_table_clear(log_association_data_record *section);

// The segment sizes the attaching found (0 when not attached).
extern uint64_t log_channel_data_bytes;

// Checks the tree of the attached channel section: every link in range,
// the names ascending in order, at most limit - 1 nodes below the head.
// The caller holds the section lock.
bool log_channel_tree_sound();

// Takes the lock of the attached channel section (log_take_lock).  When
// it was taken by breaking a dead holder's lock the tree is checked
// first; a damaged tree releases the lock again, the section is no
// longer counted into by this process (log_channel_data becomes null)
// and one operator line says so.  True with the lock held.
bool log_take_section_lock(bool pause_after_last);

// Visits the nodes below the head in ascending order (in-order) until
// visit returns false.  False when the walk met an index out of range or
// more nodes than the limit allows (a damaged tree); the caller holds the
// section lock.
bool log_channel_in_order(int32_t limit, const std::function<bool(int32_t)> &visit);

// The debug line of a lock not obtained (with log_debug): format names
// the lock's address.
void log_debug_lock_failure(const char *format, const int32_t *word);

// The pattern match of the counter query: name against pattern, both
// already cut and lower-cased; "*" any run, "%" one character.
bool match_wild_(const char *name, int32_t name_length, const char *pattern, int32_t pattern_length);

// The part of a name or pattern the query compares: up to the first blank
// or NUL or 32 characters, lower-cased into out (33 bytes); its length.
int32_t log_channel_match_text(const char *text, char *out);

// The number of configured channels and the name (32 characters,
// blank-padded) of channel i, 0 <= i < count, in table order.
int32_t log_configured_channel_count();
const char *log_configured_channel(int32_t i);

#endif
