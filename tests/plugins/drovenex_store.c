/*
 * drovenex_store.c - a small outside message store for the glue's cases.
 *
 * It plays the outside store library: its seven entry points keep
 * mailboxes as directories below the directory named by the environment
 * variable DROVENEX_TEST_ROOT ("Other Users/<name>"), answer with codes of
 * their own (-10002 the mailbox exists, -10003 it does not, -10004 not
 * started), and count their calls.  With DROVENEX_TEST_PAIR set, a create
 * waits (up to five seconds) until a second create is inside the library
 * too, so a case can show that callers with their own contexts are not
 * serialised; the highest number of creates inside at once is kept.
 */
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t arrived = PTHREAD_COND_INITIALIZER;
static int started;
static int inside;
static int most_inside;
static int calls[7];
static char program[256];
static char postuser[] = "postmaster";
static char spool[] = "default";

/* The same layout as the glue's record, field for field. */
struct config {
    void *drovenex, *imappop;
    char *dir, *defpartition, *postuser;
    void *spare_p[4];
    int dirlen, defpartlen, postulen, idxdebug;
    int spare_i[5];
    int allowanon, logging, debug, disable_mailcrib_accounting, autocreate;
    int spare_j[2];
    void *spare_q[2];
};
static struct config conf;

static void count(int which) {
    pthread_mutex_lock(&lock);
    calls[which]++;
    pthread_mutex_unlock(&lock);
}

static int path_of(const char *name, char *out, size_t size) {
    const char *root = getenv("DROVENEX_TEST_ROOT");
    if (root == NULL) return -1;
    return snprintf(out, size, "%s/%s", root, name) < (int)size ? 0 : -1;
}

EXPORT int mstore_init(void (*fproc)(const char *, int), const char *progname, int flags, int reserved) {
    (void)fproc;
    (void)flags;
    (void)reserved;
    count(0);
    snprintf(program, sizeof program, "%s", progname != NULL ? progname : "");
    if (getenv("DROVENEX_TEST_INIT_FAIL") != NULL) return -10005;
    started = 1;
    return 0;
}

EXPORT int mboxlist_createmailbox(void *ctx, const char *name, int mbtype, const char *partition, int isadmin,
                                  const char *userid, int localonly) {
    (void)ctx;
    (void)mbtype;
    (void)partition;
    (void)isadmin;
    (void)userid;
    (void)localonly;
    count(1);
    if (!started) return -10004;
    pthread_mutex_lock(&lock);
    inside++;
    if (inside > most_inside) most_inside = inside;
    pthread_cond_broadcast(&arrived);
    if (getenv("DROVENEX_TEST_PAIR") != NULL) {
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 5;
        while (most_inside < 2 && pthread_cond_timedwait(&arrived, &lock, &until) == 0) {
        }
    }
    pthread_mutex_unlock(&lock);
    char path[4096], users[4096];
    int result = 0;
    if (path_of(name, path, sizeof path) != 0 || path_of("Other Users", users, sizeof users) != 0) {
        result = -10003;
    } else {
        mkdir(users, 0700);
        if (mkdir(path, 0700) != 0) result = errno == EEXIST ? -10002 : -10003;
    }
    pthread_mutex_lock(&lock);
    inside--;
    pthread_mutex_unlock(&lock);
    return result;
}

EXPORT int mboxlist_deletemailbox(void *ctx, const char *name, int isadmin, const char *userid, int checkacl,
                                  int localonly) {
    (void)ctx;
    (void)isadmin;
    (void)userid;
    (void)checkacl;
    (void)localonly;
    count(2);
    if (!started) return -10004;
    char path[4096];
    if (path_of(name, path, sizeof path) != 0 || rmdir(path) != 0) return -10003;
    return 0;
}

EXPORT struct config *mstoreconf_get(void) {
    count(3);
    conf.postuser = postuser;
    conf.postulen = (int)strlen(postuser);
    conf.defpartition = spool;
    conf.defpartlen = (int)strlen(spool);
    return &conf;
}

EXPORT void mboxlist_cleanup(void *ctx) {
    (void)ctx;
    count(4);
}

EXPORT int mstore_cleanup(void) {
    count(5);
    started = 0;
    return 0;
}

EXPORT const char *imap_error(int code) {
    count(6);
    switch (code) {
    case -10002: return "Mailbox already exists";
    case -10003: return "Mailbox does not exist";
    case -10004: return "Message store not started";
    default: return "Outside store error";
    }
}

/* What the cases read back. */
EXPORT int drovenex_test_calls(int which) {
    pthread_mutex_lock(&lock);
    int n = calls[which];
    pthread_mutex_unlock(&lock);
    return n;
}
EXPORT int drovenex_test_most_inside(void) {
    pthread_mutex_lock(&lock);
    int n = most_inside;
    pthread_mutex_unlock(&lock);
    return n;
}
EXPORT const char *drovenex_test_program(void) { return program; }
