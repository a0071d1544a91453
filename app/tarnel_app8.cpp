/*
 * Program entry point that leaves all work to run_console(), whose result becomes the exit code.
 */
#include "app/startup.h"

int main(int argc, char **argv)
{
    return run_console(argc, argv);
}
