/* Stands in for a kubelet: keeps the command line it was given and waits. */
#include <unistd.h>

int main(void)
{
    for (;;) pause();
    return 0;
}
