/* Runs a command with its output thrown away and prints its peak resident memory in KiB.
 *
 *   peak_rss PROGRAM [ARG...]
 *
 * A small process of its own forks and executes the command, so that the figure holds little
 * besides the command's own memory (the peak counts the child from the fork on). */
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main (int argc, char* argv[])
{
    if (argc < 2)
        return 2;

    const pid_t pid = fork();

    if (pid == 0)
    {
        const int null = open ("/dev/null", O_WRONLY);
        dup2 (null, 1);
        dup2 (null, 2);
        execv (argv[1], argv + 1);
        _exit (127);
    }

    int status = 0;
    struct rusage usage;

    if (pid < 0 || wait4 (pid, &status, 0, &usage) != pid)
        return 2;

    printf ("%ld\n", usage.ru_maxrss);
    return 0;
}
