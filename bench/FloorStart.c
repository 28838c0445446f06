/* The least a process can cost: starts and returns 0. */
int main (void)
{
    return 0;
}
