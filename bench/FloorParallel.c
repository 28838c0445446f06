/* The least a tool that scans a library can do: starts the scanner on each entry of a folder,
 * JOBS at a time, reads its standard output and error to the end and waits for it. No limits,
 * no report reading, no cache.
 *
 *   floor_parallel JOBS SCANNER FORMAT FOLDER */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

/* The child inherits the environment through environ, which posix_spawn takes explicitly. */
extern char** environ;

/* Full paths of the folder's entries whose names do not start with a dot, grown by one realloc per
   entry; count is their number, and next is the index the next worker takes, read and advanced
   only under lock. */
static char** entries;
static int count, next;
static const char *scanner, *format;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

static void scanOne (char* path)
{
    int out[2], err[2];

    /* O_CLOEXEC keeps these ends out of scanners spawned at the same time by other threads;
       without it a pipe could stay open in an unrelated child and this read loop would not see end
       of file when its own scanner exits. */
    if (pipe2 (out, O_CLOEXEC) != 0 || pipe2 (err, O_CLOEXEC) != 0)
        exit (2);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, out[1], 1);
    posix_spawn_file_actions_adddup2 (&actions, err[1], 2);
    char* argv[] = { (char*) scanner, (char*) format, path, NULL };
    pid_t pid;

    if (posix_spawn (&pid, scanner, &actions, NULL, argv, environ) != 0)
        exit (2);

    posix_spawn_file_actions_destroy (&actions);
    /* The write ends must be closed here too, or read never returns 0 and the loop below never
       ends. */
    close (out[1]);
    close (err[1]);

    struct pollfd fds[2] = { { out[0], POLLIN, 0 }, { err[0], POLLIN, 0 } };
    char buffer[65536];

    /* Both pipes are drained under one poll so that the scanner never blocks on a full pipe while
       the other is read; open counts pipes still open, and a pipe is closed once read returns end
       of file or an error. */
    for (int open = 2; open > 0;)
    {
        poll (fds, 2, -1);

        for (int i = 0; i < 2; ++i)
            if (fds[i].fd >= 0 && fds[i].revents != 0 && read (fds[i].fd, buffer, sizeof (buffer)) <= 0)
            {
                close (fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
    }

    waitpid (pid, NULL, 0);
}

static void* work (void* unused)
{
    (void) unused;

    for (;;)
    {
        pthread_mutex_lock (&lock);
        /* Each index is handed out once, from 0 up to count - 1; after that every worker gets -1
           and ends. */
        const int i = next < count ? next++ : -1;
        pthread_mutex_unlock (&lock);

        if (i < 0)
            return NULL;

        scanOne (entries[i]);
    }
}

int main (int argc, char* argv[])
{
    if (argc != 5)
        return 2;

    const int jobs = atoi (argv[1]);
    scanner = argv[2];
    format = argv[3];
    DIR* folder = opendir (argv[4]);

    /* 64 bounds jobs because the threads array below has 64 slots. */
    if (jobs < 1 || jobs > 64 || folder == NULL)
        return 2;

    for (struct dirent* e; (e = readdir (folder)) != NULL;)
        if (e->d_name[0] != '.')
        {
            entries = realloc (entries, sizeof (char*) * (size_t) (count + 1));

            if (entries == NULL || asprintf (&entries[count++], "%s/%s", argv[4], e->d_name) < 0)
                return 2;
        }

    closedir (folder);
    pthread_t threads[64];

    for (int i = 0; i < jobs; ++i)
        pthread_create (&threads[i], NULL, work, NULL);

    for (int i = 0; i < jobs; ++i)
        pthread_join (threads[i], NULL);

    return 0;
}
