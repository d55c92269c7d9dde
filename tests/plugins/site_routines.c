/*
 * site_routines.c - a tiny site library that tests load by name.
 *
 * site_answer returns 42 and site_counter is a variable, so a test can tell
 * a routine and a datum found by symbol name.  Built with
 * -DSITE_UNRESOLVED it also calls a routine that no library defines, so
 * that loading it with immediate binding fails.
 */
int site_counter = 7;

#ifdef SITE_UNRESOLVED
extern int site_missing_routine(void);
int site_answer(void) { return site_missing_routine(); }
#else
int site_answer(void) { return 42; }
#endif
